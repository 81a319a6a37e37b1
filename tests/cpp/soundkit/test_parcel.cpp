#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "nan.hpp"
#include "soundkit/params/cape.hpp"
#include "soundkit/profile.hpp"
#include "wk82.hpp"

namespace {

namespace cape = soundkit::params::cape;
namespace thermo = soundkit::params::thermo;
using cape::parcelx;
using cape::wetlift;

using soundkit_test::kNaN;

cape::Profile view_of(const soundkit_test::Column& c) {
  return cape::Profile::create(c.p, c.z, c.t, c.td, 0);
}

TEST(ParcelThermo, Primitives) {
  EXPECT_EQ(thermo::wobus(20.0), 15.13);
  EXPECT_TRUE(std::isnan(thermo::wobus(kNaN)));
  EXPECT_EQ(thermo::lcl_temperature(12.5, 12.5), 12.5);
  for (double p : {1000.0, 850.0, 500.0, 200.0}) {
    for (double t : {-40.0, 0.0, 25.0}) {
      EXPECT_NEAR(thermo::dry_adiabat_pressure(thermo::theta_c(p, t), t), p, p * 1e-12) << p << " " << t;
    }
  }
  // The polynomial at 0 C: 6.1078 / 0.99999683^8.
  EXPECT_DOUBLE_EQ(thermo::sat_vapor_pressure(0.0), 6.1078 / std::pow(0.99999683, 8));
  EXPECT_EQ(thermo::parcel_virtual_temperature(900.0, 10.0, kNaN), 10.0);
  // The inverse of the mixing ratio uses other constants: close, not equal.
  const double w = thermo::parcel_mixing_ratio(850.0, 10.0);
  EXPECT_NEAR(thermo::dewpoint_at_mixing_ratio(w, 850.0), 10.0, 0.3);
}

TEST(ParcelThermo, WetliftToThousandIsThetaWWithoutIterating) {
  for (double p : {1000.0, 850.0, 600.0}) {
    const double t = 10.0;
    const double theta = thermo::theta_c(p, t);
    EXPECT_EQ(wetlift(p, t, 1000.0), theta - thermo::wobus(theta) + thermo::wobus(t)) << p;
  }
  EXPECT_NEAR(wetlift(700.0, 5.0, 700.0), 5.0, 0.1);  // only to the iteration's tolerance
  EXPECT_TRUE(std::isnan(wetlift(kNaN, 5.0, 500.0)));
  EXPECT_TRUE(std::isnan(wetlift(800.0, 5.0, kNaN)));
}

// Pseudo-adiabat by fourth-order Runge-Kutta in ln p, independent of Wobus' function
// (Bolton-style saturation, latent heat 2.501e6, cp 1005.7, Rd 287.04, Rv 461.5).
double pseudo_adiabat(double p0, double t0_c, double p1) {
  const auto dtdlnp = [](double p, double tk) {
    const double es = 6.112 * std::exp(17.67 * (tk - 273.15) / (tk - 273.15 + 243.5));
    const double rs = 0.622 * es / (p - es);
    const double lv = 2.501e6, rd = 287.04, cp = 1005.7, eps = 0.622;
    return (rd * tk + lv * rs) / (cp + lv * lv * rs * eps / (rd * tk * tk));
  };
  double tk = t0_c + 273.15;
  const int steps = 2000;
  const double h = (std::log(p1) - std::log(p0)) / steps;
  double lnp = std::log(p0);
  for (int i = 0; i < steps; ++i) {
    const double k1 = dtdlnp(std::exp(lnp), tk);
    const double k2 = dtdlnp(std::exp(lnp + h / 2), tk + h / 2 * k1);
    const double k3 = dtdlnp(std::exp(lnp + h / 2), tk + h / 2 * k2);
    const double k4 = dtdlnp(std::exp(lnp + h), tk + h * k3);
    tk += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
    lnp += h;
  }
  return tk - 273.15;
}

TEST(ParcelThermo, WetliftFollowsThePseudoAdiabat) {
  // Tolerances: Wobus' fit and the 0.1 C stop of the secant search, about 1 C over a deep ascent.
  struct Case {
    double p0, t0, p1, tolerance;
  };
  const Case cases[] = {{1000, 20, 500, 1.0}, {1000, 25, 300, 1.5}, {850, 10, 500, 1.0}, {900, 0, 400, 1.0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(wetlift(c.p0, c.t0, c.p1), pseudo_adiabat(c.p0, c.t0, c.p1), c.tolerance)
        << c.p0 << " " << c.t0 << " " << c.p1;
  }
}

TEST(Parcel, WeismanKlempSounding) {
  const auto column = soundkit_test::weisman_klemp(161);
  const auto view = view_of(column);
  const auto sb = parcelx(view, cape::define_parcel(view, cape::Surface{}));
  const auto ml = parcelx(view, cape::define_parcel(view, cape::MixedLayer{100.0}));
  const auto mu = parcelx(view, cape::define_parcel(view, cape::MostUnstable{300.0}));
  // Published surface-based CAPE of this sounding with a 14 g/kg cap: about 2000-2500 J/kg.
  EXPECT_GT(sb.cape, 1800.0);
  EXPECT_LT(sb.cape, 2700.0);
  EXPECT_LE(sb.cinh, 0.0);
  // The 14 g/kg cap keeps the mixing ratio constant through the lowest kilometre while theta rises, so
  // the most unstable parcel starts at the top of that layer and the mixed layer beats the surface.
  EXPECT_GE(mu.cape, sb.cape);
  EXPECT_GE(mu.cape, ml.cape);
  EXPECT_GT(ml.cape, sb.cape);
  // LCL: Bolton's LCL temperature from the surface values, pressure on the dry adiabat.
  const double tl = 1.0 / (1.0 / (column.td[0] + 273.15 - 56.0) +
                           std::log((column.t[0] + 273.15) / (column.td[0] + 273.15)) / 800.0) +
                    56.0;
  const double p_lcl = 1000.0 * std::pow(tl / (column.t[0] + 273.15), 1.0 / 0.28571426);
  EXPECT_NEAR(sb.lcl_pres, p_lcl, 3.0);
  EXPECT_GT(sb.lfc_pres, sb.el_pres);
  EXPECT_GT(sb.el_hght, 10000.0);
  EXPECT_LT(sb.el_hght, 14000.0);
  EXPECT_GT(sb.mpl_hght, sb.el_hght);
  EXPECT_LT(sb.li_500, 0.0);
  EXPECT_NEAR(sb.hght_0c, 3800.0, 500.0);
  EXPECT_GT(sb.cape_3km, 0.0);
  EXPECT_LT(sb.cape_3km, sb.cape_6km);
  EXPECT_EQ(sb.trace_pres.size(), sb.trace_tvrc.size());
  EXPECT_EQ(sb.trace_pres[0], column.p[0]);
  // Lifting is pure: the same call gives the same bits.
  const auto again = parcelx(view, cape::define_parcel(view, cape::Surface{}));
  EXPECT_EQ(std::memcmp(&again.cape, &sb.cape, sizeof(double)), 0);
}

TEST(Parcel, EdgeCases) {
  auto column = soundkit_test::weisman_klemp(81);

  // A saturated start has its LCL at the start pressure.
  {
    const auto view = view_of(column);
    const auto r = parcelx(view, cape::ParcelStart{cape::UserDefined{950.0, 20.0, 20.0}, 950.0, 20.0, 20.0});
    EXPECT_NEAR(r.lcl_pres, 950.0, 1e-6);
  }
  // A parcel colder than the environment everywhere: no energy, no LFC, and so no EL and no MPL
  // (the first negative layer above the LCL is not an equilibrium level).
  {
    const auto view = view_of(column);
    const auto r = parcelx(view, cape::ParcelStart{cape::UserDefined{}, 1000.0, 0.0, -30.0});
    EXPECT_EQ(r.cape, 0.0);
    EXPECT_EQ(r.cinh, 0.0);
    EXPECT_TRUE(std::isnan(r.lfc_pres));
    EXPECT_TRUE(std::isnan(r.el_pres) && std::isnan(r.el_hght));
    EXPECT_TRUE(std::isnan(r.mpl_pres) && std::isnan(r.mpl_hght));
  }
  // 500 hPa outside the data: no lifted index there.
  {
    auto shallow = column;
    while (shallow.p.back() < 600.0) {
      shallow.p.pop_back();
      shallow.z.pop_back();
      shallow.t.pop_back();
      shallow.td.pop_back();
    }
    const auto view = view_of(shallow);
    const auto r = parcelx(view, cape::define_parcel(view, cape::Surface{}));
    EXPECT_TRUE(std::isnan(r.li_500));
    EXPECT_TRUE(std::isnan(r.li_300));
  }
  // A negative mixed-layer depth keeps no sample.
  {
    const auto view = view_of(column);
    EXPECT_TRUE(std::isnan(cape::define_parcel(view, cape::MixedLayer{-50.0}).tmpc));
  }
  // Below freezing everywhere: no 0 C level and no energy below it.
  {
    auto cold = column;
    for (double& t : cold.t) t -= 60.0;
    for (double& td : cold.td) td -= 60.0;
    const auto view = view_of(cold);
    EXPECT_TRUE(std::isnan(cape::temp_lvl(view, 0.0)));
    const auto r = parcelx(view, cape::ParcelStart{cape::UserDefined{}, 1000.0, 5.0, 4.0});
    EXPECT_EQ(r.cape_frz, 0.0);
  }
  // Fewer than two levels: everything NaN, empty traces.
  {
    const auto view = cape::Profile::create({1000.0}, {0.0}, {20.0}, {10.0}, 0);
    const auto r = parcelx(view, cape::define_parcel(view, cape::Surface{}));
    EXPECT_TRUE(std::isnan(r.pres) && std::isnan(r.cape) && r.trace_pres.empty());
  }
  // A NaN start: only the start values and a one-point trace.
  {
    const auto view = view_of(column);
    const auto r = parcelx(view, cape::ParcelStart{cape::UserDefined{}, 1000.0, kNaN, 10.0});
    EXPECT_EQ(r.trace_pres.size(), 1u);
    EXPECT_TRUE(std::isnan(r.lcl_pres) && std::isnan(r.cape));
  }
}

TEST(Parcel, TemperatureLevelTakesTheFirstBracketingPairFromTheBottom) {
  // 2 C, -1 C, 0 C: the crossing between the first two levels wins over the exact 0 C level above.
  const auto view = cape::Profile::create({1000, 900, 800}, {0, 900, 1900}, {2, -1, 0}, {0, -3, -2}, 0);
  const double p = cape::temp_lvl(view, 0.0);
  EXPECT_NEAR(p,
              std::exp(std::log(1000.0) + (0.0 - 2.0) / (-1.0 - 2.0) * (std::log(900.0) - std::log(1000.0))),
              1e-9);
  EXPECT_TRUE(std::isnan(cape::temp_lvl(cape::Profile::create({1000}, {0}, {0}, {0}, 0), 0.0)));
}

TEST(Parcel, MostUnstableAndMeanMoisture) {
  const auto view = view_of(soundkit_test::weisman_klemp(161));
  // Moisture is capped near the ground, so the most unstable parcel starts where the capped layer ends
  // (theta rises with height at constant mixing ratio), well above the surface.
  const auto mu = cape::define_parcel(view, cape::MostUnstable{300.0});
  EXPECT_LT(mu.pres, view.pres[0] - 50.0);
  EXPECT_GT(mu.pres, 800.0);
  EXPECT_NEAR(soundkit::params::thermo::parcel_mixing_ratio(mu.pres, mu.dwpc), 14.0, 0.3);
  EXPECT_TRUE(std::isnan(cape::mean_mixratio(view, 800.0, 900.0)));
  EXPECT_EQ(cape::most_unstable_level(view, 800.0, 900.0), 800.0);
  const double w = cape::mean_mixratio(view, view.pres[0], view.pres[0] - 50.0);
  EXPECT_GT(w, 12.0);
  EXPECT_LT(w, 15.0);
  // Garbage bounds end; they do not spin.
  EXPECT_TRUE(std::isnan(cape::mean_mixratio(view, 1e300, 0.0)));
}

TEST(Parcel, HostileColumnsNeverHang) {
  const double junk[] = {kNaN, std::numeric_limits<double>::infinity(), -9999.0, 1e300, 0.0, -50.0};
  std::vector<double> p(200), z(200), t(200), td(200);
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = i % 4 == 0 ? junk[i % 6] : 1000.0 - 4.0 * i;
    z[i] = i % 7 == 0 ? junk[(i + 1) % 6] : 40.0 * i;
    t[i] = i % 5 == 0 ? junk[(i + 2) % 6] : 30.0 - 0.4 * i;
    td[i] = t[i] - 5.0;
  }
  const auto view = cape::Profile::create(p, z, t, td, 1);
  for (const cape::ParcelKind& kind :
       {cape::ParcelKind{cape::Surface{}}, cape::ParcelKind{cape::MostUnstable{300}},
        cape::ParcelKind{cape::MixedLayer{100}}, cape::ParcelKind{cape::SurfaceMeanMoisture{100}}}) {
    const auto r = parcelx(view, cape::define_parcel(view, kind));
    EXPECT_EQ(r.trace_pres.size(), r.trace_tvrc.size());
  }
  (void)parcelx(view, cape::ParcelStart{cape::UserDefined{}, 1e300, 20.0, 10.0});
}

}  // namespace

namespace {

TEST(ParcelThermo, EquivalentPotentialTemperatureAgainstThePseudoAdiabat) {
  // Independent theta-e: dry ascent to Bolton's LCL, the RK4 pseudo-adiabat up to 50 hPa where the
  // vapour is spent, then dry back down to 1000 hPa. Bolton's value lands within half a kelvin; the
  // parcel view's value, lifted with Wobus' fit and stopped at 100 hPa, runs 1.3-2.7 K warm.
  struct Case {
    double p, t, td;
  };
  const Case cases[] = {{1000, 30, 24}, {1000, 20, 10}, {850, 15, 12}, {700, 0, -10}, {950, 25, 5}};
  for (const auto& c : cases) {
    const double tk = c.t + 273.15, tdk = c.td + 273.15;
    const double tl = 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0) + 56.0;
    const double pl = c.p * std::pow(tl / tk, 1.0 / 0.2857);
    const double t50 = pseudo_adiabat(pl, tl - 273.15, 50.0) + 273.15;
    const double theta_e = t50 * std::pow(1000.0 / 50.0, 0.2857);
    EXPECT_NEAR(soundkit::profile::bolton_theta_e(c.p, c.t, c.td), theta_e, 0.6) << c.p << " " << c.t;
    const auto view =
        cape::Profile::create({c.p, c.p - 10.0}, {0, 100}, {c.t, c.t - 1.0}, {c.td, c.td - 1.0}, 0);
    EXPECT_NEAR(view.thtec[0] + 273.15, theta_e + 2.0, 1.0) << c.p << " " << c.t;
  }
}

}  // namespace
