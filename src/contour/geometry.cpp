#include "contour/geometry.hpp"

#include <cstddef>

namespace corvane_contour {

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
