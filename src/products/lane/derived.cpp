// The light derived lane: diagnostics computed from the surface and pressure fields (or read from a
// model's native diagnostics). It plans its routes and adds their files to the hour's one plan (an
// RRFS model may load its own cropped pair instead), computes the shared fields once when several
// domains use them, and renders each domain's maps. Inputs it cannot have cost its own maps, as
// blockers carrying the reason, and nothing else.
#include <set>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "products/frame/domain_window.hpp"
#include "products/lane/lanes.hpp"

namespace corvane_products::non_ecape {

namespace {

// The detail text of a finished map has two forms, chosen by whether the batch has a shared fetch
// and decode to describe.
std::string derived_artifact_detail(const derived::HrrrDerivedBatchReport& report,
                                    const derived::DerivedRenderedRecipe& r) {
  const std::string_view mode = derived::to_text(report.source_mode);
  const std::string_view route = derived::to_text(r.source_route);
  const auto& shared = report.shared_timing;
  // With no shared fetch there is no surface or pressure file to name, so the text gives the
  // native extract and compare times instead. The dereferences further down rely on this early
  // return.
  if (!shared.fetch_decode) {
    return fmt::format(
        "source_mode={} source_route={} native_thermo_only native_extract_ms={} native_compare_ms={}", mode,
        route, shared.native_extract_ms, shared.native_compare_ms);
  }
  const auto& s = shared.fetch_decode->surface_fetch;
  const auto& p = shared.fetch_decode->pressure_fetch;
  return fmt::format(
      "source_mode={} source_route={} shared_surface planned_family={} fetched_family={} resolved_source={}; "
      "shared_pressure planned_family={} fetched_family={} resolved_source={}",
      mode, route, s.planned_product, s.fetched_product, corvane_core::slug(s.resolved_source),
      p.planned_product, p.fetched_product, corvane_core::slug(p.resolved_source));
}

// Turns a batch report into the lane's result for one domain: finished recipes become complete
// artifacts with an output path, blockers become blocked artifacts without one. The report itself
// travels on inside `keep`.
LaneDomainRun derived_domain_run(derived::HrrrDerivedBatchReport report) {
  LaneDomainRun out;
  out.input_fetches = report.input_fetches;
  for (const auto& r : report.recipes) {
    out.artifacts.push_back(LaneArtifact{"derived:" + r.recipe_slug, ArtifactState::Complete,
                                         derived_artifact_detail(report, r), r.content_identity,
                                         r.input_fetch_keys});
    out.output_paths.push_back(r.output_path);
  }
  const std::string_view mode = derived::to_text(report.source_mode);
  for (const auto& b : report.blockers) {
    // A blocked map has no content identity and no input keys, hence the two empty values; the
    // blocker's reason closes the detail text.
    out.artifacts.push_back(LaneArtifact{
        "derived:" + b.recipe_slug, ArtifactState::Blocked,
        fmt::format("source_mode={} source_route={} {}", mode, derived::to_text(b.source_route), b.reason), {},
        {}});
  }
  // The report is moved only now because both loops above read it. The closure holds it through a
  // shared pointer, so copying the closure does not copy the report.
  auto kept = std::make_shared<derived::HrrrDerivedBatchReport>(std::move(report));
  // Meant to be called once: it moves the report out of the shared holder, so a second call would
  // find only what the move left.
  out.keep = [kept](NonEcapeDomainReport& domain) {
    // Counted before the next line moves the recipes away.
    domain.summary.derived_rendered_count = kept->recipes.size();
    domain.derived = std::move(*kept);
  };
  return out;
}

// The lane object holds nothing but the engine; what one step learns reaches the next through
// `prepared` and `inputs`. `plan` must come first, then `prepare`, then `run` for each domain,
// which only reads what the other two left.
class DerivedLane final : public Lane {
 public:
  explicit DerivedLane(std::shared_ptr<const derived::DerivedEngine> engine) : engine_(std::move(engine)) {}

  std::string_view name() const override { return "derived"; }

  std::vector<std::string> products(const HrrrNonEcapeHourRequestedProducts& requested) const override {
    return requested.derived_recipe_slugs;
  }

  // Recipes or routes that cannot be planned fail the lane for the whole hour. A failed load of
  // the cropped pair does not: it is kept as a note, and `run` turns it into blockers.
  std::expected<void, HourError> plan(const NonEcapeMultiDomainRequest& request, PreparedNonEcapeHour& prepared,
                                      SharedPlanInputs& inputs, const LaneClock& now) const override {
    auto recipes = derived::plan_derived_recipes(prepared.requested.derived_recipe_slugs);
    if (!recipes) return std::unexpected(HourError::text(std::move(recipes.error())));
    // Stored before the routes are planned and before `shared_request` is called, since both read
    // the recipes from `prepared`.
    prepared.derived_recipes = std::move(*recipes);
    auto routes = engine_->plan_native_thermo_routes_with_surface_product(
        request.model, prepared.derived_recipes, request.source_mode, request.surface_product_override);
    if (!routes) return std::unexpected(HourError::text(std::move(routes.error())));
    inputs.routes = std::move(*routes);
    inputs.routes_engine = engine_;

    const auto pair_start = now();
    // With direct files in the plan the pair is the RRFS crop alone; else it is cut to the domains.
    auto pair = engine_->maybe_load_rrfs_cropped_pair_for_derived(
        shared_request(request, prepared), prepared.run, *inputs.routes,
        inputs.groups.empty() ? std::span<const DomainSpec>(request.domains) : std::span<const DomainSpec>{});
    // Added before the outcome is looked at, so a load that failed still counts its time.
    prepared.shared_timing.shared_load_decode_ms += elapsed_ms(pair_start, now());
    // Three outcomes: a failure text becomes the note, a non-null set becomes this lane's own
    // input, and anything else changes nothing, leaving `prepare` to fall back on the hour's
    // loaded set.
    if (auto* failure = std::get_if<std::string>(&pair)) {
      prepared.derived_shared_note = "derived shared load failed: " + *failure;
    } else if (auto* set = std::get_if<std::shared_ptr<const LoadedBundleSet>>(&pair); set && *set) {
      add_load_totals(prepared.shared_timing, **set);
      prepared.derived_loaded = *set;
      // Tells `prepare` not to replace the pair just stored with the hour's common set.
      inputs.cropped_pair = true;
    }
    return {};
  }

  // Settles which loaded set the domains read and, for two or more domains, computes their common
  // fields once. A failure here is written to the note and the step still succeeds.
  std::expected<void, HourError> prepare(const NonEcapeMultiDomainRequest& request, PreparedNonEcapeHour& prepared,
                                         const SharedPlanInputs& inputs, const LaneClock& now) const override {
    if (!inputs.cropped_pair)
      prepared.derived_loaded = prepared.derived_shared_note ? nullptr : prepared.loaded;
    const auto step = now();
    // A single domain has nothing to share: `shared_derived` is not set here and the batch in
    // `run` gets it as it stands. The step is also skipped when a note left no loaded set.
    if (request.domains.size() > 1 && prepared.derived_loaded) {
      auto shared = engine_->prepare_shared_derived_fields(shared_request(request, prepared),
                                                           prepared.derived_recipes, *prepared.derived_loaded);
      if (shared) {
        prepared.shared_derived = std::move(*shared);
      } else {
        // Asked before the note is written, so that a Ctrl-C is not recorded as an input that
        // could not be had.
        corvane_core::stop_if_interrupted();
        // A derived input that cannot be had (a file the server does not hold) costs the derived maps
        // of every domain, with this reason, and nothing else.
        prepared.derived_shared_note = std::move(shared.error());
        // Drops this lane's hold on the set; from here on the note alone decides what `run` does.
        prepared.derived_loaded = nullptr;
      }
    }
    prepared.shared_timing.shared_derived_prepare_ms = elapsed_ms(step, now());
    return {};
  }

  // Picks one of three ways: a note blocks the maps, a loaded set is rendered from, and with
  // neither the engine runs without loaded files. The note is tested first, so it wins over a
  // loaded set.
  std::expected<LaneDomainRun, HourError> run(const NonEcapeMultiDomainRequest& request,
                                              const PreparedNonEcapeHour& prepared, const DomainSpec& domain,
                                              const std::filesystem::path& domain_dir,
                                              const LaneClock&) const override {
    const auto lane_request = build_derived_request(request, prepared, domain, domain_dir);
    const auto& context = prepared.run;
    std::expected<derived::HrrrDerivedBatchReport, std::string> report;
    if (prepared.derived_shared_note) {
      report = derived_lane_failure_report(lane_request, prepared.derived_recipes, context,
                                           *prepared.derived_shared_note, *engine_);
    } else if (prepared.derived_loaded) {
      try {
        report = engine_->run_derived_batch_from_loaded_bundles_with_precomputed(
            lane_request, prepared.derived_recipes, *prepared.derived_loaded, prepared.shared_derived.get());
      } catch (derived::DerivedBatchStopped& stopped) {
        // The maps finished before the stop are kept and reported, and the flag marks the run as
        // cut short. The exception is caught by non-const reference so that its report can be
        // moved out.
        LaneDomainRun run = derived_domain_run(std::move(stopped.finished()));
        run.stopped = true;
        return run;
      }
      // The shared fields were computed once in `prepare` and timed there as
      // `shared_derived_prepare_ms`; a domain that used them reports no compute time of its own.
      if (report && prepared.shared_derived) report->shared_timing.compute_ms = 0;
    } else {
      report = engine_->run_model_derived_batch_without_loaded(lane_request, prepared.derived_recipes, context);
    }
    if (!report) {
      // A batch a Ctrl-C stopped is not blocked by the data.
      corvane_core::stop_if_interrupted();
      // A domain off the model's grid is no failure of the lane: its maps are blocked in the words
      // every lane gives such a domain.
      std::string reason = report.error().starts_with(kDomainOutsideGridText)
                               ? std::move(report.error())
                               : "derived lane failed: " + report.error();
      // The failure becomes a report of blocked maps, so the lane still succeeds for this domain.
      // Only if that report cannot be built either does the check below return an error.
      report = derived_lane_failure_report(lane_request, prepared.derived_recipes, context, std::move(reason),
                                           *engine_);
    }
    if (!report) return std::unexpected(HourError::text(std::move(report.error())));
    return derived_domain_run(std::move(*report));
  }

 private:
  // For the steps that run before any one domain is picked: the domain is worked out from the
  // whole requested list, and the output directory is the hour's own.
  static derived::DerivedBatchRequest shared_request(const NonEcapeMultiDomainRequest& request,
                                                     const PreparedNonEcapeHour& prepared) {
    return build_derived_request(request, prepared, shared_domain_for(request.model, request.domains),
                                 request.out_dir);
  }

  // Held as const and shared, and `run` changes no member, so the lane itself keeps no state that
  // differs between domains.
  std::shared_ptr<const derived::DerivedEngine> engine_;
};

}  // namespace

// Fills in what the request alone decides, so it needs no prepared hour. Date, cycle, source,
// recipes and the place label overlay are left for `build_derived_request`.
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
  // Fixed here and not taken from the request, as is `native_contour_fill_mode` below.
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

// Adds what is known only once the hour is prepared. The cycle and source come from the run in
// `prepared`, and the planned recipes are present only after `plan` has stored them.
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

// Runs the batch without loaded files to get a report, then adds a blocker with `message` for each
// requested slug that has none. An error from that batch is returned as it is, and `message` is
// then not used.
std::expected<derived::HrrrDerivedBatchReport, std::string> derived_lane_failure_report(
    const derived::DerivedBatchRequest& request, const std::vector<DerivedRecipe>& recipes,
    const LatestRun& run, const std::string& message, const derived::DerivedEngine& engine) {
  auto report = engine.run_model_derived_batch_without_loaded(request, recipes, run);
  if (!report) return std::unexpected(std::move(report.error()));
  // Keeps the engine's own reasons from being doubled. With a, b and c requested and b already
  // blocked, a and c get `message` and b keeps its first reason.
  std::set<std::string> blocked;
  for (const auto& b : report->blockers) blocked.insert(b.recipe_slug);
  // The route named in the added blockers follows the source mode: `Fastest` gives the blocked
  // route, every other mode the canonical one.
  const auto route = request.source_mode == DerivedSourceMode::Fastest
                         ? derived::DerivedSourceRoute::BlockedNoFastRoute
                         : derived::DerivedSourceRoute::CanonicalDerived;
  for (const auto& slug : request.recipe_slugs) {
    if (!blocked.contains(slug)) report->blockers.push_back({slug, route, message});
  }
  return report;
}

// The class is local to this file, so callers get it only as a `Lane`.
std::shared_ptr<const Lane> make_derived_lane(std::shared_ptr<const derived::DerivedEngine> engine) {
  return std::make_shared<const DerivedLane>(std::move(engine));
}

}  // namespace corvane_products::non_ecape
