#pragma once
// One domain's direct lane: every ready recipe of a prepared batch drawn for the request's domain,
// and the report the hour runner puts under "direct".

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "products/direct_prepare.hpp"
#include "products/direct_recipe.hpp"
#include "products/direct_request.hpp"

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

// Refuses a domain slug that could name a path outside out_dir before anything is written, creates
// out_dir, draws the batch and builds the report; total_ms counts from `start`.
std::expected<DirectBatchReport, std::string> run_direct_batch_from_prepared_with_total_start(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared,
    std::chrono::steady_clock::time_point start);

// Members in ascending key order at every level.
nlohmann::json to_json(const corvane_render::RenderStateTiming& timing);
// "domain_clip_rect" is [x0, x1, y0, y1] or null.
nlohmann::json to_json(const corvane_render::RenderImageTiming& timing);
nlohmann::json to_json(const DirectRenderedRecipe& recipe);
nlohmann::json to_json(const DirectBatchReport& report);

}  // namespace corvane_products::direct
