/*
 * Derives wind shear, layer means, helicity, critical angle and storm motions from a sounding
 * profile. The public functions first make sure the profile holds some wind, then validate any
 * bounds or storm motion they check, then interpolate, and hand failures back as a ParamError
 * instead of a NaN result. Layer averages share one pressure sampler, and the two storm-motion
 * estimates are built on the unweighted mean, one of them also on the shear. Nothing is kept
 * between calls.
 */
#include "soundkit/winds.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace soundkit::winds {

namespace {

constexpr double kKnotsToMs = 0.514444;  // the helicity's own factor, not 1852/3600
// Length of the sideways offset from the mean wind, applied equally to both Bunkers motions.
constexpr double kBunkersDeviationKt = 14.578833675;
// Layer samples are 1 hPa apart in every caller; a bound this far apart is garbage, not a layer.
constexpr int kMaxSamples = 200000;

// Returning the unexpected wrapper, not a bare error, lets one helper serve functions with
// different result types.
std::unexpected<ParamError> missing(std::string what) {
  return std::unexpected<ParamError>(ParamError::MissingData{std::move(what)});
}

std::unexpected<ParamError> invalid(std::string text) {
  return std::unexpected<ParamError>(ParamError::InvalidInput{std::move(text)});
}

// One level with both components finite is enough; it does not promise wind inside a requested
// layer, so callers still test what they interpolate.
bool has_wind(const Profile& prof) {
  const std::size_t n = std::min(prof.u.size(), prof.v.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(prof.u[i]) && std::isfinite(prof.v[i])) return true;
  }
  return false;
}

// Rejects NaN, infinities and the -9999 sentinel, the last with a small tolerance instead of exact
// equality.
bool usable(double x) {
  return std::isfinite(x) && std::fabs(x + 9999.0) > 1e-10;
}

// The first argument that is not usable, as "{name} is missing or invalid".
std::optional<std::unexpected<ParamError>> check_arguments(
    std::initializer_list<std::pair<const char*, double>> arguments) {
  // Arguments are tested in the order listed, so with several bad ones the error names the first.
  for (const auto& [name, value] : arguments) {
    if (!usable(value)) return invalid(fmt::format("{} is missing or invalid", name));
  }
  return std::nullopt;
}

// The surface row is read without a bounds check, so sfc_index must point at an existing level.
double surface_height(const Profile& prof) {
  return prof.hght[prof.sfc_index];
}
double surface_pressure(const Profile& prof) {
  return prof.pres[prof.sfc_index];
}

// 1 hPa-style samples from pbot past ptop (one step beyond it when the depth is whole), winds taken
// by interpolation; only samples with both components are kept, each with its pressure.
struct Sample {
  double p, u, v;
};
std::expected<std::vector<Sample>, ParamError> layer_samples(const Profile& prof, double pbot, double ptop,
                                                             double dp) {
  // Only the size of dp matters: callers pass -1.0, but sampling always steps towards lower
  // pressure.
  const double step = std::fabs(dp);
  if (!(step > 0.0) || !std::isfinite(step)) return invalid("dp is missing or invalid");
  // The small slack keeps rounding from dropping the last sample. From 1000 to 998 hPa in steps of
  // 1 the limit is 996.9999, so 1000, 999, 998 and 997 are taken; with a top of 998.5 the last one
  // is 998.
  const double limit = ptop - step - 0.0001;
  std::vector<Sample> samples;
  // A bottom more than one step above the top in the atmosphere yields an empty list, not an
  // error; the callers turn that into their own failure.
  if (pbot < limit) return samples;
  int count = 0;
  for (double p = pbot; p >= limit && count < kMaxSamples; p -= step, ++count) {
    const double u = prof.interp_by_pressure(prof.u, p);
    const double v = prof.interp_by_pressure(prof.v, p);
    // Levels without wind are left out, not counted as zero, so the means divide only by what was
    // kept.
    if (std::isfinite(u) && std::isfinite(v)) samples.push_back({p, u, v});
  }
  return samples;
}

}  // namespace

std::string ParamError::message() const {
  return visit(corvane_core::Overloaded{
      [](const MissingData& e) { return fmt::format("missing data: {}", e.what); },
      [](const InsufficientData& e) {
        return fmt::format("insufficient data: need {}, got {}", e.needed, e.found);
      },
      [](const InvalidInput& e) { return e.text; },
  });
}

std::string ParamError::debug() const {
  using corvane_core::debug_quote;
  return visit(corvane_core::Overloaded{
      [](const MissingData& e) { return fmt::format("MissingData({})", debug_quote(e.what)); },
      [](const InsufficientData& e) {
        // Doubled braces print as single ones: needing 2 and finding 1 gives "InsufficientData {
        // needed: 2, found: 1 }".
        return fmt::format("InsufficientData {{ needed: {}, found: {} }}", e.needed, e.found);
      },
      [](const InvalidInput& e) { return fmt::format("InvalidInput({})", debug_quote(e.text)); },
  });
}

// The result is top wind minus bottom wind: (5, 0) below and (30, 10) above give (25, 10). Only
// the two ends count, not the winds between them.
std::expected<Vector, ParamError> wind_shear(const Profile& prof, double pbot, double ptop) {
  if (!has_wind(prof)) return missing("wind");
  if (auto bad = check_arguments({{"pbot", pbot}, {"ptop", ptop}})) return *bad;
  const auto [ub, vb] = prof.interp_wind(pbot);
  const auto [ut, vt] = prof.interp_wind(ptop);
  if (!std::isfinite(ub) || !std::isfinite(vb) || !std::isfinite(ut) || !std::isfinite(vt))
    return missing("wind");
  return Vector{ut - ub, vt - vb};
}

// Plain average of the samples, each with equal weight, minus the storm motion; passing (0, 0)
// gives the ground-relative mean.
std::expected<Vector, ParamError> mean_wind_npw(const Profile& prof, double pbot, double ptop, double dp,
                                                double stu, double stv) {
  if (!has_wind(prof)) return missing("wind");
  if (auto bad = check_arguments({{"pbot", pbot}, {"ptop", ptop}})) return *bad;
  auto samples = layer_samples(prof, pbot, ptop, dp);
  if (!samples) return std::unexpected(samples.error());
  if (samples->empty()) return missing("wind");
  double su = 0.0, sv = 0.0;
  for (const auto& s : *samples) {
    su += s.u;
    sv += s.v;
  }
  const double n = static_cast<double>(samples->size());
  return Vector{su / n - stu, sv / n - stv};
}

std::expected<Vector, ParamError> mean_wind(const Profile& prof, double pbot, double ptop, double dp,
                                            double stu, double stv) {
  if (!has_wind(prof)) return missing("wind");
  if (auto bad = check_arguments({{"pbot", pbot}, {"ptop", ptop}})) return *bad;
  auto samples = layer_samples(prof, pbot, ptop, dp);
  if (!samples) return std::unexpected(samples.error());
  if (samples->empty()) return missing("wind");
  double su = 0.0, sv = 0.0, sp = 0.0;
  for (const auto& s : *samples) {
    // Weighting by pressure favours the lower levels: u of 10 at 1000 hPa and 40 at 500 hPa gives
    // 30000 / 1500 = 20, where the unweighted mean would be 25.
    su += s.u * s.p;
    sv += s.v * s.p;
    sp += s.p;
  }
  if (sp < 1e-10) return missing("wind");
  return Vector{su / sp - stu, sv / sp - stv};
}

// The bounds are heights above the surface, turned into pressures before the hodograph is
// collected. In exact mode the path uses the profile's own levels between two interpolated ends
// and ignores dp; otherwise it uses evenly spaced samples.
std::expected<Helicity, ParamError> helicity(const Profile& prof, bool exact, double lower, double upper,
                                             double stu, double stv, double dp) {
  if (!has_wind(prof)) return missing("wind");
  if (auto bad = check_arguments({{"lower", lower}, {"upper", upper}, {"stu", stu}, {"stv", stv}}))
    return *bad;
  // A layer of no depth has zero helicity, answered before any pressure lookup can fail.
  if (std::fabs(lower - upper) < 1e-10) return Helicity{0.0, 0.0, 0.0};
  const double hsfc = surface_height(prof);
  const double pbot = prof.pres_at_height(hsfc + lower);
  const double ptop = prof.pres_at_height(hsfc + upper);
  if (!std::isfinite(pbot) || !std::isfinite(ptop)) return missing("pressure");

  std::vector<double> us, vs;
  if (exact) {
    const auto [ub, vb] = prof.interp_wind(pbot);
    const auto [ut, vt] = prof.interp_wind(ptop);
    if (!std::isfinite(ub) || !std::isfinite(vb) || !std::isfinite(ut) || !std::isfinite(vt))
      return missing("wind");
    us.push_back(ub);
    vs.push_back(vb);
    for (std::size_t i = 0; i < prof.size(); ++i) {
      const double p = prof.pres[i];
      if (!std::isfinite(p) || !std::isfinite(prof.u[i]) || !std::isfinite(prof.v[i])) continue;
      // Strict comparisons keep the interpolated end points from being added twice. Points are
      // joined in index order, so levels must run upward from the surface.
      if (ptop < p && p < pbot) {
        us.push_back(prof.u[i]);
        vs.push_back(prof.v[i]);
      }
    }
    us.push_back(ut);
    vs.push_back(vt);
  } else {
    auto samples = layer_samples(prof, pbot, ptop, dp);
    if (!samples) return std::unexpected(samples.error());
    for (const auto& s : *samples) {
      us.push_back(s.u);
      vs.push_back(s.v);
    }
  }
  // The sum below works on neighbouring pairs, so a single point cannot give a result.
  if (us.size() < 2) return std::unexpected<ParamError>(ParamError::InsufficientData{2, us.size()});

  const auto sru = profile::storm_relative_components(us, stu);
  const auto srv = profile::storm_relative_components(vs, stv);
  double positive = 0.0, negative = 0.0;
  for (std::size_t k = 1; k < sru.size(); ++k) {
    // Cross product of consecutive storm-relative winds, positive when they turn clockwise with
    // height: (0, 10) followed by (10, 10) adds 10 * 10 - 0 * 10 = 100. Positive and negative
    // parts are summed apart, so a layer turning both ways still shows each.
    const double term = sru[k] * srv[k - 1] - sru[k - 1] * srv[k];
    if (term > 0.0) {
      positive += term;
    } else if (term <= 0.0) {
      negative += term;
    }
  }
  return Helicity{positive + negative, positive, negative};
}

// Angle between the shear from the surface to 500 m and the vector from the surface wind to the
// storm motion. Shear (10, 0) with a storm vector of (0, 10) gives 90 degrees.
std::expected<double, ParamError> critical_angle(const Profile& prof, double stu, double stv) {
  if (!has_wind(prof)) return missing("wind");
  if (auto bad = check_arguments({{"stu", stu}, {"stv", stv}})) return *bad;
  const double p500 = prof.pres_at_height(surface_height(prof) + 500.0);
  if (!std::isfinite(p500)) return missing("pressure at 500 m");
  const auto [u5, v5] = prof.interp_wind(p500);
  const auto [us, vs] = prof.interp_wind(surface_pressure(prof));
  if (!std::isfinite(u5) || !std::isfinite(v5) || !std::isfinite(us) || !std::isfinite(vs))
    return missing("wind");
  const double su = u5 - us, sv = v5 - vs;
  const double iu = stu - us, iv = stv - vs;
  const double s_len = std::sqrt(su * su + sv * sv);
  const double i_len = std::sqrt(iu * iu + iv * iv);
  if (s_len < 1e-10 || i_len < 1e-10) return invalid("zero-length vector in critical angle calculation");
  // Rounding can push the cosine of parallel vectors just past 1, where acos would return NaN.
  const double cosine = std::clamp((iu * su + iv * sv) / (i_len * s_len), -1.0, 1.0);
  return std::acos(cosine) * 57.29577951308232;
}

std::expected<CorfidiMotion, ParamError> corfidi_mcs_motion(const Profile& prof) {
  if (!has_wind(prof)) return missing("wind");
  const double ps = surface_pressure(prof);
  // A surface pressure under 850 hPa, as at a high station, becomes the bottom, so the layer never
  // starts below ground.
  auto cloud = mean_wind_npw(prof, std::min(ps, 850.0), 300.0, -1.0, 0.0, 0.0);
  if (!cloud) return std::unexpected(cloud.error());
  const double p15 = prof.pres_at_height(surface_height(prof) + 1500.0);
  if (!std::isfinite(p15)) return missing("pressure at 1.5 km");
  auto low = mean_wind_npw(prof, ps, p15, -1.0, 0.0, 0.0);
  if (!low) return std::unexpected(low.error());
  const Vector up{cloud->u - low->u, cloud->v - low->v};
  // The second vector adds the cloud-layer mean to the first: cloud (30, 10) and low (10, 20) give
  // (20, -10), then (50, 0).
  return CorfidiMotion{up, {cloud->u + up.u, cloud->v + up.v}};
}

std::expected<BunkersMotion, ParamError> non_parcel_bunkers_motion(const Profile& prof) {
  if (!has_wind(prof)) return missing("wind");
  const double p6 = prof.pres_at_height(surface_height(prof) + 6000.0);
  if (!std::isfinite(p6)) return missing("pressure at 6 km");
  const double ps = surface_pressure(prof);
  auto mean = mean_wind_npw(prof, ps, p6, -1.0, 0.0, 0.0);
  auto shear = wind_shear(prof, ps, p6);
  if (!mean) return std::unexpected(mean.error());
  if (!shear) return std::unexpected(shear.error());
  const double len = std::sqrt(shear->u * shear->u + shear->v * shear->v);
  // Without shear there is no direction to deviate from, and the division below would blow up.
  if (len < 1e-10) return invalid("near-zero 0-6 km shear; Bunkers motion undefined");
  const double k = kBunkersDeviationKt / len;
  // The offset is perpendicular to the shear, right of it first and left second. Mean (20, 5) with
  // shear (40, 0) gives about (20, -9.58) and (20, 19.58).
  return BunkersMotion{{mean->u + k * shear->v, mean->v - k * shear->u},
                       {mean->u - k * shear->v, mean->v + k * shear->u}};
}

}  // namespace soundkit::winds
