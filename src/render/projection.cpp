/*
 * Converts between latitude/longitude and flat map coordinates for six projections, and can choose
 * a projection from a grid's coordinates alone. A spec is first turned into a projector by
 * build_projector or build_unguarded, which work out the constants that project and inverse then
 * read. The guarded route moves parallels and clamps latitudes that would make the formulas blow
 * up; the unguarded route uses the values as given. Angles are held in degrees and converted to
 * radians where a formula needs them, apart from the cone's own lambda0.
 */
#include "render/projection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/grid.hpp"
#include "core/overloaded.hpp"

namespace corvane_render {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kQuarterPi = kPi / 4.0;

// Holds latitudes just short of the poles, where tan(pi/4 + phi/2) would reach zero or run off to
// infinity. A NaN passes through unchanged, since both comparisons in std::clamp fail.
double clamp_lat(double lat) {
  return std::clamp(lat, -89.999, 89.999);
}

// Averages longitudes as unit vectors, so a grid across the date line is centred properly: 179 and
// -179 give 180, where a plain mean would give 0. Non-finite values are skipped, and the result is
// empty when no finite one is left.
std::optional<double> circular_mean_longitude(std::span<const float> lon) {
  double ss = 0.0;
  double sc = 0.0;
  bool any = false;
  // Regular grids repeat each column's longitude on every row: a small table of the sines and
  // cosines already taken (keyed by the value's bits) gives the same terms in the same order.
  struct Memo {
    std::uint32_t bits = 0;
    // Needed because the bit pattern of 0.0f is 0, the same as an empty slot's: without the flag,
    // longitude 0 would match an unfilled entry and add a cosine of 0 instead of 1.
    bool used = false;
    double s = 0.0, c = 0.0;
  };
  // Below 65536 points the table stays empty and each sine and cosine is taken directly.
  std::vector<Memo> memo(lon.size() >= (1u << 16) ? 4096 : 0);
  for (float v : lon) {
    if (!std::isfinite(v)) continue;
    any = true;
    const double r = static_cast<double>(v) * kDegToRad;
    if (memo.empty()) {
      ss += std::sin(r);
      sc += std::cos(r);
      continue;
    }
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    // The mask keeps the index within the 4096 slots. Two values sharing a slot merely evict each
    // other and are computed again, so collisions cost time and never change the sums.
    Memo& m = memo[(bits ^ (bits >> 13)) & 4095];
    if (!m.used || m.bits != bits) m = Memo{bits, true, std::sin(r), std::cos(r)};
    ss += m.s;
    sc += m.c;
  }
  if (!any) return std::nullopt;
  // Vectors that cancel have no meaningful direction, as with 0 and 180 together, so the mean
  // falls back to 0 rather than to the angle of rounding noise.
  if (std::fabs(ss) < 1e-9 && std::fabs(sc) < 1e-9) return 0.0;
  return wrap_longitude(std::atan2(ss, sc) * kRadToDeg);
}

// Reads the sign bit, so the result is never 0 and -0.0 counts as negative.
double sign_of(double v) {
  return std::signbit(v) ? -1.0 : 1.0;
}

}  // namespace

// Brings an angle into (-180, 180]: 190 becomes -170, and -180 becomes 180. Infinity turns into
// NaN through fmod.
double wrap_longitude(double d) {
  // Most longitudes are already in range, where the remainder is the value itself.
  if (d > -180.0 && d <= 180.0) return d;
  double r = std::fmod(d, 360.0);
  if (r > 180.0) {
    r -= 360.0;
  } else if (r <= -180.0) {
    r += 360.0;
  }
  return r;
}

// The mirror of wrap_longitude at the seam: the range is [-180, 180), so exactly 180 becomes -180.
// The unguarded formulas use this one, and swapping the two would move points on the seam to the
// opposite edge of the map.
double wrap_longitude_west(double d) {
  if (d >= -180.0 && d < 180.0) return d;  // nearly every grid point
  if (!std::isfinite(d)) return std::numeric_limits<double>::quiet_NaN();
  double r = std::fmod(d, 360.0);  // exact, in (-360, 360)
  if (r >= 180.0) {
    r -= 360.0;
  } else if (r < -180.0) {
    r += 360.0;
  }
  return r;
}

// Keeps a parallel usable for a cone: at most 85 degrees from the equator, and moved to 10 degrees
// when within one degree of it, where the cone constant would vanish. So 89 gives 85, 0.5 gives 10
// and -0.5 gives -10.
double guard_parallel(double lat) {
  double v = std::clamp(lat, -85.0, 85.0);
  if (std::fabs(v) < 1.0) v = v < 0.0 ? -10.0 : 10.0;
  return v;
}

namespace {

// The cone constant of the parallels (radians); tangent when the parallels (degrees) are equal.
double cone_constant(double sp1, double sp2, double phi1, double phi2) {
  // Equal parallels would make the quotient below 0/0; the sine is its limit for a cone touching
  // at one parallel.
  if (std::fabs(sp1 - sp2) < 1e-10) return std::sin(phi1);
  // Parallels mirrored about the equator, such as 30 and -30, have equal cosines and give 0 here,
  // which the caller has to deal with before dividing by it.
  return (std::log(std::cos(phi1)) - std::log(std::cos(phi2))) /
         (std::log(std::tan(kQuarterPi + phi2 / 2.0)) - std::log(std::tan(kQuarterPi + phi1 / 2.0)));
}

// Fills the cone from angles in two forms: the degrees are stored for reference, while phi1, phi0
// and n (which must not be 0) decide the constants. The two can disagree: make passes raw
// parallels with guarded radians, so a cone made with 89 stores 89 but is computed from 85.
LambertConformal cone_of(double sp1, double sp2, double central_longitude, double origin_latitude, double n,
                         double phi1, double phi0, double radius) {
  LambertConformal l;
  l.standard_parallel_1 = sp1;
  l.standard_parallel_2 = sp2;
  l.central_longitude = central_longitude;
  l.origin_latitude = origin_latitude;
  l.radius = radius;
  l.n = n;
  l.f = std::cos(phi1) * std::pow(std::tan(kQuarterPi + phi1 / 2.0), n) / n;
  // The distance from the apex to the origin latitude; subtracting from it puts y = 0 at that
  // latitude on the central meridian.
  l.rho0 = radius * l.f / std::pow(std::tan(kQuarterPi + phi0 / 2.0), n);
  l.lambda0 = central_longitude * kDegToRad;
  return l;
}

// A Lambert projector's constants are its cone's.
void take_cone(ProjectionProjector& p, const LambertConformal& cone) {
  p.kind = ProjectionKind::LambertConformal;
  p.lambert = cone;
  p.n = cone.n;
  p.rho0 = cone.rho0;
  // For a Lambert cone this slot holds f, while for Albers it holds that projection's own
  // constant, so its meaning depends on kind.
  p.a = cone.f;
  p.lambda0 = cone.central_longitude;
}

}  // namespace

LambertConformal LambertConformal::make(double sp1, double sp2, double central_longitude,
                                        double origin_latitude) {
  const double g1 = guard_parallel(sp1);
  const double g2 = guard_parallel(sp2);
  const double phi1 = g1 * kDegToRad;
  const double phi0 = guard_parallel(origin_latitude) * kDegToRad;
  // Tangent when the guarded parallels meet: two parallels past 85 degrees, or two within a degree
  // of the equator on one side, are one parallel after the guard (not a 0/0 cone).
  double n = cone_constant(g1, g2, phi1, g2 * kDegToRad);
  // Reached by mirrored parallels. The guarded origin is at least one degree from the equator, so
  // it supplies the constant: 30 and -30 with origin 40 give n = sin 40, about 0.643.
  if (std::fabs(n) < 1e-8) {
    const double psi = std::fabs(phi0) >= 1e-8 ? phi0 : (std::fabs(phi1) >= 1e-8 ? phi1 : 10.0 * kDegToRad);
    n = std::sin(psi);
  }
  return cone_of(sp1, sp2, central_longitude, origin_latitude, n, phi1, phi0, kEarthRadius);
}

// Takes the parallels, origin and radius exactly as passed, with no fallback for a zero cone
// constant, so the parallels must not mirror each other about the equator.
LambertConformal LambertConformal::make_unguarded(double sp1, double sp2, double central_longitude,
                                                  double origin_latitude, double radius) {
  const double phi1 = sp1 * kDegToRad;
  const double phi0 = origin_latitude * kDegToRad;
  const double n = cone_constant(sp1, sp2, phi1, sp2 * kDegToRad);
  return cone_of(sp1, sp2, central_longitude, origin_latitude, n, phi1, phi0, radius);
}

// The optional arguments and the spans matter to two kinds only: plate carree takes the central
// longitude, or else the mean of lon, and Lambert takes the origin latitude, or else the middle of
// lat. The other kinds carry all they need in the spec.
std::expected<ProjectionProjector, std::string_view> ProjectionSpec::build_projector(
    std::optional<double> origin_latitude, std::optional<double> central_longitude,
    std::span<const float> lat, std::span<const float> lon) const {
  using namespace projection_spec;
  ProjectionProjector p;
  // The visitors return nothing, so a failure is noted here and turned into the error after the
  // visit.
  std::string_view failure;
  std::visit(
      corvane_core::Overloaded{
          [&](const PlateCarree&) {
            p.kind = ProjectionKind::PlateCarree;
            if (central_longitude) {
              p.lambda0 = wrap_longitude(*central_longitude);
            } else if (auto mean = circular_mean_longitude(lon)) {
              p.lambda0 = *mean;
            } else {
              failure = "projection requires at least one finite longitude";
            }
          },
          [&](const Robinson& s) {
            p.kind = ProjectionKind::Robinson;
            p.lambda0 = s.central_longitude;
          },
          [&](const AlbersEqualArea& s) {
            p.kind = ProjectionKind::AlbersEqualArea;
            const double phi1 = guard_parallel(s.standard_parallel_1) * kDegToRad;
            const double phi2 = guard_parallel(s.standard_parallel_2) * kDegToRad;
            double n = (std::sin(phi1) + std::sin(phi2)) / 2.0;
            // Mirrored parallels such as 20 and -20 average to 0, and n divides below; the first
            // parallel's sine, about 0.342, then stands in.
            if (std::fabs(n) < 1e-8) n = std::sin(phi1);
            if (std::fabs(n) < 1e-8) n = std::sin(10.0 * kDegToRad);
            const double a = std::cos(phi1) * std::cos(phi1) + 2.0 * n * std::sin(phi1);
            // Only clamped, not guarded: an origin on the equator is valid for Albers and must
            // stay at 0 rather than move to 10.
            const double phi0 = std::clamp(s.origin_latitude, -89.999, 89.999) * kDegToRad;
            p.n = n;
            p.a = a;
            p.rho0 = p.radius * std::sqrt(std::max(a - 2.0 * n * std::sin(phi0), 0.0)) / n;
            p.lambda0 = s.central_longitude;
          },
          [&](const projection_spec::LambertConformal& s) {
            double origin;
            if (origin_latitude) {
              origin = *origin_latitude;
            } else {
              const auto range = corvane_core::finite_range(lat);
              // A grid from 20 to 50 north gets origin 35; with no finite latitude the mean of the
              // two parallels serves.
              origin = range ? (range->lo + range->hi) / 2.0 : (s.standard_parallel_1 + s.standard_parallel_2) / 2.0;
            }
            // Guarding here as well as inside make changes no constant, but makes the cone's
            // stored origin_latitude the one its rho0 was computed from.
            take_cone(p, corvane_render::LambertConformal::make(s.standard_parallel_1, s.standard_parallel_2,
                                                                s.central_longitude, guard_parallel(origin)));
          },
          [&](const PolarStereographic& s) {
            p.kind = ProjectionKind::PolarStereographic;
            p.k = (1.0 + std::sin(guard_parallel(s.true_latitude) * kDegToRad)) / 2.0;
            p.lambda0 = s.central_longitude;
            p.south = s.south;
          },
          [&](const Mercator& s) {
            p.kind = ProjectionKind::Mercator;
            double k = std::cos(guard_parallel(s.true_latitude) * kDegToRad);
            // The guarded cosine is at least about 0.087, so this catches a NaN, for which the
            // negated test is true. It keeps k positive, as inverse requires.
            if (!(k >= 1e-6)) k = 1e-6;
            p.k = k;
            p.lambda0 = s.central_longitude;
          },
      },
      value);
  if (!failure.empty()) return std::unexpected(failure);
  return p;
}

// Sets the form that sends project to the unguarded formulas. Here the origin latitude and radius
// come from the caller, and only the Lambert cone uses the origin.
std::expected<ProjectionProjector, std::string_view> ProjectionSpec::build_unguarded(double origin_latitude,
                                                                                     double radius) const {
  using namespace projection_spec;
  ProjectionProjector p;
  p.form = ProjectionForm::Unguarded;
  p.radius = radius;
  bool known = true;
  std::visit(corvane_core::Overloaded{
                 [&](const PlateCarree&) { p.kind = ProjectionKind::PlateCarree; },
                 [&](const projection_spec::LambertConformal& s) {
                   take_cone(p, corvane_render::LambertConformal::make_unguarded(
                                    s.standard_parallel_1, s.standard_parallel_2, s.central_longitude,
                                    origin_latitude, radius));
                 },
                 [&](const PolarStereographic& s) {
                   p.kind = ProjectionKind::PolarStereographic;
                   // The absolute value lets the true latitude be given with either sign: 60 and
                   // -60 both give k of about 0.933, and the hemisphere comes from south alone.
                   p.k = (1.0 + std::sin(std::fabs(s.true_latitude * kDegToRad))) / 2.0;
                   p.lambda0 = s.central_longitude;
                   p.south = s.south;
                 },
                 [&](const Mercator& s) {
                   p.kind = ProjectionKind::Mercator;
                   p.k = std::cos(s.true_latitude * kDegToRad);
                   p.lambda0 = s.central_longitude;
                 },
                 [&](const auto&) { known = false; },
             },
             value);
  if (!known)
    return std::unexpected("the unguarded form projects only Lambert, polar, Mercator and plate carree");
  return p;
}

namespace {

// Works on latitudes as they come, without the clamp that project applies, and uses the
// west-closed wrap for the kinds that wrap.
std::pair<double, double> project_unguarded(const ProjectionProjector& p, double lat, double lon) {
  const double phi = lat * kDegToRad;
  switch (p.kind) {
    case ProjectionKind::LambertConformal: {
      const auto& c = p.lambert;
      // tan(pi/4 + phi/2) = (1 + sin phi) / cos phi, and t^-n as exp(-n ln t).
      const double t = (1.0 + std::sin(phi)) / std::cos(phi);
      const double rho = c.radius * c.f * std::exp(-c.n * std::log(t));
      const double theta = c.n * wrap_longitude_west(lon - c.central_longitude) * kDegToRad;
      return {rho * std::sin(theta), c.rho0 - rho * std::cos(theta)};
    }
    case ProjectionKind::PolarStereographic: {
      const double d = wrap_longitude_west(lon - p.lambda0) * kDegToRad;
      if (!p.south) {
        const double rho = 2.0 * p.radius * p.k * std::tan(kQuarterPi - phi / 2.0);
        return {rho * std::sin(d), -rho * std::cos(d)};
      }
      const double rho = 2.0 * p.radius * p.k * std::tan(kQuarterPi + phi / 2.0);
      return {rho * std::sin(d), rho * std::cos(d)};
    }
    case ProjectionKind::Mercator: {
      const double scale = p.radius * p.k;
      return {scale * wrap_longitude_west(lon - p.lambda0) * kDegToRad,
              scale * std::log(std::tan(kQuarterPi + phi / 2.0))};
    }
    case ProjectionKind::PlateCarree:
      // Not wrapped, so with lambda0 at 0 a longitude of 190 stays at x = 190.
      return {lon - p.lambda0, lat};
    case ProjectionKind::Robinson:
    case ProjectionKind::AlbersEqualArea:
      break;
  }
  return {NAN, NAN};
}

}  // namespace

// The unguarded form leaves before the clamp, so near a pole the two forms can place the same
// point differently. Plate carree returns degrees, centred on lambda0.
std::pair<double, double> ProjectionProjector::project(double lat, double lon) const {
  if (form == ProjectionForm::Unguarded) return project_unguarded(*this, lat, lon);
  const double phi_deg = clamp_lat(lat);
  const double phi = phi_deg * kDegToRad;
  // Not for the Lambert cone, which measures from its own central longitude.
  const double dlon = kind == ProjectionKind::LambertConformal ? 0.0 : wrap_longitude(lon - lambda0);
  switch (kind) {
    case ProjectionKind::PlateCarree:
      return {dlon, phi_deg};
    case ProjectionKind::Robinson: {
      const double a = std::min(std::fabs(phi_deg), 90.0);
      double fi = std::floor(a / 5.0);
      // Converting NaN to int is undefined, so the index is made 0; f below is still NaN and
      // carries through to the result.
      if (!(fi >= 0.0)) fi = 0.0;  // NaN
      const int i = static_cast<int>(std::min(fi, 17.0));
      // Linear between table entries five degrees apart: latitude 47 gives i = 9 and f = 0.4. The
      // index stops at 17 so that i + 1 stays on the last entry, the pole.
      const double f = (a - 5.0 * i) / 5.0;
      const double X = kRobinsonPlen[i] + (kRobinsonPlen[i + 1] - kRobinsonPlen[i]) * f;
      const double Y = kRobinsonPdfe[i] + (kRobinsonPdfe[i + 1] - kRobinsonPdfe[i]) * f;
      return {dlon * kDegToRad * X * kRobinsonXScale, Y * kRobinsonYScale * sign_of(phi_deg)};
    }
    case ProjectionKind::AlbersEqualArea: {
      const double theta = n * dlon * kDegToRad;
      // Rounding near a pole can push the root's argument below 0, hence the floor. For a southern
      // cone n is negative, so rho, rho0 and theta all change sign together and x still grows
      // eastward.
      const double rho = radius * std::sqrt(std::max(a - 2.0 * n * std::sin(phi), 0.0)) / n;
      return {rho * std::sin(theta), rho0 - rho * std::cos(theta)};
    }
    case ProjectionKind::LambertConformal: {
      const double ln = lambert.n;
      const double rho = lambert.radius * lambert.f / std::pow(std::tan(kQuarterPi + phi / 2.0), ln);
      const double theta = ln * wrap_longitude(lon - lambert.central_longitude) * kDegToRad;
      return {rho * std::sin(theta), lambert.rho0 - rho * std::cos(theta)};
    }
    case ProjectionKind::PolarStereographic: {
      const double d = dlon * kDegToRad;
      if (!south) {
        const double rho = 2.0 * radius * k * std::tan(kQuarterPi - phi / 2.0);
        return {rho * std::sin(d), -rho * std::cos(d)};
      }
      const double rho = 2.0 * radius * k * std::tan(kQuarterPi + phi / 2.0);
      return {rho * std::sin(d), rho * std::cos(d)};
    }
    case ProjectionKind::Mercator:
      // Finite because of the clamp: at 89.999 degrees the logarithm is about 11.65.
      return {dlon * kDegToRad * radius * k, std::log(std::tan(kQuarterPi + phi / 2.0)) * radius * k};
  }
  return {NAN, NAN};
}

// Returns false where the map shows no point of the globe. The outputs are then not to be used, as
// the Robinson case may already have written lat. Longitudes come back unwrapped: an offset of 20
// from a centre at 170 gives 190.
bool ProjectionProjector::inverse(double x, double y, double& lat, double& lon) const {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  switch (kind) {
    case ProjectionKind::PlateCarree:
      // Beyond the poles there is nothing to show (a frame taller than the globe).
      if (std::fabs(y) > 90.0) return false;
      lon = x + lambda0;
      lat = clamp_lat(y);
      return true;
    case ProjectionKind::Robinson: {
      const double Y = std::fabs(y) / kRobinsonYScale;
      if (Y > 1.000000001) return false;
      int i = 0;
      // Counts the table entries below Y, which finds the interval because the table rises towards
      // the pole. A Y exactly on an entry falls in the lower interval with t = 1, giving the same
      // latitude; the count cannot pass 17, so i + 1 stays in range.
      for (int k2 = 1; k2 <= 17; ++k2) {
        if (Y > kRobinsonPdfe[k2] + 1e-12) ++i;
      }
      const double dY = kRobinsonPdfe[i + 1] - kRobinsonPdfe[i];
      const double t = dY > 1e-12 ? std::clamp((Y - kRobinsonPdfe[i]) / dY, 0.0, 1.0) : 0.0;
      lat = 5.0 * (i + t) * sign_of(y);
      const double X = kRobinsonPlen[i] + t * (kRobinsonPlen[i + 1] - kRobinsonPlen[i]);
      if (X <= 0.0) return false;
      const double dl = x / (X * kRobinsonXScale) * kRadToDeg;
      // More than half a turn from the centre lies outside the oval outline; the small excess
      // admits points on the edge itself despite rounding.
      if (std::fabs(dl) > 180.000001) return false;
      lon = dl + lambda0;
      return true;
    }
    case ProjectionKind::AlbersEqualArea: {
      if (std::fabs(n) < 1e-12) return false;
      const double s = sign_of(n);
      const double dy = rho0 - y;
      const double rho2 = x * x + dy * dy;
      const double rho = std::sqrt(rho2);
      // At the apex every meridian meets, so no longitude can be given.
      if (rho2 == 0.0 || !std::isfinite(rho)) return false;
      // For a southern cone both arguments are flipped, undoing the negative rho that project
      // used; without that, theta would be off by half a turn.
      const double theta = std::atan2(s * x, s * dy);
      const double rn = rho * n / radius;
      const double q = (a - rn * rn) / (2.0 * n);
      // q is the sine of the latitude, so beyond 1 in size there is none.
      if (!std::isfinite(q) || std::fabs(q) > 1.0) return false;
      lat = std::asin(q) * kRadToDeg;
      lon = theta / n * kRadToDeg + lambda0;
      return true;
    }
    case ProjectionKind::LambertConformal: {
      const double ln = lambert.n;
      const double f = lambert.f;
      if (std::fabs(ln) < 1e-12 || std::fabs(f) < 1e-12) return false;
      const double s = sign_of(ln);
      const double dy = lambert.rho0 - y;
      const double rho2 = x * x + dy * dy;
      // Carries the sign of the cone constant, as f does, so that b below comes out positive for
      // cones of both hemispheres.
      const double rho = s * std::sqrt(rho2);
      if (rho2 == 0.0 || !std::isfinite(rho)) return false;
      const double theta = std::atan2(s * x, s * dy);
      const double b = lambert.radius * f / rho;
      if (!(std::isfinite(b) && b > 0.0)) return false;
      // b is tan(pi/4 + phi/2) raised to n, so the nth root and an arctangent recover the
      // latitude.
      lat = (2.0 * std::atan(std::pow(b, 1.0 / ln)) - kPi / 2.0) * kRadToDeg;
      lon = theta / ln * kRadToDeg + lambert.central_longitude;
      return true;
    }
    case ProjectionKind::PolarStereographic: {
      const double rho = std::hypot(x, y);
      if (!std::isfinite(rho) || !(k > 0.0)) return false;
      // The angle from the projection's centre pole. At the centre it is 0, giving latitude 90 or
      // -90, and atan2 still yields a finite longitude for zero arguments.
      const double c = 2.0 * std::atan(rho / (2.0 * radius * k));
      if (!south) {
        lat = (kPi / 2.0 - c) * kRadToDeg;
        lon = std::atan2(x, -y) * kRadToDeg + lambda0;
      } else {
        lat = (c - kPi / 2.0) * kRadToDeg;
        lon = std::atan2(x, y) * kRadToDeg + lambda0;
      }
      return true;
    }
    case ProjectionKind::Mercator: {
      if (!(k > 0.0)) return false;
      // A y far above the map overflows exp to infinity, whose arctangent gives 90 degrees, and
      // the clamp brings that to 89.999.
      lat = clamp_lat((2.0 * std::atan(std::exp(y / (radius * k))) - kPi / 2.0) * kRadToDeg);
      lon = x / (radius * k) * kRadToDeg + lambda0;
      return true;
    }
  }
  return false;
}

// Picks plate carree for a nearly global grid and otherwise a Lambert cone fitted to the
// latitudes. Empty when either span has no finite value.
std::optional<ProjectionSpec> ProjectionSpec::infer_from_latlon_grid(std::span<const float> lat,
                                                                     std::span<const float> lon) {
  double lo = INFINITY;
  double hi = -INFINITY;
  for (float v : lat) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, static_cast<double>(v));
    hi = std::max(hi, static_cast<double>(v));
  }
  if (!(lo <= hi)) return std::nullopt;
  const auto mean = circular_mean_longitude(lon);
  if (!mean) return std::nullopt;

  // Longitudes covered, as 360 minus the widest empty gap, so a grid across Greenwich is measured
  // correctly: 350 to 10 leaves a gap of 340 and covers 20. Stays empty with fewer than two
  // distinct longitudes.
  std::optional<double> coverage;
  {
    std::vector<double> norm;
    norm.reserve(lon.size());
    for (float v : lon) {
      if (!std::isfinite(v)) continue;
      double r = std::fmod(static_cast<double>(v), 360.0);
      if (r < 0.0) r += 360.0;
      // A tiny negative remainder plus 360 rounds to exactly 360, which has to count as 0.
      if (r >= 360.0) r -= 360.0;
      norm.push_back(r);
    }
    std::sort(norm.begin(), norm.end());
    std::vector<double> distinct;
    for (double v : norm) {
      if (distinct.empty() || std::fabs(v - distinct.back()) > 1e-9) distinct.push_back(v);
    }
    if (distinct.size() >= 2) {
      double gap = 0.0;
      for (std::size_t i = 1; i < distinct.size(); ++i) gap = std::max(gap, distinct[i] - distinct[i - 1]);
      // The gap from the last longitude round through 0 to the first, which the sorted differences
      // do not include.
      const double wrap_gap = distinct.front() + 360.0 - distinct.back();
      coverage = std::clamp(360.0 - std::max(gap, wrap_gap), 0.0, 360.0);
    }
  }
  // Both spans must be wide: a one-degree global grid covers 359 and qualifies, while a full belt
  // only 60 degrees tall still gets a cone.
  if (std::fabs(hi - lo) >= 100.0 && coverage && *coverage >= 300.0) {
    return ProjectionSpec{projection_spec::PlateCarree{}};
  }
  const double w = std::fabs(hi - lo);
  double p1;
  double p2;
  // Across the equator a single tangent parallel is used, as parallels on both sides would draw
  // the cone constant towards 0.
  if (hi > 0.0 && lo < 0.0) {
    const double d = std::fabs(lo) > hi ? lo : hi;
    const double s = std::max(0.75 * d, 5.0 * sign_of(d));
    p1 = p2 = guard_parallel(s);
  } else if (w < 6.0) {
    p1 = p2 = guard_parallel((hi + lo) / 2.0);
  } else {
    // Sets the parallels in from the edges by a sixth of the height, between 2 and 12 degrees: 20
    // to 50 gives k = 5 and parallels 25 and 45.
    const double k = std::clamp(w / 6.0, 2.0, 12.0);
    const double a = guard_parallel(hi - k);
    const double b = guard_parallel(lo + k);
    p1 = b;
    // The guard can bring the two together: 84 to 90 gives 86 and 88, both cut to 85, and the cone
    // is tangent there.
    p2 = std::fabs(a - b) < 0.25 ? b : a;
  }
  // No origin latitude is chosen here; build_projector takes it from its argument or the grid's
  // latitudes.
  return ProjectionSpec{projection_spec::LambertConformal{p1, p2, *mean}};
}

}  // namespace corvane_render
