#include "products/windowed/windowed_stream.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/parallel_pipeline.h>

#include "core/elapsed.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/windowed/windowed_hour_load.hpp"

namespace corvane_products::windowed {

// ------------------------------------------------------------------------------------ cache writer

WindowedCacheWriter::WindowedCacheWriter(std::size_t capacity, std::size_t threads)
    : capacity_(capacity == 0 ? 1 : capacity) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    try {
      threads_.emplace_back([this] { drain(); });
    } catch (const std::system_error&) {
      break;  // fewer writers; none at all: submit writes in place
    }
  }
}

WindowedCacheWriter::~WindowedCacheWriter() {
  finish();
}

void WindowedCacheWriter::run_job(WindowedFamily family, std::uint16_t hour, const Job& job) {
  std::optional<std::string> failed;
  try {
    failed = job();
  } catch (...) {
    failed = "cache write failed: " + corvane_core::fault_text(std::current_exception());
  }
  if (!failed) return;
  const std::lock_guard lock(mutex_);
  failures_.push_back({family, hour, std::move(*failed)});
}

void WindowedCacheWriter::submit(WindowedFamily family, std::uint16_t hour, Job job) {
  if (threads_.empty()) {
    run_job(family, hour, job);
    return;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.size() + running_ < capacity_; });
  queue_.push_back({family, hour, std::move(job)});
  changed_.notify_all();
}

void WindowedCacheWriter::drain() {
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing and nothing left
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    run_job(next.family, next.hour, next.job);
    next.job = nullptr;  // the record it holds is released before the slot is given back
    lock.lock();
    --running_;
    changed_.notify_all();
  }
}

std::vector<WindowedCacheWriter::Failure> WindowedCacheWriter::finish() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  const std::lock_guard lock(mutex_);
  return std::move(failures_);
}

// ------------------------------------------------------------------------------------------ stream

namespace {

template <class T>
using Entry = std::expected<T, std::string>;

// One kind of one hour as loaded: the entry (null when the hour is not read for this kind) and what
// the loaders account for it.
template <class T>
struct KindHour {
  std::shared_ptr<const Entry<T>> entry;
  const Entry<T>* borrowed = nullptr;  // an entry loaded before the stream
  std::uint64_t fetch_ms = 0;
  std::uint64_t decode_ms = 0;
  std::optional<std::string> cache_note;
  std::optional<std::filesystem::path> store_to;
  const FetchedBundleBytes* fetched = nullptr;
  bool second_plan = false;  // an APCP fallback hour of the second plan

  const Entry<T>* get() const { return borrowed != nullptr ? borrowed : entry.get(); }
};

struct HourLoad {
  std::uint16_t hour = 0;
  KindHour<HrrrApcpDecode> apcp;
  KindHour<HrrrUhDecode> uh;
  KindHour<HrrrWind10mMaxDecode> wind;
  KindHour<HrrrSurfaceSnapshotDecode> snapshot;
};

template <class T>
void load_kind(KindHour<T>& out, const LoadedBundleSet* set, const HrrrWindowedBatchRequest& request,
               std::uint16_t hour, const std::string& product) {
  const FetchedBundleBytes* fetched = set != nullptr ? lookup_planner_bundle_for_hour(*set, hour, product) : nullptr;
  if (fetched == nullptr) {
    out.entry = std::make_shared<const Entry<T>>(std::unexpected(planner_hour_failure_reason(set, hour, product)));
    return;
  }
  out.fetched = fetched;
  out.fetch_ms = fetched->fetch_ms;
  auto one = load_windowed_hour<T>(*fetched, request, hour);
  out.decode_ms = one.decode_ms;
  out.cache_note = std::move(one.cache_note);
  out.store_to = std::move(one.store_to);
  out.entry = std::make_shared<const Entry<T>>(std::move(one.entry));
}

struct KindAccount {
  WindowedKindLoad load;
  std::vector<HrrrWindowedHourFetchInfo> second;  // APCP: the fetch records of the second plan
};

}  // namespace

WindowedStreamLoad stream_windowed_hours(const HrrrWindowedBatchRequest& request, const WindowedStreamPlan& plan,
                                         WindowedReduction& reduction, std::size_t tokens) {
  const std::string product = windowed_surface_product(request.model);
  const WindowedHourSets& sets = plan.hours;
  WindowedHourSet all = sets.apcp;
  all.insert(sets.uh.begin(), sets.uh.end());
  all.insert(sets.wind.begin(), sets.wind.end());
  all.insert(sets.snapshot.begin(), sets.snapshot.end());
  if (plan.apcp_loaded != nullptr) {
    for (const auto& [hour, entry] : *plan.apcp_loaded) all.insert(hour);
  }
  for (const std::uint16_t hour : reduction.hours_read()) all.insert(hour);
  const std::vector<std::uint16_t> hours(all.begin(), all.end());

  // Writing (digest, copy into the page cache, flush) is slower than decoding the same hour, so it
  // gets writers of its own: three of every four of the arena's threads, one on a single core (the
  // copy into fresh page-cache pages is most of it, and it is spread over the writers). At most four:
  // each writer holds a record of up to three fields of the whole grid, and with six the first call's
  // peak on eight cores passed 800 MB. One more job than writers may wait, so the records held for
  // the writers stay bounded.
  const std::size_t writers =
      std::clamp<std::size_t>(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()) * 3 / 4, 1, 4);
  WindowedCacheWriter writer(writers + 1, writers);
  KindAccount apcp, uh, wind, snapshot;

  const auto load = [&](std::uint16_t hour) {
    auto out = std::make_shared<HourLoad>();
    out->hour = hour;
    if (plan.apcp_loaded != nullptr) {
      if (const auto it = plan.apcp_loaded->find(hour); it != plan.apcp_loaded->end()) out->apcp.borrowed = &it->second;
    }
    const bool apcp_here = out->apcp.borrowed == nullptr && sets.apcp.contains(hour);
    const LoadedBundleSet* apcp_set = plan.set;
    if (apcp_here && (plan.set == nullptr || lookup_planner_bundle_for_hour(*plan.set, hour, product) == nullptr)) {
      apcp_set = plan.fallback_set;
      out->apcp.second_plan = true;
    }
    tbb::parallel_invoke(
        [&] {
          if (apcp_here) load_kind(out->apcp, apcp_set, request, hour, product);
        },
        [&] {
          if (sets.uh.contains(hour)) load_kind(out->uh, plan.set, request, hour, product);
        },
        [&] {
          if (sets.wind.contains(hour)) load_kind(out->wind, plan.set, request, hour, product);
        },
        [&] {
          if (sets.snapshot.contains(hour)) load_kind(out->snapshot, plan.set, request, hour, product);
        });
    return out;
  };

  const auto account = [&](auto& kind, KindAccount& into, WindowedFamily family, std::uint16_t hour,
                           std::map<const FetchedBundleBytes*, HrrrWindowedHourFetchInfo>& infos) {
    if (kind.get() == nullptr || kind.borrowed != nullptr) return;
    into.load.fetch_ms += kind.fetch_ms;
    into.load.decode_ms += kind.decode_ms;
    if (kind.cache_note) into.load.cache_notes.insert_or_assign(hour, std::move(*kind.cache_note));
    if (kind.fetched != nullptr) {
      // The fetch record (and the digest of the fetched bytes it carries) once per fetched file.
      auto it = infos.find(kind.fetched);
      if (it == infos.end()) it = infos.emplace(kind.fetched, windowed_hour_fetch_info(*kind.fetched, hour, product)).first;
      (kind.second_plan ? into.second : into.load.hour_fetches).push_back(it->second);
    }
    if (kind.store_to && *kind.entry) {
      writer.submit(family, hour,
                    [entry = kind.entry, path = std::move(*kind.store_to)]() -> std::optional<std::string> {
                      // Written from the record itself: no second copy of its values is made.
                      auto stored = store_windowed_hour(path, **entry);
                      if (!stored) return stored.error().message();
                      return std::nullopt;
                    });
    }
  };

  const auto fold = [&](const std::shared_ptr<HourLoad>& loaded) {
    const std::uint16_t hour = loaded->hour;
    reduction.fold(hour, {loaded->apcp.get(), loaded->uh.get(), loaded->wind.get(), loaded->snapshot.get()});
    std::map<const FetchedBundleBytes*, HrrrWindowedHourFetchInfo> infos;
    account(loaded->apcp, apcp, WindowedFamily::Precipitation, hour, infos);
    account(loaded->uh, uh, WindowedFamily::UpdraftHelicity, hour, infos);
    account(loaded->wind, wind, WindowedFamily::Wind10m, hour, infos);
    account(loaded->snapshot, snapshot, WindowedFamily::Surface2m, hour, infos);
  };

  std::size_t next = 0;
  tbb::parallel_pipeline(
      tokens == 0 ? 1 : tokens,
      tbb::make_filter<void, std::uint16_t>(tbb::filter_mode::serial_in_order,
                                            [&](tbb::flow_control& control) -> std::uint16_t {
                                              if (next == hours.size()) {
                                                control.stop();
                                                return 0;
                                              }
                                              return hours[next++];
                                            }) &
          tbb::make_filter<std::uint16_t, std::shared_ptr<HourLoad>>(
              tbb::filter_mode::parallel, [&](std::uint16_t hour) { return load(hour); }) &
          tbb::make_filter<std::shared_ptr<HourLoad>, void>(tbb::filter_mode::serial_in_order, fold));

  for (auto& failure : writer.finish()) {
    KindAccount* into = &snapshot;
    switch (failure.family) {
      case WindowedFamily::Precipitation:
        into = &apcp;
        break;
      case WindowedFamily::UpdraftHelicity:
        into = &uh;
        break;
      case WindowedFamily::Wind10m:
        into = &wind;
        break;
      case WindowedFamily::Surface2m:
        break;
    }
    into->load.cache_notes.insert_or_assign(failure.hour, std::move(failure.text));
  }
  for (auto& info : apcp.second) apcp.load.hour_fetches.push_back(std::move(info));
  return {std::move(apcp.load), std::move(uh.load), std::move(wind.load), std::move(snapshot.load)};
}

}  // namespace corvane_products::windowed
