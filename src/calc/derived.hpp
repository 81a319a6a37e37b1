#pragma once
// Gridded parcel, kinematic, stability and surface diagnostics (corvane_calc::derived).

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "calc/inputs.hpp"
#include "core/grid_axes.hpp"

namespace corvane_calc::derived {

// DCAPE and LI columns: the surface, then the levels above it (levels at or below the surface
// pressure, and every level under a missing surface pressure, are left out). DCAPE is the downdraft
// of the 100 hPa layer of lowest mean theta-e (atmomath::thermo::downdraft_cape_layer), NaN for a
// column with a non-finite value or no level above the surface; LI is NaN where the column does not
// bracket 500 hPa.
std::expected<std::vector<double>, CalcError> compute_dcape(std::size_t nx, std::size_t ny,
                                                            const VolumeInputs& volume,
                                                            const SurfaceInputs& surface);
std::expected<std::vector<double>, CalcError> compute_lifted_index(std::size_t nx, std::size_t ny,
                                                                   const VolumeInputs& volume,
                                                                   const SurfaceInputs& surface);

// nz + 1 pressures in hPa: the surface first, then every level (none dropped).
void column_with_surface_hpa(std::span<const double> pressure_pa, std::span<const double> psfc_pa,
                             std::size_t stride, std::size_t nz, std::size_t point, std::vector<double>& out);

// The ground under the wind columns. With it a column starts at the 10 m wind, 10 m above the
// ground, and keeps only the levels above the surface (pressure below the surface pressure, height
// rising); a column left with no level is NaN. Without it every level is used as stored.
struct WindGround {
  std::span<const double> pressure_pa;  // nz shared levels or nx*ny*nz values
  std::span<const double> psfc_pa, u10_ms, v10_ms;
};

struct WindVolumeInputs {
  std::span<const double> u_3d_ms, v_3d_ms, height_agl_3d_m;
  std::size_t nx = 0, ny = 0, nz = 0;
  std::optional<WindGround> ground = std::nullopt;
};

std::expected<std::vector<double>, CalcError> compute_shear_01km(const WindVolumeInputs& in);
std::expected<std::vector<double>, CalcError> compute_shear_06km(const WindVolumeInputs& in);
std::expected<std::vector<double>, CalcError> compute_srh_01km_hemispheric(const WindVolumeInputs& in,
                                                                           std::span<const double> lat_deg);
std::expected<std::vector<double>, CalcError> compute_srh_03km_hemispheric(const WindVolumeInputs& in,
                                                                           std::span<const double> lat_deg);

// Lapse rates over the levels above the surface (the 0-3 km rate from the surface and the levels of
// pressure below the surface pressure, the 700-500 hPa rate over the levels of pressure at most the
// surface pressure); with an empty `psfc_pa` the 700-500 hPa rate uses every level as stored.
std::expected<std::vector<double>, CalcError> compute_lapse_rate_0_3km(std::size_t nx, std::size_t ny,
                                                                       const VolumeInputs& volume,
                                                                       const SurfaceInputs& surface);
std::expected<std::vector<double>, CalcError> compute_lapse_rate_700_500(std::size_t nx, std::size_t ny,
                                                                         const VolumeInputs& volume,
                                                                         std::span<const double> psfc_pa = {});

struct AdvectionInputs {
  std::span<const double> temperature_2d, u_2d_ms, v_2d_ms;
  std::size_t nx = 0, ny = 0;
  double dx = 0.0, dy = 0.0;
};
std::expected<std::vector<double>, CalcError> compute_temperature_advection_700mb(const AdvectionInputs& in);
std::expected<std::vector<double>, CalcError> compute_temperature_advection_850mb(const AdvectionInputs& in);

// Advection on a latitude/longitude-located grid from the spacing at each point: the great-circle
// distances to the neighbours along the row (x, taken eastward along increasing i) and along the
// column (y, taken along increasing j; `rows_run_south` turns it northward for north-first grids).
// Centred differences where both neighbours hold a value, one-sided ones where only one does (grid
// edges, the rim of a level under the ground), NaN where neither does or the point has no value.
// The winds are east and north. On a grid whose axes turn with longitude (`axis_turn` set: Lambert
// conformal, polar stereographic) the gradient along the axes is turned to east and north by the
// angle the decoders turn the grid's winds with, so the product means the same on every grid.
struct LocalAdvectionInputs {
  std::span<const double> temperature_2d, u_2d_ms, v_2d_ms, lat_deg, lon_deg;
  std::size_t nx = 0, ny = 0;
  bool rows_run_south = false;
  std::optional<corvane_core::GridAxisTurn> axis_turn;
};
std::expected<std::vector<double>, CalcError> compute_temperature_advection_local(const LocalAdvectionInputs& in);

std::expected<std::vector<double>, CalcError> compute_ehi_01km(std::size_t nx, std::size_t ny,
                                                               std::span<const double> cape_jkg,
                                                               std::span<const double> srh);
std::expected<std::vector<double>, CalcError> compute_ehi_03km(std::size_t nx, std::size_t ny,
                                                               std::span<const double> cape_jkg,
                                                               std::span<const double> srh);

struct SurfaceThermoOutputs {
  std::vector<double> dewpoint_c, rh_pct, theta_e_k, wet_bulb_c, dewpoint_depression_k, vpd_hpa, fire_weather,
      heat_index_c, wind_chill_c;
};
struct SurfaceThermoState {
  std::vector<double> dewpoint_c, rh_pct, theta_e_k, wet_bulb_c, dewpoint_depression_k, vpd_hpa, fire_weather,
      heat_index_c, wind_chill_c, apparent_temperature_c;
};

std::expected<SurfaceThermoState, CalcError> compute_surface_thermo_state(std::size_t nx, std::size_t ny,
                                                                          const SurfaceInputs& surface);
std::expected<SurfaceThermoOutputs, CalcError> compute_surface_thermo(std::size_t nx, std::size_t ny,
                                                                      const SurfaceInputs& surface);
std::expected<std::vector<double>, CalcError> compute_2m_apparent_temperature(std::size_t nx, std::size_t ny,
                                                                              const SurfaceInputs& surface);

}  // namespace corvane_calc::derived
