// Gridded kernels: length-check order, orientation and layout invariance, analytic hodograph,
// gradients, lapse rates, composites, surface thermodynamics and window reductions.

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <limits>
#include <vector>

#include "atmocalc/atmo.hpp"
#include "atmomath/composite.hpp"
#include "atmomath/thermo.hpp"
#include "calc/derived.hpp"
#include "calc/severe.hpp"
#include "calc/windowed.hpp"
#include "nan.hpp"
#include "sounding_fixtures.hpp"

namespace cc = corvane_calc;
namespace th = atmomath::thermo;

namespace {

using calc_test::kNaN;

// Compares the stored bytes, so two NaNs with the same bits match while 0.0 and -0.0 do not;
// operator== on the vectors would do the opposite. The size test runs first because memcmp reads
// a.size() doubles from both, and the empty test keeps it from being handed the null pointer an
// empty vector may return.
bool bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Checks that an error is a length mismatch and that it names the right field and both lengths. A
// fatal failure here returns from this helper only, so the calling test goes on to its next line.
void expect_mismatch(const cc::CalcError& e, std::string_view field, std::uint64_t expected,
                     std::uint64_t actual) {
  // get_if yields null when the error is of another kind. The assertion must come before the
  // member checks, which dereference the pointer, and it prints the message of the error that did
  // arrive.
  const auto* m = e.get_if<cc::LengthMismatch>();
  ASSERT_NE(m, nullptr) << e.message();
  EXPECT_EQ(m->field, field);
  EXPECT_EQ(m->expected, expected);
  EXPECT_EQ(m->actual, actual);
}

// A small grid of Weisman-Klemp columns, each perturbed so that no two columns are alike.
struct Grid {
  // The first column index runs fastest and the level slowest: the value at level k and column c
  // sits at k * nx * ny + c. The surface vectors hold one value per column.
  std::size_t nx = 3, ny = 2, nz = 0;
  std::vector<double> p, t, q, h, u, v, levels, levels_pa, psfc, t2, q2, u10, v10;
  // Builds the inputs from the vectors as they are now. With shared set, pressure is the list of
  // nz level values instead of one value per cell. The pressure is passed as a span over this
  // grid's storage, so the grid must outlive the result and its vectors must not be resized while
  // it is in use.
  cc::VolumeInputs vol(bool shared = false) const {
    return {shared ? std::span<const double>(levels_pa) : std::span<const double>(p), t, q, h, u, v, nz};
  }
  cc::SurfaceInputs sfc() const { return {psfc, t2, q2, u10, v10}; }

  // Level order reversed (top level first).
  Grid flipped() const {
    // The copy is the target and this grid stays the source. Reversing within one array would
    // overwrite levels that are still to be read.
    Grid g = *this;
    const std::size_t n = nx * ny;
    using Pair = std::pair<std::vector<double>*, const std::vector<double>*>;
    // Each pair joins a vector of the copy to the same vector of the original. Level k takes level
    // nz - 1 - k, so with 17 levels the new level 0 is the old level 16, at 150 hPa. Columns keep
    // their place and the surface vectors stay untouched.
    for (const Pair& pair :
         {Pair{&g.p, &p}, Pair{&g.t, &t}, Pair{&g.q, &q}, Pair{&g.h, &h}, Pair{&g.u, &u}, Pair{&g.v, &v}}) {
      for (std::size_t k = 0; k < nz; ++k)
        for (std::size_t c = 0; c < n; ++c) (*pair.first)[k * n + c] = (*pair.second)[(nz - 1 - k) * n + c];
    }
    // The shared level lists must turn with the volumes, or they would no longer describe the
    // pressure of each level.
    std::reverse(g.levels.begin(), g.levels.end());
    std::reverse(g.levels_pa.begin(), g.levels_pa.end());
    return g;
  }
};

// Builds six columns of 17 levels, 950 down to 150 hPa, by interpolating one sounding and then
// shifting temperature, wind and surface moisture by column. Units are mixed as the kernels take
// them: Pa for pressure, Celsius aloft, kelvin at 2 m, and metres for height.
Grid wk_grid() {
  Grid g;
  const auto s = calc_test::weisman_klemp(0.014, 500.0, 14000.0);
  // Isobaric levels every 50 hPa above the 975-hPa surface, interpolated from the sounding.
  for (double lev = 950.0; lev >= 150.0; lev -= 50.0) {
    g.levels.push_back(lev);
    g.levels_pa.push_back(lev * 100.0);
  }
  g.nz = g.levels.size();
  const std::size_t n = g.nx * g.ny;
  // The volumes are sized before the loops because the cells are written by index, column by
  // column, and not in storage order.
  for (auto* f : {&g.p, &g.t, &g.q, &g.h, &g.u, &g.v}) f->resize(n * g.nz);
  for (std::size_t c = 0; c < n; ++c) {
    // Runs from -1.5 K in column 0 to +2.0 K in column 5. It is added at the surface and at the
    // lowest three levels (950, 900 and 850 hPa) only, so the columns differ in stability and not
    // just in overall warmth.
    const double dt = 0.7 * static_cast<double>(c) - 1.5;
    for (std::size_t k = 0; k < g.nz; ++k) {
      const double lev = g.levels[k];
      const auto env = th::get_env_at_pres(s.p, s.t, s.td, lev);
      const double z = th::get_height_at_pres(s.p, s.h, lev);
      // Vapour pressure in hPa from the dewpoint in Celsius. With the level pressure also in hPa
      // it gives the mixing ratio 0.622 e / (p - e) in kg/kg that q stores.
      const double e = 6.112 * std::exp(17.67 * env.dewpoint / (env.dewpoint + 243.5));
      const std::size_t idx = k * n + c;
      g.p[idx] = lev * 100.0;
      g.t[idx] = env.temperature + (k < 3 ? dt : 0.0);
      g.q[idx] = 0.622 * e / (lev - e);
      // Heights are lowered by 250 m, but the winds below still use the unshifted z. At z = 1000 m
      // column 0 stores height 750 m and u = 4.0 m/s, and column 5, with factor 1.5, stores u =
      // 6.0 m/s.
      g.h[idx] = z - 250.0;
      g.u[idx] = 0.004 * z * (1.0 + 0.1 * static_cast<double>(c));
      g.v[idx] = 2.0 * std::sin(z / 2000.0);
    }
    // 975 hPa puts the ground below the lowest level, so no level of this grid is underground.
    g.psfc.push_back(97500.0);
    g.t2.push_back(s.t[0] + 273.15 + dt);
    // Falls from 0.0135 kg/kg in column 0 to 0.011 in column 5, while the 2 m temperature rises
    // along the same columns.
    g.q2.push_back(0.0135 - 0.0005 * static_cast<double>(c));
    g.u10.push_back(1.0);
    g.v10.push_back(0.0);
  }
  return g;
}

}  // namespace

TEST(GridChecksTest, LengthCheckOrder) {
  Grid g = wk_grid();
  // 102 cells and 6 columns. Volumes are checked against the first number, surface fields against
  // the second.
  const std::size_t cells = g.nx * g.ny * g.nz, cols = g.nx * g.ny;
  // Temperature one short fails first even though later inputs are wrong too.
  Grid bad = g;
  // Three inputs are wrong at once, and the error must name temperature with 102 expected and 101
  // found. Changing the order of the checks in the kernel would change which field is reported.
  bad.t.pop_back();
  bad.u.clear();
  bad.q2.clear();
  auto r = cc::severe::compute_cape_cin(g.nx, g.ny, bad.vol(), bad.sfc(), "sb", std::nullopt);
  ASSERT_FALSE(r);
  expect_mismatch(r.error(), "temperature_c", cells, cells - 1);
  EXPECT_EQ(r.error().message(), "length mismatch for temperature_c: expected " + std::to_string(cells) +
                                     ", got " + std::to_string(cells - 1));
  // Winds are checked even where unused.
  bad = g;
  bad.v.pop_back();
  expect_mismatch(cc::derived::compute_dcape(g.nx, g.ny, bad.vol(), bad.sfc()).error(), "v_ms", cells,
                  cells - 1);
  bad = g;
  // One value too many is an error as well: the lengths must be equal, not merely sufficient.
  bad.u10.push_back(0.0);
  expect_mismatch(cc::derived::compute_lifted_index(g.nx, g.ny, bad.vol(), bad.sfc()).error(), "u10_ms", cols,
                  cols + 1);
  // Shared levels: accepted by CAPE/CIN only.
  EXPECT_TRUE(cc::severe::compute_cape_cin(g.nx, g.ny, g.vol(true), g.sfc(), "sb", std::nullopt));
  // The shared list holds 17 values where this kernel wants 102, so it is reported as a short
  // pressure field.
  expect_mismatch(cc::derived::compute_dcape(g.nx, g.ny, g.vol(true), g.sfc()).error(), "pressure_pa", cells,
                  g.nz);
  expect_mismatch(cc::derived::compute_lifted_index(g.nx, g.ny, g.vol(true), g.sfc()).error(), "pressure_pa",
                  cells, g.nz);
  bad = g;
  // 103 values fit neither the shared form (17) nor the full one (102). The error then quotes the
  // full cell count as the expected length.
  bad.p.resize(cells + 1);
  expect_mismatch(cc::severe::compute_cape_cin(g.nx, g.ny, bad.vol(), bad.sfc(), "sb", std::nullopt).error(),
                  "pressure_pa", cells, cells + 1);
  // Wind kernels: the three volumes, then latitudes; EHI: CAPE, then helicity.
  cc::derived::WindVolumeInputs w{g.u, g.v, g.h, g.nx, g.ny, g.nz};
  const std::vector<double> lat_bad(cols - 1, 40.0);
  expect_mismatch(cc::derived::compute_srh_01km_hemispheric(w, lat_bad).error(), "lat_deg", cols, cols - 1);
  // Only the height view is shortened, by two values; g.h itself keeps its length. The shear call
  // takes no latitudes, so height is the input it must report.
  w.height_agl_3d_m = std::span<const double>(g.h).first(cells - 2);
  expect_mismatch(cc::derived::compute_shear_06km(w).error(), "height_agl_3d_m", cells, cells - 2);
  const std::vector<double> ok(cols, 1.0), short_srh(cols - 1, 1.0);
  expect_mismatch(cc::derived::compute_ehi_01km(g.nx, g.ny, ok, short_srh).error(), "srh", cols, cols - 1);
  // The three fields are the scalar, u and v, in that order, so the short third one must be
  // reported as v_2d_ms.
  cc::derived::AdvectionInputs adv{ok, ok, short_srh, g.nx, g.ny, 1.0, 1.0};
  expect_mismatch(cc::derived::compute_temperature_advection_850mb(adv).error(), "v_2d_ms", cols, cols - 1);
  // An empty grid is no error.
  const std::vector<double> none;
  // All lengths are zero and so is 0 * 5, so every length check passes and the kernels must return
  // empty fields instead of an error.
  cc::VolumeInputs ev{none, none, none, none, none, none, 0};
  cc::SurfaceInputs es{none, none, none, none, none};
  auto empty = cc::severe::compute_cape_cin(0, 5, ev, es, "sb", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->cape.empty());
  EXPECT_TRUE(cc::derived::compute_surface_thermo(0, 0, es)->dewpoint_c.empty());
}

TEST(GridCapeTest, OrientationLayoutAndThreadInvariance) {
  const Grid g = wk_grid();
  const Grid f = g.flipped();
  // The reference result for this test: full pressure volume, lowest level first, default thread
  // count.
  auto base = *cc::severe::compute_cape_cin(g.nx, g.ny, g.vol(), g.sfc(), "ml", std::nullopt);
  auto top_first = *cc::severe::compute_cape_cin(f.nx, f.ny, f.vol(), f.sfc(), "ml", std::nullopt);
  auto shared = *cc::severe::compute_cape_cin(g.nx, g.ny, g.vol(true), g.sfc(), "ml", std::nullopt);
  auto shared_flip = *cc::severe::compute_cape_cin(f.nx, f.ny, f.vol(true), f.sfc(), "ml", std::nullopt);
  // Bitwise equality is asked for because rounding depends on the order of summation. A kernel
  // that integrated in stored order could pass a tolerance test and still give slightly different
  // maps for the two orientations.
  for (const auto* other : {&top_first, &shared, &shared_flip}) {
    EXPECT_TRUE(bitwise_equal(base.cape, other->cape));
    EXPECT_TRUE(bitwise_equal(base.cin, other->cin));
    EXPECT_TRUE(bitwise_equal(base.lcl_m, other->lcl_m));
    EXPECT_TRUE(bitwise_equal(base.lfc_m, other->lfc_m));
  }
  // Keeps the comparisons above from passing on trivial fields: all-zero CAPE would match itself,
  // and NaN also fails this test.
  for (double c : base.cape) EXPECT_GT(c, 500.0);
  {
    // The limit to one thread lasts as long as this object, so the serial run has to stay inside
    // the same block.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    auto serial = *cc::severe::compute_cape_cin(g.nx, g.ny, g.vol(), g.sfc(), "ml", std::nullopt);
    EXPECT_TRUE(bitwise_equal(base.cape, serial.cape));
  }
  // Each point equals the column function on its own column.
  const std::size_t n = g.nx * g.ny;
  // Rebuilds each column by hand with the conversions the grid kernel needs: pressure in hPa,
  // dewpoint from mixing ratio, surface temperature in Celsius. The results are compared exactly,
  // so a change in the kernel's conversions that alters even the last bit shows up here.
  for (std::size_t c = 0; c < n; ++c) {
    std::vector<double> p, t, td, h;
    for (std::size_t k = 0; k < g.nz; ++k) {
      p.push_back(g.levels[k]);
      t.push_back(g.t[k * n + c]);
      // The same mixing ratio floor is passed for the levels and for the surface, and it has to be
      // the one the grid kernel uses for the exact match to hold.
      td.push_back(th::dewpoint_from_mixing_ratio(g.levels[k], g.q[k * n + c], th::kCapeMixingRatioFloor));
      h.push_back(g.h[k * n + c]);
    }
    const double ps = g.psfc[c] / 100.0;
    const auto r = th::cape_cin_core(p, t, td, ps, g.t2[c] - 273.15,
                                     th::dewpoint_from_mixing_ratio(ps, g.q2[c], th::kCapeMixingRatioFloor),
                                     100.0, 300.0, h, "ml", std::nullopt);
    EXPECT_EQ(r.cape, base.cape[c]);
    EXPECT_EQ(r.cin, base.cin[c]);
  }
  // Wind kernels: heights stored top first give the same shear and helicity.
  cc::derived::WindVolumeInputs w{g.u, g.v, g.h, g.nx, g.ny, g.nz}, wf{f.u, f.v, f.h, f.nx, f.ny, f.nz};
  const std::vector<double> lat(n, 35.0);
  EXPECT_TRUE(bitwise_equal(*cc::derived::compute_shear_06km(w), *cc::derived::compute_shear_06km(wf)));
  EXPECT_TRUE(bitwise_equal(*cc::derived::compute_srh_03km_hemispheric(w, lat),
                            *cc::derived::compute_srh_03km_hemispheric(wf, lat)));
}

TEST(GridCapeTest, DowndraftAndLiftedIndexRules) {
  Grid g = wk_grid();
  const std::size_t n = g.nx * g.ny;
  auto dcape = *cc::derived::compute_dcape(g.nx, g.ny, g.vol(), g.sfc());
  auto li = *cc::derived::compute_lifted_index(g.nx, g.ny, g.vol(), g.sfc());
  for (std::size_t c = 0; c < n; ++c) {
    // First shows that the unmodified grid gives real values with the expected sign, so that the
    // NaNs below can be traced to the edits.
    EXPECT_GT(dcape[c], 0.0);
    EXPECT_LT(li[c], 0.0);
  }
  // Level 5 is 700 hPa, and the offset 1 picks column 1. Column 0 is checked as well, to show that
  // the missing value does not spread to a neighbour.
  g.t[5 * n + 1] = kNaN;  // one NaN temperature: that point's DCAPE is NaN
  dcape = *cc::derived::compute_dcape(g.nx, g.ny, g.vol(), g.sfc());
  EXPECT_TRUE(std::isnan(dcape[1]));
  EXPECT_FALSE(std::isnan(dcape[0]));
  // 45000 Pa is 450 hPa, so in column 2 the 500 hPa level lies below the ground.
  g.psfc[2] = 45000.0;  // surface above 500 hPa: no lifted index
  li = *cc::derived::compute_lifted_index(g.nx, g.ny, g.vol(), g.sfc());
  EXPECT_TRUE(std::isnan(li[2]));
  EXPECT_FALSE(std::isnan(li[0]));
  // nz = 0: one level only, DCAPE NaN; no 500 hPa, lifted index NaN.
  const std::vector<double> none;
  // Empty volumes are the right length here because 6 columns times 0 levels is 0. The surface
  // fields still hold six values, so the output has six points and can be indexed.
  cc::VolumeInputs v0{none, none, none, none, none, none, 0};
  EXPECT_TRUE(std::isnan((*cc::derived::compute_dcape(g.nx, g.ny, v0, g.sfc()))[0]));
  EXPECT_TRUE(std::isnan((*cc::derived::compute_lifted_index(g.nx, g.ny, v0, g.sfc()))[0]));
}

// Straight hodograph u = 0.01 z: storm-relative helicity is twice the swept area (Davies-Jones et
// al. 1990) and exact here: 75 and 225 m2/s2 over 0-1 and 0-3 km, 0-6 km shear 60 m/s.
TEST(WindTest, AnalyticHodograph) {
  // 21 levels 500 m apart reach 10 km. The tops of the layers used here, 1, 3 and 6 km, all fall
  // on a level.
  const std::size_t nz = 21;
  std::vector<double> z, u, v(nz, 0.0);
  for (std::size_t k = 0; k < nz; ++k) {
    z.push_back(500.0 * static_cast<double>(k));
    // For a straight hodograph the helicity is the wind change over the layer times the sideways
    // offset of the storm motion. An offset of 7.5 m/s gives 7.5 * 10 = 75 over 1 km and 7.5 * 30
    // = 225 over 3 km.
    u.push_back(0.01 * z.back());
  }
  cc::derived::WindVolumeInputs w{u, v, z, 1, 1, nz};
  // The southern column must give +75 and not -75: the result is signed relative to the
  // hemisphere, so the same straight wind profile counts as positive in both.
  const std::vector<double> north = {40.0}, south = {-30.0};
  EXPECT_NEAR((*cc::derived::compute_srh_01km_hemispheric(w, north))[0], 75.0, 1e-9);
  EXPECT_NEAR((*cc::derived::compute_srh_03km_hemispheric(w, north))[0], 225.0, 1e-9);
  EXPECT_NEAR((*cc::derived::compute_srh_01km_hemispheric(w, south))[0], 75.0, 1e-9);
  EXPECT_NEAR((*cc::derived::compute_shear_06km(w))[0], 60.0, 1e-9);
  EXPECT_NEAR((*cc::derived::compute_shear_01km(w))[0], 10.0, 1e-9);
  // -0.0, NaN and infinity count as northern.
  for (double lat : {-0.0, kNaN, -std::numeric_limits<double>::infinity()}) {
    const std::vector<double> l = {lat};
    EXPECT_NEAR((*cc::derived::compute_srh_01km_hemispheric(w, l))[0], 75.0, 1e-9) << lat;
  }
  // Calm column (shear <= 0.1 m/s): storm motion is the mean wind, so a uniform wind has no helicity.
  std::vector<double> calm(nz, 5.0);
  // With u = 5 and v = 0 at every level the storm moves exactly with the wind, so the
  // storm-relative wind is zero everywhere and the result is compared without a tolerance.
  EXPECT_EQ(atmomath::composite::compute_srh_column_for_motion(z, calm, v, 3000.0, false), 0.0);
  // Heights that never rise: helicity 0; one level: 0.
  std::vector<double> flat(nz, 100.0);
  // u still varies with the index here, but all heights are 100 m, so there is no layer to
  // integrate over.
  EXPECT_EQ(atmomath::composite::compute_srh_column_for_motion(flat, u, v, 3000.0, false), 0.0);
  // Only the heights are cut to one entry; u and v keep all 21.
  EXPECT_EQ(atmomath::composite::compute_srh_column_for_motion(std::span(z).first(1), u, v, 3000.0, false),
            0.0);
}

TEST(DynamicsTest, GradientsAndAdvection) {
  using namespace atmomath::dynamics;
  // nx and ny differ on purpose of the check: with 5 by 4 points, mixing up the row length and the
  // row count reads the wrong neighbours.
  const std::size_t nx = 5, ny = 4;
  std::vector<double> ramp_x, ramp_y, flat(nx * ny, 7.0);
  for (std::size_t j = 0; j < ny; ++j)
    for (std::size_t i = 0; i < nx; ++i) {
      ramp_x.push_back(static_cast<double>(i));
      ramp_y.push_back(3.0 * static_cast<double>(j));
    }
  // The loop covers edge points too, so the differences at the borders must give the same slope as
  // those inside. Exact comparison works because the ramps are small whole numbers.
  for (double d : gradient_x(ramp_x, nx, ny, 1.0)) EXPECT_EQ(d, 1.0);
  // Neighbouring rows differ by 3 and lie 1.5 apart, which gives 2.
  for (double d : gradient_y(ramp_y, nx, ny, 1.5)) EXPECT_EQ(d, 2.0);
  // This ramp varies along x only, so any slope along y would mean that the axes are swapped.
  for (double d : gradient_y(ramp_x, nx, ny, 1.0)) EXPECT_EQ(d, 0.0);
  // With a single column there is no neighbour in x. The gradient is then defined as 0, although
  // the values change along y.
  for (double d : gradient_x(std::vector<double>{1, 2, 3}, 1, 3, 1.0)) EXPECT_EQ(d, 0.0);
  // With two points both take the same difference: (4 - 1) / 1 = 3 here, and (4 - 1) / 2 = 1.5 in
  // the y case below.
  EXPECT_EQ(gradient_x(std::vector<double>{1, 4}, 2, 1, 1.0), (std::vector<double>{3, 3}));
  EXPECT_EQ(gradient_y(std::vector<double>{1, 4}, 1, 2, 2.0), (std::vector<double>{1.5, 1.5}));
  const std::vector<double> u(nx * ny, 10.0), v(nx * ny, -4.0);
  for (double a : advection(flat, u, v, nx, ny, 3000.0, 3000.0)) EXPECT_EQ(a, 0.0);
  // The ramp rises by 1 per cell of width 2, a slope of 0.5, so advection is -(10 * 0.5) = -5. The
  // v wind adds nothing because the ramp has no slope along y.
  cc::derived::AdvectionInputs in{ramp_x, u, v, nx, ny, 2.0, 1.0};
  const auto cold = *cc::derived::compute_temperature_advection_700mb(in);
  for (double a : cold) EXPECT_EQ(a, -5.0);  // cold advection
}

// A 6.5 K/km dry column with standard-atmosphere pressures.
TEST(LapseRateTest, StandardColumn) {
  // Levels run from 500 m to 6000 m in steps of 500 m, so the ground itself is supplied only by
  // the surface inputs.
  const std::size_t nz = 12;
  std::vector<double> p, t, q(nz, 0.0), h, zero(nz, 0.0);
  for (std::size_t k = 0; k < nz; ++k) {
    const double z = 500.0 + 500.0 * static_cast<double>(k);
    const double tk = 288.15 - 0.0065 * z;
    h.push_back(z);
    t.push_back(tk - 273.15);
    // Hydrostatic pressure for a constant lapse rate: p = p0 (T / T0)^(g / (R L)), with an
    // exponent of about 5.256.
    p.push_back(101325.0 * std::pow(tk / 288.15, 9.80665 / (287.05 * 0.0065)));
  }
  const std::vector<double> psfc = {101325.0}, t2 = {288.15}, q2 = {0.0}, w = {0.0};
  cc::VolumeInputs vol{p, t, q, h, zero, zero, nz};
  cc::SurfaceInputs sfc{psfc, t2, q2, w, w};
  // 3000 m is exactly level k = 5, at 268.65 K, so (288.15 - 268.65) / 3 = 6.5 without
  // interpolation error, hence the tight tolerance. The 700 and 500 hPa surfaces fall between
  // levels, and that test allows 0.1.
  EXPECT_NEAR((*cc::derived::compute_lapse_rate_0_3km(1, 1, vol, sfc))[0], 6.5, 1e-9);
  EXPECT_NEAR((*cc::derived::compute_lapse_rate_700_500(1, 1, vol))[0], 6.5, 0.1);
  // Pressure rising with the index: both bracket orders are accepted.
  auto rp = p, rt = t, rh = h;
  std::reverse(rp.begin(), rp.end());
  std::reverse(rt.begin(), rt.end());
  std::reverse(rh.begin(), rh.end());
  // Moisture and winds are passed unreversed, which changes nothing because they are zero at every
  // level.
  cc::VolumeInputs rev{rp, rt, q, rh, zero, zero, nz};
  EXPECT_NEAR((*cc::derived::compute_lapse_rate_700_500(1, 1, rev))[0], 6.5, 0.1);
  // Heights stopping below 3 km; 500 hPa height not above 700 hPa: NaN.
  auto low = h;
  // Every level from 3000 m up is pressed down to 2500 m while its pressure stays. The 3 km height
  // is then never reached, and the 700 and 500 hPa surfaces end up at the same height, so the
  // layer between them has no thickness to divide by.
  for (auto& z : low) z = std::min(z, 2500.0);
  cc::VolumeInputs lowv{p, t, q, low, zero, zero, nz};
  EXPECT_TRUE(std::isnan((*cc::derived::compute_lapse_rate_0_3km(1, 1, lowv, sfc))[0]));
  EXPECT_TRUE(std::isnan((*cc::derived::compute_lapse_rate_700_500(1, 1, lowv))[0]));
}

TEST(CompositesTest, TermTables) {
  using namespace cc::severe;
  // Each row is a function, an input and the exact result, chosen at and around the limits. For
  // example, LCL 1500 m gives (2000 - 1500) / 1000 = 0.5, CIN -125 gives (200 - 125) / 150 = 0.5,
  // and shear 12.5 gives 12.5 / 20 = 0.625 while 12.4 is cut to 0.
  const struct {
    double (*term)(double);
    double x, expected;
  } rows[] = {
      {stp_lcl_term, 1000.0, 1.0},  {stp_lcl_term, 2000.0, 0.0},   {stp_lcl_term, 1500.0, 0.5},
      {stp_shear_term, 12.4, 0.0},  {stp_shear_term, 12.5, 0.625}, {stp_shear_term, 30.0, 1.5},
      {stp_shear_term, 45.0, 1.5},  {scp_shear_term, 9.9, 0.0},    {scp_shear_term, 10.0, 0.5},
      {scp_shear_term, 20.0, 1.0},  {scp_shear_term, 20.5, 1.0},   {stp_cin_term, -200.0, 0.0},
      {stp_cin_term, -250.0, 0.0},  {stp_cin_term, -50.0, 1.0},    {stp_cin_term, -125.0, 0.5},
      {stp_cape_term, 3000.0, 2.0}, {stp_cape_term, -10.0, 0.0},   {scp_cape_term, 1000.0, 1.0},
      {stp_srh_term, -100.0, 0.0},  {stp_srh_term, 300.0, 2.0},    {scp_srh_term, 100.0, 2.0},
  };
  for (const auto& r : rows) EXPECT_EQ(r.term(r.x), r.expected) << r.x;
  // No value gives no term, whatever the term.
  for (const auto term : {stp_lcl_term, stp_shear_term, scp_shear_term, stp_cin_term, stp_cape_term,
                          scp_cape_term, stp_srh_term, scp_srh_term})
    EXPECT_TRUE(std::isnan(term(kNaN)));

  // Four points of a 2 by 2 grid: all terms present, negative helicity, missing CAPE, and missing
  // LCL.
  const std::vector<double> cape = {3000, 1500, kNaN, 1500}, lcl = {500, 1500, 500, kNaN},
                            srh = {300, -150, 150, 150}, shear = {30, 20, 30, 30};
  auto stp = *compute_stp_fixed({cape, lcl, srh, shear, 2, 2});
  // The factors are CAPE 3000 / 1500, LCL term 1, SRH 300 / 150 and shear 30 / 20, together 6.
  EXPECT_EQ(stp[0], 2.0 * 1.0 * 2.0 * 1.5);
  EXPECT_EQ(stp[1], 0.0);
  EXPECT_TRUE(std::isnan(stp[2]));  // no CAPE: no STP, not 0
  EXPECT_TRUE(std::isnan(stp[3]));
  // The first three fields feed SCP, and the fourth and fifth are the separate CAPE and helicity
  // used for EHI. They have the same type, so a swap would still compile.
  auto pair = *compute_scp_ehi({cape, srh, shear, cape, srh, 2, 2});
  // SRH 300 / 50 = 6, CAPE 3000 / 1000 = 3, and the shear term is capped at 1, together 18.
  EXPECT_EQ(pair.scp[0], 6.0 * 3.0 * 1.0);
  EXPECT_EQ(pair.scp[1], 0.0);
  EXPECT_EQ(pair.ehi[1], 1500.0 * -150.0 / 160000.0);  // negative helicity: negative EHI
  EXPECT_TRUE(std::isnan(pair.ehi[2]));
  // At point 0 a CIN of -50 leaves the factor at 1, so the result stays 6. At point 2 the CIN of
  // -300 gives a zero term while CAPE is missing, and the NaN must win over the zero.
  const std::vector<double> cin = {-50, -125, -300, -50};
  auto eff = *compute_stp_effective({cape, cin, lcl, srh, shear, 2, 2});
  EXPECT_EQ(eff[0], 6.0);
  EXPECT_TRUE(std::isnan(eff[2]));
  auto scp = *compute_scp_effective({cape, srh, shear, 2, 2});
  EXPECT_EQ(scp[0], 18.0);
  const std::vector<double> three(3);
  expect_mismatch(compute_stp_effective({cape, cin, lcl, srh, three, 2, 2}).error(),
                  "effective_bulk_wind_difference_ms", 4, 3);
  // The helicity for EHI is reported under its own name, which tells it apart from the helicity
  // that feeds SCP.
  expect_mismatch(compute_scp_ehi({cape, srh, shear, cape, three, 2, 2}).error(), "ehi_srh_m2s2", 4, 3);
  EXPECT_TRUE(compute_stp_fixed({{}, {}, {}, {}, 0, 0})->empty());
}

// Published values: NWS heat-index regression (Rothfusz 1990) and the 2001 wind-chill index.
TEST(SurfaceThermoTest, PublishedValuesAndRules) {
  using atmocalc::calc::atmo::heat_index_f;
  EXPECT_NEAR(heat_index_f(90.0, 50.0), 94.60, 0.01);
  EXPECT_NEAR(heat_index_f(96.0, 65.0), 121.03, 0.01);
  // 30 C / 10 %: the low-humidity adjustment applies, the high-humidity one does not.
  const double tf = 86.0, rh = 10.0;
  const double raw = -42.379 + 2.04901523 * tf + 10.14333127 * rh - 0.22475541 * tf * rh -
                     0.00683783 * tf * tf - 0.05481717 * rh * rh + 0.00122874 * tf * tf * rh +
                     0.00085282 * tf * rh * rh - 1.99e-6 * tf * tf * rh * rh;
  // The adjustment is (13 - RH) / 4 * sqrt((17 - |T - 95|) / 17). With RH = 10 and T = 86 F that
  // is 0.25 * 3 * sqrt(8 / 17), about 0.51 F, taken off the raw value.
  EXPECT_NEAR(heat_index_f(tf, rh), raw - 0.25 * 3.0 * std::sqrt((17.0 - 9.0) / 17.0), 1e-12);
  EXPECT_NEAR(atmocalc::calc::atmo::wind_chill_c(-10.0, 20.0 / 3.6), -17.86, 0.01);
  // At 5 C a wind of 1 m/s leaves the temperature as it is, while 2 m/s switches to the wind
  // chill. The two calls bracket the wind threshold.
  EXPECT_EQ(atmocalc::calc::atmo::apparent_temperature(5.0, 50.0, 1.0), 5.0);
  EXPECT_EQ(atmocalc::calc::atmo::apparent_temperature(5.0, 50.0, 2.0),
            atmocalc::calc::atmo::wind_chill_c(5.0, 2.0));

  // Grid: 35 C calm (heat index as apparent temperature, wind chill still reported), a dry point, a
  // supersaturated point, NaN inputs.
  const double q_sat35 = 0.622 * 20.0 / (1000.0 - 20.0);
  // The temperatures are 35, 20 and 10 C and one missing value. The second point has zero moisture
  // and a 5 m/s wind (components 3 and 4); the others are calm.
  const std::vector<double> psfc = {100000, 100000, 100000, 100000}, t2 = {308.15, 293.15, 283.15, kNaN},
                            q2 = {q_sat35 * 0.5, 0.0, 0.012, 0.005}, u = {0, 3, 0, 0}, v = {0, 4, 0, 0};
  cc::SurfaceInputs sfc{psfc, t2, q2, u, v};
  auto s = *cc::derived::compute_surface_thermo_state(4, 1, sfc);
  EXPECT_NEAR(s.apparent_temperature_c[0], s.heat_index_c[0], 1e-12);
  EXPECT_TRUE(std::isfinite(s.wind_chill_c[0]));
  // A mixing ratio of zero would send the logarithm in a dewpoint formula to minus infinity, so
  // dewpoint and theta-e must be kept finite for completely dry air.
  EXPECT_TRUE(std::isfinite(s.dewpoint_c[1]));
  EXPECT_LT(s.rh_pct[1], 1e-6);
  EXPECT_TRUE(std::isfinite(s.theta_e_k[1]));
  EXPECT_GT(s.rh_pct[2], 100.0);  // supersaturated input reported as is
  // In supersaturated air the dewpoint lies above the temperature. The depression stops at 0
  // instead of going negative, although the humidity above is not capped.
  EXPECT_EQ(s.dewpoint_depression_k[2], 0.0);
  EXPECT_LE(s.fire_weather[2], 100.0);
  EXPECT_TRUE(std::isnan(s.vpd_hpa[3]));  // no temperature: no deficit or depression, not 0
  EXPECT_TRUE(std::isnan(s.dewpoint_depression_k[3]));
  EXPECT_TRUE(std::isnan(s.wet_bulb_c[3]));
  EXPECT_GE(s.fire_weather[1], 0.0);
  EXPECT_LE(s.fire_weather[1], 100.0);
  // Theta-e against Bolton (1980) eq. 43 (0.5 K).
  {
    const double tk = 308.15, tdk = s.dewpoint_c[0] + 273.15;
    // Temperature at the condensation level from temperature and dewpoint, both in kelvin. The
    // dewpoint is the kernel's own output, so an error there also shows in this check.
    const double tl = 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0) + 56.0;
    // The formula wants the mixing ratio in g/kg, about 6.35 here. The pressure ratio is written
    // as 1000 / 1000 because the surface pressure of this point is 1000 hPa.
    const double r = 1000.0 * q_sat35 * 0.5;
    const double bolton = tk * std::pow(1000.0 / 1000.0, 0.2854 * (1 - 0.00028 * r)) *
                          std::exp((3.376 / tl - 0.00254) * r * (1 + 0.00081 * r));
    EXPECT_NEAR(s.theta_e_k[0], bolton, 0.5);
  }
  // The smaller result must agree bit for bit with the full state. bitwise_equal is needed because
  // point 3 holds NaN, which never equals itself under operator==.
  auto nine = *cc::derived::compute_surface_thermo(4, 1, sfc);
  EXPECT_TRUE(bitwise_equal(nine.wet_bulb_c, s.wet_bulb_c));
  EXPECT_TRUE(bitwise_equal(nine.fire_weather, s.fire_weather));
  EXPECT_TRUE(bitwise_equal(nine.wind_chill_c, s.wind_chill_c));
  EXPECT_TRUE(
      bitwise_equal(*cc::derived::compute_2m_apparent_temperature(4, 1, sfc), s.apparent_temperature_c));
  const std::vector<double> short_q(3);
  expect_mismatch(cc::derived::compute_surface_thermo(4, 1, {psfc, t2, short_q, u, v}).error(), "q2_kgkg", 4,
                  3);
}

TEST(WindowTest, MaxAndSumRules) {
  using cc::windowed::max_window_fields;
  using cc::windowed::sum_window_fields;
  // The two fields cover each combination: only b has a value, only a has one, neither has one,
  // both have one.
  const std::vector<double> a = {kNaN, 3.0, kNaN, 1.0}, b = {3.0, kNaN, kNaN, 2.0}, bad = {1.0};
  const std::span<const double> ab[] = {a, b}, ba[] = {b, a}, abx[] = {a, b, bad}, one[] = {a};
  auto m = *max_window_fields(2, 2, ab);
  EXPECT_EQ(m[0], 3.0);
  EXPECT_EQ(m[1], 3.0);
  EXPECT_TRUE(std::isnan(m[2]));  // missing in every field stays missing
  EXPECT_EQ(m[3], 2.0);
  // Swapping the fields must not change the result, including the NaN at the point where both are
  // missing.
  EXPECT_TRUE(bitwise_equal(m, *max_window_fields(2, 2, ba)));
  auto s = *sum_window_fields(2, 2, ab);
  // The sum differs from the maximum: one missing field makes the total missing, because a partial
  // sum would look like a complete one.
  EXPECT_TRUE(std::isnan(s[0]));
  EXPECT_EQ(s[3], 3.0);
  auto single = *sum_window_fields(2, 2, one);
  EXPECT_EQ(single[3], 1.0);
  // With no fields there is nothing to reduce, and this is an error of its own even though the
  // grid size is valid.
  EXPECT_EQ(max_window_fields(2, 2, {}).error().message(), "max requires at least one input field");
  EXPECT_EQ(sum_window_fields(2, 2, {}).error().message(), "sum requires at least one input field");
  // The first two fields are valid, so the check has to go through the whole list. The shared name
  // window_field does not say which entry was wrong.
  EXPECT_EQ(max_window_fields(2, 2, abx).error().message(),
            "length mismatch for window_field: expected 4, got 1");
  const std::vector<double> empty;
  const std::span<const double> e1[] = {empty};
  // A grid without cells is fine as long as its field is empty too. The next line passes four
  // values for zero cells, which is an error.
  EXPECT_TRUE(sum_window_fields(0, 3, e1)->empty());
  EXPECT_FALSE(sum_window_fields(0, 3, one));
}

// Every gridded kernel of the derived maps, by name, over the grid (per-point pressures, the wind
// columns from the ground up).
std::vector<std::pair<std::string, std::vector<double>>> every_kernel(const Grid& g) {
  // The entries come in the same order on every call. The missing-input test pairs two runs by
  // position and looks kernels up by these exact names, so a renamed entry must also be renamed in
  // its lists.
  std::vector<std::pair<std::string, std::vector<double>>> out;
  for (const char* parcel : {"sb", "ml", "mu"}) {
    auto r = *cc::severe::compute_cape_cin(g.nx, g.ny, g.vol(), g.sfc(), parcel, std::nullopt);
    out.emplace_back(std::string(parcel) + " cape", r.cape);
    out.emplace_back(std::string(parcel) + " cin", r.cin);
    out.emplace_back(std::string(parcel) + " lcl", r.lcl_m);
  }
  out.emplace_back("dcape", *cc::derived::compute_dcape(g.nx, g.ny, g.vol(), g.sfc()));
  out.emplace_back("lifted index", *cc::derived::compute_lifted_index(g.nx, g.ny, g.vol(), g.sfc()));
  // The surface pressure is passed here, unlike in the other calls of this kernel, which is why a
  // missing one is expected to blank this lapse rate.
  out.emplace_back("lapse 700-500", *cc::derived::compute_lapse_rate_700_500(g.nx, g.ny, g.vol(), g.psfc));
  out.emplace_back("lapse 0-3 km", *cc::derived::compute_lapse_rate_0_3km(g.nx, g.ny, g.vol(), g.sfc()));
  // The extra ground block supplies level pressures, surface pressure and the 10 m wind, so the
  // wind kernels depend on those inputs too.
  const cc::derived::WindVolumeInputs w{
      g.u, g.v, g.h, g.nx, g.ny, g.nz, cc::derived::WindGround{g.p, g.psfc, g.u10, g.v10}};
  const std::vector<double> lat(g.nx * g.ny, 35.0);
  out.emplace_back("shear 0-1 km", *cc::derived::compute_shear_01km(w));
  out.emplace_back("shear 0-6 km", *cc::derived::compute_shear_06km(w));
  out.emplace_back("srh 0-1 km", *cc::derived::compute_srh_01km_hemispheric(w, lat));
  out.emplace_back("srh 0-3 km", *cc::derived::compute_srh_03km_hemispheric(w, lat));
  auto s = *cc::derived::compute_surface_thermo_state(g.nx, g.ny, g.sfc());
  out.emplace_back("theta-e", s.theta_e_k);
  out.emplace_back("vpd", s.vpd_hpa);
  out.emplace_back("dewpoint depression", s.dewpoint_depression_k);
  out.emplace_back("wet bulb", s.wet_bulb_c);
  out.emplace_back("fire weather", s.fire_weather);
  out.emplace_back("heat index", s.heat_index_c);
  out.emplace_back("wind chill", s.wind_chill_c);
  out.emplace_back("apparent temperature", s.apparent_temperature_c);
  return out;
}

// One input without a value at one point (as a GRIB2 bitmap leaves it): exactly the kernels that read
// that value have none there, the others keep theirs, and every other point keeps every value bit for
// bit. A parcel reads the surface and every level above it; a wind column must place every level.
TEST(GridMissingInputTest, NoValueWhereAnInputHasNone) {
  const Grid whole = wk_grid();
  const std::size_t n = whole.nx * whole.ny;
  // Point 4 is the middle of the second row, so it has neighbours before and after it in storage
  // that must stay unchanged.
  const std::size_t at = 4;
  // Finds a level by exact comparison, which works because the levels are whole numbers reached by
  // steps of 50. 950 hPa gives index 0 and 500 hPa gives 9.
  const auto level = [&](double hpa) {
    return static_cast<std::size_t>(std::find(whole.levels.begin(), whole.levels.end(), hpa) -
                                    whole.levels.begin());
  };
  const std::size_t low = level(950.0), mid = level(500.0);
  const std::vector<std::string> parcels = {"sb cape", "sb cin",  "sb lcl", "ml cape", "ml cin",
                                            "ml lcl",  "mu cape", "mu cin", "mu lcl",  "dcape"};
  const std::vector<std::string> winds = {"shear 0-1 km", "shear 0-6 km", "srh 0-1 km", "srh 0-3 km"};
  // Wind chill is left out because it uses no moisture; the cases that affect it add it by name.
  const std::vector<std::string> moist = {"theta-e",      "vpd",        "dewpoint depression", "wet bulb",
                                          "fire weather", "heat index", "apparent temperature"};
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    std::string name;
    // A pointer to member lets each row name the vector to damage, so that one loop can serve
    // surface and volume inputs alike.
    std::vector<double> Grid::*input;
    std::size_t level;  // npos: a surface input
    std::vector<std::string> without;
  };
  constexpr std::size_t kSurface = std::size_t(-1);
  // Each row lists all kernels that must lose their value, and a kernel not listed must keep it.
  // The 500 hPa v wind, for instance, blanks even the 0-1 km helicity but not the 0-1 km shear.
  const Case cases[] = {
      {"surface pressure", &Grid::psfc, kSurface,
       join({parcels, {"lifted index", "lapse 700-500", "lapse 0-3 km"}, winds, moist})},
      {"2 m temperature", &Grid::t2, kSurface,
       join({parcels, {"lifted index", "lapse 0-3 km"}, moist, {"wind chill"}})},
      {"2 m mixing ratio", &Grid::q2, kSurface, join({parcels, {"lifted index"}, moist})},
      {"10 m u wind", &Grid::u10, kSurface,
       join({winds, {"fire weather", "wind chill", "apparent temperature"}})},
      {"950 hPa temperature", &Grid::t, low, parcels},
      {"950 hPa mixing ratio", &Grid::q, low, parcels},
      {"950 hPa height", &Grid::h, low, join({parcels, {"lapse 0-3 km"}, winds})},
      {"950 hPa u wind", &Grid::u, low, {"srh 0-1 km", "srh 0-3 km"}},
      {"950 hPa pressure", &Grid::p, low,
       join({parcels, {"lifted index", "lapse 700-500", "lapse 0-3 km"}, winds})},
      {"500 hPa temperature", &Grid::t, mid, join({parcels, {"lifted index", "lapse 700-500"}})},
      {"500 hPa mixing ratio", &Grid::q, mid, join({parcels, {"lapse 700-500"}})},
      {"500 hPa height", &Grid::h, mid, join({parcels, {"lapse 700-500"}, winds})},
      {"500 hPa v wind", &Grid::v, mid, {"shear 0-6 km", "srh 0-1 km", "srh 0-3 km"}},
  };
  const auto base = every_kernel(whole);
  // Every value must be finite before anything is removed. Otherwise a NaN found later could not
  // be traced to the missing input.
  for (const auto& [name, values] : base)
    for (double x : values) ASSERT_TRUE(std::isfinite(x)) << name;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the gaps do not add up. A surface input is indexed by the
    // point alone, a volume by level and point: 500 hPa at point 4 is 9 * 6 + 4 = 58.
    Grid g = whole;
    (g.*c.input)[c.level == kSurface ? at : c.level * n + at] = kNaN;
    const auto got = every_kernel(g);
    for (std::size_t k = 0; k < got.size(); ++k) {
      const auto& [name, values] = got[k];
      const bool without = std::ranges::find(c.without, name) != c.without.end();
      // Tests both directions at once: a listed kernel that still gives a number fails, and so
      // does an unlisted one that turns to NaN.
      EXPECT_EQ(std::isnan(values[at]), without) << name << " " << values[at];
      for (std::size_t j = 0; j < n; ++j) {
        // Only the point that is meant to be missing is skipped. For an unlisted kernel that same
        // point is compared too and must keep its exact bits.
        if (j == at && without) continue;
        EXPECT_EQ(std::memcmp(&values[j], &base[k].second[j], sizeof(double)), 0) << name << " at " << j;
      }
    }
  }
}

// Hostile volumes: NaN everywhere, infinities, non-monotonic levels; NaN or zero, never a crash.
TEST(GridHostileTest, NaNAndGarbageVolumes) {
  Grid g = wk_grid();
  const std::size_t n = g.nx * g.ny;
  // Pressures, 2 m moisture and the 10 m wind keep their valid values, so the kernels get past the
  // pressure data and meet the NaNs in the profiles.
  Grid nan_grid = g;
  for (auto* f : {&nan_grid.t, &nan_grid.q, &nan_grid.h, &nan_grid.u, &nan_grid.v})
    std::fill(f->begin(), f->end(), kNaN);
  std::fill(nan_grid.t2.begin(), nan_grid.t2.end(), kNaN);
  for (auto parcel : {"sb", "ml", "mu"}) {
    auto r = *cc::severe::compute_cape_cin(g.nx, g.ny, nan_grid.vol(), nan_grid.sfc(), parcel, std::nullopt);
    // Written as a negated comparison so that NaN passes as well as zero; EXPECT_LE would fail on
    // NaN.
    for (std::size_t c = 0; c < n; ++c) EXPECT_FALSE(r.cape[c] > 0.0) << parcel;
  }
  Grid garbage = g;
  for (std::size_t k = 0; k < garbage.p.size(); ++k) {
    // Six columns are divisible by 3 and by 2, so the pattern repeats by column: 0 and 3 get 1e30
    // at every level, 1 and 4 get -5, and 2 and 5 get infinity. Likewise odd columns have only NaN
    // heights and even ones only -1e9.
    garbage.p[k] = (k % 3 == 0) ? 1e30 : (k % 3 == 1 ? -5.0 : std::numeric_limits<double>::infinity());
    garbage.h[k] = (k % 2) ? kNaN : -1e9;
  }
  for (auto parcel : {"sb", "ml", "mu"}) {
    // Here the optional last argument has a value; the other CAPE calls in these tests pass
    // nullopt.
    auto r = *cc::severe::compute_cape_cin(g.nx, g.ny, garbage.vol(), garbage.sfc(), parcel, 3000.0);
    for (std::size_t c = 0; c < n; ++c) EXPECT_TRUE(std::isnan(r.cape[c]) || r.cape[c] >= 0.0);
  }
  auto d = *cc::derived::compute_dcape(g.nx, g.ny, garbage.vol(), garbage.sfc());
  for (double x : d) EXPECT_TRUE(std::isnan(x) || x >= 0.0);
  // Only asks that the call returns a result and not an error. The lengths are right, and bad
  // values are no reason for a kernel to refuse the input.
  EXPECT_TRUE(cc::derived::compute_lifted_index(g.nx, g.ny, garbage.vol(), garbage.sfc()));
  EXPECT_TRUE(cc::derived::compute_lapse_rate_700_500(g.nx, g.ny, garbage.vol()));
  // Built without the optional ground block, so the wind column here consists of the NaN levels
  // alone.
  cc::derived::WindVolumeInputs w{nan_grid.u, nan_grid.v, nan_grid.h, g.nx, g.ny, g.nz};
  const std::vector<double> lat(n, 40.0);
  EXPECT_TRUE(cc::derived::compute_srh_01km_hemispheric(w, lat));
  EXPECT_TRUE(cc::derived::compute_surface_thermo_state(g.nx, g.ny, nan_grid.sfc()));
}
