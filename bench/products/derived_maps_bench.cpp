// The derived maps' two costly stages on the grid of a real HRRR message (1799 x 1059 Lambert points):
//
//   heavy: the heavy pass (ECAPE triplet, wind bundle, ML CAPE, composites) on a crop of the grid of
//          about 1,500,000 cells (the default heavy cell limit) with synthetic 40-level columns, on one
//          worker (a strip of rows) and on the whole pool; columns per second.
//   render: the 29 light recipes drawn at 1400 x 1100 over CONUS by the derived render stage on one
//          render thread (pool held to one) and on the default thread count; milliseconds per map.
//
// Prints one JSON object. run_derived_maps.sh sets it beside MetPy's per-column CAPE (the heavy
// anchor) and the direct lane's render of the same grid.
//
//   derived_maps_bench HRRR_GRID_GRIB2 [--heavy-rows N] [--skip-heavy] [--skip-render] [--runs N]

#include <stdlib.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "products/frame/render_settings.hpp"
#include "derived_columns.hpp"
#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "products/derived/derived_heavy.hpp"
#include "products/derived/derived_render.hpp"
#include "products/frame/presentation_frame.hpp"
#include "render/layout.hpp"
#include "render/settings.hpp"
#include "products/places/render_environment.hpp"

namespace {

namespace derived = corvane_products::derived;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Seconds spent in the ECAPE map pass alone: the heavy volume is prepared before the clock starts,
// so its cost is not part of the rate. A failure in either step ends the process with status 1, so
// a caller always gets a real time.
double heavy_seconds(const corvane_bench::Bundles& b) {
  auto volume = corvane_products::prepare_heavy_volume_timed(b.surface, b.pressure, false);
  if (!volume) {
    std::fprintf(stderr, "%s\n", volume.error().message().c_str());
    std::exit(1);
  }
  const auto t0 = Clock::now();
  auto fields = derived::compute_ecape_map_fields_with_prepared_volume(b.surface, b.pressure, *volume);
  // Read before the result is checked, so neither error handling nor freeing the fields is
  // counted.
  const double s = seconds_since(t0);
  if (!fields) {
    std::fprintf(stderr, "%s\n", fields.error().text.c_str());
    std::exit(1);
  }
  return s;
}

// Smooth synthetic values of every light field over the grid (the render cost does not depend on
// the physics, only on the field's structure and the scale).
derived::DerivedComputedFields synthetic_fields(std::size_t nx, std::size_t ny) {
  derived::DerivedComputedFields f;
  const std::size_t n = nx * ny;
  for (const auto& row : derived::derived_field_rows()) {
    std::vector<double> v(n);
    // The length of the field's name shifts the wave, so names of different lengths get different
    // patterns without any random numbers, and every run draws the same data.
    const double phase = static_cast<double>(row.name.size());
    for (std::size_t k = 0; k < n; ++k) {
      const double x = static_cast<double>(k % nx) / static_cast<double>(nx);
      const double y = static_cast<double>(k / nx) / static_cast<double>(ny);
      // The sine and cosine product lies within -1 to 1, so v lies within 0 to 1. The scale step
      // below relies on that range.
      v[k] = 0.5 + 0.5 * std::sin(6.0 * x + phase) * std::cos(5.0 * y - phase);
    }
    f.*(row.member) = std::move(v);
  }
  // Maps 0 to 1 linearly onto lo to hi in place: with -300 and 0, a value of 0.25 becomes -225. It
  // dereferences the optional unchecked, so the loop above must already have filled the member,
  // and a second call on the same field would stretch it twice.
  const auto scale = [](std::optional<std::vector<double>>& g, double lo, double hi) {
    for (double& v : *g) v = lo + (hi - lo) * v;
  };
  scale(f.sbcape_jkg, 0, 4000);
  scale(f.mlcape_jkg, 0, 3000);
  scale(f.mucape_jkg, 0, 5000);
  scale(f.sbcin_jkg, -300, 0);
  scale(f.mlcin_jkg, -300, 0);
  scale(f.mucin_jkg, -300, 0);
  scale(f.sblcl_m, 200, 3000);
  scale(f.dcape_jkg, 0, 2000);
  scale(f.theta_e_2m_k, 280, 370);
  scale(f.vpd_2m_hpa, 0, 40);
  scale(f.dewpoint_depression_2m_c, 0, 35);
  scale(f.wetbulb_2m_c, -20, 30);
  scale(f.fire_weather_composite, 0, 100);
  scale(f.apparent_temperature_2m_c, -30, 45);
  scale(f.heat_index_2m_c, 10, 50);
  scale(f.wind_chill_2m_c, -40, 10);
  scale(f.surface_u10_ms, -15, 15);
  scale(f.surface_v10_ms, -15, 15);
  scale(f.lifted_index_c, -12, 12);
  scale(f.lapse_rate_700_500_cpkm, 4, 9.5);
  scale(f.lapse_rate_0_3km_cpkm, 3, 10);
  scale(f.shear_01km_kt, 0, 50);
  scale(f.shear_06km_kt, 0, 80);
  scale(f.srh_01km_m2s2, -100, 500);
  scale(f.srh_03km_m2s2, -100, 600);
  scale(f.ehi_01km, 0, 6);
  scale(f.ehi_03km, 0, 8);
  scale(f.stp_fixed, 0, 8);
  scale(f.scp_mu_03km_06km_proxy, 0, 20);
  scale(f.temperature_advection_700mb_cph, -6, 6);
  scale(f.temperature_advection_850mb_cph, -6, 6);
  return f;
}

// The member order matters, because spread fills it by position.
struct Spread {
  double median = 0, fastest = 0, slowest = 0;
};
// Takes its own copy to sort, so the caller's run order is kept. The list must not be empty. For
// an even count the median is the upper of the two middle values: four runs give the third
// fastest.
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: derived_maps_bench HRRR_GRID_GRIB2 [--heavy-rows N] [--skip-heavy] [--skip-render] [--runs N]\n");
    return 2;
  }
  std::size_t heavy_rows = 834;  // 1799 x 834 = 1,500,366 cells
  bool skip_heavy = false, skip_render = false;
  int runs = 3;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // A value flag consumes the next argument through ++i. Given last, with nothing after it, the
    // flag is ignored and the default stays.
    if (a == "--heavy-rows" && i + 1 < argc) heavy_rows = std::strtoul(argv[++i], nullptr, 10);
    if (a == "--skip-heavy") skip_heavy = true;
    if (a == "--skip-render") skip_render = true;
    // atoi gives 0 for text that is not a number; raising it to 1 keeps at least one time in the
    // list handed to spread.
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto file = fieldcodec::grib2::Grib2File::from_bytes(bytes);
  // A path that cannot be opened gives an empty byte list, so it is also reported here.
  if (!file || file->messages.empty()) {
    std::fprintf(stderr, "no GRIB2 grid in %s\n", argv[1]);
    return 1;
  }
  const auto& grid = file->messages.front().grid;
  auto coordinates = fieldcodec::grib2::grid::grid_latlon(grid);
  const std::size_t nx = grid.ni, ny = grid.nj;
  // Both stages treat the coordinates as nx * ny lists, and make_bundles slices them without a
  // range check, so a size mismatch has to stop the run here.
  if (coordinates.lat.size() != nx * ny) {
    std::fprintf(stderr, "grid without coordinates\n");
    return 1;
  }
  const std::size_t workers = tbb::info::default_concurrency();
  // The object is printed in pieces: each stage starts its own piece with a comma and the closing
  // brace comes last, so skipping either stage or both still gives valid JSON.
  std::printf("{\"nx\": %zu, \"ny\": %zu, \"workers\": %zu", nx, ny, workers);

  if (!skip_heavy) {
    double one_rate = 0.0;
    {
      // Four rows from the middle of the grid. With 1059 rows they start at row 529, inside the
      // default crop (rows 112 to 945), so the one-worker columns are also among those of the
      // whole-pool run.
      const auto strip = corvane_bench::make_bundles(coordinates.lat, coordinates.lon, nx, ny / 2, 4);
      // The limit lasts until this block closes. The crop below has to run outside it, or the
      // whole-pool rate would also be measured on one worker.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      one_rate = static_cast<double>(nx * 4) / heavy_seconds(strip);
    }
    // Must come before the centring below: ny - heavy_rows is unsigned and would wrap to a huge
    // row offset if more rows were asked for than the grid has.
    heavy_rows = std::min(heavy_rows, ny);
    const auto crop = corvane_bench::make_bundles(coordinates.lat, coordinates.lon, nx, (ny - heavy_rows) / 2, heavy_rows);
    const double all_rate = static_cast<double>(nx * heavy_rows) / heavy_seconds(crop);
    std::printf(",\n \"heavy_cells\": %zu, \"heavy_nz\": %zu, \"heavy_one_worker_cols_per_s\": %.1f,"
                " \"heavy_all_workers_cols_per_s\": %.1f, \"heavy_all_workers_cols_per_s_per_core\": %.1f",
                nx * heavy_rows, corvane_bench::kNz, one_rate, all_rate, all_rate / static_cast<double>(workers));
  }

  if (!skip_render) {
    const std::vector<float> lat(coordinates.lat.begin(), coordinates.lat.end());
    const std::vector<float> lon(coordinates.lon.begin(), coordinates.lon.end());
    auto render_grid = *corvane_render::LatLonGrid::make(nx, ny, lat, lon);
    const corvane_products::BoundsBox conus{-125, -66, 22, 51};
    const std::uint32_t width = 1400, height = 1100;
    const double aspect = corvane_render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
        corvane_render::ProductVisualMode::SevereDiagnostic, width, height, true, true,
        corvane_products::shared_context::static_chrome_scale({}), true, corvane_products::render_settings_from_environment().plot_style);
    // The grid's own Lambert projection is not needed for the frame: the map is framed on the bounds.
    auto map = corvane_products::build_projected_map_with_projection(lat, lon, std::nullopt, aspect, conus, corvane_products::render_settings_from_environment(),
        corvane_products::FrameSettings::from(corvane_core::process_settings()));
    if (!map) {
      std::fprintf(stderr, "%s\n", map.error().c_str());
      return 1;
    }
    const auto fields = synthetic_fields(nx, ny);
    // The process id keeps runs going on at the same time from sharing a folder, which matters
    // because the whole folder is deleted at the end.
    const auto out = std::filesystem::temp_directory_path() / ("corvane_derived_maps_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(out);
    derived::DerivedBatchRequest request;
    request.render_settings = corvane_products::render_settings_from_environment();
    request.lane_settings = corvane_products::LaneSettings::from(corvane_core::process_settings());
    request.date_yyyymmdd = "20240501";
    request.domain = corvane_products::DomainSpec{"conus", conus.west, conus.east, conus.south, conus.north};
    request.out_dir = out;
    request.native_contour_fill_mode = 2;
    derived::DerivedRenderJob job;
    // The job holds plain pointers to the request, grid, map and fields. Those locals must outlive
    // every render, and each copy of the job made below shares them.
    job.request = &request;
    // The heavy recipes are left out because the synthetic fields stand for the light ones; the
    // length of this list is also the divisor for the time per map.
    for (const auto r : derived::all_derived_recipes())
      if (!derived::is_heavy(r)) job.recipes.push_back(r);
    job.grid = &render_grid;
    job.map = &*map;
    job.run = derived::DerivedRunIdentity{"20240501", 0, 6, corvane_core::SourceId::Nomads, corvane_core::ModelId::Hrrr};
    job.fields = &fields;
    // Derived from the request's lane and render settings, so it has to follow their assignment
    // above.
    job.settings = derived::derived_render_settings(request.lane_settings, request.render_settings);

    // Times the whole batch in each run and divides by the number of recipes: 29 maps in 2.9 s
    // count as 100 ms per map. The figure is therefore a share of the batch's elapsed time, not
    // the time one map takes when several are drawn at once.
    const auto stage_ms_per_map = [&](bool one) {
      std::vector<double> per_map;
      for (int run = 0; run < runs; ++run) {
        // The one-thread override goes into a copy, so job.settings keeps the default thread count
        // for the later threaded run and for the printed figure.
        auto settings = job.settings;
        if (one) settings.render_threads = 1;
        auto j = job;
        j.settings = settings;
        const auto t0 = Clock::now();
        auto rendered = derived::render_derived_recipes(j);
        const double s = seconds_since(t0);
        if (!rendered) {
          std::fprintf(stderr, "%s\n", rendered.error().text.c_str());
          std::exit(1);
        }
        per_map.push_back(1000.0 * s / static_cast<double>(job.recipes.size()));
      }
      return spread(per_map);
    };
    Spread single;
    {
      // Setting render_threads to 1 governs the render stage's own threads, while this limit holds
      // the TBB pool; the single-thread figure needs both. The block ends before the threaded run
      // so that the pool is released again.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      single = stage_ms_per_map(true);
    }
    const Spread threaded = stage_ms_per_map(false);
    // The thread count is worked out from the unchanged job.settings, so it describes the default
    // run. Each time array lists the median, the fastest and the slowest run, in that order.
    std::printf(",\n \"render_recipes\": %zu, \"render_threads\": %zu, \"render_width\": %u, \"render_height\": %u,"
                "\n \"render_one_thread_ms_per_map\": [%.1f, %.1f, %.1f],"
                " \"render_default_threads_ms_per_map\": [%.1f, %.1f, %.1f]",
                job.recipes.size(), derived::png_render_parallelism(job.recipes.size(), job.settings), width, height,
                single.median, single.fastest, single.slowest, threaded.median, threaded.fastest, threaded.slowest);
    std::filesystem::remove_all(out);
  }
  std::printf("}\n");
  return 0;
}
