#pragma once
// One run's bundle needs, stated by every lane to one builder: equal requirements merge into one
// planned bundle carrying the logical families (aliases) that want it, and the frozen plan answers
// which distinct model files to fetch, each once however many bundles and families share it.

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/selector.hpp"

namespace corvane_products {

using corvane_core::CanonicalBundleDescriptor;
using corvane_core::CanonicalBundleId;
using corvane_core::CycleSpec;
using corvane_core::ModelId;
using corvane_core::SourceId;

struct BundleRequirement {
  std::optional<std::string> product;  // absent: the model's default product for the bundle kind
  std::uint16_t forecast_hour = 0;
  CanonicalBundleDescriptor bundle = CanonicalBundleDescriptor::SurfaceAnalysis;
};

// One logical family that needs a bundle. Ordered field by field (absent before present, texts
// bytewise, pattern lists element by element).
struct PlannedFamilyAlias {
  CanonicalBundleDescriptor bundle = CanonicalBundleDescriptor::SurfaceAnalysis;
  std::optional<std::string> product;
  std::optional<std::string> family;
  std::vector<std::string> variable_patterns;

  friend bool operator==(const PlannedFamilyAlias&, const PlannedFamilyAlias&) = default;
  friend std::strong_ordering operator<=>(const PlannedFamilyAlias&, const PlannedFamilyAlias&);
};

// One file to fetch: model, cycle, forecast hour, source and product (not the bundle kind).
struct BundleFetchKey {
  ModelId model = ModelId::Hrrr;
  CycleSpec cycle;
  std::uint16_t forecast_hour = 0;
  SourceId source = SourceId::Aws;
  std::string product;

  friend bool operator==(const BundleFetchKey&, const BundleFetchKey&) = default;
  friend std::strong_ordering operator<=>(const BundleFetchKey&, const BundleFetchKey&);
};

struct PlannedBundle {
  CanonicalBundleId id;
  std::string fetch_product;  // chooses the inventory patterns; id.product when created
  std::set<PlannedFamilyAlias> aliases;

  BundleFetchKey fetch_key() const;
  // Distinct family slugs of the aliases, bytewise ascending.
  std::vector<std::string> planned_family_slugs() const;

  friend bool operator==(const PlannedBundle&, const PlannedBundle&) = default;
};

struct ExecutionPlan {
  ModelId model = ModelId::Hrrr;
  CycleSpec cycle;
  std::uint16_t forecast_hour = 0;
  SourceId source = SourceId::Aws;
  std::vector<PlannedBundle> bundles;  // identity order

  // Distinct keys of the bundles, ascending.
  std::vector<BundleFetchKey> fetch_keys() const;
};

class ExecutionPlanBuilder {
 public:
  ExecutionPlanBuilder(ModelId model, CycleSpec cycle, std::uint16_t forecast_hour, SourceId source);

  CanonicalBundleId require_with_logical_family(const BundleRequirement& requirement,
                                                std::optional<std::string> family);
  // The patterns keep their first occurrences and are sorted bytewise.
  CanonicalBundleId require_with_logical_family_and_patterns(const BundleRequirement& requirement,
                                                             std::string family,
                                                             std::vector<std::string> patterns);

  ExecutionPlan build() &&;

 private:
  CanonicalBundleId record(const BundleRequirement& requirement, PlannedFamilyAlias alias);

  ModelId model_;
  CycleSpec cycle_;
  std::uint16_t forecast_hour_;
  SourceId source_;
  std::map<CanonicalBundleId, PlannedBundle> bundles_;
};

}  // namespace corvane_products
