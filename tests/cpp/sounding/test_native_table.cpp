// The repaint of the sounding chart: decoding (any colour type and depth, and refusing damaged or
// oversized pictures), the title band, the location inset and its marker, the summary panel and source
// box, and the summary table's data, formats and rows.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "python/sounding_request.hpp"
#include "render/text.hpp"
#include "sounding/bridge.hpp"
#include "sounding/native_table.hpp"
#include "soundkit/render/full_sounding.hpp"

namespace {

namespace nt = corvane_sounding::native_table;
using corvane_render::Rgba;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

corvane_sounding::bridge::NativeSounding gfs() {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/sounding/gfs_2p50_32.5N_97.5W.json");
  std::stringstream text;
  text << in.rdbuf();
  auto column = corvane_python::parse_sounding_column_json(text.str());
  EXPECT_TRUE(column);
  auto s = corvane_sounding::bridge::NativeSounding::from_column(*column);
  EXPECT_TRUE(s);
  return std::move(s).value();
}

const std::vector<std::uint8_t>& first_pass() {
  static const auto bytes = [] {
    const auto s = gfs();
    return soundkit::render::compositor::render_full_sounding(s.profile, s.params).value();
  }();
  return bytes;
}

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }
Rgb at(const nt::Picture& p, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * p.width + x) * 4;
  return {p.pixels[i], p.pixels[i + 1], p.pixels[i + 2]};
}
Rgb rgb(Rgba c) { return {c.r, c.g, c.b}; }

nt::Picture repaint(const corvane_sounding::bridge::SoundingMetadata& meta, std::string station = "KOUN",
                    std::string time = "2017-03-22T00:00Z") {
  auto s = gfs();
  s.profile.station.station_id = std::move(station);
  s.profile.station.valid_time = std::move(time);
  const auto png = nt::replace_title_and_table(first_pass(), s.profile, s.params, s.ecape_parcels, meta);
  EXPECT_TRUE(png) << png.error().message();
  auto pic = nt::decode_png_rgba(*png);
  EXPECT_TRUE(pic);
  return std::move(pic).value();
}

corvane_sounding::bridge::SoundingMetadata point(double lat, double lon) {
  corvane_sounding::bridge::SoundingMetadata m;
  m.latitude_deg = lat;
  m.longitude_deg = lon;
  return m;
}

// ---- hand-made PNG files -----------------------------------------------------------------------------

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  const auto be = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be(static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  be(static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A PNG of the given header whose unfiltered row bytes are `rows`.
std::vector<std::uint8_t> make_png(std::uint32_t w, std::uint32_t h, int depth, int colour_type,
                                   const std::vector<std::uint8_t>& raw, const std::vector<std::uint8_t>& plte = {}) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  for (std::uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  }
  ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colour_type), 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  if (!plte.empty()) chunk(out, "PLTE", plte);
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> z(len);
  compress2(z.data(), &len, raw.data(), static_cast<uLong>(raw.size()), 1);
  z.resize(len);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

// Raw rows (filter byte 0) of `bytes_per_row` bytes, each byte from f(x, y).
template <class F>
std::vector<std::uint8_t> rows(std::uint32_t h, std::size_t bytes_per_row, F f) {
  std::vector<std::uint8_t> raw;
  raw.reserve(h * (bytes_per_row + 1));
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    for (std::size_t x = 0; x < bytes_per_row; ++x) raw.push_back(f(x, y));
  }
  return raw;
}

TEST(Repaint, SmallerPicturesComeBackUnchanged) {
  const auto s = gfs();
  for (const auto& [w, h] : {std::pair{2399u, 1800u}, std::pair{2400u, 1799u}}) {
    const auto raw = rows(h, std::size_t{w} * 4, [](std::size_t x, std::uint32_t y) {
      return static_cast<std::uint8_t>(x * 7 + y * 3);
    });
    const auto png = make_png(w, h, 8, 6, raw);
    const auto out = nt::replace_title_and_table(png, s.profile, s.params, s.ecape_parcels, {});
    ASSERT_TRUE(out);
    const auto pic = nt::decode_png_rgba(*out).value();
    ASSERT_EQ(pic.width, w);
    ASSERT_EQ(pic.height, h);
    const auto in = nt::decode_png_rgba(png).value();
    EXPECT_EQ(pic.pixels, in.pixels);
  }
}

TEST(Repaint, SixteenBitAndPaletteInputsAreRepainted) {
  const auto s = gfs();
  const auto sixteen = make_png(2400, 1800, 16, 2, rows(1800, 2400 * 6, [](std::size_t x, std::uint32_t) {
    return static_cast<std::uint8_t>(x % 6 < 2 ? 0x80 : 0x20);
  }));
  const auto palette = make_png(2400, 1800, 8, 3, rows(1800, 2400, [](std::size_t x, std::uint32_t) {
    return static_cast<std::uint8_t>(x % 2);
  }), {200, 10, 10, 10, 200, 10});
  for (const auto* png : {&sixteen, &palette}) {
    const auto out = nt::replace_title_and_table(*png, s.profile, s.params, s.ecape_parcels, {});
    ASSERT_TRUE(out) << out.error().message();
    const auto pic = nt::decode_png_rgba(*out).value();
    EXPECT_EQ(at(pic, 5, 5), (Rgb{18, 22, 31}));
    EXPECT_EQ(at(pic, 5, 1170), (Rgb{7, 10, 16}));
  }
  // The palette's own colours are kept outside the painted regions.
  const auto out = nt::replace_title_and_table(palette, s.profile, s.params, s.ecape_parcels, {});
  const auto pic = nt::decode_png_rgba(*out).value();
  EXPECT_EQ(at(pic, 100, 500), (Rgb{200, 10, 10}));
  EXPECT_EQ(at(pic, 101, 500), (Rgb{10, 200, 10}));
}

TEST(Repaint, DamagedOrOversizedPicturesAreImageErrors) {
  const auto s = gfs();
  const auto& good = first_pass();
  std::vector<std::uint8_t> noise(4096);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const auto& garbage = noise;
  const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  const std::vector<std::uint8_t> header_only(good.begin(), good.begin() + 33);
  // A header claiming 100000 x 100000 with a tiny stream: 40 GB of pixels, far beyond the budget.
  const auto huge = make_png(100000, 100000, 8, 6, std::vector<std::uint8_t>(64, 0));
  const std::vector<std::uint8_t> empty;
  for (const std::vector<std::uint8_t>* bytes : {&garbage, &truncated, &header_only, &huge, &empty}) {
    const auto out = nt::replace_title_and_table(*bytes, s.profile, s.params, s.ecape_parcels, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), corvane_sounding::error::SoundingBridgeError::Kind::Image);
    EXPECT_FALSE(out.error().message().empty());
  }
}

TEST(Repaint, FrameColours) {
  const auto pic = repaint(point(35.0, -97.0));
  EXPECT_EQ(at(pic, 5, 5), (Rgb{18, 22, 31}));
  for (std::uint32_t x = 0; x < 2400; x += 97) {
    EXPECT_EQ(at(pic, x, 43), (Rgb{58, 66, 82})) << x;
    EXPECT_EQ(at(pic, x, 1164), (Rgb{58, 66, 82})) << x;
  }
  EXPECT_EQ(at(pic, 5, 1170), (Rgb{7, 10, 16}));
  EXPECT_EQ(at(pic, 1119, 1300), (Rgb{34, 41, 54}));
  EXPECT_EQ(at(pic, 1739, 1300), (Rgb{34, 41, 54}));
  EXPECT_EQ(at(pic, 20, 1180), (Rgb{10, 14, 22}));
  // The Skew-T left of the inset and the hodograph stay as drawn.
  const auto before = nt::decode_png_rgba(first_pass()).value();
  for (std::uint32_t y = 44; y < 1164; y += 13) {
    for (std::uint32_t x : {5u, 600u, 1175u, 1680u, 1900u, 2399u}) ASSERT_EQ(at(pic, x, y), at(before, x, y)) << x << "," << y;
  }
}

TEST(Repaint, TitleTexts) {
  EXPECT_EQ(nt::repaint_title("  KOUN ", "\t2024-05-20 00Z\n"), "corvane Sounding Analysis - KOUN - 2024-05-20 00Z");
  EXPECT_EQ(nt::repaint_title(" KOUN ", ""), "corvane Sounding Analysis - KOUN");
  EXPECT_EQ(nt::repaint_title("", "12Z"), "corvane Sounding Analysis - 12Z");
  EXPECT_EQ(nt::repaint_title("\xE3\x80\x80 ", " \xC2\xA0"), "corvane Sounding Analysis");
}

TEST(Inset, ExtentAndGraticule) {
  struct Case {
    double lat, box_lat, box_lon, lon_half, lat_half, step;
  };
  const Case cases[] = {
      {35.0, 0, 0, 1.5718, 1.25, 1.0},
      {0.0, 0, 0, 1.2876, 1.25, 0.5},
      {35.0, 0.1, 0.1, 0.55 * 1.0300429184549356 / std::cos(35.0 * M_PI / 180), 0.55, 0.5},
  };
  for (const auto& c : cases) {
    const auto b = nt::inset_bounds(c.lat, -97.0, c.box_lat, c.box_lon);
    EXPECT_NEAR((b.east - b.west) / 2, c.lon_half, 1e-4) << c.lat;
    EXPECT_NEAR((b.north - b.south) / 2, c.lat_half, 1e-9) << c.lat;
    EXPECT_EQ(nt::graticule_step(b), c.step) << c.lat;
  }
  const auto polar = nt::inset_bounds(89.5, 0.0, 0, 0);
  EXPECT_EQ(polar.north, 89.0);
  EXPECT_LE(polar.east - polar.west, 24.0);
}

TEST(Inset, PointMarkerAndLabels) {
  const auto pic = repaint(point(35.0, -97.0));
  const auto b = nt::inset_bounds(35.0, -97.0, 0, 0);
  EXPECT_NEAR((b.east - b.west) / 2, 1.5718, 1e-4);
  // The point is the centre of the bounds: x = 1188 + 240, y = 110 + 233.
  EXPECT_EQ(at(pic, 1428, 343), (Rgb{255, 86, 95}));
  EXPECT_EQ(at(pic, 1428 + 12, 343), (Rgb{231, 235, 241}));  // ring
  EXPECT_EQ(at(pic, 1428 - 18, 343), (Rgb{231, 235, 241}));  // cross hair
  EXPECT_EQ(at(pic, 1176, 300), (Rgb{58, 66, 82}));
  EXPECT_EQ(at(pic, 1188, 300), (Rgb{34, 41, 54}));
  EXPECT_EQ(at(pic, 1200, 200), (Rgb{7, 10, 16}));
}

TEST(Inset, WithoutALocationTheChartKeepsItsPixels) {
  auto s = gfs();
  s.profile.station.latitude = kNaN;
  s.profile.station.longitude = kNaN;
  corvane_sounding::bridge::SoundingMetadata meta;
  meta.latitude_deg = kNaN;
  const auto png = nt::replace_title_and_table(first_pass(), s.profile, s.params, s.ecape_parcels, meta).value();
  const auto pic = nt::decode_png_rgba(png).value();
  const auto before = nt::decode_png_rgba(first_pass()).value();
  for (std::uint32_t y = 44; y < 604; ++y) {
    for (std::uint32_t x = 1176; x < 1680; ++x) ASSERT_EQ(at(pic, x, y), at(before, x, y)) << x << "," << y;
  }
  EXPECT_EQ(at(pic, 1180, 700), (Rgb{10, 14, 22}));  // the summary panel is drawn all the same
}

TEST(Inset, MarkerOutsideTheBoundsIsNotDrawn) {
  nt::Picture p{std::vector<std::uint8_t>(2400 * 1800 * 4, 0), 2400, 1800};
  const auto b = nt::inset_bounds(89.5, 0.0, 0, 0);
  nt::draw_locator_marker(p, b, 89.5, 0.0);
  nt::draw_locator_marker(p, b, kNaN, 0.0);
  EXPECT_TRUE(std::all_of(p.pixels.begin(), p.pixels.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST(Inset, PoiLabelStopsAt1610) {
  nt::Picture p{std::vector<std::uint8_t>(2400 * 1800 * 4, 0), 2400, 1800};
  const nt::InsetBounds b{0.0, 480.0, 0.0, 466.0};
  // Marker at x 1188 + 412 = 1600: the label would start at 1616, it starts at 1610.
  nt::draw_locator_marker(p, b, 466.0 - 233.0, 412.0);
  const std::int64_t w = corvane_render::text::measure_text("POI", 3, false, 1.42f);
  bool beyond_ring = false;
  for (std::uint32_t y = 343 - 18; y < 343 - 5; ++y) {
    for (std::uint32_t x = 1613; x < 2400; ++x) {
      if (at(p, x, y) == Rgb{0, 0, 0}) continue;
      beyond_ring = true;
      EXPECT_LE(x, 1610 + w + 1) << x << "," << y;
    }
  }
  EXPECT_TRUE(beyond_ring);
}

// Whether the picture's region equals the same region repainted with `fill` and the given texts.
bool region_shows(const nt::Picture& pic, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1, Rgba fill,
                  const std::vector<std::tuple<std::string, std::int32_t, std::int32_t, Rgba, std::uint32_t>>& texts) {
  nt::Picture ref = pic;
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      std::uint8_t* d = ref.pixels.data() + (static_cast<std::size_t>(y) * ref.width + static_cast<std::size_t>(x)) * 4;
      d[0] = fill.r;
      d[1] = fill.g;
      d[2] = fill.b;
    }
  }
  for (const auto& [t, x, y, c, step] : texts) {
    corvane_render::text::draw_text_inner({ref.pixels.data(), ref.width, ref.height}, t, x, y, c, 1.42f, step, false);
  }
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      if (at(pic, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) !=
          at(ref, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))) {
        return false;
      }
    }
  }
  return true;
}

TEST(Inset, BoxSampleOutlineAndSourceLines) {
  auto meta = point(35.0, -97.0);
  meta.box_radius_lat_deg = 0.1;
  meta.box_radius_lon_deg = 0.1;
  const auto pic = repaint(meta);
  bool orange = false;
  for (std::uint32_t y = 110; y < 576 && !orange; ++y) {
    for (std::uint32_t x = 1188; x < 1668; ++x) orange |= at(pic, x, y) == Rgb{255, 151, 79};
  }
  EXPECT_TRUE(orange);
  using namespace nt::palette;
  EXPECT_TRUE(region_shows(pic, 1191, 1661, 1090, 1145, kPanelFill,
                           {{"method  point", 1200, 1094, kTextWhite, 3},
                            {"box     0.20 x 0.20 deg", 1200, 1125, kTextWhite, 3}}));
  EXPECT_TRUE(region_shows(pic, 1180, 1400, 50, 100, kPanelFill, {{"BOX FOOTPRINT", 1190, 58, kHeaderBlue, 4}}));
}

TEST(Inset, BoxMeanMethodWithoutRadii) {
  auto meta = point(35.0, -97.0);
  meta.sample_method = "Box_Mean";
  const auto pic = repaint(meta);
  using namespace nt::palette;
  EXPECT_TRUE(region_shows(pic, 1191, 1661, 1090, 1145, kPanelFill,
                           {{"method  Box-Mean", 1200, 1094, kTextWhite, 3}, {"box     --", 1200, 1125, kTextWhite, 3}}));
  EXPECT_TRUE(region_shows(pic, 1180, 1400, 50, 100, kPanelFill, {{"BOX FOOTPRINT", 1190, 58, kHeaderBlue, 4}}));
  // No outline without radii.
  for (std::uint32_t y = 110; y < 576; ++y) {
    for (std::uint32_t x = 1188; x < 1668; ++x) ASSERT_NE(at(pic, x, y), (Rgb{255, 151, 79}));
  }
  // A point sample's header instead.
  const auto point_pic = repaint(point(35.0, -97.0));
  EXPECT_TRUE(region_shows(point_pic, 1180, 1500, 50, 100, kPanelFill,
                           {{"SOUNDING LOCATION", 1190, 58, kHeaderBlue, 4}}));
}

TEST(SummaryTable, DataFallbacksAndMissingValues) {
  auto s = gfs();
  s.params.sfcpcl.cape = kNaN;
  s.ecape_parcels[0].cape_jkg = 1234.0;
  s.ecape_parcels[1].ecape_jkg = std::numeric_limits<double>::infinity();
  s.params.eff_inflow = {kNaN, kNaN};
  const auto d = nt::build_table_data(s.profile, s.params, s.ecape_parcels);
  ASSERT_EQ(d.parcels.size(), 3u);
  EXPECT_EQ(d.parcels[0].cape, 1234.0);
  EXPECT_EQ(nt::fmt_value(d.parcels[1].ecape, 0), "--");
  EXPECT_EQ(d.parcels[2].name, "Most-Unstable");
  ASSERT_EQ(d.shear_rows.size(), 8u);
  const auto& eff = d.shear_rows[2];
  EXPECT_EQ(eff.name, "Eff Inflow");
  for (double v : {eff.ehi, eff.srh, eff.shear, eff.mean_speed, eff.sr_direction, eff.sr_speed}) {
    EXPECT_EQ(nt::fmt_value(v, 0), "--");
  }
  EXPECT_EQ(nt::rule_colour(nt::Rule::Srh, eff.srh), nt::palette::kMutedGrey);
  EXPECT_EQ(nt::rule_colour(nt::Rule::Shear, eff.shear), nt::palette::kMutedGrey);
  EXPECT_EQ(d.storm_motions.size(), 4u);
  EXPECT_EQ(d.lapse_rates.size(), 6u);
  EXPECT_TRUE(std::isnan(d.sig_svr) && std::isnan(d.lhp));
  // Computed values at their limits.
  s.params.mupcl.cape = 50;
  s.params.mlpcl.cape = 200;
  const auto d2 = nt::build_table_data(s.profile, s.params, s.ecape_parcels);
  EXPECT_EQ(nt::fmt_value(d2.mmp, 2), "0.00");
  EXPECT_EQ(nt::fmt_value(d2.esp, 1), "0.0");
}

TEST(SummaryTable, FormatsAndRules) {
  EXPECT_EQ(nt::fmt_unit(kNaN, "m", 0), "--");
  EXPECT_EQ(nt::fmt_unit(0.125, "in", 2), "0.12 in");  // an exact tie goes to the even digit
  EXPECT_EQ(nt::fmt_unit(1.25, "g/kg", 1), "1.2 g/kg");
  EXPECT_EQ(nt::fmt_unit(1.256, "x", 7), "1.26 x");
  EXPECT_EQ(nt::fmt_unit(-0.2, "C", 0), "-0 C");
  using nt::Rule;
  using namespace nt::palette;
  struct Case {
    Rule rule;
    double v;
    Rgba c;
  };
  const Case cases[] = {{Rule::Cape, 999, kTextWhite},   {Rule::Cape, 1000, kLevelYellow}, {Rule::Cape, 2500, kLevelOrange},
                        {Rule::Cape, 4000, kLevelRed},   {Rule::Cin, -49, kLevelGreen},    {Rule::Cin, -50, kLevelOrange},
                        {Rule::Cin, -100, kLevelRed},    {Rule::Srh, 75, kLevelYellow},    {Rule::Shear, 40, kLevelYellow},
                        {Rule::Shear, 60, kLevelRed},    {Rule::Lapse, 7.5, kLevelOrange}, {Rule::Ship, 1.5, kLevelYellow},
                        {Rule::Supercell, 8, kLevelRed}, {Rule::Composite, kNaN, kMutedGrey}};
  for (const auto& c : cases) EXPECT_EQ(rgb(nt::rule_colour(c.rule, c.v)), rgb(c.c)) << c.v;
}

// Rows of [y0, y1) in columns [x0, x1) holding the colour.
std::vector<std::uint32_t> rows_with(const nt::Picture& p, Rgba c, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                                     std::uint32_t y1) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t y = y0; y < y1 && y < p.height; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      if (at(p, x, y) == rgb(c)) {
        out.push_back(y);
        break;
      }
    }
  }
  return out;
}

TEST(SummaryTable, WindLinesAndClippedRows) {
  const auto s = gfs();
  const auto d = nt::build_table_data(s.profile, s.params, s.ecape_parcels);
  // On a taller picture the hidden seventh COMPOSITES row (LHP, at y 1800) shows; on the chart it does not.
  nt::Picture tall{std::vector<std::uint8_t>(2400 * 1900 * 4, 0), 2400, 1900};
  nt::draw_table(tall, d);
  using namespace nt::palette;
  const auto lhp = rows_with(tall, kHeaderBlue, 2074, 2200, 1800, 1830);
  EXPECT_FALSE(lhp.empty());
  nt::Picture chart{std::vector<std::uint8_t>(2400 * 1800 * 4, 0), 2400, 1800};
  nt::draw_table(chart, d);
  // The 1 km and 6 km wind labels: ink between their tops (1696 and 1742) and the next line.
  const auto one = rows_with(chart, kHeaderBlue, 20, 130, 1680, 1742);
  ASSERT_FALSE(one.empty());
  EXPECT_GE(one.front(), 1696u);
  const auto six = rows_with(chart, kHeaderBlue, 20, 130, 1742, 1790);
  ASSERT_FALSE(six.empty());
  EXPECT_GE(six.front(), 1742u);
  // A narrow, short picture clips every block without failing.
  nt::Picture small{std::vector<std::uint8_t>(800 * 1300 * 4, 0), 800, 1300};
  nt::draw_table(small, d);
}

}  // namespace

namespace {

std::expected<std::vector<std::uint8_t>, corvane_sounding::error::SoundingBridgeError> failing_repaint(
    std::span<const std::uint8_t>, const soundkit::profile::Profile&, const soundkit::render::compositor::ComputedParams&,
    const std::array<corvane_sounding::bridge::EcapeParcelSummary, 3>&, const corvane_sounding::bridge::SoundingMetadata&) {
  return std::unexpected(corvane_sounding::error::SoundingBridgeError(
      corvane_sounding::error::SoundingBridgeError::Image{"broken codec"}));
}

TEST(FullPng, AFailedRepaintKeepsTheFirstChartAndSaysWhy) {
  const auto s = gfs();
  const auto kept = s.render_full_png(&failing_repaint);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->bytes, first_pass());
  EXPECT_EQ(kept->repaint_error, "broken codec");
  const auto full = s.render_full_png();
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->repaint_error);
  EXPECT_NE(full->bytes, first_pass());
  EXPECT_EQ(nt::decode_png_rgba(full->bytes)->width, 2400u);
}

}  // namespace
