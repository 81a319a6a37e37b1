#pragma once
// Possible watch types of a sounding: a tornado group and a severe group (each adds at most its first
// matching code), flash flood, blizzard and excessive heat, then the end marker.

#include <cstdint>
#include <string>
#include <vector>

namespace soundkit::watch_type {

enum class WatchType : std::uint8_t {
  StrongTornado = 0,
  Tornado = 1,
  MarginalTornado = 2,
  Severe = 3,
  MarginalSevere = 4,
  FlashFlood = 5,
  Blizzard = 6,
  ExcessiveHeat = 7,
  NoWatch = 8,
};

struct WatchInputs {
  std::string precip_type;
  double stp_cin, stp_fixed, srw_mid, esrh, srh_0_1km, shear_0_8km, lapse_rate_low, sb_lcl_hght, ml_lcl_hght,
      ml_cinh, mu_cinh, eff_inflow_base, scp, ship, sig_severe, mmp, wndg, dcape, precip_water, low_rh,
      mid_rh, upshear_speed, sfc_tmpc, sfc_dwpc, sfc_pres, sfc_wspd;
  std::uint8_t pw_flag = 0;
};

std::vector<WatchType> possible_watch(const WatchInputs& in);

// The NWS heat index (deg F) of a temperature and dewpoint in deg C (Rothfusz regression with its
// adjustments, the simple form below 80 F).
double heat_index_f(double tmpc, double dwpc);

}  // namespace soundkit::watch_type
