// Unpacking of GRIB2 data sections: the packed octets of one parsed field become one 64-bit float
// per grid point in the field's own scanning order, with a quiet NaN where the bitmap (or the
// missing-value management of complex packing) marks a point absent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "grib/error.hpp"
#include "grib/limits.hpp"
#include "grib/message.hpp"

namespace fieldcodec::grib2::unpack {

using parser::DataRepresentation;
using parser::Grib2Message;

// Decodes the values of one field: the method chosen by the data representation template, then
// the constant-field rule, the bitmap and the cut to the grid's point count. The message is not
// changed and nothing is kept between calls.
std::expected<std::vector<double>, GribError> unpack_message(const Grib2Message& message);

// The total budget of values for decoding many fields of one buffer (see Limits). Charged with
// each field's point count before the field is decoded; safe to share between threads.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::size_t buffer_octets, const Limits& limits = {});

  // Takes `values` from the budget, or fails (taking nothing) when they would pass it.
  std::expected<void, GribError> charge(std::uint64_t values);
  std::uint64_t total() const { return total_; }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t total_;
  std::atomic<std::uint64_t> used_{0};
};

// As above, charging the field's point count to `budget` first.
std::expected<std::vector<double>, GribError> unpack_message(const Grib2Message& message,
                                                             DecodeBudget& budget);

// Reverses the order of the ny rows of nx values in place; does nothing when nx or ny is 0 or the
// list does not hold exactly nx * ny values.
void flip_rows(std::vector<double>& values, std::size_t nx, std::size_t ny);

// The grid's point count: the section-3 count when it lies in 1..99,999,999, otherwise recomputed
// from the grid (and limited to 100,000,000). A section-3 count that differs from the points of
// the grid's shape (Ni x Nj, or the row counts of a reduced grid) is an error: the values could not
// be paired with the coordinates.
std::expected<std::uint64_t, GribError> point_count(const parser::GridDefinition& grid);

// How many values `unpack_message` gives for the message when it succeeds, read from its headers
// and the length of its data section without decoding anything: what a record of the unpacked
// field holds. It is not always the point count: a data section holding fewer values than section 3
// states gives only those (with no bitmap), and the bitmap, when there is one, sets the length.
// Nothing when only decoding could tell (an image or spectral packing without a bitmap) or when the
// grid has no point count (the unpacking fails then).
std::optional<std::uint64_t> unpacked_count(const Grib2Message& message);

// Y = (X * 2^E + R) * 10^-D for each packed integer X.
std::vector<double> apply_scaling(std::span<const std::int64_t> integers, const DataRepresentation& drs);

// Template 5.0: back-to-back fields of `bits_per_value` bits, as many as the data holds, scaled.
std::expected<std::vector<double>, GribError> unpack_simple(std::span<const std::uint8_t> data,
                                                            const DataRepresentation& drs);

// Template 5.2: group references, widths and lengths, then the groups' values, scaled.
std::expected<std::vector<double>, GribError> unpack_complex(std::span<const std::uint8_t> data,
                                                             const DataRepresentation& drs);

// Template 5.3: complex packing of first- or second-order spatial differences.
std::expected<std::vector<double>, GribError> unpack_complex_spatial(std::span<const std::uint8_t> data,
                                                                     const DataRepresentation& drs);

// Template 5.4: big-endian IEEE floats of 32 or 64 bits, not scaled.
std::expected<std::vector<double>, GribError> unpack_ieee(std::span<const std::uint8_t> data,
                                                          const DataRepresentation& drs);

}  // namespace fieldcodec::grib2::unpack
