#pragma once
// Fetches outside an execution plan: one model file of a bundle family through the fetch cache
// with the family's inventory lines, the fetch facts reports show for it, the run of a surface and
// pressure pair, and a model's surface grid fetched and decoded in one call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/grid.hpp"
#include "core/ids.hpp"
#include "core/selector.hpp"
#include "products/runtime/plan_load.hpp"
#include "products/runtime/runtime_error.hpp"
#include "products/runtime/surface_decode.hpp"

namespace corvane_products {

enum class FamilyKind : std::uint8_t { Surface, Pressure, Native };
std::string_view to_text(FamilyKind kind);  // "surface", "pressure", "native"

struct PlannedFamily {
  std::string product;
  CanonicalBundleDescriptor bundle = CanonicalBundleDescriptor::SurfaceAnalysis;
  FamilyKind family = FamilyKind::Surface;
};

// Fetch facts of one fetched file; JSON in the key order of to_json.
struct FetchRuntimeInfo {
  std::string planned_product;
  std::string resolved_native_product;
  std::string fetched_product;
  std::string resolved_url;
  CanonicalBundleDescriptor planned_bundle = CanonicalBundleDescriptor::SurfaceAnalysis;
  FamilyKind planned_family = FamilyKind::Surface;
  SourceId requested_source = SourceId::Aws;
  SourceId resolved_source = SourceId::Aws;

  friend bool operator==(const FetchRuntimeInfo&, const FetchRuntimeInfo&) = default;
};
nlohmann::ordered_json to_json(const FetchRuntimeInfo& info);

struct SharedTiming {
  std::uint64_t fetch_surface_ms = 0;
  std::uint64_t fetch_pressure_ms = 0;
  std::uint64_t decode_surface_ms = 0;
  std::uint64_t decode_pressure_ms = 0;
  FetchRuntimeInfo surface_fetch;
  FetchRuntimeInfo pressure_fetch;
  bool fetch_surface_cache_hit = false;
  bool fetch_pressure_cache_hit = false;
  bool decode_surface_cache_hit = false;
  bool decode_pressure_cache_hit = false;
};
nlohmann::ordered_json to_json(const SharedTiming& timing);

FetchRuntimeInfo runtime_info(const FetchedModelFile& file, const PlannedFamily& planned);

// Refuses a forecast hour the run request refuses before anything is fetched. An empty fetcher
// uses the fetch cache with a default download context.
std::expected<FetchedModelFile, RuntimeError> fetch_family_file_with_patterns(
    ModelId model, const CycleSpec& cycle, std::uint16_t forecast_hour,
    std::optional<SourceId> source_override, std::string product, std::vector<std::string> patterns,
    const std::filesystem::path& cache_root, bool use_cache, const PlanFetcher& fetcher = {});
std::expected<FetchedModelFile, RuntimeError> fetch_family_file(
    ModelId model, const CycleSpec& cycle, std::uint16_t forecast_hour,
    std::optional<SourceId> source_override, const PlannedFamily& planned,
    const std::filesystem::path& cache_root, bool use_cache, const PlanFetcher& fetcher = {},
    bool pressure_optional_fields = true);

struct ResolvedRun {
  CycleSpec cycle;
  SourceId source = SourceId::Aws;
  ModelId model = ModelId::Hrrr;
  friend bool operator==(const ResolvedRun&, const ResolvedRun&) = default;
};

struct SurfaceGeometry {
  PlannedFamily planned;
  corvane_core::LatLonGrid grid;
  std::uint64_t fetch_ms = 0;
  std::uint64_t decode_ms = 0;
  ResolvedRun run;
  FetchedModelFile fetched;
  CachedDecode<SurfaceFields> decoded;
  ModelId model = ModelId::Hrrr;
};

std::expected<SurfaceGeometry, RuntimeError> load_surface_geometry_from_latest(
    const ResolvedRun& run, std::uint16_t forecast_hour, std::optional<std::string> product,
    const std::filesystem::path& cache_root, bool use_cache, const PlanFetcher& fetcher = {});

// With a cycle: that cycle, nothing probed. Without: the newest run with both products.
std::expected<ResolvedRun, RuntimeError> resolve_thermo_pair_run(ModelId model, std::string date,
                                                                 bool cycle_given, std::uint8_t cycle_hour,
                                                                 std::uint16_t forecast_hour, SourceId source,
                                                                 std::optional<std::string> surface_product,
                                                                 std::optional<std::string> pressure_product);

}  // namespace corvane_products
