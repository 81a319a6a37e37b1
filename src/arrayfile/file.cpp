/*
 * Opens array files from a path or from memory and reads their variables as double arrays. Each
 * File holds a main reader, dimension overrides inferred from it, and, where the data also opens
 * as HDF5, a second independent handle as a fallback. Opening by path reads the first bytes,
 * detects the format and builds the matching reader. Later reads go to the main reader first, and
 * some turn to the fallback when it fails or does not know the name.
 */
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "arrayfile/file.hpp"
#include "core/path_nul.hpp"

namespace arrayfile {

namespace {

using NcError = varfile::error::Error;

// 64 MiB. These two limits apply to the fallback handle only; the main reader follows the caller's
// options.
constexpr std::size_t kFallbackCacheBytes = 67'108'864;
constexpr std::size_t kFallbackCacheSlots = 521;

hierkit::Hdf5OpenOptions fallback_options() {
  hierkit::Hdf5OpenOptions o;
  o.chunk_cache_bytes = kFallbackCacheBytes;
  o.chunk_cache_slots = kFallbackCacheSlots;
  return o;
}

// Takes the errno value as an argument so that it is captured right after the failing call, before
// a cleanup such as close can overwrite it.
Error io_error(int err) {
  return Error::netcdf(NcError::os(std::error_code(err, std::system_category())));
}

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice, and by then the number might belong to another
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A failed open leaves a negative value here, and there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Up to the first 8 bytes of the file, for format detection.
std::expected<std::vector<std::uint8_t>, Error> read_head(const std::string& path) {
  // open() takes a C string that ends at the first NUL, so without this test a name such as
  // "a.nc", NUL, "x" would open "a.nc" instead.
  if (corvane_core::contains_nul(path)) {
    return std::unexpected(Error::netcdf(NcError(NcError::Io{{}, std::string(corvane_core::kNulInFileName)})));
  }
  // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec
  // meanwhile.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  std::array<std::uint8_t, 8> buf{};
  std::size_t got = 0;
  // Each pass either adds at least a byte, ends at end of file, or retries an interrupted read; the
  // retries are bounded so a pathological descriptor cannot hold the call forever.
  for (int pass = 0; pass < 64 && got < buf.size(); ++pass) {
    // read may return less than was asked for. After 3 bytes, the next pass asks for the remaining
    // 5 and stores them from offset 3.
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    // End of file is not an error here: a file shorter than 8 bytes gives a shorter head, an empty
    // one gives none, and format detection decides what to make of it.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
}

// Selects index 0 of the first dimension and the full range of the others. The extents are not
// passed in, so the upper bound is UINT64_MAX. Needs a rank of at least 1, since the index is
// pushed regardless; the caller uses it from rank 3 up.
hierkit::Selection first_record_hdf5(std::size_t rank) {
  hierkit::Selection s;
  s.push_back(hierkit::sel::Index{0});
  for (std::size_t i = 1; i < rank; ++i) s.push_back(hierkit::sel::Slice{0, UINT64_MAX, 1});
  return s;
}

// The same selection in the main reader's own types.
varfile::Selection first_record_nc(std::size_t rank) {
  varfile::Selection s;
  s.push_back(varfile::SelectionElem::index(0));
  for (std::size_t i = 1; i < rank; ++i) s.push_back(varfile::SelectionElem::all());
  return s;
}

}  // namespace

// Takes over the shape and the value buffer by move, without copying the elements.
DataArray DataArray::from_array(varfile::NdArrayF64 array) {
  return DataArray{std::move(array.shape), std::move(array.values)};
}

std::expected<File, Error> File::open_with_options(const std::string& path, varfile::NcOpenOptions options) {
  auto head = read_head(path);
  if (!head) return std::unexpected(std::move(head.error()));
  auto format = varfile::detect_format(*head);
  if (!format) return std::unexpected(Error::netcdf(std::move(format.error())));

  std::shared_ptr<const varfile::NcFile> reader;
  // The first bytes identify the HDF5-based format, but whether the file keeps to the classic
  // model is known only once it is open.
  if (*format == varfile::NcFormat::Nc4) {
    hierkit::Hdf5OpenOptions hdf5;
    hdf5.chunk_cache_bytes = static_cast<std::size_t>(options.chunk_cache_bytes);
    hdf5.chunk_cache_slots = static_cast<std::size_t>(options.chunk_cache_slots);
    auto h = hierkit::Hdf5File::open_with_options(path, hdf5);
    // The HDF5 error is flattened to its message and debug text, which is all that the NetCDF
    // error carries.
    if (!h)
      return std::unexpected(Error::netcdf(NcError(NcError::Hdf5{h.error().message(), h.error().debug()})));
    auto nc4 = std::make_shared<const varfile::nc4::Nc4File>(std::move(*h), options.metadata_mode);
    // Must be worked out before nc4 is moved into the reader on the next line.
    const auto kind = nc4->is_classic_model() ? varfile::NcFormat::Nc4Classic : varfile::NcFormat::Nc4;
    reader = std::make_shared<const varfile::NcFile>(varfile::NcFile::Inner(std::move(nc4)), kind);
  } else {
    auto map = varfile::classic::MemoryMap::map_file(path);
    if (!map) return std::unexpected(Error::netcdf(std::move(map.error())));
    auto classic = varfile::classic::ClassicFile::from_mmap(std::move(*map), *format);
    if (!classic) return std::unexpected(Error::netcdf(std::move(classic.error())));
    reader = std::make_shared<const varfile::NcFile>(varfile::NcFile::Inner(std::move(*classic)), *format);
  }
  // Inferred while reader is still held here, as it is moved into the File at the end.
  auto overrides = std::make_shared<const DimensionOverrides>(infer_dimension_overrides(*reader));
  std::shared_ptr<const hierkit::Hdf5File> fallback;
  // Opens the path a second time for the fallback. A failure is deliberately not reported: the
  // File is still returned, just with a null fallback.
  if (auto h = hierkit::Hdf5File::open_with_options(path, fallback_options())) {
    fallback = std::make_shared<const hierkit::Hdf5File>(std::move(*h));
  }
  return File(std::move(reader), std::move(fallback), path, std::move(overrides));
}

// Same steps for data in memory, except that NcFile picks the format itself and the File has no
// path.
std::expected<File, Error> File::from_bytes_with_options(std::span<const std::uint8_t> bytes,
                                                         varfile::NcOpenOptions options) {
  auto nc = varfile::NcFile::from_bytes_with_options(bytes, options);
  if (!nc) return std::unexpected(Error::netcdf(std::move(nc.error())));
  auto reader = std::make_shared<const varfile::NcFile>(std::move(*nc));
  auto overrides = std::make_shared<const DimensionOverrides>(infer_dimension_overrides(*reader));
  std::shared_ptr<const hierkit::Hdf5File> fallback;
  // The fallback gets its own copy of the bytes, so memory use grows by the full size of the input
  // while that handle lives.
  if (auto h = hierkit::Hdf5File::from_vec_with_options(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                                        fallback_options())) {
    fallback = std::make_shared<const hierkit::Hdf5File>(std::move(*h));
  }
  return File(std::move(reader), std::move(fallback), std::nullopt, std::move(overrides));
}

// Reads the whole variable. If the fallback cannot deliver it either, the main reader's error is
// returned and the fallback's is dropped.
std::expected<DataArray, Error> File::read_array_f64(std::string_view name) const {
  auto read = reader_->read_variable_as_f64(name);
  if (read) return DataArray::from_array(std::move(*read));
  if (hdf5_fallback_) {
    if (auto ds = hdf5_fallback_->dataset(std::string(name))) {
      // A null selection means the whole dataset.
      if (auto r = read_hdf5_dataset_as_f64(*ds, nullptr)) return std::move(*r);
    }
  }
  return std::unexpected(Error::netcdf(std::move(read.error())));
}

// Reads one record of a variable with three or more dimensions, and the whole of a smaller one. A
// 4 x 10 x 20 variable gives the 200 values at first index 0; a 10 x 20 one has no record
// dimension to pick from and gives all its 200.
std::expected<DataArray, Error> File::read_array_f64_first_record_or_all(std::string_view name) const {
  if (auto v = reader_->variable(name)) {
    const std::size_t rank = (*v)->dimensions.size();
    if (rank < 3) return read_array_f64(name);
    auto read = reader_->read_variable_slice_as_f64(name, first_record_nc(rank));
    // When the main reader knows the variable, its slice error is final; the fallback below serves
    // only names it does not know.
    if (!read) return std::unexpected(Error::netcdf(std::move(read.error())));
    return DataArray::from_array(std::move(*read));
  }
  if (!hdf5_fallback_) return std::unexpected(Error(Error::VariableNotFound{std::string(name)}));
  auto ds = hdf5_fallback_->dataset(std::string(name));
  if (!ds) return std::unexpected(Error(Error::VariableNotFound{std::string(name)}));
  const std::size_t rank = ds->shape().size();
  // Same rank rule as above, here taken from the dataset's own shape.
  if (rank < 3) return read_hdf5_dataset_as_f64(*ds, nullptr);
  const auto selection = first_record_hdf5(rank);
  return read_hdf5_dataset_as_f64(*ds, &selection);
}

// Returns the values without their shape. The path is preferred and the bare name serves only when
// the path is empty. Only the main reader is asked, so no fallback applies.
std::expected<std::vector<double>, Error> Variable::values_f64() const {
  auto read = reader->read_variable_as_f64(path.empty() ? std::string_view(name) : std::string_view(path));
  if (!read) return std::unexpected(Error::netcdf(std::move(read.error())));
  return std::move(read->values);
}

}  // namespace arrayfile
