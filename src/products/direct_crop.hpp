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
#include <vector>

#include "core/grid.hpp"
#include "products/presentation_frame.hpp"

namespace corvane_products::direct {

// Columns x_start..x_end over rows y_start..y_end (half-open); a wrapped window takes the columns
// x_start..nx followed by 0..x_end.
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

// CORVANE_DOMAIN_CROP_PAD_CELLS (default 6) and CORVANE_INVERSE_RASTER_CROP_PAD_CELLS (default
// 1000, also for 0): unsigned decimals with an optional leading "+", nothing around them.
std::size_t direct_domain_crop_pad_cells();
std::size_t direct_inverse_raster_crop_pad_cells();
// CORVANE_GEOGRAPHIC_DOMAIN_CROP_PAD_DEG when finite and positive, else 12 (18 under vellum Lambert).
double direct_geographic_crop_pad_degrees(ProjectionPresentationVariant variant);

// The pad in cells for one field and whether its longitude axis is periodic.
struct DirectCropPad {
  std::size_t cells = 0;
  bool periodic = false;
};
DirectCropPad direct_crop_pad_for_field(const corvane_core::SelectedField2D& field,
                                        const BoundsBox& crop_bounds);

// The window for a field, or none when the field stays as it is (empty grid, no point in bounds,
// or a window that covers the whole grid).
std::optional<DirectCropWindow> direct_crop_window(const corvane_core::SelectedField2D& field,
                                                   const BoundsBox& crop_bounds, const DirectCropPad& pad);

std::vector<float> crop_values_f32_for_direct(std::span<const float> values, std::size_t nx,
                                              const DirectCropWindow& window);

// The field cut to its window, longitudes of a wrapped global cut brought within 180 degrees of
// the bounds' centre.
std::expected<corvane_core::SelectedField2D, corvane_core::CorvaneError> crop_direct_field(
    const corvane_core::SelectedField2D& field, const BoundsBox& crop_bounds);
std::expected<std::map<corvane_core::FieldSelector, corvane_core::SelectedField2D>,
              corvane_core::CorvaneError>
crop_direct_fields(const std::map<corvane_core::FieldSelector, corvane_core::SelectedField2D>& fields,
                   const BoundsBox& crop_bounds);

// The frame the field's map shows for a domain, visual mode and canvas: the padded presentation
// frame at the aspect of the map area.
BoundsBox render_bounds_for_direct_field(const BoundsBox& domain, const corvane_core::SelectedField2D& field,
                                         std::uint8_t visual_mode, std::uint32_t width, std::uint32_t height);

}  // namespace corvane_products::direct
