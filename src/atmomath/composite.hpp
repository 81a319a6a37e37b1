#pragma once
// Whole-grid column diagnostics (library atmomath, modules composite and dynamics).
//
// Layouts: 2-D fields row-major (point (i, j) at j*nx + i); volumes level-major (level k of point
// (i, j) at (k*ny + j)*nx + i), bottom level first unless a function says it reverses. Columns (rows
// for the gradients) run on the process-wide oneTBB pool; each writes only its own output slot, so
// results do not depend on the number of workers. Lengths are the caller's contract (the corvane_calc
// kernels check them); nothing here reports an error.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace atmomath::composite {

std::vector<double> extract_column(std::span<const double> volume, std::size_t nz, std::size_t ny,
                                   std::size_t nx, std::size_t j, std::size_t i);
double interp_at_height(std::span<const double> z, std::span<const double> v, double x);

struct CapeCinGrids {
  std::vector<double> cape, cin, lcl_m, lfc_m;
};

// CAPE, CIN, LCL and LFC heights of one parcel kind per column: every column gathered from the ground
// up (the surface, then the levels above it) and lifted by thermo::cape_cin_core. `pressure_pa` holds
// either one pressure per level and point (nx*ny*nz values) or one profile of nz values shared by every
// point (isobaric levels); either may be stored top level first.
CapeCinGrids compute_cape_cin(std::span<const double> pressure_pa, std::span<const double> temperature_c,
                              std::span<const double> qvapor_kgkg, std::span<const double> height_agl_m,
                              std::span<const double> psfc_pa, std::span<const double> t2_k,
                              std::span<const double> q2_kgkg, std::size_t nx, std::size_t ny, std::size_t nz,
                              std::string_view parcel, std::optional<double> top_m);

std::vector<double> compute_shear(std::span<const double> u, std::span<const double> v,
                                  std::span<const double> z, std::size_t nx, std::size_t ny, std::size_t nz,
                                  double bottom_m, double top_m);
std::vector<double> compute_srh_hemispheric(std::span<const double> u, std::span<const double> v,
                                            std::span<const double> z, std::span<const double> lat_deg,
                                            std::size_t nx, std::size_t ny, std::size_t nz, double depth_m);
double compute_srh_column_for_motion(std::span<const double> z, std::span<const double> u,
                                     std::span<const double> v, double depth_m, bool left_mover);

}  // namespace atmomath::composite

namespace atmomath::dynamics {

std::vector<double> gradient_x(std::span<const double> f, std::size_t nx, std::size_t ny, double dx);
std::vector<double> gradient_y(std::span<const double> f, std::size_t nx, std::size_t ny, double dy);
std::vector<double> advection(std::span<const double> s, std::span<const double> u, std::span<const double> v,
                              std::size_t nx, std::size_t ny, double dx, double dy);

}  // namespace atmomath::dynamics
