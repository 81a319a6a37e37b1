#pragma once
// The classic header parser: one forward pass over the big-endian header of a CDF-1, CDF-2
// (64-bit offsets) or CDF-5 (64-bit data) file image, giving the dimensions, global attributes,
// variables (with the place of their data) and the record count.
//
// Every count in a header is untrusted: entries are read one by one and space for a list is never
// set aside beyond what the remaining bytes could encode, so a header claiming 2^64 entries ends
// with the end-of-header message when its bytes run out. `Limits` bounds what the bytes alone do
// not: the rank of a variable (the hyperslab walk recurses once per axis) and the metadata a header
// may make the reader hold (every variable keeps its own copy of each of its dimensions, so a few
// bytes of dimension ids could otherwise copy a long name millions of times).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "varfile/error.hpp"
#include "varfile/types.hpp"

namespace varfile::classic {

struct Limits {
  // netCDF-C's own bound on the dimensions of one variable (NC_MAX_VAR_DIMS).
  std::uint64_t max_rank = 1024;
  // Bytes of names, dimension copies and attribute values one header may make the reader hold.
  std::uint64_t max_metadata_bytes = 256ull << 20;
};

struct ClassicHeader {
  std::vector<NcDimension> dimensions;
  std::vector<NcAttribute> attributes;
  std::vector<NcVariable> variables;
  std::uint64_t numrecs = 0;
  // The header carried the streaming marker (all ones) instead of a record count; `numrecs` then
  // counts the whole records the image holds.
  bool streaming = false;
};

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data, std::uint64_t pos = 0) : data_(data), pos_(pos) {}

  std::uint64_t pos() const { return pos_; }
  std::uint64_t remaining() const { return data_.size() - pos_; }

  std::expected<std::uint16_t, error::Error> read_u16_be();
  std::expected<std::uint32_t, error::Error> read_u32_be();
  std::expected<std::uint64_t, error::Error> read_u64_be();
  std::expected<void, error::Error> skip(std::uint64_t n);
  // A name: its length (8 bytes in CDF-5, else 4), the bytes, padding to a multiple of 4; strict UTF-8.
  std::expected<std::string, error::Error> read_name(NcFormat format);
  // `n` bytes in place (the caller has checked they remain).
  std::span<const std::uint8_t> take(std::uint64_t n);
  // The end-of-header error for a read of `need` bytes at the current position.
  error::Error eof(std::uint64_t need) const;

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t pos_;
};

std::expected<ClassicHeader, error::Error> parse_header(std::span<const std::uint8_t> data, NcFormat format,
                                                        const Limits& limits = {});
std::expected<std::vector<NcAttribute>, error::Error> parse_att_list(Cursor& cursor, NcFormat format);

// The byte distance between consecutive records of the file's record variables: the lone record
// variable's packed size, or the sum of every record variable's vsize rounded up to 4. Nothing
// without record variables.
std::expected<std::optional<std::uint64_t>, error::Error> record_stride(
    const std::vector<NcVariable>& variables);

// Classic character data as text: invalid UTF-8 sequences become U+FFFD, trailing NULs are removed.
std::string decode_chars_lossy(std::span<const std::uint8_t> bytes);
// The decoding error of bytes that are not valid UTF-8 ("invalid utf-8 sequence of 1 bytes from
// index 1", "incomplete utf-8 byte sequence from index 0"), or an empty text when they are valid.
std::string utf8_error(std::span<const std::uint8_t> bytes);

}  // namespace varfile::classic
