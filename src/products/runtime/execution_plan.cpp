/*
 * Merges bundle requirements in an ordered map keyed by the full bundle identity, and collects
 * families and fetch keys through ordered sets, so the order in which callers state their needs
 * does not affect the result. Both require methods end in record, which settles the product and
 * adds one alias to the bundle. build then moves the map's values into the plan and uses up the
 * builder.
 */
#include "products/runtime/execution_plan.hpp"

#include <algorithm>
#include <unordered_set>

#include "models/catalogue.hpp"

namespace corvane_products {

// Has to compare every field that == compares: std::set judges duplicates by this order alone, so
// a field left out would silently drop aliases that differ only in it.
std::strong_ordering operator<=>(const PlannedFamilyAlias& a, const PlannedFamilyAlias& b) {
  if (auto c = a.bundle <=> b.bundle; c != 0) return c;
  if (auto c = a.product <=> b.product; c != 0) return c;
  if (auto c = a.family <=> b.family; c != 0) return c;
  return a.variable_patterns <=> b.variable_patterns;
}

std::strong_ordering operator<=>(const BundleFetchKey& a, const BundleFetchKey& b) {
  if (auto c = a.model <=> b.model; c != 0) return c;
  if (auto c = a.cycle <=> b.cycle; c != 0) return c;
  if (auto c = a.forecast_hour <=> b.forecast_hour; c != 0) return c;
  if (auto c = a.source <=> b.source; c != 0) return c;
  return a.product <=> b.product;
}

// Leaves out id.bundle, so a surface and a native bundle that both use product "sfc" give equal
// keys, which fetch_keys reduces to one.
BundleFetchKey PlannedBundle::fetch_key() const {
  return {id.model, id.cycle, id.forecast_hour, id.source, id.product};
}

std::vector<std::string> PlannedBundle::planned_family_slugs() const {
  std::set<std::string> slugs;
  for (const auto& alias : aliases) {
    if (alias.family) slugs.insert(*alias.family);
  }
  return {slugs.begin(), slugs.end()};
}

std::vector<BundleFetchKey> ExecutionPlan::fetch_keys() const {
  std::set<BundleFetchKey> keys;
  for (const auto& bundle : bundles) keys.insert(bundle.fetch_key());
  return {keys.begin(), keys.end()};
}

ExecutionPlanBuilder::ExecutionPlanBuilder(ModelId model, CycleSpec cycle, std::uint16_t forecast_hour,
                                           SourceId source)
    : model_(model), cycle_(std::move(cycle)), forecast_hour_(forecast_hour), source_(source) {}

CanonicalBundleId ExecutionPlanBuilder::record(const BundleRequirement& requirement,
                                               PlannedFamilyAlias alias) {
  const std::string product =
      requirement.product
          ? *requirement.product
          : std::string(corvane_models::default_canonical_bundle_product(model_, requirement.bundle));
  // The hour comes from the requirement, not from forecast_hour_, so one plan can hold bundles of
  // several hours.
  CanonicalBundleId id{model_, cycle_, requirement.forecast_hour, source_, requirement.bundle, product};
  // An identity already in the map keeps its bundle and aliases; only the new alias is added to
  // it.
  auto [it, inserted] = bundles_.try_emplace(id, PlannedBundle{id, product, {}});
  it->second.aliases.insert(std::move(alias));
  return id;
}

CanonicalBundleId ExecutionPlanBuilder::require_with_logical_family(const BundleRequirement& requirement,
                                                                    std::optional<std::string> family) {
  return record(requirement, {requirement.bundle, requirement.product, std::move(family), {}});
}

CanonicalBundleId ExecutionPlanBuilder::require_with_logical_family_and_patterns(
    const BundleRequirement& requirement, std::string family, std::vector<std::string> patterns) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& pattern : patterns) {
    // The set takes its copy before the string is moved out, so later repeats are still
    // recognised. {"TMP", "HGT", "TMP"} ends as {"HGT", "TMP"}, equal to the alias from any other
    // order of the two.
    if (seen.insert(pattern).second) unique.push_back(std::move(pattern));
  }
  std::stable_sort(unique.begin(), unique.end());
  return record(requirement, {requirement.bundle, requirement.product, std::move(family), std::move(unique)});
}

ExecutionPlan ExecutionPlanBuilder::build() && {
  ExecutionPlan plan{model_, std::move(cycle_), forecast_hour_, source_, {}};
  plan.bundles.reserve(bundles_.size());
  for (auto& [id, bundle] : bundles_) plan.bundles.push_back(std::move(bundle));
  return plan;
}

}  // namespace corvane_products
