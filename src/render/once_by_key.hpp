#pragma once
// Values made once per distinct key and kept for the life of the process: the basemap files and the
// fonts a set of folders or font settings names. Entries are never removed, so the references handed
// out stay valid; callers asking for a key while it is being made wait for the one making it.

#include <deque>
#include <mutex>
#include <utility>

namespace corvane_render {

template <class Key, class Value>
class OnceByKey {
 public:
  template <class Make>
  const Value& get(const Key& key, Make make) {
    Entry* entry = nullptr;
    {
      const std::lock_guard lock(mutex_);
      for (auto& e : entries_) {
        if (e.key == key) {
          entry = &e;
          break;
        }
      }
      if (entry == nullptr) entry = &entries_.emplace_back(key);
    }
    std::call_once(entry->once, [&] { entry->value = make(entry->key); });
    return entry->value;
  }

 private:
  struct Entry {
    explicit Entry(Key k) : key(std::move(k)) {}
    Key key;
    std::once_flag once;
    Value value;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;  // stable addresses
};

}  // namespace corvane_render
