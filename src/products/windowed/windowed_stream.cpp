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
#include "core/interrupt.hpp"
#include "products/publication/sha256_lanes.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/windowed/windowed_hour_load.hpp"
#include "products/windowed/windowed_hours.hpp"

namespace corvane_products::windowed {

// ------------------------------------------------------------------------------------ cache writer

WindowedCacheWriter::WindowedCacheWriter(std::size_t capacity, std::size_t threads)
    : capacity_(capacity == 0 ? 1 : capacity) {
  try {
    hashing_ = true;
    threads_.emplace_back([this] { hash_records(); });
  } catch (const std::system_error&) {
    hashing_ = false;  // the writers store records whole
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    try {
      threads_.emplace_back([this] { write_records(); });
      ++writers_;  // no writer runs before the constructor returns: submit has not been called yet
    } catch (const std::system_error&) {
      break;  // fewer writers; none at all: the hashing thread writes, or submit writes in place
    }
  }
}

WindowedCacheWriter::~WindowedCacheWriter() {
  finish();
}

void WindowedCacheWriter::fail(const Queued& item, std::string text) {
  const std::lock_guard lock(mutex_);
  failures_.push_back({item.family, item.hour, std::move(text)});
}

void WindowedCacheWriter::run(Queued& item) {
  std::optional<std::string> failed;
  try {
    if (item.job) {
      failed = item.job();
    } else if (item.record) {
      const auto& record = *item.record;
      // The record is released once its bytes are in the file, not across the flush's wait for the
      // disk: the records held are those still to hash or copy.
      auto stored = item.digest.empty() ? store_cache_pieces(record.path, record.payload)
                                        : store_cache_pieces(record.path, record.payload, item.digest,
                                                             [&] { release(item); });
      if (!stored) failed = stored.error().message();
    }
  } catch (...) {
    failed = "cache write failed: " + corvane_core::fault_text(std::current_exception());
  }
  if (failed) fail(item, std::move(*failed));
}

void WindowedCacheWriter::release(Queued& item) {
  if (item.released) return;
  item.released = true;
  // The record's bytes are dropped before its slot is given back, so the records held stay within the
  // capacity. Its path and pieces stay until the item goes: a write may still be using them.
  item.job = nullptr;
  if (item.record) item.record->owner.reset();
  const std::lock_guard lock(mutex_);
  --held_;
  changed_.notify_all();
}

void WindowedCacheWriter::submit(WindowedFamily family, std::uint16_t hour, Job job) {
  enqueue({family, hour, std::move(job), std::nullopt, {}, false});
}

void WindowedCacheWriter::submit(WindowedFamily family, std::uint16_t hour, Record record) {
  enqueue({family, hour, nullptr, std::move(record), {}, false});
}

void WindowedCacheWriter::enqueue(Queued item) {
  if (threads_.empty()) {
    run(item);
    return;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return held_ < capacity_; });
  ++held_;
  // A record goes to the lanes for its digest first; a job (or a record without a hashing thread) is
  // written as it stands.
  (item.record && hashing_ ? to_hash_ : to_write_).push_back(std::move(item));
  changed_.notify_all();
}

bool WindowedCacheWriter::lanes_due(std::size_t held) const {
  return held > 0 && (closing_ || held_ >= capacity_);
}

void WindowedCacheWriter::hash_records() {
  struct InLane {
    Queued item;
    std::size_t ticket;
  };
  // A megabyte of each record per round: a record hashed waits at most one round for its writer, and
  // the records submitted meanwhile join the lanes between rounds.
  constexpr std::size_t kRoundBlocks = std::size_t{1} << 14;
  std::vector<InLane> in_lanes;
  std::optional<Sha256Lanes> lanes;
  const auto fail_in_lanes = [&](const std::string& text) {
    for (InLane& held : in_lanes) {
      fail(held.item, text);
      release(held.item);
    }
    in_lanes.clear();
    lanes.reset();
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !to_hash_.empty() || closing_ || lanes_due(in_lanes.size()); });
    std::deque<Queued> taken = std::exchange(to_hash_, {});
    if (taken.empty() && in_lanes.empty() && closing_) break;
    lock.unlock();
    for (Queued& item : taken) {
      try {
        if (!lanes) lanes.emplace();
        const std::size_t ticket = lanes->add(item.record->payload);
        in_lanes.push_back({std::move(item), ticket});
      } catch (...) {
        fail(item, "cache write failed: " + corvane_core::fault_text(std::current_exception()));
        release(item);
      }
    }
    lock.lock();
    if (!lanes_due(in_lanes.size())) continue;
    lock.unlock();
    try {
      lanes->advance(kRoundBlocks);
      for (std::size_t i = 0; i < in_lanes.size();) {
        std::string digest = lanes->hex(in_lanes[i].ticket);
        if (digest.empty()) {
          ++i;
          continue;
        }
        lanes->forget(in_lanes[i].ticket);
        Queued item = std::move(in_lanes[i].item);
        in_lanes.erase(in_lanes.begin() + static_cast<std::ptrdiff_t>(i));
        item.digest = std::move(digest);
        if (writers_ == 0) {
          run(item);
          release(item);
          continue;
        }
        const std::lock_guard hand(mutex_);
        to_write_.push_back(std::move(item));
        changed_.notify_all();
      }
    } catch (...) {
      fail_in_lanes("cache write failed: " + corvane_core::fault_text(std::current_exception()));
    }
    lock.lock();
  }
  hashing_ = false;
  changed_.notify_all();
}

void WindowedCacheWriter::write_records() {
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !to_write_.empty() || (closing_ && !hashing_); });
    if (to_write_.empty()) return;  // closing, and nothing left to hash or write
    Queued item = std::move(to_write_.front());
    to_write_.pop_front();
    lock.unlock();
    run(item);
    release(item);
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
  std::shared_ptr<Entry<T>> entry;     // handed to the reduction and the writer as const
  const Entry<T>* borrowed = nullptr;  // an entry loaded before the stream
  std::uint64_t fetch_ms = 0;
  std::uint64_t decode_ms = 0;
  std::optional<std::string> cache_note;
  std::optional<std::filesystem::path> store_to;
  const FetchedBundleBytes* fetched = nullptr;
  bool second_plan = false;  // an APCP fallback hour of the second plan
  bool from_cache = false;   // the record was read from its cache file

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
               std::uint16_t hour, const std::string& product, PrehashedCacheFile* prehashed,
               ValueListSpares& spares) {
  const FetchedBundleBytes* fetched =
      set != nullptr ? lookup_planner_bundle_for_hour(*set, hour, product) : nullptr;
  if (fetched == nullptr) {
    out.entry = std::make_shared<Entry<T>>(std::unexpected(planner_hour_failure_reason(set, hour, product)));
    return;
  }
  out.fetched = fetched;
  out.fetch_ms = fetched->fetch_ms;
  auto one = load_windowed_hour<T>(*fetched, request, hour, prehashed, &spares);
  out.decode_ms = one.decode_ms;
  out.cache_note = std::move(one.cache_note);
  out.store_to = std::move(one.store_to);
  out.from_cache = request.use_cache && !out.store_to && one.entry.has_value();
  out.entry = std::make_shared<Entry<T>>(std::move(one.entry));
}

void give_lists(HrrrSurfaceSnapshotDecode& record, ValueListSpares& spares) {
  for (auto* list : {&record.temperature_2m, &record.relative_humidity_2m, &record.dewpoint_2m}) {
    if (*list) spares.give(std::move(**list));
  }
}
template <class T>
void give_lists(T& record, ValueListSpares& spares) {
  for (auto& field : record.fields) spares.give(std::move(field.values));
}

// The lists of an hour's record read from the cache go to the next hour's reads once nothing holds
// them. Only those: the hours that follow one read from the cache are read from the cache too, in the
// calls this is for, while lists of records decoded afresh would wait beside the next decode's own.
template <class T>
void recycle(KindHour<T>& kind, ValueListSpares& spares) {
  if (!kind.from_cache || kind.entry == nullptr || kind.entry.use_count() != 1 || !*kind.entry) return;
  give_lists(**kind.entry, spares);
  kind.entry.reset();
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
  // gets threads of its own: the hashing thread, whose lanes want several records at once, and two
  // writers, so that one record's copy overlaps another's flush. Each record holds up to three fields
  // of the whole grid, which bounds the queue by the call's peak (under 800 MB): six records on one
  // core, where the lanes' share of the one processor is what the queue buys (seven took a later call's
  // peak to 800-815 MB); four when other cores decode the kinds side by side with working sets of their
  // own (the first call's peak was 725 MB with four, 750-815 MB with five, whose processor time was no
  // lower; three cost a second of the call and did not keep every later call under 800 MB).
  const bool spare_cores = tbb::this_task_arena::max_concurrency() > 1;
  WindowedCacheWriter writer(spare_cores ? 4 : 6, 2);
  // An hour's records read from the cache hold up to seven lists of the grid: the next hour reads
  // into their memory, so the lists kept never outnumber those of the hour just dropped.
  ValueListSpares spares(7);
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
          if (apcp_here) load_kind(out->apcp, from.kinds[0], request, hour, product, prehashed[0], spares);
        },
        [&] {
          if (sets.uh.contains(hour))
            load_kind(out->uh, from.kinds[1], request, hour, product, prehashed[1], spares);
        },
        [&] {
          if (sets.wind.contains(hour))
            load_kind(out->wind, from.kinds[2], request, hour, product, prehashed[2], spares);
        },
        [&] {
          if (sets.snapshot.contains(hour))
            load_kind(out->snapshot, from.kinds[3], request, hour, product, prehashed[3], spares);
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
      if (it == infos.end())
        it = infos.emplace(kind.fetched, windowed_hour_fetch_info(*kind.fetched, hour, product)).first;
      (kind.second_plan ? into.second : into.load.hour_fetches).push_back(it->second);
    }
    if (kind.store_to && *kind.entry) {
      // Hashed and written from the record itself: no second copy of its values is made.
      using Record = std::remove_cvref_t<decltype(**kind.entry)>;
      struct Held {
        std::shared_ptr<const Entry<Record>> entry;
        std::vector<std::uint8_t> small;
      };
      auto held = std::make_shared<Held>(kind.entry, std::vector<std::uint8_t>{});
      auto payload = payload_pieces(**held->entry, held->small);
      writer.submit(
          family, hour,
          WindowedCacheWriter::Record{std::move(*kind.store_to), std::move(payload), std::move(held)});
    }
  };

  bool decoded_afresh = false;
  const auto fold = [&](const std::shared_ptr<HourLoad>& loaded) {
    const std::uint16_t hour = loaded->hour;
    const auto afresh = [](const auto& kind) { return kind.entry != nullptr && kind.entry->has_value() && !kind.from_cache; };
    if (!decoded_afresh &&
        (afresh(loaded->apcp) || afresh(loaded->uh) || afresh(loaded->wind) || afresh(loaded->snapshot))) {
      decoded_afresh = true;
      if (plan.before_first_decode) plan.before_first_decode();
    }
    reduction.fold(hour, {loaded->apcp.get(), loaded->uh.get(), loaded->wind.get(), loaded->snapshot.get()});
    std::map<const FetchedBundleBytes*, HrrrWindowedHourFetchInfo> infos;
    account(loaded->apcp, apcp, WindowedFamily::Precipitation, hour, infos);
    account(loaded->uh, uh, WindowedFamily::UpdraftHelicity, hour, infos);
    account(loaded->wind, wind, WindowedFamily::Wind10m, hour, infos);
    account(loaded->snapshot, snapshot, WindowedFamily::Surface2m, hour, infos);
    spares.clear();  // what this hour's reads did not take: never more than one hour's lists wait
    recycle(loaded->apcp, spares);
    recycle(loaded->uh, spares);
    recycle(loaded->wind, spares);
    recycle(loaded->snapshot, spares);
  };

  // The cache files of an hour are hashed before the hour is loaded, a group of hours' files side by
  // side on one thread (Sha256Lanes) and a few such groups ahead on the other threads; the load then
  // only reads and decodes. On one thread a group is hashed when its first hour is reached. Eight
  // hours give the sixteen lanes of the widest kernel two dozen or so files (not every hour has a file
  // of every kind): started longest first, the short ones fill the lanes the long ones leave, where
  // four hours' dozen files left lanes idle from the start. With no other thread to hash ahead, a
  // group's idle lanes cost the call itself: twelve hours keep them busy for 92 % of the group's
  // hashing on an HRRR day against 83 % for eight (three files an hour of 46, 15 and 15 MB, and a
  // 30 MB one in the last six), and a later first load costs nothing there. A group holds a descriptor
  // per file until its hours are loaded (at most four groups ahead); the mapped bytes leave memory as
  // they are hashed.
  const std::size_t group_hours = spare_cores ? 8 : 12;
  const std::size_t groups = (hours.size() + group_hours - 1) / group_hours;
  const std::size_t ahead =
      std::clamp<std::size_t>(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()) - 1, 1, 4);
  // A group still hashing when the stream leaves early (a stop, an error, a throw) is cancelled and
  // waited for before its files go: its task assigns into `files`. The members are declared so that
  // `tasks` goes first, which waits too, should a wait ever be missed.
  struct Group {
    std::vector<std::optional<PrehashedCacheFile>> files;  // group_hours x the four kinds, once hashed
    tbb::task_group tasks;
    Group() = default;
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    ~Group() {
      tasks.cancel();
      try {
        tasks.wait();
      } catch (...) {
        // The hashing failed: nothing was hashed ahead, and the stream is leaving anyway.
      }
    }
  };
  std::vector<std::unique_ptr<Group>> prehashed(groups);
  const auto start_group = [&](std::size_t g) {
    if (!request.use_cache || g >= groups) return;
    std::vector<std::filesystem::path> paths(group_hours * kFamilies.size());
    for (std::size_t i = g * group_hours; i < std::min(hours.size(), (g + 1) * group_hours); ++i) {
      const HourSets from = sets_of(hours[i]);
      for (std::size_t k = 0; k < kFamilies.size(); ++k) {
        const FetchedBundleBytes* fetched =
            from.kinds[k] != nullptr ? lookup_planner_bundle_for_hour(*from.kinds[k], hours[i], product)
                                     : nullptr;
        if (fetched == nullptr) continue;
        paths[(i % group_hours) * kFamilies.size() + k] = decode_cache_path(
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
    // No further hour is read once the user asked to stop; the hours folded so far are dropped with
    // the batch, and the cache files already queued are written whole.
    corvane_core::stop_if_interrupted();
    const std::size_t g = i / group_hours;
    std::array<PrehashedCacheFile*, 4> files{};
    if (prehashed[g] != nullptr) {
      if (i % group_hours == 0) {
        prehashed[g]->tasks.wait();
        start_group(g + ahead);
      }
      // A group cancelled with the caller's work before it ran hashed nothing: its hours load whole.
      if (prehashed[g]->files.empty()) prehashed[g].reset();
    }
    if (prehashed[g] != nullptr) {
      for (std::size_t k = 0; k < kFamilies.size(); ++k) {
        auto& file = prehashed[g]->files[(i % group_hours) * kFamilies.size() + k];
        if (file) files[k] = &*file;
      }
    }
    fold(load(hours[i], files));
    if ((i + 1) % group_hours == 0) prehashed[g].reset();  // its files are closed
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
