#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <oneapi/tbb/collaborative_call_once.h>
#include <oneapi/tbb/task_arena.h>

#include "core/interrupt.hpp"

namespace corvane_render {

namespace shared_once_detail {

// The task arena the calling thread works in (a domain thread's own, or the one a worker serves),
// or null outside any: the arena a handle attached to it keeps, the one identity oneTBB gives an
// arena. Compared only while the arena is in use by both sides, so an address names one arena.
inline const void* current_arena() {
  struct Attached : tbb::task_arena {
    Attached() : tbb::task_arena(tbb::task_arena::attach{}) {}
    const void* arena() const { return my_arena.load(std::memory_order_relaxed); }
  };
  return Attached{}.arena();
}

}  // namespace shared_once_detail

// A step run once, by the first caller, while the callers that want it meanwhile wait for it. A
// caller in the same task arena as the one running it takes part in its parallel passes
// (tbb::collaborative_call_once); a caller working in another arena waits on a condition variable
// without entering that arena. Entering another arena needs a free slot in it, and oneTBB's runner
// of a collaborative call waits, on its own slot, until every caller that joined the call has left:
// with two domains building two frames over one basemap set on a two-processor machine (two slots
// an arena), a worker of one domain's frame ran the set's read and waited for the other domain's
// thread, which waited for a slot in the first domain's arena, held by that worker and by its
// domain's thread waiting for the worker. Steps nest (a frame's step reads a basemap set's), and a
// nested step's caller may be any thread that took a task of the outer one; kept within an arena,
// the waits need no slot and end as the steps do. An exception from the step reaches every caller;
// the step is not run again. A caller waiting on the condition variable asks for Ctrl-C as it waits
// and leaves the wait with corvane_core::Interrupted once a stop is asked for; the step goes on.
class SharedOnceFlag {
 public:
  SharedOnceFlag() = default;
  SharedOnceFlag(const SharedOnceFlag&) = delete;
  SharedOnceFlag& operator=(const SharedOnceFlag&) = delete;

  template <class Step>
  void call(Step&& step) {
    if (!done_.load(std::memory_order_acquire)) {
      const void* const here = shared_once_detail::current_arena();
      std::unique_lock lock(mutex_);
      const bool joins = !started_ || (here != nullptr && here == arena_);
      if (!started_) {
        started_ = true;
        arena_ = here;
      }
      if (joins) {
        lock.unlock();
        run(std::forward<Step>(step));
      } else {
        // The step works for another call: this one's Ctrl-C ends the wait, not the step.
        if (!corvane_core::wait_asking(lock, done_changed_, [&] { return done_.load(std::memory_order_relaxed); }))
          throw corvane_core::Interrupted();
      }
    }
    if (error_) std::rethrow_exception(error_);
  }

 private:
  template <class Step>
  void run(Step&& step) {
    tbb::collaborative_call_once(once_, [&] {
      try {
        step();
      } catch (...) {
        error_ = std::current_exception();
      }
    });
    {
      const std::lock_guard lock(mutex_);
      done_.store(true, std::memory_order_release);
    }
    done_changed_.notify_all();
  }

  tbb::collaborative_once_flag once_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  const void* arena_ = nullptr;  // where the step runs (under the lock)
  bool started_ = false;         // under the lock
  std::atomic<bool> done_{false};
  std::exception_ptr error_;  // written once, by the step
};

// Runs `step` once for `flag` (see SharedOnceFlag).
template <class Step>
void shared_call_once(SharedOnceFlag& flag, Step&& step) {
  flag.call(std::forward<Step>(step));
}

// True when `error` is a stop that the caller's own call did not ask for: a shared build that a
// Ctrl-C cut short for the call running it, which a caller working for another call builds again
// instead of failing with a stop its user never asked for.
inline bool cut_by_another_call(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const corvane_core::Interrupted&) {
    return !corvane_core::interrupt_requested();
  } catch (...) {
    return false;
  }
}

// The build step of an entry of a cache of shared builds: the entry is built once, by the first caller;
// the others wait for it, those in its task arena taking part in its parallel passes meanwhile
// (SharedOnceFlag). A failed build reaches every waiter and its entry leaves `entries` (under
// `mutex`), so a later call tries again. `Entry` has the members `once` (a SharedOnceFlag), `error` and
// `built`; `build` fills the entry and may throw. False when the build was stopped for another call
// than the caller's: the caller looks its entry up again and builds it itself.
template <class Entry, class Build>
[[nodiscard]] bool build_shared_entry(std::mutex& mutex, std::vector<std::shared_ptr<Entry>>& entries,
                                      const std::shared_ptr<Entry>& entry, Build&& build) {
  shared_call_once(entry->once, [&] {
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
    if (cut_by_another_call(entry->error)) return false;
    std::rethrow_exception(entry->error);
  }
  return true;
}

// A few values that depend on what the maps of a domain share (frame, projection, grid geometry,
// basemap), never on the field, kept process-wide and keyed by the bytes of everything that goes
// into them; the newest first, the oldest dropped past the capacity. A value is built once: callers
// that want it meanwhile wait for the one building it, and while they wait they take part in the
// build's own parallel passes (a table of a million inverse projections, a basemap) instead of
// idling beside it, when they work in the same task arena. A failed build is handed to the waiters and its
// entry dropped, so a later call tries again.
template <class V>
class SharedBuildCache {
 public:
  explicit SharedBuildCache(std::size_t capacity) : capacity_(capacity) {}

  // `build` returns std::shared_ptr<const V> and may throw (the exception reaches every waiter). A
  // build that stopped on a Ctrl-C is built again by a waiter whose own call was not stopped.
  template <class Build>
  std::shared_ptr<const V> get(const std::vector<std::uint8_t>& key, Build&& build) {
    for (;;) {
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
          entry->key = key;
          entries_.insert(entries_.begin(), entry);
          if (entries_.size() > capacity_) entries_.pop_back();
        }
      }
      if (build_shared_entry(mutex_, entries_, entry, [&](Entry& e) { e.value = build(); })) return entry->value;
    }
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
    SharedOnceFlag once;
    std::shared_ptr<const V> value;  // written once, by the build
    std::exception_ptr error;        // likewise, when the build failed
    std::atomic<bool> built{false};  // set once the build has ended
  };
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::size_t capacity_;
};

}  // namespace corvane_render
