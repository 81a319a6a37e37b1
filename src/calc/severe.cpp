#include "calc/severe.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "atmomath/composite.hpp"
#include "atmomath/thermo.hpp"

namespace corvane_calc::severe {

namespace thermo = atmomath::thermo;
using detail::check_lens;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct SharedScratch {
  std::vector<double> p, t, td, h;
  thermo::CapeWorkspace work;
};

// The CAPE/helicity terms take 0 for an undefined input (fmax drops the NaN); the others keep it.
double pos_part(double x) {
  return std::fmax(x, 0.0);
}

}  // namespace

double stp_cape_term(double x) {
  return pos_part(x / 1500.0);
}
double scp_cape_term(double x) {
  return pos_part(x / 1000.0);
}
double stp_srh_term(double x) {
  return pos_part(x / 150.0);
}
double scp_srh_term(double x) {
  return pos_part(x / 50.0);
}
double stp_lcl_term(double x) {
  if (std::isnan(x)) return x;
  if (x >= 2000.0) return 0.0;
  if (x <= 1000.0) return 1.0;
  return (2000.0 - x) / 1000.0;
}
double stp_shear_term(double x) {
  if (std::isnan(x)) return x;
  if (x < 12.5) return 0.0;
  if (x >= 30.0) return 1.5;
  return x / 20.0;
}
double scp_shear_term(double x) {
  if (std::isnan(x)) return x;
  if (x > 20.0) return 1.0;
  if (x < 10.0) return 0.0;
  return x / 20.0;
}
double stp_cin_term(double x) {
  if (std::isnan(x)) return x;
  return std::clamp((x + 200.0) / 150.0, 0.0, 1.0);
}

std::expected<CapeCinOutputs, CalcError> compute_cape_cin(std::size_t nx, std::size_t ny,
                                                          const VolumeInputs& vol, const SurfaceInputs& sfc,
                                                          std::string_view parcel,
                                                          std::optional<double> top_m) {
  if (auto r = detail::check_volume(nx, ny, vol, true); !r) return std::unexpected(r.error());
  if (auto r = detail::check_surface(nx, ny, sfc); !r) return std::unexpected(r.error());
  const std::size_t nz = vol.nz;
  const std::size_t npts = nx * ny;
  if (vol.pressure_pa.size() != nz) {
    auto g = atmomath::composite::compute_cape_cin(vol.pressure_pa, vol.temperature_c, vol.qvapor_kgkg,
                                                   vol.height_agl_m, sfc.psfc_pa, sfc.t2_k, sfc.q2_kgkg, nx,
                                                   ny, nz, parcel, top_m);
    return CapeCinOutputs{std::move(g.cape), std::move(g.cin), std::move(g.lcl_m), std::move(g.lfc_m)};
  }
  // Shared levels: converted and tested for order once per call.
  std::vector<double> levels(nz);
  for (std::size_t k = 0; k < nz; ++k) levels[k] = vol.pressure_pa[k] / 100.0;
  const bool top_first = nz > 1 && levels[nz - 1] > levels[0];
  if (top_first) std::reverse(levels.begin(), levels.end());

  CapeCinOutputs out{std::vector<double>(npts), std::vector<double>(npts), std::vector<double>(npts),
                     std::vector<double>(npts)};
  tbb::enumerable_thread_specific<SharedScratch> scratch;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, npts, 64), [&](const tbb::blocked_range<std::size_t>& r) {
        SharedScratch& s = scratch.local();
        s.work.reserve(nz);
        for (auto* v : {&s.p, &s.t, &s.td, &s.h}) v->reserve(nz);
        for (std::size_t pt = r.begin(); pt != r.end(); ++pt) {
          const double ps = sfc.psfc_pa[pt] / 100.0;
          const double ts = sfc.t2_k[pt] - 273.15;
          const double ds =
              thermo::dewpoint_from_mixing_ratio(ps, sfc.q2_kgkg[pt], thermo::kCapeMixingRatioFloor);
          // Only the levels above the ground follow the surface level (as in the per-point driver).
          s.p.clear();
          s.t.clear();
          s.td.clear();
          s.h.clear();
          for (std::size_t k = 0; k < nz; ++k) {
            if (!(levels[k] < ps)) continue;
            const std::size_t idx = pt + (top_first ? nz - 1 - k : k) * npts;
            s.p.push_back(levels[k]);
            s.t.push_back(vol.temperature_c[idx]);
            s.td.push_back(thermo::dewpoint_from_mixing_ratio(levels[k], vol.qvapor_kgkg[idx],
                                                              thermo::kCapeMixingRatioFloor));
            s.h.push_back(vol.height_agl_m[idx]);
          }
          if (s.p.empty()) {  // nothing above the ground (or no ground at all): no parcel to lift
            out.cape[pt] = out.cin[pt] = out.lcl_m[pt] = out.lfc_m[pt] = kNaN;
            continue;
          }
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

std::expected<std::vector<double>, CalcError> compute_stp_fixed(const StpFixedInputs& in) {
  const std::size_t n = in.nx * in.ny;
  if (auto r = check_lens(n, {{"sbcape_jkg", in.sbcape_jkg.size()},
                              {"lcl_m", in.lcl_m.size()},
                              {"srh_1km_m2s2", in.srh_1km_m2s2.size()},
                              {"shear_6km_ms", in.shear_6km_ms.size()}});
      !r)
    return std::unexpected(r.error());
  std::vector<double> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    out[k] = stp_cape_term(in.sbcape_jkg[k]) * stp_lcl_term(in.lcl_m[k]) * stp_srh_term(in.srh_1km_m2s2[k]) *
             stp_shear_term(in.shear_6km_ms[k]);
  }
  return out;
}

std::expected<std::vector<double>, CalcError> compute_stp_effective(const StpEffectiveInputs& in) {
  const std::size_t n = in.nx * in.ny;
  if (auto r =
          check_lens(n, {{"mlcape_jkg", in.mlcape_jkg.size()},
                         {"mlcin_jkg", in.mlcin_jkg.size()},
                         {"ml_lcl_m", in.ml_lcl_m.size()},
                         {"effective_srh_m2s2", in.effective_srh_m2s2.size()},
                         {"effective_bulk_wind_difference_ms", in.effective_bulk_wind_difference_ms.size()}});
      !r)
    return std::unexpected(r.error());
  std::vector<double> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    out[k] = stp_cin_term(in.mlcin_jkg[k]) * (stp_cape_term(in.mlcape_jkg[k]) * stp_lcl_term(in.ml_lcl_m[k]) *
                                              stp_srh_term(in.effective_srh_m2s2[k]) *
                                              stp_shear_term(in.effective_bulk_wind_difference_ms[k]));
  }
  return out;
}

std::expected<std::vector<double>, CalcError> compute_scp_effective(const ScpEffectiveInputs& in) {
  const std::size_t n = in.nx * in.ny;
  if (auto r =
          check_lens(n, {{"mucape_jkg", in.mucape_jkg.size()},
                         {"effective_srh_m2s2", in.effective_srh_m2s2.size()},
                         {"effective_bulk_wind_difference_ms", in.effective_bulk_wind_difference_ms.size()}});
      !r)
    return std::unexpected(r.error());
  std::vector<double> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    out[k] = scp_srh_term(in.effective_srh_m2s2[k]) * scp_cape_term(in.mucape_jkg[k]) *
             scp_shear_term(in.effective_bulk_wind_difference_ms[k]);
  }
  return out;
}

std::expected<ScpEhiFields, CalcError> compute_scp_ehi(const ScpEhiInputs& in) {
  const std::size_t n = in.nx * in.ny;
  if (auto r = check_lens(n, {{"scp_cape_jkg", in.scp_cape_jkg.size()},
                              {"scp_srh_m2s2", in.scp_srh_m2s2.size()},
                              {"scp_bulk_wind_difference_ms", in.scp_bulk_wind_difference_ms.size()},
                              {"ehi_cape_jkg", in.ehi_cape_jkg.size()},
                              {"ehi_srh_m2s2", in.ehi_srh_m2s2.size()}});
      !r)
    return std::unexpected(r.error());
  ScpEhiFields out{std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t k = 0; k < n; ++k) {
    out.scp[k] = scp_srh_term(in.scp_srh_m2s2[k]) * scp_cape_term(in.scp_cape_jkg[k]) *
                 scp_shear_term(in.scp_bulk_wind_difference_ms[k]);
    out.ehi[k] = in.ehi_cape_jkg[k] * in.ehi_srh_m2s2[k] / 160000.0;
  }
  return out;
}

}  // namespace corvane_calc::severe
