// Decoder for the lossless adaptive entropy coder of CCSDS 121.0-B (GRIB2 data representation
// template 5.42): blocks of J samples, each coded as a run of zero blocks, the second extension,
// split samples (k low bits verbatim after a fundamental-sequence code) or uncompressed, optionally
// after a unit-delay predictor whose reference sample opens every reference-sample interval.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "grib/error.hpp"
#include "grib/limits.hpp"
#include "grib/message.hpp"

namespace fieldcodec::grib2::unpack {

// Option bits of the template's flags octet.
inline constexpr unsigned kCcsdsSigned = 1;       // samples are two's-complement
inline constexpr unsigned kCcsds3Byte = 2;        // byte layout of 17-24 bit samples (irrelevant here)
inline constexpr unsigned kCcsdsMsbFirst = 4;     // byte order of samples (irrelevant here)
inline constexpr unsigned kCcsdsPreprocess = 8;   // unit-delay predictor with reference samples
inline constexpr unsigned kCcsdsRestricted = 16;  // restricted option set (widths of 4 bits and less)
inline constexpr unsigned kCcsdsPadRsi = 32;      // each interval padded to an octet boundary

struct CcsdsParameters {
  unsigned bits_per_sample = 0;    // n, 1..32
  unsigned flags = 0;              // option bits above
  unsigned block_size = 0;         // J, samples per block
  unsigned rsi = 0;                // reference sample interval, in blocks
  std::uint64_t sample_count = 0;  // samples to decode; 0 = derive from the data length
};

// Decodes the samples of a CCSDS stream. Samples of a signed stream are sign-extended. With a
// declared sample count, a stream that ends before that many samples is an error; with a derived
// count the decode stops at the last complete block.
std::expected<std::vector<std::int64_t>, GribError> decode_ccsds(std::span<const std::uint8_t> data,
                                                                 const CcsdsParameters& params);

// Template 5.42: decodes the samples of `data` and scales them with R, E and D of `drs`. More
// declared samples than `max_values` (the field's point count) are refused before decoding: runs
// of zero blocks let a few octets stand for millions of samples.
std::expected<std::vector<double>, GribError> unpack_ccsds(std::span<const std::uint8_t> data,
                                                           const parser::DataRepresentation& drs,
                                                           std::uint64_t max_values = kMaxPoints);

}  // namespace fieldcodec::grib2::unpack
