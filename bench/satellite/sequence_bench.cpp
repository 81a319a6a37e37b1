// satellite_sequence_bench THREADS OUT CACHE SCANS [PRODUCT...]: one timed satellite batch of the newest
// SCANS mesoscale-1 scans with their looping GIF, on a pool of THREADS workers (0: all cores), against
// the store CORVANE_URL_REWRITE points at; the products default to GeoColor alone (the GIF animates the
// first). Prints the wall seconds, then the report's render ms (the frames and the GIF) and total ms.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include "products/satellite/batch.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: satellite_sequence_bench THREADS OUT CACHE SCANS [PRODUCT...]\n";
    return 2;
  }
  namespace batch = corvane_products::satellite::batch;
  const int threads = std::atoi(argv[1]);
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism,
                           threads > 0 ? static_cast<std::size_t>(threads)
                                       : static_cast<std::size_t>(tbb::info::default_concurrency()));
  batch::GoesSatelliteBatchRequest r;
  r.satellite = "goes16";
  r.sector = "meso1";
  r.products = {"goes_geocolor"};
  if (argc > 5) r.products.assign(argv + 5, argv + argc);
  r.domain = "goes_mesoscale_1";
  r.domain_label = "Goes Mesoscale 1";
  r.bounds = batch::kAutoSectorBounds;
  r.auto_bounds = true;
  r.out_dir = argv[2];
  r.cache_dir = argv[3];
  r.sequence_count = std::strtoull(argv[4], nullptr, 10);
  r.sequence_gif = true;
  r.download_glm = false;
  r.retry_sleep_ms = 0;
  r.discovery_retries = 0;
  r.scan_lookback_hours = 2;
  const auto t0 = std::chrono::steady_clock::now();
  auto report = batch::run_goes_satellite_batch(r);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!report) return std::cerr << report.error().message << '\n', 1;
  std::cout << fmt::format("{:.5f} {} {}\n", s, report->timing.render_ms, report->timing.total_ms);
  return 0;
}
