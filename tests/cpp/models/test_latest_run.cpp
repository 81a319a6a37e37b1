// The latest-run search with fake probes: date candidates, searches that find no cycle to probe,
// and the search's decisions over a table of answers. The real probe is tested against the
// loopback server in the io tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include <map>
#include <tuple>

#include <fmt/format.h>
#include "models/latest_run.hpp"

namespace {

using corvane_core::ModelId;
using corvane_core::ProbeAnswer;
using corvane_core::ProbeOutcome;
using corvane_core::SourceId;
using corvane_models::ResolvedUrl;

TEST(CycleDateRollbackCandidates, DateThenThePreviousCalendarDay) {
  const struct {
    const char* date;
    std::vector<std::string> candidates;
  } cases[] = {
      {"20240301", {"20240301", "20240229"}},
      {"20230301", {"20230301", "20230228"}},
      {"21000301", {"21000301", "21000228"}},
      {"20000301", {"20000301", "20000229"}},
      {"20240101", {"20240101", "20231231"}},
      {"20240501", {"20240501", "20240430"}},
      {"20240815", {"20240815", "20240814"}},
      {"00000101", {"00000101"}},
      {"00000301", {"00000301"}},
      {"00010101", {"00010101"}},
      {"20241301", {"20241301", "20241231"}},  // digits are not checked for a real date here
      {"2024-03-01", {"2024-03-01"}},
      {"2024030", {"2024030"}},
      {"", {""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(corvane_models::cycle_date_rollback_candidates(c.date), c.candidates) << c.date;
}

// Every one of these is refused before the first probe.
TEST(LatestAvailableRun, NoCycleToProbeMeansNoAvailableRunAtOnce) {
  const struct {
    ModelId model;
    std::optional<SourceId> source;
    const char* date;
    std::optional<std::uint16_t> forecast_hour;
  } cases[] = {
      {ModelId::Hrrr, std::nullopt, "2024-03-01", std::nullopt},
      {ModelId::Hrrr, SourceId::Ecmwf, "20240301", std::nullopt},
      {ModelId::Href, std::nullopt, "20240301", 0},  // catalogue hours start at 1
      {ModelId::Nbm, std::nullopt, "20240301", 0},
      {ModelId::Hrrr, std::nullopt, "20240301", 1000},  // refused by the run-request limit
      {ModelId::Gfs, std::nullopt, "20240301", 385},    // listed by no cycle
  };
  std::size_t probes = 0;
  const corvane_models::LocationProbe probe = [&](const ResolvedUrl&) {
    ++probes;
    return ProbeOutcome{ProbeAnswer::Available, {}, false};
  };
  for (const auto& c : cases) {
    const auto latest = c.forecast_hour
                            ? corvane_models::latest_available_run_at_forecast_hour(
                                  c.model, c.source, c.date, *c.forecast_hour, {probe, {}})
                            : corvane_models::latest_available_run(c.model, c.source, c.date, {probe, {}});
    ASSERT_FALSE(latest) << c.date;
    EXPECT_EQ(
        latest.error().message(),
        fmt::format("no working source found for model '{}' while probing latest availability", c.model));
  }
  EXPECT_EQ(probes, 0u);
}

// Models whose catalogue hours start at 1 are searched at their first hour, never at an hour no
// cycle publishes.
TEST(LatestAvailableRun, WithoutAnHourEachCycleIsProbedAtItsFirstCatalogueHour) {
  for (const ModelId model : {ModelId::Href, ModelId::Nbm, ModelId::Refs, ModelId::Hrrr}) {
    std::vector<std::string> urls;
    const corvane_models::LocationProbe probe = [&](const ResolvedUrl& location) {
      urls.push_back(location.grib_url);
      return ProbeOutcome{ProbeAnswer::Available, {}, false};
    };
    const auto latest = corvane_models::latest_available_run(model, std::nullopt, "20240301", {probe, {}});
    ASSERT_TRUE(latest) << latest.error().message();
    ASSERT_EQ(urls.size(), 1u);
    if (model == ModelId::Hrrr) {
      EXPECT_NE(urls[0].find("f00."), std::string::npos) << urls[0];
    } else {
      EXPECT_TRUE(urls[0].find("f01.") != std::string::npos || urls[0].find("f001.") != std::string::npos)
          << urls[0];
    }
  }
}

// Cycles that start after the machine's clock are skipped without a probe.
TEST(LatestAvailableRun, FutureCyclesAreNotProbed) {
  std::vector<unsigned> hours;
  const corvane_models::LocationProbe probe = [&](const ResolvedUrl& location) {
    for (unsigned h = 0; h < 24; ++h) {
      if (location.grib_url.find(fmt::format("t{:02}z", h)) != std::string::npos) hours.push_back(h);
    }
    return ProbeOutcome{ProbeAnswer::Missing, "404", false, false, true};
  };
  // 2024-03-01 09:30 UTC: 09z is the newest cycle that has started.
  const std::int64_t now = *corvane_models::cycle_start_unix_seconds("20240301", 9) + 1800;
  const auto latest =
      corvane_models::latest_available_run(ModelId::Hrrr, SourceId::Aws, "20240301", {probe, now});
  ASSERT_FALSE(latest);
  ASSERT_FALSE(hours.empty());
  EXPECT_EQ(hours.front(), 9u);
  EXPECT_EQ(hours.size(), 10u + 24u);  // 09z..00z, then the whole day before
  EXPECT_EQ(corvane_models::cycle_start_unix_seconds("19700101", 1), 3600);
  EXPECT_EQ(corvane_models::cycle_start_unix_seconds("20240301", 0), 1709251200);
  EXPECT_EQ(corvane_models::cycle_start_unix_seconds("2024-3-1", 0), std::nullopt);
}

// The search against a table of fake answers: (date, cycle hour, source) -> answer; anything not
// in the table is Missing. Each case states the run found (or none) and how many probes it took.
TEST(LatestAvailableRun, SearchOverATableOfAnswers) {
  using Key = std::tuple<std::string, unsigned, SourceId>;
  const ProbeOutcome yes{ProbeAnswer::Available, {}, false};
  const ProbeOutcome silent{ProbeAnswer::Unknown, "no answer", false};
  const ProbeOutcome limited{ProbeAnswer::Unknown, "slow down", true};
  const ProbeOutcome stalled{ProbeAnswer::Unknown, "timed out", false, true};
  const struct {
    const char* name;
    std::optional<SourceId> source;
    std::map<Key, ProbeOutcome> answers;
    std::optional<std::tuple<std::string, unsigned, SourceId>> found;
    std::size_t probes;
    std::string error = "no working source found for model 'hrrr' while probing latest availability";
  } cases[] = {
      {"newest cycle on the first source",
       std::nullopt,
       {{{"20240301", 23, SourceId::Nomads}, yes}},
       Key{"20240301", 23, SourceId::Nomads},
       1},
      {"older cycle on a mirror",
       std::nullopt,
       {{{"20240301", 21, SourceId::Aws}, yes}},
       Key{"20240301", 21, SourceId::Aws},
       2 * 4 + 2},
      {"the day before",
       std::nullopt,
       {{{"20240229", 5, SourceId::Google}, yes}},
       Key{"20240229", 5, SourceId::Google},
       24 * 4 + 18 * 4 + 3},
      {"nothing anywhere", std::nullopt, {}, std::nullopt, 2 * 24 * 4},
      {"a given source only",
       SourceId::Azure,
       {{{"20240301", 23, SourceId::Nomads}, yes}, {{"20240301", 22, SourceId::Azure}, yes}},
       Key{"20240301", 22, SourceId::Azure},
       2},
      // A rate limit or a cycle nobody answered for ends the search: an older cycle may not be
      // called the latest.
      {"rate-limited newest cycle",
       std::nullopt,
       {{{"20240301", 23, SourceId::Nomads}, limited}, {{"20240301", 22, SourceId::Nomads}, yes}},
       std::nullopt,
       4,
       "source 'nomads' rate-limited the probes for model 'hrrr' while probing latest availability; an older "
       "run "
       "cannot be called the latest, try again later"},
      // A source stalling past the probe time-out: the mirrors' refusals do not settle the cycle.
      {"stalled newest cycle",
       std::nullopt,
       {{{"20240301", 23, SourceId::Nomads}, stalled}, {{"20240301", 22, SourceId::Nomads}, yes}},
       std::nullopt,
       4,
       "source 'nomads' did not answer in time for model 'hrrr' while probing latest availability "
       "(CORVANE_PROBE_TIMEOUT_SECONDS)"},
      {"outage",
       std::nullopt,
       {{{"20240301", 23, SourceId::Nomads}, silent},
        {{"20240301", 23, SourceId::Aws}, silent},
        {{"20240301", 23, SourceId::Google}, silent},
        {{"20240301", 23, SourceId::Azure}, silent},
        {{"20240301", 22, SourceId::Nomads}, yes}},
       std::nullopt,
       4},
      {"one silent mirror among refusals",
       std::nullopt,
       {{{"20240301", 23, SourceId::Google}, silent}, {{"20240301", 22, SourceId::Nomads}, yes}},
       Key{"20240301", 22, SourceId::Nomads},
       5},
  };
  for (const auto& c : cases) {
    std::size_t probes = 0;
    const corvane_models::LocationProbe probe = [&](const ResolvedUrl& location) {
      ++probes;
      const std::string url = location.grib_url;
      for (const auto& [key, outcome] : c.answers) {
        const auto& [date, hour, source] = key;
        const std::string stamp = fmt::format("t{:02}z", hour);
        if (source == location.source && url.find(date) != std::string::npos &&
            url.find(stamp) != std::string::npos) {
          return outcome;
        }
      }
      return ProbeOutcome{ProbeAnswer::Missing, "404", false};
    };
    const auto latest =
        corvane_models::latest_available_run(ModelId::Hrrr, c.source, "20240301", {probe, {}});
    EXPECT_EQ(probes, c.probes) << c.name;
    if (c.found) {
      ASSERT_TRUE(latest) << c.name;
      const auto& [date, hour, source] = *c.found;
      EXPECT_EQ(latest->cycle.date_yyyymmdd, date) << c.name;
      EXPECT_EQ(latest->cycle.hour_utc, hour) << c.name;
      EXPECT_EQ(latest->source, source) << c.name;
    } else {
      ASSERT_FALSE(latest) << c.name;
      EXPECT_EQ(latest.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
