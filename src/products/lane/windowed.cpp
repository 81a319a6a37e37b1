// The windowed lane: quantities over a window of forecast hours (accumulated precipitation,
// run maxima). It reads its own hourly files, not the hour's one plan; it prepares the windows once
// when several domains share them and renders each domain's maps. Inputs it cannot have cost its own
// maps, as blockers carrying the reason, and nothing else.
#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/interrupt.hpp"
#include "products/lane/lanes.hpp"

namespace corvane_products::non_ecape {

namespace {

// Joins the distinct texts in order of first appearance with ",".
std::string join_distinct(const std::vector<std::string>& texts) {
  // The set only answers whether a text was seen; the order comes from the input. "sfc", "nat",
  // "sfc" gives "sfc,nat".
  std::string out;
  std::set<std::string> seen;
  for (const auto& t : texts) {
    if (!seen.insert(t).second) continue;
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// The artifact key is the product's slug with the lane's prefix; `products` returns the same slugs
// without it.
std::string windowed_key(windowed::HrrrWindowedProduct product) {
  return fmt::format("windowed:{}", windowed::slug(product));
}

// Turns a batch report into the lane's record for one domain. Rendered products become Complete
// or, without a content identity, Failed; blockers become Blocked with their reason. Failure
// reports go through here too, so a domain with only blockers is still a normal lane result.
LaneDomainRun windowed_domain_run(windowed::HrrrWindowedBatchReport report) {
  LaneDomainRun out;
  out.input_fetches = windowed::collect_windowed_input_fetches(report);
  for (const auto& p : report.products) {
    // Added before the identity check, so a product marked Failed below still has its path listed.
    out.output_paths.push_back(p.output_path);
    // A map the lane cannot vouch for by its bytes was not produced, whatever else it says.
    if (!p.content_identity) {
      out.artifacts.push_back(
          LaneArtifact{windowed_key(p.product), ArtifactState::Failed, "rendered without a content identity", {}, {}});
      continue;
    }
    LaneArtifact artifact{windowed_key(p.product), ArtifactState::Complete,
                          windowed_artifact_detail(p, report.shared_timing), p.content_identity, {}};
    auto keys = windowed::windowed_product_input_fetch_keys(p, report.shared_timing);
    // An empty list of keys leaves the field as it was initialised, instead of storing an empty
    // list.
    if (!keys.empty()) artifact.input_fetch_keys = std::move(keys);
    out.artifacts.push_back(std::move(artifact));
  }
  for (const auto& b : report.blockers)
    out.artifacts.push_back(LaneArtifact{windowed_key(b.product), ArtifactState::Blocked, b.reason, {}, {}});
  // The report is moved only after everything above has read it, and the callback then owns it.
  // Calling the callback moves it on into the domain report, so it serves one call.
  auto kept = std::make_shared<windowed::HrrrWindowedBatchReport>(std::move(report));
  out.keep = [kept](NonEcapeDomainReport& domain) {
    // Both counts must be taken before the move below empties the report.
    domain.summary.windowed_rendered_count = kept->products.size();
    domain.summary.windowed_blocker_count = kept->blockers.size();
    domain.windowed = std::move(*kept);
  };
  return out;
}

class WindowedLane final : public Lane {
 public:
  explicit WindowedLane(std::shared_ptr<const windowed::WindowedEngine> engine) : engine_(std::move(engine)) {}

  std::string_view name() const override { return "windowed"; }

  std::vector<std::string> products(const HrrrNonEcapeHourRequestedProducts& requested) const override {
    std::vector<std::string> out;
    for (const auto product : requested.windowed_products) out.emplace_back(windowed::slug(product));
    return out;
  }

  // Prepares the windows once for several domains. A failure does not fail the hour: its text is
  // kept as a note, and `run` turns that note into blockers for each domain. With one domain only
  // the timing is recorded, and `run` prepares the windows itself.
  std::expected<void, HourError> prepare(const NonEcapeMultiDomainRequest& request, PreparedNonEcapeHour& prepared,
                                         const SharedPlanInputs&, const LaneClock& now) const override {
    const auto step = now();
    if (request.domains.size() > 1) {
      const auto shared = build_windowed_request(
          request, prepared, shared_domain_for(request.model, request.domains), request.out_dir);
      auto batch = engine_->prepare_hrrr_windowed_batch_with_context(shared, prepared.run);
      if (batch) {
        prepared.prepared_windowed = std::move(*batch);
      } else {
        // Checked before the note is stored, so that an interruption is not recorded as the reason
        // the maps are blocked.
        corvane_core::stop_if_interrupted();
        prepared.windowed_shared_note = std::move(batch.error());
      }
    }
    prepared.shared_timing.shared_windowed_prepare_ms = elapsed_ms(step, now());
    return {};
  }

  // Takes one of three ways: blockers from a failed shared preparation, rendering from the shared
  // batch, or preparing and rendering for this domain alone. Failed preparation gives blockers,
  // while a folder that cannot be created or a failed render is an hour error.
  std::expected<LaneDomainRun, HourError> run(const NonEcapeMultiDomainRequest& request,
                                              const PreparedNonEcapeHour& prepared, const DomainSpec& domain,
                                              const std::filesystem::path& domain_dir,
                                              const LaneClock& now) const override {
    auto lane_request = build_windowed_request(request, prepared, domain, domain_dir);
    // Only the shared preparation leaves the labels out; every domain's maps carry them.
    lane_request.place_label_overlay = request.place_label_overlay;
    const auto& context = prepared.run;
    // Tested first, so a shared preparation that failed is not tried again for each domain. Every
    // requested product is blocked with the same reason.
    if (prepared.windowed_shared_note)
      return windowed_domain_run(windowed_lane_failure_report(lane_request, context, *prepared.windowed_shared_note));
    std::expected<windowed::HrrrWindowedBatchReport, std::string> report;
    try {
      if (prepared.prepared_windowed) {
        // The clock starts at rendering here, since the shared preparation has its own entry in
        // the shared timing.
        report = engine_->run_hrrr_windowed_batch_from_prepared_with_total_start(
            lane_request, *prepared.prepared_windowed, now());
      } else {
        // The order matters: the error below takes index 0 for the output folder and any other
        // index for the cache folder. The cache folder is only asked for when the cache is in use.
        std::vector<std::filesystem::path> folders = {lane_request.out_dir};
        if (lane_request.use_cache) folders.push_back(lane_request.cache_root);
        if (const auto refused = corvane_core::create_all_folders(folders))
          return std::unexpected(HourError::folder(refused->index == 0 ? "output folder" : "cache folder",
                                                   folders[refused->index], refused->code));
        // Taken before the preparation, so this domain's total covers both preparing and
        // rendering; creating the folders is left out.
        const auto lane_start = now();
        auto batch = engine_->prepare_hrrr_windowed_batch_with_context(lane_request, context);
        if (!batch) {
          corvane_core::stop_if_interrupted();  // a stop is no blocker of the data
          return windowed_domain_run(windowed_lane_failure_report(lane_request, context, batch.error()));
        }
        report = engine_->run_hrrr_windowed_batch_from_prepared_with_total_start(lane_request, **batch,
                                                                                 lane_start);
      }
    } catch (windowed::WindowedBatchStopped& stopped) {
      LaneDomainRun run = windowed_domain_run(std::move(stopped.finished()));
      run.stopped = true;
      return run;
    }
    if (!report) return std::unexpected(HourError::text(std::move(report.error())));
    return windowed_domain_run(std::move(*report));
  }

 private:
  std::shared_ptr<const windowed::WindowedEngine> engine_;
};

}  // namespace

// Builds the request for either the shared domain or a single one. Place labels are deliberately
// not set here: `run` adds them for each domain. Date, cycle, source and products come from the
// prepared hour, so they match the run actually chosen.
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
  // Products asked for twice get one blocker, in order of first appearance: A, B, A gives blockers
  // for A and B.
  std::set<windowed::HrrrWindowedProduct> seen;
  for (const auto product : request.products) {
    if (seen.insert(product).second) report.blockers.push_back({product, reason});
  }
  return report;
}

// Describes which files a map was made from. It takes the fetches of the product's family and
// keeps those whose hour the product's metadata lists as contributing. With hours 5 and 6 both
// fetched as "sfc", the text has fetched_families=sfc and contributing_fetch_hours=[5,6].
std::string windowed_artifact_detail(const windowed::HrrrWindowedRenderedProduct& product,
                                     const windowed::HrrrWindowedSharedTiming& timing) {
  const auto family = windowed::windowed_product_info(product.product).family;
  const auto& hours = product.metadata.contributing_forecast_hours;
  std::vector<const windowed::HrrrWindowedHourFetchInfo*> contributing;
  for (const auto& fetch : windowed::hour_fetches_for(timing, family))
    if (std::find(hours.begin(), hours.end(), fetch.hour) != hours.end()) contributing.push_back(&fetch);

  // A fallback by family, used when no fetch matches. Otherwise the first contributing fetch names
  // the planned product for all of them.
  std::string planned = family == windowed::WindowedFamily::UpdraftHelicity ? "nat" : "sfc";
  if (!contributing.empty()) planned = contributing.front()->planned_product;
  std::vector<std::string> fetched;
  std::vector<std::string> sources;
  std::string fetch_hours;
  // Families and sources may repeat from hour to hour and are reduced to distinct values below;
  // the hours are listed one per fetch, in fetch order.
  for (const auto* f : contributing) {
    fetched.push_back(f->fetched_product);
    sources.emplace_back(corvane_core::slug(f->resolved_source));
    if (!fetch_hours.empty()) fetch_hours += ',';
    fetch_hours += std::to_string(f->hour);
  }
  return fmt::format(
      "planned_family={} fetched_families={} resolved_sources={} contributing_fetch_hours=[{}]", planned,
      join_distinct(fetched), join_distinct(sources), fetch_hours);
}

std::shared_ptr<const Lane> make_windowed_lane(std::shared_ptr<const windowed::WindowedEngine> engine) {
  // The lane shares ownership of the engine, so the engine lives at least as long as the lane.
  return std::make_shared<const WindowedLane>(std::move(engine));
}

}  // namespace corvane_products::non_ecape
