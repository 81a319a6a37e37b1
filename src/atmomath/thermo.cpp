#include "atmomath/thermo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace atmomath::thermo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Beyond any real pressure difference (hPa): the step count is capped here so that an absurd
// pressure (a Pa value in an hPa column, 1e300) costs bounded work instead of hanging a worker.
constexpr std::size_t kMaxRkSteps = 400;

double theta_k(double p, double t) {
  return (t + kKelvin) * std::pow(1000.0 / p, kKappa);
}

double lcl_pressure(double theta, double t_lcl) {
  return 1000.0 * std::pow((t_lcl + kKelvin) / theta, 3.5);
}

double moist_slope(double p, double t) {
  const double tk = t + kKelvin;
  const double es = saturation_pressure_ref(tk) / 100.0;
  const double rs = kEpsilon * es / (p - es);
  return ((kRd * tk + kLv * rs) / (kCp + kLv2 * rs * kEpsilon / (kRd * tk * tk))) / p;
}

double buoyancy_poly(double p, double t_env, double td_env, double label) {
  const double tp = satlift(p, label);
  const double tv_par = virtual_temperature_poly(tp, mixing_ratio_poly(p, tp));
  const double tv_env = virtual_temperature_poly(t_env, mixing_ratio_poly(p, td_env));
  return tv_par - tv_env;
}

}  // namespace

double lcl_temperature(double t, double td) {
  const double s = t - td;
  return t - s * (1.2185 + 0.001278 * t + s * (-0.00219 + 1.173e-5 * s - 5.2e-6 * t));
}

double wobus(double t) {
  const double x = t - 20.0;
  if (x <= 0.0) {
    const double pol =
        1.0 + x * (-0.0088416605 +
                   x * (0.00014714143 + x * (-9.671989e-7 + x * (-3.2607217e-8 + x * (-3.8598073e-10)))));
    return 15.13 / (pol * pol * pol * pol);
  }
  const double pol =
      1.0 +
      x * (0.0036182989 +
           x * (-1.3603273e-5 +
                x * (4.9618922e-7 +
                     x * (-6.1059365e-9 + x * (3.9401551e-11 + x * (-1.2588129e-13 + x * 1.668828e-16))))));
  return 29.93 / (pol * pol * pol * pol) + 0.96 * x - 14.8;
}

double adiabat_label(double p_lcl, double t_lcl) {
  const double theta_l = (t_lcl + kKelvin) * std::pow(1000.0 / p_lcl, kKappa) - kKelvin;
  return theta_l - wobus(theta_l) + wobus(t_lcl);
}

double vapor_pressure_poly(double t) {
  const double pol =
      0.99999683 +
      t * (-0.009082695 +
           t * (7.8736169e-5 +
                t * (-6.111796e-7 +
                     t * (4.388418e-9 +
                          t * (-2.988388e-11 +
                               t * (2.1874425e-13 +
                                    t * (-1.789232e-15 + t * (1.1112018e-17 + t * (-3.0994571e-20)))))))));
  const double p2 = pol * pol;
  const double p4 = p2 * p2;
  return 6.1078 / (p4 * p4);
}

double mixing_ratio_poly(double p, double t) {
  const double x = 0.02 * (t - 12.5 + 7500.0 / p);
  const double f = (1.0 + 4.5e-6 * p + 0.0014 * x * x) * vapor_pressure_poly(t);
  return 621.97 * f / (p - f);
}

double temperature_at_mixing_ratio(double w, double p) {
  const double v = std::log10(w * p / (622.0 + w));
  const double c = std::pow(10.0, 0.0915 * v) - 1.2035;
  return std::pow(10.0, 0.0498646455 * v + 2.4082965) - 7.07475 + 38.9114 * c * c - kKelvin;
}

double theta_e_poly(double p, double t, double td) {
  const double t_lcl = lcl_temperature(t, td);
  const double theta = theta_k(p, t);
  const double p_lcl = lcl_pressure(theta, t_lcl);
  const double theta_lk = (t_lcl + kKelvin) * std::pow(1000.0 / p_lcl, kKappa);
  const double w = mixing_ratio_poly(p, td);
  return theta_lk * std::exp((2500.0 - 2.37 * t_lcl) * 1000.0 * (w / 1000.0) / (kCp * (t_lcl + kKelvin))) -
         kKelvin;
}

double virtual_temperature_poly(double t, double w_gkg) {
  return (t + kKelvin) * (1.0 + 0.61 * w_gkg / 1000.0) - kKelvin;
}

double saturation_pressure_ref(double t_k) {
  return 611.2 * std::pow(273.16 / t_k, 5.112034278982349) *
         std::exp((9155.220383657928 - (2500840.0 - 2359.3219881343607 * (t_k - 273.16)) / t_k) /
                  461.52311572606084);
}

double dewpoint_from_mixing_ratio(double p_hpa, double q, double floor) {
  // The floors keep a dry or rounded-off value finite; a value the input does not have stays missing.
  if (std::isnan(p_hpa) || std::isnan(q)) return kNaN;
  const double qq = q > floor ? q : floor;
  const double e = p_hpa * qq / (qq + 0.622);
  const double ee = e > 1e-10 ? e : 1e-10;
  const double l = std::log(ee / 6.112);
  return 243.5 * l / (17.67 - l);
}

double satlift(double p, double label) {
  // The label is the adiabat's temperature at 1000 hPa exactly; any other pressure, including
  // those below 1000 hPa height-wise (p > 1000), is found on the adiabat by the secant search.
  if (std::fabs(p - 1000.0) < 0.001) return label;
  const double pi = std::pow(p / 1000.0, kKappa);
  double t1 = (label + kKelvin) * pi - kKelvin;
  double e1 = wobus(t1) - wobus(label);
  if (std::fabs(e1) < 0.001) return t1 - e1;
  double rate = 1.0;
  double t2 = t1;
  double e2 = e1;
  for (int it = 1; it <= 7; ++it) {
    t2 = t1 - e1 * rate;
    e2 = (t2 + kKelvin) / pi - kKelvin;
    e2 = e2 + wobus(t2) - wobus(e2) - label;
    rate = (t2 - t1) / (e2 - e1);
    t1 = t2;
    e1 = e2;
    if (it < 7 && std::fabs(e2) < 0.001) break;
  }
  return t2 - e2 * rate;
}

std::size_t moist_lapse_steps(double dp) {
  const double a = std::fabs(dp);
  if (a < 1e-10) return 0;
  std::size_t n = 0;
  const double steps = std::floor(a / 5.0);
  if (steps >= static_cast<double>(kMaxRkSteps)) {
    n = kMaxRkSteps;
  } else if (steps > 0.0) {  // NaN and negative give 0
    n = static_cast<std::size_t>(steps);
  }
  return n < 5 ? 4 : n;
}

void moist_lapse(std::span<const double> pressures, double t_start, std::span<double> out) {
  if (pressures.empty()) return;
  double t = t_start;
  out[0] = t;
  for (std::size_t i = 1; i < pressures.size(); ++i) {
    const double dp = pressures[i] - pressures[i - 1];
    if (std::fabs(dp) < 1e-10) {
      out[i] = t;
      continue;
    }
    const std::size_t n = moist_lapse_steps(dp);
    const double h = dp / static_cast<double>(n);
    double p = pressures[i - 1];
    for (std::size_t s = 0; s < n; ++s) {
      const double k1 = h * moist_slope(p, t);
      const double k2 = h * moist_slope(p + h / 2.0, t + k1 / 2.0);
      const double k3 = h * moist_slope(p + h / 2.0, t + k2 / 2.0);
      const double k4 = h * moist_slope(p + h, t + k3);
      t = t + (k1 + 2.0 * k2 + 2.0 * k3 + k4) / 6.0;
      p = p + h;
    }
    out[i] = t;
  }
}

std::vector<double> moist_lapse(std::span<const double> pressures, double t_start) {
  std::vector<double> out(pressures.size());
  moist_lapse(pressures, t_start, out);
  return out;
}

EnvValues get_env_at_pres(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                          double x) {
  const std::size_t n = p.size();
  if (n == 0) return {kNaN, kNaN};
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (p[i] >= x && x >= p[i + 1]) {
      const double l0 = std::log(p[i]);
      const double l1 = std::log(p[i + 1]);
      if (l0 == l1) return {t[i], td[i]};
      const double f = (std::log(x) - l0) / (l1 - l0);
      return {t[i] + (t[i + 1] - t[i]) * f, td[i] + (td[i + 1] - td[i]) * f};
    }
  }
  // Below the lowest level the nearest end is the lowest level, not the top.
  if (x > p[0]) return {t[0], td[0]};
  return {t[n - 1], td[n - 1]};
}

double get_height_at_pres(std::span<const double> p, std::span<const double> h, double x) {
  const std::size_t n = p.size();
  if (n == 0) return kNaN;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (p[i] >= x && x >= p[i + 1]) {
      if (p[i] == p[i + 1]) return h[i];
      return h[i] + (h[i + 1] - h[i]) * (x - p[i]) / (p[i + 1] - p[i]);
    }
  }
  if (x > p[0]) return h[0];
  if (x < p[n - 1]) return h[n - 1];
  return kNaN;
}

double wet_bulb_temperature(double p, double t, double td) {
  const double t_lcl = lcl_temperature(t, td);
  const double p_lcl = lcl_pressure(theta_k(p, t), t_lcl);
  return satlift(p, adiabat_label(p_lcl, t_lcl));
}

double lifted_index(std::span<const double> p, std::span<const double> t, std::span<const double> td) {
  const std::size_t n = p.size();
  // A column that does not reach 500 hPa has no environment there to compare with.
  if (n == 0 || !(p[0] >= 500.0 && p[n - 1] <= 500.0)) return kNaN;
  const double t_lcl = lcl_temperature(t[0], td[0]);
  const double theta = theta_k(p[0], t[0]);
  const double p_lcl = lcl_pressure(theta, t_lcl);
  double tp;
  if (p_lcl <= 500.0) {
    tp = theta * 0.820335356007638 - kKelvin;
  } else {
    tp = satlift(500.0, adiabat_label(p_lcl, t_lcl));
  }
  return get_env_at_pres(p, t, td, 500.0).temperature - tp;
}

Parcel get_mixed_layer_parcel(std::span<const double> p, std::span<const double> t,
                              std::span<const double> td, double depth) {
  const std::size_t n = p.size();
  if (n == 0) return {kNaN, kNaN, kNaN};
  const double p0 = p[0];
  const double top = p0 - depth;
  const EnvValues at_top = get_env_at_pres(p, t, td, top);
  double sum_theta = theta_k(p0, t[0]) + theta_k(top, at_top.temperature);
  double sum_td = td[0] + at_top.dewpoint;
  double sum_p = p0 + top;
  double weight = 2.0;
  for (std::size_t k = 1; k < n; ++k) {
    if (!(p[k] > top)) break;
    sum_theta += 2.0 * theta_k(p[k], t[k]);
    sum_td += 2.0 * td[k];
    sum_p += 2.0 * p[k];
    weight += 2.0;
  }
  const double theta_m = sum_theta / weight;
  const double td_m = sum_td / weight;
  const double p_m = sum_p / weight;
  const double temperature = theta_m * std::pow(p0 / 1000.0, kKappa) - kKelvin;
  const double dewpoint = temperature_at_mixing_ratio(mixing_ratio_poly(p_m, td_m), p0);
  return {p0, temperature, dewpoint};
}

namespace {
// The level of largest theta-e within `depth` of the lowest level (ties keep the lower); needs a level.
std::size_t most_unstable_index(std::span<const double> p, std::span<const double> t,
                                std::span<const double> td, double depth) {
  const double limit = p[0] - depth;
  double best = -999.0;
  std::size_t idx = 0;
  for (std::size_t i = 0; i < p.size() && p[i] >= limit; ++i) {
    const double te = theta_e_poly(p[i], t[i], td[i]);
    if (te > best) {
      best = te;
      idx = i;
    }
  }
  return idx;
}
}  // namespace

Parcel get_most_unstable_parcel(std::span<const double> p, std::span<const double> t,
                                std::span<const double> td, double depth) {
  if (p.empty()) return {kNaN, kNaN, kNaN};
  const std::size_t idx = most_unstable_index(p, t, td, depth);
  return {p[idx], t[idx], td[idx]};
}

double downdraft_cape(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                      std::vector<double>& descent_p, std::vector<double>& parcel) {
  const std::size_t n = p.size();
  if (n < 3) return 0.0;
  const double limit = p[0] - 400.0;
  double lowest = std::numeric_limits<double>::infinity();
  std::size_t idx = 0;
  for (std::size_t i = 0; i < n && p[i] >= limit; ++i) {
    const double te = theta_e_poly(p[i], t[i], td[i]);
    if (te < lowest) {
      lowest = te;
      idx = i;
    }
  }
  if (idx == 0) return 0.0;
  descent_p.resize(idx + 1);
  parcel.resize(idx + 1);
  for (std::size_t k = 0; k <= idx; ++k) descent_p[k] = p[idx - k];
  moist_lapse(descent_p, t[idx], parcel);
  double total = 0.0;
  for (std::size_t k = idx; k >= 1; --k) {
    const double tp = parcel[idx - (k - 1)];  // parcel temperature at p[k-1]
    const double tv_p = virtual_temperature_poly(tp, mixing_ratio_poly(p[k - 1], tp));
    const double tv_e = virtual_temperature_poly(t[k - 1], mixing_ratio_poly(p[k - 1], td[k - 1]));
    if (tv_p < tv_e) total += kRd * (tv_e - tv_p) * std::fabs(std::log(p[k - 1]) - std::log(p[k]));
  }
  return total;
}

double downdraft_cape(std::span<const double> p, std::span<const double> t, std::span<const double> td) {
  std::vector<double> descent_p, parcel;
  return downdraft_cape(p, t, td, descent_p, parcel);
}

double theta_e_lifted(double p, double t, double td) {
  const double t_lcl = lcl_temperature(t, td);
  const double p_lcl = lcl_pressure(theta_k(p, t), t_lcl);
  // (1000 / 100)^kappa brings the temperature at 100 hPa dry back to 1000 hPa.
  const double from_100 = std::pow(10.0, kKappa);
  return (satlift(100.0, adiabat_label(p_lcl, t_lcl)) + kKelvin) * from_100 - kKelvin;
}

namespace {

// Value at x of a column linear in ln p between its levels; NaN outside it.
double at_pressure(std::span<const double> p, std::span<const double> v, double x) {
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] >= x && x >= p[i + 1]) {
      const double l0 = std::log(p[i]);
      const double l1 = std::log(p[i + 1]);
      if (l0 == l1) return v[i];
      return v[i] + (v[i + 1] - v[i]) * (std::log(x) - l0) / (l1 - l0);
    }
  }
  return kNaN;
}

double theta_e_at(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                  double x) {
  return theta_e_lifted(x, at_pressure(p, t, x), at_pressure(p, td, x));
}

// Pressure-weighted mean theta-e over [bottom - depth, bottom]: Simpson's rule on each stretch between
// the levels inside it (theta-e of the state interpolated in ln p at the stretch's middle), close to
// the exact mean of the interpolated sounding; NaN when the layer leaves the column.
double layer_mean_theta_e(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                          std::span<const double> theta_e, std::span<const double> theta_e_mid,
                          std::size_t bottom, double depth) {
  const std::size_t n = p.size();
  const double top = p[bottom] - depth;
  if (!(p[n - 1] <= top)) return kNaN;
  double sum = 0.0;
  for (std::size_t k = bottom + 1; k < n; ++k) {
    const double p_lo = p[k - 1];
    if (p[k] <= top) {
      const double te_top = theta_e_at(p, t, td, top);
      const double te_mid = theta_e_at(p, t, td, 0.5 * (p_lo + top));
      sum += (theta_e[k - 1] + 4.0 * te_mid + te_top) / 6.0 * (p_lo - top);
      break;
    }
    sum += (theta_e[k - 1] + 4.0 * theta_e_mid[k - 1] + theta_e[k]) / 6.0 * (p_lo - p[k]);
  }
  return sum / depth;
}

}  // namespace

double downdraft_cape_layer(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                            std::span<const double> h, DowndraftPath* path) {
  if (path != nullptr) {
    path->pres.clear();
    path->tmpc.clear();
  }
  const std::size_t n = p.size();
  if (n < 2) return 0.0;
  constexpr double kDepth = 100.0;
  // A dewpoint above the temperature (a model's supersaturated level) is read as saturation, before
  // any interpolation: the sounding chart's columns are capped so, and both must give one number.
  thread_local std::vector<double> saturated;
  saturated.assign(td.begin(), td.end());
  for (std::size_t k = 0; k < n; ++k) saturated[k] = std::min(saturated[k], t[k]);
  td = saturated;
  // Theta-e at the levels and at the middle of each stretch between two levels, as far up as a
  // layer can reach.
  thread_local std::vector<double> theta_e, theta_e_mid;
  theta_e.assign(n, kNaN);
  theta_e_mid.assign(n, kNaN);
  for (std::size_t k = 0; k < n && p[k] >= p[0] - 400.0 - kDepth - 50.0; ++k) {
    theta_e[k] = theta_e_lifted(p[k], t[k], td[k]);
    if (k + 1 < n) theta_e_mid[k] = theta_e_at(p, t, td, 0.5 * (p[k] + p[k + 1]));
  }
  // The layer of lowest mean theta-e among those whose bottom is a level within 400 hPa of the
  // surface; ties keep the lowest.
  double lowest = kNaN;
  double start = kNaN;
  for (std::size_t k = 0; k < n && p[k] >= p[0] - 400.0; ++k) {
    const double mean = layer_mean_theta_e(p, t, td, theta_e, theta_e_mid, k, kDepth);
    if (std::isfinite(mean) && !(mean >= lowest)) {
      lowest = mean;
      start = p[k] - kDepth / 2.0;
    }
  }
  if (!std::isfinite(start)) return 0.0;
  // The first level at or below the middle of the layer; the descent runs from the middle straight
  // to the level under that one, then level by level to the surface.
  std::size_t below = n;
  for (std::size_t k = n; k-- > 0;) {
    if (p[k] >= start) {
      below = k;
      break;
    }
  }
  if (below == n || below == 0) return 0.0;
  const double t_start = at_pressure(p, t, start);
  double tp1 = wet_bulb_temperature(start, t_start, at_pressure(p, td, start));
  double pe1 = start;
  double te1 = t_start;
  double h1 = at_pressure(p, h, start);
  if (path != nullptr) {
    path->pres.assign(1, start);
    path->tmpc.assign(1, tp1);
  }
  double energy = 0.0;
  for (std::size_t k = below; k-- > 0;) {
    const double tp2 = satlift(p[k], adiabat_label(pe1, tp1));
    energy += (h[k] - h1) * ((tp2 - t[k]) / (t[k] + kKelvin) + (tp1 - te1) / (te1 + kKelvin)) * kG * 0.5;
    if (path != nullptr) {
      path->pres.push_back(p[k]);
      path->tmpc.push_back(tp2);
    }
    pe1 = p[k];
    tp1 = tp2;
    te1 = t[k];
    h1 = h[k];
  }
  return energy;
}

namespace {
// The crossing index of a column with more than one buoyant layer (see step 13 of cape_cin_core):
// `first` is the bottom of the first buoyant layer (0: buoyant from the origin), `above` the first
// rise above it. Every buoyant layer runs from its rise to the next one; the one holding most positive
// area up to the EL `el` is the parcel's convection (the lowest of equals), and the answer is the
// lowest rise from which the energy gained, layer by layer, never falls below zero before that layer.
template <class Energy, class Rises>
std::size_t free_convection_index(std::size_t first, std::size_t above, double el, const Energy& layer_energy,
                                  const Rises& rises_at, std::span<const double> P, CapeWorkspace& w) {
  const std::size_t n = P.size();
  w.energy.assign(n, 0.0);  // a layer that takes no part, or whose energy is NaN, gains nothing
  for (std::size_t i = 1; i < n; ++i) {
    double u = 0.0;
    if (P[i] >= el && layer_energy(i, u) && !std::isnan(u)) w.energy[i] = u;
  }
  w.rises.assign(1, first);
  for (std::size_t i = above; i < n; ++i) {
    if (rises_at(i)) w.rises.push_back(i);
  }
  const std::size_t count = w.rises.size();
  std::size_t main = 0;
  double most = 0.0;
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t end = j + 1 < count ? w.rises[j + 1] : n;
    double area = 0.0;
    for (std::size_t i = std::max<std::size_t>(w.rises[j], 1); i < end; ++i)
      area += std::max(w.energy[i], 0.0);
    if (area > most) {
      most = area;
      main = j;
    }
  }
  for (std::size_t j = 0; j < main; ++j) {
    double gained = 0.0;
    bool free = true;
    for (std::size_t i = w.rises[j] + 1; i < w.rises[main] && free; ++i) {
      gained += w.energy[i];
      free = !(gained < 0.0);
    }
    if (free) return w.rises[j];
  }
  return w.rises[main];
}
}  // namespace

void CapeWorkspace::reserve(std::size_t levels) {
  for (auto* v : {&P, &T, &D, &H, &tv_par, &tv_env, &z, &moist_p, &moist_t, &energy}) v->reserve(levels + 1);
  rises.reserve(levels + 1);
}

CapeCinResult cape_cin_core(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                            double psfc, double t2, double td2, double ml_depth, double mu_depth,
                            std::span<const double> h, std::string_view parcel, std::optional<double> top,
                            CapeWorkspace& w) {
  const std::size_t n0 = p.size();
  const std::size_t n = n0 + 1;
  const bool pascal = psfc > 2000.0;
  const bool kelvin = t2 > 150.0;
  const double pscale = pascal ? 100.0 : 1.0;
  const double toff = kelvin ? kKelvin : 0.0;

  // 1-2. Surface-augmented profile, in hPa and degrees Celsius.
  w.P.resize(n);
  w.T.resize(n);
  w.D.resize(n);
  w.H.resize(n);
  w.P[0] = psfc / pscale;
  const double ts = t2 - toff;
  const double ds = td2 - toff;
  w.T[0] = ts;
  w.D[0] = ts < ds ? ts : ds;
  w.H[0] = 0.0;
  for (std::size_t i = 0; i < n0; ++i) {
    w.P[i + 1] = p[i] / pscale;
    const double ti = t[i] - toff;
    const double di = td[i] - toff;
    w.T[i + 1] = ti;
    w.D[i + 1] = di <= ti ? di : ti;
    w.H[i + 1] = h[i];
  }
  const std::span<const double> P(w.P), T(w.T), D(w.D), H(w.H);

  // 3. Parcel.
  // An elevated (most-unstable) parcel exists from its origin up only: the layers under it take no part
  // in the integral, as on the sounding chart. Its dry adiabat extended downward would be warmer than a
  // cold surface layer (a valley cold pool, a cold upwelling coast) and count CAPE no parcel has.
  Parcel par{P[0], T[0], D[0]};
  std::size_t origin = 0;
  if (parcel == "ml") {
    par = get_mixed_layer_parcel(P, T, D, ml_depth);
  } else if (parcel == "mu") {
    origin = most_unstable_index(P, T, D, mu_depth);
    par = {P[origin], T[origin], D[origin]};
  }
  const double p0 = par.pressure;
  const double t0 = par.temperature;
  const double d0 = par.dewpoint;

  // 4. LCL.
  const double t_lcl = lcl_temperature(t0, d0);
  const double theta = theta_k(p0, t0);
  const double p_lcl = lcl_pressure(theta, t_lcl);
  const double lcl_h = get_height_at_pres(P, H, p_lcl);
  const double label = adiabat_label(p_lcl, t_lcl);

  // 5. LFC and EL search with the parcel-table parcel.
  std::size_t l0 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (P[i] <= p_lcl) {
      l0 = i;
      break;
    }
  }
  bool buoyant = false;
  bool found = false;
  double lfc_p = kNaN;
  double el_p = kNaN;
  double prev_b = kNaN;
  // Every buoyant layer counts: the LFC is where the parcel first becomes buoyant, the EL where it
  // last stops being buoyant. A parcel buoyant through the troposphere that dips a few tenths of a
  // kelvin below its environment aloft keeps the CAPE below the dip.
  for (std::size_t k = l0; k < n; ++k) {
    const double b = buoyancy_poly(P[k], T[k], D[k], label);
    if (b > 0.0 && !buoyant) {
      if (!found) {  // a later buoyant layer moves only the EL
        if (k == 0) {
          lfc_p = P[0];
        } else {
          const double bm = buoyancy_poly(P[k - 1], T[k - 1], D[k - 1], label);
          if (bm >= 0.0) {
            lfc_p = p_lcl;
          } else if (b == bm) {
            lfc_p = P[k];
          } else {
            lfc_p = P[k - 1] + (P[k] - P[k - 1]) * (0.0 - bm) / (b - bm);
          }
        }
      }
      el_p = P[n - 1];
      buoyant = true;
      found = true;
    } else if (b <= 0.0 && buoyant) {
      el_p = b == prev_b ? P[k] : P[k - 1] + (P[k] - P[k - 1]) * (0.0 - prev_b) / (b - prev_b);
      buoyant = false;
    }
    prev_b = b;
  }
  // 6.
  if (!found) return {0.0, 0.0, lcl_h, kNaN};
  // 7.
  if (buoyant) el_p = P[n - 1];
  // 8.
  const double lfc_x = std::isnan(lfc_p) ? p_lcl : std::min(p_lcl, lfc_p);
  double lfc_h = get_height_at_pres(P, H, lfc_x);
  // The level of free convection is chosen over the whole column: a top limit cuts the integral only.
  const double el_column = el_p > 0.0 ? el_p : P[n - 1];

  // 9. Top limit.
  if (top) {
    const double zt = *top;
    double p_top = kNaN;
    bool bracketed = false;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (H[i] <= zt && zt <= H[i + 1]) {
        p_top = H[i] == H[i + 1] ? P[i] : P[i] + (P[i + 1] - P[i]) * (zt - H[i]) / (H[i + 1] - H[i]);
        bracketed = true;
        break;
      }
    }
    if (!bracketed) {
      if (zt > H[n - 1]) {
        p_top = P[n - 1];
      } else if (zt < H[0]) {
        p_top = P[0];
      }
    }
    if (p_top >= el_p) el_p = std::max(P[n - 1], p_top);
  }

  // 10. Virtual temperatures for the integral.
  const double w0 = mixing_ratio_poly(p0, d0) / 1000.0;
  w.moist_p.clear();
  w.moist_p.push_back(p_lcl);
  for (std::size_t i = 0; i < n; ++i) {
    if (P[i] > 0.0 && P[i] < p_lcl) w.moist_p.push_back(P[i]);
  }
  const std::size_t nl = w.moist_p.size();
  w.moist_t.resize(nl);
  if (nl > 1) {
    moist_lapse(w.moist_p, t_lcl, w.moist_t);
  } else {
    w.moist_t[0] = t_lcl;
  }
  const std::span<const double> L(w.moist_p), M(w.moist_t);
  w.tv_par.assign(n, kNaN);
  w.tv_env.assign(n, 0.0);
  const double dry_factor = (1.0 + w0 / kEpsilon) / (1.0 + w0);
  bool warmer = false;  // than its environment at some level, from its origin up
  for (std::size_t i = 0; i < n; ++i) {
    const double pi = P[i];
    if (pi <= 0.0) continue;
    w.tv_env[i] = virtual_temperature_poly(T[i], mixing_ratio_poly(pi, D[i]));
    if (i < origin) continue;
    if (pi >= p_lcl) {
      w.tv_par[i] = theta * std::pow(pi / 1000.0, kKappa) * dry_factor - kKelvin;
    } else if (pi < p_lcl) {
      double tm;
      if (pi >= L[0]) {
        tm = M[0];
      } else if (pi <= L[nl - 1]) {
        tm = M[nl - 1];
      } else {
        tm = M[nl - 1];
        const double lx = std::log(pi);
        for (std::size_t j = 0; j + 1 < nl; ++j) {
          if (L[j] >= pi && pi >= L[j + 1]) {
            const double a = std::log(L[j]);
            const double b = std::log(L[j + 1]);
            tm = a == b ? M[j] : M[j] + (M[j + 1] - M[j]) * (lx - a) / (b - a);
            break;
          }
        }
      }
      w.tv_par[i] = virtual_temperature_poly(tm, mixing_ratio_poly(pi, tm));
    }
    warmer = warmer || w.tv_env[i] < w.tv_par[i];
  }
  // The search above follows the parcel-table adiabat, which can find a few tenths of a kelvin of
  // buoyancy aloft where the parcel the integral follows is nowhere warmer than its environment from
  // its origin up. That parcel has no free level: no CAPE, and no CIN, which would otherwise be every
  // negative layer up to the EL (a strong cap drawn where the CAPE map has none: the surface parcel of
  // a cool marine layer under a subtropical inversion, a most-unstable parcel lifted from above one).
  if (!warmer) return {0.0, 0.0, lcl_h, kNaN};
  const std::span<const double> tvp(w.tv_par), tve(w.tv_env);

  // 11. Heights.
  bool any_height = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (H[i] > 0.0) {
      any_height = true;
      break;
    }
  }
  std::span<const double> z = H;
  if (!any_height) {
    w.z.resize(n);
    w.z[0] = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
      if (P[i] <= 0.0 || P[i - 1] <= 0.0) {
        w.z[i] = w.z[i - 1];
      } else {
        w.z[i] =
            w.z[i - 1] + ((tve[i - 1] + tve[i]) / 2.0 + kKelvin) * (kRd / kG) * std::log(P[i - 1] / P[i]);
      }
    }
    z = w.z;
  }

  // 12.
  if (!(el_p > 0.0)) el_p = P[n - 1];

  // Energy of the layer from level i - 1 to level i; false when the layer takes no part (whatever the EL).
  const auto layer_energy = [&](std::size_t i, double& u) {
    if (!(P[i] > 0.0) || std::isnan(tvp[i]) || std::isnan(tvp[i - 1])) return false;
    const double dz = z[i] - z[i - 1];
    if (!(std::fabs(dz) >= 1e-6)) return false;
    const double te0 = tve[i - 1] + kKelvin;
    const double te1 = tve[i] + kKelvin;
    if (!(te0 > 0.0 && te1 > 0.0)) return false;
    const double b0 = ((tvp[i - 1] + kKelvin) - te0) / te0;
    const double b1 = ((tvp[i] + kKelvin) - te1) / te1;
    u = kG * 0.5 * (b0 + b1) * dz;
    return true;
  };
  const auto rises_at = [&](std::size_t i) {
    return !std::isnan(tvp[i]) && !std::isnan(tvp[i - 1]) && tve[i] < tvp[i] &&
           (tvp[i - 1] + kKelvin) - (tve[i - 1] + kKelvin) <= 0.0;
  };

  // 13. Crossing indices. CAPE is the positive area of every buoyant layer from the bottom of the first
  // one met at or above the LCL's level (the last rise of the parcel above its environment at or below
  // the first buoyant level; 0 for a parcel buoyant all the way from its origin), so that a parcel
  // buoyant through the troposphere that dips a few tenths of a kelvin aloft keeps the CAPE above the
  // dip. CIN is the negative area below the level of free convection: the bottom of the buoyant layer
  // from which the parcel rises freely into its convection, the layer holding most of the positive
  // area. That is the lowest of those rises from which the energy the parcel gains stays positive all
  // the way up to that layer: a marginal buoyant sliver just above the LCL under a capping inversion
  // does not take the cap out of CIN. The negative area between two buoyant layers above the level of
  // free convection is neither. A parcel never buoyant at or above its LCL keeps the last rise of the
  // column for both.
  std::size_t first_buoyant = n;
  for (std::size_t i = l0; i < n; ++i) {
    if (!std::isnan(tvp[i]) && tve[i] < tvp[i]) {
      first_buoyant = i;
      break;
    }
  }
  bool has_ix = false;
  std::size_t rise_above = 0;
  std::size_t ix = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (rises_at(i)) {
      if (i > first_buoyant) {
        rise_above = i;
        break;
      }
      has_ix = true;
      ix = i;
    }
  }
  std::size_t ix_free = ix;
  if (rise_above != 0) {
    has_ix = true;  // ix 0: buoyant from the origin up
    ix_free = free_convection_index(ix, rise_above, el_column, layer_energy, rises_at, P, w);
    if (ix_free != ix) {
      // The LFC reported is where CIN ends: the parcel's zero crossing at the bottom of that layer.
      const std::size_t k = ix_free;
      const double b0 = (tvp[k - 1] + kKelvin) - (tve[k - 1] + kKelvin);
      const double b1 = (tvp[k] + kKelvin) - (tve[k] + kKelvin);
      const double crossing = b1 == b0 ? P[k] : P[k - 1] + (P[k] - P[k - 1]) * (0.0 - b0) / (b1 - b0);
      lfc_h = get_height_at_pres(P, H, std::min(p_lcl, crossing));
    }
  }

  // 14. Integral.
  double cape = 0.0;
  double cin = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    double u = 0.0;
    if (!(P[i] >= el_p) || !layer_energy(i, u)) continue;
    if (has_ix) {
      if (u > 0.0 && i >= ix) {
        cape += u;
      } else if (u < 0.0 && i <= ix_free) {
        cin += u;
      }
    } else if (u > 0.0) {
      cape += u;
    } else {
      cin += u;
    }
  }
  return {cape, cin, lcl_h, lfc_h};
}

CapeCinResult cape_cin_core(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                            double psfc, double t2, double td2, double ml_depth, double mu_depth,
                            std::span<const double> h, std::string_view parcel, std::optional<double> top) {
  CapeWorkspace work;
  return cape_cin_core(p, t, td, psfc, t2, td2, ml_depth, mu_depth, h, parcel, top, work);
}

}  // namespace atmomath::thermo
