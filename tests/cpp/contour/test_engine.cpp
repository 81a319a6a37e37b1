// The band engine and isolines on hand-made cells and analytic fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <random>

#include <tbb/global_control.h>

#include "contour_checks.hpp"
#include "core/interrupt.hpp"
#include "corvane_test/stop_after.hpp"

namespace corvane_contour {
namespace {

using testing::check_bands;
using testing::make_field;

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

CellSample unit_cell(double z0, double z1, double z2, double z3) {
  return CellSample::from_corners({Point2{0, 0}, Point2{1, 0}, Point2{1, 1}, Point2{0, 1}}, {z0, z1, z2, z3});
}

TEST(Isolines, CaseTableAndSaddleRule) {
  struct Case {
    std::array<double, 4> z;
    double level;
    std::vector<std::array<Point2, 2>> segments;
  };
  const Case cases[] = {
      // Case 1: only c0 high, the line cuts e3 then e0.
      {{10, 0, 0, 0}, 5, {{Point2{0, 0.5}, Point2{0.5, 0}}}},
      // Case 14: the complement of case 1, same edges and order.
      {{0, 10, 10, 10}, 5, {{Point2{0, 0.5}, Point2{0.5, 0}}}},
      // Case 6: c1 and c2 high, a vertical line from e0 to e2.
      {{0, 10, 10, 0}, 2.5, {{Point2{0.25, 0}, Point2{0.25, 1}}}},
      // Case 10 with the centre (5) at the level: the high corners c1, c3 are joined through the cell.
      {{0, 10, 0, 10}, 5, {{Point2{0, 0.5}, Point2{0.5, 0}}, {Point2{1, 0.5}, Point2{0.5, 1}}}},
      // Case 10 with the centre below the level: the high corners are separated.
      {{0, 10, 0, 10}, 6, {{Point2{0.6, 0}, Point2{1, 0.4}}, {Point2{0.4, 1}, Point2{0, 0.6}}}},
      // Case 5 with the centre above the level.
      {{10, 0, 10, 0}, 4, {{Point2{0.6, 0}, Point2{1, 0.4}}, {Point2{0.4, 1}, Point2{0, 0.6}}}},
      // A level equal to every corner is case 15: no segment.
      {{3, 3, 3, 3}, 3, {}},
      {{3, 3, 3, 3}, 3.5, {}},
  };
  for (const Case& c : cases) {
    const CellSegments segs = contour_segments_for_cell(unit_cell(c.z[0], c.z[1], c.z[2], c.z[3]), c.level);
    ASSERT_EQ(segs.count, c.segments.size()) << c.level;
    for (std::size_t s = 0; s < segs.count; ++s) {
      for (std::size_t e = 0; e < 2; ++e) {
        EXPECT_NEAR(segs.segments[s][e].x, c.segments[s][e].x, 1e-12);
        EXPECT_NEAR(segs.segments[s][e].y, c.segments[s][e].y, 1e-12);
      }
    }
  }
}

// f = x * y is linear along every grid line, so each crossing point lies exactly on the level curve;
// a saddle sits at the origin, between nodes.
TEST(Isolines, SaddleFieldLiesOnLevelCurveAndChainsClose) {
  const double h = 0.25;
  const ScalarField2D field = make_field(41, 37, -5.1, -4.6, h, [](double x, double y) { return x * y; });
  auto levels = ContourLevels::create({-2.0, 0.0, 0.5, 3.0});
  ASSERT_TRUE(levels.has_value());
  const auto layers = ContourEngine::extract_isolines(field, *levels);
  ASSERT_EQ(layers.size(), 4u);
  for (const ContourLayer& layer : layers) {
    ASSERT_FALSE(layer.segments.empty()) << layer.level;
    // Endpoint degree: inside the grid every endpoint joins exactly two segment ends.
    std::map<std::pair<long long, long long>, int> degree;
    for (const ContourSegment& s : layer.segments) {
      for (Point2 p : {s.start, s.end}) {
        EXPECT_NEAR(p.x * p.y, layer.level, 1e-12 * std::max(1.0, std::abs(layer.level)) + 1e-13);
        degree[{std::llround(p.x * 1e6), std::llround(p.y * 1e6)}]++;
      }
    }
    for (const auto& [key, d] : degree) {
      const double x = key.first / 1e6;
      const double y = key.second / 1e6;
      const bool on_border = std::abs(x + 5.1) < 1e-6 || std::abs(x - 4.9) < 1e-6 ||
                             std::abs(y + 4.6) < 1e-6 || std::abs(y - 4.4) < 1e-6;
      EXPECT_EQ(d, on_border ? 1 : 2) << layer.level << " at " << x << "," << y;
    }
  }
}

// A cone: crossings lie within the linear-interpolation error (h^2/8 times the curvature) of the circle.
TEST(Isolines, ConeLiesOnCircleWithinInterpolationError) {
  const double h = 0.1;
  const ScalarField2D field =
      make_field(101, 101, -5.0, -5.0, h, [](double x, double y) { return std::hypot(x, y); });
  auto levels = ContourLevels::create({1.0, 2.5, 4.0});
  ASSERT_TRUE(levels.has_value());
  for (const ContourLayer& layer : ContourEngine::extract_isolines(field, *levels)) {
    double length = 0.0;
    for (const ContourSegment& s : layer.segments) {
      for (Point2 p : {s.start, s.end}) {
        EXPECT_NEAR(std::hypot(p.x, p.y), layer.level, h * h / (8 * layer.level) + 1e-12);
      }
      length += std::hypot(s.end.x - s.start.x, s.end.y - s.start.y);
    }
    EXPECT_NEAR(length, 2 * std::numbers::pi * layer.level, 0.01 * layer.level);
  }
}

TEST(Isolines, LayersPerLevelEvenWithoutSegmentsAndHugeLevelCounts) {
  const ScalarField2D field = make_field(20, 20, 0, 0, 1, [](double x, double y) { return x + y; });
  auto none = ContourLevels::create({-10.0, 100.0});
  ASSERT_TRUE(none.has_value());
  const auto empty = ContourEngine::extract_isolines(field, *none);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[1].level, 100.0);
  EXPECT_TRUE(empty[0].segments.empty() && empty[1].segments.empty());

  std::vector<double> many(200000);
  for (std::size_t k = 0; k < many.size(); ++k) {
    many[k] = -1.0 + 1e-4 * static_cast<double>(k);
  }
  auto levels = ContourLevels::create(many);
  ASSERT_TRUE(levels.has_value());
  const auto layers = ContourEngine::extract_isolines(field, *levels);
  ASSERT_EQ(layers.size(), many.size());
  std::size_t total = 0;
  for (const auto& l : layers) {
    total += l.segments.size();
  }
  EXPECT_GT(total, 0u);
}

TEST(Isolines, NonFiniteCornersSkipTheirCells) {
  ScalarField2D field = make_field(6, 6, 0, 0, 1, [](double x, double) { return x; });
  std::vector<double> values = field.values();
  values[2 * 6 + 2] = kNoValue;
  auto patched = ScalarField2D::create(field.grid(), values);
  ASSERT_TRUE(patched.has_value());
  auto levels = ContourLevels::create({2.5});
  ASSERT_TRUE(levels.has_value());
  const auto layers = ContourEngine::extract_isolines(*patched, *levels);
  // The line x = 2.5 crosses five cell rows; the two touching node (2, 2) are skipped.
  ASSERT_EQ(layers[0].segments.size(), 3u);
  for (const auto& s : layers[0].segments) {
    EXPECT_TRUE(s.j != 1 && s.j != 2);
  }
  auto nan_only = ScalarField2D::create(field.grid(), std::vector<double>(36, kNoValue));
  ASSERT_TRUE(nan_only.has_value());
  EXPECT_TRUE(ContourEngine::extract_isolines(*nan_only, *levels)[0].segments.empty());
  auto bins = LevelBins::with_extend({0.0, 1.0}, ExtendMode::Both);
  EXPECT_TRUE(ContourEngine::extract_filled_bands(*nan_only, *bins).polygons.empty());
}

// The extraction visits only the levels between a cell's lowest and highest corner, found from the
// previous cell's first level: it must equal every level tried on every cell, in order, also where
// values sit exactly on levels, repeat across neighbours, jump over many levels or are NaN.
TEST(Isolines, EngineEqualsEveryLevelOnEveryCell) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr std::size_t nx = 17;
  constexpr std::size_t ny = 13;
  auto levels = ContourLevels::create({-1.0, 0.0, 0.5, 1.0, 1.5, 2.0, 3.5, 7.0});
  ASSERT_TRUE(levels.has_value());
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<Point2> points(nx * ny);
    std::vector<double> values(nx * ny);
    for (std::size_t k = 0; k < nx * ny; ++k) {
      points[k] = {static_cast<double>(k % nx) + 0.3 * unit(rng),
                   static_cast<double>(k / nx) + 0.3 * unit(rng)};
      const double u = unit(rng);
      values[k] = trial % 2 == 0 ? std::floor(u * 9) * 0.5 - 0.5 : -2.0 + 10.0 * u * u;
      if (unit(rng) < 0.03) {
        values[k] = kNoValue;
      }
    }
    auto grid = ProjectedGrid::create(nx, ny, points);
    auto field = ScalarField2D::create(*grid, values);
    ASSERT_TRUE(field.has_value());
    const auto layers = ContourEngine::extract_isolines(*field, *levels);
    ASSERT_EQ(layers.size(), levels->values().size());
    for (std::size_t l = 0; l < layers.size(); ++l) {
      std::vector<ContourSegment> expected;
      for (std::size_t j = 0; j + 1 < ny; ++j) {
        for (std::size_t i = 0; i + 1 < nx; ++i) {
          const auto z = *field->cell_values(i, j);
          if (!std::all_of(z.begin(), z.end(), [](double v) { return std::isfinite(v); })) {
            continue;
          }
          const CellSegments segs = contour_segments_for_cell(
              CellSample::from_corners(*field->grid().cell_corners(i, j), z), levels->values()[l]);
          for (std::size_t s = 0; s < segs.count; ++s) {
            expected.push_back(ContourSegment{segs.segments[s][0], segs.segments[s][1], i, j});
          }
        }
      }
      ASSERT_EQ(layers[l].segments.size(), expected.size()) << trial << " " << l;
      for (std::size_t k = 0; k < expected.size(); ++k) {
        const ContourSegment& a = layers[l].segments[k];
        ASSERT_TRUE(a.start == expected[k].start && a.end == expected[k].end && a.i == expected[k].i &&
                    a.j == expected[k].j)
            << trial << " " << l << " " << k;
      }
    }
  }
}

TEST(ClipPolygon, SidesAndCrossingValues) {
  const std::vector<SampleVertex> tri{{{0, 0}, 0}, {{4, 0}, 8}, {{0, 4}, 4}};
  std::vector<SampleVertex> out;
  clip_polygon(tri, ClipSide::AtLeast, 4, out);
  // The walk starts at the edge from the last vertex; the crossing on (0,4)->(0,0) sits on (0,4)
  // itself and is emitted besides the vertex (sanitising removes such repeats later).
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].p, (Point2{0, 4}));
  EXPECT_EQ(out[1].p, (Point2{2, 0}));
  EXPECT_EQ(out[1].v, 4);
  EXPECT_EQ(out[2].p, (Point2{4, 0}));
  EXPECT_EQ(out[3].p, (Point2{0, 4}));
  clip_polygon(tri, ClipSide::Below, 4, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].p, (Point2{0, 4}));
  EXPECT_EQ(out[1].p, (Point2{0, 0}));
  EXPECT_EQ(out[2].p, (Point2{2, 0}));
  clip_polygon(tri, ClipSide::AtMost, -1, out);
  EXPECT_TRUE(out.empty());
  clip_polygon({}, ClipSide::AtMost, 0, out);
  EXPECT_TRUE(out.empty());
}

TEST(MergeFragments, SharedEdgesVanishAndOpenChainsAreDropped) {
  // Two triangles sharing the diagonal (0,0)-(1,1) become one square.
  const auto merged = merge_fragments({{{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 1}, {0, 1}}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].exterior.size(), 4u);
  EXPECT_NEAR(std::abs(ring_area(merged[0].exterior)), 1.0, 1e-15);
  EXPECT_TRUE(merged[0].holes.empty());
  // Two disjoint triangles stay two polygons.
  EXPECT_EQ(merge_fragments({{{0, 0}, {1, 0}, {1, 1}}, {{5, 5}, {6, 5}, {6, 6}}}).size(), 2u);
  // Degenerate and repeated-point fragments are dropped.
  EXPECT_TRUE(merge_fragments({{{0, 0}, {1, 1}, {2, 2}}, {{0, 0}, {0, 0}, {1, 0}}}).empty());
  // A fan of triangles around a centre joins into its rim, traced from the first fragment's first
  // rim edge; few edges are matched pairwise and many through a table, with the same result. A
  // triangle given three times has every edge repeated, so its rim edge vanishes with the spokes it
  // shares: the rim is left open and yields nothing.
  for (std::size_t m : {6u, 12u}) {
    std::vector<Point2> rim;
    for (std::size_t k = 0; k < m; ++k) {
      const double a = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(m);
      rim.push_back({3.0 + std::cos(a), -1.0 + std::sin(a)});
    }
    std::vector<std::vector<Point2>> fan;
    for (std::size_t k = 0; k < m; ++k) {
      fan.push_back({{3.0, -1.0}, rim[k], rim[(k + 1) % m]});
    }
    const auto joined = merge_fragments(fan);
    ASSERT_EQ(joined.size(), 1u) << m;
    EXPECT_EQ(joined[0].exterior, Ring(rim)) << m;
    fan.push_back(fan[1]);
    fan.push_back(fan[1]);
    EXPECT_TRUE(merge_fragments(fan).empty()) << m;
  }
}

TEST(FilledBands, WholeCellShortcutAndSplitCells) {
  // Constant field at a threshold: every cell lies wholly in the bin that starts there.
  const ScalarField2D flat = make_field(4, 3, 0, 0, 1, [](double, double) { return 10.0; });
  auto bins = LevelBins::with_extend({0.0, 10.0, 20.0}, ExtendMode::Neither);
  ASSERT_TRUE(bins.has_value());
  const FillTopology topo = ContourEngine::extract_filled_bands(flat, *bins);
  ASSERT_EQ(topo.polygons.size(), 6u);
  for (const BandPolygon& p : topo.polygons) {
    EXPECT_EQ(p.bin_index, 1u);
    EXPECT_EQ(p.polygon.exterior.size(), 4u);
  }
  EXPECT_EQ(topo.polygons[4].i, 1u);
  EXPECT_EQ(topo.polygons[4].j, 1u);

  // One cell crossed by a single band boundary: one polygon per bin, in bin order.
  const ScalarField2D ramp = make_field(2, 2, 0, 0, 1, [](double x, double) { return 20 * x; });
  const FillTopology split = ContourEngine::extract_filled_bands(ramp, *bins);
  ASSERT_EQ(split.polygons.size(), 2u);
  EXPECT_EQ(split.polygons[0].bin_index, 0u);
  EXPECT_EQ(split.polygons[1].bin_index, 1u);
  EXPECT_NEAR(std::abs(ring_area(split.polygons[0].polygon.exterior)), 0.5, 1e-12);
  EXPECT_NEAR(std::abs(ring_area(split.polygons[1].polygon.exterior)), 0.5, 1e-12);

  // A cell of zero area yields nothing.
  auto grid = ProjectedGrid::create(2, 2, {{0, 0}, {1, 0}, {1, 0}, {0, 0}});
  auto thin = ScalarField2D::create(*grid, {5, 5, 5, 5});
  EXPECT_TRUE(ContourEngine::extract_filled_bands(*thin, *bins).polygons.empty());
}

// The polygon list keeps runs of whole cells apart from explicit rings: reading it in order, by
// index and as a vector must give the same polygons, also after the field it came from is gone, and
// across runs broken by split cells, NaN cells, row ends, blocks of rows and a whole cell that lost
// a corner to the point tolerance.
TEST(FilledBands, PolygonListReadsAlikeEveryWayAndOutlivesItsField) {
  constexpr std::size_t nx = 15;
  constexpr std::size_t ny = 29;
  std::vector<Point2> points;
  std::vector<double> values;
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      points.push_back({static_cast<double>(i), static_cast<double>(j)});
      // Plateaus (long runs of whole cells in one bin) with steps between them.
      values.push_back(std::floor((static_cast<double>(i) + 2.0 * static_cast<double>(j)) / 9.0));
    }
  }
  values[5 * nx + 7] = kNoValue;
  // Node (3, 12) within the tolerance of node (4, 12): cell (3, 12) keeps three distinct corners.
  points[12 * nx + 3] = {4.0 - 4e-10, 12.0};
  values[12 * nx + 3] = values[12 * nx + 4];
  std::optional<FillTopology> topo;
  std::vector<Polygon> by_index;
  {
    auto grid = ProjectedGrid::create(nx, ny, points);
    ASSERT_TRUE(grid.has_value());
    auto field = ScalarField2D::create(std::move(*grid), values);
    ASSERT_TRUE(field.has_value());
    // Grids share their positions; one moved from still has them.
    EXPECT_EQ(grid->points(), points);
    auto bins = LevelBins::with_extend({0.5, 1.5, 2.5, 3.5, 4.5}, ExtendMode::Both);
    ASSERT_TRUE(bins.has_value());
    topo = ContourEngine::extract_filled_bands(*field, *bins);
    bool three_point_whole_cell = false;
    std::size_t whole = 0;
    for (std::size_t k = 0; k < topo->polygons.size(); ++k) {
      const BandPolygon p = topo->polygons[k];
      by_index.push_back(p.polygon);
      const auto corners = *field->grid().cell_corners(p.i, p.j);
      whole += p.polygon.exterior == Ring(corners.data(), 4) ? 1 : 0;
      three_point_whole_cell |= p.i == 3 && p.j == 12 && p.polygon.exterior.size() == 3;
    }
    EXPECT_TRUE(three_point_whole_cell);
    EXPECT_GT(whole, topo->polygons.size() / 2);
    EXPECT_LT(whole, topo->polygons.size());
  }
  const FillTopology copy = *topo;
  topo.reset();
  {
    // The storage of lists that have gone is written by the next extractions, while lists still
    // alive (the copy) keep theirs; a list assigned over gives its storage up as well.
    const ScalarField2D other =
        make_field(nx, ny, 0, 0, 1.0, [](double x, double y) { return 0.3 * x - 0.2 * y + 0.1 * x * y; });
    auto bins = LevelBins::with_extend({-3, -1, 0, 1, 2, 30}, ExtendMode::Both);
    ASSERT_TRUE(bins.has_value());
    FillTopology again = ContourEngine::extract_filled_bands(other, *bins);
    const std::vector<BandPolygon> first = again.polygons.to_vector();
    again = ContourEngine::extract_filled_bands(other, *bins);
    ASSERT_EQ(again.polygons.size(), first.size());
    for (std::size_t n = 0; n < first.size(); ++n) {
      ASSERT_EQ(again.polygons[n].polygon.exterior, first[n].polygon.exterior) << n;
    }
  }
  ASSERT_EQ(copy.polygons.size(), by_index.size());
  std::size_t k = 0;
  std::size_t last_cell = 0;
  for (const BandPolygon& p : copy.polygons) {
    ASSERT_LT(k, by_index.size());
    EXPECT_EQ(p.polygon.exterior, by_index[k].exterior) << k;
    EXPECT_TRUE(p.polygon.holes.empty());
    // Production order: cells in traversal order.
    EXPECT_GE(p.j * nx + p.i, last_cell);
    last_cell = p.j * nx + p.i;
    ++k;
  }
  EXPECT_EQ(k, by_index.size());
  const std::vector<BandPolygon> all = copy.polygons.to_vector();
  ASSERT_EQ(all.size(), by_index.size());
  for (std::size_t n = 0; n < all.size(); ++n) {
    EXPECT_EQ(all[n].polygon.exterior, by_index[n].exterior) << n;
  }
  const FillTopology none;
  EXPECT_TRUE(none.polygons.empty());
  EXPECT_TRUE(none.polygons.begin() == none.polygons.end());
}

// A linear field is reproduced exactly by the triangles, so band areas are exact.
TEST(FilledBands, LinearFieldGivesExactBandAreas) {
  const ScalarField2D field = make_field(21, 11, 0, 0, 0.5, [](double x, double) { return x; });
  auto bins = LevelBins::with_extend({1.0, 2.3, 7.75, 9.0}, ExtendMode::Both);
  ASSERT_TRUE(bins.has_value());
  const FillTopology topo = ContourEngine::extract_filled_bands(field, *bins);
  std::vector<double> area(topo.bins.size(), 0.0);
  for (const BandPolygon& p : topo.polygons) {
    area[p.bin_index] += std::abs(ring_area(p.polygon.exterior));
  }
  const double expected[] = {1.0 * 5, 1.3 * 5, 5.45 * 5, 1.25 * 5, 1.0 * 5};
  for (std::size_t b = 0; b < 5; ++b) {
    EXPECT_NEAR(area[b], expected[b], 1e-9) << b;
  }
}

struct AnalyticCase {
  const char* name;
  std::function<double(double, double)> f;
  std::vector<double> thresholds;
  ExtendMode mode;
  bool tiles;  // thresholds span the field or the bins are open on both sides
};

TEST(FilledBands, AnalyticFieldsTileTheGridWithoutOverlap) {
  const AnalyticCase cases[] = {
      {"cone both",
       [](double x, double y) { return std::hypot(x, y); },
       {0.5, 1, 1.5, 2, 3, 4},
       ExtendMode::Both,
       true},
      {"saddle covering",
       [](double x, double y) { return x * y; },
       {-30, -3, -1, 0, 0.5, 2, 30},
       ExtendMode::Neither,
       true},
      {"waves max",
       [](double x, double y) { return std::sin(x) * std::cos(1.3 * y) + 0.1 * x; },
       {-1, -0.5, 0, 0.25, 0.5},
       ExtendMode::Max,
       false},
      {"waves min",
       [](double x, double y) { return std::sin(x) * std::cos(1.3 * y) + 0.1 * x; },
       {-0.5, 0, 0.25, 0.5},
       ExtendMode::Min,
       false},
      {"waves neither",
       [](double x, double y) { return std::sin(x) * std::cos(1.3 * y) + 0.1 * x; },
       {-0.5, 0, 0.25, 0.5},
       ExtendMode::Neither,
       false},
      {"waves both",
       [](double x, double y) { return std::sin(x) * std::cos(1.3 * y) + 0.1 * x; },
       {-0.5, 0, 0.25, 0.5},
       ExtendMode::Both,
       true},
  };
  for (const AnalyticCase& c : cases) {
    // A slightly sheared grid so that cells are general quadrilaterals.
    ScalarField2D base = make_field(61, 53, -5.03, -4.71, 0.17, c.f);
    std::vector<Point2> pts = base.grid().points();
    for (Point2& p : pts) {
      p.x += 0.05 * p.y;
    }
    auto grid = ProjectedGrid::create(61, 53, pts);
    ASSERT_TRUE(grid.has_value());
    auto field = ScalarField2D::create(*grid, base.values());
    auto bins = LevelBins::with_extend(c.thresholds, c.mode);
    ASSERT_TRUE(bins.has_value());
    const FillTopology topo = ContourEngine::extract_filled_bands(*field, *bins);
    const auto report = check_bands(*field, topo);
    EXPECT_GT(report.samples, 10000u) << c.name;
    EXPECT_EQ(report.sample_failures, 0u) << c.name;
    if (c.tiles) {
      EXPECT_NEAR(report.polygon_area, report.cell_area, 1e-6 * report.cell_area) << c.name;
    } else {
      EXPECT_LT(report.polygon_area, report.cell_area * (1 - 1e-3)) << c.name;
    }
    for (const BandPolygon& p : topo.polygons) {
      EXPECT_TRUE(p.polygon.holes.empty());
    }
  }
}

TEST(FilledBands, NaNPatchCellsGetNothingAndTheRestStillTiles) {
  ScalarField2D base =
      make_field(30, 20, 0, 0, 1, [](double x, double y) { return std::sin(0.3 * x) + 0.1 * y; });
  std::vector<double> values = base.values();
  for (std::size_t j = 5; j < 9; ++j) {
    for (std::size_t i = 10; i < 15; ++i) {
      values[j * 30 + i] = kNoValue;
    }
  }
  values[0] = std::numeric_limits<double>::infinity();
  auto field = ScalarField2D::create(base.grid(), values);
  auto bins = LevelBins::with_extend({-0.5, 0.0, 0.5, 1.0}, ExtendMode::Both);
  const FillTopology topo = ContourEngine::extract_filled_bands(*field, *bins);
  const auto report = check_bands(*field, topo);
  EXPECT_EQ(report.polygons_in_bad_cells, 0u);
  EXPECT_EQ(report.sample_failures, 0u);
  EXPECT_NEAR(report.polygon_area, report.cell_area, 1e-9 * report.cell_area);
  EXPECT_EQ(report.cell_area, 29.0 * 19.0 - 6 * 5 - 1);
}

}  // namespace
}  // namespace corvane_contour

namespace corvane_contour {
namespace {

// The engine's cell loop against a plain composition of the public steps, with the overlap rule
// written out per bin: same polygons, same order, same bits.
TEST(FilledBands, EngineEqualsStepByStepComposition) {
  const ScalarField2D field = testing::make_field(23, 19, -3.3, -2.9, 0.31, [](double x, double y) {
    return std::sin(1.7 * x) * std::cos(y) + 0.2 * x * y;
  });
  for (ExtendMode mode : {ExtendMode::Neither, ExtendMode::Min, ExtendMode::Max, ExtendMode::Both}) {
    auto bins = LevelBins::with_extend({-0.8, -0.3, 0.0, 0.1, 0.45, 0.9}, mode);
    ASSERT_TRUE(bins.has_value());
    std::vector<BandPolygon> expected;
    for (std::size_t j = 0; j + 1 < field.grid().ny(); ++j) {
      for (std::size_t i = 0; i + 1 < field.grid().nx(); ++i) {
        const CellSample s =
            CellSample::from_corners(*field.grid().cell_corners(i, j), *field.cell_values(i, j));
        double lo = s.center.v, hi = s.center.v;
        for (const auto& c : s.corners) {
          lo = std::min(lo, c.v);
          hi = std::max(hi, c.v);
        }
        std::vector<const LevelBin*> overlapping;
        for (const LevelBin& b : bins->bins()) {
          const bool lower_ok =
              b.lower.kind == BinBound::Kind::NegInfinity || (b.lower.is_finite() && b.lower.value <= hi);
          const bool upper_ok =
              b.upper.kind == BinBound::Kind::PosInfinity ||
              (b.upper.is_finite() && (b.include_upper ? b.upper.value >= lo : b.upper.value > lo));
          if (lower_ok && upper_ok) {
            overlapping.push_back(&b);
          }
        }
        if (overlapping.size() == 1 && s.all_values_in_bin(*overlapping[0])) {
          expected.push_back(BandPolygon{Polygon{s.full_cell_polygon(), {}}, overlapping[0]->index, i, j});
          continue;
        }
        for (const LevelBin* b : overlapping) {
          for (Polygon& p : merge_fragments(band_fragments_for_cell(s, *b))) {
            expected.push_back(BandPolygon{std::move(p), b->index, i, j});
          }
        }
      }
    }
    const FillTopology topo = ContourEngine::extract_filled_bands(field, *bins);
    ASSERT_EQ(topo.polygons.size(), expected.size()) << static_cast<int>(mode);
    {
      // One worker takes the serial path; the result must not depend on it.
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      const FillTopology serial = ContourEngine::extract_filled_bands(field, *bins);
      ASSERT_EQ(serial.polygons.size(), topo.polygons.size());
      for (std::size_t k = 0; k < serial.polygons.size(); ++k) {
        EXPECT_EQ(serial.polygons[k].polygon.exterior, topo.polygons[k].polygon.exterior);
      }
    }
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(topo.polygons[k].bin_index, expected[k].bin_index);
      EXPECT_EQ(topo.polygons[k].i, expected[k].i);
      EXPECT_EQ(topo.polygons[k].j, expected[k].j);
      EXPECT_EQ(topo.polygons[k].polygon.exterior, expected[k].polygon.exterior) << k;
    }
  }
}

// The bands as the plain composition of the public steps: the overlap rule written out per bin, the
// whole-cell case, and otherwise fragments straight from clip_polygon (every triangle clipped at every
// finite bound) joined by merge_fragments. Cells with a non-finite corner give nothing.
std::vector<BandPolygon> composed_bands(const ScalarField2D& field, const LevelBins& bins) {
  std::vector<BandPolygon> expected;
  for (std::size_t j = 0; j + 1 < field.grid().ny(); ++j) {
    for (std::size_t i = 0; i + 1 < field.grid().nx(); ++i) {
      const auto values = *field.cell_values(i, j);
      if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
        continue;
      }
      const CellSample s = CellSample::from_corners(*field.grid().cell_corners(i, j), values);
      double lo = s.center.v, hi = s.center.v;
      for (const auto& c : s.corners) {
        lo = std::min(lo, c.v);
        hi = std::max(hi, c.v);
      }
      std::vector<const LevelBin*> overlapping;
      for (const LevelBin& b : bins.bins()) {
        const bool lower_ok = !b.lower.is_finite() || b.lower.value <= hi;
        const bool upper_ok =
            !b.upper.is_finite() || (b.include_upper ? b.upper.value >= lo : b.upper.value > lo);
        if (lower_ok && upper_ok) {
          overlapping.push_back(&b);
        }
      }
      if (overlapping.size() == 1 && s.all_values_in_bin(*overlapping[0])) {
        std::vector<Point2> ring = s.full_cell_polygon();
        sanitize_ring(ring);
        if (ring.size() >= 3 && !ring_is_degenerate(ring)) {
          expected.push_back(BandPolygon{Polygon{ring, {}}, overlapping[0]->index, i, j});
        }
        continue;
      }
      // Fragments straight from clip_polygon, every triangle clipped at every finite bound.
      for (const LevelBin* b : overlapping) {
        std::vector<std::vector<Point2>> fragments;
        for (std::size_t k = 0; k < 4; ++k) {
          std::vector<SampleVertex> poly{s.corners[k], s.corners[(k + 1) % 4], s.center};
          std::vector<SampleVertex> clipped;
          if (b->lower.is_finite()) {
            clip_polygon(poly, ClipSide::AtLeast, b->lower.value, clipped);
            poly.swap(clipped);
          }
          if (poly.size() >= 3 && b->upper.is_finite()) {
            clip_polygon(poly, b->include_upper ? ClipSide::AtMost : ClipSide::Below, b->upper.value,
                         clipped);
            poly.swap(clipped);
          }
          if (poly.size() < 3) {
            continue;
          }
          std::vector<Point2> ring;
          for (const SampleVertex& v : poly) {
            ring.push_back(v.p);
          }
          sanitize_ring(ring);
          if (ring.size() >= 3 && !ring_is_degenerate(ring)) {
            fragments.push_back(ring);
          }
        }
        for (Polygon& p : merge_fragments(fragments)) {
          expected.push_back(BandPolygon{std::move(p), b->index, i, j});
        }
      }
    }
  }
  return expected;
}

// Split cells take their polygons from tables of the cases of which side of each bound the five
// values lie on. Every pattern of corner values from a ladder that falls below, on and between the
// thresholds (so every case the centre can take with them), on a square, a skewed and a turned-over
// cell far from the origin, with one threshold and with three bins cutting the cell, in every extend
// mode: the engine must equal the composition of the public steps bit for bit.
TEST(FilledBands, EveryValuePatternOfACellEqualsTheComposition) {
  const double ladder[] = {0.2, 1.0, 1.3, 2.0, 2.6, 3.0, 3.4};
  const std::array<std::array<Point2, 4>, 3> cells{{
      {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
      {{{-2.7e6, 4.1e6}, {-2.697e6, 4.1004e6}, {-2.6968e6, 4.1031e6}, {-2.7001e6, 4.1027e6}}},
      {{{0.3, 0.1}, {0.05, 0.9}, {1.2, 1.1}, {1.0, 0.2}}},
  }};
  const std::vector<std::vector<double>> thresholds{{2.0, 2.2}, {1.0, 2.0, 3.0}};
  const ExtendMode modes[] = {ExtendMode::Neither, ExtendMode::Min, ExtendMode::Max, ExtendMode::Both};
  std::size_t split = 0;
  for (const auto& corners : cells) {
    for (const auto& th : thresholds) {
      for (ExtendMode mode : modes) {
        auto bins = LevelBins::with_extend(th, mode);
        ASSERT_TRUE(bins.has_value());
        for (std::size_t pattern = 0; pattern < 7 * 7 * 7 * 7; ++pattern) {
          std::size_t code = pattern;
          std::array<double, 4> z{};
          for (double& v : z) {
            v = ladder[code % 7];
            code /= 7;
          }
          // Node order is row-major: (0, 0), (1, 0), (0, 1), (1, 1).
          auto grid = ProjectedGrid::create(2, 2, {corners[0], corners[1], corners[3], corners[2]});
          auto field = ScalarField2D::create(*grid, {z[0], z[1], z[3], z[2]});
          ASSERT_TRUE(field.has_value());
          const std::vector<BandPolygon> expected = composed_bands(*field, *bins);
          const FillTopology topo = ContourEngine::extract_filled_bands(*field, *bins);
          ASSERT_EQ(topo.polygons.size(), expected.size()) << pattern;
          for (std::size_t k = 0; k < expected.size(); ++k) {
            ASSERT_EQ(topo.polygons[k].bin_index, expected[k].bin_index) << pattern;
            ASSERT_EQ(topo.polygons[k].polygon.exterior, expected[k].polygon.exterior) << pattern << " " << k;
          }
          split += expected.size() > 1 ? 1 : 0;
        }
      }
    }
  }
  EXPECT_GT(split, 20000u);
}

// Cells about as wide as the 1e-9 point tolerance, with jittered corners and values on a coarse
// ladder that often hits a threshold exactly: the cases where clipping shortcuts, repeated points and
// too-short edges decide the result. The engine must still equal the composition of the public
// steps, with the fragments built from clip_polygon itself.
TEST(FilledBands, EngineEqualsCompositionOnToleranceSizedCells) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  {
    // A triangle whose values all sit on or inside a bin's included top threshold lies wholly in
    // the bin. Corners 3, 3, 3.5, 2.5 (centre 3) in [2.5, 3]: the triangles (3, 3, 3) and
    // (2.5, 3, 3) count whole (0.25 each), the one of 3.5 and 2.5 half (0.125), the last nothing.
    auto grid = ProjectedGrid::create(2, 2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}});
    auto field = ScalarField2D::create(*grid, {3, 3, 2.5, 3.5});
    auto top = LevelBins::with_extend({0.5, 1.0, 1.7, 2.5, 3.0}, ExtendMode::Neither);
    ASSERT_TRUE(field.has_value() && top.has_value());
    double area = 0.0;
    for (const BandPolygon& p : ContourEngine::extract_filled_bands(*field, *top).polygons) {
      area += std::abs(ring_area(p.polygon.exterior));
    }
    EXPECT_NEAR(area, 0.625, 1e-12);
  }
  const ExtendMode modes[] = {ExtendMode::Neither, ExtendMode::Min, ExtendMode::Max, ExtendMode::Both};
  constexpr std::size_t n = 6;
  for (int trial = 0; trial < 400; ++trial) {
    auto bins = LevelBins::with_extend({0.5, 1.0, 1.7, 2.5, 3.0}, modes[trial % 4]);
    ASSERT_TRUE(bins.has_value());
    const double h = 1e-9 * (0.6 + unit(rng));
    std::vector<Point2> points(n * n);
    std::vector<double> values(n * n);
    for (std::size_t k = 0; k < n * n; ++k) {
      points[k] = {h * static_cast<double>(k % n) + 0.2 * h * (unit(rng) - 0.5),
                   h * static_cast<double>(k / n) + 0.2 * h * (unit(rng) - 0.5)};
      values[k] = std::floor(unit(rng) * 8) * 0.5;
    }
    auto grid = ProjectedGrid::create(n, n, points);
    ASSERT_TRUE(grid.has_value());
    auto field = ScalarField2D::create(*grid, values);
    ASSERT_TRUE(field.has_value());
    const std::vector<BandPolygon> expected = composed_bands(*field, *bins);
    const FillTopology topo = ContourEngine::extract_filled_bands(*field, *bins);
    ASSERT_EQ(topo.polygons.size(), expected.size()) << trial;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      ASSERT_EQ(topo.polygons[k].bin_index, expected[k].bin_index) << trial;
      ASSERT_EQ(topo.polygons[k].polygon.exterior, expected[k].polygon.exterior) << trial << " " << k;
    }
  }
}

// Split cells are merged by following the fragments around the cell, which must give what the
// general merge gives, bit for bit, or hand the cell to it. Ordinary-sized cells at the scales of
// grid indices, degrees and projected metres (far from the origin, where point keys round coarsely),
// jittered until some are skewed, non-convex or turned over, with values that often sit exactly on
// a threshold or repeat across a cell, and a few NaN corners.
TEST(FilledBands, EngineEqualsCompositionOnSkewedCellsAndValuesOnThresholds) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const ExtendMode modes[] = {ExtendMode::Neither, ExtendMode::Min, ExtendMode::Max, ExtendMode::Both};
  struct Scale {
    double h;
    double x0;
    double y0;
  };
  const Scale scales[] = {{1.0, 0.0, 0.0}, {0.03, -101.7, 36.2}, {3000.0, -2.7e6, 4.1e6}};
  constexpr std::size_t nx = 9;
  constexpr std::size_t ny = 7;
  std::size_t split_polygons = 0;
  for (int trial = 0; trial < 600; ++trial) {
    auto bins = LevelBins::with_extend({0.5, 1.0, 1.7, 2.5, 3.0}, modes[trial % 4]);
    ASSERT_TRUE(bins.has_value());
    const Scale& sc = scales[trial % 3];
    const double jitter = (trial / 3) % 2 == 0 ? 0.1 : 0.9;
    std::vector<Point2> points(nx * ny);
    std::vector<double> values(nx * ny);
    for (std::size_t k = 0; k < nx * ny; ++k) {
      points[k] = {sc.x0 + sc.h * (static_cast<double>(k % nx) + jitter * (unit(rng) - 0.5)),
                   sc.y0 + sc.h * (static_cast<double>(k / nx) + jitter * (unit(rng) - 0.5))};
      const double u = unit(rng);
      values[k] = trial % 2 == 0 ? std::floor(u * 8) * 0.5 : 3.5 * u;
      if (unit(rng) < 0.01) {
        values[k] = kNoValue;
      }
    }
    auto grid = ProjectedGrid::create(nx, ny, points);
    ASSERT_TRUE(grid.has_value());
    auto field = ScalarField2D::create(*grid, values);
    ASSERT_TRUE(field.has_value());
    const std::vector<BandPolygon> expected = composed_bands(*field, *bins);
    const FillTopology topo = ContourEngine::extract_filled_bands(*field, *bins);
    ASSERT_EQ(topo.polygons.size(), expected.size()) << trial;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      ASSERT_EQ(topo.polygons[k].bin_index, expected[k].bin_index) << trial;
      ASSERT_EQ(topo.polygons[k].i, expected[k].i) << trial;
      ASSERT_EQ(topo.polygons[k].j, expected[k].j) << trial;
      ASSERT_EQ(topo.polygons[k].polygon.exterior, expected[k].polygon.exterior) << trial << " " << k;
      split_polygons += expected[k].polygon.exterior.size() != 4 ? 1 : 0;
    }
  }
  EXPECT_GT(split_polygons, 10000u);
  // Values near the largest double: a cell's centre or a crossing can overflow, and the result is
  // still the composition's.
  for (double big : {1e308, 1.7e308}) {
    auto grid =
        ProjectedGrid::create(3, 3, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}});
    auto field = ScalarField2D::create(*grid, {big, -big, 0.0, -big, big, 1.0, 2.0, big, -big});
    auto bins = LevelBins::with_extend({-1e307, 0.5, 1e307}, ExtendMode::Both);
    ASSERT_TRUE(field.has_value() && bins.has_value());
    const std::vector<BandPolygon> expected = composed_bands(*field, *bins);
    const FillTopology topo = ContourEngine::extract_filled_bands(*field, *bins);
    ASSERT_EQ(topo.polygons.size(), expected.size()) << big;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(topo.polygons[k].bin_index, expected[k].bin_index) << big;
      EXPECT_EQ(topo.polygons[k].polygon.exterior.size(), expected[k].polygon.exterior.size())
          << big << " " << k;
      for (std::size_t p = 0; p < expected[k].polygon.exterior.size(); ++p) {
        const Point2 a = topo.polygons[k].polygon.exterior[p];
        const Point2 b = expected[k].polygon.exterior[p];
        // NaN points compare by their bits.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.x), std::bit_cast<std::uint64_t>(b.x)) << big << " " << k;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.y), std::bit_cast<std::uint64_t>(b.y)) << big << " " << k;
      }
    }
  }
}

// Both extractions ask once per block of eight cell rows (never per cell) and, told to stop, throw
// Interrupted instead of returning part of the field; with nobody asking them to stop they return
// what they return without any poll.
TEST(Stopping, ExtractionsAskPerBlockOfRowsAndStopWhenTold) {
  const std::size_t nx = 400, ny = 161;  // 160 cell rows: 20 blocks
  const ScalarField2D field = make_field(nx, ny, 0.0, 0.0, 1.0, [](double x, double y) {
    return 50.0 + 40.0 * std::sin(x / 17.0) * std::cos(y / 11.0);
  });
  auto bins = LevelBins::with_extend({0, 20, 40, 60, 80, 100}, ExtendMode::Both);
  auto levels = ContourLevels::create({10, 30, 50, 70, 90});
  ASSERT_TRUE(bins && levels);
  const FillTopology bands = ContourEngine::extract_filled_bands(field, *bins);
  const std::vector<ContourLayer> lines = ContourEngine::extract_isolines(field, *levels);
  const std::size_t blocks = (ny - 1 + 7) / 8;

  const auto run_bands = [&] { return ContourEngine::extract_filled_bands(field, *bins); };
  const auto run_lines = [&] { return ContourEngine::extract_isolines(field, *levels); };
  {
    // One worker: every block is asked about on the calling thread.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    corvane_test::StopAfter counting(0);
    const FillTopology again = run_bands();
    EXPECT_EQ(counting.asks(), blocks);
    const std::vector<ContourLayer> lines_again = run_lines();
    EXPECT_EQ(counting.asks(), 2 * blocks);
    ASSERT_EQ(again.polygons.size(), bands.polygons.size());
    auto a = again.polygons.begin();
    for (const BandPolygon& b : bands.polygons) {
      EXPECT_EQ((*a).polygon.exterior, b.polygon.exterior);
      ++a;
    }
    ASSERT_EQ(lines_again.size(), lines.size());
    for (std::size_t l = 0; l < lines.size(); ++l) EXPECT_EQ(lines_again[l].segments.size(), lines[l].segments.size());
  }
  struct Case {
    const char* what;
    std::size_t stop_on;
    bool one_worker;
  };
  for (const Case c : {Case{"first block", 1, false}, Case{"a later block", 5, true}, Case{"last block", blocks, true}}) {
    std::optional<tbb::global_control> one;
    if (c.one_worker) one.emplace(tbb::global_control::max_allowed_parallelism, 1);
    {
      corvane_test::StopAfter stop(c.stop_on);
      EXPECT_THROW(run_bands(), corvane_core::Interrupted) << c.what;
      if (c.one_worker) {
        EXPECT_EQ(stop.asks(), c.stop_on) << c.what;
      }
    }
    {
      corvane_test::StopAfter stop(c.stop_on);
      EXPECT_THROW(run_lines(), corvane_core::Interrupted) << c.what;
    }
  }
}

}  // namespace
}  // namespace corvane_contour
