/*
 * Builds a grid from the file's lat and lon axes and puts field rows into the same column order.
 * Longitudes are wrapped and sorted once, and the resulting permutation is kept in lon_order.
 * reorder_lon applies it to values in file order, so a field must come from the same file as its
 * grid and be reordered exactly once.
 */
#include "io/earth2_grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

namespace corvane_io::earth2_archive {

namespace {

// IEEE 754 total order as a signed integer key: negative NaNs, -inf, ..., -0, +0, ..., +inf, NaNs.
std::int64_t total_order_key(double v) {
  // Flipping the lower 63 bits of a negative value reverses the order of the negatives: -0.0
  // becomes -1, just below +0.0 at 0.
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits >= 0 ? bits : bits ^ std::numeric_limits<std::int64_t>::max();
}

std::expected<std::vector<double>, IoError> read_coordinate(const Earth2DataFile& file, const char* name) {
  if (const auto* h = file.hdf5()) return read_hdf5_named_values_f64(*h, name);
  auto read = file.array_file()->read_array_f64(name);
  if (!read)
    return std::unexpected(
        IoError::earth2_archive(fmt::format("failed to read {}: {}", name, read.error().message())));
  return std::move(read->data);
}

}  // namespace

double wrap_longitude(double lon) {
  if (!std::isfinite(lon) || std::fabs(lon) > 1e9) return lon;
  // Far-out values first lose whole turns exactly, so the loops below run a few times at most.
  if (std::fabs(lon) > 720.0) lon = std::fmod(lon, 360.0);
  while (lon > 180.0) lon -= 360.0;
  while (lon <= -180.0) lon += 360.0;
  // For example, 359.75 becomes -0.25, 180 stays, and 725 is first cut to 5.
  return lon;
}

std::expected<Earth2Grid, IoError> Earth2Grid::from_coordinates(std::vector<double> lat,
                                                                std::vector<double> lon) {
  if (lat.empty() || lon.empty())
    return std::unexpected(IoError::earth2_archive("lat/lon coordinates are empty"));
  Earth2Grid grid;
  grid.ny = lat.size();
  grid.nx = lon.size();
  std::size_t count = 0;
  // The overflow test comes first, because a wrapped product could slip under the limit.
  if (__builtin_mul_overflow(grid.nx, grid.ny, &count) || count > kMaxGridPoints) {
    return std::unexpected(IoError::earth2_archive(
        fmt::format("lat/lon grid of {} by {} points is too large", grid.ny, grid.nx)));
  }
  std::vector<double> wrapped(grid.nx);
  std::transform(lon.begin(), lon.end(), wrapped.begin(), wrap_longitude);
  grid.lon_order.resize(grid.nx);
  std::iota(grid.lon_order.begin(), grid.lon_order.end(), std::size_t{0});
  // NaN breaks the ordering rules that sorting needs with plain <, so integer keys are compared.
  // Stability keeps equal longitudes, such as 0 and 360, in file order.
  std::stable_sort(grid.lon_order.begin(), grid.lon_order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(wrapped[a]) < total_order_key(wrapped[b]);
  });
  std::vector<double> row(grid.nx);
  // File longitudes 0, 90, 180, 270 wrap to 0, 90, 180, -90; lon_order is then 3, 0, 1, 2 and the
  // row -90, 0, 90, 180.
  for (std::size_t k = 0; k < grid.nx; ++k) row[k] = wrapped[grid.lon_order[k]];
  grid.lat.resize(count);
  grid.lon.resize(count);
  for (std::size_t j = 0; j < grid.ny; ++j) {
    std::fill_n(grid.lat.begin() + static_cast<std::ptrdiff_t>(j * grid.nx), grid.nx, lat[j]);
    std::copy(row.begin(), row.end(), grid.lon.begin() + static_cast<std::ptrdiff_t>(j * grid.nx));
  }
  return grid;
}

std::expected<Earth2Grid, IoError> Earth2Grid::from_data_file(const Earth2DataFile& file) {
  auto lat = read_coordinate(file, "lat");
  if (!lat) return std::unexpected(std::move(lat.error()));
  auto lon = read_coordinate(file, "lon");
  if (!lon) return std::unexpected(std::move(lon.error()));
  return from_coordinates(std::move(*lat), std::move(*lon));
}

std::vector<double> reorder_lon(std::vector<double> values, const Earth2Grid& grid) {
  std::vector<double> out(grid.count());
  const std::size_t nx = grid.nx;
  for (std::size_t j = 0; j < grid.ny; ++j) {
    const double* in = values.data() + j * nx;
    double* o = out.data() + j * nx;
    // With lon_order 3, 0, 1, 2, a row of 10, 20, 30, 40 becomes 40, 10, 20, 30.
    for (std::size_t k = 0; k < nx; ++k) o[k] = in[grid.lon_order[k]];
  }
  return out;
}

std::vector<double> reorder_lon(std::span<const float> values, const Earth2Grid& grid) {
  std::vector<double> out(grid.count());
  const std::size_t nx = grid.nx;
  for (std::size_t j = 0; j < grid.ny; ++j) {
    const float* in = values.data() + j * nx;
    double* o = out.data() + j * nx;
    for (std::size_t k = 0; k < nx; ++k) o[k] = static_cast<double>(in[grid.lon_order[k]]);
  }
  return out;
}

}  // namespace corvane_io::earth2_archive
