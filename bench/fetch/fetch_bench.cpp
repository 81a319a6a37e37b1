// Whole-file download speed over loopback: the parallel 16 MiB-range download against a single
// stream of the same client and against the curl command line tool, all from the test server.
// The file is generated at run time in a temporary folder and removed afterwards.
//
//   fetch_bench [size_mib=200] [rounds=5]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "fetch/client.hpp"
#include "corvane_test/loopback_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t checksum(const fetchcore::Bytes& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < bytes.size(); i += 4096) h = (h ^ bytes[i]) * 1099511628211ull;
  return h ^ bytes.size();
}

std::vector<double> time_rounds(int rounds, const std::function<bool()>& run) {
  std::vector<double> seconds;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (!run()) return {};
    seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds;
}

void report(const char* name, const std::vector<double>& seconds, std::uint64_t bytes) {
  if (seconds.empty()) {
    std::printf("%-34s failed\n", name);
    return;
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-34s best %8.1f MB/s   median %8.1f MB/s   (%.3f s best)\n", name, mb / seconds.front(),
              mb / seconds[seconds.size() / 2], seconds.front());
}

bool run_curl(const std::string& url) {
  std::string prog = "curl";
  std::string quiet = "-sSf";
  std::string no_proxy = "--noproxy";
  std::string star = "*";
  std::string out = "-o";
  std::string null = "/dev/null";
  std::string target = url;
  char* argv[] = {prog.data(), quiet.data(), no_proxy.data(), star.data(),
                  out.data(),  null.data(),  target.data(),   nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t size = size_mib * 1024 * 1024;

  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::unsetenv("CORVANE_URL_REWRITE");
  const auto dir =
      std::filesystem::temp_directory_path() / ("corvane-fetch-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "big.bin", std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 16);
    for (std::uint64_t written = 0; written < size;) {
      for (auto& w : block) w = rng();
      const std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, size - written);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }

  int rc = 0;
  {
    corvane_test::LoopbackServer server(dir, 1800);
    const std::string url = server.url("/big.bin");
    using namespace std::chrono_literals;
    const fetchcore::DownloadClient client(fetchcore::DownloadConfig{300s, 3}, fetchcore::build_agent(300s));

    std::uint64_t expected = 0;
    const auto whole = client.get_bytes(url);  // warm-up and reference
    if (!whole || whole->size() != size) {
      std::fprintf(stderr, "warm-up download failed\n");
      rc = 1;
    } else {
      expected = checksum(*whole);
      std::printf("file: %llu bytes (%llu MiB) over loopback, %d rounds, %u hardware threads\n",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(size_mib), rounds,
                  std::thread::hardware_concurrency());
      std::fflush(stdout);
      const auto parallel = time_rounds(rounds, [&] {
        const auto bytes = client.get_bytes_parallel_whole(url);
        return bytes && checksum(*bytes) == expected;
      });
      const auto single = time_rounds(rounds, [&] {
        const auto bytes = client.get_bytes(url);
        return bytes && checksum(*bytes) == expected;
      });
      const auto curl = time_rounds(rounds, [&] { return run_curl(url); });
      std::fflush(stderr);
      report("get_bytes_parallel_whole (16 MiB)", parallel, size);
      report("get_bytes (one stream)", single, size);
      report("curl -o /dev/null (one stream)", curl, size);
      if (parallel.empty() || single.empty()) rc = 1;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
