// Direct batch preparation over a loaded set held in memory (a small NAM surface file), and the
// report forms of its records.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane_test/files.hpp"
#include "products/direct/direct_prepare.hpp"

namespace corvane_products::direct {
namespace {

namespace fs = std::filesystem;
using M = corvane_core::ModelId;
using S = corvane_core::SourceId;
namespace e2 = corvane_io::earth2_archive;

// Reads the sample file whole, in binary mode. A file that cannot be opened gives an empty vector
// here, so its absence shows up in the expectations of the tests and not in this function.
std::vector<std::uint8_t> nam_surface() {
  std::ifstream in(fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products/nam_surface.grib2", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds loaded sets and requests for one model, date and forecast hour, so that the bundle keys
// in the set match those planned from the request. If the two helpers drifted apart, the prepare
// call would not find the files it looks for.
struct InMemory : ::testing::Test {
  corvane_test::TempDir dir;
  const corvane_core::CycleSpec cycle{"20070124", 0};

  // The file map maps product to bytes and is taken by value, so the bytes can be moved out of it.
  // Failures are keyed by product and source, because one product may have failed at several
  // sources.
  LoadedBundleSet loaded(std::map<std::string, std::vector<std::uint8_t>> files,
                         std::map<std::pair<std::string, S>, std::string> failures = {}) const {
    LoadedBundleSet set;
    set.model = M::Nam;
    set.cycle = cycle;
    set.forecast_hour = 12;
    set.source = S::Nomads;
    for (auto& [product, bytes] : files) {
      BundleFetchKey key{M::Nam, cycle, 12, S::Nomads, product};
      // 17 is the fetch time in milliseconds; the first test expects the same number back as
      // fetch_ms.
      FetchedBundleBytes fetched{key, 17, {}};
      fetched.file.request.request = {M::Nam, cycle, 12, product};
      fetched.file.request.source_override = S::Nomads;
      fetched.file.fetched.result = {"https://example.invalid/" + product, std::move(bytes), S::Nomads};
      set.fetched.emplace(key, std::move(fetched));
    }
    // The source comes from the failure's own key, not from the set's Nomads, so a test can record
    // a failure at another source.
    for (auto& [which, text] : failures)
      set.fetch_failures.emplace(BundleFetchKey{M::Nam, cycle, 12, which.second, which.first}, text);
    return set;
  }

  // The request carries the date but no cycle hour. The hour reaches the batch through the loaded
  // set, whose cycle is 00 here.
  DirectBatchRequest request(std::vector<std::string> slugs) const {
    DirectBatchRequest r;
    r.model = M::Nam;
    r.date_yyyymmdd = cycle.date_yyyymmdd;
    r.forecast_hour = 12;
    r.out_dir = dir / "out";
    r.cache_root = dir / "cache";
    r.recipe_slugs = std::move(slugs);
    return r;
  }
};

TEST_F(InMemory, WithoutTheCacheNothingIsReadOrWrittenThere) {
  const auto set = loaded({{"awip12", nam_surface()}});
  // A cache folder is named but caching is switched off, so the folder must not even be created.
  auto batch = prepare_direct_batch_from_loaded(request({"2m_temperature_10m_winds", "2m_relative_humidity"}),
                                                set, dir / "cache", false);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_FALSE(fs::exists(dir / "cache"));
  // MSLP (the contour of the first recipe) is not in this file: no blocker, only the fill counts.
  EXPECT_TRUE(batch->blockers.empty());
  ASSERT_EQ(batch->fetches.size(), 1u);
  const DirectFetchTiming& f = batch->fetches[0];
  EXPECT_EQ(f.extract_cache_hits, 0u);
  EXPECT_EQ(f.extract_cache_misses, 4u);  // temperature, u, v, humidity; MSLP missing
  EXPECT_EQ(f.fetch_ms, 17u);
  EXPECT_EQ(batch->fields.size(), 4u);
  // The key reads model, date, cycle hour, forecast hour padded to three digits, then planned
  // product and fetched product: hour 12 of the 00 cycle gives "00z:f012".
  EXPECT_EQ(f.runtime_fetch.fetch_key, "nam:20070124:00z:f012:awip12->awip12");
}

TEST_F(InMemory, FamilyFailuresNameTheFirstFailedKeyBySourceVariant) {
  // One product failed at two sources and no file was loaded. Nomads is listed first, so an answer
  // naming Aws shows that the key order decides and not the order given here.
  const auto set = loaded({}, {{{"awip12", S::Nomads}, "HTTP 404"}, {{"awip12", S::Aws}, "timeout"}});
  auto batch = prepare_direct_batch_from_loaded(request({"2m_temperature", "2m_relative_humidity"}), set,
                                                dir / "cache", false);
  ASSERT_TRUE(batch);
  // Keys order by source: aws before nomads. Each recipe is blocked once, by the fetch's own error,
  // not again by the fields the failed fetch left missing.
  const std::string failed = "direct fetch failed for canonical family 'awip12' from Aws: timeout";
  // Comparing whole vectors also fixes the order: blockers follow the order of the requested
  // slugs.
  EXPECT_EQ(batch->blockers,
            (std::vector<DirectRecipeBlocker>{{"2m_temperature", failed}, {"2m_relative_humidity", failed}}));
  // A failed family leaves no trace but its blockers: no fetch record, no field, no ready recipe
  // and no runtime entry.
  EXPECT_TRUE(batch->fetches.empty() && batch->fields.empty() && batch->recipes.empty() &&
              batch->fetch_runtime.empty());
}

TEST_F(InMemory, ReportFormsSortTheirMembers) {
  const auto set = loaded({{"awip12", nam_surface()}});
  auto r = request({"2m_temperature"});
  auto batch = prepare_direct_batch_from_loaded(r, set, dir / "cache", false);
  ASSERT_TRUE(batch);
  const nlohmann::json fetch = to_json(batch->fetches[0]);
  std::vector<std::string> keys;
  // Walking the object gives its members in stored order, so the comparison below checks both the
  // complete list and its sorting.
  for (const auto& [k, v] : fetch.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"extract_cache_hits", "extract_cache_misses", "extract_ms",
                                            "fetch_cache_hit", "fetch_mode", "fetch_ms", "input_fetch",
                                            "parse_ms", "product", "runtime_fetch", "total_ms"}));
  EXPECT_EQ(fetch["fetch_mode"].get<std::string>(), "WholeFileStructuredExtract");
  // Without an ensemble selector the member is left out altogether, not written as null.
  EXPECT_FALSE(fetch["runtime_fetch"].contains("earth2_ensemble"));
  EXPECT_EQ(fetch["runtime_fetch"]["requested_source"].get<std::string>(), "Nomads");
  EXPECT_EQ(fetch["runtime_fetch"]["planned_family_aliases"], nlohmann::json::array({"awip12"}));
  EXPECT_EQ(fetch["input_fetch"].begin().key(), "bytes_len");
  EXPECT_TRUE(batch->blockers.empty());
  EXPECT_EQ(to_json(DirectRecipeBlocker{"a", "b"}).dump(), R"({"reason":"b","recipe_slug":"a"})");

  // Takes a copy of a real record, so each selector below is added to otherwise complete runtime
  // information.
  DirectFetchRuntimeInfo info = batch->fetches[0].runtime_fetch;
  // The three selector forms: a bare string for the deterministic run, and an object with one
  // member for a numbered member or a statistic.
  const std::pair<e2::Earth2EnsembleSelector, std::string> selectors[] = {
      {e2::Earth2EnsembleSelector::deterministic(), R"("Deterministic")"},
      {e2::Earth2EnsembleSelector::member(3), R"({"Member":3})"},
      {e2::Earth2EnsembleSelector::statistic(e2::Earth2EnsembleStat::P90), R"({"Statistic":"P90"})"},
  };
  for (const auto& [selector, text] : selectors) {
    info.earth2_ensemble = selector;
    const nlohmann::json j = to_json(info);
    EXPECT_EQ(j["earth2_ensemble"].dump(), text);
    // The optional member must take its sorted place too. It comes before "fetch_key" and the
    // rest, so it has to be first once present.
    EXPECT_EQ(j.begin().key(), "earth2_ensemble");
  }
}

TEST_F(InMemory, DirectOnlyPlanCarriesPatternsOnlyForRangedSources) {
  auto groups = plan_direct_fetch_groups(request({"2m_temperature", "500mb_height_winds"}));
  ASSERT_TRUE(groups);
  for (const S source : {S::Nomads, S::Aws, S::Google, S::Ncei}) {
    const ExecutionPlan plan = direct_fetch_execution_plan(M::Nam, cycle, 12, source, *groups);
    ASSERT_EQ(plan.bundles.size(), groups->size());
    // As many distinct fetch keys as groups means that no two groups of this request share a file.
    EXPECT_EQ(plan.fetch_keys().size(), groups->size());
    for (const PlannedBundle& bundle : plan.bundles) {
      EXPECT_EQ(bundle.id.descriptor, CanonicalBundleDescriptor::NativeAnalysis);
      for (const PlannedFamilyAlias& alias : bundle.aliases) {
        const bool ranged = source == S::Aws || source == S::Google;
        // The comparison checks both directions: Aws and Google aliases must carry patterns, and
        // Nomads and Ncei aliases must have none.
        EXPECT_EQ(alias.variable_patterns.empty(), !ranged) << corvane_core::slug(source);
      }
    }
  }
}

}  // namespace
}  // namespace corvane_products::direct
