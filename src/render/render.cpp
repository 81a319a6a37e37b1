#include "render/render.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <tbb/task_arena.h>

#include "render/bands.hpp"
#include "render/chrome.hpp"
#include "render/overlays.hpp"
#include "render/shared_build_cache.hpp"
#include "render/text.hpp"
#include "render/weather.hpp"

namespace corvane_render {
namespace {

using Clock = std::chrono::steady_clock;

DurationMs ms_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  if (end < start) return 0;
  return static_cast<DurationMs>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t sat_mul(std::uint32_t a, std::uint32_t f) {
  const std::uint64_t p = std::uint64_t(a) * f;
  return p > kU32Max ? kU32Max : std::uint32_t(p);
}

std::int32_t sat_mul_i(std::int32_t a, std::uint32_t f) {
  const std::int64_t p = std::int64_t(a) * std::int64_t(f);
  return std::int32_t(std::clamp<std::int64_t>(p, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()));
}

// Per-thread state, so that the renders of one thread reuse each other's work without locks: the
// one-entry cache of the projected pixels, a pool of spare grid-sized buffers, and (with the
// triangle fills below) the fill plan of the cached projected pixels.
struct ProjectedPixelCache {
  bool valid = false;
  std::uint64_t generation = 0;  // counts the recomputations of `pixels`
  std::shared_ptr<const std::vector<double>> x, y;
  ProjectedExtent extent;
  std::uint32_t map_w = 0, map_h = 0;
  std::size_t nx = 0, ny = 0;
  std::vector<ProjectedPixel> pixels;
};

thread_local ProjectedPixelCache t_pixel_cache;

// The grid compared bit for bit (one pass of a vectorised memcmp): equal bits project to equal
// pixels, and a grid with NaN points compares equal too.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The projected grid of the last render this thread prepared. A map over the same grid shares it
// instead of copying the points, and the projected-pixel cache then knows the grid by identity.
struct LastGrid {
  std::shared_ptr<const std::vector<double>> x, y;
};
thread_local LastGrid t_last_grid;

struct ProjectedGridPoints {
  const std::vector<double>& x;
  const std::vector<double>& y;
  ProjectedExtent extent;
};

// The request's points when they are the last ones (by identity: no comparison) or new ones; the
// last ones when the request holds an equal copy of them.
std::shared_ptr<const std::vector<double>> shared_grid(const SharedCoordinates& points,
                                                       std::shared_ptr<const std::vector<double>>& last) {
  auto own = points.shared();
  if (last && own == last) return last;
  if (!last || !same_bits(*last, points.values()))
    last = own ? std::move(own) : std::make_shared<const std::vector<double>>();
  return last;
}

// The static base (tones and basemap polygons) depends on the canvas, the frame and the polygons,
// never on the field: every map of a domain, on whichever thread, and every later call over it share
// one. A few are kept, keyed by the bytes of everything that goes into them. A base is built once:
// renders that want it meanwhile wait for the one that builds it. A 1400 x 1100 base holds about 6 MB.
SharedBuildCache<RgbaImage> g_bases(6);

// Spare float buffers of this thread's finished renders: a few of each width, each of a grid's size.
template <typename T>
struct SparePool {
  std::size_t keep = 0;
  std::vector<std::vector<T>> spare;

  std::vector<T> take() {
    if (spare.empty()) return {};
    std::vector<T> v = std::move(spare.back());
    spare.pop_back();
    v.clear();
    return v;
  }
  void give(std::vector<T>& v) {
    if (v.capacity() < 4096 || spare.size() >= keep) return;
    spare.push_back(std::move(v));
    v = {};
  }
};
thread_local SparePool<double> t_f64{8, {}};
thread_local SparePool<float> t_f32{4, {}};

std::vector<double> take_f64() { return t_f64.take(); }
void give_f64(std::vector<double>& v) { t_f64.give(v); }

// Spare pixel buffers for the fill layer of this thread's renders: a reused buffer is only cleared,
// where a fresh one of map size faults in every page. Taken and given back (not simply thread-local),
// so a nested render on the thread takes its own.
thread_local std::vector<std::vector<std::uint8_t>> t_spare_layers;

RgbaImage take_layer(std::uint32_t w, std::uint32_t h) {
  RgbaImage layer;
  if (!t_spare_layers.empty()) {
    layer.pixels = std::move(t_spare_layers.back());
    t_spare_layers.pop_back();
  }
  layer.width = w;
  layer.height = h;
  layer.pixels.assign(std::size_t(w) * h * 4, 0);
  return layer;
}

void give_layer(RgbaImage& layer) {
  if (layer.pixels.capacity() < 4096 || t_spare_layers.size() >= 2) return;
  t_spare_layers.push_back(std::move(layer.pixels));
  layer = RgbaImage{};
}

template <typename It>
std::vector<double> f64_from(It first, It last) {
  std::vector<double> v = take_f64();
  v.assign(first, last);
  return v;
}

Rgba contour_color_for_mode(ProductVisualMode mode, Rgba own) {
  switch (mode) {
    case ProductVisualMode::FilledMeteorology:
      return own;
    case ProductVisualMode::UpperAirAnalysis:
    case ProductVisualMode::OverlayAnalysis:
      return Rgba{30, 36, 44, 255};
    case ProductVisualMode::SevereDiagnostic:
      return Rgba{36, 38, 40, 255};
    default:
      return own == Rgba{0, 0, 0, 255} ? Rgba{42, 48, 56, 255} : own;
  }
}

Rgba wind_color_for_mode(ProductVisualMode mode, Rgba own) {
  switch (mode) {
    case ProductVisualMode::FilledMeteorology:
      return own;
    case ProductVisualMode::UpperAirAnalysis:
    case ProductVisualMode::OverlayAnalysis:
      return Rgba{28, 34, 42, 255};
    case ProductVisualMode::SevereDiagnostic:
      return Rgba{34, 38, 42, 255};
    default:
      return Rgba{44, 50, 58, 255};
  }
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
// like the static base and keyed by the bytes of all that; a plan of more than kMaxPlannedBlends
// blends (16 MB) is not kept (its key remembers that the lines are drawn directly), so the cache
// holds at most 4 plans of 16 MB each, besides their keys (the lines' points).
struct KeyedLinePlan {
  std::vector<std::uint8_t> key;
  std::optional<overlays::LinePlan> plan;
};
SharedBuildCache<KeyedLinePlan> g_line_plans(4);
constexpr std::size_t kMaxPlannedBlends = std::size_t(1) << 21;
std::atomic<bool> g_line_plans_on{true};
// The plan this thread used last: the next map of the frame compares its key with this one's in
// place rather than copying the lines into a key of its own. Weak, so an evicted plan is freed.
thread_local std::weak_ptr<const KeyedLinePlan> t_last_line_plan;

std::shared_ptr<const KeyedLinePlan> line_plan_for(std::uint32_t canvas_width, std::uint32_t canvas_height,
                                                   const overlays::LayerFrame& frame,
                                                   const overlays::ProjectedExtentMap& extent,
                                                   std::span<const overlays::StyledLine> lines,
                                                   std::optional<DomainClipRect> crop,
                                                   const overlays::MaskTest& mask) {
  std::shared_ptr<const KeyedLinePlan> last = t_last_line_plan.lock();
  KeyWriter key(last ? &last->key : nullptr);
  key.put(canvas_width), key.put(canvas_height);
  key.put(frame.x), key.put(frame.y), key.put(frame.w), key.put(frame.h);
  key.put(extent.x_min), key.put(extent.x_max), key.put(extent.y_min), key.put(extent.y_max);
  key.put(std::uint8_t(crop.has_value()));
  if (crop) key.put(crop->x0), key.put(crop->x1), key.put(crop->y0), key.put(crop->y1);
  key.put(std::uint64_t(lines.size()));
  for (const auto& line : lines) {
    key.put_rgba(line.color), key.put(line.width), key.put(std::uint64_t(line.points.size()));
    key.put_bytes(reinterpret_cast<const std::uint8_t*>(line.points.data()),
                  line.points.size() * sizeof(line.points[0]));
  }
  if (key.matches()) return last;
  std::vector<std::uint8_t> bytes = key.take();
  auto plan = g_line_plans.get(bytes, [&]() -> std::shared_ptr<const KeyedLinePlan> {
    auto made = std::make_shared<KeyedLinePlan>();
    made->key = std::move(bytes);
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
  OutsideFrameGuard(RgbaImage& canvas, FrameRect frame) : canvas_(canvas) {
    const std::uint64_t W = canvas.width, H = canvas.height;
    x0_ = std::min<std::uint64_t>(frame.x0, W);
    y0_ = std::min<std::uint64_t>(frame.y0, H);
    x1_ = std::min<std::uint64_t>(x0_ + frame.w, W);
    y1_ = std::min<std::uint64_t>(y0_ + frame.h, H);
    for_each_outside_span([&](std::size_t offset, std::size_t bytes) {
      saved_.insert(saved_.end(), canvas.pixels.begin() + std::ptrdiff_t(offset),
                    canvas.pixels.begin() + std::ptrdiff_t(offset + bytes));
    });
  }
  void restore() {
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

// ----- fill paths -----
struct StretchMap {
  double sx, sy, gx_span, gy_span, hm1;
};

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

// Calls cell(a) for the first corner a of every cell that cell_runs_reaching visits, in its order.
template <typename Cell>
void cells_reaching(const CellBlocks* blocks, std::size_t nx, std::size_t ny, std::int64_t r0,
                    std::int64_t r1, Cell cell) {
  cell_runs_reaching(blocks, nx, ny, r0, r1, [&](std::size_t first, std::size_t end) {
    for (std::size_t a = first; a < end; ++a) cell(a);
  });
}

// One scalar triangle, set up for the per-pixel coverage test of raster_detail::scan_rows.
struct ScalarTriangle {
  TriangleVertex v0, v1, v2;
  double s0, s1, s2, inv = 0.0;
  bool drawn = false;
  ScalarTriangle(const ProjectedPixel& p0, const ProjectedPixel& p1, const ProjectedPixel& p2, double a,
                 double b, double c)
      : v0{p0.x, p0.y}, v1{p1.x, p1.y}, v2{p2.x, p2.y}, s0(a), s1(b), s2(c) {
    if (!std::isfinite(s0) || !std::isfinite(s1) || !std::isfinite(s2)) return;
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
struct PixelSpan {
  std::int32_t xlo, xhi, ylo, yhi;
};
constexpr std::int32_t kUnusable = std::numeric_limits<std::int32_t>::min();

void compute_pixel_spans(const std::vector<ProjectedPixel>& P, std::vector<PixelSpan>& out) {
  out.resize(P.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, P.size(), 1 << 16),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      using raster_detail::fast_ceil;
                      using raster_detail::fast_floor;
                      for (std::size_t i = r.begin(); i < r.end(); ++i) {
                        const ProjectedPixel& p = P[i];
                        // Usable points lie inside the frame, whose size fits 32 bits.
                        out[i] = p.usable ? PixelSpan{std::int32_t(fast_ceil(p.x - 0.5 - 1e-3)),
                                                      std::int32_t(fast_floor(p.x - 0.5 + 1e-3)),
                                                      std::int32_t(fast_ceil(p.y - 0.5 - 1e-3)),
                                                      std::int32_t(fast_floor(p.y - 0.5 + 1e-3))}
                                          : PixelSpan{kUnusable, kUnusable, kUnusable, kUnusable};
                      }
                    });
}

// The cell's centres kx0..kx1 x ky0..ky1, both triangles tested at each.
template <typename Value>
[[gnu::noinline]] void fill_small_scalar_cell(RgbaImage& layer, ColorLookup& lookup, const ProjectedPixel* P,
                                              const Value* V, std::size_t a, std::size_t nx,
                                              std::int64_t kx0, std::int64_t kx1, std::int64_t ky0,
                                              std::int64_t ky1) {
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

// The two triangles of a scalar cell, limited to rows r0..r1. A cell of a few pixels holds at most
// a handful of pixel centres: each is tested against both triangles, the second (written later in
// a whole-frame pass) first. A point covered by a triangle lies within 3e-6 of the triangle's size
// from its box, so the centres within 1e-3 pixel of the cell's box are all that can be covered.
// Larger cells take the general scan. Most cells of a fine grid hold no centre at all: that test
// stays inline, the drawing is called.
template <typename Value>
[[gnu::always_inline]] inline void fill_scalar_cell(RgbaImage& layer, ColorLookup& lookup,
                                                    const ProjectedPixel* P, const PixelSpan* S,
                                                    const Value* V, std::size_t a, std::size_t nx,
                                                    std::int64_t r0, std::int64_t r1) {
  const std::size_t b = a + 1, c = a + nx + 1, d = a + nx;
  const PixelSpan &sa = S[a], &sb = S[b], &sc = S[c], &sd = S[d];
  if (sa.xlo == kUnusable || sb.xlo == kUnusable || sc.xlo == kUnusable || sd.xlo == kUnusable) return;
  const std::int64_t lx = std::min(std::min(sa.xlo, sb.xlo), std::min(sc.xlo, sd.xlo));
  const std::int64_t hx = std::max(std::max(sa.xhi, sb.xhi), std::max(sc.xhi, sd.xhi));
  const std::int64_t ly = std::min(std::min(sa.ylo, sb.ylo), std::min(sc.ylo, sd.ylo));
  const std::int64_t hy = std::max(std::max(sa.yhi, sb.yhi), std::max(sc.yhi, sd.yhi));
  // Spans of at most 3 mean a box of at most 5 pixels: the direct test is exact there.
  if (hx - lx > 3 || hy - ly > 3) {
    fill_large_scalar_cell(layer, lookup, P, V, a, nx, r0, r1);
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
  fill_small_scalar_cell(layer, lookup, P, V, a, nx, kx0, kx1, ky0, ky1);
}

// The cells first..end-1 of one cell row, in order (the pointers and the band in registers for the
// whole run).
template <typename Value>
void fill_scalar_cell_run(RgbaImage& layer, ColorLookup& lookup, const ProjectedPixel* P, const PixelSpan* S,
                          const Value* V, std::size_t first, std::size_t end, std::size_t nx,
                          std::int64_t r0, std::int64_t r1) {
  for (std::size_t a = first; a < end; ++a) fill_scalar_cell(layer, lookup, P, S, V, a, nx, r0, r1);
}

// ----- the fill plan of the cached grid -----
// Which cells reach which pixel centres, which of a cell's two triangles covers a centre and with
// what weights depends on the projected pixels alone, never on the values: for the grid of the
// thread's projected-pixel cache it is worked out once, and every map over that grid only weighs
// its values. The plan keeps the order of the fill above (cells in the grid's order, a cell's
// centres row by row), band by band, so every pixel receives the same writes in the same order;
// a value that is not finite, or a colour that draws nothing, takes the other triangle as above.
struct PlanEntry {
  float w0, w1;  // as the direct fill weighs the corners (the third weight: 1 - w0 - w1)
  std::uint32_t pixel;  // y * width + x, or kLargeCell
  std::uint32_t cell;   // the cell's first corner; the top bit: the triangle (a, c, d)
};
constexpr std::uint32_t kLargeCell = 0xFFFFFFFFu;
constexpr std::uint32_t kSecondTriangle = 0x80000000u;
static_assert(sizeof(Rgba) == 4 && sizeof(PlanEntry) == 16);

struct FillPlan {
  bool valid = false;
  std::uint64_t generation = 0;
  std::uint32_t width = 0, height = 0;
  std::size_t nx = 0, ny = 0;
  std::uint64_t uses = 0;                // fills over this grid and frame so far
  std::unique_ptr<PlanEntry[]> entries;  // not cleared when made: every entry used is written
  std::size_t size = 0, capacity = 0;
  std::vector<std::size_t> band_start;  // entries of band k: band_start[k] .. band_start[k + 1]
};
thread_local FillPlan t_fill_plan;
std::atomic<bool> g_fill_plans{true};

// Builds the plan; false when the grid or the frame is too large for its 32-bit indices.
bool build_fill_plan(FillPlan& plan, const std::vector<ProjectedPixel>& P, std::uint32_t width,
                     std::uint32_t height, std::size_t nx, std::size_t ny) {
  plan.valid = false;
  plan.size = 0;
  plan.band_start.clear();
  if (nx * ny >= kSecondTriangle || std::uint64_t(width) * height >= kLargeCell || height == 0) return false;
  std::vector<PixelSpan> spans;
  compute_pixel_spans(P, spans);
  const std::uint32_t bands = (height + kBandRows - 1) / kBandRows;
  // Visits the cells in the grid's order: large(a, first band, last band) for a cell of the
  // general scan, small(a, kx0, kx1, ky0, ky1) for the candidate centres of a small one.
  auto cells = [&](auto large, auto small) {
    for (std::size_t j = 0; j + 1 < ny; ++j) {
      for (std::size_t i = 0; i + 1 < nx; ++i) {
        const std::size_t a = j * nx + i, b = a + 1, c = a + nx + 1, d = a + nx;
        const PixelSpan &sa = spans[a], &sb = spans[b], &sc = spans[c], &sd = spans[d];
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
  plan.valid = true;
  return true;
}

// One band of the plan, with this render's values.
template <typename Value>
void fill_plan_band(RgbaImage& layer, ColorLookup& lookup, const FillPlan& plan, const ProjectedPixel* P,
                    const Value* V, std::size_t nx, std::uint32_t band) {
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
    // The other triangle, as the fill above tries it.
    const ScalarTriangle t1(P[a], P[b], P[c], V[a], V[b], V[c]);
    double v;
    if (t1.drawn &&
        t1.value_at(double(e.pixel % layer.width) + 0.5, double(e.pixel / layer.width) + 0.5, v)) {
      const Rgba col = lookup(v);
      if (col.a != 0) std::memcpy(px + std::size_t(e.pixel) * 4, &col, 4);
    }
  }
}

// The values as doubles or as the request's floats (widened exactly where they are read).
template <typename Value>
void fill_scalar_triangles(RgbaImage& layer, const LeveledColormap& map, const std::vector<ProjectedPixel>& P,
                           const Value* values, std::size_t nx, std::size_t ny) {
  if (&P == &t_pixel_cache.pixels && g_fill_plans.load(std::memory_order_relaxed)) {
    auto& plan = t_fill_plan;
    if (plan.generation != t_pixel_cache.generation || plan.width != layer.width ||
        plan.height != layer.height || plan.nx != nx || plan.ny != ny) {
      plan.valid = false;
      plan.generation = t_pixel_cache.generation;
      plan.width = layer.width, plan.height = layer.height, plan.nx = nx, plan.ny = ny;
      plan.uses = 0;
    }
    // A grid drawn once (a single map) is filled directly: the plan costs more than one fill and
    // pays from the second map over the grid on.
    if (++plan.uses == 2) build_fill_plan(plan, P, layer.width, layer.height, nx, ny);
    if (plan.valid) {
      const ColorLookup shared(map);
      const std::uint32_t bands = std::uint32_t(plan.band_start.size() - 1);
      auto run = [&](std::uint32_t k0, std::uint32_t k1) {
        ColorLookup lookup = shared;
        for (std::uint32_t k = k0; k < k1; ++k)
          fill_plan_band(layer, lookup, plan, P.data(), values, nx, k);
      };
      if (bands::banded(layer.height, kBandRows)) {
        tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, bands, 1),
                          [&](const tbb::blocked_range<std::uint32_t>& r) { run(r.begin(), r.end()); });
      } else {
        run(0, bands);
      }
      return;
    }
  }
  std::optional<CellBlocks> blocks;
  if (bands::banded(layer.height, kBandRows)) blocks = cell_blocks(P, nx, ny);
  std::vector<PixelSpan> spans;
  compute_pixel_spans(P, spans);
  const ColorLookup shared(map);
  bands::run(layer.height, kBandRows, [&](std::int64_t r0, std::int64_t r1) {
    ColorLookup lookup = shared;
    cell_runs_reaching(blocks ? &*blocks : nullptr, nx, ny, r0, r1, [&](std::size_t first, std::size_t end) {
      fill_scalar_cell_run(layer, lookup, P.data(), spans.data(), values, first, end, nx, r0, r1);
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
  std::vector<ProjectedPixel> Q(4);
  std::vector<PixelSpan> S;
  Value V[4];
  for (std::size_t j = 0; j + 1 < ny; ++j) {
    const std::size_t k[4] = {j * nx + nx - 1, j * nx, (j + 1) * nx + nx - 1, (j + 1) * nx};
    for (int q = 0; q < 4; ++q) Q[q] = P[k[q]], V[q] = values[k[q]];
    compute_pixel_spans(Q, S);
    fill_scalar_cell(layer, lookup, Q.data(), S.data(), V, 0, 2, 0, std::int64_t(layer.height) - 1);
  }
}

// Whether a latitude/longitude grid goes once around the globe without repeating its first column:
// along a row the step from the last column to the first is the grid's own step.
bool grid_wraps_around(std::span<const float> lat, std::span<const float> lon, std::size_t nx, std::size_t ny) {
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

void fill_rgba_triangles(RgbaImage& layer, const std::vector<Rgba>& colors,
                         const std::vector<ProjectedPixel>& P, std::size_t nx, std::size_t ny) {
  std::optional<CellBlocks> blocks;
  if (bands::banded(layer.height, kBandRows)) blocks = cell_blocks(P, nx, ny);
  bands::run(layer.height, kBandRows, [&](std::int64_t r0, std::int64_t r1) {
    cells_reaching(blocks ? &*blocks : nullptr, nx, ny, r0, r1, [&](std::size_t a) {
      double x0, x1, y0, y1;
      if (!cell_is_drawn(P.data(), a, nx, x0, x1, y0, y1)) return;
      const std::size_t b = a + 1, c = a + nx + 1, d = a + nx;
      raster_detail::rasterize_rgba(layer, colors[a], colors[b], colors[c], {P[a].x, P[a].y},
                                    {P[b].x, P[b].y}, {P[c].x, P[c].y}, r0, r1);
      raster_detail::rasterize_rgba(layer, colors[a], colors[c], colors[d], {P[a].x, P[a].y},
                                    {P[c].x, P[c].y}, {P[d].x, P[d].y}, r0, r1);
    });
  });
}

RgbaImage mask_from_alpha(const RgbaImage& layer, bool& has_inside, bool& has_outside) {
  RgbaImage mask(layer.width, layer.height);
  has_inside = has_outside = false;
  for (std::size_t i = 0; i + 3 < layer.pixels.size(); i += 4) {
    if (layer.pixels[i + 3] != 0) {
      mask.pixels[i] = mask.pixels[i + 1] = mask.pixels[i + 2] = mask.pixels[i + 3] = 255;
      has_inside = true;
    } else {
      has_outside = true;
    }
  }
  return mask;
}

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double pix = M_PI * x;
  return 3.0 * std::sin(pix) * std::sin(pix / 3.0) / (pix * pix);
}

struct Weights {
  std::vector<std::size_t> start;
  std::vector<std::size_t> count;
  std::vector<double> w;  // count[i] weights for output i, at offsets
  std::vector<std::size_t> offset;
};

Weights resample_weights(std::uint32_t src, std::uint32_t dst) {
  Weights W;
  const double ratio = double(src) / double(dst);
  const double scale = std::max(1.0, ratio);
  const double support = 3.0 * scale;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio;
    const std::int64_t lo = std::max<std::int64_t>(std::int64_t(std::floor(centre - support)), 0);
    const std::int64_t hi =
        std::min<std::int64_t>(std::int64_t(std::ceil(centre + support)), std::int64_t(src) - 1);
    W.offset.push_back(W.w.size());
    W.start.push_back(std::size_t(lo));
    double sum = 0.0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double wt = lanczos3((double(j) + 0.5 - centre) / scale);
      W.w.push_back(wt);
      sum += wt;
    }
    const std::size_t n = std::size_t(std::max<std::int64_t>(hi - lo + 1, 0));
    if (sum != 0.0) {
      for (std::size_t k = 0; k < n; ++k) W.w[W.offset.back() + k] /= sum;
    }
    W.count.push_back(n);
  }
  return W;
}

}  // namespace

std::uint64_t siphash13(const std::uint8_t* data, std::size_t size) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;  // keys are zero
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const std::size_t end = size - size % 8;
  for (std::size_t i = 0; i < end; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, data + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t b = std::uint64_t(size) << 56;
  for (std::size_t i = 0; i < size % 8; ++i) b |= std::uint64_t(data[end + i]) << (8 * i);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

LeveledColormap build_colormap(const ColorScale& scale, const ColormapBuildOptions& options) {
  const auto d = scale.resolved_discrete();
  return LeveledColormap::from_palette_with_options(d.colors, d.levels, d.extend, d.mask_below, options);
}

bool is_contour_only(const MapRenderRequest& r) {
  if (r.rgba_grid || r.show_colorbar) return false;
  const auto* d = r.color_scale.discrete();
  return d != nullptr && d->levels.size() == 2 && d->levels[0] == 0.0 && d->levels[1] == 1.0 &&
         d->colors.size() == 1 && d->colors[0] == kTransparent && d->extend == ExtendMode::Neither &&
         !d->mask_below;
}

void draw_centered_text_line(RgbaImage& canvas, std::string_view line, std::int32_t y, Rgba color,
                             std::uint32_t step) {
  const std::int64_t width = text::measure_text(line, step, true, 1.0f);
  const std::int64_t x = (std::int64_t(canvas.width) - width) / 2;  // toward zero, as signed values
  text::draw_text_inner(CanvasRef(canvas.pixels.data(), canvas.width, canvas.height), line,
                        std::int32_t(std::clamp<std::int64_t>(x, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max())),
                        y, color, 1.0f, step, true);
}

bool trim_vertical_canvas_whitespace_enabled() {
  return env_flag_enabled("CORVANE_TRIM_VERTICAL_WHITESPACE");
}

PreparedRender::~PreparedRender() {
  give_f64(values);
  t_f32.give(opts.field_values);
  if (opts.inverse_grid) {
    give_f64(opts.inverse_grid->lat);
    give_f64(opts.inverse_grid->lon);
  }
}

void render_detail::set_fill_plans(bool on) {
  g_fill_plans.store(on, std::memory_order_relaxed);
}

void render_detail::set_line_plans(bool on) {
  g_line_plans_on.store(on, std::memory_order_relaxed);
}

std::expected<PreparedRender, CorvaneRenderError> prepare_render(const MapRenderRequest& req,
                                                                 StaticPlotStyle style,
                                                                 RenderStateTiming& timing) {
  const auto t0 = Clock::now();
  if (auto ok = validate_request(req); !ok) return std::unexpected(ok.error());
  auto t = Clock::now();
  timing.validate_ms = ms_since(t0, t);
  PreparedRender out;
  RenderOpts& o = out.opts;
  const bool contour_only = is_contour_only(req);
  o.visual_mode = contour_only ? ProductVisualMode::OverlayAnalysis : req.visual_mode;
  o.plot_style = style;
  o.presentation = RenderPresentation::for_mode_with_style(o.visual_mode, style);
  if (contour_only) {
    o.colormap = *blank_fill_colormap();
  } else {
    auto options = req.colormap_options();
    if (style_raises_density(style)) {
      options.level_density = std::max<std::size_t>(options.level_density, 16);
      options.level_density_min_levels = std::min<std::size_t>(options.level_density_min_levels, 5);
      options.palette_density = std::max<std::size_t>(options.palette_density, 16);
    }
    o.colormap = build_colormap(req.color_scale, options);
  }
  if (req.title) {
    o.title = req.title;
  } else if (!req.field.name.empty()) {
    o.title = req.field.name;
  }
  o.subtitle_left = req.subtitle_left;
  o.subtitle_center = req.subtitle_center;
  o.subtitle_right = req.subtitle_right;
  const auto& g = req.field.grid;
  out.nx = g.nx;
  out.ny = g.ny;
  if (contour_only) {
    out.values = take_f64();
    out.values.assign(g.nx * g.ny, 0.5);
  } else if (req.projected_domain && !req.projection && !req.rgba_grid) {
    o.field_values = t_f32.take();  // the triangle fill reads them as they are
    o.field_values.assign(req.field.values.begin(), req.field.values.end());
  } else {
    out.values = f64_from(req.field.values.begin(), req.field.values.end());
  }
  auto t1 = Clock::now();
  timing.data_buffer_ms = ms_since(t, t1);
  if (req.projected_domain) {
    const auto& d = *req.projected_domain;
    o.projected_grid =
        ProjectedGridOpts{shared_grid(d.x, t_last_grid.x), shared_grid(d.y, t_last_grid.y), d.extent};
    o.projected_extent = req.projected_domain->extent;
    o.fill_wraps_around = grid_wraps_around(g.lat, g.lon, g.nx, g.ny);
  }
  auto t2 = Clock::now();
  timing.projected_grid_ms = ms_since(t1, t2);
  if (req.projection) {
    const auto& pf = *req.projection;
    auto projector = pf.spec.build_projector(pf.origin_latitude, pf.central_longitude, g.lat, g.lon);
    if (projector) {
      InverseProjectedGrid inv;
      inv.projector = *projector;
      inv.clip_bounds = pf.clip_bounds;
      inv.lat = f64_from(g.lat.begin(), g.lat.end());
      inv.lon = f64_from(g.lon.begin(), g.lon.end());
      o.inverse_grid = std::move(inv);
    }
  }
  if (req.rgba_grid) o.rgba_values = req.rgba_grid->values;
  if (!req.line_overlays.empty()) {
    std::size_t count = 0;
    for (const auto& line : req.line_overlays) count += line.points.size();
    auto points = std::make_shared<std::vector<overlays::XYPoint>>();
    points->reserve(count);  // written once: the lines' runs stay where they are
    o.line_overlays.reserve(req.line_overlays.size());
    for (const auto& line : req.line_overlays) {
      const std::size_t first = points->size();
      for (const auto& q : line.points) points->push_back(overlays::XYPoint{q.x, q.y});
      o.line_overlays.push_back(
          ProjectedPolyline{{points->data() + first, line.points.size()}, line.color, line.width, line.role});
    }
    o.line_points = std::move(points);
  }
  auto t3 = Clock::now();
  timing.projected_lines_ms = ms_since(t2, t3);
  o.polygon_fills = req.polygon_fills;
  o.overlay_polygon_fills = req.overlay_polygon_fills;
  auto t4 = Clock::now();
  timing.projected_polygons_ms = ms_since(t3, t4);
  o.place_labels = req.place_labels;
  o.point_markers = req.point_markers;
  for (const auto& c : req.contours) {
    ContourOverlay co;
    co.values.assign(c.values.begin(), c.values.end());
    co.levels = c.levels;
    co.nx = g.nx;
    co.ny = g.ny;
    co.color = contour_color_for_mode(o.visual_mode, c.style.color);
    co.style = c.style;
    o.contours.push_back(std::move(co));
  }
  auto t5 = Clock::now();
  timing.contour_prep_ms = ms_since(t4, t5);
  for (const auto& b : req.wind_barbs) {
    o.barbs.push_back(BarbOverlay{{b.u.begin(), b.u.end()},
                                  {b.v.begin(), b.v.end()},
                                  g.nx,
                                  g.ny,
                                  b.stride_x,
                                  b.stride_y,
                                  b.length_px,
                                  wind_color_for_mode(o.visual_mode, b.color),
                                  b.width,
                                  {},
                                  {}});
    // u and v are east and north: on a projected map each barb is turned to the map's north at its
    // station, as the projection draws it (one more projection per station).
    if (req.projected_domain && req.projected_domain->projector) {
      overlays::station_north_steps(*req.projected_domain->projector, g.lat, g.lon, g.nx, g.ny, b.stride_x,
                                    b.stride_y, o.barbs.back().north_x, o.barbs.back().north_y);
    }
  }
  for (const auto& s : req.streamlines) {
    o.streamlines.push_back(StreamlineOverlay{{s.u.begin(), s.u.end()},
                                              {s.v.begin(), s.v.end()},
                                              g.nx,
                                              g.ny,
                                              s.stride_x,
                                              s.stride_y,
                                              s.max_steps,
                                              s.step_length,
                                              s.min_speed,
                                              wind_color_for_mode(o.visual_mode, s.color),
                                              s.width,
                                              {},
                                              {}});
    if (req.projected_domain && req.projected_domain->projector && g.nx != 0 && g.ny != 0) {
      const std::size_t sx = std::max<std::size_t>(s.stride_x, 1), sy = std::max<std::size_t>(s.stride_y, 1);
      overlays::station_north_steps(*req.projected_domain->projector, g.lat, g.lon, g.nx, g.ny, sx, sy,
                                    o.streamlines.back().north_x, o.streamlines.back().north_y,
                                    std::min(g.nx - 1, sx / 2), std::min(g.ny - 1, sy / 2));
    }
  }
  auto t6 = Clock::now();
  timing.barb_prep_ms = ms_since(t5, t6);
  o.colorbar_tick_step = req.colorbar_tick_step;
  o.chrome_scale = req.chrome_scale;
  o.width = req.width;
  o.height = req.height;
  o.background = req.background;
  o.show_colorbar = req.show_colorbar;
  o.smooth_colorbar = req.smooth_colorbar;
  o.nearest_sampling = req.nearest_sampling;
  o.domain_frame = req.domain_frame;
  o.supersample_factor = std::max({req.supersample_factor, style_min_supersample(style), 1u});
  // The pass allocates several frame-sized images: refuse canvases beyond 2^28 pixels.
  const std::uint64_t f = o.supersample_factor;
  const std::uint64_t big_w = std::uint64_t(req.width) * f, big_h = std::uint64_t(req.height) * f;
  if (f > 64 || big_w * big_h > (1ull << 28)) {
    return std::unexpected(render_error::CanvasTooLarge{big_w, big_h});
  }
  if (style == StaticPlotStyle::CleanAtlasQuality || style == StaticPlotStyle::OperationalQuality) {
    o.sharpen = false;
  } else if (style == StaticPlotStyle::CleanAtlasCombined) {
    o.sharpen = true;
  } else {
    o.sharpen = req.supersample_sharpen;
  }
  timing.state_prep_ms = ms_since(t0);
  return out;
}

namespace {

// std::fmod(x, p) for p > 0, without the library call when |x| < 2p: x itself below p, and x - p
// (or x + p) between p and 2p, which is exact there (the operands are within a factor of two).
inline double fmod_near(double x, double p) {
  if (x > -p && x < p) return x;
  if (x >= p && x < 2.0 * p) return x - p;
  if (x < -p && x > -2.0 * p) return x + p;
  return std::fmod(x, p);
}

}  // namespace

namespace {

// The grid position of every pixel of an inverse fill depends on the frame, the projection and the
// grid's geometry, never on the values: maps of one domain share it. A few tables are kept, keyed by
// the bytes of everything that goes into them; NaN marks a pixel that draws nothing.
// A table is built once: renders that want it meanwhile wait for the one that builds it.
struct InversePositions {
  std::vector<double> fx, fy;
};

// 16 bytes a pixel: four tables of a 1400 x 1100 frame hold about 100 MB.
SharedBuildCache<InversePositions> g_inverse_tables(4);

template <class T>
void put_bytes(std::vector<std::uint8_t>& key, const T& v) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
  key.insert(key.end(), b, b + sizeof(T));
}

}  // namespace

void fill_inverse_projected(RgbaImage& layer, const ProjectedExtent& e, const std::vector<double>& values,
                            std::size_t ny, std::size_t nx, const InverseProjectedGrid& grid,
                            const LeveledColormap& map, bool nearest) {
  const std::uint32_t w = layer.width, h = layer.height;
  if (nx < 2 || ny < 2 || w == 0 || h == 0) return;
  const std::size_t n = nx * ny;
  if (values.size() != n || grid.lat.size() != n || grid.lon.size() != n) return;
  const double lat0 = grid.lat[0];
  const double dlat = (grid.lat[(ny - 1) * nx] - lat0) / double(ny - 1);
  const double lon0 = grid.lon[0];
  double dlon = grid.lon[1] - lon0;
  if (dlon > 180.0) dlon -= 360.0;
  if (dlon < -180.0) dlon += 360.0;
  if (!std::isfinite(dlat) || std::fabs(dlat) < 1e-9 || !std::isfinite(dlon) || std::fabs(dlon) < 1e-9)
    return;
  const double tol = std::max(1.5 * std::fabs(dlon), 1e-6);
  // The period is the column count whose span is nearest 360 degrees: a grid whose last column
  // repeats the first wraps after nx - 1 columns (taking nx would shift the seam by a column).
  std::size_t period = 0;
  const double e_all = std::fabs(std::fabs(dlon) * double(nx) - 360.0);
  const double e_repeat = std::fabs(std::fabs(dlon) * double(nx - 1) - 360.0);
  if (std::min(e_all, e_repeat) <= tol) period = e_repeat < e_all ? nx - 1 : nx;
  const double centre = lon0 + dlon * double(nx - 1) * 0.5;
  const double P = double(period);
  const double wd = double(std::max<std::uint32_t>(w - 1, 1)), hd = double(std::max<std::uint32_t>(h - 1, 1));
  const auto& proj = grid.projector;
  std::vector<std::uint8_t> key;
  for (double d :
       {double(w), double(h), e.x_min, e.x_max, e.y_min, e.y_max, double(nx), double(ny), lat0, dlat, lon0,
        dlon, proj.lambda0, proj.n, proj.a, proj.rho0, proj.k, double(proj.south), double(int(proj.kind))})
    put_bytes(key, d);
  put_bytes(key, proj.lambert);
  put_bytes(key, grid.clip_bounds.has_value());
  if (grid.clip_bounds) put_bytes(key, *grid.clip_bounds);
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  const std::shared_ptr<const InversePositions> table =
      g_inverse_tables.get(std::move(key), [&]() -> std::shared_ptr<const InversePositions> {
        auto made = std::make_shared<InversePositions>();
        made->fx.assign(std::size_t(w) * h, kNone);
        made->fy.assign(std::size_t(w) * h, kNone);
        auto& T = *made;
        bands::run(h, 16, [&](std::int64_t r0, std::int64_t r1) {
          for (std::uint32_t py = std::uint32_t(r0); py <= std::uint32_t(r1); ++py) {
            const double y = e.y_max - double(py) / hd * (e.y_max - e.y_min);
            if (!std::isfinite(y)) continue;
            for (std::uint32_t px = 0; px < w; ++px) {
              const double x = e.x_min + double(px) / wd * (e.x_max - e.x_min);
              double lat, lon;
              if (!proj.inverse(x, y, lat, lon)) continue;
              lon = fmod_near(lon, 360.0);
              if (lon > 180.0) {
                lon -= 360.0;
              } else if (lon <= -180.0) {
                lon += 360.0;
              }
              if (grid.clip_bounds && !grid.clip_bounds->contains(lat, lon)) continue;
              if (!std::isfinite(lat) || !std::isfinite(lon)) continue;
              const double fy = (lat - lat0) / dlat;
              if (!(fy >= 0.0 && fy <= double(ny - 1))) continue;
              double fx;
              if (period) {
                fx = fmod_near((lon - lon0) / dlon, P);
                if (fx < 0.0) fx += P;
              } else {
                // Bring the longitude next to the grid's centre (bounded: at most a few turns).
                for (int k = 0; k < 8 && lon < -180.0; ++k) lon += 360.0;
                for (int k = 0; k < 8 && lon >= 180.0; ++k) lon -= 360.0;
                for (int k = 0; k < 8 && lon < centre - 180.0; ++k) lon += 360.0;
                for (int k = 0; k < 8 && lon > centre + 180.0; ++k) lon -= 360.0;
                fx = (lon - lon0) / dlon;
                if (!(fx >= 0.0 && fx <= double(nx - 1))) continue;
              }
              T.fx[std::size_t(py) * w + px] = fx;
              T.fy[std::size_t(py) * w + px] = fy;
            }
          }
        });
        return made;
      });
  const auto& T = *table;
  // Rows are independent: bands of rows run in parallel.
  const ColorLookup shared(map);
  bands::run(h, 16, [&](std::int64_t r0, std::int64_t r1) {
    ColorLookup lookup = shared;
    for (std::uint32_t py = std::uint32_t(r0); py <= std::uint32_t(r1); ++py) {
      const double* FX = T.fx.data() + std::size_t(py) * w;
      const double* FY = T.fy.data() + std::size_t(py) * w;
      for (std::uint32_t px = 0; px < w; ++px) {
        const double fx = FX[px], fy = FY[px];
        if (std::isnan(fx)) continue;
        double v;
        if (nearest) {
          const std::size_t iy = std::min<std::size_t>(std::size_t(std::round(fy)), ny - 1);
          std::size_t ix = std::size_t(std::round(fx));
          if (period) {
            ix %= period;
          } else {
            ix = std::min(ix, nx - 1);
          }
          v = values[iy * nx + ix];
        } else {
          const std::size_t x0 = std::min(std::size_t(std::floor(fx)), nx - 1);
          const std::size_t x1 = period ? (x0 + 1) % period : std::min(x0 + 1, nx - 1);
          const std::size_t y0 = std::size_t(std::floor(fy));
          const std::size_t y1 = std::min(y0 + 1, ny - 1);
          v = sample_bilinear(values, nx, x0, x1, y0, y1, fx - double(x0), fy - double(y0));
        }
        const Rgba c = lookup(v);
        if (c.a != 0) layer.set(px, py, c);
      }
    }
  });
}

LayerPassTimings draw_variable_layers(RgbaImage& canvas, const std::vector<double>& values, std::size_t ny,
                                      std::size_t nx, const RenderOpts& opts, FrameRect frame,
                                      const std::vector<ProjectedPixel>* projected,
                                      std::optional<DomainClipRect> domain_rect,
                                      std::optional<ClipRect> polygon_clip, Rgba background,
                                      std::uint32_t title_size) {
  LayerPassTimings out;
  const bool projected_map = opts.projected_extent.has_value();
  if (projected_map && !opts.overlay_polygon_fills.empty()) {
    draw_projected_polygons(canvas, frame, *opts.projected_extent, opts.overlay_polygon_fills,
                            opts.presentation, polygon_clip);
  }
  auto t = Clock::now();
  RgbaImage layer = take_layer(frame.w, frame.h);
  const std::size_t n = nx * ny;
  if (frame.w != 0 && frame.h != 0) {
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
    } else if (projected_map && opts.inverse_grid) {
      fill_inverse_projected(layer, *opts.projected_extent, values, ny, nx, *opts.inverse_grid, opts.colormap,
                             opts.nearest_sampling);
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
  auto t1 = Clock::now();
  out.rasterize_ms = ms_since(t, t1);

  // Masks: the data footprint (inverse fill only), the crop rectangle, and their combination.
  std::optional<RgbaImage> data_mask;
  if (opts.inverse_grid && !opts.colormap.mask_below && frame.w != 0 && frame.h != 0) {
    bool inside = false, outside = false;
    auto m = mask_from_alpha(layer, inside, outside);
    if (inside && outside) data_mask = std::move(m);
  }
  std::optional<RgbaImage> crop_mask;
  if (opts.domain_frame && opts.domain_frame->clip && domain_rect) {
    RgbaImage m(frame.w, frame.h);
    for (std::uint32_t y = domain_rect->y0; y <= std::min(domain_rect->y1, frame.h - 1) && y < frame.h; ++y) {
      for (std::uint32_t x = domain_rect->x0; x <= std::min(domain_rect->x1, frame.w - 1) && x < frame.w;
           ++x) {
        m.set(x, y, Rgba{255, 255, 255, 255});
      }
    }
    crop_mask = std::move(m);
    out.domain_clip_rect = domain_rect;
  }
  std::optional<RgbaImage> combined;
  if (data_mask && crop_mask) {
    RgbaImage m(frame.w, frame.h);
    for (std::size_t i = 0; i + 3 < m.pixels.size(); i += 4) {
      const std::uint8_t a = std::min(data_mask->pixels[i + 3], crop_mask->pixels[i + 3]);
      if (a != 0) m.pixels[i] = m.pixels[i + 1] = m.pixels[i + 2] = 255, m.pixels[i + 3] = a;
    }
    combined = std::move(m);
  }
  out.projection_clip_mask_present = data_mask.has_value();
  const RgbaImage* active = combined    ? &*combined
                            : crop_mask ? &*crop_mask
                            : data_mask ? &*data_mask
                                        : nullptr;

  // Composite the fill onto the canvas (pixels off the canvas are skipped), rows in parallel bands.
  const std::uint32_t cols =
      std::uint32_t(std::min<std::uint64_t>(frame.w, canvas.width > frame.x0 ? canvas.width - frame.x0 : 0));
  const std::uint32_t rows = std::uint32_t(
      std::min<std::uint64_t>(frame.h, canvas.height > frame.y0 ? canvas.height - frame.y0 : 0));
  bands::run(cols == 0 ? 0 : rows, 64, [&](std::int64_t r0, std::int64_t r1) {
    for (std::uint32_t y = std::uint32_t(r0); y <= std::uint32_t(r1); ++y) {
      const std::uint8_t* s = layer.at(0, y);
      const std::uint8_t* m = active ? active->at(0, y) : nullptr;
      std::uint8_t* d = canvas.at(frame.x0, frame.y0 + y);
      std::uint32_t x = 0;
      if (m == nullptr) {
        // Four opaque pixels (most of a fill) are their own composite: copied at once.
        for (; x + 4 <= cols; x += 4, s += 16, d += 16) {
          std::uint64_t lo, hi;
          std::memcpy(&lo, s, 8);
          std::memcpy(&hi, s + 8, 8);
          if ((lo & hi & 0xFF000000FF000000ull) == 0xFF000000FF000000ull) {
            std::memcpy(d, s, 16);
            continue;
          }
          for (int k = 0; k < 4; ++k) {
            if (s[4 * k + 3] != 0) blend_full(d + 4 * k, Rgba{s[4 * k], s[4 * k + 1], s[4 * k + 2], s[4 * k + 3]});
          }
        }
      }
      for (; x < cols; ++x, s += 4, d += 4) {
        if (s[3] == 0 || (m && m[4 * std::size_t(x) + 3] == 0)) continue;
        blend_full(d, Rgba{s[0], s[1], s[2], s[3]});
      }
    }
  });
  auto t2 = Clock::now();
  out.raster_blit_ms = ms_since(t1, t2);

  // Overlays, in their fixed order: lines and markers, wind layers, contours, place labels. Each
  // keeps to the active mask; the guard keeps everything inside the map frame.
  OutsideFrameGuard guard(canvas, frame);
  const CanvasRef target(canvas.pixels.data(), canvas.width, canvas.height);
  constexpr std::uint32_t kI32Max = std::numeric_limits<std::int32_t>::max();
  const overlays::LayerFrame layer_frame{std::int32_t(std::min(frame.x0, kI32Max)),
                                         std::int32_t(std::min(frame.y0, kI32Max)), frame.w, frame.h};
  overlays::MaskTest mask_test;
  if (active != nullptr) {
    mask_test = [active](double x, double y) { return mask_contains_local_pixel(*active, x, y); };
  }
  const std::span<const ProjectedPixel> pixels =
      projected != nullptr ? std::span<const ProjectedPixel>(*projected) : std::span<const ProjectedPixel>();
  std::optional<overlays::ProjectedExtentMap> extent;
  if (projected_map) {
    const auto& e = *opts.projected_extent;
    extent = overlays::ProjectedExtentMap{e.x_min, e.x_max, e.y_min, e.y_max};
    std::vector<overlays::StyledLine> lines;
    lines.reserve(opts.line_overlays.size());
    for (const auto& line : opts.line_overlays) {
      const auto style = opts.presentation.linework_style(line.role, line.color, line.width);
      if (style.visible) lines.push_back(overlays::StyledLine{line.points, style.color, style.width});
    }
    // Under no mask or only the frame's crop, what the lines draw is the frame's: its plan is
    // replayed. Under the data footprint (the field's own) they are drawn directly.
    if (!data_mask && !lines.empty() && g_line_plans_on.load(std::memory_order_relaxed)) {
      const auto plan = line_plan_for(canvas.width, canvas.height, layer_frame, *extent, lines,
                                      crop_mask ? domain_rect : std::nullopt, mask_test);
      if (plan->plan) {
        overlays::replay_line_plan(target, *plan->plan);
      } else {
        overlays::draw_line_overlays(target, layer_frame, *extent, lines, mask_test);
      }
    } else {
      overlays::draw_line_overlays(target, layer_frame, *extent, lines, mask_test);
    }
    std::vector<overlays::PointMarker> markers;
    markers.reserve(opts.point_markers.size());
    for (const auto& m : opts.point_markers) {
      markers.push_back(overlays::PointMarker{m.x, m.y, m.color, m.radius, m.width, m.shape});
    }
    overlays::draw_point_markers(target, layer_frame, *extent, markers, mask_test);
  }
  auto t3 = Clock::now();
  const DurationMs lines_ms = ms_since(t2, t3);

  if (!opts.streamlines.empty() || !opts.barbs.empty()) {
    const overlays::GridToCanvas to_canvas = [&](double gx, double gy) {
      return grid_to_canvas(nx, ny, frame, projected, gx, gy);
    };
    for (const auto& s : opts.streamlines) {
      overlays::StreamlineOverlay o{s.u,         s.v,        s.nx,        s.ny,
                                    s.stride_x,  s.stride_y, s.max_steps, s.step_length,
                                    s.min_speed, s.color,    s.width};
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
      overlays::BarbOverlay o{b.u,        b.v,         b.nx,    b.ny,   b.stride_x,
                              b.stride_y, b.length_px, b.color, b.width};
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
  auto t4 = Clock::now();
  out.barb_ms = ms_since(t3, t4);

  if (!opts.contours.empty()) {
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
  auto t5 = Clock::now();
  out.contour_ms = ms_since(t4, t5);

  if (projected_map && !opts.place_labels.empty()) {
    std::vector<overlays::PlaceLabel> labels;
    labels.reserve(opts.place_labels.size());
    for (const auto& l : opts.place_labels) {
      labels.push_back(overlays::PlaceLabel{l.text, l.x, l.y, l.marker_radius, l.marker_fill,
                                            l.marker_outline, l.marker_outline_width, l.text_color,
                                            l.halo_color, l.halo_radius, l.text_size, l.offset_x, l.offset_y,
                                            l.anchor, l.bold, l.emphasis});
    }
    std::optional<overlays::LabelArea> crop;
    if (out.domain_clip_rect) {
      const auto& r = *out.domain_clip_rect;
      crop = overlays::LabelArea{std::int64_t(frame.x0) + r.x0, std::int64_t(frame.x0) + r.x1,
                                 std::int64_t(frame.y0) + r.y0, std::int64_t(frame.y0) + r.y1};
    }
    overlays::draw_place_labels(target, layer_frame, *extent, labels, mask_test, crop);
  }
  guard.restore();
  t3 = Clock::now();
  out.linework_ms = lines_ms + ms_since(t5, t3);

  // Clearing outside the mask, and its outline.
  const Rgba outline = opts.presentation.data_outline_color;
  if (combined) {
    clear_map_outside_local_mask(canvas, frame, *combined, background);
    if (opts.presentation.data_outline)
      draw_local_mask_outline(canvas, frame.x0, frame.y0, *combined, outline);
  } else if (!opts.domain_frame || !domain_rect) {
    if (data_mask) {
      clear_map_outside_local_mask(canvas, frame, *data_mask, background);
      if (opts.presentation.data_outline)
        draw_local_mask_outline(canvas, frame.x0, frame.y0, *data_mask, outline);
    }
  } else if (opts.domain_frame->clip) {
    const auto& r = *domain_rect;
    for (std::uint32_t y = 0; y < frame.h; ++y) {
      for (std::uint32_t x = 0; x < frame.w; ++x) {
        if (y >= r.y0 && y <= r.y1 && x >= r.x0 && x <= r.x1) continue;
        const std::uint64_t cx = std::uint64_t(frame.x0) + x, cy = std::uint64_t(frame.y0) + y;
        if (cx < canvas.width && cy < canvas.height)
          canvas.set(std::uint32_t(cx), std::uint32_t(cy), background);
      }
    }
  }
  out.outside_frame_clear_ms = ms_since(t3);
  give_layer(layer);
  return out;
}

namespace {

// The title block, map border, domain-frame outline and colour bar, from the render's own types.
chrome::ChromeTiming draw_chrome(RgbaImage& canvas, const RenderOpts& opts, const RenderLayout& layout,
                                 const LayerPassTimings& layers) {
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
  in.colorbar_tick_step = opts.colorbar_tick_step;
  in.show_colorbar = opts.show_colorbar;
  in.smooth_colorbar = opts.smooth_colorbar;
  return chrome::draw_chrome_and_colorbar(CanvasRef(canvas.pixels.data(), canvas.width, canvas.height), in,
                                          cl);
}

std::pair<RgbaImage, RenderImageTiming> render_frame(const std::vector<double>& values, std::size_t nx,
                                                     std::size_t ny, const RenderOpts& opts) {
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

  // Projected pixels, reused while grid, extent and map size stay the same.
  const std::vector<ProjectedPixel>* projected = nullptr;
  if (opts.projected_grid) {
    static const std::vector<double> kNoPoints;
    const std::vector<double>& gx = opts.projected_grid->x ? *opts.projected_grid->x : kNoPoints;
    const std::vector<double>& gy = opts.projected_grid->y ? *opts.projected_grid->y : kNoPoints;
    const ProjectedGridPoints pg{gx, gy, opts.projected_grid->extent};
    auto& cache = t_pixel_cache;
    // The grid this thread prepared last is known by identity; another is compared bit for bit.
    auto same_grid = [&] {
      if (cache.x == opts.projected_grid->x && cache.y == opts.projected_grid->y) return true;
      return cache.x && cache.y && same_bits(*cache.x, gx) && same_bits(*cache.y, gy);
    };
    const bool hit = cache.valid && cache.extent == pg.extent && cache.map_w == frame.w &&
                     cache.map_h == frame.h && cache.nx == nx && cache.ny == ny && same_grid();
    if (hit) {
      cache.x = opts.projected_grid->x;
      cache.y = opts.projected_grid->y;
    } else {
      cache.valid = true;
      ++cache.generation;
      cache.x = opts.projected_grid->x;
      cache.y = opts.projected_grid->y;
      cache.extent = pg.extent;
      cache.map_w = frame.w;
      cache.map_h = frame.h;
      cache.nx = nx;
      cache.ny = ny;
      const auto& e = pg.extent;
      const double sx = e.x_max - e.x_min, sy = e.y_max - e.y_min;
      const bool empty = !(std::fabs(sx) >= 1e-12) || !(std::fabs(sy) >= 1e-12);
      cache.pixels.assign(pg.x.size(), ProjectedPixel{});
      for (std::size_t i = 0; i < pg.x.size() && !empty; ++i) {
        const double u = (pg.x[i] - e.x_min) / sx;
        const double v = 1.0 - (pg.y[i] - e.y_min) / sy;
        if (!(u >= -0.1 && u <= 1.1 && v >= -0.1 && v <= 1.1)) continue;
        const double px = u * (double(frame.w) - 1), py = v * (double(frame.h) - 1);
        const bool inside = px >= 0 && py >= 0 && px < frame.w && py < frame.h;
        cache.pixels[i] = ProjectedPixel{inside, px, py};
      }
      // A point beyond that margin next to a point in the frame keeps its position too: on a grid
      // coarse for the frame, the outermost cells reach past the margin, and contours run through
      // them to the frame edge.
      if (!empty && nx >= 2 && ny >= 2 && pg.x.size() == nx * ny) {
        auto& px = cache.pixels;
        for (std::size_t j = 0; j < ny; ++j) {
          for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t k = j * nx + i;
            if (overlays::has_position(px[k]) || !std::isfinite(pg.x[k]) || !std::isfinite(pg.y[k])) continue;
            bool beside = false;
            for (std::size_t jj = j == 0 ? 0 : j - 1; jj <= std::min(j + 1, ny - 1) && !beside; ++jj)
              for (std::size_t ii = i == 0 ? 0 : i - 1; ii <= std::min(i + 1, nx - 1); ++ii)
                beside = beside || px[jj * nx + ii].usable;
            if (!beside) continue;
            const double u = (pg.x[k] - e.x_min) / sx, v = 1.0 - (pg.y[k] - e.y_min) / sy;
            px[k] = ProjectedPixel{false, u * (double(frame.w) - 1), v * (double(frame.h) - 1)};
          }
        }
      }
    }
    projected = &cache.pixels;
  }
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
  for (const auto& p : opts.polygon_fills) {
    const std::optional<Rgba> drawn = pres.polygon_style(p.role, p.color);
    key.put(std::uint8_t(drawn.has_value())), key.put_rgba(drawn.value_or(Rgba{}));
    key.put(std::uint64_t(p.rings.size()));
    for (const auto& ring : p.rings) {
      key.put(std::uint64_t(ring.size()));
      key.put_bytes(reinterpret_cast<const std::uint8_t*>(ring.data()), ring.size() * sizeof(ring[0]));
    }
  }
  RgbaImage canvas;
  auto t3 = Clock::now();
  // The stored key bytes decide a hit.
  canvas = *g_bases.get(key.take(), [&]() -> std::shared_ptr<const RgbaImage> {
    RgbaImage made(opts.width, opts.height, canvas_tone);
    std::uint32_t fx0 = frame.x0, fy0 = frame.y0, fw = frame.w, fh = frame.h;
    if (frame_clips) {
      fx0 += domain_rect->x0, fy0 += domain_rect->y0;
      fw = domain_rect->x1 - domain_rect->x0 + 1, fh = domain_rect->y1 - domain_rect->y0 + 1;
    }
    for (std::uint64_t y = fy0; y < std::min<std::uint64_t>(std::uint64_t(fy0) + fh, made.height); ++y) {
      for (std::uint64_t x = fx0; x < std::min<std::uint64_t>(std::uint64_t(fx0) + fw, made.width); ++x) {
        made.set(std::uint32_t(x), std::uint32_t(y), map_tone);
      }
    }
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
      draw_projected_polygons(made, frame, *opts.projected_extent, opts.polygon_fills, pres, clip);
    }
    timing.polygon_fill_ms = ms_since(tb);
    return std::make_shared<const RgbaImage>(std::move(made));
  });

  std::optional<ClipRect> polygon_clip =
      ClipRect{std::int32_t(frame.x0), std::int32_t(frame.y0), std::int32_t(frame.x0 + frame.w) - 1,
               std::int32_t(frame.y0 + frame.h) - 1};
  if (frame_clips) {
    polygon_clip =
        ClipRect{std::int32_t(frame.x0 + domain_rect->x0), std::int32_t(frame.y0 + domain_rect->y0),
                 std::int32_t(frame.x0 + domain_rect->x1), std::int32_t(frame.y0 + domain_rect->y1)};
  }
  const auto layers = draw_variable_layers(canvas, values, ny, nx, opts, frame, projected, domain_rect,
                                           polygon_clip, map_tone, layout.title_size);
  timing.rasterize_ms = layers.rasterize_ms;
  timing.raster_blit_ms = layers.raster_blit_ms;
  timing.linework_ms = layers.linework_ms;
  timing.contour_ms = layers.contour_ms;
  timing.barb_ms = layers.barb_ms;
  timing.outside_frame_clear_ms = layers.outside_frame_clear_ms;
  timing.domain_clip_rect = layers.domain_clip_rect;
  timing.projection_clip_mask_present = layers.projection_clip_mask_present;
  const auto chrome_timing = draw_chrome(canvas, opts, layout, layers);
  timing.chrome_ms = DurationMs(chrome_timing.chrome_ms);
  timing.colorbar_ms = DurationMs(chrome_timing.colorbar_ms);
  timing.map_w = frame.w;
  timing.map_h = frame.h;
  timing.has_projected_grid = opts.projected_grid.has_value();
  timing.has_inverse_raster = opts.inverse_grid.has_value();
  timing.total_ms = ms_since(t0);
  return {std::move(canvas), timing};
}

}  // namespace

RgbaImage resize_lanczos3(const RgbaImage& src, std::uint32_t W, std::uint32_t H) {
  RgbaImage out(W, H);
  if (src.width == 0 || src.height == 0 || W == 0 || H == 0) return out;
  const auto wy = resample_weights(src.height, H);
  const auto wx = resample_weights(src.width, W);
  // Every output row is made from the source alone: bands of rows in parallel, the same pixels.
  bands::run(H, 16, [&](std::int64_t r0, std::int64_t r1) {
    std::vector<float> rows(std::size_t(src.width) * 4);
    for (std::uint32_t oy = std::uint32_t(r0); oy <= std::uint32_t(r1); ++oy) {
      std::fill(rows.begin(), rows.end(), 0.0f);
      for (std::size_t k = 0; k < wy.count[oy]; ++k) {
        const float wt = float(wy.w[wy.offset[oy] + k]);
        const std::uint8_t* p = src.at(0, std::uint32_t(wy.start[oy] + k));
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] += wt * p[i];
      }
      std::uint8_t* o = out.at(0, oy);
      for (std::uint32_t ox = 0; ox < W; ++ox) {
        double acc[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < wx.count[ox]; ++k) {
          const double wt = wx.w[wx.offset[ox] + k];
          const float* r = rows.data() + (wx.start[ox] + k) * 4;
          for (int c = 0; c < 4; ++c) acc[c] += wt * r[c];
        }
        for (int c = 0; c < 4; ++c) o[ox * 4 + c] = clamp_channel(acc[c]);
      }
    }
  });
  return out;
}

RgbaImage sharpen_image(const RgbaImage& src) {
  RgbaImage out = src;  // edge rows and columns keep their pixels (no transparent frame)
  if (src.width < 3 || src.height < 3) return out;
  bands::run(src.height - 2, 64, [&](std::int64_t r0, std::int64_t r1) {
    for (std::uint32_t y = std::uint32_t(r0) + 1; y <= std::uint32_t(r1) + 1; ++y) {
      for (std::uint32_t x = 1; x + 1 < src.width; ++x) {
        const std::uint8_t* c = src.at(x, y);
        const std::uint8_t* l = src.at(x - 1, y);
        const std::uint8_t* r = src.at(x + 1, y);
        const std::uint8_t* u = src.at(x, y - 1);
        const std::uint8_t* d = src.at(x, y + 1);
        std::uint8_t* o = out.at(x, y);
        for (int k = 0; k < 4; ++k) {
          // Rounded, not truncated: the kernel sums to 1 but 1.88 and 0.22 are not exact in binary,
          // so a flat 255 comes out a hair below it and truncation would leave opaque maps at 254.
          const double v = 1.88 * c[k] - 0.22 * (l[k] + r[k] + u[k] + d[k]);
          o[k] = v <= 0.0 ? 0 : v >= 255.0 ? 255 : std::uint8_t(v + 0.5);
        }
      }
    }
  });
  return out;
}

std::pair<RgbaImage, RenderImageTiming> render_to_image_profile_inner(const std::vector<double>& values,
                                                                      std::size_t nx, std::size_t ny,
                                                                      const RenderOpts& opts) {
  // The passes of a render run in parallel, and a render may itself be one task of a parallel loop
  // over maps. Isolated, a thread waiting inside this render takes up only this render's tasks, never
  // another render of the loop: that render would replace this thread's caches (projected pixels,
  // their fill plan, the last line plan) while this one still reads them.
  return tbb::this_task_arena::isolate([&] { return render_frame(values, nx, ny, opts); });
}

std::pair<RgbaImage, RenderImageTiming> render_to_image_profile(const std::vector<double>& values,
                                                                std::size_t nx, std::size_t ny,
                                                                const RenderOpts& opts) {
  const auto t0 = Clock::now();
  const std::uint32_t F = opts.supersample_factor;
  if (F < 2) return render_to_image_profile_inner(values, nx, ny, opts);
  RenderOpts big = opts;
  const float s = resolve_chrome_scale(opts.chrome_scale, opts.width, opts.height);
  big.chrome_scale = ChromeScale{ChromeScale::Fixed{s * float(F)}};
  big.width = sat_mul(opts.width, F);
  big.height = sat_mul(opts.height, F);
  if (big.domain_frame) {
    big.domain_frame->inset = sat_mul_i(big.domain_frame->inset, F);
    big.domain_frame->outline_width = sat_mul(big.domain_frame->outline_width, F);
  }
  for (auto& l : big.line_overlays) l.width = sat_mul(l.width, F);
  for (auto& m : big.point_markers) {
    m.radius = sat_mul(std::max(m.radius, 1u), F);
    m.width = sat_mul(std::max(m.width, 1u), F);
  }
  for (auto& p : big.place_labels) {
    p.marker_radius = sat_mul(p.marker_radius, F);
    p.marker_outline_width = sat_mul(p.marker_outline_width, F);
    p.halo_radius = sat_mul(p.halo_radius, F);
    p.text_size = sat_mul(std::max(p.text_size, 1u), F);
    p.offset_x = sat_mul_i(p.offset_x, F);
    p.offset_y = sat_mul_i(p.offset_y, F);
  }
  for (auto& c : big.contours) {
    c.style.width = sat_mul(std::max(c.style.width, 1u), F);
    if (c.style.major_width) c.style.major_width = sat_mul(std::max(*c.style.major_width, 1u), F);
  }
  for (auto& b : big.barbs) {
    b.width = sat_mul(b.width, F);
    b.length_px *= F;
  }
  for (auto& s2 : big.streamlines) s2.width = sat_mul(s2.width, F);
  auto [image, timing] = render_to_image_profile_inner(values, nx, ny, big);
  const auto t1 = Clock::now();
  if (image.width != opts.width || image.height != opts.height)
    image = resize_lanczos3(image, opts.width, opts.height);
  if (opts.sharpen) image = sharpen_image(image);
  timing.downsample_ms = timing.postprocess_ms = ms_since(t1);
  timing.map_w /= F;
  timing.map_h /= F;
  if (timing.domain_clip_rect) {
    auto& r = *timing.domain_clip_rect;
    r.x0 /= F, r.x1 /= F, r.y0 /= F, r.y1 /= F;
  }
  timing.total_ms = ms_since(t0);
  return {std::move(image), timing};
}

std::expected<RgbaImage, CorvaneRenderError> NativeRenderer::render_image(
    const MapRenderRequest& request) const {
  RenderStateTiming state;
  auto prepared = prepare_render(request, plot_style_from_env(), state);
  if (!prepared) return std::unexpected(prepared.error());
  auto [image, timing] =
      render_to_image_profile(prepared->values, prepared->nx, prepared->ny, prepared->opts);
  return std::move(image);
}

}  // namespace corvane_render
