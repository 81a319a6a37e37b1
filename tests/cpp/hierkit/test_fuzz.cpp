// Hostile input: the crashers folder, and byte-wise truncation and corruption sweeps over fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fuzz_driver.hpp"
#include "hierkit/checksum.hpp"
#include "hierkit/file.hpp"
#include "test_support.hpp"

namespace {

using hierkit_test::data_path;
using hierkit_test::exercise;
using hierkit_test::read_file;

std::vector<std::uint64_t> dataset_addresses(const std::string& file) {
  const auto bytes = read_file(data_path("manifest.json"));
  std::vector<std::uint64_t> out;
  for (const auto& entry : nlohmann::json::parse(bytes.begin(), bytes.end())) {
    if (entry["file"].get<std::string>() != file) continue;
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

TEST(HierkitFuzz, ExtensibleArraysReadAsPagedOverUnpagedBlocks) {
  // Header page bits lowered (checksum recomputed) make every data block look paged: the page
  // bitmaps and page positions then come from bytes that are no such thing.
  const auto bytes = read_file(data_path("chunks_latest.h5"));
  const std::size_t header_len = 12 + 6 * 8 + 8;  // sizes of offsets and lengths are 8 here
  for (std::uint8_t page_bits : {1, 2, 3, 4, 5}) {
    auto copy = bytes;
    int headers = 0;
    for (auto at = std::search(copy.begin(), copy.end(), std::begin("EAHD"), std::end("EAHD") - 1);
         at != copy.end(); at = std::search(at + 4, copy.end(), std::begin("EAHD"), std::end("EAHD") - 1)) {
      ASSERT_LE(static_cast<std::size_t>(copy.end() - at), copy.size());
      ASSERT_GE(static_cast<std::size_t>(copy.end() - at), header_len + 4);
      at[11] = page_bits;
      const std::uint32_t sum = hierkit::jenkins_lookup3(std::span(&*at, header_len));
      for (int i = 0; i < 4; ++i) at[header_len + i] = static_cast<std::uint8_t>(sum >> (8 * i));
      ++headers;
    }
    ASSERT_EQ(headers, 2);
    // Chunks 244 to 299 of "ea" lie in the first super block with a secondary block, whose bitmap
    // is then read from the data block addresses.
    auto file = hierkit::Hdf5File::from_vec_with_options(copy);
    ASSERT_TRUE(file);
    auto ea = file->dataset("ea");
    ASSERT_TRUE(ea);
    auto listing = ea->collect_chunk_entries(hierkit::ChunkBounds{{250}, {299}});
    if (!listing) (void)listing.error().message();
    exercise(std::move(copy), dataset_addresses("chunks_latest.h5"));
  }
}

}  // namespace
