#pragma once
// The multi-channel ABI composites: which channels each needs, which one sets the grid, and the per-cell
// arithmetic that turns channel values into one RGBA pixel. The composite map request and the native crop
// sequence colour their cells with the same rules, so both give the same pixels for the same values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "products/goes/product.hpp"

namespace corvane_products::satellite::rgb {

using batch::BoxedError;

enum class GoesAbiRgbRecipe : std::uint8_t {
  GeoColor,
  FireTemperature,
  AirMass,
  Dust,
  Sandwich,
  DayNightCloudMicroCombo,
};

std::string_view recipe_slug(GoesAbiRgbRecipe recipe);
std::string_view recipe_title(GoesAbiRgbRecipe recipe);
// The channels in table order; the base channel (read first) sets the composite grid.
std::span<const std::uint8_t> recipe_channels(GoesAbiRgbRecipe recipe);
std::uint8_t recipe_base_channel(GoesAbiRgbRecipe recipe);

// Red, green, blue, alpha; packed into 32 bits red is the lowest byte.
struct RgbaPixel {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const RgbaPixel&, const RgbaPixel&) = default;
  std::uint32_t packed() const {
    return std::uint32_t{r} | (std::uint32_t{g} << 8) | (std::uint32_t{b} << 16) | (std::uint32_t{a} << 24);
  }
};
inline constexpr RgbaPixel kTransparent{0, 0, 0, 0};

// One cell's channel values, indexed by channel number (index 0 unused). Channels the recipe does not
// read are ignored; NaN marks a missing value.
using CellChannels = std::array<float, 17>;

// The pure per-cell rule shared by every caller.
RgbaPixel rgb_pixel(GoesAbiRgbRecipe recipe, const CellChannels& cell);

// Channel number -> that channel's values on the base grid.
using ChannelGrids = std::map<std::uint8_t, std::span<const float>>;

// "missing C{:02} value at index {}" when a channel the recipe reads is absent or too short.
std::expected<RgbaPixel, BoxedError> compose_rgb_pixels(GoesAbiRgbRecipe recipe, const ChannelGrids& channels,
                                                        std::size_t index);

// Every cell 0..cell_count on the shared pool, packed pixels in cell order; the first failing cell's error.
std::expected<std::vector<std::uint32_t>, BoxedError> compose_rgb_image(GoesAbiRgbRecipe recipe,
                                                                        const ChannelGrids& channels,
                                                                        std::size_t cell_count);

// nearest(clamp(v)^e x 255) limited to 0..255, exactly as std::pow gives it, from the curve's 255 steps:
// step k is the least double at which std::pow's byte reaches k, found once by bisection over the
// doubles of [0, 1]. A value within a relative 1e-9 of a step (where std::pow's last bit could decide
// the byte) and a value that is not a number are sent to std::pow itself; elsewhere the byte is the
// count of steps at or below the value: the exact curve is increasing, and std::pow (well inside one
// unit in the last place) agrees with it farther than its own error from every half-integer crossing.
class GammaCurve {
 public:
  explicit GammaCurve(double exponent);
  std::uint8_t operator()(double v) const {
    // Outside [0, 1] the clamp hands std::pow exactly 0 or 1.
    if (v < 0.0) return at_zero_;
    if (v > 1.0) return at_one_;
    if (!(v > 0.0) || v == 1.0) return by_pow(v);
    // v * kBuckets is exact (a power of two), so the bucket's edge is at or below v.
    int k = first_[static_cast<int>(v * kBuckets)];
    while (k < 255 && v >= step_[k + 1]) ++k;
    if (v < above_[k] || v >= below_[k + 1]) return by_pow(v);
    return static_cast<std::uint8_t>(k);
  }
  // The byte as std::pow gives it, without the table.
  std::uint8_t by_pow(double v) const;
  // steps()[k] for k in 1..255 is the least double whose byte is k or more; steps()[0] is -infinity.
  std::span<const double, 256> steps() const { return step_; }

 private:
  static constexpr int kBuckets = 4096;
  double exponent_;
  std::uint8_t at_zero_ = 0, at_one_ = 0;
  std::array<double, 256> step_{};
  // Around each step, the half-open band where std::pow decides: [below_[k], above_[k]); entries 0 and
  // 256 (no step) hold -infinity and +infinity.
  std::array<double, 257> below_{};
  std::array<double, 257> above_{};
  // The count of steps at or below each bucket's lower edge b / kBuckets.
  std::array<std::uint8_t, kBuckets> first_{};
};

// The Sandwich colouring: the visible grey under up to 65 % of a cold-top colour ramp.
RgbaPixel sandwich_color(bool visible_valid, std::uint8_t visible_byte, bool infrared_valid,
                         double infrared_fraction);

}  // namespace corvane_products::satellite::rgb
