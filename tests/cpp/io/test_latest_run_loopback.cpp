// Latest-run search against the loopback server.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>

#include "fetch/pacing.hpp"
#include "corvane_test/loopback_tree.hpp"
#include "io/fetch.hpp"

namespace {

using corvane_core::CycleSpec;
using corvane_core::ModelId;
using corvane_core::ModelRunRequest;
using corvane_core::SourceId;
using corvane_models::LatestRun;
using corvane_models::ModelError;
using corvane_models::ResolvedUrl;
using io_test::LoopbackTree;

constexpr std::string_view kRunDate = "20240301";
constexpr std::string_view kDayBefore = "20240229";

ResolvedUrl location(std::string_view date, std::uint8_t hour, SourceId source, std::string product = "sfc") {
  const ModelRunRequest request{ModelId::Hrrr, CycleSpec{std::string(date), hour}, 0, std::move(product)};
  const auto urls = corvane_models::resolve_urls(request);
  for (const auto& u : *urls) {
    if (u.source == source) return u;
  }
  throw std::runtime_error("no location");
}

using LatestRunLoopback = LoopbackTree;

TEST_F(LatestRunLoopback, NewestPublishedCycleOfTheDateOrTheDayBefore) {
  for (const std::string_view day : {kRunDate, kDayBefore}) {
    server.reset();
    std::filesystem::remove_all(dir / "www");
    publish(location(day, 12, SourceId::Nomads).grib_url, "GRIB");
    const auto latest = corvane_io::latest_available_run(context, ModelId::Hrrr, std::nullopt, kRunDate);
    ASSERT_TRUE(latest) << latest.error().message();
    EXPECT_EQ(*latest, (LatestRun{ModelId::Hrrr, CycleSpec{std::string(day), 12}, SourceId::Nomads}));
  }
  // The search for the day before went through every newer cycle of the date on every source.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().range, "bytes=0-0");
  EXPECT_THAT(requests.front().path, ::testing::HasSubstr("hrrr.t23z.wrfsfcf00.grib2"));
  EXPECT_EQ(requests.size(), 24u * 4 + 11 * 4 + 1);
}

TEST_F(LatestRunLoopback, NothingPublishedEndsAfterTheBoundedSearch) {
  const auto latest = corvane_io::latest_available_run(context, ModelId::Hrrr, std::nullopt, kRunDate);
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().message(),
            "no working source found for model 'hrrr' while probing latest availability");
  EXPECT_EQ(server.requests().size(), 2u * 24 * 4);
}

TEST_F(LatestRunLoopback, AGivenSourceIsProbedAloneOnItsInventory) {
  publish(*location(kRunDate, 6, SourceId::Aws).idx_url, "1:0:d=2024030106:TMP:2 m above ground:anl:");
  const auto latest = corvane_io::latest_available_run(context, ModelId::Hrrr, SourceId::Aws, kRunDate);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, (LatestRun{ModelId::Hrrr, CycleSpec{std::string(kRunDate), 6}, SourceId::Aws}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 18u);  // 23z down to 06z
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_THAT(r.path, ::testing::AllOf(
                            ::testing::StartsWith(served_path("https://noaa-hrrr-bdp-pds.s3.amazonaws.com")),
                            ::testing::EndsWith(".grib2.idx")));
  }
}

TEST_F(LatestRunLoopback, AllProductsMustComeFromOneSource) {
  publish(location(kRunDate, 12, SourceId::Nomads, "sfc").grib_url, "GRIB");
  publish(*location(kRunDate, 12, SourceId::Aws, "sfc").idx_url, "idx");
  publish(*location(kRunDate, 12, SourceId::Aws, "prs").idx_url, "idx");
  const auto latest =
      corvane_io::latest_available_run(context, ModelId::Hrrr, std::nullopt, kRunDate, 0, {"sfc", "prs", "sfc"});
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, (LatestRun{ModelId::Hrrr, CycleSpec{std::string(kRunDate), 12}, SourceId::Aws}));
  // The repeated product is probed once per cycle and source.
  const std::string nomads_sfc = served_path(location(kRunDate, 12, SourceId::Nomads, "sfc").grib_url);
  const auto requests = server.requests();
  EXPECT_EQ(
      std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.path == nomads_sfc; }),
      1);
}

TEST_F(LatestRunLoopback, RateLimitedNewestCycleIsNotPassedOver) {
  // NOMADS withholds its answer about 23z; 22z is published. 22z must not be reported as the
  // latest run while 23z is unknown.
  const std::string newest = served_path(location(kRunDate, 23, SourceId::Nomads).grib_url);
  server.set_script({{newest, {{"statuses", {302}}}}});
  publish(location(kRunDate, 22, SourceId::Nomads).grib_url, "GRIB");
  const auto latest = corvane_io::latest_available_run(context, ModelId::Hrrr, std::nullopt, kRunDate);
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().kind(), ModelError::Kind::ProbeRateLimited);
  EXPECT_THAT(latest.error().message(),
              ::testing::StartsWith("source 'nomads' rate-limited the probes for model 'hrrr'"));
  // The rate limit started a cooldown that every NOMADS request of the machine respects.
  EXPECT_GT(fetchcore::read_nomads_state(dir / "nomads.state").cooldown_until_ms, 0u);
  for (const auto& r : server.requests()) EXPECT_THAT(r.path, ::testing::Not(::testing::HasSubstr("t22z")));
}

TEST_F(LatestRunLoopback, ACycleNoServerAnsweredForEndsTheSearch) {
  // 22z is published on NOMADS. Connections for 23z are dropped without an answer: on every
  // source (an outage: 23z may well be published) or on the Google mirror only (the others say
  // 404, so 23z is not out yet and 22z is the latest run).
  const struct {
    std::vector<SourceId> unreachable;
    bool found;
  } cases[] = {
      {{SourceId::Nomads, SourceId::Aws, SourceId::Google, SourceId::Azure}, false},
      {{SourceId::Google}, true},
  };
  publish(location(kRunDate, 22, SourceId::Nomads).grib_url, "GRIB");
  for (const auto& c : cases) {
    server.reset();
    nlohmann::json script = nlohmann::json::object();
    for (const SourceId source : c.unreachable) {
      const ResolvedUrl u = location(kRunDate, 23, source);
      const std::string probed = source == SourceId::Nomads || !u.idx_url ? u.grib_url : *u.idx_url;
      script[served_path(probed)] = {{"steps", {{{"drop", true}}}}};
    }
    server.set_script(script);
    const auto latest = corvane_io::latest_available_run(context, ModelId::Hrrr, std::nullopt, kRunDate);
    EXPECT_EQ(latest.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(latest->cycle.hour_utc, 22);
    } else {
      EXPECT_EQ(server.requests().size(), 4u);
    }
  }
}

TEST_F(LatestRunLoopback, AStalledSourceEndsTheSearchWithinTheProbeTimeOut) {
  // NOMADS accepts the connection for 23z and never answers; the mirrors say 404. The probe gives
  // up after its own time-out (not the download time-out), is not retried, and the search stops:
  // 23z may well be published, so 22z cannot be called the latest run.
  corvane_test::ScopedEnv probe_timeout{"CORVANE_PROBE_TIMEOUT_SECONDS", "1"};
  const std::string newest = served_path(location(kRunDate, 23, SourceId::Nomads).grib_url);
  server.set_script({{newest, {{"delay_head", 30}}}});
  publish(location(kRunDate, 22, SourceId::Nomads).grib_url, "GRIB");
  const auto t0 = std::chrono::steady_clock::now();
  const auto latest = corvane_io::latest_available_run(context, ModelId::Hrrr, std::nullopt, kRunDate);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().message(),
            "source 'nomads' did not answer in time for model 'hrrr' while probing latest availability "
            "(CORVANE_PROBE_TIMEOUT_SECONDS)");
  EXPECT_EQ(server.requests().size(), 4u);  // one probe per source of 23z
  EXPECT_LT(seconds, 10.0);                 // one probe time-out, not 4 x 300 s per cycle
}

TEST_F(LatestRunLoopback, CyclesNotStartedYetAreNotProbed) {
  // A date far in the future: every cycle of it and of the day before is still to come.
  const auto latest = corvane_io::latest_available_run(context, ModelId::Hrrr, std::nullopt, "29991231");
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().kind(), ModelError::Kind::NoAvailableRun);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(LatestRunLoopback, RedirectsAreFollowedToTheFile) {
  const std::string newest = served_path(location(kRunDate, 23, SourceId::Nomads).grib_url);
  publish(location(kRunDate, 23, SourceId::Nomads).grib_url + ".real", "GRIB");
  const std::string file_name = newest.substr(newest.rfind('/') + 1);
  server.set_script({{newest, {{"steps", {{{"status", 302}, {"location", file_name + ".real"}}}}}}});
  const auto latest = corvane_io::latest_available_run(context, ModelId::Hrrr, SourceId::Nomads, kRunDate);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->cycle.hour_utc, 23);
}

}  // namespace

namespace {

TEST(AvailabilityProbe, ArchivePseudoUrlsAreMissingWithoutARequest) {
  const auto client = fetchcore::DownloadClient::make_default();
  const ResolvedUrl archive{SourceId::Earth2Archive, "earth2-archive://aifs/20240301/00/f000", std::nullopt};
  EXPECT_EQ(corvane_io::probe_candidate(client, archive).answer, corvane_core::ProbeAnswer::Missing);
  EXPECT_EQ(corvane_io::latest_run_probe(client, archive).answer, corvane_core::ProbeAnswer::Missing);
}

}  // namespace
