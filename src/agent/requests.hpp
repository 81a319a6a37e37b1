#pragma once
// The four request documents the command line builds and hands to the functions that run them:
// render-maps, render-lightning (GLM), render-satellite (GOES ABI) and sample-point-timeseries.
// A command-line call and a JSON call reach the same typed request: the option loops fill these
// structs, and `--request` / `--request-json` read them with the readers below (the same readers
// the Python request functions use).
//
// Every key is optional: an absent key means "not given", and the function that runs the request
// applies its own default. to_json writes the given keys only, in declaration order.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace corvane_agent {

using corvane_core::JsonError;

struct RenderMapsEnsembleRequestJson {
  std::optional<std::string> selector;  // "member" or "stat"
  std::optional<std::uint16_t> member_index;
  std::optional<std::string> stat;
  friend bool operator==(const RenderMapsEnsembleRequestJson&,
                         const RenderMapsEnsembleRequestJson&) = default;
};

struct RenderMapsRequestJson {
  std::optional<std::string> model;
  std::optional<std::string> date_yyyymmdd;
  std::optional<std::uint8_t> cycle_utc;
  std::optional<std::uint16_t> forecast_hour;
  std::optional<std::string> source;
  std::optional<std::string> source_mode;
  std::optional<std::string> domain;
  std::optional<std::string> region;
  std::optional<std::vector<std::string>> domains;
  std::optional<std::vector<double>> bounds;
  std::optional<std::vector<std::string>> products;
  std::optional<std::vector<std::string>> direct_recipes;
  std::optional<std::vector<std::string>> derived_recipes;
  std::optional<std::vector<std::string>> windowed_products;
  std::optional<std::string> out_dir;
  std::optional<std::string> cache_dir;
  std::optional<bool> use_cache;
  std::optional<bool> no_cache;
  std::optional<std::uint32_t> output_width;
  std::optional<std::uint32_t> output_height;
  std::optional<std::string> place_label_density;
  std::optional<std::uint64_t> domain_jobs;
  std::optional<bool> allow_large_heavy_domain;
  std::map<std::string, std::string> direct_product_overrides;
  std::optional<std::string> surface_product_override;
  std::optional<std::string> pressure_product_override;
  std::optional<std::vector<nlohmann::json>> composites;
  std::optional<std::vector<nlohmann::json>> grid_overlays;
  std::optional<RenderMapsEnsembleRequestJson> ensemble;
  friend bool operator==(const RenderMapsRequestJson&, const RenderMapsRequestJson&) = default;
};

struct RenderGlmLightningRequestJson {
  std::optional<std::string> domain;
  std::optional<std::vector<double>> bounds;
  std::optional<std::string> label;
  std::optional<std::string> data_dir;
  std::optional<std::string> out_dir;
  std::optional<double> max_age_min;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<bool> high_speed_png;
  friend bool operator==(const RenderGlmLightningRequestJson&,
                         const RenderGlmLightningRequestJson&) = default;
};

struct RenderGoesSatelliteRequestJson {
  std::optional<std::string> satellite;
  std::optional<std::string> sector;
  std::optional<std::string> abi_product;
  std::optional<std::vector<std::string>> products;
  std::optional<std::string> domain;
  std::optional<std::vector<double>> bounds;
  std::optional<std::string> label;
  std::optional<bool> auto_bounds;
  std::optional<bool> allow_high_resolution_full_disk;
  std::optional<std::uint64_t> sequence_count;
  std::optional<bool> sequence_gif;
  std::optional<std::uint32_t> sequence_gif_delay_ms;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> out_dir;
  std::optional<std::string> cache_dir;
  std::optional<bool> use_cache;
  std::optional<bool> no_cache;
  std::optional<std::uint32_t> scan_lookback_hours;
  std::optional<std::uint32_t> discovery_retries;
  std::optional<std::uint64_t> retry_sleep_ms;
  std::optional<std::string> skip_scan_id;
  std::optional<bool> no_glm;
  std::optional<bool> download_glm;
  std::optional<std::uint64_t> glm_fetch_count;
  std::optional<std::uint32_t> glm_lookback_hours;
  std::optional<double> glm_max_age_min;
  std::optional<bool> high_speed_png;
  std::optional<std::string> png_compression;  // "default", "fast" or "fastest"
  friend bool operator==(const RenderGoesSatelliteRequestJson&,
                         const RenderGoesSatelliteRequestJson&) = default;
};

struct SamplePointTimeseriesRequestJson {
  std::optional<nlohmann::json> point;  // {lat_deg, lon_deg}; read by the point subsystem
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<std::string> model;
  std::optional<std::string> source;
  std::optional<std::string> date_yyyymmdd;
  std::optional<std::uint8_t> cycle_utc;
  std::optional<std::uint16_t> forecast_hour_start;
  std::optional<std::uint16_t> forecast_hour_end;
  std::optional<std::vector<std::uint16_t>> forecast_hours;
  std::optional<std::vector<std::string>> variables;
  std::optional<std::string> method;
  std::optional<std::string> cache_dir;
  std::optional<bool> use_cache;
  std::optional<bool> no_cache;
  friend bool operator==(const SamplePointTimeseriesRequestJson&,
                         const SamplePointTimeseriesRequestJson&) = default;
};

// Readers: the whole text must be one request object (unknown members skipped, repeats refused).
std::expected<RenderMapsRequestJson, JsonError> read_render_maps_request(std::string_view text);
std::expected<RenderGlmLightningRequestJson, JsonError> read_render_glm_lightning_request(
    std::string_view text);
std::expected<RenderGoesSatelliteRequestJson, JsonError> read_render_goes_satellite_request(
    std::string_view text);
std::expected<SamplePointTimeseriesRequestJson, JsonError> read_sample_point_timeseries_request(
    std::string_view text);

// The given keys in declaration order (what a command built, for logs and tests).
nlohmann::ordered_json to_json(const RenderMapsRequestJson& request);
nlohmann::ordered_json to_json(const RenderGlmLightningRequestJson& request);
nlohmann::ordered_json to_json(const RenderGoesSatelliteRequestJson& request);
nlohmann::ordered_json to_json(const SamplePointTimeseriesRequestJson& request);

}  // namespace corvane_agent
