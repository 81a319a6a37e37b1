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

#include <sys/resource.h>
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

#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "products/derived/derived_fields.hpp"

namespace {

using corvane_products::PressureFields;
using corvane_products::SurfaceFields;
namespace derived = corvane_products::derived;

constexpr std::size_t kNz = 40;

struct WkProfile {
  std::vector<double> p, t, w, z;
  WkProfile() {
    constexpr double g = 9.80665, cp = 1004.67, rd = 287.05;
    double pi = 1.0;
    for (double z0 = 0.0; z0 <= 20000.0; z0 += 50.0) {
      const double theta = z0 <= 12000.0 ? 300.0 + 43.0 * std::pow(z0 / 12000.0, 1.25)
                                         : 343.0 * std::exp(g / (cp * 213.0) * (z0 - 12000.0));
      const double rh = z0 <= 12000.0 ? 1.0 - 0.75 * std::pow(z0 / 12000.0, 1.25) : 0.25;
      const double pp = 1000.0 * std::pow(pi, cp / rd), tk = theta * pi;
      const double es = 6.112 * std::exp(17.67 * (tk - 273.15) / (tk - 29.65));
      const double ww = std::min(0.014, 0.622 * rh * es / (pp - rh * es));
      p.push_back(pp);
      t.push_back(tk - 273.15);
      w.push_back(ww);
      z.push_back(z0);
      pi -= g / (cp * theta * (1.0 + 0.61 * ww)) * 50.0;
    }
  }
  void at(double pp, double& tt, double& ww, double& zz) const {
    std::size_t i = 0;
    while (i + 2 < p.size() && p[i + 1] > pp) ++i;
    const double f = (pp - p[i]) / (p[i + 1] - p[i]);
    tt = t[i] + f * (t[i + 1] - t[i]);
    ww = w[i] + f * (w[i + 1] - w[i]);
    zz = z[i] + f * (z[i + 1] - z[i]);
  }
};

struct Bundles {
  SurfaceFields surface;
  PressureFields pressure;
};

// Rows [row0, row0 + ny) of the HRRR grid.
Bundles make_bundles(const std::vector<double>& lat, const std::vector<double>& lon, std::size_t nx,
                     std::size_t row0, std::size_t ny) {
  static const WkProfile wk;
  Bundles b;
  const std::size_t n = nx * ny;
  auto& s = b.surface;
  s.nx = nx;
  s.ny = ny;
  s.lat_deg.assign(lat.begin() + static_cast<std::ptrdiff_t>(row0 * nx),
                   lat.begin() + static_cast<std::ptrdiff_t>((row0 + ny) * nx));
  s.lon_deg.assign(lon.begin() + static_cast<std::ptrdiff_t>(row0 * nx),
                   lon.begin() + static_cast<std::ptrdiff_t>((row0 + ny) * nx));
  s.psfc_pa.assign(n, 101000.0);
  s.orog_m.assign(n, 85.0);
  s.t2_k.resize(n);
  s.q2_kgkg.resize(n);
  s.u10_ms.assign(n, 2.0);
  s.v10_ms.assign(n, 6.0);
  auto& p = b.pressure;
  for (std::size_t k = 0; k < kNz; ++k) p.pressure_levels_hpa.push_back(1000.0 - 25.0 * static_cast<double>(k));
  for (auto* v : {&p.temperature_c_3d, &p.qvapor_kgkg_3d, &p.u_ms_3d, &p.v_ms_3d, &p.gh_m_3d}) v->resize(n * kNz);
  for (std::size_t c = 0; c < n; ++c) {
    const double a = std::sin(0.0137 * static_cast<double>(c % nx)) *
                     std::cos(0.0091 * static_cast<double>(row0 + c / nx));
    for (std::size_t k = 0; k < kNz; ++k) {
      double tt, ww, zz;
      wk.at(p.pressure_levels_hpa[k], tt, ww, zz);
      const std::size_t at = c + k * n;
      p.temperature_c_3d[at] = tt + 3.0 * a * std::exp(-zz / 1500.0);
      p.qvapor_kgkg_3d[at] = ww * (0.8 + 0.2 * a);
      p.gh_m_3d[at] = zz + 85.0;
      p.u_ms_3d[at] = 2.0 + 0.004 * zz * (1.0 + 0.2 * a);
      p.v_ms_3d[at] = 6.0 + 0.001 * zz;
    }
    s.t2_k[c] = p.temperature_c_3d[c] + 273.15 + 0.8;
    s.q2_kgkg[c] = p.qvapor_kgkg_3d[c];
  }
  return b;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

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
  const double rss_before = peak_rss_mb();
  const Bundles whole = make_bundles(coordinates.lat, coordinates.lon, nx, 0, ny);
  const double rss_inputs = peak_rss_mb();
  const double all_rate = static_cast<double>(nx * ny) / run_seconds(whole, recipes);
  const double rss_peak = peak_rss_mb();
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
