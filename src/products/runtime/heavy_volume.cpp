/*
 * Turns a decoded pressure bundle into the inputs of the column calculations: heights above
 * ground, level pressures in Pa and, on request, a pressure for each grid point.
 * prepare_heavy_volume_timed checks the sizes first, then runs the height pass and the optional
 * pressure pass and times them separately. The height pass reads the orography without checking
 * its size, so a direct caller has to meet that condition itself. Volumes are indexed k * n + j,
 * with k the level, j the grid point and n = nx * ny.
 */
#include "products/runtime/heavy_volume.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <tbb/parallel_for.h>

#include "core/interrupt.hpp"
#include "products/runtime/plan_load.hpp"

namespace corvane_products {
namespace {

RuntimeError length_mismatch(std::string_view field, std::uint64_t expected, std::uint64_t actual) {
  return runtime_error::Calc{corvane_calc::CalcError(corvane_calc::LengthMismatch{field, expected, actual})};
}

}  // namespace

std::vector<double> compute_height_agl_3d(const SurfaceFields& surface, const PressureFields& pressure,
                                          std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
  const std::size_t n = static_cast<std::size_t>(nx * ny);
  const std::vector<double>& gh = pressure.gh_m_3d;
  std::vector<double> out(gh.size(), 0.0);
  // An empty grid or too few heights gives back zeros in the size of the input, not an error.
  if (n == 0 || gh.size() < n * nz) return out;
  // A column depends on no other column and a chunk writes only its own j, so chunks can run in
  // any order without locks. The interrupt check runs once per chunk, not once per point.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      corvane_core::stop_if_interrupted();
                      for (std::size_t j = r.begin(); j < r.end(); ++j) {
                        double ground = 0.0;
                        if (surface.orog_is_proxy) {
                          double least = std::numeric_limits<double>::infinity();
                          for (std::size_t k = 0; k < nz; ++k) {
                            const double h = gh[k * n + j];
                            if (std::isfinite(h) && h < least) least = h;
                          }
                          ground = std::isfinite(least) ? least : 0.0;
                        } else {
                          ground = surface.orog_m[j];
                        }
                        // A level under the ground raises no level above it.
                        const double psfc = j < surface.psfc_pa.size() ? surface.psfc_pa[j]
                                                                       : std::numeric_limits<double>::quiet_NaN();
                        // Takes the point's own pressure when the 3D volume has the full size,
                        // else the level's nominal pressure. A NaN level pressure counts as under
                        // ground because the comparison is negated; without a finite surface
                        // pressure no level does.
                        const auto under_ground = [&](std::size_t k) {
                          const double p = pressure.pressure_3d_pa && pressure.pressure_3d_pa->size() == n * nz
                                               ? (*pressure.pressure_3d_pa)[k * n + j]
                                           : k < pressure.pressure_levels_hpa.size()
                                               ? pressure.pressure_levels_hpa[k] * 100.0
                                               : std::numeric_limits<double>::quiet_NaN();
                          return std::isfinite(psfc) && !(p < psfc);
                        };
                        double below = 0.0;
                        for (std::size_t k = 0; k < nz; ++k) {
                          const double d = gh[k * n + j] - ground;
                          double h = d > 0.0 ? d : 0.0;  // a NaN difference counts as not positive
                          // The 1 m floor is skipped for the first level that comes out of the
                          // ground. With three buried levels at 0, 1 and 2 m and the next level
                          // 0.5 m above ground, that level keeps 0.5 instead of being lifted to 3.
                          // Elsewhere a level at or below its predecessor, or one with a NaN
                          // height, becomes the predecessor plus 1 m.
                          const bool floor_counts = k > 0 && (under_ground(k) || !under_ground(k - 1));
                          if (floor_counts && h < below + 1.0) h = below + 1.0;
                          out[k * n + j] = h;
                          below = h;
                        }
                      }
                    });
  return out;
}

std::vector<double> broadcast_levels_pa(std::span<const double> levels_hpa, std::uint64_t points) {
  std::vector<double> out;
  out.reserve(levels_hpa.size() * points);
  // Levels {1000, 850} hPa over 2 points give 100000, 100000, 85000, 85000: a whole level is
  // written before the next, matching the k * n + j index.
  for (double level : levels_hpa) out.insert(out.end(), static_cast<std::size_t>(points), level * 100.0);
  return out;
}

std::expected<PreparedHeavyVolume, RuntimeError> prepare_heavy_volume_timed(const SurfaceFields& surface,
                                                                            const PressureFields& pressure,
                                                                            bool build_pressure_volume) {
  const std::uint64_t nx = surface.nx, ny = surface.ny;
  if (nx == 0 || ny == 0)
    return std::unexpected(RuntimeError::core(corvane_core::CorvaneError::invalid_grid_shape(nx, ny)));
  const std::uint64_t nz = pressure.pressure_levels_hpa.size();
  if (nz == 0) return std::unexpected(length_mismatch("nz", 1, 0));
  const std::uint64_t n = nx * ny;
  // The height pass would accept a larger volume, but here the size must match exactly, so that
  // each level of the bundle has one full grid of heights.
  if (pressure.gh_m_3d.size() != n * nz)
    return std::unexpected(length_mismatch("gh_m_3d", n * nz, pressure.gh_m_3d.size()));
  if (!surface.orog_is_proxy && surface.orog_m.size() != n)
    return std::unexpected(length_mismatch("orog_m", n, surface.orog_m.size()));

  PreparedHeavyVolume out;
  out.pressure_levels_pa.reserve(nz);
  for (double level : pressure.pressure_levels_hpa) out.pressure_levels_pa.push_back(level * 100.0);
  out.nx = out.shape_nx = nx;
  out.ny = out.shape_ny = ny;
  out.shape_nz = nz;
  auto start = std::chrono::steady_clock::now();
  out.height_agl_m = compute_height_agl_3d(surface, pressure, nx, ny, nz);
  out.prepare_height_agl_ms = elapsed_ms(start, std::chrono::steady_clock::now());
  if (build_pressure_volume) {
    start = std::chrono::steady_clock::now();
    out.pressure_3d_pa = pressure.pressure_3d_pa ? *pressure.pressure_3d_pa
                                                 : broadcast_levels_pa(pressure.pressure_levels_hpa, n);
    out.broadcast_pressure_ms = elapsed_ms(start, std::chrono::steady_clock::now());
    // Eight bytes per double: a grid of 2 by 3 points with 4 levels holds 24 values, or 192 bytes.
    out.pressure_3d_bytes = 8 * out.pressure_3d_pa->size();
  }
  return out;
}

}  // namespace corvane_products
