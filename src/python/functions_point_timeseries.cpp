// The point time-series functions: a point report, warming a grid store for a box (the one call
// that releases the interpreter lock), and sampling a warmed store; and the process-wide registry
// of warmed stores.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/ids.hpp"
#include "core/interrupt.hpp"
#include "core/settings.hpp"
#include "products/point_timeseries/documents.hpp"
#include "products/point_timeseries/grid_store.hpp"
#include "products/point_timeseries/report.hpp"
#include "products/point_timeseries/sampling.hpp"
#include "python/agent_bridge.hpp"
#include "python/call_stop.hpp"
#include "python/functions.hpp"
#include "python/render_maps_plan.hpp"

namespace corvane_python {
namespace {

namespace pt = corvane_products::point_timeseries;
using corvane_core::PointSampleMethod;

// An unset flag compares equal to neither true nor false, so caching is on unless a request turns
// it off. Either flag is enough for that: use_cache true together with no_cache true still gives
// false.
bool caching_on(const std::optional<bool>& use_cache, const std::optional<bool>& no_cache) {
  return !(use_cache == false || no_cache == true);
}

// The point object wins when both forms are given, and lat and lon are then ignored. A lat without
// a lon, or the reverse, counts as no point, which the callers turn into a ValueError. The ranges
// of the degrees are not checked here.
std::optional<std::pair<double, double>> point_of(const std::optional<pt::GeoPoint>& point,
                                                  const std::optional<double>& lat,
                                                  const std::optional<double>& lon) {
  if (point) return std::pair{point->lat_deg, point->lon_deg};
  if (lat && lon) return std::pair{*lat, *lon};
  return std::nullopt;
}

// The warmed stores, by store id. The broken flag is set when an insertion fails half-way and is
// never cleared: the map may then be in any state.
struct StoreRegistry {
  // Guards both broken and stores. The stores themselves are const behind shared pointers, so a
  // reader needs the lock only while it copies the pointer and can sample after letting it go.
  std::mutex mutex;
  bool broken = false;
  std::map<std::string, std::shared_ptr<const pt::PointTimeseriesGridStore>> stores;
};

// The function-local static is built on the first call, and the language makes that safe when
// several threads arrive at once. Warming and sampling must both come through here to see the same
// stores.
StoreRegistry& registry() {
  static StoreRegistry instance;
  return instance;
}

constexpr std::string_view kPoisoned = "point store lock poisoned";

}  // namespace

// A non-empty list wins over start and end and comes back sorted without duplicates: 6, 3, 6
// becomes 3, 6. An empty list counts as no list. The range includes both ends and defaults to 0
// through 48, which is 49 hours; a start of 60 with no end is therefore refused, because 60 is
// past the default end.
PyResult<std::vector<std::uint16_t>> forecast_hours_from_parts(
    const std::optional<std::vector<std::uint16_t>>& hours, std::optional<std::uint16_t> start,
    std::optional<std::uint16_t> end) {
  if (hours && !hours->empty()) {
    std::vector<std::uint16_t> out = *hours;
    std::sort(out.begin(), out.end());
    // unique drops only neighbouring duplicates, so the sort has to come first.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  // Held in 32 bits so that the loop can end when the last hour is 65535: a 16-bit counter would
  // wrap to 0 and stay below the bound.
  const std::uint32_t first = start.value_or(0), last = end.value_or(48);
  if (last < first)
    return std::unexpected(PyError::value_error("forecast_hour_start must be <= forecast_hour_end"));
  std::vector<std::uint16_t> out;
  out.reserve(last - first + 1);
  for (std::uint32_t h = first; h <= last; ++h) out.push_back(static_cast<std::uint16_t>(h));
  return out;
}

// Matching ignores ASCII case and treats underscores as hyphens, so "Inverse_Distance" is read as
// "inverse-distance". No method means nearest, but an empty string is refused like any unknown
// name. The error quotes the normalized spelling, not the one the caller typed.
PyResult<PointSampleMethod> parse_point_sample_method(const std::optional<std::string>& method) {
  if (!method) return PointSampleMethod::Nearest;
  std::string norm = *method;
  for (char& c : norm) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  if (norm == "nearest" || norm == "nearest-cell") return PointSampleMethod::Nearest;
  if (norm == "inverse-distance-4" || norm == "inverse-distance" || norm == "idw4" || norm == "idw")
    return PointSampleMethod::InverseDistance4;
  return std::unexpected(PyError::value_error(
      fmt::format("unsupported point sample method '{}'; expected nearest or inverse-distance-4", norm)));
}

namespace {

// The cache folder a point request names. An empty name is refused as the other commands refuse it:
// taken as it stands it would put the cache in the current folder.
PyResult<std::filesystem::path> point_cache_dir(const std::optional<std::string>& given) {
  if (!given) return default_render_maps_cache_dir();
  if (given->empty())
    return std::unexpected(PyError::runtime_error(
        corvane_core::cannot_create_folder_text("cache folder", std::filesystem::path(), {})));
  return std::filesystem::path(*given);
}

// A cache the request cannot write is refused before the run is looked for and before any hour is
// fetched, as every other writing call refuses its paths.
PyResult<void> check_cache_paths(corvane_core::ModelId model, const std::string& date,
                                 std::optional<std::uint8_t> cycle_utc, corvane_core::SourceId source,
                                 std::span<const std::uint16_t> hours, std::span<const std::string> variables,
                                 const std::filesystem::path& cache_dir, bool use_cache) {
  // A value here is the text of the refusal; no value means the request may go on.
  if (auto refused =
          pt::cache_write_refusal(model, date, cycle_utc, source, hours, variables, cache_dir, use_cache))
    return std::unexpected(PyError::runtime_error(std::move(*refused)));
  return {};
}

}  // namespace

// Takes a request that is already parsed, so the command line and the JSON entry point below share
// the same checks. The first check that fails decides the error: bad request fields give
// ValueError, while cache folder trouble and a failed sampling give RuntimeError.
PyResult<std::string> sample_point_timeseries_json_impl(const pt::SamplePointTimeseriesRequestJson& request) {
  auto model = corvane_core::parse_model_id(request.model.value_or("hrrr"));
  if (!model) return std::unexpected(PyError::value_error(model.error().message()));
  if (!request.date_yyyymmdd)
    return std::unexpected(PyError::value_error("sample-point-timeseries request requires date_yyyymmdd"));
  auto source = corvane_core::parse_source_id(request.source.value_or("nomads"));
  if (!source) return std::unexpected(PyError::value_error(source.error().message()));
  const auto point = point_of(request.point, request.lat, request.lon);
  if (!point)
    return std::unexpected(
        PyError::value_error("sample-point-timeseries request requires point={lat_deg,lon_deg} or lat/lon"));
  auto hours = forecast_hours_from_parts(request.forecast_hours, request.forecast_hour_start,
                                         request.forecast_hour_end);
  if (!hours) return std::unexpected(hours.error());
  auto method = parse_point_sample_method(request.method);
  if (!method) return std::unexpected(method.error());

  pt::PointTimeseriesRequest work;
  work.model = *model;
  work.date_yyyymmdd = *request.date_yyyymmdd;
  work.cycle_utc = request.cycle_utc;
  work.source = *source;
  work.lat_deg = point->first;
  work.lon_deg = point->second;
  work.forecast_hours = std::move(*hours);
  work.variables = request.variables.value_or(std::vector<std::string>{});
  work.method = *method;
  auto cache_dir = point_cache_dir(request.cache_dir);
  if (!cache_dir) return std::unexpected(std::move(cache_dir.error()));
  work.cache_dir = std::move(*cache_dir);
  work.use_cache = caching_on(request.use_cache, request.no_cache);
  work.surface_thermo = pt::surface_thermo_from_calculations();
  // Reads the fields of work, so it must stay after the last of them is set and before the
  // sampling call.
  if (auto checked = check_cache_paths(work.model, work.date_yyyymmdd, work.cycle_utc, work.source,
                                       work.forecast_hours, work.variables, work.cache_dir, work.use_cache);
      !checked)
    return std::unexpected(std::move(checked.error()));
  auto report = pt::sample_point_timeseries(work);
  if (!report) return std::unexpected(PyError::runtime_error(report.error().message()));
  return pt::point_timeseries_report_to_json(*report);
}

// Only the parsing happens here. Text that cannot be read as a request gets the "Invalid" prefix;
// faults in its values are told by the function above.
PyResult<std::string> sample_point_timeseries_json(const std::string& request_json) {
  auto request = pt::read_sample_point_timeseries_request(request_json);
  if (!request)
    return std::unexpected(PyError::value_error(
        fmt::format("Invalid sample-point-timeseries request: {}", request.error().message())));
  return sample_point_timeseries_json_impl(*request);
}

// Checks the request, builds the store with the interpreter lock released, then registers it under
// its id and answers with the build report. The store stays in the process for
// sample_point_timeseries_store_json to find; only the report goes back to the caller.
PyResult<std::string> warm_point_timeseries_store_json(const std::string& request_json) {
  auto request = pt::read_warm_point_timeseries_store_request(request_json);
  if (!request)
    return std::unexpected(PyError::value_error(
        fmt::format("Invalid warm-point-timeseries-store request: {}", request.error().message())));
  auto model = corvane_core::parse_model_id(request->model.value_or("hrrr"));
  if (!model) return std::unexpected(PyError::value_error(model.error().message()));
  if (!request->date_yyyymmdd)
    return std::unexpected(
        PyError::value_error("warm-point-timeseries-store request requires date_yyyymmdd"));
  auto source = corvane_core::parse_source_id(request->source.value_or("nomads"));
  if (!source) return std::unexpected(PyError::value_error(source.error().message()));
  auto hours = forecast_hours_from_parts(request->forecast_hours, request->forecast_hour_start,
                                         request->forecast_hour_end);
  if (!hours) return std::unexpected(hours.error());
  if (!request->bounds)
    return std::unexpected(
        PyError::value_error("warm-point-timeseries-store request requires bounds=[west,east,south,north]"));
  // The indexing of b[0] to b[3] below relies on this check. Only the count is tested here, not
  // the order or range of the values.
  if (request->bounds->size() != 4)
    return std::unexpected(PyError::value_error("bounds must be [west,east,south,north]"));

  pt::PointTimeseriesGridStoreRequest work;
  work.model = *model;
  work.date_yyyymmdd = *request->date_yyyymmdd;
  work.cycle_utc = request->cycle_utc;
  work.source = *source;
  const auto& b = *request->bounds;
  work.bounds = pt::PointTimeseriesBounds{b[0], b[1], b[2], b[3]};
  work.forecast_hours = std::move(*hours);
  work.variables = request->variables.value_or(std::vector<std::string>{});
  auto cache_dir = point_cache_dir(request->cache_dir);
  if (!cache_dir) return std::unexpected(std::move(cache_dir.error()));
  work.cache_dir = std::move(*cache_dir);
  work.use_cache = caching_on(request->use_cache, request->no_cache);
  if (auto checked = check_cache_paths(work.model, work.date_yyyymmdd, work.cycle_utc, work.source,
                                       work.forecast_hours, work.variables, work.cache_dir, work.use_cache);
      !checked)
    return std::unexpected(std::move(checked.error()));

  // The build needs nothing from the interpreter: other Python threads run meanwhile. Everything that
  // can fail but a stop is turned into a value on the build's thread; a stop (what the interpreter's
  // handlers raised during the call) ends the call before anything is registered: a store cut short
  // is never reported as built.
  std::optional<std::pair<pt::PointTimeseriesGridStore, pt::PointTimeseriesGridStoreBuildReport>> built;
  std::string failure;
  // The lambda writes built and failure by reference, and they are read only after this call has
  // returned. At most one of the two is set by the build: a store with its report, or the text of
  // what went wrong.
  const bool ran = run_without_interpreter_lock([&] {
    try {
      auto r = pt::build_point_timeseries_grid_store(work, pt::surface_thermo_from_calculations());
      if (r)
        built = std::move(*r);
      else
        failure = r.error().message();
    } catch (const corvane_core::Interrupted&) {
      // Comes ahead of the other handlers so that a stop cannot be turned into a failure text and
      // reported as a RuntimeError.
      throw;
    } catch (const std::bad_alloc&) {
      // Needs its own handler before the std::exception one, which would also catch it and leave
      // only the library's bare what() text.
      failure = "point timeseries grid store does not fit in memory";
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // Must stay ahead of the checks on built and failure. Later, a stop could be reported as a
  // failed build, or a store could be registered for a call the user had ended.
  corvane_core::stop_if_interrupted();
  if (!ran) failure = "the store's build was left in the process this one was forked from";
  if (!built) return std::unexpected(PyError::runtime_error(failure));

  auto& reg = registry();
  {
    // Taken only after the build, so a long warm does not hold up sampling from other stores. Two
    // warms may therefore build at the same time; if their ids are equal, the one that registers
    // last stays.
    std::lock_guard lock(reg.mutex);
    if (reg.broken) return std::unexpected(PyError::runtime_error(std::string(kPoisoned)));
    try {
      // Copied out before the store is moved. The right side of the assignment below is evaluated
      // first, so indexing by built->first.store_id there would read the id of a moved-from store.
      const std::string id = built->first.store_id;
      // Warming an id again replaces its store. A sampling call that already holds the old one
      // keeps it alive until it finishes.
      reg.stores[id] = std::make_shared<const pt::PointTimeseriesGridStore>(std::move(built->first));
    } catch (...) {
      // From here on every warm that reaches the registry and every store sampling that does so
      // gets the kPoisoned error, until the process ends.
      reg.broken = true;
      throw;
    }
  }
  // Still whole after the move above, which took only the first half of the pair.
  return pt::grid_store_build_report_to_json(built->second);
}

// Samples a store kept by an earlier warm in the same process. The request's own fields are
// checked before the registry is touched, so a bad point, method or hour range is a ValueError
// even when nothing is warmed; a missing store is a RuntimeError.
PyResult<std::string> sample_point_timeseries_store_json(const std::string& request_json) {
  auto request = pt::read_sample_point_timeseries_store_request(request_json);
  if (!request)
    return std::unexpected(PyError::value_error(
        fmt::format("Invalid sample-point-timeseries-store request: {}", request.error().message())));
  const auto point = point_of(request->point, request->lat, request->lon);
  if (!point)
    return std::unexpected(PyError::value_error(
        "sample-point-timeseries-store request requires point={lat_deg,lon_deg} or lat/lon"));
  auto method = parse_point_sample_method(request->method);
  if (!method) return std::unexpected(method.error());
  // A request that names no hours asks for 0 through 48, whatever hours the store was warmed for.
  auto hours = forecast_hours_from_parts(request->forecast_hours, request->forecast_hour_start,
                                         request->forecast_hour_end);
  if (!hours) return std::unexpected(hours.error());

  // Holds a share of the store beyond the locked block, so the sampling below runs without the
  // registry lock and a warm that replaces the id meanwhile cannot free it.
  std::shared_ptr<const pt::PointTimeseriesGridStore> store;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.broken) return std::unexpected(PyError::runtime_error(std::string(kPoisoned)));
    if (request->store_id) {
      const auto it = reg.stores.find(*request->store_id);
      if (it == reg.stores.end())
        return std::unexpected(PyError::runtime_error(
            fmt::format("point timeseries store '{}' is not warmed", *request->store_id)));
      store = it->second;
    } else {
      if (reg.stores.empty())
        return std::unexpected(PyError::runtime_error("no point timeseries store is warmed"));
      // Without an id the store whose id sorts first is used, not the latest one warmed: with "a"
      // and "b" present it is "a", even if "b" was warmed last.
      store = reg.stores.begin()->second;
    }
  }
  auto report = pt::sample_point_timeseries_grid_store(*store, *method, *hours, point->first, point->second);
  if (!report) return std::unexpected(PyError::runtime_error(report.error().message()));
  return pt::point_timeseries_report_to_json(*report);
}

}  // namespace corvane_python
