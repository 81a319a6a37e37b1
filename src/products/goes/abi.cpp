#include "products/goes/abi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(CORVANE_HAVE_MVEC)
#include <immintrin.h>
#endif

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/parallel_for.h>

#include "core/interrupt.hpp"
#include "core/instruction_set.hpp"
#include "core/text.hpp"
#include "products/goes/large_buffer.hpp"

namespace corvane_products::satellite::geostationary {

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
  explicit AxisTrig(const std::vector<double>& angles) {
    for (const double a : angles) add(a);
  }
  // Only the values at `picked`, in that order.
  AxisTrig(const std::vector<double>& angles, const std::vector<std::size_t>& picked) {
    for (const std::size_t i : picked) add(angles[i]);
  }
  void add(double a) {
    sin.push_back(std::sin(a));
    cos.push_back(std::cos(a));
    finite.push_back(std::isfinite(a) ? 1 : 0);
  }
};

#if defined(CORVANE_HAVE_MVEC)
// glibc's vector arc tangents (libmvec): two lanes on any x86-64, four with AVX2 and FMA.
extern "C" __m128d _ZGVbN2v_atan(__m128d);
extern "C" __m256d _ZGVdN4v_atan(__m256d);

__attribute__((target("avx2,fma"))) void atan_in_place_avx2(double* v, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(v + i, _ZGVdN4v_atan(_mm256_loadu_pd(v + i)));
  if (i < n) {
    double rest[4] = {0.0, 0.0, 0.0, 0.0};
    std::copy(v + i, v + n, rest);
    _mm256_storeu_pd(rest, _ZGVdN4v_atan(_mm256_loadu_pd(rest)));
    std::copy(rest, rest + (n - i), v + i);
  }
}
#endif

// The arc tangent of every value of a list, in place. The vector routines are within 3 ulp of the
// correctly rounded value, far below the rounding of the 32-bit results (a full-disk mesh comes out the
// same cell for cell); every lane of a list goes through one routine, so a cell does not depend on
// where in its row it lies.
void atan_in_place(double* v, std::size_t n) {
#if defined(CORVANE_HAVE_MVEC)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2 && corvane_core::instruction_set_allowed(corvane_core::InstructionSet::Avx2))
    return atan_in_place_avx2(v, n);
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(v + i, _ZGVbN2v_atan(_mm_loadu_pd(v + i)));
  if (i < n) {
    double rest[2] = {v[i], 0.0};
    _mm_storeu_pd(rest, _ZGVbN2v_atan(_mm_loadu_pd(rest)));
    v[i] = rest[0];
  }
#else
  for (std::size_t i = 0; i < n; ++i) v[i] = std::atan(v[i]);
#endif
}

// Per-thread lists of one row's navigation.
struct RowScratch {
  std::vector<double> tan_lat, tan_lon;
  std::vector<std::uint8_t> seen;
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
    h = pph + a;
    r_eq = a;
    if (!(b > 0.0) || !(a > 0.0) || !(h > 0.0)) return;
    k = (a * a) / (b * b);
    lambda0 = l0 * kDegToRad;
    qc = h * h - r_eq * r_eq;
    usable = true;
  }

  // Latitudes and longitudes (degrees, as 32-bit floats) of the cells of row `r` of `rows` in the
  // columns of `cols`. First the tangents of every cell that sees the Earth, then their arc tangents as
  // one list. The distance in the latitude needs no overflow guard (its parts are below the
  // satellite's distance), so its length is a plain square root.
  void row(const AxisTrig& rows, std::size_t r, const AxisTrig& cols, float* lat, float* lon,
           RowScratch& s) const {
    const std::size_t n = cols.sin.size();
    if (!usable || !rows.finite[r]) {
      std::fill_n(lat, n, kNaNf);
      std::fill_n(lon, n, kNaNf);
      return;
    }
    s.tan_lat.resize(n);
    s.tan_lon.resize(n);
    s.seen.resize(n);
    const double sr = rows.sin[r], cr = rows.cos[r];
    for (std::size_t c = 0; c < n; ++c) {
      s.seen[c] = 0;
      s.tan_lat[c] = s.tan_lon[c] = 0.0;
      if (!cols.finite[c]) continue;
      // a is the sweep angle: the column's with an x sweep, the row's with a y sweep.
      const double sa = sweep_y ? sr : cols.sin[c], ca = sweep_y ? cr : cols.cos[c];
      const double sb = sweep_y ? cols.sin[c] : sr, cb = sweep_y ? cols.cos[c] : cr;
      const double qa = sa * sa + ca * ca * (cb * cb + k * sb * sb);
      const double qb = -2.0 * h * ca * cb;
      const double d = qb * qb - 4.0 * qa * qc;
      if (d < 0.0) continue;
      const double rs = (-qb - std::sqrt(d)) / (2.0 * qa);
      if (!std::isfinite(rs) || !(rs > 0.0)) continue;
      const double sx = rs * ca * cb;
      const double sy = -rs * sa;
      const double sz = rs * ca * sb;
      const double hx = h - sx;
      s.tan_lat[c] = k * sz / std::sqrt(hx * hx + sy * sy);
      s.tan_lon[c] = sy / hx;
      s.seen[c] = 1;
    }
    atan_in_place(s.tan_lat.data(), n);
    atan_in_place(s.tan_lon.data(), n);
    for (std::size_t c = 0; c < n; ++c) {
      const double la = s.tan_lat[c] * kRadToDeg;
      const double lo = wrap_longitude((lambda0 - s.tan_lon[c]) * kRadToDeg);
      if (s.seen[c] == 0 || !std::isfinite(la) || !std::isfinite(lo)) {
        lat[c] = lon[c] = kNaNf;
      } else {
        lat[c] = static_cast<float>(la);
        lon[c] = static_cast<float>(lo);
      }
    }
  }
};

std::string shape_text(std::span<const std::size_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::size_t grid_size(std::size_t width, std::size_t height) {
  std::size_t out = 0;
  if (__builtin_mul_overflow(width, height, &out)) return std::numeric_limits<std::size_t>::max();
  return out;
}

bool shape_fits(std::span<const std::size_t> shape, std::size_t width, std::size_t height) {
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
    if (l <= -360.0) l += 360.0;
    if (l < 0.0) l += 360.0;
  } else if (!(l >= 0.0 && l < 360.0)) {
    l = std::fmod(l, 360.0);
    if (l < 0.0) l += 360.0;
  }
  l -= 180.0;
  return l == -180.0 ? 180.0 : l;
}

AbiSector sector_from_product(std::string_view product) {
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
  LatLonMesh mesh{satellite::zeroed_floats(w * h), satellite::zeroed_floats(w * h)};
  const Navigator nav(*this);
  const AxisTrig cols(x), rows(y);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, h), [&](const tbb::blocked_range<std::size_t>& range) {
    corvane_core::stop_if_interrupted();
    RowScratch scratch;
    for (std::size_t r = range.begin(); r != range.end(); ++r) {
      nav.row(rows, r, cols, mesh.lat.data() + r * w, mesh.lon.data() + r * w, scratch);
    }
  });
  return mesh;
}

std::optional<Bounds> GoesAbiScene::approximate_lat_lon_bounds(unsigned samples_per_axis) const {
  const std::size_t w = x.size(), h = y.size();
  if (w == 0 || h == 0) return std::nullopt;
  const std::size_t n = std::max<std::size_t>(samples_per_axis, 2);
  const auto indices = [n](std::size_t count) {
    const std::size_t step = std::max<std::size_t>(count / n, 1);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < count; i += step) out.push_back(i);
    if (out.back() != count - 1) out.push_back(count - 1);
    return out;
  };
  // The sampled cells are navigated by the mesh's own row routine.
  const Navigator nav(*this);
  const AxisTrig cols(x, indices(w)), rows(y, indices(h));
  const std::size_t nc = cols.sin.size();
  std::vector<float> lat(nc), lon(nc);
  RowScratch scratch;
  std::optional<Bounds> b;
  for (std::size_t r = 0; r < rows.sin.size(); ++r) {
    nav.row(rows, r, cols, lat.data(), lon.data(), scratch);
    for (std::size_t c = 0; c < nc; ++c) {
      if (!std::isfinite(lat[c]) || !std::isfinite(lon[c])) continue;
      if (!b) {
        b = Bounds{lon[c], lon[c], lat[c], lat[c]};
        continue;
      }
      b->west = std::min<double>(b->west, lon[c]);
      b->east = std::max<double>(b->east, lon[c]);
      b->south = std::min<double>(b->south, lat[c]);
      b->north = std::max<double>(b->north, lat[c]);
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
  if (!shape_fits(shape, scene.width, scene.height)) {
    return std::unexpected(fmt::format("GOES ABI variable {} shape {} does not match grid {}x{}", name,
                                       shape_text(shape), scene.width, scene.height));
  }
  return {};
}

std::expected<void, std::string> validate_window_shape(std::string_view name, std::size_t value_count,
                                                       std::span<const std::size_t> shape, std::size_t width,
                                                       std::size_t height) {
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
