#pragma once
// Native-resolution crop sequences: the scans of a window (or the newest few) drawn as frames of a
// latitude/longitude box at the reference channel's own pixel spacing, one coloured PNG per scan
// under out_dir/satellite/<sat>/native_sequence/<domain>/<run slug>/, with a report beside them.
// Scans run one after another; inside a scan the channel downloads and the pixel colouring run on a
// pool of the request's size (0: the process-wide pool).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "products/goes/product.hpp"
#include "products/goes/report_records.hpp"
#include "products/goes/store.hpp"
#include "products/satellite/native_sequence_geometry.hpp"
#include "products/satellite/rgb.hpp"
#include "render/png.hpp"

namespace corvane_products::satellite::native_sequence {

using batch::GoesSatelliteProduct;

struct GoesNativeSequenceRequest {
  std::string satellite = "goes18";
  std::string abi_product = "ABI-L2-CMIPC";
  std::optional<std::string> sector;
  std::string product = "geocolor";
  std::string domain_slug = "native_crop";
  std::string domain_label;
  batch::BoundsArray bounds{};  // west, east, south, north
  std::optional<goes::UtcTime> start_time_utc;
  std::optional<goes::UtcTime> end_time_utc;
  std::uint64_t latest_count = 1;
  std::optional<std::uint32_t> min_step_minutes;
  std::uint32_t scan_lookback_hours = 6;
  std::uint32_t discovery_retries = 1;
  std::uint64_t retry_sleep_ms = 10'000;
  double downsample = 1.0;
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;
  std::size_t download_workers = 8;
  std::size_t render_workers = 0;
  bool use_cache = true;
  corvane_render::PngCompression png_compression = corvane_render::PngCompression::Default;
  std::filesystem::path cache_dir;
  std::filesystem::path out_dir;
};

struct GoesNativeSequenceFrame {
  std::string product;
  std::string kind;
  std::optional<std::uint8_t> band;
  std::string satellite;
  std::string scan_id;
  goes::UtcTime scan_time_utc{};
  goes::UtcTime scan_end_time_utc{};
  std::string domain;
  std::string domain_label;
  batch::BoundsArray bounds{};
  std::filesystem::path png_path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t source_crop_width_px = 0;
  std::size_t source_crop_height_px = 0;
  std::vector<std::string> source_keys;
  std::map<std::uint8_t, batch::GoesSourceFile> channel_files;
  std::uint64_t download_ms = 0;
  std::uint64_t render_ms = 0;
};

struct GoesNativeSequenceTiming {
  std::uint64_t discovery_ms = 0;
  std::uint64_t download_ms = 0;
  std::uint64_t render_ms = 0;
  std::uint64_t total_ms = 0;
};

struct GoesNativeSequenceReport {
  bool ok = true;
  goes::UtcTime generated_at_utc{};
  std::string satellite;
  std::string source_bucket;
  std::string abi_product;
  std::string product;
  std::string domain;
  std::string domain_label;
  batch::BoundsArray bounds{};
  double downsample = 1.0;
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;
  std::size_t scan_count = 0;
  std::vector<GoesNativeSequenceFrame> frames;
  std::filesystem::path report_path;
  GoesNativeSequenceTiming timing;
};

inline constexpr std::string_view kReportFileName = "corvane_goes_native_sequence_report.json";

// The one scan's start, or "{first}_to_{last}", each as %Y%m%dT%H%M%SZ. `scans` is not empty.
std::string sequence_run_slug(std::span<const AbiScan> scans);

// One folder name: ASCII letters, digits, "-" and "_" kept, every other character (per Unicode
// character, not byte) one "_"; "_" trimmed from both ends; empty becomes "domain".
std::string sanitize_component(std::string_view text);

// "ABI-L2-CMIP{C,F,M,M1,M2}" for a sector word, or the sector message.
std::expected<std::string, BoxedError> abi_product_for_sector(std::string_view sector);

// The channel whose grid sets a product's frame.
std::uint8_t reference_channel(const GoesSatelliteProduct& product);

// Composites colour by their recipe (GLM FED GeoColor as GeoColor, without lightning); nothing for a band.
std::optional<rgb::GoesAbiRgbRecipe> native_recipe(const GoesSatelliteProduct& product);

// Channel number -> sampler; a channel absent here samples as NaN.
using NativeSamplers = std::map<std::uint8_t, FieldSampler>;

// One pixel: the composite rule on the sampled channels, or a band's grey / brightness-temperature ramp
// with a missing value transparent.
rgb::RgbaPixel native_pixel(const GoesSatelliteProduct& product, const NativeSamplers& samplers,
                            std::size_t column, std::size_t row);

// Colours every 4-byte pixel of `pixels` (width columns, row-major) on the pool of the calling thread.
void fill_native_pixels(const GoesSatelliteProduct& product, const NativeSamplers& samplers, std::size_t width,
                        std::span<std::uint8_t> pixels);

// The frame of one downloaded scan, written to frame_folder/<slug>_<start>.png; the two timings are left 0.
std::expected<GoesNativeSequenceFrame, BoxedError> render_native_crop_frame(
    const GoesNativeSequenceRequest& request, const GoesSatelliteProduct& product,
    const goes::GoesSatellite& satellite, std::string_view bucket, const AbiScan& scan,
    const std::map<std::uint8_t, DownloadedObject>& downloaded, const std::filesystem::path& frame_folder);

// Told to stop (Ctrl-C) it starts no further frame and ends with the interrupted error; the frames
// it wrote stay whole and no report is written.
std::expected<GoesNativeSequenceReport, BoxedError> run_goes_native_sequence(const GoesNativeSequenceRequest& request);

// The report document (the report file and the Python answer), keys in report order.
batch::RecordResult<batch::Json> native_sequence_report_json(const GoesNativeSequenceReport& report);

}  // namespace corvane_products::satellite::native_sequence
