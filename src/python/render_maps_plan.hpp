#pragma once
// Normalisation of a render-maps request into the plan the run step executes: every default
// filled, the domains resolved, the option words parsed, the products routed into lanes and the
// forecast hour settled. Reads two environment variables and, for AIFS from the archive without a
// forecast hour, lists archive folders; writes nothing and makes no network request.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/requests.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "io/earth2_selector.hpp"
#include "products/places/domains.hpp"
#include "products/hour/non_ecape.hpp"
#include "products/places/places.hpp"
#include "python/errors.hpp"
#include "python/render_maps_routing.hpp"

namespace corvane_python {

using corvane_io::earth2_archive::Earth2EnsembleSelector;
using corvane_io::earth2_archive::Earth2EnsembleStat;

using corvane_products::derived::DerivedSourceMode;
using corvane_products::non_ecape::NonEcapeMultiDomainRequest;

// Largest canvas side a request may ask for (a larger one would need gigabytes per image).
inline constexpr std::uint32_t kMaxCanvasSide = 16384;

// The hour runner's request (handed to it as the base object) followed by what only the heavy
// derived batches use.
struct RenderMapsPlan : NonEcapeMultiDomainRequest {
  std::vector<std::string> heavy_derived_recipe_slugs;
  std::uint8_t place_label_density = 2;  // 0 none, 1 major, 2 major and aux, 3 dense
};

// The archive's default forecast hour for a run: the earliest lead of the latest matching run, none
// when no run is found, or the archive error's display text.
using ArchiveForecastHour = std::function<std::expected<std::optional<std::uint16_t>, std::string>(
    corvane_core::ModelId, const std::string& date_yyyymmdd, std::optional<std::uint8_t> cycle_utc)>;
// The built-in lookup over CORVANE_EARTH2_ARCHIVE.
ArchiveForecastHour builtin_archive_forecast_hour();

struct NormalizeOptions {
  const RoutingCatalogue* catalogue = &builtin_routing_catalogue();
  ArchiveForecastHour archive_forecast_hour = builtin_archive_forecast_hour();
};

// The cache root every entry shares: `CORVANE_CACHE_DIR` when set and not empty, else
// "corvane_outputs/cache" (read on every call).
std::filesystem::path default_render_maps_cache_dir();

// Statistic names: normalised, then "mean", "std"/"stdev"/"standard_deviation", "min", "max",
// "p10", "p50"/"median", "p90"; ValueError "unknown Earth2 ensemble stat '{}'" otherwise.
PyResult<Earth2EnsembleStat> parse_earth2_stat(std::string_view text);

// The member or statistic selector of an AIFS request, none without `ensemble`; ValueError for
// another model, for non-direct products and for an incomplete or unknown selector.
PyResult<std::optional<Earth2EnsembleSelector>> parse_render_maps_ensemble_selector(
    corvane_core::ModelId model, const RenderMapsRequestJson& request, const RoutedRenderProducts& routed);

// The request's forecast hour; without one, AIFS from the archive asks the archive (RuntimeError
// with its display text when that fails; 0 when it finds no run) and everything else gets 0.
PyResult<std::uint16_t> resolve_render_maps_forecast_hour(corvane_core::ModelId model,
                                                          corvane_core::SourceId source,
                                                          const std::string& date_yyyymmdd,
                                                          const RenderMapsRequestJson& request,
                                                          const ArchiveForecastHour& archive);

// The whole normalisation; stops at the first refusal (ValueError, or RuntimeError from the archive).
PyResult<RenderMapsPlan> normalize_render_maps_request(RenderMapsRequestJson request,
                                                       const NormalizeOptions& options = {});

}  // namespace corvane_python
