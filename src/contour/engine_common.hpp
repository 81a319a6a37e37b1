#pragma once
// What the band engine's merge, trace and extraction share: the bin tests of cell values, the
// fixed-capacity buffers, the block writer of band polygons, the triangle sides and point-key equality.
// Part of the band engine, included by engine.cpp alone: its helpers keep internal linkage, so the
// compiler sees the whole engine in one unit and inlines across these files as it did in one file.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "contour/engine.hpp"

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

// The same point-key coordinate; equal values (the common case: corners, the centre) need no rounding.
bool same_key(double a, double b) {
  return a == b || saturating_round_i64(a * 1e9) == saturating_round_i64(b * 1e9);
}

}  // namespace

}  // namespace corvane_contour
