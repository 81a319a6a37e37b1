// Panel grid layout arithmetic, composition and the checks made before any panel is rendered.
#include <gtest/gtest.h>

#include <atomic>

#include "render/panels.hpp"

namespace corvane_render::panels {
namespace {

PanelGridLayout two_by_two() {
  PanelGridLayout l;
  l.margin_top = 40;
  l.rows = 2;
  l.columns = 2;
  l.panel_width = 600;
  l.panel_height = 400;
  l.gap_x = 10;
  l.gap_y = 10;
  l.background = Rgba{9, 9, 9, 255};
  return l;
}

// Fills tightly packed RGBA bytes, row after row without padding, the order that at reads back.
PanelImage solid(std::uint32_t w, std::uint32_t h, Rgba c) {
  PanelImage img{w, h, std::vector<std::uint8_t>(4u * w * h)};
  for (std::size_t k = 0; k < img.pixels.size(); k += 4) {
    img.pixels[k] = c.r;
    img.pixels[k + 1] = c.g;
    img.pixels[k + 2] = c.b;
    img.pixels[k + 3] = c.a;
  }
  return img;
}

// Does no bounds check, so x and y must lie inside the image. On the 1210-wide canvas, pixel (610,
// 40) starts at byte 4 * (40 * 1210 + 610) = 196040.
Rgba at(const PanelImage& img, std::uint32_t x, std::uint32_t y) {
  const std::size_t k = 4u * (std::size_t{y} * img.width + x);
  return {img.pixels[k], img.pixels[k + 1], img.pixels[k + 2], img.pixels[k + 3]};
}

TEST(Panels, LayoutArithmetic) {
  const PanelGridLayout l = two_by_two();
  EXPECT_EQ(*l.canvas_size(), (std::pair<std::uint32_t, std::uint32_t>{1210, 850}));
  // Index 3 is row 1, column 1: x = 600 + 10 and y = 40 + 400 + 10.
  EXPECT_EQ(*l.panel_origin(3), (std::pair<std::uint32_t, std::uint32_t>{610, 450}));
  EXPECT_EQ(*l.panel_origin(0), (std::pair<std::uint32_t, std::uint32_t>{0, 40}));
  // The argument is an index from 0, while the message speaks of a count, so index 4 is reported
  // as 5 panels.
  EXPECT_EQ(l.panel_origin(4).error().message(), "panel count 5 exceeds layout capacity 4");
  PanelGridLayout wide = l;
  wide.columns = 3;
  // One width fits in 32 bits, but three make 6,000,000,000, above the limit of 4,294,967,295.
  wide.panel_width = 2'000'000'000;
  EXPECT_EQ(wide.canvas_size().error().message(), "panel layout dimensions overflowed u32 canvas bounds");
  PanelGridLayout empty = l;
  // A grid without rows is refused with the same message as an overflow, not given a canvas of
  // margins alone.
  empty.rows = 0;
  EXPECT_EQ(empty.canvas_size().error().message(), "panel layout dimensions overflowed u32 canvas bounds");
  PanelGridLayout margins = l;
  // Here the cells fit and only adding the margin overflows: 4,294,967,000 + 1210 passes the limit
  // by 915.
  margins.margin_left = 4'294'967'000u;
  EXPECT_FALSE(margins.canvas_size().has_value());
}

TEST(Panels, ComposeFillsCellsInRowMajorOrder) {
  const PanelGridLayout l = two_by_two();
  const std::vector<PanelImage> images{solid(600, 400, {255, 0, 0, 255}), solid(600, 400, {0, 255, 0, 255}),
                                       solid(600, 400, {0, 0, 255, 128})};
  auto canvas = compose_panel_images(l, images);
  ASSERT_TRUE(canvas.has_value());
  EXPECT_EQ(canvas->width, 1210u);
  EXPECT_EQ(at(*canvas, 5, 5), (Rgba{9, 9, 9, 255}));  // top margin
  EXPECT_EQ(at(*canvas, 0, 40), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(*canvas, 605, 100), (Rgba{9, 9, 9, 255}));  // gap
  EXPECT_EQ(at(*canvas, 610, 40), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(at(*canvas, 0, 450), (Rgba{0, 0, 255, 128}));   // copied, not blended
  EXPECT_EQ(at(*canvas, 1209, 849), (Rgba{9, 9, 9, 255}));  // fourth cell stays background
  // The first image fits, so the error has to name the second, counted from 0 as panel 1.
  const std::vector<PanelImage> wrong{solid(600, 400, {}), solid(599, 400, {})};
  EXPECT_EQ(compose_panel_images(l, wrong).error().message(), "panel 1 had size 599x400, expected 600x400");
  const std::vector<PanelImage> five(5, solid(600, 400, {}));
  EXPECT_EQ(compose_panel_images(l, five).error().message(), "panel count 5 exceeds layout capacity 4");
}

TEST(Panels, RequestsAreCheckedBeforeRendering) {
  const PanelGridLayout l = two_by_two();
  std::atomic<std::size_t> renders = 0;  // the panels are drawn on several threads
  // Counts its calls and returns an image of the requested size, so a count of 0 proves that a
  // refusal came before any drawing.
  const PanelRenderer render =
      [&](const MapRenderRequest& r) -> std::expected<PanelImage, CorvaneRenderError> {
    ++renders;
    return solid(r.width, r.height, {1, 2, 3, 255});
  };
  MapRenderRequest small;
  small.width = 600;
  small.height = 400;
  const std::vector<MapRenderRequest> five(5, small);
  EXPECT_EQ(render_panel_grid(l, five, render).error().message(), "panel count 5 exceeds layout capacity 4");
  MapRenderRequest big = small;
  big.width = 1100;
  big.height = 850;
  const std::vector<MapRenderRequest> mismatch{big};
  EXPECT_EQ(render_panel_grid(l, mismatch, render).error().message(),
            "panel 0 had size 1100x850, expected 600x400");
  EXPECT_EQ(renders, 0u);
  const std::vector<MapRenderRequest> three(3, small);
  auto canvas = render_panel_grid(l, three, render);
  ASSERT_TRUE(canvas.has_value());
  EXPECT_EQ(renders, 3u);
  // This pixel lies in the fourth cell, which starts at (610, 450) and has no request.
  EXPECT_EQ(at(*canvas, 700, 500), (Rgba{9, 9, 9, 255}));
  // A render error is returned unchanged and stops the grid; of two, the first panel's.
  const PanelRenderer failing = [](const MapRenderRequest&) -> std::expected<PanelImage, CorvaneRenderError> {
    return std::unexpected(CorvaneRenderError(render_error::DegenerateProjectedGrid{}));
  };
  EXPECT_TRUE(render_panel_grid(l, three, failing).error().is<render_error::DegenerateProjectedGrid>());
  std::vector<MapRenderRequest> marked(4, small);
  // The title carries the panel's index, the only thing that tells these equal requests apart
  // inside the renderer.
  for (std::size_t i = 0; i < marked.size(); ++i) marked[i].title = std::to_string(i);
  // Panels 2 and 3 fail with different error types, so the result shows which was returned; it
  // must be panel 2's whichever thread finishes first.
  const PanelRenderer later_fail =
      [](const MapRenderRequest& r) -> std::expected<PanelImage, CorvaneRenderError> {
    if (r.title == "2") return std::unexpected(CorvaneRenderError(render_error::DegenerateProjectedGrid{}));
    if (r.title == "3") return std::unexpected(CorvaneRenderError(render_error::TooManyPanels{9, 4}));
    return solid(r.width, r.height, {1, 2, 3, 255});
  };
  EXPECT_TRUE(render_panel_grid(l, marked, later_fail).error().is<render_error::DegenerateProjectedGrid>());
  // A size checked wrong anywhere stops the grid before any panel is drawn.
  renders = 0;
  // Only the last request is wrong. Had sizes been checked panel by panel while drawing, the three
  // valid ones before it could already have been rendered.
  marked[3] = big;
  EXPECT_EQ(render_panel_grid(l, marked, render).error().message(),
            "panel 3 had size 1100x850, expected 600x400");
  EXPECT_EQ(renders, 0u);
}

}  // namespace
}  // namespace corvane_render::panels
