#pragma once
// The structural walk worked out once per case on point slots, and the traced rings of a cell
// copied out by slot.
// Part of the band engine, included by engine.cpp alone: its helpers keep internal linkage, so the
// compiler sees the whole engine in one unit and inlines across these files as it did in one file.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "contour/engine_common.hpp"
#include "contour/engine_merge.hpp"

namespace corvane_contour {

namespace {

// Split cells as tables. A bin's clip of the four triangles and the structural merge's walk depend
// only on which side of the bin's bounds each of the cell's five values lies, so for every such case
// they are worked out once on point slots instead of points: the corners (0-3), the centre (4) and
// the crossings, each slot computed from the two slots the clip computes it from. A cell then
// computes the crossings its case uses, checks what merge_plain checks of the numbers (the two
// computations of a spoke crossing agree, no fragment is degenerate, no two ring points are near)
// and copies the rings out by slot. Whenever merge_plain would hand a cell to the general merge, the
// table path hands it to merge_plain, which does.

// A bin's case, as merge_plain traces it.
struct TracedBin {
  std::array<std::uint8_t, 4> frag_n{};  // fragment k's points, as slots in clip order
  std::array<std::array<std::uint8_t, 6>, 4> frag{};
  std::uint8_t rings = 0;  // the rings' points one after the other
  std::array<std::uint8_t, 8> ring_end{};
  std::array<std::uint8_t, 32> pts{};
  // Slots that the walk takes for one point (the two computations of a spoke crossing): they must
  // share a point key and lie within the point tolerance.
  std::uint8_t npairs = 0;
  std::array<std::array<std::uint8_t, 2>, 8> pairs{};
};

struct SymVertex {
  std::uint8_t slot;
  unsigned sides;
};

// merge_plain's checks and walk on slots; `same(a, b)` says two slots are one point computed twice.
// False where merge_plain gives up whatever the numbers.
template <typename Same>
bool trace_slots(const std::array<std::vector<SymVertex>, 4>& fr, Same same, TracedBin& out) {
  std::array<int, 4> next_spoke{-1, -1, -1, -1};
  std::array<int, 4> prev_spoke{-1, -1, -1, -1};
  std::size_t edges_left = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t n = fr[k].size();
    if (n > out.frag[k].size()) {
      return false;
    }
    out.frag_n[k] = static_cast<std::uint8_t>(n);
    edges_left += n;
    for (std::size_t e = 0; e < n; ++e) {
      out.frag[k][e] = fr[k][e].slot;
      const unsigned on = fr[k][e].sides & fr[k][(e + 1) % n].sides;
      if ((on & (kPrevSpoke | kNextSpoke)) == (kPrevSpoke | kNextSpoke)) {
        return false;
      }
      int& spoke = (on & kNextSpoke) ? next_spoke[k] : prev_spoke[k];
      if (on & (kNextSpoke | kPrevSpoke)) {
        if (spoke >= 0) {
          return false;
        }
        spoke = static_cast<int>(e);
      }
    }
  }
  auto pair = [&](std::uint8_t a, std::uint8_t b) {
    if (a == b) {
      return true;
    }
    if (!same(a, b)) {
      return false;
    }
    for (std::size_t p = 0; p < out.npairs; ++p) {
      if ((out.pairs[p][0] == a && out.pairs[p][1] == b) || (out.pairs[p][0] == b && out.pairs[p][1] == a)) {
        return true;
      }
    }
    if (out.npairs == out.pairs.size()) {
      return false;
    }
    out.pairs[out.npairs++] = {a, b};
    return true;
  };
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t g = (k + 1) % 4;
    if ((next_spoke[k] >= 0) != (prev_spoke[g] >= 0)) {
      return false;
    }
    if (next_spoke[k] < 0) {
      continue;
    }
    const auto fe = static_cast<std::size_t>(next_spoke[k]);
    const auto ge = static_cast<std::size_t>(prev_spoke[g]);
    if (!pair(fr[k][fe].slot, fr[g][(ge + 1) % fr[g].size()].slot) ||
        !pair(fr[k][(fe + 1) % fr[k].size()].slot, fr[g][ge].slot)) {
      return false;
    }
  }
  auto is_boundary = [&](std::size_t k, std::size_t e) {
    return static_cast<int>(e) != prev_spoke[k] && static_cast<int>(e) != next_spoke[k];
  };
  std::array<std::array<bool, 8>, 4> walked{};
  std::vector<std::uint8_t> all;
  for (std::size_t k0 = 0; k0 < 4; ++k0) {
    const std::size_t n0 = fr[k0].size();
    for (std::size_t e0 = 0; e0 < n0; ++e0) {
      if (walked[k0][e0] || !is_boundary(k0, e0)) {
        continue;
      }
      if (out.rings == out.ring_end.size()) {
        return false;
      }
      const std::size_t begin = all.size();
      walked[k0][e0] = true;
      all.push_back(fr[k0][e0].slot);
      all.push_back(fr[k0][(e0 + 1) % n0].slot);
      std::size_t k = k0;
      std::size_t e = e0;
      while (true) {
        if (edges_left-- == 0) {
          return false;
        }
        std::size_t nk = k;
        std::size_t ne = (e + 1) % fr[k].size();
        if (static_cast<int>(ne) == next_spoke[k]) {
          nk = (k + 1) % 4;
          ne = (static_cast<std::size_t>(prev_spoke[nk]) + 1) % fr[nk].size();
        } else if (static_cast<int>(ne) == prev_spoke[k]) {
          nk = (k + 3) % 4;
          ne = (static_cast<std::size_t>(next_spoke[nk]) + 1) % fr[nk].size();
        }
        if (!is_boundary(nk, ne)) {
          return false;
        }
        if (nk == k0 && ne == e0) {
          break;
        }
        if (walked[nk][ne]) {
          return false;
        }
        walked[nk][ne] = true;
        all.push_back(fr[nk][(ne + 1) % fr[nk].size()].slot);
        k = nk;
        e = ne;
      }
      // The last point repeats the first, perhaps as the other computation of it: the pair check
      // makes the two nearly the same, as merge_plain asks.
      if (all.size() - begin < 4 || !pair(all.back(), all[begin])) {
        return false;
      }
      all.pop_back();
      if (all.size() > out.pts.size()) {
        return false;
      }
      out.ring_end[out.rings++] = static_cast<std::uint8_t>(all.size());
    }
  }
  if (out.rings == 0) {
    return false;  // the bin does not reach the cell: no such cell comes here
  }
  std::copy(all.begin(), all.end(), out.pts.begin());
  return true;
}

// Points of a few dozen slots, left unset until written: zeroing them (Point2 starts at the origin)
// would cost a split cell more than it writes.
template <std::size_t N>
class SlotPoints {
 public:
  SlotPoints() {}
  Point2& operator[](std::size_t k) { return s_.items[k]; }
  const Point2& operator[](std::size_t k) const { return s_.items[k]; }
  Point2* data() { return s_.items; }
  const Point2* data() const { return s_.items; }

 private:
  union Storage {
    Storage() {}
    Point2 items[N];
  } s_;
};

// A traced bin's ring points in ring order, gathered from the slots once for the checks and the
// output.
using RingPoints = SlotPoints<32>;

// The numbers of a traced bin, with its slots' positions in `pts`: true when merge_plain would take
// it as it is. Leaves the ring points in `ring`.
bool traced_bin_plain(const TracedBin& bin, const Point2* pts, RingPoints& ring) {
  for (std::size_t p = 0; p < bin.npairs; ++p) {
    const Point2 a = pts[bin.pairs[p][0]];
    const Point2 b = pts[bin.pairs[p][1]];
    if (!nearly_same_point(a, b) || !same_key(a.x, b.x) || !same_key(a.y, b.y)) {
      return false;
    }
  }
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t n = bin.frag_n[k];
    if (n == 0) {
      continue;
    }
    double sum = 0.0;
    for (std::size_t e = 0; e < n; ++e) {
      const Point2 p = pts[bin.frag[k][e]];
      const Point2 q = pts[bin.frag[k][e + 1 == n ? 0 : e + 1]];
      sum += p.x * q.y - q.x * p.y;
    }
    if (std::abs(sum * 0.5) <= 1e-9) {
      return false;
    }
  }
  const std::size_t np = bin.ring_end[bin.rings - 1];
  for (std::size_t p = 0; p < np; ++p) {
    ring[p] = pts[bin.pts[p]];
  }
  // No two ring points, nor one and the centre, near enough to share a point key or to be merged by
  // sanitising (with the pair check this also keeps consecutive fragment points apart).
  constexpr double kApart = 4e-9;
  const Point2 c = pts[4];
  bool near = false;
  for (std::size_t p = 0; p < np; ++p) {
    const Point2 u = ring[p];
    near |= (std::abs(u.x - c.x) <= kApart) & (std::abs(u.y - c.y) <= kApart);
    for (std::size_t q = p + 1; q < np; ++q) {
      near |= (std::abs(u.x - ring[q].x) <= kApart) & (std::abs(u.y - ring[q].y) <= kApart);
    }
  }
  return !near;
}

void write_traced_bin(const TracedBin& bin, const RingPoints& ring, std::size_t bin_index, std::size_t i,
                      std::size_t j, BlockWriter& out) {
  std::size_t begin = 0;
  for (std::size_t r = 0; r < bin.rings; ++r) {
    const std::span<const Point2> points(ring.data() + begin, bin.ring_end[r] - begin);
    begin = bin.ring_end[r];
    if (points.size() >= 3 && !ring_degenerate_any(points)) {
      out.ring(i, j, bin_index, points.data(), points.size());
    }
  }
}

}  // namespace

}  // namespace corvane_contour
