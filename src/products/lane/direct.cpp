// The direct lane: plots model fields as they are. It plans the file groups its fields come from
// (read by selector from the hour's one plan), prepares the decoded fields once when several
// domains share them, and renders each domain's maps from them.
#include <fmt/format.h>

#include "core/elapsed.hpp"
#include "products/direct/direct_render.hpp"
#include "products/lane/lanes.hpp"

namespace corvane_products::non_ecape {

namespace {

// Turns the label density into the word the direct request carries. The switch names each density
// it knows and has no default; a value outside those cases falls through to an empty optional, not
// to a guessed word.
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

// Turns a batch report into the lane's record for one domain: fetches, one Complete artifact and
// one output path per rendered recipe, one Blocked artifact per blocker. Two rendered recipes and
// one blocker give three artifacts but two output paths. It takes the report by value because the
// report itself is handed on at the end.
LaneDomainRun direct_domain_run(direct::DirectBatchReport report) {
  LaneDomainRun out;
  for (const auto& f : report.fetches) out.input_fetches.push_back(f.input_fetch);
  for (const auto& r : report.recipes) {
    out.artifacts.push_back(LaneArtifact{
        "direct:" + r.recipe_slug, ArtifactState::Complete,
        fmt::format("source_route={} planned_family={} fetched_family={} resolved_source={} resolved_url={}",
                    r.source_route, r.grib_product, r.fetched_grib_product, corvane_core::slug(r.resolved_source),
                    r.resolved_url),
        r.content_identity, r.input_fetch_keys});
    out.output_paths.push_back(r.output_path);
  }
  for (const auto& b : report.blockers)
    out.artifacts.push_back(LaneArtifact{"direct:" + b.recipe_slug, ArtifactState::Blocked, b.reason, {}, {}});
  // Must come after the loops above, which still read the report that is moved here. The callback
  // holds it through a shared pointer, so copies of the callback refer to the same report.
  auto kept = std::make_shared<direct::DirectBatchReport>(std::move(report));
  out.keep = [kept](NonEcapeDomainReport& domain) {
    // The count is read before the report is moved out on the next line. That move also makes the
    // callback good for one call: a second would not find the report whole.
    domain.summary.direct_rendered_count = kept->recipes.size();
    domain.direct = std::move(*kept);
  };
  return out;
}

class DirectLane final : public Lane {
 public:
  explicit DirectLane(std::shared_ptr<const DirectEngine> engine) : engine_(std::move(engine)) {}

  std::string_view name() const override { return "direct"; }

  std::vector<std::string> products(const HrrrNonEcapeHourRequestedProducts& requested) const override {
    return requested.direct_recipe_slugs;
  }

  // Asks the engine for the file groups of the shared request, so one plan serves all the domains
  // of the hour. An engine error ends the planning as an hour error, and `inputs.groups` is then
  // left untouched.
  std::expected<void, HourError> plan(const NonEcapeMultiDomainRequest& request, PreparedNonEcapeHour& prepared,
                                      SharedPlanInputs& inputs, const LaneClock&) const override {
    auto groups = engine_->plan_direct_fetch_groups(shared_request(request, prepared));
    if (!groups) return std::unexpected(HourError::text(std::move(groups.error())));
    inputs.groups = std::move(*groups);
    return {};
  }

  // Decodes the fields once for several domains and leaves the batch in
  // `prepared.prepared_direct`, where `run` looks first. With a single domain there is nothing to
  // share, so the batch is left for `run` to prepare. Unlike the windowed lane, a failed
  // preparation here is returned as an error.
  std::expected<void, HourError> prepare(const NonEcapeMultiDomainRequest& request, PreparedNonEcapeHour& prepared,
                                         const SharedPlanInputs&, const LaneClock& now) const override {
    const auto step = now();
    // Without loaded bundles this step is skipped rather than failed; `run` then finds neither
    // batch nor bundles and reports that itself.
    if (request.domains.size() > 1 && prepared.loaded) {
      auto batch = engine_->prepare_direct_batch_from_loaded(shared_request(request, prepared), *prepared.loaded,
                                                             request.cache_root, request.use_cache);
      if (!batch) return std::unexpected(HourError::text(std::move(batch.error())));
      prepared.prepared_direct = std::move(*batch);
    }
    // Recorded on every successful path, so an hour with one domain gets the small time of a
    // skipped step.
    prepared.shared_timing.shared_direct_prepare_ms = elapsed_ms(step, now());
    return {};
  }

  // Renders one domain from the shared batch, or from one it prepares itself. A stop in mid-batch
  // is not an error: it comes back as a run with `stopped` set, holding the maps finished so far.
  std::expected<LaneDomainRun, HourError> run(const NonEcapeMultiDomainRequest& request,
                                              const PreparedNonEcapeHour& prepared, const DomainSpec& domain,
                                              const std::filesystem::path& domain_dir,
                                              const LaneClock& now) const override {
    const auto lane_request = build_direct_request(request, prepared, domain, domain_dir);
    // A batch made below stays in this local pointer and is never stored in `prepared`, which is
    // const here. It is released when the domain is done, while a shared batch lives on for the
    // next domain.
    std::shared_ptr<const direct::PreparedDirectBatch> batch = prepared.prepared_direct;
    // A batch prepared here counts its preparation in the lane's time.
    const auto lane_start = now();
    if (!batch) {
      if (!prepared.loaded)
        return std::unexpected(HourError::internal("planner must load bundles when direct is requested"));
      // Uses the domain's own request, not the shared one, so the fields are prepared for this
      // domain alone.
      auto made = engine_->prepare_direct_batch_from_loaded(lane_request, *prepared.loaded,
                                                            request.cache_root, request.use_cache);
      if (!made) return std::unexpected(HourError::text(std::move(made.error())));
      batch = std::move(*made);
    }
    std::expected<direct::DirectBatchReport, std::string> report;
    try {
      report = engine_->run_direct_batch_from_prepared_with_total_start(lane_request, *batch, lane_start);
    } catch (direct::DirectRecipesStopped& stopped) {
      // The maps written before the stop, from the files the batch read.
      direct::DirectBatchReport partial;
      partial.domain = domain;
      // Copied, not moved: the batch is const and other domains may still render from it.
      partial.fetches = batch->fetches;
      // The exception is caught by non-const reference so that its finished recipes can be moved
      // out. The partial report gets no blockers, so recipes the stop cut off leave no artifact at
      // all.
      partial.recipes = std::move(stopped.finished());
      LaneDomainRun run = direct_domain_run(std::move(partial));
      run.stopped = true;
      return run;
    }
    if (!report) return std::unexpected(HourError::text(std::move(report.error())));
    return direct_domain_run(std::move(*report));
  }

 private:
  static direct::DirectBatchRequest shared_request(const NonEcapeMultiDomainRequest& request,
                                                   const PreparedNonEcapeHour& prepared) {
    // Planning and shared preparation both go through this request, so they agree on the domain.
    // It covers the requested domains together and uses the hour's output folder, not a domain's.
    return build_direct_request(request, prepared, shared_domain_for(request.model, request.domains),
                                request.out_dir);
  }

  std::shared_ptr<const DirectEngine> engine_;
};

}  // namespace

// Builds the lane's request for any domain and folder; shared preparation and each domain's run
// use the same function and differ only in those two arguments. The date and the recipe list come
// from the prepared hour, the other settings from the hour's request.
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
  // No overlay leaves `place_labels` at its default, whereas an overlay with `NoLabels` sets it
  // explicitly to off with the word "none".
  if (request.place_label_overlay) {
    const auto density = request.place_label_overlay->density;
    r.place_labels =
        direct::PlaceLabelSettings{density != PlaceLabelDensity::NoLabels, density_word(density)};
  }
  r.custom_poi_overlay = request.custom_poi_overlay;
  r.png_options.compression = request.png_compression;
  r.render_settings = request.render_settings;
  r.lane_settings = request.lane_settings;
  r.render_turn = request.render_turn;
  return r;
}

std::expected<std::vector<direct::FetchGroup>, std::string> DirectEngine::plan_direct_fetch_groups(
    const direct::DirectBatchRequest& request) const {
  auto groups = direct::plan_direct_fetch_groups(request);
  // The engine's interface carries errors as plain text, so the typed error is reduced to its
  // message here and in the preparation below.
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
  // Shared and const, because one batch may be read by the runs of several domains.
  return std::make_shared<const direct::PreparedDirectBatch>(std::move(*prepared));
}

std::expected<direct::DirectBatchReport, std::string>
DirectEngine::run_direct_batch_from_prepared_with_total_start(
    const direct::DirectBatchRequest& request, const direct::PreparedDirectBatch& prepared,
    std::chrono::steady_clock::time_point start) const {
  // Nothing is caught here: a `DirectRecipesStopped` thrown during the batch passes through to the
  // lane's `run`, which turns it into a partial result.
  return direct::run_direct_batch_from_prepared_with_total_start(request, prepared, start);
}

std::shared_ptr<const Lane> make_direct_lane(std::shared_ptr<const DirectEngine> engine) {
  return std::make_shared<const DirectLane>(std::move(engine));
}

}  // namespace corvane_products::non_ecape
