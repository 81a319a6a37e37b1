/*
 * Feeds test inputs to the array file reader along two routes, by path and as bytes in memory,
 * both with default options, so that a test can run one check over both. Stored inputs are found
 * below the test data directory. Made-up inputs go through a temporary file, which the caller has
 * to remove.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arrayfile/file.hpp"

namespace arrayfile_test {

namespace fs = std::filesystem;

inline fs::path data(const std::string& rel) {
  return fs::path(CORVANE_TEST_DATA_DIR) / rel;
}

// A file that can't be opened gives an empty vector and no error, so a mistyped name surfaces
// later as a refusal of empty input.
inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::expected<arrayfile::File, arrayfile::Error> open(const std::string& rel) {
  return arrayfile::File::open_with_options(data(rel).string(), {});
}

inline std::expected<arrayfile::File, arrayfile::Error> open_bytes(const std::string& rel) {
  return arrayfile::File::from_bytes_with_options(read_bytes(data(rel)), {});
}

// Writes `bytes` to a fresh temporary file and returns its path.
inline fs::path temp_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  // The process id keeps test processes running side by side apart; within one process, reusing a
  // name overwrites the earlier file.
  const fs::path p =
      fs::temp_directory_path() / ("arrayfile_test_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return p;
}

}  // namespace arrayfile_test
