#include "fetch/disk_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "fetch/error.hpp"
#include "fetch/util.hpp"

namespace fetchcore {

namespace fs = std::filesystem;

namespace {

// Paths are shown in the core's debug quoting, so control bytes or broken UTF-8 in a cache
// location never reach a notice raw.
std::string quoted_path(const fs::path& path) {
  return corvane_core::debug_quote(path.native());
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

fs::path DiskCache::cache_path(std::string_view key) const {
  const std::string hex = fmt::format("{:016x}", fnv1a64(key));
  return dir_ / hex.substr(0, 2) / fmt::format("{}.grib2", hex);
}

std::string DiskCache::cache_key_ranges(std::string_view url, std::span<const ByteRange> ranges) {
  std::string key = fmt::format("{}|ranges:", url);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) key += ',';
    key += fmt::format("{}-{}", ranges[i].start, ranges[i].end);
  }
  return key;
}

std::string DiskCache::cache_key_range(std::string_view url, std::uint64_t start, std::uint64_t end) {
  return fmt::format("{}|{}-{}", url, start, end);
}

std::optional<Bytes> DiskCache::get(std::string_view key) const {
  const fs::path path = cache_path(key);
  // A link at the entry is not followed, and a FIFO, socket or device there is a miss: opening
  // never waits for a writer, and only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Bytes bytes;
  try {
    bytes.resize(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // error, or the file shrank under us
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

void DiskCache::put(std::string_view key, std::span<const std::uint8_t> bytes) const {
  const fs::path path = cache_path(key);
  const fs::path dir = path.parent_path();
  if (const std::error_code made = corvane_core::create_folders(dir)) {
    notices_(cache_warning(
        fmt::format("cannot create cache folder {}: {}", quoted_path(dir), os_error_text(made))));
    return;
  }
  // Written beside the target, flushed and renamed over it, so a reader never takes a
  // half-written body for a hit.
  if (const std::error_code err =
          corvane_core::write_file_atomic(path, bytes, {.fsync = true, .mode = 0666, .temp_name = {}})) {
    notices_(cache_warning(fmt::format("failed to write {}: {}", quoted_path(path), os_error_text(err))));
  }
}

}  // namespace fetchcore
