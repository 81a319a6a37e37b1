#pragma once
// One domain's direct lane: every ready recipe of a prepared batch drawn for the request's domain,
// and the report the hour runner puts under "direct".

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "products/direct/direct_prepare.hpp"
#include "products/direct/direct_recipe.hpp"
#include "products/direct/direct_request.hpp"

namespace corvane_products::direct {

struct DirectBatchReport {
  std::uint64_t total_ms = 0;
  std::string date_yyyymmdd;
  DomainSpec domain;
  std::vector<DirectFetchTiming> fetches;
  std::vector<DirectRenderedRecipe> recipes;
  std::vector<DirectRecipeBlocker> blockers;
  std::uint16_t forecast_hour = 0;
  corvane_core::SourceId source = corvane_core::SourceId::Aws;
  corvane_core::ModelId model = corvane_core::ModelId::Hrrr;
  std::uint8_t cycle_utc = 0;
};

// Whether the domain's box holds none of the points of any prepared field (none of the model's
// grid): then every drawable recipe is blocked with kBoundsOutsideGridText, the domain and the model
// named, and nothing is drawn. False when there is nothing to draw or no field to judge by.
bool direct_domain_outside_grid(const DirectBatchRequest& request, const PreparedDirectBatch& prepared);

// Refuses a domain slug that could name a path outside out_dir before anything is written, creates
// out_dir, draws the batch and builds the report; total_ms counts from `start`.
std::expected<DirectBatchReport, std::string> run_direct_batch_from_prepared_with_total_start(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared,
    std::chrono::steady_clock::time_point start);

// The report's JSON form, the one the render-maps report prints under "direct". Members are in
// ascending key order at every level; models and sources are written by variant name; "blockers"
// and a fetch's "planned_family_aliases" are left out when empty and "earth2_ensemble" when the
// fetch had no selector. The only failure is an output path that is not valid UTF-8, reported as
// kInvalidUtf8Path with no partial value.
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";
using ReportJson = std::expected<nlohmann::json, std::string>;

ReportJson report_json(const DirectRenderedRecipe& recipe);
ReportJson report_json(const DirectBatchReport& report);
// "deterministic", {"member": n} or {"statistic": "p90"}.
nlohmann::json report_json(const corvane_io::earth2_archive::Earth2EnsembleSelector& selector);
nlohmann::json report_json(const DirectFetchTiming& fetch);
nlohmann::json to_json(const corvane_render::RenderStateTiming& timing);
// "domain_clip_rect" is [x0, x1, y0, y1] or null.
nlohmann::json to_json(const corvane_render::RenderImageTiming& timing);
// The report_json objects for callers that only print them: a path that is not valid UTF-8 makes
// the whole value the error text instead.
nlohmann::json to_json(const DirectRenderedRecipe& recipe);
nlohmann::json to_json(const DirectBatchReport& report);

}  // namespace corvane_products::direct
