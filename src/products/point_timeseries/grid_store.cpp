/*
 * Builds an in-memory store of field values cut down to a longitude and latitude box, and later
 * answers nearest-point time series from it. The build picks the grid points once and keeps for
 * each hour and field only the values at those points. source_index, lat_deg, lon_deg and each
 * stored field run in parallel, so one position means the same point in all of them. Sampling
 * finds that position once and reads it in each hour it reports.
 */
#include "products/point_timeseries/grid_store.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include <fmt/format.h>

namespace corvane_products::point_timeseries {
namespace {

PointTimeseriesError refusal(std::string text) {
  return PointTimeseriesError(StoreRefusal{std::move(text)});
}

// Brings a longitude difference into the range above -180 up to and including 180: 190 becomes
// -170, and -180 becomes 180. Infinity has to leave first, because subtracting 360 from it changes
// nothing and the loop would not end. The fmod step does the same service for huge finite values;
// below 720 at most two turns are needed, as in 719, 359, -1.
double wrap_lon_offset(double dlon) {
  if (!std::isfinite(dlon)) return dlon;
  if (std::fabs(dlon) >= 720.0) dlon = std::fmod(dlon, 360.0);
  while (dlon <= -180.0) dlon += 360.0;
  while (dlon > 180.0) dlon -= 360.0;
  return dlon;
}

// Takes one position out of each field of the hour. A field that is too short or holds a
// non-finite value there gets no entry in s.values, so a gap shows as an absent selector and not
// as a NaN.
HourSamples hour_samples_from_store_hour(const GridStoreHour& hour, const PointTimeseriesGridPoint& point,
                                         std::size_t position) {
  HourSamples s;
  s.grid_point = point;
  s.valid_time_utc = hour.valid_time_utc;
  s.forecast_hour = hour.forecast_hour;
  for (const auto& [selector, values] : hour.fields)
    if (position < values.size() && std::isfinite(values[position]))
      s.values[selector] = static_cast<double>(values[position]);
  return s;
}

// Why no hour could be kept, in the words of the first hour's blocker (the path and the reason a
// sample of the same hours would list).
std::string nothing_loaded_text(const std::vector<PointTimeseriesBlocker>& blockers) {
  constexpr std::string_view kNone = "point timeseries grid store loaded no hours";
  if (blockers.empty()) return std::string(kNone);
  const PointTimeseriesBlocker& first = blockers.front();
  std::string text = first.forecast_hour
                         ? fmt::format("{}: f{:03}: {}", kNone, *first.forecast_hour, first.reason)
                         : fmt::format("{}: {}", kNone, first.reason);
  if (blockers.size() == 2) text += " (and 1 more blocker)";
  // The first blocker is already quoted, so it is not counted again: three blockers, the first at
  // hour 6, give a text with "f006" and "(and 2 more blockers)".
  if (blockers.size() > 2) text += fmt::format(" (and {} more blockers)", blockers.size() - 1);
  return text;
}

}  // namespace

// An hour that cannot be loaded becomes a blocker in the report and the build goes on. The whole
// build fails when the request cannot be resolved, the box selects no point, a valid time cannot
// be formed, no hour is kept or memory runs out.
std::expected<std::pair<PointTimeseriesGridStore, PointTimeseriesGridStoreBuildReport>, PointTimeseriesError>
build_point_timeseries_grid_store(const PointTimeseriesGridStoreRequest& req,
                                  const SurfaceThermoFn& surface_thermo) {
  const auto start = std::chrono::steady_clock::now();
  if (req.forecast_hours.empty())
    return std::unexpected(refusal("point timeseries grid store requires at least one forecast hour"));
  auto variables = resolve_variables(req.variables);
  if (!variables) return std::unexpected(variables.error());
  const auto selectors = selectors_for_variables(*variables);
  const auto fetch_hours = fetch_hours_for_variables(req.forecast_hours, *variables);
  // The run is resolved against the last hour to fetch. back() needs a non-empty list, which is
  // why a request without hours is refused before this.
  auto run = resolve_run(req.model, req.date_yyyymmdd, req.cycle_utc, req.source, fetch_hours.back());
  if (!run) return std::unexpected(run.error());

  try {
    PointTimeseriesGridStore store;
    PointTimeseriesGridStoreBuildReport report;
    store.run = *run;
    store.bounds = req.bounds;
    store.variables = *variables;
    store.requested_forecast_hours = req.forecast_hours;
    store.surface_thermo = surface_thermo;
    bool selected = false;
    // The callback below can return only a bool, so an error that must end the build is kept here
    // and returned after the loading.
    std::optional<PointTimeseriesError> failure;
    load_hours_in_order(
        *run, fetch_hours, run->surface_product, selectors, req.cache_dir, req.use_cache,
        [&](std::uint16_t h, std::expected<LoadedHourFields, PointTimeseriesError> loaded) {
          if (!loaded) {
            report.blockers.push_back({h, std::nullopt, loaded.error().message()});
            return true;
          }
          // Recorded before the fields are looked at, so a fetch that gave no usable field still
          // shows in the report.
          report.fetches.push_back(loaded->fetch);
          for (auto& b : loaded->blockers) report.blockers.push_back(std::move(b));
          if (loaded->fields.empty()) {
            report.blockers.push_back({h, std::nullopt, "no fields loaded for store hour"});
            return true;
          }
          // Runs for the first hour that has fields, using the grid of its first field. Later
          // hours and fields reuse the chosen indexes, which is what keeps the stored vectors
          // parallel.
          if (!selected) {
            const auto& grid = loaded->fields.front().grid;
            const auto& b = req.bounds;
            for (std::size_t k = 0; k < grid.len(); ++k) {
              const double lat = grid.lat_deg()[k], lon = grid.lon_deg()[k];
              // The edges belong to the box. Longitudes are compared as the grid gives them,
              // without wrapping, so west must not be greater than east: a box from 170 to -170
              // matches nothing and ends in the refusal below.
              if (b.south_lat_deg <= lat && lat <= b.north_lat_deg && b.west_lon_deg <= lon &&
                  lon <= b.east_lon_deg) {
                store.source_index.push_back(k);
                store.lat_deg.push_back(grid.lat_deg()[k]);
                store.lon_deg.push_back(grid.lon_deg()[k]);
              }
            }
            if (store.source_index.empty()) {
              failure = refusal("point timeseries grid store bounds selected no grid points");
              return false;
            }
            store.source_nx = grid.nx();
            selected = true;
          }
          GridStoreHour hour;
          hour.forecast_hour = h;
          for (const auto& field : loaded->fields) {
            // The indexes were collected in ascending order, so the last is the largest and one
            // comparison covers the whole copy below. With a last index of 999, a field of 900
            // values is skipped and noted as a blocker, and the hour's other fields are still
            // tried.
            if (store.source_index.back() >= field.values.size()) {
              report.blockers.push_back({h, field.selector.key(), "field grid is smaller than the store grid"});
              continue;
            }
            std::vector<float> kept(store.source_index.size());
            for (std::size_t p = 0; p < kept.size(); ++p) kept[p] = field.values[store.source_index[p]];
            hour.fields[field.selector] = std::move(kept);
          }
          auto valid = valid_time_parts(run->date_yyyymmdd, run->cycle_utc, h);
          if (!valid) {
            failure = std::move(valid.error());
            return false;
          }
          hour.valid_time_utc = std::move(*valid);
          store.hours[h] = std::move(hour);
          return true;
        });
    if (failure) return std::unexpected(std::move(*failure));
    if (store.hours.empty()) return std::unexpected(refusal(nothing_loaded_text(report.blockers)));
    for (const auto& [h, _] : store.hours) store.loaded_forecast_hours.push_back(h);

    std::string keys;
    for (const PointVariable v : *variables) {
      if (!keys.empty()) keys += ',';
      keys += key(v);
    }
    // The requested hours may come in any order, so the span is searched for: 18, 3, 6 gives
    // f003-f018. The list is not empty here, so both iterators can be dereferenced.
    const auto [lo, hi] = std::minmax_element(req.forecast_hours.begin(), req.forecast_hours.end());
    const auto& b = req.bounds;
    store.store_id = fmt::format("{}:{}:{:02}:{}:{:.3f}:{:.3f}:{:.3f}:{:.3f}:f{:03}-f{:03}:{}",
                                 corvane_core::slug(run->model), run->date_yyyymmdd, run->cycle_utc,
                                 corvane_core::slug(run->source), b.west_lon_deg, b.east_lon_deg,
                                 b.south_lat_deg, b.north_lat_deg, *lo, *hi, keys);
    std::size_t stored_values = 0;
    for (const auto& [h, hour] : store.hours)
      for (const auto& [s, values] : hour.fields) stored_values += values.size();

    report.store_id = store.store_id;
    report.run = *run;
    report.bounds = req.bounds;
    report.variables = variable_descriptors(*variables);
    report.requested_forecast_hours = store.requested_forecast_hours;
    report.loaded_forecast_hours = store.loaded_forecast_hours;
    report.grid_points = store.source_index.size();
    // Four bytes for each stored float and sixteen for each grid point. With 1000 points and two
    // hours of three fields that is 4 * 6000 + 16 * 1000 = 40000; container overhead is not
    // counted.
    report.memory_bytes_estimate = 4 * stored_values + 16 * report.grid_points;
    report.total_ms = elapsed_ms(start);
    // The report has taken its copies of the id and the hour lists by now, so the store can be
    // moved out.
    return std::pair{std::move(store), std::move(report)};
  } catch (const std::bad_alloc&) {
    // A box too large for memory fails this build; it must not end the process.
    return std::unexpected(refusal("point timeseries grid store does not fit in memory"));
  }
}

// Reads the store without changing it. The nearest point depends only on the coordinates, so it is
// searched once and used for all hours.
std::expected<PointTimeseriesReport, PointTimeseriesError> sample_point_timeseries_grid_store(
    const PointTimeseriesGridStore& store, PointSampleMethod method,
    const std::optional<std::vector<std::uint16_t>>& hours, double lat_deg, double lon_deg) {
  const auto start = std::chrono::steady_clock::now();
  if (method != PointSampleMethod::Nearest)
    return std::unexpected(refusal("point timeseries grid store currently supports nearest sampling only"));
  if (store.source_index.empty())
    return std::unexpected(refusal("point timeseries grid store contains no grid points"));
  const double scale = longitude_scale(lat_deg);
  std::size_t best = 0;
  double best_d = 0.0;
  for (std::size_t p = 0; p < store.source_index.size(); ++p) {
    const double dlon = wrap_lon_offset(static_cast<double>(store.lon_deg[p]) - lon_deg) * scale;
    const double dlat = static_cast<double>(store.lat_deg[p]) - lat_deg;
    const double d = dlon * dlon + dlat * dlat;
    // The first point is taken unconditionally, which gives best_d a real start value. A later one
    // must be closer by more than 1e-12, so of two equally near points the earlier stays, and
    // rounding noise does not decide. A NaN distance loses to the first point with a usable one,
    // since comparisons with NaN are false. The distances stay squared: offsets of 0.3 and 0.4
    // give 0.25.
    if (p == 0 || (d < best_d && best_d - d > 1e-12) || (std::isnan(best_d) && !std::isnan(d))) {
      best = p;
      best_d = d;
    }
  }
  // Goes back from the position in the store to the index in the full source grid, from which row
  // and column follow: with a source_nx of 100, index 1234 is column 34 of row 12.
  const std::size_t k = store.source_index[best];
  const PointTimeseriesGridPoint point{k,
                                       k % store.source_nx,
                                       k / store.source_nx,
                                       static_cast<double>(store.lat_deg[best]),
                                       static_cast<double>(store.lon_deg[best]),
                                       best_d};
  PointTimeseriesReport report;
  report.run = store.run;
  report.lat_deg = lat_deg;
  report.lon_deg = lon_deg;
  report.method = PointSampleMethod::Nearest;
  report.variables = variable_descriptors(store.variables);
  // Without a list of hours, those of the build request are reported. A given list is followed as
  // it stands, so its order and repeated hours carry over to the report.
  for (const std::uint16_t h : hours ? *hours : store.requested_forecast_hours) {
    const auto it = store.hours.find(h);
    // An hour the store does not hold still gets a row, so the report has one entry for each hour
    // asked for.
    if (it == store.hours.end()) {
      auto empty = empty_report_hour(store.run, h, store.variables);
      if (!empty) return std::unexpected(empty.error());
      report.hours.push_back(std::move(*empty));
      continue;
    }
    const HourSamples samples = hour_samples_from_store_hour(it->second, point, best);
    std::optional<HourSamples> previous;
    // Hour 0 has no hour before it, and h - 1 cast back to 16 bits would look up 65535. When the
    // preceding hour is not stored, previous stays empty and build_report_hour receives a null
    // pointer.
    if (h > 0) {
      const auto p = store.hours.find(static_cast<std::uint16_t>(h - 1));
      if (p != store.hours.end()) previous = hour_samples_from_store_hour(p->second, point, best);
    }
    report.hours.push_back(
        build_report_hour(samples, previous ? &*previous : nullptr, store.variables, store.surface_thermo));
  }
  report.total_ms = elapsed_ms(start);
  return report;
}

}  // namespace corvane_products::point_timeseries
