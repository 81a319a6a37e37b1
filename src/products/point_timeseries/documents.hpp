#pragma once
// The JSON documents of the point time series: the three request documents (object form, or an
// array of the members in table order; aliases share a member; null counts as absent; unknown
// keys skipped) and the two answers, written pretty with two-space indentation and no final line
// feed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "products/point_timeseries/grid_store.hpp"
#include "products/point_timeseries/report.hpp"

namespace corvane_products::point_timeseries {

struct GeoPoint {
  double lat_deg = 0.0;
  double lon_deg = 0.0;
};

struct SamplePointTimeseriesRequestJson {
  std::optional<std::string> model;
  std::optional<std::string> date_yyyymmdd;
  std::optional<std::uint8_t> cycle_utc;
  std::optional<std::string> source;
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<GeoPoint> point;
  std::optional<std::uint16_t> forecast_hour_start;
  std::optional<std::uint16_t> forecast_hour_end;
  std::optional<std::vector<std::uint16_t>> forecast_hours;
  std::optional<std::vector<std::string>> variables;
  std::optional<std::string> cache_dir;
  std::optional<bool> use_cache;
  std::optional<bool> no_cache;
  std::optional<std::string> method;
};

struct WarmPointTimeseriesStoreRequestJson {
  std::optional<std::string> model;
  std::optional<std::string> date_yyyymmdd;
  std::optional<std::uint8_t> cycle_utc;
  std::optional<std::string> source;
  std::optional<std::uint16_t> forecast_hour_start;
  std::optional<std::uint16_t> forecast_hour_end;
  std::optional<std::vector<std::uint16_t>> forecast_hours;
  std::optional<std::vector<std::string>> variables;
  std::optional<std::vector<double>> bounds;
  std::optional<std::string> cache_dir;
  std::optional<bool> use_cache;
  std::optional<bool> no_cache;
};

struct SamplePointTimeseriesStoreRequestJson {
  std::optional<std::string> store_id;
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<GeoPoint> point;
  std::optional<std::string> method;
  std::optional<std::uint16_t> forecast_hour_start;
  std::optional<std::uint16_t> forecast_hour_end;
  std::optional<std::vector<std::uint16_t>> forecast_hours;
};

// Reader messages end in " at line {} column {}".
std::expected<SamplePointTimeseriesRequestJson, corvane_core::JsonError> read_sample_point_timeseries_request(
    std::string_view text);
std::expected<WarmPointTimeseriesStoreRequestJson, corvane_core::JsonError>
read_warm_point_timeseries_store_request(std::string_view text);
std::expected<SamplePointTimeseriesStoreRequestJson, corvane_core::JsonError>
read_sample_point_timeseries_store_request(std::string_view text);

// A point already parsed into a JSON tree (the command line's request record keeps it so): the
// object {lat_deg, lon_deg} (other keys skipped) or an array of exactly two numbers; null is
// absent. Failures use the request reader's wording without a position.
std::expected<std::optional<GeoPoint>, std::string> geo_point_from_json(const nlohmann::json& value);

// "nearest" or "inverse_distance4".
std::string_view method_text(PointSampleMethod method);

// `fetches` and `missing` are left out when empty; `values` sorted by key; non-finite numbers null.
std::string point_timeseries_report_to_json(const PointTimeseriesReport& report);
// As the point report, but `fetches` is written even when empty.
std::string grid_store_build_report_to_json(const PointTimeseriesGridStoreBuildReport& report);

}  // namespace corvane_products::point_timeseries
