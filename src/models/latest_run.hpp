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

struct LatestRunSearch {
  LocationProbe probe;
  // Seconds since 1970-01-01 UTC by the machine's clock: cycles that start later cannot be
  // published yet and are not probed. None: every cycle is probed.
  std::optional<std::int64_t> now_unix_seconds;
};

// Seconds since 1970-01-01 UTC at which a cycle starts; none for a date that is no eight digits.
std::optional<std::int64_t> cycle_start_unix_seconds(std::string_view date, std::uint8_t hour);

// The date text itself, then the previous calendar day when the text is eight ASCII digits
// (and the previous day's year is above 0).
std::vector<std::string> cycle_date_rollback_candidates(std::string_view date);

// Newest cycle (date, then the day before; cycle hours newest first) whose file is available,
// probing every listed source (or only `source`) of one cycle before the next older one. Without
// a forecast hour each cycle is probed at its first catalogue hour (0 for most models, 1 for the
// ensembles and blends whose catalogue starts at hour 1). A cycle no source confirmed ends the
// search when its answer is in doubt, as an older cycle would then wrongly pass for the latest:
// ProbeRateLimited when a source asked us to slow down, ProbeTimedOut when one stalled past the
// probe time-out, NoAvailableRun when no server answered at all. Otherwise NoAvailableRun for a
// source the model does not list, or nothing found.
std::expected<LatestRun, ModelError> latest_available_run(ModelId model, std::optional<SourceId> source,
                                                          std::string_view date,
                                                          const LatestRunSearch& search);
std::expected<LatestRun, ModelError> latest_available_run_at_forecast_hour(ModelId model,
                                                                           std::optional<SourceId> source,
                                                                           std::string_view date,
                                                                           std::uint16_t forecast_hour,
                                                                           const LatestRunSearch& search);
// Every product (duplicates dropped, empty list = the default product) available from one source.
std::expected<LatestRun, ModelError> latest_available_run_for_products_at_forecast_hour(
    ModelId model, std::optional<SourceId> source, std::string_view date,
    const std::vector<std::string>& products, std::uint16_t forecast_hour, const LatestRunSearch& search);

}  // namespace corvane_models
