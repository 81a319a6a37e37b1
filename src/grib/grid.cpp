#include "grib/grid.hpp"

#include <algorithm>
#include <optional>
#include <new>
#include <stdexcept>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/instruction_set.hpp"
#include "grib/limits.hpp"

#if defined(__x86_64__) && defined(__GLIBC__)
#include <immintrin.h>
#endif

namespace fieldcodec::grib2::grid {

bool operator==(const GridDefinition& a, const GridDefinition& b) {
  auto rows_equal = [](const auto& x, const auto& y) {
    if (!x || !y) return !x && !y;
    return *x == *y;
  };
  return a.template_number == b.template_number && a.num_data_points == b.num_data_points &&
         a.shape_of_earth == b.shape_of_earth && a.ni == b.ni && a.nj == b.nj && a.la1 == b.la1 &&
         a.lo1 == b.lo1 && a.la2 == b.la2 && a.lo2 == b.lo2 && a.dx == b.dx && a.dy == b.dy &&
         a.lad == b.lad && a.lov == b.lov && a.latin1 == b.latin1 && a.latin2 == b.latin2 &&
         a.south_pole_lat == b.south_pole_lat && a.south_pole_lon == b.south_pole_lon &&
         a.rotation_angle == b.rotation_angle && a.gaussian_parallels == b.gaussian_parallels &&
         a.is_reduced == b.is_reduced && rows_equal(a.points_per_row, b.points_per_row) &&
         a.sub_satellite_lat == b.sub_satellite_lat && a.sub_satellite_lon == b.sub_satellite_lon &&
         a.xp == b.xp && a.yp == b.yp && a.camera_altitude == b.camera_altitude &&
         a.scanning_mode == b.scanning_mode && a.projection_centre == b.projection_centre &&
         a.resolution_flags == b.resolution_flags;
}

}  // namespace fieldcodec::grib2::grid

namespace fieldcodec::grib2::parser {

namespace {

std::unexpected<GribError> too_short(const char* text) {
  return std::unexpected<GribError>(GribError::Parse{text});
}

std::uint32_t u32(Bytes s, std::size_t octet) {
  return be32(s.data() + octet - 1);
}
double sm(Bytes s, std::size_t octet) {
  return static_cast<double>(sm32(be32(s.data() + octet - 1)));
}

// Angle unit of templates 3.0, 3.1 and 3.40: basic angle (octets 39-42) over subdivisions
// (octets 43-46), millionths of a degree when either is zero.
double angle_divisor(Bytes s) {
  const std::uint32_t basic = u32(s, 39), sub = u32(s, 43);
  if (basic != 0 && sub != 0) return static_cast<double>(sub) / static_cast<double>(basic);
  return 1e6;
}

}  // namespace

std::expected<void, GribError> parse_grid_template_0(Bytes s, std::size_t len, GridDefinition& g) {
  if (len < 72 || s.size() < 72) return too_short("Section 3 template 0 too short");
  const double unit = angle_divisor(s);
  g.ni = u32(s, 31);
  g.nj = u32(s, 35);
  g.la1 = sm(s, 47) / unit;
  g.lo1 = sm(s, 51) / unit;
  g.resolution_flags = s[54];
  g.la2 = sm(s, 56) / unit;
  g.lo2 = sm(s, 60) / unit;
  g.dx = u32(s, 64) / unit;
  g.dy = u32(s, 68) / unit;
  g.scanning_mode = s[71];
  return {};
}

std::expected<void, GribError> parse_grid_template_1(Bytes s, std::size_t len, GridDefinition& g) {
  if (auto r = parse_grid_template_0(s, len, g); !r) return r;
  if (len < 84 || s.size() < 84) return too_short("Section 3 template 1 (Rotated Lat/Lon) too short");
  g.south_pole_lat = sm(s, 73) / 1e6;
  g.south_pole_lon = sm(s, 77) / 1e6;
  g.rotation_angle = static_cast<double>(std::bit_cast<float>(u32(s, 81)));
  return {};
}

std::expected<void, GribError> parse_grid_template_10(Bytes s, std::size_t len, GridDefinition& g) {
  if (len < 72 || s.size() < 72) return too_short("Section 3 template 10 (Mercator) too short");
  g.ni = u32(s, 31);
  g.nj = u32(s, 35);
  g.la1 = sm(s, 39) / 1e6;
  g.lo1 = sm(s, 43) / 1e6;
  g.lad = sm(s, 48) / 1e6;
  g.la2 = sm(s, 52) / 1e6;
  g.lo2 = sm(s, 56) / 1e6;
  g.scanning_mode = s[59];
  g.dx = u32(s, 65) / 1e3;
  g.dy = u32(s, 69) / 1e3;
  return {};
}

std::expected<void, GribError> parse_grid_template_20(Bytes s, std::size_t len, GridDefinition& g) {
  if (len < 65 || s.size() < 65) return too_short("Section 3 template 20 (Polar Stereographic) too short");
  g.ni = u32(s, 31);
  g.nj = u32(s, 35);
  g.la1 = sm(s, 39) / 1e6;
  g.lo1 = sm(s, 43) / 1e6;
  g.lad = sm(s, 48) / 1e6;
  g.lov = sm(s, 52) / 1e6;
  g.dx = u32(s, 56) / 1e3;
  g.dy = u32(s, 60) / 1e3;
  g.projection_centre = s[63];
  g.scanning_mode = s[64];
  return {};
}

std::expected<void, GribError> parse_grid_template_30(Bytes s, std::size_t len, GridDefinition& g) {
  if (len < 81 || s.size() < 81) return too_short("Section 3 template 30 too short");
  g.ni = u32(s, 31);
  g.nj = u32(s, 35);
  g.la1 = sm(s, 39) / 1e6;
  g.lo1 = sm(s, 43) / 1e6;
  g.resolution_flags = s[46];
  g.lov = sm(s, 52) / 1e6;
  g.dx = u32(s, 56) / 1e3;
  g.dy = u32(s, 60) / 1e3;
  g.scanning_mode = s[64];
  g.latin1 = sm(s, 66) / 1e6;
  g.latin2 = sm(s, 70) / 1e6;
  g.south_pole_lat = sm(s, 74) / 1e6;
  g.south_pole_lon = sm(s, 78) / 1e6;
  return {};
}

std::expected<void, GribError> parse_grid_template_40(Bytes s, std::size_t len, GridDefinition& g) {
  if (len < 72 || s.size() < 72) return too_short("Section 3 template 40 (Gaussian) too short");
  const double unit = angle_divisor(s);
  g.ni = u32(s, 31);
  g.nj = u32(s, 35);
  g.la1 = sm(s, 47) / unit;
  g.lo1 = sm(s, 51) / unit;
  g.la2 = sm(s, 56) / unit;
  g.lo2 = sm(s, 60) / unit;
  g.dx = u32(s, 64) / unit;
  g.gaussian_parallels = u32(s, 68);
  g.scanning_mode = s[71];
  if (g.gaussian_parallels != 0)
    g.dy = 90.0 / g.gaussian_parallels;
  else if (g.nj > 1)
    g.dy = std::abs(g.la2 - g.la1) / (g.nj - 1);
  else
    g.dy = 0.0;
  if (g.ni == 0xfffffffeu || g.ni == 0xffffffffu) {
    g.is_reduced = true;
    const std::size_t need = 72 + 2 * static_cast<std::size_t>(g.nj);
    if (len >= need && s.size() >= need) {
      auto rows = std::make_shared<std::vector<std::uint32_t>>(g.nj);
      for (std::size_t j = 0; j < g.nj; ++j) (*rows)[j] = be16(s.data() + 72 + 2 * j);
      g.points_per_row = std::move(rows);
    }
  }
  return {};
}

std::expected<void, GribError> parse_grid_template_90(Bytes s, std::size_t len, GridDefinition& g) {
  if (len < 72 || s.size() < 72) return too_short("Section 3 template 90 (Space View) too short");
  g.ni = u32(s, 31);
  g.nj = u32(s, 35);
  g.sub_satellite_lat = sm(s, 39) / 1e6;
  g.sub_satellite_lon = sm(s, 43) / 1e6;
  g.dx = static_cast<double>(u32(s, 48));
  g.dy = static_cast<double>(u32(s, 52));
  g.xp = u32(s, 56) / 1e3;
  g.yp = u32(s, 60) / 1e3;
  g.scanning_mode = s[63];
  g.camera_altitude = (u32(s, 69) / 1e6 - 1.0) * 6371229.0;
  return {};
}

}  // namespace fieldcodec::grib2::parser

namespace fieldcodec::grib2::grid {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kRadius = 6371229.0;
constexpr double kPi = std::numbers::pi;
// Each Gaussian row costs a few Newton steps of an O(2N) Legendre recurrence. A grid asking for more
// than this much work (rows x 2N) gets no coordinates rather than rows in the wrong places; a global
// N = 8000 grid costs 2.6e8.
constexpr double kGaussianWorkBudget = 4e9;
// Grids from this many points are filled row-parallel.
constexpr std::size_t kParallelPoints = 1 << 16;

// Scanning-mode bits (flag table 3.4).
constexpr std::uint8_t kScanNegativeI = 0x80;
constexpr std::uint8_t kScanPositiveJ = 0x40;
constexpr std::uint8_t kScanJConsecutive = 0x20;
constexpr std::uint8_t kScanAlternate = 0x10;

// Maps file-order positions to steps from the first grid point: the points of a file "row" are
// consecutive along i (or along j with bit 3), and with bit 4 every second row runs backwards.
struct ScanOrder {
  std::uint32_t ni, nj;
  bool j_consecutive, alternate;

  std::uint32_t rows() const { return j_consecutive ? ni : nj; }
  std::uint32_t row_len() const { return j_consecutive ? nj : ni; }
  // (steps along i, steps along j) of position c in file row r.
  std::pair<std::uint32_t, std::uint32_t> at(std::uint32_t r, std::uint32_t c) const {
    const std::uint32_t len = row_len();
    if (alternate && (r & 1u)) c = len - 1 - c;
    return j_consecutive ? std::pair{r, c} : std::pair{c, r};
  }
};

ScanOrder scan_order(const GridDefinition& g) {
  return ScanOrder{g.ni, g.nj, (g.scanning_mode & kScanJConsecutive) != 0,
                   (g.scanning_mode & kScanAlternate) != 0};
}

// Fills `out` by calling point(i_steps, j_steps) -> (lat, lon) for every position in file order.
template <class PointFn>
void fill_points(const ScanOrder& order, LatLon& out, PointFn&& point) {
  const std::uint32_t rows = order.rows(), len = order.row_len();
  auto do_rows = [&](std::uint32_t r0, std::uint32_t r1) {
    for (std::uint32_t r = r0; r < r1; ++r) {
      std::size_t k = static_cast<std::size_t>(r) * len;
      for (std::uint32_t c = 0; c < len; ++c, ++k) {
        const auto [i, j] = order.at(r, c);
        const auto [lat, lon] = point(i, j);
        out.lat[k] = lat;
        out.lon[k] = lon;
      }
    }
  };
  if (out.lat.size() >= kParallelPoints) {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, rows),
                      [&](const tbb::blocked_range<std::uint32_t>& r) { do_rows(r.begin(), r.end()); });
  } else {
    do_rows(0, rows);
  }
}

bool allocate(LatLon& out, std::uint64_t count) {
  if (count == 0 || count > kMaxPoints) return false;
  out.lat.resize(count);
  out.lon.resize(count);
  return true;
}

// Corrected once: 360 subtracted above 360, else 360 added below -180.
double fold_once(double lon) {
  if (lon > 360.0) return lon - 360.0;
  if (lon < -180.0) return lon + 360.0;
  return lon;
}

// Regular-grid longitude rule: 360 subtracted while above 360, then added while below -180. The
// remainder form serves values many turns away (hostile angles) without an unbounded loop.
double normalize_regular(double lon) {
  if (!std::isfinite(lon)) return lon;
  if (lon > 360.0 * 8) lon = std::fmod(lon, 360.0) + 360.0;
  if (lon < -180.0 - 360.0 * 8) lon = std::fmod(lon, 360.0) - 360.0;
  while (lon > 360.0) lon -= 360.0;
  while (lon < -180.0) lon += 360.0;
  return lon;
}

double sign_i(const GridDefinition& g) {
  return (g.scanning_mode & kScanNegativeI) ? -1.0 : 1.0;
}
double sign_j(const GridDefinition& g) {
  return (g.scanning_mode & kScanPositiveJ) ? 1.0 : -1.0;
}

// Latitude (degrees) of quadrature row k (0 = northernmost) of a Gaussian grid with n parallels between
// pole and equator: the k-th root of the Legendre polynomial of degree 2n, by Newton's method from
// Tricomi's estimate. Rows of the southern hemisphere mirror the northern ones.
double gaussian_row_latitude(std::uint32_t n, std::uint64_t k) {
  const std::uint64_t deg = 2ull * n;
  if (k >= n) return -gaussian_row_latitude(n, deg - 1 - k);
  const double d = static_cast<double>(deg);
  double x = std::cos(kPi * (static_cast<double>(k) + 0.75) / (d + 0.5));
  for (int it = 0; it < 100; ++it) {
    double p0 = 1.0, p1 = x;
    for (std::uint64_t l = 2; l <= deg; ++l) {
      const double ld = static_cast<double>(l);
      const double p2 = ((2.0 * ld - 1.0) * x * p1 - (ld - 1.0) * p0) / ld;
      p0 = p1;
      p1 = p2;
    }
    const double dp = d * (x * p1 - p0) / (x * x - 1.0);
    const double dx = p1 / dp;
    x -= dx;
    if (std::abs(dx) < 1e-15) break;
  }
  return std::asin(x) * kRadToDeg;
}

// Row latitudes of a Gaussian grid: the quadrature latitudes from the one nearest la1, running
// towards la2 (the grid's rows are those latitudes, not an even spacing between la1 and la2, which
// would misplace rows by up to half a spacing near the poles). Only the rows the grid asks for are
// computed, so any N works. Empty when la1 is not a quadrature latitude or the rows do not fit (the
// header's even spacing is then all there is); no value at all when the work would exceed the budget.
std::optional<std::vector<double>> gaussian_rows(const GridDefinition& g, std::uint32_t rows) {
  const std::uint32_t n = g.gaussian_parallels;
  const std::uint64_t deg = 2ull * n;
  if (n == 0 || rows == 0 || rows > deg) return std::vector<double>{};
  if (static_cast<double>(rows) * static_cast<double>(deg) > kGaussianWorkBudget) return std::nullopt;
  if (!std::isfinite(g.la1) || !std::isfinite(g.la2)) return std::vector<double>{};
  const double tolerance = 0.5 * 90.0 / n;  // half a row spacing
  // Invert Tricomi's estimate for the row nearest la1, then settle on the nearest true root.
  const double colatitude = std::acos(std::clamp(std::sin(g.la1 * kDegToRad), -1.0, 1.0));
  const double estimate = colatitude * (static_cast<double>(deg) + 0.5) / kPi - 0.75;
  std::int64_t first =
      std::clamp<std::int64_t>(std::llround(estimate), 0, static_cast<std::int64_t>(deg) - 1);
  double first_lat = gaussian_row_latitude(n, static_cast<std::uint64_t>(first));
  for (const std::int64_t step : {std::int64_t{-1}, std::int64_t{1}}) {
    const std::int64_t k = first + step;
    if (k < 0 || k >= static_cast<std::int64_t>(deg)) continue;
    const double lat = gaussian_row_latitude(n, static_cast<std::uint64_t>(k));
    if (std::abs(lat - g.la1) < std::abs(first_lat - g.la1)) {
      first = k;
      first_lat = lat;
    }
  }
  if (std::abs(first_lat - g.la1) > tolerance) return std::vector<double>{};
  const bool southward = g.la2 < g.la1 || (g.la2 == g.la1 && rows == 1);
  const std::int64_t last = southward ? first + rows - 1 : first - static_cast<std::int64_t>(rows) + 1;
  if (last < 0 || last >= static_cast<std::int64_t>(deg)) return std::vector<double>{};
  std::vector<double> out(rows);
  const auto fill = [&](std::uint32_t j) {
    const std::int64_t k = southward ? first + j : first - static_cast<std::int64_t>(j);
    out[j] = gaussian_row_latitude(n, static_cast<std::uint64_t>(k));
  };
  if (static_cast<double>(rows) * static_cast<double>(deg) >= 1e6) {
    tbb::parallel_for(std::uint32_t{0}, rows, fill);
  } else {
    for (std::uint32_t j = 0; j < rows; ++j) fill(j);
  }
  if (rows > 1 && std::abs(out.back() - g.la2) > tolerance) return std::vector<double>{};
  return out;
}

LatLon reduced_grid(const GridDefinition& g) {
  LatLon out;
  if (!g.points_per_row) return out;
  const auto& counts = *g.points_per_row;
  std::uint64_t total = 0;
  const std::uint32_t rows = g.nj;
  for (std::uint32_t j = 0; j < rows && j < counts.size(); ++j) total += counts[j];
  if (!allocate(out, total)) return out;
  std::vector<double> gauss;
  if (g.template_number == 40) {
    auto computed = gaussian_rows(g, rows);
    if (!computed) return LatLon{};
    gauss = std::move(*computed);
  }
  // A global reduced grid (lo2 one step of the longest row short of a full turn) has its rows
  // spread over the whole circle: lo2 belongs to the longest row only, and shorter rows keep
  // their own even step of 360 / n.
  std::uint32_t longest = 0;
  for (std::uint32_t j = 0; j < rows && j < counts.size(); ++j) longest = std::max(longest, counts[j]);
  const bool global =
      longest > 0 && std::abs((g.lo2 - g.lo1) + 360.0 / longest - 360.0) < 0.5 * 360.0 / longest;
  std::size_t k = 0;
  for (std::uint32_t j = 0; j < rows && j < counts.size(); ++j) {
    double lat = g.la1;
    if (!gauss.empty())
      lat = gauss[j];
    else if (rows > 1)
      lat = g.la1 + j * (g.la2 - g.la1) / (rows - 1);
    const std::uint32_t n = counts[j];
    for (std::uint32_t p = 0; p < n; ++p, ++k) {
      out.lat[k] = lat;
      if (global)
        out.lon[k] = g.lo1 + p * (360.0 / n);
      else
        out.lon[k] = n == 1 ? g.lo1 : g.lo1 + p * (g.lo2 - g.lo1) / (n - 1);
    }
  }
  return out;
}

LatLon rotated_grid(const GridDefinition& g) {
  LatLon out = latlon_grid(g, g.ni, g.nj, static_cast<std::size_t>(g.ni) * g.nj);
  if (out.lat.empty()) return out;
  const double phip = g.south_pole_lat * kDegToRad, lamp = g.south_pole_lon * kDegToRad;
  const double theta = g.rotation_angle * kDegToRad;
  const double sp = std::sin(phip), cp = std::cos(phip);
  auto body = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = a; k < b; ++k) {
      const double phr = out.lat[k] * kDegToRad, lr = out.lon[k] * kDegToRad - theta;
      const double cphr = std::cos(phr), sphr = std::sin(phr), cl = std::cos(lr), sl = std::sin(lr);
      const double lat = std::asin(cp * cphr * cl - sp * sphr);
      double lon = (lamp + std::atan2(cphr * sl, -sp * cphr * cl - cp * sphr)) * kRadToDeg;
      if (std::abs(lon) > 360.0 * 8) lon = std::fmod(lon, 360.0);
      while (lon < -180.0) lon += 360.0;
      while (lon >= 360.0) lon -= 360.0;
      out.lat[k] = lat * kRadToDeg;
      out.lon[k] = lon;
    }
  };
  if (out.lat.size() >= kParallelPoints)
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.lat.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  else
    body(0, out.lat.size());
  return out;
}

LatLon mercator_grid(const GridDefinition& g, std::uint64_t count) {
  LatLon out;
  if (!allocate(out, count)) return out;
  const double k = kRadius * std::cos(g.lad * kDegToRad);
  const double x0 = k * g.lo1 * kDegToRad;
  const double y0 = k * std::log(std::tan(kPi / 4 + g.la1 * kDegToRad / 2));
  const double sdx = sign_i(g) * g.dx, sdy = sign_j(g) * g.dy;
  fill_points(scan_order(g), out, [&](std::uint32_t i, std::uint32_t j) {
    const double lat = 2 * std::atan(std::exp((j * sdy + y0) / k)) - kPi / 2;
    const double lon = (i * sdx + x0) / k;
    return std::pair{lat * kRadToDeg, lon * kRadToDeg};
  });
  return out;
}

LatLon polar_grid(const GridDefinition& g, std::uint64_t count) {
  LatLon out;
  if (!allocate(out, count)) return out;
  const double lad = g.lad * kDegToRad, la1 = g.la1 * kDegToRad;
  const double k = (1 + std::sin(std::abs(lad))) / 2 * 12742458.0;
  const double dl1 = (g.lo1 - g.lov) * kDegToRad;
  const bool south = (g.projection_centre & 0x80) != 0;
  const double rho1 = south ? k * std::tan(kPi / 4 + la1 / 2) : k * std::tan(kPi / 4 - la1 / 2);
  const double x0 = rho1 * std::sin(dl1);
  const double y0 = south ? rho1 * std::cos(dl1) : -rho1 * std::cos(dl1);
  const double sdx = sign_i(g) * g.dx, sdy = sign_j(g) * g.dy;
  const double lov = g.lov;
  fill_points(scan_order(g), out, [&](std::uint32_t i, std::uint32_t j) {
    const double x = i * sdx + x0, y = j * sdy + y0;
    const double rho = std::sqrt(x * x + y * y);
    double lat, lon;
    if (!south) {
      lat = rho < 1e-10 ? 90.0 : 90.0 - 2 * std::atan(rho / k) * kRadToDeg;
      lon = std::atan2(x, -y) * kRadToDeg + lov;
    } else {
      lat = rho < 1e-10 ? -90.0 : (2 * std::atan(rho / k) - kPi / 2) * kRadToDeg;
      lon = std::atan2(x, y) * kRadToDeg + lov;
    }
    return std::pair{lat, fold_once(lon)};
  });
  return out;
}

LatLon lambert_grid(const GridDefinition& g, std::uint64_t count) {
  LatLon out;
  if (!allocate(out, count)) return out;
  const auto points = LambertInverse::of(g);
  if (!points) return LatLon{};
  fill_points(scan_order(g), out, *points);
  return out;
}

// Space view: the line of sight from a camera at distance R + altitude above the sub-satellite
// longitude on the equator, at scan angles proportional to the offset from the sub-satellite
// point, meets the sphere at the nearer intersection; a line that misses gives NaN.
LatLon space_view_grid(const GridDefinition& g, std::uint64_t count) {
  LatLon out;
  if (!allocate(out, count)) return out;
  const double rc = kRadius + g.camera_altitude;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!(rc > kRadius)) {
    std::fill(out.lat.begin(), out.lat.end(), nan);
    std::fill(out.lon.begin(), out.lon.end(), nan);
    return out;
  }
  const double earth_angle = 2 * std::asin(kRadius / rc);
  const double rx = earth_angle / (g.dx > 0 ? g.dx : 1.0);
  const double ry = earth_angle / (g.dy > 0 ? g.dy : 1.0);
  const double si = sign_i(g), sj = sign_j(g);
  const double c2 = rc * rc - kRadius * kRadius;
  const double sub_lon = g.sub_satellite_lon;
  fill_points(scan_order(g), out, [&](std::uint32_t i, std::uint32_t j) {
    const double ax = si * (i - g.xp) * rx;
    const double ay = sj * (j - g.yp) * ry;
    // Direction from the camera, in (towards the Earth's centre, east, north).
    const double ux = -std::cos(ax) * std::cos(ay), uy = std::sin(ax) * std::cos(ay), uz = std::sin(ay);
    const double b = rc * ux;  // P . u with P = (rc, 0, 0)
    const double disc = b * b - c2;
    if (disc < 0) return std::pair{nan, nan};
    const double t = -b - std::sqrt(disc);
    const double px = rc + t * ux, py = t * uy, pz = t * uz;
    const double lat = std::asin(std::clamp(pz / kRadius, -1.0, 1.0)) * kRadToDeg;
    const double lon = sub_lon + std::atan2(py, px) * kRadToDeg;
    return std::pair{lat, fold_once(lon)};
  });
  return out;
}

}  // namespace

std::vector<double> gaussian_latitudes(std::uint32_t n) {
  const std::uint64_t deg = 2ull * n;
  if (n == 0 || static_cast<double>(deg) * static_cast<double>(deg) > kGaussianWorkBudget) return {};
  std::vector<double> lats(deg);
  const auto root = [&](std::uint32_t k) {
    const double lat = gaussian_row_latitude(n, k);
    lats[k] = lat;
    lats[deg - 1 - k] = -lat;
  };
  if (n >= 256) {
    tbb::parallel_for(std::uint32_t{0}, n, root);
  } else {
    for (std::uint32_t k = 0; k < n; ++k) root(k);
  }
  return lats;
}

LatLon latlon_grid(const GridDefinition& g, std::uint32_t ni, std::uint32_t nj, std::size_t count) {
  LatLon out;
  if (ni == 0 || nj == 0 || count != static_cast<std::uint64_t>(ni) * nj) return out;
  if (!allocate(out, count)) return out;
  const double dlat = nj >= 2 ? (g.la2 - g.la1) / (nj - 1) : 0.0;
  double dlon;
  if (g.scanning_mode & kScanNegativeI) {
    // Rows running west: the span from lo1 down to lo2.
    const double lo2 = g.lo2 > g.lo1 ? g.lo2 - 360.0 : g.lo2;
    dlon = ni >= 2 ? (lo2 - g.lo1) / (ni - 1) : 0.0;
  } else {
    const double lo2 = g.lo2 < g.lo1 ? g.lo2 + 360.0 : g.lo2;
    dlon = ni >= 2 ? (lo2 - g.lo1) / (ni - 1) : 0.0;
  }
  std::vector<double> row_lat;
  if (g.template_number == 40) {
    auto computed = gaussian_rows(g, nj);
    if (!computed) return LatLon{};
    row_lat = std::move(*computed);
  }
  if (row_lat.empty()) {
    row_lat.resize(nj);
    for (std::uint32_t j = 0; j < nj; ++j) row_lat[j] = g.la1 + j * dlat;
  }
  std::vector<double> col_lon(ni);
  for (std::uint32_t i = 0; i < ni; ++i) {
    col_lon[i] = normalize_regular(g.lo1 + i * dlon);
  }
  fill_points(scan_order(g), out, [&](std::uint32_t i, std::uint32_t j) {
    return std::pair{row_lat[j], col_lon[i]};
  });
  return out;
}

bool places_points(const GridDefinition& g) {
  switch (g.template_number) {
    case 0:
    case 1:
    case 10:
    case 20:
    case 30:
    case 40:
    case 90:
      return true;
    default:
      return false;
  }
}

std::uint64_t shape_point_count(const GridDefinition& g) {
  if (!places_points(g)) return 0;
  if (!g.is_reduced) return std::uint64_t{g.ni} * g.nj;
  std::uint64_t total = 0;
  if (g.points_per_row)
    for (std::uint32_t j = 0; j < g.nj && j < g.points_per_row->size(); ++j) total += (*g.points_per_row)[j];
  return total;
}

bool count_disagrees_with_shape(const GridDefinition& g) {
  if (g.num_data_points == 0 || g.num_data_points >= kMaxPoints) return false;
  const std::uint64_t shape = shape_point_count(g);
  return shape != 0 && shape != g.num_data_points;
}

namespace {

LatLon compute_latlon(const GridDefinition& g) {
  if (count_disagrees_with_shape(g)) return {};
  if (g.is_reduced) return reduced_grid(g);
  if (g.ni == 0 || g.nj == 0) return {};
  const std::uint64_t count = static_cast<std::uint64_t>(g.ni) * g.nj;
  if (count > kMaxPoints) return {};
  switch (g.template_number) {
    case 0:
    case 40:
      return latlon_grid(g, g.ni, g.nj, static_cast<std::size_t>(count));
    case 1:
      return rotated_grid(g);
    case 10:
      return mercator_grid(g, count);
    case 20:
      return polar_grid(g, count);
    case 30:
      return lambert_grid(g, count);
    case 90:
      return space_view_grid(g, count);
    default:
      return {};
  }
}

}  // namespace

// One definition for the whole grid and for a few chosen points, so both give the same bits.
std::optional<LambertInverse> LambertInverse::of(const GridDefinition& g) {
  if (g.template_number != 30 || g.is_reduced || count_disagrees_with_shape(g) || g.ni == 0 || g.nj == 0)
    return std::nullopt;
  if (static_cast<std::uint64_t>(g.ni) * g.nj > kMaxPoints) return std::nullopt;
  LambertInverse l;
  const double phi1 = g.latin1 * kDegToRad, phi2 = g.latin2 * kDegToRad;
  l.lam0_ = g.lov * kDegToRad;
  if (std::abs(g.latin1 - g.latin2) < 1e-6)
    l.n_ = std::sin(phi1);
  else
    l.n_ = (std::log(std::cos(phi1)) - std::log(std::cos(phi2))) /
           (std::log(std::tan(kPi / 4 + phi2 / 2)) - std::log(std::tan(kPi / 4 + phi1 / 2)));
  if (l.n_ == 0.0 || !std::isfinite(l.n_)) return std::nullopt;
  l.rf_ = kRadius * std::cos(phi1) * std::pow(std::tan(kPi / 4 + phi1 / 2), l.n_) / l.n_;
  l.rho1_ = l.rf_ / std::pow(std::tan(kPi / 4 + g.la1 * kDegToRad / 2), l.n_);
  const double a1 = l.n_ * (g.lo1 * kDegToRad - l.lam0_);
  l.x0_ = l.rho1_ * std::sin(a1);
  l.y0_ = l.rho1_ - l.rho1_ * std::cos(a1);
  // A cone opening southwards (n < 0) has negative radii; taking the sign of n through keeps the
  // inverse real there and is the same formula for n > 0.
  l.sn_ = l.n_ < 0 ? -1.0 : 1.0;
  l.sdx_ = sign_i(g) * g.dx;
  l.sdy_ = sign_j(g) * g.dy;
  l.inv_n_ = 1.0 / l.n_;
  return l;
}

std::pair<double, double> LambertInverse::operator()(std::uint32_t i, std::uint32_t j) const {
  const double x = i * sdx_ + x0_;
  const double yy = rho1_ - (j * sdy_ + y0_);
  const double rho = sn_ * std::sqrt(x * x + yy * yy);
  const double theta = std::atan2(sn_ * x, sn_ * yy);
  double lat;
  if (std::abs(rho) < 1e-10)
    lat = n_ > 0 ? 90.0 : -90.0;
  else
    lat = (2 * std::atan(std::pow(rf_ / rho, inv_n_)) - kPi / 2) * kRadToDeg;
  const double lon = (theta / n_ + lam0_) * kRadToDeg;
  return std::pair{lat, fold_once(lon)};
}

namespace {

// 32-bit latitude and folded longitude of one point, from the scalar inverse.
void lambert_point_f32(const LambertInverse& inverse, std::uint32_t i, std::uint32_t j, float& lat, float& lon) {
  const auto [la, lo] = inverse(i, j);
  lat = static_cast<float>(la);
  lon = static_cast<float>(lo > 180.0 ? lo - 360.0 : lo);
}

#if defined(__x86_64__) && defined(__GLIBC__)
// glibc's vector math (libmvec), 4 doubles at a time on AVX2.
extern "C" __m256d _ZGVdN4v_atan(__m256d);
extern "C" __m256d _ZGVdN4vv_atan2(__m256d, __m256d);
extern "C" __m256d _ZGVdN4vv_pow(__m256d, __m256d);

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && corvane_core::instruction_set_allowed(corvane_core::InstructionSet::Avx2);
}

// Lanes (bits 0-3) where every value within `margin` of v rounds to the same 32-bit value.
[[gnu::target("avx2")]] inline int same_f32(__m256d v, __m256d margin) {
  const __m128i lo = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_sub_pd(v, margin)));
  const __m128i hi = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_add_pd(v, margin)));
  return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lo, hi)));
}

// Whether v lies farther than `margin` from `edge`.
[[gnu::target("avx2")]] inline __m256d clear_of(__m256d v, double edge, __m256d margin) {
  const __m256d gap = _mm256_sub_pd(v, _mm256_set1_pd(edge));
  const __m256d abs_gap = _mm256_andnot_pd(_mm256_set1_pd(-0.0), gap);
  return _mm256_cmp_pd(abs_gap, margin, _CMP_GT_OQ);
}
#endif

}  // namespace

// The vector functions differ from the scalar ones by a few units in the last place (about 1e-13
// degrees here); the bounds below are hundreds of times that, so a point whose every nearby value
// rounds and folds alike rounds and folds as the scalar point does. Near the pole (rho ~ 0), for
// non-finite values and for the points the bounds cannot settle, the scalar inverse is used.
void LambertInverse::row_f32(std::uint32_t j, std::uint32_t i_first, int i_step, std::size_t count, float* lat,
                             float* lon) const {
  std::size_t k = 0;
#if defined(__x86_64__) && defined(__GLIBC__)
  if (has_avx2()) k = row_f32_avx2(j, i_first, i_step, count, lat, lon);
#endif
  for (; k < count; ++k)
    lambert_point_f32(*this, static_cast<std::uint32_t>(std::int64_t(i_first) + std::int64_t(k) * i_step), j, lat[k],
                      lon[k]);
}

#if defined(__x86_64__) && defined(__GLIBC__)
[[gnu::target("avx2")]] std::size_t LambertInverse::row_f32_avx2(std::uint32_t j, std::uint32_t i_first, int i_step,
                                                                  std::size_t count, float* lat, float* lon) const {
  // The scalar expressions, lane by lane (no fused multiply-add: the target enables none).
  const __m256d sdx = _mm256_set1_pd(sdx_), x0 = _mm256_set1_pd(x0_), sn = _mm256_set1_pd(sn_);
  const double yy_row = rho1_ - (j * sdy_ + y0_);
  const __m256d yy = _mm256_set1_pd(yy_row), sn_yy = _mm256_set1_pd(sn_ * yy_row), yy2 = _mm256_mul_pd(yy, yy);
  const __m256d rf = _mm256_set1_pd(rf_), inv_n = _mm256_set1_pd(inv_n_), n = _mm256_set1_pd(n_);
  const __m256d lam0 = _mm256_set1_pd(lam0_), two = _mm256_set1_pd(2.0), half_pi = _mm256_set1_pd(kPi / 2);
  const __m256d to_deg = _mm256_set1_pd(kRadToDeg), near_pole = _mm256_set1_pd(1e-9);
  const __m256d lat_margin = _mm256_set1_pd(1e-10);
  const __m256d lon_margin = _mm256_set1_pd(1e-10 / std::min(std::fabs(n_), 1.0));
  const __m256d abs_mask = _mm256_set1_pd(-0.0);
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const double i0 = double(std::int64_t(i_first) + std::int64_t(k) * i_step);
    const __m256d i = _mm256_setr_pd(i0, i0 + i_step, i0 + 2 * i_step, i0 + 3 * i_step);
    const __m256d x = _mm256_add_pd(_mm256_mul_pd(i, sdx), x0);
    const __m256d rho = _mm256_mul_pd(sn, _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(x, x), yy2)));
    const __m256d theta = _ZGVdN4vv_atan2(_mm256_mul_pd(sn, x), sn_yy);
    const __m256d t = _ZGVdN4vv_pow(_mm256_div_pd(rf, rho), inv_n);
    const __m256d la = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(two, _ZGVdN4v_atan(t)), half_pi), to_deg);
    __m256d lo = _mm256_mul_pd(_mm256_add_pd(_mm256_div_pd(theta, n), lam0), to_deg);
    // fold_once, then the fold above 180 degrees, each decision clear of its edge.
    __m256d ok = _mm256_and_pd(_mm256_cmp_pd(_mm256_andnot_pd(abs_mask, rho), near_pole, _CMP_GT_OQ),
                               _mm256_and_pd(clear_of(lo, 360.0, lon_margin), clear_of(lo, -180.0, lon_margin)));
    lo = _mm256_add_pd(lo, _mm256_and_pd(_mm256_cmp_pd(lo, _mm256_set1_pd(360.0), _CMP_GT_OQ), _mm256_set1_pd(-360.0)));
    lo = _mm256_add_pd(lo, _mm256_and_pd(_mm256_cmp_pd(lo, _mm256_set1_pd(-180.0), _CMP_LT_OQ), _mm256_set1_pd(360.0)));
    ok = _mm256_and_pd(ok, clear_of(lo, 180.0, lon_margin));
    lo = _mm256_add_pd(lo, _mm256_and_pd(_mm256_cmp_pd(lo, _mm256_set1_pd(180.0), _CMP_GT_OQ), _mm256_set1_pd(-360.0)));
    ok = _mm256_and_pd(ok, _mm256_cmp_pd(la, la, _CMP_ORD_Q));
    _mm_storeu_ps(lat + k, _mm256_cvtpd_ps(la));
    _mm_storeu_ps(lon + k, _mm256_cvtpd_ps(lo));
    const int settled = _mm256_movemask_pd(ok) & same_f32(la, lat_margin) & same_f32(lo, lon_margin);
    if (settled != 0xF) {
      for (int q = 0; q < 4; ++q)
        if (!(settled & (1 << q)))
          lambert_point_f32(*this, static_cast<std::uint32_t>(std::int64_t(i_first) + std::int64_t(k + q) * i_step),
                            j, lat[k + q], lon[k + q]);
    }
  }
  return k;
}
#endif

LatLon grid_latlon(const GridDefinition& g) {
  // A grid whose coordinates cannot be held in memory has none, like any grid that cannot be placed.
  try {
    return compute_latlon(g);
  } catch (const std::bad_alloc&) {
    return {};
  } catch (const std::length_error&) {
    return {};
  }
}

LatLon grid_latlon_at(const GridDefinition& g, std::span<const std::uint64_t> positions) {
  const auto points = LambertInverse::of(g);
  if (!points) return {};
  const std::uint64_t count = static_cast<std::uint64_t>(g.ni) * g.nj;
  const ScanOrder order = scan_order(g);
  const std::uint32_t len = order.row_len();
  LatLon out;
  out.lat.reserve(positions.size());
  out.lon.reserve(positions.size());
  for (const std::uint64_t k : positions) {
    if (k >= count) return {};
    const auto [i, j] = order.at(static_cast<std::uint32_t>(k / len), static_cast<std::uint32_t>(k % len));
    const auto [lat, lon] = (*points)(i, j);
    out.lat.push_back(lat);
    out.lon.push_back(lon);
  }
  return out;
}

}  // namespace fieldcodec::grib2::grid
