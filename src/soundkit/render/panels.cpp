/*
 * Draws the storm slinky panel in paint order, so that later layers cover earlier ones: frame,
 * title, axes and rings, the joined trace, the dots, then the tilt and the height legend.
 * Coordinates are worked out in 64 bits and clamped when handed to the canvas. With no points it
 * stops after the title and writes "No Data", so neither axes nor legend appear.
 */
#include "soundkit/render/panels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace soundkit::render::panels {

namespace {

using canvas::Canvas;
using canvas::rgba;
using canvas::to_px;

// Saturates at the 32-bit limits, where a plain cast would wrap a far-off coordinate round to the
// opposite side.
std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

struct Band {
  std::uint32_t colour;
  const char* name;
};
// The order matters: band_colour picks by index, and the legend lists the bands from top to
// bottom.
constexpr std::array<Band, 4> kBands{{
    {rgba(255, 80, 80, 255), "0-3km"},
    {rgba(80, 255, 80, 255), "3-6km"},
    {rgba(80, 160, 255, 255), "6-9km"},
    {rgba(200, 100, 255, 255), "9+km"},
}};

// A NaN height fails every test and takes the last band.
std::uint32_t band_colour(double h) {
  // The tests are strict, so a dot at exactly 3000 m already takes the 3-6km colour.
  if (h < 3000.0) return kBands[0].colour;
  if (h < 6000.0) return kBands[1].colour;
  if (h < 9000.0) return kBands[2].colour;
  return kBands[3].colour;
}

}  // namespace

void draw_storm_slinky(Canvas& c, std::span<const SlinkyPoint> points, std::optional<double> tilt_deg,
                       std::int32_t x32, std::int32_t y32, std::int32_t w32, std::int32_t h32) {
  const std::int64_t x = x32, y = y32, w = w32, h = h32;
  c.fill_rect(x32, y32, w32, h32, rgba(18, 18, 32, 255));
  c.draw_rect(x32, y32, w32, h32, rgba(60, 60, 85, 255));
  c.draw_rect(clamp_i32(x + 1), clamp_i32(y + 1), clamp_i32(w - 2), clamp_i32(h - 2), rgba(40, 40, 60, 255));
  {
    const std::int64_t tw = Canvas::text_width_scaled("Storm Slinky", 2);
    c.draw_text_scaled("Storm Slinky", clamp_i32(x + (w - tw) / 2), clamp_i32(y + 5), rgba(0, 255, 255, 255), 2);
    c.draw_line(clamp_i32(x + 2), clamp_i32(y + 30), clamp_i32(x + w - 2), clamp_i32(y + 30), rgba(60, 60, 85, 255));
  }
  if (points.empty()) {
    c.draw_text_scaled("No Data", clamp_i32(x + w / 2 - 24), clamp_i32(y + h / 2), rgba(140, 140, 150, 255), 1);
    return;
  }
  // The floor of 4 kt keeps the scale finite when the winds are calm, and NaN vectors are left out
  // of the maximum.
  double max_r = 4.0;
  for (const auto& p : points) {
    const double m = std::sqrt(p.u * p.u + p.v * p.v);
    if (!std::isnan(m)) max_r = std::max(max_r, m);
  }
  // The square leaves room for the title above and margins around it: a 400 x 400 panel gives
  // min(344, 326) = 326, centred at y + 201.
  const std::int64_t plot = std::min(w - 56, h - 74);
  const std::int64_t cx = x + w / 2;
  const std::int64_t cy = y + plot / 2 + 38;
  // Pixels per knot, with the largest vector ending 8 px inside the square so that its 7 px dot
  // fits. For plot 326 and max_r 50 this is (163 - 8) / 50 = 3.1.
  const double s = (static_cast<double>(plot) * 0.5 - 8.0) / max_r;
  auto place = [&](const SlinkyPoint& p) {
    return std::pair<std::int64_t, std::int64_t>{cx + to_px(p.u * s), cy - to_px(p.v * s)};
  };
  const std::uint32_t axis = rgba(45, 45, 65, 255);
  c.draw_line(clamp_i32(cx - plot / 2), clamp_i32(cy), clamp_i32(cx + plot / 2), clamp_i32(cy), axis);
  c.draw_line(clamp_i32(cx), clamp_i32(y + 38), clamp_i32(cx), clamp_i32(y + 38 + plot), axis);
  const std::int64_t r1 = to_px(0.33 * max_r * s), r2 = to_px(0.66 * max_r * s);
  if (r1 > 4) c.draw_circle(clamp_i32(cx), clamp_i32(cy), clamp_i32(r1), rgba(40, 40, 60, 255));
  if (r2 >= 5) c.draw_circle(clamp_i32(cx), clamp_i32(cy), clamp_i32(r2), rgba(40, 40, 60, 255));
  c.draw_text_scaled(fmt::format("{:.0f} kt radius", max_r), clamp_i32(x + 12), clamp_i32(y + 42),
                     rgba(140, 140, 150, 255), 2);
  for (std::size_t i = 1; i < points.size(); ++i) {
    const auto [ax, ay] = place(points[i - 1]);
    const auto [bx, by] = place(points[i]);
    const auto x0 = static_cast<double>(ax), y0 = static_cast<double>(ay);
    const auto x1 = static_cast<double>(bx), y1 = static_cast<double>(by);
    // Both ends are whole pixels, so the floor of 1 matters just for coinciding points, where it
    // prevents a division by zero.
    const double l = std::max(std::hypot(x1 - x0, y1 - y0), 1.0);
    const double nx = -(y1 - y0) / l, ny = (x1 - x0) / l;
    // Three parallel lines, one pixel apart along the normal, make a thick segment at any slope.
    for (int k = -1; k <= 1; ++k) {
      c.draw_line_aa(x0 + k * nx, y0 + k * ny, x1 + k * nx, y1 + k * ny, rgba(120, 120, 150, 200));
    }
  }
  for (const auto& p : points) {
    const auto [px, py] = place(p);
    c.fill_circle(clamp_i32(px), clamp_i32(py), 7, band_colour(p.height_agl));
    c.draw_circle(clamp_i32(px), clamp_i32(py), 7, rgba(255, 255, 255, 255));
  }
  if (tilt_deg) {
    const std::string text = std::isnan(*tilt_deg) ? std::string("NaN deg") : fmt::format("{:.0f} deg", *tilt_deg);
    const std::int64_t tw = Canvas::text_width_scaled(text, 2);
    c.draw_text_scaled(text, clamp_i32(x + w - tw - 12), clamp_i32(y + 42), rgba(255, 255, 255, 255), 2);
  }
  for (std::int64_t i = 0; i < 4; ++i) {
    const auto& band = kBands[static_cast<std::size_t>(i)];
    c.fill_circle(clamp_i32(x + 14), clamp_i32(y + h - 98 + 24 * i), 5, band.colour);
    c.draw_text_scaled(band.name, clamp_i32(x + 28), clamp_i32(y + h - 104 + 24 * i), rgba(230, 230, 230, 255), 1);
  }
}

}  // namespace soundkit::render::panels
