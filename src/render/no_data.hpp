#pragma once
// How a map says "no value here" (beyond a grid's edge, cells without a value): a hatch of dark plum
// lines on a light magenta ground. Both colours lie far from every colour of every scale the system
// draws (greys, whites and tans all are some scale's colours), and a striped pattern is nothing a
// field fill produces, so no reader takes it for a value. The colour-bar chrome repeats it once, as
// a labelled swatch, on maps that show it.

#include <cstdint>

#include "render/color.hpp"

namespace corvane_render {

inline constexpr Rgba kNoDataGround{252, 116, 252, 255};
inline constexpr Rgba kNoDataLine{44, 0, 60, 255};
// Lines run diagonally, `kNoDataLineWidth` pixels of every `kNoDataPeriod` along a row.
inline constexpr std::uint32_t kNoDataPeriod = 8;
inline constexpr std::uint32_t kNoDataLineWidth = 2;

// The pattern at canvas pixel (x, y), on a canvas drawn `scale` times the map's size (a supersampled
// pass keeps the pattern's size on the saved map). Anchored at the canvas origin, so neighbouring
// pieces and the legend's swatch join up.
inline Rgba no_data_hatch_at(std::int64_t x, std::int64_t y, std::uint32_t scale) {
  const std::int64_t s = scale == 0 ? 1 : std::int64_t(scale);
  const std::int64_t k = ((x < 0 ? 0 : x) / s + (y < 0 ? 0 : y) / s) % std::int64_t(kNoDataPeriod);
  return k < std::int64_t(kNoDataLineWidth) ? kNoDataLine : kNoDataGround;
}

}  // namespace corvane_render
