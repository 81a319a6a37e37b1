#pragma once
// The stage times of one lightning map, in whole milliseconds of a monotonic clock.

#include <cstdint>

namespace corvane_products::lightning {

struct GlmLightningTiming {
  std::uint64_t ingest_ms = 0;          // reading the GLM files and collecting flashes
  std::uint64_t render_request_ms = 0;  // building the map request with its overlays
  std::uint64_t render_ms = 0;          // rendering and writing the PNG
  std::uint64_t write_json_ms = 0;      // writing the flash data file
  std::uint64_t total_ms = 0;           // the whole call
  friend bool operator==(const GlmLightningTiming&, const GlmLightningTiming&) = default;
};

}  // namespace corvane_products::lightning
