#pragma once
// What the files of the render pipeline share: the stage clock, the frames' shared projected
// pixels (made by the frame's composition, read by the fills and their plan), the bilinear sample of the
// stretched and inverse fills, and the passes one file hands to another.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/elapsed.hpp"
#include "render/render.hpp"
#include "render/shared_build_cache.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane_render::render_internal {

// `count` pixels of one colour from `d` on: four pixels a store, then the rest one at a time (a
// static base's runs are mostly long, and were written a pixel a store).
inline void fill_pixel_run(std::uint8_t* d, Rgba color, std::size_t count) {
  std::uint32_t word;
  std::memcpy(&word, &color, 4);
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i four = _mm_set1_epi32(static_cast<int>(word));
  for (; i + 4 <= count; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), four);
#endif
  for (; i < count; ++i) std::memcpy(d + 4 * i, &word, 4);
}

using Clock = std::chrono::steady_clock;

using corvane_core::ms_since;

// The shared builds of inverse_fill.cpp and frame.cpp no map holds any more, and the spare layers of
// frame.cpp, let go (see release_idle_render_memory).
void drop_unheld_inverse_tables();
void drop_unheld_projected_pixels();
void release_spare_layers();
// A map's pixels once they are encoded, kept (a few) for the next map's canvas: its static base is
// copied over them, every pixel, instead of into a buffer cleared first. Let go with the spare layers.
void give_spare_canvas(std::vector<std::uint8_t>& pixels);

// The inverse fill's table of grid positions for a w x h frame over the grid, built now (or found)
// and held by the handle, so that a frame can have it built beside its static base; none when the
// grid gives no table (fill_inverse_projected then draws nothing either).
std::shared_ptr<const void> prepare_inverse_table(std::uint32_t w, std::uint32_t h, const ProjectedExtent& e,
                                                  std::size_t ny, std::size_t nx,
                                                  const InverseProjectedGrid& grid);

// Whether the pixel (px, py) of a w x h frame lies inside the grid's geographic clip (the box an
// inverse fill is clipped to), whatever the grid holds there; every pixel does without a clip.
bool inside_inverse_clip(std::uint32_t w, std::uint32_t h, const ProjectedExtent& e,
                         const InverseProjectedGrid& grid, std::uint32_t px, std::uint32_t py);

// Spare buffers of finished renders, shared by every render thread: a reused buffer is only cleared,
// where a fresh one of a grid's or a map's size faults in every page. Kept per thread, each thread
// that ever drew held its own (a whole-globe grid's values are 8 MB a buffer), so the threads idle
// while two maps draw kept more than the two used. Taken and given back, so a nested render takes
// its own.
template <typename T>
class SparePool {
 public:
  explicit SparePool(std::size_t keep) : keep_(keep) {}

  std::vector<T> take() {
    std::vector<T> v = take_as_given();
    v.clear();
    return v;
  }
  // A spare vector with the size and elements it was given back with (empty when there is none):
  // for a caller that writes every element, resizing it costs nothing when the size is the same.
  std::vector<T> take_as_given() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<T> v = std::move(spare_.back());
    spare_.pop_back();
    return v;
  }
  void give(std::vector<T>& v) {
    if (v.capacity() < 4096) return;
    std::lock_guard lock(mutex_);
    if (spare_.size() >= keep_) return;
    spare_.push_back(std::move(v));
    v = {};
  }
  void release() {
    std::vector<std::vector<T>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(spare_);
  }

 private:
  std::mutex mutex_;
  std::size_t keep_;
  std::vector<std::vector<T>> spare_;
};

struct FillPlan;  // fill_plan.cpp

// A grid's projected pixels in one frame, shared by every map drawn over that grid and frame, on
// whichever thread, and kept for the next call (frame.cpp): on a 3 km CONUS grid they and their
// fill plan are tens of megabytes each, and each render thread building and keeping its own copy
// cost a copy a thread and a build a thread. Nothing in an entry is written once its pixels are
// made, but for its fill plan: the second fill over the entry builds it, once, and the fills after
// it wait for it (fill_plan.cpp). A map holds its frame's entry while it draws;
// the fills know the pixels for an entry's by their address (frame_pixels_of).
struct FramePixels {
  FramePixels();
  FramePixels(const FramePixels&) = delete;
  FramePixels& operator=(const FramePixels&) = delete;
  ~FramePixels();

  std::shared_ptr<const std::vector<double>> x, y;  // the grid's points (the cache's key names them)
  ProjectedExtent extent;
  std::uint32_t map_w = 0, map_h = 0;
  std::size_t nx = 0, ny = 0;
  std::vector<ProjectedPixel> pixels;
  bool spans_embedded = false;  // every usable pixel carries its span (fill_cells::EmbeddedSpans)

  // The fills over these pixels so far, and the plan the second of them built (fill_plan.cpp).
  mutable std::atomic<std::uint64_t> fills{0};
  mutable SharedOnceFlag plan_once;
  mutable std::shared_ptr<const FillPlan> plan;  // written once, under plan_once
};

// The entry whose pixels `P` are, or none (pixels of a map's own, an inverse fill's). The caller
// holds the entry while it uses the answer, as a map holds its frame's entry while it draws.
const FramePixels* frame_pixels_of(const std::vector<ProjectedPixel>& P);

// The grid compared bit for bit (one pass of a vectorised memcmp): equal bits project to equal
// pixels, and a grid with NaN points compares equal too.
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

inline double sample_bilinear(const std::vector<double>& v, std::size_t nx, std::size_t x0, std::size_t x1,
                              std::size_t y0, std::size_t y1, double tx, double ty) {
  const double z00 = v[y0 * nx + x0], z10 = v[y0 * nx + x1], z01 = v[y1 * nx + x0], z11 = v[y1 * nx + x1];
  if (std::isfinite(z00) && std::isfinite(z10) && std::isfinite(z01) && std::isfinite(z11)) {
    return (z00 * (1 - tx) + z10 * tx) * (1 - ty) + (z01 * (1 - tx) + z11 * tx) * ty;
  }
  for (double z : {z00, z10, z01, z11}) {
    if (std::isfinite(z)) return z;
  }
  return NAN;
}

// The bilinear value alone, for corners known to hold values.
inline double bilinear_corners(double z00, double z10, double z01, double z11, double tx, double ty) {
  return (z00 * (1 - tx) + z10 * tx) * (1 - ty) + (z01 * (1 - tx) + z11 * tx) * ty;
}

// A grid cell sampled at (tx, ty) for the inverse fill: bilinear when its four corners hold values.
// A cell with a missing corner (below ground, masked, outside a derived field) is split along the
// diagonal the triangle fill uses (first corner to the opposite one): the half holding the point
// is interpolated linearly when its three corners hold values and draws nothing otherwise, so
// missing data leaves a hole shaped like the triangle fill's rather than a block of one corner's
// value. Given the cell's four corner values (a run of pixels in one cell reads them once).
inline double sample_corners(double z00, double z10, double z01, double z11, double tx, double ty) {
  if (std::isfinite(z00) && std::isfinite(z10) && std::isfinite(z01) && std::isfinite(z11)) {
    return bilinear_corners(z00, z10, z01, z11, tx, ty);
  }
  if (tx >= ty) {
    if (!(std::isfinite(z00) && std::isfinite(z10) && std::isfinite(z11))) return NAN;
    return z00 * (1 - tx) + z10 * (tx - ty) + z11 * ty;
  }
  if (!(std::isfinite(z00) && std::isfinite(z01) && std::isfinite(z11))) return NAN;
  return z00 * (1 - ty) + z01 * (ty - tx) + z11 * tx;
}

// The same, reading the corners from the grid.
inline double sample_cell(const std::vector<double>& v, std::size_t nx, std::size_t x0, std::size_t x1,
                          std::size_t y0, std::size_t y1, double tx, double ty) {
  return sample_corners(v[y0 * nx + x0], v[y0 * nx + x1], v[y1 * nx + x0], v[y1 * nx + x1], tx, ty);
}

// Whether a latitude/longitude grid goes once around the globe without repeating its first column.
bool grid_wraps_around(std::span<const float> lat, std::span<const float> lon, std::size_t nx,
                       std::size_t ny);

// fill_inverse_projected onto a layer of any bytes: every pixel is written, zeros where nothing is
// drawn.
void fill_inverse_projected_whole(RgbaImage& layer, const ProjectedExtent& extent,
                                  const std::vector<double>& values, std::size_t ny, std::size_t nx,
                                  const InverseProjectedGrid& grid, const LeveledColormap& map, bool nearest,
                                  ByteMask* footprint);

// The field's fill layer (frame-sized) by the path the options choose: RGBA or scalar triangles over
// the projected pixels, the inverse projection, or the field stretched over the frame. An inverse
// fill also marks the pixels its grid covers in `footprint` when one is given (frame-sized; or
// empty, made frame-sized only when the grid covers part of the frame, as fill_inverse_projected).
// The layer may come with any bytes in it: every pixel is written (the paths that draw only some
// pixels draw onto the layer cleared first; the inverse fill writes the rest as zeros itself, so a
// frame-sized layer is not cleared only to be written over).
void fill_field_layer(RgbaImage& layer, const std::vector<double>& values, std::size_t ny, std::size_t nx,
                      const RenderOpts& opts, const std::vector<ProjectedPixel>* projected,
                      ByteMask* footprint = nullptr);

// One frame at its final size: layout, projected pixels, static base, layers and chrome.
std::pair<RgbaImage, RenderImageTiming> render_frame(const std::vector<double>& values, std::size_t nx,
                                                     std::size_t ny, const RenderOpts& opts);

}  // namespace corvane_render::render_internal
