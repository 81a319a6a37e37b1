#pragma once
// One satellite batch run: the newest complete ABI scan (or the newest few) of one satellite and
// sector found in the object store, its channels downloaded once into the cache, every requested
// product rendered into out_dir/satellite/<sat>/<domain>/<run>/, an optional sequence GIF, and the
// run report written next to the images. Everything happens on the calling thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "products/goes/discovery.hpp"
#include "products/goes/goes.hpp"
#include "products/goes/product.hpp"
#include "products/goes/report_records.hpp"
#include "render/png.hpp"
#include "render/settings.hpp"

namespace corvane_products::satellite::batch {

// The run's settings. The request layer fills the defaults below; the run itself only counts a
// sequence_count or scan_lookback_hours of 0 as 1.
struct GoesSatelliteBatchRequest {
  std::string satellite = "goes18";
  std::string abi_product = "ABI-L2-CMIPC";
  std::optional<std::string> sector;  // when present and not blank, decides the ABI product
  std::vector<std::string> products;  // empty: the default list
  std::string domain;
  std::string domain_label;
  BoundsArray bounds{};
  std::filesystem::path out_dir = "corvane_outputs";
  std::filesystem::path cache_dir;
  std::optional<std::string> skip_scan_id;
  std::uint32_t scan_lookback_hours = 6;
  std::uint32_t discovery_retries = 2;
  std::uint64_t retry_sleep_ms = 20'000;
  std::uint64_t sequence_count = 1;
  bool sequence_gif = false;
  std::uint32_t sequence_gif_delay_ms = 180;
  bool use_cache = true;
  bool download_glm = true;
  std::uint32_t glm_lookback_hours = 3;
  std::uint64_t glm_fetch_count = 90;
  double glm_max_age_min = 30.0;
  bool allow_high_resolution_full_disk = false;
  std::uint32_t width = 1400;
  std::uint32_t height = 1100;
  bool auto_bounds = false;
  corvane_render::PngCompression png_compression = corvane_render::PngCompression::Fast;
  // How the maps are drawn: made once where the request is made (the entry) and handed down.
  corvane_render::RenderSettings render_settings;
};

struct GoesSatelliteBatchReport {
  bool ok = true;
  bool skipped = false;
  goes::UtcTime generated_at_utc{};
  std::string satellite;
  std::string source_bucket;
  std::string abi_product;
  std::string abi_sector;
  std::string scan_id;
  goes::UtcTime scan_time_utc{};
  goes::UtcTime scan_end_time_utc{};
  std::string domain;
  std::string domain_label;
  BoundsArray bounds{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::string> products;
  std::vector<std::string> source_keys;
  std::vector<std::string> glm_source_keys;
  std::map<std::uint8_t, GoesSourceFile> channel_files;
  std::vector<GoesSatelliteArtifact> artifacts;
  std::optional<std::filesystem::path> sequence_gif_path;
  std::optional<std::filesystem::path> report_path;  // absent in a skipped report
  GoesSatelliteTiming timing;
};

inline constexpr std::string_view kReportFileName = "corvane_satellite_report.json";
inline constexpr std::string_view kSequenceGifName = "goes_satellite_sequence.gif";

// Largest image a run accepts: each side at least 1 pixel, width x height at most this many (an
// 8192 x 8192 canvas). A larger one would only end in an allocation the machine cannot serve.
inline constexpr std::uint64_t kBatchPixelBudget = 8192ull * 8192ull;

// The 23 slugs: the seven composites, then bands 1 to 16.
std::vector<std::string> default_satellite_products();

// The requested names (the default list when empty); a full-disk product without the
// high-resolution permission narrows exactly the default list to band 13.
std::vector<std::string> product_inputs_for_request(const std::vector<std::string>& products,
                                                    std::string_view abi_product,
                                                    bool allow_high_resolution_full_disk);

// "ABI-L2-CMIP" and the sector's code, or "unsupported GOES ABI sector ..." naming the trimmed text.
std::expected<std::string, BoxedError> abi_product_for_sector(std::string_view sector);
// "conus", "full_disk", "mesoscale", "mesoscale_1", "mesoscale_2" or "unknown".
std::string abi_sector_label(std::string_view abi_product);

// Sectors whose scene frames the map by itself (full disk and mesoscale), after normalize_slug.
bool is_auto_bounds_satellite_sector(std::string_view sector);
// The domain slug standing for such a sector ("goes_full_disk", "goes_mesoscale_1",
// "goes_mesoscale_2"), nothing for any other sector. Its bounds are kAutoSectorBounds.
std::optional<std::string> auto_bounds_sector_domain(std::string_view sector);
inline constexpr BoundsArray kAutoSectorBounds{-180.0, 180.0, -75.0, 75.0};

// What the request checks settle before anything touches the disk or the network.
struct BatchPlan {
  std::string abi_product;
  std::string abi_sector;
  std::vector<GoesSatelliteProduct> products;  // duplicates by slug dropped, first kept
  std::vector<std::uint8_t> channels;          // union, ascending
  goes::GoesSatellite satellite;
  std::string bucket;
};
std::expected<BatchPlan, BoxedError> plan_goes_satellite_batch(const GoesSatelliteBatchRequest& request);

// The longest paths a satellite run can write, as far as they are known before its scans are found
// (times of the scans in their fixed widths): an output under the run's place and a download in the
// cache folder, each written through a temporary.
struct LongestRunPaths {
  std::filesystem::path output;
  std::filesystem::path cache;
};

// The folders of a satellite run as far as they are known before its scans are found: the output
// folder, the run's place under it and the cache folder, and the longest paths the run writes under
// them, are judged before any folder is made ("cannot create output folder ...", "cannot create
// cache folder ..."; a folder too deep for the files the run puts below it is named as too long).
std::expected<void, BoxedError> make_run_folders(const std::filesystem::path& out_dir,
                                                 const std::filesystem::path& run_parent,
                                                 const std::filesystem::path& cache_dir,
                                                 const LongestRunPaths& longest);

// The run asks for Ctrl-C between its steps, scans and products and inside the long ones (reads,
// compositing, encodes, the GIF): told to stop, it starts nothing more and ends with the interrupted
// error (interrupted_error()); the images it wrote stay whole and no report or GIF is written.
std::expected<GoesSatelliteBatchReport, BoxedError> run_goes_satellite_batch(
    const GoesSatelliteBatchRequest& request, const DiscoveryClock& clock = system_discovery_clock());

// The report as the file holds it and the request functions answer it: pretty two-space JSON.
std::expected<Json, BoxedError> goes_satellite_report_json(const GoesSatelliteBatchReport& report);
std::expected<std::string, BoxedError> goes_satellite_report_text(const GoesSatelliteBatchReport& report);

}  // namespace corvane_products::satellite::batch
