#pragma once
// The built-in palettes and the ramp builders they are made from.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "render/color.hpp"

namespace corvane_render {

enum class WeatherPalette : std::uint8_t {
  Cape = 0,
  ThreeCape,
  Ehi,
  Srh,
  Stp,
  LapseRate,
  Uh,
  Ratio,
  MlMetric,
  Reflectivity,
  Winds,
  Temperature,
  Dewpoint,
  Rh,
  RelVort,
  Diverging,
  SimIr,
  GeopotAnomaly,
  Precip,
  ShadedOverlay,
};
inline constexpr std::uint8_t kWeatherPaletteCount = 20;

// A number outside the table is refused here, where a number becomes a palette.
std::optional<WeatherPalette> weather_palette_from_index(unsigned value);
// The JSON name of a palette; empty for the two that have none (Ratio, Diverging).
std::string_view weather_palette_json_name(WeatherPalette palette);
std::optional<WeatherPalette> weather_palette_from_json_name(std::string_view name);

std::vector<Rgba> weather_palette(WeatherPalette palette);
std::vector<Rgba> build_composite(const std::array<std::size_t, 7>& counts);
std::vector<Rgba> dewpoint(std::size_t dry, std::size_t moist);
std::vector<Rgba> winds_palette_segments(std::size_t count);
std::vector<Rgba> temperature_palette_cropped_f(std::optional<std::pair<double, double>> range,
                                                std::size_t count);

struct LevelRange {
  double start;
  double stop;
  double step;
};
std::vector<double> concat_ranges(const LevelRange& first, const LevelRange& second);

}  // namespace corvane_render
