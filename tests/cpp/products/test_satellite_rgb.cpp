#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "products/satellite/rgb.hpp"

namespace {

namespace rgb = corvane_products::satellite::rgb;
using rgb::GoesAbiRgbRecipe;
using rgb::RgbaPixel;
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

struct PixelCase {
  const char* what;
  GoesAbiRgbRecipe recipe;
  std::map<int, float> channels;
  RgbaPixel want;
};

TEST(SatelliteRgb, PixelTable) {
  // Expected pixels were computed by numpy on float32 arrays (differences of two channels in float32, then
  // widened; the rest in float64), with rounding half away from zero.
  using R = GoesAbiRgbRecipe;
  const std::vector<PixelCase> cases = {
      {"geocolor", R::GeoColor, {{1, 0.1f}, {2, 0.2f}, {3, 0.3f}}, {123, 112, 90, 255}},
      {"geocolor NaN C03 only", R::GeoColor, {{1, 0.1f}, {2, 0.2f}, {3, kNaNf}}, {0, 0, 0, 0}},
      {"geocolor saturates", R::GeoColor, {{1, 1.2f}, {2, -0.1f}, {3, 0.5f}}, {0, 194, 255, 255}},
      {"fire 30 C", R::FireTemperature, {{5, 0.3f}, {6, 0.5f}, {7, 303.15f}}, {45, 128, 102, 255}},
      {"fire NaN C06", R::FireTemperature, {{5, 0.3f}, {6, kNaNf}, {7, 303.15f}}, {0, 0, 0, 0}},
      {"airmass -26.2", R::AirMass, {{8, 230.0f}, {10, 256.2f}, {12, 250.0f}, {13, 280.0f}}, {0, 67, 100, 255}},
      {"airmass 0.6", R::AirMass, {{8, 240.6f}, {10, 240.0f}, {12, 250.0f}, {13, 280.0f}}, {255, 67, 24, 255}},
      {"airmass NaN C12", R::AirMass, {{8, 240.6f}, {10, 240.0f}, {12, kNaNf}, {13, 280.0f}}, {0, 0, 0, 0}},
      {"dust", R::Dust, {{11, 270.0f}, {13, 280.0f}, {14, 275.0f}, {15, 278.0f}}, {129, 151, 174, 255}},
      // The float32 difference rounds to a red one lower than a float64 difference would (219).
      {"dust float32 difference",
       R::Dust,
       {{11, 270.0f}, {13, -0.13724831f}, {14, 275.0f}, {15, 1.1315752f}},
       {218, 151, 0, 255}},
      {"sandwich 30 C", R::Sandwich, {{3, 0.4f}, {13, 303.15f}}, {107, 107, 107, 255}},
      {"sandwich warmer", R::Sandwich, {{3, 0.4f}, {13, 320.0f}}, {107, 107, 107, 255}},
      {"sandwich -70 C", R::Sandwich, {{3, 0.4f}, {13, 203.15f}}, {190, 200, 203, 255}},
      {"sandwich colder", R::Sandwich, {{3, 0.4f}, {13, 180.0f}}, {190, 200, 203, 255}},
      {"sandwich middle", R::Sandwich, {{3, 0.6f}, {13, 250.0f}}, {170, 165, 155, 255}},
      {"sandwich NaN C03", R::Sandwich, {{3, kNaNf}, {13, 250.0f}}, {0, 0, 0, 0}},
      {"combo night", R::DayNightCloudMicroCombo,
       {{2, 0.0f}, {5, 0.3f}, {7, 280.0f}, {13, 270.0f}, {15, 268.0f}}, {54, 45, 79, 255}},
      {"combo halves", R::DayNightCloudMicroCombo,
       {{2, 0.09f}, {5, 0.3f}, {7, 280.0f}, {13, 270.0f}, {15, 268.0f}}, {54, 37, 98, 255}},
      {"combo day", R::DayNightCloudMicroCombo,
       {{2, 0.5f}, {5, 0.3f}, {7, 280.0f}, {13, 270.0f}, {15, 268.0f}}, {54, 159, 118, 255}},
      {"combo day NaN C15", R::DayNightCloudMicroCombo,
       {{2, 0.5f}, {5, 0.3f}, {7, 280.0f}, {13, 270.0f}, {15, kNaNf}}, {54, 159, 118, 255}},
      {"combo NaN C13", R::DayNightCloudMicroCombo,
       {{2, 0.5f}, {5, 0.3f}, {7, 280.0f}, {13, kNaNf}, {15, 268.0f}}, {0, 0, 0, 0}},
      {"combo only C13", R::DayNightCloudMicroCombo,
       {{2, kNaNf}, {5, kNaNf}, {7, kNaNf}, {13, 250.0f}, {15, kNaNf}}, {124, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    rgb::CellChannels cell;
    cell.fill(kNaNf);
    std::map<std::uint8_t, std::vector<float>> grids;
    for (const auto& [channel, value] : c.channels) {
      cell[static_cast<std::size_t>(channel)] = value;
      grids[static_cast<std::uint8_t>(channel)] = {7.0f, value};  // the cell under test is index 1
    }
    EXPECT_EQ(rgb::rgb_pixel(c.recipe, cell), c.want) << c.what;
    rgb::ChannelGrids spans;
    for (const auto& [channel, values] : grids) spans[channel] = values;
    const auto composed = rgb::compose_rgb_pixels(c.recipe, spans, 1);
    ASSERT_TRUE(composed.has_value()) << c.what;
    EXPECT_EQ(*composed, c.want) << c.what;
    const auto image = rgb::compose_rgb_image(c.recipe, spans, 2);
    ASSERT_TRUE(image.has_value()) << c.what;
    EXPECT_EQ((*image)[1], c.want.packed()) << c.what;
  }
}

TEST(SatelliteRgb, PackedRedIsLowestByte) {
  EXPECT_EQ((RgbaPixel{1, 2, 3, 255}).packed(), 0xFF030201u);
  EXPECT_EQ(rgb::kTransparent.packed(), 0u);
}

TEST(SatelliteRgb, RecipeTable) {
  using R = GoesAbiRgbRecipe;
  struct Row {
    R recipe;
    const char* slug;
    const char* title;
    std::vector<std::uint8_t> channels;
    std::uint8_t base;
  };
  const Row rows[] = {
      {R::GeoColor, "goes_geocolor", "GeoColor", {1, 2, 3}, 2},
      {R::FireTemperature, "goes_fire_temperature_rgb", "Fire Temperature", {5, 6, 7}, 7},
      {R::AirMass, "goes_airmass_rgb", "AirMass RGB", {8, 10, 12, 13}, 8},
      {R::Dust, "goes_dust_rgb", "Dust RGB", {11, 13, 14, 15}, 13},
      {R::Sandwich, "goes_sandwich_rgb", "Sandwich RGB", {3, 13}, 13},
      {R::DayNightCloudMicroCombo, "goes_day_night_cloud_micro_combo_rgb", "Day Night Cloud Micro Combo RGB",
       {2, 5, 7, 13, 15}, 13},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rgb::recipe_slug(row.recipe), row.slug);
    EXPECT_EQ(rgb::recipe_title(row.recipe), row.title);
    const auto channels = rgb::recipe_channels(row.recipe);
    EXPECT_EQ(std::vector<std::uint8_t>(channels.begin(), channels.end()), row.channels) << row.slug;
    EXPECT_EQ(rgb::recipe_base_channel(row.recipe), row.base) << row.slug;
  }
}

TEST(SatelliteRgb, MissingChannelValues) {
  const std::vector<float> c01 = {0.1f, 0.1f, 0.1f};
  const std::vector<float> c02 = {0.2f, 0.2f};
  const std::vector<float> c03 = {0.3f, 0.3f, 0.3f};
  rgb::ChannelGrids no_c03 = {{1, c01}, {2, c02}};
  auto r = rgb::compose_rgb_pixels(GoesAbiRgbRecipe::GeoColor, no_c03, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "missing C03 value at index 0");
  rgb::ChannelGrids short_c02 = {{1, c01}, {2, c02}, {3, c03}};
  r = rgb::compose_rgb_pixels(GoesAbiRgbRecipe::GeoColor, short_c02, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "missing C02 value at index 2");
  // The whole image fails at the first cell a channel cannot supply.
  const auto image = rgb::compose_rgb_image(GoesAbiRgbRecipe::GeoColor, short_c02, 3);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().message, "missing C02 value at index 2");
  EXPECT_TRUE(rgb::compose_rgb_image(GoesAbiRgbRecipe::GeoColor, short_c02, 2).has_value());
}

TEST(SatelliteRgb, SandwichColourRamp) {
  // Invalid inputs are transparent whatever the other values.
  EXPECT_EQ(rgb::sandwich_color(false, 200, true, 0.5), rgb::kTransparent);
  EXPECT_EQ(rgb::sandwich_color(true, 200, false, 0.5), rgb::kTransparent);
  // At a ramp stop the colour is that stop's colour, 65 % of it at the top.
  EXPECT_EQ(rgb::sandwich_color(true, 0, true, 0.0), (RgbaPixel{0, 0, 0, 255}));
  // f = 0.33 starts the second segment: c = (135, 105, 78), alpha 0.2145.
  EXPECT_EQ(rgb::sandwich_color(true, 0, true, 0.33), (RgbaPixel{29, 23, 17, 255}));
  EXPECT_EQ(rgb::sandwich_color(true, 100, true, 1.0), (RgbaPixel{188, 198, 201, 255}));
  // Fractions beyond the ramp are held at its ends.
  EXPECT_EQ(rgb::sandwich_color(true, 100, true, 3.0), (RgbaPixel{188, 198, 201, 255}));
  EXPECT_EQ(rgb::sandwich_color(true, 100, true, -1.0), (RgbaPixel{100, 100, 100, 255}));
}

}  // namespace

namespace {

std::uint8_t gamma_by_pow(double v, double e) {
  return static_cast<std::uint8_t>(std::clamp(std::round(std::pow(std::clamp(v, 0.0, 1.0), e) * 255.0), 0.0, 255.0));
}

// The table's byte must be std::pow's byte for every double; the places where they could part are the
// steps (where the last bit of std::pow decides), so every step is walked a few hundred doubles either
// way, beside the ends and a spread of single-precision values (what the channels hold).
TEST(SatelliteRgb, GammaCurveIsStdPowEverywhere) {
  for (const double e : {0.45454545454545453, 2.5, 0.4}) {
    const rgb::GammaCurve curve(e);
    std::size_t checked = 0;
    const auto check = [&](double v) {
      ASSERT_EQ(curve(v), gamma_by_pow(v, e)) << "e " << e << " v " << std::hexfloat << v;
      ++checked;
    };
    for (const double v : {-1e300, -1.0, -0.0, 0.0, std::numeric_limits<double>::denorm_min(), 1e-300,
                           std::nextafter(1.0, 0.0), 1.0, std::nextafter(1.0, 2.0), 3.0, 1e300})
      check(v);
    const auto steps = curve.steps();
    for (int k = 1; k <= 255; ++k) {
      ASSERT_LT(steps[k - 1], steps[k]) << "e " << e << " step " << k;
      EXPECT_EQ(curve(steps[k]), k);
      EXPECT_EQ(curve(std::nextafter(steps[k], 0.0)), k - 1);
      double up = steps[k], down = steps[k];
      for (int i = 0; i < 300; ++i) {
        check(up = std::nextafter(up, 2.0));
        check(down = std::nextafter(down, -1.0));
      }
    }
    // Every 4096th single-precision value of [0, 1], as the channels carry them.
    for (std::uint32_t bits = 0; bits <= 0x3f800000u; bits += 4096) check(std::bit_cast<float>(bits));
    // And doubles that are not single-precision values (blends of channels).
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 200000; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      check(static_cast<double>(state >> 11) * 0x1p-53 * 1.02 - 0.01);
    }
    EXPECT_GT(checked, 600000u);
  }
}

}  // namespace
