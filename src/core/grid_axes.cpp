/*
 * Gets the turn of a projected grid's axes in two steps: a projection is reduced to a cone
 * constant and a central meridian, then the longitude offset from that meridian is scaled by the
 * cone.
 */
#include "core/grid_axes.hpp"

#include <cmath>
#include <numbers>
#include <variant>

namespace corvane_core {

std::optional<double> lambert_cone_constant(double parallel_1_deg, double parallel_2_deg) {
  constexpr double kRad = std::numbers::pi / 180.0;
  const double p1 = parallel_1_deg * kRad, p2 = parallel_2_deg * kRad;
  double n = std::sin(p1);
  // Equal parallels would make the quotient 0/0, so the sine stays: 25 and 25 degrees give 0.4226.
  if (std::fabs(p1 - p2) > 1e-9) {
    n = std::log(std::cos(p1) / std::cos(p2)) /
        std::log(std::tan(std::numbers::pi / 4.0 + p2 / 2.0) / std::tan(std::numbers::pi / 4.0 + p1 / 2.0));
  }
  // Parallels of 30 and -30 give log(1) = 0, hence no cone.
  if (!std::isfinite(n) || n == 0.0) return std::nullopt;
  return n;
}

std::optional<GridAxisTurn> grid_axis_turn(const NativeProjection& projection) {
  if (const auto* lambert = std::get_if<NativeProjection::LambertConformal>(&projection.value)) {
    const auto cone =
        lambert_cone_constant(lambert->standard_parallel_1_deg, lambert->standard_parallel_2_deg);
    if (!cone) return std::nullopt;
    return GridAxisTurn{*cone, lambert->central_meridian_deg};
  }
  if (const auto* polar = std::get_if<NativeProjection::PolarStereographic>(&projection.value)) {
    return GridAxisTurn{polar->projection_centre_flag ? -1.0 : 1.0, polar->central_meridian_deg};
  }
  return std::nullopt;
}

double grid_axis_turn_rad(double cone, double central_meridian_deg, double lon_deg) {
  constexpr double kRad = std::numbers::pi / 180.0;
  // The remainder takes the short way round: 190 minus -97.5 is 287.5, which becomes -72.5
  // degrees.
  return cone * std::remainder(lon_deg - central_meridian_deg, 360.0) * kRad;
}

}  // namespace corvane_core
