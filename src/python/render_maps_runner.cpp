/*
 * Carries out a plan and returns its report as JSON. Without heavy recipes the hour runner does
 * the whole job and its report is converted directly. With them, the hour runner goes first if a
 * light lane has work, then the heavy batches run one domain after another. The first step to
 * finish settles the date, cycle and source that later batches must use. Engine failures arrive as
 * text and leave as RuntimeError, ending the call at once.
 */
#include "python/render_maps_runner.hpp"

#include <utility>
#include <vector>

#include "core/interrupt.hpp"
#include "products/lane/lanes.hpp"
#include "products/places/places.hpp"
#include "products/runtime/plan_load.hpp"
#include "python/render_maps_report.hpp"

namespace corvane_python {

namespace {

using corvane_products::derived::DerivedBatchReport;

PyError runtime(std::string text) {
  return PyError::runtime_error(std::move(text));
}

}  // namespace

PlanRunnerEngines default_plan_runner_engines() {
  return PlanRunnerEngines{
      .run_hour = [](const NonEcapeMultiDomainRequest& request)
          -> std::expected<NonEcapeMultiDomainReport, std::string> {
        // The hour runner has its own error type; reducing it to its message gives both engines
        // the same string error.
        auto report = corvane_products::non_ecape::run_model_non_ecape_hour_multi_domain(request);
        if (!report) return std::unexpected(report.error().message());
        return std::move(*report);
      },
      .run_derived_batch =
          [](const DerivedBatchRequest& request) {
            return corvane_products::derived::default_derived_engine()->run_derived_batch(request);
          },
      .now = [] { return std::chrono::steady_clock::now(); },
      .converters = default_report_converters(),
  };
}

DerivedBatchRequest heavy_batch_request(const RenderMapsPlan& plan,
                                        const corvane_products::DomainSpec& domain,
                                        const std::optional<RunIdentity>& run) {
  // Each domain writes to its own subfolder named by its slug, which is why the slugs in one plan
  // must not collide.
  DerivedBatchRequest request =
      corvane_products::non_ecape::derived_request_settings(plan, domain, plan.out_dir / domain.slug);
  // Date, cycle and source switch together. Taking the settled date with the plan's cycle, for
  // example, could point the batch at a different run.
  request.date_yyyymmdd = run ? run->date_yyyymmdd : plan.date_yyyymmdd;
  request.cycle_utc = run ? std::optional<std::uint8_t>(run->cycle_utc) : plan.cycle_utc;
  request.source = run ? run->source : plan.source;
  request.recipe_slugs = plan.heavy_derived_recipe_slugs;
  if (corvane_products::place_label_plan_for_domain(domain).kind !=
      corvane_products::PlaceLabelPlanKind::NoPlan) {
    // The overlay lists no places of its own and passes on only the plan's density.
    request.place_label_overlay = corvane_products::PlaceLabelOverlay{
        .place_slugs = {},
        .density = static_cast<corvane_products::PlaceLabelDensity>(plan.place_label_density)};
  }
  return request;
}

PyResult<nlohmann::json> run_render_maps_plan(RenderMapsPlan plan, const PlanRunnerEngines& engines) {
  const ReportConverters& converters = engines.converters;
  const bool light = !plan.direct_recipe_slugs.empty() || !plan.derived_recipe_slugs.empty() ||
                     !plan.windowed_products.empty();
  const NonEcapeMultiDomainRequest& hour_request = plan;

  // This path does not look at `light`: a plan with every lane empty still goes to the hour
  // runner, whose answer decides.
  if (plan.heavy_derived_recipe_slugs.empty()) {
    auto report = engines.run_hour(hour_request);
    if (!report) return std::unexpected(runtime(std::move(report.error())));
    auto value = converters.runner(*report);
    if (!value) return std::unexpected(runtime(std::move(value.error())));
    return std::move(*value);
  }

  // Two heavy batches writing one folder would overwrite each other's maps; the hour runner refuses
  // such a list too, but it does not run when every light lane is empty.
  if (auto valid = corvane_products::non_ecape::validate_requested_domains(plan.domains); !valid) {
    return std::unexpected(runtime(valid.error().message()));
  }

  // Timing starts after the domain check and stops before the report is assembled, so the total
  // covers the hour run and all heavy batches.
  const auto start = engines.now();
  std::optional<NonEcapeMultiDomainReport> runner;
  std::optional<RunIdentity> run;
  if (light) {
    auto report = engines.run_hour(hour_request);
    if (!report) return std::unexpected(runtime(std::move(report.error())));
    // The identity must be copied out before the report is moved into `runner` on the next step.
    run = RunIdentity{report->date_yyyymmdd, report->cycle_utc, report->source};
    runner = std::move(*report);
  }

  std::vector<DerivedBatchReport> heavy;
  heavy.reserve(plan.domains.size());
  for (const corvane_products::DomainSpec& domain : plan.domains) {
    // No further domain's batch starts once the user asked to stop: the call ends with the interrupt.
    corvane_core::stop_if_interrupted();
    // With no light lane, the first batch gets an empty identity and so follows the plan. If the
    // plan leaves the cycle open and that batch reports cycle 12, the second domain is asked for
    // cycle 12 explicitly.
    auto report = engines.run_derived_batch(heavy_batch_request(plan, domain, run));
    if (!report) return std::unexpected(runtime(std::move(report.error())));
    // Every later batch uses the run the first one settled, even if a newer run appears meanwhile.
    if (!run) run = RunIdentity{report->date_yyyymmdd, report->cycle_utc, report->source};
    heavy.push_back(std::move(*report));
  }
  const std::uint64_t total_ms = corvane_products::elapsed_ms(start, engines.now());

  // `runner` is set exactly when a light lane ran. By this point `heavy` holds one report per
  // domain, in the order of the plan's domains, since a failed batch has already returned.
  auto document = runner ? mixed_render_maps_document(*runner, plan.heavy_derived_recipe_slugs, heavy,
                                                      total_ms, converters)
                         : heavy_only_render_maps_document(plan, heavy, total_ms, converters);
  if (!document) return std::unexpected(runtime(std::move(document.error())));
  return std::move(*document);
}

}  // namespace corvane_python
