#pragma once
// One direct recipe to one named PNG, and a whole batch of recipes for one domain: the prepared
// fields cropped once, one projected map per canvas shape and visual mode built before the render
// threads start, then every recipe drawn (single maps, or the cloud-cover and precipitation-type
// panel pictures) in batch order.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "products/direct.hpp"
#include "products/direct_prepare.hpp"
#include "products/direct_request.hpp"
#include "products/publication.hpp"

namespace corvane_products::direct {

struct DirectRecipeTiming {
  std::uint64_t project_ms = 0;
  std::uint64_t field_prepare_ms = 0;
  std::uint64_t contour_prepare_ms = 0;
  std::uint64_t barb_prepare_ms = 0;
  std::uint64_t render_to_image_ms = 0;
  std::uint64_t panel_compose_ms = 0;
  std::uint64_t request_build_ms = 0;
  std::uint64_t png_encode_ms = 0;
  std::uint64_t file_write_ms = 0;
  std::uint64_t render_ms = 0;
  std::uint64_t total_ms = 0;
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

// Projected maps by "width x height x visual mode", shared by the render threads.
using ProjectedMapCache = SharedCache<std::string, corvane_render::ProjectedMap>;

struct DirectBatchRenderState {
  FieldMap fields;  // cropped to the render domain
  ProjectedMapCache maps;
  RenderCaches caches;
  std::size_t projected_map_builds = 0;  // maps built before the threads started
};

std::string projected_map_key(std::uint32_t width, std::uint32_t height,
                              corvane_render::ProductVisualMode mode);

// Draws one planned recipe to out_dir/<direct_output_file_name>. The folder must exist.
std::expected<DirectRenderedRecipe, std::string> render_direct_recipe(const DirectBatchRequest& request,
                                                                      const PreparedDirectBatch& prepared,
                                                                      const PlannedDirectRecipe& planned,
                                                                      DirectBatchRenderState& state);

// Crops the prepared fields, precomputes the projected maps and draws every recipe in batch order
// on direct_render_thread_count threads. Returns an empty list when no recipe's fill field (or, for
// a composite, its first component's field) was prepared.
std::expected<std::vector<DirectRenderedRecipe>, std::string> render_direct_recipes(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared);

}  // namespace corvane_products::direct
