#pragma once
// Preparing one hour's direct batch from the loaded files: every field the requested recipes draw
// (from the selected-field cache or extracted from the fetched file, each file parsed once), the
// fetch facts and identity of every file used, and a blocker with its reason for every recipe that
// cannot be drawn. A failed family blocks only the recipes that need it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/grid.hpp"
#include "core/ids.hpp"
#include "core/selector.hpp"
#include "io/earth2_selector.hpp"
#include "io/extract.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/direct/direct_request.hpp"
#include "products/runtime/plan_load.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/runtime_error.hpp"

namespace corvane_products::direct {

struct DirectRecipeBlocker {
  std::string recipe_slug;
  std::string reason;
  friend bool operator==(const DirectRecipeBlocker&, const DirectRecipeBlocker&) = default;
};

struct DirectFetchRuntimeInfo {
  std::string fetch_key;        // "{model}:{date}:{hour:02}z:f{fh:03}:{family}->{fetched product}"
  std::string planned_product;  // the family
  std::string fetched_product;
  std::vector<std::string> planned_family_aliases;  // ascending
  std::string resolved_url;
  std::optional<corvane_io::earth2_archive::Earth2EnsembleSelector> earth2_ensemble;
  corvane_core::SourceId requested_source = corvane_core::SourceId::Aws;
  corvane_core::SourceId resolved_source = corvane_core::SourceId::Aws;
};

struct DirectFetchTiming {
  DirectFetchRuntimeInfo runtime_fetch;
  PublishedFetchIdentity input_fetch;
  std::uint64_t fetch_ms = 0;
  std::uint64_t parse_ms = 0;
  std::uint64_t extract_ms = 0;
  std::uint64_t total_ms = 0;
  std::string product;
  std::uint64_t extract_cache_hits = 0;
  std::uint64_t extract_cache_misses = 0;  // fields extracted from the file
  DirectFetchMode fetch_mode = DirectFetchMode::WholeFileStructuredExtract;
  bool fetch_cache_hit = false;
};

struct PreparedDirectBatch {
  std::string date_yyyymmdd;
  std::uint8_t cycle_utc = 0;
  corvane_core::SourceId source = corvane_core::SourceId::Aws;
  corvane_core::ModelId model = corvane_core::ModelId::Hrrr;
  std::vector<PlannedDirectRecipe> recipes;  // drawable, in request order
  std::vector<DirectFetchTiming> fetches;    // families read, in family order
  std::vector<DirectRecipeBlocker> blockers;
  std::map<corvane_core::FieldSelector, corvane_core::SelectedField2D> fields;
  std::map<std::string, DirectFetchRuntimeInfo> fetch_runtime;
  // Families whose fields could not be written to the selected-field cache, with the store's text.
  // The fields are drawn all the same; the next run extracts them again.
  std::map<std::string, std::string> cache_store_failures;
  // The forecast hours each accumulated precipitation field covers, when its file says so.
  std::map<corvane_core::FieldSelector, corvane_io::AccumulationHours> accumulations;
};

// The execution plan of the direct files alone: per group and per planned product (ascending) one
// native-analysis bundle of the group's product; the group's inventory patterns go with it only for
// the sources that serve byte ranges (aws, google).
ExecutionPlan direct_fetch_execution_plan(corvane_core::ModelId model, const corvane_core::CycleSpec& cycle,
                                          std::uint16_t forecast_hour, corvane_core::SourceId source,
                                          std::span<const FetchGroup> groups);

// Creates out_dir (and cache_dir when use_cache), plans and groups the recipes, then reads every
// family from the loaded set. Only the folder creation and the planning fail the call.
std::expected<PreparedDirectBatch, RuntimeError> prepare_direct_batch_from_loaded(
    const DirectBatchRequest& request, const LoadedBundleSet& loaded, const std::filesystem::path& cache_dir,
    bool use_cache);

// Report forms; every object's members in ascending key order.
nlohmann::json to_json(const corvane_io::earth2_archive::Earth2EnsembleSelector& selector);
nlohmann::json to_json(const DirectFetchRuntimeInfo& info);
nlohmann::json to_json(const DirectFetchTiming& timing);
nlohmann::json to_json(const DirectRecipeBlocker& blocker);

}  // namespace corvane_products::direct
