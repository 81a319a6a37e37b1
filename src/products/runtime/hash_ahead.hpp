#pragma once
// Files hashed ahead of the loads that check them.
//
// A cache file is checked against the SHA-256 stored with it before it is used. One message's
// SHA-256 cannot be split, but separate files are independent: hashed side by side (Sha256Lanes)
// they take a fraction of the time one after another takes on a processor without SHA instructions.
// So a caller about to load several files hashes them first, here, and each load then compares the
// digest computed ahead, provided the file it reads is still the file hashed (see FileStamp).

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/cached_fetch.hpp"

namespace corvane_products {

// The bytes of one opened file to hash: (offset, length) within the file.
using HashExtent = std::pair<std::uint64_t, std::uint64_t>;

// Which bytes of a file opened for hashing to hash, or nothing to leave it to its load. `fd` is the
// open descriptor (the callee may keep it, setting `fd` to -1), `bytes` the file mapped read-only:
// only the pages the callee reads are read. A read past the end of a file cut short meanwhile leaves
// the callee by a jump (the file is then not hashed), so it must read `bytes` before it allocates or
// takes anything.
using HashAheadSelect = std::function<std::optional<HashExtent>(
    std::size_t index, int& fd, const struct stat& st, std::span<const std::uint8_t> bytes)>;

// Opens each path as the loads do (no link followed, no wait on a FIFO, regular files of 1 byte to
// `size_limit`), maps it, asks `select` what to hash, then hashes every selected extent side by side,
// longest first, releasing each file's pages from the mapping as the lanes pass them (so the hashing
// never holds the files in memory). `done` receives each selected file's digest (64 lower-case hex
// digits) by index; none at all when a file was cut short under the lanes, or when the task group
// running the call is cancelled (looked at between rounds of the lanes, a megabyte of each file
// apart), so that a caller leaving early waits for no more than a round (each load then hashes its
// own file).
//
// A file changed less than its settle_time before it is opened is skipped: a file system keeps
// change times to a tick, and a write in the tick of the file's last change would leave its times as
// they were, so only a file older than a tick shows every later change in its stamp.
//
// A digest is remembered (for the life of the process, the last couple of thousand files) by the
// file's stamp and the extent hashed, when the file had been left two seconds (a quarter of a second
// on file systems with fine times) before it was opened, or by the writer that put the file in place
// (remember_written_digest): a later call that finds the file in the same state and selects the same
// extent is given that digest without the file being read again, however recently it changed.
void hash_files_ahead(std::span<const std::filesystem::path> paths, std::chrono::nanoseconds settled,
                      std::uint64_t size_limit, const HashAheadSelect& select,
                      const std::function<void(std::size_t index, std::string sha256)>& done);

// Remembers the digest of the bytes at `extent` of a file this process has just written itself
// (`placed`: its status after it was put in place, when nothing had written to it since), as if the
// file had been hashed, so that a load right after the write does not read and hash again the bytes
// it wrote. Only when the file's modification time is older than its change time (the rename
// that put it in place came a clock tick after its last write): any later write then gives it a
// newer modification time, so every later change shows in its stamp, which is what a remembered
// digest needs. Otherwise (a file system that keeps coarse times, or one quick enough to write and
// rename in one tick) nothing is remembered and the file is hashed when it is loaded.
void remember_written_digest(const struct stat& placed, HashExtent extent, std::string_view sha256) noexcept;

// The bytes this process has hashed ahead so far (digests remembered from an earlier call not
// counted), for tests and measurements.
std::uint64_t bytes_hashed_ahead();

// How long after its last change a file must be left before a digest computed from it stands for
// it: `settled` (a second or two: FAT, network and old file systems keep whole seconds) for a file
// whose change time is a whole second; at most a quarter of a second for one whose change time has
// a sub-second part, which only file systems keeping times to a clock tick (a few
// milliseconds) give, and a quarter second leaves a wide margin over the tick and the lag of the
// coarse clock those times are read from.
std::chrono::nanoseconds settle_time(const struct stat& st, std::chrono::nanoseconds settled);

// The fetch cache images at `paths` hashed whole, side by side: one entry per path, empty where the
// file was not hashed (missing, not a regular file, changed within `settled`).
std::vector<std::optional<corvane_io::cache::FetchDigestAhead>> prehash_fetch_images(
    std::span<const std::filesystem::path> paths, std::chrono::nanoseconds settled = std::chrono::seconds(2));

}  // namespace corvane_products
