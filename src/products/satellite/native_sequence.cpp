/*
 * Turns a request into a series of PNG crops, one for each satellite scan found, plus a JSON
 * report written last. A run checks the request, makes its folders, discovers the scans, then
 * downloads and draws them one after another. In a frame the product's reference channel fixes the
 * crop window and output axes, and the other channels are resampled onto those same axes, so pixel
 * (column, row) means the same place in all of them. Ordinary failures travel up as BoxedError
 * values, while a requested stop unwinds through the steps and becomes an error at the public
 * entry point.
 */
#include "products/satellite/native_sequence.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/atomic_file.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"
#include "products/goes/discovery.hpp"
#include "products/goes/netcdf.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/pool_threads.hpp"
#include "products/satellite/batch.hpp"
#include "products/satellite/render_product.hpp"
#include "render/rasterize.hpp"

namespace corvane_products::satellite::native_sequence {

namespace {

namespace fs = std::filesystem;
using batch::boxed_error;
using batch::Json;
using Clock = std::chrono::steady_clock;
using Kind = GoesSatelliteProduct::Kind;

std::unexpected<BoxedError> fail(std::string message) {
  return std::unexpected(boxed_error(std::move(message)));
}

// Counts whole milliseconds, cut off rather than rounded, so 1.9 ms reads as 1. The clamp keeps a
// negative count from wrapping to a huge unsigned number.
std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Fractions of a second are floored away, so a scan at 18:01:17.9 gets a stamp ending in T180117Z.
// Folder and file names are built from this text, which means two scans starting within the same
// second would share a name.
std::string stamp(goes::UtcTime time) {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(time));
}

// Changes only A to Z, whatever the locale; bytes of multi-byte characters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A pool of `workers` threads for one step (no more than the process may run on), or the calling
// thread's own pool for 0.
template <class F>
void on_pool(std::size_t workers, F&& f) {
  if (workers == 0) {
    f();
    return;
  }
  corvane_core::CallArena arena(arena_threads(workers));
  arena.execute(f);
}

// The samplers of a frame resolved once, so a pixel costs no map lookups.
class PixelRule {
 public:
  // Stores the addresses of the samplers held in the map, not copies. The map must outlive the
  // rule and stay unchanged while pixels are being drawn.
  PixelRule(const GoesSatelliteProduct& product, const NativeSamplers& samplers)
      : recipe_(native_recipe(product)), band_(product.kind() == Kind::Band ? product.channel() : 0) {
    for (const auto& [channel, sampler] : samplers) {
      // Slots are indexed by channel number directly, so 1 to 16 fit and slot 0 is normally
      // unused. A channel number of 17 or more is dropped here instead of writing past the array.
      if (channel < by_channel_.size()) by_channel_[channel] = &sampler;
    }
    if (recipe_) channels_ = rgb::recipe_channels(*recipe_);
  }

  // A recipe product gathers its channels into one cell and lets rgb_pixel decide the colour,
  // including what missing values become. A band product samples its single channel and looks the
  // colour up in the batch palette.
  rgb::RgbaPixel operator()(std::size_t column, std::size_t row) const {
    if (recipe_) {
      rgb::CellChannels cell;
      // Channels outside the recipe stay NaN, so they read as missing and not as a real value of
      // zero.
      cell.fill(std::numeric_limits<float>::quiet_NaN());
      for (const std::uint8_t channel : channels_) cell[channel] = sample(channel, column, row);
      return rgb::rgb_pixel(*recipe_, cell);
    }
    const float v = sample(band_, column, row);
    // The batch's fixed-grid image paints a missing value black; a native frame leaves it transparent.
    if (!std::isfinite(v)) return rgb::kTransparent;
    const corvane_render::Rgba c = batch::fixed_grid_color(band_, v);
    return {c.r, c.g, c.b, c.a};
  }

 private:
  // A channel without a sampler gives NaN, the same as a missing measurement. A band product
  // lacking its sampler therefore comes out fully transparent rather than failing.
  float sample(std::uint8_t channel, std::size_t column, std::size_t row) const {
    const FieldSampler* s = channel < by_channel_.size() ? by_channel_[channel] : nullptr;
    return s != nullptr ? s->sample(column, row) : std::numeric_limits<float>::quiet_NaN();
  }

  // Empty for a band product, and that emptiness is what selects the band path in operator(). When
  // it is set, band_ is 0 and is not read.
  std::optional<rgb::GoesAbiRgbRecipe> recipe_;
  std::uint8_t band_;
  std::span<const std::uint8_t> channels_;
  // The braces set all slots to null, which sample() relies on to recognise an absent channel.
  std::array<const FieldSampler*, 17> by_channel_{};
};

// Only the path and the channel files can fail to convert. Either failure discards the partly
// built object and hands the error to native_sequence_report_json, which then gives up the whole
// report.
batch::RecordResult<Json> frame_json(const GoesNativeSequenceFrame& f) {
  Json out = Json::object();
  out["product"] = f.product;
  out["kind"] = f.kind;
  batch::write_band(out, "band", f.band);
  out["satellite"] = f.satellite;
  out["scan_id"] = f.scan_id;
  batch::write_time(out, "scan_time_utc", f.scan_time_utc);
  batch::write_time(out, "scan_end_time_utc", f.scan_end_time_utc);
  out["domain"] = f.domain;
  out["domain_label"] = f.domain_label;
  batch::write_bounds(out, "bounds", f.bounds);
  if (auto done = batch::write_path(out, "png_path", f.png_path); !done) return std::unexpected(done.error());
  out["width"] = f.width;
  out["height"] = f.height;
  out["source_crop_width_px"] = f.source_crop_width_px;
  out["source_crop_height_px"] = f.source_crop_height_px;
  out["source_keys"] = f.source_keys;
  if (auto done = batch::write_channel_files(out, "channel_files", f.channel_files); !done) {
    return std::unexpected(done.error());
  }
  out["download_ms"] = f.download_ms;
  out["render_ms"] = f.render_ms;
  return out;
}

// An unset limit is written as an explicit null, so the key is present in the report either way.
Json optional_u32(const std::optional<std::uint32_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Takes the first and last scan as they stand and does not sort, so the caller's order decides the
// name. Scans at 18:01:17 and 18:06:17 give "…T180117Z_to_…T180617Z"; a single scan gives just its
// stamp, and no scans give an empty string.
std::string sequence_run_slug(std::span<const AbiScan> scans) {
  if (scans.empty()) return {};
  if (scans.size() == 1) return stamp(scans.front().scan_time);
  return fmt::format("{}_to_{}", stamp(scans.front().scan_time), stamp(scans.back().scan_time));
}

// Makes any text usable as one path component: ASCII letters, digits, "-" and "_" are kept and
// everything else becomes "_", dots and slashes included. Underscores are then trimmed from both
// ends only, so "../my area!" becomes "___my_area_" and finally "my_area". Different texts can end
// up with the same result.
std::string sanitize_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" per character: a lead byte and its continuation bytes together.
    out.push_back('_');
    ++i;
    // Only a byte from 0xC0 up swallows the continuation bytes after it. A stray continuation byte
    // (0x80 to 0xBF) gets an underscore of its own, so malformed text still moves forward by at
    // least one byte each turn.
    if (c >= 0xC0) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
  }
  const auto first = out.find_first_not_of('_');
  // Reached for empty text and for text made only of replaced characters or underscores, so the
  // folder name is never empty.
  if (first == std::string::npos) return "domain";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// Normalises the spelling and then needs a whole-word match: " Full-Disk " is trimmed, lowered to
// "full-disk", turned into "full_disk" and yields "ABI-L2-CMIPF". Each space or hyphen becomes its
// own underscore, so two spaces between the words match nothing. The error quotes the trimmed text
// as the user typed it, not the normalised word.
std::expected<std::string, BoxedError> abi_product_for_sector(std::string_view sector) {
  const std::string_view trimmed = corvane_core::trim_unicode_whitespace(sector);
  std::string word = ascii_lower(trimmed);
  std::replace(word.begin(), word.end(), '-', '_');
  std::replace(word.begin(), word.end(), ' ', '_');
  struct Spelling {
    std::string_view word;
    std::string_view code;
  };
  static constexpr Spelling kSpellings[] = {
      {"c", "C"},          {"conus", "C"},          {"continental_us", "C"}, {"continental_united_states", "C"},
      {"f", "F"},          {"fd", "F"},             {"full", "F"},           {"fulldisk", "F"},
      {"fulldisc", "F"},   {"full_disk", "F"},      {"full_disc", "F"},      {"meso", "M"},
      {"mesoscale", "M"},  {"m1", "M1"},            {"meso1", "M1"},         {"mesoscale1", "M1"},
      {"mesoscale_1", "M1"}, {"m2", "M2"},          {"meso2", "M2"},         {"mesoscale2", "M2"},
      {"mesoscale_2", "M2"},
      // "MESO-1" reads as meso_1: the hyphenated short names are accepted like the long ones.
      {"meso_1", "M1"},      {"meso_2", "M2"},
  };
  for (const auto& s : kSpellings) {
    if (word == s.word) return fmt::format("ABI-L2-CMIP{}", s.code);
  }
  return fail(fmt::format("unsupported GOES ABI sector '{}', expected conus, full_disk, meso1, or meso2", trimmed));
}

// Names the channel whose grid sets the crop window and output size in render_native_crop_frame.
// The dereference rests on native_recipe returning a recipe for every kind other than Band, so a
// new kind needs its case there first.
std::uint8_t reference_channel(const GoesSatelliteProduct& product) {
  if (product.kind() == Kind::Band) return product.channel();
  return rgb::recipe_base_channel(*native_recipe(product));
}

// An empty result means a single band coloured from the palette, not an error. GlmFedGeoColor
// shares the GeoColor recipe, so with the same samplers both products draw identical pixels here.
std::optional<rgb::GoesAbiRgbRecipe> native_recipe(const GoesSatelliteProduct& product) {
  using R = rgb::GoesAbiRgbRecipe;
  switch (product.kind()) {
    case Kind::GeoColor:
    case Kind::GlmFedGeoColor: return R::GeoColor;
    case Kind::AirMass: return R::AirMass;
    case Kind::Sandwich: return R::Sandwich;
    case Kind::DayNightCloudMicroCombo: return R::DayNightCloudMicroCombo;
    case Kind::FireTemperature: return R::FireTemperature;
    case Kind::Dust: return R::Dust;
    case Kind::Band: return std::nullopt;
  }
  return std::nullopt;
}

// Resolves the recipe and samplers anew for one pixel. For whole images use fill_native_pixels,
// which builds the rule once.
rgb::RgbaPixel native_pixel(const GoesSatelliteProduct& product, const NativeSamplers& samplers,
                            std::size_t column, std::size_t row) {
  return PixelRule(product, samplers)(column, row);
}

// Fills a row-major buffer of four bytes per pixel in the order red, green, blue, alpha. The
// number of pixels comes from the buffer's size, not from a height argument; one to three spare
// bytes at the end are left alone.
void fill_native_pixels(const GoesSatelliteProduct& product, const NativeSamplers& samplers, std::size_t width,
                        std::span<std::uint8_t> pixels) {
  // Guards the division by width below.
  if (width == 0) return;
  const PixelRule rule(product, samplers);
  const std::size_t count = pixels.size() / 4;
  // Rounds up so that a partly filled last row is still drawn: 250 pixels at width 100 give (250 +
  // 99) / 100 = 3 rows.
  const std::size_t rows = (count + width - 1) / width;
  // Every pixel is its own task in principle; rows are the unit handed to the pool so a task is worth
  // its scheduling. Each pixel writes only its own four bytes.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows), [&](const tbb::blocked_range<std::size_t>& r) {
    // Checked once per block of rows, which keeps the cost out of the pixel loop while still
    // letting a large image stop midway.
    corvane_core::stop_if_interrupted();
    for (std::size_t row = r.begin(); row != r.end(); ++row) {
      // Cuts the last row short where the buffer ends. With 250 pixels at width 100, row 2 runs
      // from 200 to 250 and not to 300.
      const std::size_t end = std::min(count, (row + 1) * width);
      for (std::size_t p = row * width; p < end; ++p) {
        const rgb::RgbaPixel c = rule(p - row * width, row);
        std::uint8_t* out = pixels.data() + p * 4;
        out[0] = c.r;
        out[1] = c.g;
        out[2] = c.b;
        out[3] = c.a;
      }
    }
  });
}

// Draws one scan: the reference channel gives the window, the window gives the output size, and
// both give the scan-angle axes onto which the channels are sampled. The frame folder must already
// exist as far as this code is concerned, since it only joins the file name to it. The two timing
// fields are left for the caller to set.
std::expected<GoesNativeSequenceFrame, BoxedError> render_native_crop_frame(
    const GoesNativeSequenceRequest& request, const GoesSatelliteProduct& product,
    const goes::GoesSatellite& satellite, std::string_view bucket, const AbiScan& scan,
    const std::map<std::uint8_t, DownloadedObject>& downloaded, const fs::path& frame_folder) {
  const std::vector<std::uint8_t> channels = product.required_channels();
  const std::uint8_t reference = reference_channel(product);
  const auto ref = downloaded.find(reference);
  if (ref == downloaded.end()) return fail(fmt::format("missing downloaded C{:02}", reference));
  auto scene = abi::read_goes_abi_scene(ref->second.local_path.string());
  if (!scene) return fail(scene.error().message());
  const auto& b = request.bounds;
  auto window = source_crop_window(*scene, abi::Bounds{b[0], b[1], b[2], b[3]});
  if (!window) return std::unexpected(std::move(window.error()));
  auto size = output_size(window->width(), window->height(), request.downsample, request.max_width,
                          request.max_height);
  if (!size) return std::unexpected(std::move(size.error()));
  // These axes are shared by all channels below. That lets channels of different resolution line
  // up without any later step knowing their own grids.
  const std::vector<double> out_x = output_scan_axis(scene->x, window->x_start, window->x_end, size->width);
  const std::vector<double> out_y = output_scan_axis(scene->y, window->y_start, window->y_end, size->height);

  const std::string slug = product.slug();
  // Every channel's window is found from its grid's axes and held to the budget before any is read.
  std::vector<abi::GoesAbiScene> scenes;
  // Entry i of channels, scenes and windows belongs to the same channel, and the sampler loop
  // depends on it. Leaving the function on any failure keeps the three from drifting apart.
  std::vector<ChannelWindow> windows;
  for (const std::uint8_t channel : channels) {
    const auto it = downloaded.find(channel);
    if (it == downloaded.end()) return fail(fmt::format("missing downloaded C{:02}", channel));
    auto channel_scene = abi::read_goes_abi_scene(it->second.local_path.string());
    if (!channel_scene) return fail(channel_scene.error().message());
    auto channel_window = channel_source_window(*channel_scene, channel, slug, out_x, out_y);
    if (!channel_window) return std::unexpected(std::move(channel_window.error()));
    scenes.push_back(std::move(*channel_scene));
    windows.push_back(*channel_window);
  }
  if (auto cells = source_cells_within_budget(windows); !cells) return std::unexpected(std::move(cells.error()));
  NativeSamplers samplers;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    // The at() lookup finds its entry because the loop above has already returned an error for any
    // channel not downloaded.
    auto sampler = build_channel_sampler(downloaded.at(channels[i]).local_path.string(), scenes[i], windows[i], out_x,
                                         out_y);
    if (!sampler) return std::unexpected(std::move(sampler.error()));
    samplers.insert_or_assign(channels[i], std::move(*sampler));
  }
  const fs::path png_path = frame_folder / fmt::format("{}_{}.png", slug, stamp(scan.scan_time));

  std::size_t pixel_count = 0, byte_count = 0;
  // Both factors are widened to size_t before multiplying, and either product overflowing ends in
  // an error. Otherwise the buffer could be smaller than the width and height stored in the image.
  if (__builtin_mul_overflow(std::size_t{size->width}, std::size_t{size->height}, &pixel_count) ||
      __builtin_mul_overflow(pixel_count, std::size_t{4}, &byte_count)) {
    return fail(fmt::format("failed to create GOES native crop image {}x{}", size->width, size->height));
  }
  corvane_render::RgbaImage image;
  image.width = size->width;
  image.height = size->height;
  image.pixels.assign(byte_count, 0);
  // Only the colouring runs under render_workers; reading the channels and encoding the PNG happen
  // outside this pool.
  on_pool(request.render_workers, [&] { fill_native_pixels(product, samplers, size->width, image.pixels); });
  corvane_render::PngWriteOptions options;
  options.compression = request.png_compression;
  if (auto saved = corvane_render::save_rgba_png_profile_with_options(image, png_path, options); !saved) {
    return fail(saved.error().message());
  }

  GoesNativeSequenceFrame frame;
  frame.product = slug;
  const bool band = product.kind() == Kind::Band;
  frame.kind = band ? "abi_native_fixed_grid_band_crop" : "abi_native_fixed_grid_rgb_crop";
  // Left unset for RGB products, which have no single band to name.
  if (band) frame.band = product.channel();
  frame.satellite = satellite.as_str();
  frame.scan_id = scan.scan_id;
  frame.scan_time_utc = scan.scan_time;
  frame.scan_end_time_utc = scan.scan_end_time;
  frame.domain = request.domain_slug;
  frame.domain_label = request.domain_label;
  frame.bounds = request.bounds;
  frame.png_path = png_path;
  frame.width = size->width;
  frame.height = size->height;
  // Counted in the reference channel's own pixels before reduction, so these can differ from the
  // width and height of the PNG.
  frame.source_crop_width_px = window->width();
  frame.source_crop_height_px = window->height();
  // source_keys follows the product's channel order, while channel_files is keyed by channel
  // number.
  for (const std::uint8_t channel : channels) {
    const DownloadedObject& object = downloaded.at(channel);
    frame.source_keys.push_back(object.key);
    frame.channel_files.insert_or_assign(
        channel, batch::GoesSourceFile{object.key, batch::bucket_base_url(bucket) + object.key, object.size_bytes,
                                       object.last_modified, object.local_path, object.cache_hit});
  }
  return frame;
}

namespace {

// Does the checks that need no network first, so a bad request fails before folders are made or
// scans are listed. The first frame that fails ends the run: PNGs already written remain on disk,
// but no report is written for them.
std::expected<GoesNativeSequenceReport, BoxedError> run_sequence_steps(const GoesNativeSequenceRequest& request) {
  const auto started = Clock::now();
  const auto& b = request.bounds;
  if (!std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); })) {
    return fail("GOES native sequence bounds must be finite");
  }
  const double south = b[2], north = b[3];
  // Bounds 2 and 3 are south and north. Both must lie within -90 to 90 with south strictly below
  // north, so a band from 30 to 30 is refused. The other two bounds are only required to be finite
  // here.
  if (!(std::fabs(south) <= 90.0 && north >= -90.0 && north <= 90.0 && south < north)) {
    return fail("GOES native sequence latitude bounds are invalid");
  }
  if (!std::isfinite(request.downsample) || !(request.downsample >= 1.0)) {
    return fail("--downsample must be finite and >= 1");
  }
  if (auto over = batch::discovery_limits_error(request.scan_lookback_hours, request.discovery_retries,
                                                request.retry_sleep_ms)) {
    return std::unexpected(std::move(*over));
  }
  std::string abi_product;
  // A sector that is not blank takes precedence over abi_product. A sector of only whitespace
  // counts as not given, and abi_product is then used trimmed but otherwise unchecked at this
  // point.
  if (request.sector && !corvane_core::trim_unicode_whitespace(*request.sector).empty()) {
    auto from_sector = abi_product_for_sector(*request.sector);
    if (!from_sector) return std::unexpected(std::move(from_sector.error()));
    abi_product = std::move(*from_sector);
  } else {
    abi_product = std::string(corvane_core::trim_unicode_whitespace(request.abi_product));
  }
  auto product = GoesSatelliteProduct::parse(request.product);
  if (!product) return std::unexpected(std::move(product.error()));
  const std::vector<std::uint8_t> channels = product->required_channels();
  const goes::GoesSatellite satellite = goes::GoesSatellite::parse(request.satellite);
  const std::string label = satellite.as_str();
  auto bucket = goes::goes_bucket_for_satellite(request.satellite);
  if (!bucket) return fail(bucket.error().message());

  const auto cannot_create = [&](std::string_view what, const fs::path& folder, std::error_code made) {
    return fail(corvane_core::cannot_create_folder_text(what, folder, made));
  };
  const fs::path run_parent = request.out_dir / "satellite" / ascii_lower(label) / "native_sequence" /
                              sanitize_component(request.domain_slug);
  // The longest the run can write: a frame of several scans in its own folder, or the report, below
  // a folder named by the first and last scan (the scan count is known only once they are found).
  const std::string scan_stamp = stamp(goes::UtcTime{});
  // Uses the same stamp twice, giving 16 + 4 + 16 = 36 characters, as long as a real name for a
  // run of several scans.
  const fs::path run_folder_like = run_parent / fmt::format("{0}_to_{0}", scan_stamp);
  fs::path longest_output =
      run_folder_like / scan_stamp / fmt::format("{}_{}.png", product->slug(), scan_stamp);
  // Compares lengths, not text. A short product slug can leave the report as the longer of the two
  // paths even though it sits one folder higher.
  if ((run_folder_like / kReportFileName).native().size() > longest_output.native().size())
    longest_output = run_folder_like / kReportFileName;
  const batch::LongestRunPaths longest{
      longest_output, batch::longest_object_cache_path(request.cache_dir, *bucket, abi_product)};
  // Comes before discovery and download so that a path or folder problem costs no network traffic.
  if (auto made = batch::make_run_folders(request.out_dir, run_parent, request.cache_dir, longest); !made)
    return std::unexpected(std::move(made.error()));

  const auto client = build_agent();
  const auto discovery_started = Clock::now();
  DiscoveryRequest discovery;
  discovery.start_time_utc = request.start_time_utc;
  discovery.end_time_utc = request.end_time_utc;
  discovery.scan_lookback_hours = request.scan_lookback_hours;
  discovery.latest_count = request.latest_count;
  // Assigned only when given, which otherwise leaves DiscoveryRequest's own default in place.
  if (request.min_step_minutes) discovery.min_step_minutes = *request.min_step_minutes;
  discovery.discovery_retries = request.discovery_retries;
  discovery.retry_sleep_ms = request.retry_sleep_ms;
  auto scans = discover_scans(*client, *bucket, abi_product, channels, discovery);
  if (!scans) return std::unexpected(std::move(scans.error()));
  GoesNativeSequenceReport report;
  report.timing.discovery_ms = elapsed_ms(discovery_started);

  // The final name depends on the scans found, so this folder cannot be made together with its
  // parent earlier.
  const fs::path run_folder = run_parent / sequence_run_slug(*scans);
  if (const std::error_code made = corvane_core::create_folders(run_folder))
    return cannot_create("output folder", run_folder, made);

  // A lone scan puts its PNG directly in the run folder beside the report. With several, each
  // frame gets a subfolder named by its scan stamp.
  const bool several = scans->size() > 1;
  for (const AbiScan& scan : *scans) {
    // No frame starts once a stop is asked for; the frames written so far stay whole.
    corvane_core::stop_if_interrupted();
    const auto download_started = Clock::now();
    auto downloaded = download_scan_channels(*bucket, request.cache_dir, scan, channels, request.use_cache,
                                             request.download_workers);
    if (!downloaded) return std::unexpected(std::move(downloaded.error()));
    const std::uint64_t download_ms = elapsed_ms(download_started);
    // The report holds the sum over all scans, while the frame gets only its own share further
    // down.
    report.timing.download_ms += download_ms;
    fs::path frame_folder = run_folder;
    if (several) {
      frame_folder /= stamp(scan.scan_time);
      if (const std::error_code made = corvane_core::create_folders(frame_folder))
        return cannot_create("output folder", frame_folder, made);
    }
    const auto render_started = Clock::now();
    auto frame = render_native_crop_frame(request, *product, satellite, *bucket, scan, *downloaded, frame_folder);
    if (!frame) return std::unexpected(std::move(frame.error()));
    frame->download_ms = download_ms;
    // Covers the whole frame step: reading the source files, resampling, colouring and writing the
    // PNG.
    frame->render_ms = elapsed_ms(render_started);
    report.timing.render_ms += frame->render_ms;
    report.frames.push_back(std::move(*frame));
  }

  report.report_path = run_folder / kReportFileName;
  report.generated_at_utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  report.satellite = label;
  report.source_bucket = *bucket;
  report.abi_product = abi_product;
  report.product = product->slug();
  report.domain = request.domain_slug;
  report.domain_label = request.domain_label;
  report.bounds = request.bounds;
  report.downsample = request.downsample;
  report.max_width = request.max_width;
  report.max_height = request.max_height;
  report.scan_count = scans->size();
  // Taken before the report is turned into JSON and saved, so that work is not counted. It also
  // includes the checks and folder making, so it may exceed the sum of the three step times.
  report.timing.total_ms = elapsed_ms(started);
  auto document = native_sequence_report_json(report);
  if (!document) return fail(document.error().message());
  // Last chance to stop before the report appears; from here on its presence means that all frames
  // were finished.
  corvane_core::stop_if_interrupted();
  if (auto written = atomic_write_json(report.report_path, *document); !written) {
    return fail(written.error().message());
  }
  return report;
}

}  // namespace

std::expected<GoesNativeSequenceReport, BoxedError> run_goes_native_sequence(const GoesNativeSequenceRequest& request) {
  // Stopped between two frames or inside a step (a listing, a transfer, a frame's reading, drawing or
  // encoding): the frames written stay whole, no report claims a sequence that did not finish, and
  // the error names the stop.
  return corvane_core::ending_on_interrupt([&] { return run_sequence_steps(request); }, batch::interrupted_error);
}

// Converts the report without touching the disk, and returns the first error met in a frame or in
// the report path instead of a partial document.
batch::RecordResult<Json> native_sequence_report_json(const GoesNativeSequenceReport& r) {
  Json out = Json::object();
  out["ok"] = r.ok;
  batch::write_time(out, "generated_at_utc", r.generated_at_utc);
  out["satellite"] = r.satellite;
  out["source_bucket"] = r.source_bucket;
  out["abi_product"] = r.abi_product;
  out["product"] = r.product;
  out["domain"] = r.domain;
  out["domain_label"] = r.domain_label;
  batch::write_bounds(out, "bounds", r.bounds);
  out["downsample"] = batch::number_json(r.downsample);
  out["max_width"] = optional_u32(r.max_width);
  out["max_height"] = optional_u32(r.max_height);
  out["scan_count"] = r.scan_count;
  Json frames = Json::array();
  for (const auto& f : r.frames) {
    auto frame = frame_json(f);
    if (!frame) return std::unexpected(frame.error());
    // Frames keep the order in which the scans were rendered.
    frames.push_back(std::move(*frame));
  }
  out["frames"] = std::move(frames);
  if (auto done = batch::write_path(out, "report_path", r.report_path); !done) return std::unexpected(done.error());
  Json timing = Json::object();
  timing["discovery_ms"] = r.timing.discovery_ms;
  timing["download_ms"] = r.timing.download_ms;
  timing["render_ms"] = r.timing.render_ms;
  timing["total_ms"] = r.timing.total_ms;
  out["timing"] = std::move(timing);
  return out;
}

}  // namespace corvane_products::satellite::native_sequence
