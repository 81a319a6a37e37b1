#pragma once
// Cutting a direct batch's prepared fields down to what the domain's maps can show, plus a margin
// of grid cells, once per batch before any recipe is drawn. Global latitude/longitude grids may be
// cut across the end of their longitude axis (a window that wraps the date line).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/grid.hpp"
#include "products/runtime/grid_crop.hpp"
#include "products/frame/domain_window.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/frame/render_settings.hpp"
#include "render/request.hpp"
#include "render/presentation.hpp"
#include "render/projected_map.hpp"

namespace corvane_products::direct {

// Columns x_start..x_end over rows y_start..y_end (half-open); a wrapped window takes the columns
// x_start..nx followed by 0..x_end. A periodic field kept all round the globe gets the wrapped window
// 0..nx followed by 0..1: once round and on to its first column again (the cut grid holds the cell
// across the seam, its last column a turn east of the first).
struct DirectCropWindow {
  bool wrapped = false;
  std::size_t x_start = 0;
  std::size_t x_end = 0;
  std::size_t y_start = 0;
  std::size_t y_end = 0;

  std::size_t width(std::size_t nx) const;
  std::size_t height() const { return y_end > y_start ? y_end - y_start : 0; }
  friend bool operator==(const DirectCropWindow&, const DirectCropWindow&) = default;
};

// The configured degrees (LaneSettings::geographic_crop_pad_degrees) when there are any, else 12
// (18 under vellum Lambert).
double direct_geographic_crop_pad_degrees(ProjectionPresentationVariant variant,
                                          std::optional<double> configured);

// The pad in cells for one field and whether its longitude axis is periodic.
struct DirectCropPad {
  std::size_t cells = 0;
  bool periodic = false;
};
// The pads come from `lane`: the plain pad, the geographic pad and the pad of a grid drawn by
// inverse projection.
DirectCropPad direct_crop_pad_for_field(const corvane_core::SelectedField2D& field, const BoundsBox& crop_bounds,
                                        const LaneSettings& lane = {});

// The window for a field, or none when the field stays as it is (empty grid, no point in bounds,
// or a window that covers the whole grid). Points flagged in `also` (one byte per grid point, when
// it has that many) count as inside the bounds too.
std::optional<DirectCropWindow> direct_crop_window(const corvane_core::SelectedField2D& field,
                                                   const BoundsBox& crop_bounds, const DirectCropPad& pad,
                                                   std::span<const std::uint8_t> also = {});

// The maps a field's cut must serve: the domain and the frame aspect of every map of the batch.
struct DirectFrameCover {
  BoundsBox domain;
  std::span<const double> aspects;
};

// One byte per grid point, set for the points that project into the frame of the field's map at
// any of the aspects, for a latitude/longitude grid drawn on the domain frame in a projection other
// than plate carree (whose crop bounds are its frame already); empty otherwise. Such a frame is
// padded to the canvas shape around the domain's projected box and reaches beyond the domain's
// latitude/longitude box, by tens of degrees of longitude near a pole.
std::vector<std::uint8_t> direct_frame_point_mask(const corvane_core::SelectedField2D& field,
                                                  const DirectFrameCover& cover, const FrameSettings& framing);

std::vector<float> crop_values_f32_for_direct(std::span<const float> values, std::size_t nx,
                                              const DirectCropWindow& window);

// The cuts already made by crop_direct_field for one set of crop bounds and frame cover: the fields of
// a file share one grid, whose window and cut coordinates (millions of points on a global grid cut
// once round the globe) are then found and made once and shared by every field on it. Keep one only
// while the bounds and cover stay the same.
class DirectCutGrids {
 public:
  struct Cut {
    corvane_core::LatLonGrid source;  // shares the coordinate arrays of the grid cut
    std::optional<GridProjection> native;
    DirectCropPad pad;
    std::optional<DirectCropWindow> window;
    corvane_core::LatLonGrid grid;  // the cut grid (empty without a window)
  };
  const Cut* find(const corvane_core::SelectedField2D& field) const;
  const Cut& add(Cut cut);

 private:
  std::vector<Cut> cuts_;
};

// The field cut to its window, longitudes of a wrapped global cut brought within 180 degrees of
// the bounds' centre. With a frame cover the window also holds every point in the maps' frames.
// With `cuts` a field on a grid cut before takes that cut's window and coordinates.
std::expected<corvane_core::SelectedField2D, corvane_core::CorvaneError> crop_direct_field(
    const corvane_core::SelectedField2D& field, const BoundsBox& crop_bounds,
    const std::optional<DirectFrameCover>& cover = std::nullopt,
    const LaneSettings& lane = {}, DirectCutGrids* cuts = nullptr);
std::expected<std::map<corvane_core::FieldSelector, corvane_core::SelectedField2D>,
              corvane_core::CorvaneError>
crop_direct_fields(const std::map<corvane_core::FieldSelector, corvane_core::SelectedField2D>& fields,
                   const BoundsBox& crop_bounds, const LaneSettings& lane = {});

// The frame of a map drawn on its grid's native frame (a projected grid in its own projection). The
// renderer frames such a map on the extent of the grid it is given, so after a domain crop the
// frame would follow the cut grid and the canvas-filling margin around it would stay white where
// the uncut grid has data. The direct lane fixes the frame from the uncut grid instead: the
// projected box of the grid points inside the domain (`core`), padded and widened to the canvas
// aspect, and crops the grid to cover every frame of the batch. The core is measured again on each
// map's own projected grid, so a projection that depends on the grid's latitudes (a Lambert origin
// taken from them) moves the frame with the grid.
struct DirectNativeFrame {
  corvane_render::ProjectedExtent core;
  double pad_fraction = 0.0;

  // The core padded by pad_fraction of its size, then widened (or heightened) to `aspect`.
  corvane_render::ProjectedExtent for_aspect(double aspect) const;
  // The box holding its frames at every one of the aspects (at least one).
  corvane_render::ProjectedExtent covering(std::span<const double> aspects) const;
};

// The projected box of the points inside the crop bounds, from a grid's projected coordinates (the
// `core` of its native frame); absent when no point is inside.
std::optional<corvane_render::ProjectedExtent> direct_native_frame_core(std::span<const double> x,
                                                                        std::span<const double> y,
                                                                        std::span<const float> lat,
                                                                        std::span<const float> lon,
                                                                        const BoundsBox& crop_bounds);

// The crop bounds hold none of the grid's points: the domain lies outside the model's grid, and
// drawing the grid uncut would show the whole grid under the domain's name.
struct DirectBoundsOutsideGrid {
  friend bool operator==(const DirectBoundsOutsideGrid&, const DirectBoundsOutsideGrid&) = default;
};
inline constexpr std::string_view kBoundsOutsideGridText = kDomainOutsideGridText;

// The window of a field drawn on its native frame that covers its frames at every given aspect plus
// `pad_cells` around them. Absent when the field is not drawn on its native frame, its grid cannot
// be projected, or the whole grid is needed; DirectBoundsOutsideGrid when no point lies inside the
// bounds.
std::expected<std::optional<GridCropWindow>, DirectBoundsOutsideGrid> direct_native_frame_window(
    const corvane_core::SelectedField2D& field, const BoundsBox& crop_bounds, std::span<const double> aspects,
    std::size_t pad_cells, const FrameSettings& framing);

// Columns col_lo..col_hi and rows row_lo..row_hi of a grid, ends included.
struct DirectGridBox {
  std::size_t col_lo = 0, col_hi = 0, row_lo = 0, row_hi = 0;
  friend bool operator==(const DirectGridBox&, const DirectGridBox&) = default;
};

// direct_native_frame_window and what its pass over the grid learnt on the way.
struct DirectNativeFramePlan {
  std::expected<std::optional<GridCropWindow>, DirectBoundsOutsideGrid> window = std::optional<GridCropWindow>{};
  // The box of the rows and columns holding the grid's points inside the crop bounds (absent when
  // none is, or the field is not drawn on its native frame).
  std::optional<DirectGridBox> inside;
  // Whether no coordinate is NaN (the grid then equals itself and every grid sharing its coordinate
  // arrays); absent when the grid was not looked at.
  std::optional<bool> no_nan;
};
DirectNativeFramePlan plan_direct_native_frame(const corvane_core::SelectedField2D& field,
                                               const BoundsBox& crop_bounds, std::span<const double> aspects,
                                               std::size_t pad_cells, const FrameSettings& framing);

// direct_native_frame_core for a grid the map builder places from a lattice (with these options),
// from the box of its rows and columns holding points inside the crop bounds; absent when the grid
// is not placed so.
std::optional<corvane_render::ProjectedExtent> direct_native_frame_core_on_lattice(
    std::span<const float> lat, std::span<const float> lon, const corvane_render::ProjectedMapOptions& options,
    const DirectGridBox& inside);

// Whether any point of the field's grid lies inside the bounds (any longitude when they span the
// globe). Stops at the first point found.
bool direct_field_meets_bounds(const corvane_core::SelectedField2D& field, const BoundsBox& bounds);

// Whether two fields lie on the same grid (size, native projection and every coordinate).
bool same_direct_grid(const corvane_core::SelectedField2D& a, const corvane_core::SelectedField2D& b);

// The field cut to a plain window (unchanged when the window is absent).
std::expected<corvane_core::SelectedField2D, corvane_core::CorvaneError> crop_direct_field_to_window(
    const corvane_core::SelectedField2D& field, const std::optional<GridCropWindow>& window);

// The frame the field's map shows for a domain, visual mode and canvas: the padded presentation
// frame at the aspect of the map area (in the plot style's layout), in the presentation's framing.
BoundsBox render_bounds_for_direct_field(const BoundsBox& domain, const corvane_core::SelectedField2D& field,
                                         std::uint8_t visual_mode, std::uint32_t width, std::uint32_t height,
                                         corvane_render::StaticPlotStyle plot_style,
                                         const PresentationSettings& presentation);

}  // namespace corvane_products::direct
