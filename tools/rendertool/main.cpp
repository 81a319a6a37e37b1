// rendertool: renders maps for looking at them and for timing.
//
//   rendertool request REQUEST.json OUT.png     a request described in JSON, with raw float32
//                                               arrays (values, lat, lon) in files beside it
//   rendertool grib FILE N OUT.png [--width W] [--height H] [--path triangle|inverse]
//                                  [--projection robinson|plate_carree] [--compression MODE]
//                                               message N of a GRIB2 file (numbered from 0 as
//                                               `gribinfo list` numbers them) on its native
//                                               projection with the shipped basemap
//
// Both print the timing record as one JSON line. Plot style: CORVANE_PLOT_STYLE.
//
// Request JSON keys: nx, ny, values, lat, lon (file names), levels, colors (hex texts) or palette
// (JSON palette name), extend, mask_below, title, width, height, show_colorbar, nearest_sampling,
// supersample_factor, projection (none, plate_carree, robinson, infer), central_longitude,
// basemap (conus, broad, global), path (triangle, inverse).

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/settings.hpp"
#include "map_source.hpp"

namespace cr = corvane_render;

namespace {

int usage() {
  std::fputs(
      "usage: rendertool request REQUEST.json OUT.png\n"
      "       rendertool grib FILE N OUT.png [--width W] [--height H] [--path triangle|inverse]\n"
      "                  [--projection robinson|plate_carree] [--compression default|fast|fastest]\n",
      stderr);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "rendertool: %s\n", message.c_str());
  return 1;
}

bool parse_u32(const std::string& text, std::uint32_t& out) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && p == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  if (argc < 4) return usage();
  const std::string cmd = argv[1];
  // The tool is the entry: the renderer's settings come from the environment here, once.
  const auto settings = cr::RenderSettings::from(corvane_core::process_settings());
  cr::text::use_fonts(settings.fonts);
  cr::PngWriteOptions png;
  std::expected<cr::MapRenderRequest, std::string> request = std::unexpected("");
  std::string out;
  bool grib = false;
  double read_ms = 0;
  rendertool::GribSourceTiming source;
  if (cmd == "request" && argc == 4) {
    request = rendertool::json_map_request(argv[2], settings);
    out = argv[3];
  } else if (cmd == "grib" && argc >= 5) {
    rendertool::GribMapOptions options;
    options.settings = settings;
    std::uint32_t index = 0;
    if (!parse_u32(argv[3], index)) return fail(std::string("invalid field index '") + argv[3] + "'");
    for (int i = 5; i < argc; ++i) {
      const std::string opt = argv[i];
      if (i + 1 >= argc) return usage();
      const std::string value = argv[++i];
      if (opt == "--width" && parse_u32(value, options.width)) continue;
      if (opt == "--height" && parse_u32(value, options.height)) continue;
      if (opt == "--path" && (value == "triangle" || value == "inverse")) {
        options.path = value == "triangle" ? rendertool::FillPath::Triangle : rendertool::FillPath::Inverse;
        continue;
      }
      if (opt == "--projection" && value == "robinson") {
        options.projection = cr::ProjectionSpec{cr::projection_spec::Robinson{0.0}};
        continue;
      }
      if (opt == "--projection" && value == "plate_carree") {
        options.projection = cr::ProjectionSpec{cr::projection_spec::PlateCarree{}};
        continue;
      }
      if (opt == "--compression" && cr::parse_png_compression(value)) {
        png.compression = *cr::parse_png_compression(value);
        continue;
      }
      return usage();
    }
    const auto t = Clock::now();
    auto bytes = rendertool::read_bytes(argv[2]);
    if (!bytes) return fail(bytes.error());
    read_ms = ms_since(t);
    grib = true;
    options.timing = &source;
    request = rendertool::grib_map_request(*bytes, index, options);
    out = argv[4];
  } else {
    return usage();
  }
  if (!request) return fail(request.error());
  auto timing = cr::save_png_profile_with_options_and_style(*request, out, png, settings);
  if (!timing) return fail(timing.error().message());
  if (grib)
    std::cout << rendertool::timing_json(*timing, read_ms, source, ms_since(started)) << '\n';
  else
    std::cout << rendertool::timing_json(*timing) << '\n';
  return 0;
}
