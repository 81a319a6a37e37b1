/*
 * Opens archives through the array-file layer or as a memory-mapped HDF5 file, and reads 32- or
 * 64-bit float datasets as vectors of double. The value readers first look at the stored width,
 * then read with the matching type and widen the result. On top of open_hdf5_mmap sits a
 * per-thread cache that compares a file's identity with the one recorded before it hands out a
 * handle again. Failures are returned as archive errors carrying the text of the reader or the
 * operating system.
 */
#include "io/earth2_files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "hierkit/datatype.hpp"
#include "models/earth2_probe.hpp"

namespace corvane_io::earth2_archive {

namespace fs = std::filesystem;

namespace {

IoError archive_error(std::string text) {
  return IoError::earth2_archive(std::move(text));
}

std::string os_error_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Closes the descriptor on every way out of open_hdf5_mmap.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes over the reader's result: doubles are moved out without a copy, other types are converted
// element by element. A failed read passes through as an archive error, so callers can wrap the
// read call directly.
template <typename T>
std::expected<std::vector<double>, IoError> widen(hierkit::Result<hierkit::NdArray<T>> array) {
  if (!array) return std::unexpected(hdf5_read_error(array.error()));
  if constexpr (std::is_same_v<T, double>) {
    return std::move(array->data);
  } else {
    std::vector<double> out(array->data.size());
    std::transform(array->data.begin(), array->data.end(), out.begin(),
                   [](T v) { return static_cast<double>(v); });
    return out;
  }
}

enum class FloatWidth { F32, F64 };

// Decides by the stored size in bytes, 4 or 8. Integers and floats of other sizes are refused with
// the dataset's name and type in the message.
std::expected<FloatWidth, IoError> float_width(const hierkit::Dataset& dataset) {
  if (const auto* f = dataset.datatype().get_if<hierkit::dt::FloatingPoint>()) {
    if (f->size == 8) return FloatWidth::F64;
    if (f->size == 4) return FloatWidth::F32;
  }
  return std::unexpected(archive_error(fmt::format("unsupported Earth2 HDF5 dtype for {}: {}", dataset.name(),
                                                   hierkit::debug_string(dataset.datatype()))));
}

// ---- per-thread path cache

// What makes a file the same file between two reads.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// stat follows symbolic links, so the identity is that of the target, and pointing a link at
// another file counts as a change. Nullopt means the file could not be examined.
std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Paths compare by their components: repeated separators and interior "." components do not matter.
std::string cache_key(const fs::path& path) {
  const std::string& text = path.native();
  std::string key;
  // The leading slash is kept so that /a and a remain different keys.
  if (text.starts_with('/')) key = "/";
  std::size_t pos = 0;
  bool first = true;
  // Runs once more when pos equals the length, which yields an empty last part; a trailing slash
  // therefore adds nothing, and "a/" and "a" share a key.
  while (pos <= text.size()) {
    const auto next = std::min(text.find('/', pos), text.size());
    const std::string_view part = std::string_view(text).substr(pos, next - pos);
    // Skips empty parts and "." except as the first component of a relative path:
    // "/data//x/./f.nc" becomes "/data/x/f.nc", while "./f.nc" stays distinct from "f.nc". A ".."
    // is kept, since resolving it by text alone could be wrong across links.
    if (!part.empty() && (part != "." || (first && !text.starts_with('/')))) {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    if (!part.empty()) first = false;
    pos = next + 1;
  }
  return key;
}

// The handle is shared, so dropping an entry does not close a file that a caller is still reading.
struct CacheEntry {
  std::string key;
  FileIdentity identity;
  std::shared_ptr<const hierkit::Hdf5File> handle;
};

struct PathCache {
  std::list<CacheEntry> entries;  // most recently used first
  std::size_t opens = 0;
};

// Each thread has its own cache, so no locking is needed, and a file used by two threads is opened
// once in each.
PathCache& thread_cache() {
  thread_local PathCache cache;
  return cache;
}

}  // namespace

// The chunk cache figures repeat those in archive_hdf5_open_options; change both together to keep
// the two routes alike.
varfile::NcOpenOptions archive_nc_open_options() {
  varfile::NcOpenOptions options;
  options.chunk_cache_bytes = 67'108'864;
  options.chunk_cache_slots = 521;
  options.metadata_mode = varfile::NcMetadataMode::Lossy;
  return options;
}

hierkit::Hdf5OpenOptions archive_hdf5_open_options() {
  hierkit::Hdf5OpenOptions options;
  options.chunk_cache_bytes = 67'108'864;
  options.chunk_cache_slots = 521;
  return options;
}

// One of the two pointers is set by construction, so array_file() is not null once hdf5() is. A
// lookup that fails for whatever reason counts as absent.
bool Earth2DataFile::has_variable(std::string_view name) const {
  if (const auto* h = hdf5()) return h->dataset(std::string(name)).has_value();
  return array_file()->variable(name).has_value();
}

std::string display_path(const fs::path& path) {
  return corvane_core::utf8_lossy(path.native());
}

// When the file check fails or the path names a directory, the bytes are used instead; an error in
// opening a regular file is returned without trying the bytes.
std::expected<arrayfile::File, IoError> open_file(std::span<const std::uint8_t> bytes,
                                                  const std::optional<fs::path>& path) {
  std::error_code ec;
  std::expected<arrayfile::File, arrayfile::Error> opened =
      path && fs::is_regular_file(*path, ec)
          ? arrayfile::File::open_with_options(path->string(), archive_nc_open_options())
          : arrayfile::File::from_bytes_with_options(bytes, archive_nc_open_options());
  if (!opened) return std::unexpected(archive_error(opened.error().message()));
  return std::move(*opened);
}

// Opens, measures, maps and then parses, returning at the first step that fails.
std::expected<hierkit::Hdf5File, IoError> open_hdf5_mmap(const fs::path& path) {
  // Built before the system calls, so that no other work can change errno between a failing call
  // and its message.
  const std::string shown = display_path(path);
  FdGuard fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) {
    return std::unexpected(
        archive_error(fmt::format("failed to open {} for HDF5 mmap: {}", shown, os_error_text(errno))));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) {
    return std::unexpected(archive_error(fmt::format("failed to mmap {}: {}", shown, os_error_text(errno))));
  }
  // Guards the cast to size_t, which could cut off a large size on a 32-bit platform. No system
  // call has failed here, so EFBIG is supplied by hand.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > SIZE_MAX) {
    return std::unexpected(archive_error(fmt::format("failed to mmap {}: {}", shown, os_error_text(EFBIG))));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  std::shared_ptr<const hierkit::MemoryMap> map;
  // mmap rejects a length of zero, so an empty file takes a branch of its own.
  if (size == 0) {
    // Nothing to map: the reader sees an empty file and refuses it as such.
    map = std::make_shared<const hierkit::MemoryMap>(nullptr, 0);
  } else {
    // The mapping stays valid after FdGuard closes the descriptor. Failure is reported as
    // MAP_FAILED, not as a null pointer.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.fd, 0);
    if (p == MAP_FAILED) {
      return std::unexpected(
          archive_error(fmt::format("failed to mmap {}: {}", shown, os_error_text(errno))));
    }
    map = std::make_shared<const hierkit::MemoryMap>(static_cast<const std::uint8_t*>(p), size);
  }
  auto file = hierkit::Hdf5File::from_mmap_with_options(std::move(map), archive_hdf5_open_options());
  if (!file) {
    return std::unexpected(
        archive_error(fmt::format("failed to open Earth2 HDF5 path {}: {}", shown, file.error().message())));
  }
  return std::move(*file);
}

IoError hdf5_read_error(const hierkit::Error& error) {
  return archive_error(error.message());
}

// The stored width is known only at run time while read_array needs its type at compile time,
// hence the branch.
std::expected<std::vector<double>, IoError> read_hdf5_values_f64(const hierkit::Dataset& dataset) {
  const auto width = float_width(dataset);
  if (!width) return std::unexpected(width.error());
  if (*width == FloatWidth::F64) return widen(hierkit::read_array<double>(dataset));
  return widen(hierkit::read_array<float>(dataset));
}

// Same width check as the full read, but only the selected part is requested from the reader.
std::expected<std::vector<double>, IoError> read_hdf5_values_f64_slice(const hierkit::Dataset& dataset,
                                                                       const hierkit::Selection& selection) {
  const auto width = float_width(dataset);
  if (!width) return std::unexpected(width.error());
  if (*width == FloatWidth::F64) return widen(hierkit::read_slice<double>(dataset, selection));
  return widen(hierkit::read_slice<float>(dataset, selection));
}

std::expected<std::vector<double>, IoError> read_hdf5_named_values_f64(const hierkit::Hdf5File& file,
                                                                       std::string_view name) {
  auto dataset = file.dataset(std::string(name));
  if (!dataset) {
    return std::unexpected(
        archive_error(fmt::format("failed to open {}: {}", name, dataset.error().message())));
  }
  return read_hdf5_values_f64(*dataset);
}

std::vector<std::uint64_t> hdf5_dataset_shape(const hierkit::Dataset& dataset) {
  return dataset.shape();
}

// Looks up the key, checks the identity, and reopens on a mismatch. The caller shares ownership of
// the handle, which therefore outlasts its eviction from the cache.
std::expected<std::shared_ptr<const hierkit::Hdf5File>, IoError> get_or_open_cached_hdf5(
    const fs::path& path) {
  auto& cache = thread_cache();
  const std::string key = cache_key(path);
  // Taken on every call, including hits, since the comparison below depends on the file's present
  // state.
  const auto identity = identity_of(path);
  const auto hit = std::find_if(cache.entries.begin(), cache.entries.end(),
                                [&](const CacheEntry& e) { return e.key == key; });
  if (hit != cache.entries.end()) {
    if (identity && hit->identity == *identity) {
      // splice relinks the node at the front without copying it, which keeps the list in order of
      // use.
      cache.entries.splice(cache.entries.begin(), cache.entries, hit);
      return cache.entries.front().handle;
    }
    // Replaced, rewritten, truncated or gone: the old map must not serve another read.
    cache.entries.erase(hit);
  }
  // Counted before the open so that failed attempts are included.
  ++cache.opens;
  auto opened = open_hdf5_mmap(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto handle = std::make_shared<const hierkit::Hdf5File>(std::move(*opened));
  // The identity taken before the open: a change during the open shows at the next get-or-open.
  if (identity) {
    // The stale entry was erased above, so a key appears only once. With 8 entries held, a ninth
    // path pushes out the one at the back. If stat failed, the handle is returned but not stored,
    // as later calls would have nothing to compare.
    cache.entries.push_front(CacheEntry{key, *identity, handle});
    while (cache.entries.size() > kHdf5PathCacheEntries) cache.entries.pop_back();
  }
  return handle;
}

// Reports on the calling thread alone; opens made by other threads do not show here.
Hdf5PathCacheStats hdf5_path_cache_stats() {
  const auto& cache = thread_cache();
  return {cache.opens, cache.entries.size()};
}

}  // namespace corvane_io::earth2_archive
