#pragma once
// Storm motion and wind diagnostics (library atmocalc, module calc::wind).
//
// Three storm motions exist in the calculations and stay distinct: the Bunkers motion here
// (pressure-weighted layer means), the simpler height-weighted motion of the wind bundle, and the
// one the entraining parcel derives for itself (plumekit).

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "plumekit/ecape.hpp"

namespace atmocalc::calc::wind {

struct StormMotion {
  double u = 0.0, v = 0.0;
};

// Pressure in hPa; returns right-mover, left-mover and mean wind.
std::array<StormMotion, 3> bunkers_storm_motion(std::span<const double> pressure_hpa,
                                                std::span<const double> u, std::span<const double> v,
                                                std::span<const double> heights);

// A given pair (both components) wins; otherwise the Bunkers motion of the type (pressure in Pa).
StormMotion resolve_grid_storm_motion(std::span<const double> pressure_pa, std::span<const double> heights,
                                      std::span<const double> u, std::span<const double> v,
                                      std::optional<double> storm_u, std::optional<double> storm_v,
                                      plumekit::StormMotionType type);
// The same with the caller's scratch for the pressures in hPa.
StormMotion resolve_grid_storm_motion(std::span<const double> pressure_pa, std::span<const double> heights,
                                      std::span<const double> u, std::span<const double> v,
                                      std::optional<double> storm_u, std::optional<double> storm_v,
                                      plumekit::StormMotionType type, std::vector<double>& scratch);

double compute_srh_column(std::span<const double> heights, std::span<const double> u,
                          std::span<const double> v, double depth);

struct WindDiagnosticsBundle {
  std::vector<double> srh_01km, srh_03km, shear_06km;
};

// Volumes of nx*ny*nz values each; shorter volumes give NaN fields rather than reading past them.
WindDiagnosticsBundle compute_wind_diagnostics_bundle(std::span<const double> u, std::span<const double> v,
                                                      std::span<const double> height_agl, std::size_t nx,
                                                      std::size_t ny, std::size_t nz);

}  // namespace atmocalc::calc::wind
