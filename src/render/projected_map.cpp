#include "render/projected_map.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "core/interrupt.hpp"
#include "render/render.hpp"
#include "render/render_internal.hpp"
#include "render/shared_build_cache.hpp"

namespace corvane_render {
namespace {

struct Resolved {
  ProjectionProjector projector;
};

// Most longitudes met here (every basemap vertex, each densified step) are in range already: that
// test stays inline, the wrap is called for the others.
inline double wrap180(double v) {
  return v > -180.0 && v <= 180.0 ? v : wrap_longitude(v);
}

struct Box {
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  void add(double x, double y) {
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
  bool valid() const { return x0 <= x1 && y0 <= y1; }
};

// Projects (longitude, latitude) points, each on its own: a long coastline or border (tens of
// thousands of points) is split over the worker pool, in order. Isolated like every pass of a map's
// setup, so a waiting thread takes up none of its caller's other work.
std::vector<XY> project_points(const ProjectionProjector& p, const std::vector<XY>& lonlat) {
  std::vector<XY> out(lonlat.size());
  auto run = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i != e; ++i) {
      const auto [x, y] = p.project(lonlat[i].y, lonlat[i].x);
      out[i] = XY{x, y};
    }
  };
  constexpr std::size_t kGrain = 4096;
  if (lonlat.size() < 2 * kGrain) {
    run(0, lonlat.size());
  } else {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, lonlat.size(), kGrain),
                        [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); });
    });
  }
  return out;
}

std::expected<ProjectionProjector, std::string_view> resolve_projector(std::span<const float> lat,
                                                                       std::span<const float> lon,
                                                                       const ProjectedMapOptions& o) {
  std::optional<ProjectionSpec> spec = o.projection;
  if (!spec) spec = ProjectionSpec::infer_from_latlon_grid(lat, lon);
  if (!spec) return std::unexpected("projected map builder requires at least one finite lat/lon point");
  std::optional<double> central;
  if (std::holds_alternative<projection_spec::PlateCarree>(spec->value) && o.bounds) {
    if (o.bounds->longitudinally_global()) {
      central = 0.0;
    } else {
      const double w = wrap180(o.bounds->west);
      double e = wrap180(o.bounds->east);
      if (e < w) e += 360.0;
      central = wrap180((e + w) / 2.0);
    }
  }
  return spec->build_projector(o.origin_latitude, central, lat, lon);
}

// A grid's projected points, kept for the next projection of the same grid by the same projector:
// a native-frame batch projects its grid for the crop window and again for the map, and the next
// batch of the domain (the next hour) the same grid again; a 3 km CONUS grid costs a few hundred
// milliseconds of power and tangent calls on one core. Keyed by the projector's constants and the
// grid's bytes; two grids are kept.
// Shared with every domain handed out (never written: a holder writing copies them first).
struct GridPoints {
  std::shared_ptr<std::vector<double>> x, y;
};

SharedBuildCache<GridPoints> g_grid_points(2);

// Grids smaller than this are projected again rather than keyed.
constexpr std::size_t kKeepGridPoints = 1 << 16;

void put_projector(std::vector<std::uint8_t>& key, const ProjectionProjector& p);

// A grid given by its lattice alone (no latitudes and longitudes): its points are placed without
// them, in the projection named by the options (the frame's window is then the grid's).
bool placed_by_lattice(const ProjectedMapOptions& o) {
  return o.lattice && o.projection && !o.bounds && o.lattice->nx >= 1 && o.lattice->ny >= 1 &&
         o.lattice->nx <= (std::size_t(1) << 31) / o.lattice->ny;
}

// The lattice of a grid drawn in its own projection, from its first point and the far ends of its
// first row and column, when the far corner, the middle and a few points between land where it puts
// them (within a thousandth of a cell: the float coordinates are good to a metre or so).
std::optional<GridLattice> infer_lattice(std::span<const float> lat, std::span<const float> lon,
                                         std::size_t nx, const ProjectionProjector& p) {
  const std::size_t n = lat.size();
  if (nx < 2 || n % nx != 0 || n / nx < 2 || lon.size() != n) return std::nullopt;
  const std::size_t ny = n / nx;
  auto at = [&](std::size_t i, std::size_t j) { return p.project(lat[j * nx + i], lon[j * nx + i]); };
  const auto [x0, y0] = at(0, 0);
  const auto [xi, yi] = at(nx - 1, 0);
  const auto [xj, yj] = at(0, ny - 1);
  GridLattice l{nx, ny, x0, y0, (xi - x0) / double(nx - 1), (yj - y0) / double(ny - 1)};
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(l.dx) || !std::isfinite(l.dy) || l.dx == 0.0 ||
      l.dy == 0.0)
    return std::nullopt;
  const double tolerance = 1e-3 * std::min(std::fabs(l.dx), std::fabs(l.dy));
  if (!(std::fabs(yi - y0) <= tolerance && std::fabs(xj - x0) <= tolerance)) return std::nullopt;
  for (std::size_t a = 1; a <= 4; ++a) {
    for (std::size_t b = 1; b <= 4; ++b) {
      const std::size_t i = (nx - 1) * a / 4, j = (ny - 1) * b / 4;
      const auto [x, y] = at(i, j);
      if (!(std::fabs(x - (l.x0 + double(i) * l.dx)) <= tolerance &&
            std::fabs(y - (l.y0 + double(j) * l.dy)) <= tolerance))
        return std::nullopt;
    }
  }
  return l;
}

// With `asking`, the passes over the points ask for Ctrl-C and throw corvane_core::Interrupted.
std::expected<ProjectedDomain, std::string_view> project_domain(std::span<const float> lat,
                                                                std::span<const float> lon,
                                                                const ProjectedMapOptions& o,
                                                                const ProjectionProjector& p, bool asking) {
  ProjectedDomain d;
  const std::size_t n = lat.empty() && placed_by_lattice(o) ? o.lattice->nx * o.lattice->ny : lat.size();
  auto project_all = [&](std::vector<double>& xs, std::vector<double>& ys) {
    xs.resize(n);
    ys.resize(n);
    // Every point is projected independently (millions for a CONUS grid): on the worker pool.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 14),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        if (asking) corvane_core::stop_if_interrupted();
                        for (std::size_t i = r.begin(); i != r.end(); ++i) {
                          const auto [x, y] = p.project(lat[i], lon[i]);
                          xs[i] = x;
                          ys[i] = y;
                        }
                      });
  };
  std::optional<GridLattice> inferred;
  if (!o.lattice && o.native_grid_columns != 0 && p.kind == ProjectionKind::LambertConformal)
    inferred = infer_lattice(lat, lon, o.native_grid_columns, p);
  const std::optional<GridLattice>& given = o.lattice ? o.lattice : inferred;
  const GridLattice* lattice =
      given && given->nx != 0 && given->nx * given->ny == n ? &*given : nullptr;
  if (lattice) {
    // The grid's own projection: each point from its row and column, no trigonometry and nothing
    // worth keeping for the next map. Written once, in order, as the arrays are first touched (tens
    // of megabytes on a 3 km grid: zeroing them first would be a pass of its own).
    std::vector<double> xs, ys;
    xs.reserve(n);
    ys.reserve(n);
    const std::size_t nx = lattice->nx;
    for (std::size_t j = 0; j < lattice->ny; ++j) {
      const double y = lattice->y0 + double(j) * lattice->dy;
      for (std::size_t i = 0; i < nx; ++i) xs.push_back(lattice->x0 + double(i) * lattice->dx);
      ys.insert(ys.end(), nx, y);
    }
    d.x = std::move(xs);
    d.y = std::move(ys);
  } else if (n < kKeepGridPoints) {
    std::vector<double> xs, ys;
    project_all(xs, ys);
    d.x = std::move(xs);
    d.y = std::move(ys);
  } else {
    std::vector<std::uint8_t> key;
    key.reserve(128 + 2 * n * sizeof(float));
    put_projector(key, p);
    const auto* la = reinterpret_cast<const std::uint8_t*>(lat.data());
    const auto* lo = reinterpret_cast<const std::uint8_t*>(lon.data());
    key.insert(key.end(), la, la + n * sizeof(float));
    key.insert(key.end(), lo, lo + n * sizeof(float));
    // Isolated: a thread waiting inside the projection takes none of a caller's other work, which
    // could want the same grid and wait for this very build.
    const auto points = g_grid_points.get(std::move(key), [&] {
      auto made = std::make_shared<GridPoints>(
          GridPoints{std::make_shared<std::vector<double>>(), std::make_shared<std::vector<double>>()});
      tbb::this_task_arena::isolate([&] { project_all(*made->x, *made->y); });
      return std::shared_ptr<const GridPoints>(std::move(made));
    });
    // The points are shared, not copied: every map of the domain holds the same ones.
    d.x = SharedCoordinates(points->x);
    d.y = SharedCoordinates(points->y);
  }
  // A minimum and maximum over every point: on the worker pool too. A lattice's lie at its corners
  // (the same sums as its points').
  const double* const xs = d.x.data();
  const double* const ys = d.y.data();
  Box corners;
  if (lattice && !o.bounds) {
    for (const std::size_t j : {std::size_t{0}, lattice->ny - 1})
      for (const std::size_t i : {std::size_t{0}, lattice->nx - 1})
        corners.add(lattice->x0 + double(i) * lattice->dx, lattice->y0 + double(j) * lattice->dy);
  }
  const bool corners_finite = corners.valid() && std::isfinite(corners.x0) && std::isfinite(corners.x1) &&
                              std::isfinite(corners.y0) && std::isfinite(corners.y1);
  const Box in_bounds = corners_finite ? corners : tbb::this_task_arena::isolate([&] {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n, 1 << 15), Box{},
        [&](const tbb::blocked_range<std::size_t>& r, Box box) {
          if (asking) corvane_core::stop_if_interrupted();
          for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const double x = xs[i], y = ys[i];
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            if (!o.bounds || o.bounds->contains(lat[i], lon[i])) box.add(x, y);
          }
          return box;
        },
        [](Box a, const Box& b) {
          if (b.valid()) a.add(b.x0, b.y0), a.add(b.x1, b.y1);
          return a;
        });
  });
  Box extent = in_bounds;
  if (o.bounds) {
    const auto& b = *o.bounds;
    if (!in_bounds.valid())
      return std::unexpected("requested geographic bounds crop does not intersect the model grid");
    const bool global = b.longitudinally_global();
    const double span = global ? 360.0 : b.eastward_span();
    const double w = wrap180(b.west);
    const int steps = span >= 300.0 ? 180 : 96;
    Box sampled;
    auto sample = [&](double la, double lo) {
      auto [x, y] = p.project(la, lo);
      if (std::isfinite(x) && std::isfinite(y)) sampled.add(x, y);
    };
    for (int k = 0; k <= steps; ++k) {
      const double lo = wrap180(w + span * k / steps);
      sample(b.south, lo);
      sample(b.north, lo);
      const double la = b.south + (b.north - b.south) * k / steps;
      sample(la, b.west);
      sample(la, b.east);
    }
    if (std::fabs(b.north - b.south) >= 120.0 || span >= 300.0) {
      for (int a = 0; a <= 72; ++a) {
        for (int c = 0; c <= 180; ++c)
          sample(b.south + (b.north - b.south) * a / 72.0, wrap180(w + span * c / 180.0));
      }
    }
    if (sampled.valid() && std::isfinite(sampled.x0) && std::isfinite(sampled.x1) &&
        std::isfinite(sampled.y0) && std::isfinite(sampled.y1)) {
      extent = sampled;
    }
  }
  if (!extent.valid() || !std::isfinite(extent.x0) || !std::isfinite(extent.x1) ||
      !std::isfinite(extent.y0) || !std::isfinite(extent.y1)) {
    return std::unexpected("projected extent produced no finite coordinates");
  }
  d.extent = pad_to_aspect(ProjectedExtent{extent.x0, extent.x1, extent.y0, extent.y1}, o.pad_fraction,
                           o.frame_aspect_ratio);
  return d;
}

// Builds polyline pieces clipped to the clip rectangle (the frame with its line margin): a segment
// that leaves the rectangle ends its piece where it crosses the edge, one that comes back starts a
// new piece there. A piece also ends at a point that does not project or that jumps further than the
// threshold (a wrap across the projection's seam). Lines are clipped in projected space, not by the
// domain's geographic window, because a frame padded to the canvas shape reaches beyond that window
// and its basemap must reach the frame edges like the field does.
class LineBuilder {
 public:
  LineBuilder(const ProjectionProjector& p, Box clip, double jump, std::vector<ProjectedLineOverlay>& out)
      : p_(p), clip_(clip), jump_(jump), out_(out) {}

  void start(Rgba color, std::uint32_t width, LineOverlayRole role) {
    color_ = color;
    width_ = width;
    role_ = role;
    piece_.clear();
    has_prev_ = false;
  }

  void push(double lon, double lat) {
    const auto [x, y] = p_.project(lat, lon);
    push_projected(x, y);
  }

  // A point already projected (NaN or infinite where it does not project).
  void push_projected(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
      close();
      has_prev_ = false;
      return;
    }
    const XY cur{x, y};
    if (!has_prev_ || std::hypot(x - prev_.x, y - prev_.y) > jump_) {
      close();
      if (inside(cur)) piece_.push_back(cur);
    } else {
      append_clipped(prev_, cur);
    }
    prev_ = cur;
    has_prev_ = true;
  }

  void close() {
    if (piece_.size() >= 2) out_.push_back(ProjectedLineOverlay{piece_, color_, width_, role_});
    piece_.clear();
  }

 private:
  bool inside(XY q) const { return q.x >= clip_.x0 && q.x <= clip_.x1 && q.y >= clip_.y0 && q.y <= clip_.y1; }

  // Liang-Barsky: the part of a -> b inside the rectangle, as parameters t0 <= t1 along the segment.
  bool clip_segment(XY a, XY b, double& t0, double& t1) const {
    t0 = 0.0;
    t1 = 1.0;
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x - clip_.x0, clip_.x1 - a.x, a.y - clip_.y0, clip_.y1 - a.y};
    for (int k = 0; k < 4; ++k) {
      if (p[k] == 0.0) {
        if (q[k] < 0.0) return false;
        continue;
      }
      const double t = q[k] / p[k];
      if (p[k] < 0.0) {
        t0 = std::max(t0, t);
      } else {
        t1 = std::min(t1, t);
      }
      if (t0 > t1) return false;
    }
    return true;
  }

  void append_clipped(XY a, XY b) {
    double t0, t1;
    if (!clip_segment(a, b, t0, t1) || t1 <= t0) {
      close();
      return;
    }
    auto at = [&](double t) { return XY{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; };
    if (t0 > 0.0 || piece_.empty()) {
      close();
      piece_.push_back(t0 > 0.0 ? at(t0) : a);
    }
    piece_.push_back(t1 < 1.0 ? at(t1) : b);
    if (t1 < 1.0) close();
  }

  const ProjectionProjector& p_;
  Box clip_;
  double jump_;
  std::vector<ProjectedLineOverlay>& out_;
  std::vector<XY> piece_;
  XY prev_{};
  bool has_prev_ = false;
  Rgba color_;
  std::uint32_t width_ = 1;
  LineOverlayRole role_ = LineOverlayRole::Generic;
};

// Feeds a polyline with each segment subdivided into steps no longer than `step` degrees.
template <typename Push>
void densified(const LonLatLine& line, double step, Push push) {
  if (line.empty()) return;
  push(line[0].x, line[0].y);
  for (std::size_t i = 1; i < line.size(); ++i) {
    const XY a = line[i - 1];
    const XY b = line[i];
    if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) {
      push(b.x, b.y);
      continue;
    }
    const double l1 = wrap180(a.x);
    double dl = wrap180(b.x) - l1;
    if (dl > 180.0) dl -= 360.0;
    if (dl < -180.0) dl += 360.0;
    const double dp = b.y - a.y;
    const double kk = std::ceil(std::max(std::fabs(dl), std::fabs(dp)) / step);
    // Bounded: a segment is at most 360 degrees long.
    const int k = std::max(1, static_cast<int>(std::min(kk, 1e6)));
    for (int j = 1; j <= k; ++j) push(wrap180(l1 + dl * j / k), a.y + dp * j / k);
  }
}

// One Sutherland-Hodgman step: the part of a ring on one side of the line x = edge (or y = edge).
std::vector<XY> clip_half(const std::vector<XY>& in, double edge, bool keep_above, bool on_y) {
  std::vector<XY> out;
  if (in.empty()) return out;
  auto coord = [on_y](const XY& q) { return on_y ? q.y : q.x; };
  auto inside = [&](const XY& q) { return keep_above ? coord(q) >= edge : coord(q) <= edge; };
  XY prev = in.back();
  bool prev_in = inside(prev);
  for (const XY& cur : in) {
    const bool cur_in = inside(cur);
    if (cur_in != prev_in) {
      const double t = (edge - coord(prev)) / (coord(cur) - coord(prev));
      const XY cut{prev.x + (cur.x - prev.x) * t, prev.y + (cur.y - prev.y) * t};
      out.push_back(on_y ? XY{cut.x, edge} : XY{edge, cut.y});
    }
    if (cur_in) out.push_back(cur);
    prev = cur;
    prev_in = cur_in;
  }
  return out;
}

// Clips a ring (u = longitude east of the central meridian, unwrapped; v = latitude) to
// lo <= u <= hi.
std::vector<XY> clip_strip(const std::vector<XY>& ring, double lo, double hi) {
  return clip_half(clip_half(ring, lo, true, false), hi, false, false);
}

// Clips a projected ring to a rectangle. Inside the rectangle the ring covers exactly what it
// covered before (the even-odd count of every point there is kept), while its edges far outside
// (a ring wrapped around the whole projection, or reaching towards a pole that projects to
// infinity) collapse onto the rectangle's border, so the scanline fill never walks them.
std::vector<XY> clip_to_box(const std::vector<XY>& ring, const Box& b) {
  auto r = clip_half(ring, b.x0, true, false);
  r = clip_half(r, b.x1, false, false);
  r = clip_half(r, b.y0, true, true);
  return clip_half(r, b.y1, false, true);
}

double ring_area(const std::vector<XY>& r) {
  double a = 0.0;
  for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++) a += (r[j].x + r[i].x) * (r[j].y - r[i].y);
  return std::fabs(a) / 2.0;
}

// Projects a densified ring. A ring that crosses the projection's seam (180 degrees from the
// central meridian) is cut there into pieces that each stay on one side, so no edge of a filled
// ring runs across the whole frame.
void project_ring(const std::vector<XY>& lonlat, const ProjectionProjector& p,
                  std::vector<std::vector<XY>>& out) {
  std::vector<XY> unwrapped;
  unwrapped.reserve(lonlat.size());
  double u = 0.0;
  double prev_lon = 0.0;
  double umin = INFINITY, umax = -INFINITY;
  for (const XY& q : lonlat) {
    if (!std::isfinite(q.x) || !std::isfinite(q.y)) continue;
    u = unwrapped.empty() ? wrap180(q.x - p.lambda0) : u + wrap180(q.x - prev_lon);
    prev_lon = q.x;
    unwrapped.push_back(XY{u, q.y});
    umin = std::min(umin, u);
    umax = std::max(umax, u);
  }
  if (unwrapped.empty()) return;
  auto project_piece = [&](const std::vector<XY>& piece, double shift) {
    std::vector<XY> lonlat(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) lonlat[i] = XY{p.lambda0 + piece[i].x + shift, piece[i].y};
    std::vector<XY> projected = project_points(p, lonlat);
    std::erase_if(projected, [](const XY& q) { return !std::isfinite(q.x) || !std::isfinite(q.y); });
    if (!projected.empty()) out.push_back(std::move(projected));
  };
  constexpr double kEdge = 180.0 - 1e-7;
  if (umin > -kEdge && umax < kEdge) {
    project_piece(unwrapped, 0.0);
    return;
  }
  // Copies shifted by whole turns, each clipped to the strip around the central meridian.
  const int first = static_cast<int>(std::floor((umin + 180.0) / 360.0));
  const int last = static_cast<int>(std::floor((umax + 180.0) / 360.0));
  for (int k = std::max(first, -3); k <= std::min(last, 3); ++k) {
    const double shift = -360.0 * k;
    std::vector<XY> moved = unwrapped;
    for (auto& q : moved) q.x += shift;
    auto piece = clip_strip(moved, -kEdge, kEdge);
    if (piece.size() >= 3) project_piece(piece, 0.0);
  }
}

// A latitude band and a range of longitudes east of the central meridian that hold every point
// projecting into a rectangle of the projected plane: a cheap test that passes over basemap lines
// and rings lying wholly elsewhere on the globe without projecting them. Found by inverting a lattice
// over the rectangle and widening the extremes by the largest step between lattice neighbours (the
// geography between two samples lies within that of them) plus half a degree. Near a pole, or where
// the rectangle reaches the projection's seam, every longitude counts.
class GeoWindow {
 public:
  GeoWindow(const ProjectionProjector& p, const Box& r) : lambda0_(p.lambda0) {
    constexpr int kN = 24;
    double lat[kN + 1][kN + 1], dl[kN + 1][kN + 1];
    bool ok[kN + 1][kN + 1];
    double step_lat = 0.0, step_dl = 0.0;
    for (int a = 0; a <= kN; ++a) {
      for (int b = 0; b <= kN; ++b) {
        double la = 0.0, lo = 0.0;
        const double x = r.x0 + (r.x1 - r.x0) * b / kN, y = r.y0 + (r.y1 - r.y0) * a / kN;
        ok[a][b] = p.inverse(x, y, la, lo) && std::isfinite(la) && std::isfinite(lo);
        if (!ok[a][b]) continue;
        lat[a][b] = la;
        dl[a][b] = wrap180(lo - lambda0_);
        valid_ = true;
        lat0_ = std::min(lat0_, la), lat1_ = std::max(lat1_, la);
        dl0_ = std::min(dl0_, dl[a][b]), dl1_ = std::max(dl1_, dl[a][b]);
        for (const auto& [pa, pb] : {std::pair{a - 1, b}, std::pair{a, b - 1}}) {
          if (pa < 0 || pb < 0 || !ok[pa][pb]) continue;
          step_lat = std::max(step_lat, std::fabs(la - lat[pa][pb]));
          step_dl = std::max(step_dl, std::fabs(dl[a][b] - dl[pa][pb]));
        }
      }
    }
    lat0_ -= step_lat + 0.5, lat1_ += step_lat + 0.5;
    dl0_ -= step_dl + 0.5, dl1_ += step_dl + 0.5;
    all_longitudes_ = lat0_ <= -80.0 || lat1_ >= 80.0 || dl0_ <= -179.0 || dl1_ >= 179.0;
  }

  // Whether a polyline or ring (longitude, latitude) may reach the rectangle. Its segments are
  // densified along straight lines in longitude and latitude, which stay within its vertices' box.
  bool may_reach(const LonLatLine& line) const {
    if (!valid_) return true;
    double la0 = INFINITY, la1 = -INFINITY, d0 = INFINITY, d1 = -INFINITY;
    for (const XY& q : line) {
      if (!std::isfinite(q.x) || !std::isfinite(q.y)) return true;
      la0 = std::min(la0, q.y), la1 = std::max(la1, q.y);
      const double d = wrap180(q.x - lambda0_);
      d0 = std::min(d0, d), d1 = std::max(d1, d);
    }
    if (la1 < lat0_ || la0 > lat1_) return false;
    // A line reaching both sides of the seam may run the long way round: kept.
    if (all_longitudes_ || d1 - d0 > 180.0) return true;
    return !(d1 < dl0_ || d0 > dl1_);
  }

 private:
  double lambda0_;
  bool valid_ = false;
  bool all_longitudes_ = false;
  double lat0_ = INFINITY, lat1_ = -INFINITY, dl0_ = INFINITY, dl1_ = -INFINITY;
};

struct ScopeConstants {
  double line_step;
  double polygon_step;
  bool graticule;
  double parallel_lo, parallel_hi, spacing, sample;
  Rgba graticule_color;
};

ScopeConstants scope_constants(BasemapScope s) {
  switch (s) {
    case BasemapScope::Conus:
      return {0.65, 1.0, false, 0, 0, 0, 0, {}};
    case BasemapScope::Broad:
      return {0.9, 1.5, true, -60, 80, 20, 1, Rgba{42, 52, 66, 24}};
    case BasemapScope::Global:
      return {1.25, 2.0, true, -60, 60, 30, 2, Rgba{42, 52, 66, 30}};
  }
  return {0.65, 1.0, false, 0, 0, 0, 0, {}};
}

// The basemap of a frame (its lines and polygon fills) depends on the projection, the frame, the
// margins and the style, never on the field: the maps of one domain share it, and so does every later
// call over the same domain. A few are kept, keyed by the bytes of everything that goes into them.
// A basemap is built once: builds that want it meanwhile wait for the one building it. A CONUS
// basemap holds a few megabytes.
struct Basemap {
  std::vector<ProjectedLineOverlay> lines;
  std::vector<ProjectedPolygonFill> polygons;
};

SharedBuildCache<Basemap> g_basemaps(8);

template <class T>
void put_key(std::vector<std::uint8_t>& key, const T& v) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  key.insert(key.end(), b, b + sizeof(T));
}

void put_projector(std::vector<std::uint8_t>& key, const ProjectionProjector& p) {
  const auto& l = p.lambert;
  for (double d : {p.lambda0, p.n, p.a, p.rho0, p.k, p.radius, l.n, l.f, l.rho0, l.lambda0,
                   l.standard_parallel_1, l.standard_parallel_2, l.central_longitude, l.origin_latitude,
                   l.radius})
    put_key(key, d);
  for (int v : {int(p.kind), int(p.form), int(p.south)}) put_key(key, v);
}

std::vector<std::uint8_t> basemap_key(const ProjectionProjector& p, const ProjectedExtent& e,
                                      const ProjectedMapOptions& o, bool graticule, bool counties) {
  std::vector<std::uint8_t> key;
  const auto& l = p.lambert;
  for (double d : {p.lambda0, p.n, p.a, p.rho0, p.k, p.radius, l.n, l.f, l.rho0, l.lambda0,
                   l.standard_parallel_1, l.standard_parallel_2, l.central_longitude, l.origin_latitude,
                   l.radius, e.x_min, e.x_max, e.y_min, e.y_max, o.line_margin_fraction,
                   o.polygon_margin_fraction})
    put_key(key, d);
  for (int v : {int(p.kind), int(p.form), int(p.south), int(o.basemap_scope), int(o.basemap_style),
                int(graticule), int(counties)})
    put_key(key, v);
  // The folders the layers come from, each as its length and bytes (an unset one as -1).
  const auto& f = o.basemap_folders;
  for (const auto* folder : {&f.basemap_dir, &f.assets_dir, &f.home}) {
    if (!*folder) {
      put_key(key, std::int64_t{-1});
      continue;
    }
    const auto& text = (*folder)->native();
    put_key(key, static_cast<std::int64_t>(text.size()));
    key.insert(key.end(), text.begin(), text.end());
  }
  return key;
}

// Indices of `count` items, the largest first (ties in their order): a few long coastlines would
// otherwise start last, on one thread, after every short line has been done.
template <class Size>
std::vector<std::size_t> largest_first(std::size_t count, Size size_of) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return size_of(a) > size_of(b); });
  return order;
}

}  // namespace

void release_unheld_grid_points() {
  g_grid_points.drop_unheld();
}

double GeographicBounds::eastward_span() const {
  const double w = wrap180(west);
  double e = wrap180(east);
  if (e < w) e += 360.0;
  return e - w;
}

bool GeographicBounds::longitudinally_global() const {
  return std::fabs(east - west) >= 359.0 || eastward_span() >= 359.0;
}

bool GeographicBounds::contains(double lat, double lon) const {
  if (!std::isfinite(lat) || !std::isfinite(lon) || lat < south || lat > north) return false;
  if (longitudinally_global()) return true;
  const double w = wrap180(west);
  const double e = wrap180(east);
  const double l = wrap180(lon);
  if (e >= w) return w <= l && l <= e;
  return l >= w || l <= e;
}

ProjectedExtent pad_to_aspect(ProjectedExtent e, double pad_fraction, double aspect) {
  const double pad = std::max(pad_fraction, 0.0);
  double w = e.x_max - e.x_min;
  double h = e.y_max - e.y_min;
  e.x_min -= w * pad / 2.0;
  e.x_max += w * pad / 2.0;
  e.y_min -= h * pad / 2.0;
  e.y_max += h * pad / 2.0;
  const double a = std::max(aspect, 1e-6);
  w = e.x_max - e.x_min;
  h = e.y_max - e.y_min;
  if (w / std::max(h, 1e-12) > a) {
    const double grow = (w / a - h) / 2.0;
    e.y_min -= grow;
    e.y_max += grow;
  } else {
    const double grow = (a * h - w) / 2.0;
    e.x_min -= grow;
    e.x_max += grow;
  }
  return e;
}

std::expected<ProjectedDomain, std::string_view> build_projected_domain(std::span<const float> lat,
                                                                        std::span<const float> lon,
                                                                        const ProjectedMapOptions& options) {
  if (lat.size() != lon.size()) return std::unexpected("lat/lon arrays must have the same length");
  if (lat.empty() && !placed_by_lattice(options)) return std::unexpected("lat/lon arrays must not be empty");
  auto p = resolve_projector(lat, lon, options);
  if (!p) return std::unexpected(p.error());
  // Not asking: its callers have no way to tell a stop from a grid that misses the frame. (A shared
  // projection of the points that a stopped map began still ends with the stop.)
  auto domain = project_domain(lat, lon, options, *p, false);
  if (domain) domain->projector = *p;
  return domain;
}

std::optional<GridLattice> native_grid_lattice(std::span<const float> lat, std::span<const float> lon,
                                               const ProjectedMapOptions& options) {
  // The choice project_domain makes, on the same projector, without filling the points.
  if (options.lattice || options.native_grid_columns == 0 || lat.empty() || lat.size() != lon.size())
    return std::nullopt;
  auto p = resolve_projector(lat, lon, options);
  if (!p || p->kind != ProjectionKind::LambertConformal) return std::nullopt;
  return infer_lattice(lat, lon, options.native_grid_columns, *p);
}

namespace {

// Latitude/longitude lines of the scope: parallels, then meridians, sampled densely enough to bend
// with the projection.
void add_graticule(LineBuilder& builder, const ScopeConstants& sc) {
  for (double lat0 = sc.parallel_lo; lat0 <= sc.parallel_hi + 1e-9; lat0 += sc.spacing) {
    builder.start(sc.graticule_color, 1, LineOverlayRole::Generic);
    for (double lo = -180.0; lo <= 180.0 + 1e-9; lo += sc.sample) builder.push(lo, lat0);
    builder.close();
  }
  for (double lon0 = -180.0; lon0 <= 180.0 + 1e-9; lon0 += sc.spacing) {
    builder.start(sc.graticule_color, 1, LineOverlayRole::Generic);
    for (double la = -80.0; la <= 80.0 + 1e-9; la += sc.sample) builder.push(lon0, la);
    builder.close();
  }
}

// The basemap's lines, projected and clipped to `clip`, appended to `out` in the layers' order.
void add_projected_lines(std::vector<ProjectedLineOverlay>& out, const std::vector<StyledLonLatLayer>& lines,
                         const ProjectionProjector& p, const Box& clip, double jump, const GeoWindow& reach,
                         const ScopeConstants& sc) {
  // Every line and ring is projected on its own (thousands of them over CONUS, the larger part of a
  // map's setup): on the worker pool, each into its own slot, the slots joined in the basemap's order
  // so the map is the one a single thread makes. Isolated: a thread waiting here takes none of a
  // caller's other work (a map render of the same loop, which would replace its thread's caches).
  std::vector<std::pair<std::size_t, std::size_t>> line_items;
  for (std::size_t l = 0; l < lines.size(); ++l)
    for (std::size_t i = 0; i < lines[l].lines.size(); ++i) line_items.emplace_back(l, i);
  std::vector<std::vector<ProjectedLineOverlay>> line_slots(line_items.size());
  const auto line_order = largest_first(line_items.size(), [&](std::size_t k) {
    return lines[line_items[k].first].lines[line_items[k].second].size();
  });
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, line_items.size(), 8),
        [&](const tbb::blocked_range<std::size_t>& r) {
          corvane_core::stop_if_interrupted();
          for (std::size_t at = r.begin(); at != r.end(); ++at) {
            const std::size_t k = line_order[at];
            const auto& layer = lines[line_items[k].first];
            const auto& line = layer.lines[line_items[k].second];
            if (!reach.may_reach(line)) continue;
            LineBuilder own(p, clip, jump, line_slots[k]);
            std::vector<XY> dense;
            dense.reserve(line.size());
            densified(line, sc.line_step, [&](double lo, double la) { dense.push_back(XY{lo, la}); });
            own.start(layer.color, layer.width, layer.role);
            for (const XY& q : project_points(p, dense)) own.push_projected(q.x, q.y);
            own.close();
          }
        });
  });
  std::size_t line_count = out.size();
  for (const auto& slot : line_slots) line_count += slot.size();
  out.reserve(line_count);
  for (auto& slot : line_slots)
    for (auto& piece : slot) out.push_back(std::move(piece));
}

// The basemap's polygons, projected and clipped to the polygon rectangle `prect`, appended to `out`
// as one fill per polygon.
void add_projected_polygons(std::vector<ProjectedPolygonFill>& out,
                            const std::vector<StyledLonLatPolygonLayer>& polys, const ProjectionProjector& p,
                            const Box& prect, const GeoWindow& reach, const ScopeConstants& sc) {
  // Rings are chosen by the frame, not by the domain's geographic window, so land and lakes in the
  // padding around the window are filled: a ring is passed over when its geographic box misses the
  // frame's (a ring covering a point of the frame holds that point in its box), and otherwise kept
  // when its projected box meets the polygon rectangle, clipped to it.
  // By ring, not by polygon: one land polygon can hold most of the rings of a frame.
  struct RingItem {
    std::size_t layer, polygon, ring;
  };
  std::vector<RingItem> ring_items;
  for (std::size_t l = 0; l < polys.size(); ++l)
    for (std::size_t i = 0; i < polys[l].polygons.size(); ++i)
      for (std::size_t r = 0; r < polys[l].polygons[i].size(); ++r) ring_items.push_back(RingItem{l, i, r});
  std::vector<std::vector<std::vector<XY>>> ring_slots(ring_items.size());
  const auto ring_order = largest_first(ring_items.size(), [&](std::size_t k) {
    return polys[ring_items[k].layer].polygons[ring_items[k].polygon][ring_items[k].ring].size();
  });
  auto project_one_ring = [&](std::size_t k) {
    const RingItem& item = ring_items[k];
    const auto& ring = polys[item.layer].polygons[item.polygon][item.ring];
    if (!reach.may_reach(ring)) return;
    std::vector<XY> dense;
    dense.reserve(ring.size());
    densified(ring, sc.polygon_step, [&](double lo, double la) { dense.push_back(XY{lo, la}); });
    std::vector<std::vector<XY>> pieces;
    project_ring(dense, p, pieces);
    for (auto& piece : pieces) {
      Box box;
      for (const auto& q : piece) box.add(q.x, q.y);
      if (box.x1 < prect.x0 || box.x0 > prect.x1 || box.y1 < prect.y0 || box.y0 > prect.y1) continue;
      if (box.x0 < prect.x0 || box.x1 > prect.x1 || box.y0 < prect.y0 || box.y1 > prect.y1) {
        piece = clip_to_box(piece, prect);
        // Nothing of it inside the rectangle: only a degenerate run along the border is left.
        if (piece.size() < 3 || !(ring_area(piece) > 1e-12 * (prect.x1 - prect.x0) * (prect.y1 - prect.y0)))
          continue;
      }
      ring_slots[k].push_back(std::move(piece));
    }
  };
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ring_items.size(), 4),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        corvane_core::stop_if_interrupted();
                        for (std::size_t at = r.begin(); at != r.end(); ++at) project_one_ring(ring_order[at]);
                      });
  });
  // A polygon's rings, in their order, make one fill; a polygon none of whose rings reach the frame
  // makes none.
  for (std::size_t k = 0; k < ring_items.size();) {
    const RingItem& first = ring_items[k];
    const auto& layer = polys[first.layer];
    ProjectedPolygonFill fill{{}, layer.color, layer.role};
    for (; k < ring_items.size() && ring_items[k].layer == first.layer && ring_items[k].polygon == first.polygon;
         ++k)
      for (auto& piece : ring_slots[k]) fill.rings.push_back(std::move(piece));
    if (!fill.rings.empty()) out.push_back(std::move(fill));
  }
}

}  // namespace

bool map_shows_county_lines(ProductVisualMode mode, const RenderSettings& settings, bool contours_alone_possible) {
  auto shows = [&](ProductVisualMode m) {
    auto presentation = RenderPresentation::for_mode_with_style(m, settings.plot_style);
    presentation.linework = settings.linework;
    return presentation.linework_style(LineOverlayRole::County, Rgba{}, 1).visible;
  };
  return shows(mode) || (contours_alone_possible && shows(ProductVisualMode::OverlayAnalysis));
}

bool map_shows_county_lines(const MapRenderRequest& request, const RenderSettings& settings) {
  return map_shows_county_lines(is_contour_only(request) ? ProductVisualMode::OverlayAnalysis : request.visual_mode,
                                settings);
}

std::expected<ProjectedMap, std::string_view> build_projected_map_with_options(
    std::span<const float> lat, std::span<const float> lon, const ProjectedMapOptions& options) try {
  if (lat.size() != lon.size()) return std::unexpected("lat/lon arrays must have the same length");
  if (lat.empty() && !placed_by_lattice(options)) return std::unexpected("lat/lon arrays must not be empty");
  auto p = resolve_projector(lat, lon, options);
  if (!p) return std::unexpected(p.error());
  // The projection of millions of grid points and of the basemap ask for Ctrl-C as they go.
  auto domain = project_domain(lat, lon, options, *p, true);
  if (!domain) return std::unexpected(domain.error());
  ProjectedMap map;
  map.x = std::move(domain->x);
  map.y = std::move(domain->y);
  map.extent = domain->extent;
  map.projector = *p;
  map.local_frame = options.local_frame;
  if (options.basemap_style == BasemapStyle::None) return map;

  const auto& e = map.extent;
  const double W = e.x_max - e.x_min;
  const double H = e.y_max - e.y_min;
  const double m = std::max(options.line_margin_fraction, 0.0) / 2.0;
  const Box clip{e.x_min - W * m, e.x_max + W * m, e.y_min - H * m, e.y_max + H * m};
  const double jump = 0.3 * std::max({clip.x1 - clip.x0, clip.y1 - clip.y0, 1.0});
  const auto sc = scope_constants(options.basemap_scope);
  const bool graticule = sc.graticule && options.graticule;
  // Only the CONUS lines have counties; a frame without them is a basemap of its own in the cache, so
  // a later map of the same frame that shows them gets them.
  const bool counties =
      options.basemap_scope == BasemapScope::Conus && (options.county_lines || options.local_frame);
  const auto kept =
      g_basemaps.get(basemap_key(*p, e, options, graticule, counties), [&]() -> std::shared_ptr<const Basemap> {
        auto made = std::make_shared<Basemap>();
        if (graticule) {
          LineBuilder builder(*p, clip, jump, made->lines);
          add_graticule(builder, sc);
        }
        const BasemapStyle style = options.basemap_style;
        const auto& folders = options.basemap_folders;
        const GeoWindow reach(*p, clip);
        const double q = std::max(options.polygon_margin_fraction, 0.0) / 2.0;
        const Box prect{e.x_min - W * q, e.x_max + W * q, e.y_min - H * q, e.y_max + H * q};
        // The frame's sets (the county lines, the other lines, the polygons) read and projected side
        // by side, each into its own list, then joined in the order one after the other makes: the
        // county lines first, under the rest. Each set is let go once projected, unless a hold keeps
        // it for the next frame (BasemapSetsHeld).
        std::vector<ProjectedLineOverlay> county_lines, lines;
        tbb::parallel_invoke(
            [&] {
              if (counties)
                add_projected_lines(county_lines, *load_styled_us_county_features_for(style, folders), *p,
                                    clip, jump, reach, sc);
            },
            [&] {
              const auto held = options.basemap_scope == BasemapScope::Conus
                                    ? load_styled_conus_features_without_counties_for(style, folders)
                                : options.basemap_scope == BasemapScope::Broad
                                    ? load_styled_broad_features_for(style, folders)
                                    : load_styled_global_features_for(style, folders);
              add_projected_lines(lines, *held, *p, clip, jump, reach, sc);
            },
            [&] {
              const auto held = options.basemap_scope == BasemapScope::Conus
                                    ? load_styled_conus_polygons_for(style, folders)
                                : options.basemap_scope == BasemapScope::Broad
                                    ? load_styled_broad_polygons_for(style, folders)
                                    : load_styled_global_polygons_for(style, folders);
              add_projected_polygons(made->polygons, *held, *p, prect, reach, sc);
            });
        made->lines.reserve(made->lines.size() + county_lines.size() + lines.size());
        for (auto* part : {&county_lines, &lines})
          for (auto& piece : *part) made->lines.push_back(std::move(piece));
        return made;
      });
  // Shared, not copied: the frame's basemap stays in the cache's one copy while maps use it.
  map.line_overlays = SharedList<ProjectedLineOverlay>(
      std::shared_ptr<const std::vector<ProjectedLineOverlay>>(kept, &kept->lines));
  map.polygon_fills = SharedList<ProjectedPolygonFill>(
      std::shared_ptr<const std::vector<ProjectedPolygonFill>>(kept, &kept->polygons));
  return map;
} catch (const corvane_core::Interrupted&) {
  return std::unexpected(corvane_core::kInterruptedReason);
}

void clip_inverse_fill_to_frame(ProjectedMap& map) {
  if (!map.projection || !map.projection->clip_bounds || !map.projection->central_longitude ||
      !std::holds_alternative<projection_spec::PlateCarree>(map.projection->spec.value))
    return;
  const auto& e = map.extent;
  if (!std::isfinite(e.x_min) || !std::isfinite(e.x_max) || !std::isfinite(e.y_min) ||
      !std::isfinite(e.y_max))
    return;
  auto& clip = *map.projection->clip_bounds;
  clip.south = std::min(clip.south, std::max(e.y_min, -90.0));
  clip.north = std::max(clip.north, std::min(e.y_max, 90.0));
  // Plate carree x is degrees east of the central longitude.
  if (e.x_max - e.x_min < 359.0) {
    const double lon0 = *map.projection->central_longitude;
    clip.west = wrap180(lon0 + e.x_min);
    clip.east = wrap180(lon0 + e.x_max);
  }
}

void apply_projected_map(MapRenderRequest& request, const ProjectedMap& map) {
  request.projection = map.projection;
  request.projected_domain = ProjectedDomain{map.x, map.y, map.extent, map.projector};
  request.local_frame = map.local_frame;
  request.line_overlays = map.line_overlays;
  request.polygon_fills = map.polygon_fills;
}

void apply_projected_map(MapRenderRequest& request, ProjectedMap&& map) {
  request.projection = std::move(map.projection);
  request.projected_domain = ProjectedDomain{std::move(map.x), std::move(map.y), map.extent, map.projector};
  request.local_frame = map.local_frame;
  request.line_overlays = std::move(map.line_overlays);
  request.polygon_fills = std::move(map.polygon_fills);
}

}  // namespace corvane_render
