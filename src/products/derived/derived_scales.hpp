#pragma once
// The colour scales the derived maps define for themselves, and the native contour fill: the last
// step of a derived render request that may replace the raster fill by filled-contour polygons and
// contour lines computed on the projected grid.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "products/derived/derived_catalogue.hpp"
#include "render/colormap.hpp"
#include "render/error.hpp"
#include "render/request.hpp"
#include "render/weather.hpp"

namespace corvane_products::derived {

// start, start + step, ... by repeated addition while below stop - 1e-9 * step; callers pass the
// last level + 1 as stop. Empty when start is at or above that bound.
std::vector<double> range_step(double start, double stop, double step);

std::vector<corvane_render::Rgba> dcape_scale_colors();
std::vector<corvane_render::Rgba> vpd_scale_colors();
std::vector<corvane_render::Rgba> dewpoint_depression_scale_colors();
std::vector<corvane_render::Rgba> fire_weather_composite_scale_colors();

// The explicit scales of the render table (no mask).
corvane_render::DiscreteColorScale dcape_scale();
corvane_render::DiscreteColorScale vpd_scale();
corvane_render::DiscreteColorScale dewpoint_depression_scale();
corvane_render::DiscreteColorScale fire_weather_composite_scale();
// -50 to 50 degC every 0.5 (201 levels), 201 colours along the 17 temperature anchors, Both.
corvane_render::ColorScale surface_temperature_scale_c();

// The preset scale of a renderer preset as an explicit scale with the given mask.
corvane_render::DiscreteColorScale masked_preset_scale(corvane_render::WeatherPreset preset, double mask);

// 0 and 1: native fill of the configured recipes only; 2: never; 3: every recipe.
enum class DerivedContourFillMode : std::uint8_t { Configured = 0, ConfiguredAlias = 1, Off = 2, All = 3 };
// A byte from a request: 0..3, anything else is read as 0.
DerivedContourFillMode contour_fill_mode_from_byte(std::uint8_t value);

struct NativeContourConfig {
  double tick_step = 0.0;
  corvane_render::ColorScale scale;
  std::vector<double> line_levels;
  corvane_render::Rgba line_color{0, 0, 0, 255};
  std::uint32_t line_width = 1;
};
std::optional<NativeContourConfig> native_contour_product_config(DerivedRecipe recipe);
// Whether the native contour fill draws the recipe in this mode, its raster fill then painting nothing
// (given a request with a projected map).
bool native_contour_fill_draws(DerivedRecipe recipe, DerivedContourFillMode mode);

// Changes the request in place; does nothing in mode 2 or before a projected map was applied. The
// only error is the contour geometry's, unchanged.
std::expected<void, corvane_render::CorvaneRenderError> maybe_apply_native_contour_fill_for_mode_profiled(
    DerivedRecipe recipe, corvane_render::MapRenderRequest& request, DerivedContourFillMode mode,
    std::uint32_t density);

}  // namespace corvane_products::derived
