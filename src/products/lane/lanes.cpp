// The lanes of this build, in the order they run and record, and the hour runner's default services
// over them.
#include "core/settings.hpp"
#include "core/text.hpp"
#include "io/fetch.hpp"
#include "products/lane/lanes.hpp"

namespace corvane_products::non_ecape {

LaneList default_lanes() {
  return {
      make_direct_lane(std::make_shared<const DirectEngine>()),
      make_derived_lane(derived::default_derived_engine()),
      make_windowed_lane(windowed::default_windowed_engine()),
  };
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
  s.lanes = default_lanes();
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

std::expected<NonEcapeMultiDomainReport, HourError> run_model_non_ecape_hour_multi_domain(
    const NonEcapeMultiDomainRequest& request) {
  return run_model_non_ecape_hour_multi_domain(request, default_hour_runner_services());
}

}  // namespace corvane_products::non_ecape
