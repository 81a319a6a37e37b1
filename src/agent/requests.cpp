/*
 * Turns JSON request documents into typed structs and back. Both directions walk the same
 * each_field lists: read_document parses the text and read_object hands each listed member to a
 * FieldReader, while write_document hands it to a FieldWriter that appends keys to an ordered
 * object. Reading goes on past a refused member, because failures collect in the shared JsonReader
 * and come out of its finish() at the end. The order of a list is therefore part of the format: it
 * sets the slots of the array form on reading and the key order on writing.
 */
#include "agent/requests.hpp"

#include <type_traits>

#include "core/path_text.hpp"

namespace corvane_agent {

namespace {

using corvane_core::JsonReader;
using corvane_core::JsonValue;
using corvane_core::ObjectReader;

// One list of members per document, shared by the reader and the writer; R is the struct,
// const or not.

// A member's key and its one accepted alias, if any. Messages and the writer use the key.
struct Key {
  // Both pointers are kept without a copy, so they must outlive the Key; the lists below pass
  // string literals.
  const char* name;
  const char* alias = nullptr;
  // Implicit on purpose: the lists can pass a bare literal such as "model" where the callbacks
  // take a Key.
  Key(const char* n) : name(n) {}  // NOLINT: plain names stay plain
  Key(const char* n, const char* a) : name(n), alias(a) {}
  corvane_core::JsonKeys keys() const {
    // The null test has to come first, since building a string_view from a null pointer is
    // undefined.
    if (alias == nullptr) return corvane_core::JsonKeys(name);
    return corvane_core::JsonKeys{std::string_view(name), std::string_view(alias)};
  }
};

// Path members: read as JSON strings, refused with the path wording (a NUL with its own).
struct PathKind {
  using value_type = std::string;
  static constexpr std::string_view expecting = "path string";
  static bool read(corvane_core::JsonReader& r, const corvane_core::JsonValue& v, value_type& out) {
    // Numbers, null, arrays and objects are refused here with the path wording, before the text is
    // looked at.
    if (v.type != corvane_core::JsonValue::Type::String) {
      r.fail_invalid_type(v, expecting);
      return false;
    }
    // The text is stored before it is checked, so after a refusal out still holds the refused
    // path. read_document then returns the error and drops the whole struct.
    out = v.text;
    return corvane_core::check_path_text(r, v, out);
  }
};
using corvane_core::json_kind::PathText;
// Empty tag that carries a reading rule as a type. A path and a plain string are both std::string
// members, so the member's type alone could not select the rule; the tag selects the FieldReader
// overload that does.
template <class Kind>
struct As {};

// The renderer's PNG compression, kept by name: the requests pass it on and do not include the
// renderer.
struct PngCompressionNames {
  static constexpr std::string_view names[] = {"default", "fast", "fastest"};
  static constexpr std::string_view expecting = "enum PngCompression";
};
using PngCompressionName = corvane_core::json_kind::VariantName<PngCompressionNames>;

// Members in declaration order: the positional (array) form of the document fills them in this
// order, so it must not change.
template <class R, class F>
void each_field(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, RenderMapsEnsembleRequestJson> {
  // As an array, ["member", 3, null] sets selector to "member" and member_index to 3, and leaves
  // stat absent.
  f("selector", r.selector);
  f("member_index", r.member_index);
  f("stat", r.stat);
}

// This list, not the order of the struct's members, fixes the array slots and the written key
// order: source_mode is fourteenth here but sixth in the struct. A new member needs a line here
// and a higher count in positional_members.
template <class R, class F>
void each_field(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, RenderMapsRequestJson> {
  using corvane_core::json_kind::Usize;
  f("model", r.model);
  // A document may use either spelling, "date_yyyymmdd" or "date"; to_json writes the first one.
  f(Key("date_yyyymmdd", "date"), r.date_yyyymmdd);
  f(Key("cycle_utc", "cycle"), r.cycle_utc);
  f(Key("forecast_hour", "forecastHour"), r.forecast_hour);
  f("source", r.source);
  f("region", r.region);
  f("domain", r.domain);
  f("domains", r.domains);
  f("bounds", r.bounds);
  // The tag matters for reading only; FieldWriter ignores it and writes the stored string.
  f(Key("out_dir", "out"), r.out_dir, As<PathKind>{});
  f("cache_dir", r.cache_dir, As<PathKind>{});
  f("use_cache", r.use_cache);
  f("no_cache", r.no_cache);
  f("source_mode", r.source_mode);
  f("products", r.products);
  f("direct_recipes", r.direct_recipes);
  f("derived_recipes", r.derived_recipes);
  f(Key("output_width", "width"), r.output_width);
  f(Key("output_height", "height"), r.output_height);
  f("place_label_density", r.place_label_density);
  f("direct_product_overrides", r.direct_product_overrides);
  f("surface_product_override", r.surface_product_override);
  f("pressure_product_override", r.pressure_product_override);
  f("allow_large_heavy_domain", r.allow_large_heavy_domain);
  f("windowed_products", r.windowed_products);
  f("composites", r.composites);
  f("grid_overlays", r.grid_overlays);
  f("domain_jobs", r.domain_jobs, As<Usize>{});
  f("ensemble", r.ensemble);
}

// Declared early because the lists below compare their callback's type with it to choose an order.
struct FieldWriter;

// The reader takes the members in the request's documented order (that of its array form); the
// writer keeps the declaration order the command line's documents have always shown.
template <class R, class F>
void each_field(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, RenderGlmLightningRequestJson> {
  f("domain", r.domain);
  f("bounds", r.bounds);
  f("label", r.label);
  f("data_dir", r.data_dir, As<PathText>{});
  f(Key("out_dir", "out"), r.out_dir, As<PathText>{});
  // Only three members change places. The sixth element of an array document is width, while a
  // written document shows max_age_min before width. Named members are matched by key, so a
  // written document still reads back correctly.
  if constexpr (std::is_same_v<std::remove_cvref_t<F>, FieldWriter>) {
    f("max_age_min", r.max_age_min);
    f("width", r.width);
    f("height", r.height);
  } else {
    f("width", r.width);
    f("height", r.height);
    f("max_age_min", r.max_age_min);
  }
  f("high_speed_png", r.high_speed_png);
}

// The reader takes the members in the request's documented order (that of its array form), with
// `abi_sector` and `out` as aliases; the writer keeps the declaration order.
template <class R, class F>
void each_field(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, RenderGoesSatelliteRequestJson> {
  // Both branches must name the same 29 members. One added only to the first would be written but
  // not read, and one added only to the second would be read but missing from to_json.
  if constexpr (std::is_same_v<std::remove_cvref_t<F>, FieldWriter>) {
    f("satellite", r.satellite);
    f("sector", r.sector);
    f("abi_product", r.abi_product);
    f("products", r.products);
    f("domain", r.domain);
    f("bounds", r.bounds);
    f("label", r.label);
    f("auto_bounds", r.auto_bounds);
    f("allow_high_resolution_full_disk", r.allow_high_resolution_full_disk);
    f("sequence_count", r.sequence_count);
    f("sequence_gif", r.sequence_gif);
    f("sequence_gif_delay_ms", r.sequence_gif_delay_ms);
    f("width", r.width);
    f("height", r.height);
    f("out_dir", r.out_dir, As<PathText>{});
    f("cache_dir", r.cache_dir, As<PathText>{});
    f("use_cache", r.use_cache);
    f("no_cache", r.no_cache);
    f("scan_lookback_hours", r.scan_lookback_hours);
    f("discovery_retries", r.discovery_retries);
    f("retry_sleep_ms", r.retry_sleep_ms);
    f("skip_scan_id", r.skip_scan_id);
    f("no_glm", r.no_glm);
    f("download_glm", r.download_glm);
    f("glm_fetch_count", r.glm_fetch_count);
    f("glm_lookback_hours", r.glm_lookback_hours);
    f("glm_max_age_min", r.glm_max_age_min);
    f("high_speed_png", r.high_speed_png);
    f("png_compression", r.png_compression, As<PngCompressionName>{});
  } else {
    // Slots of the array form: satellite, abi_product and sector are the first three, whereas the
    // writer puts sector second.
    f("satellite", r.satellite);
    f("abi_product", r.abi_product);
    f(Key("sector", "abi_sector"), r.sector);
    f("domain", r.domain);
    f("bounds", r.bounds);
    f("label", r.label);
    f(Key("out_dir", "out"), r.out_dir, As<PathText>{});
    f("cache_dir", r.cache_dir, As<PathText>{});
    f("products", r.products);
    f("width", r.width);
    f("height", r.height);
    f("scan_lookback_hours", r.scan_lookback_hours);
    f("discovery_retries", r.discovery_retries);
    f("retry_sleep_ms", r.retry_sleep_ms);
    f("use_cache", r.use_cache);
    f("no_cache", r.no_cache);
    f("download_glm", r.download_glm);
    f("no_glm", r.no_glm);
    f("glm_fetch_count", r.glm_fetch_count);
    f("glm_lookback_hours", r.glm_lookback_hours);
    f("glm_max_age_min", r.glm_max_age_min);
    f("high_speed_png", r.high_speed_png);
    f("png_compression", r.png_compression, As<PngCompressionName>{});
    f("skip_scan_id", r.skip_scan_id);
    f("auto_bounds", r.auto_bounds);
    f("allow_high_resolution_full_disk", r.allow_high_resolution_full_disk);
    f("sequence_count", r.sequence_count);
    f("sequence_gif", r.sequence_gif);
    f("sequence_gif_delay_ms", r.sequence_gif_delay_ms);
  }
}

// One list serves both directions here, with no aliases. This request has no array form, so the
// order affects only the written document.
template <class R, class F>
void each_field(R& r,
                F&& f) requires std::is_same_v<std::remove_const_t<R>, SamplePointTimeseriesRequestJson> {
  f("point", r.point);
  f("lat", r.lat);
  f("lon", r.lon);
  f("model", r.model);
  f("source", r.source);
  f("date_yyyymmdd", r.date_yyyymmdd);
  f("cycle_utc", r.cycle_utc);
  f("forecast_hour_start", r.forecast_hour_start);
  f("forecast_hour_end", r.forecast_hour_end);
  f("forecast_hours", r.forecast_hours);
  f("variables", r.variables);
  f("method", r.method);
  f("cache_dir", r.cache_dir, As<PathText>{});
  f("use_cache", r.use_cache);
  f("no_cache", r.no_cache);
}

// Type name handed to ObjectReader along with the value. The last branch takes whatever type is
// left, so a new request type needs its own branch or it would carry the sample-point name.
template <class R>
constexpr std::string_view struct_name() {
  if constexpr (std::is_same_v<R, RenderMapsRequestJson>) {
    return "struct RenderMapsRequestJson";
  } else if constexpr (std::is_same_v<R, RenderMapsEnsembleRequestJson>) {
    return "struct RenderMapsEnsembleRequestJson";
  } else if constexpr (std::is_same_v<R, RenderGlmLightningRequestJson>) {
    return "struct RenderGlmLightningRequestJson";
  } else if constexpr (std::is_same_v<R, RenderGoesSatelliteRequestJson>) {
    return "struct RenderGoesSatelliteRequestJson";
  } else {
    return "struct SamplePointTimeseriesRequestJson";
  }
}

// Declared ahead because the two call each other: FieldReader reads the nested ensemble through
// read_object, which in turn builds a FieldReader.
template <class R>
void read_object(JsonReader& reader, const JsonValue* value, R& out);

// Callback that fills one member per call. The ensemble and map overloads are not templates, so
// they win over the generic one for those two member types; a list entry with an As tag goes to
// the three-argument form.
struct FieldReader {
  JsonReader& reader;
  ObjectReader& object;
  bool positional = false;  // the document is an array of members

  void operator()(Key key, std::optional<RenderMapsEnsembleRequestJson>& out) {
    // The nested document gets its own ObjectReader and its own positional flag, so an ensemble
    // may be an array inside a request given as an object, or the other way round.
    if (const JsonValue* value = object.optional_value(key.keys())) {
      RenderMapsEnsembleRequestJson nested;
      read_object(reader, value, nested);
      out = std::move(nested);
    }
  }
  // The override map has no "absent" state: as a named member, null is refused like any other
  // non-object; in the positional form every member reads null as left out.
  void operator()(Key key, std::map<std::string, std::string>& out) {
    // Uses find so that a null value is still seen here and can be judged by the form of the
    // document. When the key is absent the map stays empty.
    const JsonValue* value = object.find(key.keys());
    if (value != nullptr && !(positional && value->is_null())) {
      reader.read<corvane_core::json_kind::TextMap>(*value, out);
    }
  }
  template <class T>
  void operator()(Key key, T& out) {
    object.optional(key.keys(), out);  // a refusal is recorded in the reader
  }
  template <class T, class Kind>
  void operator()(Key key, T& out, As<Kind>) {
    object.optional<Kind>(key.keys(), out);
  }
};

// Documents that may also be given as an array of their members in declaration order.
template <class R>
constexpr std::optional<std::size_t> positional_members() {
  // Each count must equal the number of entries the reader's list visits for that type: 29 for
  // maps, 3 for the ensemble, 9 for lightning, 29 for satellite. No value means the document has
  // no array form.
  if constexpr (std::is_same_v<R, RenderMapsRequestJson>) {
    return 29;
  } else if constexpr (std::is_same_v<R, RenderMapsEnsembleRequestJson>) {
    return 3;
  } else if constexpr (std::is_same_v<R, RenderGlmLightningRequestJson>) {
    return 9;
  } else if constexpr (std::is_same_v<R, RenderGoesSatelliteRequestJson>) {
    return 29;
  } else {
    return std::nullopt;
  }
}

// Reads one object, or an array where the type has that form, into out. It returns nothing, as
// failures stay in the reader, so callers must ask the reader before they use out.
template <class R>
void read_object(JsonReader& reader, const JsonValue* value, R& out) {
  ObjectReader object(reader, value, struct_name<R>(), positional_members<R>());
  // Has to come before value is dereferenced below, and keeps the members from being visited on a
  // value that was refused as a whole.
  if (!object.valid()) {
    return;
  }
  each_field(out, FieldReader{reader, object, value->type == JsonValue::Type::Array});
  // Comes last, after every listed member has been asked for.
  object.finish();
}

// Parses the text and fills a fresh request, so a member the document leaves out stays absent. The
// caller gets either the complete request or the error, never a partly filled struct.
template <class R>
std::expected<R, JsonError> read_document(std::string_view text) {
  JsonReader reader(text);
  R request;
  if (reader.root() != nullptr) {
    read_object(reader, reader.root(), request);
  }
  // Asked even when there is no root, so text that does not parse also ends in an error here.
  if (auto done = reader.finish(); !done) {
    return std::unexpected(done.error());
  }
  return request;
}

// Callback that adds one member per call to the object it refers to. Keys land in the order of the
// calls, since ordered_json keeps insertion order.
struct FieldWriter {
  nlohmann::ordered_json& out;

  void operator()(Key key, const std::map<std::string, std::string>& map) const {
    // The map has no absent state, so empty stands for "not given": a document with an empty
    // override object is written back without that key.
    if (!map.empty()) {
      out[key.name] = map;
    }
  }
  template <class T, class Kind>
  void operator()(Key key, const std::optional<T>& value, As<Kind>) const {
    (*this)(key, value);
  }
  template <class T>
  void operator()(Key key_, const std::optional<T>& value) const {
    const char* key = key_.name;
    // An absent member leaves no key at all, not a null.
    if (!value) {
      return;
    }
    // This test picks the form at compile time: the ensemble becomes a nested object, free-form
    // JSON is converted, and the rest is assigned directly.
    if constexpr (std::is_same_v<T, RenderMapsEnsembleRequestJson>) {
      nlohmann::ordered_json nested = nlohmann::ordered_json::object();
      // The struct is const here, which is why the lists strip const before they compare types. An
      // ensemble that is present but has no members set is written as an empty object.
      each_field(*value, FieldWriter{nested});
      out[key] = std::move(nested);
    } else if constexpr (std::is_same_v<T, std::vector<nlohmann::json>> ||
                         std::is_same_v<T, nlohmann::json>) {
      // json and ordered_json are different types, so the value crosses over as text. Plain json
      // keeps its object keys sorted, so a composite read as {"b":1,"a":2} is written as
      // {"a":2,"b":1}. dump() throws if a string is not valid UTF-8.
      out[key] = nlohmann::ordered_json::parse(nlohmann::json(*value).dump());
    } else {
      out[key] = *value;
    }
  }
};

template <class R>
nlohmann::ordered_json write_document(const R& request) {
  // Starts as an object because a default ordered_json is null; a request with nothing set is
  // written as {}.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  each_field(request, FieldWriter{out});
  return out;
}

}  // namespace

// The public readers only choose the struct; the rules come from the lists and tables selected by
// that type.
std::expected<RenderMapsRequestJson, JsonError> read_render_maps_request(std::string_view text) {
  return read_document<RenderMapsRequestJson>(text);
}
std::expected<RenderGlmLightningRequestJson, JsonError> read_render_glm_lightning_request(
    std::string_view text) {
  return read_document<RenderGlmLightningRequestJson>(text);
}
std::expected<RenderGoesSatelliteRequestJson, JsonError> read_render_goes_satellite_request(
    std::string_view text) {
  return read_document<RenderGoesSatelliteRequestJson>(text);
}
std::expected<SamplePointTimeseriesRequestJson, JsonError> read_sample_point_timeseries_request(
    std::string_view text) {
  return read_document<SamplePointTimeseriesRequestJson>(text);
}

// Takes the request as it stands: no defaults are filled in and no values are checked on the way
// out.
nlohmann::ordered_json to_json(const RenderMapsRequestJson& request) {
  return write_document(request);
}
nlohmann::ordered_json to_json(const RenderGlmLightningRequestJson& request) {
  return write_document(request);
}
nlohmann::ordered_json to_json(const RenderGoesSatelliteRequestJson& request) {
  return write_document(request);
}
nlohmann::ordered_json to_json(const SamplePointTimeseriesRequestJson& request) {
  return write_document(request);
}

}  // namespace corvane_agent
