/*
 * Builds a ProjectedGrid only from at least 2 by 2 nodes, a matching number of points and finite
 * coordinates, checked in that order, and reads out a cell's corner points.
 */
#include "contour/grid.hpp"

#include <cmath>
#include <cstdint>

namespace corvane_contour {

std::expected<ProjectedGrid, ContourError> ProjectedGrid::create(std::size_t nx, std::size_t ny,
                                                                 std::vector<Point2> points) {
  // Has to come first, since the count check below divides by nx.
  if (nx < 2 || ny < 2) {
    return std::unexpected(ContourError(GridShape{nx, ny}));
  }
  // nx * ny cannot overflow once it equals a vector's size; check by division instead.
  if (points.size() / nx != ny || points.size() % nx != 0) {
    // Needed only for the report; SIZE_MAX stands in for a product that would wrap round.
    const std::size_t expected = (ny != 0 && nx > SIZE_MAX / ny) ? SIZE_MAX : nx * ny;
    return std::unexpected(ContourError(PointCount{expected, points.size()}));
  }
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (!std::isfinite(points[k].x) || !std::isfinite(points[k].y)) {
      return std::unexpected(ContourError(PointNotFinite{k, points[k].x, points[k].y}));
    }
  }
  return ProjectedGrid(nx, ny, std::move(points));
}

std::optional<std::array<Point2, 4>> ProjectedGrid::cell_corners(std::size_t i, std::size_t j) const {
  if (i + 1 >= nx_ || j + 1 >= ny_) {
    return std::nullopt;
  }
  // Same order as ScalarField2D::cell_values, so corner k and value k belong to one node.
  return std::array<Point2, 4>{position(i, j), position(i + 1, j), position(i + 1, j + 1),
                               position(i, j + 1)};
}

}  // namespace corvane_contour
