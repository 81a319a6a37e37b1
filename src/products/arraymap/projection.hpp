#pragma once

// WRF grids on the plane: the renderer's projector built from a grid's MAP_PROJ attributes, the
// caller's arrays, the projected surface with its frame, the description records and the basemap
// layers cut to the frame. Free of the interpreter, so the C++ tests reach every step.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "products/arraymap/results.hpp"
#include "products/arraymap/spec.hpp"
#include "render/features.hpp"
#include "render/projection.hpp"
#include "render/request.hpp"
#include "render/settings.hpp"

namespace corvane_products::arraymap::projection {

using spec::ProjectedSurfaceSpec;
using spec::ProjectionSpec;

using corvane_render::ProjectionProjector;

// WRF's sphere.
inline constexpr double kEarthRadiusM = 6370000.0;

// The renderer's projector in its unguarded form on WRF's sphere: Lambert (MAP_PROJ 1) from
// TRUELAT1, TRUELAT2, STAND_LON and CEN_LAT, polar stereographic (2) scaled by |TRUELAT1| about
// STAND_LON, north unless CEN_LAT is south, Mercator (3) true at TRUELAT1 about CEN_LON, and
// latitude-longitude (6) as plate carree on degrees. (x, y) in metres, or (lon, lat) in degrees for
// latitude-longitude; differences from the central meridian wrapped into [-180, 180), so a grid in
// 0..360 or across the date line lands where it does in -180..180. Attributes that make no
// projection are refused by name.
std::expected<ProjectionProjector, WrfRenderError> projector_from_spec(const ProjectionSpec& spec);

// The point as (x, y).
inline corvane_render::XY project(const ProjectionProjector& projector, double lat, double lon) {
  const auto [x, y] = projector.project(lat, lon);
  return {x, y};
}

// WRF's MAP_PROJ number and the kind's name in the documents ("polar_stereographic_north", ...).
std::int32_t map_proj(const ProjectionProjector& projector);
std::string_view kind_name(const ProjectionProjector& projector);
// The PROJ-style parameters of the projection `spec` built (`projector`), as the spec states them.
spec::ProjectionInfo projection_info(const ProjectionSpec& spec, const ProjectionProjector& projector);

// ---------------------------------------------------------------------------------------------
// Caller arrays

struct Array2Data {
  std::vector<double> values;  // row-major: (i, j) at i * columns + j
  std::size_t rows = 0;
  std::size_t columns = 0;

  std::vector<float> to_f32() const;
};

// The arrays of one render: `lon` and `field` have the shape of `lat`; the optional ones are
// compared with `field` by the render.
struct ProjectedRenderArrays {
  Array2Data lat;
  Array2Data lon;
  Array2Data field;
  std::optional<Array2Data> contour_field;
  std::optional<Array2Data> overlay_field;
  std::optional<Array2Data> wind_u;
  std::optional<Array2Data> wind_v;
};

// "{name} must be a non-empty 2-D array" for 0 rows or columns.
std::expected<void, WrfRenderError> ensure_non_empty(std::string_view name, std::size_t rows,
                                                     std::size_t columns);
// "{name} shape mismatch: expected (r, c), got (r, c)".
std::expected<void, WrfRenderError> ensure_same_shape(std::string_view name, const Array2Data& reference,
                                                      const Array2Data& tested);

// ---------------------------------------------------------------------------------------------
// Projected surface

struct FrameRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ResolvedSurface {
  std::uint32_t width = 1100;
  std::uint32_t height = 850;
  bool colorbar = true;
  bool has_title = false;
  spec::ProductVisualMode visual_mode = spec::ProductVisualMode::FilledMeteorology;
};
ResolvedSurface resolve_surface(const ProjectedSurfaceSpec& spec);

// The renderer's map frame for the canvas, estimated without rendering.
FrameRect estimate_frame_rect(const ResolvedSurface& surface);

// The extent widened on one axis to `aspect` (width / height), centred.
spec::Extent pad_extent_to_aspect(const spec::Extent& valid, double aspect);

struct Geometry {
  std::vector<double> x;
  std::vector<double> y;
  std::vector<spec::ProjectedCorner> corners;  // top_left, bottom_right, bottom_left, top_right
  spec::Extent valid_extent;
  spec::Extent padded_extent;
  ProjectionProjector projector;
  FrameRect frame;
  ResolvedSurface surface;
};

// `Drop` leaves Geometry::x and ::y empty, for callers that need only the extents, corners and frame.
// The frame is laid out in `plot_style` (the entry's RenderSettings).
enum class PointLists : bool { Keep, Drop };
std::expected<Geometry, WrfRenderError> prepare_projected_surface(
    const ProjectedSurfaceSpec& spec, const Array2Data& lat, std::span<const double> lon,
    PointLists point_lists = PointLists::Keep,
    corvane_render::StaticPlotStyle plot_style = corvane_render::StaticPlotStyle::OperationalFast);

spec::ProjectionRecord projection_record(const ProjectionSpec& spec, const ProjectionProjector& projector);

spec::ProjectedGeometryMetadata geometry_metadata(std::string kind, const ProjectedSurfaceSpec& spec,
                                                  const ProjectionProjector& projector,
                                                  const Geometry& geometry, const FrameRect& frame,
                                                  std::size_t rows, std::size_t columns,
                                                  bool include_projected_domain);

std::expected<spec::ProjectedGeometryMetadata, WrfRenderError> geometry_description(
    const ProjectedSurfaceSpec& spec, const Array2Data& lat, const Array2Data& lon,
    bool include_projected_domain,
    corvane_render::StaticPlotStyle plot_style = corvane_render::StaticPlotStyle::OperationalFast);

std::expected<spec::ProjectedProjectionDescription, WrfRenderError> projection_description(
    const ProjectionSpec& spec);

// ---------------------------------------------------------------------------------------------
// Basemap overlays

// Lines cut to the extent widened by a tenth on every side: a run of two or more points inside
// becomes one overlay; a point outside (or not finite) ends the run and is dropped.
std::vector<corvane_render::ProjectedLineOverlay> project_lines(
    const ProjectionProjector& projector, const spec::Extent& extent,
    std::span<const corvane_render::StyledLonLatLayer> layers);
// The renderer's CONUS layers (white or filled) from the given basemap folders.
std::vector<corvane_render::ProjectedLineOverlay> project_lines(
    const ProjectionProjector& projector, const spec::Extent& extent, bool white,
    const corvane_render::BasemapFolders& folders);

// Rings kept whole when their box meets the extent widened by half on every side; the non-finite
// points of a kept ring are dropped.
std::vector<corvane_render::ProjectedPolygonFill> project_polygons(
    const ProjectionProjector& projector, const spec::Extent& extent,
    std::span<const corvane_render::StyledLonLatPolygonLayer> layers);
std::vector<corvane_render::ProjectedPolygonFill> project_polygons(
    const ProjectionProjector& projector, const spec::Extent& extent, bool white,
    const corvane_render::BasemapFolders& folders);

// `settings` are the renderer's settings the entry read (plot style and basemap folders).
std::expected<spec::ProjectedBasemapOverlayMetadata, WrfRenderError> projected_overlay_description(
    const ProjectedSurfaceSpec& spec, const Array2Data& lat, const Array2Data& lon, bool include_geometry,
    const corvane_render::RenderSettings& settings);

}  // namespace corvane_products::arraymap::projection
