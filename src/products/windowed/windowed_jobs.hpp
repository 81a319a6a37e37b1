#pragma once
// Bounded job threads of the windowed lane: the thread count (the configured render threads, else
// half the processors) and a scheduler that keeps at most that many jobs running, starts them in order and
// joins them oldest first, so results come back in job order whatever order they finish in.
//
// A job that throws ends abnormally; its text is kept ("unknown panic" when the exception
// carries none) and the caller decides what it becomes. A thread the system refuses to start or
// join is an error value for the caller, never the end of the process: the lane runs inside the
// user's Python process.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/elapsed.hpp"

namespace corvane_products::windowed {

// The thread count for `job_count` jobs (0 counts as 1), from the configured count
// (LaneSettings::render_threads; nothing or 0 gives half the processors) and the processor count (0
// when unknown, which gives 1 whatever is configured).
std::size_t windowed_parallelism(std::size_t job_count, std::optional<std::uint64_t> configured,
                                 std::size_t processors);
// The same with the system's processor count.
std::size_t windowed_parallelism(std::size_t job_count, std::optional<std::uint64_t> configured);

// What a job that ended abnormally left: "windowed worker panicked: {}" with its text.
struct WindowedJobPanic {
  std::string message;
};

template <class Outcome>
using WindowedJobResult = std::variant<Outcome, WindowedJobPanic>;

namespace jobs_detail {
// Runs `count` jobs, at most `threads` at once, joined in start order. `run(index)` runs on the
// job's thread and stores its own result; `joined(index)` runs on the calling thread after the
// job's thread was joined and returns false to stop starting jobs (the started ones are still
// joined). Nothing when every started thread was joined; else the start or join failure.
// `before_start` runs before each thread start and may throw a std::system_error to stand in for
// the system refusing a thread.
std::optional<std::string> run_bounded(std::size_t count, std::size_t threads,
                                       const std::function<void(std::size_t)>& run,
                                       const std::function<bool(std::size_t)>& joined,
                                       const std::function<void()>& before_start);
}  // namespace jobs_detail

// Runs job(index) for index 0..count-1 on at most `threads` threads. A job's own error ends the
// run with that error once the started jobs have finished (later jobs are not started); a thrown
// exception is that job's WindowedJobPanic and the run goes on. The error is also the thread start
// or join failure ("failed to spawn thread: {}", "failed to join thread: {}").
template <class Outcome>
std::expected<std::vector<WindowedJobResult<Outcome>>, std::string> run_windowed_jobs(
    std::size_t count, std::size_t threads,
    const std::function<std::expected<Outcome, std::string>(std::size_t)>& job,
    const std::function<void()>& before_start = {}) {
  using Slot = std::optional<std::expected<WindowedJobResult<Outcome>, std::string>>;
  std::vector<Slot> slots(count);
  std::vector<WindowedJobResult<Outcome>> results;
  results.reserve(count);
  std::optional<std::string> job_error;
  auto run = [&](std::size_t index) {
    try {
      auto outcome = job(index);
      if (outcome) {
        slots[index].emplace(WindowedJobResult<Outcome>(std::in_place_index<0>, std::move(*outcome)));
      } else {
        slots[index].emplace(std::unexpected(std::move(outcome.error())));
      }
    } catch (...) {
      const std::string text = "windowed worker panicked: " + corvane_core::fault_text(std::current_exception());
      try {
        slots[index].emplace(WindowedJobResult<Outcome>(WindowedJobPanic{text}));
      } catch (...) {
        // Out of memory while recording: the join reports the missing result.
      }
    }
  };
  auto joined = [&](std::size_t index) {
    Slot& slot = slots[index];
    if (!slot) {
      job_error = "threads should not terminate unexpectedly";
      return false;
    }
    if (!*slot) {
      job_error = std::move(slot->error());
      return false;
    }
    results.push_back(std::move(**slot));
    slot.reset();
    return true;
  };
  if (auto failure = jobs_detail::run_bounded(count, threads, run, joined, before_start)) {
    return std::unexpected(std::move(*failure));
  }
  if (job_error) return std::unexpected(std::move(*job_error));
  return results;
}

}  // namespace corvane_products::windowed
