// Gridded kernels on the real GFS and NAM crops (tests/data/calc/*_columns.json): physically sane
// fields, and sampled points equal to the column function on the same column.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "atmomath/thermo.hpp"
#include "calc/derived.hpp"
#include "calc/severe.hpp"
#include "nan.hpp"
#include "sounding_fixtures.hpp"

namespace cc = corvane_calc;
namespace th = atmomath::thermo;

namespace {

using calc_test::kNaN;

// The crop as the model hands it over: 31 shared isobaric levels, with the values GFS extrapolates
// below the ground where a level lies under the surface.
struct GfsGrid {
  std::size_t nx, ny, nz;
  std::vector<double> levels_pa, p3d, t, q, h, u, v, psfc, t2, q2, u10, v10, lat;
  std::vector<bool> masked;   // per point: some level lies below ground
  std::vector<double> t_nan;  // temperatures with the below-ground values replaced by NaN
};

GfsGrid load(const std::string& name) {
  const auto j = calc_test::load_json(name + "_columns.json");
  GfsGrid g;
  g.nx = j["nx"];
  g.ny = j["ny"];
  g.nz = j["nz"];
  const std::size_t n = g.nx * g.ny;
  auto vec = [&](const char* key) { return j[key].get<std::vector<double>>(); };
  g.t = vec("temperature_c");
  g.q = vec("qvapor_kgkg");
  g.h = vec("height_agl_m");
  g.u = vec("u_ms");
  g.v = vec("v_ms");
  g.psfc = vec("psfc_pa");
  g.t2 = vec("t2_k");
  g.q2 = vec("q2_kgkg");
  g.u10 = vec("u10_ms");
  g.v10 = vec("v10_ms");
  g.masked.assign(n, false);
  for (std::size_t k = 0; k < g.nz; ++k) {
    const double pa = j["levels_hpa"][k].get<double>() * 100.0;
    g.levels_pa.push_back(pa);
    for (std::size_t c = 0; c < n; ++c) {
      g.p3d.push_back(pa);
      if (pa >= g.psfc[c]) g.masked[c] = true;
    }
  }
  g.t_nan = g.t;
  for (std::size_t k = 0; k < g.nz; ++k)
    for (std::size_t c = 0; c < n; ++c)
      if (g.levels_pa[k] >= g.psfc[c]) g.t_nan[k * n + c] = kNaN;
  g.lat = vec("lat_points");
  return g;
}

}  // namespace

class RealGridTest : public testing::TestWithParam<const char*> {};

TEST_P(RealGridTest, CapeCinGridsAreSaneAndMatchTheColumnFunction) {
  const GfsGrid g = load(GetParam());
  const std::size_t n = g.nx * g.ny;
  cc::VolumeInputs shared{g.levels_pa, g.t, g.q, g.h, g.u, g.v, g.nz};
  cc::VolumeInputs per_point{g.p3d, g.t, g.q, g.h, g.u, g.v, g.nz};
  cc::SurfaceInputs sfc{g.psfc, g.t2, g.q2, g.u10, g.v10};
  int cold = 0, stable_zero = 0, convective = 0;
  for (const char* parcel : {"sb", "ml", "mu"}) {
    const auto r = *cc::severe::compute_cape_cin(g.nx, g.ny, shared, sfc, parcel, std::nullopt);
    const auto r3 = *cc::severe::compute_cape_cin(g.nx, g.ny, per_point, sfc, parcel, std::nullopt);
    for (std::size_t c = 0; c < n; ++c) {
      EXPECT_EQ(r.cape[c], r3.cape[c]);
      EXPECT_EQ(r.cin[c], r3.cin[c]);
      ASSERT_FALSE(std::isnan(r.cape[c])) << c;
      EXPECT_GE(r.cape[c], 0.0);
      EXPECT_LT(r.cape[c], 6000.0);
      EXPECT_LE(r.cin[c], 0.0);
      EXPECT_GT(r.cin[c], -1500.0);
      EXPECT_GE(r.lcl_m[c], 0.0);
      if (std::isnan(r.lfc_m[c])) {
        EXPECT_TRUE(r.cape[c] == 0.0 && r.cin[c] == 0.0) << c;
      }
      if (std::string_view(parcel) == "sb" && g.t2[c] < 271.15) {
        // Cold air has at most the shallow CAPE of lake-effect convection (the Great Lakes columns
        // of this December analysis carry 20-70 J/kg, as the numpy oracle finds too).
        EXPECT_LT(r.cape[c], 100.0) << "cold point " << c;
        ++cold;
        stable_zero += r.cape[c] == 0.0;
      }
      convective += r.cape[c] > 500.0;
    }
    // Every 7th point equals the column function on its column above the ground.
    for (std::size_t c = 0; c < n; c += 7) {
      std::vector<double> p, t, td, h;
      for (std::size_t k = 0; k < g.nz; ++k) {
        const std::size_t idx = k * n + c;
        if (g.levels_pa[k] >= g.psfc[c]) continue;
        p.push_back(g.levels_pa[k] / 100.0);
        t.push_back(g.t[idx]);
        td.push_back(th::dewpoint_from_mixing_ratio(p.back(), g.q[idx], th::kCapeMixingRatioFloor));
        h.push_back(g.h[idx]);
      }
      const double ps = g.psfc[c] / 100.0;
      const auto col =
          th::cape_cin_core(p, t, td, ps, g.t2[c] - 273.15,
                            th::dewpoint_from_mixing_ratio(ps, g.q2[c], th::kCapeMixingRatioFloor), 100.0,
                            300.0, h, parcel, std::nullopt);
      EXPECT_EQ(col.cape, r.cape[c]);
      EXPECT_EQ(col.cin, r.cin[c]);
      EXPECT_EQ(col.lcl_m, r.lcl_m[c]);
      EXPECT_TRUE(col.lfc_m == r.lfc_m[c] || (std::isnan(col.lfc_m) && std::isnan(r.lfc_m[c])));
    }
  }
  if (std::string_view(GetParam()) == "gfs") {  // the December GFS crop reaches the cold north
    EXPECT_GT(cold, 10);
    EXPECT_GT(stable_zero, 5);
  }
  EXPECT_GT(convective, 5);
}

TEST_P(RealGridTest, WindAndParcelGridsAreBounded) {
  const GfsGrid g = load(GetParam());
  const std::size_t n = g.nx * g.ny;
  cc::VolumeInputs vol{g.p3d, g.t, g.q, g.h, g.u, g.v, g.nz};
  cc::SurfaceInputs sfc{g.psfc, g.t2, g.q2, g.u10, g.v10};
  const auto dcape = *cc::derived::compute_dcape(g.nx, g.ny, vol, sfc);
  const auto li = *cc::derived::compute_lifted_index(g.nx, g.ny, vol, sfc);
  const auto lapse = *cc::derived::compute_lapse_rate_700_500(g.nx, g.ny, vol);
  // A temperature missing below the ground is left out with its level; one missing aloft makes the
  // downdraft CAPE of that point NaN (and only there).
  cc::VolumeInputs holed{g.p3d, g.t_nan, g.q, g.h, g.u, g.v, g.nz};
  const auto dcape_holed = *cc::derived::compute_dcape(g.nx, g.ny, holed, sfc);
  auto t_aloft = g.t;
  t_aloft[(g.nz - 3) * n + 3] = kNaN;
  cc::VolumeInputs aloft{g.p3d, t_aloft, g.q, g.h, g.u, g.v, g.nz};
  const auto dcape_aloft = *cc::derived::compute_dcape(g.nx, g.ny, aloft, sfc);
  for (std::size_t c = 0; c < n; ++c) {
    EXPECT_EQ(dcape_holed[c], dcape[c]);
    EXPECT_EQ(std::isnan(dcape_aloft[c]), c == 3);
  }
  for (std::size_t c = 0; c < n; ++c) {
    EXPECT_GE(dcape[c], 0.0);
    EXPECT_LT(dcape[c], 2000.0);
    EXPECT_GT(li[c], -15.0);
    EXPECT_LT(li[c], 40.0);
    if (!std::isnan(lapse[c])) {
      EXPECT_GT(lapse[c], 2.0);
      EXPECT_LT(lapse[c], 10.5);
    }
  }
  cc::derived::WindVolumeInputs w{g.u, g.v, g.h, g.nx, g.ny, g.nz};
  const auto shear = *cc::derived::compute_shear_06km(w);
  const auto srh = *cc::derived::compute_srh_01km_hemispheric(w, g.lat);
  for (std::size_t c = 0; c < n; ++c) {
    EXPECT_GE(shear[c], 0.0);
    EXPECT_LT(shear[c], 90.0);
    EXPECT_TRUE(std::isfinite(srh[c]));
    EXPECT_LT(std::fabs(srh[c]), 1500.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealGridTest, testing::Values("gfs", "nam"));
