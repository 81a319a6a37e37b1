/*
 * Turns the lane's enum values into their report texts and implements DerivedEngine as thin
 * forwards to the free functions of the same subsystem. The route plan is an input to the
 * cropped-pair attempt; a loaded bundle set then feeds the shared preparation, whose record can be
 * passed to the batch run. The members adapt types on the way: vectors become spans, nested
 * optional results become variants or null pointers. The engine holds no data of its own, so each
 * call depends on its arguments and the functions it reaches.
 */
#include "products/derived/derived_lane.hpp"

#include <array>

#include "products/derived/derived_batch.hpp"

namespace corvane_products::derived {

std::string_view to_text(DerivedSourceMode mode) {
  return mode == DerivedSourceMode::Fastest ? "fastest" : "canonical";
}

std::string_view to_text(DerivedSourceRoute route) {
  // The texts stand in enumerator order, because the route's numeric value is the index:
  // NativeProxy is 4 and reads "native_proxy". A route added or moved in the enum needs the same
  // change here, since the lookup has no bounds check.
  static constexpr std::array<std::string_view, 7> kTexts = {
      "canonical_derived", "direct_native_exact", "direct_native_composite_exact", "native_exact",
      "native_proxy",      "cheap_derived",       "blocked_no_fast_route",
  };
  return kTexts[static_cast<std::size_t>(route)];
}

std::string_view to_text(PlannedFamily family) {
  static constexpr std::array<std::string_view, 3> kTexts = {"surface", "pressure", "native"};
  return kTexts[static_cast<std::size_t>(family)];
}

std::string_view to_text(HeavyCropKind kind) {
  static constexpr std::array<std::string_view, 3> kTexts = {"full", "crop", "empty"};
  return kTexts[static_cast<std::size_t>(kind)];
}

std::string_view to_text(NativeSemantics semantics) {
  // Any value other than ProxyEquivalent reads as exact, so a third enumerator would need its own
  // branch.
  return semantics == NativeSemantics::ProxyEquivalent ? "proxy_equivalent" : "exact_equivalent";
}

std::expected<PlannedDerivedSourceRoutes, std::string>
DerivedEngine::plan_native_thermo_routes_with_surface_product(
    corvane_core::ModelId model, const std::vector<DerivedRecipe>& recipes, DerivedSourceMode mode,
    const std::optional<std::string>& surface_product_override) const {
  return derived::plan_native_thermo_routes_with_surface_product(model, std::span<const DerivedRecipe>(recipes), mode,
                                                                 surface_product_override);
}

bool DerivedEngine::derived_compute_recipes_need_pressure(const std::vector<DerivedRecipe>& recipes) const {
  return derived::derived_compute_recipes_need_pressure(std::span<const DerivedRecipe>(recipes));
}

ExecutionPlan DerivedEngine::build_severe_execution_plan(
    const corvane_models::LatestRun& run, std::uint16_t forecast_hour,
    const std::optional<std::string>& surface_product_override,
    const std::optional<std::string>& pressure_product_override) const {
  // The namespace qualifier matters: unqualified, the name would find this member, which takes the
  // same arguments, and the call would recurse.
  return derived::build_severe_execution_plan(run, forecast_hour, surface_product_override,
                                              pressure_product_override);
}

CroppedPairOutcome DerivedEngine::maybe_load_rrfs_cropped_pair_for_derived(
    const DerivedBatchRequest& request, const corvane_models::LatestRun& run,
    const PlannedDerivedSourceRoutes& routes, std::span<const DomainSpec> domains) const {
  auto loaded = load_rrfs_cropped_pair(request, run, routes);
  // A failure ends the attempt with its text; the global pair is tried only when the RRFS loader
  // succeeds without a pair.
  if (!loaded) return std::move(loaded.error());
  if (!*loaded) {
    loaded = load_global_cropped_pair(request, domains, run, routes);
    if (!loaded) return std::move(loaded.error());
  }
  if (!*loaded) return CroppedPairNotApplicable{};
  return share_cropped_pair(std::move(**loaded));
}

std::expected<std::shared_ptr<const PreparedSharedDerivedFields>, std::string>
DerivedEngine::prepare_shared_derived_fields(const DerivedBatchRequest& request,
                                             const std::vector<DerivedRecipe>& recipes,
                                             const LoadedBundleSet& loaded) const {
  auto prepared = derived::prepare_shared_derived_fields(request, recipes, loaded);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Success with nothing prepared becomes a null pointer, which callers must tell apart from an
  // error.
  if (!*prepared) return std::shared_ptr<const PreparedSharedDerivedFields>{};
  return std::shared_ptr<const PreparedSharedDerivedFields>(
      std::make_shared<const PreparedDerivedFields>(std::move(**prepared)));
}

std::expected<HrrrDerivedBatchReport, std::string>
DerivedEngine::run_derived_batch_from_loaded_bundles_with_precomputed(
    const DerivedBatchRequest& request, const std::vector<DerivedRecipe>& recipes, const LoadedBundleSet& loaded,
    const PreparedSharedDerivedFields* shared) const {
  // The cast yields null both when no record is given and when the record belongs to another
  // engine's type.
  auto report = derived::run_derived_batch_from_loaded_bundles_with_precomputed(
      request, recipes, loaded, dynamic_cast<const PreparedDerivedFields*>(shared), cropped_pair_of(loaded));
  if (!report) return std::unexpected(std::move(report.error()));
  // Keeps just the base record; a field added by a derived report, such as the model of
  // DerivedBatchReport, is dropped.
  return static_cast<HrrrDerivedBatchReport>(std::move(*report));
}

std::expected<HrrrDerivedBatchReport, std::string> DerivedEngine::run_model_derived_batch_without_loaded(
    const DerivedBatchRequest& request, const std::vector<DerivedRecipe>& recipes,
    const corvane_models::LatestRun& run) const {
  return derived::run_model_derived_batch_without_loaded(request, recipes, run);
}

std::expected<DerivedBatchReport, std::string> DerivedEngine::run_derived_batch(
    const DerivedBatchRequest& request) const {
  return run_derived_batch_with(request, default_derived_batch_services());
}

std::shared_ptr<const DerivedEngine> default_derived_engine() {
  // Built on the first call, with initialization that is thread-safe by the language; later calls
  // share the same engine.
  static const auto engine = std::make_shared<const DerivedEngine>();
  return engine;
}

}  // namespace corvane_products::derived
