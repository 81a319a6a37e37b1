#include "contour/topology.hpp"

#include <mutex>
#include <utility>

namespace corvane_contour::topology {

namespace {

// Item and point stores of finished lists, newest last. Bounded by their capacity in bytes, about
// what the largest model grid at a few dozen levels needs, so a process keeps at most that much.
class StorageRecycler {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{320} << 20;

  void take(BandPolygonList::Block& block, std::size_t items, std::size_t points) {
    {
      const std::lock_guard lock(mutex_);
      pop(items_, block.items);
      pop(points_, block.points);
    }
    block.items.clear();
    block.points.clear();
    block.items.reserve(items);
    block.points.reserve(points);
  }

  void give(std::vector<BandPolygonList::Block>& blocks) noexcept {
    try {
      const std::lock_guard lock(mutex_);
      for (BandPolygonList::Block& b : blocks) {
        push(items_, b.items);
        push(points_, b.points);
      }
    } catch (...) {
      // A full recycler or a failed lock only means the storage is freed as usual.
    }
    blocks.clear();
  }

 private:
  template <class T>
  void pop(std::vector<std::vector<T>>& stack, std::vector<T>& into) {
    if (!stack.empty()) {
      bytes_ -= stack.back().capacity() * sizeof(T);
      into = std::move(stack.back());
      stack.pop_back();
    }
  }
  template <class T>
  void push(std::vector<std::vector<T>>& stack, std::vector<T>& from) {
    const std::size_t bytes = from.capacity() * sizeof(T);
    if (bytes == 0 || bytes_ + bytes > kMaxBytes) {
      return;
    }
    stack.push_back(std::move(from));
    bytes_ += bytes;
  }

  std::mutex mutex_;
  std::vector<std::vector<BandPolygonList::Item>> items_;
  std::vector<std::vector<Point2>> points_;
  std::size_t bytes_ = 0;
};

// Never destroyed: lists with static storage may still be destroyed after it would have been.
StorageRecycler& recycler() {
  static auto* instance = new StorageRecycler;
  return *instance;
}

}  // namespace

void BandPolygonList::take_storage(Block& block, std::size_t items, std::size_t points) {
  recycler().take(block, items, points);
}

void BandPolygonList::recycle_blocks(std::vector<Block>& blocks) noexcept {
  if (!blocks.empty()) {
    recycler().give(blocks);
  }
}

}  // namespace corvane_contour::topology
