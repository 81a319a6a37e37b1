/*
 * Reads the request documents into records of optional members and writes the reports back out as
 * JSON text. Each request reader puts one JsonReader over the text and one ObjectReader over its
 * root, pulls the members out in a fixed order, and asks the JsonReader for the outcome last, so a
 * failure is returned once at the end and not member by member. The writers build an ordered_json
 * tree from small helpers, one for each part, so the order of the assignments is the order of the
 * keys in the answer. geo_point_from_json stands apart: it takes a tree that is already parsed and
 * makes its own checks and error texts.
 */
#include "products/point_timeseries/documents.hpp"

#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/path_text.hpp"

namespace corvane_products::point_timeseries {
namespace {

using corvane_core::JsonError;
using corvane_core::JsonReader;
using corvane_core::JsonValue;
using corvane_core::ObjectReader;
using Json = nlohmann::ordered_json;

// These key sets are shared by the request readers, so a spelling added here is accepted in each
// document that uses the set.
const corvane_core::JsonKeys kStart{"forecast_hour_start", "fhour_start", "forecastHourStart"};
const corvane_core::JsonKeys kEnd{"forecast_hour_end", "fhour_end", "forecastHourEnd"};
const corvane_core::JsonKeys kDate{"date_yyyymmdd", "date"};
const corvane_core::JsonKeys kCycle{"cycle_utc", "cycle"};

// Fills out only when the nested object is valid and both coordinates were read. A half-given
// point such as {"lat_deg": 41.5} therefore leaves out empty and does not pass on GeoPoint's
// default longitude of 0.0.
void read_point(JsonReader& reader, ObjectReader& obj, std::optional<GeoPoint>& out) {
  const JsonValue* v = obj.optional_value("point");
  if (!v) return;
  ObjectReader p(reader, v, "struct GeoPoint", 2);
  GeoPoint point;
  const bool lat = p.required("lat_deg", point.lat_deg);
  const bool lon = p.required("lon_deg", point.lon_deg);
  p.finish();
  if (p.valid() && lat && lon) out = point;
}

// Last step of each request reader. The member reads before it are not checked one by one, so this
// is where their failure replaces the record; a partly filled value is dropped and not returned.
template <class T>
std::expected<T, JsonError> finish(JsonReader& reader, T value) {
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return value;
}

// Narrows a 128-bit count to the 64 bits written to JSON. A plain cast would keep only the low
// bits, so 2^64 would come out as 0; here it becomes 18446744073709551615.
std::uint64_t saturated(unsigned __int128 v) {
  return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(v);
}

// JSON has no spelling for NaN or infinity, so such a value is written as null on purpose.
Json number(double v) {
  return std::isfinite(v) ? Json(v) : Json(nullptr);
}

// Both reports use this, so a key added or moved here changes the two answers together.
Json run_json(const PointTimeseriesRun& run) {
  Json j;
  j["model"] = std::string(corvane_core::variant_name(run.model));
  j["date_yyyymmdd"] = run.date_yyyymmdd;
  j["cycle_utc"] = run.cycle_utc;
  j["source"] = std::string(corvane_core::variant_name(run.source));
  j["surface_product"] = run.surface_product;
  return j;
}

Json variables_json(const std::vector<PointTimeseriesVariableDescriptor>& rows) {
  // Starting from an explicit array makes an empty list come out as []; a default Json would be
  // null.
  Json out = Json::array();
  for (const auto& r : rows)
    out.push_back(Json{{"slug", r.slug}, {"label", std::string(r.label)}, {"units", std::string(r.units)}});
  return out;
}

Json fetches_json(const std::vector<PointTimeseriesFetchInfo>& fetches) {
  Json out = Json::array();
  for (const auto& f : fetches) {
    Json j;
    j["forecast_hour"] = f.forecast_hour;
    j["product"] = f.product;
    j["resolved_source"] = std::string(corvane_core::variant_name(f.resolved_source));
    j["resolved_url"] = f.resolved_url;
    j["fetch_cache_hit"] = f.fetch_cache_hit;
    j["bytes_len"] = f.bytes_len;
    j["fetch_ms"] = saturated(f.fetch_ms);
    j["extract_ms"] = saturated(f.extract_ms);
    j["selected_field_cache_hits"] = f.selected_field_cache_hits;
    j["selected_field_cache_misses"] = f.selected_field_cache_misses;
    out.push_back(std::move(j));
  }
  return out;
}

// Hour and variable are each optional, but their keys are written either way, with null for the
// part that is not known. An hour that failed to load as a whole has its number and a null
// variable.
Json blockers_json(const std::vector<PointTimeseriesBlocker>& blockers) {
  Json out = Json::array();
  for (const auto& b : blockers) {
    Json j;
    j["forecast_hour"] = b.forecast_hour ? Json(*b.forecast_hour) : Json(nullptr);
    j["variable"] = b.variable ? Json(*b.variable) : Json(nullptr);
    j["reason"] = b.reason;
    out.push_back(std::move(j));
  }
  return out;
}

// One row of the report. The grid_point key is written as null when the hour has no grid point, so
// a reader of the answer finds the key in each hour.
Json hour_json(const PointTimeseriesHour& h) {
  Json j;
  j["forecast_hour"] = h.forecast_hour;
  j["valid_time_utc"] = h.valid_time_utc;
  if (h.grid_point) {
    const auto& g = *h.grid_point;
    j["grid_point"] = Json{{"grid_index", g.grid_index},
                           {"i", g.i},
                           {"j", g.j},
                           {"lat_deg", number(g.lat_deg)},
                           {"lon_deg", number(g.lon_deg)},
                           {"distance_score", number(g.distance_score)}};
  } else {
    j["grid_point"] = nullptr;
  }
  // An explicit object, so an hour without values is written as {} and not as null.
  Json values = Json::object();
  // A variable without a value and one with a non-finite value both end as null; the key stays in
  // either case.
  for (const auto& [k, v] : h.values) values[k] = v ? number(*v) : Json(nullptr);  // std::map: sorted
  j["values"] = std::move(values);
  if (!h.missing.empty()) j["missing"] = h.missing;
  return j;
}

}  // namespace

// The 15 is the number of members read below, with point as one of them and aliases not counted
// apart. The array form gives values by position, so the calls must keep their order: lat is the
// fifth element and method the fifteenth. A new member needs its call, its place and a higher
// count together.
std::expected<SamplePointTimeseriesRequestJson, JsonError> read_sample_point_timeseries_request(
    std::string_view text) {
  JsonReader reader(text);
  SamplePointTimeseriesRequestJson r;
  ObjectReader obj(reader, reader.root(), "struct SamplePointTimeseriesRequestJson", 15);
  obj.optional("model", r.model);
  obj.optional(kDate, r.date_yyyymmdd);
  obj.optional(kCycle, r.cycle_utc);
  obj.optional("source", r.source);
  obj.optional("lat", r.lat);
  obj.optional("lon", r.lon);
  read_point(reader, obj, r.point);
  obj.optional(kStart, r.forecast_hour_start);
  obj.optional(kEnd, r.forecast_hour_end);
  obj.optional("forecast_hours", r.forecast_hours);
  obj.optional("variables", r.variables);
  obj.optional<corvane_core::json_kind::PathText>("cache_dir", r.cache_dir);
  obj.optional("use_cache", r.use_cache);
  obj.optional("no_cache", r.no_cache);
  obj.optional("method", r.method);
  obj.finish();
  return finish(reader, std::move(r));
}

// Works as the sample request's reader, with 12 members. Here bounds is the ninth element of the
// array form, between variables and cache_dir; it is read as a plain list of numbers whose length
// is not looked at here.
std::expected<WarmPointTimeseriesStoreRequestJson, JsonError> read_warm_point_timeseries_store_request(
    std::string_view text) {
  JsonReader reader(text);
  WarmPointTimeseriesStoreRequestJson r;
  ObjectReader obj(reader, reader.root(), "struct WarmPointTimeseriesStoreRequestJson", 12);
  obj.optional("model", r.model);
  obj.optional(kDate, r.date_yyyymmdd);
  obj.optional(kCycle, r.cycle_utc);
  obj.optional("source", r.source);
  obj.optional(kStart, r.forecast_hour_start);
  obj.optional(kEnd, r.forecast_hour_end);
  obj.optional("forecast_hours", r.forecast_hours);
  obj.optional("variables", r.variables);
  obj.optional("bounds", r.bounds);
  obj.optional<corvane_core::json_kind::PathText>("cache_dir", r.cache_dir);
  obj.optional("use_cache", r.use_cache);
  obj.optional("no_cache", r.no_cache);
  obj.finish();
  return finish(reader, std::move(r));
}

// This request names a store by store_id instead of describing a model run, so it has 8 members
// and the hour keys come last, after method.
std::expected<SamplePointTimeseriesStoreRequestJson, JsonError> read_sample_point_timeseries_store_request(
    std::string_view text) {
  JsonReader reader(text);
  SamplePointTimeseriesStoreRequestJson r;
  ObjectReader obj(reader, reader.root(), "struct SamplePointTimeseriesStoreRequestJson", 8);
  obj.optional("store_id", r.store_id);
  obj.optional("lat", r.lat);
  obj.optional("lon", r.lon);
  read_point(reader, obj, r.point);
  obj.optional("method", r.method);
  obj.optional(kStart, r.forecast_hour_start);
  obj.optional(kEnd, r.forecast_hour_end);
  obj.optional("forecast_hours", r.forecast_hours);
  obj.finish();
  return finish(reader, std::move(r));
}

// Three outcomes: an empty optional for null, a point, or an error text. Latitude is checked
// before longitude, so when both are bad the message is about lat_deg.
std::expected<std::optional<GeoPoint>, std::string> geo_point_from_json(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<GeoPoint>{};
  // Integers count as numbers and are converted, so 41 is read as 41.0, while the string "41" is
  // refused with the type name string in the message.
  const auto number = [](const nlohmann::json& v,
                         std::string_view name) -> std::expected<double, std::string> {
    if (!v.is_number())
      return std::unexpected(fmt::format("invalid type: {}, expected f64 for `{}`", v.type_name(), name));
    return v.get<double>();
  };
  if (value.is_array()) {
    // The length is settled before any element is touched, so value[0] and value[1] exist below.
    // Three numbers give "invalid length 3".
    if (value.size() != 2)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct GeoPoint with 2 elements", value.size()));
    auto lat = number(value[0], "lat_deg");
    if (!lat) return std::unexpected(lat.error());
    auto lon = number(value[1], "lon_deg");
    if (!lon) return std::unexpected(lon.error());
    return GeoPoint{*lat, *lon};
  }
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct GeoPoint", value.type_name()));
  // Both names must be present before the lookups below, because operator[] on a const json must
  // not be given a missing key. It also means that {"lat_deg": "x"} is reported as a missing
  // lon_deg and not as a wrong type.
  for (const char* name : {"lat_deg", "lon_deg"})
    if (!value.contains(name)) return std::unexpected(fmt::format("missing field `{}`", name));
  auto lat = number(value["lat_deg"], "lat_deg");
  if (!lat) return std::unexpected(lat.error());
  auto lon = number(value["lon_deg"], "lon_deg");
  if (!lon) return std::unexpected(lon.error());
  return GeoPoint{*lat, *lon};
}

// Any method other than Nearest gets the second text, so a new enumerator needs its own case here.
std::string_view method_text(PointSampleMethod method) {
  return method == PointSampleMethod::Nearest ? "nearest" : "inverse_distance4";
}

// The hours are written in the order the report holds them, without sorting.
std::string point_timeseries_report_to_json(const PointTimeseriesReport& r) {
  Json j;
  j["schema_version"] = r.schema_version;
  j["run"] = run_json(r.run);
  j["point"] = Json{{"lat_deg", number(r.lat_deg)}, {"lon_deg", number(r.lon_deg)}};
  j["method"] = std::string(method_text(r.method));
  j["variables"] = variables_json(r.variables);
  Json hours = Json::array();
  for (const auto& h : r.hours) hours.push_back(hour_json(h));
  j["hours"] = std::move(hours);
  if (!r.fetches.empty()) j["fetches"] = fetches_json(r.fetches);
  // An empty blocker list leaves the key out, so its presence alone tells that something was not
  // delivered.
  if (!r.blockers.empty()) j["blockers"] = blockers_json(r.blockers);
  j["total_ms"] = saturated(r.total_ms);
  return corvane_core::to_pretty_json(j);
}

// The requested and the loaded hours are written as separate lists, so a caller can see which
// hours of the request the store lacks.
std::string grid_store_build_report_to_json(const PointTimeseriesGridStoreBuildReport& r) {
  Json j;
  j["schema_version"] = r.schema_version;
  j["store_id"] = r.store_id;
  j["run"] = run_json(r.run);
  j["bounds"] = Json{{"west_lon_deg", number(r.bounds.west_lon_deg)},
                     {"east_lon_deg", number(r.bounds.east_lon_deg)},
                     {"south_lat_deg", number(r.bounds.south_lat_deg)},
                     {"north_lat_deg", number(r.bounds.north_lat_deg)}};
  j["variables"] = variables_json(r.variables);
  j["requested_forecast_hours"] = r.requested_forecast_hours;
  j["loaded_forecast_hours"] = r.loaded_forecast_hours;
  j["grid_points"] = r.grid_points;
  j["fetches"] = fetches_json(r.fetches);
  if (!r.blockers.empty()) j["blockers"] = blockers_json(r.blockers);
  j["memory_bytes_estimate"] = r.memory_bytes_estimate;
  j["total_ms"] = saturated(r.total_ms);
  return corvane_core::to_pretty_json(j);
}

}  // namespace corvane_products::point_timeseries
