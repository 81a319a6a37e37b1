// Temperature advection on projected grids: the winds handed to the kernel are east and north, the
// gradient is taken along the grid's axes, and the two must be brought into one frame. A temperature
// that varies with latitude alone, advected by a uniform wind, gives one value across the whole grid
// whatever the grid's axes do.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "calc/derived.hpp"
#include "core/grid_axes.hpp"

namespace cc = corvane_calc;
using corvane_core::NativeProjection;

namespace {

constexpr double kRad = std::numbers::pi / 180.0;
constexpr double kEarth = 6371000.0;  // the kernel's sphere
constexpr double kKPerDegree = 0.5;   // colder northward

struct Located {
  std::vector<double> lat, lon;
  std::size_t nx = 0, ny = 0;
};

// Points of a grid of `step` metres centred on (lat0, lon0), rows north first as the decoders hand
// them on, placed by the inverse of the projection on the kernel's sphere.
Located lambert_grid(double parallel, double lon0, double lat0, double step, std::size_t nx, std::size_t ny) {
  const double n = std::sin(parallel * kRad);
  const auto t = [&](double lat) { return std::tan(std::numbers::pi / 4.0 + lat * kRad / 2.0); };
  const double f = std::cos(parallel * kRad) * std::pow(t(parallel), n) / n;
  const double rho0 = kEarth * f / std::pow(t(lat0), n);
  Located g{{}, {}, nx, ny};
  for (std::size_t j = 0; j < ny; ++j) {
    const double y = (static_cast<double>(ny - 1) / 2.0 - static_cast<double>(j)) * step;
    for (std::size_t i = 0; i < nx; ++i) {
      const double x = (static_cast<double>(i) - static_cast<double>(nx - 1) / 2.0) * step;
      const double rho = std::hypot(x, rho0 - y);
      const double theta = std::atan2(x, rho0 - y);
      g.lon.push_back(lon0 + theta / n / kRad);
      g.lat.push_back((2.0 * std::atan(std::pow(kEarth * f / rho, 1.0 / n)) - std::numbers::pi / 2.0) / kRad);
    }
  }
  return g;
}

// A north polar stereographic grid true at 60N, centred on `lat0` along the central meridian.
Located polar_grid(double lon0, double lat0, double step, std::size_t nx, std::size_t ny) {
  const double k = kEarth * (1.0 + std::sin(60.0 * kRad));
  const double y0 = -k * std::tan(std::numbers::pi / 4.0 - lat0 * kRad / 2.0);
  Located g{{}, {}, nx, ny};
  for (std::size_t j = 0; j < ny; ++j) {
    const double y = y0 + (static_cast<double>(ny - 1) / 2.0 - static_cast<double>(j)) * step;
    for (std::size_t i = 0; i < nx; ++i) {
      const double x = (static_cast<double>(i) - static_cast<double>(nx - 1) / 2.0) * step;
      g.lon.push_back(lon0 + std::atan2(x, -y) / kRad);
      g.lat.push_back(90.0 - 2.0 * std::atan(std::hypot(x, y) / k) / kRad);
    }
  }
  return g;
}

std::vector<double> advect(const Located& g, const NativeProjection& projection, double u, double v) {
  std::vector<double> temperature, us(g.lat.size(), u), vs(g.lat.size(), v);
  for (const double lat : g.lat) temperature.push_back(20.0 - kKPerDegree * lat);
  cc::derived::LocalAdvectionInputs in{temperature, us, vs, g.lat, g.lon, g.nx, g.ny, true};
  in.axis_turn = corvane_core::grid_axis_turn(projection);
  return *cc::derived::compute_temperature_advection_local(in);
}

TEST(AdvectionOnProjectedGrids, LatitudeOnlyTemperatureGivesOneValueAcrossTheGrid) {
  // Cold air to the north: a southerly brings it warmth everywhere, a westerly nothing.
  const double north_gradient = -kKPerDegree / (kEarth * kRad);  // K/m
  struct Case {
    std::string name;
    Located grid;
    NativeProjection projection;
    double u, v;
  };
  const NativeProjection lambert{NativeProjection::LambertConformal{25.0, 25.0, -95.0}};
  const NativeProjection polar{NativeProjection::PolarStereographic{60.0, -105.0, false}};
  const std::vector<Case> cases = {
      {"lambert westerly", lambert_grid(25.0, -95.0, 35.0, 80000.0, 61, 41), lambert, 15.0, 0.0},
      {"lambert southerly", lambert_grid(25.0, -95.0, 35.0, 80000.0, 61, 41), lambert, 0.0, 15.0},
      {"lambert south-westerly", lambert_grid(25.0, -95.0, 35.0, 80000.0, 61, 41), lambert, 10.0, 10.0},
      {"polar westerly", polar_grid(-105.0, 60.0, 60000.0, 61, 41), polar, 15.0, 0.0},
      {"polar southerly", polar_grid(-105.0, 60.0, 60000.0, 61, 41), polar, 0.0, 15.0},
  };
  for (const auto& c : cases) {
    const auto out = advect(c.grid, c.projection, c.u, c.v);
    const double expected = -c.v * north_gradient;
    // Centred differences along lines of the grid that bend on the sphere: a small share of the
    // largest possible advection, far below what a gradient left along the turned axes gives.
    const double tolerance = 0.01 * std::hypot(c.u, c.v) * std::fabs(north_gradient);
    const std::size_t row = c.grid.ny / 2;
    for (const std::size_t i : {std::size_t{0}, c.grid.nx / 2, c.grid.nx - 1}) {
      const std::size_t at = row * c.grid.nx + i;
      EXPECT_NEAR(out[at], expected, tolerance) << c.name << " at lon " << c.grid.lon[at];
    }
  }
}

TEST(AdvectionOnProjectedGrids, AxesThatRunEastAndNorthAreNotTurned) {
  for (const NativeProjection& p : {NativeProjection{NativeProjection::LatLon{}},
                                    NativeProjection{NativeProjection::Mercator{20.0, -80.0}},
                                    NativeProjection{NativeProjection::Other{90}}}) {
    EXPECT_FALSE(corvane_core::grid_axis_turn(p).has_value()) << p.variant_name();
  }
  // The cone of a secant Lambert projection (the one of 33N and 45N) and the sense of the south
  // polar stereographic turn.
  const auto secant =
      corvane_core::grid_axis_turn(NativeProjection{NativeProjection::LambertConformal{33.0, 45.0, -96.0}});
  ASSERT_TRUE(secant.has_value());
  EXPECT_NEAR(secant->cone, 0.6304777, 1e-6);
  EXPECT_EQ(
      corvane_core::grid_axis_turn(NativeProjection{NativeProjection::PolarStereographic{-60.0, 0.0, true}})
          ->cone,
      -1.0);
}

}  // namespace
