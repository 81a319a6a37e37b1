#pragma once
// The records nested in the satellite and lightning answers and report files, one writer each, so a
// record reads the same in every document that holds it: stage timings, channel files, artifacts
// with their web-map overlay, bounds, band, date-times and paths. Each writer adds its record under
// its key to the object being built; documents are then written with the pretty JSON writer.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "products/goes/glm_lightning_timing.hpp"
#include "products/goes/goes.hpp"

namespace corvane_products::satellite::batch {

struct GoesSatelliteTiming {
  std::uint64_t discovery_ms = 0;
  std::uint64_t abi_download_ms = 0;
  std::uint64_t glm_download_ms = 0;
  std::uint64_t render_ms = 0;
  std::uint64_t total_ms = 0;
};

struct GoesSourceFile {
  std::string key;
  std::string url;
  std::uint64_t size_bytes = 0;
  std::string last_modified;
  std::filesystem::path local_path;
  bool cache_hit = false;
};

// West, east, south, north in degrees.
using BoundsArray = std::array<double, 4>;

// One corner of an overlaid image, [lon, lat]; none where that corner of the image sees no Earth
// (written as null).
using OverlayCorner = std::optional<std::array<double, 2>>;

struct GoesMapboxOverlay {
  std::string overlay_type;
  BoundsArray bounds{};
  // The image's corners: top-left, top-right, bottom-right, bottom-left.
  std::array<OverlayCorner, 4> coordinates{};
  double opacity = 0.0;
  goes::UtcTime timestamp{};
};

struct GoesSatelliteArtifact {
  std::string product;
  std::string title;
  std::string kind;
  std::optional<std::uint8_t> band;
  std::string satellite;
  goes::UtcTime scan_time_utc{};
  goes::UtcTime product_time_utc{};
  std::string domain;
  std::string domain_label;
  BoundsArray bounds{};
  std::string resolution;
  std::filesystem::path png_path;
  std::vector<std::string> source_keys;
  goes::UtcTime generated_at_utc{};
  GoesMapboxOverlay mapbox_overlay;
  std::uint64_t timing_ms = 0;
};

// The one failure of a record: a path that is not UTF-8 text.
struct RecordError {
  std::string text;
  const std::string& message() const { return text; }
};
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

template <class T = void>
using RecordResult = std::expected<T, RecordError>;

using Json = nlohmann::ordered_json;

// RFC 3339 in UTC with "Z": no fraction on a whole second, else 3, 6 or 9 digits (the fewest exact).
std::string utc_text(goes::UtcTime time);

// A 64-bit float as JSON: null when not finite.
Json number_json(double value);

void write_bounds(Json& object, std::string_view key, const BoundsArray& bounds);
void write_band(Json& object, std::string_view key, std::optional<std::uint8_t> band);
void write_time(Json& object, std::string_view key, goes::UtcTime time);
void write_optional_time(Json& object, std::string_view key, const std::optional<goes::UtcTime>& time);
RecordResult<> write_path(Json& object, std::string_view key, const std::filesystem::path& path);
// Null when the path is empty.
RecordResult<> write_optional_path(Json& object, std::string_view key, const std::filesystem::path& path);
// Left out altogether, key included, when absent.
RecordResult<> write_path_if_present(Json& object, std::string_view key,
                                     const std::optional<std::filesystem::path>& path);

void write_satellite_timing(Json& object, std::string_view key, const GoesSatelliteTiming& timing);
void write_lightning_timing(Json& object, std::string_view key, const lightning::GlmLightningTiming& timing);
// Members named by the channel number in ascending numeric order ("2" before "13").
RecordResult<> write_channel_files(Json& object, std::string_view key,
                                   const std::map<std::uint8_t, GoesSourceFile>& files);
RecordResult<> write_artifacts(Json& object, std::string_view key,
                               const std::vector<GoesSatelliteArtifact>& artifacts);

}  // namespace corvane_products::satellite::batch
