#include "render/rasterize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvane_render {

void RgbaImage::fill(Rgba c) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    pixels[i] = c.r, pixels[i + 1] = c.g, pixels[i + 2] = c.b, pixels[i + 3] = c.a;
  }
}

using raster_detail::scan;

void rasterize_triangle(RgbaImage& image, ColorLookup& lookup, TriangleVertex v0, double s0,
                        TriangleVertex v1, double s1, TriangleVertex v2, double s2) {
  raster_detail::rasterize_scalar(image, lookup, v0, s0, v1, s1, v2, s2);
}

void rasterize_triangle(RgbaImage& image, const LeveledColormap& map, TriangleVertex v0, double s0,
                        TriangleVertex v1, double s1, TriangleVertex v2, double s2) {
  if (!std::isfinite(s0) || !std::isfinite(s1) || !std::isfinite(s2)) return;
  scan(image, v0, v1, v2, [&](std::uint32_t px, std::uint32_t py, double w0, double w1, double w2) {
    const Rgba c = color_for_value(map, w0 * s0 + w1 * s1 + w2 * s2);
    if (c.a != 0) image.set(px, py, c);
  });
}

void rasterize_rgba_triangle(RgbaImage& image, Rgba c0, Rgba c1, Rgba c2, TriangleVertex v0,
                             TriangleVertex v1, TriangleVertex v2) {
  if (c0.a == 0 && c1.a == 0 && c2.a == 0) return;
  scan(image, v0, v1, v2, [&](std::uint32_t px, std::uint32_t py, double w0, double w1, double w2) {
    auto mix = [&](std::uint8_t a, std::uint8_t b, std::uint8_t c) {
      return clamp_channel(w0 * a + w1 * b + w2 * c);
    };
    const Rgba out{mix(c0.r, c1.r, c2.r), mix(c0.g, c1.g, c2.g), mix(c0.b, c1.b, c2.b),
                   mix(c0.a, c1.a, c2.a)};
    if (out.a != 0) image.set(px, py, out);
  });
}

void feather_projected_raster_edges(RgbaImage& image) {
  const std::uint32_t w = image.width, h = image.height;
  if (w < 2 || h < 2) return;
  std::vector<std::uint8_t> alpha(std::size_t(w) * h);
  for (std::size_t i = 0; i < alpha.size(); ++i) alpha[i] = image.pixels[i * 4 + 3];
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t a = alpha[std::size_t(y) * w + x];
      if (a == 0 || a <= 216) continue;  // lowering to 216 changes nothing at or below it
      bool border = x == 0 || y == 0 || x + 1 == w || y + 1 == h;
      for (int dy = -1; !border && dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (alpha[std::size_t(y + dy) * w + (x + dx)] == 0) {
            border = true;
            break;
          }
        }
      }
      if (border) image.pixels[(std::size_t(y) * w + x) * 4 + 3] = 216;
    }
  }
}

}  // namespace corvane_render
