#pragma once
// Severe-weather composites of the sounding library. A composite whose inputs are not all usable
// (finite and more than 1 away from the -9999 marker) has no value.

#include <optional>

namespace soundkit::params::composites {

bool usable(double x);

// Significant hail parameter: most-unstable CAPE (J/kg) and mixing ratio (g/kg), 700-500 hPa lapse rate
// (C/km), 500 hPa temperature (C), 0-6 km shear (m/s), freezing level (m above ground).
std::optional<double> ship(double mucape, double mumr, double lapse_rate_700_500, double temp_500,
                           double shear_0_6km, double freezing_level);
// Modified violent-tornado parameter.
std::optional<double> vtp_mod(double mlcape, double esrh, double ebwd, double ml_lcl_hght, double ml_cinh,
                              double mlcape_3km, double lapse_rate);

// The composites the computed parameter set evaluates from values it already has.
std::optional<double> stp_fixed(double sbcape, double sb_lcl_hght, double srh_0_1km, double shear_0_6km_ms);
std::optional<double> stp_cin(double mlcape, double esrh, double ebwd, double ml_lcl_hght, double ml_cinh);
std::optional<double> scp(double mucape, double esrh, double ebwd);
std::optional<double> ehi(double cape, double helicity);
std::optional<double> tehi(double mlcape, double mlcape_3km, double srh_0_1km, double shear_0_6km_ms,
                           double ml_lcl_hght, double ml_cinh, double sb_cinh);
std::optional<double> tts(double mlcape, double mlcape_3km, double srh_0_1km, double shear_0_6km_ms,
                          double ml_lcl_hght, double ml_cinh, double sb_cinh);

}  // namespace soundkit::params::composites
