#pragma once
// What the hour runner and the render-maps report need of the windowed products: the lane's request,
// its report records, two helpers over the report, and the engine that prepares and renders the
// products. The runner takes the engine as a parameter so that a test's can stand in; the base
// class answers "windowed products is not available in this build".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "fetch/notice.hpp"
#include "models/latest_run.hpp"
#include "products/places/domains.hpp"
#include "products/places/places.hpp"
#include "products/frame/render_settings.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/stopped_after.hpp"
#include "products/windowed/windowed_catalogue.hpp"
#include "render/png.hpp"

namespace corvane_products::windowed {

inline constexpr std::string_view kWindowedUnavailable = "windowed products is not available in this build";

struct HrrrWindowedBatchRequest {
  std::string date_yyyymmdd;
  DomainSpec domain;
  std::filesystem::path out_dir;
  std::filesystem::path cache_root;
  bool use_cache = true;
  std::vector<HrrrWindowedProduct> products;
  std::uint32_t output_width = 1400;
  std::uint32_t output_height = 1100;
  std::optional<PlaceLabelOverlay> place_label_overlay;
  std::optional<std::uint8_t> cycle_utc;
  std::uint16_t forecast_hour = 0;
  corvane_render::PngCompression png_compression = corvane_render::PngCompression::Default;
  corvane_core::SourceId source = corvane_core::SourceId::Nomads;
  corvane_core::ModelId model = corvane_core::ModelId::Hrrr;
  // How the maps are framed and drawn, and the lanes' own settings: made once where the request
  // is made (the entry, from the process's settings) and handed down; the defaults read nothing.
  corvane_render::RenderSettings render_settings;
  LaneSettings lane_settings;
  // Where the lane's cache warnings go (an hour's record set aside, the member that differs named):
  // standard error, as the download client's notices; called from the loading threads.
  fetchcore::NoticeSink notices = fetchcore::stderr_notices();
};

struct HrrrFetchRuntimeInfo {
  std::string planned_product;
  std::string fetched_product;
  corvane_core::SourceId requested_source = corvane_core::SourceId::Nomads;
  corvane_core::SourceId resolved_source = corvane_core::SourceId::Nomads;
  std::string resolved_url;
};

struct HrrrWindowedHourFetchInfo {
  std::uint16_t hour = 0;
  std::string planned_product;
  std::string fetched_product;
  corvane_core::SourceId requested_source = corvane_core::SourceId::Nomads;
  corvane_core::SourceId resolved_source = corvane_core::SourceId::Nomads;
  std::string resolved_url;
  bool fetch_cache_hit = false;
  std::optional<PublishedFetchIdentity> input_fetch;
};

struct HrrrWindowedSharedTiming {
  std::uint64_t fetch_geometry_ms = 0;
  std::uint64_t decode_geometry_ms = 0;
  std::uint64_t fetch_surface_ms = 0;
  std::uint64_t decode_surface_ms = 0;
  std::uint64_t fetch_nat_ms = 0;
  std::uint64_t decode_nat_ms = 0;
  std::uint64_t fetch_wind_ms = 0;
  std::uint64_t decode_wind_ms = 0;
  std::uint64_t fetch_temp_ms = 0;
  std::uint64_t decode_temp_ms = 0;
  std::uint64_t project_ms = 0;
  std::uint64_t compute_products_ms = 0;
  bool geometry_fetch_cache_hit = false;
  bool geometry_decode_cache_hit = false;
  std::vector<std::uint16_t> surface_hours_loaded;
  std::vector<std::uint16_t> nat_hours_loaded;
  std::vector<std::uint16_t> wind_hours_loaded;
  std::vector<std::uint16_t> temp_hours_loaded;
  std::optional<HrrrFetchRuntimeInfo> geometry_fetch;
  std::optional<PublishedFetchIdentity> geometry_input_fetch;
  std::vector<HrrrWindowedHourFetchInfo> surface_hour_fetches;
  std::vector<HrrrWindowedHourFetchInfo> uh_hour_fetches;
  std::vector<HrrrWindowedHourFetchInfo> wind_hour_fetches;
  std::vector<HrrrWindowedHourFetchInfo> temp_hour_fetches;
};

struct HrrrWindowedProductMetadata {
  std::string strategy;
  std::vector<std::uint16_t> contributing_forecast_hours;
  std::optional<std::uint16_t> window_hours;
};

struct HrrrWindowedProductTiming {
  std::uint64_t compute_ms = 0;
  std::uint64_t render_ms = 0;
  std::uint64_t total_ms = 0;
};

struct HrrrWindowedRenderedProduct {
  HrrrWindowedProduct product{};
  std::filesystem::path output_path;
  HrrrWindowedProductTiming timing;
  HrrrWindowedProductMetadata metadata;
  // Of the bytes the lane wrote; a product reported without one is recorded as failed.
  std::optional<ContentIdentity> content_identity;
};

struct HrrrWindowedBlocker {
  HrrrWindowedProduct product{};
  std::string reason;
};

struct HrrrWindowedBatchReport {
  corvane_core::ModelId model = corvane_core::ModelId::Hrrr;
  std::string date_yyyymmdd;
  std::uint8_t cycle_utc = 0;
  std::uint16_t forecast_hour = 0;
  corvane_core::SourceId source = corvane_core::SourceId::Nomads;
  DomainSpec domain;
  HrrrWindowedSharedTiming shared_timing;
  std::vector<HrrrWindowedRenderedProduct> products;
  std::vector<HrrrWindowedBlocker> blockers;
  std::uint64_t total_ms = 0;
};

// A batch a Ctrl-C ended once its maps were drawing: its report of the maps written whole before the
// stop (no blockers: what was not drawn was stopped), with the hours they came from.
using WindowedBatchStopped = StoppedAfter<HrrrWindowedBatchReport>;

// The per-hour input list that feeds a product family.
const std::vector<HrrrWindowedHourFetchInfo>& hour_fetches_for(const HrrrWindowedSharedTiming& timing,
                                                               WindowedFamily family);

// The report's input fetch identities (the geometry's and every hour fetch's), one per fetch key
// (first seen wins), in ascending fetch-key order.
std::vector<PublishedFetchIdentity> collect_windowed_input_fetches(const HrrrWindowedBatchReport& report);

// The distinct fetch keys of the product family's hour fetches that contributed to the product and
// carry an identity, in order of first appearance.
std::vector<std::string> windowed_product_input_fetch_keys(const HrrrWindowedRenderedProduct& product,
                                                           const HrrrWindowedSharedTiming& timing);

// The windowed products computed once for all domains. Engines derive their own record from it.
struct PreparedWindowedBatch {
  virtual ~PreparedWindowedBatch() = default;
};

// The windowed products as the hour runner reaches them. Errors are display texts. Every member may
// be called from several threads at once.
class WindowedEngine {
 public:
  virtual ~WindowedEngine() = default;
  virtual std::expected<std::shared_ptr<const PreparedWindowedBatch>, std::string>
  prepare_hrrr_windowed_batch_with_context(const HrrrWindowedBatchRequest& request,
                                           const corvane_models::LatestRun& run) const;
  virtual std::expected<HrrrWindowedBatchReport, std::string>
  run_hrrr_windowed_batch_from_prepared_with_total_start(const HrrrWindowedBatchRequest& request,
                                                         const PreparedWindowedBatch& prepared,
                                                         std::chrono::steady_clock::time_point start) const;
};

// The engine of this build: preparation and rendering of windowed_batch.hpp.
std::shared_ptr<const WindowedEngine> default_windowed_engine();

}  // namespace corvane_products::windowed
