/*
 * Gets the list from huge_page_vector and hands the caller an ordinary owned vector.
 */
#include "products/goes/large_buffer.hpp"

#include "core/huge_pages.hpp"

namespace corvane_products::satellite {

std::vector<float> zeroed_floats(std::size_t count) {
  return corvane_core::huge_page_vector<float>(count);
}

}  // namespace corvane_products::satellite
