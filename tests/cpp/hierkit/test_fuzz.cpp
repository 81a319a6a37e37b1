// Hostile input: the crashers folder, and byte-wise truncation and corruption sweeps over fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fuzz_driver.hpp"
#include "test_support.hpp"

namespace {

using hierkit_test::data_path;
using hierkit_test::exercise;
using hierkit_test::read_file;

std::vector<std::uint64_t> dataset_addresses(const std::string& file) {
  const auto bytes = read_file(data_path("manifest.json"));
  std::vector<std::uint64_t> out;
  for (const auto& entry : nlohmann::json::parse(bytes.begin(), bytes.end())) {
    if (entry["file"] != file) continue;
    for (const auto& d : entry["datasets"]) out.push_back(d["address"].get<std::uint64_t>());
  }
  return out;
}

TEST(HierkitFuzz, Crashers) {
  // Inputs that once broke the reader; each must now end in an error or a value.
  for (const auto& entry : std::filesystem::directory_iterator(data_path("crashers"))) {
    if (entry.path().extension() != ".h5") continue;
    SCOPED_TRACE(entry.path().string());
    exercise(read_file(entry.path().string()), {});
  }
}

TEST(HierkitFuzz, TruncatedAtEveryLength) {
  // Every length of the metadata-dense start, then a stride through the rest.
  for (const char* name :
       {"sb_latest.h5", "continuation_earliest.h5", "userblock_512.h5", "attrs_latest.h5"}) {
    const auto bytes = read_file(data_path(name));
    const auto addresses = dataset_addresses(name);
    for (std::size_t len = 0; len < bytes.size(); len += len < 4096 ? 1 : 61) {
      exercise(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + len), addresses);
    }
  }
}

TEST(HierkitFuzz, LinkStructuresCorrupted) {
  // Symbol tables, local heaps, fractal heaps and v2 B-trees: a stride through each file.
  for (const auto& [name, step] :
       {std::pair{"groups_earliest.h5", 151}, std::pair{"links_latest.h5", 1499}}) {
    const auto bytes = read_file(data_path(name));
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      auto copy = bytes;
      copy[at] ^= 0xFF;
      exercise(std::move(copy), {});
    }
  }
}

TEST(HierkitFuzz, ChunkIndexesAndFiltersCorrupted) {
  // Fixed and extensible arrays, v1 and v2 chunk B-trees, deflate, shuffle, Fletcher-32,
  // scale-offset: damaged index blocks and chunks must give errors or fill, never a crash.
  for (const char* name : {"chunks_latest.h5", "chunks_earliest.h5"}) {
    const auto bytes = read_file(data_path(name));
    const std::size_t step = std::max<std::size_t>(7, bytes.size() / 150);
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      auto copy = bytes;
      copy[at] ^= static_cast<std::uint8_t>((at & 0x7F) | 0x41);
      exercise(std::move(copy), {});
    }
  }
}

TEST(HierkitFuzz, EveryByteCorrupted) {
  // Version 1 headers carry no checksums, so corruption reaches every message parser; version 2
  // structures mostly meet a checksum. About 1,200 positions per file keep the ASan run short.
  for (const char* name :
       {"types_earliest.h5", "layouts_earliest.h5", "types_latest.h5", "layouts_latest.h5"}) {
    const auto bytes = read_file(data_path(name));
    const auto addresses = dataset_addresses(name);
    const std::size_t step = std::max<std::size_t>(3, bytes.size() / 1200);
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      for (std::uint8_t flip : {std::uint8_t(0xFF), std::uint8_t((at & 0x7F) | 1)}) {
        auto copy = bytes;
        copy[at] ^= flip;
        exercise(std::move(copy), addresses);
      }
    }
  }
}

}  // namespace
