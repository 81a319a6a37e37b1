// Pixel rules of blend_pixel and the anti-aliased line, disc and ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "render/draw.hpp"
#include "render/rasterize.hpp"

namespace corvane_render {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Image {
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
  Image(std::uint32_t width, std::uint32_t height, Rgba fill = {0, 0, 0, 0})
      : w(width), h(height), px(4u * w * h) {
    for (std::size_t k = 0; k < px.size(); k += 4) {
      px[k] = fill.r;
      px[k + 1] = fill.g;
      px[k + 2] = fill.b;
      px[k + 3] = fill.a;
    }
  }
  CanvasRef ref() { return CanvasRef(px.data(), w, h); }
  Rgba at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t k = 4u * (y * w + x);
    return {px[k], px[k + 1], px[k + 2], px[k + 3]};
  }
};

TEST(BlendPixel, RoundingAndOpacity) {
  struct Case {
    Rgba old_px;
    double coverage;
    Rgba color;
    Rgba expected;
  };
  const Case cases[] = {
      // Full coverage of an opaque colour replaces the pixel outright.
      {{10, 20, 30, 40}, 1.0, {200, 100, 50, 255}, {200, 100, 50, 255}},
      // Coverage 0.5 at alpha 255: a = round(127.5) = 128, t = 128/255.
      {{0, 0, 0, 0}, 0.5, {255, 255, 255, 255}, {128, 128, 128, 255}},
      {{255, 0, 100, 255}, 0.5, {0, 255, 100, 255}, {127, 128, 100, 255}},
      // A translucent colour over a transparent pixel mixes with the old RGB and ends opaque.
      {{40, 40, 40, 0}, 1.0, {240, 40, 40, 128}, {140, 40, 40, 255}},
      // a rounds to 0: the pixel is left alone (alpha too).
      {{1, 2, 3, 4}, 0.001, {255, 255, 255, 255}, {1, 2, 3, 4}},
      {{1, 2, 3, 4}, 1.0, {255, 255, 255, 0}, {1, 2, 3, 4}},
      // Coverage beyond 1 is clamped through a.
      {{0, 0, 0, 0}, 7.0, {9, 8, 7, 255}, {9, 8, 7, 255}},
      {{0, 0, 0, 0}, std::numeric_limits<double>::infinity(), {9, 8, 7, 255}, {9, 8, 7, 255}},
      // Negative and NaN coverage lay nothing.
      {{1, 2, 3, 4}, -0.7, {255, 255, 255, 255}, {1, 2, 3, 4}},
      {{1, 2, 3, 4}, std::numeric_limits<double>::quiet_NaN(), {255, 255, 255, 255}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    Image img(1, 1, c.old_px);
    blend_pixel(img.ref(), 0, 0, c.coverage, c.color);
    EXPECT_EQ(img.at(0, 0), c.expected) << c.coverage;
  }
  Image img(2, 2, {5, 5, 5, 5});
  for (auto [i, j] : {std::pair{-1, 0}, {0, -1}, {2, 0}, {0, 2}}) {
    blend_pixel(img.ref(), i, j, 1.0, {255, 255, 255, 255});
  }
  EXPECT_EQ(img.px, Image(2, 2, {5, 5, 5, 5}).px);
}

// The channel mix is done in whole numbers: it must equal round(new t + old (1 - t)) with
// t = a / 255, computed in double precision, for every old value, new value and partial alpha.
TEST(BlendPixel, WholeNumberMixMatchesTheRoundedFormulaEverywhere) {
  Image img(1, 1);
  std::size_t wrong = 0;
  for (int a = 1; a < 255; ++a) {
    const double t = a / 255.0;
    for (int o = 0; o < 256; ++o) {
      for (int n = 0; n < 256; ++n) {
        img.px = {std::uint8_t(o), std::uint8_t(255 - o), std::uint8_t(o), 0};
        blend_pixel(img.ref(), 0, 0, 1.0,
                    {std::uint8_t(n), std::uint8_t(n), std::uint8_t(255 - n), std::uint8_t(a)});
        auto mix = [&](int old_value, int new_value) {
          return std::uint8_t(std::clamp(std::round(old_value * (1.0 - t) + new_value * t), 0.0, 255.0));
        };
        wrong += img.at(0, 0) != Rgba{mix(o, n), mix(255 - o, n), mix(o, 255 - n), 255};
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// A glyph's coverage laid at once against blend_pixel pixel by pixel: every coverage value under
// every colour alpha, over a background of assorted pixels, inside the canvas and hanging over each
// of its edges (and wholly off it).
TEST(BlendCoverage, MatchesBlendPixelForEveryCoverageAndAlpha) {
  std::mt19937 rng(7);
  std::vector<unsigned char> mask(256);
  for (int c = 0; c < 256; ++c) mask[std::size_t(c)] = static_cast<unsigned char>(c);
  std::shuffle(mask.begin(), mask.end(), rng);
  Image background(20, 18);
  for (auto& b : background.px) b = static_cast<std::uint8_t>(rng());
  const std::int64_t places[][2] = {{2, 1}, {-5, -3}, {9, 7}, {-16, 4}, {30, 2}, {3, -16}};
  for (int alpha = 0; alpha < 256; ++alpha) {
    const Rgba color{200, 17, static_cast<std::uint8_t>(255 - alpha), static_cast<std::uint8_t>(alpha)};
    for (const auto& at : places) {
      Image want = background, got = background;
      for (std::int64_t row = 0; row < 16; ++row)
        for (std::int64_t col = 0; col < 16; ++col)
          if (const unsigned char c = mask[std::size_t(row * 16 + col)]; c != 0)
            blend_pixel(want.ref(), at[0] + col, at[1] + row, static_cast<double>(c) / 255.0, color);
      blend_coverage(got.ref(), at[0], at[1], 16, 16, mask.data(), color);
      ASSERT_EQ(got.px, want.px) << "alpha " << alpha << " at " << at[0] << "," << at[1];
    }
  }
}

TEST(Lines, CapsuleCoverage) {
  const Rgba white{255, 255, 255, 255};
  // A width-1 horizontal line on a row boundary covers the two rows half each.
  Image img(12, 10);
  draw_line_aa_width(img.ref(), white, 1, 2.0, 5.0, 9.0, 5.0);
  EXPECT_EQ(img.at(5, 4), (Rgba{128, 128, 128, 255}));
  EXPECT_EQ(img.at(5, 5), (Rgba{128, 128, 128, 255}));
  EXPECT_EQ(img.at(5, 3).a, 0);
  EXPECT_EQ(img.at(5, 6).a, 0);
  // Round caps: the pixel centre 0.5 beyond the end point is covered to 0.5 too.
  // Centre (9.5, 4.5) lies sqrt(0.5) from the end point: coverage 1 - 0.7071, a = 75.
  EXPECT_EQ(img.at(9, 4), (Rgba{75, 75, 75, 255}));
  EXPECT_EQ(img.at(11, 5).a, 0);

  // Width 0 draws exactly like width 1.
  Image zero(12, 10), one(12, 10);
  draw_line_aa_width(zero.ref(), white, 0, 1.3, 2.7, 10.1, 7.9);
  draw_line_aa_width(one.ref(), white, 1, 1.3, 2.7, 10.1, 7.9);
  EXPECT_EQ(zero.px, one.px);

  // A wide line: centre row fully covered, edge at half + 0.5 from the centre line.
  Image wide(20, 20);
  draw_line_aa_width(wide.ref(), white, 4, 2.0, 10.5, 17.0, 10.5);
  EXPECT_EQ(wide.at(10, 10), white);
  EXPECT_EQ(wide.at(10, 11), white);
  EXPECT_EQ(wide.at(10, 12), (Rgba{128, 128, 128, 255}));  // radius 2.5, distance 2
  EXPECT_EQ(wide.at(10, 13).a, 0);
}

TEST(Lines, DotsGuardsAndClipping) {
  const Rgba red{255, 0, 0, 255};
  // Coincident end points draw a dot of the stroke radius around the first point.
  Image dot(9, 9);
  draw_line_aa_width(dot.ref(), red, 3, 4.5, 4.5, 4.5 + 1e-7, 4.5);
  EXPECT_EQ(dot.at(4, 4), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(dot.at(5, 5), (Rgba{149, 0, 0, 255}));  // radius 2, distance sqrt(2)
  EXPECT_EQ(dot.at(6, 4).a, 0);                     // distance 2
  Image none(9, 9);
  const std::vector<std::uint8_t> blank = none.px;
  draw_line_aa_width(none.ref(), red, 1, kNaN, 1, 5, 5);
  draw_line_aa_width(none.ref(), red, 1, 1, 1, 5, std::numeric_limits<double>::infinity());
  draw_line_aa_width(none.ref(), Rgba{255, 0, 0, 0}, 1, 1, 1, 5, 5);
  draw_line_aa_width(none.ref(), red, 1, -50, -50, -40, -45);
  draw_line_aa_width(none.ref(), red, 1, 1e12, 1e12, 2e12, 3e12);
  EXPECT_EQ(none.px, blank);
  // Partly off the canvas: clipped, not rejected.
  Image part(9, 9);
  draw_line_aa_width(part.ref(), red, 1, -100.0, 4.5, 4.5, 4.5);
  EXPECT_EQ(part.at(0, 4), red);
  EXPECT_EQ(part.at(4, 4), red);
  EXPECT_EQ(part.at(6, 4).a, 0);
}

TEST(Circles, DiscAndRing) {
  const Rgba blue{0, 0, 255, 255};
  Image disc(21, 21);
  draw_circle_fill_aa(disc.ref(), blue, 10.5, 10.5, 4.0);
  EXPECT_EQ(disc.at(10, 10), blue);
  EXPECT_EQ(disc.at(13, 10), blue);
  EXPECT_EQ(disc.at(14, 10), (Rgba{0, 0, 128, 255}));  // distance 4: coverage 4.5 - 4
  EXPECT_EQ(disc.at(15, 10), (Rgba{0, 0, 0, 0}));
  // Width-0 ring: peak coverage 0.5 on the circle.
  Image ring(21, 21);
  draw_circle_stroke_aa(ring.ref(), blue, 0, 10.5, 10.5, 4.0);
  EXPECT_EQ(ring.at(14, 10), (Rgba{0, 0, 128, 255}));
  EXPECT_EQ(ring.at(10, 10).a, 0);
  std::uint8_t peak = 0;
  for (std::size_t k = 2; k < ring.px.size(); k += 4) {
    peak = std::max(peak, ring.px[k]);
  }
  EXPECT_EQ(peak, 128);
  // Guards: radius 0, negative, NaN, NaN centre, transparent colour.
  Image none(21, 21);
  const auto blank = none.px;
  draw_circle_fill_aa(none.ref(), blue, 10, 10, 0.0);
  draw_circle_fill_aa(none.ref(), blue, 10, 10, -3.0);
  draw_circle_fill_aa(none.ref(), blue, 10, 10, kNaN);
  draw_circle_stroke_aa(none.ref(), blue, 2, kNaN, 10, 3.0);
  draw_circle_stroke_aa(none.ref(), Rgba{0, 0, 255, 0}, 2, 10, 10, 3.0);
  draw_circle_fill_aa(none.ref(), blue, -100, -100, 5.0);
  EXPECT_EQ(none.px, blank);
}

// The line and triangle scans test only the pixels near the segment's line or between the
// triangle's edges: they must cover exactly the pixels of a test of every pixel of the canvas by
// the same expressions, whatever the shape (long, short, steep, flat, slivers, points) and band.
TEST(Draw, NarrowedScansMatchWholeCanvasScans) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> at(-15.0, 95.0), step(-3.0, 3.0), far(-40.0, 40.0),
      hair(-1e-4, 1e-4);
  const std::uint32_t W = 80, H = 60;
  for (int k = 0; k < 3000; ++k) {
    const double x0 = at(rng), y0 = at(rng);
    double x1 = x0, y1 = y0;
    switch (k % 5) {
      case 0:
        x1 += far(rng), y1 += far(rng);
        break;
      case 1:
        x1 += step(rng), y1 += step(rng);
        break;
      case 2:
        x1 += far(rng), y1 += hair(rng);
        break;
      case 3:
        x1 += hair(rng), y1 += far(rng);
        break;
      default:
        break;
    }
    const std::uint32_t width = std::uint32_t(k % 4);
    const Rgba color{20, 40, 200, std::uint8_t(k % 3 == 0 ? 255 : 140)};
    const std::int64_t lo = k % 7 == 0 ? 20 : 0,
                       hi = k % 7 == 0 ? 40 : std::numeric_limits<std::int64_t>::max();
    std::vector<std::uint8_t> got(std::size_t(W) * H * 4, 90), want = got;
    draw_line_aa_width_rows(CanvasRef(got.data(), W, H), color, width, x0, y0, x1, y1, lo, hi);
    const double radius = (width == 0 ? 1.0 : double(width)) / 2.0 + 0.5;
    const double dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
    for (std::int64_t j = std::max<std::int64_t>(lo, 0); j <= std::min<std::int64_t>(hi, H - 1); ++j) {
      for (std::int64_t i = 0; i < W; ++i) {
        const double px = double(i) + 0.5, py = double(j) + 0.5;
        double d2 = (px - x0) * (px - x0) + (py - y0) * (py - y0);
        if (len2 > 1e-12) {
          const double t = std::clamp(((px - x0) * dx + (py - y0) * dy) / len2, 0.0, 1.0);
          const double ex = px - (x0 + t * dx), ey = py - (y0 + t * dy);
          d2 = ex * ex + ey * ey;
        }
        const double cov = std::clamp(radius - std::sqrt(d2), 0.0, 1.0);
        if (cov > 0.0) blend_pixel(CanvasRef(want.data(), W, H), i, j, cov, color);
      }
    }
    ASSERT_EQ(got, want) << "segment " << k << ": " << x0 << "," << y0 << " to " << x1 << "," << y1;

    const TriangleVertex a{x0, y0}, b{x1, y1};
    TriangleVertex c{at(rng), at(rng)};
    if (k % 4 == 1) c = TriangleVertex{(x0 + x1) / 2 + hair(rng), (y0 + y1) / 2 + hair(rng)};  // a sliver
    const RgbaImage image(W, H);
    std::vector<std::array<double, 5>> scanned, every;
    raster_detail::scan_rows(image, a, b, c, lo, hi,
                             [&](std::uint32_t px, std::uint32_t py, double w0, double w1, double w2) {
                               scanned.push_back({double(px), double(py), w0, w1, w2});
                             });
    const double d = (c.x - a.x) * (b.y - a.y) - (b.x - a.x) * (c.y - a.y);
    raster_detail::Box box;
    if (std::fabs(d) >= 1e-9 && raster_detail::bounding_box(image, a, b, c, box)) {
      for (std::int64_t py = std::max(box.y0, lo); py <= std::min(box.y1, hi); ++py) {
        for (std::int64_t px = 0; px < W; ++px) {
          const double cx = double(px) + 0.5, cy = double(py) + 0.5, inv = 1.0 / d;
          const double w2 = ((cx - a.x) * (b.y - a.y) - (cy - a.y) * (b.x - a.x)) * inv;
          const double w0 = ((cx - b.x) * (c.y - b.y) - (cy - b.y) * (c.x - b.x)) * inv;
          const double w1 = ((cx - c.x) * (a.y - c.y) - (cy - c.y) * (a.x - c.x)) * inv;
          if (w0 >= -1e-6 && w1 >= -1e-6 && w2 >= -1e-6)
            every.push_back({double(px), double(py), w0, w1, w2});
        }
      }
    }
    ASSERT_EQ(scanned, every) << "triangle " << k;
  }
}

}  // namespace
}  // namespace corvane_render
