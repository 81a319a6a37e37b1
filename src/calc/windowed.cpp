/*
 * Folds a list of equally long fields into one, point by point, by maximum or by sum. An empty
 * list is an error, and a field's length is checked just before it is folded in, so a mismatch
 * later in the list discards the partial result.
 */
#include "calc/windowed.hpp"

#include <cmath>
#include <limits>

namespace corvane_calc::windowed {

std::expected<std::vector<double>, CalcError> max_window_fields(
    std::size_t nx, std::size_t ny, std::span<const std::span<const double>> fields) {
  if (fields.empty()) return std::unexpected(CalcError(EmptyWindowInputs{"max"}));
  const std::size_t n = nx * ny;
  // NaN marks "no value yet": a point no field fills is missing in the result too.
  std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
  for (const auto& f : fields) {
    if (f.size() != n) return std::unexpected(CalcError(LengthMismatch{"window_field", n, f.size()}));
    for (std::size_t k = 0; k < n; ++k) {
      // Comparisons with NaN are false, so without the isnan test the starting NaN would never be
      // replaced. The values NaN, 3, NaN, 5 give 5.
      if (std::isnan(out[k]) || f[k] > out[k]) {
        if (!std::isnan(f[k])) out[k] = f[k];
      }
    }
  }
  return out;
}

std::expected<std::vector<double>, CalcError> sum_window_fields(
    std::size_t nx, std::size_t ny, std::span<const std::span<const double>> fields) {
  if (fields.empty()) return std::unexpected(CalcError(EmptyWindowInputs{"sum"}));
  const std::size_t n = nx * ny;
  std::vector<double> out(n, 0.0);
  for (const auto& f : fields) {
    if (f.size() != n) return std::unexpected(CalcError(LengthMismatch{"window_field", n, f.size()}));
    // No NaN test here: addition carries a NaN through to the result.
    for (std::size_t k = 0; k < n; ++k) out[k] += f[k];
  }
  return out;
}

}  // namespace corvane_calc::windowed
