/*
 * Finds the rows and columns of a grid that a geographic box touches and widens them to a
 * half-open crop window. DomainPointTest reduces the box's longitudes once, domain_cells scans the
 * grid with it, and padded_domain_window adds the margin. An empty result differs between them: no
 * point inside from domain_cells, nothing to cut from padded_domain_window.
 */
#include "products/frame/domain_window.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace corvane_products {

// The whole-circle flag is taken from the bounds as given, because reducing loses it: 0 and 360
// both become 0.
DomainPointTest::DomainPointTest(const BoundsBox& box)
    : west_(normalized_longitude(box.west)),
      east_(normalized_longitude(box.east)),
      south_(box.south),
      north_(box.north),
      whole_circle_(longitude_span(box) >= 359.0) {
  // A bound that is not a number leaves nothing inside (no comparison with it holds).
  if (std::isnan(box.west) || std::isnan(box.east)) {
    // NaN latitudes already fail the first check of the point test, so longitudes are never
    // compared.
    west_ = east_ = south_ = north_ = std::nan("");
    whole_circle_ = false;
  }
}

// `columns` is only ever set to 1, not cleared, so the caller passes it zeroed. It shows gaps the
// cell range hides: on a 1-degree grid from 0 to 359, a box from -10 to 10 gives columns 0 to 359.
std::optional<DomainCells> domain_cells(const corvane_core::LatLonGrid& grid, const BoundsBox& box,
                                        std::span<const std::uint8_t> also, std::span<std::uint8_t> columns) {
  const std::size_t nx = grid.nx(), ny = grid.ny();
  const auto& lat = grid.lat_deg();
  const auto& lon = grid.lon_deg();
  if (nx == 0 || ny == 0 || lat.size() < nx * ny || lon.size() < nx * ny) return std::nullopt;
  const DomainPointTest inside(box);
  const bool flagged = also.size() == nx * ny;
  const bool mark = columns.size() == nx;
  // The low ends start past the grid so that the first hit replaces them.
  DomainCells cells{nx, 0, ny, 0};
  bool any = false;
  for (std::size_t j = 0; j < ny; ++j) {
    const std::size_t row = j * nx;
    bool row_any = false;
    for (std::size_t i = 0; i < nx; ++i) {
      if (!(flagged && also[row + i]) && !inside(lat[row + i], lon[row + i])) continue;
      row_any = true;
      cells.col_lo = std::min(cells.col_lo, i);
      cells.col_hi = std::max(cells.col_hi, i);
      if (mark) columns[i] = 1;
    }
    if (!row_any) continue;
    any = true;
    cells.row_lo = std::min(cells.row_lo, j);
    cells.row_hi = j;
  }
  if (!any) return std::nullopt;
  return cells;
}

std::string domain_outside_grid_text(std::string_view domain_slug, corvane_core::ModelId model) {
  return fmt::format("{} (domain {}, model {})", kDomainOutsideGridText, domain_slug, corvane_core::slug(model));
}

// With nx 100, pad 6 and columns 3 to 95, the window is 0 to 100; columns 20 to 50 give 14 to 57.
// Comparing before subtracting, and capping the pad inside the test, keeps the unsigned sums from
// wrapping.
std::optional<GridCropWindow> padded_domain_window(const DomainCells& cells, std::size_t pad, std::size_t nx,
                                                   std::size_t ny) {
  GridCropWindow window;
  window.x_start = cells.col_lo > pad ? cells.col_lo - pad : 0;
  window.x_end = cells.col_hi + 1 + std::min(pad, nx) < nx ? cells.col_hi + 1 + pad : nx;
  window.y_start = cells.row_lo > pad ? cells.row_lo - pad : 0;
  window.y_end = cells.row_hi + 1 + std::min(pad, ny) < ny ? cells.row_hi + 1 + pad : ny;
  if (window.x_start == 0 && window.y_start == 0 && window.x_end == nx && window.y_end == ny) return std::nullopt;
  return window;
}

std::expected<std::optional<GridCropWindow>, DomainOutsideGrid> domain_window(const corvane_core::LatLonGrid& grid,
                                                                               const BoundsBox& box, std::size_t pad) {
  // The lambda selects the template overload; passing the number itself would call this function
  // again.
  return domain_window(grid, box, [pad] { return pad; });
}

}  // namespace corvane_products
