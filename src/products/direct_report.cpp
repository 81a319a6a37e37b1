/*
 * Draws a prepared batch for one domain and turns the outcome into the JSON report. The run
 * function refuses a bad slug, makes the output folder, renders, and then fills the report from
 * the request, the prepared batch and the drawn recipes, so an error at any step returns before a
 * report exists. The JSON side nests: the batch overload calls the recipe overload for its recipes
 * and fetch_json for its fetches.
 */
#include "products/direct_report.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "products/direct_render.hpp"

namespace corvane_products::direct {
namespace {

// The runtime part is built apart from the returned object because one of its keys is optional.
nlohmann::json fetch_json(const DirectFetchTiming& fetch) {
  nlohmann::json runtime = {
      {"fetch_key", fetch.runtime_fetch.fetch_key},
      {"fetched_product", fetch.runtime_fetch.fetched_product},
      {"planned_family_aliases", fetch.runtime_fetch.planned_family_aliases},
      {"planned_product", fetch.runtime_fetch.planned_product},
      {"requested_source", fetch.runtime_fetch.requested_source},
      {"resolved_source", fetch.runtime_fetch.resolved_source},
      {"resolved_url", fetch.runtime_fetch.resolved_url},
  };
  // Without an ensemble the key is absent rather than null, so a reader has to test for its
  // presence.
  if (fetch.runtime_fetch.earth2_ensemble.has_value())
    runtime["earth2_ensemble"] = fetch.runtime_fetch.earth2_ensemble->cache_slug();
  // input_fetch is dumped to text and parsed again so that it nests as a JSON value instead of a
  // quoted string; parse throws if that text is not valid JSON.
  return nlohmann::json{
      {"extract_cache_hits", fetch.extract_cache_hits},
      {"extract_cache_misses", fetch.extract_cache_misses},
      {"extract_ms", fetch.extract_ms},
      {"fetch_cache_hit", fetch.fetch_cache_hit},
      {"fetch_mode", std::string(to_text(fetch.fetch_mode))},
      {"fetch_ms", fetch.fetch_ms},
      {"input_fetch", nlohmann::json::parse(to_json(fetch.input_fetch).dump())},
      {"parse_ms", fetch.parse_ms},
      {"product", fetch.product},
      {"runtime_fetch", std::move(runtime)},
      {"total_ms", fetch.total_ms},
  };
}

}  // namespace

// An inner brace list becomes an object only while its entries are all pairs starting with a
// string; one entry of another shape would turn the list into an array.
nlohmann::json to_json(const DirectRenderedRecipe& recipe) {
  const auto& t = recipe.timing;
  return nlohmann::json{
      {"content_identity",
       {{"bytes_len", recipe.content_identity.bytes_len}, {"sha256", recipe.content_identity.sha256}}},
      {"fetched_grib_product", recipe.fetched_grib_product},
      {"grib_product", recipe.grib_product},
      {"input_fetch_keys", recipe.input_fetch_keys},
      {"output_path", recipe.output_path.string()},
      {"recipe_slug", recipe.recipe_slug},
      {"resolved_source", recipe.resolved_source},
      {"resolved_url", recipe.resolved_url},
      {"source_route", recipe.source_route},
      {"timing",
       {{"barb_prepare_ms", t.barb_prepare_ms},
        {"contour_prepare_ms", t.contour_prepare_ms},
        {"field_prepare_ms", t.field_prepare_ms},
        {"file_write_ms", t.file_write_ms},
        {"panel_compose_ms", t.panel_compose_ms},
        {"png_encode_ms", t.png_encode_ms},
        {"project_ms", t.project_ms},
        {"render_ms", t.render_ms},
        {"render_to_image_ms", t.render_to_image_ms},
        {"request_build_ms", t.request_build_ms},
        {"total_ms", t.total_ms}}},
      {"title", recipe.title},
  };
}

nlohmann::json to_json(const DirectBatchReport& report) {
  // Starting from array() keeps an empty list as [] in the output, where a default json value
  // would print null.
  nlohmann::json blockers = nlohmann::json::array();
  for (const auto& b : report.blockers)
    blockers.push_back({{"reason", b.reason}, {"recipe_slug", b.recipe_slug}});
  nlohmann::json fetches = nlohmann::json::array();
  for (const auto& f : report.fetches) fetches.push_back(fetch_json(f));
  nlohmann::json recipes = nlohmann::json::array();
  for (const auto& r : report.recipes) recipes.push_back(to_json(r));
  // The bounds are four bare numbers, so they stay an array, in the order west, east, south,
  // north.
  return nlohmann::json{
      {"blockers", std::move(blockers)},
      {"cycle_utc", report.cycle_utc},
      {"date_yyyymmdd", report.date_yyyymmdd},
      {"domain",
       {{"bounds", {report.domain.west, report.domain.east, report.domain.south, report.domain.north}},
        {"slug", report.domain.slug}}},
      {"fetches", std::move(fetches)},
      {"forecast_hour", report.forecast_hour},
      {"model", report.model},
      {"recipes", std::move(recipes)},
      {"source", report.source},
      {"total_ms", report.total_ms},
  };
}

std::expected<DirectBatchReport, std::string> run_direct_batch_from_prepared_with_total_start(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared,
    std::chrono::steady_clock::time_point start) {
  // The slug becomes part of every file name; one that names another folder must not get that far.
  if (!is_safe_direct_domain_slug(request.domain.slug))
    return std::unexpected(
        fmt::format("invalid direct domain slug '{}': it must name a file inside the output folder",
                    request.domain.slug));
  // A folder that already exists makes create_directories return false without setting ec, so ec
  // is what gets tested. This has to come before rendering, which expects the folder to exist.
  std::error_code ec;
  std::filesystem::create_directories(request.out_dir, ec);
  if (ec)
    return std::unexpected(fmt::format("failed to create {}: {}", request.out_dir.string(), ec.message()));

  // An empty recipe list is a success and still gives a report, with the blockers carried over; an
  // error gives up the whole report.
  auto recipes = render_direct_recipes(request, prepared);
  if (!recipes) return std::unexpected(std::move(recipes.error()));

  // Source and cycle come from the prepared batch, while date, hour and model come from the
  // request. The prepared batch is const, so its fetches and blockers are copied and only the
  // recipes are moved.
  DirectBatchReport report;
  report.date_yyyymmdd = request.date_yyyymmdd;
  report.domain = request.domain;
  report.fetches = prepared.fetches;
  report.recipes = std::move(*recipes);
  report.blockers = prepared.blockers;
  report.forecast_hour = request.forecast_hour;
  report.source = prepared.source;
  report.model = request.model;
  report.cycle_utc = prepared.cycle_utc;
  // A start later than now gives a negative span, which the unsigned cast would wrap: -2 ms would
  // become 18446744073709551614. It is reported as 0 instead.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  report.total_ms = elapsed.count() < 0
                        ? 0
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return report;
}

}  // namespace corvane_products::direct
