#pragma once
// Constants and small helpers shared by the parcel lifts (full, light and downdraft) of this folder.

#include <cstddef>
#include <limits>
#include <vector>

#include "soundkit/params/thermo.hpp"

namespace soundkit::params::cape::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kGravity = 9.80665;
// (1000 / 100)^0.28571426: brings a temperature at 100 hPa back to 1000 hPa.
inline constexpr double kFrom100To1000 = 1.9306976145679327;
// Fixed-step pressure walks (1 hPa and 5 hPa) are bounded so that a garbage pressure such as 1e300
// cannot keep a lift running: no real column needs more than a few thousand steps.
inline constexpr int kMaxSteps = 100000;

// The lifting condensation level of (p, t, td) and the temperature of its saturated adiabat at
// `p_target`: the common first step of theta-e, wet-bulb and theta-w.
inline double saturated_adiabat_at(double p, double t, double td, double p_target) {
  const auto lcl = thermo::lcl_of(p, t, td);
  return wetlift(lcl.pressure, lcl.temperature, p_target);
}

// Theta-e (deg C) by lifting to 100 hPa and back down dry to 1000 hPa.
inline double theta_e_lifted(double p, double t, double td) {
  return (saturated_adiabat_at(p, t, td, 100.0) + thermo::kZeroCelsius) * kFrom100To1000 -
         thermo::kZeroCelsius;
}

// The first level of the moist ascent (the first index whose pressure lies strictly below `p_bottom`)
// and the level where a bounded lift closes (the last index whose pressure lies strictly above
// `p_upper`, else `top`). `n` when no level lies above the bottom.
struct AscentLevels {
  std::size_t first;
  std::size_t closing;
};
inline AscentLevels ascent_levels(const std::vector<double>& pres, double p_bottom, double p_upper,
                                  std::size_t top) {
  const std::size_t n = pres.size();
  AscentLevels out{n, top};
  for (std::size_t i = 0; i < n; ++i) {
    if (pres[i] < p_bottom) {
      out.first = i;
      break;
    }
  }
  for (std::size_t i = n; i-- > 0;) {
    if (pres[i] > p_upper) {
      out.closing = i;
      break;
    }
  }
  return out;
}

}  // namespace soundkit::params::cape::detail
