#pragma once
// The lane requests the hour runner builds, for the shared domain of preparation and for each
// domain run: the run identity of the prepared hour, the request's settings and the products of
// each lane.

#include <filesystem>

#include "products/hour/non_ecape.hpp"

namespace corvane_products::non_ecape {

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

}  // namespace corvane_products::non_ecape
