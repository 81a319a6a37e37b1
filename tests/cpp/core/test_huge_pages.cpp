#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/huge_pages.hpp"

namespace corvane_core {
namespace {

constexpr std::uintptr_t kMiB = std::uintptr_t{1} << 20;
constexpr std::uintptr_t kHuge = 2 * kMiB;

using Range = std::pair<std::uintptr_t, std::uintptr_t>;

// The parts of [lo, hi) that the kernel holds as advised for huge pages ("hg" in the mapping's flags).
std::vector<Range> advised_within(std::uintptr_t lo, std::uintptr_t hi) {
  std::vector<Range> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Range current{0, 0};
  while (std::getline(smaps, line)) {
    if (line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string flag;
      bool advised = false;
      while (flags >> flag) advised = advised || flag == "hg";
      const std::uintptr_t a = std::max(current.first, lo), b = std::min(current.second, hi);
      if (advised && a < b) {
        if (!out.empty() && out.back().second == a)
          out.back().second = b;
        else
          out.emplace_back(a, b);
      }
      continue;
    }
    const auto dash = line.find('-'), space = line.find(' ');
    if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
    try {
      current = {std::stoull(line.substr(0, dash), nullptr, 16),
                 std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16)};
    } catch (const std::exception&) {
      // a field line whose first word happens to hold a dash
    }
  }
  return out;
}

// A fresh private mapping of 12 MiB and the first 2 MiB boundary inside it.
struct Mapping {
  void* base = ::mmap(nullptr, 12 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ~Mapping() {
    if (base != MAP_FAILED) ::munmap(base, 12 * kMiB);
  }
  std::uintptr_t begin() const { return reinterpret_cast<std::uintptr_t>(base); }
  std::uintptr_t aligned() const { return (begin() + kHuge - 1) & ~(kHuge - 1); }
};

bool kernel_takes_advice() {
  Mapping m;
  return m.base != MAP_FAILED &&
         ::madvise(reinterpret_cast<void*>(m.aligned()), kHuge, MADV_HUGEPAGE) == 0;
}

// Only the whole 2 MiB pages inside the range are advised: a page straddling either end would be
// resident in full for the part of it the buffer does not cover.
TEST(CoreHugePages, AdvisesOnlyTheWholeHugePagesInsideTheRange) {
  if (!kernel_takes_advice()) GTEST_SKIP() << "missing system feature: transparent huge pages";
  struct Case {
    const char* name;
    std::uintptr_t offset, bytes;           // from the first 2 MiB boundary of the mapping
    std::uintptr_t advised_lo, advised_hi;  // likewise; equal when nothing is advised
  };
  const Case cases[] = {
      {"aligned both ends", 0, 4 * kMiB, 0, 4 * kMiB},
      {"ragged both ends", kMiB, 6 * kMiB, 2 * kMiB, 6 * kMiB},
      {"one byte short of a page", 0, kHuge - 1, 0, 0},
      {"a page's worth straddling a boundary", kMiB, kHuge, 0, 0},
      {"ends one byte past a boundary", 4096, 4 * kMiB - 4096 + 1, 2 * kMiB, 4 * kMiB},
      {"nothing", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mapping m;
    ASSERT_NE(m.base, MAP_FAILED);
    const std::uintptr_t a = m.aligned();
    advise_huge_pages(reinterpret_cast<const void*>(a + c.offset), c.bytes);
    const auto got = advised_within(m.begin(), m.begin() + 12 * kMiB);
    if (c.advised_lo == c.advised_hi) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], Range(a + c.advised_lo, a + c.advised_hi));
    }
  }
  advise_huge_pages(nullptr, 8 * kMiB);  // no buffer, no call
}

// Reserving keeps the elements already there and advises only a buffer of at least the threshold,
// and only past the elements that reserve moved in (those pages are touched already).
TEST(CoreHugePages, ReserveKeepsElementsAndAdvisesOnlyLargeFreshStorage) {
  const bool advice = kernel_takes_advice();
  struct Case {
    const char* name;
    std::size_t held, reserved;
    bool advised;
  };
  // Three times the threshold: room for whole huge pages past the elements, wherever it starts.
  const std::size_t large = 3 * kHugePageAdviceMin / sizeof(double);
  const Case cases[] = {
      {"small", 3, 1000, false},
      {"just below the threshold", 0, kHugePageAdviceMin / sizeof(double) - 1, false},
      {"large, empty", 0, large, true},
      {"large, elements moved in", 300'000, large, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> v;
    for (std::size_t i = 0; i < c.held; ++i) v.push_back(double(i) + 0.5);
    reserve_huge_pages(v, c.reserved);
    ASSERT_GE(v.capacity(), c.reserved);
    ASSERT_EQ(v.size(), c.held);
    for (std::size_t i = 0; i < c.held; ++i) ASSERT_EQ(v[i], double(i) + 0.5);
    if (!advice) continue;
    const auto lo = reinterpret_cast<std::uintptr_t>(v.data());
    const auto got = advised_within(lo, lo + c.reserved * sizeof(double));
    EXPECT_EQ(!got.empty(), c.advised);
    for (const Range& r : got) EXPECT_GE(r.first, lo + c.held * sizeof(double));
  }
}

TEST(CoreHugePages, VectorIsValueInitialised) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4097},
                              kHugePageAdviceMin / sizeof(float) + 3}) {
    const auto v = huge_page_vector<float>(n);
    ASSERT_EQ(v.size(), n);
    std::size_t nonzero = 0;
    for (const float x : v) nonzero += x != 0.0f;
    EXPECT_EQ(nonzero, 0u) << n;
  }
}

}  // namespace
}  // namespace corvane_core
