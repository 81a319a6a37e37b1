// The hour runner's default services: the real direct lane, the derived and windowed engines of
// this build, the download client's latest-run search, plan loading, the process clocks and
// environment; and the runner's error texts.
#include <cstdlib>

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "io/fetch.hpp"
#include "products/hour/non_ecape.hpp"

namespace corvane_products::non_ecape {

std::string HourError::message() const {
  return visit(corvane_core::Overloaded{
      [](const hour_error::Text& e) { return e.text; },
      [](const hour_error::Io& e) { return e.code.message(); },
      [](const hour_error::Internal& e) { return e.text; },
  });
}

std::string HourError::debug() const {
  return visit(corvane_core::Overloaded{
      [](const hour_error::Text& e) { return fmt::format("Text({})", corvane_core::debug_quote(e.text)); },
      [](const hour_error::Io& e) {
        return fmt::format("Io {{ code: {}, message: {} }}", e.code.value(),
                           corvane_core::debug_quote(e.code.message()));
      },
      [](const hour_error::Internal& e) {
        return fmt::format("Internal({})", corvane_core::debug_quote(e.text));
      },
  });
}

std::expected<std::vector<direct::FetchGroup>, std::string> DirectEngine::plan_direct_fetch_groups(
    const direct::DirectBatchRequest& request) const {
  auto groups = direct::plan_direct_fetch_groups(request);
  if (!groups) return std::unexpected(groups.error().message());
  return std::move(*groups);
}

std::expected<std::shared_ptr<const direct::PreparedDirectBatch>, std::string>
DirectEngine::prepare_direct_batch_from_loaded(const direct::DirectBatchRequest& request,
                                               const LoadedBundleSet& loaded,
                                               const std::filesystem::path& cache_root,
                                               bool use_cache) const {
  auto prepared = direct::prepare_direct_batch_from_loaded(request, loaded, cache_root, use_cache);
  if (!prepared) return std::unexpected(prepared.error().message());
  return std::make_shared<const direct::PreparedDirectBatch>(std::move(*prepared));
}

std::expected<direct::DirectBatchReport, std::string>
DirectEngine::run_direct_batch_from_prepared_with_total_start(
    const direct::DirectBatchRequest& request, const direct::PreparedDirectBatch& prepared,
    std::chrono::steady_clock::time_point start) const {
  return direct::run_direct_batch_from_prepared_with_total_start(request, prepared, start);
}

HourRunnerServices default_hour_runner_services() {
  HourRunnerServices s;
  s.latest_run = [](ModelId model, SourceId source, std::string_view date, std::uint16_t forecast_hour) {
    const auto context = corvane_io::FetchContext::make_default();
    return corvane_io::latest_available_run(context, model, source, date, forecast_hour, {});
  };
  s.load_plan = [](ExecutionPlan plan, const PlanLoadOptions& options) {
    return load_execution_plan(std::move(plan), options);
  };
  s.direct = std::make_shared<const DirectEngine>();
  s.derived = derived::default_derived_engine();
  s.windowed = windowed::default_windowed_engine();
  s.run_domain = [](const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared,
                    const DomainSpec& domain, const HourRunnerServices& services) {
    return run_prepared_non_ecape_domain(request, prepared, domain, services);
  };
  s.env = [](const char* name) -> std::optional<std::string> {
    auto value = corvane_core::environment_setting(name);
    if (!value || !corvane_core::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.unix_ms = [] { return unix_ms_now(); };
  // Git and the compiler are asked once: a run of many domains would otherwise spawn them for
  // every manifest.
  s.provenance = [] {
    static const BuildProvenance captured = capture_build_provenance(build_workspace_root());
    return captured;
  };
  return s;
}

}  // namespace corvane_products::non_ecape
