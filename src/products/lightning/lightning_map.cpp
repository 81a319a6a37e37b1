/*
 * Collects GLM lightning flashes from a folder and turns those inside one domain into a PNG map
 * and a JSON data file, then reports counts, paths and stage times. One ordered pass does the
 * work: refuse bad input, collect, filter by the bounds, make the run folder, draw, write the data
 * file. The filtered flash list feeds the markers, the subtitles, the data file and the counts, so
 * they agree with one another. Failures travel back as error values, and a stop request becomes
 * one at the public entry. Width and whole-circle decisions use the bounds as requested, because
 * wrapping the longitudes loses the difference between an empty span and a full turn.
 */
#include "products/lightning/lightning_map.hpp"

#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "products/goes/abi.hpp"
#include "products/goes/lightning_overlays.hpp"
#include "products/goes/report_records.hpp"
#include "products/goes/scan.hpp"
#include "products/goes/scene_frame.hpp"
#include "products/publication/publication.hpp"
#include "render/layout.hpp"
#include "render/png.hpp"
#include "render/projected_map.hpp"
#include "render/render.hpp"
#include "render/settings.hpp"

namespace corvane_products::lightning {

namespace fs = std::filesystem;
namespace records = satellite::batch;
using satellite::goes::UtcTime;
using Clock = std::chrono::steady_clock;

namespace {

// Points per side of the map grid. The grid loops divide by 47.0, which is this number less one,
// so the two have to change together or the last row and column miss the north and east edges.
constexpr std::size_t kGridSide = 48;

// Whole milliseconds since start on the monotonic clock, so a change of the system time does not
// disturb it; a stage shorter than one millisecond reports 0.
std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// fmod keeps the sign of its input, so a negative remainder is lifted by one turn: -100 gives 260,
// and both -180 and 180 give 180.
double mod360(double x) {
  double r = std::fmod(x, 360.0);
  if (r < 0) r += 360.0;
  return r;
}

// Seconds are cut, not rounded: 12:34:59 reads 12:34.
std::string hour_minute(UtcTime t) {
  return fmt::format("{:%H:%M}", std::chrono::floor<std::chrono::seconds>(t));
}

// Names the run folder, for example 20240501T1234Z, with no colon in it. The stamp stops at the
// minute, so runs whose newest times fall in the same minute share one folder and its file names.
std::string run_stamp(UtcTime t) {
  return fmt::format("{:%Y%m%dT%H%M}Z", std::chrono::floor<std::chrono::seconds>(t));
}

// Energy and area are optional in a flash; a missing one is written as null, so the keys are the
// same for every flash.
records::Json flash_json(const GlmFlash& f) {
  records::Json out = records::Json::object();
  out["lat"] = records::number_json(f.lat);
  out["lon"] = records::number_json(f.lon);
  out["energy_j"] = f.energy_j ? records::number_json(*f.energy_j) : records::Json(nullptr);
  out["area_m2"] = f.area_m2 ? records::number_json(*f.area_m2) : records::Json(nullptr);
  out["time_utc"] = records::utc_text(f.time_utc);
  out["source_file"] = f.source_file;
  return out;
}

records::BoundsArray as_record(const LightningBounds& b) {
  return {b[0], b[1], b[2], b[3]};
}

}  // namespace

// The finite test has to stay in the condition: comparisons with NaN are false, so the range tests
// alone would let NaN through. Longitudes may have any finite size, 200 becoming -160, and west
// may exceed east for a box across the antimeridian. Equal or reversed latitudes are refused.
LightningResult<LightningBounds> normalized_bounds(const LightningBounds& b) {
  const auto [west, east, south, north] = b;
  const bool finite = std::isfinite(west) && std::isfinite(east) && std::isfinite(south) && std::isfinite(north);
  if (!finite || north < -90.0 || std::fabs(south) > 90.0 || north > 90.0 || south >= north) {
    return std::unexpected(LightningError(std::string(kBoundsMessage)));
  }
  return LightningBounds{wrap_lon(west), wrap_lon(east), south, north};
}

// The wrapped result serves as a validity check only and the original bounds go on to the test.
// Wrapped, -180..180 would become 180..180 and its width would be gone. Invalid bounds contain no
// flash.
bool flash_in_domain(double lat, double lon, const LightningBounds& bounds) {
  if (!normalized_bounds(bounds)) return false;
  return satellite::batch::flash_in_bounds(lat, lon, satellite::abi::Bounds{bounds[0], bounds[1], bounds[2], bounds[3]});
}

// Works byte by byte but yields one '_' per non-ASCII character, since the lead byte gives the '_'
// and its continuation bytes are skipped: "São Paulo" becomes "s_o_paulo". Runs inside the name
// are not collapsed. Dots and slashes turn into '_' too, so "../x" becomes "x" and the result
// stays a single folder level.
std::string lightning_domain_folder(std::string_view domain) {
  const std::string_view trimmed = corvane_core::trim_unicode_whitespace(domain);
  std::string out;
  for (const char ch : trimmed) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 && c < 0xC0) continue;  // continuation byte: its character is already counted
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  const auto first = out.find_first_not_of('_');
  // An empty name, or one made up of replaced characters alone, ends here; the caller then leaves
  // the level out of the path.
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// Width is tested before height, so when both are out of range the message names the width.
std::optional<LightningError> check_lightning_canvas(std::uint32_t width, std::uint32_t height) {
  for (const auto& [key, side] : {std::pair{"width", width}, std::pair{"height", height}}) {
    if (side == 0 || side > kMaxLightningCanvasSide) {
      return LightningError(
          fmt::format("{} must be between 1 and {} pixels, got {}", key, kMaxLightningCanvasSide, side));
    }
  }
  return std::nullopt;
}

// Works in 0..360 so that the span comes out as a plain difference. For 170..-170, w is 170, e is
// 190, the span 20 and the centre 180. Expects bounds that have passed validation, but unwrapped,
// since the whole-circle test needs the original difference.
LightningFrame lightning_frame(const LightningBounds& bounds) {
  const auto [west, east, south, north] = bounds;
  LightningFrame frame;
  double w = mod360(west);
  const double e = mod360(east);
  // After the reduction w exceeds e when the box crosses longitude 0, not 180: -10..10 gives 350
  // and 10, and the added turn makes the span 20.
  double span = w > e ? e - w + 360.0 : e - w;
  // -180..180 reduces to one longitude; measured before the reduction it is the whole circle. Its
  // grid then runs round the globe centred on 0 like any other span of 359 degrees or more.
  if (east - west >= 359.0 && span < 359.0) {
    // For -180..180 both ends reduce to 180 and the span to 0. Starting at 180.5 with a span of
    // 359 runs the grid to 539.5, which wraps to -179.5..179.5 and keeps the first and last
    // columns from falling on the same meridian.
    w = mod360(-179.5);
    span = 359.0;
  }
  frame.whole_circle = span >= 359.0;
  frame.lon0 = frame.whole_circle ? 0.0 : wrap_lon(w + span / 2.0);
  frame.lat0 = (south + north) / 2.0;
  frame.lat.reserve(kGridSide * kGridSide);
  frame.lon.reserve(kGridSide * kGridSide);
  for (std::size_t k = 0; k < kGridSide; ++k) {
    // Rows run south to north and columns west to east, so point (k, l) sits at index k * 48 + l.
    // Row 0 lies on south and row 47 on north.
    const double lat = south + (north - south) * static_cast<double>(k) / 47.0;
    for (std::size_t l = 0; l < kGridSide; ++l) {
      frame.lat.push_back(static_cast<float>(lat));
      // The longitude is wrapped after the step is added, so a box across 180 holds a jump from
      // positive to negative values within a row.
      frame.lon.push_back(static_cast<float>(wrap_lon(w + span * static_cast<double>(l) / 47.0)));
    }
  }
  return frame;
}

std::string lightning_left_subtitle(std::string_view label, UtcTime earliest, UtcTime newest) {
  return fmt::format("{} | {}-{}Z", label, hour_minute(earliest), hour_minute(newest));
}

std::string lightning_right_subtitle(std::size_t flashes, double max_age_min) {
  return fmt::format("{} flashes | recency <= {:.0f} min", flashes, max_age_min);
}

namespace {

// Runs the stages in order and returns at the first error. Cheap refusals come before the flashes
// are read, and path refusals before folders are made. The PNG is written before the data file, so
// a failure in the last stage leaves a map without its data.
LightningResult<GlmLightningRenderReport> render_map_steps(const GlmLightningRenderRequest& request) {
  const auto total_start = Clock::now();
  if (auto bad = check_lightning_canvas(request.width, request.height)) return std::unexpected(*bad);
  std::error_code ec;
  // With the error code overload a path that cannot be examined does not throw; it reads as not
  // found.
  if (!fs::exists(request.data_dir, ec)) {
    return std::unexpected(LightningError(fmt::format("GLM data dir not found: {}", request.data_dir.string())));
  }
  // An output folder that cannot be made is named before the flashes are read and before any folder
  // is made under it.
  if (const std::error_code seen = corvane_core::folder_refusal(request.out_dir)) {
    return std::unexpected(
        LightningError(corvane_core::cannot_create_folder_text("output folder", request.out_dir, seen)));
  }
  const auto ingest_start = Clock::now();
  auto collected = collect_glm_flashes(request.data_dir);
  if (!collected) return std::unexpected(collected.error());
  // Told to stop while collecting: no folder is made and no map is drawn.
  corvane_core::stop_if_interrupted();
  GlmLightningRenderReport report;
  report.timing.ingest_ms = elapsed_ms(ingest_start);
  // A successful collection has to carry a last time, as it is dereferenced without a test. It
  // names the run folder, ends the left subtitle and is handed to the marker overlays.
  const UtcTime newest = *collected->last_time;

  std::vector<GlmFlash> in_domain;
  for (const GlmFlash& flash : collected->flashes) {
    // With invalid bounds this list stays empty, and the run then ends at the bounds check below.
    if (flash_in_domain(flash.lat, flash.lon, request.bounds)) in_domain.push_back(flash);
  }

  // Bounds it cannot draw are refused before the run's folders are made.
  auto bounds = normalized_bounds(request.bounds);
  if (!bounds) return std::unexpected(bounds.error());
  fs::path run_dir = request.out_dir / "lightning";
  if (const std::string folder = lightning_domain_folder(request.domain); !folder.empty()) run_dir /= folder;
  // The stamp comes from the data and not from the clock, so drawing the same files again leads to
  // the same folder.
  run_dir = run_dir / run_stamp(newest) / "raw";
  const fs::path png_path = run_dir / "glm_flashes.png";
  const fs::path json_path = run_dir / "glm_flashes.json";
  // The run's folder and the longer of its two files (each written through a temporary) are judged
  // before any folder is made; once made, the folders stay whatever the drawing meets.
  if (const std::error_code seen = corvane_core::folder_refusal(run_dir)) {
    return std::unexpected(
        LightningError(corvane_core::cannot_create_folder_text("output folder", run_dir, seen)));
  }
  if (const std::error_code seen = corvane_core::file_name_refusal(json_path))
    return std::unexpected(LightningError(corvane_core::cannot_write_file_text(json_path, seen)));
  if (const std::error_code failed = corvane_core::create_folders(run_dir)) {
    return std::unexpected(
        LightningError(corvane_core::cannot_create_folder_text("output folder", run_dir, failed)));
  }

  const auto request_start = Clock::now();
  // normalized_bounds has already refused south >= north, so min and max leave the order as it is.
  const double south = std::min((*bounds)[2], (*bounds)[3]);
  const double north = std::max((*bounds)[2], (*bounds)[3]);
  // Takes the requested bounds, not the wrapped ones: the frame needs the original difference to
  // recognise a whole circle.
  LightningFrame frame = lightning_frame(request.bounds);
  corvane_render::ChromeScale frame_chrome;  // automatic: 1200 x 900, 1.0 to 3.0
  const double aspect = corvane_render::map_frame_aspect_ratio_for_mode_with_chrome_scale(
      corvane_render::ProductVisualMode::OverlayAnalysis, request.width, request.height, false, true,
      frame_chrome, request.render_settings.plot_style);

  // For -180..180 the difference is 360 and the ends go on as given. For 170..-170 it is -340, so
  // the wrapped ends are used.
  const bool whole_from_ends = request.bounds[1] - request.bounds[0] >= 359.0;
  // The renderer reads a window whose ends lie 359 degrees apart as the whole circle too; wrapped
  // ends of -180..180 would both be 180.
  const auto options = satellite::rgb::scene_map_options(
      frame.lat0, frame.lon0,
      corvane_render::GeographicBounds{whole_from_ends ? request.bounds[0] : (*bounds)[0],
                                       whole_from_ends ? request.bounds[1] : (*bounds)[1], south, north},
      aspect, request.render_settings);
  // Reads the coordinate vectors of the frame, so it has to come before they are moved into the
  // grid below.
  auto map = corvane_render::build_projected_map_with_options(frame.lat, frame.lon, options);
  if (!map) return std::unexpected(LightningError(std::string(map.error())));
  // Built from the same centre as the map options, so that markers and basemap share one
  // projection.
  const auto projector = flash_projector(frame.lat0, frame.lon0);

  auto grid = corvane_render::LatLonGrid::make(kGridSide, kGridSide, std::move(frame.lat), std::move(frame.lon));
  if (!grid) return std::unexpected(LightningError(grid.error().message()));
  // The renderer request is built on a field, but this map has no gridded data. The field is all
  // zeros, and the scale below hides it.
  auto field = corvane_render::Field2D::make("glm_lightning_flashes", "flashes", std::move(*grid),
                                             std::vector<float>(kGridSide * kGridSide, 0.0f));
  if (!field) return std::unexpected(LightningError(field.error().message()));
  corvane_render::DiscreteColorScale scale;
  // Every cell is 0.0 and so lies under the mask at 0.5; the single colour is fully transparent as
  // well. What shows is the basemap with the markers on top.
  scale.mask_below = 0.5;
  scale.levels = {0.0, 1.0};
  scale.colors = {corvane_render::Rgba{0, 0, 0, 0}};
  scale.extend = corvane_render::ExtendMode::Neither;
  auto map_request = corvane_render::MapRenderRequest::base(std::move(*field), corvane_render::ColorScale{scale});
  const UtcTime earliest_in_domain = [&] {
    std::optional<UtcTime> t;
    for (const auto& f : in_domain) {
      if (!t || f.time_utc < *t) t = f.time_utc;
    }
    // With no flash in the domain the subtitle falls back to the newest time at both ends, for
    // example 12:34-12:34Z.
    return t.value_or(newest);
  }();
  map_request.title = "GOES GLM Lightning";
  map_request.subtitle_left = lightning_left_subtitle(request.domain_label, earliest_in_domain, newest);
  map_request.subtitle_right = lightning_right_subtitle(in_domain.size(), request.max_age_min);
  map_request.width = request.width;
  map_request.height = request.height;
  map_request.visual_mode = corvane_render::ProductVisualMode::OverlayAnalysis;
  map_request.show_colorbar = false;
  map_request.chrome_scale.value = corvane_render::ChromeScale::Auto{1500, 1300, 1.0f, 2.4f};
  map_request.supersample_factor = 2;
  map_request.supersample_sharpen = true;
  corvane_render::apply_projected_map(map_request, *map);
  map_request.point_markers =
      cased_markers(lightning_point_overlays(in_domain, newest, projector, request.max_age_min));
  report.timing.render_request_ms = elapsed_ms(request_start);

  const auto render_start = Clock::now();
  corvane_render::PngWriteOptions png_options;
  png_options.compression =
      request.high_speed_png ? corvane_render::PngCompression::Fast : corvane_render::PngCompression::Default;
  auto saved = corvane_render::NativeRenderer{}.save_png_profile_with_options_and_style(
      map_request, png_path, png_options, request.render_settings);
  if (!saved) return std::unexpected(LightningError(saved.error().message()));
  report.timing.render_ms = elapsed_ms(render_start);
  // The map is whole; its data file is not begun once a stop is asked for.
  corvane_core::stop_if_interrupted();

  const auto json_start = Clock::now();
  records::Json data = records::Json::object();
  data["domain"] = request.domain;
  data["domain_label"] = request.domain_label;
  // The bounds are recorded as requested, so a reader still sees -180..180 and not its wrapped
  // form.
  records::write_bounds(data, "bounds", as_record(request.bounds));
  records::Json window = records::Json::object();
  // The window covers the whole collection, while the flashes listed below are those of the
  // domain; it can be wider than their times.
  records::write_optional_time(window, "first", collected->first_time);
  records::write_optional_time(window, "last", collected->last_time);
  data["time_window"] = std::move(window);
  data["flash_count_total"] = collected->flashes.size();
  data["flash_count_in_domain"] = in_domain.size();
  records::Json flashes = records::Json::array();
  for (const auto& f : in_domain) flashes.push_back(flash_json(f));
  data["flashes"] = std::move(flashes);
  // Through a temporary beside it: a failed write never leaves half a data file under its name.
  if (auto written = atomic_write_json(json_path, data); !written) {
    return std::unexpected(LightningError(written.error().message()));
  }
  report.timing.write_json_ms = elapsed_ms(json_start);

  report.ok = true;
  report.domain = request.domain;
  report.domain_label = request.domain_label;
  report.bounds = request.bounds;
  report.png_path = png_path;
  report.data_json_path = json_path;
  report.flash_count_total = collected->flashes.size();
  report.flash_count_in_domain = in_domain.size();
  // Taken from the list handed to the overlays, not counted back from the renderer.
  report.flash_count_drawn = in_domain.size();
  report.n_files = collected->file_count;
  // Moved out of the collection, so nothing after this may read its skipped list.
  report.skipped_files = std::move(collected->skipped);
  report.time_window = GlmLightningTimeWindow{collected->first_time, collected->last_time};
  report.data_dir = request.data_dir;
  report.timing.total_ms = elapsed_ms(total_start);
  return report;
}

}  // namespace

// The steps check for a stop after collecting and again after the PNG; this wrapper gives callers
// one result type for a stop and for an ordinary failure.
LightningResult<GlmLightningRenderReport> render_glm_lightning_map(const GlmLightningRenderRequest& request) {
  // Stopped while the files were read or the map drawn: a map already written stays whole, its data
  // file is not begun, and the error names the stop.
  return corvane_core::ending_on_interrupt([&] { return render_map_steps(request); },
                                           [] { return LightningError(std::string(corvane_core::kInterruptedReason)); });
}

// Writing a path can fail, and the first one that does ends the call with an error and no partial
// text. The other values are set directly.
LightningResult<std::string> glm_lightning_report_json(const GlmLightningRenderReport& report) {
  records::Json out = records::Json::object();
  out["ok"] = report.ok;
  out["domain"] = report.domain;
  out["domain_label"] = report.domain_label;
  records::write_bounds(out, "bounds", as_record(report.bounds));
  auto fail = [](const records::RecordError& e) { return std::unexpected(LightningError(e.message())); };
  if (auto done = records::write_path(out, "png_path", report.png_path); !done) return fail(done.error());
  if (auto done = records::write_path(out, "data_json_path", report.data_json_path); !done) return fail(done.error());
  out["flash_count_total"] = report.flash_count_total;
  out["flash_count_in_domain"] = report.flash_count_in_domain;
  out["flash_count_drawn"] = report.flash_count_drawn;
  out["n_files"] = report.n_files;
  // With nothing skipped the key is absent, not an empty array, so readers have to take its
  // absence as none.
  if (!report.skipped_files.empty()) {
    records::Json skipped = records::Json::array();
    for (const SkippedGlmFile& file : report.skipped_files) {
      records::Json entry = records::Json::object();
      entry["file"] = file.file;
      entry["reason"] = file.reason;
      skipped.push_back(std::move(entry));
    }
    out["skipped_files"] = std::move(skipped);
  }
  records::Json window = records::Json::object();
  records::write_optional_time(window, "first", report.time_window.first);
  records::write_optional_time(window, "last", report.time_window.last);
  out["time_window"] = std::move(window);
  if (auto done = records::write_path(out, "data_dir", report.data_dir); !done) return fail(done.error());
  records::write_lightning_timing(out, "timing", report.timing);
  return corvane_core::to_pretty_json(out);
}

}  // namespace corvane_products::lightning
