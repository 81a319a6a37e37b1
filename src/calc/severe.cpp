/*
 * Computes CAPE/CIN and the composite indices on a grid, after checking the input lengths, because
 * the loops index the spans without bounds checks. CAPE/CIN is handed to atmomath as a whole. The
 * composites are worked out point by point, mostly as products of small term functions that scale
 * one ingredient and limit its range. With finite inputs one zero term makes the product zero,
 * while a NaN ingredient makes it NaN. No state is shared between calls.
 */
#include "calc/severe.hpp"

#include <algorithm>
#include <cmath>

#include "atmomath/composite.hpp"

namespace corvane_calc::severe {

using detail::check_lens;

namespace {

// The CAPE/helicity terms: x where positive, else 0. No value stays no value, as in the other terms:
// a composite of a point without CAPE or helicity is unknown, not 0 (fmax would drop the NaN).
double pos_part(double x) {
  return std::isnan(x) ? x : std::fmax(x, 0.0);
}

}  // namespace

// Has no upper cap: 1500 gives 1, 3000 gives 2, and a negative value gives 0.
double stp_cape_term(double x) {
  return pos_part(x / 1500.0);
}
double scp_cape_term(double x) {
  return pos_part(x / 1000.0);
}
double stp_srh_term(double x) {
  return pos_part(x / 150.0);
}
// The divisor is a third of the one in stp_srh_term, so 150 gives 3 here and 1 there.
double scp_srh_term(double x) {
  return pos_part(x / 50.0);
}
double stp_lcl_term(double x) {
  if (std::isnan(x)) return x;
  if (x >= 2000.0) return 0.0;
  if (x <= 1000.0) return 1.0;
  // Falls linearly between the two limits and meets both without a jump: 1000 would give 1, 1500
  // gives 0.5, 2000 would give 0.
  return (2000.0 - x) / 1000.0;
}
double stp_shear_term(double x) {
  if (std::isnan(x)) return x;
  // The term jumps here: just below 12.5 it is 0, at 12.5 it is already 0.625. The upper cap is
  // continuous, since 30 / 20 is 1.5.
  if (x < 12.5) return 0.0;
  if (x >= 30.0) return 1.5;
  return x / 20.0;
}
double scp_shear_term(double x) {
  if (std::isnan(x)) return x;
  // Exactly 20 falls through to the ratio and also gives 1. Exactly 10 passes the next test and
  // gives 0.5, so the step from 0 lies just below 10.
  if (x > 20.0) return 1.0;
  if (x < 10.0) return 0.0;
  return x / 20.0;
}
double stp_cin_term(double x) {
  if (std::isnan(x)) return x;
  // -50 or higher gives 1, -125 gives 0.5, and -200 or lower gives 0.
  return std::clamp((x + 200.0) / 150.0, 0.0, 1.0);
}

std::expected<CapeCinOutputs, CalcError> compute_cape_cin(std::size_t nx, std::size_t ny,
                                                          const VolumeInputs& vol, const SurfaceInputs& sfc,
                                                          std::string_view parcel,
                                                          std::optional<double> top_m) {
  // Volume errors are reported before surface ones. The wind fields must have the right length
  // too, although the computation below takes none of them. The error is wrapped again because the
  // check returns a different expected type.
  if (auto r = detail::check_volume(nx, ny, vol, true); !r) return std::unexpected(r.error());
  if (auto r = detail::check_surface(nx, ny, sfc); !r) return std::unexpected(r.error());
  // One column gathering for both pressure layouts (a profile shared by every point, or one per point).
  auto g = atmomath::composite::compute_cape_cin(vol.pressure_pa, vol.temperature_c, vol.qvapor_kgkg,
                                                 vol.height_agl_m, sfc.psfc_pa, sfc.t2_k, sfc.q2_kgkg, nx, ny,
                                                 vol.nz, parcel, top_m);
  // The local result is given up here, so its vectors are moved rather than copied.
  return CapeCinOutputs{std::move(g.cape), std::move(g.cin), std::move(g.lcl_m), std::move(g.lfc_m)};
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
    // CAPE 3000, LCL 1500, helicity 300 and shear 20 give 2 * 0.5 * 2 * 1 = 2.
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
    // The CIN term scales the finished product, so -125 halves it. Floating-point products depend
    // on grouping: moving the parentheses can change the last bits.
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
    // Helicity 100, CAPE 2000 and wind difference 15 give 2 * 2 * 0.75 = 3.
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
    // Unlike the terms above, this product is not limited at 0: negative helicity with positive
    // CAPE gives a negative value. CAPE 2000 and helicity 160 give 2. It reads its own CAPE and
    // helicity fields, not those of the SCP.
    out.ehi[k] = in.ehi_cape_jkg[k] * in.ehi_srh_m2s2[k] / 160000.0;
  }
  return out;
}

}  // namespace corvane_calc::severe
