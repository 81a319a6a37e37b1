#pragma once
// Pixel-level links between projected geometry and the map frame: the scanline fill of projected
// polygons, the local masks that limit later passes, and the placement of fractional grid
// positions with the torn-cell test.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "render/presentation.hpp"
#include "render/rasterize.hpp"
#include "render/request.hpp"

namespace corvane_render {

struct FrameRect {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

struct ClipRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// The renderer's pixel rule at full coverage: opaque colours overwrite, translucent ones mix
// (halves away from zero) and leave the pixel opaque.
inline void blend_full(std::uint8_t* p, Rgba c) {
  if (c.a == 0) return;
  if (c.a == 255) {
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    return;
  }
  const double t = c.a / 255.0;
  p[0] = clamp_channel(p[0] * (1.0 - t) + c.r * t);
  p[1] = clamp_channel(p[1] * (1.0 - t) + c.g * t);
  p[2] = clamp_channel(p[2] * (1.0 - t) + c.b * t);
  p[3] = 255;
}

// Even-odd, non-anti-aliased scanline fill of each polygon in list order, in the style colour
// of its role (no-data polygons in the no-data hatch, at `hatch_scale`: see no_data_hatch_at); rings
// may leave the frame. Returns whether a pixel of the hatch was written.
bool draw_projected_polygons(RgbaImage& canvas, FrameRect frame, const ProjectedExtent& extent,
                             std::span<const ProjectedPolygonFill> polygons,
                             const RenderPresentation& presentation, std::optional<ClipRect> clip,
                             std::uint32_t hatch_scale = 1);

bool mask_contains_local_pixel(const ByteMask& mask, double x, double y);
void clear_map_outside_local_mask(RgbaImage& canvas, FrameRect frame, const ByteMask& mask, Rgba color);
void draw_local_mask_outline(RgbaImage& canvas, std::uint32_t x0, std::uint32_t y0, const ByteMask& mask,
                             Rgba color);

// A fractional grid position on the canvas; none where the projected cell is missing or torn.
std::optional<std::pair<double, double>> grid_coord_to_canvas_pixel(
    std::size_t nx, std::size_t ny, FrameRect frame, const std::vector<std::optional<XY>>* positions,
    double gx, double gy);
bool projected_quad_is_continuous(XY p0, XY p1, XY p2, XY p3);

}  // namespace corvane_render
