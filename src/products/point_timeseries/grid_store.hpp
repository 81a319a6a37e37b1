#pragma once
// The point grid store: the cells of a latitude/longitude box for every needed forecast hour of a
// run, loaded once, then sampled (nearest cell) for any number of points without fetching.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "products/point_timeseries/report.hpp"

namespace corvane_products::point_timeseries {

struct PointTimeseriesBounds {
  double west_lon_deg = 0.0;
  double east_lon_deg = 0.0;
  double south_lat_deg = 0.0;
  double north_lat_deg = 0.0;
  friend bool operator==(const PointTimeseriesBounds&, const PointTimeseriesBounds&) = default;
};

struct PointTimeseriesGridStoreRequest {
  corvane_core::ModelId model = corvane_core::ModelId::Hrrr;
  std::string date_yyyymmdd;
  std::optional<std::uint8_t> cycle_utc;
  corvane_core::SourceId source = corvane_core::SourceId::Aws;
  PointTimeseriesBounds bounds;
  std::vector<std::uint16_t> forecast_hours;
  std::vector<std::string> variables;
  std::filesystem::path cache_dir;
  bool use_cache = true;
};

struct GridStoreHour {
  std::uint16_t forecast_hour = 0;
  std::string valid_time_utc;
  std::map<corvane_core::FieldSelector, std::vector<float>> fields;  // values of the selected cells
};

struct PointTimeseriesGridStore {
  std::string store_id;
  PointTimeseriesRun run;
  PointTimeseriesBounds bounds;
  std::vector<PointVariable> variables;
  std::vector<std::uint16_t> requested_forecast_hours;
  std::vector<std::uint16_t> loaded_forecast_hours;
  std::vector<std::size_t> source_index;  // selected cells, ascending
  std::vector<float> lat_deg;
  std::vector<float> lon_deg;
  std::size_t source_nx = 0;
  std::map<std::uint16_t, GridStoreHour> hours;
  SurfaceThermoFn surface_thermo;  // for the derived variables when sampling
};

struct PointTimeseriesGridStoreBuildReport {
  std::uint32_t schema_version = 1;
  std::string store_id;
  PointTimeseriesRun run;
  PointTimeseriesBounds bounds;
  std::vector<PointTimeseriesVariableDescriptor> variables;
  std::vector<std::uint16_t> requested_forecast_hours;
  std::vector<std::uint16_t> loaded_forecast_hours;
  std::size_t grid_points = 0;
  std::vector<PointTimeseriesFetchInfo> fetches;
  std::vector<PointTimeseriesBlocker> blockers;
  std::size_t memory_bytes_estimate = 0;
  unsigned __int128 total_ms = 0;
};

// Loads every needed hour once and keeps the cells inside the box (edges included), chosen from
// the first hour that has fields. Memory exhaustion while keeping them fails the build; so does an
// hour-less store, with the first hour's blocker as the reason. A Ctrl-C throws
// corvane_core::Interrupted (no store is made).
std::expected<std::pair<PointTimeseriesGridStore, PointTimeseriesGridStoreBuildReport>, PointTimeseriesError>
build_point_timeseries_grid_store(const PointTimeseriesGridStoreRequest& request,
                                  const SurfaceThermoFn& surface_thermo = {});

// Nearest selected cell, every requested hour (or the given ones); no fetching, no blockers.
std::expected<PointTimeseriesReport, PointTimeseriesError> sample_point_timeseries_grid_store(
    const PointTimeseriesGridStore& store, PointSampleMethod method,
    const std::optional<std::vector<std::uint16_t>>& hours, double lat_deg, double lon_deg);

}  // namespace corvane_products::point_timeseries
