#pragma once
// What the files of the band extraction share: fixed-capacity buffers, point keys, the clip, the
// writer of band polygons, a split cell's triangles and their fragments, and the per-cell steps one
// file hands to another. Inline here, so each file keeps them in its own loops.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "contour/engine.hpp"

namespace corvane_contour::cell_parts {

// Rows per task: enough work per task to amortise scheduling, small enough to balance.
constexpr std::size_t kRowsPerBlock = 8;

inline std::size_t block_count(std::size_t rows) {
  return (rows + kRowsPerBlock - 1) / kRowsPerBlock;
}

inline bool inside(ClipSide side, double v, double t) {
  switch (side) {
    case ClipSide::AtLeast:
      return v >= t;
    case ClipSide::Below:
      return v < t;
    case ClipSide::AtMost:
      return v <= t;
  }
  return false;
}

// A vector of fixed capacity on the stack: the per-cell work of the band engine (at most four
// triangles, each clipped twice) fits in small bounded arrays, so split cells allocate nothing
// besides their output polygons.
template <typename T, std::size_t N>
class StaticVec {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  StaticVec() {}  // constructs no items: only the first n_ are ever alive
  StaticVec(const StaticVec& other) : n_(other.n_) {
    std::uninitialized_copy_n(other.s_.items, n_, s_.items);
  }
  StaticVec& operator=(const StaticVec& other) = delete;
  void push_back(const T& v) {
    if (n_ < N) {
      new (&s_.items[n_++]) T(v);
    }
  }
  // A new value-initialised item at the end; the caller must know there is room.
  T& emplace_back() {
    new (&s_.items[n_]) T();
    return s_.items[n_++];
  }
  void clear() { n_ = 0; }
  void resize(std::size_t n) { n_ = std::min(n, n_); }
  void pop_back() { --n_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](std::size_t i) { return s_.items[i]; }
  const T& operator[](std::size_t i) const { return s_.items[i]; }
  T& back() { return s_.items[n_ - 1]; }
  const T& back() const { return s_.items[n_ - 1]; }
  const T& front() const { return s_.items[0]; }
  T* begin() { return s_.items; }
  T* end() { return s_.items + n_; }
  const T* begin() const { return s_.items; }
  const T* end() const { return s_.items + n_; }

 private:
  union Storage {
    Storage() {}
    T items[N];
  } s_;
  std::size_t n_ = 0;
};

// Triangle (3) -> first clip (at most 6, counting repeated crossing points) -> second clip (at most
// 12); four fragments of at most 12 points have at most 48 edges.
using ClipBuf = StaticVec<SampleVertex, 16>;
using FragRing = StaticVec<Point2, 16>;
using FragSet = StaticVec<FragRing, 4>;

// A PointKey as one unsigned 128-bit number with the same order (x first, then y; the sign bits
// flipped so that signed order becomes unsigned order): one comparison instead of two.
using Key128 = unsigned __int128;
inline Key128 key128(Point2 p) {
  const PointKey k = point_key(p);
  const auto ux = static_cast<std::uint64_t>(k.x) ^ (std::uint64_t{1} << 63);
  const auto uy = static_cast<std::uint64_t>(k.y) ^ (std::uint64_t{1} << 63);
  return (static_cast<Key128>(ux) << 64) | uy;
}

// A 64-bit fingerprint of a point key; an edge's fingerprint is the sum of its ends', the same in
// both directions.
inline std::uint64_t key_print(Key128 k) {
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

// Appends the polygons of a range of rows to blocks of a BandPolygonList, opening another block
// before a 32-bit field of a record could overflow.
class BlockWriter {
 public:
  using Block = BandPolygonList::Block;
  using Item = BandPolygonList::Item;

  BlockWriter(std::vector<Block>& blocks, std::size_t j0, std::size_t items, std::size_t points)
      : blocks_(blocks) {
    open(j0, items, points);
  }

  // A whole cell whose ring is its four corners: extends the last run when it is the cell before.
  void whole_cell(std::size_t i, std::size_t j, std::size_t bin) {
    Block* b = &blocks_.back();
    if (!b->items.empty()) {
      Item& last = b->items.back();
      if (last.is_run() && last.bin == bin && b->j0 + last.row == j && last.i + last.count == i &&
          last.count < kLimit && polygons_ < kLimit) {
        ++last.count;
        ++polygons_;
        return;
      }
    }
    b = &room(j, 0);
    b->items.push_back(Item{i, bin, static_cast<std::uint32_t>(j - b->j0), 1, BandPolygonList::kRun,
                            static_cast<std::uint32_t>(polygons_)});
    ++polygons_;
  }

  void ring(std::size_t i, std::size_t j, std::size_t bin, const Point2* points, std::size_t n) {
    Block& b = room(j, n);
    b.items.push_back(Item{i, bin, static_cast<std::uint32_t>(j - b.j0), static_cast<std::uint32_t>(n),
                           static_cast<std::uint32_t>(b.points.size()),
                           static_cast<std::uint32_t>(polygons_)});
    b.points.insert(b.points.end(), points, points + n);
    ++polygons_;
  }

 private:
  // Far below the 32-bit limit and the run marker; only a row of billions of cells comes near it.
  static constexpr std::size_t kLimit = std::size_t{1} << 31;

  void open(std::size_t j0, std::size_t items, std::size_t points) {
    Block& b = blocks_.emplace_back();
    b.j0 = j0;
    BandPolygonList::take_storage(b, items, points);
    polygons_ = 0;
  }
  Block& room(std::size_t j, std::size_t points) {
    const Block& b = blocks_.back();
    if (polygons_ + 1 >= kLimit || b.points.size() + points >= kLimit || j - b.j0 >= kLimit) {
      open(j, 0, 0);
    }
    return blocks_.back();
  }

  std::vector<Block>& blocks_;
  std::size_t polygons_ = 0;
};

// Triangle sides: the spoke to the triangle's first corner (shared with the previous triangle), the
// cell edge, and the spoke to its second corner (shared with the next triangle).
constexpr unsigned kPrevSpoke = 1;
constexpr unsigned kCellEdge = 2;
constexpr unsigned kNextSpoke = 4;

struct SideVertex {
  double x;
  double y;
  double v;
  unsigned sides;
};
using SideBuf = StaticVec<SideVertex, 16>;

// Where the edge from prev to cur crosses the value t; it lies on the sides both ends lie on.
inline SideVertex side_crossing(const SideVertex& prev, const SideVertex& cur, double t) {
  SideVertex cross{prev.x, prev.y, t, prev.sides & cur.sides};
  const double dv = cur.v - prev.v;
  if (std::abs(dv) > 1e-9) {
    const double s = std::clamp((t - prev.v) / dv, 0.0, 1.0);
    cross.x = prev.x + s * (cur.x - prev.x);
    cross.y = prev.y + s * (cur.y - prev.y);
  }
  return cross;
}

// The same point-key coordinate; equal values (the common case: corners, the centre) need no rounding.
inline bool same_key(double a, double b) {
  return a == b || saturating_round_i64(a * 1e9) == saturating_round_i64(b * 1e9);
}

// A split cell's four triangles with the sides of their corners and their value ranges, built once
// for all the bins that cut the cell.
struct CellTriangles {
  std::array<std::array<SideVertex, 3>, 4> v;
  std::array<double, 4> lo;
  std::array<double, 4> hi;
  // The triangle as a fragment of its own passes the structural merge's checks (merge.cpp): no two
  // corners within the point tolerance and not degenerate. Its cell edge is edge 0, its spokes are
  // edges 1 (next) and 2 (previous).
  std::array<bool, 4> plain;

  explicit CellTriangles(const CellSample& cell) {
    const SampleVertex& ctr = cell.center;
    for (std::size_t k = 0; k < 4; ++k) {
      const SampleVertex& c0 = cell.corners[k];
      const SampleVertex& c1 = cell.corners[(k + 1) % 4];
      v[k] = {SideVertex{c0.p.x, c0.p.y, c0.v, kPrevSpoke | kCellEdge},
              SideVertex{c1.p.x, c1.p.y, c1.v, kCellEdge | kNextSpoke},
              SideVertex{ctr.p.x, ctr.p.y, ctr.v, kNextSpoke | kPrevSpoke}};
      lo[k] = std::min({c0.v, c1.v, ctr.v});
      hi[k] = std::max({c0.v, c1.v, ctr.v});
      const std::array<Point2, 3> ring{c0.p, c1.p, ctr.p};
      plain[k] = !nearly_same_point(ring[0], ring[1]) && !nearly_same_point(ring[1], ring[2]) &&
                 !nearly_same_point(ring[2], ring[0]) && !ring_degenerate_any(ring);
    }
  }
};

// One triangle's share of a bin: the triangle itself (read in place) or its clipped polygon.
struct Fragment {
  const SideVertex* p = nullptr;  // the triangle itself, or `own` once clipped; none when null
  std::size_t n = 0;
  int prev_spoke = -1;  // index of the edge on the previous triangle's spoke, if any
  int next_spoke = -1;
  SideBuf own;
};
// Points into its own storage: filled in place, never copied.
using FragmentSet = std::array<Fragment, 4>;

// Fragments of one bin in one cell, in triangle order.
void fragments_into(const CellSample& cell, const LevelBin& bin, FragSet& out);

// Band polygons of one bin in one split cell by the structural merge of the bin's fragments (`frags`,
// or null to clip them here) when the cell is plain, else by the general clip-and-merge.
void split_cell_bin(const CellSample& cell, const CellTriangles& tris, const LevelBin& bin,
                    FragmentSet* frags, std::size_t i, std::size_t j, double spread, BlockWriter& out,
                    MergeRing& scratch);

// Both bins of a cell cut by one threshold, when the table did not take it.
void split_cut_cell(const CellSample& cell, const LevelBin& below_bin, const LevelBin& above_bin,
                    std::size_t i, std::size_t j, double spread, BlockWriter& out, MergeRing& scratch);

// Band polygons of a cell cut by threshold t between the bins `below` and `above`, from the traced
// tables; false (having written nothing) when the structural merge would not take the cell as it is.
bool cut_cell(const CellSample& cell, double t, std::size_t below, std::size_t above, std::size_t i,
              std::size_t j, BlockWriter& out);

// Band polygons of one bin in a split cell from the traced tables; false (having written nothing)
// when the structural merge would not take the bin as it is.
bool table_bin(const CellSample& cell, const LevelBin& bin, std::size_t i, std::size_t j, BlockWriter& out);

}  // namespace corvane_contour::cell_parts
