/*
 * Fetches single model files, describes the outcome for reports and, for surface files, goes on to
 * decode them and build the grid. A fetch turns a product and its patterns into a request, hands
 * it to the given fetcher or the default one, and keeps the request beside the result, because the
 * decode cache path and the report facts are read from it. The first step that fails ends the call
 * with a RuntimeError. A run from resolve_thermo_pair_run has the form that the surface loader
 * takes.
 */
#include "products/runtime/family_fetch.hpp"

#include <chrono>

#include "io/fetch.hpp"
#include "models/catalogue.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/runtime/fetch_patterns.hpp"

namespace corvane_products {

std::string_view to_text(FamilyKind kind) {
  switch (kind) {
    case FamilyKind::Surface:
      return "surface";
    case FamilyKind::Pressure:
      return "pressure";
    case FamilyKind::Native:
      return "native";
  }
  // Reached only by a value outside the enumerators, which is then reported as surface.
  return "surface";
}

nlohmann::ordered_json to_json(const FetchRuntimeInfo& info) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // output; moving a line changes the reports.
  nlohmann::ordered_json j;
  j["planned_bundle"] = std::string(corvane_core::slug(info.planned_bundle));
  j["planned_family"] = std::string(to_text(info.planned_family));
  j["planned_product"] = info.planned_product;
  j["resolved_native_product"] = info.resolved_native_product;
  j["fetched_product"] = info.fetched_product;
  j["requested_source"] = std::string(corvane_core::variant_name(info.requested_source));
  j["resolved_source"] = std::string(corvane_core::variant_name(info.resolved_source));
  j["resolved_url"] = info.resolved_url;
  return j;
}

nlohmann::ordered_json to_json(const SharedTiming& t) {
  nlohmann::ordered_json j;
  j["fetch_surface_ms"] = t.fetch_surface_ms;
  j["fetch_pressure_ms"] = t.fetch_pressure_ms;
  j["decode_surface_ms"] = t.decode_surface_ms;
  j["decode_pressure_ms"] = t.decode_pressure_ms;
  j["fetch_surface_cache_hit"] = t.fetch_surface_cache_hit;
  j["fetch_pressure_cache_hit"] = t.fetch_pressure_cache_hit;
  j["decode_surface_cache_hit"] = t.decode_surface_cache_hit;
  j["decode_pressure_cache_hit"] = t.decode_pressure_cache_hit;
  // Each fetch becomes a nested object through the FetchRuntimeInfo overload. A fetch that was
  // never filled in still appears, with its default values.
  j["surface_fetch"] = to_json(t.surface_fetch);
  j["pressure_fetch"] = to_json(t.pressure_fetch);
  return j;
}

FetchRuntimeInfo runtime_info(const FetchedModelFile& file, const PlannedFamily& planned) {
  FetchRuntimeInfo info;
  info.planned_product = planned.product;
  // Both product names up to here come from the plan; only fetched_product is read from the
  // request that was actually sent.
  info.resolved_native_product = planned.product;
  info.fetched_product = file.request.request.product;
  info.resolved_url = file.fetched.result.resolved_url;
  info.planned_bundle = planned.bundle;
  info.planned_family = planned.family;
  info.resolved_source = file.fetched.result.resolved_source;
  // Needs resolved_source to be set first: without an override, the source that answered is also
  // reported as the requested one. Placed earlier, this line would report the field's default
  // instead.
  info.requested_source = file.request.source_override.value_or(info.resolved_source);
  return info;
}

std::expected<FetchedModelFile, RuntimeError> fetch_family_file_with_patterns(
    ModelId model, const CycleSpec& cycle, std::uint16_t forecast_hour,
    std::optional<SourceId> source_override, std::string product, std::vector<std::string> patterns,
    const std::filesystem::path& cache_root, bool use_cache, const PlanFetcher& fetcher) {
  auto run = corvane_core::ModelRunRequest::create(model, cycle, forecast_hour, std::move(product));
  if (!run) return std::unexpected(RuntimeError::core(run.error()));
  corvane_io::FetchRequest request{std::move(*run), source_override, std::move(patterns), std::nullopt};
  auto fetched = fetcher ? fetcher(request, cache_root, use_cache)
                         : default_plan_fetcher()(request, cache_root, use_cache);
  if (!fetched) return std::unexpected(RuntimeError::text(fetched.error().message()));
  // The request is given up only here, after the fetcher has read it, so the returned file carries
  // exactly what was asked for.
  return FetchedModelFile{std::move(request), std::move(*fetched)};
}

std::expected<FetchedModelFile, RuntimeError> fetch_family_file(ModelId model, const CycleSpec& cycle,
                                                                std::uint16_t forecast_hour,
                                                                std::optional<SourceId> source_override,
                                                                const PlannedFamily& planned,
                                                                const std::filesystem::path& cache_root,
                                                                bool use_cache, const PlanFetcher& fetcher,
                                                                bool pressure_optional_fields) {
  // The patterns follow from the planned bundle and product, so callers need not supply any. For a
  // model with Hrrr pressure fields, turning pressure_optional_fields off cuts the pressure list
  // from 13 patterns to 5.
  return fetch_family_file_with_patterns(
      model, cycle, forecast_hour, source_override, planned.product,
      bundle_fetch_variable_patterns(model, planned.bundle, planned.product, pressure_optional_fields), cache_root,
      use_cache, fetcher);
}

std::expected<SurfaceGeometry, RuntimeError> load_surface_geometry_from_latest(
    const ResolvedRun& run, std::uint16_t forecast_hour, std::optional<std::string> product,
    const std::filesystem::path& cache_root, bool use_cache, const PlanFetcher& fetcher) {
  // Settled once, then used for the patterns, the request and the returned planned family, so the
  // three cannot name different products.
  const std::string chosen = product ? *product
                                     : std::string(corvane_models::default_canonical_bundle_product(
                                           run.model, CanonicalBundleDescriptor::SurfaceAnalysis));
  auto start = std::chrono::steady_clock::now();
  auto patterns =
      bundle_fetch_variable_patterns(run.model, CanonicalBundleDescriptor::SurfaceAnalysis, chosen);
  // The run's source is passed as the override, so the fetch asks for the source stored in the run
  // and does not leave the choice open.
  auto fetched = fetch_family_file_with_patterns(run.model, run.cycle, forecast_hour, run.source, chosen,
                                                 std::move(patterns), cache_root, use_cache, fetcher);
  if (!fetched) return std::unexpected(fetched.error());
  const std::uint64_t fetch_ms = elapsed_ms(start, std::chrono::steady_clock::now());
  // The clock restarts here, so decode_ms covers finding the cache path and loading or decoding
  // the fields, but neither the fetch before it nor the grid built after it.
  start = std::chrono::steady_clock::now();
  const auto path = decode_cache_path(cache_root, fetched->request, "surface");
  auto decoded = load_or_decode_surface(path, fetched->bytes(), use_cache, fetched->source_sha256());
  if (!decoded) return std::unexpected(decoded.error());
  const std::uint64_t decode_ms = elapsed_ms(start, std::chrono::steady_clock::now());
  // A successful decode can still fail here, when the coordinate lists do not match nx and ny.
  auto grid = decoded->value.core_grid();
  if (!grid) return std::unexpected(RuntimeError::core(grid.error()));
  // fetched and decoded are moved only now, because the cache path, the decode and the grid all
  // read from them above. The grid is a separate object holding its own coordinates.
  return SurfaceGeometry{{chosen, CanonicalBundleDescriptor::SurfaceAnalysis, FamilyKind::Surface},
                         std::move(*grid),
                         fetch_ms,
                         decode_ms,
                         run,
                         std::move(*fetched),
                         std::move(*decoded),
                         run.model};
}

std::expected<ResolvedRun, RuntimeError> resolve_thermo_pair_run(
    ModelId model, std::string date, bool cycle_given, std::uint8_t cycle_hour, std::uint16_t forecast_hour,
    SourceId source, std::optional<std::string> surface_product,
    std::optional<std::string> pressure_product) {
  // date is moved only inside this branch, which returns on every path, so the probe below still
  // has it intact. The product arguments play no part here, and cycle_hour plays none when
  // cycle_given is false.
  if (cycle_given) {
    auto cycle = CycleSpec::create(std::move(date), cycle_hour);
    if (!cycle) return std::unexpected(RuntimeError::core(cycle.error()));
    return ResolvedRun{std::move(*cycle), source, model};
  }
  using corvane_models::default_canonical_bundle_product;
  // Each missing product falls back to the default of its own bundle kind, so one may be given and
  // the other left out.
  const std::vector<std::string> products = {
      surface_product
          ? *surface_product
          : std::string(default_canonical_bundle_product(model, CanonicalBundleDescriptor::SurfaceAnalysis)),
      pressure_product ? *pressure_product
                       : std::string(default_canonical_bundle_product(
                             model, CanonicalBundleDescriptor::PressureAnalysis))};
  const auto context = corvane_io::FetchContext::make_default();
  auto latest = corvane_io::latest_available_run(context, model, source, date, forecast_hour, products);
  if (!latest) return std::unexpected(RuntimeError::text(latest.error().message()));
  // Source and model are taken from the probe's answer, not from the arguments, so later fetches
  // use the source reported for that run.
  return ResolvedRun{latest->cycle, latest->source, latest->model};
}

}  // namespace corvane_products
