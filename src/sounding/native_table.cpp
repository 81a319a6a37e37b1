/*
 * Collects the figures of an analysed sounding into a TableData and paints them, with a title
 * band, a location inset and a summary panel, at fixed pixel positions on a finished chart.
 * paint_title_and_table drives it: build_table_data runs first, and the summary panel and
 * draw_table then read the same data, so they agree. Missing numbers travel as NaN; the formatters
 * print them as "--" and rule_colour greys them. Later fills cover earlier pixels, so the painting
 * order matters. The basemap of the inset is kept between charts behind a mutex.
 */
#include "sounding/native_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <vector>

#include "render/draw.hpp"
#include "render/features.hpp"
#include "render/text.hpp"
#include "soundkit/params/indices.hpp"
#include "soundkit/render/canvas.hpp"
#include "soundkit/render/full_sounding.hpp"
#include "soundkit/render/param_table.hpp"
#include "soundkit/render/table_values.hpp"
#include "soundkit/winds.hpp"

namespace corvane_sounding::native_table {

namespace {

using namespace palette;
using soundkit::profile::Profile;
using soundkit::render::compositor::ComputedParams;
using corvane_render::blend_pixel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Measuring and drawing both use this scale; if they differed, right-aligned and centred text
// would miss its place.
constexpr float kTextScale = 1.42f;
constexpr std::uint32_t kTitleStep = 3;
constexpr std::uint32_t kHeaderStep = 4;
constexpr std::uint32_t kBodyStep = 3;
constexpr std::uint32_t kUnitStep = 2;
// Width over height of the inset's map area in pixels. map_point uses the same 480 and 466, so the
// three numbers must change together.
constexpr double kInsetAspect = 1.0300429184549356;  // 480 / 466

using soundkit::render::table_values::direction_speed;
using soundkit::render::table_values::finite_or_nan;
using soundkit::render::table_values::magnitude;
using soundkit::render::table_values::opt;
using soundkit::render::table_values::usable;

// Fills [x0, x1) x [y0, y1) with an opaque colour, clipped.
void fill(CanvasRef p, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1, Rgba c) {
  // The log receives the rectangle as the caller gave it, before it is clipped to the canvas.
  if (auto* log = soundkit::render::canvas::TextBoxLog::active()) log->cover(x0, y0, x1, y1);
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  x1 = std::min<std::int64_t>(x1, p.width);
  y1 = std::min<std::int64_t>(y1, p.height);
  // A rectangle wholly off the canvas ends up empty or inverted after clipping. Leaving here also
  // keeps the unsigned size below from being computed from a negative width.
  if (x0 >= x1 || y0 >= y1) return;
  // The first row is laid pixel by pixel, the others are copies of it.
  const std::uint8_t px[4] = {c.r, c.g, c.b, 255};
  const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * 4;
  const auto row_at = [&](std::int64_t y) {
    return p.data + (static_cast<std::size_t>(y) * p.width + static_cast<std::size_t>(x0)) * 4;
  };
  // Rows lie width * 4 bytes apart without padding, which row_at relies on. Alpha is written as
  // 255 whatever the colour holds.
  std::uint8_t* first = row_at(y0);
  for (std::size_t i = 0; i < bytes; i += 4) std::memcpy(first + i, px, 4);
  for (std::int64_t y = y0 + 1; y < y1; ++y) std::memcpy(row_at(y), first, bytes);
}

// A frame line on the border of the inclusive rectangle.
void frame(CanvasRef p, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1, Rgba c) {
  // The ends are inclusive, so a fill up to 1680 pairs with a frame at 1679. Each corner pixel is
  // blended by two lines, which makes no difference for an opaque colour.
  hline(p, x0, x1, y0, c);
  hline(p, x0, x1, y1, c);
  vline(p, x0, y0, y1, c);
  vline(p, x1, y0, y1, c);
}

// The box of the pixels a drawing changed inside the rectangle, for the chart's text-box log.
struct Changed {
  // Half-open and already clamped to the canvas. `before` holds the RGBA bytes row after row with
  // no gaps, so log_changed can walk it with one running offset.
  std::int64_t x0, y0, x1, y1;
  std::vector<std::uint8_t> before;
};

// Clamping both ends moves a box that lies off the canvas onto its edge, where it has no area and
// copies nothing. The caller must pass x0 <= x1 and y0 <= y1.
Changed snapshot(CanvasRef p, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  Changed c{std::clamp<std::int64_t>(x0, 0, p.width), std::clamp<std::int64_t>(y0, 0, p.height),
            std::clamp<std::int64_t>(x1, 0, p.width), std::clamp<std::int64_t>(y1, 0, p.height), {}};
  for (std::int64_t y = c.y0; y < c.y1; ++y) {
    const auto* row = p.data + (static_cast<std::size_t>(y) * p.width + static_cast<std::size_t>(c.x0)) * 4;
    c.before.insert(c.before.end(), row, row + (c.x1 - c.x0) * 4);
  }
  return c;
}

// Compares the box with its snapshot and logs the tightest half-open rectangle around the
// differing pixels: changes in columns 20 to 29 give x0 = 20 and x1 = 30. Needs an active log,
// which text() makes sure of by taking a snapshot only when there is one.
void log_changed(CanvasRef p, const Changed& c, std::string_view s) {
  // Starts inverted so that the first changed pixel sets all four sides. If nothing changed, the
  // inverted box is what gets logged.
  std::int64_t x0 = c.x1, y0 = c.y1, x1 = c.x0, y1 = c.y0;
  std::size_t at = 0;
  for (std::int64_t y = c.y0; y < c.y1; ++y) {
    const auto* row = p.data + (static_cast<std::size_t>(y) * p.width + static_cast<std::size_t>(c.x0)) * 4;
    for (std::int64_t x = c.x0; x < c.x1; ++x, at += 4) {
      if (std::memcmp(row + (x - c.x0) * 4, c.before.data() + at, 4) == 0) continue;
      x0 = std::min(x0, x), x1 = std::max(x1, x + 1), y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
    }
  }
  soundkit::render::canvas::TextBoxLog::active()->add(s, x0, y0, x1, y1);
}

// The one way strings reach the raster here. With a log active, it copies the surroundings, draws,
// and then finds the real ink by comparison; without one, no pixels are copied.
void text(CanvasRef p, std::string_view s, std::int64_t x, std::int64_t y, Rgba c, std::uint32_t step,
          bool bold = false) {
  std::optional<Changed> before;
  if (soundkit::render::canvas::TextBoxLog::active() != nullptr) {
    // The margin leaves room for glyphs that overshoot the measured width or the line: step 3
    // gives 64 pixels on the left, right and top, and 128 below y. Ink beyond this margin would be
    // missing from the logged box.
    const std::int64_t reach = 16 * static_cast<std::int64_t>(step) + 16;
    before = snapshot(p, x - reach, y - reach, x + corvane_render::text::measure_text(s, step, bold, kTextScale) + reach,
                      y + 2 * reach);
  }
  corvane_render::text::draw_text_inner(p, s, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), c,
                                        kTextScale, step, bold);
  if (before) log_changed(p, *before, s);
}

std::int64_t width_of(std::string_view s, std::uint32_t step, bool bold = false) {
  return corvane_render::text::measure_text(s, step, bold, kTextScale);
}

// `right` is the edge where the measured text ends, so numbers of different lengths line up in a
// column. Measuring and drawing must use the same step and weight.
void text_right(CanvasRef p, std::string_view s, std::int64_t right, std::int64_t y, Rgba c, std::uint32_t step) {
  text(p, s, right - width_of(s, step), y, c, step);
}

// Bresenham's integer walk, both ends included; dy is kept negative so that one error term serves
// both axes. From (0,0) to (3,1) err starts at 2 and the pixels are (0,0), (1,0), (2,1), (3,1).
// The guard allows dx + |dy| + 2 passes, more than the walk needs, so it only bounds the loop.
void line(CanvasRef p, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Rgba c) {
  const std::int64_t dx = std::llabs(x1 - x0);
  const std::int64_t dy = -std::llabs(y1 - y0);
  const std::int64_t sx = x0 < x1 ? 1 : -1;
  const std::int64_t sy = y0 < y1 ? 1 : -1;
  std::int64_t err = dx + dy;
  // Both ends lie within a few pixels of the inset, so the walk is short.
  for (std::int64_t guard = 0; guard <= dx - dy + 1; ++guard) {
    blend_pixel(p, x0, y0, 1.0, c);
    if (x0 == x1 && y0 == y1) break;
    const std::int64_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

struct Px {
  std::int32_t x, y;
};
// Maps the bounds linearly onto x 1188 to 1668 and y 110 to 576, with latitude reversed because
// pixel rows grow downward. The centre of the bounds lands on (1428, 343). The 1e-9 floor prevents
// a division by zero for bounds without extent.
Px map_point(const InsetBounds& b, double lon, double lat) {
  return {corvane_render::saturating_i32((lon - b.west) / std::max(b.east - b.west, 1e-9) * 480.0 + 1188.0),
          corvane_render::saturating_i32((b.north - lat) / std::max(b.north - b.south, 1e-9) * 466.0 + 110.0)};
}

// One bit for each side the point lies beyond: 1 west, 2 east, 4 south, 8 north. A point exactly
// on a bound counts as inside, so an end that clip() has moved onto a side no longer carries that
// side's bit.
int outcode(const InsetBounds& b, double x, double y) {
  int c = 0;
  if (x < b.west) c |= 1;
  if (x > b.east) c |= 2;
  if (y < b.south) c |= 4;
  if (y > b.north) c |= 8;
  return c;
}

// Cohen-Sutherland clipping of a (lon, lat) segment to the bounds; false when nothing remains.
bool clip(const InsetBounds& b, double& x0, double& y0, double& x1, double& y1) {
  int c0 = outcode(b, x0, y0);
  int c1 = outcode(b, x1, y1);
  // Each pass moves one outside end onto one bound. With bounds 0 to 10 on both axes, (-5,5) to
  // (5,5) has codes 1 and 0; the west branch gives y = 5 at x = 0, and the next pass accepts (0,5)
  // to (5,5). The cap of 16 guarantees an end even if rounding keeps a code from clearing.
  for (int pass = 0; pass < 16; ++pass) {
    if ((c0 | c1) == 0) return true;
    // A shared bit means both ends lie beyond the same side, so no part of the segment can cross
    // the bounds.
    if ((c0 & c1) != 0) return false;
    const int out = c0 != 0 ? c0 : c1;
    double x = 0, y = 0;
    if (out & 8) {
      const double d = y1 - y0;
      // Guards the division: a segment that hardly changes along this axis has no usable crossing
      // and is dropped.
      if (std::fabs(d) < 1e-12) return false;
      x = x0 + (x1 - x0) * (b.north - y0) / d;
      y = b.north;
    } else if (out & 4) {
      const double d = y1 - y0;
      if (std::fabs(d) < 1e-12) return false;
      x = x0 + (x1 - x0) * (b.south - y0) / d;
      y = b.south;
    } else if (out & 2) {
      const double d = x1 - x0;
      if (std::fabs(d) < 1e-12) return false;
      y = y0 + (y1 - y0) * (b.east - x0) / d;
      x = b.east;
    } else {
      const double d = x1 - x0;
      if (std::fabs(d) < 1e-12) return false;
      y = y0 + (y1 - y0) * (b.west - x0) / d;
      x = b.west;
    }
    // Tells which end was moved. The codes share no bit at this point and `out` is not zero, so it
    // can equal c0 only when it was taken from c0.
    if (out == c0) {
      x0 = x;
      y0 = y;
      c0 = outcode(b, x0, y0);
    } else {
      x1 = x;
      y1 = y;
      c1 = outcode(b, x1, y1);
    }
  }
  return false;
}

// Clips in degrees first and converts to pixels afterwards, which keeps distant coordinates out of
// the pixel walk. The offset dx, dy is added after clipping, so a shifted copy may reach one pixel
// past the map area; the box outline uses it to look thicker.
void clipped_segment(CanvasRef p, const InsetBounds& b, double x0, double y0, double x1, double y1, Rgba c,
                     std::int32_t dx = 0, std::int32_t dy = 0) {
  if (!clip(b, x0, y0, x1, y1)) return;
  const Px a = map_point(b, x0, y0);
  const Px e = map_point(b, x1, y1);
  line(p, std::int64_t{a.x} + dx, std::int64_t{a.y} + dy, std::int64_t{e.x} + dx, std::int64_t{e.y} + dy, c);
}

// A polyline's box in degrees, as the inset tests it against its bounds.
struct LineBox {
  double w, e, s, n;
};

// The inset's basemap: the white-style CONUS line layers with the box of each polyline. The set last
// used stays held, so charts drawn one after another read the layers and find the boxes once, not
// once a chart (the renderer drops a set nobody holds).
struct InsetBasemap {
  // The key of the held set: asking with equal folders returns the same object.
  corvane_render::BasemapFolders folders;
  corvane_render::StyledLayers layers;
  std::vector<std::vector<LineBox>> boxes;  // per layer and polyline
};

// Keeps one set, the last used. The lock is held while loading, so charts drawn at the same time
// wait for one load instead of each doing it. Callers share ownership, so a set still in use
// survives when another thread replaces the held one.
std::shared_ptr<const InsetBasemap> inset_basemap(const corvane_render::BasemapFolders& folders) {
  static std::mutex mutex;
  static std::shared_ptr<const InsetBasemap> held;
  const std::lock_guard lock(mutex);
  if (held && held->folders == folders) return held;
  auto made = std::make_shared<InsetBasemap>();
  made->folders = folders;
  made->layers = corvane_render::load_styled_conus_features_for(corvane_render::BasemapStyle::White, folders);
  for (const auto& layer : *made->layers) {
    auto& boxes = made->boxes.emplace_back();
    boxes.reserve(layer.lines.size());
    for (const auto& pl : layer.lines) {
      if (pl.empty()) {
        // An empty polyline still gets an entry, because boxes are looked up by the polyline's
        // index and a gap would shift all later ones.
        boxes.push_back({kNaN, kNaN, kNaN, kNaN});
        continue;
      }
      double w = pl[0].x, e = pl[0].x, s = pl[0].y, n = pl[0].y;
      for (const auto& pt : pl) {
        w = std::min(w, pt.x);
        e = std::max(e, pt.x);
        s = std::min(s, pt.y);
        n = std::max(n, pt.y);
      }
      boxes.push_back({w, e, s, n});
    }
  }
  held = std::move(made);
  return held;
}

// Only ASCII letters are folded, independent of the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Length in bytes of a Unicode white-space character at the start (or, with `back`, the end) of s; 0
// when there is none.
std::size_t space_at(std::string_view s, bool back) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = back ? s.back() : s.front();
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (const auto m : kMultiByte) {
    if (back ? s.ends_with(m) : s.starts_with(m)) return m.size();
  }
  return 0;
}

// Returns a view into the same characters, so the caller's string must outlive it. Text made only
// of white space becomes empty.
std::string_view trim(std::string_view s) {
  while (const std::size_t n = space_at(s, false)) s.remove_prefix(n);
  while (const std::size_t n = space_at(s, true)) s.remove_suffix(n);
  return s;
}

// Heights are metres above the surface, and cooling with height counts as positive: 25 C at the
// surface and 4 C at 3000 m give -1000 * (4 - 25) / 3000 = 7.0 C/km. A temperature that cannot be
// found, or a layer no thicker than 1 m, gives NaN.
double lapse_rate_agl(const Profile& prof, double bottom, double top) {
  const double hsfc = prof.hght[prof.sfc_index];
  const double zb = bottom + hsfc;
  const double zt = top + hsfc;
  const double tb = soundkit::render::compositor::temperature_at_height(prof, zb);
  const double tt = soundkit::render::compositor::temperature_at_height(prof, zt);
  if (!std::isfinite(tb) || !std::isfinite(tt) || !(std::fabs(zt - zb) > 1.0)) return kNaN;
  return -1000.0 * (tt - tb) / (zt - zb);
}

}  // namespace

// ---- Table data -------------------------------------------------------------------------------------

ShearRow shear_row(const Profile& prof, const ComputedParams& params, std::string name, double pbot, double ptop,
                   double hbot, double htop) {
  // All values start as NaN and are filled one by one, so a failed calculation blanks its own cell
  // and leaves the rest of the row. The pressure and height limits must describe the same layer:
  // helicity takes the heights, the wind means and the shear take the pressures.
  ShearRow r{std::move(name), kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  // A layer without finite limits, such as an absent effective inflow layer, keeps its name and
  // shows "--" throughout.
  if (!std::isfinite(pbot) || !std::isfinite(ptop) || !std::isfinite(hbot) || !std::isfinite(htop)) return r;
  namespace winds = soundkit::winds;
  const double rstu = params.bunkers_right.u;
  const double rstv = params.bunkers_right.v;
  if (const auto h = winds::helicity(prof, false, hbot, htop, rstu, rstv, -1.0)) r.srh = h->total;
  if (!std::isfinite(r.srh)) r.srh = kNaN;
  // Needs srh from the lines above. The surface parcel's CAPE is used for every layer: 2000 J/kg
  // with 160 m2/s2 gives 2000 * 160 / 160000 = 2.0.
  if (usable(params.sfcpcl.cape) && usable(r.srh)) r.ehi = params.sfcpcl.cape * r.srh / 160000.0;
  // Passing the right-moving storm's motion gives the storm-relative wind; the same call with zero
  // motion further down gives the plain mean wind.
  if (const auto m = winds::mean_wind(prof, pbot, ptop, -1.0, rstu, rstv)) {
    const auto ds = direction_speed(m->u, m->v);
    r.sr_direction = ds.first;
    r.sr_speed = ds.second;
  }
  if (const auto s = winds::wind_shear(prof, pbot, ptop)) r.shear = magnitude(s->u, s->v);
  if (const auto m = winds::mean_wind(prof, pbot, ptop, -1.0, 0.0, 0.0)) r.mean_speed = magnitude(m->u, m->v);
  return r;
}

// Gathers everything the summary and the table print, without drawing. Optional parameters become
// NaN through opt(), so the painting code needs no separate test for absence.
TableData build_table_data(const Profile& prof, const ComputedParams& params,
                           const std::array<bridge::EcapeParcelSummary, 3>& ecape_parcels) {
  namespace indices = soundkit::params::indices;
  namespace compositor = soundkit::render::compositor;
  TableData d{};
  const std::size_t sfc = prof.sfc_index;
  const double psfc = prof.pres[sfc];
  const double hsfc = prof.hght[sfc];
  const double tsfc = prof.tmpc[sfc];
  const double tdsfc = prof.dwpc[sfc];
  const auto p_at = [&](double h) { return prof.pres_at_height(hsfc + h); };

  // This order must match ecape_parcels, which is read by the same index: surface-based,
  // mixed-layer, most-unstable. The summary panel finds the rows by these names.
  const std::pair<const char*, const soundkit::params::cape::ParcelResult*> parcels[] = {
      {"Surface", &params.sfcpcl}, {"Mixed-Layer", &params.mlpcl}, {"Most-Unstable", &params.mupcl}};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& p = *parcels[k].second;
    const auto& s = ecape_parcels[k];
    // Prefers the parameter set's figure and falls back to the entraining run's summary when that
    // is not finite. ECAPE and NCAPE come from the summary alone.
    const auto either = [](double a, double b) { return std::isfinite(a) ? a : b; };
    d.parcels.push_back({parcels[k].first, finite_or_nan(s.ecape_jkg), finite_or_nan(s.ncape),
                         either(p.cape, s.cape_jkg), either(p.cape_3km, s.cape_0_3km_jkg),
                         either(p.cape_6km, s.cape_0_6km_jkg), either(p.cinh, s.cin_jkg), p.lcl_hght, p.lfc_hght,
                         p.el_hght});
  }

  // Turns a pressure limit of the inflow layer into metres above the surface. NaN passes through,
  // and shear_row then leaves the row blank.
  const auto eff_height = [&](double p) {
    if (!std::isfinite(p)) return kNaN;
    const double h = prof.interp_by_pressure(prof.hght, p);
    return std::isfinite(h) ? h - hsfc : kNaN;
  };
  const double eb = params.eff_inflow.bottom;
  const double et = params.eff_inflow.top;
  // Rows are painted in this order. The names "Sfc-3km" and "Sfc-6km" are also lookup keys of the
  // summary panel, so renaming them there or here alone would turn its shear figures into "--".
  d.shear_rows = {
      shear_row(prof, params, "Sfc-500m", psfc, p_at(500), 0, 500),
      shear_row(prof, params, "Sfc-1km", psfc, p_at(1000), 0, 1000),
      shear_row(prof, params, "Eff Inflow", eb, et, eff_height(eb), eff_height(et)),
      shear_row(prof, params, "Sfc-3km", psfc, p_at(3000), 0, 3000),
      shear_row(prof, params, "1km-3km", p_at(1000), p_at(3000), 1000, 3000),
      shear_row(prof, params, "3km-6km", p_at(3000), p_at(6000), 3000, 6000),
      shear_row(prof, params, "Sfc-6km", psfc, p_at(6000), 0, 6000),
      shear_row(prof, params, "Sfc-2km", psfc, p_at(2000), 0, 2000),
  };

  double sfc_lcl = kNaN;
  const double lcl = params.sfcpcl.lcl_hght;
  // A condensation level at or barely above the ground leaves no layer to measure, so the value
  // stays NaN. If the height lookup fails, the temperature at the level's pressure is used
  // instead: 30 C falling to 20 C over 1000 m gives 10 C/km.
  if (std::isfinite(lcl) && lcl > 1.0) {
    sfc_lcl = lapse_rate_agl(prof, 0.0, lcl);
    if (!std::isfinite(sfc_lcl)) {
      sfc_lcl = (tsfc - prof.interp_by_pressure(prof.tmpc, params.sfcpcl.lcl_pres)) / lcl * 1000.0;
    }
  }
  const double g03 = params.lapse_rate_0_3km ? *params.lapse_rate_0_3km : lapse_rate_agl(prof, 0.0, 3000.0);
  const double g36 = params.lapse_rate_3_6km ? *params.lapse_rate_3_6km : lapse_rate_agl(prof, 3000.0, 6000.0);
  d.lapse_rates = {{"Sfc-LCL", sfc_lcl},
                   {"950-850 mb", opt(indices::lapse_rate(prof, true, 950.0, 850.0))},
                   {"Sfc-3km", g03},
                   {"3km-6km", g36},
                   {"850-500 mb", opt(params.lapse_rate_850_500)},
                   {"700-500 mb", opt(params.lapse_rate_700_500)}};

  const auto motion = [](const char* name, const soundkit::winds::Vector& v) {
    const auto ds = direction_speed(v.u, v.v);
    return StormMotionRow{name, ds.first, ds.second};
  };
  d.storm_motions = {motion("Bunkers RM", params.bunkers_right), motion("Bunkers LM", params.bunkers_left),
                     motion("Corfidi Down", params.corfidi_downshear), motion("Corfidi Up", params.corfidi_upshear)};

  d.pwat = opt(params.precip_water);
  d.mean_mixr = opt(params.mean_mixratio);
  d.sfc_rh = sfc < prof.relh.size() ? prof.relh[sfc] : kNaN;
  d.low_rh = opt(params.low_rh);
  d.mid_rh = opt(params.mid_rh);
  {
    // A level that is not found is replaced by the surface pressure, so the humidity mean still
    // receives two numbers.
    const double p12 = indices::temp_lvl(prof, false, -12.0).value_or(psfc);
    const double p17 = indices::temp_lvl(prof, false, -17.0).value_or(psfc);
    d.dgz_rh = opt(indices::mean_relh(prof, p12, p17));
  }
  d.frz_level = opt(params.frz_level_agl);
  d.wbz = opt(params.wbz_agl);
  d.mu_mpl = params.mupcl.mpl_hght;
  d.tei_3km = opt(params.tei);
  {
    // An empirical fit on the surface temperature and its dewpoint spread s, both in C. With 20 C
    // and a dewpoint of 10 C, s is 10, the bracket is about 1.222 and the result about 7.8 C. A
    // spread of zero returns the surface temperature itself.
    const double s = tsfc - tdsfc;
    d.lcl_temp = tsfc - s * (1.2185 + 0.001278 * tsfc + s * (-0.00219 + 1.173e-5 * s - 5.2e-6 * tsfc));
  }
  d.conv_t = opt(params.conv_t);
  d.max_temp = opt(params.max_temp);
  d.k_index = opt(params.k_index);
  d.t_totals = opt(params.t_totals);
  d.tei = opt(params.tei);
  d.tehi = opt(params.tehi);
  d.tts = opt(params.tts);
  d.vtp_mod = opt(params.vtp_mod);
  d.stp_cin = opt(params.stp_cin);
  d.stp_fixed = opt(params.stp_fixed);
  d.scp = opt(params.scp);
  d.ship = opt(params.ship);
  d.dcape = params.dcape.dcape;
  // The last temperature of the downdraft trace; the test is needed because back() on an empty
  // vector is undefined.
  d.down_t = params.dcape.trace_tmpc.empty() ? kNaN : params.dcape.trace_tmpc.back();
  d.sig_svr = kNaN;
  d.lhp = kNaN;
  d.wind_1km = {params.wind_1km.direction, params.wind_1km.speed};
  d.wind_6km = {params.wind_6km.direction, params.wind_6km.speed};

  // Receives the 0-3 km lapse rate found above, so the composites rest on the same value the table
  // shows.
  const auto composites = compositor::table_composites(prof, params, g03);
  d.wndg = composites.wndg;
  d.dcp = composites.dcp;
  d.esp = composites.esp;
  d.mmp = composites.mmp;
  return d;
}

// ---- Formats and colours ----------------------------------------------------------------------------

std::string fmt_value(double value, int decimals) {
  if (!std::isfinite(value)) return "--";
  return fmt::format("{:.{}f}", value, decimals);
}

// Decimals other than 0 and 1 are treated as 2: 1.256 with "in" and 2 gives "1.26 in". A missing
// value prints "--" without its unit.
std::string fmt_unit(double value, std::string_view unit, int decimals) {
  if (!std::isfinite(value)) return "--";
  const int d = decimals == 0 ? 0 : decimals == 1 ? 1 : 2;
  return fmt::format("{} {}", fmt::format("{:.{}f}", value, d), unit);
}

// Each chain tests its most severe limit first and limits are inclusive, so a CAPE of 2500 is
// orange and 2499 yellow. Reordering the tests would hide the higher levels.
Rgba rule_colour(Rule rule, double v) {
  if (!std::isfinite(v)) return kMutedGrey;
  switch (rule) {
    case Rule::Cape: return v >= 4000 ? kLevelRed : v >= 2500 ? kLevelOrange : v >= 1000 ? kLevelYellow : kTextWhite;
    // Inhibition is negative, so the comparisons run the other way: -60 is orange, and anything
    // above -50 is green.
    case Rule::Cin: return v <= -100 ? kLevelRed : v <= -50 ? kLevelOrange : kLevelGreen;
    case Rule::Srh: return v >= 300 ? kLevelRed : v >= 150 ? kLevelOrange : v >= 75 ? kLevelYellow : kTextWhite;
    case Rule::Shear: return v >= 60 ? kLevelRed : v >= 40 ? kLevelYellow : kTextWhite;
    case Rule::Lapse: return v >= 8.5 ? kLevelRed : v >= 7.5 ? kLevelOrange : v >= 6.5 ? kLevelYellow : kTextWhite;
    case Rule::Composite: return v >= 4 ? kLevelRed : v >= 2 ? kLevelOrange : v >= 1 ? kLevelYellow : kTextWhite;
    case Rule::Supercell: return v >= 8 ? kLevelRed : v >= 4 ? kLevelOrange : v >= 1 ? kLevelYellow : kTextWhite;
    case Rule::Ship: return v >= 2 ? kLevelRed : v >= 1 ? kLevelYellow : kTextWhite;
  }
  return kTextWhite;
}

// ---- Lines ------------------------------------------------------------------------------------------

void hline(CanvasRef p, std::int64_t x0, std::int64_t x1, std::int64_t y, Rgba c) {
  if (y < 0 || y >= p.height || p.width == 0) return;
  const std::int64_t a = std::max<std::int64_t>(std::min(x0, x1), 0);
  const std::int64_t b = std::min<std::int64_t>(std::max(x0, x1), std::int64_t{p.width} - 1);
  for (std::int64_t x = a; x <= b; ++x) blend_pixel(p, x, y, 1.0, c);
}

void vline(CanvasRef p, std::int64_t x, std::int64_t y0, std::int64_t y1, Rgba c) {
  if (x < 0 || x >= p.width || p.height == 0) return;
  const std::int64_t a = std::max<std::int64_t>(std::min(y0, y1), 0);
  const std::int64_t b = std::min<std::int64_t>(std::max(y0, y1), std::int64_t{p.height} - 1);
  for (std::int64_t y = a; y <= b; ++y) blend_pixel(p, x, y, 1.0, c);
}

// ---- Summary table ----------------------------------------------------------------------------------

void draw_key_columns(CanvasRef p, std::int32_t y0, std::span<const ColumnEntry> left,
                      std::span<const ColumnEntry> right) {
  // The lists may differ in length; the shorter one leaves its cells empty. Rows are 34 pixels
  // apart, so nine rows from y 1238 end with one at 1510, clear of the next heading at 1542.
  const std::size_t n = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t y = y0 + 34 * static_cast<std::int64_t>(i);
    if (i < left.size()) {
      text(p, left[i].label, 1764, y, kHeaderBlue, kBodyStep);
      text_right(p, left[i].value, 2009, y - 2, left[i].colour, kBodyStep);
    }
    if (i < right.size()) {
      text(p, right[i].label, 2074, y, kHeaderBlue, kBodyStep);
      text_right(p, right[i].value, 2349, y - 2, right[i].colour, kBodyStep);
    }
  }
}

// Paints from the back forward: background, the three panels, the dividers, then text. Limits
// taken as the minimum with the canvas size keep fills and rules inside it, while the text columns
// stand at fixed positions.
void draw_table(CanvasRef p, const TableData& d) {
  const std::int64_t w = p.width;
  const std::int64_t h = p.height;
  fill(p, 0, w, 1164, std::min<std::int64_t>(h, 1800), kMapFill);
  hline(p, 0, w - 1, 1164, kFrameLine);
  const std::int64_t pb = std::min<std::int64_t>(h, 1790);
  fill(p, 10, std::min<std::int64_t>(w, 1100), 1174, pb, kPanelFill);
  fill(p, 1130, std::min<std::int64_t>(w, 1730), 1174, pb, kPanelFill);
  fill(p, 1750, w - 10, 1174, pb, kPanelFill);
  vline(p, 1119, 1178, std::min<std::int64_t>(h - 1, 1785), kGridLine);
  vline(p, 1739, 1178, std::min<std::int64_t>(h - 1, 1785), kGridLine);

  // PARCELS
  text(p, "PARCELS", 20, 1184, kHeaderBlue, kHeaderStep);
  hline(p, 20, std::min<std::int64_t>(w - 1, 1080), 1228, kFrameLine);
  text(p, "PCL", 20, 1238, kHeaderBlue, kBodyStep);
  // These positions are right edges, repeated in the unit lists and in the row loop below; moving
  // a column means changing all of them. NCAPE has no unit, so 282 is absent from the unit list.
  const std::pair<const char*, std::int64_t> heads[] = {{"ECAPE", 182}, {"NCAPE", 282}, {"CAPE", 374},
                                                        {"3CAPE", 468}, {"6CAPE", 562}, {"CINH", 650},
                                                        {"LCL", 744},   {"LFC", 846},   {"EL", 948}};
  for (const auto& [t, x] : heads) text_right(p, t, x, 1238, kHeaderBlue, kBodyStep);
  for (const std::int64_t x : {182, 374, 468, 562, 650}) text_right(p, "J/kg", x, 1264, kMutedGrey, kUnitStep);
  for (const std::int64_t x : {744, 846, 948}) text_right(p, "m", x, 1264, kMutedGrey, kUnitStep);
  hline(p, 20, std::min<std::int64_t>(w - 1, 1050), 1284, kGridLine);
  std::int64_t y = 1296;
  for (const auto& r : d.parcels) {
    // Only the painted text is shortened; the row's stored name stays as the summary panel's
    // lookup expects it.
    text(p, r.name == "Most-Unstable" ? "Most-Unstbl" : r.name, 20, y, kTextWhite, kBodyStep);
    text_right(p, fmt_value(r.ecape, 0), 182, y, rule_colour(Rule::Cape, r.ecape), kBodyStep);
    text_right(p, fmt_value(r.ncape, 2), 282, y, kTextWhite, kBodyStep);
    text_right(p, fmt_value(r.cape, 0), 374, y, rule_colour(Rule::Cape, r.cape), kBodyStep);
    text_right(p, fmt_value(r.cape_3km, 0), 468, y, kTextWhite, kBodyStep);
    text_right(p, fmt_value(r.cape_6km, 0), 562, y, kTextWhite, kBodyStep);
    text_right(p, fmt_value(r.cinh, 0), 650, y, rule_colour(Rule::Cin, r.cinh), kBodyStep);
    text_right(p, fmt_value(r.lcl_hght, 0), 744, y, kTextWhite, kBodyStep);
    text_right(p, fmt_value(r.lfc_hght, 0), 846, y, kTextWhite, kBodyStep);
    text_right(p, fmt_value(r.el_hght, 0), 948, y, kTextWhite, kBodyStep);
    y += 48;
  }

  // STORM MOTIONS
  const auto dir_speed = [](double dir, double spd) {
    if (!std::isfinite(dir) || !std::isfinite(spd)) return std::string("--");
    return fmt::format("{:.0f}/{:.0f}", dir, spd);
  };
  text(p, "STORM MOTIONS", 20, 1448, kHeaderBlue, kHeaderStep);
  hline(p, 20, std::min<std::int64_t>(w - 1, 390), 1492, kFrameLine);
  y = 1504;
  // Remembers the last storm row so the wind rows follow it. Four rows from 1504 end at 1642, v
  // becomes 1688 and the two wind labels stand at 1696 and 1742. With no rows, v is 1504.
  std::int64_t last = -1;
  for (const auto& m : d.storm_motions) {
    text(p, m.name, 20, y, kHeaderBlue, kBodyStep);
    text_right(p, dir_speed(m.direction, m.speed), 340, y - 2, kTextWhite, kBodyStep);
    last = y;
    y += 46;
  }
  const std::int64_t v = last < 0 ? 1504 : last + 46;
  text(p, "1km wind", 20, v + 8, kHeaderBlue, kBodyStep);
  text_right(p, dir_speed(d.wind_1km[0], d.wind_1km[1]), 340, v + 6, kLevelGreen, kBodyStep);
  text(p, "6km wind", 20, v + 54, kHeaderBlue, kBodyStep);
  text_right(p, dir_speed(d.wind_6km[0], d.wind_6km[1]), 340, v + 52, kLevelGreen, kBodyStep);

  // LAPSE RATES
  text(p, "LAPSE RATES", 450, 1448, kHeaderBlue, kHeaderStep);
  hline(p, 450, std::min<std::int64_t>(w - 1, 1050), 1492, kFrameLine);
  y = 1504;
  for (const auto& r : d.lapse_rates) {
    text(p, r.name, 450, y, kHeaderBlue, kBodyStep);
    // The unit is joined on after formatting, so a missing rate reads "-- C/km", unlike the values
    // made by fmt_unit.
    text_right(p, fmt_value(r.lapse_rate, 1) + " C/km", 710, y - 2, rule_colour(Rule::Lapse, r.lapse_rate),
               kBodyStep);
    y += 46;
  }

  // SHEAR / HELICITY
  text(p, "SHEAR / HELICITY", 1144, 1184, kHeaderBlue, kHeaderStep);
  hline(p, 1144, std::min<std::int64_t>(w - 1, 1704), 1228, kFrameLine);
  text(p, "Layer", 1144, 1238, kHeaderBlue, kBodyStep);
  const std::pair<const char*, std::int64_t> sheads[] = {
      {"EHI", 1334}, {"SRH", 1414}, {"Shear", 1494}, {"Mean", 1574}, {"SRWind", 1684}};
  for (const auto& [t, x] : sheads) text_right(p, t, x, 1238, kHeaderBlue, kBodyStep);
  text_right(p, "m2/s2", 1414, 1264, kMutedGrey, kUnitStep);
  text_right(p, "kt", 1494, 1264, kMutedGrey, kUnitStep);
  text_right(p, "kt", 1574, 1264, kMutedGrey, kUnitStep);
  text_right(p, "deg/kt", 1684, 1264, kMutedGrey, kUnitStep);
  hline(p, 1144, std::min<std::int64_t>(w - 1, 1704), 1284, kGridLine);
  // Eight rows 48 pixels apart run from 1294 to 1630. The layer name sits 2 pixels lower than its
  // numbers.
  y = 1294;
  for (const auto& r : d.shear_rows) {
    text(p, r.name, 1144, y + 2, kTextWhite, kBodyStep);
    text_right(p, fmt_value(r.ehi, 1), 1334, y, kTextWhite, kBodyStep);
    text_right(p, fmt_value(r.srh, 0), 1414, y, rule_colour(Rule::Srh, r.srh), kBodyStep);
    text_right(p, fmt_value(r.shear, 0), 1494, y, rule_colour(Rule::Shear, r.shear), kBodyStep);
    text_right(p, fmt_value(r.mean_speed, 0), 1574, y, kTextWhite, kBodyStep);
    text_right(p, dir_speed(r.sr_direction, r.sr_speed), 1684, y, kTextWhite, kBodyStep);
    y += 48;
  }

  // THERMODYNAMICS
  text(p, "THERMODYNAMICS", 1764, 1184, kHeaderBlue, kHeaderStep);
  hline(p, 1764, std::min<std::int64_t>(w - 1, 2374), 1228, kFrameLine);
  const std::vector<ColumnEntry> thermo_left = {
      {"PWAT", fmt_unit(d.pwat, "in", 2), kTextWhite},       {"Mean MixR", fmt_unit(d.mean_mixr, "g/kg", 1), kLevelGreen},
      {"Sfc RH", fmt_unit(d.sfc_rh, "%", 0), kTextWhite},    {"Low RH", fmt_unit(d.low_rh, "%", 0), kTextWhite},
      {"Mid RH", fmt_unit(d.mid_rh, "%", 0), kTextWhite},    {"DGZ RH", fmt_unit(d.dgz_rh, "%", 0), kTextWhite},
      {"Freezing", fmt_unit(d.frz_level, "m", 0), kTextWhite}, {"WB Zero", fmt_unit(d.wbz, "m", 0), kLevelGreen},
      {"MU MPL", fmt_unit(d.mu_mpl, "m", 0), kTextWhite}};
  const std::vector<ColumnEntry> thermo_right = {
      {"3km Theta", fmt_unit(d.tei_3km, "K", 0), kTextWhite}, {"LCL Temp", fmt_unit(d.lcl_temp, "C", 1), kTextWhite},
      {"ConvT", fmt_unit(d.conv_t, "C", 1), kTextWhite},      {"MaxT", fmt_unit(d.max_temp, "C", 1), kTextWhite},
      {"K Index", fmt_value(d.k_index, 1), kTextWhite},       {"TotTots", fmt_value(d.t_totals, 1), kTextWhite},
      {"TEI", fmt_value(d.tei, 1), kTextWhite},               {"TEHI", fmt_value(d.tehi, 1), rule_colour(Rule::Composite, d.tehi)},
      {"TTS", fmt_value(d.tts, 1), rule_colour(Rule::Composite, d.tts)}};
  draw_key_columns(p, 1238, thermo_left, thermo_right);

  // COMPOSITES
  text(p, "COMPOSITES", 1764, 1542, kHeaderBlue, kHeaderStep);
  hline(p, 1764, std::min<std::int64_t>(w - 1, 2374), 1586, kFrameLine);
  const std::vector<ColumnEntry> comp_left = {
      {"STP cin", fmt_value(d.stp_cin, 1), rule_colour(Rule::Composite, d.stp_cin)},
      {"STP fixed", fmt_value(d.stp_fixed, 1), rule_colour(Rule::Composite, d.stp_fixed)},
      {"Supercell", fmt_value(d.scp, 1), rule_colour(Rule::Supercell, d.scp)},
      {"SHIP", fmt_value(d.ship, 1), rule_colour(Rule::Ship, d.ship)},
      {"DCP", fmt_value(d.dcp, 1), kTextWhite},
      {"WNDG", fmt_value(d.wndg, 1), kTextWhite}};
  const std::vector<ColumnEntry> comp_right = {
      {"VTP mod", fmt_value(d.vtp_mod, 1), rule_colour(Rule::Composite, d.vtp_mod)},
      {"DCAPE", fmt_unit(d.dcape, "J/kg", 0), kTextWhite},
      {"DownT", fmt_unit(d.down_t, "C", 1), kTextWhite},
      {"MMP", fmt_value(d.mmp, 2), kTextWhite},
      {"ESP", fmt_value(d.esp, 1), kTextWhite},
      {"SigSvr", fmt_value(d.sig_svr, 0), kMutedGrey},
      {"LHP", fmt_value(d.lhp, 1), kMutedGrey}};
  draw_key_columns(p, 1596, comp_left, comp_right);
}

// ---- Inset ------------------------------------------------------------------------------------------

InsetBounds inset_bounds(double latitude, double longitude, double box_lat, double box_lon) {
  double lat_half = box_lat > 0 ? std::max(3.2 * box_lat, 0.55) : 1.25;
  // A degree of longitude shrinks with the cosine of the latitude. The floors of 0.35 and 0.25 on
  // it keep the width from growing without limit towards the poles.
  const double q = std::fabs(std::cos(latitude * std::numbers::pi / 180.0));
  double lon_half = box_lon > 0 ? std::max(3.2 * box_lon, 0.55) : 1.25 / std::max(q, 0.35);
  const double qq = std::max(q, 0.25);
  const double lon_equiv = lon_half * qq;
  const double ratio = lon_equiv / std::max(lat_half, 0.001);
  // Only the side that is too short is enlarged, so the requested area stays in view. At 60
  // degrees without a box, lon_half is 2.5 and its equivalent 1.25; the ratio of 1.0 is too small,
  // so lon_half grows to about 2.58.
  if (ratio < kInsetAspect) {
    lon_half = lat_half * kInsetAspect / qq;
  } else {
    lat_half = lon_equiv / kInsetAspect;
  }
  // These limits come after the aspect step, so a very large box can end with a different aspect.
  // Longitudes are not wrapped and may pass 180 or 360; the basemap loop allows for that.
  lon_half = std::min(std::max(lon_half, 0.35), 12.0);
  lat_half = std::min(std::max(lat_half, 0.35), 8.0);
  return {longitude - lon_half, longitude + lon_half, std::max(latitude - lat_half, -89.0),
          std::min(latitude + lat_half, 89.0)};
}

double graticule_step(const InsetBounds& b) {
  const double span = std::max(b.north - b.south, b.east - b.west);
  return span <= 1.25 ? 0.25 : span <= 3.0 ? 0.5 : 1.0;
}

void draw_locator_marker(CanvasRef p, const InsetBounds& b, double latitude, double longitude) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return;
  // A point outside the bounds is not drawn at all, because map_point would place it outside the
  // map area.
  if (longitude < b.west || longitude > b.east || latitude < b.south || latitude > b.north) return;
  const Px c = map_point(b, longitude, latitude);
  const std::int64_t cx = c.x, cy = c.y;
  for (std::int64_t dy = -9; dy <= 9; ++dy) {
    for (std::int64_t dx = -9; dx <= 9; ++dx) {
      // A filled disc: 81 is the square of the radius 9.
      if (dx * dx + dy * dy <= 81) blend_pixel(p, cx + dx, cy + dy, 1.0, kLevelRed);
    }
  }
  // Walks one eighth of a circle of radius 12 from (12, 0) to the diagonal; swapping the offsets
  // and changing their signs gives the other seven. The running error e decides when x moves
  // inward.
  std::int64_t x = 12, yy = 0, e = 0;
  while (x >= yy) {
    for (const auto& [ox, oy] : {std::pair{x, yy}, std::pair{yy, x}}) {
      blend_pixel(p, cx + ox, cy + oy, 1.0, kTextWhite);
      blend_pixel(p, cx - ox, cy + oy, 1.0, kTextWhite);
      blend_pixel(p, cx + ox, cy - oy, 1.0, kTextWhite);
      blend_pixel(p, cx - ox, cy - oy, 1.0, kTextWhite);
    }
    e += e <= 0 ? 2 * yy + 3 : 0;
    if (e > 0) {
      e += 1 - 2 * x;
      x -= 1;
    }
    yy += 1;
  }
  // The four arms run from 5 to 18 pixels out, which leaves the centre of the disc free.
  hline(p, cx - 18, cx - 5, cy, kTextWhite);
  hline(p, cx + 5, cx + 18, cy, kTextWhite);
  vline(p, cx, cy - 18, cy - 5, kTextWhite);
  vline(p, cx, cy + 5, cy + 18, kTextWhite);
  // The cap at 1610 keeps the label from starting too near the map's right edge at 1668.
  text(p, "POI", std::min<std::int64_t>(cx + 16, 1610), cy - 18, kTextWhite, kBodyStep);
}

// ---- The title, inset, summary and table ---------------------------------------------------------

std::string repaint_title(std::string_view station_id, std::string_view valid_time) {
  const auto s = trim(station_id);
  const auto t = trim(valid_time);
  if (!s.empty() && !t.empty()) return fmt::format("corvane Sounding Analysis - {} - {}", s, t);
  if (!s.empty() || !t.empty()) return fmt::format("corvane Sounding Analysis - {}", s.empty() ? t : s);
  return "corvane Sounding Analysis";
}

void paint_title_and_table(CanvasRef p, const Profile& prof, const ComputedParams& params,
                           const std::array<bridge::EcapeParcelSummary, 3>& ecape_parcels,
                           const bridge::SoundingMetadata& metadata, const corvane_render::BasemapFolders& folders) {
  // Every position below assumes at least 2400 by 1800 pixels; a smaller chart is left as it was
  // drawn.
  if (p.width < 2400 || p.height < 1800) return;
  const TableData data = build_table_data(prof, params, ecape_parcels);

  // Title band.
  fill(p, 0, p.width, 0, 44, kTitleFill);
  hline(p, 0, std::int64_t{p.width} - 1, 43, kFrameLine);
  const std::string title = repaint_title(prof.station.station_id, prof.station.valid_time);
  // Centred on the bold width, so the measuring call must ask for bold just as the drawing call
  // does.
  text(p, title, (std::int64_t{p.width} - width_of(title, kTitleStep, true)) / 2, 3, kTextWhite, kTitleStep, true);

  // Location.
  const auto valid = [](const std::optional<double>& o) { return o && std::isfinite(*o); };
  // The metadata's position wins over the station's, and each coordinate falls back by itself.
  const double lat = valid(metadata.latitude_deg) ? *metadata.latitude_deg : prof.station.latitude;
  const double lon = valid(metadata.longitude_deg) ? *metadata.longitude_deg : prof.station.longitude;
  // A missing, non-finite or non-positive radius becomes 0, which inset_bounds and the tests below
  // take as no box.
  const auto radius = [](const std::optional<double>& o) { return o && std::isfinite(*o) && *o > 0 ? *o : 0.0; };
  const double box_lat = radius(metadata.box_radius_lat_deg);
  const double box_lon = radius(metadata.box_radius_lon_deg);
  const bool box_method = metadata.sample_method && metadata.sample_method->size() == 8 &&
                          (iequals(*metadata.sample_method, "box-mean") || iequals(*metadata.sample_method, "box_mean"));
  // Either the method's name or one usable radius is enough for the box captions; the outline
  // below needs both radii.
  const bool box = box_method || box_lat > 0 || box_lon > 0;
  // Without a finite position no inset is painted and the chart's own pixels stay there; the
  // summary panel and table still follow.
  if (std::isfinite(lat) && std::isfinite(lon)) {
    const InsetBounds b = inset_bounds(lat, lon, box_lat, box_lon);
    fill(p, 1176, 1680, 44, 604, kPanelFill);
    frame(p, 1176, 1679, 44, 603, kFrameLine);
    text(p, box ? "BOX FOOTPRINT" : "SOUNDING LOCATION", 1190, 58, kHeaderBlue, kHeaderStep);
    text_right(p, fmt::format("{:.3f}, {:.3f}", lat, lon), 1666, 64, kMutedGrey, kBodyStep);
    fill(p, 1188, 1668, 110, 576, kMapFill);
    frame(p, 1188, 1667, 110, 575, kGridLine);
    const double step = graticule_step(b);
    // Counts in whole steps and multiplies, so the lines sit on round degrees without accumulating
    // rounding. A southern bound of 38.3 with step 0.5 starts at k = 77, which is 38.5.
    for (double k = std::ceil(b.south / step); k * step <= b.north; k += 1.0) {
      const std::int32_t y = map_point(b, b.west, k * step).y;
      line(p, 1188, y, 1668, y, kGridLine);
    }
    for (double k = std::ceil(b.west / step); k * step <= b.east; k += 1.0) {
      const std::int32_t x = map_point(b, k * step, b.north).x;
      line(p, x, 110, x, 576, kGridLine);
    }
    // Holding the pointer here keeps the layers and boxes alive for the whole loop, even if
    // another thread replaces the held set.
    const auto basemap = inset_basemap(folders);
    for (std::size_t k = 0; k < basemap->layers->size(); ++k) {
      const auto& layer = (*basemap->layers)[k];
      const Rgba colour = layer.width < 2 ? kBasemapThin : kBasemapThick;
      for (std::size_t j = 0; j < layer.lines.size(); ++j) {
        const auto& pl = layer.lines[j];
        // Fewer than two points make no segment. This also skips the empty polylines, whose boxes
        // are NaN, before their box is read.
        if (pl.size() < 2) continue;
        // Most of the basemap lies far from the inset: skip a polyline whose box misses it.
        const LineBox& box_of = basemap->boxes[k][j];
        // Latitude does not change with the turns tried below, so one test settles it for all
        // three.
        if (box_of.n < b.south || box_of.s > b.north) continue;
        // Columns often give longitudes from 0 to 360 while the basemap runs from -180 to 180: the
        // lines are drawn a turn east or west where that brings them into the inset.
        for (const double shift : {0.0, 360.0, -360.0}) {
          // The shifted box is tested before any segment. For an inset around longitude 262.5, a
          // line at -97.5 fits only with the shift of 360.
          if (box_of.e + shift < b.west || box_of.w + shift > b.east) continue;
          for (std::size_t i = 1; i < pl.size(); ++i) {
            clipped_segment(p, b, pl[i - 1].x + shift, pl[i - 1].y, pl[i].x + shift, pl[i].y, colour);
          }
        }
      }
    }
    if (box && box_lat > 0 && box_lon > 0) {
      // The first corner is repeated as the fifth, so the four segments close the rectangle.
      const double xs[5] = {lon - box_lon, lon + box_lon, lon + box_lon, lon - box_lon, lon - box_lon};
      const double ys[5] = {lat - box_lat, lat - box_lat, lat + box_lat, lat + box_lat, lat - box_lat};
      // Drawing the outline in place and one pixel to each of the four sides makes it about three
      // pixels thick.
      const std::pair<std::int32_t, std::int32_t> shifts[] = {{0, 0}, {-1, 0}, {0, -1}, {1, 0}, {0, 1}};
      for (const auto& [dx, dy] : shifts) {
        for (int i = 0; i < 4; ++i) clipped_segment(p, b, xs[i], ys[i], xs[i + 1], ys[i + 1], kLevelOrange, dx, dy);
      }
    }
    // Comes after the map lines and the box outline so that neither covers the marker.
    draw_locator_marker(p, b, lat, lon);
    text(p, box ? "box mean" : "point sample", 1190, 568, kMutedGrey, kBodyStep);
  }

  // Summary panel.
  fill(p, 1176, 1680, 604, 1164, kPanelFill);
  frame(p, 1176, 1679, 604, 1163, kFrameLine);
  text(p, "SOUNDING SUMMARY", 1190, 618, kHeaderBlue, kHeaderStep);
  hline(p, 1186, 1670, 662, kGridLine);
  // Finds a row by name without regard to case. The result points into `data`, which is not
  // changed after it is built; a name that is not there gives null, which val() turns into NaN and
  // so into "--".
  const auto parcel = [&](std::string_view name) -> const ParcelRow* {
    for (const auto& r : data.parcels) {
      if (iequals(r.name, name)) return &r;
    }
    return nullptr;
  };
  const auto shear = [&](std::string_view name) -> const ShearRow* {
    for (const auto& r : data.shear_rows) {
      if (iequals(r.name, name)) return &r;
    }
    return nullptr;
  };
  const ParcelRow* sb = parcel("surface");
  const ParcelRow* ml = parcel("mixed-layer");
  const ParcelRow* mu = parcel("most-unstable");
  const ShearRow* s03 = shear("sfc-3km");
  const ShearRow* s06 = shear("sfc-6km");
  const auto block = [&](const char* title, std::int64_t x, std::int64_t edge, std::int64_t ty, std::int64_t uy) {
    text(p, title, x, ty, kHeaderBlue, kBodyStep);
    hline(p, x, edge, uy, kGridLine);
  };
  const auto entry = [&](const char* label, std::int64_t x, std::int64_t edge, std::int64_t y, const std::string& v,
                         Rgba c) {
    text(p, label, x, y, kHeaderBlue, kBodyStep);
    text_right(p, v, edge, y - 1, c, kBodyStep);
  };
  const auto val = [](const auto* row, auto member) { return row ? row->*member : kNaN; };
  block("ENERGY", 1190, 1412, 682, 716);
  {
    const double v[5] = {val(sb, &ParcelRow::cape), val(sb, &ParcelRow::ecape), val(ml, &ParcelRow::cape),
                         val(mu, &ParcelRow::cape), data.dcape};
    const char* labels[5] = {"SB CAPE", "SB ECAPE", "ML CAPE", "MU CAPE", "DCAPE"};
    // Rows stand 36 pixels apart from 730 to 874, which leaves the heading at 900 free. DCAPE, the
    // fifth value, is coloured on the CAPE scale as well.
    for (int i = 0; i < 5; ++i) {
      entry(labels[i], 1190, 1412, 730 + 36 * i, fmt_unit(v[i], "J/kg", 0), rule_colour(Rule::Cape, v[i]));
    }
  }
  block("LEVELS", 1440, 1662, 682, 716);
  {
    const double v[5] = {val(sb, &ParcelRow::lcl_hght), val(sb, &ParcelRow::lfc_hght),
                         val(sb, &ParcelRow::el_hght), data.wbz, data.frz_level};
    const char* labels[5] = {"LCL", "LFC", "EL", "WB Zero", "Freezing"};
    for (int i = 0; i < 5; ++i) {
      // Index 3 is the wet-bulb zero, green here as in the table's thermodynamics column.
      entry(labels[i], 1440, 1662, 730 + 36 * i, fmt_unit(v[i], "m", 0), i == 3 ? kLevelGreen : kTextWhite);
    }
  }
  // Under the fifth ENERGY and LEVELS rows (their text reaches y 900), not on them.
  block("SHEAR / MOTION", 1190, 1662, 900, 928);
  {
    const double srh = val(s03, &ShearRow::srh);
    const double sh3 = val(s03, &ShearRow::shear);
    const double sh6 = val(s06, &ShearRow::shear);
    entry("0-3km SRH", 1190, 1662, 934, fmt_unit(srh, "m2/s2", 0), rule_colour(Rule::Srh, srh));
    entry("0-3km Shear", 1190, 1662, 970, fmt_unit(sh3, "kt", 0), rule_colour(Rule::Shear, sh3));
    entry("0-6km Shear", 1190, 1662, 1006, fmt_unit(sh6, "kt", 0), rule_colour(Rule::Shear, sh6));
    // The effective-layer SRH row would stand at y 1042, where the source box covers it; it is left out.
  }

  // Source box.
  fill(p, 1190, 1662, 1034, 1146, kPanelFill);
  frame(p, 1190, 1661, 1034, 1145, kFrameLine);
  text(p, "SOURCE", 1200, 1044, kHeaderBlue, kHeaderStep);
  text_right(p, "MODEL PROFILE", 1652, 1046, kTextWhite, kBodyStep);
  hline(p, 1198, 1654, 1088, kGridLine);
  std::string method = "point";
  // A method that is absent or only white space reads "point". Underscores become hyphens next, so
  // both box spellings print as "box-mean".
  if (metadata.sample_method && !trim(*metadata.sample_method).empty()) method = *metadata.sample_method;
  std::replace(method.begin(), method.end(), '_', '-');
  text(p, "method  " + method, 1200, 1094, kTextWhite, kBodyStep);
  // Radii are half-widths, so the full size is printed, latitude first: 0.25 and 0.5 give "0.50 x
  // 1.00 deg".
  const std::string box_line = box_lat > 0 && box_lon > 0
                                   ? fmt::format("box     {:.2f} x {:.2f} deg", 2 * box_lat, 2 * box_lon)
                                   : std::string("box     --");
  text(p, box_line, 1200, 1125, kTextWhite, kBodyStep);

  // The table's background starts at y 1164, directly below the summary panel, so the two do not
  // overlap.
  draw_table(p, data);
}

}  // namespace corvane_sounding::native_table
