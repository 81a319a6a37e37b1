#pragma once
// How the parameter tables of a sounding chart read their values: a missing value (NaN or the -9999
// sentinel) is shown blank, and a wind is shown as the direction it blows from and its speed.

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "soundkit/params/composites.hpp"

namespace soundkit::render::table_values {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using params::composites::usable;
inline double finite_or_nan(double x) { return std::isfinite(x) ? x : kNaN; }
inline double opt(const std::optional<double>& o) { return o ? *o : kNaN; }
inline double magnitude(double u, double v) { return std::sqrt(u * u + v * v); }

// Meteorological direction (degrees, where the wind comes from) and speed; calm is (0, 0).
inline std::pair<double, double> direction_speed(double u, double v) {
  if (!std::isfinite(u) || !std::isfinite(v)) return {kNaN, kNaN};
  const double speed = std::sqrt(u * u + v * v);
  if (speed < 1e-10) return {0.0, 0.0};
  double dir = std::atan2(u, v) * 57.29577951308232 + 180.0;
  if (dir >= 360.0) {
    dir -= 360.0;
  } else if (dir < 0.0) {
    dir += 360.0;
  }
  return {dir, speed};
}

}  // namespace soundkit::render::table_values
