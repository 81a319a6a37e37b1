#pragma once
// Gridded entraining CAPE with a failure mask (library atmocalc, module calc::severe::grid).
//
// Per column: a sounding from the surface fields and the levels above the ground, one resolved storm
// motion, and the entraining parcel for the surface-based, mixed-layer and most-unstable kinds. A
// column that cannot be computed is marked in the mask of its kind (1) with zeros in its six values;
// it never fails the call. Failures of the call are texts.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plumekit/ecape.hpp"

namespace atmocalc::calc::severe::grid {

struct EcapeGridFieldsWithFailureMask {
  std::vector<double> ecape, ncape, cape, cin, lfc, el;
  std::vector<std::uint8_t> failure_mask;
};

struct EcapeTriplet {
  EcapeGridFieldsWithFailureMask sb, ml, mu;
};

struct EcapeGridArgs {
  std::span<const double> pressure, temperature_c, qvapor_kgkg, height_agl_m, u_ms, v_ms;
  std::span<const double> psfc_pa, t2_k, q2_kgkg, u10_ms, v10_ms;
  std::size_t nx = 0, ny = 0, nz = 0;
  std::string_view storm_motion_type;
  std::optional<double> entrainment_rate;
  std::optional<bool> pseudoadiabatic;
  std::optional<double> storm_u, storm_v;
  // Told the number of columns of each finished share of the grid, from the worker that did it (for
  // a progress line); the counts add up to nx*ny when the call succeeds.
  std::function<void(std::size_t)> columns_done;
};

// Pressure per grid point (nx*ny*nz values).
std::expected<EcapeTriplet, std::string> compute_ecape_triplet_with_failure_mask(const EcapeGridArgs& args);
// One pressure per level (nz values).
std::expected<EcapeTriplet, std::string> compute_ecape_triplet_with_failure_mask_levels(
    const EcapeGridArgs& args);

// The surface-augmented column of one grid point (pressure Pa, height m, temperature and dewpoint K,
// winds m/s), levels in the order given; exposed for tests.
struct EcapeColumn {
  std::vector<double> p, h, t, td, u, v;
  std::vector<double> scratch;      // storm-motion pressures
  plumekit::EcapeWorkspace parcel;  // the parcel's scratch, reused column after column
  void clear();
  // Appends a level whose six values are finite and that lies above the last kept level.
  void push_ecape_level(double p, double h, double t, double td, double u, double v);
};
double ecape_dewpoint_from_mixing_ratio(double w, double p_pa);

}  // namespace atmocalc::calc::severe::grid
