#pragma once
// varfile: the NetCDF reader. `NcFile` is the front for a whole file: it recognises a file image by
// its first bytes, opens it as a classic file (CDF-1, CDF-2, CDF-5) and answers lookups of
// variables, dimensions and global attributes by name or slash path, and whole-variable reads.
//
// NetCDF-4 files (an HDF5 image) are opened through the HDF5 reader (nc4.hpp) as `Inner`'s second
// alternative.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "varfile/classic/variable.hpp"
#include "varfile/error.hpp"
#include "varfile/nc4.hpp"
#include "varfile/types.hpp"

namespace varfile {

class NcFile {
 public:
  using Inner = std::variant<classic::ClassicFile, std::shared_ptr<const nc4::Nc4File>>;

  NcFile(Inner inner, NcFormat format) : inner(std::move(inner)), format(format) {}

  static std::expected<NcFile, error::Error> from_bytes_with_options(std::span<const std::uint8_t> bytes,
                                                                     NcOpenOptions options);

  std::expected<const NcVariable*, error::Error> variable(std::string_view path) const;
  std::expected<const NcDimension*, error::Error> dimension(std::string_view path) const;
  std::expected<const NcAttribute*, error::Error> global_attribute(std::string_view path) const;
  // The root group with everything below it.
  std::expected<const NcGroup*, error::Error> root_group() const;
  std::expected<NdArrayF64, error::Error> read_variable_as_f64(std::string_view name) const;
  std::expected<NdArrayF64, error::Error> read_variable_slice_as_f64(std::string_view name,
                                                                     const Selection& selection) const;

  Inner inner;
  NcFormat format;
};

// The format a file image's first bytes announce, or the opening error they earn.
std::expected<NcFormat, error::Error> detect_format(std::span<const std::uint8_t> head);

}  // namespace varfile
