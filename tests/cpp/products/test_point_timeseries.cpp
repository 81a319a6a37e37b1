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

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/interrupt.hpp"
#include "corvane_test/stop_after.hpp"
#include "io/cached_fetch.hpp"
#include "io/extract.hpp"
#include "io/fetch_cache.hpp"
#include "io/field_cache.hpp"
#include "io/signature.hpp"
#include "products/point_timeseries/grid_store.hpp"
#include "products/point_timeseries/report.hpp"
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
// Binary mode keeps the bytes unchanged on each platform. A file that cannot be opened gives an
// empty vector and no error, so a wrong path shows up later as a failed extraction or comparison.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> keys_of(const std::vector<PointVariable>& vars) {
  std::vector<std::string> out;
  for (auto v : vars) out.emplace_back(pt::key(v));
  return out;
}

// Names are matched loosely, but the result is strict: duplicates are merged, the order is that of
// the enumeration, and one unknown name refuses the whole list.
TEST(PointVariables, Resolution) {
  auto defaults = pt::resolve_variables({});
  ASSERT_TRUE(defaults);
  ASSERT_EQ(defaults->size(), 16u);
  // The two wind components can be asked for by name but are not part of the default set.
  EXPECT_EQ(std::count(defaults->begin(), defaults->end(), V::WindU10mMs), 0);
  EXPECT_EQ(std::count(defaults->begin(), defaults->end(), V::WindV10mMs), 0);
  EXPECT_TRUE(std::is_sorted(defaults->begin(), defaults->end()));

  struct Case {
    std::vector<std::string> names;
    // Serves as the switch between the two kinds of row as well as the expected result.
    std::vector<std::string> keys;  // empty: refused, with the message below
    std::string message;
  };
  // Case, hyphens, dots, spaces and runs of underscores make no difference, and blanks around a
  // name are dropped, including the UTF-8 no-break space before "mslp". "T2M" and "t2m" become one
  // entry, which comes before "hdw" although it was asked for later. Refusals quote the name as it
  // was typed, and with two bad names the first one is reported. A name that is blank or made of
  // underscores has nothing left to match.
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
      // Fatal, because reading the error of a successful result is not allowed.
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      // Compares the order too, not just the set of keys.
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

// Follows the way from variables to what must be fetched: first the fields, then the hours, then
// the patterns and the product for a model.
TEST(PointVariables, SelectorsAndFetchHours) {
  // One derived variable expands into its six inputs. Mean sea-level pressure is not among them,
  // so it is there to stand in for surface pressure just when something else asks for it.
  EXPECT_EQ(selector_keys({V::Hdw}),
            (std::vector<std::string>{"temperature_2m_agl", "dewpoint_2m_agl", "relative_humidity_2m_agl",
                                      "u_wind_10m_agl", "v_wind_10m_agl", "pressure_surface"}));
  EXPECT_EQ(selector_keys({V::WindGust10mMs}), std::vector<std::string>{"wind_gust_10m_agl"});
  EXPECT_EQ(selector_keys({V::MslpHpa}),
            std::vector<std::string>{"pressure_reduced_to_mean_sea_level_mean_sea_level"});
  // Accumulated and hourly precipitation share one field, which is listed once. The hourly amount
  // costs an extra hour and not an extra selector.
  EXPECT_EQ(selector_keys({V::PrecipAccumMm, V::PrecipHourlyMm, V::CloudLowPct, V::CloudHighPct}),
            (std::vector<std::string>{"total_precipitation_surface", "low_cloud_cover_entire_atmosphere",
                                      "high_cloud_cover_entire_atmosphere"}));
  // Every selector the variables need is one the extraction can translate.
  for (const auto& s : pt::selectors_for_variables(*pt::resolve_variables({}))) {
    // The default set runs through the translation used for extraction, so a variable added with a
    // selector that cannot be translated fails here by name.
    EXPECT_TRUE(corvane_io::StructuredMessageSelector::try_from(s)) << s.key();
  }

  // Unsorted and with a repeat, to show that the fetch list comes out ascending and without
  // duplicates.
  const std::vector<std::uint16_t> hours = {3, 0, 3};
  // The amount for hour 3 is a difference from hour 2, so 2 is added. Hour 0 has no hour before
  // it; subtracting one from the unsigned 0 would wrap round to 65535.
  EXPECT_EQ(pt::fetch_hours_for_variables(hours, std::vector{V::PrecipHourlyMm}),
            (std::vector<std::uint16_t>{0, 2, 3}));
  // An accumulation is read straight from its own hour, so nothing is added.
  EXPECT_EQ(pt::fetch_hours_for_variables(hours, std::vector{V::PrecipAccumMm}),
            (std::vector<std::uint16_t>{0, 3}));
  const std::vector<std::uint16_t> six = {6};
  // The added hour goes in even when it was not requested: 6 alone gives 5 and 6.
  EXPECT_EQ(pt::fetch_hours_for_variables(six, std::vector{V::PrecipHourlyMm}),
            (std::vector<std::uint16_t>{5, 6}));

  ASSERT_EQ(pt::hrrr_surface_patterns().size(), 15u);
  EXPECT_EQ(pt::hrrr_surface_patterns().front(), "PRES:surface");
  EXPECT_EQ(pt::hrrr_surface_patterns().back(), "HCDC:high cloud layer");
  EXPECT_EQ(pt::surface_product_for_model(ModelId::Gfs), "pgrb2.0p25");
  EXPECT_EQ(pt::surface_product_for_model(ModelId::Nam), "awip3d");
  EXPECT_EQ(pt::surface_product_for_model(ModelId::WrfGdex), "d612005-hist2d");
}

// The result is dereferenced without a check, so both lists must hold nx times ny values that
// `create` accepts.
LatLonGrid grid_of(std::size_t nx, std::size_t ny, std::vector<float> lat, std::vector<float> lon) {
  return *LatLonGrid::create(nx, ny, std::move(lat), std::move(lon));
}

TEST(NearestCell, AntimeridianPolesAndTies) {
  // A point at 179.9 finds the cell at -179.9 (0.2 degrees away before scaling).
  const auto g = grid_of(3, 1, {0, 0, 0}, {-179.9f, 0.0f, 170.0f});
  // The plain difference between 179.9 and -179.9 is 359.8 degrees. Without wrapping it to 0.2,
  // the cell at 170, which is 9.9 degrees away, would win.
  auto n = pt::nearest_grid_point(g, 0.0, 179.9, pt::longitude_scale(0.0));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->index, 0u);
  EXPECT_NEAR(n->distance, 0.04, 1e-5);  // 32-bit coordinates
  // Near the pole the scale stops at 0.2.
  EXPECT_DOUBLE_EQ(pt::longitude_scale(89.9), 0.2);
  // The cosine goes to zero at the poles and would make all longitudes equally near; the floor of
  // 0.2 keeps them apart.
  EXPECT_DOUBLE_EQ(pt::longitude_scale(-90.0), 0.2);
  // Equal distances keep the lower index.
  const auto tie = grid_of(2, 1, {0, 0}, {-1, 1});
  // Both cells lie one degree away. A fixed rule for ties keeps the answer the same from run to
  // run.
  EXPECT_EQ(pt::nearest_grid_point(tie, 0, 0, 1.0)->index, 0u);
  // A grid without cells gives no result instead of index 0.
  EXPECT_FALSE(pt::nearest_grid_point(LatLonGrid{}, 0, 0, 1.0));
}

// Compares index, distance, coordinates and field values with reference numbers worked out outside
// this program, so an error shared by the search and the test cannot hide.
TEST(NearestCell, RealGfsGridMatchesNumpy) {
  std::ifstream in(data_dir() / "products" / "point_oracle.json");
  const auto oracle = nlohmann::json::parse(in);
  const auto bytes = read_bytes(data_dir() / "io" / "gfs_2p50_f000_subset.grib2");
  // The order matters: `names` below matches these selectors one for one.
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
  // Extraction is partial, so it can succeed with fewer fields. The fixed indices below need all
  // six.
  ASSERT_EQ(r->fields.size(), 6u);
  const char* names[] = {"2t", "2d", "2r", "10u", "10v", "mslet"};
  for (const auto& c : oracle["cases"]) {
    const double lat = c["lat"], lon = c["lon"];
    // The search runs on the grid of the first field, and the index is then used for all six,
    // which holds because this file has them on one grid.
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

// Adds the forecast hour to the cycle and carries into days, months and years. Dates and cycle
// hours that do not exist are refused and not carried over.
TEST(ValidTime, Rollovers) {
  // 18 plus 9 is 27, which is 03 on the next day.
  EXPECT_EQ(*pt::valid_time_parts("20240501", 18, 9), "2024-05-02T03:00:00Z");
  EXPECT_EQ(*pt::valid_time_parts("20231231", 12, 12), "2024-01-01T00:00:00Z");
  // The next two lines differ just in the year: 24 hours after 28 February is the 29th in 2024 and
  // 1 March in 2023.
  EXPECT_EQ(*pt::valid_time_parts("20240228", 0, 24), "2024-02-29T00:00:00Z");
  EXPECT_EQ(*pt::valid_time_parts("20230228", 0, 24), "2023-03-01T00:00:00Z");
  // 999 hours are 41 days and 15 hours, and 41 days after 1 January is 11 February.
  EXPECT_EQ(*pt::valid_time_parts("20240101", 0, 999), "2024-02-11T15:00:00Z");
  EXPECT_FALSE(pt::valid_time_parts("20240230", 0, 0));
  EXPECT_FALSE(pt::valid_time_parts("2024-1-1", 0, 0));
  // Hour 24 is not read as midnight of the next day.
  EXPECT_EQ(pt::valid_time_parts("20240101", 24, 0).error().message(), "invalid cycle hour");
}

// Loads the same hour twice from one cache directory. The first call decodes the seeded file and
// fills the cache of single fields, and the second must find them there.
TEST(LoadHour, SeededFetchCacheAndSelectedFieldCache) {
  // The process number keeps test processes that run at the same time apart, and clearing the
  // directory first removes leftovers from an earlier process with the same number.
  const fs::path root = fs::temp_directory_path() / ("corvane_point_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const pt::PointTimeseriesRun run{ModelId::Gfs, "20170322", 0, SourceId::Aws, "pgrb2.0p25"};
  // The request is what the cached entry is filed under. Model, cycle, hour, product, source and
  // the empty pattern list must match what the loader asks for, or the seed is not found.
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
  // Each selector counts as a miss on the first call, including the five that the file does not
  // hold.
  EXPECT_EQ(first->fetch.selected_field_cache_misses, sels.size());
  // The 2.5 degree subset holds no surface pressure, precipitation or cloud layers.
  std::vector<std::string> reasons;
  for (const auto& b : first->blockers) {
    EXPECT_EQ(b.forecast_hour, 0);
    reasons.push_back(b.reason);
  }
  // A field missing from the file does not fail the hour; it leaves one reason for each missing
  // selector.
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "missing GRIB message for selector pressure_surface",
                         "missing GRIB message for selector total_precipitation_surface",
                         "missing GRIB message for selector low_cloud_cover_entire_atmosphere",
                         "missing GRIB message for selector middle_cloud_cover_entire_atmosphere",
                         "missing GRIB message for selector high_cloud_cover_entire_atmosphere"}));
  const std::size_t found = first->fields.size();
  // Fields found and blockers together account for each selector.
  EXPECT_EQ(found, sels.size() - 5);

  auto second = pt::load_hour_fields(run, 0, run.surface_product, sels, root, true);
  ASSERT_TRUE(second);
  // Hits equal the fields found and not the number of selectors, so the five absent fields do not
  // pass for cached ones.
  EXPECT_EQ(second->fetch.selected_field_cache_hits, found);
  EXPECT_EQ(second->fields, first->fields);

  // An hour that is out of range is an error of the whole call, unlike a missing field.
  auto too_far = pt::load_hour_fields(run, 1000, run.surface_product, sels, root, true);
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().message(), "invalid forecast hour 1000");
  fs::remove_all(root);
}

}  // namespace

namespace {

// A fetch cache seeded with the hour files of tests/data/products (gfs pgrb2.0p25 20170322 00z
// from aws), so the sampler runs offline.
struct SeededRun : ::testing::Test {
  // All tests of this fixture in one process share this path, so `SetUp` clears it before seeding.
  fs::path root = fs::temp_directory_path() / ("corvane_point_run_" + std::to_string(::getpid()));
  void SetUp() override {
    fs::remove_all(root);
    // Hours 0 to 4 have files of their own. Hour 5 reuses the six-field subset under another hour,
    // which gives the tests dewpoint, humidity and mean sea-level pressure.
    for (int h = 0; h <= 5; ++h) {
      const fs::path file = h == 5 ? data_dir() / "io" / "gfs_2p50_f000_subset.grib2"
                                   : data_dir() / "products" / fmt::format("gfs_hour_f{:03}.grib2", h);
      corvane_io::FetchRequest request{
          corvane_core::ModelRunRequest{ModelId::Gfs, corvane_core::CycleSpec{"20170322", 0},
                                        static_cast<std::uint16_t>(h), "pgrb2.0p25"},
          SourceId::Aws,
          {},
          std::nullopt};
      // When this fails, GoogleTest skips the test body, so no test runs against a cache that is
      // half seeded.
      ASSERT_TRUE(corvane_io::cache::store_cached_fetch(
          root, request,
          corvane_io::FetchResult{fmt::format("https://seeded/f{:03}", h), read_bytes(file), SourceId::Aws}));
    }
  }
  void TearDown() override { fs::remove_all(root); }

  // All requests ask for the same point, whose nearest cell on the 2.5 degree grid is 35 N, 97.5
  // W. Hours and names are passed on as given, so tests can send repeats or empty lists.
  pt::PointTimeseriesRequest request(std::vector<std::uint16_t> hours, std::vector<std::string> vars) const {
    pt::PointTimeseriesRequest r;
    r.model = ModelId::Gfs;
    r.date_yyyymmdd = "20170322";
    r.cycle_utc = 0;
    r.source = SourceId::Aws;
    r.lat_deg = 35.2;
    r.lon_deg = -97.4;
    r.forecast_hours = std::move(hours);
    r.variables = std::move(vars);
    // Points the sampler at the seeded cache; with another directory or with the cache off the
    // seeds would not be used.
    r.cache_dir = root;
    r.use_cache = true;
    return r;
  }
};

// Takes one request through the whole sampler: values read directly, values derived from
// neighbouring hours or from wind components, and a variable the files do not hold.
TEST_F(SeededRun, HourlyPrecipitationGustBlockersAndDerivedWinds) {
  auto report = pt::sample_point_timeseries(
      request({0, 1, 2, 3}, {"precip_hourly_mm", "precip_accum_mm", "gust", "t2m", "wspd10m", "wdir10m"}));
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->hours.size(), 4u);
  // Hourly amounts are differences of the totals below. Hour 0 keeps its own total of 0.5, hour 1
  // is 1.0 - 0.5, and hour 2 is 3.5 - 1.0. At hour 3 the total falls from 3.5 to 3.0, and the
  // negative difference is reported as 0.
  const double hourly[] = {0.5, 0.5, 2.5, 0.0};
  const double accum[] = {0.5, 1.0, 3.5, 3.0};
  // ecCodes values at the nearest cell (35 N, 97.5 W): 2t 298.32 K, 10u 0.14, 10v -3.9 m/s.
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& h = report->hours[k];
    EXPECT_EQ(h.forecast_hour, k);
    EXPECT_EQ(h.valid_time_utc, fmt::format("2017-03-22T{:02}:00:00Z", k));
    ASSERT_TRUE(h.grid_point);
    // The index runs along rows of 144 cells (360 / 2.5): 22 x 144 + 32 = 3200. Row 22 counted
    // from the north pole is 90 - 55 = 35 degrees.
    EXPECT_EQ(h.grid_point->grid_index, 3200u);
    EXPECT_EQ(h.grid_point->i, 32u);
    EXPECT_EQ(h.grid_point->j, 22u);
    EXPECT_NEAR(*h.values.at("precip_hourly_mm"), hourly[k], 1e-6);
    EXPECT_NEAR(*h.values.at("precip_accum_mm"), accum[k], 1e-6);
    EXPECT_NEAR(*h.values.at("temperature_2m_c"), 298.32 - 273.15, 1e-3);
    EXPECT_NEAR(*h.values.at("wind_speed_10m_ms"), std::hypot(0.14, -3.9), 1e-3);
    // Direction is where the wind comes from, hence both components with the sign turned. The
    // angle is about -2.06 degrees, and adding 360 gives 357.94, a wind from just west of north.
    const double dir = std::atan2(-0.14, 3.9) * 57.29577951308232 + 360.0;
    EXPECT_NEAR(*h.values.at("wind_direction_10m_deg"), dir, 1e-2);
    // The key must exist without a value; `at` would throw if the variable had been left out of
    // the map.
    EXPECT_FALSE(h.values.at("wind_gust_10m_ms"));
    EXPECT_EQ(h.missing, std::vector<std::string>{"wind_gust_10m_ms"});
  }
  ASSERT_EQ(report->blockers.size(), 4u);
  // The blocker names the selector that was not found and leaves the variable empty, as one field
  // can serve several variables.
  EXPECT_EQ(
      report->blockers[2],
      (pt::PointTimeseriesBlocker{2, std::nullopt, "missing GRIB message for selector wind_gust_10m_agl"}));
  // Just the four requested hours: the hour before each of them is either in the list already or,
  // for hour 0, does not exist.
  ASSERT_EQ(report->fetches.size(), 4u);
  EXPECT_TRUE(report->fetches[0].fetch_cache_hit);
  EXPECT_EQ(report->fetches[3].resolved_url, "https://seeded/f003");
  ASSERT_EQ(report->variables.size(), 6u);
  EXPECT_EQ(report->variables[0].slug, "temperature_2m_c");  // variable order, not request order
}

// Separates the hours that are fetched from the hours that are answered, then shows which errors
// end a request and which stay inside the report.
TEST_F(SeededRun, FetchHoursRepeatsAndUnreachableHours) {
  auto three = pt::sample_point_timeseries(request({3, 3}, {"precip_hourly_mm"}));
  ASSERT_TRUE(three);
  // Hours 2 and 3 are fetched once each although hour 3 was asked for twice, and the answer still
  // has two rows.
  ASSERT_EQ(three->fetches.size(), 2u);
  EXPECT_EQ(three->fetches[0].forecast_hour, 2);
  EXPECT_EQ(three->fetches[1].forecast_hour, 3);
  ASSERT_EQ(three->hours.size(), 2u);
  EXPECT_EQ(three->hours[0], three->hours[1]);
  EXPECT_NEAR(*three->hours[0].values.at("precip_hourly_mm"), 0.0, 1e-9);

  auto far = pt::sample_point_timeseries(request({1000}, {"t2m", "hdw"}));
  // An hour that cannot be loaded leaves the request successful. It costs one blocker for the hour
  // and marks each variable as missing.
  ASSERT_TRUE(far) << far.error().message();
  ASSERT_EQ(far->blockers.size(), 1u);
  EXPECT_EQ(far->blockers[0].reason, "invalid forecast hour 1000");
  ASSERT_EQ(far->hours.size(), 1u);
  EXPECT_FALSE(far->hours[0].grid_point);
  EXPECT_EQ(far->hours[0].missing, (std::vector<std::string>{"temperature_2m_c", "hdw"}));
  // The valid time needs no data, so it is filled in even here: 1000 hours are 41 days and 16
  // hours after 22 March.
  EXPECT_EQ(far->hours[0].valid_time_utc, "2017-05-02T16:00:00Z");

  auto none = pt::sample_point_timeseries(request({}, {}));
  // With no hour there is nothing to answer, so this is refused as a whole, as is the impossible
  // cycle below.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "point timeseries request requires at least one forecast hour");
  auto bad = request({0}, {"t2m"});
  bad.cycle_utc = 24;
  EXPECT_EQ(pt::sample_point_timeseries(bad).error().message(), "invalid cycle hour 24, expected 0..23");
}

// In the file of hour 4 the precipitation lies on another grid than the temperature. One index
// used for both would read a value from a wrong place without any error.
TEST_F(SeededRun, FieldOnAnotherGridGetsItsOwnNearestCell) {
  auto report = pt::sample_point_timeseries(request({4}, {"precip_accum_mm", "t2m"}));
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->hours.size(), 1u);
  // The NAM precipitation at its own nearest cell, not at the GFS cell's index.
  auto nam = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      ModelId::Nam, read_bytes(data_dir() / "io" / "nam_awp211_f012_sfc.grib2"), std::nullopt,
      std::vector<FieldSelector>{{CanonicalField::TotalPrecipitation, VerticalSelector::surface(), {}}},
      std::nullopt, std::nullopt);
  ASSERT_TRUE(nam);
  const auto& f = nam->fields[0];
  // Repeats the search on the precipitation's own grid to get the expected value.
  const auto cell = pt::nearest_grid_point(f.grid, 35.2, -97.4, pt::longitude_scale(35.2));
  EXPECT_NEAR(*report->hours[0].values.at("precip_accum_mm"), f.values[cell->index], 1e-6);
  // Makes sure the case can tell the difference: with equal indices the check above would also
  // pass for the wrong cell.
  EXPECT_NE(cell->index, 3200u);
  EXPECT_EQ(report->hours[0].grid_point->grid_index, 3200u);  // the first field's cell
}

// Replaces the thermodynamics with a stub, so the test sees what is passed in and where each
// returned number ends up. The second half repeats the request with weighted sampling.
TEST_F(SeededRun, InverseDistanceAndSurfaceThermodynamics) {
  auto r = request({5}, {"t2m", "td2m", "rh2m", "vpd", "hdw", "mslp", "fwc", "wetbulb_2m"});
  double seen_p = 0, seen_t = 0, seen_q = 0;
  // Stores the inputs and returns a wet bulb of -1, a vapour pressure deficit of 2 and a fire
  // weather composite that is NaN. The captured locals must outlive both sampling calls.
  r.surface_thermo = [&](double p, double t, double q, double,
                         double) -> std::optional<pt::SurfaceThermoPoint> {
    seen_p = p;
    seen_t = t;
    seen_q = q;
    return pt::SurfaceThermoPoint{-1.0, 2.0, std::nan("")};
  };
  auto nearest = pt::sample_point_timeseries(r);
  ASSERT_TRUE(nearest) << nearest.error().message();
  const auto& h = nearest->hours[0];
  // No surface pressure in the file: the mean-sea-level pressure stands in.
  EXPECT_NEAR(seen_p, 101265.82, 0.01);
  // The callback gets kelvin and pascal, while the report shows degrees Celsius and hectopascal.
  EXPECT_NEAR(seen_t, 298.32, 1e-3);
  const double td = 288.3 - 273.15;
  // Vapour pressure in hPa at the dewpoint: 15.15 degrees gives about 17.2.
  const double e = 6.112 * std::exp(17.67 * td / (td + 243.5));
  // Division by 100 brings the pressure to hPa like `e`. With 0.622 x 17.2 / (1012.7 - 17.2) the
  // moisture is about 0.0107, the mass of vapour over the mass of dry air.
  EXPECT_NEAR(seen_q, 0.622 * e / (seen_p / 100 - e), 1e-7);  // 32-bit samples
  EXPECT_NEAR(*h.values.at("dewpoint_2m_c"), td, 1e-3);
  EXPECT_NEAR(*h.values.at("relative_humidity_2m_pct"), 53.6, 1e-3);  // as sampled
  EXPECT_NEAR(*h.values.at("mslp_hpa"), 1012.6582, 1e-3);
  EXPECT_NEAR(*h.values.at("vpd_2m_hpa"), 2.0, 1e-12);
  // The index is the deficit from the callback times the 10 m wind speed, 2.0 x 3.90 or about 7.8.
  EXPECT_NEAR(*h.values.at("hdw"), 2.0 * std::hypot(0.14, -3.9), 1e-3);
  EXPECT_NEAR(*h.values.at("wetbulb_2m_c"), -1.0, 1e-12);
  // A composite that is not a number is reported missing, not as a present null.
  EXPECT_FALSE(h.values.at("fire_weather_composite"));
  EXPECT_EQ(h.missing, std::vector<std::string>{"fire_weather_composite"});

  // Inverse distance: the normalised 1/d weights of the four nearest cells.
  r.method = corvane_core::PointSampleMethod::InverseDistance4;
  auto idw = pt::sample_point_timeseries(r);
  ASSERT_TRUE(idw);
  // Decodes the field again to work out the expected mean without the sampler's own code.
  auto t2 = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      ModelId::Gfs, read_bytes(data_dir() / "io" / "gfs_2p50_f000_subset.grib2"), std::nullopt,
      std::vector<FieldSelector>{
          {CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2), {}}},
      std::nullopt, std::nullopt);
  const auto& g = t2->fields[0];
  std::vector<std::pair<double, std::size_t>> d;
  for (std::size_t k = 0; k < g.values.size(); ++k) {
    double dlon = g.grid.lon_deg()[k] - (-97.4);
    // Brings the difference into the range above -180 up to 180, so cells across the antimeridian
    // count as near.
    if (dlon > 180) dlon -= 360;
    if (dlon <= -180) dlon += 360;
    // The same scale as in the search: a degree of longitude shrinks with the cosine of the
    // latitude, which is about 0.82 here, and never counts for less than 0.2.
    const double s = std::max(std::fabs(std::cos(35.2 * M_PI / 180)), 0.2);
    // The distance stays squared. Storing it first in the pair makes the sort go by distance and,
    // for equal ones, by index.
    d.emplace_back(std::pow(dlon * s, 2) + std::pow(g.grid.lat_deg()[k] - 35.2, 2), k);
  }
  std::partial_sort(d.begin(), d.begin() + 4, d.end());
  double wsum = 0, vsum = 0;
  for (int k = 0; k < 4; ++k) {
    // Since `d` is a squared distance, the weight falls with the square. The nearest cell at about
    // 0.047 weighs 21, while the cell one column further east at about 3.9 weighs 0.26.
    wsum += 1 / d[k].first;
    vsum += g.values[d[k].second] / d[k].first;
  }
  EXPECT_NEAR(*idw->hours[0].values.at("temperature_2m_c"), vsum / wsum - 273.15, 1e-3);
  // The reported cell stays the nearest one even when four cells contribute to the values.
  EXPECT_EQ(idw->hours[0].grid_point, h.grid_point);
  // After averaging, the dewpoint must still not exceed the temperature.
  EXPECT_LE(*idw->hours[0].values.at("dewpoint_2m_c"), *idw->hours[0].values.at("temperature_2m_c"));
}

}  // namespace

namespace {

// Builds the store once from the cache and then samples it without fetching. The direct sampler is
// the reference for a point inside the box.
TEST_F(SeededRun, GridStoreBuildAndSample) {
  pt::PointTimeseriesGridStoreRequest req;
  req.model = ModelId::Gfs;
  req.date_yyyymmdd = "20170322";
  req.cycle_utc = 0;
  req.source = SourceId::Aws;
  // West, east, south, north.
  req.bounds = {-100.0, -95.0, 30.0, 40.0};
  req.forecast_hours = {1, 3};
  req.variables = {"precip_hourly_mm", "t2m"};
  req.cache_dir = root;
  auto built = pt::build_point_timeseries_grid_store(req);
  ASSERT_TRUE(built) << built.error().message();
  const auto& [store, report] = *built;
  // The identifier holds the first and last requested hour and not the loaded ones, and the
  // variables are listed in their own order, not that of the request.
  EXPECT_EQ(store.store_id,
            "gfs:20170322:00:aws:-100.000:-95.000:30.000:40.000:f001-f003:temperature_2m_c,precip_hourly_mm");
  EXPECT_EQ(report.store_id, store.store_id);
  // Edges included: 3 longitudes (-100, -97.5, -95) by 5 latitudes (30 .. 40).
  EXPECT_EQ(report.grid_points, 15u);
  // Hours 0 and 2 were not requested but are loaded, because the hourly amounts at 1 and 3 need
  // them.
  EXPECT_EQ(report.loaded_forecast_hours, (std::vector<std::uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(report.requested_forecast_hours, (std::vector<std::uint16_t>{1, 3}));
  // Four bytes for each value, 4 x 4 x 2 x 15 = 480, plus 16 bytes for each point, 240, make 720.
  EXPECT_EQ(report.memory_bytes_estimate, 4u * 4 * 2 * 15 + 16 * 15);  // 4 hours x 2 fields
  EXPECT_EQ(report.fetches.size(), 4u);

  // The same point as the sampler: the same values.
  auto direct = pt::sample_point_timeseries(request({1, 3}, {"precip_hourly_mm", "t2m"}));
  ASSERT_TRUE(direct);
  // Without a list of hours the store answers for those it was built for, 1 and 3, and leaves out
  // the two loaded as helpers.
  auto sampled = pt::sample_point_timeseries_grid_store(store, corvane_core::PointSampleMethod::Nearest,
                                                        std::nullopt, 35.2, -97.4);
  ASSERT_TRUE(sampled) << sampled.error().message();
  ASSERT_EQ(sampled->hours.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(sampled->hours[k].values, direct->hours[k].values);
    // The cell must be the same in each member, so the store keeps the index in the full grid and
    // not the position inside the box.
    EXPECT_EQ(sampled->hours[k].grid_point, direct->hours[k].grid_point);
  }
  // Sampling reads from memory, so there is no fetch to report.
  EXPECT_TRUE(sampled->fetches.empty());
  EXPECT_TRUE(sampled->blockers.empty());

  // Outside the box: the nearest selected cell; hours the store lacks are all missing.
  auto outside = pt::sample_point_timeseries_grid_store(store, corvane_core::PointSampleMethod::Nearest,
                                                        std::vector<std::uint16_t>{0, 7}, 45.0, -90.0);
  ASSERT_TRUE(outside);
  EXPECT_FLOAT_EQ(outside->hours[0].grid_point->lat_deg, 40.0);
  EXPECT_FLOAT_EQ(outside->hours[0].grid_point->lon_deg, -95.0);
  // The corner at 40 N, 95 W is 5 degrees away in both directions. The longitude part shrinks by
  // the cosine of 45 degrees to 12.5 when squared, and with 25 for the latitude that makes 37.5.
  EXPECT_NEAR(outside->hours[0].grid_point->distance_score, std::pow(5 * std::cos(45 * M_PI / 180), 2) + 25,
              1e-4);
  EXPECT_NEAR(*outside->hours[0].values.at("precip_hourly_mm"), 0.5, 1e-6);  // hour 0: the accumulation
  EXPECT_FALSE(outside->hours[1].grid_point);
  // Hour 7 is no error; its row comes back without a cell and with both variables missing.
  EXPECT_EQ(outside->hours[1].missing.size(), 2u);

  EXPECT_EQ(pt::sample_point_timeseries_grid_store(store, corvane_core::PointSampleMethod::InverseDistance4,
                                                   std::nullopt, 35, -97)
                .error()
                .message(),
            "point timeseries grid store currently supports nearest sampling only");
  // The latitudes 0.5 to 1.0 fall between two rows of the 2.5 degree grid, so no cell lies inside.
  req.bounds = {10.0, 11.0, 0.5, 1.0};
  EXPECT_EQ(pt::build_point_timeseries_grid_store(req).error().message(),
            "point timeseries grid store bounds selected no grid points");
  // The bounds still select nothing, so this message also shows that the hours are checked first.
  req.forecast_hours = {};
  EXPECT_EQ(pt::build_point_timeseries_grid_store(req).error().message(),
            "point timeseries grid store requires at least one forecast hour");
}

}  // namespace

namespace {

// Ctrl-C during the walk over the hours (a stop on the k-th ask of the calling thread, from before the
// first hour to after the last fetch): the sampler and the grid store end with Interrupted, and the
// same request run again from what the interrupted run left in the caches answers as a run never
// interrupted.
TEST_F(SeededRun, ACtrlCBetweenHoursEndsTheWalkAndLeavesOnlyWholeCacheEntries) {
  const std::vector<std::string> vars = {"precip_hourly_mm", "t2m", "wspd10m"};
  // The reference run comes before any stop is set, on the freshly seeded cache.
  const auto whole = pt::sample_point_timeseries(request({0, 1, 2, 3}, vars));
  ASSERT_TRUE(whole) << whole.error().message();
  pt::PointTimeseriesGridStoreRequest store_request;
  store_request.model = ModelId::Gfs;
  store_request.date_yyyymmdd = "20170322";
  store_request.cycle_utc = 0;
  store_request.source = SourceId::Aws;
  store_request.bounds = {-100.0, -95.0, 30.0, 40.0};
  // Hours 0 to 3 fetched: the hourly precipitation needs the hour before each.
  store_request.forecast_hours = {1, 3};
  store_request.variables = vars;
  store_request.cache_dir = root;
  const auto whole_store = pt::build_point_timeseries_grid_store(store_request);
  ASSERT_TRUE(whole_store) << whole_store.error().message();

  // The values of `k` place the stop at different points of the walk, so that different amounts of
  // work are already in the caches.
  for (const std::size_t k : {1u, 2u, 4u}) {
    SCOPED_TRACE(k);
    // Empties and seeds the directory again. Otherwise fields cached by the previous round would
    // be found, and the interrupted run would leave nothing new to test.
    TearDown();
    SetUp();
    {
      // The inner block ends the life of the stop before the request is repeated; otherwise the
      // second run could be interrupted as well.
      corvane_test::StopAfter stop(k);
      EXPECT_THROW((void)pt::sample_point_timeseries(request({0, 1, 2, 3}, vars)), corvane_core::Interrupted);
    }
    // No reset here on purpose: this run must cope with whatever the interrupted one left behind.
    const auto again = pt::sample_point_timeseries(request({0, 1, 2, 3}, vars));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->hours, whole->hours);
    EXPECT_EQ(again->blockers, whole->blockers);

    {
      // The caches now hold what the complete sampler run stored, so the store build is
      // interrupted on warm caches.
      corvane_test::StopAfter stop(k);
      EXPECT_THROW((void)pt::build_point_timeseries_grid_store(store_request), corvane_core::Interrupted);
    }
    const auto store_again = pt::build_point_timeseries_grid_store(store_request);
    ASSERT_TRUE(store_again) << store_again.error().message();
    EXPECT_EQ(store_again->first.loaded_forecast_hours, whole_store->first.loaded_forecast_hours);
    // With equal sizes, looking up each expected hour below also proves that there are no extra
    // ones.
    ASSERT_EQ(store_again->first.hours.size(), whole_store->first.hours.size());
    for (const auto& [h, hour] : whole_store->first.hours)
      EXPECT_EQ(store_again->first.hours.at(h).fields, hour.fields);
  }
}

// An HRRR surface fetch asks for exactly the 15 surface patterns, in order: the entry stored for
// that pattern list is the one it finds.
TEST(LoadHour, HrrrSurfaceFetchUsesTheFifteenPatterns) {
  const fs::path root = fs::temp_directory_path() / ("corvane_point_hrrr_" + std::to_string(::getpid()));
  fs::remove_all(root);
  corvane_io::FetchRequest request{
      corvane_core::ModelRunRequest{ModelId::Hrrr, corvane_core::CycleSpec{"20240501", 12}, 0, "sfc"},
      SourceId::Nomads,
      {},
      std::nullopt};
  // The patterns are part of the request under which the entry is stored, so they go in before
  // seeding and in the order of the list.
  for (auto p : pt::hrrr_surface_patterns()) request.variable_patterns.emplace_back(p);
  // The content plays no part: a field that is not in the file becomes a blocker, and the test
  // looks at the fetch alone.
  const auto bytes = read_bytes(data_dir() / "grib" / "hrrr_cfrzr_constant.grib2");
  ASSERT_TRUE(corvane_io::cache::store_cached_fetch(
      root, request, corvane_io::FetchResult{"https://seeded/hrrr", bytes, SourceId::Nomads}));
  // The directory name carries the number of patterns, which confirms that the seed was stored as
  // a request for 15 patterns and not for a whole file.
  EXPECT_TRUE(request.variable_patterns.size() == 15 && corvane_io::cache::fetch_cache_paths(root, request)
                                                            .first.parent_path()
                                                            .filename()
                                                            .string()
                                                            .ends_with("__15vars"));
  const pt::PointTimeseriesRun run{ModelId::Hrrr, "20240501", 12, SourceId::Nomads, "sfc"};
  const std::vector<FieldSelector> sels = {
      {CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2), {}}};
  auto loaded = pt::load_hour_fields(run, 0, "sfc", sels, root, true);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // A hit means that the loader put together the same request as above, pattern list included.
  EXPECT_TRUE(loaded->fetch.fetch_cache_hit);
  EXPECT_EQ(loaded->fetch.resolved_url, "https://seeded/hrrr");
  fs::remove_all(root);
}

}  // namespace
