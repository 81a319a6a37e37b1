// The file-wide cache of decoded chunks: least-recently-used within a byte budget and a slot count,
// with single-flight decoding (a chunk that several threads want at once is decoded by one of them
// while the others wait; no lock is held while a chunk is read or decoded).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "hierkit/error.hpp"

namespace hierkit {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct ChunkKey {
  std::uint64_t index_address = 0;
  std::vector<std::uint64_t> offsets;
  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};

struct ChunkKeyHash {
  std::size_t operator()(const ChunkKey& k) const noexcept {
    std::uint64_t h = k.index_address * 0x9E3779B97F4A7C15ull;
    for (auto o : k.offsets) h = (h ^ o) * 0x100000001B3ull + (h >> 29);
    return static_cast<std::size_t>(h);
  }
};

class ChunkCache {
 public:
  ChunkCache(std::size_t max_bytes, std::size_t slots)
      : max_bytes_(max_bytes), slots_(slots == 0 ? 521 : slots) {}

  // Stores the bytes when they fit the budget (evicting least recently used entries) and returns
  // them shared.
  SharedBytes insert(const ChunkKey& key, std::vector<std::uint8_t> bytes);
  // The cached bytes of `key`, or the bytes `decode` produces; concurrent callers for one key wait
  // for the one decoding it. A failed decode is returned to its caller; waiters then try again.
  Result<SharedBytes> get_or_decode(const ChunkKey& key,
                                    const std::function<Result<std::vector<std::uint8_t>>()>& decode);

  std::size_t max_bytes() const { return max_bytes_; }
  std::size_t current_bytes() const;
  std::size_t size() const;

 private:
  struct InFlight {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  using Lru = std::list<std::pair<ChunkKey, SharedBytes>>;
  void evict_one();

  const std::size_t max_bytes_;
  const std::size_t slots_;
  mutable std::mutex mutex_;
  Lru lru_;  // front: most recently used
  std::unordered_map<ChunkKey, Lru::iterator, ChunkKeyHash> entries_;
  std::unordered_map<ChunkKey, std::shared_ptr<InFlight>, ChunkKeyHash> in_flight_;
  std::size_t current_bytes_ = 0;
};

}  // namespace hierkit
