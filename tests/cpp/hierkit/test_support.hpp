// Shared helpers of the hierkit tests: fixture paths and file loading.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hierkit_test {

inline std::string data_path(const std::string& name) {
  return std::string(CORVANE_TEST_DATA_DIR) + "/hierkit/" + name;
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace hierkit_test
