#pragma once
// A grid going once round the globe, turned to face a box: its columns start just east of the
// meridian opposite the box's centre and its longitudes rise through the box. The map projection cuts
// the globe along that opposite meridian, so no cell of the turned grid reaches across the cut (a
// cell that does projects from one edge of the map to the other: a stripe), and the cell across the
// grid's own seam (177.5 to 180 on a grid starting at -180) lies inside the grid like any other.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/grid.hpp"
#include "core/ids.hpp"
#include "products/frame/presentation_frame.hpp"

namespace corvane_products {

// Columns start, start + 1, ... round the first `count` columns of a grid nx columns wide (count is
// nx, or nx - 1 when the last column repeats the first meridian); `centre` is the longitude the
// turned longitudes are taken about, within (centre - 180, centre + 180].
struct FacingTurn {
  std::size_t nx = 0;
  std::size_t start = 0;
  std::size_t count = 0;
  double centre = 0.0;
  friend bool operator==(const FacingTurn&, const FacingTurn&) = default;
};

// The turn of a rectilinear latitude/longitude grid that closes the circle (a repeated first column
// at the end is left out) towards a box. Absent when the box spans the whole circle, when the grid
// does not go round the globe, and when the grid already faces the box (nothing would change).
std::optional<FacingTurn> facing_turn(const corvane_core::LatLonGrid& grid, const BoundsBox& box);

// The grid's columns in the turn's order, each longitude taken about the turn's centre.
std::expected<corvane_core::LatLonGrid, corvane_core::CorvaneError> turn_grid(const corvane_core::LatLonGrid& grid,
                                                                             const FacingTurn& turn);

// Row-major values of the grid in the turn's order (rows of turn.nx values in, turn.count out).
std::vector<double> turn_values(std::span<const double> values, const FacingTurn& turn);

}  // namespace corvane_products
