// The Skew-T panel: geometry, its own summary values, the side panel and pixel probes of drawings
// whose place the axes fix.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chart_columns.hpp"
#include "soundkit/render/canvas.hpp"
#include "soundkit/render/skewt.hpp"

namespace {

using soundkit::render::canvas::Canvas;
using soundkit::render::canvas::rgba;
namespace st = soundkit::render::skewt;
using soundkit_test::chart_column;
using soundkit_test::ChartColumn;

using soundkit_test::kNaN;
using soundkit_test::warm;

// The wind is the same at each level, so shear is zero and the mean wind is known beforehand. The
// dewpoint stays 8 C below the temperature; raising top gives a shallower column.
ChartColumn uniform_wind_column(double u, double v, double top = 100.0) {
  return chart_column(1000.0, top, 25.0, warm, [](double p) { return warm(p) - 8.0; },
                      [u](double) { return u; }, [v](double) { return v; });
}

struct Rgb {
  int r, g, b;
};
// Pixels are stored row by row with four bytes each, and the alpha byte is left out. Nothing
// checks the bounds, so callers must keep x below width and y below the image height.
Rgb px(const std::vector<std::uint8_t>& img, std::uint32_t width, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
  return {img[i], img[i + 1], img[i + 2]};
}

TEST(SkewtGeometry, AxesAtTheChartSize) {
  const auto g = st::SkewTGeometry::of(1680, 1120);
  // The diagram takes 0.7 of the width, 1680 x 0.7 = 1176, and the side panel starts at that
  // column. Many pixel positions further down depend on it.
  EXPECT_EQ(g.diagram_width, 1176u);
  EXPECT_EQ(g.plot_width, 1051.0);
  EXPECT_EQ(g.plot_height, 1054.0);
  EXPECT_EQ(g.bottom, 1082.0);
  // Reference values from numpy with the axis definitions.
  EXPECT_NEAR(g.y(1000.0), 1060.1298910593214, 0.01);
  // The vertical axis is logarithmic from 1050 hPa at row 1082 to 100 hPa at row 28. For 500 hPa,
  // ln(1050/500) / ln(1050/100) = 0.3155 of 1054 rows, which gives 1082 - 332.6 = 749.4.
  EXPECT_NEAR(g.y(850.0), 987.2810545459648, 0.01);
  EXPECT_NEAR(g.y(500.0), 749.4278344290685, 0.01);
  EXPECT_NEAR(g.y(1050.0), 1082.0, 1e-9);
  EXPECT_NEAR(g.y(100.0), 28.0, 1e-9);
  // The skew moves a temperature to the right in proportion to the rows climbed: 686.47 pixels
  // over the full 1054. At 600 hPa (row 831.15) the 0 C line is therefore at 537.11 + 163.38 =
  // 700.49. At 100 hPa it has left the 1176-pixel diagram.
  EXPECT_NEAR(g.x(0.0, 1050.0), 537.1111111111111, 0.01);
  EXPECT_NEAR(g.x(0.0, 100.0), 1223.5820542441152, 0.01);
  // Tiny and huge panels do not fail.
  EXPECT_EQ(st::SkewTGeometry::of(0, 0).diagram_width, 0u);
  // The largest 32-bit width times 0.7 is 3006477106.5. The fraction is dropped, and the product
  // must not wrap around on the way.
  EXPECT_EQ(st::SkewTGeometry::of(4294967295u, 10).diagram_width, 3006477106u);
}

TEST(SkewtTexts, NumbersAndStormMotions) {
  // 20.3 C is 68.54 F, so the label is rounded and not cut off.
  EXPECT_EQ(st::surface_label_text(20.3), "69F");
  EXPECT_EQ(st::surface_label_text(0.0), "32F");
  EXPECT_EQ(st::format_number(2.5, 0), "2");  // ties to even
  EXPECT_EQ(st::format_number(3.5, 0), "4");
  EXPECT_EQ(st::format_number(0.25, 1), "0.2");
  EXPECT_EQ(st::format_number(kNaN, 1), "NaN");
  // The direction is where the motion comes from: moving toward the northeast reads 225, and the
  // speed 14.14 is rounded to 14. No motion prints 0/0 and not NaN.
  EXPECT_EQ(st::storm_motion_text({10.0, 10.0}), "225/14 KT");
  EXPECT_EQ(st::storm_motion_text({0.0, -10.0}), "0/10 KT");
  EXPECT_EQ(st::storm_motion_text({0.0, 0.0}), "0/0 KT");
  EXPECT_EQ(st::storm_motion_text({-10.0, 0.0}), "90/10 KT");

  // Only the fields under test are set. The others keep their defaults, which is why CAPE without
  // a parcel, the left mover and TT are expected as zeros.
  st::SkewTParams sp;
  sp.dcape_value = kNaN;
  sp.lapse_0_3km = kNaN;
  sp.pwat = 9.1774;
  sp.bunkers_right = {10.0, 10.0};
  const auto rows = st::side_panel_rows(sp);
  ASSERT_EQ(rows.size(), 26u);
  // The offsets tie in with the rendering test: in an image 1120 rows high, the first and last
  // rows are found at 566 and 901, each 560 below its offset.
  EXPECT_EQ(rows.front().offset, 6);
  EXPECT_EQ(rows.back().offset, 341);
  auto value = [&](std::string_view label) {
    for (const auto& r : rows) {
      // Rows without a value are passed over, and a label that is not found gives "?", so a
      // renamed label fails the comparison instead of crashing.
      if (r.label == label && r.value) return *r.value;
    }
    return std::string("?");
  };
  EXPECT_EQ(value("DCAPE"), "NaN J/KG");
  EXPECT_EQ(value("0-3 KM"), "NaN C/KM");
  EXPECT_EQ(value("SB CAPE"), "0 J/KG");
  EXPECT_EQ(value("PWAT"), "9.2 MM");
  EXPECT_EQ(value("BNK RM"), "225/14 KT");
  EXPECT_EQ(value("BNK LM"), "0/0 KT");
  EXPECT_EQ(value("TT"), "0");
}

TEST(SkewtParams, PrecipitableWaterOverOneLayer) {
  // Dewpoints whose mixing ratios are 10 and 8 g/kg at 1000 and 900 hPa.
  auto td_for = [](double w, double p) {
    // Runs the mixing ratio formula backwards to the vapour pressure, and the next lines turn that
    // into a dewpoint. For 10 g/kg at 1000 hPa, e = 15.82 hPa and the dewpoint is about 13.85 C.
    const double e = w * p / (621.97 + w);
    const double l = std::log(e / 6.112);
    return 243.5 * l / (17.67 - l);
  };
  ChartColumn c;
  c.p = {1000.0, 900.0};
  c.z = {100.0, 1000.0};
  c.t = {25.0, 18.0};
  c.td = {td_for(10.0, 1000.0), td_for(8.0, 900.0)};
  c.u = {5.0, 10.0};
  c.v = {0.0, 0.0};
  const auto prof = c.profile();
  const auto sp = st::compute_skewt_params(prof, st::parcel_view(prof));
  // The layer's mean of 9 g/kg times 100 hPa (10000 Pa), divided by gravity, gives 9.177 kg per
  // square metre, which is the same number in millimetres.
  EXPECT_NEAR(sp.pwat, 9.0 / 1000.0 * 10000.0 / 9.80665, 1e-3);
  // The column is only 900 m deep and ends at 900 hPa, so none of these layers is covered. Lapse
  // rates then read 0, not NaN.
  EXPECT_EQ(sp.lapse_0_3km, 0.0);
  EXPECT_EQ(sp.lapse_3_6km, 0.0);
  EXPECT_EQ(sp.lapse_700_500, 0.0);
  EXPECT_TRUE(std::isnan(sp.eff_inflow_bottom) || std::isfinite(sp.eff_inflow_bottom));
}

TEST(SkewtParams, CalmShearGivesMoversAtTheMeanWind) {
  const auto prof = uniform_wind_column(12.0, -4.0).profile();
  const auto sp = st::compute_skewt_params(prof, st::parcel_view(prof));
  EXPECT_NEAR(sp.mean_wind_0_6km.first, 12.0, 1e-9);
  EXPECT_NEAR(sp.mean_wind_0_6km.second, -4.0, 1e-9);
  // The movers are set off sideways from the shear, and a zero shear has no direction. Both must
  // fall back to the mean wind exactly, without a division by zero.
  EXPECT_EQ(sp.bunkers_right, sp.mean_wind_0_6km);
  EXPECT_EQ(sp.bunkers_left, sp.mean_wind_0_6km);
  EXPECT_NEAR(sp.shear_0_6km, 0.0, 1e-9);
  EXPECT_GT(sp.lapse_0_3km, 4.0);
  EXPECT_GT(sp.lapse_700_500, 4.0);
  EXPECT_GT(sp.pwat, 10.0);
  EXPECT_GT(sp.total_totals, 30.0);
}

TEST(SkewtParams, ShallowColumnAveragesTheSamplesItHas) {
  // The column ends near 4 km above ground: the samples above it are missing, and the mean wind is
  // that of the samples that exist (dividing by all 61 would give 10 x 41 / 61).
  const auto prof = uniform_wind_column(10.0, 0.0, 625.0).profile();
  const auto sp = st::compute_skewt_params(prof, st::parcel_view(prof));
  EXPECT_NEAR(sp.mean_wind_0_6km.first, 10.0, 1e-9);
  EXPECT_NEAR(sp.mean_wind_0_6km.second, 0.0, 1e-9);
  // This layer needs a temperature at 6 km, which the column does not reach.
  EXPECT_EQ(sp.lapse_3_6km, 0.0);
  EXPECT_EQ(sp.shear_0_6km, 0.0);
  // Not the calm case of the previous test: here the shear is unknown because there is no wind at
  // 6 km. The movers stay at zero although the mean wind is 10.
  EXPECT_EQ(sp.bunkers_right, (st::Wind{0.0, 0.0}));
  EXPECT_EQ(sp.bunkers_left, (st::Wind{0.0, 0.0}));
  EXPECT_NE(sp.lapse_0_3km, 0.0);
}

TEST(SkewtParams, MissingSurfaceWindLeavesWindValuesAtZero) {
  auto c = chart_column(1000.0, 100.0, 25.0, warm, [](double p) { return warm(p) - 8.0; },
                        [](double p) { return (1000.0 - p) / 10.0; }, [](double) { return 5.0; });
  // Only the surface wind goes missing; the levels above keep theirs. Shear is measured from the
  // surface, and the mean wind is given up with it.
  c.u[0] = kNaN;
  const auto prof = c.profile();
  // Guards the setup: the surface index has to point at the level that was just spoiled, or the
  // zeros below would prove nothing.
  ASSERT_TRUE(std::isnan(prof.u[prof.sfc_index]));
  const auto sp = st::compute_skewt_params(prof, st::parcel_view(prof));
  EXPECT_EQ(sp.shear_0_1km, 0.0);
  EXPECT_EQ(sp.shear_0_3km, 0.0);
  EXPECT_EQ(sp.shear_0_6km, 0.0);
  EXPECT_EQ(sp.mean_wind_0_6km, (st::Wind{0.0, 0.0}));
  EXPECT_EQ(sp.bunkers_right, (st::Wind{0.0, 0.0}));
}

TEST(SkewtRender, SizeOpacityAndRepeatability) {
  const auto prof = uniform_wind_column(20.0, 0.0).profile();
  const auto a = st::render_skewt(prof, 1680, 1120);
  const auto b = st::render_skewt(prof, 1680, 1120);
  // 1680 x 1120 pixels at four bytes each.
  ASSERT_EQ(a.size(), 7526400u);
  EXPECT_EQ(a, b);
  for (std::size_t i = 3; i < a.size(); i += 4) ASSERT_EQ(a[i], 255u);
  // Side-panel frame and fill.
  const auto frame = px(a, 1680, 1176, 0);
  EXPECT_EQ(frame.r, 50);
  EXPECT_EQ(frame.b, 70);
  const auto fill = px(a, 1680, 1677, 557);
  EXPECT_EQ(fill.r, 18);
  EXPECT_EQ(fill.b, 32);
  // The 60 kt ring and axis end, and the first legend swatch.
  const auto ring = px(a, 1680, 1660, 288);
  EXPECT_EQ(ring.r, 55);
  EXPECT_EQ(ring.g, 55);
  EXPECT_EQ(ring.b, 65);
  const auto swatch = px(a, 1680, 1185, 512);
  EXPECT_EQ(swatch.r, 255);
  EXPECT_EQ(swatch.g, 60);
  EXPECT_EQ(swatch.b, 60);
  // The last legend row (y0 = 544) and the boxes: "CAPE / CIN" from row 566, "BNK LM" at row 901,
  // every value ending at x = W - 8.
  EXPECT_EQ(px(a, 1680, 1185, 551).g, 80);
  // Both ends of each range are included, and the colour has to match exactly, so blended edge
  // pixels of a glyph do not count. That makes the negative checks on the margins meaningful.
  auto any = [&](int r, int g, int b, int x0, int x1, int y0, int y1) {
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const auto c = px(a, 1680, x, y);
        if (c.r == r && c.g == g && c.b == b) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(any(100, 180, 255, 1182, 1260, 566, 587));
  EXPECT_FALSE(any(100, 180, 255, 1177, 1678, 561, 565));
  EXPECT_TRUE(any(230, 230, 230, 1600, 1671, 901, 922));
  EXPECT_FALSE(any(230, 230, 230, 1177, 1678, 924, 1118));
  EXPECT_FALSE(any(230, 230, 230, 1673, 1678, 561, 923));
}

TEST(SkewtRender, IsothermalColumnTraceAtItsAxisPlace) {
  const auto prof = chart_column(1000.0, 100.0, 50.0, [](double) { return 0.0; }, [](double) { return -30.0; },
                                 [](double) { return 0.0; }, [](double) { return 0.0; })
                        .profile();
  const auto img = st::render_skewt(prof, 1680, 1120);
  const auto t600 = px(img, 1680, 700, 831);  // x(0, 600) = 700.49, y(600) = 831.15
  // The trace is checked by thresholds, not by one colour, since a drawn line mixes with what lies
  // beneath it.
  EXPECT_GE(t600.r, 150);
  EXPECT_LE(t600.g, 80);
  EXPECT_LE(t600.b, 100);
  // The surface labels: 32F in red under x(0, 1000).
  bool red = false;
  // These rows are below the plot's bottom edge at 1082, so the red trace itself cannot satisfy
  // the search. x(0, 1000) is about 551, inside the searched columns.
  for (int y = 1086; y < 1120; ++y) {
    for (int x = 500; x < 600; ++x) {
      const auto c = px(img, 1680, x, y);
      red |= c.r == 255 && c.g == 50 && c.b == 50;
    }
  }
  EXPECT_TRUE(red);
}

TEST(SkewtRender, MissingSurfaceTemperatureDropsTheSurfaceLabels) {
  auto prof = uniform_wind_column(10.0, 0.0).profile();
  // The value is removed after the profile is built. Removed earlier, it would make the build
  // choose a higher level as its surface, and that level has a temperature.
  prof.tmpc[prof.sfc_index] = kNaN;
  ASSERT_TRUE(std::isnan(prof.tmpc[prof.sfc_index]));
  const auto img = st::render_skewt(prof, 1680, 1120);
  for (int y = 1086; y < 1120; ++y) {
    for (int x = 0; x < 1176; ++x) {
      const auto p = px(img, 1680, x, y);
      ASSERT_FALSE(p.r == 255 && p.g == 50 && p.b == 50) << x << "," << y;
      // The second label colour is gone as well, though the dewpoint is still there: a missing
      // temperature drops both labels.
      ASSERT_FALSE(p.r == 50 && p.g == 255 && p.b == 50) << x << "," << y;
    }
  }
}

TEST(SkewtRender, OmegaIsPinnedToTheMargin) {
  auto base = uniform_wind_column(10.0, 0.0);
  const auto none = st::render_skewt(base.profile(), 1680, 1120);
  const int y600 = 831;
  // Both values are beyond what the margin can show, so the bars end at its limits: upward values
  // at column 5, downward ones at 48, with the zero line at 25 between them.
  for (double omega : {2.0, -3.0}) {
    base.omega.assign(base.p.size(), omega);
    const auto img = st::render_skewt(base.profile(), 1680, 1120);
    const int pinned = omega > 0 ? 48 : 5;
    const int other = omega > 0 ? 5 : 48;
    const auto on = px(img, 1680, pinned, y600);
    EXPECT_GT(on.g, 150) << omega;
    EXPECT_LT(on.r, 60) << omega;
    const auto off = px(img, 1680, other, y600);
    const auto was = px(none, 1680, other, y600);
    // The opposite side must look just as it does without omega, so the bar grows from the zero
    // line in one direction only.
    EXPECT_EQ(off.g, was.g) << omega;
  }
  // Without omega only the zero line at x = 25.
  const auto zero = px(none, 1680, 25, y600);
  EXPECT_EQ(zero.r, zero.g);
  EXPECT_GT(zero.b, zero.r);
}

TEST(SkewtRender, BarbStaffsPointUpwind) {
  const int y500 = 749;
  auto cyan = [](Rgb c) { return c.r < 80 && c.g > 150 && c.b > 150; };
  const auto west = st::render_skewt(uniform_wind_column(20.0, 0.0).profile(), 1680, 1120);
  bool left = false, right = false;
  for (int y = y500 - 12; y <= y500 + 12; ++y) {
    // The staff points to where the wind comes from, so a west wind draws to the left. Columns
    // 1148 and 1149 belong to neither side, and paint at the foot of the staff cannot decide the
    // result.
    for (int x = 1125; x < 1148; ++x) left |= cyan(px(west, 1680, x, y));
    for (int x = 1150; x < 1176; ++x) right |= cyan(px(west, 1680, x, y));
  }
  EXPECT_TRUE(left);
  EXPECT_FALSE(right);
  const auto south = st::render_skewt(uniform_wind_column(0.0, 20.0).profile(), 1680, 1120);
  bool below = false, above = false;
  for (int x = 1140; x <= 1157; ++x) {
    // A south wind makes the staff hang below its level. Searching above it starts at row 732,
    // clear of the next barb, which ends at 728.
    for (int y = y500 + 2; y <= y500 + 22; ++y) below |= cyan(px(south, 1680, x, y));
    // The 450 hPa barb hangs down to row 728.
    for (int y = y500 - 17; y <= y500 - 2; ++y) above |= cyan(px(south, 1680, x, y));
  }
  EXPECT_TRUE(below);
  EXPECT_FALSE(above);
}

TEST(SkewtRender, MarkersAndBracketNeedTheirValues) {
  const auto g = st::SkewTGeometry::of(1680, 1120);
  st::SkewTParams sp;
  // One end of the bracket is enough to suppress it. The canvas is then still blank and is used
  // again for the drawn case.
  sp.eff_inflow_bottom = kNaN;
  sp.eff_inflow_top = 900.0;
  auto blank = Canvas::create(1680, 1120);
  auto c = Canvas::create(1680, 1120);
  st::draw_inflow_bracket(c, g, sp);
  EXPECT_EQ(c.pixels(), blank.pixels());
  sp.eff_inflow_bottom = 1000.0;
  st::draw_inflow_bracket(c, g, sp);
  EXPECT_NE(c.pixel(77, static_cast<std::uint32_t>(g.y(950.0))), blank.pixel(77, 0));

  soundkit::params::cape::ParcelResult pcl;
  pcl.lcl_pres = 1050.0;  // on the axis edge: strict bounds, no marker
  pcl.lfc_pres = kNaN;
  // The other end of the axis is excluded in the same way, and the NaN between them is skipped, so
  // all three markers stay away.
  pcl.el_pres = 100.0;
  sp.sb_parcel = pcl;
  auto m = Canvas::create(1680, 1120);
  st::draw_parcel_markers(m, g, sp);
  EXPECT_EQ(m.pixels(), blank.pixels());
  sp.sb_parcel->lcl_pres = 1049.0;
  st::draw_parcel_markers(m, g, sp);
  const auto y = static_cast<std::uint32_t>(g.y(1049.0));
  const std::uint32_t mark = m.pixel(75, y);
  EXPECT_LE(mark & 0xff, 80u);
  EXPECT_GE((mark >> 8) & 0xff, 150u);
}

TEST(SkewtRender, BadColumnsDoNotFail) {
  // One level (the profile refuses to build one, so a two-level profile is cut down).
  ChartColumn two;
  two.p = {1000.0, 900.0};
  two.z = {100.0, 1000.0};
  two.t = {20.0, 14.0};
  two.td = {10.0, 5.0};
  two.u = {5.0, 8.0};
  two.v = {5.0, 3.0};
  auto single = two.profile();
  for (auto* list : {&single.pres, &single.hght, &single.tmpc, &single.dwpc, &single.wdir, &single.wspd, &single.omeg,
                     &single.u, &single.v, &single.log10p, &single.tvrc, &single.thta, &single.thte, &single.mixr,
                     &single.relh, &single.tmwc}) {
    // Lists that are already empty stay empty; resizing them to one would add a made-up zero.
    if (list->size() > 1) list->resize(1);
  }
  // The indices must follow the cut, or the top index would point past the single remaining level.
  single.sfc_index = 0;
  single.top_index = 0;
  const auto img = st::render_skewt(single, 1680, 1120);
  const auto swatch = px(img, 1680, 1185, 512);
  EXPECT_EQ(swatch.r, 18);  // no legend without a trace
  EXPECT_EQ(swatch.b, 32);
  // 500-kt winds and non-finite values in every list.
  auto c = uniform_wind_column(500.0, -500.0);
  // Starts at 1 so that the surface level stays intact and the column can still be built; from
  // there each third level is spoiled.
  for (std::size_t i = 1; i < c.p.size(); i += 3) {
    c.t[i] = kNaN;
    c.td[i] = INFINITY;
    c.u[i] = -INFINITY;
  }
  c.omega.assign(c.p.size(), INFINITY);
  c.omega[2] = kNaN;
  c.omega[4] = 1e300;
  if (auto prof = soundkit::profile::Profile::from_uv(c.p, c.z, c.t, c.td, c.u, c.v, c.omega, {})) {
    EXPECT_EQ(st::render_skewt(*prof, 1680, 1120).size(), 7526400u);
    // Far smaller than the margins, so the plot area has no room at all, but the buffer must still
    // have 7 x 5 x 4 = 140 bytes.
    EXPECT_EQ(st::render_skewt(*prof, 7, 5).size(), 140u);
    EXPECT_TRUE(st::render_skewt(*prof, 0, 0).empty());
  }
}

}  // namespace
