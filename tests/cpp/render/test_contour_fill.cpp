// Projected filled contours: band colours from the colour scale, open bins, the mask threshold,
// isoline overlays and the error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "render/contour_fill.hpp"
#include "render/weather.hpp"

namespace corvane_render::contour_fill {
namespace {

// Builds small synthetic fields on a regular lattice and checks the polygons, line overlays and
// error texts that build_projected_contour_geometry_profile returns for them. The tests get a
// field with matching projected positions from make_case, and most pair it with the bins of
// two_colour_scale. For the band test, area_by_color reduces the polygons to one area per colour,
// so the expectations don't depend on how a band is cut into polygons. The error test copies a
// valid case, spoils one input and compares the whole message.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Rgba kBlue{0, 0, 255, 255};
const Rgba kRed{255, 0, 0, 255};

// A field on an nx x ny lattice with projected positions 1000 m apart; values from f(i, j).
struct Case {
  Field2D field;
  ProjectedDomain domain;
};

// Values and positions are appended row by row with i running fastest, so node (i, j) sits at
// index j * nx + i in all three arrays. The callable's result is narrowed to float, which keeps a
// NaN a NaN.
template <typename F>
Case make_case(std::size_t nx, std::size_t ny, F f) {
  Case c;
  c.field.name = "test";
  c.field.grid.nx = nx;
  c.field.grid.ny = ny;
  // The coordinates only need the right length here: the areas and line positions tested below
  // follow from domain.x and domain.y, not from these zeros.
  c.field.grid.lat.assign(nx * ny, 0.0f);
  c.field.grid.lon.assign(nx * ny, 0.0f);
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      c.field.values.push_back(static_cast<float>(f(i, j)));
      c.domain.x.push_back(1000.0 * static_cast<double>(i));
      c.domain.y.push_back(1000.0 * static_cast<double>(j));
    }
  }
  // Both counts must be at least 1, because nx - 1 is unsigned and would wrap at 0. A single
  // column gives an extent of zero width.
  c.domain.extent = {0, 1000.0 * (nx - 1), 0, 1000.0 * (ny - 1)};
  return c;
}

// Three thresholds bound two bins, one colour each: 0 to 10 and 10 to 20. Without a mask argument
// no value is masked.
ColorScale two_colour_scale(ExtendMode extend, std::optional<double> mask = std::nullopt) {
  return ColorScale{DiscreteColorScale{mask, {0.0, 10.0, 20.0}, {kBlue, kRed}, extend}};
}

// Shoelace formula. Index b trails a and starts at the last point, so the closing edge counts
// whether or not the ring repeats its first point. The absolute value drops the winding direction,
// and an empty ring gives 0 because the loop never runs.
double ring_area(const std::vector<XY>& ring) {
  double s = 0;
  for (std::size_t a = 0, b = ring.size() - 1; a < ring.size(); b = a++) {
    s += ring[b].x * ring[a].y - ring[a].x * ring[b].y;
  }
  return std::abs(s) / 2;
}

// Area per fill colour, keyed by the packed colour.
std::map<std::uint32_t, double> area_by_color(const ProjectedContourGeometry& g) {
  std::map<std::uint32_t, double> out;
  for (const auto& p : g.polygons) {
    EXPECT_EQ(p.role, PolygonFillRole::Generic);
    for (const auto& ring : p.rings) {
      // Areas are unsigned, so an inner ring would add to the sum instead of being taken off. This
      // suits fields whose bands have no holes, such as the straight strips of a ramp.
      out[p.color.packed()] += ring_area(ring);
    }
  }
  return out;
}

TEST(ContourFill, BandsColoursOpenBinsAndMask) {
  // A ramp from -5 to 25 along x: one km per column, 3 km per 1 value unit... 31 columns.
  const Case c = make_case(31, 4, [](std::size_t i, std::size_t) { return -5.0 + static_cast<double>(i); });
  // The contour-fill colour map interpolates the palette 8-fold: nine colours from blue to red, the
  // bin [10, 20] (lower edge half way) taking the fifth, (128, 0, 128).
  const Rgba purple{128, 0, 128, 255};
  struct Expect {
    ExtendMode extend;
    std::optional<double> mask;
    std::map<std::uint32_t, double> areas;  // km of x per colour, times 3 km of y
  };
  // The ramp reaches 0, 10 and 20 at 5, 15 and 25 km, and ends at 30 km. Each closed bin is
  // therefore 10 km wide and each open one 5 km. With Both, the lower open bin shares blue with
  // the first bin, hence 5 + 10 under one key; a mask of 10 removes the blue part.
  const Expect cases[] = {
      {ExtendMode::Neither, std::nullopt, {{kBlue.packed(), 10}, {purple.packed(), 10}}},
      {ExtendMode::Both, std::nullopt, {{kBlue.packed(), 5 + 10}, {purple.packed(), 10}, {kRed.packed(), 5}}},
      {ExtendMode::Neither, 10.0, {{purple.packed(), 10}}},
      {ExtendMode::Max, 10.0, {{purple.packed(), 10}, {kRed.packed(), 5}}},
  };
  for (const Expect& e : cases) {
    auto out = build_projected_contour_geometry_profile(c.field, c.domain, two_colour_scale(e.extend, e.mask),
                                                        {}, Rgba{0, 0, 0, 255}, 1);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(out->geometry.lines.empty());
    const auto areas = area_by_color(out->geometry);
    // The loop below visits only the expected colours, so this size check is what catches an
    // unexpected one.
    ASSERT_EQ(areas.size(), e.areas.size()) << static_cast<int>(e.extend);
    // Four rows span 3 km of y, so 10 km of x stands for 10 * 1000 * 3000 = 3e7 square metres.
    for (const auto& [color, km] : e.areas) {
      ASSERT_TRUE(areas.contains(color)) << std::hex << color;
      EXPECT_NEAR(areas.at(color), km * 1000.0 * 3000.0, 1e-3) << std::hex << color;
    }
  }
}

TEST(ContourFill, IsolinesAsTwoPointOverlays) {
  // Node values are whole numbers from 0 to 9, so levels 2.5 and 6.5 cross between nodes and never
  // run through one.
  const Case c = make_case(6, 5, [](std::size_t i, std::size_t j) { return static_cast<double>(i + j); });
  const double levels[] = {2.5, 6.5};
  auto out = build_projected_contour_geometry_profile(c.field, c.domain, two_colour_scale(ExtendMode::Both),
                                                      levels, Rgba{1, 2, 3, 255}, 0);
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->geometry.lines.empty());
  bool second_level_started = false;
  for (const auto& line : out->geometry.lines) {
    ASSERT_EQ(line.points.size(), 2u);
    EXPECT_EQ(line.width, 1u);  // width 0 is drawn as 1
    EXPECT_EQ(line.color, (Rgba{1, 2, 3, 255}));
    EXPECT_EQ(line.role, LineOverlayRole::Generic);
    // Segments come level by level: i + j = level along the line (positions are 1000 m per node).
    const double level = (line.points[0].x + line.points[0].y) / 1000.0;
    // Once a 6.5 segment has been seen, a later 2.5 segment fails the test, which pins the order
    // of the levels.
    if (std::abs(level - 6.5) < 1e-9) {
      second_level_started = true;
    } else {
      EXPECT_NEAR(level, 2.5, 1e-9);
      EXPECT_FALSE(second_level_started);
    }
  }
  EXPECT_TRUE(second_level_started);
}

TEST(ContourFill, NaNFieldAndPresetScale) {
  const Case nan_case = make_case(4, 3, [](std::size_t, std::size_t) { return kNaN; });
  const double levels[] = {1.0};
  auto empty = build_projected_contour_geometry_profile(nan_case.field, nan_case.domain,
                                                        two_colour_scale(ExtendMode::Both), levels, kRed, 2);
  // Missing values are not an error: the call succeeds with nothing to draw, whereas a NaN
  // position is refused in ErrorsInStepOrder.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->geometry.polygons.empty());
  EXPECT_TRUE(empty->geometry.lines.empty());

  const Case c = make_case(12, 9, [](std::size_t i, std::size_t j) {
    return 40.0 * std::sin(0.5 * static_cast<double>(i)) + 10.0 * static_cast<double>(j);
  });
  const WeatherPreset preset = static_cast<WeatherPreset>(0);
  auto by_preset =
      build_projected_contour_geometry_profile(c.field, c.domain, ColorScale{preset}, {}, kRed, 1);
  auto by_scale = build_projected_contour_geometry_profile(
      c.field, c.domain, ColorScale{weather_preset_scale(preset)}, {}, kRed, 1);
  ASSERT_TRUE(by_preset.has_value());
  ASSERT_TRUE(by_scale.has_value());
  // Must stop the test on a mismatch, since the loop indexes both lists with one counter.
  ASSERT_EQ(by_preset->geometry.polygons.size(), by_scale->geometry.polygons.size());
  for (std::size_t k = 0; k < by_scale->geometry.polygons.size(); ++k) {
    EXPECT_EQ(by_preset->geometry.polygons[k].color, by_scale->geometry.polygons[k].color);
    EXPECT_EQ(by_preset->geometry.polygons[k].rings, by_scale->geometry.polygons[k].rings);
  }
}

TEST(ContourFill, ErrorsInStepOrder) {
  const Case good = make_case(4, 3, [](std::size_t i, std::size_t) { return static_cast<double>(i); });
  const std::string topo = "failed to build projected contour topology: ";
  struct Bad {
    // std::function lets lambdas of different types share one array; each edits only the arguments
    // it needs.
    std::function<void(Case&, ColorScale&, std::vector<double>&)> edit;
    std::string message;
  };
  const Bad cases[] = {
      {[](Case& c, ColorScale&, std::vector<double>&) { c.domain.x.pop_back(); },
       "field grid shape does not match render layer length for projected_contour_fill_x: expected 12, got "
       "11"},
      {[](Case& c, ColorScale&, std::vector<double>&) { c.domain.y.push_back(0); },
       "field grid shape does not match render layer length for projected_contour_fill_y: expected 12, got "
       "13"},
      // A NaN node fails even where the value is NaN too.
      {[](Case& c, ColorScale&, std::vector<double>&) {
         // Index 5 on the 4 x 3 grid is column 1, row 1, so y stays 1000 in the message while x
         // reads NaN.
         c.domain.x[5] = kNaN;
         c.field.values[5] = std::numeric_limits<float>::quiet_NaN();
       },
       topo + "projected grid point at 5 was not finite: (NaN, 1000)"},
      {[](Case& c, ColorScale&, std::vector<double>&) { c.field.values.pop_back(); },
       topo + "field value count mismatch: expected 12, got 11"},
      {[](Case&, ColorScale& s, std::vector<double>&) {
         s = ColorScale{DiscreteColorScale{std::nullopt, {5.0}, {kRed}, ExtendMode::Both}};
       },
       topo + "at least two thresholds are required to form bins"},
      {[](Case&, ColorScale& s, std::vector<double>&) {
         s = ColorScale{DiscreteColorScale{std::nullopt, {0.0, kNaN}, {kRed}, ExtendMode::Both}};
       },
       topo + "level at index 1 was not finite: NaN"},
      {[](Case&, ColorScale&, std::vector<double>& l) {
         l = {2.0, 1.0};
       },
       topo + "levels must be strictly ascending; values at 0 and 1 were 2 and 1"},
  };
  for (const Bad& b : cases) {
    // A fresh copy for each entry keeps one edit from leaking into the next.
    Case c = good;
    ColorScale scale = two_colour_scale(ExtendMode::Neither);
    std::vector<double> lines;
    b.edit(c, scale, lines);
    auto out = build_projected_contour_geometry_profile(c.field, c.domain, scale, lines, kRed, 1);
    ASSERT_FALSE(out.has_value()) << b.message;
    EXPECT_EQ(out.error().message(), b.message);
  }
  // A 1 x N grid is a grid-shape error of the library.
  Case thin = make_case(1, 4, [](std::size_t, std::size_t j) { return static_cast<double>(j); });
  auto out = build_projected_contour_geometry_profile(thin.field, thin.domain,
                                                      two_colour_scale(ExtendMode::Both), {}, kRed, 1);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), topo + "grid shape must be at least 2x2, got 1x4");
}

TEST(ContourFill, RingToPointsDropsNonFinitePoints) {
  // One bad coordinate, in x or in y, drops the whole point; the remaining points keep their
  // order, so (3, 4) moves up to index 1.
  const auto pts = ring_to_points({{0, 0}, {kNaN, 1}, {2, std::numeric_limits<double>::infinity()}, {3, 4}});
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[1], (XY{3, 4}));
}

}  // namespace
}  // namespace corvane_render::contour_fill
