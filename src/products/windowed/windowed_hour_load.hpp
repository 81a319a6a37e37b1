#pragma once
// The per-hour loaders of the windowed inputs: for each asked hour, the hour's fetched file from the
// loaded plan, its decode record read from the checksummed cache file beside the fetched file
// ("{kind}.bin" in the fetch request's "decoded" folder) or decoded by the kind's rules and stored
// there, the hour's fetch record and the time spent. A loader never fails as a whole: each hour gets
// its record or its failure text.
//
// The cache never costs a decode: a cache file that cannot be read is a miss, and a record that
// cannot be stored is kept (the reason goes to `cache_notes`). A damaged or outdated file is moved
// aside by the decoded-field cache and the hour decoded afresh; so is a record whose grid is not the
// one its fetched file's messages state, the member that differs going to `cache_notes` and, as a
// cache warning, to the request's notice sink. With the cache off nothing is read, written or created.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "models/latest_run.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/runtime/plan_load.hpp"
#include "products/windowed/windowed_lane.hpp"
#include "products/windowed/windowed_plan.hpp"
#include "products/windowed/windowed_records.hpp"

namespace corvane_products::windowed {

template <class T>
struct WindowedHourLoad {
  std::uint64_t fetch_ms = 0;                           // fetch times of the files used, summed
  std::vector<HrrrWindowedHourFetchInfo> hour_fetches;  // one per hour with a fetched file, in hour order
  std::map<std::uint16_t, std::expected<T, std::string>> decodes;  // every asked hour
  std::uint64_t decode_ms = 0;                       // cache reads, decodes and cache writes, summed
  std::map<std::uint16_t, std::string> cache_notes;  // why an hour's cache file was not read or written
};

// The input family of a record kind.
template <class T>
struct WindowedKind;
template <>
struct WindowedKind<HrrrApcpDecode> {
  static constexpr WindowedFamily family = WindowedFamily::Precipitation;
};
template <>
struct WindowedKind<HrrrUhDecode> {
  static constexpr WindowedFamily family = WindowedFamily::UpdraftHelicity;
};
template <>
struct WindowedKind<HrrrWind10mMaxDecode> {
  static constexpr WindowedFamily family = WindowedFamily::Wind10m;
};
template <>
struct WindowedKind<HrrrSurfaceSnapshotDecode> {
  static constexpr WindowedFamily family = WindowedFamily::Surface2m;
};

// One hour of one kind from its fetched file: the record read from the cache or decoded, or the
// hour's failure text; the time spent; why the cache file could not be read; and, for a record
// decoded afresh with the cache on, the file it belongs in. The caller stores it (at once, or on a
// writer off its own path).
template <class T>
struct WindowedHourRecord {
  std::expected<T, std::string> entry = std::unexpected(std::string());
  std::uint64_t decode_ms = 0;
  std::optional<std::string> cache_note;
  std::optional<std::filesystem::path> store_to;
};
// `prehashed`, when set, is the hour's cache file hashed ahead (prehash_cache_files); `spares`, when
// set, gives the memory of the value lists of a record read from it.
template <class T>
WindowedHourRecord<T> load_windowed_hour(const FetchedBundleBytes& fetched,
                                         const HrrrWindowedBatchRequest& request, std::uint16_t hour,
                                         PrehashedCacheFile* prehashed = nullptr,
                                         ValueListSpares* spares = nullptr);

// Stores a record decoded afresh in its cache file, the values written from where they lie in it.
template <class T>
std::expected<void, RuntimeError> store_windowed_hour(const std::filesystem::path& path, const T& record) {
  std::vector<std::uint8_t> small;
  const auto pieces = payload_pieces(record, small);
  return store_cache_pieces(path, pieces);
}

// `set` is the loaded plan (null when planning produced nothing); the request gives the model, the
// cache root and the use-cache flag.
WindowedHourLoad<HrrrApcpDecode> load_apcp_hours_from_plan(const LoadedBundleSet* set,
                                                           const HrrrWindowedBatchRequest& request,
                                                           const WindowedHourSet& hours);
WindowedHourLoad<HrrrUhDecode> load_uh_hours_from_plan(const LoadedBundleSet* set,
                                                       const HrrrWindowedBatchRequest& request,
                                                       const WindowedHourSet& hours);
WindowedHourLoad<HrrrWind10mMaxDecode> load_wind10m_hours_from_plan(const LoadedBundleSet* set,
                                                                    const HrrrWindowedBatchRequest& request,
                                                                    const WindowedHourSet& hours);
WindowedHourLoad<HrrrSurfaceSnapshotDecode> load_surface_snapshot_hours_from_plan(
    const LoadedBundleSet* set, const HrrrWindowedBatchRequest& request, const WindowedHourSet& hours);

// APCP hours beyond the first plan: those the given set already fetched are decoded from it, the
// rest are planned, fetched and loaded on their own. The error is that second plan's fetch or load
// error; per-hour problems stay per hour.
std::expected<WindowedHourLoad<HrrrApcpDecode>, std::string> load_apcp_fallback_hours(
    const LoadedBundleSet* set, const HrrrWindowedBatchRequest& request, const corvane_models::LatestRun& run,
    const WindowedHourSet& hours, const PlanFetcher& fetcher = {});

}  // namespace corvane_products::windowed
