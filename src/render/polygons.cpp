/*
 * Fills projected polygons on a canvas by scanline, and holds the mask and grid-position helpers
 * that work in the same pixel space. For the fill, each polygon is first reduced to edges in
 * canvas pixels sorted by their top; then the rows are walked and the spans between paired edge
 * crossings are blended in. When the rows are split into bands, the edges of every polygon must be
 * ready before a band starts, and each band visits the polygons in list order. The mask and grid
 * helpers share no state with the fill.
 */
#include "render/polygons.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "render/bands.hpp"
#include "render/no_data.hpp"

namespace corvane_render {

namespace {
// An edge covers the half-open range y_min <= y < y_max, with y growing downwards. An edge
// starting at (10, 2) with slope 0.5 crosses y = 4.5 at x = 10 + 2.5 * 0.5 = 11.25.
struct Edge {
  double y_min;
  double y_max;
  double x_at_min;
  double slope;  // dx/dy
};

// A polygon made ready for the scanline: its colour, its edges sorted by their top, and the rows it
// may touch (r1 < r0: none).
struct ScanPolygon {
  Rgba color{};
  bool hatch = false;  // the no-data hatch, not the colour
  std::vector<Edge> edges;
  std::int64_t r0 = 0, r1 = -1;
};

// An empty result stands for a polygon with nothing to draw: no rings, no style colour, zero
// alpha, no usable edge, or no row between ct and cb. The mapping divides by sx and sy, so the
// caller must have ruled out a zero extent.
ScanPolygon scan_polygon(const ProjectedPolygonFill& poly, FrameRect frame, const ProjectedExtent& e,
                         double sx, double sy, const RenderPresentation& presentation, std::int64_t ct,
                         std::int64_t cb) {
  ScanPolygon out;
  if (poly.rings.empty()) return out;
  const auto color = presentation.polygon_style(poly.role, poly.color);
  if (!color || color->a == 0) return out;
  const double wm1 = frame.w == 0 ? 0.0 : double(frame.w - 1);
  const double hm1 = frame.h == 0 ? 0.0 : double(frame.h - 1);
  std::vector<std::pair<double, double>> mapped;
  std::vector<Edge>& edges = out.edges;
  double y_lo = INFINITY, y_hi = -INFINITY;
  for (const auto& ring : poly.rings) {
    mapped.clear();
    for (const auto& q : ring) {
      // The first and last pixel columns stand for the ends of the extent, hence w - 1: with w =
      // 101 and an extent of 0 to 10, x = 5 lands 50 pixels right of x0. The y axis is flipped, so
      // y_min falls on the bottom row.
      const double px = frame.x0 + (q.x - e.x_min) / sx * wm1;
      const double py = frame.y0 + (1.0 - (q.y - e.y_min) / sy) * hm1;
      mapped.emplace_back(px, py);
      // Only finite heights widen the row range. The point stays in the list either way, so the
      // edges touching a bad point are dropped instead of its two neighbours being joined.
      if (std::isfinite(py)) {
        y_lo = std::min(y_lo, py);
        y_hi = std::max(y_hi, py);
      }
    }
    if (mapped.size() < 2) continue;
    for (std::size_t i = 0; i < mapped.size(); ++i) {
      auto [ax, ay] = mapped[i];
      // The modulo closes the ring. A ring that already repeats its first point only gains a
      // zero-length edge, which the height test below drops.
      auto [bx, by] = mapped[(i + 1) % mapped.size()];
      if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by)) continue;
      if (std::fabs(by - ay) < 1e-9) continue;
      if (ay > by) std::swap(ax, bx), std::swap(ay, by);
      edges.push_back(Edge{ay, by, ax, (bx - ax) / (by - ay)});
    }
  }
  // The negated comparison catches a polygon without one finite height, where y_lo is still
  // +infinity and y_hi -infinity.
  if (!(y_lo <= y_hi) || double(ct) > y_hi || edges.empty()) return ScanPolygon{};
  out.r0 = std::max<std::int64_t>(saturate_to_i32(std::floor(y_lo)), ct);
  out.r1 = std::min<std::int64_t>(saturate_to_i32(std::ceil(y_hi)), cb);
  if (out.r1 < out.r0) return ScanPolygon{};
  out.color = *color;
  out.hatch = poly.role == PolygonFillRole::NoData;
  // scan_rows relies on this order twice: for the binary search of its first row and for the
  // cursor that admits edges as rows advance.
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.y_min < b.y_min; });
  return out;
}

// The rows b0..b1 of one polygon. A row's crossings are those of the edges it meets, sorted: the
// same whichever row the walk starts from, so a band of rows fills exactly what a walk over the
// whole polygon fills there. Returns whether it wrote a pixel of the no-data hatch.
bool scan_rows(RgbaImage& canvas, const ScanPolygon& poly, std::int64_t b0, std::int64_t b1, std::int64_t cl,
               std::int64_t cr, std::uint32_t hatch_scale, std::vector<const Edge*>& active,
               std::vector<double>& crossings) {
  const std::int64_t r0 = std::max(poly.r0, b0), r1 = std::min(poly.r1, b1);
  if (r1 < r0) return false;
  bool hatched = false;
  const auto& edges = poly.edges;
  // The edges that start above the first row, as the walk from the polygon's top would hold them.
  const double y_first = double(r0) + 0.5;
  // Edges before next begin at or above the centre of the first row. Those that have also ended by
  // then are skipped, so a walk starting mid-polygon holds the same active edges as one from the
  // top.
  std::size_t next = std::size_t(std::upper_bound(edges.begin(), edges.end(), y_first,
                                                  [](double y, const Edge& ed) { return y < ed.y_min; }) -
                                 edges.begin());
  active.clear();
  for (std::size_t i = 0; i < next; ++i)
    if (edges[i].y_max > y_first) active.push_back(&edges[i]);
  for (std::int64_t r = r0; r <= r1; ++r) {
    const double y = double(r) + 0.5;
    while (next < edges.size() && edges[next].y_min <= y) active.push_back(&edges[next++]);
    // Dropping an edge exactly at its bottom keeps the range half-open: where one edge ends and
    // the next begins on a row centre, only the lower one counts, so the vertex gives one
    // crossing, not two.
    std::erase_if(active, [y](const Edge* ed) { return ed->y_max <= y; });
    crossings.clear();
    for (const Edge* ed : active) {
      if (ed->y_min <= y && y < ed->y_max) crossings.push_back(ed->x_at_min + (y - ed->y_min) * ed->slope);
    }
    if (crossings.size() < 2) continue;
    std::sort(crossings.begin(), crossings.end());
    std::uint8_t* row = canvas.pixels.data() + std::size_t(r) * canvas.width * 4;
    // Crossings pair up as enter and leave, which is the even-odd rule: four crossings fill the
    // first to second and third to fourth, leaving a hole between. An unpaired last crossing is
    // ignored.
    for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
      // Columns are taken at whole x, both ends included: crossings 2.3 and 6.8 fill columns 3 to
      // 6. A span beyond the clip gives c0 > c1 and fills nothing, as with crossings 12 and 15
      // against cr = 9.
      const std::int64_t c0 = saturate_to_i32(std::ceil(std::max(crossings[k], double(cl))));
      const std::int64_t c1 = saturate_to_i32(std::floor(std::min(crossings[k + 1], double(cr))));
      if (poly.hatch) {
        // The hatch is asked for by canvas column and row, so its pattern does not shift between
        // polygons or bands.
        for (std::int64_t c = c0; c <= c1; ++c) blend_full(row + c * 4, no_data_hatch_at(c, r, hatch_scale));
        hatched = hatched || c0 <= c1;
      } else {
        for (std::int64_t c = c0; c <= c1; ++c) blend_full(row + c * 4, poly.color);
      }
    }
  }
  return hatched;
}
}  // namespace

bool draw_projected_polygons(RgbaImage& canvas, FrameRect frame, const ProjectedExtent& e,
                             std::span<const ProjectedPolygonFill> polygons,
                             const RenderPresentation& presentation, std::optional<ClipRect> clip,
                             std::uint32_t hatch_scale) {
  const double sx = e.x_max - e.x_min;
  const double sy = e.y_max - e.y_min;
  // Written as negated tests so that a NaN extent is refused along with a near-zero one;
  // scan_polygon divides by both values. A reversed extent passes because only the magnitude is
  // tested.
  if (!(std::fabs(sx) >= 1e-12) || !(std::fabs(sy) >= 1e-12)) return false;
  if (canvas.width == 0 || canvas.height == 0 || polygons.empty()) return false;
  std::int64_t cl = 0, ct = 0, cr = canvas.width - 1, cb = canvas.height - 1;
  // The clip edges are inclusive and are cut to the canvas here, which is what lets scan_rows
  // index pixels without a bounds check of its own.
  if (clip) {
    cl = std::max<std::int64_t>(clip->left, 0);
    ct = std::max<std::int64_t>(clip->top, 0);
    cr = std::min<std::int64_t>(clip->right, canvas.width - 1);
    cb = std::min<std::int64_t>(clip->bottom, canvas.height - 1);
  }
  if (cr < cl || cb < ct) return false;
  // Every polygon's edges first (each into its own slot), then bands of rows, each filling its rows
  // from every polygon in list order: a pixel is blended by the same polygons in the same order as
  // one walk polygon after polygon would, whatever the bands. A band is a few dozen rows, so that the
  // edges a band starts inside are looked for a few times per thread, not once per row.
  std::vector<ScanPolygon> scans(polygons.size());
  const auto prepare = [&](std::size_t i) {
    scans[i] = scan_polygon(polygons[i], frame, e, sx, sy, presentation, ct, cb);
  };
  const std::uint32_t rows = std::uint32_t(cb - ct + 1);
  // Aims at about four bands per thread, but never under 32 rows: 1080 rows on 4 threads give 1080
  // / 16 = 67, while on 16 threads 1080 / 64 = 16 is raised to 32.
  const std::uint32_t band_rows = std::max<std::uint32_t>(
      32, rows / std::uint32_t(std::max<std::size_t>(4 * bands::threads_available(), 1)));
  if (!bands::banded(rows, band_rows)) {
    std::vector<const Edge*> active;
    std::vector<double> crossings;
    bool hatched = false;
    for (std::size_t i = 0; i < polygons.size(); ++i) {
      prepare(i);
      // The call stands left of the || on purpose: the other way round, once hatched is true the
      // remaining polygons would not be drawn.
      hatched = scan_rows(canvas, scans[i], ct, cb, cl, cr, hatch_scale, active, crossings) || hatched;
      // Frees this polygon's edges before the next is prepared, so only one polygon's edges are
      // held at a time on this path.
      scans[i] = ScanPolygon{};
    }
    return hatched;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, polygons.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) prepare(i);
                    });
  std::atomic<bool> hatched = false;
  bands::run(rows, band_rows, [&](std::int64_t b0, std::int64_t b1) {
    // The scratch lists belong to one band call, since bands may run at the same time; the scans
    // are only read here.
    std::vector<const Edge*> active;
    std::vector<double> crossings;
    bool mine = false;
    for (const ScanPolygon& poly : scans)
      mine = scan_rows(canvas, poly, ct + b0, ct + b1, cl, cr, hatch_scale, active, crossings) || mine;
    if (mine) hatched.store(true, std::memory_order_relaxed);
  });
  return hatched.load();
}

bool mask_contains_local_pixel(const ByteMask& mask, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  const std::int64_t px = saturate_to_i32(std::round(x));
  const std::int64_t py = saturate_to_i32(std::round(y));
  if (px < 0 || py < 0 || px >= std::int64_t(mask.width) || py >= std::int64_t(mask.height)) return false;
  return mask.inside(std::uint32_t(px), std::uint32_t(py));
}

// Mask pixel (0, 0) sits at the frame's top left corner. Frame pixels beyond the mask's own size
// are left as they are, and the 64-bit sums keep x0 + w from wrapping before the cut to the
// canvas.
void clear_map_outside_local_mask(RgbaImage& canvas, FrameRect f, const ByteMask& mask, Rgba color) {
  const std::uint64_t row_end = std::min<std::uint64_t>(std::uint64_t(f.y0) + f.h, canvas.height);
  const std::uint64_t col_end = std::min<std::uint64_t>(std::uint64_t(f.x0) + f.w, canvas.width);
  for (std::uint64_t r = f.y0; r < row_end; ++r) {
    const std::uint64_t my = r - f.y0;
    if (my >= mask.height) continue;
    for (std::uint64_t c = f.x0; c < col_end; ++c) {
      const std::uint64_t mx = c - f.x0;
      if (mx >= mask.width) continue;
      if (!mask.inside(std::uint32_t(mx), std::uint32_t(my)))
        canvas.set(std::uint32_t(c), std::uint32_t(r), color);
    }
  }
}

// Draws the mask pixels that have at least one of their four side neighbours outside, so the line
// lies within the mask. Beyond the mask counts as outside: a full 3 by 3 mask gets its eight
// border pixels and not the centre. Each pixel is blended once, so a translucent colour does not
// build up.
void draw_local_mask_outline(RgbaImage& canvas, std::uint32_t x0, std::uint32_t y0, const ByteMask& mask,
                             Rgba color) {
  if (mask.width == 0 || mask.height == 0 || color.a == 0) return;
  auto inside = [&](std::int64_t x, std::int64_t y) {
    return x >= 0 && y >= 0 && x < std::int64_t(mask.width) && y < std::int64_t(mask.height) &&
           mask.inside(std::uint32_t(x), std::uint32_t(y));
  };
  for (std::uint32_t y = 0; y < mask.height; ++y) {
    for (std::uint32_t x = 0; x < mask.width; ++x) {
      if (!inside(x, y)) continue;
      if (inside(std::int64_t(x) - 1, y) && inside(std::int64_t(x) + 1, y) &&
          inside(x, std::int64_t(y) - 1) && inside(x, std::int64_t(y) + 1)) {
        continue;
      }
      const std::uint64_t cx = std::uint64_t(x0) + x, cy = std::uint64_t(y0) + y;
      if (cx >= canvas.width || cy >= canvas.height) continue;
      blend_full(canvas.at(std::uint32_t(cx), std::uint32_t(cy)), color);
    }
  }
}

// The corners must be given in order around the cell, so that e1 faces e3 and e2 faces e4. A cell
// whose longest side is at most 128 passes whatever its shape; a longer one passes only up to a 10
// to 1 ratio: 200 by 40 is kept, 200 by 15 counts as torn. The 1e-6 floor avoids dividing by zero
// for a collapsed cell.
bool projected_quad_is_continuous(XY p0, XY p1, XY p2, XY p3) {
  const double e1 = std::hypot(p1.x - p0.x, p1.y - p0.y);
  const double e2 = std::hypot(p2.x - p1.x, p2.y - p1.y);
  const double e3 = std::hypot(p3.x - p2.x, p3.y - p2.y);
  const double e4 = std::hypot(p0.x - p3.x, p0.y - p3.y);
  if (!std::isfinite(e1) || !std::isfinite(e2) || !std::isfinite(e3) || !std::isfinite(e4)) return false;
  const double a = std::max(e1, e3), b = std::max(e2, e4);
  const double longest = std::max(a, b);
  return longest <= 128.0 || longest / std::max(std::min(a, b), 1e-6) <= 10.0;
}

// Without positions the grid is spread evenly over the frame with row 0 at the bottom, and gx and
// gy are not range-checked. With positions, indexed j * nx + i, the stored points are offsets from
// the frame's corner and are used without a flip.
std::optional<std::pair<double, double>> grid_coord_to_canvas_pixel(
    std::size_t nx, std::size_t ny, FrameRect f, const std::vector<std::optional<XY>>* positions, double gx,
    double gy) {
  const double wm1 = f.w == 0 ? 0.0 : double(f.w - 1);
  const double hm1 = f.h == 0 ? 0.0 : double(f.h - 1);
  if (positions == nullptr) {
    const double u = gx / double(std::max<std::size_t>(nx, 2) - 1);
    const double v = gy / double(std::max<std::size_t>(ny, 2) - 1);
    return std::pair{f.x0 + u * wm1, f.y0 + (1.0 - v) * hm1};
  }
  if (nx == 0 || ny == 0 || positions->size() < nx * ny) return std::nullopt;
  if (!std::isfinite(gx) || !std::isfinite(gy)) return std::nullopt;
  // Clamping comes before the cast, so a negative or too large coordinate still picks a real cell.
  // On the last column i1 equals i and the cell has no width, so gx = nx - 1 returns the stored
  // point's column exactly.
  const std::size_t i = std::size_t(std::clamp(std::floor(gx), 0.0, double(nx - 1)));
  const std::size_t j = std::size_t(std::clamp(std::floor(gy), 0.0, double(ny - 1)));
  const std::size_t i1 = std::min(i + 1, nx - 1), j1 = std::min(j + 1, ny - 1);
  const auto& P = *positions;
  const auto& p00 = P[j * nx + i];
  const auto& p10 = P[j * nx + i1];
  const auto& p11 = P[j1 * nx + i1];
  const auto& p01 = P[j1 * nx + i];
  if (!p00 || !p10 || !p11 || !p01) return std::nullopt;
  for (const auto* p : {&*p00, &*p10, &*p11, &*p01}) {
    if (!std::isfinite(p->x) || !std::isfinite(p->y)) return std::nullopt;
  }
  if (!projected_quad_is_continuous(*p00, *p10, *p11, *p01)) return std::nullopt;
  // Bilinear blend: along gx on both rows of the cell, then between them along gy. For gx = 2.25
  // the cell starts at i = 2 and fx is 0.25.
  const double fx = gx - double(i), fy = gy - double(j);
  const double tx = p00->x + (p10->x - p00->x) * fx, ty = p00->y + (p10->y - p00->y) * fx;
  const double bx = p01->x + (p11->x - p01->x) * fx, by = p01->y + (p11->y - p01->y) * fx;
  return std::pair{f.x0 + tx + (bx - tx) * fy, f.y0 + ty + (by - ty) * fy};
}

}  // namespace corvane_render
