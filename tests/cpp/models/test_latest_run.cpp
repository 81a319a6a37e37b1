// Latest-run probing decided before any request: date candidates and the searches that find no
// cycle to probe. The network side is tested against the loopback server in the io tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../fetch/test_support.hpp"
#include "models/latest_run.hpp"

namespace {

using corvane_core::ModelId;
using corvane_core::SourceId;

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

// Every one of these is refused before the first request: the probes are pointed at a port where
// nothing listens, so a request would show up as a slow failure rather than pass unnoticed.
TEST(LatestAvailableRun, NoCycleToProbeMeansNoAvailableRunAtOnce) {
  const fetch_test::ScopedEnv rewrite("CORVANE_URL_REWRITE", "https://=http://127.0.0.1:1/");
  const struct {
    ModelId model;
    std::optional<SourceId> source;
    const char* date;
    std::optional<std::uint16_t> forecast_hour;
  } cases[] = {
      {ModelId::Hrrr, std::nullopt, "2024-03-01", std::nullopt},
      {ModelId::Hrrr, SourceId::Ecmwf, "20240301", std::nullopt},
      {ModelId::Href, std::nullopt, "20240301", std::nullopt},  // catalogue hours start at 1
      {ModelId::Nbm, std::nullopt, "20240301", std::nullopt},
      {ModelId::Hrrr, std::nullopt, "20240301", 1000},                     // refused by the run-request limit
      {ModelId::Gfs, std::nullopt, "20240301", 385},                       // listed by no cycle
      {ModelId::Aifs, SourceId::AifsInference, "20240301", std::nullopt},  // archive locations are no URLs
  };
  for (const auto& c : cases) {
    const auto latest = c.forecast_hour ? corvane_models::latest_available_run_at_forecast_hour(
                                              c.model, c.source, c.date, *c.forecast_hour)
                                        : corvane_models::latest_available_run(c.model, c.source, c.date);
    ASSERT_FALSE(latest) << c.date;
    EXPECT_EQ(
        latest.error().message(),
        fmt::format("no working source found for model '{}' while probing latest availability", c.model));
  }
}

TEST(AvailabilityProbe, ArchivePseudoUrlsAreMissingWithoutARequest) {
  const auto agent = corvane_models::build_agent();
  const corvane_models::ResolvedUrl archive{SourceId::Earth2Archive, "earth2-archive://aifs/20240301/00/f000",
                                            std::nullopt};
  const auto outcome = corvane_models::availability_probe(agent, archive);
  EXPECT_EQ(outcome.answer, corvane_models::ProbeAnswer::Missing);
  EXPECT_FALSE(corvane_models::availability_probe_ok(agent, archive));
}

}  // namespace
