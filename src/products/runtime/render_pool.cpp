#include "products/runtime/render_pool.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <oneapi/tbb/task_group.h>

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
  return render_thread_count(jobs, std::thread::hardware_concurrency(), configured);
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
  const auto worker = [&] {
    while (!stopped.load(std::memory_order_acquire)) {
      if (turn != nullptr && turn->stopped()) {
        stop();
        break;
      }
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) break;
      if (index + 1 == count) end_hand_out();
      if (!run(index)) stop();
    }
    if (turn != nullptr) turn->release_worker();
  };
  // With a turn, a worker starts only when a token is free, and not at all once every job is taken.
  const auto all_taken = [&] {
    return stopped.load(std::memory_order_acquire) || next.load(std::memory_order_relaxed) >= count;
  };
  std::optional<std::string> refused;
  tbb::task_group group;
  for (std::size_t w = 0; w < workers; ++w) {
    bool token = false;
    try {
      if (turn != nullptr) {
        if (all_taken()) break;
        if (!turn->acquire_worker()) {
          stop();
          break;
        }
        token = true;
        if (all_taken()) {
          turn->release_worker();
          break;
        }
      }
      if (before_start) before_start();
      group.run(worker);
    } catch (...) {
      // The workers already started finish the jobs they hold and take no further one.
      if (token) turn->release_worker();
      stop();
      refused = corvane_core::fault_text(std::current_exception());
      break;
    }
  }
  group.wait();
  end_hand_out();
  return refused;
}

}  // namespace render_pool_detail

}  // namespace corvane_products
