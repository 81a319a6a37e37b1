#include "grib/unpack.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "grib/ccsds.hpp"
#include "grib/jpeg2000.hpp"
#include "grib/png.hpp"
#include "grib/unpack_detail.hpp"

namespace fieldcodec::grib2::unpack {

using detail::for_chunks;
using detail::kGrain;
using detail::kMissing;
using detail::kParallelMin;
using detail::pool_has_workers;
using detail::Scaling;
using parser::be32;
using parser::be64;
using parser::Bitmap;

namespace {

std::unexpected<GribError> fail(std::string text) {
  return std::unexpected<GribError>(GribError::Unpack{std::move(text)});
}

// How many values a decode may produce. Inside `unpack_message` it is the point count: values past
// it would be cut anyway, so they are not decoded. Direct calls of the template unpackers use the
// global limit, and exceeding it is an error there.
struct Limit {
  std::uint64_t n = kMaxPoints;
  bool hard = true;
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? ~std::uint64_t{0} : r;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? ~std::uint64_t{0} : r;
}
std::uint64_t align8(std::uint64_t bits) {
  return (bits + 7) & ~std::uint64_t{7};
}
std::uint64_t all_ones(unsigned bits) {
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// MSB-first fields over the data octets. Bits past the end read as 0 (callers check lengths first,
// so this only matters for the last fields); a field wider than 64 bits keeps its low 64 bits.
class Bits {
 public:
  explicit Bits(std::span<const std::uint8_t> d) : p_(d.data()), len_(d.size()) {}

  const std::uint8_t* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return len_; }
  std::uint64_t total_bits() const noexcept { return static_cast<std::uint64_t>(len_) * 8; }

  std::uint64_t read(std::uint64_t pos, unsigned w) const noexcept {
    const std::uint64_t byte = pos >> 3;
    if (w - 1 < 56 && byte + 8 <= len_) [[likely]]
      return (be64(p_ + byte) << (pos & 7)) >> (64 - w);
    return read_slow(pos, w);
  }

  // Number of consecutive w-bit fields from `pos` (w <= 56) whose 8-octet load stays inside the data.
  std::size_t fast_fields(std::uint64_t pos, unsigned w, std::size_t count) const noexcept {
    if (len_ < 8) return 0;
    const std::uint64_t last = (static_cast<std::uint64_t>(len_) - 8) * 8 + 7;
    if (pos > last) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, (last - pos) / w + 1));
  }

 private:
  [[gnu::noinline]] std::uint64_t read_slow(std::uint64_t pos, unsigned w) const noexcept {
    if (w == 0) return 0;
    if (w > 64) {
      pos += w - 64;
      w = 64;
    }
    if (w > 56) return (read_slow(pos, w - 32) << 32) | read_slow(pos + (w - 32), 32);
    const std::uint64_t byte = pos >> 3;
    const std::uint64_t v = byte + 8 <= len_ ? be64(p_ + byte) : tail(byte);
    return (v << (pos & 7)) >> (64 - w);
  }

  std::uint64_t tail(std::uint64_t byte) const noexcept {
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < 8; ++i) v = (v << 8) | (byte + i < len_ ? p_[byte + i] : 0u);
    return v;
  }

  const std::uint8_t* p_;
  std::size_t len_;
};

// Calls sink(x) for `count` consecutive w-bit fields starting at bit `pos`.
template <class Sink>
[[gnu::always_inline]] inline void for_fields(const Bits& bits, std::uint64_t pos, unsigned w,
                                              std::size_t count, Sink&& sink) {
  if (w == 0) {
    for (std::size_t i = 0; i < count; ++i) sink(std::uint64_t{0});
    return;
  }
  std::size_t i = 0;
  if (w <= 56) {
    const std::size_t fast = bits.fast_fields(pos, w, count);
    const std::uint8_t* p = bits.data();
    const unsigned shift = 64 - w;
    for (; i < fast; ++i, pos += w) sink((be64(p + (pos >> 3)) << (pos & 7)) >> shift);
  }
  for (; i < count; ++i, pos += w) sink(bits.read(pos, w));
}

std::string short_data(std::size_t octets, std::uint64_t needed_bits) {
  return fmt::format("data section too short: {} octets present, {} needed", octets, align8(needed_bits) / 8);
}

std::unexpected<GribError> too_many(std::uint64_t n) {
  return fail(fmt::format("{} values exceed the limit of {}", n, kMaxPoints));
}

// Decodes n scaled w-bit fields from bit `pos` into out.
void scaled_fields(const Bits& bits, std::uint64_t pos, unsigned w, std::size_t n, double* out,
                   const Scaling& s) {
  for_chunks(n, [&](std::size_t a, std::size_t e) {
    double* o = out + a;
    for_fields(bits, pos + static_cast<std::uint64_t>(a) * w, w, e - a,
               [&](std::uint64_t x) { *o++ = s(static_cast<std::int64_t>(x)); });
  });
}

// ---------------------------------------------------------------------------------------------
// Simple packing

constexpr std::size_t kMemoryBoundParallelMin = std::size_t{1} << 22;

std::expected<std::vector<double>, GribError> simple_values(std::span<const std::uint8_t> data,
                                                            const DataRepresentation& drs, Limit limit,
                                                            std::uint64_t declared,
                                                            std::uint64_t first_bit = 0) {
  const unsigned b = drs.bits_per_value;
  const Bits bits(data);
  const std::uint64_t avail = (bits.total_bits() - std::min(first_bit, bits.total_bits())) / b;
  if (declared > avail) return fail(short_data(data.size(), first_bit + declared * b));
  if (avail > limit.n && limit.hard) return too_many(avail);
  const auto n = static_cast<std::size_t>(std::min(avail, limit.n));
  const Scaling s(drs);
  // Simple packing is bound by memory, not by arithmetic: for fields of up to a few million values
  // one thread writing each value once beats a zero fill followed by a split across the pool, and
  // it leaves the pool to the fields decoded next to this one.
  if (n >= kMemoryBoundParallelMin && pool_has_workers()) {
    auto out = detail::sized_vector<double>(n);
    scaled_fields(bits, first_bit, b, n, out.data(), s);
    return out;
  }
  // One thread: each value written once, straight from the packed octets; the fields whose
  // 8-octet load stays inside the data first, without a branch, then the last few.
  std::vector<double> out;
  detail::reserve_huge_pages(out, n);
  const std::size_t fast = b <= 56 ? bits.fast_fields(first_bit, b, n) : 0;
  if (fast > 0) {
    const std::uint8_t* p = bits.data();
    const unsigned shift = 64 - b;
    const std::uint64_t start = first_bit, width = b;
    const double two_e = s.two_e, r = s.r, ten_md = s.ten_md;
    detail::append_generated(out, fast, [=](std::size_t i) {
      const std::uint64_t pos = start + static_cast<std::uint64_t>(i) * width;
      const auto x = static_cast<std::int64_t>((be64(p + (pos >> 3)) << (pos & 7)) >> shift);
      return (static_cast<double>(x) * two_e + r) * ten_md;
    });
  }
  const std::uint64_t tail_bit = first_bit + static_cast<std::uint64_t>(fast) * b;
  detail::append_generated(out, n - fast, [&](std::size_t i) {
    return s(static_cast<std::int64_t>(bits.read(tail_bit + static_cast<std::uint64_t>(i) * b, b)));
  });
  return out;
}

std::expected<std::vector<double>, GribError> simple(std::span<const std::uint8_t> data,
                                                     const DataRepresentation& drs, Limit limit) {
  if (drs.bits_per_value == 0) {
    if (data.empty()) return std::vector<double>{};
    return std::vector<double>{static_cast<double>(drs.reference_value)};
  }
  return simple_values(data, drs, limit, drs.num_packed_values);
}

// ---------------------------------------------------------------------------------------------
// Complex packing

struct GroupEntry {
  std::uint64_t ref;
  std::uint32_t length;  // at most the declared value count (plus one while being checked)
  std::uint32_t width;
};

// Where a run of groups starts: first group, bit of its first value, index of its first value.
struct GroupMark {
  std::size_t group;
  std::uint64_t bit;
  std::uint64_t value;
};

// Groups are described kMarkStride at a time: their descriptors are read into a small buffer when
// they are decoded, so the group table costs nothing per group beyond its own descriptor bits (a
// hostile section declares as many groups as its data has bits).
constexpr std::size_t kMarkStride = 256;

struct Groups {
  std::size_t count = 0;         // groups (1 when every descriptor width is 0: see `uniform`)
  std::vector<GroupMark> marks;  // every kMarkStride groups, plus the end
  std::uint64_t total = 0;       // values described by the groups
  unsigned ref_bits = 0;         // width of the group references (missing-value sentinels)
  // Descriptor layout.
  std::uint64_t ref_pos = 0, width_pos = 0, len_pos = 0;
  unsigned rb = 0, wb = 0, lb = 0;
  std::uint64_t width_ref = 0, len_ref = 0, len_inc = 0, last_len = 0, over = 0;
  // With no descriptor bits at all, every group but the last is the same, and one group of the
  // combined length decodes alike.
  bool uniform = false;
};

// Reads the descriptors of groups [first, first + n) (n <= kMarkStride) into e. Lengths above the
// declared count are clamped to one more (the checks find them), widths to 32 bits.
void load_entries(const Bits& bits, const Groups& g, std::size_t first, std::size_t n, GroupEntry* e) {
  assert(n <= kMarkStride && first + n <= g.count);
  if (g.uniform) {
    e[0] = {0, static_cast<std::uint32_t>(g.total), static_cast<std::uint32_t>(g.width_ref)};
    return;
  }
  std::size_t i = 0;
  for_fields(bits, g.ref_pos + std::uint64_t{first} * g.rb, g.rb, n,
             [&](std::uint64_t x) { e[i++].ref = x; });
  i = 0;
  for_fields(bits, g.width_pos + std::uint64_t{first} * g.wb, g.wb, n, [&](std::uint64_t x) {
    e[i++].width = static_cast<std::uint32_t>(std::min<std::uint64_t>(sat_add(g.width_ref, x), 0xFFFFFFFFu));
  });
  i = 0;
  for_fields(bits, g.len_pos + std::uint64_t{first} * g.lb, g.lb, n, [&](std::uint64_t x) {
    e[i++].length = static_cast<std::uint32_t>(std::min(sat_add(g.len_ref, sat_mul(g.len_inc, x)), g.over));
  });
  if (first + n == g.count) e[n - 1].length = static_cast<std::uint32_t>(std::min(g.last_len, g.over));
}

// Reads the group descriptors that start at bit `start` and checks them against the data and the
// declared value count before anything is sized by them. With `exact`, the group lengths must add
// up to the declared count.
std::expected<Groups, GribError> read_groups(const Bits& bits, std::uint64_t start,
                                             const DataRepresentation& d, std::uint64_t declared,
                                             bool exact) {
  Groups g;
  g.ref_bits = d.bits_per_value;
  const std::uint64_t ng = d.num_groups;
  if (ng == 0) return g;
  if (declared > kMaxPoints) return too_many(declared);
  if (ng > declared) return fail(fmt::format("complex packing: {} groups for {} values", ng, declared));
  g.rb = d.bits_per_value;
  g.wb = d.group_width_bits;
  g.lb = d.group_length_bits;
  g.ref_pos = start;
  g.width_pos = align8(g.ref_pos + ng * g.rb);
  g.len_pos = align8(g.width_pos + ng * g.wb);
  const std::uint64_t data_pos = align8(g.len_pos + ng * g.lb);
  if (data_pos > bits.total_bits()) return fail(short_data(bits.size(), data_pos));
  g.width_ref = d.group_width_reference;
  g.len_ref = d.group_length_reference;
  g.len_inc = d.group_length_increment;
  g.last_len = d.last_group_length;
  g.over = declared + 1;

  std::uint64_t total = 0, data_bits = 0;
  auto too_long = [&] {
    return fail(fmt::format("complex packing: group lengths exceed the {} declared values", declared));
  };
  if (g.rb + g.wb + g.lb == 0) {
    total = sat_add(sat_mul(ng - 1, g.len_ref), g.last_len);
    if (total > declared) return too_long();
    g.uniform = true;
    g.count = 1;
    g.total = total;
    data_bits = total * g.width_ref;
    g.marks.push_back({0, data_pos, 0});
  } else {
    // ng fits the data here: every group takes at least one descriptor bit.
    assert(ng <= bits.total_bits());
    g.count = static_cast<std::size_t>(ng);
    g.marks.reserve(g.count / kMarkStride + 2);
    GroupEntry e[kMarkStride];
    for (std::size_t first = 0; first < g.count; first += kMarkStride) {
      const std::size_t n = std::min(kMarkStride, g.count - first);
      load_entries(bits, g, first, n, e);
      g.marks.push_back({first, data_pos + data_bits, total});
      for (std::size_t i = 0; i < n; ++i) {
        total += e[i].length;
        if (total > declared) return too_long();
        // total <= declared <= 1e8 and widths < 2^32: no overflow.
        data_bits += std::uint64_t{e[i].length} * e[i].width;
      }
    }
  }
  if (exact && total != declared)
    return fail(
        fmt::format("complex packing: group lengths add up to {} values, {} declared", total, declared));
  if (data_pos + data_bits > bits.total_bits()) return fail(short_data(bits.size(), data_pos + data_bits));
  assert(total <= declared && declared <= kMaxPoints);
  g.total = total;
  g.marks.push_back({g.count, data_pos + data_bits, total});
  return g;
}

// Calls group(entry, bit of its first value, values to take) for groups [from.group, last_group)
// until n values are taken.
template <class GroupFn>
[[gnu::always_inline]] inline void for_groups(const Bits& bits, const Groups& g, const GroupMark& from,
                                              std::size_t last_group, std::uint64_t n, GroupFn&& group) {
  std::uint64_t bit = from.bit;
  std::uint64_t left = n;
  assert(bit <= bits.total_bits() && last_group <= g.count);
  GroupEntry e[kMarkStride];
  for (std::size_t first = from.group; first < last_group && left > 0; first += kMarkStride) {
    const std::size_t chunk = std::min(kMarkStride, last_group - first);
    load_entries(bits, g, first, chunk, e);
    for (std::size_t i = 0; i < chunk && left > 0; ++i) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(e[i].length, left));
      group(e[i], bit, count);
      bit += std::uint64_t{e[i].length} * e[i].width;
      left -= count;
    }
  }
}

// Calls sink(group reference + field) for values [0, n) of groups [first, last) starting at the
// given mark, stopping after n values.
template <class Sink>
[[gnu::always_inline]] inline void for_group_values(const Bits& bits, const Groups& g, const GroupMark& from,
                                                    std::size_t last_group, std::uint64_t n, Sink&& sink) {
  for_groups(bits, g, from, last_group, n, [&](const GroupEntry& e, std::uint64_t bit, std::size_t count) {
    const std::uint64_t ref = e.ref;
    if (e.width == 0) {
      for (std::size_t k = 0; k < count; ++k) sink(ref);
      return;
    }
    for_fields(bits, bit, e.width, count, [&](std::uint64_t x) { sink(ref + x); });
  });
}

// Runs body(first mark, end mark, first value, value count) over the runs of groups covering the
// first n values, on the worker pool when the field is large.
template <class Body>
void for_group_runs(const Groups& g, std::uint64_t n, Body&& body) {
  const std::size_t runs = g.marks.size() - 1;
  auto run = [&](std::size_t r) {
    const GroupMark& m = g.marks[r];
    if (m.value >= n) return;
    const std::uint64_t end = std::min(g.marks[r + 1].value, n);
    body(m, g.marks[r + 1].group, m.value, end - m.value);
  };
  if (n < kParallelMin || runs < 2 || !pool_has_workers()) {
    for (std::size_t r = 0; r < runs; ++r) run(r);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, runs, 8),
                    [&](const tbb::blocked_range<std::size_t>& rr) {
                      for (std::size_t r = rr.begin(); r != rr.end(); ++r) run(r);
                    });
}

// Missing-value management: a group of width w marks the all-ones pattern of w bits (and, with
// secondary values, that pattern minus one) as missing; a group of width 0 is wholly missing when
// its reference is the all-ones pattern of the reference width (or that minus one). Calls
// present(index, integer) for each present value and absent(index, count) for each run of
// missing ones, in order, for the first n values of groups [from.group, last_group).
template <class Present, class Absent>
[[gnu::always_inline]] inline void for_marked_values(const Bits& bits, const Groups& g, const GroupMark& from,
                                                     std::size_t last_group, std::uint64_t n,
                                                     unsigned management, Present&& present,
                                                     Absent&& absent) {
  const std::uint64_t ref_primary = all_ones(g.ref_bits);
  const std::uint64_t ref_secondary = ref_primary - 1;
  const bool two = management == 2;
  std::uint64_t k = from.value;
  for_groups(bits, g, from, last_group, n, [&](const GroupEntry& e, std::uint64_t bit, std::size_t count) {
    const std::uint64_t ref = e.ref;
    if (e.width == 0) {
      if (ref == ref_primary || (two && ref == ref_secondary)) {
        absent(k, count);
        k += count;
      } else {
        for (std::size_t j = 0; j < count; ++j) present(k++, ref);
      }
      return;
    }
    const std::uint64_t primary = all_ones(e.width), secondary = primary - 1;
    if (two) {
      for_fields(bits, bit, e.width, count, [&](std::uint64_t x) {
        if (x >= secondary)
          absent(k++, 1);
        else
          present(k++, ref + x);
      });
    } else {
      for_fields(bits, bit, e.width, count, [&](std::uint64_t x) {
        if (x == primary)
          absent(k++, 1);
        else
          present(k++, ref + x);
      });
    }
  });
  assert(k <= from.value + n);
}

std::expected<std::vector<double>, GribError> complex_values(const Bits& bits, std::uint64_t start,
                                                             const DataRepresentation& d,
                                                             std::uint64_t declared, bool exact,
                                                             Limit limit) {
  auto groups = read_groups(bits, start, d, declared, exact);
  if (!groups) return std::unexpected(groups.error());
  const Groups& g = *groups;
  if (g.count == 0) return std::vector<double>{};
  if (g.total > limit.n && limit.hard) return too_many(g.total);
  const std::uint64_t n = std::min(g.total, limit.n);
  const Scaling s(d);
  auto out = detail::sized_vector<double>(static_cast<std::size_t>(n));
  double* o = out.data();
  const unsigned management = d.missing_value_management;
  if (management == 1 || management == 2) {
    for_group_runs(g, n, [&](const GroupMark& m, std::size_t last, std::uint64_t, std::uint64_t count) {
      for_marked_values(
          bits, g, m, last, count, management,
          [&](std::uint64_t i, std::uint64_t v) { o[i] = s(static_cast<std::int64_t>(v)); },
          [&](std::uint64_t i, std::size_t c) { std::fill_n(o + i, c, kMissing); });
    });
    return out;
  }
  for_group_runs(g, n, [&](const GroupMark& m, std::size_t last, std::uint64_t first, std::uint64_t count) {
    double* p = o + first;
    for_group_values(bits, g, m, last, count,
                     [&](std::uint64_t v) { *p++ = s(static_cast<std::int64_t>(v)); });
  });
  return out;
}

// Spatial differencing descriptors: the first values and the overall minimum.
struct SpatialHead {
  unsigned order = 0;
  std::vector<std::uint64_t> first;
  std::uint64_t minimum = 0;       // two's complement
  std::uint64_t groups_start = 0;  // bits
};

std::expected<SpatialHead, GribError> read_spatial_head(const Bits& bits, const DataRepresentation& d) {
  SpatialHead h;
  h.order = d.spatial_order;
  const unsigned k = d.extra_descriptor_octets;
  const std::uint64_t octets = (static_cast<std::uint64_t>(h.order) + 1) * k;
  if (octets > bits.size())
    return fail(fmt::format(
        "spatial differencing: data section of {} octets is shorter than its {} descriptor octets",
        bits.size(), octets));
  const unsigned w = 8 * k;
  for (unsigned i = 0; i < h.order; ++i) h.first.push_back(bits.read(std::uint64_t{i} * w, w));
  const std::uint64_t min_pos = std::uint64_t{h.order} * w;
  const bool negative = bits.read(min_pos, 1) != 0;
  const std::uint64_t magnitude = bits.read(min_pos + 1, w - 1);
  h.minimum = negative ? std::uint64_t{0} - magnitude : magnitude;
  h.groups_start = octets * 8;
  return h;
}

// Restores the values of spatial differencing of order `Order` (1 or 2; 0 = no integration) from
// the decoded integers v (group reference + field): x = v + minimum, the first values replace the
// first x, then x[i] += x[i-1] (order 1) or x[i] += 2 x[i-1] - x[i-2] (order 2), and each value is
// scaled. Integers run modulo 2^64, as the encoder's arithmetic does.
//
// Decodes, restores and scales values [first, first + count) of the run of groups starting at
// `mark`, entering with the previous two restored values p1 (x[first-1]) and p2 (x[first-2]).
template <int Order>
void restore_run(const Bits& bits, const Groups& g, const SpatialHead& h, const GroupMark& mark,
                 std::size_t last_group, std::uint64_t first, std::uint64_t count, std::uint64_t p1,
                 std::uint64_t p2, double* o, const Scaling& s) {
  const std::size_t m = h.first.size();
  const std::uint64_t minimum = h.minimum;
  std::uint64_t i = first;
  for_group_values(bits, g, mark, last_group, count, [&](std::uint64_t v) {
    std::uint64_t x = v + minimum;
    if (i < m) [[unlikely]]
      x = h.first[i];
    else if constexpr (Order == 2)
      x = x + 2 * p1 - p2;
    else if constexpr (Order == 1)
      x = x + p1;
    p2 = p1;
    p1 = x;
    o[i++] = s(static_cast<std::int64_t>(x));
  });
}

// One pass when the field is small: decode, restore and scale per value.
template <int Order>
void restore_one_pass(const Bits& bits, const Groups& g, const SpatialHead& h, std::uint64_t n, double* o,
                      const Scaling& s) {
  restore_run<Order>(bits, g, h, g.marks.front(), g.count, 0, n, 0, 0, o, s);
}

// On the worker pool for large fields, in two passes over the runs of groups. The first only sums:
// each run's differences x (from its start) give S1 = sum of x and S2 = sum of the running S1, so
// that a run entered with value V and step D ends with value V + t D + S2 and step D + S1 (order
// 2; V + S1 for order 1), t being its value count. A short sequential step carries V and D from
// run to run, and the second pass restores each run from its carried values and writes the output
// once. Integers run modulo 2^64 throughout, as the encoder's arithmetic does.
template <int Order>
void restore_parallel(const Bits& bits, const Groups& g, const SpatialHead& h, std::uint64_t n, double* o,
                      const Scaling& s) {
  const std::size_t m = h.first.size();
  const std::uint64_t minimum = h.minimum;
  const std::size_t runs = g.marks.size() - 1;
  auto span_of = [&](std::size_t r) {
    const std::uint64_t a = std::min(g.marks[r].value, n);
    return std::pair<std::uint64_t, std::uint64_t>(a, std::min(g.marks[r + 1].value, n));
  };
  if constexpr (Order == 0) {
    tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
      const auto [a, e] = span_of(r);
      if (a < e) restore_run<0>(bits, g, h, g.marks[r], g.marks[r + 1].group, a, e - a, 0, 0, o, s);
    });
    return;
  }
  struct RunSums {
    std::uint64_t s1 = 0, s2 = 0, t = 0;
  };
  std::vector<RunSums> sums(runs);
  tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
    const auto [a, e] = span_of(r);
    if (a >= e) return;
    // Values before the first m are replaced, not summed.
    const std::uint64_t skip = a < m ? std::min<std::uint64_t>(m - a, e - a) : 0;
    std::uint64_t s1 = 0, s2 = 0;
    if (skip == 0) {
      for_group_values(bits, g, g.marks[r], g.marks[r + 1].group, e - a, [&](std::uint64_t v) {
        s1 += v + minimum;
        s2 += s1;
      });
    } else {
      std::uint64_t k = 0;
      for_group_values(bits, g, g.marks[r], g.marks[r + 1].group, e - a, [&](std::uint64_t v) {
        if (k++ < skip) return;
        s1 += v + minimum;
        s2 += s1;
      });
    }
    sums[r] = {s1, s2, e - a - skip};
  });
  std::vector<std::pair<std::uint64_t, std::uint64_t>> carry(runs);  // (x[a-1], x[a-2])
  std::uint64_t v = m >= 1 ? h.first[m - 1] : 0;
  std::uint64_t d = Order == 2 && m >= 2 ? h.first[m - 1] - h.first[m - 2] : 0;
  for (std::size_t r = 0; r < runs; ++r) {
    carry[r] = {v, v - d};
    if constexpr (Order == 2) {
      v = v + sums[r].t * d + sums[r].s2;
      d = d + sums[r].s1;
    } else {
      v = v + sums[r].s1;
    }
  }
  tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
    const auto [a, e] = span_of(r);
    if (a < e)
      restore_run<Order>(bits, g, h, g.marks[r], g.marks[r + 1].group, a, e - a, carry[r].first,
                         carry[r].second, o, s);
  });
}

template <int Order>
void restore(const Bits& bits, const Groups& g, const SpatialHead& h, std::uint64_t n, double* o,
             const Scaling& s) {
  if (n < kParallelMin || g.marks.size() < 3 || !pool_has_workers())
    restore_one_pass<Order>(bits, g, h, n, o, s);
  else
    restore_parallel<Order>(bits, g, h, n, o, s);
}

std::expected<std::vector<double>, GribError> complex_spatial(std::span<const std::uint8_t> data,
                                                              const DataRepresentation& d, Limit limit) {
  const Bits bits(data);
  if (d.spatial_order == 0 || d.extra_descriptor_octets == 0)
    return complex_values(bits, 0, d, d.num_packed_values, true, limit);
  auto head = read_spatial_head(bits, d);
  if (!head) return std::unexpected(head.error());
  const SpatialHead& h = *head;
  auto groups = read_groups(bits, h.groups_start, d, d.num_packed_values, true);
  if (!groups) return std::unexpected(groups.error());
  const Groups& g = *groups;
  if (g.count == 0) return std::vector<double>{};
  if (g.total > limit.n && limit.hard) return too_many(g.total);
  const std::uint64_t n = std::min(g.total, limit.n);
  const Scaling s(d);
  const unsigned management = d.missing_value_management;
  if (management == 1 || management == 2) {
    // The differences run over the present values only, in one pass: the first present values
    // are replaced by the stored ones, the rest integrated from the last two present values.
    auto out = detail::sized_vector<double>(static_cast<std::size_t>(n));
    double* o = out.data();
    const std::size_t m = h.first.size();
    const std::uint64_t minimum = h.minimum;
    std::uint64_t p1 = 0, p2 = 0, present = 0;
    auto absent = [&](std::uint64_t i, std::size_t c) { std::fill_n(o + i, c, kMissing); };
    auto restore_present = [&]<int Order>(std::integral_constant<int, Order>) {
      for_marked_values(
          bits, g, g.marks.front(), g.count, n, management,
          [&](std::uint64_t i, std::uint64_t v) {
            std::uint64_t x = v + minimum;
            if (present < m) [[unlikely]]
              x = h.first[present];
            else if constexpr (Order == 2)
              x = x + 2 * p1 - p2;
            else if constexpr (Order == 1)
              x = x + p1;
            ++present;
            p2 = p1;
            p1 = x;
            o[i] = s(static_cast<std::int64_t>(x));
          },
          absent);
    };
    switch (h.order) {
      case 1:
        restore_present(std::integral_constant<int, 1>{});
        break;
      case 2:
        restore_present(std::integral_constant<int, 2>{});
        break;
      default:
        restore_present(std::integral_constant<int, 0>{});
        break;
    }
    return out;
  }
  auto out = detail::sized_vector<double>(static_cast<std::size_t>(n));
  switch (h.order) {
    case 1:
      restore<1>(bits, g, h, n, out.data(), s);
      break;
    case 2:
      restore<2>(bits, g, h, n, out.data(), s);
      break;
    default:
      restore<0>(bits, g, h, n, out.data(), s);
      break;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// IEEE, logarithmic, spectral and run-length templates

// Big-endian IEEE values src[0..n) as doubles at dst. The byte swap is done in vector registers
// (SSE2, which every x86-64 has) two or four values at a time; the conversion from single
// precision is the same rounding-free widening as the scalar cast, NaN payloads included.
void ieee32_to_double(const std::uint8_t* src, std::size_t n, double* dst) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4 + 16));
    x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);  // the two halves of each word
    y = _mm_shufflehi_epi16(_mm_shufflelo_epi16(y, 0xB1), 0xB1);
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));  // the two octets of each half
    y = _mm_or_si128(_mm_slli_epi16(y, 8), _mm_srli_epi16(y, 8));
    const __m128 f = _mm_castsi128_ps(x), g = _mm_castsi128_ps(y);
    _mm_storeu_pd(dst + i, _mm_cvtps_pd(f));
    _mm_storeu_pd(dst + i + 2, _mm_cvtps_pd(_mm_movehl_ps(f, f)));
    _mm_storeu_pd(dst + i + 4, _mm_cvtps_pd(g));
    _mm_storeu_pd(dst + i + 6, _mm_cvtps_pd(_mm_movehl_ps(g, g)));
  }
#endif
  for (; i < n; ++i) dst[i] = static_cast<double>(std::bit_cast<float>(be32(src + i * 4)));
}

void ieee64_to_double(const std::uint8_t* src, std::size_t n, double* dst) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 8));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 8 + 16));
    x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0x1B), 0x1B);  // the four halves of each word
    y = _mm_shufflehi_epi16(_mm_shufflelo_epi16(y, 0x1B), 0x1B);
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    y = _mm_or_si128(_mm_slli_epi16(y, 8), _mm_srli_epi16(y, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 2), y);
  }
#endif
  for (; i < n; ++i) dst[i] = std::bit_cast<double>(be64(src + i * 8));
}

void ieee_to_double(const std::uint8_t* src, unsigned w, std::size_t n, double* dst) {
  if (w == 64)
    ieee64_to_double(src, n, dst);
  else
    ieee32_to_double(src, n, dst);
}

// The number of IEEE values the data holds, after the checks of the width and the declared count.
std::expected<std::uint64_t, GribError> ieee_available(std::span<const std::uint8_t> data,
                                                       const DataRepresentation& d) {
  const unsigned w = d.bits_per_value;
  if (w != 32 && w != 64)
    return fail(fmt::format("IEEE float packing: unsupported bits_per_value={} (expected 32 or 64)", w));
  const std::uint64_t avail = data.size() / (w / 8);
  if (d.num_packed_values > avail)
    return fail(short_data(data.size(), std::uint64_t{d.num_packed_values} * w));
  return avail;
}

std::expected<std::vector<double>, GribError> ieee(std::span<const std::uint8_t> data,
                                                   const DataRepresentation& d, Limit limit) {
  if (data.empty()) return std::vector<double>{};
  auto avail = ieee_available(data, d);
  if (!avail) return std::unexpected(avail.error());
  if (*avail > limit.n && limit.hard) return too_many(*avail);
  const auto n = static_cast<std::size_t>(std::min(*avail, limit.n));
  const unsigned w = d.bits_per_value;
  const std::uint8_t* p = data.data();
  // Bound by memory like simple packing: one thread writes each value once unless the field is
  // large enough for the pool to pay.
  if (n < kMemoryBoundParallelMin || !pool_has_workers())
    return detail::blocked_vector<double>(n, [p, w](std::size_t a, std::size_t e, double* dst) {
      ieee_to_double(p + a * (w / 8), w, e - a, dst);
    });
  auto out = detail::sized_vector<double>(n);
  for_chunks(
      n, [&](std::size_t a, std::size_t e) { ieee_to_double(p + a * (w / 8), w, e - a, out.data() + a); });
  return out;
}

// IEEE values placed by a bitmap in the same pass: runs of eight present points are converted
// together, eight absent ones written as one run of NaN. Points past the bitmap are cut, present
// points past the data's values are missing, as for the other packings.
std::expected<std::vector<double>, GribError> ieee_with_bitmap(std::span<const std::uint8_t> data,
                                                               const DataRepresentation& d,
                                                               const Bitmap& bitmap, std::uint64_t count) {
  auto avail = ieee_available(data, d);
  if (!avail) return std::unexpected(avail.error());
  const std::size_t available = static_cast<std::size_t>(std::min(*avail, count));
  const unsigned w = d.bits_per_value, size = w / 8;
  const std::uint8_t* p = data.data();
  const std::uint8_t* bits = bitmap.octets().data();
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bitmap.size(), count));
  std::size_t cursor = 0;
  // Generated in index order, block after block: the cursor depends on it.
  return detail::blocked_vector<double>(n, [&](std::size_t a, std::size_t e, double* dst) {
    std::size_t i = a;
    for (; i + 8 <= e && (i & 7) == 0; i += 8, dst += 8) {
      const std::uint8_t octet = bits[i >> 3];
      if (octet == 0xFF && available - cursor >= 8) {
        ieee_to_double(p + cursor * size, w, 8, dst);
        cursor += 8;
      } else if (octet == 0) {
        std::fill_n(dst, 8, kMissing);
      } else {
        for (unsigned k = 0; k < 8; ++k) {
          const bool present = (octet >> (7 - k)) & 1u;
          dst[k] = kMissing;
          if (present && cursor < available) ieee_to_double(p + cursor++ * size, w, 1, dst + k);
        }
      }
    }
    for (; i < e; ++i, ++dst) {
      const bool present = (bits[i >> 3] >> (7 - (i & 7))) & 1u;
      *dst = kMissing;
      if (present && cursor < available) ieee_to_double(p + cursor++ * size, w, 1, dst);
    }
  });
}

std::expected<std::vector<double>, GribError> logarithmic(std::span<const std::uint8_t> data,
                                                          const DataRepresentation& d, Limit limit) {
  auto values = simple(data, d, limit);
  if (!values) return values;
  for (double& y : *values) y = std::pow(10.0, y) - 1.0;
  return values;
}

std::expected<std::vector<double>, GribError> spectral(std::span<const std::uint8_t> data,
                                                       const DataRepresentation& d, bool complex_packed,
                                                       Limit limit) {
  if (data.size() < 4) return std::vector<double>{};
  const double f = static_cast<double>(std::bit_cast<float>(be32(data.data())));
  if (data.size() == 4 || (!complex_packed && d.bits_per_value == 0)) return std::vector<double>{f};
  const std::uint64_t declared = d.num_packed_values > 0 ? d.num_packed_values - 1 : 0;
  Limit rest{limit.n > 0 ? limit.n - 1 : 0, limit.hard};
  std::expected<std::vector<double>, GribError> tail;
  if (complex_packed)
    tail = complex_values(Bits(data.subspan(4)), 0, d, declared, false, rest);
  else
    tail = simple_values(data.subspan(4), d, rest, declared);
  if (!tail) return tail;
  std::vector<double> out;
  out.reserve(tail->size() + 1);
  out.push_back(f);
  out.insert(out.end(), tail->begin(), tail->end());
  return out;
}

// Run-length packing with level values (template 5.200 as JMA writes it): codes of
// `run_length_bits` bits; code 0 is a missing point, code k in 1..MV the k-th level value scaled by
// 10^-scale, and the codes above MV that follow are the digits (code - MV - 1, in base
// 2^bits - 1 - MV, least significant first) of the repeat count minus one.
std::expected<std::vector<double>, GribError> run_length(std::span<const std::uint8_t> data,
                                                         const DataRepresentation& d, Limit limit) {
  const std::uint64_t declared = d.num_packed_values;
  const unsigned bits = d.run_length_bits;
  const std::uint64_t mv = d.run_length_max_value;
  if (bits == 0 || bits > 16 || (std::uint64_t{1} << bits) < mv + 2)
    return fail(
        fmt::format("run-length packing: {} bits leave no codes for run lengths above level {}", bits, mv));
  if (mv > d.run_length_levels.size())
    return fail(fmt::format("run-length packing: {} levels used but {} level values given", mv,
                            d.run_length_levels.size()));
  if (declared > limit.n && limit.hard) return too_many(declared);
  const std::uint64_t count = std::min(declared, limit.n);
  std::vector<double> levels(static_cast<std::size_t>(mv) + 1, kMissing);
  const double scale = detail::power_of_ten(-d.run_length_decimal_scale);
  for (std::size_t k = 1; k <= mv; ++k) levels[k] = d.run_length_levels[k - 1] * scale;
  const std::uint64_t base = (std::uint64_t{1} << bits) - 1 - mv;

  const Bits in(data);
  const std::uint64_t total = in.total_bits();
  auto out = detail::sized_vector<double>(static_cast<std::size_t>(count));
  std::uint64_t pos = 0, i = 0;
  while (i < count) {
    if (total - pos < bits)
      return fail(fmt::format("data section too short: run-length codes cover {} of {} values", i, declared));
    const std::uint64_t code = in.read(pos, bits);
    pos += bits;
    if (code > mv) return fail("run-length packing: a run length without a level before it");
    std::uint64_t run = 1, weight = 1;
    while (total - pos >= bits) {
      const std::uint64_t digit = in.read(pos, bits);
      if (digit <= mv) break;
      pos += bits;
      run = sat_add(run, sat_mul(digit - mv - 1, weight));
      weight = sat_mul(weight, base);
    }
    if (run > declared - i)
      return fail(fmt::format("run-length packing: runs exceed the {} declared values", declared));
    run = std::min(run, count - i);  // values past the point count are cut anyway
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<std::size_t>(run),
                levels[static_cast<std::size_t>(code)]);
    i += run;
  }
  return out;
}

std::uint64_t reduced_points(const parser::GridDefinition& g) {
  std::uint64_t sum = 0;
  if (g.points_per_row)
    for (std::uint32_t c : *g.points_per_row) sum += c;
  return sum;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::expected<std::uint64_t, GribError> point_count(const parser::GridDefinition& grid) {
  if (grid::count_disagrees_with_shape(grid))
    return fail(
        fmt::format("section 3 declares {} points but the grid's shape (nx={}, ny={}, is_reduced={}) "
                    "holds {}",
                    grid.num_data_points, grid.ni, grid.nj, grid.is_reduced, grid::shape_point_count(grid)));
  if (grid.num_data_points >= 1 && grid.num_data_points < kMaxPoints) return grid.num_data_points;
  std::uint64_t count = 0;
  if (grid.is_reduced) {
    if (!grid.points_per_row || grid.points_per_row->empty()) return fail("grid has 0 data points");
    count = reduced_points(grid);
  } else {
    count = static_cast<std::uint64_t>(grid.ni) * grid.nj;
  }
  if (count > kMaxPoints)
    return fail(
        fmt::format("grid has {} points which exceeds the 100M sanity limit (nx={}, ny={}, is_reduced={})",
                    count, grid.ni, grid.nj, grid.is_reduced));
  if (count == 0) return fail("grid has 0 data points");
  assert(count <= kMaxPoints);
  return count;
}

std::vector<double> apply_scaling(std::span<const std::int64_t> integers, const DataRepresentation& drs) {
  const Scaling s(drs);
  auto out = detail::sized_vector<double>(integers.size());
  for_chunks(out.size(), [&](std::size_t a, std::size_t e) {
    for (std::size_t i = a; i < e; ++i) out[i] = s(integers[i]);
  });
  return out;
}

std::expected<std::vector<double>, GribError> unpack_simple(std::span<const std::uint8_t> data,
                                                            const DataRepresentation& drs) {
  return detail::guarded([&] { return simple(data, drs, Limit{}); });
}

std::expected<std::vector<double>, GribError> unpack_complex(std::span<const std::uint8_t> data,
                                                             const DataRepresentation& drs) {
  return detail::guarded(
      [&] { return complex_values(Bits(data), 0, drs, drs.num_packed_values, true, Limit{}); });
}

std::expected<std::vector<double>, GribError> unpack_complex_spatial(std::span<const std::uint8_t> data,
                                                                     const DataRepresentation& drs) {
  return detail::guarded([&] { return complex_spatial(data, drs, Limit{}); });
}

std::expected<std::vector<double>, GribError> unpack_ieee(std::span<const std::uint8_t> data,
                                                          const DataRepresentation& drs) {
  return detail::guarded([&] { return ieee(data, drs, Limit{}); });
}

namespace {

std::expected<std::vector<double>, GribError> decode_message(const Grib2Message& message) {
  auto count_or = point_count(message.grid);
  if (!count_or) return std::unexpected(count_or.error());
  const std::uint64_t count = *count_or;
  const DataRepresentation& d = message.data_representation;
  const std::span<const std::uint8_t> data = message.data_octets();
  const Limit limit{count, false};
  if (d.template_number == 4 && message.bitmap && !data.empty())
    return ieee_with_bitmap(data, d, *message.bitmap, count);

  std::expected<std::vector<double>, GribError> decoded;
  switch (d.template_number) {
    case 0:
      decoded = simple(data, d, limit);
      break;
    case 2:
      decoded = complex_values(Bits(data), 0, d, d.num_packed_values, true, limit);
      break;
    case 3:
      decoded = complex_spatial(data, d, limit);
      break;
    case 4:
      decoded = ieee(data, d, limit);
      break;
    case 40:
      decoded = unpack_jpeg2000(data, d, count);
      break;
    case 41:
      decoded = unpack_png(data, d, count);
      break;
    case 42:
      decoded = unpack_ccsds(data, d, count);
      break;
    case 50:
      decoded = spectral(data, d, false, limit);
      break;
    case 51:
      decoded = spectral(data, d, true, limit);
      break;
    case 61:
      decoded = logarithmic(data, d, limit);
      break;
    case 200:
      decoded = run_length(data, d, limit);
      break;
    default:
      return std::unexpected<GribError>(
          GribError::UnsupportedTemplate{d.template_number, "data representation template"});
  }
  if (!decoded) return decoded;
  std::vector<double> values = std::move(*decoded);

  // A constant field: one value (or R) for every point. Template 5.200 carries no packing width
  // (its octet 20 belongs to the level values), so the rule does not apply to it.
  if (d.bits_per_value == 0 && values.size() < 2 && count >= 2 && d.template_number != 200) {
    const double v = values.empty() ? static_cast<double>(d.reference_value) : values.front();
    values = detail::filled_vector<double>(static_cast<std::size_t>(count), v);
  }

  if (message.bitmap) {
    const Bitmap& bitmap = *message.bitmap;
    const std::uint8_t* bits = bitmap.octets().data();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bitmap.size(), count));
    std::size_t cursor = 0;
    const std::size_t available = values.size();
    const double* v = values.data();
    // Generated in index order, once per point: the cursor depends on it.
    [[maybe_unused]] std::size_t next = 0;
    return detail::generated_vector<double>(n, [&](std::size_t i) {
      assert(i == next++);
      const bool present = (bits[i >> 3] >> (7 - (i & 7))) & 1u;
      return present && cursor < available ? v[cursor++] : kMissing;
    });
  }
  if (values.size() > count) values.resize(static_cast<std::size_t>(count));
  return values;
}

}  // namespace

std::expected<std::vector<double>, GribError> unpack_message(const Grib2Message& message) {
  return detail::guarded([&] { return decode_message(message); });
}

// Mirrors decode_message step by step; tests hold the two together on every real file and on the
// damaged and edge cases of each packing.
std::optional<std::uint64_t> unpacked_count(const Grib2Message& message) {
  const auto count_or = point_count(message.grid);
  if (!count_or) return std::nullopt;
  const std::uint64_t count = *count_or;
  const DataRepresentation& d = message.data_representation;
  const std::uint64_t octets = message.data_octets().size();
  std::optional<std::uint64_t> decoded;  // what the packing's own decoder gives
  switch (d.template_number) {
    case 0:
    case 61:
      decoded = d.bits_per_value == 0 ? std::min<std::uint64_t>(octets, 1) : octets * 8 / d.bits_per_value;
      break;
    case 2:
    case 3:
      // The group lengths must add up to the declared count, or the decode fails.
      decoded = d.num_groups == 0 ? 0 : std::uint64_t{d.num_packed_values};
      break;
    case 4:
      if (octets == 0) {
        decoded = 0;
      } else if (d.bits_per_value == 32 || d.bits_per_value == 64) {
        decoded = octets / (d.bits_per_value / 8);
      } else {
        return std::nullopt;  // refused
      }
      break;
    case 200:
      decoded = d.num_packed_values;
      break;
    case 40:
    case 41:
    case 42:
    case 50:
    case 51:
      break;  // the image or the coefficients say how many
    default:
      return std::nullopt;  // refused
  }
  if (message.bitmap) return std::min<std::uint64_t>(message.bitmap->size(), count);
  if (!decoded) return std::nullopt;
  if (d.bits_per_value == 0 && *decoded < 2 && count >= 2 && d.template_number != 200) return count;
  return std::min(*decoded, count);
}

DecodeBudget::DecodeBudget(std::size_t buffer_octets, const Limits& limits)
    : total_(std::max(limits.min_total_values, sat_mul(buffer_octets, limits.values_per_octet))) {}

std::expected<void, GribError> DecodeBudget::charge(std::uint64_t values) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (values > total_ - used)
      return fail(
          fmt::format("decoding stops: {} more values would pass the budget of {} values for the "
                      "buffer ({} already decoded)",
                      values, total_, used));
  } while (!used_.compare_exchange_weak(used, used + values, std::memory_order_relaxed));
  return {};
}

std::expected<std::vector<double>, GribError> unpack_message(const Grib2Message& message,
                                                             DecodeBudget& budget) {
  auto count = point_count(message.grid);
  if (!count) return std::unexpected(count.error());
  if (auto charged = budget.charge(*count); !charged) return std::unexpected(charged.error());
  return unpack_message(message);
}

void flip_rows(std::vector<double>& values, std::size_t nx, std::size_t ny) {
  if (nx == 0 || ny == 0 || values.size() / nx != ny || values.size() % nx != 0) return;
  // Row pairs swapped through a buffer of one row with block copies: an element-by-element swap
  // of a large field takes about twice as long.
  std::vector<double> row(nx);
  const std::size_t bytes = nx * sizeof(double);
  for (std::size_t i = 0; i < ny / 2; ++i) {
    double* top = values.data() + i * nx;
    double* bottom = values.data() + (ny - 1 - i) * nx;
    std::memcpy(row.data(), top, bytes);
    std::memcpy(top, bottom, bytes);
    std::memcpy(bottom, row.data(), bytes);
  }
}

}  // namespace fieldcodec::grib2::unpack
