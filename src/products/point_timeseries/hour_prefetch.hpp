// Fetches of the hours of a run that overlap while their results are still used one after another in
// ascending order. A fetch mostly waits on the network, so the fetches run on a few threads of their
// own rather than on the shared worker pool (whose workers are for computing); each result is used on
// the calling thread, and no fetch starts more than `width` hours ahead of the hour being used, so at
// most `width` fetched files are held at once.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvane_products::point_timeseries {

// The number of hours fetched at once by the point series.
inline constexpr std::size_t kHourFetchWidth = 8;

// Runs `fetch(i)` for i = 0 .. n-1 on at most `width` threads (in ascending order of start) and calls
// `use(i, result)` on the calling thread for i = 0, 1, ... in order; `use` returning false stops the
// walk (fetches already started finish and are dropped). An exception of a fetch is thrown from here
// when its hour's turn comes; every thread is joined before this returns or throws.
template <class R>
void fetch_in_order(std::size_t n, std::size_t width, const std::function<R(std::size_t)>& fetch,
                    const std::function<bool(std::size_t, R&)>& use) {
  if (n == 0) return;
  if (width <= 1 || n == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      R r = fetch(i);
      if (!use(i, r)) return;
    }
    return;
  }
  struct Slot {
    std::optional<R> result;
    std::exception_ptr error;
    bool done = false;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Slot> slots(n);
  std::size_t next = 0;      // the next hour to start
  std::size_t current = 0;   // the hour being used or waited for
  bool stop = false;

  auto worker = [&] {
    while (true) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || next >= n || next < current + width; });
        if (stop || next >= n) return;
        i = next++;
      }
      std::optional<R> result;
      std::exception_ptr error;
      try {
        result.emplace(fetch(i));
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        slots[i].result = std::move(result);
        slots[i].error = error;
        slots[i].done = true;
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  // Stops and joins the threads on every way out, exceptions included.
  struct Join {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      changed.notify_all();
      for (auto& t : threads) t.join();
    }
  } join{mutex, changed, stop, threads};
  const std::size_t count = std::min(width, n);
  threads.reserve(count);
  for (std::size_t t = 0; t < count; ++t) threads.emplace_back(worker);

  for (std::size_t i = 0; i < n; ++i) {
    Slot slot;
    {
      std::unique_lock lock(mutex);
      current = i;  // hour i - 1 is used up: one more hour may start
      changed.notify_all();
      changed.wait(lock, [&] { return slots[i].done; });
      slot = std::move(slots[i]);
      slots[i] = Slot{};
    }
    if (slot.error) std::rethrow_exception(slot.error);
    if (!use(i, *slot.result)) return;
  }
}

}  // namespace corvane_products::point_timeseries
