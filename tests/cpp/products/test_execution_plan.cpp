/*
 * Follows weather data from bundle requirements to decoded fields. A builder merges requirements
 * into bundles and fetch keys, each key is fetched through an injected fake fetcher, and the
 * returned bytes are decoded into surface and pressure maps, with failures recorded per key or per
 * bundle. The fake supplies fixture bytes, an error or an exception and records the thread and
 * times of each call, which lets the tests see how fetches are spread over threads. Other tests
 * cover the decoded-record cache, single-family fetches and heights above ground computed from a
 * surface and pressure pair.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "corvane_test/files.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/runtime/execution_plan.hpp"
#include "products/runtime/family_fetch.hpp"
#include "products/runtime/heavy_volume.hpp"
#include "products/runtime/plan_load.hpp"
#include "products/runtime/pressure_decode.hpp"

namespace corvane_products {
namespace {

namespace fs = std::filesystem;
using B = CanonicalBundleDescriptor;
using corvane_io::CachedFetchResult;
using corvane_io::FetchRequest;
using corvane_io::IoError;
using corvane_test::TempDir;

fs::path plan_fixtures() {
  return fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products";
}
// A file that cannot be opened gives an empty vector, not an error, so a wrong path shows up later
// as a decode failure.
std::vector<std::uint8_t> read_plan_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

CycleSpec cycle() {
  return *CycleSpec::create("20240101", 0);
}

// Without a product, the builder fills in the one the model uses for that bundle, such as sfc for
// an HRRR surface bundle.
BundleRequirement req(B bundle, std::uint16_t hour = 0, std::optional<std::string> product = std::nullopt) {
  return {std::move(product), hour, bundle};
}

// ------------------------------------------------------------------------------------------ plans

TEST(ExecutionPlan, MergesRequirementsIntoBundlesAndKeys) {
  {
    ExecutionPlanBuilder b(ModelId::Hrrr, cycle(), 0, SourceId::Aws);
    auto a = b.require_with_logical_family(req(B::SurfaceAnalysis), std::string("one"));
    // Only the family differs, so the second call returns the same bundle; the plan then has one
    // bundle with two aliases and one file to fetch.
    auto c = b.require_with_logical_family(req(B::SurfaceAnalysis), std::string("two"));
    EXPECT_EQ(a, c);
    EXPECT_EQ(a.product, "sfc");
    auto plan = std::move(b).build();
    ASSERT_EQ(plan.bundles.size(), 1u);
    EXPECT_EQ(plan.bundles[0].aliases.size(), 2u);
    EXPECT_EQ(plan.fetch_keys().size(), 1u);
  }
  {
    ExecutionPlanBuilder b(ModelId::Gfs, cycle(), 0, SourceId::Aws);
    // Both bundles come from the same product, so two bundles share one fetch key. Pressure is
    // required first but surface comes out first: bundles are sorted, not kept in call order.
    b.require_with_logical_family(req(B::PressureAnalysis), std::nullopt);
    b.require_with_logical_family(req(B::SurfaceAnalysis), std::nullopt);
    b.require_with_logical_family(req(B::SurfaceAnalysis, 0, "pgrb2.0p25"), std::nullopt);
    auto plan = std::move(b).build();
    ASSERT_EQ(plan.bundles.size(), 2u);
    EXPECT_EQ(plan.bundles[0].id.descriptor, B::SurfaceAnalysis);
    // Explicit default product and no product: two aliases.
    EXPECT_EQ(plan.bundles[0].aliases.size(), 2u);
    ASSERT_EQ(plan.fetch_keys().size(), 1u);
    EXPECT_EQ(plan.fetch_keys()[0].product, "pgrb2.0p25");
  }
  {
    ExecutionPlanBuilder b(ModelId::Hrrr, cycle(), 0, SourceId::Aws);
    // Four calls leave three aliases. The two calls for f merge, because b, a, b is reduced to the
    // sorted, unrepeated a, b that the second call passes.
    b.require_with_logical_family_and_patterns(req(B::SurfaceAnalysis), "f", {"b", "a", "b"});
    b.require_with_logical_family_and_patterns(req(B::SurfaceAnalysis), "f", {"a", "b"});
    b.require_with_logical_family_and_patterns(req(B::SurfaceAnalysis), "b", {"x"});
    b.require_with_logical_family_and_patterns(req(B::SurfaceAnalysis), "a", {"y"});
    auto plan = std::move(b).build();
    ASSERT_EQ(plan.bundles.size(), 1u);
    EXPECT_EQ(plan.bundles[0].aliases.size(), 3u);
    // Aliases in family order: "a" first.
    EXPECT_EQ(plan.bundles[0].aliases.begin()->variable_patterns, (std::vector<std::string>{"y"}));
    EXPECT_EQ(std::next(plan.bundles[0].aliases.begin(), 2)->variable_patterns,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(plan.bundles[0].planned_family_slugs(), (std::vector<std::string>{"a", "b", "f"}));
  }
  {
    ExecutionPlanBuilder b(ModelId::Hrrr, cycle(), 0, SourceId::Aws);
    // Hours are required as 6 then 3 and come out as 3 then 6. Each hour is a separate bundle, and
    // with no family named the slug list is empty.
    b.require_with_logical_family(req(B::SurfaceAnalysis, 6), std::nullopt);
    b.require_with_logical_family(req(B::SurfaceAnalysis, 3), std::nullopt);
    auto plan = std::move(b).build();
    ASSERT_EQ(plan.bundles.size(), 2u);
    EXPECT_EQ(plan.bundles[0].id.forecast_hour, 3);
    EXPECT_TRUE(plan.bundles[0].planned_family_slugs().empty());
    EXPECT_EQ(plan.fetch_keys()[0].forecast_hour, 3);
  }
  EXPECT_TRUE(ExecutionPlanBuilder(ModelId::Hrrr, cycle(), 0, SourceId::Aws).build().fetch_keys().empty());
}

// ------------------------------------------------------------------------------- injected fetcher

struct Call {
  // start is taken on entry and end after the pause and any hold, both on the steady clock, so
  // calls on different threads can be compared.
  FetchRequest request;
  std::thread::id thread;
  std::chrono::steady_clock::time_point start, end;
};

// Stands in for the download. The fetcher captures this object by address, so the object must
// outlive each PlanLoadOptions that holds it. Calls may run on several threads at once: the
// counters are atomic and calls_ is guarded by mutex_, but the wave settings and the two failure
// switches are plain members that must be set before a fetch starts.
class FakeFetcher {
 public:
  explicit FakeFetcher(std::vector<std::uint8_t> bytes = {}, std::chrono::milliseconds pause = {})
      : bytes_(std::move(bytes)), pause_(pause) {}

  PlanFetcher fetcher() {
    return [this](const FetchRequest& request, const fs::path&,
                  bool) -> std::expected<CachedFetchResult, IoError> {
      Call call{request, std::this_thread::get_id(), std::chrono::steady_clock::now(), {}};
      const int started = ++started_;
      const int now = ++active_;
      int seen = peak_.load();
      // Raises peak_ to now unless another thread already stored more. A failed exchange reloads
      // seen, so the loop ends once the stored peak is at least now.
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(pause_);
      // Stay active until the whole wave this call belongs to has started (or a generous time has
      // passed), so the measured peak shows the intended concurrency even on a loaded machine.
      if (wave_ > 0) {
        // With waves of 3 out of 7, the fifth call gives (5 - 1) / 3 * 3 = 3, so it waits until 3
        // + 3 = 6 calls have started. For the seventh the wave starts at 6 and min(3, 7 - 6) = 1,
        // so it does not wait.
        const int wave_start = (started - 1) / wave_ * wave_;
        const int target = std::min(wave_, total_ - wave_start);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (started_.load() < wave_start + target && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      --active_;
      call.end = std::chrono::steady_clock::now();
      {
        // Recorded before the failure switches are looked at, so failed calls are counted too.
        // Entries are in order of completion, not of start.
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
      }
      if (throw_for_ && request.request.product == *throw_for_) throw std::runtime_error("boom");
      if (fail_with_) return std::unexpected(IoError(corvane_io::io_error::Download{*fail_with_}));
      CachedFetchResult result;
      result.result.bytes = bytes_;
      result.result.resolved_url = "https://example.invalid/file";
      result.result.resolved_source = request.source_override.value_or(SourceId::Aws);
      return result;
    };
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int peak() const { return peak_; }
  // Calls come in waves of `wave` out of `total`; each call is held until its wave has started.
  void hold_waves(int wave, int total) {
    // started_ is never reset, so a fake with a wave setting serves a single plan fetch. A wave of
    // 0, the default, switches the hold off.
    wave_ = wave;
    total_ = total;
  }
  // Throws for the one matching product only, whereas fail_with_ makes each call return a download
  // error.
  std::optional<std::string> throw_for_;
  std::optional<std::string> fail_with_;

 private:
  std::vector<std::uint8_t> bytes_;
  std::chrono::milliseconds pause_;
  std::atomic<int> active_{0};
  std::atomic<int> started_{0};
  int wave_ = 0;
  int total_ = 0;
  std::atomic<int> peak_{0};
  std::mutex mutex_;
  std::vector<Call> calls_;
};

ExecutionPlan seven_products(SourceId source) {
  ExecutionPlanBuilder b(ModelId::Gfs, cycle(), 0, source);
  // Distinct products give seven fetch keys. The names p0 to p6 sort in number order, which the
  // wave checks rely on.
  for (int i = 0; i < 7; ++i)
    b.require_with_logical_family(req(B::NativeAnalysis, 0, "p" + std::to_string(i)), std::nullopt);
  return std::move(b).build();
}

TEST(PlanFetch, NomadsFetchesInWavesOfThreeOtherSourcesAllAtOnce) {
  for (const auto source : {SourceId::Nomads, SourceId::Aws}) {
    FakeFetcher fake({}, std::chrono::milliseconds(10));
    // If fewer calls than expected ran together, each would wait out the five seconds and the peak
    // would stay too low, so the test fails rather than hangs.
    fake.hold_waves(source == SourceId::Nomads ? 3 : 7, 7);
    PlanLoadOptions options{fs::temp_directory_path(), false, std::nullopt, fake.fetcher()};
    auto set = fetch_execution_plan(seven_products(source), options);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->fetched.size(), 7u);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 7u);
    // Calls are stored as they finish; sorting by product restores key order, so positions 0-2,
    // 3-5 and 6 are the three waves.
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) {
      return a.request.request.product < b.request.request.product;
    });
    if (source == SourceId::Nomads) {
      EXPECT_EQ(fake.peak(), 3);
      // Each wave starts after every call of the previous wave has ended.
      for (std::size_t wave = 1; wave * 3 < 7; ++wave) {
        // Wave 1 compares calls 3 to 5 with the latest end among 0 to 2, and wave 2 compares call
        // 6 with the latest end among 3 to 5.
        auto latest_end = calls[wave * 3 - 3].end;
        for (std::size_t i = wave * 3 - 3; i < wave * 3; ++i) latest_end = std::max(latest_end, calls[i].end);
        for (std::size_t i = wave * 3; i < std::min<std::size_t>(7, wave * 3 + 3); ++i)
          EXPECT_GE(calls[i].start, latest_end) << i;
      }
      for (const auto& c : calls) EXPECT_TRUE(c.request.variable_patterns.empty());
    } else {
      EXPECT_EQ(fake.peak(), 7);
    }
    for (const auto& c : calls) EXPECT_NE(c.thread, std::this_thread::get_id());
  }
}

TEST(PlanFetch, OneKeyInlineNoKeyNoThread) {
  FakeFetcher fake;
  PlanLoadOptions options{fs::temp_directory_path(), false, std::nullopt, fake.fetcher()};
  ExecutionPlanBuilder b(ModelId::Gfs, cycle(), 0, SourceId::Aws);
  b.require_with_logical_family(req(B::NativeAnalysis), std::nullopt);
  auto one = fetch_execution_plan(std::move(b).build(), options);
  ASSERT_TRUE(one);
  ASSERT_EQ(fake.calls().size(), 1u);
  // A single key needs no worker, so the fetcher runs on the calling thread.
  EXPECT_EQ(fake.calls()[0].thread, std::this_thread::get_id());

  // An empty plan is a success with empty maps; the call count staying at 1 shows that the fetcher
  // was not called for it.
  auto none =
      load_execution_plan(ExecutionPlanBuilder(ModelId::Gfs, cycle(), 0, SourceId::Aws).build(), options);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->fetched.empty() && none->fetch_failures.empty());
  EXPECT_EQ(none->fetch_ms_total, 0u);
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(PlanFetch, ForecastHourLimitsAndWorkerFaultsStayPerKey) {
  struct Case {
    ModelId model;
    std::uint16_t hour;
    bool refused;
  };
  // The highest hour depends on the model: 999 passes for GFS and 1000 does not, while AIFS goes
  // up to 43848. A refused hour does not reach the fetcher.
  for (const Case& c : {Case{ModelId::Gfs, 999, false}, Case{ModelId::Gfs, 1000, true},
                        Case{ModelId::Aifs, 43848, false}, Case{ModelId::Aifs, 43849, true}}) {
    FakeFetcher fake;
    PlanLoadOptions options{fs::temp_directory_path(), false, std::nullopt, fake.fetcher()};
    ExecutionPlanBuilder b(c.model, cycle(), c.hour, SourceId::Aws);
    b.require_with_logical_family(req(B::NativeAnalysis, c.hour), std::nullopt);
    auto set = fetch_execution_plan(std::move(b).build(), options);
    ASSERT_TRUE(set);
    EXPECT_EQ(fake.calls().size(), c.refused ? 0u : 1u) << c.hour;
    if (c.refused) {
      ASSERT_EQ(set->fetch_failures.size(), 1u);
      EXPECT_EQ(set->fetch_failures.begin()->second, "invalid forecast hour " + std::to_string(c.hour));
    }
  }

  FakeFetcher fake;
  // With two keys the exception is thrown on a worker thread. It becomes a fixed text for p1
  // alone, without the exception's own message, and p0 is still fetched.
  fake.throw_for_ = "p1";
  PlanLoadOptions options{fs::temp_directory_path(), false, std::nullopt, fake.fetcher()};
  ExecutionPlanBuilder b(ModelId::Gfs, cycle(), 0, SourceId::Aws);
  b.require_with_logical_family(req(B::NativeAnalysis, 0, "p0"), std::nullopt);
  b.require_with_logical_family(req(B::NativeAnalysis, 0, "p1"), std::nullopt);
  auto set = fetch_execution_plan(std::move(b).build(), options);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->fetch_failures.size(), 1u);
  EXPECT_EQ(set->fetch_failures.begin()->first.product, "p1");
  EXPECT_EQ(set->fetch_failures.begin()->second, "planner fetch worker panicked");
  EXPECT_EQ(set->fetched.size(), 1u);
}

TEST(PlanFetch, RequestPatternsOfSharedKeys) {
  const std::vector<std::string> surface = {
      "PRES:surface",           "HGT:surface",           "GP:surface",
      "TMP:2 m above ground",   "SPFH:2 m above ground", "UGRD:10 m above ground",
      "VGRD:10 m above ground", "DPT:2 m above ground",  "RH:2 m above ground"};
  {
    ExecutionPlanBuilder b(ModelId::Gfs, cycle(), 0, SourceId::Aws);
    b.require_with_logical_family(req(B::PressureAnalysis), std::nullopt);
    b.require_with_logical_family(req(B::SurfaceAnalysis), std::nullopt);
    auto plan = std::move(b).build();
    // One key serves both bundles, so its patterns are the nine for surface followed by the five
    // for pressure. HGT is added although HGT:surface is there, since the two strings differ.
    auto expected = surface;
    for (const char* p : {"HGT", "TMP", "RH", "UGRD", "VGRD"}) expected.push_back(p);
    EXPECT_EQ(plan_fetch_patterns(plan.bundles, plan.fetch_keys()[0]), expected);
    // The same plan from NOMADS asks for the whole file.
    ExecutionPlanBuilder n(ModelId::Gfs, cycle(), 0, SourceId::Nomads);
    n.require_with_logical_family(req(B::SurfaceAnalysis), std::nullopt);
    auto nomads = std::move(n).build();
    EXPECT_TRUE(plan_fetch_patterns(nomads.bundles, nomads.fetch_keys()[0]).empty());
  }
  // A "thermo-native:" family without patterns takes the whole file, whichever bundle holds it.
  for (const auto kind : {B::SurfaceAnalysis, B::PressureAnalysis}) {
    ExecutionPlanBuilder b(ModelId::Gfs, cycle(), 0, SourceId::Aws);
    b.require_with_logical_family(req(B::SurfaceAnalysis), std::string("plain"));
    b.require_with_logical_family(req(B::PressureAnalysis), std::string("plain"));
    b.require_with_logical_family(req(kind), std::string("thermo-native:gfs"));
    auto plan = std::move(b).build();
    EXPECT_TRUE(plan_fetch_patterns(plan.bundles, plan.fetch_keys()[0]).empty());
  }
  // Alias patterns follow the table's, first occurrences kept.
  ExecutionPlanBuilder b(ModelId::Gfs, cycle(), 0, SourceId::Aws);
  // TMP:2 m above ground is already in the table, so only APCP:surface is added, as the tenth
  // pattern.
  b.require_with_logical_family_and_patterns(req(B::SurfaceAnalysis), "x",
                                             {"TMP:2 m above ground", "APCP:surface"});
  auto plan = std::move(b).build();
  auto expected = surface;
  expected.push_back("APCP:surface");
  EXPECT_EQ(plan_fetch_patterns(plan.bundles, plan.fetch_keys()[0]), expected);
}

// ---------------------------------------------------------------------------------- plan decode

ExecutionPlan surface_pressure_plan(SourceId source = SourceId::Aws) {
  // All three bundles name the same product and hour, so the plan has a single fetch key, and a
  // failed fetch hits all of them.
  ExecutionPlanBuilder b(ModelId::Nam, cycle(), 0, source);
  b.require_with_logical_family(req(B::SurfaceAnalysis, 0, "awphys"), std::nullopt);
  b.require_with_logical_family(req(B::PressureAnalysis, 0, "awphys"), std::nullopt);
  b.require_with_logical_family(req(B::NativeAnalysis, 0, "awphys"), std::nullopt);
  return std::move(b).build();
}

std::vector<std::uint8_t> nam_pair_file() {
  auto bytes = read_plan_bytes(plan_fixtures() / "nam_surface.grib2");
  const auto prs = read_plan_bytes(plan_fixtures() / "nam_pressure.grib2");
  // GRIB2 messages are self-contained, so joining two files end to end gives a valid file with the
  // messages of both.
  bytes.insert(bytes.end(), prs.begin(), prs.end());
  return bytes;
}

TEST(PlanDecode, BothBundlesDecodeAndLoadAgainHitsTheCache) {
  TempDir dir;
  FakeFetcher fake(nam_pair_file());
  PlanLoadOptions options{dir.path(), true, std::nullopt, fake.fetcher()};
  auto set = load_execution_plan(surface_pressure_plan(), options);
  ASSERT_TRUE(set);
  // The text after the check is built only when it fails, so begin() is not read on an empty map.
  EXPECT_TRUE(set->bundle_failures.empty()) << set->bundle_failures.begin()->second;
  ASSERT_EQ(set->surface.size(), 1u);
  ASSERT_EQ(set->pressure.size(), 1u);
  EXPECT_FALSE(set->surface.begin()->second.cache_hit);
  EXPECT_EQ(set->pressure.begin()->second.value.pressure_levels_hpa, (std::vector<double>{850, 500, 300}));
  auto pair = set->require_surface_pressure_pair();
  ASSERT_TRUE(pair) << pair.error();

  auto again = load_execution_plan(surface_pressure_plan(), options);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->surface.begin()->second.cache_hit);
  EXPECT_TRUE(again->pressure.begin()->second.cache_hit);
  // The cached record must equal the freshly decoded one, so writing and reading it back loses
  // nothing.
  EXPECT_EQ(again->pressure.begin()->second.value, set->pressure.begin()->second.value);

  // Decoding a loaded set again gives the same maps.
  auto redo = decode_loaded_execution_plan(std::move(*again), options);
  ASSERT_TRUE(redo);
  EXPECT_EQ(redo->surface.size(), 1u);
  EXPECT_EQ(redo->pressure.size(), 1u);
  EXPECT_TRUE(redo->bundle_failures.empty());

  // A fresh directory, so finding it empty at the end shows that a load with caching off writes
  // nothing there.
  TempDir off;
  PlanLoadOptions uncached{off.path(), false, std::nullopt, fake.fetcher()};
  auto plain = load_execution_plan(surface_pressure_plan(), uncached);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->surface.begin()->second.cache_hit);
  EXPECT_TRUE(fs::is_empty(off.path()));
}

TEST(PlanDecode, FailuresStayPerBundle) {
  {
    FakeFetcher fake;
    fake.fail_with_ = "HTTP 404 for the file";
    PlanLoadOptions options{fs::temp_directory_path(), false, std::nullopt, fake.fetcher()};
    auto set = load_execution_plan(surface_pressure_plan(), options);
    ASSERT_TRUE(set);
    // Three, because a file that could not be fetched fails each bundle that needs it, the native
    // one included, with the fetch failure's own text.
    EXPECT_EQ(set->bundle_failures.size(), 3u);
    for (const auto& [id, text] : set->bundle_failures) EXPECT_EQ(text, set->fetch_failures.begin()->second);
    EXPECT_TRUE(set->surface.empty() && set->pressure.empty());
    EXPECT_EQ(set->surface_decode_ms_total + set->pressure_decode_ms_total, 0u);
  }
  {
    // Bytes that are neither GRIB2 nor an archive fail their bundles only.
    FakeFetcher fake({'j', 'u', 'n', 'k'});
    PlanLoadOptions options{fs::temp_directory_path(), false, std::nullopt, fake.fetcher()};
    auto set = load_execution_plan(surface_pressure_plan(), options);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->fetched.size(), 1u);
    // Two, not three: the file was fetched, and only the surface and pressure bundles are decoded
    // from it.
    ASSERT_EQ(set->bundle_failures.size(), 2u);
    EXPECT_EQ(set->bundle_failures.begin()->second, "surface family GRIB had no messages");
    EXPECT_EQ(std::next(set->bundle_failures.begin())->second,
              "pressure family had no isobaric GRIB messages");
  }
  {
    // Surface messages only: the pressure bundle fails, the surface one decodes, native in no map.
    FakeFetcher fake(read_plan_bytes(plan_fixtures() / "nam_surface.grib2"));
    PlanLoadOptions options{fs::temp_directory_path(), false, std::nullopt, fake.fetcher()};
    auto set = load_execution_plan(surface_pressure_plan(), options);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->surface.size(), 1u);
    ASSERT_EQ(set->bundle_failures.size(), 1u);
    EXPECT_EQ(set->bundle_failures.begin()->second, "pressure family had no isobaric GRIB messages");
    EXPECT_EQ(set->bundle_failures.begin()->first.descriptor, B::PressureAnalysis);
  }
  {
    // Pressure messages only: the surface fails and the pressure decode stays unvalidated.
    FakeFetcher fake(read_plan_bytes(plan_fixtures() / "nam_pressure.grib2"));
    PlanLoadOptions options{fs::temp_directory_path(), false, std::nullopt, fake.fetcher()};
    auto set = load_execution_plan(surface_pressure_plan(), options);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->pressure.size(), 1u);
    EXPECT_EQ(set->bundle_failures.size(), 1u);
    auto pair = set->require_surface_pressure_pair();
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().substr(0, 22), "surface bundle failed:");
  }
  {
    FakeFetcher fake(read_plan_bytes(plan_fixtures() / "nam_surface.grib2"));
    PlanLoadOptions options{fs::temp_directory_path(), false, std::nullopt, fake.fetcher()};
    ExecutionPlanBuilder b(ModelId::Gfs, cycle(), 0, SourceId::Aws);
    b.require_with_logical_family(req(B::SurfaceAnalysis), std::nullopt);
    auto set = load_execution_plan(std::move(b).build(), options);
    ASSERT_TRUE(set);
    // Only a surface bundle is planned. The error reports both halves, with the missing pressure
    // bundle named by its forecast hour, f000.
    auto pair = set->require_surface_pressure_pair();
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error(),
              "surface bundle missing decoded payload (fetched=true, decoded=true, fetch_key=pgrb2.0p25); "
              "pressure bundle not planned for f000");
  }
}

TEST(PlanDecode, CacheTroubleNeverFailsABundle) {
  TempDir dir;
  FakeFetcher fake(nam_pair_file());
  PlanLoadOptions options{dir.path(), true, std::nullopt, fake.fetcher()};
  auto plan = surface_pressure_plan();
  // Fetching and decoding are split here because the cache path depends on the fetched request and
  // must be blocked before decoding starts.
  auto set = fetch_execution_plan(plan, options);
  ASSERT_TRUE(set);
  // "decoded" is a file: nothing can be read or written under it.
  const auto decoded =
      decode_cache_path(dir.path(), set->fetched.begin()->second.file.request, "surface").parent_path();
  // The parent must exist first: ofstream creates no directories, and without the blocking file
  // the cache would simply work.
  fs::create_directories(decoded.parent_path());
  std::ofstream(decoded) << "x";
  auto loaded = decode_loaded_execution_plan(std::move(*set), options);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->bundle_failures.empty());
  EXPECT_EQ(loaded->surface.size(), 1u);
  EXPECT_EQ(loaded->pressure.size(), 1u);
  EXPECT_TRUE(loaded->surface.begin()->second.cache_note.has_value());
}

TEST(PlanDecode, KilledLoadsLeaveNoWrongHit) {
  TempDir dir;
  FakeFetcher fake(nam_pair_file());
  PlanLoadOptions options{dir.path(), true, std::nullopt, fake.fetcher()};
  // The reference result is held in memory, so it survives the child deleting the whole directory,
  // the clean folder included.
  auto clean = load_execution_plan(surface_pressure_plan(),
                                   PlanLoadOptions{dir.path() / "clean", true, std::nullopt, fake.fetcher()});
  ASSERT_TRUE(clean);
  // The child is killed about 20, 35 and 50 ms after the fork in the three rounds, so the kill can
  // land at different stages of a load.
  for (int round = 0; round < 3; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        // Clearing the directory makes each pass decode and write its records again; the loop has
        // no exit, so the child ends only by the kill.
        fs::remove_all(dir.path());
        (void)load_execution_plan(surface_pressure_plan(), options);
      }
    }
    ::usleep(20'000 + round * 15'000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Runs on whatever the killed child left behind. A hit and a miss are both accepted, as long
    // as the values match the clean load.
    auto set = load_execution_plan(surface_pressure_plan(), options);
    ASSERT_TRUE(set);
    ASSERT_TRUE(set->bundle_failures.empty());
    std::vector<std::uint8_t> a, b;
    encode_record(set->surface.begin()->second.value, a);
    encode_record(clean->surface.begin()->second.value, b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(set->pressure.begin()->second.value, clean->pressure.begin()->second.value);
  }
}

// -------------------------------------------------------------------------------- family fetches

TEST(FamilyFetch, HoursFactsAndGeometry) {
  TempDir dir;
  FakeFetcher fake(read_plan_bytes(plan_fixtures() / "nam_surface.grib2"));
  const PlannedFamily planned{"awphys", B::SurfaceAnalysis, FamilyKind::Surface};
  // Hour 1000 is past the GFS limit and is refused before the fetcher is called, as in a plan
  // fetch.
  auto refused = fetch_family_file(ModelId::Gfs, cycle(), 1000, std::nullopt, planned, dir.path(), false,
                                   fake.fetcher());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid forecast hour 1000");
  EXPECT_TRUE(fake.calls().empty());
  auto file =
      fetch_family_file(ModelId::Gfs, cycle(), 999, std::nullopt, planned, dir.path(), false, fake.fetcher());
  ASSERT_TRUE(file);
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].request.variable_patterns.size(), 9u);

  const auto info = to_json(runtime_info(*file, planned));
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"planned_bundle", "planned_family", "planned_product",
                                            "resolved_native_product", "fetched_product", "requested_source",
                                            "resolved_source", "resolved_url"}));
  EXPECT_EQ(info["requested_source"], info["resolved_source"]);
  EXPECT_EQ(info["planned_bundle"].get<std::string>(), "surface_analysis");
  EXPECT_EQ(to_json(SharedTiming{}).size(), 10u);

  const ResolvedRun run{cycle(), SourceId::Aws, ModelId::Nam};
  // The first call decodes and stores the record; the second, with the same run and directory,
  // finds it.
  auto first =
      load_surface_geometry_from_latest(run, 0, std::string("awphys"), dir.path(), true, fake.fetcher());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->grid.nx(), 93u);
  EXPECT_EQ(first->grid.ny(), 65u);
  EXPECT_FALSE(first->decoded.cache_hit);
  auto second =
      load_surface_geometry_from_latest(run, 0, std::string("awphys"), dir.path(), true, fake.fetcher());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->decoded.cache_hit);

  auto given = resolve_thermo_pair_run(ModelId::Hrrr, "20240101", true, 6, 0, SourceId::Aws, std::nullopt,
                                       std::nullopt);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->cycle.hour_utc, 6);
  auto bad = resolve_thermo_pair_run(ModelId::Hrrr, "20241301", true, 6, 0, SourceId::Aws, std::nullopt,
                                     std::nullopt);
  EXPECT_FALSE(bad);
}

// --------------------------------------------------------------------------------- heavy volumes

SurfaceFields flat_surface(std::uint64_t nx, std::uint64_t ny, double orog) {
  // Sets only the shape and the ground heights. Other fields keep their defaults, and an nx or ny
  // of 0 leaves the ground empty.
  SurfaceFields s;
  s.nx = nx;
  s.ny = ny;
  s.orog_m.assign(nx * ny, orog);
  return s;
}

TEST(HeavyVolume, HeightsAboveGround) {
  PressureFields p;
  p.pressure_levels_hpa = {1000, 900, 800};
  // Two columns: one rising normally above 100 m ground, one entirely below ground, and equal
  // heights in the first column's top two levels.
  p.gh_m_3d = {150, 50, 400, 20, 400, 30};
  auto volume = prepare_heavy_volume_timed(flat_surface(2, 1, 100), p, true);
  ASSERT_TRUE(volume) << volume.error().message();
  // Heights are stored level by level, so column one is 150, 400, 400 and column two 50, 20, 30.
  // Taking off 100 m gives 50, 300, 300, whose top is lifted to 301 so that each level is at least
  // 1 m above the one below. Column two gives -50, -80, -70, which becomes 0, 1, 2.
  EXPECT_EQ(volume->height_agl_m, (std::vector<double>{50, 0, 300, 1, 301, 2}));
  EXPECT_EQ(volume->pressure_levels_pa, (std::vector<double>{100000, 90000, 80000}));
  EXPECT_EQ(*volume->pressure_3d_pa, (std::vector<double>{100000, 100000, 90000, 90000, 80000, 80000}));
  EXPECT_EQ(volume->pressure_3d_bytes, 48u);
  EXPECT_EQ(volume->shape_nz, 3u);

  // Proxy orography: the least finite height of the column is the ground.
  SurfaceFields proxy = flat_surface(2, 1, 0);
  proxy.orog_is_proxy = true;
  p.gh_m_3d = {150, std::numeric_limits<double>::quiet_NaN(), 100, std::numeric_limits<double>::quiet_NaN(),
               400, std::numeric_limits<double>::quiet_NaN()};
  auto proxied = prepare_heavy_volume_timed(proxy, p, false);
  ASSERT_TRUE(proxied);
  // Column one is 150, 100, 400 with its ground at 100: 50, then 0 lifted to 51, then 300. Column
  // two has no finite height and still gets 0, 1, 2.
  EXPECT_EQ(proxied->height_agl_m, (std::vector<double>{50, 0, 51, 1, 300, 2}));
  EXPECT_FALSE(proxied->pressure_3d_pa);
  EXPECT_EQ(proxied->pressure_3d_bytes, 0u);
  EXPECT_EQ(proxied->broadcast_pressure_ms, 0u);

  // A record's own pressure volume is copied.
  p.pressure_3d_pa = std::vector<double>(6, 5.0);
  EXPECT_EQ(*prepare_heavy_volume_timed(proxy, p, true)->pressure_3d_pa, std::vector<double>(6, 5.0));
}

TEST(HeavyVolume, ShapeErrors) {
  PressureFields p;
  EXPECT_EQ(prepare_heavy_volume_timed(flat_surface(2, 1, 0), p, false).error().message(),
            "length mismatch for nz: expected 1, got 0");
  p.pressure_levels_hpa = {1000, 500};
  p.gh_m_3d = {1, 2, 3};
  // The three heights would not fit this grid either, but the grid shape is checked first.
  EXPECT_EQ(prepare_heavy_volume_timed(flat_surface(0, 4, 0), p, false).error().message(),
            "invalid grid shape: nx=0, ny=4");
  EXPECT_EQ(prepare_heavy_volume_timed(flat_surface(2, 1, 0), p, false).error().message(),
            "length mismatch for gh_m_3d: expected 4, got 3");
  p.gh_m_3d = {1, 2, 3, 4};
  SurfaceFields s = flat_surface(2, 1, 0);
  s.orog_m.pop_back();
  EXPECT_EQ(prepare_heavy_volume_timed(s, p, false).error().message(),
            "length mismatch for orog_m: expected 2, got 1");
}

TEST(HeavyVolume, DecodedNamPairRisesAtLeastOneMetrePerLevel) {
  const auto surface = decode_surface_fields(read_plan_bytes(plan_fixtures() / "nam_surface.grib2"));
  const auto pressure = decode_pressure_with_shape(read_plan_bytes(plan_fixtures() / "nam_pressure.grib2"));
  ASSERT_TRUE(surface && pressure);
  auto volume = prepare_heavy_volume_timed(*surface, pressure->fields, false);
  ASSERT_TRUE(volume);
  const std::size_t n = 93 * 65;
  const auto& gh = pressure->fields.gh_m_3d;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 1; k < 3; ++k) {
      EXPECT_GE(volume->height_agl_m[k * n + j], volume->height_agl_m[(k - 1) * n + j] + 1.0);
      const double raw = gh[k * n + j] - surface->orog_m[j];
      const double below = gh[(k - 1) * n + j] - surface->orog_m[j];
      // Leaves out levels that were clamped or lifted. Where the level below is above ground and
      // the gap is already at least 1 m, the height must be the plain difference, unchanged.
      if (below > 0 && raw >= below + 1.0) {
        EXPECT_DOUBLE_EQ(volume->height_agl_m[k * n + j], raw);
      }
    }
  }
}

}  // namespace
}  // namespace corvane_products
