/*
 * Turns hourly object listings into complete ABI scans: groups of files with the same start and
 * product that hold every wanted channel. Both searches take the same path: list an hour, filter
 * and group its objects, build scans from the complete groups, and return them oldest first. One
 * search steps back from now, the other covers a window taken from the request or from a
 * look-back. A retry loop around each repeats the whole attempt with a pause in between, and every
 * attempt starts with empty groups, so nothing listed in a failed attempt is carried over.
 */
#include "products/goes/discovery.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/interrupt.hpp"

namespace corvane_products::satellite::batch {

namespace {

using std::chrono::duration_cast;

// Only ASCII letters change, whatever the locale, so product texts that differ in case or outer
// blanks compare equal.
std::string upper_trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kBlank);
  // Text that is empty or all blanks must leave here, because substr throws when it is given npos
  // as a position.
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The whole days are split off first and the remainder gives the clock fields. Fractions of a
// second are dropped: a start of 2024-03-05 06:07:08.9 gives 20240305T060708Z.
std::string format_start(goes::UtcTime start) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(start);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{seconds - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// Kept objects of one search, by (scan start, file product) then channel. The product is part of
// the key so that the two mesoscale sectors, which share a folder and often a start, never mix.
using Groups = std::map<std::pair<goes::UtcTime, std::string>, std::map<std::uint8_t, S3Object>>;

// The tests a listed file must pass. The product view and the channel reference borrow from the
// caller, so a filter must not outlive the search that builds it.
struct Filter {
  std::string_view abi_product;
  const std::vector<std::uint8_t>& channels;
  // Both ends count as inside. Empty in the look-back of `try_recent`, where the choice of listed
  // hours is the only limit on time.
  std::optional<std::pair<goes::UtcTime, goes::UtcTime>> window;
};

// Sorts one listing into the groups and is called once per hour on the same groups. A file that
// fails a test is passed over without an error. Kept objects are moved out, so `listed` is not to
// be read afterwards.
void add_listed(Groups& groups, std::vector<S3Object>& listed, const Filter& filter) {
  for (S3Object& object : listed) {
    if (!object.key.ends_with(".nc")) continue;
    // A key without a slash is taken whole: rfind gives npos, and npos + 1 wraps to 0.
    const std::string_view name = std::string_view(object.key).substr(object.key.rfind('/') + 1);
    auto parsed = goes::parse_goes_abi_filename(name);
    if (!parsed) continue;
    // Only the scan start is tested, so a scan that begins inside the window and ends after it is
    // kept.
    if (filter.window && (parsed->start < filter.window->first || parsed->start > filter.window->second)) continue;
    if (!abi_product_matches(parsed->product, filter.abi_product)) continue;
    if (!parsed->channel ||
        std::find(filter.channels.begin(), filter.channels.end(), *parsed->channel) == filter.channels.end()) {
      continue;
    }
    // The normalised product keeps different spellings in one group. When two files share start,
    // product and channel, the one listed later replaces the earlier one.
    groups[{parsed->start, upper_trimmed(parsed->product)}].insert_or_assign(*parsed->channel, std::move(object));
  }
}

// The scan of a group holding every wanted channel, or nothing.
std::optional<AbiScan> complete_scan(const Groups::value_type& group, std::string_view abi_product,
                                     const std::vector<std::uint8_t>& channels) {
  const auto& [key, objects] = group;
  // One missing channel rejects the whole group. Since `add_listed` admits wanted channels only, a
  // group that passes holds exactly the wanted set.
  for (const std::uint8_t channel : channels) {
    if (!objects.contains(channel)) return std::nullopt;
  }
  AbiScan scan;
  scan.scan_time = key.first;
  // The start serves as the lowest possible end. The loop below raises it to the latest end among
  // the files, so files ending at 12:03:50 and 12:03:55 give 12:03:55.
  scan.scan_end_time = key.first;
  std::optional<std::string> satellite;
  for (const auto& [channel, object] : objects) {
    const std::string_view name = std::string_view(object.key).substr(object.key.rfind('/') + 1);
    auto parsed = goes::parse_goes_abi_filename(name);
    if (!parsed) continue;
    scan.scan_end_time = std::max(scan.scan_end_time, parsed->end);
    // The map runs by channel number, so the name comes from the lowest channel whose file name
    // parses.
    if (!satellite) satellite = parsed->satellite.as_str();
  }
  scan.channels = objects;
  scan.scan_id = fmt::format("{}_{}_{}", satellite.value_or(""), abi_product, format_start(key.first));
  return scan;
}

std::expected<std::vector<AbiScan>, BoxedError> try_recent(const HttpClient& client, std::string_view bucket,
                                                           std::string_view abi_product,
                                                           const std::vector<std::uint8_t>& channels,
                                                           std::uint32_t lookback_hours, std::uint64_t count,
                                                           goes::UtcTime now) {
  // Shared by all hours of the attempt, so files of one scan still meet when they are listed under
  // different hours.
  Groups groups;
  const Filter filter{abi_product, channels, std::nullopt};
  // A look-back of 3 at 14:20 asks for the prefixes of 14:20, 13:20 and 12:20. A look-back of 0 is
  // treated as 1, so the current hour is listed in any case. A single failed listing ends the
  // attempt.
  for (std::uint32_t k = 0; k < std::max<std::uint32_t>(lookback_hours, 1); ++k) {
    auto listed = list_s3_objects(client, bucket, goes_hour_prefix(abi_product, now - std::chrono::hours(k)));
    if (!listed) return std::unexpected(std::move(listed.error()));
    add_listed(groups, *listed, filter);
  }
  std::vector<AbiScan> scans;
  // The groups are ordered by start, so the backward walk meets the newest first and stops once
  // `count` scans are complete. Incomplete groups are not counted: if the newest still lacks a
  // channel, a count of 1 gives the newest complete scan before it.
  for (auto it = groups.rbegin(); it != groups.rend() && scans.size() < count; ++it) {
    if (auto scan = complete_scan(*it, abi_product, channels)) scans.push_back(std::move(*scan));
  }
  if (scans.empty()) {
    return std::unexpected(boxed_error("listed recent ABI hours but did not find a complete channel set"));
  }
  // The walk collected the scans newest first; the result is returned oldest first.
  std::stable_sort(scans.begin(), scans.end(),
                   [](const AbiScan& a, const AbiScan& b) { return a.scan_time < b.scan_time; });
  return scans;
}

// The pause after a failed attempt (`attempt` counted from 0) when another one follows, announced
// when it is long. None once the user asked to stop: the attempt that follows ends at once, and a
// line about waiting would be the last thing the interrupted run said.
void pause_between_attempts(const DiscoveryClock& clock, std::string_view last_error, std::uint64_t attempt,
                            std::uint64_t retries, std::uint64_t pause_ms) {
  // With `retries` at 1 only attempt 0 is followed by a pause, and a long pause is then announced
  // as attempt 2 of 2.
  if (attempt >= retries || pause_ms == 0 || corvane_core::interrupt_requested()) return;
  const std::chrono::milliseconds pause(pause_ms);
  // A pause of exactly 3000 ms stays silent; 3001 ms is announced.
  if (pause > kSayPausesFrom) {
    fetchcore::notify(&clock.notices,
                      discovery_pause_line(last_error, clock.now() + pause, attempt + 2, retries + 1, pause_ms));
  }
  clock.sleep(pause);
}

}  // namespace

// Built on first use, which C++ makes thread-safe for a local static, and alive until the program
// ends, so the reference can serve as a default argument. A clock put in its place needs both
// `now` and `sleep` set, since calling an empty std::function throws.
const DiscoveryClock& system_discovery_clock() {
  static const DiscoveryClock clock{
      [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); },
      [](std::chrono::milliseconds pause) {
        // A user's Ctrl-C ends the pause; the next listing then stops at once.
        (void)corvane_core::sleep_unless_interrupted(pause);
      },
      {}};
  return clock;
}

// The time is cut to whole seconds before formatting, because a nanosecond time would print a
// fraction after the seconds.
std::string discovery_pause_line(std::string_view last_error, goes::UtcTime until, std::uint64_t next_attempt,
                                 std::uint64_t attempts, std::uint64_t pause_ms) {
  return fmt::format(
      "  GOES scan discovery: no complete scan yet ({}); waiting until {:%Y-%m-%d %H:%M:%S} UTC to look again, "
      "attempt {} of {} (retry_sleep_ms is {} ms)\n",
      last_error, std::chrono::floor<std::chrono::seconds>(until), next_attempt, attempts, pause_ms);
}

// fmt prints an 8-bit unsigned value as a number, not as a character. An empty list gives "[]".
std::string format_channel_list(const std::vector<std::uint8_t>& channels) {
  std::string out = "[";
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}", channels[i]);
  }
  return out + "]";
}

// The wider match works one way only: a request for ABI-L2-CMIPM takes files of ABI-L2-CMIPM1 and
// ABI-L2-CMIPM2, while a request for ABI-L2-CMIPM1 takes files of neither of the other two.
bool abi_product_matches(std::string_view file_product, std::string_view abi_product) {
  const std::string p = upper_trimmed(file_product);
  const std::string w = upper_trimmed(abi_product);
  if (p == w) return true;
  return w.ends_with('M') && (p == w + "1" || p == w + "2");
}

// Runs `try_recent` up to `retries` + 1 times and returns the first success. Any error leads to
// another try, a failed listing as much as a missing channel, and only the last message reaches
// the caller. The clock is read again for each attempt, so the look-back moves on with the pauses.
std::expected<std::vector<AbiScan>, BoxedError> discover_recent_complete_scans(
    const HttpClient& client, std::string_view bucket, std::string_view abi_product,
    const std::vector<std::uint8_t>& channels, std::uint32_t lookback_hours, std::uint32_t retries,
    std::uint64_t retry_sleep_ms, std::uint64_t count, const DiscoveryClock& clock) {
  std::string last_error;
  // The counter is wider than `retries`, so the loop ends even when `retries` is the largest
  // 32-bit value.
  for (std::uint64_t attempt = 0; attempt <= retries; ++attempt) {
    auto scans = try_recent(client, bucket, abi_product, channels, lookback_hours, std::max<std::uint64_t>(count, 1),
                            clock.now());
    if (scans) return scans;
    last_error = std::move(scans.error().message);
    pause_between_attempts(clock, last_error, attempt, retries, retry_sleep_ms);
  }
  return std::unexpected(boxed_error(fmt::format("no complete GOES ABI scan found for {} channels {}: {}", abi_product,
                                                 format_channel_list(channels), last_error)));
}

// The limits themselves are allowed: a look-back of 168 hours passes and 169 is refused. An absent
// GLM look-back is not tested. The searches in this file do not apply these limits themselves.
std::optional<BoxedError> discovery_limits_error(std::uint32_t scan_lookback_hours, std::uint32_t discovery_retries,
                                                 std::uint64_t retry_sleep_ms,
                                                 std::optional<std::uint32_t> glm_lookback_hours) {
  const auto over = [](std::string_view field, std::uint64_t limit, std::uint64_t got) {
    return boxed_error(fmt::format("{} must be at most {}, got {}", field, limit, got));
  };
  if (scan_lookback_hours > kMaxLookbackHours) return over("scan_lookback_hours", kMaxLookbackHours, scan_lookback_hours);
  if (glm_lookback_hours && *glm_lookback_hours > kMaxLookbackHours) {
    return over("glm_lookback_hours", kMaxLookbackHours, *glm_lookback_hours);
  }
  if (discovery_retries > kMaxDiscoveryRetries) return over("discovery_retries", kMaxDiscoveryRetries, discovery_retries);
  if (retry_sleep_ms > kMaxRetrySleepMs) return over("retry_sleep_ms", kMaxRetrySleepMs, retry_sleep_ms);
  return std::nullopt;
}

}  // namespace corvane_products::satellite::batch

namespace corvane_products::satellite::native_sequence {

using batch::BoxedError;
using batch::boxed_error;

// Rounds down for times before 1970 as well, where a plain duration cast would round toward zero.
goes::UtcTime floor_to_hour(goes::UtcTime time) {
  return std::chrono::floor<std::chrono::hours>(time);
}

// Two given ends take priority over the look-back, and one end alone is an error, not a half-open
// window. A look-back of 0 becomes one hour, so the window is not empty.
std::expected<DiscoveryWindow, BoxedError> discovery_window(const DiscoveryRequest& request, goes::UtcTime now) {
  if (request.start_time_utc && request.end_time_utc) {
    if (*request.end_time_utc < *request.start_time_utc) {
      return std::unexpected(boxed_error("--end must be after --start"));
    }
    return DiscoveryWindow{*request.start_time_utc, *request.end_time_utc};
  }
  if (request.start_time_utc || request.end_time_utc) {
    return std::unexpected(boxed_error("provide both start_time_utc and end_time_utc, or neither"));
  }
  const auto hours = std::max<std::uint32_t>(request.scan_lookback_hours, 1);
  return DiscoveryWindow{now - std::chrono::hours(hours), now};
}

// One attempt over the window. Its order matters: scans are sorted, then thinned to the minimum
// step, then cut to the latest count, so the count applies to scans that are already spaced out.
std::expected<std::vector<AbiScan>, BoxedError> try_discover_scans(const batch::HttpClient& client,
                                                                   std::string_view bucket,
                                                                   std::string_view abi_product,
                                                                   const std::vector<std::uint8_t>& channels,
                                                                   const DiscoveryRequest& request,
                                                                   const batch::DiscoveryClock& clock) {
  auto window = discovery_window(request, clock.now());
  if (!window) return std::unexpected(std::move(window.error()));
  batch::Groups groups;
  const batch::Filter filter{abi_product, channels, std::pair{window->start, window->end}};
  const goes::UtcTime last_hour = floor_to_hour(window->end);
  // Steps through whole hours, the last included: a window from 10:40 to 12:05 lists 10:00, 11:00
  // and 12:00. Without flooring the start, the steps would be 10:40 and 11:40, and the 12:00 hour
  // would be missed.
  for (goes::UtcTime hour = floor_to_hour(window->start); hour <= last_hour; hour += std::chrono::hours(1)) {
    auto listed = list_s3_objects(client, bucket, batch::goes_hour_prefix(abi_product, hour));
    if (!listed) return std::unexpected(std::move(listed.error()));
    batch::add_listed(groups, *listed, filter);
  }
  std::vector<AbiScan> scans;
  for (const auto& group : groups) {
    if (auto scan = batch::complete_scan(group, abi_product, channels)) scans.push_back(std::move(*scan));
  }
  std::stable_sort(scans.begin(), scans.end(),
                   [](const AbiScan& a, const AbiScan& b) { return a.scan_time < b.scan_time; });
  if (request.min_step_minutes && *request.min_step_minutes != 0 && !scans.empty()) {
    const auto step = std::chrono::minutes(
        std::min<std::uint64_t>(*request.min_step_minutes, std::numeric_limits<std::uint32_t>::max()));
    std::vector<AbiScan> kept;
    // Each scan is measured against the last one kept, not against its neighbour. With a step of
    // 10 minutes, starts at minutes 0, 5, 10 and 15 leave 0 and 10.
    for (AbiScan& scan : scans) {
      if (kept.empty() || scan.scan_time - kept.back().scan_time >= step) kept.push_back(std::move(scan));
    }
    scans = std::move(kept);
  }
  // The latest count applies to a look-back only; an explicit window returns every scan that is
  // left. Erasing from the front keeps the newest ones, and a count of 0 keeps one.
  if (!request.start_time_utc && !request.end_time_utc) {
    const auto keep = static_cast<std::size_t>(std::max<std::uint64_t>(request.latest_count, 1));
    if (scans.size() > keep) scans.erase(scans.begin(), scans.end() - static_cast<std::ptrdiff_t>(keep));
  }
  if (scans.empty()) {
    return std::unexpected(boxed_error("listed ABI hours but found no complete scan/channel groups"));
  }
  return scans;
}

// Retries `try_discover_scans` and puts the product and channels in front of the last error. Each
// attempt works out its window again, so a look-back ends at the time of that attempt.
std::expected<std::vector<AbiScan>, BoxedError> discover_scans(const batch::HttpClient& client,
                                                               std::string_view bucket, std::string_view abi_product,
                                                               const std::vector<std::uint8_t>& channels,
                                                               const DiscoveryRequest& request,
                                                               const batch::DiscoveryClock& clock) {
  const auto final_error = [&](const std::string& last) {
    return std::unexpected(boxed_error(fmt::format("no complete GOES ABI scans found for {} channels {}: {}",
                                                   abi_product, batch::format_channel_list(channels), last)));
  };
  // A window the request gets wrong stays wrong: report it without retrying or pausing.
  if (auto window = discovery_window(request, clock.now()); !window) return final_error(window.error().message);
  std::string last_error;
  for (std::uint64_t attempt = 0; attempt <= request.discovery_retries; ++attempt) {
    auto scans = try_discover_scans(client, bucket, abi_product, channels, request, clock);
    if (scans) return scans;
    last_error = std::move(scans.error().message);
    batch::pause_between_attempts(clock, last_error, attempt, request.discovery_retries, request.retry_sleep_ms);
  }
  return final_error(last_error);
}

}  // namespace corvane_products::satellite::native_sequence
