#pragma once
// The windowed inputs read hour by hour: each forecast hour's records of the four kinds are loaded
// (read from the per-hour cache, or decoded from the fetched file; the kinds side by side), folded
// into the window reductions and dropped, so the records of one hour are held whatever the number
// of hours. Records decoded afresh are handed to one cache writer thread
// through a bounded queue; their files hold the same records as the loaders of
// windowed_hour_load.hpp write, and the writer is joined before the stream returns, its failures
// reported with the hours they belong to.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "products/runtime/plan_load.hpp"
#include "products/windowed/windowed_catalogue.hpp"
#include "products/windowed/windowed_compute.hpp"
#include "products/windowed/windowed_lane.hpp"
#include "products/windowed/windowed_plan.hpp"

namespace corvane_products::windowed {

// Cache writes run on `threads` threads beside the caller, at most `capacity` jobs queued or
// running; submit waits while the queue is full, so the records waiting to be written are bounded.
// Without any thread (the system refused them all) each job runs in submit instead.
class WindowedCacheWriter {
 public:
  // The failure text of a write, if it failed.
  using Job = std::function<std::optional<std::string>()>;
  struct Failure {
    WindowedFamily family{};
    std::uint16_t hour = 0;
    std::string text;
  };

  WindowedCacheWriter(std::size_t capacity, std::size_t threads = 1);
  ~WindowedCacheWriter();
  WindowedCacheWriter(const WindowedCacheWriter&) = delete;
  WindowedCacheWriter& operator=(const WindowedCacheWriter&) = delete;

  void submit(WindowedFamily family, std::uint16_t hour, Job job);
  // Waits for every queued job and joins the threads; the failures in the order the jobs ended.
  std::vector<Failure> finish();

 private:
  void drain();
  void run_job(WindowedFamily family, std::uint16_t hour, const Job& job);

  struct Queued {
    WindowedFamily family;
    std::uint16_t hour;
    Job job;
  };
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  std::size_t running_ = 0;
  bool closing_ = false;
  std::vector<Failure> failures_;
  std::vector<std::thread> threads_;
};

// What the stream loaded of one kind: the loaders' timing and fetch records, and why hours' cache
// files were not read or written.
struct WindowedKindLoad {
  std::uint64_t fetch_ms = 0;
  std::uint64_t decode_ms = 0;
  std::vector<HrrrWindowedHourFetchInfo> hour_fetches;  // in hour order
  std::map<std::uint16_t, std::string> cache_notes;
};

struct WindowedStreamLoad {
  WindowedKindLoad apcp;  // the fallback hours: those of the first plan, then those of the second
  WindowedKindLoad uh;
  WindowedKindLoad wind;
  WindowedKindLoad snapshot;
};

// The hours to stream and where each kind's fetched files are.
struct WindowedStreamPlan {
  const LoadedBundleSet* set = nullptr;           // the plan of every kind
  const LoadedBundleSet* fallback_set = nullptr;  // the plan of the APCP hours `set` did not fetch
  WindowedHourSets hours;                         // apcp: the APCP fallback hours
  // The APCP decodes loaded before the stream (fh), handed to the reduction at their hour.
  const ApcpDecodeMap* apcp_loaded = nullptr;
  // How long ago a cache file must have last changed to be hashed ahead (prehash_cache_files).
  std::chrono::nanoseconds prehash_settled = std::chrono::seconds(2);
};

// Streams every hour of the plan, ascending, into `reduction`, one hour's records held at a time. The
// cache files of the hours ahead are opened and hashed (eight hours' files side by side, a few such
// groups ahead) while earlier hours load and fold, so a load only reads and decodes.
WindowedStreamLoad stream_windowed_hours(const HrrrWindowedBatchRequest& request,
                                         const WindowedStreamPlan& plan, WindowedReduction& reduction);

}  // namespace corvane_products::windowed
