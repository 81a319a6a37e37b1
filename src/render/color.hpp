#pragma once
// The renderer's colour value and the ramps built from anchor colours.

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_render {

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;

  // Parses "#rrggbb" (any number of leading '#'); a pair that does not parse gives 0 for that
  // channel alone, missing pairs give 0, an alpha pair is ignored: the result is always opaque.
  static Rgba from_hex(std::string_view text);

  // Little-endian packing: red in the low byte, alpha in the high byte; 0 is transparent black.
  constexpr std::uint32_t packed() const {
    return std::uint32_t{r} | (std::uint32_t{g} << 8) | (std::uint32_t{b} << 16) | (std::uint32_t{a} << 24);
  }
  static constexpr Rgba unpack(std::uint32_t w) {
    return Rgba{static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
  }
  friend constexpr bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba kTransparent{0, 0, 0, 0};

// The serialisable colour of the JSON documents; the same four bytes as Rgba.
using Color = Rgba;

// Round to nearest, halves away from zero, clamped to 0..255 (NaN gives 0). std::round is a library
// call, and the rasterisers and the resampler round every channel of every pixel, so it is done
// here: below 0.5 (and NaN) rounds to 0 or less, from 254.5 on to 255 or more; between, the
// fraction v - trunc(v) is exact (for v >= 1 the integer part lies within a factor of two of v,
// where a difference of doubles is exact; below 1 it is v itself), so comparing it with 0.5 rounds
// as std::round does, halves up. (Adding 0.5 and truncating would not:
// 0.49999999999999994 + 0.5 rounds to 1.)
inline std::uint8_t clamp_channel(double v) {
  if (!(v >= 0.5)) return 0;
  if (v >= 254.5) return 255;
  const auto t = static_cast<std::int32_t>(v);
  return static_cast<std::uint8_t>(t + (v - double(t) >= 0.5 ? 1 : 0));
}

// `count` colours spread evenly along the anchors; interpolated colours are opaque.
std::vector<Rgba> lerp_rgba(std::span<const Rgba> anchors, std::size_t count);
std::vector<Rgba> lerp_hex(std::span<const std::string_view> anchors, std::size_t count);

}  // namespace corvane_render
