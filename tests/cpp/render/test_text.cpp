// Font lookup, metrics, layout against ink, the bitmap fallback and number labels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include "corvane_test/files.hpp"
#include "render/text.hpp"

namespace corvane_render::text {
namespace {

const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Image {
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
  Image(std::uint32_t width, std::uint32_t height) : w(width), h(height), px(4u * w * h, 0) {}
  CanvasRef ref() { return CanvasRef(px.data(), w, h); }
  std::uint8_t alpha(std::uint32_t x, std::uint32_t y) const { return px[4u * (y * w + x) + 3]; }
  std::uint8_t red(std::uint32_t x, std::uint32_t y) const { return px[4u * (y * w + x)]; }
  // Inked box [x0, x1) x [y0, y1) of pixels whose red channel reaches `threshold`.
  std::array<int, 4> ink(std::uint8_t threshold = 1) const {
    std::array<int, 4> box{int(w), int(h), -1, -1};
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        if (red(x, y) >= threshold) {
          box = {std::min(box[0], int(x)), std::min(box[1], int(y)), std::max(box[2], int(x) + 1),
                 std::max(box[3], int(y) + 1)};
        }
      }
    }
    return box;
  }
};


TEST(Fonts, CarriedFacesAndMetrics) {
  const Fonts& f = fonts();
  ASSERT_TRUE(f.regular.has_value());
  ASSERT_TRUE(f.bold.has_value());
  EXPECT_EQ(f.regular->source, "carried regular");
  EXPECT_EQ(f.bold->source, "carried bold");
  EXPECT_EQ(carried_font_bytes(false).size(), 431196u);
  EXPECT_EQ(carried_font_bytes(true).size(), 425904u);
  for (const FontFace* face : {&*f.regular, &*f.bold}) {
    EXPECT_EQ(face->units_per_em, 1000);
    EXPECT_EQ(face->ascender, 1000);
    EXPECT_EQ(face->descender, -326);
    EXPECT_EQ(face->line_gap, 0);
    EXPECT_FALSE(face->has_kerning);
    EXPECT_EQ(face->owned, nullptr);  // used in place
  }
}

TEST(Fonts, LookupOrder) {
  ASSERT_TRUE(std::filesystem::exists(kDejaVu)) << "fonts-dejavu-core provides the second face";
  // A folder of its own: a fixed name in the shared temporary folder is met by other runs at once.
  const corvane_test::TempDir temp;
  const std::filesystem::path dir = temp / "fonts";
  std::filesystem::create_directories(dir);
  // A damaged font: the head of a real one.
  const auto damaged = dir / "damaged.ttf";
  {
    std::ofstream out(damaged, std::ios::binary);
    const auto bytes = carried_font_bytes(false);
    out.write(reinterpret_cast<const char*>(bytes.data()), 300);
  }
  struct Case {
    const char* corvane;  // nullptr: unset
    const char* wrf;
    std::string expected_source;
  };
  const std::string dejavu = kDejaVu;
  const Case cases[] = {
      {nullptr, nullptr, "carried regular"},
      {kDejaVu, nullptr, dejavu},
      {nullptr, kDejaVu, dejavu},
      // An empty or failing first variable goes on to the carried font; the second is not read.
      {"", kDejaVu, "carried regular"},
      {"/no/such/font.ttf", kDejaVu, "carried regular"},
      {damaged.c_str(), kDejaVu, "carried regular"},
  };
  for (const Case& c : cases) {
    const corvane_core::SettingLookup lookup = [&](const char* name) -> std::optional<std::string> {
      const std::string_view n(name);
      const char* v = n == "CORVANE_RENDER_FONT_REGULAR" ? c.corvane : n == "WRF_RENDER_FONT_REGULAR" ? c.wrf : nullptr;
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto face = load_font(false, FontSettings::from(lookup));
    ASSERT_TRUE(face.has_value());
    EXPECT_EQ(face->source, c.expected_source) << (c.corvane ? c.corvane : "(unset)");
  }
  EXPECT_FALSE(load_font_from_path(damaged).has_value());
  EXPECT_FALSE(load_font_from_path(dir).has_value());
  FontSettings bold_dejavu;
  bold_dejavu.bold_file = kDejaVu;
  EXPECT_EQ(load_font(true, bold_dejavu)->source, dejavu);
  // Fonts are kept per settings: the same settings share one set, other settings get their own.
  const Fonts& with_dejavu = fonts_for(bold_dejavu);
  EXPECT_EQ(&with_dejavu, &fonts_for(bold_dejavu));
  EXPECT_EQ(with_dejavu.bold->source, dejavu);
  EXPECT_EQ(with_dejavu.regular->source, "carried regular");
  EXPECT_EQ(fonts_for(FontSettings{}).bold->source, "carried bold");
}

TEST(Text, PixelSizesAndLineHeights) {
  struct Case {
    std::uint32_t step;
    bool bold;
    float scale;
    float px;
    std::uint32_t height;
  };
  const Case cases[] = {
      {1, false, 1.0f, 12, 12},
      {1, true, 1.0f, 15, 16},
      {2, false, 1.0f, 16, 16},
      {2, true, 1.0f, 19, 19},
      {9, false, 1.0f, 44, 45},
      {3, false, 1.0f, 20, 20},
      {1, false, 5.0f, 24, 24},
      {1, false, 0.1f, 7.8f, 8},
      // Step 0 is kept by line_height: 8 px regular, 11 px bold.
      {0, false, 1.0f, 8, 8},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(pixel_size(c.step, c.bold, c.scale), c.px) << c.step << " " << c.bold << " " << c.scale;
    EXPECT_EQ(line_height(c.step, c.bold, c.scale), c.height) << c.step << " " << c.bold << " " << c.scale;
  }
}

TEST(Text, MeasureMatchesInkAndBaseline) {
  const Rgba black{255, 255, 255, 255};  // drawn white on black so that red is the ink
  for (const char* s : {"Hello", "500 hPa Height", "W", "-12.5",
                        "Temp (\xC2\xB0"
                        "F)"}) {
    for (bool bold : {false, true}) {
      Image img(400, 60);
      draw_text_inner(img.ref(), s, 10, 10, black, 1.0f, 3, bold);
      const auto box = img.ink();
      const std::uint32_t width = measure_text(s, 3, bold, 1.0f);
      // The measured width is the right edge of the last glyph's pixel box: the ink ends inside it.
      EXPECT_LE(box[2], 10 + static_cast<int>(width)) << s;
      EXPECT_GE(box[2], 10 + static_cast<int>(width) - 2) << s;
      EXPECT_GE(box[0], 10) << s;
    }
  }
  EXPECT_EQ(measure_text("", 1, false, 1.0f), 0u);
  EXPECT_EQ(measure_text("ab   ", 1, false, 1.0f), measure_text("ab", 1, false, 1.0f));
  EXPECT_GT(measure_text("   ", 1, false, 1.0f), 0u);
  EXPECT_EQ(measure_text("abc", 0, false, 1.0f), measure_text("abc", 1, false, 1.0f));
  EXPECT_EQ(measure_text("abc", 1, false, 9.0f), measure_text("abc", 1, false, 2.0f));
  // Baseline of a step-1 regular line is 12 * 1000 / 1326 = 9.05 px below y: "H" sits on it.
  Image img(40, 30);
  draw_text_inner(img.ref(), "H", 5, 10, black, 1.0f, 1, false);
  const auto strong = img.ink(128);
  EXPECT_EQ(strong[3], 10 + 9);
  // Bold with only a regular face: the regular face at the bold size (15 px = regular at scale 1.25).
  Fonts regular_only;
  regular_only.regular = fonts().regular;
  EXPECT_EQ(measure_text_with(regular_only, "Bold 123", 1, true, 1.0f),
            measure_text_with(regular_only, "Bold 123", 1, false, 1.25f));
  EXPECT_EQ(line_height_with(regular_only, 1, true, 1.0f), 16u);
}

TEST(Text, TranslucentTextBlendsAndClipsAtTheEdges) {
  Image img(30, 20);
  draw_text_inner(img.ref(), "MMMMMMMM", -7, -4, Rgba{255, 0, 0, 128}, 1.0f, 2, false);
  bool any = false;
  for (std::uint32_t y = 0; y < img.h; ++y) {
    for (std::uint32_t x = 0; x < img.w; ++x) {
      if (img.alpha(x, y) != 0) {
        any = true;
        EXPECT_EQ(img.alpha(x, y), 255);
        EXPECT_LE(img.red(x, y), 128);
      }
    }
  }
  EXPECT_TRUE(any);
}

// A thread keeps the glyphs it rasterised: texts drawn again, at other sub-pixel positions, sizes
// and weights, must come out as a thread that never drew before draws them.
TEST(Text, RepeatedTextsDrawAsOnAFreshThread) {
  struct Case {
    const char* text;
    std::int32_t x, y;
    std::uint32_t step;
    bool bold;
    float scale;
  };
  const Case cases[] = {
      {"Init 03/22 00Z | F000", 3, 4, 1, false, 0.9f}, {"Init 03/22 00Z | F000", 3, 4, 1, false, 0.9f},
      {"Init 03/22 00Z | F000", 4, 9, 1, false, 0.9f}, {"Init 03/22 00Z | F000", 3, 4, 1, false, 1.0f},
      {"Init 03/22 00Z | F000", 3, 4, 2, true, 0.9f},  {"1004 1008 1012", -5, 20, 1, true, 1.7f},
      {"Sioux Falls, SD", 60, 2, 1, false, 0.93f},     {"Sioux Falls, SD", 61, 3, 1, false, 0.93f}};
  auto draw_all = [&] {
    std::vector<std::vector<std::uint8_t>> out;
    for (const Case& c : cases) {
      Image img(220, 48);
      draw_text_inner(img.ref(), c.text, c.x, c.y, Rgba{20, 30, 40, 255}, c.scale, c.step, c.bold);
      out.push_back(img.px);
    }
    return out;
  };
  // Each case alone on a fresh thread, then all of them in a row on another one.
  std::vector<std::vector<std::uint8_t>> fresh;
  for (const Case& c : cases) {
    std::thread([&] {
      Image img(220, 48);
      draw_text_inner(img.ref(), c.text, c.x, c.y, Rgba{20, 30, 40, 255}, c.scale, c.step, c.bold);
      fresh.push_back(img.px);
    }).join();
  }
  std::vector<std::vector<std::uint8_t>> repeated;
  std::thread([&] {
    draw_all();
    repeated = draw_all();
  }).join();
  ASSERT_EQ(repeated.size(), fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    EXPECT_EQ(repeated[i], fresh[i]) << "case " << i;
    EXPECT_NE(std::count(fresh[i].begin(), fresh[i].end(), 0), std::ptrdiff_t(fresh[i].size()))
        << "case " << i;
  }
}

TEST(Text, BitmapFallback) {
  const Fonts none;
  const Rgba ink{10, 20, 30, 200};
  EXPECT_EQ(measure_text_with(none, "abc", 1, false, 1.0f), 24u);
  EXPECT_EQ(line_height_with(none, 1, false, 1.0f), 12u);
  EXPECT_EQ(line_height_with(none, 2, false, 1.0f), 16u);
  EXPECT_EQ(measure_text_with(none, "abc", 2, false, 1.0f), 48u);
  EXPECT_EQ(measure_text_with(none,
                              "\xC2\xB0"
                              "a",
                              1, false, 1.0f),
            16u);

  // 'a' row 2 is 0x1E: columns 1-4 set. At step 2 (k = 2) each bit is a 2x2 block of the colour itself.
  Image img(60, 30);
  draw_text_inner_with(none, img.ref(),
                       "\xC2\xB0"
                       "a",
                       3, 4, ink, 1.0f, 2, false);
  const std::uint32_t cell = 3 + 16;  // the degree sign draws nothing in the first cell
  for (std::uint32_t x = 0; x < cell; ++x) {
    for (std::uint32_t y = 0; y < img.h; ++y) {
      ASSERT_EQ(img.alpha(x, y), 0) << x << "," << y;
    }
  }
  for (std::uint32_t col = 0; col < 8; ++col) {
    const bool set = col >= 1 && col <= 4;
    for (std::uint32_t d = 0; d < 4; ++d) {
      const std::uint32_t x = cell + 2 * col + d % 2;
      const std::uint32_t y = 4 + 2 * 2 + d / 2;
      EXPECT_EQ(img.alpha(x, y), set ? 200 : 0) << col;
    }
  }
  EXPECT_EQ(img.red(cell + 2, 8), 10);
  // Drawing partly off the canvas is clipped.
  draw_text_inner_with(none, img.ref(), "WWWWWWWWWW", -20, 25, ink, 1.0f, 1, false);
}

// A label's halo at once against the text drawn at each offset in turn, on a background of
// assorted pixels (so the order of the blends on a pixel shows): both faces and the bitmap font, an
// opaque halo and a translucent one, radii 1 to 3, and labels hanging over the canvas's edges.
TEST(Text, HaloEqualsTheTextDrawnAtEachOffset) {
  const Fonts none;
  struct Case {
    const Fonts* fonts;
    const char* text;
    std::int32_t x, y, radius;
    Rgba color;
    float scale;
    std::uint32_t step;
    bool bold;
  };
  const Case cases[] = {
      {&fonts(), "Tulsa", 10, 8, 1, {255, 255, 255, 255}, 1.0f, 1, false},
      {&fonts(), "Wichita Falls", -9, 3, 2, {255, 255, 255, 230}, 1.37f, 2, true},
      {&fonts(), "AVAV 1013", 40, -6, 3, {12, 40, 200, 161}, 0.8f, 3, false},
      {&fonts(), "L", 60, 24, 2, {255, 255, 255, 230}, 1.0f, 2, true},
      {&none, "Enid", 5, 5, 2, {255, 255, 255, 230}, 1.0f, 1, false},
  };
  std::uint32_t seed = 99;
  Image background(72, 36);
  for (auto& b : background.px) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  for (const Case& c : cases) {
    Image want = background, got = background;
    for (std::int32_t dy = -c.radius; dy <= c.radius; ++dy)
      for (std::int32_t dx = -c.radius; dx <= c.radius; ++dx)
        if (dx != 0 || dy != 0)
          draw_text_inner_with(*c.fonts, want.ref(), c.text, c.x + dx, c.y + dy, c.color, c.scale, c.step, c.bold);
    draw_text_halo_with(*c.fonts, got.ref(), c.text, c.x, c.y, c.radius, c.color, c.scale, c.step, c.bold);
    EXPECT_EQ(got.px, want.px) << c.text;
    EXPECT_NE(got.px, background.px) << c.text;
  }
  for (const std::int32_t radius : {0, -3, std::numeric_limits<std::int32_t>::min()}) {  // no offsets
    Image got = background;
    draw_text_halo_with(fonts(), got.ref(), "Tulsa", 10, 8, radius, {255, 255, 255, 255}, 1.0f, 1, false);
    EXPECT_EQ(got.px, background.px) << radius;
  }
}

TEST(FormatTick, Table) {
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"},
      {-12.0, "-12"},
      {2.5, "2.5"},
      {0.25, "0.2"},
      {0.75, "0.8"},
      {9.96, "10"},
      {0.04, "0"},
      {-0.04, "-0"},
      {0.15, "0.1"},
      {0.05, "0.1"},
      {1e3, "1000"},
      {0.0, "0"},
      {-2.25, "-2.2"},
      {99.96, "100"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {1e300, "9223372036854775807"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_tick(value), text) << value;
  }
}

}  // namespace
}  // namespace corvane_render::text
