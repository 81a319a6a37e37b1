#pragma once
// Huge-page backing for the scene- and volume-sized buffers of the products. Faulting hundreds of
// megabytes in 4 KiB pages costs more than the decoding or scaling that fills them, so such buffers
// ask the kernel for huge pages after they are reserved and before they are first touched.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace corvane_products {

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes). Advice only: a refusal
// leaves ordinary pages, which is fine.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace corvane_products
