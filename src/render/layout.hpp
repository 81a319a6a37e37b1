#pragma once
// Where things go on a map canvas: map area, colour bar, title and subtitle lines, all scaled by
// the chrome scale; frame-aspect answers for the product lanes; canvas finishing (background-row
// test, vertical trim, horizontal centring).

#include <cstdint>
#include <optional>

#include "render/presentation.hpp"
#include "render/rasterize.hpp"
#include "render/request.hpp"

namespace corvane_render {

struct ChromeMetrics {
  std::uint32_t side_margin = 0;
  std::uint32_t top_band = 0;
  std::uint32_t bottom_band = 0;
  std::uint32_t colorbar_thickness = 0;
  std::uint32_t colorbar_gap = 0;
  std::uint32_t colorbar_inset = 0;
  bool colorbar_right = false;

  static ChromeMetrics of(const RenderPresentation& p) {
    return {p.side_margin,  p.top_band,       p.bottom_band,   p.colorbar_thickness,
            p.colorbar_gap, p.colorbar_inset, p.colorbar_right};
  }
};

struct RenderLayout {
  std::uint32_t map_x = 0;
  std::uint32_t map_y = 0;
  std::uint32_t map_w = 0;
  std::uint32_t map_h = 0;
  std::uint32_t colorbar_x = 0;
  std::uint32_t colorbar_y = 0;
  std::uint32_t colorbar_w = 0;
  std::uint32_t colorbar_h = 0;
  std::uint32_t title_y = 0;
  std::uint32_t subtitle_y = 0;
  std::uint32_t title_size = 0;
  std::uint32_t text_band = 0;
  friend bool operator==(const RenderLayout&, const RenderLayout&) = default;
};

// Chrome scale s for a canvas: Fixed clamped to 0.5..4; Auto by area against the reference,
// clamped to min..max (an Auto scale whose min exceeds max, or NaN, is treated as the default).
float resolve_chrome_scale(const ChromeScale& scale, std::uint32_t width, std::uint32_t height);

// Line height of a text size step at scale 1: text::line_height, which the chrome draws with.
std::uint32_t layout_line_height(std::uint32_t step, bool bold);

RenderLayout compute_layout(std::uint32_t width, std::uint32_t height, bool show_colorbar, bool has_text,
                            const ChromeMetrics& metrics, float chrome_scale);
// Shortens the map area so it ends above a bottom colour bar with room for the text band.
void shorten_for_domain_frame(RenderLayout& layout);

double map_frame_aspect_ratio_for_mode_with_chrome_scale(ProductVisualMode mode, std::uint32_t width,
                                                         std::uint32_t height, bool show_colorbar,
                                                         bool has_text, const ChromeScale& scale,
                                                         StaticPlotStyle style);
double map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
    ProductVisualMode mode, std::uint32_t width, std::uint32_t height, bool show_colorbar, bool has_text,
    const ChromeScale& scale, bool domain_frame, StaticPlotStyle style);

bool row_is_canvas_background(const RgbaImage& image, std::uint32_t row, Rgba color);
RgbaImage trim_vertical_canvas_whitespace(const RgbaImage& image, Rgba color);
// The same, the kept rows moved to the top of the image itself (no second image).
void trim_vertical_canvas_whitespace_in_place(RgbaImage& image, Rgba color);
// A box of canvas pixels, ends exclusive.
struct CanvasBox {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const CanvasBox&, const CanvasBox&) = default;
};
// Moves a canvas's content sideways so the background margins left and right of it differ by at most
// one column; near-background pixels become the background itself. The content in `unmeasured`
// moves with the rest but has no say in how far.
RgbaImage center_horizontal_canvas_content(const RgbaImage& image, Rgba color,
                                           std::optional<CanvasBox> unmeasured = std::nullopt);
// The same on the image itself (a map's canvas need not be copied).
void center_horizontal_canvas_content_in_place(RgbaImage& image, Rgba color,
                                               std::optional<CanvasBox> unmeasured = std::nullopt);

namespace layout_detail {
// The same, with eight pixels a step taken only when `allow_wide` and the processor has them (the
// tests run both ways; the bytes are the same).
void center_in_place(RgbaImage& image, Rgba color, bool allow_wide,
                     std::optional<CanvasBox> unmeasured = std::nullopt);
}  // namespace layout_detail

}  // namespace corvane_render
