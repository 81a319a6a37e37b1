// Bounds-checked big-endian octet readers used by every parser of the library.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <expected>
#include <span>

#include "grib/error.hpp"

namespace fieldcodec::grib2::parser {

using Bytes = std::span<const std::uint8_t>;

// Each reader fails with a Parse error naming itself, the offset and the buffer length when
// offset + width exceeds the buffer.
std::expected<std::uint8_t, GribError> read_u8(Bytes buf, std::size_t offset);
std::expected<std::uint16_t, GribError> read_u16(Bytes buf, std::size_t offset);
std::expected<std::uint32_t, GribError> read_u32(Bytes buf, std::size_t offset);
std::expected<std::uint64_t, GribError> read_u64(Bytes buf, std::size_t offset);
// 32-bit sign-and-magnitude integer: low 31 bits the magnitude, top bit the sign.
std::expected<std::int32_t, GribError> read_signed_u32(Bytes buf, std::size_t offset);

// The one set of unchecked big-endian loads, for callers that have already checked the length.
// Each is a single unaligned load (and a byte swap on little-endian hosts), cheap enough for the
// unpackers' inner loops.
inline std::uint16_t be16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
  return v;
}
inline std::uint32_t be32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}
inline std::uint64_t be64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
// 24-bit unsigned (PNG samples of three octets).
inline std::uint32_t be24(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]};
}
// 16-bit sign-and-magnitude (binary and decimal scale factors).
inline std::int16_t sm16(std::uint16_t raw) noexcept {
  const auto mag = static_cast<std::int16_t>(raw & 0x7fff);
  return (raw & 0x8000) ? static_cast<std::int16_t>(-mag) : mag;
}
// 32-bit sign-and-magnitude (angles).
inline std::int32_t sm32(std::uint32_t raw) noexcept {
  const auto mag = static_cast<std::int32_t>(raw & 0x7fffffffu);
  return (raw & 0x80000000u) ? -mag : mag;
}

}  // namespace fieldcodec::grib2::parser
