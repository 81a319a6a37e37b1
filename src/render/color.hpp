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

// Round to nearest, halves away from zero, clamped to 0..255 (NaN gives 0).
inline std::uint8_t clamp_channel(double v) {
  if (!(v == v)) return 0;
  const double r = std::round(v);
  if (r <= 0.0) return 0;
  if (r >= 255.0) return 255;
  return static_cast<std::uint8_t>(r);
}

// `count` colours spread evenly along the anchors; interpolated colours are opaque.
std::vector<Rgba> lerp_rgba(std::span<const Rgba> anchors, std::size_t count);
std::vector<Rgba> lerp_hex(std::span<const std::string_view> anchors, std::size_t count);

}  // namespace corvane_render
