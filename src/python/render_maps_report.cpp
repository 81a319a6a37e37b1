/*
 * Builds the JSON documents of a render-maps call that has heavy derived batches, taking finished
 * engine reports and turning them into values through the given converters. The mixed and the
 * heavy-only builders both embed the same summary object and add each domain's heavy report to its
 * entry. The first conversion that fails ends the call with the converter's text, and the partly
 * built document is dropped. The call's total time is handed in by the caller, not added up from
 * the reports.
 */
#include "python/render_maps_report.hpp"

#include <map>
#include <utility>

#include "core/text.hpp"

namespace corvane_python {

namespace {

using corvane_products::derived::DerivedBatchReport;
using nlohmann::json;

}  // namespace

ReportConverters default_report_converters() {
  return ReportConverters{.runner = &hour_report_value, .derived_batch = &derived_batch_report_value};
}

// Keeps one entry per report, in the order given, and sums the counts across them: two reports
// with 3 and 2 recipes and 1 and 0 blockers give output_count 5, blocker_count 1 and domain_count
// 2.
std::expected<json, std::string> heavy_derived_summary_value(std::span<const std::string> heavy_recipe_slugs,
                                                             std::span<const DerivedBatchReport> reports,
                                                             std::uint64_t total_ms,
                                                             const ReportConverters& converters) {
  json domains = json::array();
  std::uint64_t outputs = 0;
  std::uint64_t blockers = 0;
  for (const DerivedBatchReport& report : reports) {
    auto value = converters.derived_batch(report);
    if (!value) return std::unexpected(std::move(value.error()));
    domains.push_back(std::move(*value));
    outputs += report.recipes.size();
    blockers += report.blockers.size();
  }
  // The first report speaks for the whole batch; modes of later reports are not compared. The
  // empty case needs its own text because front() on an empty span is undefined.
  const std::string_view mode = reports.empty()
                                    ? std::string_view("canonical")
                                    : corvane_products::derived::to_text(reports.front().source_mode);
  return json{
      {"blocker_count", blockers},
      {"domain_count", reports.size()},
      {"domains", std::move(domains)},
      {"output_count", outputs},
      {"requested_recipe_slugs",
       json(std::vector<std::string>(heavy_recipe_slugs.begin(), heavy_recipe_slugs.end()))},
      {"route", "heavy_ecape"},
      {"runner", "derived_batch"},
      {"source_mode", mode},
      {"total_ms", total_ms},
  };
}

std::expected<json, std::string> mixed_render_maps_document(
    const corvane_products::non_ecape::NonEcapeMultiDomainReport& runner,
    std::span<const std::string> heavy_recipe_slugs, std::span<const DerivedBatchReport> reports,
    std::uint64_t total_ms, const ReportConverters& converters) {
  auto document = converters.runner(runner);
  if (!document) return std::unexpected(std::move(document.error()));
  // Must come before the keys are set: operator[] with a text key throws on an array or a number,
  // and would silently turn a null into an object.
  if (!document->is_object()) return std::unexpected(std::string("render-maps report was not a JSON object"));
  auto summary = heavy_derived_summary_value(heavy_recipe_slugs, reports, total_ms, converters);
  if (!summary) return std::unexpected(std::move(summary.error()));

  // Keyed by slug because the runner's entries are matched by name, not by position. If two
  // reports share a slug the later one wins here, while the summary still lists both.
  std::map<std::string, json> by_slug;
  for (const DerivedBatchReport& report : reports) {
    auto value = converters.derived_batch(report);
    if (!value) return std::unexpected(std::move(value.error()));
    by_slug.insert_or_assign(report.domain.slug, std::move(*value));
  }

  (*document)["agent_api"] = kAgentApi;
  (*document)["run_kind"] = "render_maps_mixed";
  (*document)["agent_total_ms"] = total_ms;
  (*document)["heavy_derived"] = std::move(*summary);
  // Entries without a text slug at domain.slug are left as they are, and a domain with no heavy
  // report gets no heavy_derived key. A report that matches no entry shows up only in the summary.
  if (auto domains = document->find("domains"); domains != document->end() && domains->is_array()) {
    for (json& entry : *domains) {
      if (!entry.is_object()) continue;
      const auto domain = entry.find("domain");
      if (domain == entry.end() || !domain->is_object()) continue;
      const auto slug = domain->find("slug");
      if (slug == domain->end() || !slug->is_string()) continue;
      if (auto heavy = by_slug.find(slug->get<std::string>()); heavy != by_slug.end()) {
        // Copied, not moved, so that a second entry with the same slug still finds the full
        // report.
        entry["heavy_derived"] = heavy->second;
      }
    }
  }
  return document;
}

std::expected<json, std::string> heavy_only_render_maps_document(const RenderMapsPlan& plan,
                                                                 std::span<const DerivedBatchReport> reports,
                                                                 std::uint64_t total_ms,
                                                                 const ReportConverters& converters) {
  json domains = json::array();
  for (const DerivedBatchReport& report : reports) {
    // Used twice in the entry below. Braced initialisers run left to right, so the copy for
    // "derived" is taken before the move into "heavy_derived"; swapping the two would leave
    // "derived" null.
    auto value = converters.derived_batch(report);
    if (!value) return std::unexpected(std::move(value.error()));
    // The batch is every derived map of the domain, so a reader of either key finds it: the same
    // object under both, counted once in the summary (a reader walking both reads it twice).
    domains.push_back(json{
        {"derived", *value},
        {"domain", domain_value(report.domain)},
        {"heavy_derived", std::move(*value)},
        {"summary", json{{"blocker_count", report.blockers.size()}, {"png_count", report.recipes.size()}}},
        {"total_ms", report.total_ms},
    });
  }
  auto summary = heavy_derived_summary_value(plan.heavy_derived_recipe_slugs, reports, total_ms, converters);
  if (!summary) return std::unexpected(std::move(summary.error()));

  // Paths must be valid UTF-8 text here as in every other record.
  for (const auto* path : {&plan.out_dir, &plan.cache_root}) {
    // Checked here because the JSON writer throws on such text later, when the document is
    // printed.
    if (!corvane_core::is_valid_utf8(path->native())) {
      return std::unexpected(std::string(kInvalidUtf8Path));
    }
  }
  const DerivedBatchReport* first = reports.empty() ? nullptr : &reports.front();
  // What the first report ran with goes before the plan, and the date and source below follow the
  // same rule. A plan without a cycle and a first report at 12 writes 12; with neither, the key is
  // written as null.
  json cycle = first != nullptr ? json(first->cycle_utc)
               : plan.cycle_utc ? json(*plan.cycle_utc)
                                : json(nullptr);
  return json{
      {"agent_api", kAgentApi},
      {"agent_total_ms", total_ms},
      {"cache_root", plan.cache_root.native()},
      {"cycle_utc", std::move(cycle)},
      {"date_yyyymmdd", first != nullptr ? first->date_yyyymmdd : plan.date_yyyymmdd},
      {"domains", std::move(domains)},
      {"forecast_hour", plan.forecast_hour},
      {"heavy_derived", std::move(*summary)},
      {"model", corvane_core::variant_name(plan.model)},
      {"out_dir", plan.out_dir.native()},
      {"requested", json{{"derived_recipe_slugs", plan.heavy_derived_recipe_slugs},
                         {"direct_recipe_slugs", json::array()},
                         {"windowed_products", json::array()}}},
      {"run_kind", "render_maps_heavy_derived"},
      {"source", corvane_core::variant_name(first != nullptr ? first->source : plan.source)},
      {"source_mode", corvane_products::derived::to_text(plan.source_mode)},
      {"total_ms", total_ms},
      {"use_cache", plan.use_cache},
  };
}

}  // namespace corvane_python
