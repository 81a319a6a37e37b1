// Template 5.41: the packed integers of a field stored as a PNG image.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "grib/error.hpp"
#include "grib/limits.hpp"
#include "grib/message.hpp"

namespace fieldcodec::grib2::unpack {

// Decodes the image and cuts its rows into integers: images of 1, 2 or 4 bits per sample give one
// integer per sample; deeper images are read as big-endian integers of ceil(bits_per_value / 8)
// octets (one octet when `bits_per_value` is 0 or above 32), whatever their colour type. Each
// integer is scaled with R, E and D of `drs`. An image whose header announces more than
// `max_values` values (the field's point count; never more than kMaxPoints) is refused before
// anything is allocated for it.
std::expected<std::vector<double>, GribError> unpack_png(std::span<const std::uint8_t> data,
                                                         const parser::DataRepresentation& drs,
                                                         std::uint64_t max_values = kMaxPoints);

}  // namespace fieldcodec::grib2::unpack
