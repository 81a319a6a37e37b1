#include "render/rasterize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace corvane_render {

void RgbaImage::fill(Rgba c) {
  const std::size_t n = pixels.size() / 4 * 4;
  if (n == 0) return;
  std::uint8_t* p = pixels.data();
  if (c.r == c.g && c.g == c.b && c.b == c.a) {
    std::memset(p, c.r, n);
    return;
  }
  // One pixel, then the filled part copied onto the rest, doubling: a few long copies instead of a
  // store per byte.
  p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
  for (std::size_t done = 4; done < n;) {
    const std::size_t more = std::min(done, n - done);
    std::memcpy(p + done, p, more);
    done += more;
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
  raster_detail::rasterize_rgba(image, c0, c1, c2, v0, v1, v2);
}

void feather_projected_raster_edges(RgbaImage& image) {
  const std::uint32_t w = image.width, h = image.height;
  if (w < 2 || h < 2) return;
  std::vector<std::uint8_t> alpha(std::size_t(w) * h);
  // Rows are independent once the snapshot is taken: both passes run in bands of rows.
  // The pointers in locals: through the vectors, every byte stored could have moved them, and they
  // were read again for every pixel.
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, h, 64),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      const std::uint8_t* const px = image.pixels.data();
                      std::uint8_t* const a = alpha.data();
                      for (std::size_t i = std::size_t(r.begin()) * w; i < std::size_t(r.end()) * w; ++i)
                        a[i] = px[i * 4 + 3];
                    });
  // A pixel is a border pixel when the smallest alpha of its 3 x 3 block is 0: the smallest of
  // each column's three rows first, then of three neighbouring columns.
  tbb::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, h, 64), [&](const tbb::blocked_range<std::uint32_t>& r) {
        std::vector<std::uint8_t> column(w);
        for (std::uint32_t y = r.begin(); y < r.end(); ++y) {
          const std::uint8_t* mid = alpha.data() + std::size_t(y) * w;
          const std::uint8_t* up = y == 0 ? mid : mid - w;
          const std::uint8_t* down = y + 1 == h ? mid : mid + w;
          // Sixteen columns at a time (the compiler does not vectorise this loop by itself at -O2).
          using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
          std::uint32_t x = 0;
          for (; x + 16 <= w; x += 16) {
            Bytes16 u, m, d;
            std::memcpy(&u, up + x, 16);
            std::memcpy(&m, mid + x, 16);
            std::memcpy(&d, down + x, 16);
            m = m < u ? m : u;
            m = m < d ? m : d;
            std::memcpy(column.data() + x, &m, 16);
          }
          for (; x < w; ++x) column[x] = std::min(std::min(up[x], mid[x]), down[x]);
          const bool edge_row = y == 0 || y + 1 == h;
          std::uint8_t* out = image.pixels.data() + std::size_t(y) * w * 4 + 3;
          auto one = [&](std::uint32_t x) {
            if (mid[x] <= 216) return;  // transparent, or lowering to 216 changes nothing
            const bool border = edge_row || x == 0 || x + 1 == w ||
                                std::min(std::min(column[x - 1], column[x]), column[x + 1]) == 0;
            if (border) out[std::size_t(x) * 4] = 216;
          };
          x = 0;
          if (!edge_row && w >= 18) {
            one(0);
            // Sixteen pixels at a time: most blocks hold no border pixel at all.
            for (x = 1; x + 17 <= w; x += 16) {
              Bytes16 l, c, r, m;
              std::memcpy(&l, column.data() + x - 1, 16);
              std::memcpy(&c, column.data() + x, 16);
              std::memcpy(&r, column.data() + x + 1, 16);
              std::memcpy(&m, mid + x, 16);
              c = c < l ? c : l;
              c = c < r ? c : r;
              const Bytes16 hit = (c == 0) & (m > 216);
              std::uint64_t lo, hi;
              std::memcpy(&lo, &hit, 8);
              std::memcpy(&hi, reinterpret_cast<const std::uint8_t*>(&hit) + 8, 8);
              if ((lo | hi) == 0) continue;
              for (std::uint32_t k = 0; k < 16; ++k) one(x + k);
            }
          }
          for (; x < w; ++x) one(x);
        }
      });
}

}  // namespace corvane_render
