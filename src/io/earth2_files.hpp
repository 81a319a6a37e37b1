#pragma once
// Opening AIFS archive files and reading HDF5 values out of them. Two routes: the array-file layer
// (NetCDF classic and NetCDF-4, by path or from an image in memory) and the HDF5 reader straight over
// a read-only memory map of the file. Every reader failure becomes IoError::Earth2Archive with the
// reader's own text inside it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arrayfile/file.hpp"
#include "hierkit/dataset.hpp"
#include "hierkit/error.hpp"
#include "hierkit/file.hpp"
#include "hierkit/read.hpp"
#include "io/io_error.hpp"

namespace corvane_io::earth2_archive {

// The fixed reader settings of every archive file: built-in filters, a 64 MiB decoded-chunk cache in
// 521 slots, and the lenient NetCDF-4 metadata mode on the array-file route.
varfile::NcOpenOptions archive_nc_open_options();
hierkit::Hdf5OpenOptions archive_hdf5_open_options();

// An opened archive file, lent to the field readers; whoever opened it keeps it alive.
class Earth2DataFile {
 public:
  Earth2DataFile(const arrayfile::File& file) : file_(&file) {}    // NOLINT: implicit by design
  Earth2DataFile(const hierkit::Hdf5File& file) : file_(&file) {}  // NOLINT: implicit by design

  const arrayfile::File* array_file() const {
    const auto* f = std::get_if<const arrayfile::File*>(&file_);
    return f ? *f : nullptr;
  }
  const hierkit::Hdf5File* hdf5() const {
    const auto* f = std::get_if<const hierkit::Hdf5File*>(&file_);
    return f ? *f : nullptr;
  }
  // Whether the file has a variable (array-file route) or dataset (HDF5 route) of that name.
  bool has_variable(std::string_view name) const;

 private:
  std::variant<const arrayfile::File*, const hierkit::Hdf5File*> file_;
};

// The path, when given and naming a regular file (links followed), else the image: through the
// array-file layer with the archive settings. Failures carry the array-file layer's text unchanged.
std::expected<arrayfile::File, IoError> open_file(std::span<const std::uint8_t> bytes,
                                                  const std::optional<std::filesystem::path>& path);

// The file mapped read-only and opened by the HDF5 reader. The descriptor is closed before returning;
// the map lives as long as the handle (and everything read from it).
std::expected<hierkit::Hdf5File, IoError> open_hdf5_mmap(const std::filesystem::path& path);

IoError hdf5_read_error(const hierkit::Error& error);

// The path as users see it: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// ---- HDF5 values as 64-bit floats (IEEE 32- and 64-bit floats only; no scaling, no fill handling).

std::expected<std::vector<double>, IoError> read_hdf5_values_f64(const hierkit::Dataset& dataset);
std::expected<std::vector<double>, IoError> read_hdf5_values_f64_slice(const hierkit::Dataset& dataset,
                                                                       const hierkit::Selection& selection);
// "failed to open {name}: {reader text}" when the dataset cannot be found.
std::expected<std::vector<double>, IoError> read_hdf5_named_values_f64(const hierkit::Hdf5File& file,
                                                                       std::string_view name);
std::vector<std::uint64_t> hdf5_dataset_shape(const hierkit::Dataset& dataset);

// ---- The calling thread's cache of memory-mapped HDF5 handles, one per path.
//
// A handle is reused only while the file is the one it was opened from: device, inode, size and
// modification time are compared at every get-or-open, and a changed file is opened anew (a file
// replaced by a rename is read fresh, and a file truncated in place is never read through its old,
// now too long, map). At most `kHdf5PathCacheEntries` handles stay open per thread; the least
// recently used one is dropped first. A failed open stores nothing.

inline constexpr std::size_t kHdf5PathCacheEntries = 8;

std::expected<std::shared_ptr<const hierkit::Hdf5File>, IoError> get_or_open_cached_hdf5(
    const std::filesystem::path& path);

// What the calling thread's cache has done so far (for tests and diagnostics).
struct Hdf5PathCacheStats {
  std::size_t opens = 0;    // successful and failed opens made by get-or-open
  std::size_t entries = 0;  // handles held now
};
Hdf5PathCacheStats hdf5_path_cache_stats();

}  // namespace corvane_io::earth2_archive
