#pragma once
// Temporary folders and whole-file helpers for tests.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace corvane_test {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("corvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // A test that took the owner's rights away from the folder must not leave it behind.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file of the committed test data (tests/data/...).
inline std::filesystem::path test_data(std::string_view relative) {
  return std::filesystem::path(CORVANE_TEST_DATA_DIR) / relative;
}

// The real files of the wider test-data collection (model files, satellite scans, NetCDF and HDF5
// samples) that tests read, carried in the checkout under tests/data/collection/ with the folder and
// file names they have in that collection. Nothing is looked for outside the checkout: a missing file
// is a failing test, never a skipped one.
inline std::filesystem::path collection_dir() {
  return test_data("collection");
}
inline std::filesystem::path shared_testdata_dir() {
  return collection_dir();
}

// Deterministic pseudo-random content, so a misplaced byte range never matches by accident.
inline std::string pattern_bytes(std::size_t n, std::uint32_t seed = 12345) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

}  // namespace corvane_test
