#pragma once
// The windowed lane of the hour runner over the services' engine, and its request: the run identity
// of the prepared hour, the request's settings and the lane's products, for the shared domain of
// preparation and for each domain run.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "products/hour/non_ecape.hpp"

namespace corvane_products::non_ecape {

std::shared_ptr<const Lane> make_windowed_lane(std::shared_ptr<const windowed::WindowedEngine> engine);

windowed::HrrrWindowedBatchRequest build_windowed_request(const NonEcapeMultiDomainRequest& request,
                                                          const PreparedNonEcapeHour& prepared,
                                                          const DomainSpec& domain,
                                                          const std::filesystem::path& out_dir);

// A blockers-only windowed report: every requested product (once) blocked with `reason`.
windowed::HrrrWindowedBatchReport windowed_lane_failure_report(
    const windowed::HrrrWindowedBatchRequest& request, const LatestRun& run, const std::string& reason);

// "planned_family={} fetched_families={} resolved_sources={} contributing_fetch_hours=[{}]".
std::string windowed_artifact_detail(const windowed::HrrrWindowedRenderedProduct& product,
                                     const windowed::HrrrWindowedSharedTiming& timing);

}  // namespace corvane_products::non_ecape
