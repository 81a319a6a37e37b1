// The first-pass sounding chart: frame colours and separators, the centred title, the PNG's chunks
// and determinism, and the parameter table's bitmap font, cell texts, colour thresholds and the values
// it computes itself.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "chart_columns.hpp"
#include "soundkit/render/canvas.hpp"
#include "soundkit/render/full_sounding.hpp"
#include "soundkit/render/param_table.hpp"
#include "wk82.hpp"

namespace {

namespace sk = soundkit::render;
namespace pt = soundkit::render::param_table;
// NaN stands for a missing value, both as profile input and when put straight into table data. It
// never compares equal to itself, so the tests check the printed "M" or call std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the column the tests share. The u wind follows 40 tanh(z / 3000), so it is 0 at z = 0,
// about 30.5 at 3000 m and close to 40 aloft, while v stays at 10. With winds = false every level
// gets NaN for both components, but pressure, height, temperature and dewpoint are unchanged, so
// only wind-dependent output should differ.
soundkit::profile::Profile wk82_profile(std::string station, std::string time, bool winds = true) {
  const auto c = soundkit_test::weisman_klemp(81, 16000.0);
  std::vector<double> u, v;
  for (double z : c.z) {
    u.push_back(winds ? 40.0 * std::tanh(z / 3000.0) : kNaN);
    v.push_back(winds ? 10.0 : kNaN);
  }
  auto prof = soundkit::profile::Profile::from_uv(c.p, c.z, c.t, c.td, u, v, {},
                                                  {std::move(station), std::move(time), kNaN, kNaN, kNaN});
  return std::move(prof).value();
}

// Alpha is left out, so comparisons cover colour only. The defaulted == also gives the != used by
// the title scan, and the stream operator makes failed expectations print the channels.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

// Pixels are row-major with four bytes each: (1680, 44) at width 2400 starts at byte (44 * 2400 +
// 1680) * 4 = 429120. Nothing is range-checked here, so x must stay below w and y below the image
// height.
Rgb at(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
  return {px[i], px[i + 1], px[i + 2]};
}

struct Chart {
  soundkit::profile::Profile prof;
  sk::compositor::ComputedParams params;
  std::vector<std::uint8_t> px;
};

// The order matters: the parameters are computed from the stored profile, and the pixels are then
// rendered from both.
Chart chart(std::string station, std::string time, bool winds = true) {
  Chart c{wk82_profile(std::move(station), std::move(time), winds), {}, {}};
  c.params = sk::compositor::compute_all_params(c.prof);
  c.px = sk::compositor::render_full_sounding_pixels(c.prof, c.params);
  return c;
}

TEST(FullChart, FrameColoursAndSeparators) {
  const auto c = chart("OUN", "2024-05-20 00Z");
  // This has to be an ASSERT, because every later at() call indexes the buffer without a check.
  ASSERT_EQ(c.px.size(), 2400u * 1800u * 4u);
  EXPECT_EQ(at(c.px, 2400, 5, 5), (Rgb{30, 30, 50}));
  const Rgb sep{50, 50, 70};
  // The vertical separator covers rows 44 to 1163 in column 1680. Steps of 37 from 44 last hit row
  // 1154, which is why the end row 1163 gets its own check below.
  for (std::uint32_t y = 44; y <= 1163; y += 37) EXPECT_EQ(at(c.px, 2400, 1680, y), sep) << y;
  EXPECT_EQ(at(c.px, 2400, 1680, 1163), sep);
  // The horizontal line at row 644 is checked only from column 1680 rightwards, while the one at
  // row 1164 is checked across the full width.
  for (std::uint32_t x = 1680; x < 2400; x += 31) EXPECT_EQ(at(c.px, 2400, x, 644), sep) << x;
  for (std::uint32_t x = 0; x < 2400; x += 53) EXPECT_EQ(at(c.px, 2400, x, 1164), sep) << x;
  // No line under the title band.
  EXPECT_EQ(at(c.px, 2400, 1000, 43), (Rgb{30, 30, 50}));
}

TEST(FullChart, WithoutWindsTheHodographRegionKeepsTheBackground) {
  const auto c = chart("", "", false);
  // (1700, 300) lies right of the vertical separator and above the line at row 644. The plain
  // background must show there, yet the separator itself is still drawn.
  EXPECT_EQ(at(c.px, 2400, 1700, 300), (Rgb{10, 10, 22}));
  EXPECT_EQ(at(c.px, 2400, 1680, 300), (Rgb{50, 50, 70}));
}

TEST(FullChart, TitleTexts) {
  auto prof = wk82_profile("", "");
  EXPECT_EQ(sk::compositor::chart_title(prof), "corvane Sounding Analysis");
  prof.station.station_id = "KOUN";
  // With either field set, both are appended with a space between them, even if one is empty. A
  // station alone therefore leaves a trailing space, and a time alone leaves two spaces after the
  // dash.
  EXPECT_EQ(sk::compositor::chart_title(prof), "corvane Sounding Analysis - KOUN ");
  prof.station.station_id = "";
  prof.station.valid_time = "12Z";
  EXPECT_EQ(sk::compositor::chart_title(prof), "corvane Sounding Analysis -  12Z");
}

TEST(FullChart, TitleIsCentredOnTheMiddleColumn) {
  const auto c = chart("", "");
  const std::string title = "corvane Sounding Analysis";
  const auto w = static_cast<std::int64_t>(sk::canvas::Canvas::text_width_scaled(title, 1));
  const std::int64_t left = 1200 - w / 2;
  // The title's ink lies within [left - 2, left + w + 2] and reaches both ends.
  std::int64_t first = -1, last = -1;
  // Columns are scanned left to right and each is left at its first non-background pixel, so first
  // keeps the leftmost inked column and last ends on the rightmost. The scan stops above row 44,
  // where the separator would count as ink.
  for (std::uint32_t x = 0; x < 2400; ++x) {
    for (std::uint32_t y = 0; y < 44; ++y) {
      if (at(c.px, 2400, x, y) != Rgb{30, 30, 50}) {
        if (first < 0) first = x;
        last = x;
        break;
      }
    }
  }
  // first is still -1 if no title was drawn at all.
  ASSERT_GE(first, 0);
  EXPECT_NEAR(first, left, 3);
  EXPECT_NEAR(last, left + w, 3);
}

TEST(FullChart, PngChunksAndDeterminism) {
  const auto prof = wk82_profile("OUN", "t");
  const auto params = sk::compositor::compute_all_params(prof);
  const auto a = sk::compositor::render_full_sounding(prof, params);
  const auto b = sk::compositor::render_full_sounding(prof, params);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  const auto& png = *a;
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk (4 length, 4 type, 13 data, 4
  // CRC), so the header reads below stay inside the buffer.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  const auto be32 = [&](std::size_t i) {
    return std::uint32_t(png[i]) << 24 | std::uint32_t(png[i + 1]) << 16 | std::uint32_t(png[i + 2]) << 8 | png[i + 3];
  };
  std::vector<std::string> types;
  // Starts after the signature. The condition guarantees that a chunk's length and type can be
  // read before they are used.
  for (std::size_t i = 8; i + 8 <= png.size();) {
    const std::uint32_t len = be32(i);
    types.emplace_back(reinterpret_cast<const char*>(png.data() + i + 4), 4);
    // The first chunk's data begins at i + 8: width, height, then bit depth 8, colour type 6
    // (RGBA) and, at i + 20, interlace 0.
    if (types.size() == 1) {
      EXPECT_EQ(be32(i + 8), 2400u);
      EXPECT_EQ(be32(i + 12), 1800u);
      EXPECT_EQ(png[i + 16], 8);
      EXPECT_EQ(png[i + 17], 6);
      EXPECT_EQ(png[i + 20], 0);
    }
    // The length field counts data only, so 12 is added for the length, type and CRC fields.
    i += 12 + len;
  }
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  for (std::size_t k = 1; k + 1 < types.size(); ++k) EXPECT_EQ(types[k], "IDAT");
}

// The rows of a drawn character, read back from the buffer as glyph bytes.
std::array<std::uint8_t, 10> drawn_rows(std::string_view text) {
  // Each font bit is drawn as a 2 x 2 pixel block, so a 6 x 10 glyph takes 12 x 20 pixels. The
  // text starts at (2, 3), and the buffer has room for one glyph there.
  auto b = pt::PixelBuf::create(40, 30);
  EXPECT_EQ(b.draw_str(text, 2, 3, pt::kValue), 2u + 12u * text.size());
  std::array<std::uint8_t, 10> rows{};
  for (std::size_t j = 0; j < 10; ++j) {
    for (std::size_t k = 0; k < 6; ++k) {
      const bool on = b.pixel(2 + 2 * k, 3 + 2 * j) == pt::kValue;
      // The opposite corner of the block must agree, which catches a glyph that is not doubled in
      // both directions.
      EXPECT_EQ(on, b.pixel(3 + 2 * k, 4 + 2 * j) == pt::kValue);
      // Bit 7 is the leftmost column. 0x38, for example, means columns 2, 3 and 4 are set.
      if (on) rows[j] |= static_cast<std::uint8_t>(0x80 >> k);
    }
  }
  return rows;
}

TEST(ParamTableFont, TellingGlyphs) {
  using R = std::array<std::uint8_t, 10>;
  EXPECT_EQ(drawn_rows("0"), (R{0x00, 0x38, 0x44, 0x4C, 0x54, 0x64, 0x44, 0x38, 0x00, 0x00}));
  EXPECT_EQ(drawn_rows("g"), (R{0x00, 0x00, 0x00, 0x3C, 0x44, 0x44, 0x3C, 0x04, 0x38, 0x00}));
  const R degree{0x10, 0x28, 0x10, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(drawn_rows("@"), degree);
  EXPECT_EQ(drawn_rows("\xB0"), degree);
  // Bytes without a glyph of their own are drawn as a solid block, columns 1 to 5 in all ten rows.
  // Text is handled byte by byte, so a lone 0xC2 gives one block too.
  R block;
  block.fill(0x7C);
  for (const char* s : {"?", "!", "\"", "$", "'", ";", "\\", "`", "{", "}", "\x7F", "\xC2", "\x01"}) {
    EXPECT_EQ(drawn_rows(s), block) << int(static_cast<unsigned char>(s[0]));
  }
  EXPECT_EQ(drawn_rows(" "), R{});
  auto b = pt::PixelBuf::create(10, 10);
  EXPECT_EQ(b.draw_str("", 7, 0, pt::kValue), 7u);
  // Clipped at the edges without writing outside.
  EXPECT_EQ(b.draw_str("00", 5, 5, pt::kValue), 29u);
}

TEST(ParamTableCells, TextsAndColours) {
  EXPECT_EQ(pt::cell_number(-9999.0, 0), "M");
  // Missing is a range, not just the exact value -9999, and non-finite values print the same way.
  EXPECT_EQ(pt::cell_number(-9998.5, 0), "M");
  EXPECT_EQ(pt::cell_number(kNaN, 1), "M");
  EXPECT_EQ(pt::cell_number(std::numeric_limits<double>::infinity(), 1), "M");
  // 2.5 and 0.125 are exact in binary, so they are true ties and round to the even digit. A small
  // negative value keeps its sign when it rounds to zero.
  EXPECT_EQ(pt::cell_number(2.5, 0), "2");
  EXPECT_EQ(pt::cell_number(-0.2, 0), "-0");
  EXPECT_EQ(pt::cell_number(0.125, 2), "0.12");
  using pt::CellRule;
  struct Case {
    CellRule rule;
    double value;
    std::uint32_t colour;
  };
  // Thresholds are inclusive: CAPE 1999.9 keeps the plain colour and 2000 reaches level 1. A
  // missing CAPE stays plain, but a missing STP takes the level-1 colour.
  const Case cases[] = {
      {CellRule::Cape, 1999.9, pt::kValue}, {CellRule::Cape, 2000, pt::kLevel1}, {CellRule::Cape, 3000, pt::kLevel2},
      {CellRule::Cape, 4000, pt::kLevel3}, {CellRule::Cape, -9999, pt::kValue}, {CellRule::Cape, kNaN, pt::kValue},
      {CellRule::Srh, 100, pt::kLevel1},    {CellRule::Shear, 59, pt::kLevel1},  {CellRule::Shear, 60, pt::kLevel3},
      {CellRule::Lapse, 7.0, pt::kLevel1},  {CellRule::Stp, kNaN, pt::kLevel1},  {CellRule::Stp, 0.5, pt::kValue},
      {CellRule::Ship, 1.5, pt::kLevel1},   {CellRule::Supercell, 4, pt::kLevel2},
  };
  for (const auto& c : cases) EXPECT_EQ(pt::rule_colour(c.rule, c.value), c.colour) << c.value;
}

// Whether any pixel of the cell of `chars` characters at (x, y) has the colour.
bool cell_has(const pt::PixelBuf& b, std::size_t x, std::size_t y, std::size_t chars, std::uint32_t colour) {
  // Covers 12 x 20 pixels per character and stops at the buffer's edges, so a cell that is partly
  // outside can be searched.
  for (std::size_t yy = y; yy < y + 20 && yy < b.height; ++yy) {
    for (std::size_t xx = x; xx < x + 12 * chars && xx < b.width; ++xx) {
      if (b.pixel(xx, yy) == colour) return true;
    }
  }
  return false;
}

// The glyph rows of the text the buffer shows in a cell, compared with a freshly drawn text.
bool cell_shows(const pt::PixelBuf& b, std::size_t x, std::size_t y, std::string_view text, std::uint32_t colour) {
  auto ref = pt::PixelBuf::create(12 * text.size(), 20);
  ref.draw_str(text, 0, 0, colour);
  for (std::size_t yy = 0; yy < 20; ++yy) {
    for (std::size_t xx = 0; xx < 12 * text.size(); ++xx) {
      // Mismatches count in both directions, so extra pixels of the colour fail as well as absent
      // ones. Pixels of other colours are not compared. Unlike cell_has, nothing is clipped, so
      // the cell must lie inside b.
      const bool want = ref.pixel(xx, yy) == colour;
      const bool got = b.pixel(x + xx, y + yy) == colour;
      if (want != got) return false;
    }
  }
  return true;
}

TEST(ParamTable, CellsOnTheirPositions) {
  auto prof = wk82_profile("X", "Y");
  auto params = sk::compositor::compute_all_params(prof);
  auto data = pt::build_param_table(prof, params);
  // The row counts are asserted first because rows are then changed by index.
  ASSERT_EQ(data.parcel_rows.size(), 3u);
  ASSERT_EQ(data.shear_rows.size(), 8u);
  ASSERT_EQ(data.lapse_rows.size(), 6u);
  data.parcel_rows[0].cape = 123456;   // cut to five bytes
  data.parcel_rows[1].cape = 3000;     // level 2
  data.parcel_rows[2].cape = -9999;    // white "M"
  data.stp_cin = kNaN;                 // level-1 "M"
  const auto b = pt::render_sized(data, 2400, 636);
  // Numbers are right-aligned: five characters of 12 pixels end at x = 316, so the cell starts at
  // 256. Parcel rows are 24 pixels apart, at 85, 109 and 133.
  EXPECT_TRUE(cell_shows(b, 316 - 60, 85, "12345", pt::kLevel3));
  EXPECT_TRUE(cell_shows(b, 316 - 60, 109, " 3000", pt::kLevel2));
  EXPECT_TRUE(cell_shows(b, 316 - 60, 133, "    M", pt::kValue));
  EXPECT_TRUE(cell_shows(b, 16, 85, "SFC    ", pt::kValue));
  // Seven characters take 84 pixels, so this cell ends at x = 1584 + 228 = 1812.
  EXPECT_TRUE(cell_shows(b, 1584 + 228 - 84, 382, "      M", pt::kLevel1));
  // SigSvr always level 1; LHP and BRN Shear "M".
  EXPECT_TRUE(cell_shows(b, 1584 + 408 - 84, 34 + 24 * 10, "      M", pt::kLevel1));
  EXPECT_TRUE(cell_shows(b, 1584 + 228 - 84, 382 + 24 * 6, "      M", pt::kValue));
  EXPECT_TRUE(cell_has(b, 16, 6, 7, pt::kHeading));
  EXPECT_EQ(b.pixel(20, 30), pt::kRule);
  EXPECT_EQ(b.pixel(20, 31), pt::kRule);
  EXPECT_EQ(b.pixel(20, 82), pt::kCaption);
  // STORM MOTIONS follows three parcel rows; the wind line is green.
  EXPECT_TRUE(cell_has(b, 16, 85 + 72 + 8, 13, pt::kHeading));
  EXPECT_TRUE(cell_has(b, 16, 85 + 72 + 163, 10, pt::kWindLine));
  // A table shorter than its rows clips without failing.
  const auto small = pt::render_sized(data, 300, 50);
  EXPECT_EQ(small.width, 300u);
}

TEST(ParamTable, ComputedValuesAtTheirLimits) {
  auto prof = wk82_profile("X", "Y");
  auto params = sk::compositor::compute_all_params(prof);
  params.mupcl.cape = 50;
  params.mlpcl.cape = 200;
  auto d = pt::build_param_table(prof, params);
  // A NaN would print as "M", so this separates a real zero from a missing value.
  ASSERT_TRUE(std::isfinite(d.mmp));
  EXPECT_EQ(pt::cell_number(d.mmp, 2), "0.00");
  EXPECT_EQ(pt::cell_number(d.esp, 1), "0.0");
  // MLCIN -80 enters WNDG as -50: factor 0.
  params.mlpcl.cape = 3000;
  params.mlpcl.cinh = -80;
  params.lapse_rate_0_3km = 8.0;
  d = pt::build_param_table(prof, params);
  EXPECT_EQ(d.wndg, 0.0);
  // A missing effective inflow layer gives "M" throughout its row.
  params.eff_inflow = {kNaN, kNaN};
  d = pt::build_param_table(prof, params);
  // Rows are taken by position; the name check below pins that order.
  const auto& eff = d.shear_rows[2];
  EXPECT_EQ(eff.name, "Eff Inflow");
  for (double v : {eff.ehi, eff.srh, eff.shear, eff.mean_wind, eff.srw_dir, eff.srw_spd}) {
    EXPECT_EQ(pt::cell_number(v, 0), "M");
  }
  // "3km Theta" and "TEI" are one value.
  EXPECT_TRUE(std::isnan(d.theta_3km) ? std::isnan(d.tei) : d.theta_3km == d.tei);
}

TEST(ParamTable, WithoutWindsTheShearRowsAreMissing) {
  auto prof = wk82_profile("X", "Y", false);
  auto params = sk::compositor::compute_all_params(prof);
  const auto d = pt::build_param_table(prof, params);
  for (const auto& r : d.shear_rows) {
    for (double v : {r.ehi, r.srh, r.shear, r.mean_wind, r.srw_dir}) EXPECT_EQ(pt::cell_number(v, 0), "M") << r.name;
  }
  for (const auto& m : d.storm_motions) EXPECT_EQ(pt::cell_number(m.first, 0), "M");
  // Missing winds must not spread to the thermodynamic values.
  EXPECT_TRUE(std::isfinite(d.parcel_rows[0].cape));
}

TEST(LayerFunctions, LapseRateAndWindIndices) {
  const auto prof = wk82_profile("X", "Y");
  // A layer half a metre deep is too thin for a lapse rate, and one reaching 1e6 m goes beyond the
  // column's top; both give NaN.
  EXPECT_TRUE(std::isnan(sk::compositor::lapse_rate_agl(prof, 100.0, 100.5)));
  EXPECT_TRUE(std::isnan(sk::compositor::lapse_rate_agl(prof, 0.0, 1e6)));
  EXPECT_TRUE(std::isfinite(sk::compositor::lapse_rate_agl(prof, 0.0, 3000.0)));
  const auto idx = sk::compositor::wind_indices_in_layer(prof, 0.0, 1000.0);
  ASSERT_FALSE(idx.empty());
  EXPECT_EQ(idx.front(), prof.sfc_index);
  // Layer limits are heights above the surface level, so the surface height is subtracted before
  // comparing.
  for (std::size_t i : idx) EXPECT_LE(prof.hght[i] - prof.hght[prof.sfc_index], 1000.0);
}

}  // namespace
