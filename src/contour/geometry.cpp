#include "contour/geometry.hpp"

#include <cstddef>

namespace corvane_contour {

void sanitize_ring(std::vector<Point2>& ring) {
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

double ring_area(const std::vector<Point2>& ring) {
  const std::size_t n = ring.size();
  if (n == 0) {
    return 0.0;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = ring[i];
    const Point2& b = ring[(i + 1) % n];
    sum += a.x * b.y - b.x * a.y;
  }
  return sum * 0.5;
}

}  // namespace corvane_contour
