#pragma once
// The cells of the triangle fill that the direct fill and the fill plan share: whether a cell is
// drawn, a scalar triangle's coverage and weights, the pixel centres a point can reach, and the
// general scan of a large cell. Inline here, so each fill keeps them in its own loops.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "render/rasterize.hpp"
#include "render/render.hpp"

namespace corvane_render::fill_cells {

// Whether [lo, hi] (positive, widened by far more than the coverage tolerance) holds a pixel
// centre k + 0.5.
inline bool holds_centre(double lo, double hi) {
  const double u = lo - 0.5 - 1e-3, v = hi - 0.5 + 1e-3;
  const auto cu = std::int64_t(u) + (u > double(std::int64_t(u)) ? 1 : 0);  // ceil, u > 0
  return std::int64_t(v) >= cu;                                             // floor, v > 0
}

inline bool cell_is_continuous(const ProjectedPixel& p0, const ProjectedPixel& p1, const ProjectedPixel& p2,
                               const ProjectedPixel& p3) {
  auto sq = [](const ProjectedPixel& a, const ProjectedPixel& b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    return dx * dx + dy * dy;
  };
  const double a = std::max(sq(p0, p1), sq(p2, p3));
  const double b = std::max(sq(p1, p2), sq(p3, p0));
  const double longest = std::max(a, b);
  if (longest <= 128.0 * 128.0) return true;
  const double shortest = std::max(std::min(a, b), 1e-12);
  return longest <= 100.0 * shortest;
}

// Whether the cell with corners a, b = a + 1, c = a + nx + 1, d = a + nx is drawn: all four corners
// usable, not torn by the projection's seam, and its box holds a pixel centre.
inline bool cell_is_drawn(const ProjectedPixel* P, std::size_t a, std::size_t nx, double& x0, double& x1,
                          double& y0, double& y1) {
  const std::size_t b = a + 1, c = a + nx + 1, d = a + nx;
  if (!P[a].usable || !P[b].usable || !P[c].usable || !P[d].usable) return false;
  // A cell torn apart by the projection's seam would be drawn across the whole frame: the
  // torn-cell rule of the streamline tracer, on squared edge lengths.
  if (!cell_is_continuous(P[a], P[b], P[c], P[d])) return false;
  // Both triangles lie in the cell's box: a box without a pixel centre draws nothing.
  // (Usable pixels are not negative; near the left or top edge the test is not taken.)
  x0 = std::min(std::min(P[a].x, P[b].x), std::min(P[c].x, P[d].x));
  x1 = std::max(std::max(P[a].x, P[b].x), std::max(P[c].x, P[d].x));
  y0 = std::min(std::min(P[a].y, P[b].y), std::min(P[c].y, P[d].y));
  y1 = std::max(std::max(P[a].y, P[b].y), std::max(P[c].y, P[d].y));
  return !((x0 > 1.0 && !holds_centre(x0, x1)) || (y0 > 1.0 && !holds_centre(y0, y1)));
}

// ----- the triangle fills, in bands of rows -----
// The frame is cut into bands of rows that fill in parallel. A band visits, in the grid's order,
// the cells that can reach its rows and writes only its own rows, so every pixel receives the
// same sequence of writes as in one pass over the whole frame, whatever the number of threads.
constexpr std::uint32_t kBandRows = 32;

// One triangle, set up for the per-pixel coverage test of raster_detail::scan_rows: `drawn` when
// scan_rows would draw it at all (its determinant not degenerate).
struct TriangleCoverage {
  TriangleVertex v0, v1, v2;
  double inv = 0.0;
  bool drawn = false;
  TriangleCoverage(const ProjectedPixel& p0, const ProjectedPixel& p1, const ProjectedPixel& p2,
                   bool draws = true)
      : v0{p0.x, p0.y}, v1{p1.x, p1.y}, v2{p2.x, p2.y} {
    if (!draws) return;
    const double d = (v2.x - v0.x) * (v1.y - v0.y) - (v1.x - v0.x) * (v2.y - v0.y);
    if (!(std::fabs(d) >= 1e-9)) return;
    inv = 1.0 / d;
    drawn = true;
  }
  // The weights of the corners at pixel centre (cx, cy) when the centre is covered (same
  // expressions as scan_rows); they depend on the triangle's position alone.
  bool weights_at(double cx, double cy, double& w0, double& w1, double& w2) const {
    w2 = ((cx - v0.x) * (v1.y - v0.y) - (cy - v0.y) * (v1.x - v0.x)) * inv;
    w0 = ((cx - v1.x) * (v2.y - v1.y) - (cy - v1.y) * (v2.x - v1.x)) * inv;
    w1 = ((cx - v2.x) * (v0.y - v2.y) - (cy - v2.y) * (v0.x - v2.x)) * inv;
    return w0 >= -1e-6 && w1 >= -1e-6 && w2 >= -1e-6;
  }
};

// One scalar triangle: drawn only where its values are finite.
struct ScalarTriangle : TriangleCoverage {
  double s0, s1, s2;
  ScalarTriangle(const ProjectedPixel& p0, const ProjectedPixel& p1, const ProjectedPixel& p2, double a,
                 double b, double c)
      : TriangleCoverage(p0, p1, p2, std::isfinite(a) && std::isfinite(b) && std::isfinite(c)),
        s0(a),
        s1(b),
        s2(c) {}
  // The value at pixel centre (cx, cy) when the centre is covered. Two weights are taken at single
  // precision (a relative 6e-8, far below anything a colour scale resolves) and the third is what
  // they leave of 1, as the fill plan keeps them: its entries are then 16 bytes instead of 32, and
  // the plan is read whole for every map.
  bool value_at(double cx, double cy, double& v) const {
    double w0, w1, w2;
    if (!weights_at(cx, cy, w0, w1, w2)) return false;
    const float f0 = float(w0), f1 = float(w1), f2 = 1.0f - f0 - f1;
    v = double(f0) * s0 + double(f1) * s1 + double(f2) * s2;
    return true;
  }
};

// The pixel centres a point's neighbourhood can reach, per axis: a cell's candidate centres are the
// columns from the smallest `lo` to the largest `hi` of its corners (ceil and floor are monotone,
// so this is the ceil and floor of the cell box's edges). `lo` of an unusable point is kUnusable.
// A usable point lies in the frame, so its span is within the frame's size: 16 bits hold the spans
// of any frame up to 32767 pixels a side (half the memory of 32: 15 MB less on a 3 km grid).
template <typename Int>
struct BasicPixelSpan {
  static constexpr Int kUnusable = std::numeric_limits<Int>::min();
  Int xlo, xhi, ylo, yhi;
};
using PixelSpan = BasicPixelSpan<std::int32_t>;
using PixelSpan16 = BasicPixelSpan<std::int16_t>;
constexpr std::int32_t kUnusable = PixelSpan::kUnusable;

// A usable point's span kept in the point itself (ProjectedPixel::span_*), as the frame's composition
// keeps its cached pixels': set from the point's position; false when it does not fit 16 bits.
[[gnu::always_inline]] inline bool embed_pixel_span(ProjectedPixel& p) {
  // The same sums as compute_pixel_spans; `hi` is then `lo` or one below it (the ceiling and the
  // floor of values 2e-3 apart).
  const double ax = p.x - 0.5 - 1e-3, bx = p.x - 0.5 + 1e-3;
  const double ay = p.y - 0.5 - 1e-3, by = p.y - 0.5 + 1e-3;
  if (!(ax > -1.0 && ax < 32767.0 && ay > -1.0 && ay < 32767.0)) return false;
  using raster_detail::fast_ceil, raster_detail::fast_floor;
  const std::int32_t xlo = std::int32_t(fast_ceil(ax)), xhi = std::int32_t(fast_floor(bx));
  const std::int32_t ylo = std::int32_t(fast_ceil(ay)), yhi = std::int32_t(fast_floor(by));
  if (std::uint32_t(xlo - xhi) > 1 || std::uint32_t(ylo - yhi) > 1) return false;
  p.span_x = std::int16_t(xlo), p.span_y = std::int16_t(ylo);
  p.span_below = std::uint8_t((xlo - xhi) | ((ylo - yhi) << 1));
  return true;
}

// The spans kept in the points, read as an array of 16-bit spans would be.
struct EmbeddedSpans {
  const ProjectedPixel* P;
  PixelSpan16 operator[](std::size_t k) const {
    const ProjectedPixel& p = P[k];
    if (!p.usable) return {PixelSpan16::kUnusable, PixelSpan16::kUnusable, PixelSpan16::kUnusable,
                           PixelSpan16::kUnusable};
    return {p.span_x, std::int16_t(p.span_x - (p.span_below & 1)), p.span_y,
            std::int16_t(p.span_y - (p.span_below >> 1))};
  }
};

// Whether P is the thread's cached projected pixels with their spans kept in them.
bool has_embedded_spans(const std::vector<ProjectedPixel>& P);

void compute_pixel_spans(const std::vector<ProjectedPixel>& P, std::vector<PixelSpan>& out);
// The same in 16 bits; false (and `out` left unspecified) when a span does not fit them.
bool compute_pixel_spans(const std::vector<ProjectedPixel>& P, std::vector<PixelSpan16>& out);

// Values below this draw nothing: masked, or under the first level without a visible under colour
// (-inf when there are none such; NaN levels make it NaN, which no value is below).
inline double transparent_below(const LeveledColormap& map) {
  if (map.levels.empty() || map.colors.empty()) return -std::numeric_limits<double>::infinity();
  double below = -std::numeric_limits<double>::infinity();
  if (!map.under_color || map.under_color->a == 0) below = map.levels.front();
  if (map.mask_below && *map.mask_below > below) below = *map.mask_below;
  return below;
}

// Whether a cell (or triangle: a corner given twice) with these corner values draws nothing: every
// value its triangles give lies below `below`. A value is the corners' values weighed by weights
// each at least -1e-6 (a float's rounding more in the small-cell test and the fill plan) adding up
// to 1 within 3e-7, so it exceeds the highest corner by less than 3e-7 of its size and 3e-6 of the
// corners' range; the margin is a ten-thousandth of both. A value that is not finite leaves the
// answer to the triangles.
[[gnu::always_inline]] inline bool values_draw_nothing(double below, double s0, double s1, double s2, double s3) {
  if (!((s0 - s0) + (s1 - s1) + (s2 - s2) + (s3 - s3) == 0.0)) return false;
  const double hi = std::max(std::max(s0, s1), std::max(s2, s3));
  const double lo = std::min(std::min(s0, s1), std::min(s2, s3));
  return hi + 1e-4 * (std::fabs(hi) + std::fabs(lo) + (hi - lo)) < below;
}

// A cell whose corners span more than a few pixels: the general scan of both triangles.
template <typename Value>
[[gnu::noinline]] void fill_large_scalar_cell(RgbaImage& layer, ColorLookup& lookup, const ProjectedPixel* P,
                                              const Value* V, std::size_t a, std::size_t nx, std::int64_t r0,
                                              std::int64_t r1) {
  const std::size_t b = a + 1, c = a + nx + 1, d = a + nx;
  double bx0, bx1, by0, by1;
  if (!cell_is_drawn(P, a, nx, bx0, bx1, by0, by1)) return;
  raster_detail::rasterize_scalar(layer, lookup, {P[a].x, P[a].y}, V[a], {P[b].x, P[b].y}, V[b],
                                  {P[c].x, P[c].y}, V[c], r0, r1);
  raster_detail::rasterize_scalar(layer, lookup, {P[a].x, P[a].y}, V[a], {P[c].x, P[c].y}, V[c],
                                  {P[d].x, P[d].y}, V[d], r0, r1);
}

// The fill over the plan of the thread's cached projected pixels (made from the second fill over
// them on); false when there is none to use, and the cells are to be filled directly.
template <typename Value>
bool fill_from_plan(RgbaImage& layer, const LeveledColormap& map, const std::vector<ProjectedPixel>& P,
                    const Value* values, std::size_t nx, std::size_t ny);

}  // namespace corvane_render::fill_cells
