#pragma once
// The structured grid the engine walks: nx by ny nodes with a position each, row-major
// (node (i, j) is entry j * nx + i).

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "contour/error.hpp"
#include "contour/geometry.hpp"

namespace corvane_contour {

class ProjectedGrid {
 public:
  // Fails when nx or ny is below 2, when the point count is not nx * ny, or at the first node with a
  // non-finite coordinate, in that order.
  static std::expected<ProjectedGrid, ContourError> create(std::size_t nx, std::size_t ny,
                                                           std::vector<Point2> points);

  // Copies share the positions; a move copies too, so a grid moved from stays whole.
  ProjectedGrid(const ProjectedGrid&) = default;
  ProjectedGrid& operator=(const ProjectedGrid&) = default;

  std::size_t nx() const { return nx_; }
  std::size_t ny() const { return ny_; }
  Point2 position(std::size_t i, std::size_t j) const { return (*points_)[j * nx_ + i]; }
  const std::vector<Point2>& points() const { return *points_; }
  // The same positions, shared: a band extraction keeps them for its whole-cell polygons instead of
  // copying their corners.
  const std::shared_ptr<const std::vector<Point2>>& shared_points() const { return points_; }

  // The corners of cell (i, j) in the order (i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1); none
  // outside the grid.
  std::optional<std::array<Point2, 4>> cell_corners(std::size_t i, std::size_t j) const;

 private:
  ProjectedGrid(std::size_t nx, std::size_t ny, std::vector<Point2> points)
      : nx_(nx), ny_(ny), points_(std::make_shared<const std::vector<Point2>>(std::move(points))) {}
  std::size_t nx_;
  std::size_t ny_;
  // Never changed once built, so copies of the grid share it.
  std::shared_ptr<const std::vector<Point2>> points_;
};

}  // namespace corvane_contour
