// A little-endian reader over one borrowed block of metadata (a superblock, an object header chunk,
// a message body, a heap or a B-tree node). Positions in its errors count from the block's start.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "hierkit/error.hpp"

namespace hierkit {

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t position() const { return pos_; }
  void set_position(std::size_t pos) { pos_ = pos; }
  std::size_t size() const { return data_.size(); }
  std::size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
  std::span<const std::uint8_t> data() const { return data_; }

  Result<std::uint8_t> read_u8();
  Result<std::uint16_t> read_u16_le();
  Result<std::uint32_t> read_u32_le();
  Result<std::uint64_t> read_u64_le();
  // Addresses and lengths at the superblock's widths (2, 4 or 8), zero-extended.
  Result<std::uint64_t> read_offset(std::uint8_t size_of_offsets);
  Result<std::uint64_t> read_length(std::uint8_t size_of_lengths);
  // An unsigned little-endian integer of 1 to 8 bytes.
  Result<std::uint64_t> read_uvar(std::size_t width);
  Result<std::span<const std::uint8_t>> read_bytes(std::uint64_t n);
  // n bytes, trailing NULs dropped, strict UTF-8. The position stays advanced on a UTF-8 failure.
  Result<std::string> read_fixed_string(std::uint64_t n);
  Result<std::string> read_null_terminated_string();
  Result<void> skip(std::uint64_t n);

 private:
  Result<void> need(std::uint64_t n) const;
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Strict UTF-8 check; on failure the description of the first bad sequence
// ("invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 3").
Result<std::string> decode_utf8(std::span<const std::uint8_t> bytes);
// Lossy form: each invalid sequence becomes U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

// The undefined address of a width (all ones), or 0 for a width that has none.
inline bool is_undefined_address(std::uint64_t address, std::uint8_t width) {
  switch (width) {
    case 2:
      return address == 0xFFFFu;
    case 4:
      return address == 0xFFFFFFFFu;
    case 8:
      return address == UINT64_MAX;
    default:
      return false;
  }
}

}  // namespace hierkit
