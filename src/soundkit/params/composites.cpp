/*
 * Combines parcel energies, wind shear, helicity, lapse rates and heights into single severe
 * weather indices. Each function is a pure calculation that first rejects unusable input with
 * nullopt, then multiplies scaled terms or, in mmp, feeds a weighted sum to a logistic curve. The
 * small helpers hold limits shared by several indices, so changing one shifts each index that
 * calls it. A returned 0 is a real result, distinct from nullopt.
 */
#include "soundkit/params/composites.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace soundkit::params::composites {

namespace {

bool all_usable(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), usable);
}

// Falls linearly from 1 at 1000 m to 0 at 2000 m, so 1500 m gives 0.5.
double lcl_term(double lcl) {
  if (lcl < 1000.0) return 1.0;
  if (lcl > 2000.0) return 0.0;
  return (2000.0 - lcl) / 1000.0;
}

// CIN is negative here: -50 or weaker gives 1, -200 or stronger gives 0, and -125 gives 0.5.
double cin_term(double cin) {
  if (cin > -50.0) return 1.0;
  if (cin < -200.0) return 0.0;
  return (cin + 200.0) / 150.0;
}

// 0 below 12.5 m/s, shear / 20 up to 30, 1.5 above.
double shear_term(double shear) {
  // The term jumps rather than ramps at the lower limit: just below 12.5 it is 0, at 12.5 it is
  // 0.625.
  if (shear < 12.5) return 0.0;
  if (shear > 30.0) return 1.5;
  return shear / 20.0;
}

// The three conditions that zero TEHI and TTS.
double tornado_gate(double value, double ml_lcl_hght, double ml_cinh, double sb_cinh) {
  if (ml_lcl_hght > 1700.0 || ml_cinh < -100.0 || sb_cinh < -200.0) return 0.0;
  return value;
}

}  // namespace

// Rejects NaN, infinities and anything within 1 of -9999, which is treated as a missing value
// marker.
bool usable(double x) {
  return std::isfinite(x) && std::fabs(x + 9999.0) > 1.0;
}

std::optional<double> ship(double mucape, double mumr, double lapse_rate_700_500, double temp_500,
                           double shear_0_6km, double freezing_level) {
  if (!all_usable({mucape, mumr, lapse_rate_700_500, temp_500, shear_0_6km, freezing_level}))
    return std::nullopt;
  const double mr = std::clamp(mumr, 11.0, 13.6);
  const double sh = std::clamp(shear_0_6km, 7.0, 27.0);
  const double t = std::min(temp_500, -5.5);
  // t and -sh are both negative, so their product is positive. CAPE 3000, mixing ratio 13, lapse
  // rate 7, -15 deg C and 20 m/s give 1.95.
  double s = mucape * mr * lapse_rate_700_500 * t * (-sh) / 42000000.0;
  // The three reductions stack, and each reaches a factor of 1 at its limit, so s has no jump
  // there. CAPE of 650 halves s on top of its linear effect.
  if (mucape < 1300.0) s = s * mucape / 1300.0;
  if (lapse_rate_700_500 < 5.8) s = s * lapse_rate_700_500 / 5.8;
  if (freezing_level < 2400.0) s = s * freezing_level / 2400.0;
  return s;
}

std::optional<double> vtp_mod(double mlcape, double esrh, double ebwd, double ml_lcl_hght, double ml_cinh,
                              double mlcape_3km, double lapse_rate) {
  if (!all_usable({mlcape, esrh, ebwd, ml_lcl_hght, ml_cinh, mlcape_3km, lapse_rate})) return std::nullopt;
  const double shear = ebwd <= 20.0 ? 0.0 : ebwd >= 45.0 ? 1.5 : ebwd / 30.0;
  const double cin = ml_cinh <= -200.0 ? 0.0 : ml_cinh >= -50.0 ? 1.0 : (ml_cinh + 200.0) / 150.0;
  const double lcl = ml_lcl_hght >= 1750.0  ? 0.0
                     : ml_lcl_hght <= 750.0 ? 1.0
                                            : (1750.0 - ml_lcl_hght) / 750.0;
  // Low-level CAPE can double the index: 50 J/kg gives 1, and 100 or more gives 2.
  const double low_cape = mlcape_3km >= 100.0 ? 2.0 : mlcape_3km / 50.0;
  const double lapse = lapse_rate <= 4.5 ? 0.0 : lapse_rate >= 8.5 ? 2.0 : (lapse_rate - 4.5) * 0.5;
  return low_cape * cin * lapse * ((esrh / 250.0) * (mlcape / 1700.0) * shear * lcl);
}

std::optional<double> stp_fixed(double sbcape, double sb_lcl_hght, double srh_0_1km, double shear_0_6km_ms) {
  if (!all_usable({sbcape, sb_lcl_hght, srh_0_1km, shear_0_6km_ms})) return std::nullopt;
  const double s6 = shear_0_6km_ms < 12.5 ? 0.0 : std::min(shear_0_6km_ms, 30.0);
  // CAPE 3000, LCL 900 m, helicity 300 and shear 20 give 2 * 1 * 2 * 1 = 4. Negative helicity
  // gives a negative index, as there is no floor here.
  return (sbcape / 1500.0) * lcl_term(sb_lcl_hght) * (srh_0_1km / 150.0) * (s6 / 20.0);
}

std::optional<double> stp_cin(double mlcape, double esrh, double ebwd, double ml_lcl_hght, double ml_cinh) {
  if (!all_usable({mlcape, esrh, ebwd, ml_lcl_hght, ml_cinh})) return std::nullopt;
  // Unlike stp_fixed, negative helicity ends at 0.
  return std::max(
      0.0, (esrh / 150.0) * (mlcape / 1500.0) * shear_term(ebwd) * lcl_term(ml_lcl_hght) * cin_term(ml_cinh));
}

std::optional<double> scp(double mucape, double esrh, double ebwd) {
  if (!all_usable({mucape, esrh, ebwd})) return std::nullopt;
  const double e = ebwd < 10.0 ? 0.0 : std::min(ebwd, 20.0);
  // Negative helicity keeps its sign. CAPE 2000, helicity 150 and shear 15 give 2 * 3 * 0.75 =
  // 4.5.
  return (mucape / 1000.0) * (esrh / 50.0) * (e / 20.0);
}

std::optional<double> ehi(double cape, double helicity) {
  if (!all_usable({cape, helicity})) return std::nullopt;
  return cape * helicity / 160000.0;
}

std::optional<double> tehi(double mlcape, double mlcape_3km, double srh_0_1km, double shear_0_6km_ms,
                           double ml_lcl_hght, double ml_cinh, double sb_cinh) {
  if (!all_usable({mlcape, mlcape_3km, srh_0_1km, shear_0_6km_ms, ml_lcl_hght, ml_cinh, sb_cinh})) {
    return std::nullopt;
  }
  double c3 = mlcape_3km <= 300.0 ? mlcape_3km / 200.0 : 1.5;
  // Large total CAPE lifts a weak low-level factor to at least 1, so 100 J/kg in the lowest 3 km
  // counts as 1 instead of 0.5.
  if (mlcape > 1500.0) c3 = std::max(c3, 1.0);
  const double value = std::max(0.0, srh_0_1km * mlcape / 160000.0 * c3 * shear_term(shear_0_6km_ms));
  return tornado_gate(value, ml_lcl_hght, ml_cinh, sb_cinh);
}

std::optional<double> tts(double mlcape, double mlcape_3km, double srh_0_1km, double shear_0_6km_ms,
                          double ml_lcl_hght, double ml_cinh, double sb_cinh) {
  if (!all_usable({mlcape, mlcape_3km, srh_0_1km, shear_0_6km_ms, ml_lcl_hght, ml_cinh, sb_cinh})) {
    return std::nullopt;
  }
  // Rises from 1 at 2000 to 1.5 at 3000 without a jump at either end.
  const double cape_term = mlcape < 2000.0 ? 1.0 : mlcape > 3000.0 ? 1.5 : mlcape / 2000.0;
  const double value = std::max(
      0.0, std::min(mlcape_3km, 150.0) * srh_0_1km / 6500.0 * cape_term * shear_term(shear_0_6km_ms));
  return tornado_gate(value, ml_lcl_hght, ml_cinh, sb_cinh);
}

std::optional<double> esp(double mlcape, double mlcape_3km, double lapse_rate_0_3km) {
  if (!all_usable({mlcape_3km, lapse_rate_0_3km, mlcape})) return std::nullopt;
  // The lapse rate test also keeps the last factor from going negative.
  if (mlcape < 250.0 || lapse_rate_0_3km < 7.0) return 0.0;
  return (mlcape_3km / 50.0) * (lapse_rate_0_3km - 7.0);
}

std::optional<double> wndg(double mlcape, double lapse_rate_0_3km, double mean_wind_1_3500m_ms,
                           double ml_cinh) {
  if (!all_usable({mlcape, lapse_rate_0_3km, mean_wind_1_3500m_ms, ml_cinh})) return std::nullopt;
  const double lapse = lapse_rate_0_3km >= 7.0 ? lapse_rate_0_3km / 9.0 : 0.0;
  // CIN of -10 gives a factor of 1, no CIN gives 1.25, and -50 or stronger gives 0.
  return (mlcape / 2000.0) * lapse * (mean_wind_1_3500m_ms / 15.0) *
         ((std::max(ml_cinh, -50.0) + 50.0) / 40.0);
}

std::optional<double> dcp(double dcape, double mucape, double shear_0_6km_kt, double mean_wind_0_6km_kt) {
  if (!all_usable({dcape, mucape, shear_0_6km_kt, mean_wind_0_6km_kt})) return std::nullopt;
  // Both winds are in knots here, while the other indices with unit suffixes take m/s.
  return (dcape / 980.0) * (mucape / 2000.0) * (shear_0_6km_kt / 20.0) * (mean_wind_0_6km_kt / 16.0);
}

std::optional<double> mmp(double mucape, double max_shear_ms, double lapse_rate_3_8km,
                          double mean_wind_3_12km_ms) {
  if (!std::isfinite(max_shear_ms) || !std::isfinite(lapse_rate_3_8km) ||
      !std::isfinite(mean_wind_3_12km_ms)) {
    return std::nullopt;
  }
  if (mucape < 100.0) return 0.0;
  // The logistic form keeps the result between 0 and 1. Shear 30, lapse rate 8, CAPE 3000 and wind
  // 20 make the exponent about -2.9 and the result about 0.95.
  return 1.0 / (1.0 + std::exp(13.0 - 0.0459 * max_shear_ms - 1.16 * lapse_rate_3_8km - 0.000617 * mucape -
                               0.17 * mean_wind_3_12km_ms));
}

}  // namespace soundkit::params::composites
