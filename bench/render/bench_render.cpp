// Map rendering speed, one core (or all cores with --threads 0).
//
//   render_bench maps HRRR.grib2 CMC.grib2 [--reps N]
//       full 1400x1100 render of the HRRR field with basemap by the triangle path (the projected
//       map built once, as the product lanes cache it), and of the CMC 0.24 degree global field
//       (1500x751) by the inverse path and by the triangle path; PNG encoding in the three modes;
//       the HRRR map again with layers over the 1799x1059 field: contours every 5 F with labels and
//       extrema, barbs and streamlines (of the temperature gradient, standing in for a wind)
//   render_bench crew HRRR.grib2 [--maps N] --threads 0
//       all cores: one HRRR map (render and PNG, default and fast) at a time, and N maps at once
//   render_bench basemap SCOPE [--reps N]
//       building the projected CONUS basemap for a 1400x1100 frame on the HRRR grid: the first
//       build in the process (cold: shapefiles read) and the following ones (cached layers);
//       CORVANE_BASEMAP_DIR selects the folder (natural_earth_10m / natural_earth_110m)
//
// Times are printed as JSON lines: best and median milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include "bench_support.hpp"
#include "core/settings.hpp"
#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "map_source.hpp"
#include "render/png.hpp"
#include "render/projected_map.hpp"
#include "render/render.hpp"
#include "render/settings.hpp"

namespace cr = corvane_render;
using Clock = std::chrono::steady_clock;

namespace {

using corvane_bench::Timing;

// With --only SUBSTRING, cases whose name lacks it are not run (for profiling one case).
std::string g_only;

Timing time_it(int reps, const std::function<void()>& f) {
  return corvane_bench::time_runs(reps, f);
}

bool selected(const std::string& name) {
  return g_only.empty() || name.find(g_only) != std::string::npos;
}

void report(const std::string& name, Timing t) {
  std::printf("{\"case\":\"%s\",\"best_ms\":%.2f,\"median_ms\":%.2f}\n", name.c_str(), t.best_ms,
              t.median_ms);
  std::fflush(stdout);
}

// The basemap folders and fonts the environment names (CORVANE_BASEMAP_DIR selects the layers), read
// once in main; the maps keep the default plot style.
cr::RenderSettings g_environment;

cr::MapRenderRequest load(const std::string& path, rendertool::GribMapOptions o) {
  o.settings.basemap_folders = g_environment.basemap_folders;
  auto bytes = rendertool::read_bytes(path);
  if (!bytes) throw std::runtime_error(bytes.error());
  auto req = rendertool::grib_map_request(*bytes, 0, o);
  if (!req) throw std::runtime_error(req.error());
  return std::move(*req);
}

cr::RgbaImage render(const cr::MapRenderRequest& req) {
  cr::RenderStateTiming st;
  auto p = cr::prepare_render(req, cr::RenderSettings{}, st);
  return cr::render_to_image_profile(p->values, p->nx, p->ny, p->opts).first;
}

// The stage timings of one more (warm) render of the request, on stderr.
void stages(const char* what, const cr::MapRenderRequest& req) {
  cr::RenderStateTiming st;
  auto p = cr::prepare_render(req, cr::RenderSettings{}, st);
  const auto t = cr::render_to_image_profile(p->values, p->nx, p->ny, p->opts).second;
  std::fprintf(
      stderr,
      "%s stages (ms): layout %llu background %llu polygons %llu projected %llu rasterize %llu blit %llu "
      "linework %llu clear %llu chrome %llu colorbar %llu total %llu; preparation %llu (validate %llu "
      "values %llu projected grid %llu lines %llu polygons %llu)\n",
      what, (unsigned long long)t.layout_ms, (unsigned long long)t.background_ms,
      (unsigned long long)t.polygon_fill_ms, (unsigned long long)t.projected_pixel_ms,
      (unsigned long long)t.rasterize_ms, (unsigned long long)t.raster_blit_ms,
      (unsigned long long)t.linework_ms, (unsigned long long)t.outside_frame_clear_ms,
      (unsigned long long)t.chrome_ms, (unsigned long long)t.colorbar_ms, (unsigned long long)t.total_ms,
      (unsigned long long)st.state_prep_ms, (unsigned long long)st.validate_ms,
      (unsigned long long)st.data_buffer_ms, (unsigned long long)st.projected_grid_ms,
      (unsigned long long)st.projected_lines_ms, (unsigned long long)st.projected_polygons_ms);
}

void run(const std::string& name, int reps, const std::function<void()>& f) {
  if (selected(name)) report(name, time_it(reps, f));
}

int maps(const std::string& hrrr, const std::string& cmc, int reps) {
  rendertool::GribMapOptions o;
  const auto h = load(hrrr, o);
  run("hrrr_1400x1100_triangles_first", 1, [&] { render(h); });
  run("hrrr_1400x1100_triangles", reps, [&] { render(h); });
  if (selected("hrrr_1400x1100_triangles")) stages("hrrr triangles", h);
  const auto image = render(h);
  for (auto mode : {cr::PngCompression::Default, cr::PngCompression::Fast, cr::PngCompression::Fastest}) {
    run(std::string("png_encode_1400x1100_") + std::string(cr::png_compression_name(mode)), reps,
        [&] { cr::encode_rgba_png_profile_with_options(image, {mode}); });
  }
  run("hrrr_1400x1100_render_and_png_default", reps,
      [&] { cr::encode_rgba_png_profile_with_options(render(h), {}); });
  run("hrrr_1400x1100_render_and_png_fast", reps,
      [&] { cr::encode_rgba_png_profile_with_options(render(h), {cr::PngCompression::Fast}); });
  {
    // Barbs and streamlines turn to the map's north at each point: this request carries every
    // point's coordinates.
    rendertool::GribMapOptions with_coordinates = o;
    with_coordinates.coordinates = true;
    auto layered = load(hrrr, with_coordinates);
    const std::size_t nx = h.field.grid.nx, ny = h.field.grid.ny;
    const auto& f = h.field.values;
    std::vector<float> u(nx * ny, 0.0f), v(nx * ny, 0.0f);
    for (std::size_t j = 1; j + 1 < ny; ++j) {
      for (std::size_t i = 1; i + 1 < nx; ++i) {
        const std::size_t k = j * nx + i;
        u[k] = 4.0f * (f[k + nx] - f[k - nx]);
        v[k] = -4.0f * (f[k + 1] - f[k - 1]);
      }
    }
    std::vector<double> levels;
    for (double t = -60; t <= 120; t += 5) levels.push_back(t);
    layered.contours.push_back(
        cr::ContourLayer{f, levels, cr::ContourStyle{cr::Rgba{20, 20, 20, 255}, 1, true, true}});
    layered.wind_barbs.push_back(cr::WindBarbLayer{u, v, 45, 45, 22.0, cr::Rgba{30, 30, 30, 255}, 1});
    layered.streamlines.push_back(
        cr::WindStreamlineLayer{u, v, 90, 90, 300, 0.5, 0.5, cr::Rgba{60, 60, 60, 255}, 1});
    run("hrrr_1400x1100_contours_barbs_streamlines", reps, [&] { render(layered); });
    if (selected("hrrr_1400x1100_contours")) {
      cr::RenderStateTiming st;
      auto p = cr::prepare_render(layered, cr::RenderSettings{}, st);
      const auto t = cr::render_to_image_profile(p->values, p->nx, p->ny, p->opts).second;
      std::fprintf(stderr, "layers (ms): contours %llu barbs and streamlines %llu total %llu\n",
                   (unsigned long long)t.contour_ms, (unsigned long long)t.barb_ms,
                   (unsigned long long)t.total_ms);
    }
  }
  o.path = rendertool::FillPath::Inverse;
  const auto ci = load(cmc, o);
  run("cmc_global_1400x1100_inverse", reps, [&] { render(ci); });
  if (selected("cmc_global_1400x1100_inverse")) stages("cmc inverse", ci);
  o.path = rendertool::FillPath::Triangle;
  const auto ct = load(cmc, o);
  run("cmc_global_1400x1100_triangles", reps, [&] { render(ct); });
  if (selected("cmc_global_1400x1100_triangles")) stages("cmc triangles", ct);
  return 0;
}

int basemap(const std::string& scope_name, int reps) {
  auto bytes = rendertool::read_bytes(std::string(CORVANE_BENCH_DATA_DIR) + "/grib/hrrr_lambert_grid.grib2");
  auto file = fieldcodec::grib2::parser::Grib2File::from_bytes(*bytes);
  const auto& grid = file->messages[0].grid;
  auto ll = fieldcodec::grib2::grid::grid_latlon(grid);
  std::vector<float> lat(ll.lat.begin(), ll.lat.end()), lon(ll.lon.size());
  for (std::size_t i = 0; i < lon.size(); ++i) lon[i] = float(ll.lon[i] > 180 ? ll.lon[i] - 360 : ll.lon[i]);
  cr::ProjectedMapOptions opts;
  opts.projection =
      cr::ProjectionSpec{cr::projection_spec::LambertConformal{grid.latin1, grid.latin2, grid.lov - 360}};
  opts.frame_aspect_ratio = 1259.0 / 1015.0;
  opts.basemap_scope = cr::BasemapScope::Conus;
  opts.basemap_folders = g_environment.basemap_folders;
  std::size_t lines = 0;
  run("basemap_conus_" + scope_name + "_cold", 1,
      [&] { lines = cr::build_projected_map_with_options(lat, lon, opts)->line_overlays.size(); });
  run("basemap_conus_" + scope_name + "_cached", reps,
      [&] { lines = cr::build_projected_map_with_options(lat, lon, opts)->line_overlays.size(); });
  std::fprintf(stderr, "%zu line pieces\n", lines);
  return 0;
}

}  // namespace

// All cores: `maps` HRRR maps (render and default PNG) at once over the whole pool, as a crew of
// renderers would; per-map time is the wall time over the maps. Also one map at a time with the
// pool's bands (the latency of a single map).
int crew(const std::string& hrrr, int maps, int reps) {
  const auto h = load(hrrr, rendertool::GribMapOptions{});
  render(h);  // fonts, basemap and caches of this thread warm
  // Every thread of the pool renders once first: its caches are thread-local.
  tbb::parallel_for(0, maps, [&](int) { render(h); });
  for (auto mode : {cr::PngCompression::Default, cr::PngCompression::Fast}) {
    const std::string png(cr::png_compression_name(mode));
    run("hrrr_1400x1100_render_and_png_" + png + "_one_map_all_cores", reps,
        [&] { cr::encode_rgba_png_profile_with_options(render(h), {mode}); });
    const std::string name = "hrrr_1400x1100_render_and_png_" + png + "_crew_per_map";
    if (!selected(name)) continue;
    std::vector<double> per_map;
    for (int r = 0; r < reps; ++r) {
      const auto t = Clock::now();
      tbb::parallel_for(0, maps, [&](int) { cr::encode_rgba_png_profile_with_options(render(h), {mode}); });
      per_map.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count() / maps);
    }
    std::sort(per_map.begin(), per_map.end());
    report(name, {per_map.front(), per_map[per_map.size() / 2]});
  }
  return 0;
}

int main(int argc, char** argv) {
  int reps = 5, maps_in_crew = 32;
  std::size_t threads = 1;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--threads" && i + 1 < argc) {
      threads = std::size_t(std::max(0, std::atoi(argv[++i])));
    } else if (std::string(argv[i]) == "--maps" && i + 1 < argc) {
      maps_in_crew = std::max(1, std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--only" && i + 1 < argc) {
      g_only = argv[++i];
    } else {
      args.emplace_back(argv[i]);
    }
  }
  // One core against one matplotlib process by default (--threads 1); --threads 0 takes all cores.
  if (threads == 0) threads = tbb::info::default_concurrency();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  g_environment = cr::RenderSettings::from(corvane_core::process_settings());
  cr::text::use_fonts(g_environment.fonts);
  try {
    if (args.size() == 2 && args[0] == "crew") return crew(args[1], maps_in_crew, reps);
    if (args.size() == 3 && args[0] == "maps") return maps(args[1], args[2], reps);
    if (args.size() == 2 && args[0] == "basemap") return basemap(args[1], reps);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "render_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: render_bench maps HRRR.grib2 CMC.grib2 | basemap NAME | crew HRRR.grib2 [--maps N]\n"
               "       [--reps N] [--threads N (0: all cores)] [--only CASE-SUBSTRING]\n");
  return 2;
}
