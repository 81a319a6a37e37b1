#pragma once
// The product lanes of the hour runner (direct, derived, windowed) as the runner's seam sees them,
// and their registration: the one list the default services hold. A new lane is a room of its own,
// one file here that lives the seam's life (products/hour/lane.hpp) over its engine, and one line
// in `default_lanes`.
//
// Each lane builds its own request from the hour's request: the run identity of the prepared hour,
// the request's settings and its products, for the shared domain of preparation and for each domain.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "products/hour/non_ecape.hpp"

namespace corvane_products::non_ecape {

// The direct lane as the runner reaches it.
class DirectEngine {
 public:
  virtual ~DirectEngine() = default;
  virtual std::expected<std::vector<direct::FetchGroup>, std::string> plan_direct_fetch_groups(
      const direct::DirectBatchRequest& request) const;
  virtual std::expected<std::shared_ptr<const direct::PreparedDirectBatch>, std::string>
  prepare_direct_batch_from_loaded(const direct::DirectBatchRequest& request, const LoadedBundleSet& loaded,
                                   const std::filesystem::path& cache_root, bool use_cache) const;
  virtual std::expected<direct::DirectBatchReport, std::string>
  run_direct_batch_from_prepared_with_total_start(const direct::DirectBatchRequest& request,
                                                  const direct::PreparedDirectBatch& prepared,
                                                  std::chrono::steady_clock::time_point start) const;
};

std::shared_ptr<const Lane> make_direct_lane(std::shared_ptr<const DirectEngine> engine);
std::shared_ptr<const Lane> make_derived_lane(std::shared_ptr<const derived::DerivedEngine> engine);
std::shared_ptr<const Lane> make_windowed_lane(std::shared_ptr<const windowed::WindowedEngine> engine);

// The lanes of this build over their real engines, in the order they run and record.
LaneList default_lanes();

// The default services with the lanes of this build: the download client's latest-run search, plan
// loading, the process clocks and environment.
HourRunnerServices default_hour_runner_services();

std::expected<NonEcapeMultiDomainReport, HourError> run_model_non_ecape_hour_multi_domain(
    const NonEcapeMultiDomainRequest& request);

// ---------------------------------------------------------------------------------------------
// The lanes' requests

direct::DirectBatchRequest build_direct_request(const NonEcapeMultiDomainRequest& request,
                                                const PreparedNonEcapeHour& prepared,
                                                const DomainSpec& domain,
                                                const std::filesystem::path& out_dir);
// The derived request's settings that come from the request alone, for the light lane here and the
// heavy batches of render-maps: everything but the run identity (date, cycle, source), the recipes
// and the place labels.
derived::DerivedBatchRequest derived_request_settings(const NonEcapeMultiDomainRequest& request,
                                                      const DomainSpec& domain,
                                                      const std::filesystem::path& out_dir);
derived::DerivedBatchRequest build_derived_request(const NonEcapeMultiDomainRequest& request,
                                                   const PreparedNonEcapeHour& prepared,
                                                   const DomainSpec& domain,
                                                   const std::filesystem::path& out_dir);
windowed::HrrrWindowedBatchRequest build_windowed_request(const NonEcapeMultiDomainRequest& request,
                                                          const PreparedNonEcapeHour& prepared,
                                                          const DomainSpec& domain,
                                                          const std::filesystem::path& out_dir);

// A blockers-only derived report: the route planning's blockers, then one blocker with `message` for
// every requested slug they leave out.
std::expected<derived::HrrrDerivedBatchReport, std::string> derived_lane_failure_report(
    const derived::DerivedBatchRequest& request, const std::vector<DerivedRecipe>& recipes,
    const LatestRun& run, const std::string& message, const derived::DerivedEngine& engine);

// A blockers-only windowed report: every requested product (once) blocked with `reason`.
windowed::HrrrWindowedBatchReport windowed_lane_failure_report(
    const windowed::HrrrWindowedBatchRequest& request, const LatestRun& run, const std::string& reason);

// "planned_family={} fetched_families={} resolved_sources={} contributing_fetch_hours=[{}]".
std::string windowed_artifact_detail(const windowed::HrrrWindowedRenderedProduct& product,
                                     const windowed::HrrrWindowedSharedTiming& timing);

}  // namespace corvane_products::non_ecape
