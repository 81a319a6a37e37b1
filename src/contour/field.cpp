/*
 * Builds a ScalarField2D only when there is one value per grid node, and reads out the values at a
 * cell's corners.
 */
#include "contour/field.hpp"

namespace corvane_contour {

std::expected<ScalarField2D, ContourError> ScalarField2D::create(ProjectedGrid grid,
                                                                 std::vector<double> values) {
  const std::size_t expected = grid.nx() * grid.ny();  // bounded by the grid's own point list
  if (values.size() != expected) {
    return std::unexpected(ContourError(ValueCount{expected, values.size()}));
  }
  return ScalarField2D(std::move(grid), std::move(values));
}

std::optional<std::array<double, 4>> ScalarField2D::cell_values(std::size_t i, std::size_t j) const {
  if (i + 1 >= grid_.nx() || j + 1 >= grid_.ny()) {
    return std::nullopt;
  }
  // Goes round the cell, not row by row: with nx = 4, cell (1, 0) reads values 1, 2, 6 and 5.
  return std::array<double, 4>{value(i, j), value(i + 1, j), value(i + 1, j + 1), value(i, j + 1)};
}

}  // namespace corvane_contour
