/*
 * Lifts an air parcel through a sounding and derives its energies and marker levels.
 * Profile::create builds a view of the levels with derived temperatures, define_parcel turns a
 * parcel choice into a starting pressure, temperature and dewpoint, and parcelx lifts that start
 * dry to condensation and moist above it. Values at a pressure between levels come from
 * Profile::interp, linear in the logarithm of pressure. NaN stands for a missing value, and in a
 * ParcelResult it also marks a field that the lift has yet to fill.
 */
#include "soundkit/params/cape.hpp"

#include <algorithm>
#include <cmath>

#include "soundkit/params/lift_detail.hpp"

namespace soundkit::params::cape {

namespace {

using thermo::dewpoint_at_mixing_ratio;
using thermo::dry_adiabat_pressure;
using thermo::kKappa;
using thermo::kZeroCelsius;
using thermo::lcl_temperature;
using thermo::parcel_mixing_ratio;
using thermo::parcel_virtual_temperature;
using thermo::theta_c;

using detail::kGravity;
using detail::kMaxSteps;
using detail::kNaN;

// The list may be shorter than the pressures, so an index past its end reads as missing.
double at(const std::vector<double>& values, std::size_t i) {
  return i < values.size() ? values[i] : kNaN;
}

// Saturated air has its dewpoint equal to its temperature, so t is passed for both.
double saturated_tv(double p, double t) {
  return parcel_virtual_temperature(p, t, t);
}

// Normalised buoyancy of a parcel against its environment.
double buoyancy(double parcel_tv, double env_tv) {
  // Inputs are in deg C: the offset cancels in the difference, but the divisor must be in kelvin.
  // A parcel at 22 in air at 20 gives 2 / 293.15, about 0.0068.
  return (parcel_tv - env_tv) / (env_tv + kZeroCelsius);
}

// Trapezoid rule: gravity times the mean of the two buoyancies times the thickness in metres gives
// J/kg. Buoyancies of 0.01 and 0.03 across 500 m give about 98. A NaN argument makes the result
// NaN, which then fails the callers' sign tests.
double layer_energy(double d_lower, double d_upper, double h_lower, double h_upper) {
  return kGravity * 0.5 * (d_lower + d_upper) * (h_upper - h_lower);
}

// Pressure at height h walking increasing heights only (the partial 3 and 6 km layers).
double pressure_at_rising_height(const Profile& view, double h) {
  for (std::size_t i = 1; i < view.size(); ++i) {
    const double h0 = at(view.hght, i - 1);
    const double h1 = at(view.hght, i);
    // A pair with a missing or falling height is passed over, so the lowest rising pair around h
    // decides.
    if (std::isnan(h0) || std::isnan(h1) || !(h0 <= h && h <= h1)) continue;
    return std::exp(std::log(view.pres[i - 1]) +
                    (h - h0) / (h1 - h0) * (std::log(view.pres[i]) - std::log(view.pres[i - 1])));
  }
  return kNaN;
}

}  // namespace

// Every number must start as NaN, not zero: parcelx tests fields such as cape, cape_3km and li_500
// with isnan to fill them once, at the first level that qualifies.
ParcelResult::ParcelResult()
    : pres(kNaN),
      tmpc(kNaN),
      dwpc(kNaN),
      cape(kNaN),
      cinh(kNaN),
      lcl_pres(kNaN),
      lcl_hght(kNaN),
      lfc_pres(kNaN),
      lfc_hght(kNaN),
      el_pres(kNaN),
      el_hght(kNaN),
      mpl_pres(kNaN),
      mpl_hght(kNaN),
      cape_frz(kNaN),
      cape_3km(kNaN),
      cape_6km(kNaN),
      li_500(kNaN),
      li_300(kNaN),
      li_max(kNaN),
      li_max_pres(kNaN),
      cap(kNaN),
      cap_pres(kNaN),
      min_buoyancy(kNaN),
      min_buoyancy_pres(kNaN),
      p_0c(kNaN),
      p_m10c(kNaN),
      p_m20c(kNaN),
      p_m30c(kNaN),
      hght_0c(kNaN),
      hght_m10c(kNaN),
      hght_m20c(kNaN),
      hght_m30c(kNaN),
      cape_m10c(kNaN),
      cape_m20c(kNaN),
      cape_m30c(kNaN) {}

// Computes the derived lists from the arguments before moving them into the view; moving earlier
// would leave the loop reading emptied vectors. The pressures set the level count.
Profile Profile::create(std::vector<double> pres, std::vector<double> hght, std::vector<double> tmpc,
                        std::vector<double> dwpc, std::size_t sfc_index) {
  Profile view;
  const std::size_t n = pres.size();
  // Companions shorter than the pressures read as missing (never past their end).
  hght.resize(n, kNaN);
  tmpc.resize(n, kNaN);
  dwpc.resize(n, kNaN);
  view.tvrc.assign(n, kNaN);
  view.thtec.assign(n, kNaN);
  view.tmwc.assign(n, kNaN);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = pres[i];
    const double t = tmpc[i];
    const double td = dwpc[i];
    // The derived values of this level stay NaN when temperature or dewpoint is missing, even if
    // the other one is known.
    if (std::isnan(t) || std::isnan(td)) continue;
    view.tvrc[i] = parcel_virtual_temperature(p, t, td);
    view.thtec[i] = detail::theta_e_lifted(p, t, td);
    // The target pressure is the level's own, so the saturated adiabat through the parcel is read
    // back where it started.
    view.tmwc[i] = detail::saturated_adiabat_at(p, t, td, p);
  }
  view.pres = std::move(pres);
  view.hght = std::move(hght);
  view.tmpc = std::move(tmpc);
  view.dwpc = std::move(dwpc);
  view.sfc_index = sfc_index;
  view.top_index = n == 0 ? 0 : n - 1;
  // Counts the leading levels whose pressure is present and does not rise. 1000, 925, 925, 850,
  // NaN gives 4 and allows bisection; 1000, 925, 950 stops at 2 with a real value left over, so
  // ordered_ becomes 0 and interp scans.
  std::size_t m = 0;
  while (m < n && !std::isnan(view.pres[m]) && (m == 0 || view.pres[m] <= view.pres[m - 1])) ++m;
  const bool rest_missing = std::all_of(view.pres.begin() + static_cast<std::ptrdiff_t>(m), view.pres.end(),
                                        [](double x) { return std::isnan(x); });
  view.ordered_ = rest_missing ? m : 0;
  // Since pres is public, interp compares this count with the current length and falls back to the
  // scan when they differ. Code that edits pressures in place must keep them non-increasing.
  view.ordered_size_ = n;
  return view;
}

double Profile::interp(const std::vector<double>& values, double p) const {
  const std::size_t n = pres.size();
  if (std::isnan(p) || n == 0) return kNaN;
  // A NaN bound compares as passing.
  if (pres[0] < p || p < pres[n - 1]) return kNaN;
  const auto between = [&](std::size_t i) {
    const double p0 = pres[i - 1];
    const double p1 = pres[i];
    const double x0 = at(values, i - 1);
    const double x1 = at(values, i);
    // A missing value at either end gives NaN; the search does not widen to the next known level.
    if (std::isnan(x0) || std::isnan(x1)) return kNaN;
    // The weight is linear in log pressure. For 850 hPa between 900 and 800 it is about 0.485
    // rather than 0.5.
    return x0 + (x1 - x0) * (std::log(p) - std::log(p0)) / (std::log(p1) - std::log(p0));
  };
  if (ordered_ > 0 && ordered_size_ == n) {
    // The first pair from the bottom holding p ends at the first level whose pressure is not above
    // p (the pair (0, 1) when that is level 0, whose pressure then equals p).
    const auto end = pres.begin() + static_cast<std::ptrdiff_t>(ordered_);
    // With levels 1000, 900, 800 and p = 850 the first level not above p is index 2, giving the
    // pair (1, 2). With p = 1000 it is index 0, which the next line raises to 1 so that a lower
    // neighbour exists.
    const auto j = static_cast<std::size_t>(
        std::partition_point(pres.begin(), end, [p](double x) { return x > p; }) - pres.begin());
    const std::size_t i = std::max<std::size_t>(j, 1);
    // Reaching ordered_ means that no present level lies at or above p in the air, so there is no
    // upper end to use.
    if (i >= ordered_ || !(pres[i - 1] >= p && p >= pres[i])) return kNaN;
    return between(i);
  }
  for (std::size_t i = 1; i < n; ++i) {
    const double p0 = pres[i - 1];
    const double p1 = pres[i];
    if (std::isnan(p0) || std::isnan(p1) || !(p0 >= p && p >= p1)) continue;
    return between(i);
  }
  return kNaN;
}

// Returns the pressure of the lowest crossing of t, whether temperature falls or rises there, so
// an inversion can make a higher crossing go unreported. Pairs with a missing end are skipped, and
// NaN means no crossing.
double temp_lvl(const Profile& view, double t) {
  const std::size_t n = view.size();
  if (n < 2) return kNaN;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double t0 = view.tmpc[i];
    const double t1 = view.tmpc[i + 1];
    if (std::isnan(t0) || std::isnan(t1)) continue;
    if (!((t0 <= t && t <= t1) || (t1 <= t && t <= t0))) continue;
    // Both ends equal t here, and dividing by their difference would fail, so the lower level is
    // the answer.
    if (std::fabs(t1 - t0) < 1e-12) return view.pres[i];
    return std::exp(std::log(view.pres[i]) +
                    (t - t0) / (t1 - t0) * (std::log(view.pres[i + 1]) - std::log(view.pres[i])));
  }
  return kNaN;
}

// Averages the mixing ratio at 1 hPa steps from pbot up to ptop, both ends included: a 100 hPa
// layer from 1000 has 101 samples. Samples without a dewpoint are left out of both sum and count,
// so gaps do not pull the mean down.
double mean_mixratio(const Profile& view, double pbot, double ptop) {
  if (std::isnan(pbot) || std::isnan(ptop) || pbot < ptop || view.size() < 2) return kNaN;
  double sum = 0.0;
  std::size_t kept = 0;
  double p = pbot;
  for (int step = 0; p >= ptop && step < kMaxSteps; ++step, p -= 1.0) {
    const double td = view.interp(view.dwpc, p);
    if (std::isnan(td)) continue;
    sum += parcel_mixing_ratio(p, td);
    ++kept;
  }
  return kept == 0 ? kNaN : sum / static_cast<double>(kept);
}

double most_unstable_level(const Profile& view, double pbot, double ptop) {
  // An inverted range or a single level leaves nothing to search, so the bottom is returned as it
  // is. The same happens when no sample has both temperature and dewpoint.
  if (pbot < ptop || view.size() < 2) return pbot;
  double best_p = pbot;
  double best_theta = kNaN;
  bool have = false;
  double p = pbot;
  for (int step = 0; p >= ptop && step < kMaxSteps; ++step, p -= 1.0) {
    const double t = view.interp(view.tmpc, p);
    const double td = view.interp(view.dwpc, p);
    if (std::isnan(t) || std::isnan(td)) continue;
    // Bringing each sample along its saturated adiabat to 1000 hPa makes samples from different
    // pressures comparable.
    const double theta_w = detail::saturated_adiabat_at(p, t, td, 1000.0);
    // Strictly larger only: among equal values the lowest sample wins.
    if (!have || theta_w > best_theta) {
      have = true;
      best_theta = theta_w;
      best_p = p;
    }
  }
  return best_p;
}

// Turns a parcel kind into starting values. Depths are in hPa above the surface level, and values
// that cannot be found stay NaN for parcelx to deal with.
ParcelStart define_parcel(const Profile& view, const ParcelKind& kind) {
  ParcelStart start{kind, kNaN, kNaN, kNaN};
  const std::size_t n = view.size();
  if (n == 0) return start;
  // An index past the end falls back to the last level, as in parcelx.
  const std::size_t sfc = view.sfc_index < n ? view.sfc_index : n - 1;
  const double psfc = view.pres[sfc];
  if (std::holds_alternative<Surface>(kind)) {
    start.pres = psfc;
    start.tmpc = view.tmpc[sfc];
    start.dwpc = view.dwpc[sfc];
  } else if (const auto* mean = std::get_if<SurfaceMeanMoisture>(&kind)) {
    start.pres = psfc;
    start.tmpc = view.tmpc[sfc];
    // Moisture is averaged as mixing ratio and only then turned into a dewpoint at surface
    // pressure, since that is the quantity mixing conserves.
    start.dwpc = dewpoint_at_mixing_ratio(mean_mixratio(view, psfc, psfc - mean->depth), psfc);
  } else if (const auto* mu = std::get_if<MostUnstable>(&kind)) {
    const double p = most_unstable_level(view, psfc, psfc - mu->depth);
    start.pres = p;
    if (n >= 2 && !std::isnan(p) && !(p > view.pres[0]) && !(p < view.pres[n - 1])) {
      start.tmpc = view.interp(view.tmpc, p);
      start.dwpc = view.interp(view.dwpc, p);
    }
  } else if (const auto* ml = std::get_if<MixedLayer>(&kind)) {
    const double ptop = psfc - ml->depth;
    double sum = 0.0;
    std::size_t kept = 0;
    double p = psfc;
    for (int step = 0; p >= ptop && step < kMaxSteps; ++step, p -= 1.0) {
      const double t = view.interp(view.tmpc, p);
      if (std::isnan(t)) continue;
      // Potential temperature is averaged because dry mixing conserves it, while plain temperature
      // falls with height even in a well mixed layer.
      sum += theta_c(p, t);
      ++kept;
    }
    start.pres = psfc;
    // Brings the mean potential temperature from 1000 hPa back to the surface pressure, in kelvin
    // for the power law. At 1000 hPa the factor is 1 and the mean is returned unchanged.
    start.tmpc = kept == 0
                     ? kNaN
                     : std::pow(psfc / 1000.0, kKappa) * (sum / static_cast<double>(kept) + kZeroCelsius) -
                           kZeroCelsius;
    start.dwpc = dewpoint_at_mixing_ratio(mean_mixratio(view, psfc, ptop), psfc);
  } else if (const auto* user = std::get_if<UserDefined>(&kind)) {
    start.pres = user->pres;
    start.tmpc = user->tmpc;
    start.dwpc = user->dwpc;
  }
  return start;
}

// Runs in three stages: sampled inhibition below the LCL, a level by level moist ascent, then
// corrections that depend on the final CAPE. The bounds limit CAPE and CIN, but the ascent
// continues to the last level so that the EL and lifted indices can still be found above the upper
// bound. Early returns leave the remaining fields NaN.
ParcelResult parcelx(const Profile& view, const ParcelStart& start, std::optional<double> lower,
                     std::optional<double> upper) {
  ParcelResult r;
  const std::size_t n = view.size();
  if (n < 2) return r;
  r.pres = start.pres;
  r.tmpc = start.tmpc;
  r.dwpc = start.dwpc;

  const std::size_t sfc = view.sfc_index < n ? view.sfc_index : n - 1;
  const std::size_t top = view.top_index < n ? view.top_index : n - 1;
  const double pbot = lower.value_or(view.pres[sfc]);
  const double ptop = upper.value_or(view.pres[top]);
  const double hsfc = view.hght[sfc];
  const auto env_tv = [&](double p) { return view.interp(view.tvrc, p); };
  const auto height = [&](double p) { return view.interp(view.hght, p); };

  // Start point (min ignores a NaN operand).
  double pe1 = std::fmin(start.pres, pbot);
  // The mixing ratio is fixed for the unsaturated part of the lift and sets the parcel's dewpoint
  // at each sample below.
  const double w0 = parcel_mixing_ratio(start.pres, start.dwpc);
  r.trace_pres.push_back(pe1);
  r.trace_tvrc.push_back(parcel_virtual_temperature(start.pres, start.tmpc, start.dwpc));

  // Lifting condensation level.
  const double t_lcl = lcl_temperature(start.tmpc, start.dwpc);
  // The parcel keeps its potential temperature until condensation, so the LCL lies where its dry
  // adiabat reaches the condensation temperature.
  const double p_lcl = dry_adiabat_pressure(theta_c(start.pres, start.tmpc), t_lcl);
  if (!std::isfinite(p_lcl)) return r;
  // The reported LCL pressure is capped at the surface pressure, while the lift itself continues
  // from p_lcl.
  r.lcl_pres = std::fmin(view.pres[sfc], p_lcl);
  r.lcl_hght = height(p_lcl) - hsfc;
  r.trace_pres.push_back(p_lcl);
  r.trace_tvrc.push_back(saturated_tv(p_lcl, t_lcl));

  // Inhibition below the LCL in 1 hPa samples, the environment taken from its potential temperature.
  const double theta_parcel = theta_c(p_lcl, t_lcl);
  double inhibition = 0.0;
  {
    double d_prev = kNaN;
    double h_prev = kNaN;
    double pp = pe1;
    // Running 1 hPa past the LCL lets the last sample close the layer that contains it: from 1000
    // with an LCL at 950.4 the last sample is 950.
    for (int step = 0; pp >= p_lcl - 1.0 && step < kMaxSteps; ++step, pp -= 1.0) {
      const double hh = height(pp);
      const double theta_env = theta_c(pp, view.interp(view.tmpc, pp));
      const double td_env = view.interp(view.dwpc, pp);
      const double env = std::isnan(td_env) ? theta_env : parcel_virtual_temperature(pp, theta_env, td_env);
      const double parcel = parcel_virtual_temperature(pp, theta_parcel, dewpoint_at_mixing_ratio(w0, pp));
      const double d = buoyancy(parcel, env);
      if (step > 0 && !std::isnan(d_prev) && !std::isnan(h_prev) && !std::isnan(hh)) {
        const double layer = layer_energy(d_prev, d, h_prev, hh);
        // Only negative layers count, and a NaN layer fails the test and is skipped, unlike in the
        // ascent below.
        if (layer < 0.0) inhibition += layer;
      }
      d_prev = d;
      h_prev = hh;
    }
  }

  // Temperature levels.
  r.p_0c = temp_lvl(view, 0.0);
  r.p_m10c = temp_lvl(view, -10.0);
  r.p_m20c = temp_lvl(view, -20.0);
  r.p_m30c = temp_lvl(view, -30.0);
  r.hght_0c = height(r.p_0c);
  r.hght_m10c = height(r.p_m10c);
  r.hght_m20c = height(r.p_m20c);
  r.hght_m30c = height(r.p_m30c);

  // Bottom of the moist ascent.
  const double pb = std::fmin(p_lcl, pe1);
  if (view.pres[top] > pb) return r;
  const auto [lptr, uptr] = detail::ascent_levels(view.pres, pb, ptop, top);
  if (lptr == n) return r;

  pe1 = pb;
  double h1 = height(pb);
  double te1 = env_tv(pb);
  double tp1 = wetlift(p_lcl, t_lcl, pb);
  double positive = 0.0;
  // CIN of the ascent continues from the inhibition found below the LCL.
  double negative = inhibition;
  double since_lfc = 0.0;
  double last_energy = 0.0;
  // Placeholder below realistic differences, so that the first level with data replaces it.
  double max_excess = -9999.0;
  double max_excess_pres = -9999.0;
  double cap_strength = -9999.0;
  double cap_strength_pres = -9999.0;

  for (std::size_t i = lptr; i < n; ++i) {
    // The lower point is not advanced on a skipped level, so the next layer spans the gap.
    if (std::isnan(view.tmpc[i])) continue;
    const double pe2 = view.pres[i];
    const double h2 = view.hght[i];
    const double te2 = view.tvrc[i];

    const double tp2 = wetlift(pe1, tp1, pe2);
    const double tv1 = saturated_tv(pe1, tp1);
    const double tv2 = saturated_tv(pe2, tp2);
    r.trace_pres.push_back(pe2);
    r.trace_tvrc.push_back(tv2);

    const double e = layer_energy(buoyancy(tv1, te1), buoyancy(tv2, te2), h1, h2);
    // Positive layers count at any height, negative ones only below 500 hPa, which keeps the cold
    // air above the EL out of the CIN.
    if (e > 0.0) {
      positive += e;
    } else if (pe2 > 500.0) {
      negative += e;  // a NaN layer below 500 hPa makes the inhibition NaN
    }

    // Closing the bounded lift, with the partial layer from this level up to ptop.
    if (i >= uptr && std::isnan(r.cape)) {
      if (e > 0.0) {
        r.cape = positive - e;
        r.cinh = negative;
      } else {
        r.cape = positive;
        r.cinh = pe2 > 500.0 ? negative - e : negative;
      }
      const double tv_top = saturated_tv(ptop, wetlift(pe2, tp2, ptop));
      const double partial =
          layer_energy(buoyancy(tv2, te2), buoyancy(tv_top, env_tv(ptop)), h2, height(ptop));
      if (partial > 0.0) {
        r.cape += partial;
      } else if (ptop > 500.0) {
        r.cinh += partial;
      }
      // Without positive energy there is nothing to inhibit, so CIN is zero too.
      if (r.cape == 0.0) r.cinh = 0.0;
    }

    // The lower point of the partial layers below temperature levels and heights: the parcel at pe1.
    const auto lower_point = [&]() {
      struct Lower {
        double tp3, d, h3;
      };
      const double tp3 = wetlift(pe2, tp2, pe1);
      return Lower{tp3, buoyancy(saturated_tv(pe1, tp3), env_tv(pe1)), height(pe1)};
    };
    const auto below_temperature_level = [&](double& field, double level_pres, double level_hght,
                                             double zero_above) {
      const auto low = lower_point();
      // The current layer is already in the total and reaches above the wanted level, so its
      // positive part is taken out before the partial layer is added.
      field = e > 0.0 ? positive - e : positive;
      // A level that is missing, or lies below the given pressure, leaves no energy beneath it to
      // count.
      if (std::isnan(level_pres) || level_pres > zero_above) {
        field = 0.0;
      } else if (!std::isnan(pe2)) {
        const double d_up = buoyancy(saturated_tv(pe2, wetlift(pe1, low.tp3, pe2)), env_tv(pe2));
        const double partial = layer_energy(low.d, d_up, low.h3, level_hght);
        if (partial > 0.0) field += partial;
      }
    };
    if (te2 < 0.0 && std::isnan(r.cape_frz)) below_temperature_level(r.cape_frz, r.p_0c, r.hght_0c, pe1);
    if (te2 < -10.0 && std::isnan(r.cape_m10c))
      below_temperature_level(r.cape_m10c, r.p_m10c, r.hght_m10c, r.lcl_pres);
    if (te2 < -20.0 && std::isnan(r.cape_m20c))
      below_temperature_level(r.cape_m20c, r.p_m20c, r.hght_m20c, r.lcl_pres);
    if (te2 < -30.0 && std::isnan(r.cape_m30c))
      below_temperature_level(r.cape_m30c, r.p_m30c, r.hght_m30c, r.lcl_pres);

    // Fills the energy up to a height above ground once, at the layer containing that height. With
    // levels at 2800 and 3300 m, the 3 km value keeps the total up to 2800 and adds a 200 m
    // partial layer if positive. An LCL at or above the height gives 0.
    const auto below_height = [&](double& field, double depth) {
      if (r.lcl_hght < depth) {
        if (h1 - hsfc <= depth && h2 - hsfc >= depth && std::isnan(field)) {
          field = e > 0.0 ? positive - e : positive;
          const double p4 = pressure_at_rising_height(view, hsfc + depth);
          if (!std::isnan(p4)) {
            const auto low = lower_point();
            const double d_up = buoyancy(saturated_tv(p4, wetlift(pe1, low.tp3, p4)), env_tv(p4));
            const double partial = layer_energy(low.d, d_up, low.h3, hsfc + depth);
            if (partial > 0.0) field += partial;
          }
        }
      } else if (std::isnan(field)) {
        field = 0.0;
      }
    };
    below_height(r.cape_3km, 3000.0);
    below_height(r.cape_6km, 6000.0);

    // Running values.
    const double excess = tv2 - te2;
    if (excess > max_excess) {
      max_excess = excess;
      max_excess_pres = pe2;
    }
    const double candidate_cap = te2 - excess;
    if (candidate_cap > cap_strength) {
      cap_strength = candidate_cap;
      cap_strength_pres = pe2;
    }
    since_lfc += e;

    // Level of free convection at a change from negative to positive energy.
    if (e >= 0.0 && last_energy <= 0.0) {
      const auto buoyant = [&](double p3) { return saturated_tv(p3, wetlift(pe2, tp2, p3)) > env_tv(p3); };
      if (buoyant(pe1)) {
        r.lfc_pres = pe1;
        r.lfc_hght = height(pe1) - hsfc;
        r.el_pres = kNaN;
        r.el_hght = kNaN;
        r.mpl_pres = kNaN;
      } else {
        // The layer is buoyant as a whole but not at its base, so the crossing is searched upward
        // in 5 hPa steps. Energy and the largest excess are then counted afresh from this LFC.
        double p3 = pe1 - 5.0;
        for (int step = 0; p3 > 0.0 && step < kMaxSteps; ++step, p3 -= 5.0) {
          if (!buoyant(p3)) continue;
          r.lfc_pres = p3;
          r.lfc_hght = height(p3) - hsfc;
          since_lfc = 0.0;
          r.cap = std::fmax(0.0, cap_strength);
          r.cap_pres = cap_strength_pres;
          cap_strength = std::fmax(0.0, cap_strength);
          max_excess = -9999.0;
          r.el_pres = kNaN;
          r.el_hght = kNaN;
          r.mpl_pres = kNaN;
          break;
        }
      }
      // Free convection cannot begin before condensation in this scheme: an LFC of 910 hPa with an
      // LCL of 900 is moved to 900.
      if (!std::isnan(r.lfc_pres) && r.lfc_pres >= r.lcl_pres) {
        r.lfc_pres = r.lcl_pres;
        r.lfc_hght = r.lcl_hght;
      }
    }

    // Equilibrium level at a change from positive to negative energy.
    if (e <= 0.0 && last_energy >= 0.0) {
      double p3 = pe1;
      // Steps up 5 hPa at a time until the environment is at least as warm as the parcel; a
      // missing environment value does not end the search.
      for (int step = 0; step < kMaxSteps; ++step, p3 -= 5.0) {
        if (p3 <= 0.0) break;
        const double env = env_tv(p3);
        if (!std::isnan(env) && env >= saturated_tv(p3, wetlift(pe2, tp2, p3))) break;
      }
      r.el_pres = p3;
      r.el_hght = height(p3) - hsfc;
      r.mpl_pres = kNaN;
      // The sign follows lifted indices: a parcel at most 6 degrees warmer gives -6.
      r.li_max = -max_excess;
      r.li_max_pres = max_excess_pres;
    }

    // Maximum parcel level: where the negative energy above the EL uses up the energy since the LFC.
    if (since_lfc < 0.0 && std::isnan(r.mpl_pres) && !std::isnan(r.el_pres)) {
      // since_lfc already includes this layer, so removing e gives the energy left at its base.
      // With since_lfc = -40 and e = -100, 60 J/kg remain at pe1 and are spent in 1 hPa steps on
      // the way up.
      double remaining = since_lfc - e;
      if (!(remaining > 0.0) || pe1 <= 0.0) {
        r.mpl_pres = pe1;
      } else {
        double p3 = pe1;
        double tp3 = wetlift(pe2, tp2, pe1);
        for (int step = 0;; ++step) {
          const double p4 = p3 - 1.0;
          if (p4 <= 0.0 || step >= kMaxSteps) {
            r.mpl_pres = p4;
            break;
          }
          const double tp4 = wetlift(p3, tp3, p4);
          remaining += layer_energy(buoyancy(saturated_tv(p3, tp3), env_tv(p3)),
                                    buoyancy(saturated_tv(p4, tp4), env_tv(p4)), height(p3), height(p4));
          // Written as a negation so that a NaN layer also ends the walk.
          if (!(remaining > 0.0)) {
            r.mpl_pres = p4;
            break;
          }
          p3 = p4;
          tp3 = tp4;
        }
      }
      r.mpl_hght = height(r.mpl_pres) - hsfc;
    }

    // Taken at the first level at or above 500 hPa by bringing the parcel back to exactly 500.
    // Environment minus parcel, so negative means a warmer parcel.
    if (pe2 <= 500.0 && std::isnan(r.li_500))
      r.li_500 = env_tv(500.0) - saturated_tv(500.0, wetlift(pe2, tp2, 500.0));
    if (pe2 <= 300.0 && std::isnan(r.li_300))
      r.li_300 = env_tv(300.0) - saturated_tv(300.0, wetlift(pe2, tp2, 300.0));

    // These must come last: the tests above read pe1 and h1 as the layer's base and last_energy as
    // the layer before it.
    last_energy = e;
    pe1 = pe2;
    tp1 = tp2;
    te1 = te2;
    h1 = h2;
  }

  if (std::isnan(r.cape)) r.cape = positive;
  // A parcel that is never buoyant has no equilibrium level: the first negative layer above the LCL
  // meets the rule for one, which would put an EL (and a maximum parcel level) where none is.
  if (!(r.cape > 0.0)) {
    r.el_pres = r.el_hght = kNaN;
    r.mpl_pres = r.mpl_hght = kNaN;
  }
  // CAPE below 1 J/kg is treated as none, so a CAPE of 0.6 reports a CIN of 0.
  if (std::isnan(r.cinh)) {
    r.cinh = std::floor(r.cape) == 0.0 ? 0.0 : negative;
  } else if (std::floor(r.cape) == 0.0) {
    r.cinh = 0.0;
  }

  // Minimum buoyancy over the trace at 500 hPa and below.
  for (std::size_t k = 0; k < r.trace_pres.size(); ++k) {
    const double p = r.trace_pres[k];
    if (!(p >= 500.0) || view.pres[0] < p || p < view.pres[n - 1]) continue;
    // A plain difference in degrees, not the normalised buoyancy used for the energies.
    const double b = r.trace_tvrc[k] - env_tv(p);
    if (std::isnan(b)) continue;
    if (std::isnan(r.min_buoyancy) || b < r.min_buoyancy) {
      r.min_buoyancy = b;
      r.min_buoyancy_pres = p;
    }
  }
  return r;
}

}  // namespace soundkit::params::cape
