// 850 hPa temperature advection on the real NAM 211 grid (Lambert conformal, winds stored along the
// grid's axes). The decoders turn the winds to east and north; the map must turn its gradient the
// same way, or the advection loses or gains the part that comes from the angle between the grid's
// axes and the meridians (nothing at the central meridian, 43 % of it off California).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "products/derived/derived_catalogue.hpp"
#include "products/derived/derived_fields.hpp"
#include "products/runtime/pressure_decode.hpp"
#include "products/runtime/surface_decode.hpp"

namespace corvane_products::derived {
namespace advection_test {

std::vector<std::uint8_t> read_bytes(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_ROOT) + "/tests/data/products/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DerivedAdvection, NamLambertGridAgreesWithMetPy) {
  auto surface = decode_surface_fields(read_bytes("nam_surface.grib2"));
  ASSERT_TRUE(surface) << surface.error().message();
  auto pressure = decode_pressure_with_shape(read_bytes("nam_pressure.grib2"));
  ASSERT_TRUE(pressure) << pressure.error().message();
  const DerivedRecipe recipes[] = {*parse_derived_recipe("temperature_advection_850mb")};
  auto fields = compute_derived_fields_generic(*surface, pressure->fields, recipes);
  ASSERT_TRUE(fields) << fields.error().message();
  const auto& adv = *fields->temperature_advection_850mb_cph;

  // MetPy 1.7 `advection` of the same 850 hPa fields decoded by ecCodes, with the winds along the
  // grid's axes as stored and the projection's map factors (pyproj), in degrees C per hour.
  struct Point {
    const char* where;
    double lat, lon, metpy;
  };
  const Point points[] = {
      {"off California, west of the central meridian", 40.3, -124.8, -0.0778},
      {"off Baja California, where the advection is nearly nil", 30.1, -120.4, 0.0009},
      {"on the central meridian", 35.0, -95.0, -0.0839},
      {"over Maine, far east of it", 47.0, -68.0, 0.2148},
  };
  for (const auto& p : points) {
    std::size_t best = 0;
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < surface->lat_deg.size(); ++k) {
      const double dx = (surface->lon_deg[k] - p.lon) * std::cos(p.lat * M_PI / 180.0);
      const double d = std::hypot(surface->lat_deg[k] - p.lat, dx);
      if (d < nearest) nearest = d, best = k;
    }
    ASSERT_LT(nearest, 0.5) << p.where;
    EXPECT_NEAR(adv[best], p.metpy, 0.0005) << p.where;
  }
}

}  // namespace advection_test
}  // namespace corvane_products::derived
