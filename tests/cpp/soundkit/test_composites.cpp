#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "atmomath/thermo.hpp"
#include "nan.hpp"
#include "soundkit/params/cape.hpp"
#include "soundkit/params/composites.hpp"
#include "soundkit/render/compositor.hpp"
#include "soundkit/watch_type.hpp"
#include "wk82.hpp"

namespace {

namespace composites = soundkit::params::composites;
namespace cape = soundkit::params::cape;
using soundkit::watch_type::WatchInputs;
using soundkit::watch_type::WatchType;

using soundkit_test::kNaN;

TEST(Composites, Ship) {
  EXPECT_FALSE(composites::ship(-9999, 12, 7, -10, 20, 3000));
  EXPECT_FALSE(composites::ship(2000, -9998.5, 7, -10, 20, 3000));
  // Clamps: mixing ratio 15 -> 13.6, shear 35 -> 27, 500 hPa temperature -2 -> -5.5.
  EXPECT_NEAR(*composites::ship(2000, 15, 7, -2, 35, 3000), 2000 * 13.6 * 7 * -5.5 * -27 / 42000000.0, 1e-12);
  EXPECT_NEAR(*composites::ship(650, 12, 7, -10, 20, 3000),
              *composites::ship(1300, 12, 7, -10, 20, 3000) / 4.0,
              1e-12);  // half the CAPE, then halved again below 1300 J/kg
}

TEST(Composites, VtpAndTornadoParameters) {
  EXPECT_EQ(*composites::vtp_mod(2000, 300, 20, 800, -10, 120, 7), 0.0);
  const double at30 = *composites::vtp_mod(1700, 250, 30, 700, -10, 120, 8.5);
  EXPECT_NEAR(at30, 2.0 * 1.0 * 2.0 * (1.0 * 1.0 * 1.0 * 1.0), 1e-12);
  EXPECT_NEAR(*composites::vtp_mod(1700, 250, 30, 700, -10, 50, 8.5), at30 / 2.0, 1e-12);  // low CAPE term 1
  EXPECT_EQ(*composites::stp_cin(2000, -300, 25, 800, -10), 0.0);                          // never negative
  EXPECT_LT(*composites::stp_fixed(2000, 800, -300, 25), 0.0);
  EXPECT_LT(*composites::scp(2000, -100, 25), 0.0);
  EXPECT_NEAR(*composites::stp_fixed(1500, 500, 150, 20), 1.0, 1e-12);
  EXPECT_NEAR(*composites::scp(1000, 50, 20), 1.0, 1e-12);
  EXPECT_FALSE(composites::ehi(kNaN, 100));
}

TEST(Composites, ChartTableComposites) {
  struct Case {
    const char* name;
    std::optional<double> got, want;
  };
  const std::optional<double> none;
  const Case cases[] = {
      // ESP: 0 under 250 J/kg mixed-layer CAPE or a 0-3 km lapse rate under 7 C/km.
      {"esp", composites::esp(2000, 100, 8), 100.0 / 50.0 * 1.0},
      {"esp below 250 J/kg", composites::esp(249, 100, 9), 0.0},
      {"esp stable low levels", composites::esp(2000, 100, 6.9), 0.0},
      {"esp missing 3 km CAPE", composites::esp(2000, -9999, 8), none},
      // WNDG: the lapse term is 0 under 7 C/km; CIN counts down to -50 J/kg.
      {"wndg", composites::wndg(2000, 9, 15, -10), 1.0 * 1.0 * 1.0 * 1.0},
      {"wndg stable", composites::wndg(2000, 6.9, 15, -10), 0.0},
      {"wndg capped", composites::wndg(2000, 9, 15, -80), 0.0},
      {"wndg missing wind", composites::wndg(2000, 9, kNaN, -10), none},
      // DCP: each input over its normalising value.
      {"dcp", composites::dcp(980, 2000, 20, 16), 1.0},
      {"dcp missing DCAPE", composites::dcp(kNaN, 2000, 20, 16), none},
      // MMP: no value without shear, lapse rate or mean wind; 0 below 100 J/kg.
      {"mmp weak CAPE", composites::mmp(99, 30, 7, 15), 0.0},
      {"mmp missing shear", composites::mmp(2000, kNaN, 7, 15), none},
      {"mmp", composites::mmp(2000, 30, 7, 15),
       1.0 / (1.0 + std::exp(13.0 - 0.0459 * 30 - 1.16 * 7 - 0.000617 * 2000 - 0.17 * 15))},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.got.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_NEAR(*c.got, *c.want, 1e-12) << c.name;
    }
  }
}

WatchInputs all_nan() {
  WatchInputs w;
  for (double* x : {&w.stp_cin,     &w.stp_fixed,     &w.srw_mid,        &w.esrh,
                    &w.srh_0_1km,   &w.shear_0_8km,   &w.lapse_rate_low, &w.sb_lcl_hght,
                    &w.ml_lcl_hght, &w.ml_cinh,       &w.mu_cinh,        &w.eff_inflow_base,
                    &w.scp,         &w.ship,          &w.sig_severe,     &w.mmp,
                    &w.wndg,        &w.dcape,         &w.precip_water,   &w.low_rh,
                    &w.mid_rh,      &w.upshear_speed, &w.sfc_tmpc,       &w.sfc_dwpc,
                    &w.sfc_pres,    &w.sfc_wspd}) {
    *x = kNaN;
  }
  return w;
}

TEST(WatchType, Rules) {
  using V = std::vector<WatchType>;
  EXPECT_EQ(soundkit::watch_type::possible_watch(all_nan()), (V{WatchType::NoWatch}));
  auto w = all_nan();
  w.stp_cin = 5;
  w.ml_cinh = -10;
  w.mu_cinh = -10;
  w.eff_inflow_base = 1;  // not surface based: no tornado code, but severe
  EXPECT_EQ(soundkit::watch_type::possible_watch(w), (V{WatchType::Severe, WatchType::NoWatch}));
  w.eff_inflow_base = 0;
  EXPECT_EQ(soundkit::watch_type::possible_watch(w),
            (V{WatchType::Tornado, WatchType::Severe, WatchType::NoWatch}));

  auto b = all_nan();
  b.sfc_wspd = 40;
  b.sfc_tmpc = -5;
  for (const auto& [text, blizzard] : {std::pair{"Snow", true}, std::pair{"Rain and Snow", true},
                                       std::pair{"snow", false}, std::pair{"SNOW", false}}) {
    b.precip_type = text;
    const auto got = soundkit::watch_type::possible_watch(b);
    EXPECT_EQ(got.front() == WatchType::Blizzard, blizzard) << text;
  }
  EXPECT_NEAR(soundkit::watch_type::heat_index_f(35, 25), 109.9, 0.1);
  EXPECT_NEAR(soundkit::watch_type::heat_index_f(32, 20), 93.5, 0.1);
  auto h = all_nan();
  h.sfc_tmpc = 35;
  h.sfc_dwpc = 25;
  EXPECT_EQ(soundkit::watch_type::possible_watch(h), (V{WatchType::ExcessiveHeat, WatchType::NoWatch}));
}

// The chart's downdraft is the derived maps' function on the column their pass gathers: the levels
// from the surface up with every value known. A level under the ground or a missing value changes
// nothing, and a parcel warmer than the air it sinks through prints 0, not a negative energy.
TEST(DowndraftAndInflow, ChartDowndraftIsTheMapsOnTheSameColumn) {
  const std::vector<double> p = {1000, 925, 850, 700, 600, 500, 400, 300};
  const std::vector<double> t = {30, 25, 20, 9, 0, -9, -20, -35};
  const std::vector<double> td = {22, 20, 15, -10, -20, -25, -35, -50};
  std::vector<double> z = {150};
  for (std::size_t k = 1; k < p.size(); ++k) z.push_back(z.back() + 29.3 * 290.0 * std::log(p[k - 1] / p[k]));
  std::vector<double> agl;
  for (double v : z) agl.push_back(v - z[0]);
  atmomath::thermo::DowndraftPath path;
  const double map = atmomath::thermo::downdraft_cape_layer(p, t, td, agl, &path);
  ASSERT_GT(map, 500.0);

  const auto with = [](std::vector<double> v, std::size_t at, double x) {
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), x);
    return v;
  };
  struct Case {
    const char* what;
    cape::Profile view;
  };
  const std::vector<Case> cases = {
      {"the column alone", cape::Profile::create(p, z, t, td, 0)},
      {"a level under the ground",
       cape::Profile::create(with(p, 0, 1010), with(z, 0, 60), with(t, 0, 35), with(td, 0, 30), 1)},
      {"a level without a dewpoint",
       cape::Profile::create(with(p, 4, 650), with(z, 4, 3700), with(t, 4, 4), with(td, 4, kNaN), 0)},
  };
  for (const Case& c : cases) {
    const auto d = cape::dcape(c.view);
    EXPECT_EQ(d.dcape, map) << c.what;
    EXPECT_EQ(d.trace_pres, std::vector<double>(path.pres.rbegin(), path.pres.rend())) << c.what;
    EXPECT_EQ(d.trace_tmpc, std::vector<double>(path.tmpc.rbegin(), path.tmpc.rend())) << c.what;
  }

  // A cold surface layer under a warmer moist one: the parcel from 950 hPa sinks warmer than the
  // surface air (the sum is negative), and the chart prints 0 as the map does.
  const std::vector<double> cp = {1000, 975, 950, 925, 850, 700, 600, 500, 400, 300};
  const std::vector<double> ct = {-25, -15, -9, -7, -4, -10, -17, -25, -35, -48};
  const std::vector<double> ctd = {-27, -17, -12, -10, -9, -14, -22, -30, -40, -55};
  std::vector<double> cz = {0};
  for (std::size_t k = 1; k < cp.size(); ++k)
    cz.push_back(cz.back() + 29.3 * 260.0 * std::log(cp[k - 1] / cp[k]));
  ASSERT_LT(atmomath::thermo::downdraft_cape_layer(cp, ct, ctd, cz), 0.0);
  const auto cold = cape::dcape(cape::Profile::create(cp, cz, ct, ctd, 0));
  EXPECT_EQ(cold.dcape, 0.0);
  EXPECT_FALSE(cold.trace_pres.empty());
}

TEST(DowndraftAndInflow, EdgeCases) {
  // All theta-e missing: no downdraft.
  const auto dry =
      cape::Profile::create({1000, 900, 800}, {0, 900, 1900}, {20, 12, 5}, {kNaN, kNaN, kNaN}, 0);
  const auto d0 = cape::dcape(dry);
  EXPECT_EQ(d0.dcape, 0.0);
  EXPECT_TRUE(d0.trace_pres.empty());
  // A cold pool under warm, nearly saturated air: the downdraft reaches the ground warmer than the
  // air there and gains no energy on the way down. Its DCAPE is 0 (the sum would be negative),
  // its path is still traced.
  const auto pool = cape::Profile::create(
      {1000, 950, 900, 850, 800, 700, 600, 500}, {0, 420, 870, 1350, 1860, 2990, 4280, 5760},
      {-20, -8, 2, 3, 1, -5, -13, -22}, {-21, -9, 1, 2, 0, -6, -14, -23}, 0);
  const auto dp = cape::dcape(pool);
  EXPECT_FALSE(dp.trace_pres.empty());
  EXPECT_EQ(dp.dcape, 0.0);

  const auto c = soundkit_test::weisman_klemp(161);
  const auto view = cape::Profile::create(c.p, c.z, c.t, c.td, 0);
  const auto d = cape::dcape(view);
  ASSERT_FALSE(d.trace_pres.empty());
  EXPECT_EQ(d.trace_pres.front(), c.p[0]);  // surface first
  EXPECT_GT(d.dcape, 200.0);                // a moist-adiabatic downdraft through a dry mid level
  EXPECT_LT(d.dcape, 2000.0);
  EXPECT_EQ(d.trace_pres.size(), d.trace_tmpc.size());

  // The light lift agrees with the full lift on CAPE within its own partial-layer rules.
  const auto start = cape::define_parcel(view, cape::Surface{});
  const auto light = cape::cape(view, start);
  const auto full = cape::parcelx(view, start);
  EXPECT_NEAR(light.cape, full.cape, 0.02 * full.cape);
  EXPECT_TRUE(light.trace_pres.empty());
  EXPECT_TRUE(std::isnan(light.lcl_pres));

  const auto layer = cape::effective_inflow_layer(view, nullptr, 100, -250);
  EXPECT_EQ(layer.bottom, c.p[0]);
  EXPECT_LT(layer.top, layer.bottom);
  cape::ParcelResult stable;
  stable.cape = 0.0;
  stable.cinh = 0.0;
  const auto none = cape::effective_inflow_layer(view, &stable, 0, -250);
  EXPECT_TRUE(std::isnan(none.bottom) && std::isnan(none.top));
}

soundkit::profile::Profile wk82_profile(bool with_wind, double top_m = 16000.0) {
  const auto c = soundkit_test::weisman_klemp(161, top_m);
  std::vector<double> u, v;
  for (double z : c.z) {
    // Quarter-circle hodograph to 2 km, straight to the east above (Weisman-Rotunno style), in kt.
    const double r = 10.0 / 0.514444;
    if (!with_wind) {
      u.push_back(kNaN);
      v.push_back(kNaN);
    } else if (z <= 2000.0) {
      const double a = z / 2000.0 * M_PI / 2;
      u.push_back(r - r * std::cos(a));
      v.push_back(r * std::sin(a));
    } else {
      u.push_back(r + (z - 2000.0) / 1000.0 * 5.0);
      v.push_back(r);
    }
  }
  return *soundkit::profile::Profile::from_uv(c.p, c.z, c.t, c.td, u, v, {}, {"WK", "t", kNaN, kNaN, kNaN});
}

TEST(ComputedParams, SupercellSounding) {
  const auto params = soundkit::render::compositor::compute_all_params(wk82_profile(true));
  EXPECT_GT(params.sfcpcl.cape, 1500.0);
  EXPECT_GT(params.srh_0_3km, 50.0);
  EXPECT_TRUE(params.esrh.has_value());
  EXPECT_TRUE(params.ebwd.has_value());
  EXPECT_TRUE(params.scp.has_value());
  EXPECT_TRUE(std::isfinite(params.bunkers_right.u));
  EXPECT_TRUE(std::isfinite(params.critical_angle));
  // Only these can come out of the watch rules as the parameter set fills them.
  const auto wt = params.watch_type;
  EXPECT_TRUE(wt == WatchType::Severe || wt == WatchType::MarginalSevere || wt == WatchType::ExcessiveHeat ||
              wt == WatchType::NoWatch);
  EXPECT_TRUE(std::isnan(params.sb_ecape.ecape_jkg));
}

TEST(ComputedParams, MissingWindAndShallowColumns) {
  const auto calm = soundkit::render::compositor::compute_all_params(wk82_profile(false));
  EXPECT_TRUE(std::isnan(calm.bunkers_right.u) && std::isnan(calm.srh_0_1km) &&
              std::isnan(calm.shear_0_6km.u));
  EXPECT_TRUE(std::isnan(calm.wind_1km.speed));
  EXPECT_FALSE(calm.esrh || calm.ebwd || calm.stp_fixed || calm.scp || calm.ship);
  EXPECT_GT(calm.sfcpcl.cape, 1500.0);  // parcels and indices are still there
  EXPECT_TRUE(calm.lapse_rate_0_3km && calm.k_index);

  const auto shallow = soundkit::render::compositor::compute_all_params(wk82_profile(true, 5000.0));
  EXPECT_TRUE(std::isnan(shallow.bunkers_right.u) && std::isnan(shallow.shear_0_6km.u) &&
              std::isnan(shallow.srh_0_1km) && std::isnan(shallow.critical_angle));
  EXPECT_FALSE(shallow.esrh || shallow.stp_fixed || shallow.stp_cin || shallow.scp || shallow.ship ||
               shallow.ehi_0_1km || shallow.tehi || shallow.tts || shallow.vtp_mod);
}

TEST(ComputedParams, MaxTempAndReferenceWinds) {
  // 1000 hPa surface, 20 C at 900 hPa: (295.15 (1000/900)^0.28571426) - 273.15 = 31.02 C.
  const std::vector<double> p = {1000, 900, 800, 700}, z = {0, 950, 2000, 3100}, t = {25, 20, 10, 2},
                            td = {15, 10, 0, -10}, u = {0, 0, 0, 0}, v = {0, -10, -10, -10};
  const auto prof = *soundkit::profile::Profile::from_uv(p, z, t, td, u, v, {}, {});
  const auto params = soundkit::render::compositor::compute_all_params(prof);
  ASSERT_TRUE(params.max_temp);
  EXPECT_NEAR(*params.max_temp, 31.02, 0.01);
  EXPECT_NEAR(params.wind_1km.direction, 0.0, 1e-9);  // from the north, not 360
  EXPECT_NEAR(params.wind_1km.speed, 10.0, 1e-9);
}

}  // namespace
