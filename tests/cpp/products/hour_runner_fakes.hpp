/*
 * Gives tests an hour runner whose loading and drawing are scripted. HourFixture builds the
 * services: its loader returns a bundle set that holds just the plan it was given, and three lanes
 * wrap the fake direct, derived and windowed engines. The engines turn the slugs or products of a
 * request into small files under its output folder and return reports with fixed fetches and
 * timings. Tests set the public fields before a run and read the recorded plans and requests after
 * it. The loader and the windowed engine record under a mutex, so calls may come from several
 * threads.
 */
#pragma once
// Stand-ins for everything the hour runner reaches outside itself: a loader that records the plans
// it is given, direct and windowed lanes that write small files instead of maps, a derived engine
// with scripted routes and failures, and a temporary output tree.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test/files.hpp"
#include "products/lane/lanes.hpp"

namespace hour_test {

namespace ne = corvane_products::non_ecape;
namespace fs = std::filesystem;
using corvane_core::ModelId;
using corvane_core::SourceId;
using corvane_products::DomainSpec;
using corvane_products::ExecutionPlan;
using corvane_products::LoadedBundleSet;
using corvane_products::PlanLoadOptions;
using corvane_products::RuntimeError;
namespace direct = corvane_products::direct;
namespace derived = corvane_products::derived;
namespace windowed = corvane_products::windowed;

// Both families are "sfc", the product FakeDirect plans, so planned and resolved agree in these
// reports; only the key differs between callers.
inline corvane_products::PublishedFetchIdentity identity(std::string key) {
  corvane_products::PublishedFetchIdentity id;
  id.fetch_key = std::move(key);
  id.planned_family = "sfc";
  id.resolved_family = "sfc";
  id.bytes_sha256 = std::string(64, '0');
  return id;
}

// Plans one "sfc" group and writes "png:{slug}" files for every recipe.
struct FakeDirect : ne::DirectEngine {
  // A returned text fails the whole batch before any file is written; nullopt lets the run go on.
  // It receives the request, so a test can fail one domain and let the others through.
  std::function<std::optional<std::string>(const direct::DirectBatchRequest&)> fail;
  // A blocked slug does not fail the batch. With "a" blocked and "a", "b" requested, the report
  // holds one blocker for "a" and one recipe for "b".
  std::vector<std::string> blocked;  // slugs reported as blockers instead of rendered

  // The request is ignored: the plan is the same single group for any domain and any recipe list,
  // even an empty one.
  std::expected<std::vector<direct::FetchGroup>, std::string> plan_direct_fetch_groups(
      const direct::DirectBatchRequest&) const override {
    direct::FetchGroup g;
    g.product = "sfc";
    g.idx_patterns = {":TMP:2 m above ground:"};
    g.planned_products = {"sfc"};
    return std::vector<direct::FetchGroup>{g};
  }
  // An empty batch is enough, because the run below builds its report from the request alone.
  std::expected<std::shared_ptr<const direct::PreparedDirectBatch>, std::string>
  prepare_direct_batch_from_loaded(const direct::DirectBatchRequest&, const LoadedBundleSet&, const fs::path&,
                                   bool) const override {
    return std::make_shared<const direct::PreparedDirectBatch>();
  }
  std::expected<direct::DirectBatchReport, std::string> run_direct_batch_from_prepared_with_total_start(
      const direct::DirectBatchRequest& request, const direct::PreparedDirectBatch&,
      std::chrono::steady_clock::time_point) const override {
    if (fail)
      if (auto text = fail(request)) return std::unexpected(*text);
    direct::DirectBatchReport report;
    report.domain = request.domain;
    direct::DirectFetchTiming fetch;
    // Must be the same key as in the recipes' input_fetch_keys below, or a recipe would name a
    // fetch the report does not list. The fetch is reported even when all the slugs are blocked.
    fetch.input_fetch = identity("hrrr:sfc:b");
    report.fetches.push_back(fetch);
    for (const auto& slug : request.recipe_slugs) {
      if (std::find(blocked.begin(), blocked.end(), slug) != blocked.end()) {
        report.blockers.push_back({slug, "no field for " + slug});
        continue;
      }
      direct::DirectRenderedRecipe r;
      r.recipe_slug = slug;
      r.source_route = "direct_native_exact";
      r.grib_product = "sfc";
      r.fetched_grib_product = "sfc";
      r.resolved_source = SourceId::Aws;
      r.resolved_url = "https://example/" + slug;
      r.output_path = request.out_dir / ("direct_" + slug + ".png");
      // The same string goes into the file and into the identity, so length and hash agree with
      // the bytes on disk. For the slug 2m_temperature that is "png:2m_temperature", 18 bytes, in
      // direct_2m_temperature.png.
      const std::string content = "png:" + slug;
      corvane_test::write_file(r.output_path, content);
      r.content_identity = {content.size(), corvane_products::sha256_hex(std::string_view(content))};
      r.input_fetch_keys = {"hrrr:sfc:b"};
      report.recipes.push_back(std::move(r));
    }
    return report;
  }
};

// Adds nothing to its base; it gives the preparation a non-null object to return, which the run
// ignores.
struct FakePrepared : windowed::PreparedWindowedBatch {};

// Renders every product into a file unless told to skip it.
struct FakeWindowed : windowed::WindowedEngine {
  bool write_files = true;  // when false, also reports no content identity
  std::optional<std::string> prepare_error;  // the preparation fails with it
  // The engine's methods are const, so what they record has to be mutable. This mutex guards both
  // vectors.
  mutable std::mutex mutex;
  mutable std::vector<windowed::HrrrWindowedBatchRequest> prepared_for;
  mutable std::vector<windowed::HrrrWindowedBatchRequest> run_for;
  std::expected<std::shared_ptr<const windowed::PreparedWindowedBatch>, std::string>
  prepare_hrrr_windowed_batch_with_context(const windowed::HrrrWindowedBatchRequest& request,
                                           const corvane_models::LatestRun&) const override {
    std::lock_guard lock(mutex);
    // Recorded ahead of the error check, so a preparation that fails is counted too.
    prepared_for.push_back(request);
    if (prepare_error) return std::unexpected(*prepare_error);
    return std::make_shared<const FakePrepared>();
  }
  std::expected<windowed::HrrrWindowedBatchReport, std::string>
  run_hrrr_windowed_batch_from_prepared_with_total_start(
      const windowed::HrrrWindowedBatchRequest& request, const windowed::PreparedWindowedBatch&,
      std::chrono::steady_clock::time_point) const override {
    {
      // The lock covers the recording alone; the rest works on locals and the request, so runs for
      // several domains can overlap.
      std::lock_guard lock(mutex);
      run_for.push_back(request);
    }
    windowed::HrrrWindowedBatchReport report;
    report.domain = request.domain;
    // Six hourly fetches with keys "w:1" to "w:6", whatever the request asks for. They line up
    // with the contributing hours 1 to 6 given to each product below.
    for (std::uint16_t h = 1; h <= 6; ++h) {
      windowed::HrrrWindowedHourFetchInfo f;
      f.hour = h;
      f.planned_product = "sfc";
      f.fetched_product = "sfc";
      f.resolved_source = SourceId::Aws;
      f.input_fetch = identity("w:" + std::to_string(h));
      report.shared_timing.surface_hour_fetches.push_back(f);
    }
    for (const auto p : request.products) {
      windowed::HrrrWindowedRenderedProduct r;
      r.product = p;
      r.output_path = request.out_dir / (std::string(windowed::slug(p)) + ".png");
      r.metadata.contributing_forecast_hours = {1, 2, 3, 4, 5, 6};
      if (write_files) {
        corvane_test::write_file(r.output_path, "windowed");
        // 8 is the byte length of "windowed"; a change to the text written above needs the same
        // change in the length and in the hashed text.
        r.content_identity = {8, corvane_products::sha256_hex(std::string_view("windowed"))};
      }
      report.products.push_back(std::move(r));
    }
    return report;
  }
};

struct FakeShared : derived::PreparedSharedDerivedFields {};

// Routes: every planned recipe computed from surface fields; compute fails when `compute_error` is
// set; `route_blocked` slugs come back blocked from the route planning.
struct FakeDerived : derived::DerivedEngine {
  // Read by the run over loaded bundles; the run without loaded bundles still succeeds when it is
  // set.
  std::optional<std::string> compute_error;
  std::optional<std::string> shared_error;  // the fields shared by several domains cannot be prepared
  std::vector<std::string> route_blocked;
  bool need_pressure = false;
  std::vector<derived::NativeRoute> native_routes;

  std::expected<derived::PlannedDerivedSourceRoutes, std::string>
  plan_native_thermo_routes_with_surface_product(ModelId, const std::vector<derived::DerivedRecipe>& recipes,
                                                 derived::DerivedSourceMode,
                                                 const std::optional<std::string>&) const override {
    // The recipes come back unfiltered: naming one in native_routes does not take it out of the
    // first list.
    return derived::PlannedDerivedSourceRoutes{recipes, native_routes};
  }
  bool derived_compute_recipes_need_pressure(const std::vector<derived::DerivedRecipe>&) const override {
    return need_pressure;
  }
  std::expected<std::shared_ptr<const derived::PreparedSharedDerivedFields>, std::string>
  prepare_shared_derived_fields(const derived::DerivedBatchRequest&,
                                const std::vector<derived::DerivedRecipe>&,
                                const LoadedBundleSet&) const override {
    if (shared_error) return std::unexpected(*shared_error);
    return std::make_shared<const FakeShared>();
  }
  // The output follows the slugs of the request; the recipe list, the bundles and the precomputed
  // fields are ignored. The recipes carry a path but no content identity, unlike those of
  // FakeDirect.
  std::expected<derived::HrrrDerivedBatchReport, std::string>
  run_derived_batch_from_loaded_bundles_with_precomputed(
      const derived::DerivedBatchRequest& request, const std::vector<derived::DerivedRecipe>&,
      const LoadedBundleSet&, const derived::PreparedSharedDerivedFields*) const override {
    if (compute_error) return std::unexpected(*compute_error);
    derived::HrrrDerivedBatchReport report;
    report.source_mode = request.source_mode;
    // Fixed, not measured, so a test can compare it exactly.
    report.shared_timing.compute_ms = 42;
    for (const auto& slug : request.recipe_slugs) {
      derived::DerivedRenderedRecipe r;
      r.recipe_slug = slug;
      r.output_path = request.out_dir / (slug + ".png");
      corvane_test::write_file(r.output_path, "derived");
      report.recipes.push_back(std::move(r));
    }
    return report;
  }
  // The blockers come from route_blocked, not from the slugs of the request. No recipe is reported
  // and no file is written.
  std::expected<derived::HrrrDerivedBatchReport, std::string> run_model_derived_batch_without_loaded(
      const derived::DerivedBatchRequest& request, const std::vector<derived::DerivedRecipe>&,
      const corvane_models::LatestRun&) const override {
    derived::HrrrDerivedBatchReport report;
    report.source_mode = request.source_mode;
    for (const auto& slug : route_blocked)
      report.blockers.push_back({slug, derived::DerivedSourceRoute::BlockedNoFastRoute, "no fast route"});
    return report;
  }
};

// A temporary tree and services whose loader records plans; the latest-run search is never meant
// to be reached (every request names its cycle) and fails the test when it is.
struct HourFixture : ::testing::Test {
  corvane_test::TempDir dir;
  // The lanes hold the same engine objects, so a field changed through these pointers after
  // construction still takes effect on the next run.
  std::shared_ptr<FakeDirect> direct_engine = std::make_shared<FakeDirect>();
  std::shared_ptr<FakeWindowed> windowed_engine = std::make_shared<FakeWindowed>();
  std::shared_ptr<FakeDerived> derived_engine = std::make_shared<FakeDerived>();
  std::mutex mutex;
  std::vector<ExecutionPlan> plans;
  // With 2, the first two loads fail with "server gone" and the third succeeds; all three plans
  // are recorded.
  int load_failures = 0;  // loads left to fail
  std::map<std::string, std::string> env_values;
  // Has to stay below the engines: members are initialised in declaration order, and make_services
  // reads the three engine pointers to build the lanes.
  ne::HourRunnerServices services = make_services();

  // The three lanes of the build over the stand-in engines.
  ne::LaneList lanes_over(std::shared_ptr<const ne::DirectEngine> direct) const {
    // The direct engine is a parameter so that a test can pass its own and keep the other two.
    return {ne::make_direct_lane(std::move(direct)), ne::make_derived_lane(derived_engine),
            ne::make_windowed_lane(windowed_engine)};
  }

  ne::HourRunnerServices make_services() {
    // Services not assigned below keep their defaults. The lambdas capture this, so the loader and
    // the environment lookup must not be called once the fixture is gone.
    ne::HourRunnerServices s = ne::default_hour_runner_services();
    s.latest_run = [](ModelId, SourceId, std::string_view,
                      std::uint16_t) -> std::expected<corvane_models::LatestRun, corvane_models::ModelError> {
      // ADD_FAILURE and not FAIL, since FAIL cannot be used where a value is returned. It marks
      // the test as failed and carries on, hence the run returned next.
      ADD_FAILURE() << "the latest-run search ran";
      return corvane_models::LatestRun{ModelId::Hrrr, {"20240101", 0}, SourceId::Aws};
    };
    s.load_plan = [this](ExecutionPlan plan,
                         const PlanLoadOptions&) -> std::expected<LoadedBundleSet, RuntimeError> {
      std::lock_guard lock(mutex);
      // A copy, because the plan itself is moved into the result further down. Recording before
      // the failure check makes each retry visible.
      plans.push_back(plan);
      if (load_failures > 0) {
        --load_failures;
        return std::unexpected(RuntimeError::text("server gone"));
      }
      LoadedBundleSet set;
      set.plan = std::move(plan);
      set.fetch_ms_total = 7;
      return set;
    };
    s.lanes = lanes_over(direct_engine);
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env_values.find(name);
      // A name missing from env_values reads as unset; the process environment is not consulted.
      if (it == env_values.end()) return std::nullopt;
      return it->second;
    };
    s.provenance = [] { return corvane_products::BuildProvenance{}; };
    return s;
  }

  ne::NonEcapeMultiDomainRequest request(std::vector<std::string> slugs) const {
    ne::NonEcapeMultiDomainRequest r;
    r.model = ModelId::Hrrr;
    r.date_yyyymmdd = "20240101";
    r.cycle_utc = 18;
    r.forecast_hour = 6;
    r.source = SourceId::Aws;
    // The domains share one box, so only the slug tells them apart.
    for (auto& s : slugs) r.domains.push_back({s, -100, -90, 30, 40});
    r.out_dir = dir / "out";
    r.cache_root = dir / "cache";
    r.use_cache = false;
    r.direct_recipe_slugs = {"2m_temperature"};
    return r;
  }
};

}  // namespace hour_test
