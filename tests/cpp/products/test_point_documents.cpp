// Point time-series documents: the three request readers (aliases, duplicates, positional form,
// skipped keys, ranges) and the two answers' exact text.
#include <gtest/gtest.h>

#include <cmath>

#include "products/point_timeseries/documents.hpp"

namespace {

namespace pt = corvane_products::point_timeseries;
using corvane_core::ModelId;
using corvane_core::SourceId;

// Covers the object form, the positional form and the refusals of one reader, then what differs in
// the two store requests.
TEST(PointRequests, ReadingRules) {
  // Uses the short names `date`, `cycle` and `fhour_end`, a point given as latitude and longitude
  // in a list, and an unknown nested key that must be stepped over whole. The null model counts as
  // not given.
  auto full = pt::read_sample_point_timeseries_request(
      R"({"model": null, "date": "20240501", "cycle": 12, "point": [35.5, -97], "fhour_end": 3,)"
      R"( "extra": {"deep": [1, {"x": null}]}, "variables": ["t2m"], "no_cache": true, "method": "IDW"})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_FALSE(full->model);
  EXPECT_EQ(full->date_yyyymmdd, "20240501");
  EXPECT_EQ(full->cycle_utc, 12);
  ASSERT_TRUE(full->point);
  EXPECT_EQ(full->point->lat_deg, 35.5);
  EXPECT_EQ(full->point->lon_deg, -97.0);
  EXPECT_EQ(full->forecast_hour_end, 3);
  EXPECT_EQ(full->no_cache, true);

  // Values are taken by position, and the list may end before the last member. Null leaves its
  // place unset, and the last two numbers are latitude and longitude.
  auto positional = pt::read_sample_point_timeseries_request(R"(["gfs", "20240501", null, "aws", 1, 2])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->model, "gfs");
  EXPECT_EQ(positional->lon, 2.0);

  // The text is pinned down to the column. A duplicate is reported under the member's main name
  // even when an alias was repeated, at the closing quote of the second key: in the first row that
  // key fills columns 15 to 29. The too large cycle is reported at its last digit, column 17.
  const struct {
    const char* text;
    const char* message;
  } refusals[] = {
      {R"({"date": "x", "date_yyyymmdd": "y"})", "duplicate field `date_yyyymmdd` at line 1 column 29"},
      {R"({"fhour_end": 1, "forecastHourEnd": 2})",
       "duplicate field `forecast_hour_end` at line 1 column 34"},
      {R"({"cycle_utc": 300})", "invalid value: integer `300`, expected u8 at line 1 column 17"},
      {R"({"point": [1]})", "invalid length 1, expected struct GeoPoint with 2 elements at line 1 column 13"},
      {R"({"point": {"lon_deg": 1}})", "missing field `lat_deg` at line 1 column 24"},
      {R"({"forecast_hours": [1.5]})",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 23"},
      {R"({"model": "hrrr"} x)", "trailing characters at line 1 column 19"},
  };
  for (const auto& r : refusals) {
    auto read = pt::read_sample_point_timeseries_request(r.text);
    // Fatal, as `error()` is read next.
    ASSERT_FALSE(read) << r.text;
    EXPECT_EQ(read.error().message(), r.message) << r.text;
  }

  auto warm =
      pt::read_warm_point_timeseries_store_request(R"({"bounds": [-100, -95, 35, 40], "date": "20240501"})");
  ASSERT_TRUE(warm);
  // The four bounds stay in the order given: west, east, south, north.
  EXPECT_EQ(warm->bounds, (std::vector<double>{-100, -95, 35, 40}));
  // The store-sample request skips run and variable keys.
  auto store = pt::read_sample_point_timeseries_store_request(
      R"({"store_id": "s", "date_yyyymmdd": "20240501", "variables": ["t2m"], "lat": 1, "lon": 2})");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->store_id, "s");
}

// The result has two layers: the outer one tells whether reading worked, the inner one whether
// there is a point.
TEST(PointRequests, GeoPointFromAParsedTree) {
  using nlohmann::json;
  // Null is a success without a point, hence the dereference before the check.
  EXPECT_FALSE(*pt::geo_point_from_json(json(nullptr)));
  auto a = pt::geo_point_from_json(json::parse("[1, -2.5]"));
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->lon_deg, -2.5);
  // Keys may come in any order and unknown ones are skipped.
  auto o = pt::geo_point_from_json(json::parse(R"({"lon_deg": 3, "x": [], "lat_deg": 4})"));
  ASSERT_TRUE(o && *o);
  EXPECT_EQ((*o)->lat_deg, 4.0);
  // The wording is that of the text reader without line and column, which a parsed tree no longer
  // has.
  EXPECT_EQ(pt::geo_point_from_json(json::parse("[1]")).error(),
            "invalid length 1, expected struct GeoPoint with 2 elements");
  EXPECT_EQ(pt::geo_point_from_json(json::parse(R"({"lon_deg": 1})")).error(), "missing field `lat_deg`");
  EXPECT_FALSE(pt::geo_point_from_json(json::parse(R"(["a", 1])")));
}

// Shared by both answer tests. It holds the awkward cases on purpose: a NaN distance, a variable
// with no value and a blocker that names no variable.
pt::PointTimeseriesReport sample_report() {
  pt::PointTimeseriesReport r;
  r.run = {ModelId::Hrrr, "20240501", 12, SourceId::Nomads, "sfc"};
  r.lat_deg = 35.2;
  r.lon_deg = -97.4;
  r.variables = pt::variable_descriptors(
      std::vector{pt::PointVariable::Temperature2mC, pt::PointVariable::CloudHighPct});
  pt::PointTimeseriesHour h;
  h.forecast_hour = 1;
  h.valid_time_utc = "2024-05-01T13:00:00Z";
  h.grid_point = pt::PointTimeseriesGridPoint{10, 3, 1, 35.0, -97.5, std::nan("")};
  // Temperature goes in first, but the text lists the cloud cover before it, because the values
  // are written in key order.
  h.values["temperature_2m_c"] = 21.5;
  // The key is present without a value, so it is written as null instead of being left out.
  h.values["cloud_high_pct"] = std::nullopt;
  h.missing = {"cloud_high_pct"};
  r.hours.push_back(h);
  r.blockers.push_back(
      {1, std::nullopt, "missing GRIB message for selector high_cloud_cover_entire_atmosphere"});
  r.total_ms = 7;
  return r;
}

TEST(PointAnswers, PointReportText) {
  // The whole text is compared, so indentation, key order and the `.0` of whole numbers are part
  // of the contract. The NaN distance must appear as null, since JSON has no NaN.
  EXPECT_EQ(pt::point_timeseries_report_to_json(sample_report()),
            R"({
  "schema_version": 1,
  "run": {
    "model": "Hrrr",
    "date_yyyymmdd": "20240501",
    "cycle_utc": 12,
    "source": "Nomads",
    "surface_product": "sfc"
  },
  "point": {
    "lat_deg": 35.2,
    "lon_deg": -97.4
  },
  "method": "nearest",
  "variables": [
    {
      "slug": "temperature_2m_c",
      "label": "2 m Temperature",
      "units": "degC"
    },
    {
      "slug": "cloud_high_pct",
      "label": "High Cloud Cover",
      "units": "%"
    }
  ],
  "hours": [
    {
      "forecast_hour": 1,
      "valid_time_utc": "2024-05-01T13:00:00Z",
      "grid_point": {
        "grid_index": 10,
        "i": 3,
        "j": 1,
        "lat_deg": 35.0,
        "lon_deg": -97.5,
        "distance_score": null
      },
      "values": {
        "cloud_high_pct": null,
        "temperature_2m_c": 21.5
      },
      "missing": [
        "cloud_high_pct"
      ]
    }
  ],
  "blockers": [
    {
      "forecast_hour": 1,
      "variable": null,
      "reason": "missing GRIB message for selector high_cloud_cover_entire_atmosphere"
    }
  ],
  "total_ms": 7
})");
}

TEST(PointAnswers, BuildReportWritesEmptyFetches) {
  pt::PointTimeseriesGridStoreBuildReport b;
  b.store_id = "hrrr:20240501:12:nomads:-100.000:-95.000:35.000:40.000:f000-f024:temperature_2m_c,hdw";
  b.run = {ModelId::Hrrr, "20240501", 12, SourceId::Nomads, "sfc"};
  b.bounds = {-100, -95, 35, 40};
  b.requested_forecast_hours = {0};
  b.loaded_forecast_hours = {0};
  b.grid_points = 4;
  b.memory_bytes_estimate = 96;
  const std::string text = pt::grid_store_build_report_to_json(b);
  // Searching for a piece that spans several lines also pins the order of the keys and the end of
  // the text.
  EXPECT_NE(
      text.find(
          "\"grid_points\": 4,\n  \"fetches\": [],\n  \"memory_bytes_estimate\": 96,\n  \"total_ms\": 0\n}"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\"bounds\": {\n    \"west_lon_deg\": -100.0,"), std::string::npos) << text;
  EXPECT_EQ(text.find("blockers"), std::string::npos);
  // The point report follows the opposite rule for empty lists: their keys are dropped, while the
  // build report above writes `fetches` as an empty list.
  pt::PointTimeseriesReport empty = sample_report();
  empty.blockers.clear();
  empty.hours[0].missing.clear();
  const std::string point = pt::point_timeseries_report_to_json(empty);
  EXPECT_EQ(point.find("fetches"), std::string::npos);
  EXPECT_EQ(point.find("missing"), std::string::npos);
  // The text ends at the brace, without a newline.
  EXPECT_EQ(point.back(), '}');
}

}  // namespace
