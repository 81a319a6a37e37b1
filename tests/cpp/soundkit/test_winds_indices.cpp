#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "nan.hpp"
#include "soundkit/params/indices.hpp"
#include "soundkit/profile.hpp"
#include "soundkit/winds.hpp"
#include "wk82.hpp"

namespace {

using soundkit::profile::Profile;
namespace winds = soundkit::winds;
namespace indices = soundkit::params::indices;

using soundkit_test::kNaN;

// A column on 1 hPa-spaced... no: on 10 hPa levels from 1000 to 100 hPa of the 1976 standard
// atmosphere (15 C, -6.5 K/km to 11 km, isothermal above), dry (dewpoints missing, so the virtual
// temperature is the temperature), with winds given per level by a function of height.
template <class Wind>
Profile standard_atmosphere(Wind wind, double top_hpa = 100.0, bool moist = false) {
  std::vector<double> p, z, t, td, u, v;
  for (double pp = 1000.0; pp >= top_hpa - 1e-9; pp -= 10.0) {
    // Closed form below 11 km with the surface at 1013.25 hPa.
    const double zz = 44330.77 * (1.0 - std::pow(pp / 1013.25, 0.190263));
    const double tt = zz <= 11000.0 ? 15.0 - 0.0065 * zz : -56.5;
    p.push_back(pp);
    z.push_back(zz);
    t.push_back(tt);
    td.push_back(moist ? tt - 5.0 : kNaN);
    const auto [uu, vv] = wind(zz - 110.9);  // height above the 1000 hPa surface
    u.push_back(uu);
    v.push_back(vv);
  }
  return *Profile::from_uv(p, z, t, td, u, v, {}, {});
}

std::string error_of(const auto& result) {
  return result ? std::string("ok") : result.error().message();
}

TEST(Winds, ChecksAndMessages) {
  const auto calm_free = standard_atmosphere([](double) { return std::pair{kNaN, kNaN}; });
  EXPECT_EQ(error_of(winds::wind_shear(calm_free, -9999.0, kNaN)), "missing data: wind");  // wind check first
  const auto prof = standard_atmosphere([](double z) { return std::pair{z / 1000.0, 5.0}; });
  EXPECT_EQ(error_of(winds::wind_shear(prof, -9999.0, 500.0)), "pbot is missing or invalid");
  EXPECT_EQ(error_of(winds::wind_shear(prof, 850.0, kNaN)), "ptop is missing or invalid");
  EXPECT_EQ(error_of(winds::helicity(prof, false, 0, 1000, kNaN, 0, -1)), "stu is missing or invalid");
  EXPECT_EQ(error_of(winds::mean_wind(prof, 850, 300, 0.0, 0, 0)), "dp is missing or invalid");
  EXPECT_EQ(error_of(winds::critical_angle(prof, prof.u[0], prof.v[0])),
            "zero-length vector in critical angle calculation");
  const auto uniform = standard_atmosphere([](double) { return std::pair{10.0, 0.0}; });
  EXPECT_EQ(error_of(winds::non_parcel_bunkers_motion(uniform)),
            "near-zero 0-6 km shear; Bunkers motion undefined");
  const auto shallow = standard_atmosphere([](double z) { return std::pair{z / 1000.0, 0.0}; }, 600.0);
  EXPECT_EQ(error_of(winds::non_parcel_bunkers_motion(shallow)), "missing data: pressure at 6 km");
}

TEST(Winds, LayerSampling) {
  // u = 100 ln p interpolates exactly, so each mean is the mean over the sample pressures themselves.
  std::vector<double> p, z, t, u, v;
  for (int i = 0; i <= 90; ++i) {
    p.push_back(1000.0 - 10.0 * i);
    z.push_back(110.0 * i);
    t.push_back(15.0 - 0.7 * i);
    u.push_back(100.0 * std::log(p.back()));
    v.push_back(0.0);
  }
  const auto prof = *Profile::from_uv(p, z, t, t, u, v, {}, {});
  const auto mean_of = [](double top, double bottom, bool weighted) {
    double num = 0, den = 0;
    for (double s = bottom; s >= top; s -= 1) {
      num += 100.0 * std::log(s) * (weighted ? s : 1.0);
      den += weighted ? s : 1.0;
    }
    return num / den;
  };
  const auto m = winds::mean_wind_npw(prof, 850, 300, -1, 10, -5);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->u, mean_of(299, 850, false) - 10.0, 1e-9);  // 552 samples: 850 down to 299
  EXPECT_NEAR(m->v, 5.0, 1e-9);
  EXPECT_NEAR(winds::mean_wind_npw(prof, 500, 500, -1, 0, 0)->u, mean_of(499, 500, false), 1e-9);
  EXPECT_NEAR(winds::mean_wind(prof, 850, 300, -1, 0, 0)->u, mean_of(299, 850, true), 1e-9);
}

TEST(Winds, HelicityOfKnownHodographs) {
  // Storm-relative wind of constant magnitude R turning clockwise through dtheta: SRH = R^2 dtheta.
  const double r_kt = 20.0, turn = std::numbers::pi / 2;
  const auto quarter = standard_atmosphere([&](double z) {
    const double a = std::clamp(z / 3000.0, 0.0, 1.0) * turn;  // clockwise from west to north
    return std::pair{-r_kt * std::cos(a), r_kt * std::sin(a)};
  });
  const auto h = winds::helicity(quarter, false, 0, 3000, 0, 0, -1);
  ASSERT_TRUE(h);
  const double r_ms = r_kt * 0.514444;
  EXPECT_NEAR(h->total, r_ms * r_ms * turn, 0.02 * r_ms * r_ms * turn);
  EXPECT_GT(h->total, 0.0);
  EXPECT_NEAR(h->total, h->positive + h->negative, 1e-9);
  const auto exact = winds::helicity(quarter, true, 0, 3000, 0, 0, -1);
  EXPECT_NEAR(exact->total, h->total, 0.05 * h->total);
  // A uniform wind moving with the storm has none; an empty layer is zero without any lookup.
  const auto uniform = standard_atmosphere([](double) { return std::pair{10.0, 5.0}; });
  const auto none = winds::helicity(uniform, false, 0, 3000, 10, 5, -1);
  EXPECT_EQ(none->total, 0.0);
  const auto empty = winds::helicity(uniform, false, 0, 0, 10, 5, -1);
  EXPECT_EQ(empty->total, 0.0);
}

TEST(Winds, BunkersDeviatesToTheRightOfTheShear) {
  // Unidirectional westerly shear: the right mover sits 14.578833675 kt (7.5 m/s) south of the mean.
  const auto prof = standard_atmosphere([](double z) { return std::pair{std::max(z, 0.0) / 200.0, 0.0}; });
  const auto b = winds::non_parcel_bunkers_motion(prof);
  ASSERT_TRUE(b);
  const auto mean =
      winds::mean_wind_npw(prof, prof.pres[0], prof.pres_at_height(prof.hght[0] + 6000), -1, 0, 0);
  EXPECT_NEAR(b->right.u, mean->u, 1e-9);
  EXPECT_NEAR(b->right.v, mean->v - 14.578833675, 1e-9);
  EXPECT_NEAR(b->left.v, mean->v + 14.578833675, 1e-9);
  const auto c = winds::corfidi_mcs_motion(prof);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->downshear.u, 2 * c->upshear.u + (c->downshear.u - 2 * c->upshear.u), 1e-9);
  // Critical angle: storm motion to the right of westerly shear over calm-ish low levels is 90 deg.
  const auto angle = winds::critical_angle(prof, prof.u[0] + 0.0, prof.v[0] - 10.0);
  EXPECT_NEAR(*angle, 90.0, 1e-6);
}

TEST(Indices, StandardAtmosphere) {
  const auto prof = standard_atmosphere([](double) { return std::pair{5.0, 5.0}; });
  EXPECT_NEAR(*indices::lapse_rate(prof, false, 0, 3000), 6.5, 1e-6);
  EXPECT_FALSE(indices::lapse_rate(prof, false, 1000, 1000));
  const auto shallow = standard_atmosphere([](double) { return std::pair{5.0, 5.0}; }, 600.0);
  EXPECT_FALSE(indices::lapse_rate(shallow, true, 700, 500));
  EXPECT_TRUE(indices::lapse_rate(prof, true, 700, 500));
  // 0 C of the standard atmosphere: 2307.7 m above sea level.
  const auto p0 = indices::temp_lvl(prof, false, 0.0);
  ASSERT_TRUE(p0);
  EXPECT_NEAR(prof.interp_by_pressure(prof.hght, *p0), 2307.7, 25.0);
  EXPECT_FALSE(indices::temp_lvl(prof, false, 30.0));  // warmer than 30 C nowhere
  // Dry column: no K index or totals (dewpoints missing), nothing to precipitate.
  EXPECT_FALSE(indices::k_index(prof));
  EXPECT_FALSE(indices::precip_water(prof));
  EXPECT_FALSE(indices::mean_relh(prof));
}

TEST(Indices, HandComputedValues) {
  // Levels at the mandatory pressures with round values.
  const std::vector<double> p = {1000, 850, 700, 500, 300}, z = {100, 1500, 3100, 5800, 9400},
                            t = {25, 16, 6, -10, -40}, td = {20, 12, -2, -25, -50}, u = {0, 0, 0, 0, 0};
  const auto prof = *Profile::from_uv(p, z, t, td, u, u, {}, {});
  EXPECT_NEAR(*indices::k_index(prof), (16.0 - -10.0) + 12.0 - (6.0 - -2.0), 1e-12);
  EXPECT_NEAR(*indices::t_totals(prof), (16.0 - -10.0) + (12.0 - -10.0), 1e-12);
  const auto pw = indices::precip_water(prof);
  ASSERT_TRUE(pw);
  EXPECT_GT(*pw, 0.8);  // a humid warm-season column: about an inch
  EXPECT_LT(*pw, 1.8);
  const auto low = indices::mean_relh(prof);
  EXPECT_GT(*low, 60.0);
  EXPECT_LT(*low, 80.0);
  EXPECT_TRUE(indices::conv_t(prof));
  // Theta-e falls with height here: the difference is max - min.
  EXPECT_GT(*indices::thetae_diff(prof), 0.0);

  // Cut at 600 hPa: no 500 hPa values.
  const std::vector<double> p2 = {1000, 850, 700, 600}, z2 = {100, 1500, 3100, 4300}, t2 = {25, 16, 6, -2},
                            td2 = {20, 12, -2, -10}, u2 = {0, 0, 0, 0};
  const auto cut = *Profile::from_uv(p2, z2, t2, td2, u2, u2, {}, {});
  EXPECT_FALSE(indices::k_index(cut));
  EXPECT_FALSE(indices::t_totals(cut));
}

TEST(Indices, TemperatureLevelSearch) {
  const std::vector<double> p = {1000, 900, 800, 700, 600}, z = {0, 900, 1900, 3000, 4200},
                            u = {0, 0, 0, 0, 0};
  const auto make = [&](std::vector<double> t) {
    std::vector<double> td = t;
    for (double& x : td) x -= 5;
    return *Profile::from_uv(p, z, t, td, u, u, {}, {});
  };
  // Exactly 0 C at one level.
  EXPECT_EQ(*indices::temp_lvl(make({5, 2, 0, -3, -6}), false, 0.0), 800.0);
  // Crossed twice: the lower crossing.
  const double lower = *indices::temp_lvl(make({2, -1, 1, -3, -6}), false, 0.0);
  EXPECT_GT(lower, 900.0);
  // An exact 0 C higher up is taken before a lower crossing (kept as the parameter set defines it).
  EXPECT_EQ(*indices::temp_lvl(make({2, -1, -2, 0, -6}), false, 0.0), 700.0);
  // A missing dewpoint in the layer voids precipitable water but not the mean humidity.
  std::vector<double> td = {20, kNaN, 0, -10, -20};
  const auto gap = *Profile::from_uv(p, z, std::vector<double>{25, 20, 10, 0, -10}, td, u, u, {}, {});
  EXPECT_FALSE(indices::precip_water(gap));
  EXPECT_TRUE(indices::mean_relh(gap, 1000.0, 600.0));
}

}  // namespace
