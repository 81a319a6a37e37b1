// One domain of a prepared hour: its folder, the "running" manifest, the lanes (on threads or in
// sequence), the final manifest with an attempt copy, and the domain report.
#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/elapsed.hpp"
#include "core/interrupt.hpp"
#include "core/settings.hpp"
#include "products/direct/direct_render.hpp"
#include "products/hour/non_ecape.hpp"
#include "products/hour/orchestrator.hpp"

namespace corvane_products::non_ecape {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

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

std::expected<NonEcapeDomainReport, HourError> run_prepared_non_ecape_domain(
    const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared, const DomainSpec& domain,
    const HourRunnerServices& services) {
  const Clock::time_point start = services.now();
  // A domain reached after the user asked to stop is not begun: no folder, no record, no map.
  if (corvane_core::interrupt_requested()) return std::unexpected(HourError::interrupted());
  if (!direct::is_safe_direct_domain_slug(domain.slug))
    return std::unexpected(HourError::text(
        fmt::format("domain slug '{}' does not name a folder inside the output folder", domain.slug)));
  const std::filesystem::path domain_dir = request.out_dir / domain.slug;
  if (const std::error_code made = corvane_core::create_folders(domain_dir))
    return std::unexpected(HourError::folder("output folder", domain_dir, made));

  const LaneList& lanes = services.lanes;
  RunPublicationManifest manifest =
      planned_domain_manifest(request, prepared, lanes, domain, domain_dir, services.unix_ms());
  manifest.build_provenance = services.provenance();
  manifest.state = RunState::Running;
  const std::filesystem::path manifest_path = domain_dir / (manifest.run_label + "_run_manifest.json");
  // The folder's record of the last attempt, put back if this one is interrupted while it still holds.
  const std::optional<std::string> earlier = read_earlier_record(manifest_path);
  {
    auto json = to_json(manifest);
    if (!json) return std::unexpected(HourError::text(json.error().message()));
    if (auto written = atomic_write_json(manifest_path, *json); !written)
      return std::unexpected(HourError::text(written.error().message()));
  }

  const bool concurrent = lanes_run_concurrently(request, prepared, services.env);

  std::vector<orchestrator::FanoutLane<LaneDomainRun>> jobs;
  for (const auto& lane : lanes) {
    if (lane->products(prepared.requested).empty()) continue;
    jobs.push_back({lane->name(), [&, lane = lane.get()] {
                      return run_stopping_on_interrupt([&] {
                        // In sequence, a lane whose turn comes after the stop is not begun.
                        if (!concurrent) corvane_core::stop_if_interrupted();
                        return lane->run(request, prepared, domain, domain_dir, services.now);
                      });
                    }});
  }

  // The manifest on disk says "running" until this is published.
  auto publish_failed = [&](std::string detail) {
    manifest.detail = std::move(detail);
    manifest.state = RunState::Failed;
    manifest.finished_unix_ms = services.unix_ms();
    return publish_run_manifest_with_attempt(manifest_path, domain_dir, manifest.run_label, manifest);
  };
  // An attempt the user stopped keeps its own record in its attempt file: the maps it wrote whole,
  // the rest failed with the stop. The folder's record says what the folder holds: the last run's
  // record while it describes the folder's maps of this request in full (a Ctrl-C takes nothing back
  // from a finished run), else the maps found whole there, drawn now or kept from that run.
  // The folder's record is written first, then the attempt's, as every publication does.
  auto publish_stopped = [&]() -> std::expected<void, HourError> {
    auto json = to_json(manifest);
    if (!json) return std::unexpected(HourError::text(json.error().message()));
    if (earlier && earlier_record_still_holds(*earlier, manifest, domain_dir)) {
      if (auto restored = atomic_write_bytes(manifest_path, *earlier); !restored)
        return std::unexpected(HourError::text(restored.error().message()));
    } else {
      auto folder_record = folder_record_after_stop(manifest, earlier, domain_dir);
      if (!folder_record) return std::unexpected(HourError::text(folder_record.error().message()));
      if (auto written = atomic_write_json(manifest_path, *folder_record); !written)
        return std::unexpected(HourError::text(written.error().message()));
    }
    const std::filesystem::path attempt_path =
        attempt_manifest_path(domain_dir, manifest.run_label, manifest.attempt_id);
    if (auto written = atomic_write_json(attempt_path, *json); !written)
      return std::unexpected(HourError::text(written.error().message()));
    return {};
  };
  auto end_stopped = [&](std::span<const LaneDomainRun> finished) -> HourError {
    record_stopped_run(manifest, finished, services.unix_ms());
    auto published = publish_stopped();
    if (!published)
      return HourError::text(fmt::format("{} (the run manifest could not be written: {})",
                                         corvane_core::kInterruptedReason, published.error().message()));
    return HourError::interrupted();
  };

  auto runs = [&] {
    try {
      return orchestrator::run_fanout(concurrent, jobs);
    } catch (const corvane_core::Interrupted&) {
      // Lanes hand a stop back as a stopped run; one thrown past them leaves nothing to list.
      (void)end_stopped({});
      throw;
    } catch (...) {
      // A lane that throws in sequence, or lane threads that cannot start, still end the domain with
      // a failed manifest; the fault itself travels on unchanged.
      (void)publish_failed(corvane_core::fault_text(std::current_exception()));
      throw;
    }
  }();
  // Whatever a lane failed with after the stop, the stop is the cause.
  if (!runs && corvane_core::interrupt_requested()) return std::unexpected(end_stopped({}));
  if (!runs) {
    auto published = publish_failed(runs.error().message());
    if (!published) {
      // The manifest on disk still says "running"; the caller must learn that as well as the lane error.
      return std::unexpected(
          HourError::text(fmt::format("{} (the failed run manifest could not be written: {})",
                                      runs.error().message(), published.error().message())));
    }
    return std::unexpected(std::move(runs.error()));
  }
  if (std::ranges::any_of(*runs, [](const LaneDomainRun& run) { return run.stopped; }))
    return std::unexpected(end_stopped(*runs));
  record_domain_outcomes(manifest, *runs);
  // A stop that came after every map was finished takes nothing from the run: it is recorded whole.
  if (corvane_core::interrupt_requested() && !every_artifact_finished(manifest))
    return std::unexpected(end_stopped(*runs));

  NonEcapeDomainReport out;
  auto& summary = out.summary;
  summary.runner_count = runs->size();
  for (auto& run : *runs) {
    summary.output_paths.insert(summary.output_paths.end(), run.output_paths.begin(), run.output_paths.end());
    run.keep(out);
  }
  summary.output_count = summary.output_paths.size();

  finalize_from_artifact_states(manifest, services.unix_ms());
  auto paths = publish_run_manifest_with_attempt(manifest_path, domain_dir, manifest.run_label, manifest);
  if (!paths) return std::unexpected(HourError::text(paths.error().message()));

  out.domain = domain;
  out.publication_manifest_path = paths->publication;
  out.attempt_manifest_path = paths->attempt;
  out.total_ms = elapsed_ms(start, services.now());
  return out;
}

}  // namespace corvane_products::non_ecape
