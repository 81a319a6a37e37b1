// Point time series: the variable vocabulary, the nearest-cell search against numpy over ecCodes'
// coordinates of a real GFS grid (tests/data/products/point_oracle.json), valid times, and loading
// one forecast hour through a seeded fetch cache.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/cached_fetch.hpp"
#include "io/extract.hpp"
#include "io/field_cache.hpp"
#include "io/signature.hpp"
#include "products/point_timeseries/sampling.hpp"
#include "products/point_timeseries/variables.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = corvane_products::point_timeseries;
using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using corvane_core::LatLonGrid;
using corvane_core::ModelId;
using corvane_core::SourceId;
using corvane_core::VerticalSelector;
using pt::PointVariable;
using V = PointVariable;

fs::path data_dir() {
  return fs::path(CORVANE_TEST_DATA_DIR);
}
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> keys_of(const std::vector<PointVariable>& vars) {
  std::vector<std::string> out;
  for (auto v : vars) out.emplace_back(pt::key(v));
  return out;
}

TEST(PointVariables, Resolution) {
  auto defaults = pt::resolve_variables({});
  ASSERT_TRUE(defaults);
  ASSERT_EQ(defaults->size(), 16u);
  EXPECT_EQ(std::count(defaults->begin(), defaults->end(), V::WindU10mMs), 0);
  EXPECT_EQ(std::count(defaults->begin(), defaults->end(), V::WindV10mMs), 0);
  EXPECT_TRUE(std::is_sorted(defaults->begin(), defaults->end()));

  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> keys;  // empty: refused, with the message below
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"hdw", "T2M", "t2m"}, {"temperature_2m_c", "hdw"}, ""},
      {{"Temp-2m", " 2m dewpoint ", "WIND__SPEED 10M"},
       {"temperature_2m_c", "dewpoint_2m_c", "wind_speed_10m_ms"},
       ""},
      {{"wind-gust 10m"}, {"wind_gust_10m_ms"}, ""},
      {{"cloud.mid", "\xc2\xa0mslp"}, {"cloud_middle_pct", "mslp_hpa"}, ""},
      {{"t2m", "  "}, {}, "unsupported point-timeseries variable '  '"},
      {{"___"}, {}, "unsupported point-timeseries variable '___'"},
      {{"gust_10m", "nope"}, {}, "unsupported point-timeseries variable 'gust_10m'"},
      {{""}, {}, "unsupported point-timeseries variable ''"},
  };
  for (const auto& c : cases) {
    auto r = pt::resolve_variables(c.names);
    if (c.keys.empty()) {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(keys_of(*r), c.keys);
    }
  }
  EXPECT_EQ(pt::label(V::Hdw), "Hot-Dry-Windy Index");
  EXPECT_EQ(pt::units(V::WindDirection10mDeg), "degrees");
  const auto rows = pt::variable_descriptors(std::vector{V::MslpHpa, V::Vpd2mHpa});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (pt::PointTimeseriesVariableDescriptor{"mslp_hpa", "Mean Sea-Level Pressure", "hPa"}));
}

std::vector<std::string> selector_keys(std::vector<PointVariable> vars) {
  std::vector<std::string> out;
  for (const auto& s : pt::selectors_for_variables(vars)) out.push_back(s.key());
  return out;
}

TEST(PointVariables, SelectorsAndFetchHours) {
  EXPECT_EQ(selector_keys({V::Hdw}),
            (std::vector<std::string>{"temperature_2m_agl", "dewpoint_2m_agl", "relative_humidity_2m_agl",
                                      "u_wind_10m_agl", "v_wind_10m_agl", "pressure_surface"}));
  EXPECT_EQ(selector_keys({V::WindGust10mMs}), std::vector<std::string>{"wind_gust_10m_agl"});
  EXPECT_EQ(selector_keys({V::MslpHpa}),
            std::vector<std::string>{"pressure_reduced_to_mean_sea_level_mean_sea_level"});
  EXPECT_EQ(selector_keys({V::PrecipAccumMm, V::PrecipHourlyMm, V::CloudLowPct, V::CloudHighPct}),
            (std::vector<std::string>{"total_precipitation_surface", "low_cloud_cover_entire_atmosphere",
                                      "high_cloud_cover_entire_atmosphere"}));
  // Every selector the variables need is one the extraction can translate.
  for (const auto& s : pt::selectors_for_variables(*pt::resolve_variables({}))) {
    EXPECT_TRUE(corvane_io::StructuredMessageSelector::try_from(s)) << s.key();
  }

  const std::vector<std::uint16_t> hours = {3, 0, 3};
  EXPECT_EQ(pt::fetch_hours_for_variables(hours, std::vector{V::PrecipHourlyMm}),
            (std::vector<std::uint16_t>{0, 2, 3}));
  EXPECT_EQ(pt::fetch_hours_for_variables(hours, std::vector{V::PrecipAccumMm}),
            (std::vector<std::uint16_t>{0, 3}));
  const std::vector<std::uint16_t> six = {6};
  EXPECT_EQ(pt::fetch_hours_for_variables(six, std::vector{V::PrecipHourlyMm}),
            (std::vector<std::uint16_t>{5, 6}));

  ASSERT_EQ(pt::hrrr_surface_patterns().size(), 15u);
  EXPECT_EQ(pt::hrrr_surface_patterns().front(), "PRES:surface");
  EXPECT_EQ(pt::hrrr_surface_patterns().back(), "HCDC:high cloud layer");
  EXPECT_EQ(pt::surface_product_for_model(ModelId::Gfs), "pgrb2.0p25");
  EXPECT_EQ(pt::surface_product_for_model(ModelId::Nam), "awip3d");
  EXPECT_EQ(pt::surface_product_for_model(ModelId::WrfGdex), "d612005-hist2d");
}

LatLonGrid grid_of(std::size_t nx, std::size_t ny, std::vector<float> lat, std::vector<float> lon) {
  return *LatLonGrid::create(nx, ny, std::move(lat), std::move(lon));
}

TEST(NearestCell, AntimeridianPolesAndTies) {
  // A point at 179.9 finds the cell at -179.9 (0.2 degrees away before scaling).
  const auto g = grid_of(3, 1, {0, 0, 0}, {-179.9f, 0.0f, 170.0f});
  auto n = pt::nearest_grid_point(g, 0.0, 179.9, pt::longitude_scale(0.0));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->index, 0u);
  EXPECT_NEAR(n->distance, 0.04, 1e-5);  // 32-bit coordinates
  // Near the pole the scale stops at 0.2.
  EXPECT_DOUBLE_EQ(pt::longitude_scale(89.9), 0.2);
  EXPECT_DOUBLE_EQ(pt::longitude_scale(-90.0), 0.2);
  // Equal distances keep the lower index.
  const auto tie = grid_of(2, 1, {0, 0}, {-1, 1});
  EXPECT_EQ(pt::nearest_grid_point(tie, 0, 0, 1.0)->index, 0u);
  EXPECT_FALSE(pt::nearest_grid_point(LatLonGrid{}, 0, 0, 1.0));
}

TEST(NearestCell, RealGfsGridMatchesNumpy) {
  std::ifstream in(data_dir() / "products" / "point_oracle.json");
  const auto oracle = nlohmann::json::parse(in);
  const auto bytes = read_bytes(data_dir() / "io" / "gfs_2p50_f000_subset.grib2");
  const std::vector<FieldSelector> sels = {
      {CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2), {}},
      {CanonicalField::Dewpoint, VerticalSelector::height_above_ground_meters(2), {}},
      {CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground_meters(2), {}},
      {CanonicalField::UWind, VerticalSelector::height_above_ground_meters(10), {}},
      {CanonicalField::VWind, VerticalSelector::height_above_ground_meters(10), {}},
      {CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level(), {}},
  };
  auto r = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      ModelId::Gfs, bytes, std::nullopt, sels, std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->fields.size(), 6u);
  const char* names[] = {"2t", "2d", "2r", "10u", "10v", "mslet"};
  for (const auto& c : oracle["cases"]) {
    const double lat = c["lat"], lon = c["lon"];
    auto n = pt::nearest_grid_point(r->fields[0].grid, lat, lon, pt::longitude_scale(lat));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->index, c["index"].get<std::size_t>()) << lat << "," << lon;
    EXPECT_NEAR(n->distance, c["distance_score"].get<double>(), 1e-9) << lat << "," << lon;
    EXPECT_EQ(r->fields[0].grid.lat_deg()[n->index], c["cell_lat"].get<float>());
    EXPECT_EQ(r->fields[0].grid.lon_deg()[n->index], c["cell_lon"].get<float>());
    // MSLET, not PRMSL, answers the mean-sea-level selector (it comes first in the file).
    for (std::size_t f = 0; f < 6; ++f)
      EXPECT_NEAR(r->fields[f].values[n->index], c["values"][names[f]].get<double>(),
                  1e-3 + 1e-7 * std::fabs(c["values"][names[f]].get<double>()))
          << names[f];
  }
}

TEST(ValidTime, Rollovers) {
  EXPECT_EQ(*pt::valid_time_parts("20240501", 18, 9), "2024-05-02T03:00:00Z");
  EXPECT_EQ(*pt::valid_time_parts("20231231", 12, 12), "2024-01-01T00:00:00Z");
  EXPECT_EQ(*pt::valid_time_parts("20240228", 0, 24), "2024-02-29T00:00:00Z");
  EXPECT_EQ(*pt::valid_time_parts("20230228", 0, 24), "2023-03-01T00:00:00Z");
  EXPECT_EQ(*pt::valid_time_parts("20240101", 0, 999), "2024-02-11T15:00:00Z");
  EXPECT_FALSE(pt::valid_time_parts("20240230", 0, 0));
  EXPECT_FALSE(pt::valid_time_parts("2024-1-1", 0, 0));
  EXPECT_EQ(pt::valid_time_parts("20240101", 24, 0).error().message(), "invalid cycle hour");
}

TEST(LoadHour, SeededFetchCacheAndSelectedFieldCache) {
  const fs::path root = fs::temp_directory_path() / ("corvane_point_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const pt::PointTimeseriesRun run{ModelId::Gfs, "20170322", 0, SourceId::Aws, "pgrb2.0p25"};
  corvane_io::FetchRequest request{
      corvane_core::ModelRunRequest{ModelId::Gfs, corvane_core::CycleSpec{"20170322", 0}, 0, "pgrb2.0p25"},
      SourceId::Aws,
      {},
      std::nullopt};
  const auto bytes = read_bytes(data_dir() / "io" / "gfs_2p50_f000_subset.grib2");
  ASSERT_TRUE(corvane_io::cache::store_cached_fetch(
      root, request, corvane_io::FetchResult{"https://seeded/gfs", bytes, SourceId::Aws}));
  const auto vars = *pt::resolve_variables({});
  const auto sels = pt::selectors_for_variables(vars);

  auto first = pt::load_hour_fields(run, 0, run.surface_product, sels, root, true);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->fetch.fetch_cache_hit);
  EXPECT_EQ(first->fetch.resolved_url, "https://seeded/gfs");
  EXPECT_EQ(first->fetch.bytes_len, bytes.size());
  EXPECT_EQ(first->fetch.selected_field_cache_hits, 0u);
  EXPECT_EQ(first->fetch.selected_field_cache_misses, sels.size());
  // The 2.5 degree subset holds no surface pressure, precipitation or cloud layers.
  std::vector<std::string> reasons;
  for (const auto& b : first->blockers) {
    EXPECT_EQ(b.forecast_hour, 0);
    reasons.push_back(b.reason);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "missing GRIB message for selector pressure_surface",
                         "missing GRIB message for selector total_precipitation_surface",
                         "missing GRIB message for selector low_cloud_cover_entire_atmosphere",
                         "missing GRIB message for selector middle_cloud_cover_entire_atmosphere",
                         "missing GRIB message for selector high_cloud_cover_entire_atmosphere"}));
  const std::size_t found = first->fields.size();
  EXPECT_EQ(found, sels.size() - 5);

  auto second = pt::load_hour_fields(run, 0, run.surface_product, sels, root, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fetch.selected_field_cache_hits, found);
  EXPECT_EQ(second->fields, first->fields);

  auto too_far = pt::load_hour_fields(run, 1000, run.surface_product, sels, root, true);
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().message(), "invalid forecast hour 1000");
  fs::remove_all(root);
}

}  // namespace
