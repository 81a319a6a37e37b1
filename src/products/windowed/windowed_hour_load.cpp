#include "products/windowed/windowed_hour_load.hpp"

#include <chrono>

#include "products/runtime/decoded_cache.hpp"
#include "products/windowed/windowed_decode.hpp"
#include "products/windowed/windowed_hours.hpp"

namespace corvane_products::windowed {
namespace {

using Clock = std::chrono::steady_clock;

// The hour and field a record of this fetched file must name (its grid is the record's own).
WindowedRecordIdentity expected_identity(const FetchedBundleBytes& fetched, std::string_view cache_name) {
  const auto& run = fetched.file.request.request;
  WindowedRecordIdentity id;
  id.model = std::string(corvane_core::slug(run.model));
  id.run_date = run.cycle.date_yyyymmdd;
  id.cycle_hour = run.cycle.hour_utc;
  id.forecast_hour = run.forecast_hour;
  id.field = std::string(cache_name);
  return id;
}

template <class T, class Decode>
WindowedHourLoad<T> load_hours(const LoadedBundleSet* set, const HrrrWindowedBatchRequest& request,
                               const WindowedHourSet& hours, WindowedFamily family, Decode decode) {
  const std::string product = windowed_surface_product(request.model);
  const std::string_view cache_name = windowed_input_cache_name(family);
  WindowedHourLoad<T> load;
  for (const std::uint16_t hour : hours) {
    const FetchedBundleBytes* fetched =
        set != nullptr ? lookup_planner_bundle_for_hour(*set, hour, product) : nullptr;
    if (fetched == nullptr) {
      load.decodes.insert_or_assign(hour, std::unexpected(planner_hour_failure_reason(set, hour, product)));
      continue;
    }
    load.fetch_ms += fetched->fetch_ms;
    const auto path = decode_cache_path(request.cache_root, fetched->file.request, cache_name);
    const WindowedRecordIdentity identity = expected_identity(*fetched, cache_name);
    const auto start = Clock::now();

    std::optional<std::expected<T, std::string>> outcome;
    if (request.use_cache) {
      // A record of another hour or field (copied or linked over this one) is set aside, never used.
      auto cached = load_cache_record<T>(
          path, [&identity](const T& record) { return same_hour_and_field(record.identity, identity); });
      if (!cached) {
        // The fetched bytes are in hand: an unreadable cache file only costs the decode.
        load.cache_notes.insert_or_assign(hour, cached.error().message());
      } else if (*cached) {
        outcome.emplace(std::move(**cached));
      }
    }
    if (!outcome) {
      outcome.emplace(decode(fetched->file.bytes(), hour));
      if (*outcome) {
        WindowedGrid grid = (*outcome)->identity.grid;
        (*outcome)->identity = identity;
        (*outcome)->identity.grid = std::move(grid);
      }
      if (*outcome && request.use_cache) {
        auto stored = store_cache_record(path, **outcome);
        if (!stored) load.cache_notes.insert_or_assign(hour, stored.error().message());
      }
    }
    load.decode_ms += elapsed_ms(start, Clock::now());
    load.hour_fetches.push_back(windowed_hour_fetch_info(*fetched, hour, product));
    load.decodes.insert_or_assign(hour, std::move(*outcome));
  }
  return load;
}

}  // namespace

WindowedHourLoad<HrrrApcpDecode> load_apcp_hours_from_plan(const LoadedBundleSet* set,
                                                           const HrrrWindowedBatchRequest& request,
                                                           const WindowedHourSet& hours) {
  return load_hours<HrrrApcpDecode>(
      set, request, hours, WindowedFamily::Precipitation,
      [](std::span<const std::uint8_t> bytes, std::uint16_t hour) { return decode_apcp_hour(bytes, hour); });
}

WindowedHourLoad<HrrrUhDecode> load_uh_hours_from_plan(const LoadedBundleSet* set,
                                                       const HrrrWindowedBatchRequest& request,
                                                       const WindowedHourSet& hours) {
  return load_hours<HrrrUhDecode>(
      set, request, hours, WindowedFamily::UpdraftHelicity,
      [](std::span<const std::uint8_t> bytes, std::uint16_t) { return decode_uh_hour(bytes); });
}

WindowedHourLoad<HrrrWind10mMaxDecode> load_wind10m_hours_from_plan(const LoadedBundleSet* set,
                                                                    const HrrrWindowedBatchRequest& request,
                                                                    const WindowedHourSet& hours) {
  return load_hours<HrrrWind10mMaxDecode>(
      set, request, hours, WindowedFamily::Wind10m,
      [](std::span<const std::uint8_t> bytes, std::uint16_t) { return decode_wind10m_hour(bytes); });
}

WindowedHourLoad<HrrrSurfaceSnapshotDecode> load_surface_snapshot_hours_from_plan(
    const LoadedBundleSet* set, const HrrrWindowedBatchRequest& request, const WindowedHourSet& hours) {
  return load_hours<HrrrSurfaceSnapshotDecode>(
      set, request, hours, WindowedFamily::Surface2m,
      [](std::span<const std::uint8_t> bytes, std::uint16_t) { return decode_surface_snapshot_hour(bytes); });
}

std::expected<WindowedHourLoad<HrrrApcpDecode>, std::string> load_apcp_fallback_hours(
    const LoadedBundleSet* set, const HrrrWindowedBatchRequest& request, const corvane_models::LatestRun& run,
    const WindowedHourSet& hours, const PlanFetcher& fetcher) {
  const std::string product = windowed_surface_product(run.model);
  WindowedHourSet fetched_already;
  WindowedHourSet rest;
  for (const std::uint16_t hour : hours) {
    if (set != nullptr && lookup_planner_bundle_for_hour(*set, hour, product) != nullptr) {
      fetched_already.insert(hour);
    } else {
      rest.insert(hour);
    }
  }
  WindowedHourLoad<HrrrApcpDecode> load;
  if (!fetched_already.empty()) load = load_apcp_hours_from_plan(set, request, fetched_already);
  if (rest.empty()) return load;

  WindowedHourSets sets;
  sets.apcp = rest;
  auto second = load_windowed_plan_for_hours(request, run, sets, fetcher);
  if (!second) return std::unexpected(std::move(second.error()));
  auto more = load_apcp_hours_from_plan(*second ? &**second : nullptr, request, rest);
  load.fetch_ms += more.fetch_ms;
  load.decode_ms += more.decode_ms;
  for (auto& fetch : more.hour_fetches) load.hour_fetches.push_back(std::move(fetch));
  for (auto& [hour, decoded] : more.decodes) load.decodes.insert_or_assign(hour, std::move(decoded));
  for (auto& [hour, note] : more.cache_notes) load.cache_notes.insert_or_assign(hour, std::move(note));
  return load;
}

}  // namespace corvane_products::windowed
