#pragma once
// One ABI channel on a Lambert conformal map: the channel values on their latitude/longitude mesh with
// the band's stepped colour scale, framed to the domain and titled. Draws nothing itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "products/goes/abi.hpp"
#include "products/goes/product.hpp"
#include "render/request.hpp"
#include "render/settings.hpp"

namespace corvane_products::satellite::render {

using batch::BoxedError;

struct GoesAbiBandMapRequest {
  std::filesystem::path path;
  std::string variable = "CMI";
  std::string domain_label;
  abi::Bounds bounds{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t band = 0;
  // How the map is drawn: made once where the request is made (the entry, from the process's
  // settings) and handed down; the default reads nothing.
  corvane_render::RenderSettings render_settings;
};

struct ColorStop {
  double value;
  corvane_render::Rgba color;
};

// Levels from minimum by repeated addition of step (each rounded to three decimals, halves away from
// zero), then the maximum itself; each band between levels coloured at its midpoint from the stops.
corvane_render::ColorScale smooth_scale(double minimum, double maximum, double step,
                                        std::span<const ColorStop> stops);

// The band's scale as the map draws it; none outside 1..16.
std::optional<corvane_render::ColorScale> band_color_scale(std::uint8_t band);

// "GOES ABI channel out of range: {}" before any file is opened.
std::expected<corvane_render::MapRenderRequest, BoxedError> build_goes_abi_band_render_request(
    const GoesAbiBandMapRequest& request);

}  // namespace corvane_products::satellite::render
