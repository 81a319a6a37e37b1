#pragma once
// The derived and windowed lanes of the hour runner over the services' engines, and their requests:
// the run identity of the prepared hour, the request's settings and the lane's products, for the
// shared domain of preparation and for each domain run.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "products/hour/non_ecape.hpp"

namespace corvane_products::non_ecape {

std::shared_ptr<const Lane> make_derived_lane(std::shared_ptr<const derived::DerivedEngine> engine);
std::shared_ptr<const Lane> make_windowed_lane(std::shared_ptr<const windowed::WindowedEngine> engine);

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
