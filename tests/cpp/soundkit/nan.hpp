#pragma once
// The missing value of the sounding library's tests, one definition for every test file (the test
// files of a binary are compiled together in one batch).

#include <limits>

namespace soundkit_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace soundkit_test
