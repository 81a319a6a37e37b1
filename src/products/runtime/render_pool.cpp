#include "products/runtime/render_pool.hpp"

#include <algorithm>
#include <atomic>

#include <oneapi/tbb/task_group.h>

#include "products/runtime/pool_threads.hpp"

namespace corvane_products {

std::size_t render_thread_count(std::size_t jobs, std::size_t available_processors,
                                std::optional<std::uint64_t> configured) {
  if (jobs <= 1 || available_processors == 0) return 1;
  std::size_t threads = 0;
  if (configured.has_value() && *configured > 0) {
    threads = static_cast<std::size_t>(std::min<std::uint64_t>(*configured, jobs));
  } else {
    threads = std::max<std::size_t>(1, available_processors / 2);
  }
  return std::min(threads, jobs);
}

std::size_t render_thread_count(std::size_t jobs, std::optional<std::uint64_t> configured) {
  return render_thread_count(jobs, usable_processors(), configured);
}

namespace render_pool_detail {

std::optional<std::string> run_in_order(std::size_t count, std::size_t threads,
                                        const std::function<bool(std::size_t)>& run,
                                        const std::function<void()>& before_start, RenderTurn* turn) {
  if (render_pool_on_caller(count, threads)) {
    if (turn != nullptr && !turn->acquire_worker()) {
      turn->handed_out();
      return std::nullopt;
    }
    for (std::size_t index = 0; index < count; ++index) {
      if (turn != nullptr && turn->stopped()) break;
      if (!run(index)) break;
    }
    if (turn != nullptr) {
      turn->handed_out();
      turn->release_worker();
    }
    return std::nullopt;
  }
  const std::size_t workers = std::min(threads, count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> ended{false};
  // The next batch may draw from here on: on the workers this one's tail leaves.
  const auto end_hand_out = [&] {
    if (turn != nullptr && !ended.exchange(true, std::memory_order_acq_rel)) turn->handed_out();
  };
  const auto stop = [&] {
    stopped.store(true, std::memory_order_release);
    end_hand_out();
  };
  // Takes the next job and runs it; false once none is left or the batch has stopped.
  const auto take_one = [&]() -> bool {
    if (stopped.load(std::memory_order_acquire)) return false;
    if (turn != nullptr && turn->stopped()) {
      stop();
      return false;
    }
    const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
    if (index >= count) return false;
    if (index + 1 == count) end_hand_out();
    if (!run(index)) stop();
    return true;
  };
  const auto all_taken = [&] {
    return stopped.load(std::memory_order_acquire) || next.load(std::memory_order_relaxed) >= count;
  };
  std::optional<std::string> refused;
  tbb::task_group group;
  // Queues one more worker; false (the batch stopped, `refused` set) when the system refuses it.
  const auto start = [&](const std::function<void()>& body) -> bool {
    try {
      if (before_start) before_start();
      group.run(body);
      return true;
    } catch (...) {
      // The workers already started finish the jobs they hold and take no further one.
      stop();
      refused = corvane_core::fault_text(std::current_exception());
      return false;
    }
  };

  if (turn == nullptr) {
    const auto worker = [&] {
      while (take_one()) {
      }
    };
    for (std::size_t w = 0; w < workers && start(worker); ++w) {
    }
    group.wait();
    return refused;
  }

  // With a turn, only a thread about to draw holds a token. The calling thread waits for one (none
  // of this batch's workers is queued then) and draws; the further workers are queued by it, before
  // its first map and after each one while threads of the batch are missing, and each draws only if
  // it finds a token free when the pool runs it.
  std::atomic<std::size_t> helpers{0};  // further workers queued or drawing
  const auto helper = [&] {
    if (turn->try_acquire_worker()) {
      while (take_one()) {
      }
      turn->release_worker();
    }
    helpers.fetch_sub(1, std::memory_order_acq_rel);
  };
  const auto fill_threads = [&] {
    while (!all_taken() && helpers.load(std::memory_order_acquire) + 1 < workers) {
      helpers.fetch_add(1, std::memory_order_acq_rel);
      if (!start(helper)) {
        helpers.fetch_sub(1, std::memory_order_acq_rel);
        return;
      }
    }
  };
  if (turn->acquire_worker()) {
    do {
      fill_threads();
    } while (take_one());
    turn->release_worker();
  } else {
    stop();
  }
  group.wait();
  end_hand_out();
  return refused;
}

}  // namespace render_pool_detail

}  // namespace corvane_products
