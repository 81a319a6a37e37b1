/*
 * Fills a ComputedParams from one profile in a single top-to-bottom pass, in which later steps
 * read results that earlier ones have stored in the output. The parcels come first because the
 * effective inflow layer needs the most-unstable one, and the right-mover motion comes before the
 * helicities and the critical angle, which are measured against it. Failed wind calculations are
 * flattened to NaN vectors, while scalars that lack an input mostly stay empty optionals. The
 * composites are guarded by the optionals they dereference, and the watch code follows them
 * because it reads their values.
 */
#include "soundkit/render/compositor.hpp"

#include <cmath>
#include <limits>

#include "soundkit/params/composites.hpp"
#include "soundkit/params/indices.hpp"
#include "soundkit/render/table_values.hpp"

namespace soundkit::render::compositor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kKnotsToMs = 0.514444;
constexpr winds::Vector kNoVector{kNaN, kNaN};

using params::composites::usable;

// Interpolates u and v separately and converts to direction and speed afterwards, so an angle is
// never interpolated across north. A NaN pressure returns early and does not reach the
// interpolation.
Wind wind_at(const profile::Profile& prof, double p) {
  if (std::isnan(p)) return {kNaN, kNaN};
  const double u = prof.interp_by_pressure(prof.u, p);
  const double v = prof.interp_by_pressure(prof.v, p);
  const auto [direction, speed] = table_values::direction_speed(u, v);
  return {direction, speed};
}

// Drops the error and turns it into a vector with two NaN components, so readers of the result
// test the components. The error type is a template parameter because only the value matters here.
template <class T>
winds::Vector or_nan(const std::expected<winds::Vector, T>& v) {
  return v ? *v : kNoVector;
}

}  // namespace

// One NaN for each of the eight fields, in aggregate order. A field added to the struct without a
// NaN here would be initialised to zero and look like a real result.
EcapeParcelSummary EcapeParcelSummary::missing() {
  return {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
}

// The surface index must be valid for the height, pressure, temperature, dewpoint and wind speed
// columns, which are indexed with it directly.
ComputedParams compute_all_params(const profile::Profile& prof) {
  namespace cape = params::cape;
  namespace indices = params::indices;
  namespace composites = params::composites;
  // The plain double members start out indeterminate, so each needs an assignment on every path.
  // The optionals start empty and may be skipped.
  ComputedParams out;
  const std::size_t sfc = prof.sfc_index;
  const double hsfc = prof.hght[sfc];
  const double psfc = prof.pres[sfc];

  const auto view = cape::Profile::create(prof.pres, prof.hght, prof.tmpc, prof.dwpc, sfc);
  out.sfcpcl = cape::parcelx(view, cape::define_parcel(view, cape::Surface{}));
  out.mlpcl = cape::parcelx(view, cape::define_parcel(view, cape::MixedLayer{100.0}));
  out.mupcl = cape::parcelx(view, cape::define_parcel(view, cape::MostUnstable{300.0}));
  out.dcape = cape::dcape(view);
  // Reads the most-unstable parcel, so it must stay after the lift above. The bottom and top are
  // pressures, which is why they are interpolated to heights further down.
  out.eff_inflow = cape::effective_inflow_layer(view, &out.mupcl, 100.0, -250.0);
  const double ebot = out.eff_inflow.bottom;
  const double etop = out.eff_inflow.top;

  const auto bunkers = winds::non_parcel_bunkers_motion(prof);
  out.bunkers_right = bunkers ? bunkers->right : kNoVector;
  out.bunkers_left = bunkers ? bunkers->left : kNoVector;
  // These stay NaN when the Bunkers motion failed, and go into the helicity and critical angle
  // calls as they are.
  const double rstu = out.bunkers_right.u;
  const double rstv = out.bunkers_right.v;
  const auto corfidi = winds::corfidi_mcs_motion(prof);
  out.corfidi_upshear = corfidi ? corfidi->upshear : kNoVector;
  out.corfidi_downshear = corfidi ? corfidi->downshear : kNoVector;

  const auto srh1 = winds::helicity(prof, false, 0.0, 1000.0, rstu, rstv, -1.0);
  out.srh_0_1km = srh1 ? srh1->total : kNaN;
  out.srh_0_1km_pos = srh1 ? srh1->positive : kNaN;
  out.srh_0_1km_neg = srh1 ? srh1->negative : kNaN;
  const auto srh3 = winds::helicity(prof, false, 0.0, 3000.0, rstu, rstv, -1.0);
  out.srh_0_3km = srh3 ? srh3->total : kNaN;
  out.srh_0_3km_pos = srh3 ? srh3->positive : kNaN;
  out.srh_0_3km_neg = srh3 ? srh3->negative : kNaN;

  // The surface height is added because the heights wanted are above ground, while the profile's
  // own are not.
  const double p1 = prof.pres_at_height(hsfc + 1000.0);
  const double p3 = prof.pres_at_height(hsfc + 3000.0);
  const double p6 = prof.pres_at_height(hsfc + 6000.0);
  const double p8 = prof.pres_at_height(hsfc + 8000.0);
  out.shear_0_1km = or_nan(winds::wind_shear(prof, psfc, p1));
  out.shear_0_3km = or_nan(winds::wind_shear(prof, psfc, p3));
  out.shear_0_6km = or_nan(winds::wind_shear(prof, psfc, p6));
  out.shear_0_8km = or_nan(winds::wind_shear(prof, psfc, p8));

  const double hb = prof.interp_by_pressure(prof.hght, ebot) - hsfc;
  const double ht = prof.interp_by_pressure(prof.hght, etop) - hsfc;
  // Refuses a missing layer and one without depth. The empty esrh then also keeps stp_cin, scp and
  // vtp_mod empty.
  if (std::isfinite(hb) && std::isfinite(ht) && ht > hb) {
    if (const auto h = winds::helicity(prof, false, hb, ht, rstu, rstv, -1.0)) out.esrh = h->total;
  }
  // The bulk wind difference across the inflow layer itself, as the parameter set has always defined it.
  if (std::isfinite(ebot) && std::isfinite(etop)) {
    // The components are in knots and the result in m/s: 30 by 40 kt is 50 kt, or 25.7 m/s.
    if (const auto s = winds::wind_shear(prof, ebot, etop))
      out.ebwd = std::sqrt(s->u * s->u + s->v * s->v) * kKnotsToMs;
  }
  out.mean_wind_0_6km = or_nan(winds::mean_wind(prof, psfc, p6, -1.0, 0.0, 0.0));

  out.k_index = indices::k_index(prof);
  out.t_totals = indices::t_totals(prof);
  const double t850 = prof.interp_by_pressure(prof.tmpc, 850.0);
  const double t500 = prof.interp_by_pressure(prof.tmpc, 500.0);
  const double td850 = prof.interp_by_pressure(prof.dwpc, 850.0);
  if (std::isfinite(t850) && std::isfinite(t500)) out.vertical_totals = t850 - t500;
  if (std::isfinite(td850) && std::isfinite(t500)) out.cross_totals = td850 - t500;
  out.precip_water = indices::precip_water(prof);
  out.conv_t = indices::conv_t(prof);
  const double t_above = prof.interp_by_pressure(prof.tmpc, psfc - 100.0);
  if (std::isfinite(t_above)) {
    // Takes the temperature 100 hPa above the surface, adds 2 degrees and brings it down
    // dry-adiabatically to the surface pressure. With 15 C at 900 hPa and a surface at 1000 hPa,
    // 290.15 K becomes about 299.0 K, or 25.9 C.
    out.max_temp = (t_above + 273.15 + 2.0) * std::pow(psfc / (psfc - 100.0), 0.28571426) - 273.15;
  }
  out.lapse_rate_0_3km = indices::lapse_rate(prof, false, 0.0, 3000.0);
  out.lapse_rate_3_6km = indices::lapse_rate(prof, false, 3000.0, 6000.0);
  out.lapse_rate_700_500 = indices::lapse_rate(prof, true, 700.0, 500.0);
  out.lapse_rate_850_500 = indices::lapse_rate(prof, true, 850.0, 500.0);
  if (const auto p = indices::temp_lvl(prof, false, 0.0)) {
    out.frz_level_agl = prof.interp_by_pressure(prof.hght, *p) - hsfc;
  }
  if (const auto p = indices::temp_lvl(prof, true, 0.0)) {
    const double h = prof.interp_by_pressure(prof.hght, *p);
    // Stored only when the height is finite, so a level that cannot be placed stays absent.
    if (std::isfinite(h)) out.wbz_agl = h - hsfc;
  }

  // The 0-6 km shear as a speed in m/s. When it stays empty, stp_fixed, ship, tehi and tts are
  // left empty too.
  std::optional<double> shr6;
  if (usable(out.shear_0_6km.u) && usable(out.shear_0_6km.v)) {
    shr6 =
        std::sqrt(out.shear_0_6km.u * out.shear_0_6km.u + out.shear_0_6km.v * out.shear_0_6km.v) * kKnotsToMs;
  }
  if (shr6) {
    out.stp_fixed = composites::stp_fixed(out.sfcpcl.cape, out.sfcpcl.lcl_hght, out.srh_0_1km, *shr6);
  }
  if (out.ebwd && out.esrh) {
    out.stp_cin =
        composites::stp_cin(out.mlpcl.cape, *out.esrh, *out.ebwd, out.mlpcl.lcl_hght, out.mlpcl.cinh);
    out.scp = composites::scp(out.mupcl.cape, *out.esrh, *out.ebwd);
  }
  double mumr = kNaN;
  {
    const double p = out.mupcl.pres;
    const double td = out.mupcl.dwpc;
    if (std::isfinite(p) && p > 0.0 && std::isfinite(td)) {
      const double e = profile::magnus_vapor_pressure(td);
      // Mixing ratio in g/kg: a vapour pressure of 12 hPa at 900 hPa gives 0.62197 * 12 / 888 *
      // 1000, about 8.4. Without a usable pressure or dewpoint it stays NaN.
      mumr = 0.62197 * e / (p - e) * 1000.0;
    }
  }
  if (out.lapse_rate_700_500 && shr6) {
    // Only the lapse rate and the shear decide whether this runs; a missing freezing level, mixing
    // ratio or 500 hPa temperature goes in as NaN.
    out.ship = composites::ship(out.mupcl.cape, mumr, *out.lapse_rate_700_500, t500, *shr6,
                                out.frz_level_agl.value_or(kNaN));
  }
  out.ehi_0_1km = composites::ehi(out.sfcpcl.cape, out.srh_0_1km);
  out.ehi_0_3km = composites::ehi(out.sfcpcl.cape, out.srh_0_3km);
  if (shr6 && std::isfinite(out.srh_0_1km)) {
    out.tehi = composites::tehi(out.mlpcl.cape, out.mlpcl.cape_3km, out.srh_0_1km, *shr6, out.mlpcl.lcl_hght,
                                out.mlpcl.cinh, out.sfcpcl.cinh);
    out.tts = composites::tts(out.mlpcl.cape, out.mlpcl.cape_3km, out.srh_0_1km, *shr6, out.mlpcl.lcl_hght,
                              out.mlpcl.cinh, out.sfcpcl.cinh);
  }
  if (out.ebwd && out.esrh && out.lapse_rate_700_500) {
    out.vtp_mod = composites::vtp_mod(out.mlpcl.cape, *out.esrh, *out.ebwd, out.mlpcl.lcl_hght,
                                      out.mlpcl.cinh, out.mlpcl.cape_3km, *out.lapse_rate_700_500);
  }
  out.tei = indices::thetae_diff(prof);

  // The watch inputs as the parameter set has always filled them (the 0-1 km helicity stands for the
  // effective one and the inflow base is a pressure), so only severe, marginal severe and excessive
  // heat can come out.
  watch_type::WatchInputs w;
  // Empty optionals go in as 0.0, so an index that was not computed reads like one that came out
  // as zero. The plain doubles below keep their NaN.
  w.stp_cin = out.stp_cin.value_or(0.0);
  w.stp_fixed = out.stp_fixed.value_or(0.0);
  w.scp = out.scp.value_or(0.0);
  w.ship = out.ship.value_or(0.0);
  w.srw_mid = kNaN;
  w.esrh = out.srh_0_1km;
  w.srh_0_1km = out.srh_0_1km;
  // Stays in knots, unlike the 0-6 km shear speed used for the composites.
  w.shear_0_8km = std::sqrt(out.shear_0_8km.u * out.shear_0_8km.u + out.shear_0_8km.v * out.shear_0_8km.v);
  w.lapse_rate_low = out.lapse_rate_0_3km.value_or(0.0);
  w.sb_lcl_hght = out.sfcpcl.lcl_hght;
  w.ml_lcl_hght = out.mlpcl.lcl_hght;
  w.ml_cinh = out.mlpcl.cinh;
  w.mu_cinh = out.mupcl.cinh;
  w.eff_inflow_base = ebot;
  w.sig_severe = 0.0;
  w.mmp = 0.0;
  w.wndg = 0.0;
  w.dcape = out.dcape.dcape;
  w.precip_water = out.precip_water.value_or(0.0);
  w.low_rh = 0.0;
  w.mid_rh = 0.0;
  w.upshear_speed = 0.0;
  w.sfc_tmpc = prof.tmpc[sfc];
  w.sfc_dwpc = prof.dwpc[sfc];
  w.sfc_pres = psfc;
  w.sfc_wspd = prof.wspd[sfc];
  w.pw_flag = 0;
  const auto watches = watch_type::possible_watch(w);
  // Only the first code is kept, so the order of the returned list matters. The empty test must
  // come before front().
  out.watch_type = watches.empty() ? watch_type::WatchType::NoWatch : watches.front();

  const auto angle = winds::critical_angle(prof, rstu, rstv);
  out.critical_angle = angle ? *angle : kNaN;
  out.mean_mixratio = indices::mean_mixratio(prof);
  out.low_rh = indices::mean_relh(prof);
  out.mid_rh = indices::mean_relh(prof, 700.0, 500.0);
  out.wind_1km = wind_at(prof, p1);
  out.wind_6km = wind_at(prof, p6);
  // Without these assignments the doubles of the three summaries would be indeterminate.
  out.sb_ecape = EcapeParcelSummary::missing();
  out.ml_ecape = EcapeParcelSummary::missing();
  out.mu_ecape = EcapeParcelSummary::missing();
  return out;
}

}  // namespace soundkit::render::compositor
