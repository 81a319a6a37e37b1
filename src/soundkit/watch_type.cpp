/*
 * Turns precomputed sounding parameters into an ordered list of watch codes by fixed thresholds,
 * keeping no state. The tornado and severe ladders run independently, so both can contribute a
 * code, and single tests for the other hazards follow. The heat test converts the surface Celsius
 * values through the heat index function before comparing.
 */
#include "soundkit/watch_type.hpp"

#include <algorithm>
#include <cmath>

#include "soundkit/profile.hpp"

namespace soundkit::watch_type {

double heat_index_f(double tmpc, double dwpc) {
  const double t = tmpc * 9.0 / 5.0 + 32.0;
  const double rh =
      std::min(100.0, 100.0 * profile::magnus_vapor_pressure(dwpc) / profile::magnus_vapor_pressure(tmpc));
  if (t < 40.0) return t;
  const double simple = 0.5 * (t + 61.0 + (t - 68.0) * 1.2 + 0.094 * rh);
  // The choice rests on the average of the simple form and the temperature: 70 F at 50 % humidity
  // gives 69.05, averaging about 69.5, so 69.05 is returned.
  if ((simple + t) / 2.0 < 80.0) return simple;
  double hi = -42.379 + 2.04901523 * t + 10.14333127 * rh - 0.22475541 * t * rh - 0.00683783 * t * t -
              0.05481717 * rh * rh + 0.00122874 * t * t * rh + 0.00085282 * t * rh * rh -
              0.00000199 * t * t * rh * rh;
  // Between 80 and 112 F the root's argument stays positive. At 95 F and 10 % humidity the root is
  // 1 and the index drops by 0.75.
  if (t > 80.0 && t < 112.0 && rh < 13.0) {
    hi = hi + (13.0 - rh) * -0.25 * std::sqrt((17.0 - std::fabs(t - 95.0)) / 17.0);
  } else if (t > 80.0 && t < 87.0 && rh > 85.0) {
    hi = hi + ((rh - 85.0) / 10.0) * ((87.0 - t) / 5.0);
  }
  return hi;
}

std::vector<WatchType> possible_watch(const WatchInputs& in) {
  std::vector<WatchType> out;
  // Every comparison with a NaN is false, so a missing value never satisfies a rule.
  const bool surface_based = in.eff_inflow_base == 0.0;
  const bool stp_1 = in.stp_cin >= 1.0 || in.stp_fixed >= 1.0;
  // The rungs run from strictest to loosest, so reordering them would let a weaker code hide a
  // stronger one. Each one needs an inflow base of exactly 0.
  if (in.stp_cin >= 3.0 && in.stp_fixed >= 3.0 && in.srw_mid >= 15.0 && in.esrh >= 200.0 &&
      in.srh_0_1km >= 200.0 && in.lapse_rate_low >= 5.0 && in.shear_0_8km > 45.0 && in.ml_cinh > -50.0 &&
      in.sb_lcl_hght < 1000.0 && in.ml_lcl_hght < 1200.0 && surface_based) {
    out.push_back(WatchType::StrongTornado);
  } else if ((in.stp_cin >= 3.0 || in.stp_fixed >= 4.0) && in.ml_cinh > -125.0 && surface_based) {
    out.push_back(WatchType::Tornado);
  } else if (stp_1 && (in.srw_mid >= 15.0 || in.shear_0_8km >= 40.0) && in.ml_cinh > -50.0 && surface_based) {
    out.push_back(WatchType::Tornado);
  } else if (stp_1 && (in.low_rh + in.mid_rh) / 2.0 >= 60.0 && in.lapse_rate_low >= 5.0 &&
             in.ml_cinh > -50.0 && surface_based) {
    out.push_back(WatchType::Tornado);
  } else if (stp_1 && in.ml_cinh > -150.0 && surface_based) {
    out.push_back(WatchType::MarginalTornado);
  } else if (((in.stp_cin >= 0.5 && in.esrh >= 150.0) || (in.stp_fixed >= 0.5 && in.srh_0_1km >= 150.0)) &&
             in.ml_cinh > -50.0 && surface_based) {
    out.push_back(WatchType::MarginalTornado);
  }

  if ((in.stp_fixed >= 1.0 || in.scp >= 4.0 || in.stp_cin >= 1.0) && in.mu_cinh >= -50.0) {
    out.push_back(WatchType::Severe);
  } else if (in.scp >= 2.0 && (in.ship >= 1.0 || in.dcape >= 750.0) && in.mu_cinh >= -50.0) {
    out.push_back(WatchType::Severe);
  } else if (in.sig_severe >= 30000.0 && in.mmp >= 0.6 && in.mu_cinh >= -50.0) {
    out.push_back(WatchType::Severe);
  } else if (in.mu_cinh >= -75.0 && (in.scp >= 0.5 || in.wndg >= 0.5 || in.ship >= 0.5)) {
    // Inhibition may reach -75 here: scp 4 with mu_cinh -60 fails the rungs above and lands on
    // this one.
    out.push_back(WatchType::MarginalSevere);
  }

  if (in.pw_flag >= 2 && in.upshear_speed < 25.0) out.push_back(WatchType::FlashFlood);
  if (in.sfc_wspd * 1.15078 > 35.0 && in.sfc_tmpc <= 0.0 &&
      in.precip_type.find("Snow") != std::string::npos) {
    out.push_back(WatchType::Blizzard);
  }
  if (heat_index_f(in.sfc_tmpc, in.sfc_dwpc) > 105.0) out.push_back(WatchType::ExcessiveHeat);
  // Appended unconditionally, so the list is never empty; no watch applies when this is the first
  // element.
  out.push_back(WatchType::NoWatch);
  return out;
}

}  // namespace soundkit::watch_type
