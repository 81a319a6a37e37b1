// Internal helpers shared by the unpackers: the one scaling rule, the worker-pool split and sized
// buffers. Not part of the library's interface.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "grib/limits.hpp"
#include "grib/message.hpp"
#include "grib/octets.hpp"

namespace fieldcodec::grib2::unpack::detail {

// The error of an allocation that failed while decoding.
inline GribError out_of_memory() {
  return GribError::Unpack{"out of memory while decoding the field"};
}

template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  return without_exceptions(std::forward<Body>(body), out_of_memory);
}

inline constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Values above which a loop is split across the worker pool, and the chunk size it is split into.
inline constexpr std::size_t kParallelMin = std::size_t{1} << 18;
inline constexpr std::size_t kGrain = std::size_t{1} << 15;

// Whether splitting work across the worker pool can pay at all.
inline bool pool_has_workers() {
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1;
}

// Runs body(begin, end) over [0, n) in chunks of about `grain`, on the worker pool when `work`
// (the number of values involved) is large enough to pay for it.
template <class Body>
void for_chunks(std::size_t n, Body&& body, std::size_t work = 0, std::size_t grain = kGrain) {
  if ((work ? work : n) < kParallelMin || !pool_has_workers()) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// 10^e; exact powers for |e| <= 22 give a correctly rounded result.
inline double power_of_ten(int e) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (e >= 0 && e <= 22) return kPow10[e];
  if (e < 0 && e >= -22) return 1.0 / kPow10[-e];
  return std::pow(10.0, e);
}

// Y = (X * 2^E + R) * 10^-D, evaluated in this order for every template.
struct Scaling {
  double two_e;
  double r;
  double ten_md;

  explicit Scaling(const parser::DataRepresentation& drs)
      : two_e(std::ldexp(1.0, drs.binary_scale)),
        r(static_cast<double>(drs.reference_value)),
        ten_md(power_of_ten(-static_cast<int>(drs.decimal_scale))) {}

  double operator()(std::int64_t x) const noexcept { return (static_cast<double>(x) * two_e + r) * ten_md; }
};

using parser::be32;
using parser::be64;

// A vector of n value-initialised elements. Large ones are first reserved and offered to the
// kernel for huge pages, so that filling them costs a few hundred page faults instead of one per
// 4 KiB (decoded fields run to hundreds of megabytes).
template <class T>
std::vector<T> sized_vector(std::size_t n) {
  std::vector<T> v;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kHuge = std::size_t{4} << 20;
  if (n * sizeof(T) >= kHuge) {
    v.reserve(n);
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t page = 4096;
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + n * sizeof(T)) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
  v.resize(n);
  return v;
}

}  // namespace fieldcodec::grib2::unpack::detail
