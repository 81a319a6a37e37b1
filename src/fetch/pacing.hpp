#pragma once

// Pacing of requests to the NOMADS service, shared by every thread and process of the machine
// through a small state file guarded by an exclusively created lock file, and the optional
// JSON-lines request log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fetch/http.hpp"
#include "fetch/notice.hpp"

namespace fetchcore {

// Host name of the NOMADS data service. A URL is a NOMADS URL when its text contains it anywhere.
inline constexpr std::string_view kNomadsHost = "nomads.ncep.noaa.gov";

bool is_nomads_url(std::string_view url);

inline constexpr std::chrono::milliseconds kDefaultNomadsMinInterval{2500};
inline constexpr std::chrono::milliseconds kDefaultNomadsCooldown{900000};

using NomadsMillis = unsigned __int128;

// Content of the state file: wall-clock milliseconds since the epoch, 0 for never / none.
struct NomadsRateState {
  NomadsMillis last_request_ms = 0;
  NomadsMillis cooldown_until_ms = 0;
  friend bool operator==(const NomadsRateState&, const NomadsRateState&) = default;
};

// Holds the lock file it created; dropping it deletes that file.
class NomadsRateLock {
 public:
  explicit NomadsRateLock(std::filesystem::path path) : path_(std::move(path)) {}
  NomadsRateLock(NomadsRateLock&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  NomadsRateLock& operator=(NomadsRateLock&& other) noexcept;
  NomadsRateLock(const NomadsRateLock&) = delete;
  NomadsRateLock& operator=(const NomadsRateLock&) = delete;
  ~NomadsRateLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Returns when a NOMADS request to `url` may be sent; at once for other URLs. Pacing that cannot
// work as it should (state not writable, lock not taken) is reported as a notice ("  NOMADS pacing
// degraded: ...", standard error without a sink) and the request goes on. A wait of more than a few
// seconds (a cooldown, the turns of this process's requests ahead) says once what it waits for and
// until when, in UTC, and which setting sets its length. A state path
// that would be its own lock file is refused, and so is the request when the user asks to stop while
// it waits (the wait asks `interrupt_requested()` every tenth of a second): the text says why, and
// the request must not be sent. A stopped wait leaves the state as it found it.
std::optional<std::string> pace_request(std::string_view url, const NoticeSink* notices = nullptr);
// Starts a cooldown for a NOMADS URL (nothing for other URLs) unless one is running.
void mark_nomads_rate_limited(std::string_view url, std::string_view reason,
                              const NoticeSink* notices = nullptr);
// True for a NOMADS URL whose failure text contains "missing a location header".
bool is_probable_nomads_rate_limit(std::string_view url, const HttpFailure& failure);
// Appends one line to CORVANE_NOMADS_REQUEST_LOG when that variable is set.
void log_nomads_event(std::string_view url, std::string_view kind, std::string_view status,
                      std::optional<std::uint64_t> elapsed_ms);

// A duration in ms from the environment: unsigned decimal (optional "+"); absent, malformed or 0
// gives the default.
std::chrono::milliseconds env_duration_ms(const char* name, std::chrono::milliseconds fallback);
// CORVANE_NOMADS_RATE_STATE, else "corvane-{uid}/corvane_nomads_rate_limit.state" in TMPDIR (or
// /tmp): a folder of the user's own.
std::filesystem::path nomads_state_path();
NomadsRateState read_nomads_state(const std::filesystem::path& state_path);
// Tolerant reader of the state file's text.
NomadsRateState parse_nomads_state(std::string_view text);
std::error_code write_nomads_state(const std::filesystem::path& state_path, NomadsMillis last_request_ms,
                                   NomadsMillis cooldown_until_ms);
std::optional<NomadsRateLock> acquire_nomads_rate_lock(const std::filesystem::path& state_path);
// The same, saying in `why` why no lock was taken.
std::optional<NomadsRateLock> acquire_nomads_rate_lock(const std::filesystem::path& state_path,
                                                       std::string* why);

// Companion file of the state file: the state path with the extension "lock".
std::filesystem::path nomads_lock_path(const std::filesystem::path& state_path);

// One request log line, line feed included.
std::string nomads_log_line(std::uint64_t ts_ms, long pid, std::string_view url, std::string_view kind,
                            std::string_view status, std::optional<std::uint64_t> elapsed_ms);

}  // namespace fetchcore
