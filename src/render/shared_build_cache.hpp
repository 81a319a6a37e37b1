#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <oneapi/tbb/collaborative_call_once.h>

namespace corvane_render {

// The build step of an entry of a cache of shared builds: the entry is built once, by the first caller;
// the others wait for it and take part in its parallel passes meanwhile. A failed build reaches every
// waiter and its entry leaves `entries` (under `mutex`), so a later call tries again. `Entry` has the
// members `once`, `error` and `built`; `build` fills the entry and may throw.
template <class Entry, class Build>
void build_shared_entry(std::mutex& mutex, std::vector<std::shared_ptr<Entry>>& entries,
                        const std::shared_ptr<Entry>& entry, Build&& build) {
  tbb::collaborative_call_once(entry->once, [&] {
    try {
      build(*entry);
    } catch (...) {
      entry->error = std::current_exception();
    }
    entry->built.store(true, std::memory_order_release);
  });
  if (entry->error) {
    {
      std::lock_guard lock(mutex);
      std::erase(entries, entry);
    }
    std::rethrow_exception(entry->error);
  }
}

// A few values that depend on what the maps of a domain share (frame, projection, grid geometry,
// basemap), never on the field, kept process-wide and keyed by the bytes of everything that goes
// into them; the newest first, the oldest dropped past the capacity. A value is built once: callers
// that want it meanwhile wait for the one building it, and while they wait they take part in the
// build's own parallel passes (a table of a million inverse projections, a basemap) instead of
// idling beside it. A failed build is handed to the waiters and its entry dropped, so a later call
// tries again.
template <class V>
class SharedBuildCache {
 public:
  explicit SharedBuildCache(std::size_t capacity) : capacity_(capacity) {}

  // `build` returns std::shared_ptr<const V> and may throw (the exception reaches every waiter).
  template <class Build>
  std::shared_ptr<const V> get(std::vector<std::uint8_t> key, Build&& build) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : entries_) {
        if (e->key == key) {
          entry = e;
          break;
        }
      }
      if (!entry) {
        entry = std::make_shared<Entry>();
        entry->key = std::move(key);
        entries_.insert(entries_.begin(), entry);
        if (entries_.size() > capacity_) entries_.pop_back();
      }
    }
    build_shared_entry(mutex_, entries_, entry, [&](Entry& e) { e.value = build(); });
    return entry->value;
  }

  // Forgets the built values nothing outside the cache holds any more (a build still running stays).
  void drop_unheld() {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) {
      return e->built.load(std::memory_order_acquire) && e->value && e->value.use_count() == 1;
    });
  }

 private:
  struct Entry {
    std::vector<std::uint8_t> key;
    tbb::collaborative_once_flag once;
    std::shared_ptr<const V> value;  // written once, by the build
    std::exception_ptr error;        // likewise, when the build failed
    std::atomic<bool> built{false};  // set once the build has ended
  };
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::size_t capacity_;
};

}  // namespace corvane_render
