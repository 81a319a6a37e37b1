#pragma once
// The render pipeline: a MapRenderRequest becomes an RGBA image. Validation, colour map, the
// render-ready options, layout, the cached static base (tones and basemap polygons), the layer
// pass (fill by triangles, by inverse projection or by stretching; masks; overlays) and
// supersampling with a Lanczos3 downsample and sharpening. Every stage is timed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/colormap.hpp"
#include "render/error.hpp"
#include "render/layout.hpp"
#include "render/overlays.hpp"
#include "render/polygons.hpp"
#include "render/presentation.hpp"
#include "render/projection.hpp"
#include "render/rasterize.hpp"
#include "render/request.hpp"
#include "render/settings.hpp"

namespace corvane_render {

// Whole milliseconds on the monotonic clock.
using DurationMs = std::uint64_t;

struct RenderStateTiming {
  DurationMs validate_ms = 0;
  DurationMs data_buffer_ms = 0;
  DurationMs projected_grid_ms = 0;
  DurationMs projected_lines_ms = 0;
  DurationMs projected_polygons_ms = 0;
  DurationMs contour_prep_ms = 0;
  DurationMs barb_prep_ms = 0;
  DurationMs state_prep_ms = 0;
};

struct DomainClipRect {
  std::uint32_t x0 = 0;
  std::uint32_t x1 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t y1 = 0;
  friend bool operator==(const DomainClipRect&, const DomainClipRect&) = default;
};

struct RenderImageTiming {
  DurationMs layout_ms = 0;
  DurationMs background_ms = 0;
  DurationMs polygon_fill_ms = 0;
  DurationMs projected_pixel_ms = 0;
  DurationMs rasterize_ms = 0;
  DurationMs raster_blit_ms = 0;
  DurationMs linework_ms = 0;
  DurationMs contour_ms = 0;
  DurationMs barb_ms = 0;
  DurationMs outside_frame_clear_ms = 0;
  DurationMs chrome_ms = 0;
  DurationMs colorbar_ms = 0;
  DurationMs downsample_ms = 0;
  DurationMs postprocess_ms = 0;
  DurationMs total_ms = 0;
  std::uint32_t map_w = 0;
  std::uint32_t map_h = 0;
  std::optional<DomainClipRect> domain_clip_rect;
  // What the centring of a framed map leaves out of its measure (the no-data swatch's label).
  std::optional<CanvasBox> centring_unmeasured;
  bool has_projected_grid = false;
  bool has_inverse_raster = false;
  bool projection_clip_mask_present = false;
};

struct LayerPassTimings {
  DurationMs rasterize_ms = 0;
  DurationMs raster_blit_ms = 0;
  DurationMs linework_ms = 0;
  DurationMs contour_ms = 0;
  DurationMs barb_ms = 0;
  DurationMs outside_frame_clear_ms = 0;
  std::optional<DomainClipRect> domain_clip_rect;
  bool projection_clip_mask_present = false;
  // The no-data hatch beyond the fill was kept to its geographic clip: the map may show none of it.
  bool hatch_clipped = false;
};

struct InverseProjectedGrid {
  ProjectionProjector projector;
  std::optional<GeographicClipBounds> clip_bounds;
  std::vector<double> lat;
  std::vector<double> lon;
  // The request's own points, read in place while `lat` and `lon` are empty: a prepared render
  // reads them for the grid's geometry only, so a whole-globe grid is not copied once more per map.
  std::span<const float> lat_points, lon_points;
};

struct ContourOverlay {
  std::vector<double> values;
  std::vector<double> levels;
  std::size_t nx = 0;
  std::size_t ny = 0;
  Rgba color;
  ContourStyle style;
};

struct BarbOverlay {
  std::vector<double> u;
  std::vector<double> v;
  std::size_t nx = 0;
  std::size_t ny = 0;
  std::size_t stride_x = 1;
  std::size_t stride_y = 1;
  double length_px = 0.0;
  Rgba color;
  std::uint32_t width = 1;
  // Geographic north at each station on the projected plane (see overlays::BarbOverlay); empty on a
  // map without a projection.
  std::vector<double> north_x;
  std::vector<double> north_y;
};

struct StreamlineOverlay {
  std::vector<double> u;
  std::vector<double> v;
  std::size_t nx = 0;
  std::size_t ny = 0;
  std::size_t stride_x = 1;
  std::size_t stride_y = 1;
  std::size_t max_steps = 0;
  double step_length = 0.0;
  double min_speed = 0.0;
  Rgba color;
  std::uint32_t width = 1;
  // Geographic north at each start point (see overlays::StreamlineOverlay).
  std::vector<double> north_x;
  std::vector<double> north_y;
};

// A line overlay ready for the layer pass: its points in the overlay passes' point form, a run of
// the render options' `line_points`.
struct ProjectedPolyline {
  std::span<const overlays::XYPoint> points;
  Rgba color;
  std::uint32_t width = 1;
  LineOverlayRole role = LineOverlayRole::Generic;
};

// The projected grid points, shared and read-only: the maps that a thread prepares over one grid
// (every map of a domain) hold one copy, which the projected-pixel cache recognises by identity.
struct ProjectedGridOpts {
  std::shared_ptr<const std::vector<double>> x;
  std::shared_ptr<const std::vector<double>> y;
  ProjectedExtent extent;
};

struct RenderOpts {
  LeveledColormap colormap;
  std::optional<double> colorbar_tick_step;
  std::optional<ProjectedExtent> projected_extent;
  std::optional<InverseProjectedGrid> inverse_grid;
  SharedList<ProjectedPolygonFill> polygon_fills;  // the basemap's shared with the request
  std::vector<ProjectedPolygonFill> overlay_polygon_fills;
  std::vector<ProjectedPolygonFill> cover_polygon_fills;  // over the field (MapRenderRequest)
  std::vector<ProjectedPlaceLabel> place_labels;
  std::vector<ProjectedPointMarker> point_markers;
  std::vector<ProjectedPolyline> line_overlays;
  // The points of all line overlays, one after the other: one buffer for the thousands of basemap
  // lines of a map, shared by copies of the options (their lines point into it).
  std::shared_ptr<const std::vector<overlays::XYPoint>> line_points;
  // The basemap lines the first line overlays point into (the frame's shared copy).
  std::shared_ptr<const std::vector<ProjectedLineOverlay>> shared_lines;
  std::vector<ContourOverlay> contours;
  std::vector<BarbOverlay> barbs;
  std::vector<StreamlineOverlay> streamlines;
  std::optional<std::string> title;
  std::optional<std::string> subtitle_left;
  std::optional<std::string> subtitle_center;
  std::optional<std::string> subtitle_right;
  std::optional<ProjectedGridOpts> projected_grid;
  std::optional<std::vector<Rgba>> rgba_values;
  // The field's values as the request holds them (single precision), read by the triangle fill in
  // place of the value buffer when the preparation left that empty: widening a 3 km CONUS field to
  // doubles only to read it back costs more than copying it (every float is exact as a double).
  std::vector<float> field_values;
  RenderPresentation presentation;
  StaticPlotStyle plot_style = StaticPlotStyle::OperationalFast;
  ProductVisualMode visual_mode = ProductVisualMode::FilledMeteorology;
  std::optional<DomainFrame> domain_frame;
  ChromeScale chrome_scale;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Rgba background{255, 255, 255, 255};
  std::uint32_t supersample_factor = 1;
  bool show_colorbar = true;
  bool smooth_colorbar = false;
  bool sharpen = true;
  bool nearest_sampling = false;
  // The triangle fill also closes the cells between the grid's last and first column (a latitude/
  // longitude grid going once around the globe).
  bool fill_wraps_around = false;
};

// One usable flag and frame pixel per grid point (the form the overlay passes read).
using ProjectedPixel = overlays::ProjectedPixel;

LeveledColormap build_colormap(const ColorScale& scale, const ColormapBuildOptions& options);
bool is_contour_only(const MapRenderRequest& request);

// Everything before the image passes, under an explicit plot style.
// The large per-point buffers (the values the fill reads, as doubles) come from
// a pool the render threads share and go back to it when the prepared render is destroyed, so that
// successive renders reuse their memory instead of faulting in fresh pages. An inverse fill's
// latitudes and longitudes are read from the request in place: the request outlives its render.
struct PreparedRender {
  std::vector<double> values;
  std::size_t nx = 0;
  std::size_t ny = 0;
  RenderOpts opts;

  PreparedRender() = default;
  PreparedRender(PreparedRender&&) = default;
  PreparedRender& operator=(PreparedRender&&) = default;
  PreparedRender(const PreparedRender&) = default;
  PreparedRender& operator=(const PreparedRender&) = default;
  ~PreparedRender();
};
// Lets go of what the renderer keeps for the next maps once they are drawn: the frame builds kept
// process-wide for the next map over the same frame (inverse projection tables, a grid's projected
// points and pixels, the pixels' fill plan) that no map holds any more, and the spare buffers of finished
// renders. On a whole-globe grid each is megabytes to tens of megabytes, and a request over several domains
// would leave one domain's builds beside the next domain's, which cannot use them. Safe while other maps
// draw: what they hold stays.
void release_idle_render_memory();
// Lets go of the spare buffers of finished renders alone: the frame builds stay for later maps over
// the same frame, a later request's included.
void release_spare_render_buffers();

namespace render_detail {
// Whether triangle fills over a frame's shared projected pixels use their fill plan (on by default): tests
// draw both ways and compare.
void set_fill_plans(bool on);
// Whether linework replays its frame's plan (on by default): tests draw both ways and compare.
void set_line_plans(bool on);
}  // namespace render_detail

std::expected<PreparedRender, CorvaneRenderError> prepare_render(const MapRenderRequest& request,
                                                                 const RenderSettings& settings,
                                                                 RenderStateTiming& timing);

std::pair<RgbaImage, RenderImageTiming> render_to_image_profile(const std::vector<double>& values,
                                                                std::size_t nx, std::size_t ny,
                                                                const RenderOpts& opts);
std::pair<RgbaImage, RenderImageTiming> render_to_image_profile_inner(const std::vector<double>& values,
                                                                      std::size_t nx, std::size_t ny,
                                                                      const RenderOpts& opts);

LayerPassTimings draw_variable_layers(RgbaImage& canvas, const std::vector<double>& values, std::size_t ny,
                                      std::size_t nx, const RenderOpts& opts, FrameRect frame,
                                      const std::vector<ProjectedPixel>* projected,
                                      std::optional<DomainClipRect> domain_rect,
                                      std::optional<ClipRect> polygon_clip, Rgba background,
                                      std::uint32_t title_size = 3);

// The inverse-projected fill path, writing into a frame-sized fill layer. With `footprint` (a
// frame-sized mask), every pixel the grid covers is marked inside there, painted or not: a
// missing value inside the grid is a hole in the field, not the edge of its data. An empty
// `footprint` is made frame-sized and marked only when the grid covers part of the frame, and is
// left empty when it covers all of it or none.
void fill_inverse_projected(RgbaImage& layer, const ProjectedExtent& extent,
                            const std::vector<double>& values, std::size_t ny, std::size_t nx,
                            const InverseProjectedGrid& grid, const LeveledColormap& map, bool nearest,
                            ByteMask* footprint = nullptr);

// Separable Lanczos3 resample (vertical, then horizontal).
RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height);
// 3 x 3 sharpening on all four channels; the outermost rows and columns keep their pixels.
RgbaImage sharpen_image(const RgbaImage& image);

// 64-bit SipHash-1-3 under zero keys.
std::uint64_t siphash13(const std::uint8_t* data, std::size_t size);

// One bold line at scale 1, centred on the canvas with its top at `y` (a text wider than the canvas
// starts left of it and is clipped).
void draw_centered_text_line(RgbaImage& canvas, std::string_view text, std::int32_t y, Rgba color,
                             std::uint32_t step);

struct PngWriteOptions;
struct RenderPngTiming;

class NativeRenderer {
 public:
  std::expected<RgbaImage, CorvaneRenderError> render_image(const MapRenderRequest& request,
                                                            const RenderSettings& settings) const;
  // The PNG save driver under explicit settings (png.hpp).
  std::expected<RenderPngTiming, CorvaneRenderError> save_png_profile_with_options_and_style(
      const MapRenderRequest& request, const std::filesystem::path& path, const PngWriteOptions& options,
      const RenderSettings& settings) const;
};

}  // namespace corvane_render
