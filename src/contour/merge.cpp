// Joining a split cell's fragments into band polygons: the general merge (edges matched by point key
// and traced into rings) and the structural merge (fragments walked around the cell across its
// spokes), and the split cells that the traced tables leave to them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "contour/cell_parts.hpp"

namespace corvane_contour {

using namespace cell_parts;

namespace {

// The fragments' edges, each with its two point keys and its fingerprint (see merge_any).
template <bool Sanitized, typename Fragments, typename EdgeStore>
[[gnu::always_inline]] inline void collect_edges(const Fragments& fragments, EdgeStore& edges) {
  edges.clear();
  using Fragment = std::remove_cvref_t<decltype(*std::begin(fragments))>;
  Fragment copy;
  for (const auto& fragment : fragments) {
    const Fragment* src = &fragment;
    if constexpr (!Sanitized) {
      copy = fragment;
      sanitize_ring(copy);
      src = &copy;
    }
    const Fragment& ring = *src;
    std::size_t count = ring.size();
    if constexpr (Sanitized) {
      if (count > 1 && nearly_same_point(ring[count - 1], ring[0])) {
        --count;
      }
    }
    if (count < 3) {
      continue;
    }
    // Each point's key once; edge k joins points k and k + 1.
    std::array<Key128, 64> keys_small;
    std::array<std::uint64_t, 64> prints_small;
    std::vector<Key128> keys_big;
    std::vector<std::uint64_t> prints_big;
    Key128* keys = keys_small.data();
    std::uint64_t* prints = prints_small.data();
    if (count > keys_small.size()) {
      keys_big.resize(count);
      prints_big.resize(count);
      keys = keys_big.data();
      prints = prints_big.data();
    }
    for (std::size_t k = 0; k < count; ++k) {
      keys[k] = key128(ring[k]);
      prints[k] = key_print(keys[k]);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t next = k + 1 == count ? 0 : k + 1;
      const Point2 a = ring[k];
      const Point2 b = ring[next];
      // Consecutive points of a sanitised ring are never within the tolerance: only its closing
      // edge can be too short.
      if ((!Sanitized || next == 0) && nearly_same_point(a, b)) {
        continue;
      }
      const Key128 ka = keys[k];
      const Key128 kb = keys[next];
      edges.push_back(MergeEdge{a, b, ka, kb, prints[k] + prints[next]});
    }
  }
}

// Marks the edges whose undirected key another edge shares.
template <typename EdgeStore>
[[gnu::always_inline]] inline void mark_shared_edges(const EdgeStore& edges, std::size_t n, char* shared) {
  // A cell's few edges compare pairwise: the fingerprints rarely agree, so the test almost never
  // jumps, where probing a table jumps unpredictably on every repeated edge.
  if (n <= kPairwiseEdges) {
    for (std::size_t k = 1; k < n; ++k) {
      for (std::size_t o = 0; o < k; ++o) {
        if (edges[o].print == edges[k].print && edges[o].same_key(edges[k])) {
          shared[o] = 1;
          shared[k] = 1;
        }
      }
    }
  } else {
    // More edges go through a small open-addressing table keyed by the fingerprint, in one pass.
    // Slots hold edge index + 1 (0 = empty); the table is at least twice the edge count.
    std::size_t slots = 16;
    while (slots < 2 * n) {
      slots *= 2;
    }
    std::array<std::uint32_t, 128> table_small;
    std::vector<std::uint32_t> table_big;
    std::uint32_t* table = table_small.data();
    if (slots > table_small.size()) {
      table_big.assign(slots, 0);
      table = table_big.data();
    } else {
      std::fill_n(table, slots, 0u);
    }
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t slot = static_cast<std::size_t>(edges[k].print >> 40) & (slots - 1);
      while (true) {
        const std::uint32_t held = table[slot];
        if (held == 0) {
          table[slot] = static_cast<std::uint32_t>(k + 1);
          break;
        }
        const MergeEdge& other = edges[held - 1];
        if (other.print == edges[k].print && other.same_key(edges[k])) {
          shared[held - 1] = 1;
          shared[k] = 1;
          break;
        }
        slot = (slot + 1) & (slots - 1);
      }
    }
  }
}

// Traces the edges no other edge shares into rings, handing each complete one to `emit`.
template <typename EdgeStore, typename Points, typename Emit>
[[gnu::always_inline]] inline void trace_boundary(const EdgeStore& edges, std::size_t n, const char* shared,
                                                  Points& pts, Emit& emit) {
  // The boundary edges, as indices into `edges` in recorded order.
  std::array<std::uint32_t, 64> boundary_small;
  std::vector<std::uint32_t> boundary_big;
  std::uint32_t* boundary = boundary_small.data();
  if (n > boundary_small.size()) {
    boundary_big.resize(n);
    boundary = boundary_big.data();
  }
  std::size_t nb = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!shared[k]) {
      boundary[nb++] = static_cast<std::uint32_t>(k);
    }
  }
  std::array<char, 64> walked_small{};
  std::vector<char> walked_big;
  char* walked = walked_small.data();
  if (nb > walked_small.size()) {
    walked_big.assign(nb, 0);
    walked = walked_big.data();
  }
  // Every edge before `unwalked` has been walked, so searches start there.
  std::size_t unwalked = 0;
  for (std::size_t first = 0; first < nb; ++first) {
    if (walked[first]) {
      continue;
    }
    walked[first] = 1;
    const MergeEdge& e0 = edges[boundary[first]];
    pts.clear();
    pts.push_back(e0.a);
    pts.push_back(e0.b);
    const Key128 start_key = e0.ka;
    Key128 current = e0.kb;
    Point2 last = e0.b;
    bool complete = current == start_key;
    // Every step walks one more edge, so the loop ends after at most nb steps.
    while (!complete) {
      while (unwalked < nb && walked[unwalked]) {
        ++unwalked;
      }
      std::size_t next = nb;
      for (std::size_t k = unwalked; k < nb; ++k) {
        if (!walked[k] && (edges[boundary[k]].ka == current || edges[boundary[k]].kb == current)) {
          next = k;
          break;
        }
      }
      if (next == nb) {
        break;  // open chain: the ring is discarded
      }
      walked[next] = 1;
      const MergeEdge& e = edges[boundary[next]];
      Point2 point;
      if (e.ka == current) {
        current = e.kb;
        point = e.b;
      } else {
        current = e.ka;
        point = e.a;
      }
      if (!nearly_same_point(point, last)) {
        pts.push_back(point);
      }
      last = point;
      complete = current == start_key;
    }
    if (!complete) {
      continue;
    }
    sanitize_ring(pts);
    if (pts.size() >= 3 && !ring_degenerate_any(pts)) {
      emit(pts);
    }
  }
}

// Joins fragments: edges counted once are the boundary of their union and are traced into rings;
// `emit` receives each complete, sanitised, non-degenerate ring. Every fragment is sanitised first.
// `Sanitized` says the fragments have been sanitised once already: a second pass then keeps every
// point (consecutive points were compared by the first) except that the last point may again lie
// within the tolerance of the first, once the first pass dropped its successor, so only that check
// is repeated.
template <bool Sanitized, typename Fragments, typename EdgeStore, typename Points, typename Emit>
void merge_any(const Fragments& fragments, EdgeStore& edges, Points& pts, Emit&& emit) {
  collect_edges<Sanitized>(fragments, edges);
  // An edge is on the boundary when no other edge has its undirected key.
  const std::size_t n = edges.size();
  std::array<char, 64> shared_small{};
  std::vector<char> shared_big;
  char* shared = shared_small.data();
  if (n > shared_small.size()) {
    shared_big.assign(n, 0);
    shared = shared_big.data();
  }
  mark_shared_edges(edges, n, shared);
  trace_boundary(edges, n, shared, pts, emit);
}

// The structural merge of a split cell. The four triangles' fragments share only the spokes from the
// centre to the corners, and a fragment keeps its triangle's vertex order, so a spoke edge runs one
// way in one fragment and the other way in its neighbour's. The union's boundary is then every
// fragment edge that does not lie on a spoke, walked by following each fragment around and stepping
// across a spoke to the neighbour's fragment where the spoke edge would be. Each clipped point
// remembers the triangle sides it lies on, which tells the spoke edges apart without matching edges
// by key.
//
// The result is the one the clip-and-merge gives, bit for bit, as long as the cell is plain: no
// clipped point lands within the point tolerance of another, no fragment is degenerate, and each
// spoke edge has its partner with the same point keys. A cell that is not plain (a value on a
// threshold, a cell about as small as the tolerance) says so, and the caller takes the general merge.

// clip_any with the sides carried along: a crossing lies on the sides both ends of its edge lie on.
void clip_sides(const SideVertex* in, std::size_t n, ClipSide side, double t, SideBuf& out) {
  out.clear();
  SideVertex prev = in[n - 1];
  bool prev_in = inside(side, prev.v, t);
  for (const SideVertex& cur : std::span<const SideVertex>(in, n)) {
    const bool cur_in = inside(side, cur.v, t);
    if (cur_in != prev_in) {
      out.push_back(side_crossing(prev, cur, t));
    }
    if (cur_in) {
      out.push_back(cur);
    }
    prev = cur;
    prev_in = cur_in;
  }
}

bool near_point(double ax, double ay, double bx, double by) {
  return std::abs(ax - bx) <= 1e-9 && std::abs(ay - by) <= 1e-9;
}

void take_own(Fragment& f) {
  if (f.own.size() >= 3) {
    f.p = f.own.begin();
    f.n = f.own.size();
  }
}

// The fragments of one bin, with the same shortcuts as fragments_into: a clip runs only when its
// threshold passes between the triangle's values.
void bin_fragments(const CellTriangles& tris, const LevelBin& bin, FragmentSet& frags) {
  SideBuf once;
  const ClipSide upper_side = bin.include_upper ? ClipSide::AtMost : ClipSide::Below;
  for (std::size_t k = 0; k < 4; ++k) {
    const double lo = tris.lo[k];
    const double hi = tris.hi[k];
    bool clip_lower = false;
    bool clip_upper = false;
    if (bin.lower.is_finite()) {
      if (!(hi >= bin.lower.value)) {
        continue;
      }
      clip_lower = !(lo >= bin.lower.value);
    }
    if (bin.upper.is_finite()) {
      const double u = bin.upper.value;
      if (bin.include_upper ? !(lo <= u) : !(lo < u)) {
        continue;
      }
      clip_upper = !(bin.include_upper ? hi <= u : hi < u);
    }
    Fragment& f = frags[k];
    const SideVertex* tri = tris.v[k].data();
    if (!clip_lower && !clip_upper) {
      f.p = tri;
      f.n = 3;
      continue;
    }
    if (clip_lower && clip_upper) {
      clip_sides(tri, 3, ClipSide::AtLeast, bin.lower.value, once);
      if (once.size() >= 3) {
        clip_sides(once.begin(), once.size(), upper_side, bin.upper.value, f.own);
      }
    } else if (clip_lower) {
      clip_sides(tri, 3, ClipSide::AtLeast, bin.lower.value, f.own);
    } else {
      clip_sides(tri, 3, upper_side, bin.upper.value, f.own);
    }
    take_own(f);
  }
}

// The fragments of two neighbouring bins that meet at threshold t, when neither needs its other
// bound: the part below t and the part at or above it, from one walk over each triangle. Its
// crossings are those both clips would make (the same edges, the same formula), so the fragments are
// those of bin_fragments for each bin.
void split_fragments(const CellTriangles& tris, double t, FragmentSet& below, FragmentSet& above) {
  for (std::size_t k = 0; k < 4; ++k) {
    const SideVertex* tri = tris.v[k].data();
    if (tris.hi[k] < t) {
      below[k].p = tri;
      below[k].n = 3;
      continue;
    }
    if (tris.lo[k] >= t) {
      above[k].p = tri;
      above[k].n = 3;
      continue;
    }
    SideBuf& lo = below[k].own;
    SideBuf& hi = above[k].own;
    SideVertex prev = tri[2];
    bool prev_below = prev.v < t;
    for (std::size_t c = 0; c < 3; ++c) {
      const SideVertex& cur = tri[c];
      const bool cur_below = cur.v < t;
      if (cur_below != prev_below) {
        const SideVertex cross = side_crossing(prev, cur, t);
        lo.push_back(cross);
        hi.push_back(cross);
      }
      (cur_below ? lo : hi).push_back(cur);
      prev = cur;
      prev_below = cur_below;
    }
    take_own(below[k]);
    take_own(above[k]);
  }
}

// Band polygons of one bin in one split cell from its fragments by the structural merge; false
// (having written nothing) when the cell is not plain.
// The checks of the structural merge on the fragments alone: none has points within the tolerance
// or is degenerate, each spoke edge is recorded once and has its partner in the neighbour.
[[gnu::always_inline]] inline bool plain_fragments(const CellTriangles& tris, FragmentSet& frags) {
  // Each fragment: no points within the tolerance (so sanitising keeps it as it is), not degenerate,
  // at most one edge on each spoke and none on both.
  for (std::size_t k = 0; k < 4; ++k) {
    Fragment& f = frags[k];
    const std::size_t n = f.n;
    if (n == 0) {
      continue;
    }
    if (f.p == tris.v[k].data()) {
      if (!tris.plain[k]) {
        return false;
      }
      f.next_spoke = 1;
      f.prev_spoke = 2;
      continue;
    }
    double sum = 0.0;
    for (std::size_t e = 0; e < n; ++e) {
      const SideVertex& p = f.p[e];
      const SideVertex& q = f.p[e + 1 == n ? 0 : e + 1];
      if (near_point(p.x, p.y, q.x, q.y)) {
        return false;
      }
      sum += p.x * q.y - q.x * p.y;
      const unsigned on = p.sides & q.sides;
      if ((on & (kPrevSpoke | kNextSpoke)) == (kPrevSpoke | kNextSpoke)) {
        return false;
      }
      if (on & kNextSpoke) {
        if (f.next_spoke >= 0) {
          return false;
        }
        f.next_spoke = static_cast<int>(e);
      } else if (on & kPrevSpoke) {
        if (f.prev_spoke >= 0) {
          return false;
        }
        f.prev_spoke = static_cast<int>(e);
      }
    }
    if (std::abs(sum * 0.5) <= 1e-9) {
      return false;
    }
  }
  // Every spoke edge has its partner in the neighbour's fragment, the same two point keys walked the
  // other way, so the general merge would drop both.
  for (std::size_t k = 0; k < 4; ++k) {
    const Fragment& f = frags[k];
    const Fragment& g = frags[(k + 1) % 4];
    if ((f.next_spoke >= 0) != (g.prev_spoke >= 0)) {
      return false;
    }
    if (f.next_spoke < 0) {
      continue;
    }
    const std::size_t fe = static_cast<std::size_t>(f.next_spoke);
    const std::size_t ge = static_cast<std::size_t>(g.prev_spoke);
    const SideVertex& p = f.p[fe];
    const SideVertex& q = f.p[fe + 1 == f.n ? 0 : fe + 1];
    const SideVertex& p2 = g.p[ge + 1 == g.n ? 0 : ge + 1];
    const SideVertex& q2 = g.p[ge];
    if (!same_key(p.x, p2.x) || !same_key(p.y, p2.y) || !same_key(q.x, q2.x) || !same_key(q.y, q2.y)) {
      return false;
    }
  }
  return true;
}

// The boundary walked into rings: their points one after the other in `all`, ring r ending at
// ends[r]; false when the walk does not close as the general merge would trace it.
[[gnu::always_inline]] inline bool walk_plain_rings(const FragmentSet& frags, StaticVec<Point2, 64>& all,
                                                    std::array<std::size_t, 9>& ends, std::size_t& rings) {
  // Walk the boundary: rings start at the first edge not yet walked, fragments and edges in order,
  // as the general merge's tracing does.
  std::array<std::array<bool, 16>, 4> walked{};
  auto is_boundary = [&](std::size_t k, std::size_t e) {
    return static_cast<int>(e) != frags[k].prev_spoke && static_cast<int>(e) != frags[k].next_spoke;
  };
  std::size_t edges_left = 0;
  for (const Fragment& f : frags) {
    edges_left += f.n;
  }
  for (std::size_t k0 = 0; k0 < 4; ++k0) {
    const std::size_t n0 = frags[k0].n;
    for (std::size_t e0 = 0; e0 < n0; ++e0) {
      if (walked[k0][e0] || !is_boundary(k0, e0)) {
        continue;
      }
      if (rings + 1 >= ends.size()) {
        return false;
      }
      const std::size_t begin = all.size();
      walked[k0][e0] = true;
      const SideVertex& s = frags[k0].p[e0];
      const SideVertex& t = frags[k0].p[e0 + 1 == n0 ? 0 : e0 + 1];
      all.push_back(Point2{s.x, s.y});
      all.push_back(Point2{t.x, t.y});
      std::size_t k = k0;
      std::size_t e = e0;
      while (true) {
        if (edges_left-- == 0) {
          return false;
        }
        const Fragment& f = frags[k];
        std::size_t nk = k;
        std::size_t ne = e + 1 == f.n ? 0 : e + 1;
        if (static_cast<int>(ne) == f.next_spoke) {
          nk = (k + 1) % 4;
          const Fragment& g = frags[nk];
          ne = static_cast<std::size_t>(g.prev_spoke) + 1 == g.n ? 0 : g.prev_spoke + 1;
        } else if (static_cast<int>(ne) == f.prev_spoke) {
          nk = (k + 3) % 4;
          const Fragment& g = frags[nk];
          ne = static_cast<std::size_t>(g.next_spoke) + 1 == g.n ? 0 : g.next_spoke + 1;
        }
        if (!is_boundary(nk, ne)) {
          return false;
        }
        if (nk == k0 && ne == e0) {
          break;
        }
        if (walked[nk][ne] || all.size() == 64) {
          return false;
        }
        walked[nk][ne] = true;
        const SideVertex& q = frags[nk].p[ne + 1 == frags[nk].n ? 0 : ne + 1];
        all.push_back(Point2{q.x, q.y});
        k = nk;
        e = ne;
      }
      // The walk came back to its first point: the last point repeats it (sanitising drops it).
      if (all.size() - begin < 4 || !nearly_same_point(all.back(), all[begin])) {
        return false;
      }
      all.pop_back();
      ends[rings++] = all.size();
    }
  }
  return true;
}

[[gnu::always_inline]] inline bool rings_apart(const CellSample& cell, const StaticVec<Point2, 64>& all) {
  // No two boundary points (nor one and the centre) near enough to share a point key or to be merged
  // by sanitising: then the general merge counts and traces exactly these edges.
  // Counted without jumps: the answer is almost always no, and a few dozen pairs cost less than the
  // mispredictions of stopping early.
  constexpr double kApart = 4e-9;
  const std::size_t np = all.size();
  bool near = false;
  for (std::size_t p = 0; p < np; ++p) {
    const Point2 u = all[p];
    near |= (std::abs(u.x - cell.center.p.x) <= kApart) & (std::abs(u.y - cell.center.p.y) <= kApart);
    for (std::size_t q = p + 1; q < np; ++q) {
      near |= (std::abs(u.x - all[q].x) <= kApart) & (std::abs(u.y - all[q].y) <= kApart);
    }
  }
  return !near;
}

bool merge_plain(const CellSample& cell, const CellTriangles& tris, FragmentSet& frags, const LevelBin& bin,
                 std::size_t i, std::size_t j, BlockWriter& out) {
  if (!plain_fragments(tris, frags)) {
    return false;
  }
  StaticVec<Point2, 64> all;  // every ring's points, rings one after the other
  std::array<std::size_t, 9> ends{};
  std::size_t rings = 0;
  if (!walk_plain_rings(frags, all, ends, rings) || !rings_apart(cell, all)) {
    return false;
  }
  std::size_t begin = 0;
  for (std::size_t r = 0; r < rings; ++r) {
    const std::span<const Point2> ring(all.begin() + begin, ends[r] - begin);
    if (ring.size() >= 3 && !ring_degenerate_any(ring)) {
      out.ring(i, j, bin.index, ring.data(), ring.size());
    }
    begin = ends[r];
  }
  return true;
}

}  // namespace

// Fragments of one bin in one cell, in triangle order.
void cell_parts::fragments_into(const CellSample& cell, const LevelBin& bin, FragSet& out) {
  ClipBuf tri;
  ClipBuf a;
  ClipBuf b;
  for (std::size_t k = 0; k < 4; ++k) {
    tri.clear();
    tri.push_back(cell.corners[k]);
    tri.push_back(cell.corners[(k + 1) % 4]);
    tri.push_back(cell.center);
    // A clip that keeps every vertex returns the triangle unchanged and one that keeps none returns
    // nothing, so the clip runs only when the threshold passes between the triangle's values.
    const double lo = std::min({tri[0].v, tri[1].v, tri[2].v});
    const double hi = std::max({tri[0].v, tri[1].v, tri[2].v});
    const ClipBuf* cur = &tri;
    if (bin.lower.is_finite()) {
      const double l = bin.lower.value;
      if (!(hi >= l)) {
        continue;
      }
      if (!(lo >= l)) {
        clip_any(*cur, ClipSide::AtLeast, l, a);
        if (a.size() < 3) {
          continue;
        }
        cur = &a;
      }
    }
    if (bin.upper.is_finite()) {
      const double u = bin.upper.value;
      const bool all_in = bin.include_upper ? hi <= u : hi < u;
      const bool none_in = bin.include_upper ? !(lo <= u) : !(lo < u);
      if (none_in) {
        continue;
      }
      if (!all_in) {
        clip_any(*cur, bin.include_upper ? ClipSide::AtMost : ClipSide::Below, u, b);
        if (b.size() < 3) {
          continue;
        }
        cur = &b;
      }
    }
    FragRing& ring = out.emplace_back();
    for (const SampleVertex& v : *cur) {
      ring.push_back(v.p);
    }
    sanitize_ring(ring);
    if (ring.size() < 3 || ring_degenerate_any(ring)) {
      out.pop_back();
    }
  }
}

// Band polygons of one bin in one split cell: the structural merge of the bin's fragments (`frags`, or
// null to clip them here) when the cell is plain, else the general clip-and-merge. `spread` is the
// cell's largest value less its smallest: when it overflows, crossings can come out NaN, which the
// structural merge does not follow, so such a cell takes the general merge.
void cell_parts::split_cell_bin(const CellSample& cell, const CellTriangles& tris, const LevelBin& bin,
                                FragmentSet* frags, std::size_t i, std::size_t j, double spread,
                                BlockWriter& out, MergeRing& scratch) {
  if (std::isfinite(spread)) {
    FragmentSet clipped;
    if (frags == nullptr) {
      bin_fragments(tris, bin, clipped);
      frags = &clipped;
    }
    if (merge_plain(cell, tris, *frags, bin, i, j, out)) {
      return;
    }
  }
  FragSet fragments;
  fragments_into(cell, bin, fragments);
  EdgeBuf edges;
  merge_any<true>(fragments, edges, scratch,
                  [&](const MergeRing& ring) { out.ring(i, j, bin.index, ring.begin(), ring.size()); });
}

// Both bins of a cell cut by one threshold, when the table did not take it: one walk over the
// triangles gives both bins' fragments. Kept out of line: the common path should not carry the
// triangles on its stack.
[[gnu::noinline]] void cell_parts::split_cut_cell(const CellSample& cell, const LevelBin& below_bin,
                                                  const LevelBin& above_bin, std::size_t i, std::size_t j,
                                                  double spread, BlockWriter& out, MergeRing& scratch) {
  const CellTriangles tris(cell);
  FragmentSet below;
  FragmentSet above;
  split_fragments(tris, below_bin.upper.value, below, above);
  split_cell_bin(cell, tris, below_bin, &below, i, j, spread, out, scratch);
  split_cell_bin(cell, tris, above_bin, &above, i, j, spread, out, scratch);
}

void clip_polygon(const std::vector<SampleVertex>& in, ClipSide side, double t,
                  std::vector<SampleVertex>& out) {
  clip_any(in, side, t, out);
}

std::vector<std::vector<Point2>> band_fragments_for_cell(const CellSample& cell, const LevelBin& bin) {
  std::vector<std::vector<Point2>> fragments;
  FragSet rings;
  fragments_into(cell, bin, rings);
  for (const FragRing& ring : rings) {
    fragments.emplace_back(ring.begin(), ring.end());
  }
  return fragments;
}

std::vector<Polygon> merge_fragments(const std::vector<std::vector<Point2>>& fragments) {
  std::vector<MergeEdge> edges;
  std::vector<Point2> pts;
  std::vector<Polygon> polygons;
  merge_any<false>(fragments, edges, pts, [&](const std::vector<Point2>& ring) {
    polygons.push_back(Polygon{Ring(ring.data(), ring.size()), {}});
  });
  return polygons;
}

}  // namespace corvane_contour
