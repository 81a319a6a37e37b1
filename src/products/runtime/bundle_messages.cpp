/*
 * Finds GRIB messages by their product numbers and unpacks their values so that values, latitudes
 * and longitudes share one row and column order. Scan direction is undone first and each row is
 * then rotated, because the rotations are worked out from longitudes already turned north-up.
 * RowAligner keeps those rotations per grid behind a mutex, so unpacking many messages of one grid
 * places it once. A surface decode can hand its rotations to the same aligner before the fields
 * are unpacked. When a grid cannot be placed, an empty rotation list stands for it and its rows
 * keep their order.
 */
#include "products/runtime/bundle_messages.hpp"

#include <algorithm>
#include <cmath>

#include "grib/grid.hpp"
#include "grib/unpack.hpp"
#include "io/extract.hpp"

namespace corvane_products {
namespace {

namespace grib = fieldcodec::grib2;
using grib::grid::GridDefinition;

// A mask, because the scanning-mode byte holds other flags as well.
constexpr std::uint8_t kScanSouthToNorth = 0x40;

// Takes off one turn at most: 359.75 becomes -0.25, and values at or below 180, negative ones
// included, pass unchanged.
double fold(double lon) {
  return lon > 180.0 ? lon - 360.0 : lon;
}

// Rotation of each row: one past the first decreasing step of the folded longitudes, 0 for none.
std::vector<std::uint32_t> row_shifts(std::span<const double> lon, std::size_t nx, std::size_t ny) {
  // The caller must have checked that lon holds nx * ny values; nothing below tests it. For a row
  // 0, 90, 180, 270 the folded values are 0, 90, 180, -90, the first decrease is after index 2,
  // and the shift is 3, which brings 270 to the front.
  std::vector<std::uint32_t> shifts(ny, 0);
  if (nx < 2) return shifts;
  for (std::size_t r = 0; r < ny; ++r) {
    const double* row = lon.data() + r * nx;
    for (std::size_t i = 0; i + 1 < nx; ++i) {
      if (fold(row[i]) > fold(row[i + 1])) {
        shifts[r] = static_cast<std::uint32_t>(i + 1);
        break;
      }
    }
  }
  return shifts;
}

// The row count comes from shifts, so values must hold at least shifts.size() * nx entries; an
// empty list changes nothing.
void rotate_rows(std::vector<double>& values, std::size_t nx, std::span<const std::uint32_t> shifts) {
  for (std::size_t r = 0; r < shifts.size(); ++r) {
    if (shifts[r] == 0) continue;
    auto row = values.begin() + static_cast<std::ptrdiff_t>(r * nx);
    std::rotate(row, row + shifts[r], row + static_cast<std::ptrdiff_t>(nx));
  }
}

// Latitudes and longitudes north-up, or empty lists for a grid the decoder cannot place.
grib::grid::LatLon north_up_latlon(const GridDefinition& grid) {
  auto ll = grib::grid::grid_latlon(grid);
  if ((grid.scanning_mode & kScanSouthToNorth) != 0) {
    grib::unpack::flip_rows(ll.lat, grid.ni, grid.nj);
    grib::unpack::flip_rows(ll.lon, grid.ni, grid.nj);
  }
  return ll;
}

}  // namespace

bool MessageSelector::matches(const Grib2Message& m) const {
  if (m.discipline != discipline || m.product.parameter_category != category ||
      m.product.parameter_number != number || m.product.first_surface_type != surface_type) {
    return false;
  }
  // The bound is strict: a selector value of 2.0 accepts 2.2 but not 2.25. A value of 0 is still
  // compared; only an absent one accepts any level.
  return !value || std::abs(m.product.first_surface_value - *value) < 0.25;
}

std::expected<const Grib2Message*, RuntimeError> find_message(std::span<const Grib2Message> messages,
                                                              const MessageSelector& selector) {
  for (const auto& m : messages) {
    // The pointer refers into the caller's span and lasts only as long as those messages do.
    if (selector.matches(m)) return &m;
  }
  return std::unexpected(RuntimeError::text("missing GRIB message for requested candidates"));
}

const Grib2Message* find_message_value_then_any(std::span<const Grib2Message> messages,
                                                MessageSelector selector) {
  if (auto found = find_message(messages, selector)) return *found;
  // The selector was passed by value, so clearing its level leaves the caller's untouched.
  selector.value.reset();
  if (auto found = find_message(messages, selector)) return *found;
  return nullptr;
}

std::shared_ptr<const std::vector<std::uint32_t>> RowAligner::shifts_for(const GridDefinition& grid) {
  // Computed under the lock: the threads of one decode wait for the one computation of a grid
  // instead of each repeating it.
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.grid == grid) return e.shifts;
  }
  const std::size_t nx = grid.ni, ny = grid.nj;
  std::vector<std::uint32_t> shifts;
  if (nx != 0 && ny != 0) {
    auto ll = north_up_latlon(grid);
    if (ll.lon.size() == nx * ny) shifts = row_shifts(ll.lon, nx, ny);
  }
  auto shared = std::make_shared<const std::vector<std::uint32_t>>(std::move(shifts));
  // An empty list is stored too, so a grid that could not be placed is not tried again. Sharing
  // ownership lets callers read the list after the lock is released, even while entries_ grows.
  entries_.push_back({grid, shared});
  return shared;
}

std::expected<std::vector<double>, RuntimeError> RowAligner::unpack(const Grib2Message& message) {
  auto values = grib::unpack::unpack_message(message);
  if (!values) return std::unexpected(RuntimeError::text(values.error().message()));
  const std::size_t nx = message.grid.ni, ny = message.grid.nj;
  if ((message.grid.scanning_mode & kScanSouthToNorth) != 0) grib::unpack::flip_rows(*values, nx, ny);
  if (nx != 0 && ny != 0 && values->size() == nx * ny) {
    const auto shifts = shifts_for(message.grid);
    // A size other than ny means the grid has no rotations, and the values stay north-up but
    // unrotated.
    if (shifts->size() == ny) rotate_rows(*values, nx, *shifts);
  }
  return std::move(*values);
}

std::expected<std::size_t, RuntimeError> RowAligner::unpack_into(
    const Grib2Message& message, std::span<double> out, const std::optional<GridCropWindow>& window) {
  auto values = grib::unpack::unpack_message(message);
  if (!values) return std::unexpected(RuntimeError::text(values.error().message()));
  const std::size_t nx = message.grid.ni, ny = message.grid.nj;
  if (nx == 0 || ny == 0 || values->size() != nx * ny) {
    // Nothing to align by: the values as they come (cut when asked), as the general road does.
    std::vector<double> plain = std::move(*values);
    if ((message.grid.scanning_mode & kScanSouthToNorth) != 0) grib::unpack::flip_rows(plain, nx, ny);
    if (window) plain = crop_2d_values(plain, nx, *window);
    // On a size mismatch out is left untouched, and the returned count tells the caller so.
    if (plain.size() == out.size()) std::copy(plain.begin(), plain.end(), out.begin());
    return plain.size();
  }
  const auto shifts = shifts_for(message.grid);
  const bool flip = (message.grid.scanning_mode & kScanSouthToNorth) != 0;
  // Window edges are clamped to the grid, and an inverted or outlying window gives a width or
  // height of 0 rather than wrapping below zero.
  const std::size_t x0 = window ? std::min(window->x_start, nx) : 0;
  const std::size_t x1 = window ? std::min(window->x_end, nx) : nx;
  const std::size_t y0 = window ? std::min(window->y_start, ny) : 0;
  const std::size_t y1 = window ? std::min(window->y_end, ny) : ny;
  const std::size_t width = x1 > x0 ? x1 - x0 : 0;
  const std::size_t height = y1 > y0 ? y1 - y0 : 0;
  // Checked before any write, since the loop below advances dst without testing bounds.
  if (width * height != out.size()) return width * height;
  const double* src = values->data();
  double* dst = out.data();
  for (std::size_t r = y0; r < y1; ++r) {
    // Output row r is file row ny-1-r when rows run south to north; its value at column c is the
    // file row's value at (c + shift) mod nx.
    const double* row = src + (flip ? ny - 1 - r : r) * nx;
    // Indexed by the output row, not the file row, because the shifts were computed after the
    // flip.
    const std::size_t shift = shifts->size() == ny ? (*shifts)[r] : 0;
    // Copies in runs that stop at the end of the file row, at most two per row. With nx 4, shift 3
    // and no window, the first run copies column 3 and the second starts at column 0 and copies
    // three values.
    for (std::size_t c = x0; c < x1;) {
      const std::size_t from = (c + shift) % nx;
      const std::size_t run = std::min(x1 - c, nx - from);
      dst = std::copy(row + from, row + from + run, dst);
      c += run;
    }
  }
  return out.size();
}

std::expected<std::vector<double>, RuntimeError> unpack_message_normalized(const Grib2Message& message) {
  RowAligner aligner;
  return aligner.unpack(message);
}

// Appends without looking for an equal grid; shifts_for returns the first match, so an earlier
// entry keeps precedence.
void RowAligner::remember(const GridDefinition& grid, std::vector<std::uint32_t> shifts) {
  std::lock_guard lock(mutex_);
  entries_.push_back({grid, std::make_shared<const std::vector<std::uint32_t>>(std::move(shifts))});
}

SurfaceGrid decode_surface_grid_from_sample(const Grib2Message& message) {
  RowAligner unused;
  return decode_surface_grid_from_sample(message, unused);
}

SurfaceGrid decode_surface_grid_from_sample(const Grib2Message& message, RowAligner& aligner) {
  const GridDefinition& grid = message.grid;
  SurfaceGrid out;
  out.nx = grid.ni;
  out.ny = grid.nj;
  auto ll = north_up_latlon(grid);
  std::vector<std::uint32_t> shifts;
  if (out.nx != 0 && out.ny != 0 && ll.lon.size() == out.nx * out.ny && ll.lat.size() == ll.lon.size()) {
    // Latitudes take the same rotation as longitudes, so each pair still describes one point.
    shifts = row_shifts(ll.lon, out.nx, out.ny);
    rotate_rows(ll.lon, out.nx, shifts);
    rotate_rows(ll.lat, out.nx, shifts);
  }
  // Must follow the rotations above, as the list is moved away. If the coordinates were not
  // rotated the list is empty, which makes later unpacking leave the values unrotated too.
  if (out.nx != 0 && out.ny != 0) aligner.remember(grid, std::move(shifts));
  // Folding can wait until here because row_shifts folds the values it compares by itself.
  for (double& lon : ll.lon) lon = fold(lon);
  out.lat_deg = std::move(ll.lat);
  out.lon_deg = std::move(ll.lon);
  out.projection = corvane_io::native_projection_of(grid);
  return out;
}

bool turn_winds_to_earth(const GridDefinition& grid, std::span<const double> lon_deg, std::span<double> u,
                         std::span<double> v) {
  const auto cone = corvane_io::grid_relative_wind_cone(grid);
  // Leaves u and v untouched when the grid gives no cone or the three lists differ in length.
  if (!cone || lon_deg.size() != u.size() || u.size() != v.size()) return false;
  corvane_io::rotate_grid_relative_winds(*cone, grid.lov, lon_deg, u, v);
  return true;
}

std::expected<grib::parser::Grib2File, RuntimeError> parse_grib2(std::span<const std::uint8_t> bytes) {
  auto file = grib::parser::Grib2File::from_bytes(bytes);
  if (!file) return std::unexpected(RuntimeError::text(file.error().message()));
  return std::move(*file);
}

}  // namespace corvane_products
