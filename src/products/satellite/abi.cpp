/*
 * Works out where on Earth the cells of a geostationary scene lie, sorts product names into
 * sectors and checks variable shapes against a grid. Navigator checks a scene's constants and
 * derives what it needs from them once; its cell method then solves for the point where a line of
 * sight meets the ellipsoid. The full mesh takes its sines and cosines from AxisTrig and fills
 * rows in parallel, while the bounds estimate runs the same solver on a sample of cells. Unusable
 * constants, non-finite angles and lines that miss the Earth come out as NaN, which readers of the
 * mesh must expect.
 */
#include "products/satellite/abi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/parallel_for.h>

#include "core/text.hpp"

namespace corvane_products::satellite::geostationary {

// Only a lone y, in either case and with surrounding space allowed, selects Y; any other text,
// empty included, means X.
SweepAngleAxis parse_sweep_angle_axis(std::string_view text) {
  return corvane_core::ascii_lowercase(corvane_core::trim_unicode_whitespace(text)) == "y"
             ? SweepAngleAxis::Y
             : SweepAngleAxis::X;
}

}  // namespace corvane_products::satellite::geostationary

namespace corvane_products::satellite::abi {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Sine and cosine of every value of one axis, computed once: the navigation of a cell uses only
// these of its row and of its column.
struct AxisTrig {
  std::vector<double> sin, cos;
  std::vector<std::uint8_t> finite;
  explicit AxisTrig(const std::vector<double>& angles)
      : sin(angles.size()), cos(angles.size()), finite(angles.size()) {
    for (std::size_t i = 0; i < angles.size(); ++i) {
      sin[i] = std::sin(angles[i]);
      cos[i] = std::cos(angles[i]);
      // Kept apart from the sines so that the mesh can fill a bad row or column with NaN without
      // solving for its cells.
      finite[i] = std::isfinite(angles[i]) ? 1 : 0;
    }
  }
};

// The fixed-grid constants of one scene, checked once.
struct Navigator {
  bool usable = false;
  double h = 0, r_eq = 0, k = 0, lambda0 = 0, qc = 0;
  bool sweep_y = false;

  explicit Navigator(const GoesAbiScene& s) : sweep_y(s.sweep_angle_axis == SweepAngleAxis::Y) {
    const double pph = s.perspective_point_height, a = s.semi_major_axis, b = s.semi_minor_axis;
    const double l0 = s.longitude_of_projection_origin;
    if (!std::isfinite(pph) || !std::isfinite(a) || !std::isfinite(b) || !std::isfinite(l0)) return;
    // Distance from the Earth's centre to the satellite: a height of 35,786,023 m over a 6,378,137
    // m semi-major axis gives 42,164,160 m.
    h = pph + a;
    r_eq = a;
    // An early return leaves `usable` false, and callers must then not rely on the other members.
    // The checks also keep the division by b * b sound.
    if (!(b > 0.0) || !(a > 0.0) || !(h > 0.0)) return;
    k = (a * a) / (b * b);
    lambda0 = l0 * kDegToRad;
    qc = h * h - r_eq * r_eq;
    usable = true;
  }

  // Latitude and longitude (degrees, as 32-bit floats) of the cell whose sweep angle a and other angle
  // b have these sines and cosines. The distance to the point seen needs no overflow guard (its parts
  // are below the satellite's distance), so its length is a plain square root.
  std::pair<float, float> cell(double sa, double ca, double sb, double cb) const {
    // qa, qb and qc are the coefficients of a quadratic in the distance rs from the satellite to
    // the ellipsoid. Looking straight down (both sines 0) they are 1, -2h and h * h - r_eq * r_eq.
    const double qa = sa * sa + ca * ca * (cb * cb + k * sb * sb);
    const double qb = -2.0 * h * ca * cb;
    const double d = qb * qb - 4.0 * qa * qc;
    // No real root means the line of sight passes the Earth by, as in the corners of a full disk.
    if (d < 0.0) return {kNaNf, kNaNf};
    // The smaller root is the near side, the one the satellite sees. Looking straight down, d is 4
    // * r_eq * r_eq and rs is h - r_eq, the satellite's height.
    const double rs = (-qb - std::sqrt(d)) / (2.0 * qa);
    if (!std::isfinite(rs) || !(rs > 0.0)) return {kNaNf, kNaNf};
    const double sx = rs * ca * cb;
    const double sy = -rs * sa;
    const double sz = rs * ca * sb;
    const double hx = h - sx;
    // The factor k, the squared ratio of the axes, turns the geocentric slope into geodetic
    // latitude.
    const double lat = std::atan(k * sz / std::sqrt(hx * hx + sy * sy)) * kRadToDeg;
    const double lon = wrap_longitude((lambda0 - std::atan(sy / hx)) * kRadToDeg);
    if (!std::isfinite(lat) || !std::isfinite(lon)) return {kNaNf, kNaNf};
    return {static_cast<float>(lat), static_cast<float>(lon)};
  }

  // The cell at column angle x and row angle y.
  std::pair<float, float> cell(double x, double y) const {
    if (!usable || !std::isfinite(x) || !std::isfinite(y)) return {kNaNf, kNaNf};
    const double a = sweep_y ? y : x;
    const double b = sweep_y ? x : y;
    return cell(std::sin(a), std::cos(a), std::sin(b), std::cos(b));
  }
};

std::string shape_text(std::span<const std::size_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::size_t grid_size(std::size_t width, std::size_t height) {
  std::size_t out = 0;
  // An overflowing product becomes the largest size_t, so a wrapped-around small number cannot
  // pass for a matching length.
  if (__builtin_mul_overflow(width, height, &out)) return std::numeric_limits<std::size_t>::max();
  return out;
}

bool shape_fits(std::span<const std::size_t> shape, std::size_t width, std::size_t height) {
  // A flat list is accepted as well as rows by columns: a grid 4 wide and 3 high fits [12] or [3,
  // 4], but not [4, 3].
  if (shape.size() == 1) return shape[0] == grid_size(width, height);
  return shape.size() == 2 && shape[0] == height && shape[1] == width;
}

}  // namespace

double wrap_longitude(double lon) {
  // (lon + 180) reduced into [0, 360) by the remainder with the sign of the dividend, then moved back.
  // Below 720 in magnitude one exact subtraction or addition of 360 gives what fmod gives, without its
  // cost in the per-cell navigation.
  double l = lon + 180.0;
  if (l >= 360.0 && l < 720.0) {
    l -= 360.0;
  } else if (l < 0.0 && l > -720.0) {
    // Two steps cover the range down to -720: a longitude of -560 gives -380, then -20, then 340,
    // and so 160 in the end.
    if (l <= -360.0) l += 360.0;
    if (l < 0.0) l += 360.0;
  } else if (!(l >= 0.0 && l < 360.0)) {
    l = std::fmod(l, 360.0);
    if (l < 0.0) l += 360.0;
  }
  l -= 180.0;
  // Keeps the result above -180 and up to 180, so the date line has one value: both 180 and -180
  // return 180. NaN goes through fmod and stays NaN.
  return l == -180.0 ? 180.0 : l;
}

AbiSector sector_from_product(std::string_view product) {
  // Only ASCII letters are raised, and only for the comparison; a product that matches no suffix
  // is returned with its original spelling.
  const std::string upper = [&] {
    std::string u(product);
    for (char& c : u) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
  }();
  using K = AbiSector::Kind;
  if (upper.size() >= 2 && upper.ends_with("M1")) return {K::Mesoscale1, {}};
  if (upper.size() >= 2 && upper.ends_with("M2")) return {K::Mesoscale2, {}};
  if (upper.ends_with('C')) return {K::Conus, {}};
  if (upper.ends_with('F')) return {K::FullDisk, {}};
  if (upper.ends_with('M')) return {K::Mesoscale, {}};
  return {K::Other, std::string(product)};
}

LatLonMesh GoesAbiScene::lat_lon_mesh() const {
  const std::size_t w = x.size(), h = y.size();
  LatLonMesh mesh;
  mesh.lat.resize(w * h);
  mesh.lon.resize(w * h);
  const Navigator nav(*this);
  if (!nav.usable) {
    std::fill(mesh.lat.begin(), mesh.lat.end(), kNaNf);
    std::fill(mesh.lon.begin(), mesh.lon.end(), kNaNf);
    return mesh;
  }
  const AxisTrig cols(x), rows(y);
  // Tasks share only read-only data and each row writes its own slice of w values, starting at r *
  // w, so no locking is needed.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, h), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t r = range.begin(); r != range.end(); ++r) {
      float* lat = mesh.lat.data() + r * w;
      float* lon = mesh.lon.data() + r * w;
      if (!rows.finite[r]) {
        std::fill_n(lat, w, kNaNf);
        std::fill_n(lon, w, kNaNf);
        continue;
      }
      const double sr = rows.sin[r], cr = rows.cos[r];
      for (std::size_t c = 0; c < w; ++c) {
        if (!cols.finite[c]) {
          lat[c] = lon[c] = kNaNf;
        } else if (nav.sweep_y) {
          std::tie(lat[c], lon[c]) = nav.cell(sr, cr, cols.sin[c], cols.cos[c]);
        } else {
          std::tie(lat[c], lon[c]) = nav.cell(cols.sin[c], cols.cos[c], sr, cr);
        }
      }
    }
  });
  return mesh;
}

std::optional<Bounds> GoesAbiScene::approximate_lat_lon_bounds(unsigned samples_per_axis) const {
  const std::size_t w = x.size(), h = y.size();
  if (w == 0 || h == 0) return std::nullopt;
  const std::size_t n = std::max<std::size_t>(samples_per_axis, 2);
  const auto indices = [n](std::size_t count) {
    // Integer division may give more than n samples: 10 cells with n = 4 have a step of 2, giving
    // 0, 2, 4, 6, 8, and then 9 is added so that the far edge is covered. Both counts are known to
    // be above zero here, which out.back() needs.
    const std::size_t step = std::max<std::size_t>(count / n, 1);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < count; i += step) out.push_back(i);
    if (out.back() != count - 1) out.push_back(count - 1);
    return out;
  };
  const Navigator nav(*this);
  std::optional<Bounds> b;
  for (std::size_t r : indices(h)) {
    for (std::size_t c : indices(w)) {
      const auto [lat, lon] = nav.cell(x[c], y[r]);
      // Cells off the Earth are left out; if every sample is, the result stays empty.
      if (!std::isfinite(lat) || !std::isfinite(lon)) continue;
      if (!b) {
        b = Bounds{lon, lon, lat, lat};
        continue;
      }
      b->west = std::min<double>(b->west, lon);
      b->east = std::max<double>(b->east, lon);
      b->south = std::min<double>(b->south, lat);
      b->north = std::max<double>(b->north, lat);
    }
  }
  return b;
}

std::expected<void, std::string> validate_field_shape(const GoesAbiScene& scene, std::string_view name,
                                                      std::size_t value_count,
                                                      std::span<const std::size_t> shape) {
  if (value_count != grid_size(scene.width, scene.height)) {
    return std::unexpected(fmt::format("GOES ABI variable {} length {} does not match grid {}x{}", name,
                                       value_count, scene.width, scene.height));
  }
  // Needed after the length check because a transposed variable has the right number of values:
  // shape [4, 3] holds 12, as does a grid 4 wide and 3 high.
  if (!shape_fits(shape, scene.width, scene.height)) {
    return std::unexpected(fmt::format("GOES ABI variable {} shape {} does not match grid {}x{}", name,
                                       shape_text(shape), scene.width, scene.height));
  }
  return {};
}

std::expected<void, std::string> validate_window_shape(std::string_view name, std::size_t value_count,
                                                       std::span<const std::size_t> shape, std::size_t width,
                                                       std::size_t height) {
  // Same two checks as validate_field_shape, but against the window's own size instead of the
  // scene's.
  if (value_count != grid_size(width, height)) {
    return std::unexpected(fmt::format("GOES ABI variable {} window length {} does not match grid {}x{}",
                                       name, value_count, width, height));
  }
  if (!shape_fits(shape, width, height)) {
    return std::unexpected(fmt::format("GOES ABI variable {} window shape {} does not match grid {}x{}", name,
                                       shape_text(shape), width, height));
  }
  return {};
}

}  // namespace corvane_products::satellite::abi
