#pragma once
// The per-hour building blocks of point sampling, shared by the point sampler and the grid store:
// the surface file of each model, loading one forecast hour's fields through the fetch and
// selected-field caches, the nearest grid cell of a point, and the valid-time text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grid.hpp"
#include "core/ids.hpp"
#include "core/selector.hpp"
#include "io/cached_fetch.hpp"
#include "products/point_timeseries/error.hpp"

namespace corvane_products::point_timeseries {

struct PointTimeseriesRun {
  corvane_core::ModelId model = corvane_core::ModelId::Hrrr;
  std::string date_yyyymmdd;
  std::uint8_t cycle_utc = 0;
  corvane_core::SourceId source = corvane_core::SourceId::Aws;
  std::string surface_product;
  friend bool operator==(const PointTimeseriesRun&, const PointTimeseriesRun&) = default;
};

struct PointTimeseriesFetchInfo {
  std::uint16_t forecast_hour = 0;
  std::string product;
  corvane_core::SourceId resolved_source = corvane_core::SourceId::Aws;
  std::string resolved_url;
  bool fetch_cache_hit = false;
  std::size_t bytes_len = 0;
  unsigned __int128 fetch_ms = 0;
  unsigned __int128 extract_ms = 0;
  std::size_t selected_field_cache_hits = 0;
  std::size_t selected_field_cache_misses = 0;
};

struct PointTimeseriesBlocker {
  std::optional<std::uint16_t> forecast_hour;
  std::optional<std::string> variable;
  std::string reason;
  friend bool operator==(const PointTimeseriesBlocker&, const PointTimeseriesBlocker&) = default;
};

struct LoadedHourFields {
  PointTimeseriesFetchInfo fetch;
  std::vector<corvane_core::SelectedField2D> fields;  // cache hits in selector order, then extracted
  std::vector<PointTimeseriesBlocker> blockers;       // selectors the file does not hold
};

struct NearestCell {
  std::size_t index = 0;
  double distance = 0.0;  // scaled squared distance in square degrees
};

// The surface file family fetched for every hour of a model.
std::string_view surface_product_for_model(corvane_core::ModelId model);

// max(|cos(lat)|, 0.2): the longitude scale of a point, computed once per point.
double longitude_scale(double lat_deg);

// The cell with the smallest (dlon * scale)^2 + dlat^2 (dlon in (-180, 180]); ties within 1e-12
// keep the lower index. None for a grid without cells.
std::optional<NearestCell> nearest_grid_point(const corvane_core::LatLonGrid& grid, double lat_deg,
                                              double lon_deg, double scale);

// "%Y-%m-%dT%H:%M:%SZ" of the run date and cycle hour plus the forecast hour.
std::expected<std::string, PointTimeseriesError> valid_time_parts(std::string_view date_yyyymmdd,
                                                                  std::uint8_t cycle_utc,
                                                                  std::uint16_t forecast_hour);

// Fetches hour h of the run (HRRR "sfc" by its 15 surface patterns, anything else whole), takes
// what the selected-field cache holds and extracts the rest, storing it back when the cache is on.
// Selectors the file lacks become blockers "missing GRIB message for selector {key}".
std::expected<LoadedHourFields, PointTimeseriesError> load_hour_fields(
    const PointTimeseriesRun& run, std::uint16_t forecast_hour, std::string_view product,
    std::span<const corvane_core::FieldSelector> selectors, const std::filesystem::path& cache_dir,
    bool use_cache);

// The request by which hour h of the run is fetched and cached: the surface file, HRRR "sfc" by its 15
// surface patterns, the run's source.
std::expected<corvane_io::FetchRequest, PointTimeseriesError> hour_fetch_request(const PointTimeseriesRun& run,
                                                                                std::uint16_t forecast_hour,
                                                                                std::string_view product);

// What would stop the caches of a point request from being written under `cache_dir`, seen by looking
// alone, before anything is fetched or made: the cache folder that cannot be made ("cannot create
// cache folder {folder}: {reason}"), or the longest file the hours write in their entries, with the
// hidden temporary it is written under and the entry's lock, longer than the system takes ("cannot
// write cache file {path}: {reason}"). The entry of the largest hour to fetch, in the run's widest
// name (a cycle the caller leaves open takes the model's latest). Nothing when caching is off or when
// the request is refused anyway before anything is fetched (no hour, an unknown variable, a bad date
// or cycle hour): the sampler and the store build say so in their own words.
std::optional<std::string> cache_write_refusal(corvane_core::ModelId model, const std::string& date_yyyymmdd,
                                               std::optional<std::uint8_t> cycle_utc, corvane_core::SourceId source,
                                               std::span<const std::uint16_t> forecast_hours,
                                               std::span<const std::string> variables,
                                               const std::filesystem::path& cache_dir, bool use_cache);

// The first half of `load_hour_fields`: hour h's file fetched (through the fetch cache when it is on).
struct FetchedHour {
  corvane_io::FetchRequest request;
  corvane_io::CachedFetchResult fetched;
  PointTimeseriesFetchInfo info;  // the fetch's part filled in
};
std::expected<FetchedHour, PointTimeseriesError> fetch_hour(const PointTimeseriesRun& run,
                                                            std::uint16_t forecast_hour, std::string_view product,
                                                            const std::filesystem::path& cache_dir, bool use_cache);
// The second half: the selected-field cache, then extraction of the rest from the fetched file.
std::expected<LoadedHourFields, PointTimeseriesError> extract_hour(
    const PointTimeseriesRun& run, FetchedHour fetched, std::span<const corvane_core::FieldSelector> selectors,
    const std::filesystem::path& cache_dir, bool use_cache);

// Receives one hour's load; false stops the walk.
using HourUse =
    std::function<bool(std::uint16_t, std::expected<LoadedHourFields, PointTimeseriesError>)>;
// `load_hour_fields` of every hour, in the order given: the fetches of later hours overlap (a few at
// a time, NOMADS pacing applying to each request as always) while earlier hours are extracted and
// used; `use` runs on the calling thread, hour after hour in the given order. A Ctrl-C ends the walk
// with corvane_core::Interrupted (see fetch_in_order).
void load_hours_in_order(const PointTimeseriesRun& run, std::span<const std::uint16_t> forecast_hours,
                         std::string_view product, std::span<const corvane_core::FieldSelector> selectors,
                         const std::filesystem::path& cache_dir, bool use_cache, const HourUse& use);

// Whole milliseconds since `start` on the monotonic clock.
unsigned __int128 elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace corvane_products::point_timeseries
