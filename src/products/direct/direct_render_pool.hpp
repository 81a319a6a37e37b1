#pragma once
// The direct lane's render loop: recipes of one batch drawn in sequence on the calling thread, or
// handed out through an atomic next-recipe counter to a fixed number of workers, with the results
// placed by recipe index so the output keeps the batch order whatever order the workers finish in.

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/task_group.h>

namespace corvane_products::direct {

// Renders `slugs.size()` recipes through `render(index)`. With `threads` below 2 or a single recipe
// the recipes run on the calling thread and the first failure is returned unchanged. Otherwise
// `threads` workers take recipes in index order; a failure is returned as
// "failed rendering recipe '<slug>': <text>" and, once any worker has failed, no worker starts a
// further recipe (a failed batch is thrown away, so drawing more maps only wastes time). A worker
// that throws ends the batch with "parallel direct render worker panicked"; the process lives on.
template <class Record>
std::expected<std::vector<Record>, std::string> run_direct_render_pool(
    std::span<const std::string> slugs, std::size_t threads,
    const std::function<std::expected<Record, std::string>(std::size_t)>& render) {
  const std::size_t count = slugs.size();
  std::vector<Record> records;
  if (count == 0) return records;
  if (threads < 2 || count == 1) {
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto record = render(i);
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }
    return records;
  }
  threads = std::min(threads, count);

  struct WorkerOutcome {
    std::vector<std::pair<std::size_t, Record>> done;
    std::optional<std::string> error;
    bool panicked = false;
  };
  std::vector<WorkerOutcome> outcomes(threads);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};

  auto worker = [&](std::size_t w) {
    WorkerOutcome& out = outcomes[w];
    try {
      for (std::size_t guard = 0; guard <= count; ++guard) {
        if (failed.load(std::memory_order_acquire)) return;
        const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= count) return;
        auto record = render(index);
        if (!record) {
          out.error = fmt::format("failed rendering recipe '{}': {}", slugs[index], record.error());
          out.done.clear();
          failed.store(true, std::memory_order_release);
          return;
        }
        out.done.emplace_back(index, std::move(*record));
      }
    } catch (...) {
      out.panicked = true;
      out.done.clear();
      failed.store(true, std::memory_order_release);
    }
  };

  // The workers run in the caller's arena, not in one sized to them: the parallel passes inside each
  // render then spread over the cores the map workers leave idle (half of them by default, and all
  // of them while the last maps of a batch are drawn) instead of queueing behind the workers.
  tbb::task_group group;
  for (std::size_t w = 0; w < threads; ++w) group.run([&worker, w] { worker(w); });
  group.wait();

  // Outcomes are read in the order the workers were started.
  std::vector<std::optional<Record>> slots(count);
  for (WorkerOutcome& out : outcomes) {
    if (out.panicked) return std::unexpected(std::string("parallel direct render worker panicked"));
    if (out.error.has_value()) return std::unexpected(std::move(*out.error));
    for (auto& [index, record] : out.done) slots[index] = std::move(record);
  }
  records.reserve(count);
  for (auto& slot : slots) {
    if (!slot.has_value())
      return std::unexpected(std::string("parallel direct render worker dropped a recipe result"));
    records.push_back(std::move(*slot));
  }
  return records;
}

}  // namespace corvane_products::direct
