/*
 * Reads a sounding column from JSON text, with its optional metadata as a nested record. One
 * JsonReader is shared by both levels and gathers their failures, so the helpers return nothing
 * and the outcome is known only at the final `finish`. The order of the field reads matters,
 * because either record may also be written as an array.
 */
#include "python/sounding_request.hpp"

#include <fmt/format.h>

namespace corvane_python {

namespace {

using corvane_core::JsonReader;
using corvane_core::JsonValue;
using corvane_core::ObjectReader;
using corvane_sounding::bridge::SoundingColumn;
using corvane_sounding::bridge::SoundingMetadata;
using Levels = corvane_core::json_kind::List<corvane_core::json_kind::F64>;

// One count serves both records: the column has six level lists plus omega and metadata, and the
// metadata has two required fields, three coordinates and three sampling fields.
constexpr std::size_t kFields = 8;

void read_metadata(JsonReader& reader, const JsonValue& value, SoundingMetadata& out) {
  ObjectReader obj(reader, &value, "struct SoundingMetadata", kFields);
  obj.required("station_id", out.station_id);
  obj.required("valid_time", out.valid_time);
  // In the object form a coordinate may simply be left out; in the array form its place must be
  // filled, or the later fields would shift.
  if (value.type == JsonValue::Type::Array) {
    // Positionally the three coordinates are required values (null still meaning absent).
    for (auto [key, field] :
         {std::pair{"latitude_deg", &out.latitude_deg}, std::pair{"longitude_deg", &out.longitude_deg},
          std::pair{"elevation_m", &out.elevation_m}}) {
      // A null leaves the field unset, and a value that fails to read as a number is not stored.
      if (const JsonValue* v = obj.required_value(key); v != nullptr && !v->is_null()) {
        double number = 0.0;
        if (reader.read(*v, number)) *field = number;
      }
    }
  } else {
    obj.optional("latitude_deg", out.latitude_deg);
    obj.optional("longitude_deg", out.longitude_deg);
    obj.optional("elevation_m", out.elevation_m);
  }
  obj.optional("sample_method", out.sample_method);
  obj.optional("box_radius_lat_deg", out.box_radius_lat_deg);
  obj.optional("box_radius_lon_deg", out.box_radius_lon_deg);
  obj.finish();
}

}  // namespace

std::expected<SoundingColumn, corvane_core::JsonError> parse_sounding_column_json(std::string_view text) {
  JsonReader reader(text);
  SoundingColumn column;
  if (const JsonValue* root = reader.root()) {
    ObjectReader obj(reader, root, "struct SoundingColumn", kFields);
    // These calls follow the array form's positions, pressure first; reordering them would put an
    // array's values into the wrong lists.
    obj.required<Levels>("pressure_hpa", column.pressure_hpa);
    obj.required<Levels>("height_m_msl", column.height_m_msl);
    obj.required<Levels>("temperature_c", column.temperature_c);
    obj.required<Levels>("dewpoint_c", column.dewpoint_c);
    obj.required<Levels>("u_ms", column.u_ms);
    obj.required<Levels>("v_ms", column.v_ms);
    // Both optional members may be left out, but an explicit null is refused.
    if (const JsonValue* omega = obj.find("omega_pa_s")) reader.read<Levels>(*omega, column.omega_pa_s);
    if (const JsonValue* metadata = obj.find("metadata")) read_metadata(reader, *metadata, column.metadata);
    obj.finish();
  }
  // Checked before the column is handed out, so a partly filled column never reaches the caller.
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return column;
}

std::string sounding_column_error_text(const corvane_core::JsonError& error) {
  return fmt::format("Invalid sounding column: {}", error.message());
}

}  // namespace corvane_python
