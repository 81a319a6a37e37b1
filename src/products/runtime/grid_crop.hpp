#pragma once
// Rectangular index windows cut out of row-major planes, level-major volumes and latitude/
// longitude grids. Windows come from the grid being cut; a window reaching past the grid is
// clipped to it, so a crop never reads outside its input.

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "core/grid.hpp"
#include "core/ids.hpp"

namespace corvane_products {

// Columns x_start <= x < x_end and rows y_start <= y < y_end.
struct GridCropWindow {
  std::size_t x_start = 0;
  std::size_t x_end = 0;
  std::size_t y_start = 0;
  std::size_t y_end = 0;

  std::size_t width() const { return x_end > x_start ? x_end - x_start : 0; }
  std::size_t height() const { return y_end > y_start ? y_end - y_start : 0; }
  friend bool operator==(const GridCropWindow&, const GridCropWindow&) = default;
};

// width x height values, rows in order. Parts of the window outside the input are dropped.
std::vector<double> crop_2d_values(std::span<const double> values, std::size_t nx,
                                   const GridCropWindow& window);
std::vector<float> crop_values_f32(std::span<const float> values, std::size_t nx,
                                   const GridCropWindow& window);

// The plane crop of each of the nz planes of nx * ny values, planes in order.
std::vector<double> crop_3d_values(std::span<const double> values, std::size_t nx, std::size_t ny,
                                   std::size_t nz, const GridCropWindow& window);

// InvalidGridShape(width, height) for an empty window.
std::expected<corvane_core::LatLonGrid, corvane_core::CorvaneError> crop_latlon_grid(
    const corvane_core::LatLonGrid& grid, const GridCropWindow& window);

}  // namespace corvane_products
