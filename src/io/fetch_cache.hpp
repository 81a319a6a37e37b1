#pragma once
// The fetch cache tree and the file primitives every cache record shares.
//
// Each fetch has one entry directory under the caller's cache root:
//
//   root / model / date / "{hh}z" / forecast / product / source / [ensemble /] patterns
//
// (components sanitised, see `sanitize_component`), holding `fetch.grib2` with its
// `fetch_meta.json` (cached_fetch.hpp), the entry's lock `fetch.grib2.lock`, and the folder
// "fields" with the selected-field and grid records (field_cache.hpp). Every file is written
// through the one atomic writer (hidden temporary beside the target, renamed over it), so readers
// see either the old complete file or the new one. Damaged files are moved aside under a name that
// says why ("{name}.corrupt-{reason}-{pid}-{ns}"); at most a few such copies are kept per file.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/atomic_file.hpp"
#include "io/fetch_types.hpp"
#include "io/io_error.hpp"

namespace corvane_io::cache {

inline constexpr std::string_view kFetchBytesName = "fetch.grib2";
inline constexpr std::string_view kFetchMetaName = "fetch_meta.json";
inline constexpr std::string_view kFetchLockName = "fetch.grib2.lock";
inline constexpr std::string_view kAllForecastHours = "all_forecast_hours";
// Quarantined copies kept per file name and folder; older ones are deleted.
inline constexpr std::size_t kQuarantineKeep = 3;

// ASCII letters lower-cased, digits kept, every run of other characters (underscore included)
// one underscore, underscores trimmed at both ends; an empty result is "default".
std::string sanitize_component(std::string_view text);

// SREF ensemble-product requests whose every forecast hour shares one entry.
bool is_sref_all_hours_request(const FetchRequest& request);

// The entry directory for a forecast component ("f006", "all_forecast_hours"); creates nothing.
std::filesystem::path artifact_cache_dir_with_forecast_component(const std::filesystem::path& root,
                                                                 const FetchRequest& request,
                                                                 std::string_view forecast_component);

// "f{:03}" of the request's forecast hour.
std::string forecast_component(const FetchRequest& request);

// The longest entry folder the caches can give a file of `like`'s model run under `root` (model,
// date, cycle, forecast hour, source and ensemble slice as given; product and patterns ignored): the
// longest file family the model fetches, the longest variable-pattern component the layout gives, the
// longer forecast component. Looks at nothing on disk. With the longest names written in an entry
// (kFetchMetaName, the decoded records) it is the longest path a run's caches write.
std::filesystem::path longest_cache_entry(const std::filesystem::path& root, FetchRequest like);

// The entry's `fetch.grib2` and `fetch_meta.json` paths (SREF rule applied).
std::pair<std::filesystem::path, std::filesystem::path> fetch_cache_paths(const std::filesystem::path& root,
                                                                          const FetchRequest& request);

// IoError::Cache naming the path and what could not be done with it, then the I/O error's own text:
// "cannot {doing} {path}: {reason}" (for example "cannot write cache file .../fetch.grib2: No space
// left on device").
IoError cache_error(std::error_code code, std::string_view doing, const std::filesystem::path& path);
// The cache folder `folder` could not be made: "cannot create cache folder {folder}: {reason}".
IoError cache_folder_error(std::error_code code, const std::filesystem::path& folder);

// Creates the target's folder (with ancestors) and replaces the target atomically (0666 before the
// process mask, flushed to the device before the rename).
std::expected<void, IoError> atomic_write_bytes(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> bytes);

// Moves each existing path aside to "{name}.corrupt-{reason}-{pid}-{ns}" in its own folder
// (removing it when the rename fails), then deletes all but the newest `kQuarantineKeep` copies
// of that name. Missing paths are skipped; nothing is reported.
void quarantine_cache_paths(std::span<const std::filesystem::path> paths, std::string_view reason);

// Deletes all but the newest `kQuarantineKeep` of the copies of `name` set aside in `folder`
// ("{name}.corrupt-*", newest by modification time); every cache that sets copies aside keeps them
// this way. Nothing is reported.
void keep_newest_set_aside_copies(const std::filesystem::path& folder, std::string_view name);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Nanoseconds since 1970-01-01 UTC as decimal text (0 before 1970).
std::string wall_clock_ns_text();

// The largest file `read_whole_file` reads (a file claiming more is no cache entry of ours).
inline constexpr std::uint64_t kMaxCacheFileBytes = 16ull << 30;

// What tells one state of a file from another: which file it is (device, inode), its size, and its
// modification and change times as the system keeps them.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::timespec modified{};
  std::timespec changed{};
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

// The stamp of an opened file.
FileStamp file_stamp(const struct stat& st);

// The whole regular file at `path` (cache records and images), read by the length it has when it is
// opened; a file that shrinks meanwhile reads as what it holds then. No value when it cannot be read
// or is no regular file: a link (not followed), a folder, a FIFO or a device. `stamp`, when given,
// receives the file's stamp as it was opened.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path,
                                                         FileStamp* stamp = nullptr);

// At most the first `limit` bytes of the regular file at `path`, whatever its length (a damaged file
// may be of any size), refused as `read_whole_file` refuses.
std::optional<std::vector<std::uint8_t>> read_file_head(const std::filesystem::path& path, std::size_t limit);

// The process id of a name the atomic writers give their temporaries, ".{target}.tmp-{pid}-{n}" or
// ".{target}.tmp-{pid}-{n}-{m}" (decimal numbers); nothing for any other name.
std::optional<long> temporary_writer_pid(std::string_view file_name);

// How long a lock file or a writer's temporary may stay untouched before it counts as abandoned
// (strictly longer). A live lock holder touches its lock file far more often, and a writer touches
// its temporary with every block it writes. The one age the atomic writers' own sweep uses, so a
// temporary counts as abandoned at the same age whoever finds it.
inline constexpr std::chrono::seconds kAbandonedAfter = corvane_core::kTemporaryAbandonedAfter;

// Removes the regular files in `folder` named as a writer's temporary that nobody has touched for
// longer than `abandoned_after` (a writer killed between creating its temporary and renaming it
// leaves it behind, and a decoded temporary can be as large as a pressure volume). The process id
// in the name does not decide: it means something only in the writer's own PID namespace, and a
// cache folder may be shared by containers and hosts that each have their own. A temporary whose
// modification time lies in the future is kept, as is every other name. Never fails.
void remove_dead_temporaries(const std::filesystem::path& folder,
                             std::chrono::seconds abandoned_after = kAbandonedAfter);

// Where a process id means one process: the host (its name, every character but ASCII letters,
// digits, '-', '.' and '_' replaced by '_') and the PID namespace ("{device}:{inode}" of
// /proc/self/ns/pid). Two processes of one identity see the same process ids.
struct NamespaceIdentity {
  std::string host;
  std::string pid_namespace;
};

// This process's identity; nothing when either part cannot be read.
const std::optional<NamespaceIdentity>& process_namespace_identity();

}  // namespace corvane_io::cache
