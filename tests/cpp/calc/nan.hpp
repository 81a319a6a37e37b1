#pragma once
// The missing value of the calculation tests' columns and grids, one definition for every test file
// (the test files are compiled together in one batch).

#include <limits>

namespace calc_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace calc_test
