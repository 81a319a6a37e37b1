// The derived fields of an analysis one of whose inputs has no value over a block, as a producer's
// GRIB2 bitmap leaves it: the GFS 2.5 degree pair as the runtime decodes it, with one message rewritten
// with a bitmap over 30-40 N, 105-90 W. Every field that reads the input has no value over the block
// (never 0, a dry dewpoint or the CAPE of what is left of the column) and keeps every other value bit
// for bit; the fields that do not read it are unchanged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "corvane_test/grib_bitmap.hpp"
#include "products/derived/derived_catalogue.hpp"
#include "products/derived/derived_fields.hpp"
#include "products/runtime/pressure_decode.hpp"
#include "products/runtime/surface_decode.hpp"

namespace corvane_products::derived {
namespace missing_input {

std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_ROOT) + "/tests/data/products/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool in_block(double lat, double lon) {
  const double west = lon > 180.0 ? lon - 360.0 : lon;
  return lat >= 30.0 && lat <= 40.0 && west >= -105.0 && west <= -90.0;
}

// Every recipe the derived pass computes (the heavy family has its own path).
std::vector<DerivedRecipe> computed_recipes() {
  std::vector<DerivedRecipe> out;
  for (const DerivedRecipe r : all_derived_recipes())
    if (!is_heavy(r)) out.push_back(r);
  return out;
}

DerivedComputedFields compute(const std::vector<std::uint8_t>& sfc, const std::vector<std::uint8_t>& prs) {
  auto surface = decode_surface_fields(sfc);
  EXPECT_TRUE(surface) << surface.error().message();
  auto pressure = decode_pressure_with_shape(prs);
  EXPECT_TRUE(pressure) << pressure.error().message();
  if (!surface || !pressure) return {};
  auto fields = compute_derived_fields_generic(*surface, pressure->fields, computed_recipes());
  EXPECT_TRUE(fields) << fields.error().message();
  return fields ? std::move(*fields) : DerivedComputedFields{};
}

TEST(DerivedMissingInput, FieldsReadingAnInputWithoutValueHaveNone) {
  const auto sfc = fixture_bytes("derived_gfs_2p50_sfc.grib2");
  const auto prs = fixture_bytes("derived_gfs_2p50_prs.grib2");
  const auto whole = compute(sfc, prs);
  const auto surface = decode_surface_fields(sfc);
  ASSERT_TRUE(surface);
  const std::size_t nx = surface->nx, ny = surface->ny;
  std::vector<bool> block(nx * ny), beside(nx * ny);
  for (std::size_t k = 0; k < block.size(); ++k)
    block[k] = in_block(surface->lat_deg[k], surface->lon_deg[k]);
  // The advection takes one-sided differences beside a point without a temperature.
  for (std::size_t k = 0; k < block.size(); ++k) {
    const std::size_t i = k % nx, j = k / nx;
    beside[k] = block[k] || (i > 0 && block[k - 1]) || (i + 1 < nx && block[k + 1]) ||
                (j > 0 && block[k - nx]) || (j + 1 < ny && block[k + nx]);
  }
  ASSERT_EQ(std::count(block.begin(), block.end(), true), 35);

  const std::set<std::string> parcels = {"sbcape_jkg", "sbcin_jkg",  "sblcl_m",   "mlcape_jkg",
                                         "mlcin_jkg",  "mucape_jkg", "mucin_jkg", "dcape_jkg",
                                         "ehi_01km",   "ehi_03km",   "stp_fixed", "scp_mu_03km_06km_proxy"};
  const std::set<std::string> winds = {
      "shear_01km_kt", "shear_06km_kt", "srh_01km_m2s2", "srh_03km_m2s2",
      "ehi_01km",      "ehi_03km",      "stp_fixed",     "scp_mu_03km_06km_proxy"};
  const std::set<std::string> moist = {
      "theta_e_2m_k",           "vpd_2m_hpa",      "dewpoint_depression_2m_c", "wetbulb_2m_c",
      "fire_weather_composite", "heat_index_2m_c", "apparent_temperature_2m_c"};
  const auto join = [](std::initializer_list<std::set<std::string>> parts) {
    std::set<std::string> out;
    for (const auto& p : parts) out.insert(p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    bool pressure_file;
    int category, number, surface;
    double level;
    std::set<std::string> without;
    // Fields that read the input at some points of the block only: there they have no value, elsewhere
    // the value they had.
    std::set<std::string> where_read = {};
  };
  const Case cases[] = {
      {"surface pressure", false, 3, 0, 1, 0.0,
       join({parcels,
             winds,
             moist,
             {"lifted_index_c", "lapse_rate_700_500_cpkm", "lapse_rate_0_3km_cpkm",
              "temperature_advection_700mb_cph", "temperature_advection_850mb_cph"}})},
      {"2 m temperature", false, 0, 0, 103, 2.0,
       join({parcels, moist, {"wind_chill_2m_c", "lifted_index_c", "lapse_rate_0_3km_cpkm"}})},
      {"2 m specific humidity", false, 1, 0, 103, 2.0, join({parcels, moist, {"lifted_index_c"}})},
      {"10 m u wind", false, 2, 2, 103, 10.0,
       join({winds,
             {"surface_u10_ms", "fire_weather_composite", "wind_chill_2m_c", "apparent_temperature_2m_c"}})},
      {"10 m v wind", false, 2, 3, 103, 10.0,
       join({winds,
             {"surface_v10_ms", "fire_weather_composite", "wind_chill_2m_c", "apparent_temperature_2m_c"}})},
      {"orography", false, 3, 5, 1, 0.0,
       join({parcels, winds, {"lapse_rate_700_500_cpkm", "lapse_rate_0_3km_cpkm"}})},
      // 3 km above the high ground of New Mexico reaches 500 hPa.
      {"500 hPa temperature",
       true,
       0,
       0,
       100,
       50000.0,
       join({parcels, {"lifted_index_c", "lapse_rate_700_500_cpkm"}}),
       {"lapse_rate_0_3km_cpkm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t blanked = 0;
    const auto edited = corvane_test::grib_with_points_missing(
        c.pressure_file ? prs : sfc,
        {[&](const fieldcodec::grib2::Grib2Message& m) {
           return m.discipline == 0 && m.product.parameter_category == c.category &&
                  m.product.parameter_number == c.number && m.product.first_surface_type == c.surface &&
                  m.product.first_surface_value == c.level;
         },
         in_block},
        &blanked);
    ASSERT_EQ(blanked, 35U);
    const auto got = c.pressure_file ? compute(sfc, edited) : compute(edited, prs);
    for (const DerivedFieldRow& row : derived_field_rows()) {
      SCOPED_TRACE(row.name);
      const auto& before = whole.*row.member;
      const auto& after = got.*row.member;
      ASSERT_TRUE(before && after);
      ASSERT_EQ(after->size(), before->size());
      const bool without = c.without.contains(std::string(row.name));
      const bool advection = std::string_view(row.name).starts_with("temperature_advection");
      const bool somewhere = c.where_read.contains(std::string(row.name));
      std::size_t lost = 0, changed = 0, read_somewhere = 0;
      for (std::size_t k = 0; k < after->size(); ++k) {
        if (somewhere && block[k] && std::isnan((*after)[k])) {
          ++read_somewhere;
          continue;
        }
        if (without && block[k]) {
          lost += !std::isnan((*after)[k]);
          continue;
        }
        if (without && advection && beside[k]) continue;
        changed += std::memcmp(&(*after)[k], &(*before)[k], sizeof(double)) != 0;
      }
      EXPECT_EQ(lost, 0U) << "values where the input has none";
      EXPECT_EQ(changed, 0U) << "values changed that do not read the input";
      if (somewhere) {
        EXPECT_GT(read_somewhere, 0U);
      }
    }
  }
}

}  // namespace missing_input
}  // namespace corvane_products::derived
