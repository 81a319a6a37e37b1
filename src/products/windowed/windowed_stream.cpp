#include "products/windowed/windowed_stream.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <type_traits>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/elapsed.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/windowed/windowed_hour_load.hpp"
#include "products/windowed/windowed_hours.hpp"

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
               std::uint16_t hour, const std::string& product, PrehashedCacheFile* prehashed) {
  const FetchedBundleBytes* fetched = set != nullptr ? lookup_planner_bundle_for_hour(*set, hour, product) : nullptr;
  if (fetched == nullptr) {
    out.entry = std::make_shared<const Entry<T>>(std::unexpected(planner_hour_failure_reason(set, hour, product)));
    return;
  }
  out.fetched = fetched;
  out.fetch_ms = fetched->fetch_ms;
  auto one = load_windowed_hour<T>(*fetched, request, hour, prehashed);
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

WindowedStreamLoad stream_windowed_hours(const HrrrWindowedBatchRequest& request,
                                         const WindowedStreamPlan& plan, WindowedReduction& reduction) {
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

  // The set each kind of an hour loads from (null: the kind is not loaded here), and whether the
  // APCP hour is one of the second plan.
  struct HourSets {
    std::array<const LoadedBundleSet*, 4> kinds{};  // APCP, UH, 10 m wind, 2 m snapshot
    const Entry<HrrrApcpDecode>* apcp_borrowed = nullptr;
    bool apcp_second_plan = false;
  };
  const auto sets_of = [&](std::uint16_t hour) {
    HourSets out;
    if (plan.apcp_loaded != nullptr) {
      if (const auto it = plan.apcp_loaded->find(hour); it != plan.apcp_loaded->end())
        out.apcp_borrowed = &it->second;
    }
    if (out.apcp_borrowed == nullptr && sets.apcp.contains(hour)) {
      out.kinds[0] = plan.set;
      if (plan.set == nullptr || lookup_planner_bundle_for_hour(*plan.set, hour, product) == nullptr) {
        out.kinds[0] = plan.fallback_set;
        out.apcp_second_plan = true;
      }
    }
    if (sets.uh.contains(hour)) out.kinds[1] = plan.set;
    if (sets.wind.contains(hour)) out.kinds[2] = plan.set;
    if (sets.snapshot.contains(hour)) out.kinds[3] = plan.set;
    return out;
  };
  constexpr std::array<WindowedFamily, 4> kFamilies{WindowedFamily::Precipitation,
                                                    WindowedFamily::UpdraftHelicity, WindowedFamily::Wind10m,
                                                    WindowedFamily::Surface2m};

  const auto load = [&](std::uint16_t hour, std::array<PrehashedCacheFile*, 4> prehashed) {
    auto out = std::make_shared<HourLoad>();
    out->hour = hour;
    const HourSets from = sets_of(hour);
    out->apcp.borrowed = from.apcp_borrowed;
    out->apcp.second_plan = from.apcp_second_plan;
    const bool apcp_here = from.apcp_borrowed == nullptr && sets.apcp.contains(hour);
    tbb::parallel_invoke(
        [&] {
          if (apcp_here) load_kind(out->apcp, from.kinds[0], request, hour, product, prehashed[0]);
        },
        [&] {
          if (sets.uh.contains(hour)) load_kind(out->uh, from.kinds[1], request, hour, product, prehashed[1]);
        },
        [&] {
          if (sets.wind.contains(hour))
            load_kind(out->wind, from.kinds[2], request, hour, product, prehashed[2]);
        },
        [&] {
          if (sets.snapshot.contains(hour))
            load_kind(out->snapshot, from.kinds[3], request, hour, product, prehashed[3]);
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

  // The cache files of an hour are hashed before the hour is loaded, eight hours' files side by side
  // on one thread (Sha256Lanes) and a few such groups ahead on the other threads; the load then only
  // reads and decodes. On one thread a group is hashed when its first hour is reached. Eight hours
  // give the sixteen lanes of the widest kernel two dozen or so files (not every hour has a file of
  // every kind): started longest first, the short ones fill the lanes the long ones leave, where four
  // hours' dozen files left lanes idle from the start. A group holds a descriptor per file until its
  // hours are loaded (at most four groups ahead); the mapped bytes leave memory as they are hashed.
  constexpr std::size_t kGroupHours = 8;
  const std::size_t groups = (hours.size() + kGroupHours - 1) / kGroupHours;
  const std::size_t ahead =
      std::clamp<std::size_t>(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()) - 1, 1, 4);
  struct Group {
    tbb::task_group tasks;
    std::vector<std::optional<PrehashedCacheFile>> files;  // kGroupHours x the four kinds
  };
  std::vector<std::unique_ptr<Group>> prehashed(groups);
  const auto start_group = [&](std::size_t g) {
    if (!request.use_cache || g >= groups) return;
    std::vector<std::filesystem::path> paths(kGroupHours * kFamilies.size());
    for (std::size_t i = g * kGroupHours; i < std::min(hours.size(), (g + 1) * kGroupHours); ++i) {
      const HourSets from = sets_of(hours[i]);
      for (std::size_t k = 0; k < kFamilies.size(); ++k) {
        const FetchedBundleBytes* fetched =
            from.kinds[k] != nullptr ? lookup_planner_bundle_for_hour(*from.kinds[k], hours[i], product)
                                     : nullptr;
        if (fetched == nullptr) continue;
        paths[(i % kGroupHours) * kFamilies.size() + k] = decode_cache_path(
            request.cache_root, fetched->file.request, windowed_input_cache_name(kFamilies[k]));
      }
    }
    auto group = std::make_unique<Group>();
    group->tasks.run([group = group.get(), paths = std::move(paths), settled = plan.prehash_settled] {
      group->files = prehash_cache_files(paths, settled);
    });
    prehashed[g] = std::move(group);
  };
  for (std::size_t g = 0; g < std::min(ahead, groups); ++g) start_group(g);
  for (std::size_t i = 0; i < hours.size(); ++i) {
    const std::size_t g = i / kGroupHours;
    std::array<PrehashedCacheFile*, 4> files{};
    if (prehashed[g] != nullptr) {
      if (i % kGroupHours == 0) {
        prehashed[g]->tasks.wait();
        start_group(g + ahead);
      }
      for (std::size_t k = 0; k < kFamilies.size(); ++k) {
        auto& file = prehashed[g]->files[(i % kGroupHours) * kFamilies.size() + k];
        if (file) files[k] = &*file;
      }
    }
    fold(load(hours[i], files));
    if ((i + 1) % kGroupHours == 0) prehashed[g].reset();  // its files are closed
  }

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
