#pragma once
// The windowed inputs read hour by hour: each forecast hour's records of the four kinds are loaded
// (read from the per-hour cache, or decoded from the fetched file; the kinds side by side), folded
// into the window reductions and dropped, so the records of one hour are held whatever the number
// of hours. Records decoded afresh are handed to the cache writer through a bounded queue (their
// digests computed several side by side, the files written as the digests come out); their files hold
// the same records as the loaders of windowed_hour_load.hpp write, and the writer is joined before the
// stream returns, its failures reported with the hours they belong to.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "products/runtime/plan_load.hpp"
#include "products/windowed/windowed_catalogue.hpp"
#include "products/windowed/windowed_compute.hpp"
#include "products/windowed/windowed_lane.hpp"
#include "products/windowed/windowed_plan.hpp"

namespace corvane_products::windowed {

// Cache writes run beside the caller, at most `capacity` records or jobs queued or in hand; submit
// waits while that many are, so the records waiting to be written are bounded.
//
// A record's payload is hashed on one hashing thread, several records side by side (Sha256Lanes: a
// lane that finishes its record takes the next), and the file is written by one of `threads` writer
// threads as soon as its digest is known, so the lanes go on while a write waits for the disk. The
// lanes are run only while the caller cannot add a record (the queue is full, or it is finishing): a
// lane step costs the same however few lanes hold a record, so on one core the processor time goes to
// the decodes until the lanes are full. A record is released, and its slot given back, once its bytes are
// in the file (before the flush: the disk's wait holds no memory) or its write failed.
//
// Without a hashing thread the writers store records whole (the digest by libcrypto); without a
// writer thread the hashing thread writes its records itself; without any thread (the system refused
// them all) each record or job is written in submit instead.
class WindowedCacheWriter {
 public:
  // The failure text of a write, if it failed.
  using Job = std::function<std::optional<std::string>()>;
  // A cache file to write: the envelope of the payload given as consecutive pieces (store_cache_pieces).
  // The pieces point into memory `owner` keeps alive; it is dropped once the file is written.
  struct Record {
    std::filesystem::path path;
    std::vector<std::span<const std::uint8_t>> payload;
    std::shared_ptr<const void> owner;
  };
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
  void submit(WindowedFamily family, std::uint16_t hour, Record record);
  // Waits for every queued job and record and joins the threads; the failures in the order the writes
  // ended.
  std::vector<Failure> finish();

 private:
  struct Queued {
    WindowedFamily family{};
    std::uint16_t hour = 0;
    Job job;                       // a job, or
    std::optional<Record> record;  // a record,
    std::string digest;            // with its payload's digest once hashed
    bool released = false;         // its slot given back
  };
  void enqueue(Queued item);
  void hash_records();
  void write_records();
  void run(Queued& item);
  void fail(const Queued& item, std::string text);
  void release(Queued& item);
  // Whether the hashing thread runs its lanes, `held` records in them (the mutex held).
  bool lanes_due(std::size_t held) const;

  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> to_hash_;   // records for the lanes
  std::deque<Queued> to_write_;  // jobs, and records hashed (or to store whole, without a hashing thread)
  std::size_t held_ = 0;         // submitted and not yet written
  bool closing_ = false;
  bool hashing_ = false;  // the hashing thread runs
  std::size_t writers_ = 0;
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
  // Called once, when the first hour not read from the decode cache is folded: a call that decodes
  // holds more than one that reads (the decodes, the cache writer's queue), so the caller lets go
  // there of what it keeps between calls for those that only read.
  std::function<void()> before_first_decode;
};

// Streams every hour of the plan, ascending, into `reduction`, one hour's records held at a time. The
// cache files of the hours ahead are opened and hashed (a group of hours' files side by side, a few
// such groups ahead) while earlier hours load and fold, so a load only reads and decodes.
WindowedStreamLoad stream_windowed_hours(const HrrrWindowedBatchRequest& request,
                                         const WindowedStreamPlan& plan, WindowedReduction& reduction);

}  // namespace corvane_products::windowed
