// One domain of a prepared hour: its folder, the "running" manifest, the lanes (on threads or in
// sequence), the final manifest with an attempt copy, and the domain report.
#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "core/elapsed.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "products/hour/non_ecape.hpp"
#include "products/direct/direct_render.hpp"
#include "products/hour/non_ecape_lanes.hpp"
#include "products/hour/orchestrator.hpp"

namespace corvane_products::non_ecape {

namespace {

using Clock = std::chrono::steady_clock;

// A lane engine's result with its text error in the hour runner's error form.
template <class Report>
std::expected<Report, HourError> lane_result(std::expected<Report, std::string> report) {
  if (!report) return std::unexpected(HourError::text(std::move(report.error())));
  return std::move(*report);
}

std::optional<std::string> density_word(PlaceLabelDensity density) {
  switch (density) {
    case PlaceLabelDensity::NoLabels:
      return "none";
    case PlaceLabelDensity::Major:
      return "major";
    case PlaceLabelDensity::MajorAndAux:
      return "aux";
    case PlaceLabelDensity::Dense:
      return "dense";
  }
  return std::nullopt;
}

}  // namespace

direct::DirectBatchRequest build_direct_request(const NonEcapeMultiDomainRequest& request,
                                                const PreparedNonEcapeHour& prepared,
                                                const DomainSpec& domain,
                                                const std::filesystem::path& out_dir) {
  direct::DirectBatchRequest r;
  r.model = request.model;
  r.date_yyyymmdd = prepared.run.cycle.date_yyyymmdd;
  r.forecast_hour = request.forecast_hour;
  r.domain = domain;
  r.width = request.output_width;
  r.height = request.output_height;
  r.out_dir = out_dir;
  r.cache_root = request.cache_root;
  r.recipe_slugs = prepared.requested.direct_recipe_slugs;
  r.product_overrides = request.direct_product_overrides;
  r.earth2_ensemble = request.earth2_ensemble;
  if (request.place_label_overlay) {
    const auto density = request.place_label_overlay->density;
    r.place_labels =
        direct::PlaceLabelSettings{density != PlaceLabelDensity::NoLabels, density_word(density)};
  }
  r.custom_poi_overlay = request.custom_poi_overlay;
  r.png_options.compression = request.png_compression;
  r.render_settings = request.render_settings;
  r.lane_settings = request.lane_settings;
  return r;
}

derived::DerivedBatchRequest derived_request_settings(const NonEcapeMultiDomainRequest& request,
                                                      const DomainSpec& domain,
                                                      const std::filesystem::path& out_dir) {
  derived::DerivedBatchRequest r;
  r.render_settings = request.render_settings;
  r.lane_settings = request.lane_settings;
  r.custom_poi_overlay = request.custom_poi_overlay;
  r.domain = domain;
  r.out_dir = out_dir;
  r.cache_root = request.cache_root;
  r.surface_product_override = request.surface_product_override;
  r.pressure_product_override = request.pressure_product_override;
  r.discrete_scale_densify = 1;
  r.earth2_ensemble = request.earth2_ensemble;
  r.output_width = request.output_width;
  r.output_height = request.output_height;
  r.forecast_hour = request.forecast_hour;
  r.use_cache = request.use_cache;
  r.source_mode = request.source_mode;
  r.allow_large_heavy_domain = request.allow_large_heavy_domain;
  r.png_compression = request.png_compression;
  r.native_contour_fill_mode = 0;
  r.model = request.model;
  return r;
}

derived::DerivedBatchRequest build_derived_request(const NonEcapeMultiDomainRequest& request,
                                                   const PreparedNonEcapeHour& prepared,
                                                   const DomainSpec& domain,
                                                   const std::filesystem::path& out_dir) {
  derived::DerivedBatchRequest r = derived_request_settings(request, domain, out_dir);
  r.date_yyyymmdd = prepared.run.cycle.date_yyyymmdd;
  r.cycle_utc = prepared.run.cycle.hour_utc;
  r.source = prepared.run.source;
  r.recipe_slugs = prepared.requested.derived_recipe_slugs;
  r.planned_recipes = prepared.derived_recipes;
  r.place_label_overlay = request.place_label_overlay;
  return r;
}

windowed::HrrrWindowedBatchRequest build_windowed_request(const NonEcapeMultiDomainRequest& request,
                                                          const PreparedNonEcapeHour& prepared,
                                                          const DomainSpec& domain,
                                                          const std::filesystem::path& out_dir) {
  windowed::HrrrWindowedBatchRequest r;
  r.date_yyyymmdd = prepared.run.cycle.date_yyyymmdd;
  r.domain = domain;
  r.out_dir = out_dir;
  r.cache_root = request.cache_root;
  r.use_cache = request.use_cache;
  r.products = prepared.requested.windowed_products;
  r.output_width = request.output_width;
  r.output_height = request.output_height;
  r.cycle_utc = prepared.run.cycle.hour_utc;
  r.forecast_hour = request.forecast_hour;
  r.png_compression = request.png_compression;
  r.source = prepared.run.source;
  r.model = request.model;
  r.render_settings = request.render_settings;
  r.lane_settings = request.lane_settings;
  return r;
}

bool lanes_run_concurrently(const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared,
                            const std::function<std::optional<std::string>(const char*)>& env) {
  if (auto value = env("CORVANE_PREPARED_LANE_CONCURRENCY")) {
    if (const auto flag = corvane_core::parse_setting_flag(*value)) return *flag;
  }
  const bool prepared_input =
      prepared.shared_derived || prepared.prepared_direct || prepared.prepared_windowed;
  if (request.domains.size() >= 2 && prepared_input) return true;
  const bool threaded_model = request.model == ModelId::Hrrr || request.model == ModelId::WrfGdex;
  return threaded_model && prepared.run.source != SourceId::Nomads;
}

std::expected<derived::HrrrDerivedBatchReport, std::string> derived_lane_failure_report(
    const derived::DerivedBatchRequest& request, const std::vector<DerivedRecipe>& recipes,
    const LatestRun& run, const std::string& message, const derived::DerivedEngine& engine) {
  auto report = engine.run_model_derived_batch_without_loaded(request, recipes, run);
  if (!report) return std::unexpected(std::move(report.error()));
  std::set<std::string> blocked;
  for (const auto& b : report->blockers) blocked.insert(b.recipe_slug);
  const auto route = request.source_mode == DerivedSourceMode::Fastest
                         ? derived::DerivedSourceRoute::BlockedNoFastRoute
                         : derived::DerivedSourceRoute::CanonicalDerived;
  for (const auto& slug : request.recipe_slugs) {
    if (!blocked.contains(slug)) report->blockers.push_back({slug, route, message});
  }
  return report;
}

// Inputs the lane could not prepare cost its maps, not the other lanes' or the other domains'.
windowed::HrrrWindowedBatchReport windowed_lane_failure_report(
    const windowed::HrrrWindowedBatchRequest& request, const LatestRun& run, const std::string& reason) {
  windowed::HrrrWindowedBatchReport report;
  report.model = run.model;
  report.date_yyyymmdd = request.date_yyyymmdd;
  report.cycle_utc = run.cycle.hour_utc;
  report.forecast_hour = request.forecast_hour;
  report.source = run.source;
  report.domain = request.domain;
  std::set<windowed::HrrrWindowedProduct> seen;
  for (const auto product : request.products) {
    if (seen.insert(product).second) report.blockers.push_back({product, reason});
  }
  return report;
}

std::expected<NonEcapeDomainReport, HourError> run_prepared_non_ecape_domain(
    const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared, const DomainSpec& domain,
    const HourRunnerServices& services) {
  const Clock::time_point start = services.now();
  if (!direct::is_safe_direct_domain_slug(domain.slug))
    return std::unexpected(HourError::text(
        fmt::format("domain slug '{}' does not name a folder inside the output folder", domain.slug)));
  const std::filesystem::path domain_dir = request.out_dir / domain.slug;
  std::error_code ec;
  std::filesystem::create_directories(domain_dir, ec);
  if (ec) return std::unexpected(HourError::io(ec));

  RunPublicationManifest manifest =
      planned_domain_manifest(request, prepared, domain, domain_dir, services.unix_ms());
  manifest.build_provenance = services.provenance();
  manifest.state = RunState::Running;
  const std::filesystem::path manifest_path = domain_dir / (manifest.run_label + "_run_manifest.json");
  {
    auto json = to_json(manifest);
    if (!json) return std::unexpected(HourError::text(json.error().message()));
    if (auto written = atomic_write_json(manifest_path, *json); !written)
      return std::unexpected(HourError::text(written.error().message()));
  }

  const auto& requested = prepared.requested;
  std::optional<direct::DirectBatchRequest> direct_request;
  std::optional<derived::DerivedBatchRequest> derived_request;
  std::optional<windowed::HrrrWindowedBatchRequest> windowed_request;
  if (!requested.direct_recipe_slugs.empty())
    direct_request = build_direct_request(request, prepared, domain, domain_dir);
  if (!requested.derived_recipe_slugs.empty())
    derived_request = build_derived_request(request, prepared, domain, domain_dir);
  if (!requested.windowed_products.empty()) {
    windowed_request = build_windowed_request(request, prepared, domain, domain_dir);
    // Only the shared preparation leaves the labels out; every domain's maps carry them.
    windowed_request->place_label_overlay = request.place_label_overlay;
  }

  const bool concurrent = lanes_run_concurrently(request, prepared, services.env);

  using orchestrator::FanoutLane;
  std::optional<FanoutLane<direct::DirectBatchReport>> direct_lane;
  std::optional<FanoutLane<derived::HrrrDerivedBatchReport>> derived_lane;
  std::optional<FanoutLane<windowed::HrrrWindowedBatchReport>> windowed_lane;
  if (direct_request) {
    direct_lane = FanoutLane<direct::DirectBatchReport>{
        "direct", [&]() -> std::expected<direct::DirectBatchReport, HourError> {
          const auto& engine = *services.direct;
          if (prepared.prepared_direct) {
            return lane_result(engine.run_direct_batch_from_prepared_with_total_start(
                *direct_request, *prepared.prepared_direct, services.now()));
          }
          if (!prepared.loaded)
            return std::unexpected(HourError::internal("planner must load bundles when direct is requested"));
          const Clock::time_point lane_start = services.now();
          auto batch = engine.prepare_direct_batch_from_loaded(*direct_request, *prepared.loaded,
                                                               request.cache_root, request.use_cache);
          if (!batch) return std::unexpected(HourError::text(std::move(batch.error())));
          return lane_result(
              engine.run_direct_batch_from_prepared_with_total_start(*direct_request, **batch, lane_start));
        }};
  }
  if (derived_request) {
    derived_lane = FanoutLane<derived::HrrrDerivedBatchReport>{
        "derived",
        [&, context = prepared.run]() -> std::expected<derived::HrrrDerivedBatchReport, HourError> {
          const auto& engine = *services.derived;
          std::expected<derived::HrrrDerivedBatchReport, std::string> report;
          if (prepared.derived_shared_note) {
            report = derived_lane_failure_report(*derived_request, prepared.derived_recipes, context,
                                                 *prepared.derived_shared_note, engine);
          } else if (prepared.derived_loaded) {
            report = engine.run_derived_batch_from_loaded_bundles_with_precomputed(
                *derived_request, prepared.derived_recipes, *prepared.derived_loaded,
                prepared.shared_derived.get());
            if (report && prepared.shared_derived) report->shared_timing.compute_ms = 0;
          } else {
            report = engine.run_model_derived_batch_without_loaded(*derived_request, prepared.derived_recipes,
                                                                   context);
          }
          if (!report) {
            report = derived_lane_failure_report(*derived_request, prepared.derived_recipes, context,
                                                 "derived lane failed: " + report.error(), engine);
          }
          return lane_result(std::move(report));
        }};
  }
  if (windowed_request) {
    windowed_lane = FanoutLane<windowed::HrrrWindowedBatchReport>{
        "windowed",
        [&, context = prepared.run]() -> std::expected<windowed::HrrrWindowedBatchReport, HourError> {
          const auto& engine = *services.windowed;
          if (prepared.windowed_shared_note)
            return windowed_lane_failure_report(*windowed_request, context, *prepared.windowed_shared_note);
          if (prepared.prepared_windowed) {
            return lane_result(engine.run_hrrr_windowed_batch_from_prepared_with_total_start(
                *windowed_request, *prepared.prepared_windowed, services.now()));
          }
          std::error_code made;
          std::filesystem::create_directories(windowed_request->out_dir, made);
          if (made) return std::unexpected(HourError::io(made));
          if (windowed_request->use_cache) {
            std::filesystem::create_directories(windowed_request->cache_root, made);
            if (made) return std::unexpected(HourError::io(made));
          }
          const Clock::time_point lane_start = services.now();
          auto batch = engine.prepare_hrrr_windowed_batch_with_context(*windowed_request, context);
          if (!batch) return windowed_lane_failure_report(*windowed_request, context, batch.error());
          return lane_result(engine.run_hrrr_windowed_batch_from_prepared_with_total_start(
              *windowed_request, **batch, lane_start));
        }};
  }

  // The manifest on disk says "running" until this is published.
  auto publish_failed = [&](std::string detail) {
    manifest.detail = std::move(detail);
    manifest.state = RunState::Failed;
    manifest.finished_unix_ms = services.unix_ms();
    return publish_run_manifest_with_attempt(manifest_path, domain_dir, manifest.run_label, manifest);
  };
  auto lanes = [&] {
    try {
      return orchestrator::run_fanout3(concurrent, std::move(direct_lane), std::move(derived_lane),
                                       std::move(windowed_lane));
    } catch (...) {
      // A lane that throws in sequence, or lane threads that cannot start, still end the domain with
      // a failed manifest; the fault itself travels on unchanged.
      (void)publish_failed(corvane_core::fault_text(std::current_exception()));
      throw;
    }
  }();
  if (!lanes) {
    auto published = publish_failed(lanes.error().message());
    if (!published) {
      // The manifest on disk still says "running"; the caller must learn that as well as the lane error.
      return std::unexpected(
          HourError::text(fmt::format("{} (the failed run manifest could not be written: {})",
                                      lanes.error().message(), published.error().message())));
    }
    return std::unexpected(std::move(lanes.error()));
  }
  auto& [direct_report, derived_report, windowed_report] = *lanes;

  NonEcapeDomainReport out;
  auto& summary = out.summary;
  summary.runner_count = (direct_report ? 1 : 0) + (derived_report ? 1 : 0) + (windowed_report ? 1 : 0);
  if (direct_report) {
    summary.direct_rendered_count = direct_report->recipes.size();
    for (const auto& r : direct_report->recipes) summary.output_paths.push_back(r.output_path);
  }
  if (derived_report) {
    summary.derived_rendered_count = derived_report->recipes.size();
    for (const auto& r : derived_report->recipes) summary.output_paths.push_back(r.output_path);
  }
  if (windowed_report) {
    summary.windowed_rendered_count = windowed_report->products.size();
    summary.windowed_blocker_count = windowed_report->blockers.size();
    for (const auto& p : windowed_report->products) summary.output_paths.push_back(p.output_path);
  }
  summary.output_count = summary.output_paths.size();

  record_domain_outcomes(manifest, direct_report ? &*direct_report : nullptr,
                         derived_report ? &*derived_report : nullptr,
                         windowed_report ? &*windowed_report : nullptr);
  finalize_from_artifact_states(manifest, services.unix_ms());
  auto paths = publish_run_manifest_with_attempt(manifest_path, domain_dir, manifest.run_label, manifest);
  if (!paths) return std::unexpected(HourError::text(paths.error().message()));

  out.domain = domain;
  out.publication_manifest_path = paths->publication;
  out.attempt_manifest_path = paths->attempt;
  out.direct = std::move(direct_report);
  out.derived = std::move(derived_report);
  out.windowed = std::move(windowed_report);
  out.total_ms = elapsed_ms(start, services.now());
  return out;
}

}  // namespace corvane_products::non_ecape
