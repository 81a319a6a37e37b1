#pragma once
// What the engine returns: isoline segments per level and band polygons per bin, in production order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "contour/geometry.hpp"
#include "contour/levels.hpp"

namespace corvane_contour::topology {

struct ContourSegment {
  Point2 start;
  Point2 end;
  std::size_t i = 0;  // cell column
  std::size_t j = 0;  // cell row
};

// One level and its segments; segments are not chained into longer lines.
struct ContourLayer {
  double level = 0.0;
  std::vector<ContourSegment> segments;
};

struct BandPolygon {
  Polygon polygon;
  std::size_t bin_index = 0;
  std::size_t i = 0;
  std::size_t j = 0;
};

// The band polygons of one extraction in production order, read as BandPolygon values (by index or
// by iterating). A band extraction of a large grid yields millions of polygons, most of them whole
// cells: kept as they are they would take hundreds of megabytes to write, fault in and free again.
// So a run of neighbouring whole cells of one row in one bin is one record whose rings are read from
// the grid's node positions (shared with the grid, not copied), and every other polygon is one
// record with its points in a pool per block of rows. A block is built by one worker and joins the
// list as it is, without copying. When the list goes, its blocks' storage is kept (up to a bound) for
// the next extraction to write into: those pages are already mapped, where fresh ones would fault
// one by one on the workers.
class BandPolygonList {
 public:
  static constexpr std::uint32_t kRun = std::numeric_limits<std::uint32_t>::max();

  // One polygon, or a run of `count` whole cells (i, j), (i + 1, j), ... whose rings are the cells'
  // corners in corner order.
  struct Item {
    std::uint64_t i = 0;
    std::uint64_t bin = 0;
    std::uint32_t row = 0;        // j minus the block's first row
    std::uint32_t count = 0;      // cells of a run, or points of a ring
    std::uint32_t offset = kRun;  // a ring's first point in the block's pool; kRun for a run
    std::uint32_t first = 0;      // the item's first polygon, counted from the block's first
    bool is_run() const { return offset == kRun; }
    std::uint32_t polygons() const { return is_run() ? count : 1; }
  };
  struct Block {
    std::size_t j0 = 0;
    std::vector<Item> items;
    std::vector<Point2> points;
    std::size_t size() const { return items.empty() ? 0 : items.back().first + items.back().polygons(); }
  };

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = BandPolygon;
    using difference_type = std::ptrdiff_t;
    using reference = BandPolygon;
    using pointer = void;

    const_iterator() = default;
    BandPolygon operator*() const { return list_->make(list_->blocks_[block_], item_, cell_); }
    const_iterator& operator++() {
      const Block& b = list_->blocks_[block_];
      if (++cell_ < b.items[item_].polygons()) {
        return *this;
      }
      cell_ = 0;
      if (++item_ == b.items.size()) {
        item_ = 0;
        block_ = list_->next_block(block_ + 1);
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.block_ == b.block_ && a.item_ == b.item_ && a.cell_ == b.cell_;
    }

   private:
    friend class BandPolygonList;
    const_iterator(const BandPolygonList* list, std::size_t block) : list_(list), block_(block) {}
    const BandPolygonList* list_ = nullptr;
    std::size_t block_ = 0;
    std::size_t item_ = 0;
    std::uint32_t cell_ = 0;
  };
  using iterator = const_iterator;
  using value_type = BandPolygon;
  using size_type = std::size_t;

  BandPolygonList() = default;
  // The blocks of one extraction in row order over the grid whose node positions the runs read.
  BandPolygonList(std::shared_ptr<const std::vector<Point2>> nodes, std::size_t nx, std::vector<Block> blocks)
      : nodes_(std::move(nodes)), nx_(nx), blocks_(std::move(blocks)) {
    starts_.reserve(blocks_.size() + 1);
    starts_.push_back(0);
    for (const Block& b : blocks_) {
      starts_.push_back(starts_.back() + b.size());
    }
  }

  BandPolygonList(const BandPolygonList&) = default;
  BandPolygonList(BandPolygonList&&) noexcept = default;
  BandPolygonList& operator=(const BandPolygonList&) = default;
  BandPolygonList& operator=(BandPolygonList&& other) noexcept {
    if (this != &other) {
      recycle_blocks(blocks_);
      nodes_ = std::move(other.nodes_);
      nx_ = other.nx_;
      blocks_ = std::move(other.blocks_);
      starts_ = std::move(other.starts_);
    }
    return *this;
  }
  ~BandPolygonList() { recycle_blocks(blocks_); }

  // Empty item and point stores with room for at least `items` and `points`, recycled from lists
  // that have gone where possible.
  static void take_storage(Block& block, std::size_t items, std::size_t points);

  std::size_t size() const { return starts_.empty() ? 0 : starts_.back(); }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return const_iterator(this, next_block(0)); }
  const_iterator end() const { return const_iterator(this, blocks_.size()); }

  // Polygon k (k < size()), found by two binary searches.
  BandPolygon operator[](std::size_t k) const {
    const std::size_t block =
        static_cast<std::size_t>(std::upper_bound(starts_.begin() + 1, starts_.end(), k) - starts_.begin()) -
        1;
    const Block& b = blocks_[block];
    const auto local = static_cast<std::uint32_t>(k - starts_[block]);
    const std::size_t item = static_cast<std::size_t>(std::upper_bound(b.items.begin(), b.items.end(), local,
                                                                       [](std::uint32_t v, const Item& it) {
                                                                         return v < it.first;
                                                                       }) -
                                                      b.items.begin()) -
                             1;
    return make(b, item, local - b.items[item].first);
  }

  std::vector<BandPolygon> to_vector() const { return std::vector<BandPolygon>(begin(), end()); }

 private:
  // Hands the blocks' storage to the recycler and leaves `blocks` empty.
  static void recycle_blocks(std::vector<Block>& blocks) noexcept;

  std::size_t next_block(std::size_t b) const {
    while (b < blocks_.size() && blocks_[b].items.empty()) {
      ++b;
    }
    return b;
  }
  BandPolygon make(const Block& b, std::size_t item, std::uint32_t cell) const {
    const Item& it = b.items[item];
    const std::size_t i = static_cast<std::size_t>(it.i) + cell;
    const std::size_t j = b.j0 + it.row;
    BandPolygon out;
    out.bin_index = static_cast<std::size_t>(it.bin);
    out.i = i;
    out.j = j;
    if (it.is_run()) {
      const Point2* p = nodes_->data() + j * nx_ + i;
      const Point2 corners[4] = {p[0], p[1], p[nx_ + 1], p[nx_]};
      out.polygon.exterior = Ring(corners, 4);
    } else {
      out.polygon.exterior = Ring(b.points.data() + it.offset, it.count);
    }
    return out;
  }

  std::shared_ptr<const std::vector<Point2>> nodes_;
  std::size_t nx_ = 0;
  std::vector<Block> blocks_;
  std::vector<std::size_t> starts_;  // polygons before each block, and the total last
};

struct FillTopology {
  std::vector<double> thresholds;
  std::vector<LevelBin> bins;
  ExtendMode extend = ExtendMode::Neither;
  BandPolygonList polygons;
};

}  // namespace corvane_contour::topology

namespace corvane_contour {
using topology::BandPolygon;
using topology::BandPolygonList;
using topology::ContourLayer;
using topology::ContourSegment;
using topology::FillTopology;
}  // namespace corvane_contour
