#pragma once
// The complete 2400 x 1800 sounding chart as PNG bytes: title band, Skew-T, hodograph, storm slinky and
// the parameter table, with the three separator lines drawn last.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "soundkit/profile.hpp"
#include "soundkit/render/compositor.hpp"

namespace soundkit::render::compositor {

inline constexpr std::uint32_t kChartWidth = 2400;
inline constexpr std::uint32_t kChartHeight = 1800;

// The title of the first pass: nothing trimmed, so an empty part leaves its space.
std::string chart_title(const profile::Profile& prof);

// What the first drawing leaves out when a caller paints its own title band (rows 0 to 43) and bottom
// table (rows 1164 down) over the whole width afterwards: those pixels would be covered anyway.
struct ChartParts {
  bool title_band = true;
  bool parameter_table = true;
};

// The chart's RGBA pixels before encoding.
std::vector<std::uint8_t> render_full_sounding_pixels(const profile::Profile& prof, const ComputedParams& params,
                                                      ChartParts parts = {});

// The PNG file. Encoding a fixed-size image in memory does not fail in practice; should the encoder
// still refuse, the error text is "PNG encode".
std::expected<std::vector<std::uint8_t>, std::string> render_full_sounding(const profile::Profile& prof,
                                                                           const ComputedParams& params);

// RGBA 8-bit PNG with the fast deflate setting and no ancillary chunks; "PNG encode" on failure.
std::expected<std::vector<std::uint8_t>, std::string> encode_chart_png(std::span<const std::uint8_t> rgba,
                                                                       std::uint32_t width, std::uint32_t height);
// The same, taking the pixels over instead of copying them.
std::expected<std::vector<std::uint8_t>, std::string> encode_chart_png(std::vector<std::uint8_t>&& rgba,
                                                                       std::uint32_t width, std::uint32_t height);

}  // namespace soundkit::render::compositor
