#pragma once
// Forecast-window reductions (corvane_calc::windowed): point-wise maximum and sum of a list of 2-D
// fields of one grid, one field per forecast hour.

#include <expected>
#include <span>
#include <vector>

#include "calc/error.hpp"

namespace corvane_calc::windowed {

// NaN values never win; a point that is NaN in every field stays NaN (missing, not -infinity).
std::expected<std::vector<double>, CalcError> max_window_fields(
    std::size_t nx, std::size_t ny, std::span<const std::span<const double>> fields);
// A NaN in any field makes the point NaN.
std::expected<std::vector<double>, CalcError> sum_window_fields(
    std::size_t nx, std::size_t ny, std::span<const std::span<const double>> fields);

}  // namespace corvane_calc::windowed
