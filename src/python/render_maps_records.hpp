#pragma once
// The render-maps report records as JSON values: the hour runner's report with its domains, and the
// direct, derived and windowed lane reports inside them.
//
// Every object is a nlohmann::json object (keys in ascending byte order whatever order they were
// set in); every "_ms" member is a whole number; texts are written as given, models and sources
// by variant name ("Hrrr", "WrfGdex", "Nomads"), windowed products by variant name ("Qpf1h");
// an absent lane report is null, and the members the records leave out when absent or empty are
// not written at all. Non-finite floats print as null (corvane_core::to_pretty_json).
//
// The only conversion that can fail is a file path that is not valid UTF-8: the error is the text
// "path contains invalid UTF-8 characters", and no partial value comes back.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "io/earth2_selector.hpp"
#include "products/derived/derived_lane.hpp"
#include "products/direct/direct_report.hpp"
#include "products/places/domains.hpp"
#include "products/hour/non_ecape.hpp"
#include "products/publication/publication.hpp"
#include "products/windowed/windowed_lane.hpp"

namespace corvane_python {

inline constexpr std::string_view kInvalidUtf8Path = corvane_products::direct::kInvalidUtf8Path;

using RecordValue = std::expected<nlohmann::json, std::string>;

// {"bounds": [west, east, south, north], "slug": ...}
nlohmann::json domain_value(const corvane_products::DomainSpec& domain);
// "deterministic", {"member": n} or {"statistic": "p90"}.
nlohmann::json earth2_ensemble_value(const corvane_io::earth2_archive::Earth2EnsembleSelector& selector);
nlohmann::json fetch_identity_value(const corvane_products::PublishedFetchIdentity& identity);
nlohmann::json content_identity_value(const corvane_products::ContentIdentity& identity);
nlohmann::json render_state_timing_value(const corvane_render::RenderStateTiming& timing);
nlohmann::json render_image_timing_value(const corvane_render::RenderImageTiming& timing);

RecordValue direct_report_value(const corvane_products::direct::DirectBatchReport& report);
RecordValue derived_report_value(const corvane_products::derived::HrrrDerivedBatchReport& report);
RecordValue derived_batch_report_value(const corvane_products::derived::DerivedBatchReport& report);
RecordValue windowed_report_value(const corvane_products::windowed::HrrrWindowedBatchReport& report);
RecordValue hour_domain_report_value(const corvane_products::non_ecape::NonEcapeDomainReport& report);
RecordValue hour_report_value(const corvane_products::non_ecape::NonEcapeMultiDomainReport& report);

// Two-space pretty print, no trailing newline.
std::string print_report(const nlohmann::json& value);

}  // namespace corvane_python
