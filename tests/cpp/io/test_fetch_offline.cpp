// Fetch orchestration paths that are decided before any request is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/notices.hpp"
#include "io/earth2_archive.hpp"
#include "io/fetch.hpp"

namespace {

using corvane_core::CycleSpec;
using corvane_core::ModelId;
using corvane_core::ModelRunRequest;
using corvane_core::SourceId;
using corvane_io::Earth2EnsembleSelector;
using corvane_io::FetchRequest;
using corvane_io::IoError;
using corvane_test::ScopedEnv;
using corvane_test::TempDir;
using fetchcore::ByteRange;
using fetchcore::kOpenEnd;

// Shared by the tests below and built during static initialization, before a fixture sets its
// variables. ArchiveFetch gets a new directory per test yet reuses this object, so the archive
// root has to be read at call time and not stored here.
const corvane_io::FetchContext kContext = corvane_io::FetchContext::make_default();

// `hour` is the cycle's hour and `fh` the forecast hour counted from it: hour 12 with fh 6 is f006
// of the 12Z cycle.
ModelRunRequest run(ModelId model, std::string date, std::uint8_t hour, std::uint16_t fh,
                    std::string product) {
  return ModelRunRequest{model, CycleSpec{std::move(date), hour}, fh, std::move(product)};
}

// No request may leave the process in these tests.
struct FetchOffline : ::testing::Test {
  // Both schemes are redirected to port 1 of the local machine, so a request that slips through
  // fails there instead of reaching a real server. As a member it is in place before the test body
  // starts.
  ScopedEnv rewrite{"CORVANE_URL_REWRITE", "https://=http://127.0.0.1:1/,http://=http://127.0.0.1:1/"};
};

TEST(MergeByteRanges, SortsAndMergesAdjacentOverlappingAndContained) {
  // Range ends are inclusive. {0, 99} and {100, 199} touch and become {0, 199}, while {0, 99} and
  // {101, 199} leave byte 100 uncovered and stay apart. kOpenEnd has to compare as later than any
  // finite end, so {9000, kOpenEnd} absorbs {9500, 9600}.
  const struct {
    std::vector<ByteRange> in;
    std::vector<ByteRange> out;
  } cases[] = {
      {{}, {}},
      {{{5, 9}}, {{5, 9}}},
      {{{0, 99}, {100, 199}}, {{0, 199}}},
      {{{0, 99}, {101, 199}}, {{0, 99}, {101, 199}}},
      {{{0, 199}, {50, 60}}, {{0, 199}}},
      {{{300, 399}, {0, 99}, {100, 150}}, {{0, 150}, {300, 399}}},
      {{{0, 99}, {90, 149}}, {{0, 149}}},
      {{{9000, kOpenEnd}, {100, 2499}}, {{100, 2499}, {9000, kOpenEnd}}},
      {{{8999, 8999}, {9000, kOpenEnd}}, {{8999, kOpenEnd}}},
      {{{9000, kOpenEnd}, {9500, 9600}}, {{9000, kOpenEnd}}},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane_io::merge_byte_ranges(c.in), c.out);
}

// Ecmwf is not among the sources of these models, so the override filters out each candidate. The
// three entry points report that differently: fetch_bytes fails, probe_sources succeeds with an
// empty list, and the availability check answers false.
TEST_F(FetchOffline, UnlistedOverrideSourceFailsWithEmptyFailureList) {
  const struct {
    ModelId model;
    std::uint16_t fh;
    std::string product;
    // The trailing space is intended, because the per-source failures would follow it. The
    // forecast hour is padded to three digits but not cut: 5 gives f005 and 1000 gives f1000.
    std::string text;
  } cases[] = {
      {ModelId::Hrrr, 6, "sfc", "download client error: all sources failed for hrrr f006: "},
      {ModelId::Gfs, 5, "pgrb2.0p25", "download client error: all sources failed for gfs f005: "},
      {ModelId::Gfs, 120, "pgrb2.0p25", "download client error: all sources failed for gfs f120: "},
      {ModelId::Hrrr, 1000, "sfc", "download client error: all sources failed for hrrr f1000: "},
  };
  for (const auto& c : cases) {
    const FetchRequest request{
        run(c.model, "20240101", 12, c.fh, c.product), SourceId::Ecmwf, {"TMP:2 m above ground"}, {}};
    const auto fetched = corvane_io::fetch_bytes(kContext, request);
    // ASSERT ends the test here, since the next lines read error(), which only a failed result
    // holds.
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind(), IoError::Kind::Download);
    EXPECT_EQ(fetched.error().message(), c.text);

    const auto probes = corvane_io::probe_sources(kContext, request);
    ASSERT_TRUE(probes);
    EXPECT_TRUE(probes->empty());
    const auto client = fetchcore::DownloadClient::make_default();
    EXPECT_EQ(corvane_io::fetch_request_is_available(client, request), false);
  }
}

TEST_F(FetchOffline, ArchiveLocationsWithoutAnOverrideFailAtOnce) {
  // Past 360 hours only the two archive locations resolve; neither is an HTTP URL.
  const auto fetched = corvane_io::fetch_bytes(
      kContext, FetchRequest{run(ModelId::Aifs, "20240301", 0, 366, "oper"), {}, {}, {}});
  ASSERT_FALSE(fetched);
  // StartsWith fixes aifs-inference as the first location tried, and the leading " | " shows that
  // earth2-archive was tried after it failed. The rest of each pseudo-URL is left unchecked.
  EXPECT_THAT(
      fetched.error().message(),
      ::testing::AllOf(::testing::StartsWith("download client error: all sources failed for aifs f366: "
                                             "aifs-inference: HTTP error: HTTP request failed for "
                                             "aifs-inference://"),
                       ::testing::HasSubstr(" | earth2-archive: HTTP error: HTTP request failed for "
                                            "earth2-archive://")));
}

TEST(FilteredUrls, KeepsOnlyTheOverrideSourceAndPassesResolutionErrors) {
  const auto all =
      corvane_io::filtered_urls(FetchRequest{run(ModelId::Hrrr, "20240101", 12, 6, "sfc"), {}, {}, {}});
  ASSERT_TRUE(all);
  // Checked with ASSERT because the comparison below indexes into this list.
  ASSERT_EQ(all->size(), 4u);
  const auto aws = corvane_io::filtered_urls(
      FetchRequest{run(ModelId::Hrrr, "20240101", 12, 6, "sfc"), SourceId::Aws, {}, {}});
  ASSERT_TRUE(aws);
  ASSERT_EQ(aws->size(), 1u);
  // Aws is the second of the four hrrr sources, so this also depends on their order. The filter
  // must return the entry unchanged.
  EXPECT_EQ((*aws)[0], (*all)[1]);

  // A resolution failure must come through as a Model error, not as an empty list. The message
  // shows the product with its dot turned into an underscore.
  const auto bad =
      corvane_io::filtered_urls(FetchRequest{run(ModelId::Gdas, "20240101", 0, 6, "pgrb2.0p50"), {}, {}, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), IoError::Kind::Model);
  EXPECT_EQ(bad.error().message(), "unsupported product 'pgrb2_0p50' for model 'gdas'");
}

TEST_F(FetchOffline, AvailableHoursOfAnUnbuildableCycleAreEmpty) {
  // 2024 is a leap year, but February still ends on the 29th; the other two rows have month 13 and
  // hour 24. Such a cycle gives a successful, empty result and not an error.
  for (const auto& [date, hour] :
       {std::pair<std::string, int>{"20240230", 0}, {"20241301", 0}, {"20240101", 24}}) {
    const auto hours = corvane_io::available_forecast_hours(
        kContext, ModelId::Gfs, date, static_cast<std::uint8_t>(hour), "pgrb2.0p25", std::nullopt);
    ASSERT_TRUE(hours) << date;
    EXPECT_TRUE(hours->empty()) << date;
  }
}

// The local archive sources never touch the network: their requests resolve to files.
struct ArchiveFetch : FetchOffline {
  // Must stay declared before `earth2`, whose initializer calls root.path(). Members are destroyed
  // in reverse, so the directory also outlives the variable that names it.
  TempDir root;
  ScopedEnv earth2{"CORVANE_EARTH2_ARCHIVE", root.path().string()};
  // Kept unset so that a value from the developer's shell cannot interfere. AifsInference requests
  // then find their files under the earth2 root, which the fetch test below relies on.
  ScopedEnv inference{"CORVANE_AIFS_INFERENCE_ARCHIVE", std::nullopt};

  FetchRequest request(SourceId source, std::optional<Earth2EnsembleSelector> selector = {},
                       std::string product = "oper") const {
    return FetchRequest{run(ModelId::Aifs, "20240101", 6, 12, std::move(product)), source, {}, selector};
  }
};

TEST_F(ArchiveFetch, FetchAndProbeOfAPresentAndAMissingFile) {
  // Cycle hour 6 becomes T06Z and forecast hour 12 becomes lead012.
  const auto path = root.path() / "aifs" / "20240101T06Z" / "lead012.nc";
  const auto missing = corvane_io::fetch_bytes(kContext, request(SourceId::Earth2Archive));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "earth2 archive error: archive file is missing: " + path.string());
  // A listed source whose file is missing still yields one entry, marked unavailable, unlike the
  // empty list for an unlisted override.
  const auto absent = corvane_io::probe_sources(kContext, request(SourceId::Earth2Archive));
  ASSERT_TRUE(absent);
  ASSERT_EQ(absent->size(), 1u);
  EXPECT_FALSE((*absent)[0].available);

  corvane_test::write_file(path, "netcdf");
  const auto fetched = corvane_io::fetch_bytes(kContext, request(SourceId::AifsInference));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->resolved_url, "file://" + path.string());
  // Six bytes were written, yet none are returned: an archive fetch hands back the file's location
  // in resolved_url, not its contents.
  EXPECT_TRUE(fetched->bytes.empty());
  EXPECT_EQ(fetched->resolved_source, SourceId::AifsInference);

  const auto probes = corvane_io::probe_sources(kContext, request(SourceId::Earth2Archive));
  ASSERT_TRUE(probes);
  EXPECT_EQ(*probes, (std::vector<corvane_io::ProbeResult>{
                         {SourceId::Earth2Archive, true, "file://" + path.string(), std::nullopt}}));
  const auto client = fetchcore::DownloadClient::make_default();
  EXPECT_EQ(corvane_io::fetch_request_is_available(client, request(SourceId::Earth2Archive)), true);
}

TEST_F(ArchiveFetch, MemberSelectorWinsOverTheProductsMember) {
  // Both member files exist, so choosing the product's m05 would also resolve, and only the path
  // comparison tells them apart.
  const auto member2 = root.path() / "aifs" / "20240101T06Z" / "m02" / "lead012.nc";
  corvane_test::write_file(member2, "m2");
  corvane_test::write_file(root.path() / "aifs" / "20240101T06Z" / "m05" / "lead012.nc", "m5");
  // The fetch itself would now also check the member against the file's contents, which these
  // placeholder files do not have: resolution is what this case is about.
  const auto resolved = corvane_io::earth2_archive::archive_path_for_fetch(
      request(SourceId::Earth2Archive, Earth2EnsembleSelector::member(2), "m05"));
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, member2);
}

TEST_F(ArchiveFetch, RootVariableUnsetIsAnArchiveError) {
  // Overrides the fixture's value for the same variable. It is destroyed at the end of the test
  // body, before the fixture's own members.
  ScopedEnv unset{"CORVANE_EARTH2_ARCHIVE", std::nullopt};
  const auto fetched = corvane_io::fetch_bytes(kContext, request(SourceId::Earth2Archive));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind(), IoError::Kind::Earth2Archive);
  EXPECT_EQ(fetched.error().message(), "earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set");
  const auto client = fetchcore::DownloadClient::make_default();
  // The availability check reduces the archive error to a plain false, so only a fetch tells the
  // cause.
  EXPECT_EQ(corvane_io::fetch_request_is_available(client, request(SourceId::Earth2Archive)), false);
}

TEST(Earth2EnsembleSelector, CacheSlugs) {
  using corvane_io::earth2_archive::Earth2EnsembleStat;
  EXPECT_EQ(Earth2EnsembleSelector::deterministic().cache_slug(), "deterministic");
  // Members are padded to three digits and longer numbers are kept whole, so 7 gives member007 and
  // 1234 gives member1234.
  EXPECT_EQ(Earth2EnsembleSelector::member(7).cache_slug(), "member007");
  EXPECT_EQ(Earth2EnsembleSelector::member(1234).cache_slug(), "member1234");
  EXPECT_EQ(Earth2EnsembleSelector::statistic(Earth2EnsembleStat::P90).cache_slug(), "p90");
  EXPECT_NE(Earth2EnsembleSelector::member(1), Earth2EnsembleSelector::member(2));
  EXPECT_EQ(corvane_io::earth2_archive::parse_earth2_ensemble_stat("std"), Earth2EnsembleStat::Std);
  // Parsing is case-sensitive, and an unknown name gives nullopt instead of a default.
  EXPECT_EQ(corvane_io::earth2_archive::parse_earth2_ensemble_stat("Mean"), std::nullopt);
}

}  // namespace
