/*
 * Turns the hour sets of the windowed input kinds into an execution plan, loads it, and reads
 * single hours back out of the result. Planning merges the sets and registers each hour with the
 * patterns of the kinds that need it; loading then runs fetch and decode with one set of options.
 * The per-hour helpers find entries by forecast hour and product text. They must therefore be
 * given the product the plan was built with, the one from windowed_surface_product, or they find
 * neither the file nor its failure.
 */
#include "products/windowed/windowed_plan.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "models/catalogue.hpp"

namespace corvane_products::windowed {
namespace {

constexpr std::array<std::string_view, 1> kApcpPatterns = {"APCP:surface"};
// A UH hour asks for both patterns.
constexpr std::array<std::string_view, 2> kUhPatterns = {"UPHL", "MXUPHL"};
constexpr std::array<std::string_view, 1> kWindPatterns = {"WIND:10 m above ground"};
constexpr std::array<std::string_view, 3> kSnapshotPatterns = {"TMP:2 m above ground", "RH:2 m above ground",
                                                               "DPT:2 m above ground"};

// Shared by all kinds, so an hour's registrations name the same bundle. The descriptor is
// NativeAnalysis although the product text comes from the model's SurfaceAnalysis default.
BundleRequirement hour_requirement(const std::string& product, std::uint16_t hour) {
  return {product, hour, CanonicalBundleDescriptor::NativeAnalysis};
}

}  // namespace

std::string windowed_surface_product(corvane_core::ModelId model) {
  return std::string(
      corvane_models::default_canonical_bundle_product(model, CanonicalBundleDescriptor::SurfaceAnalysis));
}

// A linear search that keeps insertion order, suited to the handful of patterns an hour can have.
void push_unique(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

// An hour in the APCP and wind sets gives "APCP:surface" then "WIND:10 m above ground"; an hour in
// none of the sets gives an empty list.
std::vector<std::string> windowed_hour_patterns(const WindowedHourSets& sets, std::uint16_t hour) {
  std::vector<std::string> patterns;
  const auto add = [&](const WindowedHourSet& set, std::span<const std::string_view> kind) {
    if (!set.contains(hour)) return;
    for (auto pattern : kind) push_unique(patterns, pattern);
  };
  // The sequence of these calls fixes the order of the patterns.
  add(sets.apcp, kApcpPatterns);
  add(sets.uh, kUhPatterns);
  add(sets.wind, kWindPatterns);
  add(sets.snapshot, kSnapshotPatterns);
  return patterns;
}

std::optional<ExecutionPlan> build_windowed_plan(const corvane_models::LatestRun& run,
                                                 std::uint16_t forecast_hour, const WindowedHourSets& sets) {
  // The union visits each hour once, in ascending order: APCP hours 1, 2 and UH hours 2, 3 give 1,
  // 2, 3, and only hour 2 takes both registrations below.
  WindowedHourSet all;
  for (const auto* set : {&sets.apcp, &sets.uh, &sets.wind, &sets.snapshot})
    all.insert(set->begin(), set->end());
  ExecutionPlanBuilder builder(run.model, run.cycle, forecast_hour, run.source);
  const std::string product = windowed_surface_product(run.model);
  for (const std::uint16_t hour : all) {
    std::vector<std::string> patterns = windowed_hour_patterns(sets, hour);
    const BundleRequirement requirement = hour_requirement(product, hour);
    // The UH registration of an hour the other kinds also need carries the same family and
    // patterns, so it merges into the same bundle instead of adding a second alias.
    if (sets.apcp.contains(hour) || sets.wind.contains(hour) || sets.snapshot.contains(hour)) {
      // Passes `patterns` as a copy, because the UH branch may still need the list; that branch is
      // its last use and can move it.
      builder.require_with_logical_family_and_patterns(requirement, product, patterns);
    }
    if (sets.uh.contains(hour)) {
      builder.require_with_logical_family_and_patterns(requirement, product, std::move(patterns));
    }
  }
  ExecutionPlan plan = std::move(builder).build();
  // With no hours nothing was registered, and the caller gets no plan rather than an empty one to
  // fetch.
  if (plan.bundles.empty()) return std::nullopt;
  return plan;
}

// Callers must tell apart an error, a success holding nothing (no hours were asked for) and a
// success holding a set. Even in a loaded set a given hour may lack its file, so each hour still
// has to be looked up.
std::expected<std::optional<LoadedBundleSet>, std::string> load_windowed_plan_for_hours(
    const HrrrWindowedBatchRequest& request, const corvane_models::LatestRun& run,
    const WindowedHourSets& sets, const PlanFetcher& fetcher) {
  auto plan = build_windowed_plan(run, request.forecast_hour, sets);
  if (!plan) return std::optional<LoadedBundleSet>{};
  PlanLoadOptions options;
  options.cache_root = request.cache_root;
  options.use_cache = request.use_cache;
  options.fetcher = fetcher;
  options.pressure_optional_fields = request.lane_settings.pressure_optional_fields;
  // Fetching consumes the plan and decoding consumes the fetched result; both get the same
  // options, so cache settings agree between the two stages.
  auto fetched = fetch_execution_plan(std::move(*plan), options);
  if (!fetched) return std::unexpected(fetched.error().message());
  auto loaded = decode_loaded_execution_plan(std::move(*fetched), options);
  if (!loaded) return std::unexpected(loaded.error().message());
  return std::optional<LoadedBundleSet>(std::move(*loaded));
}

// The pointer refers into `set`, so it must not be used after the set is destroyed or its entry
// removed. Other parts of the key are not compared.
const FetchedBundleBytes* lookup_planner_bundle_for_hour(const LoadedBundleSet& set, std::uint16_t hour,
                                                         std::string_view product) {
  for (const auto& [key, fetched] : set.fetched) {
    if (key.forecast_hour == hour && key.product == product) return &fetched;
  }
  return nullptr;
}

std::string planner_hour_failure_reason(const LoadedBundleSet* set, std::uint16_t hour,
                                        std::string_view product) {
  // A null set stands for a load that had no hours to plan or gave no set.
  if (set == nullptr) return fmt::format("planner produced no bundles for hour {}", hour);
  for (const auto& [key, failure] : set->fetch_failures) {
    if (key.forecast_hour == hour && key.product == product) {
      return fmt::format("hour {} fetch failed: {}", hour, failure);
    }
  }
  // Reached when the set records no failure for this hour and product; the function does not check
  // whether the file was in fact fetched, so call it only after the lookup returned null.
  return fmt::format("planner missed windowed hour {}", hour);
}

HrrrWindowedHourFetchInfo windowed_hour_fetch_info(const FetchedBundleBytes& fetched, std::uint16_t hour,
                                                   std::string_view product) {
  const auto& request = fetched.file.request;
  const auto& cached = fetched.file.fetched;
  HrrrWindowedHourFetchInfo info;
  info.hour = hour;
  info.planned_product = std::string(product);
  info.fetched_product = request.request.product;
  // Without an override the request names no source of its own, so the resolved one is recorded
  // and both source fields agree.
  info.requested_source = request.source_override.value_or(cached.result.resolved_source);
  info.resolved_source = cached.result.resolved_source;
  info.resolved_url = cached.result.resolved_url;
  info.fetch_cache_hit = cached.cache_hit;
  FetchedFileFacts facts;
  facts.bytes = cached.result.bytes;
  // The digest the fetch cache took of these very bytes when it stored or checked them: the hour's
  // file is not hashed a second time for its record.
  if (!facts.bytes.empty() && !cached.bytes_sha256.empty())
    facts.whole_file = std::pair<std::uint64_t, std::string>{facts.bytes.size(), cached.bytes_sha256};
  // An empty path is left unset, so the record does not carry it as a real location.
  if (!cached.bytes_path.empty()) facts.bytes_path = cached.bytes_path;
  facts.resolved_source = cached.result.resolved_source;
  facts.resolved_url = cached.result.resolved_url;
  // Gives the hour its identity under the planned product, with no aliases. Its fetch key is what
  // the report helpers of the lane later collect and match to products.
  info.input_fetch = fetch_identity_from_cached_result_with_aliases(std::string(product), {}, request, facts);
  return info;
}

}  // namespace corvane_products::windowed
