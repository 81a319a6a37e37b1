#pragma once
// Sampling one point over the forecast hours of a run: the report, its hour records and the
// derived variables.
//
// The surface thermodynamics (wet bulb, vapour-pressure deficit, fire-weather composite) come from
// the calculation kernels through `SurfaceThermoFn`; a request without one reports those
// variables, and the hot-dry-windy index built on them, as absent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/grid.hpp"
#include "core/ids.hpp"
#include "core/selector.hpp"
#include "products/point_timeseries/error.hpp"
#include "products/point_timeseries/sampling.hpp"
#include "products/point_timeseries/variables.hpp"

namespace corvane_products::point_timeseries {

using corvane_core::PointSampleMethod;

struct SurfaceThermoPoint {
  double wetbulb_c = 0.0;
  double vpd_hpa = 0.0;
  double fire_weather_composite = 0.0;
};
// (surface pressure Pa, 2 m temperature K, 2 m mixing ratio kg/kg, 10 m u, 10 m v) -> the three
// outputs of the surface-thermodynamics kernel on a 1 x 1 grid, or none when it fails.
using SurfaceThermoFn =
    std::function<std::optional<SurfaceThermoPoint>(double, double, double, double, double)>;

// The surface-thermodynamics kernel of the calculation library on a 1 x 1 grid.
SurfaceThermoFn surface_thermo_from_calculations();

struct PointTimeseriesGridPoint {
  std::size_t grid_index = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  double lat_deg = 0.0;
  double lon_deg = 0.0;
  double distance_score = 0.0;
  friend bool operator==(const PointTimeseriesGridPoint&, const PointTimeseriesGridPoint&) = default;
};

struct HourSamples {
  std::optional<PointTimeseriesGridPoint> grid_point;
  std::string valid_time_utc;
  std::map<corvane_core::FieldSelector, double> values;  // finite samples only
  std::uint16_t forecast_hour = 0;
};

struct PointTimeseriesHour {
  std::uint16_t forecast_hour = 0;
  std::string valid_time_utc;
  std::optional<PointTimeseriesGridPoint> grid_point;
  std::map<std::string, std::optional<double>> values;  // every variable, by key text
  std::vector<std::string> missing;                     // absent keys, in variable order
  friend bool operator==(const PointTimeseriesHour&, const PointTimeseriesHour&) = default;
};

struct PointTimeseriesReport {
  std::uint32_t schema_version = 1;
  PointTimeseriesRun run;
  double lat_deg = 0.0;
  double lon_deg = 0.0;
  PointSampleMethod method = PointSampleMethod::Nearest;
  std::vector<PointTimeseriesVariableDescriptor> variables;
  std::vector<PointTimeseriesHour> hours;
  std::vector<PointTimeseriesFetchInfo> fetches;
  std::vector<PointTimeseriesBlocker> blockers;
  unsigned __int128 total_ms = 0;
};

struct PointTimeseriesRequest {
  corvane_core::ModelId model = corvane_core::ModelId::Hrrr;
  std::string date_yyyymmdd;
  std::optional<std::uint8_t> cycle_utc;  // none: the latest available run
  corvane_core::SourceId source = corvane_core::SourceId::Aws;
  double lat_deg = 0.0;
  double lon_deg = 0.0;
  std::vector<std::uint16_t> forecast_hours;
  std::vector<std::string> variables;  // empty: the defaults
  PointSampleMethod method = PointSampleMethod::Nearest;
  std::filesystem::path cache_dir;
  bool use_cache = true;
  SurfaceThermoFn surface_thermo;
};

// The run of a request: its explicit cycle, or the latest run of the model's surface product at
// `probe_hour` from the request's source.
std::expected<PointTimeseriesRun, PointTimeseriesError> resolve_run(corvane_core::ModelId model,
                                                                    const std::string& date,
                                                                    std::optional<std::uint8_t> cycle_utc,
                                                                    corvane_core::SourceId source,
                                                                    std::uint16_t probe_hour);

// One report hour from its samples (and the previous hour's, for hourly precipitation). A value
// that is absent or not finite is null and listed in `missing`.
PointTimeseriesHour build_report_hour(const HourSamples& samples, const HourSamples* previous,
                                      std::span<const PointVariable> variables,
                                      const SurfaceThermoFn& surface_thermo);

// A record for an hour without samples: every variable absent.
std::expected<PointTimeseriesHour, PointTimeseriesError> empty_report_hour(
    const PointTimeseriesRun& run, std::uint16_t hour, std::span<const PointVariable> variables);

// Samples the point over the request's hours. A Ctrl-C seen while an hour is awaited or before one is
// used throws corvane_core::Interrupted: no report says a stopped fetch was a fault of the data.
std::expected<PointTimeseriesReport, PointTimeseriesError> sample_point_timeseries(
    const PointTimeseriesRequest& request);

}  // namespace corvane_products::point_timeseries
