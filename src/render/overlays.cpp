#include "render/overlays.hpp"

#include "core/interrupt.hpp"
#include "render/bands.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <limits>
#include <unordered_set>

namespace corvane_render::overlays {

namespace {

constexpr std::size_t kMaxStreamlineSteps = 1'000'000;

struct Vec2 {
  double x, y;
};
Vec2 operator+(Vec2 a, Vec2 b) {
  return {a.x + b.x, a.y + b.y};
}
Vec2 operator-(Vec2 a, Vec2 b) {
  return {a.x - b.x, a.y - b.y};
}
Vec2 operator*(double s, Vec2 a) {
  return {s * a.x, s * a.y};
}

// Unit geographic north on the canvas (y down) at station `at` of a layer's projected north steps;
// none where the step is missing or could not be projected (that station draws nothing).
template <class Overlay>
std::optional<Vec2> canvas_north(const Overlay& o, std::size_t at) {
  if (at >= o.north_x.size() || at >= o.north_y.size()) return std::nullopt;
  const double gx = o.north_x[at] * o.pixels_per_unit_x;
  const double gy = -o.north_y[at] * o.pixels_per_unit_y;
  const double len = std::hypot(gx, gy);
  if (!std::isfinite(len) || !(len > 0.0)) return std::nullopt;
  return Vec2{gx / len, gy / len};
}

void line(CanvasRef canvas, Rgba color, std::uint32_t width, Vec2 a, Vec2 b) {
  draw_line_aa_width(canvas, color, width, a.x, a.y, b.x, b.y);
}

bool in_frame(const LayerFrame& frame, double x, double y) {
  const double fx = x - frame.x;
  const double fy = y - frame.y;
  return fx >= 0.0 && fx < static_cast<double>(frame.w) && fy >= 0.0 && fy < static_cast<double>(frame.h);
}

// +1 when increasing the grid coordinate moves the canvas position in the positive canvas direction
// (x right, y down), -1 when it moves the other way; probed around the grid's middle.
double axis_sign(const GridToCanvas& to_canvas, std::size_t nx, std::size_t ny, bool rows) {
  const double cx = std::floor((static_cast<double>(nx) - 1.0) / 2.0);
  const double cy = std::floor((static_cast<double>(ny) - 1.0) / 2.0);
  const double bx = rows ? cx : std::max(0.0, cx - 0.5);
  const double by = rows ? std::max(0.0, cy - 0.5) : cy;
  const double ex = rows ? cx : std::min(static_cast<double>(nx) - 1.0, bx + 1.0);
  const double ey = rows ? std::min(static_cast<double>(ny) - 1.0, by + 1.0) : cy;
  const auto a = to_canvas(bx, by);
  const auto b = to_canvas(ex, ey);
  if (!a || !b) {
    return rows ? -1.0 : 1.0;  // the stretched layout: columns right, rows up
  }
  const double d = rows ? b->second - a->second : b->first - a->first;
  if (!(std::abs(d) > 0.0)) {
    return rows ? -1.0 : 1.0;
  }
  return d > 0.0 ? 1.0 : -1.0;
}

}  // namespace

void draw_barbs(CanvasRef canvas, const LayerFrame& frame, const BarbOverlay& o,
                std::span<const ProjectedPixel> pixels, const MaskTest& mask) {
  if (o.nx == 0 || o.ny == 0 || frame.w == 0 || frame.h == 0) {
    return;
  }
  const std::size_t sx = std::max<std::size_t>(o.stride_x, 1);
  const std::size_t sy = std::max<std::size_t>(o.stride_y, 1);
  const double L = o.length_px;
  const double g = std::max(0.16 * L, 2.0);
  const double margin = 4.0 * std::max<std::uint32_t>(o.width, 1) + std::max(L, 0.0) + 2.0;
  const double w1 = static_cast<double>(frame.w) - 1.0;
  const double h1 = static_cast<double>(frame.h) - 1.0;
  // Grid points that land on one pixel get one barb: a latitude/longitude grid's pole row projects
  // to a single point on a polar map (a starburst of every column's barb otherwise), and a global
  // grid's repeated seam column falls on its first one.
  std::unordered_set<std::uint64_t> stations;
  const bool turned = !o.north_x.empty() || !o.north_y.empty();
  const std::size_t station_cols = (o.nx + sx - 1) / sx;
  for (std::size_t row = 0; row < o.ny; row += sy) {
    for (std::size_t col = 0; col < o.nx; col += sx) {
      const std::size_t k = row * o.nx + col;
      if (k >= o.u.size() || k >= o.v.size()) {
        continue;
      }
      double x;
      double y;
      if (!pixels.empty()) {
        if (k >= pixels.size() || !pixels[k].usable) {
          continue;
        }
        x = pixels[k].x;
        y = pixels[k].y;
        if (!(x >= 0.0 && x < static_cast<double>(frame.w) && y >= 0.0 && y < static_cast<double>(frame.h))) {
          continue;
        }
      } else {
        x = static_cast<double>(col) / static_cast<double>(std::max<std::size_t>(o.nx - 1, 1)) * w1;
        y = (1.0 - static_cast<double>(row) / static_cast<double>(std::max<std::size_t>(o.ny - 1, 1))) * h1;
      }
      if (mask && !mask(x, y)) {
        continue;
      }
      if (!(x >= margin && x <= w1 - margin && y >= margin && y <= h1 - margin)) {
        continue;
      }
      const double u = o.u[k];
      const double v = o.v[k];
      if (!std::isfinite(u) || !std::isfinite(v)) {
        continue;
      }
      // Unit north and east on the canvas (y down) at the station; east is north turned a quarter
      // clockwise, so the wind is turned by the angle between the canvas's up and geographic north.
      Vec2 north{0.0, -1.0};
      if (turned) {
        const auto step = canvas_north(o, (row / sy) * station_cols + col / sx);
        if (!step) {
          continue;
        }
        north = *step;
      }
      // Positions inside the frame: both fit in 32 bits.
      const auto station =
          (std::uint64_t(std::uint32_t(std::lround(x))) << 32) | std::uint32_t(std::lround(y));
      if (!stations.insert(station).second) {
        continue;
      }
      const double speed = std::sqrt(u * u + v * v);
      if (!std::isfinite(speed)) {
        continue;  // components near the largest double: no direction can be taken from them
      }
      const Vec2 s{x + frame.x, y + frame.y};
      if (speed < 2.5) {
        draw_circle_fill_aa(canvas, o.color, s.x, s.y, 2.0);
        continue;
      }
      // d points from the station into the wind (canvas y grows downward); n is the feather side.
      // Without a projection north is straight up and east to the right, and d is (-u, v) / speed.
      const Vec2 east{-north.y, north.x};
      const Vec2 d = turned ? Vec2{-(u * east.x + v * north.x) / speed, -(u * east.y + v * north.y) / speed}
                            : Vec2{-u / speed, v / speed};
      const Vec2 n{-d.y, d.x};
      line(canvas, o.color, o.width, s, s + L * d);
      double q = 5.0 * std::floor((speed + 2.5) / 5.0);
      double t = L;
      // However large a finite speed, a barb carries at most this many pennants and barbs (2000 in
      // pennants): past that the count would only grow the loops, never say more.
      constexpr int kMaxElements = 40;
      int elements = 0;
      while (q >= 50.0 && elements < kMaxElements) {
        const Vec2 b = s + t * d;
        const Vec2 p1 = b + (0.4 * L) * n - (0.125 * L) * d;
        const Vec2 p2 = b - (0.25 * L) * d;
        line(canvas, o.color, o.width + 1, b, p1);
        line(canvas, o.color, o.width + 1, p1, p2);
        line(canvas, o.color, o.width + 1, p2, b);
        q -= 50.0;
        t -= 0.25 * L + g;
        ++elements;
      }
      while (q >= 10.0 && elements < kMaxElements) {
        const Vec2 b = s + t * d;
        line(canvas, o.color, o.width, b, b + (0.4 * L) * n + (0.125 * L) * d);
        q -= 10.0;
        t -= g;
        ++elements;
      }
      if (q >= 5.0 && elements < kMaxElements) {
        if (std::abs(t - L) <= 1e-6) {
          t = L - 1.5 * g;  // a lone half barb sits inside the tip
        }
        const Vec2 b = s + t * d;
        line(canvas, o.color, o.width, b, b + (0.2 * L) * n + (0.0625 * L) * d);
      }
    }
  }
}

void station_north_steps(const ProjectionProjector& projector, std::span<const float> lat,
                         std::span<const float> lon, std::size_t nx, std::size_t ny, std::size_t stride_x,
                         std::size_t stride_y, std::vector<double>& north_x, std::vector<double>& north_y,
                         std::size_t first_col, std::size_t first_row) {
  north_x.clear();
  north_y.clear();
  const std::size_t sx = std::max<std::size_t>(stride_x, 1);
  const std::size_t sy = std::max<std::size_t>(stride_y, 1);
  if (nx == 0 || ny == 0 || nx > lat.size() / ny || lat.size() != lon.size() || first_col >= nx ||
      first_row >= ny) {
    return;
  }
  // A hundredth of a degree: far below any grid's spacing, far above the projection's rounding.
  constexpr double kStep = 0.01;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t cols = (nx - first_col + sx - 1) / sx;
  const std::size_t rows = (ny - first_row + sy - 1) / sy;
  north_x.assign(cols * rows, nan);
  north_y.assign(cols * rows, nan);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t k = (first_row + r * sy) * nx + first_col + c * sx;
      const double la = lat[k];
      const double lo = lon[k];
      // The step stays on the globe: at a pole there is no north to point to.
      if (!std::isfinite(la) || !std::isfinite(lo) || !(la + kStep <= 90.0) || !(la >= -90.0)) {
        continue;
      }
      const auto a = projector.project(la, lo);
      const auto b = projector.project(la + kStep, lo);
      const double dx = b.first - a.first;
      const double dy = b.second - a.second;
      if (std::isfinite(dx) && std::isfinite(dy) && (dx != 0.0 || dy != 0.0)) {
        north_x[r * cols + c] = dx;
        north_y[r * cols + c] = dy;
      }
    }
  }
}

std::vector<std::pair<double, double>> trace_streamline(const StreamlineOverlay& o,
                                                        const GridToCanvas& to_canvas, double gx, double gy,
                                                        double direction,
                                                        std::optional<std::pair<double, double>> canvas_north) {
  std::vector<std::pair<double, double>> path;
  if (o.max_steps == 0 || o.nx == 0 || o.ny == 0 || o.nx > std::numeric_limits<std::size_t>::max() / o.ny) {
    return path;
  }
  // A trace that cannot move draws nothing, and no trace runs longer than kMaxStreamlineSteps: a
  // closed circulation would otherwise go round for as many steps as the request asks.
  if (!std::isfinite(o.step_length) || !(o.step_length > 0.0)) {
    return path;
  }
  const std::size_t max_steps = std::min(o.max_steps, kMaxStreamlineSteps);
  const std::size_t n = o.nx * o.ny;
  if (o.u.size() < n || o.v.size() < n) {
    return path;
  }
  // u and v are east and north components; the grid's columns and rows may run either way on the
  // canvas (extracted fields are north-up: row 0 is the northern edge), so each grid step takes the
  // sign that moves the trace the way the wind blows on the map.
  const double col_sign = axis_sign(to_canvas, o.nx, o.ny, false);
  const double row_sign = -axis_sign(to_canvas, o.nx, o.ny, true);
  const double max_x = static_cast<double>(o.nx - 1);
  const double max_y = static_cast<double>(o.ny - 1);
  // Turned to the map: canvas north and east at the start, and the canvas steps of one grid column
  // (cx) and one grid row (cy) there, whose inverse takes a canvas direction back to the grid.
  Vec2 north{0.0, -1.0}, cx{0.0, 0.0}, cy{0.0, 0.0};
  double det = 0.0;
  if (canvas_north) {
    north = Vec2{canvas_north->first, canvas_north->second};
    const double hx = gx + 0.5 <= max_x ? 0.5 : -0.5, hy = gy + 0.5 <= max_y ? 0.5 : -0.5;
    const auto a = to_canvas(gx, gy), bx = to_canvas(gx + hx, gy), by = to_canvas(gx, gy + hy);
    if (!a || !bx || !by) {
      return path;
    }
    cx = Vec2{(bx->first - a->first) / hx, (bx->second - a->second) / hx};
    cy = Vec2{(by->first - a->first) / hy, (by->second - a->second) / hy};
    det = cx.x * cy.y - cy.x * cx.y;
    if (!std::isfinite(det) || !(std::fabs(det) > 1e-12)) {
      return path;
    }
  }
  const Vec2 east{-north.y, north.x};
  for (std::size_t step = 0; step < max_steps; ++step) {
    if (!std::isfinite(gx) || !std::isfinite(gy)) {
      break;
    }
    const std::size_t x0 = static_cast<std::size_t>(std::clamp(std::floor(gx), 0.0, max_x));
    const std::size_t y0 = static_cast<std::size_t>(std::clamp(std::floor(gy), 0.0, max_y));
    const std::size_t x1 = std::min(x0 + 1, o.nx - 1);
    const std::size_t y1 = std::min(y0 + 1, o.ny - 1);
    const double tx = gx - static_cast<double>(x0);
    const double ty = gy - static_cast<double>(y0);
    const std::size_t k00 = y0 * o.nx + x0, k10 = y0 * o.nx + x1, k01 = y1 * o.nx + x0, k11 = y1 * o.nx + x1;
    const double u00 = o.u[k00], u10 = o.u[k10], u01 = o.u[k01], u11 = o.u[k11];
    const double v00 = o.v[k00], v10 = o.v[k10], v01 = o.v[k01], v11 = o.v[k11];
    if (!std::isfinite(u00) || !std::isfinite(u10) || !std::isfinite(u01) || !std::isfinite(u11) ||
        !std::isfinite(v00) || !std::isfinite(v10) || !std::isfinite(v01) || !std::isfinite(v11)) {
      break;
    }
    const double u0 = u00 + tx * (u10 - u00), v0 = v00 + tx * (v10 - v00);
    const double u1 = u01 + tx * (u11 - u01), v1 = v01 + tx * (v11 - v01);
    const double u = u0 + ty * (u1 - u0);
    const double v = v0 + ty * (v1 - v0);
    const double speed = std::sqrt(u * u + v * v);
    if (!std::isfinite(speed) || speed < o.min_speed || !(speed > 0.0)) {
      break;
    }
    if (canvas_north) {
      const Vec2 w{u * east.x + v * north.x, u * east.y + v * north.y};
      const double sx = (cy.y * w.x - cy.x * w.y) / det;
      const double sy = (cx.x * w.y - cx.y * w.x) / det;
      const double len = std::hypot(sx, sy);
      if (!std::isfinite(len) || !(len > 0.0)) {
        break;
      }
      gx += sx / len * direction * o.step_length;
      gy += sy / len * direction * o.step_length;
    } else {
      gx += col_sign * u / speed * direction * o.step_length;
      gy += row_sign * v / speed * direction * o.step_length;
    }
    if (gx < 0.0 || gy < 0.0 || gx > max_x || gy > max_y) {
      break;
    }
    path.emplace_back(gx, gy);
  }
  return path;
}

void draw_streamline_direction(CanvasRef canvas, const LayerFrame& frame, const StreamlineOverlay& o,
                               const GridToCanvas& to_canvas, const MaskTest& mask, double gx, double gy,
                               double direction, std::optional<std::pair<double, double>> canvas_north) {
  auto p = to_canvas(gx, gy);
  if (!p) {
    return;
  }
  // Whether a point may be drawn to: in the frame and inside the mask. Each point ends one segment
  // and starts the next, so its answer is carried over rather than asked again.
  auto usable = [&](const std::pair<double, double>& c) {
    return in_frame(frame, c.first, c.second) && (!mask || mask(c.first - frame.x, c.second - frame.y));
  };
  bool p_usable = usable(*p);
  for (const auto& [x, y] : trace_streamline(o, to_canvas, gx, gy, direction, canvas_north)) {
    const auto q = to_canvas(x, y);
    if (!q) {
      return;
    }
    const bool q_usable = usable(*q);
    if (p_usable && q_usable) {
      draw_line_aa_width(canvas, o.color, o.width, p->first, p->second, q->first, q->second);
    }
    p = q;
    p_usable = q_usable;
  }
}

void draw_streamlines(CanvasRef canvas, const LayerFrame& frame, const StreamlineOverlay& o,
                      const GridToCanvas& to_canvas, const MaskTest& mask) {
  if (o.nx < 2 || o.ny < 2) {
    return;
  }
  const std::size_t sx = std::max<std::size_t>(o.stride_x, 1);
  const std::size_t sy = std::max<std::size_t>(o.stride_y, 1);
  const std::size_t c0 = std::min(o.nx - 1, sx / 2);
  const std::size_t r0 = std::min(o.ny - 1, sy / 2);
  const bool turned = !o.north_x.empty() || !o.north_y.empty();
  const std::size_t start_cols = (o.nx - c0 + sx - 1) / sx;
  for (std::size_t r = r0; r < o.ny; r += sy) {
    for (std::size_t c = c0; c < o.nx; c += sx) {
      std::optional<std::pair<double, double>> north;
      if (turned) {
        // As for barbs: a start without a north to turn to draws nothing.
        const auto step = canvas_north(o, ((r - r0) / sy) * start_cols + (c - c0) / sx);
        if (!step) {
          continue;
        }
        north = std::pair{step->x, step->y};
      }
      draw_streamline_direction(canvas, frame, o, to_canvas, mask, static_cast<double>(c),
                                static_cast<double>(r), 1.0, north);
      draw_streamline_direction(canvas, frame, o, to_canvas, mask, static_cast<double>(c),
                                static_cast<double>(r), -1.0, north);
    }
  }
}

// ---- Contour lines, labels and extrema ----

namespace {

std::int32_t trunc_i32(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

std::pair<double, double> stretched_pixel(const LayerFrame& frame, std::size_t nx, std::size_t ny,
                                          std::size_t col, std::size_t row) {
  const double w1 = std::max(static_cast<double>(frame.w) - 1.0, 0.0);
  const double h1 = std::max(static_cast<double>(frame.h) - 1.0, 0.0);
  const double x = static_cast<double>(col) / static_cast<double>(std::max<std::size_t>(nx - 1, 1)) * w1;
  const double y =
      (1.0 - static_cast<double>(row) / static_cast<double>(std::max<std::size_t>(ny - 1, 1))) * h1;
  return {x, y};
}

std::uint32_t level_width(const ContourOverlay& o, std::size_t level_index) {
  if (o.major_every && *o.major_every != 0) {
    if (level_index % *o.major_every == 0) {
      return o.major_width ? std::max<std::uint32_t>(*o.major_width, 1) : o.width + 1;
    }
  }
  return std::max<std::uint32_t>(o.width, 1);
}

void draw_crossing(CanvasRef canvas, const LayerFrame& frame, const ContourOverlay& o,
                   std::size_t level_index, const CellCrossing& crossing, double z, LevelLabelState& state,
                   ContourLabelPlacer& placer, const MaskTest& mask) {
  const std::size_t segments = crossing.count == 4 ? 2 : 1;
  const std::uint32_t width = level_width(o, level_index);
  for (std::size_t s = 0; s < segments; ++s) {
    const auto a = crossing.points[2 * s];
    const auto b = crossing.points[2 * s + 1];
    if (mask) {
      bool inside = false;
      for (double t : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        inside = inside || mask(a.first + t * (b.first - a.first), a.second + t * (b.second - a.second));
      }
      if (!inside) {
        continue;
      }
    }
    draw_contour_stroke(canvas, o.color, width, o.pattern == ContourPattern::Dashed, a.first + frame.x,
                        a.second + frame.y, b.first + frame.x, b.second + frame.y);
    maybe_place_contour_label(frame, o, level_index, state, placer, z, a, b);
  }
}

void draw_label(CanvasRef canvas, const PendingLabel& label) {
  if (label.halo.a != 0 && label.halo_radius >= 1) {
    text::draw_text_halo(canvas, label.text, label.x, label.y, static_cast<std::int32_t>(label.halo_radius),
                         label.halo, label.scale, label.step, label.bold);
  }
  text::draw_text_inner(canvas, label.text, label.x, label.y, label.color, label.scale, label.step,
                        label.bold);
}

// Window maximum (or minimum) over [k - r, k + r] along one axis (clipped to the grid), NaN ignored:
// the van Herk / Gil-Werman scheme, two running passes per block of 2r + 1, so the cost does not grow
// with the window.
void sliding_extreme(const std::vector<double>& in, std::vector<double>& out, std::size_t nx, std::size_t ny,
                     std::size_t r, bool along_rows, bool maximum) {
  const double none = maximum ? -INFINITY : INFINITY;
  auto pick = [maximum](double a, double b) { return maximum ? std::max(a, b) : std::min(a, b); };
  out.assign(in.size(), none);
  const std::size_t lines = along_rows ? ny : nx;
  const std::size_t len = along_rows ? nx : ny;
  const std::size_t stride = along_rows ? 1 : nx;
  const std::size_t k = 2 * r + 1;
  const std::size_t padded = len + 2 * r;
  std::vector<double> line(padded), g(padded), h(padded);
  for (std::size_t l = 0; l < lines; ++l) {
    const std::size_t base = along_rows ? l * nx : l;
    std::fill(line.begin(), line.end(), none);
    for (std::size_t m = 0; m < len; ++m) {
      const double v = in[base + m * stride];
      line[r + m] = std::isnan(v) ? none : v;
    }
    for (std::size_t i = 0; i < padded; ++i) {
      g[i] = (i % k == 0) ? line[i] : pick(g[i - 1], line[i]);
    }
    for (std::size_t i = padded; i-- > 0;) {
      h[i] = (i + 1 == padded || (i + 1) % k == 0) ? line[i] : pick(h[i + 1], line[i]);
    }
    for (std::size_t m = 0; m < len; ++m) {
      // Window [m, m + 2r] in padded coordinates.
      out[base + m * stride] = pick(h[m], g[m + 2 * r]);
    }
  }
}

// One H or L marker with its value, where the extrema pass draws it.
struct ExtremumMark {
  bool maximum;
  std::int32_t x, y;
  double value;
};

// The box a marker covers with its halo (see draw_extrema_marker), for contour labels to keep clear of.
LabelBox extremum_box(const ExtremumMark& m, std::uint32_t step) {
  const std::uint32_t a = step == 0 ? 1 : step;
  const std::uint32_t letter_step = std::min<std::uint32_t>(a + 1, 4);
  const std::uint32_t value_step = std::min<std::uint32_t>(a, 3);
  const std::int64_t wl = text::measure_text(m.maximum ? "H" : "L", letter_step, true, 1.0f);
  const std::int64_t wv = text::measure_text(text::format_tick(m.value), value_step, false, 1.0f);
  const std::int64_t hl = text::line_height(letter_step, true, 1.0f);
  const std::int64_t hv = text::line_height(value_step, false, 1.0f);
  const std::int64_t top = m.y - (static_cast<std::int64_t>(a) + hl + hv) / 2;
  const std::int64_t half = std::max(wl, wv) / 2 + 1;
  auto clamp32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  return LabelBox{clamp32(m.x - half - 2), clamp32(m.x + half + 2), clamp32(top - 2),
                  clamp32(top + a + hl + hv + 2)};
}

std::vector<ExtremumMark> select_extrema(const LayerFrame& frame, const ContourOverlay& o,
                                         std::span<const ProjectedPixel> pixels, const MaskTest& mask) {
  std::vector<ExtremumMark> marks;
  const std::size_t nx = o.nx;
  const std::size_t ny = o.ny;
  if (!o.show_extrema || nx < 20 || ny < 20 || o.values.size() < nx * ny) {
    return marks;
  }
  std::vector<double> raw_sorted;
  for (std::size_t k = 0; k < nx * ny; ++k) {
    if (std::isfinite(o.values[k])) {
      raw_sorted.push_back(o.values[k]);
    }
  }
  if (raw_sorted.empty()) {
    return marks;
  }
  // Two order statistics of the sorted values, without sorting them all.
  const std::size_t n = raw_sorted.size();
  const std::size_t i20 = 20 * n / 100;
  const std::size_t i90 = std::min(n - 1, 90 * n / 100);
  std::nth_element(raw_sorted.begin(), raw_sorted.begin() + i90, raw_sorted.end());
  const double p90 = raw_sorted[i90];
  std::nth_element(raw_sorted.begin(), raw_sorted.begin() + i20, raw_sorted.begin() + i90);
  const double p20 = raw_sorted[i20];
  std::vector<double>().swap(raw_sorted);  // a grid's worth, not needed past its two statistics

  const std::vector<double> smoothed = smooth_for_extrema(o.values.first(nx * ny), nx, ny);
  const std::size_t r = std::clamp<std::size_t>(ny / 10, 10, 30);
  const std::size_t m = std::max<std::size_t>(ny / 15, 8);
  // A point is a window maximum exactly when no neighbour is greater, that is when it equals the
  // window's maximum; separable sliding extremes give that without scanning each window.
  // The window maxima are kept as a byte per point (whether the point is its window's maximum), so
  // that the minima are taken into the same buffer: a grid's worth of doubles fewer.
  std::vector<double> tmp, window;
  sliding_extreme(smoothed, tmp, nx, ny, r, true, true);
  sliding_extreme(tmp, window, nx, ny, r, false, true);
  std::vector<std::uint8_t> window_top(smoothed.size());
  for (std::size_t k = 0; k < smoothed.size(); ++k) window_top[k] = !(window[k] > smoothed[k]);
  sliding_extreme(smoothed, tmp, nx, ny, r, true, false);
  sliding_extreme(tmp, window, nx, ny, r, false, false);
  std::vector<double>().swap(tmp);

  std::vector<ExtremumCandidate> maxima, minima;
  for (std::size_t row = m; row + m < ny; ++row) {
    for (std::size_t col = m; col + m < nx; ++col) {
      const std::size_t k = row * nx + col;
      const double s = smoothed[k];
      if (!std::isfinite(s)) {
        continue;
      }
      const bool is_max = window_top[k] != 0 && o.values[k] > p90;
      const bool is_min = !(window[k] < s) && o.values[k] < p20;
      if (!is_max && !is_min) {
        continue;
      }
      ExtremumCandidate c{row, col, o.values[k], s, 0, 0};
      double fx, fy;
      if (!pixels.empty()) {
        if (k >= pixels.size() || !pixels[k].usable) {
          continue;
        }
        fx = std::trunc(pixels[k].x);
        fy = std::trunc(pixels[k].y);
      } else {
        const auto p = stretched_pixel(frame, nx, ny, col, row);
        fx = std::trunc(p.first);
        fy = std::trunc(p.second);
      }
      c.x = trunc_i32(fx + frame.x);
      c.y = trunc_i32(fy + frame.y);
      if (mask && !mask(static_cast<double>(c.x - frame.x), static_cast<double>(c.y - frame.y))) {
        continue;
      }
      if (is_max) {
        maxima.push_back(c);
      }
      if (is_min) {
        minima.push_back(c);
      }
    }
  }
  for (const auto& c : select_extrema_labels(std::move(maxima), true, frame.w, frame.h)) {
    marks.push_back(ExtremumMark{true, c.x, c.y, c.raw});
  }
  for (const auto& c : select_extrema_labels(std::move(minima), false, frame.w, frame.h)) {
    marks.push_back(ExtremumMark{false, c.x, c.y, c.raw});
  }
  return marks;
}

void draw_extrema(CanvasRef canvas, std::span<const ExtremumMark> marks, std::uint32_t title_size) {
  for (const ExtremumMark& m : marks) {
    draw_extrema_marker(canvas, title_size, m.maximum ? "H" : "L", m.x, m.y,
                        m.maximum ? Rgba{24, 84, 168, 255} : Rgba{176, 46, 42, 255}, m.value);
  }
}

}  // namespace

std::optional<CellCrossing> contour_cell_intersections(const LayerFrame& frame, const ContourOverlay& o,
                                                       std::span<const ProjectedPixel> pixels,
                                                       std::size_t cell, double z) {
  const std::size_t nx = o.nx;
  const std::size_t i = cell % nx;
  const std::size_t j = cell / nx;
  const std::array<std::size_t, 4> idx{j * nx + i, j * nx + i + 1, (j + 1) * nx + i + 1, (j + 1) * nx + i};
  std::array<std::pair<double, double>, 4> p;
  if (!pixels.empty()) {
    for (std::size_t c = 0; c < 4; ++c) {
      if (idx[c] >= pixels.size() || !has_position(pixels[idx[c]])) {
        return std::nullopt;
      }
      p[c] = {pixels[idx[c]].x, pixels[idx[c]].y};
    }
    double longest = 0.0, shortest = INFINITY;
    for (std::size_t c = 0; c < 4; ++c) {
      const auto& a = p[c];
      const auto& b = p[(c + 1) % 4];
      const double len = std::sqrt((b.first - a.first) * (b.first - a.first) +
                                   (b.second - a.second) * (b.second - a.second));
      if (!std::isfinite(len)) {
        return std::nullopt;
      }
      longest = std::max(longest, len);
      shortest = std::min(shortest, len);
    }
    // A cell stretched across the frame by the projection (its seam) is torn, not a real cell.
    if (longest > 128.0 && longest / std::max(shortest, 1e-6) > 10.0) {
      return std::nullopt;
    }
  } else {
    p = {stretched_pixel(frame, o.nx, o.ny, i, j), stretched_pixel(frame, o.nx, o.ny, i + 1, j),
         stretched_pixel(frame, o.nx, o.ny, i + 1, j + 1), stretched_pixel(frame, o.nx, o.ny, i, j + 1)};
  }
  CellCrossing out;
  for (std::size_t c = 0; c < 4; ++c) {
    const double va = o.values[idx[c]];
    const double vb = o.values[idx[(c + 1) % 4]];
    if (!std::isfinite(va) || !std::isfinite(vb)) {
      continue;
    }
    const double da = va - z;
    const double db = vb - z;
    if ((da > 0.0 && db > 0.0) || (da < 0.0 && db < 0.0)) {
      continue;
    }
    const auto& a = p[c];
    const auto& b = p[(c + 1) % 4];
    double t = 0.5;
    if (!(std::abs(vb - va) < 1e-12)) {
      t = (z - va) / (vb - va);
    }
    out.points[out.count++] = {a.first + t * (b.first - a.first), a.second + t * (b.second - a.second)};
  }
  if (out.count < 2) {
    return std::nullopt;
  }
  return out;
}

void draw_contour_stroke(CanvasRef canvas, Rgba color, std::uint32_t width, bool dashed, double x0, double y0,
                         double x1, double y1) {
  if (!dashed) {
    draw_line_aa_width(canvas, color, width, x0, y0, x1, y1);
    return;
  }
  const double len = std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0));
  if (!std::isfinite(len) || !(len > 0.0)) {
    return;
  }
  // A dash pattern longer than any canvas is drawn solid: the pattern would not be seen, and the dash
  // loop stays bounded for segments from far outside the frame.
  if (len > 1e6) {
    draw_line_aa_width(canvas, color, width, x0, y0, x1, y1);
    return;
  }
  const double ux = (x1 - x0) / len;
  const double uy = (y1 - y0) / len;
  const double w = static_cast<double>(width);
  const double dash = std::clamp(7.0 * w, 7.0, 18.0);
  const double gap = std::clamp(4.0 * w, 4.0, 12.0);
  const double period = dash + gap;
  double phase = std::fmod(x0 * ux + y0 * uy, period);
  if (phase < 0.0) {
    phase += period;
  }
  double s;
  if (phase < dash) {
    const double end = std::min(dash - phase, len);
    draw_line_aa_width(canvas, color, width, x0, y0, x0 + ux * end, y0 + uy * end);
    s = end + gap;
  } else {
    s = period - phase;
  }
  // At most len / period + 1 dashes; the loop ends because s grows by a positive period.
  while (s < len) {
    const double e = std::min(s + dash, len);
    draw_line_aa_width(canvas, color, width, x0 + ux * s, y0 + uy * s, x0 + ux * e, y0 + uy * e);
    s += period;
  }
}

void maybe_place_contour_label(const LayerFrame& frame, const ContourOverlay& o, std::size_t level_index,
                               LevelLabelState& state, ContourLabelPlacer& placer, double z,
                               std::pair<double, double> a, std::pair<double, double> b) {
  if (o.major_every && *o.major_every != 0 && level_index % *o.major_every != 0) {
    return;
  }
  if (std::sqrt((b.first - a.first) * (b.first - a.first) + (b.second - a.second) * (b.second - a.second)) <=
          2.0 ||
      !state.labels || state.midpoints.size() >= state.max_labels) {
    return;
  }
  const double mx = (a.first + b.first) / 2.0;
  const double my = (a.second + b.second) / 2.0;
  for (const auto& [px, py] : state.midpoints) {
    if ((mx - px) * (mx - px) + (my - py) * (my - py) < state.min_distance_sq) {
      return;
    }
  }
  const std::string label = text::format_tick(z);
  const bool large = frame.w >= 1100 || frame.h >= 700;
  const std::uint32_t step = large ? 2 : 1;
  const float scale = large ? 0.78f : 1.0f;
  const std::int64_t tw = text::measure_text(label, step, false, scale);
  const std::int64_t th = text::line_height(step, false, scale);
  if (tw == 0 || th == 0) {
    return;
  }
  const std::int64_t left = static_cast<std::int64_t>(trunc_i32(mx + frame.x)) - tw / 2;
  const std::int64_t top = static_cast<std::int64_t>(trunc_i32(my + frame.y)) - th / 2;
  const std::int64_t right = left + tw;
  const std::int64_t bottom = top + th;
  if (top < frame.y + 2 || bottom > static_cast<std::int64_t>(frame.y) + frame.h - 3 || left < frame.x + 2 ||
      right > static_cast<std::int64_t>(frame.x) + frame.w - 3) {
    return;
  }
  const LabelBox box{static_cast<std::int32_t>(left - 4), static_cast<std::int32_t>(right + 4),
                     static_cast<std::int32_t>(top - 4), static_cast<std::int32_t>(bottom + 4)};
  for (const LabelBox& old : placer.placed) {
    if (box.x1 >= old.x0 && old.x1 >= box.x0 && old.y1 >= box.y0 && box.y1 >= old.y0) {
      return;
    }
  }
  placer.placed.push_back(box);
  placer.push(PendingLabel{label, static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                           Rgba{o.color.r, o.color.g, o.color.b, 255}, Rgba{255, 255, 255, 248}, step, step,
                           scale, true});
  state.midpoints.emplace_back(mx, my);
}

std::vector<ExtremumCandidate> select_extrema_labels(std::vector<ExtremumCandidate> candidates, bool maximum,
                                                     std::uint32_t frame_w, std::uint32_t frame_h) {
  auto total_less = [](double a, double b) {
    // The total order of floating values: -NaN < -inf < ... < inf < NaN (finite here anyway).
    return std::strong_order(a, b) < 0;
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const ExtremumCandidate& a, const ExtremumCandidate& b) {
                     return maximum ? total_less(b.smoothed, a.smoothed) : total_less(a.smoothed, b.smoothed);
                   });
  const double area = static_cast<double>(frame_w) * static_cast<double>(frame_h);
  const std::size_t keep = std::round(area / 450000.0) < 3.0 ? 2 : 3;
  const double d = std::clamp(0.24 * std::min(frame_w, frame_h), 170.0, 280.0);
  std::vector<ExtremumCandidate> chosen;
  for (const auto& c : candidates) {
    if (chosen.size() >= keep) {
      break;
    }
    bool far = true;
    for (const auto& a : chosen) {
      const double dx = static_cast<double>(c.x) - a.x;
      const double dy = static_cast<double>(c.y) - a.y;
      far = far && dx * dx + dy * dy >= d * d;
    }
    if (far) {
      chosen.push_back(c);
    }
  }
  return chosen;
}

void draw_extrema_marker(CanvasRef canvas, std::uint32_t step, std::string_view letter, std::int32_t x,
                         std::int32_t y, Rgba color, double value) {
  const std::uint32_t a = step == 0 ? 1 : step;
  const std::uint32_t letter_step = std::min<std::uint32_t>(a + 1, 4);
  const std::uint32_t value_step = std::min<std::uint32_t>(a, 3);
  const std::string value_text = text::format_tick(value);
  const std::int64_t wl = text::measure_text(letter, letter_step, true, 1.0f);
  const std::int64_t wv = text::measure_text(value_text, value_step, false, 1.0f);
  const std::int64_t hl = text::line_height(letter_step, true, 1.0f);
  const std::int64_t hv = text::line_height(value_step, false, 1.0f);
  const std::int64_t top = y - (static_cast<std::int64_t>(a) + hl + hv) / 2;
  const std::int32_t lx = trunc_i32(static_cast<double>(x - wl / 2));
  const std::int32_t ly = trunc_i32(static_cast<double>(top));
  const std::int32_t vx = trunc_i32(static_cast<double>(x - wv / 2));
  const std::int32_t vy = trunc_i32(static_cast<double>(top + a + hl));
  const Rgba halo{255, 255, 255, 230};
  text::draw_text_halo(canvas, letter, lx, ly, 2, halo, 1.0f, letter_step, true);
  text::draw_text_inner(canvas, letter, lx, ly, color, 1.0f, letter_step, true);
  text::draw_text_halo(canvas, value_text, vx, vy, 2, halo, 1.0f, value_step, false);
  text::draw_text_inner(canvas, value_text, vx, vy, color, 1.0f, value_step, false);
}

std::vector<double> smooth_for_extrema(std::span<const double> values, std::size_t nx, std::size_t ny) {
  std::vector<double> current(values.begin(), values.end());
  if (nx < 11 || ny < 11) {
    return current;
  }
  // A count is at most 11 (held exactly in a byte); the column pass reads the row sums and counts
  // alone, so it writes its means over `current` in place instead of into a copy of it.
  std::vector<double> row_sum(nx * ny);
  std::vector<std::uint8_t> row_count(nx * ny);
  for (int pass = 0; pass < 3; ++pass) {
    // Sums and counts of finite values over 11 columns, then over 11 rows of those.
    for (std::size_t j = 0; j < ny; ++j) {
      for (std::size_t i = 5; i + 5 < nx; ++i) {
        double s = 0.0;
        std::uint8_t c = 0;
        for (std::size_t m = i - 5; m <= i + 5; ++m) {
          const double v = current[j * nx + m];
          if (std::isfinite(v)) {
            s += v;
            ++c;
          }
        }
        row_sum[j * nx + i] = s;
        row_count[j * nx + i] = c;
      }
    }
    for (std::size_t j = 5; j + 5 < ny; ++j) {
      for (std::size_t i = 5; i + 5 < nx; ++i) {
        double s = 0.0, c = 0.0;
        for (std::size_t m = j - 5; m <= j + 5; ++m) {
          s += row_sum[m * nx + i];
          c += double(row_count[m * nx + i]);
        }
        if (c > 0.0) {
          current[j * nx + i] = s / c;
        }
      }
    }
  }
  return current;
}

namespace {

// How often the contour drawing asks for Ctrl-C: every so many grid rows, or crossing cells.
constexpr std::size_t kAskRows = 64;
constexpr std::size_t kAskCells = std::size_t(1) << 14;

}  // namespace

void draw_contour_overlays(CanvasRef canvas, const LayerFrame& frame,
                           std::span<const ContourOverlay> overlays, std::span<const ProjectedPixel> pixels,
                           const MaskTest& mask, std::uint32_t title_size) {
  const double w = frame.w, h = frame.h;
  const double spacing = std::clamp(std::max(w, h) / 6.5, 120.0, 240.0);
  const double area = w * h;
  const std::size_t per_level =
      area < 430000.0 ? 1 : std::min<std::size_t>(static_cast<std::size_t>(area / 430000.0), 3);
  ContourLabelPlacer placer;
  // The H and L markers are chosen first: contour labels keep clear of their boxes, so neither
  // overprints the other.
  std::vector<std::vector<ExtremumMark>> extrema;
  extrema.reserve(overlays.size());
  for (const ContourOverlay& o : overlays) {
    extrema.push_back(select_extrema(frame, o, pixels, mask));
    for (const ExtremumMark& m : extrema.back()) placer.placed.push_back(extremum_box(m, title_size));
  }
  auto fresh_state = [&](const ContourOverlay& o) {
    LevelLabelState st;
    st.max_labels = per_level;
    st.min_distance_sq = spacing * spacing;
    st.labels = o.labels;
    return st;
  };
  for (const ContourOverlay& o : overlays) {
    if (o.nx < 2 || o.ny < 2 || o.values.size() < o.nx * o.ny) {
      continue;
    }
    const std::size_t nx = o.nx, ny = o.ny;
    const bool bucketed =
        std::all_of(o.levels.begin(), o.levels.end(), [](double l) { return std::isfinite(l); }) &&
        std::is_sorted(o.levels.begin(), o.levels.end()) && nx * ny < (std::size_t{1} << 32);
    if (bucketed) {
      std::vector<std::vector<std::uint32_t>> cells(o.levels.size());
      for (std::size_t j = 0; j + 1 < ny; ++j) {
        if (j % kAskRows == 0) corvane_core::stop_if_interrupted();
        for (std::size_t i = 0; i + 1 < nx; ++i) {
          const std::size_t k = j * nx + i;
          const std::array<std::size_t, 4> idx{k, k + 1, k + nx + 1, k + nx};
          if (!pixels.empty()) {
            bool usable = true;
            for (std::size_t c : idx) {
              usable = usable && c < pixels.size() && has_position(pixels[c]);
            }
            if (!usable) {
              continue;
            }
          }
          std::size_t finite = 0;
          double lo = INFINITY, hi = -INFINITY;
          for (std::size_t c : idx) {
            const double v = o.values[c];
            if (std::isfinite(v)) {
              ++finite;
              lo = std::min(lo, v);
              hi = std::max(hi, v);
            }
          }
          if (finite < 2) {
            continue;
          }
          const auto first = std::lower_bound(o.levels.begin(), o.levels.end(), lo);
          const auto last = std::upper_bound(first, o.levels.end(), hi);
          for (auto it = first; it != last; ++it) {
            cells[static_cast<std::size_t>(it - o.levels.begin())].push_back(static_cast<std::uint32_t>(k));
          }
        }
      }
      for (std::size_t l = 0; l < o.levels.size(); ++l) {
        LevelLabelState state = fresh_state(o);
        for (std::size_t c = 0; c < cells[l].size(); ++c) {
          if (c % kAskCells == 0) corvane_core::stop_if_interrupted();
          const std::uint32_t k = cells[l][c];
          if (auto crossing = contour_cell_intersections(frame, o, pixels, k, o.levels[l])) {
            draw_crossing(canvas, frame, o, l, *crossing, o.levels[l], state, placer, mask);
          }
        }
      }
    } else {
      for (std::size_t l = 0; l < o.levels.size(); ++l) {
        LevelLabelState state = fresh_state(o);
        for (std::size_t j = 0; j + 1 < ny; ++j) {
          if (j % kAskRows == 0) corvane_core::stop_if_interrupted();
          for (std::size_t i = 0; i + 1 < nx; ++i) {
            if (auto crossing = contour_cell_intersections(frame, o, pixels, j * nx + i, o.levels[l])) {
              draw_crossing(canvas, frame, o, l, *crossing, o.levels[l], state, placer, mask);
            }
          }
        }
      }
    }
  }
  for (const PendingLabel& label : placer.pending) {
    draw_label(canvas, label);
  }
  for (const auto& marks : extrema) {
    draw_extrema(canvas, marks, title_size);
  }
}

// ---- Lines, point markers and place labels in projected coordinates ----

namespace {

struct Emphasis {
  float text_scale, halo_alpha, marker_radius, ink_alpha, stroke, offset;
};

constexpr Emphasis kEmphasis[3] = {
    {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {0.9f, 0.78f, 0.82f, 0.84f, 0.75f, 0.92f},
    {0.82f, 0.62f, 0.68f, 0.72f, 0.5f, 0.85f},
};

std::int64_t round_away(float v) {
  if (std::isnan(v)) {
    return 0;
  }
  return static_cast<std::int64_t>(std::clamp(std::round(static_cast<double>(v)), -9.0e18, 9.0e18));
}

Rgba with_alpha_scaled(Rgba c, float factor) {
  const float a = static_cast<float>(c.a) * factor;
  c.a = static_cast<std::uint8_t>(std::clamp<std::int64_t>(round_away(a), 0, 255));
  return c;
}

std::pair<double, double> clamped_anchor(const LayerFrame& frame, std::pair<double, double> local) {
  const double x = std::clamp(local.first, 0.0, std::max(static_cast<double>(frame.w) - 1.0, 0.0));
  const double y = std::clamp(local.second, 0.0, std::max(static_cast<double>(frame.h) - 1.0, 0.0));
  return {x + frame.x, y + frame.y};
}

std::string trim_ascii_space(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) {
    return {};
  }
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

// One UTF-8 character's byte length at s[i].
std::size_t char_len(const std::string& s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(len, s.size() - i);
}

}  // namespace

std::optional<std::pair<double, double>> frame_pixel_in_slack(const ProjectedExtentMap& e,
                                                              const LayerFrame& frame, double x, double y) {
  const double dx = e.x_max - e.x_min;
  const double dy = e.y_max - e.y_min;
  if (!(std::abs(dx) >= 1e-12) || !(std::abs(dy) >= 1e-12)) {
    return std::nullopt;
  }
  const double fx = (x - e.x_min) / dx;
  const double fy = 1.0 - (y - e.y_min) / dy;
  if (!(fx >= -0.1 && fx <= 1.1 && fy >= -0.1 && fy <= 1.1)) {
    return std::nullopt;
  }
  return std::pair{fx * std::max(static_cast<double>(frame.w) - 1.0, 0.0),
                   fy * std::max(static_cast<double>(frame.h) - 1.0, 0.0)};
}

namespace {

constexpr double kSlack = 0.1;

// A projected point as fractions of the frame (x from the left, y from the top); none for a
// degenerate extent or a point that is not finite.
std::optional<std::pair<double, double>> frame_fraction(const ProjectedExtentMap& e, double x, double y) {
  const double dx = e.x_max - e.x_min;
  const double dy = e.y_max - e.y_min;
  if (!(std::abs(dx) >= 1e-12) || !(std::abs(dy) >= 1e-12)) return std::nullopt;
  const double fx = (x - e.x_min) / dx;
  const double fy = 1.0 - (y - e.y_min) / dy;
  if (!std::isfinite(fx) || !std::isfinite(fy)) return std::nullopt;
  return std::pair{fx, fy};
}

bool in_slack(const std::pair<double, double>& f) {
  return f.first >= -kSlack && f.first <= 1.0 + kSlack && f.second >= -kSlack && f.second <= 1.0 + kSlack;
}

bool followed(const std::pair<double, double>& f) {
  constexpr double kFollow = 10.0;
  return f.first >= -kFollow && f.first <= 1.0 + kFollow && f.second >= -kFollow && f.second <= 1.0 + kFollow;
}

std::pair<double, double> slack_pixel(const LayerFrame& frame, const std::pair<double, double>& f) {
  return {f.first * std::max(static_cast<double>(frame.w) - 1.0, 0.0),
          f.second * std::max(static_cast<double>(frame.h) - 1.0, 0.0)};
}

// The part of the segment a-b inside the slack window (Liang-Barsky), its ends kept on the window.
std::optional<std::pair<std::pair<double, double>, std::pair<double, double>>> cut_to_slack(
    const std::pair<double, double>& a, const std::pair<double, double>& b) {
  double t0 = 0.0, t1 = 1.0;
  const double d[2] = {b.first - a.first, b.second - a.second};
  const double from[2] = {a.first, a.second};
  for (int axis = 0; axis < 2; ++axis) {
    for (const auto& [p, q] : {std::pair{-d[axis], from[axis] + kSlack},
                               std::pair{d[axis], 1.0 + kSlack - from[axis]}}) {
      if (p == 0.0) {
        if (q < 0.0) return std::nullopt;
        continue;
      }
      const double t = q / p;
      if (p < 0.0) {
        t0 = std::max(t0, t);
      } else {
        t1 = std::min(t1, t);
      }
    }
  }
  if (t0 > t1) return std::nullopt;
  auto at = [&](double t) {
    return std::pair{std::clamp(a.first + t * d[0], -kSlack, 1.0 + kSlack),
                     std::clamp(a.second + t * d[1], -kSlack, 1.0 + kSlack)};
  };
  return std::pair{at(t0), at(t1)};
}

struct LineRun {
  std::vector<std::pair<double, double>> points;
  Rgba color;
  std::uint32_t width;
};

// The runs of the lines in canvas pixels, and the rows each may reach.
struct LineRuns {
  std::vector<LineRun> runs;
  std::vector<std::pair<double, double>> reach;
  bool reaches(std::size_t r, std::int64_t r0, std::int64_t r1) const {
    return !(reach[r].second < double(r0) || reach[r].first > double(r1));
  }
};

LineRuns line_runs(const LayerFrame& frame, const ProjectedExtentMap& extent,
                   std::span<const StyledLine> lines, const MaskTest& mask) {
  using Run = LineRun;
  std::vector<Run> runs;
  for (const StyledLine& line : lines) {
    Run run{{}, line.color, line.width};
    auto finish = [&] {
      if (run.points.size() >= 2) {
        runs.push_back(run);
      }
      run.points.clear();
    };
    // The previous accepted pixel; `have_prev` rather than an optional keeps the compiler's
    // flow analysis quiet about the sample loop below.
    std::pair<double, double> prev_point{0.0, 0.0};
    bool have_prev = false;
    auto visit = [&](const std::optional<std::pair<double, double>>& local) {
      if (!local) {
        finish();
        have_prev = false;
        return;
      }
      bool accepted = true;
      if (mask) {
        if (have_prev) {
          accepted = false;
          for (double t : {0.0, 0.25, 0.5, 0.75, 1.0}) {
            const double sx = prev_point.first + t * (local->first - prev_point.first);
            const double sy = prev_point.second + t * (local->second - prev_point.second);
            if (mask(sx, sy)) {
              accepted = true;
              break;
            }
          }
        } else {
          accepted = mask(local->first, local->second);
        }
      }
      if (accepted) {
        // A line entering the mask starts at the point before it, so it runs on to the mask's edge;
        // what it draws outside the mask is cleared with the rest of the outside.
        if (mask && run.points.empty() && have_prev)
          run.points.emplace_back(prev_point.first + frame.x, prev_point.second + frame.y);
        run.points.emplace_back(local->first + frame.x, local->second + frame.y);
      } else {
        finish();
      }
      prev_point = *local;
      have_prev = true;
    };
    // A segment between the slack window and a point beyond it is cut at the window's edge, so a
    // line whose next point lies off the frame (a county line across a town-sized frame, its points
    // kilometres apart) still runs to the frame's edge. A point more than ten frames away is not
    // followed: that is a projection running off to infinity, not the line's course.
    // (A flag beside the pair rather than an optional, as above.)
    std::pair<double, double> prev_fraction{0.0, 0.0};
    bool have_prev_fraction = false;
    for (const XYPoint& p : line.points) {
      const auto f = frame_fraction(extent, p.x, p.y);
      if (!f) {
        visit(std::nullopt);
        have_prev_fraction = false;
        continue;
      }
      const bool inside = in_slack(*f);
      if (have_prev_fraction && !(inside && in_slack(prev_fraction)) && followed(prev_fraction) && followed(*f)) {
        if (const auto cut = cut_to_slack(prev_fraction, *f)) {
          if (!in_slack(prev_fraction)) visit(slack_pixel(frame, cut->first));
          if (!inside) visit(slack_pixel(frame, cut->second));
        }
      }
      visit(inside ? std::optional(slack_pixel(frame, *f)) : std::nullopt);
      prev_fraction = *f;
      have_prev_fraction = true;
    }
    finish();
  }
  // Drawn in bands of rows (the same pixels in the same order as one pass); a run whose points
  // keep far from a band is passed over whole.
  std::vector<std::pair<double, double>> reach(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& p : runs[r].points) {
      lo = std::min(lo, p.second);
      hi = std::max(hi, p.second);
    }
    // A segment reaches at most half its width plus one pixel from its points; the rest is margin.
    const double pad = double(runs[r].width) / 2.0 + 3.0;
    reach[r] = {lo - pad, hi + pad};
  }
  return LineRuns{std::move(runs), std::move(reach)};
}

constexpr std::uint32_t kLineBandRows = 64;

}  // namespace

void draw_line_overlays(CanvasRef canvas, const LayerFrame& frame, const ProjectedExtentMap& extent,
                        std::span<const StyledLine> lines, const MaskTest& mask) {
  const LineRuns all = line_runs(frame, extent, lines, mask);
  bands::run(canvas.height, kLineBandRows, [&](std::int64_t r0, std::int64_t r1) {
    for (std::size_t r = 0; r < all.runs.size(); ++r) {
      if (!all.reaches(r, r0, r1)) continue;
      const LineRun& run = all.runs[r];
      for (std::size_t k = 1; k < run.points.size(); ++k) {
        draw_line_aa_width_rows(canvas, run.color, run.width, run.points[k - 1].first,
                                run.points[k - 1].second, run.points[k].first, run.points[k].second, r0, r1);
      }
    }
  });
}

std::optional<LinePlan> plan_line_overlays(std::uint32_t canvas_width, std::uint32_t canvas_height,
                                           const LayerFrame& frame, const ProjectedExtentMap& extent,
                                           std::span<const StyledLine> lines, const MaskTest& mask,
                                           std::size_t max_blends) {
  if (std::uint64_t(canvas_width) * canvas_height > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const LineRuns all = line_runs(frame, extent, lines, mask);
  const std::uint32_t bands = (canvas_height + kLineBandRows - 1) / kLineBandRows;
  // Each band recorded on its own (a pixel's blends all fall in its band), then joined in band order.
  std::vector<std::vector<PixelBlend>> per_band(bands);
  std::atomic<bool> too_many{false};
  // Isolated: plans are built once for every map that wants them, and those maps wait for the build,
  // so a thread waiting here must not take up one of them.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::uint32_t>(0, bands, 1), [&](const tbb::blocked_range<std::uint32_t>& b) {
          for (std::uint32_t k = b.begin(); k < b.end() && !too_many.load(std::memory_order_relaxed); ++k) {
            corvane_core::stop_if_interrupted();
            const std::int64_t r0 = std::int64_t(k) * kLineBandRows;
            const std::int64_t r1 = std::min<std::int64_t>(r0 + kLineBandRows, canvas_height) - 1;
            auto& out = per_band[k];
            for (std::size_t r = 0; r < all.runs.size() && out.size() <= max_blends; ++r) {
              if (!all.reaches(r, r0, r1)) continue;
              const LineRun& run = all.runs[r];
              for (std::size_t p = 1; p < run.points.size(); ++p) {
                plan_line_aa_width_rows(canvas_width, canvas_height, run.color, run.width,
                                        run.points[p - 1].first, run.points[p - 1].second,
                                        run.points[p].first, run.points[p].second, r0, r1, out);
              }
            }
            if (out.size() > max_blends) too_many.store(true, std::memory_order_relaxed);
          }
        });
  });
  std::size_t total = 0;
  for (const auto& v : per_band) total += v.size();
  if (too_many.load() || total > max_blends) return std::nullopt;
  LinePlan plan;
  plan.canvas_width = canvas_width;
  plan.canvas_height = canvas_height;
  plan.blends.reserve(total);
  plan.band_start.reserve(bands + 1);
  for (auto& v : per_band) {
    plan.band_start.push_back(plan.blends.size());
    plan.blends.insert(plan.blends.end(), v.begin(), v.end());
    std::vector<PixelBlend>().swap(v);
  }
  plan.band_start.push_back(plan.blends.size());
  return plan;
}

void replay_line_plan(CanvasRef canvas, const LinePlan& plan) {
  if (canvas.width != plan.canvas_width || canvas.height != plan.canvas_height || plan.band_start.empty()) {
    return;
  }
  const std::span<const PixelBlend> all(plan.blends);
  const std::uint32_t bands = std::uint32_t(plan.band_start.size() - 1);
  if (!bands::banded(canvas.height, kLineBandRows)) {
    replay_pixel_blends(canvas, all);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, bands, 1),
                    [&](const tbb::blocked_range<std::uint32_t>& b) {
                      corvane_core::stop_if_interrupted();
                      const std::size_t first = plan.band_start[b.begin()], end = plan.band_start[b.end()];
                      replay_pixel_blends(canvas, all.subspan(first, end - first));
                    });
}

void draw_point_markers(CanvasRef canvas, const LayerFrame& frame, const ProjectedExtentMap& extent,
                        std::span<const PointMarker> markers, const MaskTest& mask) {
  for (const PointMarker& m : markers) {
    if (!std::isfinite(m.x) || !std::isfinite(m.y)) {
      continue;
    }
    const auto local = frame_pixel_in_slack(extent, frame, m.x, m.y);
    if (!local || (mask && !mask(local->first, local->second))) {
      continue;
    }
    const auto [cx, cy] = clamped_anchor(frame, *local);
    const double r = std::max<std::uint32_t>(m.radius, 1);
    const std::uint32_t lw = std::max<std::uint32_t>(m.width, 1);
    if (m.shape == 0) {
      draw_circle_stroke_aa(canvas, m.color, lw, cx, cy, r);
    } else if (m.shape == 1) {
      draw_line_aa_width(canvas, m.color, lw, cx - r, cy, cx + r, cy);
      draw_line_aa_width(canvas, m.color, lw, cx, cy - r, cx, cy + r);
    } else {
      const double s = r / 1.4142135623730951;
      draw_line_aa_width(canvas, m.color, lw, cx - s, cy - s, cx + s, cy + s);
      draw_line_aa_width(canvas, m.color, lw, cx - s, cy + s, cx + s, cy - s);
    }
  }
}

void draw_place_labels(CanvasRef canvas, const LayerFrame& frame, const ProjectedExtentMap& extent,
                       std::span<const PlaceLabel> labels, const MaskTest& mask,
                       std::optional<LabelArea> crop) {
  const LabelArea area = crop ? *crop
                              : LabelArea{frame.x, static_cast<std::int64_t>(frame.x) + frame.w - 1, frame.y,
                                          static_cast<std::int64_t>(frame.y) + frame.h - 1};
  const std::int64_t aw = std::max<std::int64_t>(area.right - area.left + 1, 1);
  const std::int64_t ah = std::max<std::int64_t>(area.bottom - area.top + 1, 0);
  for (const PlaceLabel& label : labels) {
    const auto local = frame_pixel_in_slack(extent, frame, label.x, label.y);
    if (!local || (mask && !mask(local->first, local->second))) {
      continue;
    }
    const auto [ax, ay] = clamped_anchor(frame, *local);
    const Emphasis& e = kEmphasis[std::min<std::uint8_t>(label.emphasis, 2)];
    if (label.marker_radius > 0) {
      const double radius = static_cast<double>(
          std::max<std::int64_t>(round_away(static_cast<float>(label.marker_radius) * e.marker_radius), 1));
      draw_circle_fill_aa(canvas, with_alpha_scaled(label.marker_fill, e.ink_alpha), ax, ay, radius);
      if (label.marker_outline_width != 0) {
        const std::uint32_t w = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
            round_away(static_cast<float>(label.marker_outline_width) * e.stroke), 1, 1 << 20));
        const Rgba outline = with_alpha_scaled(label.marker_outline, e.ink_alpha);
        if (outline.a != 0) {
          draw_circle_stroke_aa(canvas, outline, w, ax, ay, radius);
        }
      }
    }
    if (!label.text) {
      continue;
    }
    std::string name = trim_ascii_space(*label.text);
    if (name.empty()) {
      continue;
    }
    const std::uint32_t step = std::max<std::uint32_t>(label.text_size, 1);
    const float scale = e.text_scale;
    auto width = [&](const std::string& s) {
      return static_cast<std::int64_t>(text::measure_text(s, step, label.bold, scale));
    };
    if (width(name) > aw) {
      if (width("...") >= aw) {
        name = "...";
      } else {
        std::string prefix;
        for (std::size_t i = 0; i < name.size();) {
          const std::size_t len = char_len(name, i);
          if (width(prefix + name.substr(i, len) + "...") > aw) {
            break;
          }
          prefix += name.substr(i, len);
          i += len;
        }
        name = prefix + "...";
      }
    }
    const std::int64_t tw = width(name);
    const std::int64_t th = text::line_height(step, label.bold, scale);
    if (tw == 0 || th - 1 >= ah) {
      continue;
    }
    // The offset moves the text away from its point: for a text left of its point it is mirrored,
    // or it would push the text back over the marker.
    const bool text_left = label.anchor == 1 || label.anchor == 5 || label.anchor == 7;
    const float offset_x = static_cast<float>(label.offset_x) * (text_left ? -1.0f : 1.0f);
    std::int64_t x = round_away(static_cast<float>(ax)) + round_away(offset_x * e.offset);
    std::int64_t y =
        round_away(static_cast<float>(ay)) + round_away(static_cast<float>(label.offset_y) * e.offset);
    switch (label.anchor) {
      case 0:
        x -= tw / 2;
        y -= th / 2;
        break;
      case 1:
        x -= tw;
        y -= th / 2;
        break;
      case 2:
        y -= th / 2;
        break;
      case 3:
        x -= tw / 2;
        y -= th;
        break;
      case 4:
        x -= tw / 2;
        break;
      case 5:
        x -= tw;
        y -= th;
        break;
      case 6:
        y -= th;
        break;
      case 7:
        x -= tw;
        break;
      default:
        break;  // 8: below right, the anchor is the top-left corner
    }
    x = std::clamp(x, area.left, std::max(area.left, area.right - tw + 1));
    y = std::clamp(y, area.top, std::max(area.top, area.bottom - th + 1));
    const std::int32_t xi = static_cast<std::int32_t>(std::clamp<std::int64_t>(x, INT32_MIN, INT32_MAX));
    const std::int32_t yi = static_cast<std::int32_t>(std::clamp<std::int64_t>(y, INT32_MIN, INT32_MAX));
    if (label.halo_radius != 0) {
      const std::int32_t hr = static_cast<std::int32_t>(
          std::clamp<std::int64_t>(round_away(static_cast<float>(label.halo_radius) * e.stroke), 1, 64));
      const Rgba halo = with_alpha_scaled(label.halo_color, e.halo_alpha);
      if (halo.a != 0) {
        text::draw_text_halo(canvas, name, xi, yi, hr, halo, scale, step, label.bold);
      }
    }
    text::draw_text_inner(canvas, name, xi, yi, with_alpha_scaled(label.text_color, e.ink_alpha), scale, step,
                          label.bold);
  }
}

}  // namespace corvane_render::overlays
