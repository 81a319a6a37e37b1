// satellite_gif_bench OUT.gif REPEATS THREADS FRAME.png...: writes the frames as one looping sequence GIF
// REPEATS times on a pool of THREADS workers (0: all cores); prints the wall time of each write in
// seconds, one line.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include "products/satellite/gif.hpp"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: satellite_gif_bench OUT.gif REPEATS THREADS FRAME.png FRAME.png...\n";
    return 2;
  }
  namespace batch = corvane_products::satellite::batch;
  const int repeats = std::atoi(argv[2]);
  std::vector<batch::GoesSatelliteArtifact> artifacts;
  const int threads = std::atoi(argv[3]);
  for (int i = 4; i < argc; ++i) {
    batch::GoesSatelliteArtifact a;
    a.product = "goes_geocolor";
    a.png_path = argv[i];
    a.scan_time_utc = corvane_products::satellite::goes::UtcTime{} + std::chrono::minutes(i);
    artifacts.push_back(std::move(a));
  }
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism,
                           threads > 0 ? static_cast<std::size_t>(threads)
                                       : static_cast<std::size_t>(tbb::info::default_concurrency()));
  std::string line;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = batch::write_sequence_gif(artifacts, argv[1], 180);
    if (!got) return std::cerr << got.error().message << '\n', 1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    line += fmt::format("{}{:.5f}", line.empty() ? "" : " ", s);
  }
  std::cout << line << '\n';
  return 0;
}
