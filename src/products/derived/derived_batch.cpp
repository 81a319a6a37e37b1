/*
 * Plans, loads, computes and draws the derived maps of one model hour, then reports the maps,
 * their input files and the blocked recipes. run_derived_batch_with settles the run, tries a
 * cropped load before the whole-grid one, and hands the loaded bundles to the runner. The runner
 * fills one RunnerState with a grid, its map and the computed fields, turns them to face the
 * domain, draws the native routes, and draws what remains from the computed fields. Failures
 * travel as text in std::expected, whereas a user's stop travels as an exception carrying the maps
 * already finished.
 */
#include "products/derived/derived_batch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/elapsed.hpp"
#include "core/interrupt.hpp"
#include "core/settings.hpp"
#include "io/fetch.hpp"
#include "models/catalogue.hpp"
#include "products/derived/derived_heavy.hpp"
#include "products/derived/derived_render.hpp"
#include "products/derived/derived_scales.hpp"
#include "products/frame/facing_grid.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/frame/projected_crop.hpp"
#include "products/frame/render_settings.hpp"
#include "products/places/custom_poi.hpp"
#include "products/places/places.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/runtime/family_fetch.hpp"
#include "products/runtime/fetch_patterns.hpp"
#include "products/runtime/output_folders.hpp"
#include "products/runtime/pressure_decode.hpp"
#include "products/runtime/render_pool.hpp"
#include "products/runtime/surface_decode.hpp"
#include "render/layout.hpp"
#include "render/png.hpp"
#include "render/settings.hpp"

namespace corvane_products::derived {

namespace {

using Clock = std::chrono::steady_clock;

using corvane_core::ms_since;

// Brings the various error types met here down to the plain text that the std::expected results of
// this lane carry.
template <class E>
std::string text_of(const E& error) {
  return thread_render_error(error).text;
}

// The extent of a map depends on this ratio, and the crop windows are worked out from that extent.
// The projections here therefore take it from this one place; a second formula could cut a grid to
// a window that doesn't fill the frame drawn later.
double frame_aspect(const DerivedBatchRequest& request) {
  return filled_map_frame_aspect(request.output_width, request.output_height, request.render_settings);
}

// Whether the request's frames carry the county lines: when a map of any recipe asked for shows them
// (the heavy recipes are drawn as severe diagnostics; a recipe of no known style keeps them).
bool frame_county_lines(const DerivedBatchRequest& request) {
  const auto recipes = plan_derived_recipes(request.recipe_slugs);
  // Slugs that can't be planned are not reported from here: the frame just keeps its county lines,
  // and the callers that plan the same slugs return the error.
  if (!recipes) return true;
  // One recipe that shows the lines is enough for the whole batch, since its maps share a
  // projected frame. An empty recipe list gives false, as any_of does over nothing.
  return std::ranges::any_of(*recipes, [&](DerivedRecipe recipe) {
    if (!is_heavy(recipe) && !derived_render_row(recipe)) return true;
    return corvane_render::map_shows_county_lines(derived_visual_mode(recipe), request.render_settings, true);
  });
}

// A grid on its native frame is framed on the domain, as its direct map is, not on all the grid
// (NAM's whole North America under a Southeast request); the crops that follow cut the grid to it.
// False when the domain holds none of the grid's points: the frame would be all the grid, a map of
// another place under the domain's name (NAM's North America under "aus"). (On the domain's own
// frame the map builder finds that itself.)
bool frame_on_domain(corvane_render::ProjectedMap& map, std::span<const float> lat, std::span<const float> lon,
                     const std::optional<corvane_core::NativeProjection>& native, const DerivedBatchRequest& request) {
  const FrameSettings& framing = request.lane_settings.presentation.frame;
  // A grid that isn't drawn on its native frame was framed on the domain by the map builder
  // already, so the map is left untouched and the answer is true.
  if (!use_native_frame(native, framing)) return true;
  const auto extent =
      native_frame_domain_extent(map, lat, lon, domain_bounds(request.domain), frame_aspect(request), framing);
  if (!extent) return false;
  // Just the extent is replaced. The projected x and y values still match the grid point by point,
  // which the crop classification relies on when it compares them with this extent.
  map.extent = *extent;
  return true;
}

std::expected<corvane_render::ProjectedMap, std::string> project_points(
    std::span<const float> lat, std::span<const float> lon, const std::optional<corvane_core::NativeProjection>& native,
    const DerivedBatchRequest& request) {
  // lat and lon are parallel arrays with one entry per grid point. The map is built first and its
  // extent adjusted afterwards by frame_on_domain, so callers should come through here rather than
  // call the builder directly when they need a map framed for drawing.
  auto map = build_projected_map_with_projection(lat, lon, native, frame_aspect(request), domain_bounds(request.domain),
                                                 request.render_settings, request.lane_settings.presentation.frame,
                                                 frame_county_lines(request));
  // A domain off the grid, or in a box between its points: the one-line blocker every lane gives it,
  // naming the domain, whichever frame the grid is drawn on.
  if ((map && !frame_on_domain(*map, lat, lon, native, request)) || (!map && map.error() == kDomainOutsideGridText))
    return std::unexpected(domain_outside_grid_text(request.domain.slug, request.model));
  // Other builder errors pass through unchanged. The wording matters on this path:
  // run_derived_batch_with recognises a domain off the grid by the opening words of the error
  // text, and a reworded message would make the whole batch fail where its maps should be reported
  // as blocked.
  return map;
}

std::expected<corvane_render::ProjectedMap, std::string> project_grid(
    const corvane_core::LatLonGrid& grid, const std::optional<corvane_core::NativeProjection>& native,
    const DerivedBatchRequest& request) {
  return project_points(grid.lat_deg(), grid.lon_deg(), native, request);
}

// The core and render libraries each have a LatLonGrid of their own. This builds the render one
// from the core grid's dimensions and coordinates, and turns a refusal by make into text.
std::expected<corvane_render::LatLonGrid, std::string> render_grid_of(const corvane_core::LatLonGrid& grid) {
  auto made = corvane_render::LatLonGrid::make(grid.nx(), grid.ny(), grid.lat_deg(), grid.lon_deg());
  if (!made) return std::unexpected(text_of(made.error()));
  return std::move(*made);
}

// Returns the first match in plan order, or nullptr when the plan has no such bundle at that hour.
// The pointer leads into plan.bundles, so it is good only while that plan lives and its bundle
// list isn't changed.
const PlannedBundle* first_bundle(const ExecutionPlan& plan, CanonicalBundleDescriptor kind,
                                  std::uint16_t forecast_hour) {
  for (const auto& b : plan.bundles) {
    if (b.id.descriptor == kind && b.id.forecast_hour == forecast_hour) return &b;
  }
  return nullptr;
}

// A bundle's own family: the first alias that names one, else its product.
std::string planned_family_of(const PlannedBundle& bundle) {
  for (const auto& alias : bundle.aliases) {
    if (alias.family) return *alias.family;
  }
  return bundle.id.product;
}

// Two types share the name FetchRuntimeInfo: the one of the enclosing namespace, which
// runtime_info returns, and this lane's own, which goes into its reports. They are copied member
// by member, so a member added to both has to be added here too or it is silently left at its
// default.
FetchRuntimeInfo lane_runtime_info(const corvane_products::FetchRuntimeInfo& info) {
  FetchRuntimeInfo out;
  out.planned_product = info.planned_product;
  out.resolved_native_product = info.resolved_native_product;
  out.fetched_product = info.fetched_product;
  out.resolved_url = info.resolved_url;
  out.planned_bundle = info.planned_bundle;
  out.planned_family = static_cast<PlannedFamily>(info.planned_family);
  out.requested_source = info.requested_source;
  out.resolved_source = info.resolved_source;
  return out;
}

// Descriptors other than the pressure and native analyses count as surface files, including one
// added to the enum later, because the default branch takes them.
FamilyKind family_kind_of(CanonicalBundleDescriptor d) {
  switch (d) {
    case CanonicalBundleDescriptor::PressureAnalysis:
      return FamilyKind::Pressure;
    case CanonicalBundleDescriptor::NativeAnalysis:
      return FamilyKind::Native;
    default:
      return FamilyKind::Surface;
  }
}

// The skeleton of every report in this lane, not just of those without maps: the runner starts its
// full and its partial reports from it. Date and hour are read from the cycle, while the forecast
// hour, domain and source mode come from the request.
HrrrDerivedBatchReport blockers_only_report(const DerivedBatchRequest& request, const CycleSpec& cycle,
                                            SourceId source, std::vector<DerivedRecipeBlocker> blockers) {
  HrrrDerivedBatchReport report;
  report.date_yyyymmdd = cycle.date_yyyymmdd;
  report.cycle_utc = cycle.hour_utc;
  report.forecast_hour = request.forecast_hour;
  report.source = source;
  report.domain = request.domain;
  report.source_mode = request.source_mode;
  report.blockers = std::move(blockers);
  return report;
}

// Moves the lane report into the base part of the wider report and then sets the model. The cast
// to the base type is what limits the assignment to the members both types share.
DerivedBatchReport with_model(HrrrDerivedBatchReport lane, corvane_core::ModelId model) {
  DerivedBatchReport out;
  static_cast<HrrrDerivedBatchReport&>(out) = std::move(lane);
  out.model = model;
  return out;
}

// True when at least one recipe is in both lists; an empty list on either side gives false.
bool recipe_in(std::span<const DerivedRecipe> recipes, std::initializer_list<DerivedRecipe> any) {
  return std::ranges::any_of(recipes, [&](DerivedRecipe r) { return std::ranges::find(any, r) != any.end(); });
}

// Maps a recipe to the member of DerivedComputedFields that its native values fill, so one drawing
// path can serve both computed and native fields. For Sbcape it returns &F::sbcape_jkg, and the
// caller writes through values.*member. A recipe not listed gives nullptr, which the caller
// reports as unsupported, so a recipe that gains a native route needs a case here.
OptionalGrid DerivedComputedFields::* native_slot(DerivedRecipe recipe) {
  using R = DerivedRecipe;
  using F = DerivedComputedFields;
  switch (recipe) {
    case R::Sbcape: return &F::sbcape_jkg;
    case R::Sbcin: return &F::sbcin_jkg;
    case R::Sblcl: return &F::sblcl_m;
    case R::Mlcape: return &F::mlcape_jkg;
    case R::Mlcin: return &F::mlcin_jkg;
    case R::Mucape: return &F::mucape_jkg;
    case R::Mucin: return &F::mucin_jkg;
    case R::LiftedIndex: return &F::lifted_index_c;
    case R::BulkShear01km: return &F::shear_01km_kt;
    case R::BulkShear06km: return &F::shear_06km_kt;
    case R::Srh01km: return &F::srh_01km_m2s2;
    case R::Srh03km: return &F::srh_03km_m2s2;
    default: return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Plans

ExecutionPlan build_severe_execution_plan(const corvane_models::LatestRun& run, std::uint16_t forecast_hour,
                                          const std::optional<std::string>& surface_product,
                                          const std::optional<std::string>& pressure_product) {
  // Both analyses are required unconditionally. An override changes the product asked for, but the
  // logical family remains the model's default product name, so the alias still says which role
  // the file plays. Without an override the product is left empty for the builder to settle.
  ExecutionPlanBuilder builder(run.model, run.cycle, forecast_hour, run.source);
  builder.require_with_logical_family(
      BundleRequirement{surface_product, forecast_hour, CanonicalBundleDescriptor::SurfaceAnalysis},
      std::string(corvane_models::default_canonical_bundle_product(run.model, CanonicalBundleDescriptor::SurfaceAnalysis)));
  builder.require_with_logical_family(
      BundleRequirement{pressure_product, forecast_hour, CanonicalBundleDescriptor::PressureAnalysis},
      std::string(
          corvane_models::default_canonical_bundle_product(run.model, CanonicalBundleDescriptor::PressureAnalysis)));
  // build() is called on an rvalue: the builder is used up and must not be touched afterwards.
  return std::move(builder).build();
}

ExecutionPlan build_derived_execution_plan(const corvane_models::LatestRun& run, std::uint16_t forecast_hour,
                                           const std::optional<std::string>& surface_product,
                                           const std::optional<std::string>& pressure_product, bool needs_pair,
                                           bool needs_surface, std::span<const NativeRoute> native_routes) {
  // The pair, the surface file and the native files are separate needs. needs_pair takes
  // precedence, and since the pair already includes the surface analysis, needs_surface matters
  // only without it. With both false the plan holds nothing but the native files.
  ExecutionPlanBuilder builder(run.model, run.cycle, forecast_hour, run.source);
  if (needs_pair) {
    // The severe plan is built and replayed alias by alias, so the derived lane asks for the pair
    // under the same products and families as the severe lane. An alias without a product of its
    // own takes the bundle's product.
    const auto severe = build_severe_execution_plan(run, forecast_hour, surface_product, pressure_product);
    for (const auto& bundle : severe.bundles) {
      for (const auto& alias : bundle.aliases) {
        builder.require_with_logical_family(
            BundleRequirement{alias.product ? alias.product : std::optional<std::string>(bundle.id.product),
                              bundle.id.forecast_hour, alias.bundle},
            alias.family);
      }
    }
  } else if (needs_surface) {
    // A surface-only plan spells out the product, override or default, and uses the fixed family
    // "sfc". That differs from the pair branch, where the family is the default product's name.
    const std::string product =
        surface_product ? *surface_product
                        : std::string(corvane_models::default_canonical_bundle_product(
                              run.model, CanonicalBundleDescriptor::SurfaceAnalysis));
    builder.require_with_logical_family(
        BundleRequirement{product, forecast_hour, CanonicalBundleDescriptor::SurfaceAnalysis}, std::string("sfc"));
  }
  // Several routes often read one file. If the routes for Sbcape and Sbcin name the same
  // native_fetch_product, the second insert fails and a single native requirement is made. The
  // order of first appearance is kept, because the set only answers whether a product was seen.
  std::set<std::string> seen;
  for (const auto& route : native_routes) {
    const auto& product = route.candidate.native_fetch_product;
    if (!seen.insert(product).second) continue;
    builder.require_with_logical_family(
        BundleRequirement{product, forecast_hour, CanonicalBundleDescriptor::NativeAnalysis},
        fmt::format("thermo-native:{}", product));
  }
  return std::move(builder).build();
}

// ---------------------------------------------------------------------------------------------
// Shared timing and preparation

std::expected<SharedTiming, std::string> build_shared_timing_for_pair(const LoadedBundleSet& loaded,
                                                                      const PlannedBundle& surface,
                                                                      const PlannedBundle& pressure) {
  // Four lookups have to succeed before anything is written: both fetches and both decodes. A
  // missing one means the loaded set doesn't fit the plan, and its own message says which part is
  // absent.
  const auto* surface_fetch = loaded.fetched_for(surface);
  if (!surface_fetch) return std::unexpected(std::string("loader missing surface fetch for severe report"));
  const auto* pressure_fetch = loaded.fetched_for(pressure);
  if (!pressure_fetch) return std::unexpected(std::string("loader missing pressure fetch for severe report"));
  const auto hour = loaded.plan.forecast_hour;
  const auto* sb = first_bundle(loaded.plan, CanonicalBundleDescriptor::SurfaceAnalysis, hour);
  // A missing bundle and a missing decode are folded into the same end iterator, so one test
  // covers both. The decodes are looked up at the plan's own forecast hour, whereas the fetches
  // follow the bundles passed in.
  const auto sd = sb ? loaded.surface.find(sb->id) : loaded.surface.end();
  if (sd == loaded.surface.end()) return std::unexpected(std::string("loader missing surface decode for severe report"));
  const auto* pb = first_bundle(loaded.plan, CanonicalBundleDescriptor::PressureAnalysis, hour);
  const auto pd = pb ? loaded.pressure.find(pb->id) : loaded.pressure.end();
  if (pd == loaded.pressure.end())
    return std::unexpected(std::string("loader missing pressure decode for severe report"));

  // This fills fetch times, cache-hit flags and the facts of each file. The decode durations are
  // not set here and keep their defaults.
  SharedTiming t;
  t.fetch_surface_ms = surface_fetch->fetch_ms;
  t.fetch_pressure_ms = pressure_fetch->fetch_ms;
  t.fetch_surface_cache_hit = surface_fetch->file.fetched.cache_hit;
  t.fetch_pressure_cache_hit = pressure_fetch->file.fetched.cache_hit;
  t.decode_surface_cache_hit = sd->second.cache_hit;
  t.decode_pressure_cache_hit = pd->second.cache_hit;
  t.surface_fetch = lane_runtime_info(runtime_info(
      surface_fetch->file, corvane_products::PlannedFamily{surface.id.product, surface.id.descriptor,
                                                           family_kind_of(surface.id.descriptor)}));
  t.pressure_fetch = lane_runtime_info(runtime_info(
      pressure_fetch->file, corvane_products::PlannedFamily{pressure.id.product, pressure.id.descriptor,
                                                            family_kind_of(pressure.id.descriptor)}));
  return t;
}

std::expected<std::optional<PreparedDerivedFields>, std::string> prepare_shared_derived_fields(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, const LoadedBundleSet& loaded) {
  // The routes are planned again from the same request values the runner uses. That agreement
  // matters: the runner draws from these fields whatever its own plan lists under compute_recipes,
  // and a difference would leave a recipe without its field.
  const auto routes =
      plan_native_thermo_routes_with_surface_product(request.model, recipes, request.source_mode,
                                                     request.surface_product_override);
  // Success with an empty optional means there is nothing to compute, for example when the recipes
  // are heavy or native. It is not an error, and the caller may go on without prepared fields.
  if (routes.compute_recipes.empty()) return std::optional<PreparedDerivedFields>{};
  PreparedDerivedFields prepared;
  // One recipe that needs pressure levels is enough to take the pair for the whole list. Otherwise
  // the surface file alone is used and the pressure file isn't asked for.
  if (derived_compute_recipes_need_pressure(routes.compute_recipes)) {
    auto pair = loaded.require_surface_pressure_pair();
    if (!pair) return std::unexpected(fmt::format("derived surface/pressure pair unavailable: {}", pair.error()));
    const auto& surface = pair->surface->value;
    auto computed = compute_derived_fields_generic(surface, pair->pressure->value, routes.compute_recipes);
    if (!computed) return std::unexpected(computed.error().message());
    auto timing = build_shared_timing_for_pair(loaded, *pair->surface_bundle, *pair->pressure_bundle);
    if (!timing) return std::unexpected(timing.error());
    auto grid = surface.core_grid();
    if (!grid) return std::unexpected(text_of(grid.error()));
    // The durations are cleared, while the cache-hit flags and file facts stay. The runner copies
    // this timing into the report of a batch drawn from the prepared fields, so such a batch shows
    // no fetch or decode time for the pair.
    timing->fetch_surface_ms = timing->fetch_pressure_ms = 0;
    timing->decode_surface_ms = timing->decode_pressure_ms = 0;
    // The grid and the fields cover the whole loaded surface here. No domain has been applied yet;
    // take_prepared cuts them for each request it serves.
    prepared.grid = std::move(*grid);
    prepared.shared_timing = std::move(*timing);
    prepared.native_projection = surface.projection;
    prepared.computed = std::move(*computed);
    return std::optional<PreparedDerivedFields>(std::move(prepared));
  }
  // The surface-only path has no pressure file to describe, so shared_timing is left at its
  // defaults.
  const auto* bundle =
      first_bundle(loaded.plan, CanonicalBundleDescriptor::SurfaceAnalysis, request.forecast_hour);
  if (!bundle) return std::unexpected(std::string("derived surface-only shared prepare missing planned surface bundle"));
  const auto decoded = loaded.surface.find(bundle->id);
  if (decoded == loaded.surface.end())
    return std::unexpected(std::string("derived surface-only shared prepare missing decoded surface bundle"));
  const auto& surface = decoded->second.value;
  auto computed = compute_surface_only_derived_fields(surface, routes.compute_recipes);
  if (!computed) return std::unexpected(computed.error().message());
  auto grid = surface.core_grid();
  if (!grid) return std::unexpected(text_of(grid.error()));
  prepared.grid = std::move(*grid);
  prepared.native_projection = surface.projection;
  prepared.computed = std::move(*computed);
  return std::optional<PreparedDerivedFields>(std::move(prepared));
}

// ---------------------------------------------------------------------------------------------
// Input fetches, memory profile, native window, cropped cache names

std::vector<PublishedFetchIdentity> build_planned_input_fetches(const LoadedBundleSet& loaded) {
  // Collects the bundles that came from one file, so a file serving two bundles is reported once.
  // The first bundle met gives the family name, and further names are gathered in a set, which
  // drops repeats.
  struct FetchGroup {
    const PlannedBundle* first;
    const FetchedBundleBytes* fetched;
    std::set<std::string> aliases;
  };
  // The map is ordered by fetch key, so the identities come out in key order and not in plan
  // order. The result doesn't depend on which bundle was planned first.
  std::map<BundleFetchKey, FetchGroup> groups;
  for (const auto& bundle : loaded.plan.bundles) {
    const auto* fetched = loaded.fetched_for(bundle);
    // A bundle whose file isn't in the set is left out without an error. Whether its absence
    // matters is decided where the file is needed, as in render_native_routes.
    if (!fetched) continue;
    auto [it, inserted] = groups.try_emplace(bundle.fetch_key(), FetchGroup{&bundle, fetched, {}});
    const auto own = planned_family_of(bundle);
    for (auto& slug : bundle.planned_family_slugs()) {
      if (slug != own) it->second.aliases.insert(std::move(slug));
    }
  }
  std::vector<PublishedFetchIdentity> out;
  out.reserve(groups.size());
  for (const auto& [key, group] : groups) {
    const auto& cached = group.fetched->file.fetched;
    FetchedFileFacts facts;
    facts.bytes = cached.result.bytes;
    if (const auto& whole = group.fetched->file.whole_file) facts.whole_file.emplace(whole->len, whole->sha256);
    // An empty path means there is no cached file to name, so the optional fact stays unset
    // instead of holding an empty path.
    if (!cached.bytes_path.empty()) facts.bytes_path = cached.bytes_path;
    facts.resolved_source = cached.result.resolved_source;
    facts.resolved_url = cached.result.resolved_url;
    out.push_back(fetch_identity_from_cached_result_with_aliases(
        planned_family_of(*group.first), {group.aliases.begin(), group.aliases.end()},
        group.fetched->file.request, facts));
  }
  return out;
}

HeavyMemoryProfile derived_memory_profile(const DerivedCropRecord& crop, const SurfaceFields& surface,
                                          const PressureFields& pressure, std::span<const DerivedRecipe> compute) {
  using R = DerivedRecipe;
  // Everything here is arithmetic on sizes and no memory is reserved. The crop record gives the
  // window and the file lengths; the decoded fields give the counts for the estimates.
  HeavyMemoryProfile p;
  p.source_grid_nx = crop.source_grid_nx;
  p.source_grid_ny = crop.source_grid_ny;
  p.cropped_grid_nx = crop.cropped_grid_nx;
  p.cropped_grid_ny = crop.cropped_grid_ny;
  p.crop_x_start = crop.crop_x_start;
  p.crop_x_end = crop.crop_x_end;
  p.crop_y_start = crop.crop_y_start;
  p.crop_y_end = crop.crop_y_end;
  p.surface_fetch_bytes_len = crop.surface_fetch_bytes_len;
  p.pressure_fetch_bytes_len = crop.pressure_fetch_bytes_len;
  // Counts eight fixed surface arrays plus the native fields present, at 8 bytes a value, and one
  // byte more. For a crop of 100 points with two native fields that is 8 * 100 * (8 + 2) + 1 =
  // 8001 bytes.
  const std::uint64_t optional_surface = (surface.native_sbcape_jkg ? 1 : 0) + (surface.native_mlcape_jkg ? 1 : 0) +
                                         (surface.native_mucape_jkg ? 1 : 0) + (surface.native_pblh_m ? 1 : 0);
  p.cropped_surface_decoded_bytes_estimate = 8 * surface.lat_deg.size() * (8 + optional_surface) + 1;
  std::uint64_t optional_volumes = 0;
  for (const auto* v : {&pressure.pressure_3d_pa, &pressure.omega_pa_s_3d, &pressure.absolute_vorticity_s_3d,
                        &pressure.cloud_liquid_kgkg_3d, &pressure.cloud_ice_kgkg_3d, &pressure.rain_kgkg_3d,
                        &pressure.snow_kgkg_3d, &pressure.graupel_kgkg_3d}) {
    // Volumes the file didn't supply are absent and add nothing. The others count by their actual
    // number of values, so the estimate follows the decoded content and not the request.
    if (*v) optional_volumes += (*v)->size();
  }
  const std::uint64_t levels = pressure.pressure_levels_hpa.size();
  // The level list is counted once, then five volumes the size of temperature, then the optional
  // ones. With 100 points, 10 levels and one optional volume this gives 8 * (10 + 5 * 1000 + 1000)
  // = 48080 bytes.
  p.cropped_pressure_decoded_bytes_estimate =
      8 * (levels + 5 * pressure.temperature_c_3d.size() + optional_volumes);
  p.cropped_decoded_total_bytes_estimate =
      p.cropped_surface_decoded_bytes_estimate + p.cropped_pressure_decoded_bytes_estimate;
  p.pressure_level_count = levels;
  p.thermo_volume_points = surface.nx * surface.ny * levels;
  p.compute_recipe_count = compute.size();
  // The recipes listed here are counted as needing a pressure value at every point of the volume.
  // A new recipe with that need has to be added to the list, or the estimate will be too low.
  p.needs_volume = recipe_in(compute, {R::Sbcape, R::Sbcin, R::Sblcl, R::Mlcape, R::Mlcin, R::Mucape, R::Mucin,
                                       R::Dcape, R::LiftedIndex, R::LapseRate700500, R::LapseRate03km, R::Ehi01km,
                                       R::Ehi03km, R::StpFixed, R::ScpMu03km06kmProxy});
  // Height above ground is needed for the same recipes and also for shear and helicity. With
  // BulkShear06km alone the pressure volume counts as 0 bytes and the height volume as 8 bytes for
  // each of nx * ny * levels points.
  p.needs_height_agl =
      p.needs_volume || recipe_in(compute, {R::BulkShear01km, R::BulkShear06km, R::Srh01km, R::Srh03km});
  p.canonical_pressure_3d_pa_bytes_estimate = p.needs_volume ? 8 * p.thermo_volume_points : 0;
  p.canonical_height_agl_3d_bytes_estimate = p.needs_height_agl ? 8 * p.thermo_volume_points : 0;
  p.canonical_shared_volume_work_bytes_estimate =
      p.canonical_pressure_3d_pa_bytes_estimate + p.canonical_height_agl_3d_bytes_estimate;
  return p;
}

std::expected<std::optional<GridCropWindow>, DomainOutsideGrid> native_domain_window(
    const corvane_core::LatLonGrid& grid, const DomainSpec& domain, const std::function<std::size_t()>& pad) {
  // Three outcomes reach the caller: an error when the domain misses the grid, an empty optional
  // when the grid needn't be cut, and otherwise the window. An empty pad function counts as zero
  // cells; calling it unchecked would throw std::bad_function_call.
  return domain_window(grid, domain_bounds(domain), [&] { return pad ? pad() : std::size_t{0}; });
}

std::filesystem::path cropped_decode_cache_path_from(const std::filesystem::path& base, std::string_view kind,
                                                     const GridCropWindow& window) {
  // Puts the window into the file name, so two domains with different windows never share a
  // record. A base of dir/surface.bin with x 10 to 50 and y 5 to 25 becomes
  // dir/surface_crop_10_50_5_25.bin.
  std::string stem(kind);
  if (base.has_filename()) {
    const std::string name = base.filename().string();
    const auto dot = name.rfind('.');
    // The last dot ends the stem, so a.b.bin gives a.b. A name without a dot, or with its last dot
    // in first place, is kept whole; cutting at position 0 would leave an empty stem.
    stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    if (stem.empty()) stem = std::string(kind);
  }
  auto out = base;
  out.replace_filename(fmt::format("{}_crop_{}_{}_{}_{}.bin", stem, window.x_start, window.x_end, window.y_start,
                                   window.y_end));
  return out;
}

std::expected<NativeThermoField, std::string> extract_native_route_field(const DerivedBatchRequest& request,
                                                                        const NativeRoute& route,
                                                                        std::span<const std::uint8_t> bytes) {
  const auto recipe_slug = std::string(slug(route.recipe));
  const auto& product = route.candidate.native_fetch_product;
  NativeThermoField field;
  if (const auto* grib = std::get_if<NativeGribSource>(&route.source)) {
    // The result has two layers. The outer one fails when the bytes can't be read as expected, and
    // the inner optional is empty when they can but hold no such field. The two cases get
    // different messages, the second naming the recipe and the product.
    auto extracted = extract_native_thermo_field(request.model, grib->kind, bytes);
    if (!extracted) return std::unexpected(text_of(extracted.error()));
    if (!*extracted) return std::unexpected(fmt::format("native derived field '{}' not found in {}", recipe_slug, product));
    field = std::move(**extracted);
  } else if (request.model == corvane_core::ModelId::WrfGdex) {
    return std::unexpected(std::string("WRF NetCDF support is not compiled; rebuild with --features wrf"));
  } else {
    return std::unexpected(fmt::format("native derived field '{}' not found in {}", recipe_slug, product));
  }
  // A global field is turned to face the domain before it is cut: the route draws projected contour
  // polygons, and the window (with the pad kept for inverse rasterising) may hold most of the globe.
  if (const auto turn = facing_turn(field.grid, domain_bounds(request.domain))) {
    auto turned = turn_grid(field.grid, *turn);
    if (!turned) return std::unexpected(text_of(turned.error()));
    // Values and coordinates are turned by the same amount, because value i must stay the value of
    // point i. The window found below is in the indices of the turned grid, so it would cut the
    // wrong columns if it were worked out earlier.
    field.values = turn_values(field.values, *turn);
    field.grid = std::move(*turned);
  }
  // The field is treated as a plain latitude and longitude mesh, hence the nullopt projection.
  // Extra cells are kept round the domain only when the frame can be rasterised by an inverse
  // projection; otherwise the pad is zero.
  auto window = native_domain_window(field.grid, request.domain, [&] {
    const auto inverse =
        inverse_raster_projection_for_latlon_mesh(std::nullopt, domain_bounds(request.domain), field.grid.lat_deg(),
                                                  field.grid.lon_deg(), request.lane_settings.presentation.frame);
    if (!inverse) return std::size_t{0};
    return request.lane_settings.inverse_raster_crop_pad_cells;
  });
  if (!window) return std::unexpected(domain_outside_grid_text(request.domain.slug, request.model));
  if (*window) {
    auto cropped = crop_latlon_grid(field.grid, **window);
    if (!cropped) return std::unexpected(text_of(cropped.error()));
    // The values are cut before the grid is replaced, because the cut needs the row length of the
    // uncut grid. After the next line nx() would be the window's width and rows would be read from
    // the wrong offsets.
    field.values = crop_2d_values(field.values, field.grid.nx(), **window);
    field.grid = std::move(*cropped);
  }
  return field;
}

// ---------------------------------------------------------------------------------------------
// The runner

namespace {

// The working data of one batch. grid, map and computed describe the same points in the same
// order, so whatever cuts or turns one of them has to replace all three. They stay empty when no
// field is computed, until a native route supplies a grid.
struct RunnerState {
  std::optional<corvane_core::LatLonGrid> grid;
  std::optional<corvane_core::NativeProjection> native_projection;
  std::optional<corvane_render::ProjectedMap> map;
  DerivedComputedFields computed;
  // Finished maps from the heavy, native and pooled paths meet here under their recipe. The final
  // report is read out in request order, so the order in which they were drawn doesn't show.
  std::map<DerivedRecipe, DerivedRenderedRecipe> rendered;
  std::vector<NativeThermoArtifactReport> artifacts;
  std::uint64_t project_ms = 0;
  std::uint64_t native_extract_ms = 0;
};

// Coordinates are compared exactly, without a tolerance. A NaN is unequal to itself, so a grid
// that contains one doesn't match even its own copy. A false answer is harmless to the result: the
// caller then projects the field's grid separately.
bool same_grid(const corvane_core::LatLonGrid& a, const corvane_core::LatLonGrid& b) {
  if (a.nx() != b.nx() || a.ny() != b.ny()) return false;
  for (std::size_t i = 0; i < a.len(); ++i) {
    if (!(a.lat_deg()[i] == b.lat_deg()[i]) || !(a.lon_deg()[i] == b.lon_deg()[i])) return false;
  }
  return true;
}

// The recipe is recovered from the slug the renderer reported, so a slug the parser doesn't know
// is an error and not a lost map. A second map of the same recipe replaces the first.
std::expected<void, std::string> insert_rendered(RunnerState& state, DerivedRenderedRecipe rendered) {
  auto recipe = parse_derived_recipe(rendered.recipe_slug);
  if (!recipe) return std::unexpected(recipe.error());
  state.rendered.insert_or_assign(*recipe, std::move(rendered));
  return {};
}

// The prepared fields cut to the domain: the grid, its map and the computed fields.
std::expected<void, std::string> take_prepared(RunnerState& state, const PreparedDerivedFields& prepared,
                                               const corvane_render::ProjectedMap& full_map,
                                               const DerivedBatchRequest& request, std::uint64_t& project_ms) {
  // The projected points of the whole grid are compared with the map's extent to find the part the
  // domain needs, with kHeavyCropPadCells as margin. The answer is nothing, the whole grid, or a
  // window.
  auto intersection = classify_projected_grid_intersection(prepared.grid.nx(), prepared.grid.ny(), full_map.x.values(),
                                                            full_map.y.values(), full_map.extent, kHeavyCropPadCells);
  if (!intersection) return std::unexpected(intersection.error().message());
  if (std::holds_alternative<NoProjectedIntersection>(*intersection))
    return std::unexpected(
        fmt::format("derived projected crop for domain '{}' produced an empty domain", request.domain.slug));
  state.native_projection = prepared.native_projection;
  // The prepared data are copied, not moved, because they arrive as const and further batches may
  // draw from them.
  if (std::holds_alternative<WholeGridInside>(*intersection)) {
    state.grid = prepared.grid;
    state.map = full_map;
    state.computed = prepared.computed;
    return {};
  }
  const auto& window = std::get<GridCropWindow>(*intersection);
  auto cropped = crop_latlon_grid(prepared.grid, window);
  if (!cropped) return std::unexpected(text_of(cropped.error()));
  const auto t0 = Clock::now();
  // The full map can't be reused for the cut grid, since its x and y values are laid out for the
  // uncut rows. The cut grid is projected again with the same native projection and framing.
  auto map = project_grid(*cropped, prepared.native_projection, request);
  if (!map) return std::unexpected(map.error());
  project_ms += ms_since(t0);
  state.grid = std::move(*cropped);
  state.map = std::move(*map);
  // The fields are still laid out in rows of the full grid, hence its nx as the stride. With nx =
  // 100, a window starting at x 10 and y 2 begins at value 210, and its next row begins at 310.
  state.computed = crop_computed_fields(prepared.computed, prepared.grid.nx(), window);
  return {};
}

// The computed fields of a global grid turned to face the domain, as a native route's field is before
// its cut, and projected again: the contour fills are drawn as projected polygons, and a cell across
// the projection's cut would run from one edge of the map to the other.
std::expected<void, std::string> face_domain(RunnerState& state, const DerivedBatchRequest& request) {
  // A batch whose maps are all native or heavy has no computed grid yet, and there is nothing to
  // turn. The native fields are turned one by one in extract_native_route_field.
  if (!state.grid) return {};
  const auto turn = facing_turn(*state.grid, domain_bounds(request.domain));
  if (!turn) return {};
  auto turned = turn_grid(*state.grid, *turn);
  if (!turned) return std::unexpected(text_of(turned.error()));
  const auto t0 = Clock::now();
  // The new map is made before the state is touched. If the projection fails, grid, fields and map
  // still belong together.
  auto map = project_grid(*turned, state.native_projection, request);
  if (!map) return std::unexpected(map.error());
  state.project_ms += ms_since(t0);
  state.computed = turn_computed_fields(state.computed, *turn);
  state.grid = std::move(*turned);
  state.map = std::move(*map);
  return {};
}

// Draws the maps whose values are read straight from a model file. For each route it finds the
// fetched file, extracts and cuts the field, finds or makes a projection, draws, saves, and
// records both the map and where its values came from. The first failure ends the batch; maps
// written before it stay on disk.
std::expected<void, std::string> render_native_routes(RunnerState& state, const DerivedBatchRequest& request,
                                                      const LoadedBundleSet& loaded,
                                                      std::span<const NativeRoute> routes,
                                                      const std::vector<std::string>& input_fetch_keys,
                                                      const DerivedRunIdentity& run) {
  for (const auto& route : routes) {
    // No further map is started once the user asked to stop.
    corvane_core::stop_if_interrupted();
    const auto recipe_slug = std::string(slug(route.recipe));
    const auto& product = route.candidate.native_fetch_product;
    const PlannedBundle* bundle = nullptr;
    for (const auto& b : loaded.plan.bundles) {
      if (b.id.descriptor == CanonicalBundleDescriptor::NativeAnalysis && b.id.product == product) {
        bundle = &b;
        break;
      }
    }
    // A route without a planned bundle means the plan and the routes were made from different
    // inputs. Both have to come from the same recipes, source mode and overrides.
    if (!bundle) return std::unexpected(fmt::format("native thermo planner missed fetch for '{}' ({})", recipe_slug, product));
    const auto* fetched = loaded.fetched_for(*bundle);
    if (!fetched) {
      // A file that could not be fetched blocks its maps with the fetch's own error.
      const auto key = bundle->fetch_key();
      if (const auto failed = loaded.fetch_failures.find(key); failed != loaded.fetch_failures.end())
        return std::unexpected(fmt::format("native thermo fetch failed for canonical family '{}' from {}: {}",
                                           product, corvane_core::variant_name(key.source), failed->second));
      return std::unexpected(fmt::format("native thermo fetch missing for {}", recipe_slug));
    }
    // The extraction time includes turning and cutting the field, not just reading the message.
    const auto t0 = Clock::now();
    auto extracted = extract_native_route_field(request, route, fetched->file.bytes());
    if (!extracted) return std::unexpected(extracted.error());
    NativeThermoField field = std::move(*extracted);
    state.native_extract_ms += ms_since(t0);

    corvane_render::ProjectedMap map;
    // The native projection `map` was framed with: the labels are placed in its projection.
    std::optional<corvane_core::NativeProjection> map_native;
    // When the native field lies on exactly the grid in use, its map is copied and the native
    // projection goes with it. The overlays below must be placed with the projection the map was
    // framed in, so the two are set together.
    if (state.grid && same_grid(*state.grid, field.grid)) {
      if (!state.map) return std::unexpected(std::string("native thermo projection missing during main render"));
      map = *state.map;
      map_native = state.native_projection;
    } else {
      const auto tp = Clock::now();
      // A field on another grid is projected as a latitude and longitude mesh, and map_native
      // stays empty to match.
      auto projected = project_grid(field.grid, std::nullopt, request);
      if (!projected) return std::unexpected(projected.error());
      state.project_ms += ms_since(tp);
      map = std::move(*projected);
      // The first native grid becomes the shared one when nothing was computed. If three routes
      // read fields on one grid, the first projects it and the other two take the copy. An
      // existing grid is never replaced, because the computed fields depend on it.
      if (!state.grid) {
        state.grid = field.grid;
        state.native_projection.reset();
        state.map = map;
      }
    }

    const auto member = native_slot(route.recipe);
    if (!member) return std::unexpected(fmt::format("recipe '{}' does not support native derived rendering", recipe_slug));
    const auto path = request.out_dir / derived_output_file_name(run.model, request.date_yyyymmdd, run.cycle,
                                                                 request.forecast_hour, request.domain.slug,
                                                                 route.recipe,
                                                                 derived_output_suffix(request.earth2_ensemble, {}));
    const auto tr = Clock::now();
    // Only the member of this recipe is filled. The artifact builder gets the ordinary field
    // structure and draws the native values through the same path as computed ones.
    DerivedComputedFields values;
    // The values are moved out, so field.values must not be read after this line. field.grid is
    // still whole and is used next.
    values.*member = std::move(field.values);
    auto render_grid = render_grid_of(field.grid);
    if (!render_grid) return std::unexpected(render_grid.error());
    auto artifact = build_render_artifact_with_contour_mode(
        route.recipe, *render_grid, map, run.date_yyyymmdd, run.cycle, run.forecast_hour, run.source, run.model,
        request.output_width, request.output_height, values, contour_fill_mode_from_byte(request.native_contour_fill_mode),
        request.discrete_scale_densify, request.lane_settings.presentation);
    if (!artifact) return std::unexpected(artifact.error().text);
    auto& map_request = artifact->request;
    map_request.title = derived_title_for_request(request, derived_recipe_info(route.recipe).title);
    // Place labels and custom points are positioned from latitude and longitude, so they need the
    // same projection as the filled map; with another one they would drift from the field beneath
    // them.
    const auto overlay_spec = overlay_projection_for_frame(map_native, domain_bounds(request.domain),
                                                           request.lane_settings.presentation.frame);
    // Custom points are applied before place labels. Both change map_request, so they have to be
    // done before the image is saved.
    if (request.custom_poi_overlay) {
      const auto b = domain_bounds(request.domain);
      const GeoBox box{b.west, b.east, b.south, b.north};
      if (auto r = apply_custom_poi_overlay(map_request, *request.custom_poi_overlay, box, render_grid->lat,
                                            render_grid->lon, overlay_spec);
          !r)
        return std::unexpected(text_of(r.error()));
    }
    if (request.place_label_overlay) {
      if (auto r = apply_place_label_overlay_with_density_styling(map_request, *request.place_label_overlay,
                                                                  request.domain, render_grid->lat, render_grid->lon,
                                                                  overlay_spec, request.render_settings.plot_style);
          !r)
        return std::unexpected(text_of(r.error()));
    }
    const corvane_render::PngWriteOptions options{request.png_compression, 0};
    std::vector<std::uint8_t> bytes;
    // The encoded bytes are handed back as well as written, and the content identity below is
    // taken from them without reading the file again.
    auto saved =
        corvane_render::save_png_keeping_bytes(map_request, path, options, request.render_settings, bytes);
    if (!saved) return std::unexpected(text_of(saved.error()));
    // This span covers building the artifact, the overlays, drawing, encoding and writing.
    // Extraction and projection are counted separately in the state.
    const auto render_ms = ms_since(tr);
    auto identity = artifact_identity_of(bytes);

    DerivedRenderedRecipe out;
    out.recipe_slug = artifact->slug;
    // The title was set a few lines above, so dereferencing it is valid here; that assignment must
    // come before this line.
    out.title = *map_request.title;
    out.source_route = route.route;
    out.output_path = path;
    out.content_identity = std::move(identity);
    out.input_fetch_keys = input_fetch_keys;
    out.timing.render_to_image_ms = static_cast<std::uint64_t>(saved->render_to_image_ms);
    out.timing.render_state_prep_ms = static_cast<std::uint64_t>(saved->state_timing.state_prep_ms);
    out.timing.png_encode_ms = static_cast<std::uint64_t>(saved->png_encode_ms);
    out.timing.file_write_ms = static_cast<std::uint64_t>(saved->file_write_ms);
    out.timing.state_timing = saved->state_timing;
    out.timing.image_timing = saved->image_timing;
    out.timing.render_ms = render_ms;
    out.timing.total_ms = render_ms;
    // Entering the map here also keeps the recipe out of the later pass, which draws what is not
    // yet in this table.
    state.rendered.insert_or_assign(route.recipe, std::move(out));

    // Records which native field was used and what it stands for, beside the map itself. It is
    // added after the map is saved, so a failed route leaves no record.
    NativeThermoArtifactReport report;
    report.recipe_slug = recipe_slug;
    report.source_route = route.route;
    report.semantics = route.candidate.semantics;
    report.auto_eligible = route.candidate.auto_eligible;
    report.native_label = route.candidate.native_label;
    report.native_detail = route.candidate.native_detail;
    report.native_fetch_product = route.candidate.native_fetch_product;
    state.artifacts.push_back(std::move(report));
  }
  return {};
}

}  // namespace

// The runner behind the public batch, usable by callers that have loaded their bundles. Without
// prepared fields it computes them here; with them it only cuts them to the domain. cropped is
// given when the bundles hold a window of the grid. The request must carry the resolved date,
// because file names and run identity take the date from it.
std::expected<DerivedBatchReport, std::string> run_derived_batch_from_loaded_bundles_with_precomputed(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, const LoadedBundleSet& loaded,
    const PreparedDerivedFields* prepared, const CroppedPairLoad* cropped) {
  // The slug names files inside the output folder: refused before anything is made.
  if (!is_safe_domain_slug(request.domain.slug))
    return std::unexpected(fmt::format("unsafe domain slug for derived output file names: '{}'", request.domain.slug));
  if (auto made = make_output_folders(request.out_dir, request.use_cache, request.cache_root); !made)
    return std::unexpected(made.error());
  const auto total_start = Clock::now();
  // Not const, because ratios that lack their native CAPE are moved to the blockers later, once
  // the surface file can be inspected.
  auto routes = plan_native_thermo_routes_with_surface_product(request.model, recipes, request.source_mode,
                                                               request.surface_product_override);
  if (routes.render_recipes.empty())
    return with_model(blockers_only_report(request, loaded.plan.cycle, loaded.plan.source, routes.blockers),
                      request.model);

  // After a cropped load the file images may have been released, so the identities taken at load
  // time are used. Otherwise they are made here from the loaded set.
  auto input_fetches = cropped ? cropped->input_fetches : build_planned_input_fetches(loaded);
  std::vector<std::string> fetch_keys;
  // Keeps each key once, in order of first appearance. The maps of the batch carry this same list,
  // whichever of the files each one used.
  for (const auto& identity : input_fetches) {
    if (std::ranges::find(fetch_keys, identity.fetch_key) == fetch_keys.end()) fetch_keys.push_back(identity.fetch_key);
  }
  // The hour and source come from the loaded plan but the date comes from the request. They agree
  // only when the caller has already replaced the requested date by that of the run.
  const DerivedRunIdentity run{request.date_yyyymmdd, loaded.plan.cycle.hour_utc, request.forecast_hour,
                               loaded.plan.source, request.model};
  const auto settings = derived_render_settings(request.lane_settings, request.render_settings);

  // Declared outside the drawing lambda, so the maps finished before a stop can still be reached
  // when the partial report is made.
  RunnerState state;
  DerivedSharedTiming shared;
  // Every map of the batch, drawn into `state`.
  const auto draw = [&]() -> std::expected<void, std::string> {
    const bool need_pressure = derived_compute_recipes_need_pressure(routes.compute_recipes);
    // Heavy recipes need the pair even when no ordinary recipe does, so either reason leads into
    // this branch.
    if (need_pressure || !routes.heavy_recipes.empty()) {
      auto pair = loaded.require_surface_pressure_pair();
      if (!pair)
        return std::unexpected(fmt::format("derived surface/pressure pair unavailable: {}", pair.error()));
      const auto& surface = pair->surface->value;
      const auto& pressure = pair->pressure->value;
      // A native ratio whose native CAPE the file lacks costs its own map, known before any heavy work.
      block_native_ratios_without_native_cape(routes, surface, request.model);
      if (cropped && request.model == corvane_core::ModelId::RrfsA && !routes.compute_recipes.empty())
        shared.memory_profile =
            derived_memory_profile(cropped->crop, surface, pressure, routes.compute_recipes);
      auto model_grid = surface.core_grid();
      if (!model_grid) return std::unexpected(text_of(model_grid.error()));
      const auto project_start = Clock::now();
      // The map of the whole loaded grid is needed twice: to find the part the domain covers, and
      // as the input of the heavy recipes.
      auto full_map = project_grid(*model_grid, surface.projection, request);
      if (!full_map) return std::unexpected(full_map.error());
      // One clock started just above covers this whole branch and sets state.project_ms at its
      // end. The time take_prepared measures for itself is dropped here so that it isn't counted
      // twice.
      std::uint64_t ignored = 0;
      if (prepared) {
        if (auto taken = take_prepared(state, *prepared, *full_map, request, ignored); !taken)
          return std::unexpected(taken.error());
        shared.fetch_decode = prepared->shared_timing;
      } else {
        if (!routes.compute_recipes.empty()) {
          // Cuts the inputs before computing, so columns outside the frame cost nothing. An empty
          // result means the whole grid is needed.
          auto cropped = crop_heavy_domain_for_projected_extent(surface, pressure, full_map->x.values(),
                                                                full_map->y.values(), full_map->extent,
                                                                kHeavyCropPadCells);
          if (!cropped) return std::unexpected(cropped.error().message());
          // References into either the cut copy or the loaded data, with nothing copied. They
          // depend on the local cropped result, so it must stay alive until the computation below
          // is done.
          const SurfaceFields& s = *cropped ? (*cropped)->surface : surface;
          const PressureFields& p = *cropped ? (*cropped)->pressure : pressure;
          if (*cropped) {
            auto map = project_grid((*cropped)->grid, s.projection, request);
            if (!map) return std::unexpected(map.error());
            state.grid = (*cropped)->grid;
            state.map = std::move(*map);
          } else {
            state.grid = *model_grid;
            state.map = *full_map;
          }
          const auto t0 = Clock::now();
          auto computed = compute_derived_fields_generic(s, p, routes.compute_recipes);
          if (!computed) return std::unexpected(computed.error().message());
          shared.compute_ms = ms_since(t0);
          state.computed = std::move(*computed);
          // Set beside grid, map and fields, because later steps project the grid again and place
          // labels with it.
          state.native_projection = s.projection;
        }
        auto timing = build_shared_timing_for_pair(loaded, *pair->surface_bundle, *pair->pressure_bundle);
        if (!timing) return std::unexpected(timing.error());
        shared.fetch_decode = std::move(*timing);
      }
      if (!routes.heavy_recipes.empty()) {
        // The heavy recipes receive the uncut fields, grid and map, not the cut ones in the state,
        // so they don't depend on whether any ordinary recipe was computed.
        auto heavy = render_derived_heavy_recipes(
            request, routes.heavy_recipes, surface, pressure, *model_grid, *full_map, run.date_yyyymmdd,
            run.cycle, run.forecast_hour, run.source, run.model, fetch_keys, settings);
        if (!heavy) return std::unexpected(heavy.error().text);
        shared.heavy_timing = heavy->timing;
        for (auto& rendered : heavy->recipes) {
          if (auto inserted = insert_rendered(state, std::move(rendered)); !inserted)
            return std::unexpected(inserted.error());
        }
      }
      state.project_ms = ms_since(project_start);
    } else if (!routes.compute_recipes.empty()) {
      // No recipe left needs pressure levels, so the surface bundle is enough. It is looked up at
      // the request's forecast hour.
      const auto* bundle =
          first_bundle(loaded.plan, CanonicalBundleDescriptor::SurfaceAnalysis, request.forecast_hour);
      if (!bundle)
        return std::unexpected(std::string("derived surface-only compute missing planned surface bundle"));
      const auto decoded = loaded.surface.find(bundle->id);
      if (decoded == loaded.surface.end())
        return std::unexpected(std::string("derived surface-only compute missing decoded surface bundle"));
      const auto& surface = decoded->second.value;
      auto model_grid = surface.core_grid();
      if (!model_grid) return std::unexpected(text_of(model_grid.error()));
      const auto t0 = Clock::now();
      auto full_map = project_grid(*model_grid, surface.projection, request);
      if (!full_map) return std::unexpected(full_map.error());
      state.project_ms = ms_since(t0);
      if (prepared) {
        // Here project_ms already holds the first projection and take_prepared adds its own, in
        // contrast to the pair branch with its single clock.
        if (auto taken = take_prepared(state, *prepared, *full_map, request, state.project_ms); !taken)
          return std::unexpected(taken.error());
        shared.fetch_decode = prepared->shared_timing;
      } else {
        const auto tc = Clock::now();
        // The fields are computed on the whole surface grid, without a cut, so the map made above
        // fits them and can be kept as it is.
        auto computed = compute_surface_only_derived_fields(surface, routes.compute_recipes);
        if (!computed) return std::unexpected(computed.error().message());
        shared.compute_ms = ms_since(tc);
        state.computed = std::move(*computed);
        // model_grid and full_map are moved and are empty of use from here on. The projection that
        // needed the grid has already been made.
        state.grid = std::move(*model_grid);
        state.native_projection = surface.projection;
        state.map = std::move(*full_map);
      }
    }

    // This has to come before the native routes. They compare their turned field with the state's
    // grid, and an unturned grid wouldn't match, so the shared map could not be used for them.
    if (auto faced = face_domain(state, request); !faced) return std::unexpected(faced.error());
    if (auto native = render_native_routes(state, request, loaded, routes.native_routes, fetch_keys, run);
        !native)
      return std::unexpected(native.error());

    // What is left after the heavy and native maps, in request order. Blocked recipes aren't among
    // the render recipes, so they don't reappear here.
    std::vector<DerivedRecipe> remaining;
    for (const auto recipe : routes.render_recipes) {
      if (!state.rendered.contains(recipe)) remaining.push_back(recipe);
    }
    if (!remaining.empty()) {
      if (!state.grid)
        return std::unexpected(std::string("derived render requested but no grid was prepared"));
      if (!state.map)
        return std::unexpected(std::string("derived render requested but no projection was prepared"));
      auto render_grid = render_grid_of(*state.grid);
      if (!render_grid) return std::unexpected(render_grid.error());
      // The job points at the request, grid, map and fields without owning them. They are locals
      // or batch state that outlive the call below, which returns the finished maps before this
      // scope ends.
      DerivedRenderJob job;
      job.request = &request;
      job.recipes = remaining;
      job.grid = &*render_grid;
      job.native_projection = state.native_projection;
      job.map = &*state.map;
      job.run = run;
      job.fields = &state.computed;
      job.input_fetch_keys = fetch_keys;
      job.settings = settings;
      auto rendered = render_derived_recipes(job);
      if (!rendered) return std::unexpected(rendered.error().text);
      for (auto& r : *rendered) {
        if (auto inserted = insert_rendered(state, std::move(r)); !inserted)
          return std::unexpected(inserted.error());
      }
    }
    return {};
  };
  // A stop hands back the maps written whole before it, with the inputs they came from: the heavy
  // ones and the native ones are in `state` as soon as they are written, the pool's are handed over.
  const auto stopped = [&] {
    // Begins with an empty blocker list: a partial report tells what was finished, not why other
    // recipes were left out.
    HrrrDerivedBatchReport partial = blockers_only_report(request, loaded.plan.cycle, loaded.plan.source, {});
    partial.date_yyyymmdd = request.date_yyyymmdd;
    // Reads the finished maps in request order and skips the missing ones, unlike the full report,
    // where a missing map is an error. It moves from the state, the identities and the timing, so
    // it may run once and just before throwing.
    for (const auto recipe : routes.render_recipes) {
      if (auto found = state.rendered.find(recipe); found != state.rendered.end())
        partial.recipes.push_back(std::move(found->second));
    }
    partial.input_fetches = std::move(input_fetches);
    shared.project_ms = state.project_ms;
    shared.native_extract_ms = state.native_extract_ms;
    partial.shared_timing = std::move(shared);
    return DerivedBatchStopped(with_model(std::move(partial), request.model));
  };
  try {
    // An ordinary error is returned only after checking for a stop. A step that broke off because
    // the user stopped may come back as a plain failure, and the check turns it into the exception
    // handled below.
    if (auto drawn = draw(); !drawn) {
      // A step the stop cut short failed for it.
      corvane_core::stop_if_interrupted();
      return std::unexpected(std::move(drawn.error()));
    }
  } catch (HeavyRecipesStopped& heavy) {
    // Maps finished inside the heavy renderer come with the exception and are put into the state
    // first, so the partial report includes them. A failure to insert one is ignored, because the
    // stop is what has to be reported.
    for (auto& r : heavy.finished()) (void)insert_rendered(state, std::move(r));
    throw stopped();
  } catch (RenderPoolStopped<DerivedRenderedRecipe>& pool) {
    // The pool hands over its finished maps with their index. The index isn't needed, because the
    // report is ordered by recipe.
    for (auto& [index, r] : pool.finished()) (void)insert_rendered(state, std::move(r));
    throw stopped();
  } catch (const corvane_core::Interrupted&) {
    throw stopped();
  }

  HrrrDerivedBatchReport report = blockers_only_report(request, loaded.plan.cycle, loaded.plan.source, routes.blockers);
  report.date_yyyymmdd = request.date_yyyymmdd;
  for (const auto recipe : routes.render_recipes) {
    // Every recipe to be drawn must have left a map by now. The error guards against a renderer
    // that skipped one without saying so.
    auto found = state.rendered.find(recipe);
    if (found == state.rendered.end())
      return std::unexpected(fmt::format("derived renderer missed recipe '{}'", slug(recipe)));
    report.recipes.push_back(std::move(found->second));
    // The entry is removed once moved out, so an empty shell can't be reported again. A recipe
    // listed twice would fail the lookup above, hence the list has to be free of repeats.
    state.rendered.erase(found);
  }
  report.input_fetches = std::move(input_fetches);
  report.native_thermo_artifacts = std::move(state.artifacts);
  shared.project_ms = state.project_ms;
  shared.native_extract_ms = state.native_extract_ms;
  shared.native_compare_ms = 0;
  report.shared_timing = std::move(shared);
  // The clock started when the runner began, so this total leaves out the loading of the bundles
  // done before the call.
  report.total_ms = ms_since(total_start);
  return with_model(std::move(report), request.model);
}

// Draws nothing: it plans the routes and returns the blockers under the given run. Recipes that
// could be drawn are not mentioned in the result.
std::expected<HrrrDerivedBatchReport, std::string> run_model_derived_batch_without_loaded(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, const corvane_models::LatestRun& run) {
  const auto routes = plan_native_thermo_routes_with_surface_product(request.model, recipes, request.source_mode,
                                                                     request.surface_product_override);
  return blockers_only_report(request, run.cycle, run.source, routes.blockers);
}

// ---------------------------------------------------------------------------------------------
// The RRFS cropped load

namespace {

// Both analyses of one crop window, decoded (or read back from their cropped cache records) and checked
// against each other, with the time each took.
struct PairWindowDecode {
  CachedDecode<SurfaceFields> surface;
  CachedDecode<PressureFields> pressure;
  std::uint64_t surface_ms = 0;
  std::uint64_t pressure_ms = 0;
};

// The two analyses are decoded with one window, so that value i of a surface field and column i of
// a pressure volume are the same place. Each goes to its own cache record, named after its request
// and the window.
std::expected<PairWindowDecode, std::string> decode_pair_window(const std::filesystem::path& cache_root,
                                                                bool use_cache, const FetchedModelFile& surface_file,
                                                                const FetchedModelFile& pressure_file,
                                                                const GridCropWindow& window,
                                                                const SurfaceGrid& whole,
                                                                bool pressure_optional_fields) {
  const auto t_sd = Clock::now();
  auto surface = load_or_decode_surface_cropped(
      cropped_decode_cache_path_from(decode_cache_path(cache_root, surface_file.request, "surface"), "surface",
                                     window),
      surface_file.bytes(), surface_file.source_sha256(), use_cache, window, whole);
  if (!surface) return std::unexpected(surface.error().message());
  const auto surface_ms = ms_since(t_sd);
  const auto t_pd = Clock::now();
  // The shape comes back with the values because the pressure file describes its own grid, which
  // the check below compares with the surface dimensions.
  auto pressure = load_or_decode_pressure_cropped_with_shape(
      cropped_decode_cache_path_from(decode_cache_path(cache_root, pressure_file.request, "pressure"), "pressure",
                                     window),
      pressure_file.bytes(), pressure_file.source_sha256(), use_cache, window, pressure_optional_fields);
  if (!pressure) return std::unexpected(pressure.error().message());
  const auto pressure_ms = ms_since(t_pd);
  // Runs for records read back from the cache too, not just for fresh decodes. A mismatch stops
  // here, before any computation could read one volume with the other's row length.
  if (auto valid = validate_pressure_decode_against_surface(pressure->value, pressure->shape, surface->value.nx,
                                                            surface->value.ny);
      !valid)
    return std::unexpected(valid.error().message());
  return PairWindowDecode{std::move(*surface), std::move(*pressure), surface_ms, pressure_ms};
}

}  // namespace

// Tries to load just the part of the grid the domain needs. A value is the cropped load, an empty
// optional sends the caller on to another way of loading, and an error means that something this
// path needed failed.
std::expected<std::optional<CroppedPairLoad>, std::string> load_rrfs_cropped_pair(
    const DerivedBatchRequest& request, const corvane_models::LatestRun& run, const PlannedDerivedSourceRoutes& routes,
    const PlanFetcher& fetcher) {
  using M = corvane_core::ModelId;
  const bool rrfs = request.model == M::RrfsA || request.model == M::RrfsPublic || request.model == M::RrfsFireWx;
  // Native routes rule this path out, because they read from the file images and those are
  // released below. A batch without recipes that need pressure levels is left to the ordinary load
  // as well.
  if (!rrfs || routes.compute_recipes.empty() || !derived_compute_recipes_need_pressure(routes.compute_recipes) ||
      !routes.native_routes.empty())
    return std::optional<CroppedPairLoad>{};
  auto plan = build_derived_execution_plan(run, request.forecast_hour, request.surface_product_override,
                                           request.pressure_product_override, true, true, {});
  const auto* sb = first_bundle(plan, CanonicalBundleDescriptor::SurfaceAnalysis, request.forecast_hour);
  if (!sb) return std::unexpected(std::string("rrfs derived crop path missing surface bundle"));
  const auto* pb = first_bundle(plan, CanonicalBundleDescriptor::PressureAnalysis, request.forecast_hour);
  if (!pb) return std::unexpected(std::string("rrfs derived crop path missing pressure bundle"));

  const auto t_surface = Clock::now();
  auto surface_file = fetch_family_file_with_patterns(
      run.model, run.cycle, request.forecast_hour, run.source, sb->id.product,
      bundle_fetch_variable_patterns(run.model, CanonicalBundleDescriptor::SurfaceAnalysis, sb->id.product),
      request.cache_root, request.use_cache, fetcher);
  if (!surface_file) return std::unexpected(surface_file.error().message());
  const auto surface_fetch_ms = ms_since(t_surface);
  const auto t_pressure = Clock::now();
  auto pressure_file = fetch_family_file(
      run.model, run.cycle, request.forecast_hour, run.source,
      corvane_products::PlannedFamily{pb->id.product, CanonicalBundleDescriptor::PressureAnalysis, FamilyKind::Pressure},
      request.cache_root, request.use_cache, fetcher, request.lane_settings.pressure_optional_fields);
  if (!pressure_file) return std::unexpected(pressure_file.error().message());
  const auto pressure_fetch_ms = ms_since(t_pressure);

  // Only the grid is decoded at first. It is enough to find the window, and the full fields are
  // then decoded for that window alone.
  auto grid = decode_surface_grid(surface_file->bytes());
  if (!grid) return std::unexpected(grid.error().message());
  // The projection takes spans of float, so the coordinates are copied into vectors of that type.
  // The decoded grid is kept as it is for the cropped surface decode.
  std::vector<float> lat(grid->lat_deg.begin(), grid->lat_deg.end());
  std::vector<float> lon(grid->lon_deg.begin(), grid->lon_deg.end());
  auto map = project_points(lat, lon, grid->projection, request);
  if (!map) return std::unexpected(map.error());
  auto intersection = classify_projected_grid_intersection(grid->nx, grid->ny, map->x.values(), map->y.values(),
                                                            map->extent, kHeavyCropPadCells);
  if (!intersection) return std::unexpected(intersection.error().message());
  if (std::holds_alternative<NoProjectedIntersection>(*intersection))
    return std::unexpected(
        fmt::format("rrfs derived projected crop for domain '{}' produced an empty domain", request.domain.slug));
  // With the whole grid in view a crop saves nothing, so the ordinary load takes over. It asks for
  // the files itself; the images fetched here are dropped.
  if (std::holds_alternative<WholeGridInside>(*intersection)) return std::optional<CroppedPairLoad>{};
  const auto window = std::get<GridCropWindow>(*intersection);

  auto decoded = decode_pair_window(request.cache_root, request.use_cache, *surface_file, *pressure_file, window,
                                    *grid, request.lane_settings.pressure_optional_fields);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  CroppedPairLoad out;
  // Written before the files are moved into the set, because the two byte counts are read from
  // them. The width and height belong to the window, the first two numbers to the full grid.
  out.crop = DerivedCropRecord{grid->nx,
                               grid->ny,
                               window.width(),
                               window.height(),
                               window.x_start,
                               window.x_end,
                               window.y_start,
                               window.y_end,
                               surface_file->bytes().size(),
                               pressure_file->bytes().size()};
  // Copied and not moved: sb and pb point into the local plan and are still used below for keys
  // and ids.
  out.set.plan = plan;
  out.set.cycle = plan.cycle;
  out.set.source = plan.source;
  out.set.model = plan.model;
  out.set.forecast_hour = plan.forecast_hour;
  out.set.fetched.emplace(sb->fetch_key(), FetchedBundleBytes{sb->fetch_key(), surface_fetch_ms, std::move(*surface_file)});
  // One file may serve both bundles; the first fetch stands for the key.
  out.set.fetched.emplace(pb->fetch_key(), FetchedBundleBytes{pb->fetch_key(), pressure_fetch_ms, std::move(*pressure_file)});
  out.set.surface.emplace(sb->id, std::move(decoded->surface));
  out.set.pressure.emplace(pb->id, std::move(decoded->pressure));
  out.set.fetch_ms_total = surface_fetch_ms + pressure_fetch_ms;
  out.set.surface_decode_ms_total = decoded->surface_ms;
  out.set.pressure_decode_ms_total = decoded->pressure_ms;
  // The identities (digest and length) are taken from the images before they are released.
  out.input_fetches = build_planned_input_fetches(out.set);
  for (auto& [key, fetched] : out.set.fetched) {
    // clear() alone would keep the capacity; shrink_to_fit asks for the memory back. After this
    // the set can serve the decoded fields but not a reader of raw messages.
    fetched.file.fetched.result.bytes.clear();
    fetched.file.fetched.result.bytes.shrink_to_fit();
  }
  return std::optional<CroppedPairLoad>(std::move(out));
}

namespace {

// The union of the domains' windows on the grid (each as the runner classifies it, pad 2) widened by
// one more cell, so that a point next to a domain window's edge keeps the neighbour its gradients
// (the advection) read on the whole grid. Absent when a domain needs the whole grid or misses it
// (the whole-grid load then serves or reports it) or the union leaves nothing out.
std::expected<std::optional<GridCropWindow>, std::string> union_domain_window(
    const DerivedBatchRequest& request, std::span<const DomainSpec> domains, const SurfaceGrid& grid) {
  std::vector<float> lat(grid.lat_deg.begin(), grid.lat_deg.end());
  std::vector<float> lon(grid.lon_deg.begin(), grid.lon_deg.end());
  std::optional<GridCropWindow> out;
  for (const auto& domain : domains) {
    // The builder is called directly, once per domain, and the request contributes just the
    // framing. An off-grid domain must lead to a fallback here, not to the blocker text that
    // project_points would give.
    auto map = build_projected_map_with_projection(lat, lon, grid.projection, frame_aspect(request), domain_bounds(domain),
                                                   request.render_settings, request.lane_settings.presentation.frame,
                                                   frame_county_lines(request));
    // A domain off the grid is reported by the whole-grid load, as one between the grid's points.
    if (!map && map.error() == kDomainOutsideGridText) return std::optional<GridCropWindow>{};
    if (!map) return std::unexpected(map.error());
    auto intersection = classify_projected_grid_intersection(grid.nx, grid.ny, map->x.values(), map->y.values(),
                                                              map->extent, kHeavyCropPadCells);
    if (!intersection) return std::unexpected(intersection.error().message());
    // get_if is null for both other outcomes, a domain that misses the grid and one that needs all
    // of it. Either makes a common window pointless.
    const auto* window = std::get_if<GridCropWindow>(&*intersection);
    if (!window) return std::optional<GridCropWindow>{};
    if (!out) {
      out = *window;
    } else {
      // Grows the box so that it covers both windows. Columns 100 to 200 and 150 to 260 give 100
      // to 260, and the widening below makes that 99 to 261. Domains far apart also take in
      // everything between them.
      out->x_start = std::min(out->x_start, window->x_start);
      out->x_end = std::max(out->x_end, window->x_end);
      out->y_start = std::min(out->y_start, window->y_start);
      out->y_end = std::max(out->y_end, window->y_end);
    }
  }
  // With no domains there is no window, and the empty optional is returned as it stands.
  if (!out) return out;
  // The indices are unsigned, so subtracting one from 0 would wrap round to a huge number. The far
  // edges are held at the grid's size for the matching reason: x_end is one past the last column.
  out->x_start = out->x_start > 0 ? out->x_start - 1 : 0;
  out->y_start = out->y_start > 0 ? out->y_start - 1 : 0;
  out->x_end = std::min<std::size_t>(out->x_end + 1, grid.nx);
  out->y_end = std::min<std::size_t>(out->y_end + 1, grid.ny);
  // One row or column would read as a grid without a north-south or east-west sense.
  if (out->width() < 2 || out->height() < 2) return std::optional<GridCropWindow>{};
  if (out->width() == grid.nx && out->height() == grid.ny) return std::optional<GridCropWindow>{};
  return out;
}

}  // namespace

std::expected<std::optional<CroppedPairLoad>, std::string> load_global_cropped_pair(
    const DerivedBatchRequest& request, std::span<const DomainSpec> domains, const corvane_models::LatestRun& run,
    const PlannedDerivedSourceRoutes& routes, const PlanFetcher& fetcher) {
  // The conditions for a global crop: the model is Gfs, there is a domain, no ensemble selection
  // is made, and something needs the pressure file. Unlike the RRFS path, heavy recipes alone
  // qualify and native routes are allowed.
  const bool compute = !routes.compute_recipes.empty() && derived_compute_recipes_need_pressure(routes.compute_recipes);
  if (request.model != corvane_core::ModelId::Gfs || domains.empty() || request.earth2_ensemble ||
      (!compute && routes.heavy_recipes.empty()))
    return std::optional<CroppedPairLoad>{};
  // The pair is always requested here, as the test above established the need. The native files
  // join the same plan and are fetched in the loop below.
  auto plan = build_derived_execution_plan(run, request.forecast_hour, request.surface_product_override,
                                           request.pressure_product_override, true,
                                           !routes.compute_recipes.empty(), routes.native_routes);
  const auto* sb = first_bundle(plan, CanonicalBundleDescriptor::SurfaceAnalysis, request.forecast_hour);
  const auto* pb = first_bundle(plan, CanonicalBundleDescriptor::PressureAnalysis, request.forecast_hour);
  if (!sb || !pb) return std::optional<CroppedPairLoad>{};

  // Each file once, with the patterns the whole-grid load would ask for, so the identities match.
  LoadedBundleSet set;
  // A copy, since sb and pb point into the local plan and are read again after this.
  set.plan = plan;
  set.cycle = plan.cycle;
  set.source = plan.source;
  set.model = plan.model;
  set.forecast_hour = plan.forecast_hour;
  for (const auto& key : plan.fetch_keys()) {
    auto fetched = fetch_one(plan.bundles, key, request.cache_root, request.use_cache, std::nullopt, fetcher,
                             request.lane_settings.pressure_optional_fields);
    if (!fetched) return std::unexpected(fetched.error().message());
    set.fetch_ms_total += fetched->fetch_ms;
    set.fetched.emplace(key, std::move(*fetched));
  }
  // References into the set's own table. Both files are read through them up to the crop record,
  // so the set must not be moved before that.
  const auto& surface_file = set.fetched.at(sb->fetch_key()).file;
  const auto& pressure_file = set.fetched.at(pb->fetch_key()).file;

  auto grid = decode_surface_grid(surface_file.bytes());
  if (!grid) return std::unexpected(grid.error().message());
  // One window covers all the domains given, so a single load can serve several batches. If any of
  // them can't be cropped, the whole load falls back.
  auto window = union_domain_window(request, domains, *grid);
  if (!window) return std::unexpected(window.error());
  if (!*window) return std::optional<CroppedPairLoad>{};

  auto decoded = decode_pair_window(request.cache_root, request.use_cache, surface_file, pressure_file, **window,
                                    *grid, request.lane_settings.pressure_optional_fields);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  set.surface_decode_ms_total = decoded->surface_ms;
  set.pressure_decode_ms_total = decoded->pressure_ms;

  CroppedPairLoad out;
  // The byte counts describe the complete files, not the cut part, and are taken while the images
  // are still there.
  out.crop = DerivedCropRecord{grid->nx,
                               grid->ny,
                               (*window)->width(),
                               (*window)->height(),
                               (*window)->x_start,
                               (*window)->x_end,
                               (*window)->y_start,
                               (*window)->y_end,
                               surface_file.bytes().size(),
                               pressure_file.bytes().size()};
  set.surface.emplace(sb->id, std::move(decoded->surface));
  set.pressure.emplace(pb->id, std::move(decoded->pressure));
  // The set moves before the identities are made, and they are made before any image is released,
  // because they describe the file contents.
  out.set = std::move(set);
  out.input_fetches = build_planned_input_fetches(out.set);
  // The native routes read their messages from the images; without them nothing does.
  if (routes.native_routes.empty()) {
    for (auto& [key, fetched] : out.set.fetched) {
      fetched.file.fetched.result.bytes.clear();
      fetched.file.fetched.result.bytes.shrink_to_fit();
    }
  }
  return std::optional<CroppedPairLoad>(std::move(out));
}

namespace {

// The mutex and the table below are function-local statics, created on first use. Code that runs
// during start-up can therefore call them without depending on the order in which globals are
// made.
std::mutex& cropped_registry_mutex() {
  static std::mutex m;
  return m;
}
// Leads from the address of a loaded set to the cropped load that contains it. Callers that hold
// just the set can so recover the crop record and the input identities. The address is the key, so
// a copy of the set isn't found.
std::map<const LoadedBundleSet*, const CroppedPairLoad*>& cropped_registry() {
  static std::map<const LoadedBundleSet*, const CroppedPairLoad*> registry;
  return registry;
}

}  // namespace

std::shared_ptr<const LoadedBundleSet> share_cropped_pair(CroppedPairLoad load) {
  // The load is put on the heap before its address is registered. From then on it must not move,
  // because the table and the returned pointer both refer to the set inside it.
  auto* owned = new CroppedPairLoad(std::move(load));
  {
    const std::lock_guard lock(cropped_registry_mutex());
    cropped_registry()[&owned->set] = owned;
  }
  // The deleter removes the entry before freeing the load. In the opposite order a new set could
  // be given the same address while the table still pointed at freed memory. The lock is dropped
  // before the delete, so freeing a large load doesn't block other threads.
  std::shared_ptr<const CroppedPairLoad> holder(owned, [](const CroppedPairLoad* p) {
    {
      const std::lock_guard lock(cropped_registry_mutex());
      cropped_registry().erase(&p->set);
    }
    delete p;
  });
  // The aliasing constructor gives a pointer to the inner set that shares ownership of the whole
  // load. The load and its table entry last until the final copy of that pointer is gone.
  return std::shared_ptr<const LoadedBundleSet>(holder, &holder->set);
}

// Returns nullptr for a set that wasn't made by share_cropped_pair. The lock protects the table,
// not the load: the caller has to keep its shared pointer to the set for as long as it uses the
// result.
const CroppedPairLoad* cropped_pair_of(const LoadedBundleSet& set) {
  const std::lock_guard lock(cropped_registry_mutex());
  const auto found = cropped_registry().find(&set);
  return found == cropped_registry().end() ? nullptr : found->second;
}

// ---------------------------------------------------------------------------------------------
// The public batch

DerivedBatchServices default_derived_batch_services() {
  // Sets just the search for the latest run; the other services keep their defaults. A caller can
  // replace latest_run to choose a run without a search.
  DerivedBatchServices s;
  s.latest_run = [](corvane_core::ModelId model, corvane_core::SourceId source, const std::string& date,
                    const std::vector<std::string>& products,
                    std::uint16_t forecast_hour) -> std::expected<corvane_models::LatestRun, std::string> {
    // A fresh fetch context is made for each search, so the function holds no state between calls.
    const auto context = corvane_io::FetchContext::make_default();
    auto run = corvane_io::latest_available_run(context, model, source, date, forecast_hour, products);
    if (!run) return std::unexpected(text_of(run.error()));
    return *run;
  };
  return s;
}

namespace {

// Declared ahead because the wrapper below needs it. run is filled for the caller even when the
// batch then fails, which is how the wrapper knows the cycle its blockers belong to.
std::expected<DerivedBatchReport, std::string> run_derived_batch_on_grid(const DerivedBatchRequest& request,
                                                                         const DerivedBatchServices& services,
                                                                         corvane_models::LatestRun& run);

}  // namespace

std::expected<DerivedBatchReport, std::string> run_derived_batch_with(const DerivedBatchRequest& request,
                                                                      const DerivedBatchServices& services) {
  // Starts out empty. An empty date after the call means the run was never settled, and such an
  // error is returned as it is, for there is no cycle to report under.
  corvane_models::LatestRun run;
  auto report = run_derived_batch_on_grid(request, services, run);
  // A domain off the model's grid is no failure of the batch: its maps are blocked in the words every
  // lane gives such a domain (the heavy maps of a render request were its one error before).
  if (report || !report.error().starts_with(kDomainOutsideGridText) || run.cycle.date_yyyymmdd.empty())
    return report;
  auto recipes = plan_derived_recipes(request.recipe_slugs);
  if (!recipes) return std::unexpected(recipes.error());
  auto routes = plan_native_thermo_routes_with_surface_product(request.model, *recipes, request.source_mode,
                                                               request.surface_product_override);
  // The blocked report uses the date and hour of the run found, as a successful one would, and not
  // those asked for.
  DerivedBatchRequest resolved = request;
  resolved.date_yyyymmdd = run.cycle.date_yyyymmdd;
  resolved.cycle_utc = run.cycle.hour_utc;
  // The blocker names the kind of route that was wanted: in Fastest mode that no fast route
  // exists, otherwise the canonical one.
  const auto route = request.source_mode == DerivedSourceMode::Fastest
                         ? DerivedSourceRoute::BlockedNoFastRoute
                         : DerivedSourceRoute::CanonicalDerived;
  // Each recipe that would have been drawn gets the same error text. Blockers found in planning
  // stay in front of them, so no recipe asked for disappears from the report.
  for (const auto recipe : routes.render_recipes)
    routes.blockers.push_back(DerivedRecipeBlocker{std::string(slug(recipe)), route, report.error()});
  return with_model(blockers_only_report(resolved, run.cycle, run.source, std::move(routes.blockers)),
                    request.model);
}

namespace {

std::expected<DerivedBatchReport, std::string> run_derived_batch_on_grid(const DerivedBatchRequest& request,
                                                                         const DerivedBatchServices& services,
                                                                         corvane_models::LatestRun& run) {
  auto recipes = plan_derived_recipes(request.recipe_slugs);
  if (!recipes) return std::unexpected(recipes.error());
  const auto routes = plan_native_thermo_routes_with_surface_product(request.model, *recipes, request.source_mode,
                                                                     request.surface_product_override);
  // The same test as in the runner, applied before loading. If the two differed, the runner could
  // ask for a pressure file that was never planned.
  const bool needs_pair = !routes.heavy_recipes.empty() || derived_compute_recipes_need_pressure(routes.compute_recipes);

  // A given hour is taken at its word: the cycle is built and checked for form, but no search is
  // made for its files. Missing files then show up when they are fetched.
  if (request.cycle_utc) {
    auto cycle = CycleSpec::create(request.date_yyyymmdd, *request.cycle_utc);
    if (!cycle) return std::unexpected(text_of(cycle.error()));
    run = corvane_models::LatestRun{request.model, std::move(*cycle), request.source};
  } else {
    // The search receives the products this batch will read, so a run that is still arriving isn't
    // chosen before they are there. The set removes a product that is named both by the pair and
    // by a native route.
    std::set<std::string> products;
    if (needs_pair) {
      products.insert(request.surface_product_override.value_or(std::string(
          corvane_models::default_canonical_bundle_product(request.model, CanonicalBundleDescriptor::SurfaceAnalysis))));
      products.insert(request.pressure_product_override.value_or(std::string(
          corvane_models::default_canonical_bundle_product(request.model, CanonicalBundleDescriptor::PressureAnalysis))));
    }
    for (const auto& route : routes.native_routes) products.insert(route.candidate.native_fetch_product);
    auto found = services.latest_run(request.model, request.source, request.date_yyyymmdd,
                                     {products.begin(), products.end()}, request.forecast_hour);
    if (!found) return std::unexpected(found.error());
    run = std::move(*found);
  }

  // The run found may be of the day before the date asked for: its date names everything after.
  DerivedBatchRequest resolved = request;
  resolved.date_yyyymmdd = run.cycle.date_yyyymmdd;
  resolved.cycle_utc = run.cycle.hour_utc;

  // With every recipe blocked there is nothing to fetch, and the report goes out before any model
  // file is loaded.
  if (routes.render_recipes.empty())
    return with_model(blockers_only_report(resolved, run.cycle, run.source, routes.blockers), request.model);

  // The cropped loads come first, and each declines models that aren't its own, so at most one can
  // succeed. An empty result from both leads to the whole-grid load below.
  auto cropped = load_rrfs_cropped_pair(resolved, run, routes, services.fetcher);
  if (!cropped) return std::unexpected(cropped.error());
  if (!*cropped) {
    // A single batch has one domain, passed as a span of length one to the function that can also
    // serve many.
    cropped = load_global_cropped_pair(resolved, std::span<const DomainSpec>(&resolved.domain, 1), run, routes,
                                       services.fetcher);
    if (!cropped) return std::unexpected(cropped.error());
  }
  if (*cropped)
    return run_derived_batch_from_loaded_bundles_with_precomputed(resolved, *recipes, (*cropped)->set, nullptr,
                                                                  &**cropped);

  // The plan asks for just what the routes need: the pair, else the surface file if anything is
  // computed, plus the native files. It follows the same needs as the runner, which looks its
  // bundles up by kind and hour.
  const auto plan = build_derived_execution_plan(run, request.forecast_hour, request.surface_product_override,
                                                 request.pressure_product_override, needs_pair,
                                                 !routes.compute_recipes.empty(), routes.native_routes);
  PlanLoadOptions options;
  options.cache_root = request.cache_root;
  options.use_cache = request.use_cache;
  options.earth2_ensemble = request.earth2_ensemble;
  options.fetcher = services.fetcher;
  options.pressure_optional_fields = request.lane_settings.pressure_optional_fields;
  auto loaded = load_execution_plan(plan, options);
  if (!loaded) return std::unexpected(loaded.error().message());
  // No cropped load is passed, so the runner makes the input identities itself from the images in
  // the loaded set.
  return run_derived_batch_from_loaded_bundles_with_precomputed(resolved, *recipes, *loaded, nullptr);
}

}  // namespace

}  // namespace corvane_products::derived
