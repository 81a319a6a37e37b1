/*
 * Turns model volumes and surface fields into maps of derived quantities: DCAPE, lifted index,
 * wind shear, SRH, lapse rates, temperature advection, EHI and a set of 2 m values. The compute
 * functions check their inputs first and return a CalcError before any result is built. The column
 * kernels then gather the levels above the ground at one grid point into scratch owned by the
 * running thread, and write one value to that point's slot, so points can run in parallel in any
 * order. Volumes are flat arrays read as point + level * points. Missing data travels as NaN, and
 * a column whose levels cannot be placed gives NaN.
 */
#include "calc/derived.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "atmocalc/atmo.hpp"
#include "atmomath/composite.hpp"
#include "atmomath/thermo.hpp"
#include "core/interrupt.hpp"

namespace corvane_calc::derived {

namespace thermo = atmomath::thermo;
namespace composite = atmomath::composite;
using detail::check_len;

namespace {

// The "no value" marker of the maps. It fails every ordered comparison, so the tests below are
// phrased to let it fall on the intended side.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Buffers one thread reuses from point to point. They are resized, not reallocated, once they have
// grown to the largest column, and `surface_column` leaves p, t and td at one common length.
struct Column {
  std::vector<double> p, t, td, h, descent_p, descent_t;
};

// Whether a level of pressure `p` lies above the ground of surface pressure `psfc` (same units). A
// missing surface pressure places no level above the ground.
bool above_ground(double p, double psfc) { return p < psfc; }

// Surface-first column of pressure (hPa), temperature and dewpoint (mixing-ratio floor 0), and the
// height above ground when `with_height`. Only the levels above the ground follow the surface: values
// a model extrapolates below it are not data. False when a level's pressure has no value: whether it
// lies above the ground, and where, is unknown, and so is every value of the column.
bool surface_column(const VolumeInputs& vol, const SurfaceInputs& sfc, std::size_t npts, std::size_t pt,
                    Column& c, bool with_height = false) {
  // The pressures are loaded in full first, then the columns are packed in place. The write
  // position `kept` never passes the read position k + 1, so no pressure is overwritten before it
  // is read. With a surface at 1000 hPa and levels at 1010, 990 and 950, the 1010 level is dropped
  // and c.p ends as 1000, 990, 950.
  const std::size_t nz = vol.nz;
  column_with_surface_hpa(vol.pressure_pa, sfc.psfc_pa, npts, nz, pt, c.p);
  c.t.resize(nz + 1);
  c.td.resize(nz + 1);
  // Without heights the array is emptied, so a column left by an earlier point cannot be mistaken
  // for this one's.
  c.h.resize(with_height ? nz + 1 : 0);
  c.t[0] = sfc.t2_k[pt] - 273.15;
  c.td[0] = thermo::dewpoint_from_mixing_ratio(c.p[0], sfc.q2_kgkg[pt], 0.0);
  if (with_height) c.h[0] = 0.0;
  std::size_t kept = 1;
  bool placed = true;
  for (std::size_t k = 0; k < nz; ++k) {
    const double p = c.p[k + 1];
    // Once false it stays false. The loop still runs on, because the caller alone decides what an
    // unplaced column means.
    placed = placed && !std::isnan(p);
    // The test is strict, so a level exactly at the surface pressure is dropped too: the surface
    // entry already stands there. With a NaN surface pressure nothing passes and the column is the
    // surface entry alone.
    if (!above_ground(p, c.p[0])) continue;
    const std::size_t idx = pt + k * npts;
    c.p[kept] = p;
    c.t[kept] = vol.temperature_c[idx];
    c.td[kept] = thermo::dewpoint_from_mixing_ratio(p, vol.qvapor_kgkg[idx], 0.0);
    if (with_height) c.h[kept] = vol.height_agl_m[idx];
    ++kept;
  }
  // Trimming to `kept` removes the leftovers behind the packed part. The thermo routines take
  // these arrays as parallel and work on their full length.
  c.p.resize(kept);
  c.t.resize(kept);
  c.td.resize(kept);
  if (with_height) c.h.resize(kept);
  return placed;
}

// The ground data is optional, and its arrays are checked only when present. The loaders below
// index without bounds checks and rely on this having passed.
std::expected<void, CalcError> check_wind(const WindVolumeInputs& in) {
  const std::size_t cells = in.nx * in.ny * in.nz;
  if (auto r = check_len("u_3d_ms", in.u_3d_ms.size(), cells); !r) return r;
  if (auto r = check_len("v_3d_ms", in.v_3d_ms.size(), cells); !r) return r;
  if (auto r = check_len("height_agl_3d_m", in.height_agl_3d_m.size(), cells); !r) return r;
  if (!in.ground) return {};
  const std::size_t points = in.nx * in.ny;
  const WindGround& g = *in.ground;
  // Pressure comes in two shapes: nz values shared by all points, or one value per cell. Only a
  // length other than nz has to match the full volume.
  if (g.pressure_pa.size() != in.nz) {
    if (auto r = check_len("pressure_pa", g.pressure_pa.size(), cells); !r) return r;
  }
  if (auto r = check_len("psfc_pa", g.psfc_pa.size(), points); !r) return r;
  if (auto r = check_len("u10_ms", g.u10_ms.size(), points); !r) return r;
  return check_len("v10_ms", g.v10_ms.size(), points);
}

// A wind column from the ground up: the 10 m wind at 10 m, then every level above the surface whose
// height rises over the point below it, in order of falling pressure. `placed` is false when a level
// has no pressure or, above the ground, no height: where its wind belongs is unknown, and leaving
// it out would join the winds on either side as if it were not there.
struct GroundWindColumn {
  // Parallel arrays with the 10 m wind at index 0. `load` keeps z strictly rising, so no two
  // neighbouring heights are equal and an interpolation between them has a thickness to divide by.
  std::vector<double> z, u, v;
  bool placed = true;
  void load(const WindVolumeInputs& in, std::size_t pt) {
    const WindGround& g = *in.ground;
    const std::size_t npts = in.nx * in.ny;
    const std::size_t nz = in.nz;
    const bool shared = g.pressure_pa.size() == nz;
    const auto p_at = [&](std::size_t k) { return shared ? g.pressure_pa[k] : g.pressure_pa[pt + k * npts]; };
    // A higher pressure at the last index than at the first means the volume is stored from the
    // top down, and the loop then walks it backwards. The height test below needs this order:
    // starting from the top, the first level would shut out all the lower ones.
    const bool top_first = nz > 1 && p_at(nz - 1) > p_at(0);
    // Assigning a single element discards the previous point's column but keeps the capacity.
    z.assign(1, 10.0);
    u.assign(1, g.u10_ms[pt]);
    v.assign(1, g.v10_ms[pt]);
    const double psfc = g.psfc_pa[pt];
    placed = true;
    for (std::size_t kk = 0; kk < nz; ++kk) {
      const std::size_t k = top_first ? nz - 1 - kk : kk;
      placed = placed && !std::isnan(p_at(k));
      if (!above_ground(p_at(k), psfc)) continue;
      const std::size_t idx = pt + k * npts;
      const double h = in.height_agl_3d_m[idx];
      placed = placed && !std::isnan(h);
      // Drops levels at or under the last accepted height, and NaN heights as well, since the
      // negated test is true for them. Heights of 8, 40 and 120 m give a column of 10, 40 and 120
      // m.
      if (!(h > z.back())) continue;
      z.push_back(h);
      u.push_back(in.u_3d_ms[idx]);
      v.push_back(in.v_3d_ms[idx]);
    }
  }
};

// One value per point from its column of winds above ground; NaN where the column holds fewer than
// two levels or a level it cannot place.
template <typename F>
std::vector<double> per_ground_column(const WindVolumeInputs& in, F&& value) {
  const std::size_t npts = in.nx * in.ny;
  std::vector<double> out(npts);
  // One column per thread, so `load` needs no lock. The output needs none either, because each
  // point writes its own element.
  tbb::enumerable_thread_specific<GroundWindColumn> scratch;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, npts, 256), [&](const tbb::blocked_range<std::size_t>& r) {
    corvane_core::stop_if_interrupted();
    GroundWindColumn& c = scratch.local();
    for (std::size_t pt = r.begin(); pt != r.end(); ++pt) {
      c.load(in, pt);
      // `value` is called only for a placed column of two or more levels, so it may read index 0
      // and interpolate without testing again. A NaN surface pressure ends here too: it leaves
      // just the 10 m wind.
      out[pt] = !c.placed || c.z.size() < 2 ? kNaN : value(c, pt);
    }
  });
  return out;
}

// Length of the vector difference between the wind at `top_m` and the 10 m wind, not the
// difference of the two speeds. With (5, 0) m/s at 10 m and (20, 20) m/s at the top, du is 15, dv
// is 20 and the shear 25 m/s.
std::vector<double> ground_shear(const WindVolumeInputs& in, double top_m) {
  return per_ground_column(in, [top_m](const GroundWindColumn& c, std::size_t) {
    const double du = composite::interp_at_height(c.z, c.u, top_m) - c.u[0];
    const double dv = composite::interp_at_height(c.z, c.v, top_m) - c.v[0];
    return std::sqrt(du * du + dv * dv);
  });
}

std::vector<double> ground_srh(const WindVolumeInputs& in, std::span<const double> lat, double depth_m) {
  return per_ground_column(in, [lat, depth_m](const GroundWindColumn& c, std::size_t pt) {
    // A latitude without a value, and the equator itself, count as northern. The flag goes into
    // the column routine and also flips the sign of its result, so -150 at 30 degrees south is
    // reported as 150. Both uses have to change together.
    const bool southern = std::isfinite(lat[pt]) && lat[pt] < 0.0;
    const double srh = composite::compute_srh_column_for_motion(c.z, c.u, c.v, depth_m, southern);
    return southern ? -srh : srh;
  });
}

// x where positive, else 0; no value stays no value (a comparison with NaN would pick the 0).
double positive_or_zero(double x) {
  return std::isnan(x) ? x : (x > 0.0 ? x : 0.0);
}

// x held to [0, 100]; no value stays no value (std::max(0.0, NaN) is 0).
double percent_or_nan(double x) {
  return std::isnan(x) ? x : std::min(100.0, std::max(0.0, x));
}

// Runs f once for each index, in blocks spread over threads. f may write only to elements of its
// own index, as there is no locking.
template <typename F>
void for_points(std::size_t n, std::size_t grain, F&& f) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      corvane_core::stop_if_interrupted();
                      for (std::size_t k = r.begin(); k != r.end(); ++k) f(k);
                    });
}

}  // namespace

// Puts the surface at index 0 and level k at index k + 1, converted from Pa to hPa. It filters
// nothing, so levels under the ground are still in the result. With a stride of 100, point 7 and k
// = 2, element 207 lands in out[3], and 85000 Pa becomes 850. Lengths are not checked here.
void column_with_surface_hpa(std::span<const double> pressure_pa, std::span<const double> psfc_pa,
                             std::size_t stride, std::size_t nz, std::size_t point,
                             std::vector<double>& out) {
  out.resize(nz + 1);
  out[0] = psfc_pa[point] / 100.0;
  for (std::size_t k = 0; k < nz; ++k) out[k + 1] = pressure_pa[point + k * stride] / 100.0;
}

std::expected<std::vector<double>, CalcError> compute_dcape(std::size_t nx, std::size_t ny,
                                                            const VolumeInputs& vol,
                                                            const SurfaceInputs& sfc) {
  if (auto r = detail::check_volume(nx, ny, vol, false); !r) return std::unexpected(r.error());
  if (auto r = detail::check_surface(nx, ny, sfc); !r) return std::unexpected(r.error());
  const std::size_t npts = nx * ny;
  std::vector<double> out(npts);
  tbb::enumerable_thread_specific<Column> scratch;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, npts, 64), [&](const tbb::blocked_range<std::size_t>& r) {
        corvane_core::stop_if_interrupted();
        Column& c = scratch.local();
        for (std::size_t pt = r.begin(); pt != r.end(); ++pt) {
          // A column of the surface alone has no layer to descend through and gives NaN, unlike a
          // full column without a start layer, which gives 0.
          bool finite = surface_column(vol, sfc, npts, pt, c, true) && c.p.size() > 1;
          // A single non-finite value anywhere in the column is enough for NaN. This has to be
          // settled before the result is floored, since std::max(0.0, NaN) is 0 and would pass
          // missing data off as no downdraft energy.
          for (std::size_t k = 0; finite && k < c.p.size(); ++k) {
            finite = std::isfinite(c.p[k]) && std::isfinite(c.t[k]) && std::isfinite(c.td[k]) &&
                     std::isfinite(c.h[k]);
          }
          // A parcel warmer than its surroundings all the way down has no downdraft energy: 0, as
          // for a column without a start layer.
          out[pt] = finite ? std::max(0.0, thermo::downdraft_cape_layer(c.p, c.t, c.td, c.h)) : kNaN;
        }
      });
  return out;
}

std::expected<std::vector<double>, CalcError> compute_lifted_index(std::size_t nx, std::size_t ny,
                                                                   const VolumeInputs& vol,
                                                                   const SurfaceInputs& sfc) {
  if (auto r = detail::check_volume(nx, ny, vol, false); !r) return std::unexpected(r.error());
  if (auto r = detail::check_surface(nx, ny, sfc); !r) return std::unexpected(r.error());
  const std::size_t npts = nx * ny;
  std::vector<double> out(npts);
  // Pure per point, so the pool changes nothing in the result.
  tbb::enumerable_thread_specific<Column> scratch;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, npts, 256),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      corvane_core::stop_if_interrupted();
                      Column& c = scratch.local();
                      for (std::size_t pt = r.begin(); pt != r.end(); ++pt) {
                        const bool placed = surface_column(vol, sfc, npts, pt, c);
                        // 500 hPa must lie between the surface and the last kept level. Outside
                        // the column the thermo lookups answer with the nearest end value, so high
                        // ground with a surface pressure of 480 hPa would otherwise be given a
                        // number from the wrong level. A NaN surface pressure fails the first
                        // test.
                        const bool brackets = c.p.front() >= 500.0 && c.p.back() <= 500.0;
                        out[pt] = placed && brackets ? thermo::lifted_index(c.p, c.t, c.td) : kNaN;
                      }
                    });
  return out;
}

std::expected<std::vector<double>, CalcError> compute_shear_01km(const WindVolumeInputs& in) {
  if (auto r = check_wind(in); !r) return std::unexpected(r.error());
  // With ground data the lower end is the 10 m wind and levels under the surface are left out.
  // Without it the volume is used as it stands, from 0 m up.
  if (in.ground) return ground_shear(in, 1000.0);
  return composite::compute_shear(in.u_3d_ms, in.v_3d_ms, in.height_agl_3d_m, in.nx, in.ny, in.nz, 0.0,
                                  1000.0);
}

std::expected<std::vector<double>, CalcError> compute_shear_06km(const WindVolumeInputs& in) {
  if (auto r = check_wind(in); !r) return std::unexpected(r.error());
  if (in.ground) return ground_shear(in, 6000.0);
  return composite::compute_shear(in.u_3d_ms, in.v_3d_ms, in.height_agl_3d_m, in.nx, in.ny, in.nz, 0.0,
                                  6000.0);
}

static std::expected<std::vector<double>, CalcError> srh_kernel(const WindVolumeInputs& in,
                                                                std::span<const double> lat, double depth) {
  if (auto r = check_wind(in); !r) return std::unexpected(r.error());
  // The latitude is read per point on both paths below, so its length is checked before the choice
  // between them.
  if (auto r = check_len("lat_deg", lat.size(), in.nx * in.ny); !r) return std::unexpected(r.error());
  if (in.ground) return ground_srh(in, lat, depth);
  return composite::compute_srh_hemispheric(in.u_3d_ms, in.v_3d_ms, in.height_agl_3d_m, lat, in.nx, in.ny,
                                            in.nz, depth);
}

std::expected<std::vector<double>, CalcError> compute_srh_01km_hemispheric(const WindVolumeInputs& in,
                                                                           std::span<const double> lat_deg) {
  return srh_kernel(in, lat_deg, 1000.0);
}

std::expected<std::vector<double>, CalcError> compute_srh_03km_hemispheric(const WindVolumeInputs& in,
                                                                           std::span<const double> lat_deg) {
  return srh_kernel(in, lat_deg, 3000.0);
}

std::expected<std::vector<double>, CalcError> compute_lapse_rate_0_3km(std::size_t nx, std::size_t ny,
                                                                       const VolumeInputs& vol,
                                                                       const SurfaceInputs& sfc) {
  if (auto r = detail::check_volume(nx, ny, vol, false); !r) return std::unexpected(r.error());
  if (auto r = detail::check_surface(nx, ny, sfc); !r) return std::unexpected(r.error());
  const std::size_t npts = nx * ny;
  const std::size_t nz = vol.nz;
  std::vector<double> out(npts);
  // The scratch holds level indices instead of copied values. Temperatures and heights are then
  // read straight from the volume.
  tbb::enumerable_thread_specific<std::vector<std::size_t>> scratch;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, npts, 512), [&](const tbb::blocked_range<std::size_t>& r) {
    corvane_core::stop_if_interrupted();
    std::vector<std::size_t>& levels = scratch.local();
    for (std::size_t pt = r.begin(); pt != r.end(); ++pt) {
      // The surface (0 m, 2 m temperature), then the levels above the ground.
      levels.clear();
      bool placed = true;
      for (std::size_t k = 0; k < nz; ++k) {
        const double p = vol.pressure_pa[pt + k * npts];
        placed = placed && !std::isnan(p);
        if (above_ground(p, sfc.psfc_pa[pt])) levels.push_back(k);
      }
      const std::size_t n = levels.size() + 1;
      // Both accessors number the column with the surface as 0, so entry k is levels[k - 1]. That
      // is why n is one more than the number of kept levels.
      auto z_at = [&](std::size_t k) { return k == 0 ? 0.0 : vol.height_agl_m[pt + levels[k - 1] * npts]; };
      auto t_at = [&](std::size_t k) {
        return k == 0 ? sfc.t2_k[pt] - 273.15 : vol.temperature_c[pt + levels[k - 1] * npts];
      };
      // The last kept level is taken as the top, which relies on levels stored from the ground up.
      // A column ending under 3 km gives NaN instead of an extrapolated value. A NaN top height
      // passes this test and is caught in the loop.
      if (!placed || z_at(0) > 3000.0 || z_at(n - 1) < 3000.0) {
        out[pt] = kNaN;
        continue;
      }
      double t3 = kNaN;
      for (std::size_t k = 0; k + 1 < n; ++k) {
        const double z0 = z_at(k), z1 = z_at(k + 1);
        if (std::isnan(z1)) break;  // a level of unknown height may be the one that holds 3 km
        if (z0 <= 3000.0 && 3000.0 <= z1) {
          // Linear in height, with a guard against dividing by a layer of no thickness. Levels at
          // 2800 m with 2 degrees and 3200 m with -2 degrees give f = 0.5 and t3 = 0.
          const double f = std::fabs(z1 - z0) < 2.220446049250313e-16 ? 0.0 : (3000.0 - z0) / (z1 - z0);
          t3 = t_at(k) + (t_at(k + 1) - t_at(k)) * f;
          break;
        }
      }
      // Degrees lost per km over the 3 km, positive when it cools upwards: 21 at the surface and 0
      // at 3 km give 7. If no layer was found, t3 is still NaN and so is the result.
      out[pt] = (t_at(0) - t3) / 3.0;
    }
  });
  return out;
}

std::expected<std::vector<double>, CalcError> compute_lapse_rate_700_500(std::size_t nx, std::size_t ny,
                                                                         const VolumeInputs& vol,
                                                                         std::span<const double> psfc_pa) {
  if (auto r = detail::check_volume(nx, ny, vol, false); !r) return std::unexpected(r.error());
  const std::size_t npts = nx * ny;
  // An empty surface pressure is allowed and means that no level is filtered out by the ground.
  if (!psfc_pa.empty()) {
    if (auto r = check_len("psfc_pa", psfc_pa.size(), npts); !r) return std::unexpected(r.error());
  }
  const std::size_t nz = vol.nz;
  std::vector<double> out(npts);
  tbb::enumerable_thread_specific<std::vector<std::size_t>> scratch;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, npts, 512), [&](const tbb::blocked_range<std::size_t>& r) {
    corvane_core::stop_if_interrupted();
    std::vector<std::size_t>& levels = scratch.local();
    for (std::size_t pt = r.begin(); pt != r.end(); ++pt) {
      levels.clear();
      bool placed = true;
      for (std::size_t k = 0; k < nz; ++k) {
        // A level at the surface pressure is at the ground, not under it (and no surface pressure
        // places no level).
        const double p = vol.pressure_pa[pt + k * npts];
        placed = placed && !std::isnan(p);
        if (psfc_pa.empty() || p <= psfc_pa[pt]) levels.push_back(k);
      }
      auto p_at = [&](std::size_t j) { return vol.pressure_pa[pt + levels[j] * npts] / 100.0; };
      // The humidity goes from kg/kg to a dewpoint and back to g/kg through the polynomial fit,
      // because `virtual_temperature_poly` expects g/kg from the parcel-table set.
      auto tv_at = [&](std::size_t j) {
        const std::size_t idx = pt + levels[j] * npts;
        const double p = p_at(j);
        const double td = thermo::dewpoint_from_mixing_ratio(p, vol.qvapor_kgkg[idx], 0.0);
        return thermo::virtual_temperature_poly(vol.temperature_c[idx], thermo::mixing_ratio_poly(p, td));
      };
      auto z_at = [&](std::size_t j) { return vol.height_agl_m[pt + levels[j] * npts]; };
      // Finds the first pair of neighbouring levels around pressure x and interpolates linearly in
      // pressure, not in its logarithm. It returns false, leaving tv and z unset, when no pair
      // encloses x.
      auto at = [&](double x, double& tv, double& z) {
        for (std::size_t j = 1; j < levels.size(); ++j) {
          const double a = p_at(j - 1), b = p_at(j);
          // Either direction is accepted, so the search works whether pressure falls or rises with
          // the index.
          if ((a >= x && b <= x) || (a <= x && b >= x)) {
            const double f = (x - a) / (b - a);
            tv = tv_at(j - 1) + (tv_at(j) - tv_at(j - 1)) * f;
            z = z_at(j - 1) + (z_at(j) - z_at(j - 1)) * f;
            return true;
          }
        }
        return false;
      };
      double tv7, z7, tv5, z5;
      // The order matters: the short-circuit makes sure the four values are read further down only
      // after both searches have filled them.
      if (!placed || !at(700.0, tv7, z7) || !at(500.0, tv5, z5)) {
        out[pt] = kNaN;
        continue;
      }
      const double d = (z5 - z7) / 1000.0;
      // Virtual temperature drop per km between the two pressures. With 5 degrees at 3000 m and
      // -12.5 at 5500 m, d is 2.5 and the result 7. A NaN thickness fails the comparison and gives
      // NaN, as does one that is zero or negative.
      out[pt] = d > 0.0 ? (tv7 - tv5) / d : kNaN;
    }
  });
  return out;
}

// Shared by the 700 and 850 mb entry points. The arithmetic does not depend on the level, which is
// set only by the fields the caller passes in.
static std::expected<std::vector<double>, CalcError> advection_kernel(const AdvectionInputs& in) {
  const std::size_t n = in.nx * in.ny;
  if (auto r = check_len("temperature_2d", in.temperature_2d.size(), n); !r)
    return std::unexpected(r.error());
  if (auto r = check_len("u_2d_ms", in.u_2d_ms.size(), n); !r) return std::unexpected(r.error());
  if (auto r = check_len("v_2d_ms", in.v_2d_ms.size(), n); !r) return std::unexpected(r.error());
  return atmomath::dynamics::advection(in.temperature_2d, in.u_2d_ms, in.v_2d_ms, in.nx, in.ny, in.dx, in.dy);
}

std::expected<std::vector<double>, CalcError> compute_temperature_advection_700mb(const AdvectionInputs& in) {
  return advection_kernel(in);
}
std::expected<std::vector<double>, CalcError> compute_temperature_advection_850mb(const AdvectionInputs& in) {
  return advection_kernel(in);
}

namespace {

// Haversine distance on a sphere, in metres. One degree of latitude is about 111195 m. Longitudes
// need no wrapping at the date line: the squared sine of half the difference is the same for 359
// degrees as for 1.
double great_circle_m(double lat1_deg, double lon1_deg, double lat2_deg, double lon2_deg) {
  constexpr double kRadius = 6371000.0;
  constexpr double kRad = 0.017453292519943295;
  const double lat1 = lat1_deg * kRad;
  const double lat2 = lat2_deg * kRad;
  const double s1 = std::sin((lat2 - lat1) / 2.0);
  const double s2 = std::sin((lon2_deg - lon1_deg) * kRad / 2.0);
  const double a = s1 * s1 + std::cos(lat1) * std::cos(lat2) * s2 * s2;
  return kRadius * 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
}

// Derivative at point `at` along a line of stride `stride`, `i` its position on a line of n points.
double local_derivative(const LocalAdvectionInputs& in, std::size_t at, std::size_t i, std::size_t n,
                        std::size_t stride) {
  const std::span<const double> f = in.temperature_2d;
  // The centred difference does not use the centre value, so without this test a missing point
  // would be filled from its neighbours.
  if (!std::isfinite(f[at])) return kNaN;
  const auto spacing = [&](std::size_t a, std::size_t b) {
    const double d = great_circle_m(in.lat_deg[a], in.lon_deg[a], in.lat_deg[b], in.lon_deg[b]);
    // Coinciding or unlocated points give NaN, which spreads through the division instead of
    // producing an infinite gradient.
    return std::isfinite(d) && d > 0.0 ? d : kNaN;
  };
  // The position is tested before the neighbour is read. On the first point of a row, at - stride
  // would otherwise reach the end of the row before, or wrap below zero.
  const bool back = i > 0 && std::isfinite(f[at - stride]);
  const bool ahead = i + 1 < n && std::isfinite(f[at + stride]);
  if (back && ahead) {
    // Divides by the sum of both legs, so uneven spacing is allowed. Values of 10, 12 and 16 with
    // legs of 1000 and 2000 m give 6 / 3000 = 0.002 per metre. At an edge or beside a gap the
    // one-sided forms below take over.
    return (f[at + stride] - f[at - stride]) / (spacing(at - stride, at) + spacing(at, at + stride));
  }
  if (ahead) return (f[at + stride] - f[at]) / spacing(at, at + stride);
  if (back) return (f[at] - f[at - stride]) / spacing(at - stride, at);
  return kNaN;
}

}  // namespace

std::expected<std::vector<double>, CalcError> compute_temperature_advection_local(const LocalAdvectionInputs& in) {
  const std::size_t n = in.nx * in.ny;
  if (auto r = check_len("temperature_2d", in.temperature_2d.size(), n); !r) return std::unexpected(r.error());
  if (auto r = check_len("u_2d_ms", in.u_2d_ms.size(), n); !r) return std::unexpected(r.error());
  if (auto r = check_len("v_2d_ms", in.v_2d_ms.size(), n); !r) return std::unexpected(r.error());
  if (auto r = check_len("lat_deg", in.lat_deg.size(), n); !r) return std::unexpected(r.error());
  if (auto r = check_len("lon_deg", in.lon_deg.size(), n); !r) return std::unexpected(r.error());
  std::vector<double> out(n);
  // When rows run south, a growing j means going south, so the derivative along j is negated to
  // point north like a positive v.
  const double y_sign = in.rows_run_south ? -1.0 : 1.0;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, in.ny, 4), [&](const tbb::blocked_range<std::size_t>& r) {
    corvane_core::stop_if_interrupted();
    for (std::size_t j = r.begin(); j != r.end(); ++j) {
      for (std::size_t i = 0; i < in.nx; ++i) {
        const std::size_t at = j * in.nx + i;
        // Stride 1 walks along a row and stride nx along a column. Blocks read rows belonging to
        // other blocks, which is harmless because the inputs are only read.
        double ddx = local_derivative(in, at, i, in.nx, 1);
        double ddy = y_sign * local_derivative(in, at, j, in.ny, in.nx);
        // Turns the gradient by the angle for this longitude and leaves the wind as given. gx and
        // gy keep the unturned pair, since ddx is overwritten before ddy needs it. At a quarter
        // turn ddx becomes gy and ddy becomes -gx.
        if (in.axis_turn) {
          const double a = in.axis_turn->radians_at(in.lon_deg[at]);
          const double c = std::cos(a), s = std::sin(a);
          const double gx = ddx, gy = ddy;
          ddx = c * gx + s * gy;
          ddy = -s * gx + c * gy;
        }
        // Positive where the wind brings warmer air. A wind of 10 m/s blowing towards air that
        // warms by 0.00001 per metre gives -0.0001 per second.
        out[at] = -in.u_2d_ms[at] * ddx - in.v_2d_ms[at] * ddy;
      }
    }
  });
  return out;
}

static std::expected<std::vector<double>, CalcError> ehi_kernel(std::size_t nx, std::size_t ny,
                                                                std::span<const double> cape,
                                                                std::span<const double> srh) {
  const std::size_t n = nx * ny;
  if (auto r = check_len("cape_jkg", cape.size(), n); !r) return std::unexpected(r.error());
  if (auto r = check_len("srh", srh.size(), n); !r) return std::unexpected(r.error());
  std::vector<double> out(n);
  // The sign follows the SRH and nothing is clamped: a CAPE of 2000 with an SRH of 200 gives 2.5.
  // NaN in either field gives NaN.
  for (std::size_t k = 0; k < n; ++k) out[k] = cape[k] * srh[k] / 160000.0;
  return out;
}

std::expected<std::vector<double>, CalcError> compute_ehi_01km(std::size_t nx, std::size_t ny,
                                                               std::span<const double> cape_jkg,
                                                               std::span<const double> srh) {
  return ehi_kernel(nx, ny, cape_jkg, srh);
}
std::expected<std::vector<double>, CalcError> compute_ehi_03km(std::size_t nx, std::size_t ny,
                                                               std::span<const double> cape_jkg,
                                                               std::span<const double> srh) {
  return ehi_kernel(nx, ny, cape_jkg, srh);
}

// Computes all ten surface fields in one pass, as they share the same vapour pressures and
// humidity. The two functions below only pick from the result.
std::expected<SurfaceThermoState, CalcError> compute_surface_thermo_state(std::size_t nx, std::size_t ny,
                                                                          const SurfaceInputs& sfc) {
  if (auto r = detail::check_surface(nx, ny, sfc); !r) return std::unexpected(r.error());
  const std::size_t n = nx * ny;
  SurfaceThermoState s;
  // The loop below writes by index into all of these, so a field added to it must be listed here
  // as well or it is written out of range.
  for (auto* v : {&s.dewpoint_c, &s.rh_pct, &s.theta_e_k, &s.wet_bulb_c, &s.dewpoint_depression_k, &s.vpd_hpa,
                  &s.fire_weather, &s.heat_index_c, &s.wind_chill_c, &s.apparent_temperature_c}) {
    v->resize(n);
  }
  for_points(n, 1024, [&](std::size_t k) {
    const double p = sfc.psfc_pa[k] / 100.0;
    const double t = sfc.t2_k[k] - 273.15;
    const double tk = t + 273.15;
    const double w = std::sqrt(sfc.u10_ms[k] * sfc.u10_ms[k] + sfc.v10_ms[k] * sfc.v10_ms[k]);
    const double td = thermo::dewpoint_from_mixing_ratio(p, sfc.q2_kgkg[k], 0.0);
    const double tdk = td + 273.15;
    // Saturation pressure at the temperature gives es, and at the dewpoint the actual vapour
    // pressure e. Both are brought from Pa to hPa to match p.
    const double es = thermo::saturation_pressure_ref(tk) / 100.0;
    const double e = thermo::saturation_pressure_ref(tdk) / 100.0;
    // Left unclamped, so it can exceed 100 when the dewpoint is above the temperature. The
    // depression and the deficit are held at 0 in that case.
    const double rh = e / es * 100.0;
    // Temperature in K at which the lifted air saturates. For saturated air tk equals tdk, the
    // logarithm is 0 and tl comes out as tdk itself.
    const double tl = 56.0 + 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0);
    const double r = 0.6219569100577033 * e / (p - e);
    // The pressure term uses p - e, the dry air's share, and r is in kg/kg. The last two factors
    // add the effect of the vapour and become 1 when r is 0.
    const double theta_e = tk * std::pow(1000.0 / (p - e), 0.2857142857142857) * std::pow(tk / tl, 0.28 * r) *
                           std::exp((1.0 + 0.448 * r) * (3036.0 / tl - 1.78) * r);
    const double dd = positive_or_zero(t - td);
    const double vpd = positive_or_zero(es - e);
    // Fire-weather composite: Fosberg index on the Simard equilibrium moisture content.
    const double h = std::isnan(rh) ? rh : std::clamp(rh, 0.0, 100.0);
    const double tf = 9.0 * t / 5.0 + 32.0;
    double emc;
    // A NaN humidity fails both comparisons and takes the last branch, where emc becomes NaN too.
    // The test on m leaves it alone, so it reaches the composite as no value.
    if (h <= 10.0) {
      emc = 0.03229 + 0.281073 * h - 0.000578 * h * tf;
    } else if (h <= 50.0) {
      emc = 2.22749 + 0.160107 * h - 0.01478 * tf;
    } else {
      emc = 21.0606 + 0.005565 * h * h - 0.00035 * h * tf - 0.483199 * h;
    }
    double m = emc / 30.0;
    if (m < 0.0) m = 0.0;
    // Damping by fuel moisture: m = 0 gives 1, the strongest response, and an emc of 6 gives m =
    // 0.2 and eta = 0.656.
    const double eta = 1.0 - 2.0 * m + 1.5 * m * m - 0.5 * m * m * m;
    const double umph = w * 2.2369362920544;
    const double fosberg = eta * std::sqrt(1.0 + umph * umph) * 10.0 / 3.0;
    const double dryness = vpd * w;
    // Each half is capped at 100 before averaging, so neither can add more than 50. A dryness of
    // 150 and a Fosberg value of 40 give 50 + 20 = 70.
    const double composite_v = 0.5 * percent_or_nan(dryness) + 0.5 * percent_or_nan(fosberg);
    s.dewpoint_c[k] = td;
    s.rh_pct[k] = rh;
    s.theta_e_k[k] = theta_e;
    s.wet_bulb_c[k] = thermo::wet_bulb_temperature(p, t, td);
    s.dewpoint_depression_k[k] = dd;
    s.vpd_hpa[k] = vpd;
    s.fire_weather[k] = std::isnan(composite_v) ? composite_v : std::clamp(composite_v, 0.0, 100.0);
    // The heat index works in Fahrenheit, hence tf going in and the conversion on the way out. The
    // two calls below take degrees Celsius and the wind in m/s.
    s.heat_index_c[k] = (atmocalc::calc::atmo::heat_index_f(tf, rh) - 32.0) * 5.0 / 9.0;
    s.wind_chill_c[k] = atmocalc::calc::atmo::wind_chill_c(t, w);
    s.apparent_temperature_c[k] = atmocalc::calc::atmo::apparent_temperature(t, rh, w);
  });
  return s;
}

std::expected<SurfaceThermoOutputs, CalcError> compute_surface_thermo(std::size_t nx, std::size_t ny,
                                                                      const SurfaceInputs& surface) {
  auto s = compute_surface_thermo_state(nx, ny, surface);
  if (!s) return std::unexpected(s.error());
  // The values are matched by position and are all vectors of the same type, so a swapped pair
  // would still compile. The order must follow the members of SurfaceThermoOutputs. The apparent
  // temperature is not part of this result.
  return SurfaceThermoOutputs{std::move(s->dewpoint_c),
                              std::move(s->rh_pct),
                              std::move(s->theta_e_k),
                              std::move(s->wet_bulb_c),
                              std::move(s->dewpoint_depression_k),
                              std::move(s->vpd_hpa),
                              std::move(s->fire_weather),
                              std::move(s->heat_index_c),
                              std::move(s->wind_chill_c)};
}

std::expected<std::vector<double>, CalcError> compute_2m_apparent_temperature(std::size_t nx, std::size_t ny,
                                                                              const SurfaceInputs& surface) {
  auto s = compute_surface_thermo_state(nx, ny, surface);
  if (!s) return std::unexpected(s.error());
  // The whole state is computed for this one field. The move hands its buffer over without copying
  // the map.
  return std::move(s->apparent_temperature_c);
}

}  // namespace corvane_calc::derived
