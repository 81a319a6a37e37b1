/*
 * Gathers sounding parameters into a table and paints it into an RGBA pixel buffer.
 * build_param_table reads the profile and the computed parameters and fills a ParamTableData in
 * which a missing value is NaN; render_sized then needs just that data, and NaN becomes "M" when a
 * cell is formatted. The text comes from a built-in bitmap font, expanded once and drawn at double
 * size. The compositor functions at the end serve the first step: they interpolate temperatures,
 * derive lapse rates and prepare the inputs of the composite indices.
 */
#include "soundkit/render/param_table.hpp"
#include "soundkit/render/table_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "soundkit/params/indices.hpp"
#include "soundkit/params/thermo.hpp"
#include "soundkit/winds.hpp"

namespace soundkit::render::param_table {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Factor from knots to m/s: 50 kt becomes 25.7 m/s. table_composites below uses it too.
constexpr double kKnotsToMs = 0.514444;

// A glyph as 5-pixel rows (bit 4 the leftmost ink column) starting at `first` of the ten glyph rows.
struct GlyphRows {
  // Unsigned, so that 0xB0 stays a valid index into the 256-entry table instead of turning
  // negative.
  unsigned char c;
  std::uint8_t first;
  std::initializer_list<std::uint8_t> rows;
};

// Capitals, digits and most signs are 5 x 7 in rows 1 to 7; g, j, p, q and y descend to row 8.
const GlyphRows kTableGlyphs[] = {
    {'#', 1, {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}}, {'%', 1, {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
    {'&', 1, {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D}}, {'(', 1, {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', 1, {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}}, {'*', 1, {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00}},
    {'+', 1, {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}}, {',', 1, {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {'-', 1, {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'.', 1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'/', 1, {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}}, {'0', 1, {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', 1, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'2', 1, {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', 1, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}}, {'4', 1, {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', 1, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}}, {'6', 1, {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', 1, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}}, {'8', 1, {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', 1, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}}, {':', 1, {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'<', 1, {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}}, {'=', 1, {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {'>', 1, {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}}, {'@', 0, {0x04, 0x0A, 0x04}},
    {0xB0, 0, {0x04, 0x0A, 0x04}},
    {'A', 1, {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}}, {'B', 1, {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', 1, {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', 1, {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', 1, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', 1, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', 1, {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', 1, {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', 1, {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', 1, {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', 1, {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', 1, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', 1, {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', 1, {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', 1, {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', 1, {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', 1, {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', 1, {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', 1, {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', 1, {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', 1, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', 1, {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', 1, {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', 1, {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', 1, {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', 1, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'[', 1, {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E}}, {']', 1, {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E}},
    {'^', 1, {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00}}, {'_', 1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}},
    {'|', 1, {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'~', 1, {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00}},
    {'a', 1, {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}}, {'b', 1, {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E}},
    {'c', 1, {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E}}, {'d', 1, {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F}},
    {'e', 1, {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E}}, {'f', 1, {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08}},
    {'g', 3, {0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E}},       {'h', 1, {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'i', 1, {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E}}, {'j', 1, {0x02, 0x00, 0x06, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'k', 1, {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12}}, {'l', 1, {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'m', 1, {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}}, {'n', 1, {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'o', 1, {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E}}, {'p', 3, {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10}},
    {'q', 3, {0x0F, 0x11, 0x11, 0x0F, 0x01, 0x01}},       {'r', 1, {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}},
    {'s', 1, {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}}, {'t', 1, {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}},
    {'u', 1, {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D}}, {'v', 1, {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'w', 1, {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A}}, {'x', 1, {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
    {'y', 3, {0x11, 0x11, 0x11, 0x0F, 0x01, 0x0E}},       {'z', 1, {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F}},
};

// Expands the compact list into ten row bytes for each of the 256 byte values, so drawing is a
// plain lookup. A glyph's first row plus its row count must not exceed ten, since the copy does
// not check; 'j' starts at row 1 with eight rows and ends on row 8.
struct GlyphTable {
  std::array<std::array<std::uint8_t, 10>, 256> rows{};
  GlyphTable() {
    for (auto& g : rows) g.fill(0x7C);  // bytes without a glyph draw a solid block
    rows[' '].fill(0);
    for (const auto& g : kTableGlyphs) {
      auto& out = rows[g.c];
      out.fill(0);
      std::size_t r = g.first;
      // The shift moves the ink from bits 4-0 to bits 6-2, leaving bit 7 as a blank column between
      // characters: 0x1F becomes 0x7C.
      for (const std::uint8_t bits : g.rows) out[r++] = static_cast<std::uint8_t>(bits << 2);
    }
  }
};

// The table is built on the first call and is read-only afterwards; C++ makes the initialisation
// of a local static run once even with several threads.
const GlyphTable& glyphs() {
  static const GlyphTable table;
  return table;
}

using table_values::direction_speed;
using table_values::finite_or_nan;
using table_values::magnitude;
using table_values::opt;
using table_values::usable;

// Fits a text to a cell of w characters: cut, or padded on the left (numbers) or right (names).
std::string fit(std::string text, std::size_t w, bool number) {
  // Lengths count bytes, one cell each, as in draw_str. "M" in a five-cell number column becomes
  // four spaces and "M", which keeps it flush right with the numbers.
  if (text.size() > w) text.resize(w);
  if (text.size() < w) {
    const std::string pad(w - text.size(), ' ');
    text = number ? pad + text : text + pad;
  }
  return text;
}

}  // namespace

// Makes an opaque black image. The resize zeroes the bytes, so the loop has to set just the alpha
// byte of each pixel.
PixelBuf PixelBuf::create(std::size_t width, std::size_t height) {
  PixelBuf b;
  b.width = width;
  b.height = height;
  b.pixels.resize(width * height * 4);
  for (std::size_t i = 0; i < width * height; ++i) {
    b.pixels[i * 4 + 3] = 255;
  }
  return b;
}

// Pixels outside the image are dropped, and this is what clips text that runs over the right or
// bottom edge. The colour replaces the old pixel, alpha included, with no blending.
void PixelBuf::put(std::size_t x, std::size_t y, std::uint32_t colour) {
  if (x >= width || y >= height) return;
  // Rows are stored one after another at four bytes a pixel: in an image 100 wide, (3, 2) starts
  // at byte (200 + 3) * 4 = 812.
  std::uint8_t* p = pixels.data() + (y * width + x) * 4;
  // Red sits in the lowest byte of the colour and alpha in the highest; pixel() puts the bytes
  // together in the same order.
  p[0] = static_cast<std::uint8_t>(colour);
  p[1] = static_cast<std::uint8_t>(colour >> 8);
  p[2] = static_cast<std::uint8_t>(colour >> 16);
  p[3] = static_cast<std::uint8_t>(colour >> 24);
}

// Unlike put, this does not test the coordinates: x must be below width and y below height.
std::uint32_t PixelBuf::pixel(std::size_t x, std::size_t y) const {
  const std::uint8_t* p = pixels.data() + (y * width + x) * 4;
  return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

std::array<std::uint8_t, 10> table_glyph(unsigned char byte) { return glyphs().rows[byte]; }

// Draws each glyph bit as a 2 x 2 block, so a character cell is 12 px wide and 20 px high. The
// result is the x just after the last cell: "J/kg" drawn at 124 returns 124 + 4 * 12 = 172.
std::size_t PixelBuf::draw_str(std::string_view text, std::size_t x, std::size_t y, std::uint32_t colour) {
  std::size_t pen = x;
  for (const char ch : text) {
    const auto& rows = glyphs().rows[static_cast<unsigned char>(ch)];
    for (std::size_t j = 0; j < 10; ++j) {
      for (std::size_t k = 0; k < 6; ++k) {
        // Bit 7 is the leftmost column. Clear bits are skipped, so the background shows through
        // and spaces leave earlier drawing intact.
        if ((rows[j] & (0x80u >> k)) == 0) continue;
        const std::size_t px = pen + 2 * k;
        const std::size_t py = y + 2 * j;
        put(px, py, colour);
        put(px + 1, py, colour);
        put(px, py + 1, colour);
        put(px + 1, py + 1, colour);
      }
    }
    pen += 12;
  }
  return pen;
}

// Draws a line with both ends included; the ends may come in either order.
void PixelBuf::hline(std::size_t x0, std::size_t x1, std::size_t y, std::uint32_t colour) {
  // The zero-width test has to come before width - 1 is computed, which would wrap round to a huge
  // unsigned number.
  if (width == 0 || y >= height) return;
  const std::size_t a = std::min(x0, x1);
  // Clamping the far end also handles a line that lies wholly beyond the right edge: a is then
  // larger than b and the loop draws nothing.
  const std::size_t b = std::min(std::max(x0, x1), width - 1);
  for (std::size_t x = a; x <= b && a <= width - 1; ++x) put(x, y, colour);
}

void PixelBuf::hline_thick(std::size_t x0, std::size_t x1, std::size_t y, std::uint32_t colour) {
  hline(x0, x1, y, colour);
  hline(x0, x1, y + 1, colour);
}

// Turns missing values into "M", so callers can pass NaN straight through. The precision is a
// run-time argument: 7.26 with one decimal gives "7.3".
std::string cell_number(double value, int decimals) {
  if (!usable(value)) return "M";
  return fmt::format("{:.{}f}", value, decimals);
}

// Picks a text colour by comparing the value with the rule's thresholds from the highest down. A
// CAPE of 3200 fails 4000 but reaches 3000, so it gets kLevel2. The thresholds themselves belong
// to the higher level.
std::uint32_t rule_colour(CellRule rule, double value) {
  struct Levels {
    double l3, l2, l1;
    std::uint32_t non_finite;
  };
  Levels t{};
  switch (rule) {
    case CellRule::Cape: t = {4000, 3000, 2000, kValue}; break;
    case CellRule::Srh: t = {400, 200, 100, kValue}; break;
    // NaN marks a level the rule does not have. A shear of 50 fails 60, skips the NaN level
    // because comparing with NaN is false, and lands on kLevel1 through 40.
    case CellRule::Shear: t = {60, kNaN, 40, kValue}; break;
    case CellRule::Lapse: t = {9, 8, 7, kValue}; break;
    case CellRule::Stp: t = {4, 2, 1, kLevel1}; break;
    case CellRule::Supercell: t = {8, 4, 1, kValue}; break;
    case CellRule::Ship: t = {2, kNaN, 1, kValue}; break;
  }
  // Has to precede the comparisons, because positive infinity would pass them and be shown at the
  // top level.
  if (!std::isfinite(value)) return t.non_finite;
  if (value >= t.l3) return kLevel3;
  if (value >= t.l2) return kLevel2;  // false for a missing level
  if (value >= t.l1) return kLevel1;
  return kValue;
}

// Collects the table's values in the order in which render_sized draws them. The surface index
// must be valid for the height, pressure, temperature and dewpoint arrays, which are read without
// a check.
ParamTableData build_param_table(const profile::Profile& prof, const compositor::ComputedParams& params) {
  namespace indices = params::indices;
  ParamTableData d{};
  const std::size_t sfc = prof.sfc_index;
  const double h0 = prof.hght[sfc];
  const double p0 = prof.pres[sfc];
  // Converts a height above the surface to pressure; the profile is looked up by its own heights,
  // so the surface height is added first.
  const auto p_at = [&](double z) { return prof.pres_at_height(h0 + z); };
  // The right mover serves as the storm motion for both the helicity and the storm-relative wind
  // of the shear rows.
  const double rmu = params.bunkers_right.u;
  const double rmv = params.bunkers_right.v;

  const std::pair<const char*, const params::cape::ParcelResult*> parcels[] = {
      {"SFC", &params.sfcpcl}, {"ML", &params.mlpcl}, {"MU", &params.mupcl}};
  // Runs parallel to parcels: index k must mean the same parcel in both arrays, or a row would mix
  // two parcels.
  const compositor::EcapeParcelSummary* summaries[] = {&params.sb_ecape, &params.ml_ecape, &params.mu_ecape};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& p = *parcels[k].second;
    d.parcel_rows.push_back({parcels[k].first, finite_or_nan(summaries[k]->ecape_jkg),
                             finite_or_nan(summaries[k]->ncape), finite_or_nan(p.cape), finite_or_nan(p.cape_3km),
                             finite_or_nan(p.cape_6km), finite_or_nan(p.cinh), finite_or_nan(p.lcl_hght),
                             finite_or_nan(p.lfc_hght), finite_or_nan(p.el_hght)});
  }

  // Builds one row from a layer given twice, in pressure for the winds and in metres above the
  // surface for the helicity; the two must describe the same layer. Fields start as NaN and are
  // filled one by one, so a failed calculation blanks its own cells and leaves the others.
  const auto shear_row = [&](const char* name, double pbot, double ptop, double zbot, double ztop) {
    ShearRow r{name, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
    const auto hel = winds::helicity(prof, false, zbot, ztop, rmu, rmv, -1.0);
    r.srh = hel && std::isfinite(hel->total) ? hel->total : kNaN;
    if (const auto sr = winds::mean_wind(prof, pbot, ptop, -1.0, rmu, rmv)) {
      std::tie(r.srw_dir, r.srw_spd) = direction_speed(sr->u, sr->v);
    }
    const double sbcape = params.sfcpcl.cape;
    if (std::isfinite(sbcape) && usable(sbcape) && std::isfinite(r.srh) && usable(r.srh)) {
      // EHI uses the surface parcel's CAPE in each row, whatever the layer: 2000 J/kg with an SRH
      // of 200 gives 400000 / 160000 = 2.5.
      r.ehi = sbcape * r.srh / 160000.0;
    }
    if (const auto s = winds::wind_shear(prof, pbot, ptop)) r.shear = magnitude(s->u, s->v);
    // The same call as for the storm-relative wind, but with a storm motion of zero, which yields
    // the ground-relative mean.
    if (const auto m = winds::mean_wind(prof, pbot, ptop, -1.0, 0.0, 0.0)) r.mean_wind = magnitude(m->u, m->v);
    return r;
  };
  // The effective inflow layer is held as pressures, so its row goes the other way from the rest:
  // the heights for the helicity are interpolated from the pressures and reduced to height above
  // the surface.
  const double eb = params.eff_inflow.bottom;
  const double et = params.eff_inflow.top;
  d.shear_rows = {
      shear_row("SFC-500m", p0, p_at(500), 0, 500),
      shear_row("SFC-1km", p0, p_at(1000), 0, 1000),
      shear_row("Eff Inflow", eb, et, prof.interp_by_pressure(prof.hght, eb) - h0,
                prof.interp_by_pressure(prof.hght, et) - h0),
      shear_row("SFC-3km", p0, p_at(3000), 0, 3000),
      shear_row("1km-3km", p_at(1000), p_at(3000), 1000, 3000),
      shear_row("3km-6km", p_at(3000), p_at(6000), 3000, 6000),
      shear_row("SFC-6km", p0, p_at(6000), 0, 6000),
      shear_row("SFC-2km", p0, p_at(2000), 0, 2000),
  };

  // Lapse rates.
  double sfc_lcl = kNaN;
  const double lcl = params.sfcpcl.lcl_hght;
  // An LCL practically at the ground leaves no layer to measure. The test also keeps the division
  // by lcl in the fallback well away from zero.
  if (std::isfinite(lcl) && lcl > 1.0) {
    sfc_lcl = compositor::lapse_rate_agl(prof, 0.0, lcl);
    if (!std::isfinite(sfc_lcl)) {
      // Fallback when the height interpolation finds no value: the temperature at the LCL is
      // looked up by pressure instead. With 25 C at the surface and 17 C at an LCL of 1000 m the
      // result is 8 C/km.
      sfc_lcl = (prof.tmpc[sfc] - prof.interp_by_pressure(prof.tmpc, params.sfcpcl.lcl_pres)) / lcl * 1000.0;
    }
  }
  // A rate that was already computed is preferred, and the profile is used just when none is
  // present. The unfiltered value is kept because table_composites takes it as well.
  const double g03_raw = params.lapse_rate_0_3km ? *params.lapse_rate_0_3km
                                                 : compositor::lapse_rate_agl(prof, 0.0, 3000.0);
  const double g36_raw = params.lapse_rate_3_6km ? *params.lapse_rate_3_6km
                                                 : compositor::lapse_rate_agl(prof, 3000.0, 6000.0);
  d.lapse_rows = {
      {"SFC-LCL", sfc_lcl},
      {"950-850", opt(indices::lapse_rate(prof, true, 950.0, 850.0))},
      {"SFC-3km", finite_or_nan(g03_raw)},
      {"3-6km", finite_or_nan(g36_raw)},
      {"700-500", opt(params.lapse_rate_700_500)},
      {"850-500", opt(params.lapse_rate_850_500)},
  };

  // The order must match motion_names in render_sized, which pairs names and motions by index.
  d.storm_motions = {direction_speed(params.bunkers_right.u, params.bunkers_right.v),
                     direction_speed(params.bunkers_left.u, params.bunkers_left.v),
                     direction_speed(params.corfidi_downshear.u, params.corfidi_downshear.v),
                     direction_speed(params.corfidi_upshear.u, params.corfidi_upshear.v)};

  // Dendritic growth zone humidity.
  const double p12 = indices::temp_lvl(prof, false, -12.0).value_or(p0);
  // As with the -12 C bound, a level that is not found is replaced by the surface pressure. If
  // neither is found, both bounds are the surface.
  const double p17 = indices::temp_lvl(prof, false, -17.0).value_or(p0);
  d.dgz_rh = finite_or_nan(opt(indices::mean_relh(prof, p12, p17)));

  // Passing the rate on makes ESP and WNDG use the same 0-3 km lapse rate as the table row.
  const auto composites = compositor::table_composites(prof, params, g03_raw);
  d.mmp = composites.mmp;
  d.esp = composites.esp;
  d.wndg = composites.wndg;
  d.dcp = composites.dcp;

  d.pw_in = opt(params.precip_water);
  d.mean_mixr = opt(params.mean_mixratio);
  // The humidity array may be shorter than the others, so its length is tested before the surface
  // value is read.
  d.sfc_rh = sfc < prof.relh.size() ? prof.relh[sfc] : kNaN;
  d.low_rh = opt(params.low_rh);
  d.mid_rh = opt(params.mid_rh);
  d.frz_lvl_m = opt(params.frz_level_agl);
  d.wbz_m = opt(params.wbz_agl);
  d.mu_mpl_m = params.mupcl.mpl_hght;
  d.theta_3km = opt(params.tei);
  d.lcl_tmp_c = params::thermo::lcl_temperature(prof.tmpc[sfc], prof.dwpc[sfc]);
  d.dcape = params.dcape.dcape;
  // Takes the last temperature of the downdraft trace; the test guards back(), which is undefined
  // on an empty vector.
  d.dwn_t = params.dcape.trace_tmpc.empty() ? kNaN : params.dcape.trace_tmpc.back();
  d.k_index = opt(params.k_index);
  d.tot_tots = opt(params.t_totals);
  d.tei = opt(params.tei);
  d.tehi = opt(params.tehi);
  d.tts = opt(params.tts);
  d.vtp_mod = opt(params.vtp_mod);
  d.conv_t = opt(params.conv_t);
  d.max_t = opt(params.max_temp);
  d.sig_svr = kNaN;
  d.lhp = kNaN;
  d.cape_0_3km = params.sfcpcl.cape_3km;
  d.stp_cin = opt(params.stp_cin);
  d.stp_fix = opt(params.stp_fixed);
  d.ship = opt(params.ship);
  d.supercell = opt(params.scp);
  d.brn_shear = kNaN;
  d.wind_1km = {params.wind_1km.direction, params.wind_1km.speed};
  d.wind_6km = {params.wind_6km.direction, params.wind_6km.speed};
  return d;
}

// Paints three columns whose left edges scale with the width, while the offsets inside a column
// are fixed pixels. The left column's numbers reach x = 772, so the middle column starts clear of
// them from a width of 2340. The last composite row starts at y = 550 and needs 570 rows of
// height; a smaller buffer is clipped by put.
PixelBuf render_sized(const ParamTableData& data, std::size_t w, std::size_t h) {
  PixelBuf b = PixelBuf::create(w, h);
  // Integer arithmetic, multiplied before dividing to keep precision: a width of 2400 gives 792
  // and 1584.
  const std::size_t s1 = 33 * w / 100;
  const std::size_t s2 = 66 * w / 100;
  // Subtraction that stops at zero; with unsigned values a narrow image would otherwise produce a
  // huge coordinate.
  const auto sub = [](std::size_t a, std::size_t c) { return a > c ? a - c : 0; };
  // A number cell of `cw` characters whose right edge is `right`, on the current row y.
  std::size_t y = 0;
  // The lambda refers to the variable y, so changing y moves the following cells to another row.
  // Five characters ending at 172 start at 172 - 60 = 112, right under the ECAPE heading.
  const auto num_at = [&](double v, int decimals, std::size_t cw, std::size_t right, std::uint32_t colour) {
    b.draw_str(fit(cell_number(v, decimals), cw, true), sub(right, 12 * cw), y, colour);
  };

  // Left column: parcels.
  b.draw_str("PARCELS", 16, 6, kHeading);
  b.hline_thick(16, sub(s1, 20), 30, kRule);
  const std::pair<const char*, std::size_t> heads[] = {{"PCL", 16},  {"ECAPE", 112}, {"NCAPE", 184}, {"CAPE", 268},
                                                       {"3CAPE", 328}, {"6CAPE", 400}, {"CINH", 484},  {"LCL", 568},
                                                       {"LFC", 652}, {"EL", 748}};
  for (const auto& [t, x] : heads) b.draw_str(t, x, 34, kHeading);
  // The captions are placed to end flush with the numbers: 124 plus four characters of 12 px is
  // 172, the right edge of the ECAPE column.
  for (const std::size_t x : {124, 196, 268, 340, 412, 484}) b.draw_str("J/kg", x, 58, kCaption);
  for (const std::size_t x : {592, 676, 760}) b.draw_str("m", x, 58, kCaption);
  b.hline(16, sub(s1, 20), 82, kCaption);
  // The rows follow at a pitch of 24 px: 20 for the glyph cell and 4 of spacing.
  y = 85;
  for (const auto& r : data.parcel_rows) {
    b.draw_str(fit(r.name, 7, false), 16, y, kValue);
    num_at(r.ecape, 0, 5, 172, kValue);
    num_at(r.ncape, 1, 5, 244, kValue);
    num_at(r.cape, 0, 5, 316, rule_colour(CellRule::Cape, r.cape));
    num_at(r.cape_3km, 0, 5, 388, kValue);
    num_at(r.cape_6km, 0, 5, 460, kValue);
    num_at(r.cinh, 0, 5, 532, kValue);
    num_at(r.lcl_hght, 0, 5, 604, kValue);
    num_at(r.lfc_hght, 0, 5, 688, kValue);
    num_at(r.el_hght, 0, 5, 772, kValue);
    y += 24;
  }
  // The bottom of the parcel rows, 157 for three parcels. The rest of this column is placed
  // relative to it, so further parcels push it down.
  const std::size_t bb = 85 + 24 * data.parcel_rows.size();
  b.draw_str("STORM MOTIONS", 16, bb + 8, kHeading);
  b.hline_thick(16, sub(s1, 20), bb + 32, kRule);
  b.draw_str("Motion", 16, bb + 36, kHeading);
  b.draw_str("Dir", 244, bb + 36, kHeading);
  b.draw_str("Spd kts", 304, bb + 36, kHeading);
  b.hline(16, sub(s1, 20), bb + 60, kCaption);
  const char* motion_names[] = {"Bunkers R", "Bunkers L", "Corfidi DN", "Corfidi UP"};
  y = bb + 63;
  for (std::size_t i = 0; i < 4; ++i) {
    b.draw_str(motion_names[i], 16, y, kValue);
    num_at(data.storm_motions[i].first, 0, 4, 280, kValue);
    num_at(data.storm_motions[i].second, 0, 4, 388, kValue);
    y += 24;
  }
  // The four motion rows end at bb + 63 + 96 = bb + 159, which leaves a gap of 4 px above this
  // line.
  b.draw_str(fmt::format("1km: {}/{} kt  6km: {}/{} kt", cell_number(data.wind_1km.first, 0),
                         cell_number(data.wind_1km.second, 0), cell_number(data.wind_6km.first, 0),
                         cell_number(data.wind_6km.second, 0)),
             16, bb + 163, kWindLine);

  // Middle column: shear and helicity, lapse rates.
  b.draw_str("SHEAR / HELICITY", s1, 6, kHeading);
  b.hline_thick(s1, sub(s2, 20), 30, kRule);
  const std::pair<const char*, std::size_t> mheads[] = {{"Layer", 0},   {"EHI", 192},   {"SRH", 264},
                                                        {"Shear", 312}, {"MnWnd", 384}, {"SRWind", 468}};
  for (const auto& [t, dx] : mheads) b.draw_str(t, s1 + dx, 34, kHeading);
  b.draw_str("m2/s2", s1 + 240, 58, kCaption);
  b.draw_str("kts", s1 + 336, 58, kCaption);
  b.draw_str("kts", s1 + 408, 58, kCaption);
  b.draw_str("deg/kt", s1 + 468, 58, kCaption);
  b.hline(s1, sub(s2, 20), 82, kCaption);
  y = 85;
  for (const auto& r : data.shear_rows) {
    b.draw_str(fit(r.name, 13, false), s1, y, kValue);
    num_at(r.ehi, 1, 5, s1 + 228, kValue);
    num_at(r.srh, 0, 5, s1 + 300, rule_colour(CellRule::Srh, r.srh));
    num_at(r.shear, 0, 5, s1 + 372, rule_colour(CellRule::Shear, r.shear));
    num_at(r.mean_wind, 0, 5, s1 + 444, kValue);
    // Direction and speed share a cell, so either one missing turns the whole cell into "M" and
    // avoids a text such as "245/M".
    const std::string srw = usable(r.srw_dir) && usable(r.srw_spd)
                                ? cell_number(r.srw_dir, 0) + "/" + cell_number(r.srw_spd, 0)
                                : std::string("M");
    // Seven characters take 84 px, so the cell ends at s1 + 540; "245/35" gets one leading space.
    b.draw_str(fit(srw, 7, true), sub(s1 + 540, 84), y, kValue);
    y += 24;
  }
  // The bottom of the shear rows, 277 for eight layers; the lapse-rate block hangs from it.
  const std::size_t dd = 85 + 24 * data.shear_rows.size();
  b.draw_str("LAPSE RATES (C/km)", s1, dd + 8, kHeading);
  b.hline_thick(s1, sub(s2, 20), dd + 32, kRule);
  y = dd + 36;
  for (const auto& r : data.lapse_rows) {
    b.draw_str(fit(r.name, 12, false), s1, y, kValue);
    // The colour follows the unrounded value: 6.96 prints as "7.0" but stays below the threshold
    // of 7 and keeps the plain colour.
    num_at(r.lapse_rate, 1, 5, s1 + 228, rule_colour(CellRule::Lapse, r.lapse_rate));
    y += 24;
  }

  // Right column: indices and composites.
  b.draw_str("INDICES", s2, 6, kHeading);
  b.hline_thick(s2, sub(w, 16), 30, kRule);
  struct Entry {
    const char* label;
    double value;
    int decimals;
    std::uint32_t colour;
  };
  const Entry left[] = {{"PW (in)", data.pw_in, 2, kValue},       {"MeanW g/kg", data.mean_mixr, 1, kValue},
                        {"SfcRH %", data.sfc_rh, 0, kValue},      {"LowRH %", data.low_rh, 0, kValue},
                        {"MidRH %", data.mid_rh, 0, kValue},      {"DGZRH %", data.dgz_rh, 0, kValue},
                        {"FrzLvl m", data.frz_lvl_m, 0, kValue},  {"WBZ m", data.wbz_m, 0, kValue},
                        {"MU MPL m", data.mu_mpl_m, 0, kValue},   {"3km Theta", data.theta_3km, 0, kValue},
                        {"LCL Tmp C", data.lcl_tmp_c, 1, kValue}, {"0-3km CAPE", data.cape_0_3km, 0, kValue}};
  const Entry right[] = {{"K-Index", data.k_index, 1, kValue},  {"TotTots", data.tot_tots, 1, kValue},
                         {"TEI", data.tei, 1, kValue},          {"TEHI", data.tehi, 1, kValue},
                         {"TTS", data.tts, 1, kValue},          {"ConvT", data.conv_t, 1, kValue},
                         {"MaxT", data.max_t, 1, kValue},       {"DCAPE", data.dcape, 0, kValue},
                         {"DwnT", data.dwn_t, 1, kValue},       {"MMP", data.mmp, 2, kValue},
                         {"SigSvr", data.sig_svr, 0, kLevel1},  {"ESP", data.esp, 1, kValue},
                         {"WNDG", data.wndg, 1, kValue}};
  y = 34;
  for (const auto& e : left) {
    b.draw_str(e.label, s2, y, kHeading);
    // The seven-character cell starts at s2 + 108, while a ten-character label ends at s2 + 120.
    // They do not clash as long as the number is short, because padding spaces draw nothing.
    num_at(e.value, e.decimals, 7, s2 + 192, e.colour);
    y += 24;
  }
  // Back to the top, so the second list stands beside the first.
  y = 34;
  for (const auto& e : right) {
    b.draw_str(e.label, s2 + 216, y, kHeading);
    num_at(e.value, e.decimals, 7, s2 + 408, e.colour);
    y += 24;
  }
  // This heading has a fixed position, unlike the lower blocks of the other columns. The 13
  // entries of the longer list end at 34 + 13 * 24 = 346, so another entry there would run into
  // it.
  b.draw_str("COMPOSITES", s2, 354, kHeading);
  b.hline_thick(s2, sub(w, 16), 378, kRule);
  const Entry comps[] = {{"STP(cin)", data.stp_cin, 1, rule_colour(CellRule::Stp, data.stp_cin)},
                         {"STP(fix)", data.stp_fix, 1, rule_colour(CellRule::Stp, data.stp_fix)},
                         {"SHIP", data.ship, 1, rule_colour(CellRule::Ship, data.ship)},
                         {"Supercell", data.supercell, 1, rule_colour(CellRule::Supercell, data.supercell)},
                         {"VTP mod", data.vtp_mod, 1, rule_colour(CellRule::Stp, data.vtp_mod)},
                         {"DCP", data.dcp, 1, kValue},
                         {"LHP", data.lhp, 1, kValue},
                         {"BRN Shear", data.brn_shear, 1, kValue}};
  y = 382;
  for (const auto& e : comps) {
    b.draw_str(e.label, s2, y, kHeading);
    num_at(e.value, e.decimals, 7, s2 + 228, e.colour);
    y += 24;
  }
  return b;
}

}  // namespace soundkit::render::param_table

namespace soundkit::render::compositor {

// Finds the first pair of neighbouring levels that encloses z and interpolates linearly between
// them. The height is on the profile's own scale, not above the surface. With 20 C at 1000 m and
// 16 C at 1500 m, z = 1200 gives 20 - 4 * 200 / 500 = 18.4. Outside the levels the result is NaN;
// nothing is extrapolated.
double temperature_at_height(const profile::Profile& prof, double z) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!std::isfinite(z) || prof.size() < 2 || prof.hght.size() != prof.tmpc.size()) return nan;
  for (std::size_t k = 1; k < prof.hght.size(); ++k) {
    const double ha = prof.hght[k - 1], hb = prof.hght[k];
    const double ta = prof.tmpc[k - 1], tb = prof.tmpc[k];
    // A pair with a missing value is skipped, not bridged, so a height beside a gap gives NaN
    // unless another pair encloses it.
    if (!std::isfinite(ha) || !std::isfinite(hb) || !std::isfinite(ta) || !std::isfinite(tb)) continue;
    if (z < std::min(ha, hb) || z > std::max(ha, hb)) continue;
    // Two levels at practically the same height would make the division blow up, so the first
    // one's temperature is used.
    if (std::fabs(hb - ha) < 1e-6) return ta;
    return ta + (tb - ta) * (z - ha) / (hb - ha);
  }
  return nan;
}

// Takes heights above the surface and returns C/km, positive when the temperature falls with
// height: 25 C at the surface and 4 C at 3000 m give 7.0. If either temperature cannot be
// interpolated the result is NaN.
double lapse_rate_agl(const profile::Profile& prof, double bottom, double top) {
  const double h0 = prof.hght[prof.sfc_index];
  const double za = bottom + h0;
  const double zb = top + h0;
  const double ta = temperature_at_height(prof, za);
  const double tb = temperature_at_height(prof, zb);
  // Written as a negated comparison so that a NaN thickness is rejected along with layers of 1 m
  // or less.
  if (std::isnan(ta) || std::isnan(tb) || !(std::fabs(zb - za) > 1.0)) return std::numeric_limits<double>::quiet_NaN();
  return (ta - tb) / (zb - za) * 1000.0;
}

// Returns the indices, in profile order, of levels with a finite wind inside the layer, both
// limits included. A NaN height fails the comparisons and is left out.
std::vector<std::size_t> wind_indices_in_layer(const profile::Profile& prof, double bottom, double top) {
  std::vector<std::size_t> out;
  if (prof.size() == 0) return out;
  const double h0 = prof.hght[prof.sfc_index];
  for (std::size_t i = 0; i < prof.hght.size(); ++i) {
    const double z = prof.hght[i] - h0;
    // The length tests come before the reads, since the wind arrays may be shorter than the
    // heights.
    if (bottom <= z && z <= top && i < prof.u.size() && i < prof.v.size() && std::isfinite(prof.u[i]) &&
        std::isfinite(prof.v[i])) {
      out.push_back(i);
    }
  }
  return out;
}

// Prepares the inputs of four composite indices for build_param_table. An input that cannot be
// computed is passed on as NaN, and a composite without a result becomes NaN through opt.
TableComposites table_composites(const profile::Profile& prof, const ComputedParams& computed,
                                 double lapse_rate_0_3km) {
  namespace composites = soundkit::params::composites;
  using table_values::magnitude;
  using table_values::opt;
  const double h0 = prof.hght[prof.sfc_index];
  const auto p_at = [&](double z) { return prof.pres_at_height(h0 + z); };
  // Ground-relative mean wind speed of a layer given in metres above the surface, converted from
  // knots to m/s.
  const auto mean_wind_ms = [&](double bottom, double top) {
    const auto m = winds::mean_wind(prof, p_at(bottom), p_at(top), -1.0, 0.0, 0.0);
    return m ? magnitude(m->u, m->v) * param_table::kKnotsToMs : table_values::kNaN;
  };
  // Starting from NaN lets the first valid pair set the maximum, and leaves NaN when either layer
  // has no usable wind.
  double max_shear = table_values::kNaN;
  for (const std::size_t i : wind_indices_in_layer(prof, 0.0, 1000.0)) {
    // Each level of the lowest kilometre is compared with each level from 6 to 10 km, and the
    // largest vector difference wins. Calm air below and 60 kt above give 30.9 m/s.
    for (const std::size_t j : wind_indices_in_layer(prof, 6000.0, 10000.0)) {
      const double du = prof.u[j] - prof.u[i];
      const double dv = prof.v[j] - prof.v[i];
      if (!std::isfinite(du) || !std::isfinite(dv)) continue;
      const double m = std::sqrt(du * du + dv * dv) * param_table::kKnotsToMs;
      if (std::isnan(max_shear) || m > max_shear) max_shear = m;
    }
  }
  const double mlcape = computed.mlpcl.cape;
  const double mucape = computed.mupcl.cape;
  TableComposites out{};
  out.esp = opt(composites::esp(mlcape, computed.mlpcl.cape_3km, lapse_rate_0_3km));
  // The false flag makes lapse_rate read its limits as heights; the 950-850 row passes true with
  // pressures.
  out.mmp = opt(composites::mmp(mucape, max_shear,
                                opt(soundkit::params::indices::lapse_rate(prof, false, 3000.0, 8000.0)),
                                mean_wind_ms(3000.0, 12000.0)));
  out.wndg =
      opt(composites::wndg(mlcape, lapse_rate_0_3km, mean_wind_ms(1000.0, 3500.0), computed.mlpcl.cinh));
  // The shear and mean wind go in as stored, without the conversion to m/s applied for MMP and
  // WNDG.
  out.dcp = opt(composites::dcp(computed.dcape.dcape, mucape,
                                magnitude(computed.shear_0_6km.u, computed.shear_0_6km.v),
                                magnitude(computed.mean_wind_0_6km.u, computed.mean_wind_0_6km.v)));
  return out;
}

}  // namespace soundkit::render::compositor
