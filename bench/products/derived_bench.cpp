// The derived-field pass for every pressure and two-metre recipe (parcels, DCAPE, LI, lapse rates,
// shear, helicity, composites, advection, the two-metre set) on the grid of a real HRRR message
// (1799 x 1059 Lambert points) with synthetic 40-level volumes (Weisman-Klemp columns with smooth
// per-column perturbations and sheared winds), on one worker (a strip of rows) and on the whole pool.
//
// Prints one JSON object: columns per second and per core for both runs, the peak resident memory
// of the whole-grid run and the volume arithmetic it is measured against (five bundle volumes, the
// pass's pressure and height-above-ground volumes and the 31 output grids, 8 bytes a value).
//
//   derived_bench HRRR_GRID_GRIB2 [rows [--per-recipe]]
//   (rows: grid rows of the whole-pool run, default all; --per-recipe: each recipe timed alone first)

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "derived_columns.hpp"
#include "products/derived/derived_fields.hpp"

namespace {

using corvane_bench::Bundles;
using corvane_bench::kNz;
using corvane_bench::make_bundles;
namespace derived = corvane_products::derived;

double run_seconds(const Bundles& b, const std::vector<derived::DerivedRecipe>& recipes) {
  const auto start = std::chrono::steady_clock::now();
  auto fields = derived::compute_derived_fields_generic(b.surface, b.pressure, recipes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!fields) {
    std::fprintf(stderr, "%s\n", fields.error().message().c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: derived_bench HRRR_GRID_GRIB2 [rows]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto file = fieldcodec::grib2::Grib2File::from_bytes(bytes);
  if (!file || file->messages.empty()) {
    std::fprintf(stderr, "no GRIB2 grid in %s\n", argv[1]);
    return 1;
  }
  const auto& grid = file->messages.front().grid;
  auto coordinates = fieldcodec::grib2::grid::grid_latlon(grid);
  const std::size_t nx = grid.ni, full_ny = grid.nj;
  if (coordinates.lat.size() != nx * full_ny) {
    std::fprintf(stderr, "grid without coordinates\n");
    return 1;
  }
  const std::size_t ny = argc > 2 ? std::min<std::size_t>(full_ny, std::strtoul(argv[2], nullptr, 10)) : full_ny;

  std::vector<derived::DerivedRecipe> recipes;
  for (const auto r : derived::all_derived_recipes()) {
    if (!derived::is_heavy(r)) recipes.push_back(r);
  }

  // One worker on a strip of 8 rows.
  double one_rate = 0.0;
  {
    const Bundles strip = make_bundles(coordinates.lat, coordinates.lon, nx, full_ny / 2, 8);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one_rate = static_cast<double>(nx * 8) / run_seconds(strip, recipes);
  }
  const std::size_t workers = tbb::info::default_concurrency();
  if (argc > 3 && std::string(argv[3]) == "--per-recipe") {
    // Each recipe alone on the whole pool, to see where the pass spends its time.
    const Bundles part = make_bundles(coordinates.lat, coordinates.lon, nx, 0, ny);
    for (const auto r : recipes) {
      const double seconds = run_seconds(part, {r});
      std::fprintf(stderr, "%-32s %8.1f ms\n", std::string(derived::slug(r)).c_str(), seconds * 1000.0);
    }
  }
  const double rss_before = corvane_bench::peak_rss_mb();
  const Bundles whole = make_bundles(coordinates.lat, coordinates.lon, nx, 0, ny);
  const double rss_inputs = corvane_bench::peak_rss_mb();
  const double all_rate = static_cast<double>(nx * ny) / run_seconds(whole, recipes);
  const double rss_peak = corvane_bench::peak_rss_mb();
  const double mb = 8.0 / (1024.0 * 1024.0);
  const double volume = static_cast<double>(nx * ny * kNz) * mb;
  std::printf(
      "{\"nx\": %zu, \"ny\": %zu, \"nz\": %zu, \"recipes\": %zu, \"workers\": %zu,\n"
      " \"one_worker_cols_per_s\": %.1f, \"all_workers_cols_per_s\": %.1f, \"all_workers_cols_per_s_per_core\": %.1f,\n"
      " \"peak_rss_mb\": %.0f, \"inputs_rss_mb\": %.0f, \"pass_growth_mb\": %.0f,\n"
      " \"arithmetic_inputs_mb\": %.0f, \"arithmetic_pass_volumes_mb\": %.0f, \"arithmetic_outputs_mb\": %.0f}\n",
      nx, ny, kNz, recipes.size(), workers, one_rate, all_rate, all_rate / static_cast<double>(workers), rss_peak,
      rss_inputs - rss_before, rss_peak - rss_inputs, 5 * volume, 2 * volume,
      31.0 * static_cast<double>(nx * ny) * mb);
  return 0;
}
