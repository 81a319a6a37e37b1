// Bands and isolines of a real HRRR surface temperature field (1799 x 1059, Lambert conformal, no
// bitmap), placed at its longitudes and latitudes so that cells are general quadrilaterals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "contour_checks.hpp"
#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"

namespace corvane_contour {
namespace {

ScalarField2D load_hrrr_temperature() {
  const std::string path = std::string(CORVANE_TEST_DATA_DIR) + "/contour/hrrr_tmp_surface.grib2";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  auto file = fieldcodec::grib2::Grib2File::from_bytes(bytes);
  EXPECT_TRUE(file.has_value());
  EXPECT_EQ(file->messages.size(), 1u);
  const auto& message = file->messages[0];
  auto values = fieldcodec::grib2::unpack::unpack_message(message);
  EXPECT_TRUE(values.has_value());
  const auto ll = fieldcodec::grib2::grid::grid_latlon(message.grid);
  const std::size_t nx = message.grid.ni;
  const std::size_t ny = message.grid.nj;
  std::vector<Point2> points(nx * ny);
  for (std::size_t k = 0; k < points.size(); ++k) {
    points[k] = Point2{ll.lon[k], ll.lat[k]};
  }
  auto grid = ProjectedGrid::create(nx, ny, std::move(points));
  EXPECT_TRUE(grid.has_value());
  auto field = ScalarField2D::create(std::move(*grid), std::move(*values));
  EXPECT_TRUE(field.has_value());
  return std::move(*field);
}

class HrrrTemperature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { field_ = new ScalarField2D(load_hrrr_temperature()); }
  static void TearDownTestSuite() { delete field_; }
  static ScalarField2D* field_;
};
ScalarField2D* HrrrTemperature::field_ = nullptr;

// The grid's cells in columns [i0, i0 + nx) and rows [j0, j0 + ny), where they lie.
ScalarField2D crop(const ScalarField2D& field, std::size_t i0, std::size_t j0, std::size_t nx,
                   std::size_t ny) {
  std::vector<Point2> points;
  std::vector<double> values;
  for (std::size_t j = j0; j < j0 + ny; ++j) {
    for (std::size_t i = i0; i < i0 + nx; ++i) {
      points.push_back(field.grid().position(i, j));
      values.push_back(field.value(i, j));
    }
  }
  auto grid = ProjectedGrid::create(nx, ny, std::move(points));
  EXPECT_TRUE(grid.has_value());
  auto cropped = ScalarField2D::create(std::move(*grid), std::move(values));
  EXPECT_TRUE(cropped.has_value());
  return std::move(*cropped);
}

// On 450 x 300 points of the grid's west (the Pacific to Utah, 33-44 N): the Sierra Nevada and
// Mount Shasta hold seven of the grid's eight cells below 265 K and Death Valley its warmest (317 K),
// so the levels below cut cells of every kind over coast, valleys and mountains, and each mode that
// leaves values out does leave some out.
TEST_F(HrrrTemperature, BandsTileTheGridInEveryExtendMode) {
  const ScalarField2D west = crop(*field_, 49, 457, 450, 300);
  const auto& values = west.values();
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  ASSERT_LT(*lo, 265.0);  // skin temperature in Kelvin: about 262 to 317 K
  ASSERT_GT(*hi, 315.0);
  std::vector<double> thresholds;
  for (double t = 240.0; t <= 320.0; t += 2.5) {
    thresholds.push_back(t);
  }
  ASSERT_LT(thresholds.front(), *lo);
  ASSERT_GT(thresholds.back(), *hi);
  std::vector<double> inner;
  for (double t = 265.0; t <= 290.0; t += 2.5) {
    inner.push_back(t);
  }
  struct Case {
    std::vector<double> thresholds;
    ExtendMode mode;
    bool tiles;
  };
  const Case cases[] = {
      {inner, ExtendMode::Both, true},     {thresholds, ExtendMode::Neither, true},
      {inner, ExtendMode::Neither, false}, {inner, ExtendMode::Min, false},
      {inner, ExtendMode::Max, false},
  };
  for (const Case& c : cases) {
    auto bins = LevelBins::with_extend(c.thresholds, c.mode);
    ASSERT_TRUE(bins.has_value());
    const FillTopology topo = ContourEngine::extract_filled_bands(west, *bins);
    const auto report = testing::check_bands(west, topo, 2);
    EXPECT_EQ(report.sample_failures, 0u) << static_cast<int>(c.mode);
    EXPECT_GT(report.samples, 1000000u);
    if (c.tiles) {
      EXPECT_NEAR(report.polygon_area, report.cell_area, 1e-6 * report.cell_area);
    } else {
      // Only a few cells fall below 265 K, so Max leaves little out.
      EXPECT_LT(report.polygon_area, report.cell_area);
    }
  }
}

TEST_F(HrrrTemperature, IsolinesCrossEdgesAtTheirLevel) {
  auto levels = ContourLevels::create({280.0, 290.0, 300.0});
  ASSERT_TRUE(levels.has_value());
  const auto layers = ContourEngine::extract_isolines(*field_, *levels);
  for (const ContourLayer& layer : layers) {
    ASSERT_GT(layer.segments.size(), 1000u);
    // Every endpoint lies on an edge of its cell between two nodes that straddle the level; the
    // interpolated value there is the level.
    for (std::size_t s = 0; s < layer.segments.size(); s += 97) {
      const ContourSegment& seg = layer.segments[s];
      const auto values = *field_->cell_values(seg.i, seg.j);
      const auto corners = *field_->grid().cell_corners(seg.i, seg.j);
      for (Point2 p : {seg.start, seg.end}) {
        bool on_edge = false;
        for (std::size_t e = 0; e < 4 && !on_edge; ++e) {
          const Point2 a = corners[e];
          const Point2 b = corners[(e + 1) % 4];
          const double za = values[e];
          const double zb = values[(e + 1) % 4];
          if ((za >= layer.level) == (zb >= layer.level)) {
            continue;
          }
          const double t = (layer.level - za) / (zb - za);
          on_edge =
              std::abs(a.x + t * (b.x - a.x) - p.x) < 1e-9 && std::abs(a.y + t * (b.y - a.y) - p.y) < 1e-9;
        }
        EXPECT_TRUE(on_edge) << layer.level << " segment " << s << " cell " << seg.i << "," << seg.j;
      }
    }
  }
}

}  // namespace
}  // namespace corvane_contour
