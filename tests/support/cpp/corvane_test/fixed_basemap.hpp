#pragma once
// A fixed basemap for the reference-map tests: the shipped 110 m layers, also standing in under the
// 10 m names, and no counties, so the maps do not change when other basemap folders appear in the
// checkout; the settings that would change a map are cleared. The folder lives for the test binary.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "corvane_test/files.hpp"

namespace corvane_test {

class FixedBasemapEnv : public ::testing::Environment {
 public:
  // `shared` is set to the folder of the real samples when it holds the layers (left empty otherwise);
  // `basemap` to the folder made under the temporary folder, named by `prefix` and the process.
  FixedBasemapEnv(std::string prefix, std::optional<std::filesystem::path>& shared, std::filesystem::path& basemap)
      : prefix_(std::move(prefix)), shared_(shared), basemap_(basemap) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path shared = shared_testdata_dir();
    if (!fs::exists(shared / "natural_earth_110m" / "ne_110m_coastline.shp")) return;
    shared_ = shared;
    basemap_ = fs::temp_directory_path() / (prefix_ + std::to_string(::getpid()));
    fs::remove_all(basemap_);
    for (const char* scale : {"10m", "110m"}) {
      const auto dir = basemap_ / (std::string("natural_earth_") + scale);
      fs::create_directories(dir);
      for (const auto& entry : fs::directory_iterator(shared / "natural_earth_110m")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ne_110m_", 0) != 0) continue;
        fs::create_symlink(entry.path(), dir / (std::string("ne_") + scale + "_" + name.substr(8)));
      }
    }
    fs::create_directories(basemap_ / "us_counties_5m");
    ::setenv("CORVANE_BASEMAP_DIR", basemap_.c_str(), 1);
    ::unsetenv("CORVANE_ASSETS_DIR");
    ::setenv("CORVANE_PLOT_STYLE", "operational_fast", 1);
    for (const char* name :
         {"CORVANE_PROJECTION_VARIANT", "CORVANE_PROJECTED_FRAME_SOURCE", "CORVANE_PRESENTATION_PAD_FRACTION",
          "CORVANE_SUPERSAMPLE_FACTOR", "CORVANE_SUPERSAMPLE_SHARPEN", "CORVANE_INVERSE_RASTER_GEO_CLIP",
          "CORVANE_TITLE_SUFFIX", "CORVANE_CHROME_SCALE"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    if (!basemap_.empty()) std::filesystem::remove_all(basemap_);
  }

 private:
  std::string prefix_;
  std::optional<std::filesystem::path>& shared_;
  std::filesystem::path& basemap_;
};

}  // namespace corvane_test
