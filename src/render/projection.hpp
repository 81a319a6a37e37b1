#pragma once
// Map projections on a sphere (6,370,000 m unless a grid states its own): templates, projectors with
// their constants worked out once, the forward projection, its inverse (used by the inverse-raster
// fill) and the choice of a template for a grid that came without one.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

namespace corvane_render {

inline constexpr double kEarthRadius = 6'370'000.0;
inline constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
inline constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;
inline constexpr double kRobinsonXScale = 5'406'219.0;  // 0.8487 R
inline constexpr double kRobinsonYScale = 8'614'151.0;  // 1.3523 R

// Robinson's published table: parallel length and distance from the equator at 0, 5, ..., 90 degrees.
inline constexpr double kRobinsonPlen[19] = {1.0000, 0.9986, 0.9954, 0.9900, 0.9822, 0.9730, 0.9600,
                                             0.9427, 0.9216, 0.8962, 0.8679, 0.8350, 0.7986, 0.7597,
                                             0.7186, 0.6732, 0.6213, 0.5722, 0.5322};
inline constexpr double kRobinsonPdfe[19] = {0.0000, 0.0620, 0.1240, 0.1860, 0.2480, 0.3100, 0.3720,
                                             0.4340, 0.4958, 0.5571, 0.6176, 0.6769, 0.7346, 0.7903,
                                             0.8435, 0.8936, 0.9394, 0.9761, 1.0000};

// Longitude difference into (-180, 180].
double wrap_longitude(double d);
// Longitude difference into [-180, 180), NaN for a non-finite one: the side of the unguarded form
// (a point half a turn from the central meridian lands on the west edge).
double wrap_longitude_west(double d);
// Standard parallels, true latitudes and cone origins: clamped to +-85, never within 1 degree of
// the equator.
double guard_parallel(double lat);

namespace projection_spec {
struct PlateCarree {};
struct Robinson {
  double central_longitude = 0.0;
};
struct AlbersEqualArea {
  double standard_parallel_1 = 29.5;
  double standard_parallel_2 = 45.5;
  double central_longitude = -96.0;
  double origin_latitude = 23.0;
};
struct LambertConformal {
  double standard_parallel_1 = 33.0;
  double standard_parallel_2 = 45.0;
  double central_longitude = -97.0;
};
struct PolarStereographic {
  bool south = false;
  double true_latitude = 60.0;
  double central_longitude = 0.0;
};
struct Mercator {
  double true_latitude = 0.0;
  double central_longitude = 0.0;
};
}  // namespace projection_spec

class ProjectionProjector;

struct ProjectionSpec {
  using Value = std::variant<projection_spec::PlateCarree, projection_spec::Robinson,
                             projection_spec::AlbersEqualArea, projection_spec::LambertConformal,
                             projection_spec::PolarStereographic, projection_spec::Mercator>;
  Value value;

  // The origin-latitude override is read only for Lambert, the central-longitude override only
  // for plate carree; the grid coordinates only where a constant comes from the grid.
  std::expected<ProjectionProjector, std::string_view> build_projector(
      std::optional<double> origin_latitude, std::optional<double> central_longitude,
      std::span<const float> lat, std::span<const float> lon) const;
  // The unguarded form on a sphere of `radius`, from parameters the caller checked: no guard, no
  // clamp. Polar stereographic scales by the absolute true latitude. Robinson and Albers are refused.
  std::expected<ProjectionProjector, std::string_view> build_unguarded(double origin_latitude,
                                                                       double radius) const;
  static std::optional<ProjectionSpec> infer_from_latlon_grid(std::span<const float> lat,
                                                              std::span<const float> lon);
};

struct LambertConformal {
  double n = 0.0;
  double f = 0.0;        // F without the radius
  double rho0 = 0.0;     // metres
  double lambda0 = 0.0;  // radians
  double standard_parallel_1 = 0.0;
  double standard_parallel_2 = 0.0;
  double central_longitude = 0.0;
  double origin_latitude = 0.0;
  double radius = kEarthRadius;  // metres

  // Parallels and origin guarded (guard_parallel); a cone flatter than 1e-8 becomes the tangent cone
  // at the origin's latitude.
  static LambertConformal make(double standard_parallel_1, double standard_parallel_2,
                               double central_longitude, double origin_latitude);
  // The cone of the parallels and origin as given, on a sphere of `radius`: the caller has checked
  // that they make one (parallels off the poles, a constant away from zero).
  static LambertConformal make_unguarded(double standard_parallel_1, double standard_parallel_2,
                                         double central_longitude, double origin_latitude, double radius);
};

enum class ProjectionKind : std::uint8_t {
  PlateCarree,
  Robinson,
  AlbersEqualArea,
  LambertConformal,
  PolarStereographic,
  Mercator
};

// What a projector does with the points it is given.
//   Guarded: the maps' own. Latitudes are clamped to +-89.999 and longitude differences wrapped into
//   (-180, 180].
//   Unguarded: for a grid that states its own projection (a WRF file's attributes), placed where
//   its producer placed it: latitudes as given (a pole projects to the pole), differences wrapped
//   into [-180, 180), plate carree longitudes not wrapped at all (a grid in 0..360 stays whole), the
//   cone's radius as exp(-n ln t) (a quarter of the cost of pow and tan) and Mercator's scale as
//   R k before the angle. Lambert, polar stereographic, Mercator and plate carree only.
// The inverse is the same for both.
enum class ProjectionForm : std::uint8_t { Guarded, Unguarded };

class ProjectionProjector {
 public:
  ProjectionKind kind = ProjectionKind::PlateCarree;
  ProjectionForm form = ProjectionForm::Guarded;
  double radius = kEarthRadius;  // metres; Lambert's is its record's
  double lambda0 = 0.0;  // degrees
  // Albers: n, A, rho0; Lambert: n, F, rho0 (and the full record); polar: k0, south; Mercator: k.
  double n = 0.0;
  double a = 0.0;
  double rho0 = 0.0;
  double k = 1.0;
  bool south = false;
  LambertConformal lambert;

  // Never fails; non-finite in gives non-finite out.
  std::pair<double, double> project(double lat, double lon) const;
  // Latitude and longitude (degrees, longitude not reduced) of a projected point, or nothing when
  // the point lies outside the projection's image. Cones with a negative constant (southern
  // parallels) are inverted with the sign of n.
  bool inverse(double x, double y, double& lat, double& lon) const;
};

}  // namespace corvane_render
