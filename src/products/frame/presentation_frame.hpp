#pragma once
// Map frames for every lane: which projection a domain is drawn in, how far the geographic frame
// is widened and padded to fill the canvas, where the Lambert origin sits, and whether the field
// can be drawn by inverse projection of the canvas onto a rectilinear latitude/longitude mesh.
// Everything here is pure: the lane's FrameSettings (made once at the entry) steer it as arguments.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/grid.hpp"
#include "products/frame/render_settings.hpp"
#include "products/frame/shared_context.hpp"
#include "render/projected_map.hpp"
#include "render/settings.hpp"
#include "render/projection.hpp"
#include "render/request.hpp"

namespace corvane_products {

using GridProjection = corvane_core::NativeProjection;

// Degrees, west may exceed east; longitudes in any range.
struct BoundsBox {
  double west = -180.0;
  double east = 180.0;
  double south = -90.0;
  double north = 90.0;
  friend bool operator==(const BoundsBox&, const BoundsBox&) = default;
};

// A domain's box as the frame logic takes it.
inline BoundsBox domain_bounds(const DomainSpec& d) { return BoundsBox{d.west, d.east, d.south, d.north}; }

// The map area's width over height on a canvas of a filled map with its colour bar and text, at the
// default chrome scale: the shape every lane frames a domain to.
double filled_map_frame_aspect(std::uint32_t width, std::uint32_t height, const corvane_render::RenderSettings& settings);

// The projection handed to the renderer, or a native grid template it cannot draw.
struct PresentationProjection {
  corvane_render::ProjectionSpec spec;
  std::optional<std::uint16_t> unsupported_template;

  bool is_plate_carree() const;
  bool is_polar() const;
};
inline constexpr std::string_view kUnsupportedProjectionText =
    "projection template is not supported by corvane-render";

// The record that lets the renderer fill by inverse projection (the map's projection frame).
using InverseRasterProjection = corvane_render::ProjectionFrame;

// Longitude helpers of the frame logic.
double normalized_longitude(double lon);
double latitude_span(const BoundsBox& b);
double longitude_span(const BoundsBox& b);
double centre_longitude(const BoundsBox& b);
// The near-global rule, the one every lane and every step of a map applies to a domain: a latitude
// span of at least 100 degrees and a longitude span of at least 300. It classifies the requested
// domain; a frame widened from a regional domain to the canvas shape (a 300-degree band becomes
// 300 by 179 degrees) keeps its domain's class, so steps that hold only the frame take the class
// from the domain (see the `near_global_domain` arguments below).
bool is_global_bounds(const BoundsBox& b);
bool is_north_america_candidate(const BoundsBox& b);
std::uint8_t basemap_scale_class(const BoundsBox& b);
// The scale class of a frame made for a domain of the given class.
std::uint8_t basemap_scale_class(const BoundsBox& frame, bool near_global_domain);

bool is_conus_lambert_candidate(const BoundsBox& b);
PresentationProjection regional_presentation_projection(const BoundsBox& b);
PresentationProjection projection_spec_for_native(const GridProjection& native);
PresentationProjection presentation_projection_for_bounds(const std::optional<GridProjection>& native,
                                                          const BoundsBox& b,
                                                          ProjectionPresentationVariant variant);
BoundsBox presentation_frame_bounds_for_projection(const BoundsBox& b,
                                                   const std::optional<PresentationProjection>& projection,
                                                   double target_aspect);
std::optional<double> reference_latitude_for_projection_variant(const std::optional<GridProjection>& native,
                                                                const BoundsBox& frame);

// The domain frame's pad fraction: the configured one (FrameSettings::presentation_pad_fraction),
// else a default by frame size. (The native frame's is FrameSettings::native_pad_fraction.)
double presentation_pad_fraction(const BoundsBox& frame, const FrameSettings& framing);
double presentation_pad_fraction(const BoundsBox& frame, bool near_global_domain, const FrameSettings& framing);
// Whether the native frame is used for a grid of this projection (FrameSettings::native_frame).
bool use_native_frame(const std::optional<GridProjection>& native, const FrameSettings& framing);

// The projection a place label or point of interest is placed in on a map that
// build_projected_map_with_projection framed for this grid and domain: the map's own (the grid's on
// its native frame, the domain's presentation projection otherwise). Absent only for a native frame
// of a grid without a known projection, where the renderer infers one from the grid as the map did.
std::optional<corvane_render::ProjectionSpec> overlay_projection_for_frame(const std::optional<GridProjection>& native,
                                                                           const BoundsBox& domain,
                                                                           const FrameSettings& framing);

// The projected box of the points (x, y) whose latitude and longitude lie inside `bounds` (its south
// and north taken as given), from a grid's projected coordinates; absent when no point is inside.
std::optional<corvane_render::ProjectedExtent> projected_extent_inside(std::span<const double> x,
                                                                       std::span<const double> y,
                                                                       std::span<const float> lat,
                                                                       std::span<const float> lon,
                                                                       const BoundsBox& bounds);

// The frame of a domain on a map drawn on its grid's native frame: the box of the map's points
// inside the domain's bounds, padded and widened to the aspect as the map builder frames a grid.
// The map builder frames the whole grid it is given; a lane that wants the domain, not the grid,
// sets this as the map's extent. Absent when no point of the map lies inside the bounds.
std::optional<corvane_render::ProjectedExtent> native_frame_domain_extent(const corvane_render::ProjectedMap& map,
                                                                          std::span<const float> lat,
                                                                          std::span<const float> lon,
                                                                          const BoundsBox& bounds,
                                                                          double target_aspect,
                                                                          const FrameSettings& framing);

// Where a map's field has no value, the map says so in the renderer's no-data hatch (role NoData),
// unlike any value of any scale. Polygons (drawn under the field) cover every grid cell with a
// corner without a value (the fill paints over them the cells, or cell halves, with a value at each
// corner, so no blank band is left between the two); empty when the field has a value at every
// point. `values` and the domain's points are the grid's, row-major, nx by ny.
// The ground below a pressure level is no missing value but the ground itself: it has a tone of its own.
inline constexpr corvane_render::Rgba kBelowGroundTone{210, 200, 181, 255};
// One-cell dilation over the eight neighbours, clipped to the grid.
std::vector<std::uint8_t> dilate_mask(std::span<const std::uint8_t> mask, std::size_t nx, std::size_t ny);
std::vector<corvane_render::ProjectedPolygonFill> no_data_polygon_fills(std::span<const float> values, std::size_t nx,
                                                                        std::size_t ny,
                                                                        const corvane_render::ProjectedDomain& domain);
// The part of the frame beyond the grid's edge in the same hatch (a regional grid's domain reaching
// past it, HRRR over Mexico); absent when the grid covers the frame's corners.
std::optional<corvane_render::ProjectedPolygonFill> off_grid_polygon_fill(std::size_t nx, std::size_t ny,
                                                                          const corvane_render::ProjectedDomain& domain);
// The same for a latitude/longitude grid drawn on the map's own projection by the inverse fill: the
// frame beyond the model's grid (`grid`, uncut: the map's may be a cut of it), its edge projected by
// the map's projector. Absent for a grid that goes round the globe (the frame of a global model lies
// on it), for a grid that is not a rectilinear latitude/longitude mesh, without a projector, and when
// the grid covers the frame's corners.
std::optional<corvane_render::ProjectedPolygonFill> off_latlon_grid_polygon_fill(
    const corvane_core::LatLonGrid& grid, const corvane_render::ProjectedDomain& domain);

// The ground below a pressure level on a map of that level, in the below-ground tone. `surface_pa` is the
// surface pressure at the request's grid points (row-major, nx by ny, as its projected domain); a
// point is below ground when its surface pressure is finite and below `level_pa`.
// - The ground follows the terrain inside each cell: cut into four triangles about its centre (the
//   mean of the corners), the surface pressure linear on each, the ground polygon is where it is
//   below the level (an unknown surface pressure counts as the level itself). The polygons go to
//   the request's cover fills, over the field.
// - A point below ground next to a point above it takes in the fill the mean of its neighbours
//   (of eight) above ground with a value, so the fill's cells reach the ground's edge under the
//   cover (no blank band between field and ground) with no colour from below the ground; the fill
//   loses the other points below ground. Contours, barbs and streamlines lose every point below ground: each is drawn from
//   cells or points with values, so none runs below ground.
// Returns the count of points below ground; with none, or sizes that do not match, the request is
// unchanged.
std::size_t apply_below_ground(corvane_render::MapRenderRequest& request, std::span<const float> surface_pa,
                               std::size_t nx, std::size_t ny, float level_pa);

// Everything decided before the renderer projects anything: the options it receives, the
// projection when the native template is unsupported, and the bounds the inverse record is made for.
struct ProjectedMapPlan {
  corvane_render::ProjectedMapOptions options;
  std::optional<std::uint16_t> unsupported_template;
  std::uint8_t scale_class = 0;
  bool native_frame = false;
  BoundsBox inverse_bounds;
  // The domain the frame was made for (domain frame only): the inverse record's projection is its.
  std::optional<BoundsBox> domain;
};
// `settings` are the renderer's settings the lane's entry read: the graticule and the basemap folders
// go into the options; `framing` the lane's.
ProjectedMapPlan plan_projected_map(std::span<const float> lat, std::span<const float> lon,
                                    const std::optional<GridProjection>& native, double target_aspect,
                                    const BoundsBox& bounds, const corvane_render::RenderSettings& settings,
                                    const FrameSettings& framing);

// `county_lines`: whether the frame carries the US county lines (false when no map drawn on it shows
// them; see ProjectedMapOptions::county_lines).
std::expected<corvane_render::ProjectedMap, std::string> build_projected_map_with_projection(
    std::span<const float> lat, std::span<const float> lon, const std::optional<GridProjection>& native,
    double target_aspect, const BoundsBox& bounds, const corvane_render::RenderSettings& settings,
    const FrameSettings& framing, bool county_lines = true);

// One map per distinct non-empty canvas size, framed for the filled-meteorology layout (in the
// settings' plot style); the first error discards every map built so far. `county_lines` as for
// build_projected_map_with_projection.
std::expected<PreparedProjectedContext, std::string> build_projected_maps_for_sizes(
    std::span<const double> lat, std::span<const double> lon, const std::optional<GridProjection>& native,
    const BoundsBox& bounds, std::span<const std::pair<std::uint32_t, std::uint32_t>> sizes,
    const corvane_render::RenderSettings& settings, const FrameSettings& framing, bool county_lines = true);

// Inverse raster projection.
bool rectilinear_latlon_mesh_for_inverse(std::span<const float> lat, std::span<const float> lon);
bool direct_field_has_periodic_geographic_axis(const corvane_core::SelectedField2D& field);
// The first row's first longitude step, repeated nx or nx - 1 times, comes round to 360 degrees.
bool latlon_grid_closes_circle(const corvane_core::LatLonGrid& grid);
std::optional<InverseRasterProjection> inverse_raster_projection_for_latlon_mesh(
    const std::optional<GridProjection>& native, const BoundsBox& bounds, std::span<const float> lat,
    std::span<const float> lon, const FrameSettings& framing);
// The record for a frame made from a domain: the projection is the one the map is drawn in (chosen
// for the domain), the plate carree centre, clip window and origin latitude come from the frame.
std::optional<InverseRasterProjection> inverse_raster_projection_for_frame(
    const std::optional<GridProjection>& native, const BoundsBox& domain, const BoundsBox& frame,
    std::span<const float> lat, std::span<const float> lon, const FrameSettings& framing);

}  // namespace corvane_products
