#pragma once
// The windowed lane's two stages. Preparation, once per model run and forecast hour for every
// domain: the grid geometry (the surface bundle, else the bare grid of three 2 m messages), the
// forecast-hour gate of each product, one plan fetching every needed hour's file once, the per-hour
// decodes and the product fields. Rendering, per domain: the batch grid cut to the domain plus a
// margin of cells, projected once, every product drawn into its PNG on bounded threads, and the
// domain's lane report.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/grid.hpp"
#include "models/latest_run.hpp"
#include "products/frame/domain_window.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/runtime/grid_crop.hpp"
#include "products/runtime/plan_load.hpp"
#include "products/windowed/windowed_compute.hpp"
#include "products/windowed/windowed_lane.hpp"
#include "products/windowed/windowed_plan.hpp"
#include "render/request.hpp"

namespace corvane_products::windowed {

// The products of one run and forecast hour, computed once; read-only once made, shared by the
// domains rendered from it.
struct WindowedBatch final : PreparedWindowedBatch {
  corvane_core::LatLonGrid grid;
  HrrrWindowedSharedTiming shared_timing;
  std::optional<GridProjection> native_projection;
  corvane_models::LatestRun run{};
  std::vector<PreparedWindowedProduct> products;  // accepted order
  std::vector<HrrrWindowedBlocker> blockers;      // forecast-hour blockers, then compute blockers
};

// The APCP hours the QPF products still need beyond `fh` when the decode of `fh` holds no message
// of their window length (none for a model outside the fallback gate, or when `fh` failed).
WindowedHourSet apcp_fallback_hours(std::span<const HrrrWindowedProduct> accepted, std::uint16_t fh,
                                    corvane_core::ModelId model, const ApcpDecodeMap& apcp);

// An empty fetcher is the fetch cache's own.
std::expected<WindowedBatch, std::string> prepare_hrrr_windowed_batch(const HrrrWindowedBatchRequest& request,
                                                                      const corvane_models::LatestRun& run,
                                                                      const PlanFetcher& fetcher = {});

// The grid window of the points inside the domain plus `pad` cells (domain_window); none when the
// padded box covers the whole grid.
std::expected<std::optional<GridCropWindow>, DomainOutsideGrid> windowed_domain_window(
    const corvane_core::LatLonGrid& grid, const DomainSpec& domain, std::size_t pad);

// The lead label of a product's left subtitle ("F007-F012", "F012").
std::string windowed_window_label(HrrrWindowedProduct product, const HrrrWindowedProductMetadata& metadata,
                                  std::uint16_t fh);

// The forecast hour a product's map is valid at: the end of its window, which for the fixed
// windows (0-24 h, 24-48 h, 0-48 h) is not the hour the map was asked at.
std::uint16_t windowed_valid_hour(HrrrWindowedProduct product, std::uint16_t fh);

// "corvane_{model}_{date}_{hour}z_f{fh:03}_{domain}_{product}.png", "-" in the model slug as "_".
std::string windowed_output_file_name(corvane_core::ModelId model, std::string_view date_yyyymmdd,
                                      std::uint8_t cycle_hour, std::uint16_t fh, std::string_view domain_slug,
                                      HrrrWindowedProduct product);

// The frame and colour-map refinement of a windowed map for its domain.
void apply_windowed_presentation(corvane_render::MapRenderRequest& request, const DomainSpec& domain);

// A Ctrl-C once the maps are drawing ends it with WindowedBatchStopped.
std::expected<HrrrWindowedBatchReport, std::string> run_hrrr_windowed_batch_from_prepared(
    const HrrrWindowedBatchRequest& request, const WindowedBatch& batch,
    std::chrono::steady_clock::time_point start);

// The engine of the hour runner over these two stages, with an optional fetcher for tests.
std::shared_ptr<const WindowedEngine> make_windowed_engine(PlanFetcher fetcher = {});

}  // namespace corvane_products::windowed
