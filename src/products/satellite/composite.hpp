#pragma once
// The multi-channel composite map request: the recipe's channel files of one scan, brought onto the base
// channel's grid, coloured per cell and framed on a Lambert conformal map, with recent GLM flashes as
// markers for the lightning GeoColor product. Renders nothing itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "products/goes/abi.hpp"
#include "products/goes/scene_frame.hpp"
#include "products/satellite/rgb.hpp"
#include "render/projected_map.hpp"
#include "render/request.hpp"
#include "render/settings.hpp"

namespace corvane_products::satellite::rgb {

struct GoesAbiRgbCompositeRequest {
  std::string domain_label;
  std::optional<std::filesystem::path> glm_dir;  // only for the GLM FED GeoColor product
  std::map<std::uint8_t, std::string> channel_paths;
  abi::Bounds bounds{};
  double glm_max_age_min = 30.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  GoesAbiRgbRecipe recipe = GoesAbiRgbRecipe::GeoColor;
  // How the map is drawn: made once where the request is made (the entry, from the process's
  // settings) and handed down; the default reads nothing.
  corvane_render::RenderSettings render_settings;
};

struct AxisSample {
  bool valid = false;
  std::size_t lower = 0;
  std::size_t upper = 0;
  float weight = 0.0f;  // the share of `upper`
  friend bool operator==(const AxisSample&, const AxisSample&) = default;
};

std::vector<AxisSample> build_axis_resample(std::span<const double> source, std::span<const double> target);

// West -180 and east 180 (ends 359 degrees or more apart before reduction) are the whole circle: centre 0,
// as the flash box filter reads them.
double bounds_center_lon(double west, double east);

// The placeholder field's scale: one transparent colour over 0..1, no mask, no extension.
corvane_render::ColorScale transparent_scale();

// Bilinear in float32 with the first finite corner (p00, p01, p10, p11) where a corner is missing; NaN
// where the row or column sample is not valid. `source` is source_height x source_width, row-major.
std::vector<float> resample_onto_grid(std::span<const float> source, std::size_t source_width,
                                      std::span<const AxisSample> rows, std::span<const AxisSample> columns);

std::expected<corvane_render::MapRenderRequest, BoxedError> build_goes_abi_rgb_composite_render_request(
    const GoesAbiRgbCompositeRequest& request);

}  // namespace corvane_products::satellite::rgb
