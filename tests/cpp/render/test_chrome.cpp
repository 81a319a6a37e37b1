// Title block, colour bar, tick lists and text shortening of the chrome pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "render/chrome.hpp"
#include "render/colormap.hpp"
#include "render/no_data.hpp"
#include "render/weather.hpp"
#include "render/text.hpp"

namespace corvane_render::chrome {
namespace {

struct Image {
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
  Image(std::uint32_t width, std::uint32_t height) : w(width), h(height), px(4u * w * h, 255) {}
  CanvasRef ref() { return CanvasRef(px.data(), w, h); }
  Rgba at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t k = 4u * (y * w + x);
    return {px[k], px[k + 1], px[k + 2], px[k + 3]};
  }
  // Columns [x0, x1) holding non-white pixels in rows [y0, y1).
  std::pair<int, int> ink_columns(std::uint32_t y0, std::uint32_t y1) const {
    int lo = int(w), hi = -1;
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        if (at(x, y).r != 255 || at(x, y).g != 255 || at(x, y).b != 255) {
          lo = std::min(lo, int(x));
          hi = std::max(hi, int(x) + 1);
        }
      }
    }
    return {lo, hi};
  }
};

TEST(Chrome, TickLists) {
  struct Case {
    double first, last;
    std::optional<double> step;
    std::vector<double> ticks;
  };
  const Case cases[] = {
      {0, 30, std::nullopt, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}},
      {0, 30, 10.0, {0, 10, 20, 30}},
      {0, 1, 0.25, {0, 0.25, 0.5, 0.75, 1}},
      {5, 5, std::nullopt, {5}},
      {-3, 97, std::nullopt, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
      // A step that is zero, negative or not a number ends: it is treated as absent.
      {0, 30, 0.0, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}},
      {0, 30, -5.0, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}},
      {0,
       30,
       std::numeric_limits<double>::quiet_NaN(),
       {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}},
  };
  for (const Case& c : cases) {
    const auto ticks = colorbar_ticks(c.first, c.last, c.step);
    ASSERT_EQ(ticks.size(), c.ticks.size()) << c.first << ".." << c.last;
    for (std::size_t k = 0; k < ticks.size(); ++k) {
      EXPECT_NEAR(ticks[k], c.ticks[k], 1e-9);
    }
  }
  std::vector<std::string> labels;
  for (double t : colorbar_ticks(0, 1, 0.25)) {
    labels.push_back(text::format_tick(t));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"0", "0.2", "0.5", "0.8", "1"}));
  EXPECT_LE(colorbar_ticks(0, 1, 1e-12).size(), 10000u);
  EXPECT_TRUE(colorbar_ticks(std::nan(""), 1, std::nullopt).empty());
}

TEST(Chrome, SmoothColourAndEllipsis) {
  const std::vector<double> levels{0, 10};
  const std::vector<Rgba> colors{{255, 0, 0, 255}, {0, 0, 255, 255}};
  EXPECT_EQ(smooth_color_at_rel(levels, colors, 0.5), (Rgba{128, 0, 128, 255}));
  EXPECT_EQ(smooth_color_at_rel(levels, colors, -3), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(smooth_color_at_rel(levels, colors, 7), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(smooth_color_at_rel(std::vector<double>{5, 5}, colors, 0.5), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(smooth_color_at_rel(levels, std::vector<Rgba>{{1, 2, 3, 4}}, 0.3), (Rgba{1, 2, 3, 4}));

  const std::string title = "Surface-based CAPE and 0-6 km bulk shear, HRRR valid Tuesday afternoon";
  EXPECT_EQ(ellipsize_text_to_width("short", 500, 3, true), "short");
  const std::string cut = ellipsize_text_to_width(title, 200, 3, true);
  EXPECT_TRUE(cut.ends_with("..."));
  EXPECT_TRUE(title.starts_with(cut.substr(0, cut.size() - 3)));
  EXPECT_LE(text::measure_text(cut, 3, true, 1.0f), 200u);
  EXPECT_EQ(ellipsize_text_to_width(title, 5, 3, true), "...");
}

ChromeLayout bar_layout() {
  ChromeLayout l;
  l.map_x = 20;
  l.map_y = 60;
  l.map_w = 560;
  l.map_h = 300;
  l.colorbar_x = 100;
  l.colorbar_y = 400;
  l.colorbar_w = 400;
  l.colorbar_h = 12;
  l.title_y = 10;
  l.subtitle_y = 36;
  l.title_size = 2;
  l.text_band = 20;
  return l;
}

TEST(Chrome, SteppedColourBarSeparatorsTicksAndLabels) {
  const std::vector<double> levels{0, 10, 20};
  const Rgba a{200, 0, 0, 255}, b{0, 0, 200, 255};
  const std::vector<Rgba> colors{a, b};
  ChromeInputs in;
  in.levels = levels;
  in.colors = colors;
  in.presentation.colorbar_outline_color = Rgba{0, 0, 0, 255};
  in.presentation.colorbar_separator_color = Rgba{255, 255, 255, 128};
  in.presentation.colorbar_tick_color = Rgba{1, 1, 1, 255};
  Image img(600, 440);
  draw_chrome_and_colorbar(img.ref(), in, bar_layout());
  EXPECT_EQ(img.at(150, 405), a);
  EXPECT_EQ(img.at(450, 405), b);
  EXPECT_EQ(img.at(100, 405), (Rgba{0, 0, 0, 255}));  // outline
  EXPECT_EQ(img.at(300, 400), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(img.at(300, 405), (Rgba{128, 128, 228, 255}));  // separator at the middle level, over b
  EXPECT_EQ(img.at(100, 397), (Rgba{1, 1, 1, 255}));        // tick marks above the bar
  EXPECT_EQ(img.at(300, 399), (Rgba{1, 1, 1, 255}));
  const auto [lo, hi] = img.ink_columns(380, 396);  // labels in the text band above the bar
  EXPECT_GE(lo, 100);
  EXPECT_LE(hi, 500);
  EXPECT_GT(hi - lo, 300);

  // Equal first and last levels: a transparent, outlined bar without ticks or labels.
  const std::vector<double> flat{5, 5};
  in.levels = flat;
  Image flat_img(600, 440);
  draw_chrome_and_colorbar(flat_img.ref(), in, bar_layout());
  EXPECT_EQ(flat_img.at(150, 405), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(flat_img.at(150, 400), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(flat_img.ink_columns(380, 398).second, -1);
  // A single level draws nothing at all; so does show_colorbar off.
  const std::vector<double> one{5};
  in.levels = one;
  Image none(600, 440);
  draw_chrome_and_colorbar(none.ref(), in, bar_layout());
  EXPECT_EQ(none.px, Image(600, 440).px);
  // Rectangles reaching far beyond the canvas are clipped, not walked.
  ChromeLayout huge = bar_layout();
  huge.colorbar_x = -1'000'000'000'000'000;
  huge.colorbar_w = 2'000'000'000'000'000;
  huge.map_x = -1'000'000'000'000'000;
  huge.map_w = 2'000'000'000'000'000;
  in.levels = levels;
  in.presentation.data_outline = true;
  Image clipped(600, 440);
  draw_chrome_and_colorbar(clipped.ref(), in, huge);
  EXPECT_EQ(clipped.at(300, 405), b);  // just past the middle of the huge bar
  in.presentation.data_outline = false;
  // A bar whose top lies within 4 px of the canvas top gets no tick marks.
  in.levels = levels;
  ChromeLayout top = bar_layout();
  top.colorbar_y = 3;
  Image near_top(600, 440);
  draw_chrome_and_colorbar(near_top.ref(), in, top);
  EXPECT_EQ(near_top.at(300, 0), (Rgba{255, 255, 255, 255}));
}

TEST(Chrome, VerticalBarHighValuesOnTop) {
  const std::vector<double> levels{0, 10, 20};
  const Rgba a{200, 0, 0, 255}, b{0, 0, 200, 255};
  const std::vector<Rgba> colors{a, b};
  ChromeInputs in;
  in.levels = levels;
  in.colors = colors;
  in.presentation.colorbar_right = true;
  ChromeLayout l = bar_layout();
  l.colorbar_x = 590;
  l.colorbar_y = 60;
  l.colorbar_w = 16;
  l.colorbar_h = 300;
  Image img(700, 440);
  draw_chrome_and_colorbar(img.ref(), in, l);
  EXPECT_EQ(img.at(598, 100), b);
  EXPECT_EQ(img.at(598, 300), a);
  const auto [lo, hi] = img.ink_columns(60, 360);
  EXPECT_GT(hi, 606 + 12);  // labels right of the bar
}

// A map showing the no-data hatch gives the far end of its bar to a swatch of it with a label: the
// bottom of an upright bar (the label in two lines in the narrow column of tick labels), the right end
// of a lying one (the label in the row of tick labels). A map without it keeps its bar whole; so does
// a bar too short to spare the room.
TEST(Chrome, NoDataSwatchAtTheBarsFarEnd) {
  const std::vector<double> levels{0, 10, 20};
  const Rgba a{200, 0, 0, 255}, b{0, 0, 200, 255};
  const std::vector<Rgba> colors{a, b};
  const auto hatched = [](const Image& img, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
    std::size_t ground = 0, line = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) ground += img.at(x, y) == kNoDataGround, line += img.at(x, y) == kNoDataLine;
    return ground > 0 && line > 0;
  };
  struct Case {
    bool upright, no_data;
    std::int64_t length;
    bool swatch;
  };
  for (const Case c : {Case{true, true, 300, true}, Case{true, false, 300, false}, Case{true, true, 40, false},
                       Case{false, true, 400, true}, Case{false, false, 400, false}, Case{false, true, 60, false}}) {
    ChromeInputs in;
    in.levels = levels;
    in.colors = colors;
    in.no_data_legend = c.no_data;
    in.presentation.colorbar_right = c.upright;
    ChromeLayout l = bar_layout();
    if (c.upright) {
      l.colorbar_x = 590, l.colorbar_y = 60, l.colorbar_w = 16, l.colorbar_h = c.length;
    } else {
      l.colorbar_w = c.length;
    }
    Image img(700, 440);
    draw_chrome_and_colorbar(img.ref(), in, l);
    const std::uint32_t end_x = std::uint32_t(l.colorbar_x + l.colorbar_w), end_y = std::uint32_t(l.colorbar_y + l.colorbar_h);
    if (c.upright) {
      // The swatch at the bottom, the bar's low colour above it; the top keeps its high colour.
      EXPECT_EQ(hatched(img, 590, 606, end_y - 12, end_y), c.swatch) << c.length;
      EXPECT_EQ(img.at(598, 62), b);
      if (c.swatch) {
        EXPECT_EQ(img.at(598, end_y - 50), a);
        const auto [lo, hi] = img.ink_columns(end_y - 30, end_y);
        EXPECT_GT(hi, 606 + 12);  // the label right of the swatch
      }
    } else {
      EXPECT_EQ(hatched(img, end_x - 20, end_x, 401, 411), c.swatch) << c.length;
      EXPECT_EQ(img.at(102, 405), a);
      if (c.swatch) {
        EXPECT_EQ(img.at(end_x - 120, 405), b);
      }
    }
    if (!c.swatch) {
      EXPECT_FALSE(hatched(img, 0, 700, 0, 440)) << c.length;
    }
  }
}

// The bar of a map under the default style (fill levels and palette densified sixteen-fold) shows
// every colour the map paints: each bin of the fill, the top ones included, and the over colour of
// values beyond the last level in a band of its own at the top, carved from the bar. Under the
// baseline options the bulk-shear scale's over colour is the top band's own colour no more, so it
// gets the band too; a scale whose over colour is its top bin's draws exactly as before.
TEST(Chrome, SteppedBarShowsEveryColourTheMapPaints) {
  const DiscreteColorScale shear = derived_scale_preset_scale(DerivedScalePreset::BulkShear);
  const ColormapBuildOptions default_style{16, 5, 16, 1, kUnlimited, false};
  struct Case {
    ColormapBuildOptions options;
    bool vertical;
  };
  for (const Case& c : {Case{default_style, true}, Case{default_style, false},
                        Case{ColormapBuildOptions::no_densify(), true}}) {
    const LeveledColormap map = LeveledColormap::from_palette_with_options(
        shear.colors, shear.levels, shear.extend, std::nullopt, c.options);
    ASSERT_TRUE(map.over_color);
    ChromeInputs in;
    in.levels = map.levels;
    in.colors = map.colors;
    in.colorbar_levels = map.colorbar_levels;
    in.colorbar_colors = map.colorbar_colors;
    in.under_color = map.under_color;
    in.over_color = map.over_color;
    in.presentation.colorbar_right = c.vertical;
    in.presentation.colorbar_tick_color = Rgba{1, 1, 1, 255};
    ChromeLayout l = bar_layout();
    if (c.vertical) {
      l.colorbar_x = 590, l.colorbar_y = 40, l.colorbar_w = 16, l.colorbar_h = 960;
    } else {
      l.colorbar_x = 20, l.colorbar_y = 1000, l.colorbar_w = 960, l.colorbar_h = 12;
    }
    Image img(1000, 1040);
    draw_chrome_and_colorbar(img.ref(), in, l);
    // The colours along the bar's middle line, from the low end to the high end.
    std::vector<Rgba> along;
    for (int k = 1; k + 1 < 960; ++k) along.push_back(c.vertical ? img.at(598, 40 + 959 - k) : img.at(20 + k, 1006));
    for (const Rgba& bin : map.colors)
      EXPECT_NE(std::find(along.begin(), along.end(), bin), along.end()) << c.vertical;
    // The high end: the over colour, then the outline, then the top bin.
    const int cap = c.vertical ? 16 : 12;
    EXPECT_EQ(along[along.size() - 2], *map.over_color);
    EXPECT_EQ(along[along.size() - cap], (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(along[along.size() - cap - 1], map.colors.back());
    EXPECT_NE(map.colors.back(), *map.over_color);
    for (const Rgba& seen : along) {
      const bool known = seen == *map.over_color || seen == Rgba{0, 0, 0, 255} ||
                         std::find(map.colors.begin(), map.colors.end(), seen) != map.colors.end();
      EXPECT_TRUE(known) << int(seen.r) << "," << int(seen.g) << "," << int(seen.b);
    }
    // The ticks run over the rest of the bar: 0 at its low end, 60 at the band's edge.
    if (c.vertical) {
      EXPECT_EQ(img.at(606, 40 + 960), (Rgba{1, 1, 1, 255}));
      EXPECT_EQ(img.at(606, 40 + cap), (Rgba{1, 1, 1, 255}));
    } else {
      EXPECT_EQ(img.at(20, 998), (Rgba{1, 1, 1, 255}));
      EXPECT_EQ(img.at(20 + 960 - cap, 998), (Rgba{1, 1, 1, 255}));
    }
  }

  // Over colour equal to the top bin's colour (CAPE: as many colours as bins): no band, and the bar
  // is the bar drawn without an over colour.
  const DiscreteColorScale cape = weather_preset_scale(WeatherPreset::Cape);
  const LeveledColormap map = LeveledColormap::from_palette_with_options(cape.colors, cape.levels, cape.extend,
                                                                         std::nullopt, default_style);
  ASSERT_TRUE(map.over_color);
  EXPECT_EQ(map.colors.back(), *map.over_color);
  ChromeInputs in;
  in.levels = map.levels;
  in.colors = map.colors;
  in.colorbar_levels = map.colorbar_levels;
  in.colorbar_colors = map.colorbar_colors;
  in.presentation.colorbar_right = true;
  ChromeLayout l = bar_layout();
  l.colorbar_x = 590, l.colorbar_y = 40, l.colorbar_w = 16, l.colorbar_h = 300;
  Image without(700, 400), with(700, 400);
  draw_chrome_and_colorbar(without.ref(), in, l);
  in.over_color = map.over_color;
  in.under_color = map.colors.front();
  draw_chrome_and_colorbar(with.ref(), in, l);
  EXPECT_EQ(with.px, without.px);
}

TEST(Chrome, TitleBlocksByStyleFamily) {
  ChromeInputs in;
  in.show_colorbar = false;
  in.subtitle_left = std::string(60, 'L');
  in.subtitle_center = std::string("   ");
  in.subtitle_right = std::string(60, 'R');
  const ChromeLayout l = bar_layout();  // W = 560, step 2
  // Operational styles: each side subtitle gets half of W - 18 * step.
  in.presentation.plot_style = 6;
  Image op(600, 440);
  draw_chrome_and_colorbar(op.ref(), in, l);
  const auto [lo, hi] = op.ink_columns(36, 56);
  EXPECT_GE(lo, 20);
  EXPECT_LE(hi, 580);
  const std::string left_cut = ellipsize_text_to_width(*in.subtitle_left, (560 - 36) / 2, 2, false);
  EXPECT_TRUE(left_cut.ends_with("..."));
  // Baseline styles: one right-aligned line "left | right".
  in.presentation.plot_style = 1;
  in.subtitle_left = "GFS";
  in.subtitle_right = "f024";
  Image base(600, 440);
  draw_chrome_and_colorbar(base.ref(), in, l);
  const auto [blo, bhi] = base.ink_columns(36, 56);
  const int line_w = int(text::measure_text("GFS | f024", 2, false, 1.0f));
  EXPECT_EQ(blo, 580 - line_w);
  EXPECT_LE(bhi, 580);
  // An over-wide title never runs past the block.
  in.title = std::string(200, 'W');
  Image wide(700, 440);
  draw_chrome_and_colorbar(wide.ref(), in, l);
  EXPECT_LE(wide.ink_columns(10, 30).second, 580);
}

}  // namespace
}  // namespace corvane_render::chrome
