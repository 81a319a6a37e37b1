// Internal helpers shared by the unpackers: the one scaling rule, the worker-pool split and sized
// buffers. Not part of the library's interface.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <compare>
#include <iterator>
#include <type_traits>
#include <limits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "core/huge_pages.hpp"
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

// Decoded fields run to hundreds of megabytes: their buffers are reserved with huge pages advised
// before they are filled (a few hundred page faults instead of one per 4 KiB).
using corvane_core::reserve_huge_pages;

// A vector of n value-initialised elements, for outputs filled afterwards (in parallel chunks).
template <class T>
std::vector<T> sized_vector(std::size_t n) {
  return corvane_core::huge_page_vector<T>(n);
}

// The iterator of generated_vector: *it is gen(index), evaluated once per element in order.
template <class Gen>
class IndexIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::invoke_result_t<Gen&, std::size_t>;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = value_type;

  IndexIterator() = default;
  IndexIterator(std::size_t i, Gen* gen) : i_(i), gen_(gen) {}
  value_type operator*() const { return (*gen_)(i_); }
  value_type operator[](difference_type k) const { return (*gen_)(i_ + static_cast<std::size_t>(k)); }
  IndexIterator& operator++() {
    ++i_;
    return *this;
  }
  IndexIterator operator++(int) { return {i_++, gen_}; }
  IndexIterator& operator--() {
    --i_;
    return *this;
  }
  IndexIterator operator--(int) { return {i_--, gen_}; }
  IndexIterator& operator+=(difference_type k) {
    i_ += static_cast<std::size_t>(k);
    return *this;
  }
  IndexIterator& operator-=(difference_type k) {
    i_ -= static_cast<std::size_t>(k);
    return *this;
  }
  friend IndexIterator operator+(IndexIterator a, difference_type k) { return a += k; }
  friend IndexIterator operator+(difference_type k, IndexIterator a) { return a += k; }
  friend IndexIterator operator-(IndexIterator a, difference_type k) { return a -= k; }
  friend difference_type operator-(const IndexIterator& a, const IndexIterator& b) {
    return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.i_ == b.i_; }
  friend auto operator<=>(const IndexIterator& a, const IndexIterator& b) { return a.i_ <=> b.i_; }

 private:
  std::size_t i_ = 0;
  Gen* gen_ = nullptr;
};

// A vector of the n elements gen(0), gen(1), ..., gen(n - 1), each written once: no zero fill
// before the values (for one thread, that pass costs as much as decoding simple packing).
template <class T, class Gen>
std::vector<T> generated_vector(std::size_t n, Gen gen) {
  std::vector<T> v;
  reserve_huge_pages(v, n);
  v.insert(v.end(), IndexIterator<Gen>(0, &gen), IndexIterator<Gen>(n, &gen));
  return v;
}

// Appends gen(0), ..., gen(n - 1) to v (whose capacity has been reserved), each written once.
template <class T, class Gen>
void append_generated(std::vector<T>& v, std::size_t n, Gen gen) {
  v.insert(v.end(), IndexIterator<Gen>(0, &gen), IndexIterator<Gen>(n, &gen));
}

// A vector of n elements written by fill(begin, end, out) for consecutive blocks [begin, end) of
// at most 512 elements, in order: fill writes the block to a small buffer that stays in the first
// cache level, from where it is appended. The values are written to the vector once (no zero fill
// first), and fill can use vector stores, which an element-by-element generator cannot.
template <class T, class Fill>
std::vector<T> blocked_vector(std::size_t n, Fill fill) {
  constexpr std::size_t kBlock = 512;
  std::vector<T> v;
  reserve_huge_pages(v, n);
  alignas(64) T block[kBlock];
  for (std::size_t a = 0; a < n; a += kBlock) {
    const std::size_t e = std::min(n, a + kBlock);
    fill(a, e, block);
    v.insert(v.end(), block, block + (e - a));
  }
  return v;
}

// n copies of `value`, each written once. A value whose bits are all zero (0.0, the common
// constant field) is written by value-initialisation, which the C library's memset does with
// wide (non-temporal) stores: faster than an element loop on a field of many MiB.
template <class T>
std::vector<T> filled_vector(std::size_t n, T value) {
  std::vector<T> v;
  reserve_huge_pages(v, n);
  T zero{};
  if constexpr (std::is_trivially_copyable_v<T>) {
    if (std::memcmp(&value, &zero, sizeof(T)) == 0) {
      v.resize(n);
      return v;
    }
  }
  v.assign(n, value);
  return v;
}

}  // namespace fieldcodec::grib2::unpack::detail
