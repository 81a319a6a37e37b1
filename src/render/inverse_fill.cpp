// The inverse-projected fill: every pixel of the frame is projected back to the grid, through a
// table of grid positions that the maps of one domain share.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "render/bands.hpp"
#include "render/render_internal.hpp"
#include "render/shared_build_cache.hpp"

namespace corvane_render {

using render_internal::sample_bilinear;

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

}  // namespace corvane_render
