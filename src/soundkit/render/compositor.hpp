#pragma once
// Every parameter of one sounding, computed in one pass: the three lifted parcels, downdraft CAPE, the
// effective inflow layer, storm motions, helicity, shear and mean wind by layer, lapse rates, indices,
// composites, the critical angle, two reference winds and the first possible-watch code. Nothing here
// fails: what cannot be computed is NaN or absent.

#include <cstdint>
#include <optional>

#include "soundkit/params/cape.hpp"
#include "soundkit/profile.hpp"
#include "soundkit/watch_type.hpp"
#include "soundkit/winds.hpp"

namespace soundkit::render::compositor {

// Entraining-CAPE summary of one parcel (filled by the sounding bridge; NaN here).
struct EcapeParcelSummary {
  double ecape_jkg, ncape, cape_jkg, cin_jkg, cape_0_3km_jkg, cape_0_6km_jkg, lfc_m_agl, el_m_agl;
  static EcapeParcelSummary missing();
};

struct Wind {
  double direction;  // degrees the wind blows from
  double speed;      // kt
};

struct ComputedParams {
  params::cape::ParcelResult sfcpcl, mlpcl, mupcl;
  params::cape::DcapeResult dcape;
  EcapeParcelSummary sb_ecape, ml_ecape, mu_ecape;
  params::cape::InflowLayer eff_inflow;
  std::optional<double> esrh, ebwd;
  winds::Vector bunkers_right, bunkers_left, corfidi_upshear, corfidi_downshear;
  double srh_0_1km, srh_0_3km, srh_0_1km_pos, srh_0_1km_neg, srh_0_3km_pos, srh_0_3km_neg;
  winds::Vector shear_0_1km, shear_0_3km, shear_0_6km, shear_0_8km, mean_wind_0_6km;
  double critical_angle;
  Wind wind_1km, wind_6km;
  std::optional<double> k_index, t_totals, vertical_totals, cross_totals, precip_water, conv_t, max_temp;
  std::optional<double> lapse_rate_0_3km, lapse_rate_3_6km, lapse_rate_700_500, lapse_rate_850_500;
  std::optional<double> frz_level_agl, wbz_agl, tei, mean_mixratio, low_rh, mid_rh;
  std::optional<double> stp_fixed, stp_cin, scp, ship, tehi, tts, vtp_mod, ehi_0_1km, ehi_0_3km;
  watch_type::WatchType watch_type = watch_type::WatchType::NoWatch;
};

ComputedParams compute_all_params(const profile::Profile& prof);

}  // namespace soundkit::render::compositor
