// The field's fill layer: stretched over the frame, or by triangles over the projected pixels
// (scalar or RGBA, in bands of rows), with the cells that close a grid around the globe.
#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "render/bands.hpp"
#include "render/fill_cells.hpp"
#include "render/render_internal.hpp"

namespace corvane_render {
namespace {

using namespace fill_cells;
using render_internal::sample_bilinear;

// ----- fill paths -----
struct StretchMap {
  double sx, sy, gx_span, gy_span, hm1;
};

void fill_stretched_scalar(RgbaImage& layer, const std::vector<double>& values, std::size_t nx,
                           std::size_t ny, const LeveledColormap& map, bool nearest) {
  if (nx == 0 || ny == 0 || values.size() < nx * ny) return;
  const std::uint32_t w = layer.width, h = layer.height;
  const double sx = std::max<double>(double(w) - 1, 1), sy = std::max<double>(double(h) - 1, 1);
  const double gxs = std::max<double>(double(nx) - 1, 1), gys = std::max<double>(double(ny) - 1, 1);
  const double hm1 = h == 0 ? 0.0 : double(h - 1);
  ColorLookup lookup(map);
  for (std::uint32_t py = 0; py < h; ++py) {
    const double gy = (hm1 - py) / sy * gys;
    const std::size_t y0 = std::size_t(std::max(std::floor(gy), 0.0));
    const std::size_t y1 = std::min(y0 + 1, ny - 1);
    const double ty = gy - double(y0);
    for (std::uint32_t px = 0; px < w; ++px) {
      const double gx = px / sx * gxs;
      double v;
      if (nearest) {
        const std::size_t ix = std::min<std::size_t>(std::size_t(std::round(gx)), nx - 1);
        const std::size_t iy = std::min<std::size_t>(std::size_t(std::round(gy)), ny - 1);
        v = values[iy * nx + ix];
      } else {
        const std::size_t x0 = std::min(std::size_t(std::max(std::floor(gx), 0.0)), nx - 1);
        const std::size_t x1 = std::min(x0 + 1, nx - 1);
        v = sample_bilinear(values, nx, x0, x1, std::min(y0, ny - 1), y1, gx - double(x0), ty);
      }
      layer.set(px, py, lookup(v));
    }
  }
}

void fill_stretched_rgba(RgbaImage& layer, const std::vector<Rgba>& colors, std::size_t nx, std::size_t ny) {
  if (nx == 0 || ny == 0 || colors.size() != nx * ny) return;
  const std::uint32_t w = layer.width, h = layer.height;
  const double sx = std::max<double>(double(w) - 1, 1), sy = std::max<double>(double(h) - 1, 1);
  const double gxs = std::max<double>(double(nx) - 1, 1), gys = std::max<double>(double(ny) - 1, 1);
  const double hm1 = h == 0 ? 0.0 : double(h - 1);
  for (std::uint32_t py = 0; py < h; ++py) {
    const double gy = (hm1 - py) / sy * gys;
    const std::size_t y0 = std::min(std::size_t(std::max(std::floor(gy), 0.0)), ny - 1);
    const std::size_t y1 = std::min(y0 + 1, ny - 1);
    const double ty = std::clamp(gy - double(y0), 0.0, 1.0);
    for (std::uint32_t px = 0; px < w; ++px) {
      const double gx = px / sx * gxs;
      const std::size_t x0 = std::min(std::size_t(std::max(std::floor(gx), 0.0)), nx - 1);
      const std::size_t x1 = std::min(x0 + 1, nx - 1);
      const double tx = std::clamp(gx - double(x0), 0.0, 1.0);
      const Rgba a = colors[y0 * nx + x0], b = colors[y0 * nx + x1], c = colors[y1 * nx + x0],
                 d = colors[y1 * nx + x1];
      if (a.a == 0 && b.a == 0 && c.a == 0 && d.a == 0) continue;
      auto ch = [&](std::uint8_t z00, std::uint8_t z10, std::uint8_t z01, std::uint8_t z11) {
        const double top = clamp_channel(z00 + (double(z10) - z00) * tx);
        const double bottom = clamp_channel(z01 + (double(z11) - z01) * tx);
        return clamp_channel(top + (bottom - top) * ty);
      };
      const Rgba out{ch(a.r, b.r, c.r, d.r), ch(a.g, b.g, c.g, d.g), ch(a.b, b.b, c.b, d.b),
                     ch(a.a, b.a, c.a, d.a)};
      if (out.a != 0) layer.set(px, py, out);
    }
  }
}

// ----- the triangle fills, in bands of rows -----
constexpr std::size_t kBlockCells = 64;

// The pixel rows that each block of kBlockCells cells of one cell row can reach.
struct CellBlocks {
  std::size_t per_row = 0;
  std::vector<double> lo, hi;
};

CellBlocks cell_blocks(const std::vector<ProjectedPixel>& P, std::size_t nx, std::size_t ny) {
  CellBlocks out;
  out.per_row = (nx - 1 + kBlockCells - 1) / kBlockCells;
  out.lo.assign(out.per_row * (ny - 1), std::numeric_limits<double>::infinity());
  out.hi.assign(out.per_row * (ny - 1), -std::numeric_limits<double>::infinity());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ny - 1, 16),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t j = r.begin(); j < r.end(); ++j) {
                        for (std::size_t k = 0; k < out.per_row; ++k) {
                          double lo = std::numeric_limits<double>::infinity(), hi = -lo;
                          const std::size_t i0 = k * kBlockCells, i1 = std::min(i0 + kBlockCells, nx - 1);
                          for (std::size_t row = j; row <= j + 1; ++row) {
                            for (std::size_t i = i0; i <= i1; ++i) {
                              const ProjectedPixel& p = P[row * nx + i];
                              if (!p.usable) continue;
                              lo = std::min(lo, p.y);
                              hi = std::max(hi, p.y);
                            }
                          }
                          out.lo[j * out.per_row + k] = lo;
                          out.hi[j * out.per_row + k] = hi;
                        }
                      }
                    });
  return out;
}

// Calls run(first, end) for runs of cells: first corners a = j * nx + i for i in a run of one cell
// row, rows j outer and columns i inner, skipping blocks that cannot reach rows r0..r1 (no blocks:
// every cell).
template <typename Run>
void cell_runs_reaching(const CellBlocks* blocks, std::size_t nx, std::size_t ny, std::int64_t r0,
                        std::int64_t r1, Run run) {
  if (blocks == nullptr) {
    for (std::size_t j = 0; j + 1 < ny; ++j) run(j * nx, j * nx + nx - 1);
    return;
  }
  // A triangle covers only pixel centres within a hair of its vertices' rows (usable points lie in
  // the frame, so triangles are small enough for the coverage tolerance to stay far below a row):
  // two rows of margin keep every cell that can reach the band.
  const double lo_row = double(r0) - 2.0, hi_row = double(r1) + 2.0;
  for (std::size_t j = 0; j + 1 < ny; ++j) {
    for (std::size_t k = 0; k < blocks->per_row; ++k) {
      const std::size_t at = j * blocks->per_row + k;
      if (blocks->hi[at] < lo_row || blocks->lo[at] > hi_row) continue;
      const std::size_t i0 = k * kBlockCells, i1 = std::min(i0 + kBlockCells, nx - 1);
      run(j * nx + i0, j * nx + i1);
    }
  }
}

// The centres kx0..kx1 x ky0..ky1 of a small scalar cell, both triangles tested at each, the second
// (written later in a scan of both) first.
template <typename Value>
[[gnu::noinline]] void fill_small_scalar_cell(RgbaImage& layer, ColorLookup& lookup, const ProjectedPixel* P,
                                              const Value* V, std::size_t a, std::size_t nx, std::int64_t kx0,
                                              std::int64_t kx1, std::int64_t ky0, std::int64_t ky1) {
  const std::size_t b = a + 1, c = a + nx + 1, d = a + nx;
  // The first triangle is set up only for a centre that the second does not colour.
  const ScalarTriangle t2(P[a], P[c], P[d], V[a], V[c], V[d]);
  std::optional<ScalarTriangle> t1;
  for (std::int64_t py = ky0; py <= ky1; ++py) {
    const double cy = double(py) + 0.5;
    for (std::int64_t px = kx0; px <= kx1; ++px) {
      const double cx = double(px) + 0.5;
      double v;
      if (t2.drawn && t2.value_at(cx, cy, v)) {
        const Rgba col = lookup(v);
        if (col.a != 0) {
          layer.set(std::uint32_t(px), std::uint32_t(py), col);
          continue;
        }
      }
      if (!t1) t1.emplace(P[a], P[b], P[c], V[a], V[b], V[c]);
      if (t1->drawn && t1->value_at(cx, cy, v)) {
        const Rgba col = lookup(v);
        if (col.a != 0) layer.set(std::uint32_t(px), std::uint32_t(py), col);
      }
    }
  }
}

// Whether a cell with these corner values draws nothing (values_draw_nothing).
template <typename Value>
[[gnu::always_inline]] inline bool cell_draws_nothing(const Value* V, std::size_t a, std::size_t nx,
                                                      double below) {
  return values_draw_nothing(below, double(V[a]), double(V[a + 1]), double(V[a + nx + 1]), double(V[a + nx]));
}

// The cells of a scalar fill, as the cell walk below draws them: whether a cell draws nothing on its
// values alone, a large cell by the general scan, a small one at its candidate centres.
template <typename Value>
struct ScalarCells {
  ColorLookup* lookup;
  const ProjectedPixel* P;
  const Value* V;
  std::size_t nx;
  double below;
  [[gnu::always_inline]] bool draw_nothing(std::size_t a) const {
    return cell_draws_nothing(V, a, nx, below);
  }
  [[gnu::always_inline]] void large(RgbaImage& layer, std::size_t a, std::int64_t r0, std::int64_t r1) const {
    fill_large_scalar_cell(layer, *lookup, P, V, a, nx, r0, r1);
  }
  [[gnu::always_inline]] void small(RgbaImage& layer, std::size_t a, std::int64_t kx0, std::int64_t kx1,
                                    std::int64_t ky0, std::int64_t ky1) const {
    fill_small_scalar_cell(layer, *lookup, P, V, a, nx, kx0, kx1, ky0, ky1);
  }
};

// A large RGBA cell: both triangles by the general scan, as rasterize_rgba draws them.
[[gnu::noinline]] void fill_large_rgba_cell(RgbaImage& layer, const ProjectedPixel* P, const Rgba* C,
                                            std::size_t a, std::size_t nx, std::int64_t r0, std::int64_t r1) {
  double x0, x1, y0, y1;
  if (!cell_is_drawn(P, a, nx, x0, x1, y0, y1)) return;
  const std::size_t b = a + 1, c = a + nx + 1, d = a + nx;
  raster_detail::rasterize_rgba(layer, C[a], C[b], C[c], {P[a].x, P[a].y}, {P[b].x, P[b].y}, {P[c].x, P[c].y},
                                r0, r1);
  raster_detail::rasterize_rgba(layer, C[a], C[c], C[d], {P[a].x, P[a].y}, {P[c].x, P[c].y}, {P[d].x, P[d].y},
                                r0, r1);
}

// The centres kx0..kx1 x ky0..ky1 of a small RGBA cell, both triangles tested at each with the
// weights and colour mix of rasterize_rgba. The second triangle is written after the first in a
// scan of both, so a centre takes its colour where that is not transparent and the first's
// otherwise; a triangle whose corners are all transparent is not drawn, as rasterize_rgba skips it.
[[gnu::noinline]] void fill_small_rgba_cell(RgbaImage& layer, const ProjectedPixel* P, const Rgba* C,
                                            std::size_t a, std::size_t nx, std::int64_t kx0, std::int64_t kx1,
                                            std::int64_t ky0, std::int64_t ky1) {
  const std::size_t b = a + 1, c = a + nx + 1, d = a + nx;
  const Rgba ca = C[a], cb = C[b], cc = C[c], cd = C[d];
  const TriangleCoverage t2(P[a], P[c], P[d], ca.a != 0 || cc.a != 0 || cd.a != 0);
  std::optional<TriangleCoverage> t1;
  for (std::int64_t py = ky0; py <= ky1; ++py) {
    const double cy = double(py) + 0.5;
    for (std::int64_t px = kx0; px <= kx1; ++px) {
      const double cx = double(px) + 0.5;
      double w0, w1, w2;
      if (t2.drawn && t2.weights_at(cx, cy, w0, w1, w2)) {
        const Rgba out = raster_detail::mix_rgba(ca, cc, cd, w0, w1, w2);
        if (out.a != 0) {
          layer.set(std::uint32_t(px), std::uint32_t(py), out);
          continue;
        }
      }
      if (!t1) t1.emplace(P[a], P[b], P[c], ca.a != 0 || cb.a != 0 || cc.a != 0);
      if (t1->drawn && t1->weights_at(cx, cy, w0, w1, w2)) {
        const Rgba out = raster_detail::mix_rgba(ca, cb, cc, w0, w1, w2);
        if (out.a != 0) layer.set(std::uint32_t(px), std::uint32_t(py), out);
      }
    }
  }
}

// The cells of an RGBA fill for the cell walk: a cell whose four corners are transparent draws
// nothing (rasterize_rgba skips each of its triangles).
struct RgbaCells {
  const ProjectedPixel* P;
  const Rgba* C;
  std::size_t nx;
  [[gnu::always_inline]] bool draw_nothing(std::size_t a) const {
    return (C[a].a | C[a + 1].a | C[a + nx + 1].a | C[a + nx].a) == 0;
  }
  [[gnu::always_inline]] void large(RgbaImage& layer, std::size_t a, std::int64_t r0, std::int64_t r1) const {
    fill_large_rgba_cell(layer, P, C, a, nx, r0, r1);
  }
  [[gnu::always_inline]] void small(RgbaImage& layer, std::size_t a, std::int64_t kx0, std::int64_t kx1,
                                    std::int64_t ky0, std::int64_t ky1) const {
    fill_small_rgba_cell(layer, P, C, a, nx, kx0, kx1, ky0, ky1);
  }
};

// The two triangles of a cell, limited to rows r0..r1. A cell of a few pixels holds at most a
// handful of pixel centres: each is tested against both triangles (Cells::small). A point covered
// by a triangle lies within 3e-6 of the triangle's size from its box, so the centres within 1e-3
// pixel of the cell's box are all that can be covered. Larger cells take the general scan
// (Cells::large). Most cells of a fine grid hold no centre at all: that test stays inline, the
// drawing is called. Given the spans of the cell's corners a, b = a + 1, c = a + nx + 1, d = a + nx.
//
// The test is the one the general scan makes of each triangle first (raster_detail::bounding_box):
// there floor(max x - 0.5 + 1e-3) < ceil(min x - 0.5 - 1e-3) passes a triangle over, and as the same
// double expression is rounded the same way for every corner and floor and ceil are monotone, that
// is the largest `xhi` of its corners below their smallest `xlo`. A triangle's corners are among the
// cell's, so a cell passed over here has both triangles passed over there.
template <typename Cells, typename Span>
[[gnu::always_inline]] inline void fill_cell(RgbaImage& layer, const Cells& cells, std::size_t a,
                                             std::int64_t r0, std::int64_t r1, const Span& sa, const Span& sb,
                                             const Span& sc, const Span& sd) {
  constexpr auto kNone = Span::kUnusable;
  if (sa.xlo == kNone || sb.xlo == kNone || sc.xlo == kNone || sd.xlo == kNone) return;
  const std::int64_t lx = std::min(std::min(sa.xlo, sb.xlo), std::min(sc.xlo, sd.xlo));
  const std::int64_t hx = std::max(std::max(sa.xhi, sb.xhi), std::max(sc.xhi, sd.xhi));
  const std::int64_t ly = std::min(std::min(sa.ylo, sb.ylo), std::min(sc.ylo, sd.ylo));
  const std::int64_t hy = std::max(std::max(sa.yhi, sb.yhi), std::max(sc.yhi, sd.yhi));
  // Spans of at most 3 mean a box of at most 5 pixels: the direct test is exact there.
  if (hx - lx > 3 || hy - ly > 3) {
    cells.large(layer, a, r0, r1);
    return;
  }
  const std::int64_t kx0 = std::max<std::int64_t>(lx, 0);
  const std::int64_t kx1 = std::min<std::int64_t>(hx, std::int64_t(layer.width) - 1);
  const std::int64_t ky0 = std::max<std::int64_t>(ly, r0);
  const std::int64_t ky1 =
      std::min<std::int64_t>(hy, std::min<std::int64_t>(r1, std::int64_t(layer.height) - 1));
  // A small cell is never torn (its edges are far below the torn-cell length), and an empty
  // candidate range is the box test of cell_is_drawn.
  if (kx0 > kx1 || ky0 > ky1) return;
  cells.small(layer, a, kx0, kx1, ky0, ky1);
}

// The cells first..end-1 of one cell row, in order (the cells' pointers and the band in registers
// for the whole run). A cell that draws nothing on its values alone (for a scalar fill: all of them
// in the transparent range under `below`) is passed over without reading its points: a map mostly
// transparent, as radar is, reads little more than its values. Otherwise a cell's right-hand
// corners are the next cell's left-hand ones: a point's span is read once while cells are drawn one
// after another. The spans S are an array of them or the ones kept in the points.
template <typename Cells, typename Spans>
void fill_cell_run(RgbaImage& layer, const Cells cells, const Spans& S, std::size_t first, std::size_t end,
                   std::size_t nx, std::int64_t r0, std::int64_t r1) {
  if (first >= end) return;
  auto sa = S[first], sd = S[first + nx];
  bool left = true;  // sa and sd are the cell's left-hand corners'
  for (std::size_t a = first; a < end; ++a) {
    if (cells.draw_nothing(a)) {
      left = false;
      continue;
    }
    if (!left) sa = S[a], sd = S[a + nx];
    const auto sb = S[a + 1], sc = S[a + nx + 1];
    fill_cell(layer, cells, a, r0, r1, sa, sb, sc, sd);
    sa = sb, sd = sc, left = true;
  }
}

// Calls fill(spans) with the spans of P's points: the ones the frame's cached pixels carry, or ones
// worked out here (in 16 bits where they fit).
template <typename Fill>
void with_pixel_spans(const std::vector<ProjectedPixel>& P, Fill fill) {
  if (has_embedded_spans(P)) return fill(EmbeddedSpans{P.data()});
  {
    std::vector<PixelSpan16> spans;
    if (compute_pixel_spans(P, spans)) return fill(spans.data());
  }
  std::vector<PixelSpan> spans;
  compute_pixel_spans(P, spans);
  fill(spans.data());
}

// The values as doubles or as the request's floats (widened exactly where they are read).
template <typename Value>
void fill_scalar_triangles(RgbaImage& layer, const LeveledColormap& map, const std::vector<ProjectedPixel>& P,
                           const Value* values, std::size_t nx, std::size_t ny) {
  if (fill_from_plan(layer, map, P, values, nx, ny)) return;
  std::optional<CellBlocks> blocks;
  if (bands::several(layer.height, kBandRows)) blocks = cell_blocks(P, nx, ny);
  const ColorLookup shared(map);
  const double below = transparent_below(map);
  with_pixel_spans(P, [&](const auto& spans) {
    bands::run(layer.height, kBandRows, [&](std::int64_t r0, std::int64_t r1) {
      ColorLookup lookup = shared;
      const ScalarCells<Value> cells{&lookup, P.data(), values, nx, below};
      cell_runs_reaching(blocks ? &*blocks : nullptr, nx, ny, r0, r1,
                         [&](std::size_t first, std::size_t end) {
                           fill_cell_run(layer, cells, spans, first, end, nx, r0, r1);
                         });
    });
  });
}

// The cells that close a grid going once around the globe, between its last and its first column,
// which the grid's own cells leave open (a column of background along the first longitude). Each
// is filled as a cell of a grid of two columns; where the projection tears it (its seam), it is
// left out as a torn cell is.
template <typename Value>
void fill_wrap_cells(RgbaImage& layer, const LeveledColormap& map, const std::vector<ProjectedPixel>& P,
                     const Value* values, std::size_t nx, std::size_t ny) {
  if (nx < 2 || ny < 2 || P.size() < nx * ny || layer.height == 0) return;
  ColorLookup lookup(map);
  const double below = transparent_below(map);
  std::vector<ProjectedPixel> Q(4);
  std::vector<PixelSpan> S;
  Value V[4];
  for (std::size_t j = 0; j + 1 < ny; ++j) {
    const std::size_t k[4] = {j * nx + nx - 1, j * nx, (j + 1) * nx + nx - 1, (j + 1) * nx};
    for (int q = 0; q < 4; ++q) Q[q] = P[k[q]], V[q] = values[k[q]];
    compute_pixel_spans(Q, S);
    const ScalarCells<Value> cells{&lookup, Q.data(), V, 2, below};
    fill_cell_run(layer, cells, S.data(), 0, 1, 2, 0, std::int64_t(layer.height) - 1);
  }
}

void fill_rgba_triangles(RgbaImage& layer, const std::vector<Rgba>& colors,
                         const std::vector<ProjectedPixel>& P, std::size_t nx, std::size_t ny) {
  std::optional<CellBlocks> blocks;
  if (bands::several(layer.height, kBandRows)) blocks = cell_blocks(P, nx, ny);
  const RgbaCells cells{P.data(), colors.data(), nx};
  with_pixel_spans(P, [&](const auto& spans) {
    bands::run(layer.height, kBandRows, [&](std::int64_t r0, std::int64_t r1) {
      cell_runs_reaching(blocks ? &*blocks : nullptr, nx, ny, r0, r1,
                         [&](std::size_t first, std::size_t end) {
                           fill_cell_run(layer, cells, spans, first, end, nx, r0, r1);
                         });
    });
  });
}

}  // namespace

namespace {

// Spans of every point in Int; false when a usable point's span does not fit Int.
template <typename Int>
bool pixel_spans(const std::vector<ProjectedPixel>& P, std::vector<fill_cells::BasicPixelSpan<Int>>& out) {
  using Span = fill_cells::BasicPixelSpan<Int>;
  out.resize(P.size());
  std::atomic<bool> fits{true};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, P.size(), 1 << 16),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      using raster_detail::fast_ceil;
                      using raster_detail::fast_floor;
                      // A point's `hi` is never above its `lo` (they are the floor and the ceiling
                      // of values 2e-3 apart), so the least `hi` and the greatest `lo` bound them all.
                      std::int32_t least = 0, greatest = 0;
                      for (std::size_t i = r.begin(); i < r.end(); ++i) {
                        const ProjectedPixel& p = P[i];
                        if (!p.usable) {
                          out[i] = Span{Span::kUnusable, Span::kUnusable, Span::kUnusable, Span::kUnusable};
                          continue;
                        }
                        // Usable points lie inside the frame, whose size fits 32 bits.
                        const std::int32_t xlo = std::int32_t(fast_ceil(p.x - 0.5 - 1e-3));
                        const std::int32_t xhi = std::int32_t(fast_floor(p.x - 0.5 + 1e-3));
                        const std::int32_t ylo = std::int32_t(fast_ceil(p.y - 0.5 - 1e-3));
                        const std::int32_t yhi = std::int32_t(fast_floor(p.y - 0.5 + 1e-3));
                        least = std::min(least, std::min(xhi, yhi));
                        greatest = std::max(greatest, std::max(xlo, ylo));
                        out[i] = Span{Int(xlo), Int(xhi), Int(ylo), Int(yhi)};
                      }
                      if (least <= std::numeric_limits<Int>::min() || greatest > std::numeric_limits<Int>::max())
                        fits.store(false, std::memory_order_relaxed);
                    });
  return fits.load();
}

}  // namespace

void fill_cells::compute_pixel_spans(const std::vector<ProjectedPixel>& P, std::vector<PixelSpan>& out) {
  pixel_spans(P, out);
}

bool fill_cells::compute_pixel_spans(const std::vector<ProjectedPixel>& P, std::vector<PixelSpan16>& out) {
  return pixel_spans(P, out);
}

bool fill_cells::has_embedded_spans(const std::vector<ProjectedPixel>& P) {
  const render_internal::FramePixels* frame = render_internal::frame_pixels_of(P);
  return frame != nullptr && frame->spans_embedded;
}

// Whether a latitude/longitude grid goes once around the globe without repeating its first column:
// along a row the step from the last column to the first is the grid's own step.
bool render_internal::grid_wraps_around(std::span<const float> lat, std::span<const float> lon,
                                        std::size_t nx, std::size_t ny) {
  if (nx < 3 || ny == 0 || lat.size() < nx * ny || lon.size() < nx * ny) return false;
  for (std::size_t j : {std::size_t{0}, ny / 2, ny - 1}) {
    const float* la = lat.data() + j * nx;
    const float* lo = lon.data() + j * nx;
    const double step = wrap_longitude(double(lo[1]) - double(lo[0]));
    const double closing = wrap_longitude(double(lo[0]) - double(lo[nx - 1]));
    if (!(std::fabs(step) > 0.0) || !(std::fabs(closing - step) <= 1e-3 * std::fabs(step)) ||
        !(std::fabs(std::fabs(step) * double(nx) - 360.0) <= 0.5 * std::fabs(step)) || la[0] != la[nx - 1]) {
      return false;
    }
  }
  return true;
}

void render_internal::fill_field_layer(RgbaImage& layer, const std::vector<double>& values, std::size_t ny,
                                       std::size_t nx, const RenderOpts& opts,
                                       const std::vector<ProjectedPixel>* projected, ByteMask* footprint) {
  const bool projected_map = opts.projected_extent.has_value();
  const std::size_t n = nx * ny;
  if (!opts.rgba_values && projected_map && opts.inverse_grid) {
    fill_inverse_projected_whole(layer, *opts.projected_extent, values, ny, nx, *opts.inverse_grid,
                                 opts.colormap, opts.nearest_sampling, footprint);
    return;
  }
  std::fill(layer.pixels.begin(), layer.pixels.end(), std::uint8_t{0});
  if (opts.rgba_values) {
    const auto& colors = *opts.rgba_values;
    if (projected != nullptr) {
      if (nx >= 2 && ny >= 2 && projected->size() == n && colors.size() == n) {
        fill_rgba_triangles(layer, colors, *projected, nx, ny);
        feather_projected_raster_edges(layer);
      }
    } else {
      fill_stretched_rgba(layer, colors, nx, ny);
    }
  } else if (projected != nullptr) {
    if (nx >= 2 && ny >= 2 && projected->size() == n) {
      if (values.empty() && opts.field_values.size() >= n) {
        fill_scalar_triangles(layer, opts.colormap, *projected, opts.field_values.data(), nx, ny);
        if (opts.fill_wraps_around)
          fill_wrap_cells(layer, opts.colormap, *projected, opts.field_values.data(), nx, ny);
        feather_projected_raster_edges(layer);
      } else if (values.size() >= n) {
        fill_scalar_triangles(layer, opts.colormap, *projected, values.data(), nx, ny);
        if (opts.fill_wraps_around) fill_wrap_cells(layer, opts.colormap, *projected, values.data(), nx, ny);
        feather_projected_raster_edges(layer);
      }
    }
  } else {
    fill_stretched_scalar(layer, values, nx, ny, opts.colormap, opts.nearest_sampling);
  }
}

}  // namespace corvane_render
