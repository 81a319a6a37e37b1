// Windowed compute: the 36 two-metre products and the 10 m wind and UH maxima over 48 hourly
// fields of a full HRRR grid held in memory as the decode maps, on one thread and on the lane's
// thread count, with the peak resident memory. windowed_compute_anchor.py times numpy on arrays of
// the same size (np.fmax / np.fmin reductions, vectorised VPD) as the anchor.
//
//   windowed_compute_bench [nx ny]   (default 1799 1059)
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/settings.hpp"
#include "products/frame/render_settings.hpp"
#include "products/windowed/windowed_compute.hpp"
#include "products/windowed/windowed_jobs.hpp"

using namespace corvane_products::windowed;

namespace {

std::vector<double> field(std::size_t n, double base, double amp, double kscale, double hour, double hscale) {
  std::vector<double> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = base + amp * std::sin(double(k) * kscale + hour * hscale);
  return v;
}

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t nx = argc > 2 ? std::strtoul(argv[1], nullptr, 10) : 1799;
  const std::size_t ny = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1059;
  const std::size_t n = nx * ny;
  std::vector<float> lat(n, 40.0f), lon(n, -100.0f);
  const auto grid = *corvane_core::LatLonGrid::create(nx, ny, std::move(lat), std::move(lon));
  ApcpDecodeMap apcp;
  UhDecodeMap uh;
  Wind10mDecodeMap wind;
  SnapshotDecodeMap snapshot;
  for (std::uint16_t h = 1; h <= 48; ++h) {
    HrrrSurfaceSnapshotDecode s;
    s.temperature_2m = field(n, 280, 20, 1e-3, h, 0.3);
    s.relative_humidity_2m = field(n, 50, 50, 7e-4, h, 0.2);
    s.dewpoint_2m = field(n, 272, 5, 1e-3, h, 0.1);
    snapshot[h] = std::move(s);
    uh[h] = HrrrUhDecode{{{1, field(n, 50, 50, 5e-4, h, 0.7)}}};
    wind[h] = HrrrWind10mMaxDecode{{{1, field(n, 10, 10, 3e-4, h, 1.0)}}};
  }
  const std::size_t inputs_mib = peak_rss_mib();
  std::vector<HrrrWindowedProduct> products;
  for (std::size_t i = static_cast<std::size_t>(HrrrWindowedProduct::Uh25km3h);
       i <= static_cast<std::size_t>(HrrrWindowedProduct::Vpd2m0to48hRange); ++i)
    products.push_back(static_cast<HrrrWindowedProduct>(i));
  const WindowedDecodeMaps maps{apcp, uh, wind, snapshot};
  const auto lane = corvane_products::LaneSettings::from(corvane_core::process_settings());
  for (const std::size_t threads :
       {std::size_t{1}, windowed_parallelism(products.size(), lane.render_threads)}) {
    double best = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
      const auto t = std::chrono::steady_clock::now();
      auto out = compute_prepared_windowed_products(products, 48, grid, maps, {}, threads);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
      if (!out || !out->blockers.empty()) {
        std::fprintf(stderr, "compute failed\n");
        return 1;
      }
      best = std::min(best, s);
    }
    std::printf("windowed compute %zu products, %zux%zu, %zu thread(s): %.3f s\n", products.size(), nx, ny,
                threads, best);
  }
  std::printf("peak resident %ld MiB (inputs %zu MiB)\n", peak_rss_mib(), inputs_mib);
  return 0;
}
