#pragma once
// The cached fetch: every model file (or byte-range subset) downloaded once per machine, stored as
// `fetch.grib2` with its `fetch_meta.json` record (request, origin, length and SHA-256 digest),
// checked against the digest whenever it is read back, and shared by concurrent processes through
// the entry's lock file.
//
// Readers take no lock. A pair that does not form a valid entry is moved aside, except while
// another process holds the entry's lock: then the pair may be a writer's half-finished work (the
// image is written before its record), so it only counts as a miss. The lock holder refreshes the
// lock file while it works, so a long download is never mistaken for an abandoned one, and removes
// the file on release only while it is still its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/ids.hpp"
#include "fetch/notice.hpp"
#include "io/fetch.hpp"
#include "io/fetch_cache.hpp"
#include "io/fetch_types.hpp"
#include "io/io_error.hpp"

namespace corvane_io {

struct CachedFetchResult {
  FetchResult result;
  std::filesystem::path bytes_path;     // the entry's fetch.grib2 (the archive file for archive sources)
  std::filesystem::path metadata_path;  // the entry's fetch_meta.json
  bool cache_hit = false;
  // The SHA-256 of `result.bytes` when the cache took it (storing or checking the entry), so a
  // reader that names the file need not hash it again; empty otherwise.
  std::string bytes_sha256;

  friend bool operator==(const CachedFetchResult&, const CachedFetchResult&) = default;
};

// The one road to a model file: a valid cached entry when there is one, else a download stored
// under the entry's lock. Archive sources bypass the cache; with the cache off nothing is written.
std::expected<CachedFetchResult, IoError> fetch_bytes_with_cache(const FetchContext& context,
                                                                 const FetchRequest& request,
                                                                 const std::filesystem::path& cache_root,
                                                                 bool use_cache);

namespace cache {

// Writes the image, then its record (schema 2), and hands the result on (moved in, the image is
// not copied). `cache_hit` is false.
std::expected<CachedFetchResult, IoError> store_cached_fetch(const std::filesystem::path& root,
                                                             const FetchRequest& request, FetchResult result);

// A fetch cache entry's image hashed ahead of its load (several images side by side, away from the
// fetches), with the image's stamp when it was hashed.
struct FetchDigestAhead {
  std::filesystem::path bytes_path;
  FileStamp stamp;
  std::string sha256;  // 64 lower-case hex digits
};

// While it lives, loads of entries on this thread take the digest of `ahead` (when set) for its
// image instead of hashing the bytes again, as long as the image read is the file hashed, unchanged
// since (the same stamp). Scopes nest; the previous one is in force again afterwards.
class ScopedFetchDigestAhead {
 public:
  explicit ScopedFetchDigestAhead(const FetchDigestAhead* ahead);
  ~ScopedFetchDigestAhead();
  ScopedFetchDigestAhead(const ScopedFetchDigestAhead&) = delete;
  ScopedFetchDigestAhead& operator=(const ScopedFetchDigestAhead&) = delete;

 private:
  const FetchDigestAhead* previous_;
};

// The entry of the request when it is complete, decodable and valid for it; never an error.
std::optional<CachedFetchResult> load_cached_fetch(const std::filesystem::path& root,
                                                   const FetchRequest& request);

// Forecast hour (unless the SREF all-hours rule exempts it), model, cycle hour, date and product.
bool cached_fetch_request_matches(const corvane_core::ModelRunRequest& stored,
                                  const corvane_core::ModelRunRequest& requested,
                                  const FetchRequest& request);

// The `fetch_meta.json` text of a stored entry (exposed for tests and tools).
std::expected<std::string, IoError> encode_fetch_metadata(const FetchRequest& request,
                                                          const FetchResult& result);

// Lock timing; the defaults are the system's.
struct FetchLockTiming {
  std::chrono::milliseconds poll{250};
  std::chrono::seconds stale{kAbandonedAfter};  // a lock file strictly older than this is abandoned
  std::chrono::milliseconds give_up{std::chrono::seconds(2700)};  // waiting longer than this fails the fetch
  std::chrono::seconds refresh{60};                               // how often a holder touches its lock file
  std::chrono::milliseconds notice_after{std::chrono::seconds(3)};  // a wait this long says what it waits for
};

// A lock file's modification time further ahead of this machine's clock than this counts as stale:
// a live holder touches its file with the clock of the machine keeping the file, which differs from
// ours by far less; a time further ahead comes from a damaged file or a clock that was wrong, and it
// would never age past the stale limit.
inline constexpr std::chrono::seconds kLockFutureTolerance{300};

// How much of a lock file is ever read: the holder's line is far shorter, and a damaged lock file may
// be of any size.
inline constexpr std::size_t kLockReadLimit = 4096;

// The holder's line of the lock file at `path`: its text up to the first line feed, read from no more
// than its first `kLockReadLimit` bytes. With no line feed among them, the text up to the last blank
// (a token that runs on past the limit is cut and is left out). No value when the path holds no
// regular file (never followed as a link, never waited on as a FIFO) or cannot be read.
std::optional<std::string> read_lock_line(const std::filesystem::path& path);

// Holder of an entry's lock. Releasing (destruction) stops the refresh, closes the file and
// removes the lock file if it is still the one this holder created.
class FetchCacheLock {
 public:
  FetchCacheLock(FetchCacheLock&&) noexcept;
  FetchCacheLock& operator=(FetchCacheLock&&) = delete;
  FetchCacheLock(const FetchCacheLock&) = delete;
  ~FetchCacheLock();

  const std::filesystem::path& path() const { return path_; }

  // Takes the lock at `lock_path`, waiting while another live holder has it. A wait that lasts
  // `timing.notice_after` writes one line to `notices` (standard error when null): the lock path and
  // its holder's line. The wait asks `interrupt_requested()` every tenth of a second and fails when
  // told to stop, leaving the holder's lock as it is. A lock known abandoned (its holder gone, or
  // stale) that cannot be removed fails the call at once with the reason, rather than holding it
  // until `timing.give_up`.
  static std::expected<FetchCacheLock, IoError> acquire(const std::filesystem::path& lock_path,
                                                        const FetchRequest& request,
                                                        const FetchLockTiming& timing = {},
                                                        const fetchcore::NoticeSink* notices = nullptr);

 private:
  struct Heartbeat;
  FetchCacheLock(std::filesystem::path path, int fd, std::chrono::seconds refresh);

  std::filesystem::path path_;
  int fd_ = -1;
  std::unique_ptr<Heartbeat> heartbeat_;
};

}  // namespace cache
}  // namespace corvane_io
