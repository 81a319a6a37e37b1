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

// The composites only the chart's tables show.
// Enhanced stretching potential: 0 below 250 J/kg mixed-layer CAPE or a 0-3 km lapse rate (C/km) under 7.
std::optional<double> esp(double mlcape, double mlcape_3km, double lapse_rate_0_3km);
// Wind damage parameter, with the 1-3.5 km mean wind in m/s; CIN counts down to -50 J/kg.
std::optional<double> wndg(double mlcape, double lapse_rate_0_3km, double mean_wind_1_3500m_ms,
                           double ml_cinh);
// Derecho composite parameter, with the 0-6 km shear and mean wind in kt.
std::optional<double> dcp(double dcape, double mucape, double shear_0_6km_kt, double mean_wind_0_6km_kt);
// MCS maintenance probability from the largest shear between the 0-1 km and 6-10 km winds (m/s), the
// 3-8 km lapse rate (C/km) and the 3-12 km mean wind (m/s): absent when any of those is not finite,
// 0 below 100 J/kg most-unstable CAPE.
std::optional<double> mmp(double mucape, double max_shear_ms, double lapse_rate_3_8km,
                          double mean_wind_3_12km_ms);

}  // namespace soundkit::params::composites
