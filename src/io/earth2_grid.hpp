#pragma once
// The archive's latitude/longitude grid: every point's coordinates with longitudes wrapped into
// (-180, 180] and ascending along each row, and the column order that puts any field of the same file
// into that order. Rows keep the file's latitude order (no flipping).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "io/earth2_files.hpp"
#include "io/io_error.hpp"

namespace corvane_io::earth2_archive {

// Grids beyond this many points (2 GiB per coordinate array) are refused before anything is sized by
// them: an archive file's coordinate lengths are untrusted.
inline constexpr std::size_t kMaxGridPoints = std::size_t{1} << 28;

struct Earth2Grid {
  std::vector<double> lat;             // ny*nx, row-major
  std::vector<double> lon;             // ny*nx, row-major, ascending along each row
  std::vector<std::size_t> lon_order;  // for each output column, the file column it comes from
  std::size_t nx = 0;
  std::size_t ny = 0;

  std::size_t count() const { return nx * ny; }

  // Reads `lat` then `lon` in full; "lat/lon coordinates are empty" when either has no value.
  static std::expected<Earth2Grid, IoError> from_data_file(const Earth2DataFile& file);
  // The same from coordinate values already read.
  static std::expected<Earth2Grid, IoError> from_coordinates(std::vector<double> lat,
                                                             std::vector<double> lon);
};

// Into (-180, 180]: whole turns of 360 until it fits; -180 becomes 180. Values that whole turns cannot
// bring into range (infinities, NaN, magnitudes above 1e9 degrees) are left as they are.
double wrap_longitude(double lon);

// A field of ny rows of nx values in file column order, in the grid's column order. The values must
// hold at least ny*nx entries (the readers check sizes before).
std::vector<double> reorder_lon(std::vector<double> values, const Earth2Grid& grid);
// The same from 32-bit values, widened exactly on the way.
std::vector<double> reorder_lon(std::span<const float> values, const Earth2Grid& grid);

}  // namespace corvane_io::earth2_archive
