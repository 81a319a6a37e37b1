// The map lanes' render pool: thread counts, job order, which failure ends a batch, isolated faults,
// the bound on running jobs, a refused worker start and a Ctrl-C between maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/interrupt.hpp"
#include "core/settings.hpp"
#include "corvane_test/stop_after.hpp"
#include "products/frame/render_settings.hpp"
#include "products/runtime/render_pool.hpp"

namespace corvane_products {
namespace {

using Job = std::function<std::expected<std::size_t, std::string>(std::size_t)>;
using Failure = RenderPoolFailure<std::string>;

std::vector<std::size_t> values_of(const std::vector<RenderSlot<std::size_t>>& slots) {
  std::vector<std::size_t> out;
  for (const auto& slot : slots) out.push_back(std::get<0>(slot));
  return out;
}

TEST(RenderPool, ThreadCountFromTheSettingAndTheProcessors) {
  const struct {
    const char* env;
    std::size_t jobs, processors, want;
  } cases[] = {
      {nullptr, 10, 8, 4}, {"0", 10, 8, 4},   {"abc", 10, 8, 4},  {"-1", 10, 8, 4},   {" 3", 10, 8, 4},
      {"4x", 10, 8, 4},    {"", 10, 8, 4},    {"+", 10, 8, 4},    {"18446744073709551616", 10, 8, 4},
      {"+3", 10, 8, 3},    {"64", 5, 8, 5},   {"1", 10, 8, 1},    {"7", 10, 2, 7},    {nullptr, 1, 8, 1},
      {"8", 1, 8, 1},      {nullptr, 0, 8, 1}, {nullptr, 10, 1, 1}, {nullptr, 10, 0, 1}, {"4", 10, 0, 1},
  };
  for (const auto& c : cases) {
    const auto lookup = c.env ? corvane_core::settings_from({{"CORVANE_RENDER_THREADS", c.env}})
                              : corvane_core::settings_from({});
    EXPECT_EQ(render_thread_count(c.jobs, c.processors, LaneSettings::from(lookup).render_threads), c.want)
        << (c.env ? c.env : "<unset>") << " jobs=" << c.jobs << " processors=" << c.processors;
  }
}

TEST(RenderPool, KeepsJobOrderInEveryMode) {
  for (std::size_t threads : {0U, 1U, 2U, 5U, 64U}) {
    // Later jobs finish first, so the order of finishing differs from the job order.
    const Job job = [](std::size_t i) -> std::expected<std::size_t, std::string> {
      std::this_thread::sleep_for(std::chrono::microseconds((23 - i) * 50));
      return i * 10;
    };
    const auto got = run_render_pool(23, threads, job);
    ASSERT_TRUE(got.has_value()) << "threads " << threads;
    const auto values = values_of(*got);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], i * 10) << "threads " << threads;
    EXPECT_EQ(values.size(), 23U);
  }
  EXPECT_TRUE(run_render_pool(0, 4, Job([](std::size_t) { return 0U; }))->empty());
}

TEST(RenderPool, OneJobOrOneThreadRunsOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  for (const auto& [count, threads] : {std::pair<std::size_t, std::size_t>{1, 8}, {5, 1}, {5, 0}}) {
    std::atomic<std::size_t> elsewhere{0};
    const Job job = [&](std::size_t i) -> std::expected<std::size_t, std::string> {
      if (std::this_thread::get_id() != caller) ++elsewhere;
      return i;
    };
    ASSERT_TRUE(run_render_pool(count, threads, job).has_value());
    EXPECT_EQ(elsewhere.load(), 0U) << count << " jobs on " << threads;
  }
}

TEST(RenderPool, TheFailedJobOfLowestIndexEndsTheBatch) {
  // Job 3 fails at once, job 1 only after it: the batch still reports job 1.
  const Job job = [](std::size_t i) -> std::expected<std::size_t, std::string> {
    if (i == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return std::unexpected(std::string("late"));
    }
    if (i == 3) return std::unexpected(std::string("early"));
    return i;
  };
  for (std::size_t threads : {1U, 4U}) {
    const auto got = run_render_pool(6, threads, job);
    ASSERT_FALSE(got.has_value());
    const auto* failed = std::get_if<RenderJobFailed<std::string>>(&got.error());
    ASSERT_NE(failed, nullptr) << "threads " << threads;
    EXPECT_EQ(failed->index, 1U);
    EXPECT_EQ(failed->error, "late");
  }
}

TEST(RenderPool, NoJobStartsAfterTheFirstFailureAndNoneOutlivesTheCall) {
  // Job 0 (handed out first) fails at once; every other job that started before the failure is
  // held until it lands, so at most one job per worker is in flight then, however the threads are
  // scheduled. A job that starts after it takes 20 ms, so a worker could start a second one only if
  // the failing thread stalled that long between its job's return and the batch's stop.
  std::atomic<std::size_t> started{0}, running{0}, started_after_failure{0};
  std::atomic<bool> failed{false};
  const Job job = [&](std::size_t i) -> std::expected<std::size_t, std::string> {
    const bool after = failed.load();
    if (after) ++started_after_failure;
    ++started;
    ++running;
    if (i == 0) {
      --running;
      failed = true;
      failed.notify_all();
      return std::unexpected(std::string("bad"));
    }
    if (after) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      failed.wait(false);
    }
    --running;
    return i;
  };
  const auto got = run_render_pool(200, 4, job);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(std::get<RenderJobFailed<std::string>>(got.error()).index, 0U);
  EXPECT_EQ(running.load(), 0U);
  // Workers already drawing when the failure lands finish that one job; none takes another.
  EXPECT_LE(started_after_failure.load(), 3U);
  EXPECT_LE(started.load(), 7U);
}

TEST(RenderPool, AFaultEndsTheBatchUnlessFaultsAreIsolated) {
  const Job job = [](std::size_t i) -> std::expected<std::size_t, std::string> {
    if (i == 2) throw std::runtime_error("index out of range");
    if (i == 4) throw 42;
    return i;
  };
  for (std::size_t threads : {1U, 3U}) {
    const auto ended = run_render_pool(6, threads, job);
    ASSERT_FALSE(ended.has_value());
    const auto* fault = std::get_if<RenderJobFault>(&ended.error());
    ASSERT_NE(fault, nullptr) << "threads " << threads;
    EXPECT_EQ(fault->index, 2U);
    EXPECT_EQ(fault->text, "index out of range");

    const auto isolated = run_render_pool(6, threads, job, {.isolate_faults = true});
    ASSERT_TRUE(isolated.has_value()) << "threads " << threads;
    ASSERT_EQ(isolated->size(), 6U);
    for (std::size_t i : {0U, 1U, 3U, 5U}) EXPECT_EQ(std::get<0>((*isolated)[i]), i);
    EXPECT_EQ(std::get<1>((*isolated)[2]).text, "index out of range");
    EXPECT_EQ(std::get<1>((*isolated)[4]).text, "unknown panic");
  }
}

TEST(RenderPool, AtMostTheThreadCountOfJobsRunAtOnce) {
  std::atomic<std::size_t> running{0}, peak{0};
  const Job job = [&](std::size_t i) -> std::expected<std::size_t, std::string> {
    const std::size_t now = ++running;
    for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    --running;
    return i;
  };
  ASSERT_TRUE(run_render_pool(40, 3, job).has_value());
  EXPECT_GE(peak.load(), 1U);
  EXPECT_LE(peak.load(), 3U);
}

TEST(RenderPool, ARefusedWorkerEndsTheBatchOnceTheStartedOnesFinished) {
  std::atomic<std::size_t> running{0};
  std::atomic<bool> returned{false}, ran_after_return{false};
  const Job job = [&](std::size_t i) -> std::expected<std::size_t, std::string> {
    if (returned.load()) ran_after_return = true;
    ++running;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
    return i;
  };
  std::size_t starts = 0;
  const auto refuse_second = [&] {
    if (++starts == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const auto got = run_render_pool(50, 3, job, {.before_start = refuse_second});
  returned = true;
  ASSERT_FALSE(got.has_value());
  const auto* refused = std::get_if<RenderStartRefused>(&got.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->text, std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_EQ(running.load(), 0U);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(ran_after_return.load());
}

// A turn with `tokens` workers to give; it stops the batch once `stop_after` jobs have run, and
// refuses every worker when `refuse` is set.
class FakeTurn final : public RenderTurn {
 public:
  FakeTurn(std::size_t tokens, std::size_t stop_after, bool refuse)
      : tokens_(tokens), stop_after_(stop_after), refuse_(refuse) {}
  std::expected<void, std::string> before_drawing(bool) override { return {}; }
  bool acquire_worker() override {
    std::unique_lock lock(mutex_);
    if (refuse_) return false;
    freed_.wait(lock, [&] { return tokens_ > 0; });
    --tokens_;
    ++acquired;
    return true;
  }
  bool try_acquire_worker() override {
    std::lock_guard lock(mutex_);
    if (refuse_ || tokens_ == 0) return false;
    --tokens_;
    ++acquired;
    return true;
  }
  void release_worker() noexcept override {
    std::lock_guard lock(mutex_);
    ++tokens_;
    ++released;
    freed_.notify_all();
  }
  bool stopped() noexcept override { return ran.load() >= stop_after_; }
  void handed_out() noexcept override {
    std::lock_guard lock(mutex_);
    ++hand_outs;
    freed_.notify_all();
  }
  // A bounded wait, so a hand-out that never ends fails the test instead of hanging it.
  bool wait_handed_out() {
    std::unique_lock lock(mutex_);
    return freed_.wait_for(lock, std::chrono::seconds(20), [&] { return hand_outs.load() > 0; });
  }

  std::atomic<std::size_t> ran{0};
  std::atomic<std::size_t> hand_outs{0};
  std::size_t acquired = 0;
  std::size_t released = 0;

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t tokens_;
  std::size_t stop_after_;
  bool refuse_;
};

// With a turn, workers start only on its tokens, every token taken is given back, the hand-out
// ends exactly once, and a turn that stops the batch leaves the jobs it withheld without a slot.
TEST(RenderPool, ATurnBoundsTheWorkersAndCanWithholdJobs) {
  constexpr std::size_t kAll = 100;
  const struct {
    const char* name;
    std::size_t jobs, threads, tokens, stop_after;
    bool refuse;
    std::size_t want_ran;  // jobs that ran; the rest are withheld
  } cases[] = {
      {"tokens for all threads", 9, 3, 3, kAll, false, 9},
      {"one token: one worker at a time", 9, 3, 1, kAll, false, 9},
      {"on the calling thread", 4, 1, 2, kAll, false, 4},
      {"stopped after two jobs", 9, 1, 1, 2, false, 2},
      {"stopped after two jobs, one token for three threads", 9, 3, 1, 2, false, 2},
      {"refused: nothing drawn", 5, 3, 3, kAll, true, 0},
      {"refused on the calling thread", 5, 1, 3, kAll, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTurn turn(c.tokens, c.stop_after, c.refuse);
    std::atomic<std::size_t> running{0}, peak{0};
    const Job job = [&](std::size_t i) -> std::expected<std::size_t, std::string> {
      const std::size_t now = ++running;
      for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::yield();
      --running;
      ++turn.ran;
      return i;
    };
    const auto got = run_render_pool(c.jobs, c.threads, job, {.turn = &turn});
    EXPECT_EQ(turn.ran.load(), c.want_ran);
    EXPECT_LE(peak.load(), std::min(c.tokens, std::max<std::size_t>(c.threads, 1)));
    EXPECT_EQ(turn.hand_outs.load(), 1U);
    EXPECT_EQ(turn.acquired, turn.released);
    if (c.want_ran == c.jobs) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(values_of(*got).size(), c.jobs);
    } else {
      ASSERT_FALSE(got.has_value());
      const auto* missing = std::get_if<RenderJobMissing>(&got.error());
      ASSERT_NE(missing, nullptr);
      EXPECT_EQ(missing->index, c.want_ran);
    }
  }
}

// The hand-out ends when the last job is taken, not when it is done: the batch after this one may
// start drawing beside its tail. Here the last job waits for that signal.
TEST(RenderPool, TheHandOutEndsWhenTheLastJobIsTaken) {
  FakeTurn turn(3, 100, false);
  const Job job = [&](std::size_t i) -> std::expected<std::size_t, std::string> {
    if (i + 1 == 6 && !turn.wait_handed_out()) return std::unexpected(std::string("hand-out still open"));
    return i;
  };
  ASSERT_TRUE(run_render_pool(6, 3, job, {.turn = &turn}).has_value());
  EXPECT_EQ(turn.hand_outs.load(), 1U);
}

// The indices a batch the stop ended hands back as finished, each checked against its job's result;
// none when it ends otherwise.
std::optional<std::vector<std::size_t>> finished_when_stopped(const std::function<void()>& run) {
  try {
    run();
  } catch (RenderPoolStopped<std::size_t>& stopped) {
    std::vector<std::size_t> indices;
    for (const auto& [index, result] : stopped.finished()) {
      EXPECT_EQ(result, index);
      indices.push_back(index);
    }
    EXPECT_TRUE(std::ranges::is_sorted(indices) && std::ranges::adjacent_find(indices) == indices.end());
    return indices;
  }
  return std::nullopt;
}

// A Ctrl-C is asked for before each map on the calling thread, which draws as one of the workers:
// the maps it draws before the stop run, no map starts after it, the maps other workers hold finish
// (here they wait for the stop, which only the calling thread can see, so a pool whose calling
// thread never asked would hang), and the batch ends with the interrupt, handing back every map
// that finished.
TEST(RenderPool, ACtrlCBetweenMapsStartsNoFurtherMap) {
  const struct {
    const char* name;
    std::size_t threads, stop_on_ask;
  } cases[] = {
      {"calling thread alone, stopped before the first map", 1, 1},
      {"calling thread alone, stopped before the fourth map", 1, 4},
      {"three workers, stopped before the caller's first map", 3, 1},
      {"three workers, stopped before the caller's fourth map", 3, 4},
  };
  constexpr std::size_t kJobs = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto caller = std::this_thread::get_id();
    std::atomic<std::size_t> on_caller{0}, elsewhere{0}, running{0};
    corvane_test::StopAfter stop(c.stop_on_ask);
    const Job job = [&](std::size_t i) -> std::expected<std::size_t, std::string> {
      ++running;
      if (std::this_thread::get_id() == caller) {
        ++on_caller;
      } else {
        ++elsewhere;
        while (!corvane_core::interrupt_requested()) std::this_thread::yield();
      }
      --running;
      return i;
    };
    const auto finished = finished_when_stopped([&] { (void)run_render_pool(kJobs, c.threads, job); });
    ASSERT_TRUE(finished);
    EXPECT_EQ(running.load(), 0U);
    EXPECT_EQ(stop.asks(), c.stop_on_ask);
    EXPECT_EQ(on_caller.load(), c.stop_on_ask - 1);
    // Each other worker held at most the one map it had taken when the stop came.
    EXPECT_LE(elsewhere.load(), c.threads - 1);
    EXPECT_EQ(finished->size(), on_caller.load() + elsewhere.load());
  }
}

// A map that stops part-way on a Ctrl-C (its job throws corvane_core::Interrupted) ends the batch with
// the interrupt once the other workers are done, isolated faults or not: it is no fault of that map,
// and it is not among the finished ones (a faulted map is not either).
TEST(RenderPool, AMapStoppedPartWayEndsTheBatchWithTheInterrupt) {
  for (std::size_t threads : {1U, 3U}) {
    for (bool isolate : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + (isolate ? " threads, isolated" : " threads"));
      std::atomic<std::size_t> running{0}, returned{0};
      const Job job = [&](std::size_t i) -> std::expected<std::size_t, std::string> {
        ++running;
        std::this_thread::yield();
        --running;
        if (isolate && i == 1) throw std::runtime_error("boom");
        if (i == 2) throw corvane_core::Interrupted();
        ++returned;
        return i;
      };
      const auto finished =
          finished_when_stopped([&] { (void)run_render_pool(8, threads, job, {.isolate_faults = isolate}); });
      ASSERT_TRUE(finished);
      EXPECT_EQ(running.load(), 0U);
      EXPECT_EQ(finished->size(), returned.load());
      EXPECT_EQ(std::ranges::find(*finished, 1U) != finished->end(), !isolate);
      EXPECT_TRUE(std::ranges::find(*finished, 2U) == finished->end());
    }
  }
}

}  // namespace
}  // namespace corvane_products
