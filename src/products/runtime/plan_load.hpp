#pragma once
// Loading an execution plan: every distinct model file fetched once (NOMADS whole and at most three
// at a time, other sources all at once by inventory byte ranges), then every surface and pressure
// bundle decoded through the decoded-field cache. Failures stay per key and per bundle; loading
// never fails as a whole. The loaded set is then shared read-only by every domain and lane.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/selector.hpp"
#include "io/cached_fetch.hpp"
#include "io/earth2_selector.hpp"
#include "io/fetch_types.hpp"
#include "io/io_error.hpp"
#include "products/runtime/execution_plan.hpp"
#include "products/runtime/field_records.hpp"
#include "products/runtime/runtime_error.hpp"
#include "products/runtime/surface_decode.hpp"

namespace corvane_products {

// The length and SHA-256 of a whole fetched file.
struct WholeFileFacts {
  std::uint64_t len = 0;
  std::string sha256;
  friend bool operator==(const WholeFileFacts&, const WholeFileFacts&) = default;
};

// One fetched model file with the request that was sent. The decoders read `bytes()`, the image
// held by the fetch result (not duplicated).
struct FetchedModelFile {
  corvane_io::FetchRequest request;
  corvane_io::CachedFetchResult fetched;
  // Set when `bytes()` holds only the messages kept from the file (PlanLoadOptions::kept_fields):
  // what the whole file was, for the reports that name it.
  std::optional<WholeFileFacts> whole_file;

  std::span<const std::uint8_t> bytes() const { return fetched.result.bytes; }
  // The digest of the fetched file as the fetch cache took it (of the whole file when only some of
  // its messages are held); empty when the cache did not take it (cache off, archive sources).
  std::string_view source_sha256() const { return whole_file ? whole_file->sha256 : fetched.bytes_sha256; }
};

// The way a load reaches the fetch cache: fetch_bytes_with_cache by default; tests inject their own.
using PlanFetcher = std::function<std::expected<corvane_io::CachedFetchResult, corvane_io::IoError>(
    const corvane_io::FetchRequest& request, const std::filesystem::path& cache_root, bool use_cache)>;

// fetch_bytes_with_cache with a default download context.
PlanFetcher default_plan_fetcher();

struct PlanLoadOptions {
  std::filesystem::path cache_root;
  bool use_cache = true;
  std::optional<corvane_io::earth2_archive::Earth2EnsembleSelector> earth2_ensemble;
  PlanFetcher fetcher;  // empty: default_plan_fetcher()
  // By fetched product, the fields a lane reads from a file that nothing else of the plan decodes:
  // such a file keeps only the messages holding them (kept_messages) once it has arrived, and the
  // rest of its image is let go before anything is decoded.
  std::map<std::string, std::vector<corvane_core::FieldSelector>> kept_fields;
  // LaneSettings::pressure_optional_fields: the optional pressure volumes are fetched and decoded.
  bool pressure_optional_fields = true;
};

struct FetchedBundleBytes {
  BundleFetchKey key;
  std::uint64_t fetch_ms = 0;
  FetchedModelFile file;
};

struct LoadedBundleSet {
  ExecutionPlan plan;
  CycleSpec cycle;
  SourceId source = SourceId::Aws;
  ModelId model = ModelId::Hrrr;
  std::uint16_t forecast_hour = 0;
  std::map<BundleFetchKey, FetchedBundleBytes> fetched;
  std::map<BundleFetchKey, std::string> fetch_failures;
  std::map<CanonicalBundleId, CachedDecode<SurfaceFields>> surface;
  std::map<CanonicalBundleId, CachedDecode<PressureFields>> pressure;
  std::map<CanonicalBundleId, std::string> bundle_failures;
  std::uint64_t fetch_ms_total = 0;
  std::uint64_t surface_decode_ms_total = 0;
  std::uint64_t pressure_decode_ms_total = 0;

  const FetchedBundleBytes* fetched_for(const PlannedBundle& bundle) const;
  std::optional<std::string> bundle_failure(const CanonicalBundleId& id) const;

  struct SurfacePressurePair {
    const PlannedBundle* surface_bundle;
    const CachedDecode<SurfaceFields>* surface;
    const PlannedBundle* pressure_bundle;
    const CachedDecode<PressureFields>* pressure;
  };
  // The first surface and pressure bundles of the set's own forecast hour with their decodes, or
  // one message per kind joined with "; " (one for both, "surface and pressure bundles failed: {}",
  // when both are read from one file whose fetch failed).
  std::expected<SurfacePressurePair, std::string> require_surface_pressure_pair() const;
};

// The request patterns of one key: none for NOMADS or when a bundle needs the whole file, else the
// table patterns of each bundle followed by its aliases' patterns, first occurrences kept.
std::vector<std::string> plan_fetch_patterns(std::span<const PlannedBundle> bundles,
                                             const BundleFetchKey& key, bool pressure_optional_fields = true);

std::expected<FetchedBundleBytes, RuntimeError> fetch_one(
    std::span<const PlannedBundle> bundles, const BundleFetchKey& key,
    const std::filesystem::path& cache_root, bool use_cache,
    const std::optional<corvane_io::earth2_archive::Earth2EnsembleSelector>& ensemble,
    const PlanFetcher& fetcher, bool pressure_optional_fields = true);

// The fields whose messages the key's file may be cut down to: the options' kept_fields of its
// product when every bundle of the key reads it by selector (native bundles of a family that is
// not a whole-file route) and the model's files are plain GRIB2 whose fields are read as they are;
// else none (the file is kept whole).
std::optional<std::span<const corvane_core::FieldSelector>> kept_fields_for_key(
    std::span<const PlannedBundle> bundles, const BundleFetchKey& key, const PlanLoadOptions& options);

// Cuts a fetched file down to the messages holding the fields (kept_messages), recording the
// whole file's length and digest first; a file that has to stay whole is left as it is.
void keep_only_messages(FetchedModelFile& file, std::span<const corvane_core::FieldSelector> fields);

// Never returns the error alternative; kept for callers that handle it all the same.
std::expected<LoadedBundleSet, RuntimeError> fetch_execution_plan(ExecutionPlan plan,
                                                                  const PlanLoadOptions& options);
std::expected<LoadedBundleSet, RuntimeError> decode_loaded_execution_plan(LoadedBundleSet set,
                                                                          const PlanLoadOptions& options);
std::expected<LoadedBundleSet, RuntimeError> load_execution_plan(ExecutionPlan plan,
                                                                 const PlanLoadOptions& options);

// Whole milliseconds between two monotonic readings, 0 when the second is earlier.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point end);

}  // namespace corvane_products
