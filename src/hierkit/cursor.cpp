/*
 * Reads little-endian integers, raw bytes and strings in sequence from a byte span. Reads of a
 * known length pass through need before touching data, and an integer read that fails leaves the
 * position unchanged. Wider integers, offsets and lengths are all assembled by read_uvar, while
 * the string readers delimit their bytes first and then validate them with decode_utf8.
 */
#include "hierkit/cursor.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace hierkit {

namespace {

// Length of the valid UTF-8 sequence at `i`, 0 when invalid; `incomplete` set when the data ends
// inside an otherwise valid prefix; `bad_len` is the length of the invalid sequence.
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t i, bool& incomplete,
                          std::size_t& bad_len) {
  const std::uint8_t b0 = s[i];
  incomplete = false;
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t n;
  // Only the second byte's range depends on the lead byte. The narrowed limits exclude overlong
  // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      return 0;
    }
    const std::uint8_t b = s[i + k];
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // Counts the bytes accepted before the offending one: E2 82 41 fails at k = 2, so the
      // invalid sequence is 2 bytes long.
      bad_len = k;
      return 0;
    }
  }
  return n;
}

}  // namespace

Result<std::string> decode_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool incomplete = false;
    std::size_t bad = 1;
    const std::size_t n = utf8_sequence(bytes, i, incomplete, bad);
    // A valid sequence has at least one byte, so 0 can only mean failure and the loop moves
    // forward on every other pass.
    if (n == 0) {
      if (incomplete)
        return invalid_data(
            fmt::format("invalid UTF-8 string: incomplete utf-8 byte sequence from index {}", i));
      return invalid_data(
          fmt::format("invalid UTF-8 string: invalid utf-8 sequence of {} bytes from index {}", bad, i));
    }
    i += n;
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  return corvane_core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<void> Cursor::need(std::uint64_t n) const {
  if (n > remaining()) return fail(error_payload::UnexpectedEof{pos_, n, remaining()});
  return {};
}

Result<std::uint8_t> Cursor::read_u8() {
  HK_CHECK(need(1));
  return data_[pos_++];
}

Result<std::uint16_t> Cursor::read_u16_le() {
  HK_CHECK(need(2));
  const auto v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

Result<std::uint32_t> Cursor::read_u32_le() {
  HK_TRY(const auto v, read_uvar(4));
  return static_cast<std::uint32_t>(v);
}

Result<std::uint64_t> Cursor::read_u64_le() {
  return read_uvar(8);
}

// Places byte i at bit 8 * i, so 34 12 reads as 0x1234. The width limit keeps the shift at 56 or
// less.
Result<std::uint64_t> Cursor::read_uvar(std::size_t width) {
  if (width < 1 || width > 8)
    return invalid_data(fmt::format("unsupported variable integer size: {}", width));
  HK_CHECK(need(width));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
  pos_ += width;
  return v;
}

// Stricter than read_uvar, which would also accept widths such as 3.
Result<std::uint64_t> Cursor::read_offset(std::uint8_t size_of_offsets) {
  if (size_of_offsets != 2 && size_of_offsets != 4 && size_of_offsets != 8) {
    return fail(error_payload::UnsupportedOffsetSize{size_of_offsets});
  }
  return read_uvar(size_of_offsets);
}

Result<std::uint64_t> Cursor::read_length(std::uint8_t size_of_lengths) {
  if (size_of_lengths != 2 && size_of_lengths != 4 && size_of_lengths != 8) {
    return fail(error_payload::UnsupportedLengthSize{size_of_lengths});
  }
  return read_uvar(size_of_lengths);
}

// The result is a view into the cursor's data, not a copy, so it is valid only as long as that
// data.
Result<std::span<const std::uint8_t>> Cursor::read_bytes(std::uint64_t n) {
  HK_CHECK(need(n));
  auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

Result<void> Cursor::skip(std::uint64_t n) {
  HK_CHECK(need(n));
  pos_ += static_cast<std::size_t>(n);
  return {};
}

// Strips the zero padding at the end only; zeros inside the text are kept. The position moves past
// all n bytes even if decoding then fails.
Result<std::string> Cursor::read_fixed_string(std::uint64_t n) {
  HK_TRY(auto bytes, read_bytes(n));
  while (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
  return decode_utf8(bytes);
}

Result<std::string> Cursor::read_null_terminated_string() {
  const std::size_t start = pos_;
  while (pos_ < data_.size() && data_[pos_] != 0) ++pos_;
  // Without a terminator the error reports where the string began, but the position has already
  // moved to the end of the data.
  if (pos_ >= data_.size()) return fail(error_payload::UnexpectedEof{start, 1, 0});
  HK_TRY(auto text, decode_utf8(data_.subspan(start, pos_ - start)));
  ++pos_;
  return text;
}

}  // namespace hierkit
