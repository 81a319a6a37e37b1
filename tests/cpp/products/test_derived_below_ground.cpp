// Below the ground is not data. On the real GFS 2.5 deg analysis, a copy of the decoded pressure
// bundle whose values at the levels under the ground (pressure above the surface pressure) are
// changed beyond recognition -- 15 K warmer, saturated, 40 m/s more westerly and 40 m/s more
// northerly, 5 km above the ground -- must give the same derived fields, light and heavy, at every
// point. The decoded copy
// is what a GRIB2 file edited the same way decodes to: the pass sees nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "products/derived/derived_catalogue.hpp"
#include "products/derived/derived_fields.hpp"
#include "products/derived/derived_heavy.hpp"
#include "products/runtime/heavy_volume.hpp"
#include "products/runtime/pressure_decode.hpp"
#include "products/runtime/surface_decode.hpp"

namespace corvane_products::derived {
namespace below_ground_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::uint8_t> read_bytes(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_ROOT) + "/tests/data/products/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rows [first, last) of a row-major field of nx columns and `layers` stacked grids.
std::vector<double> rows_of(const std::vector<double>& v, std::size_t nx, std::size_t ny, std::size_t first,
                            std::size_t last) {
  std::vector<double> out;
  for (std::size_t base = 0; base + nx * ny <= v.size(); base += nx * ny) {
    out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(base + first * nx),
               v.begin() + static_cast<std::ptrdiff_t>(base + last * nx));
  }
  return out;
}

bool same_bits(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<DerivedRecipe> light_recipes() {
  std::vector<DerivedRecipe> out;
  for (const auto r : all_derived_recipes()) {
    if (!is_heavy(r)) out.push_back(r);
  }
  return out;
}

class DerivedBelowGround : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sfc = decode_surface_fields(read_bytes("derived_gfs_2p50_sfc.grib2"));
    ASSERT_TRUE(sfc.has_value()) << sfc.error().message();
    auto prs = decode_pressure_with_shape(read_bytes("derived_gfs_2p50_prs.grib2"));
    ASSERT_TRUE(prs.has_value()) << prs.error().message();
    surface_ = new SurfaceFields(std::move(*sfc));
    pressure_ = new PressureFields(std::move(prs->fields));
  }
  static void TearDownTestSuite() {
    delete surface_;
    delete pressure_;
  }
  static std::size_t points() { return surface_->nx * surface_->ny; }

  // The bundle with every value under the ground replaced; the count of values changed.
  static std::pair<PressureFields, std::size_t> buried_changed() {
    PressureFields out = *pressure_;
    const std::size_t n = points();
    std::size_t changed = 0;
    for (std::size_t k = 0; k < out.pressure_levels_hpa.size(); ++k) {
      const double p_pa = out.pressure_levels_hpa[k] * 100.0;
      for (std::size_t j = 0; j < n; ++j) {
        if (!(p_pa > surface_->psfc_pa[j])) continue;
        const std::size_t i = k * n + j;
        const double t = out.temperature_c_3d[i] + 15.0;
        const double es = 611.2 * std::exp(17.67 * t / (t + 243.5));
        out.temperature_c_3d[i] = t;
        out.qvapor_kgkg_3d[i] = 0.622 * es / (p_pa - es);
        out.u_ms_3d[i] += 40.0;
        out.v_ms_3d[i] -= 40.0;
        // Heights the model extrapolated far above the levels over them: no level may be lifted.
        out.gh_m_3d[i] = surface_->orog_m[j] + 5000.0;
        ++changed;
      }
    }
    return {std::move(out), changed};
  }

  // The entraining parcels are costly: the heavy checks run on the band of rows from 50 N to 15 N
  // (the Rockies, the Himalaya and the Tibetan Plateau, the Mexican highlands, the Sahara).
  static constexpr std::size_t kBandFirst = 16, kBandLast = 31;
  static std::pair<SurfaceFields, std::function<PressureFields(const PressureFields&)>> band_of(
      const SurfaceFields& surface) {
    const std::size_t nx = surface.nx, ny = surface.ny;
    SurfaceFields band = surface;
    band.ny = kBandLast - kBandFirst;
    for (auto* v : {&band.lat_deg, &band.lon_deg, &band.psfc_pa, &band.orog_m, &band.t2_k, &band.q2_kgkg,
                    &band.u10_ms, &band.v10_ms}) {
      *v = rows_of(*v, nx, ny, kBandFirst, kBandLast);
    }
    for (auto* v :
         {&band.native_sbcape_jkg, &band.native_mlcape_jkg, &band.native_mucape_jkg, &band.native_pblh_m}) {
      if (*v) **v = rows_of(**v, nx, ny, kBandFirst, kBandLast);
    }
    const auto banded = [nx, ny](const PressureFields& p) {
      PressureFields out = p;
      for (auto* v : {&out.temperature_c_3d, &out.qvapor_kgkg_3d, &out.u_ms_3d, &out.v_ms_3d, &out.gh_m_3d}) {
        *v = rows_of(*v, nx, ny, kBandFirst, kBandLast);
      }
      return out;
    };
    return {std::move(band), banded};
  }

  static inline SurfaceFields* surface_ = nullptr;
  static inline PressureFields* pressure_ = nullptr;
};

TEST_F(DerivedBelowGround, LightFieldsIgnoreLevelsUnderTheGround) {
  const auto [buried, changed] = buried_changed();
  // 1000 hPa alone lies under the ground over a third of the globe's points.
  ASSERT_GT(changed, points() / 2);
  const auto recipes = light_recipes();
  auto base = compute_derived_fields_generic(*surface_, *pressure_, recipes);
  ASSERT_TRUE(base.has_value()) << base.error().message();
  auto edited = compute_derived_fields_generic(*surface_, buried, recipes);
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  for (const DerivedFieldRow& row : derived_field_rows()) {
    const OptionalGrid& a = (*base).*row.member;
    const OptionalGrid& b = (*edited).*row.member;
    ASSERT_TRUE(a.has_value() && b.has_value()) << row.name;
    std::size_t differ = 0, finite = 0;
    for (std::size_t k = 0; k < points(); ++k) {
      if (!same_bits((*a)[k], (*b)[k])) ++differ;
      if (std::isfinite((*a)[k])) ++finite;
    }
    EXPECT_EQ(differ, 0u) << row.name;
    EXPECT_GT(finite, points() / 4) << row.name;  // a field of NaN would pass the comparison
  }
}

TEST_F(DerivedBelowGround, HeavyFieldsIgnoreLevelsUnderTheGround) {
  const auto [band, banded] = band_of(*surface_);
  const std::size_t nx = surface_->nx;
  const auto [buried, changed] = buried_changed();
  ASSERT_GT(changed, 0u);
  const auto fields_of = [&](const PressureFields& pressure) {
    auto volume = prepare_heavy_volume_timed(band, pressure, false);
    EXPECT_TRUE(volume.has_value());
    auto fields = compute_ecape_map_fields_with_prepared_volume(band, pressure, *volume);
    EXPECT_TRUE(fields.has_value());
    return std::move(*fields);
  };
  const auto base = fields_of(banded(*pressure_));
  const auto edited = fields_of(banded(buried));
  ASSERT_EQ(base.size(), edited.size());
  ASSERT_GE(base.size(), 13u);
  const std::size_t cells = nx * band.ny;
  for (std::size_t f = 0; f < base.size(); ++f) {
    ASSERT_EQ(base[f].field.values.size(), cells);
    std::size_t differ = 0;
    for (std::size_t k = 0; k < cells; ++k) {
      if (!same_bits(base[f].field.values[k], edited[f].field.values[k])) ++differ;
    }
    EXPECT_EQ(differ, 0u) << f;
  }
}

TEST_F(DerivedBelowGround, ColumnsWithoutGroundAreUndefinedNotFailed) {
  // Three columns: surface pressure missing, below every level (the 1 hPa top included), and an
  // ordinary neighbour that must keep its values.
  SurfaceFields surface = *surface_;
  const std::size_t row = kBandFirst + 5;
  const std::size_t missing = row * surface.nx + 30, buried = row * surface.nx + 32, kept = row * surface.nx + 34;
  surface.psfc_pa[missing] = kNaN;
  surface.psfc_pa[buried] = 50.0;
  const auto recipes = light_recipes();
  auto base = compute_derived_fields_generic(*surface_, *pressure_, recipes);
  ASSERT_TRUE(base.has_value()) << base.error().message();
  auto out = compute_derived_fields_generic(surface, *pressure_, recipes);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const std::vector<std::string_view> need_a_level = {
      "sbcape_jkg", "sbcin_jkg", "sblcl_m",      "mlcape_jkg",    "mucape_jkg",    "dcape_jkg",
      "lifted_index_c", "lapse_rate_700_500_cpkm", "lapse_rate_0_3km_cpkm", "shear_01km_kt", "shear_06km_kt",
      "srh_01km_m2s2", "srh_03km_m2s2", "temperature_advection_700mb_cph", "temperature_advection_850mb_cph"};
  for (const DerivedFieldRow& row : derived_field_rows()) {
    const bool needs = std::find(need_a_level.begin(), need_a_level.end(), row.name) != need_a_level.end();
    const Grid& values = *((*out).*row.member);
    if (needs) {
      EXPECT_TRUE(std::isnan(values[missing])) << row.name;
      EXPECT_TRUE(std::isnan(values[buried])) << row.name;
    }
    EXPECT_TRUE(same_bits(values[kept], (*((*base).*row.member))[kept])) << row.name;
  }

  const auto [band, banded] = band_of(surface);
  const auto banded_pressure = banded(*pressure_);
  auto volume = prepare_heavy_volume_timed(band, banded_pressure, false);
  ASSERT_TRUE(volume.has_value());
  auto heavy = compute_ecape_map_fields_with_prepared_volume(band, banded_pressure, *volume);
  ASSERT_TRUE(heavy.has_value());
  const std::size_t shift = kBandFirst * surface.nx;
  for (const auto& field : *heavy) {
    EXPECT_TRUE(std::isnan(field.field.values[missing - shift]));
    EXPECT_TRUE(std::isnan(field.field.values[buried - shift]));
  }
}

TEST_F(DerivedBelowGround, AnEmpty700SliceCostsOnlyThe700Map) {
  // A 3-D pressure volume whose 700 hPa temperature is missing everywhere: the 700 mb advection is
  // undefined, every other field is what the intact bundle gives.
  PressureFields holed = *pressure_;
  const std::size_t n = points();
  holed.pressure_3d_pa = broadcast_levels_pa(holed.pressure_levels_hpa, n);
  std::size_t level_700 = holed.pressure_levels_hpa.size();
  for (std::size_t k = 0; k < holed.pressure_levels_hpa.size(); ++k) {
    if (holed.pressure_levels_hpa[k] == 700.0) level_700 = k;
  }
  ASSERT_LT(level_700, holed.pressure_levels_hpa.size());
  for (std::size_t j = 0; j < n; ++j) holed.temperature_c_3d[level_700 * n + j] = kNaN;
  const std::vector<DerivedRecipe> recipes = {DerivedRecipe::TemperatureAdvection700mb,
                                              DerivedRecipe::TemperatureAdvection850mb, DerivedRecipe::Sbcape,
                                              DerivedRecipe::BulkShear06km};
  auto base = compute_derived_fields_generic(*surface_, *pressure_, recipes);
  ASSERT_TRUE(base.has_value()) << base.error().message();
  auto out = compute_derived_fields_generic(*surface_, holed, recipes);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  for (std::size_t j = 0; j < n; ++j) {
    ASSERT_TRUE(std::isnan(out->temperature_advection_700mb_cph->at(j))) << j;
    ASSERT_TRUE(same_bits(out->temperature_advection_850mb_cph->at(j), base->temperature_advection_850mb_cph->at(j)));
    ASSERT_TRUE(same_bits(out->shear_06km_kt->at(j), base->shear_06km_kt->at(j)));
  }
}

}  // namespace below_ground_test
}  // namespace corvane_products::derived
