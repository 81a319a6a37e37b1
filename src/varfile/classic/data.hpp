#pragma once
// The element types classic data is read in, and their bulk big-endian decoding.

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "varfile/error.hpp"

namespace varfile::classic {

template <typename T>
struct NcReadType;

#define VARFILE_READ_TYPE(T, WORD, BITS)            \
  template <>                                       \
  struct NcReadType<T> {                            \
    static constexpr std::string_view word = WORD;  \
    static constexpr std::size_t width = sizeof(T); \
    using Bits = BITS;                              \
  };
VARFILE_READ_TYPE(std::int8_t, "i8", std::uint8_t)
VARFILE_READ_TYPE(std::uint8_t, "u8", std::uint8_t)
VARFILE_READ_TYPE(std::int16_t, "i16", std::uint16_t)
VARFILE_READ_TYPE(std::uint16_t, "u16", std::uint16_t)
VARFILE_READ_TYPE(std::int32_t, "i32", std::uint32_t)
VARFILE_READ_TYPE(std::uint32_t, "u32", std::uint32_t)
VARFILE_READ_TYPE(std::int64_t, "i64", std::uint64_t)
VARFILE_READ_TYPE(std::uint64_t, "u64", std::uint64_t)
VARFILE_READ_TYPE(float, "f32", std::uint32_t)
VARFILE_READ_TYPE(double, "f64", std::uint64_t)
#undef VARFILE_READ_TYPE

// Element i of a big-endian run, most significant byte first; float bit patterns kept as stored.
template <typename T>
inline T load_be(const std::uint8_t* p) {
  using Bits = typename NcReadType<T>::Bits;
  Bits bits;
  std::memcpy(&bits, p, sizeof(Bits));
  if constexpr (sizeof(Bits) > 1 && std::endian::native == std::endian::little) bits = std::byteswap(bits);
  return std::bit_cast<T>(bits);
}

// Appends `count` elements of the run, each converted to Out (T itself, or double for the reads
// that return 64-bit floats: exact for every type but the 64-bit integers, which round to nearest).
template <typename T, typename Out>
inline void append_be(std::span<const std::uint8_t> run, std::uint64_t count, std::vector<Out>& out) {
  const std::size_t at = out.size();
  out.resize(at + count);
  Out* dst = out.data() + at;
  const std::uint8_t* src = run.data();
  for (std::uint64_t i = 0; i < count; ++i) dst[i] = static_cast<Out>(load_be<T>(src + i * sizeof(T)));
}

// `count` elements decoded from the first count x width bytes of the run.
template <typename T>
std::expected<std::vector<T>, error::Error> decode_bulk_be(std::span<const std::uint8_t> run,
                                                           std::uint64_t count) {
  const std::uint64_t needed = count * sizeof(T);
  if (run.size() < needed) {
    return std::unexpected(error::Error::invalid(fmt::format(
        "need {} bytes for {} elements of {}, got {}", needed, count, NcReadType<T>::word, run.size())));
  }
  std::vector<T> out;
  out.reserve(count);
  append_be<T, T>(run, count, out);
  return out;
}

}  // namespace varfile::classic
