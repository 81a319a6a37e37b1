#pragma once
// Builds map render requests for the developer tool, the benchmarks and the real-data map tests:
// a GRIB2 message on its native projection with the basemap and a colour scale suited to its
// parameter, or a request described in JSON with raw float32 arrays beside it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "render/png.hpp"
#include "render/projected_map.hpp"
#include "render/request.hpp"
#include "render/settings.hpp"

namespace rendertool {

enum class FillPath : std::uint8_t { Auto, Triangle, Inverse };

// Where the time of building a GRIB2 map request goes (milliseconds), for the tool's timing line.
struct GribSourceTiming {
  double parse_ms = 0, decode_ms = 0, coordinates_ms = 0, map_ms = 0;
};

struct GribMapOptions {
  std::uint32_t width = 1400;
  std::uint32_t height = 1100;
  FillPath path = FillPath::Auto;
  // Replaces the grid's native projection (e.g. Robinson for a global grid).
  std::optional<corvane_render::ProjectionSpec> projection;
  corvane_render::RenderSettings settings;
  // Filled when given.
  GribSourceTiming* timing = nullptr;
  // Every point's latitude and longitude, also where the map places its grid without them (a Lambert
  // grid drawn on its own projection): for a caller that adds barbs or streamlines to the request.
  bool coordinates = false;
};

std::expected<corvane_render::MapRenderRequest, std::string> grib_map_request(
    std::span<const std::uint8_t> bytes, std::size_t index, const GribMapOptions& options);

// JSON description: see tools/rendertool/README in main.cpp's usage text.
std::expected<corvane_render::MapRenderRequest, std::string> json_map_request(
    const std::filesystem::path& path, const corvane_render::RenderSettings& settings);

std::string timing_json(const corvane_render::RenderPngTiming& t);
// The same with the request's preparation (reading the file, the GRIB2 side) and the whole process.
std::string timing_json(const corvane_render::RenderPngTiming& t, double read_ms, const GribSourceTiming& source,
                        double process_ms);

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& path,
                                                                 std::uintmax_t limit = 1ull << 31);

}  // namespace rendertool
