#pragma once
// Cropping a decoded surface/pressure pair to the points a projected map frame shows, so column
// calculations run only where the map will draw them.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "core/grid.hpp"
#include "products/runtime/field_records.hpp"
#include "products/runtime/grid_crop.hpp"
#include "products/runtime/runtime_error.hpp"
#include "render/projected_map.hpp"
#include "render/request.hpp"

namespace corvane_products {

struct NoProjectedIntersection {
  friend bool operator==(const NoProjectedIntersection&, const NoProjectedIntersection&) = default;
};
struct WholeGridInside {
  friend bool operator==(const WholeGridInside&, const WholeGridInside&) = default;
};
using ProjectedGridIntersection = std::variant<NoProjectedIntersection, WholeGridInside, GridCropWindow>;

struct CroppedHeavyDomain {
  SurfaceFields surface;
  PressureFields pressure;
  corvane_core::LatLonGrid grid;
};

// One pass over the projected coordinates; a NaN coordinate is never inside.
std::expected<ProjectedGridIntersection, RuntimeError> classify_projected_grid_intersection(
    std::size_t nx, std::size_t ny, std::span<const double> x, std::span<const double> y,
    const corvane_render::ProjectedExtent& extent, std::size_t pad_cells);

// The same for a grid lying on a lattice in the projection (point (i, j) at x0 + i * dx, y0 + j * dy,
// see corvane_render::GridLattice): a row and a column test instead of one per point.
ProjectedGridIntersection classify_lattice_grid_intersection(const corvane_render::GridLattice& lattice,
                                                             const corvane_render::ProjectedExtent& extent,
                                                             std::size_t pad_cells);

// Absent when the whole grid is inside the frame (the caller keeps the uncropped pair).
std::expected<std::optional<CroppedHeavyDomain>, RuntimeError> crop_heavy_domain_for_projected_extent(
    const SurfaceFields& surface, const PressureFields& pressure, std::span<const double> x,
    std::span<const double> y, const corvane_render::ProjectedExtent& extent, std::size_t pad_cells);

}  // namespace corvane_products
