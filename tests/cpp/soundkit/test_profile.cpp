/*
 * Exercises the sounding profile from raw level lists to finished lookups: which inputs are
 * refused and with what message, how levels are sorted and missing values marked, what is derived,
 * and how values are read between levels. Several tests copy one five-level column, change a few
 * fields and build a profile from it, so a failure points at those fields. Building yields either
 * a profile or an error, so the result has to be checked before it is used. The last tests compare
 * the bisecting lookups bit for bit with plain scans and then feed in a long column of junk.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nan.hpp"
#include "soundkit/params/cape.hpp"
#include "soundkit/profile.hpp"

namespace {

using soundkit::profile::Profile;
using soundkit::profile::ProfileError;
using soundkit::profile::StationInfo;

using soundkit_test::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();

StationInfo station() {
  return {"KOUN", "2024-05-20T00:00Z", 35.2, -97.4, 357.0};
}

// Parallel lists, one entry per level, in the argument order of from_uv. An empty omega counts as
// not given and is accepted, while two entries for five levels are refused.
struct Levels {
  std::vector<double> p, z, t, td, u, v, omega;
};

// Already ordered from the ground up and complete, so tests can address levels by index both
// before and after the build; a column in another order would be rearranged by it.
Levels simple_column() {
  return {{1000, 850, 700, 500, 300},
          {100, 1500, 3100, 5800, 9400},
          {25, 15, 5, -12, -40},
          {20, 10, -5, -25, -55},
          {0, 10, 20, 30, 40},
          {5, 5, 0, -5, 0},
          {}};
}

std::expected<Profile, ProfileError> build(const Levels& l) {
  return Profile::from_uv(l.p, l.z, l.t, l.td, l.u, l.v, l.omega, station());
}

TEST(Profile, ConstructionRefusalsInOrder) {
  // The message is compared as a whole, so rewording an error in the profile code means changing
  // it here too.
  struct Case {
    const char* name;
    Levels levels;
    std::string message;
  };
  Levels one = {{1000}, {0}, {20}, {10}, {0}, {0}, {}};
  Levels short_uv = simple_column();
  short_uv.u.pop_back();
  short_uv.p.resize(1);  // u/v are checked before the level count
  Levels short_t = simple_column();
  short_t.t.pop_back();
  Levels short_omega = simple_column();
  short_omega.omega = {1, 2};
  Levels high = simple_column();
  // The highest pressure equals the limit and the column is still refused, so at least one level
  // has to lie strictly above 100 hPa.
  high.p = {100, 90, 80, 70, 60};
  Levels no_pressure = simple_column();
  no_pressure.p.assign(5, kNaN);
  Levels no_temperature = simple_column();
  // Infinities count as no data here just like NaN and the -9999 marker; one finite temperature
  // would be enough to get past this refusal.
  no_temperature.t = {kNaN, -9999, kInf, -kInf, kNaN};
  const Case cases[] = {
      {"one level", one, "invalid array length: pressure array must have at least 2 levels"},
      {"u shorter", short_uv, "invalid array length: u and v arrays must match pres length"},
      {"t shorter", short_t,
       "invalid array length: pres, hght, tmpc, and dwpc arrays must all have the same length"},
      {"omega", short_omega, "invalid array length: omeg array must match pres length"},
      {"highest exactly 100", high, "all pressure values are below 100 hPa"},
      {"no pressure", no_pressure, "all pressure values are below 100 hPa"},
      {"no temperature", no_temperature, "no valid temperature data found"},
  };
  for (const auto& c : cases) {
    auto prof = build(c.levels);
    ASSERT_FALSE(prof.has_value()) << c.name;
    EXPECT_EQ(prof.error().message(), c.message) << c.name;
  }
  // wdir/wspd of different lengths through the direction form.
  const Levels s = simple_column();
  // Two directions against five speeds. The list is short but not empty, which matters because an
  // empty direction list is accepted.
  const std::vector<double> wdir = {0, 0};
  auto prof = Profile::create(s.p, s.z, s.t, s.td, wdir, s.u, {}, station());
  ASSERT_FALSE(prof);
  EXPECT_EQ(prof.error().message(), "invalid array length: wdir and wspd arrays must match pres length");
}

TEST(Profile, MissingMarkerOrderingAndIndices) {
  // The marker is matched with a tolerance: 1e-11 away still counts as missing, 1e-3 away is an
  // ordinary value. Only the negative marker counts.
  EXPECT_TRUE(soundkit::profile::is_missing(-9999.00000000001));
  EXPECT_FALSE(soundkit::profile::is_missing(-9999.001));
  EXPECT_FALSE(soundkit::profile::is_missing(9999.0));

  // Top-down in, bottom-up out; equal pressures keep input order; a missing pressure goes last.
  Levels l = {{300, 500, kNaN, 700, 700, 1000},
              {9400, 5800, 123, 3100, 3101, 100},
              {-40, -12, 7, 5, 4, -9999},
              {-55, -25, 1, -5, -6, 20},
              {1, 2, 3, 4, 5, 6},
              {0, 0, 0, 0, 0, 0},
              {}};
  auto prof = build(l);
  ASSERT_TRUE(prof) << prof.error().message();
  // The two 700 hPa levels can be told apart only by height, so 3100 before 3101 shows that the
  // sort is stable. Height 123 belongs to the level without pressure and ends up last.
  const std::vector<double> want_z = {100, 3100, 3101, 5800, 9400, 123};
  EXPECT_EQ(prof->hght, want_z);
  EXPECT_TRUE(std::isnan(prof->pres.back()));
  EXPECT_TRUE(std::isnan(prof->tmpc[0]));  // -9999 became missing
  // The surface is the first level that has a temperature, not simply the lowest one: index 0
  // holds 1000 hPa but lost its temperature to the marker.
  EXPECT_EQ(prof->sfc_index, 1u);
  EXPECT_EQ(prof->top_index, 5u);  // the missing-pressure level still has a temperature
  EXPECT_EQ(prof->size(), 6u);
  EXPECT_EQ(prof->station.station_id, "KOUN");
}

TEST(Profile, WindsFromComponents) {
  Levels l = simple_column();
  // Components say where the air moves to, directions where it comes from. So v = -10 is a north
  // wind (0 degrees), u = -10 an east wind (90) and v = 10 a south wind (180). In the last level u
  // alone is missing, which takes direction and speed with it.
  l.u = {0, 0, -10, 0, kNaN};
  l.v = {0, -10, 0, 10, 5};
  auto prof = build(l);
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->wdir[0], 0.0);  // calm
  EXPECT_EQ(prof->wspd[0], 0.0);
  EXPECT_EQ(prof->u[0], 0.0);
  EXPECT_NEAR(prof->wdir[1], 0.0, 1e-12);   // from the north
  EXPECT_NEAR(prof->wdir[2], 90.0, 1e-12);  // from the east
  EXPECT_NEAR(prof->wdir[3], 180.0, 1e-12);
  EXPECT_NEAR(prof->u[2], -10.0, 1e-12);
  EXPECT_NEAR(prof->v[3], 10.0, 1e-12);
  EXPECT_TRUE(std::isnan(prof->wdir[4]) && std::isnan(prof->wspd[4]) && std::isnan(prof->u[4]));

  // A direction without a speed, and a speed without any direction list, leave the wind missing.
  const std::vector<double> wdir = {270, 270, 270, kNaN, 270};
  // Level 1 lacks the speed and level 3 the direction. Either gap makes both values and both
  // components NaN, so no half-known wind survives.
  const std::vector<double> wspd = {10, kNaN, 10, 10, 10};
  auto p2 = Profile::create(l.p, l.z, l.t, l.td, wdir, wspd, {}, station());
  ASSERT_TRUE(p2);
  EXPECT_TRUE(std::isnan(p2->wdir[1]) && std::isnan(p2->u[1]));
  EXPECT_TRUE(std::isnan(p2->wspd[3]) && std::isnan(p2->v[3]));
  EXPECT_NEAR(p2->u[0], 10.0, 1e-12);  // westerly
  auto p3 = Profile::create(l.p, l.z, l.t, l.td, {}, wspd, {}, station());
  ASSERT_TRUE(p3);
  for (double u : p3->u) EXPECT_TRUE(std::isnan(u));
  for (double w : p3->omeg) EXPECT_TRUE(std::isnan(w));
}

TEST(Profile, DerivedArrays) {
  Levels l = simple_column();
  // Level 2 loses only its dewpoint. What needs moisture turns NaN there, but virtual temperature
  // must stay usable and so equals the plain temperature.
  l.td[2] = kNaN;
  l.td[3] = l.t[3] + 2.0;  // supersaturated input: relh is capped at 100
  auto prof = build(l);
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->tvrc[2], prof->tmpc[2]);  // no dewpoint: virtual temperature falls back to T
  EXPECT_TRUE(std::isnan(prof->thte[2]) && std::isnan(prof->mixr[2]) && std::isnan(prof->tmwc[2]));
  EXPECT_EQ(prof->relh[3], 100.0);
  EXPECT_GT(prof->tvrc[0], prof->tmpc[0]);
  EXPECT_NEAR(prof->log10p[1], std::log10(850.0), 1e-15);
  // theta in K: 25 C at 1000 hPa.
  EXPECT_NEAR(prof->thta[0], 298.15, 1e-9);
  // Magnus mixing ratio at 1000 hPa / 20 C dewpoint: 14.9 g/kg.
  EXPECT_NEAR(prof->mixr[0], 14.88, 0.05);
  // Bolton theta-e of 25/20 C at 1000 hPa is about 341 K; the wet bulb lies between Td and T.
  EXPECT_NEAR(prof->thte[0], 341.0, 1.5);
  EXPECT_GT(prof->tmwc[0], 20.0);
  EXPECT_LT(prof->tmwc[0], 25.0);
}

TEST(Profile, WetBulbEdges) {
  // In saturated air nothing can evaporate, so the wet bulb has to return the air temperature,
  // here within 0.005 C, on both sides of freezing.
  for (double t : {-30.0, 0.0, 15.0, 30.0}) {
    EXPECT_NEAR(soundkit::profile::wetbulb(900.0, t, t), t, 0.005) << t;
  }
  EXPECT_TRUE(std::isnan(soundkit::profile::wetbulb(0.0, 10.0, 5.0)));
  EXPECT_TRUE(std::isnan(soundkit::profile::wetbulb(1000.0, kNaN, 5.0)));
}

TEST(Profile, PressureAndHeightLookups) {
  Levels l = simple_column();
  auto prof = build(l);
  ASSERT_TRUE(prof);
  // Exact equality is possible because at a level's own pressure the interpolated part is zero and
  // the stored value comes back untouched.
  EXPECT_EQ(prof->interp_by_pressure(prof->tmpc, 850.0), 15.0);
  EXPECT_NEAR(
      prof->interp_by_pressure(prof->tmpc, 925.0),
      15.0 + (25.0 - 15.0) * (std::log(925.0) - std::log(850.0)) / (std::log(1000.0) - std::log(850.0)),
      1e-12);
  // Just below the lowest level and just above the highest one the result is NaN: lookups do not
  // extrapolate.
  EXPECT_TRUE(std::isnan(prof->interp_by_pressure(prof->tmpc, 1001.0)));
  EXPECT_TRUE(std::isnan(prof->interp_by_pressure(prof->tmpc, 299.0)));
  EXPECT_TRUE(std::isnan(prof->interp_by_pressure(prof->tmpc, -5.0)));
  // A list shorter than the profile reads NaN, never past its end.
  const std::vector<double> short_values = {1.0, 2.0};
  // 950 hPa lies between levels 0 and 1, and the list has both entries, yet the result is NaN: a
  // list of the wrong length is turned down as a whole.
  EXPECT_TRUE(std::isnan(prof->interp_by_pressure(short_values, 950.0)));

  // The first bracketing pair decides, even when it holds a missing value.
  Levels gap = simple_column();
  // 900 hPa falls between 1000 and 850 and meets the gap; 600 hPa falls between 700 and 500 and
  // does not. The gap is not bridged from 1000 to 700.
  gap.t[1] = kNaN;
  auto pg = build(gap);
  ASSERT_TRUE(pg);
  EXPECT_TRUE(std::isnan(pg->interp_by_pressure(pg->tmpc, 900.0)));
  EXPECT_FALSE(std::isnan(pg->interp_by_pressure(pg->tmpc, 600.0)));

  EXPECT_EQ(prof->pres_at_height(1500.0), 850.0);
  EXPECT_TRUE(std::isnan(prof->pres_at_height(50.0)));
  EXPECT_TRUE(std::isnan(prof->pres_at_height(kNaN)));
  // 800 m is halfway between 100 and 1500 m. Height is linear in the logarithm of pressure, so the
  // result is the geometric mean of 1000 and 850, about 921.95 hPa, and not 925.
  const double mid = prof->pres_at_height(800.0);
  EXPECT_NEAR(mid, std::exp(std::log(1000.0) + 700.0 / 1400.0 * (std::log(850.0) - std::log(1000.0))), 1e-9);

  Levels flat = simple_column();
  // Both lowest levels now sit at 100 m. The layer has no thickness to divide by, and the lower
  // level's pressure is the answer.
  flat.z[1] = flat.z[0];
  auto pf = build(flat);
  ASSERT_TRUE(pf);
  EXPECT_EQ(pf->pres_at_height(100.0), 1000.0);

  auto [u, v] = prof->interp_wind(850.0);
  EXPECT_NEAR(u, 10.0, 1e-12);
  EXPECT_NEAR(v, 5.0, 1e-12);

  const auto sr = soundkit::profile::storm_relative_components(std::vector<double>{10.0, 20.0}, 5.0);
  EXPECT_DOUBLE_EQ(sr[0], 5.0 * 0.514444);
  EXPECT_DOUBLE_EQ(sr[1], 15.0 * 0.514444);
}

// The first bracketing pair from the bottom found by a scan, as the lookups define it: the oracle of
// the bisection both profiles use on their ordered pressures.
double scan_by_pressure(const std::vector<double>& pres, const std::vector<double>& values, double p) {
  // The logarithm below needs a positive, finite pressure.
  if (!std::isfinite(p) || p <= 0.0) return kNaN;
  for (std::size_t i = 0; i + 1 < pres.size(); ++i) {
    const double p0 = pres[i], p1 = pres[i + 1];
    // A pair with a missing pressure is skipped, but the first pair that encloses p ends the
    // search, even if the next one would fit as well.
    if (!std::isfinite(p0) || !std::isfinite(p1) || !(p1 <= p && p <= p0)) continue;
    const double v0 = values[i], v1 = values[i + 1];
    if (!std::isfinite(v0) || !std::isfinite(v1)) return kNaN;
    const double l0 = std::log(p0), l1 = std::log(p1);
    // Repeated pressures leave no span to divide by, so the lower level's value stands.
    if (std::fabs(l0 - l1) < 1e-10) return v0;
    // Keep this order of operations: starting from the other level is equal in algebra but can
    // round differently, and the comparison is bitwise.
    return v1 + (v0 - v1) * (std::log(p) - l1) / (l0 - l1);
  }
  return kNaN;
}

double scan_view(const std::vector<double>& pres, const std::vector<double>& values, double p) {
  const std::size_t n = pres.size();
  if (std::isnan(p) || n == 0 || pres[0] < p || p < pres[n - 1]) return kNaN;
  for (std::size_t i = 1; i < n; ++i) {
    const double p0 = pres[i - 1], p1 = pres[i];
    if (std::isnan(p0) || std::isnan(p1) || !(p0 >= p && p >= p1)) continue;
    // Unlike the other scan, a short list is judged entry by entry, so pairs that lie within it
    // still give a value.
    const double x0 = i - 1 < values.size() ? values[i - 1] : kNaN;
    const double x1 = i < values.size() ? values[i] : kNaN;
    if (std::isnan(x0) || std::isnan(x1)) return kNaN;
    return x0 + (x1 - x0) * (std::log(p) - std::log(p0)) / (std::log(p1) - std::log(p0));
  }
  return kNaN;
}

// Two NaNs match whatever their bits. Otherwise the bytes decide, so 0.0 and -0.0 count as
// different.
bool same_bits(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Profile, LookupsByBisectionEqualTheScanBitForBit) {
  // Repeated pressures, missing temperatures, missing pressures (sorted last) and a missing marker.
  Levels l;
  const double pres[] = {1000, 975,  975, 950, 925, 925,     925, 900,
                         850,  kNaN, 700, 700, 500, -9999.0, 300, 250};
  for (std::size_t i = 0; i < std::size(pres); ++i) {
    const double x = static_cast<double>(i);
    l.p.push_back(pres[i]);
    l.z.push_back(100.0 + 400.0 * x);
    l.t.push_back(i % 4 == 3 ? kNaN : 25.0 - 4.0 * x);
    l.td.push_back(10.0 - 4.0 * x);
    l.u.push_back(x);
    l.v.push_back(-x);
  }
  auto prof = build(l);
  ASSERT_TRUE(prof);
  // The view gets the arrays the first profile has already sorted, so both lookups search the same
  // pressure order.
  const auto view = soundkit::params::cape::Profile::create(prof->pres, prof->hght, prof->tmpc, prof->dwpc,
                                                            prof->sfc_index);
  std::vector<double> probes = {1100, 1000.5, -1, 0, kNaN, kInf, 249.999, 100};
  for (double p : prof->pres) {
    if (!std::isfinite(p)) continue;
    // A shift of 1e-9 hPa lands just to either side of a level, where a bisection that is off by
    // one would pick the wrong pair.
    for (double d : {-0.5, -1e-9, 0.0, 1e-9, 0.5}) probes.push_back(p + d);
  }
  for (double p : probes) {
    SCOPED_TRACE(p);
    for (const auto* values : {&prof->tmpc, &prof->hght, &prof->u, &prof->tvrc}) {
      EXPECT_TRUE(same_bits(prof->interp_by_pressure(*values, p), scan_by_pressure(prof->pres, *values, p)));
    }
    for (const auto* values : {&view.tmpc, &view.hght, &view.tvrc, &view.thtec}) {
      EXPECT_TRUE(same_bits(view.interp(*values, p), scan_view(view.pres, *values, p)));
    }
  }
}

TEST(Profile, HostileColumnsNeverCrash) {
  std::vector<double> p(5000), z(5000), t(5000), td(5000), u(5000), v(5000);
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double junk[] = {kNaN, kInf, -kInf, -9999.0, 1e300, -1e300, 0.0};
    // The cycles of 3 and 7 share no factor, so each junk value turns up as a pressure. The
    // remaining levels fall from about 999.8 to 50 hPa, which keeps the column buildable.
    p[i] = i % 3 == 0 ? junk[i % 7] : 1000.0 - static_cast<double>(i) * 0.19;
    z[i] = junk[(i + 1) % 7];
    t[i] = i % 5 == 0 ? junk[i % 7] : 20.0 - static_cast<double>(i) * 0.01;
    td[i] = junk[(i + 2) % 7];
    u[i] = junk[(i + 3) % 7];
    v[i] = 1.0;
  }
  auto prof = Profile::from_uv(p, z, t, td, u, v, {}, station());
  ASSERT_TRUE(prof);
  // 1e300 is itself one of the pressures, so the lookup may hit real entries; the only result
  // ruled out is infinity.
  EXPECT_TRUE(std::isnan(prof->interp_by_pressure(prof->tmpc, 1e300)) ||
              std::isfinite(prof->interp_by_pressure(prof->tmpc, 1e300)));
  (void)prof->pres_at_height(1e300);
}

}  // namespace
