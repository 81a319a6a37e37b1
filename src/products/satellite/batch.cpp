/*
 * Carries out one satellite batch from request to JSON report. The request is first turned into a
 * plan of products, channels and bucket; then folders are prepared, recent scans found, their
 * files downloaded, the products drawn scan by scan in parallel, and the report written last.
 * Scans and downloads are matched by index, and the last scan in the list is taken as the newest,
 * which names the run folder and fills the report's head. Failures travel back as boxed errors,
 * while a requested stop may also arrive as an exception that the public entry point turns into an
 * error.
 */
#include "products/satellite/batch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/task_arena.h>

#include "core/atomic_file.hpp"
#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "core/overloaded.hpp"
#include "products/goes/store.hpp"
#include "products/runtime/render_pool.hpp"
#include "products/places/domains.hpp"
#include "products/publication/publication.hpp"
#include "products/satellite/gif.hpp"
#include "products/satellite/render_product.hpp"

namespace corvane_products::satellite::batch {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBoundsMessage =
    "bounds must be finite [west,east,south,north] with valid latitudes and south < north";

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and lives no longer than that text. Text made up
// entirely of blanks gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Uses the steady clock, so a change of the system time during a run cannot distort the timings.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

goes::UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Whole seconds, "%Y%m%dT%H%M%SZ".
std::string folder_stamp(goes::UtcTime time) {
  using namespace std::chrono;
  // Flooring, unlike truncation, also works before 1970: half a second before the epoch becomes
  // 23:59:59 of the previous day, and the time of day below cannot turn negative.
  const auto secs = floor<seconds>(time);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// The array order is west, east, south, north. Longitudes need only be finite, so a box with west
// greater than east passes; latitudes must lie within -90..90, and equal south and north are
// refused.
bool valid_bounds(const BoundsArray& b) {
  for (const double v : b)
    if (!std::isfinite(v)) return false;
  const double south = b[2], north = b[3];
  return north >= -90.0 && north <= 90.0 && std::fabs(south) <= 90.0 && south < north;
}

std::expected<void, BoxedError> create_folder(const fs::path& path) {
  if (const std::error_code failed = corvane_core::create_folders(path))
    return std::unexpected(
        boxed_error(corvane_core::cannot_create_folder_text("output folder", path, failed)));
  return {};
}

// Decides whether the GLM download is worth doing: of the product kinds, this one alone asks for
// it.
bool wants_glm(const std::vector<GoesSatelliteProduct>& products) {
  return std::any_of(products.begin(), products.end(), [](const GoesSatelliteProduct& p) {
    return p.kind() == GoesSatelliteProduct::Kind::GlmFedGeoColor;
  });
}

// Copies what drawing needs out of the request once; all scans are then drawn from this one set of
// settings.
ProductRenderSettings render_settings(const GoesSatelliteBatchRequest& request) {
  ProductRenderSettings s;
  s.domain = request.domain;
  s.domain_label = request.domain_label;
  s.bounds = request.bounds;
  s.auto_bounds = request.auto_bounds;
  s.width = request.width;
  s.height = request.height;
  s.glm_max_age_min = request.glm_max_age_min;
  s.png_compression = request.png_compression;
  s.render_settings = request.render_settings;
  return s;
}

// Everything of the report that a skipped and a finished run share.
GoesSatelliteBatchReport report_head(const GoesSatelliteBatchRequest& request, const BatchPlan& plan,
                                     const AbiScan& newest, std::vector<std::string> source_keys) {
  GoesSatelliteBatchReport report;
  report.satellite = plan.satellite.as_str();
  report.source_bucket = plan.bucket;
  report.abi_product = plan.abi_product;
  report.abi_sector = plan.abi_sector;
  // The scan id and times describe the newest scan alone, even for a sequence, whereas source_keys
  // covers the channel files of all its scans.
  report.scan_id = newest.scan_id;
  report.scan_time_utc = newest.scan_time;
  report.scan_end_time_utc = newest.scan_end_time;
  report.domain = request.domain;
  report.domain_label = request.domain_label;
  report.bounds = request.bounds;
  report.width = request.width;
  report.height = request.height;
  // The slugs come from the plan and not from the request, so the report shows the list after
  // defaults were filled in and repeats dropped.
  for (const auto& p : plan.products) report.products.push_back(p.slug());
  report.source_keys = std::move(source_keys);
  return report;
}

}  // namespace

// Seven composites followed by the sixteen single bands, 23 names in all. The order counts:
// product_inputs_for_request compares a request with this list element by element, and products
// are drawn in list order.
std::vector<std::string> default_satellite_products() {
  std::vector<std::string> out = {"goes_geocolor",
                                  "goes_glm_fed_geocolor",
                                  "goes_airmass_rgb",
                                  "goes_sandwich_rgb",
                                  "goes_day_night_cloud_micro_combo_rgb",
                                  "goes_fire_temperature_rgb",
                                  "goes_dust_rgb"};
  for (int band = 1; band <= 16; ++band) out.push_back(fmt::format("goes_abi_band_{:02}", band));
  return out;
}

// An empty list means the defaults. On a full-disk product without the high-resolution permission,
// the default set shrinks to band 13, which passes the channel check in plan_goes_satellite_batch.
// Spelling out the default list in the same order has the same effect; any other list is returned
// untouched and may be refused by that check.
std::vector<std::string> product_inputs_for_request(const std::vector<std::string>& products,
                                                    std::string_view abi_product,
                                                    bool allow_high_resolution_full_disk) {
  const std::vector<std::string> defaults = default_satellite_products();
  const std::vector<std::string>& requested = products.empty() ? defaults : products;
  const std::string_view product = trim(abi_product);
  const bool full_disk =
      !product.empty() && std::toupper(static_cast<unsigned char>(product.back())) == 'F';
  if (!allow_high_resolution_full_disk && full_disk && requested == defaults) return {"goes_abi_band_13"};
  return requested;
}

// Folds case, hyphens and inner spaces before the lookup, so " Full-Disk " becomes full_disk and
// gives ABI-L2-CMIPF. The error text quotes the trimmed input and not the folded key, so users see
// what they typed.
std::expected<std::string, BoxedError> abi_product_for_sector(std::string_view sector) {
  const std::string_view trimmed = trim(sector);
  std::string key;
  for (const char c : trimmed) {
    char n = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == '-' || n == ' ') n = '_';
    key.push_back(n);
  }
  // Unnumbered meso and mesoscale map to plain M, and the numbered spellings to M1 or M2. A new
  // spelling for full disk or a mesoscale sector also has to go into the sets of
  // auto_bounds_sector_domain, which keeps its own list.
  static const std::map<std::string, std::string_view, std::less<>> kCodes = {
      {"c", "C"},        {"conus", "C"},       {"continental_us", "C"}, {"continental_united_states", "C"},
      {"f", "F"},        {"fd", "F"},          {"full", "F"},           {"fulldisk", "F"},
      {"fulldisc", "F"}, {"full_disk", "F"},   {"full_disc", "F"},      {"meso", "M"},
      {"mesoscale", "M"}, {"m1", "M1"},        {"meso1", "M1"},         {"mesoscale1", "M1"},
      {"mesoscale_1", "M1"}, {"m2", "M2"},     {"meso2", "M2"},         {"mesoscale2", "M2"},
      {"mesoscale_2", "M2"}};
  const auto it = kCodes.find(key);
  if (it == kCodes.end())
    return std::unexpected(boxed_error(fmt::format(
        "unsupported GOES ABI sector '{}', expected conus, full_disk, meso1, or meso2", trimmed)));
  return fmt::format("ABI-L2-CMIP{}", it->second);
}

// Reads the sector from the end of the product name, so it also serves products given directly
// without a sector: ABI-L2-CMIPM2 gives mesoscale_2 and ABI-L2-CMIPM gives mesoscale. Other
// endings, and an empty name, give unknown.
std::string abi_sector_label(std::string_view abi_product) {
  const std::string p = upper(trim(abi_product));
  if (p.size() > 1 && p.ends_with("M1")) return "mesoscale_1";
  if (p.size() > 1 && p.ends_with("M2")) return "mesoscale_2";
  if (p.ends_with('C')) return "conus";
  if (p.ends_with('F')) return "full_disk";
  if (p.ends_with('M')) return "mesoscale";
  return "unknown";
}

// A slug in none of the three sets gives nullopt, which is_auto_bounds_satellite_sector reports as
// false. Unnumbered meso counts as the first mesoscale sector here, though abi_product_for_sector
// keeps it as plain M.
std::optional<std::string> auto_bounds_sector_domain(std::string_view sector) {
  const std::string s = normalize_slug(sector);
  static const std::set<std::string, std::less<>> kFull = {"f",        "fd",        "full",     "fulldisk",
                                                           "fulldisc", "full_disk", "full_disc"};
  static const std::set<std::string, std::less<>> kMeso2 = {"m2", "meso2", "mesoscale2", "mesoscale_2"};
  static const std::set<std::string, std::less<>> kMeso1 = {"m1",        "meso",       "meso1",
                                                            "mesoscale", "mesoscale1", "mesoscale_1"};
  if (kFull.contains(s)) return "goes_full_disk";
  if (kMeso2.contains(s)) return "goes_mesoscale_2";
  if (kMeso1.contains(s)) return "goes_mesoscale_1";
  return std::nullopt;
}

bool is_auto_bounds_satellite_sector(std::string_view sector) {
  return auto_bounds_sector_domain(sector).has_value();
}

// Settles everything that can be decided from the request alone, so that a bad request fails
// before run_batch_steps makes a folder or starts discovery.
std::expected<BatchPlan, BoxedError> plan_goes_satellite_batch(const GoesSatelliteBatchRequest& request) {
  if (!valid_bounds(request.bounds)) return std::unexpected(boxed_error(std::string(kBoundsMessage)));
  // A zero side has no image; an unbounded one would reach the renderer's allocations.
  const std::uint64_t pixels = std::uint64_t{request.width} * request.height;
  // The multiplication is done in 64 bits; in 32 bits a 65536 x 65536 image would wrap to 0 pixels
  // and slip under the budget.
  if (request.width == 0 || request.height == 0 || pixels > kBatchPixelBudget)
    return std::unexpected(boxed_error(fmt::format(
        "image size must be at least 1 x 1 and at most {} pixels in all, got {}x{}", kBatchPixelBudget,
        request.width, request.height)));
  if (auto over = discovery_limits_error(request.scan_lookback_hours, request.discovery_retries,
                                         request.retry_sleep_ms, request.glm_lookback_hours)) {
    return std::unexpected(std::move(*over));
  }

  BatchPlan plan;
  // A sector wins over abi_product when both are set. A blank sector counts as not given.
  if (request.sector && !trim(*request.sector).empty()) {
    auto product = abi_product_for_sector(*request.sector);
    if (!product) return std::unexpected(product.error());
    plan.abi_product = std::move(*product);
  } else {
    plan.abi_product = std::string(trim(request.abi_product));
  }
  plan.abi_sector = abi_sector_label(plan.abi_product);

  std::set<std::string> seen;
  for (const std::string& name :
       product_inputs_for_request(request.products, plan.abi_product, request.allow_high_resolution_full_disk)) {
    auto product = GoesSatelliteProduct::parse(name);
    if (!product) return std::unexpected(product.error());
    // Repeats are recognised by slug and not by the name as typed, so two spellings of one product
    // are drawn once, at the place of the first. This also keeps two drawings from aiming at the
    // same file name.
    if (seen.insert(product->slug()).second) plan.products.push_back(*product);
  }
  // The set merges the needs of all products into one ascending list, so a channel shared by
  // several products is asked for once per scan.
  std::set<std::uint8_t> channels;
  for (const auto& p : plan.products)
    for (const std::uint8_t c : p.required_channels()) channels.insert(c);
  plan.channels.assign(channels.begin(), channels.end());

  const std::string product_upper = upper(plan.abi_product);
  // The check looks at channels and not product names, so a composite that needs one of these
  // bands is caught as well as the band itself. Channels 2 and 5 are shown as C02,C05, because the
  // message supplies the first C and the separator the others.
  if (!request.allow_high_resolution_full_disk && product_upper.ends_with('F')) {
    std::vector<std::string> heavy;
    for (const std::uint8_t c : plan.channels)
      if (c == 1 || c == 2 || c == 3 || c == 5) heavy.push_back(fmt::format("{:02}", c));
    if (!heavy.empty())
      return std::unexpected(boxed_error(fmt::format(
          "full-disk GOES channels C{} are high-resolution and can require very large memory; request "
          "lower-resolution IR/RGB products or set allow_high_resolution_full_disk=true",
          fmt::join(heavy, ",C"))));
  }

  plan.satellite = goes::GoesSatellite::parse(request.satellite);
  // The plan's satellite is taken from parse without a test; an unusable satellite name is
  // reported through this bucket lookup.
  auto bucket = goes::goes_bucket_for_satellite(request.satellite);
  if (!bucket) return std::unexpected(boxed_error(bucket.error().message()));
  plan.bucket = std::move(*bucket);
  return plan;
}

// Works in two passes: first every folder and the longest file paths are tested, then folders are
// created. A refusal in the first pass therefore leaves nothing behind. run_parent is tested here
// but not created; it comes into being with the run folder, once a scan is known.
std::expected<void, BoxedError> make_run_folders(const fs::path& out_dir, const fs::path& run_parent,
                                                 const fs::path& cache_dir, const LongestRunPaths& longest) {
  for (const auto& [folder, what] :
       {std::pair{&out_dir, "output folder"}, std::pair{&run_parent, "output folder"},
        std::pair{&cache_dir, "cache folder"}}) {
    if (const std::error_code seen = corvane_core::folder_refusal(*folder))
      return std::unexpected(boxed_error(corvane_core::cannot_create_folder_text(what, *folder, seen)));
  }
  // The path tested is the longest file, but the message names the folder holding it, which is the
  // part the user can change.
  for (const auto& [path, folder, what] : {std::tuple{&longest.output, &run_parent, "output folder"},
                                           std::tuple{&longest.cache, &cache_dir, "cache folder"}}) {
    if (const std::error_code seen = corvane_core::file_name_refusal(*path))
      return std::unexpected(boxed_error(corvane_core::cannot_create_folder_text(what, *folder, seen)));
  }
  // The order is tied to the message below, where index 0 stands for the cache folder and the
  // other index for the output folder.
  const fs::path folders[] = {cache_dir, out_dir};
  if (const auto refused = corvane_core::create_all_folders(folders))
    return std::unexpected(boxed_error(corvane_core::cannot_create_folder_text(
        refused->index == 0 ? "cache folder" : "output folder", folders[refused->index], refused->code)));
  return {};
}

namespace {

// A sequence's folder, a scan's folder in it and the longest of the files written there (a product's
// map, the report, the animation).
LongestRunPaths longest_run_paths(const GoesSatelliteBatchRequest& request, const BatchPlan& plan,
                                  const fs::path& run_parent) {
  // The real scan time is not known yet, so the epoch takes its place: for four-digit years each
  // stamp has the same 16 characters, and only the length matters here.
  const std::string scan_folder = folder_stamp(goes::UtcTime{});
  // Uses the number of scans asked for, as discovery has not run. If fewer are found, the run may
  // use the plain folder, whose path is shorter than the one tested.
  fs::path output = run_parent / (request.sequence_count > 1 ? "sequence_" + scan_folder : scan_folder);
  std::string longest_name(kReportFileName);
  if (request.sequence_count > 1 && request.sequence_gif && kSequenceGifName.size() > longest_name.size())
    longest_name = kSequenceGifName;
  std::string product_name;
  // Compares by length, not alphabetically. std::max may return a reference to the temporary
  // string, which is still alive when the assignment copies it.
  for (const GoesSatelliteProduct& product : plan.products)
    product_name = std::max(product_name, product.slug() + ".png",
                            [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  const fs::path scan = request.sequence_count > 1 ? output / scan_folder : output;
  // Whole paths are compared and not file names, because in a sequence the product maps lie one
  // folder deeper than the report and the animation: 17 more characters, for the stamp and a
  // separator.
  if ((scan / product_name).native().size() > (output / longest_name).native().size())
    return {scan / product_name, longest_object_cache_path(request.cache_dir, plan.bucket, plan.abi_product)};
  return {output / longest_name, longest_object_cache_path(request.cache_dir, plan.bucket, plan.abi_product)};
}

// The order of steps goes from cheap to costly: plan, folders, discovery, downloads, drawing,
// report. stop_if_interrupted may leave this function by exception at several points, so it is
// meant to be called through run_goes_satellite_batch.
std::expected<GoesSatelliteBatchReport, BoxedError> run_batch_steps(const GoesSatelliteBatchRequest& request,
                                                                   const DiscoveryClock& clock) {
  const auto run_start = Clock::now();
  auto planned = plan_goes_satellite_batch(request);
  if (!planned) return std::unexpected(planned.error());
  const BatchPlan& plan = *planned;

  std::string satellite_folder = plan.satellite.as_str();
  for (char& c : satellite_folder) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const fs::path run_parent =
      request.out_dir / "satellite" / satellite_folder / sanitize_component(request.domain);
  // Done before the client is built, so an unusable folder is reported without waiting for the
  // network.
  if (auto made = make_run_folders(request.out_dir, run_parent, request.cache_dir,
                                   longest_run_paths(request, plan, run_parent));
      !made)
    return std::unexpected(made.error());

  const auto client = build_agent();
  GoesSatelliteTiming timing;
  const auto discovery_start = Clock::now();
  // A sequence_count of 0 is raised to 1, so a single-image run still asks for one scan.
  auto scans = discover_recent_complete_scans(*client, plan.bucket, plan.abi_product, plan.channels,
                                              request.scan_lookback_hours, request.discovery_retries,
                                              request.retry_sleep_ms, std::max<std::uint64_t>(request.sequence_count, 1),
                                              clock);
  if (!scans) return std::unexpected(scans.error());
  if (scans->empty()) return std::unexpected(boxed_error("scan discovery returned no scan"));
  timing.discovery_ms = elapsed_ms(discovery_start);
  // A reference into the scan list, used until the report is filled in, so the list must not be
  // changed after this point.
  const AbiScan& newest = scans->back();

  std::vector<std::string> source_keys;
  for (const AbiScan& scan : *scans)
    for (const auto& [channel, object] : scan.channels) source_keys.push_back(object.key);

  // Compares the newest scan alone; older scans of a sequence play no part. A skipped run returns
  // before any download, makes no run folder and writes no report file, but its report still lists
  // the source keys found.
  if (request.skip_scan_id && *request.skip_scan_id == newest.scan_id) {
    GoesSatelliteBatchReport skipped = report_head(request, plan, newest, std::move(source_keys));
    skipped.skipped = true;
    skipped.generated_at_utc = utc_now();
    timing.total_ms = elapsed_ms(run_start);
    skipped.timing = timing;
    return skipped;
  }

  const auto download_start = Clock::now();
  std::vector<std::map<std::uint8_t, DownloadedObject>> downloads;
  downloads.reserve(scans->size());
  // Scans are fetched one after another and appended in order, so downloads[i] belongs to scan i;
  // the drawing code depends on that match.
  for (const AbiScan& scan : *scans) {
    corvane_core::stop_if_interrupted();
    auto got = download_abi_channels(*client, plan.bucket, request.cache_dir, scan.channels, plan.channels,
                                     request.use_cache);
    if (!got) return std::unexpected(got.error());
    downloads.push_back(std::move(*got));
  }
  timing.abi_download_ms = elapsed_ms(download_start);

  const auto glm_start = Clock::now();
  GlmDownload glm;
  // Fetched once, relative to the end of the newest scan, and shared by all scans of a sequence.
  // When the download is switched off or no product needs it, glm stays empty and drawing receives
  // its default folder.
  if (request.download_glm && wants_glm(plan.products)) {
    auto got = download_recent_glm(*client, plan.bucket, request.cache_dir, newest.scan_end_time,
                                   request.glm_lookback_hours, request.glm_fetch_count, request.use_cache);
    if (!got) return std::unexpected(got.error());
    glm = std::move(*got);
  }
  timing.glm_download_ms = elapsed_ms(glm_start);

  // Based on the scans found, not the number asked for: a sequence request that finds one scan is
  // laid out as a single run, without a sequence folder or animation.
  const bool several = scans->size() > 1;
  const std::string newest_stamp = folder_stamp(newest.scan_time);
  const fs::path run_dir = run_parent / (several ? "sequence_" + newest_stamp : newest_stamp);
  if (auto made = create_folder(run_dir); !made) return std::unexpected(made.error());

  const auto render_start = Clock::now();
  const ProductRenderSettings settings = render_settings(request);
  // The scans are drawn side by side on the render pool (each render uses the pool's cores too), half
  // as many at a time as it has workers (a scan's channels, mesh and picture take a few hundred
  // megabytes), each into its own folder. No scan starts after one has failed, and the error reported
  // is the first in scan order, as drawing them in turn would give.
  using ScanArtifacts = std::expected<std::vector<GoesSatelliteArtifact>, BoxedError>;
  // A Ctrl-C ends a scan's drawing between two products (or inside one's reading, compositing or
  // encoding, which ask too), as its interrupted error: no further product or scan starts, and every
  // PNG already written stays whole.
  const auto draw_scan_products = [&](std::size_t i) -> ScanArtifacts {
    const AbiScan& scan = (*scans)[i];
    fs::path frame_dir = run_dir;
    if (several) {
      // Each scan of a sequence needs a folder of its own, since the same products are drawn for
      // every scan and would otherwise share file names while being drawn in parallel.
      frame_dir = run_dir / folder_stamp(scan.scan_time);
      if (auto made = create_folder(frame_dir); !made) return std::unexpected(made.error());
    }
    std::map<std::uint8_t, ChannelFile> files;
    for (const auto& [channel, object] : downloads[i]) files.emplace(channel, ChannelFile{object.key, object.local_path});
    std::vector<GoesSatelliteArtifact> out;
    out.reserve(plan.products.size());
    for (const GoesSatelliteProduct& product : plan.products) {
      if (corvane_core::interrupt_requested()) return std::unexpected(interrupted_error());
      auto artifact = render_product(product, settings, frame_dir, files, glm.folder, plan.satellite, scan.scan_time);
      if (!artifact) return std::unexpected(artifact.error());
      out.push_back(std::move(*artifact));
    }
    return out;
  };
  // The exception is caught inside the job, so a stop comes back as this scan's ordinary error
  // result and not as an exception escaping from a worker.
  const auto draw_scan = [&](std::size_t i) -> ScanArtifacts {
    try {
      return draw_scan_products(i);
    } catch (const corvane_core::Interrupted&) {
      return std::unexpected(interrupted_error());
    }
  };
  // Integer division gives 4 at a time for 8 or 9 workers. With a single worker it gives 0, which
  // the max raises to 1 so that drawing can proceed.
  const std::size_t in_flight = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency() / 2, 1));
  // The jobs capture local variables by reference, so scans, downloads, settings, glm and the plan
  // must outlive this call and stay unchanged while it runs.
  auto drawn = run_render_pool(scans->size(), in_flight, std::function<ScanArtifacts(std::size_t)>(draw_scan));
  if (!drawn) {
    // Told to stop, the scans that ended early ended because of it, whatever they said.
    if (corvane_core::interrupt_requested()) return std::unexpected(interrupted_error());
    // The first case passes on a scan's own error unchanged. The other three concern the running
    // of the job itself and get a message of their own.
    return std::unexpected(std::visit(
        corvane_core::Overloaded{
            [](RenderJobFailed<BoxedError>& failed) { return std::move(failed.error); },
            [](const RenderJobFault& fault) { return boxed_error("satellite scan worker panicked: " + fault.text); },
            [](const RenderStartRefused& refused) {
              return boxed_error("failed to spawn satellite scan thread: " + refused.text);
            },
            [](const RenderJobMissing&) { return boxed_error("satellite scan worker dropped a scan's result"); }},
        drawn.error()));
  }
  std::vector<GoesSatelliteArtifact> artifacts;
  artifacts.reserve(scans->size() * plan.products.size());
  // Flattens the results scan by scan, keeping plan order within each scan; this is the order
  // write_sequence_gif and the report receive.
  for (auto& scan : *drawn) {
    for (auto& artifact : std::get<0>(scan)) artifacts.push_back(std::move(artifact));
  }
  // No sequence GIF is started once a stop is asked for.
  corvane_core::stop_if_interrupted();
  std::optional<fs::path> gif_path;
  // A failed animation fails the whole run before the report is written, although the single maps
  // are already on disk.
  if (several && request.sequence_gif) {
    auto written = write_sequence_gif(artifacts, run_dir / kSequenceGifName, request.sequence_gif_delay_ms);
    if (!written) return std::unexpected(written.error());
    gif_path = std::move(*written);
  }
  // Covers run from creating the scan folders through drawing to the animation, so render_ms of a
  // sequence includes the GIF.
  timing.render_ms = elapsed_ms(render_start);

  GoesSatelliteBatchReport report = report_head(request, plan, newest, std::move(source_keys));
  for (const DownloadedObject& object : glm.objects) report.glm_source_keys.push_back(object.key);
  // Lists the files of the last scan, the newest, in detail. The older scans of a sequence appear
  // through their keys in source_keys.
  for (const auto& [channel, object] : downloads.back()) {
    GoesSourceFile file;
    file.key = object.key;
    // The two parts are joined with nothing between them, so the base has to bring its own closing
    // slash.
    file.url = bucket_base_url(plan.bucket) + object.key;
    file.size_bytes = object.size;
    file.last_modified = object.last_modified;
    file.local_path = object.local_path;
    file.cache_hit = object.cache_hit;
    report.channel_files.emplace(channel, std::move(file));
  }
  report.artifacts = std::move(artifacts);
  report.sequence_gif_path = std::move(gif_path);
  // Set before the JSON is built, so that the written report contains its own path.
  report.report_path = run_dir / kReportFileName;
  report.generated_at_utc = utc_now();
  // Taken before the report is turned into JSON and saved, so the total leaves out that last step.
  timing.total_ms = elapsed_ms(run_start);
  report.timing = timing;

  auto document = goes_satellite_report_json(report);
  if (!document) return std::unexpected(document.error());
  // The last point at which this function looks for a stop; one noticed here leaves the images in
  // place but no report for this run.
  corvane_core::stop_if_interrupted();
  if (auto written = atomic_write_json(*report.report_path, *document); !written)
    return std::unexpected(boxed_error(written.error().message()));
  return report;
}

}  // namespace

std::expected<GoesSatelliteBatchReport, BoxedError> run_goes_satellite_batch(const GoesSatelliteBatchRequest& request,
                                                                            const DiscoveryClock& clock) {
  // Stopped between two steps or inside one (a listing, a transfer, a drawing): the images written
  // so far stay whole, no report claims a run that did not finish, and the error names the stop.
  return corvane_core::ending_on_interrupt([&] { return run_batch_steps(request, clock); }, interrupted_error);
}

// Builds the document both for the report file and for goes_satellite_report_text, so the two show
// the same fields. The first writer that fails ends the work, and the partly filled document is
// dropped.
std::expected<Json, BoxedError> goes_satellite_report_json(const GoesSatelliteBatchReport& report) {
  auto fail = [](const RecordError& e) { return std::unexpected(boxed_error(e.message())); };
  Json out = Json::object();
  out["ok"] = report.ok;
  out["skipped"] = report.skipped;
  write_time(out, "generated_at_utc", report.generated_at_utc);
  out["satellite"] = report.satellite;
  out["source_bucket"] = report.source_bucket;
  out["abi_product"] = report.abi_product;
  out["abi_sector"] = report.abi_sector;
  out["scan_id"] = report.scan_id;
  write_time(out, "scan_time_utc", report.scan_time_utc);
  write_time(out, "scan_end_time_utc", report.scan_end_time_utc);
  out["domain"] = report.domain;
  out["domain_label"] = report.domain_label;
  write_bounds(out, "bounds", report.bounds);
  out["width"] = report.width;
  out["height"] = report.height;
  out["products"] = report.products;
  out["source_keys"] = report.source_keys;
  out["glm_source_keys"] = report.glm_source_keys;
  if (auto done = write_channel_files(out, "channel_files", report.channel_files); !done) return fail(done.error());
  if (auto done = write_artifacts(out, "artifacts", report.artifacts); !done) return fail(done.error());
  if (auto done = write_path_if_present(out, "sequence_gif_path", report.sequence_gif_path); !done)
    return fail(done.error());
  // A skipped run has no report path, and an empty path is handed over in its place. The animation
  // above goes through a different writer, which takes the optional itself.
  if (auto done = write_optional_path(out, "report_path", report.report_path.value_or(fs::path{})); !done)
    return fail(done.error());
  write_satellite_timing(out, "timing", report.timing);
  return out;
}

// Works for skipped runs too, which have no report file, so a caller can print any report in the
// same form.
std::expected<std::string, BoxedError> goes_satellite_report_text(const GoesSatelliteBatchReport& report) {
  auto document = goes_satellite_report_json(report);
  if (!document) return std::unexpected(document.error());
  return corvane_core::to_pretty_json(*document);
}

}  // namespace corvane_products::satellite::batch
