/*
 * Draws one domain of a prepared batch and turns the outcome into JSON. The run function checks
 * the slug, creates the output folder, then either blocks the recipes or hands them to the
 * renderer, and fills a report from the request, the prepared batch and the drawn recipes. The
 * report_json overloads nest as the report does: the batch form calls the recipe and fetch forms,
 * which call the timing and selector forms. The recipe form returns an error for an unprintable
 * path, the batch form passes it up, and the to_json wrappers turn it into a string value.
 */
#include "products/direct/direct_report.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/text.hpp"

#include "products/direct/direct_crop.hpp"
#include "products/direct/direct_render.hpp"
#include "products/runtime/plan_load.hpp"

namespace corvane_products::direct {
namespace {

using Json = nlohmann::json;

std::string variant_text(corvane_core::ModelId model) {
  return std::string(corvane_core::variant_name(model));
}
std::string variant_text(corvane_core::SourceId source) {
  return std::string(corvane_core::variant_name(source));
}

// Two members are conditional, so the object is filled key by key instead of from one brace list.
// nlohmann::json sorts object members by key, so the order of these assignments does not show in
// the output.
Json runtime_json(const DirectFetchRuntimeInfo& info) {
  Json out = Json::object();
  if (info.earth2_ensemble) out["earth2_ensemble"] = report_json(*info.earth2_ensemble);
  out["fetch_key"] = info.fetch_key;
  out["fetched_product"] = info.fetched_product;
  if (!info.planned_family_aliases.empty()) out["planned_family_aliases"] = info.planned_family_aliases;
  out["planned_product"] = info.planned_product;
  out["requested_source"] = variant_text(info.requested_source);
  out["resolved_source"] = variant_text(info.resolved_source);
  out["resolved_url"] = info.resolved_url;
  return out;
}

}  // namespace

bool direct_domain_outside_grid(const DirectBatchRequest& request, const PreparedDirectBatch& prepared) {
  // none_of is true for an empty range, so without this test a batch with no fields would count as
  // lying outside the grid and have its recipes blocked.
  if (prepared.recipes.empty() || prepared.fields.empty()) return false;
  const BoundsBox domain{request.domain.west, request.domain.east, request.domain.south,
                         request.domain.north};
  // One field that meets the box is enough for false, and the scan stops there. A batch is outside
  // only when each of its fields misses the domain.
  return std::ranges::none_of(
      prepared.fields, [&](const auto& entry) { return direct_field_meets_bounds(entry.second, domain); });
}

// The member is tried before the statistic. A selector with neither becomes a bare JSON string, so
// a reader of the report has to accept a string as well as an object here.
Json report_json(const corvane_io::earth2_archive::Earth2EnsembleSelector& selector) {
  if (const auto member = selector.member_index()) return Json{{"member", *member}};
  if (const auto stat = selector.statistic_kind())
    return Json{{"statistic", std::string(corvane_io::earth2_archive::slug(*stat))}};
  return "deterministic";
}

Json report_json(const DirectFetchTiming& fetch) {
  return Json{
      {"extract_cache_hits", fetch.extract_cache_hits},
      {"extract_cache_misses", fetch.extract_cache_misses},
      {"extract_ms", fetch.extract_ms},
      {"fetch_cache_hit", fetch.fetch_cache_hit},
      {"fetch_mode", std::string(to_text(fetch.fetch_mode))},
      {"fetch_ms", fetch.fetch_ms},
      // Re-read into a plain object so its members print in key order like every other record.
      {"input_fetch", Json::parse(to_json(fetch.input_fetch).dump())},
      {"parse_ms", fetch.parse_ms},
      {"product", fetch.product},
      {"runtime_fetch", runtime_json(fetch.runtime_fetch)},
      {"total_ms", fetch.total_ms},
  };
}

Json to_json(const corvane_render::RenderStateTiming& t) {
  return Json{
      {"barb_prep_ms", t.barb_prep_ms},
      {"contour_prep_ms", t.contour_prep_ms},
      {"data_buffer_ms", t.data_buffer_ms},
      {"projected_grid_ms", t.projected_grid_ms},
      {"projected_lines_ms", t.projected_lines_ms},
      {"projected_polygons_ms", t.projected_polygons_ms},
      {"state_prep_ms", t.state_prep_ms},
      {"validate_ms", t.validate_ms},
  };
}

Json to_json(const corvane_render::RenderImageTiming& t) {
  // Starts as null so that the key is present even without a clip rectangle, unlike the optional
  // members of a fetch, which disappear.
  Json clip = nullptr;
  if (t.domain_clip_rect.has_value()) {
    const auto& r = *t.domain_clip_rect;
    // Both x values come before the y values: x0=10, x1=200, y0=5, y1=90 prints as [10, 200, 5,
    // 90].
    clip = Json::array({r.x0, r.x1, r.y0, r.y1});
  }
  return Json{
      {"background_ms", t.background_ms},
      {"barb_ms", t.barb_ms},
      {"chrome_ms", t.chrome_ms},
      {"colorbar_ms", t.colorbar_ms},
      {"contour_ms", t.contour_ms},
      {"domain_clip_rect", std::move(clip)},
      {"downsample_ms", t.downsample_ms},
      {"has_inverse_raster", t.has_inverse_raster},
      {"has_projected_grid", t.has_projected_grid},
      {"layout_ms", t.layout_ms},
      {"linework_ms", t.linework_ms},
      {"map_h", t.map_h},
      {"map_w", t.map_w},
      {"outside_frame_clear_ms", t.outside_frame_clear_ms},
      {"polygon_fill_ms", t.polygon_fill_ms},
      {"postprocess_ms", t.postprocess_ms},
      {"projected_pixel_ms", t.projected_pixel_ms},
      {"projection_clip_mask_present", t.projection_clip_mask_present},
      {"raster_blit_ms", t.raster_blit_ms},
      {"rasterize_ms", t.rasterize_ms},
      {"total_ms", t.total_ms},
  };
}

ReportJson report_json(const DirectRenderedRecipe& recipe) {
  std::string output = recipe.output_path.string();
  // nlohmann::json throws by default when it dumps a string that is not valid UTF-8. Testing the
  // path before it enters the object turns that case into an error value the caller can handle.
  if (!corvane_core::is_valid_utf8(output)) return std::unexpected(std::string(kInvalidUtf8Path));
  const auto& t = recipe.timing;
  // A brace list becomes a JSON object only while each of its elements is a pair that starts with
  // a string. An element of another shape would turn the whole list into an array.
  return Json{
      {"content_identity",
       {{"bytes_len", recipe.content_identity.bytes_len}, {"sha256", recipe.content_identity.sha256}}},
      {"fetched_grib_product", recipe.fetched_grib_product},
      {"grib_product", recipe.grib_product},
      {"input_fetch_keys", recipe.input_fetch_keys},
      {"output_path", std::move(output)},
      {"recipe_slug", recipe.recipe_slug},
      {"resolved_source", variant_text(recipe.resolved_source)},
      {"resolved_url", recipe.resolved_url},
      {"source_route", recipe.source_route},
      {"timing",
       {{"barb_prepare_ms", t.barb_prepare_ms},
        {"contour_prepare_ms", t.contour_prepare_ms},
        {"data_layer_draw_ms", t.data_layer_draw_ms},
        {"field_prepare_ms", t.field_prepare_ms},
        {"file_write_ms", t.file_write_ms},
        {"image_timing", to_json(t.image_timing)},
        {"overlay_draw_ms", t.overlay_draw_ms},
        {"panel_compose_ms", t.panel_compose_ms},
        {"png_encode_ms", t.png_encode_ms},
        {"project_ms", t.project_ms},
        {"render_ms", t.render_ms},
        {"render_state_prep_ms", t.render_state_prep_ms},
        {"render_to_image_ms", t.render_to_image_ms},
        {"request_build_ms", t.request_build_ms},
        {"state_timing", to_json(t.state_timing)},
        {"total_ms", t.total_ms}}},
      {"title", recipe.title},
  };
}

ReportJson report_json(const DirectBatchReport& report) {
  Json recipes = Json::array();
  for (const auto& r : report.recipes) {
    auto value = report_json(r);
    // Both functions return ReportJson, so the failed value goes up unchanged. The first bad
    // recipe ends the conversion and those already converted are dropped.
    if (!value) return value;
    recipes.push_back(std::move(*value));
  }
  Json fetches = Json::array();
  for (const auto& f : report.fetches) fetches.push_back(report_json(f));
  Json out{
      {"cycle_utc", report.cycle_utc},
      {"date_yyyymmdd", report.date_yyyymmdd},
      {"domain",
       {{"bounds",
         Json::array({report.domain.west, report.domain.east, report.domain.south, report.domain.north})},
        {"slug", report.domain.slug}}},
      {"fetches", std::move(fetches)},
      {"forecast_hour", report.forecast_hour},
      {"model", variant_text(report.model)},
      {"recipes", std::move(recipes)},
      {"source", variant_text(report.source)},
      {"total_ms", report.total_ms},
  };
  // Added after the rest because the key exists only when there is something to list. Sorting by
  // key still prints it ahead of "cycle_utc".
  if (!report.blockers.empty()) {
    Json blockers = Json::array();
    for (const auto& b : report.blockers)
      blockers.push_back({{"reason", b.reason}, {"recipe_slug", b.recipe_slug}});
    out["blockers"] = std::move(blockers);
  }
  return out;
}

// A caller can tell the two outcomes apart by JSON type: an object is the recipe, a string is the
// error.
Json to_json(const DirectRenderedRecipe& recipe) {
  auto value = report_json(recipe);
  return value ? std::move(*value) : Json(value.error());
}

// One recipe with a bad path replaces the entire report with the error text, not just its own
// entry, because the batch conversion stops at the first failure.
Json to_json(const DirectBatchReport& report) {
  auto value = report_json(report);
  return value ? std::move(*value) : Json(value.error());
}

std::expected<DirectBatchReport, std::string> run_direct_batch_from_prepared_with_total_start(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared,
    std::chrono::steady_clock::time_point start) {
  // The slug becomes part of every file name; one that names another folder must not get that far.
  if (!is_safe_direct_domain_slug(request.domain.slug))
    return std::unexpected(
        fmt::format("invalid direct domain slug '{}': it must name a file inside the output folder",
                    request.domain.slug));
  // An error_code tests true when it holds an error, so this branch is the failure case. Creating
  // the folder before drawing means a folder that cannot be made costs no rendering work.
  if (const std::error_code made = corvane_core::create_folders(request.out_dir))
    return std::unexpected(corvane_core::cannot_create_folder_text("output folder", request.out_dir, made));

  // A domain that holds none of the grid's points gets no maps: each of its recipes is blocked, with
  // the domain and the model named (the other domains of the request are drawn as usual).
  std::vector<DirectRecipeBlocker> outside;
  if (direct_domain_outside_grid(request, prepared)) {
    const std::string reason = domain_outside_grid_text(request.domain.slug, request.model);
    // An entry without a recipe record still has a name in its plan, so each blocker can say which
    // recipe it stands for.
    for (const auto& planned : prepared.recipes)
      outside.push_back(
          {std::string(planned.recipe != nullptr ? planned.recipe->slug : planned.plan.recipe), reason});
  }
  // An empty `outside` reliably means "draw": the grid test is false for a batch without recipes,
  // so a true result adds at least one blocker. std::in_place makes a successful, empty list, so a
  // domain off the grid yields a normal report with blockers and not an error.
  auto recipes = outside.empty()
                     ? render_direct_recipes(request, prepared)
                     : std::expected<std::vector<DirectRenderedRecipe>, std::string>(std::in_place);
  // A renderer error ends the run without a report, so the blockers gathered so far are not
  // returned either.
  if (!recipes) return std::unexpected(std::move(recipes.error()));

  DirectBatchReport report;
  report.date_yyyymmdd = request.date_yyyymmdd;
  report.domain = request.domain;
  report.fetches = prepared.fetches;
  report.recipes = std::move(*recipes);
  // Blockers from preparation come first and the off-grid ones follow. They are copied, not moved,
  // because the prepared batch is const here and stays usable for another domain.
  report.blockers = prepared.blockers;
  report.blockers.insert(report.blockers.end(), outside.begin(), outside.end());
  report.forecast_hour = request.forecast_hour;
  // Source and cycle are taken from the prepared batch because the request carries neither.
  report.source = prepared.source;
  report.model = request.model;
  report.cycle_utc = prepared.cycle_utc;
  // Read last, so the total covers the folder, the drawing and whatever the caller did after
  // taking `start`.
  report.total_ms = elapsed_ms(start, std::chrono::steady_clock::now());
  return report;
}

}  // namespace corvane_products::direct
