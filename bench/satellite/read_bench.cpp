// satellite_read_bench FILE THREADS REPEATS: opens FILE and reads "CMI" as physical values REPEATS
// times on a pool of THREADS workers (0: all); prints the wall time of each open-and-read in seconds,
// one line, blank-separated.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include "products/goes/netcdf.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: satellite_read_bench FILE THREADS REPEATS\n";
    return 2;
  }
  namespace nc = corvane_products::satellite::netcdf;
  const int threads = std::atoi(argv[2]);
  const int repeats = std::atoi(argv[3]);
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism,
                           threads > 0 ? threads : tbb::info::default_concurrency());
  std::string line;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto file = nc::open_goes_netcdf_lossy(argv[1]);
    if (!file) return std::cerr << file.error().message() << '\n', 1;
    auto v = nc::read_scaled_f32(*file, "CMI");
    if (!v) return std::cerr << v.error().message() << '\n', 1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    line += fmt::format("{}{:.5f}", line.empty() ? "" : " ", s);
  }
  std::cout << line << '\n';
  return 0;
}
