#pragma once
// Parcel thermodynamics of one sounding (library atmomath, module thermo).
//
// A sounding is a set of parallel arrays, index 0 the lowest level, pressure falling with the index:
// pressure in hPa, temperature and dewpoint in degrees Celsius, heights in metres above ground.
// Nothing here reports an error: bad data flows into NaN, zero or the nearest end value.
//
// Two constant sets live side by side and must not be merged:
//  - the parcel-table set (polynomial fits in degrees Celsius and hPa) drives every parcel lift
//    (`satlift`, wet bulb, lifted index, mixed-layer and most-unstable parcels, the LFC search);
//  - the reference set (physical constants, `saturation_pressure_ref`) drives the moist-adiabat
//    integration (`moist_lapse`) and the buoyancy integral of `cape_cin_core`.
//
// Empty arrays: every function that needs a level answers NaN (a parcel of NaNs) for an empty
// sounding instead of reading out of range. Companion arrays must be at least as long as the
// pressure array (the gridded drivers always pass equal lengths).

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace atmomath::thermo {

// Parcel-table set.
inline constexpr double kKappa = 0.2857142857142857;
inline constexpr double kKelvin = 273.15;

// Reference set.
inline constexpr double kRd = 287.04749097718457;
inline constexpr double kRv = 461.52311572606084;
inline constexpr double kCp = 1004.6662184201462;
inline constexpr double kLv = 2500840.0;
inline constexpr double kLv2 = 6.2542007056e12;
inline constexpr double kEpsilon = 0.6219569100577033;
inline constexpr double kG = 9.80665;

struct Parcel {
  double pressure;
  double temperature;
  double dewpoint;
};

struct EnvValues {
  double temperature;
  double dewpoint;
};

// --- parcel-table set -------------------------------------------------------------------------
double lcl_temperature(double t, double td);
double wobus(double t);
// Temperature (degrees Celsius) at 1000 hPa of the saturated adiabat through (p_lcl, t_lcl).
double adiabat_label(double p_lcl, double t_lcl);
double vapor_pressure_poly(double t);
// g/kg; at the dewpoint the mixing ratio, at the temperature the saturation mixing ratio.
double mixing_ratio_poly(double p, double t);
double temperature_at_mixing_ratio(double w, double p);
double theta_e_poly(double p, double t, double td);
double virtual_temperature_poly(double t, double w_gkg);

// --- reference set ------------------------------------------------------------------------------
// Pa, T in K.
double saturation_pressure_ref(double t_k);

// Dewpoint (degrees Celsius) from a mixing ratio q (kg/kg) at p (hPa). `floor` is 1e-10 for the
// CAPE/CIN columns and 0 everywhere else; a NaN pressure or q (no value) gives NaN.
inline constexpr double kCapeMixingRatioFloor = 1e-10;
double dewpoint_from_mixing_ratio(double p_hpa, double q, double floor);

// --- parcel lifts ---------------------------------------------------------------------------------
// Temperature at p on the saturated adiabat whose 1000-hPa temperature is `label`; exactly the label
// at 1000 hPa, found by the secant search at every other pressure (also above 1000 hPa).
double satlift(double p, double label);
// One temperature per pressure along the moist adiabat (reference set), out[0] = t_start.
// `out` must hold pressures.size() values.
void moist_lapse(std::span<const double> pressures, double t_start, std::span<double> out);
std::vector<double> moist_lapse(std::span<const double> pressures, double t_start);
// Number of Runge-Kutta steps taken for a pressure step dp (0 when the step is skipped).
std::size_t moist_lapse_steps(double dp);

// Temperature and dewpoint at a pressure, linear in ln p; outside the column the nearest end (the
// lowest level below it, the top level above it).
EnvValues get_env_at_pres(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                          double target);
double get_height_at_pres(std::span<const double> p, std::span<const double> h, double target);
double wet_bulb_temperature(double p, double t, double td);
// NaN for a column that does not reach 500 hPa.
double lifted_index(std::span<const double> p, std::span<const double> t, std::span<const double> td);
Parcel get_mixed_layer_parcel(std::span<const double> p, std::span<const double> t,
                              std::span<const double> td, double depth);
Parcel get_most_unstable_parcel(std::span<const double> p, std::span<const double> t,
                                std::span<const double> td, double depth);
double downdraft_cape(std::span<const double> p, std::span<const double> t, std::span<const double> td);
// The same with the caller's scratch for the descent (no allocation once the buffers have grown).
double downdraft_cape(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                      std::vector<double>& descent_p, std::vector<double>& parcel);

// Theta-e (degrees Celsius) of (p, t, td) by lifting to 100 hPa along the parcel-table adiabat and
// bringing the result back dry to 1000 hPa.
double theta_e_lifted(double p, double t, double td);
// Downdraft CAPE as forecasters read it off a sounding (J/kg): the 100 hPa deep layer of lowest mean
// theta-e whose bottom lies within 400 hPa of the surface (index 0), a saturated parcel started at the
// wet-bulb temperature of that layer's middle and brought down moist-adiabatically to the surface, and
// the energy of its temperature deficit integrated over height `h` (m, any datum). 0 when no layer is
// found. The layer mean is the pressure-weighted mean of theta-e between the column's levels (theta-e
// of the interpolated state at the layer ends). A dewpoint above the temperature counts as saturated.
// The derived maps and the sounding chart both take their DCAPE from here, so a map and the chart of
// its grid point print one number.
struct DowndraftPath {
  std::vector<double> pres, tmpc;  // hPa, degrees Celsius: the start, then each level down to the surface
};
// With `path`, the parcel's descent as well (left empty when there is no descent).
double downdraft_cape_layer(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                            std::span<const double> h, DowndraftPath* path = nullptr);

// --- column CAPE and CIN ----------------------------------------------------------------------------
// The EL comes from the parcel-table adiabat (satlift), the buoyancy integral from the reference
// pseudoadiabat (moist_lapse). CAPE is the positive area of every buoyant layer between the first rise
// of the parcel above its environment at or above its LCL and its last fall below it (the EL); CIN is
// the negative area below the level of free convection, the bottom of the layer from which the parcel
// rises freely into the buoyant layer holding most of its positive area (a marginal sliver under a cap
// is not one), and the LFC reported is that level. An elevated (most-unstable) parcel is integrated
// from its origin up. A parcel nowhere warmer than its environment on that path has no free level
// (CAPE 0, CIN 0, LFC NaN), whatever buoyancy the parcel-table adiabat finds.
struct CapeCinResult {
  double cape;  // J/kg, 0 or more
  double cin;   // J/kg, 0 or less
  double lcl_m;
  double lfc_m;  // NaN when the parcel has no LFC
};

// Scratch arrays of one column; a worker keeps one and reuses it for every column it computes.
struct CapeWorkspace {
  std::vector<double> P, T, D, H, tv_par, tv_env, z, moist_p, moist_t, energy;
  std::vector<std::size_t> rises;
  void reserve(std::size_t levels);
};

CapeCinResult cape_cin_core(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                            double psfc, double t2, double td2, double ml_depth, double mu_depth,
                            std::span<const double> h, std::string_view parcel, std::optional<double> top,
                            CapeWorkspace& work);
CapeCinResult cape_cin_core(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                            double psfc, double t2, double td2, double ml_depth, double mu_depth,
                            std::span<const double> h, std::string_view parcel, std::optional<double> top);

}  // namespace atmomath::thermo
