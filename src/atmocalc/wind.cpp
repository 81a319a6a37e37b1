/*
 * Derives storm motion, storm-relative helicity and bulk shear from wind profiles.
 * bunkers_storm_motion builds three candidates from pressure-weighted layer means, and
 * resolve_grid_storm_motion picks one of them unless the caller supplies a motion.
 * compute_srh_column does not use that path: it works out its own storm motion from depth-weighted
 * means. compute_wind_diagnostics_bundle applies it across a grid in parallel, copying each column
 * into per-thread scratch. The column functions expect levels ordered from the bottom up and do
 * not check this.
 */
#include "atmocalc/wind.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "atmomath/composite.hpp"
#include "core/interrupt.hpp"

namespace atmocalc::calc::wind {

namespace {

using atmomath::composite::interp_at_height;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Linear in height: ends held, first pair with x <= upper.
double at_height(std::span<const double> z, std::span<const double> q, double x) {
  // The profile must not be empty, as both ends are read before anything else.
  const std::size_t n = z.size();
  if (x <= z[0]) return q[0];
  if (x >= z[n - 1]) return q[n - 1];
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (x <= z[i + 1]) {
      const double dz = z[i + 1] - z[i];
      return dz == 0.0 ? q[i] : q[i] + (q[i + 1] - q[i]) * (x - z[i]) / dz;
    }
  }
  // Reached only when a NaN makes the comparisons above false.
  return q[n - 1];
}

// Pressure-weighted mean of q over [bottom, top].
double layer_mean(std::span<const double> p, std::span<const double> q, std::span<const double> z,
                  double bottom, double top) {
  double prev_q = at_height(z, q, bottom);
  double prev_p = at_height(z, p, bottom);
  const double first = prev_q;
  double num = 0.0, den = 0.0;
  // Adds one trapezoid, weighted by the pressure step. Pressure falls with height, so both sums
  // are negative and the signs cancel: 10 at 1000 hPa and 20 at 900 hPa give -1500 / -100 = 15.
  auto add = [&](double qq, double pp) {
    num += 0.5 * (prev_q + qq) * (pp - prev_p);
    den += pp - prev_p;
    prev_q = qq;
    prev_p = pp;
  };
  for (std::size_t i = 0; i < z.size(); ++i) {
    // The bounds are strict because both ends of the layer enter as interpolated points; a level
    // lying on one would only repeat it.
    if (z[i] > bottom && z[i] < top) add(q[i], p[i]);
  }
  add(at_height(z, q, top), at_height(z, p, top));
  // A layer wholly above the profile has the same held pressure at both ends, so there is no
  // weight to divide by and the value at the bottom is returned.
  return std::fabs(den) <= 1e-10 ? first : num / den;
}

}  // namespace

// Returns right mover, left mover and mean wind, in that order; resolve_grid_storm_motion relies
// on these positions. Heights are taken relative to the lowest level, and an empty profile gives
// NaN.
std::array<StormMotion, 3> bunkers_storm_motion(std::span<const double> p, std::span<const double> u,
                                                std::span<const double> v, std::span<const double> z) {
  if (z.empty()) return {StormMotion{kNaN, kNaN}, StormMotion{kNaN, kNaN}, StormMotion{kNaN, kNaN}};
  const double z0 = z[0];
  const StormMotion mean{layer_mean(p, u, z, z0, z0 + 6000.0), layer_mean(p, v, z, z0, z0 + 6000.0)};
  // The shear is the mean wind of the top 500 m of the 6 km layer minus that of its lowest 500 m.
  const double su = layer_mean(p, u, z, z0 + 5500.0, z0 + 6000.0) - layer_mean(p, u, z, z0, z0 + 500.0);
  const double sv = layer_mean(p, v, z, z0 + 5500.0, z0 + 6000.0) - layer_mean(p, v, z, z0, z0 + 500.0);
  const double s = std::sqrt(su * su + sv * sv);
  // Without shear there is no direction to deviate in, and the division below would be by zero.
  if (s < 1e-10) return {mean, mean, mean};
  // Turns the shear 90 degrees clockwise and scales it to 7.5 m/s. Shear of (10, 0) gives (0,
  // -7.5), so the right mover goes south of the mean wind and the left mover north.
  const double du = 7.5 * sv / s, dv = -7.5 * su / s;
  return {StormMotion{mean.u + du, mean.v + dv}, StormMotion{mean.u - du, mean.v - dv}, mean};
}

StormMotion resolve_grid_storm_motion(std::span<const double> pressure_pa, std::span<const double> heights,
                                      std::span<const double> u, std::span<const double> v,
                                      std::optional<double> storm_u, std::optional<double> storm_v,
                                      plumekit::StormMotionType type) {
  std::vector<double> scratch;
  return resolve_grid_storm_motion(pressure_pa, heights, u, v, storm_u, storm_v, type, scratch);
}

StormMotion resolve_grid_storm_motion(std::span<const double> pressure_pa, std::span<const double> heights,
                                      std::span<const double> u, std::span<const double> v,
                                      std::optional<double> storm_u, std::optional<double> storm_v,
                                      plumekit::StormMotionType type, std::vector<double>& p_hpa) {
  // A motion from the caller wins over `type`, but only with both components; `p_hpa` is then left
  // untouched.
  if (storm_u && storm_v) return {*storm_u, *storm_v};
  p_hpa.resize(pressure_pa.size());
  for (std::size_t i = 0; i < p_hpa.size(); ++i) p_hpa[i] = pressure_pa[i] / 100.0;
  const auto m = bunkers_storm_motion(p_hpa, u, v, heights);
  switch (type) {
    case plumekit::StormMotionType::LeftMoving:
      return m[1];
    case plumekit::StormMotionType::MeanWind:
      return m[2];
    // Any other type gets the right mover, including UserDefined when a component is absent.
    default:
      return m[0];
  }
}

// Sums the helicity from the lowest level up to `depth`; a profile of fewer than two levels gives
// 0. Winds that turn clockwise with height count as positive: storm-relative (0, 10) followed by
// (10, 0) adds 100.
double compute_srh_column(std::span<const double> z, std::span<const double> u, std::span<const double> v,
                          double depth) {
  const std::size_t n = z.size();
  if (n < 2) return 0.0;
  double w = 0.0, su = 0.0, sv = 0.0;
  for (std::size_t k = 0; k + 1 < n && z[k] < 6000.0; ++k) {
    // A layer crossing 6000 m is weighted by the part below it: one from 5500 to 6500 m counts as
    // 500 m.
    const double d = std::min(z[k + 1], 6000.0) - z[k];
    if (!(d > 0.0)) continue;
    w += d;
    su += d * 0.5 * (u[k] + u[k + 1]);
    sv += d * 0.5 * (v[k] + v[k + 1]);
  }
  // No depth was gathered, for instance because the lowest level is already at 6000 m, so there is
  // no mean wind to work with.
  if (!(w > 0.0)) return 0.0;
  const double mu = su / w, mv = sv / w;
  const double shu = interp_at_height(z, u, 6000.0) - u[0];
  const double shv = interp_at_height(z, v, 6000.0) - v[0];
  const double s = std::sqrt(shu * shu + shv * shv);
  double cu = mu, cv = mv;
  // With weaker shear the direction means little, so the storm is taken to move with the mean
  // wind.
  if (s > 0.1) {
    cu = mu + 7.5 * shv / s;
    cv = mv - 7.5 * shu / s;
  }
  double srh = 0.0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    // Written as a negation so that a NaN height ends the sum too.
    if (!(z[k] < depth)) break;
    const double t = std::min(z[k + 1], depth);
    if (!(z[k] < t)) continue;
    double u2 = u[k + 1], v2 = v[k + 1];
    // The layer reaches past `depth`, so its upper wind is interpolated: levels at 800 and 1200 m
    // with a depth of 1000 m give f = 0.5.
    if (!(z[k + 1] <= t)) {
      const double f = (t - z[k]) / (z[k + 1] - z[k]);
      u2 = u[k] + (u[k + 1] - u[k]) * f;
      v2 = v[k] + (v[k + 1] - v[k]) * f;
    }
    srh += (u2 - cu) * (v[k] - cv) - (u[k] - cu) * (v2 - cv);
  }
  return srh;
}

WindDiagnosticsBundle compute_wind_diagnostics_bundle(std::span<const double> u, std::span<const double> v,
                                                      std::span<const double> z, std::size_t nx,
                                                      std::size_t ny, std::size_t nz) {
  const std::size_t n = nx * ny;
  WindDiagnosticsBundle out{std::vector<double>(n, kNaN), std::vector<double>(n, kNaN),
                            std::vector<double>(n, kNaN)};
  // Inputs that are too short are not reported as an error; the three fields stay NaN.
  if (u.size() < n * nz || v.size() < n * nz || z.size() < n * nz) return out;
  struct Scratch {
    std::vector<double> z, u, v;
  };
  tbb::enumerable_thread_specific<Scratch> scratch;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& r) {
        corvane_core::stop_if_interrupted();
        Scratch& s = scratch.local();
        for (std::size_t c = r.begin(); c != r.end(); ++c) {
          s.z.resize(nz);
          s.u.resize(nz);
          s.v.resize(nz);
          for (std::size_t k = 0; k < nz; ++k) {
            s.z[k] = z[c + k * n];
            s.u[k] = u[c + k * n];
            s.v[k] = v[c + k * n];
          }
          // Top-down columns are turned over, winds together with heights, because the helicity
          // sum starts at the lowest level.
          if (nz > 1 && s.z[0] > s.z[nz - 1]) {
            std::reverse(s.z.begin(), s.z.end());
            std::reverse(s.u.begin(), s.u.end());
            std::reverse(s.v.begin(), s.v.end());
          }
          // Heights have to count from the ground: the depths are compared with them directly,
          // without adding the lowest level as bunkers_storm_motion does.
          out.srh_01km[c] = compute_srh_column(s.z, s.u, s.v, 1000.0);
          out.srh_03km[c] = compute_srh_column(s.z, s.u, s.v, 3000.0);
          const double du = interp_at_height(s.z, s.u, 6000.0) - interp_at_height(s.z, s.u, 0.0);
          const double dv = interp_at_height(s.z, s.v, 6000.0) - interp_at_height(s.z, s.v, 0.0);
          out.shear_06km[c] = std::sqrt(du * du + dv * dv);
        }
      });
  return out;
}

}  // namespace atmocalc::calc::wind
