/*
 * Renders the model catalogue and the candidate file locations of one run as JSON text. Both
 * queries fill ordered_json values, which keep their keys in insertion order, so the order of the
 * assignments is the order in the output. Failures of the resolver or the archive probe come back
 * as plain text in the error side of the result.
 */
#include "models/queries.hpp"

#include <nlohmann/json.hpp>

#include "models/catalogue.hpp"
#include "models/earth2_probe.hpp"
#include "models/urls.hpp"

namespace corvane_models {

namespace {

using Json = nlohmann::ordered_json;

std::string pretty(const Json& value) {
  return value.dump(2);
}

Json location(SourceId source, const std::string& grib_url, const std::optional<std::string>& idx_url) {
  Json item = Json::object();
  item["source"] = corvane_core::variant_name(source);
  item["grib_url"] = grib_url;
  // A location without an index file keeps the idx_url key with a null value, so each item has the
  // same three keys.
  item["idx_url"] = idx_url ? Json(*idx_url) : Json(nullptr);
  return item;
}

}  // namespace

std::string list_models_json() {
  Json models = Json::array();
  for (const auto& entry : model_catalog()) {
    Json hours = Json::array();
    for (auto h : entry.cycle_hours_utc) hours.push_back(h);
    Json sources = Json::array();
    for (const auto& source : entry.sources) {
      Json s = Json::object();
      s["id"] = corvane_core::variant_name(source.id);
      s["idx_available"] = source.idx_available;
      s["priority"] = source.priority;
      // An unset age limit is written as null, which keeps it distinct from a limit of 0.
      s["max_age_hours"] = source.max_age_hours ? Json(*source.max_age_hours) : Json(nullptr);
      s["notes"] = source.notes;
      sources.push_back(std::move(s));
    }
    Json m = Json::object();
    m["id"] = corvane_core::variant_name(entry.id);
    m["description"] = entry.description;
    m["default_product"] = entry.default_product;
    m["cycle_hours_utc"] = std::move(hours);
    m["max_forecast_hour"] = entry.max_forecast_hour;
    m["sources"] = std::move(sources);
    m["runtime_family"] = runtime_family_text(entry.runtime_family);
    m["ensemble_mode"] = ensemble_mode_text(entry.ensemble_mode);
    models.push_back(std::move(m));
  }
  return pretty(models);
}

std::expected<std::string, std::string> resolve_urls_json(const corvane_core::ModelRunRequest& request) {
  Json out = Json::array();
  // This branch returns before resolve_urls is reached. A successful probe gives an array of
  // exactly one location, with no index URL.
  if (request.model == ModelId::Aifs) {
    auto probe = probe_archive(request, SourceId::Earth2Archive);
    if (!probe) return std::unexpected(std::move(probe.error()));
    out.push_back(location(probe->source, probe->grib_url, std::nullopt));
    return pretty(out);
  }
  auto urls = resolve_urls(request);
  if (!urls) return std::unexpected(urls.error().message());
  for (const auto& u : *urls) out.push_back(location(u.source, u.grib_url, u.idx_url));
  return pretty(out);
}

}  // namespace corvane_models
