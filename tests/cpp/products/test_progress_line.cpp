#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "products/runtime/progress_line.hpp"

namespace corvane_products {
namespace {

// Every text handed to the sink, one entry per call.
struct Notices {
  std::mutex mutex;
  std::vector<std::string> texts;
  fetchcore::NoticeSink sink = [this](std::string_view text) {
    const std::lock_guard lock(mutex);
    texts.emplace_back(text);
  };
};

std::string line(std::size_t done, std::size_t total) {
  return fmt::format("\r  Doing {}/{}...", done, total);
}

// The counts of the progress texts, checked to be whole progress lines of `total` as they come.
std::vector<std::size_t> counts_of(const std::vector<std::string>& texts, std::size_t total) {
  std::vector<std::size_t> counts;
  for (const auto& text : texts) {
    std::size_t done = 0;
    if (std::sscanf(text.c_str(), "\r  Doing %zu/", &done) != 1 || text != line(done, total)) break;
    counts.push_back(done);
  }
  return counts;
}

TEST(ProgressLine, OneLinePerHundredthThenTheSummary) {
  struct Case {
    std::size_t total;
    std::vector<std::size_t> steps;
    std::vector<std::size_t> shown;
  };
  const Case cases[] = {
      // Fewer than a hundred steps: every step; nothing for no step; past the total is the total.
      {3, {1, 0, 1, 5}, {1, 2, 3}},
      // Many: once per hundredth, and the end.
      {1000, std::vector<std::size_t>(1000, 1), {}},
      {250, {1, 1, 1, 100, 146, 1}, {3, 103, 249, 250}},
  };
  for (const auto& c : cases) {
    Notices notices;
    {
      ProgressLine progress(notices.sink, "Doing", c.total);
      for (const std::size_t step : c.steps) progress.advance(step);
      progress.finish("Done.");
    }
    std::vector<std::size_t> shown = c.shown;
    if (shown.empty())
      for (std::size_t k = 10; k <= 1000; k += 10) shown.push_back(k);
    ASSERT_EQ(notices.texts.size(), shown.size() + 1) << c.total;
    EXPECT_EQ(counts_of(notices.texts, c.total), shown) << c.total;
    // The summary covers the longest progress text and ends the line; nothing follows it.
    const std::string& summary = notices.texts.back();
    EXPECT_TRUE(summary.starts_with("\r  Done.    ")) << summary;
    EXPECT_EQ(summary.size(),
              std::max(line(c.total, c.total).size(), std::string("\r  Done.    ").size()) + 1);
    EXPECT_EQ(summary.find_first_not_of(' ', 8), summary.size() - 1) << summary;
    EXPECT_TRUE(summary.ends_with("\n"));
  }
}

TEST(ProgressLine, ALineCutShortEndsOnItsOwnAndNoWorkSaysNothing) {
  Notices cut;
  {
    ProgressLine progress(cut.sink, "Doing", 4);
    progress.advance(1);
  }
  EXPECT_EQ(cut.texts, (std::vector<std::string>{line(1, 4), "\n"}));

  // Nothing written, nothing to close; no work, no summary.
  Notices quiet;
  {
    ProgressLine idle(quiet.sink, "Doing", 4);
    ProgressLine none(quiet.sink, "Doing", 0);
    none.advance(3);
    none.finish("Done.");
  }
  EXPECT_TRUE(quiet.texts.empty());
}

// Steps from many threads: the counts shown only grow, at most one per hundredth, up to the total.
TEST(ProgressLine, StepsFromManyThreadsShowGrowingCounts) {
  constexpr std::size_t kThreads = 8, kSteps = 700, kTotal = kThreads * kSteps;
  Notices notices;
  {
    ProgressLine progress(notices.sink, "Doing", kTotal);
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (std::size_t k = 0; k < kSteps; ++k) progress.advance(1);
      });
    threads.clear();
    progress.finish("Done.");
  }
  const auto counts = counts_of(notices.texts, kTotal);
  ASSERT_EQ(counts.size() + 1, notices.texts.size());
  ASSERT_EQ(counts.size(), 100U);
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], (i + 1) * kTotal / 100) << i;
}

}  // namespace
}  // namespace corvane_products
