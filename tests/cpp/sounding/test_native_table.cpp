// What is painted over the drawn sounding chart in its raster: the title band, the location inset and
// its marker, the summary panel and source box, and the summary table's data, formats and rows; and
// the chart encoded once from that raster.

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "python/sounding_request.hpp"
#include "render/text.hpp"
#include "sounding/bridge.hpp"
#include "sounding/native_table.hpp"
#include "soundkit/render/full_sounding.hpp"

namespace {

namespace nt = corvane_sounding::native_table;
using corvane_render::Rgba;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads and parses the test column again on each call and returns the result by value, so a test
// may overwrite its profile, params or parcels without touching what another test sees.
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

// An RGBA raster the painting draws into.
struct Raster {
  // Four bytes per pixel, row after row with no padding, so the size must stay width * height * 4.
  // The fourth byte is alpha.
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The returned view points into pixels and owns nothing. It must not be used after the raster is
  // gone or its vector has been resized.
  nt::CanvasRef ref() { return {pixels.data(), width, height}; }
};
// Starts with every byte zero, alpha included, so any non-zero byte afterwards is something the
// code under test drew. The width is widened to size_t before multiplying, which keeps the product
// out of 32-bit arithmetic.
Raster blank(std::uint32_t width, std::uint32_t height) {
  return {std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0), width, height};
}

// The basemap folders of the environment the tests run in (the checkout's layers when none is set).
const corvane_render::BasemapFolders& folders() {
  static const auto f = corvane_render::BasemapFolders::from(corvane_core::process_settings());
  return f;
}

// The chart as drawn, before anything is painted over it. It is rendered on first use and then
// shared by reference, so tests copy it before painting and compare against the untouched pixels
// afterwards.
const Raster& first_pass() {
  static const Raster chart = [] {
    const auto s = gfs();
    return Raster{soundkit::render::compositor::render_full_sounding_pixels(s.profile, s.params),
                  soundkit::render::compositor::kChartWidth, soundkit::render::compositor::kChartHeight};
  }();
  return chart;
}

// A colour without its alpha, so comparisons look at the visible channels only. The int members
// print as numbers in a failure message, where bytes would print as characters.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }
// There is no bounds check: x must be below the width and y below the height. In a 2400-wide
// raster pixel (5, 5) starts at byte (5 * 2400 + 5) * 4 = 48020.
Rgb at(const Raster& p, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * p.width + x) * 4;
  return {p.pixels[i], p.pixels[i + 1], p.pixels[i + 2]};
}
Rgb rgb(Rgba c) { return {c.r, c.g, c.b}; }

// Paints over a copy of the shared first pass, which therefore stays as drawn. The station id and
// time are replaced before painting because the title is built from them, while the inset and the
// source lines follow meta.
Raster repaint(const corvane_sounding::bridge::SoundingMetadata& meta, std::string station = "KOUN",
               std::string time = "2017-03-22T00:00Z") {
  auto s = gfs();
  s.profile.station.station_id = std::move(station);
  s.profile.station.valid_time = std::move(time);
  Raster pic = first_pass();
  nt::paint_title_and_table(pic.ref(), s.profile, s.params, s.ecape_parcels, meta, folders());
  return pic;
}

// Sets the coordinates alone. The radii and the sample method keep their defaults, which the
// painting shows as a point sample.
corvane_sounding::bridge::SoundingMetadata point(double lat, double lon) {
  corvane_sounding::bridge::SoundingMetadata m;
  m.latitude_deg = lat;
  m.longitude_deg = lon;
  return m;
}

// Each size misses 2400 x 1800 by a single column or a single row, so either shortfall alone must
// be enough to leave the picture untouched.
TEST(Repaint, SmallerPicturesAreLeftAsDrawn) {
  const auto s = gfs();
  for (const auto& [w, h] : {std::pair{2399u, 1800u}, std::pair{2400u, 1799u}}) {
    Raster pic = blank(w, h);
    // A varying pattern makes a stray write show, whatever colour it has. 9600 is the byte length
    // of a 2400-pixel row, so at that width the pattern also shifts between rows: byte 0 holds 0
    // and byte 9600 holds 67201 mod 256 = 129.
    for (std::size_t i = 0; i < pic.pixels.size(); ++i) pic.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 9600);
    const auto before = pic.pixels;
    nt::paint_title_and_table(pic.ref(), s.profile, s.params, s.ecape_parcels, point(35.0, -97.0), folders());
    EXPECT_EQ(pic.pixels, before) << w << " x " << h;
  }
}

TEST(Repaint, FrameColours) {
  const auto pic = repaint(point(35.0, -97.0));
  EXPECT_EQ(at(pic, 5, 5), (Rgb{18, 22, 31}));
  // Steps of 97 give 25 samples from column 0 to 2328, enough to show that both rules run across
  // the whole width.
  for (std::uint32_t x = 0; x < 2400; x += 97) {
    EXPECT_EQ(at(pic, x, 43), (Rgb{58, 66, 82})) << x;
    EXPECT_EQ(at(pic, x, 1164), (Rgb{58, 66, 82})) << x;
  }
  EXPECT_EQ(at(pic, 5, 1170), (Rgb{7, 10, 16}));
  EXPECT_EQ(at(pic, 1119, 1300), (Rgb{34, 41, 54}));
  EXPECT_EQ(at(pic, 1739, 1300), (Rgb{34, 41, 54}));
  EXPECT_EQ(at(pic, 20, 1180), (Rgb{10, 14, 22}));
  // The Skew-T left of the inset and the hodograph stay as drawn.
  const Raster& before = first_pass();
  // Covers the rows between the two rules at 43 and 1164. Columns 1175 and 1680 touch the inset on
  // either side, which spans 1176 to 1679, so an inset painted one pixel too wide fails here.
  for (std::uint32_t y = 44; y < 1164; y += 13) {
    for (std::uint32_t x : {5u, 600u, 1175u, 1680u, 1900u, 2399u}) ASSERT_EQ(at(pic, x, y), at(before, x, y)) << x << "," << y;
  }
}

// Both parts are trimmed, and an empty part disappears together with its separator, so no dangling
// dash is left.
TEST(Repaint, TitleTexts) {
  EXPECT_EQ(nt::repaint_title("  KOUN ", "\t2024-05-20 00Z\n"), "corvane Sounding Analysis - KOUN - 2024-05-20 00Z");
  EXPECT_EQ(nt::repaint_title(" KOUN ", ""), "corvane Sounding Analysis - KOUN");
  EXPECT_EQ(nt::repaint_title("", "12Z"), "corvane Sounding Analysis - 12Z");
  // The bytes are the UTF-8 forms of U+3000 and U+00A0. Trimming has to recognise these multi-byte
  // spaces as well as ASCII ones, so both parts end up empty.
  EXPECT_EQ(nt::repaint_title("\xE3\x80\x80 ", " \xC2\xA0"), "corvane Sounding Analysis");
}

TEST(Inset, ExtentAndGraticule) {
  struct Case {
    double lat, box_lat, box_lon, lon_half, lat_half, step;
  };
  // With no box the latitude half-width is 1.25. The longitude half-width is that times 480 / 466,
  // the map's pixel aspect, divided by the cosine of the latitude: 1.25 * 1.03004 / 0.81915 =
  // 1.5718 at 35 degrees. A box radius of 0.1 narrows the view to 0.55. The graticule step shrinks
  // with the extent.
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
  // Near the pole both limits matter. A half-height of 1.25 around 89.5 would reach 90.75, and
  // dividing by the cosine would give a longitude half-width of about 147 degrees, so north stops
  // at 89 and the full width at 24.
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
  // From outside inwards: the panel's border at its first column, the map's own border at 1188,
  // then the map background. The last pixel must stay clear of basemap lines and labels for this
  // to hold.
  EXPECT_EQ(at(pic, 1176, 300), (Rgb{58, 66, 82}));
  EXPECT_EQ(at(pic, 1188, 300), (Rgb{34, 41, 54}));
  EXPECT_EQ(at(pic, 1200, 200), (Rgb{7, 10, 16}));
}

TEST(Inset, WithoutALocationTheChartKeepsItsPixels) {
  // The location can come from the metadata or from the station, so both are made missing. A NaN
  // latitude in the metadata is enough, without touching its longitude.
  auto s = gfs();
  s.profile.station.latitude = kNaN;
  s.profile.station.longitude = kNaN;
  corvane_sounding::bridge::SoundingMetadata meta;
  meta.latitude_deg = kNaN;
  Raster pic = first_pass();
  nt::paint_title_and_table(pic.ref(), s.profile, s.params, s.ecape_parcels, meta, folders());
  const Raster& before = first_pass();
  // Every pixel of the inset's area is compared, columns 1176 to 1679 and rows 44 to 603, so even
  // a border or an empty frame would be noticed.
  for (std::uint32_t y = 44; y < 604; ++y) {
    for (std::uint32_t x = 1176; x < 1680; ++x) ASSERT_EQ(at(pic, x, y), at(before, x, y)) << x << "," << y;
  }
  EXPECT_EQ(at(pic, 1180, 700), (Rgb{10, 14, 22}));  // the summary panel is drawn all the same
}

// The bounds stop at 89 degrees north, so a marker at 89.5 falls outside although the bounds were
// made for that very point. A NaN latitude must likewise draw nothing. The check covers alpha
// bytes too.
TEST(Inset, MarkerOutsideTheBoundsIsNotDrawn) {
  Raster p = blank(2400, 1800);
  const auto b = nt::inset_bounds(89.5, 0.0, 0, 0);
  nt::draw_locator_marker(p.ref(), b, 89.5, 0.0);
  nt::draw_locator_marker(p.ref(), b, kNaN, 0.0);
  EXPECT_TRUE(std::all_of(p.pixels.begin(), p.pixels.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST(Inset, PoiLabelStopsAt1610) {
  Raster p = blank(2400, 1800);
  // These bounds match the map's 480 x 466 pixels, so one degree is one pixel. Longitude 412 lands
  // on x 1600, and latitude 466 - 233 lands on y 110 + 233 = 343.
  const nt::InsetBounds b{0.0, 480.0, 0.0, 466.0};
  // Marker at x 1188 + 412 = 1600: the label would start at 1616, it starts at 1610.
  nt::draw_locator_marker(p.ref(), b, 466.0 - 233.0, 412.0);
  const std::int64_t w = corvane_render::text::measure_text("POI", 3, false, 1.42f);
  bool beyond_ring = false;
  // These rows lie above the horizontal cross hair, and x starts at 1613, just past the ring's
  // radius of 12 around 1600. Any ink found here therefore belongs to the label.
  for (std::uint32_t y = 343 - 18; y < 343 - 5; ++y) {
    for (std::uint32_t x = 1613; x < 2400; ++x) {
      if (at(p, x, y) == Rgb{0, 0, 0}) continue;
      beyond_ring = true;
      // A label starting at 1616 would end six pixels further right and exceed this limit. One
      // pixel of slack is allowed beyond the measured width.
      EXPECT_LE(x, 1610 + w + 1) << x << "," << y;
    }
  }
  // Without this the test would pass when no label is drawn at all.
  EXPECT_TRUE(beyond_ring);
}

// Whether the picture's region equals the same region repainted with `fill` and the given texts.
bool region_shows(const Raster& pic, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1, Rgba fill,
                  const std::vector<std::tuple<std::string, std::int32_t, std::int32_t, Rgba, std::uint32_t>>& texts) {
  // The reference starts as a copy of the picture, so only the region can differ. It is filled
  // first and the texts are drawn on top, because glyph edges must blend with the fill and not
  // with the old text. Anything else inside the region, such as a stray line or leftover ink,
  // makes the comparison fail.
  Raster ref = pic;
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      std::uint8_t* d = ref.pixels.data() + (static_cast<std::size_t>(y) * ref.width + static_cast<std::size_t>(x)) * 4;
      d[0] = fill.r;
      d[1] = fill.g;
      d[2] = fill.b;
    }
  }
  // Each entry holds the text, its x and y, its colour and the step handed to the text drawing.
  // The scale is fixed at 1.42, so only texts painted at that scale can match.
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

// The radii alone switch the header to the box footprint, while the method line still reports a
// point sample. The box line shows full widths, twice the radii: 2 * 0.1 gives 0.20.
TEST(Inset, BoxSampleOutlineAndSourceLines) {
  auto meta = point(35.0, -97.0);
  meta.box_radius_lat_deg = 0.1;
  meta.box_radius_lon_deg = 0.1;
  const auto pic = repaint(meta);
  bool orange = false;
  // Looks for the outline colour anywhere in the map area, so the test does not depend on where
  // the box edges fall.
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

// The reverse of the case above: the method alone selects the footprint header, with its spelling
// changed for display from Box_Mean to Box-Mean, and the missing radii show as dashes.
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

// A missing surface CAPE is taken from the first ECAPE parcel, so row 0 must show the 1234 set
// there. Infinity counts as missing just like NaN.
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
  // With no effective inflow layer the row is kept, so the table still has eight shear rows, but
  // every value in it is missing.
  const auto& eff = d.shear_rows[2];
  EXPECT_EQ(eff.name, "Eff Inflow");
  for (double v : {eff.ehi, eff.srh, eff.shear, eff.mean_speed, eff.sr_direction, eff.sr_speed}) {
    EXPECT_EQ(nt::fmt_value(v, 0), "--");
  }
  // A missing value gets the muted grey and not the colour of the lowest level, which would make
  // it look like a low reading.
  EXPECT_EQ(nt::rule_colour(nt::Rule::Srh, eff.srh), nt::palette::kMutedGrey);
  EXPECT_EQ(nt::rule_colour(nt::Rule::Shear, eff.shear), nt::palette::kMutedGrey);
  EXPECT_EQ(d.storm_motions.size(), 4u);
  EXPECT_EQ(d.lapse_rates.size(), 6u);
  EXPECT_TRUE(std::isnan(d.sig_svr) && std::isnan(d.lhp));
  // Computed values at their limits.
  s.params.mupcl.cape = 50;
  s.params.mlpcl.cape = 200;
  // The table is built again from the lowered CAPE values. Both results are then real zeros and
  // print as numbers, which keeps them distinct from the dashes of a missing value.
  const auto d2 = nt::build_table_data(s.profile, s.params, s.ecape_parcels);
  EXPECT_EQ(nt::fmt_value(d2.mmp, 2), "0.00");
  EXPECT_EQ(nt::fmt_value(d2.esp, 1), "0.0");
}

TEST(SummaryTable, FormatsAndRules) {
  EXPECT_EQ(nt::fmt_unit(kNaN, "m", 0), "--");
  EXPECT_EQ(nt::fmt_unit(0.125, "in", 2), "0.12 in");  // an exact tie goes to the even digit
  EXPECT_EQ(nt::fmt_unit(1.25, "g/kg", 1), "1.2 g/kg");
  // A request for seven decimals comes out with two.
  EXPECT_EQ(nt::fmt_unit(1.256, "x", 7), "1.26 x");
  // The sign survives rounding to zero.
  EXPECT_EQ(nt::fmt_unit(-0.2, "C", 0), "-0 C");
  using nt::Rule;
  using namespace nt::palette;
  struct Case {
    Rule rule;
    double v;
    Rgba c;
  };
  // Thresholds are inclusive: 999 is still white and 1000 already yellow. CIN runs the other way,
  // growing more severe as it falls: -49 is green, -50 orange and -100 red. NaN is grey under any
  // of these rules it is given to.
  const Case cases[] = {{Rule::Cape, 999, kTextWhite},   {Rule::Cape, 1000, kLevelYellow}, {Rule::Cape, 2500, kLevelOrange},
                        {Rule::Cape, 4000, kLevelRed},   {Rule::Cin, -49, kLevelGreen},    {Rule::Cin, -50, kLevelOrange},
                        {Rule::Cin, -100, kLevelRed},    {Rule::Srh, 75, kLevelYellow},    {Rule::Shear, 40, kLevelYellow},
                        {Rule::Shear, 60, kLevelRed},    {Rule::Lapse, 7.5, kLevelOrange}, {Rule::Ship, 1.5, kLevelYellow},
                        {Rule::Supercell, 8, kLevelRed}, {Rule::Composite, kNaN, kMutedGrey}};
  for (const auto& c : cases) EXPECT_EQ(rgb(nt::rule_colour(c.rule, c.v)), rgb(c.c)) << c.v;
}

// Rows of [y0, y1) in columns [x0, x1) holding the colour.
std::vector<std::uint32_t> rows_with(const Raster& p, Rgba c, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                                     std::uint32_t y1) {
  std::vector<std::uint32_t> out;
  // Rows past the picture's bottom are skipped, but x1 must not exceed the width.
  for (std::uint32_t y = y0; y < y1 && y < p.height; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      if (at(p, x, y) == rgb(c)) {
        out.push_back(y);
        // One matching pixel is enough, so each row is listed once and in ascending order. The
        // first entry is therefore the topmost ink.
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
  Raster tall = blank(2400, 1900);
  nt::draw_table(tall.ref(), d);
  using namespace nt::palette;
  const auto lhp = rows_with(tall, kHeaderBlue, 2074, 2200, 1800, 1830);
  EXPECT_FALSE(lhp.empty());
  Raster chart = blank(2400, 1800);
  nt::draw_table(chart.ref(), d);
  // The 1 km and 6 km wind labels: ink between their tops (1696 and 1742) and the next line.
  const auto one = rows_with(chart, kHeaderBlue, 20, 130, 1680, 1742);
  ASSERT_FALSE(one.empty());
  // The search begins at 1680, 16 rows above the label's expected top, so a label drawn too high
  // is found and fails here.
  EXPECT_GE(one.front(), 1696u);
  const auto six = rows_with(chart, kHeaderBlue, 20, 130, 1742, 1790);
  ASSERT_FALSE(six.empty());
  EXPECT_GE(six.front(), 1742u);
  // A narrow, short picture clips every block without failing.
  Raster small = blank(800, 1300);
  // At 800 pixels wide, the blocks beyond the dividers at 1119 and 1739 lie wholly outside.
  // Returning without writing out of range is all that is asked.
  nt::draw_table(small.ref(), d);
}

}  // namespace

namespace {

// Repeats the steps by hand with the same sounding, metadata and folders, and expects identical
// bytes. This relies on both the painting and the encoder giving the same output for the same
// input.
TEST(FullPng, TheChartIsItsPaintedRasterEncodedOnce) {
  const auto s = gfs();
  const auto png = s.render_full_png(folders());
  ASSERT_TRUE(png) << png.error().message();
  Raster painted = first_pass();
  nt::paint_title_and_table(painted.ref(), s.profile, s.params, s.ecape_parcels, s.metadata, folders());
  EXPECT_EQ(*png, soundkit::render::compositor::encode_chart_png(painted.pixels, 2400, 1800).value());
  // Shows that the painting changed the raster, so the equality above could not also hold for the
  // chart as first drawn.
  EXPECT_NE(painted.pixels, first_pass().pixels);
}

}  // namespace
