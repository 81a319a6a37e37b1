// The multi-domain hour runner driven with stand-in lanes, loader, clock and environment: refusals,
// preparation and the shared plan, domain scheduling, lane fan-out, names and run manifests.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <csignal>
#include <latch>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/interrupt.hpp"
#include "corvane_test/stop_after.hpp"
#include "hour_runner_fakes.hpp"
#include "run_record_checks.hpp"
#include "products/hour/orchestrator.hpp"
#include "products/runtime/render_pool.hpp"

namespace hour_test {
namespace {

using WP = windowed::HrrrWindowedProduct;
namespace orch = corvane_products::orchestrator;

std::string error_of(const auto& result) {
  return result ? std::string("<ok>") : result.error().message();
}

nlohmann::json read_json(const fs::path& path) {
  return nlohmann::json::parse(corvane_test::read_file(path));
}

// ---------------------------------------------------------------------------------------------
// Refusals and sorting

TEST_F(HourFixture, RefusedRequestsMakeAndFetchNothing) {
  struct Case {
    std::vector<std::string> domains;
    std::vector<std::string> direct;
    std::vector<std::string> derived_slugs;
    std::vector<WP> windowed_products;
    ModelId model;
    std::string message;
    std::uint8_t cycle = 18;
  };
  const std::string windowed_gate =
      " HRRR supports the full windowed family, while the v0.5 cross-model GRIB path supports qpf_total only";
  const std::vector<Case> cases = {
      {{},
       {"2m_temperature"},
       {},
       {},
       ModelId::Hrrr,
       "multi-domain non-ECAPE hour runner needs at least one domain"},
      {{"conus", "kansas_city", "conus"},
       {"2m_temperature"},
       {},
       {},
       ModelId::Hrrr,
       "duplicate multi-domain slug 'conus'"},
      {{"conus"},
       {},
       {},
       {},
       ModelId::Hrrr,
       "unified non-ECAPE hour runner needs at least one direct recipe, derived recipe, or windowed product"},
      {{"conus"},
       {},
       {"mlecape"},
       {},
       ModelId::Hrrr,
       "derived recipe 'mlecape' is a heavy ECAPE product; use derived_batch or a heavy runner instead of "
       "non_ecape_hour"},
      {{"conus"},
       {},
       {},
       {WP::Qpf6h},
       ModelId::Nam,
       "requested windowed products are not supported by model nam;" + windowed_gate},
      {{"conus"},
       {},
       {},
       {WP::QpfTotal},
       ModelId::Href,
       "requested windowed products are not supported by model href;" + windowed_gate},
      {{".."},
       {"2m_temperature"},
       {},
       {},
       ModelId::Hrrr,
       "domain slug '..' does not name a folder inside the output folder"},
      {{"a/b"},
       {"2m_temperature"},
       {},
       {},
       ModelId::Hrrr,
       "domain slug 'a/b' does not name a folder inside the output folder"},
      {{"conus"}, {"2m_temperature"}, {}, {}, ModelId::Hrrr, "invalid cycle hour 24, expected 0..23", 24},
      {{"conus"}, {"2m_temperature"}, {}, {}, ModelId::Gfs, "invalid cycle hour 24, expected 0..23", 24},
  };
  for (const auto& c : cases) {
    auto r = request(c.domains);
    r.model = c.model;
    r.cycle_utc = c.cycle;
    r.direct_recipe_slugs = c.direct;
    r.derived_recipe_slugs = c.derived_slugs;
    r.windowed_products = c.windowed_products;
    r.out_dir = dir / "refused";
    r.cache_root = dir / "refused-cache";
    r.use_cache = true;
    auto report = ne::run_model_non_ecape_hour_multi_domain(r, services);
    EXPECT_EQ(error_of(report), c.message);
    // Neither folder is made for a refused request.
    EXPECT_FALSE(fs::exists(dir / "refused")) << c.message;
    EXPECT_FALSE(fs::exists(dir / "refused-cache")) << c.message;
  }
  EXPECT_TRUE(plans.empty());
  EXPECT_TRUE(ne::validate_requested_domains(std::vector<DomainSpec>{{"conus"}, {"CONUS"}}).has_value());
}

TEST_F(HourFixture, HrrrOneHourQpfMovesToTheWindowedLane) {
  struct Case {
    ModelId model;
    std::vector<std::string> direct;
    std::vector<WP> windowed_products;
    std::vector<std::string> want_direct;
    std::vector<WP> want_windowed;
  };
  const std::vector<Case> cases = {
      {ModelId::Hrrr, {"1h_qpf"}, {}, {}, {WP::Qpf1h}},
      {ModelId::Hrrr,
       {"1h_qpf", "2m_temperature"},
       {WP::Qpf1h, WP::Qpf6h},
       {"2m_temperature"},
       {WP::Qpf1h, WP::Qpf6h}},
      {ModelId::Hrrr, {"1H-QPF"}, {WP::Qpf6h}, {}, {WP::Qpf6h, WP::Qpf1h}},
      {ModelId::Gfs, {"1h_qpf"}, {}, {"1h_qpf"}, {}},
  };
  for (const auto& c : cases) {
    auto r = request({"conus"});
    r.model = c.model;
    r.direct_recipe_slugs = c.direct;
    r.windowed_products = c.windowed_products;
    const auto sorted = ne::sort_requested_products(r);
    EXPECT_EQ(sorted.direct_recipe_slugs, c.want_direct);
    EXPECT_EQ(sorted.windowed_products, c.want_windowed);
  }
  // Only "1h_qpf" for hrrr passes the empty-request check: the windowed list is not empty.
  auto r = request({"conus"});
  r.direct_recipe_slugs = {"1h_qpf"};
  auto report = ne::run_model_non_ecape_hour_multi_domain(r, services);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->requested.windowed_products, std::vector<WP>{WP::Qpf1h});
  EXPECT_FALSE(report->domains[0].direct.has_value());
  EXPECT_TRUE(plans.empty());  // nothing for the shared plan to load
}

// ---------------------------------------------------------------------------------------------
// Shared domain, plan and loading

TEST(HourPlan, SharedDomainByModel) {
  const std::vector<DomainSpec> domains = {{"kansas_city", -95.5, -93.5, 38.0, 40.0},
                                           {"conus", -127, -66, 23, 51.5}};
  EXPECT_EQ(ne::shared_domain_for(ModelId::Rap, domains),
            (DomainSpec{"conus_source", -127.0, -66.0, 23.0, 51.5}));
  EXPECT_EQ(ne::shared_domain_for(ModelId::Gfs, domains),
            (DomainSpec{"global_source", -180.0, 179.999, -90.0, 90.0}));
  EXPECT_EQ(ne::shared_domain_for(ModelId::HrrrAk, domains),
            (DomainSpec{"alaska_source", -180.0, -100.0, 40.0, 75.0}));
  EXPECT_EQ(ne::shared_domain_for(ModelId::WrfGdex, domains), domains[0]);
  EXPECT_EQ(ne::shared_domain_for(ModelId::Href, domains), domains[0]);
}

struct PlannedBundleView {
  std::string product;
  corvane_core::CanonicalBundleDescriptor kind;
  std::set<std::string> families;
  bool has_patterns = false;
  friend bool operator==(const PlannedBundleView&, const PlannedBundleView&) = default;
};

std::vector<PlannedBundleView> view(const ExecutionPlan& plan) {
  std::vector<PlannedBundleView> out;
  for (const auto& b : plan.bundles) {
    PlannedBundleView v{b.id.product, b.id.descriptor, {}, false};
    for (const auto& a : b.aliases) {
      if (a.family) v.families.insert(*a.family);
      v.has_patterns = v.has_patterns || !a.variable_patterns.empty();
    }
    out.push_back(std::move(v));
  }
  return out;
}

TEST(HourPlan, SharedPlanMergesEveryLanesFiles) {
  using K = corvane_core::CanonicalBundleDescriptor;
  FakeDerived engine;
  const corvane_models::LatestRun hrrr_aws{ModelId::Hrrr, {"20240101", 18}, SourceId::Aws};
  const corvane_models::LatestRun hrrr_nomads{ModelId::Hrrr, {"20240101", 18}, SourceId::Nomads};
  direct::FetchGroup group;
  group.product = "sfc";
  group.idx_patterns = {":REFC:"};
  group.planned_products = {"sfc", "nat"};
  const std::vector<direct::FetchGroup> groups = {group};
  const derived::PlannedDerivedSourceRoutes surface_only{{derived::DerivedRecipe::Sbcape}, {}};
  const derived::PlannedDerivedSourceRoutes natives{{}, {{"a", "nat"}, {"b", "nat"}, {"c", "wrfprs"}}};

  // Derived surface needs only: one surface bundle of the default product, or of the override.
  EXPECT_EQ(
      view(ne::build_shared_non_ecape_execution_plan(hrrr_aws, 6, {}, &surface_only, true, {}, {}, engine)),
      (std::vector<PlannedBundleView>{{"sfc", K::SurfaceAnalysis, {"sfc"}, false}}));
  EXPECT_EQ(view(ne::build_shared_non_ecape_execution_plan(hrrr_aws, 6, {}, &surface_only, true, "prs", {},
                                                           engine)),
            (std::vector<PlannedBundleView>{{"prs", K::SurfaceAnalysis, {"sfc"}, false}}));
  // Native routes: one bundle per distinct product, also with derived compute left out.
  const auto native_plan =
      view(ne::build_shared_non_ecape_execution_plan(hrrr_aws, 6, {}, &natives, false, {}, {}, engine));
  EXPECT_EQ(native_plan,
            (std::vector<PlannedBundleView>{{"nat", K::NativeAnalysis, {"thermo-native:nat"}, false},
                                            {"wrfprs", K::NativeAnalysis, {"thermo-native:wrfprs"}, false}}));
  EXPECT_TRUE(ne::build_shared_non_ecape_execution_plan(hrrr_aws, 6, {}, &surface_only, false, {}, {}, engine)
                  .bundles.empty());
  // Direct groups: patterns only where byte ranges are served.
  EXPECT_EQ(
      view(ne::build_shared_non_ecape_execution_plan(hrrr_nomads, 6, groups, nullptr, true, {}, {}, engine)),
      (std::vector<PlannedBundleView>{{"sfc", K::NativeAnalysis, {"nat", "sfc"}, false}}));
  EXPECT_EQ(
      view(ne::build_shared_non_ecape_execution_plan(hrrr_aws, 6, groups, nullptr, true, {}, {}, engine)),
      (std::vector<PlannedBundleView>{{"sfc", K::NativeAnalysis, {"nat", "sfc"}, true}}));
  // A direct file that is also the derived surface file: two bundles, one fetch key.
  const auto shared =
      ne::build_shared_non_ecape_execution_plan(hrrr_nomads, 6, groups, &surface_only, true, {}, {}, engine);
  EXPECT_EQ(shared.bundles.size(), 2u);
  EXPECT_EQ(shared.fetch_keys().size(), 1u);
}

TEST_F(HourFixture, FailedSharedLoadFallsBackToTheDirectFilesOnce) {
  auto r = request({"conus"});
  r.derived_recipe_slugs = {"sbcape"};
  load_failures = 1;
  auto prepared = ne::prepare_non_ecape_hour(r, services);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->derived_shared_note, "derived/shared execution plan failed: server gone");
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].bundles.size(), 2u);  // direct file + derived surface bundle
  EXPECT_EQ(view(plans[1]).size(), 1u);    // the direct file alone
  EXPECT_TRUE(prepared->loaded);
  EXPECT_FALSE(prepared->derived_loaded);
  EXPECT_EQ(prepared->shared_timing.shared_fetch_ms_total, 7u);

  // The note reaches every derived lane as blockers; the domain still succeeds, "partial".
  auto report = ne::run_prepared_model_non_ecape_hour_multi_domain(r, *prepared, services.now(), services);
  ASSERT_TRUE(report) << report.error().message();
  const auto& d = report->domains[0];
  ASSERT_TRUE(d.derived);
  ASSERT_EQ(d.derived->blockers.size(), 1u);
  EXPECT_EQ(d.derived->blockers[0].reason, "derived/shared execution plan failed: server gone");
  EXPECT_EQ(read_json(d.publication_manifest_path)["state"].get<std::string>(), "partial");

  plans.clear();
  load_failures = 2;
  EXPECT_EQ(error_of(ne::prepare_non_ecape_hour(r, services)), "server gone");
  EXPECT_EQ(plans.size(), 2u);
  // Without derived recipes there is no second try.
  plans.clear();
  load_failures = 1;
  r.derived_recipe_slugs.clear();
  EXPECT_EQ(error_of(ne::prepare_non_ecape_hour(r, services)), "server gone");
  EXPECT_EQ(plans.size(), 1u);
}

TEST_F(HourFixture, LaneInputsArePreparedOnceOnlyForSeveralDomains) {
  auto r = request({"conus"});
  r.derived_recipe_slugs = {"sbcape"};
  r.windowed_products = {WP::Qpf6h};
  auto one = ne::prepare_non_ecape_hour(r, services);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->prepared_direct || one->shared_derived || one->prepared_windowed);
  EXPECT_TRUE(one->derived_loaded == one->loaded);
  r.domains.push_back({"kansas_city", -95.5, -93.5, 38, 40});
  auto two = ne::prepare_non_ecape_hour(r, services);
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->prepared_direct && two->shared_derived && two->prepared_windowed);
}

TEST_F(HourFixture, LaneRequestsCarryTheSettledRunAndTheDomainFolder) {
  auto r = request({"conus", "kansas_city"});
  r.direct_recipe_slugs.clear();
  r.windowed_products = {WP::Qpf6h};
  r.place_label_overlay = corvane_products::PlaceLabelOverlay{{}, corvane_products::PlaceLabelDensity::Dense};
  r.png_compression = corvane_render::PngCompression::Fastest;
  // The entry's drawing settings reach every domain's lane, not the environment read again there.
  r.render_settings.plot_style = corvane_render::StaticPlotStyle::Baseline;
  r.render_settings.trim_vertical_whitespace = true;
  ASSERT_TRUE(ne::run_model_non_ecape_hour_multi_domain(r, services));
  ASSERT_EQ(windowed_engine->prepared_for.size(), 1u);
  const auto& shared = windowed_engine->prepared_for[0];
  EXPECT_EQ(shared.domain.slug, "conus_source");
  EXPECT_EQ(shared.out_dir, dir / "out");
  EXPECT_FALSE(shared.place_label_overlay.has_value());
  ASSERT_EQ(windowed_engine->run_for.size(), 2u);
  for (const auto& run : windowed_engine->run_for) {
    EXPECT_EQ(run.out_dir, dir / "out" / run.domain.slug);
    ASSERT_TRUE(run.place_label_overlay.has_value());
    EXPECT_EQ(run.place_label_overlay->density, corvane_products::PlaceLabelDensity::Dense);
    EXPECT_EQ(run.cycle_utc, 18);
    EXPECT_EQ(run.date_yyyymmdd, "20240101");
    EXPECT_EQ(run.source, SourceId::Aws);
    EXPECT_EQ(run.png_compression, corvane_render::PngCompression::Fastest);
    EXPECT_EQ(run.products, std::vector<WP>{WP::Qpf6h});
    EXPECT_EQ(run.render_settings.plot_style, corvane_render::StaticPlotStyle::Baseline);
    EXPECT_TRUE(run.render_settings.trim_vertical_whitespace);
  }
}

TEST_F(HourFixture, OutputFolderThatIsAFileFailsBeforeAnyDomain) {
  corvane_test::write_file(dir / "file", "x");
  for (const fs::path& out : {dir / "file", dir / "file" / "below", dir / "file/"}) {
    auto r = request({"conus", "kansas_city"});
    r.out_dir = out;
    std::atomic<int> domains_run = 0;
    services.run_domain = [&](auto&&...) -> std::expected<ne::NonEcapeDomainReport, ne::HourError> {
      ++domains_run;
      return ne::NonEcapeDomainReport{};
    };
    auto report = ne::run_model_non_ecape_hour_multi_domain(r, services);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), ne::HourError::Kind::Io);
    EXPECT_EQ(report.error().message(),
              "cannot create output folder " + out.string() + ": Not a directory (os error 20)");
    EXPECT_EQ(domains_run, 0);
    EXPECT_TRUE(plans.empty());
  }
  auto r = request({"conus"});
  r.cache_root = dir / "file" / "cache";
  r.use_cache = true;
  auto report = ne::run_model_non_ecape_hour_multi_domain(r, services);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            "cannot create cache folder " + r.cache_root.string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(plans.empty());
}

// ---------------------------------------------------------------------------------------------
// Scheduling

TEST(HourScheduling, JobCountFromRequestAndEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::uint64_t> requested;
    std::size_t domains;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"4", {}, 6, 4},
      {"+4", {}, 6, 4},
      {"0", {}, 6, 1},
      {"", {}, 6, 1},
      {" 4", {}, 6, 1},
      {"4 ", {}, 6, 1},
      {"-2", {}, 6, 1},
      {"+", {}, 6, 1},
      {"2a", {}, 6, 1},
      {"abc", {}, 6, 1},
      {"99999999999999999999", {}, 6, 1},
      {"12", {}, 6, 6},
      {"5", 2, 6, 2},
      {"5", 0, 6, 1},
      {"8", 8, 1, 1},
      {{}, {}, 6, 1},
      {{}, 8, 3, 3},
      {{}, UINT64_MAX, 100, 64},
      {"18446744073709551615", {}, 10000, 64},
  };
  for (const auto& c : cases) {
    const auto env = [&](const char*) { return c.env; };
    EXPECT_EQ(ne::domain_job_count(c.domains, c.requested, env), c.want)
        << (c.env ? *c.env : "<unset>") << " / " << (c.requested ? std::to_string(*c.requested) : "none");
  }
}

struct SchedulingFixture : HourFixture {
  std::mutex log_mutex;
  std::vector<std::thread::id> threads;
  std::vector<std::size_t> started;

  ne::PreparedNonEcapeHour prepared() const {
    ne::PreparedNonEcapeHour p;
    p.run = {ModelId::Hrrr, {"20240101", 18}, SourceId::Aws};
    return p;
  }
  static std::size_t index_of(const DomainSpec& d) { return std::stoul(d.slug.substr(1)); }
  std::vector<std::string> slugs(std::size_t n) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("d" + std::to_string(i));
    return out;
  }
  // A domain runner that logs its thread and index, then calls `body`.
  void runner(std::function<std::expected<ne::NonEcapeDomainReport, ne::HourError>(std::size_t)> body) {
    services.run_domain = [this, body](
                              const auto&, const auto&, const DomainSpec& d,
                              const auto&) -> std::expected<ne::NonEcapeDomainReport, ne::HourError> {
      {
        std::lock_guard lock(log_mutex);
        threads.push_back(std::this_thread::get_id());
        started.push_back(index_of(d));
      }
      return body(index_of(d));
    };
  }
  static std::expected<ne::NonEcapeDomainReport, ne::HourError> ok(std::size_t i, std::uint64_t ms = 0) {
    ne::NonEcapeDomainReport r;
    r.domain.slug = "d" + std::to_string(i);
    r.total_ms = ms;
    return r;
  }
  std::size_t distinct_threads() const {
    return std::set<std::thread::id>(threads.begin(), threads.end()).size();
  }
};

TEST_F(SchedulingFixture, WorkersFromTheEnvironmentAllRunAtOnce) {
  env_values["CORVANE_DOMAIN_JOBS"] = "+4";
  auto r = request(slugs(6));
  // The first four domains meet before any returns: four workers at once.
  std::barrier meet(4);
  runner([&](std::size_t i) {
    if (i < 4) meet.arrive_and_wait();
    return ok(i);
  });
  auto report = ne::run_prepared_model_non_ecape_hour_multi_domain(r, prepared(), services.now(), services);
  ASSERT_TRUE(report);
  EXPECT_EQ(distinct_threads(), 4u);
  EXPECT_FALSE(
      std::set<std::thread::id>(threads.begin(), threads.end()).contains(std::this_thread::get_id()));
  ASSERT_EQ(report->domains.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(report->domains[i].domain.slug, "d" + std::to_string(i));
}

TEST_F(SchedulingFixture, OneDomainStaysOnTheCallersThread) {
  env_values["CORVANE_DOMAIN_JOBS"] = "8";
  auto r = request(slugs(1));
  r.domain_jobs = 8;
  runner([&](std::size_t i) { return ok(i); });
  ASSERT_TRUE(ne::run_prepared_model_non_ecape_hour_multi_domain(r, prepared(), services.now(), services));
  EXPECT_EQ(threads, std::vector<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(SchedulingFixture, SlowDomainDoesNotHoldTheQueue) {
  auto r = request(slugs(5));
  r.domain_jobs = 2;
  std::latch others(4);
  runner([&](std::size_t i) {
    if (i == 0) {
      others.wait();  // the other worker must drain all four
    } else {
      others.count_down();
    }
    return ok(i, i == 0 ? 900 : 100);
  });
  auto report = ne::run_prepared_model_non_ecape_hour_multi_domain(r, prepared(), services.now(), services);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->domains[0].domain.slug, "d0");
  EXPECT_EQ(report->domains[4].domain.slug, "d4");
  EXPECT_EQ(report->fanout_timing.domain_render_sum_ms, 1300u);
}

TEST_F(SchedulingFixture, LowestIndexFailureWinsAfterEveryDomainRan) {
  auto r = request(slugs(5));
  r.domain_jobs = 5;
  std::latch fourth_failed(1);
  runner([&](std::size_t i) -> std::expected<ne::NonEcapeDomainReport, ne::HourError> {
    if (i == 3) {
      fourth_failed.count_down();
      return std::unexpected(ne::HourError::text("fourth broke"));
    }
    if (i == 1) {
      fourth_failed.wait();
      return std::unexpected(ne::HourError::text("second broke"));
    }
    return ok(i);
  });
  auto report = ne::run_prepared_model_non_ecape_hour_multi_domain(r, prepared(), services.now(), services);
  EXPECT_EQ(error_of(report), "second broke");
  EXPECT_EQ(started.size(), 5u);
}

TEST_F(SchedulingFixture, SequentialRunStopsAtTheFirstFailure) {
  auto r = request(slugs(3));
  runner([&](std::size_t i) -> std::expected<ne::NonEcapeDomainReport, ne::HourError> {
    if (i == 0) return std::unexpected(ne::HourError::text("first broke"));
    return ok(i);
  });
  EXPECT_EQ(
      error_of(ne::run_prepared_model_non_ecape_hour_multi_domain(r, prepared(), services.now(), services)),
      "first broke");
  EXPECT_EQ(started, std::vector<std::size_t>{0});
}

// How a stand-in domain ends once the stop has reached it.
enum class StoppedDomain { Returns, Fails, Throws };

// A Ctrl-C as only the calling thread sees it, whichever way the domains run. Domains on worker
// threads wait a day for something that never comes unless the stop ends the wait (another host's
// lock, a NOMADS cooldown): the calling thread, waiting for them, asks; every waiting domain then
// ends, no worker takes a further domain, and the run fails naming the stop, whatever the domains
// ended with (a domain that stops by throwing ends it naming the stop, not as a fault). In sequence
// no further domain starts once the calling thread has seen the stop.
TEST_F(SchedulingFixture, ACtrlCEndsTheWaitingDomainsAndStartsNoOther) {
  using namespace std::chrono_literals;
  const std::string stopped(corvane_core::kInterruptedReason);
  struct Case {
    const char* name;
    bool prepared;  // the prepared hour's entry, else the whole hour's (its preparation and catch)
    std::uint64_t jobs;
    std::size_t domains;
    std::size_t stop_on_ask;
    bool caller_waits;  // a domain on the calling thread waits for the stop too, else returns at once
    StoppedDomain ends;
    std::size_t fewest_started, most_started;
    std::size_t threads;  // distinct domain threads, 0: any number
  };
  const std::vector<Case> cases = {
      // The first domain runs to its own ask; the schedule's ask before the second sees the stop.
      {"in sequence, the domain waits", true, 1, 6, 2, true, StoppedDomain::Returns, 1, 1, 0},
      // The first domain ends; the schedule's ask before the second says stop.
      {"in sequence", false, 1, 5, 2, false, StoppedDomain::Fails, 1, 1, 0},
      {"three workers", true, 3, 6, 1, true, StoppedDomain::Returns, 1, 3, 0},
      {"three workers, one domain each", true, 3, 3, 1, true, StoppedDomain::Fails, 3, 3, 3},
      {"two workers", false, 2, 5, 2, true, StoppedDomain::Fails, 2, 2, 0},
      {"two workers, a domain throws", false, 2, 5, 2, true, StoppedDomain::Throws, 2, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    threads.clear();
    auto r = request(slugs(c.domains));
    r.domain_jobs = c.jobs;
    std::atomic<std::size_t> waited_whole = 0;
    const auto caller = std::this_thread::get_id();
    runner([&](std::size_t i) -> std::expected<ne::NonEcapeDomainReport, ne::HourError> {
      if (!c.caller_waits && std::this_thread::get_id() == caller) return ok(i);
      if (corvane_core::sleep_unless_interrupted(24h)) {
        ++waited_whole;
        return ok(i);
      }
      switch (c.ends) {
        case StoppedDomain::Returns:
          return ok(i);
        case StoppedDomain::Fails:
          return std::unexpected(ne::HourError::text(fmt::format("d{} {}", i, stopped)));
        case StoppedDomain::Throws:
          throw corvane_core::Interrupted();
      }
      return ok(i);
    });
    std::expected<ne::NonEcapeMultiDomainReport, ne::HourError> report =
        std::unexpected(ne::HourError::text("not run"));
    std::size_t asks = 0;
    {
      corvane_test::StopAfter stop(c.stop_on_ask);
      report = c.prepared
                   ? ne::run_prepared_model_non_ecape_hour_multi_domain(r, prepared(), services.now(), services)
                   : ne::run_model_non_ecape_hour_multi_domain(r, services);
      asks = stop.asks();
    }
    EXPECT_EQ(error_of(report), stopped);
    EXPECT_GE(asks, c.stop_on_ask);
    EXPECT_EQ(waited_whole.load(), 0u);
    // Taken from the queue in order: the domains begun are the first few.
    std::sort(started.begin(), started.end());
    EXPECT_GE(started.size(), c.fewest_started);
    EXPECT_LE(started.size(), c.most_started);
    for (std::size_t k = 0; k < started.size(); ++k) EXPECT_EQ(started[k], k);
    if (c.threads != 0) {
      EXPECT_EQ(distinct_threads(), c.threads);
    }
  }
}

TEST_F(SchedulingFixture, TenThousandDomainsNeverExceedTheWorkerCap) {
  auto r = request(slugs(10000));
  r.domain_jobs = UINT64_MAX;
  runner([&](std::size_t i) { return ok(i, 1); });
  auto report = ne::run_prepared_model_non_ecape_hour_multi_domain(r, prepared(), services.now(), services);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->domains.size(), 10000u);
  EXPECT_EQ(report->fanout_timing.domain_render_sum_ms, 10000u);
  EXPECT_LE(distinct_threads(), ne::kMaxDomainWorkers);
}

TEST_F(SchedulingFixture, ThrowingDomainIsCaughtAfterEveryWorkerJoined) {
  std::atomic<int> finished = 0;
  auto r = request(slugs(4));
  r.domain_jobs = 4;
  runner([&](std::size_t i) -> std::expected<ne::NonEcapeDomainReport, ne::HourError> {
    if (i == 2) throw std::runtime_error("index out of range");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
    return ok(i);
  });
  auto report = ne::run_model_non_ecape_hour_multi_domain(r, services);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), ne::HourError::Kind::Internal);
  EXPECT_EQ(report.error().message(), "domain worker panicked: index out of range");
  EXPECT_EQ(finished, 3);
  // In sequence the fault reaches the entry on the caller's thread and is caught there.
  r.domain_jobs = 1;
  EXPECT_EQ(error_of(ne::run_model_non_ecape_hour_multi_domain(r, services)),
            "hour runner panicked: index out of range");
}

// Marks the stand-in domains of an overlapping run leave, and waits for them (a bounded wait, so a
// schedule that never brings a mark fails the test instead of hanging it).
struct Marks {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> seen;
  int drawing = 0;
  int most_drawing = 0;
  void mark(const std::string& what) {
    std::lock_guard lock(mutex);
    seen.insert(what);
    changed.notify_all();
  }
  bool wait(const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return seen.contains(what); });
  }
  bool has(const std::string& what) {
    std::lock_guard lock(mutex);
    return seen.contains(what);
  }
};

struct OverlapFixture : SchedulingFixture {
  Marks marks;
  ne::NonEcapeMultiDomainRequest request(std::vector<std::string> slugs) {
    auto r = HourFixture::request(std::move(slugs));
    r.lane_settings.render_threads = 2;
    return r;
  }
  ne::PreparedNonEcapeHour overlapping() const {
    auto p = prepared();
    p.requested.direct_recipe_slugs = {"2m_temperature", "2m_dewpoint"};
    p.prepared_direct = std::make_shared<const direct::PreparedDirectBatch>();
    return p;
  }
  // A stand-in domain: marks "k:start", runs `framing` (then marks "k:framed", or "k:failed" when it
  // fails), takes its turn to draw (the direct lane's render turn), marks "k:draw", runs `drawing`
  // and marks "k:end". `overlaps` is what domain k tells its turn: whether the next may be framed
  // while it draws.
  using Step = std::function<std::optional<std::string>(std::size_t)>;
  void domains(
      Step framing, Step drawing,
      std::function<bool(std::size_t)> overlaps = [](std::size_t) { return true; }) {
    runner([](std::size_t) { return ok(0); });  // the log of threads and starts
    auto logged = services.run_domain;
    services.run_domain = [this, logged, framing, drawing, overlaps](
                              const auto& request, const auto& prepared, const DomainSpec& d,
                              const auto& s) -> std::expected<ne::NonEcapeDomainReport, ne::HourError> {
      (void)logged(request, prepared, d, s);
      const std::size_t k = index_of(d);
      marks.mark(std::to_string(k) + ":start");
      if (auto failed = framing(k)) {
        marks.mark(std::to_string(k) + ":failed");
        return std::unexpected(ne::HourError::text(*failed));
      }
      marks.mark(std::to_string(k) + ":framed");
      if (!request.render_turn) return std::unexpected(ne::HourError::text("no turn to draw"));
      if (auto turn = request.render_turn->before_drawing(overlaps(k)); !turn) {
        marks.mark(std::to_string(k) + ":refused");
        return std::unexpected(ne::HourError::text(turn.error()));
      }
      {
        std::lock_guard lock(marks.mutex);
        marks.most_drawing = std::max(marks.most_drawing, ++marks.drawing);
      }
      marks.mark(std::to_string(k) + ":draw");
      auto failed = drawing(k);
      {
        std::lock_guard lock(marks.mutex);
        --marks.drawing;
      }
      marks.mark(std::to_string(k) + ":end");
      if (failed) return std::unexpected(ne::HourError::text(*failed));
      return ok(k);
    };
  }
};

// A domain whose maps are held back by memory (a grid too large for its maps to fit in flight)
// keeps the next one from being framed beside it; the others still overlap.
TEST_F(OverlapFixture, MemoryBoundDomainIsNotFramedBeside) {
  auto r = request(slugs(3));
  domains([](std::size_t) { return std::nullopt; },
          [&](std::size_t k) -> std::optional<std::string> {
            if (k == 0 && !marks.wait("1:start")) return "not framed beside domain 0";
            // A wrong schedule would start domain 2 within this wait.
            if (k == 1 && marks.wait("2:start", std::chrono::milliseconds(300)))
              return "framed beside a memory-bound domain";
            return std::nullopt;
          },
          [](std::size_t k) { return k != 1; });
  auto report =
      ne::run_prepared_model_non_ecape_hour_multi_domain(r, overlapping(), services.now(), services);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2}));
}

TEST_F(OverlapFixture, NextDomainFramesWhileThisOneDrawsAndDrawingTakesTurns) {
  auto r = request(slugs(4));
  std::vector<bool> overlapped(4, false);
  domains([](std::size_t) { return std::nullopt; },
          [&](std::size_t k) -> std::optional<std::string> {
            // The next domain starts while this one draws, and gets no further than its turn.
            if (k + 1 < 4) overlapped[k] = marks.wait(std::to_string(k + 1) + ":start");
            if (k + 1 < 4 && marks.has(std::to_string(k + 1) + ":draw")) return "drew out of turn";
            if (k + 2 < 4 && marks.has(std::to_string(k + 2) + ":start")) return "two domains ahead";
            return std::nullopt;
          });
  auto report = ne::run_prepared_model_non_ecape_hour_multi_domain(r, overlapping(), services.now(), services);
  ASSERT_TRUE(report) << report.error().message();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(report->domains[i].domain.slug, "d" + std::to_string(i));
  EXPECT_EQ(overlapped, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(marks.most_drawing, 1);
  EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2, 3}));

  // Other lanes with products, several domain jobs or one render thread: no overlap, the domains
  // run as before.
  auto with_derived = overlapping();
  with_derived.requested.derived_recipe_slugs = {"sbcape"};
  started.clear();
  threads.clear();
  runner([&](std::size_t i) { return ok(i); });
  ASSERT_TRUE(ne::run_prepared_model_non_ecape_hour_multi_domain(r, with_derived, services.now(), services));
  EXPECT_EQ(threads, std::vector<std::thread::id>(4, std::this_thread::get_id()));
  EXPECT_FALSE(ne::domains_overlap(r, overlapping(), 2));
  r.lane_settings.render_threads = 1;
  EXPECT_FALSE(ne::domains_overlap(r, overlapping(), 1));
}

TEST_F(OverlapFixture, FailureStopsTheDomainsAfterItAndTheEarliestIsReported) {
  struct Case {
    std::string name;
    std::size_t failing;
    bool while_framing;  // else while drawing, once the next domain waits for its turn
    std::vector<std::size_t> started;
    std::vector<std::string> drawn;
  };
  const std::vector<Case> cases = {
      // Domain 0 draws while domain 1 fails framing: 0 still finishes, 2 never starts.
      {"framing", 1, true, {0, 1}, {"0:end"}},
      // Domain 0 fails drawing with domain 1 framed and waiting: 1 is stopped before it draws.
      {"drawing", 0, false, {0, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marks.seen.clear();
    started.clear();
    const std::string broke = "d" + std::to_string(c.failing) + " broke";
    domains(
        [&](std::size_t k) -> std::optional<std::string> {
          if (c.while_framing && k == c.failing) {
            if (!marks.wait(std::to_string(k - 1) + ":draw")) return "never overlapped";
            return broke;
          }
          return std::nullopt;
        },
        [&](std::size_t k) -> std::optional<std::string> {
          if (c.while_framing && k + 1 == c.failing) {
            if (!marks.wait(std::to_string(k + 1) + ":failed")) return "next domain never failed";
          }
          if (!c.while_framing && k == c.failing) {
            if (!marks.wait(std::to_string(k + 1) + ":framed")) return "next domain never framed";
            return broke;
          }
          return std::nullopt;
        });
    auto report =
        ne::run_prepared_model_non_ecape_hour_multi_domain(request(slugs(3)), overlapping(), services.now(), services);
    EXPECT_EQ(error_of(report), broke);
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, c.started);
    for (std::size_t k = c.failing + 1; k < 3; ++k) EXPECT_FALSE(marks.has(std::to_string(k) + ":draw"));
    for (const auto& mark : c.drawn) EXPECT_TRUE(marks.has(mark)) << mark;
  }
}

// Overlapping domains under a Ctrl-C, the calling thread asking while it waits for the next domain's
// start: the domain drawing ends (finishing the maps it holds), the one framed and waiting for its
// turn learns of the stop while it waits and draws nothing (it would have drawn once the first was
// done), no further domain starts, and the hour fails with the interrupt.
TEST_F(OverlapFixture, ACtrlCKeepsTheDomainWaitingForItsTurnFromDrawing) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::size_t domains;
    std::size_t stop_on_ask;
    std::size_t asks;     // the calling thread's asks, 0: any number from stop_on_ask on
    bool framing_waits;   // the domains wait for the stop while framing, else domain 0 while drawing
    bool until_refused;   // domain 0, stopped while drawing, finishes once domain 1 is refused its turn
    std::size_t fewest_started, most_started;
    std::vector<std::string> seen, unseen;
  };
  const std::vector<Case> cases = {
      // Its first asks fall while domains 0 and 1 start (a few, each waiting a tenth of a second at
      // most); the stop falls once domain 0 draws and the calling thread waits for it to end.
      {"domain 0 drawing, domain 1 waiting for its turn", 3, 10, 0, false, true, 2, 2, {"0:end", "1:refused"},
       {"1:draw", "2:start"}},
      {"the first ask says stop", 4, 1, 1, false, false, 0, 2, {}, {"1:draw", "2:start"}},
      // The first ask lets domain 0 start; the second, while domain 1 waits to start, says stop.
      {"domain 0 framing", 3, 2, 0, true, false, 1, 1, {"0:failed"}, {"0:draw", "1:start"}},
  };
  const std::string interrupted(corvane_core::kInterruptedReason);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(marks.mutex);
      marks.seen.clear();
    }
    started.clear();
    threads.clear();
    domains(
        [&](std::size_t) -> std::optional<std::string> {
          if (!c.framing_waits) return std::nullopt;
          if (corvane_core::sleep_unless_interrupted(24h)) return "never stopped";
          return interrupted;
        },
        [&](std::size_t k) -> std::optional<std::string> {
          if (k != 0) return std::nullopt;
          if (corvane_core::sleep_unless_interrupted(24h)) return "never stopped";
          // Bounded: a schedule that would let domain 1 draw fails the test rather than hangs it.
          if (c.until_refused && !marks.wait("1:refused")) return "domain 1 kept waiting for its turn";
          return std::nullopt;
        });
    std::expected<ne::NonEcapeMultiDomainReport, ne::HourError> report =
        std::unexpected(ne::HourError::text("not run"));
    std::size_t asks = 0;
    {
      corvane_test::StopAfter stop(c.stop_on_ask);
      report = ne::run_prepared_model_non_ecape_hour_multi_domain(request(slugs(c.domains)), overlapping(),
                                                                  services.now(), services);
      asks = stop.asks();
    }
    EXPECT_EQ(error_of(report), interrupted);
    if (c.asks != 0) {
      EXPECT_EQ(asks, c.asks);
    } else {
      EXPECT_GE(asks, c.stop_on_ask);
    }
    std::sort(started.begin(), started.end());
    EXPECT_GE(started.size(), c.fewest_started);
    EXPECT_LE(started.size(), c.most_started);
    for (std::size_t k = 0; k < started.size(); ++k) EXPECT_EQ(started[k], k);
    for (const auto& mark : c.seen) EXPECT_TRUE(marks.has(mark)) << mark;
    for (const auto& mark : c.unseen) EXPECT_FALSE(marks.has(mark)) << mark;
  }
}

// Stand-in domains drawing three maps each on the render pool under their turns (two render
// threads): the next domain's first map starts on the worker this domain's tail leaves idle, never
// more maps draw at once across domains than the render threads, and a failure in a domain's tail
// still ends the run with that domain's error and stops the domains not yet started.
TEST_F(OverlapFixture, NextDomainDrawsOnTheWorkersTheTailLeaves) {
  constexpr std::size_t kMaps = 3;
  // The tail map below holds its thread until the next domain draws, whatever threads the process's
  // pool has (none at all besides the domain threads on one core): each domain's own thread draws
  // once it has a token, so the next domain's first map never waits for a pool thread.
  struct Case {
    std::string name;
    bool tail_fails;  // domain 0's last map fails once domain 1 has drawn its first
    std::vector<std::size_t> started;
  };
  const std::vector<Case> cases = {{"all drawn", false, {0, 1, 2}}, {"tail fails", true, {0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marks.seen.clear();
    started.clear();
    std::atomic<int> drawing{0}, peak{0};
    runner([](std::size_t) { return ok(0); });  // the log of threads and starts
    auto logged = services.run_domain;
    services.run_domain = [&, logged](
                              const auto& request, const auto& prepared, const DomainSpec& d,
                              const auto& s) -> std::expected<ne::NonEcapeDomainReport, ne::HourError> {
      (void)logged(request, prepared, d, s);
      const std::size_t k = index_of(d);
      if (!request.render_turn) return std::unexpected(ne::HourError::text("no turn to draw"));
      if (auto turn = request.render_turn->before_drawing(true); !turn)
        return std::unexpected(ne::HourError::text(turn.error()));
      const std::function<std::expected<std::size_t, std::string>(std::size_t)> map =
          [&, k](std::size_t i) -> std::expected<std::size_t, std::string> {
        const int now = ++drawing;
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        marks.mark(std::to_string(k) + ":" + std::to_string(i));
        std::optional<std::string> failed;
        if (i + 1 == kMaps && k + 1 < 3 && !(c.tail_fails && k > 0)) {
          if (!marks.wait(std::to_string(k + 1) + ":0"))
            failed = "the next domain never drew beside this one's tail";
          else if (c.tail_fails)
            failed = "d0 broke";
        }
        --drawing;
        if (failed) return std::unexpected(*failed);
        return i;
      };
      auto drawn = corvane_products::run_render_pool(kMaps, 2, map, {.turn = request.render_turn.get()});
      if (!drawn) {
        const auto* job = std::get_if<corvane_products::RenderJobFailed<std::string>>(&drawn.error());
        return std::unexpected(ne::HourError::text(job != nullptr ? job->error : std::string("withheld")));
      }
      return ok(k);
    };
    auto report = ne::run_prepared_model_non_ecape_hour_multi_domain(request(slugs(3)), overlapping(),
                                                                     services.now(), services);
    if (c.tail_fails) {
      EXPECT_EQ(error_of(report), "d0 broke");
    } else {
      ASSERT_TRUE(report) << report.error().message();
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(report->domains[i].domain.slug, "d" + std::to_string(i));
    }
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, c.started);
    EXPECT_LE(peak.load(), 2);
  }
}

TEST(HourReport, FanoutTimingSumsConusAndCities) {
  const auto domain = [](std::string slug, std::uint64_t ms) {
    ne::NonEcapeDomainReport r;
    r.domain.slug = std::move(slug);
    r.total_ms = ms;
    return r;
  };
  struct Case {
    std::vector<ne::NonEcapeDomainReport> domains;
    ne::NonEcapeFanoutTiming want;
  };
  const std::vector<Case> cases = {
      {{domain("conus", 900), domain("a", 200), domain("b", 300)}, {0, 5, 1400, 900, 900, 500, 300}},
      {{domain("conus", 900)}, {0, 5, 900, 900, 900, 0, 0}},
      {{domain("conus_east", 100), domain("b", 300)}, {0, 5, 400, 300, 0, 400, 300}},
      {{}, {0, 5, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ne::fanout_timing_of(c.domains, 5), c.want);
}

// ---------------------------------------------------------------------------------------------
// Lanes

TEST(HourLanes, ConcurrentFailureNamesItsLaneAfterTheOthersEnded) {
  using L = orch::FanoutLane<int>;
  std::atomic<bool> derived_done = false;
  std::atomic<bool> windowed_done = false;
  const auto later = [](std::atomic<bool>& done) {
    return [&done]() -> std::expected<int, ne::HourError> {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      done = true;
      return 1;
    };
  };
  auto result = orch::run_fanout<int>(
      true, {L{"direct",
               [] { return std::expected<int, ne::HourError>(std::unexpected(ne::HourError::text("x"))); }},
             L{"derived", later(derived_done)}, L{"windowed", later(windowed_done)}});
  EXPECT_EQ(error_of(result), "direct lane failed: x");
  EXPECT_TRUE(derived_done && windowed_done);

  struct Case {
    std::function<std::expected<int, ne::HourError>()> job;
    std::string want;
  };
  const std::vector<Case> panics = {
      {[]() -> std::expected<int, ne::HourError> { throw std::string("boom"); },
       "windowed lane panicked: boom"},
      {[]() -> std::expected<int, ne::HourError> { throw std::logic_error("boom"); },
       "windowed lane panicked: boom"},
      {[]() -> std::expected<int, ne::HourError> { throw "boom"; }, "windowed lane panicked: boom"},
      {[]() -> std::expected<int, ne::HourError> { throw 42; }, "windowed lane panicked: unknown panic"},
  };
  for (const auto& c : panics) {
    auto r = orch::run_fanout<int>(
        true, {L{"direct", [] { return std::expected<int, ne::HourError>(1); }}, L{"windowed", c.job}});
    EXPECT_EQ(error_of(r), c.want);
  }
}

// Concurrent lanes under a Ctrl-C that only the calling thread sees: the calling thread asks while it
// waits for the lanes; a lane waiting a day for the stop ends once it has asked, and the other lanes
// end as they would. Whatever a stopped lane made of it (a result, its own error or the stop's, or
// the stop thrown), the fan-out fails with the interrupt alone, on the calling thread.
TEST(HourLanes, ConcurrentLanesEndOnAStopOnlyTheCallerSees) {
  using namespace std::chrono_literals;
  using L = orch::FanoutLane<int>;
  const std::string stopped(corvane_core::kInterruptedReason);
  // How a lane ends: at once with a result, or once the stop reaches it with a result, an error or
  // the stop thrown.
  enum class Lane { Done, StopThenResult, StopThenOwnError, StopThenStopError, StopThenThrow };
  struct Case {
    const char* name;
    std::size_t stop_on_ask;
    std::vector<Lane> lanes;
  };
  const std::vector<Case> cases = {
      {"every lane waits", 1, {Lane::StopThenResult, Lane::StopThenOwnError}},
      {"one lane waits and returns the stop", 2, {Lane::Done, Lane::StopThenStopError, Lane::Done}},
      {"one lane waits and throws the stop", 2, {Lane::Done, Lane::StopThenThrow, Lane::Done}},
  };
  const char* const names[] = {"direct", "derived", "windowed"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> done = 0;
    std::atomic<bool> waited_whole = false;
    std::vector<L> lanes;
    for (std::size_t k = 0; k < c.lanes.size(); ++k) {
      lanes.push_back(L{names[k], [&, how = c.lanes[k]]() -> std::expected<int, ne::HourError> {
                          if (how != Lane::Done && corvane_core::sleep_unless_interrupted(24h)) {
                            waited_whole = true;
                            return 1;
                          }
                          switch (how) {
                            case Lane::Done:
                              ++done;
                              return 1;
                            case Lane::StopThenResult:
                              return 1;
                            case Lane::StopThenOwnError:
                              return std::unexpected(
                                  ne::HourError::text("surface bundle failed: all sources failed"));
                            case Lane::StopThenStopError:
                              return std::unexpected(ne::HourError::text(stopped));
                            case Lane::StopThenThrow:
                              throw corvane_core::Interrupted();
                          }
                          return 1;
                        }});
    }
    std::size_t asks = 0;
    std::string error;
    {
      corvane_test::StopAfter stop(c.stop_on_ask);
      error = error_of(orch::run_fanout<int>(true, lanes));
      asks = stop.asks();
    }
    EXPECT_EQ(error, stopped);
    EXPECT_EQ(asks, c.stop_on_ask);
    EXPECT_EQ(done.load(), static_cast<std::size_t>(std::ranges::count(c.lanes, Lane::Done)));
    EXPECT_FALSE(waited_whole.load());
  }
}

TEST(HourLanes, SequenceReturnsTheRawErrorAndSkipsLaterLanes) {
  using L = orch::FanoutLane<int>;
  bool windowed_ran = false;
  auto r = orch::run_fanout<int>(
      false, {L{"direct", [] { return std::expected<int, ne::HourError>(1); }},
              L{"derived",
                [] { return std::expected<int, ne::HourError>(std::unexpected(ne::HourError::text("raw"))); }},
              L{"windowed", [&] {
                  windowed_ran = true;
                  return std::expected<int, ne::HourError>(3);
                }}});
  EXPECT_EQ(error_of(r), "raw");
  EXPECT_FALSE(windowed_ran);
  // Reports come back in list order, whichever lane ends first.
  for (bool concurrent : {false, true}) {
    auto three = orch::run_fanout<int>(
        concurrent, {L{"a",
                       [] {
                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                         return std::expected<int, ne::HourError>(1);
                       }},
                     L{"b", [] { return std::expected<int, ne::HourError>(2); }},
                     L{"c", [] { return std::expected<int, ne::HourError>(3); }}});
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, (std::vector<int>{1, 2, 3}));
    auto none = orch::run_fanout<int>(concurrent, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

// Sets a flag as the thread it was first used on ends: after everything the thread ran.
struct AtThreadEnd {
  std::atomic<bool>* flag = nullptr;
  ~AtThreadEnd() {
    if (flag) *flag = true;
  }
};

// A lane that failed on its own before the stop keeps its error, whatever came after it: here the
// stop comes once its thread has ended, while another lane still waits for it. A lane that fails
// once the stop was seen failed for that reason.
TEST(HourLanes, ALaneThatFailedBeforeTheStopKeepsItsError) {
  using L = orch::FanoutLane<int>;
  std::atomic<bool> direct_ended = false;
  const std::vector<L> lanes = {
      L{"direct",
        [&]() -> std::expected<int, ne::HourError> {
          thread_local AtThreadEnd at_end;
          at_end.flag = &direct_ended;
          return std::unexpected(ne::HourError::text("x"));
        }},
      L{"derived",
        [] {
          EXPECT_FALSE(corvane_core::sleep_unless_interrupted(std::chrono::hours(24)));
          return std::expected<int, ne::HourError>(std::unexpected(ne::HourError::text("cut short")));
        }},
      L{"windowed", [] { return std::expected<int, ne::HourError>(3); }},
  };
  std::vector<std::optional<orch::LaneEnd<int>>> ends;
  {
    corvane_test::StopWhen stop([&] { return direct_ended.load(); });
    ends = orch::run_fanout_each<int>(true, lanes);
  }
  ASSERT_EQ(ends.size(), 3u);
  ASSERT_TRUE(ends[0] && ends[1] && ends[2]);
  EXPECT_EQ(error_of(ends[0]->outcome), "direct lane failed: x");
  EXPECT_FALSE(ends[0]->stopped);
  EXPECT_EQ(error_of(ends[1]->outcome), "derived lane failed: cut short");
  EXPECT_TRUE(ends[1]->stopped);
  EXPECT_EQ(ends[2]->outcome.value_or(0), 3);
  EXPECT_FALSE(ends[2]->stopped);
  // The fan-out as one result: the first failure in lane order, the lane's own.
  direct_ended = false;
  corvane_test::StopWhen stop([&] { return direct_ended.load(); });
  EXPECT_EQ(error_of(orch::run_fanout<int>(true, lanes)), "direct lane failed: x");
}

TEST_F(HourFixture, LaneConcurrencyFromEnvironmentAndDefaultRule) {
  struct Case {
    std::optional<std::string> env;
    ModelId model;
    SourceId source;
    std::size_t domains;
    bool prepared_input;
    bool want;
  };
  const std::vector<Case> cases = {
      {" Off ", ModelId::Hrrr, SourceId::Aws, 1, false, false},
      {"TRUE", ModelId::Hrrr, SourceId::Nomads, 1, false, true},
      {"2", ModelId::Hrrr, SourceId::Nomads, 1, false, false},
      {"2", ModelId::Hrrr, SourceId::Aws, 1, false, true},
      {{}, ModelId::Hrrr, SourceId::Nomads, 1, false, false},
      {{}, ModelId::WrfGdex, SourceId::Gdex, 1, false, true},
      {{}, ModelId::Gfs, SourceId::Aws, 1, false, false},
      {{}, ModelId::Gfs, SourceId::Nomads, 2, true, true},
      {{}, ModelId::Gfs, SourceId::Nomads, 2, false, false},
      {"yes", ModelId::Gfs, SourceId::Nomads, 1, false, true},
      {"0", ModelId::Gfs, SourceId::Nomads, 2, true, false},
  };
  for (const auto& c : cases) {
    auto r = request(std::vector<std::string>(c.domains, "d"));
    r.model = c.model;
    ne::PreparedNonEcapeHour p;
    p.run = {c.model, {"20240101", 0}, c.source};
    if (c.prepared_input) p.prepared_windowed = std::make_shared<const FakePrepared>();
    const auto env = [&](const char*) { return c.env; };
    EXPECT_EQ(ne::lanes_run_concurrently(r, p, env), c.want) << (c.env ? *c.env : "<unset>");
  }
}

TEST_F(HourFixture, FailingDerivedComputeBlocksEveryUnblockedRecipe) {
  derived_engine->compute_error = "volume too large";
  derived_engine->route_blocked = {"mlcape"};
  for (const auto mode : {derived::DerivedSourceMode::Canonical, derived::DerivedSourceMode::Fastest}) {
    auto r = request({"conus"});
    r.derived_recipe_slugs = {"sbcape", "mlcape", "sbcape"};
    r.source_mode = mode;
    auto report = ne::run_model_non_ecape_hour_multi_domain(r, services);
    ASSERT_TRUE(report) << report.error().message();
    const auto& d = *report->domains[0].derived;
    const auto route = mode == derived::DerivedSourceMode::Fastest
                           ? derived::DerivedSourceRoute::BlockedNoFastRoute
                           : derived::DerivedSourceRoute::CanonicalDerived;
    EXPECT_EQ(d.blockers, (std::vector<derived::DerivedRecipeBlocker>{
                              {"mlcape", derived::DerivedSourceRoute::BlockedNoFastRoute, "no fast route"},
                              {"sbcape", route, "derived lane failed: volume too large"},
                              {"sbcape", route, "derived lane failed: volume too large"}}));
    const auto manifest = read_json(report->domains[0].publication_manifest_path);
    EXPECT_EQ(manifest["state"].get<std::string>(), "partial");
    // The repeated slug is one artifact.
    EXPECT_EQ(manifest["detail"].get<std::string>(), "2 artifact(s) blocked");
  }
}

TEST_F(HourFixture, InputsALaneCannotPrepareBlockThatLaneOnly) {
  // A derived pair the server does not hold, windowed inputs that cannot be had: with one domain
  // and with several (inputs prepared once), the direct maps are made and the other lanes' products
  // are blockers carrying the reason.
  derived_engine->shared_error = "derived surface/pressure pair unavailable: http status: 404";
  windowed_engine->prepare_error = "windowed geometry unavailable: 404";
  for (const auto& domains : {std::vector<std::string>{"conus"}, std::vector<std::string>{"conus", "east"}}) {
    SCOPED_TRACE(domains.size());
    auto r = request(domains);
    r.direct_recipe_slugs = {"2m_temperature"};
    r.derived_recipe_slugs = {"sbcape"};
    r.windowed_products = {WP::Qpf6h, WP::QpfTotal, WP::Qpf6h};
    auto report = ne::run_model_non_ecape_hour_multi_domain(r, services);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->domains.size(), domains.size());
    for (const auto& d : report->domains) {
      EXPECT_EQ(d.direct->recipes.size(), 1u);
      const auto& w = *d.windowed;
      EXPECT_TRUE(w.products.empty());
      EXPECT_EQ(w.domain.slug, d.domain.slug);
      ASSERT_EQ(w.blockers.size(), 2u);
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(w.blockers[i].product, i == 0 ? WP::Qpf6h : WP::QpfTotal);
        EXPECT_EQ(w.blockers[i].reason, "windowed geometry unavailable: 404");
      }
      if (domains.size() > 1) {
        // The single-domain lane computes its own fields (the fake computes without fault).
        ASSERT_EQ(d.derived->blockers.size(), 1u);
        EXPECT_EQ(d.derived->blockers[0].reason,
                  "derived surface/pressure pair unavailable: http status: 404");
      }
      const auto manifest = read_json(d.publication_manifest_path);
      EXPECT_EQ(manifest["state"].get<std::string>(), "partial");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Names and manifests

TEST(HourNames, FileNamesLabelsAndKinds) {
  EXPECT_EQ(ne::expected_output_relative_path(ModelId::HrrrAk, "20240101", 0, 12, "alaska", "qpf_total"),
            "corvane_hrrr_ak_20240101_0z_f012_alaska_qpf_total.png");
  EXPECT_EQ(ne::expected_output_relative_path(ModelId::EcmwfOpenData, "20240101", 6, 120, "conus", "t2m"),
            "corvane_ecmwf_open_data_20240101_6z_f120_conus_t2m.png");
  EXPECT_EQ(ne::expected_output_relative_path(ModelId::Gfs, "20240101", 12, 1000, "x", "y"),
            "corvane_gfs_20240101_12z_f1000_x_y.png");
  EXPECT_EQ(ne::non_ecape_run_label(ModelId::Hrrr, "20240101", 18, 6, "conus"),
            "corvane_hrrr_20240101_18z_f006_conus_non_ecape_hour");
  EXPECT_EQ(ne::non_ecape_run_kind(ModelId::HrrrAk), "hrrr_ak_non_ecape_hour");
}

TEST(HourNames, WindowedDetailFromContributingFetches) {
  windowed::HrrrWindowedSharedTiming timing;
  for (std::uint16_t h = 0; h <= 7; ++h) {
    windowed::HrrrWindowedHourFetchInfo f;
    f.hour = h;
    f.planned_product = "sfc";
    f.fetched_product = h == 7 ? "prs" : "sfc";
    f.resolved_source = SourceId::Aws;
    timing.surface_hour_fetches.push_back(f);
  }
  windowed::HrrrWindowedRenderedProduct product;
  product.product = WP::Qpf6h;
  product.metadata.contributing_forecast_hours = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(
      ne::windowed_artifact_detail(product, timing),
      "planned_family=sfc fetched_families=sfc resolved_sources=aws contributing_fetch_hours=[1,2,3,4,5,6]");
  product.metadata.contributing_forecast_hours = {};
  EXPECT_EQ(ne::windowed_artifact_detail(product, timing),
            "planned_family=sfc fetched_families= resolved_sources= contributing_fetch_hours=[]");
  product.product = WP::Uh25kmRunMax;
  product.metadata.contributing_forecast_hours = {1, 2};
  EXPECT_EQ(ne::windowed_artifact_detail(product, timing),
            "planned_family=nat fetched_families= resolved_sources= contributing_fetch_hours=[]");
  EXPECT_TRUE(windowed::windowed_product_input_fetch_keys(product, timing).empty());
}

TEST_F(HourFixture, DirectLaneRequestCarriesPointsOfInterestAndPlaceLabels) {
  auto r = request({"conus"});
  r.direct_recipe_slugs = {"2m_temperature"};
  corvane_products::CustomPoiOverlay pois;
  pois.catalog.pois.push_back(
      corvane_products::CustomPoi{.id = "cam1", .name = "Camera 1", .latitude = 39.1, .longitude = -94.6});
  r.custom_poi_overlay = pois;
  r.place_label_overlay = corvane_products::PlaceLabelOverlay{{}, corvane_products::PlaceLabelDensity::Dense};
  std::optional<direct::DirectBatchRequest> seen;
  direct_engine->fail = [&](const direct::DirectBatchRequest& lane) -> std::optional<std::string> {
    seen = lane;
    return std::nullopt;
  };
  ASSERT_TRUE(ne::run_model_non_ecape_hour_multi_domain(r, services));
  ASSERT_TRUE(seen && seen->custom_poi_overlay);
  ASSERT_EQ(seen->custom_poi_overlay->catalog.pois.size(), 1u);
  EXPECT_EQ(seen->custom_poi_overlay->catalog.pois[0].id, "cam1");
  ASSERT_TRUE(seen->place_labels);
  EXPECT_TRUE(seen->place_labels->enabled);
}

TEST_F(HourFixture, ManifestRunningBeforeLanesThenFinalWithAttemptCopy) {
  auto r = request({"conus"});
  r.direct_recipe_slugs = {"2m_temperature", "composite_reflectivity", "2m_temperature"};
  r.windowed_products = {WP::Qpf6h};
  direct_engine->blocked = {"composite_reflectivity"};
  env_values["CORVANE_PREPARED_LANE_CONCURRENCY"] = "off";  // the windowed lane runs after the direct one
  const fs::path domain_dir = dir / "out" / "conus";
  const std::string label = "corvane_hrrr_20240101_18z_f006_conus_non_ecape_hour";
  nlohmann::json seen_running;
  std::set<std::string> files_during_lane;
  direct_engine->fail = [&](const direct::DirectBatchRequest&) -> std::optional<std::string> {
    seen_running = read_json(domain_dir / (label + "_run_manifest.json"));
    for (const auto& entry : fs::directory_iterator(domain_dir)) files_during_lane.insert(entry.path().filename());
    return std::nullopt;
  };
  auto report = ne::run_model_non_ecape_hour_multi_domain(r, services);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(seen_running["schema_version"].get<int>(), 4);
  EXPECT_EQ(seen_running["state"].get<std::string>(), "running");
  EXPECT_EQ(seen_running["run_kind"].get<std::string>(), "hrrr_non_ecape_hour");
  EXPECT_EQ(seen_running["artifacts"].size(), 3u);
  // The manifest and the run's hidden lock alone: no attempt copy yet.
  EXPECT_EQ(files_during_lane, (std::set<std::string>{label + "_run_manifest.json", "." + label + "_run.lock"}));

  const auto& d = report->domains[0];
  EXPECT_EQ(d.publication_manifest_path, domain_dir / (label + "_run_manifest.json"));
  ASSERT_TRUE(d.attempt_manifest_path);
  const std::string attempt_name = d.attempt_manifest_path->filename().string();
  ASSERT_EQ(attempt_name.size(), label.size() + std::string("_run_manifest.").size() + 16 + 5);
  EXPECT_TRUE(attempt_name.starts_with(label + "_run_manifest.")) << attempt_name;
  EXPECT_EQ(corvane_test::read_file(*d.attempt_manifest_path),
            corvane_test::read_file(d.publication_manifest_path));

  const auto manifest = read_json(d.publication_manifest_path);
  EXPECT_EQ(manifest["state"].get<std::string>(), "partial");
  EXPECT_EQ(manifest["detail"].get<std::string>(), "1 artifact(s) blocked");
  std::vector<std::string> keys;
  for (const auto& f : manifest["input_fetches"]) keys.push_back(f["fetch_key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"hrrr:sfc:b", "w:1", "w:2", "w:3", "w:4", "w:5", "w:6"}));
  const auto& artifacts = manifest["artifacts"];
  EXPECT_EQ(artifacts[0]["artifact_key"].get<std::string>(), "direct:2m_temperature");
  EXPECT_EQ(artifacts[0]["state"].get<std::string>(), "complete");
  EXPECT_EQ(artifacts[0]["relative_path"].get<std::string>(),
            "corvane_hrrr_20240101_18z_f006_conus_2m_temperature.png");
  EXPECT_EQ(artifacts[0]["detail"].get<std::string>(),
            "source_route=direct_native_exact planned_family=sfc fetched_family=sfc resolved_source=aws "
            "resolved_url=https://example/2m_temperature");
  EXPECT_EQ(artifacts[1]["state"].get<std::string>(), "blocked");
  EXPECT_EQ(artifacts[1]["detail"].get<std::string>(), "no field for composite_reflectivity");
  EXPECT_EQ(artifacts[2]["artifact_key"].get<std::string>(), "windowed:qpf_6h");
  EXPECT_EQ(artifacts[2]["state"].get<std::string>(), "complete");
  EXPECT_EQ(artifacts[2]["content_identity"]["sha256"].get<std::string>(),
            corvane_products::sha256_hex(std::string_view("windowed")));
  EXPECT_EQ(artifacts[2]["input_fetch_keys"].size(), 6u);
  EXPECT_EQ(d.summary.runner_count, 2u);
  EXPECT_EQ(d.summary.output_count, 3u);  // the repeated direct slug is rendered twice by this lane
}

TEST_F(HourFixture, UnproducedAndUnreadableOutputsAreFailedNotRunning) {
  auto r = request({"conus"});
  r.direct_recipe_slugs = {"2m_temperature"};
  r.windowed_products = {WP::Qpf6h};
  windowed_engine->write_files = false;  // reported as rendered, without the identity of any bytes
  auto report = ne::run_model_non_ecape_hour_multi_domain(r, services);
  ASSERT_TRUE(report);
  auto manifest = read_json(report->domains[0].publication_manifest_path);
  EXPECT_EQ(manifest["state"].get<std::string>(), "failed");
  EXPECT_TRUE(manifest.contains("finished_unix_ms"));
  EXPECT_EQ(manifest["artifacts"][1]["state"].get<std::string>(), "failed");
  EXPECT_EQ(manifest["artifacts"][1]["detail"].get<std::string>(), "rendered without a content identity");

  // A direct lane that silently leaves a recipe out.
  direct_engine->fail = [](const direct::DirectBatchRequest&) { return std::optional<std::string>(); };
  r.windowed_products.clear();
  r.direct_recipe_slugs = {"2m_temperature"};
  auto lane = std::make_shared<FakeDirect>();
  struct Omitting : FakeDirect {
    std::expected<direct::DirectBatchReport, std::string> run_direct_batch_from_prepared_with_total_start(
        const direct::DirectBatchRequest& request, const direct::PreparedDirectBatch& p,
        std::chrono::steady_clock::time_point t) const override {
      auto report = FakeDirect::run_direct_batch_from_prepared_with_total_start(request, p, t);
      report->recipes.clear();
      return report;
    }
  };
  services.lanes = lanes_over(std::make_shared<Omitting>());
  report = ne::run_model_non_ecape_hour_multi_domain(r, services);
  ASSERT_TRUE(report);
  manifest = read_json(report->domains[0].publication_manifest_path);
  EXPECT_EQ(manifest["state"].get<std::string>(), "failed");
  EXPECT_EQ(manifest["detail"].get<std::string>(), "failed artifact(s): direct:2m_temperature");
  EXPECT_EQ(manifest["artifacts"][0]["detail"].get<std::string>(), "not produced by lane");
}

TEST_F(HourFixture, LaneFailurePublishesAFailedManifest) {
  auto r = request({"conus"});
  r.windowed_products = {WP::Qpf6h};
  const fs::path domain_dir = dir / "out" / "conus";
  const fs::path manifest_path =
      domain_dir / "corvane_hrrr_20240101_18z_f006_conus_non_ecape_hour_run_manifest.json";
  direct_engine->fail = [](const direct::DirectBatchRequest&) {
    return std::optional<std::string>("no disk");
  };
  struct Case {
    const char* concurrency;
    std::string want;
  };
  for (const Case& c : {Case{"off", "no disk"}, Case{"on", "direct lane failed: no disk"}}) {
    env_values["CORVANE_PREPARED_LANE_CONCURRENCY"] = c.concurrency;
    EXPECT_EQ(error_of(ne::run_model_non_ecape_hour_multi_domain(r, services)), c.want);
    const auto manifest = read_json(manifest_path);
    EXPECT_EQ(manifest["state"].get<std::string>(), "failed");
    EXPECT_EQ(manifest["detail"].get<std::string>(), c.want);
  }
  // When even the failed manifest cannot be written the caller hears of both.
  direct_engine->fail = [&](const direct::DirectBatchRequest&) {
    fs::remove(manifest_path);
    fs::create_directories(manifest_path / "occupied");
    return std::optional<std::string>("no disk");
  };
  const std::string text = error_of(ne::run_model_non_ecape_hour_multi_domain(r, services));
  EXPECT_TRUE(text.starts_with("direct lane failed: no disk (the failed run manifest could not be written: "))
      << text;
}

TEST_F(HourFixture, ThrowingLaneLeavesAFailedManifestNotARunningOne) {
  auto r = request({"conus"});
  r.windowed_products = {WP::Qpf6h};
  const fs::path manifest_path =
      dir / "out" / "conus" / "corvane_hrrr_20240101_18z_f006_conus_non_ecape_hour_run_manifest.json";
  direct_engine->fail = [](const direct::DirectBatchRequest&) -> std::optional<std::string> {
    throw std::runtime_error("boom");
  };
  struct Case {
    const char* concurrency;
    std::string error;
    std::string detail;
  };
  for (const Case& c : {Case{"off", "hour runner panicked: boom", "boom"},
                        Case{"on", "direct lane panicked: boom", "direct lane panicked: boom"}}) {
    env_values["CORVANE_PREPARED_LANE_CONCURRENCY"] = c.concurrency;
    EXPECT_EQ(error_of(ne::run_model_non_ecape_hour_multi_domain(r, services)), c.error) << c.concurrency;
    const auto manifest = read_json(manifest_path);
    EXPECT_EQ(manifest["state"].get<std::string>(), "failed") << c.concurrency;
    EXPECT_EQ(manifest["detail"].get<std::string>(), c.detail) << c.concurrency;
    EXPECT_TRUE(manifest.contains("finished_unix_ms")) << c.concurrency;
  }
}

// ---------------------------------------------------------------------------------------------
// A run the user stops

const std::string kLabel = "corvane_hrrr_20240101_18z_f006_conus_non_ecape_hour";

// The attempt files of the folder's run, by attempt id.
std::map<std::string, std::string> attempt_files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = kLabel + "_run_manifest.";
    if (name.starts_with(prefix) && name.size() == prefix.size() + 16 + 5)
      out[name.substr(prefix.size(), 16)] = corvane_test::read_file(entry.path());
  }
  return out;
}

// Writes its maps under the names the run's record gives them, as the real lane does.
struct NamedDirect : FakeDirect {
  std::expected<direct::DirectBatchReport, std::string> run_direct_batch_from_prepared_with_total_start(
      const direct::DirectBatchRequest& request, const direct::PreparedDirectBatch& prepared,
      std::chrono::steady_clock::time_point start) const override {
    auto report = FakeDirect::run_direct_batch_from_prepared_with_total_start(request, prepared, start);
    if (!report) return report;
    for (auto& r : report->recipes) {
      const fs::path named = request.out_dir / ne::expected_output_relative_path(
                                                   request.model, request.date_yyyymmdd, 18,
                                                   request.forecast_hour, request.domain.slug, r.recipe_slug);
      fs::rename(r.output_path, named);
      r.output_path = named;
    }
    return report;
  }
};

struct InterruptFixture : HourFixture {
  const fs::path folder = dir / "out" / "conus";
  const fs::path record = folder / (kLabel + "_run_manifest.json");
  std::size_t asks_before_lanes = 0;

  InterruptFixture() {
    direct_engine = std::make_shared<NamedDirect>();
    services.lanes = lanes_over(direct_engine);
  }

  // Two maps in domains "conus" then "east", in sequence. One render thread, whatever the machine's
  // processors: the domains then run one after another on the calling thread, whose asks come in
  // the same order every run. With more, they run side by side on threads of their own while the
  // calling thread asks on a clock, and a count of its asks would stop another run elsewhere.
  ne::NonEcapeMultiDomainRequest two_maps() const {
    auto r = request({"conus", "east"});
    r.direct_recipe_slugs = {"2m_temperature", "composite_reflectivity"};
    r.lane_settings.render_threads = 1;
    return r;
  }

  // An uninterrupted run (of two_maps() as `change` leaves it). A run of two_maps() itself also counts
  // the asks made on this thread before the lanes run: the run to stop is then told to stop at the
  // first ask after those. A changed request may reach its lanes another way (more render threads put
  // the domains on threads of their own), and its count would stop two_maps() elsewhere.
  std::string complete_run(std::vector<std::string> blocked = {},
                           const std::function<void(ne::NonEcapeMultiDomainRequest&)>& change = {}) {
    corvane_test::StopAfter count(0);
    direct_engine->blocked = std::move(blocked);
    direct_engine->fail = [&](const direct::DirectBatchRequest& req) -> std::optional<std::string> {
      if (req.domain.slug == "conus" && !change) asks_before_lanes = count.asks();
      return std::nullopt;
    };
    env_values["CORVANE_PREPARED_LANE_CONCURRENCY"] = "off";
    auto r = two_maps();
    if (change) change(r);
    auto report = ne::run_model_non_ecape_hour_multi_domain(r, services);
    EXPECT_TRUE(report) << error_of(report);
    return corvane_test::read_file(record);
  }
};

// However the direct lane ends once the stop reaches it (the real one, its fetch cut short, blocks
// the map on a missing message or fails on sources that "failed"), the run's record puts what was
// left undone down to the user, and no later domain is begun.
TEST_F(InterruptFixture, StoppedRunNamesTheStopWhateverTheLaneMadeOfIt) {
  (void)complete_run();
  fs::remove_all(dir / "out");
  enum class Then { Blocks, Fails, Throws, FinishesAll };
  struct Case {
    const char* name;
    Then then;
  };
  const std::string interrupted(corvane_core::kInterruptedReason);
  for (const char* concurrency : {"off", "on"}) {
    for (const Case& c : {Case{"blocks", Then::Blocks}, Case{"fails", Then::Fails},
                          Case{"throws", Then::Throws}, Case{"finishes all", Then::FinishesAll}}) {
      SCOPED_TRACE(std::string(c.name) + " concurrency " + concurrency);
      fs::remove_all(dir / "out");
      env_values["CORVANE_PREPARED_LANE_CONCURRENCY"] = concurrency;
      direct_engine->blocked = {};
      if (c.then == Then::Blocks) direct_engine->blocked = {"composite_reflectivity"};
      direct_engine->fail = [&](const direct::DirectBatchRequest&) -> std::optional<std::string> {
        // Waits on the outside world until the stop reaches this thread.
        EXPECT_FALSE(corvane_core::sleep_unless_interrupted(std::chrono::hours(1)));
        if (c.then == Then::Fails)
          return "direct fetch failed for canonical family 'sfc' from Aws: download client error: all "
                 "sources failed for hrrr f006: aws: HTTP request failed: interrupted";
        if (c.then == Then::Throws) corvane_core::stop_if_interrupted();
        return std::nullopt;
      };
      corvane_test::StopAfter stop(asks_before_lanes + 1);
      auto report = ne::run_model_non_ecape_hour_multi_domain(two_maps(), services);
      EXPECT_FALSE(fs::exists(dir / "out" / "east"));

      const std::string text = corvane_test::read_file(record);
      const auto manifest = nlohmann::json::parse(text);
      const auto& artifacts = manifest["artifacts"];
      ASSERT_EQ(artifacts.size(), 2u);
      if (c.then == Then::FinishesAll) {
        // A stop that comes after the last map takes nothing from the run.
        EXPECT_FALSE(report) << "the later domain is not run";
        EXPECT_EQ(manifest["state"].get<std::string>(), "complete");
        EXPECT_TRUE(manifest["detail"].is_null());
        continue;
      }
      EXPECT_EQ(error_of(report), interrupted);
      EXPECT_EQ(manifest["state"].get<std::string>(), "failed");
      EXPECT_EQ(manifest["detail"].get<std::string>(), interrupted);
      EXPECT_TRUE(manifest["finished_unix_ms"].is_number());
      for (const auto& a : artifacts) {
        if (a["state"].get<std::string>() == "complete") continue;
        EXPECT_EQ(a["state"].get<std::string>(), "failed") << a.dump();
        EXPECT_EQ(a["detail"].get<std::string>(), interrupted) << a.dump();
      }
      if (c.then == Then::Blocks) {
        // The map drawn before the stop is recorded whole.
        EXPECT_EQ(artifacts[0]["state"].get<std::string>(), "complete");
        EXPECT_EQ(artifacts[0]["content_identity"]["sha256"].get<std::string>(),
                  corvane_products::sha256_hex(std::string_view("png:2m_temperature")));
      }
      EXPECT_EQ(text.find("no field"), std::string::npos) << text;
      EXPECT_EQ(text.find("sources failed"), std::string::npos) << text;
      // The folder had no record before: it gets this attempt's, with its attempt copy.
      const auto attempts = attempt_files(folder);
      ASSERT_EQ(attempts.size(), 1u);
      EXPECT_EQ(attempts.begin()->first, manifest["attempt_id"].get<std::string>());
      EXPECT_EQ(attempts.begin()->second, text);
    }
  }
}

// The folder's record after a stopped attempt that drew 2m_temperature (the same bytes as before)
// and was stopped before composite_reflectivity: the last run's record, untouched, while it is a
// complete run of the same request whose maps are all still as it says; else what the stopped attempt
// publishes, in the folder's record and its attempt file alike: its own maps with every map of the
// earlier finished run of the same request still whole in the folder, and nothing else called
// complete, not when the earlier record is damaged, of another run or of another request (another
// canvas, other bounds under the same domain name, a title of its own; or one that does not say what
// its request was), or names a map changed or removed since. That record is "complete" once every
// map is. The stopped attempt always leaves its attempt file: when the earlier record stays, it lists
// what the attempt drew and nothing more.
TEST_F(InterruptFixture, StoppedRunRecordsWhatTheFolderHolds) {
  using Change = std::function<void(ne::NonEcapeMultiDomainRequest&)>;
  const std::string temperature = "direct:2m_temperature", reflectivity = "direct:composite_reflectivity";
  const fs::path reflectivity_map =
      folder / "corvane_hrrr_20240101_18z_f006_conus_composite_reflectivity.png";
  const auto edit_record = [&](const std::function<void(nlohmann::json&)>& edit) {
    auto earlier = nlohmann::json::parse(corvane_test::read_file(record));
    edit(earlier);
    corvane_test::write_file(record, earlier.dump(2));
  };
  struct Case {
    const char* name;
    std::vector<std::string> blocked_before;  // maps the earlier run blocked
    std::function<void()> between;            // what happened to the folder after the earlier run
    bool kept;                                // the earlier record stays, byte for byte
    std::set<std::string> complete;           // the maps the folder's record calls complete
    Change earlier_request = {};              // how the earlier run's request differed
  };
  const std::vector<Case> cases = {
      {"complete run, maps as written", {}, [] {}, true, {temperature, reflectivity}},
      {"complete run that shared its work out otherwise",
       {},
       [] {},
       true,
       {temperature, reflectivity},
       [](auto& r) { r.lane_settings.render_threads = 7; }},
      {"partial run that never drew what the stopped one drew",
       {"2m_temperature"},
       [] {},
       false,
       {temperature, reflectivity}},
      {"partial run of another input file",
       {"2m_temperature"},
       [&] {
         edit_record([](nlohmann::json& r) {
           r["input_fetches"][0]["fetch_key"] = "hrrr:sfc:a";
           r["artifacts"][1]["input_fetch_keys"][0] = "hrrr:sfc:a";
         });
       },
       false,
       {temperature, reflectivity}},
      {"complete run on another canvas",
       {},
       [] {},
       false,
       {temperature},
       [](auto& r) {
         r.output_width = 800;
         r.output_height = 600;
       }},
      {"complete run over other bounds of the same domain name",
       {},
       [] {},
       false,
       {temperature},
       [](auto& r) {
         r.domains[0] = {"conus", 0, 30, 40, 60};
       }},
      {"complete run with a title of its own",
       {},
       [] {},
       false,
       {temperature},
       [](auto& r) { r.lane_settings.presentation.title_suffix = "test"; }},
      {"partial run that does not say what its request was",
       {"2m_temperature"},
       [&] { edit_record([](nlohmann::json& r) { r.erase("request_digest"); }); },
       false,
       {temperature}},
      {"complete run whose map has changed since",
       {},
       [&] { corvane_test::write_file(reflectivity_map, "edited"); },
       false,
       {temperature}},
      {"complete run whose map was removed", {}, [&] { fs::remove(reflectivity_map); }, false, {temperature}},
      {"run that never finished",
       {},
       [&] { edit_record([](nlohmann::json& r) { r["state"] = "running"; }); },
       false,
       {temperature}},
      {"record of another run",
       {},
       [&] {
         edit_record([](nlohmann::json& r) {
           r["run_label"] = "corvane_hrrr_20240101_12z_f006_conus_non_ecape_hour";
         });
       },
       false,
       {temperature}},
      {"record that is not one",
       {},
       [&] { corvane_test::write_file(record, "{\"state\": \"complete\""); },
       false,
       {temperature}},
  };
  const std::string interrupted(corvane_core::kInterruptedReason);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "out");
    (void)complete_run(c.blocked_before, c.earlier_request);
    c.between();
    const std::string before = corvane_test::read_file(record);
    const auto attempts_before = attempt_files(folder);

    direct_engine->blocked = {"composite_reflectivity"};
    direct_engine->fail = [&](const direct::DirectBatchRequest&) -> std::optional<std::string> {
      (void)corvane_core::sleep_unless_interrupted(std::chrono::hours(1));
      return std::nullopt;
    };
    ASSERT_GT(asks_before_lanes, 0u) << "no run of two_maps() itself has counted its asks yet";
    corvane_test::StopAfter stop(asks_before_lanes + 1);
    EXPECT_EQ(error_of(ne::run_model_non_ecape_hour_multi_domain(two_maps(), services)), interrupted);

    auto attempts = attempt_files(folder);
    for (const auto& [id, bytes] : attempts_before) attempts.erase(id);
    ASSERT_EQ(attempts.size(), 1u);
    const std::string attempt = attempts.begin()->second;
    const std::string now = corvane_test::read_file(record);
    if (c.kept) {
      EXPECT_EQ(now, before);
      const auto stopped = nlohmann::json::parse(attempt);
      EXPECT_EQ(stopped["state"].get<std::string>(), "failed");
      EXPECT_EQ(stopped["detail"].get<std::string>(), interrupted);
      EXPECT_EQ(run_record_checks::complete_maps(stopped, folder, true), std::set<std::string>{temperature});
      continue;
    }
    // The record the attempt published, under both names.
    EXPECT_EQ(attempt, now);
    const auto folder_record = nlohmann::json::parse(now);
    EXPECT_EQ(folder_record["attempt_id"].get<std::string>(), attempts.begin()->first);
    EXPECT_EQ(run_record_checks::complete_maps(folder_record, folder, true), c.complete);
    if (c.complete.size() == 2) {
      EXPECT_EQ(folder_record["state"].get<std::string>(), "complete");
      EXPECT_TRUE(folder_record["detail"].is_null());
      // A map kept from the earlier run is as that record gave it, inputs and all.
      const auto earlier = nlohmann::json::parse(before)["artifacts"][1];
      EXPECT_EQ(folder_record["artifacts"][1], earlier);
    } else {
      EXPECT_EQ(folder_record["state"].get<std::string>(), "failed");
      EXPECT_EQ(folder_record["detail"].get<std::string>(), interrupted);
    }
    EXPECT_TRUE(folder_record["finished_unix_ms"].is_number());
  }
}

// Lanes of a domain that end each their own way, on threads of their own: one fails on its own
// error at once; another draws its maps, then waits for the stop, which comes once the failed lane's
// thread has ended (or, without a failing lane, once the maps are drawn), and hands back the maps it
// drew whole. Every map is recorded as it ended, in the folder's record and the attempt file alike:
// the failed lane's with its error, the drawn ones complete, the rest with the stop; a run whose
// maps were all drawn before the stop reached it is complete.
struct EndingLane : ne::Lane {
  std::string lane;
  std::vector<std::string> slugs;
  std::optional<std::string> fails;    // fails at once with this
  std::size_t draws = 0;               // maps written whole before the stop
  std::atomic<bool>* ended = nullptr;  // set as the lane's thread ends
  std::atomic<bool>* drawn = nullptr;  // set once the maps are drawn

  std::string_view name() const override { return lane; }
  std::vector<std::string> products(const ne::HrrrNonEcapeHourRequestedProducts&) const override {
    return slugs;
  }
  std::expected<ne::LaneDomainRun, ne::HourError> run(const ne::NonEcapeMultiDomainRequest& request,
                                                      const ne::PreparedNonEcapeHour&,
                                                      const DomainSpec& domain, const fs::path& domain_dir,
                                                      const ne::LaneClock&) const override {
    thread_local AtThreadEnd at_end;
    at_end.flag = ended;
    if (fails) return std::unexpected(ne::HourError::text(*fails));
    ne::LaneDomainRun out;
    for (std::size_t k = 0; k < draws; ++k) {
      const std::string content = "png:" + slugs[k];
      corvane_test::write_file(
          domain_dir / ne::expected_output_relative_path(request.model, "20240101", 18, request.forecast_hour,
                                                         domain.slug, slugs[k]),
          content);
      out.artifacts.push_back(
          {lane + ":" + slugs[k],
           corvane_products::ArtifactState::Complete,
           "drawn",
           corvane_products::ContentIdentity{content.size(), corvane_products::sha256_hex(content)},
           {}});
    }
    *drawn = true;
    EXPECT_FALSE(corvane_core::sleep_unless_interrupted(std::chrono::hours(1)));
    out.stopped = true;
    return out;
  }
};

TEST_F(HourFixture, StoppedLanesRecordEachMapAsItEnded) {
  const fs::path folder = dir / "out" / "conus";
  const fs::path record = folder / (kLabel + "_run_manifest.json");
  const std::string interrupted(corvane_core::kInterruptedReason);
  struct Case {
    const char* name;
    bool with_failing_lane;
    std::size_t draws;
    std::map<std::string, std::pair<std::string, std::string>> want;  // state and detail by map
    std::string state, detail;
  };
  const std::vector<Case> cases = {
      {"a lane failed, another drew one map of two",
       true,
       1,
       {{"first:x", {"failed", "first lane failed: broken"}},
        {"second:a", {"complete", "drawn"}},
        {"second:b", {"failed", interrupted}}},
       "failed",
       "first lane failed: broken"},
      {"a lane failed, another drew all its maps",
       true,
       2,
       {{"first:x", {"failed", "first lane failed: broken"}},
        {"second:a", {"complete", "drawn"}},
        {"second:b", {"complete", "drawn"}}},
       "failed",
       "first lane failed: broken"},
      {"every map drawn before the stop reached the lane",
       false,
       2,
       {{"second:a", {"complete", "drawn"}}, {"second:b", {"complete", "drawn"}}},
       "complete",
       ""},
  };
  env_values["CORVANE_PREPARED_LANE_CONCURRENCY"] = "on";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "out");
    std::atomic<bool> first_ended = false, drawn = false;
    auto first = std::make_shared<EndingLane>();
    first->lane = "first";
    first->slugs = {"x"};
    first->fails = "broken";
    first->ended = &first_ended;
    auto second = std::make_shared<EndingLane>();
    second->lane = "second";
    second->slugs = {"a", "b"};
    second->draws = c.draws;
    second->drawn = &drawn;
    services.lanes = {second};
    if (c.with_failing_lane) services.lanes.insert(services.lanes.begin(), first);
    {
      corvane_test::StopWhen stop([&] { return drawn && (first_ended || !c.with_failing_lane); });
      EXPECT_EQ(error_of(ne::run_model_non_ecape_hour_multi_domain(request({"conus"}), services)),
                interrupted);
    }
    const std::string text = corvane_test::read_file(record);
    const auto folder_record = nlohmann::json::parse(text);
    const auto attempts = attempt_files(folder);
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts.begin()->second, text);
    std::map<std::string, std::pair<std::string, std::string>> got;
    for (const auto& a : folder_record["artifacts"])
      got[a["artifact_key"].get<std::string>()] = {a["state"].get<std::string>(),
                                                   a["detail"].is_null() ? "" : a["detail"].get<std::string>()};
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(folder_record["state"].get<std::string>(), c.state);
    EXPECT_EQ(folder_record["detail"].is_null() ? "" : folder_record["detail"].get<std::string>(), c.detail);
    EXPECT_EQ(run_record_checks::complete_maps(folder_record, folder, false).size(), c.draws);
  }
}

// A lane that writes its one map with the request's width as its content, counting the runs inside
// it at once; the first run waits inside until it is let go.
struct TurnLane : ne::Lane {
  mutable std::atomic<int> inside = 0, most_inside = 0, entered = 0;
  std::latch* first_inside = nullptr;
  std::latch* let_go = nullptr;

  std::string_view name() const override { return "turn"; }
  std::vector<std::string> products(const ne::HrrrNonEcapeHourRequestedProducts&) const override {
    return {"a"};
  }
  std::expected<ne::LaneDomainRun, ne::HourError> run(const ne::NonEcapeMultiDomainRequest& request,
                                                      const ne::PreparedNonEcapeHour&,
                                                      const DomainSpec& domain, const fs::path& domain_dir,
                                                      const ne::LaneClock&) const override {
    const int now = ++inside;
    most_inside = std::max(most_inside.load(), now);
    if (entered++ == 0) {
      first_inside->count_down();
      let_go->wait();
    }
    const std::string content = "png:" + std::to_string(request.output_width);
    corvane_test::write_file(
        domain_dir / ne::expected_output_relative_path(request.model, "20240101", 18, request.forecast_hour,
                                                       domain.slug, "a"),
        content);
    --inside;
    ne::LaneDomainRun out;
    out.artifacts.push_back(
        {"turn:a",
         corvane_products::ArtifactState::Complete,
         "drawn",
         corvane_products::ContentIdentity{content.size(), corvane_products::sha256_hex(content)},
         {}});
    out.keep = [](ne::NonEcapeDomainReport&) {};
    return out;
  }
};

// Two runs of one label into one folder (another canvas: the same map file, the same record), as two
// processes or threads start them: they take turns, so the folder's record names the bytes its map
// holds, and no lock is left behind.
TEST_F(HourFixture, TwoRunsOfOneLabelTakeTurnsInItsFolder) {
  using namespace std::chrono_literals;
  const fs::path folder = dir / "out" / "conus";
  std::latch first_inside(1), let_go(1);
  auto lane = std::make_shared<TurnLane>();
  lane->first_inside = &first_inside;
  lane->let_go = &let_go;
  services.lanes = {lane};
  auto wide = request({"conus"}), narrow = request({"conus"});
  wide.output_width = 1000;
  narrow.output_width = 640;
  using Report = std::expected<ne::NonEcapeMultiDomainReport, ne::HourError>;
  Report first = std::unexpected(ne::HourError::text("not run")), second = first;
  std::thread a([&] { first = ne::run_model_non_ecape_hour_multi_domain(wide, services); });
  first_inside.wait();
  std::thread b([&] { second = ne::run_model_non_ecape_hour_multi_domain(narrow, services); });
  // The second run waits for the first one's turn to end, however long it takes.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lane->entered.load(), 1);
  let_go.count_down();
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(lane->entered.load(), 2);
  EXPECT_EQ(lane->most_inside.load(), 1);
  const auto record =
      nlohmann::json::parse(corvane_test::read_file(folder / (kLabel + "_run_manifest.json")));
  EXPECT_EQ(record["state"].get<std::string>(), "complete");
  EXPECT_EQ(run_record_checks::complete_maps(record, folder, false), (std::set<std::string>{"turn:a"}));
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".lock")) << entry.path();
}

// A lane the runner has never heard of: one entry in the list and it is planned, prepared, run and
// recorded like the others.
struct ExtraLane : ne::Lane {
  std::vector<std::string> slugs;
  mutable std::atomic<int> plans = 0, prepares = 0, runs = 0;
  std::string_view name() const override { return "extra"; }
  std::vector<std::string> products(const ne::HrrrNonEcapeHourRequestedProducts&) const override { return slugs; }
  std::expected<void, ne::HourError> plan(const ne::NonEcapeMultiDomainRequest&, ne::PreparedNonEcapeHour&,
                                          ne::SharedPlanInputs&, const ne::LaneClock&) const override {
    ++plans;
    return {};
  }
  std::expected<void, ne::HourError> prepare(const ne::NonEcapeMultiDomainRequest&, ne::PreparedNonEcapeHour&,
                                             const ne::SharedPlanInputs&, const ne::LaneClock&) const override {
    ++prepares;
    return {};
  }
  std::expected<ne::LaneDomainRun, ne::HourError> run(const ne::NonEcapeMultiDomainRequest&,
                                                      const ne::PreparedNonEcapeHour&, const DomainSpec&,
                                                      const fs::path& domain_dir,
                                                      const ne::LaneClock&) const override {
    ++runs;
    ne::LaneDomainRun out;
    out.input_fetches = {identity("hrrr:sfc:b"), identity("extra:f")};
    out.artifacts.push_back({"extra:a", corvane_products::ArtifactState::Complete, "drawn",
                             corvane_products::ContentIdentity{3, "abc"}, std::vector<std::string>{"extra:f"}});
    out.artifacts.push_back({"extra:b", corvane_products::ArtifactState::Blocked, "no input", {}, {}});
    out.output_paths = {domain_dir / "a.png"};
    out.keep = [](ne::NonEcapeDomainReport& d) { d.summary.windowed_blocker_count = 99; };
    return out;
  }
};

TEST_F(HourFixture, LaneInTheListIsPlannedRunAndRecordedWithoutTheRunnerNamingIt) {
  auto extra = std::make_shared<ExtraLane>();
  extra->slugs = {"a", "b", "a"};
  services.lanes.push_back(extra);
  auto r = request({"conus", "east"});
  auto report = ne::run_model_non_ecape_hour_multi_domain(r, services);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(extra->plans, 1);
  EXPECT_EQ(extra->prepares, 1);
  EXPECT_EQ(extra->runs, 2);
  for (const auto& d : report->domains) {
    EXPECT_EQ(d.summary.runner_count, 2u);  // direct and extra
    EXPECT_EQ(d.summary.output_count, 2u);
    EXPECT_EQ(d.summary.windowed_blocker_count, 99u);  // the lane's own report keeper ran
    const auto manifest = read_json(d.publication_manifest_path);
    const auto& artifacts = manifest["artifacts"];
    ASSERT_EQ(artifacts.size(), 3u);  // direct:2m_temperature, extra:a, extra:b
    EXPECT_EQ(artifacts[1]["artifact_key"].get<std::string>(), "extra:a");
    EXPECT_EQ(artifacts[1]["relative_path"].get<std::string>(),
              "corvane_hrrr_20240101_18z_f006_" + d.domain.slug + "_a.png");
    EXPECT_EQ(artifacts[1]["state"].get<std::string>(), "complete");
    EXPECT_EQ(artifacts[1]["content_identity"]["sha256"].get<std::string>(), "abc");
    EXPECT_EQ(artifacts[1]["input_fetch_keys"], nlohmann::json::array({"extra:f"}));
    EXPECT_EQ(artifacts[2]["state"].get<std::string>(), "blocked");
    EXPECT_EQ(artifacts[2]["detail"].get<std::string>(), "no input");
    std::vector<std::string> keys;
    for (const auto& f : manifest["input_fetches"]) keys.push_back(f["fetch_key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"extra:f", "hrrr:sfc:b"}));
    EXPECT_EQ(manifest["state"].get<std::string>(), "partial");
  }
  // Without products the lane sits the hour out.
  extra->slugs.clear();
  ASSERT_TRUE(ne::run_model_non_ecape_hour_multi_domain(r, services));
  EXPECT_EQ(extra->runs, 2);
  EXPECT_EQ(extra->plans, 1);
}

// A record that cannot be written (here: longer than the files the process may write) is named with
// the system's error, and no record is left that says the run is still going: the first record (no
// lane runs), the final one, the failed one and a stopped one alike. Nothing half-written is left.
TEST_F(HourFixture, RecordThatCannotBeWrittenIsNamedAndNoneIsLeftRunning) {
  const fs::path folder = dir / "out" / "conus";
  const fs::path record = folder / (kLabel + "_run_manifest.json");
  const std::string cannot = "cannot write " + record.string() + ": File too large (os error 27)";
  enum class Cap { BeforeTheRun, InTheLane };
  struct Case {
    const char* name;
    Cap cap;
    std::optional<std::string> lane_error;
    bool stop;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"first record", Cap::BeforeTheRun, std::nullopt, false, cannot},
      {"final record", Cap::InTheLane, std::nullopt, false, cannot},
      {"failed record", Cap::InTheLane, "broken", false,
       "broken (the failed run manifest could not be written: " + cannot + ")"},
      {"stopped record", Cap::InTheLane, std::nullopt, true,
       std::string(corvane_core::kInterruptedReason) + " (the run manifest could not be written: " + cannot +
           ")"},
  };
  // The process's limit and SIGXFSZ (ignored, so the write fails instead of ending the process) are
  // put back however the test ends.
  struct Limit {
    struct rlimit was {};
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    Limit() { EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0); }
    void cap(rlim_t bytes) const {
      struct rlimit capped = was;
      capped.rlim_cur = bytes;
      EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    }
    void lift() const { EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0); }
    ~Limit() {
      lift();
      std::signal(SIGXFSZ, previous);
    }
  };
  const Limit limit;
  env_values["CORVANE_PREPARED_LANE_CONCURRENCY"] = "off";
  auto r = request({"conus"});
  r.direct_recipe_slugs = {"2m_temperature", "composite_reflectivity"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "out");
    std::atomic<bool> capped = false;
    bool lane_ran = false;
    direct_engine->blocked =
        c.stop ? std::vector<std::string>{"composite_reflectivity"} : std::vector<std::string>{};
    direct_engine->fail = [&](const direct::DirectBatchRequest&) -> std::optional<std::string> {
      lane_ran = true;
      // No record longer than the "running" one fits any more; the maps are shorter.
      limit.cap(fs::file_size(record));
      capped = true;
      if (c.stop) (void)corvane_core::sleep_unless_interrupted(std::chrono::hours(1));
      return c.lane_error;
    };
    if (c.cap == Cap::BeforeTheRun) limit.cap(1);
    std::string error;
    {
      corvane_test::StopWhen stop([&] { return c.stop && capped; });
      error = error_of(ne::run_model_non_ecape_hour_multi_domain(r, services));
    }
    limit.lift();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(lane_ran, c.cap == Cap::InTheLane);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
      if (!entry.path().filename().string().starts_with("corvane_") &&
          !entry.path().filename().string().starts_with("direct_"))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(attempt_files(folder).empty());
  }
}

// The request digest changes with everything that decides a map's bytes and with nothing else.
TEST(HourNames, RequestDigestFollowsWhatDecidesTheMaps) {
  using Change = std::function<void(ne::NonEcapeMultiDomainRequest&, ne::PreparedNonEcapeHour&, DomainSpec&)>;
  ne::NonEcapeMultiDomainRequest base;
  base.model = ModelId::Hrrr;
  base.date_yyyymmdd = "20240101";
  base.cycle_utc = 18;
  base.forecast_hour = 6;
  base.domains = {{"conus", -100, -90, 30, 40}, {"east", -80, -70, 30, 40}};
  base.out_dir = "out";
  base.direct_recipe_slugs = {"2m_temperature"};
  ne::PreparedNonEcapeHour prepared;
  prepared.run = {ModelId::Hrrr, {"20240101", 18}, SourceId::Aws};
  const DomainSpec conus = base.domains[0];
  const std::string digest = ne::non_ecape_request_digest(base, prepared, conus);
  EXPECT_EQ(digest.size(), 64u);
  struct Case {
    const char* name;
    bool changes;
    Change change;
  };
  const std::vector<Case> cases = {
      {"width", true, [](auto& r, auto&, auto&) { r.output_width = 800; }},
      {"height", true, [](auto& r, auto&, auto&) { r.output_height = 600; }},
      {"bounds", true, [](auto&, auto&, auto& d) { d.north = 41; }},
      {"settled source", true, [](auto&, auto& p, auto&) { p.run.source = SourceId::Nomads; }},
      {"settled cycle", true, [](auto&, auto& p, auto&) { p.run.cycle.hour_utc = 12; }},
      {"plot style", true,
       [](auto& r, auto&, auto&) {
         r.render_settings.plot_style = corvane_render::StaticPlotStyle::Baseline;
       }},
      {"graticule", true, [](auto& r, auto&, auto&) { r.render_settings.basemap_graticule = true; }},
      {"barb density", true, [](auto& r, auto&, auto&) { r.lane_settings.wind.barb_density = 2; }},
      {"projection", true,
       [](auto& r, auto&, auto&) {
         r.lane_settings.presentation.frame.projection_variant =
             corvane_products::ProjectionPresentationVariant::Mercator;
       }},
      {"PNG compression", true,
       [](auto& r, auto&, auto&) { r.png_compression = corvane_render::PngCompression::Default; }},
      {"place labels", true, [](auto& r, auto&, auto&) { r.place_label_overlay.emplace(); }},
      {"product override", true, [](auto& r, auto&, auto&) { r.direct_product_overrides["x"] = "prs"; }},
      {"source mode", true,
       [](auto& r, auto&, auto&) { r.source_mode = derived::DerivedSourceMode::Fastest; }},
      {"output folder", false, [](auto& r, auto&, auto&) { r.out_dir = "elsewhere"; }},
      {"caches", false,
       [](auto& r, auto&, auto&) {
         r.cache_root = "c";
         r.use_cache = !r.use_cache;
       }},
      {"render threads", false, [](auto& r, auto&, auto&) { r.lane_settings.render_threads = 3; }},
      {"domain jobs", false, [](auto& r, auto&, auto&) { r.domain_jobs = 4; }},
      {"products", false, [](auto& r, auto&, auto&) { r.direct_recipe_slugs.push_back("cape"); }},
      {"other domains", false, [](auto& r, auto&, auto&) { r.domains.pop_back(); }},
      {"the asked cycle and source", false,
       [](auto& r, auto&, auto&) {
         r.cycle_utc.reset();
         r.source = SourceId::Nomads;
       }},
  };
  for (const Case& c : cases) {
    auto r = base;
    auto p = prepared;
    auto d = conus;
    c.change(r, p, d);
    EXPECT_EQ(ne::non_ecape_request_digest(r, p, d) != digest, c.changes) << c.name;
  }
}

TEST_F(HourFixture, OneBlockedDomainFolderLosesNothingElse) {
  auto r = request({"d1", "d2", "d3"});
  r.domain_jobs = 3;
  corvane_test::write_file(dir / "out" / "d2", "not a folder");
  auto report = ne::run_model_non_ecape_hour_multi_domain(r, services);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "cannot create output folder " + (dir / "out" / "d2").string() +
                                          ": Not a directory (os error 20)");
  for (const char* slug : {"d1", "d3"}) {
    const fs::path folder = dir / "out" / slug;
    EXPECT_TRUE(fs::exists(folder / "direct_2m_temperature.png")) << slug;
    EXPECT_TRUE(fs::exists(folder / (std::string("corvane_hrrr_20240101_18z_f006_") + slug +
                                     "_non_ecape_hour_run_manifest.json")));
  }
}

}  // namespace
}  // namespace hour_test
