/*
 * Turns product and preset numbers into typed values, table rows and colour scales. A caller
 * passes a raw number through the matching index function, reads the product's row with the info
 * function, and hands the preset from that row to the scale function. Severe-weather and derived
 * products follow the same path with separate enums and tables.
 */
#pragma once
// Preset colour scales of the severe-weather and derived products, and the product tables the
// request builders read.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "render/colormap.hpp"
#include "render/colormaps.hpp"
#include "render/presentation.hpp"

namespace corvane_render {

// The numeric values are what weather_preset_from_index accepts, so reordering changes their
// meaning. A new preset needs a higher kWeatherPresetCount and its own case in
// weather_preset_scale.
enum class WeatherPreset : std::uint8_t {
  Cape = 0,
  ThreeCape,
  Cin,
  Lcl,
  Lfc,
  El,
  Srh,
  Stp,
  Scp,
  Ehi,
  EcapeRatio,
  Uh,
  LapseRate,
};
inline constexpr std::uint8_t kWeatherPresetCount = 13;
std::optional<WeatherPreset> weather_preset_from_index(unsigned value);
DiscreteColorScale weather_preset_scale(WeatherPreset preset);

enum class DerivedScalePreset : std::uint8_t {
  LiftedIndex = 0,
  TemperatureAdvection,
  BulkShear,
  ApparentTemperature
};
inline constexpr std::uint8_t kDerivedScalePresetCount = 4;
std::optional<DerivedScalePreset> derived_scale_preset_from_index(unsigned value);
DiscreteColorScale derived_scale_preset_scale(DerivedScalePreset preset);

// Any palette with caller levels; the palette's colours are kept whole.
DiscreteColorScale palette_scale(WeatherPalette palette, std::span<const double> levels, ExtendMode extend,
                                 std::optional<double> mask_below);

// One byte naming a severe-weather product (43 values).
enum class WeatherProduct : std::uint8_t {};
// Sizes the product table as well as bounding the index check, so it must change together with the
// rows.
inline constexpr std::uint8_t kWeatherProductCount = 43;
std::optional<WeatherProduct> weather_product_from_index(unsigned value);

struct WeatherProductInfo {
  std::string_view title;
  WeatherPreset preset;
  double tick_step;
};
const WeatherProductInfo& weather_product_info(WeatherProduct product);

// Each value is also a row number in the derived product table, so both must keep the same order.
enum class DerivedWeatherProduct : std::uint8_t {
  LiftedIndex = 0,
  TemperatureAdvection700,
  TemperatureAdvection850,
  BulkShear01,
  BulkShear06,
  ApparentTemperature,
  HeatIndex,
  WindChill,
};
inline constexpr std::uint8_t kDerivedWeatherProductCount = 8;
std::optional<DerivedWeatherProduct> derived_weather_product_from_index(unsigned value);

struct DerivedProductInfo {
  std::string_view title;
  DerivedScalePreset preset;
  double tick_step;
  ProductVisualMode visual_mode;
};
const DerivedProductInfo& derived_product_info(DerivedWeatherProduct product);

}  // namespace corvane_render
