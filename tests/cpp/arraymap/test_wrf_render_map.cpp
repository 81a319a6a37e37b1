// The pieces of the projected map render that the Python road cannot isolate: the overlay's
// background strip, its composite over the base, the frame mask, and layers on a grid with holes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "products/arraymap/render.hpp"
#include "render/layout.hpp"
#include "render/presentation.hpp"

namespace corvane_products::arraymap::render {
namespace {

namespace cr = corvane_render;

cr::RgbaImage one_pixel(cr::Rgba c) {
  return cr::RgbaImage(1, 1, c);
}

TEST(WrfRenderOverlay, StripClearsOnlyNearWhite) {
  struct Case {
    cr::Rgba in;
    cr::Rgba out;
  };
  const Case cases[] = {
      {{253, 254, 255, 255}, {0, 0, 0, 0}},          // 3 steps from white
      {{255, 255, 249, 255}, {0, 0, 0, 0}},          // 6 steps: still cleared
      {{250, 252, 255, 255}, {250, 252, 255, 255}},  // 8 steps: kept
      {{255, 255, 255, 0}, {0, 0, 0, 0}},            // alpha is not looked at
      {{12, 34, 56, 200}, {12, 34, 56, 200}},
  };
  for (const auto& c : cases) {
    auto image = one_pixel(c.in);
    strip_overlay_background(image);
    EXPECT_EQ(image.get(0, 0), c.out) << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b);
  }
}

TEST(WrfRenderOverlay, CompositeIsSourceOverByTheOverlayAlpha) {
  struct Case {
    cr::Rgba base;
    cr::Rgba overlay;
    cr::Rgba out;
  };
  const Case cases[] = {
      {{0, 0, 255, 255}, {255, 0, 0, 128}, {128, 0, 127, 255}},
      {{17, 99, 201, 255}, {3, 250, 77, 255}, {3, 250, 77, 255}},   // opaque replaces exactly
      {{17, 99, 201, 255}, {3, 250, 77, 0}, {17, 99, 201, 255}},    // alpha 0 leaves the base
      {{0, 0, 0, 0}, {200, 100, 50, 128}, {200, 100, 50, 128}},     // over nothing: the overlay
      {{10, 20, 30, 0}, {0, 0, 0, 0}, {10, 20, 30, 0}},
  };
  for (const auto& c : cases) {
    auto base = one_pixel(c.base);
    alpha_composite(base, one_pixel(c.overlay));
    EXPECT_EQ(base.get(0, 0), c.out);
  }
  // Only the common rows and columns are touched.
  cr::RgbaImage base(3, 2, cr::Rgba{1, 2, 3, 255});
  alpha_composite(base, cr::RgbaImage(2, 1, cr::Rgba{9, 9, 9, 255}));
  EXPECT_EQ(base.get(1, 0), (cr::Rgba{9, 9, 9, 255}));
  EXPECT_EQ(base.get(2, 0), (cr::Rgba{1, 2, 3, 255}));
  EXPECT_EQ(base.get(0, 1), (cr::Rgba{1, 2, 3, 255}));
}

TEST(WrfRenderOverlay, TwoBackgroundsGiveTheOverlaysOwnAlpha) {
  struct Case {
    cr::Rgba on_dark;   // drawn over transparent black: colour times alpha, left opaque
    cr::Rgba on_light;  // the same drawing over (254, 254, 254)
    cr::Rgba out;
  };
  const Case cases[] = {
      {{0, 0, 96, 255}, {158, 158, 254, 255}, {0, 0, 254, 96}},       // blue at 96
      {{10, 200, 30, 255}, {10, 200, 30, 255}, {10, 200, 30, 255}},    // opaque stays as drawn
      {{0, 0, 0, 0}, {254, 254, 254, 255}, {0, 0, 0, 0}},              // untouched: transparent
      {{0, 0, 0, 255}, {159, 159, 159, 255}, {0, 0, 0, 96}},           // a black shade
  };
  for (const auto& c : cases) {
    auto dark = one_pixel(c.on_dark);
    recover_overlay_alpha(dark, one_pixel(c.on_light), 254);
    const cr::Rgba got = dark.get(0, 0);
    const int want[] = {c.out.r, c.out.g, c.out.b, c.out.a}, have[] = {got.r, got.g, got.b, got.a};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(have[k], want[k], 1) << "channel " << k << " of " << int(c.on_dark.b);
  }
}

TEST(WrfRenderOverlay, FrameMaskKeepsExactlyTheMapArea) {
  cr::MapRenderRequest request;
  request.width = 300;
  request.height = 200;
  request.show_colorbar = true;
  request.title = std::string();
  const auto p = cr::RenderPresentation::for_mode_with_style(request.visual_mode, cr::StaticPlotStyle::OperationalFast);
  const auto layout = cr::compute_layout(300, 200, true, true, cr::ChromeMetrics::of(p),
                                         cr::resolve_chrome_scale(request.chrome_scale, 300, 200));
  cr::RgbaImage image(300, 200, cr::Rgba{5, 6, 7, 255});
  clear_outside_map_frame(image, request, cr::StaticPlotStyle::OperationalFast);
  const cr::Rgba kept{5, 6, 7, 255}, cleared{0, 0, 0, 0};
  EXPECT_EQ(image.get(layout.map_x, layout.map_y), kept);
  EXPECT_EQ(image.get(layout.map_x + layout.map_w - 1, layout.map_y + layout.map_h - 1), kept);
  EXPECT_EQ(image.get(layout.map_x - 1, layout.map_y), cleared);
  EXPECT_EQ(image.get(layout.map_x, layout.map_y - 1), cleared);
  EXPECT_EQ(image.get(layout.map_x + layout.map_w, layout.map_y), cleared);
  EXPECT_EQ(image.get(layout.map_x, layout.map_y + layout.map_h), cleared);  // the colour bar's side
}

// Layers built from the very arrays of the base field must match its grid, NaN holes included.
TEST(WrfRenderLayers, GridWithNanCoordinatesTakesContoursAndBarbs) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> lat{30, 30, 31, nan}, lon{-100, -99, nan, -99};
  auto grid = cr::LatLonGrid::make(2, 2, lat, lon);
  ASSERT_TRUE(grid);
  auto field = cr::Field2D::make("T2", "K", *grid, {1, 2, 3, 4});
  ASSERT_TRUE(field);
  auto request = cr::MapRenderRequest::base(*field, cr::ColorScale{cr::DiscreteColorScale{}});
  spec::RenderSpec s;
  s.product_key = "T2";
  s.contour = spec::ContourSpec{{1.5, 2.5}, std::nullopt};
  const projection::Array2Data values{{1, 2, 3, 4}, 2, 2};
  ASSERT_TRUE(add_contour_layer(request, *grid, s, values));
  ASSERT_TRUE(add_wind_barbs(request, *grid, s, values, values));
  EXPECT_EQ(request.contours.size(), 1u);
  ASSERT_EQ(request.wind_barbs.size(), 1u);
  EXPECT_EQ(request.wind_barbs[0].stride_x, 8u);  // the default barb style
  // A grid that really differs is still refused.
  lat[0] = 30.5f;
  auto other = cr::LatLonGrid::make(2, 2, lat, lon);
  ASSERT_TRUE(other);
  auto refused = add_contour_layer(request, *other, s, values);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "render request overlay grid does not match base field grid for contour");
}

}  // namespace
}  // namespace corvane_products::arraymap::render
