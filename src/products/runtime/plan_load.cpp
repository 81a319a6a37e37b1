/*
 * Carries an execution plan from file fetches to decoded surface and pressure fields. The fetch
 * stage gets each distinct file once, several at a time, and records bytes or an error text under
 * the file's key; the decode stage then walks the planned bundles in order and looks their file up
 * by that key. Both stages fill one LoadedBundleSet, and a failed file or bundle is recorded there
 * while the others carry on. The decode stage needs the fetch stage's results, and
 * load_execution_plan runs the two in that order. The lookups at the end read the finished set and
 * word its failures.
 */
#include "products/runtime/plan_load.hpp"

#include <exception>
#include <unordered_set>

#include <fmt/format.h>

#include "core/elapsed.hpp"
#include "core/thread_wave.hpp"
#include "core/path_nul.hpp"
#include "io/fetch.hpp"
#include "io/fetch_cache.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/publication/sha256_lanes.hpp"
#include "products/runtime/fetch_patterns.hpp"
#include "products/runtime/hash_ahead.hpp"
#include "products/runtime/kept_messages.hpp"
#include "products/runtime/pressure_decode.hpp"

namespace corvane_products {
namespace fs = std::filesystem;
namespace {

// Upper limit of simultaneous fetches for a NOMADS plan: 7 files go out as groups of 3, 3 and 1,
// and a group starts only when the one before it has finished.
constexpr std::size_t kNomadsWave = 3;
constexpr std::string_view kWholeFileFamilyPrefix = "thermo-native:";
constexpr std::string_view kWorkerPanicked = "planner fetch worker panicked";

using FetchOutcome = std::expected<FetchedBundleBytes, RuntimeError>;

// These sources go through the archive decoders; their files are neither hashed ahead nor cut down
// to single messages.
bool is_archive_source(SourceId source) {
  return source == SourceId::AifsInference || source == SourceId::Earth2Archive;
}

// Runs one key's fetch, turning anything thrown into the worker failure text. A file read only for
// known fields is cut down to their messages here, on the fetch's own thread, so no more than the
// files in flight are ever held whole.
FetchOutcome guarded_fetch(std::span<const PlannedBundle> bundles, const BundleFetchKey& key,
                           const PlanLoadOptions& options, const PlanFetcher& fetcher,
                           const corvane_io::cache::FetchDigestAhead* ahead = nullptr) {
  // Whatever is thrown here becomes an ordinary failed outcome, so one bad file ends up among the
  // failures of its key and the other fetches go on. The text of the exception itself is not kept.
  try {
    // Named so that it lives through fetch_one; an unnamed temporary would be destroyed before the
    // fetch starts. The pointer is null for a single-file plan or when no digest was computed for
    // the key.
    const corvane_io::cache::ScopedFetchDigestAhead digest_ahead(ahead);
    auto fetched =
        fetch_one(bundles, key, options.cache_root, options.use_cache, options.earth2_ensemble, fetcher,
                  options.pressure_optional_fields);
    if (fetched) {
      if (const auto fields = kept_fields_for_key(bundles, key, options)) keep_only_messages(fetched->file, *fields);
    }
    return fetched;
  } catch (...) {
    return std::unexpected(RuntimeError::text(std::string(kWorkerPanicked)));
  }
}

std::string planner_missed(const CanonicalBundleId& id) {
  return fmt::format("planner missed fetch for bundle {}", id.display());
}

// The archive reader in force, or the reason there is none.
std::expected<void, RuntimeError> archive_reader_ready() {
  // An empty decode function means that no reader has been installed.
  if (archive_reader().decode_pressure) return {};
  return std::unexpected(RuntimeError::text("earth2 archive reader is not available in this build"));
}

void decode_surface_bundle(LoadedBundleSet& set, const PlannedBundle& bundle,
                           const FetchedBundleBytes& fetched, const PlanLoadOptions& options) {
  // The request that fetched the file also names its decoded cache entry, with the last argument
  // keeping surface and pressure results apart.
  const fs::path path = decode_cache_path(options.cache_root, fetched.file.request, "surface");
  const auto start = std::chrono::steady_clock::now();
  std::expected<CachedDecode<SurfaceFields>, RuntimeError> decoded;
  const auto source = fetched.file.request.source_override;
  // Without a source override the file takes the ordinary decoder, as do sources other than the
  // archives. That branch also passes the digest of the source file, while the archive branch
  // passes the file's path.
  if (source && is_archive_source(*source)) {
    decoded = load_or_decode_surface_archive(path, fetched.file.bytes(), options.use_cache,
                                             fetched.file.fetched.bytes_path);
  } else {
    decoded = load_or_decode_surface(path, fetched.file.bytes(), options.use_cache, fetched.file.source_sha256());
  }
  // The time is added before the result is looked at, so failed decodes count too.
  set.surface_decode_ms_total += elapsed_ms(start, std::chrono::steady_clock::now());
  if (decoded) {
    set.surface.insert_or_assign(bundle.id, std::move(*decoded));
  } else {
    set.bundle_failures.insert_or_assign(bundle.id, decoded.error().message());
  }
}

void decode_pressure_bundle(LoadedBundleSet& set, const PlannedBundle& bundle,
                            const FetchedBundleBytes& fetched, const PlanLoadOptions& options) {
  const fs::path path = decode_cache_path(options.cache_root, fetched.file.request, "pressure");
  const auto start = std::chrono::steady_clock::now();
  std::expected<CachedDecode<PressureFields>, RuntimeError> decoded;
  const auto source = fetched.file.request.source_override;
  // Tested ahead of the archive decode so that a missing reader is reported under its own text as
  // this bundle's failure.
  if (source && is_archive_source(*source) && !archive_reader_ready()) {
    decoded = std::unexpected(archive_reader_ready().error());
  } else if (source && is_archive_source(*source)) {
    decoded = load_or_decode_pressure_archive(path, fetched.file.bytes(), fetched.file.fetched.bytes_path,
                                              options.use_cache);
  } else {
    decoded = load_or_decode_pressure_with_shape(path, fetched.file.bytes(), options.use_cache,
                                                 options.pressure_optional_fields, fetched.file.source_sha256());
  }
  set.pressure_decode_ms_total += elapsed_ms(start, std::chrono::steady_clock::now());
  if (!decoded) {
    set.bundle_failures.insert_or_assign(bundle.id, decoded.error().message());
    return;
  }
  // Checked against the first surface bundle of the same hour, when that one decoded.
  for (const auto& other : set.plan.bundles) {
    // The surface fields are found only if their bundle was decoded earlier, so it has to stand
    // before the pressure bundle in the plan for the shape check to run. The search ends at the
    // first surface bundle of the hour even if that one failed; a later one is not tried.
    if (other.id.descriptor != CanonicalBundleDescriptor::SurfaceAnalysis ||
        other.id.forecast_hour != bundle.id.forecast_hour) {
      continue;
    }
    if (auto it = set.surface.find(other.id); it != set.surface.end()) {
      auto valid = validate_pressure_decode_against_surface(decoded->value, decoded->shape,
                                                            it->second.value.nx, it->second.value.ny);
      if (!valid) {
        // A volume that does not fit the surface grid is recorded as a failure and not stored, so
        // a bundle never has both fields and a failure text.
        set.bundle_failures.insert_or_assign(bundle.id, valid.error().message());
        return;
      }
    }
    break;
  }
  set.pressure.insert_or_assign(bundle.id, std::move(*decoded));
}

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point end) {
  return corvane_core::ms_since(start, end);
}

PlanFetcher default_plan_fetcher() {
  // The context is made inside the call, on the thread that fetches, and the lambda captures
  // nothing, so copies of it can outlive this function.
  return [](const corvane_io::FetchRequest& request, const fs::path& cache_root, bool use_cache) {
    const auto context = corvane_io::FetchContext::make_default();
    return corvane_io::fetch_bytes_with_cache(context, request, cache_root, use_cache);
  };
}

// Merges the patterns of all bundles that share one file, in the order first met and without
// duplicates: {a, b} and {b, c} give {a, b, c}. An empty result means that the fetch is not
// narrowed by pattern.
std::vector<std::string> plan_fetch_patterns(std::span<const PlannedBundle> bundles,
                                             const BundleFetchKey& key, bool pressure_optional_fields) {
  if (key.source == SourceId::Nomads) return {};
  std::vector<std::string> gathered;
  std::unordered_set<std::string> held;
  for (const auto& bundle : bundles) {
    if (bundle.fetch_key() != key) continue;
    for (const auto& alias : bundle.aliases) {
      // One whole-file alias empties the list for the entire key, whatever patterns were gathered
      // before, because the single download has to serve all bundles on that key.
      if (alias.variable_patterns.empty() && alias.family &&
          alias.family->starts_with(kWholeFileFamilyPrefix))
        return {};
    }
    std::vector<std::string> own =
        bundle_fetch_variable_patterns(bundle.id.model, bundle.id.descriptor, bundle.fetch_product,
                                       pressure_optional_fields);
    // Starts with the bundle's standard patterns so that an alias repeating one of them adds
    // nothing.
    std::unordered_set<std::string> own_set(own.begin(), own.end());
    for (const auto& alias : bundle.aliases) {
      for (const auto& pattern : alias.variable_patterns) {
        if (own_set.insert(pattern).second) own.push_back(pattern);
      }
    }
    // A bundle without patterns cannot say which part it needs, so the result must not be narrowed
    // to what its neighbours ask for.
    if (own.empty()) return {};
    for (auto& pattern : own) {
      if (held.insert(pattern).second) gathered.push_back(std::move(pattern));
    }
  }
  return gathered;
}

namespace {

// The request by which a key's file is fetched and cached.
std::expected<corvane_io::FetchRequest, RuntimeError> fetch_request_for(
    std::span<const PlannedBundle> bundles, const BundleFetchKey& key,
    const std::optional<corvane_io::earth2_archive::Earth2EnsembleSelector>& ensemble,
    bool pressure_optional_fields) {
  // Used both by the fetch and by the hashing ahead of it. Both have to build the same request,
  // since the cache path is derived from it and a differing request could lead to a different
  // image.
  auto patterns = plan_fetch_patterns(bundles, key, pressure_optional_fields);
  auto run = corvane_core::ModelRunRequest::create(key.model, key.cycle, key.forecast_hour, key.product);
  if (!run) return std::unexpected(RuntimeError::core(run.error()));
  return corvane_io::FetchRequest{std::move(*run), key.source, std::move(patterns), ensemble};
}

}  // namespace

std::expected<FetchedBundleBytes, RuntimeError> fetch_one(
    std::span<const PlannedBundle> bundles, const BundleFetchKey& key, const fs::path& cache_root,
    bool use_cache, const std::optional<corvane_io::earth2_archive::Earth2EnsembleSelector>& ensemble,
    const PlanFetcher& fetcher, bool pressure_optional_fields) {
  // A key that makes no valid run request fails here, before the clock starts and before the
  // fetcher is called.
  auto request = fetch_request_for(bundles, key, ensemble, pressure_optional_fields);
  if (!request) return std::unexpected(std::move(request.error()));
  const auto start = std::chrono::steady_clock::now();
  // An empty fetcher is allowed and falls back to the default one, so fetch_one can be called
  // without a plan.
  auto fetched = fetcher ? fetcher(*request, cache_root, use_cache)
                         : default_plan_fetcher()(*request, cache_root, use_cache);
  const std::uint64_t ms = elapsed_ms(start, std::chrono::steady_clock::now());
  if (!fetched) return std::unexpected(RuntimeError::text(fetched.error().message()));
  // The request moves along with the bytes because the decode stage still needs its source
  // override and derives the decoded cache path from it.
  return FetchedBundleBytes{key, ms, FetchedModelFile{std::move(*request), std::move(*fetched)}};
}

// Decides whether a file may be cut down to single messages; no value means that it stays whole.
// The returned span views the list inside the options, so the options must outlive it.
std::optional<std::span<const corvane_core::FieldSelector>> kept_fields_for_key(
    std::span<const PlannedBundle> bundles, const BundleFetchKey& key, const PlanLoadOptions& options) {
  const auto wanted = options.kept_fields.find(key.product);
  if (wanted == options.kept_fields.end() || wanted->second.empty()) return std::nullopt;
  // NBM winds are derived from speed and direction messages, and the archive sources and the WRF
  // history files are no GRIB2 images.
  if (key.model == ModelId::Nbm || key.model == ModelId::Aifs || key.model == ModelId::WrfGdex ||
      is_archive_source(key.source))
    return std::nullopt;
  bool any = false;
  for (const auto& bundle : bundles) {
    if (bundle.fetch_key() != key) continue;
    any = true;
    // Surface and pressure decodes read the fetched bytes themselves and may need fields outside
    // the kept list, so one such bundle or alias on the key keeps the file whole.
    if (bundle.id.descriptor != CanonicalBundleDescriptor::NativeAnalysis) return std::nullopt;
    for (const auto& alias : bundle.aliases) {
      if (alias.bundle != CanonicalBundleDescriptor::NativeAnalysis ||
          (alias.family && alias.family->starts_with(kWholeFileFamilyPrefix)))
        return std::nullopt;
    }
  }
  // With no bundle on this key, nothing has shown that cutting is allowed.
  if (!any) return std::nullopt;
  return std::span<const corvane_core::FieldSelector>(wanted->second);
}

void keep_only_messages(FetchedModelFile& file, std::span<const corvane_core::FieldSelector> fields) {
  std::vector<std::uint8_t>& bytes = file.fetched.result.bytes;
  auto kept = kept_messages(bytes, fields);
  // Nothing has been changed up to here, so a file that has to stay whole also keeps its stored
  // digest.
  if (!kept) return;
  // The digest the fetch cache took of the image, else taken here.
  std::string digest = file.fetched.bytes_sha256.empty() ? corvane_io::cache::sha256_hex(bytes)
                                                         : std::move(file.fetched.bytes_sha256);
  file.fetched.bytes_sha256.clear();  // it no longer describes the bytes held
  // Size and digest of the full image must be recorded before the next statement replaces the
  // bytes; afterwards neither could be worked out from what is held.
  file.whole_file = WholeFileFacts{bytes.size(), std::move(digest)};
  bytes = std::move(*kept);
}

namespace {

// The cached images of the plan's keys hashed side by side before the fetches check them (each
// fetch then takes its image's digest from here while the image is unchanged). Only worth it where the
// lanes beat libcrypto one image at a time, with more than one image to hash.
std::vector<std::optional<corvane_io::cache::FetchDigestAhead>> hash_cached_images_ahead(
    std::span<const PlannedBundle> bundles, std::span<const BundleFetchKey> keys,
    const PlanLoadOptions& options) {
  // One slot per key in the same order, since the caller matches digests to keys by index. A key
  // that is skipped keeps an empty path.
  std::vector<std::filesystem::path> images(keys.size());
  if (!options.use_cache || keys.size() < 2 || sha256_lane_kernel() == Sha256LaneKernel::Libcrypto ||
      corvane_core::contains_nul(options.cache_root.native()))
    return std::vector<std::optional<corvane_io::cache::FetchDigestAhead>>(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (is_archive_source(keys[i].source)) continue;
    auto request =
        fetch_request_for(bundles, keys[i], options.earth2_ensemble, options.pressure_optional_fields);
    // A request that cannot be built is passed over silently here; the fetch builds it again and
    // reports the error.
    if (request) images[i] = corvane_io::cache::fetch_cache_paths(options.cache_root, *request).first;
  }
  return prehash_fetch_images(images);
}

}  // namespace

std::expected<LoadedBundleSet, RuntimeError> fetch_execution_plan(ExecutionPlan plan,
                                                                  const PlanLoadOptions& options) {
  LoadedBundleSet set;
  // These values are copied out before the plan is moved into the set on the last of these steps.
  set.cycle = plan.cycle;
  set.source = plan.source;
  set.model = plan.model;
  set.forecast_hour = plan.forecast_hour;
  set.plan = std::move(plan);
  const PlanFetcher fetcher = options.fetcher ? options.fetcher : default_plan_fetcher();
  // Views the plan now owned by the set, not the parameter, which has been moved from. The bundle
  // list must not change while fetches run.
  const std::span<const PlannedBundle> bundles(set.plan.bundles);
  const auto keys = set.plan.fetch_keys();
  const std::size_t n = keys.size();
  // One slot per key, sized in advance: each thread writes only its own element and the vector
  // never grows, so no lock is needed. An empty slot means that no outcome was stored.
  std::vector<std::optional<FetchOutcome>> outcomes(n);

  // A single file is fetched on the calling thread with no digest ahead, and a plan without files
  // skips both branches and yields an empty set.
  if (n == 1) {
    outcomes[0] = guarded_fetch(bundles, keys[0], options, fetcher);
  } else if (n >= 2) {
    const auto ahead = hash_cached_images_ahead(bundles, keys, options);
    const auto ahead_of = [&](std::size_t i) { return ahead[i] ? &*ahead[i] : nullptr; };
    // For other sources the limit equals the number of files, so the loop below runs once and
    // starts them all together.
    const std::size_t cap = set.plan.source == SourceId::Nomads ? std::min(n, kNomadsWave) : n;
    for (std::size_t first = 0; first < n; first += cap) {
      const std::size_t last = std::min(n, first + cap);
      corvane_core::ThreadWave wave;
      for (std::size_t i = first; i < last; ++i) {
        // The index is captured by value because the loop moves on while the thread runs. The rest
        // is captured by reference, which holds because the wave is waited for before those
        // objects go away.
        const auto fetch = [&, i] {
          outcomes[i] = guarded_fetch(bundles, keys[i], options, fetcher, ahead_of(i));
        };
        // No thread to be had: the key is fetched here instead.
        if (!wave.start(fetch)) fetch();
      }
      // Holds back the next group until this one is done, and makes the slots of this group
      // complete before they are read.
      wave.wait();
    }
  }

  // Results are merged on the calling thread after the waves, in key order, so the maps of the set
  // are not touched by several threads.
  for (std::size_t i = 0; i < n; ++i) {
    auto& outcome = outcomes[i];
    if (!outcome) outcome = std::unexpected(RuntimeError::text(std::string(kWorkerPanicked)));
    if (*outcome) {
      // Sums the time of each fetch, not the time that passed: three fetches of 400 ms side by
      // side add 1200 ms.
      set.fetch_ms_total += (*outcome)->fetch_ms;
      set.fetched.insert_or_assign(keys[i], std::move(**outcome));
    } else {
      set.fetch_failures.insert_or_assign(keys[i], outcome->error().message());
    }
  }
  return set;
}

std::expected<LoadedBundleSet, RuntimeError> decode_loaded_execution_plan(LoadedBundleSet set,
                                                                          const PlanLoadOptions& options) {
  // Earlier decode results are dropped but the fetched files stay, so the same set can be decoded
  // again without old fields, failures or times mixing in.
  set.surface.clear();
  set.pressure.clear();
  set.bundle_failures.clear();
  set.surface_decode_ms_total = 0;
  set.pressure_decode_ms_total = 0;
  for (const auto& bundle : set.plan.bundles) {
    const auto key = bundle.fetch_key();
    const auto fetched = set.fetched.find(key);
    if (fetched == set.fetched.end()) {
      // A file shared by several bundles puts its fetch error on each of them. The planner text is
      // used only when the key has neither bytes nor an error.
      const auto failure = set.fetch_failures.find(key);
      set.bundle_failures.insert_or_assign(
          bundle.id, failure != set.fetch_failures.end() ? failure->second : planner_missed(bundle.id));
      continue;
    }
    switch (bundle.id.descriptor) {
      case CanonicalBundleDescriptor::SurfaceAnalysis:
        decode_surface_bundle(set, bundle, fetched->second, options);
        break;
      case CanonicalBundleDescriptor::PressureAnalysis:
        decode_pressure_bundle(set, bundle, fetched->second, options);
        break;
      // Nothing is decoded here; the bytes remain in the fetched map under the bundle's key.
      case CanonicalBundleDescriptor::NativeAnalysis:
        break;
    }
  }
  return set;
}

std::expected<LoadedBundleSet, RuntimeError> load_execution_plan(ExecutionPlan plan,
                                                                 const PlanLoadOptions& options) {
  auto fetched = fetch_execution_plan(std::move(plan), options);
  // Failures of single files do not come this way: they sit inside the returned set, so the decode
  // still runs for the files that did arrive.
  if (!fetched) return fetched;
  return decode_loaded_execution_plan(std::move(*fetched), options);
}

const FetchedBundleBytes* LoadedBundleSet::fetched_for(const PlannedBundle& bundle) const {
  const auto it = fetched.find(bundle.fetch_key());
  // The pointer refers to the map's own entry and is valid only while the set keeps it. Null
  // covers both a failed fetch and a key that was never fetched.
  return it == fetched.end() ? nullptr : &it->second;
}

std::optional<std::string> LoadedBundleSet::bundle_failure(const CanonicalBundleId& id) const {
  const auto it = bundle_failures.find(id);
  if (it == bundle_failures.end()) return std::nullopt;
  return it->second;
}

std::expected<LoadedBundleSet::SurfacePressurePair, std::string>
LoadedBundleSet::require_surface_pressure_pair() const {
  // Only the plan's main forecast hour counts; bundles planned for other hours are ignored, and
  // the first match wins.
  const auto first_of = [this](CanonicalBundleDescriptor kind) -> const PlannedBundle* {
    for (const auto& bundle : plan.bundles) {
      if (bundle.id.descriptor == kind && bundle.id.forecast_hour == forecast_hour) return &bundle;
    }
    return nullptr;
  };
  const PlannedBundle* s = first_of(CanonicalBundleDescriptor::SurfaceAnalysis);
  const PlannedBundle* p = first_of(CanonicalBundleDescriptor::PressureAnalysis);
  const auto s_it = s ? surface.find(s->id) : surface.end();
  const auto p_it = p ? pressure.find(p->id) : pressure.end();
  if (s && p && s_it != surface.end() && p_it != pressure.end()) {
    // The pair holds pointers into this set, so the set has to outlive it and must not be decoded
    // again meanwhile.
    return SurfacePressurePair{s, &s_it->second, p, &p_it->second};
  }
  // Both read from one file whose fetch failed: the fetch's own error, said once.
  if (s && p && s_it == surface.end() && p_it == pressure.end() && s->fetch_key() == p->fetch_key()) {
    // Without this case the same fetch error would appear twice, once under each bundle's name.
    if (const auto failed = fetch_failures.find(s->fetch_key()); failed != fetch_failures.end())
      return std::unexpected(fmt::format("surface and pressure bundles failed: {}", failed->second));
  }
  // Reports the earliest cause that applies: not planned, then a recorded failure, then a state
  // with neither fields nor an error text. The hour is padded to three digits, so 6 reads f006.
  const auto message = [this](std::string_view word, const PlannedBundle* bundle, bool decoded) {
    if (bundle == nullptr) return fmt::format("{} bundle not planned for f{:03}", word, forecast_hour);
    if (auto failure = bundle_failure(bundle->id)) return fmt::format("{} bundle failed: {}", word, *failure);
    return fmt::format("{} bundle missing decoded payload (fetched={}, decoded={}, fetch_key={})", word,
                       fetched_for(*bundle) != nullptr, decoded, bundle->fetch_key().product);
  };
  return std::unexpected(message("surface", s, s_it != surface.end()) + "; " +
                         message("pressure", p, p_it != pressure.end()));
}

}  // namespace corvane_products
