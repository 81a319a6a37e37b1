// The plan runner and the report document: which engines run, the run every heavy batch shares,
// failure handling, and the three document shapes, with fake engines, clock and record converters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "python/render_maps_runner.hpp"

namespace corvane_python {
namespace {

using corvane_core::ModelId;
using corvane_core::SourceId;
using corvane_products::DomainSpec;
using nlohmann::json;

// Gives a box ten degrees wide, with bounds -100, -90, 30 and 40 by default. Most tests depend on
// the slug alone.
DomainSpec domain(std::string slug, double west = -100) {
  return DomainSpec{std::move(slug), west, west + 10, 30, 40};
}

RenderMapsPlan plan_of(std::vector<std::string> direct, std::vector<std::string> heavy,
                       std::vector<DomainSpec> domains) {
  // The cycle and the source are left at their defaults, no cycle and Nomads. Tests compare
  // against these to tell an unsettled run from one that an engine has settled.
  RenderMapsPlan plan;
  plan.model = ModelId::Gfs;
  plan.date_yyyymmdd = "20240101";
  plan.forecast_hour = 6;
  plan.out_dir = "out";
  plan.cache_root = "cache";
  plan.domains = std::move(domains);
  plan.direct_recipe_slugs = std::move(direct);
  plan.heavy_derived_recipe_slugs = std::move(heavy);
  return plan;
}

// Engines that record what they were asked; the clock advances 7 ms per reading.
struct Fakes {
  // Requests are copied in call order, so tests can check afterwards how many engine calls were
  // made and with what.
  std::vector<NonEcapeMultiDomainRequest> hour_requests;
  std::vector<DerivedBatchRequest> batch_requests;
  std::optional<std::size_t> failing_batch;  // index of the batch that fails
  int clock = 0;
  json runner_value;  // what the runner report converts to

  // The callbacks capture this, so the Fakes object must stay alive and in place for as long as
  // the returned engines or their converters are used.
  PlanRunnerEngines engines() {
    PlanRunnerEngines e;
    e.run_hour = [this](const NonEcapeMultiDomainRequest& request)
        -> std::expected<NonEcapeMultiDomainReport, std::string> {
      hour_requests.push_back(request);
      NonEcapeMultiDomainReport report;
      // Date, cycle and source all differ from the plan's, so a heavy batch that used the plan
      // instead of this report would be noticed.
      report.date_yyyymmdd = "20240102";
      report.cycle_utc = 18;
      report.source = SourceId::Aws;
      return report;
    };
    e.run_derived_batch =
        [this](const DerivedBatchRequest& request) -> std::expected<DerivedBatchReport, std::string> {
      // Recorded before the failure test, so the current batch has index size - 1 and a failing
      // batch is counted too: with failing_batch = 1 the list ends at two entries.
      batch_requests.push_back(request);
      if (failing_batch && batch_requests.size() - 1 == *failing_batch) {
        return std::unexpected(std::string("heavy batch failed for ") + request.domain.slug);
      }
      DerivedBatchReport report;
      // Imitates an engine settling on another run than the one asked for: 20240101 becomes
      // 20231231, a missing cycle becomes 12 and Nomads becomes Google. Values that are already
      // settled pass through unchanged.
      report.date_yyyymmdd = request.date_yyyymmdd == "20240101" ? "20231231" : request.date_yyyymmdd;
      report.cycle_utc = request.cycle_utc.value_or(12);
      report.source = request.source == SourceId::Nomads ? SourceId::Google : request.source;
      report.domain = request.domain;
      // Two recipes and one blocker per batch are what the counts in the documents are built from,
      // so two domains give 4 outputs and 2 blockers.
      report.recipes.resize(2);
      report.blockers.resize(1);
      report.total_ms = 5;
      report.model = request.model;
      return report;
    };
    // The counter rises after use, so readings are 0, 7, 14 ms and so on. Any elapsed time is 7
    // times the number of readings between its ends, which makes totals exact and exposes an added
    // clock reading.
    e.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(7 * clock++)); };
    // The report is ignored and the test's own value returned, which also lets a test feed in
    // something that is not an object.
    e.converters.runner = [this](const NonEcapeMultiDomainReport&) -> std::expected<json, std::string> {
      return runner_value;
    };
    e.converters.derived_batch = [](const DerivedBatchReport& r) -> std::expected<json, std::string> {
      return json{{"domain", domain_value(r.domain)}, {"total_ms", r.total_ms}, {"cycle_utc", r.cycle_utc}};
    };
    return e;
  }
};

json runner_object(std::vector<std::string> slugs) {
  json domains = json::array();
  for (const auto& slug : slugs)
    domains.push_back(json{{"domain", domain_value(domain(slug))}, {"total_ms", 1}});
  // The total of 3 can come neither from the clock, which moves in sevens, nor from a batch's 5,
  // so its origin is clear in the merged document.
  return json{{"cache_root", "cache"}, {"cycle_utc", 18}, {"domains", domains}, {"total_ms", 3}};
}

TEST(PlanRunner, LightOnlyReturnsTheRunnerReportUnchanged) {
  Fakes fakes;
  fakes.runner_value = runner_object({"conus"});
  auto value = run_render_maps_plan(plan_of({"500mb_height_winds"}, {}, {domain("conus")}), fakes.engines());
  ASSERT_TRUE(value) << value.error().message();
  // Without heavy recipes nothing is added: no agent fields, no run_kind, just the converted
  // runner report.
  EXPECT_EQ(*value, fakes.runner_value);
  EXPECT_TRUE(fakes.batch_requests.empty());
  ASSERT_EQ(fakes.hour_requests.size(), 1u);
  EXPECT_EQ(fakes.hour_requests[0].direct_recipe_slugs, std::vector<std::string>{"500mb_height_winds"});
}

TEST(PlanRunner, MixedDocumentAddsTheHeavyReportsToTheirDomains) {
  Fakes fakes;
  // "other" is in the runner's report but not in the plan, so it has no heavy batch. It shows that
  // reports are attached only where a domain has one.
  fakes.runner_value = runner_object({"conus", "kansas_city", "other"});
  auto plan = plan_of({"500mb_height_winds"}, {"sbecape"}, {domain("conus"), domain("kansas_city")});
  auto value = run_render_maps_plan(plan, fakes.engines());
  ASSERT_TRUE(value) << value.error().message();
  // Object keys are written in sorted order, which is why the added agent fields come before the
  // runner's own in the text.
  const std::string text = corvane_core::to_pretty_json(*value);
  EXPECT_THAT(text,
              testing::StartsWith("{\n  \"agent_api\": \"corvane-agent-v1\",\n  \"agent_total_ms\": 7,\n  "
                                  "\"cache_root\": \"cache\",\n  \"cycle_utc\": 18,"));
  EXPECT_EQ((*value)["run_kind"].get<std::string>(), "render_maps_mixed");
  EXPECT_EQ((*value)["total_ms"].get<int>(), 3);  // the runner's own
  // Measured by the clock and not summed from the batches, whose own totals of 5 would give 10.
  EXPECT_EQ((*value)["heavy_derived"]["total_ms"].get<int>(), 7);
  EXPECT_EQ((*value)["heavy_derived"]["domain_count"].get<int>(), 2);
  EXPECT_EQ((*value)["heavy_derived"]["output_count"].get<int>(), 4);
  EXPECT_EQ((*value)["heavy_derived"]["blocker_count"].get<int>(), 2);
  const json& domains = (*value)["domains"];
  EXPECT_EQ(domains[0]["heavy_derived"]["domain"]["slug"].get<std::string>(), "conus");
  EXPECT_EQ(domains[1]["heavy_derived"]["domain"]["slug"].get<std::string>(), "kansas_city");
  EXPECT_FALSE(domains[2].contains("heavy_derived"));
  // Every batch ran on the run the hour runner settled.
  ASSERT_EQ(fakes.batch_requests.size(), 2u);
  for (const auto& request : fakes.batch_requests) {
    EXPECT_EQ(request.date_yyyymmdd, "20240102");
    EXPECT_EQ(request.cycle_utc, 18);
    EXPECT_EQ(request.source, SourceId::Aws);
  }
}

TEST(PlanRunner, HeavyOnlyPinsTheFirstBatchRunAndWritesTotalsThreeTimes) {
  Fakes fakes;
  auto plan = plan_of({}, {"sbecape", "ecape_stp"}, {domain("conus"), domain("zz_box")});
  plan.place_label_density = 3;
  auto value = run_render_maps_plan(plan, fakes.engines());
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_TRUE(fakes.hour_requests.empty());
  ASSERT_EQ(fakes.batch_requests.size(), 2u);
  const auto& first = fakes.batch_requests[0];
  const auto& second = fakes.batch_requests[1];
  // With no hour run to settle anything, the first batch gets the plan's date, open cycle and
  // source. The second gets what the first reported, so all domains show the same model run even
  // if a newer one appears meanwhile.
  EXPECT_EQ(first.date_yyyymmdd, "20240101");
  EXPECT_FALSE(first.cycle_utc.has_value());
  EXPECT_EQ(first.source, SourceId::Nomads);
  EXPECT_EQ(second.date_yyyymmdd, "20231231");
  EXPECT_EQ(second.cycle_utc, 12);
  EXPECT_EQ(second.source, SourceId::Google);
  // Each domain writes to a subdirectory named after its slug, so the same recipe drawn for two
  // domains does not overwrite itself.
  EXPECT_EQ(first.out_dir, std::filesystem::path("out/conus"));
  EXPECT_EQ(first.recipe_slugs, (std::vector<std::string>{"sbecape", "ecape_stp"}));
  ASSERT_TRUE(first.place_label_overlay.has_value());
  // The plan's number 3 maps to Dense, and the overlay is built per domain, since it needs a label
  // plan for that slug.
  EXPECT_EQ(first.place_label_overlay->density, corvane_products::PlaceLabelDensity::Dense);
  EXPECT_FALSE(second.place_label_overlay.has_value());  // no built-in label plan
  EXPECT_EQ(first.png_compression, plan.png_compression);
  EXPECT_EQ(first.model, ModelId::Gfs);

  EXPECT_EQ((*value)["run_kind"].get<std::string>(), "render_maps_heavy_derived");
  EXPECT_EQ((*value)["total_ms"], (*value)["agent_total_ms"]);
  EXPECT_EQ((*value)["heavy_derived"]["total_ms"], (*value)["agent_total_ms"]);
  // The document reports the run actually used, 20231231 from Google, and not the date and source
  // the plan asked for.
  EXPECT_EQ((*value)["date_yyyymmdd"].get<std::string>(), "20231231");
  EXPECT_EQ((*value)["source"].get<std::string>(), "Google");
  const json& entry = (*value)["domains"][0];
  // The batch's object three times, all equal; its blockers counted once.
  EXPECT_EQ(entry["derived"], entry["heavy_derived"]);
  EXPECT_EQ(entry["derived"], (*value)["heavy_derived"]["domains"][0]);
  // png_count is the number of recipes in the batch report, 2 here, and blocker_count the number
  // of its blockers.
  EXPECT_EQ(entry["summary"], (json{{"blocker_count", 1}, {"png_count", 2}}));
}

TEST(PlanRunner, FailuresEndTheCallWithTheirText) {
  {
    Fakes fakes;
    // Index 1 is domain "b". One failure discards the whole call, including the finished report
    // for "a".
    fakes.failing_batch = 1;
    auto value = run_render_maps_plan(plan_of({}, {"sbecape"}, {domain("a"), domain("b"), domain("c")}),
                                      fakes.engines());
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), PyErrorKind::Runtime);
    EXPECT_EQ(value.error().message(), "heavy batch failed for b");
    EXPECT_EQ(fakes.batch_requests.size(), 2u);  // the third domain never starts
  }
  {
    Fakes fakes;
    auto value = run_render_maps_plan(
        plan_of({}, {"sbecape"}, {domain("conus"), domain("x"), domain("conus")}), fakes.engines());
    ASSERT_FALSE(value);
    // The repeated slug is not next to its twin, and no batch has run when the error comes back,
    // so the list is checked as a whole before any heavy work starts.
    EXPECT_EQ(value.error().message(), "duplicate multi-domain slug 'conus'");
    EXPECT_TRUE(fakes.batch_requests.empty());
  }
  {
    Fakes fakes;
    // Direct and heavy recipes together take the merging path, which adds keys to the runner's
    // report and so needs an object; an array must end in an error.
    fakes.runner_value = json::array();
    auto value = run_render_maps_plan(plan_of({"a"}, {"sbecape"}, {domain("conus")}), fakes.engines());
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "render-maps report was not a JSON object");
  }
  {
    Fakes fakes;
    auto plan = plan_of({}, {"sbecape"}, {domain("conus")});
    // The byte 0xff never occurs in valid UTF-8, and the document stores paths as JSON strings, so
    // such a path has to be refused and not altered.
    plan.out_dir = std::string("out\xff");
    auto value = run_render_maps_plan(plan, fakes.engines());
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "path contains invalid UTF-8 characters");
  }
}

TEST(RenderMapsReport, EmptyHeavySummaryAndHeavyOnlyDocumentFromThePlan) {
  Fakes fakes;
  const auto converters = fakes.engines().converters;
  // No reports still give the full set of keys, with zero counts and empty arrays, so readers need
  // not test for missing fields.
  auto summary = heavy_derived_summary_value({}, {}, 0, converters);
  ASSERT_TRUE(summary);
  EXPECT_EQ(corvane_core::to_pretty_json(*summary),
            "{\n"
            "  \"blocker_count\": 0,\n"
            "  \"domain_count\": 0,\n"
            "  \"domains\": [],\n"
            "  \"output_count\": 0,\n"
            "  \"requested_recipe_slugs\": [],\n"
            "  \"route\": \"heavy_ecape\",\n"
            "  \"runner\": \"derived_batch\",\n"
            "  \"source_mode\": \"canonical\",\n"
            "  \"total_ms\": 0\n"
            "}");

  // The infinite bound prepares the last check below. It does not reach the document, whose
  // domains come from batch reports, and none are passed here.
  auto plan =
      plan_of({}, {"sbecape"}, {DomainSpec{"box", -100, std::numeric_limits<double>::infinity(), 30, 40}});
  // With no report to take the run from, date and source fall back to the plan and the cycle is
  // null. The 4 passed in fills agent_total_ms and both total_ms fields.
  auto document = heavy_only_render_maps_document(plan, {}, 4, converters);
  ASSERT_TRUE(document);
  EXPECT_EQ(corvane_core::to_pretty_json(*document),
            "{\n"
            "  \"agent_api\": \"corvane-agent-v1\",\n"
            "  \"agent_total_ms\": 4,\n"
            "  \"cache_root\": \"cache\",\n"
            "  \"cycle_utc\": null,\n"
            "  \"date_yyyymmdd\": \"20240101\",\n"
            "  \"domains\": [],\n"
            "  \"forecast_hour\": 6,\n"
            "  \"heavy_derived\": {\n"
            "    \"blocker_count\": 0,\n"
            "    \"domain_count\": 0,\n"
            "    \"domains\": [],\n"
            "    \"output_count\": 0,\n"
            "    \"requested_recipe_slugs\": [\n"
            "      \"sbecape\"\n"
            "    ],\n"
            "    \"route\": \"heavy_ecape\",\n"
            "    \"runner\": \"derived_batch\",\n"
            "    \"source_mode\": \"canonical\",\n"
            "    \"total_ms\": 4\n"
            "  },\n"
            "  \"model\": \"Gfs\",\n"
            "  \"out_dir\": \"out\",\n"
            "  \"requested\": {\n"
            "    \"derived_recipe_slugs\": [\n"
            "      \"sbecape\"\n"
            "    ],\n"
            "    \"direct_recipe_slugs\": [],\n"
            "    \"windowed_products\": []\n"
            "  },\n"
            "  \"run_kind\": \"render_maps_heavy_derived\",\n"
            "  \"source\": \"Nomads\",\n"
            "  \"source_mode\": \"canonical\",\n"
            "  \"total_ms\": 4,\n"
            "  \"use_cache\": true\n"
            "}");
  // JSON has no infinity, so the bound is written as null, keeping its position among the four.
  // Whole numbers keep their ".0" because the bounds are doubles.
  EXPECT_EQ(corvane_core::to_pretty_json(domain_value(plan.domains[0])),
            "{\n  \"bounds\": [\n    -100.0,\n    null,\n    30.0,\n    40.0\n  ],\n  \"slug\": \"box\"\n}");
}

}  // namespace
}  // namespace corvane_python
