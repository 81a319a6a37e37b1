// Grid definition (section 3) of a GRIB2 field: the record, the template parsers that fill it and
// the per-point latitude/longitude computation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include "grib/error.hpp"
#include "grib/octets.hpp"

namespace fieldcodec::grib2::grid {

// Fields a template does not set stay 0, false or absent. Angles in degrees.
struct GridDefinition {
  std::uint16_t template_number = 0;  // code table 3.1
  std::uint32_t num_data_points = 0;  // section 3 octets 7-10
  std::uint8_t shape_of_earth = 0;    // code table 3.2; coordinates always use a 6,371,229 m sphere
  std::uint32_t ni = 0;               // points along a row (Ni / Nx)
  std::uint32_t nj = 0;               // number of rows (Nj / Ny)
  double la1 = 0.0;
  double lo1 = 0.0;
  double la2 = 0.0;
  double lo2 = 0.0;
  double dx =
      0.0;  // degrees (3.0, 3.1, 3.40), metres (3.10, 3.20, 3.30), Earth diameter in grid lengths (3.90)
  double dy = 0.0;
  double lad = 0.0;
  double lov = 0.0;
  double latin1 = 0.0;
  double latin2 = 0.0;
  double south_pole_lat = 0.0;
  double south_pole_lon = 0.0;
  double rotation_angle = 0.0;
  std::uint32_t gaussian_parallels = 0;
  bool is_reduced = false;
  // Null when absent. Immutable and shared by the fields that carry this grid.
  std::shared_ptr<const std::vector<std::uint32_t>> points_per_row;
  double sub_satellite_lat = 0.0;
  double sub_satellite_lon = 0.0;
  double xp = 0.0;
  double yp = 0.0;
  double camera_altitude = 0.0;
  std::uint8_t scanning_mode = 0;      // flag table 3.4
  std::uint8_t projection_centre = 0;  // flag table 3.5
  std::uint8_t resolution_flags = 0;   // flag table 3.3

  // Compares the row counts by content.
  friend bool operator==(const GridDefinition& a, const GridDefinition& b);
};

// Latitudes and longitudes in degrees, one entry per point, rows outer.
struct LatLon {
  std::vector<double> lat;
  std::vector<double> lon;
};

// Coordinates of every point in the order the file stores the values: rows outer and points of
// a row inner, starting at the first grid point and following the scanning mode (rows running
// -i or +i, rows stepping -j or +j, alternate rows reversed, points consecutive along j), so that
// entry k is the position of decoded value k. Gaussian grids use the quadrature latitudes.
// Templates that cannot be placed, reduced grids without row counts and grids above the
// 100,000,000-point limit give two empty lists.
LatLon grid_latlon(const GridDefinition& grid);

// The coordinates of a few points, by their positions in file order (entry k is the position of
// decoded value positions[k]), bit for bit what grid_latlon gives them, without placing the whole
// grid: for a caller that needs the corners or the edges of a map drawn in the grid's own
// projection. Lambert conformal grids (template 3.30) only; any other grid, or a position beyond
// the grid, gives two empty lists.
LatLon grid_latlon_at(const GridDefinition& grid, std::span<const std::uint64_t> positions);

// The Lambert conformal inverse of a grid (template 3.30): (steps along i, steps along j) from the
// first grid point to latitude and longitude in degrees, the very computation grid_latlon and
// grid_latlon_at place its points with, for a caller that places them in an order of its own (a
// north-up copy written straight from the steps, with no file-order array in between). None for any
// other grid, for a grid grid_latlon gives no coordinates for (shape and count disagree, above the
// point limit) and for a degenerate cone.
class LambertInverse {
 public:
  static std::optional<LambertInverse> of(const GridDefinition& grid);
  // Longitude folded as grid_latlon folds it.
  std::pair<double, double> operator()(std::uint32_t i_steps, std::uint32_t j_steps) const;
  // Points i_first, i_first + i_step, ... (`count` of them; i_step 1 or -1) of row j_steps in 32
  // bits: each exactly the 32-bit rounding of operator()'s point, its longitude then folded into
  // (-180, 180] (360 taken off above 180). On a processor with a 4-wide vector unit most points are
  // computed there, by vector functions within a few units in the last place of the scalar ones, and
  // a point is taken only when every value within a wide bound of it rounds, and folds, the same
  // way; any other point is computed by operator().
  void row_f32(std::uint32_t j_steps, std::uint32_t i_first, int i_step, std::size_t count, float* lat,
               float* lon) const;

 private:
  // The points row_f32 computed on the vector unit (a multiple of 4 from the first).
  std::size_t row_f32_avx2(std::uint32_t j_steps, std::uint32_t i_first, int i_step, std::size_t count, float* lat,
                           float* lon) const;
  double n_ = 0, rf_ = 0, rho1_ = 0, x0_ = 0, y0_ = 0, sn_ = 1, sdx_ = 0, sdy_ = 0, inv_n_ = 0, lam0_ = 0;
};

// Whether the grid's template is one whose points are placed here (latitude/longitude, rotated,
// Mercator, polar stereographic, Lambert conformal, Gaussian, space view).
bool places_points(const GridDefinition& grid);

// The points the grid's shape holds: Ni x Nj, or the sum of the row counts of a reduced grid; 0 for
// templates whose points are not placed here (their count is whatever section 3 says).
std::uint64_t shape_point_count(const GridDefinition& grid);

// Whether section 3's point count, where it is the field's count (1 to 99,999,999), differs from the
// points of the grid's shape. Values and coordinates of such a grid cannot be paired by index, so
// neither are produced for it.
bool count_disagrees_with_shape(const GridDefinition& grid);

// The regular latitude/longitude rule (templates 3.0, 3.1 and regular 3.40 with even spacing).
LatLon latlon_grid(const GridDefinition& grid, std::uint32_t ni, std::uint32_t nj, std::size_t count);

// The 2N Gaussian latitudes (degrees, north to south) of a Gaussian grid with N parallels between
// a pole and the equator.
std::vector<double> gaussian_latitudes(std::uint32_t n);

}  // namespace fieldcodec::grib2::grid

namespace fieldcodec::grib2::parser {

using grid::GridDefinition;

// Template parsers: `section` holds the octets of section 3 (octet 1 at index 0), `len` the
// section length; `grid` has been started by the section walk.
std::expected<void, GribError> parse_grid_template_0(Bytes section, std::size_t len, GridDefinition& grid);
std::expected<void, GribError> parse_grid_template_1(Bytes section, std::size_t len, GridDefinition& grid);
std::expected<void, GribError> parse_grid_template_10(Bytes section, std::size_t len, GridDefinition& grid);
std::expected<void, GribError> parse_grid_template_20(Bytes section, std::size_t len, GridDefinition& grid);
std::expected<void, GribError> parse_grid_template_30(Bytes section, std::size_t len, GridDefinition& grid);
std::expected<void, GribError> parse_grid_template_40(Bytes section, std::size_t len, GridDefinition& grid);
std::expected<void, GribError> parse_grid_template_90(Bytes section, std::size_t len, GridDefinition& grid);

}  // namespace fieldcodec::grib2::parser
