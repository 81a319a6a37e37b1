#pragma once
// The heavy entraining-CAPE maps of one domain: the model grid cropped to the domain (plus a pad),
// refused above the configured cell limit, the entraining parcels and the composites built on them
// computed in one pass, and one PNG per requested heavy recipe with the pass's timing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grid.hpp"
#include "core/ids.hpp"
#include "products/derived/derived_catalogue.hpp"
#include "products/derived/derived_lane.hpp"
#include "products/derived/derived_render.hpp"
#include "products/frame/projected_crop.hpp"
#include "products/frame/shared_context.hpp"
#include "products/runtime/field_records.hpp"
#include "products/runtime/heavy_volume.hpp"
#include "products/runtime/stopped_after.hpp"
#include "render/projected_map.hpp"

namespace corvane_products::derived {

inline constexpr std::size_t kHeavyCropPadCells = 2;

struct GuardedHeavyDomain {
  std::uint64_t full_cells = 0;
  std::uint64_t cells = 0;
  std::uint64_t pressure_levels = 0;
  HeavyCropKind crop_kind = HeavyCropKind::Full;
  std::uint64_t crop_ms = 0;
  std::optional<CroppedHeavyDomain> crop;
  std::optional<GridCropWindow> window;  // the crop's columns and rows of the model grid
};

// The domain the heavy compute will use. Refuses a domain with no grid point inside the frame
// (before the limit is looked at) and, unless `allow_large`, one of more than `cell_limit` cells.
std::expected<GuardedHeavyDomain, DerivedRenderError> crop_and_guard_heavy_domain(
    const SurfaceFields& surface, const PressureFields& pressure, const corvane_render::ProjectedMap& map,
    std::string_view domain_slug, std::size_t pad_cells, bool allow_large, std::uint64_t cell_limit);

// ecape / cape where both are finite and cape >= 100, else NaN; as long as the shorter list.
std::vector<double> ecape_cape_ratio(std::span<const double> ecape, std::span<const double> cape);

// One heavy map field: the recipe it draws and the panel field. `no_value` marks (1) the points
// without a value because an input the field reads there had none (a missing GRIB value), as
// opposed to a value the field leaves undefined (a ratio without CAPE to divide by, a column
// without ground); empty when there is no such point.
struct HeavyMapField {
  DerivedRecipe recipe = DerivedRecipe::Sbecape;
  shared_context::WeatherPanelField field;
  std::vector<std::uint8_t> no_value;
};
using EcapeMapFields = std::vector<HeavyMapField>;

// The 13 heavy fields, then a native ratio for each native SB, ML and MU CAPE the surface carries.
// The composites take the hemispheric 0-1 and 0-3 km helicity (the light maps' own), so a
// southern-hemisphere supercell environment reads with the same sign on both. `columns_done`, when
// set, is told the columns of each finished share of the entraining parcels' grid, from the worker
// that computed them.
std::expected<EcapeMapFields, DerivedRenderError> compute_ecape_map_fields_with_prepared_volume(
    const SurfaceFields& surface, const PressureFields& pressure, const PreparedHeavyVolume& volume,
    const std::function<void(std::size_t)>& columns_done = {});

// The native ratio recipes of the plan whose native CAPE grid the surface fields lack: each leaves
// the plan's render and heavy lists for a blocker naming the recipe and the missing native field, so
// that it costs its own map alone (the ratio has nothing to divide by). Decided from the decoded
// surface fields, before any heavy work; constant work per recipe.
void block_native_ratios_without_native_cape(PlannedDerivedSourceRoutes& routes, const SurfaceFields& surface,
                                             corvane_core::ModelId model);

struct HeavyDerivedRenderOutcome {
  std::vector<DerivedRenderedRecipe> recipes;
  HeavyComputeTiming timing;
};

// The mask of a heavy map's colour scale, by the preset of its product, as the light maps mask the
// same presets: CAPE 250, EHI 0.5, STP and SCP 1.0; none for CIN and the ratios.
std::optional<double> heavy_preset_mask(corvane_render::WeatherProduct product);

// " | EXP | derived" for the derived-CAPE ratios, " | EXP | native" for the native ratios,
// " | experimental" for the ECAPE composites; "source: {}" otherwise.
std::string heavy_right_subtitle(DerivedRecipe recipe, corvane_core::SourceId source);

// The heavy maps a Ctrl-C ended: those written whole before the stop, in recipe order.
using HeavyRecipesStopped = StoppedAfter<std::vector<DerivedRenderedRecipe>>;

// Draws the heavy maps one after the other; a Ctrl-C once they are drawing ends it with
// HeavyRecipesStopped.
std::expected<HeavyDerivedRenderOutcome, DerivedRenderError> render_derived_heavy_recipes(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, const SurfaceFields& surface,
    const PressureFields& pressure, const corvane_core::LatLonGrid& model_grid,
    const corvane_render::ProjectedMap& map, std::string_view date_yyyymmdd, std::uint8_t cycle,
    std::uint16_t forecast_hour, corvane_core::SourceId source, corvane_core::ModelId model,
    const std::vector<std::string>& input_fetch_keys, const DerivedRenderSettings& settings);

}  // namespace corvane_products::derived
