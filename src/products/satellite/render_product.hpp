#pragma once
// One product of a satellite batch for one scan: one PNG (<slug>.png) and the artifact record that
// describes it. Composites go through the composite map request, single bands through the band map
// request or, for full-disk and mesoscale scenes with automatic bounds, straight onto the fixed grid.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "products/goes/abi.hpp"
#include "products/goes/goes.hpp"
#include "products/goes/product.hpp"
#include "products/goes/report_records.hpp"
#include "render/png.hpp"
#include "render/settings.hpp"

namespace corvane_products::satellite::batch {

// What rendering needs of one downloaded channel file: its object key and where it lies.
struct ChannelFile {
  std::string key;
  std::filesystem::path local_path;
};

// The parts of the batch request that rendering reads.
struct ProductRenderSettings {
  std::string domain;
  std::string domain_label;
  BoundsArray bounds{};
  bool auto_bounds = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double glm_max_age_min = 30.0;
  corvane_render::PngCompression png_compression = corvane_render::PngCompression::Default;
  // How the map is drawn: made once where the request is made (the entry, from the process's
  // settings) and handed down; the default reads nothing.
  corvane_render::RenderSettings render_settings;
};

// The request's bounds, or with automatic bounds the scene's sampled bounds widened by 2 % (at least
// 0.1 degree) a side and held within the globe.
std::expected<BoundsArray, BoxedError> render_bounds_for_path(const ProductRenderSettings& settings,
                                                              const std::filesystem::path& path);
BoundsArray widen_scene_bounds(const BoundsArray& scene);

// "{} km ABI native" for a band, "mixed ABI native channels" for composites.
std::string product_resolution(const GoesSatelliteProduct& product);
// The corners of the bounds (top-left, top-right, bottom-right, bottom-left): where a map drawn
// on the bounds has its image's corners.
std::array<std::array<double, 2>, 4> overlay_corners(const BoundsArray& bounds);
// The corners of a fixed_grid_image of the scene at width x height, in the same order: the scene is
// no latitude/longitude rectangle, so each corner is navigated from the scan angles at that corner
// of the image (the outer edge of its corner pixel, the scene's axes continued linearly over the
// black margins of a canvas that is not square). None for a corner off the Earth.
std::array<OverlayCorner, 4> fixed_grid_overlay_corners(const abi::GoesAbiScene& scene, std::uint32_t width,
                                                        std::uint32_t height);

// The fixed-grid colouring: reflectance grey for channels 1-6, the brightness-temperature table for
// 7-16; not finite is opaque black.
corvane_render::Rgba fixed_grid_color(std::uint8_t channel, float value);

// W x H (each at least 1) opaque black with the grid stretched by nearest neighbour onto the centred
// square; a canvas beyond the pixel budget is an error.
inline constexpr std::uint64_t kFixedGridPixelBudget = 1ull << 28;
std::expected<corvane_render::RgbaImage, BoxedError> fixed_grid_image(std::span<const float> values,
                                                                     std::size_t nx, std::size_t ny,
                                                                     std::uint8_t channel, std::uint32_t width,
                                                                     std::uint32_t height);

std::expected<GoesSatelliteArtifact, BoxedError> render_product(
    const GoesSatelliteProduct& product, const ProductRenderSettings& settings,
    const std::filesystem::path& output_dir, const std::map<std::uint8_t, ChannelFile>& downloads,
    const std::optional<std::filesystem::path>& glm_dir, const goes::GoesSatellite& satellite,
    goes::UtcTime scan_start);

}  // namespace corvane_products::satellite::batch
