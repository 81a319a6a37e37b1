/*
 * Builds the JSON form of satellite report records from small writers that each set at most one
 * key on an object the caller owns. Numbers, times and bounds cannot be refused here, but a path
 * can, so whatever contains a path returns a result that the caller must check. Those writers
 * finish their value before assigning it, so an error leaves the caller's object as it was. Nested
 * records are built in a local object and moved in at the end.
 */
#include "products/goes/report_records.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"

namespace corvane_products::satellite::batch {

namespace {

std::string key_text(std::string_view key) {
  return std::string(key);
}

// Fails with a fixed message that does not include the path, since JSON text has to be valid UTF-8
// and a file name need not be.
RecordResult<std::string> path_text(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!corvane_core::is_valid_utf8(text)) return std::unexpected(RecordError{std::string(kInvalidUtf8Path)});
  return text;
}

// A non-finite bound becomes null in its own slot, so the other bounds keep their positions.
Json bounds_json(const BoundsArray& bounds) {
  Json out = Json::array();
  for (const double v : bounds) out.push_back(number_json(v));
  return out;
}

// The PNG path is the only field that can fail; its error drops the partly built object.
RecordResult<Json> artifact_json(const GoesSatelliteArtifact& a) {
  Json out = Json::object();
  out["product"] = a.product;
  out["title"] = a.title;
  out["kind"] = a.kind;
  write_band(out, "band", a.band);
  out["satellite"] = a.satellite;
  write_time(out, "scan_time_utc", a.scan_time_utc);
  write_time(out, "product_time_utc", a.product_time_utc);
  out["domain"] = a.domain;
  out["domain_label"] = a.domain_label;
  write_bounds(out, "bounds", a.bounds);
  out["resolution"] = a.resolution;
  if (auto done = write_path(out, "png_path", a.png_path); !done) return std::unexpected(done.error());
  out["source_keys"] = a.source_keys;
  write_time(out, "generated_at_utc", a.generated_at_utc);
  Json overlay = Json::object();
  overlay["overlay_type"] = a.mapbox_overlay.overlay_type;
  write_bounds(overlay, "bounds", a.mapbox_overlay.bounds);
  Json corners = Json::array();
  for (const auto& corner : a.mapbox_overlay.coordinates) {
    // A missing corner is written as null instead of being skipped, so later corners keep their
    // index.
    corners.push_back(corner ? Json::array({number_json((*corner)[0]), number_json((*corner)[1])}) : Json());
  }
  overlay["coordinates"] = std::move(corners);
  overlay["opacity"] = number_json(a.mapbox_overlay.opacity);
  write_time(overlay, "timestamp", a.mapbox_overlay.timestamp);
  out["mapbox_overlay"] = std::move(overlay);
  out["timing_ms"] = a.timing_ms;
  return out;
}

}  // namespace

// Formats a time as ISO 8601 text ending in Z, with a fraction only when the time is not on a
// whole second.
std::string utc_text(goes::UtcTime time) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the remainder non-negative before 1970: half a second
  // before the epoch splits into second -1 plus 500'000'000 ns and prints as
  // 1969-12-31T23:59:59.500Z.
  const auto secs = floor<seconds>(time);
  const auto ns = (time - secs).count();  // 0 .. 999'999'999
  const auto days_part = floor<days>(secs);
  const year_month_day ymd{days_part};
  const hh_mm_ss<seconds> hms{secs - days_part};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Picks the shortest of three, six or nine digits that loses nothing: 250'000'000 ns gives
  // ".250", 1'500'000 gives ".001500" and 1'500 gives ".000001500".
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += 'Z';
  return out;
}

// JSON has no NaN or infinity, so those become null.
Json number_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

void write_bounds(Json& object, std::string_view key, const BoundsArray& bounds) {
  object[key_text(key)] = bounds_json(bounds);
}

// An absent band still writes its key, with null as the value.
void write_band(Json& object, std::string_view key, std::optional<std::uint8_t> band) {
  if (band) {
    object[key_text(key)] = static_cast<unsigned>(*band);
  } else {
    object[key_text(key)] = nullptr;
  }
}

void write_time(Json& object, std::string_view key, goes::UtcTime time) {
  object[key_text(key)] = utc_text(time);
}

void write_optional_time(Json& object, std::string_view key, const std::optional<goes::UtcTime>& time) {
  if (time) {
    write_time(object, key, *time);
  } else {
    object[key_text(key)] = nullptr;
  }
}

// Converts the path before touching the object, so on failure the key is neither added nor
// changed.
RecordResult<> write_path(Json& object, std::string_view key, const std::filesystem::path& path) {
  auto text = path_text(path);
  if (!text) return std::unexpected(text.error());
  object[key_text(key)] = std::move(*text);
  return {};
}

// Here an empty path means there is none: the key is written as null and the call succeeds.
RecordResult<> write_optional_path(Json& object, std::string_view key, const std::filesystem::path& path) {
  if (path.empty()) {
    object[key_text(key)] = nullptr;
    return {};
  }
  return write_path(object, key, path);
}

// Unlike write_optional_path, an absent path leaves the key out altogether. Only a missing
// optional counts as absent; an empty path inside it goes on to write_path.
RecordResult<> write_path_if_present(Json& object, std::string_view key,
                                     const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  return write_path(object, key, *path);
}

void write_satellite_timing(Json& object, std::string_view key, const GoesSatelliteTiming& t) {
  Json out = Json::object();
  out["discovery_ms"] = t.discovery_ms;
  out["abi_download_ms"] = t.abi_download_ms;
  out["glm_download_ms"] = t.glm_download_ms;
  out["render_ms"] = t.render_ms;
  out["total_ms"] = t.total_ms;
  object[key_text(key)] = std::move(out);
}

void write_lightning_timing(Json& object, std::string_view key, const lightning::GlmLightningTiming& t) {
  Json out = Json::object();
  out["ingest_ms"] = t.ingest_ms;
  out["render_request_ms"] = t.render_request_ms;
  out["render_ms"] = t.render_ms;
  out["write_json_ms"] = t.write_json_ms;
  out["total_ms"] = t.total_ms;
  object[key_text(key)] = std::move(out);
}

// Writes one object per channel, keyed by the channel number as decimal text without padding, so
// channel 2 is under "2". The first path that fails ends the call before the outer key is set.
RecordResult<> write_channel_files(Json& object, std::string_view key,
                                   const std::map<std::uint8_t, GoesSourceFile>& files) {
  Json out = Json::object();
  for (const auto& [channel, file] : files) {  // the map's order is the numeric order
    Json f = Json::object();
    f["key"] = file.key;
    f["url"] = file.url;
    f["size_bytes"] = file.size_bytes;
    f["last_modified"] = file.last_modified;
    if (auto done = write_path(f, "local_path", file.local_path); !done) return done;
    f["cache_hit"] = file.cache_hit;
    out[std::to_string(channel)] = std::move(f);
  }
  object[key_text(key)] = std::move(out);
  return {};
}

// Keeps the artifacts in their given order. One artifact with an unusable path fails the whole
// list, so a shortened list is never written.
RecordResult<> write_artifacts(Json& object, std::string_view key,
                               const std::vector<GoesSatelliteArtifact>& artifacts) {
  Json out = Json::array();
  for (const auto& artifact : artifacts) {
    auto a = artifact_json(artifact);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  object[key_text(key)] = std::move(out);
  return {};
}

}  // namespace corvane_products::satellite::batch
