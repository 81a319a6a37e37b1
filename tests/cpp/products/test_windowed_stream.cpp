// The windowed inputs streamed hour by hour into the reductions, and their cache writer, through an
// injected fetcher serving small GRIB2 subsets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "core/interrupt.hpp"
#include "corvane_test/stop_after.hpp"
#include "products/publication/sha256_lanes.hpp"
#include "products/windowed/windowed_stream.hpp"
#include "windowed_hour_fixtures.hpp"

// A named namespace: the lane tests build as one unity source, and the other windowed tests have
// helpers of the fixture's names.
namespace corvane_products::windowed::hour_fixtures::stream_test {

// ------------------------------------------------------------------------------------- planning

TEST(WindowedStream, SameRecordsAndCacheFilesAsTheLoadersAndWriteTroubleReported) {
  TempDir folder;
  HourFetcher fake(fixture("eta_apcp_t_rh.grib2"));
  WindowedHourSets sets;
  for (std::uint16_t h = 1; h <= 24; ++h) sets.snapshot.insert(h);
  sets.uh = {23, 24};  // the fixture holds no UH: those hours fail, and are not stored
  const std::array<HrrrWindowedProduct, 2> products{HrrrWindowedProduct::Temp2m0to24hRange,
                                                    HrrrWindowedProduct::Uh25km3h};
  const auto whole_request = request_for(folder.path() / "whole", true, 24);
  const auto whole_set = load(whole_request, sets, fake);
  const auto snapshot = load_surface_snapshot_hours_from_plan(&whole_set, whole_request, sets.snapshot);
  const ApcpDecodeMap none;
  const auto grid = [&] {
    const auto& t = *snapshot.decodes.at(1)->temperature_2m;
    std::vector<float> lat(t.size(), 40.0f), lon(t.size(), -100.0f);
    return *corvane_core::LatLonGrid::create(93, 65, std::move(lat), std::move(lon));
  }();
  // The 2 m temperature range worked out plainly from the loaders' records; the UH product fails at
  // F022, an hour no kind loads.
  std::vector<float> range(grid.nx() * grid.ny());
  for (std::size_t k = 0; k < range.size(); ++k) {
    double hi = std::numeric_limits<double>::quiet_NaN(), lo = hi;
    for (std::uint16_t h = 1; h <= 24; ++h) {
      const double c = snapshot.decodes.at(h)->temperature_2m->at(k) - 273.15;
      if (std::isnan(c)) continue;
      if (std::isnan(hi) || c > hi) hi = c;
      if (std::isnan(lo) || c < lo) lo = c;
    }
    range[k] = static_cast<float>(hi - lo);
  }

  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable cache" : "cache root is a file");
    const fs::path root = folder.path() / (writable ? "streamed" : "blocked");
    if (!writable) write_bytes(root, Bytes{1});
    const auto request = request_for(root, true, 24);
    const auto set = load(request, sets, fake);
    WindowedReduction reduction(products, 24, grid, none);
    WindowedStreamPlan plan;
    plan.set = &set;
    plan.hours = sets;
    const auto streamed = stream_windowed_hours(request, plan, reduction);
    const auto out = reduction.finish();
    ASSERT_EQ(out.products.size(), 1u);
    EXPECT_EQ(out.products[0].computed.field.values, range);
    ASSERT_EQ(out.blockers.size(), 1u);
    EXPECT_EQ(out.blockers[0].reason, "missing native UH fetch for F022");
    EXPECT_EQ(streamed.snapshot.hour_fetches.size(), 24u);
    EXPECT_EQ(streamed.uh.hour_fetches.size(), 2u);
    EXPECT_TRUE(streamed.uh.cache_notes.empty());
    if (writable) {
      EXPECT_TRUE(streamed.snapshot.cache_notes.empty());
      for (const std::uint16_t h : sets.snapshot) {
        EXPECT_EQ(read_bytes(cache_file(set, request, h, "windowed_surface_snapshot")),
                  read_bytes(cache_file(whole_set, whole_request, h, "windowed_surface_snapshot")))
            << h;
      }
    } else {
      // Every hour's write failed, and each says so.
      EXPECT_EQ(streamed.snapshot.cache_notes.size(), 24u);
    }
  }
}

// The cache files under `root` by path, with their bytes.
std::map<fs::path, Bytes> cache_files_under(const fs::path& root) {
  std::map<fs::path, Bytes> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root)] = read_bytes(entry.path());
  return out;
}

// A Ctrl-C while the hours are streamed (asked per hour, per decode and per chunk of a fold, on the
// calling thread): the stream stops part-way with the interrupt, the cache holds only whole files (each
// as the uninterrupted stream writes it, no temporary beside them), and the stream run again ends with
// the uninterrupted cache and product.
TEST(WindowedStream, ACtrlCStopsTheHoursAndLeavesOnlyWholeCacheFiles) {
  TempDir folder;
  HourFetcher fake(fixture("eta_apcp_t_rh.grib2"));
  WindowedHourSets sets;
  for (std::uint16_t h = 1; h <= 24; ++h) sets.snapshot.insert(h);
  const std::array<HrrrWindowedProduct, 1> products{HrrrWindowedProduct::Temp2m0to24hRange};
  const ApcpDecodeMap none;
  const auto stream = [&](const fs::path& root) {
    const auto request = request_for(root, true, 24);
    const auto set = load(request, sets, fake);
    const auto first = load_surface_snapshot_hours_from_plan(&set, request, {1});
    const auto& t = *first.decodes.at(1)->temperature_2m;
    std::vector<float> lat(t.size(), 40.0f), lon(t.size(), -100.0f);
    const auto grid = *corvane_core::LatLonGrid::create(93, 65, std::move(lat), std::move(lon));
    WindowedReduction reduction(products, 24, grid, none);
    WindowedStreamPlan plan;
    plan.set = &set;
    plan.hours = sets;
    (void)stream_windowed_hours(request, plan, reduction);
    return reduction.finish();
  };
  const auto whole = stream(folder.path() / "whole");
  ASSERT_EQ(whole.products.size(), 1u);
  const auto whole_cache = cache_files_under(folder.path() / "whole");

  const fs::path root = folder.path() / "cut";
  fs::create_directories(root);
  // Only the stream's asks are counted: the cache folder and the first hour's load are made first.
  {
    corvane_test::StopAfter stop(6);
    EXPECT_THROW((void)stream(root), corvane_core::Interrupted);
    EXPECT_EQ(stop.asks(), 6u);
  }
  const auto cut = cache_files_under(root);
  std::size_t hour_files = 0;
  for (const auto& [name, bytes] : cut) {
    SCOPED_TRACE(name.string());
    ASSERT_TRUE(whole_cache.contains(name)) << "not a file of the whole stream (a temporary?)";
    EXPECT_TRUE(bytes == whole_cache.at(name));
    if (name.string().find("windowed_surface_snapshot") != std::string::npos) ++hour_files;
  }
  EXPECT_LT(hour_files, 24u);

  const auto again = stream(root);
  ASSERT_EQ(again.products.size(), 1u);
  EXPECT_EQ(again.products[0].computed.field.values, whole.products[0].computed.field.values);
  EXPECT_TRUE(cache_files_under(root) == whole_cache);
}

// The descriptors this process holds open.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}


// A grid of the fixture's size (93 x 65, its first hour's 2 m temperature) for a reduction.
template <class Set, class Request>
corvane_core::LatLonGrid grid_of_first_hour(const Set& set, const Request& request) {
  const auto first = load_surface_snapshot_hours_from_plan(&set, request, {1});
  const auto& t = *first.decodes.at(1)->temperature_2m;
  std::vector<float> lat(t.size(), 40.0f), lon(t.size(), -100.0f);
  return *corvane_core::LatLonGrid::create(93, 65, std::move(lat), std::move(lon));
}

// A Ctrl-C at each of the stream's asks in turn, over a warm cache whose files are hashed ahead a
// group of hours at a time, several groups started before the first hour is loaded. The files of the
// last hours are longer ones (current envelopes whose payloads are no records: a load sets such a
// file aside and decodes its hour afresh), so their group is still hashing when most stops come.
// Whatever the groups were doing, the stream waits for them before their files go: every stopped
// stream leaves no descriptor open (and, under the sanitizers, writes into nothing freed), and the
// stream let run to its end makes the whole product.
TEST(WindowedStream, AStopAtAnyAskLeavesNoGroupHashedAheadBehind) {
  TempDir folder;
  HourFetcher fake(fixture("eta_apcp_t_rh.grib2"));
  WindowedHourSets sets;
  for (std::uint16_t h = 1; h <= 24; ++h) sets.snapshot.insert(h);
  const std::array<HrrrWindowedProduct, 1> products{HrrrWindowedProduct::Temp2m0to24hRange};
  const auto request = request_for(folder.path() / "cache", true, 24);
  const auto set = load(request, sets, fake);
  const ApcpDecodeMap none;
  const auto grid = grid_of_first_hour(set, request);
  const auto run = [&] {
    WindowedReduction reduction(products, 24, grid, none);
    WindowedStreamPlan plan;
    plan.set = &set;
    plan.hours = sets;
    plan.prehash_settled = std::chrono::nanoseconds(0);
    (void)stream_windowed_hours(request, plan, reduction);
    auto out = reduction.finish();
    return out.products.empty() ? std::vector<float>{} : out.products[0].computed.field.values;
  };
  const auto whole = run();  // the cache written
  ASSERT_FALSE(whole.empty());
  const auto file = [&](std::uint16_t h) { return cache_file(set, request, h, "windowed_surface_snapshot"); };
  // Hashed in one round of the lanes (a megabyte each): a group stopped while it hashes them ends
  // that round with every digest.
  const Bytes long_payload(std::size_t{960} << 10);
  // A digest remembered from an earlier stream would spare the groups their hashing: every file is
  // given a new change time before each stream, so the groups hash all of them, every time. (A file
  // set aside by a stream stopped before it stored the hour again is missing.)
  const auto touch_cache = [&] {
    std::error_code missing;
    for (const std::uint16_t h : sets.snapshot)
      fs::last_write_time(file(h), fs::file_time_type::clock::now(), missing);
  };

  // Four threads: three groups of eight hours, all started ahead; one: two groups of twelve, each
  // hashed once its first hour is reached.
  for (const int threads : {4, 1}) {
    SCOPED_TRACE(threads);
    const std::array<std::span<const std::uint8_t>, 1> pieces{long_payload};
    for (std::uint16_t h = 17; h <= 24; ++h) ASSERT_TRUE(store_cache_pieces(file(h), pieces));
    tbb::task_arena arena(threads);
    std::size_t stopped = 0;
    for (std::size_t ask = 1;; ++ask) {
      SCOPED_TRACE(ask);
      ASSERT_LT(ask, 10000u) << "the stream never ran to its end";
      touch_cache();
      const std::size_t descriptors = open_descriptors();
      std::optional<std::vector<float>> ended;
      {
        corvane_test::StopAfter stop(ask);
        try {
          ended = arena.execute(run);
        } catch (const corvane_core::Interrupted&) {
        }
      }
      EXPECT_EQ(open_descriptors(), descriptors);
      if (ended) {
        EXPECT_EQ(*ended, whole);
        break;
      }
      ++stopped;
    }
    EXPECT_GE(stopped, sets.snapshot.size());  // at least the ask before each hour
  }
}

// A warm cache whose files were changed behind the system's back: a value of one hour's payload, the
// digest text of another, a third hour's file copied over a fourth's. The files are hashed ahead of
// their loads: each changed file is set aside for its reason and its hour decoded afresh and stored
// again, so the product and the cache end as if nothing had happened.
TEST(WindowedStream, ChangedCacheFilesAreSetAsideAndTheirHoursDecodedAfresh) {
  TempDir folder;
  HourFetcher fake(fixture("eta_apcp_t_rh.grib2"));
  WindowedHourSets sets;
  for (std::uint16_t h = 1; h <= 24; ++h) sets.snapshot.insert(h);
  const std::array<HrrrWindowedProduct, 1> products{HrrrWindowedProduct::Temp2m0to24hRange};
  const auto request = request_for(folder.path() / "cache", true, 24);
  const auto set = load(request, sets, fake);
  const ApcpDecodeMap none;
  int decoding_calls = 0;  // calls that decoded an hour afresh, as the stream told its caller
  const auto run = [&] {
    const auto grid = grid_of_first_hour(set, request);
    WindowedReduction reduction(products, 24, grid, none);  // which holds the grid by reference
    WindowedStreamPlan plan;
    plan.set = &set;
    plan.hours = sets;
    plan.prehash_settled = std::chrono::nanoseconds(0);  // the files were written just before
    plan.before_first_decode = [&] { ++decoding_calls; };
    const auto streamed = stream_windowed_hours(request, plan, reduction);
    EXPECT_TRUE(streamed.snapshot.cache_notes.empty());
    auto out = reduction.finish();
    EXPECT_EQ(out.products.size(), 1u);
    return out.products.empty() ? std::vector<float>{} : out.products[0].computed.field.values;
  };
  const auto first = run();  // every hour decoded and stored
  EXPECT_EQ(decoding_calls, 1);
  EXPECT_EQ(run(), first);  // every hour read from the cache
  EXPECT_EQ(decoding_calls, 1);
  std::map<std::uint16_t, Bytes> stored;
  for (const std::uint16_t h : sets.snapshot)
    stored[h] = read_bytes(cache_file(set, request, h, "windowed_surface_snapshot"));

  const auto file = [&](std::uint16_t h) { return cache_file(set, request, h, "windowed_surface_snapshot"); };
  // On one thread the hours' files are hashed in larger groups than where other threads hash ahead.
  for (const int threads : {tbb::task_arena::automatic, 1}) {
    SCOPED_TRACE(threads);
    Bytes changed = stored[3];
    changed[changed.size() - 3] ^= 0x40;  // a value of the last list
    write_bytes(file(3), changed);
    changed = stored[5];
    changed[20] = changed[20] == 'a' ? 'b' : 'a';  // the digest text
    write_bytes(file(5), changed);
    write_bytes(file(8), stored[7]);

    tbb::task_arena arena(threads);
    decoding_calls = 0;
    EXPECT_EQ(arena.execute(run), first);
    EXPECT_EQ(decoding_calls, 1);
    const std::map<std::uint16_t, std::string> reasons{
        {3, "payload_attestation_mismatch"}, {5, "payload_attestation_mismatch"}, {8, "identity_mismatch"}};
    for (const std::uint16_t h : sets.snapshot) {
      SCOPED_TRACE(h);
      EXPECT_EQ(read_bytes(file(h)), stored[h]);
      std::vector<fs::path> aside;
      for (const auto& entry : fs::directory_iterator(file(h).parent_path())) {
        if (entry.path().filename().string().find(".corrupt-") != std::string::npos) aside.push_back(entry.path());
      }
      if (const auto it = reasons.find(h); it != reasons.end()) {
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].filename().string().rfind("windowed_surface_snapshot.bin.corrupt-" + it->second + "-", 0),
                  0u)
            << aside[0];
      } else {
        EXPECT_TRUE(aside.empty());
      }
      for (const auto& path : aside) fs::remove(path);
    }
  }
}

TEST(WindowedStream, WriterQueueIsBoundedAndItsFailuresKept) {
  WindowedCacheWriter writer(2);
  std::atomic<int> submitted = 0, finished = 0, most = 0;
  for (std::uint16_t h = 1; h <= 12; ++h) {
    writer.submit(WindowedFamily::Surface2m, h, [&, h]() -> std::optional<std::string> {
      most = std::max(most.load(), submitted.load() - finished.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++finished;
      if (h == 5) return std::string("disk full");
      if (h == 7) throw std::runtime_error("boom");
      return std::nullopt;
    });
    ++submitted;
  }
  const auto failures = writer.finish();
  EXPECT_EQ(finished.load(), 12);
  EXPECT_LE(most.load(), 2);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].hour, 5);
  EXPECT_EQ(failures[0].text, "disk full");
  EXPECT_EQ(failures[1].hour, 7);
  EXPECT_EQ(failures[1].text, "cache write failed: boom");
  EXPECT_TRUE(writer.finish().empty());  // joined once; a second finish is harmless
}

// A burst of records of different lengths and piece boundaries, more than the lanes hold at once, on
// every kernel this processor runs: each file is the one store_cache_pieces writes for the same payload,
// a record whose folder cannot be made fails alone with store_cache_pieces' text, the records held stay
// within the capacity and every record is released by the end.
TEST(WindowedStream, WriterRecordsAreTheFilesOfTheirPayloadsAndAFailedWriteStaysItsOwn) {
  TempDir folder;
  const fs::path blocked = folder.path() / "blocked";
  write_bytes(blocked, Bytes{1});  // a file where the record's folder would be
  // Lengths around the block and padding edges, and longer ones that run on after shorter ones end.
  const std::vector<std::size_t> lengths{0,    1,           55,     56, 64,      119,       120,
                                         4096, 70001,       250000, 3,  1000003, 64 * 1024, 200,
                                         999,  131072 + 17, 500,    77, 300000,  9};
  const std::size_t failing = 6;
  std::vector<Bytes> payloads;
  std::uint32_t x = 12345;
  for (const std::size_t n : lengths) {
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    payloads.push_back(std::move(bytes));
  }
  // Split at uneven places, an empty piece among them, so blocks straddle pieces.
  const auto pieces_of = [](const Bytes& bytes) {
    std::vector<std::span<const std::uint8_t>> out;
    const std::span<const std::uint8_t> all(bytes);
    const std::size_t a = all.size() / 3, b = all.size() - all.size() / 7;
    out.push_back(all.subspan(0, a));
    out.push_back(all.subspan(a, 0));
    out.push_back(all.subspan(a, b - a));
    out.push_back(all.subspan(b));
    return out;
  };
  const auto name = [](std::size_t i) { return fmt::format("r{}.bin", i); };
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (i == failing) continue;
    ASSERT_TRUE(store_cache_pieces(folder.path() / "expected" / name(i), pieces_of(payloads[i])));
  }
  const auto refused = store_cache_pieces(blocked / name(failing), pieces_of(payloads[failing]));
  ASSERT_FALSE(refused);

  // Every kernel with a writer of its own beside the hashing thread; the processor's with two writers
  // sharing a larger queue.
  struct Setting {
    std::optional<Sha256LaneKernel> kernel;
    std::size_t capacity, threads;
  };
  std::vector<Setting> settings{{std::nullopt, 6, 2}};
  for (const auto kernel : {Sha256LaneKernel::Libcrypto, Sha256LaneKernel::Avx2, Sha256LaneKernel::Avx512,
                            Sha256LaneKernel::Avx512x16})
    if (sha256_lane_kernel_available(kernel)) settings.push_back({kernel, 3, 1});
  for (const auto& [kernel, capacity, threads] : settings) {
    const int kernel_id = kernel ? static_cast<int>(*kernel) : -1;
    SCOPED_TRACE(fmt::format("kernel {} capacity {} writers {}", kernel_id, capacity, threads));
    force_sha256_lane_kernel_for_testing(kernel);
    const fs::path out = folder.path() / fmt::format("out-{}-{}-{}", kernel_id, capacity, threads);
    std::atomic<int> live = 0, most = 0;
    struct Held {
      std::atomic<int>& live;
      ~Held() { --live; }
    };
    std::vector<std::weak_ptr<const void>> owners;
    {
      WindowedCacheWriter writer(capacity, threads);
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        auto held = std::make_shared<const Held>(live);
        most = std::max(most.load(), ++live);
        owners.push_back(held);
        const fs::path path = (i == failing ? blocked : out) / name(i);
        writer.submit(WindowedFamily::Wind10m, static_cast<std::uint16_t>(i),
                      WindowedCacheWriter::Record{path, pieces_of(payloads[i]), std::move(held)});
      }
      const auto failures = writer.finish();
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].family, WindowedFamily::Wind10m);
      EXPECT_EQ(failures[0].hour, failing);
      EXPECT_EQ(failures[0].text, refused.error().message());
    }
    force_sha256_lane_kernel_for_testing(std::nullopt);
    EXPECT_LE(most.load(), static_cast<int>(capacity) + 1);  // those held, and the one being submitted
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(owners[i].expired());
      if (i == failing) continue;
      EXPECT_EQ(read_bytes(out / name(i)), read_bytes(folder.path() / "expected" / name(i)));
    }
  }
}

}  // namespace corvane_products::windowed::hour_fixtures::stream_test
