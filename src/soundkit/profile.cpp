/*
 * Turns raw level arrays into a column ordered from the ground up, derives its moisture,
 * temperature and wind arrays, and answers lookups by pressure or height. Wind given as components
 * is first converted to direction and speed, so both ways of building a profile pass through the
 * same checks, cleaning and sorting. Missing values become NaN before anything is sorted or
 * derived, and a lookup that touches one returns NaN instead of bridging the gap. The build also
 * records how many pressures are in order, which lets the pressure lookup use a binary search. A
 * failed build returns an error value and no partial profile.
 */
#include "soundkit/profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace soundkit::profile {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kZeroCelsius = 273.15;
constexpr double kEpsilon = 0.62197;
constexpr double kKappa = 0.28571426;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// Afterwards a value is either finite or NaN, because infinities count as missing too. That is why
// create can test with isnan alone.
std::vector<double> cleaned(std::span<const double> values) {
  std::vector<double> out(values.begin(), values.end());
  for (double& x : out) {
    if (is_missing(x)) x = kNaN;
  }
  return out;
}

// order[i] is the input index of the level that ends up at position i. Every input array has to go
// through the same order, or the values of a level would be torn apart.
std::vector<double> permuted(const std::vector<double>& values, const std::vector<std::size_t>& order) {
  std::vector<double> out(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) out[i] = values[order[i]];
  return out;
}

// Bolton (1980) eq. 43 with the LCL temperature of eq. 15, t and td in deg C, w in g/kg.
double bolton_theta_e_with(double p, double t, double td, double w) {
  const double tk = t + kZeroCelsius;
  const double tdk = td + kZeroCelsius;
  // For saturated air the logarithm is 0 and tl equals the dewpoint itself, so passing one
  // temperature twice gives the saturated theta-e that wetbulb searches with.
  const double tl = 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0) + 56.0;
  // The result is in kelvin, although t and td come in as Celsius.
  return tk * std::pow(1000.0 / p, 0.2854 * (1.0 - 0.00028 * w)) *
         std::exp((3.376 / tl - 0.00254) * w * (1.0 + 0.00081 * w));
}

}  // namespace

// This text and the debug form below each branch over the same error kinds, so a new kind needs a
// branch in both.
std::string ProfileError::message() const {
  return visit(corvane_core::Overloaded{
      [](const InvalidLength& e) { return fmt::format("invalid array length: {}", e.text); },
      [](const AllPressuresBelow100&) { return std::string("all pressure values are below 100 hPa"); },
      [](const NoValidTemperature&) { return std::string("no valid temperature data found"); },
      [](const Parse& e) { return fmt::format("parse error: {}", e.text); },
  });
}

std::string ProfileError::debug() const {
  using corvane_core::debug_quote;
  return visit(corvane_core::Overloaded{
      [](const InvalidLength& e) { return fmt::format("InvalidLength({})", debug_quote(e.text)); },
      [](const AllPressuresBelow100&) { return std::string("AllPressuresBelow100"); },
      [](const NoValidTemperature&) { return std::string("NoValidTemperature"); },
      [](const Parse& e) { return fmt::format("Parse({})", debug_quote(e.text)); },
  });
}

bool is_missing(double value) {
  // The small tolerance absorbs rounding around the marker; a value such as -9998.9 still counts
  // as data.
  return !std::isfinite(value) || std::fabs(value + 9999.0) <= 1e-10;
}

double magnus_vapor_pressure(double t) {
  // At 0 C the exponent vanishes and the result is 6.112 hPa; at 20 C it is about 23.4 hPa.
  return 6.112 * std::exp(17.67 * t / (t + 243.5));
}

double bolton_theta_e(double p, double t, double td) {
  if (!std::isfinite(p) || !std::isfinite(t) || !std::isfinite(td) || p <= 0.0) return kNaN;
  const double e = magnus_vapor_pressure(td);
  // At extremely low dewpoints the exponential can underflow to 0; the negated test catches that
  // as well as NaN.
  if (!(e > 0.0)) return kNaN;
  const double w = 1000.0 * kEpsilon * e / (p - e);
  return bolton_theta_e_with(p, t, td, w);
}

double wetbulb(double p, double t, double td) {
  if (!std::isfinite(p) || !std::isfinite(t) || !std::isfinite(td) || p <= 0.0) return kNaN;
  const double target = bolton_theta_e(p, t, td);
  if (!std::isfinite(target)) return kNaN;
  // The search range reaches 1 degree past both temperatures, so the answer stays inside it even
  // when t equals td.
  double lo = std::min(t, td) - 1.0;
  double hi = std::max(t, td) + 1.0;
  // Bisects for the temperature whose saturated theta-e matches the parcel's, which relies on that
  // theta-e rising with temperature. For t = 20 and td = 10 the range is 12 degrees wide and falls
  // below 0.005 after 12 halvings. The pass limit bounds the work for absurdly wide ranges.
  for (int pass = 0; pass < 50; ++pass) {
    const double mid = (hi + lo) * 0.5;
    const double saturated = bolton_theta_e(p, mid, mid);
    if (!std::isfinite(saturated)) return kNaN;
    if (saturated < target) {
      lo = mid;
    } else {
      hi = mid;
    }
    if (hi - lo < 0.005) break;
  }
  return (lo + hi) * 0.5;
}

std::vector<double> storm_relative_components(std::span<const double> x, double c) {
  std::vector<double> out;
  out.reserve(x.size());
  // The storm component is subtracted before scaling, so x and c must share a unit: 30 and 10 give
  // about 10.29. NaN stays NaN, which keeps the output aligned with the levels.
  for (double value : x) out.push_back((value - c) * 0.514444);
  return out;
}

std::expected<Profile, ProfileError> Profile::from_uv(std::span<const double> pres,
                                                      std::span<const double> hght,
                                                      std::span<const double> tmpc,
                                                      std::span<const double> dwpc, std::span<const double> u,
                                                      std::span<const double> v, std::span<const double> omeg,
                                                      StationInfo station) {
  // Just the wind lengths are checked here, because the loop below indexes u and v by pressure
  // level; create checks the other arrays.
  if (u.size() != pres.size() || v.size() != pres.size()) {
    return std::unexpected(ProfileError::InvalidLength{"u and v arrays must match pres length"});
  }
  std::vector<double> wdir(pres.size()), wspd(pres.size());
  for (std::size_t i = 0; i < pres.size(); ++i) {
    const double ui = u[i];
    const double vi = v[i];
    if (is_missing(ui) || is_missing(vi)) {
      wdir[i] = kNaN;
      wspd[i] = kNaN;
      continue;
    }
    const double speed = std::sqrt(ui * ui + vi * vi);
    // Calm air has no meaningful direction, so it is set to 0 rather than left to atan2.
    if (speed < 1e-10) {
      wdir[i] = 0.0;
      wspd[i] = 0.0;
      continue;
    }
    // Gives the direction the wind blows from: u = 10, v = 0 yields 90 + 180 = 270. For u = 0, v =
    // -10 the sum is 360, which the next step folds to 0.
    double direction = std::atan2(ui, vi) * kRadToDeg + 180.0;
    if (direction >= 360.0) {
      direction -= 360.0;
    } else if (direction < 0.0) {
      direction += 360.0;
    }
    wdir[i] = direction;
    wspd[i] = speed;
  }
  // The wind goes on in input order, since create sorts it together with the other arrays. It also
  // computes u and v anew from direction and speed, so they can differ from the input in the last
  // bits.
  return create(pres, hght, tmpc, dwpc, wdir, wspd, omeg, std::move(station));
}

std::expected<Profile, ProfileError> Profile::create(
    std::span<const double> pres_in, std::span<const double> hght_in, std::span<const double> tmpc_in,
    std::span<const double> dwpc_in, std::span<const double> wdir_in, std::span<const double> wspd_in,
    std::span<const double> omeg_in, StationInfo station) {
  const std::size_t n = pres_in.size();
  // Interpolation works on pairs of levels, so one level is not enough.
  if (n < 2)
    return std::unexpected(ProfileError::InvalidLength{"pressure array must have at least 2 levels"});
  if (hght_in.size() != n || tmpc_in.size() != n || dwpc_in.size() != n) {
    return std::unexpected(
        ProfileError::InvalidLength{"pres, hght, tmpc, and dwpc arrays must all have the same length"});
  }
  // With an empty direction array the speeds are ignored, whatever their length.
  if (!wdir_in.empty() && (wdir_in.size() != n || wspd_in.size() != n)) {
    return std::unexpected(ProfileError::InvalidLength{"wdir and wspd arrays must match pres length"});
  }
  if (!omeg_in.empty() && omeg_in.size() != n) {
    return std::unexpected(ProfileError::InvalidLength{"omeg array must match pres length"});
  }

  std::vector<double> pres = cleaned(pres_in);
  std::vector<double> hght = cleaned(hght_in);
  std::vector<double> tmpc = cleaned(tmpc_in);
  std::vector<double> dwpc = cleaned(dwpc_in);
  // A speed without a direction is no wind at all.
  std::vector<double> wdir = wdir_in.empty() ? std::vector<double>(n, kNaN) : cleaned(wdir_in);
  std::vector<double> wspd = wdir_in.empty() ? std::vector<double>(n, kNaN) : cleaned(wspd_in);
  std::vector<double> omeg = omeg_in.empty() ? std::vector<double>(n, kNaN) : cleaned(omeg_in);
  for (std::size_t i = 0; i < n; ++i) {
    // A wind needs both parts, so one missing half discards the other.
    if (std::isnan(wdir[i]) || std::isnan(wspd[i])) {
      wdir[i] = kNaN;
      wspd[i] = kNaN;
    }
  }

  // Bottom-up by decreasing pressure; missing pressures sort as -inf, so they go last in input order.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto key = [&](std::size_t i) {
    // Comparing NaN directly would break the strict ordering that the sort requires. With the
    // substitute, 850, NaN, 1000 sorts to 1000, 850, NaN.
    return std::isnan(pres[i]) ? -std::numeric_limits<double>::infinity() : pres[i];
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });

  Profile prof;
  prof.pres = permuted(pres, order);
  prof.hght = permuted(hght, order);
  prof.tmpc = permuted(tmpc, order);
  prof.dwpc = permuted(dwpc, order);
  prof.wdir = permuted(wdir, order);
  prof.wspd = permuted(wspd, order);
  prof.omeg = permuted(omeg, order);

  double highest = -std::numeric_limits<double>::infinity();
  for (double p : prof.pres) {
    if (std::isfinite(p)) highest = std::max(highest, p);
  }
  // At least one pressure must exceed 100 hPa; exactly 100 is not enough.
  if (!(highest > 100.0)) return std::unexpected(ProfileError::AllPressuresBelow100{});

  const auto first =
      std::find_if(prof.tmpc.begin(), prof.tmpc.end(), [](double t) { return std::isfinite(t); });
  if (first == prof.tmpc.end()) return std::unexpected(ProfileError::NoValidTemperature{});
  // Levels below this one stay in the arrays without a temperature, so sfc_index can be above 0.
  // With a single valid temperature it equals top_index.
  prof.sfc_index = static_cast<std::size_t>(first - prof.tmpc.begin());
  for (std::size_t i = n; i-- > 0;) {
    if (std::isfinite(prof.tmpc[i])) {
      prof.top_index = i;
      break;
    }
  }
  prof.station = std::move(station);

  prof.u.resize(n);
  prof.v.resize(n);
  prof.log10p.resize(n);
  prof.tvrc.resize(n);
  prof.thta.resize(n);
  prof.thte.resize(n);
  prof.mixr.resize(n);
  prof.relh.resize(n);
  prof.tmwc.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double wd = prof.wdir[i];
    const double ws = prof.wspd[i];
    if (std::isfinite(wd) && std::isfinite(ws)) {
      // The minus sign turns the direction the wind comes from into the way the air moves: 270
      // degrees at speed 10 gives u = 10 and v near 0.
      prof.u[i] = -ws * std::sin(wd * kDegToRad);
      prof.v[i] = -ws * std::cos(wd * kDegToRad);
    } else {
      prof.u[i] = kNaN;
      prof.v[i] = kNaN;
    }

    const double p = prof.pres[i];
    const double t = prof.tmpc[i];
    const double td = prof.dwpc[i];
    const bool p_ok = std::isfinite(p) && p > 0.0;
    const bool t_ok = std::isfinite(t);
    const bool td_ok = std::isfinite(td);

    prof.log10p[i] = p_ok ? std::log10(p) : kNaN;

    // Without a usable dewpoint or pressure the plain temperature stands in, so tvrc has a value
    // wherever tmpc has one.
    double tv = t;
    if (t_ok && p_ok && td_ok) {
      const double e = magnus_vapor_pressure(td);
      const double w = kEpsilon * e / (p - e);
      const double formula = (t + kZeroCelsius) * (1.0 + w / kEpsilon) / (1.0 + w) - kZeroCelsius;
      if (!std::isnan(formula)) tv = formula;
    }
    prof.tvrc[i] = t_ok ? tv : kNaN;

    // Stored in kelvin. Subtracting and adding the offset is not an exact no-op in floating point,
    // so dropping the pair could change the last bits.
    prof.thta[i] = (p_ok && t_ok)
                       ? ((t + kZeroCelsius) * std::pow(1000.0 / p, kKappa) - kZeroCelsius) + kZeroCelsius
                       : kNaN;
    prof.thte[i] = (p_ok && t_ok) ? bolton_theta_e(p, t, td) : kNaN;
    prof.mixr[i] = (p_ok && td_ok)
                       ? 1000.0 * kEpsilon * magnus_vapor_pressure(td) / (p - magnus_vapor_pressure(td))
                       : kNaN;
    if (std::isfinite(p) && t_ok && td_ok) {
      const double es = magnus_vapor_pressure(t);
      // A dewpoint above the temperature would give more than 100 %, hence the cap.
      prof.relh[i] = std::fabs(es) < 1e-10 ? kNaN : std::min(100.0, 100.0 * magnus_vapor_pressure(td) / es);
    } else {
      prof.relh[i] = kNaN;
    }
    prof.tmwc[i] = wetbulb(p, t, td);
  }
  std::size_t m = 0;
  while (m < n && std::isfinite(prof.pres[m]) && (m == 0 || prof.pres[m] <= prof.pres[m - 1])) ++m;
  const bool rest_missing = std::none_of(prof.pres.begin() + static_cast<std::ptrdiff_t>(m), prof.pres.end(),
                                         [](double x) { return std::isfinite(x); });
  // If a finite pressure followed the ordered run, 0 would switch the binary search off
  // altogether.
  prof.ordered_ = rest_missing ? m : 0;
  // Remembering the length lets interp_by_pressure fall back to the linear scan once pres no
  // longer has the size this count was made for.
  prof.ordered_size_ = n;
  return prof;
}

double Profile::interp_by_pressure(std::span<const double> values, double p) const {
  if (!std::isfinite(p) || p <= 0.0) return kNaN;
  const std::size_t n = pres.size();
  if (values.size() < n || n < 2) return kNaN;
  const auto between = [&](std::size_t i) {
    const double v0 = values[i];
    const double v1 = values[i + 1];
    if (!std::isfinite(v0) || !std::isfinite(v1)) return kNaN;
    const double l0 = std::log(pres[i]);
    const double l1 = std::log(pres[i + 1]);
    // Two levels at the same pressure would divide by zero, so the lower one's value is used.
    if (std::fabs(l0 - l1) < 1e-10) return v0;
    // Linear in the logarithm of pressure: between 20 at 1000 hPa and 10 at 900 hPa, 950 hPa gives
    // about 15.13.
    return v1 + (v0 - v1) * (std::log(p) - l1) / (l0 - l1);
  };
  if (ordered_ > 0 && ordered_size_ == n) {
    // The first pair from the bottom holding p starts one level below the first level whose
    // pressure is not above p (at level 0 when that is level 0, whose pressure then equals p).
    const auto end = pres.begin() + static_cast<std::ptrdiff_t>(ordered_);
    const auto j = static_cast<std::size_t>(
        std::partition_point(pres.begin(), end, [p](double x) { return x > p; }) - pres.begin());
    const std::size_t i = j == 0 ? 0 : j - 1;
    // A p above the bottom pressure leaves i at 0 and fails the range test; a p below the last
    // ordered pressure puts i on the last ordered level, which has no partner. For 1000, 900, 800
    // and p = 900, j is 1 and the pair 0-1 is used, the same one the linear scan would pick.
    if (i + 1 >= ordered_ || !(pres[i + 1] <= p && p <= pres[i])) return kNaN;
    return between(i);
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double p0 = pres[i];
    const double p1 = pres[i + 1];
    if (!std::isfinite(p0) || !std::isfinite(p1) || !(p1 <= p && p <= p0)) continue;
    return between(i);
  }
  return kNaN;
}

double Profile::pres_at_height(double h) const {
  const std::size_t n = pres.size();
  if (!std::isfinite(h) || n < 2) return kNaN;
  // A linear scan, because heights are not guaranteed to rise with the level index. The min and
  // max below accept a falling pair too, and the lowest matching pair wins.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double h0 = hght[i];
    const double h1 = hght[i + 1];
    const double p0 = pres[i];
    const double p1 = pres[i + 1];
    if (!std::isfinite(h0) || !std::isfinite(h1) || !std::isfinite(p0) || !std::isfinite(p1)) continue;
    if (!(std::min(h0, h1) <= h && h <= std::max(h0, h1))) continue;
    if (std::fabs(h1 - h0) < 1e-10) return p0;
    // At a level's own height its own pressure: exp(ln p) may round above p, and a pressure above the
    // surface one would make every later lookup at that height fall outside the profile.
    if (h == h0) return p0;
    if (h == h1) return p1;
    // Log pressure is taken as linear in height: halfway between 1000 hPa and 900 hPa the result
    // is about 948.7 hPa.
    return std::exp(std::log(p0) + (h - h0) / (h1 - h0) * (std::log(p1) - std::log(p0)));
  }
  return kNaN;
}

std::pair<double, double> Profile::interp_wind(double p) const {
  // Components are interpolated instead of direction, which jumps at north: halfway between 350
  // and 10 degrees must come out near 0, not 180.
  return {interp_by_pressure(u, p), interp_by_pressure(v, p)};
}

}  // namespace soundkit::profile
