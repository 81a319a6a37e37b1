/*
 * Checks that the requested octets lie inside the buffer before the unchecked big-endian loads
 * touch them, so a short buffer becomes a Parse error; the signed reader relies on the 32-bit
 * reader for that check.
 */
#include "grib/octets.hpp"

#include <fmt/format.h>

namespace fieldcodec::grib2::parser {

namespace {
// offset + width > len, written so that a huge offset cannot wrap.
inline bool out_of_range(Bytes buf, std::size_t offset, std::size_t width) {
  // The first test must run first, as the unsigned subtraction would wrap for an offset past the
  // end. With 10 octets and width 4, offset 6 passes and offset 7 leaves 3 and fails.
  return offset > buf.size() || buf.size() - offset < width;
}
}  // namespace

std::expected<std::uint8_t, GribError> read_u8(Bytes buf, std::size_t offset) {
  if (out_of_range(buf, offset, 1))
    return std::unexpected<GribError>(
        GribError::Parse{fmt::format("read_u8: offset {} out of range (len={})", offset, buf.size())});
  return buf[offset];
}

std::expected<std::uint16_t, GribError> read_u16(Bytes buf, std::size_t offset) {
  if (out_of_range(buf, offset, 2))
    return std::unexpected<GribError>(
        GribError::Parse{fmt::format("read_u16: offset {} out of range (len={})", offset, buf.size())});
  return be16(buf.data() + offset);
}

std::expected<std::uint32_t, GribError> read_u32(Bytes buf, std::size_t offset) {
  if (out_of_range(buf, offset, 4))
    return std::unexpected<GribError>(
        GribError::Parse{fmt::format("read_u32: offset {} out of range (len={})", offset, buf.size())});
  return be32(buf.data() + offset);
}

std::expected<std::uint64_t, GribError> read_u64(Bytes buf, std::size_t offset) {
  if (out_of_range(buf, offset, 8))
    return std::unexpected<GribError>(
        GribError::Parse{fmt::format("read_u64: offset {} out of range (len={})", offset, buf.size())});
  return be64(buf.data() + offset);
}

std::expected<std::int32_t, GribError> read_signed_u32(Bytes buf, std::size_t offset) {
  auto raw = read_u32(buf, offset);
  // The error is passed on as it is, so its text names read_u32.
  if (!raw) return std::unexpected(raw.error());
  // 0x80000005 gives -5, and 0x80000000 gives plain 0.
  return sm32(*raw);
}

}  // namespace fieldcodec::grib2::parser
