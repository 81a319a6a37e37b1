// Digests of sixteen 32 MiB messages on one core: libcrypto one message after another (sha256_hex, the
// anchor) against Sha256Lanes with each kernel this processor runs, best of five runs each. Prints
// MB/s (10^6 bytes per second) of each, the ratio to the anchor, and whether the digests agree. The
// anchor runs again after the kernels: wide vector code can lower the core's clock for a while after
// it, which would show as a slower second anchor.
//
//   sha256_lanes_bench [MiB per message] [messages (16)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "products/publication/publication.hpp"
#include "products/publication/sha256_lanes.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using corvane_products::Sha256LaneKernel;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const char* kernel_name(Sha256LaneKernel kernel) {
  switch (kernel) {
    case Sha256LaneKernel::Libcrypto:
      return "lanes (libcrypto)";
    case Sha256LaneKernel::Avx2:
      return "lanes (AVX2)";
    case Sha256LaneKernel::Avx512:
      return "lanes (AVX-512VL)";
    case Sha256LaneKernel::Avx512x16:
      return "lanes (AVX-512 x16)";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRuns = 5;
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  const std::size_t kMessages = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;
  const std::size_t size = mib << 20;
  // One buffer, the messages side by side as a cache file's reads would leave them in memory.
  std::vector<std::uint8_t> bytes(kMessages * size);
  std::mt19937_64 random(20241216);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const auto word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  std::vector<std::span<const std::uint8_t>> messages;
  for (std::size_t m = 0; m < kMessages; ++m) messages.push_back(std::span(bytes).subspan(m * size, size));
  const double total_mb = static_cast<double>(bytes.size()) / 1e6;

  std::vector<std::string> anchor_digests(kMessages);
  const auto run_anchor = [&] {
    double best = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      const auto start = Clock::now();
      for (std::size_t m = 0; m < kMessages; ++m)
        anchor_digests[m] = corvane_products::sha256_hex(messages[m]);
      best = std::min(best, seconds_since(start));
    }
    return best;
  };
  const double anchor = run_anchor();
  std::printf("%zu messages of %zu MiB, one core; automatic kernel: %s\n", kMessages, mib,
              kernel_name(corvane_products::sha256_lane_kernel()));
  std::printf("%-22s %8.0f MB/s\n", "libcrypto one by one", total_mb / anchor);

  bool agree = true;
  for (const auto kernel : {Sha256LaneKernel::Libcrypto, Sha256LaneKernel::Avx2, Sha256LaneKernel::Avx512,
                            Sha256LaneKernel::Avx512x16}) {
    if (!corvane_products::sha256_lane_kernel_available(kernel)) continue;
    corvane_products::force_sha256_lane_kernel_for_testing(kernel);
    double best = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      const auto start = Clock::now();
      corvane_products::Sha256Lanes lanes;
      for (const auto message : messages) lanes.add({message});
      lanes.finish_all();
      best = std::min(best, seconds_since(start));
      for (std::size_t m = 0; m < kMessages; ++m) agree = agree && lanes.hex(m) == anchor_digests[m];
    }
    std::printf("%-22s %8.0f MB/s  ratio %.2f\n", kernel_name(kernel), total_mb / best, anchor / best);
  }
  corvane_products::force_sha256_lane_kernel_for_testing(std::nullopt);
  std::printf("%-22s %8.0f MB/s\n", "libcrypto again", total_mb / run_anchor());
  std::printf("digests %s\n", agree ? "agree" : "DIFFER");
  return agree ? 0 : 1;
}
