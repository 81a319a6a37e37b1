#pragma once
// The general merge: fragments clipped from a cell's triangles and joined by matching their edges
// by point key, for the cells the structural walk does not take.
// Part of the band engine, included by engine.cpp alone: its helpers keep internal linkage, so the
// compiler sees the whole engine in one unit and inlines across these files as it did in one file.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "contour/engine_common.hpp"

namespace corvane_contour {

namespace {

// A PointKey as one unsigned 128-bit number with the same order (x first, then y; the sign bits
// flipped so that signed order becomes unsigned order): one comparison instead of two.
using Key128 = unsigned __int128;
Key128 key128(Point2 p) {
  const PointKey k = point_key(p);
  const auto ux = static_cast<std::uint64_t>(k.x) ^ (std::uint64_t{1} << 63);
  const auto uy = static_cast<std::uint64_t>(k.y) ^ (std::uint64_t{1} << 63);
  return (static_cast<Key128>(ux) << 64) | uy;
}

// A 64-bit fingerprint of a point key; an edge's fingerprint is the sum of its ends', the same in
// both directions.
std::uint64_t key_print(Key128 k) {
  return (static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ULL) ^
         (static_cast<std::uint64_t>(k >> 64) * 0xD6E8FEB86659FD93ULL);
}

struct MergeEdge {
  Point2 a;
  Point2 b;
  Key128 ka;
  Key128 kb;
  std::uint64_t print;
  // Same undirected key: the same two point keys in either direction.
  bool same_key(const MergeEdge& o) const { return (ka == o.ka && kb == o.kb) || (ka == o.kb && kb == o.ka); }
};
using EdgeBuf = StaticVec<MergeEdge, 64>;
// Up to this many edges, repeats are found by comparing every pair.
constexpr std::size_t kPairwiseEdges = 24;
// A traced ring walks each boundary edge once and starts with two points: at most 65.
using MergeRing = StaticVec<Point2, 72>;

// The shoelace sum in the same order as ring_area (point 0 to 1, ..., last to 0), without a modulo
// per point.
template <typename Points>
bool ring_degenerate_any(const Points& ring) {
  const std::size_t n = ring.size();
  if (n == 0) {
    return true;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Point2& a = ring[i];
    const Point2& b = ring[i + 1];
    sum += a.x * b.y - b.x * a.y;
  }
  const Point2& a = ring[n - 1];
  const Point2& b = ring[0];
  sum += a.x * b.y - b.x * a.y;
  return std::abs(sum * 0.5) <= 1e-9;
}

template <typename In, typename Out>
void clip_any(const In& in, ClipSide side, double t, Out& out) {
  out.clear();
  if (in.empty()) {
    return;
  }
  SampleVertex prev = in.back();
  bool prev_in = inside(side, prev.v, t);
  for (const SampleVertex& cur : in) {
    const bool cur_in = inside(side, cur.v, t);
    if (cur_in != prev_in) {
      SampleVertex cross{prev.p, t};
      const double dv = cur.v - prev.v;
      if (std::abs(dv) > 1e-9) {
        const double s = std::clamp((t - prev.v) / dv, 0.0, 1.0);
        cross.p = Point2{prev.p.x + s * (cur.p.x - prev.p.x), prev.p.y + s * (cur.p.y - prev.p.y)};
      }
      out.push_back(cross);
    }
    if (cur_in) {
      out.push_back(cur);
    }
    prev = cur;
    prev_in = cur_in;
  }
}

// Fragments of one bin in one cell, in triangle order.
void fragments_into(const CellSample& cell, const LevelBin& bin, FragSet& out) {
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

// Records the edges of every fragment (each sanitised first unless `Sanitized`), skipping the ones
// too short to keep: the first stage of merge_any.
template <bool Sanitized, typename Fragments, typename EdgeStore>
void record_edges(const Fragments& fragments, EdgeStore& edges) {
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

// Marks in `shared` the edges whose undirected key another edge also has: the second stage of
// merge_any.
template <typename EdgeStore>
void mark_shared_edges(const EdgeStore& edges, std::size_t n, char* shared) {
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

// Joins fragments: edges counted once are the boundary of their union and are traced into rings;
// `emit` receives each complete, sanitised, non-degenerate ring. Every fragment is sanitised first.
// `Sanitized` says the fragments have been sanitised once already: a second pass then keeps every
// point (consecutive points were compared by the first) except that the last point may again lie
// within the tolerance of the first, once the first pass dropped its successor, so only that check
// is repeated.
template <bool Sanitized, typename Fragments, typename EdgeStore, typename Points, typename Emit>
void merge_any(const Fragments& fragments, EdgeStore& edges, Points& pts, Emit&& emit) {
  record_edges<Sanitized>(fragments, edges);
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

}  // namespace

}  // namespace corvane_contour
