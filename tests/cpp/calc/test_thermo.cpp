// Parcel thermodynamics and column CAPE/CIN: error texts, published reference values, independent
// transcription anchors, the column edge cases and hostile columns.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "atmomath/thermo.hpp"
#include "calc/error.hpp"
#include "nan.hpp"
#include "sounding_fixtures.hpp"

namespace th = atmomath::thermo;
using corvane_calc::CalcError;

namespace {
using calc_test::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(CalcErrorTest, DisplayAndDebugTexts) {
  struct Row {
    CalcError err;
    const char* message;
    const char* debug;
  };
  const std::vector<Row> rows = {
      {corvane_calc::LengthMismatch{"temperature_c", 60, 59},
       "length mismatch for temperature_c: expected 60, got 59",
       "LengthMismatch { field: \"temperature_c\", expected: 60, actual: 59 }"},
      {corvane_calc::EmptyWindowInputs{"max"}, "max requires at least one input field",
       "EmptyWindowInputs { operation: \"max\" }"},
      {corvane_calc::InvalidStormMotionPair{},
       "storm_u and storm_v must either both be provided or both be omitted", "InvalidStormMotionPair"},
      {corvane_calc::InvalidConfig{"x", "y"}, "invalid x: y",
       "InvalidConfig { field: \"x\", reason: \"y\" }"},
      {corvane_calc::Atmocalc{"boom"}, "atmocalc error: boom", "Atmocalc(\"boom\")"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].err.message(), rows[i].message);
    EXPECT_EQ(rows[i].err.debug(), rows[i].debug);
    EXPECT_EQ(static_cast<std::size_t>(rows[i].err.kind()), i);
  }
}

// Values computed from the formulas by an independent transcription; 1e-3 K.
TEST(ParcelTableTest, SatliftAndMoistLapseAnchors) {
  EXPECT_EQ(th::satlift(1000.0, 20.0), 20.0);
  EXPECT_NEAR(th::satlift(500.0, 20.0), -8.471, 1e-3);
  EXPECT_NEAR(th::satlift(850.0, 20.0), 13.713, 1e-3);
  const double p1[] = {1000.0, 500.0};
  EXPECT_NEAR(th::moist_lapse(p1, 20.0)[1], -8.485, 1e-3);
  const double p2[] = {1000.0, 850.0};
  EXPECT_NEAR(th::moist_lapse(p2, 20.0)[1], 13.984, 1e-3);
}

// Above 1000 hPa the parcel is still on its adiabat: warmer than the label, as the integrated
// pseudoadiabat says (the old shortcut returned the label itself, 0.4 K too cold at 1013 hPa).
TEST(ParcelTableTest, SatliftBelowThe1000hPaLevelFollowsTheAdiabat) {
  const double p[] = {1000.0, 1013.0};
  const double integrated = th::moist_lapse(p, 20.0)[1];
  const double lifted = th::satlift(1013.0, 20.0);
  EXPECT_GT(lifted, 20.2);
  EXPECT_NEAR(lifted, integrated, 0.05);
  EXPECT_EQ(th::satlift(1000.0004, 20.0), 20.0);
  EXPECT_TRUE(std::isnan(th::satlift(500.0, kNaN)));
}

TEST(ParcelTableTest, MoistLapseStepCountsAndRepeatedPressure) {
  EXPECT_EQ(th::moist_lapse_steps(1.0), 4u);
  EXPECT_EQ(th::moist_lapse_steps(24.9), 4u);
  EXPECT_EQ(th::moist_lapse_steps(25.0), 5u);
  EXPECT_EQ(th::moist_lapse_steps(100.0), 20u);
  EXPECT_EQ(th::moist_lapse_steps(-100.0), 20u);
  EXPECT_EQ(th::moist_lapse_steps(0.0), 0u);
  EXPECT_EQ(th::moist_lapse_steps(kNaN), 4u);
  EXPECT_LE(th::moist_lapse_steps(1e300), 400u);  // bounded work for absurd input

  // A hand RK4 with the stated step count reproduces the function exactly.
  auto slope = [](double p, double t) {
    const double tk = t + 273.15;
    const double es = th::saturation_pressure_ref(tk) / 100.0;
    const double rs = th::kEpsilon * es / (p - es);
    return ((th::kRd * tk + th::kLv * rs) / (th::kCp + th::kLv2 * rs * th::kEpsilon / (th::kRd * tk * tk))) /
           p;
  };
  for (double dp : {-1.0, -100.0}) {
    const std::size_t n = dp == -1.0 ? 4 : 20;
    double p = 1000.0, t = 20.0;
    const double h = dp / static_cast<double>(n);
    for (std::size_t s = 0; s < n; ++s) {
      const double k1 = h * slope(p, t);
      const double k2 = h * slope(p + h / 2, t + k1 / 2);
      const double k3 = h * slope(p + h / 2, t + k2 / 2);
      const double k4 = h * slope(p + h, t + k3);
      t = t + (k1 + 2 * k2 + 2 * k3 + k4) / 6;
      p = p + h;
    }
    const double ps[] = {1000.0, 1000.0 + dp};
    EXPECT_EQ(th::moist_lapse(ps, 20.0)[1], t) << dp;
  }
  const double rep[] = {1000.0, 1000.0, 900.0};
  const double once[] = {1000.0, 900.0};
  const auto r = th::moist_lapse(rep, 20.0);
  EXPECT_EQ(r[0], 20.0);
  EXPECT_EQ(r[1], 20.0);
  EXPECT_EQ(r[2], th::moist_lapse(once, 20.0)[1]);
  EXPECT_TRUE(th::moist_lapse(std::span<const double>{}, 20.0).empty());
}

// Saturation vapour pressure over water against the Smithsonian/WMO tables (hPa, 0.5 %).
TEST(ReferenceSetTest, SaturationVapourPressureTable) {
  const struct {
    double t_c, table_hpa;
  } rows[] = {{0.0, 6.1121}, {10.0, 12.281}, {20.0, 23.388}, {30.0, 42.455}, {-20.0, 1.2540}, {40.0, 73.814}};
  for (const auto& r : rows) {
    const double es = th::saturation_pressure_ref(r.t_c + 273.15) / 100.0;
    EXPECT_NEAR(es / r.table_hpa, 1.0, 0.005) << r.t_c;
  }
}

// Bolton (1980) eq. 15 LCL temperature against the parcel-table fit (0.3 K).
TEST(ParcelTableTest, LclTemperatureAgainstBolton) {
  const struct {
    double t, td;
  } rows[] = {{30.0, 20.0}, {20.0, 10.0}, {25.0, 5.0}, {10.0, 9.0}, {0.0, -10.0}, {35.0, 0.0}};
  for (const auto& r : rows) {
    const double tk = r.t + 273.15, tdk = r.td + 273.15;
    const double bolton = 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0) + 56.0 - 273.15;
    EXPECT_NEAR(th::lcl_temperature(r.t, r.td), bolton, 0.3) << r.t << " " << r.td;
  }
  EXPECT_EQ(th::lcl_temperature(15.0, 15.0), 15.0);
}

// Stull (2011): 20 C, 50 % RH at 1013.25 hPa has a wet bulb of 13.7 C.
TEST(ParcelTableTest, WetBulbAgainstStull) {
  const double e = 0.5 * th::saturation_pressure_ref(293.15) / 100.0;
  const double l = std::log(e / 6.112);
  const double td = 243.5 * l / (17.67 - l);
  EXPECT_NEAR(th::wet_bulb_temperature(1013.25, 20.0, td), 13.7, 0.3);
  EXPECT_NEAR(th::wet_bulb_temperature(1000.0, 20.0, td), 13.75, 0.3);
  EXPECT_NEAR(th::wet_bulb_temperature(850.0, 15.0, 15.0), 15.0, 0.01);  // saturated: the air temperature
}

TEST(DewpointTest, FloorsAndNaN) {
  const double floor0 = th::dewpoint_from_mixing_ratio(1000.0, 0.0, 0.0);
  const double floor_cape = th::dewpoint_from_mixing_ratio(1000.0, 0.0, th::kCapeMixingRatioFloor);
  EXPECT_NEAR(floor0, -142.2758, 1e-3);
  EXPECT_NEAR(floor_cape, -120.9997, 1e-3);
  EXPECT_EQ(th::dewpoint_from_mixing_ratio(1000.0, -1.0, th::kCapeMixingRatioFloor), floor_cape);
  // The floors are for values: a mixing ratio or pressure without one gives no dewpoint.
  EXPECT_TRUE(std::isnan(th::dewpoint_from_mixing_ratio(1000.0, kNaN, 0.0)));
  EXPECT_TRUE(std::isnan(th::dewpoint_from_mixing_ratio(1000.0, kNaN, th::kCapeMixingRatioFloor)));
  EXPECT_TRUE(std::isnan(th::dewpoint_from_mixing_ratio(kNaN, 0.01, 0.0)));
  // 10 g/kg at 1000 hPa: e = 15.82 hPa, dewpoint 13.9 C.
  EXPECT_NEAR(th::dewpoint_from_mixing_ratio(1000.0, 0.010, 0.0), 13.88, 0.05);
}

TEST(EnvironmentTest, InterpolationAndEnds) {
  const std::vector<double> p = {1000, 850, 700}, t = {20, 10, 0}, td = {15, 5, -5}, h = {100, 1500, 3000};
  const auto mid = th::get_env_at_pres(p, t, td, 925.0);
  const double f = (std::log(925.0) - std::log(1000.0)) / (std::log(850.0) - std::log(1000.0));
  EXPECT_DOUBLE_EQ(mid.temperature, 20.0 - 10.0 * f);
  // Beyond the column the nearest end answers: below ground the lowest level, above the top the top.
  EXPECT_EQ(th::get_env_at_pres(p, t, td, 1020.0).temperature, 20.0);
  EXPECT_EQ(th::get_env_at_pres(p, t, td, 500.0).temperature, 0.0);
  EXPECT_TRUE(std::isnan(th::get_env_at_pres({}, {}, {}, 500.0).temperature));

  EXPECT_DOUBLE_EQ(th::get_height_at_pres(p, h, 925.0), 800.0);
  EXPECT_EQ(th::get_height_at_pres(p, h, 1050.0), 100.0);
  EXPECT_EQ(th::get_height_at_pres(p, h, 500.0), 3000.0);
  EXPECT_TRUE(std::isnan(th::get_height_at_pres(p, h, kNaN)));
  const std::vector<double> bent = {1000, 700, 850};
  EXPECT_EQ(th::get_height_at_pres(bent, h, 600.0), 3000.0);
  EXPECT_TRUE(std::isnan(th::get_height_at_pres({}, {}, 900.0)));
}

TEST(ParcelsTest, MixedLayerMostUnstableDowndraftAndLiftedIndex) {
  const auto s = calc_test::weisman_klemp();
  // Mixed layer: potential temperature rises through the lowest 100 hPa of WK82 while the mixing
  // ratio is capped, so the mixed parcel is warmer than the surface air with about its dewpoint.
  const auto ml = th::get_mixed_layer_parcel(s.p, s.t, s.td, 100.0);
  EXPECT_EQ(ml.pressure, s.p[0]);
  EXPECT_GT(ml.temperature, s.t[0]);
  EXPECT_LT(ml.temperature, s.t[0] + 3.0);
  EXPECT_NEAR(ml.dewpoint, s.td[0], 0.3);
  const auto mu = th::get_most_unstable_parcel(s.p, s.t, s.td, 300.0);
  EXPECT_LE(mu.pressure, s.p[0]);

  // Two levels: no downdraft; minimum theta-e at the lowest level: none either.
  const std::vector<double> p2 = {1000, 900}, t2 = {20, 10}, td2 = {10, 0};
  EXPECT_EQ(th::downdraft_cape(p2, t2, td2), 0.0);
  const std::vector<double> p3 = {1000, 900, 800}, t3 = {20, 25, 30}, td3 = {-30, 24, 29};
  EXPECT_EQ(th::downdraft_cape(p3, t3, td3), 0.0);
  const double dcape = th::downdraft_cape(s.p, s.t, s.td);
  EXPECT_GT(dcape, 100.0);
  EXPECT_LT(dcape, 1500.0);

  // LCL above 500 hPa: the parcel reaches 500 hPa on its dry adiabat.
  const std::vector<double> pd = {1000, 700, 500, 300}, td_dry = {-60, -70, -80, -90},
                            tdry = {30, 5, -15, -40};
  const double theta = (30.0 + 273.15) * std::pow(1000.0 / 1000.0, th::kKappa);
  EXPECT_DOUBLE_EQ(th::lifted_index(pd, tdry, td_dry), -15.0 - (theta * 0.820335356007638 - 273.15));
  // WK82 is unstable: negative lifted index.
  EXPECT_LT(th::lifted_index(s.p, s.t, s.td), -3.0);
  // A column that stops below 500 hPa has no lifted index.
  const std::vector<double> short_p = {1000, 800, 600};
  EXPECT_TRUE(std::isnan(th::lifted_index(short_p, tdry, td_dry)));
}

namespace {
th::CapeCinResult sb(const calc_test::Sounding& s, std::string_view parcel = "sb",
                     std::optional<double> top = std::nullopt) {
  const std::span<const double> p(s.p), t(s.t), td(s.td), h(s.h);
  return th::cape_cin_core(p.subspan(1), t.subspan(1), td.subspan(1), s.p[0], s.t[0], s.td[0], 100.0, 300.0,
                           h.subspan(1), parcel, top);
}
}  // namespace

// Weisman and Klemp (1982): literature CAPE about 2000-2200 J/kg depending on the parcel definition.
TEST(CapeCinTest, WeismanKlempSounding) {
  const auto s = calc_test::weisman_klemp();
  const auto r = sb(s);
  EXPECT_GT(r.cape, 1700.0);
  EXPECT_LT(r.cape, 2400.0);
  EXPECT_LE(r.cin, 0.0);
  EXPECT_GT(r.lcl_m, 300.0);
  EXPECT_LT(r.lcl_m, 1500.0);
  EXPECT_GE(r.lfc_m, r.lcl_m);
  const auto ml = sb(s, "ml");
  const auto mu = sb(s, "mu");
  EXPECT_GT(ml.cape, r.cape);  // the warmer mixed parcel, see the parcel test
  EXPECT_LT(ml.cape, 2600.0);
  EXPECT_GE(mu.cape, r.cape);
  // Parcel names are exact lower-case texts; anything else is the surface parcel.
  for (auto name : {"SB", "ML", "MU", "", "surface"}) {
    const auto o = sb(s, name);
    EXPECT_EQ(o.cape, r.cape) << name;
    EXPECT_EQ(o.cin, r.cin) << name;
  }
  // Top limit: above the EL nothing changes; below the LFC no CAPE is left.
  const auto high = sb(s, "sb", 30000.0);
  EXPECT_EQ(high.cape, r.cape);
  const auto low = sb(s, "sb", r.lfc_m - 100.0);
  EXPECT_EQ(low.cape, 0.0);
  EXPECT_LE(low.cin, 0.0);
  // Hypsometric heights when no height is given: within 2 % of the integration on true heights.
  auto flat = s;
  std::fill(flat.h.begin(), flat.h.end(), 0.0);
  const auto hyp = sb(flat);
  EXPECT_NEAR(hyp.cape / r.cape, 1.0, 0.02);
  EXPECT_EQ(hyp.lcl_m, 0.0);
  // Units read from the surface values: Pa and K give the same answer.
  auto si = s;
  for (auto& v : si.p) v *= 100.0;
  for (auto& v : si.t) v += 273.15;
  for (auto& v : si.td) v += 273.15;
  const auto r_si = sb(si);
  EXPECT_NEAR(r_si.cape, r.cape, 1e-6 * r.cape);
}

TEST(CapeCinTest, StableAndSaturatedColumns) {
  // Isothermal dry column: stable, no LFC, no CIN computed.
  calc_test::Sounding iso;
  for (int k = 0; k < 20; ++k) {
    iso.p.push_back(1000.0 - 40.0 * k);
    iso.t.push_back(0.0);
    iso.td.push_back(-30.0);
    iso.h.push_back(0.0 + 400.0 * k);
  }
  const auto stable = sb(iso);
  EXPECT_EQ(stable.cape, 0.0);
  EXPECT_EQ(stable.cin, 0.0);
  EXPECT_TRUE(std::isnan(stable.lfc_m));
  EXPECT_GT(stable.lcl_m, 0.0);

  // Saturated moist-neutral column: the environment is the parcel's own moist adiabat.
  calc_test::Sounding neutral;
  std::vector<double> ps;
  for (int k = 0; k < 30; ++k) ps.push_back(1000.0 - 25.0 * k);
  const auto tm = th::moist_lapse(ps, 22.0);
  double z = 0.0;
  for (std::size_t k = 0; k < ps.size(); ++k) {
    if (k > 0) z += 287.05 / 9.80665 * (0.5 * (tm[k] + tm[k - 1]) + 273.15) * std::log(ps[k - 1] / ps[k]);
    neutral.p.push_back(ps[k]);
    neutral.t.push_back(tm[k]);
    neutral.td.push_back(tm[k]);
    neutral.h.push_back(z);
  }
  const auto n = sb(neutral);
  EXPECT_LE(n.cape, 10.0);
  EXPECT_NEAR(n.lcl_m, 0.0, 1.0);
}

// CAPE counts every buoyant layer from the first one met at or above the LCL; CIN is the negative area
// below the level of free convection, the bottom of the layer from which the parcel rises freely into
// the layer holding most of its positive area, and the LFC reported is that level. Real columns of the
// GFS 2.5 deg analysis of 2017-03-22 00Z (the surface, then the isobaric levels above the ground up to
// 100 hPa):
// - 25S 5E, a cloud-topped marine layer under the subtropical inversion: the surface parcel is a few
//   tenths of a kelvin warmer than its environment just above its LCL, then 740 J/kg of cap under a
//   thin buoyant layer near 450 hPa. The sliver once took the whole cap out of CIN (0; the chart -723,
//   MetPy -742 with its LFC at 6614 m).
// - 30N 97.5W, the mixed-layer parcel under a Texas elevated mixed layer: CIN was -6 (chart -115,
//   MetPy -130).
// - 35N 85W (most unstable) and 17.5N 110E (surface-based), buoyant through the troposphere with a dip
//   of a few tenths of a kelvin near 250 hPa: their CAPE once was only the sliver above the dip (3 and
//   5 J/kg; chart 910 and 368, MetPy 722 and 304) and stays the whole area. At 17.5N 110E a shallow
//   buoyant layer (33 J/kg) lies under a 800-700 hPa cap of 50 J/kg: the cap is CIN, the LFC above it
//   (chart -65 J/kg and 3382 m, MetPy LFC 3300 m).
// - Weisman and Klemp's one-layer sounding keeps its values to the bit.
TEST(CapeCinTest, EveryBuoyantLayerCounts) {
  calc_test::Sounding south_atlantic;  // 25S 5E
  south_atlantic.p = {1016.49, 1000, 975, 950, 925, 900, 850, 800, 750, 700, 650,
                      600,     550,  500, 450, 400, 350, 300, 250, 200, 150, 100};
  south_atlantic.t = {21.15, 19.75, 18.25, 22.25,  24.65,  24.45,  22.35,  18.65,  13.95,  8.95,   4.25,
                      0.45,  -3.35, -8.45, -15.05, -21.95, -27.75, -34.45, -42.25, -52.15, -63.25, -74.15};
  south_atlantic.td = {19.29,  18.06,  16.76,  8.84,   6.17,   6.09,   4.82,   3.60,
                       1.90,   0.04,   -4.49,  -12.04, -15.78, -20.62, -23.86, -34.62,
                       -51.09, -59.59, -65.53, -69.85, -77.30, -83.57};
  south_atlantic.h = {0,       141.64,  359.75,   583.82,   816.45,   1056.29, 1554.52, 2077.69,
                      2626.54, 3203.31, 3811.81,  4458.43,  5151.41,  5897.93, 6704.89, 7582.66,
                      8553.80, 9645.12, 10898.34, 12373.74, 14187.14, 16604.84};
  calc_test::Sounding texas;  // 30N 97.5W
  texas.p = {998.52, 975, 950, 925, 900, 850, 800, 750, 700, 650, 600,
             550,    500, 450, 400, 350, 300, 250, 200, 150, 100};
  texas.t = {23.85, 24.25,  22.05,  19.85,  17.55,  13.55,  14.45,  12.85,  8.05,   2.95,  -2.35,
             -7.35, -12.35, -17.15, -24.15, -33.25, -43.55, -45.95, -50.25, -60.85, -72.45};
  texas.td = {19.54,  15.82,  14.88,  14.36,  13.77,  10.65,  -12.75, -28.40, -15.78, -14.47, -19.32,
              -30.73, -35.58, -45.06, -44.33, -45.76, -47.19, -66.57, -84.69, -79.84, -85.99};
  texas.h = {0,       209.72,  436.59,  667.73,   903.34,   1388.98,  1899.66,
             2442.78, 3015.79, 3620.95, 4262.27,  4945.89,  5680.63,  6478.03,
             7348.94, 8304.60, 9363.92, 10574.68, 12052.58, 13884.38, 16330.18};
  calc_test::Sounding tennessee;  // 35N 85W; the most-unstable parcel starts at 975 hPa
  tennessee.p = {985.11, 975, 950, 925, 900, 850, 800, 750, 700, 650, 600,
                 550,    500, 450, 400, 350, 300, 250, 200, 150, 100};
  tennessee.t = {18.43,  21.65,  20.95,  19.55,  17.95,  13.95,  9.85,   6.05,   2.55,   -1.05, -5.65,
                 -10.65, -14.75, -19.25, -25.45, -32.55, -40.75, -51.65, -65.55, -58.55, -67.65};
  tennessee.td = {17.68,  15.31,  13.25,  11.23,  9.55,   7.77,   7.31,   5.60,   0.86,   -4.83, -9.68,
                  -12.81, -14.88, -19.25, -25.45, -32.55, -40.78, -51.65, -65.55, -91.06, -84.72};
  tennessee.h = {0,       89.41,   314.83,  545.24,   780.58,   1266.69,  1774.89,
                 2308.38, 2870.83, 3466.93, 4100.57,  4776.55,  5503.63,  6294.79,
                 7160.26, 8115.04, 9182.68, 10394.47, 11796.03, 13597.40, 16075.06};
  calc_test::Sounding gulf_of_tonkin;  // 17.5N 110E; surface-based parcel
  gulf_of_tonkin.p = {1010.73, 1000, 975, 950, 925, 900, 850, 800, 750, 700, 650,
                      600,     550,  500, 450, 400, 350, 300, 250, 200, 150, 100};
  gulf_of_tonkin.t = {25.45, 24.45, 22.25, 20.25,  19.35,  18.35,  17.85,  17.35,  14.55,  10.65,  6.35,
                      1.75,  -2.85, -6.05, -10.25, -15.15, -21.55, -30.75, -41.05, -53.55, -68.05, -80.85};
  gulf_of_tonkin.td = {21.85, 20.74, 19.91,  18.94,  15.64,  13.11,  5.37,   -0.03,  0.21,   0.93,   -1.10,
                       -2.63, -7.17, -20.73, -26.95, -38.92, -45.11, -44.97, -54.78, -59.90, -70.90, -84.07};
  gulf_of_tonkin.h = {0,       93.88,   315.61,   541.44,   771.89,   1007.70, 1497.14, 2014.89,
                      2562.97, 3142.06, 3755.00,  4406.52,  5102.45,  5853.09, 6671.13, 7569.34,
                      8566.12, 9681.32, 10947.35, 12422.83, 14207.68, 16564.34};
  const auto one = calc_test::weisman_klemp();
  struct Case {
    const char* what;
    const calc_test::Sounding& s;
    const char* parcel;
    double cape;              // CAPE of the rule that counts every buoyant layer, to the last bit
    double cin_min, cin_max;  // J/kg
    double lfc_min, lfc_max;  // m above ground
  };
  const Case cases[] = {
      {"25S 5E, surface-based, sliver under the subtropical inversion", south_atlantic, "sb",
       14.542247981914297, -760.0, -720.0, 6400.0, 6800.0},
      {"30N 97.5W, mixed layer under an elevated mixed layer", texas, "ml", 724.30268407682229, -140.0,
       -110.0, 3300.0, 3700.0},
      {"35N 85W, most unstable, dip near 250 hPa", tennessee, "mu", 636.68598222431638, -76.305765692690528,
       -76.305765692690528, 1731.2172905928737, 1731.2172905928737},
      {"17.5N 110E, surface-based, shallow layer under a cap, dip near 250 hPa", gulf_of_tonkin, "sb",
       339.96702126923145, -60.0, -40.0, 3100.0, 3500.0},
      {"one buoyant layer", one, "sb", 1892.8295359931144, -48.178232463075787, -48.178232463075787,
       1608.6480174738695, 1608.6480174738695},
  };
  for (const Case& c : cases) {
    const auto r = sb(c.s, c.parcel);
    EXPECT_EQ(r.cape, c.cape) << c.what;
    EXPECT_GE(r.cin, c.cin_min) << c.what;
    EXPECT_LE(r.cin, c.cin_max) << c.what;
    EXPECT_GE(r.lfc_m, c.lfc_min) << c.what;
    EXPECT_LE(r.lfc_m, c.lfc_max) << c.what;
  }
  // A warm nose of 8 K over 2500-3250 m above the lowest part of the one buoyant layer: the layer
  // under it is CAPE of its own (also under a 2500 m top), but the nose is a cap the parcel cannot
  // cross on that layer's energy, so the LFC moves above it and its negative area joins the CIN.
  auto two = one;
  for (std::size_t k = 0; k < two.p.size(); ++k) {
    if (two.h[k] >= 2500.0 && two.h[k] <= 3250.0) two.t[k] += 8.0;
  }
  const auto r1 = sb(one);
  const auto r2 = sb(two);
  EXPECT_GT(r2.lfc_m, 3250.0);
  EXPECT_LT(r2.cin, r1.cin - 100.0);
  EXPECT_GT(r2.cape, 1000.0);
  EXPECT_LT(r2.cape, r1.cape);
  EXPECT_GT(sb(two, "sb", 2500.0).cape, 10.0);
}

// A hot, dry, well-mixed surface layer (40 over 10 degrees at 1000 hPa, on its dry adiabat up to
// 925 hPa) under a cooler moist layer at 900 hPa: the most-unstable parcel starts at 900 hPa. It
// exists from there up, as on the sounding chart and in MetPy: the layers between the surface and its
// origin, where its dry adiabat extended downward would be colder than the hot layer (their inhibition
// worked out here in closed form: dry branch, environment virtual temperature, trapezoids in height),
// take no part, and the parcel has the CAPE and CIN of the same parcel lifted from a ground at its
// origin.
TEST(CapeCinTest, ElevatedParcelStartsAtItsOrigin) {
  std::vector<double> p = {975, 950, 925, 900};
  for (double q = 850; q >= 200; q -= 50) p.push_back(q);
  std::vector<double> t, td, h;
  double z = 0.0, p_below = 1000.0, t_below = 40.0;
  for (double q : p) {
    const double tk = q >= 925.0 ? (40.0 + 273.15) * std::pow(q / 1000.0, th::kKappa) - 273.15
                                 : 24.0 + (-57.0 - 24.0) * (900.0 - q) / (900.0 - 200.0);
    t.push_back(tk);
    td.push_back(q == 900.0 ? tk - 1.0 : tk - 30.0);
    z += th::kRd / th::kG * (0.5 * (tk + t_below) + 273.15) * std::log(p_below / q);
    h.push_back(z);
    p_below = q, t_below = tk;
  }
  const std::vector<double> P = {1000, 975, 950, 925, 900}, H = {0, h[0], h[1], h[2], h[3]};
  const std::vector<double> T = {40, t[0], t[1], t[2], t[3]}, D = {10, td[0], td[1], td[2], td[3]};
  ASSERT_EQ(th::get_most_unstable_parcel(P, T, D, 300.0).pressure, 900.0);

  const double w0 = th::mixing_ratio_poly(900.0, D[4]) / 1000.0;
  const double theta = (T[4] + 273.15) * std::pow(1000.0 / 900.0, th::kKappa);
  double below = 0.0, b_prev = 0.0;
  for (std::size_t i = 0; i < P.size(); ++i) {
    const double tv_par =
        theta * std::pow(P[i] / 1000.0, th::kKappa) * (1.0 + w0 / th::kEpsilon) / (1.0 + w0);
    const double tv_env = (T[i] + 273.15) * (1.0 + 0.61 * th::mixing_ratio_poly(P[i], D[i]) / 1000.0);
    const double b = (tv_par - tv_env) / tv_env;
    if (i > 0) below += th::kG * 0.5 * (b_prev + b) * (H[i] - H[i - 1]);
    b_prev = b;
  }
  ASSERT_LT(below, -10.0);  // the parcel's adiabat runs well below the hot surface layer

  const auto mu = th::cape_cin_core(p, t, td, 1000.0, 40.0, 10.0, 100.0, 300.0, h, "mu", std::nullopt);
  // The same parcel from a ground at 900 hPa, over the same levels above it.
  const std::span<const double> ps(p), ts(t), tds(td);
  std::vector<double> h_above;
  for (std::size_t k = 4; k < h.size(); ++k) h_above.push_back(h[k] - h[3]);
  const auto from_origin = th::cape_cin_core(ps.subspan(4), ts.subspan(4), tds.subspan(4), 900.0, t[3], td[3],
                                             100.0, 300.0, h_above, "sb", std::nullopt);
  EXPECT_GT(mu.cape, 1000.0);
  EXPECT_NEAR(mu.cape, from_origin.cape, 1e-6 * from_origin.cape);
  EXPECT_NEAR(mu.cin, from_origin.cin, 1e-6 * std::fabs(from_origin.cin) + 1e-9);
}

// A parcel the integral never finds warmer than its environment from its origin up has no free level:
// no CAPE, no CIN and no LFC, even where the parcel-table adiabat of the LFC search finds a few tenths
// of a kelvin of buoyancy aloft. Real columns (the surface, then the isobaric levels above the ground
// up to 100 hPa):
// - 22.5N 122.5W (GFS 2.5 deg analysis, 2017-03-22 00Z), the trade inversion: the most-unstable
//   parcel starts at 850 hPa, on top of the marine layer; every negative layer up to the search's EL
//   was CIN (-537 J/kg; MetPy 0 and 0).
// - 18.7N 72.7W (NAM 12-hour forecast, 2007-01-24 12Z), most-unstable parcel at 1000 hPa: -625 J/kg
//   of CIN without CAPE (MetPy 0 and 0).
// - 35S 20E (GFS), off Cape Agulhas, a surface parcel under a 950 hPa inversion, the most-unstable
//   parcel too: -818 J/kg of CIN without CAPE (MetPy 0 and 0).
// - 32.5N 80W (GFS), an ordinary elevated parcel from 850 hPa over a cool surface layer, and 37.5N
//   100W (GFS), a parcel from 750 hPa buoyant at one level with no positive area around it (MetPy 3
//   J/kg of CAPE and -197 of CIN): each keeps its values to the bit.
TEST(CapeCinTest, NoFreeLevelNoInhibition) {
  calc_test::Sounding trades;  // 22.5N 122.5W
  trades.p = {1019.15, 1000, 975, 950, 925, 900, 850, 800, 750, 700, 650,
              600,     550,  500, 450, 400, 350, 300, 250, 200, 150, 100};
  trades.t = {21.30, 19.65, 18.05, 17.55,  16.35,  15.15,  13.35,  11.65,  10.25,  7.85,   4.05,
              -0.15, -3.75, -9.55, -15.85, -23.05, -31.55, -40.55, -46.85, -50.85, -61.65, -73.15};
  trades.td = {16.84,  15.67,  14.76,  13.15,  12.95,  12.77,  10.58,  4.20,   -9.61,  -18.56, -18.92,
               -22.25, -26.45, -24.70, -34.02, -32.99, -37.74, -45.62, -57.55, -72.87, -79.27, -85.21};
  trades.h = {0,       164.10,  381.80,   604.50,   832.40,   1065.50, 1549.10, 2058.40,
              2596.50, 3167.30, 3773.30,  4418.10,  5109.10,  5853.20, 6656.50, 7531.70,
              8492.70, 9561.90, 10782.80, 12251.30, 14077.10, 16517.00};
  calc_test::Sounding hispaniola;  // 18.7N 72.7W
  hispaniola.p = {1013.63, 1000, 950, 900, 850, 800, 750, 700, 650, 600,
                  550,     500,  450, 400, 350, 300, 250, 200, 150, 100};
  hispaniola.t = {22.90, 22.94, 21.03, 18.73,  16.03,  14.53,  14.83,  11.75,  7.49,   3.91,
                  0.69,  -3.37, -8.58, -15.64, -24.47, -34.13, -44.42, -53.15, -63.13, -79.07};
  hispaniola.td = {20.25,  20.09,  17.25,  15.02,  11.61,  5.86,   -4.00,  -13.28, -21.14, -32.45,
                   -39.84, -39.94, -39.86, -45.19, -45.81, -47.73, -50.44, -65.44, -84.57, -87.12};
  hispaniola.h = {0,       120.70,  567.20,   1034.20,  1523.10,  2037.00, 2582.70,
                  3162.30, 3776.00, 4429.20,  5130.30,  5888.30,  6712.70, 7612.20,
                  8601.00, 9700.90, 10948.30, 12411.80, 14223.90, 16621.00};
  calc_test::Sounding agulhas;  // 35S 20E
  agulhas.p = {1013.42, 1000, 975, 950, 925, 900, 850, 800, 750, 700, 650,
               600,     550,  500, 450, 400, 350, 300, 250, 200, 150, 100};
  agulhas.t = {23.03, 23.15, 24.45, 26.95,  26.15,  24.95,  21.55,  17.65,  13.25,  8.65,   4.45,
               0.75,  -2.95, -7.55, -12.95, -19.85, -27.55, -36.85, -47.55, -58.05, -63.95, -70.45};
  agulhas.td = {18.82,  16.17,  12.86,  9.73,   9.50,   9.03,   6.98,   4.96,   2.80,   -1.47,  -7.57,
                -21.11, -42.70, -47.62, -36.06, -31.60, -41.15, -50.82, -54.54, -63.88, -73.28, -85.79};
  agulhas.h = {0,       116.40,  337.60,   566.10,   801.30,   1042.10, 1540.40, 2062.20,
               2609.60, 3185.30, 3793.30,  4440.10,  5133.50,  5881.00, 6692.20, 7577.90,
               8553.20, 9640.60, 10873.00, 12309.70, 14090.00, 16536.20};
  calc_test::Sounding carolina;  // 32.5N 80W
  carolina.p = {1014.03, 1000, 975, 950, 925, 900, 850, 800, 750, 700, 650,
                600,     550,  500, 450, 400, 350, 300, 250, 200, 150, 100};
  carolina.t = {17.03, 19.65,  23.25,  23.05,  21.25,  18.95,  14.05,  10.45,  8.15,   4.85,   0.05,
                -5.55, -11.25, -16.15, -20.35, -26.35, -33.95, -42.55, -53.35, -58.65, -59.75, -68.35};
  carolina.td = {13.40,  12.37,  11.06,  10.72,  10.36,  10.43,  9.85,   5.07,   -3.35,  -6.99,  -11.44,
                 -15.43, -20.69, -34.33, -52.49, -45.02, -46.48, -57.45, -64.21, -62.16, -81.24, -85.54};
  carolina.h = {0,       119.80,  339.30,   565.90,   797.60,   1034.00, 1521.20, 2029.70,
                2565.00, 3131.10, 3730.20,  4364.60,  5039.50,  5763.30, 6549.70, 7411.50,
                8361.10, 9421.10, 10623.50, 12035.50, 13851.80, 16330.00};
  calc_test::Sounding kansas;  // 37.5N 100W
  kansas.p = {929.59, 925, 900, 850, 800, 750, 700, 650, 600, 550,
              500,    450, 400, 350, 300, 250, 200, 150, 100};
  kansas.t = {15.18,  14.75,  12.35,  7.65,   7.45,   7.55,   6.15,   1.85,   -3.45, -9.15,
              -14.95, -20.15, -25.85, -34.05, -42.75, -51.95, -50.55, -59.45, -69.65};
  kansas.td = {5.44,   5.11,   4.52,   3.75,   7.14,   2.05,   -10.11, -15.98, -18.25, -22.16,
               -27.56, -33.60, -41.42, -42.83, -43.36, -51.95, -67.24, -79.76, -84.10};
  kansas.h = {0,       41.90,   272.70,  748.10,  1246.80, 1781.10, 2348.50,  2950.60,  3589.40, 4269.60,
              4998.40, 5786.60, 6649.50, 7600.70, 8659.50, 9861.40, 11312.30, 13151.50, 15614.00};
  struct Case {
    const char* what;
    const calc_test::Sounding& s;
    const char* parcel;
    double origin_hpa;  // of the most-unstable parcel
    double cape, cin, lcl_m, lfc_m;
  };
  const Case cases[] = {
      {"22.5N 122.5W, trade inversion", trades, "mu", 850.0, 0.0, 0.0, 1903.9740065686485, kNaN},
      {"18.7N 72.7W", hispaniola, "mu", 1000.0, 0.0, 0.0, 488.60206847371023, kNaN},
      {"35S 20E, surface parcel", agulhas, "sb", 1013.42, 0.0, 0.0, 544.67939154445321, kNaN},
      {"35S 20E, most unstable at the surface", agulhas, "mu", 1013.42, 0.0, 0.0, 544.67939154445321, kNaN},
      {"32.5N 80W, ordinary elevated parcel", carolina, "mu", 850.0, 529.03929855052513, -48.147683453590965,
       2053.2761230167121, 3397.8899509802395},
      {"37.5N 100W, one buoyant level", kansas, "mu", 750.0, 0.0, -190.97623268299478, 2477.527685402134,
       4507.1344017499496},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(th::get_most_unstable_parcel(c.s.p, c.s.t, c.s.td, 300.0).pressure, c.origin_hpa) << c.what;
    const auto r = sb(c.s, c.parcel);
    EXPECT_EQ(r.cape, c.cape) << c.what;
    EXPECT_EQ(r.cin, c.cin) << c.what;
    EXPECT_EQ(r.lcl_m, c.lcl_m) << c.what;
    if (std::isnan(c.lfc_m)) {
      EXPECT_TRUE(std::isnan(r.lfc_m)) << c.what << ": LFC " << r.lfc_m;
    } else {
      EXPECT_EQ(r.lfc_m, c.lfc_m) << c.what;
    }
  }
}

// Hostile columns: no crash, no out-of-range read (ASan tree), only NaN or zero results.
TEST(CapeCinTest, HostileColumnsGiveNaNOrZero) {
  const std::vector<double> empty;
  const auto e =
      th::cape_cin_core(empty, empty, empty, 1000.0, 20.0, 15.0, 100.0, 300.0, empty, "mu", 3000.0);
  EXPECT_EQ(e.cape, 0.0);
  EXPECT_EQ(e.cin, 0.0);
  for (auto parcel : {"sb", "ml", "mu"}) {
    const std::vector<std::vector<double>> ps = {{kNaN, kNaN},  {900, kInf}, {500, 900, 700}, {1e300, -1e300},
                                                 {-kInf, kNaN}, {900},       {0, 0}};
    for (const auto& p : ps) {
      const std::vector<double> t(p.size(), 10.0), td(p.size(), 5.0), h(p.size(), 500.0);
      for (double psfc : {1000.0, kNaN, 100000.0, -1.0}) {
        const auto r = th::cape_cin_core(p, t, td, psfc, 25.0, 20.0, 100.0, 300.0, h, parcel, std::nullopt);
        EXPECT_TRUE(std::isnan(r.cape) || (r.cape >= 0.0 && std::isfinite(r.cape))) << parcel;
        EXPECT_TRUE(std::isnan(r.cin) || r.cin <= 0.0) << parcel;
      }
    }
    const std::vector<double> p = {900, 800}, nan2 = {kNaN, kNaN}, h = {1000, 2000};
    const auto r =
        th::cape_cin_core(p, nan2, nan2, 1000.0, kNaN, kNaN, 100.0, 300.0, h, parcel, std::nullopt);
    EXPECT_FALSE(r.cape > 0.0);
  }
  EXPECT_TRUE(std::isnan(th::get_mixed_layer_parcel({}, {}, {}, 100.0).temperature));
  EXPECT_TRUE(std::isnan(th::get_most_unstable_parcel({}, {}, {}, 300.0).pressure));
  EXPECT_EQ(th::downdraft_cape({}, {}, {}), 0.0);
  EXPECT_TRUE(std::isnan(th::lifted_index({}, {}, {})));
}
