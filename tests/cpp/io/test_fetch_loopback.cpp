// Fetch orchestration and availability against the loopback server.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>

#include "io/fetch.hpp"
#include "corvane_test/loopback_tree.hpp"
#include "corvane_test/stop_after.hpp"

namespace {

using corvane_core::CycleSpec;
using corvane_core::ModelId;
using corvane_core::ModelRunRequest;
using corvane_core::SourceId;
using corvane_io::FetchRequest;
using corvane_models::ResolvedUrl;
using io_test::LoopbackTree;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr std::string_view kDate = "20240301";

ModelRunRequest hrrr(std::uint16_t fh, std::uint8_t hour = 12) {
  return ModelRunRequest{ModelId::Hrrr, CycleSpec{std::string(kDate), hour}, fh, "sfc"};
}

ResolvedUrl location(const ModelRunRequest& request, SourceId source) {
  const auto urls = corvane_models::resolve_urls(request);
  for (const auto& u : *urls) {
    if (u.source == source) return u;
  }
  throw std::runtime_error("no location");
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Real GRIB2 messages (NAM 80 km surface fields) and their inventory; offsets of the messages:
// HGT 0, TMP 5927, RH 8439, UGRD 11032, VGRD 13556, APCP 16196, file end 19224.
struct FetchLoopback : LoopbackTree {
  std::string grib = io_test::read_data("io/nam_awp211_f012_sfc.grib2");
  std::string idx = io_test::read_data("io/nam_awp211_f012_sfc.grib2.idx");
  std::string slice(std::size_t from, std::size_t to) const { return grib.substr(from, to - from); }
};

TEST_F(FetchLoopback, InventoryRoadFetchesOnlyTheMergedRangesOfTheWantedMessages) {
  const struct {
    std::vector<std::string> patterns;
    std::vector<std::string> ranges;
    std::vector<std::pair<std::size_t, std::size_t>> messages;
  } cases[] = {
      {{"TMP:2 m above ground", "UGRD:10 m above ground", "TMP:2 m above ground"},
       {"bytes=5927-8438", "bytes=11032-13555"},
       {{5927, 8439}, {11032, 13556}}},
      // Asked out of file order and adjacent: one range.
      {{"VGRD:10 m above ground", "UGRD:10 m above ground"}, {"bytes=11032-16195"}, {{11032, 16196}}},
      // The last message reaches the end of the file.
      {{"APCP", "HGT:surface"}, {"bytes=0-5926", "bytes=16196-"}, {{0, 5927}, {16196, 19224}}},
  };
  const ResolvedUrl aws = location(hrrr(6), SourceId::Aws);
  publish(aws.grib_url, grib);
  publish(*aws.idx_url, idx);
  for (const auto& c : cases) {
    server.reset();
    const auto fetched =
        corvane_io::fetch_bytes(context, FetchRequest{hrrr(6), SourceId::Aws, c.patterns, {}});
    ASSERT_TRUE(fetched) << fetched.error().message();
    std::string expected;
    for (const auto& [from, to] : c.messages) {
      expected += slice(from, to);
      EXPECT_EQ(grib.substr(from, 4), "GRIB");
      EXPECT_EQ(grib.substr(to - 4, 4), "7777");
    }
    EXPECT_EQ(as_text(fetched->bytes), expected);
    EXPECT_EQ(fetched->resolved_url, aws.grib_url);
    EXPECT_EQ(fetched->resolved_source, SourceId::Aws);
    // The progress lines went to the context's sink, the last one closing the line.
    {
      std::lock_guard lock(*notices_mutex);
      ASSERT_EQ(notices->size(), c.ranges.size() + 1);
      EXPECT_EQ(notices->back(), fmt::format("\r  Downloaded {} chunks, {} bytes total.    \n",
                                             c.ranges.size(), expected.size()));
      notices->clear();
    }

    const auto requests = seen();
    ASSERT_EQ(requests.size(), 1 + c.ranges.size());
    EXPECT_EQ(requests[0], "GET " + served_path(*aws.idx_url));
    std::vector<std::string> expected_ranges;
    for (const auto& r : c.ranges) expected_ranges.push_back("GET " + served_path(aws.grib_url) + " " + r);
    EXPECT_THAT(std::vector<std::string>(requests.begin() + 1, requests.end()),
                UnorderedElementsAreArray(expected_ranges));
  }
}

TEST_F(FetchLoopback, WithoutAUsableInventoryTheWholeFileIsFetched) {
  const ResolvedUrl google = location(hrrr(6), SourceId::Google);
  publish(google.grib_url, grib);
  // No inventory at all, then one that lists none of the wanted messages.
  for (const bool with_idx : {false, true}) {
    server.reset();
    if (with_idx) publish(*google.idx_url, idx);
    const auto fetched = corvane_io::fetch_bytes(
        context, FetchRequest{hrrr(6), SourceId::Google, {"REFC:entire atmosphere"}, {}});
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(as_text(fetched->bytes), grib);
    // One request for the file: its answer states the size and already carries the bytes.
    EXPECT_THAT(seen(), ElementsAre("GET " + served_path(*google.idx_url),
                                    "GET " + served_path(google.grib_url) + " bytes=0-"));
  }
}

TEST_F(FetchLoopback, NomadsWithPatternsFetchesTheWholeFileInOneGet) {
  const ResolvedUrl nomads = location(hrrr(6), SourceId::Nomads);
  publish(nomads.grib_url, grib);
  publish(*nomads.idx_url, idx);
  const auto fetched =
      corvane_io::fetch_bytes(context, FetchRequest{hrrr(6), SourceId::Nomads, {"TMP:2 m above ground"}, {}});
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(as_text(fetched->bytes), grib);
  EXPECT_THAT(seen(), ElementsAre("GET " + served_path(nomads.grib_url)));
}

TEST_F(FetchLoopback, FirstSourceInPriorityOrderThatDeliversWins) {
  publish(location(hrrr(6), SourceId::Google).grib_url, grib);
  publish(location(hrrr(6), SourceId::Azure).grib_url, "azure copy");
  const auto fetched = corvane_io::fetch_bytes(context, FetchRequest{hrrr(6), std::nullopt, {}, {}});
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->resolved_source, SourceId::Google);
  EXPECT_EQ(as_text(fetched->bytes), grib);
}

TEST_F(FetchLoopback, AllSourcesFailingReportsEveryFailureInVisitingOrder) {
  std::string expected = "download client error: all sources failed for hrrr f006: ";
  const char* separator = "";
  const auto urls = corvane_models::resolve_urls(hrrr(6));
  for (const auto& u : *urls) {
    expected += fmt::format("{}{}: HTTP error: HTTP request failed for {}: http status: 404", separator,
                            u.source, u.grib_url);
    separator = " | ";
  }
  const auto fetched = corvane_io::fetch_bytes(context, FetchRequest{hrrr(6), std::nullopt, {}, {}});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), expected);
}

// A stop asked for at the first look: the first source's failure is put down to it, and the sources
// after it, which have the file, are not asked at all.
TEST_F(FetchLoopback, StoppedFetchNamesTheStopAndAsksNoFurtherSource) {
  const auto urls = *corvane_models::resolve_urls(hrrr(6));
  ASSERT_GE(urls.size(), 2u);
  for (std::size_t i = 1; i < urls.size(); ++i) publish(urls[i].grib_url, grib);  // the first is missing
  corvane_test::StopAfter stop(1);
  const auto fetched = corvane_io::fetch_bytes(context, FetchRequest{hrrr(6), std::nullopt, {}, {}});
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().message(),
              ::testing::StartsWith(fmt::format(
                  "download client error: interrupted by the user while fetching hrrr f006 from {}: ",
                  urls[0].source)));
  EXPECT_EQ(fetched.error().message().find("all sources failed"), std::string::npos);
  for (const auto& request : seen())
    EXPECT_THAT(request, ::testing::HasSubstr(served_path(urls[0].grib_url)));
}

TEST_F(FetchLoopback, ProbeSourcesReportsEveryCandidateWithItsLocations) {
  const auto urls = *corvane_models::resolve_urls(hrrr(0));
  const ResolvedUrl& aws = urls[1];
  publish(aws.grib_url, grib);
  publish(*aws.idx_url, idx);
  const auto probes = corvane_io::probe_sources(context, FetchRequest{hrrr(0), std::nullopt, {}, {}});
  ASSERT_TRUE(probes) << probes.error().message();
  std::vector<corvane_io::ProbeResult> expected;
  for (const auto& u : urls) expected.push_back({u.source, u.source == SourceId::Aws, u.grib_url, u.idx_url});
  EXPECT_EQ(*probes, expected);
  // NOMADS by its first byte, the mirrors by HEAD on the inventory (Azure has none).
  EXPECT_THAT(seen(),
              ElementsAre("GET " + served_path(urls[0].grib_url) + " bytes=0-0",
                          "HEAD " + served_path(*urls[1].idx_url), "HEAD " + served_path(*urls[2].idx_url),
                          "HEAD " + served_path(urls[3].grib_url)));
}

TEST_F(FetchLoopback, AvailableHoursAreThePublishedOnes) {
  for (std::uint16_t fh = 0; fh <= 3; ++fh) {
    const ResolvedUrl aws = location(hrrr(fh), SourceId::Aws);
    publish(aws.grib_url, grib);
    publish(*aws.idx_url, idx);
  }
  const auto hours =
      corvane_io::available_forecast_hours(context, ModelId::Hrrr, kDate, 12, "sfc", std::nullopt);
  ASSERT_TRUE(hours) << hours.error().message();
  EXPECT_EQ(*hours, (std::vector<std::uint16_t>{0, 1, 2, 3}));

  const auto only_google =
      corvane_io::available_forecast_hours(context, ModelId::Hrrr, kDate, 12, "sfc", SourceId::Google);
  ASSERT_TRUE(only_google) << only_google.error().message();
  EXPECT_TRUE(only_google->empty());
}

TEST_F(FetchLoopback, AvailabilityWithoutASingleAnswerIsAnError) {
  // Every inventory of the RRFS bucket is unreachable: that is an outage, not an empty run.
  corvane_test::ScopedEnv unreachable{
      "CORVANE_URL_REWRITE",
      std::string(corvane_models::endpoint_base(io_test::Endpoint::RrfsBucket)) + "=http://127.0.0.1:1"};
  const auto hours = corvane_io::available_forecast_hours(context, ModelId::RrfsFireWx, kDate, 12,
                                                          "2dfld-firewx", std::nullopt);
  ASSERT_FALSE(hours);
  const ModelRunRequest first{ModelId::RrfsFireWx, CycleSpec{std::string(kDate), 12}, 0, "2dfld-firewx"};
  const std::string idx_url = *location(first, SourceId::Aws).idx_url;
  EXPECT_THAT(hours.error().message(),
              ::testing::StartsWith("download client error: aws: HTTP error: HTTP request failed for " +
                                    idx_url + ": "));
}

TEST_F(FetchLoopback, AnOutageEndsTheHourByHourProbingAfterTheFirstHour) {
  // gdas asks NOMADS, so its hours are probed one after another; neither server answers hour 0.
  const ModelRunRequest first{ModelId::Gdas, CycleSpec{std::string(kDate), 12}, 0, "pgrb2.0p25"};
  const ResolvedUrl nomads = location(first, SourceId::Nomads);
  const ResolvedUrl aws = location(first, SourceId::Aws);
  const nlohmann::json drop = {
      {"steps",
       nlohmann::json::array({{{"drop", true}}, {{"drop", true}}, {{"drop", true}}, {{"drop", true}}})}};
  server.set_script({{served_path(nomads.grib_url), drop}, {served_path(*aws.idx_url), drop}});
  const auto hours =
      corvane_io::available_forecast_hours(context, ModelId::Gdas, kDate, 12, "pgrb2.0p25", std::nullopt);
  ASSERT_FALSE(hours);
  EXPECT_THAT(hours.error().message(),
              ::testing::StartsWith("download client error: nomads: HTTP error: HTTP request failed for " +
                                    nomads.grib_url + ": "));
  for (const auto& r : seen()) EXPECT_THAT(r, ::testing::HasSubstr(".f000"));
}

TEST_F(FetchLoopback, RateLimitedNomadsMakesAvailabilityAnError) {
  const ModelRunRequest rtma{ModelId::Rtma, CycleSpec{std::string(kDate), 12}, 0, "2dvaranl_ndfd"};
  const ResolvedUrl nomads = location(rtma, SourceId::Nomads);
  publish(nomads.grib_url, grib);
  // A redirect without Location is NOMADS's over-rate answer: the client cools down and asks
  // again, and still gets no answer about the file.
  server.set_script({{served_path(nomads.grib_url), {{"statuses", {302, 302, 302, 302}}}}});
  const auto hours =
      corvane_io::available_forecast_hours(context, ModelId::Rtma, kDate, 12, "2dvaranl_ndfd", std::nullopt);
  ASSERT_FALSE(hours);
  EXPECT_EQ(hours.error().message(),
            "download client error: nomads: HTTP error: redirect response missing Location header for " +
                nomads.grib_url + " (status 302 Found)");
}

TEST_F(FetchLoopback, AStalledSourceEndsAvailabilityWithinTheProbeTimeOut) {
  // NOMADS (rtma's only source) accepts the connection and never answers: the first hour's probe
  // gives up after the probe time-out, unretried, and no further hour is asked.
  corvane_test::ScopedEnv probe_timeout{"CORVANE_PROBE_TIMEOUT_SECONDS", "1"};
  const ModelRunRequest rtma{ModelId::Rtma, CycleSpec{std::string(kDate), 12}, 0, "2dvaranl_ndfd"};
  const ResolvedUrl nomads = location(rtma, SourceId::Nomads);
  server.set_script({{served_path(nomads.grib_url), {{"delay_head", 30}}}});
  const auto t0 = std::chrono::steady_clock::now();
  const auto hours =
      corvane_io::available_forecast_hours(context, ModelId::Rtma, kDate, 12, "2dvaranl_ndfd", std::nullopt);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(hours);
  EXPECT_THAT(hours.error().message(),
              ::testing::StartsWith("download client error: nomads: HTTP error: HTTP request failed for " +
                                    nomads.grib_url + ": "));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_LT(seconds, 10.0);

  // probe_sources: the stalled candidate is unavailable after one time-out, the others are asked.
  server.reset();
  const ModelRunRequest hrrr0{ModelId::Hrrr, CycleSpec{std::string(kDate), 0}, 0, "sfc"};
  server.set_script({{served_path(location(hrrr0, SourceId::Nomads).grib_url), {{"delay_head", 30}}}});
  const auto t1 = std::chrono::steady_clock::now();
  const auto probes = corvane_io::probe_sources(context, FetchRequest{hrrr0, std::nullopt, {}, {}});
  const double probe_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  ASSERT_TRUE(probes) << probes.error().message();
  ASSERT_EQ(probes->size(), 4u);
  for (const auto& p : *probes) EXPECT_FALSE(p.available);
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_LT(probe_seconds, 10.0);
}

TEST_F(FetchLoopback, OnlyServerAnswersCountAsAnswers) {
  // The ECMWF host is out of reach; AIFS hours past 360 have only the local archive locations,
  // which ask nobody. That is an outage, not a run without hours.
  corvane_test::ScopedEnv unreachable{
      "CORVANE_URL_REWRITE",
      std::string(corvane_models::endpoint_base(io_test::Endpoint::EcmwfOpenData)) + "=http://127.0.0.1:1"};
  const auto hours =
      corvane_io::available_forecast_hours(context, ModelId::Aifs, kDate, 6, "oper", std::nullopt);
  ASSERT_FALSE(hours);
  EXPECT_THAT(hours.error().message(), ::testing::StartsWith("download client error: ecmwf: HTTP error: "));

  // Asked of the local archive with no archive root: the error resolve_urls_json gives.
  corvane_test::ScopedEnv unset{"CORVANE_EARTH2_ARCHIVE", std::nullopt};
  const auto local =
      corvane_io::available_forecast_hours(context, ModelId::Aifs, kDate, 6, "oper", SourceId::Earth2Archive);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set");
}

TEST_F(FetchLoopback, ArchivePseudoLocationsAreNeverRequested) {
  const ModelRunRequest aifs{ModelId::Aifs, CycleSpec{std::string(kDate), 0}, 12, "oper"};
  const auto probes = corvane_io::probe_sources(context, FetchRequest{aifs, std::nullopt, {}, {}});
  ASSERT_TRUE(probes) << probes.error().message();
  ASSERT_EQ(probes->size(), 3u);
  for (const auto& p : *probes) EXPECT_FALSE(p.available);
  EXPECT_EQ(seen().size(), 1u);  // the ECMWF data file only

  // Every one of the 7309 catalogue hours has the two archive locations; hours past 360 have
  // nothing else. They must cost no request and no retry pause.
  const auto hours =
      corvane_io::available_forecast_hours(context, ModelId::Aifs, kDate, 0, "oper", std::nullopt);
  ASSERT_TRUE(hours) << hours.error().message();
  EXPECT_TRUE(hours->empty());
}

}  // namespace
