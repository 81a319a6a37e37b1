// Real WRF lattices read through arrayfile (a NetCDF-4 geo_em and a classic met_em) project to
// regular grids x = x0 + j DX, y = y0 + i DY, and the grid corners are those WRF wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arrayfile/file.hpp"
#include "products/arraymap/projection.hpp"

namespace corvane_products::arraymap::projection {
namespace {

namespace fs = std::filesystem;

struct Lattice {
  Array2Data lat;
  Array2Data lon;
  ProjectionSpec projection;
  std::vector<double> rows;  // source row of each kept row
  std::vector<double> cols;
  double dx = 0.0;
  double dy = 0.0;
  std::vector<double> corner_lats;
  std::vector<double> corner_lons;
};

Lattice read_lattice(const std::string& name) {
  const fs::path path = fs::path(CORVANE_TEST_DATA_DIR) / "wrf_render" / name;
  auto file = arrayfile::File::open_with_options(path.string(), {});
  EXPECT_TRUE(file.has_value()) << path;
  Lattice l;
  if (!file) return l;
  auto lat = file->read_array_f64_first_record_or_all("XLAT_M");
  auto lon = file->read_array_f64_first_record_or_all("XLONG_M");
  auto rows = file->read_array_f64("south_north_index");
  auto cols = file->read_array_f64("west_east_index");
  EXPECT_TRUE(lat && lon && rows && cols);
  if (!lat || !lon || !rows || !cols) return l;
  EXPECT_EQ(lat->shape.size(), 2u);
  l.lat = {lat->data, lat->shape[0], lat->shape[1]};
  l.lon = {lon->data, lon->shape[0], lon->shape[1]};
  l.rows = rows->data;
  l.cols = cols->data;
  auto attr = [&](const char* key) { return file->attribute(key)->value.as_f64().value(); };
  l.projection = {static_cast<std::int32_t>(attr("MAP_PROJ")),
                  attr("TRUELAT1"),
                  attr("TRUELAT2"),
                  attr("STAND_LON"),
                  attr("CEN_LAT"),
                  attr("CEN_LON")};
  l.dx = attr("DX");
  l.dy = attr("DY");
  if (auto c = file->attribute("corner_lats"))
    l.corner_lats = c->value.as_f64_vec().value_or(std::vector<double>{});
  if (auto c = file->attribute("corner_lons"))
    l.corner_lons = c->value.as_f64_vec().value_or(std::vector<double>{});
  return l;
}

// The largest distance from x = x0 + j cell, in cells, x0 fitted as the mean offset.
double misfit(const std::vector<double>& values, std::size_t columns, const std::vector<double>& index,
              bool along_columns, double cell) {
  double sum = 0.0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const double j = along_columns ? index[k % columns] : index[k / columns];
    sum += values[k] - j * cell;
  }
  const double x0 = sum / static_cast<double>(values.size());
  double worst = 0.0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const double j = along_columns ? index[k % columns] : index[k / columns];
    worst = std::max(worst, std::abs(values[k] - (x0 + j * cell)) / cell);
  }
  return worst;
}

TEST(WrfLattices, ProjectToRegularGrids) {
  struct Case {
    std::string file;
    double tolerance;  // in cells; met_em's 60 m cells are at the edge of float32 coordinates
  };
  for (const Case& c : {Case{"geo_em_d01_cut.nc", 1e-3}, Case{"met_em_d01_cut.nc", 0.05}}) {
    const Lattice l = read_lattice(c.file);
    ASSERT_FALSE(l.lat.values.empty()) << c.file;
    spec::ProjectedSurfaceSpec s;
    s.projection = l.projection;
    auto g = prepare_projected_surface(s, l.lat, l.lon.values);
    ASSERT_TRUE(g.has_value()) << c.file;
    EXPECT_LT(misfit(g->x, l.lat.columns, l.cols, true, l.dx), c.tolerance) << c.file;
    EXPECT_LT(misfit(g->y, l.lat.columns, l.rows, false, l.dy), c.tolerance) << c.file;
  }
}

// WRF's corner list starts south-west, north-west, north-east, south-east; row 0 is south, so
// top_left, bottom_right, bottom_left, top_right are its entries 0, 2, 1, 3.
TEST(WrfLattices, GeoEmCornersAreTheWrittenCorners) {
  const Lattice l = read_lattice("geo_em_d01_cut.nc");
  ASSERT_GE(l.corner_lats.size(), 4u);
  ASSERT_GE(l.corner_lons.size(), 4u);
  spec::ProjectedSurfaceSpec s;
  s.projection = l.projection;
  auto g = prepare_projected_surface(s, l.lat, l.lon.values);
  ASSERT_TRUE(g.has_value());
  const std::size_t entries[] = {0, 2, 1, 3};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(static_cast<float>(g->corners[k].lat), static_cast<float>(l.corner_lats[entries[k]]))
        << g->corners[k].grid_corner;
    EXPECT_EQ(static_cast<float>(g->corners[k].lon), static_cast<float>(l.corner_lons[entries[k]]))
        << g->corners[k].grid_corner;
  }
}

}  // namespace
}  // namespace corvane_products::arraymap::projection
