#pragma once
// Reviewed reference maps. A quarter-size copy of a drawn map is compared with the stored one,
// allowing for the small anti-aliasing differences between builds; setting the named environment
// variable rewrites the reference and leaves a full-size copy in the temporary folder for review.
// Only for tests that link the renderer and libpng.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "render/png.hpp"
#include "render/rasterize.hpp"
#include "render/render.hpp"

namespace corvane_test {

inline corvane_render::RgbaImage read_png_rgba(const std::filesystem::path& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
  img.format = PNG_FORMAT_RGBA;
  corvane_render::RgbaImage out(img.width, img.height);
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) return {};
  return out;
}

inline void check_map_reference(const corvane_render::RgbaImage& full, const std::filesystem::path& reference,
                                const char* update_variable) {
  const std::string name = reference.stem().string();
  ASSERT_GT(full.width, 0u) << name;
  const auto small = corvane_render::resize_lanczos3(full, full.width / 4, full.height / 4);
  if (std::getenv(update_variable)) {
    ASSERT_TRUE(corvane_render::save_rgba_png_profile_with_options(small, reference, {}));
    ASSERT_TRUE(corvane_render::save_rgba_png_profile_with_options(
        full, std::filesystem::temp_directory_path() / (name + "_full.png"), {}));
  }
  const auto expected = read_png_rgba(reference);
  ASSERT_EQ(expected.width, small.width) << reference;
  ASSERT_EQ(expected.height, small.height);
  double sum = 0;
  std::size_t over = 0;
  for (std::size_t i = 0; i < small.pixels.size(); i += 4) {
    int worst = 0;
    for (int k = 0; k < 4; ++k) {
      const int diff = std::abs(int(small.pixels[i + k]) - int(expected.pixels[i + k]));
      sum += diff;
      worst = std::max(worst, diff);
    }
    over += worst > 24;
  }
  EXPECT_LT(sum / double(small.pixels.size()), 1.5) << name;
  EXPECT_LT(double(over) / double(small.pixels.size() / 4), 0.005) << name;
}

}  // namespace corvane_test
