/*
 * Turns a latitude/longitude box into the index window, frame size, scan-angle axes and samplers
 * that a native crop frame is drawn from. The box outline is navigated to scan angles, and their
 * extent picks the window on the reference grid. The size of that window gives the output size,
 * and window and size together give the frame's axes. Each channel is then located on its own grid
 * from those axes, and the windows can be summed against a cell budget before any values are read
 * into a FieldSampler. The functions share no mutable state, and failures come back as boxed
 * messages.
 */
#include "products/satellite/native_sequence_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "products/goes/netcdf.hpp"

namespace corvane_products::satellite::native_sequence {

namespace {

using batch::boxed_error;

constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Longitude wrapped into (-180, 180] by the remainder with the sign of the dividend.
double wrap(double lon) {
  // fmod keeps the sign of the dividend, so a negative remainder is lifted by one turn: -190 gives
  // -10, then 350, then 170, while 190 gives 10 and then -170.
  double l = std::fmod(lon + 180.0, 360.0);
  if (l < 0.0) l += 360.0;
  l -= 180.0;
  // 180 itself leaves the steps above as -180 and is turned back here, so the antimeridian has a
  // single value.
  return l == -180.0 ? 180.0 : l;
}

// First and last index whose value lies in [lo, hi], both inclusive.
std::optional<std::pair<std::size_t, std::size_t>> index_range(std::span<const double> axis, double lo, double hi) {
  std::optional<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < axis.size(); ++i) {
    // Every entry is tested instead of bisecting, so the axis may run in either direction, and a
    // NaN entry fails the comparisons and is passed over. A range that falls between two
    // neighbouring entries holds none and gives nothing.
    if (axis[i] >= lo && axis[i] <= hi) {
      if (!out) out = std::pair{i, i};
      out->second = i;
    }
  }
  return out;
}

// The padded window [first - 2, last + 2] held within the axis.
std::pair<std::size_t, std::size_t> padded(std::pair<std::size_t, std::size_t> range, std::size_t size) {
  // The test on first keeps the unsigned subtraction from wrapping, and size must not be 0 for the
  // same reason. The callers pass a range found on that very axis, so it has at least one entry.
  // On an axis of 8 entries, [1, 7] becomes [0, 7].
  return {range.first >= 2 ? range.first - 2 : 0, std::min(range.second + 2, size - 1)};
}

// Smallest and largest finite value. NaN entries are skipped, and nothing comes back when no entry
// is finite, which channel_source_window reports as a miss.
std::optional<std::pair<double, double>> finite_extent(std::span<const double> values) {
  std::optional<std::pair<double, double>> out;
  for (const double v : values) {
    if (!std::isfinite(v)) continue;
    if (!out) out = std::pair{v, v};
    out->first = std::min(out->first, v);
    out->second = std::max(out->second, v);
  }
  return out;
}

}  // namespace

std::optional<ScanAngles> scan_angles_for_lat_lon(const abi::GoesAbiScene& scene, double lat, double lon) {
  const double r_eq = scene.semi_major_axis;
  const double r_pol = scene.semi_minor_axis;
  // Distance from the Earth's centre to the satellite; the perspective height is counted from the
  // equatorial surface.
  const double h = scene.perspective_point_height + scene.semi_major_axis;
  const double lambda0 = scene.longitude_of_projection_origin;
  if (!std::isfinite(scene.perspective_point_height) || !std::isfinite(r_eq) || !std::isfinite(r_pol) ||
      !std::isfinite(lambda0) || r_eq <= 0.0 || h <= 0.0 || r_pol <= 0.0) {
    return std::nullopt;
  }
  if (!std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
  const double ratio = (r_pol * r_pol) / (r_eq * r_eq);
  // Geodetic latitude becomes geocentric here, and r_c below is the ellipsoid's radius at that
  // geocentric latitude.
  const double phi_c = std::atan(ratio * std::tan(lat * kDegToRad));
  const double e2 = 1.0 - ratio;
  const double cos_c = std::cos(phi_c);
  const double r_c = r_pol / std::sqrt(1.0 - e2 * cos_c * cos_c);
  // The difference needs no wrapping because only its sine and cosine are used: 350 and -10
  // degrees give the same point.
  const double dl = (lon - lambda0) * kDegToRad;
  // Vector from the satellite to the point: s_x runs toward the Earth's centre, s_y is positive to
  // the west and s_z to the north.
  const double s_x = h - r_c * cos_c * std::cos(dl);
  const double s_y = -r_c * cos_c * std::sin(dl);
  const double s_z = r_c * std::sin(phi_c);
  const double r = std::sqrt(s_x * s_x + s_y * s_y + s_z * s_z);
  // The comparisons are written negated so that NaN fails them as well.
  if (!(r > 0.0) || !std::isfinite(r) || !(s_x > 0.0)) return std::nullopt;
  // The satellite sits more than an Earth radius away, so s_x > 0 holds on the far side too: a point is
  // seen only when the line of sight reaches it before the Earth's near surface (the published
  // visibility test). Without it a box behind the limb would navigate to angles on the visible disk.
  if (h * (h - s_x) < s_y * s_y + (r_eq * r_eq) / (r_pol * r_pol) * s_z * s_z) return std::nullopt;
  const double a = std::asin(-s_y / r);
  const double b = std::atan(s_z / s_x);
  if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
  if (scene.sweep_angle_axis == abi::SweepAngleAxis::Y) return ScanAngles{b, a};
  return ScanAngles{a, b};
}

std::vector<std::array<double, 2>> box_outline(const abi::Bounds& bounds) {
  // From 170 to -170 the span is -170 + 360 - 170 = 20 degrees, where a plain subtraction would
  // give -340.
  const double span = bounds.east < bounds.west ? bounds.east + 360.0 - bounds.west : bounds.east - bounds.west;
  constexpr int kSteps = 48;
  std::vector<std::array<double, 2>> points;
  points.reserve(4 * (kSteps + 1));
  // Corners alone would not do: parallels and meridians are curved in scan angles and can reach
  // their extreme between the corners. Each edge includes both its ends, so every corner appears
  // twice in the list.
  for (const double lat : {bounds.south, bounds.north}) {
    for (int k = 0; k <= kSteps; ++k) {
      const double t = static_cast<double>(k) / kSteps;
      points.push_back({lat, wrap(bounds.west + span * t)});
    }
  }
  for (const double lon : {bounds.west, bounds.east}) {
    for (int k = 0; k <= kSteps; ++k) {
      const double t = static_cast<double>(k) / kSteps;
      points.push_back({bounds.south + (bounds.north - bounds.south) * t, lon});
    }
  }
  return points;
}

std::expected<CropWindow, BoxedError> source_crop_window(const abi::GoesAbiScene& scene, const abi::Bounds& bounds) {
  // Reversed infinities let the first visible point set all four limits.
  double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x;
  double min_y = min_x, max_y = -min_x;
  bool any = false;
  for (const auto& [lat, lon] : box_outline(bounds)) {
    const auto angles = scan_angles_for_lat_lon(scene, lat, lon);
    // Outline points the satellite cannot see are left out, so a box reaching past the limb is cut
    // to the extent of its visible outline. Only a box with no visible outline point is refused
    // here.
    if (!angles) continue;
    any = true;
    min_x = std::min(min_x, angles->x);
    max_x = std::max(max_x, angles->x);
    min_y = std::min(min_y, angles->y);
    max_y = std::max(max_y, angles->y);
  }
  if (!any) return std::unexpected(boxed_error("requested bounds are not visible in the GOES fixed grid scene"));
  const auto xs = index_range(scene.x, min_x, max_x);
  if (!xs) return std::unexpected(boxed_error("requested longitude bounds miss GOES x scan axis"));
  const auto ys = index_range(scene.y, min_y, max_y);
  if (!ys) return std::unexpected(boxed_error("requested latitude bounds miss GOES y scan axis"));
  const auto [x0, x1] = padded(*xs, scene.x.size());
  const auto [y0, y1] = padded(*ys, scene.y.size());
  return CropWindow{x0, x1, y0, y1};
}

std::expected<OutputSize, BoxedError> output_size(std::size_t crop_width, std::size_t crop_height, double downsample,
                                                  std::optional<std::uint32_t> max_width,
                                                  std::optional<std::uint32_t> max_height) {
  // The crop is never enlarged: a factor below 1, NaN or infinity counts as 1.
  const double d = std::isfinite(downsample) ? std::max(downsample, 1.0) : 1.0;
  const double w0 = std::max(std::ceil(static_cast<double>(crop_width) / d), 1.0);
  const double h0 = std::max(std::ceil(static_cast<double>(crop_height) / d), 1.0);
  const double fw = max_width && *max_width != 0 ? w0 / *max_width : 1.0;
  const double fh = max_height && *max_height != 0 ? h0 / *max_height : 1.0;
  // The stronger of the two reductions is applied to both sides, which keeps the aspect ratio. A
  // 3000 x 2000 crop at downsample 2 is 1500 x 1000; with a width limit of 1000 and no height
  // limit f is 1.5 and the frame 1000 x 667.
  const double f = std::max({fw, fh, 1.0});
  const double width = std::max(std::round(w0 / f), 1.0);
  const double height = std::max(std::round(h0 / f), 1.0);
  const auto too_large = [] { return std::unexpected(boxed_error("GOES native crop output is too large")); };
  constexpr double kSideLimit = std::numeric_limits<std::uint32_t>::max();
  // This must come before the casts, since converting a double beyond the range of the integer
  // type is undefined.
  if (!(width <= kSideLimit) || !(height <= kSideLimit)) return too_large();
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  std::uint64_t pixels = 0;
  // The budget itself is still allowed: 8192 x 8192 is exactly 2^26 pixels and passes.
  if (__builtin_mul_overflow(std::uint64_t{w}, std::uint64_t{h}, &pixels) || pixels > kNativeFramePixelBudget) {
    return too_large();
  }
  return OutputSize{w, h};
}

std::vector<double> output_scan_axis(std::span<const double> axis, std::size_t start, std::size_t end,
                                     std::size_t count) {
  // An empty axis returns these NaNs, which bracket_axis turns into positions without a place on
  // the grid.
  std::vector<double> out(count, std::numeric_limits<double>::quiet_NaN());
  if (axis.empty()) return out;
  const std::size_t last = axis.size() - 1;
  const double span = end >= start ? static_cast<double>(end - start) : 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    // Output pixels divide the span + 1 source cells evenly, and each takes the position of its
    // centre. For entries 10..13 and a count of 2 the positions are 10.5 and 12.5; for a count of
    // 4 they are the entries themselves.
    double f = (static_cast<double>(i) + 0.5) * (span + 1.0) / static_cast<double>(count) - 0.5;
    // With more pixels than cells the outermost centres would fall beyond the end entries, for
    // example at -0.25 for 8 pixels over 4 cells, so they are held on those entries.
    f = std::clamp(f, 0.0, span) + static_cast<double>(start);
    const double fl = std::floor(f);
    const std::size_t lower = std::min(static_cast<std::size_t>(fl), last);
    const std::size_t upper = std::min(static_cast<std::size_t>(std::ceil(f)), last);
    const double t = f - fl;
    out[i] = t * axis[upper] + (1.0 - t) * axis[lower];
  }
  return out;
}

std::optional<AxisBracket> bracket_axis(std::span<const double> axis, double value) {
  if (!std::isfinite(value) || axis.empty()) return std::nullopt;
  const std::size_t n = axis.size();
  // One entry has no neighbour to interpolate with, so only a value practically equal to it is
  // accepted.
  if (n == 1) {
    if (std::fabs(value - axis[0]) <= 1e-10) return AxisBracket{0, 0, 0.0f};
    return std::nullopt;
  }
  const bool ascending = axis[n - 1] >= axis[0];
  std::size_t lo = 0, hi = n - 1;
  if (ascending) {
    if (value > axis[n - 1] || value < axis[0]) return std::nullopt;
    // Throughout the search value stays between axis[lo] and axis[hi]; the loop ends when the two
    // are neighbours. The descending branch keeps the same rule with the comparisons turned round.
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      (axis[mid] <= value ? lo : hi) = mid;
    }
  } else {
    if (value < axis[n - 1] || value > axis[0]) return std::nullopt;
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      (axis[mid] >= value ? lo : hi) = mid;
    }
  }
  // On a descending axis both differences are negative, so the weight still runs from 0 to 1:
  // between 0.3 and 0.1 the value 0.25 gives -0.05 / -0.2 = 0.25. Two equal entries would divide
  // by zero and get weight 0.
  const double step = axis[hi] - axis[lo];
  const double w = std::fabs(step) <= 1e-15 ? 0.0 : std::clamp((value - axis[lo]) / step, 0.0, 1.0);
  return AxisBracket{lo, hi, static_cast<float>(w)};
}

float FieldSampler::sample(std::size_t column, std::size_t row) const {
  if (column >= x_brackets.size() || row >= y_brackets.size()) return kNaNf;
  const auto& bx = x_brackets[column];
  const auto& by = y_brackets[row];
  if (!bx || !by) return kNaNf;
  const auto at = [this](std::size_t x, std::size_t y) {
    std::size_t offset = 0, index = 0;
    if (__builtin_mul_overflow(y, width, &offset) || __builtin_add_overflow(offset, x, &index) ||
        index >= values.size()) {
      return kNaNf;
    }
    return values[index];
  };
  const float c00 = at(bx->lower, by->lower);
  const float c10 = at(bx->upper, by->lower);
  const float c01 = at(bx->lower, by->upper);
  const float c11 = at(bx->upper, by->upper);
  // Interpolates along x on both rows, then between the rows. With c00 = 1, c10 = 3, c01 = 5, c11
  // = 7, wx = 0.5 and wy = 0.25 the rows give 2 and 6, and the result is 3.
  if (std::isfinite(c00) && std::isfinite(c10) && std::isfinite(c01) && std::isfinite(c11)) {
    const float wx = bx->weight, wy = by->weight;
    return (1.0f - wy) * ((1.0f - wx) * c00 + wx * c10) + wy * ((1.0f - wx) * c01 + wx * c11);
  }
  // A masked neighbour would turn the whole sum into NaN, so a pixel beside a gap takes one valid
  // neighbour unweighted.
  for (const float c : {c00, c10, c01, c11}) {
    if (std::isfinite(c)) return c;
  }
  return kNaNf;
}

std::expected<ChannelWindow, BoxedError> channel_source_window(const abi::GoesAbiScene& scene, std::uint8_t channel,
                                                               std::string_view product_slug,
                                                               std::span<const double> out_x,
                                                               std::span<const double> out_y) {
  const auto outside = [&] {
    return std::unexpected(
        boxed_error(fmt::format("output crop for {} falls outside C{:02} source grid", product_slug, channel)));
  };
  const auto x_extent = finite_extent(out_x);
  if (!x_extent) return outside();
  const auto y_extent = finite_extent(out_y);
  if (!y_extent) return outside();
  const auto xs = index_range(scene.x, x_extent->first, x_extent->second);
  if (!xs) return outside();
  const auto ys = index_range(scene.y, y_extent->first, y_extent->second);
  if (!ys) return outside();
  // The padding gives pixels at the frame's rim a source neighbour on both sides, as far as the
  // grid reaches.
  const auto [x0, x1] = padded(*xs, scene.x.size());
  const auto [y0, y1] = padded(*ys, scene.y.size());
  return ChannelWindow{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

std::expected<std::uint64_t, BoxedError> source_cells_within_budget(std::span<const ChannelWindow> windows) {
  std::uint64_t total = 0;
  for (const ChannelWindow& w : windows) {
    std::uint64_t cells = 0;
    // Both the product and the running sum are checked for overflow, so a wrapped total cannot
    // slip under the budget.
    if (__builtin_mul_overflow(std::uint64_t{w.width}, std::uint64_t{w.height}, &cells) ||
        __builtin_add_overflow(total, cells, &total) || total > kNativeSourceCellBudget) {
      return std::unexpected(boxed_error("GOES native crop source window is too large"));
    }
  }
  return total;
}

std::expected<FieldSampler, BoxedError> build_channel_sampler(const std::string& path, std::uint8_t channel,
                                                              std::string_view product_slug,
                                                              std::span<const double> out_x,
                                                              std::span<const double> out_y) {
  auto scene = abi::read_goes_abi_scene(path);
  if (!scene) return std::unexpected(boxed_error(scene.error().message()));
  // The window is settled from the scene's axes first, so a channel that misses the frame fails
  // before its values are read.
  const auto window = channel_source_window(*scene, channel, product_slug, out_x, out_y);
  if (!window) return std::unexpected(window.error());
  return build_channel_sampler(path, *scene, *window, out_x, out_y);
}

std::expected<FieldSampler, BoxedError> build_channel_sampler(const std::string& path,
                                                              const abi::GoesAbiScene& scene,
                                                              const ChannelWindow& window,
                                                              std::span<const double> out_x,
                                                              std::span<const double> out_y) {
  const std::size_t x0 = window.x_start;
  const std::size_t y0 = window.y_start;
  const std::size_t width = window.width;
  const std::size_t height = window.height;
  // The spans over scene.x and scene.y below start at these offsets without a check of their own,
  // so the window has to lie within the grid.
  if (x0 + width > scene.width || y0 + height > scene.height) {
    return std::unexpected(boxed_error(fmt::format("GOES ABI window {}..{} x {}..{} exceeds grid {}x{}", x0,
                                                   x0 + width, y0, y0 + height, scene.width, scene.height)));
  }
  auto file = netcdf::open_goes_netcdf_lossy(path);
  if (!file) return std::unexpected(boxed_error(file.error().message()));
  auto read = netcdf::read_scaled_f32_window(*file, "CMI", y0, height, x0, width);
  if (!read) return std::unexpected(boxed_error(read.error().message()));
  // sample finds a value as row * width + column, so the array must have exactly the window's
  // shape.
  if (auto shape = abi::validate_window_shape("CMI", read->values.size(), read->shape, width, height); !shape) {
    return std::unexpected(boxed_error(std::move(shape.error())));
  }
  // The brackets are searched on the window's part of each axis, so their indices count from the
  // window's first cell, as those of values do; index 0 is grid column x0.
  const std::span<const double> columns(scene.x.data() + x0, width);
  const std::span<const double> rows(scene.y.data() + y0, height);
  FieldSampler sampler;
  sampler.values = std::move(read->values);
  sampler.width = width;
  sampler.x_brackets.reserve(out_x.size());
  for (const double v : out_x) sampler.x_brackets.push_back(bracket_axis(columns, v));
  sampler.y_brackets.reserve(out_y.size());
  for (const double v : out_y) sampler.y_brackets.push_back(bracket_axis(rows, v));
  return sampler;
}

}  // namespace corvane_products::satellite::native_sequence
