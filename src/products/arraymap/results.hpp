/*
 * Plain value structs that carry an answer until it is written as text. ProjectedGeometryMetadata
 * is the common core: the render and basemap-overlay records each hold one and add their own
 * members, while the projection description carries only the projection part. An unset optional
 * has no single JSON form: depending on the member it becomes null, the text "none" or a missing
 * key.
 */
#pragma once

// The result records of the array rendering API: what the render, geometry, projection and
// basemap-overlay functions answer. `render::serialize_pretty` writes them as JSON documents.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "products/arraymap/spec.hpp"
#include "render/request.hpp"

namespace corvane_products::arraymap::spec {

// PROJ-style parameters (numbers or texts), keys in ascending byte order.
using ProjectionInfo = std::map<std::string, nlohmann::ordered_json>;

// The member order, both x limits and then both y limits, matters to any positional initialiser.
struct Extent {
  double x_min = 0.0;
  double x_max = 0.0;
  double y_min = 0.0;
  double y_max = 0.0;
};

struct PixelBounds {
  std::uint32_t x_start = 0;
  std::uint32_t y_start = 0;
  std::uint32_t x_end = 0;
  std::uint32_t y_end = 0;
};

struct ProjectionRecord {
  std::int32_t map_proj = 0;
  std::string kind;
  double earth_radius_m = 6370000.0;
  ProjectionSpec parameters;
  ProjectionInfo projected_crs;
};

struct LayoutRecord {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool colorbar = true;
  bool has_title = false;
  ProductVisualMode visual_mode = ProductVisualMode::FilledMeteorology;
  std::uint32_t crop_top = 0;
  PixelBounds pixel_bounds;
};

struct ProjectedCorner {
  std::uint64_t index = 0;
  std::string grid_corner;
  double lat = 0.0;
  double lon = 0.0;
  double x = 0.0;
  double y = 0.0;
};

// The writer outputs `x` and `y` as two separate lists, each at its own length, followed by the
// extent.
struct ProjectedDomain {
  std::vector<double> x;
  std::vector<double> y;
  Extent extent;
};

struct ProjectedGeometryMetadata {
  // Has no default, unlike the projection description's: whoever builds the record must set it, or
  // the document carries an empty kind.
  std::string kind;
  std::uint8_t schema_version = 1;
  std::uint64_t ny = 0;
  std::uint64_t nx = 0;
  PixelBounds pixel_bounds;
  Extent data_extent;        // padded
  Extent valid_data_extent;  // valid
  ProjectionInfo projection_info;
  ProjectionRecord projection;
  LayoutRecord layout;
  std::vector<ProjectedCorner> projected_corners;
  // Written only when this record is serialized on its own; unset, the member is left out.
  std::optional<ProjectedDomain> projected_domain;
};

struct ProjectedProjectionDescription {
  std::string kind = "projected_projection";
  std::uint8_t schema_version = 1;
  ProjectionInfo projection_info;
  ProjectionRecord projection;
};

struct RenderLayers {
  // Unset is written as "none", the same text as BasemapStyle::None.
  std::optional<BasemapStyle> basemap_style;
  bool contours = false;
  bool overlay_fill = false;
  bool wind_barbs = false;
};

// The geometry members are those of `geometry` (kind "projected_map_render", no domain).
struct ProjectedMapRenderMetadata {
  std::string output_path;
  ProjectedGeometryMetadata geometry;
  RenderLayers layers;
};

// Kept apart from the lists so that a document can state the sizes without carrying the points.
struct BasemapOverlayCounts {
  std::uint64_t line_overlays = 0;
  std::uint64_t line_points = 0;
  std::uint64_t polygon_fills = 0;
  std::uint64_t polygon_rings = 0;
  std::uint64_t polygon_points = 0;
};

struct ProjectedBasemapOverlayMetadata {
  ProjectedGeometryMetadata geometry;  // kind "projected_basemap_overlays", no domain
  std::optional<BasemapStyle> basemap_style;
  BasemapOverlayCounts counts;
  // Unset means the key is left out of the document; an empty vector is written as []. The same
  // holds for `polygon_fills`.
  std::optional<std::vector<corvane_render::ProjectedLineOverlay>> line_overlays;
  std::optional<std::vector<corvane_render::ProjectedPolygonFill>> polygon_fills;
};

}  // namespace corvane_products::arraymap::spec

namespace corvane_products::arraymap::render {

// Two-space pretty JSON, no final line feed, non-finite numbers as null.
std::string serialize_pretty(const spec::ProjectedGeometryMetadata& record);
std::string serialize_pretty(const spec::ProjectedProjectionDescription& record);
std::string serialize_pretty(const spec::ProjectedBasemapOverlayMetadata& record);
std::string serialize_pretty(const spec::ProjectedMapRenderMetadata& record);

// The view refers to a string literal, so it stays valid for the whole run of the program.
std::string_view basemap_style_name(std::optional<spec::BasemapStyle> style);

}  // namespace corvane_products::arraymap::render
