/*
 * Builds shape-checked grids and fields, and reduces arrays to finite ranges, central longitudes
 * and point samples. The factories compare array lengths with nx * ny before storing anything, so
 * the sampler can index both coordinate arrays up to len() without checks of its own. Sampling
 * scans the grid once, keeps at most four candidates sorted by squared distance, turns those
 * distances into weights, and finally rescales the weights over the neighbours that have finite
 * values.
 */
#include "core/grid.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane_core {
namespace {

// nx * ny, or nullopt when the product does not fit a machine word (no array can match it).
std::optional<std::size_t> checked_len(std::size_t nx, std::size_t ny) {
  std::size_t out = 0;
  // A wrapped product could match a short array: with a 64-bit size_t, 2^32 by 2^32 wraps to 0 and
  // would accept empty coordinates.
  if (__builtin_mul_overflow(nx, ny, &out)) return std::nullopt;
  return out;
}

// In squared degrees, so 1e-12 is a distance of 1e-6 degree. It serves as the tie margin, the
// exact-hit limit and the floor that keeps the weight divisions away from zero.
constexpr double kTieEpsilon = 1e-12;

struct Candidate {
  std::size_t index;
  double distance;
};

// Wraps a longitude difference into (-180, 180]. Far-out or non-finite differences (damaged
// grids) are reduced first so the stepping below stays bounded.
double wrap_dlon(double dlon) {
  if (!std::isfinite(dlon)) return std::numeric_limits<double>::quiet_NaN();
  // fmod keeps the sign and leaves a magnitude below 360, so 1090 becomes 10. Without it a value
  // such as 1e300 would never leave the loops, because subtracting 360 does not change it.
  if (std::fabs(dlon) >= 720.0) dlon = std::fmod(dlon, 360.0);
  while (dlon <= -180.0) dlon += 360.0;
  while (dlon > 180.0) dlon -= 360.0;
  return dlon;
}

// True when an existing candidate must give way to a new point at distance d. A distance that is
// not a number is never smaller than anything: a NaN entry gives way to every real distance, and
// a NaN newcomer only fills a free place at the end.
bool goes_before(const Candidate& entry, std::size_t index, double d) {
  if (std::isnan(d)) return false;
  if (std::isnan(entry.distance)) return true;
  if (entry.distance > d) return true;
  // On equal distances the lower index wins. The sampler scans indices upward, so a point already
  // held stays ahead of a later one equally far away.
  return std::fabs(entry.distance - d) <= kTieEpsilon && entry.index > index;
}

}  // namespace

std::expected<LatLonGrid, CorvaneError> LatLonGrid::create(std::size_t nx, std::size_t ny,
                                                           std::vector<float> lat_deg,
                                                           std::vector<float> lon_deg) {
  const auto len = checked_len(nx, ny);
  if (!len || lat_deg.size() != *len || lon_deg.size() != lat_deg.size())
    return std::unexpected(CorvaneError::invalid_grid_shape(nx, ny));
  LatLonGrid grid;
  grid.shape_ = GridShape{nx, ny};
  // The vectors are moved into shared const storage, so copying the grid copies two pointers and
  // not the coordinates.
  grid.lat_deg_ = std::make_shared<const std::vector<float>>(std::move(lat_deg));
  grid.lon_deg_ = std::make_shared<const std::vector<float>>(std::move(lon_deg));
  return grid;
}

std::expected<LatLonGrid, CorvaneError> LatLonGrid::share(std::size_t nx, std::size_t ny,
                                                          std::shared_ptr<const std::vector<float>> lat_deg,
                                                          std::shared_ptr<const std::vector<float>> lon_deg) {
  const auto len = checked_len(nx, ny);
  const std::size_t lat_len = lat_deg ? lat_deg->size() : 0, lon_len = lon_deg ? lon_deg->size() : 0;
  if (!len || lat_len != *len || lon_len != lat_len) return std::unexpected(CorvaneError::invalid_grid_shape(nx, ny));
  LatLonGrid grid;
  grid.shape_ = GridShape{nx, ny};
  // A grid of no points gets fresh empty arrays, so its storage pointers are non-null even when
  // the caller passed null.
  if (*len != 0) {
    grid.lat_deg_ = std::move(lat_deg);
    grid.lon_deg_ = std::move(lon_deg);
  } else {
    grid.lat_deg_ = std::make_shared<const std::vector<float>>();
    grid.lon_deg_ = std::make_shared<const std::vector<float>>();
  }
  return grid;
}

const std::vector<float>& LatLonGrid::no_points() {
  // A function-local static outlives every grid, so the accessors can return a reference to it
  // when a grid has no arrays.
  static const std::vector<float> none;
  return none;
}

std::expected<Field2D, CorvaneError> Field2D::create(std::string name, std::string_view units,
                                                     LatLonGrid grid, std::vector<float> values) {
  if (values.size() != grid.len())
    return std::unexpected(CorvaneError::invalid_grid_shape(grid.nx(), grid.ny()));
  return Field2D{std::move(name), std::string(units), std::move(grid), std::move(values)};
}

std::expected<SelectedField2D, CorvaneError> SelectedField2D::create(FieldSelector selector,
                                                                     std::string_view units, LatLonGrid grid,
                                                                     std::vector<float> values) {
  if (values.size() != grid.len())
    return std::unexpected(CorvaneError::invalid_field_data_length(grid.len(), values.size()));
  return SelectedField2D{selector, std::string(units), std::move(grid), std::move(values), std::nullopt};
}

std::string_view NativeProjection::variant_name() const {
  // The names must stay in the order of the variant's alternatives, since the index selects them.
  static constexpr std::string_view kNames[] = {"LatLon", "LambertConformal", "PolarStereographic",
                                                "Mercator", "Other"};
  return kNames[value.index()];
}

std::optional<FiniteRange> finite_range(std::span<const float> values) {
  // The bounds start inverted, so lo <= hi holds at the end only if some finite value was seen.
  float lo = INFINITY, hi = -INFINITY;
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  {
    // A value that is not finite (NaN or infinite) stands in as +inf for the minimum and -inf for
    // the maximum, where it changes nothing, and is not counted.
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)), max = _mm_set1_ps(FLT_MAX);
    const __m128 pos_inf = _mm_set1_ps(INFINITY), neg_inf = _mm_set1_ps(-INFINITY);
    __m128 vlo = pos_inf, vhi = neg_inf;
    __m128i counted = _mm_setzero_si128();  // per lane, minus the finite values seen
    // Loads are unaligned because a span promises no alignment. With 10 values this loop stops at
    // i = 8 and the scalar loop takes the last two.
    for (; i + 4 <= values.size(); i += 4) {
      const __m128 v = _mm_loadu_ps(values.data() + i);
      // Clearing the sign bit gives the absolute value; the comparison then yields all ones for a
      // finite lane and zero for NaN or infinity.
      const __m128 finite = _mm_cmple_ps(_mm_and_ps(v, abs_mask), max);
      const __m128 kept = _mm_and_ps(finite, v);
      // Masking alone would leave 0 in a rejected lane and could pull the minimum down to 0, so
      // the neutral infinity is merged in.
      vlo = _mm_min_ps(_mm_or_ps(kept, _mm_andnot_ps(finite, pos_inf)), vlo);
      vhi = _mm_max_ps(_mm_or_ps(kept, _mm_andnot_ps(finite, neg_inf)), vhi);
      // An all-ones mask read as an integer is -1, so five finite values in a lane leave -5,
      // negated when the lanes are summed.
      counted = _mm_add_epi32(counted, _mm_castps_si128(finite));
    }
    alignas(16) float los[4], his[4];
    alignas(16) std::int32_t minus[4];
    _mm_store_ps(los, vlo);
    _mm_store_ps(his, vhi);
    _mm_store_si128(reinterpret_cast<__m128i*>(minus), counted);
    for (int k = 0; k < 4; ++k) {
      lo = los[k] < lo ? los[k] : lo;
      hi = his[k] > hi ? his[k] : hi;
      count += static_cast<std::size_t>(-static_cast<std::int64_t>(minus[k]));
    }
  }
#endif
  // Handles the remainder after the vector loop, or the whole array when SSE2 is unavailable and i
  // is still 0.
  for (; i < values.size(); ++i) {
    const float v = values[i];
    if (!(std::fabs(v) <= FLT_MAX)) continue;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
    ++count;
  }
  if (!(lo <= hi)) return std::nullopt;
  return FiniteRange{static_cast<double>(lo), static_cast<double>(hi), count};
}

double fold_longitude_deg(double lon_deg) {
  // 190 becomes -170, while values at or below 180, including those under -180, pass unchanged.
  return lon_deg > 180.0 ? lon_deg - 360.0 : lon_deg;
}

double mercator_central_longitude_deg(double first_lon_deg, double last_lon_deg) {
  const double first = fold_longitude_deg(first_lon_deg);
  double last = fold_longitude_deg(last_lon_deg);
  // Handles a grid crossing the 180 degree meridian: 170 and 210 fold to 170 and -150, the latter
  // is raised to 210, and the middle 190 folds to -170.
  if (last < first) last += 360.0;
  return fold_longitude_deg(first + (last - first) * 0.5);
}

std::string_view to_text(PointSampleMethod method) {
  return method == PointSampleMethod::Nearest ? "nearest" : "inverse_distance4";
}

PointSample sample_field_point(const LatLonGrid& grid, std::span<const float> values,
                               PointSampleMethod method, double lat_deg, double lon_deg) {
  PointSample out;
  out.lat_deg = lat_deg;
  out.lon_deg = lon_deg;
  out.method = method;
  const std::size_t n = grid.len();
  if (n == 0) return out;

  const std::size_t k = method == PointSampleMethod::Nearest ? 1 : 4;
  const double scale = std::max(std::fabs(std::cos(lat_deg * std::numbers::pi / 180.0)), 0.2);
  const auto& lats = grid.lat_deg();
  const auto& lons = grid.lon_deg();

  std::array<Candidate, 4> best{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dlon = wrap_dlon(static_cast<double>(lons[i]) - lon_deg);
    const double dlat = static_cast<double>(lats[i]) - lat_deg;
    // The square root is skipped because it would not change the order; the weights are therefore
    // inverse squared distances.
    const double d = (dlon * scale) * (dlon * scale) + dlat * dlat;
    std::size_t pos = 0;
    while (pos < count && !goes_before(best[pos], i, d)) ++pos;
    if (pos == count) {
      if (count < k) best[count++] = Candidate{i, d};
      continue;
    }
    // Insert at pos, cutting the list back to k entries.
    const std::size_t last = std::min(count, k - 1);
    // Runs from the back so that each entry is copied before it is overwritten.
    for (std::size_t j = last; j > pos; --j) best[j] = best[j - 1];
    best[pos] = Candidate{i, d};
    count = std::min(count + 1, k);
  }

  // A candidate whose distance is not a number has no known position relative to the point; it
  // is listed but carries no weight.
  auto raw_weight = [](double d) { return std::isnan(d) ? 0.0 : 1.0 / std::max(d, kTieEpsilon); };

  // The grid has at least one point, so best[0] is filled. An exact hit is used alone, which also
  // means that no other neighbour replaces its value if that is missing.
  if (method == PointSampleMethod::Nearest || best[0].distance <= kTieEpsilon) {
    const auto& c = best[0];
    out.neighbors.push_back(PointSampleNeighbor{c.index, static_cast<double>(lats[c.index]),
                                                static_cast<double>(lons[c.index]),
                                                std::isnan(c.distance) ? 0.0 : 1.0, std::nullopt});
  } else {
    double sum = 0.0;
    for (std::size_t j = 0; j < count; ++j) sum += raw_weight(best[j].distance);
    // When every distance is NaN the sum is 0, and the floor gives weights of 0 instead of 0 / 0.
    const double denom = std::max(sum, kTieEpsilon);
    for (std::size_t j = 0; j < count; ++j) {
      const auto& c = best[j];
      out.neighbors.push_back(PointSampleNeighbor{c.index, static_cast<double>(lats[c.index]),
                                                  static_cast<double>(lons[c.index]),
                                                  raw_weight(c.distance) / denom, std::nullopt});
    }
  }

  double total_weight = 0.0;
  for (auto& nb : out.neighbors) {
    if (nb.grid_index < values.size()) nb.value = values[nb.grid_index];
    if (nb.value && std::isfinite(*nb.value)) total_weight += nb.weight;
  }
  // Returns with the sample value absent, but the neighbours stay listed with their distance-based
  // weights.
  if (!(total_weight > 0.0)) return out;

  double acc = 0.0;
  for (auto& nb : out.neighbors) {
    if (nb.value && std::isfinite(*nb.value)) {
      // Restores a sum of 1 over the usable neighbours: if weights are 0.4, 0.3, 0.2 and 0.1 and
      // the first has no value, 0.3 becomes 0.3 / 0.6 = 0.5.
      nb.weight /= total_weight;
      acc += static_cast<double>(*nb.value) * nb.weight;
    } else {
      nb.weight = 0.0;
    }
  }
  out.value = static_cast<float>(acc);
  return out;
}

}  // namespace corvane_core
