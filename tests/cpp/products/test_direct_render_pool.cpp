// The direct render loop: batch order, sequential and parallel failure texts, worker faults and
// stopping after the first failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "products/direct/direct_render_pool.hpp"

namespace corvane_products::direct {
namespace {

// Recipe i is named "r" plus i, which lets a test predict the name a failure text quotes for a
// given index.
std::vector<std::string> slugs(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("r" + std::to_string(i));
  return out;
}

using Render = std::function<std::expected<std::size_t, std::string>(std::size_t)>;

TEST(DirectRenderPool, KeepsBatchOrderInEveryMode) {
  const auto names = slugs(23);
  // Covers a thread count of zero, sequential and parallel runs, and more threads than the 23
  // recipes.
  for (std::size_t threads : {0U, 1U, 2U, 5U, 64U}) {
    // Later recipes finish first so completion order differs from batch order.
    const Render render = [](std::size_t i) -> std::expected<std::size_t, std::string> {
      // Index 0 sleeps 1150 microseconds and index 22 just 50, so results appended as they finish
      // would come out misordered.
      std::this_thread::sleep_for(std::chrono::microseconds((23 - i) * 50));
      return i * 10;
    };
    const auto got = run_direct_render_pool<std::size_t>(names, threads, render);
    // The streamed error() is evaluated just when the assertion fails, which matters because a
    // successful result holds no error.
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), names.size());
    for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i], i * 10) << "threads " << threads;
  }
  // An empty batch is a success with an empty result, not an error.
  EXPECT_TRUE(run_direct_render_pool<std::size_t>({}, 4, Render([](std::size_t) { return 0U; }))->empty());
}

TEST(DirectRenderPool, SingleRecipeRunsOnCallingThread) {
  const auto caller = std::this_thread::get_id();
  const auto names = slugs(1);
  // A default thread id matches no running thread, so the comparison below also fails if the
  // recipe was not run.
  std::thread::id seen;
  const Render render = [&](std::size_t) -> std::expected<std::size_t, std::string> {
    seen = std::this_thread::get_id();
    return 1U;
  };
  ASSERT_TRUE(run_direct_render_pool<std::size_t>(names, 8, render).has_value());
  EXPECT_EQ(seen, caller);
}

TEST(DirectRenderPool, FailureTextsBySequentialAndParallelMode) {
  const auto names = slugs(4);
  const Render render = [](std::size_t i) -> std::expected<std::size_t, std::string> {
    if (i == 1) return std::unexpected(std::string("missing filled selector X"));
    return i;
  };
  // One thread passes the recipe's own error text through unchanged; the parallel run below wraps
  // it with the recipe name, so callers see different texts for the same fault.
  const auto seq = run_direct_render_pool<std::size_t>(names, 1, render);
  ASSERT_FALSE(seq.has_value());
  EXPECT_EQ(seq.error(), "missing filled selector X");
  const auto par = run_direct_render_pool<std::size_t>(names, 3, render);
  ASSERT_FALSE(par.has_value());
  EXPECT_EQ(par.error(), "failed rendering recipe 'r1': missing filled selector X");
}

TEST(DirectRenderPool, ThrowingWorkerIsReportedNotFatal) {
  const auto names = slugs(6);
  const Render render = [](std::size_t i) -> std::expected<std::size_t, std::string> {
    // An exception that escapes a std::thread function ends the process, so the pool has to catch
    // it in the worker. The resulting text is fixed and carries neither "boom" nor the recipe
    // name.
    if (i == 2) throw std::runtime_error("boom");
    return i;
  };
  const auto got = run_direct_render_pool<std::size_t>(names, 3, render);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "parallel direct render worker panicked");
}

TEST(DirectRenderPool, NoRecipeStartsAfterTheFirstFailure) {
  const auto names = slugs(200);
  // Several workers run the lambda at once, so its shared counters are atomic.
  std::atomic<std::size_t> started{0};
  std::atomic<bool> failed_seen{false};
  std::atomic<std::size_t> started_after_failure{0};
  const Render render = [&](std::size_t i) -> std::expected<std::size_t, std::string> {
    if (failed_seen.load()) started_after_failure.fetch_add(1);
    started.fetch_add(1);
    if (i == 0) {
      // The flag goes up before the pool receives the error, so other workers may still start a
      // recipe in that gap. With four threads that leaves three others, hence the bound of 3
      // below.
      failed_seen.store(true);
      return std::unexpected(std::string("bad"));
    }
    // Keeps the other workers busy while recipe 0 fails; without the pause they could run through
    // many recipes before the failure is noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return i;
  };
  const auto got = run_direct_render_pool<std::size_t>(names, 4, render);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "failed rendering recipe 'r0': bad");
  // Workers already drawing when the failure lands finish that one recipe; none takes another.
  EXPECT_LE(started_after_failure.load(), 3U);
  // A loose bound that leaves room for scheduling, yet far below the 200 recipes a pool that
  // ignored the failure would start.
  EXPECT_LT(started.load(), 10U);
}

}  // namespace
}  // namespace corvane_products::direct
