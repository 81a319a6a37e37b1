// The frame's composition: layout, the thread's projected pixels, the cached static base, the layer
// pass (fill, masks, composite, overlays under a guard, clearing outside the mask) and the chrome.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "core/interrupt.hpp"
#include "render/bands.hpp"
#include "render/chrome.hpp"
#include "render/fill_cells.hpp"
#include "render/no_data.hpp"
#include "render/overlays.hpp"
#include "render/render_internal.hpp"
#include "render/shared_build_cache.hpp"

namespace corvane_render {

using namespace render_internal;

namespace {

// The entries alive, by address, for frame_pixels_of: a few (the cache's and the ones maps still
// hold after the cache let go of them).
std::mutex g_frame_pixels_mutex;
std::vector<const FramePixels*> g_frame_pixels_alive;

}  // namespace

FramePixels::FramePixels() {
  std::lock_guard lock(g_frame_pixels_mutex);
  g_frame_pixels_alive.push_back(this);
}

FramePixels::~FramePixels() {
  std::lock_guard lock(g_frame_pixels_mutex);
  std::erase(g_frame_pixels_alive, this);
}

const FramePixels* render_internal::frame_pixels_of(const std::vector<ProjectedPixel>& P) {
  std::lock_guard lock(g_frame_pixels_mutex);
  for (const FramePixels* f : g_frame_pixels_alive)
    if (&f->pixels == &P) return f;
  return nullptr;
}

namespace {

struct ProjectedGridPoints {
  const std::vector<double>& x;
  const std::vector<double>& y;
  ProjectedExtent extent;
};

// The static base (tones and basemap polygons) depends on the canvas, the frame and the polygons,
// never on the field: every map of a domain, on whichever thread, and every later call over it share
// one. A few are kept, keyed by everything that goes into them (the frame's shared basemap by its
// identity, which the base keeps alive). A base is built once: renders that want it meanwhile wait for
// the one that builds it. A base is large areas of a few tones: it is kept as runs of one colour per
// row, well under a megabyte where the pixels of a 1400 x 1100 canvas take 6 MB, so a request over
// three or four domains (each with a base per styling of its maps, eleven or twelve in all) keeps all
// of its bases from one call to the next.
// Spare canvases (see give_spare_canvas), for the static base's copies.
render_internal::SparePool<std::uint8_t> g_spare_canvases(4);

// How often the single-threaded steps of a static base ask for Ctrl-C, in rows.
constexpr std::uint32_t kBaseAskRows = 256;

struct StaticBase {
  std::uint32_t width = 0, height = 0;
  struct Run {
    std::uint32_t count;
    Rgba color;
  };
  std::vector<Run> runs;                // row after row, each row's counts adding up to the width
  std::vector<std::size_t> row_runs;    // row y's runs: [row_runs[y], row_runs[y + 1])
  std::vector<std::uint8_t> pixels;     // the pixels themselves when runs would not be smaller
  std::shared_ptr<const void> basemap;  // what the key names by identity
  // The one tone of every pixel outside the map frame, when they all have it (the usual base: the
  // polygons keep inside the frame).
  std::optional<Rgba> outside_tone;
  // Whether the request's polygons drew the no-data hatch (the chrome then shows its swatch).
  bool no_data = false;

  static StaticBase of(const RgbaImage& image) {
    StaticBase base;
    base.width = image.width, base.height = image.height;
    const std::size_t limit = image.pixels.size() / sizeof(Run);
    const auto* p = image.pixels.data();
    for (std::uint32_t y = 0; y < image.height && base.runs.size() <= limit; ++y) {
      // Made once for every map of a frame, on one thread: a supersampled canvas has tens of millions
      // of pixels to go through.
      if (y % kBaseAskRows == 0) corvane_core::stop_if_interrupted();
      base.row_runs.push_back(base.runs.size());
      std::uint32_t x = 0;
      while (x < image.width) {
        std::uint32_t end = x + 1;
        while (end < image.width && std::memcmp(p + 4 * std::size_t(end), p + 4 * std::size_t(x), 4) == 0)
          ++end;
        base.runs.push_back(Run{end - x, Rgba{p[4 * x], p[4 * x + 1], p[4 * x + 2], p[4 * x + 3]}});
        x = end;
      }
      p += std::size_t(image.width) * 4;
    }
    if (base.runs.size() > limit) {
      base.runs = {};
      base.row_runs = {};
      base.pixels = image.pixels;
    } else {
      base.row_runs.push_back(base.runs.size());
      base.runs.shrink_to_fit();
    }
    return base;
  }

  // A spare canvas of the base's size as it was given back (or a new one): paint_rows writes it.
  RgbaImage blank() const {
    RgbaImage out;
    out.width = width, out.height = height;
    out.pixels = g_spare_canvases.take_as_given();
    out.pixels.resize(std::size_t(width) * height * 4);
    return out;
  }

  // The base's rows [y0, y1) written over the canvas's (one of the base's size).
  void paint_rows(RgbaImage& out, std::uint32_t y0, std::uint32_t y1) const {
    const std::size_t row = std::size_t(width) * 4;
    if (runs.empty()) {
      if (y1 > y0 && row != 0)
        std::memcpy(out.pixels.data() + y0 * row, pixels.data() + y0 * row, (y1 - y0) * row);
      return;
    }
    auto* d = out.pixels.data() + y0 * row;
    for (std::size_t k = row_runs[y0]; k < row_runs[y1]; ++k) {
      const Run& run = runs[k];
      if (run.count == 1) {
        std::memcpy(d, &run.color, 4);
        d += 4;
        continue;
      }
      render_internal::fill_pixel_run(d, run.color, run.count);
      d += std::size_t(run.count) * 4;
    }
  }

  // Written over a spare canvas when there is one: the runs (or the pixels) cover every pixel.
  RgbaImage image() const {
    RgbaImage out = blank();
    paint_rows(out, 0, height);
    return out;
  }
};
SharedBuildCache<StaticBase> g_bases(12);

// Spare pixel buffers for the fill layer of renders.
render_internal::SparePool<std::uint8_t> g_spare_layers(4);

// A spare buffer sized to the frame, holding whatever it held: the fill writes every pixel.
RgbaImage take_layer(std::uint32_t w, std::uint32_t h) {
  RgbaImage layer;
  layer.pixels = g_spare_layers.take_as_given();
  layer.width = w;
  layer.height = h;
  layer.pixels.resize(std::size_t(w) * h * 4);
  return layer;
}

void give_layer(RgbaImage& layer) {
  g_spare_layers.give(layer.pixels);
  layer = RgbaImage{};
}

// ----- key serialisation for the static base -----
// The bytes of a cache key. Given the stored key it only compares while the bytes agree (as they do
// for every render after the first, whose key holds all basemap rings: no copy of them), and at the
// first difference copies the agreeing part and goes on writing.
class KeyWriter {
 public:
  explicit KeyWriter(const std::vector<std::uint8_t>* stored) : stored_(stored) {}
  void put_bytes(const std::uint8_t* p, std::size_t n) {
    if (stored_ != nullptr) {
      if (n <= stored_->size() - at_ && (n == 0 || std::memcmp(stored_->data() + at_, p, n) == 0)) {
        at_ += n;
        return;
      }
      diverge();
    }
    bytes_.insert(bytes_.end(), p, p + n);
  }
  template <typename T>
  void put(const T& v) {
    put_bytes(reinterpret_cast<const std::uint8_t*>(&v), sizeof(T));
  }
  void put_rgba(Rgba c) { put(c.r), put(c.g), put(c.b), put(c.a); }
  // Whether the key is the stored one.
  bool matches() const { return stored_ != nullptr && at_ == stored_->size(); }
  // The key's bytes, for storing after a miss.
  std::vector<std::uint8_t> take() {
    if (stored_ != nullptr) diverge();
    return std::move(bytes_);
  }

 private:
  void diverge() {
    bytes_.assign(stored_->begin(), stored_->begin() + std::ptrdiff_t(at_));
    stored_ = nullptr;
  }
  const std::vector<std::uint8_t>* stored_;
  std::size_t at_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// ----- line plans -----
// The blends of a frame's linework (coastlines, borders, states, lakes), recorded by the first map
// of the frame and replayed by every later one: they depend on the canvas size, the frame, the
// projected extent, the styled lines and the frame's crop, never on the field. Kept process-wide
// like the static base and keyed by all that (the frame's shared basemap lines by their identity,
// which the plan keeps alive; a product's own lines by their points); a plan of more than
// kMaxPlannedBlends blends (16 MB) is not kept (its key remembers that the lines are drawn directly),
// so the cache holds at most 8 plans of 16 MB each. A domain's maps use a plan for each styling of
// its lines (two for the usual products), so a request over three or four domains keeps all of its
// plans from one call to the next; a frame's plan is a megabyte or two.
struct KeyedLinePlan {
  std::vector<std::uint8_t> key;
  std::optional<overlays::LinePlan> plan;
  std::shared_ptr<const void> basemap;  // what the key names by identity
};
SharedBuildCache<KeyedLinePlan> g_line_plans(8);
constexpr std::size_t kMaxPlannedBlends = std::size_t(1) << 21;
std::atomic<bool> g_line_plans_on{true};
// The plan this thread used last: the next map of the frame compares its key with this one's in
// place rather than copying the lines into a key of its own. Weak, so an evicted plan is freed.
thread_local std::weak_ptr<const KeyedLinePlan> t_last_line_plan;
// The place of a line that is not one of the shared basemap's.
constexpr std::size_t kOwnLine = std::numeric_limits<std::size_t>::max();

std::shared_ptr<const KeyedLinePlan> line_plan_for(
    std::uint32_t canvas_width, std::uint32_t canvas_height, const overlays::LayerFrame& frame,
    const overlays::ProjectedExtentMap& extent, std::span<const overlays::StyledLine> lines,
    std::span<const std::size_t> shared_index, const std::shared_ptr<const void>& shared,
    std::optional<DomainClipRect> crop, const overlays::MaskTest& mask) {
  std::shared_ptr<const KeyedLinePlan> last = t_last_line_plan.lock();
  KeyWriter key(last ? &last->key : nullptr);
  key.put(canvas_width), key.put(canvas_height);
  key.put(frame.x), key.put(frame.y), key.put(frame.w), key.put(frame.h);
  key.put(extent.x_min), key.put(extent.x_max), key.put(extent.y_min), key.put(extent.y_max);
  key.put(std::uint8_t(crop.has_value()));
  if (crop) key.put(crop->x0), key.put(crop->x1), key.put(crop->y0), key.put(crop->y1);
  // A line of the shared basemap is named by its place in it (the basemap by its address, which the
  // plan keeps alive, so no other list takes that address while the key is stored).
  key.put(reinterpret_cast<std::uintptr_t>(shared.get()));
  key.put(std::uint64_t(lines.size()));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    key.put_rgba(line.color), key.put(line.width), key.put(std::uint64_t(line.points.size()));
    key.put(std::uint64_t(shared_index[i]));
    if (shared_index[i] == kOwnLine)
      key.put_bytes(reinterpret_cast<const std::uint8_t*>(line.points.data()),
                    line.points.size() * sizeof(line.points[0]));
  }
  if (key.matches()) return last;
  std::vector<std::uint8_t> bytes = key.take();
  auto plan = g_line_plans.get(bytes, [&]() -> std::shared_ptr<const KeyedLinePlan> {
    auto made = std::make_shared<KeyedLinePlan>();
    made->key = std::move(bytes);
    made->basemap = shared;
    made->plan = overlays::plan_line_overlays(canvas_width, canvas_height, frame, extent, lines, mask,
                                              kMaxPlannedBlends);
    return made;
  });
  t_last_line_plan = plan;
  return plan;
}

// The canvas outside the map frame, kept while the overlays draw and put back afterwards: lines
// are accepted a tenth of the frame beyond its edges and strokes have width, but nothing drawn over
// the map may spill into the title band, the margins or the colour bar.
class OutsideFrameGuard {
 public:
  // `tone`: the one colour of every pixel outside the frame, when the caller knows it has one: it is
  // put back without keeping a copy.
  OutsideFrameGuard(RgbaImage& canvas, FrameRect frame, std::optional<Rgba> tone)
      : canvas_(canvas), tone_(tone) {
    const std::uint64_t W = canvas.width, H = canvas.height;
    x0_ = std::min<std::uint64_t>(frame.x0, W);
    y0_ = std::min<std::uint64_t>(frame.y0, H);
    x1_ = std::min<std::uint64_t>(x0_ + frame.w, W);
    y1_ = std::min<std::uint64_t>(y0_ + frame.h, H);
    if (tone_) return;
    std::size_t total = 0;
    for_each_outside_span([&](std::size_t, std::size_t bytes) { total += bytes; });
    saved_.reserve(total);
    for_each_outside_span([&](std::size_t offset, std::size_t bytes) {
      saved_.insert(saved_.end(), canvas.pixels.begin() + std::ptrdiff_t(offset),
                    canvas.pixels.begin() + std::ptrdiff_t(offset + bytes));
    });
  }
  void restore() {
    if (tone_) {
      for_each_outside_span([&](std::size_t offset, std::size_t bytes) {
        render_internal::fill_pixel_run(canvas_.pixels.data() + offset, *tone_, bytes / 4);
      });
      return;
    }
    std::size_t at = 0;
    for_each_outside_span([&](std::size_t offset, std::size_t bytes) {
      std::memcpy(canvas_.pixels.data() + offset, saved_.data() + at, bytes);
      at += bytes;
    });
  }

 private:
  // Byte spans of the canvas outside the frame, in canvas order: whole rows above and below, the
  // left and right pieces of the frame's rows.
  template <typename F>
  void for_each_outside_span(F f) const {
    const std::size_t row = std::size_t(canvas_.width) * 4;
    if (y0_ > 0) f(0, std::size_t(y0_) * row);
    for (std::uint64_t y = y0_; y < y1_; ++y) {
      if (x0_ > 0) f(std::size_t(y) * row, std::size_t(x0_) * 4);
      if (x1_ < canvas_.width)
        f(std::size_t(y) * row + std::size_t(x1_) * 4, std::size_t(canvas_.width - x1_) * 4);
    }
    if (y1_ < canvas_.height) f(std::size_t(y1_) * row, std::size_t(canvas_.height - y1_) * row);
  }
  RgbaImage& canvas_;
  std::optional<Rgba> tone_;
  std::uint64_t x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
  std::vector<std::uint8_t> saved_;
};

// Canvas position of a fractional grid position: stretched over the frame without projected
// pixels, else interpolated in the grid cell's projected corners, none for a torn or unusable cell.
std::optional<std::pair<double, double>> grid_to_canvas(std::size_t nx, std::size_t ny, FrameRect frame,
                                                        const std::vector<ProjectedPixel>* projected,
                                                        double gx, double gy) {
  if (projected == nullptr) {
    const double u = gx / double(std::max<std::size_t>(nx, 2) - 1);
    const double v = gy / double(std::max<std::size_t>(ny, 2) - 1);
    return std::pair{frame.x0 + u * (double(frame.w) - 1), frame.y0 + (1 - v) * (double(frame.h) - 1)};
  }
  if (nx == 0 || ny == 0 || projected->size() < nx * ny || !std::isfinite(gx) || !std::isfinite(gy))
    return std::nullopt;
  const auto i = std::size_t(std::clamp(std::floor(gx), 0.0, double(nx - 1)));
  const auto j = std::size_t(std::clamp(std::floor(gy), 0.0, double(ny - 1)));
  const std::size_t i1 = std::min(i + 1, nx - 1), j1 = std::min(j + 1, ny - 1);
  const auto& P = *projected;
  const ProjectedPixel &p00 = P[j * nx + i], &p10 = P[j * nx + i1], &p11 = P[j1 * nx + i1],
                       &p01 = P[j1 * nx + i];
  if (!p00.usable || !p10.usable || !p11.usable || !p01.usable) return std::nullopt;
  if (!projected_quad_is_continuous(XY{p00.x, p00.y}, XY{p10.x, p10.y}, XY{p11.x, p11.y}, XY{p01.x, p01.y}))
    return std::nullopt;
  const double fx = gx - double(i), fy = gy - double(j);
  const double tx = p00.x + (p10.x - p00.x) * fx, ty = p00.y + (p10.y - p00.y) * fx;
  const double bx = p01.x + (p11.x - p01.x) * fx, by = p01.y + (p11.y - p01.y) * fx;
  return std::pair{frame.x0 + tx + (bx - tx) * fy, frame.y0 + ty + (by - ty) * fy};
}

ByteMask mask_from_alpha(const RgbaImage& layer) {
  ByteMask mask(layer.width, layer.height);
  for (std::size_t i = 0, j = 3; j < layer.pixels.size(); ++i, j += 4)
    mask.on[i] = layer.pixels[j] != 0 ? 255 : 0;
  return mask;
}

// Whether a mask has pixels both inside and outside.
bool mask_divides(const ByteMask& mask) {
  const auto& on = mask.on;
  const bool first = !on.empty() && on[0] != 0;
  return std::ranges::any_of(on, [first](std::uint8_t b) { return (b != 0) != first; });
}

}  // namespace

void render_detail::set_line_plans(bool on) {
  g_line_plans_on.store(on, std::memory_order_relaxed);
}

namespace {

// The crop alone is a rectangle and is kept as one (a frame-sized mask is made only when the data
// footprint is cut to it): every pass reads it as that mask would be read.
struct CropRect {
  std::uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // inclusive, inside the frame
  bool empty = true;

  bool contains(std::int64_t x, std::int64_t y) const {
    return !empty && x >= x0 && x <= x1 && y >= y0 && y <= y1;
  }
};

// The masks of the layer pass: the data footprint (inverse fill only), the crop rectangle, and
// their combination.
struct LayerMasks {
  // The data mask is moved into the combination when both are there; `data` says it is in use.
  std::optional<ByteMask> data_mask, combined;
  std::optional<CropRect> crop;
  bool data = false;

  // The mask the composite and the overlays keep to, if any; else the crop rectangle, if any.
  const ByteMask* active() const { return combined ? &*combined : crop ? nullptr : data_mask ? &*data_mask : nullptr; }
  const CropRect* active_rect() const { return !combined && crop ? &*crop : nullptr; }
};

// The data footprint is the inverse fill's grid when it marked one (so that cells without a value,
// below ground, stay holes in the field with the map under them, as the triangle fill leaves them),
// else the painted pixels. An inverse fill's footprint is taken over as the data mask (or let go); an
// empty one means the grid covers all of the frame or none of it.
LayerMasks layer_masks(const RgbaImage& layer, ByteMask* footprint, const RenderOpts& opts, FrameRect frame,
                       std::optional<DomainClipRect> domain_rect, LayerPassTimings& out) {
  LayerMasks masks;
  if (opts.inverse_grid && !opts.colormap.mask_below && frame.w != 0 && frame.h != 0) {
    if (footprint != nullptr) {
      if (!footprint->on.empty() && mask_divides(*footprint)) masks.data_mask = std::move(*footprint);
    } else {
      ByteMask m = mask_from_alpha(layer);
      if (mask_divides(m)) masks.data_mask = std::move(m);
    }
    masks.data = masks.data_mask.has_value();
  }
  if (opts.domain_frame && opts.domain_frame->clip && domain_rect) {
    CropRect r;
    r.x0 = domain_rect->x0, r.y0 = domain_rect->y0;
    r.x1 = std::min(domain_rect->x1, frame.w - 1), r.y1 = std::min(domain_rect->y1, frame.h - 1);
    r.empty = r.x0 > r.x1 || r.y0 > r.y1 || r.x0 >= frame.w || r.y0 >= frame.h;
    masks.crop = r;
    out.domain_clip_rect = domain_rect;
  }
  if (masks.data_mask && masks.crop) {
    // The footprint cut to the rectangle, in its place: nothing outside it.
    const CropRect& r = *masks.crop;
    ByteMask m = std::move(*masks.data_mask);
    masks.data_mask.reset();
    for (std::uint32_t y = 0; y < frame.h; ++y) {
      std::uint8_t* row = m.row(y);
      if (r.empty || y < r.y0 || y > r.y1) {
        std::memset(row, 0, frame.w);
        continue;
      }
      std::memset(row, 0, r.x0);
      std::memset(row + r.x1 + 1, 0, frame.w - (r.x1 + 1));
    }
    masks.combined = std::move(m);
  }
  out.projection_clip_mask_present = masks.data;
  return masks;
}

// Composite the fill onto the canvas (pixels off the canvas are skipped), rows in parallel bands.
// Under a crop rectangle only its pixels are composited. With `base`, every canvas row is first
// written from the base, in the same band: the base and the field reach memory in one pass.
void composite_layer(RgbaImage& canvas, const StaticBase* base, const RgbaImage& layer,
                     const ByteMask* active, const CropRect* rect, FrameRect frame) {
  std::uint32_t cols =
      std::uint32_t(std::min<std::uint64_t>(frame.w, canvas.width > frame.x0 ? canvas.width - frame.x0 : 0));
  const std::uint32_t rows = std::uint32_t(
      std::min<std::uint64_t>(frame.h, canvas.height > frame.y0 ? canvas.height - frame.y0 : 0));
  std::uint32_t first_col = 0;
  bool none = cols == 0;
  if (rect != nullptr) {
    none = none || rect->empty;
    first_col = std::min(rect->x0, cols);
    cols = std::min(cols, rect->x1 + 1);
  }
  auto composite_row = [&](std::uint32_t y) {
    if (none || (rect != nullptr && (y < rect->y0 || y > rect->y1))) return;
    std::uint32_t x = first_col;
    const std::uint8_t* s = layer.at(x, y);
    const std::uint8_t* m = active ? active->row(y) : nullptr;
    std::uint8_t* d = canvas.at(frame.x0 + x, frame.y0 + y);
    // Four opaque pixels (most of a fill) are their own composite: copied at once, where the mask
    // keeps all four; four the mask drops are left alone.
    constexpr std::uint64_t kAlphas = 0xFF000000FF000000ull;
    for (; x + 4 <= cols; x += 4, s += 16, d += 16) {
      std::uint64_t lo, hi;
      std::memcpy(&lo, s, 8);
      std::memcpy(&hi, s + 8, 8);
      bool keep_all = true;
      if (m != nullptr) {
        std::uint32_t mw;
        std::memcpy(&mw, m + x, 4);
        if (mw == 0) continue;
        keep_all = mw == 0xFFFFFFFFu;
      }
      if (keep_all && (lo & hi & kAlphas) == kAlphas) {
        std::memcpy(d, s, 16);
        continue;
      }
      for (int k = 0; k < 4; ++k) {
        if (s[4 * k + 3] != 0 && (m == nullptr || m[x + k] != 0))
          blend_full(d + 4 * k, Rgba{s[4 * k], s[4 * k + 1], s[4 * k + 2], s[4 * k + 3]});
      }
    }
    for (; x < cols; ++x, s += 4, d += 4) {
      if (s[3] == 0 || (m && m[x] == 0)) continue;
      blend_full(d, Rgba{s[0], s[1], s[2], s[3]});
    }
  };
  if (base == nullptr) {
    bands::run(none ? 0 : rows, 64, [&](std::int64_t r0, std::int64_t r1) {
      for (std::uint32_t y = std::uint32_t(r0); y <= std::uint32_t(r1); ++y) composite_row(y);
    });
    return;
  }
  bands::run(canvas.height, 64, [&](std::int64_t r0, std::int64_t r1) {
    for (std::uint32_t y = std::uint32_t(r0); y <= std::uint32_t(r1); ++y) {
      base->paint_rows(canvas, y, y + 1);
      if (y >= frame.y0 && y - frame.y0 < rows) composite_row(y - frame.y0);
    }
  });
}

// Linework (its frame's plan replayed where it can be) and point markers.
void draw_lines_and_markers(const RgbaImage& canvas, const CanvasRef& target,
                            const overlays::LayerFrame& layer_frame,
                            const overlays::ProjectedExtentMap& extent, const RenderOpts& opts,
                            const LayerMasks& masks, std::optional<DomainClipRect> domain_rect,
                            const overlays::MaskTest& mask_test) {
  std::vector<overlays::StyledLine> lines;
  std::vector<std::size_t> shared_index;  // each line's place in the shared basemap lines, if it is one
  lines.reserve(opts.line_overlays.size());
  shared_index.reserve(opts.line_overlays.size());
  const std::size_t shared_count = opts.shared_lines ? opts.shared_lines->size() : 0;
  for (std::size_t i = 0; i < opts.line_overlays.size(); ++i) {
    const auto& line = opts.line_overlays[i];
    const auto style = opts.presentation.linework_style(line.role, line.color, line.width);
    if (!style.visible) continue;
    lines.push_back(overlays::StyledLine{line.points, style.color, style.width});
    // The line is the basemap's own when it reads that line's points in place.
    const bool shared = i < shared_count &&
                        static_cast<const void*>((*opts.shared_lines)[i].points.data()) ==
                            static_cast<const void*>(line.points.data()) &&
                        (*opts.shared_lines)[i].points.size() == line.points.size();
    shared_index.push_back(shared ? i : kOwnLine);
  }
  // Under no mask or only the frame's crop, what the lines draw is the frame's: its plan is
  // replayed. Under the data footprint (the field's own) they are drawn directly.
  if (!masks.data && !lines.empty() && g_line_plans_on.load(std::memory_order_relaxed)) {
    const auto plan = line_plan_for(canvas.width, canvas.height, layer_frame, extent, lines, shared_index,
                                    opts.shared_lines, masks.crop ? domain_rect : std::nullopt, mask_test);
    if (plan->plan) {
      overlays::replay_line_plan(target, *plan->plan);
    } else {
      overlays::draw_line_overlays(target, layer_frame, extent, lines, mask_test);
    }
  } else {
    overlays::draw_line_overlays(target, layer_frame, extent, lines, mask_test);
  }
  std::vector<overlays::PointMarker> markers;
  markers.reserve(opts.point_markers.size());
  for (const auto& m : opts.point_markers) {
    markers.push_back(overlays::PointMarker{m.x, m.y, m.color, m.radius, m.width, m.shape});
  }
  overlays::draw_point_markers(target, layer_frame, extent, markers, mask_test);
}

// Streamlines, then barbs.
void draw_wind_layers(const CanvasRef& target, const overlays::LayerFrame& layer_frame,
                      const RenderOpts& opts, std::size_t nx, std::size_t ny, FrameRect frame,
                      const std::vector<ProjectedPixel>* projected, std::span<const ProjectedPixel> pixels,
                      const overlays::MaskTest& mask_test) {
  const overlays::GridToCanvas to_canvas = [&](double gx, double gy) {
    return grid_to_canvas(nx, ny, frame, projected, gx, gy);
  };
  for (const auto& s : opts.streamlines) {
    overlays::StreamlineOverlay o{s.u,         s.v,           s.nx,        s.ny,    s.stride_x, s.stride_y,
                                  s.max_steps, s.step_length, s.min_speed, s.color, s.width};
    if (opts.projected_grid && !s.north_x.empty() && !pixels.empty()) {
      const auto& e = opts.projected_grid->extent;
      o.north_x = s.north_x;
      o.north_y = s.north_y;
      o.pixels_per_unit_x = (double(frame.w) - 1.0) / (e.x_max - e.x_min);
      o.pixels_per_unit_y = (double(frame.h) - 1.0) / (e.y_max - e.y_min);
    }
    overlays::draw_streamlines(target, layer_frame, o, to_canvas, mask_test);
  }
  for (const auto& b : opts.barbs) {
    overlays::BarbOverlay o{b.u, b.v, b.nx, b.ny, b.stride_x, b.stride_y, b.length_px, b.color, b.width};
    if (opts.projected_grid && !b.north_x.empty() && !pixels.empty()) {
      // The frame's pixels per projected unit, as the projected pixels are placed.
      const auto& e = opts.projected_grid->extent;
      o.north_x = b.north_x;
      o.north_y = b.north_y;
      o.pixels_per_unit_x = (double(frame.w) - 1.0) / (e.x_max - e.x_min);
      o.pixels_per_unit_y = (double(frame.h) - 1.0) / (e.y_max - e.y_min);
    }
    overlays::draw_barbs(target, layer_frame, o, pixels, mask_test);
  }
}

void draw_contour_layers(const CanvasRef& target, const overlays::LayerFrame& layer_frame,
                         const RenderOpts& opts, std::span<const ProjectedPixel> pixels,
                         const overlays::MaskTest& mask_test, std::uint32_t title_size) {
  std::vector<overlays::ContourOverlay> contours;
  contours.reserve(opts.contours.size());
  for (const auto& c : opts.contours) {
    overlays::ContourOverlay o;
    o.values = c.values;
    o.nx = c.nx;
    o.ny = c.ny;
    o.levels = c.levels;
    o.color = c.color;
    o.width = c.style.width;
    o.labels = c.style.labels;
    o.show_extrema = c.style.show_extrema;
    o.pattern = c.style.pattern == ContourPattern::Dashed ? overlays::ContourPattern::Dashed
                                                          : overlays::ContourPattern::Solid;
    o.major_every = c.style.major_every;
    o.major_width = c.style.major_width;
    contours.push_back(o);
  }
  overlays::draw_contour_overlays(target, layer_frame, contours, pixels, mask_test, title_size);
}

void draw_place_label_layer(const CanvasRef& target, const overlays::LayerFrame& layer_frame,
                            const overlays::ProjectedExtentMap& extent, const RenderOpts& opts,
                            FrameRect frame, std::optional<DomainClipRect> domain_clip_rect,
                            const overlays::MaskTest& mask_test) {
  std::vector<overlays::PlaceLabel> labels;
  labels.reserve(opts.place_labels.size());
  for (const auto& l : opts.place_labels) {
    labels.push_back(overlays::PlaceLabel{l.text, l.x, l.y, l.marker_radius, l.marker_fill, l.marker_outline,
                                          l.marker_outline_width, l.text_color, l.halo_color, l.halo_radius,
                                          l.text_size, l.offset_x, l.offset_y, l.anchor, l.bold, l.emphasis});
  }
  std::optional<overlays::LabelArea> crop;
  if (domain_clip_rect) {
    const auto& r = *domain_clip_rect;
    crop = overlays::LabelArea{std::int64_t(frame.x0) + r.x0, std::int64_t(frame.x0) + r.x1,
                               std::int64_t(frame.y0) + r.y0, std::int64_t(frame.y0) + r.y1};
  }
  overlays::draw_place_labels(target, layer_frame, extent, labels, mask_test, crop);
}

// Clearing outside the mask, and its outline.
// `hatched`: the static base of a map whose polygons drew the no-data hatch under the field. The frame
// beyond an inverse fill's grid is cleared with the basemap on it, but the hatch the polygons drew
// there stays: beyond a regional latitude/longitude grid there is no data, as beyond a grid drawn on
// its own frame (the rest beyond the grid, the sky round a world map, is cleared as before). A fill
// clipped to a geographic box (a plate carree map of the domain as a panel with blank margins) keeps
// the hatch inside that box only: in the margins it stood alone on the white, over cells the map
// does not draw.
// Returns whether the hatch was kept to such a box.
bool clear_outside_masks(RgbaImage& canvas, FrameRect frame, const RenderOpts& opts, const LayerMasks& masks,
                         std::optional<DomainClipRect> domain_rect, Rgba background,
                         const StaticBase* hatched) {
  const Rgba outline = opts.presentation.data_outline_color;
  bool clipped = false;
  const auto hatch_outside = [&](const ByteMask& mask) {
    if (hatched == nullptr) return;
    const RgbaImage under = hatched->image();
    if (under.width != canvas.width || under.height != canvas.height) return;
    // Asked only of the hatch pixels beyond the mask, a few of the frame's.
    const InverseProjectedGrid* clip =
        opts.inverse_grid && opts.inverse_grid->clip_bounds && opts.projected_extent ? &*opts.inverse_grid
                                                                                     : nullptr;
    clipped = clip != nullptr;
    const std::uint64_t rows =
        std::min<std::uint64_t>(frame.h, canvas.height > frame.y0 ? canvas.height - frame.y0 : 0);
    const std::uint64_t cols =
        std::min<std::uint64_t>(frame.w, canvas.width > frame.x0 ? canvas.width - frame.x0 : 0);
    for (std::uint32_t y = 0; y < rows && y < mask.height; ++y)
      for (std::uint32_t x = 0; x < cols && x < mask.width; ++x) {
        if (mask.inside(x, y) || (masks.crop && !masks.crop->contains(x, y))) continue;
        const Rgba c = under.get(frame.x0 + x, frame.y0 + y);
        if (c != kNoDataGround && c != kNoDataLine) continue;
        if (clip && !inside_inverse_clip(frame.w, frame.h, *opts.projected_extent, *clip, x, y)) continue;
        canvas.set(frame.x0 + x, frame.y0 + y, c);
      }
  };
  if (masks.combined) {
    clear_map_outside_local_mask(canvas, frame, *masks.combined, background);
    hatch_outside(*masks.combined);
    if (opts.presentation.data_outline)
      draw_local_mask_outline(canvas, frame.x0, frame.y0, *masks.combined, outline);
  } else if (!opts.domain_frame || !domain_rect) {
    if (masks.data_mask) {
      clear_map_outside_local_mask(canvas, frame, *masks.data_mask, background);
      hatch_outside(*masks.data_mask);
      if (opts.presentation.data_outline)
        draw_local_mask_outline(canvas, frame.x0, frame.y0, *masks.data_mask, outline);
    }
  } else if (opts.domain_frame->clip) {
    // The frame's pixels outside the rectangle (and on the canvas) take the background: whole rows
    // above and below it, the pieces left and right of it on its rows.
    const auto& r = *domain_rect;
    const std::uint8_t bg[4] = {background.r, background.g, background.b, background.a};
    auto clear = [&](std::uint64_t cy, std::uint64_t cx0, std::uint64_t cx1) {  // [cx0, cx1)
      cx1 = std::min<std::uint64_t>(cx1, canvas.width);
      for (std::uint64_t cx = cx0; cx < cx1; ++cx)
        std::memcpy(canvas.at(std::uint32_t(cx), std::uint32_t(cy)), bg, 4);
    };
    const std::uint64_t fx0 = frame.x0, fx1 = std::uint64_t(frame.x0) + frame.w;
    for (std::uint32_t y = 0; y < frame.h; ++y) {
      const std::uint64_t cy = std::uint64_t(frame.y0) + y;
      if (cy >= canvas.height) break;
      if (y >= r.y0 && y <= r.y1 && r.x0 <= r.x1) {
        clear(cy, fx0, std::min<std::uint64_t>(fx0 + r.x0, fx1));
        clear(cy, std::min<std::uint64_t>(fx0 + std::uint64_t(r.x1) + 1, fx1), fx1);
      } else {
        clear(cy, fx0, fx1);
      }
    }
  }
  return clipped;
}

// Whether the frame shows a pixel of the no-data hatch.
bool frame_shows_hatch(const RgbaImage& canvas, FrameRect frame) {
  const std::uint64_t y1 = std::min<std::uint64_t>(std::uint64_t(frame.y0) + frame.h, canvas.height);
  const std::uint64_t x1 = std::min<std::uint64_t>(std::uint64_t(frame.x0) + frame.w, canvas.width);
  for (std::uint64_t y = frame.y0; y < y1; ++y)
    for (std::uint64_t x = frame.x0; x < x1; ++x) {
      const Rgba c = canvas.get(std::uint32_t(x), std::uint32_t(y));
      if (c == kNoDataGround || c == kNoDataLine) return true;
    }
  return false;
}

// Whether the field is drawn by the inverse fill (fill_field_layer's branch for it on a projected
// map): its footprint is then kept, and its table can be built ahead, beside the static base.
bool fills_inverse(const RenderOpts& opts) {
  return opts.projected_extent && opts.inverse_grid && !opts.rgba_values;
}

// The layer pass over a canvas holding its base already, or (`base` given, and no polygons to lay
// before the field) over a canvas of the base's size that the composite writes with the base.
// `hatched` as clear_outside_masks takes it.
LayerPassTimings draw_layers_over_base(RgbaImage& canvas, const StaticBase* base,
                                       const std::vector<double>& values, std::size_t ny, std::size_t nx,
                                       const RenderOpts& opts, FrameRect frame,
                                       const std::vector<ProjectedPixel>* projected,
                                       std::optional<DomainClipRect> domain_rect,
                                       std::optional<ClipRect> polygon_clip, Rgba background,
                                       std::uint32_t title_size, const StaticBase* hatched) {
  LayerPassTimings out;
  const bool projected_map = opts.projected_extent.has_value();
  if (projected_map && !opts.overlay_polygon_fills.empty()) {
    draw_projected_polygons(canvas, frame, *opts.projected_extent, opts.overlay_polygon_fills,
                            opts.presentation, polygon_clip);
  }
  auto t = Clock::now();
  RgbaImage layer = take_layer(frame.w, frame.h);
  // The pixels an inverse fill's grid covers, painted or not.
  std::optional<ByteMask> footprint;
  if (frame.w != 0 && frame.h != 0) {
    // Made by the fill only when the grid misses part of the frame.
    if (fills_inverse(opts)) footprint.emplace();
    fill_field_layer(layer, values, ny, nx, opts, projected, footprint ? &*footprint : nullptr);
  }
  // Between the passes as well as inside them: a stop ends the map before its next pass.
  corvane_core::stop_if_interrupted();
  auto t1 = Clock::now();
  out.rasterize_ms = ms_since(t, t1);

  const LayerMasks masks = layer_masks(layer, footprint ? &*footprint : nullptr, opts, frame, domain_rect, out);
  footprint.reset();
  const ByteMask* active = masks.active();
  const CropRect* active_rect = masks.active_rect();
  composite_layer(canvas, base, layer, active, active_rect, frame);
  if (projected_map && !opts.cover_polygon_fills.empty()) {
    draw_projected_polygons(canvas, frame, *opts.projected_extent, opts.cover_polygon_fills, opts.presentation,
                            polygon_clip);
  }
  corvane_core::stop_if_interrupted();
  auto t2 = Clock::now();
  out.raster_blit_ms = ms_since(t1, t2);

  // Overlays, in their fixed order: lines and markers, wind layers, contours, place labels. Each
  // keeps to the active mask; the guard keeps everything inside the map frame.
  // The pixels outside the frame are the base's until the overlays draw (the polygons keep to the
  // frame, and so does the composite).
  OutsideFrameGuard guard(canvas, frame, base != nullptr ? base->outside_tone : std::nullopt);
  const CanvasRef target(canvas.pixels.data(), canvas.width, canvas.height);
  constexpr std::uint32_t kI32Max = std::numeric_limits<std::int32_t>::max();
  const overlays::LayerFrame layer_frame{std::int32_t(std::min(frame.x0, kI32Max)),
                                         std::int32_t(std::min(frame.y0, kI32Max)), frame.w, frame.h};
  overlays::MaskTest mask_test;
  if (active != nullptr) {
    mask_test = [active](double x, double y) { return mask_contains_local_pixel(*active, x, y); };
  } else if (active_rect != nullptr) {
    // As mask_contains_local_pixel reads the rectangle's image: the nearest pixel, inside it.
    mask_test = [r = *active_rect](double x, double y) {
      if (!std::isfinite(x) || !std::isfinite(y)) return false;
      return r.contains(saturate_to_i32(std::round(x)), saturate_to_i32(std::round(y)));
    };
  }
  const std::span<const ProjectedPixel> pixels =
      projected != nullptr ? std::span<const ProjectedPixel>(*projected) : std::span<const ProjectedPixel>();
  std::optional<overlays::ProjectedExtentMap> extent;
  if (projected_map) {
    const auto& e = *opts.projected_extent;
    extent = overlays::ProjectedExtentMap{e.x_min, e.x_max, e.y_min, e.y_max};
    draw_lines_and_markers(canvas, target, layer_frame, *extent, opts, masks, domain_rect, mask_test);
  }
  corvane_core::stop_if_interrupted();
  auto t3 = Clock::now();
  const DurationMs lines_ms = ms_since(t2, t3);

  if (!opts.streamlines.empty() || !opts.barbs.empty())
    draw_wind_layers(target, layer_frame, opts, nx, ny, frame, projected, pixels, mask_test);
  corvane_core::stop_if_interrupted();
  auto t4 = Clock::now();
  out.barb_ms = ms_since(t3, t4);

  if (!opts.contours.empty()) draw_contour_layers(target, layer_frame, opts, pixels, mask_test, title_size);
  corvane_core::stop_if_interrupted();
  auto t5 = Clock::now();
  out.contour_ms = ms_since(t4, t5);

  if (projected_map && !opts.place_labels.empty())
    draw_place_label_layer(target, layer_frame, *extent, opts, frame, out.domain_clip_rect, mask_test);
  guard.restore();
  t3 = Clock::now();
  out.linework_ms = lines_ms + ms_since(t5, t3);

  out.hatch_clipped = clear_outside_masks(canvas, frame, opts, masks, domain_rect, background, hatched);
  out.outside_frame_clear_ms = ms_since(t3);
  give_layer(layer);
  return out;
}

}  // namespace

LayerPassTimings draw_variable_layers(RgbaImage& canvas, const std::vector<double>& values, std::size_t ny,
                                      std::size_t nx, const RenderOpts& opts, FrameRect frame,
                                      const std::vector<ProjectedPixel>* projected,
                                      std::optional<DomainClipRect> domain_rect,
                                      std::optional<ClipRect> polygon_clip, Rgba background,
                                      std::uint32_t title_size) {
  return draw_layers_over_base(canvas, nullptr, values, ny, nx, opts, frame, projected, domain_rect,
                               polygon_clip, background, title_size, nullptr);
}

namespace {

// The title block, map border, domain-frame outline and colour bar, from the render's own types.
chrome::ChromeTiming draw_chrome(RgbaImage& canvas, const RenderOpts& opts, const RenderLayout& layout,
                                 const LayerPassTimings& layers, bool no_data) {
  const chrome::ChromeLayout cl{layout.map_x,      layout.map_y,      layout.map_w,      layout.map_h,
                                layout.colorbar_x, layout.colorbar_y, layout.colorbar_w, layout.colorbar_h,
                                layout.title_y,    layout.subtitle_y, layout.title_size, layout.text_band};
  const auto& pres = opts.presentation;
  chrome::ChromeInputs in;
  in.title = opts.title;
  in.subtitle_left = opts.subtitle_left;
  in.subtitle_center = opts.subtitle_center;
  in.subtitle_right = opts.subtitle_right;
  in.presentation = chrome::ChromePresentation{std::uint8_t(opts.plot_style),
                                               pres.colorbar_right,
                                               pres.title_color,
                                               pres.subtitle_color,
                                               pres.data_outline,
                                               pres.data_outline_color,
                                               pres.colorbar_outline_color,
                                               pres.colorbar_separator_color,
                                               pres.colorbar_tick_color,
                                               pres.colorbar_label_color};
  if (opts.domain_frame) {
    const auto& d = *opts.domain_frame;
    in.domain_frame =
        chrome::ChromeDomainFrame{d.outline_color, d.outline_width, d.colorbar_on_frame, d.title_on_frame};
  }
  if (layers.domain_clip_rect) {
    const auto& r = *layers.domain_clip_rect;
    in.frame_rect = chrome::FrameRectOffsets{r.x0, r.x1, r.y0, r.y1};
  }
  in.data_mask = layers.projection_clip_mask_present;
  in.levels = opts.colormap.levels;
  in.colors = opts.colormap.colors;
  in.colorbar_levels = opts.colormap.colorbar_levels;
  in.colorbar_colors = opts.colormap.colorbar_colors;
  in.under_color = opts.colormap.under_color;
  in.over_color = opts.colormap.over_color;
  in.colorbar_tick_step = opts.colorbar_tick_step;
  in.show_colorbar = opts.show_colorbar;
  in.smooth_colorbar = opts.smooth_colorbar;
  in.no_data_legend = no_data;
  in.pattern_scale = opts.supersample_factor;
  return chrome::draw_chrome_and_colorbar(CanvasRef(canvas.pixels.data(), canvas.width, canvas.height), in,
                                          cl);
}

}  // namespace

namespace {

// The pixels of a grid's projected points on the frame, written over `pixels` (resized to the
// points); whether every usable one carries its triangle-fill span.
bool compute_projected_pixels(const ProjectedGridPoints& pg, FrameRect frame, std::size_t nx, std::size_t ny,
                              std::vector<ProjectedPixel>& pixels) {
  const auto& e = pg.extent;
  const double sx = e.x_max - e.x_min, sy = e.y_max - e.y_min;
  const bool empty = !(std::fabs(sx) >= 1e-12) || !(std::fabs(sy) >= 1e-12);
  // Every point is written (a point of no position as the default one), so a recomputation over
  // the same number of points writes over the old ones in place. The triangle fill's span of each
  // usable point is kept in it on the way: one pass over the points instead of two, and no array
  // of spans beside them.
  const std::size_t n = pg.x.size();
  if (pixels.size() != n) {
    pixels.clear();
    pixels.resize(n);
  }
  std::atomic<bool> embedded{true}, unplaced{false};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 15), [&](const tbb::blocked_range<std::size_t>& r) {
    corvane_core::stop_if_interrupted();
    bool all = true, placed = true;
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      ProjectedPixel p;
      const double u = (pg.x[i] - e.x_min) / sx;
      const double v = 1.0 - (pg.y[i] - e.y_min) / sy;
      if (!empty && u >= -0.1 && u <= 1.1 && v >= -0.1 && v <= 1.1) {
        const double px = u * (double(frame.w) - 1), py = v * (double(frame.h) - 1);
        const bool inside = px >= 0 && py >= 0 && px < frame.w && py < frame.h;
        p = ProjectedPixel{inside, px, py};
        if (inside && !fill_cells::embed_pixel_span(p)) all = false;
      }
      placed = placed && overlays::has_position(p);
      pixels[i] = p;
    }
    if (!all) embedded.store(false, std::memory_order_relaxed);
    if (!placed) unplaced.store(true, std::memory_order_relaxed);
  });
  const bool spans_embedded = embedded.load();
  // A point beyond that margin next to a point in the frame keeps its position too: on a grid
  // coarse for the frame, the outermost cells reach past the margin, and contours run through
  // them to the frame edge. Nothing to do when every point has its position (a frame showing the
  // whole grid). By rows on the worker pool: a point is written only by its row's task, and only
  // its position (it stays unusable), while the neighbours' usability, all that the other rows
  // read, stays as the first pass left it.
  if (!empty && unplaced.load() && nx >= 2 && ny >= 2 && pg.x.size() == nx * ny) {
    auto& px = pixels;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ny, 32), [&](const tbb::blocked_range<std::size_t>& r) {
      corvane_core::stop_if_interrupted();
      for (std::size_t j = r.begin(); j != r.end(); ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
          const std::size_t k = j * nx + i;
          if (overlays::has_position(px[k]) || !std::isfinite(pg.x[k]) || !std::isfinite(pg.y[k])) continue;
          bool beside = false;
          for (std::size_t jj = j == 0 ? 0 : j - 1; jj <= std::min(j + 1, ny - 1) && !beside; ++jj)
            for (std::size_t ii = i == 0 ? 0 : i - 1; ii <= std::min(i + 1, nx - 1); ++ii)
              beside = beside || px[jj * nx + ii].usable;
          if (!beside) continue;
          const double u = (pg.x[k] - e.x_min) / sx, v = 1.0 - (pg.y[k] - e.y_min) / sy;
          px[k].x = u * (double(frame.w) - 1);
          px[k].y = v * (double(frame.h) - 1);
        }
      }
    });
  }
  return spans_embedded;
}

// The triangle fills' projected pixels (see FramePixels), keyed by the grid's points, the extent,
// the frame's size and the grid's dimensions. The points are known by identity (the entry holds
// them, so their address names them while it lives), or else by their bits: a grid projected again
// (the next hour's batch, say) is another object with the same bits, and is compared with the
// entries of the same extent, frame and dimensions once; the entry then knows it too (weakly, so
// it keeps nothing of it alive). Two entries are kept, the newest first. An entry is built once:
// maps that want it meanwhile wait for the one building it and take part in the build's parallel
// passes; a failed build reaches every waiter and is not kept.
class FramePixelsCache {
 public:
  std::shared_ptr<const FramePixels> get(const ProjectedGridOpts& grid, FrameRect frame, std::size_t nx,
                                         std::size_t ny) {
    static const std::vector<double> kNoPoints;
    const std::vector<double>& gx = grid.x ? *grid.x : kNoPoints;
    const std::vector<double>& gy = grid.y ? *grid.y : kNoPoints;
    for (;;) {
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(mutex_);
        slot = find(grid, gx, gy, frame, nx, ny);
        if (!slot) {
          slot = std::make_shared<Slot>();
          auto& f = *slot->value;
          f.x = grid.x, f.y = grid.y, f.extent = grid.extent;
          f.map_w = frame.w, f.map_h = frame.h, f.nx = nx, f.ny = ny;
          slots_.insert(slots_.begin(), slot);
          if (slots_.size() > kCapacity) slots_.pop_back();
        }
      }
      const bool built = build_shared_entry(mutex_, slots_, slot, [&](Slot& s) {
        auto& f = *s.value;
        f.spans_embedded = compute_projected_pixels(ProjectedGridPoints{gx, gy, grid.extent}, frame, nx, ny, f.pixels);
      });
      if (built) return slot->value;
    }
  }

  // Forgets the entries no map holds (one still being built stays).
  void drop_unheld() {
    std::lock_guard lock(mutex_);
    std::erase_if(slots_, [](const std::shared_ptr<Slot>& s) {
      return s->built.load(std::memory_order_acquire) && s->value.use_count() == 1;
    });
  }

 private:
  static constexpr std::size_t kCapacity = 2;
  static constexpr std::size_t kKnownGrids = 4;
  struct Slot {
    std::shared_ptr<FramePixels> value = std::make_shared<FramePixels>();
    SharedOnceFlag once;
    std::exception_ptr error;
    std::atomic<bool> built{false};
    // Other grid objects found to have the entry's bits (under the cache's lock).
    std::vector<std::pair<std::weak_ptr<const std::vector<double>>, std::weak_ptr<const std::vector<double>>>>
        same_bits_as;
  };

  // Under the lock: the entry for the grid, frame and dimensions, if one is kept.
  std::shared_ptr<Slot> find(const ProjectedGridOpts& grid, const std::vector<double>& gx,
                             const std::vector<double>& gy, FrameRect frame, std::size_t nx, std::size_t ny) {
    auto fits = [&](const FramePixels& f) {
      return f.extent == grid.extent && f.map_w == frame.w && f.map_h == frame.h && f.nx == nx && f.ny == ny;
    };
    for (const auto& s : slots_) {
      const auto& f = *s->value;
      if (fits(f) && f.x == grid.x && f.y == grid.y) return s;
    }
    if (!grid.x || !grid.y) return nullptr;
    for (const auto& s : slots_) {
      if (!fits(*s->value)) continue;
      for (const auto& [wx, wy] : s->same_bits_as)
        if (wx.lock() == grid.x && wy.lock() == grid.y) return s;
    }
    for (const auto& s : slots_) {
      const auto& f = *s->value;
      if (!fits(f) || !f.x || !f.y || !same_bits(*f.x, gx) || !same_bits(*f.y, gy)) continue;
      auto& known = s->same_bits_as;
      std::erase_if(known, [](const auto& k) { return k.first.expired() || k.second.expired(); });
      if (known.size() >= kKnownGrids) known.erase(known.begin());
      known.emplace_back(grid.x, grid.y);
      return s;
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Slot>> slots_;
};
FramePixelsCache g_frame_pixels;

// The projected pixels of an inverse fill's grid, shared by every thread drawing over the same grid
// and frame: they place only the overlays, so the maps of a domain drawn side by side need one copy
// (tens of megabytes on a whole-globe grid) instead of one each, made once. Keyed by the grid's
// points by identity; the entry holds them, so their address names them while it lives. One is kept
// after its maps are drawn, as a thread kept its own before.
struct SharedPixels {
  std::shared_ptr<const std::vector<double>> x, y;
  std::vector<ProjectedPixel> pixels;
};
SharedBuildCache<SharedPixels> g_inverse_pixels(1);

std::shared_ptr<const SharedPixels> inverse_projected_pixels(const RenderOpts& opts, FrameRect frame,
                                                             std::size_t nx, std::size_t ny) {
  const auto& grid = *opts.projected_grid;
  KeyWriter key(nullptr);
  key.put(reinterpret_cast<std::uintptr_t>(grid.x.get())), key.put(reinterpret_cast<std::uintptr_t>(grid.y.get()));
  key.put(grid.extent.x_min), key.put(grid.extent.x_max), key.put(grid.extent.y_min), key.put(grid.extent.y_max);
  key.put(frame.w), key.put(frame.h), key.put(std::uint64_t(nx)), key.put(std::uint64_t(ny));
  return g_inverse_pixels.get(key.take(), [&] {
    auto made = std::make_shared<SharedPixels>();
    made->x = grid.x;
    made->y = grid.y;
    compute_projected_pixels(ProjectedGridPoints{*grid.x, *grid.y, grid.extent}, frame, nx, ny, made->pixels);
    return std::shared_ptr<const SharedPixels>(std::move(made));
  });
}

// Whether every pixel of the image outside the frame (cut to the image) has the tone.
bool outside_frame_is(const RgbaImage& image, FrameRect frame, Rgba tone) {
  const std::uint64_t x0 = std::min<std::uint64_t>(frame.x0, image.width),
                      y0 = std::min<std::uint64_t>(frame.y0, image.height);
  const std::uint64_t x1 = std::min<std::uint64_t>(x0 + frame.w, image.width),
                      y1 = std::min<std::uint64_t>(y0 + frame.h, image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const bool frame_row = y >= y0 && y < y1;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (frame_row && x == x0) x = std::uint32_t(x1);
      if (x < image.width && image.get(x, y) != tone) return false;
    }
  }
  return true;
}

// Static base: tones and basemap polygons, cached by everything that goes into it.
std::shared_ptr<const StaticBase> static_base(const RenderOpts& opts, FrameRect frame,
                                              std::optional<DomainClipRect> domain_rect, Rgba canvas_tone,
                                              Rgba map_tone, bool frame_clips, RenderImageTiming& timing) {
  const auto& pres = opts.presentation;
  KeyWriter key(nullptr);
  key.put(opts.width), key.put(opts.height), key.put(std::uint8_t(opts.visual_mode)),
      key.put(std::uint8_t(opts.plot_style));
  key.put(frame.x0), key.put(frame.y0), key.put(frame.w), key.put(frame.h);
  key.put_rgba(canvas_tone), key.put_rgba(map_tone);
  key.put(std::uint8_t(opts.domain_frame.has_value())),
      key.put(std::uint8_t(opts.domain_frame && opts.domain_frame->clip));
  if (domain_rect) key.put(*domain_rect);
  if (opts.projected_extent) {
    key.put(opts.projected_extent->x_min), key.put(opts.projected_extent->x_max);
    key.put(opts.projected_extent->y_min), key.put(opts.projected_extent->y_max);
  } else {
    key.put(std::uint8_t(0));
  }
  // A polygon is keyed by the colour it is drawn in, which the presentation picks from its role and
  // its own colour (the presentation's mode and style need not be the options').
  // The shared basemap is named by its address, which the base keeps alive (so no other list takes
  // that address while the key is stored); only the request's own polygons are keyed by their points.
  const auto& head = opts.polygon_fills.head();
  key.put(reinterpret_cast<std::uintptr_t>(head.get()));
  const auto parts = opts.polygon_fills.parts();
  for (const auto& p : parts[0]) {
    const std::optional<Rgba> drawn = pres.polygon_style(p.role, p.color);
    key.put(std::uint8_t(drawn.has_value())), key.put_rgba(drawn.value_or(Rgba{}));
  }
  key.put(std::uint64_t(parts[1].size()));
  for (const auto& p : parts[1]) {
    const std::optional<Rgba> drawn = pres.polygon_style(p.role, p.color);
    key.put(std::uint8_t(drawn.has_value())), key.put_rgba(drawn.value_or(Rgba{})), key.put(std::uint8_t(p.role));
    key.put(std::uint64_t(p.rings.size()));
    for (const auto& ring : p.rings) {
      key.put(std::uint64_t(ring.size()));
      key.put_bytes(reinterpret_cast<const std::uint8_t*>(ring.data()), ring.size() * sizeof(ring[0]));
    }
  }
  auto t3 = Clock::now();
  // The stored key bytes decide a hit.
  return g_bases.get(key.take(), [&]() -> std::shared_ptr<const StaticBase> {
    // On a spare canvas when there is one, as the maps' canvases are (every pixel is written below): a
    // new buffer of a supersampled canvas, hundreds of megabytes, is cleared and faulted in whole
    // before the first band can ask for Ctrl-C.
    RgbaImage made;
    made.width = opts.width, made.height = opts.height;
    made.pixels = g_spare_canvases.take_as_given();
    made.pixels.resize(std::size_t(opts.width) * opts.height * 4);
    bool no_data = false;
    std::uint32_t fx0 = frame.x0, fy0 = frame.y0, fw = frame.w, fh = frame.h;
    if (frame_clips) {
      fx0 += domain_rect->x0, fy0 += domain_rect->y0;
      fw = domain_rect->x1 - domain_rect->x0 + 1, fh = domain_rect->y1 - domain_rect->y0 + 1;
    }
    // The canvas tone, and the map tone over the frame: row by row, in bands (a supersampled canvas
    // has tens of millions of pixels).
    const std::uint64_t row_end = std::min<std::uint64_t>(std::uint64_t(fy0) + fh, made.height);
    const std::uint64_t col_begin = std::min<std::uint64_t>(fx0, made.width);
    const std::uint64_t col_end = std::max(col_begin, std::min<std::uint64_t>(std::uint64_t(fx0) + fw, made.width));
    bands::run(made.height, 64, [&](std::int64_t r0, std::int64_t r1) {
      for (std::uint64_t y = std::uint64_t(r0); y <= std::uint64_t(r1); ++y) {
        std::uint8_t* row = made.at(0, std::uint32_t(y));
        if (y < fy0 || y >= row_end) {
          render_internal::fill_pixel_run(row, canvas_tone, made.width);
          continue;
        }
        render_internal::fill_pixel_run(row, canvas_tone, col_begin);
        render_internal::fill_pixel_run(row + 4 * col_begin, map_tone, col_end - col_begin);
        render_internal::fill_pixel_run(row + 4 * col_end, canvas_tone, made.width - col_end);
      }
    });
    auto tb = Clock::now();
    timing.background_ms = ms_since(t3, tb);
    if (opts.projected_extent && !opts.polygon_fills.empty()) {
      std::optional<ClipRect> clip;
      if (frame_clips) {
        clip = ClipRect{std::int32_t(frame.x0 + domain_rect->x0), std::int32_t(frame.y0 + domain_rect->y0),
                        std::int32_t(frame.x0 + domain_rect->x1), std::int32_t(frame.y0 + domain_rect->y1)};
      } else {
        clip = ClipRect{std::int32_t(frame.x0), std::int32_t(frame.y0), std::int32_t(frame.x0 + frame.w) - 1,
                        std::int32_t(frame.y0 + frame.h) - 1};
      }
      for (const auto part : opts.polygon_fills.parts())
        no_data = draw_projected_polygons(made, frame, *opts.projected_extent, part, pres, clip,
                                          opts.supersample_factor) ||
                  no_data;
    }
    timing.polygon_fill_ms = ms_since(tb);
    auto base = std::make_shared<StaticBase>(StaticBase::of(made));
    base->no_data = no_data;
    base->basemap = head;
    if (outside_frame_is(made, frame, canvas_tone)) base->outside_tone = canvas_tone;
    g_spare_canvases.give(made.pixels);
    return base;
  });
}

}  // namespace

std::pair<RgbaImage, RenderImageTiming> render_internal::render_frame(const std::vector<double>& values,
                                                                      std::size_t nx, std::size_t ny,
                                                                      const RenderOpts& opts) {
  RenderImageTiming timing;
  auto t0 = Clock::now();
  const bool has_text = opts.title || opts.subtitle_left || opts.subtitle_center || opts.subtitle_right;
  const auto& pres = opts.presentation;
  const float scale = resolve_chrome_scale(opts.chrome_scale, opts.width, opts.height);
  RenderLayout layout =
      compute_layout(opts.width, opts.height, opts.show_colorbar, has_text, ChromeMetrics::of(pres), scale);
  if (opts.domain_frame && opts.show_colorbar && !pres.colorbar_right) shorten_for_domain_frame(layout);
  const FrameRect frame{layout.map_x, layout.map_y, layout.map_w, layout.map_h};
  auto t1 = Clock::now();
  timing.layout_ms = ms_since(t0, t1);

  // The projected pixels are the frame's shared ones, held until the frame is drawn.
  std::shared_ptr<const SharedPixels> shared_pixels;
  std::shared_ptr<const FramePixels> frame_pixels;
  const std::vector<ProjectedPixel>* projected = nullptr;
  if (opts.projected_grid && opts.inverse_grid && opts.projected_grid->x && opts.projected_grid->y) {
    shared_pixels = inverse_projected_pixels(opts, frame, nx, ny);
    projected = &shared_pixels->pixels;
  } else if (opts.projected_grid) {
    frame_pixels = g_frame_pixels.get(*opts.projected_grid, frame, nx, ny);
    projected = &frame_pixels->pixels;
  }
  corvane_core::stop_if_interrupted();
  auto t2 = Clock::now();
  timing.projected_pixel_ms = ms_since(t1, t2);

  // Domain rectangle inside the frame.
  std::optional<DomainClipRect> domain_rect;
  if (opts.domain_frame && frame.w != 0 && frame.h != 0) {
    const std::int64_t d = opts.domain_frame->inset;
    if (d >= 0 && 2 * d < std::int64_t(frame.w) - 1 && 2 * d < std::int64_t(frame.h) - 1) {
      domain_rect = DomainClipRect{std::uint32_t(d), std::uint32_t(frame.w - d - 1), std::uint32_t(d),
                                   std::uint32_t(frame.h - d - 1)};
    }
  }

  // Static base: tones and basemap polygons, cached by everything that goes into it.
  const bool white_bg = opts.background == Rgba{255, 255, 255, 255};
  const Rgba canvas_tone = white_bg ? pres.canvas_tone : opts.background;
  const Rgba map_tone = white_bg ? pres.map_tone : opts.background;
  const bool frame_clips = opts.domain_frame && opts.domain_frame->clip && domain_rect;
  // An inverse fill's table of grid positions is built beside the static base (on a domain's first
  // map both are built, each in bands of rows; later maps find both made): the handle keeps it until
  // the fill reads it.
  std::shared_ptr<const StaticBase> base;
  std::shared_ptr<const void> inverse_table;
  if (fills_inverse(opts) && frame.w != 0 && frame.h != 0) {
    tbb::parallel_invoke(
        [&] { base = static_base(opts, frame, domain_rect, canvas_tone, map_tone, frame_clips, timing); },
        [&] {
          inverse_table =
              prepare_inverse_table(frame.w, frame.h, *opts.projected_extent, ny, nx, *opts.inverse_grid);
        });
  } else {
    base = static_base(opts, frame, domain_rect, canvas_tone, map_tone, frame_clips, timing);
  }
  // Without polygons laid over the base before the field, the base is written row by row together
  // with the field's composite (draw_layers_over_base): each canvas row is written once while it is
  // in the cache, where writing the whole base first and compositing over it afterwards passes over
  // the canvas twice.
  const bool base_with_field = !(opts.projected_extent && !opts.overlay_polygon_fills.empty());
  corvane_core::stop_if_interrupted();
  RgbaImage canvas = base_with_field ? base->blank() : base->image();

  std::optional<ClipRect> polygon_clip =
      ClipRect{std::int32_t(frame.x0), std::int32_t(frame.y0), std::int32_t(frame.x0 + frame.w) - 1,
               std::int32_t(frame.y0 + frame.h) - 1};
  if (frame_clips) {
    polygon_clip =
        ClipRect{std::int32_t(frame.x0 + domain_rect->x0), std::int32_t(frame.y0 + domain_rect->y0),
                 std::int32_t(frame.x0 + domain_rect->x1), std::int32_t(frame.y0 + domain_rect->y1)};
  }
  const auto layers = draw_layers_over_base(canvas, base_with_field ? base.get() : nullptr, values, ny, nx,
                                            opts, frame, projected, domain_rect, polygon_clip, map_tone,
                                            layout.title_size, base->no_data ? base.get() : nullptr);
  // The swatch names the hatch only when the map shows some: kept to the fill's box, it may have
  // been all in the margins.
  const bool no_data = base->no_data && (!layers.hatch_clipped || frame_shows_hatch(canvas, frame));
  base.reset();
  timing.rasterize_ms = layers.rasterize_ms;
  timing.raster_blit_ms = layers.raster_blit_ms;
  timing.linework_ms = layers.linework_ms;
  timing.contour_ms = layers.contour_ms;
  timing.barb_ms = layers.barb_ms;
  timing.outside_frame_clear_ms = layers.outside_frame_clear_ms;
  timing.domain_clip_rect = layers.domain_clip_rect;
  timing.projection_clip_mask_present = layers.projection_clip_mask_present;
  corvane_core::stop_if_interrupted();
  const auto chrome_timing = draw_chrome(canvas, opts, layout, layers, no_data);
  timing.chrome_ms = DurationMs(chrome_timing.chrome_ms);
  timing.colorbar_ms = DurationMs(chrome_timing.colorbar_ms);
  if (const auto& box = chrome_timing.no_data_label) {
    const auto at = [&](std::int64_t v, std::uint32_t end) {
      return std::uint32_t(std::clamp<std::int64_t>(v, 0, end));
    };
    timing.centring_unmeasured = CanvasBox{at((*box)[0], canvas.width), at((*box)[1], canvas.height),
                                           at((*box)[2], canvas.width), at((*box)[3], canvas.height)};
  }
  timing.map_w = frame.w;
  timing.map_h = frame.h;
  timing.has_projected_grid = opts.projected_grid.has_value();
  timing.has_inverse_raster = opts.inverse_grid.has_value();
  timing.total_ms = ms_since(t0);
  return {std::move(canvas), timing};
}

void render_internal::drop_unheld_projected_pixels() {
  g_inverse_pixels.drop_unheld();
  g_frame_pixels.drop_unheld();
}

void render_internal::release_spare_layers() {
  g_spare_layers.release();
  g_spare_canvases.release();
}

void render_internal::give_spare_canvas(std::vector<std::uint8_t>& pixels) {
  g_spare_canvases.give(pixels);
}

}  // namespace corvane_render
