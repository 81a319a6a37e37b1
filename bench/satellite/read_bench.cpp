// satellite_read_bench FILE [REPEATS]: opens FILE and reads "CMI" as physical values REPEATS times;
// prints the best wall time in seconds.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "products/satellite/netcdf.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: satellite_read_bench FILE [REPEATS]\n";
    return 2;
  }
  namespace nc = corvane_products::satellite::netcdf;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto file = nc::open_goes_netcdf_lossy(argv[1]);
    if (!file) return std::cerr << file.error().message() << '\n', 1;
    auto v = nc::read_scaled_f32(*file, "CMI");
    if (!v) return std::cerr << v.error().message() << '\n', 1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = s < best ? s : best;
  }
  std::cout << fmt::format("{:.4f}\n", best);
  return 0;
}
