// Template 5.40: the packed integers of a field stored as a JPEG 2000 image (JP2 file or bare J2K
// code stream), decoded with OpenJPEG straight from the message's octets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "grib/error.hpp"
#include "grib/limits.hpp"
#include "grib/message.hpp"

namespace fieldcodec::grib2::unpack {

// Decodes the first component of the image and scales each sample with R, E and D of `drs`.
// An image of more samples than `max_values` (the field's point count) is refused after its header
// is read and before anything is decoded.
std::expected<std::vector<double>, GribError> unpack_jpeg2000(std::span<const std::uint8_t> data,
                                                              const parser::DataRepresentation& drs,
                                                              std::uint64_t max_values = kMaxPoints);

// The decoded samples of the first component, sign-extended, in row order.
std::expected<std::vector<std::int64_t>, GribError> decode_jpeg2000(std::span<const std::uint8_t> data);

namespace j2k {

// The in-memory stream handed to OpenJPEG as user data; OpenJPEG releases it with `j2k_free`.
struct MemoryStream {
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::uint64_t address = 0;  // first octet of the data
};

// The stream callbacks, with OpenJPEG's signatures spelled in standard types.
// Read: copies up to `count` octets; (size_t)-1 at the end of the data or for an empty request.
std::size_t j2k_read(void* destination, std::size_t count, void* stream);
// Skip: moves by `offset` within [0, length]; returns the offset, or -1 when the end cut it short.
std::int64_t j2k_skip(std::int64_t offset, void* stream);
// Seek: to an absolute position no greater than the length; nonzero on success.
int j2k_seek(std::int64_t position, void* stream);
void j2k_free(void* stream);

}  // namespace j2k

}  // namespace fieldcodec::grib2::unpack
