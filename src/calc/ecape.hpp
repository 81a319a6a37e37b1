#pragma once
// Gridded entraining CAPE for the surface-based, mixed-layer and most-unstable parcels, with one
// failure mask per kind (corvane_calc::ecape).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calc/inputs.hpp"

namespace corvane_calc::ecape {

struct EcapeGridOptions {
  std::optional<double> entrainment_rate;
  std::optional<std::pair<double, double>> storm_motion;  // (u, v) m/s
  std::string storm_motion_type = "right_moving";
  std::optional<bool> pseudoadiabatic;
  // Told the number of columns of each finished share of the grid, from the worker that did it.
  std::function<void(std::size_t)> columns_done;
};

// Six value grids and the mask (1 = failed, 0 = computed); a failed column holds 0 in every value
// grid, and so does an absent LFC or EL of a computed column: read the mask before the values.
struct EcapeFieldsWithFailureMask {
  std::vector<double> ecape, ncape, cape, cin, lfc, el;
  std::vector<std::uint8_t> failure_mask;
};

struct EcapeTripletFieldsWithFailureMask {
  EcapeFieldsWithFailureMask sb, ml, mu;
  std::size_t total_failure_count() const;
};

std::expected<EcapeTripletFieldsWithFailureMask, CalcError>
compute_ecape_triplet_with_failure_mask_from_parts(std::size_t nx, std::size_t ny, const VolumeInputs& volume,
                                                   const SurfaceInputs& surface,
                                                   const EcapeGridOptions& options);

}  // namespace corvane_calc::ecape
