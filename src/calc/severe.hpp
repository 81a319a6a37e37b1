#pragma once
// Gridded CAPE/CIN and the severe composite indices (corvane_calc::severe).

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "calc/inputs.hpp"

namespace corvane_calc::severe {

struct CapeCinOutputs {
  std::vector<double> cape;   // J/kg
  std::vector<double> cin;    // J/kg, 0 or negative
  std::vector<double> lcl_m;  // m above ground
  std::vector<double> lfc_m;  // m above ground, NaN where the parcel has no LFC
};

// `pressure_pa` holds nx*ny*nz values or nz shared level pressures (the shared reading wins when
// both coincide); either order of levels. Parcel "ml", "mu", anything else surface-based. Each
// column is the surface followed by the levels above it: levels at or below the surface pressure
// (model values extrapolated under the ground) are left out.
std::expected<CapeCinOutputs, CalcError> compute_cape_cin(std::size_t nx, std::size_t ny,
                                                          const VolumeInputs& volume,
                                                          const SurfaceInputs& surface,
                                                          std::string_view parcel,
                                                          std::optional<double> top_m);

struct StpFixedInputs {
  std::span<const double> sbcape_jkg, lcl_m, srh_1km_m2s2, shear_6km_ms;
  std::size_t nx = 0, ny = 0;
};
struct StpEffectiveInputs {
  std::span<const double> mlcape_jkg, mlcin_jkg, ml_lcl_m, effective_srh_m2s2,
      effective_bulk_wind_difference_ms;
  std::size_t nx = 0, ny = 0;
};
struct ScpEffectiveInputs {
  std::span<const double> mucape_jkg, effective_srh_m2s2, effective_bulk_wind_difference_ms;
  std::size_t nx = 0, ny = 0;
};
struct ScpEhiInputs {
  std::span<const double> scp_cape_jkg, scp_srh_m2s2, scp_bulk_wind_difference_ms, ehi_cape_jkg, ehi_srh_m2s2;
  std::size_t nx = 0, ny = 0;
};
struct ScpEhiFields {
  std::vector<double> scp, ehi;
};

std::expected<std::vector<double>, CalcError> compute_stp_fixed(const StpFixedInputs& in);
std::expected<std::vector<double>, CalcError> compute_stp_effective(const StpEffectiveInputs& in);
std::expected<std::vector<double>, CalcError> compute_scp_effective(const ScpEffectiveInputs& in);
std::expected<ScpEhiFields, CalcError> compute_scp_ehi(const ScpEhiInputs& in);

// The terms, one grid point each (exposed for their boundary tables).
double stp_cape_term(double x);
double scp_cape_term(double x);
double stp_srh_term(double x);
double scp_srh_term(double x);
double stp_lcl_term(double x);
double stp_shear_term(double x);
double scp_shear_term(double x);
double stp_cin_term(double x);

}  // namespace corvane_calc::severe
