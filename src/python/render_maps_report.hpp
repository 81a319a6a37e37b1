#pragma once
// The render-maps report document in its three shapes: the hour runner's report alone (no heavy
// recipe), the mixed document (the runner's report with the heavy derived summary and each domain's
// heavy report), and the heavy-only document. Keys are sorted when printed (nlohmann::json objects).

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "products/derived/derived_lane.hpp"
#include "products/hour/non_ecape.hpp"
#include "python/render_maps_plan.hpp"
#include "python/render_maps_records.hpp"

namespace corvane_python {

// How the engine reports become JSON values; the error is the converter's message (a path that is
// not valid UTF-8).
struct ReportConverters {
  std::function<std::expected<nlohmann::json, std::string>(
      const corvane_products::non_ecape::NonEcapeMultiDomainReport&)>
      runner;
  std::function<std::expected<nlohmann::json, std::string>(
      const corvane_products::derived::DerivedBatchReport&)>
      derived_batch;
};
ReportConverters default_report_converters();

inline constexpr const char* kAgentApi = "corvane-agent-v1";

// The summary of every heavy batch of the call.
std::expected<nlohmann::json, std::string> heavy_derived_summary_value(
    std::span<const std::string> heavy_recipe_slugs,
    std::span<const corvane_products::derived::DerivedBatchReport> reports, std::uint64_t total_ms,
    const ReportConverters& converters = default_report_converters());

// The runner's report object with the agent keys, the summary and each domain's heavy report.
std::expected<nlohmann::json, std::string> mixed_render_maps_document(
    const corvane_products::non_ecape::NonEcapeMultiDomainReport& runner,
    std::span<const std::string> heavy_recipe_slugs,
    std::span<const corvane_products::derived::DerivedBatchReport> reports, std::uint64_t total_ms,
    const ReportConverters& converters = default_report_converters());

// The document of a call that ran heavy batches only.
std::expected<nlohmann::json, std::string> heavy_only_render_maps_document(
    const RenderMapsPlan& plan, std::span<const corvane_products::derived::DerivedBatchReport> reports,
    std::uint64_t total_ms, const ReportConverters& converters = default_report_converters());

}  // namespace corvane_python
