/*
 * Lifts an air parcel through a sounding in 20 m steps and turns its buoyancy into CAPE, CIN, LFC
 * and EL, plus an entraining CAPE limited by storm-relative inflow. calc_ecape_parcel checks the
 * sounding, picks the start level and storm motion, then runs an undiluted pass whose results give
 * the entrainment rate for a second one; at a zero rate the first pass stands. A pass builds the
 * profile, summarises it, then derives NCAPE and ECAPE from the summary, in that order. Its
 * scratch vectors and profile live in an EcapeWorkspace that is overwritten by each call, so
 * concurrent calls need separate workspaces.
 */
#include "plumekit/ecape.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plumekit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Parcel constants.
constexpr double kCpd = 1005.0, kCpv = 1870.0, kCl = 4190.0, kCi = 2106.0;
constexpr double kRd = 287.04, kRv = 461.5;
// Equals kRd / kRv; kept as a literal, so a change to either gas constant must be carried over
// here, and likewise to kKappaD, which is kRd / kCpd.
constexpr double kEps = 0.6219718309859156;
constexpr double kLv0 = 2501000.0;
constexpr double kG = 9.81;
constexpr double kStep = 20.0;
// Stops the ascent if the pressure never falls below the sounding top; at 20 m per step this is
// 400 km of climb.
constexpr std::size_t kMaxPoints = 20000;
constexpr double kKappaD = 0.2856119402985075;

// Reference set.
constexpr double kEpsRef = 0.6219569100577033;
// 2/7, slightly different from kKappaD. Humidity from dewpoint, equivalent potential temperature
// and the mixed-layer mean use this set, the ascent uses the other; swapping them shifts results
// slightly.
constexpr double kKappaRef = 0.2857142857142857;

// Saturation vapour pressure over liquid water in Pa for t in K. It gives 611.2 at 273.15 K, where
// the ice curve below has the same value, so the two join without a jump.
double e_liquid(double t) {
  return 611.2 * std::pow(t / 273.15, -5.027085590465872) *
         std::exp(6792.4333694474535 * (t - 273.15) / (273.15 * t));
}
double e_ice(double t) {
  return 611.2 * std::pow(t / 273.15, -0.5113759479956663) *
         std::exp(5558.967280606717 * (t - 273.15) / (273.15 * t));
}
double sat_ratio(double e, double p) {
  // The floor keeps the ratio finite and positive where the vapour pressure reaches or exceeds the
  // total pressure, which can happen in warm air at very low pressure.
  return kEps * e / std::max(p - e, 1e-9);
}
double ice_fraction(double t) {
  if (t >= 273.15) return 0.0;
  if (t <= 253.15) return 1.0;
  // Linear between the two limits: 263.15 K gives -10 / -20 = 0.5, half ice and half liquid.
  return (t - 273.15) / (-19.99999999999997);
}

// Saturation vapour pressure in Pa by the reference set; 611.2 at 273.16 K. Callers divide by 100
// to work in hPa.
double es_ref(double t_k) {
  return 611.2 * std::pow(273.16 / t_k, 5.112034278982349) *
         std::exp((9155.220383657928 - (2500840.0 - (t_k - 273.16) * 2359.3219881343607) / t_k) /
                  461.52311572606084);
}

// Specific humidity of a dewpoint (K) at p (Pa), reference set.
double specific_humidity(double td_k, double p_pa) {
  const double e = es_ref(td_k) / 100.0;
  // Mixing ratio first, then specific humidity. With e = 10 hPa at 1000 hPa, w = 0.62196 * 10 /
  // 990 = 0.00628 and the result is 0.00624.
  const double w = kEpsRef * e / (p_pa / 100.0 - e);
  return w / (1.0 + w);
}

// Interpolation cursor over strictly increasing heights, for targets that only rise.
struct Cursor {
  std::span<const double> h;
  // Kept between calls, so a whole ascent costs one walk over the levels. A target lower than an
  // earlier one would be read from too high a segment; start a new Cursor for that.
  std::size_t k = 0;
  // First k with z <= h[k+1] (clamped to the last segment), found moving forward only.
  std::size_t segment(double z) {
    // Needs at least two heights, otherwise the subtraction wraps around.
    const std::size_t last = h.size() - 2;
    while (k < last && !(z <= h[k + 1])) ++k;
    return k;
  }
  double at(std::span<const double> v, double z) {
    // Targets outside the sounding take the end value instead of extrapolating. Several value
    // arrays may share one cursor as long as they lie on the same heights.
    if (z <= h[0]) return v[0];
    if (z >= h[h.size() - 1]) return v[v.size() - 1];
    const std::size_t s = segment(z);
    const double dh = h[s + 1] - h[s];
    if (std::fabs(dh) < 1e-12) return v[s];
    return v[s] + (v[s + 1] - v[s]) * (z - h[s]) / dh;
  }
};

}  // namespace

// Trims, lower-cases ASCII, turns blanks and hyphens into underscores, then looks for an exact
// table word: " Bunkers-RM " becomes "bunkers_rm" and yields RightMoving. Two inner blanks give
// two underscores and match nothing. The error carries the text as passed in, untrimmed.
std::expected<StormMotionType, InvalidValue> StormMotionType::parse_normalized(std::string_view text) {
  // Trim Unicode white space (ASCII blanks, NBSP and the other spaces of UTF-8 text).
  auto is_space_at = [&](std::size_t i, bool from_end, std::size_t& len) {
    static const std::string_view spaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                                              "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                              "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                              "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                              "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // From the end, i is one past the last kept byte, so the byte to test is i - 1; from the front
    // it is i itself.
    const unsigned char c = static_cast<unsigned char>(from_end ? text[i - 1] : text[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      len = 1;
      return true;
    }
    for (auto s : spaces) {
      // Multi-byte spaces are compared as whole sequences, and len reports their size so the trim
      // loops never cut a character in half. The size test prevents i - s.size() from wrapping
      // near the start.
      if (from_end ? (i >= s.size() && text.substr(i - s.size(), s.size()) == s)
                   : text.substr(i, s.size()) == s) {
        len = s.size();
        return true;
      }
    }
    return false;
  };
  std::size_t b = 0, e = text.size(), len = 0;
  while (b < e && is_space_at(b, false, len)) b += len;
  while (e > b && is_space_at(e, true, len)) e -= len;
  std::string n;
  for (char c : text.substr(b, e - b)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ' || c == '-') c = '_';
    n.push_back(c);
  }
  const struct {
    std::string_view word;
    Value value;
  } table[] = {{"rm", RightMoving},
               {"right", RightMoving},
               {"right_moving", RightMoving},
               {"bunkers_rm", RightMoving},
               {"bunkers_right", RightMoving},
               {"lm", LeftMoving},
               {"left", LeftMoving},
               {"left_moving", LeftMoving},
               {"bunkers_lm", LeftMoving},
               {"bunkers_left", LeftMoving},
               {"mw", MeanWind},
               {"mean", MeanWind},
               {"meanwind", MeanWind},
               {"mean_wind", MeanWind},
               {"user", UserDefined},
               {"custom", UserDefined},
               {"user_defined", UserDefined}};
  for (const auto& row : table) {
    if (n == row.word) return StormMotionType(row.value);
  }
  return std::unexpected(InvalidValue{std::string(text), "storm_motion_type"});
}

std::string EcapeParcelError::message() const {
  // Indexed by the active alternative, so the texts must stay in the order of the error
  // alternatives, as must the names in debug().
  static const char* const texts[] = {
      "ECAPE profile lists differ in length",         "ECAPE profile is empty or has a single level",
      "ECAPE pressure does not decrease with height", "ECAPE height does not increase",
      "ECAPE profile holds a non-finite value",       "ECAPE parcel type user_defined needs an origin"};
  return texts[index()];
}

std::string EcapeParcelError::debug() const {
  static const char* const names[] = {"LengthMismatch",      "EmptyProfile",   "PressureNotDecreasing",
                                      "HeightNotIncreasing", "NonFiniteValue", "UnsupportedCapeType"};
  return names[index()];
}

// Linear interpolation that holds the end values outside the profile. It searches from the bottom
// on each call, so targets may come in any order, unlike with Cursor; summarize_parcel_profile
// relies on this when walking downward.
double interp_profile_at_height(std::span<const double> h, std::span<const double> v, double z) {
  const std::size_t n = h.size();
  if (n == 0) return kNaN;
  if (z <= h[0]) return v[0];
  if (z >= h[n - 1]) return v[n - 1];
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (z <= h[k + 1]) {
      const double dh = h[k + 1] - h[k];
      // Guards the division for two levels at practically the same height; the lower one's value
      // is used.
      if (std::fabs(dh) < 1e-12) return v[k];
      return v[k] + (v[k + 1] - v[k]) * (z - h[k]) / dh;
    }
  }
  return v[n - 1];  // NaN target
}

// Unlike interp_profile_at_height, this extends the first or last segment beyond the ends. With
// 100000 Pa at 0 m and 99000 Pa at 100 m as the only levels, 200 m gives 98000 Pa.
double interp_pressure_to_height(std::span<const double> h, std::span<const double> p, double z) {
  const std::size_t n = h.size();
  if (n == 0) return kNaN;
  if (n == 1) return p[0];  // a single level has no segment: its own pressure
  // Stays at the top segment when no level reaches z, which gives the upward extrapolation.
  std::size_t k = n - 2;
  if (z <= h[0]) {
    k = 0;
  } else {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (z <= h[i + 1]) {
        k = i;
        break;
      }
    }
  }
  const double dh = h[k + 1] - h[k];
  if (std::fabs(dh) < 1e-12) return p[k];
  return p[k] + (p[k + 1] - p[k]) * (z - h[k]) / dh;
}

// Temperature change per metre of a parcel without condensate. The dry rate g / cp is scaled by
// buoyancy and by the moist heat capacity, and entrainment pulls the parcel towards t_env. With
// dry air, equal temperatures and ent = 0 it is -0.00976 K/m.
double unsaturated_adiabatic_lapse_rate(double t, double qv, double t_env, double q_env, double ent) {
  const double tv = t * (1.0 - qv + qv / kEps);
  const double tve = t_env * (1.0 - q_env + q_env / kEps);
  const double b = kG * (tv - tve) / tve;
  const double cpm = kCpd * (1.0 - qv) + kCpv * qv;
  return -0.009761194029850746 * (1.0 + b / kG) / (cpm / kCpd) - ent * (t - t_env);
}

// Temperature change per metre of a saturated parcel with liquid, ice or both. The numerator
// collects lifting work, dilution and the latent heat tied to the water change; the denominator is
// the heat capacity enlarged by condensation and freezing.
double saturated_adiabatic_lapse_rate(double t, double qt, double p, double t_env, double q_env, double ent,
                                      bool pseudo, double w) {
  const double omega = ice_fraction(t);
  // Slope of ice_fraction, -1/20 per K inside the mixed-phase band and zero outside, so the
  // freezing terms vanish there. It must follow any change to the band limits.
  const double domega = (t > 253.15 && t < 273.15) ? -0.05 : 0.0;
  const double el = e_liquid(t), ei = e_ice(t);
  // Saturation ratios are per unit of dry air; 1 - qt, the dry share of the parcel, turns them
  // into fractions of total mass.
  const double ql = (1.0 - qt) * sat_ratio(el, p);
  const double qi = (1.0 - qt) * sat_ratio(ei, p);
  const double qs = (1.0 - omega) * ql + omega * qi;
  // Latent heats vary with temperature at the differences of the heat capacities above: 4190 -
  // 1870 = 2320 for evaporation and 4190 - 2106 = 2084 for freezing.
  const double lv = 2501000.0 - 2320.0 * (t - 273.15);
  const double li = 333000.0 + 2084.0 * (t - 273.15);
  const double l = lv + omega * li;
  // qt - qs is the condensate, split into liquid and ice by omega, each part with its own heat
  // capacity.
  const double cpm =
      kCpd * (1.0 - qt) + kCpv * qs + kCl * (1.0 - omega) * (qt - qs) + kCi * omega * (qt - qs);
  const double trho = t * (qs / kEps + 1.0 - qt);
  const double trhoe = t_env * (1.0 - q_env + q_env / kEps);
  const double b = kG * (trho - trhoe) / trhoe;
  const double re = kRd * (1.0 - q_env) + kRv * q_env;
  // For an all-liquid parcel this reduces to 1 - e/p, the dry share of the pressure.
  const double ml = 1.0 - ql / (kEps * (1.0 - qt) + qs);
  const double mi = 1.0 - qi / (kEps * (1.0 - qt) + qs);
  const double qm = (1.0 - omega) * ql / ml + omega * qi / mi;
  const double lm = (1.0 - omega) * lv * ql / ml + omega * (lv + li) * qi / mi;
  // Change of total water per metre. A pseudoadiabatic parcel uses w, the fallout rate the caller
  // measured on the previous step; otherwise only mixing with drier or moister surroundings
  // changes it.
  const double x = pseudo ? w : -ent * (qt - q_env);
  const double r = qs / (1.0 - qt) * x - ent * (qs - q_env);
  const double num =
      kG + b + kG * l * qm / (re * t_env) + ent * (t - t_env) * (cpm - domega * li * (qt - qs)) - l * r;
  const double den = cpm - domega * (li * (qt - qs) - l * (qi - ql)) + l * lm / (kRv * t * t);
  return -num / den;
}

// Integrates the parcel upward from the start state and writes one point per 20 m step into prof.
// Vectors are cleared but keep their capacity, so a reused profile avoids allocation. Fewer than
// two levels or a start beyond the last one leaves it empty.
void parcel_profile_from(std::span<const double> heights, std::span<const double> pressure,
                         std::span<const double> temperature, std::span<const double> q, double ent,
                         std::size_t start, bool pseudo, const StartOverrides& so, ParcelProfile& prof) {
  for (auto* vec : {&prof.pressure, &prof.height, &prof.temperature, &prof.qv, &prof.qt, &prof.buoyancy})
    vec->clear();
  const std::size_t n = heights.size();
  if (n < 2 || start >= n) return;
  double z = so.height ? *so.height : heights[start];
  double p = interp_pressure_to_height(heights, pressure, z);
  // Inverse of potential temperature: theta = 300 K at 85000 Pa gives 300 * 0.85^0.2856, about
  // 286.4 K. Whoever supplies theta must have built it with kKappaD. Without overrides the state
  // of the start level is used.
  double t = so.theta ? *so.theta * std::pow(p / 100000.0, kKappaD) : temperature[start];
  double qv = so.humidity ? *so.humidity : q[start];
  double qt = qv;
  // No fallout has been measured before the first step.
  double w = 0.0;
  // A top of 20 km at 20 m steps is about a thousand points.
  const std::size_t expect = static_cast<std::size_t>(
      std::clamp((heights[n - 1] - z) / kStep + 2.0, 2.0, static_cast<double>(kMaxPoints + 1)));
  for (auto* vec : {&prof.pressure, &prof.height, &prof.temperature, &prof.qv, &prof.qt})
    vec->reserve(expect);
  auto append = [&] {
    prof.pressure.push_back(p);
    prof.height.push_back(z);
    prof.temperature.push_back(t);
    prof.qv.push_back(qv);
    prof.qt.push_back(qt);
  };
  // The start state is the first point; summarize_parcel_profile uses it only as the base of the
  // lowest interval.
  append();
  Cursor cur{heights};
  const double top = pressure[n - 1];
  // Tested before each step, so the last point normally lies just above the sounding top, where
  // the environment is held at its top values.
  while (p >= top && prof.pressure.size() <= kMaxPoints) {
    const double te = cur.at(temperature, z);
    const double omega = ice_fraction(t);
    const double el = e_liquid(t), ei = e_ice(t);
    // Saturation at the old pressure, so it has to be taken before p is lowered; it decides which
    // branch this step uses.
    const double qsat = (1.0 - qt) * (omega * sat_ratio(ei, p) + (1.0 - omega) * sat_ratio(el, p));
    // Pressure falls exponentially with a scale height proportional to the environmental
    // temperature. At 280 K that height is about 8183 m, so one step takes 100000 Pa to about
    // 99756 Pa.
    p = p * std::exp(-kStep / (8.314 * te / 0.28449));
    z += kStep;
    // Height is advanced first: both lapse rates see the surroundings at the new height but the
    // parcel temperature of the old one.
    const double te2 = cur.at(temperature, z);
    const double qe2 = cur.at(q, z);
    double dtdz;
    if (qsat > qv) {
      dtdz = unsaturated_adiabatic_lapse_rate(t, qv, te2, qe2, ent);
      qv = qv - kStep * ent * (qv - qe2);
      // Below saturation there is no condensate, so total water is all vapour.
      qt = qv;
    } else {
      dtdz = saturated_adiabatic_lapse_rate(t, qt, p, te2, qe2, ent, pseudo, w);
      // Same vapour pressures as before but at the new pressure; t is updated only at the end of
      // the step.
      const double qsat2 = (1.0 - qt) * (omega * sat_ratio(ei, p) + (1.0 - omega) * sat_ratio(el, p));
      if (pseudo) {
        // Must follow the lapse rate call, which needs the previous step's value. Condensate
        // leaves at once, so vapour and total water both become the saturation value.
        w = (qsat2 - qv) / kStep;
        qv = qsat2;
        qt = qsat2;
      } else {
        w = -ent * (qt - qe2);
        qt = qt + kStep * w;
        // Condensate stays in the parcel here; vapour is capped by the total water so that
        // condensate never turns negative.
        qv = std::min(qsat2, qt);
      }
    }
    t = t + kStep * dtdz;
    append();
  }
  // Buoyancy with the density temperature against the environment at each point.
  const std::size_t m = prof.height.size();
  prof.buoyancy.resize(m);
  // A fresh cursor, because the first has already moved to the top and cannot go back.
  Cursor cb{heights};
  for (std::size_t j = 0; j < m; ++j) {
    const double zj = prof.height[j];
    const double tve = cb.at(temperature, zj) * (1.0 - cb.at(q, zj) + cb.at(q, zj) / kEps);
    // Vapour makes the parcel lighter, while condensate counts as weight through qt; the
    // surroundings are taken as free of condensate.
    prof.buoyancy[j] = kG * (prof.temperature[j] * (prof.qv[j] / kEps + 1.0 - prof.qt[j]) - tve) / tve;
  }
}

ParcelProfile parcel_profile_from(std::span<const double> heights, std::span<const double> pressure,
                                  std::span<const double> temperature, std::span<const double> q, double ent,
                                  std::size_t start, bool pseudo, const StartOverrides& so) {
  ParcelProfile prof;
  parcel_profile_from(heights, pressure, temperature, q, ent, start, pseudo, so, prof);
  return prof;
}

// Walks the parcel from the top down. EL is the highest buoyant point; LFC is the first negatively
// buoyant point met below the environment's minimum of moist static energy. CAPE stops
// accumulating there, while CIN sums all negative buoyancy below that minimum and so is zero or
// negative.
CapeCinLfcEl summarize_parcel_profile(std::span<const double> ph, std::span<const double> pt,
                                      std::span<const double> pqv, std::span<const double> pqt,
                                      std::span<const double> eh, std::span<const double> et,
                                      std::span<const double> eq) {
  CapeCinLfcEl out;
  const std::size_t ne = eh.size();
  // Default for a parcel with no negative layer below the minimum: the LFC is then the lowest
  // environment level.
  out.lfc = ne ? eh[0] : kNaN;
  if (ne == 0) return out;
  double hmin = std::numeric_limits<double>::infinity();
  double zmin = eh[0];
  for (std::size_t i = 0; i < ne; ++i) {
    const double h = kCpd * et[i] + kG * eh[i] + kLv0 * eq[i];
    if (h < hmin) {
      hmin = h;
      zmin = eh[i];
    }
  }
  const std::size_t m = ph.size();
  if (m < 2) return out;
  bool lfc_set = false;
  // Ends at 1 because each interval needs the point below it, and j, being unsigned, could not go
  // below zero.
  for (std::size_t j = m - 1; j >= 1; --j) {
    const double zj = ph[j];
    const double tve = interp_profile_at_height(eh, et, zj) * (1.0 - interp_profile_at_height(eh, eq, zj) +
                                                               interp_profile_at_height(eh, eq, zj) / kEps);
    const double b = kG * (pt[j] * (pqv[j] / kEps + 1.0 - pqt[j]) - tve) / tve;
    const double dz = zj - ph[j - 1];
    if (b > 0.0) {
      if (!out.el) out.el = zj;
      // Rectangle rule with the buoyancy of the interval's upper point: 0.1 m/s2 over 20 m adds 2
      // J/kg. Buoyant layers below the LFC are left out.
      if (!lfc_set) out.cape += b * dz;
    }
    if (zj < zmin && b < 0.0) {
      out.cin += b * dz;
      if (!lfc_set) {
        out.lfc = zj;
        lfc_set = true;
      }
    }
  }
  return out;
}

double weighted_continuous_average_height(std::span<const double> p, std::span<const double> h,
                                          std::span<const double> v, double bottom, double depth) {
  std::vector<double> layer;
  return weighted_continuous_average_height(p, h, v, bottom, depth, layer);
}

// Mean of v between the heights bottom and bottom + depth, weighted by pressure: the layer is cut
// out in pressure, v is interpolated at its bounds, and a trapezoid sum is divided by the pressure
// depth. layer is scratch and is overwritten.
double weighted_continuous_average_height(std::span<const double> p, std::span<const double> h,
                                          std::span<const double> v, double bottom, double depth,
                                          std::vector<double>& layer) {
  const std::size_t n = p.size();
  if (n == 0) return kNaN;
  // Clamps to the end pressures first, since interp_pressure_to_height would extrapolate.
  auto p_at = [&](double z) {
    if (z <= h[0]) return p[0];
    if (z >= h[n - 1]) return p[n - 1];
    return interp_pressure_to_height(h, p, z);
  };
  const double pb = p_at(bottom);
  const double pt = p_at(bottom + depth);
  // Absolute plus relative tolerance, about 1 Pa at 100000 Pa, so a level lying on a bound is
  // recognised despite rounding.
  auto tol = [](double bound) { return std::fabs(bound) * 1e-5 + 1e-8; };
  layer.clear();
  bool has_b = false, has_t = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] >= pt - tol(pt) && p[i] <= pb + tol(pb)) {
      layer.push_back(p[i]);
      has_b = has_b || std::fabs(p[i] - pb) <= tol(pb);
      has_t = has_t || std::fabs(p[i] - pt) <= tol(pt);
    }
  }
  // Bounds that no level matches are added, so the layer has its full depth. When both bounds
  // coincide only one is added.
  if (!has_b) layer.push_back(pb);
  if (!has_t && !(std::fabs(pt - pb) <= tol(pb) && !has_b)) layer.push_back(pt);
  // Pressure rises through the sorted list, so the sum runs from the layer top down and its
  // intervals are positive.
  std::sort(layer.begin(), layer.end());
  if (layer.size() < 2) return v[0];
  auto v_at = [&](double x) {
    if (x >= p[0]) return v[0];
    if (x <= p[n - 1]) return v[n - 1];
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (p[i] >= x && x >= p[i + 1]) {
        const double a = std::log(p[i]), b = std::log(p[i + 1]);
        // Linear in the logarithm of pressure: between 1000 and 250 hPa, the value at 500 hPa lies
        // exactly halfway.
        return v[i] + (v[i + 1] - v[i]) * (std::log(x) - a) / (b - a);
      }
    }
    return v[n - 1];
  };
  double sum = 0.0;
  double prev_v = v_at(layer[0]);
  for (std::size_t k = 0; k + 1 < layer.size(); ++k) {
    const double next_v = v_at(layer[k + 1]);
    sum += 0.5 * (prev_v + next_v) * (layer[k + 1] - layer[k]);
    prev_v = next_v;
  }
  const double span = layer.back() - layer.front();
  return std::fabs(span) > 1e-12 ? sum / span : v_at(layer[0]);
}

// Mixing parameter of analytic_ecape, falling as the equilibrium level rises: about 0.0085 at
// 10000 m. The floor of 1 m avoids dividing by zero or a negative level.
double entrainment_psi(double el) {
  return 136.43741124065926 / (std::max(el, 1.0) * 1.6133333333333335);
}

// Inflow kinetic energy v2 / 2 plus the positive root of a quadratic in which CAPE is reduced by
// mixing. With cape = 2000, ncape = 0, v_sr = 10 and psi = 0.00846 the result is about 1620 J/kg.
// Without inflow or mixing parameter it is zero.
double analytic_ecape(double cape, double ncape, double v_sr, double psi) {
  if (!(psi > 0.0 && v_sr > 0.0)) return 0.0;
  const double v2 = std::max(v_sr * v_sr, 1e-9);
  const double a = 2.0 * psi / v2;
  const double root =
      std::sqrt((1.0 + psi + a * ncape) * (1.0 + psi + a * ncape) + (8.0 * psi / v2) * (cape - psi * ncape));
  const double e = v2 / 2.0 + (-1.0 - psi - a * ncape + root) / (4.0 * psi / v2);
  // Also turns an undefined root, from a negative value under the square root, into zero.
  return e >= 0.0 ? e : 0.0;
}

namespace {

// Bundles views of the caller's arrays with references into the workspace. It owns nothing, so
// both must outlive it; q is the specific humidity derived from dewpoint.
struct Column {
  std::span<const double> h, p, t, u, v;
  std::vector<double>& q;
  EcapeWorkspace& ws;
};

struct StormFlow {
  double cu = 0.0, cv = 0.0, v_sr = 0.0;
};

// Storm motion and the mean storm-relative inflow speed; neither depends on the lifted parcel.
StormFlow storm_flow(const Column& c, const EcapeParcelOptions& o) {
  StormFlow f;
  const std::size_t n = c.h.size();
  std::vector<double>& rel = c.ws.rel;
  rel.resize(n);
  // Layer limits below count from the lowest level, so a station at 1500 m still gets its own
  // lowest 6 km.
  for (std::size_t i = 0; i < n; ++i) rel[i] = c.h[i] - c.h[0];
  std::vector<double>& layer = c.ws.layer;
  // A given motion counts only when both components are present; one alone is ignored.
  if (o.storm_motion_u_ms && o.storm_motion_v_ms) {
    f.cu = *o.storm_motion_u_ms;
    f.cv = *o.storm_motion_v_ms;
  } else {
    const double mu = weighted_continuous_average_height(c.p, rel, c.u, 0.0, 6000.0, layer);
    const double mv = weighted_continuous_average_height(c.p, rel, c.v, 0.0, 6000.0, layer);
    // Shear between the mean winds of the top and bottom 500 m of the 6 km layer.
    const double su = weighted_continuous_average_height(c.p, rel, c.u, 5500.0, 500.0, layer) -
                      weighted_continuous_average_height(c.p, rel, c.u, 0.0, 500.0, layer);
    const double sv = weighted_continuous_average_height(c.p, rel, c.v, 5500.0, 500.0, layer) -
                      weighted_continuous_average_height(c.p, rel, c.v, 0.0, 500.0, layer);
    const double s = std::sqrt(su * su + sv * sv);
    double ru = mu, rv = mv, lu = mu, lv = mv;
    // Right and left movers deviate 7.5 m/s from the mean wind, perpendicular to the shear. A
    // shear of (20, 0) adds (0, -7.5) for the right mover and (0, 7.5) for the left. Without shear
    // there is no direction, so both keep the mean wind.
    if (!(s < 1e-12)) {
      ru = mu + 7.5 * sv / s;
      rv = mv - 7.5 * su / s;
      lu = mu - 7.5 * sv / s;
      lv = mv + 7.5 * su / s;
    }
    switch (o.storm_motion_type) {
      case StormMotionType::LeftMoving:
        f.cu = lu, f.cv = lv;
        break;
      case StormMotionType::MeanWind:
        f.cu = mu, f.cv = mv;
        break;
      // Covers right-moving storms and also a user-defined type whose components were not both
      // given.
      default:
        f.cu = ru, f.cv = rv;
    }
  }
  const double bottom = o.inflow_bottom_m.value_or(0.0);
  const double top = o.inflow_top_m.value_or(1000.0);
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (rel[i] >= bottom && rel[i] <= top) {
      sum += std::hypot(c.u[i] - f.cu, c.v[i] - f.cv);
      ++count;
    }
  }
  // Plain mean over levels. An inflow layer containing no level gives zero, which makes
  // analytic_ecape return zero.
  f.v_sr = count ? sum / static_cast<double>(count) : 0.0;
  return f;
}

// Integrates, between the levels nearest LFC and EL, the buoyancy lost by mixing in environmental
// air. The integrand compares the mean moist static energy from the lowest level up to each level
// with the saturated value at that level.
double ncape_of(const Column& c, std::optional<double> lfc, std::optional<double> el) {
  if (!lfc || !el || !(*el > *lfc)) return 0.0;
  const std::size_t n = c.h.size();
  auto nearest = [&](double x) {
    std::size_t best = 0;
    double d = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      const double di = std::fabs(c.h[i] - x);
      if (di < d) {
        d = di;
        best = i;
      }
    }
    return best;
  };
  const std::size_t il = nearest(*lfc), ie = nearest(*el);
  // The sum below ends one level under ie, so it needs ie at least two levels above il. With il =
  // 3 and ie = 6 it covers the segments 3-4 and 4-5.
  if (!(ie > il + 1)) return 0.0;
  std::vector<double>& a = c.ws.a;
  a.resize(n);
  double running = 0.0;  // the trapezoid sum of MSE from the lowest level, accumulated in level order
  double mse_prev = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double mse = kCpd * c.t[i] + kG * c.h[i] + kLv0 * c.q[i];
    const double el_i = e_liquid(c.t[i]);
    const double r = kEps * el_i / std::max(c.p[i] - el_i, 1e-9);
    const double mse_star = kCpd * c.t[i] + kG * c.h[i] + kLv0 * (r / (1.0 + r));
    if (i > 0) running += 0.5 * (c.h[i] - c.h[i - 1]) * (mse_prev + mse);
    // The lowest level has no depth to average over, so its own value is used; above it, strictly
    // increasing heights keep the divisor positive.
    const double mean = i == 0 ? mse : running / (c.h[i] - c.h[0]);
    // Positive where saturated air at this level holds more energy than the mean below it.
    a[i] = -kG / (kCpd * c.t[i]) * (mean - mse_star);
    mse_prev = mse;
  }
  double sum = 0.0;
  for (std::size_t k = il; k + 2 <= ie; ++k) sum += 0.5 * (a[k] + a[k + 1]) * (c.h[k + 1] - c.h[k]);
  return std::max(sum, 0.0);
}

struct Pass {
  // Points to the profile the pass wrote into and does not own it. Both passes share one profile,
  // so a second pass replaces the points of the first.
  ParcelProfile* profile = nullptr;
  CapeCinLfcEl summary;
  double ncape = 0.0, ecape = 0.0;
};

Pass run_pass(const Column& c, const StormFlow& flow, double ent, std::size_t start, bool pseudo,
              const StartOverrides& so, ParcelProfile& into) {
  Pass r;
  r.profile = &into;
  parcel_profile_from(c.h, c.p, c.t, c.q, ent, start, pseudo, so, into);
  r.summary = summarize_parcel_profile(into.height, into.temperature, into.qv, into.qt, c.h, c.t, c.q);
  r.ncape = ncape_of(c, r.summary.lfc, r.summary.el);
  // Without an EL psi is zero, and analytic_ecape then returns zero.
  const double psi = r.summary.el ? entrainment_psi(*r.summary.el) : 0.0;
  r.ecape = analytic_ecape(r.summary.cape, r.ncape, flow.v_sr, psi);
  return r;
}

}  // namespace

std::expected<EcapeParcelResult, EcapeParcelError> calc_ecape_parcel(
    std::span<const double> heights, std::span<const double> pressure, std::span<const double> temperature,
    std::span<const double> dewpoint, std::span<const double> u, std::span<const double> v,
    const EcapeParcelOptions& o) {
  // Local workspace; the profile is moved out just before it dies. zero_result assigns no LFC, so
  // those results carry no profile.
  EcapeWorkspace ws;
  auto r = calc_ecape_parcel(heights, pressure, temperature, dewpoint, u, v, o, ws);
  if (r && r->lfc) r->profile = std::move(ws.profile);
  return r;
}

// Allocation-saving form: the final ascent stays in ws.profile and is not put into the result.
// Checks run before any lifting, and the lowest faulty level decides the error.
std::expected<EcapeParcelResult, EcapeParcelError> calc_ecape_parcel(
    std::span<const double> heights, std::span<const double> pressure, std::span<const double> temperature,
    std::span<const double> dewpoint, std::span<const double> u, std::span<const double> v,
    const EcapeParcelOptions& o, EcapeWorkspace& ws) {
  using namespace ecape_error;
  const std::size_t n = heights.size();
  Column c{heights, pressure, temperature, u, v, ws.q, ws};
  // Humidity is computed before the length check, so only the common length is read.
  const std::size_t nq = std::min(dewpoint.size(), pressure.size());
  c.q.resize(nq);
  for (std::size_t i = 0; i < nq; ++i) c.q[i] = specific_humidity(dewpoint[i], pressure[i]);
  if (n == 0) return std::unexpected(EcapeParcelError(EmptyProfile{}));
  if (pressure.size() != n || temperature.size() != n || u.size() != n || v.size() != n || nq != n) {
    return std::unexpected(EcapeParcelError(LengthMismatch{}));
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Finiteness comes first, since a NaN would make both ordering tests below false and slip
    // through. Testing the derived humidity covers the dewpoint.
    if (!std::isfinite(heights[i]) || !std::isfinite(pressure[i]) || !std::isfinite(temperature[i]) ||
        !std::isfinite(c.q[i]) || !std::isfinite(u[i]) || !std::isfinite(v[i])) {
      return std::unexpected(EcapeParcelError(NonFiniteValue{}));
    }
    if (i > 0 && heights[i] <= heights[i - 1])
      return std::unexpected(EcapeParcelError(HeightNotIncreasing{}));
    if (i > 0 && pressure[i] >= pressure[i - 1])
      return std::unexpected(EcapeParcelError(PressureNotDecreasing{}));
  }
  // One valid level has nothing to interpolate the ascent on.
  if (n < 2) return std::unexpected(EcapeParcelError(EmptyProfile{}));

  // Start level and state.
  std::size_t k = 0;
  StartOverrides so;
  // An origin pressure wins over an origin height, and either one over the parcel type.
  if (o.origin_pressure_pa) {
    const double ps = *o.origin_pressure_pa;
    if (!(ps >= pressure[0])) {
      // Used when the origin lies above the top level; otherwise the loop finds the enclosing
      // segment and the ascent starts at its lower level. With 100000, 90000 and 80000 Pa, an
      // origin of 85000 Pa starts at 90000 Pa.
      k = n - 2;
      for (std::size_t i = 0; i + 1 < n; ++i) {
        if (ps >= pressure[i + 1]) {
          k = i;
          break;
        }
      }
    }
  } else if (o.origin_height_m) {
    const double zs = *o.origin_height_m;
    if (!(heights[0] >= zs)) {
      k = n - 2;
      for (std::size_t i = 0; i + 1 < n; ++i) {
        if (heights[i + 1] >= zs) {
          k = i;
          break;
        }
      }
    }
  } else {
    switch (o.cape_type) {
      case CapeType::SurfaceBased:
        break;
      case CapeType::MostUnstable: {
        // The search covers the lowest 300 hPa: a 1000 hPa surface gives 700, and the level
        // nearest to it is the last one tried.
        const double target = pressure[0] / 100.0 - 300.0;
        std::size_t top = 0;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i) {
          const double d = std::fabs(pressure[i] / 100.0 - target);
          if (d < best) {
            best = d;
            top = i;
          }
        }
        double best_te = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i <= top; ++i) {
          const double t = temperature[i], td = dewpoint[i], p = pressure[i] / 100.0;
          const double e = es_ref(td) / 100.0;
          // Condensation temperature of air lifted from this level, needed for the equivalent
          // potential temperature te.
          const double tl = 56.0 + 1.0 / (1.0 / (td - 56.0) + std::log(t / td) / 800.0);
          const double r = std::max(1000.0 * kEpsRef * e / (p - e), 0.0) / 1000.0;
          const double te = t * std::pow(1000.0 / std::max(p - e, 1e-6), kKappaRef) *
                            std::pow(t / tl, 0.28 * r) *
                            std::exp((3036.0 / tl - 1.78) * r * (1.0 + 0.448 * r));
          // Strict, so the lowest level wins a tie.
          if (te > best_te) {
            best_te = te;
            k = i;
          }
        }
        break;
      }
      case CapeType::MixedLayer: {
        const double depth = o.mixed_layer_depth_pa ? *o.mixed_layer_depth_pa / 100.0 : 100.0;
        const double p0 = pressure[0] / 100.0;
        double sum_theta = 0.0, sum_q = 0.0;
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const double p = pressure[i] / 100.0;
          // Levels count equally, whatever their spacing. With 1000 hPa at the surface and the
          // default depth, those down to 900 hPa enter.
          if (!(p >= p0 - depth)) continue;
          sum_theta += temperature[i] * std::pow(1000.0 / p, kKappaRef);
          sum_q += c.q[i];
          ++count;
        }
        const double cnt = static_cast<double>(std::max<std::size_t>(count, 1));
        const double theta = sum_theta / cnt, qm = sum_q / cnt;
        const double w = qm / (1.0 - qm);
        const double e = p0 * w / (w + kEpsRef);
        const double l = std::log(e / 6.112);
        const double td_ml = e > 0.0 ? 243.5 * l / (17.67 - l) : -273.15;
        const double t_ml = theta * std::pow(p0 / 1000.0, kKappaRef) - 273.15;
        so.height = heights[0];
        // Mean temperature is brought to surface pressure with kKappaRef, then re-expressed with
        // kKappaD so that the conversion in parcel_profile_from returns exactly that temperature.
        so.theta = (t_ml + 273.15) * std::pow(100000.0 / (100.0 * p0), kKappaD);
        so.humidity = specific_humidity(td_ml + 273.15, pressure[0]);
        break;
      }
      // Reached only when neither origin was given, so there is no level to start from.
      case CapeType::UserDefined:
        return std::unexpected(EcapeParcelError(UnsupportedCapeType{}));
    }
  }
  const double start_height = so.height ? *so.height : heights[k];
  const bool pseudo = o.pseudoadiabatic.value_or(true);
  const StormFlow flow = storm_flow(c, o);

  Pass one = run_pass(c, flow, 0.0, k, pseudo, so, ws.profile);
  // Result without positive CAPE: keeps the first pass's NCAPE and CIN and the storm motion, and
  // leaves the other fields at their defaults.
  auto zero_result = [&] {
    EcapeParcelResult z;
    z.ncape = one.ncape;
    z.cin = one.summary.cin;
    z.storm_motion_u = flow.cu;
    z.storm_motion_v = flow.cv;
    return z;
  };
  const double cape1 = one.summary.cape;
  double ent = 0.0;
  if (o.entrainment_rate) {
    if (cape1 > 0.0) {
      // Negative rates become zero, and so does NaN, because fmax returns the other operand.
      ent = std::fmax(*o.entrainment_rate, 0.0);
    } else if (*o.entrainment_rate == 0.0) {
      ent = 0.0;
    } else {
      return zero_result();
    }
  } else {
    if (!(cape1 > 0.0)) return zero_result();
    if (one.summary.el && *one.summary.el > start_height) {
      const double a = std::max(cape1, 1e-9);
      const double et = one.ecape / a - flow.v_sr * flow.v_sr / (2.0 * a);
      const double nt = one.ncape / a;
      // Finds the rate per metre consistent with the first pass's ECAPE. With CAPE 2000, ECAPE
      // 1620, NCAPE 0, 10 m/s inflow and the EL 10000 m above the start, et = 0.81 - 0.025 = 0.785
      // and ent = 2 * 0.215 / 0.785 / 10000, about 5.5e-5.
      ent = 2.0 * (1.0 - et) / (et + nt) / std::max(*one.summary.el - start_height, 1e-9);
      ent = ent > 0.0 ? ent : 0.0;  // also an undefined rate
    }
  }
  // With no entrainment both passes are identical: the first one stands (its profile is ws.profile).
  Pass two = ent == 0.0 ? one : run_pass(c, flow, ent, k, pseudo, so, ws.profile);
  EcapeParcelResult res;
  res.lfc = two.summary.lfc;
  res.el = two.summary.el;
  res.ecape = two.ecape;
  res.ncape = two.ncape;
  res.cape = two.summary.cape;
  res.cin = two.summary.cin;
  res.storm_motion_u = flow.cu;
  res.storm_motion_v = flow.cv;
  return res;
}

}  // namespace plumekit
