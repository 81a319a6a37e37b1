#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "products/derived/derived_fields.hpp"

namespace corvane_products::derived {
namespace {

using R = DerivedRecipe;

// A small grid (rows north first, as decoded) over a warm, moist, sheared atmosphere.
SurfaceFields make_surface(std::size_t nx, std::size_t ny, double lat0 = 40.0) {
  SurfaceFields s;
  s.nx = nx;
  s.ny = ny;
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      s.lat_deg.push_back(lat0 - 0.5 * static_cast<double>(j));
      s.lon_deg.push_back(-100.0 + 0.5 * static_cast<double>(i));
    }
  }
  const std::size_t n = nx * ny;
  s.psfc_pa.assign(n, 100000.0);
  s.orog_m.assign(n, 110.0);
  s.t2_k.assign(n, 303.15);
  s.q2_kgkg.assign(n, 0.016);
  s.u10_ms.assign(n, 3.0);
  s.v10_ms.assign(n, 10.0);
  return s;
}

double std_height_m(double p_hpa) { return 44330.8 * (1.0 - std::pow(p_hpa / 1013.25, 0.190263)); }

PressureFields make_pressure(std::size_t nx, std::size_t ny, std::vector<double> levels = {1000, 925, 850, 700, 600,
                                                                                          500, 400, 300, 250, 200}) {
  PressureFields p;
  p.pressure_levels_hpa = levels;
  const std::size_t n = nx * ny;
  for (const double level : levels) {
    const double z = std_height_m(level);
    for (std::size_t k = 0; k < n; ++k) {
      p.gh_m_3d.push_back(z);
      p.temperature_c_3d.push_back(29.0 - 0.0065 * z);
      p.qvapor_kgkg_3d.push_back(0.015 * std::exp(-z / 2500.0));
      p.u_ms_3d.push_back(3.0 + 0.004 * z);
      p.v_ms_3d.push_back(10.0 - 0.001 * z);
    }
  }
  return p;
}

std::set<std::string> present(const DerivedComputedFields& fields) {
  std::set<std::string> names;
  for (const auto& row : derived_field_rows()) {
    if (fields.*row.member) names.insert(std::string(row.name));
  }
  return names;
}

TEST(DerivedCompute, FieldsPresentPerRecipeList) {
  const auto surface = make_surface(5, 4);
  const auto pressure = make_pressure(5, 4);
  struct Case {
    std::vector<R> recipes;
    std::set<std::string> fields;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{R::Sbecape, R::EcapeStp}, {}},
      {{R::StpFixed}, {"sbcape_jkg", "sbcin_jkg", "sblcl_m", "srh_01km_m2s2", "shear_06km_kt", "stp_fixed"}},
      {{R::ScpMu03km06kmProxy},
       {"mucape_jkg", "mucin_jkg", "srh_03km_m2s2", "shear_06km_kt", "scp_mu_03km_06km_proxy"}},
      {{R::Ehi01km}, {"sbcape_jkg", "sbcin_jkg", "sblcl_m", "srh_01km_m2s2", "ehi_01km"}},
      {{R::Vpd2m, R::Vpd2m}, {"vpd_2m_hpa"}},
      {{R::ThetaE2m10mWinds}, {"theta_e_2m_k", "surface_u10_ms", "surface_v10_ms"}},
      {{R::Mlcin, R::Dcape, R::LapseRate700500, R::BulkShear01km},
       {"mlcape_jkg", "mlcin_jkg", "dcape_jkg", "lapse_rate_700_500_cpkm", "shear_01km_kt"}},
      {{R::TemperatureAdvection850mb, R::ApparentTemperature2m},
       {"temperature_advection_850mb_cph", "apparent_temperature_2m_c"}},
  };
  for (const auto& c : cases) {
    const auto fields = compute_derived_fields_generic(surface, pressure, c.recipes);
    ASSERT_TRUE(fields.has_value()) << fields.error().message();
    EXPECT_EQ(present(*fields), c.fields);
    for (const auto& row : derived_field_rows()) {
      if (const auto& grid = (*fields).*row.member) {
        EXPECT_EQ(grid->size(), 20u) << row.name;
      }
    }
  }
}

TEST(DerivedCompute, UnitsAndComposites) {
  const auto surface = make_surface(5, 4);
  const auto pressure = make_pressure(5, 4);
  const std::vector<R> all = {R::Sbcape, R::BulkShear01km, R::BulkShear06km, R::Srh01km, R::Srh03km,
                              R::Ehi01km, R::Ehi03km,      R::StpFixed,      R::ScpMu03km06kmProxy};
  const auto fields = compute_derived_fields_generic(surface, pressure, all);
  ASSERT_TRUE(fields.has_value()) << fields.error().message();
  // The wind profile is linear in height: 0-6 km shear |(0.004, -0.001)| * 6000 m minus nothing
  // below the lowest stored level (1000 hPa, about 110 m, at 0 m above ground here).
  const double shear06_ms = std::hypot(0.004, -0.001) * 6000.0;
  for (std::size_t k = 0; k < 20; ++k) {
    EXPECT_NEAR(fields->shear_06km_kt->at(k), shear06_ms * 1.9438445, 0.05 * shear06_ms * 1.9438445);
    EXPECT_NEAR(fields->ehi_03km->at(k), fields->sbcape_jkg->at(k) * fields->srh_03km_m2s2->at(k) / 160000.0, 1e-9);
    EXPECT_NEAR(fields->ehi_01km->at(k), fields->sbcape_jkg->at(k) * fields->srh_01km_m2s2->at(k) / 160000.0, 1e-9);
  }
  // STP and the SCP proxy take the shear in m/s (their kernels on the knot field would differ).
  const std::vector<double> shear_ms = [&] {
    std::vector<double> v(*fields->shear_06km_kt);
    for (double& x : v) x /= 1.9438445;
    return v;
  }();
  const auto stp = corvane_calc::severe::compute_stp_fixed(
      {*fields->sbcape_jkg, *fields->sblcl_m, *fields->srh_01km_m2s2, shear_ms, 5, 4});
  ASSERT_TRUE(stp.has_value());
  for (std::size_t k = 0; k < 20; ++k) EXPECT_NEAR(fields->stp_fixed->at(k), stp->at(k), 1e-9);
}

TEST(DerivedCompute, OwnPressureVolumeReadLikeTheLevels) {
  // A bundle's own 3-D pressure that repeats its levels gives the parcels of the broadcast levels.
  const auto surface = make_surface(5, 4);
  const auto levels = make_pressure(5, 4);
  auto own = levels;
  own.pressure_3d_pa.emplace();
  for (const double level : own.pressure_levels_hpa) own.pressure_3d_pa->insert(own.pressure_3d_pa->end(), 20, level * 100.0);
  const std::vector<R> recipes = {R::Sbcape, R::Mucin, R::LiftedIndex, R::Dcape, R::LapseRate03km};
  const auto a = compute_derived_fields_generic(surface, levels, recipes);
  const auto b = compute_derived_fields_generic(surface, own, recipes);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_GT(a->sbcape_jkg->at(7), 100.0);  // the profile is unstable: the comparison means something
}

TEST(DerivedCompute, ErrorsInOrder) {
  struct Case {
    std::string name;
    SurfaceFields surface;
    PressureFields pressure;
    std::vector<R> recipes;
    std::string error;
  };
  auto no_levels = make_pressure(5, 4, {});
  auto short_gh = make_pressure(5, 4);
  short_gh.gh_m_3d.pop_back();
  auto short_t = make_pressure(5, 4);
  short_t.temperature_c_3d.resize(7);
  auto no_700_850 = make_pressure(5, 4, {1000, 925, 600, 500});
  auto level_7002 = make_pressure(5, 4, {1000, 850.2, 700.2, 500});
  auto level_70025 = make_pressure(5, 4, {1000, 850, 700.25, 500});
  // A 3-D pressure volume whose columns all lie above 700 hPa: the interpolated slice is all NaN.
  auto high_columns = make_pressure(5, 4, {600, 500, 400});
  high_columns.pressure_3d_pa = std::vector<double>(60);
  for (std::size_t k = 0; k < 60; ++k) high_columns.pressure_3d_pa->at(k) = 60000.0 - 10000.0 * static_cast<double>(k / 20);
  const std::vector<Case> cases = {
      {"empty grid even for an empty list", make_surface(0, 4), make_pressure(0, 4), {}, "invalid grid shape: nx=0, ny=4"},
      {"no levels for a volume recipe", make_surface(5, 4), no_levels, {R::Vpd2m, R::Sbcape},
       "length mismatch for nz: expected 1, got 0"},
      {"no levels for an advection", make_surface(5, 4), no_levels, {R::TemperatureAdvection700mb},
       "missing 700 mb temperature slice in HRRR pressure bundle"},
      {"700 fails before any 850 work", make_surface(5, 4), no_700_850,
       {R::TemperatureAdvection850mb, R::TemperatureAdvection700mb}, "missing 700 mb temperature slice in HRRR pressure bundle"},
      {"850 alone", make_surface(5, 4), no_700_850, {R::TemperatureAdvection850mb},
       "missing 850 mb temperature slice in HRRR pressure bundle"},
      {"700.25 hPa is not 700", make_surface(5, 4), level_70025, {R::TemperatureAdvection700mb},
       "missing 700 mb temperature slice in HRRR pressure bundle"},
      {"one column wide", make_surface(1, 3), make_pressure(1, 3), {R::TemperatureAdvection700mb},
       "length mismatch for grid_spacing: expected 4, got 3"},
      {"one row high", make_surface(6, 1), make_pressure(6, 1), {R::TemperatureAdvection850mb},
       "length mismatch for grid_spacing: expected 4, got 6"},
      {"short heights", make_surface(5, 4), short_gh, {R::Srh01km}, "length mismatch for gh_m_3d: expected 200, got 199"},
  };
  for (const auto& c : cases) {
    const auto fields = compute_derived_fields_generic(c.surface, c.pressure, c.recipes);
    ASSERT_FALSE(fields.has_value()) << c.name;
    EXPECT_EQ(fields.error().message(), c.error) << c.name;
  }
  // A kernel names the first input of the wrong length.
  const auto bad_t = compute_derived_fields_generic(make_surface(5, 4), short_t, std::vector<R>{R::Sbcape});
  ASSERT_FALSE(bad_t.has_value());
  EXPECT_THAT(bad_t.error().message(), testing::StartsWith("length mismatch for temperature"));
  // 700.2 hPa is the 700 slice, 850.2 the 850 one; surface recipes need no levels.
  EXPECT_TRUE(compute_derived_fields_generic(make_surface(5, 4), level_7002,
                                             std::vector<R>{R::TemperatureAdvection700mb, R::TemperatureAdvection850mb})
                  .has_value());
  EXPECT_TRUE(compute_derived_fields_generic(make_surface(5, 4), no_levels, std::vector<R>{R::WindChill2m}).has_value());
  // A slice that no column brackets is computed from, as all NaN: it costs that map, not the pass.
  const auto high = compute_derived_fields_generic(make_surface(5, 4), high_columns,
                                                   std::vector<R>{R::TemperatureAdvection700mb, R::Vpd2m});
  ASSERT_TRUE(high.has_value()) << high.error().message();
  for (const double v : *high->temperature_advection_700mb_cph) EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(high->vpd_2m_hpa.has_value());
}

TEST(DerivedCompute, HeightAboveGround) {
  struct Case {
    std::vector<double> gh;  // nz levels of one column
    double terrain;
    std::vector<double> want;
    std::vector<double> level_pa = {};  // with the surface pressure below, places the levels
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {{50, 80, 90, 500}, 100, {0, 1, 2, 400}},         // three stored levels below ground
      {{300, 300, 700}, 100, {200, 201, 600}},          // equal heights one metre apart
      {{400, 250, 260, 900}, 0, {400, 401, 402, 900}},  // a lower level raised above the one before
      // A level without a height has none (not the ground's 0), unless it lies under the ground.
      {{nan, 200}, 100, {nan, 100}},
      {{nan, 200}, 100, {nan, 100}, {95000, 90000}},
      {{nan, 200}, 100, {0, 100}, {101000, 90000}},
      {{150, 200}, nan, {nan, nan}, {95000, 90000}},
  };
  const std::vector<double> psfc = {100000};
  for (const auto& c : cases) {
    const auto got = height_above_ground_m(c.gh, std::vector<double>{c.terrain}, 1, c.gh.size(), c.level_pa,
                                           c.level_pa.empty() ? std::span<const double>() : psfc);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (std::isnan(c.want[k]))
        EXPECT_TRUE(std::isnan(got[k])) << k;
      else
        EXPECT_EQ(got[k], c.want[k]) << k;
    }
  }
}

TEST(DerivedCompute, SliceOrInterpolation) {
  auto p = make_pressure(2, 1, {1000, 700.2, 500});
  const std::vector<double> volume = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(pressure_level_slice_or_interp(p, volume, 2, 700.0), (std::vector<double>{3, 4}));
  // A first match beyond the volume is not followed by later levels, and without a 3-D pressure
  // nothing is interpolated.
  p.pressure_levels_hpa = {1000, 700.1, 700.0};
  EXPECT_FALSE(pressure_level_slice_or_interp(p, std::vector<double>{1, 2}, 2, 700.0).has_value());
  // Log-pressure interpolation in the bundle's own pressure; NaN where a column does not bracket.
  p.pressure_levels_hpa = {1000, 800, 600};
  p.pressure_3d_pa = std::vector<double>{100000, 100000, 80000, 90000, 60000, 80000};
  const auto got = pressure_level_slice_or_interp(p, volume, 2, 700.0);
  ASSERT_TRUE(got.has_value());
  const double w = (std::log(700.0) - std::log(800.0)) / (std::log(600.0) - std::log(800.0));
  EXPECT_NEAR(got->at(0), 3 + (5 - 3) * w, 1e-12);
  EXPECT_TRUE(std::isnan(got->at(1)));
}

TEST(DerivedCompute, AdvectionSignsAndSpacing) {
  // T rises 1 degC per column eastwards and 2 degC per row northwards; rows are stored north first.
  const std::size_t nx = 6, ny = 5;
  auto surface = make_surface(nx, ny);
  auto pressure = make_pressure(nx, ny, {850, 700});
  const double u = 10.0, v = 5.0;
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t j = 0; j < ny; ++j) {
      for (std::size_t i = 0; i < nx; ++i) {
        const std::size_t at = (k * ny + j) * nx + i;
        pressure.temperature_c_3d[at] = 1.0 * static_cast<double>(i) + 2.0 * static_cast<double>(ny - 1 - j);
        pressure.u_ms_3d[at] = u;
        pressure.v_ms_3d[at] = v;
      }
    }
  }
  const auto fields = compute_derived_fields_generic(surface, pressure, std::vector<R>{R::TemperatureAdvection700mb});
  ASSERT_TRUE(fields.has_value()) << fields.error().message();
  // Warm air lies to the east and north; a wind from the south-west brings cold air: negative. The
  // spacing is each row's own: 0.5 deg of longitude shrinks northward, 0.5 deg of latitude does not.
  constexpr double kRad = 0.017453292519943295;
  const double dy = 6371000.0 * 0.5 * kRad;
  for (std::size_t j = 0; j < ny; ++j) {
    const double c = std::cos(surface.lat_deg[j * nx] * kRad);
    const double dx = 6371000.0 * 2.0 * std::asin(c * std::sin(0.25 * kRad));
    const double want = -(u * 1.0 / dx + v * 2.0 / dy) * 3600.0;
    for (std::size_t i = 0; i < nx; ++i) {
      EXPECT_NEAR(fields->temperature_advection_700mb_cph->at(j * nx + i), want, 1e-9 * std::abs(want)) << j;
    }
  }
}

TEST(DerivedCompute, SurfaceOnlyPassAndWindKnots) {
  // The pressure-recipe guard comes before the grid check.
  const auto refused = compute_surface_only_derived_fields(make_surface(0, 0), std::vector<R>{R::Sbcape, R::Vpd2m});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "surface-only derived compute received a pressure-dependent recipe");
  const auto empty = compute_surface_only_derived_fields(make_surface(0, 3), std::vector<R>{R::Vpd2m});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "invalid grid shape: nx=0, ny=3");

  const auto surface = make_surface(3, 2);
  const auto heavy = compute_surface_only_derived_fields(surface, std::vector<R>{R::Mlecape});
  ASSERT_TRUE(heavy.has_value());
  EXPECT_TRUE(present(*heavy).empty());
  const auto vpd = compute_surface_only_derived_fields(surface, std::vector<R>{R::Vpd2m});
  ASSERT_TRUE(vpd.has_value());
  EXPECT_EQ(present(*vpd), std::set<std::string>{"vpd_2m_hpa"});
  const auto missing = computed_surface_v10(*vpd);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "derived field 'surface_v10_ms' was not computed for requested recipe 'theta_e_2m_10m_winds'");

  const auto theta = compute_surface_only_derived_fields(surface, std::vector<R>{R::ThetaE2m10mWinds, R::HeatIndex2m});
  ASSERT_TRUE(theta.has_value());
  EXPECT_EQ(present(*theta), (std::set<std::string>{"theta_e_2m_k", "surface_u10_ms", "surface_v10_ms", "heat_index_2m_c"}));
  const auto knots = computed_surface_v10(*theta);
  ASSERT_TRUE(knots.has_value());
  EXPECT_EQ(*knots, std::vector<float>(6, static_cast<float>(10.0 * 1.9438445)));
  // The surface-only pass gives what the pair pass gives for the same list.
  const auto pair = compute_derived_fields_generic(surface, make_pressure(3, 2),
                                                   std::vector<R>{R::ThetaE2m10mWinds, R::HeatIndex2m});
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(*pair, *theta);
}

TEST(DerivedCompute, CropEqualsSlicingOfEveryPresentGrid) {
  const std::size_t nx = 1799, ny = 1059;
  DerivedComputedFields fields;
  std::size_t f = 0;
  for (const auto& row : derived_field_rows()) {
    if (++f % 8 != 1) continue;  // four fields present (sbcape_jkg, theta_e_2m_k, ...), the rest absent
    std::vector<double> grid(nx * ny);
    for (std::size_t k = 0; k < grid.size(); ++k) grid[k] = static_cast<double>(k) + 0.25 * static_cast<double>(f);
    fields.*row.member = std::move(grid);
  }
  const std::vector<GridCropWindow> windows = {{100, 612, 40, 333}, {0, nx, 0, ny}, {1798, 1799, 1058, 1059},
                                               {5, 5, 0, 10}};
  for (const auto& w : windows) {
    const auto cropped = crop_computed_fields(fields, nx, w);
    for (const auto& row : derived_field_rows()) {
      const auto& source = fields.*row.member;
      const auto& got = cropped.*row.member;
      ASSERT_EQ(source.has_value(), got.has_value()) << row.name;
      if (!source) continue;
      const std::size_t width = w.x_end - w.x_start;
      ASSERT_EQ(got->size(), width * (w.y_end - w.y_start)) << row.name;
      for (std::size_t y = w.y_start; y < w.y_end; ++y) {
        const auto from = source->begin() + static_cast<std::ptrdiff_t>(y * nx + w.x_start);
        const auto at = got->begin() + static_cast<std::ptrdiff_t>((y - w.y_start) * width);
        ASSERT_TRUE(std::equal(from, from + static_cast<std::ptrdiff_t>(width), at)) << row.name << " row " << y;
      }
    }
  }
  EXPECT_TRUE(present(crop_computed_fields(DerivedComputedFields{}, nx, windows[0])).empty());
}

}  // namespace
}  // namespace corvane_products::derived

namespace corvane_products::derived {
namespace {

// 700 hPa under the ground (a high plateau) leaves the 700-500 hPa lapse rate undefined instead of
// a layer squeezed to a few metres of extrapolated levels.
TEST(DerivedCompute, LapseRate700500UndefinedWhere700HpaIsUnderground) {
  auto surface = make_surface(3, 2);
  surface.psfc_pa[0] = 65000.0;
  surface.psfc_pa[1] = 69999.0;
  surface.psfc_pa[2] = 70000.0;
  const auto fields = compute_derived_fields_generic(surface, make_pressure(3, 2), std::vector<R>{R::LapseRate700500});
  ASSERT_TRUE(fields) << fields.error().message();
  const auto& lapse = *fields->lapse_rate_700_500_cpkm;
  EXPECT_TRUE(std::isnan(lapse[0]));
  EXPECT_TRUE(std::isnan(lapse[1]));
  for (std::size_t i = 2; i < 6; ++i) EXPECT_TRUE(std::isfinite(lapse[i])) << i;
}

}  // namespace
}  // namespace corvane_products::derived
