// Ctrl-C as the calling thread sees it: waits that ask as they wait, workers that learn of the stop
// only through the calling thread, and work that throws to stop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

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

// A stop belongs to the call whose thread saw it. Two calls on two threads: the poll says stop on
// the first call's thread only. That call's wave thread and its arena's loop chunks (on the workers as
// on the thread itself) stop, and a call entered inside it shares its stop; the second call, working
// meanwhile, sees no stop on any of its threads, and neither does a thread outside every call.
TEST(InterruptTest, AStopEndsTheCallThatSawItAndNoOther) {
  static std::atomic<std::thread::id> stopped_thread;
  corvane_core::set_interrupt_poll([]() noexcept { return std::this_thread::get_id() == stopped_thread.load(); });
  // Each loop chunk takes a moment, so that the arena's workers take chunks too when the machine has
  // any to spare.
  const auto chunks_seeing_a_stop = [] {
    std::atomic<int> seen{0};
    corvane_core::CallArena arena;
    arena.execute([&] {
      tbb::parallel_for(0, 64, [&](int) {
        std::this_thread::sleep_for(1ms);
        if (interrupt_requested()) ++seen;
      });
    });
    return seen.load();
  };
  std::latch first_stopped(1), second_done(1);
  std::atomic<bool> first_worker_slept_whole{true}, second_worker_slept_whole{false};
  int first_chunks = 0, second_chunks = -1;
  bool nested_shares = false, nested_sees_stop = false, second_sees_stop = true;

  std::thread first([&] {
    corvane_core::CallScope call;
    stopped_thread = std::this_thread::get_id();
    {
      corvane_core::ThreadWave wave;
      EXPECT_TRUE(wave.start([&] { first_worker_slept_whole = corvane_core::sleep_unless_interrupted(24h); }));
      wave.wait();
    }
    first_chunks = chunks_seeing_a_stop();
    {
      corvane_core::CallScope nested;
      nested_shares = &nested.stop() == &call.stop();
      nested_sees_stop = interrupt_requested();
    }
    first_stopped.count_down();
    second_done.wait();  // the first call is still stopped while the second one works
  });
  std::thread second([&] {
    corvane_core::CallScope call;
    first_stopped.wait();
    {
      corvane_core::ThreadWave wave;
      // A few looks, each of which a stop of this call would end.
      EXPECT_TRUE(wave.start([&] { second_worker_slept_whole = corvane_core::sleep_unless_interrupted(300ms); }));
      wave.wait();
    }
    second_chunks = chunks_seeing_a_stop();
    second_sees_stop = interrupt_requested();
    second_done.count_down();
  });
  first.join();
  second.join();
  EXPECT_FALSE(interrupt_requested());  // outside every call
  corvane_core::set_interrupt_poll(nullptr);

  EXPECT_FALSE(first_worker_slept_whole.load());
  EXPECT_EQ(first_chunks, 64);
  EXPECT_TRUE(nested_shares);
  EXPECT_TRUE(nested_sees_stop);
  EXPECT_TRUE(second_worker_slept_whole.load());
  EXPECT_EQ(second_chunks, 0);
  EXPECT_FALSE(second_sees_stop);
}

// A call's arena may end with a worker still inside it, and the call ends after it: that worker then
// answers to no call, whatever it serves. Here the ended call's stop was asked for, and a later call,
// made in the very place of the ended one's stop, has its stop asked for too: neither reaches the
// work the worker does after the call (its own work, and chunks of a plain arena's loop), nor the
// chunks of a plain arena run beside a call by workers that merely lingered in its arena.
TEST(InterruptTest, AnEndedCallsStopReachesNoWorkDoneAfterIt) {
  std::optional<corvane_core::CallScope> call;  // the ended call's place, and the later call's
  std::atomic<int> asks{0}, stops_seen{0};
  const auto ask = [&] {
    ++asks;
    if (interrupt_requested()) ++stops_seen;
  };
  const auto plain_loop = [&] {
    tbb::task_arena plain(2);
    plain.execute([&] { tbb::parallel_for(0, 64, [&](int) { ask(); }); });
  };

  // A worker held inside the arena past its end by work the call left queued there.
  std::latch inside(1), call_over(1), worker_done(1);
  call.emplace();
  call->stop().request();
  {
    corvane_core::CallArena arena(2);
    arena.execute([&] {
      tbb::this_task_arena::enqueue([&] {
        inside.count_down();
        call_over.wait();
        ask();
        plain_loop();
        worker_done.count_down();
      });
      inside.wait();
    });
  }
  call.reset();
  call.emplace();
  call->stop().request();
  call_over.count_down();
  worker_done.wait();
  call.reset();
  EXPECT_EQ(asks.load(), 65);
  EXPECT_EQ(stops_seen.load(), 0);

  // Workers that linger in a call's arena once its loop is done, as they do by themselves. Each chunk
  // takes a moment, so that the workers take chunks too when the machine has any to spare.
  asks = 0;
  for (int round = 0; round < 20; ++round) {
    call.emplace();
    call->stop().request();
    {
      corvane_core::CallArena arena;
      arena.execute([] { tbb::parallel_for(0, 16, [](int) { std::this_thread::sleep_for(1ms); }); });
    }
    call.reset();
    call.emplace();
    call->stop().request();
    std::thread beside(plain_loop);
    beside.join();
    call.reset();
  }
  EXPECT_EQ(asks.load(), 20 * 64);
  EXPECT_EQ(stops_seen.load(), 0);
}

}  // namespace
