#pragma once
// Points, polygons and the exact point keys used to match shared edges.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <vector>

namespace corvane_contour {

struct Point2 {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point2&, const Point2&) = default;
};

// An open ring of points (the first point is not repeated at the end), fixed once built. A band
// extraction makes millions of rings, most of them whole cells of four points: rings of up to four
// points live inside the object, so they cost no heap allocation to build, move or free; longer
// rings own one exact-size heap block.
class Ring {
 public:
  using value_type = Point2;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Point2&;
  using const_reference = const Point2&;
  using pointer = Point2*;
  using const_pointer = const Point2*;
  using iterator = Point2*;
  using const_iterator = const Point2*;

  static constexpr std::size_t kInline = 4;

  Ring() noexcept {}
  Ring(const Point2* points, std::size_t n) { assign(points, n); }
  Ring(std::initializer_list<Point2> points) { assign(points.begin(), points.size()); }
  Ring(const std::vector<Point2>& points) { assign(points.data(), points.size()); }  // NOLINT: implicit
  Ring(const Ring& other) { assign(other.data(), other.size_); }
  Ring(Ring&& other) noexcept { take(other); }
  Ring& operator=(const Ring& other) {
    if (this != &other) {
      Ring copy(other);
      release();
      take(copy);
    }
    return *this;
  }
  Ring& operator=(Ring&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~Ring() { release(); }

  // For callers that keep points in a vector of their own.
  operator std::vector<Point2>() const { return std::vector<Point2>(begin(), end()); }  // NOLINT

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Point2* data() { return size_ > kInline ? s_.heap : s_.local; }
  const Point2* data() const { return size_ > kInline ? s_.heap : s_.local; }
  Point2* begin() { return data(); }
  Point2* end() { return data() + size_; }
  const Point2* begin() const { return data(); }
  const Point2* end() const { return data() + size_; }
  Point2& operator[](std::size_t k) { return data()[k]; }
  const Point2& operator[](std::size_t k) const { return data()[k]; }
  const Point2& front() const { return data()[0]; }
  const Point2& back() const { return data()[size_ - 1]; }

  friend bool operator==(const Ring& a, const Ring& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  void assign(const Point2* points, std::size_t n) {
    Point2* dst = s_.local;
    if (n > kInline) {
      s_.heap = new Point2[n];
      dst = s_.heap;
    }
    std::copy_n(points, n, dst);
    size_ = n;
  }
  // Takes other's points and leaves it empty; this ring must hold nothing.
  void take(Ring& other) noexcept {
    size_ = other.size_;
    if (size_ > kInline) {
      s_.heap = other.s_.heap;
    } else {
      std::copy_n(other.s_.local, size_, s_.local);
    }
    other.size_ = 0;
  }
  void release() noexcept {
    if (size_ > kInline) {
      delete[] s_.heap;
    }
    size_ = 0;
  }

  union Storage {
    Storage() {}
    Point2 local[kInline];
    Point2* heap;
  } s_;
  std::size_t size_ = 0;
};

struct Polygon {
  Ring exterior;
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
  const auto t = static_cast<std::int64_t>(value);
  const double frac = value - static_cast<double>(t);
  // Without branches: the side a coordinate rounds to is as good as random, and a mispredicted jump
  // per coordinate would cost more than the rest of the key.
  return t + static_cast<std::int64_t>(frac >= 0.5) - static_cast<std::int64_t>(frac <= -0.5);
}

inline PointKey point_key(Point2 p) {
  return PointKey{saturating_round_i64(p.x * 1e9), saturating_round_i64(p.y * 1e9)};
}

// True when the two points differ by at most 1e-9 in both coordinates.
inline bool nearly_same_point(Point2 a, Point2 b) {
  return std::abs(a.x - b.x) <= 1e-9 && std::abs(a.y - b.y) <= 1e-9;
}

// Drops points that repeat the last point taken, then a last point that repeats the first. Any
// resizable point sequence (a std::vector or the engine's fixed-capacity buffers).
template <typename Points>
void sanitize_ring(Points& ring) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (kept > 0 && nearly_same_point(ring[i], ring[kept - 1])) {
      continue;
    }
    ring[kept++] = ring[i];
  }
  ring.resize(kept);
  if (ring.size() > 1 && nearly_same_point(ring.back(), ring.front())) {
    ring.pop_back();
  }
}

// Shoelace area of the ring, closing edge included (signed: positive counter-clockwise in y-up).
double ring_area(std::span<const Point2> ring);

inline bool ring_is_degenerate(const std::vector<Point2>& ring) {
  return std::abs(ring_area(ring)) <= 1e-9;
}

}  // namespace corvane_contour
