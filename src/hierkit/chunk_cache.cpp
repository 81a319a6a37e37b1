/*
 * Serves decoded chunks from memory, or runs the caller's decoder and stores its result. The list
 * holds usage order and the map points into it, so the two change together under one mutex.
 */
#include "hierkit/chunk_cache.hpp"

namespace hierkit {

// The caller holds `mutex_` and has checked that the list is not empty. The map entry goes first
// because `last` refers into the list node.
void ChunkCache::evict_one() {
  auto& last = lru_.back();
  current_bytes_ -= std::min(current_bytes_, last.second->size());
  entries_.erase(last.first);
  lru_.pop_back();
}

SharedBytes ChunkCache::insert(const ChunkKey& key, std::vector<std::uint8_t> bytes) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  const std::size_t len = shared->size();
  // A chunk that cannot fit is handed back uncached and evicts nothing.
  if (max_bytes_ == 0 || len > max_bytes_) return shared;
  std::lock_guard lock(mutex_);
  while (current_bytes_ + len > max_bytes_ && !lru_.empty()) evict_one();
  // Replacing a key frees its own slot, so only a new key may need an eviction for the slot count.
  if (auto it = entries_.find(key); it != entries_.end()) {
    current_bytes_ -= std::min(current_bytes_, it->second->second->size());
    lru_.erase(it->second);
    entries_.erase(it);
  } else if (entries_.size() >= slots_ && !lru_.empty()) {
    evict_one();
  }
  current_bytes_ += len;
  lru_.emplace_front(key, shared);
  entries_[key] = lru_.begin();
  return shared;
}

Result<SharedBytes> ChunkCache::get_or_decode(
    const ChunkKey& key, const std::function<Result<std::vector<std::uint8_t>>()>& decode) {
  std::shared_ptr<InFlight> mine;
  while (true) {
    std::unique_lock lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      auto other = it->second;
      // Released before waiting so that the decoding thread can take it to store its result.
      lock.unlock();
      std::unique_lock wait(other->mutex);
      other->cv.wait(wait, [&] { return other->done; });
      // Look again from the start: the chunk may be cached now, or this thread may have to decode
      // it.
      continue;
    }
    mine = std::make_shared<InFlight>();
    in_flight_[key] = mine;
    break;
  }
  // Runs without `mutex_` held, since `insert` locks it itself.
  Result<SharedBytes> result = [&]() -> Result<SharedBytes> {
    try {
      HK_TRY(auto bytes, decode());
      return insert(key, std::move(bytes));
    } catch (const std::bad_alloc&) {
      return invalid_data("decoded chunk does not fit in memory");
    }
  }();
  {
    std::lock_guard lock(mutex_);
    // Comes after the insert, so a cached chunk is already findable when its in-flight mark
    // disappears.
    in_flight_.erase(key);
    std::lock_guard done(mine->mutex);
    mine->done = true;
    mine->cv.notify_all();
  }
  return result;
}

std::size_t ChunkCache::current_bytes() const {
  std::lock_guard lock(mutex_);
  return current_bytes_;
}

std::size_t ChunkCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace hierkit
