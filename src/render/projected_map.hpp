#pragma once
// A projected map: everything about a map frame that depends on the grid, the projection and the
// frame shape but not on the values: projected grid points, the frame extent, and the basemap
// lines and polygons projected, clipped and split for that frame.

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "render/features.hpp"
#include "render/projection.hpp"
#include "render/request.hpp"
#include "render/settings.hpp"

namespace corvane_render {

struct GeographicBounds {
  double west = -180.0;
  double east = 180.0;
  double south = -90.0;
  double north = 90.0;
  bool contains(double lat, double lon) const;
  // Eastward span in degrees after wrapping, and whether the window covers every longitude.
  double eastward_span() const;
  bool longitudinally_global() const;
};

// Where a grid's points lie in the map's projection when that is known without projecting each of
// them: a grid drawn in its own projection is a regular lattice there. Point k = j * nx + i (rows of
// nx points) lies at (x0 + i * dx, y0 + j * dy), in the projector's units.
struct GridLattice {
  std::size_t nx = 0, ny = 0;
  double x0 = 0.0, y0 = 0.0, dx = 0.0, dy = 0.0;
};

struct ProjectedMapOptions {
  std::optional<double> origin_latitude;
  // The requested geographic window: crops the frame to it and centres a plate carree frame on it.
  // Basemap lines and polygons are clipped to the frame, which reaches beyond the window when it is
  // padded to the canvas shape.
  std::optional<GeographicBounds> bounds;
  std::optional<ProjectionSpec> projection;
  double frame_aspect_ratio = 1.0;
  double pad_fraction = 0.0;
  double polygon_margin_fraction = 0.5;
  double line_margin_fraction = 0.1;
  BasemapScope basemap_scope = BasemapScope::Conus;
  BasemapStyle basemap_style = BasemapStyle::Filled;
  // The grid's points on the projection, when the caller knows them (the grid's own projection):
  // taken as they are instead of projecting every latitude and longitude. Ignored unless it has
  // exactly as many points as the latitudes. With a projection named and no bounds, the latitudes
  // and longitudes may be left empty: the lattice alone places the grid (a native Lambert map whose
  // coordinates nothing else reads; origin_latitude then fixes the cone's origin).
  std::optional<GridLattice> lattice;
  // Rows of this many points make a grid drawn in its own projection (a model's Lambert grid on its
  // native frame), which lies on a lattice there: its points are placed from the lattice the grid's
  // corners give, where points across the grid confirm it (others are projected one by one).
  std::size_t native_grid_columns = 0;
  // Latitude/longitude lines, on the scopes that draw them (RenderSettings::basemap_graticule).
  bool graticule = false;
  // Whether the frame carries the US county lines (CONUS scope): whether a map shows them is decided
  // when it is drawn (map_shows_county_lines), so a caller that knows no map of the frame will show
  // them says so here, and the county file (the largest layer) is neither read nor projected.
  bool county_lines = true;
  // A frame a few degrees across or less (a metro area, a town): its county lines are carried
  // whatever `county_lines` says, and its maps show them.
  bool local_frame = false;
  // Where the basemap layers are searched for (RenderSettings::basemap_folders).
  BasemapFolders basemap_folders;
};

struct ProjectedMap {
  std::optional<ProjectionFrame> projection;
  SharedCoordinates x;
  SharedCoordinates y;
  // The frame's basemap, shared with the process-wide basemap cache (copies of the map share it too).
  SharedList<ProjectedLineOverlay> line_overlays;
  SharedList<ProjectedPolygonFill> polygon_fills;
  ProjectedExtent extent;
  std::optional<ProjectionProjector> projector;  // the projection that placed x and y
  bool local_frame = false;                      // ProjectedMapOptions::local_frame

  ProjectedMap clone() const { return *this; }
};

// The frame around a box of projected points: the box padded by `pad_fraction` of its size, then
// widened (or heightened) about its centre to the width-to-height ratio `aspect`.
ProjectedExtent pad_to_aspect(ProjectedExtent box, double pad_fraction, double aspect);

// Whether a map of this visual mode drawn with these settings shows the county lines of its basemap
// (its presentation's linework decides, as the map is drawn; a map of contours alone is drawn as an
// overlay analysis, so that mode is asked too when `contours_alone_possible`).
bool map_shows_county_lines(ProductVisualMode mode, const RenderSettings& settings,
                            bool contours_alone_possible = false);
// The same for a finished request (its visual mode, or an overlay analysis for contours alone).
bool map_shows_county_lines(const MapRenderRequest& request, const RenderSettings& settings);

std::expected<ProjectedMap, std::string_view> build_projected_map_with_options(
    std::span<const float> lat, std::span<const float> lon, const ProjectedMapOptions& options);
// Forgets the grids' projected points kept for the next projection of the same grid that no map or
// domain holds any more (16 MB and the grid's key on a whole-globe grid).
void release_unheld_grid_points();
std::expected<ProjectedDomain, std::string_view> build_projected_domain(std::span<const float> lat,
                                                                        std::span<const float> lon,
                                                                        const ProjectedMapOptions& options);
// The lattice build_projected_domain places such a grid from (see native_grid_columns) when it
// places it from one, found from a few points; absent when it would project every point. A point's
// coordinates are then x0 + i * dx and y0 + j * dy, to the bit.
std::optional<GridLattice> native_grid_lattice(std::span<const float> lat, std::span<const float> lon,
                                               const ProjectedMapOptions& options);

// Widens the geographic clip of a plate carree map's inverse-raster fill to the map's whole frame
// (the extent, padded around the requested window), so the field fills the frame as the basemap
// does instead of leaving the padding blank. Longitudes stay as they are when the frame reaches all
// round the globe (the padding would show longitudes twice). Other maps are left alone.
void clip_inverse_fill_to_frame(ProjectedMap& map);

// Copies the map's projection, projected grid and basemap into the request; other overlays stay.
void apply_projected_map(MapRenderRequest& request, const ProjectedMap& map);
// The same, taking the map's lines and fills instead of copying them.
void apply_projected_map(MapRenderRequest& request, ProjectedMap&& map);

}  // namespace corvane_render
