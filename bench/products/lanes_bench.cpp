// Map-lane speed, each against its anchor in the same run, on one core (ratio = ours / anchor):
//   1. classifying an HRRR-sized pair (1799x1059, N levels) against a projected frame and cropping it
//      to a quarter window, against memcpy of the bytes the crop keeps;
//   2. the rectilinear mesh test on a 1440x721 grid against one pass over its two lists;
//   3. build_render_request of an 850 hPa temperature/height/wind recipe with surface-pressure
//      masking on the HRRR grid, next to the render of the same map to PNG.
//
//   lanes_bench [levels (default 40)] [testdata folder]

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "products/direct/direct.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/frame/projected_crop.hpp"
#include "products/runtime/surface_decode.hpp"
#include "render/png.hpp"
#include "render/settings.hpp"

#include "bench_support.hpp"
#include "products/places/render_environment.hpp"

namespace {

using corvane_bench::best_of;
using corvane_bench::read_bytes;

namespace fs = std::filesystem;
using namespace corvane_products;
using Clock = std::chrono::steady_clock;

volatile double g_sink = 0;

void heavy_crop(std::size_t levels) {
  const std::size_t nx = 1799, ny = 1059, n = nx * ny;
  SurfaceFields s;
  s.nx = nx;
  s.ny = ny;
  s.lat_deg.assign(n, 40.0);
  s.lon_deg.assign(n, -100.0);
  s.psfc_pa = s.orog_m = s.t2_k = s.q2_kgkg = s.u10_ms = s.v10_ms = std::vector<double>(n, 1.0);
  PressureFields p;
  p.pressure_levels_hpa.assign(levels, 500.0);
  p.temperature_c_3d = p.qvapor_kgkg_3d = p.u_ms_3d = p.v_ms_3d = p.gh_m_3d =
      std::vector<double>(n * levels, 2.0);
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(i % nx);
    y[i] = static_cast<double>(i / nx);
  }
  // The middle quarter of the grid (half the columns and half the rows).
  const corvane_render::ProjectedExtent extent{nx / 4.0, nx * 3 / 4.0 - 1, ny / 4.0, ny * 3 / 4.0 - 1};
  const double ours = best_of(3, [&] {
    auto c = crop_heavy_domain_for_projected_extent(s, p, x, y, extent, 0);
    g_sink = c && *c ? (*c)->pressure.gh_m_3d[0] : 0;
  });
  // The anchor copies the same bytes into fresh buffers: 8 surface planes and 5 volumes over the
  // window, one memcpy each.
  const std::size_t kept = (nx / 2) * (ny / 2);
  std::vector<double> src(n * levels, 2.0);
  const double anchor = best_of(3, [&] {
    std::vector<std::unique_ptr<double[]>> outs;
    for (int plane = 0; plane < 8; ++plane) {
      outs.emplace_back(new double[kept]);
      std::memcpy(outs.back().get(), src.data(), kept * sizeof(double));
    }
    for (int v = 0; v < 5; ++v) {
      outs.emplace_back(new double[kept * levels]);
      std::memcpy(outs.back().get(), src.data(), kept * levels * sizeof(double));
    }
    g_sink = outs.back()[kept / 2];
  });
  // For reference: the same copies into buffers already faulted in (no allocation cost at all).
  std::vector<double> warm(kept * levels, 0.0);
  const double warm_anchor = best_of(3, [&] {
    for (int plane = 0; plane < 8; ++plane) std::memcpy(warm.data(), src.data(), kept * sizeof(double));
    for (int v = 0; v < 5; ++v) std::memcpy(warm.data(), src.data(), kept * levels * sizeof(double));
    g_sink = warm[kept / 2];
  });
  std::printf(
      "heavy crop %zux%zu, %zu levels, quarter window: %.1f ms; memcpy of the kept bytes into fresh buffers "
      "%.1f ms, "
      "ratio %.2f (into warm buffers %.1f ms, ratio %.2f)\n",
      nx, ny, levels, ours * 1e3, anchor * 1e3, ours / anchor, warm_anchor * 1e3, ours / warm_anchor);
}

void mesh_test() {
  const std::size_t nx = 1440, ny = 721;
  std::vector<float> lat(nx * ny), lon(nx * ny);
  for (std::size_t r = 0; r < ny; ++r) {
    for (std::size_t c = 0; c < nx; ++c) {
      lat[r * nx + c] = static_cast<float>(90.0 - 0.25 * r);
      lon[r * nx + c] = static_cast<float>(0.25 * c);
    }
  }
  bool ok = false;
  const double ours = best_of(200, [&] { ok = rectilinear_latlon_mesh_for_inverse(lat, lon); });
  const double anchor = best_of(20, [&] {
    double sum = 0;
    for (std::size_t i = 0; i < lat.size(); ++i) sum += lat[i] + lon[i];
    g_sink = sum;
  });
  std::printf("mesh test 1440x721 (%s): %.4f ms, one pass over the lists %.3f ms, %.0fx faster\n",
              ok ? "mesh" : "not a mesh", ours * 1e3, anchor * 1e3, anchor / ours);
}

void direct_request(const fs::path& testdata) {
  const auto bytes = read_bytes(testdata / "grib2-noaa" / "hrrr.t06z.wrfsfcf01-TMP.grib2");
  auto grid = decode_surface_grid(bytes);
  if (!grid) {
    std::printf("direct request: HRRR sample missing, skipped\n");
    return;
  }
  const std::size_t nx = grid->nx, ny = grid->ny, n = nx * ny;
  std::vector<float> lat(grid->lat_deg.begin(), grid->lat_deg.end()),
      lon(grid->lon_deg.begin(), grid->lon_deg.end());
  auto core = *corvane_core::LatLonGrid::create(nx, ny, lat, lon);
  using corvane_core::CanonicalField;
  using corvane_core::FieldSelector;
  using corvane_core::VerticalSelector;
  const auto* recipe = corvane_models::plot_recipe("850mb_temperature_height_winds");
  direct::FieldMap fields;
  auto add = [&](FieldSelector s, const char* units, auto value) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = value(i % nx, i / nx);
    fields.emplace(s, *corvane_core::SelectedField2D::create(s, units, core, std::move(v)));
    fields.at(s).native_projection = grid->projection;
  };
  add(*recipe->fill->selector, "K",
      [](auto c, auto r) { return 270.0f + 0.01f * float(c) - 0.01f * float(r); });
  add(*recipe->contour->selector, "gpm",
      [](auto c, auto r) { return 1400.0f + 0.1f * float(c) + 0.05f * float(r); });
  add(*recipe->wind_u->selector, "m/s", [](auto c, auto) { return 10.0f * std::sin(0.01f * float(c)); });
  add(*recipe->wind_v->selector, "m/s", [](auto, auto r) { return 10.0f * std::cos(0.01f * float(r)); });
  add(FieldSelector{CanonicalField::Pressure, VerticalSelector::surface(), {}}, "Pa",
      [nx](auto c, auto) { return c < nx / 3 ? 80000.0f : 95000.0f; });
  const auto& fill = fields.at(*recipe->fill->selector);
  const BoundsBox conus{-127, -66, 23, 51.5};
  auto map = build_projected_map_with_projection(lat, lon, grid->projection, 1.3, conus, corvane_products::render_settings_from_environment(),
        corvane_products::FrameSettings::from(corvane_core::process_settings()));
  if (!map) return;
  corvane_render::MapRenderRequest last;
  // The lane moves its map in: clones made before the clock starts.
  std::vector<corvane_render::ProjectedMap> maps(3, map->clone());
  const double build = best_of(3, [&] {
    direct::RenderCaches caches;  // a fresh batch each time: every layer and stride is computed
    auto built = direct::build_render_request(*recipe, fill, fields, std::move(maps.back()), conus, 1400,
                                              1100, caches, 0, 1, std::nullopt);
    maps.pop_back();
    if (built) {
      std::printf("  stages: field %d ms, contours and masking %d ms, winds %d ms\n",
                  int(built->field_prepare_ms), int(built->contour_prepare_ms), int(built->barb_prepare_ms));
      last = std::move(built->request);
    }
  });
  const fs::path out = fs::temp_directory_path() / "corvane_lanes_bench.png";
  const double render = best_of(3, [&] {
    (void)corvane_render::save_png_profile_with_options_and_style(
        last, out, {}, corvane_render::RenderSettings{});
  });
  fs::remove(out);
  std::printf("build_render_request %zux%zu: %.1f ms, render to PNG %.1f ms, %.0f%% of the render\n", nx, ny,
              build * 1e3, render * 1e3, 100.0 * build / render);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t levels = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
  const fs::path testdata = argc > 2 ? fs::path(argv[2]) : fs::path(CORVANE_COLLECTION_DIR);
  tbb::global_control one_core(tbb::global_control::max_allowed_parallelism, 1);
  heavy_crop(levels);
  mesh_test();
  direct_request(testdata);
  return 0;
}
