// Fetches of the hours of a run that overlap while their results are still used one after another in
// ascending order. A fetch mostly waits on the network, so the fetches run on a few threads of their
// own rather than on the shared worker pool (whose workers are for computing); each result is used on
// the calling thread, and no fetch starts more than `width` hours ahead of the hour being used, so at
// most `width` fetched files are held at once.
//
// Only the calling thread can see a Ctrl-C, and the fetch threads' own waits (another process's lock,
// a NOMADS cooldown, a transfer) end only once it has asked: so it asks while it waits for an hour and
// before it uses each one, and waits for the threads through a ThreadWave, which asks too.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/interrupt.hpp"
#include "core/thread_wave.hpp"

namespace corvane_products::point_timeseries {

// The number of hours fetched at once by the point series.
inline constexpr std::size_t kHourFetchWidth = 8;

// Runs `fetch(i)` for i = 0 .. n-1 on at most `width` threads (in ascending order of start) and calls
// `use(i, result)` on the calling thread for i = 0, 1, ... in order; `use` returning false stops the
// walk (fetches already started finish and are dropped). An exception of a fetch is thrown from here
// when its hour's turn comes. A Ctrl-C seen while waiting for an hour, or before using one, throws
// corvane_core::Interrupted: the hours used so far stay used, no later one is. Every thread is joined
// before this returns or throws.
template <class R>
void fetch_in_order(std::size_t n, std::size_t width, const std::function<R(std::size_t)>& fetch,
                    const std::function<bool(std::size_t, R&)>& use) {
  const auto one_by_one = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      R r = fetch(i);
      corvane_core::stop_if_interrupted();
      if (!use(i, r)) return;
    }
  };
  if (n == 0) return;
  if (width <= 1 || n == 1) {
    one_by_one();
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
        // No need to ask here: the calling thread's way out sets `stop` before it waits for this.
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
  corvane_core::ThreadWave wave;
  // Declared after the wave, so it runs first on every way out (exceptions included): no fetch starts
  // once the walk is over, and the wave then waits for those under way, asking as it waits.
  struct StopStarting {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    ~StopStarting() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      changed.notify_all();
    }
  } stop_starting{mutex, changed, stop};
  std::size_t started = 0;
  for (const std::size_t count = std::min(width, n); started < count && wave.start(worker);) ++started;
  // No thread to be had: the hours are fetched here, one after another.
  if (started == 0) {
    one_by_one();
    return;
  }

  for (std::size_t i = 0; i < n; ++i) {
    Slot slot;
    {
      std::unique_lock lock(mutex);
      current = i;  // hour i - 1 is used up: one more hour may start
      changed.notify_all();
      if (!corvane_core::wait_asking(lock, changed, [&] { return slots[i].done; }))
        throw corvane_core::Interrupted();
      slot = std::move(slots[i]);
      slots[i] = Slot{};
    }
    // A fetch ended by the stop fails: the stop, not its failure, is the hour's outcome.
    corvane_core::stop_if_interrupted();
    if (slot.error) std::rethrow_exception(slot.error);
    if (!use(i, *slot.result)) return;
  }
}

}  // namespace corvane_products::point_timeseries
