#pragma once
// Hour planning of the windowed inputs: four hour sets (APCP, UH, 10 m wind, 2 m snapshot) become
// one execution plan with one bundle per forecast hour of the model's surface product, asking only
// for the inventory patterns of the kinds that hour serves, so each hour's file is fetched once
// whatever number of kinds and products need it. Finding one hour's fetched file in the loaded set,
// the reason when there is none, and the fetch record of an hour.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/latest_run.hpp"
#include "products/runtime/execution_plan.hpp"
#include "products/runtime/plan_load.hpp"
#include "products/windowed/windowed_lane.hpp"

namespace corvane_products::windowed {

// Ascending forecast hours without repeats.
using WindowedHourSet = std::set<std::uint16_t>;

// The hour sets of the four input kinds.
struct WindowedHourSets {
  WindowedHourSet apcp;
  WindowedHourSet uh;
  WindowedHourSet wind;
  WindowedHourSet snapshot;
};

// The model's surface product ("sfc" for HRRR): every windowed bundle's product, its logical family
// and the planned product of the fetch records.
std::string windowed_surface_product(corvane_core::ModelId model);

// Appends a copy of `text` unless an equal string is already in the list.
void push_unique(std::vector<std::string>& list, std::string_view text);

// The inventory patterns of one hour, in the kinds' order (APCP, UH, wind, snapshot), first
// occurrences kept.
std::vector<std::string> windowed_hour_patterns(const WindowedHourSets& sets, std::uint16_t hour);

// The plan of the hour sets; nothing when every set is empty. The run header keeps the request's
// forecast hour, each bundle its own.
std::optional<ExecutionPlan> build_windowed_plan(const corvane_models::LatestRun& run,
                                                 std::uint16_t forecast_hour, const WindowedHourSets& sets);

// Plans, fetches and loads the hour sets: nothing when there is no hour, else the loaded set (a
// failed fetch of one hour stays in the set's fetch failures), or the runtime's error text. An
// empty fetcher is the fetch cache's own.
std::expected<std::optional<LoadedBundleSet>, std::string> load_windowed_plan_for_hours(
    const HrrrWindowedBatchRequest& request, const corvane_models::LatestRun& run,
    const WindowedHourSets& sets, const PlanFetcher& fetcher = {});

// The fetched file of the hour and product (first in key order), or null.
const FetchedBundleBytes* lookup_planner_bundle_for_hour(const LoadedBundleSet& set, std::uint16_t hour,
                                                         std::string_view product);

// Why an hour has no fetched file: "planner produced no bundles for hour {}" (no set),
// "hour {} fetch failed: {}" (the set's fetch failure of that hour and product), else
// "planner missed windowed hour {}".
std::string planner_hour_failure_reason(const LoadedBundleSet* set, std::uint16_t hour,
                                        std::string_view product);

// The fetch record of an hour's fetched file; `product` is the planned surface product.
HrrrWindowedHourFetchInfo windowed_hour_fetch_info(const FetchedBundleBytes& fetched, std::uint16_t hour,
                                                   std::string_view product);

}  // namespace corvane_products::windowed
