// Gridded data carriers and the point sampler. All values own their data; copies are deep, except
// a grid's coordinates, which never change and are shared by its copies.
// Constructors that check shapes are named `create` and fail with CorvaneError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/selector.hpp"

namespace corvane_core {

struct GridShape {
  std::size_t nx = 0;  // columns
  std::size_t ny = 0;  // rows
  std::size_t len() const { return nx * ny; }
  friend bool operator==(const GridShape&, const GridShape&) = default;
};

// Latitude/longitude of every grid point, row-major (index = row * nx + column). Longitudes are
// not constrained to any range.
class LatLonGrid {
 public:
  LatLonGrid() = default;
  // Both arrays must hold nx * ny values; otherwise InvalidGridShape(nx, ny).
  static std::expected<LatLonGrid, CorvaneError> create(std::size_t nx, std::size_t ny,
                                                        std::vector<float> lat_deg,
                                                        std::vector<float> lon_deg);

  // A grid on coordinate arrays that already exist (another grid's, kept by a cache): the same
  // checks as create, and a missing array counts as empty.
  static std::expected<LatLonGrid, CorvaneError> share(std::size_t nx, std::size_t ny,
                                                       std::shared_ptr<const std::vector<float>> lat_deg,
                                                       std::shared_ptr<const std::vector<float>> lon_deg);

  const GridShape& shape() const { return shape_; }
  std::size_t nx() const { return shape_.nx; }
  std::size_t ny() const { return shape_.ny; }
  std::size_t len() const { return shape_.len(); }
  const std::vector<float>& lat_deg() const { return lat_deg_ ? *lat_deg_ : no_points(); }
  const std::vector<float>& lon_deg() const { return lon_deg_ ? *lon_deg_ : no_points(); }

  // The coordinate arrays themselves. A grid never changes after it is created, so its copies share
  // them (the fields of one file and their cut copies hold one set of millions of coordinates, and a
  // cache can know a grid it has seen by these pointers).
  const std::shared_ptr<const std::vector<float>>& lat_storage() const { return lat_deg_; }
  const std::shared_ptr<const std::vector<float>>& lon_storage() const { return lon_deg_; }

  // The same shape and the same coordinate arrays (a copy of the other, or of the grid both were
  // copied from); false for grids without coordinates. Equal when no coordinate is NaN.
  bool shares_coordinates_with(const LatLonGrid& other) const {
    return shape_ == other.shape_ && lat_deg_ && lon_deg_ && lat_deg_ == other.lat_deg_ &&
           lon_deg_ == other.lon_deg_;
  }

  // Equal shapes and every coordinate equal as floating-point numbers (a NaN makes grids unequal).
  friend bool operator==(const LatLonGrid& a, const LatLonGrid& b) {
    return a.shape_ == b.shape_ && a.lat_deg() == b.lat_deg() && a.lon_deg() == b.lon_deg();
  }

 private:
  static const std::vector<float>& no_points();

  GridShape shape_;
  std::shared_ptr<const std::vector<float>> lat_deg_;
  std::shared_ptr<const std::vector<float>> lon_deg_;
};

// A named field of 32-bit values on a grid.
struct Field2D {
  std::string name;
  std::string units;
  LatLonGrid grid;
  std::vector<float> values;  // nx * ny, row-major

  // The values must number nx * ny of the grid; otherwise InvalidGridShape(nx, ny).
  static std::expected<Field2D, CorvaneError> create(std::string name, std::string_view units,
                                                     LatLonGrid grid, std::vector<float> values);

  friend bool operator==(const Field2D&, const Field2D&) = default;
};

// Projection of the grid a field came from; angles in degrees, longitudes folded into -180..180.
struct NativeProjection {
  struct LatLon {
    friend bool operator==(const LatLon&, const LatLon&) = default;
  };
  struct LambertConformal {
    double standard_parallel_1_deg = 0.0;
    double standard_parallel_2_deg = 0.0;
    double central_meridian_deg = 0.0;
    friend bool operator==(const LambertConformal&, const LambertConformal&) = default;
  };
  struct PolarStereographic {
    double true_latitude_deg = 0.0;
    double central_meridian_deg = 0.0;
    bool projection_centre_flag = false;
    friend bool operator==(const PolarStereographic&, const PolarStereographic&) = default;
  };
  struct Mercator {
    double true_scale_latitude_deg = 0.0;
    double central_longitude_deg = 0.0;
    friend bool operator==(const Mercator&, const Mercator&) = default;
  };
  struct Other {
    std::uint16_t template_number = 0;  // GRIB2 grid definition template number
    friend bool operator==(const Other&, const Other&) = default;
  };

  // Alternatives in declaration order: LatLon, LambertConformal, PolarStereographic, Mercator,
  // Other (the index is the variant position).
  std::variant<LatLon, LambertConformal, PolarStereographic, Mercator, Other> value;

  std::size_t variant_index() const { return value.index(); }
  std::string_view variant_name() const;

  friend bool operator==(const NativeProjection&, const NativeProjection&) = default;
};

// The smallest and largest finite value of a coordinate array, as doubles, and how many of its
// values are finite (all of them, or some NaN or infinite); absent when none is finite. One pass,
// four values at a time (millions of points on a 3 km grid).
struct FiniteRange {
  double lo = 0.0;
  double hi = 0.0;
  std::size_t count = 0;
};
std::optional<FiniteRange> finite_range(std::span<const float> values);

// Folds a longitude into -180..180 by subtracting 360 once from values above 180.
double fold_longitude_deg(double lon_deg);
// Central longitude of a Mercator grid from the longitudes of its first and last points: both
// folded, the last raised by 360 when smaller than the first, the middle folded again.
double mercator_central_longitude_deg(double first_lon_deg, double last_lon_deg);

// A field extracted for one FieldSelector: the unit of exchange between extraction, the field
// cache and the products.
struct SelectedField2D {
  FieldSelector selector;
  std::string units;
  LatLonGrid grid;
  std::vector<float> values;  // nx * ny, row-major
  std::optional<NativeProjection> native_projection;

  // The values must number nx * ny; otherwise InvalidFieldDataLength(nx * ny, values.size()).
  // native_projection starts absent.
  static std::expected<SelectedField2D, CorvaneError> create(FieldSelector selector, std::string_view units,
                                                             LatLonGrid grid, std::vector<float> values);

  friend bool operator==(const SelectedField2D&, const SelectedField2D&) = default;
};

// ---------------------------------------------------------------------------------------------
// Point sampling

enum class PointSampleMethod : std::uint8_t {
  Nearest,           // "nearest"
  InverseDistance4,  // "inverse_distance4"
};
std::string_view to_text(PointSampleMethod method);

struct PointSampleNeighbor {
  std::size_t grid_index = 0;
  double lat_deg = 0.0;
  double lon_deg = 0.0;
  double weight = 0.0;
  std::optional<float> value;  // absent when the index lies beyond the values handed in
};

struct PointSample {
  double lat_deg = 0.0;
  double lon_deg = 0.0;
  PointSampleMethod method = PointSampleMethod::Nearest;
  std::vector<PointSampleNeighbor> neighbors;  // nearest first; empty for an empty grid
  std::optional<float> value;                  // absent when no neighbour has a finite value
};

// Nearest point or four-point inverse-distance sample of `values` on `grid` at the given point.
// Distances are squared degrees with longitude differences wrapped into (-180, 180] and scaled by
// max(|cos(lat)|, 0.2). One pass over the grid, no allocation proportional to it; never fails.
// `values` may be shorter than the grid; points beyond it have no value.
PointSample sample_field_point(const LatLonGrid& grid, std::span<const float> values,
                               PointSampleMethod method, double lat_deg, double lon_deg);

}  // namespace corvane_core
