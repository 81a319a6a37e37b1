#pragma once
// Finding complete ABI scans in the object store: the batch's newest complete scans over a look-back
// from now, and the native sequence's scans inside a time window (or a look-back), both retried as
// whole attempts. The clock, the pause between attempts and the line that announces a long pause are a
// seam, so tests run without waiting.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/notice.hpp"
#include "products/goes/store.hpp"

namespace corvane_products::satellite::batch {

struct DiscoveryClock {
  std::function<goes::UtcTime()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Where the line of a pause longer than `kSayPausesFrom` goes (standard error when empty).
  fetchcore::NoticeSink notices;
};

// The wall clock and a monotonic sleep that finishes its time when interrupted; lines to standard error.
const DiscoveryClock& system_discovery_clock();

// A pause between attempts longer than this says what it waits for, as the other long waits of a call
// do: a store that cannot be reached would otherwise keep a run silent for as long as its retries take.
inline constexpr std::chrono::milliseconds kSayPausesFrom{3000};

// "  GOES scan discovery: no complete scan yet (<last error>); waiting until <UTC> to look again, attempt
// <next> of <attempts> (retry_sleep_ms is <pause> ms)" and a line end.
std::string discovery_pause_line(std::string_view last_error, goes::UtcTime until, std::uint64_t next_attempt,
                                 std::uint64_t attempts, std::uint64_t pause_ms);

// "[1, 2, 3, 13]".
std::string format_channel_list(const std::vector<std::uint8_t>& channels);

// Whether a file's product belongs to the ABI product text (trimmed, upper-cased; a text ending in
// "M" also accepts its "M1" and "M2").
bool abi_product_matches(std::string_view file_product, std::string_view abi_product);

// Limits on the request fields that size discovery: past them a run would look back over years of
// listings or wait for hours between attempts. A look-back of one week, 20 retries, one minute of pause.
inline constexpr std::uint32_t kMaxLookbackHours = 168;
inline constexpr std::uint32_t kMaxDiscoveryRetries = 20;
inline constexpr std::uint64_t kMaxRetrySleepMs = 60'000;

// "<field> must be at most <limit>, got <value>" for the first field past its limit, else nothing.
std::optional<BoxedError> discovery_limits_error(std::uint32_t scan_lookback_hours, std::uint32_t discovery_retries,
                                                 std::uint64_t retry_sleep_ms,
                                                 std::optional<std::uint32_t> glm_lookback_hours = std::nullopt);

std::expected<std::vector<AbiScan>, BoxedError> discover_recent_complete_scans(
    const HttpClient& client, std::string_view bucket, std::string_view abi_product,
    const std::vector<std::uint8_t>& channels, std::uint32_t lookback_hours, std::uint32_t retries,
    std::uint64_t retry_sleep_ms, std::uint64_t count, const DiscoveryClock& clock = system_discovery_clock());

}  // namespace corvane_products::satellite::batch

namespace corvane_products::satellite::native_sequence {

// The request fields discovery reads.
struct DiscoveryRequest {
  std::optional<goes::UtcTime> start_time_utc;
  std::optional<goes::UtcTime> end_time_utc;
  std::uint32_t scan_lookback_hours = 6;
  std::uint64_t latest_count = 1;
  std::optional<std::uint64_t> min_step_minutes;
  std::uint32_t discovery_retries = 1;
  std::uint64_t retry_sleep_ms = 10'000;
};

goes::UtcTime floor_to_hour(goes::UtcTime time);

// The window an attempt searches: the request's own, or the look-back up to now.
struct DiscoveryWindow {
  goes::UtcTime start;
  goes::UtcTime end;
};
std::expected<DiscoveryWindow, batch::BoxedError> discovery_window(const DiscoveryRequest& request,
                                                                   goes::UtcTime now);

std::expected<std::vector<AbiScan>, batch::BoxedError> try_discover_scans(
    const batch::HttpClient& client, std::string_view bucket, std::string_view abi_product,
    const std::vector<std::uint8_t>& channels, const DiscoveryRequest& request,
    const batch::DiscoveryClock& clock = batch::system_discovery_clock());

std::expected<std::vector<AbiScan>, batch::BoxedError> discover_scans(
    const batch::HttpClient& client, std::string_view bucket, std::string_view abi_product,
    const std::vector<std::uint8_t>& channels, const DiscoveryRequest& request,
    const batch::DiscoveryClock& clock = batch::system_discovery_clock());

}  // namespace corvane_products::satellite::native_sequence
