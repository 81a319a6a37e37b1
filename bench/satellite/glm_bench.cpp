// satellite_glm_bench FOLDER REPEATS: collects every GLM flash of FOLDER REPEATS times on a pool of one
// worker; prints the wall time of each collection in seconds, one line, blank-separated.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "products/goes/glm_collect.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: satellite_glm_bench FOLDER REPEATS\n";
    return 2;
  }
  const int repeats = std::atoi(argv[2]);
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism, 1);
  std::string line;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = corvane_products::lightning::collect_glm_flashes(argv[1]);
    if (!got) return std::cerr << got.error().message() << '\n', 1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    line += fmt::format("{}{:.5f}", line.empty() ? "" : " ", s);
  }
  std::cout << line << '\n';
  return 0;
}
