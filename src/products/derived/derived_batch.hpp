#pragma once
// The derived batch: which model files a batch loads, what one forecast hour prepares once for all
// its domains, the per-domain runner over loaded files (canonical compute, heavy entraining CAPE and
// native model diagnostics), and the public batch that resolves the run and loads for itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/grid.hpp"
#include "models/latest_run.hpp"
#include "products/derived/derived_fields.hpp"
#include "products/derived/derived_lane.hpp"
#include "products/frame/domain_window.hpp"
#include "products/runtime/execution_plan.hpp"
#include "products/runtime/grid_crop.hpp"
#include "products/runtime/plan_load.hpp"

namespace corvane_products::derived {

// The surface and pressure pair the derived and severe computations read.
ExecutionPlan build_severe_execution_plan(const corvane_models::LatestRun& run, std::uint16_t forecast_hour,
                                          const std::optional<std::string>& surface_product,
                                          const std::optional<std::string>& pressure_product);

// The pair (`needs_pair`), else the surface bundle alone under family "sfc" (`needs_surface`), then
// one native bundle per distinct native fetch product under "thermo-native:{product}".
ExecutionPlan build_derived_execution_plan(const corvane_models::LatestRun& run, std::uint16_t forecast_hour,
                                           const std::optional<std::string>& surface_product,
                                           const std::optional<std::string>& pressure_product, bool needs_pair,
                                           bool needs_surface, std::span<const NativeRoute> native_routes);

std::expected<SharedTiming, std::string> build_shared_timing_for_pair(const LoadedBundleSet& loaded,
                                                                      const PlannedBundle& surface,
                                                                      const PlannedBundle& pressure);

// The canonical fields of one forecast hour on the whole model grid, read by every domain.
struct PreparedDerivedFields : PreparedSharedDerivedFields {
  corvane_core::LatLonGrid grid;
  std::optional<SharedTiming> shared_timing;
  std::optional<corvane_core::NativeProjection> native_projection;
  DerivedComputedFields computed;
};

// Absent when the recipes have nothing to compute.
std::expected<std::optional<PreparedDerivedFields>, std::string> prepare_shared_derived_fields(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, const LoadedBundleSet& loaded);

// The report's input fetches: one identity per fetched key, ascending, aliases pooled.
std::vector<PublishedFetchIdentity> build_planned_input_fetches(const LoadedBundleSet& loaded);

// What a cropped load records of its window and files.
struct DerivedCropRecord {
  std::uint64_t source_grid_nx = 0;
  std::uint64_t source_grid_ny = 0;
  std::uint64_t cropped_grid_nx = 0;
  std::uint64_t cropped_grid_ny = 0;
  std::uint64_t crop_x_start = 0;
  std::uint64_t crop_x_end = 0;
  std::uint64_t crop_y_start = 0;
  std::uint64_t crop_y_end = 0;
  std::uint64_t surface_fetch_bytes_len = 0;
  std::uint64_t pressure_fetch_bytes_len = 0;
};

// The memory estimates of an rrfs-a batch over a cropped load.
HeavyMemoryProfile derived_memory_profile(const DerivedCropRecord& crop, const SurfaceFields& surface,
                                          const PressureFields& pressure, std::span<const DerivedRecipe> compute);

// The columns and rows of a native grid inside the domain's bounds, padded by `pad` cells
// (domain_window); absent when the padded box covers the whole grid.
std::expected<std::optional<GridCropWindow>, DomainOutsideGrid> native_domain_window(const corvane_core::LatLonGrid& grid,
                                                                               const DomainSpec& domain,
                                                                               const std::function<std::size_t()>& pad);

// A native route's field cut to the request's domain: the model's own message of the route's file,
// padded by the request's LaneSettings::inverse_raster_crop_pad_cells where the grid draws by
// inverse rasterising, tight otherwise.
std::expected<NativeThermoField, std::string> extract_native_route_field(const DerivedBatchRequest& request,
                                                                        const NativeRoute& route,
                                                                        std::span<const std::uint8_t> bytes);

// "{stem}_crop_{x0}_{x1}_{y0}_{y1}.bin" beside the full-grid decode record `base`.
std::filesystem::path cropped_decode_cache_path_from(const std::filesystem::path& base, std::string_view kind,
                                                     const GridCropWindow& window);

// The surface and pressure files of an RRFS run decoded only in the domain's window (plus 2 cells),
// cached under their own names beside the full-grid records. Absent when the path does not apply
// (another model, no pressure-needing compute recipe, a native route, or a domain that takes the
// whole grid). The fetch identities are taken before the file images are released.
struct CroppedPairLoad {
  LoadedBundleSet set;
  DerivedCropRecord crop;
  std::vector<PublishedFetchIdentity> input_fetches;
};
std::expected<std::optional<CroppedPairLoad>, std::string> load_rrfs_cropped_pair(
    const DerivedBatchRequest& request, const corvane_models::LatestRun& run, const PlannedDerivedSourceRoutes& routes,
    const PlanFetcher& fetcher = {});

// The surface and pressure files of a run on the global latitude/longitude grid (GFS) decoded only in
// the union of the domains' windows (2 cells each, one more around the union for the neighbours the
// gradients read), so every point a domain draws is computed as on the whole grid. Absent when the
// path does not apply (another model, nothing that needs the pressure volumes, a domain that takes
// or misses the whole grid); then the whole-grid load serves the request. The file images are kept
// only when native routes read them.
std::expected<std::optional<CroppedPairLoad>, std::string> load_global_cropped_pair(
    const DerivedBatchRequest& request, std::span<const DomainSpec> domains, const corvane_models::LatestRun& run,
    const PlannedDerivedSourceRoutes& routes, const PlanFetcher& fetcher = {});

// The cropped load shared as the set the hour runner passes around; while it lives,
// `cropped_pair_of` finds the load a set belongs to.
std::shared_ptr<const LoadedBundleSet> share_cropped_pair(CroppedPairLoad load);
const CroppedPairLoad* cropped_pair_of(const LoadedBundleSet& set);

// `cropped`: the RRFS cropped load `loaded` is the set of, when it is (its crop record and the
// identities taken before the images were released).
std::expected<DerivedBatchReport, std::string> run_derived_batch_from_loaded_bundles_with_precomputed(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, const LoadedBundleSet& loaded,
    const PreparedDerivedFields* prepared, const CroppedPairLoad* cropped = nullptr);

// The blockers-only lane report of a lane with no loaded data.
std::expected<HrrrDerivedBatchReport, std::string> run_model_derived_batch_without_loaded(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, const corvane_models::LatestRun& run);

// How the public batch finds the latest run and loads a plan (tests put their own in).
struct DerivedBatchServices {
  std::function<std::expected<corvane_models::LatestRun, std::string>(
      corvane_core::ModelId, corvane_core::SourceId, const std::string& date, const std::vector<std::string>& products,
      std::uint16_t forecast_hour)>
      latest_run;
  PlanFetcher fetcher;
};
DerivedBatchServices default_derived_batch_services();

std::expected<DerivedBatchReport, std::string> run_derived_batch_with(const DerivedBatchRequest& request,
                                                                      const DerivedBatchServices& services);

}  // namespace corvane_products::derived
