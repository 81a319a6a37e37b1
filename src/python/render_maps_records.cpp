/*
 * Converts the reports of the render lanes into JSON values, built from the bottom up: small
 * helpers write timings, fetch records and recipes, and the report functions nest these up to the
 * report of a whole hour. A path that is not valid UTF-8 makes path_text fail, and that error
 * travels up through each RecordValue and replaces the whole report. Absent optional values are
 * written as null or left out depending on the field, so readers of the JSON can tell the two
 * apart. nlohmann::json sorts object keys, so the order of entries in the code does not affect the
 * result.
 */
#include "python/render_maps_records.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace corvane_python {

namespace {

namespace products = corvane_products;
namespace direct = corvane_products::direct;
namespace derived = corvane_products::derived;
namespace windowed = corvane_products::windowed;
namespace ne = corvane_products::non_ecape;
using Json = nlohmann::json;

// Writes the variant name, which comes from a different function than the slug used for
// planned_bundle below. Every model in these records goes through this helper, so the spelling
// stays the same across reports.
std::string model_text(corvane_core::ModelId model) {
  return std::string(corvane_core::variant_name(model));
}
std::string source_text(corvane_core::SourceId source) {
  return std::string(corvane_core::variant_name(source));
}

// JSON strings must be UTF-8 while a file name may hold other bytes, so the text is checked here
// before it enters a record. Callers pass the error on unchanged.
std::expected<std::string, std::string> path_text(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!corvane_core::is_valid_utf8(text)) return std::unexpected(std::string(kInvalidUtf8Path));
  return text;
}

// Converts every element of a list, stopping at the first failure.
template <class T, class F>
RecordValue array_of(const std::vector<T>& items, F&& convert) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed Json
  // would be null.
  Json out = Json::array();
  for (const auto& item : items) {
    // The converter's return type picks the branch at compile time. One that returns RecordValue
    // can stop the loop with its error; one that returns plain Json cannot fail, so array_of then
    // always succeeds and its callers may dereference the result at once.
    if constexpr (std::is_same_v<std::invoke_result_t<F, const T&>, RecordValue>) {
      auto value = convert(item);
      if (!value) return value;
      out.push_back(std::move(*value));
    } else {
      out.push_back(convert(item));
    }
  }
  return out;
}

// Gives a list of numbers in the order of the vector, and [] when no hours were loaded.
Json hours_value(const std::vector<std::uint16_t>& hours) {
  Json out = Json::array();
  for (const auto h : hours) out.push_back(h);
  return out;
}

// Enums are turned into text here, each by its own function: slug for the bundle, to_text for the
// family and variant_name for the two sources. Requested and resolved source are both kept, so a
// record shows when the data came from somewhere other than asked.
Json derived_fetch_runtime_value(const derived::FetchRuntimeInfo& f) {
  return Json{{"fetched_product", f.fetched_product},
              {"planned_bundle", std::string(corvane_core::slug(f.planned_bundle))},
              {"planned_family", std::string(derived::to_text(f.planned_family))},
              {"planned_product", f.planned_product},
              {"requested_source", source_text(f.requested_source)},
              {"resolved_native_product", f.resolved_native_product},
              {"resolved_source", source_text(f.resolved_source)},
              {"resolved_url", f.resolved_url}};
}

// Both fetch records are written unconditionally, as the struct holds them by value. Whether this
// whole block appears at all is decided by derived_shared_value.
Json shared_timing_value(const derived::SharedTiming& t) {
  return Json{{"decode_pressure_cache_hit", t.decode_pressure_cache_hit},
              {"decode_pressure_ms", t.decode_pressure_ms},
              {"decode_surface_cache_hit", t.decode_surface_cache_hit},
              {"decode_surface_ms", t.decode_surface_ms},
              {"fetch_pressure_cache_hit", t.fetch_pressure_cache_hit},
              {"fetch_pressure_ms", t.fetch_pressure_ms},
              {"fetch_surface_cache_hit", t.fetch_surface_cache_hit},
              {"fetch_surface_ms", t.fetch_surface_ms},
              {"pressure_fetch", derived_fetch_runtime_value(t.pressure_fetch)},
              {"surface_fetch", derived_fetch_runtime_value(t.surface_fetch)}};
}

// A plain copy with nothing computed here. Fields are listed by hand, so one added to the struct
// reaches the JSON only when it gets an entry in this list.
Json memory_profile_value(const derived::HeavyMemoryProfile& m) {
  return Json{{"canonical_height_agl_3d_bytes_estimate", m.canonical_height_agl_3d_bytes_estimate},
              {"canonical_pressure_3d_pa_bytes_estimate", m.canonical_pressure_3d_pa_bytes_estimate},
              {"canonical_shared_volume_work_bytes_estimate", m.canonical_shared_volume_work_bytes_estimate},
              {"compute_recipe_count", m.compute_recipe_count},
              {"crop_x_end", m.crop_x_end},
              {"crop_x_start", m.crop_x_start},
              {"crop_y_end", m.crop_y_end},
              {"crop_y_start", m.crop_y_start},
              {"cropped_decoded_total_bytes_estimate", m.cropped_decoded_total_bytes_estimate},
              {"cropped_grid_nx", m.cropped_grid_nx},
              {"cropped_grid_ny", m.cropped_grid_ny},
              {"cropped_pressure_decoded_bytes_estimate", m.cropped_pressure_decoded_bytes_estimate},
              {"cropped_surface_decoded_bytes_estimate", m.cropped_surface_decoded_bytes_estimate},
              {"needs_height_agl", m.needs_height_agl},
              {"needs_volume", m.needs_volume},
              {"pressure_fetch_bytes_len", m.pressure_fetch_bytes_len},
              {"pressure_level_count", m.pressure_level_count},
              {"source_grid_nx", m.source_grid_nx},
              {"source_grid_ny", m.source_grid_ny},
              {"surface_fetch_bytes_len", m.surface_fetch_bytes_len},
              {"thermo_volume_points", m.thermo_volume_points}};
}

// crop_kind is the one enum in this record and needs to_text; the remaining entries are copied as
// they are.
Json heavy_timing_value(const derived::HeavyComputeTiming& h) {
  return Json{{"broadcast_pressure_ms", h.broadcast_pressure_ms},
              {"crop_kind", std::string(derived::to_text(h.crop_kind))},
              {"crop_ms", h.crop_ms},
              {"cropped_cells", h.cropped_cells},
              {"ecape_triplet_ms", h.ecape_triplet_ms},
              {"full_cells", h.full_cells},
              {"prepare_height_agl_ms", h.prepare_height_agl_ms},
              {"pressure_3d_bytes", h.pressure_3d_bytes},
              {"pressure_levels", h.pressure_levels},
              {"render_ms", h.render_ms},
              {"severe_fields_ms", h.severe_fields_ms},
              {"total_ms", h.total_ms}};
}

// The four millisecond figures are always present. The three optional blocks are left out when
// unset, not written as null, so a reader has to test for the key.
Json derived_shared_value(const derived::DerivedSharedTiming& t) {
  Json out{{"compute_ms", t.compute_ms},
           {"native_compare_ms", t.native_compare_ms},
           {"native_extract_ms", t.native_extract_ms},
           {"project_ms", t.project_ms}};
  if (t.fetch_decode) out["fetch_decode"] = shared_timing_value(*t.fetch_decode);
  if (t.heavy_timing) out["heavy_timing"] = heavy_timing_value(*t.heavy_timing);
  if (t.memory_profile) out["memory_profile"] = memory_profile_value(*t.memory_profile);
  return out;
}

// The path is converted first because it is the only step here that can fail; nothing else is
// built for a recipe that would be dropped.
RecordValue derived_recipe_value(const derived::DerivedRenderedRecipe& r) {
  auto output = path_text(r.output_path);
  if (!output) return std::unexpected(output.error());
  const auto& t = r.timing;
  // Built apart from the recipe object and moved into it. The image and state timings go through
  // the shared functions below, which hand them to the direct lane's writer, so they have the same
  // shape in both lanes.
  Json timing{{"data_layer_draw_ms", t.data_layer_draw_ms},
              {"file_write_ms", t.file_write_ms},
              {"image_timing", render_image_timing_value(t.image_timing)},
              {"overlay_draw_ms", t.overlay_draw_ms},
              {"png_encode_ms", t.png_encode_ms},
              {"render_ms", t.render_ms},
              {"render_state_prep_ms", t.render_state_prep_ms},
              {"render_to_image_ms", t.render_to_image_ms},
              {"state_timing", render_state_timing_value(t.state_timing)},
              {"total_ms", t.total_ms}};
  Json out{{"input_fetch_keys", r.input_fetch_keys},
           {"output_path", std::move(*output)},
           {"recipe_slug", r.recipe_slug},
           {"source_route", std::string(derived::to_text(r.source_route))},
           {"timing", std::move(timing)},
           {"title", r.title}};
  // A written map always has its identity; a lane that could not read it back leaves it null.
  out["content_identity"] = r.content_identity ? content_identity_value(*r.content_identity) : Json(nullptr);
  return out;
}

// The windowed lane's shorter counterpart of derived_fetch_runtime_value: it has no bundle, family
// or resolved native product.
Json windowed_runtime_value(const windowed::HrrrFetchRuntimeInfo& f) {
  return Json{{"fetched_product", f.fetched_product},
              {"planned_product", f.planned_product},
              {"requested_source", source_text(f.requested_source)},
              {"resolved_source", source_text(f.resolved_source)},
              {"resolved_url", f.resolved_url}};
}

Json hour_fetch_value(const windowed::HrrrWindowedHourFetchInfo& f) {
  Json out{{"fetch_cache_hit", f.fetch_cache_hit},
           {"fetched_product", f.fetched_product},
           {"hour", f.hour},
           {"planned_product", f.planned_product},
           {"requested_source", source_text(f.requested_source)},
           {"resolved_source", source_text(f.resolved_source)},
           {"resolved_url", f.resolved_url}};
  // The key is missing when the hour has no fetch identity; it is never null.
  if (f.input_fetch) out["input_fetch"] = fetch_identity_value(*f.input_fetch);
  return out;
}

// Dereferencing array_of directly is valid here because hour_fetch_value returns plain Json and so
// cannot fail. If it ever returned a RecordValue, each of these four calls would have to check the
// result first.
Json windowed_shared_value(const windowed::HrrrWindowedSharedTiming& t) {
  Json out{{"compute_products_ms", t.compute_products_ms},
           {"decode_geometry_ms", t.decode_geometry_ms},
           {"decode_nat_ms", t.decode_nat_ms},
           {"decode_surface_ms", t.decode_surface_ms},
           {"decode_temp_ms", t.decode_temp_ms},
           {"decode_wind_ms", t.decode_wind_ms},
           {"fetch_geometry_ms", t.fetch_geometry_ms},
           {"fetch_nat_ms", t.fetch_nat_ms},
           {"fetch_surface_ms", t.fetch_surface_ms},
           {"fetch_temp_ms", t.fetch_temp_ms},
           {"fetch_wind_ms", t.fetch_wind_ms},
           {"geometry_decode_cache_hit", t.geometry_decode_cache_hit},
           {"geometry_fetch", t.geometry_fetch ? windowed_runtime_value(*t.geometry_fetch) : Json(nullptr)},
           {"geometry_fetch_cache_hit", t.geometry_fetch_cache_hit},
           {"nat_hours_loaded", hours_value(t.nat_hours_loaded)},
           {"project_ms", t.project_ms},
           {"surface_hour_fetches", *array_of(t.surface_hour_fetches, hour_fetch_value)},
           {"surface_hours_loaded", hours_value(t.surface_hours_loaded)},
           {"temp_hour_fetches", *array_of(t.temp_hour_fetches, hour_fetch_value)},
           {"temp_hours_loaded", hours_value(t.temp_hours_loaded)},
           {"uh_hour_fetches", *array_of(t.uh_hour_fetches, hour_fetch_value)},
           {"wind_hour_fetches", *array_of(t.wind_hour_fetches, hour_fetch_value)},
           {"wind_hours_loaded", hours_value(t.wind_hours_loaded)}};
  // Unlike geometry_fetch above, which is null when unset, this key is left out entirely. The two
  // neighbouring fields follow different rules, and a reader has to handle both.
  if (t.geometry_input_fetch) out["geometry_input_fetch"] = fetch_identity_value(*t.geometry_input_fetch);
  return out;
}

// Returns Json instead of a string so that the result can be pushed or nested directly; the
// std::string converts on return.
Json windowed_product_text(windowed::HrrrWindowedProduct product) {
  return std::string(windowed::variant_name(product));
}

// As with derived recipes, the output path is converted before anything else, since a bad one
// discards the record.
RecordValue windowed_product_value(const windowed::HrrrWindowedRenderedProduct& p) {
  auto output = path_text(p.output_path);
  if (!output) return std::unexpected(output.error());
  // window_hours keeps its key and becomes null when the product has no window length.
  Json metadata{{"contributing_forecast_hours", hours_value(p.metadata.contributing_forecast_hours)},
                {"strategy", p.metadata.strategy},
                {"window_hours", p.metadata.window_hours ? Json(*p.metadata.window_hours) : Json(nullptr)}};
  return Json{{"metadata", std::move(metadata)},
              {"output_path", std::move(*output)},
              {"product", windowed_product_text(p.product)},
              {"timing",
               {{"compute_ms", p.timing.compute_ms},
                {"render_ms", p.timing.render_ms},
                {"total_ms", p.timing.total_ms}}}};
}

// The recipe slugs are already strings, so nlohmann::json converts those vectors by itself. The
// windowed products are enum values and need the loop to become names.
Json requested_value(const ne::HrrrNonEcapeHourRequestedProducts& r) {
  Json windowed_products = Json::array();
  for (const auto p : r.windowed_products) windowed_products.push_back(windowed_product_text(p));
  return Json{{"derived_recipe_slugs", r.derived_recipe_slugs},
              {"direct_recipe_slugs", r.direct_recipe_slugs},
              {"windowed_products", std::move(windowed_products)}};
}

// Timings of the work shared by all domains of the hour. Totals are copied from the struct and not
// summed here, so they need not equal the sum of the entries shown.
Json shared_hour_timing_value(const ne::NonEcapeSharedTiming& t) {
  return Json{{"resolve_run_ms", t.resolve_run_ms},
              {"shared_decode_pressure_ms_total", t.shared_decode_pressure_ms_total},
              {"shared_decode_surface_ms_total", t.shared_decode_surface_ms_total},
              {"shared_derived_prepare_ms", t.shared_derived_prepare_ms},
              {"shared_direct_prepare_ms", t.shared_direct_prepare_ms},
              {"shared_fetch_ms_total", t.shared_fetch_ms_total},
              {"shared_fetched_bundle_count", t.shared_fetched_bundle_count},
              {"shared_load_decode_ms", t.shared_load_decode_ms},
              {"shared_pressure_decode_count", t.shared_pressure_decode_count},
              {"shared_surface_decode_count", t.shared_surface_decode_count},
              {"shared_windowed_prepare_ms", t.shared_windowed_prepare_ms},
              {"total_prepare_ms", t.total_prepare_ms}};
}

// Sum and maximum arrive ready made from the runner; this function only gives them their keys.
Json fanout_value(const ne::NonEcapeFanoutTiming& t) {
  return Json{{"city_domains_max_ms", t.city_domains_max_ms},
              {"city_domains_sum_ms", t.city_domains_sum_ms},
              {"conus_wall_ms", t.conus_wall_ms},
              {"domain_context_build_ms", t.domain_context_build_ms},
              {"domain_fanout_wall_ms", t.domain_fanout_wall_ms},
              {"domain_render_max_ms", t.domain_render_max_ms},
              {"domain_render_sum_ms", t.domain_render_sum_ms}};
}

}  // namespace

// The bounds carry no keys, so their order is part of the format: west, east, south, north. A box
// with west -100, east -90, south 30 and north 40 gives [-100, -90, 30, 40].
nlohmann::json domain_value(const products::DomainSpec& domain) {
  return Json{{"bounds", Json::array({domain.west, domain.east, domain.south, domain.north})},
              {"slug", domain.slug}};
}

// Uses the direct lane's own writer, so a selector looks the same here as in a direct report.
nlohmann::json earth2_ensemble_value(const corvane_io::earth2_archive::Earth2EnsembleSelector& selector) {
  return direct::report_json(selector);
}

// Shared by the derived and windowed lanes. A missing source_override is written as null, while an
// empty alias list leaves its key out, so planned_family_aliases, when present, has at least one
// entry.
nlohmann::json fetch_identity_value(const products::PublishedFetchIdentity& id) {
  Json out{{"bytes_len", id.bytes_len},
           {"bytes_sha256", id.bytes_sha256},
           {"fetch_key", id.fetch_key},
           {"planned_family", id.planned_family},
           {"request",
            {{"cycle",
              {{"date_yyyymmdd", id.request.cycle.date_yyyymmdd}, {"hour_utc", id.request.cycle.hour_utc}}},
             {"forecast_hour", id.request.forecast_hour},
             {"model", model_text(id.request.model)},
             {"product", id.request.product}}},
           {"resolved_family", id.resolved_family},
           {"resolved_source", source_text(id.resolved_source)},
           {"resolved_url", id.resolved_url},
           {"source_override", id.source_override ? Json(source_text(*id.source_override)) : Json(nullptr)}};
  if (!id.planned_family_aliases.empty()) out["planned_family_aliases"] = id.planned_family_aliases;
  return out;
}

// Length and hash are written together under one object; derived_recipe_value nests it as
// content_identity.
nlohmann::json content_identity_value(const products::ContentIdentity& identity) {
  return Json{{"bytes_len", identity.bytes_len}, {"sha256", identity.sha256}};
}

nlohmann::json render_state_timing_value(const corvane_render::RenderStateTiming& timing) {
  return direct::to_json(timing);
}

nlohmann::json render_image_timing_value(const corvane_render::RenderImageTiming& timing) {
  return direct::to_json(timing);
}

// The direct lane writes its own report, and this wrapper gives it the same return type as the
// other lanes, so hour_domain_report_value can treat all three alike.
RecordValue direct_report_value(const direct::DirectBatchReport& report) {
  return direct::report_json(report);
}

// The recipes come first since they hold the paths and can fail. The input fetches are
// dereferenced unchecked because fetch_identity_value returns plain Json. The result has no model
// key; derived_batch_report_value adds it where it is wanted.
RecordValue derived_report_value(const derived::HrrrDerivedBatchReport& report) {
  auto recipes = array_of(report.recipes, derived_recipe_value);
  if (!recipes) return recipes;
  Json out{{"cycle_utc", report.cycle_utc},
           {"date_yyyymmdd", report.date_yyyymmdd},
           {"domain", domain_value(report.domain)},
           {"forecast_hour", report.forecast_hour},
           {"input_fetches", *array_of(report.input_fetches, fetch_identity_value)},
           {"recipes", std::move(*recipes)},
           {"shared_timing", derived_shared_value(report.shared_timing)},
           {"source", source_text(report.source)},
           {"source_mode", std::string(derived::to_text(report.source_mode))},
           {"total_ms", report.total_ms}};
  // The key is left out when nothing was blocked. This differs from the windowed report, which
  // writes an empty list in that case.
  if (!report.blockers.empty()) {
    Json blockers = Json::array();
    for (const auto& b : report.blockers)
      blockers.push_back({{"reason", b.reason},
                          {"recipe_slug", b.recipe_slug},
                          {"source_route", std::string(derived::to_text(b.source_route))}});
    out["blockers"] = std::move(blockers);
  }
  // Follows the same rule as blockers: an empty list leaves no key behind.
  if (!report.native_thermo_artifacts.empty()) {
    Json artifacts = Json::array();
    for (const auto& a : report.native_thermo_artifacts)
      artifacts.push_back({{"auto_eligible", a.auto_eligible},
                           {"native_detail", a.native_detail},
                           {"native_fetch_product", a.native_fetch_product},
                           {"native_label", a.native_label},
                           {"recipe_slug", a.recipe_slug},
                           {"semantics", std::string(derived::to_text(a.semantics))},
                           {"source_route", std::string(derived::to_text(a.source_route))}});
    out["native_thermo_artifacts"] = std::move(artifacts);
  }
  return out;
}

RecordValue derived_batch_report_value(const derived::DerivedBatchReport& report) {
  auto out = derived_report_value(report);
  // Added only on success; with an error there is no object to write into and the error is
  // returned as it is.
  if (out) (*out)["model"] = model_text(report.model);
  return out;
}

// Only the product paths can fail, so they are converted first. Blockers are written even when
// there are none, as [], and the model is part of this report without a separate step.
RecordValue windowed_report_value(const windowed::HrrrWindowedBatchReport& report) {
  auto products_value = array_of(report.products, windowed_product_value);
  if (!products_value) return products_value;
  Json blockers = Json::array();
  for (const auto& b : report.blockers)
    blockers.push_back({{"product", windowed_product_text(b.product)}, {"reason", b.reason}});
  return Json{{"blockers", std::move(blockers)},
              {"cycle_utc", report.cycle_utc},
              {"date_yyyymmdd", report.date_yyyymmdd},
              {"domain", domain_value(report.domain)},
              {"forecast_hour", report.forecast_hour},
              {"model", model_text(report.model)},
              {"products", std::move(*products_value)},
              {"shared_timing", windowed_shared_value(report.shared_timing)},
              {"source", source_text(report.source)},
              {"total_ms", report.total_ms}};
}

// Collects one domain's manifests, summary and lane reports. The first path that cannot be
// written, in the manifests, the summary or a lane, ends the conversion and no partial record is
// returned.
RecordValue hour_domain_report_value(const ne::NonEcapeDomainReport& report) {
  auto publication = path_text(report.publication_manifest_path);
  if (!publication) return std::unexpected(publication.error());
  Json out{{"domain", domain_value(report.domain)}, {"publication_manifest_path", std::move(*publication)}};
  // The attempt manifest is optional, and its key is absent when there is none.
  if (report.attempt_manifest_path) {
    auto attempt = path_text(*report.attempt_manifest_path);
    if (!attempt) return std::unexpected(attempt.error());
    out["attempt_manifest_path"] = std::move(*attempt);
  }
  const auto& s = report.summary;
  Json paths = Json::array();
  // Each path is checked on its own, in the order of the summary. output_count is copied
  // separately and not derived from this list.
  for (const auto& p : s.output_paths) {
    auto text = path_text(p);
    if (!text) return std::unexpected(text.error());
    paths.push_back(std::move(*text));
  }
  out["summary"] = Json{{"derived_rendered_count", s.derived_rendered_count},
                        {"direct_rendered_count", s.direct_rendered_count},
                        {"output_count", s.output_count},
                        {"output_paths", std::move(paths)},
                        {"runner_count", s.runner_count},
                        {"windowed_blocker_count", s.windowed_blocker_count},
                        {"windowed_rendered_count", s.windowed_rendered_count}};
  // All three lane keys are set to null first, so a lane that did not run still shows up as null.
  // The blocks below then replace the value for each lane that has a report.
  out["direct"] = nullptr;
  out["derived"] = nullptr;
  out["windowed"] = nullptr;
  if (report.direct) {
    auto v = direct_report_value(*report.direct);
    if (!v) return v;
    out["direct"] = std::move(*v);
  }
  if (report.derived) {
    // This calls the variant without a model key; the enclosing hour report carries the model once
    // for all domains.
    auto v = derived_report_value(*report.derived);
    if (!v) return v;
    out["derived"] = std::move(*v);
  }
  if (report.windowed) {
    auto v = windowed_report_value(*report.windowed);
    if (!v) return v;
    out["windowed"] = std::move(*v);
  }
  out["total_ms"] = report.total_ms;
  return out;
}

// The two directories are converted before the domains, so a bad root path is reported without
// walking every domain. An error from deep inside a domain comes back through array_of and is
// returned here unchanged.
RecordValue hour_report_value(const ne::NonEcapeMultiDomainReport& report) {
  auto cache_root = path_text(report.cache_root);
  if (!cache_root) return std::unexpected(cache_root.error());
  auto out_dir = path_text(report.out_dir);
  if (!out_dir) return std::unexpected(out_dir.error());
  auto domains = array_of(report.domains, hour_domain_report_value);
  if (!domains) return domains;
  // requested lists what was asked for, while domains holds what each one produced; comparing the
  // two shows which products are missing.
  return Json{{"cache_root", std::move(*cache_root)},
              {"cycle_utc", report.cycle_utc},
              {"date_yyyymmdd", report.date_yyyymmdd},
              {"domains", std::move(*domains)},
              {"fanout_timing", fanout_value(report.fanout_timing)},
              {"forecast_hour", report.forecast_hour},
              {"model", model_text(report.model)},
              {"out_dir", std::move(*out_dir)},
              {"requested", requested_value(report.requested)},
              {"shared_timing", shared_hour_timing_value(report.shared_timing)},
              {"source", source_text(report.source)},
              {"source_mode", std::string(derived::to_text(report.source_mode))},
              {"total_ms", report.total_ms},
              {"use_cache", report.use_cache}};
}

// The single place that turns a finished value into text, so every report printed through it
// shares the layout of to_pretty_json.
std::string print_report(const nlohmann::json& value) {
  return corvane_core::to_pretty_json(value);
}

}  // namespace corvane_python
