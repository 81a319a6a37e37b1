/*
 * Builds a zero-filled float vector, giving the huge-page advice after the reserve but before the
 * resize touches memory.
 */
#include "products/satellite/large_buffer.hpp"

#include "products/runtime/huge_pages.hpp"

namespace corvane_products::satellite {

std::vector<float> zeroed_floats(std::size_t count) {
  std::vector<float> out;
  out.reserve(count);
  advise_huge_pages(out.data(), count * sizeof(float));
  out.resize(count);
  return out;
}

}  // namespace corvane_products::satellite
