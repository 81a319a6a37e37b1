#pragma once
// The one domain window every lane cuts a grid to: which grid points a domain's box holds, and the
// rows and columns around them. Longitudes are wrapped here and nowhere else:
//
//   - a box whose longitude span (longitude_span: |east - west| when that is 359 degrees or more, in
//     either order, else the way east from west to east) is 359 degrees or more is the whole circle
//     ([-180, 180], [0, 360], [180, -180], [-170, 190], [0, -0.5]);
//   - otherwise both ends are reduced to (-180, 180], and a box whose reduced east lies west of its
//     reduced west crosses the date line ([150, -150] and [150, 210] are the same box).
//
// Latitudes are taken as given; a point with a non-finite latitude or longitude is in no box, nor is
// any point in a box with a bound that is not a number. Any finite longitudes are accepted (a
// domain's bounds have no range): the test is a remainder, so no value makes it loop, and the scan
// visits each grid point once and allocates nothing per point.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/grid.hpp"
#include "core/ids.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/runtime/grid_crop.hpp"

namespace corvane_products {

// Whether a point lies in a box (see above).
class DomainPointTest {
 public:
  explicit DomainPointTest(const BoundsBox& box);
  bool operator()(double lat, double lon) const {
    if (!std::isfinite(lat) || !std::isfinite(lon) || !(lat >= south_ && lat <= north_)) return false;
    if (whole_circle_) return true;
    // Most grids already hold reduced longitudes; the remainder is taken only for the others.
    const double l = lon > -180.0 && lon <= 180.0 ? lon : normalized_longitude(lon);
    return west_ <= east_ ? (l >= west_ && l <= east_) : (l >= west_ || l <= east_);
  }
  bool whole_circle() const { return whole_circle_; }

 private:
  double west_, east_, south_, north_;
  bool whole_circle_;
};

// The rows and columns of a grid's points inside a box, ends included.
struct DomainCells {
  std::size_t col_lo = 0, col_hi = 0, row_lo = 0, row_hi = 0;
  friend bool operator==(const DomainCells&, const DomainCells&) = default;
};

// The cells of the points inside the box, none when no point is. Points flagged in `also` (one byte
// per grid point, when it has that many) count as inside too; `columns`, when it has nx bytes, gets
// 1 for every column holding such a point.
std::optional<DomainCells> domain_cells(const corvane_core::LatLonGrid& grid, const BoundsBox& box,
                                        std::span<const std::uint8_t> also = {},
                                        std::span<std::uint8_t> columns = {});

// The box holds no point of the model's grid: drawing the grid uncut would show the whole grid
// under the domain's name.
struct DomainOutsideGrid {
  friend bool operator==(const DomainOutsideGrid&, const DomainOutsideGrid&) = default;
};
inline constexpr std::string_view kDomainOutsideGridText =
    "requested geographic bounds crop does not intersect the model grid";
// The one-line blocker every lane gives such a domain's maps, naming the domain and the model.
std::string domain_outside_grid_text(std::string_view domain_slug, corvane_core::ModelId model);

// The window of the points inside the box plus `pad` cells on every side, within the grid; none
// when that covers the whole grid. The pad is asked for only when the box leaves some of the grid
// out.
template <std::invocable Pad>
std::expected<std::optional<GridCropWindow>, DomainOutsideGrid> domain_window(const corvane_core::LatLonGrid& grid,
                                                                               const BoundsBox& box, Pad&& pad);
std::expected<std::optional<GridCropWindow>, DomainOutsideGrid> domain_window(const corvane_core::LatLonGrid& grid,
                                                                               const BoundsBox& box, std::size_t pad);

// The cells plus `pad` on every side, within an nx by ny grid; none when that covers the grid.
std::optional<GridCropWindow> padded_domain_window(const DomainCells& cells, std::size_t pad, std::size_t nx,
                                                   std::size_t ny);

template <std::invocable Pad>
std::expected<std::optional<GridCropWindow>, DomainOutsideGrid> domain_window(const corvane_core::LatLonGrid& grid,
                                                                               const BoundsBox& box, Pad&& pad) {
  const auto cells = domain_cells(grid, box);
  if (!cells) return std::unexpected(DomainOutsideGrid{});
  const std::size_t nx = grid.nx(), ny = grid.ny();
  if (cells->col_lo == 0 && cells->row_lo == 0 && cells->col_hi + 1 == nx && cells->row_hi + 1 == ny)
    return std::optional<GridCropWindow>{};
  return padded_domain_window(*cells, static_cast<std::size_t>(pad()), nx, ny);
}

}  // namespace corvane_products
