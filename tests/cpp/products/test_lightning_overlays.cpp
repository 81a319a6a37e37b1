// Flash markers: the recency ramp, the size by area, the drawing order and the Lambert position
// (checked against pyproj's +proj=lcc on the 6,370,000 m sphere).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "products/goes/lightning_overlays.hpp"

namespace corvane_products::lightning {
namespace {

using namespace std::chrono;
using satellite::goes::UtcTime;

// Ages in these tests are counted back from this fixed instant, so no result depends on the clock.
const UtcTime kRef = UtcTime(sys_days(year(2024) / May / 2)) + hours(12);

// Fractions of a minute survive the cast to nanoseconds, and a negative age gives a time after
// kRef. Without an area the flash gets the smallest marker.
GlmFlash flash_aged(double minutes, std::optional<double> area = std::nullopt) {
  GlmFlash f;
  f.lat = 35.0;
  f.lon = -97.0;
  f.area_m2 = area;
  f.time_utc = kRef - duration_cast<nanoseconds>(duration<double, std::ratio<60>>(minutes));
  return f;
}

std::array<int, 4> rgba(corvane_render::Rgba c) {
  return {c.r, c.g, c.b, c.a};
}

TEST(LightningOverlays, RecencyRamp) {
  struct Case {
    double age;
    std::array<int, 4> colour;
  };
  // With a 30-minute ramp, 3.75 minutes lies halfway between the colours at 0 and 7.5: green (255
  // + 230) / 2 = 242.5 gives 243, blue (255 + 128) / 2 = 191.5 gives 192. Past 30 minutes the last
  // colour holds.
  const Case cases[] = {
      {0.0, {255, 255, 255, 255}},  {3.75, {255, 243, 192, 255}}, {7.5, {255, 230, 128, 255}},
      {15.0, {255, 160, 48, 255}},  {22.5, {255, 58, 31, 255}},   {30.0, {163, 8, 21, 255}},
      {90.0, {163, 8, 21, 255}},    {-5.0, {255, 255, 255, 255}},
  };
  // The age is clamped here, so the -5 row asks recency_color for age 0.
  for (const auto& c : cases) EXPECT_EQ(rgba(recency_color(std::max(c.age, 0.0), 30.0)), c.colour) << c.age;
  // Ramps shorter than a minute, or NaN, are one minute long; an endless one keeps every flash new.
  for (const double m : {0.0, 0.5, std::numeric_limits<double>::quiet_NaN()}) {
    // A quarter of a one-minute ramp has the same colour as 7.5 minutes of 30.
    EXPECT_EQ(rgba(recency_color(0.25, m)), (std::array<int, 4>{255, 230, 128, 255})) << m;
  }
  EXPECT_EQ(rgba(recency_color(1e6, std::numeric_limits<double>::infinity())),
            (std::array<int, 4>{255, 255, 255, 255}));
}

TEST(LightningOverlays, SizeByArea) {
  // Sizes stay within 4 to 12, and a missing, zero or negative area gets 4. Between 1e6 and 1e9
  // the 1e7 row fits a scale in powers of ten: 4 + 8/3 = 6.67, rounded to 7.
  const std::pair<std::optional<double>, std::uint32_t> cases[] = {
      {1e7, 7}, {std::nullopt, 4}, {500.0, 4}, {1e6, 4}, {5e9, 12}, {1e9, 12}, {0.0, 4}, {-3.0, 4}};
  for (const auto& [area, size] : cases) EXPECT_EQ(flash_marker_size(area), size) << area.value_or(-1);
}

TEST(LightningOverlays, OldestFirstEqualAgesInInputOrder) {
  const auto projector = flash_projector(35, -97);
  // The areas act as labels: radii 7 and 12 tell the two equally old flashes apart once sorted.
  std::vector<GlmFlash> flashes{flash_aged(5, 1e7), flash_aged(20), flash_aged(5, 5e9)};
  flashes.push_back(flash_aged(-1));  // after the reference time: new
  const auto markers = lightning_point_overlays(flashes, kRef, projector, 30.0);
  ASSERT_EQ(markers.size(), 4u);
  EXPECT_EQ(markers[0].radius, 4u);  // the 20-minute flash
  EXPECT_EQ(markers[1].radius, 7u);  // then the first 5-minute flash
  EXPECT_EQ(markers[2].radius, 12u);
  EXPECT_EQ(rgba(markers[3].color), (std::array<int, 4>{255, 255, 255, 255}));
  for (const auto& m : markers) {
    EXPECT_EQ(m.width, 2u);
    EXPECT_EQ(m.shape, 1);
  }
  EXPECT_TRUE(lightning_point_overlays({}, kRef, projector, 30.0).empty());
}

TEST(LightningOverlays, PositionMatchesPyprojLcc) {
  // pyproj 3: Proj("+proj=lcc +lat_1=30 +lat_2=60 +lat_0=φ0 +lon_0=λ0 +R=6370000")(lon, lat).
  struct Case {
    double lat0, lon0, lat, lon, x, y;
  };
  // x and y are metres from the projection centre. In the last row -175 is 5 degrees east of 180,
  // so x must be positive although the plain difference is -355.
  const Case cases[] = {
      {35, -97, 35, -97, 0.0, 0.0},
      {35, -97, 30, -100, -288779.97397745395, -545080.8672340002},
      {35, -97, 40, -90, 577711.8337348764, 567501.8973613825},
      {35, -97, 25.5, -104.25, -742818.0110200272, -1022505.9994425256},
      {37.5, 180, 40, 175, -412908.9425592237, 283216.8625152253},
      {37.5, 180, 35, -175, 446746.6841830963, -257959.45129519553},
  };
  for (const auto& c : cases) {
    const auto projector = flash_projector(c.lat0, c.lon0);
    GlmFlash f;
    f.lat = c.lat;
    f.lon = c.lon;
    f.time_utc = kRef;
    const auto m = lightning_point_overlays(std::span<const GlmFlash>(&f, 1), kRef, projector, 30.0);
    EXPECT_NEAR(m.at(0).x, c.x, 1e-3) << c.lat << "," << c.lon;
    EXPECT_NEAR(m.at(0).y, c.y, 1e-3) << c.lat << "," << c.lon;
  }
}

}  // namespace
}  // namespace corvane_products::lightning
