#pragma once
// Latest-run search: which is the newest cycle of a model, on a date or the day before, whose file
// can be downloaded now, and from which source. The probe that asks the servers is a parameter.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/probe.hpp"
#include "models/model_error.hpp"
#include "models/urls.hpp"

namespace corvane_models {

using corvane_core::CycleSpec;

// The newest available run of a model.
struct LatestRun {
  ModelId model;
  CycleSpec cycle;
  SourceId source;
  friend bool operator==(const LatestRun&, const LatestRun&) = default;
};

using corvane_core::ProbeAnswer;
using corvane_core::ProbeOutcome;

// Asks whether one candidate location of a run answers. The search is given its probe, so it
// needs no download client of its own (the fetch layer supplies one that asks the servers).
using LocationProbe = std::function<ProbeOutcome(const ResolvedUrl&)>;

// The date text itself, then the previous calendar day when the text is eight ASCII digits
// (and the previous day's year is above 0).
std::vector<std::string> cycle_date_rollback_candidates(std::string_view date);

// Newest cycle (date, then the day before; cycle hours newest first) whose file is available,
// probing every listed source (or only `source`) of one cycle before the next older one.
// Fails only with NoAvailableRun: a source the model does not list, nothing found, or a cycle that
// no source confirmed while a server rate-limited us or none answered at all (an older cycle would
// then wrongly pass for the latest).
std::expected<LatestRun, ModelError> latest_available_run(ModelId model, std::optional<SourceId> source,
                                                          std::string_view date, const LocationProbe& probe);
std::expected<LatestRun, ModelError> latest_available_run_at_forecast_hour(ModelId model,
                                                                           std::optional<SourceId> source,
                                                                           std::string_view date,
                                                                           std::uint16_t forecast_hour,
                                                                           const LocationProbe& probe);
// Every product (duplicates dropped, empty list = the default product) available from one source.
std::expected<LatestRun, ModelError> latest_available_run_for_products_at_forecast_hour(
    ModelId model, std::optional<SourceId> source, std::string_view date,
    const std::vector<std::string>& products, std::uint16_t forecast_hour, const LocationProbe& probe);

}  // namespace corvane_models
