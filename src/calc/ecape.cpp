/*
 * Adapts the project's volume and surface inputs to the atmocalc ECAPE grid solver and hands the
 * results back in the project's own types. Inputs are checked first, then packed into one argument
 * struct, solved for all three parcels in a single call, and moved out grid by grid. Failure takes
 * two forms: a rejected input or solver error ends the call with no fields, while a failed column
 * is only flagged in its parcel's mask.
 */
#include "calc/ecape.hpp"

#include <algorithm>

#include "atmocalc/ecape_grid.hpp"

namespace corvane_calc::ecape {

namespace grid = atmocalc::calc::severe::grid;

namespace {

// The initialiser is positional and the six value grids share one type, so a changed field order
// would swap grids without a compile error.
EcapeFieldsWithFailureMask convert(grid::EcapeGridFieldsWithFailureMask&& f) {
  return {std::move(f.ecape), std::move(f.ncape), std::move(f.cape),        std::move(f.cin),
          std::move(f.lfc),   std::move(f.el),    std::move(f.failure_mask)};
}

}  // namespace

std::size_t EcapeTripletFieldsWithFailureMask::total_failure_count() const {
  std::size_t count = 0;
  for (const auto* f : {&sb, &ml, &mu}) {
    // Counts parcel failures, not columns: a column that failed for sb, ml and mu adds 3.
    count += static_cast<std::size_t>(
        std::count_if(f->failure_mask.begin(), f->failure_mask.end(), [](std::uint8_t b) { return b != 0; }));
  }
  return count;
}

std::expected<EcapeTripletFieldsWithFailureMask, CalcError>
compute_ecape_triplet_with_failure_mask_from_parts(std::size_t nx, std::size_t ny, const VolumeInputs& vol,
                                                   const SurfaceInputs& sfc,
                                                   const EcapeGridOptions& options) {
  if (auto r = detail::check_volume(nx, ny, vol, true); !r) return std::unexpected(r.error());
  if (auto r = detail::check_surface(nx, ny, sfc); !r) return std::unexpected(r.error());
  // Also positional: neighbours such as nx and ny would swap silently. The two nullopt entries are
  // storm_u and storm_v, set below only when the caller gives a motion.
  grid::EcapeGridArgs args{vol.pressure_pa,
                           vol.temperature_c,
                           vol.qvapor_kgkg,
                           vol.height_agl_m,
                           vol.u_ms,
                           vol.v_ms,
                           sfc.psfc_pa,
                           sfc.t2_k,
                           sfc.q2_kgkg,
                           sfc.u10_ms,
                           sfc.v10_ms,
                           nx,
                           ny,
                           vol.nz,
                           options.storm_motion_type,
                           options.entrainment_rate,
                           options.pseudoadiabatic,
                           std::nullopt,
                           std::nullopt,
                           options.columns_done};
  if (options.storm_motion) {
    args.storm_u = options.storm_motion->first;
    args.storm_v = options.storm_motion->second;
  }
  // The pressure length picks the layout: with nz = 40 on a 200 x 100 grid, 40 values are shared
  // levels and 800000 a full volume. On a 1 x 1 grid both lengths equal nz, and the levels call is
  // used.
  auto res = vol.pressure_pa.size() == vol.nz ? grid::compute_ecape_triplet_with_failure_mask_levels(args)
                                              : grid::compute_ecape_triplet_with_failure_mask(args);
  if (!res) return std::unexpected(CalcError(Atmocalc{std::move(res.error())}));
  return EcapeTripletFieldsWithFailureMask{convert(std::move(res->sb)), convert(std::move(res->ml)),
                                           convert(std::move(res->mu))};
}

}  // namespace corvane_calc::ecape
