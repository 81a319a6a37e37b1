#include "contour/engine.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace corvane_contour {

namespace {

// Rows per task: enough work per task to amortise scheduling, small enough to balance.
constexpr std::size_t kRowsPerBlock = 8;

bool lower_admits_max(const LevelBin& bin, double max) {
  switch (bin.lower.kind) {
    case BinBound::Kind::NegInfinity:
      return true;
    case BinBound::Kind::Finite:
      return bin.lower.value <= max;
    case BinBound::Kind::PosInfinity:
      return false;
  }
  return false;
}

bool upper_admits_min(const LevelBin& bin, double min) {
  switch (bin.upper.kind) {
    case BinBound::Kind::PosInfinity:
      return true;
    case BinBound::Kind::Finite:
      return bin.include_upper ? bin.upper.value >= min : bin.upper.value > min;
    case BinBound::Kind::NegInfinity:
      return false;
  }
  return false;
}

// Crossing of `level` on the edge a -> b, if it has one.
bool edge_crossing(const SampleVertex& a, const SampleVertex& b, double level, Point2& out) {
  const bool a_high = a.v >= level;
  const bool b_high = b.v >= level;
  if (a_high == b_high || !(std::abs(b.v - a.v) > 1e-9)) {
    return false;
  }
  const double t = std::clamp((level - a.v) / (b.v - a.v), 0.0, 1.0);
  out = Point2{a.p.x + t * (b.p.x - a.p.x), a.p.y + t * (b.p.y - a.p.y)};
  return true;
}

bool inside(ClipSide side, double v, double t) {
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

// LevelBin::contains for a finite value, inline.
bool value_in_bin(const LevelBin& bin, double v) {
  if (bin.lower.kind == BinBound::Kind::PosInfinity || (bin.lower.is_finite() && !(v >= bin.lower.value))) {
    return false;
  }
  switch (bin.upper.kind) {
    case BinBound::Kind::PosInfinity:
      return true;
    case BinBound::Kind::Finite:
      return bin.include_upper ? v <= bin.upper.value : v < bin.upper.value;
    case BinBound::Kind::NegInfinity:
      return false;
  }
  return false;
}

// Bins `b` and `c` meet at one threshold (b's upper, excluded from b, is c's lower) and a cell with
// values in [lo, hi] needs neither b's lower clip nor c's upper one.
bool meet_without_other_clips(const LevelBin& b, const LevelBin& c, double lo, double hi) {
  if (!b.upper.is_finite() || b.include_upper || !c.lower.is_finite() || c.lower.value != b.upper.value) {
    return false;
  }
  const bool no_lower_clip = !b.lower.is_finite() || lo >= b.lower.value;
  const bool no_upper_clip =
      !c.upper.is_finite() || (c.include_upper ? hi <= c.upper.value : hi < c.upper.value);
  return no_lower_clip && no_upper_clip;
}

std::size_t block_count(std::size_t rows) {
  return (rows + kRowsPerBlock - 1) / kRowsPerBlock;
}

}  // namespace

CellSample CellSample::from_corners(const std::array<Point2, 4>& positions,
                                    const std::array<double, 4>& values) {
  double sx = 0.0;
  double sy = 0.0;
  double sv = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    sx += positions[k].x;
    sy += positions[k].y;
    sv += values[k];
  }
  // Every member given, so nothing is zeroed first (a split cell makes one of these).
  return CellSample{{SampleVertex{positions[0], values[0]}, SampleVertex{positions[1], values[1]},
                     SampleVertex{positions[2], values[2]}, SampleVertex{positions[3], values[3]}},
                    SampleVertex{Point2{sx * 0.25, sy * 0.25}, sv * 0.25}};
}

bool CellSample::all_values_in_bin(const LevelBin& bin) const {
  if (!bin.contains(center.v)) {
    return false;
  }
  return std::all_of(corners.begin(), corners.end(),
                     [&](const SampleVertex& c) { return bin.contains(c.v); });
}

std::vector<Point2> CellSample::full_cell_polygon() const {
  return {corners[0].p, corners[1].p, corners[2].p, corners[3].p};
}

namespace {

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

// Joins fragments: edges counted once are the boundary of their union and are traced into rings;
// `emit` receives each complete, sanitised, non-degenerate ring. Every fragment is sanitised first.
// `Sanitized` says the fragments have been sanitised once already: a second pass then keeps every
// point (consecutive points were compared by the first) except that the last point may again lie
// within the tolerance of the first, once the first pass dropped its successor, so only that check
// is repeated.
template <bool Sanitized, typename Fragments, typename EdgeStore, typename Points, typename Emit>
void merge_any(const Fragments& fragments, EdgeStore& edges, Points& pts, Emit&& emit) {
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
  // An edge is on the boundary when no other edge has its undirected key.
  const std::size_t n = edges.size();
  std::array<char, 64> shared_small{};
  std::vector<char> shared_big;
  char* shared = shared_small.data();
  if (n > shared_small.size()) {
    shared_big.assign(n, 0);
    shared = shared_big.data();
  }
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

// The same point-key coordinate; equal values (the common case: corners, the centre) need no rounding.
bool same_key(double a, double b) {
  return a == b || saturating_round_i64(a * 1e9) == saturating_round_i64(b * 1e9);
}

bool near_point(double ax, double ay, double bx, double by) {
  return std::abs(ax - bx) <= 1e-9 && std::abs(ay - by) <= 1e-9;
}

// A split cell's four triangles with the sides of their corners and their value ranges, built once
// for all the bins that cut the cell.
struct CellTriangles {
  std::array<std::array<SideVertex, 3>, 4> v;
  std::array<double, 4> lo;
  std::array<double, 4> hi;
  // The triangle as a fragment of its own passes the structural merge's checks (below): no two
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
bool merge_plain(const CellSample& cell, const CellTriangles& tris, FragmentSet& frags, const LevelBin& bin,
                 std::size_t i, std::size_t j, BlockWriter& out) {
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
  // Walk the boundary: rings start at the first edge not yet walked, fragments and edges in order,
  // as the general merge's tracing does.
  std::array<std::array<bool, 16>, 4> walked{};
  auto is_boundary = [&](std::size_t k, std::size_t e) {
    return static_cast<int>(e) != frags[k].prev_spoke && static_cast<int>(e) != frags[k].next_spoke;
  };
  StaticVec<Point2, 64> all;  // every ring's points, rings one after the other
  std::array<std::size_t, 9> ends{};
  std::size_t rings = 0;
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
  if (near) {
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
bool cut_cell(const CellSample& cell, double t, std::size_t below, std::size_t above, std::size_t i,
              std::size_t j, BlockWriter& out) {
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
bool table_bin(const CellSample& cell, const LevelBin& bin, std::size_t i, std::size_t j, BlockWriter& out) {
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

// Band polygons of one bin in one split cell: the structural merge of the bin's fragments (`frags`, or
// null to clip them here) when the cell is plain, else the general clip-and-merge. `spread` is the
// cell's largest value less its smallest: when it overflows, crossings can come out NaN, which the
// structural merge does not follow, so such a cell takes the general merge.
void split_cell_bin(const CellSample& cell, const CellTriangles& tris, const LevelBin& bin,
                    FragmentSet* frags, std::size_t i, std::size_t j, double spread, BlockWriter& out,
                    MergeRing& scratch) {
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
[[gnu::noinline]] void split_cut_cell(const CellSample& cell, const LevelBin& below_bin,
                                      const LevelBin& above_bin, std::size_t i, std::size_t j, double spread,
                                      BlockWriter& out, MergeRing& scratch) {
  const CellTriangles tris(cell);
  FragmentSet below;
  FragmentSet above;
  split_fragments(tris, below_bin.upper.value, below, above);
  split_cell_bin(cell, tris, below_bin, &below, i, j, spread, out, scratch);
  split_cell_bin(cell, tris, above_bin, &above, i, j, spread, out, scratch);
}

}  // namespace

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

CellSegments contour_segments_for_cell(const CellSample& cell, double level) {
  CellSegments result;
  const auto& c = cell.corners;
  const int index = (c[0].v >= level ? 1 : 0) + (c[1].v >= level ? 2 : 0) + (c[2].v >= level ? 4 : 0) +
                    (c[3].v >= level ? 8 : 0);
  if (index == 0 || index == 15) {
    return result;
  }
  const bool center_high = cell.center.v >= level;
  // Edge pairs per case; edge k runs from corner k to corner k + 1 (mod 4).
  std::array<std::array<int, 2>, 2> pairs{};
  std::size_t npairs = 1;
  switch (index) {
    case 1:
    case 14:
      pairs[0] = {3, 0};
      break;
    case 2:
    case 13:
      pairs[0] = {0, 1};
      break;
    case 3:
    case 12:
      pairs[0] = {3, 1};
      break;
    case 4:
    case 11:
      pairs[0] = {1, 2};
      break;
    case 6:
    case 9:
      pairs[0] = {0, 2};
      break;
    case 7:
    case 8:
      pairs[0] = {3, 2};
      break;
    case 5:
      npairs = 2;
      if (center_high) {
        pairs = {{{0, 1}, {2, 3}}};
      } else {
        pairs = {{{3, 0}, {1, 2}}};
      }
      break;
    case 10:
      npairs = 2;
      if (center_high) {
        pairs = {{{3, 0}, {1, 2}}};
      } else {
        pairs = {{{0, 1}, {2, 3}}};
      }
      break;
    default:
      return result;
  }
  for (std::size_t p = 0; p < npairs; ++p) {
    Point2 a;
    Point2 b;
    const int ea = pairs[p][0];
    const int eb = pairs[p][1];
    if (!edge_crossing(c[ea], c[(ea + 1) % 4], level, a) ||
        !edge_crossing(c[eb], c[(eb + 1) % 4], level, b)) {
      continue;
    }
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    if (dx * dx + dy * dy > 1e-18) {
      result.segments[result.count++] = {a, b};
    }
  }
  return result;
}

std::vector<ContourLayer> ContourEngine::extract_isolines(const ScalarField2D& field,
                                                          const ContourLevels& levels) {
  const std::vector<double>& lv = levels.values();
  const std::size_t nx = field.grid().nx();
  const std::size_t ny = field.grid().ny();
  std::vector<ContourLayer> layers(lv.size());
  for (std::size_t l = 0; l < lv.size(); ++l) {
    layers[l].level = lv[l];
  }
  if (nx < 2 || ny < 2) {
    return layers;
  }
  const std::size_t cell_rows = ny - 1;
  const std::size_t blocks = block_count(cell_rows);
  const Point2* const nodes = field.grid().points().data();
  const double* const values = field.values().data();
  // Segments per block and level, joined in block order afterwards.
  std::vector<std::vector<std::vector<ContourSegment>>> parts(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    auto& mine = parts[block];
    mine.resize(lv.size());
    const std::size_t j_end = std::min(cell_rows, (block + 1) * kRowsPerBlock);
    // The first level above the previous cell's minimum: neighbouring cells mostly share it.
    std::size_t hint = 0;
    CellSample cell;
    for (std::size_t j = block * kRowsPerBlock; j < j_end; ++j) {
      const double* const z = values + j * nx;
      const Point2* const p = nodes + j * nx;
      for (std::size_t i = 0; i + 1 < nx; ++i) {
        const std::array<double, 4> zs{z[i], z[i + 1], z[nx + i + 1], z[nx + i]};
        if (!std::isfinite(zs[0]) || !std::isfinite(zs[1]) || !std::isfinite(zs[2]) ||
            !std::isfinite(zs[3])) {
          continue;
        }
        const double lo = std::min(std::min(zs[0], zs[1]), std::min(zs[2], zs[3]));
        const double hi = std::max(std::max(zs[0], zs[1]), std::max(zs[2], zs[3]));
        // Only levels in (lo, hi] cut the cell: the others leave all corners on one side. The first
        // level above lo is the hint when the hint's level is above lo and the one before is not.
        if (!(hint < lv.size() && lv[hint] > lo && (hint == 0 || !(lv[hint - 1] > lo)))) {
          hint = static_cast<std::size_t>(std::upper_bound(lv.begin(), lv.end(), lo) - lv.begin());
        }
        if (hint == lv.size() || lv[hint] > hi) {
          continue;
        }
        // The sample as CellSample::from_corners makes it, but for the centre's position, which the
        // segments do not use.
        const std::array<const Point2*, 4> at{p + i, p + i + 1, p + nx + i + 1, p + nx + i};
        double center = 0.0;
        for (std::size_t k = 0; k < 4; ++k) {
          cell.corners[k] = SampleVertex{*at[k], zs[k]};
          center += zs[k];
        }
        cell.center.v = center * 0.25;
        for (std::size_t l = hint; l < lv.size() && lv[l] <= hi; ++l) {
          const CellSegments segs = contour_segments_for_cell(cell, lv[l]);
          auto& out = mine[l];
          for (std::size_t s = 0; s < segs.count; ++s) {
            out.push_back(ContourSegment{segs.segments[s][0], segs.segments[s][1], i, j});
          }
        }
      }
    }
  });
  // Levels are joined side by side: each one's copy (and the first touch of its pages) is its own.
  tbb::parallel_for(std::size_t{0}, lv.size(), [&](std::size_t l) {
    std::size_t total = 0;
    for (const auto& p : parts) {
      total += p[l].size();
    }
    auto& out = layers[l].segments;
    out.reserve(total);
    for (auto& p : parts) {
      out.insert(out.end(), p[l].begin(), p[l].end());
      std::vector<ContourSegment>().swap(p[l]);
    }
  });
  return layers;
}

FillTopology ContourEngine::extract_filled_bands(const ScalarField2D& field, const LevelBins& level_bins) {
  FillTopology topo;
  topo.thresholds = level_bins.thresholds();
  topo.bins = level_bins.bins();
  topo.extend = level_bins.extend();
  const std::vector<LevelBin>& bins = topo.bins;
  const std::size_t nx = field.grid().nx();
  const std::size_t ny = field.grid().ny();
  if (nx < 2 || ny < 2 || bins.empty()) {
    return topo;
  }
  const std::size_t cell_rows = ny - 1;
  // Cells of rows [j0, j1) in traversal order, appended to `out`.
  const Point2* const nodes = field.grid().points().data();
  const double* const values = field.values().data();
  // The bounds as plain numbers (an open bound as an infinity): for a finite value the same
  // membership as LevelBin::contains, without the switches.
  std::vector<double> lower(bins.size());
  std::vector<double> upper(bins.size());
  std::vector<char> upper_in(bins.size());
  for (std::size_t b = 0; b < bins.size(); ++b) {
    lower[b] = bins[b].lower.is_finite()
                   ? bins[b].lower.value
                   : (bins[b].lower.kind == BinBound::Kind::NegInfinity ? -INFINITY : INFINITY);
    upper[b] = bins[b].upper.is_finite()
                   ? bins[b].upper.value
                   : (bins[b].upper.kind == BinBound::Kind::PosInfinity ? INFINITY : -INFINITY);
    upper_in[b] = bins[b].include_upper || bins[b].upper.kind == BinBound::Kind::PosInfinity ? 1 : 0;
  }
  auto in_bin = [&](std::size_t b, double v) {
    return v >= lower[b] && (upper_in[b] ? v <= upper[b] : v < upper[b]);
  };
  // A cell wholly in one bin: its quadrilateral, sanitised.
  auto whole_cell = [](const std::array<Point2, 4>& corners, std::size_t i, std::size_t j, std::size_t bin,
                       BlockWriter& out) {
    // Corners apart from their neighbours pass sanitising as they are: the common case needs
    // only the area test.
    if (!nearly_same_point(corners[0], corners[1]) && !nearly_same_point(corners[1], corners[2]) &&
        !nearly_same_point(corners[2], corners[3]) && !nearly_same_point(corners[3], corners[0])) {
      if (!ring_degenerate_any(corners)) {
        out.whole_cell(i, j, bin);
      }
      return;
    }
    FragRing ring;
    for (const Point2& c : corners) {
      ring.push_back(c);
    }
    sanitize_ring(ring);
    if (ring.size() >= 3 && !ring_degenerate_any(ring)) {
      // Sanitising only drops points: four left are the corners as they were.
      if (ring.size() == 4) {
        out.whole_cell(i, j, bin);
      } else {
        out.ring(i, j, bin, ring.begin(), ring.size());
      }
    }
  };
  auto rows = [&](std::size_t j0, std::size_t j1, BlockWriter& out) {
    MergeRing scratch;
    std::size_t hint = 0;
    for (std::size_t j = j0; j < j1; ++j) {
      const double* const z = values + j * nx;
      const Point2* const p = nodes + j * nx;
      for (std::size_t i = 0; i + 1 < nx; ++i) {
        const std::array<double, 4> zs{z[i], z[i + 1], z[nx + i + 1], z[nx + i]};
        // The centre value as CellSample sums it; the positions wait until the cell is split. A
        // finite sum means four finite values (and finite extremes); only an infinite or NaN one
        // needs the values looked at one by one.
        double sum = 0.0;
        for (double v : zs) {
          sum += v;
        }
        const bool finite_sum = std::isfinite(sum);
        if (!finite_sum &&
            !(std::isfinite(zs[0]) && std::isfinite(zs[1]) && std::isfinite(zs[2]) && std::isfinite(zs[3]))) {
          continue;
        }
        const double center = sum * 0.25;
        double lo = center;
        double hi = lo;
        for (double v : zs) {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
        const std::array<Point2, 4> corners{p[i], p[i + 1], p[nx + i + 1], p[nx + i]};
        // Most cells lie wholly in the bin the previous cell started in. The bins partition the
        // values, so all five values in one bin means it is the only bin the cell overlaps.
        if (finite_sum && in_bin(hint, lo) && in_bin(hint, hi)) {
          whole_cell(corners, i, j, bins[hint].index, out);
          continue;
        }
        // Lower bounds ascend with the bin index and so do upper bounds: the overlapping bins form
        // one run, from the first whose upper bound admits the minimum to the last whose lower bound
        // admits the maximum.
        // Neighbouring cells mostly start in the same bin, so the previous cell's first bin is tried
        // before a binary search; the partition point is unique, so both give the same bin.
        auto first = bins.begin() + static_cast<std::ptrdiff_t>(hint);
        if (!(upper_admits_min(*first, lo) &&
              (first == bins.begin() || !upper_admits_min(*(first - 1), lo)))) {
          first = std::partition_point(bins.begin(), bins.end(),
                                       [&](const LevelBin& b) { return !upper_admits_min(b, lo); });
        }
        if (first != bins.end()) {
          hint = static_cast<std::size_t>(first - bins.begin());
        }
        const auto last = (first != bins.end() && lower_admits_max(*first, hi) &&
                           (first + 1 == bins.end() || !lower_admits_max(*(first + 1), hi)))
                              ? first + 1
                              : std::partition_point(first, bins.end(), [&](const LevelBin& b) {
                                  return lower_admits_max(b, hi);
                                });
        if (first == last) {
          continue;
        }
        // All five values lie in the bin exactly when all are finite and the bounds admit the
        // extremes (the bounds are monotone in the value): the same test as all_values_in_bin.
        if (last - first == 1 && std::isfinite(lo) && std::isfinite(hi) && value_in_bin(*first, lo) &&
            value_in_bin(*first, hi)) {
          whole_cell(corners, i, j, first->index, out);
          continue;
        }
        const CellSample cell = CellSample::from_corners(corners, zs);
        const double spread = hi - lo;
        // Most split cells are cut by one threshold between two bins that need no other clip: the
        // table gives both bins' polygons, or else one walk over the triangles both bins' fragments.
        const bool cut_once = last - first == 2 && std::isfinite(spread) &&
                              meet_without_other_clips(*first, *(first + 1), lo, hi);
        if (cut_once && cut_cell(cell, first->upper.value, first->index, (first + 1)->index, i, j, out)) {
          continue;
        }
        if (cut_once) {
          split_cut_cell(cell, *first, *(first + 1), i, j, spread, out, scratch);
          continue;
        }
        for (auto bin = first; bin != last; ++bin) {
          if (!std::isfinite(spread) || !table_bin(cell, *bin, i, j, out)) {
            split_cell_bin(cell, CellTriangles(cell), *bin, nullptr, i, j, spread, out, scratch);
          }
        }
      }
    }
  };
  // Blocks are reserved for about what real fields give (a record and four points per cell); an
  // unused tail is never touched. Blocks of rows fill their own blocks of the list, which then join
  // it as they are, so the list has the same blocks whatever the number of workers.
  const std::size_t blocks = block_count(cell_rows);
  std::vector<std::vector<BandPolygonList::Block>> parts(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    const std::size_t j0 = block * kRowsPerBlock;
    const std::size_t j1 = std::min(cell_rows, j0 + kRowsPerBlock);
    BlockWriter writer(parts[block], j0, (j1 - j0) * (nx - 1), (j1 - j0) * (nx - 1) * 4);
    rows(j0, j1, writer);
  });
  std::vector<BandPolygonList::Block> joined;
  joined.reserve(blocks);
  for (auto& part : parts) {
    for (auto& b : part) {
      joined.push_back(std::move(b));
    }
  }
  topo.polygons = BandPolygonList(field.grid().shared_points(), nx, std::move(joined));
  return topo;
}

}  // namespace corvane_contour
