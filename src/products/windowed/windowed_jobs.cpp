#include "products/windowed/windowed_jobs.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

namespace corvane_products::windowed {

namespace {

std::size_t available_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<std::size_t>(n);
  return std::thread::hardware_concurrency();
}

}  // namespace

std::size_t windowed_parallelism(std::size_t job_count, std::optional<std::uint64_t> configured,
                                 std::size_t processors) {
  if (processors == 0) return 1;
  const std::size_t wanted = configured && *configured != 0 ? static_cast<std::size_t>(*configured)
                                                            : std::max<std::size_t>(processors / 2, 1);
  return std::min(wanted, std::max<std::size_t>(job_count, 1));
}

std::size_t windowed_parallelism(std::size_t job_count, std::optional<std::uint64_t> configured) {
  return windowed_parallelism(job_count, configured, available_processors());
}


namespace jobs_detail {

std::optional<std::string> run_bounded(std::size_t count, std::size_t threads,
                                       const std::function<void(std::size_t)>& run,
                                       const std::function<bool(std::size_t)>& joined,
                                       const std::function<void()>& before_start) {
  threads = std::max<std::size_t>(threads, 1);
  std::deque<std::pair<std::size_t, std::thread>> queue;
  std::optional<std::string> failure;
  bool stop = false;

  // Joins the oldest thread; false when the run must not go on.
  auto join_oldest = [&]() {
    auto [index, thread] = std::move(queue.front());
    queue.pop_front();
    try {
      thread.join();
    } catch (const std::system_error& e) {
      // The thread cannot be waited for; it must not outlive the data it reads, and a joinable
      // thread may not be destroyed, so it is left to run out on its own.
      if (thread.joinable()) thread.detach();
      if (!failure) failure = "failed to join thread: " + std::string(e.what());
      return false;
    }
    return !stop && !failure && joined(index);
  };

  for (std::size_t index = 0; index < count && !stop; ++index) {
    try {
      if (before_start) before_start();
      queue.emplace_back(index, std::thread([&run, index] { run(index); }));
    } catch (const std::system_error& e) {
      failure = "failed to spawn thread: " + std::string(e.what());
      break;
    }
    if (queue.size() >= threads && !join_oldest()) stop = true;
  }
  // The remaining threads are joined even after a failure: they read the caller's data.
  while (!queue.empty()) {
    if (!join_oldest()) stop = true;
  }
  return failure;
}

}  // namespace jobs_detail

}  // namespace corvane_products::windowed
