// Split cells as tables: a bin's clip and the structural merge's walk traced once per case on point
// slots, and the split cells that take their rings from them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "contour/cell_parts.hpp"

namespace corvane_contour {

using namespace cell_parts;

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

// One threshold between two bins, the common split cell. The case is which of the five values lie
// at or above the threshold (corner k is bit k, the centre bit 4); the crossing slots are, for
// triangle k, the one on its cell edge (5 + k, from corner k to corner k + 1), on its previous spoke
// (9 + k, from the centre to corner k) and on its next spoke (13 + k, from corner k + 1 to the
// centre), as split_fragments computes them.
constexpr std::size_t kCutSlots = 17;

struct CutCase {
  bool valid = false;
  std::uint32_t crossings = 0;    // the crossing slots the case uses, one bit each
  std::array<TracedBin, 2> bins;  // the bin below the threshold, then the one at or above it
};

CutCase make_cut_case(unsigned mask) {
  CutCase cc;
  // The two computations of the crossing on spoke m: the previous triangle's, from the corner, and
  // triangle m's own, from the centre.
  auto same = [](std::uint8_t a, std::uint8_t b) {
    for (std::size_t m = 0; m < 4; ++m) {
      const std::size_t from_corner = 13 + (m + 3) % 4;
      const std::size_t from_centre = 9 + m;
      if ((a == from_corner && b == from_centre) || (b == from_corner && a == from_centre)) {
        return true;
      }
    }
    return false;
  };
  std::array<std::array<std::vector<SymVertex>, 4>, 2> frags;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t k1 = (k + 1) % 4;
    const std::array<SymVertex, 3> tri{SymVertex{static_cast<std::uint8_t>(k), kPrevSpoke | kCellEdge},
                                       SymVertex{static_cast<std::uint8_t>(k1), kCellEdge | kNextSpoke},
                                       SymVertex{4, kNextSpoke | kPrevSpoke}};
    const std::array<bool, 3> above{((mask >> k) & 1) != 0, ((mask >> k1) & 1) != 0, ((mask >> 4) & 1) != 0};
    std::size_t prev = 2;
    for (std::size_t c = 0; c < 3; ++c) {
      if (above[c] != above[prev]) {
        const auto slot = static_cast<std::uint8_t>(c == 0 ? 9 + k : (c == 1 ? 5 + k : 13 + k));
        const SymVertex cross{slot, tri[prev].sides & tri[c].sides};
        frags[0][k].push_back(cross);
        frags[1][k].push_back(cross);
        cc.crossings |= 1u << slot;
      }
      frags[above[c] ? 1 : 0][k].push_back(tri[c]);
      prev = c;
    }
  }
  cc.valid = trace_slots(frags[0], same, cc.bins[0]) && trace_slots(frags[1], same, cc.bins[1]);
  return cc;
}

const std::array<CutCase, 32>& cut_cases() {
  static const std::array<CutCase, 32> cases = [] {
    std::array<CutCase, 32> c;
    for (unsigned mask = 0; mask < 32; ++mask) {
      c[mask] = make_cut_case(mask);
    }
    return c;
  }();
  return cases;
}

// Band polygons of a cell cut by threshold t between the bins `below` and `above` (neither needing
// its other bound); false (having written nothing) when merge_plain would not take the cell as it is.
}  // namespace

bool cell_parts::cut_cell(const CellSample& cell, double t, std::size_t below, std::size_t above,
                          std::size_t i, std::size_t j, BlockWriter& out) {
  unsigned mask = cell.center.v >= t ? 16u : 0u;
  for (std::size_t k = 0; k < 4; ++k) {
    mask |= cell.corners[k].v >= t ? 1u << k : 0u;
  }
  const CutCase& cc = cut_cases()[mask];
  if (!cc.valid) {
    return false;
  }
  std::array<SideVertex, 5> v;
  for (std::size_t k = 0; k < 4; ++k) {
    v[k] = SideVertex{cell.corners[k].p.x, cell.corners[k].p.y, cell.corners[k].v, 0};
  }
  v[4] = SideVertex{cell.center.p.x, cell.center.p.y, cell.center.v, 0};
  SlotPoints<kCutSlots> pts;
  for (std::size_t k = 0; k < 5; ++k) {
    pts[k] = Point2{v[k].x, v[k].y};
  }
  for (std::uint32_t bits = cc.crossings; bits != 0; bits &= bits - 1) {
    const auto slot = static_cast<std::size_t>(std::countr_zero(bits));
    const std::size_t k = (slot - 5) % 4;
    const SideVertex* from;
    const SideVertex* to;
    if (slot < 9) {
      from = &v[k];
      to = &v[(k + 1) % 4];
    } else if (slot < 13) {
      from = &v[4];
      to = &v[k];
    } else {
      from = &v[(k + 1) % 4];
      to = &v[4];
    }
    const SideVertex x = side_crossing(*from, *to, t);
    pts[slot] = Point2{x.x, x.y};
  }
  RingPoints ring_below;
  RingPoints ring_above;
  if (!traced_bin_plain(cc.bins[0], pts.data(), ring_below) ||
      !traced_bin_plain(cc.bins[1], pts.data(), ring_above)) {
    return false;
  }
  write_traced_bin(cc.bins[0], ring_below, below, i, j, out);
  write_traced_bin(cc.bins[1], ring_above, above, i, j, out);
  return true;
}

namespace {

// Any bin of a split cell. The case is the side of the bin each of the five values lies on (below
// its lower bound, in it, beyond its upper bound: 0, 1, 2, corner k the k-th ternary digit, the
// centre the fifth). Crossing slots are numbered as bin_fragments makes them, triangle by triangle,
// the lower bound's clip first; each remembers the slots it is computed from, the bound it is a
// crossing of and the spoke it lies on.
struct BinSlot {
  std::uint8_t from = 0;
  std::uint8_t to = 0;
  std::uint8_t upper = 0;  // a crossing of the upper bound, else of the lower
  std::int8_t spoke = -1;  // the spoke it lies on, none when -1
};

struct BinCase {
  bool valid = false;
  std::uint8_t slots = 5;
  std::array<BinSlot, 24> slot{};
  TracedBin traced;
};

constexpr unsigned kBinCases = 243;  // 3^5

BinCase make_bin_case(unsigned key) {
  BinCase bc;
  std::array<unsigned, 5> side{};
  for (unsigned& s : side) {
    s = key % 3;
    key /= 3;
  }
  auto same = [&bc](std::uint8_t a, std::uint8_t b) {
    if (a < 5 || b < 5) {
      return false;
    }
    const BinSlot& x = bc.slot[a];
    const BinSlot& y = bc.slot[b];
    return x.spoke >= 0 && x.spoke == y.spoke && x.upper == y.upper;
  };
  struct Vert {
    SymVertex v;
    unsigned side;  // a crossing lies on its bound, in the bin for the other clip
  };
  std::array<std::vector<SymVertex>, 4> frags;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t k1 = (k + 1) % 4;
    const std::vector<Vert> tri{
        Vert{SymVertex{static_cast<std::uint8_t>(k), kPrevSpoke | kCellEdge}, side[k]},
        Vert{SymVertex{static_cast<std::uint8_t>(k1), kCellEdge | kNextSpoke}, side[k1]},
        Vert{SymVertex{4, kNextSpoke | kPrevSpoke}, side[4]}};
    bool any_below = false;
    bool any_beyond = false;
    bool all_below = true;
    bool all_beyond = true;
    for (const Vert& t : tri) {
      any_below |= t.side == 0;
      any_beyond |= t.side == 2;
      all_below &= t.side == 0;
      all_beyond &= t.side == 2;
    }
    if (all_below || all_beyond) {
      continue;
    }
    // Sutherland-Hodgman on slots: keeps the vertices `keep` admits, with a crossing slot on each
    // edge that changes sides.
    bool overflow = false;
    auto clip = [&](const std::vector<Vert>& in, bool upper) {
      std::vector<Vert> res;
      auto keep = [upper](const Vert& t) { return upper ? t.side != 2 : t.side != 0; };
      const Vert* prev = &in.back();
      for (const Vert& cur : in) {
        if (keep(cur) != keep(*prev)) {
          if (bc.slots == bc.slot.size()) {
            overflow = true;
            return res;
          }
          const unsigned sides = prev->v.sides & cur.v.sides;
          const std::int8_t spoke = (sides & kPrevSpoke)   ? static_cast<std::int8_t>(k)
                                    : (sides & kNextSpoke) ? static_cast<std::int8_t>(k1)
                                                           : std::int8_t{-1};
          bc.slot[bc.slots] =
              BinSlot{prev->v.slot, cur.v.slot, static_cast<std::uint8_t>(upper ? 1 : 0), spoke};
          res.push_back(Vert{SymVertex{bc.slots, sides}, 1});
          ++bc.slots;
        }
        if (keep(cur)) {
          res.push_back(cur);
        }
        prev = &cur;
      }
      return res;
    };
    std::vector<Vert> cur = tri;
    if (any_below) {
      cur = clip(cur, false);
    }
    if (any_beyond && cur.size() >= 3) {
      cur = clip(cur, true);
    }
    if (overflow) {
      return bc;
    }
    if (cur.size() >= 3) {
      for (const Vert& t : cur) {
        frags[k].push_back(t.v);
      }
    }
  }
  bc.valid = trace_slots(frags, same, bc.traced);
  return bc;
}

const std::array<BinCase, kBinCases>& bin_cases() {
  static const std::array<BinCase, kBinCases> cases = [] {
    std::array<BinCase, kBinCases> c;
    for (unsigned key = 0; key < kBinCases; ++key) {
      c[key] = make_bin_case(key);
    }
    return c;
  }();
  return cases;
}

// Band polygons of one bin in a split cell from the table; false (having written nothing) when
// merge_plain would not take the bin as it is.
}  // namespace

bool cell_parts::table_bin(const CellSample& cell, const LevelBin& bin, std::size_t i, std::size_t j,
                           BlockWriter& out) {
  const bool lower = bin.lower.is_finite();
  const bool upper = bin.upper.is_finite();
  const double l = bin.lower.value;
  const double u = bin.upper.value;
  std::array<double, 5> val{cell.corners[0].v, cell.corners[1].v, cell.corners[2].v, cell.corners[3].v,
                            cell.center.v};
  unsigned key = 0;
  for (std::size_t k = 5; k-- > 0;) {
    const double z = val[k];
    const unsigned s = lower && !(z >= l) ? 0 : (upper && !(bin.include_upper ? z <= u : z < u) ? 2 : 1);
    key = key * 3 + s;
  }
  const BinCase& bc = bin_cases()[key];
  if (!bc.valid) {
    return false;
  }
  SlotPoints<24> pts;
  for (std::size_t k = 0; k < 4; ++k) {
    pts[k] = cell.corners[k].p;
  }
  pts[4] = cell.center.p;
  std::array<double, 24> vs;
  std::copy(val.begin(), val.end(), vs.begin());
  for (std::size_t s = 5; s < bc.slots; ++s) {
    const BinSlot& d = bc.slot[s];
    const double t = d.upper ? u : l;
    const SideVertex x = side_crossing(SideVertex{pts[d.from].x, pts[d.from].y, vs[d.from], 0},
                                       SideVertex{pts[d.to].x, pts[d.to].y, vs[d.to], 0}, t);
    pts[s] = Point2{x.x, x.y};
    vs[s] = t;
  }
  RingPoints ring;
  if (!traced_bin_plain(bc.traced, pts.data(), ring)) {
    return false;
  }
  write_traced_bin(bc.traced, ring, bin.index, i, j, out);
  return true;
}

}  // namespace corvane_contour
