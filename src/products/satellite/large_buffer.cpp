#include "products/satellite/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace corvane_products::satellite {

std::vector<float> zeroed_floats(std::size_t count) {
  std::vector<float> out;
  out.reserve(count);
  // Only whole huge pages inside the allocation; a refusal leaves ordinary pages, which is fine.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + count * sizeof(float)) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  out.resize(count);
  return out;
}

}  // namespace corvane_products::satellite
