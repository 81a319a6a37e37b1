#pragma once
// Caller-supplied points of interest drawn on a map: a cross at every point inside the map's
// bounds, a view arrow for points that look in a direction, and on the overview map the outline of
// every cluster's box with a star at its centre. Everything becomes projected line overlays of the
// map request, in the map's own projection; the annotation labels travel with the annotations but
// nothing here draws them.
//
// Points are projected with the same options as the map grid itself (origin latitude from the
// grid's latitude range, the grid's projection), so they fall where the grid puts them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_variant.hpp"
#include "products/places/named_geometry.hpp"
#include "render/projection.hpp"
#include "render/request.hpp"

namespace corvane_products {

// The projection of annotation points failed; the text is the renderer's, unchanged.
namespace annotation_error {
struct Projection {
  std::string text;
};
}  // namespace annotation_error

class AnnotationError : public corvane_core::ErrorVariant<AnnotationError, annotation_error::Projection> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : std::uint8_t { Projection };
  Kind kind() const { return kind_as<Kind>(); }
  std::string message() const;
  std::string debug() const;
};

struct CustomPoi {
  std::string id;
  std::string name;
  std::optional<std::string> short_name;
  double latitude = 0.0;
  double longitude = 0.0;
  std::optional<double> heading_deg;  // clockwise from north
  std::uint8_t kind = 1;              // 0 inactive (grey), 1 and 2 active
  // Carried unchanged.
  std::string source;
  std::optional<std::string> url;
  std::optional<std::string> image_url;
  std::optional<std::string> stream_url;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::string> updated;
  std::optional<double> elevation_m;
  std::optional<double> view_distance_km;

  // short_name when present and not empty, else name; underscores become blanks; at most 18
  // bytes, cut before a character that would be split so the text stays valid UTF-8.
  std::string short_label() const;
};

struct CustomPoiCatalog {
  std::string name;
  std::vector<CustomPoi> pois;
  std::optional<std::string> source;
  std::optional<std::string> updated;

  // Points with finite coordinates inside the box (edges included, no wrap at the date line), in
  // ascending byte order of id (stable).
  CustomPoiCatalog filtered_to_bounds(const GeoBox& bounds) const;
};

struct PoiCluster {
  std::string name;
  std::size_t member_count = 0;
  double center_latitude = 0.0;
  double center_longitude = 0.0;
  double west = 0.0;
  double east = 0.0;
  double south = 0.0;
  double north = 0.0;
  // Carried unchanged.
  std::string id;
  std::string label;
  std::string description;
  std::vector<std::string> member_ids;
  std::optional<double> radius_km;
  double mean_latitude = 0.0;
  double mean_longitude = 0.0;
  double spread_km = 0.0;
  double min_spacing_km = 0.0;
  double max_spacing_km = 0.0;
};

struct CustomPoiOverlay {
  std::optional<GeoBox> overview_bounds;  // the map on which clusters are drawn
  CustomPoiCatalog catalog;
  std::vector<PoiCluster> clusters;
};

struct ProjectedPointAnnotation {
  std::optional<double> heading_deg;
  std::string label;
  std::pair<double, double> position;  // projected x, y
  double marker_radius_px = 5.0;
  double heading_length_px = 26.0;
  corvane_render::Rgba fill_color;
  corvane_render::Rgba cross_color;
  std::uint32_t line_width_px = 2;
  corvane_render::Rgba heading_color;
  std::uint32_t heading_width_px = 2;
  bool star = false;
};

// Every point-of-interest and cluster line is drawn in this layer.
inline constexpr corvane_render::LineOverlayRole kAnnotationLineRole =
    corvane_render::LineOverlayRole::Generic;

// Projected (x, y) of each (latitude, longitude) in input order, projected as the grid itself is.
std::expected<std::vector<std::pair<double, double>>, AnnotationError> project_geographic_points(
    std::span<const std::pair<double, double>> points, std::span<const float> grid_lat,
    std::span<const float> grid_lon, const std::optional<corvane_render::ProjectionSpec>& projection);

// Carries points already projected by project_geographic_points onto the request's own projected
// grid. The grid may have been projected under other settings than the points (a crop that centres
// a plate carree map on the domain, a fixed Lambert origin latitude); both move every point by the
// same offset, which three grid points projected beside the points measure. Without a projected
// grid that matches the grid arrays, or when the three offsets disagree, the points stay as they are.
std::vector<std::pair<double, double>> aligned_to_map(
    const corvane_render::MapRenderRequest& request, std::span<const std::pair<double, double>> points,
    std::vector<std::pair<double, double>> projected, std::span<const float> grid_lat,
    std::span<const float> grid_lon, const std::optional<corvane_render::ProjectionSpec>& projection);

std::expected<std::vector<ProjectedPointAnnotation>, AnnotationError> build_projected_camera_annotations(
    std::span<const CustomPoi> points, std::span<const float> grid_lat, std::span<const float> grid_lon,
    const std::optional<corvane_render::ProjectionSpec>& projection);

struct ClusterOverviewGeometry {
  std::vector<corvane_render::ProjectedLineOverlay> outlines;
  std::vector<ProjectedPointAnnotation> centres;
};

std::expected<ClusterOverviewGeometry, AnnotationError> build_projected_cluster_overview_geometry(
    std::span<const PoiCluster> clusters, std::span<const float> grid_lat, std::span<const float> grid_lon,
    const std::optional<corvane_render::ProjectionSpec>& projection);

// The lines of one annotation at `scale` projected units per pixel: a cross (a star adds the two
// diagonals), then a shaft and two barbs when the annotation has a finite heading.
std::vector<corvane_render::ProjectedLineOverlay> annotation_line_overlays(
    const ProjectedPointAnnotation& annotation, double scale);

// Appends the overlay's lines to the request (after the lines already there). Needs the request's
// projected domain and canvas size; without a projected domain nothing is drawn. Positions are
// carried onto the request's projected grid (aligned_to_map). A projection error is returned;
// point lines appended before a failing cluster step stay.
std::expected<void, AnnotationError> apply_custom_poi_overlay(
    corvane_render::MapRenderRequest& request, const CustomPoiOverlay& overlay, const GeoBox& map_bounds,
    std::span<const float> grid_lat, std::span<const float> grid_lon,
    const std::optional<corvane_render::ProjectionSpec>& projection);

}  // namespace corvane_products
