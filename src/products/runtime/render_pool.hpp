#pragma once
// The one render pool of the map lanes: `count` jobs (one map each) on at most `threads` workers of
// the process's oneTBB pool. Jobs are handed out in index order by one atomic counter and their
// results placed by index, so a batch comes back in job order whatever order its maps finish in.
//
// - Fewer than two threads or fewer than two jobs: the jobs run in order on the calling thread.
// - The first job that returns an error ends the batch: no worker takes a further job (a failed
//   batch is thrown away, so drawing more maps only wastes time) and the jobs already drawing
//   finish. The batch's failure is the failed job of lowest index, so it does not depend on timing.
// - A job that throws leaves the text of its fault (corvane_core::fault_text). The fault ends the
//   batch as an error does, unless the lane isolates faults: then it costs that job's map only and
//   stands in the job's slot.
// - A worker the pool cannot start ends the batch once the started ones have finished; a job's own
//   failure is reported ahead of it.
// - Every started worker has finished when the call returns, whatever the outcome: no job outlives
//   the data it reads, and nothing a job throws leaves the pool.
// - A Ctrl-C is asked for before each job (on the calling thread, which draws as one of the workers
//   and waits for the others asking): no job starts after it, the jobs drawing finish (or stop
//   themselves, by throwing corvane_core::Interrupted or failing), and the call throws
//   RenderPoolStopped (an Interrupted carrying the results of the jobs that finished, by index) once
//   every worker has finished, unless every job had already finished.
// - A batch given a turn (RenderTurn) shares its workers with the batches before and after it: each
//   worker starts on a token of the turn, and a turn that stops the batch withholds its later jobs.
//
// The workers run in the caller's arena, not in one sized to them: the parallel passes inside each
// map then spread over the cores the map workers leave idle (half of them by default, all of them
// while the last maps of a batch are drawn) instead of queueing behind the workers.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/elapsed.hpp"
#include "core/interrupt.hpp"
#include "products/runtime/stopped_after.hpp"

namespace corvane_products {

// Render threads for a batch of `jobs` maps: `configured` (LaneSettings::render_threads) when
// positive, else half of `available_processors` (at least 1), never more than the jobs; 1 means the
// calling thread, as does an unknown processor count (`available_processors` 0).
std::size_t render_thread_count(std::size_t jobs, std::size_t available_processors,
                                std::optional<std::uint64_t> configured);
// The same with the processors the process may use.
std::size_t render_thread_count(std::size_t jobs, std::optional<std::uint64_t> configured);

// Whether a batch of `count` jobs on `threads` threads runs on the calling thread.
constexpr bool render_pool_on_caller(std::size_t count, std::size_t threads) { return threads < 2 || count < 2; }

// A batch's place among batches drawn one after another on the same render threads (the hour
// runner's domains): a batch starts drawing on the workers the tail of the one before leaves idle,
// and never are more maps drawing at once across them than one batch has render threads. The pool
// takes a token for each thread that draws and gives it back when the thread leaves, asks before
// each job whether the batch must stop, and says once when its hand-out has ended (the last job
// taken, or stopped). Only a thread about to draw holds a token: the calling thread waits for the
// first and draws, and the further workers each try for one when the process's pool runs them (a
// token taken for a worker still queued would leave the next batch waiting behind this one's tail
// while the pool's threads are busy with that tail). Called from several threads at once.
class RenderTurn {
 public:
  virtual ~RenderTurn() = default;
  // Once the batch is framed, before its first map: blocks until it may draw. `next_overlaps`:
  // whether the next batch may be framed while this one draws. An error: nothing is drawn.
  virtual std::expected<void, std::string> before_drawing(bool next_overlaps) = 0;
  // Blocks until one more worker may draw; false when the batch must stop.
  virtual bool acquire_worker() = 0;
  // Takes a token if one is free now; false when none is, or the batch must stop.
  virtual bool try_acquire_worker() = 0;
  virtual void release_worker() noexcept = 0;
  // Whether the batch must draw no further map (a batch before it failed): kRenderTurnStoppedText.
  virtual bool stopped() noexcept = 0;
  virtual void handed_out() noexcept = 0;
};

inline constexpr std::string_view kRenderTurnStoppedText = "not drawn: an earlier domain of the hour failed";

// A job that threw: its index and the fault's text.
struct RenderJobFault {
  std::size_t index = 0;
  std::string text;
};
// A job that returned an error.
template <class E>
struct RenderJobFailed {
  std::size_t index = 0;
  E error;
};
// A worker the system refused to start: the refusal's text.
struct RenderStartRefused {
  std::string text;
};
// A job that left no result (recording it failed for want of memory).
struct RenderJobMissing {
  std::size_t index = 0;
};
template <class E>
using RenderPoolFailure = std::variant<RenderJobFailed<E>, RenderJobFault, RenderStartRefused, RenderJobMissing>;

// A job's place in the result: its map, or (when faults are isolated) its fault.
template <class T>
using RenderSlot = std::variant<T, RenderJobFault>;

// A batch a Ctrl-C ended: the jobs that returned their map before it, in index order, each with its
// index. A job that failed, threw or was cut short is not among them.
template <class T>
using RenderPoolStopped = StoppedAfter<std::vector<std::pair<std::size_t, T>>>;

struct RenderPoolOptions {
  // A job that throws costs its own map only; the batch goes on.
  bool isolate_faults = false;
  // Runs on the calling thread before each worker starts; a throw stands for the system refusing
  // the worker (tests use it to reach that path).
  std::function<void()> before_start;
  // The batch's turn among others sharing its render threads; none when it draws alone. A turn that
  // stops the batch leaves the jobs it withheld without a slot (RenderJobMissing): the caller asks
  // its turn why.
  RenderTurn* turn = nullptr;
};

namespace render_pool_detail {
// Hands out 0..count-1 in order to `run`, on the calling thread or on min(threads, count) workers;
// `run` returns false to stop the hand-out and must not throw. The text of a refused worker start,
// once every started worker has finished.
std::optional<std::string> run_in_order(std::size_t count, std::size_t threads,
                                        const std::function<bool(std::size_t)>& run,
                                        const std::function<void()>& before_start,
                                        RenderTurn* turn = nullptr);
}  // namespace render_pool_detail

template <class T, class E>
std::expected<std::vector<RenderSlot<T>>, RenderPoolFailure<E>> run_render_pool(
    std::size_t count, std::size_t threads, const std::function<std::expected<T, E>(std::size_t)>& job,
    const RenderPoolOptions& options = {}) {
  // Each slot is written by the one worker that took its index and read after all have finished.
  using Outcome = std::variant<T, RenderJobFault, E>;
  std::vector<std::optional<Outcome>> slots(count);
  std::atomic<bool> job_interrupted{false};
  const auto run = [&](std::size_t index) -> bool {
    try {
      auto made = job(index);
      if (made) {
        slots[index].emplace(std::in_place_index<0>, std::move(*made));
        return true;
      }
      slots[index].emplace(std::in_place_index<2>, std::move(made.error()));
      return false;
    } catch (const corvane_core::Interrupted&) {
      // A map that stopped part-way on a Ctrl-C is no fault of the map, isolated or not.
      job_interrupted.store(true, std::memory_order_relaxed);
      return false;
    } catch (...) {
      try {
        slots[index].emplace(std::in_place_index<1>,
                             RenderJobFault{index, corvane_core::fault_text(std::current_exception())});
      } catch (...) {
        // Out of memory while recording: the slot stays empty and the batch reports it.
      }
      return options.isolate_faults;
    }
  };
  const auto refused =
      render_pool_detail::run_in_order(count, threads, run, options.before_start, options.turn);

  // A batch a Ctrl-C cut short ends with the interrupt, not with what the cut left missing or what a
  // map cut short made of it (an error), and hands back the maps it finished; one the stop came too
  // late for keeps its maps.
  const auto unfinished = [&](const std::optional<Outcome>& slot) {
    return !slot || slot->index() == 2 || (slot->index() == 1 && !options.isolate_faults);
  };
  if (job_interrupted.load(std::memory_order_relaxed) ||
      (corvane_core::interrupt_requested() && std::any_of(slots.begin(), slots.end(), unfinished))) {
    std::vector<std::pair<std::size_t, T>> finished;
    for (std::size_t index = 0; index < count; ++index) {
      if (slots[index] && slots[index]->index() == 0)
        finished.emplace_back(index, std::move(std::get<0>(*slots[index])));
    }
    throw RenderPoolStopped<T>(std::move(finished));
  }

  for (std::size_t index = 0; index < count; ++index) {
    auto& slot = slots[index];
    if (!slot) continue;
    if (slot->index() == 2) return std::unexpected(RenderJobFailed<E>{index, std::move(std::get<2>(*slot))});
    if (slot->index() == 1 && !options.isolate_faults) return std::unexpected(std::move(std::get<1>(*slot)));
  }
  if (refused) return std::unexpected(RenderStartRefused{*refused});
  std::vector<RenderSlot<T>> results;
  results.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    auto& slot = slots[index];
    if (!slot) return std::unexpected(RenderJobMissing{index});
    if (slot->index() == 0) {
      results.emplace_back(std::in_place_index<0>, std::move(std::get<0>(*slot)));
    } else {
      results.emplace_back(std::in_place_index<1>, std::move(std::get<1>(*slot)));
    }
  }
  return results;
}

}  // namespace corvane_products
