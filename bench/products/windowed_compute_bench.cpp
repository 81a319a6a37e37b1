// Windowed compute: the 36 two-metre products and the 10 m wind and UH maxima over 48 hourly
// fields of a full HRRR grid held in memory, each hour folded into the products' reductions as the
// lane folds it, on one thread and on every core, with the peak resident memory.
// windowed_compute_anchor.py times numpy on arrays of the same size (np.fmax / np.fmin reductions,
// vectorised VPD) as the anchor.
//
//   windowed_compute_bench [nx ny]   (default 1799 1059)
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.hpp"
#include "products/windowed/windowed_compute.hpp"

using namespace corvane_products::windowed;

namespace {

std::vector<double> field(std::size_t n, double base, double amp, double kscale, double hour, double hscale) {
  std::vector<double> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = base + amp * std::sin(double(k) * kscale + hour * hscale);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t nx = argc > 2 ? std::strtoul(argv[1], nullptr, 10) : 1799;
  const std::size_t ny = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1059;
  const std::size_t n = nx * ny;
  std::vector<float> lat(n, 40.0f), lon(n, -100.0f);
  const auto grid = *corvane_core::LatLonGrid::create(nx, ny, std::move(lat), std::move(lon));
  const ApcpDecodeMap apcp;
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
  const double inputs_mb = corvane_bench::peak_rss_mb();
  std::vector<HrrrWindowedProduct> products;
  for (std::size_t i = static_cast<std::size_t>(HrrrWindowedProduct::Uh25km3h);
       i <= static_cast<std::size_t>(HrrrWindowedProduct::Vpd2m0to48hRange); ++i)
    products.push_back(static_cast<HrrrWindowedProduct>(i));
  const auto at = [](const auto& map, std::uint16_t h) { return map.contains(h) ? &map.at(h) : nullptr; };
  const std::string load_before = corvane_bench::load_average();
  for (const int threads : {1, tbb::info::default_concurrency()}) {
    tbb::task_arena arena(threads);
    bool failed = false;
    const double best = corvane_bench::best_of(3, [&] {
      arena.execute([&] {
        WindowedReduction reduction(products, 48, grid, apcp);
        for (const std::uint16_t h : reduction.hours_read())
          reduction.fold(h, {at(apcp, h), at(uh, h), at(wind, h), at(snapshot, h)});
        failed = failed || !reduction.finish().blockers.empty();
      });
    });
    if (failed) {
      std::fprintf(stderr, "compute failed\n");
      return 1;
    }
    std::printf("windowed compute %zu products, %zux%zu, %d thread(s): %.3f s\n", products.size(), nx, ny, threads,
                best);
  }
  std::printf("load %s -> %s, peak resident %.0f MiB (inputs %.0f MiB)\n", load_before.c_str(),
              corvane_bench::load_average().c_str(), corvane_bench::peak_rss_mb(), inputs_mb);
  return 0;
}
