// Entraining CAPE: storm-motion parsing, ascent physics, the zero result and entrainment rules,
// Bunkers motion on an analytic hodograph, the gridded kernel with its failure mask, real columns.

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "atmocalc/ecape_grid.hpp"
#include "atmocalc/wind.hpp"
#include "calc/ecape.hpp"
#include "nan.hpp"
#include "plumekit/ecape.hpp"
#include "sounding_fixtures.hpp"

namespace pk = plumekit;
namespace cc = corvane_calc;
namespace grid = atmocalc::calc::severe::grid;

namespace {

using calc_test::kNaN;

// A sounding in the units of the entraining parcel (Pa, K) with a straight hodograph u = 0.01 z.
struct EcapeColumn {
  std::vector<double> h, p, t, td, u, v;
};

EcapeColumn wk_column(double qv0 = 0.014) {
  const auto s = calc_test::weisman_klemp(qv0, 250.0, 16000.0);
  EcapeColumn c;
  for (std::size_t k = 0; k < s.p.size(); ++k) {
    c.h.push_back(s.h[k]);
    c.p.push_back(s.p[k] * 100.0);
    c.t.push_back(s.t[k] + 273.15);
    c.td.push_back(s.td[k] + 273.15);
    c.u.push_back(0.01 * s.h[k]);
    c.v.push_back(0.0);
  }
  return c;
}

std::expected<pk::EcapeParcelResult, pk::EcapeParcelError> run(const EcapeColumn& c,
                                                               const pk::EcapeParcelOptions& o) {
  return pk::calc_ecape_parcel(c.h, c.p, c.t, c.td, c.u, c.v, o);
}

}  // namespace

TEST(StormMotionTypeTest, ParseNormalized) {
  using T = pk::StormMotionType;
  const struct {
    const char* text;
    T::Value expected;
  } rows[] = {{" BUNKERS-RM ", T::RightMoving}, {"MEAN WIND", T::MeanWind},
              {"custom", T::UserDefined},       {"lm", T::LeftMoving},
              {"Bunkers_Left", T::LeftMoving},  {"\xC2\xA0mw\xE3\x80\x80", T::MeanWind},
              {"right", T::RightMoving},        {"meanwind", T::MeanWind},
              {"user_defined", T::UserDefined}};
  for (const auto& r : rows) {
    const auto p = T::parse_normalized(r.text);
    ASSERT_TRUE(p) << r.text;
    EXPECT_EQ(static_cast<T::Value>(*p), r.expected) << r.text;
  }
  for (const char* bad : {"bunkers", " Bunkers ", "", "mean  wind", "right_mover"}) {
    const auto p = T::parse_normalized(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().value, bad);
    EXPECT_EQ(p.error().field, "storm_motion_type");
  }
}

// Peters, Mulholland and Chavas (2022) lapse rates: dry 9.76 K/km; saturated pseudoadiabatic at
// 20 C and 1000 hPa about 4.3 K/km (4.26 from the formula).
TEST(AscentTest, LapseRatesAndWaterBudget) {
  EXPECT_DOUBLE_EQ(pk::unsaturated_adiabatic_lapse_rate(293.15, 0.0, 293.15, 0.0, 0.0),
                   -0.009761194029850746);
  const double el = 611.2 * std::pow(293.15 / 273.15, -5.027085590465872) *
                    std::exp(6792.4333694474535 * 20.0 / (273.15 * 293.15));
  const double r = 0.6219718309859156 * el / (100000.0 - el);
  const double qs = r / (1.0 + r);
  const double sat = pk::saturated_adiabatic_lapse_rate(293.15, qs, 100000.0, 293.15, qs, 0.0, true, 0.0);
  EXPECT_NEAR(sat * 1000.0, -4.26, 0.05);
  // Cold parcels use ice saturation; the band carries the blending terms; both stay physical.
  const double cold = pk::saturated_adiabatic_lapse_rate(240.0, 1e-4, 30000.0, 240.0, 1e-4, 0.0, true, 0.0);
  EXPECT_LT(cold * 1000.0, -7.0);
  EXPECT_GT(cold * 1000.0, -9.8);
  EXPECT_TRUE(
      std::isfinite(pk::saturated_adiabatic_lapse_rate(263.15, 2e-3, 60000.0, 263.0, 2e-3, 0.0, true, 0.0)));

  const auto c = wk_column();
  std::vector<double> q;
  for (std::size_t k = 0; k < c.p.size(); ++k) {
    const double e =
        611.2 * std::pow(273.16 / c.td[k], 5.112034278982349) *
        std::exp((9155.220383657928 - (2500840.0 - (c.td[k] - 273.16) * 2359.3219881343607) / c.td[k]) /
                 461.52311572606084) /
        100.0;
    const double w = 0.6219569100577033 * e / (c.p[k] / 100.0 - e);
    q.push_back(w / (1.0 + w));
  }
  const auto pseudo = pk::parcel_profile_from(c.h, c.p, c.t, q, 0.0, 0, true, {});
  const auto rev = pk::parcel_profile_from(c.h, c.p, c.t, q, 0.0, 0, false, {});
  ASSERT_GT(pseudo.height.size(), 500u);
  EXPECT_EQ(pseudo.height[1] - pseudo.height[0], 20.0);
  bool condensed = false;
  for (std::size_t j = 0; j < pseudo.qt.size(); ++j) EXPECT_EQ(pseudo.qt[j], pseudo.qv[j]);
  for (std::size_t j = 0; j < rev.qt.size(); ++j) {
    EXPECT_GE(rev.qt[j], rev.qv[j]);
    condensed = condensed || rev.qt[j] > rev.qv[j] + 1e-4;
  }
  EXPECT_TRUE(condensed);  // carried condensate
  // A start already above the environment's top: one point, no CAPE, no EL, LFC at the bottom.
  const auto one =
      pk::parcel_profile_from(c.h, c.p, c.t, q, 0.0, 0, true, {c.h.back() + 100.0, std::nullopt, {}});
  EXPECT_EQ(one.height.size(), 1u);
  const auto s = pk::summarize_parcel_profile(one.height, one.temperature, one.qv, one.qt, c.h, c.t, q);
  EXPECT_EQ(s.cape, 0.0);
  EXPECT_EQ(s.cin, 0.0);
  EXPECT_FALSE(s.el);
  EXPECT_EQ(s.lfc, c.h[0]);
  // Interpolators: ends held for values, extrapolated for pressure.
  const std::vector<double> hh = {0, 1000}, pp = {100000, 90000};
  EXPECT_EQ(pk::interp_profile_at_height(hh, pp, 2000.0), 90000.0);
  EXPECT_EQ(pk::interp_pressure_to_height(hh, pp, 2000.0), 80000.0);
  EXPECT_EQ(pk::interp_pressure_to_height(hh, pp, -1000.0), 110000.0);
}

// The ascent's speed must not hang on where the link leaves it: its functions start on 64-byte lines
// in every binary (a function 32 bytes into its line ran a tenth slower with the same instructions).
TEST(EcapeParcelTest, HotFunctionsStartOnCacheLines) {
  using Span = std::span<const double>;
  const auto start = [](auto* function) { return reinterpret_cast<std::uintptr_t>(function) % 64; };
  EXPECT_EQ(start(&pk::saturated_adiabatic_lapse_rate), 0U);
  EXPECT_EQ(start(&pk::unsaturated_adiabatic_lapse_rate), 0U);
  EXPECT_EQ(start(&pk::interp_profile_at_height), 0U);
  EXPECT_EQ(start(&pk::summarize_parcel_profile), 0U);
  EXPECT_EQ(
      start(static_cast<void (*)(Span, Span, Span, Span, double, std::size_t, bool, const pk::StartOverrides&,
                                 pk::ParcelProfile&)>(&pk::parcel_profile_from)),
      0U);
  EXPECT_EQ(
      start(static_cast<std::expected<pk::EcapeParcelResult, pk::EcapeParcelError> (*)(
                Span, Span, Span, Span, Span, Span, const pk::EcapeParcelOptions&, pk::EcapeWorkspace&)>(
          &pk::calc_ecape_parcel)),
      0U);
}

TEST(EcapeParcelTest, PsiAndAnalyticFormula) {
  EXPECT_NEAR(pk::entrainment_psi(10000.0), 0.0084568643, 1e-10);
  EXPECT_EQ(pk::entrainment_psi(0.5), pk::entrainment_psi(1.0));
  EXPECT_EQ(pk::analytic_ecape(2000.0, 100.0, 0.0, 0.01), 0.0);  // no inflow, no ECAPE
  const double e = pk::analytic_ecape(2000.0, 100.0, 10.0, pk::entrainment_psi(12000.0));
  EXPECT_GT(e, 0.0);
  EXPECT_LT(e, 2000.0 + 50.0);
}

TEST(EcapeParcelTest, WeismanKlempEntrainmentRules) {
  const auto c = wk_column();
  pk::EcapeParcelOptions o;
  o.storm_motion_u_ms = 10.0;
  o.storm_motion_v_ms = 5.0;
  const auto computed = run(c, o);
  ASSERT_TRUE(computed);
  o.entrainment_rate = 0.0;
  const auto undiluted = run(c, o);
  ASSERT_TRUE(undiluted);
  EXPECT_GT(undiluted->cape, 1500.0);
  ASSERT_TRUE(computed->el);
  EXPECT_GT(computed->ecape, 0.0);
  EXPECT_LT(computed->cape, undiluted->cape);
  // Inflow: mean |V - c| over 0-1 km of the column.
  double vsr = 0.0;
  int nin = 0;
  for (std::size_t k = 0; k < c.h.size(); ++k)
    if (c.h[k] <= 1000.0) vsr += std::hypot(c.u[k] - 10.0, c.v[k] - 5.0), ++nin;
  vsr /= nin;
  EXPECT_LE(computed->ecape, undiluted->cape + vsr * vsr / 2.0);
  EXPECT_EQ(computed->storm_motion_u, 10.0);
  // Fixed entrainment: ECAPE falls as the rate grows; a negative rate acts as 0.
  double last = 1e300;
  for (double rate : {0.0, 1e-4, 3e-4, 1e-3}) {
    o.entrainment_rate = rate;
    const auto r = run(c, o);
    ASSERT_TRUE(r);
    EXPECT_LT(r->ecape, last) << rate;
    last = r->ecape;
  }
  o.entrainment_rate = -5e-4;
  EXPECT_EQ(run(c, o)->ecape, undiluted->ecape);
  // Every parcel kind works; a user-defined kind needs an origin.
  for (auto kind : {pk::CapeType::MixedLayer, pk::CapeType::MostUnstable}) {
    o.cape_type = kind;
    o.entrainment_rate.reset();
    EXPECT_TRUE(run(c, o)) << static_cast<int>(kind);
  }
  o.cape_type = pk::CapeType::UserDefined;
  EXPECT_TRUE(run(c, o).error().is<pk::ecape_error::UnsupportedCapeType>());
  o.origin_pressure_pa = 200000.0;  // at or above the surface pressure: level 0
  const auto from_origin = run(c, o);
  o.origin_pressure_pa.reset();
  o.cape_type = pk::CapeType::SurfaceBased;
  EXPECT_EQ(from_origin->ecape, run(c, o)->ecape);
}

TEST(EcapeParcelTest, ZeroResultKeepsUndilutedNcapeCinAndMotion) {
  // Dry (qv 0.1 g/kg) WK82: no buoyant undiluted parcel.
  const auto c = wk_column(0.0001);
  pk::EcapeParcelOptions o;
  const auto r = run(c, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ecape, 0.0);
  EXPECT_EQ(r->cape, 0.0);
  EXPECT_FALSE(r->lfc);
  EXPECT_FALSE(r->el);
  EXPECT_TRUE(r->profile.height.empty());
  // CIN counts only below the level of least environmental moist static energy, here the ground.
  EXPECT_EQ(r->cin, 0.0);
  EXPECT_TRUE(std::isfinite(r->storm_motion_u));
  EXPECT_GT(r->storm_motion_u, 10.0);
  o.entrainment_rate = 1e-4;  // positive rate, no undiluted CAPE: zero result
  EXPECT_TRUE(run(c, o)->profile.height.empty());
  o.entrainment_rate = 0.0;  // exactly 0: the undiluted parcel itself
  const auto u = run(c, o);
  EXPECT_FALSE(u->profile.height.empty());
  EXPECT_TRUE(u->lfc);
}

TEST(EcapeParcelTest, ValidationOrderAndShortColumns) {
  auto c = wk_column();
  pk::EcapeParcelOptions o;
  auto kind = [&](const EcapeColumn& col) { return run(col, o).error().kind(); };
  using K = pk::EcapeParcelError::Kind;
  EXPECT_EQ(kind(EcapeColumn{}), K::EmptyProfile);
  auto longer_td = c;
  longer_td.td.push_back(250.0);
  EXPECT_TRUE(run(longer_td, o));  // a longer dewpoint list is accepted
  auto shorter_td = c;
  shorter_td.td.pop_back();
  EXPECT_EQ(kind(shorter_td), K::LengthMismatch);
  auto nan = c;
  nan.t[5] = kNaN;
  nan.h[3] = nan.h[2];  // the earlier level's fault wins
  EXPECT_EQ(kind(nan), K::HeightNotIncreasing);
  nan.h[3] = c.h[3];
  EXPECT_EQ(kind(nan), K::NonFiniteValue);
  auto press = c;
  press.p[4] = press.p[3];
  EXPECT_EQ(kind(press), K::PressureNotDecreasing);
  // One level: orderly error, no read past the column (ASan tree).
  EcapeColumn one{{0.0}, {100000.0}, {300.0}, {290.0}, {0.0}, {0.0}};
  EXPECT_EQ(kind(one), K::EmptyProfile);
  EXPECT_EQ(run(one, o).error().message(), "ECAPE profile is empty or has a single level");
  EcapeColumn two{{0.0, 10.0}, {100000.0, 99880.0}, {300.0, 299.9}, {290.0, 289.9}, {0.0, 0.0}, {0.0, 0.0}};
  for (auto k : {pk::CapeType::SurfaceBased, pk::CapeType::MixedLayer, pk::CapeType::MostUnstable}) {
    o.cape_type = k;
    EXPECT_TRUE(run(two, o));
  }
  // Absurd winds and temperatures stay bounded in work and give a result or an orderly error.
  auto wild = c;
  for (auto& x : wild.u) x = 1e12;
  wild.t[0] = 1e6;
  o.cape_type = pk::CapeType::SurfaceBased;
  (void)run(wild, o);
}

// Bunkers et al. (2000) on the straight hodograph u = 0.01 z: right mover 7.5 m/s to the right of
// the shear (v = -7.5), left mover v = +7.5, mean on the u axis.
TEST(StormMotionTest, BunkersOnAnalyticHodograph) {
  std::vector<double> z, p, u, v;
  for (int k = 0; k <= 20; ++k) {
    z.push_back(500.0 * k);
    p.push_back(1000.0 * std::exp(-z.back() / 8000.0));
    u.push_back(0.01 * z.back());
    v.push_back(0.0);
  }
  const auto m = atmocalc::calc::wind::bunkers_storm_motion(p, u, v, z);
  EXPECT_NEAR(m[0].v, -7.5, 1e-12);
  EXPECT_NEAR(m[1].v, 7.5, 1e-12);
  EXPECT_EQ(m[2].v, 0.0);
  EXPECT_GT(m[2].u, 20.0);
  EXPECT_LT(m[2].u, 35.0);
  EXPECT_EQ(m[0].u, m[2].u);
  std::vector<double> calm(u.size(), 4.0);
  const auto c = atmocalc::calc::wind::bunkers_storm_motion(p, calm, v, z);
  EXPECT_EQ(c[0].u, c[2].u);
  EXPECT_EQ(c[1].v, c[2].v);
  std::vector<double> ppa;
  for (double x : p) ppa.push_back(x * 100.0);
  using T = pk::StormMotionType;
  const auto given = atmocalc::calc::wind::resolve_grid_storm_motion(ppa, z, u, v, 3.0, -2.0, T::MeanWind);
  EXPECT_EQ(given.u, 3.0);
  EXPECT_EQ(given.v, -2.0);
  const auto half =
      atmocalc::calc::wind::resolve_grid_storm_motion(ppa, z, u, v, 3.0, std::nullopt, T::LeftMoving);
  EXPECT_NEAR(half.v, 7.5, 1e-12);
  // The bundle's own motion: height-weighted mean plus 7.5 m/s; SRH exact on this hodograph.
  const auto b = atmocalc::calc::wind::compute_wind_diagnostics_bundle(u, v, z, 1, 1, z.size());
  EXPECT_NEAR(b.srh_01km[0], 75.0, 1e-9);
  EXPECT_NEAR(b.srh_03km[0], 225.0, 1e-9);
  EXPECT_NEAR(b.shear_06km[0], 60.0, 1e-9);
}

namespace {

// A 2 x 1 grid of WK82 columns on shared levels, as a model would hand them over.
struct EGrid {
  std::size_t nx = 2, ny = 1, nz = 0;
  std::vector<double> levels, p3d, t, q, h, u, v, psfc, t2, q2, u10, v10;
  cc::VolumeInputs vol(bool shared) const {
    return {shared ? std::span<const double>(levels) : p3d, t, q, h, u, v, nz};
  }
  cc::SurfaceInputs sfc() const { return {psfc, t2, q2, u10, v10}; }
};

EGrid egrid() {
  EGrid g;
  const auto s = calc_test::weisman_klemp(0.014, 250.0, 16000.0);
  for (double lev = 950.0; lev >= 150.0; lev -= 50.0) g.levels.push_back(lev * 100.0);
  g.nz = g.levels.size();
  const std::size_t n = 2;
  for (std::size_t k = 0; k < g.nz; ++k)
    for (std::size_t c = 0; c < n; ++c) {
      const double lev = g.levels[k] / 100.0;
      std::size_t i = 0;
      while (i + 2 < s.p.size() && s.p[i + 1] > lev) ++i;
      const double f = (lev - s.p[i]) / (s.p[i + 1] - s.p[i]);
      const double z = s.h[i] + f * (s.h[i + 1] - s.h[i]);
      const double td = s.td[i] + f * (s.td[i + 1] - s.td[i]);
      const double e = 6.112 * std::exp(17.67 * td / (td + 243.5));
      g.p3d.push_back(g.levels[k]);
      g.t.push_back(s.t[i] + f * (s.t[i + 1] - s.t[i]) - 0.5 * static_cast<double>(c));
      g.q.push_back(0.622 * e / (lev - e));
      g.h.push_back(z - 250.0);
      g.u.push_back(0.01 * z);
      g.v.push_back(0.0);
    }
  g.psfc = {97500.0, 97500.0};
  g.t2 = {s.t[1] + 273.15, s.t[1] + 272.65};
  g.q2 = {0.0135, 0.013};
  g.u10 = {2.0, 2.0};
  g.v10 = {0.0, 0.0};
  return g;
}

}  // namespace

TEST(EcapeGridTest, FailureMaskOrientationAndTexts) {
  EGrid g = egrid();
  cc::ecape::EcapeGridOptions opt;
  const auto base =
      cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, g.vol(true), g.sfc(), opt);
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_EQ(base->total_failure_count(), 0u);
  for (const auto* f : {&base->sb, &base->ml, &base->mu}) {
    EXPECT_GT(f->ecape[0], 100.0);
    EXPECT_GT(f->el[0], f->lfc[0]);
  }
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);  // worker count changes nothing
    const auto serial =
        *cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, g.vol(true), g.sfc(), opt);
    EXPECT_EQ(serial.ml.ecape, base->ml.ecape);
    EXPECT_EQ(serial.mu.el, base->mu.el);
  }
  // Per-point pressures give the same fields; so does the volume stored top level first.
  const auto per_point =
      *cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, g.vol(false), g.sfc(), opt);
  EXPECT_EQ(per_point.mu.ecape, base->mu.ecape);
  EGrid f = g;
  using Pair = std::pair<std::vector<double>*, const std::vector<double>*>;
  for (const Pair& pair : {Pair{&f.p3d, &g.p3d}, Pair{&f.t, &g.t}, Pair{&f.q, &g.q}, Pair{&f.h, &g.h},
                           Pair{&f.u, &g.u}, Pair{&f.v, &g.v}})
    for (std::size_t k = 0; k < g.nz; ++k)
      for (std::size_t c = 0; c < 2; ++c) (*pair.first)[k * 2 + c] = (*pair.second)[(g.nz - 1 - k) * 2 + c];
  std::reverse(f.levels.begin(), f.levels.end());
  const auto flipped =
      *cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(f.nx, f.ny, f.vol(true), f.sfc(), opt);
  EXPECT_EQ(flipped.sb.ecape, base->sb.ecape);
  EXPECT_EQ(flipped.ml.cape, base->ml.cape);
  const auto flipped3d =
      *cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(f.nx, f.ny, f.vol(false), f.sfc(), opt);
  EXPECT_EQ(flipped3d.mu.ncape, base->mu.ncape);

  // Column 1 entirely below ground (heights <= 0): failed for all three kinds, zeros; a NaN level in
  // column 0 is skipped without failing it.
  EGrid holed = g;
  for (std::size_t k = 0; k < g.nz; ++k) holed.h[k * 2 + 1] = -1.0;
  holed.t[10 * 2 + 0] = kNaN;
  const auto r = *cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, holed.vol(true),
                                                                                holed.sfc(), opt);
  EXPECT_EQ(r.total_failure_count(), 3u);
  for (const auto* fld : {&r.sb, &r.ml, &r.mu}) {
    EXPECT_EQ(fld->failure_mask[1], 1);
    EXPECT_EQ(fld->failure_mask[0], 0);
    EXPECT_EQ(fld->ecape[1], 0.0);
    EXPECT_EQ(fld->lfc[1], 0.0);
    EXPECT_GT(fld->ecape[0], 0.0);
  }
  // Storm-motion texts and pairs.
  opt.storm_motion_type = "bunkers";
  auto bad =
      cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, g.vol(true), g.sfc(), opt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message(),
      "atmocalc error: unsupported ECAPE storm_motion_type 'bunkers'; expected 'right_moving', 'bunkers_rm', "
      "'left_moving', 'bunkers_lm', or 'mean_wind'");
  // On a straight hodograph both movers see the same inflow speed; the mean wind does not.
  opt.storm_motion_type = "bunkers_lm";
  const auto left =
      *cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, g.vol(true), g.sfc(), opt);
  EXPECT_EQ(left.sb.ecape[0], base->sb.ecape[0]);
  opt.storm_motion_type = " Mean-Wind ";
  const auto mean =
      *cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, g.vol(true), g.sfc(), opt);
  EXPECT_NE(mean.sb.ecape[0], base->sb.ecape[0]);
  opt.storm_motion_type = "bunkers_lm";
  opt.storm_motion = std::pair{5.0, 5.0};
  const auto fixed =
      *cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, g.vol(true), g.sfc(), opt);
  opt.storm_motion_type = "mean_wind";
  const auto fixed2 =
      *cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, g.vol(true), g.sfc(), opt);
  EXPECT_EQ(fixed.sb.ecape, fixed2.sb.ecape);  // a given pair overrides the type
  // corvane_calc's own length checks come first; the library's texts when it is called directly.
  EGrid shorter = g;
  shorter.v10.pop_back();
  shorter.u.pop_back();
  auto e1 = cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, shorter.vol(true),
                                                                          shorter.sfc(), opt);
  EXPECT_EQ(e1.error().message(), "length mismatch for u_ms: expected " + std::to_string(g.nz * 2) +
                                      ", got " + std::to_string(g.nz * 2 - 1));
  grid::EcapeGridArgs a{g.levels, g.t,          g.q,          g.h,          g.u,         g.v, g.psfc,
                        g.t2,     g.q2,         g.u10,        g.v10,        2,           1,   g.nz,
                        "rm",     std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  a.storm_u = 1.0;
  EXPECT_EQ(grid::compute_ecape_triplet_with_failure_mask_levels(a).error(),
            "storm_u and storm_v must either both be provided or both be omitted");
  EXPECT_EQ(grid::compute_ecape_triplet_with_failure_mask(a).error(),
            "ECAPE 3-D inputs must all have length nx*ny*nz");
  a.pressure = g.p3d;
  EXPECT_EQ(grid::compute_ecape_triplet_with_failure_mask_levels(a).error(),
            "ECAPE pressure levels input must have length nz");
  a.pressure = g.levels;
  a.t2_k = std::span<const double>(g.t2).first(1);
  EXPECT_EQ(grid::compute_ecape_triplet_with_failure_mask_levels(a).error(),
            "ECAPE surface inputs must all have length nx*ny");
  // Moisture 0: a finite dewpoint, capped at the temperature.
  EXPECT_TRUE(std::isfinite(grid::ecape_dewpoint_from_mixing_ratio(0.0, 90000.0)));
  EXPECT_TRUE(std::isfinite(grid::ecape_dewpoint_from_mixing_ratio(kNaN, 90000.0)));
}

// Hostile grids: absurd winds and temperatures, NaN and infinite levels, pressures out of order. Every
// column ends in bounded time with a value or a failure mark, never a crash (ASan tree).
TEST(EcapeGridTest, HostileInputsEndInMaskOrValues) {
  const EGrid g = egrid();
  const std::size_t cells = g.t.size();
  const double big = 1e300, inf = std::numeric_limits<double>::infinity();
  for (int variant = 0; variant < 4; ++variant) {
    EGrid h = g;
    for (std::size_t i = 0; i < cells; ++i) {
      switch (variant) {
        case 0:
          h.u[i] = (i % 2) ? big : -big;
          break;
        case 1:
          h.t[i] = (i % 3) ? 1e6 : -300.0;
          break;
        case 2:
          h.t[i] = (i % 2) ? kNaN : inf;
          break;
        default:
          h.p3d[i] = (i % 2) ? 1e9 : -1.0;
          h.h[i] = (i % 3) ? -h.h[i] : kNaN;
      }
    }
    h.psfc[1] = kNaN;
    const auto r = cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(
        h.nx, h.ny, h.vol(variant == 3 ? false : true), h.sfc(), {});
    ASSERT_TRUE(r) << variant;
    for (const auto* f : {&r->sb, &r->ml, &r->mu}) {
      for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_TRUE(f->failure_mask[c] == 1 || std::isfinite(f->ecape[c]) || std::isnan(f->ecape[c]))
            << variant;
        if (f->failure_mask[c]) {
          EXPECT_EQ(f->ecape[c], 0.0);
        }
      }
    }
  }
}

// Real GFS and NAM columns: ECAPE >= 0, 0 where the undiluted parcel has no CAPE, at most the
// entraining parcel's `cape` + V_SR^2/2, and the grid equals the column function.
class EcapeRealTest : public testing::TestWithParam<const char*> {};

TEST_P(EcapeRealTest, GridMatchesColumnsAndBounds) {
  const auto j = calc_test::load_json(std::string(GetParam()) + "_columns.json");
  const std::size_t nx = j["nx"], ny = j["ny"], nz = j["nz"], n = nx * ny;
  auto vec = [&](const char* k) { return j[k].get<std::vector<double>>(); };
  const auto t = vec("temperature_c"), q = vec("qvapor_kgkg"), h = vec("height_agl_m"), u = vec("u_ms"),
             v = vec("v_ms"), psfc = vec("psfc_pa"), t2 = vec("t2_k"), q2 = vec("q2_kgkg"),
             u10 = vec("u10_ms"), v10 = vec("v10_ms");
  std::vector<double> levels;
  for (const auto& l : j["levels_hpa"]) levels.push_back(l.get<double>() * 100.0);
  cc::VolumeInputs vol{levels, t, q, h, u, v, nz};
  cc::SurfaceInputs sfc{psfc, t2, q2, u10, v10};
  const auto r = *cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(nx, ny, vol, sfc, {});
  EXPECT_EQ(r.total_failure_count(), 0u);
  int positive = 0;
  for (std::size_t c = 0; c < n; c += 3) {
    grid::EcapeColumn col;
    col.push_ecape_level(psfc[c], 0.0, t2[c], grid::ecape_dewpoint_from_mixing_ratio(q2[c], psfc[c]), u10[c],
                         v10[c]);
    for (std::size_t k = 0; k < nz; ++k) {
      const std::size_t idx = c + k * n;
      col.push_ecape_level(levels[k], h[idx], t[idx] + 273.15,
                           grid::ecape_dewpoint_from_mixing_ratio(q[idx], levels[k]), u[idx], v[idx]);
    }
    std::vector<double> ppa(col.p);
    const auto motion = atmocalc::calc::wind::resolve_grid_storm_motion(
        ppa, col.h, col.u, col.v, std::nullopt, std::nullopt, pk::StormMotionType::RightMoving);
    double vsr = 0.0;
    int nin = 0;
    for (std::size_t k = 0; k < col.h.size(); ++k)
      if (col.h[k] <= 1000.0) vsr += std::hypot(col.u[k] - motion.u, col.v[k] - motion.v), ++nin;
    vsr /= nin;
    const pk::CapeType kinds[] = {pk::CapeType::SurfaceBased, pk::CapeType::MixedLayer,
                                  pk::CapeType::MostUnstable};
    const cc::ecape::EcapeFieldsWithFailureMask* fields[] = {&r.sb, &r.ml, &r.mu};
    for (int i = 0; i < 3; ++i) {
      pk::EcapeParcelOptions o;
      o.mixed_layer_depth_pa = 10000.0;
      o.storm_motion_u_ms = motion.u;
      o.storm_motion_v_ms = motion.v;
      o.storm_motion_type = pk::StormMotionType::UserDefined;
      o.cape_type = kinds[i];
      const auto one = pk::calc_ecape_parcel(col.h, col.p, col.t, col.td, col.u, col.v, o);
      ASSERT_TRUE(one);
      EXPECT_EQ(one->ecape, fields[i]->ecape[c]);
      EXPECT_EQ(one->cin, fields[i]->cin[c]);
      o.entrainment_rate = 0.0;
      const auto undiluted = pk::calc_ecape_parcel(col.h, col.p, col.t, col.td, col.u, col.v, o);
      EXPECT_GE(one->ecape, 0.0);
      if (undiluted->cape == 0.0) {
        EXPECT_EQ(one->ecape, 0.0);
      }
      EXPECT_LE(one->ecape, one->cape + vsr * vsr / 2.0 + 1e-9) << c;
      positive += one->ecape > 50.0;
    }
  }
  EXPECT_GT(positive, 3);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EcapeRealTest, testing::Values("gfs", "nam"));
