#pragma once
// Huge-page backing for buffers of millions of elements (decoded fields, whole satellite scenes,
// pressure volumes). The first touch of fresh anonymous memory costs a page fault per 4 KiB; a 2 MiB
// page is one fault (and one zeroing of 2 MiB). The advice has to come after the buffer is reserved
// and before anything writes to it, so these helpers reserve, advise, and only then fill.
//
// Only the whole 2 MiB pages inside a buffer are advised: a huge page straddling its ends would be
// resident in full on its first touch, and resident memory grows by what the buffer never uses. So
// buffers that may stay partly unwritten (capacity guesses) are not advised.
//
// It does not pay everywhere. On a virtual machine whose host takes back free memory in large blocks
// (as the benchmark machine's does), a huge page's first touch most likely faults it in on the host
// as well: advising a map's scratch buffers there (projected points and pixels, grid coordinates,
// pixel spans, canvases: about 140 MB in an HRRR map) cut the process's page faults from 57,000 to
// 23,000 but added 40-100 ms of system time. Those are left to ordinary pages.

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace corvane_core {

// Below this size a buffer has at most one whole huge page inside it, which is not worth a system call.
inline constexpr std::size_t kHugePageAdviceMin = std::size_t{4} << 20;

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes). Advice only: a kernel
// that refuses it (or transparent huge pages switched off) leaves ordinary pages, which is fine.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (data != nullptr && last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Reserves room for n elements and, for a large buffer, advises huge pages for the part that no
// element occupies yet (what reserve moved in is already touched). The elements then written must
// reach the end of the n, or the last huge page is resident for nothing.
template <class T>
void reserve_huge_pages(std::vector<T>& v, std::size_t n) {
  const T* before = v.data();
  v.reserve(n);
  if (v.data() == before || n * sizeof(T) < kHugePageAdviceMin) return;
  advise_huge_pages(v.data() + v.size(), (n - v.size()) * sizeof(T));
}

// n value-initialised elements, in pages advised before the fill touches them.
template <class T>
std::vector<T> huge_page_vector(std::size_t n) {
  std::vector<T> v;
  reserve_huge_pages(v, n);
  v.resize(n);
  return v;
}

}  // namespace corvane_core
