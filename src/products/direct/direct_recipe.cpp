#include "products/direct/direct_recipe.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <oneapi/tbb/task_group.h>

#include "core/atomic_file.hpp"
#include "core/elapsed.hpp"
#include "core/free_memory.hpp"
#include "core/interrupt.hpp"
#include "core/overloaded.hpp"
#include "models/recipe.hpp"
#include "products/direct/direct_crop.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/direct/direct_render.hpp"
#include "products/places/places.hpp"
#include "products/runtime/render_pool.hpp"
#include "products/frame/shared_context.hpp"
#include "render/layout.hpp"
#include "render/panels.hpp"
#include "render/png.hpp"
#include "render/projected_map.hpp"
#include "render/render.hpp"
#include "render/settings.hpp"

namespace corvane_products::direct {
namespace {

using Clock = std::chrono::steady_clock;
using corvane_render::ProductVisualMode;

// What a finishing task reports for one map: its identity and stage times, or what went wrong.
struct DeferredFinish {
  tbb::task_group* tasks = nullptr;
  std::optional<std::string> error;
  bool panicked = false;
  bool interrupted = false;  // stopped on a Ctrl-C before its file was written
  ContentIdentity identity;
  std::uint64_t postprocess_ms = 0;
  std::uint64_t png_encode_ms = 0;
  std::uint64_t file_write_ms = 0;
  std::uint64_t finish_ms = 0;
};

using corvane_core::ms_since;

std::span<const std::string_view> composite_components(std::string_view slug) {
  static constexpr std::array<std::string_view, 3> kCloud{"low_cloud_cover", "middle_cloud_cover",
                                                          "high_cloud_cover"};
  static constexpr std::array<std::string_view, 4> kPrecip{"categorical_rain", "categorical_freezing_rain",
                                                           "categorical_ice_pellets", "categorical_snow"};
  if (slug == "cloud_cover_levels") return kCloud;
  if (slug == "precipitation_type") return kPrecip;
  return {};
}

double target_aspect(ProductVisualMode mode, std::uint32_t width, std::uint32_t height,
                     corvane_render::StaticPlotStyle plot_style, const PresentationSettings& presentation) {
  if (static_cast<std::uint8_t>(mode) >= 6) mode = ProductVisualMode::FilledMeteorology;
  return corvane_render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
      mode, width, height, true, true, shared_context::static_chrome_scale(presentation), true, plot_style);
}

// The field that stands for a recipe when choosing crop bounds and the reference grid: its fill
// field, or for a composite the first component's fill field (a composite has no field of its own).
template <class Fields>
const corvane_core::SelectedField2D* reference_field_for(const corvane_models::PlotRecipe& recipe,
                                                         const Fields& fields) {
  const corvane_models::PlotRecipe* source = &recipe;
  if (const auto components = composite_components(recipe.slug); !components.empty()) {
    source = corvane_models::plot_recipe(components.front());
    if (source == nullptr) return nullptr;
  }
  if (source->fill == nullptr || !source->fill->selector) return nullptr;
  const auto it = fields.find(*source->fill->selector);
  return it == fields.end() ? nullptr : &it->second;
}

bool contour_only_flag(const corvane_models::PlotRecipe& recipe, const corvane_core::FieldSelector& fill) {
  return recipe.contour == nullptr && fill.field == corvane_core::CanonicalField::GeopotentialHeight;
}

// Whether a map of this mode drawn on a direct frame shows county lines (a map of contours alone is
// drawn as an overlay analysis, so that mode counts too).
bool direct_frame_shows_county_lines(ProductVisualMode mode, const corvane_render::RenderSettings& settings) {
  return corvane_render::map_shows_county_lines(mode, settings, true);
}

// The map for a canvas shape: the provider's, the precomputed one, the shared cache's, or a new one
// stored in the shared cache. The caller always gets its own copy.
std::expected<corvane_render::ProjectedMap, std::string> projected_map_for(
    DirectBatchRenderState& state, const corvane_core::SelectedField2D& field, const BoundsBox& domain,
    std::uint32_t width, std::uint32_t height, ProductVisualMode mode, const corvane_render::RenderSettings& settings,
    const PresentationSettings& presentation) {
  if (state.provider) {
    if (auto provided = state.provider(width, height)) return std::move(*provided);
  }
  const std::string key = projected_map_key(width, height, mode);
  if (const auto it = state.precomputed.find(key); it != state.precomputed.end()) return it->second;
  if (auto found = state.maps.find(key)) return std::move(*found);
  auto built = build_direct_projected_map(field, domain, state.crop_bounds, width, height, mode, settings,
                                          direct_frame_shows_county_lines(mode, settings), std::nullopt,
                                          presentation);
  if (!built) return std::unexpected(std::move(built.error()));
  state.maps.store(key, *built);
  return built;
}

// The projection the map itself is drawn in (see build_direct_projected_map): a projected grid on
// its native frame keeps its own projection, every other grid (a latitude/longitude one) is drawn in
// the presentation projection of the domain. Points put on the map must be projected the same way,
// or a GFS map over CONUS gets its labels in plate carree coordinates on a Lambert frame, mostly off
// the map.
std::optional<corvane_render::ProjectionSpec> overlay_projection_spec(const DirectBatchRequest& request,
                                                                      const corvane_core::SelectedField2D& field) {
  return overlay_projection_for_frame(field.native_projection, domain_bounds(request.domain),
                                      request.lane_settings.presentation.frame);
}

// The request's density word: none/off, major, aux (major_and_aux), dense; anything else major.
PlaceLabelDensity place_label_density(const std::optional<std::string>& word) {
  if (!word.has_value()) return PlaceLabelDensity::Major;
  std::string w;
  for (const char c : *word)
    if (c != ' ' && c != '-' && c != '_')
      w.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (w == "none" || w == "off" || w == "nolabels") return PlaceLabelDensity::NoLabels;
  if (w == "aux" || w == "majorandaux" || w == "majoraux") return PlaceLabelDensity::MajorAndAux;
  if (w == "dense" || w == "all") return PlaceLabelDensity::Dense;
  return PlaceLabelDensity::Major;
}

// Place labels, when the request asks for them, projected like the field.
std::expected<void, std::string> apply_place_labels(const DirectBatchRequest& request,
                                                    corvane_render::MapRenderRequest& map_request,
                                                    const corvane_core::SelectedField2D& field) {
  if (!request.place_labels.has_value() || !request.place_labels->enabled) return {};
  const auto spec = overlay_projection_spec(request, field);
  const PlaceLabelOverlay overlay{{}, place_label_density(request.place_labels->density)};
  auto applied = apply_place_label_overlay_with_density_styling(map_request, overlay, request.domain,
                                                                field.grid.lat_deg(), field.grid.lon_deg(), spec,
                                                                request.render_settings.plot_style);
  if (!applied) return std::unexpected(applied.error().message());
  return {};
}

// Points of interest, then place labels, when the request carries them, projected like the field.
std::expected<void, std::string> apply_overlays(const DirectBatchRequest& request,
                                                corvane_render::MapRenderRequest& map_request,
                                                const corvane_core::SelectedField2D& field,
                                                const BoundsBox& render_bounds) {
  if (request.custom_poi_overlay.has_value()) {
    const auto spec = overlay_projection_spec(request, field);
    const GeoBox box{render_bounds.west, render_bounds.east, render_bounds.south, render_bounds.north};
    auto applied = apply_custom_poi_overlay(map_request, *request.custom_poi_overlay, box,
                                            field.grid.lat_deg(), field.grid.lon_deg(), spec);
    if (!applied) return std::unexpected(applied.error().message());
  }
  return apply_place_labels(request, map_request, field);
}

struct Titles {
  std::string title;
  std::string left;
  std::string right;
};

Titles titles_for(const DirectBatchRequest& request, const PreparedDirectBatch& prepared,
                  std::optional<std::string_view> product, std::string_view recipe_title) {
  return Titles{direct_title_for_request(request, product, recipe_title),
                direct_left_subtitle(request, prepared.cycle_utc),
                direct_right_subtitle(request, prepared.source)};
}

void copy_image_timing(const corvane_render::RenderImageTiming& image, DirectRecipeTiming& timing) {
  timing.render_to_image_ms = image.total_ms;
  timing.data_layer_draw_ms =
      image.polygon_fill_ms + image.projected_pixel_ms + image.rasterize_ms + image.raster_blit_ms;
  timing.overlay_draw_ms = image.linework_ms + image.contour_ms + image.barb_ms;
  timing.image_timing = image;
}

// The map drawn on this thread, the rest (centring, trimming, PNG encoding, the file and its
// identity) handed to the finishing tasks: the renderer's own save split in two, so the bytes are the
// same.
std::expected<void, std::string> render_single_deferred(const DirectBatchRequest& request,
                                                        const corvane_render::MapRenderRequest& map_request,
                                                        DirectRenderedRecipe& out, DeferredFinish& finish) {
  auto map = corvane_render::draw_map_image(map_request, request.render_settings);
  if (!map) return std::unexpected(map.error().message());
  out.timing.render_state_prep_ms = map->state_timing.state_prep_ms;
  out.timing.state_timing = map->state_timing;
  copy_image_timing(map->image_timing, out.timing);
  // The task is called as a const object: the map it finishes lives behind a pointer.
  auto drawn = std::make_shared<corvane_render::DrawnMap>(std::move(*map));
  finish.tasks->run([&slot = finish, drawn, path = out.output_path, options = request.png_options] {
    try {
      const auto t0 = Clock::now();
      corvane_render::finish_map_image(*drawn);
      slot.postprocess_ms = ms_since(t0);
      std::vector<std::uint8_t> bytes;
      auto saved = corvane_render::save_drawn_map_keeping_bytes(*drawn, path, options, bytes);
      if (!saved) {
        slot.error = saved.error().message();
        return;
      }
      slot.png_encode_ms = saved->png_encode_ms;
      slot.file_write_ms = saved->file_write_ms;
      slot.identity = artifact_identity_of(bytes);
      slot.finish_ms = ms_since(t0);
    } catch (const corvane_core::Interrupted&) {
      slot.interrupted = true;
    } catch (...) {
      slot.panicked = true;
    }
  });
  return {};
}

std::expected<void, std::string> render_single(const DirectBatchRequest& request,
                                               const PreparedDirectBatch& prepared,
                                               const PlannedDirectRecipe& planned,
                                               DirectBatchRenderState& state, DirectRenderedRecipe& out,
                                               DeferredFinish* finish) {
  const auto& recipe = *planned.recipe;
  if (recipe.fill == nullptr || !recipe.fill->selector)
    return std::unexpected(std::string("recipe filled field missing selector binding"));
  const auto& selector = *recipe.fill->selector;
  const FieldsView fields = state.drawn_fields();
  const auto* found = fields.find(selector);
  if (found == nullptr) return std::unexpected(fmt::format("missing filled selector {}", selector));
  const auto& field = *found;

  const auto project_start = Clock::now();
  const bool flag = contour_only_flag(recipe, selector) && !is_statistic_selector(request.earth2_ensemble);
  const auto mode = visual_mode_for_direct_recipe(recipe, selector.vertical.kind, flag);
  const BoundsBox domain = domain_bounds(request.domain);
  const BoundsBox bounds = render_bounds_for_direct_field(domain, field, static_cast<std::uint8_t>(mode),
                                                          request.width, request.height,
                                                          request.render_settings.plot_style,
                                                          request.lane_settings.presentation);
  auto map = projected_map_for(state, field, domain, request.width, request.height, mode, request.render_settings,
                               request.lane_settings.presentation);
  if (!map) return std::unexpected(std::move(map.error()));
  out.timing.project_ms = ms_since(project_start);

  const auto build_start = Clock::now();
  auto built = build_render_request(recipe, field, fields, std::move(*map), bounds, request.width,
                                    request.height, state.caches, request.fill_geometry_mode,
                                    request.band_density, request.earth2_ensemble, domain, request.lane_settings);
  if (!built) return std::unexpected(built.error().message());
  out.timing.request_build_ms = ms_since(build_start);
  out.timing.field_prepare_ms = static_cast<std::uint64_t>(built->field_prepare_ms);
  out.timing.contour_prepare_ms = static_cast<std::uint64_t>(built->contour_prepare_ms);
  out.timing.barb_prepare_ms = static_cast<std::uint64_t>(built->barb_prepare_ms);

  auto& map_request = built->request;
  if (prepared.source == corvane_core::SourceId::AifsInference) map_request.supersample_sharpen = false;
  const Titles titles = titles_for(request, prepared, planned.plan.product, recipe.title);
  map_request.title = titles.title;
  map_request.subtitle_left = titles.left;
  map_request.subtitle_right = titles.right;
  // Precipitation accumulated over a bucket rather than from the run's start says which hours.
  if (const auto it = prepared.accumulations.find(selector);
      it != prepared.accumulations.end() && it->second.first != 0 && !request.subtitle_left)
    map_request.subtitle_left = direct_accumulation_subtitle(request, prepared.cycle_utc, it->second);
  // A regional latitude/longitude grid drawn by the inverse fill: the frame beyond the model's grid
  // (not beyond the cut drawn from it) has no data, as beyond a grid drawn on its own frame.
  if (map_request.projected_domain &&
      !use_native_frame(field.native_projection, request.lane_settings.presentation.frame)) {
    if (const auto whole = prepared.fields.find(selector); whole != prepared.fields.end())
      if (auto beyond = off_latlon_grid_polygon_fill(whole->second.grid, *map_request.projected_domain))
        map_request.polygon_fills.push_back(std::move(*beyond));
  }
  if (auto drawn = apply_overlays(request, map_request, field, bounds); !drawn) return drawn;

  if (finish != nullptr) return render_single_deferred(request, map_request, out, *finish);
  std::vector<std::uint8_t> bytes;
  auto saved = corvane_render::save_png_keeping_bytes(map_request, out.output_path, request.png_options,
                                                      request.render_settings, bytes);
  if (!saved) return std::unexpected(saved.error().message());
  out.content_identity = artifact_identity_of(bytes);
  const auto& image = saved->image_timing;
  out.timing.render_to_image_ms = image.total_ms;
  out.timing.data_layer_draw_ms =
      image.polygon_fill_ms + image.projected_pixel_ms + image.rasterize_ms + image.raster_blit_ms;
  out.timing.overlay_draw_ms = image.linework_ms + image.contour_ms + image.barb_ms;
  out.timing.render_state_prep_ms = saved->state_timing.state_prep_ms;
  out.timing.png_encode_ms = saved->png_encode_ms;
  out.timing.file_write_ms = saved->file_write_ms;
  out.timing.state_timing = saved->state_timing;
  out.timing.image_timing = saved->image_timing;
  return {};
}

std::expected<void, std::string> render_composite(const DirectBatchRequest& request,
                                                  const PreparedDirectBatch& prepared,
                                                  const PlannedDirectRecipe& planned,
                                                  DirectBatchRenderState& state, DirectRenderedRecipe& out) {
  const auto slug = planned.recipe->slug;
  const auto layout = *direct_composite_layout(slug, request.width, request.height);
  const auto components = composite_components(slug);
  auto component_field = [&](std::string_view name)
      -> std::expected<std::pair<const corvane_models::PlotRecipe*, const corvane_core::SelectedField2D*>,
                       std::string> {
    const auto* recipe = corvane_models::plot_recipe(name);
    if (recipe == nullptr) return std::unexpected(fmt::format("missing component recipe '{}'", name));
    if (recipe->fill == nullptr || !recipe->fill->selector)
      return std::unexpected(std::string("component recipe filled field missing selector binding"));
    const auto* found = state.drawn_fields().find(*recipe->fill->selector);
    if (found == nullptr)
      return std::unexpected(fmt::format("missing component selector {}", *recipe->fill->selector));
    return std::pair{recipe, found};
  };
  auto first = component_field(components.front());
  if (!first) return std::unexpected(std::move(first.error()));

  const auto start = Clock::now();
  const BoundsBox domain = domain_bounds(request.domain);
  const auto mode = ProductVisualMode::PanelMember;
  if (layout.panel_width == 0 || layout.panel_height == 0)
    return std::unexpected(
        fmt::format("invalid panel layout: rows={}, columns={}, panel_width={}, panel_height={}", layout.rows,
                    layout.columns, layout.panel_width, layout.panel_height));
  auto map = projected_map_for(state, *first->second, domain, layout.panel_width, layout.panel_height, mode,
                               request.render_settings, request.lane_settings.presentation);
  if (!map) return std::unexpected(std::move(map.error()));
  out.timing.project_ms = ms_since(start);

  const auto build_start = Clock::now();
  std::vector<corvane_render::MapRenderRequest> panels;
  for (const auto name : components) {
    auto component = component_field(name);
    if (!component) return std::unexpected(std::move(component.error()));
    const auto& [recipe, field] = *component;
    const BoundsBox bounds = render_bounds_for_direct_field(domain, *field, static_cast<std::uint8_t>(mode),
                                                            layout.panel_width, layout.panel_height,
                                                            request.render_settings.plot_style,
                                                          request.lane_settings.presentation);
    auto built = build_render_request(*recipe, *field, state.drawn_fields(), *map, bounds, layout.panel_width,
                                      layout.panel_height, state.caches, request.fill_geometry_mode,
                                      request.band_density, request.earth2_ensemble, domain, request.lane_settings);
    if (!built) return std::unexpected(built.error().message());
    auto& panel = built->request;
    if (prepared.source == corvane_core::SourceId::AifsInference) panel.supersample_sharpen = false;
    panel.width = layout.panel_width;
    panel.height = layout.panel_height;
    panel.visual_mode = mode;
    panel.subtitle_left.reset();
    panel.subtitle_right.reset();
    if (auto drawn = apply_overlays(request, panel, *field, bounds); !drawn) return drawn;
    out.timing.field_prepare_ms += static_cast<std::uint64_t>(built->field_prepare_ms);
    out.timing.contour_prepare_ms += static_cast<std::uint64_t>(built->contour_prepare_ms);
    out.timing.barb_prepare_ms += static_cast<std::uint64_t>(built->barb_prepare_ms);
    panels.push_back(std::move(panel));
  }
  out.timing.request_build_ms = ms_since(build_start);

  corvane_render::panels::PanelGridLayout grid;
  grid.rows = layout.rows;
  grid.columns = layout.columns;
  grid.panel_width = layout.panel_width;
  grid.panel_height = layout.panel_height;
  grid.margin_top = layout.band_height;
  grid.background = corvane_render::Rgba{255, 255, 255, 255};
  const corvane_render::NativeRenderer renderer;
  const auto& settings = request.render_settings;
  const auto compose_start = Clock::now();
  auto composed = corvane_render::panels::render_panel_grid(
      grid, panels,
      [&](const corvane_render::MapRenderRequest& panel)
          -> std::expected<corvane_render::panels::PanelImage, corvane_render::CorvaneRenderError> {
        auto image = renderer.render_image(panel, settings);
        if (!image) return std::unexpected(std::move(image.error()));
        return corvane_render::panels::PanelImage{image->width, image->height, std::move(image->pixels)};
      });
  if (!composed) return std::unexpected(composed.error().message());
  out.timing.panel_compose_ms = ms_since(compose_start);
  out.timing.render_to_image_ms = out.timing.panel_compose_ms;

  corvane_render::RgbaImage image;
  image.width = composed->width;
  image.height = composed->height;
  image.pixels = std::move(composed->pixels);
  const Titles titles = titles_for(request, prepared, std::nullopt, planned.recipe->title);
  const corvane_render::Rgba black{0, 0, 0, 255};
  corvane_render::draw_centered_text_line(image, titles.title, 10, black, 2);
  corvane_render::draw_centered_text_line(image, fmt::format("{} | {}", titles.left, titles.right), 35, black,
                                          1);

  if (const std::error_code made = corvane_core::create_folders(out.output_path.parent_path())) {
    return std::unexpected(
        corvane_core::cannot_create_folder_text("output folder", out.output_path.parent_path(), made));
  }
  std::vector<std::uint8_t> bytes;
  auto saved = corvane_render::save_rgba_png_keeping_bytes(image, out.output_path, request.png_options, bytes);
  if (!saved) return std::unexpected(saved.error().message());
  out.content_identity = artifact_identity_of(bytes);
  out.timing.render_state_prep_ms = saved->state_timing.state_prep_ms;
  out.timing.png_encode_ms = saved->png_encode_ms;
  out.timing.file_write_ms = saved->file_write_ms;
  return {};
}

// The recipes of a batch on the render pool, in the direct lane's words for a failed batch: on the
// calling thread a recipe's own error, on render threads "failed rendering recipe '<slug>': <text>".
// `workers` (at most `threads`) draw at once; the words follow `threads`, so a batch held to fewer
// maps in flight fails as it would on all of them.
std::expected<std::vector<DirectRenderedRecipe>, std::string> draw_batch(
    std::span<const std::string> slugs, std::size_t threads, std::size_t workers,
    const std::function<std::expected<DirectRenderedRecipe, std::string>(std::size_t)>& render,
    RenderTurn* turn) {
  const bool on_caller = render_pool_on_caller(slugs.size(), threads);
  auto drawn = run_render_pool(slugs.size(), std::min(workers, threads), render, {.turn = turn});
  if (!drawn) {
    // Maps withheld because a domain drawn before this one failed: that failure is the run's.
    if (turn != nullptr && turn->stopped()) return std::unexpected(std::string(kRenderTurnStoppedText));
    return std::unexpected(std::visit(
        corvane_core::Overloaded{
            [&](RenderJobFailed<std::string>& failed) {
              if (on_caller) return std::move(failed.error);
              return fmt::format("failed rendering recipe '{}': {}", slugs[failed.index], failed.error);
            },
            [](const RenderJobFault&) { return std::string("parallel direct render worker panicked"); },
            [](const RenderStartRefused& refused) {
              return fmt::format("failed to spawn render thread: {}", refused.text);
            },
            [](const RenderJobMissing&) {
              return std::string("parallel direct render worker dropped a recipe result");
            }},
        drawn.error()));
  }
  std::vector<DirectRenderedRecipe> records;
  records.reserve(drawn->size());
  for (auto& slot : *drawn) records.push_back(std::move(std::get<0>(slot)));
  return records;
}

}  // namespace

std::size_t direct_maps_in_flight(std::size_t grid_points, bool inverse_raster, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t supersample_factor) {
  if (!inverse_raster) return std::numeric_limits<std::size_t>::max();
  const std::uint64_t k = std::clamp<std::uint32_t>(supersample_factor, 1, 8);
  const std::uint64_t per_map = std::uint64_t(grid_points) * kInverseRasterBytesPerPoint +
                                std::uint64_t(width) * height * k * k * kCanvasBytesPerPixel;
  const std::uint64_t maps = kMapsInFlightBytes / std::max<std::uint64_t>(per_map, 1);
  return static_cast<std::size_t>(std::max<std::uint64_t>(maps, 1));
}

std::string projected_map_key(std::uint32_t width, std::uint32_t height, ProductVisualMode mode) {
  return fmt::format("{}x{}x{}", width, height, static_cast<unsigned>(mode));
}

namespace {

std::expected<DirectRenderedRecipe, std::string> render_recipe(const DirectBatchRequest& request,
                                                               const PreparedDirectBatch& prepared,
                                                               const PlannedDirectRecipe& planned,
                                                               DirectBatchRenderState& state,
                                                               DeferredFinish* finish) {
  const auto total_start = Clock::now();
  if (planned.recipe == nullptr)
    return std::unexpected(std::string("recipe filled field missing selector binding"));
  const auto& recipe = *planned.recipe;
  DirectRenderedRecipe out;
  out.recipe_slug = std::string(recipe.slug);
  out.output_path = request.out_dir / direct_output_file_name(request, prepared.cycle_utc, recipe.slug);

  const std::string family =
      canonical_fetch_product_for_selectors(request, planned.plan.product, planned.selectors());
  const auto facts = prepared.fetch_runtime.find(family);
  if (facts == prepared.fetch_runtime.end())
    return std::unexpected(
        fmt::format("missing direct fetch runtime truth for canonical family '{}'", family));

  const bool composite = is_direct_composite_recipe(recipe.slug);
  auto drawn = composite ? render_composite(request, prepared, planned, state, out)
                         : render_single(request, prepared, planned, state, out, finish);
  if (!drawn) return std::unexpected(std::move(drawn.error()));

  // Each save above takes the map's identity from the bytes it wrote; a deferred map's comes from
  // its finishing task.
  out.title = direct_title_for_request(request, planned.plan.product, recipe.title);
  out.source_route = std::string(direct_source_route(recipe.slug));
  out.grib_product = std::string(planned.plan.product);
  out.fetched_grib_product = facts->second.fetched_product;
  out.resolved_source = facts->second.resolved_source;
  out.resolved_url = facts->second.resolved_url;
  out.input_fetch_keys = {facts->second.fetch_key};
  out.timing.total_ms = ms_since(total_start);
  out.timing.render_ms =
      out.timing.total_ms > out.timing.project_ms ? out.timing.total_ms - out.timing.project_ms : 0;
  return out;
}

}  // namespace

std::expected<DirectRenderedRecipe, std::string> render_direct_recipe(const DirectBatchRequest& request,
                                                                      const PreparedDirectBatch& prepared,
                                                                      const PlannedDirectRecipe& planned,
                                                                      DirectBatchRenderState& state) {
  return render_recipe(request, prepared, planned, state, nullptr);
}

std::optional<corvane_render::ProjectedMap> ProjectedMapCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  ++locks_;
  const auto it = maps_.find(key);
  if (it == maps_.end()) return std::nullopt;
  return it->second;
}

void ProjectedMapCache::store(const std::string& key, corvane_render::ProjectedMap map) {
  std::lock_guard lock(mutex_);
  ++locks_;
  maps_.insert_or_assign(key, std::move(map));
}

void ProjectedMapCache::clear() {
  std::lock_guard lock(mutex_);
  maps_.clear();
}

std::size_t ProjectedMapCache::size() const {
  std::lock_guard lock(mutex_);
  return maps_.size();
}

std::expected<corvane_render::ProjectedMap, std::string> build_direct_projected_map(
    const corvane_core::SelectedField2D& field, const BoundsBox& domain, const BoundsBox& crop_bounds,
    std::uint32_t width, std::uint32_t height, ProductVisualMode mode, const corvane_render::RenderSettings& settings,
    bool county_lines, const std::optional<DirectGridBox>& inside, const PresentationSettings& presentation) {
  const double aspect = target_aspect(mode, width, height, settings.plot_style, presentation);
  const auto& lat = field.grid.lat_deg();
  const auto& lon = field.grid.lon_deg();
  const FrameSettings& framing = presentation.frame;
  if (!use_native_frame(field.native_projection, framing))
    return build_projected_map_with_projection(lat, lon, field.native_projection, aspect, domain, settings, framing,
                                               county_lines);
  if (lat.empty() || lon.empty()) return std::unexpected(std::string("lat/lon arrays must not be empty"));
  if (lat.size() != lon.size())
    return std::unexpected(std::string("lat/lon arrays must have the same length"));

  // The native frame as the presentation frame plans it, with two things taken from the domain
  // rather than from the extent of the (cut) grid: the basemap's scale and the frame itself.
  auto plan = plan_projected_map(lat, lon, field.native_projection, aspect, domain, settings, framing);
  if (plan.unsupported_template) return std::unexpected(std::string(kUnsupportedProjectionText));
  switch (basemap_scale_class(crop_bounds)) {
    case 2:
      plan.options.basemap_scope = corvane_render::BasemapScope::Global;
      break;
    case 1:
      plan.options.basemap_scope = corvane_render::BasemapScope::Broad;
      break;
    default:
      plan.options.basemap_scope = corvane_render::BasemapScope::Conus;
  }
  plan.options.native_grid_columns = field.grid.nx();
  plan.options.county_lines = county_lines;
  auto map = corvane_render::build_projected_map_with_options(lat, lon, plan.options);
  if (!map) return std::unexpected(std::string(map.error()));
  map->projection =
      inverse_raster_projection_for_latlon_mesh(field.native_projection, plan.inverse_bounds, lat, lon, framing);
  // Measured on this map's own projected grid: the crop keeps every point inside the bounds.
  std::optional<corvane_render::ProjectedExtent> core;
  if (inside) core = direct_native_frame_core_on_lattice(lat, lon, plan.options, *inside);
  if (!core) core = direct_native_frame_core(map->x.values(), map->y.values(), lat, lon, crop_bounds);
  if (core) map->extent = DirectNativeFrame{*core, plan.options.pad_fraction}.for_aspect(aspect);
  return std::move(*map);
}

std::expected<std::vector<DirectRenderedRecipe>, std::string> render_direct_recipes(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared) {
  return render_direct_recipes(request, prepared, DirectProjectedMapProvider{});
}

std::expected<std::vector<DirectRenderedRecipe>, std::string> render_direct_recipes(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared,
    const DirectProjectedMapProvider& provider) {
  std::vector<DirectRenderedRecipe> none;
  if (prepared.recipes.empty()) return none;
  const BoundsBox domain = domain_bounds(request.domain);

  // Crop bounds and the reference grid from the first recipe with a prepared (stand-in) fill field.
  BoundsBox crop_bounds = domain;
  const PlannedDirectRecipe* reference_recipe = nullptr;
  const corvane_core::SelectedField2D* reference = nullptr;
  for (const auto& planned : prepared.recipes) {
    if (planned.recipe == nullptr) continue;
    if (const auto* field = reference_field_for(*planned.recipe, prepared.fields)) {
      const bool composite = is_direct_composite_recipe(planned.recipe->slug);
      const auto mode =
          composite ? ProductVisualMode::PanelMember
                    : visual_mode_for_direct_recipe(*planned.recipe, field->selector.vertical.kind,
                                                    contour_only_flag(*planned.recipe, field->selector) &&
                                                        !is_statistic_selector(request.earth2_ensemble));
      crop_bounds = render_bounds_for_direct_field(domain, *field, static_cast<std::uint8_t>(mode),
                                                   request.width, request.height, request.render_settings.plot_style,
                                                   request.lane_settings.presentation);
      reference = field;
      reference_recipe = &planned;
      break;
    }
  }
  if (reference == nullptr) return none;

  // One projected map per canvas shape and visual mode.
  std::map<std::string, std::tuple<std::uint32_t, std::uint32_t, ProductVisualMode>> keys;
  for (const auto& planned : prepared.recipes) {
    if (planned.recipe == nullptr) continue;
    if (const auto layout = direct_composite_layout(planned.recipe->slug, request.width, request.height)) {
      const std::uint32_t w = std::max<std::uint32_t>(1, layout->panel_width);
      const std::uint32_t h = std::max<std::uint32_t>(1, layout->panel_height);
      keys.emplace(projected_map_key(w, h, ProductVisualMode::PanelMember),
                   std::tuple{w, h, ProductVisualMode::PanelMember});
      continue;
    }
    if (planned.recipe->fill == nullptr || !planned.recipe->fill->selector) continue;
    const auto& sel = *planned.recipe->fill->selector;
    const auto mode = visual_mode_for_direct_recipe(
        *planned.recipe, sel.vertical.kind,
        contour_only_flag(*planned.recipe, sel) && !is_statistic_selector(request.earth2_ensemble));
    keys.emplace(projected_map_key(request.width, request.height, mode),
                 std::tuple{request.width, request.height, mode});
  }

  // A grid drawn on its native frame is cut to cover the frames of every map of the batch; the
  // other grids (and every grid otherwise) to the crop bounds plus their pad.
  std::vector<double> aspects;
  for (const auto& [key, shape] : keys) {
    const auto& [w, h, mode] = shape;
    aspects.push_back(
        target_aspect(mode, w, h, request.render_settings.plot_style, request.lane_settings.presentation));
  }
  FieldMap cropped_fields;
  const FrameSettings& framing = request.lane_settings.presentation.frame;
  const bool native_frame = use_native_frame(reference->native_projection, framing);
  std::optional<GridCropWindow> native_window;
  DirectNativeFramePlan native_plan;
  // The reference grid's points inside the crop bounds, as rows and columns of the cut grid.
  std::optional<DirectGridBox> inside;
  if (native_frame) {
    native_plan = plan_direct_native_frame(
        *reference, crop_bounds, aspects,
        direct_crop_pad_for_field(*reference, crop_bounds, request.lane_settings)
            .cells,
        framing);
    if (!native_plan.window) return std::unexpected(std::string(kBoundsOutsideGridText));  // never the uncut grid
    native_window = *native_plan.window;
    inside = native_plan.inside;
    // Every point inside lies in the window, which covers the frame around them; a box reaching
    // past it is not measured from (the map builder measures the cut grid itself then).
    if (inside && native_window) {
      const GridCropWindow& w = *native_window;
      if (inside->col_lo >= w.x_start && inside->col_hi < w.x_end && inside->row_lo >= w.y_start &&
          inside->row_hi < w.y_end)
        inside = DirectGridBox{inside->col_lo - w.x_start, inside->col_hi - w.x_start, inside->row_lo - w.y_start,
                               inside->row_hi - w.y_start};
      else
        inside.reset();
    }
  }
  // A field sharing the reference grid's coordinate arrays lies on it, unless a coordinate is NaN
  // (a NaN equals nothing, so such a grid is not the same as itself): known without comparing them.
  const auto same_grid_as_reference = [&](const corvane_core::SelectedField2D& field) {
    if (native_plan.no_nan && field.native_projection == reference->native_projection &&
        field.grid.shares_coordinates_with(reference->grid))
      return *native_plan.no_nan;
    return same_direct_grid(field, *reference);
  };
  // A native frame that needs the whole grid, with every field on it, is drawn from the prepared
  // fields where they lie: a cut would only copy them.
  std::vector<bool> on_reference_grid;
  on_reference_grid.reserve(prepared.fields.size());
  for (const auto& entry : prepared.fields)
    on_reference_grid.push_back(native_frame && same_grid_as_reference(entry.second));
  const bool all_uncut = native_frame && !native_window && std::ranges::all_of(on_reference_grid, std::identity{});
  if (!all_uncut) {
    std::size_t k = 0;
    DirectCutGrids cuts;
    for (const auto& [selector, field] : prepared.fields) {
      auto cut = on_reference_grid[k++]
                     ? crop_direct_field_to_window(field, native_window)
                     : crop_direct_field(field, crop_bounds, DirectFrameCover{domain, aspects},
                                         request.lane_settings, &cuts);
      if (!cut) return std::unexpected(cut.error().message());
      cropped_fields.emplace(selector, std::move(*cut));
    }
  }
  // On a grid too large for all of the batch's maps to fit in flight at once, the uncut grid's
  // projection its cut was measured with (25 MB on a whole-globe grid) goes as soon as the fields
  // are cut: another domain's maps may still be drawing while this one is framed.
  if (direct_maps_in_flight(reference->grid.len(), true, request.width, request.height,
                            request.lane_settings.presentation.supersample_factor) < prepared.recipes.size())
    corvane_render::release_unheld_grid_points();

  DirectBatchRenderState state;
  state.fields = std::move(cropped_fields);
  if (all_uncut) state.uncut_fields = &prepared.fields;
  state.crop_bounds = crop_bounds;
  state.provider = provider;
  const auto* ref = all_uncut ? reference_field_for(*reference_recipe->recipe, prepared.fields)
                              : reference_field_for(*reference_recipe->recipe, state.fields);
  if (ref == nullptr) return none;

  // Built before any thread starts; two shapes of the same size and aspect share one build, which
  // carries the county lines when any map drawn on it shows them.
  std::map<std::tuple<std::uint32_t, std::uint32_t, double>, std::string> built_for;
  std::map<std::tuple<std::uint32_t, std::uint32_t, double>, bool> counties_for;
  for (const auto& [key, shape] : keys) {
    const auto& [w, h, mode] = shape;
    const double aspect =
        target_aspect(mode, w, h, request.render_settings.plot_style, request.lane_settings.presentation);
    counties_for[{w, h, aspect}] |= direct_frame_shows_county_lines(mode, request.render_settings);
  }
  for (const auto& [key, shape] : keys) {
    const auto& [w, h, mode] = shape;
    const double aspect =
        target_aspect(mode, w, h, request.render_settings.plot_style, request.lane_settings.presentation);
    if (const auto same = built_for.find({w, h, aspect}); same != built_for.end()) {
      state.precomputed.emplace(key, state.precomputed.at(same->second));
      continue;
    }
    // The box found on the reference grid holds for `ref` only when it is the reference's cut.
    const bool ref_cut_from_reference = native_frame && native_plan.no_nan.value_or(false);
    auto built = build_direct_projected_map(*ref, domain, crop_bounds, w, h, mode, request.render_settings,
                                            counties_for.at({w, h, aspect}),
                                            ref_cut_from_reference ? inside : std::nullopt,
                                            request.lane_settings.presentation);
    if (!built) return std::unexpected(std::move(built.error()));
    state.precomputed.emplace(key, std::move(*built));
    built_for.emplace(std::tuple{w, h, aspect}, key);
    ++state.projected_map_builds;
  }

  const bool inverse_raster = std::ranges::any_of(
      state.precomputed, [](const auto& entry) { return entry.second.projection.has_value(); });
  std::vector<std::string> slugs;
  for (const auto& planned : prepared.recipes)
    slugs.emplace_back(planned.recipe != nullptr ? planned.recipe->slug : std::string_view{});
  const std::size_t threads = render_thread_count(slugs.size(), request.lane_settings.render_threads);
  const std::size_t fit = direct_maps_in_flight(ref->grid.len(), inverse_raster, request.width, request.height,
                                                request.lane_settings.presentation.supersample_factor);
  // A grid too large for all of the batch's maps to fit in flight at once leaves tens of megabytes
  // in the renderer's frame builds and spare buffers, of no use to a batch over another domain: what
  // the cut alone needed (the uncut grid projected for the frames' cover, 25 MB on a whole-globe
  // grid) goes before the maps draw, the rest once they are drawn. Its memory is what bounds the
  // batch, so the next domain is not framed beside it.
  const bool large_grid = fit < slugs.size();
  RenderTurn* const turn = request.render_turn.get();
  if (turn != nullptr) {
    if (auto drawing_turn = turn->before_drawing(!large_grid); !drawing_turn)
      return std::unexpected(std::move(drawing_turn.error()));
  }
  if (large_grid) corvane_render::release_idle_render_memory();
  const auto let_go_of_frame = [&] {
    state.precomputed.clear();
    state.maps.clear();
    corvane_render::release_idle_render_memory();
  };
  if (render_pool_on_caller(slugs.size(), threads)) {
    const std::function<std::expected<DirectRenderedRecipe, std::string>(std::size_t)> render =
        [&](std::size_t index) {
          return render_recipe(request, prepared, prepared.recipes[index], state, nullptr);
        };
    std::expected<std::vector<DirectRenderedRecipe>, std::string> records;
    try {
      records = draw_batch(slugs, threads, threads, render, turn);
    } catch (RenderPoolStopped<DirectRenderedRecipe>& stopped) {
      // Each map drawn on this thread was written before its record was made.
      std::vector<DirectRenderedRecipe> whole;
      for (auto& [index, record] : stopped.finished()) whole.push_back(std::move(record));
      throw DirectRecipesStopped(std::move(whole));
    }
    if (large_grid) let_go_of_frame();
    return records;
  }

  // On several threads a map's finishing work (centring, PNG encoding, the file, its identity)
  // runs as a task of the data-parallel pool, so each render thread goes on to its next recipe and
  // the cores it leaves encode. Every task has ended before this returns, whatever the outcome.
  tbb::task_group tasks;
  std::vector<DeferredFinish> finishes(slugs.size());
  for (DeferredFinish& f : finishes) f.tasks = &tasks;
  // Unless the request sets the render threads, a batch of large grids draws fewer maps at once
  // (direct_maps_in_flight); the finishing tasks still overlap the drawing.
  const std::size_t drawing = request.lane_settings.render_threads ? threads : std::min(threads, fit);
  const std::function<std::expected<DirectRenderedRecipe, std::string>(std::size_t)> render =
      [&](std::size_t index) {
        return render_recipe(request, prepared, prepared.recipes[index], state, &finishes[index]);
      };
  // A drawn map is whole once its finishing task has written it: the record then takes the task's
  // identity and times.
  const auto finish = [&](std::size_t i, DirectRenderedRecipe& r) {
    const DeferredFinish& f = finishes[i];
    if (is_direct_composite_recipe(r.recipe_slug)) return;  // written whole on its render thread
    r.content_identity = f.identity;
    r.timing.png_encode_ms = f.png_encode_ms;
    r.timing.file_write_ms = f.file_write_ms;
    r.timing.image_timing.postprocess_ms += corvane_render::DurationMs(f.postprocess_ms);
    r.timing.image_timing.total_ms += corvane_render::DurationMs(f.postprocess_ms);
    r.timing.render_to_image_ms += f.postprocess_ms;
    r.timing.total_ms += f.finish_ms;
    r.timing.render_ms += f.finish_ms;
  };
  const auto written = [&](std::size_t i, const DirectRenderedRecipe& r) {
    const DeferredFinish& f = finishes[i];
    return is_direct_composite_recipe(r.recipe_slug) || (!f.interrupted && !f.panicked && !f.error);
  };
  // What a stopped batch hands back: the drawn maps whose files were written whole.
  const auto stopped_after = [&](std::vector<std::pair<std::size_t, DirectRenderedRecipe>> drawn) {
    std::vector<DirectRenderedRecipe> whole;
    for (auto& [i, r] : drawn) {
      if (!written(i, r)) continue;
      finish(i, r);
      whole.push_back(std::move(r));
    }
    return DirectRecipesStopped(std::move(whole));
  };
  // The pool lets nothing a recipe throws escape but a Ctrl-C's stop, and the tasks are waited for
  // on both ways out: they write into `finishes`.
  std::expected<std::vector<DirectRenderedRecipe>, std::string> records;
  try {
    records = draw_batch(slugs, threads, drawing, render, turn);
  } catch (RenderPoolStopped<DirectRenderedRecipe>& stopped) {
    tasks.wait();
    throw stopped_after(std::move(stopped.finished()));
  } catch (const corvane_core::Interrupted&) {
    tasks.wait();
    throw;
  }
  tasks.wait();
  // Every map was drawn but the stop reached a file being written (and the write stopped, or failed
  // for it).
  const auto cut_short = [](const DeferredFinish& f) {
    return f.interrupted || ((f.error || f.panicked) && corvane_core::interrupt_requested());
  };
  if (std::ranges::any_of(finishes, cut_short)) {
    std::vector<std::pair<std::size_t, DirectRenderedRecipe>> drawn;
    if (records) {
      for (std::size_t i = 0; i < records->size(); ++i) drawn.emplace_back(i, std::move((*records)[i]));
    }
    throw stopped_after(std::move(drawn));
  }
  // A batch held to fewer maps in flight drew a large grid: its freed working memory goes back to
  // the system before the next domain's batch takes its own, or the pieces left free by each would
  // stay resident side by side.
  if (large_grid) let_go_of_frame();
  if (drawing < threads) corvane_core::release_free_memory();
  if (!records) return records;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const DeferredFinish& f = finishes[i];
    if (f.panicked) return std::unexpected(std::string("parallel direct render worker panicked"));
    if (f.error) return std::unexpected(fmt::format("failed rendering recipe '{}': {}", slugs[i], *f.error));
  }
  for (std::size_t i = 0; i < records->size(); ++i) finish(i, (*records)[i]);
  return records;
}

}  // namespace corvane_products::direct
