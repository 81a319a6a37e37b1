#pragma once
// The built-in catalogue of the 23 models: descriptions, default file families, cycle hours,
// sources in priority order, forecast hours per cycle, supported field selectors and the file
// family of each canonical bundle. Static data plus pure functions; nothing is read from disk
// or network.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/selector.hpp"
#include "models/model_error.hpp"

namespace corvane_models {

using corvane_core::ModelId;
using corvane_core::SourceId;

enum class RuntimeFamily : std::uint8_t { Grib2Forecast, LocalNetcdfForecast, WrfNetcdfArchive };
enum class EnsembleMode : std::uint8_t { Deterministic, MemberGribFiles, MemberDimensionNetcdf };

// "grib2_forecast", "local_netcdf_forecast", "wrf_netcdf_archive".
std::string_view runtime_family_text(RuntimeFamily family);
// "deterministic", "member_grib_files", "member_dimension_netcdf".
std::string_view ensemble_mode_text(EnsembleMode mode);

struct SourceCatalogEntry {
  SourceId id;
  std::uint8_t priority;                       // 1 = tried first
  bool idx_available;                          // a .idx inventory sits next to every GRIB2 file
  std::optional<std::uint32_t> max_age_hours;  // recent-run window of operational feeds
  std::string_view notes;
};

// A stretch of forecast hours: first, first + step, ... up to and including last.
struct HourStretch {
  std::uint16_t first;
  std::uint16_t last;
  std::uint16_t step;
};
// The hours of the cycles whose bit is set in `cycles` (bit h for cycle hour h; kEveryCycle: any
// cycle hour), or, when `modulus` is set, of the cycle hours it divides.
struct HourRule {
  std::uint32_t cycles;
  std::span<const HourStretch> stretches;
  std::uint8_t modulus = 0;

  bool holds(std::uint8_t cycle_hour) const;
};
inline constexpr std::uint32_t kEveryCycle = 0xFFFFFFFFu;

// Which fields a model's files can supply, beyond what every model offers.
struct ModelCapabilities {
  std::uint8_t products;    // bit k: FieldProduct::Kind k is offered (bit 0: plain fields)
  bool isobaric;            // fields on pressure levels
  bool categorical_precip;  // categorical rain, freezing rain, ice pellets, snow
  bool reflectivity;        // composite and 1 km reflectivity
  bool updraft_helicity;    // 2-5 km updraft helicity
  bool hrrr_native;         // smoke, hybrid levels, simulated infrared
  bool land_sea_mask;
};

// The file family holding each bundle kind.
struct BundleProducts {
  std::string_view surface;
  std::string_view pressure;
  std::string_view native;
};

// One rule of a model's product words: any of `tokens` (whole normalised request token) selects
// `word` (a file-name word, file family, stream or analysis field, depending on the model).
// Empty for models that scan segments instead.
struct ProductWordRule {
  std::span<const std::string_view> tokens;
  std::string_view word;
};

struct PlotRecipeField;
using UrlFunction = std::expected<std::string, ModelError> (*)(SourceId source,
                                                               const corvane_core::ModelRunRequest& request,
                                                               std::string_view token);
// The file family a recipe's fields are fetched from.
using PlanProductFunction = std::string_view (*)(const std::vector<const PlotRecipeField*>& fields);

// Everything the system knows about one model; adding a model means adding one entry.
struct ModelCatalogEntry {
  ModelId id;
  std::string_view description;
  std::string_view default_product;  // file family fetched when a request names none
  std::span<const std::uint8_t> cycle_hours_utc;
  std::uint16_t max_forecast_hour;
  std::span<const SourceCatalogEntry> sources;  // stored in priority order
  RuntimeFamily runtime_family;
  EnsembleMode ensemble_mode;
  std::span<const HourRule> schedule;  // the first rule holding the cycle hour applies
  ModelCapabilities capabilities;
  BundleProducts bundles;
  std::span<const ProductWordRule> product_words;
  UrlFunction url;                   // data URL for one source (the normalised product token given)
  PlanProductFunction plan_product;  // file family of a recipe's fields
  bool whole_file_plans = false;     // recipes fetch whole files (no inventory to cut by)
};

// MODEL_CATALOG: every entry in ModelId order.
std::span<const ModelCatalogEntry> model_catalog();
// Total over the 23 models.
const ModelCatalogEntry& model_catalog_entry(ModelId model);

// The source's priority in the model's entry, 255 when the model does not list it.
std::uint8_t source_priority_rank(ModelId model, SourceId source);

// Stable sort by source priority rank: equal ranks keep their order, unlisted sources go last.
template <typename T, typename SourceOf>
void sort_by_source_priority(ModelId model, std::vector<T>& items, SourceOf source_of) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    return source_priority_rank(model, source_of(a)) < source_priority_rank(model, source_of(b));
  });
}
inline void sort_sources_by_priority(ModelId model, std::vector<SourceId>& sources) {
  sort_by_source_priority(model, sources, [](SourceId s) { return s; });
}

// Ascending forecast hours a cycle of the model publishes (possibly empty). The cycle hour is
// not compared with cycle_hours_utc.
std::vector<std::uint16_t> supported_forecast_hours(ModelId model, std::uint8_t cycle_hour);

// Whether the model's files can supply the field.
bool selector_supported_for_model(const corvane_core::FieldSelector& selector, ModelId model);

// The file family holding a bundle kind of the model.
std::string_view default_canonical_bundle_product(ModelId model,
                                                  corvane_core::CanonicalBundleDescriptor descriptor);

}  // namespace corvane_models
