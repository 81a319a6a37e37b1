// Warm-cache load of a 100 MB entry (read and SHA-256 check) next to `sha256sum` of the same file,
// in the same run. The entry is written to a temporary cache root and removed afterwards.
//
//   cache_bench [size_mib=100] [rounds=5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <random>
#include <string>

#include "io/cached_fetch.hpp"

namespace {
using Clock = std::chrono::steady_clock;
}

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  namespace fs = std::filesystem;
  // The process id keeps runs going on at the same time out of each other's cache root.
  const fs::path root = fs::temp_directory_path() / ("corvane_cache_bench_" + std::to_string(::getpid()));
  // The same request is passed to the store and to each load, which is how the loads find the
  // entry.
  corvane_io::FetchRequest request{
      corvane_core::ModelRunRequest{corvane_core::ModelId::Hrrr, corvane_core::CycleSpec{"20240101", 0}, 0,
                                    "sfc"},
      std::nullopt,
      {},
      std::nullopt};
  corvane_io::FetchResult result;
  result.resolved_url = "https://example.invalid/file.grib2";
  result.bytes.resize(mib << 20);
  // The fixed seed yields the same bytes on every run, so runs of one size hash identical content.
  std::mt19937_64 rng(7);
  // The size is a whole number of MiB, hence a multiple of 8, so these 8-byte writes fill the
  // buffer with no tail left over.
  for (std::size_t k = 0; k + 8 <= result.bytes.size(); k += 8) {
    const auto v = rng();
    std::memcpy(result.bytes.data() + k, &v, 8);
  }
  auto stored = corvane_io::cache::store_cached_fetch(root, request, result);
  if (!stored) {
    std::fprintf(stderr, "%s\n", stored.error().message().c_str());
    return 1;
  }
  double load = 1e30, tool = 1e30;
  for (int k = 0; k < rounds; ++k) {
    auto t0 = Clock::now();
    auto hit = corvane_io::cache::load_cached_fetch(root, request);
    load = std::min(load, std::chrono::duration<double>(Clock::now() - t0).count());
    if (!hit) {
      std::fprintf(stderr, "no hit\n");
      return 1;
    }
    t0 = Clock::now();
    // The tool's time also includes starting a shell and the process. The quotes keep a path with
    // spaces as one argument.
    const std::string cmd = "sha256sum '" + stored->bytes_path.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) return 1;
    tool = std::min(tool, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // Times are in seconds until here: 100 MiB loaded in 0.05 s prints 50.0 ms and 2000 MiB/s. A
  // ratio below 1 means the cache load was faster than the tool.
  std::printf("warm load of %zu MiB (read + SHA-256) %.1f ms (%.0f MiB/s) | sha256sum %.1f ms | ratio %.2f\n",
              mib, load * 1e3, mib / load, tool * 1e3, load / tool);
  fs::remove_all(root);
  return 0;
}
