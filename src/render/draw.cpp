#include "render/draw.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace corvane_render {

namespace {

std::int32_t saturating_cast_i32(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

// The inclusive pixel box around [min_x, max_x] x [min_y, max_y] grown by `pad`, clamped to the
// canvas (clamping only drops pixels that blend_pixel would skip anyway).
struct ScanBox {
  std::int64_t x0, x1, y0, y1;
  bool empty() const { return x0 > x1 || y0 > y1; }
};

ScanBox scan_box(CanvasRef canvas, double min_x, double max_x, double min_y, double max_y, double pad) {
  ScanBox box{saturating_cast_i32(std::floor(min_x - pad)), saturating_cast_i32(std::ceil(max_x + pad)),
              saturating_cast_i32(std::floor(min_y - pad)), saturating_cast_i32(std::ceil(max_y + pad))};
  if (box.empty()) {
    return box;
  }
  box.x0 = std::max<std::int64_t>(box.x0, 0);
  box.y0 = std::max<std::int64_t>(box.y0, 0);
  box.x1 = std::min<std::int64_t>(box.x1, static_cast<std::int64_t>(canvas.width) - 1);
  box.y1 = std::min<std::int64_t>(box.y1, static_cast<std::int64_t>(canvas.height) - 1);
  return box;
}

// ceil (up = true) or floor of a finite value as a saturated 32-bit integer, without a library call
// for the values of the pixel loops.
inline std::int64_t floor_i32(double v, bool up) {
  if (!(std::fabs(v) < 1e9)) {
    return saturating_cast_i32(up ? std::ceil(v) : std::floor(v));
  }
  const auto t = static_cast<std::int64_t>(v);  // toward zero
  const double td = static_cast<double>(t);
  if (up) {
    return td < v ? t + 1 : t;
  }
  return td > v ? t - 1 : t;
}

// std::round for the non-negative values below 2^52 of the pixel arithmetic, without a library call:
// the fraction v - trunc(v) is exact there.
inline double round_nonnegative(double v) {
  const double t = static_cast<double>(static_cast<std::int64_t>(v));
  // Added as a number, not chosen by a branch: the fraction is as good as random over a line's
  // edge pixels, and a mispredicted branch here stalls the whole chain of a pixel's coverage.
  return t + static_cast<double>(v - t >= 0.5);
}

// The three colour channels in 16-bit lanes of one word, red lowest.
inline std::uint64_t rgb_lanes(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return std::uint64_t(r) | std::uint64_t(g) << 16 | std::uint64_t(b) << 32;
}

// The channel mix round(old (1 - t) + new t) with t = a / 255 for a whole a in 0..255, in integers
// and on the three colour channels at once: the sum is N / 255 with N = old (255 - a) + new a, which
// never lies within 1/510 of a half, so the double expression rounds to round(N / 255), which is
// (u + floor(u / 256)) / 256 in whole numbers with u = N + 128 (for every N up to 255 * 255; the
// drawing tests go through them all). N and u stay below 2^16, so a lane never carries into the next.
inline void mix_rgb_whole(std::uint8_t* px, std::uint64_t color_lanes, std::uint32_t a) {
  constexpr std::uint64_t kLow = 0x00FF'00FF'00FFull;
  std::uint64_t t = rgb_lanes(px[0], px[1], px[2]) * (255 - a) + color_lanes * a + 0x0080'0080'0080ull;
  t = ((t + ((t >> 8) & kLow)) >> 8) & kLow;
  px[0] = static_cast<std::uint8_t>(t);
  px[1] = static_cast<std::uint8_t>(t >> 16);
  px[2] = static_cast<std::uint8_t>(t >> 32);
}

// Lays `color` at opacity a / 255 (a whole number in 1..255) over the pixel.
inline void put_blended(std::uint8_t* px, double a, Rgba color) {
  if (a >= 255.0) {
    px[0] = color.r;
    px[1] = color.g;
    px[2] = color.b;
    px[3] = 255;
    return;
  }
  mix_rgb_whole(px, rgb_lanes(color.r, color.g, color.b), static_cast<std::uint32_t>(a));
  px[3] = 255;
}

// The opacity a line lays for a coverage in [0, 1]: 0 leaves the pixel as it is.
inline std::uint32_t whole_opacity(double coverage, Rgba color) {
  return static_cast<std::uint32_t>(
      std::min(round_nonnegative(coverage * static_cast<double>(color.a)), 255.0));
}

// blend_pixel for a pixel known to lie on the canvas and a coverage in [0, 1], without a branch:
// opacity 255 mixes to the colour itself and opacity 0 to the pixel as it is (its alpha kept), the
// values put_blended gives and the skip of blend_pixel.

inline void blend_on_canvas(std::uint8_t* px, double coverage, Rgba color, std::uint64_t color_lanes) {
  const std::uint32_t whole = whole_opacity(coverage, color);
  mix_rgb_whole(px, color_lanes, whole);
  px[3] = whole != 0 ? std::uint8_t{255} : px[3];
}

bool finite(double a, double b) {
  return std::isfinite(a) && std::isfinite(b);
}

}  // namespace

std::int32_t saturating_i32(double value) {
  return saturating_cast_i32(std::round(value));
}

void blend_pixel(CanvasRef canvas, std::int64_t i, std::int64_t j, double coverage, Rgba color) {
  // round(coverage * alpha) clamped to 0..255, without the library call: only a positive product can
  // lay anything (NaN and the rest leave the pixel), and from 255 on it is 255.
  const double v = coverage * static_cast<double>(color.a);
  if (!(v > 0.0)) {
    return;
  }
  const double a = v < 255.0 ? round_nonnegative(v) : 255.0;
  if (!(a > 0.0)) {
    return;
  }
  if (i < 0 || j < 0 || i >= static_cast<std::int64_t>(canvas.width) ||
      j >= static_cast<std::int64_t>(canvas.height)) {
    return;
  }
  put_blended(canvas.data + 4 * (static_cast<std::size_t>(j) * canvas.width + static_cast<std::size_t>(i)), a,
              color);
}

void blend_coverage(CanvasRef canvas, std::int64_t left, std::int64_t top, std::int64_t w, std::int64_t h,
                    const unsigned char* coverage, Rgba color) {
  // The opacity each coverage lays under each colour alpha, worked out once in the process by
  // blend_pixel's own arithmetic (0: none).
  using Table = std::array<std::array<std::uint8_t, 256>, 256>;
  static const Table table = [] {
    Table t{};
    for (int alpha = 0; alpha < 256; ++alpha) {
      for (int c = 0; c < 256; ++c) {
        const double v = static_cast<double>(c) / 255.0 * static_cast<double>(alpha);
        const double a = !(v > 0.0) ? 0.0 : v < 255.0 ? round_nonnegative(v) : 255.0;
        t[std::size_t(alpha)][std::size_t(c)] = static_cast<std::uint8_t>(a > 0.0 ? a : 0.0);
      }
    }
    return t;
  }();
  const std::array<std::uint8_t, 256>& opacity = table[color.a];
  // Pixels off the canvas are skipped one by one there; each blend touches its own pixel only, so
  // the clipped box gives the same bytes.
  const std::int64_t c0 = std::max<std::int64_t>(0, -left), r0 = std::max<std::int64_t>(0, -top);
  const std::int64_t c1 = std::min<std::int64_t>(w, static_cast<std::int64_t>(canvas.width) - left);
  const std::int64_t r1 = std::min<std::int64_t>(h, static_cast<std::int64_t>(canvas.height) - top);
  const std::uint64_t color_lanes = rgb_lanes(color.r, color.g, color.b);
  for (std::int64_t row = r0; row < r1; ++row) {
    const unsigned char* cov = coverage + row * w;
    std::uint8_t* line = canvas.data + 4 * static_cast<std::size_t>(top + row) * canvas.width;
    for (std::int64_t col = c0; col < c1; ++col) {
      const std::uint32_t a = opacity[cov[col]];
      if (a == 0) continue;
      std::uint8_t* px = line + 4 * static_cast<std::size_t>(left + col);
      if (a == 255) {
        px[0] = color.r;
        px[1] = color.g;
        px[2] = color.b;
      } else {
        mix_rgb_whole(px, color_lanes, a);
      }
      px[3] = 255;
    }
  }
}

void draw_line_aa_width(CanvasRef canvas, Rgba color, std::uint32_t width, double x0, double y0, double x1,
                        double y1) {
  draw_line_aa_width_rows(canvas, color, width, x0, y0, x1, y1, 0, std::numeric_limits<std::int64_t>::max());
}

namespace {

// The capsule's covered pixels of rows row_lo..row_hi, in drawing order: put(row, column, coverage)
// for each pixel on the canvas with a positive coverage.
template <class Put>
void line_capsule_rows(CanvasRef canvas, Rgba color, std::uint32_t width, double x0, double y0, double x1,
                       double y1, std::int64_t row_lo, std::int64_t row_hi, Put&& put) {
  if (!finite(x0, y0) || !finite(x1, y1)) {
    return;
  }
  const double w = width == 0 ? 1.0 : static_cast<double>(width);
  const double half = w / 2.0;
  const double radius = half + 0.5;
  // Only pixel centres within `radius` of the segment's box can be covered (a centre farther away
  // gets no coverage, or one too small to change a pixel at the rounding of blend_pixel).
  ScanBox box{floor_i32(std::min(x0, x1) - radius - 0.5 - 1e-6, true),
              floor_i32(std::max(x0, x1) + radius - 0.5 + 1e-6, false),
              floor_i32(std::min(y0, y1) - radius - 0.5 - 1e-6, true),
              floor_i32(std::max(y0, y1) + radius - 0.5 + 1e-6, false)};
  box.x0 = std::max<std::int64_t>(box.x0, 0);
  box.y0 = std::max<std::int64_t>(box.y0, 0);
  box.x1 = std::min<std::int64_t>(box.x1, static_cast<std::int64_t>(canvas.width) - 1);
  box.y1 = std::min<std::int64_t>(box.y1, static_cast<std::int64_t>(canvas.height) - 1);
  box.y0 = std::max(box.y0, row_lo);
  box.y1 = std::min(box.y1, row_hi);
  if (box.empty() || color.a == 0) {
    return;
  }
  // Pixels whose squared distance is well beyond radius^2 get no coverage: they skip the square
  // root (the margin keeps every pixel the exact test would cover).
  const double far2 = radius * radius * (1.0 + 1e-9) + 1e-12;
  const double dx = x1 - x0;
  const double dy = y1 - y0;
  const double len2 = dx * dx + dy * dy;
  const double far_cross = far2 * len2 * (1.0 + 1e-6);
  // A covered centre lies within `radius` of the segment's line, so on each row only the columns of
  // that strip (widened by 1e-3 pixel, far above rounding) are tested; across a long slanted
  // segment's box most columns lie outside it (a short segment's box is scanned whole: the strip
  // would cost more than it saves there).
  const bool slanted = box.x1 - box.x0 > 8 && len2 > 1e-12 && std::fabs(dy) > 1e-12;
  const double strip = slanted ? (radius + 1e-3) * std::sqrt(len2) / std::fabs(dy) : 0.0;
  for (std::int64_t j = box.y0; j <= box.y1; ++j) {
    const double py = static_cast<double>(j) + 0.5;
    std::int64_t i0 = box.x0, i1 = box.x1;
    if (slanted) {
      const double cross = x0 + (py - y0) * dx / dy;  // where the line meets the row's centre line
      const double lo = std::ceil(cross - strip - 0.5), hi = std::floor(cross + strip - 0.5);
      // (Compared as doubles: far-off or non-finite ends keep the box.)
      if (lo > static_cast<double>(i0) && lo <= static_cast<double>(i1)) i0 = static_cast<std::int64_t>(lo);
      if (hi < static_cast<double>(i1) && hi >= static_cast<double>(i0)) i1 = static_cast<std::int64_t>(hi);
      if (lo > static_cast<double>(box.x1) || hi < static_cast<double>(box.x0)) continue;
    }
    for (std::int64_t i = i0; i <= i1; ++i) {
      const double px = static_cast<double>(i) + 0.5;
      double d2;
      if (len2 <= 1e-12) {
        d2 = (px - x0) * (px - x0) + (py - y0) * (py - y0);
      } else {
        // A centre farther than `radius` from the segment's line is farther from the segment:
        // skipped before the division (the margin keeps every centre the exact test covers).
        const double cross = (px - x0) * dy - (py - y0) * dx;
        if (cross * cross > far_cross) continue;
        const double t = std::clamp(((px - x0) * dx + (py - y0) * dy) / len2, 0.0, 1.0);
        const double ex = px - (x0 + t * dx);
        const double ey = py - (y0 + t * dy);
        d2 = ex * ex + ey * ey;
      }
      if (d2 > far2) {
        continue;
      }
      const double cov = std::clamp(radius - std::sqrt(d2), 0.0, 1.0);
      if (cov > 0.0) {
        put(j, i, cov);
      }
    }
  }
}

}  // namespace

void draw_line_aa_width_rows(CanvasRef canvas, Rgba color, std::uint32_t width, double x0, double y0,
                             double x1, double y1, std::int64_t row_lo, std::int64_t row_hi) {
  const std::uint64_t color_lanes = rgb_lanes(color.r, color.g, color.b);
  line_capsule_rows(
      canvas, color, width, x0, y0, x1, y1, row_lo, row_hi, [&](std::int64_t j, std::int64_t i, double cov) {
        blend_on_canvas(
            canvas.data + 4 * (static_cast<std::size_t>(j) * canvas.width + static_cast<std::size_t>(i)), cov,
            color, color_lanes);
      });
}

void plan_line_aa_width_rows(std::uint32_t canvas_width, std::uint32_t canvas_height, Rgba color,
                             std::uint32_t width, double x0, double y0, double x1, double y1,
                             std::int64_t row_lo, std::int64_t row_hi, std::vector<PixelBlend>& out) {
  const CanvasRef shape(static_cast<std::uint8_t*>(nullptr), canvas_width, canvas_height);
  line_capsule_rows(
      shape, color, width, x0, y0, x1, y1, row_lo, row_hi, [&](std::int64_t j, std::int64_t i, double cov) {
        const std::uint32_t whole = whole_opacity(cov, color);
        if (whole == 0) return;  // leaves the pixel and its alpha as they are
        out.push_back(PixelBlend{static_cast<std::uint32_t>(static_cast<std::size_t>(j) * canvas_width +
                                                            static_cast<std::size_t>(i)),
                                 color.r, color.g, color.b, static_cast<std::uint8_t>(whole)});
      });
}

void replay_pixel_blends(CanvasRef canvas, std::span<const PixelBlend> blends) {
  // The pixels a plan lays lie along its lines, scattered over a canvas that the fill has just
  // written whole: each is fetched a few blends ahead of its turn, so the wait for memory overlaps
  // the mixing of the blends before it.
  constexpr std::size_t kAhead = 16;
  const std::size_t n = blends.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n)
      __builtin_prefetch(canvas.data + 4 * static_cast<std::size_t>(blends[k + kAhead].pixel), 1);
    const PixelBlend& b = blends[k];
    std::uint8_t* px = canvas.data + 4 * static_cast<std::size_t>(b.pixel);
    mix_rgb_whole(px, rgb_lanes(b.r, b.g, b.b), b.opacity);
    px[3] = 255;
  }
}

void draw_circle_fill_aa(CanvasRef canvas, Rgba color, double cx, double cy, double radius) {
  if (!finite(cx, cy) || !std::isfinite(radius) || !(radius > 0.0) || color.a == 0) {
    return;
  }
  const ScanBox box = scan_box(canvas, cx, cx, cy, cy, 1.0 + radius);
  if (box.empty()) {
    return;
  }
  for (std::int64_t j = box.y0; j <= box.y1; ++j) {
    const double py = static_cast<double>(j) + 0.5;
    for (std::int64_t i = box.x0; i <= box.x1; ++i) {
      const double cov =
          std::clamp(radius + 0.5 -
                         std::sqrt((static_cast<double>(i) + 0.5 - cx) * (static_cast<double>(i) + 0.5 - cx) +
                                   (py - cy) * (py - cy)),
                     0.0, 1.0);
      if (cov > 0.0) {
        blend_pixel(canvas, i, j, cov, color);
      }
    }
  }
}

void draw_circle_stroke_aa(CanvasRef canvas, Rgba color, std::uint32_t width, double cx, double cy,
                           double radius) {
  if (!finite(cx, cy) || !std::isfinite(radius) || !(radius > 0.0) || color.a == 0) {
    return;
  }
  const double half = static_cast<double>(width) / 2.0;
  const ScanBox box = scan_box(canvas, cx, cx, cy, cy, radius + half + 1.0);
  if (box.empty()) {
    return;
  }
  for (std::int64_t j = box.y0; j <= box.y1; ++j) {
    const double py = static_cast<double>(j) + 0.5;
    for (std::int64_t i = box.x0; i <= box.x1; ++i) {
      const double ex = static_cast<double>(i) + 0.5 - cx;
      const double dist = std::sqrt(ex * ex + (py - cy) * (py - cy));
      const double cov = std::clamp(half + 0.5 - std::abs(dist - radius), 0.0, 1.0);
      if (cov > 0.0) {
        blend_pixel(canvas, i, j, cov, color);
      }
    }
  }
}

}  // namespace corvane_render
