#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane_render {

// A few values that depend on what the maps of a domain share (frame, projection, grid geometry,
// basemap), never on the field, kept process-wide and keyed by the bytes of everything that goes
// into them; the newest first, the oldest dropped past the capacity. A value is built once: callers
// that want it meanwhile wait for the one building it. A failed build is handed to the waiters and
// its entry dropped, so a later call tries again.
template <class V>
class SharedBuildCache {
 public:
  explicit SharedBuildCache(std::size_t capacity) : capacity_(capacity) {}

  // `build` returns std::shared_ptr<const V> and may throw (the exception reaches every waiter).
  template <class Build>
  std::shared_ptr<const V> get(std::vector<std::uint8_t> key, Build&& build) {
    std::shared_ptr<const Entry> entry;
    std::optional<std::promise<std::shared_ptr<const V>>> building;
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : entries_) {
        if (e->key == key) {
          entry = e;
          break;
        }
      }
      if (!entry) {
        building.emplace();
        entry = std::make_shared<const Entry>(Entry{std::move(key), building->get_future().share()});
        entries_.insert(entries_.begin(), entry);
        if (entries_.size() > capacity_) entries_.pop_back();
      }
    }
    if (!building) return entry->value.get();
    try {
      std::shared_ptr<const V> made = build();
      building->set_value(made);
      return made;
    } catch (...) {
      building->set_exception(std::current_exception());
      std::lock_guard lock(mutex_);
      std::erase(entries_, entry);
      throw;
    }
  }

 private:
  struct Entry {
    std::vector<std::uint8_t> key;
    std::shared_future<std::shared_ptr<const V>> value;
  };
  std::mutex mutex_;
  std::vector<std::shared_ptr<const Entry>> entries_;
  std::size_t capacity_;
};

}  // namespace corvane_render
