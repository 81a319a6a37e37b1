// The hodograph panel (data and drawing) and the storm slinky panel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "chart_columns.hpp"
#include "soundkit/render/canvas.hpp"
#include "soundkit/render/hodograph.hpp"
#include "soundkit/render/panels.hpp"

namespace {

using soundkit::render::canvas::Canvas;
using soundkit::render::canvas::rgba;
namespace hd = soundkit::render::hodograph;
namespace pn = soundkit::render::panels;
using soundkit_test::chart_column;

using soundkit_test::kNaN;
using soundkit_test::warm;

// Westerly wind growing linearly with height above the ground (kt per km).
soundkit::profile::Profile sheared(double top_hpa, double kt_per_km) {
  // The column is built with calm winds first, because the wind depends on the level heights,
  // which are known only once the column exists. The loop then overwrites u and v.
  auto c = chart_column(1000.0, top_hpa, 10.0, warm, [](double p) { return warm(p) - 8.0; },
                        [](double) { return 0.0; }, [](double) { return 0.0; });
  for (std::size_t i = 0; i < c.p.size(); ++i) {
    // At 3 kt per km, u is 5 at the ground and 8 at 1 km. v stays at 2, so the shear points due
    // east.
    c.u[i] = 5.0 + kt_per_km * (c.z[i] - c.z[0]) / 1000.0;
    c.v[i] = 2.0;
  }
  return c.profile();
}

// Both ends of each range are inclusive. It is used for text, where the colour matters but the
// exact glyph pixels do not. The casts to unsigned mean that negative bounds must not be passed.
bool has_colour(const Canvas& c, std::uint32_t colour, int x0, int x1, int y0, int y1) {
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      if (c.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) == colour) return true;
    }
  }
  return false;
}

TEST(HodographData, TraceMotionsAndLabels) {
  const auto data = hd::hodograph_data_from_profile(sheared(50.0, 3.0));
  ASSERT_TRUE(data) << data.error().message();
  // The trace is sampled every 100 m from the ground to 14 km: 14000 / 100 + 1 = 141 points. Index
  // 10 is therefore 1 km.
  EXPECT_EQ(data->points.size(), 141u);
  EXPECT_EQ(data->points.front().height_agl, 0.0);
  EXPECT_EQ(data->points.back().height_agl, 14000.0);
  EXPECT_NEAR(data->points[10].u, 5.0 + 3.0, 0.05);
  // Westerly shear: the right mover lies south of the mean wind, the left mover north.
  EXPECT_LT(data->right_mover.second, data->mean_wind.second);
  EXPECT_GT(data->left_mover.second, data->mean_wind.second);
  EXPECT_TRUE(data->right_mover_label.ends_with(" RM"));
  EXPECT_TRUE(data->mean_wind_label.starts_with("MW="));
  EXPECT_EQ(data->sr_layers.size(), 3u);
  EXPECT_EQ(data->sr_layers[0].name, "0-2 KM SR");
  // The wind veers from (5, 2) at the ground to (14.3, 2) at 3.1 km, the last point within 200 m of 3 km.
  const double from = std::atan2(5.0, 2.0), to = std::atan2(5.0 + 3.0 * 3.1, 2.0);
  // With u as the first argument, atan2 gives the angle clockwise from north: about 68.2 degrees
  // at the ground and 82.0 at 3.1 km, so the turn is about 13.8 degrees, positive for veering.
  EXPECT_NEAR(data->directional_turn, (to - from) * 180.0 / M_PI, 0.05);

  EXPECT_EQ(hd::direction_speed_text({0.0, 0.0}), "000/0");
  // A speed this close to zero counts as calm; otherwise the direction would read 270.
  EXPECT_EQ(hd::direction_speed_text({0.005, 0.0}), "000/0");
  // Direction is where the wind comes from, padded to three digits. Equal negative components blow
  // from the northeast, hence 045, while a pure westerly gives 270. One NaN component makes both
  // numbers NaN.
  EXPECT_EQ(hd::direction_speed_text({-5.0 * std::sin(M_PI / 4), -5.0 * std::cos(M_PI / 4)}), "045/5");
  EXPECT_EQ(hd::direction_speed_text({10.0, 0.0}), "270/10");
  EXPECT_EQ(hd::direction_speed_text({kNaN, 1.0}), "NaN/NaN");
}

TEST(HodographData, ShallowColumnFailsWithTheBunkersError) {
  // The column stops at 700 hPa, well below 6 km, so the storm motion cannot be computed and the
  // failure is passed on to the caller.
  const auto data = hd::hodograph_data_from_profile(sheared(700.0, 3.0));
  ASSERT_FALSE(data);
  EXPECT_NE(data.error().message().find("pressure at 6 km"), std::string::npos) << data.error().message();
}

hd::HodographData panel_data() {
  hd::HodographData d;
  // The trace runs along the positive u axis, so its pixel positions are easy to work out. The
  // storm motions sit on the diagonals, away from it.
  for (int k = 0; k <= 30; ++k) d.points.push_back({100.0 * k, k / 1.0, 0.0});  // 1 km at u = 10
  d.right_mover = {-60.0, -60.0};
  d.left_mover = {-60.0, 60.0};
  d.mean_wind = {-40.0, -40.0};
  d.upshear = {50.0, 50.0};
  d.downshear = {55.0, 55.0};
  // Labels are set by hand because drawing takes the text from the data. They agree with the
  // vectors: (-60, -60) comes from 045 at 84.9 kt, shown as 85.
  d.right_mover_label = "045/85 RM";
  d.left_mover_label = "135/85 LM";
  d.mean_wind_label = "MW=045/57";
  d.upshear_label = "UP=225/71";
  d.downshear_label = "DN=225/78";
  return d;
}

TEST(HodographDraw, FrameAxesAndMarks) {
  auto c = Canvas::create(720, 600);
  const auto d = panel_data();
  // At this size the origin falls on pixel (360, 313) and one knot is 3.4125 pixels. The sampled
  // positions below follow from these numbers.
  hd::draw_hodograph(c, d, 0, 0, 720, 600);
  EXPECT_EQ(c.pixel(0, 0), rgba(50, 50, 70));
  EXPECT_EQ(c.pixel(5, 300), rgba(18, 18, 32));
  EXPECT_EQ(c.pixel(633, 313), rgba(55, 55, 70));  // 80 kt axis end: 360 + trunc(80 x 3.4125)
  EXPECT_EQ(c.pixel(87, 313), rgba(55, 55, 70));
  // The 1 km mark (u = 10 kt, x = 394.125) is outlined in orange, the 0 km mark in red.
  EXPECT_EQ(c.pixel(394 + 7, 313), rgba(255, 165, 0));
  // Sampled on the left edge because the trace leaves the origin to the right.
  EXPECT_EQ(c.pixel(360 - 7, 313), rgba(255, 30, 30));
  // The 2 km mark is small (radius 4) and white inside.
  EXPECT_EQ(c.pixel(428 + 4, 313), rgba(255, 165, 0));
  // The right mover's disc.
  const int rx = 360 + static_cast<int>(-60 * 3.4125), ry = 313 + static_cast<int>(60 * 3.4125);
  EXPECT_EQ(c.pixel(static_cast<std::uint32_t>(rx), static_cast<std::uint32_t>(ry - 3)), rgba(255, 50, 50));
}

TEST(HodographDraw, VerdictAndAngleColours) {
  const std::uint32_t gold = rgba(255, 210, 80), white = rgba(240, 240, 240), grey = rgba(150, 150, 165);
  struct Case {
    double angle, turn;
    std::uint32_t angle_colour, verdict_colour;
  };
  // Both limits are inclusive: angles of 80 and 120 are still gold, and turns of 0.5 and -0.5 are
  // still grey. Just outside them the angle turns white and the verdict becomes gold for veering
  // or blue for backing. A NaN angle is white.
  for (const Case& k : {Case{80.0, 0.5, gold, grey}, Case{120.0, -0.5, gold, grey}, Case{79.9, 0.6, white, gold},
                        Case{120.1, -0.6, white, rgba(100, 160, 255)}, Case{kNaN, 0.0, white, grey}}) {
    auto d = panel_data();
    d.critical_angle_deg = k.angle;
    d.directional_turn = k.turn;
    auto c = Canvas::create(720, 600);
    hd::draw_hodograph(c, d, 0, 0, 720, 600);
    EXPECT_TRUE(has_colour(c, k.angle_colour, 6, 360, 552, 567)) << k.angle;
    EXPECT_TRUE(has_colour(c, k.verdict_colour, 6, 360, 588, 598)) << k.turn;
    // Picks a colour the verdict row must not contain: grey when gold is expected, gold in the
    // other cases.
    const std::uint32_t wrong_verdict = k.verdict_colour == gold ? grey : gold;
    EXPECT_FALSE(has_colour(c, wrong_verdict, 6, 360, 588, 598)) << k.turn;
  }
}

TEST(HodographDraw, MotionLabelsKeepOffTheTrace) {
  // A straight trace 20 kt south of the origin (row 381) with 40 kt of shear per km, so that its
  // height marks stand 136 pixels apart, and each storm motion in turn on it between two marks: the
  // label's own place, beside its marker, lies across the line.
  struct Case {
    // Pointers to members let one loop put each motion and its label in turn through the same
    // check.
    const char* label;
    hd::Wind hd::HodographData::*motion;
    std::string hd::HodographData::*text;
  };
  const Case cases[] = {{"015/15 RM", &hd::HodographData::right_mover, &hd::HodographData::right_mover_label},
                        {"214/24 LM", &hd::HodographData::left_mover, &hd::HodographData::left_mover_label},
                        {"MW=214/24", &hd::HodographData::mean_wind, &hd::HodographData::mean_wind_label},
                        {"UP=214/24", &hd::HodographData::upshear, &hd::HodographData::upshear_label},
                        {"DN=214/24", &hd::HodographData::downshear, &hd::HodographData::downshear_label}};
  for (const auto& c : cases) {
    auto d = panel_data();
    d.points.clear();
    // u runs from -40 to 40 kt at v = -20, so the line spans x 223 to 497 at row 313 + 68 = 381.
    for (int k = 0; k <= 20; ++k) d.points.push_back({100.0 * k, -40.0 + 4.0 * k, -20.0});
    d.*c.motion = {-35.0, -20.0};
    d.*c.text = c.label;
    soundkit::render::canvas::TextBoxLog log;
    {
      // Text boxes are recorded while the scope is alive. The log is declared outside the block so
      // it can be read after drawing ends.
      const soundkit::render::canvas::TextBoxLog::Scope scope(log);
      auto canvas = Canvas::create(720, 600);
      hd::draw_hodograph(canvas, d, 0, 0, 720, 600);
    }
    const auto it =
        std::find_if(log.boxes.begin(), log.boxes.end(), [&](const auto& b) { return b.text == c.label; });
    ASSERT_NE(it, log.boxes.end()) << c.label;
    // The label's dark backing reaches 2 pixels beyond its letters; the line is 3 pixels wide.
    const bool across = it->x0 - 2 < 497 && it->x1 + 2 > 223 && it->y0 - 2 < 384 && it->y1 + 2 > 379;
    EXPECT_FALSE(across) << c.label << " at " << it->x0 << "," << it->y0 << " to " << it->x1 << "," << it->y1;
    // Still beside its marker (x 240).
    EXPECT_LT(std::abs((it->x0 + it->x1) / 2 - 240), 120) << c.label;
    EXPECT_LT(std::abs((it->y0 + it->y1) / 2 - 381), 60) << c.label;
  }
}

TEST(HodographDraw, EmptyAndHostileData) {
  auto c = Canvas::create(720, 600);
  hd::HodographData d;
  d.points.push_back({0.0, kNaN, INFINITY});
  d.right_mover = {kNaN, 1e300};
  d.sr_layers.push_back({"0-2 KM SR", INFINITY, -INFINITY});
  d.critical_angle_deg = INFINITY;
  d.directional_turn = kNaN;
  hd::draw_hodograph(c, d, 0, 0, 720, 600);
  for (int k = 0; k < 20; ++k) d.points.push_back({100.0 * k, 500.0 * k, -1e308});
  // The y origin plus the height exceeds the int range, and the points are far outside the plot.
  // Drawing must cope with both.
  hd::draw_hodograph(c, d, -2000000000, 2000000000, 2147483647, 2147483647);
  hd::draw_hodograph(c, d, 0, 0, 0, 0);
  // No pixel is checked here: the test passes if every call returns and the canvas keeps its size.
  EXPECT_EQ(c.pixels().size(), 720u * 600u * 4u);
}

TEST(Slinky, OnePointAndBands) {
  const std::vector<pn::SlinkyPoint> one{{500.0, 10.0, 0.0}};
  auto c = Canvas::create(720, 520);
  pn::draw_storm_slinky(c, one, std::nullopt, 0, 0, 720, 520);
  // The largest vector sets the scale: (446 / 2 - 8) / 10 = 21.5 pixels per kt, so 10 kt lies 215
  // pixels right of the centre (360, 261). The pixel 7 rows below the dot's centre is its white
  // outline.
  EXPECT_EQ(c.pixel(575, 261), rgba(255, 80, 80));
  EXPECT_EQ(c.pixel(575, 268), rgba(255, 255, 255));
  EXPECT_EQ(c.pixel(360, 100), rgba(45, 45, 65));  // vertical axis
  EXPECT_TRUE(has_colour(c, rgba(140, 140, 150), 12, 200, 50, 70));  // "10 kt radius"

  // Each height band includes its lower limit: 2999 is red but 3000 is green, and 9000 already has
  // the top colour. A NaN height also gets the top band's colour.
  for (const auto& [height, colour] : {std::pair{2999.0, rgba(255, 80, 80)}, {3000.0, rgba(80, 255, 80)},
                                       {8999.0, rgba(80, 160, 255)}, {9000.0, rgba(200, 100, 255)},
                                       {kNaN, rgba(200, 100, 255)}}) {
    const std::vector<pn::SlinkyPoint> p{{height, 10.0, 0.0}};
    auto b = Canvas::create(720, 520);
    pn::draw_storm_slinky(b, p, std::nullopt, 0, 0, 720, 520);
    EXPECT_EQ(b.pixel(575, 261), colour) << height;
  }
}

TEST(Slinky, SmallVectorsScaleToFourKnotsAndEmptyListSaysNoData) {
  // The longest vector is about 2.2 kt, below the 4 kt minimum used for scaling, so these points
  // do not stretch to the plot's edge.
  const std::vector<pn::SlinkyPoint> calm{{100.0, 1.0, 0.0}, {200.0, 2.0, 1.0}};
  auto c = Canvas::create(720, 520);
  pn::draw_storm_slinky(c, calm, std::nullopt, 0, 0, 720, 520);
  // s = (446 / 2 - 8) / 4 = 53.75 px per kt: the first dot at (413, 261).
  EXPECT_EQ(c.pixel(413, 261), rgba(255, 80, 80));
  auto with_tilt = Canvas::create(720, 520);
  pn::draw_storm_slinky(with_tilt, calm, 35.0, 0, 0, 720, 520);
  // Only a difference between the images is required; what the tilt value adds is not checked
  // pixel by pixel.
  EXPECT_NE(with_tilt.pixels(), c.pixels());

  auto e = Canvas::create(720, 520);
  pn::draw_storm_slinky(e, {}, std::nullopt, 0, 0, 720, 520);
  // This pixel lies on the vertical axis when there are points, so the background colour here
  // shows the axes were skipped.
  EXPECT_EQ(e.pixel(360, 100), rgba(18, 18, 32));  // no axes
  EXPECT_EQ(e.pixel(0, 0), rgba(60, 60, 85));
  EXPECT_TRUE(has_colour(e, rgba(140, 140, 150), 330, 420, 255, 285));  // "No Data"
  // The last point is finite, so the list mixes usable and unusable vectors. The second call below
  // also uses an x origin and width whose sum exceeds the int range.
  const std::vector<pn::SlinkyPoint> wild{{kNaN, kNaN, 1e300}, {1e300, -1e300, INFINITY}, {5.0, 500.0, 500.0}};
  pn::draw_storm_slinky(e, wild, kNaN, 0, 0, 720, 520);
  pn::draw_storm_slinky(e, wild, std::nullopt, 2147483600, -2147483600, 2147483647, 2147483647);
  EXPECT_EQ(e.pixels().size(), 720u * 520u * 4u);
}

}  // namespace
