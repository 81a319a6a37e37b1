// The overlapping hour fetches of the point series: results used in ascending order whatever order the
// fetches finish in, never more fetches at once (nor results held) than the width, an early stop and a
// failing fetch that leave no thread behind, and a Ctrl-C seen by the calling thread that ends the
// walk and every fetch's wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/interrupt.hpp"
#include "corvane_test/stop_after.hpp"
#include "products/point_timeseries/hour_prefetch.hpp"

namespace point_hour_fetch_test {

using corvane_products::point_timeseries::fetch_in_order;

// Counts fetches in flight and results fetched but not yet used.
struct Tally {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0, most_running = 0, started = 0, used = 0, most_held = 0;
  std::vector<std::size_t> begun, finished;

  void start(std::size_t i) {
    {
      std::lock_guard lock(mutex);
      begun.push_back(i);
      ++started;
      most_running = std::max(most_running, ++running);
      most_held = std::max(most_held, started - used);
    }
    changed.notify_all();
  }
  void finish(std::size_t i) {
    {
      std::lock_guard lock(mutex);
      --running;
      finished.push_back(i);
    }
    changed.notify_all();
  }
  // Waits (bounded, so that a fault fails the test instead of hanging it) until `pred` holds.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), pred);
  }
};

TEST(PointHourFetch, ResultsInOrderWithinTheWidth) {
  constexpr std::size_t kHours = 20, kWidth = 4;
  Tally tally;
  std::vector<std::size_t> order;
  std::atomic<bool> overlap_seen = true;
  fetch_in_order<std::size_t>(
      kHours, kWidth,
      [&](std::size_t i) {
        tally.start(i);
        // Every group of four hours starts together and finishes last hour first: only fetches that
        // overlap can do that (and no later hour may start before the group's results are used).
        const std::size_t group = i / kWidth * kWidth;
        const bool together = tally.wait_for([&] {
          return std::count_if(tally.begun.begin(), tally.begun.end(),
                               [&](std::size_t b) { return b / kWidth * kWidth == group; }) == kWidth;
        });
        const bool reversed = tally.wait_for([&] {
          return std::count_if(tally.finished.begin(), tally.finished.end(), [&](std::size_t f) {
                   return f > i && f < group + kWidth;
                 }) == static_cast<std::ptrdiff_t>(group + kWidth - 1 - i);
        });
        if (!together || !reversed) overlap_seen = false;
        tally.finish(i);
        return i * 10;
      },
      [&](std::size_t i, std::size_t& value) {
        EXPECT_EQ(value, i * 10);
        order.push_back(i);
        std::lock_guard lock(tally.mutex);
        ++tally.used;
        return true;
      });
  std::vector<std::size_t> expected(kHours);
  for (std::size_t i = 0; i < kHours; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(overlap_seen);
  EXPECT_EQ(tally.most_running, kWidth);
  EXPECT_LE(tally.most_held, kWidth);
}

TEST(PointHourFetch, StopAndFailureEndTheWalk) {
  for (std::size_t width : {1u, 3u}) {
    SCOPED_TRACE(width);
    std::mutex mutex;
    std::size_t fetched = 0;
    std::vector<std::size_t> used;
    fetch_in_order<int>(
        30, width,
        [&](std::size_t) {
          std::lock_guard lock(mutex);
          ++fetched;
          return 1;
        },
        [&](std::size_t i, int&) {
          used.push_back(i);
          return i < 5;
        });
    EXPECT_EQ(used, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_LE(fetched, 6 + width);

    used.clear();
    EXPECT_THROW(fetch_in_order<int>(
                     30, width,
                     [&](std::size_t i) {
                       if (i == 3) throw std::runtime_error("hour 3");
                       return 1;
                     },
                     [&](std::size_t i, int&) {
                       used.push_back(i);
                       return true;
                     }),
                 std::runtime_error);
    EXPECT_EQ(used, (std::vector<std::size_t>{0, 1, 2}));
  }
}

// A Ctrl-C as only the calling thread sees it. Hours 0 and 1 are at hand; from hour 2 on every
// fetch waits a day for something that never comes unless the stop ends its wait (another host's
// lock, a NOMADS cooldown). The walk ends with Interrupted, hours 0 and 1 used and no other, no fetch
// still waiting, and every thread joined (the counts are read once it has returned).
TEST(PointHourFetch, ACtrlCEndsTheWalkAndTheFetchesWaits) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::size_t width;  // 1: every fetch on the calling thread
    bool hours_wait;    // false: every hour at hand, the stop comes between two hours
    std::size_t stop_on_ask;
  };
  const Case cases[] = {
      {"waiting fetches on threads", 3, true, 6},
      {"waiting fetch on the calling thread", 1, true, 6},
      {"between hours", 1, false, 3},
      {"between hours, fetches on threads", 3, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> started = 0, ended = 0, waited_whole = 0;
    std::vector<std::size_t> used;
    {
      corvane_test::StopAfter stop(c.stop_on_ask);
      EXPECT_THROW(fetch_in_order<std::size_t>(
                       40, c.width,
                       [&](std::size_t i) {
                         ++started;
                         if (c.hours_wait && i >= 2 && corvane_core::sleep_unless_interrupted(24h))
                           ++waited_whole;
                         ++ended;
                         return i;
                       },
                       [&](std::size_t i, std::size_t& value) {
                         EXPECT_EQ(value, i);
                         used.push_back(i);
                         return true;
                       }),
                   corvane_core::Interrupted);
      EXPECT_GE(stop.asks(), c.stop_on_ask);
    }
    // Hours at hand are used as fast as they come: the stop falls after the second.
    if (c.hours_wait || c.width == 1) {
      EXPECT_EQ(used, (std::vector<std::size_t>{0, 1}));
    } else {
      EXPECT_LE(used.size(), 2u);
    }
    EXPECT_EQ(started.load(), ended.load());
    EXPECT_EQ(waited_whole.load(), 0u);
    EXPECT_LE(started.load(), used.size() + 1 + c.width);
  }
}

}  // namespace point_hour_fetch_test
