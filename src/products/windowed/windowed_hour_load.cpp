#include "products/windowed/windowed_hour_load.hpp"

#include <chrono>
#include <type_traits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "io/fetch_cache.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/windowed/windowed_decode.hpp"
#include "products/windowed/windowed_hours.hpp"

namespace corvane_products::windowed {
namespace {

using Clock = std::chrono::steady_clock;

// The SHA-256 of the whole fetched file: the cache's when it took the file, else of the bytes held.
std::string source_digest(const FetchedModelFile& file) {
  if (file.whole_file) return file.whole_file->sha256;
  if (!file.fetched.bytes_sha256.empty()) return file.fetched.bytes_sha256;
  return corvane_io::cache::sha256_hex(file.bytes());
}

// The hour, field and (for a record read or written) fetched file a record of these bytes must name;
// its grid is the record's own.
WindowedRecordIdentity expected_identity(const FetchedBundleBytes& fetched, std::string_view cache_name,
                                         bool cached) {
  const auto& run = fetched.file.request.request;
  WindowedRecordIdentity id;
  id.model = std::string(corvane_core::slug(run.model));
  id.run_date = run.cycle.date_yyyymmdd;
  id.cycle_hour = run.cycle.hour_utc;
  id.forecast_hour = run.forecast_hour;
  id.field = std::string(cache_name);
  if (cached) id.source_sha256 = source_digest(fetched.file);
  return id;
}

template <class T>
std::expected<T, std::string> decode_kind(std::span<const std::uint8_t> bytes, std::uint16_t hour) {
  if constexpr (std::is_same_v<T, HrrrApcpDecode>) {
    return decode_apcp_hour(bytes, hour);
  } else if constexpr (std::is_same_v<T, HrrrUhDecode>) {
    return decode_uh_hour(bytes);
  } else if constexpr (std::is_same_v<T, HrrrWind10mMaxDecode>) {
    return decode_wind10m_hour(bytes);
  } else {
    return decode_surface_snapshot_hour(bytes);
  }
}

// The grid a decode of the bytes would give the kind's record (see apcp_hour_grid).
template <class T>
std::optional<WindowedGrid> stated_grid(std::span<const std::uint8_t> bytes, std::uint16_t hour) {
  if constexpr (std::is_same_v<T, HrrrApcpDecode>) {
    return apcp_hour_grid(bytes, hour);
  } else if constexpr (std::is_same_v<T, HrrrUhDecode>) {
    return uh_hour_grid(bytes);
  } else if constexpr (std::is_same_v<T, HrrrWind10mMaxDecode>) {
    return wind10m_hour_grid(bytes);
  } else {
    return surface_snapshot_hour_grid(bytes);
  }
}

template <class T>
WindowedHourLoad<T> load_hours(const LoadedBundleSet* set, const HrrrWindowedBatchRequest& request,
                               const WindowedHourSet& hours) {
  const std::string product = windowed_surface_product(request.model);
  WindowedHourLoad<T> load;
  for (const std::uint16_t hour : hours) {
    const FetchedBundleBytes* fetched =
        set != nullptr ? lookup_planner_bundle_for_hour(*set, hour, product) : nullptr;
    if (fetched == nullptr) {
      load.decodes.insert_or_assign(hour, std::unexpected(planner_hour_failure_reason(set, hour, product)));
      continue;
    }
    load.fetch_ms += fetched->fetch_ms;
    auto one = load_windowed_hour<T>(*fetched, request, hour);
    const auto start = Clock::now();
    if (one.store_to) {
      auto stored = store_windowed_hour(*one.store_to, *one.entry);
      if (!stored) one.cache_note = stored.error().message();
    }
    load.decode_ms += one.decode_ms + elapsed_ms(start, Clock::now());
    if (one.cache_note) load.cache_notes.insert_or_assign(hour, std::move(*one.cache_note));
    load.hour_fetches.push_back(windowed_hour_fetch_info(*fetched, hour, product));
    load.decodes.insert_or_assign(hour, std::move(one.entry));
  }
  return load;
}

}  // namespace

template <class T>
WindowedHourRecord<T> load_windowed_hour(const FetchedBundleBytes& fetched,
                                         const HrrrWindowedBatchRequest& request, std::uint16_t hour,
                                         PrehashedCacheFile* prehashed, ValueListSpares* spares) {
  const std::string_view cache_name = windowed_input_cache_name(WindowedKind<T>::family);
  const auto path = decode_cache_path(request.cache_root, fetched.file.request, cache_name);
  const auto start = Clock::now();
  const WindowedRecordIdentity identity = expected_identity(fetched, cache_name, request.use_cache);
  WindowedHourRecord<T> out;
  std::optional<std::expected<T, std::string>> outcome;
  if (request.use_cache) {
    // A record of another hour or field (copied or linked over this one), or one decoded from other
    // bytes of this hour (the file fetched again after the provider re-issued it), is set aside and
    // the hour decoded again. So is a record of this hour's bytes whose grid is not the one their
    // messages state (written by a decoder that described grids otherwise): held to its window, it
    // would block the window's maps on every run. Its replacement states that grid, so a record is
    // set aside for it once. Bytes that state no grid (no file, no field to take) leave the record
    // as it is: a decode of them has nothing better to give.
    std::optional<std::string> grid_differs;
    const auto belongs = [&](const T& record) {
      if (!same_source_hour_and_field(record.identity, identity)) return false;
      const auto stated = stated_grid<T>(fetched.file.bytes(), hour);
      if (!stated) return true;
      grid_differs = grid_difference(record.identity.grid, *stated);
      return !grid_differs;
    };
    auto cached = load_cache_record<T>(path, belongs, prehashed, spares);
    if (!cached) {
      // The fetched bytes are in hand: an unreadable cache file only costs the decode.
      out.cache_note = cached.error().message();
    } else if (*cached) {
      outcome.emplace(std::move(**cached));
    } else if (grid_differs) {
      // Said on the terminal too: the note reaches no report, and a decoder that wrote such records
      // is worth knowing of.
      out.cache_note = fmt::format("{} set aside: its grid is not the one the hour's file states ({})",
                                   corvane_core::debug_quote(path.native()), *grid_differs);
      if (request.notices) request.notices(fetchcore::cache_warning(*out.cache_note));
    }
  }
  if (!outcome) {
    outcome.emplace(decode_kind<T>(fetched.file.bytes(), hour));
    if (*outcome) {
      WindowedGrid grid = (*outcome)->identity.grid;
      (*outcome)->identity = identity;
      (*outcome)->identity.grid = std::move(grid);
      if (request.use_cache) out.store_to = path;
    }
  }
  out.entry = std::move(*outcome);
  out.decode_ms = elapsed_ms(start, Clock::now());
  return out;
}

template WindowedHourRecord<HrrrApcpDecode> load_windowed_hour(const FetchedBundleBytes&,
                                                               const HrrrWindowedBatchRequest&, std::uint16_t,
                                                               PrehashedCacheFile*, ValueListSpares*);
template WindowedHourRecord<HrrrUhDecode> load_windowed_hour(const FetchedBundleBytes&,
                                                             const HrrrWindowedBatchRequest&, std::uint16_t,
                                                             PrehashedCacheFile*, ValueListSpares*);
template WindowedHourRecord<HrrrWind10mMaxDecode> load_windowed_hour(const FetchedBundleBytes&,
                                                                     const HrrrWindowedBatchRequest&,
                                                                     std::uint16_t, PrehashedCacheFile*,
                                                                     ValueListSpares*);
template WindowedHourRecord<HrrrSurfaceSnapshotDecode> load_windowed_hour(const FetchedBundleBytes&,
                                                                          const HrrrWindowedBatchRequest&,
                                                                          std::uint16_t, PrehashedCacheFile*,
                                                                          ValueListSpares*);

WindowedHourLoad<HrrrApcpDecode> load_apcp_hours_from_plan(const LoadedBundleSet* set,
                                                           const HrrrWindowedBatchRequest& request,
                                                           const WindowedHourSet& hours) {
  return load_hours<HrrrApcpDecode>(set, request, hours);
}

WindowedHourLoad<HrrrUhDecode> load_uh_hours_from_plan(const LoadedBundleSet* set,
                                                       const HrrrWindowedBatchRequest& request,
                                                       const WindowedHourSet& hours) {
  return load_hours<HrrrUhDecode>(set, request, hours);
}

WindowedHourLoad<HrrrWind10mMaxDecode> load_wind10m_hours_from_plan(const LoadedBundleSet* set,
                                                                    const HrrrWindowedBatchRequest& request,
                                                                    const WindowedHourSet& hours) {
  return load_hours<HrrrWind10mMaxDecode>(set, request, hours);
}

WindowedHourLoad<HrrrSurfaceSnapshotDecode> load_surface_snapshot_hours_from_plan(
    const LoadedBundleSet* set, const HrrrWindowedBatchRequest& request, const WindowedHourSet& hours) {
  return load_hours<HrrrSurfaceSnapshotDecode>(set, request, hours);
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
