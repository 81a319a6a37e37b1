#pragma once
// A scalar value per grid node, in the grid's node order. Values may be non-finite: the engine skips
// every cell that touches one.

#include <array>
#include <expected>
#include <optional>
#include <vector>

#include "contour/error.hpp"
#include "contour/grid.hpp"

namespace corvane_contour {

class ScalarField2D {
 public:
  // Fails when the value count is not nx * ny.
  static std::expected<ScalarField2D, ContourError> create(ProjectedGrid grid, std::vector<double> values);

  const ProjectedGrid& grid() const { return grid_; }
  const std::vector<double>& values() const { return values_; }
  double value(std::size_t i, std::size_t j) const { return values_[j * grid_.nx() + i]; }

  // Corner values of cell (i, j) in corner order; none outside the grid.
  std::optional<std::array<double, 4>> cell_values(std::size_t i, std::size_t j) const;

 private:
  ScalarField2D(ProjectedGrid grid, std::vector<double> values)
      : grid_(std::move(grid)), values_(std::move(values)) {}
  ProjectedGrid grid_;
  std::vector<double> values_;
};

}  // namespace corvane_contour
