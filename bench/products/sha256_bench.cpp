// sha256_hex over 256 MiB in memory against `openssl dgst -sha256` of the same bytes in a file
// (page-cached after the first run), one core each, best of five runs. Prints both times, the
// ratio (anchor time / our time; 1.0 means equal speed) and whether the digests agree.
//
//   sha256_bench [MiB]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "products/publication/publication.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string run_openssl(const std::string& path) {
  const std::string command = "openssl dgst -sha256 -r '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {};
  }
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return got ? std::string(line, 64) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::string bytes(mib << 20, '\0');
  std::mt19937_64 random(20240601);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const auto word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("corvane_sha256_bench_" + std::to_string(::getpid()) + ".bin");
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  double ours = 1e9;
  double anchor = 1e9;
  std::string our_digest;
  std::string anchor_digest = run_openssl(file);  // warms the page cache
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    our_digest = corvane_products::sha256_hex(bytes);
    ours = std::min(ours, seconds_since(start));
    start = Clock::now();
    anchor_digest = run_openssl(file);
    anchor = std::min(anchor, seconds_since(start));
  }
  std::filesystem::remove(file);
  std::printf("bytes %zu MiB\nsha256_hex      %.3f s (%.0f MiB/s)\nopenssl dgst    %.3f s (%.0f MiB/s)\n",
              mib, ours, static_cast<double>(mib) / ours, anchor, static_cast<double>(mib) / anchor);
  std::printf("ratio (anchor / ours) %.2f\ndigests %s\n", anchor / ours,
              our_digest == anchor_digest ? "agree" : "DIFFER");
  return our_digest == anchor_digest ? 0 : 1;
}
