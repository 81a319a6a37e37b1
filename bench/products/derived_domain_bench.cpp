// The per-domain cost of the derived runner with prepared fields: for ten CONUS sub-domains on the
// grid of a real HRRR message (1799 x 1059) with a full prepared record (31 grids), the
// classification of the projected grid against the domain's frame, the crop of the grid and the
// copy of every prepared grid into the window, on one core. The projection of the grid for each
// domain is timed apart (the runner projects once per domain whatever it crops).
//
// Prints one JSON object: the windows (columns and rows, half-open) and the best of five passes of
// classification + crop + copy per domain and in total, so that derived_domain_anchor.py can slice
// the same windows with numpy.
//
//   derived_domain_bench HRRR_GRID_GRIB2

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "products/derived/derived_fields.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/frame/projected_crop.hpp"
#include "products/runtime/grid_crop.hpp"
#include "render/layout.hpp"
#include "render/settings.hpp"
#include "products/places/render_environment.hpp"

namespace {

namespace derived = corvane_products::derived;
using Clock = std::chrono::steady_clock;

struct Domain {
  const char* slug;
  corvane_products::BoundsBox bounds;
};

const Domain kDomains[] = {
    {"pacific_northwest", {-125.0, -110.0, 41.0, 49.5}}, {"california", {-125.0, -113.0, 32.0, 42.5}},
    {"southwest", {-115.0, -102.0, 31.0, 38.0}},         {"northern_plains", {-105.0, -93.0, 40.0, 49.5}},
    {"southern_plains", {-109.0, -90.0, 25.0, 40.5}},     {"midwest", {-97.0, -82.0, 36.0, 46.0}},
    {"southeast", {-92.0, -75.0, 24.5, 37.0}},           {"northeast", {-81.0, -66.5, 38.0, 47.5}},
    {"great_lakes", {-93.0, -75.0, 40.0, 49.5}},         {"mid_atlantic", {-84.0, -72.0, 35.0, 42.5}},
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: derived_domain_bench HRRR_GRID_GRIB2\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto file = fieldcodec::grib2::Grib2File::from_bytes(bytes);
  if (!file || file->messages.empty()) {
    std::fprintf(stderr, "no GRIB2 grid in %s\n", argv[1]);
    return 1;
  }
  const auto& g = file->messages.front().grid;
  auto coordinates = fieldcodec::grib2::grid::grid_latlon(g);
  const std::size_t nx = g.ni, ny = g.nj, n = nx * ny;
  std::vector<float> lat(coordinates.lat.begin(), coordinates.lat.end());
  std::vector<float> lon(coordinates.lon.begin(), coordinates.lon.end());
  for (auto& v : lon) v = v > 180.0f ? v - 360.0f : v;
  auto grid = corvane_core::LatLonGrid::create(nx, ny, lat, lon);
  if (!grid) return 1;

  derived::DerivedComputedFields prepared;
  std::size_t k = 0;
  for (const auto& row : derived::derived_field_rows()) {
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>((i * 31 + k) % 1000);
    prepared.*row.member = std::move(values);
    ++k;
  }

  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const double aspect = corvane_render::map_frame_aspect_ratio_for_mode_with_chrome_scale(
      corvane_render::ProductVisualMode::FilledMeteorology, 1400, 1100, true, true,
      corvane_render::ChromeScale{corvane_render::ChromeScale::Auto{1200, 900, 1.0f, 3.0f}}, corvane_products::render_settings_from_environment().plot_style);

  std::string windows = "[";
  double project_total = 0.0, total = 0.0;
  std::string per_domain = "{";
  for (const auto& d : kDomains) {
    const auto tp = Clock::now();
    auto map = corvane_products::build_projected_map_with_projection(lat, lon, std::nullopt, aspect, d.bounds, corvane_products::render_settings_from_environment(),
        corvane_products::FrameSettings::from(corvane_core::process_settings()));
    project_total += ms_between(tp, Clock::now());
    if (!map) {
      std::fprintf(stderr, "%s: %s\n", d.slug, map.error().c_str());
      return 1;
    }
    double best = std::numeric_limits<double>::infinity();
    corvane_products::GridCropWindow window;
    std::size_t kept = 0;
    for (int pass = 0; pass < 5; ++pass) {
      const auto t0 = Clock::now();
      auto found = corvane_products::classify_projected_grid_intersection(nx, ny, map->x.values(), map->y.values(),
                                                                           map->extent, 2);
      if (!found || !std::holds_alternative<corvane_products::GridCropWindow>(*found)) {
        std::fprintf(stderr, "%s: no crop window\n", d.slug);
        return 1;
      }
      window = std::get<corvane_products::GridCropWindow>(*found);
      auto cropped_grid = corvane_products::crop_latlon_grid(*grid, window);
      auto cropped = derived::crop_computed_fields(prepared, nx, window);
      best = std::min(best, ms_between(t0, Clock::now()));
      kept = cropped_grid ? cropped_grid->len() + (cropped.sbcape_jkg ? cropped.sbcape_jkg->size() : 0) : 0;
    }
    if (kept == 0) return 1;
    total += best;
    windows += (windows.size() > 1 ? "," : "") + std::string("[") + std::to_string(window.x_start) + "," +
               std::to_string(window.x_end) + "," + std::to_string(window.y_start) + "," +
               std::to_string(window.y_end) + "]";
    per_domain += (per_domain.size() > 1 ? "," : "") + std::string("\"") + d.slug + "\":" + std::to_string(best);
  }
  windows += "]";
  per_domain += "}";
  std::printf(
      "{\"nx\":%zu,\"ny\":%zu,\"fields\":%zu,\"domains\":%zu,\"windows\":%s,\"per_domain_ms\":%s,"
      "\"classify_crop_copy_ms\":%.3f,\"project_ms\":%.3f}\n",
      nx, ny, derived::kDerivedFieldCount, std::size(kDomains), windows.c_str(), per_domain.c_str(), total,
      project_total);
  return 0;
}
