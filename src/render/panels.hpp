#pragma once
// Panel grids: several map renders of equal size placed in rows and columns on one canvas, with
// margins, gaps and a background. Every step of the layout arithmetic is checked, so a layout whose
// canvas would not fit 32-bit pixel coordinates is refused instead of wrapping.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "render/draw.hpp"
#include "render/error.hpp"
#include "render/request.hpp"

namespace corvane_render::panels {

// An 8-bit RGBA image, row-major.
struct PanelImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

struct PanelGridLayout {
  std::uint32_t margin_top = 0;
  std::uint32_t margin_right = 0;
  std::uint32_t margin_bottom = 0;
  std::uint32_t margin_left = 0;
  std::uint32_t rows = 1;
  std::uint32_t columns = 1;
  std::uint32_t panel_width = 0;
  std::uint32_t panel_height = 0;
  std::uint32_t gap_x = 0;
  std::uint32_t gap_y = 0;
  Rgba background{255, 255, 255, 255};

  std::uint64_t capacity() const { return std::uint64_t{rows} * columns; }
  // (width, height), or PanelLayoutOverflow (also for zero rows or columns).
  std::expected<std::pair<std::uint32_t, std::uint32_t>, CorvaneRenderError> canvas_size() const;
  // Top-left pixel of panel `index` (row-major), or TooManyPanels / PanelLayoutOverflow.
  std::expected<std::pair<std::uint32_t, std::uint32_t>, CorvaneRenderError> panel_origin(
      std::size_t index) const;
};

std::expected<PanelImage, CorvaneRenderError> compose_panel_images(const PanelGridLayout& layout,
                                                                   std::span<const PanelImage> images);

// Renders each request with `render` (the render pipeline) after checking the count and every
// request's size, then composes the images. The panels are drawn at once on the worker pool, so
// `render` must be safe to call from several threads; the first failure in panel order is returned.
using PanelRenderer = std::function<std::expected<PanelImage, CorvaneRenderError>(const MapRenderRequest&)>;
std::expected<PanelImage, CorvaneRenderError> render_panel_grid(const PanelGridLayout& layout,
                                                                std::span<const MapRenderRequest> requests,
                                                                const PanelRenderer& render);

}  // namespace corvane_render::panels
