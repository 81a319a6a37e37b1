/*
 * Hashes a byte span into 32 bits by mixing 12-byte blocks into three words and finishing with a
 * separate final mix.
 */
#include "hierkit/checksum.hpp"

namespace hierkit {

namespace {
// `k` must lie between 1 and 31, because a shift by 32 is undefined.
constexpr std::uint32_t rot(std::uint32_t x, int k) {
  return (x << k) | (x >> (32 - k));
}
}  // namespace

std::uint32_t jenkins_lookup3(std::span<const std::uint8_t> bytes) {
  std::size_t length = bytes.size();
  const std::uint8_t* k = bytes.data();
  std::uint32_t a, b, c;
  // The length is part of the seed, so zero padding in the tail does not make a short input equal
  // to a longer one ending in zeros.
  a = b = c = 0xdeadbeefu + static_cast<std::uint32_t>(length);
  auto word = [&](std::size_t i) {
    return static_cast<std::uint32_t>(k[i]) | (static_cast<std::uint32_t>(k[i + 1]) << 8) |
           (static_cast<std::uint32_t>(k[i + 2]) << 16) | (static_cast<std::uint32_t>(k[i + 3]) << 24);
  };
  // Strictly greater, so a last full block goes to the final mix: 24 bytes take one round here and
  // leave 12.
  while (length > 12) {
    a += word(0);
    b += word(4);
    c += word(8);
    a -= c;
    a ^= rot(c, 4);
    c += b;
    b -= a;
    b ^= rot(a, 6);
    a += c;
    c -= b;
    c ^= rot(b, 8);
    b += a;
    a -= c;
    a ^= rot(c, 16);
    c += b;
    b -= a;
    b ^= rot(a, 19);
    a += c;
    c -= b;
    c ^= rot(b, 4);
    b += a;
    length -= 12;
    k += 12;
  }
  if (length == 0) return c;
  std::uint32_t tail[3] = {0, 0, 0};
  for (std::size_t i = 0; i < length; ++i) tail[i / 4] |= static_cast<std::uint32_t>(k[i]) << (8 * (i % 4));
  a += tail[0];
  b += tail[1];
  c += tail[2];
  c ^= b;
  c -= rot(b, 14);
  a ^= c;
  a -= rot(c, 11);
  b ^= a;
  b -= rot(a, 25);
  c ^= b;
  c -= rot(b, 16);
  a ^= c;
  a -= rot(c, 4);
  b ^= a;
  b -= rot(a, 14);
  c ^= b;
  c -= rot(b, 24);
  return c;
}

}  // namespace hierkit
