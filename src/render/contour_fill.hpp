#pragma once
// Vector filled contours of a map request: the contour engine run on the request's projected grid,
// its band polygons coloured from the request's colour scale, and optional isoline segments, all in
// projected coordinates, ready to append to a request's overlay polygon fills and line overlays.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "contour/geometry.hpp"
#include "render/error.hpp"
#include "render/request.hpp"

namespace corvane_render::contour_fill {

struct ProjectedContourGeometry {
  std::vector<ProjectedPolygonFill> polygons;  // role generic
  std::vector<ProjectedLineOverlay> lines;     // two points each, role generic
};

// Whole milliseconds per stage; a stage that did not run reports 0.
struct ProjectedContourTiming {
  std::uint64_t grid_ms = 0;
  std::uint64_t field_ms = 0;
  std::uint64_t fill_topology_ms = 0;
  std::uint64_t fill_polygons_ms = 0;
  std::uint64_t line_topology_ms = 0;
  std::uint64_t line_polylines_ms = 0;
  std::uint64_t total_ms = 0;
};

struct ProjectedContourProfile {
  ProjectedContourGeometry geometry;
  ProjectedContourTiming timing;
};

// Errors come back in step order and no partial geometry is returned with one: a projected x or y
// list of the wrong length is LayerShapeMismatch ("projected_contour_fill_x" / "_y"); every contour
// library error (grid shape, non-finite node, value count, bad scale or line levels) is
// ContourTopology with the library's text. An empty line-level list only skips the isolines. On a
// world map of a grid that goes round the globe, the strips between the projection's cut and the
// grid's columns beside it are traced too, so the bands reach the globe's edge on both sides.
std::expected<ProjectedContourProfile, CorvaneRenderError> build_projected_contour_geometry_profile(
    const Field2D& field, const ProjectedDomain& domain, const ColorScale& scale,
    std::span<const double> line_levels, Rgba line_color, std::uint32_t line_width);

// The no-data hatch of those strips: one polygon (role NoData) per run of strip cells with a corner
// without a value, none for any other map. The strips' cells lie outside the grid's own, so a lane
// that hatches the grid's cells without a value adds these to the same list, from the same values.
std::vector<ProjectedPolygonFill> seam_no_data_fills(const Field2D& field, const ProjectedDomain& domain);

// The ring's points whose x and y are both finite, in order (the ring is not split).
std::vector<XY> ring_to_points(const std::vector<corvane_contour::Point2>& ring);

}  // namespace corvane_render::contour_fill
