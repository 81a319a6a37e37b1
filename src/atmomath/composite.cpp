/*
 * Reduces model grids to one value per point, and takes horizontal gradients of 2-D fields. The
 * grid routines for CAPE, shear and helicity copy one point's levels out of the volumes into
 * buffers kept per worker thread, put them bottom first, and pass them to a single-column
 * calculation. That order matters because the interpolation and the layer sums walk upward from
 * index 0. The gradient functions read the field in place, and advection combines both gradients
 * with the wind. Only the gradients compare the field's length with the grid; the column routines
 * index by nx, ny and nz as given.
 */
#include "atmomath/composite.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "atmomath/thermo.hpp"
#include "core/interrupt.hpp"

namespace atmomath::composite {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Columns per task: large enough to amortise scheduling, small enough to balance uneven columns.
constexpr std::size_t kColumnGrain = 64;

// One instance per worker thread, reused for every point the thread handles, so that a column
// normally costs no allocation. Nothing carries over between points: the vectors are cleared
// before each column, and cape_cin_core refills the parts of the workspace it reads.
struct ColumnScratch {
  std::vector<double> p, t, td, h;
  thermo::CapeWorkspace work;
};

// The stride is the number of points in one level, so point + k * stride stays on the same point
// while k climbs. With 6 points per level, point 2 is read at 2, 8, 14 and so on. The previous
// content of the output is overwritten, and the stored order is kept.
void gather(std::span<const double> volume, std::size_t stride, std::size_t nz, std::size_t point,
            std::vector<double>& out) {
  out.resize(nz);
  for (std::size_t k = 0; k < nz; ++k) out[k] = volume[point + k * stride];
}

// Level pressures of the columns in hPa, in stored order: one profile shared by every point (nz
// values, isobaric levels; converted and tested for order once) or one per point (nx*ny*nz values).
// With one point both readings coincide.
class ColumnPressures {
 public:
  ColumnPressures(std::span<const double> pressure_pa, std::size_t npts, std::size_t nz)
      : pa_(pressure_pa), npts_(npts), nz_(nz), shared_(pressure_pa.size() == nz) {
    // The size alone decides the layout: exactly nz values mean a shared profile, and any other
    // size is read as one value per point. In that second case levels_ stays empty and at()
    // converts on each call.
    if (!shared_) return;
    levels_.resize(nz);
    for (std::size_t k = 0; k < nz; ++k) levels_[k] = pressure_pa[k] / 100.0;
    // Only the two end levels are compared, so the profile is taken to be monotonic. A single
    // level, or NaN at either end, counts as bottom first.
    shared_top_first_ = nz > 1 && levels_[nz - 1] > levels_[0];
  }
  double at(std::size_t pt, std::size_t k) const {
    return shared_ ? levels_[k] : pa_[pt + k * npts_] / 100.0;
  }
  // Whether the point's column is stored top level first.
  bool top_first(std::size_t pt) const {
    if (shared_) return shared_top_first_;
    return nz_ > 1 && at(pt, nz_ - 1) > at(pt, 0);
  }

 private:
  std::span<const double> pa_;
  std::size_t npts_, nz_;
  bool shared_;
  bool shared_top_first_ = false;
  std::vector<double> levels_;
};

// Wind columns, bottom first.
struct WindColumn {
  std::vector<double> z, u, v;
  void load(std::span<const double> zv, std::span<const double> uv, std::span<const double> vv,
            std::size_t stride, std::size_t nz, std::size_t point) {
    gather(zv, stride, nz, point, z);
    gather(uv, stride, nz, point, u);
    gather(vv, stride, nz, point, v);
    // The end heights of each column decide its order, and the three vectors must turn together or
    // winds would be paired with the wrong heights. A NaN at either end leaves the stored order.
    if (nz > 1 && z[0] > z[nz - 1]) {
      std::reverse(z.begin(), z.end());
      std::reverse(u.begin(), u.end());
      std::reverse(v.begin(), v.end());
    }
  }
};

}  // namespace

std::vector<double> extract_column(std::span<const double> volume, std::size_t nz, std::size_t ny,
                                   std::size_t nx, std::size_t j, std::size_t i) {
  std::vector<double> out;
  gather(volume, nx * ny, nz, j * nx + i, out);
  return out;
}

// Linear interpolation in a column whose heights ascend, held constant beyond both ends. With
// heights 0, 1000, 2000 and values 0, 10, 30, x = 1500 gives 10 + 20 * 500 / 1000 = 20. An empty
// column gives NaN.
double interp_at_height(std::span<const double> z, std::span<const double> v, double x) {
  const std::size_t n = z.size();
  if (n == 0) return kNaN;
  if (x <= z[0]) return v[0];
  if (x >= z[n - 1]) return v[n - 1];
  for (std::size_t i = 1; i < n; ++i) {
    // An exact hit on a level is taken by the stretch below it, so two equal heights in an
    // ascending column never lead to a division by zero here.
    if (z[i - 1] <= x && x <= z[i]) return v[i - 1] + (v[i] - v[i - 1]) * (x - z[i - 1]) / (z[i] - z[i - 1]);
  }
  return v[n - 1];
}

CapeCinGrids compute_cape_cin(std::span<const double> pressure_pa, std::span<const double> temperature_c,
                              std::span<const double> qvapor_kgkg, std::span<const double> height_agl_m,
                              std::span<const double> psfc_pa, std::span<const double> t2_k,
                              std::span<const double> q2_kgkg, std::size_t nx, std::size_t ny, std::size_t nz,
                              std::string_view parcel, std::optional<double> top_m) {
  const std::size_t npts = nx * ny;
  // Built once before the parallel loop and only read inside it, so the workers can share it
  // without locking.
  const ColumnPressures pressures(pressure_pa, npts, nz);
  CapeCinGrids out{std::vector<double>(npts), std::vector<double>(npts), std::vector<double>(npts),
                   std::vector<double>(npts)};
  tbb::enumerable_thread_specific<ColumnScratch> scratch;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, npts, kColumnGrain), [&](const tbb::blocked_range<std::size_t>& r) {
        corvane_core::stop_if_interrupted();
        ColumnScratch& s = scratch.local();
        s.work.reserve(nz);
        for (auto* v : {&s.p, &s.t, &s.td, &s.h}) v->reserve(nz);
        for (std::size_t pt = r.begin(); pt != r.end(); ++pt) {
          // The units matter beyond this loop: cape_cin_core takes a surface pressure above 2000
          // as Pa and a surface temperature above 150 as kelvin, then applies that reading to the
          // whole column. Surface and levels must therefore both arrive in hPa and degrees
          // Celsius.
          const double ps = psfc_pa[pt] / 100.0;
          const double ts = t2_k[pt] - 273.15;
          const double ds =
              thermo::dewpoint_from_mixing_ratio(ps, q2_kgkg[pt], thermo::kCapeMixingRatioFloor);
          // Bottom first, and only the levels above the ground: values a model extrapolates below the
          // surface would otherwise follow the surface level and fold the column back on itself.
          const bool top_first = pressures.top_first(pt);
          s.p.clear();
          s.t.clear();
          s.td.clear();
          s.h.clear();
          // Every parcel starts from the surface (the mixed layer and the most-unstable search
          // include it) and crosses every level above it: without one of those values the point
          // has no CAPE, CIN, LCL or LFC, not those of the values that are left.
          bool whole = std::isfinite(ps) && std::isfinite(ts) && std::isfinite(ds);
          // The walk goes upward whichever way the column is stored, and ends at the first missing
          // value because the point is then already lost.
          for (std::size_t kk = 0; whole && kk < nz; ++kk) {
            const std::size_t k = top_first ? nz - 1 - kk : kk;
            const double p = pressures.at(pt, k);
            // Written as a negation so that NaN enters this branch too. With a surface at 950 hPa
            // and levels at 1000, 925 and 850, the first is skipped and the column starts at 925;
            // a level exactly at surface pressure is also skipped, since the surface values
            // already stand for it.
            if (!(p < ps)) {
              whole = !std::isnan(p);  // a level of unknown pressure may be above the ground
              continue;
            }
            const std::size_t idx = pt + k * npts;
            s.p.push_back(p);
            s.t.push_back(temperature_c[idx]);
            s.td.push_back(
                thermo::dewpoint_from_mixing_ratio(p, qvapor_kgkg[idx], thermo::kCapeMixingRatioFloor));
            s.h.push_back(height_agl_m[idx]);
            whole = std::isfinite(s.t.back()) && std::isfinite(s.td.back()) && std::isfinite(s.h.back());
          }
          if (!whole || s.p.empty()) {  // an input without a value, or nothing above the ground
            out.cape[pt] = out.cin[pt] = out.lcl_m[pt] = out.lfc_m[pt] = kNaN;
            continue;
          }
          // The two constants are the mixed-layer depth and the most-unstable search depth, in
          // hPa. The surface is passed separately, and cape_cin_core puts it in front of the
          // levels at height 0.
          const auto res =
              thermo::cape_cin_core(s.p, s.t, s.td, ps, ts, ds, 100.0, 300.0, s.h, parcel, top_m, s.work);
          out.cape[pt] = res.cape;
          out.cin[pt] = res.cin;
          out.lcl_m[pt] = res.lcl_m;
          out.lfc_m[pt] = res.lfc_m;
        }
      });
  return out;
}

// Magnitude of the wind difference between two heights, so a difference of 3 and 4 in the
// components gives 5. A height outside the column takes the wind of the nearest end level, because
// interp_at_height does not extrapolate.
std::vector<double> compute_shear(std::span<const double> u, std::span<const double> v,
                                  std::span<const double> z, std::size_t nx, std::size_t ny, std::size_t nz,
                                  double bottom_m, double top_m) {
  const std::size_t npts = nx * ny;
  std::vector<double> out(npts);
  tbb::enumerable_thread_specific<WindColumn> scratch;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, npts, 256), [&](const tbb::blocked_range<std::size_t>& r) {
        corvane_core::stop_if_interrupted();
        WindColumn& c = scratch.local();
        for (std::size_t pt = r.begin(); pt != r.end(); ++pt) {
          c.load(z, u, v, npts, nz, pt);
          const double du = interp_at_height(c.z, c.u, top_m) - interp_at_height(c.z, c.u, bottom_m);
          const double dv = interp_at_height(c.z, c.v, top_m) - interp_at_height(c.z, c.v, bottom_m);
          out[pt] = std::sqrt(du * du + dv * dv);
        }
      });
  return out;
}

std::vector<double> compute_srh_hemispheric(std::span<const double> u, std::span<const double> v,
                                            std::span<const double> z, std::span<const double> lat_deg,
                                            std::size_t nx, std::size_t ny, std::size_t nz, double depth_m) {
  const std::size_t npts = nx * ny;
  std::vector<double> out(npts);
  tbb::enumerable_thread_specific<WindColumn> scratch;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, npts, 256),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      corvane_core::stop_if_interrupted();
                      WindColumn& c = scratch.local();
                      for (std::size_t pt = r.begin(); pt != r.end(); ++pt) {
                        c.load(z, u, v, npts, nz, pt);
                        const double lat = lat_deg[pt];
                        // Southern columns use the left-moving storm and a reversed sign, so that
                        // the turning favoured in each hemisphere counts as positive. A latitude
                        // of zero or NaN takes the northern branch.
                        if (std::isfinite(lat) && lat < 0.0) {
                          out[pt] = -compute_srh_column_for_motion(c.z, c.u, c.v, depth_m, true);
                        } else {
                          out[pt] = compute_srh_column_for_motion(c.z, c.u, c.v, depth_m, false);
                        }
                      }
                    });
  return out;
}

// Storm-relative helicity from the lowest level up to depth_m, in three steps: a mean wind below
// 6000 m, a storm motion set off from it at right angles to the shear, and a sum over the layers.
// Heights must ascend. Fewer than two levels, or no layer of positive thickness below 6000 m,
// gives 0 rather than NaN.
double compute_srh_column_for_motion(std::span<const double> z, std::span<const double> u,
                                     std::span<const double> v, double depth_m, bool left_mover) {
  const std::size_t n = z.size();
  if (n < 2) return 0.0;
  double sum_d = 0.0, sum_u = 0.0, sum_v = 0.0;
  for (std::size_t i = 0; i + 1 < n && z[i] < 6000.0; ++i) {
    // Thickness is the weight of each layer, cut at 6000 m: a layer from 5000 to 7000 m weighs
    // 1000. If the upper height is NaN the layer is taken to reach 6000 m, and the loop then ends
    // because NaN fails its condition.
    const double upper = std::isnan(z[i + 1]) ? 6000.0 : std::min(z[i + 1], 6000.0);
    const double d = upper - z[i];
    if (!(d > 0.0)) continue;
    sum_d += d;
    sum_u += d * (u[i] + u[i + 1]) / 2.0;
    sum_v += d * (v[i] + v[i + 1]) / 2.0;
  }
  if (!(sum_d > 0.0)) return 0.0;
  const double mean_u = sum_u / sum_d;
  const double mean_v = sum_v / sum_d;
  const double du = interp_at_height(z, u, 6000.0) - u[0];
  const double dv = interp_at_height(z, v, 6000.0) - v[0];
  const double m = std::sqrt(du * du + dv * dv);
  double cu = mean_u, cv = mean_v;
  // With almost no shear its direction means nothing and dividing by m could blow up, so the storm
  // then moves with the mean wind.
  if (m > 0.1) {
    if (left_mover) {
      // The offset is 7.5 to the left of the shear vector, and the other branch mirrors it. For du
      // = 20 and dv = 0, the left mover gains 7.5 in v and the right mover loses 7.5.
      cu = mean_u - 7.5 * dv / m;
      cv = mean_v + 7.5 * du / m;
    } else {
      cu = mean_u + 7.5 * dv / m;
      cv = mean_v - 7.5 * du / m;
    }
  }
  double srh = 0.0;
  for (std::size_t j = 0; j + 1 < n && z[j] < depth_m; ++j) {
    const double top = std::isnan(z[j + 1]) ? depth_m : std::min(depth_m, z[j + 1]);
    if (!(top > z[j])) continue;
    double ut = u[j + 1], vt = v[j + 1];
    // The layer crossing depth_m counts only up to it, with the wind interpolated there. For a
    // depth of 1000 between levels at 800 and 1200, f is 0.5.
    if (z[j + 1] > top) {
      const double f = (top - z[j]) / (z[j + 1] - z[j]);
      ut = u[j] + (u[j + 1] - u[j]) * f;
      vt = v[j] + (v[j + 1] - v[j]) * f;
    }
    // Cross product of the storm-relative winds at the layer's two ends, positive when the wind
    // veers with height: with a storm at rest, (0, 10) below and (10, 0) above add 100.
    srh += (ut - cu) * (v[j] - cv) - (u[j] - cu) * (vt - cv);
  }
  return srh;
}

}  // namespace atmomath::composite

namespace atmomath::dynamics {

namespace {

// Derivative along a line of n values at stride `stride` starting at `base`.
void derive_line(std::span<const double> f, std::size_t base, std::size_t stride, std::size_t n, double d,
                 std::span<double> out) {
  if (n == 1) {
    out[base] = 0.0;
    return;
  }
  // Two values allow only one slope, so both ends share it; the three-point formulas below would
  // read outside the line.
  if (n == 2) {
    const double g = (f[base + stride] - f[base]) / d;
    out[base] = g;
    out[base + stride] = g;
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = base + i * stride;
    if (i == 0) {
      // One-sided three-point formula, which keeps the edges second-order accurate like the
      // centred interior. For values 0, 1, 4 at spacing 1 it gives 0 here and 4 at the far end,
      // the exact slopes of x squared.
      out[at] = (-3.0 * f[at] + 4.0 * f[at + stride] - f[at + 2 * stride]) / (2.0 * d);
    } else if (i == n - 1) {
      out[at] = (3.0 * f[at] - 4.0 * f[at - stride] + f[at - 2 * stride]) / (2.0 * d);
    } else {
      out[at] = (f[at + stride] - f[at - stride]) / (2.0 * d);
    }
  }
}

}  // namespace

std::vector<double> gradient_x(std::span<const double> f, std::size_t nx, std::size_t ny, double dx) {
  std::vector<double> out(nx * ny);
  // A field too short for the grid yields all NaN instead of a read past its end; surplus values
  // are ignored.
  if (f.size() < nx * ny) {
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
    return out;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ny, 16),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t j = r.begin(); j != r.end(); ++j)
                        derive_line(f, j * nx, 1, nx, dx, out);
                    });
  return out;
}

std::vector<double> gradient_y(std::span<const double> f, std::size_t nx, std::size_t ny, double dy) {
  std::vector<double> out(nx * ny);
  if (f.size() < nx * ny) {
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
    return out;
  }
  // Row by row: row j needs rows j-1..j+1 (or the one-sided neighbours at the edges).
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ny, 16),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t j = r.begin(); j != r.end(); ++j) {
                        for (std::size_t i = 0; i < nx; ++i) {
                          const std::size_t at = j * nx + i;
                          // The same cases as derive_line, with neighbours a whole row (nx values)
                          // apart. They are spelled out per point so that each task writes only
                          // its own rows and memory is walked in storage order.
                          if (ny == 1) {
                            out[at] = 0.0;
                          } else if (ny == 2) {
                            out[at] = (f[nx + i] - f[i]) / dy;
                          } else if (j == 0) {
                            out[at] = (-3.0 * f[at] + 4.0 * f[at + nx] - f[at + 2 * nx]) / (2.0 * dy);
                          } else if (j == ny - 1) {
                            out[at] = (3.0 * f[at] - 4.0 * f[at - nx] + f[at - 2 * nx]) / (2.0 * dy);
                          } else {
                            out[at] = (f[at + nx] - f[at - nx]) / (2.0 * dy);
                          }
                        }
                      }
                    });
  return out;
}

// Minus the wind times the gradient, so flow from higher towards lower values comes out positive:
// u = 5 with a gradient of -0.002 along x adds 0.01.
std::vector<double> advection(std::span<const double> s, std::span<const double> u, std::span<const double> v,
                              std::size_t nx, std::size_t ny, double dx, double dy) {
  const std::vector<double> a = gradient_x(s, nx, ny, dx);
  const std::vector<double> b = gradient_y(s, nx, ny, dy);
  // Points beyond the shorter wind component keep the NaN that the output starts with.
  const std::size_t n = std::min({a.size(), u.size(), v.size()});
  std::vector<double> out(a.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t k = 0; k < n; ++k) out[k] = -u[k] * a[k] - v[k] * b[k];
  return out;
}

}  // namespace atmomath::dynamics
