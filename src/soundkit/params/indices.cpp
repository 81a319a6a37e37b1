/*
 * Reduces a sounding column to single numbers that describe its stability and moisture. Layer
 * quantities walk upward in samples about 1 hPa apart and interpolate the profile at each one,
 * while the others read fixed pressures or scan the levels themselves. The convective temperature
 * builds on the mean mixing ratio of the lowest 100 hPa. The functions read the profile without
 * changing it and share no state, so they can be called in any order. A lookup that fails gives
 * NaN, which is either skipped or turned into an empty result, depending on the index.
 */
#include "soundkit/params/indices.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace soundkit::params::indices {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kKappa = 0.28571426;
constexpr double kEpsilon = 0.62197;
// Sample walks are 1 hPa apart; bounds further apart than this are garbage, not a layer.
constexpr double kMaxLayerDepth = 200000.0;

// Magnus mixing ratio (g/kg); NaN unless p is finite and positive.
double mixing_ratio(double p, double td) {
  if (!std::isfinite(p) || !(p > 0.0)) return kNaN;
  // Given a dewpoint this leads to the actual mixing ratio, given the air temperature to the
  // saturation value; conv_t uses it both ways.
  const double e = profile::magnus_vapor_pressure(td);
  return kEpsilon * e / (p - e) * 1000.0;
}

// The surface is the first level with a temperature, not necessarily level 0. Its pressure may be
// NaN, which the layer functions catch because their bound checks then fail.
double surface_pressure(const Profile& prof) {
  return prof.pres[prof.sfc_index];
}
double surface_height(const Profile& prof) {
  return prof.hght[prof.sfc_index];
}

// Samples p_i = max(ptop, pbot - i), i = 0 .. ceil(pbot - ptop): 1 hPa apart from the bottom, the last
// one at ptop. Calls f(p) for each; f returns false to stop.
template <class F>
void each_sample(double pbot, double ptop, F&& f) {
  const double depth = pbot - ptop;
  // The negated test also stops a NaN depth, which must not reach the cast to long. In both cases
  // f is never called, so callers have to cope with no samples.
  if (!(depth <= kMaxLayerDepth)) return;
  const auto n = static_cast<long>(std::ceil(depth));
  for (long i = 0; i <= n; ++i) {
    // From 1000.5 to 998 hPa the depth is 2.5 and n is 3: the samples are 1000.5, 999.5, 998.5 and
    // 998, the last one clamped from 997.5. The final step can therefore be shorter than 1 hPa.
    if (!f(std::max(ptop, pbot - static_cast<double>(i)))) return;
  }
}

}  // namespace

std::optional<double> lapse_rate(const Profile& prof, bool in_pressure, double lower, double upper) {
  double z1, z2, p1, p2;
  if (in_pressure) {
    const double ptop = prof.pres[prof.top_index];
    // A pressure bound above the highest level with a temperature is refused before any lookup.
    if (std::isfinite(ptop) && upper < ptop) return std::nullopt;
    z1 = prof.interp_by_pressure(prof.hght, lower);
    z2 = prof.interp_by_pressure(prof.hght, upper);
    if (!std::isfinite(z1) || !std::isfinite(z2)) return std::nullopt;
    p1 = lower;
    p2 = upper;
  } else {
    z1 = surface_height(prof) + lower;
    z2 = surface_height(prof) + upper;
    p1 = prof.pres_at_height(z1);
    p2 = prof.pres_at_height(z2);
    if (!std::isfinite(p1) || !std::isfinite(p2)) return std::nullopt;
  }
  const double tv1 = prof.interp_by_pressure(prof.tvrc, p1);
  const double tv2 = prof.interp_by_pressure(prof.tvrc, p2);
  if (!std::isfinite(tv1) || !std::isfinite(tv2)) return std::nullopt;
  // Layers thinner than 1 m have no value, since the division would blow small differences up.
  if (std::fabs(z2 - z1) < 1.0) return std::nullopt;
  // A virtual temperature of 20 at the bottom and -1 at 3000 m higher gives -21 / 3000 * -1000 = 7
  // C/km.
  return (tv2 - tv1) / (z2 - z1) * -1000.0;
}

std::optional<double> thetae_diff(const Profile& prof) {
  const double top = surface_height(prof) + 3000.0;
  bool any = false;
  double max_te = 0.0, max_p = 0.0, min_te = 0.0, min_p = 0.0;
  for (std::size_t i = 0; i < prof.size(); ++i) {
    const double z = prof.hght[i];
    // Ends the scan, not just this level: nothing above a missing height is looked at.
    if (!std::isfinite(z) || z > top) break;
    const double p = prof.pres[i];
    const double t = prof.tmpc[i];
    const double td = prof.dwpc[i];
    if (!std::isfinite(t) || !std::isfinite(td) || !std::isfinite(p) || !(p > 0.0)) continue;
    const double theta_e = profile::bolton_theta_e(p, t, td);
    if (!std::isfinite(theta_e)) continue;
    // Strict comparisons keep the lowest level when two share the same extreme.
    if (!any || theta_e > max_te) {
      max_te = theta_e;
      max_p = p;
    }
    if (!any || theta_e < min_te) {
      min_te = theta_e;
      min_p = p;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // The difference counts when the maximum lies below the minimum. With 340 K at 1000 hPa and 320
  // K at 700 hPa the result is 20; with the two swapped it is 0, as it is for a single usable
  // level.
  return max_p > min_p ? max_te - min_te : 0.0;
}

std::optional<double> precip_water(const Profile& prof, std::optional<double> pbot_in,
                                   std::optional<double> ptop_in) {
  const double pbot = pbot_in.value_or(surface_pressure(prof));
  double ptop = ptop_in.value_or(400.0);
  const double p_top_level = prof.pres[prof.top_index];
  if (std::isfinite(p_top_level)) ptop = std::max(ptop, p_top_level);
  if (!(pbot > ptop)) return std::nullopt;
  bool complete = true;
  bool first = true;
  double p_prev = 0.0, w_prev = 0.0, sum = 0.0;
  each_sample(pbot, ptop, [&](double p) {
    const double td = prof.interp_by_pressure(prof.dwpc, p);
    const double w = mixing_ratio(p, td);
    // One missing sample voids the whole integral, unlike in the two means, which leave such
    // samples out.
    if (!std::isfinite(td) || !std::isfinite(w)) {
      complete = false;
      return false;
    }
    if (!first) sum += (p_prev - p) * (w_prev + w) / 2.0;
    first = false;
    p_prev = p;
    w_prev = w;
    return p > ptop;  // stop after the first sample at or above ptop
  });
  if (!complete || first) return std::nullopt;
  // A constant 10 g/kg from 1000 to 400 hPa sums to 6000, which gives about 2.41 inches.
  return sum * 0.00040173;
}

std::optional<double> mean_mixratio(const Profile& prof, std::optional<double> pbot_in,
                                    std::optional<double> ptop_in) {
  const double pbot = pbot_in.value_or(surface_pressure(prof));
  const double ptop = ptop_in.value_or(surface_pressure(prof) - 100.0);
  if (!(ptop < pbot)) return std::nullopt;
  double sum = 0.0;
  std::size_t used = 0;
  each_sample(pbot, ptop, [&](double p) {
    const double td = prof.interp_by_pressure(prof.dwpc, p);
    const double w = mixing_ratio(p, td);
    if (std::isfinite(td) && std::isfinite(w)) {
      sum += w;
      ++used;
    }
    return true;
  });
  if (used == 0) return std::nullopt;
  // A plain average with no pressure weight: 1000 to 900 hPa takes 101 samples, both ends
  // included.
  return sum / static_cast<double>(used);
}

std::optional<double> conv_t(const Profile& prof) {
  const auto m = mean_mixratio(prof);
  if (!m) return std::nullopt;
  const double ps = surface_pressure(prof);
  const double steps = std::ceil(std::max(ps - 100.0, 0.0));
  if (!(steps <= kMaxLayerDepth)) return std::nullopt;
  for (long i = 0; i < static_cast<long>(steps); ++i) {
    const double p = ps - static_cast<double>(i);
    const double t = prof.interp_by_pressure(prof.tmpc, p);
    if (!std::isfinite(t) || !(p > 0.0)) continue;
    const double ws = mixing_ratio(p, t);
    // The first sample where the mean moisture would saturate at the surrounding temperature is
    // taken as the condensation level.
    if (std::isfinite(ws) && *m >= ws) {
      // Follows the dry adiabat from that level down to the surface. At 850 hPa and 10 C over a
      // 1000 hPa surface this gives about 23.5 C. If the surface sample itself matches, the two
      // powers cancel and its own temperature comes back.
      return (t + 273.15) * std::pow(1000.0 / p, kKappa) * std::pow(ps / 1000.0, kKappa) - 273.15;
    }
  }
  return std::nullopt;
}

std::optional<double> k_index(const Profile& prof) {
  const double t850 = prof.interp_by_pressure(prof.tmpc, 850.0);
  const double t700 = prof.interp_by_pressure(prof.tmpc, 700.0);
  const double t500 = prof.interp_by_pressure(prof.tmpc, 500.0);
  const double td850 = prof.interp_by_pressure(prof.dwpc, 850.0);
  const double td700 = prof.interp_by_pressure(prof.dwpc, 700.0);
  for (double x : {t850, t700, t500, td850, td700}) {
    if (!std::isfinite(x)) return std::nullopt;
  }
  // With 20, 8 and -10 C at 850, 700 and 500 hPa and dewpoints of 15 and 2 C, this is 30 + 15 - 6
  // = 39.
  return (t850 - t500) + td850 - (t700 - td700);
}

std::optional<double> t_totals(const Profile& prof) {
  const double td850 = prof.interp_by_pressure(prof.dwpc, 850.0);
  const double t500 = prof.interp_by_pressure(prof.tmpc, 500.0);
  const double t850 = prof.interp_by_pressure(prof.tmpc, 850.0);
  if (!std::isfinite(td850) || !std::isfinite(t500) || !std::isfinite(t850)) return std::nullopt;
  return (t850 - t500) + (td850 - t500);
}

std::optional<double> temp_lvl(const Profile& prof, bool use_wetbulb, double value) {
  const std::size_t n = prof.size();
  if (n < 2) return std::nullopt;
  const std::vector<double>& values = use_wetbulb ? prof.tmwc : prof.tmpc;
  // A missing value gives NaN, which fails both comparisons below and so counts as neither above
  // nor below.
  const auto diff = [&](std::size_t i) { return std::isfinite(values[i]) ? values[i] - value : kNaN; };
  bool reaches_above = false, reaches_below = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = diff(i);
    if (d >= 0.0) reaches_above = true;
    if (d <= 0.0) reaches_below = true;
  }
  if (!reaches_above || !reaches_below) return std::nullopt;
  // An exact match anywhere in the column is taken before any bracketing pair, as the parameter set
  // has always done (an exact 0 C high up therefore wins over a lower crossing).
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(diff(i)) < 1e-10) return prof.pres[i];
  }
  for (std::size_t i = 1; i < n; ++i) {
    const double d_prev = diff(i - 1);
    const double d = diff(i);
    // A negative product marks a sign change between neighbouring levels. A missing level breaks
    // both pairs it belongs to, so a crossing hidden in a gap is not found.
    if (!std::isfinite(d_prev) || !std::isfinite(d) || !(d_prev * d < 0.0)) continue;
    const double a0 = values[i - 1];
    const double a1 = values[i];
    if (std::fabs(a1 - a0) < 1e-12) return prof.pres[i - 1];
    const double l0 = std::log(prof.pres[i - 1]);
    const double l1 = std::log(prof.pres[i]);
    // Linear in the logarithm of pressure: for 0 C between 4 C at 800 hPa and -4 C at 700 hPa the
    // answer is about 748.3 hPa, not 750.
    return std::exp(l0 + (l1 - l0) * (value - a0) / (a1 - a0));
  }
  return std::nullopt;
}

std::optional<double> mean_relh(const Profile& prof, std::optional<double> pbot_in,
                                std::optional<double> ptop_in) {
  const double pbot = pbot_in.value_or(surface_pressure(prof));
  const double ptop = ptop_in.value_or(surface_pressure(prof) - 100.0);
  if (!(pbot > ptop)) return std::nullopt;
  double weighted = 0.0, weights = 0.0;
  each_sample(pbot, ptop, [&](double p) {
    const double t = prof.interp_by_pressure(prof.tmpc, p);
    const double td = prof.interp_by_pressure(prof.dwpc, p);
    if (!std::isfinite(t) || !std::isfinite(td) || !std::isfinite(p)) return true;
    const double es = profile::magnus_vapor_pressure(t);
    if (std::fabs(es) < 1e-10) return true;
    const double rh = std::min(100.0, 100.0 * profile::magnus_vapor_pressure(td) / es);
    if (!std::isfinite(rh)) return true;
    // Lower samples weigh more: 80 % at 1000 hPa and 40 % at 900 hPa average to about 61.1 %, not
    // 60 %.
    weighted += rh * p;
    weights += p;
    return true;
  });
  if (weights == 0.0) return std::nullopt;
  return weighted / weights;
}

}  // namespace soundkit::params::indices
