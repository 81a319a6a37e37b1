#pragma once
// What the hour runner and the render-maps report need of the derived products: the lane's request,
// its report records, the planned source routes, and the engine that plans, prepares and renders the
// recipes. The runner takes the engine as a parameter so that another one (or a test's) can stand in.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "fetch/notice.hpp"
#include "io/earth2_selector.hpp"
#include "models/latest_run.hpp"
#include "products/places/custom_poi.hpp"
#include "products/derived/derived_catalogue.hpp"
#include "products/derived/native_thermo.hpp"
#include "products/places/domains.hpp"
#include "products/runtime/execution_plan.hpp"
#include "products/places/places.hpp"
#include "products/frame/render_settings.hpp"
#include "products/runtime/plan_load.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/stopped_after.hpp"
#include "render/png.hpp"
#include "render/render.hpp"

namespace corvane_products::derived {

inline constexpr std::string_view kDerivedUnavailable = "derived products is not available in this build";

enum class DerivedSourceMode : std::uint8_t { Canonical, Fastest };
std::string_view to_text(DerivedSourceMode mode);  // "canonical", "fastest"

enum class DerivedSourceRoute : std::uint8_t {
  CanonicalDerived,
  DirectNativeExact,
  DirectNativeCompositeExact,
  NativeExact,
  NativeProxy,
  CheapDerived,
  BlockedNoFastRoute,
};
std::string_view to_text(DerivedSourceRoute route);  // "canonical_derived", ...

struct DerivedBatchRequest {
  std::optional<CustomPoiOverlay> custom_poi_overlay;
  std::string date_yyyymmdd;
  DomainSpec domain;
  std::filesystem::path out_dir;
  std::filesystem::path cache_root;
  std::vector<std::string> recipe_slugs;
  std::vector<DerivedRecipe> planned_recipes;
  std::optional<std::string> surface_product_override;
  std::optional<std::string> pressure_product_override;
  std::optional<PlaceLabelOverlay> place_label_overlay;
  std::uint32_t discrete_scale_densify = 1;
  std::optional<corvane_io::earth2_archive::Earth2EnsembleSelector> earth2_ensemble;
  std::uint32_t output_width = 1400;
  std::uint32_t output_height = 1100;
  std::optional<std::uint8_t> cycle_utc;
  std::uint16_t forecast_hour = 0;
  bool use_cache = true;
  DerivedSourceMode source_mode = DerivedSourceMode::Canonical;
  bool allow_large_heavy_domain = false;
  corvane_render::PngCompression png_compression = corvane_render::PngCompression::Default;
  std::uint8_t native_contour_fill_mode = 0;
  corvane_core::SourceId source = corvane_core::SourceId::Nomads;
  corvane_core::ModelId model = corvane_core::ModelId::Hrrr;
  // How the maps are framed and drawn, and the lanes' own settings: made once where the request
  // is made (the entry, from the process's settings) and handed down; the defaults read nothing.
  corvane_render::RenderSettings render_settings;
  LaneSettings lane_settings;
  // Where the heavy maps' progress lines go (their columns, then their maps): standard error, as
  // the download client's notices; called from the computing threads.
  fetchcore::NoticeSink notices = fetchcore::stderr_notices();
};

// ---------------------------------------------------------------------------------------------
// Report records

enum class PlannedFamily : std::uint8_t { Surface, Pressure, Native };
std::string_view to_text(PlannedFamily family);  // "surface", "pressure", "native"

struct FetchRuntimeInfo {
  std::string planned_product;
  std::string resolved_native_product;
  std::string fetched_product;
  std::string resolved_url;
  corvane_core::CanonicalBundleDescriptor planned_bundle =
      corvane_core::CanonicalBundleDescriptor::SurfaceAnalysis;
  PlannedFamily planned_family = PlannedFamily::Surface;
  corvane_core::SourceId requested_source = corvane_core::SourceId::Nomads;
  corvane_core::SourceId resolved_source = corvane_core::SourceId::Nomads;
};

// Fetch and decode of the shared surface and pressure bundles.
struct SharedTiming {
  std::uint64_t fetch_surface_ms = 0;
  std::uint64_t fetch_pressure_ms = 0;
  std::uint64_t decode_surface_ms = 0;
  std::uint64_t decode_pressure_ms = 0;
  bool fetch_surface_cache_hit = false;
  bool fetch_pressure_cache_hit = false;
  bool decode_surface_cache_hit = false;
  bool decode_pressure_cache_hit = false;
  FetchRuntimeInfo surface_fetch;
  FetchRuntimeInfo pressure_fetch;
};

struct HeavyMemoryProfile {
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
  std::uint64_t cropped_surface_decoded_bytes_estimate = 0;
  std::uint64_t cropped_pressure_decoded_bytes_estimate = 0;
  std::uint64_t cropped_decoded_total_bytes_estimate = 0;
  std::uint64_t canonical_pressure_3d_pa_bytes_estimate = 0;
  std::uint64_t canonical_height_agl_3d_bytes_estimate = 0;
  std::uint64_t canonical_shared_volume_work_bytes_estimate = 0;
  std::uint64_t pressure_level_count = 0;
  std::uint64_t thermo_volume_points = 0;
  std::uint64_t compute_recipe_count = 0;
  bool needs_volume = false;
  bool needs_height_agl = false;
};

enum class HeavyCropKind : std::uint8_t { Full, Crop, Empty };
std::string_view to_text(HeavyCropKind kind);  // "full", "crop", "empty"

struct HeavyComputeTiming {
  std::uint64_t full_cells = 0;
  std::uint64_t cropped_cells = 0;
  std::uint64_t pressure_levels = 0;
  std::uint64_t pressure_3d_bytes = 0;
  HeavyCropKind crop_kind = HeavyCropKind::Full;
  std::uint64_t crop_ms = 0;
  std::uint64_t broadcast_pressure_ms = 0;
  std::uint64_t prepare_height_agl_ms = 0;
  std::uint64_t severe_fields_ms = 0;
  std::uint64_t ecape_triplet_ms = 0;
  std::uint64_t render_ms = 0;
  std::uint64_t total_ms = 0;
};

struct DerivedSharedTiming {
  std::uint64_t compute_ms = 0;
  std::uint64_t project_ms = 0;
  std::uint64_t native_extract_ms = 0;
  std::uint64_t native_compare_ms = 0;
  std::optional<SharedTiming> fetch_decode;
  std::optional<HeavyMemoryProfile> memory_profile;
  std::optional<HeavyComputeTiming> heavy_timing;
};

struct DerivedRecipeTiming {
  std::uint64_t render_to_image_ms = 0;
  std::uint64_t data_layer_draw_ms = 0;
  std::uint64_t overlay_draw_ms = 0;
  std::uint64_t render_state_prep_ms = 0;
  std::uint64_t png_encode_ms = 0;
  std::uint64_t file_write_ms = 0;
  std::uint64_t render_ms = 0;
  std::uint64_t total_ms = 0;
  corvane_render::RenderStateTiming state_timing;
  corvane_render::RenderImageTiming image_timing;
};

struct DerivedRenderedRecipe {
  std::string recipe_slug;
  std::string title;
  DerivedSourceRoute source_route = DerivedSourceRoute::CanonicalDerived;
  std::filesystem::path output_path;
  std::optional<ContentIdentity> content_identity;
  std::vector<std::string> input_fetch_keys;
  DerivedRecipeTiming timing;
};

struct DerivedRecipeBlocker {
  std::string recipe_slug;
  DerivedSourceRoute source_route = DerivedSourceRoute::CanonicalDerived;
  std::string reason;
  friend bool operator==(const DerivedRecipeBlocker&, const DerivedRecipeBlocker&) = default;
};

struct NativeThermoArtifactReport {
  std::string recipe_slug;
  DerivedSourceRoute source_route = DerivedSourceRoute::NativeExact;
  NativeSemantics semantics = NativeSemantics::ExactEquivalent;
  bool auto_eligible = false;
  std::string native_label;
  std::string native_detail;
  std::string native_fetch_product;
};

struct HrrrDerivedBatchReport {
  std::string date_yyyymmdd;
  std::uint8_t cycle_utc = 0;
  std::uint16_t forecast_hour = 0;
  corvane_core::SourceId source = corvane_core::SourceId::Nomads;
  DomainSpec domain;
  std::vector<PublishedFetchIdentity> input_fetches;
  DerivedSharedTiming shared_timing;
  std::vector<DerivedRenderedRecipe> recipes;
  DerivedSourceMode source_mode = DerivedSourceMode::Canonical;
  std::vector<DerivedRecipeBlocker> blockers;
  std::vector<NativeThermoArtifactReport> native_thermo_artifacts;
  std::uint64_t total_ms = 0;
};

// The result of a whole derived batch: the lane report with the model it ran for.
struct DerivedBatchReport : HrrrDerivedBatchReport {
  corvane_core::ModelId model = corvane_core::ModelId::Hrrr;
};

// A batch a Ctrl-C ended: its report of the maps written whole before the stop (no blockers: what was
// not drawn was stopped), with the inputs they came from.
using DerivedBatchStopped = StoppedAfter<DerivedBatchReport>;

// ---------------------------------------------------------------------------------------------
// Planning and the engine

// One recipe read from a native model diagnostic: the recipe, the file family it is read from
// (`native_product`, the candidate's fetch product), the candidate, where its values come from and
// whether the field is the same quantity or a stand-in.
struct NativeRoute {
  std::string recipe_slug;
  std::string native_product;
  DerivedRecipe recipe = DerivedRecipe::Sbcape;
  PlannedNativeDerivedCandidate candidate{};
  NativeThermoSource source{};
  DerivedSourceRoute route = DerivedSourceRoute::NativeExact;
};
using PlannedNativeThermoRoute = NativeRoute;

// How each planned recipe is served, every list in request order. A recipe of `render_recipes` is in
// exactly one of `compute_recipes` (computed from decoded fields), `heavy_recipes` (the heavy
// entraining-CAPE path) and `native_routes`; a blocked recipe is only in `blockers`.
struct PlannedDerivedSourceRoutes {
  std::vector<DerivedRecipe> compute_recipes;
  std::vector<NativeRoute> native_routes;
  std::vector<DerivedRecipe> render_recipes{};
  std::vector<DerivedRecipe> heavy_recipes{};
  std::vector<DerivedRecipeBlocker> blockers{};
};

// The route plan of a recipe list (never fails). `surface_product` is read for wrf only: the dataset
// whose native diagnostics it may use ("d612005-hist2d" when absent).
PlannedDerivedSourceRoutes plan_native_thermo_routes_with_surface_product(
    corvane_core::ModelId model, std::span<const DerivedRecipe> recipes, DerivedSourceMode mode,
    const std::optional<std::string>& surface_product);

// Decoded surface and pressure fields prepared once for several domains. Engines derive their own
// record from it.
struct PreparedSharedDerivedFields {
  virtual ~PreparedSharedDerivedFields() = default;
};

// The outcome of trying the cropped surface and pressure pair of the RRFS models.
struct CroppedPairNotApplicable {};
using CroppedPairOutcome =
    std::variant<CroppedPairNotApplicable, std::string, std::shared_ptr<const LoadedBundleSet>>;

// The derived products as the hour runner and the render-maps runner reach them. Errors are display
// texts. Every member may be called from several threads at once.
class DerivedEngine {
 public:
  virtual ~DerivedEngine() = default;

  virtual std::expected<PlannedDerivedSourceRoutes, std::string>
  plan_native_thermo_routes_with_surface_product(
      corvane_core::ModelId model, const std::vector<DerivedRecipe>& recipes, DerivedSourceMode mode,
      const std::optional<std::string>& surface_product_override) const;
  virtual bool derived_compute_recipes_need_pressure(const std::vector<DerivedRecipe>& recipes) const;
  virtual ExecutionPlan build_severe_execution_plan(
      const corvane_models::LatestRun& run, std::uint16_t forecast_hour,
      const std::optional<std::string>& surface_product_override,
      const std::optional<std::string>& pressure_product_override) const;
  // `domains`: every domain the pair will serve; a global grid is then decoded only where they lie
  // (none given: the RRFS crop alone is tried).
  virtual CroppedPairOutcome maybe_load_rrfs_cropped_pair_for_derived(
      const DerivedBatchRequest& request, const corvane_models::LatestRun& run,
      const PlannedDerivedSourceRoutes& routes, std::span<const DomainSpec> domains) const;
  virtual std::expected<std::shared_ptr<const PreparedSharedDerivedFields>, std::string>
  prepare_shared_derived_fields(const DerivedBatchRequest& request, const std::vector<DerivedRecipe>& recipes,
                                const LoadedBundleSet& loaded) const;
  virtual std::expected<HrrrDerivedBatchReport, std::string>
  run_derived_batch_from_loaded_bundles_with_precomputed(const DerivedBatchRequest& request,
                                                         const std::vector<DerivedRecipe>& recipes,
                                                         const LoadedBundleSet& loaded,
                                                         const PreparedSharedDerivedFields* shared) const;
  virtual std::expected<HrrrDerivedBatchReport, std::string> run_model_derived_batch_without_loaded(
      const DerivedBatchRequest& request, const std::vector<DerivedRecipe>& recipes,
      const corvane_models::LatestRun& run) const;
  virtual std::expected<DerivedBatchReport, std::string> run_derived_batch(
      const DerivedBatchRequest& request) const;
};

// The engine of this build: the derived batch of derived_batch.hpp.
std::shared_ptr<const DerivedEngine> default_derived_engine();

}  // namespace corvane_products::derived
