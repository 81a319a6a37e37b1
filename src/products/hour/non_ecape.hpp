#pragma once
// The multi-domain hour runner: one model run and forecast hour rendered over several map domains
// by the direct, light derived and windowed lanes.
//
// The hour is prepared once on the calling thread (products sorted and checked, folders made, run
// settled, one execution plan of every file the lanes read, loaded once; with several domains the
// lane inputs are prepared once too). Domains then run from a queue on at most
// kMaxDomainWorkers worker threads (or one at a time: in sequence on the calling thread, or with the
// next domain's preparation overlapping the drawing of the one before); each domain publishes a
// run manifest listing its planned outputs, runs its lanes on threads or in sequence, and
// publishes the final manifest with an attempt copy. Reports come back in request order; the
// failure that ends a parallel run is the lowest-index domain's, after every domain has run.
//
// The runner holds a list of lanes that live the seam's one life (products/hour/lane.hpp): it plans,
// prepares, fans out and records through the seam, never by a lane's name. What is still each
// lane's own here is data: its products in the request, what it prepares for all domains and its
// report for the caller. Everything the runner reaches outside itself (latest-run search, plan
// loading, the lanes, the clocks and the environment) comes through HourRunnerServices, so tests can
// stand in for any of it. Exceptions thrown on a worker or lane thread are caught there and come back
// as an internal-fault HourError once every thread has been joined; nothing thrown leaves the entry.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "io/earth2_selector.hpp"
#include "models/latest_run.hpp"
#include "models/model_error.hpp"
#include "products/places/custom_poi.hpp"
#include "products/derived/derived_lane.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/direct/direct_prepare.hpp"
#include "products/direct/direct_report.hpp"
#include "products/places/domains.hpp"
#include "products/runtime/execution_plan.hpp"
#include "products/hour/lane.hpp"
#include "products/hour/non_ecape_error.hpp"
#include "products/places/places.hpp"
#include "products/frame/render_settings.hpp"
#include "products/runtime/plan_load.hpp"
#include "products/runtime/render_pool.hpp"
#include "products/publication/publication.hpp"
#include "products/windowed/windowed_lane.hpp"
#include "render/png.hpp"

namespace corvane_products::non_ecape {

using corvane_core::ModelId;
using corvane_core::SourceId;
using corvane_models::LatestRun;
using derived::DerivedRecipe;
using derived::DerivedSourceMode;
using windowed::HrrrWindowedProduct;

// Domain workers never exceed this, whatever the request or the environment ask for: each worker
// may start lane and render threads of its own.
inline constexpr std::size_t kMaxDomainWorkers = 64;

struct NonEcapeMultiDomainRequest {
  ModelId model = ModelId::Hrrr;
  std::string date_yyyymmdd;
  std::optional<std::uint8_t> cycle_utc;
  std::uint16_t forecast_hour = 0;
  SourceId source = SourceId::Nomads;
  DerivedSourceMode source_mode = DerivedSourceMode::Canonical;
  std::vector<DomainSpec> domains;
  std::optional<std::uint64_t> domain_jobs;
  std::filesystem::path out_dir;
  std::filesystem::path cache_root;
  bool use_cache = true;
  // How the maps are framed and drawn, and the lanes' own settings: made once where the request
  // is made (the entry, from the process's settings) and handed down; the defaults read nothing.
  corvane_render::RenderSettings render_settings;
  LaneSettings lane_settings;
  std::vector<std::string> direct_recipe_slugs;
  std::vector<std::string> derived_recipe_slugs;
  std::vector<HrrrWindowedProduct> windowed_products;
  std::optional<std::string> surface_product_override;
  std::optional<std::string> pressure_product_override;
  std::map<std::string, std::string> direct_product_overrides;
  std::optional<PlaceLabelOverlay> place_label_overlay;
  std::optional<CustomPoiOverlay> custom_poi_overlay;
  std::optional<corvane_io::earth2_archive::Earth2EnsembleSelector> earth2_ensemble;
  std::uint32_t output_width = 1400;
  std::uint32_t output_height = 1100;
  bool allow_large_heavy_domain = false;
  corvane_render::PngCompression png_compression = corvane_render::PngCompression::Fast;
  // Set by the runner for one domain when domains overlap (see
  // run_prepared_model_non_ecape_hour_multi_domain); handed to the direct lane's batch as its render turn.
  std::shared_ptr<RenderTurn> render_turn;
};

struct HrrrNonEcapeHourRequestedProducts {
  std::vector<std::string> direct_recipe_slugs;
  std::vector<std::string> derived_recipe_slugs;
  std::vector<HrrrWindowedProduct> windowed_products;
  friend bool operator==(const HrrrNonEcapeHourRequestedProducts&,
                         const HrrrNonEcapeHourRequestedProducts&) = default;
};

// Whole milliseconds of the monotonic clock.
struct NonEcapeSharedTiming {
  std::uint64_t resolve_run_ms = 0;
  std::uint64_t shared_load_decode_ms = 0;
  std::uint64_t shared_fetch_ms_total = 0;
  std::uint64_t shared_decode_surface_ms_total = 0;
  std::uint64_t shared_decode_pressure_ms_total = 0;
  std::uint64_t shared_fetched_bundle_count = 0;
  std::uint64_t shared_surface_decode_count = 0;
  std::uint64_t shared_pressure_decode_count = 0;
  std::uint64_t shared_direct_prepare_ms = 0;
  std::uint64_t shared_derived_prepare_ms = 0;
  std::uint64_t shared_windowed_prepare_ms = 0;
  std::uint64_t total_prepare_ms = 0;
};

// What is done once per hour for every domain; read-only once preparation returns.
struct PreparedNonEcapeHour {
  LatestRun run;
  HrrrNonEcapeHourRequestedProducts requested;
  std::vector<DerivedRecipe> derived_recipes;
  std::shared_ptr<const LoadedBundleSet> loaded;
  std::shared_ptr<const LoadedBundleSet> derived_loaded;
  std::optional<std::string> derived_shared_note;
  std::shared_ptr<const direct::PreparedDirectBatch> prepared_direct;
  std::shared_ptr<const derived::PreparedSharedDerivedFields> shared_derived;
  std::shared_ptr<const windowed::PreparedWindowedBatch> prepared_windowed;
  NonEcapeSharedTiming shared_timing;
  // Why the windowed inputs shared by the domains could not be prepared; each domain's windowed
  // products are then blocked with it.
  std::optional<std::string> windowed_shared_note{};
};

struct HrrrNonEcapeHourSummary {
  std::uint64_t runner_count = 0;
  std::uint64_t direct_rendered_count = 0;
  std::uint64_t derived_rendered_count = 0;
  std::uint64_t windowed_rendered_count = 0;
  std::uint64_t windowed_blocker_count = 0;
  std::uint64_t output_count = 0;
  std::vector<std::filesystem::path> output_paths;
};

struct NonEcapeDomainReport {
  DomainSpec domain;
  std::filesystem::path publication_manifest_path;
  std::optional<std::filesystem::path> attempt_manifest_path;
  HrrrNonEcapeHourSummary summary;
  std::optional<direct::DirectBatchReport> direct;
  std::optional<derived::HrrrDerivedBatchReport> derived;
  std::optional<windowed::HrrrWindowedBatchReport> windowed;
  std::uint64_t total_ms = 0;
};

struct NonEcapeFanoutTiming {
  std::uint64_t domain_context_build_ms = 0;
  std::uint64_t domain_fanout_wall_ms = 0;
  std::uint64_t domain_render_sum_ms = 0;
  std::uint64_t domain_render_max_ms = 0;
  std::uint64_t conus_wall_ms = 0;
  std::uint64_t city_domains_sum_ms = 0;
  std::uint64_t city_domains_max_ms = 0;
  friend bool operator==(const NonEcapeFanoutTiming&, const NonEcapeFanoutTiming&) = default;
};

struct NonEcapeMultiDomainReport {
  ModelId model = ModelId::Hrrr;
  std::string date_yyyymmdd;
  std::uint8_t cycle_utc = 0;
  std::uint16_t forecast_hour = 0;
  SourceId source = SourceId::Nomads;
  std::filesystem::path out_dir;
  std::filesystem::path cache_root;
  bool use_cache = true;
  DerivedSourceMode source_mode = DerivedSourceMode::Canonical;
  HrrrNonEcapeHourRequestedProducts requested;
  NonEcapeSharedTiming shared_timing;
  NonEcapeFanoutTiming fanout_timing;
  std::vector<NonEcapeDomainReport> domains;
  std::uint64_t total_ms = 0;
};

// ---------------------------------------------------------------------------------------------
// Services

struct HourRunnerServices;

using DomainRunner = std::function<std::expected<NonEcapeDomainReport, HourError>(
    const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared, const DomainSpec& domain,
    const HourRunnerServices& services)>;

struct HourRunnerServices {
  // latest_available_run_at_forecast_hour through the download client.
  std::function<std::expected<LatestRun, corvane_models::ModelError>(
      ModelId model, SourceId source, std::string_view date_yyyymmdd, std::uint16_t forecast_hour)>
      latest_run;
  std::function<std::expected<LoadedBundleSet, RuntimeError>(ExecutionPlan plan,
                                                             const PlanLoadOptions& options)>
      load_plan;
  // In the order they plan, prepare, run and record (products/lane/lanes.hpp: default_lanes).
  LaneList lanes;
  DomainRunner run_domain;  // run_prepared_non_ecape_domain
  // An environment variable's value; none when unset or not valid text.
  std::function<std::optional<std::string>(const char* name)> env;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::uint64_t()> unix_ms;
  // The build facts every manifest carries; the default captures them once per process.
  std::function<BuildProvenance()> provenance;
};

// ---------------------------------------------------------------------------------------------
// Entry and preparation

// Empty list: "multi-domain non-ECAPE hour runner needs at least one domain"; a slug seen twice
// (byte-exact): "duplicate multi-domain slug '{}'"; a slug that would name a folder outside out_dir
// (empty, ".", "..", "/", "\" or NUL): refused before anything is created.
std::expected<void, HourError> validate_requested_domains(std::span<const DomainSpec> domains);

std::expected<NonEcapeMultiDomainReport, HourError> run_model_non_ecape_hour_multi_domain(
    const NonEcapeMultiDomainRequest& request, const HourRunnerServices& services);

// The products after sorting: for hrrr a direct "1h_qpf" becomes the windowed qpf_1h.
HrrrNonEcapeHourRequestedProducts sort_requested_products(const NonEcapeMultiDomainRequest& request);

// The domain the shared lane requests are built for (by model; the first requested domain for the
// models without a fixed one).
DomainSpec shared_domain_for(ModelId model, std::span<const DomainSpec> domains);

std::expected<LatestRun, HourError> resolve_hrrr_run(std::string_view date_yyyymmdd,
                                                     std::optional<std::uint8_t> cycle_utc,
                                                     std::uint16_t forecast_hour, SourceId source,
                                                     const HourRunnerServices& services);

// Adds a load's fetch and decode totals to the shared timing.
void add_load_totals(NonEcapeSharedTiming& timing, const LoadedBundleSet& set);

// One plan for everything the hour's lanes read; routes absent means no derived needs.
ExecutionPlan build_shared_non_ecape_execution_plan(
    const LatestRun& run, std::uint16_t forecast_hour, std::span<const direct::FetchGroup> groups,
    const derived::PlannedDerivedSourceRoutes* routes, bool include_derived_compute,
    const std::optional<std::string>& surface_product_override,
    const std::optional<std::string>& pressure_product_override,
    const derived::DerivedEngine& derived_engine);

std::expected<PreparedNonEcapeHour, HourError> prepare_non_ecape_hour(
    const NonEcapeMultiDomainRequest& request, const HourRunnerServices& services);

// ---------------------------------------------------------------------------------------------
// Scheduling

// An optional "+" then decimal digits fitting 64 bits, nothing else; none otherwise.
std::optional<std::uint64_t> parse_domain_jobs(std::string_view text);

// 1 for fewer than two domains; else the request's value (0 counts as 1), else CORVANE_DOMAIN_JOBS
// when at least 1, else 1; never more than the domains or kMaxDomainWorkers.
std::size_t domain_job_count(std::size_t domain_count, std::optional<std::uint64_t> requested,
                             const std::function<std::optional<std::string>(const char*)>& env);

NonEcapeFanoutTiming fanout_timing_of(std::span<const NonEcapeDomainReport> domains,
                                      std::uint64_t fanout_wall_ms);

// Whether domains run one job at a time overlap: several domains, one domain job, the direct lane
// (its fields prepared once for all of them) the only lane with products, and its maps drawn on
// several render threads.
bool domains_overlap(const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared,
                     std::size_t jobs);

// Domains in several workers from one queue; with one job, in request order, and then, when they
// overlap (domains_overlap), domain k+1 starts (folder, manifest, cutting its fields and framing its
// maps, on a thread of its own) as soon as domain k starts drawing, and draws only once domain k has
// finished: the drawing stays one domain at a time with its render threads while the next domain's
// preparation fills the cores they leave. In sequence the first failure ends the run and no later
// domain starts; an overlapping domain already started is stopped before it draws (its manifest
// says why) and the earliest failure is returned.
std::expected<NonEcapeMultiDomainReport, HourError> run_prepared_model_non_ecape_hour_multi_domain(
    const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared,
    std::chrono::steady_clock::time_point start, const HourRunnerServices& services);

// ---------------------------------------------------------------------------------------------
// Domain run

// CORVANE_PREPARED_LANE_CONCURRENCY ("1", "on", "yes", "true" / "0", "no", "off", "false", trimmed,
// any case), else: several domains with a prepared lane input, or hrrr / wrf not from nomads.
bool lanes_run_concurrently(const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared,
                            const std::function<std::optional<std::string>(const char*)>& env);

std::expected<NonEcapeDomainReport, HourError> run_prepared_non_ecape_domain(
    const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared, const DomainSpec& domain,
    const HourRunnerServices& services);

// ---------------------------------------------------------------------------------------------
// Names and manifest

// "corvane_{model}_{date}_{hour}z_f{fh:03}_{domain}_{product}.png", model with "-" as "_".
std::string expected_output_relative_path(ModelId model, std::string_view date_yyyymmdd,
                                          std::uint8_t cycle_utc, std::uint16_t forecast_hour,
                                          std::string_view domain_slug, std::string_view product_slug);
std::string non_ecape_run_label(ModelId model, std::string_view date_yyyymmdd, std::uint8_t cycle_utc,
                                std::uint16_t forecast_hour, std::string_view domain_slug);
std::string non_ecape_run_kind(ModelId model);

// SHA-256 (64 lower-case hex digits) of everything of the request that decides the bytes of a map of
// `domain` beyond its name, which the run label and the product already give: the run as the
// prepared hour settled it, the domain's bounds, the canvas, the drawing and framing settings, the
// overlays, the product overrides, the ensemble member and the PNG compression. What only decides
// which maps are drawn, where they go and how the work is shared out is left out. Two attempts of one
// run label with equal digests draw the same file for each map they both draw.
std::string non_ecape_request_digest(const NonEcapeMultiDomainRequest& request,
                                     const PreparedNonEcapeHour& prepared, const DomainSpec& domain);

// The "running" manifest of a domain before any lane runs: one planned artifact per product of
// each lane, in list order (first occurrence of each key).
RunPublicationManifest planned_domain_manifest(const NonEcapeMultiDomainRequest& request,
                                               const PreparedNonEcapeHour& prepared, const LaneList& lanes,
                                               const DomainSpec& domain, const std::filesystem::path& domain_dir,
                                               std::uint64_t now_unix_ms);

// Records the lanes' outcomes (in list order) and input fetches in the manifest: each fetch key's
// first identity; each planned artifact's last outcome. An artifact no lane produced or blocked is
// "failed" with "not produced by lane".
void record_domain_outcomes(RunPublicationManifest& manifest, std::span<const LaneDomainRun> runs);

// A lane of a stopped run that had failed on its own before the stop: its name ("direct", ...: the
// prefix of its artifact keys) and its error's display text.
struct LaneFailure {
  std::string lane;
  std::string text;
};

// A run the user stopped: the lanes' input fetches and the maps they wrote whole (complete, with the
// identity of the bytes written and the lane's detail); the maps of a lane in `failures` failed with
// its error, every other planned map "failed" with the stop as its reason ("interrupted by the
// user"), whatever the lanes said of it. The run, finished now, is "complete" when every map is
// (maps in flight when the stop came may all have been finished), else "failed" with the first
// failure's error or, with none, the stop.
void record_stopped_run(RunPublicationManifest& manifest, std::span<const LaneDomainRun> runs,
                        std::span<const LaneFailure> failures, std::uint64_t now_unix_ms);

// Whether every planned map is complete (or a cache hit).
bool every_artifact_finished(const RunPublicationManifest& manifest);

// The bytes of the record at `path` before an attempt replaces it, when a file is there.
std::optional<std::string> read_earlier_record(const std::filesystem::path& path);

// Whether the record a stopped attempt found (`earlier`, its bytes) may stay the folder's record:
// a complete run of the same request (the run label and the request digest; a record without a
// digest is of no known request) and the same maps (keys and names, in order), each of them still
// in `folder` with the digest it names, and every map the stopped attempt (`stopped`, as recorded by
// record_stopped_run) wrote being the same bytes again.
bool earlier_record_still_holds(std::string_view earlier, const RunPublicationManifest& stopped,
                                const std::filesystem::path& folder);

// The folder's record after an attempt the user stopped, when the earlier one does not hold: the
// attempt's record in which every map is "complete" only when `folder` holds it with that digest,
// written by this attempt or, when the earlier record (a finished run of the same request, as
// earlier_record_still_holds reads it; a damaged one counts as none) called it finished under the
// same name, kept from the earlier run with its detail and the input fetches it names. Every other
// map failed as the attempt recorded it (a map it drew that has changed since, with the stop). The
// record is "complete" when every map is, else "failed" with the attempt's detail. It carries the
// attempt's id: it is what that attempt publishes, in the folder's record and its attempt file alike.
PublicationResult<nlohmann::ordered_json> folder_record_after_stop(const RunPublicationManifest& stopped,
                                                                   const std::optional<std::string>& earlier,
                                                                   const std::filesystem::path& folder);

}  // namespace corvane_products::non_ecape
