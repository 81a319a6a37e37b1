/*
 * Turns one hour's loaded model files into the field map, timings and blockers that drawing works
 * from. The group's product name ties the stages together: the execution plan requires bundles
 * under it, read_family looks the loaded file up by it, and the batch's per-family maps are keyed
 * by it. Planning comes first, then one read per group, and only then the check of each recipe,
 * because that check needs the missing selectors gathered from every group. A family that cannot
 * be read adds its selectors to that same set. The JSON functions at the end turn the timings and
 * blockers into report objects.
 */
#include "products/direct/direct_prepare.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <system_error>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/interrupt.hpp"
#include "io/extract.hpp"
#include "io/field_cache.hpp"
#include "models/recipe.hpp"

namespace corvane_products::direct {
namespace {

namespace fs = std::filesystem;
using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using corvane_core::SelectedField2D;
using corvane_io::earth2_archive::Earth2EnsembleStat;
using Clock = std::chrono::steady_clock;

// The output folder and the cache folder, made whole or not at all.
std::expected<void, RuntimeError> make_folders(const fs::path& out_dir, const fs::path& cache_dir,
                                               bool use_cache) {
  // The output folder must stay first: a refusal is named by its index, with 0 read as the output
  // folder and anything else as the cache folder.
  std::vector<fs::path> folders = {out_dir};
  if (use_cache) folders.push_back(cache_dir);
  if (const auto refused = corvane_core::create_all_folders(folders))
    return std::unexpected(RuntimeError::text(corvane_core::cannot_create_folder_text(
        refused->index == 0 ? "output folder" : "cache folder", folders[refused->index], refused->code)));
  return {};
}

// True only for the Std, Min and Max statistics. Mean and the percentiles count as ordinary fields
// here, as do single members, which carry no statistic kind: a P90 request gives false, a Std
// request true.
bool statistic_flag(const DirectBatchRequest& request) {
  if (!request.earth2_ensemble) return false;
  const auto stat = request.earth2_ensemble->statistic_kind();
  return stat && (*stat == Earth2EnsembleStat::Std || *stat == Earth2EnsembleStat::Min ||
                  *stat == Earth2EnsembleStat::Max);
}

// Recipes whose map is filled with the wind speed of their u and v components rather than with
// their fill field (the isotach charts).
bool fills_with_wind_speed(const DirectBatchRequest& request, const corvane_models::PlotRecipe& recipe) {
  // A spread or an extreme is filled with its own field, so such a request does not need the wind
  // components for its fill.
  if (statistic_flag(request)) return false;
  // A true result therefore guarantees that both wind fields and their selectors exist, which
  // recipe_blocker relies on when it dereferences them.
  if (recipe.wind_u == nullptr || recipe.wind_v == nullptr || !recipe.wind_u->selector ||
      !recipe.wind_v->selector)
    return false;
  if (recipe.slug == "mslp_10m_winds" || recipe.slug == "gefs_avg_mslp_10m_winds") return true;
  // Beyond the two slugs named above, the wind fill applies to height-style recipes whose fill
  // field is geopotential height.
  return recipe.style == corvane_models::RenderStyle::WeatherHeight && recipe.fill != nullptr &&
         recipe.fill->selector && recipe.fill->selector->field == CanonicalField::GeopotentialHeight;
}

// The pointer refers into the recipe itself, so it is valid only as long as that recipe. Null
// means the recipe has no fill field or the field has no selector.
const FieldSelector* fill_selector(const corvane_models::PlotRecipe& recipe) {
  if (recipe.fill == nullptr || !recipe.fill->selector) return nullptr;
  return &*recipe.fill->selector;
}

// The order of the names matters in both component lists: recipe_blocker reports the first missing
// component it meets.
constexpr std::array<std::string_view, 3> kCloudComponents = {"low_cloud_cover", "middle_cloud_cover",
                                                              "high_cloud_cover"};
constexpr std::array<std::string_view, 4> kPrecipComponents = {
    "categorical_rain", "categorical_freezing_rain", "categorical_ice_pellets", "categorical_snow"};

// The reason a planned recipe cannot be drawn from the fields at hand, or none.
std::optional<std::string> recipe_blocker(const DirectBatchRequest& request,
                                          const PlannedDirectRecipe& planned,
                                          const std::set<FieldSelector>& missing) {
  // Needs a non-null recipe pointer in the plan; it is dereferenced without a test.
  const corvane_models::PlotRecipe& recipe = *planned.recipe;
  std::span<const std::string_view> components;
  if (recipe.slug == "cloud_cover_levels") components = kCloudComponents;
  if (recipe.slug == "precipitation_type") components = kPrecipComponents;
  // A composite is judged by its components alone and returns before the fill and wind checks
  // below. One missing component blocks the whole chart: with only middle_cloud_cover absent,
  // cloud_cover_levels is blocked and the reason names that component.
  if (!components.empty()) {
    for (std::string_view component : components) {
      const corvane_models::PlotRecipe* part = corvane_models::plot_recipe(component);
      const FieldSelector* selector = part ? fill_selector(*part) : nullptr;
      if (selector != nullptr && missing.contains(*selector)) {
        return "composite component '" + std::string(component) + "' missing selector " + selector->key();
      }
    }
    return std::nullopt;
  }
  // The fill is checked before the wind, so when both are missing the reason names the fill.
  // Contour or barb fields that are missing do not block a recipe here.
  if (const FieldSelector* fill = fill_selector(recipe); fill != nullptr && missing.contains(*fill)) {
    return "missing GRIB message for filled selector " + fill->key();
  }
  if (fills_with_wind_speed(request, recipe)) {
    for (const corvane_models::PlotRecipeField* component : {recipe.wind_u, recipe.wind_v}) {
      if (missing.contains(*component->selector))
        return "missing GRIB message for filled selector " + component->selector->key();
    }
  }
  return std::nullopt;
}

// What one family's read hands back. Fields holds cache hits and fresh extractions together,
// missing holds selectors the extraction did not find, and store_failure keeps only the first
// failed cache write.
struct FamilyRead {
  std::vector<SelectedField2D> fields;
  std::vector<FieldSelector> missing;
  DirectFetchTiming timing;
  std::optional<std::string> store_failure;
  std::map<FieldSelector, corvane_io::AccumulationHours> accumulations;
};

// Prefers the recorded fetch error of the family; the last text is for a family that appears
// neither among the fetched files nor among the failures.
std::string failed_family_reason(const std::string& family, const LoadedBundleSet& loaded) {
  for (const auto& [key, text] : loaded.fetch_failures) {
    if (key.product == family) {
      return "direct fetch failed for canonical family '" + family + "' from " +
             std::string(corvane_core::variant_name(key.source)) + ": " + text;
    }
  }
  return "direct planner missed fetch for canonical family '" + family + "'";
}

std::expected<FamilyRead, std::string> read_family(const DirectBatchRequest& request,
                                                   const LoadedBundleSet& loaded, const FetchGroup& group,
                                                   bool use_cache) {
  // Three further time points follow: t1 after the file lookup, t2 after the cache lookups, t3
  // after extraction, cache writes and accumulation hours.
  const Clock::time_point t0 = Clock::now();
  // The keys carry more than the product, so this is a scan for the first entry of the family
  // rather than a direct lookup.
  const FetchedBundleBytes* file = nullptr;
  for (const auto& [key, fetched] : loaded.fetched) {
    if (key.product == group.product) {
      file = &fetched;
      break;
    }
  }
  if (file == nullptr) return std::unexpected(failed_family_reason(group.product, loaded));
  const corvane_io::FetchRequest& fetch_request = file->file.request;
  const corvane_io::CachedFetchResult& fetched = file->file.fetched;

  const Clock::time_point t1 = Clock::now();
  FamilyRead read;
  std::vector<FieldSelector> to_extract;
  if (use_cache) {
    for (const FieldSelector& selector : group.selectors) {
      // The lookup is given the hash of the source file along with the request and selector, and
      // so is the store below. Both calls must pass the same values for a later run to find what
      // this one wrote.
      if (auto hit =
              corvane_io::cache::load_cached_selected_field(request.cache_root, fetch_request, selector,
                                                            file->file.source_sha256())) {
        read.fields.push_back(std::move(hit->field));
        ++read.timing.extract_cache_hits;
      } else {
        to_extract.push_back(selector);
      }
    }
  } else {
    // Without the cache every selector of the group is extracted, and both the hit count and the
    // store failure stay at their defaults.
    to_extract = group.selectors;
  }

  const Clock::time_point t2 = Clock::now();
  // When every field came from the cache the extraction is skipped altogether, and missing stays
  // empty.
  if (!to_extract.empty()) {
    const std::string path_text = fetched.bytes_path.string();
    auto extraction =
        corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
            request.model, file->file.bytes(),
            path_text.empty() ? std::nullopt : std::optional<std::string_view>(path_text), to_extract,
            fetch_request.earth2_ensemble, fetch_request.request.forecast_hour);
    // An extraction error fails the whole family, including fields already found in the cache; the
    // caller then marks all of the group's selectors missing. A selector merely absent from the
    // file is no error and arrives in the missing list instead.
    if (!extraction) return std::unexpected(extraction.error().message());
    if (use_cache) {
      // A cache that cannot be written is only a lost shortcut: the fields are kept and drawn.
      for (const SelectedField2D& field : extraction->fields) {
        auto stored =
            corvane_io::cache::store_cached_selected_field(request.cache_root, fetch_request, field,
                                                           file->file.source_sha256());
        if (!stored && !read.store_failure) read.store_failure = stored.error().message();
      }
    }
    for (SelectedField2D& field : extraction->fields) read.fields.push_back(std::move(field));
    read.missing = std::move(extraction->missing);
  }
  // The hours each accumulated precipitation field covers (a cached field does not carry them): a
  // file without the run's total gives its last bucket, and the map has to say so.
  for (const FieldSelector& selector : group.selectors) {
    // Only plain total precipitation is asked for its hours; other field products and ensemble
    // requests are passed over and get no entry.
    if (selector.field != corvane_core::CanonicalField::TotalPrecipitation ||
        selector.product.kind != corvane_core::FieldProduct::Kind::Default || fetch_request.earth2_ensemble)
      continue;
    // Read from the file even for cache hits. An error and an empty answer are treated alike: the
    // selector gets no entry and the family still succeeds.
    auto hours = corvane_io::selected_accumulation_hours(file->file.bytes(), selector,
                                                         fetch_request.request.forecast_hour);
    if (hours && *hours) read.accumulations.emplace(selector, **hours);
  }
  const Clock::time_point t3 = Clock::now();

  DirectFetchTiming& timing = read.timing;
  // The parse time lies inside the extract time, which also includes the cache lookups, so the two
  // must not be added together.
  timing.parse_ms = elapsed_ms(t2, t3);
  timing.extract_ms = elapsed_ms(t1, t3);
  timing.fetch_ms = file->fetch_ms;
  // Counts fields actually obtained from the file. With 6 selectors, 2 cache hits and 1 absent
  // field, 4 are tried and 3 counted. The comparison keeps the unsigned subtraction from wrapping
  // if more are reported missing than were tried.
  timing.extract_cache_misses =
      to_extract.size() > read.missing.size() ? to_extract.size() - read.missing.size() : 0;

  DirectFetchRuntimeInfo& info = timing.runtime_fetch;
  info.fetch_key = fetch_key(fetch_request.request, group.product);
  info.planned_product = group.product;
  info.fetched_product = fetch_request.request.product;
  info.planned_family_aliases.assign(group.planned_products.begin(), group.planned_products.end());
  info.resolved_url = fetched.result.resolved_url;
  info.earth2_ensemble = fetch_request.earth2_ensemble;
  // Without an override the requested source is reported as the one that served the file, so the
  // two differ only when an override was given and another source answered.
  info.requested_source = fetch_request.source_override.value_or(fetched.result.resolved_source);
  info.resolved_source = fetched.result.resolved_source;

  FetchedFileFacts facts;
  facts.bytes = fetched.result.bytes;
  if (const auto& whole = file->file.whole_file) facts.whole_file.emplace(whole->len, whole->sha256);
  if (!fetched.bytes_path.empty()) facts.bytes_path = fetched.bytes_path;
  facts.resolved_source = fetched.result.resolved_source;
  facts.resolved_url = fetched.result.resolved_url;
  // Uses the alias list filled in above, so that assignment has to come first.
  timing.input_fetch = fetch_identity_from_cached_result_with_aliases(
      group.product, info.planned_family_aliases, fetch_request, facts);
  timing.product = group.product;
  timing.fetch_mode = group.fetch_mode;
  timing.fetch_cache_hit = fetched.cache_hit;
  timing.total_ms = elapsed_ms(t0, Clock::now());
  return read;
}

// The enum value is the index into the table, so the names must keep the enum's order and a new
// statistic needs its name added here.
std::string_view stat_variant_name(Earth2EnsembleStat stat) {
  static constexpr std::array<std::string_view, 7> kNames = {"Mean", "Std", "Min", "Max",
                                                             "P10",  "P50", "P90"};
  return kNames[static_cast<std::size_t>(stat)];
}

}  // namespace

ExecutionPlan direct_fetch_execution_plan(corvane_core::ModelId model, const corvane_core::CycleSpec& cycle,
                                          std::uint16_t forecast_hour, corvane_core::SourceId source,
                                          std::span<const FetchGroup> groups) {
  ExecutionPlanBuilder builder(model, cycle, forecast_hour, source);
  const bool ranged = source == corvane_core::SourceId::Aws || source == corvane_core::SourceId::Google;
  for (const FetchGroup& group : groups) {
    const BundleRequirement requirement{group.product, forecast_hour,
                                        CanonicalBundleDescriptor::NativeAnalysis};
    // A family reached from two planned products is required twice with the same bundle, once
    // under each logical name. A group with no planned products adds nothing to the plan.
    for (const std::string& family : group.planned_products) {
      if (ranged) {
        builder.require_with_logical_family_and_patterns(requirement, family, group.idx_patterns);
      } else {
        builder.require_with_logical_family(requirement, family);
      }
    }
  }
  return std::move(builder).build();
}

std::expected<PreparedDirectBatch, RuntimeError> prepare_direct_batch_from_loaded(
    const DirectBatchRequest& request, const LoadedBundleSet& loaded, const fs::path& cache_dir,
    bool use_cache) {
  // Folders come before planning, so a request with an unknown recipe may still leave them
  // created.
  if (auto made = make_folders(request.out_dir, cache_dir, use_cache); !made)
    return std::unexpected(std::move(made.error()));
  auto planned = plan_direct_recipes(request.model, request.recipe_slugs);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const std::vector<FetchGroup> groups = group_direct_fetches(request, *planned);

  PreparedDirectBatch batch;
  std::set<FieldSelector> missing;
  // A recipe is blocked once, by the first reason found: a file whose fetch failed is named by the
  // fetch's own error, not again by each field it left missing.
  std::set<std::string> blocked;
  for (const FetchGroup& group : groups) {
    // Each file's fields are decoded in turn: no further one once the user asked to stop.
    corvane_core::stop_if_interrupted();
    auto read = read_family(request, loaded, group, use_cache);
    if (!read) {
      // A read a Ctrl-C cut short (its transfer stopped) blocks nothing: the batch ends with the stop.
      corvane_core::stop_if_interrupted();
      // The whole group counts as missing, so the recipe check after the loop also drops recipes
      // whose fill, wind fill or component came from this file.
      missing.insert(group.selectors.begin(), group.selectors.end());
      for (std::string& slug : recipe_slugs_depending_on_group(*planned, group)) {
        // The set takes a copy of the slug, which leaves the original free to be moved into the
        // blocker. A recipe that depends on two failed families keeps the reason of the first.
        if (blocked.insert(slug).second) batch.blockers.push_back({std::move(slug), read.error()});
      }
      continue;
    }
    missing.insert(read->missing.begin(), read->missing.end());
    for (SelectedField2D& field : read->fields) {
      // The key is copied out first because the field that contains it is moved in the same call.
      // If two families deliver the same selector, the later one replaces the earlier.
      FieldSelector selector = field.selector;
      batch.fields.insert_or_assign(std::move(selector), std::move(field));
    }
    if (read->store_failure)
      batch.cache_store_failures.emplace(group.product, std::move(*read->store_failure));
    batch.accumulations.insert(read->accumulations.begin(), read->accumulations.end());
    // Copied before the next line moves the timing away; swapping the two would store an emptied
    // record.
    batch.fetch_runtime.insert_or_assign(group.product, read->timing.runtime_fetch);
    batch.fetches.push_back(std::move(read->timing));
  }

  for (PlannedDirectRecipe& recipe : *planned) {
    // With nothing missing no recipe can be blocked, and all go through in planned order.
    if (!missing.empty()) {
      if (auto reason = recipe_blocker(request, recipe, missing)) {
        // A recipe already blocked by a failed family keeps that reason, yet is still left out of
        // the drawable list by the continue.
        if (blocked.insert(std::string(recipe.recipe->slug)).second)
          batch.blockers.push_back({std::string(recipe.recipe->slug), std::move(*reason)});
        continue;
      }
    }
    batch.recipes.push_back(std::move(recipe));
  }

  // Date, cycle, source and model come from the loaded set rather than from the request, so they
  // describe the files that were loaded.
  batch.date_yyyymmdd = loaded.cycle.date_yyyymmdd;
  batch.cycle_utc = loaded.cycle.hour_utc;
  batch.source = loaded.source;
  batch.model = loaded.model;
  return batch;
}

// Three shapes: an object such as {"Member": 3} for a member, {"Statistic": "P90"} for a
// statistic, and the bare string "Deterministic" when neither is set.
nlohmann::json to_json(const corvane_io::earth2_archive::Earth2EnsembleSelector& selector) {
  if (const auto member = selector.member_index()) return nlohmann::json{{"Member", *member}};
  if (const auto stat = selector.statistic_kind())
    return nlohmann::json{{"Statistic", stat_variant_name(*stat)}};
  return "Deterministic";
}

nlohmann::json to_json(const DirectFetchRuntimeInfo& info) {
  nlohmann::json out = nlohmann::json::object();
  // The key is left out, not written as null, when the fetch had no ensemble selector.
  if (info.earth2_ensemble) out["earth2_ensemble"] = to_json(*info.earth2_ensemble);
  out["fetch_key"] = info.fetch_key;
  out["fetched_product"] = info.fetched_product;
  out["planned_family_aliases"] = info.planned_family_aliases;
  out["planned_product"] = info.planned_product;
  out["requested_source"] = info.requested_source;
  out["resolved_source"] = info.resolved_source;
  out["resolved_url"] = info.resolved_url;
  return out;
}

nlohmann::json to_json(const DirectFetchTiming& timing) {
  nlohmann::json out = nlohmann::json::object();
  out["extract_cache_hits"] = timing.extract_cache_hits;
  out["extract_cache_misses"] = timing.extract_cache_misses;
  out["extract_ms"] = timing.extract_ms;
  out["fetch_cache_hit"] = timing.fetch_cache_hit;
  out["fetch_mode"] = to_text(timing.fetch_mode);
  out["fetch_ms"] = timing.fetch_ms;
  // nlohmann::json keeps members sorted, as every report object prints them.
  out["input_fetch"] = nlohmann::json::parse(to_json(timing.input_fetch).dump());
  out["parse_ms"] = timing.parse_ms;
  out["product"] = timing.product;
  out["runtime_fetch"] = to_json(timing.runtime_fetch);
  out["total_ms"] = timing.total_ms;
  return out;
}

nlohmann::json to_json(const DirectRecipeBlocker& blocker) {
  return nlohmann::json{{"reason", blocker.reason}, {"recipe_slug", blocker.recipe_slug}};
}

}  // namespace corvane_products::direct
