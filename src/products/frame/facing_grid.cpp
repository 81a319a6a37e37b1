#include "products/frame/facing_grid.hpp"

#include <cmath>

#include "render/projection.hpp"

namespace corvane_products {

namespace {

using corvane_render::wrap_longitude;

template <typename T>
std::vector<T> turned(std::span<const T> values, const FacingTurn& turn) {
  std::vector<T> out;
  if (turn.nx == 0 || turn.count > turn.nx || turn.start >= turn.count) return out;
  const std::size_t rows = values.size() / turn.nx;
  out.reserve(rows * turn.count);
  // The circle is the first `count` columns; a repeated meridian after them is left out.
  for (std::size_t j = 0; j < rows; ++j) {
    const T* row = values.data() + j * turn.nx;
    out.insert(out.end(), row + turn.start, row + turn.count);
    out.insert(out.end(), row, row + turn.start);
  }
  return out;
}

// The longitude the projection places at `lon` for a map centred on `centre`.
double about(double lon, double centre) { return centre + wrap_longitude(lon - centre); }

}  // namespace

std::optional<FacingTurn> facing_turn(const corvane_core::LatLonGrid& grid, const BoundsBox& box) {
  if (longitude_span(box) >= 359.0) return std::nullopt;
  const auto& lat = grid.lat_deg();
  const auto& lon = grid.lon_deg();
  const std::size_t nx = grid.nx();
  if (!rectilinear_latlon_mesh_for_inverse(lat, lon) || !latlon_grid_closes_circle(grid)) return std::nullopt;
  const double step = std::fabs(wrap_longitude(static_cast<double>(lon[1]) - lon[0]));
  const double cols = static_cast<double>(nx);
  // A grid from 0 to 360 inclusive holds its first meridian twice: the turn takes it once.
  const std::size_t count = std::fabs((cols - 1.0) * step - 360.0) < std::fabs(cols * step - 360.0) ? nx - 1 : nx;
  FacingTurn turn{nx, 0, count, centre_longitude(box)};
  if (!std::isfinite(turn.centre)) return std::nullopt;
  // Longitudes exactly opposite the centre come last: the projection places them on the east edge.
  double least = about(lon[0], turn.centre);
  for (std::size_t i = 1; i < count; ++i) {
    const double here = about(lon[i], turn.centre);
    if (here < least) {
      least = here;
      turn.start = i;
    }
  }
  if (turn.start == 0 && count == nx) {
    bool same = true;
    for (std::size_t k = 0; same && k < lon.size(); ++k)
      same = lon[k] == static_cast<float>(about(lon[k], turn.centre));
    if (same) return std::nullopt;
  }
  return turn;
}

std::expected<corvane_core::LatLonGrid, corvane_core::CorvaneError> turn_grid(const corvane_core::LatLonGrid& grid,
                                                                             const FacingTurn& turn) {
  auto lat = turned<float>(grid.lat_deg(), turn);
  auto lon = turned<float>(grid.lon_deg(), turn);
  for (float& value : lon) value = static_cast<float>(about(value, turn.centre));
  return corvane_core::LatLonGrid::create(turn.count, grid.ny(), std::move(lat), std::move(lon));
}

std::vector<double> turn_values(std::span<const double> values, const FacingTurn& turn) {
  return turned<double>(values, turn);
}

}  // namespace corvane_products
