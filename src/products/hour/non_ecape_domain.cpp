// One domain of a prepared hour: its folder, the "running" manifest, the lanes (on threads or in
// sequence), the final manifest with an attempt copy, and the domain report.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/elapsed.hpp"
#include "core/interrupt.hpp"
#include "core/settings.hpp"
#include "fetch/notice.hpp"
#include "products/direct/direct_render.hpp"
#include "products/hour/non_ecape.hpp"
#include "products/hour/orchestrator.hpp"

namespace corvane_products::non_ecape {

namespace {

using Clock = std::chrono::steady_clock;

// One run of a label at a time in its folder, whatever process or thread runs it. Two runs of one
// label (another size, say) write the same map files and the same record: run side by side, the
// folder's record could name bytes the other run wrote over. The lock is a hidden file beside the
// record, locked with flock (the system lets it go with the process, however it ends) and removed
// by its holder before it lets go; a run that locked a file removed meanwhile takes the new one.
// Where no lock can be had (a folder it cannot write, a file system without locks) the run goes on
// unguarded, as before: its record's own write then says what is wrong with the folder.
class LabelRunLock {
 public:
  LabelRunLock() = default;
  LabelRunLock(const LabelRunLock&) = delete;
  LabelRunLock& operator=(const LabelRunLock&) = delete;
  ~LabelRunLock() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
  }

  // False when a stop was asked for while another run held the label.
  bool take(const std::filesystem::path& path, std::string_view label) {
    constexpr auto kSayAfter = std::chrono::seconds(3);
    const auto start = Clock::now();
    bool told = false;
    for (;;) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
      if (fd < 0) return true;
      struct stat held {};
      if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        ::close(fd);
        return true;
      }
      while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
          ::close(fd);
          return true;
        }
        if (!told && Clock::now() - start > kSayAfter) {
          told = true;
          fetchcore::notify(nullptr, fmt::format("  waiting for another run of {} to finish in {}\n", label,
                                                 path.parent_path().string()));
        }
        if (!corvane_core::sleep_unless_interrupted(corvane_core::kInterruptLookEvery)) {
          ::close(fd);
          return false;
        }
      }
      struct stat named {};
      if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        fd_ = fd;
        path_ = path;
        return true;
      }
      ::close(fd);  // the run before this one removed the file it held: lock the one there now
    }
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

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
  const std::filesystem::path attempt_path =
      attempt_manifest_path(domain_dir, manifest.run_label, manifest.attempt_id);
  LabelRunLock label_lock;
  if (!label_lock.take(domain_dir / ("." + manifest.run_label + "_run.lock"), manifest.run_label))
    return std::unexpected(HourError::interrupted());
  // The folder's record of the last attempt, put back if this one is interrupted while it still holds.
  const std::optional<std::string> earlier = read_earlier_record(manifest_path);
  {
    auto json = to_json(manifest);
    if (!json) return std::unexpected(HourError::text(json.error().message()));
    if (auto written = atomic_write_json(manifest_path, *json); !written)
      return std::unexpected(HourError::text(naming_target(written.error(), manifest_path).message()));
  }
  // From here the folder's record says "running" until a final record replaces it. When that cannot
  // be written, the "running" one is taken away: a record that is not there misleads nobody, one
  // that says the run is still going after it has ended does. Should even that fail, the error says so.
  const auto written_or_withdrawn =
      [&](PublicationResult<void> written,
          const std::filesystem::path& path) -> std::expected<void, std::string> {
    if (written) return {};
    std::string text = naming_target(written.error(), path).message();
    if (path != manifest_path) return std::unexpected(std::move(text));
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(manifest_path, ec)) &&
        !std::filesystem::remove(manifest_path, ec) && ec)
      text += fmt::format("; {} still says \"running\": {}", manifest_path.string(),
                          corvane_core::path_error_text("cannot remove", manifest_path, ec));
    return std::unexpected(std::move(text));
  };
  // Both files of one publication: the folder's record, then the attempt's, with the same content.
  const auto publish = [&](const nlohmann::ordered_json& record) -> std::expected<void, std::string> {
    if (auto done = written_or_withdrawn(atomic_write_json(manifest_path, record), manifest_path); !done)
      return done;
    return written_or_withdrawn(atomic_write_json(attempt_path, record), attempt_path);
  };
  const auto publish_manifest = [&]() -> std::expected<void, std::string> {
    auto json = to_json(manifest);
    if (!json) return std::unexpected(json.error().message());
    return publish(*json);
  };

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

  auto publish_failed = [&](std::string detail) {
    manifest.detail = std::move(detail);
    manifest.state = RunState::Failed;
    manifest.finished_unix_ms = services.unix_ms();
    return publish_manifest();
  };
  // An attempt the user stopped publishes what the folder holds, in the folder's record and in its
  // attempt file alike: the maps found whole there, drawn now or kept from the last finished run of
  // the same request. When that run's record still describes the folder's maps in full (a Ctrl-C
  // takes nothing back from a finished run), it stays the folder's record instead, and the attempt
  // file keeps what this attempt drew.
  auto publish_stopped = [&]() -> std::expected<void, std::string> {
    if (earlier && earlier_record_still_holds(*earlier, manifest, domain_dir)) {
      if (auto done = written_or_withdrawn(atomic_write_bytes(manifest_path, *earlier), manifest_path); !done)
        return done;
      auto json = to_json(manifest);
      if (!json) return std::unexpected(json.error().message());
      return written_or_withdrawn(atomic_write_json(attempt_path, *json), attempt_path);
    }
    auto folder_record = folder_record_after_stop(manifest, earlier, domain_dir);
    if (!folder_record) return std::unexpected(folder_record.error().message());
    return publish(*folder_record);
  };
  auto end_stopped = [&](std::span<const LaneDomainRun> finished,
                         std::span<const LaneFailure> failures = {}) -> HourError {
    record_stopped_run(manifest, finished, failures, services.unix_ms());
    auto published = publish_stopped();
    if (!published)
      return HourError::text(fmt::format("{} (the run manifest could not be written: {})",
                                         corvane_core::kInterruptedReason, published.error()));
    return HourError::interrupted();
  };

  auto ends = [&] {
    try {
      return orchestrator::run_fanout_each(concurrent, jobs);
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
  // Each lane as it ended: its report (one the stop cut short among them), the stop, or its own error.
  std::vector<LaneDomainRun> runs;
  std::vector<LaneFailure> failures;
  bool stopped = false;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    auto& end = ends[i];
    if (!end) continue;
    if (end->outcome) {
      stopped = stopped || end->outcome->stopped;
      runs.push_back(std::move(*end->outcome));
    } else if (end->stopped) {
      stopped = true;
    } else {
      failures.push_back({std::string(jobs[i].name), end->outcome.error().message()});
    }
  }
  if (!failures.empty()) {
    // A stop records each map as it ended: the maps written whole, a failed lane's with its error, and
    // those of the lanes the failure kept from running (in sequence) with it too; the rest with the stop.
    if (stopped || corvane_core::interrupt_requested()) {
      for (std::size_t i = 0; i < ends.size(); ++i)
        if (!ends[i]) failures.push_back({std::string(jobs[i].name), failures.front().text});
      return std::unexpected(end_stopped(runs, failures));
    }
    const std::size_t first = static_cast<std::size_t>(
        std::ranges::find_if(ends, [](const auto& end) { return end && !end->outcome; }) - ends.begin());
    auto error = std::move(ends[first]->outcome.error());
    auto published = publish_failed(error.message());
    if (!published) {
      // The caller must learn that the record could not be written as well as the lane error.
      return std::unexpected(HourError::text(fmt::format(
          "{} (the failed run manifest could not be written: {})", error.message(), published.error())));
    }
    return std::unexpected(std::move(error));
  }
  if (stopped) return std::unexpected(end_stopped(runs));
  record_domain_outcomes(manifest, runs);
  // A stop that came after every map was finished takes nothing from the run: it is recorded whole.
  if (corvane_core::interrupt_requested() && !every_artifact_finished(manifest))
    return std::unexpected(end_stopped(runs));

  NonEcapeDomainReport out;
  auto& summary = out.summary;
  summary.runner_count = runs.size();
  for (auto& run : runs) {
    summary.output_paths.insert(summary.output_paths.end(), run.output_paths.begin(), run.output_paths.end());
    run.keep(out);
  }
  summary.output_count = summary.output_paths.size();

  finalize_from_artifact_states(manifest, services.unix_ms());
  if (auto published = publish_manifest(); !published)
    return std::unexpected(HourError::text(published.error()));

  out.domain = domain;
  out.publication_manifest_path = manifest_path;
  out.attempt_manifest_path = attempt_path;
  out.total_ms = elapsed_ms(start, services.now());
  return out;
}

}  // namespace corvane_products::non_ecape
