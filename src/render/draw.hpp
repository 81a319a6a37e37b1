#pragma once
// Anti-aliased drawing primitives on the renderer's RGBA canvas, and `blend_pixel`, the one pixel
// mixing rule that lines, discs, text, fills and polygons share.
//
// Coverage is analytic: the exact distance from a pixel centre (i + 0.5, j + 0.5) to the shape,
// turned into a one-pixel linear ramp at the edge. Every pixel a primitive changes ends opaque
// (alpha 255). Nothing here fails: non-finite coordinates, radii that are not positive finite
// numbers and fully transparent colours draw nothing, and pixels off the canvas are skipped one by
// one, so shapes are clipped rather than rejected.

#include <cstdint>
#include <span>
#include <vector>

#include "render/color.hpp"

namespace corvane_render {

// A view of an 8-bit RGBA image held row-major, four bytes a pixel; pixel (x, y) starts at byte
// 4 * (y * width + x). The caller owns the bytes and holds them exclusively while drawing.
struct CanvasRef {
  std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  CanvasRef() = default;
  CanvasRef(std::uint8_t* pixels, std::uint32_t w, std::uint32_t h) : data(pixels), width(w), height(h) {}
  CanvasRef(std::span<std::uint8_t> pixels, std::uint32_t w, std::uint32_t h)
      : data(pixels.data()), width(w), height(h) {}
};

// Rounds halves away from zero and converts with saturation; NaN becomes 0.
std::int32_t saturating_i32(double value);

// Mixes `color` into pixel (i, j) at coverage `coverage` (0..1): a = round(coverage * alpha); 0 leaves
// the pixel, 255 replaces it, otherwise each colour channel becomes round(old * (1 - a/255) + new *
// a/255). The pixel's alpha becomes 255.
void blend_pixel(CanvasRef canvas, std::int64_t i, std::int64_t j, double coverage, Rgba color);

// A w x h coverage mask (row-major, 0..255) laid with its top-left pixel at (left, top): the same
// bytes as blend_pixel(canvas, left + col, top + row, c / 255.0, color) for every non-zero c, row
// after row.
void blend_coverage(CanvasRef canvas, std::int64_t left, std::int64_t top, std::int64_t w, std::int64_t h,
                    const unsigned char* coverage, Rgba color);

// The segment (x0, y0)-(x1, y1) as a capsule of the given width (0 taken as 1) with round caps.
void draw_line_aa_width(CanvasRef canvas, Rgba color, std::uint32_t width, double x0, double y0, double x1,
                        double y1);

// The same, drawing only rows row_lo..row_hi: bands of rows drawn one by one (or in parallel) give
// exactly the whole segment.
void draw_line_aa_width_rows(CanvasRef canvas, Rgba color, std::uint32_t width, double x0, double y0,
                             double x1, double y1, std::int64_t row_lo, std::int64_t row_hi);

// One recorded blend of a line: `color` laid at opacity opacity / 255 (1..255) over the pixel at
// index `pixel` (y * width + x) of the canvas, exactly as the line's own drawing lays it.
struct PixelBlend {
  std::uint32_t pixel = 0;
  std::uint8_t r = 0, g = 0, b = 0;
  std::uint8_t opacity = 0;
};

// The blends draw_line_aa_width_rows would make on a canvas of this size, appended to `out` in its
// order. They depend only on the segment, its style and the canvas size, never on the pixels below,
// so replaying them over any canvas gives the bytes drawing the segment there gives. The canvas
// must hold fewer than 2^32 pixels.
void plan_line_aa_width_rows(std::uint32_t canvas_width, std::uint32_t canvas_height, Rgba color,
                             std::uint32_t width, double x0, double y0, double x1, double y1,
                             std::int64_t row_lo, std::int64_t row_hi, std::vector<PixelBlend>& out);

// Lays the blends over the canvas in their order.
void replay_pixel_blends(CanvasRef canvas, std::span<const PixelBlend> blends);

// A filled disc.
void draw_circle_fill_aa(CanvasRef canvas, Rgba color, double cx, double cy, double radius);

// A ring of the given width centred on the circle of the given radius (width 0 stays 0: a faint ring).
void draw_circle_stroke_aa(CanvasRef canvas, Rgba color, std::uint32_t width, double cx, double cy,
                           double radius);

}  // namespace corvane_render
