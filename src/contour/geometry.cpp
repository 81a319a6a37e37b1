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

double ring_area(std::span<const Point2> ring) {
  const std::size_t n = ring.size();
  if (n == 0) {
    return 0.0;
  }
  // Point 0 to 1, ..., last to 0: the closing edge is added last.
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    sum += ring[i].x * ring[i + 1].y - ring[i + 1].x * ring[i].y;
  }
  sum += ring[n - 1].x * ring[0].y - ring[0].x * ring[n - 1].y;
  return sum * 0.5;
}

}  // namespace corvane_contour
