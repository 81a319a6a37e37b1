#pragma once
// ABI scenes on the GOES-R fixed grid: the identity a file name gives them, the scan-angle axes and
// projection constants, latitude/longitude of every cell by the published fixed-grid navigation, and
// the bounds a scene covers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "products/goes/goes.hpp"

namespace corvane_products::satellite::geostationary {

enum class SweepAngleAxis : std::uint8_t { X, Y };
// Trimmed and lower-cased: exactly "y" is Y, anything else X.
SweepAngleAxis parse_sweep_angle_axis(std::string_view text);

}  // namespace corvane_products::satellite::geostationary

namespace corvane_products::satellite::abi {

using geostationary::SweepAngleAxis;

struct AbiSector {
  enum class Kind : std::uint8_t { FullDisk, Conus, Mesoscale1, Mesoscale2, Mesoscale, Other };
  Kind kind = Kind::Other;
  std::string other;  // the product text, for Other
  friend bool operator==(const AbiSector&, const AbiSector&) = default;
};
AbiSector sector_from_product(std::string_view product);

struct Bounds {
  double west, east, south, north;
};

struct LatLonMesh {
  std::vector<float> lat;
  std::vector<float> lon;
};

struct GoesAbiScene {
  std::string path;
  std::string product;
  std::vector<double> x;  // radians, columns
  std::vector<double> y;  // radians, rows
  std::size_t width = 0;
  std::size_t height = 0;
  goes::GoesSatellite satellite;
  AbiSector sector;
  goes::UtcTime start;
  goes::UtcTime end;
  std::optional<std::uint8_t> channel;
  double perspective_point_height = 0.0;
  double semi_major_axis = 0.0;
  double semi_minor_axis = 0.0;
  double longitude_of_projection_origin = 0.0;
  SweepAngleAxis sweep_angle_axis = SweepAngleAxis::X;

  // Row-major (row = y value, column = x value), NaN where the line of sight misses the Earth. Rows run
  // on the shared pool.
  LatLonMesh lat_lon_mesh() const;
  // About (samples + 1)^2 navigated cells; none when no sampled cell sees the Earth.
  std::optional<Bounds> approximate_lat_lon_bounds(unsigned samples_per_axis) const;
};

// The grid test of a read variable: `value_count` values of shape `shape` against width x height.
std::expected<void, std::string> validate_field_shape(const GoesAbiScene& scene, std::string_view name,
                                                      std::size_t value_count,
                                                      std::span<const std::size_t> shape);
std::expected<void, std::string> validate_window_shape(std::string_view name, std::size_t value_count,
                                                       std::span<const std::size_t> shape, std::size_t width,
                                                       std::size_t height);

// Wraps a longitude into (-180, 180]: exactly -180 becomes 180.
double wrap_longitude(double lon);

}  // namespace corvane_products::satellite::abi
