#pragma once
// The request document of render_goes_native_sequence_json: read strictly (aliases, repeats refused,
// the positional array form), then turned into the sequence engine's request with the defaults and
// the bounds rule of this entry.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "products/satellite/native_sequence.hpp"
#include "python/errors.hpp"
#include "render/json_kinds.hpp"

namespace corvane_python {

// Members in the document's declared order, which the array form follows.
struct RenderGoesNativeSequenceRequestJson {
  std::optional<std::string> satellite;
  std::optional<std::string> abi_product;
  std::optional<std::string> abi_sector;  // alias "sector"
  std::optional<std::string> product;
  std::optional<std::string> domain_slug;   // alias "domain"
  std::optional<std::string> domain_label;  // alias "label"
  std::optional<std::vector<double>> bounds;
  std::optional<double> west;
  std::optional<double> east;
  std::optional<double> south;
  std::optional<double> north;
  std::optional<std::string> out_dir;  // alias "out"
  std::optional<std::string> cache_dir;
  std::optional<corvane_core::UtcTime> start_time_utc;  // alias "start"
  std::optional<corvane_core::UtcTime> end_time_utc;    // alias "end"
  std::optional<std::uint64_t> latest_count;
  std::optional<std::uint32_t> scan_lookback_hours;
  std::optional<std::uint32_t> min_step_minutes;
  std::optional<bool> use_cache;
  std::optional<bool> no_cache;
  std::optional<double> downsample;
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;
  std::optional<std::uint64_t> download_workers;
  std::optional<std::uint64_t> render_workers;
  std::optional<std::uint32_t> discovery_retries;
  std::optional<std::uint64_t> retry_sleep_ms;
  std::optional<bool> high_speed_png;
  std::optional<corvane_render::PngCompression> png_compression;
};

std::expected<RenderGoesNativeSequenceRequestJson, corvane_core::JsonError> read_render_goes_native_sequence_request(
    std::string_view text);

// The bounds rule and the defaults; a bounds refusal is a ValueError with its text alone.
PyResult<corvane_products::satellite::native_sequence::GoesNativeSequenceRequest> native_sequence_request(
    const RenderGoesNativeSequenceRequestJson& document);

}  // namespace corvane_python
