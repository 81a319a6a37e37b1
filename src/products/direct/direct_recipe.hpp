#pragma once
// One direct recipe to one named PNG, and a whole batch of recipes for one domain: the prepared
// fields cropped once, one projected map per canvas shape and visual mode built before the render
// threads start, then every recipe drawn (single maps, or the cloud-cover and precipitation-type
// panel pictures) in batch order.

#include <cstdint>
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "products/direct/direct.hpp"
#include "products/direct/direct_crop.hpp"
#include "products/direct/direct_prepare.hpp"
#include "products/direct/direct_request.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/stopped_after.hpp"
#include "render/render.hpp"

namespace corvane_products::direct {

struct DirectRecipeTiming {
  std::uint64_t project_ms = 0;
  std::uint64_t field_prepare_ms = 0;
  std::uint64_t contour_prepare_ms = 0;
  std::uint64_t barb_prepare_ms = 0;
  std::uint64_t render_to_image_ms = 0;
  // Polygon fill, projected pixels, rasterising and raster blit of the renderer's image timing.
  std::uint64_t data_layer_draw_ms = 0;
  // Linework, contours and barbs of the renderer's image timing.
  std::uint64_t overlay_draw_ms = 0;
  std::uint64_t panel_compose_ms = 0;
  std::uint64_t request_build_ms = 0;
  std::uint64_t render_state_prep_ms = 0;  // the renderer's state preparation
  std::uint64_t png_encode_ms = 0;
  std::uint64_t file_write_ms = 0;
  std::uint64_t render_ms = 0;
  std::uint64_t total_ms = 0;
  corvane_render::RenderStateTiming state_timing;
  corvane_render::RenderImageTiming image_timing;
};

struct DirectRenderedRecipe {
  std::string recipe_slug;
  std::string title;
  std::string source_route;
  std::string grib_product;
  std::string fetched_grib_product;
  corvane_core::SourceId resolved_source = corvane_core::SourceId::Aws;
  std::string resolved_url;
  std::filesystem::path output_path;
  ContentIdentity content_identity;
  std::vector<std::string> input_fetch_keys;
  DirectRecipeTiming timing;
};

// Projected maps by "width x height x visual mode" that the render threads build when neither the
// provider nor the precomputed set has one. Locked only to look up and to store, never while a map
// is built, so two threads may build the same map: the later store replaces the earlier.
class ProjectedMapCache {
 public:
  std::optional<corvane_render::ProjectedMap> find(const std::string& key) const;
  void store(const std::string& key, corvane_render::ProjectedMap map);  // copied before the lock
  std::size_t size() const;
  void clear();
  // Look-ups and stores so far (each takes the lock once).
  std::size_t lock_count() const { return locks_.load(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, corvane_render::ProjectedMap> maps_;
  mutable std::atomic<std::size_t> locks_{0};
};

// A caller's ready projected map for a canvas width and height (none when it has no such map).
// Its map is copied and used as it is, ahead of every map of the batch. It is called from the render
// threads, several at once, so it must be safe to call concurrently.
using DirectProjectedMapProvider =
    std::function<std::optional<corvane_render::ProjectedMap>(std::uint32_t width, std::uint32_t height)>;

struct DirectBatchRenderState {
  FieldMap fields;  // cropped to the render domain
  // The batch's prepared fields when none needed cutting (`fields` then stays empty); they outlive
  // the state.
  const PreparedFieldMap* uncut_fields = nullptr;
  FieldsView drawn_fields() const {
    return uncut_fields != nullptr ? FieldsView(*uncut_fields) : FieldsView(fields);
  }
  BoundsBox crop_bounds;
  // One map per canvas shape and visual mode, built before the threads start and only read after.
  std::map<std::string, corvane_render::ProjectedMap> precomputed;
  ProjectedMapCache maps;
  RenderCaches caches;
  DirectProjectedMapProvider provider;
  std::size_t projected_map_builds = 0;  // maps built before the threads started
};

std::string projected_map_key(std::uint32_t width, std::uint32_t height,
                              corvane_render::ProductVisualMode mode);

// What one map drawn by inverse raster holds while it is drawn: double copies of its grid's
// values and coordinates, the projected pixels, the contour and fill work buffers (a few hundred
// bytes per grid point, measured on a 0.25-degree global cut), plus its supersampled canvases.
inline constexpr std::uint64_t kInverseRasterBytesPerPoint = 256;
inline constexpr std::uint64_t kCanvasBytesPerPixel = 16;
// The memory the maps of one batch may hold in flight before fewer of them are drawn at once.
inline constexpr std::uint64_t kMapsInFlightBytes = 768ull << 20;

// How many maps of a batch may be drawn at once within kMapsInFlightBytes (at least one): a batch
// not drawn by inverse raster is not held back. A 0.25-degree global cut (a million points) on a
// 1200x900 canvas draws two maps at a time (one at a time held the peak lower still, but the maps'
// serial stages no longer overlapped and the batch took a sixth longer).
std::size_t direct_maps_in_flight(std::size_t grid_points, bool inverse_raster, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t supersample_factor);

// Draws one planned recipe to out_dir/<direct_output_file_name>. The folder must exist.
std::expected<DirectRenderedRecipe, std::string> render_direct_recipe(const DirectBatchRequest& request,
                                                                      const PreparedDirectBatch& prepared,
                                                                      const PlannedDirectRecipe& planned,
                                                                      DirectBatchRenderState& state);

// A batch a Ctrl-C ended: the recipes whose maps were written whole before the stop, in batch order.
using DirectRecipesStopped = StoppedAfter<std::vector<DirectRenderedRecipe>>;

// Crops the prepared fields, precomputes the projected maps and draws every recipe in batch order
// on render_thread_count threads; with more than one, each single map is encoded and written
// by a task of the data-parallel pool while its thread draws the next one. Returns an empty list
// when no recipe's fill field (or, for a composite, its first component's field) was prepared.
// A Ctrl-C once maps are drawing ends it with DirectRecipesStopped.
std::expected<std::vector<DirectRenderedRecipe>, std::string> render_direct_recipes(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared);
// The same with a provider of ready projected maps (the batch run passes none).
std::expected<std::vector<DirectRenderedRecipe>, std::string> render_direct_recipes(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared,
    const DirectProjectedMapProvider& provider);

// The projected map of a field for a canvas shape and visual mode, as the batch builds it. On the
// grid's native frame the frame is fixed from the points inside the crop bounds (DirectNativeFrame)
// and the basemap's scale from the crop bounds, not from the extent of the grid handed in, so the
// map does not depend on how far the grid was cut. `county_lines`: whether the frame carries the US
// county lines (false when no map drawn on it shows them). `inside`, when the caller knows it: the box
// of the rows and columns of the field's grid holding its points inside the crop bounds (the frame
// is then measured from it when the grid lies on a lattice of its projection).
std::expected<corvane_render::ProjectedMap, std::string> build_direct_projected_map(
    const corvane_core::SelectedField2D& field, const BoundsBox& domain, const BoundsBox& crop_bounds,
    std::uint32_t width, std::uint32_t height, corvane_render::ProductVisualMode mode,
    const corvane_render::RenderSettings& settings, bool county_lines = true,
    const std::optional<DirectGridBox>& inside = std::nullopt, const PresentationSettings& presentation = {});

}  // namespace corvane_products::direct
