// The fill plan of a frame's shared projected pixels: the triangle fill's coverage worked out once
// per grid and frame, then replayed with each map's values.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "render/bands.hpp"
#include "render/fill_cells.hpp"
#include "render/render_internal.hpp"

namespace corvane_render {
namespace {

using namespace fill_cells;
using render_internal::FillPlan;
using render_internal::FramePixels;

// ----- the fill plan of a frame's pixels -----
// Which cells reach which pixel centres, which of a cell's two triangles covers a centre and with
// what weights depends on the projected pixels alone, never on the values: for a frame's shared
// pixels (render_internal::FramePixels) it is worked out once, and every map over that grid, on
// whichever thread, only weighs its values. The plan keeps the order of the direct fill (fill.cpp: cells in
// the grid's order, a cell's centres row by row), band by band, so every pixel receives the same writes in
// the same order; a value that is not finite, or a colour that draws nothing, takes the other triangle as
// there.
struct PlanEntry {
  float w0, w1;         // as the direct fill weighs the corners (the third weight: 1 - w0 - w1)
  std::uint32_t pixel;  // y * width + x, or kLargeCell
  std::uint32_t cell;   // the cell's first corner; the top bit: the triangle (a, c, d)
};
constexpr std::uint32_t kLargeCell = 0xFFFFFFFFu;
constexpr std::uint32_t kSecondTriangle = 0x80000000u;
static_assert(sizeof(Rgba) == 4 && sizeof(PlanEntry) == 16);

}  // namespace

struct render_internal::FillPlan {
  std::uint32_t width = 0, height = 0;  // the layer's
  std::size_t nx = 0, ny = 0;
  std::unique_ptr<PlanEntry[]> entries;  // not cleared when made: every entry used is written
  std::size_t size = 0, capacity = 0;
  std::vector<std::size_t> band_start;  // entries of band k: band_start[k] .. band_start[k + 1]
};

namespace {

std::atomic<bool> g_fill_plans{true};

// The plan from the points' pixel spans (an array of them, or the ones kept in the points).
template <typename Spans>
void build_fill_plan_from(FillPlan& plan, const std::vector<ProjectedPixel>& P, const Spans& spans,
                          std::uint32_t width, std::uint32_t height, std::size_t nx, std::size_t ny) {
  constexpr auto kUnusable = std::remove_cvref_t<decltype(spans[0])>::kUnusable;
  const std::uint32_t bands = (height + kBandRows - 1) / kBandRows;
  // Visits the cells in the grid's order: large(a, first band, last band) for a cell of the
  // general scan, small(a, kx0, kx1, ky0, ky1) for the candidate centres of a small one.
  auto cells = [&](auto large, auto small) {
    for (std::size_t j = 0; j + 1 < ny; ++j) {
      for (std::size_t i = 0; i + 1 < nx; ++i) {
        const std::size_t a = j * nx + i, b = a + 1, c = a + nx + 1, d = a + nx;
        const auto sa = spans[a], sb = spans[b], sc = spans[c], sd = spans[d];
        if (sa.xlo == kUnusable || sb.xlo == kUnusable || sc.xlo == kUnusable || sd.xlo == kUnusable)
          continue;
        const std::int64_t lx = std::min(std::min(sa.xlo, sb.xlo), std::min(sc.xlo, sd.xlo));
        const std::int64_t hx = std::max(std::max(sa.xhi, sb.xhi), std::max(sc.xhi, sd.xhi));
        const std::int64_t ly = std::min(std::min(sa.ylo, sb.ylo), std::min(sc.ylo, sd.ylo));
        const std::int64_t hy = std::max(std::max(sa.yhi, sb.yhi), std::max(sc.yhi, sd.yhi));
        if (hx - lx > 3 || hy - ly > 3) {
          // Drawn by the general scan in every band whose rows it may reach (it writes only the
          // centres it covers, all within its rows).
          const std::int64_t r0 = std::max<std::int64_t>(ly - 2, 0);
          const std::int64_t r1 = std::min<std::int64_t>(hy + 2, std::int64_t(height) - 1);
          if (r0 <= r1) large(a, std::uint32_t(r0 / kBandRows), std::uint32_t(r1 / kBandRows));
          continue;
        }
        const std::int64_t kx0 = std::max<std::int64_t>(lx, 0);
        const std::int64_t kx1 = std::min<std::int64_t>(hx, std::int64_t(width) - 1);
        const std::int64_t ky0 = std::max<std::int64_t>(ly, 0);
        const std::int64_t ky1 = std::min<std::int64_t>(hy, std::int64_t(height) - 1);
        if (kx0 > kx1 || ky0 > ky1) continue;
        small(a, kx0, kx1, ky0, ky1);
      }
    }
  };
  // Room per band for every candidate centre, then the entries in their bands' rooms.
  std::vector<std::size_t> room(bands + 1, 0);
  cells(
      [&](std::size_t, std::uint32_t k0, std::uint32_t k1) {
        for (std::uint32_t k = k0; k <= k1; ++k) ++room[k + 1];
      },
      [&](std::size_t, std::int64_t kx0, std::int64_t kx1, std::int64_t ky0, std::int64_t ky1) {
        for (std::int64_t py = ky0; py <= ky1; ++py)
          room[std::size_t(py / kBandRows) + 1] += std::size_t(kx1 - kx0 + 1);
      });
  for (std::uint32_t k = 0; k < bands; ++k) room[k + 1] += room[k];
  if (plan.capacity < room[bands]) {
    plan.entries.reset(new PlanEntry[room[bands]]);
    plan.capacity = room[bands];
  }
  PlanEntry* const out = plan.entries.get();
  std::vector<std::size_t> end(room.begin(), room.end() - 1);
  cells(
      [&](std::size_t a, std::uint32_t k0, std::uint32_t k1) {
        for (std::uint32_t k = k0; k <= k1; ++k)
          out[end[k]++] = PlanEntry{0, 0, kLargeCell, std::uint32_t(a)};
      },
      [&](std::size_t a, std::int64_t kx0, std::int64_t kx1, std::int64_t ky0, std::int64_t ky1) {
        const ScalarTriangle t2(P[a], P[a + nx + 1], P[a + nx], 0.0, 0.0, 0.0);
        const ScalarTriangle t1(P[a], P[a + 1], P[a + nx + 1], 0.0, 0.0, 0.0);
        for (std::int64_t py = ky0; py <= ky1; ++py) {
          const double cy = double(py) + 0.5;
          for (std::int64_t px = kx0; px <= kx1; ++px) {
            const double cx = double(px) + 0.5;
            PlanEntry e{0, 0, std::uint32_t(py) * width + std::uint32_t(px), std::uint32_t(a)};
            double w0, w1, w2;
            if (t2.drawn && t2.weights_at(cx, cy, w0, w1, w2)) {
              e.cell |= kSecondTriangle;
            } else if (!(t1.drawn && t1.weights_at(cx, cy, w0, w1, w2))) {
              continue;
            }
            e.w0 = float(w0), e.w1 = float(w1);
            out[end[std::size_t(py / kBandRows)]++] = e;
          }
        }
      });
  // The bands closed up (a candidate centre that no triangle covers left its slot empty).
  plan.band_start.assign(bands + 1, 0);
  for (std::uint32_t k = 0; k < bands; ++k) {
    const std::size_t n = end[k] - room[k];
    if (n != 0) std::memmove(out + plan.band_start[k], out + room[k], n * sizeof(PlanEntry));
    plan.band_start[k + 1] = plan.band_start[k] + n;
  }
  plan.size = plan.band_start[bands];
  plan.width = width, plan.height = height, plan.nx = nx, plan.ny = ny;
}

// Builds the plan; false when the grid or the frame is too large for its 32-bit indices.
bool build_fill_plan(FillPlan& plan, const std::vector<ProjectedPixel>& P, std::uint32_t width,
                     std::uint32_t height, std::size_t nx, std::size_t ny) {
  if (nx * ny >= kSecondTriangle || std::uint64_t(width) * height >= kLargeCell || height == 0) return false;
  if (has_embedded_spans(P)) {
    build_fill_plan_from(plan, P, EmbeddedSpans{P.data()}, width, height, nx, ny);
    return true;
  }
  {
    std::vector<PixelSpan16> spans;
    if (compute_pixel_spans(P, spans)) {
      build_fill_plan_from(plan, P, spans.data(), width, height, nx, ny);
      return true;
    }
  }
  std::vector<PixelSpan> spans;
  compute_pixel_spans(P, spans);
  build_fill_plan_from(plan, P, spans.data(), width, height, nx, ny);
  return true;
}

// One band of the plan, with this render's values.
template <typename Value>
void fill_plan_band(RgbaImage& layer, ColorLookup& lookup, const FillPlan& plan, const ProjectedPixel* P,
                    const Value* V, std::size_t nx, std::uint32_t band, double below) {
  const std::int64_t r0 = std::int64_t(band) * kBandRows;
  const std::int64_t r1 = std::min<std::int64_t>(r0 + kBandRows, layer.height) - 1;
  std::uint8_t* const px = layer.pixels.data();
  // Held in locals: the pixel writes go through byte pointers, which may alias anything reached
  // through a reference, so these would be read again for every entry.
  const ColorLookup::Buckets colour(lookup);
  const PlanEntry* const entries = plan.entries.get();
  const std::size_t end = plan.band_start[band + 1];
  for (std::size_t i = plan.band_start[band]; i < end; ++i) {
    const PlanEntry& e = entries[i];
    if (e.pixel == kLargeCell) {
      fill_large_scalar_cell(layer, lookup, P, V, e.cell, nx, r0, r1);
      continue;
    }
    const std::size_t a = e.cell & ~kSecondTriangle, b = a + 1, c = a + nx + 1, d = a + nx;
    // The triangle (a, b, c) or (a, c, d), chosen without a branch (either is as likely).
    const bool second = (e.cell & kSecondTriangle) != 0;
    const double s0 = double(V[a]), s1 = double(V[second ? c : b]), s2 = double(V[second ? d : c]);
    // Finite values only: a product by zero is zero exactly then, NaN otherwise.
    if (s0 * 0.0 + s1 * 0.0 + s2 * 0.0 == 0.0) {
      const Rgba col = colour(double(e.w0) * s0 + double(e.w1) * s1 + double(1.0f - e.w0 - e.w1) * s2);
      if (col.a != 0) {
        std::memcpy(px + std::size_t(e.pixel) * 4, &col, 4);
        continue;
      }
    }
    if (!second) continue;
    // The other triangle, as the direct fill tries it, unless its values all lie where nothing is
    // drawn (most of a radar map).
    if (values_draw_nothing(below, double(V[a]), double(V[b]), double(V[c]), double(V[c]))) continue;
    const ScalarTriangle t1(P[a], P[b], P[c], V[a], V[b], V[c]);
    double v;
    if (t1.drawn &&
        t1.value_at(double(e.pixel % layer.width) + 0.5, double(e.pixel / layer.width) + 0.5, v)) {
      const Rgba col = lookup(v);
      if (col.a != 0) std::memcpy(px + std::size_t(e.pixel) * 4, &col, 4);
    }
  }
}

}  // namespace

template <typename Value>
bool fill_cells::fill_from_plan(RgbaImage& layer, const LeveledColormap& map,
                                const std::vector<ProjectedPixel>& P, const Value* values, std::size_t nx,
                                std::size_t ny) {
  if (!g_fill_plans.load(std::memory_order_relaxed)) return false;
  const FramePixels* const frame = render_internal::frame_pixels_of(P);
  if (frame == nullptr) return false;
  // A grid drawn once (a single map) is filled directly: the plan costs more than one fill and
  // pays from the second map over the grid on, whichever thread draws it. That fill builds it, and
  // the fills meanwhile wait for it: it costs about one and a half direct fills and a fill from it a
  // sixth of one, so a thread waiting is done before one drawing directly.
  if (frame->fills.fetch_add(1, std::memory_order_relaxed) == 0) return false;
  shared_call_once(frame->plan_once, [&] {
    auto made = std::make_shared<FillPlan>();
    try {
      if (build_fill_plan(*made, P, layer.width, layer.height, nx, ny)) frame->plan = std::move(made);
    } catch (const std::bad_alloc&) {
      // No room for the plan: the fills over the frame draw directly.
    }
  });
  const FillPlan* const plan = frame->plan.get();
  // The plan was made for one layer and grid size: a fill of another (none of the frame's own
  // maps) draws directly.
  if (plan == nullptr || plan->width != layer.width || plan->height != layer.height || plan->nx != nx ||
      plan->ny != ny)
    return false;
  const ColorLookup shared(map);
  const double below = transparent_below(map);
  const std::uint32_t bands = std::uint32_t(plan->band_start.size() - 1);
  auto run = [&](std::uint32_t k0, std::uint32_t k1) {
    ColorLookup lookup = shared;
    for (std::uint32_t k = k0; k < k1; ++k) {
      corvane_core::stop_if_interrupted();
      fill_plan_band(layer, lookup, *plan, P.data(), values, nx, k, below);
    }
  };
  if (bands::banded(layer.height, kBandRows)) {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, bands, 1),
                      [&](const tbb::blocked_range<std::uint32_t>& r) { run(r.begin(), r.end()); });
  } else {
    run(0, bands);
  }
  return true;
}

template bool fill_cells::fill_from_plan<double>(RgbaImage&, const LeveledColormap&,
                                                 const std::vector<ProjectedPixel>&, const double*,
                                                 std::size_t, std::size_t);
template bool fill_cells::fill_from_plan<float>(RgbaImage&, const LeveledColormap&,
                                                const std::vector<ProjectedPixel>&, const float*, std::size_t,
                                                std::size_t);

void render_detail::set_fill_plans(bool on) {
  g_fill_plans.store(on, std::memory_order_relaxed);
}

}  // namespace corvane_render
