// satellite_store_bench download BUCKET CACHE KEYS_FILE WORKERS REPEATS: downloads the keys of
//   KEYS_FILE (one "channel size key" per line) as one scan's channels on a pool of WORKERS threads
//   (0: all cores), without the cache, REPEATS times; prints the wall time of each in seconds.
// satellite_store_bench parse LISTING_FILE REPEATS: parses the listing page REPEATS times; prints the
//   wall time of each parse in seconds.
// The store is reached through CORVANE_URL_REWRITE (the loopback server).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include "products/goes/store.hpp"

namespace batch = corvane_products::satellite::batch;
namespace native = corvane_products::satellite::native_sequence;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  std::string line;
  const auto timed = [&](auto&& body) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!body()) return false;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    line += fmt::format("{}{:.5f}", line.empty() ? "" : " ", s);
    return true;
  };
  if (mode == "download" && argc == 7) {
    const int workers = std::atoi(argv[5]);
    tbb::global_control pool(tbb::global_control::max_allowed_parallelism,
                             workers > 0 ? workers : tbb::info::default_concurrency());
    batch::AbiScan scan;
    std::vector<std::uint8_t> channels;
    std::ifstream keys(argv[4]);
    int channel = 0;
    std::uint64_t size = 0;
    std::string key;
    while (keys >> channel >> size >> key) {
      scan.channels[static_cast<std::uint8_t>(channel)] = batch::S3Object{key, "", size};
      channels.push_back(static_cast<std::uint8_t>(channel));
    }
    for (int i = 0; i < std::atoi(argv[6]); ++i) {
      const bool ok = timed([&] {
        auto r = native::download_scan_channels(argv[2], argv[3], scan, channels, false,
                                                static_cast<std::size_t>(workers));
        if (!r) std::cerr << r.error().message << '\n';
        return r.has_value();
      });
      if (!ok) return 1;
    }
  } else if (mode == "parse" && argc == 4) {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    std::size_t total = 0;
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
      timed([&] {
        total += batch::parse_listing_page(body, true).size();
        return true;
      });
    }
    if (total == 0) return 1;
  } else {
    std::cerr << "usage: satellite_store_bench download BUCKET CACHE KEYS_FILE WORKERS REPEATS | parse FILE REPEATS\n";
    return 2;
  }
  std::cout << line << '\n';
  return 0;
}
