#pragma once
// Which way a projected grid's axes point. On the conformal projections whose meridians converge
// (Lambert conformal, polar stereographic) the grid's x axis is turned from east by
// cone * (longitude - central meridian); on latitude/longitude and Mercator grids it runs east.
// Winds resolved along the grid's axes and gradients taken along them are turned to east and north
// with this one angle.

#include <optional>

#include "core/grid.hpp"

namespace corvane_core {

// Cone constant of a Lambert conformal projection with these standard parallels (a tangent cone when
// they are equal); absent when it is not finite or is 0.
std::optional<double> lambert_cone_constant(double parallel_1_deg, double parallel_2_deg);

// The angle (radians) by which the grid's x axis at `lon_deg` is turned clockwise from east: a
// component pair (gx, gy) along the grid's axes is (cos a gx + sin a gy, -sin a gx + cos a gy) along
// east and north.
double grid_axis_turn_rad(double cone, double central_meridian_deg, double lon_deg);

// The turn of a projection's axes: its cone constant (Lambert: of its parallels; polar
// stereographic: 1, or -1 about the south pole) and central meridian.
struct GridAxisTurn {
  double cone = 0.0;
  double central_meridian_deg = 0.0;
  double radians_at(double lon_deg) const { return grid_axis_turn_rad(cone, central_meridian_deg, lon_deg); }
};
// Absent where the axes run east and north (latitude/longitude, Mercator) or are not known.
std::optional<GridAxisTurn> grid_axis_turn(const NativeProjection& projection);

}  // namespace corvane_core
