#pragma once
// The plan runner: the hour runner for the light lanes (direct, light derived, windowed) and one
// heavy derived batch per domain for the entraining-CAPE recipes, all on one model run, and the
// report document assembled from what they return.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "products/derived/derived_lane.hpp"
#include "products/hour/non_ecape.hpp"
#include "python/errors.hpp"
#include "python/render_maps_plan.hpp"
#include "python/render_maps_report.hpp"

namespace corvane_python {

using corvane_products::derived::DerivedBatchReport;
using corvane_products::derived::DerivedBatchRequest;
using corvane_products::non_ecape::NonEcapeMultiDomainReport;

// What the plan runner reaches outside itself; tests stand in for any of it.
struct PlanRunnerEngines {
  std::function<std::expected<NonEcapeMultiDomainReport, std::string>(const NonEcapeMultiDomainRequest&)>
      run_hour;
  std::function<std::expected<DerivedBatchReport, std::string>(const DerivedBatchRequest&)> run_derived_batch;
  std::function<std::chrono::steady_clock::time_point()> now;
  ReportConverters converters;
};
// The hour runner's entry, the derived engine of this build, the monotonic clock and the report
// records' JSON forms.
PlanRunnerEngines default_plan_runner_engines();

// The heavy batch's request for one domain: run identity (date, hour, source) when one is settled,
// else the plan's; a place-label overlay only for domains with a built-in label plan.
struct RunIdentity {
  std::string date_yyyymmdd;
  std::uint8_t cycle_utc = 0;
  corvane_core::SourceId source = corvane_core::SourceId::Nomads;
};
DerivedBatchRequest heavy_batch_request(const RenderMapsPlan& plan,
                                        const corvane_products::DomainSpec& domain,
                                        const std::optional<RunIdentity>& run);

// Runs the plan and returns the report document as a JSON value (RuntimeError with the failure's
// text; no partial report). Files written before a failure stay on disk.
PyResult<nlohmann::json> run_render_maps_plan(RenderMapsPlan plan, const PlanRunnerEngines& engines);

}  // namespace corvane_python
