#pragma once
// The two volumes the heavy column calculations need beyond a decoded pressure bundle: the height
// of every level above ground and, when a kernel asks for it, the pressure of every point. Level-
// major, levels in the bundle's order (highest pressure first).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "products/runtime/field_records.hpp"
#include "products/runtime/runtime_error.hpp"

namespace corvane_products {

struct PreparedHeavyVolume {
  std::vector<double> pressure_levels_pa;
  std::vector<double> height_agl_m;
  std::optional<std::vector<double>> pressure_3d_pa;
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
  std::uint64_t shape_nx = 0;
  std::uint64_t shape_ny = 0;
  std::uint64_t shape_nz = 0;
  std::uint64_t prepare_height_agl_ms = 0;
  std::uint64_t broadcast_pressure_ms = 0;
  std::uint64_t pressure_3d_bytes = 0;
};

// Fails with "invalid grid shape: nx=…, ny=…" for an empty surface grid, the length mismatch of
// "nz" (expected 1, got 0) for no levels, and the length mismatch of "gh_m_3d" or "orog_m" when a
// volume does not cover the grid (a pressure bundle that was never checked against its surface).
std::expected<PreparedHeavyVolume, RuntimeError> prepare_heavy_volume_timed(const SurfaceFields& surface,
                                                                            const PressureFields& pressure,
                                                                            bool build_pressure_volume);

// Height above the ground of every level and point, rising by at least 1 m per level. The ground is
// the orography, or with proxy orography the least finite height of the column (0 when none).
// Inputs must cover nz * nx * ny heights and nx * ny orography values.
std::vector<double> compute_height_agl_3d(const SurfaceFields& surface, const PressureFields& pressure,
                                          std::uint64_t nx, std::uint64_t ny, std::uint64_t nz);

std::vector<double> broadcast_levels_pa(std::span<const double> levels_hpa, std::uint64_t points);

}  // namespace corvane_products
