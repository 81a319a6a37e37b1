/*
 * Computes the buoyant energy of parcels in a sounding column and uses it to find the layer that
 * can feed a storm. A lift has two stages: 1 hPa steps up to the condensation level, which add
 * inhibition alone, then level-by-level steps along the saturated adiabat, which sum positive and
 * negative layers apart. The inflow search repeats the whole lift from successive levels, so its
 * cost grows with the number it tests. Downdraft energy takes another path, handing a gap-free
 * copy of the column to the shared atmomath routine. Unusable input ends in an early return or a
 * NaN bound, not in an error.
 */
#include <algorithm>
#include <cmath>

#include "atmomath/thermo.hpp"
#include "soundkit/params/cape.hpp"
#include "soundkit/params/lift_detail.hpp"

namespace soundkit::params::cape {

namespace {

using thermo::dewpoint_at_mixing_ratio;
using thermo::dry_adiabat_pressure;
using thermo::kZeroCelsius;
using thermo::lcl_temperature;
using thermo::parcel_mixing_ratio;
using thermo::parcel_virtual_temperature;
using thermo::theta_c;

using detail::kGravity;
using detail::kMaxSteps;
using detail::kNaN;

// The comparisons are negated so that a NaN pressure at either end of the column does not exclude
// p, while a NaN p is refused outright. Both end pressures count as inside.
bool within(const Profile& view, double p) {
  const std::size_t n = view.size();
  return n >= 2 && !std::isnan(p) && !(view.pres[0] < p) && !(p < view.pres[n - 1]);
}

}  // namespace

DcapeResult dcape(const Profile& view) {
  DcapeResult result;
  const std::size_t n = view.size();
  if (n == 0) return result;
  // The derived maps' downdraft on the column as their pass gathers it: the levels from the surface
  // up, each with every value known, heights above the first of them. One function for both, so the
  // chart of a grid point prints the map's number there: two layers of nearly equal mean theta-e no
  // longer go one way on the map and the other way on the chart.
  const std::size_t sfc = view.sfc_index < n ? view.sfc_index : n - 1;
  std::vector<double> p, t, td, h;
  double ground = kNaN;
  for (std::size_t i = sfc; i < n; ++i) {
    if (!std::isfinite(view.pres[i]) || !std::isfinite(view.tmpc[i]) || !std::isfinite(view.dwpc[i]) ||
        !std::isfinite(view.hght[i])) {
      continue;
    }
    p.push_back(view.pres[i]);
    t.push_back(view.tmpc[i]);
    td.push_back(view.dwpc[i]);
    // Heights are measured from the first level that is kept, which need not be sfc_index: if that
    // level lacks a dewpoint, the next complete one becomes height 0.
    if (h.empty()) ground = view.hght[i];
    h.push_back(view.hght[i] - ground);
  }
  atmomath::thermo::DowndraftPath path;
  const double energy = atmomath::thermo::downdraft_cape_layer(p, t, td, h, &path);
  result.trace_pres.assign(path.pres.rbegin(), path.pres.rend());
  result.trace_tmpc.assign(path.tmpc.rbegin(), path.tmpc.rend());
  // A parcel warmer than its surroundings all the way down gains no downdraft energy: 0, as the map.
  result.dcape = std::max(0.0, energy);
  return result;
}

ParcelResult cape(const Profile& view, const ParcelStart& start, std::optional<double> lower,
                  std::optional<double> upper_in) {
  ParcelResult r;
  const std::size_t n = view.size();
  if (n < 2) return r;
  const double p = start.pres, t = start.tmpc, td = start.dwpc;
  r.pres = p;
  r.tmpc = t;
  r.dwpc = td;
  const std::size_t sfc = view.sfc_index < n ? view.sfc_index : n - 1;
  const std::size_t top = view.top_index < n ? view.top_index : n - 1;
  const double upper = upper_in.value_or(view.pres[top]);
  // The lift never starts below the parcel's own level: with the surface at 1000 hPa and a parcel
  // from 850 hPa, pbot is 850. fmin also passes over a NaN when the other value is a number.
  double pbot = std::fmin(lower.value_or(view.pres[sfc]), p);
  if (!within(view, pbot) || std::isnan(view.interp(view.tvrc, pbot))) return r;
  if (!within(view, upper) || std::isnan(view.interp(view.tvrc, upper))) return r;

  const double t_lcl = lcl_temperature(t, td);
  const double p_lcl = dry_adiabat_pressure(theta_c(p, t), t_lcl);
  if (!std::isfinite(p_lcl)) return r;

  double inhibition = 0.0;
  // A start more than 1 hPa above the condensation level has no dry stage. Otherwise a start at
  // 1000 hPa with p_lcl at 899.5 samples 1000, 999, ... 899, which makes 102 samples and 101
  // layers.
  if (pbot >= p_lcl - 1.0) {
    const double theta_parcel = theta_c(p_lcl, t_lcl);
    const double w0 = parcel_mixing_ratio(p, td);
    double b_prev = kNaN, z_prev = kNaN;
    bool have_prev = false;
    double s = pbot;
    for (int step = 0; s >= p_lcl - 1.0 && step < kMaxSteps; ++step, s -= 1.0) {
      const double z = view.interp(view.hght, s);
      const double theta_env = theta_c(s, view.interp(view.tmpc, s));
      const double td_env = view.interp(view.dwpc, s);
      double tv_env = std::isnan(td_env) ? theta_env : parcel_virtual_temperature(s, theta_env, td_env);
      // Outside the column the NaN carries into b and then into the layer energy, where the test
      // for a negative layer fails, so such a sample adds nothing.
      if (!within(view, s)) tv_env = kNaN;
      const double tv_p = parcel_virtual_temperature(s, theta_parcel, dewpoint_at_mixing_ratio(w0, s));
      // Both temperatures are virtual potential temperatures, so parcel and surroundings are
      // compared at the same reference pressure. The Celsius offset cancels in the difference but
      // has to be put back in the divisor.
      const double b = (tv_p - tv_env) / (tv_env + kZeroCelsius);
      if (have_prev && !std::isnan(b_prev) && !std::isnan(z_prev) && !std::isnan(z)) {
        // Trapezoid rule over one step: 10 m with b = -0.01 at both ends gives 10 * -0.02 *
        // 9.80665 * 0.5, about -0.98 J/kg.
        const double layer = (z - z_prev) * (b_prev + b) * kGravity * 0.5;
        if (layer < 0.0) inhibition += layer;
      }
      have_prev = true;
      b_prev = b;
      z_prev = z;
    }
  }

  // The moist stage starts at the condensation level, or at pbot when that is already higher. In
  // the second case the parcel is first brought along its saturated adiabat to pbot.
  pbot = std::fmin(pbot, p_lcl);
  if (pbot < view.pres[top]) return r;
  const auto [lowest, top_level] = detail::ascent_levels(view.pres, pbot, upper, top);
  if (lowest == n) return r;

  double h1 = view.interp(view.hght, pbot);
  double te1 = view.interp(view.tvrc, pbot);
  double tp1 = std::fabs(pbot - p_lcl) > 0.01 ? wetlift(p_lcl, t_lcl, pbot) : t_lcl;
  double pe1 = pbot;
  double positive = 0.0;
  const auto layer_energy = [](double h_lo, double h_hi, double tv_lo, double te_lo, double tv_hi,
                               double te_hi) {
    return (h_hi - h_lo) *
           ((tv_lo - te_lo) / (te_lo + kZeroCelsius) + (tv_hi - te_hi) / (te_hi + kZeroCelsius)) * kGravity *
           0.5;
  };
  bool closed = false;
  for (std::size_t i = lowest; i < n; ++i) {
    // A level without a temperature is stepped over while the previous level's values are kept, so
    // the next layer spans the gap.
    if (std::isnan(view.tmpc[i])) continue;
    const double pi = view.pres[i];
    const double tp2 = wetlift(pe1, tp1, pi);
    // The parcel is saturated from here on, so its temperature also serves as its dewpoint.
    const double tv1 = parcel_virtual_temperature(pe1, tp1, tp1);
    const double tv2 = parcel_virtual_temperature(pi, tp2, tp2);
    const double e = layer_energy(h1, view.hght[i], tv1, te1, tv2, view.tvrc[i]);
    pe1 = pi;
    tp1 = tp2;
    te1 = view.tvrc[i];
    h1 = view.hght[i];
    if (e > 0.0) {
      positive += e;
      if (i >= top_level) {
        r.cape = positive - e;
        r.cinh = inhibition;
        closed = true;
        break;
      }
    } else {
      // Negative layers ending at 500 hPa or higher up are not counted as inhibition.
      if (pi > 500.0) inhibition += e;
      if (i >= top_level) {
        r.cape = positive;
        r.cinh = pi > 500.0 ? inhibition - e : inhibition;
        closed = true;
        break;
      }
    }
  }
  // The loop runs out when no remaining level at or past top_level has a temperature. The sums
  // then stand as they are, without a partial layer.
  if (!closed) {
    r.cape = positive;
    r.cinh = inhibition;
    return r;
  }

  // The final partial layer from the last level to `upper`.
  const double z2 = view.interp(view.hght, upper);
  const double te2 = view.interp(view.tvrc, upper);
  const double tp2 = wetlift(pe1, tp1, upper);
  const double e = layer_energy(h1, z2, parcel_virtual_temperature(pe1, tp1, tp1), te1,
                                parcel_virtual_temperature(upper, tp2, tp2), te2);
  if (e > 0.0) {
    r.cape += e;
  } else if (upper > 500.0) {
    r.cinh += e;
  }
  // A parcel with no positive energy reports no inhibition either, so a zero cinh alone does not
  // mean an uncapped parcel.
  if (r.cape == 0.0) r.cinh = 0.0;
  if (std::isnan(r.cape)) {
    r.cape = positive;
    r.cinh = inhibition;
  }
  return r;
}

InflowLayer effective_inflow_layer(const Profile& view, const ParcelResult* mupcl, double cape_min,
                                   double cinh_min) {
  const InflowLayer none{kNaN, kNaN};
  const std::size_t n = view.size();
  if (n < 2) return none;
  // Declared outside the branch because mupcl may point to it for the rest of the function.
  ParcelResult own;
  if (mupcl == nullptr) {
    own = cape(view, define_parcel(view, MostUnstable{300.0}));
    mupcl = &own;
  }
  // If even the most unstable parcel fails the limits, no level is searched. Inhibition is
  // negative and its limit is exclusive: with cinh_min at -250, a cinh of -250 fails and -249
  // passes.
  if (mupcl->cape == 0.0 || std::isnan(mupcl->cape) || std::isnan(mupcl->cinh) || mupcl->cape < cape_min ||
      mupcl->cinh <= cinh_min) {
    return none;
  }
  const std::size_t sfc = view.sfc_index;
  const std::size_t top = view.top_index < n ? view.top_index : n - 1;
  if (sfc >= top) return none;
  const auto lift = [&](std::size_t i) {
    return cape(view, ParcelStart{UserDefined{view.pres[i], view.tmpc[i], view.dwpc[i]}, view.pres[i],
                                  view.tmpc[i], view.dwpc[i]});
  };
  const auto usable_level = [&](std::size_t i) {
    return !std::isnan(view.tmpc[i]) && !std::isnan(view.dwpc[i]);
  };

  std::size_t bottom = n;
  for (std::size_t i = sfc; i < top; ++i) {
    if (!usable_level(i)) continue;
    const auto r = lift(i);
    if (r.cape >= cape_min && r.cinh > cinh_min) {
      bottom = i;
      break;
    }
  }
  if (bottom == n) return none;
  const double pbot = view.pres[bottom];

  std::size_t end = n;
  for (std::size_t j = bottom + 1; j < top; ++j) {
    if (!usable_level(j)) continue;
    const auto r = lift(j);
    if (r.cape < cape_min || r.cinh <= cinh_min) {
      end = j;
      break;
    }
  }
  // No tested level above the bottom failed, so the layer has a known bottom and an open top,
  // reported as NaN.
  if (end == n) return {pbot, kNaN};
  std::size_t top_level = bottom;
  // The top is the last usable level below the failing one. With bottom 0, end 3 and no dewpoint
  // at level 2, it is level 1. If nothing usable lies between, it stays at the bottom and the
  // layer has zero depth.
  for (std::size_t k = end; k-- > bottom + 1;) {
    if (usable_level(k)) {
      top_level = k;
      break;
    }
  }
  return {pbot, std::fmin(pbot, view.pres[top_level])};
}

}  // namespace soundkit::params::cape
