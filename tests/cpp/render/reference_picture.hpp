#pragma once
// Full-size comparison of a drawn RGBA picture with a reviewed reference PNG, for the drawing tests
// that keep their reference at full size with their own tolerance.

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace corvane_render_test {

// The pixels where any of the first `channels` channels differs from the reference by more than
// `tolerance`; nullopt when the reference cannot be read or has another size.
inline std::optional<std::size_t> count_differing_pixels(const std::vector<std::uint8_t>& px, std::uint32_t w,
                                                         std::uint32_t h, const std::string& reference,
                                                         int channels, int tolerance) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, reference.c_str()) == 0) {
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  if (image.width != w || image.height != h || px.size() != PNG_IMAGE_SIZE(image)) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<std::uint8_t> ref(PNG_IMAGE_SIZE(image), 0);
  if (png_image_finish_read(&image, nullptr, ref.data(), 0, nullptr) == 0) {
    return std::nullopt;
  }
  std::size_t differing = 0;
  for (std::size_t k = 0; k < px.size(); k += 4) {
    int worst = 0;
    for (int c = 0; c < channels; ++c) {
      worst = std::max(worst, std::abs(int(px[k + c]) - int(ref[k + c])));
    }
    differing += worst > tolerance ? 1 : 0;
  }
  return differing;
}

}  // namespace corvane_render_test
