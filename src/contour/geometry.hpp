#pragma once
// Points, polygons and the exact point keys used to match shared edges.

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvane_contour {

struct Point2 {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point2&, const Point2&) = default;
};

// Rings are open: the first point is not repeated at the end.
struct Polygon {
  std::vector<Point2> exterior;
  std::vector<std::vector<Point2>> holes;
};

// A point quantised to 1e-9 units so that the same vertex computed in two fragments matches exactly.
struct PointKey {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const PointKey&, const PointKey&) = default;
  friend auto operator<=>(const PointKey&, const PointKey&) = default;
};

// Rounds halves away from zero and saturates; NaN becomes 0. (Truncate, then step by the exact
// remainder: x - trunc(x) is exact for every double, and doubles of magnitude 2^52 and above are
// already whole.)
inline std::int64_t saturating_round_i64(double value) {
  if (!(value > -9223372036854775808.0)) {
    return std::isnan(value) ? 0 : std::numeric_limits<std::int64_t>::min();
  }
  if (value >= 9223372036854775807.0) {
    return std::numeric_limits<std::int64_t>::max();
  }
  std::int64_t t = static_cast<std::int64_t>(value);
  const double frac = value - static_cast<double>(t);
  if (frac >= 0.5) {
    ++t;
  } else if (frac <= -0.5) {
    --t;
  }
  return t;
}

inline PointKey point_key(Point2 p) {
  return PointKey{saturating_round_i64(p.x * 1e9), saturating_round_i64(p.y * 1e9)};
}

// True when the two points differ by at most 1e-9 in both coordinates.
inline bool nearly_same_point(Point2 a, Point2 b) {
  return std::abs(a.x - b.x) <= 1e-9 && std::abs(a.y - b.y) <= 1e-9;
}

// Drops points that repeat the last point taken, then a last point that repeats the first.
void sanitize_ring(std::vector<Point2>& ring);

// Shoelace area of the ring, closing edge included (signed: positive counter-clockwise in y-up).
double ring_area(const std::vector<Point2>& ring);

inline bool ring_is_degenerate(const std::vector<Point2>& ring) {
  return std::abs(ring_area(ring)) <= 1e-9;
}

}  // namespace corvane_contour
