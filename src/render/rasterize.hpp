#pragma once
// The renderer's RGBA image, and the triangle rasterisers of the forward-projected fill: scalar
// triangles coloured through a colour map, RGBA triangles, and the feathering of the filled area's
// border.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "render/color.hpp"
#include "render/colormap.hpp"

namespace corvane_render {

// Row-major RGBA, four bytes a pixel, pixel (x, y) at byte 4 * (y * width + x).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  RgbaImage() = default;
  RgbaImage(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t(w) * h * 4, 0) {}
  RgbaImage(std::uint32_t w, std::uint32_t h, Rgba fill) : RgbaImage(w, h) { this->fill(fill); }

  std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
    return pixels.data() + (std::size_t(y) * width + x) * 4;
  }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (std::size_t(y) * width + x) * 4;
  }
  Rgba get(std::uint32_t x, std::uint32_t y) const {
    const auto* p = at(x, y);
    return Rgba{p[0], p[1], p[2], p[3]};
  }
  void set(std::uint32_t x, std::uint32_t y, Rgba c) {
    auto* p = at(x, y);
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
  }
  void fill(Rgba c);
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// One byte a pixel, row-major: which pixels of a frame are inside an area (the data's footprint, the
// domain's crop); 0 outside, 255 inside. A quarter of an RGBA image of the same size.
struct ByteMask {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> on;

  ByteMask() = default;
  ByteMask(std::uint32_t w, std::uint32_t h, std::uint8_t value = 0)
      : width(w), height(h), on(std::size_t(w) * h, value) {}

  std::uint8_t* row(std::uint32_t y) { return on.data() + std::size_t(y) * width; }
  const std::uint8_t* row(std::uint32_t y) const { return on.data() + std::size_t(y) * width; }
  bool inside(std::uint32_t x, std::uint32_t y) const { return on[std::size_t(y) * width + x] != 0; }
  void set(std::uint32_t x, std::uint32_t y) { on[std::size_t(y) * width + x] = 255; }
};

struct TriangleVertex {
  double x = 0.0;
  double y = 0.0;
};

// Covered pixels (centre inside with a -1e-6 tolerance) get the colour map's colour of the
// barycentric value, overwriting; nothing is drawn when a vertex value is not finite.
void rasterize_triangle(RgbaImage& image, const LeveledColormap& map, TriangleVertex v0, double s0,
                        TriangleVertex v1, double s1, TriangleVertex v2, double s2);
// The same with a caller-held lookup, for the many triangles of one fill.
void rasterize_triangle(RgbaImage& image, ColorLookup& lookup, TriangleVertex v0, double s0,
                        TriangleVertex v1, double s1, TriangleVertex v2, double s2);
void rasterize_rgba_triangle(RgbaImage& image, Rgba c0, Rgba c1, Rgba c2, TriangleVertex v0,
                             TriangleVertex v1, TriangleVertex v2);
// Border pixels of the filled area (a neighbour off the image or transparent) keep at most alpha 216.
void feather_projected_raster_edges(RgbaImage& image);

// Floating pixel position to an integer with saturation; NaN gives 0.
inline std::int64_t saturate_to_i32(double v) {
  if (!(v == v)) return 0;
  if (v <= -2147483648.0) return -2147483648LL;
  if (v >= 2147483647.0) return 2147483647LL;
  return static_cast<std::int64_t>(v);
}

// The rasteriser's inner steps, inline so the fill loops can use them without a call per triangle.
namespace raster_detail {

// floor and ceil without a library call for the pixel-sized values of the hot loops; anything
// outside the exact integer range (and NaN) takes the library path.
inline double fast_floor(double x) {
  if (!(std::fabs(x) < 1e15)) return std::floor(x);
  const double t = static_cast<double>(static_cast<std::int64_t>(x));
  return t > x ? t - 1.0 : t;
}
inline double fast_ceil(double x) {
  if (!(std::fabs(x) < 1e15)) return std::ceil(x);
  const double t = static_cast<double>(static_cast<std::int64_t>(x));
  return t < x ? t + 1.0 : t;
}

struct Box {
  std::int64_t x0, x1, y0, y1;
};

inline bool bounding_box(const RgbaImage& img, TriangleVertex a, TriangleVertex b, TriangleVertex c,
                         Box& box) {
  if (img.width == 0 || img.height == 0) return false;
  const double minx = std::min(a.x, std::min(b.x, c.x)), maxx = std::max(a.x, std::max(b.x, c.x));
  const double miny = std::min(a.y, std::min(b.y, c.y)), maxy = std::max(a.y, std::max(b.y, c.y));
  // Most triangles of a fine grid hold no pixel centre at all: skip them before any further work
  // (the margin is far wider than the coverage tolerance, so no covered centre is lost).
  if (fast_floor(maxx - 0.5 + 1e-3) < fast_ceil(minx - 0.5 - 1e-3) ||
      fast_floor(maxy - 0.5 + 1e-3) < fast_ceil(miny - 0.5 - 1e-3)) {
    return false;
  }
  box.x0 = std::max<std::int64_t>(saturate_to_i32(fast_floor(minx)), 0);
  box.x1 = std::min<std::int64_t>(saturate_to_i32(fast_ceil(maxx)), img.width - 1);
  box.y0 = std::max<std::int64_t>(saturate_to_i32(fast_floor(miny)), 0);
  box.y1 = std::min<std::int64_t>(saturate_to_i32(fast_ceil(maxy)), img.height - 1);
  return box.x0 <= box.x1 && box.y0 <= box.y1;
}

// Calls f(px, py, w0, w1, w2) for each covered pixel in rows row_lo..row_hi (the fills split the
// frame into bands of rows; a band sees exactly the pixels, and the order, of a whole-frame scan).
template <typename F>
inline void scan_rows(const RgbaImage& img, TriangleVertex v0, TriangleVertex v1, TriangleVertex v2,
                      std::int64_t row_lo, std::int64_t row_hi, F f) {
  Box box;
  if (!bounding_box(img, v0, v1, v2, box)) return;
  box.y0 = std::max(box.y0, row_lo);
  box.y1 = std::min(box.y1, row_hi);
  if (box.y0 > box.y1) return;
  const double d = (v2.x - v0.x) * (v1.y - v0.y) - (v1.x - v0.x) * (v2.y - v0.y);
  if (!(std::fabs(d) >= 1e-9)) return;
  const double inv = 1.0 / d;
  // On each row only the columns between the edges are tested. An edge that rises at least 1e-3
  // pixel bounds them where its weight reaches the -1e-6 tolerance, widened by 0.01 pixel: a column
  // beyond holds a weight below the tolerance by far more than any rounding, so the test skips
  // the same pixels as a scan of the whole box.
  struct Edge {
    double vx, vy, ex, ey, inv_ey;
    bool rising;  // the weight grows with x
    bool used;
  };
  auto edge = [&](TriangleVertex a, TriangleVertex b) {
    const double ex = b.x - a.x, ey = b.y - a.y;
    const bool used = std::fabs(ey) >= 1e-3;
    return Edge{a.x, a.y, ex, ey, used ? 1.0 / ey : 0.0, ey * inv > 0.0, used};
  };
  const Edge edges[3] = {edge(v0, v1), edge(v1, v2), edge(v2, v0)};
  const double tolerance = -1e-6 * d;
  for (std::int64_t py = box.y0; py <= box.y1; ++py) {
    const double cy = static_cast<double>(py) + 0.5;
    double lo = static_cast<double>(box.x0), hi = static_cast<double>(box.x1);
    for (const Edge& e : edges) {
      if (!e.used) continue;
      const double cross =
          e.vx + (tolerance + (cy - e.vy) * e.ex) * e.inv_ey;  // centre x where the weight is -1e-6
      if (!std::isfinite(cross)) continue;
      if (e.rising) {
        lo = std::max(lo, fast_ceil(cross - 0.5 - 0.01));
      } else {
        hi = std::min(hi, fast_floor(cross - 0.5 + 0.01));
      }
    }
    if (!(lo <= hi)) continue;
    for (std::int64_t px = static_cast<std::int64_t>(lo); px <= static_cast<std::int64_t>(hi); ++px) {
      const double cx = static_cast<double>(px) + 0.5;
      const double w2 = ((cx - v0.x) * (v1.y - v0.y) - (cy - v0.y) * (v1.x - v0.x)) * inv;
      const double w0 = ((cx - v1.x) * (v2.y - v1.y) - (cy - v1.y) * (v2.x - v1.x)) * inv;
      const double w1 = ((cx - v2.x) * (v0.y - v2.y) - (cy - v2.y) * (v0.x - v2.x)) * inv;
      if (w0 >= -1e-6 && w1 >= -1e-6 && w2 >= -1e-6) {
        f(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py), w0, w1, w2);
      }
    }
  }
}

// Calls f(px, py, w0, w1, w2) for each covered pixel.
template <typename F>
inline void scan(const RgbaImage& img, TriangleVertex v0, TriangleVertex v1, TriangleVertex v2, F f) {
  scan_rows(img, v0, v1, v2, 0, std::int64_t(img.height) - 1, f);
}

template <typename Lookup>
inline void rasterize_scalar(RgbaImage& image, Lookup& lookup, TriangleVertex v0, double s0,
                             TriangleVertex v1, double s1, TriangleVertex v2, double s2,
                             std::int64_t row_lo = 0, std::int64_t row_hi = INT64_MAX) {
  if (!std::isfinite(s0) || !std::isfinite(s1) || !std::isfinite(s2)) return;
  scan_rows(image, v0, v1, v2, row_lo, row_hi,
            [&](std::uint32_t px, std::uint32_t py, double w0, double w1, double w2) {
              const Rgba c = lookup(w0 * s0 + w1 * s1 + w2 * s2);
              if (c.a != 0) image.set(px, py, c);
            });
}

// The colour of a covered pixel of an RGBA triangle with these weights of its corners.
[[gnu::always_inline]] inline Rgba mix_rgba(Rgba c0, Rgba c1, Rgba c2, double w0, double w1, double w2) {
  auto mix = [&](std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    return clamp_channel(w0 * a + w1 * b + w2 * c);
  };
  return Rgba{mix(c0.r, c1.r, c2.r), mix(c0.g, c1.g, c2.g), mix(c0.b, c1.b, c2.b), mix(c0.a, c1.a, c2.a)};
}

template <typename Image>
inline void rasterize_rgba(Image& image, Rgba c0, Rgba c1, Rgba c2, TriangleVertex v0, TriangleVertex v1,
                           TriangleVertex v2, std::int64_t row_lo = 0, std::int64_t row_hi = INT64_MAX) {
  if (c0.a == 0 && c1.a == 0 && c2.a == 0) return;
  scan_rows(image, v0, v1, v2, row_lo, row_hi,
            [&](std::uint32_t px, std::uint32_t py, double w0, double w1, double w2) {
              const Rgba out = mix_rgba(c0, c1, c2, w0, w1, w2);
              if (out.a != 0) image.set(px, py, out);
            });
}

}  // namespace raster_detail

}  // namespace corvane_render
