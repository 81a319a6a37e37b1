#pragma once
// Overlays drawn over the field by the layer pass: wind barbs, streamlines, and contour lines with
// their labels and H/L extrema.
//
// The passes take what they need of a render as plain values: the map frame on the canvas, the
// projected pixel of every grid point (empty when the grid is drawn stretched over the frame), the
// active mask as a test on frame pixels, and for streamlines the placement of a fractional grid
// position on the canvas. They never fail: anything that cannot be placed is simply not drawn.

#include <array>
#include <cstdint>
#include <string_view>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "render/draw.hpp"
#include "render/projection.hpp"
#include "render/text.hpp"
#include "render/xy.hpp"

namespace corvane_render::overlays {

// The map frame on the canvas.
struct LayerFrame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

// Position of one grid point in frame pixels (x right, y down); unusable points count as missing.
struct ProjectedPixel {
  bool usable = false;
  // The pixel centres a usable point can reach (the triangle fill's spans, fill_cells.hpp), kept in
  // the bytes the alignment of x leaves free, by the frame's composition for its cached pixels:
  // the lowest column and row, and whether the highest is one below it (bit 0 for the column, bit 1
  // for the row; otherwise it is the same). Read only where the composition says it set them.
  std::uint8_t span_below = 0;
  std::int16_t span_x = 0, span_y = 0;
  double x = 0.0;
  double y = 0.0;

  ProjectedPixel() = default;
  constexpr ProjectedPixel(bool usable_, double x_, double y_) : usable(usable_), x(x_), y(y_) {}
};
static_assert(sizeof(ProjectedPixel) == 24);

// Whether a point has a position at all: usable inside the frame, or just outside it within the
// projection's margin (not usable, but its position is kept). Contour lines use such points so a
// line runs to the frame edge through the outermost cells instead of stopping a cell short; the
// strokes are clipped to the frame. A point without a position is left at (0, 0), which is inside
// the frame, so an unusable point there has none.
inline bool has_position(const ProjectedPixel& p) {
  return p.usable || p.x != 0.0 || p.y != 0.0;
}

// True when a frame pixel lies inside the active mask; empty when no mask is active.
using MaskTest = std::function<bool(double x, double y)>;
// Canvas position of a fractional grid position (column gx, row gy); none when it cannot be placed.
using GridToCanvas = std::function<std::optional<std::pair<double, double>>(double gx, double gy)>;

struct BarbOverlay {
  std::span<const double> u;  // eastward (right on the frame when no north is given)
  std::span<const double> v;  // northward (up on the frame when no north is given)
  std::size_t nx = 0;
  std::size_t ny = 0;
  std::size_t stride_x = 1;  // 0 behaves as 1
  std::size_t stride_y = 1;
  double length_px = 20.0;
  Rgba color{0, 0, 0, 255};
  std::uint32_t width = 1;
  // Geographic north at each station, one entry per station in row-major station order (station
  // (row, col) at index (row / stride_y) * ceil(nx / stride_x) + col / stride_x): the step on the
  // projected plane (x east-ish, y up) of a short move north. A station whose entry is missing or
  // not finite gets no barb. Frame pixels per projected unit turn it into a canvas direction; u and
  // v are turned with it. Empty: u and v are drawn along the canvas axes.
  std::span<const double> north_x;
  std::span<const double> north_y;
  double pixels_per_unit_x = 1.0;
  double pixels_per_unit_y = 1.0;
};

// The step of a short move north from each barb station on the projected plane (see
// `BarbOverlay::north_x`), from the projection itself: NaN where the station or its step north
// cannot be projected (a pole, a missing coordinate).
// The lattice may start at (first_col, first_row) instead of the grid's corner (streamline starts).
void station_north_steps(const ProjectionProjector& projector, std::span<const float> lat,
                         std::span<const float> lon, std::size_t nx, std::size_t ny, std::size_t stride_x,
                         std::size_t stride_y, std::vector<double>& north_x, std::vector<double>& north_y,
                         std::size_t first_col = 0, std::size_t first_row = 0);

// Barbs at every stride-th grid point: a calm disc below 2.5, else a shaft into the wind with
// pennants (50), full barbs (10) and a half barb (5) on the normal's side, speed rounded to 5 in
// the arrays' own units, at most 40 of them (2000 in pennants) however large the speed. Barbs nearer
// the frame edge than their own size are left out.
void draw_barbs(CanvasRef canvas, const LayerFrame& frame, const BarbOverlay& overlay,
                std::span<const ProjectedPixel> pixels, const MaskTest& mask);

struct StreamlineOverlay {
  std::span<const double> u;
  std::span<const double> v;
  std::size_t nx = 0;
  std::size_t ny = 0;
  std::size_t stride_x = 1;  // start-point spacing in columns and rows; 0 behaves as 1
  std::size_t stride_y = 1;
  std::size_t max_steps = 0;  // per direction
  double step_length = 0.0;   // grid units
  double min_speed = 0.0;
  Rgba color{0, 0, 0, 255};
  std::uint32_t width = 1;
  // Geographic north at each start point, as for barbs (`BarbOverlay::north_x`), over the start
  // lattice of `draw_streamlines` (first column stride_x / 2, first row stride_y / 2). Empty: u and
  // v step along the grid's axes.
  std::span<const double> north_x;
  std::span<const double> north_y;
  double pixels_per_unit_x = 1.0;
  double pixels_per_unit_y = 1.0;
};

// The grid positions a trace from (gx, gy) steps through (the start excluded), forward (+1) or
// backward (-1), until the wind is missing or weak, the grid edge is reached, a position cannot be
// placed or max_steps is used up. Given the canvas's unit north at the start (x right, y down),
// u and v are turned to it and each step is taken back to the grid through the grid's own placement
// around the start (a trace is short: north turns by a fraction of a degree along it).
std::vector<std::pair<double, double>> trace_streamline(
    const StreamlineOverlay& overlay, const GridToCanvas& to_canvas, double gx, double gy, double direction,
    std::optional<std::pair<double, double>> canvas_north = std::nullopt);

// One trace from (gx, gy), forward (+1) or backward (-1) along the bilinearly interpolated wind.
// The row step follows the grid's own orientation on the canvas: a northward wind moves the trace up
// the map whether row 0 is the southern or the northern edge.
void draw_streamline_direction(CanvasRef canvas, const LayerFrame& frame, const StreamlineOverlay& overlay,
                               const GridToCanvas& to_canvas, const MaskTest& mask, double gx, double gy,
                               double direction,
                               std::optional<std::pair<double, double>> canvas_north = std::nullopt);

// Traces from a lattice of start points, both ways.
void draw_streamlines(CanvasRef canvas, const LayerFrame& frame, const StreamlineOverlay& overlay,
                      const GridToCanvas& to_canvas, const MaskTest& mask);

// ---- Contour lines, labels and extrema ----

enum class ContourPattern : std::uint8_t { Solid, Dashed };

struct ContourOverlay {
  std::span<const double> values;  // nx * ny, row-major, same grid as the field
  std::size_t nx = 0;
  std::size_t ny = 0;
  std::span<const double> levels;  // in the order given
  Rgba color{0, 0, 0, 255};
  std::uint32_t width = 1;
  bool labels = false;
  bool show_extrema = false;
  ContourPattern pattern = ContourPattern::Solid;
  std::optional<std::size_t> major_every;  // 0 behaves as unset
  std::optional<std::uint32_t> major_width;
};

// Up to four crossing points of one cell with one level, in frame pixels, in edge order.
struct CellCrossing {
  std::array<std::pair<double, double>, 4> points{};
  std::size_t count = 0;
};

// The crossing of level z with the cell whose first corner is `cell` (row * nx + column): edges
// P0->P1, P1->P2, P2->P3, P3->P0; a corner exactly at z crosses on both its edges. Cells with an
// unusable or torn projected corner have none.
std::optional<CellCrossing> contour_cell_intersections(const LayerFrame& frame, const ContourOverlay& overlay,
                                                       std::span<const ProjectedPixel> pixels,
                                                       std::size_t cell, double z);

// One segment, solid or dashed; dashes keep their phase along the segment's direction, so collinear
// pieces of one line continue one pattern.
void draw_contour_stroke(CanvasRef canvas, Rgba color, std::uint32_t width, bool dashed, double x0, double y0,
                         double x1, double y1);

struct PendingLabel {
  std::string text;
  std::int32_t x = 0;
  std::int32_t y = 0;
  Rgba color;
  Rgba halo;
  std::uint32_t halo_radius = 0;
  std::uint32_t step = 1;
  float scale = 1.0f;
  bool bold = false;
};

struct LabelBox {
  std::int32_t x0, x1, y0, y1;  // inclusive
};

// Labels of all contour overlays of one render compete for the same boxes; first placed wins.
struct ContourLabelPlacer {
  std::vector<LabelBox> placed;
  std::vector<PendingLabel> pending;
  void push(PendingLabel label) { pending.push_back(std::move(label)); }
};

struct LevelLabelState {
  std::vector<std::pair<double, double>> midpoints;
  std::size_t max_labels = 1;
  double min_distance_sq = 0.0;
  bool labels = false;
};

// Offers the segment a->b (frame pixels) of level index k for a label; records at most one.
void maybe_place_contour_label(const LayerFrame& frame, const ContourOverlay& overlay,
                               std::size_t level_index, LevelLabelState& state, ContourLabelPlacer& placer,
                               double z, std::pair<double, double> a, std::pair<double, double> b);

struct ExtremumCandidate {
  std::size_t row = 0;
  std::size_t col = 0;
  double raw = 0.0;
  double smoothed = 0.0;
  std::int32_t x = 0;  // canvas pixels
  std::int32_t y = 0;
};

// The strongest maxima (descending) or minima (ascending) that keep their distance: 2 or 3 of them
// depending on the frame area.
std::vector<ExtremumCandidate> select_extrema_labels(std::vector<ExtremumCandidate> candidates, bool maximum,
                                                     std::uint32_t frame_w, std::uint32_t frame_h);

// "H" or "L" over the value, both with a white halo, centred on (x, y).
void draw_extrema_marker(CanvasRef canvas, std::uint32_t step, std::string_view letter, std::int32_t x,
                         std::int32_t y, Rgba color, double value);

// Three passes of an 11 x 11 mean of the finite values; points within 5 of an edge keep theirs.
std::vector<double> smooth_for_extrema(std::span<const double> values, std::size_t nx, std::size_t ny);

// The whole contour pass: lines of every overlay level by level, then the labels, then the extrema
// (with `title_size` as the markers' text size step).
void draw_contour_overlays(CanvasRef canvas, const LayerFrame& frame,
                           std::span<const ContourOverlay> overlays, std::span<const ProjectedPixel> pixels,
                           const MaskTest& mask, std::uint32_t title_size);

// ---- Lines, point markers and place labels in projected coordinates ----

// The projected extent shown by the frame (x to the right, y upward).
struct ProjectedExtentMap {
  double x_min = 0.0, x_max = 0.0, y_min = 0.0, y_max = 0.0;
};

// The request's point form: a basemap line is drawn from the points it is kept in, never copied.
using XYPoint = XY;

// Frame-local pixel of a projected point, when it lies inside the frame's slack window (a tenth of
// the frame beyond each edge); none for points outside it and for a degenerate extent.
std::optional<std::pair<double, double>> frame_pixel_in_slack(const ProjectedExtentMap& extent,
                                                              const LayerFrame& frame, double x, double y);

// A polyline with its drawn colour and width already resolved by the linework style of its role.
struct StyledLine {
  std::span<const XYPoint> points;
  Rgba color;
  std::uint32_t width = 1;
};

// Runs of consecutive accepted points, broken where a point leaves the slack window or the mask,
// collected for all lines first and then drawn segment by segment. Runs of one point draw nothing.
void draw_line_overlays(CanvasRef canvas, const LayerFrame& frame, const ProjectedExtentMap& extent,
                        std::span<const StyledLine> lines, const MaskTest& mask);

// The blends draw_line_overlays makes on a canvas of this size, recorded once: they depend on the
// canvas size, the frame, the extent, the styled lines and the mask, never on the pixels below, so
// a map replaying them over its own canvas gets the bytes drawing the lines would give (as long as
// its mask is the one planned with). Held in bands of rows (band k: rows 64 k .. 64 k + 63), each
// band's blends in drawing order.
struct LinePlan {
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::vector<PixelBlend> blends;
  std::vector<std::size_t> band_start;  // band k's blends: [band_start[k], band_start[k + 1])
};

// None when the lines would make more than `max_blends` blends (or the canvas is too large to index
// with 32 bits): those are drawn directly.
std::optional<LinePlan> plan_line_overlays(std::uint32_t canvas_width, std::uint32_t canvas_height,
                                           const LayerFrame& frame, const ProjectedExtentMap& extent,
                                           std::span<const StyledLine> lines, const MaskTest& mask,
                                           std::size_t max_blends);

// Lays a plan's blends over a canvas of the plan's size (any other canvas is left as it is).
void replay_line_plan(CanvasRef canvas, const LinePlan& plan);

struct PointMarker {
  double x = 0.0, y = 0.0;  // projected
  Rgba color;
  std::uint32_t radius = 1;  // 0 behaves as 1
  std::uint32_t width = 1;   // 0 behaves as 1
  std::uint8_t shape = 0;    // 0 circle, 1 plus, otherwise a diagonal cross
};

void draw_point_markers(CanvasRef canvas, const LayerFrame& frame, const ProjectedExtentMap& extent,
                        std::span<const PointMarker> markers, const MaskTest& mask);

struct PlaceLabel {
  std::optional<std::string> text;
  double x = 0.0, y = 0.0;          // projected anchor
  std::uint32_t marker_radius = 0;  // 0: no marker
  Rgba marker_fill;
  Rgba marker_outline;
  std::uint32_t marker_outline_width = 0;
  Rgba text_color{0, 0, 0, 255};
  Rgba halo_color{255, 255, 255, 255};
  std::uint32_t halo_radius = 0;
  std::uint32_t text_size = 1;  // 0 behaves as 1
  std::int32_t offset_x = 0, offset_y = 0;
  std::uint8_t anchor = 0;  // 0 centre, 1 left, 2 right, 3 above, 4 below, 5-8 the corners
  bool bold = false;
  std::uint8_t emphasis = 0;  // 0, 1 or 2: progressively smaller and lighter
};

// Inclusive canvas rectangle the labels must stay inside.
struct LabelArea {
  std::int64_t left = 0, right = 0, top = 0, bottom = 0;
};

// Place labels: marker disc and ring, then the name (shortened with "..." to the label area, pushed
// inside it) over its halo. `crop` is the crop rectangle on the canvas when one applies, else the
// frame is the area.
void draw_place_labels(CanvasRef canvas, const LayerFrame& frame, const ProjectedExtentMap& extent,
                       std::span<const PlaceLabel> labels, const MaskTest& mask,
                       std::optional<LabelArea> crop);

}  // namespace corvane_render::overlays
