/*
 * Clips an index window to row-major data and copies the surviving row segments into a new,
 * tightly packed list. The 2-D double and float crops share one template, which derives the row
 * count from the data, while the volume crop takes it from the caller. The grid crop cuts both
 * coordinate lists with the same window, so latitudes and longitudes stay paired.
 */
#include "products/runtime/grid_crop.hpp"

#include <algorithm>

namespace corvane_products {
namespace {

template <class T>
std::vector<T> crop_plane(std::span<const T> values, std::size_t nx, const GridCropWindow& w) {
  std::vector<T> out;
  if (nx == 0 || w.width() == 0 || w.height() == 0) return out;
  // Rounds down, so a partial last row is never cut: 14 values at nx = 4 give 3 rows.
  const std::size_t rows = values.size() / nx;
  const std::size_t x0 = std::min(w.x_start, nx);
  const std::size_t x1 = std::min(w.x_end, nx);
  const std::size_t y0 = std::min(w.y_start, rows);
  const std::size_t y1 = std::min(w.y_end, rows);
  // A window starting past the edge has both ends clamped to the same bound and ends here.
  if (x1 <= x0 || y1 <= y0) return out;
  out.resize((x1 - x0) * (y1 - y0));
  T* dst = out.data();
  for (std::size_t y = y0; y < y1; ++y) {
    const T* row = values.data() + y * nx;
    dst = std::copy(row + x0, row + x1, dst);
  }
  return out;
}

}  // namespace

std::vector<double> crop_2d_values(std::span<const double> values, std::size_t nx,
                                   const GridCropWindow& window) {
  return crop_plane(values, nx, window);
}

std::vector<float> crop_values_f32(std::span<const float> values, std::size_t nx,
                                   const GridCropWindow& window) {
  return crop_plane(values, nx, window);
}

std::vector<double> crop_3d_values(std::span<const double> values, std::size_t nx, std::size_t ny,
                                   std::size_t nz, const GridCropWindow& window) {
  // Row segments appended straight into one list reserved for the clipped window: each kept value
  // is written once, with no per-plane temporary.
  std::vector<double> out;
  const std::size_t plane = nx * ny;
  const std::size_t x0 = std::min(window.x_start, nx), x1 = std::min(window.x_end, nx);
  const std::size_t y0 = std::min(window.y_start, ny), y1 = std::min(window.y_end, ny);
  if (plane == 0 || x0 >= x1 || y0 >= y1) return out;
  out.reserve(nz * (x1 - x0) * (y1 - y0));
  // Stops at the first plane the input does not hold whole: with 6-value planes, nz = 3 and 14
  // values, planes 0 and 1 are cut and plane 2 (needing 18) is not.
  for (std::size_t k = 0; k < nz && (k + 1) * plane <= values.size(); ++k) {
    const double* base = values.data() + k * plane;
    for (std::size_t r = y0; r < y1; ++r) out.insert(out.end(), base + r * nx + x0, base + r * nx + x1);
  }
  return out;
}

std::expected<corvane_core::LatLonGrid, corvane_core::CorvaneError> crop_latlon_grid(
    const corvane_core::LatLonGrid& grid, const GridCropWindow& window) {
  const std::size_t width = window.width();
  const std::size_t height = window.height();
  // Reversed bounds also count as zero here.
  if (width == 0 || height == 0) {
    return std::unexpected(corvane_core::CorvaneError::invalid_grid_shape(width, height));
  }
  return corvane_core::LatLonGrid::create(width, height, crop_values_f32(grid.lat_deg(), grid.nx(), window),
                                          crop_values_f32(grid.lon_deg(), grid.nx(), window));
}

}  // namespace corvane_products
