// Columns from the ground up: what lies under the surface never reaches a wind or parcel kernel, the
// 10 m wind is the bottom of the wind profile, and a column with no ground to stand on is undefined.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "atmomath/thermo.hpp"
#include "calc/derived.hpp"
#include "calc/severe.hpp"
#include "nan.hpp"

namespace {

namespace cd = corvane_calc::derived;
using calc_test::kNaN;

// One column on the shared levels 1000 ... 400 hPa, the wind veering with height, under a surface of
// `psfc` Pa with a 10 m wind (u10, v10). Levels under the ground carry wild values.
struct GroundColumn {
  std::vector<double> levels_pa = {100000, 92500, 85000, 70000, 50000, 40000};
  std::vector<double> height = {0, 1, 300, 1800, 4500, 6500};  // above ground, as the pass makes it
  std::vector<double> u = {99, 99, 5, 12, 20, 25};
  std::vector<double> v = {-99, -99, 5, 6, 4, 2};
  std::vector<double> psfc = {90000}, u10 = {2}, v10 = {1};
  cd::WindVolumeInputs inputs() const {
    return {u, v, height, 1, 1, levels_pa.size(), cd::WindGround{levels_pa, psfc, u10, v10}};
  }
};

TEST(GroundColumns, WindsStartAtTheTenMetreWind) {
  struct Case {
    std::string name;
    double psfc, u10;
    double shear06;  // m/s; NaN: undefined
  };
  // From (2, 1) at 10 m to the 6 km wind interpolated between 4500 and 6500 m: (23.75, 2.5).
  const double from_ground = std::hypot(23.75 - 2.0, 2.5 - 1.0);
  const std::vector<Case> cases = {
      {"levels under the ground left out", 90000, 2, from_ground},
      {"a level at the surface pressure is the surface's", 92500, 2, from_ground},
      {"missing surface pressure", kNaN, 2, kNaN},
      {"every level under the ground", 30000, 2, kNaN},
      {"the 10 m wind is the bottom", 90000, -8, std::hypot(23.75 + 8.0, 2.5 - 1.0)},
  };
  for (const auto& c : cases) {
    GroundColumn col;
    col.psfc = {c.psfc};
    col.u10 = {c.u10};
    const auto shear = cd::compute_shear_06km(col.inputs());
    ASSERT_TRUE(shear.has_value()) << c.name;
    if (std::isnan(c.shear06)) {
      EXPECT_TRUE(std::isnan((*shear)[0])) << c.name;
    } else {
      EXPECT_NEAR((*shear)[0], c.shear06, 1e-9) << c.name;
    }
    const auto srh = cd::compute_srh_01km_hemispheric(col.inputs(), std::vector<double>{35.0});
    ASSERT_TRUE(srh.has_value()) << c.name;
    EXPECT_EQ(std::isnan((*srh)[0]), std::isnan(c.shear06)) << c.name;
  }
  // Wild winds under the ground change nothing; a level no higher than 10 m is not above the wind
  // it would follow.
  GroundColumn a, b;
  b.u[0] = b.u[1] = -40;
  b.height[2] = 9.0;
  a.height[2] = 9.0;
  EXPECT_EQ(*cd::compute_srh_03km_hemispheric(a.inputs(), std::vector<double>{35.0}),
            *cd::compute_srh_03km_hemispheric(b.inputs(), std::vector<double>{35.0}));
  // The inputs are checked like the volumes: the surface fields hold one value per point.
  GroundColumn bad;
  bad.u10.clear();
  const auto refused = cd::compute_shear_01km(bad.inputs());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "length mismatch for u10_ms: expected 1, got 0");
}

TEST(GroundColumns, DowndraftOfTheDriestLayer) {
  namespace th = atmomath::thermo;
  // A moist boundary layer under a dry mid-level layer: the start lies in the dry layer's middle and
  // the parcel descends saturated to the surface, colder than the air it reaches.
  const std::vector<double> p = {1000, 950, 900, 850, 800, 750, 700, 650, 600, 550, 500};
  const std::vector<double> t = {30, 26, 22, 18, 14, 10, 6, 2, -2, -7, -12};
  const std::vector<double> td = {22, 20, 17, 12, 0, -15, -25, -25, -20, -22, -25};
  std::vector<double> h = {0};
  for (std::size_t k = 1; k < p.size(); ++k) h.push_back(h.back() + 29.3 * 290.0 * std::log(p[k - 1] / p[k]));
  const double dcape = th::downdraft_cape_layer(p, t, td, h);
  EXPECT_GT(dcape, 500.0);
  EXPECT_LT(dcape, 2000.0);
  // Nothing to descend through: two levels whose driest layer leaves the column, one level.
  EXPECT_EQ(th::downdraft_cape_layer(std::vector<double>{1000, 950}, std::vector<double>{20, 18},
                                     std::vector<double>{10, 8}, std::vector<double>{0, 450}),
            0.0);
  EXPECT_EQ(th::downdraft_cape_layer(std::vector<double>{1000}, std::vector<double>{20}, std::vector<double>{10},
                                     std::vector<double>{0}),
            0.0);
}

TEST(GroundColumns, DowndraftPathAndSaturatedLevels) {
  namespace th = atmomath::thermo;
  // Model levels under a dry 700-500 hPa layer: the source layer is 700-600 hPa, its middle at 650 hPa.
  const std::vector<double> p = {1000, 925, 850, 700, 600, 500, 400, 300};
  const std::vector<double> t = {30, 25, 20, 9, 0, -9, -20, -35};
  const std::vector<double> td = {22, 20, 15, -10, -20, -25, -35, -50};
  std::vector<double> h = {0};
  for (std::size_t k = 1; k < p.size(); ++k) h.push_back(h.back() + 29.3 * 290.0 * std::log(p[k - 1] / p[k]));
  // The path is what the energy was summed along: the same number with it as without, from the middle
  // of the source layer (between two levels) down through the levels under it to the surface, ending
  // colder than the surface air.
  th::DowndraftPath path;
  path.pres = {1.0, 2.0};  // a caller's old path is replaced
  EXPECT_EQ(th::downdraft_cape_layer(p, t, td, h, &path), th::downdraft_cape_layer(p, t, td, h));
  ASSERT_EQ(path.pres.size(), path.tmpc.size());
  ASSERT_EQ(path.pres.size(), 4u);
  EXPECT_EQ(path.pres.front(), 650.0);
  for (std::size_t k = 1; k < path.pres.size(); ++k) EXPECT_EQ(path.pres[k], p[path.pres.size() - 1 - k]);
  EXPECT_LT(path.tmpc.back(), t[0]);
  // No source layer: no path.
  EXPECT_EQ(th::downdraft_cape_layer(std::vector<double>{1000, 950}, std::vector<double>{20, 18},
                                     std::vector<double>{10, 8}, std::vector<double>{0, 450}, &path),
            0.0);
  EXPECT_TRUE(path.pres.empty() && path.tmpc.empty());

  // A dewpoint above the temperature (a supersaturated model level) is saturation: the same DCAPE as
  // the dewpoint held at the temperature, wherever the level lies. At the source layer's top the
  // excess moistened the interpolated start point (986 against 1015 J/kg).
  struct Case {
    const char* where;
    std::size_t level;
  };
  for (const Case& c :
       {Case{"the surface", 0}, Case{"under the source layer", 2}, Case{"the source layer's bottom", 3},
        Case{"the source layer's top", 4}, Case{"above the source layer", 6}}) {
    std::vector<double> wet = td, capped = td;
    wet[c.level] = t[c.level] + 1.5;
    capped[c.level] = t[c.level];
    EXPECT_EQ(th::downdraft_cape_layer(p, t, wet, h), th::downdraft_cape_layer(p, t, capped, h)) << c.where;
  }
}

}  // namespace
