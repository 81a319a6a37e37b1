// Ctrl-C as the calling thread sees it: waits that ask as they wait, workers that learn of the stop
// only through the calling thread, and work that throws to stop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/interrupt.hpp"
#include "core/thread_wave.hpp"
#include "corvane_test/stop_after.hpp"

namespace {

using namespace std::chrono_literals;
using corvane_core::interrupt_requested;

TEST(InterruptTest, WaitAskingEndsOnAStopAndOnReadiness) {
  std::mutex mutex;
  std::condition_variable changed;
  {
    // Nobody ever makes it ready: only the stop ends the wait.
    corvane_test::StopAfter stop(3);
    std::unique_lock lock(mutex);
    EXPECT_FALSE(corvane_core::wait_asking(lock, changed, [] { return false; }));
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(stop.asks(), 3u);
  }
  {
    // Readiness wins over a stop asked for in the same look.
    corvane_test::StopAfter stop(1);
    std::unique_lock lock(mutex);
    int looks = 0;
    EXPECT_TRUE(corvane_core::wait_asking(lock, changed, [&] { return ++looks > 2; }));
  }
}

// A worker that waits for a stop it cannot see itself ends once the calling thread, waiting for the
// wave, has asked: the wave neither hangs nor abandons the worker.
TEST(InterruptTest, AWaveEndsItsWorkersWaitsThroughTheCallingThread) {
  corvane_test::StopAfter stop(2);
  std::atomic<bool> worker_slept_whole{true};
  corvane_core::ThreadWave wave;
  ASSERT_TRUE(wave.start([&] { worker_slept_whole = corvane_core::sleep_unless_interrupted(24h); }));
  wave.wait();
  EXPECT_FALSE(worker_slept_whole.load());
  EXPECT_TRUE(interrupt_requested());
}

TEST(InterruptTest, WorkStopsByThrowingOnceAStopIsAsked) {
  corvane_test::StopAfter stop(4);
  int done = 0;
  try {
    for (;;) {
      corvane_core::stop_if_interrupted();
      ++done;
    }
  } catch (const corvane_core::Interrupted& e) {
    EXPECT_EQ(std::string_view(e.what()), corvane_core::kInterruptedReason);
  }
  EXPECT_EQ(done, 3);
}

}  // namespace
