// Plot styles, layout, rasteriser, polygons and masks, fills, the pipeline and PNG output.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "render/fill_cells.hpp"
#include "render/layout.hpp"
#include "render/png.hpp"
#include "render/no_data.hpp"
#include "render/polygons.hpp"
#include "render/presentation.hpp"
#include "render/projected_map.hpp"
#include "render/rasterize.hpp"
#include "render/render.hpp"
#include "render/render_internal.hpp"
#include "render/shared_build_cache.hpp"
#include "corvane_test/render_settings.hpp"
#include "corvane_test/stop_after.hpp"

using namespace corvane_render;
namespace fs = std::filesystem;

namespace {

Field2D grid_field(std::size_t nx, std::size_t ny, double lat0, double lon0, double step,
                   std::function<float(std::size_t, std::size_t)> f) {
  std::vector<float> lat, lon, v;
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      lat.push_back(float(lat0 + step * j));
      lon.push_back(float(lon0 + step * i));
      v.push_back(f(i, j));
    }
  }
  return Field2D::make("field", "u", LatLonGrid::make(nx, ny, lat, lon).value(), v).value();
}

// A 300x200 temperature map of a 30x20 one-degree grid whose values rise to the north-east.
MapRenderRequest small_temperature_map() {
  auto field = grid_field(30, 20, 30, -110, 1.0, [](std::size_t i, std::size_t j) { return float(i + j); });
  auto req = MapRenderRequest::for_palette_fill(field, WeatherPalette::Temperature, {0, 10, 20, 30, 40, 50},
                                                ExtendMode::Both);
  req.width = 300;
  req.height = 200;
  return req;
}

LeveledColormap two_bins() {
  const Rgba palette[] = {Rgba{255, 0, 0, 255}, Rgba{0, 0, 255, 255}};
  const double levels[] = {0, 10, 20};
  return LeveledColormap::from_palette_with_options(palette, levels, ExtendMode::Neither, std::nullopt,
                                                    ColormapBuildOptions::no_densify());
}

// Decodes a PNG with libpng; also returns the chunk types in file order and the row filter bytes.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<std::string> chunks;
  std::vector<int> filters;
};

Decoded decode_png(const std::vector<std::uint8_t>& bytes) {
  Decoded d;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()));
  img.format = PNG_FORMAT_RGBA;
  d.width = img.width, d.height = img.height;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> idat;
  for (std::size_t p = 8; p + 12 <= bytes.size();) {
    const std::uint32_t len = (bytes[p] << 24) | (bytes[p + 1] << 16) | (bytes[p + 2] << 8) | bytes[p + 3];
    const std::string type(reinterpret_cast<const char*>(&bytes[p + 4]), 4);
    d.chunks.push_back(type);
    if (type == "IHDR")
      d.bit_depth = bytes[p + 16], d.color_type = bytes[p + 17], d.interlace = bytes[p + 20];
    if (type == "IDAT") idat.insert(idat.end(), bytes.begin() + p + 8, bytes.begin() + p + 8 + len);
    p += 12 + len;
  }
  std::vector<std::uint8_t> raw((std::size_t(d.width) * 4 + 1) * d.height);
  uLongf size = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &size, idat.data(), idat.size()), Z_OK);
  for (std::uint32_t y = 0; y < d.height; ++y) d.filters.push_back(raw[(std::size_t(d.width) * 4 + 1) * y]);
  return d;
}

}  // namespace

TEST(Styles, ParseSettingsAndPresentation) {
  using corvane_test::render_settings;
  EXPECT_EQ(parse_plot_style(" CLEAN-ATLAS-FAST "), StaticPlotStyle::CleanAtlasFast);
  EXPECT_EQ(parse_plot_style("  "), StaticPlotStyle::Baseline);
  EXPECT_EQ(parse_plot_style("Vellum_Quality"), StaticPlotStyle::OperationalQuality);
  EXPECT_FALSE(parse_plot_style("fancy"));
  EXPECT_EQ(render_settings({}).plot_style, StaticPlotStyle::OperationalFast);
  EXPECT_EQ(render_settings({{"CORVANE_PLOT_STYLE", "fancy"}}).plot_style, StaticPlotStyle::OperationalFast);
  EXPECT_EQ(render_settings({{"CORVANE_PLOT_STYLE", " "}}).plot_style, StaticPlotStyle::Baseline);
  EXPECT_EQ(render_settings({{"CORVANE_PLOT_STYLE", "Clean_Atlas"}}).plot_style, StaticPlotStyle::CleanAtlas);
  // Each flag is read on its own: one set does not switch the other.
  const auto trim = render_settings({{"CORVANE_TRIM_VERTICAL_WHITESPACE", " Yes "}});
  EXPECT_TRUE(trim.trim_vertical_whitespace);
  EXPECT_FALSE(trim.basemap_graticule);
  const auto grat = render_settings({{"CORVANE_BASEMAP_GRATICULE", "on"}});
  EXPECT_TRUE(grat.basemap_graticule);
  EXPECT_FALSE(grat.trim_vertical_whitespace);
  EXPECT_FALSE(render_settings({{"CORVANE_BASEMAP_GRATICULE", "2"}}).basemap_graticule);

  auto ops = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                     StaticPlotStyle::OperationalFast);
  EXPECT_TRUE(ops.colorbar_right);
  EXPECT_FALSE(RenderPresentation::for_mode_with_style(ProductVisualMode::PanelMember,
                                                       StaticPlotStyle::OperationalFast)
                   .colorbar_right);
  auto base = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                      StaticPlotStyle::Baseline);
  EXPECT_FALSE(base.polygon_style(PolygonFillRole::Ocean, Rgba{1, 2, 3, 255}));
  EXPECT_EQ(base.polygon_style(PolygonFillRole::Lake, {}), (Rgba{242, 247, 250, 255}));
  EXPECT_EQ(base.polygon_style(PolygonFillRole::Generic, Rgba{1, 2, 3, 4}), (Rgba{1, 2, 3, 4}));

  auto clean0 = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                        StaticPlotStyle::CleanAtlas);
  auto clean3 = RenderPresentation::for_mode_with_style(ProductVisualMode::SevereDiagnostic,
                                                        StaticPlotStyle::CleanAtlas);
  EXPECT_FALSE(clean0.linework_style(LineOverlayRole::County, Rgba{0, 0, 0, 255}, 1).visible);
  EXPECT_TRUE(clean3.linework_style(LineOverlayRole::County, Rgba{0, 0, 0, 255}, 1).visible);
  // The presentation styles its lines by the settings it carries.
  auto with = [](RenderPresentation p, std::initializer_list<std::pair<const char*, const char*>> pairs) {
    p.linework = render_settings(pairs).linework;
    return p;
  };
  {
    const auto s = render_settings({{"CORVANE_LINEWORK_ALPHA_SCALE", "3"}});
    EXPECT_EQ(s.linework.alpha_scale, 2.0f);
    EXPECT_EQ(with(clean0, {{"CORVANE_LINEWORK_ALPHA_SCALE", "3"}})
                  .linework_style(LineOverlayRole::Coast, Rgba{0, 0, 0, 255}, 1)
                  .color.a,
              255);
  }
  EXPECT_EQ(with(clean0, {{"CORVANE_LINEWORK_ALPHA_SCALE", "0.1"}})
                .linework_style(LineOverlayRole::Coast, Rgba{0, 0, 0, 255}, 1)
                .color.a,
            37);
  {
    const auto boost = with(ops, {{"CORVANE_LINEWORK_WIDTH_BOOST", "9"}});
    EXPECT_EQ(boost.linework_style(LineOverlayRole::Coast, Rgba{0, 0, 0, 255}, 1).width, 4u);
    EXPECT_EQ(with(clean0, {{"CORVANE_LINEWORK_WIDTH_BOOST", "9"}})
                  .linework_style(LineOverlayRole::Coast, Rgba{0, 0, 0, 255}, 3)
                  .width,
              6u);
  }
  for (const char* bad : {"-1", "", "99999999999", "x"}) {
    EXPECT_EQ(render_settings({{"CORVANE_LINEWORK_WIDTH_BOOST", bad}}).linework.width_boost, 0u) << bad;
  }
  EXPECT_TRUE(with(ops, {{"CORVANE_SHOW_COUNTIES", " TRUE "}})
                  .linework_style(LineOverlayRole::County, {0, 0, 0, 255}, 1)
                  .visible);
  auto ops3 = RenderPresentation::for_mode_with_style(ProductVisualMode::SevereDiagnostic,
                                                      StaticPlotStyle::Operational);
  EXPECT_FALSE(with(ops3, {{"CORVANE_SHOW_COUNTIES", "0"}})
                   .linework_style(LineOverlayRole::County, {0, 0, 0, 255}, 1)
                   .visible);
  // Set but not a flag hides them, as "off" does.
  EXPECT_FALSE(with(ops3, {{"CORVANE_SHOW_COUNTIES", "maybe"}})
                   .linework_style(LineOverlayRole::County, {0, 0, 0, 255}, 1)
                   .visible);
  EXPECT_TRUE(ops3.linework_style(LineOverlayRole::County, {0, 0, 0, 255}, 1).visible);
  EXPECT_FALSE(ops.linework_style(LineOverlayRole::County, {0, 0, 0, 255}, 1).visible);
}

TEST(Layout, ComputeLayoutCases) {
  auto base = ChromeMetrics::of(RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                                        StaticPlotStyle::Baseline));
  const float s = resolve_chrome_scale(ChromeScale{}, 1100, 850);
  EXPECT_EQ(s, 1.0f);
  auto l = compute_layout(1100, 850, true, true, base, s);
  EXPECT_EQ(l.title_size, 4u);
  EXPECT_EQ(l.map_x, 18u);
  EXPECT_EQ(l.map_w, 1064u);
  EXPECT_EQ(l.colorbar_x, 104u);
  EXPECT_EQ(l.colorbar_w, 892u);
  EXPECT_EQ(l.colorbar_h, 12u);
  EXPECT_EQ(l.colorbar_y, 830u);

  auto ops = ChromeMetrics::of(RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                                       StaticPlotStyle::OperationalFast));
  auto r = compute_layout(1100, 850, true, true, ops, s);
  EXPECT_EQ(r.map_x, 20u);
  EXPECT_EQ(r.map_w, 982u);
  EXPECT_EQ(r.map_y + r.map_h, 850u - 8u);
  EXPECT_EQ(r.colorbar_x, 1010u);
  EXPECT_EQ(r.colorbar_w, 16u);
  EXPECT_EQ(r.colorbar_y, r.map_y);
  EXPECT_EQ(r.colorbar_h, r.map_h);

  EXPECT_EQ(resolve_chrome_scale(ChromeScale{ChromeScale::Fixed{0.2f}}, 1, 1), 0.5f);
  EXPECT_EQ(resolve_chrome_scale(ChromeScale{ChromeScale::Fixed{9.0f}}, 1, 1), 4.0f);
  EXPECT_EQ(compute_layout(1100, 850, true, true, base, 4.0f).title_size, 12u);
  EXPECT_EQ(resolve_chrome_scale(ChromeScale{}, 2400, 1800), 2.0f);
  EXPECT_EQ(compute_layout(1100, 850, true, false, base, 1.0f).map_y, 0u);
  EXPECT_EQ(compute_layout(1100, 850, false, false, base, 3.0f).map_h, 850u - 18u);  // band capped at 18
  auto tiny = compute_layout(1, 1, true, true, base, 1.0f);
  EXPECT_GE(tiny.map_w, 1u);
  EXPECT_GE(tiny.map_h, 1u);
  auto huge = compute_layout(0xFFFFFFFFu, 0xFFFFFFFFu, true, true, base, 4.0f);
  EXPECT_GE(huge.map_w, 1u);
  // Line heights of the carried faces: bold step 1 is 16, regular step 9 is 45.
  EXPECT_EQ(layout_line_height(1, true), 16u);
  EXPECT_EQ(layout_line_height(9, false), 45u);
  EXPECT_EQ(layout_line_height(1, false), 12u);
  // Domain-frame shortening leaves room above a bottom bar.
  auto framed = l;
  shorten_for_domain_frame(framed);
  EXPECT_LE(framed.map_y + framed.map_h - 1, framed.colorbar_y - framed.text_band - 6 * framed.title_size);
}

TEST(Layout, TrimAndCentre) {
  const Rgba bg{255, 255, 255, 255};
  RgbaImage img(10, 100, bg);
  EXPECT_EQ(trim_vertical_canvas_whitespace(img, bg), img);
  for (std::uint32_t y = 10; y <= 20; ++y) img.set(5, y, Rgba{0, 0, 0, 255});
  auto t = trim_vertical_canvas_whitespace(img, bg);
  EXPECT_EQ(t.height, 15u);  // rows 8..22
  EXPECT_EQ(t.get(5, 2), (Rgba{0, 0, 0, 255}));
  img.set(5, 10, Rgba{253, 253, 253, 255});  // within 6 of the background
  EXPECT_TRUE(row_is_canvas_background(img, 10, bg));
  // Trimmed in place, the same rows as the copy: nothing to trim, rows cut at both ends, rows cut
  // only below (the kept rows stay where they are).
  RgbaImage top(10, 100, bg);
  for (std::uint32_t y = 0; y <= 4; ++y) top.set(y, y, Rgba{9, 9, 9, 255});
  for (const RgbaImage& case_image : {RgbaImage(10, 100, bg), img, top}) {
    RgbaImage in_place = case_image;
    trim_vertical_canvas_whitespace_in_place(in_place, bg);
    EXPECT_EQ(in_place, trim_vertical_canvas_whitespace(case_image, bg));
  }

  RgbaImage wide(100, 2, bg);
  for (std::uint32_t x = 0; x <= 97; ++x) wide.set(x, 0, Rgba{0, 0, 0, 255});
  auto c = center_horizontal_canvas_content(wide, bg);
  EXPECT_EQ(c.get(98, 0), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(c.get(0, 0), bg);
  RgbaImage wide2(100, 1, bg);
  for (std::uint32_t x = 1; x <= 97; ++x) wide2.set(x, 0, Rgba{0, 0, 0, 255});
  EXPECT_EQ(center_horizontal_canvas_content(wide2, bg), wide2);
  // Content hard against the right edge moves left; a pixel within 6 of the background (not content)
  // becomes the background itself, and the columns uncovered on the right take it too.
  RgbaImage right(100, 3, bg);
  for (std::uint32_t x = 5; x <= 99; ++x) right.set(x, 1, Rgba{0, 0, 200, 255});
  right.set(50, 1, Rgba{253, 253, 253, 255});
  const auto moved = center_horizontal_canvas_content(right, bg);
  EXPECT_EQ(moved.get(3, 1), (Rgba{0, 0, 200, 255}));
  EXPECT_EQ(moved.get(2, 1), bg);
  EXPECT_EQ(moved.get(97, 1), (Rgba{0, 0, 200, 255}));
  EXPECT_EQ(moved.get(98, 1), bg);
  EXPECT_EQ(moved.get(48, 1), bg);
  EXPECT_EQ(moved.get(50, 0), bg);
}

// The centring against the rule written out pixel by pixel, on canvases whose content sits off
// centre either way, far or by a few columns (a move shorter than the four pixels taken at a time,
// done within the row), with widths that are no multiple of four, pixels close to the tone (a
// difference of 6 is background, 7 content), low alpha, a non-white tone, and a canvas tall enough to
// be moved in bands of rows.
TEST(Layout, CentreMatchesThePixelRule) {
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  for (const Rgba tone : {Rgba{255, 255, 255, 255}, Rgba{244, 241, 236, 255}}) {
    for (const std::uint32_t width : {97u, 130u, 403u}) {
      for (const int place : {0, 1, 2, 3}) {
        const bool left = place % 2 == 0;
        RgbaImage img(width, width == 130u ? 150 : 7, tone);
        const std::uint32_t x0 = place == 0 ? 3 : place == 1 ? width / 3 : place == 2 ? 1 : 7;
        const std::uint32_t x1 = place == 0 ? width * 2 / 3 : place == 1 ? width - 2 : place == 2 ? width - 8 : width - 1;
        for (std::uint32_t y = 0; y < img.height; ++y) {
          for (std::uint32_t x = x0; x <= x1; ++x) {
            const std::uint32_t r = next();
            const auto near = [&](std::uint8_t v, int by) {
              return std::uint8_t(std::clamp(int(v) + by, 0, 255));
            };
            switch (r % 5) {
              case 0:
                img.set(x, y, Rgba{near(tone.r, -6), tone.g, tone.b, tone.a});
                break;
              case 1:
                img.set(x, y, Rgba{near(tone.r, -4), near(tone.g, -3), tone.b, tone.a});
                break;
              case 2:
                img.set(x, y, Rgba{std::uint8_t(r >> 3), std::uint8_t(r >> 11), 9, std::uint8_t(r % 12)});
                break;
              default:
                img.set(x, y, Rgba{std::uint8_t(r >> 4), std::uint8_t(r >> 12), std::uint8_t(r >> 20), 255});
            }
          }
        }
        auto content = [&](Rgba p) {
          const int d = std::abs(p.r - tone.r) + std::abs(p.g - tone.g) + std::abs(p.b - tone.b) +
                        std::abs(p.a - tone.a);
          return p.a >= 7 && d > 6;
        };
        std::int64_t a = width, b = -1;
        for (std::uint32_t y = 0; y < img.height; ++y)
          for (std::uint32_t x = 0; x < width; ++x)
            if (content(img.get(x, y))) a = std::min<std::int64_t>(a, x), b = std::max<std::int64_t>(b, x);
        const std::int64_t shift = ((std::int64_t(width) - 1 - b) - a) / 2;
        ASSERT_NE(shift, 0);
        RgbaImage want(width, img.height, tone);
        for (std::uint32_t y = 0; y < img.height; ++y)
          for (std::int64_t x = 0; x < width; ++x)
            if (x + shift >= 0 && x + shift < width && content(img.get(std::uint32_t(x), y)))
              want.set(std::uint32_t(x + shift), y, img.get(std::uint32_t(x), y));
        EXPECT_EQ(center_horizontal_canvas_content(img, tone), want) << width << (left ? " left " : " right ") << place;
        RgbaImage narrow = img;
        layout_detail::center_in_place(narrow, tone, false);  // four pixels a step, as without AVX2
        EXPECT_EQ(narrow, want);
        center_horizontal_canvas_content_in_place(img, tone);
        EXPECT_EQ(img, want);
      }
    }
  }
}

TEST(Rasterize, CoverageValuesAndFeathering) {
  const auto map = two_bins();
  RgbaImage img(6, 6);
  rasterize_triangle(img, map, {0, 0}, 5, {4, 0}, 5, {0, 4}, 5);
  EXPECT_EQ(img.get(1, 1), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(img.get(3, 3).a, 0);
  RgbaImage nan_img(6, 6);
  rasterize_triangle(nan_img, map, {0, 0}, NAN, {4, 0}, 5, {0, 4}, 5);
  rasterize_triangle(nan_img, map, {0, 0}, 5, {2, 2}, 5, {4, 4}, 5);  // collinear
  rasterize_triangle(nan_img, map, {-9, 0}, 5, {-5, 0}, 5, {-9, 4}, 5);
  rasterize_triangle(nan_img, map, {NAN, 0}, 5, {4, 0}, 5, {0, 4}, 5);
  EXPECT_EQ(nan_img, RgbaImage(6, 6));
  // At the last level: the last colour (no over colour).
  RgbaImage top(6, 6);
  rasterize_triangle(top, map, {0, 0}, 20, {4, 0}, 20, {0, 4}, 20);
  EXPECT_EQ(top.get(1, 1), (Rgba{0, 0, 255, 255}));

  RgbaImage rgba(4, 4);
  // Pixel (1, 0), centre (1.5, 0.5), has w0 = 0.5 in this triangle.
  rasterize_rgba_triangle(rgba, Rgba{255, 0, 0, 255}, Rgba{0, 0, 255, 255}, Rgba{0, 0, 255, 255}, {0, 0},
                          {4, 0}, {0, 4});
  EXPECT_EQ(rgba.get(1, 0).r, 128);
  RgbaImage kept(4, 4, Rgba{9, 9, 9, 9});
  rasterize_rgba_triangle(kept, {}, {}, {}, {0, 0}, {4, 0}, {0, 4});
  EXPECT_EQ(kept, RgbaImage(4, 4, Rgba{9, 9, 9, 9}));

  RgbaImage opaque(10, 10, Rgba{1, 2, 3, 255});
  opaque.set(0, 0, Rgba{1, 2, 3, 100});
  feather_projected_raster_edges(opaque);
  int border = 0;
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 0; x < 10; ++x) {
      const bool edge = x == 0 || y == 0 || x == 9 || y == 9;
      if (edge && opaque.get(x, y).a == 216) ++border;
      if (!edge) {
        EXPECT_EQ(opaque.get(x, y).a, 255);
      }
    }
  }
  EXPECT_EQ(border, 35);
  EXPECT_EQ(opaque.get(0, 0).a, 100);
}

TEST(Polygons, ScanlineFillHolesAndBlend) {
  const auto pres = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                            StaticPlotStyle::Baseline);
  const ProjectedExtent e{0, 10, 0, 10};
  const FrameRect frame{0, 0, 11, 11};  // projected units map 1:1 onto pixels, y flipped
  RgbaImage canvas(11, 11, Rgba{255, 255, 255, 255});
  auto square = [](double a, double b) { return std::vector<XY>{{a, a}, {b, a}, {b, b}, {a, b}}; };
  ProjectedPolygonFill ring_with_hole{
      {square(1, 9), square(4, 6)}, Rgba{0, 0, 0, 255}, PolygonFillRole::Generic};
  draw_projected_polygons(canvas, frame, e, std::span(&ring_with_hole, 1), pres, std::nullopt);
  EXPECT_EQ(canvas.get(2, 5), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(canvas.get(5, 5), (Rgba{255, 255, 255, 255}));  // the hole
  EXPECT_EQ(canvas.get(0, 5), (Rgba{255, 255, 255, 255}));
  // Crossings 3.2 and 7.0 fill columns 4..7.
  RgbaImage row(12, 3, Rgba{255, 255, 255, 255});
  ProjectedPolygonFill band{
      {{{3.2, 0}, {7.0, 0}, {7.0, 2}, {3.2, 2}}}, Rgba{0, 0, 0, 255}, PolygonFillRole::Generic};
  draw_projected_polygons(row, FrameRect{0, 0, 12, 3}, ProjectedExtent{0, 11, 0, 2}, std::span(&band, 1),
                          pres, std::nullopt);
  for (std::uint32_t x = 0; x < 12; ++x) EXPECT_EQ(row.get(x, 1).r == 0, x >= 4 && x <= 7) << x;
  // A translucent colour over white.
  RgbaImage half(11, 11, Rgba{255, 255, 255, 255});
  ProjectedPolygonFill translucent{{square(1, 9)}, Rgba{100, 0, 0, 128}, PolygonFillRole::Generic};
  draw_projected_polygons(half, frame, e, std::span(&translucent, 1), pres, std::nullopt);
  EXPECT_EQ(half.get(5, 5), (Rgba{std::uint8_t(std::lround(255 * 127 / 255.0 + 100 * 128 / 255.0)),
                                  std::uint8_t(std::lround(255 * 127 / 255.0)),
                                  std::uint8_t(std::lround(255 * 127 / 255.0)), 255}));
  // Zero-width extent: nothing.
  RgbaImage none(11, 11);
  draw_projected_polygons(none, frame, ProjectedExtent{0, 0, 0, 10}, std::span(&ring_with_hole, 1), pres,
                          std::nullopt);
  EXPECT_EQ(none, RgbaImage(11, 11));
}

// A no-data polygon is drawn in the hatch, whatever its own colour, at the canvas's pattern scale
// (a supersampled canvas keeps the saved map's stripes); only it reports drawing the hatch.
TEST(Polygons, NoDataPolygonsAreHatched) {
  const auto pres = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                            StaticPlotStyle::Baseline);
  const ProjectedExtent e{0, 31, 0, 31};
  const FrameRect frame{0, 0, 32, 32};
  const std::vector<XY> square{{-1, -1}, {32, -1}, {32, 32}, {-1, 32}};
  struct Case {
    PolygonFillRole role;
    std::uint32_t scale;
    bool hatched;
  };
  for (const Case c : {Case{PolygonFillRole::NoData, 1, true}, Case{PolygonFillRole::NoData, 2, true},
                       Case{PolygonFillRole::Generic, 1, false}}) {
    RgbaImage canvas(32, 32, Rgba{255, 255, 255, 255});
    const ProjectedPolygonFill poly{{square}, Rgba{210, 200, 181, 255}, c.role};
    EXPECT_EQ(draw_projected_polygons(canvas, frame, e, std::span(&poly, 1), pres, std::nullopt, c.scale), c.hatched);
    for (std::uint32_t y = 0; y < 32; ++y) {
      for (std::uint32_t x = 0; x < 32; ++x) {
        const Rgba want = !c.hatched ? Rgba{210, 200, 181, 255}
                                     : ((x / c.scale + y / c.scale) % 8 < 2 ? kNoDataLine : kNoDataGround);
        ASSERT_EQ(canvas.get(x, y), want) << x << " " << y << " scale " << c.scale;
      }
    }
  }
  // Outside the clip nothing is drawn, and nothing is reported.
  RgbaImage canvas(32, 32, Rgba{255, 255, 255, 255});
  const ProjectedPolygonFill poly{{{{0, 0}, {3, 0}, {3, 3}, {0, 3}}}, {}, PolygonFillRole::NoData};
  EXPECT_FALSE(draw_projected_polygons(canvas, frame, e, std::span(&poly, 1), pres, ClipRect{10, 0, 31, 31}));
  EXPECT_EQ(canvas, RgbaImage(32, 32, Rgba{255, 255, 255, 255}));
}

// Polygons are filled in bands of rows: every pixel takes the same blends in the same order on all
// threads as on one, whichever band a polygon's edges start in (long edges crossing many bands,
// overlapping translucent fills, a hole, a ring leaving the frame, a clip).
TEST(Polygons, BandsOfRowsFillAsOneWalk) {
  const auto pres = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                            StaticPlotStyle::Baseline);
  const ProjectedExtent e{0, 100, 0, 100};
  const FrameRect frame{3, 5, 301, 401};
  auto square = [](double x0, double y0, double x1, double y1) {
    return std::vector<XY>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  };
  std::vector<XY> star;
  for (int k = 0; k < 14; ++k) {
    const double r = k % 2 == 0 ? 48.0 : 17.0, a = k * 3.14159265358979 / 7.0;
    star.push_back(XY{50.0 + r * std::cos(a), 50.0 + r * std::sin(a)});
  }
  const std::vector<ProjectedPolygonFill> polygons{
      {{star}, Rgba{10, 120, 30, 255}, PolygonFillRole::Generic},
      {{square(5, 5, 70, 95), square(20, 30, 40, 60)}, Rgba{200, 10, 10, 128}, PolygonFillRole::Generic},
      {{square(30, 2, 97, 60)}, Rgba{20, 20, 220, 77}, PolygonFillRole::Generic},
      {{{{-40, 80}, {160, 70}, {60, 140}}}, Rgba{240, 200, 0, 200}, PolygonFillRole::Generic},
      {{{{10, 50.2}, {90, 50.4}, {90, 50.9}}}, Rgba{0, 0, 0, 255}, PolygonFillRole::Generic},
  };
  for (const std::optional<ClipRect> clip :
       {std::optional<ClipRect>{}, std::optional{ClipRect{20, 40, 250, 300}}}) {
    RgbaImage one(310, 420, Rgba{255, 255, 255, 255});
    {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      draw_projected_polygons(one, frame, e, polygons, pres, clip);
    }
    RgbaImage all(310, 420, Rgba{255, 255, 255, 255});
    draw_projected_polygons(all, frame, e, polygons, pres, clip);
    EXPECT_NE(one, RgbaImage(310, 420, Rgba{255, 255, 255, 255}));
    EXPECT_TRUE(all.pixels == one.pixels) << (clip ? "clipped" : "whole");
  }
}

TEST(Polygons, MasksQuadsAndGridPositions) {
  ByteMask mask(3, 3, 255);
  EXPECT_TRUE(mask_contains_local_pixel(mask, -0.4, 0));
  EXPECT_FALSE(mask_contains_local_pixel(mask, -0.6, 0));
  EXPECT_FALSE(mask_contains_local_pixel(mask, NAN, 0));
  RgbaImage canvas(5, 5, Rgba{255, 255, 255, 255});
  draw_local_mask_outline(canvas, 1, 1, mask, Rgba{0, 0, 0, 255});
  int outline = 0;
  for (std::uint32_t y = 0; y < 5; ++y) {
    for (std::uint32_t x = 0; x < 5; ++x) outline += canvas.get(x, y).r == 0;
  }
  EXPECT_EQ(outline, 8);
  EXPECT_EQ(canvas.get(2, 2).r, 255);
  ByteMask one(1, 1, 255);
  RgbaImage c1(1, 1, Rgba{255, 255, 255, 255});
  draw_local_mask_outline(c1, 0, 0, one, Rgba{0, 0, 0, 255});
  EXPECT_EQ(c1.get(0, 0).r, 0);
  ByteMask holed(3, 3, 255);
  holed.on[4] = 0;
  RgbaImage c2(3, 3, Rgba{9, 9, 9, 255});
  clear_map_outside_local_mask(c2, FrameRect{0, 0, 3, 3}, holed, Rgba{1, 1, 1, 255});
  EXPECT_EQ(c2.get(1, 1), (Rgba{1, 1, 1, 255}));
  EXPECT_EQ(c2.get(0, 0), (Rgba{9, 9, 9, 255}));

  EXPECT_TRUE(projected_quad_is_continuous({0, 0}, {10, 0}, {10, 10}, {0, 10}));
  EXPECT_FALSE(projected_quad_is_continuous({0, 0}, {500, 0}, {500, 10}, {0, 10}));
  EXPECT_TRUE(projected_quad_is_continuous({0, 0}, {100, 0}, {100, 5}, {0, 5}));
  EXPECT_FALSE(projected_quad_is_continuous({0, 0}, {NAN, 0}, {1, 1}, {0, 1}));

  const FrameRect f{10, 20, 101, 51};
  auto a = grid_coord_to_canvas_pixel(5, 5, f, nullptr, 0, 0).value();
  EXPECT_DOUBLE_EQ(a.first, 10);
  EXPECT_DOUBLE_EQ(a.second, 70);
  auto b = grid_coord_to_canvas_pixel(5, 5, f, nullptr, 4, 4).value();
  EXPECT_DOUBLE_EQ(b.first, 110);
  EXPECT_DOUBLE_EQ(b.second, 20);
  std::vector<std::optional<XY>> pos = {XY{0, 0}, XY{10, 0}, XY{0, 10}, XY{10, 10}};
  auto m = grid_coord_to_canvas_pixel(2, 2, FrameRect{1, 2, 20, 20}, &pos, 0.5, 0.5).value();
  EXPECT_DOUBLE_EQ(m.first, 6);
  EXPECT_DOUBLE_EQ(m.second, 7);
  pos[3].reset();
  EXPECT_FALSE(grid_coord_to_canvas_pixel(2, 2, f, &pos, 0.5, 0.5));
}

TEST(Fill, StretchedPathsAndComposite) {
  RenderOpts opts;
  opts.colormap = two_bins();
  opts.presentation = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                              StaticPlotStyle::Baseline);
  // A 1 x 1 grid colours the whole frame.
  RgbaImage canvas(20, 20, Rgba{255, 255, 255, 255});
  draw_variable_layers(canvas, {5.0}, 1, 1, opts, FrameRect{2, 3, 10, 8}, nullptr, std::nullopt, std::nullopt,
                       Rgba{255, 255, 255, 255});
  EXPECT_EQ(canvas.get(2, 3), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(canvas.get(11, 10), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(canvas.get(12, 10), (Rgba{255, 255, 255, 255}));
  // A missing bilinear corner takes the first finite corner: row 0 is at the bottom of the frame.
  RgbaImage c2(2, 2, Rgba{255, 255, 255, 255});
  draw_variable_layers(c2, {NAN, 15.0, 5.0, 5.0}, 2, 2, opts, FrameRect{0, 0, 2, 2}, nullptr, std::nullopt,
                       std::nullopt, Rgba{});
  EXPECT_EQ(c2.get(0, 1), (Rgba{0, 0, 255, 255}));  // on the NaN point: the first finite corner (15)
  EXPECT_EQ(c2.get(1, 1), (Rgba{0, 0, 255, 255}));  // 15
  EXPECT_EQ(c2.get(0, 0), (Rgba{255, 0, 0, 255}));
  // An RGBA grid wins over the scalar field.
  opts.rgba_values = std::vector<Rgba>{Rgba{0, 200, 0, 255}};
  RgbaImage c3(4, 4, Rgba{255, 255, 255, 255});
  draw_variable_layers(c3, {5.0}, 1, 1, opts, FrameRect{0, 0, 4, 4}, nullptr, std::nullopt, std::nullopt,
                       Rgba{});
  EXPECT_EQ(c3.get(2, 2), (Rgba{0, 200, 0, 255}));
}

namespace {

// What the projected-raster layers give for a `layer` drawn by the plain rasteriser: its edges
// feathered, then composited into `frame` on a canvas of `tone` five pixels wider and seven taller
// on each side, as draw_variable_layers does.
RgbaImage composited_in_frame(RgbaImage layer, FrameRect frame, Rgba tone) {
  feather_projected_raster_edges(layer);
  RgbaImage out(layer.width + 2 * frame.x0, layer.height + 2 * frame.y0, tone);
  for (std::uint32_t y = 0; y < layer.height; ++y) {
    for (std::uint32_t x = 0; x < layer.width; ++x) {
      const Rgba s = layer.get(x, y);
      if (s.a != 0) blend_full(out.at(frame.x0 + x, frame.y0 + y), s);
    }
  }
  return out;
}

// The points as a frame's shared pixels with their spans kept in them (as the frame's pixels carry
// them), the entry alive for the scope.
class EmbeddedSpanFrame {
 public:
  explicit EmbeddedSpanFrame(const std::vector<ProjectedPixel>& points)
      : frame_(std::make_unique<render_internal::FramePixels>()) {
    frame_->pixels = points;
    frame_->spans_embedded = true;
    for (auto& p : frame_->pixels) {
      if (p.usable) embedded_ = fill_cells::embed_pixel_span(p) && embedded_;
    }
  }
  // Whether every usable point's span fitted in it.
  bool embedded() const { return embedded_; }
  const std::vector<ProjectedPixel>& pixels() const { return frame_->pixels; }

 private:
  std::unique_ptr<render_internal::FramePixels> frame_;
  bool embedded_ = true;
};

}  // namespace

// The scalar triangle fill takes shortcuts (the few pixel centres of a small cell tested directly,
// colours from a bucket index, bands of rows on several threads). On a warped grid with cells from
// a fraction of a pixel to tens of pixels, missing points, NaN values, values outside the levels
// and a long even level list, it must give exactly the picture of the plain rasteriser run over
// every cell in order, then feathered and composited; on one thread and on all of them.
TEST(Fill, TriangleFillEqualsThePlainRasteriser) {
  const std::size_t nx = 181, ny = 143;
  const std::uint32_t w = 300, h = 260;
  std::vector<ProjectedPixel> P(nx * ny);
  std::vector<double> values(nx * ny);
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      const double u = double(i) / double(nx - 1), v = double(j) / double(ny - 1);
      // Cells shrink toward the left and grow to tens of pixels at the bottom right.
      const double x = -8.0 + 316.0 * u * u + 9.0 * std::sin(7.0 * v);
      const double y = -6.0 + 272.0 * std::pow(v, 3.0) + 5.0 * std::cos(5.0 * u);
      const bool usable = x >= 0 && y >= 0 && x < w && y < h && (i + 3 * j) % 97 != 0;
      P[j * nx + i] = ProjectedPixel{usable, usable ? x : 0.0, usable ? y : 0.0};
      values[j * nx + i] = (i * 7 + j) % 211 == 0 ? NAN : -8.0 + 36.0 * u + 10.0 * std::sin(9.0 * v + u);
    }
  }
  std::vector<double> levels;
  for (double t = -5.0; t <= 25.0; t += 0.25) levels.push_back(t);
  std::vector<Rgba> palette;
  for (int k = 0; k < 40; ++k)
    palette.push_back(Rgba{std::uint8_t(6 * k), std::uint8_t(255 - 6 * k), 90, 255});
  RenderOpts opts;
  opts.colormap = LeveledColormap::from_palette_with_options(palette, levels, ExtendMode::Max, std::nullopt,
                                                             ColormapBuildOptions::no_densify());
  opts.presentation = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                              StaticPlotStyle::Baseline);
  const FrameRect frame{5, 7, w, h};
  const Rgba tone{250, 250, 250, 255};

  RgbaImage layer(w, h);
  for (std::size_t j = 0; j + 1 < ny; ++j) {
    for (std::size_t i = 0; i + 1 < nx; ++i) {
      const std::size_t a = j * nx + i, b = a + 1, c = a + nx + 1, d = a + nx;
      if (!P[a].usable || !P[b].usable || !P[c].usable || !P[d].usable) continue;
      auto at = [&](std::size_t k) { return TriangleVertex{P[k].x, P[k].y}; };
      rasterize_triangle(layer, opts.colormap, at(a), values[a], at(b), values[b], at(c), values[c]);
      rasterize_triangle(layer, opts.colormap, at(a), values[a], at(c), values[c], at(d), values[d]);
    }
  }
  const RgbaImage expected = composited_in_frame(layer, frame, tone);
  std::size_t drawn = 0;
  for (std::size_t k = 3; k < layer.pixels.size(); k += 4) drawn += layer.pixels[k] != 0;
  ASSERT_GT(drawn, std::size_t(w) * h / 2);  // the case really fills most of the frame

  for (const std::size_t threads : {std::size_t(1), std::size_t(0)}) {
    std::optional<tbb::global_control> limit;
    if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
    RgbaImage canvas(w + 10, h + 14, tone);
    draw_variable_layers(canvas, values, ny, nx, opts, frame, &P, std::nullopt, std::nullopt, tone);
    EXPECT_TRUE(canvas.pixels == expected.pixels) << "threads " << threads;
  }

  // The frame's cached pixels carry their spans in the points: the first fill over them reads those,
  // the second and third replay the fill plan made from them.
  const EmbeddedSpanFrame cached(P);
  ASSERT_TRUE(cached.embedded());
  ASSERT_TRUE(fill_cells::has_embedded_spans(cached.pixels()));
  for (int pass = 0; pass < 3; ++pass) {
    RgbaImage canvas(w + 10, h + 14, tone);
    draw_variable_layers(canvas, values, ny, nx, opts, frame, &cached.pixels(), std::nullopt, std::nullopt,
                         tone);
    EXPECT_TRUE(canvas.pixels == expected.pixels) << "pass " << pass;
  }
}

// The RGBA triangle fill takes the scalar fill's shortcuts (cells without a pixel centre passed
// over on their corners' spans, the few centres of a small cell tested directly, cells with four
// transparent corners skipped, bands of rows). It must give exactly the picture of the plain
// rasteriser run over every cell in order, then feathered and composited: on one thread and on all
// of them, with spans worked out or kept in the frame's cached pixels. On a warped grid with cells
// from a fraction of a pixel to tens of pixels and missing points, on a grid through pixel centres
// (centres on shared edges, written by several triangles) and on a folded one, where a later
// triangle whose colour mixes to nothing beside transparent corners must leave what lies under it.
TEST(Fill, RgbaTriangleFillEqualsThePlainRasteriser) {
  struct Case {
    const char* name;
    std::size_t nx, ny;
    std::uint32_t w, h;
    double (*x)(double u, double v);
    double (*y)(double u, double v);
  };
  const Case cases[] = {
      // Cells shrink toward the left and grow to tens of pixels at the bottom right.
      {"warped", 181, 143, 300, 260,
       [](double u, double v) { return -8.0 + 316.0 * u * u + 9.0 * std::sin(7.0 * v); },
       [](double u, double v) { return -6.0 + 272.0 * std::pow(v, 3.0) + 5.0 * std::cos(5.0 * u); }},
      // Corners on every second pixel centre: each cell's edges and diagonal pass through centres.
      {"through centres", 61, 41, 124, 84, [](double u, double) { return 0.5 + 120.0 * u; },
       [](double, double v) { return 0.5 + 80.0 * v; }},
      // Folded back and forth: cells lie over earlier ones, and the later triangle's colour wins.
      {"folded", 61, 41, 124, 84,
       [](double u, double v) { return 2.0 + 100.0 * u + 12.0 * std::sin(40.0 * u + v); },
       [](double u, double v) { return 2.0 + 78.0 * v + 3.0 * std::sin(9.0 * u); }},
  };
  for (const Case& k : cases) {
    const std::size_t nx = k.nx, ny = k.ny;
    const std::uint32_t w = k.w, h = k.h;
    std::vector<ProjectedPixel> P(nx * ny);
    std::vector<Rgba> colors(nx * ny);
    for (std::size_t j = 0; j < ny; ++j) {
      for (std::size_t i = 0; i < nx; ++i) {
        const double u = double(i) / double(nx - 1), v = double(j) / double(ny - 1);
        const double x = k.x(u, v), y = k.y(u, v);
        const bool usable = x >= 0 && y >= 0 && x < w && y < h && (i + 3 * j) % 97 != 0;
        P[j * nx + i] = ProjectedPixel{usable, usable ? x : 0.0, usable ? y : 0.0};
        // A transparent patch (its cells skipped whole) in a ring of faint corners, whose mixes
        // with it round to alpha 0, and stray transparent corners among opaque colours.
        const double r = std::hypot(u - 0.3, v - 0.6);
        const std::uint8_t alpha = r < 0.12 || (i * 5 + j) % 11 == 0 ? 0 : r < 0.2 ? 1 : 255;
        colors[j * nx + i] =
            Rgba{std::uint8_t(i * 7), std::uint8_t(j * 5), std::uint8_t((i * j) % 251), alpha};
      }
    }
    RenderOpts opts;
    opts.rgba_values = colors;
    opts.presentation = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                                StaticPlotStyle::Baseline);
    const FrameRect frame{5, 7, w, h};
    const Rgba tone{250, 250, 250, 255};

    RgbaImage layer(w, h);
    for (std::size_t j = 0; j + 1 < ny; ++j) {
      for (std::size_t i = 0; i + 1 < nx; ++i) {
        const std::size_t a = j * nx + i, b = a + 1, c = a + nx + 1, d = a + nx;
        if (!P[a].usable || !P[b].usable || !P[c].usable || !P[d].usable) continue;
        auto at = [&](std::size_t q) { return TriangleVertex{P[q].x, P[q].y}; };
        rasterize_rgba_triangle(layer, colors[a], colors[b], colors[c], at(a), at(b), at(c));
        rasterize_rgba_triangle(layer, colors[a], colors[c], colors[d], at(a), at(c), at(d));
      }
    }
    const RgbaImage expected = composited_in_frame(layer, frame, tone);
    std::size_t drawn = 0;
    for (std::size_t q = 3; q < layer.pixels.size(); q += 4) drawn += layer.pixels[q] != 0;
    ASSERT_GT(drawn, std::size_t(w) * h / 3) << k.name;  // the case really fills much of the frame

    const EmbeddedSpanFrame cached(P);
    ASSERT_TRUE(cached.embedded()) << k.name;
    for (const bool embedded : {false, true}) {
      for (const std::size_t threads : {std::size_t(1), std::size_t(0)}) {
        std::optional<tbb::global_control> limit;
        if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
        RgbaImage canvas(w + 10, h + 14, tone);
        draw_variable_layers(canvas, {}, ny, nx, opts, frame, embedded ? &cached.pixels() : &P, std::nullopt,
                             std::nullopt, tone);
        EXPECT_TRUE(canvas.pixels == expected.pixels)
            << k.name << ": threads " << threads << ", embedded " << embedded;
      }
    }
  }
}

// Cells whose values all lie below the first level (no under colour, a transparent one) or below
// the mask are passed over by the direct triangle fill, and their second triangles by the fill
// plan. The direct fill, the plan and a fill with a transparent bin in place of the range under the
// first level (nothing passed over) must agree, also for values a hair under the threshold, where
// a triangle's weights could reach past it, and with a visible under colour.
TEST(Fill, TransparentCellsPassedOverAsTheFillPlanLeavesThem) {
  const std::size_t nx = 61, ny = 47;
  const std::uint32_t w = 90, h = 70;
  std::vector<ProjectedPixel> P(nx * ny);
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      P[j * nx + i] = ProjectedPixel{true, 0.3 + 1.45 * double(i) + 0.4 * std::sin(0.7 * double(j)),
                                     0.2 + 1.46 * double(j) + 0.3 * std::cos(0.5 * double(i))};
      ASSERT_TRUE(fill_cells::embed_pixel_span(P[j * nx + i]));
    }
  }
  struct Case {
    const char* name;
    double gap;  // how far the lowest values lie under the threshold
    std::optional<Rgba> under;
    std::optional<double> mask;
  };
  const Case cases[] = {
      {"far under, no under colour", 3.0, std::nullopt, std::nullopt},
      {"a hair under", 1e-12, std::nullopt, std::nullopt},
      {"a millionth under", 1e-6, std::nullopt, std::nullopt},
      {"transparent under colour", 1e-4, Rgba{10, 20, 30, 0}, std::nullopt},
      {"visible under colour", 3.0, Rgba{10, 20, 30, 255}, std::nullopt},
      {"masked above the first level", 1e-9, Rgba{10, 20, 30, 255}, 10.5},
  };
  for (const Case& k : cases) {
    const double threshold = k.mask.value_or(10.0);
    std::vector<double> values(nx * ny);
    for (std::size_t j = 0; j < ny; ++j) {
      for (std::size_t i = 0; i < nx; ++i) {
        // Mostly under the threshold, alternately by the gap and by half of it, with a ridge rising
        // through it.
        const double r = std::hypot(double(i) - 30.0, double(j) - 20.0);
        values[j * nx + i] = threshold - (i % 2 == 0 ? k.gap : k.gap / 2) + (r < 10.0 ? 6.0 - 0.6 * r : 0.0);
      }
    }
    RenderOpts opts;
    opts.colormap = LeveledColormap::from_palette_with_options(
        std::vector<Rgba>{{200, 0, 0, 255}, {0, 200, 0, 255}, {0, 0, 200, 255}},
        std::vector<double>{10.0, 11.0, 13.0, 20.0}, ExtendMode::Max, k.mask, ColormapBuildOptions::no_densify());
    opts.colormap.under_color = k.under;
    opts.presentation = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                                StaticPlotStyle::Baseline);
    const Rgba tone{250, 250, 250, 255};
    // New frame pixels: their first fill is the direct one.
    const EmbeddedSpanFrame frame(P);
    std::vector<std::vector<std::uint8_t>> passes;  // the direct fill, then the plan's twice
    for (int pass = 0; pass < 3; ++pass) {
      RgbaImage canvas(w, h, tone);
      draw_variable_layers(canvas, values, ny, nx, opts, FrameRect{0, 0, w, h}, &frame.pixels(), std::nullopt,
                           std::nullopt, tone);
      passes.push_back(std::move(canvas.pixels));
    }
    EXPECT_TRUE(passes[0] == passes[1] && passes[1] == passes[2]) << k.name;
    if (!k.mask && !(k.under && k.under->a != 0)) {
      // The same colours with a transparent bin where the values lie instead of the transparent
      // range under the first level: nothing is passed over, and the picture is the same.
      RenderOpts whole = opts;
      auto& m = whole.colormap;
      m.levels.insert(m.levels.begin(), threshold - 1000.0);
      m.colors.insert(m.colors.begin(), Rgba{0, 0, 0, 0});
      RgbaImage canvas(w, h, tone);
      draw_variable_layers(canvas, values, ny, nx, whole, FrameRect{0, 0, w, h}, &P, std::nullopt, std::nullopt,
                           tone);
      EXPECT_TRUE(canvas.pixels == passes[0]) << k.name << ": against a transparent bin";
    }
    std::size_t drawn = 0;
    for (std::size_t q = 0; q < passes[0].size(); q += 4) drawn += passes[0][q] != 250 || passes[0][q + 1] != 250;
    EXPECT_GT(drawn, 100u) << k.name;  // the ridge is drawn
    if (k.gap >= 1.0 && !(k.under && k.under->a != 0)) {
      EXPECT_LT(drawn, std::size_t(w) * h / 2) << k.name;  // what lies under is left blank
    }
  }
}

// Pixel spans in 16 bits are the 32-bit spans wherever they fit, and are refused (the fill then
// takes 32 bits) when a usable point lies beyond 32767 pixels.
TEST(Fill, PixelSpansInSixteenBits) {
  for (const double far : {300.4, 32767.2, 32768.6, 70000.0}) {
    std::vector<ProjectedPixel> P = {{true, 0.0, 0.0},  {true, 0.49, 0.51}, {false, 0.0, 0.0},
                                     {true, 17.5, 3.2}, {true, far, 2.0},   {false, 40000.0, 40000.0}};
    std::vector<fill_cells::PixelSpan> wide;
    std::vector<fill_cells::PixelSpan16> narrow;
    fill_cells::compute_pixel_spans(P, wide);
    const bool fits = fill_cells::compute_pixel_spans(P, narrow);
    EXPECT_EQ(fits, far < 32767.5) << far;
    if (!fits) continue;
    ASSERT_EQ(narrow.size(), wide.size());
    for (std::size_t k = 0; k < P.size(); ++k) {
      const auto& n = narrow[k];
      const auto& w = wide[k];
      if (!P[k].usable) {
        EXPECT_TRUE(n.xlo == fill_cells::PixelSpan16::kUnusable && w.xlo == fill_cells::kUnusable) << k;
        continue;
      }
      EXPECT_TRUE(n.xlo == w.xlo && n.xhi == w.xhi && n.ylo == w.ylo && n.yhi == w.yhi) << far << " " << k;
    }
  }
}

// A span kept in the point decodes to the span worked out for an array of them, at positions on,
// just off and between pixel centres and the frame's first column and row; a point beyond 32766
// pixels keeps none.
TEST(Fill, SpansKeptInThePoints) {
  const double at[] = {0.0, 0.499, 0.5, 0.501, 0.5015, 1.4985, 1.499, 1.5, 1.501, 2.0, 17.25, 1293.999, 32766.4};
  std::vector<ProjectedPixel> P;
  for (const double x : at)
    for (const double y : at) P.push_back(ProjectedPixel{true, x, y});
  std::vector<fill_cells::PixelSpan> wide;
  fill_cells::compute_pixel_spans(P, wide);
  for (std::size_t k = 0; k < P.size(); ++k) {
    auto p = P[k];
    ASSERT_TRUE(fill_cells::embed_pixel_span(p)) << p.x << " " << p.y;
    const auto n = fill_cells::EmbeddedSpans{&p}[0];
    const auto& w = wide[k];
    EXPECT_TRUE(n.xlo == w.xlo && n.xhi == w.xhi && n.ylo == w.ylo && n.yhi == w.yhi) << p.x << " " << p.y;
  }
  for (const double far : {32767.6, 40000.0}) {
    ProjectedPixel p{true, far, 3.0}, q{true, 3.0, far};
    EXPECT_FALSE(fill_cells::embed_pixel_span(p)) << far;
    EXPECT_FALSE(fill_cells::embed_pixel_span(q)) << far;
  }
  const ProjectedPixel none{false, 4.0, 4.0};
  EXPECT_EQ(fill_cells::EmbeddedSpans{&none}[0].xlo, fill_cells::PixelSpan16::kUnusable);
}

TEST(Fill, InverseProjectedGridCases) {
  const auto map = two_bins();
  auto plate = ProjectionSpec{projection_spec::PlateCarree{}}.build_projector({}, 0.0, {}, {}).value();
  auto global = [&](std::size_t nx, double lon0) {
    InverseProjectedGrid g;
    g.projector = plate;
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t i = 0; i < nx; ++i) {
        g.lat.push_back(-10.0 + 10.0 * j);
        g.lon.push_back(lon0 + double(i));
      }
    }
    return g;
  };
  // 360 columns, values 5 except column 359 (15): the wrap cell between 359 and 0 mixes them.
  for (std::size_t nx : {360u, 361u}) {
    auto g = global(nx, 0.0);
    std::vector<double> v(nx * 3, 5.0);
    for (std::size_t j = 0; j < 3; ++j) v[j * nx + 359] = 15.0;
    if (nx == 361) {
      for (std::size_t j = 0; j < 3; ++j) v[j * nx + 360] = 5.0;
    }
    RgbaImage layer(2, 1);
    // Pixels at longitude -0.75 and -0.25 (between column 359 and 0, wrapped).
    fill_inverse_projected(layer, ProjectedExtent{-0.75, -0.25, 0, 0}, v, 3, nx, g, map, false);
    EXPECT_EQ(layer.get(0, 0), (Rgba{0, 0, 255, 255})) << nx;  // 12.5
    EXPECT_EQ(layer.get(1, 0), (Rgba{255, 0, 0, 255})) << nx;  // 7.5
  }
  // A regional grid across 180 is sampled on both sides.
  InverseProjectedGrid r;
  r.projector = ProjectionSpec{projection_spec::PlateCarree{}}.build_projector({}, 180.0, {}, {}).value();
  for (std::size_t j = 0; j < 2; ++j) {
    for (std::size_t i = 0; i < 21; ++i) {
      r.lat.push_back(float(j));
      r.lon.push_back(170.0 + double(i));  // 170 .. 190
    }
  }
  std::vector<double> rv(42);
  for (std::size_t k = 0; k < 42; ++k) rv[k] = (k % 21) < 10 ? 5.0 : 15.0;
  RgbaImage rl(2, 1);
  fill_inverse_projected(rl, ProjectedExtent{-5, 5, 0.5, 0.5}, rv, 2, 21, r, map, false);
  EXPECT_EQ(rl.get(0, 0), (Rgba{255, 0, 0, 255}));  // 175
  EXPECT_EQ(rl.get(1, 0), (Rgba{0, 0, 255, 255}));  // 185 = -175
  // Pixel positions are kept per frame, projection and grid: the same extent and grid under another
  // central longitude samples other columns, and going back samples the first ones again.
  {
    auto g = global(360, -180.0);
    std::vector<double> v(360 * 3);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = g.lon[k] < 0.0 ? 5.0 : 15.0;
    std::vector<Rgba> seen;
    for (double central : {-90.0, 90.0, -90.0}) {
      g.projector =
          ProjectionSpec{projection_spec::PlateCarree{}}.build_projector({}, central, {}, {}).value();
      RgbaImage px(1, 1);
      fill_inverse_projected(px, ProjectedExtent{0, 0, 0, 0}, v, 3, 360, g, map, false);
      seen.push_back(px.get(0, 0));
    }
    EXPECT_EQ(seen[0], (Rgba{255, 0, 0, 255}));  // -90: 5
    EXPECT_EQ(seen[1], (Rgba{0, 0, 255, 255}));  // 90: 15
    EXPECT_EQ(seen[2], seen[0]);
  }
  // North-to-south rows sample like south-to-north ones.
  auto ns = global(360, 0.0);
  std::vector<double> nv(360 * 3);
  for (std::size_t k = 0; k < nv.size(); ++k) nv[k] = (k / 360) == 0 ? 5.0 : 15.0;  // row 0 at -10
  auto sn = ns;
  std::vector<double> sv(nv.size());
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t i = 0; i < 360; ++i) {
      sn.lat[j * 360 + i] = ns.lat[(2 - j) * 360 + i];
      sv[j * 360 + i] = nv[(2 - j) * 360 + i];
    }
  }
  RgbaImage a(5, 5), b(5, 5);
  fill_inverse_projected(a, ProjectedExtent{0, 40, -10, 10}, nv, 3, 360, ns, map, false);
  fill_inverse_projected(b, ProjectedExtent{0, 40, -10, 10}, sv, 3, 360, sn, map, false);
  EXPECT_EQ(a, b);
  // Robinson pixels outside the outline stay transparent; polar stereographic and southern cones fill.
  auto rob = ProjectionSpec{projection_spec::Robinson{0}}.build_projector({}, {}, {}, {}).value();
  auto world = global(360, -180.0);
  world.projector = rob;
  std::vector<double> wv(360 * 3, 5.0);
  RgbaImage corner(3, 3);
  fill_inverse_projected(corner, ProjectedExtent{-17e6, 17e6, -9e6, 9e6}, wv, 3, 360, world, map, false);
  EXPECT_EQ(corner.get(0, 0).a, 0);
  EXPECT_EQ(corner.get(1, 1).a, 255);
  for (auto spec : {ProjectionSpec{projection_spec::PolarStereographic{false, 60, 0}},
                    ProjectionSpec{projection_spec::LambertConformal{-30, -10, 0}},
                    ProjectionSpec{projection_spec::AlbersEqualArea{-30, -10, 0, -20}}}) {
    InverseProjectedGrid g = global(360, -180.0);
    g.projector = spec.build_projector(-20.0, {}, {}, {}).value();
    const auto [cx, cy] = g.projector.project(0.0, 0.0);
    RgbaImage one(1, 1);
    fill_inverse_projected(one, ProjectedExtent{cx, cx, cy, cy}, wv, 3, 360, g, map, false);
    EXPECT_EQ(one.get(0, 0).a, 255) << spec.value.index();
  }
}

// A missing value (below ground, masked) leaves a hole as the triangle fill does: a cell with a
// missing corner is cut along its first-to-opposite-corner diagonal, the half without the missing
// corner is interpolated and the half with it draws nothing (it used to be painted whole in one
// corner's value, a flat block on coarse grids), inside the grid's footprint.
TEST(Fill, InverseProjectedMissingCornersLeaveTriangleHoles) {
  const auto map = two_bins();
  InverseProjectedGrid g;
  g.projector = ProjectionSpec{projection_spec::PlateCarree{}}.build_projector({}, 0.0, {}, {}).value();
  constexpr std::size_t nx = 4, ny = 3;
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      g.lat.push_back(-10.0 + 10.0 * double(j));
      g.lon.push_back(double(i));
    }
  }
  std::vector<double> v(nx * ny, 5.0);
  v[1 * nx + 2] = std::numeric_limits<double>::quiet_NaN();  // latitude 0, longitude 2
  v[1 * nx + 3] = 15.0;
  struct Case {
    double lon, lat;
    Rgba expected;
  };
  const Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255}, none{0, 0, 0, 0};
  const Case cases[] = {
      {0.5, -5.0, red},   // every corner known
      {1.5, -8.0, none},  // both halves of the cell touch the missing corner
      {1.2, -2.0, none},
      {2.8, -8.0, red},   // the half away from it: (5, 5, 15) weighed 0.2, 0.6, 0.2 is 7
      {2.9, -4.0, blue},  // 5 * 0.1 + 5 * 0.3 + 15 * 0.6 = 11
      {2.2, -2.0, none},  // the half holding it
      {2.5, 5.0, none},   // the cell above, on the missing corner's side
  };
  for (const Case& c : cases) {
    RgbaImage one(1, 1);
    ByteMask footprint(1, 1);
    fill_inverse_projected(one, ProjectedExtent{c.lon, c.lon, c.lat, c.lat}, v, ny, nx, g, map, false,
                           &footprint);
    EXPECT_EQ(one.get(0, 0), c.expected) << c.lon << " " << c.lat;
    // A hole is still inside the grid's footprint (the map under it is kept); beyond the grid is not.
    EXPECT_EQ(footprint.on[0], 255) << c.lon << " " << c.lat;
  }
  RgbaImage beyond(1, 1);
  ByteMask footprint(1, 1);
  fill_inverse_projected(beyond, ProjectedExtent{3.5, 3.5, 0, 0}, v, ny, nx, g, map, false, &footprint);
  EXPECT_EQ(footprint.on[0], 0);
}

// A coarse grid under a large frame is filled run by run (one grid cell per run of pixels, a cell
// inside one colour bin painted whole); every pixel must still take the colour that sampling it
// alone gives. The reference samples each pixel of a plate carree frame directly: cells across many
// bins, cells lying exactly on a level or on the mask threshold, a missing corner, a flat region, a
// grid that wraps around the globe; a small frame over the same grid takes the per-pixel path.
TEST(Fill, InverseProjectedRunsMatchPerPixelSampling) {
  LeveledColormap masked;
  for (int k = 0; k <= 40; ++k) masked.levels.push_back(0.5 * k);
  for (int k = 0; k < 40; ++k)
    masked.colors.push_back(Rgba{std::uint8_t(6 * k), std::uint8_t(250 - 6 * k), 90, 255});
  masked.colors[7].a = 0;  // a transparent bin
  masked.over_color = Rgba{1, 2, 3, 255};
  masked.mask_below = 1.0;
  // Levels from 3 up: the values under the first level take the under colour from the mask up.
  LeveledColormap under = masked;
  for (double& l : under.levels) l += 3.0;
  under.under_color = Rgba{9, 8, 7, 255};
  for (const LeveledColormap& map : {masked, under}) {
    auto plate = ProjectionSpec{projection_spec::PlateCarree{}}.build_projector({}, 0.0, {}, {}).value();
    struct Case {
      std::size_t nx;  // 360: a global grid that wraps
      ProjectedExtent e;
      std::uint32_t w, h;
    };
    std::vector<Case> cases = {{8, {0.0, 7.0, -10.0, 10.0}, 400, 240},
                               {8, {0.0, 7.0, -10.0, 10.0}, 1003, 41},  // cells 143 pixels wide
                               {8, {0.3, 6.9, -9.0, 9.5}, 7, 5},        // a few pixels a cell: per pixel
                               {360, {177.0, 183.0, -10.0, 10.0}, 300, 200}};  // across the seam
    // Cells about ten pixels wide, the frame starting and ending inside one: the first and the last
    // run of a row (which ends at the row's end) 1 to 10 pixels long, the cells decided pixel by pixel.
    for (int k = 0; k < 10; ++k) cases.push_back({8, {0.05 + 0.1 * k, 6.99 - 0.1 * k, -10.0, 10.0}, 72, 4});
    for (const Case& c : cases) {
      const std::size_t nx = c.nx, ny = 5;
      InverseProjectedGrid g;
      g.projector = plate;
      std::vector<double> v(nx * ny);
      for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
          g.lat.push_back(-10.0 + 5.0 * double(j));
          g.lon.push_back(nx == 360 ? -180.0 + double(i) : double(i));
          v[j * nx + i] = 0.7 + 2.9 * double(i % 8) + 1.3 * double(j);  // across many bins
        }
      }
      auto at = [&](std::size_t i, std::size_t j) -> double& {
        return v[j * nx + (nx == 360 ? (i + 357) % 360 : i)];
      };
      for (std::size_t i : {0u, 1u}) at(i, 0) = at(i, 1) = 1.0;   // on the mask threshold
      for (std::size_t i : {2u, 3u}) at(i, 3) = at(i, 4) = 4.5;   // on a level
      at(5, 2) = std::numeric_limits<double>::quiet_NaN();        // a missing corner
      for (std::size_t i : {6u, 7u}) at(i, 0) = at(i, 1) = 12.2;  // one bin
      at(4, 4) = 25.0;                                            // above the last level
      for (std::size_t i : {4u, 5u}) at(i, 0) = at(i, 1) = 2.0;   // one bin, or under the levels
      for (std::size_t i : {6u, 7u}) at(i, 3) = at(i, 4) = 30.0;  // all above the levels
      RgbaImage layer(c.w, c.h);
      ByteMask footprint(c.w, c.h);
      fill_inverse_projected(layer, c.e, v, ny, nx, g, map, false, &footprint);
      std::size_t painted = 0;
      for (std::uint32_t py = 0; py < c.h; ++py) {
        for (std::uint32_t px = 0; px < c.w; ++px) {
          const double y = c.e.y_max - double(py) / double(c.h - 1) * (c.e.y_max - c.e.y_min);
          const double lon = c.e.x_min + double(px) / double(c.w - 1) * (c.e.x_max - c.e.x_min);
          const double fy = (y - g.lat[0]) / 5.0;
          // Longitudes are brought into (-180, 180] before they meet the grid, as the fill does.
          const double fx = (lon > 180.0 ? lon - 360.0 : lon) - g.lon[0];
          // A grid that wraps covers every longitude (its last cell joins the first column).
          const bool inside =
              fy >= 0.0 && fy <= double(ny - 1) && (nx == 360 || (fx >= 0.0 && fx <= double(nx - 1)));
          Rgba want{};
          if (inside) {
            const std::size_t x0 = std::min(std::size_t(std::floor(fx)), nx - 1);
            const std::size_t x1 = nx == 360 ? (x0 + 1) % 360 : std::min(x0 + 1, nx - 1);
            const std::size_t y0 = std::size_t(std::floor(fy)), y1 = std::min(y0 + 1, ny - 1);
            want = color_for_value(
                map, render_internal::sample_cell(v, nx, x0, x1, y0, y1, fx - double(x0), fy - double(y0)));
          }
          ASSERT_EQ(footprint.row(py)[px], inside ? 255 : 0) << c.nx << " " << px << "," << py;
          if (want.a == 0) want = Rgba{};
          ASSERT_EQ(layer.get(px, py), want) << c.nx << " " << px << "," << py;
          painted += want.a != 0;
        }
      }
      EXPECT_GT(painted, std::size_t(c.w) * c.h / 2) << c.nx;
      // Asked with an empty footprint, the fill draws the same and marks one only for a frame that
      // the grid covers in part (this frame, and the frame widened beyond the grid), the same one.
      for (const bool wider : {false, true}) {
        const double grow = wider ? 1.5 : 0.0;
        const ProjectedExtent e{c.e.x_min - grow, c.e.x_max + grow, c.e.y_min - 3 * grow,
                                c.e.y_max + 3 * grow};
        RgbaImage whole_layer(c.w, c.h), lazy_layer(c.w, c.h);
        ByteMask whole(c.w, c.h), lazy;
        fill_inverse_projected(whole_layer, e, v, ny, nx, g, map, false, &whole);
        fill_inverse_projected(lazy_layer, e, v, ny, nx, g, map, false, &lazy);
        EXPECT_EQ(lazy_layer, whole_layer) << c.nx << " " << wider;
        // The grid's points as a request holds them (floats, read in place) draw the same.
        const std::vector<float> lat32(g.lat.begin(), g.lat.end()), lon32(g.lon.begin(), g.lon.end());
        const InverseProjectedGrid in_place{g.projector, g.clip_bounds, {}, {}, lat32, lon32};
        RgbaImage float_layer(c.w, c.h);
        fill_inverse_projected(float_layer, e, v, ny, nx, in_place, map, false);
        EXPECT_EQ(float_layer, whole_layer) << c.nx << " " << wider;
        // Onto a layer holding other bytes, the form that writes every pixel gives the layer that a
        // cleared one takes (by runs, per pixel and nearest), with the same footprint.
        for (const bool nearest : {false, true}) {
          RgbaImage cleared(c.w, c.h), dirty(c.w, c.h);
          std::fill(dirty.pixels.begin(), dirty.pixels.end(), std::uint8_t{0xA5});
          ByteMask cleared_mask, dirty_mask;
          fill_inverse_projected(cleared, e, v, ny, nx, g, map, nearest, &cleared_mask);
          render_internal::fill_inverse_projected_whole(dirty, e, v, ny, nx, g, map, nearest, &dirty_mask);
          EXPECT_EQ(dirty, cleared) << c.nx << " " << wider << " " << nearest;
          EXPECT_EQ(dirty_mask.on, cleared_mask.on) << c.nx << " " << wider << " " << nearest;
        }
        bool on = false, off = false;
        for (const std::uint8_t b : whole.on) (b != 0 ? on : off) = true;
        EXPECT_EQ(off, wider) << c.nx;
        if (on && off) {
          EXPECT_EQ(lazy.width, whole.width) << c.nx;
          EXPECT_EQ(lazy.height, whole.height) << c.nx;
          EXPECT_EQ(lazy.on, whole.on) << c.nx;
        } else {
          EXPECT_TRUE(lazy.on.empty()) << c.nx << " " << wider;
        }
      }
    }
  }
}

// A run of one colour covers its pixels and no more, for every length and every rest after the
// groups of four.
TEST(Pipeline, PixelRunsCoverTheirPixels) {
  const Rgba color{12, 34, 56, 78};
  for (std::size_t count = 0; count <= 19; ++count) {
    std::vector<std::uint8_t> row(4 * 24, 0xA5), want = row;
    for (std::size_t i = 0; i < count; ++i) std::memcpy(want.data() + 4 * (i + 2), &color, 4);
    render_internal::fill_pixel_run(row.data() + 8, color, count);
    EXPECT_EQ(row, want) << count;
  }
}

// A map's canvas is its static base copied over a spare canvas as an earlier map left it: every
// pixel is written, from the base's runs as from its first build.
TEST(Pipeline, StaticBaseWritesEveryPixelOfASpareCanvas) {
  auto req = small_temperature_map();
  const auto settings = corvane_test::render_settings(StaticPlotStyle::Baseline);
  NativeRenderer r;
  release_idle_render_memory();
  const RgbaImage clean = r.render_image(req, settings).value();
  for (const std::size_t size :
       {std::size_t(300) * 200 * 4, std::size_t(64) * 4, std::size_t(900) * 700 * 4}) {
    std::vector<std::uint8_t> spare(size, 0xA5);
    render_internal::give_spare_canvas(spare);
    EXPECT_EQ(r.render_image(req, settings).value(), clean) << size;
  }
  release_idle_render_memory();
}

// A map drawn on one task and saved on another writes the bytes of the save made in one call, and
// its canvas goes back to the spares (the next map's base is written over it, not into new pages).
TEST(Pipeline, AMapSavedApartFromItsDrawingWritesTheSameBytesAndGivesBackItsCanvas) {
  auto req = small_temperature_map();
  const auto settings = corvane_test::render_settings(StaticPlotStyle::Baseline);
  const auto dir = fs::temp_directory_path() / ("corvane_drawn_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::uint8_t> whole, apart;
  ASSERT_TRUE(save_png_keeping_bytes(req, dir / "whole.png", {}, settings, whole));
  release_idle_render_memory();  // no spare canvas is left
  auto map = draw_map_image(req, settings);
  ASSERT_TRUE(map);
  finish_map_image(*map);
  ASSERT_TRUE(save_drawn_map_keeping_bytes(*map, dir / "apart.png", {}, apart));
  EXPECT_EQ(apart, whole);
  EXPECT_TRUE(map->image.pixels.empty());  // taken as a spare
  release_idle_render_memory();
  fs::remove_all(dir);
}

TEST(Pipeline, RendersDeterministicallyWithCachesAndSupersampling) {
  auto req = small_temperature_map();
  const Field2D& field = req.field;
  const auto settings = corvane_test::render_settings(StaticPlotStyle::Baseline);
  NativeRenderer r;
  auto a = r.render_image(req, settings).value();
  auto b = r.render_image(req, settings).value();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.width, 300u);
  // Changing only the background invalidates the static base.
  req.background = Rgba{240, 240, 240, 255};
  auto c = r.render_image(req, settings).value();
  EXPECT_EQ(c.get(0, 0), (Rgba{240, 240, 240, 255}));
  req.background = Rgba{255, 255, 255, 255};
  // Factor 3 with sharpening keeps opaque edges (no transparent frame).
  req.supersample_factor = 3;
  auto s = r.render_image(req, settings).value();
  EXPECT_EQ(s.width, 300u);
  for (std::uint32_t x = 0; x < s.width; ++x) EXPECT_EQ(s.get(x, 0).a, 255);
  for (std::uint32_t y = 0; y < s.height; ++y) EXPECT_EQ(s.get(s.width - 1, y).a, 255);
  // Style 3 raises the factor to 2 whatever the request says.
  RenderStateTiming st;
  req.supersample_factor = 1;
  EXPECT_EQ(prepare_render(req, corvane_test::render_settings(StaticPlotStyle::CleanAtlasQuality), st)->opts.supersample_factor, 2u);
  EXPECT_FALSE(prepare_render(req, corvane_test::render_settings(StaticPlotStyle::CleanAtlasQuality), st)->opts.sharpen);
  EXPECT_EQ(prepare_render(req, corvane_test::render_settings(StaticPlotStyle::OperationalFast), st)->opts.colormap.levels.size(),
            5u * 16 + 1);
  // Contour-only requests use the blank map and overlay tones.
  auto contour = MapRenderRequest::contour_only(field);
  auto p = prepare_render(contour, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
  EXPECT_EQ(p.opts.visual_mode, ProductVisualMode::OverlayAnalysis);
  EXPECT_EQ(p.values[0], 0.5);
  contour.contours.push_back(ContourLayer{field.values, {5}, ContourStyle{Rgba{0, 0, 0, 255}}});
  contour.visual_mode = ProductVisualMode::PanelMember;
  auto cm = MapRenderRequest::contour_only(field);
  cm.color_scale.value = DiscreteColorScale{5.0, {0, 1}, {kTransparent}, ExtendMode::Neither};
  EXPECT_FALSE(is_contour_only(cm));
  // Upper-air mode recolours contours.
  auto ua = req;
  ua.visual_mode = ProductVisualMode::UpperAirAnalysis;
  ua.contours.push_back(ContourLayer{field.values, {5}, ContourStyle{Rgba{200, 0, 0, 255}}});
  EXPECT_EQ(prepare_render(ua, corvane_test::render_settings(StaticPlotStyle::Baseline), st)->opts.contours[0].color,
            (Rgba{30, 36, 44, 255}));
  // A projection that cannot be built still renders.
  auto nanfield = field;
  for (auto& v : nanfield.grid.lon) v = NAN;
  auto pr = MapRenderRequest::for_palette_fill(nanfield, WeatherPalette::Winds, {0, 50}, ExtendMode::Neither);
  pr.projection = ProjectionFrame{{}, {}, {}, ProjectionSpec{projection_spec::PlateCarree{}}};
  pr.width = 50, pr.height = 40;
  EXPECT_TRUE(r.render_image(pr, settings));
}

TEST(Pipeline, BadInputGivesErrorsNotCrashes) {
  auto field = grid_field(4, 3, 0, 0, 1.0, [](std::size_t, std::size_t) { return NAN; });
  auto req = MapRenderRequest::for_palette_fill(field, WeatherPalette::Winds, {0, 50}, ExtendMode::Both);
  NativeRenderer r;
  const auto settings = corvane_test::render_settings();
  req.width = 0, req.height = 0;
  EXPECT_TRUE(r.render_image(req, settings));  // an empty image
  req.width = 100000, req.height = 100000;
  auto big = r.render_image(req, settings);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "render canvas 100000x100000 exceeds the renderer's size limit");
  req.width = 64, req.height = 48;
  auto nan_only = r.render_image(req, settings);
  ASSERT_TRUE(nan_only);
  req.contours.push_back(ContourLayer{std::vector<float>(5), {1}, {}});
  EXPECT_EQ(r.render_image(req, settings).error().message(),
            "field grid shape does not match render layer length for contour: expected 12, got 5");
}

TEST(Png, ChunksFiltersRoundTripAndAtomicWrite) {
  RgbaImage img(7, 5);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = std::uint8_t(i * 37 + 11);
  for (auto mode : {PngCompression::Default, PngCompression::Fast, PngCompression::Fastest}) {
    auto [bytes, ms] = encode_rgba_png_profile_with_options(img, PngWriteOptions{mode});
    auto d = decode_png(bytes);
    EXPECT_EQ(d.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(d.bit_depth, 8);
    EXPECT_EQ(d.color_type, 6);
    EXPECT_EQ(d.interlace, 0);
    EXPECT_EQ(d.rgba, img.pixels);
    for (int f : d.filters) EXPECT_EQ(f, mode == PngCompression::Fastest ? 0 : 2);
  }
  RgbaImage one(1, 1, Rgba{1, 2, 3, 4});
  EXPECT_EQ(decode_png(encode_rgba_png_profile_with_options(one, {}).first).rgba, one.pixels);
  EXPECT_TRUE(encode_rgba_png_profile_with_options(RgbaImage(0, 3), {}).first.empty());

  const auto dir = fs::temp_directory_path() / ("corvane_png_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto plain = save_rgba_png_profile_with_options(img, dir / "a.png", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->png_output_ms, plain->png_encode_ms + plain->file_write_ms);
  EXPECT_EQ(plain->state_timing.validate_ms, 0u);
  auto missing = save_rgba_png_profile_with_options(img, dir / "no" / "such" / "b.png", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to write rendered PNG to " +
                                           (dir / "no" / "such" / "b.png").string() +
                                           ": No such file or directory (os error 2)");
  EXPECT_FALSE(save_rgba_png_profile_with_options(RgbaImage(0, 0), dir / "empty.png", {}));
  EXPECT_FALSE(fs::exists(dir / "empty.png"));

  auto field = grid_field(6, 5, 30, -100, 1.0, [](std::size_t i, std::size_t) { return float(i); });
  auto req = MapRenderRequest::for_palette_fill(field, WeatherPalette::Winds, {0, 6}, ExtendMode::Both);
  req.width = 120, req.height = 90;
  const auto settings = corvane_test::render_settings(StaticPlotStyle::Baseline);
  auto saved = NativeRenderer{}.save_png_profile_with_options_and_style(req, dir / "map.png", {}, settings);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->png_output_ms, saved->render_to_image_ms + saved->png_encode_ms);
  std::ifstream in(dir / "map.png", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto d = decode_png(bytes);
  NativeRenderer r;
  EXPECT_EQ(d.rgba, r.render_image(req, settings)->pixels);
  // An unwritable target leaves no file under the final name, and the old file stays whole.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto denied = save_png_profile_with_options_and_style(req, dir / "map2.png", {}, settings);
  fs::permissions(dir, fs::perms::owner_all);
  if (::geteuid() != 0) {
    EXPECT_FALSE(denied);
    EXPECT_FALSE(fs::exists(dir / "map2.png"));
  }
  // Trimming makes the PNG lower than the canvas.
  {
    const auto trim = corvane_test::render_settings(
        {{"CORVANE_PLOT_STYLE", "operational"}, {"CORVANE_TRIM_VERTICAL_WHITESPACE", " Yes"}});
    req.show_colorbar = false;
    auto t = save_png_profile_with_options_and_style(req, dir / "trim.png", {}, trim);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->render_to_image_ms, t->image_timing.total_ms);
    // The trim travels with the settings: the same map saved without it keeps the canvas height.
    auto untrimmed = trim;
    untrimmed.trim_vertical_whitespace = false;
    ASSERT_TRUE(save_png_profile_with_options_and_style(req, dir / "full.png", {}, untrimmed));
    auto height_of = [&](const char* name) {
      std::ifstream file(dir / name, std::ios::binary);
      return decode_png(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(file)), {})).height;
    };
    EXPECT_EQ(height_of("full.png"), 90u);
    EXPECT_LT(height_of("trim.png"), 90u);
  }
  fs::remove_all(dir);
}

// The IDAT stream is deflated in slices of rows joined into one zlib stream. Slices of one row up
// to the whole image, over pictures that deflate to each kind of block (noise: stored; a few flat
// rows: fixed codes; gradients and stripes: dynamic codes), must inflate with zlib (which checks
// the joined Adler-32) and libpng to the same pixels, and the bytes must not depend on the number
// of threads.
TEST(Png, SlicedStreamsJoinIntoOneStream) {
  std::uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1664525u + 1013904223u, std::uint8_t(seed >> 24); };
  struct Picture {
    const char* name;
    RgbaImage image;
  };
  std::vector<Picture> pictures;
  RgbaImage noise(97, 41);
  for (auto& b : noise.pixels) b = rnd();
  pictures.push_back({"noise", noise});
  pictures.push_back({"flat", RgbaImage(33, 29, Rgba{200, 10, 10, 255})});
  RgbaImage mixed(300, 64);
  for (std::uint32_t y = 0; y < mixed.height; ++y) {
    for (std::uint32_t x = 0; x < mixed.width; ++x) {
      const bool stripe = (y / 7) % 3 == 0;
      mixed.set(x, y,
                stripe ? Rgba{rnd(), rnd(), 0, 255} : Rgba{std::uint8_t(x), std::uint8_t(y * 3), 90, 255});
    }
  }
  pictures.push_back({"mixed", mixed});
  for (const auto& [name, image] : pictures) {
    for (auto mode : {PngCompression::Default, PngCompression::Fast, PngCompression::Fastest}) {
      for (std::uint32_t rows : {1u, 2u, 5u, 16u, image.height - 1, image.height, 0u}) {
        const PngWriteOptions o{mode, rows};
        const auto bytes = encode_rgba_png_profile_with_options(image, o).first;
        const auto d = decode_png(bytes);
        EXPECT_EQ(d.rgba, image.pixels) << name << " rows " << rows;
        // Every slice but the last ends in an empty stored block (a joined stream, not the
        // single-stream way out).
        const std::uint32_t slices = rows == 0 ? 1 : (image.height + rows - 1) / rows;  // 0: one slice here
        const std::uint8_t empty_stored[4] = {0x00, 0x00, 0xFF, 0xFF};
        std::size_t found = 0;
        for (auto at = bytes.begin();
             (at = std::search(at, bytes.end(), empty_stored, empty_stored + 4)) != bytes.end(); ++at)
          ++found;
        EXPECT_GE(found, slices - 1) << name << " rows " << rows;
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        EXPECT_EQ(encode_rgba_png_profile_with_options(image, o).first, bytes) << name << " rows " << rows;
      }
    }
  }
}

// A map-sized image is deflated in several slices, on one thread as on all: the same bytes, so a
// map's content identity does not depend on the machine's or the process's thread count.
TEST(Png, MapSizedImageOnOneAndAllThreads) {
  RgbaImage image(700, 600);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x)
      image.set(x, y,
                Rgba{std::uint8_t(x * y >> 7), std::uint8_t(x / 3 + y), std::uint8_t((x ^ y) & 0xF0), 255});
  }
  const auto all = encode_rgba_png_profile_with_options(image, {}).first;
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const auto single = encode_rgba_png_profile_with_options(image, {}).first;
  EXPECT_EQ(decode_png(all).rgba, image.pixels);
  EXPECT_EQ(single, all);
}

// The downsample and the sharpening run in bands of rows: the same pixels on one thread and on all.
TEST(Pipeline, DownsampleAndSharpenOnOneAndAllThreads) {
  RgbaImage big(600, 450);
  for (std::uint32_t y = 0; y < big.height; ++y) {
    for (std::uint32_t x = 0; x < big.width; ++x)
      big.set(x, y,
              Rgba{std::uint8_t(x * 7 + y), std::uint8_t((x / 9) * 40), std::uint8_t(y % 3 * 100), 255});
  }
  const auto small = resize_lanczos3(big, 200, 150);
  const auto sharp = sharpen_image(small);
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  EXPECT_TRUE(resize_lanczos3(big, 200, 150).pixels == small.pixels);
  EXPECT_TRUE(sharpen_image(small).pixels == sharp.pixels);
}

// The downsample adds source rows in blocks of 16 bytes and the rest of a row one byte at a time.
// An image of one colour must come out of that colour everywhere, whatever the width leaves after
// the blocks (0, 4, 8 or 12 bytes): a column in the rest that was skipped or added twice would not.
TEST(Pipeline, DownsampleFillsEveryColumnOfTheRow) {
  const Rgba colour{37, 128, 201, 255};
  for (const std::uint32_t w : {64u, 65u, 66u, 67u}) {
    const RgbaImage big(w, 40, colour);
    const auto small = resize_lanczos3(big, w / 2, 20);
    for (std::uint32_t y = 0; y < small.height; ++y) {
      for (std::uint32_t x = 0; x < small.width; ++x)
        ASSERT_EQ(small.get(x, y), colour) << "width " << w << " at " << x << ", " << y;
    }
  }
}

// The sharpening kernel sums to one, but 1.88 and 0.22 are not exact in binary: a flat 255 came
// out at 254.99999999999997 and was truncated to 254, so supersampled, sharpened maps were nowhere
// opaque. Rounded to nearest, an opaque neighbourhood stays 255 and a flat area keeps its value.
TEST(Pipeline, SharpeningKeepsOpaqueAreasOpaque) {
  for (std::uint8_t level : {std::uint8_t(0), std::uint8_t(37), std::uint8_t(128), std::uint8_t(255)}) {
    RgbaImage flat(9, 7);
    for (std::uint32_t y = 0; y < flat.height; ++y)
      for (std::uint32_t x = 0; x < flat.width; ++x) flat.set(x, y, Rgba{level, level, level, 255});
    const auto sharp = sharpen_image(flat);
    EXPECT_TRUE(sharp.pixels == flat.pixels) << int(level);
  }
  // A map under the "best" style (supersampled and sharpened): opaque wherever the same map without
  // sharpening is.
  auto req = small_temperature_map();
  auto settings = corvane_test::render_settings({{"CORVANE_PLOT_STYLE", "best"}});
  NativeRenderer r;
  RenderStateTiming st;
  ASSERT_TRUE(prepare_render(req, corvane_test::render_settings(StaticPlotStyle::CleanAtlasCombined), st)->opts.sharpen);
  ASSERT_GE(prepare_render(req, corvane_test::render_settings(StaticPlotStyle::CleanAtlasCombined), st)->opts.supersample_factor, 2u);
  const auto sharp = r.render_image(req, settings).value();
  req.supersample_sharpen = false;
  settings = corvane_test::render_settings({{"CORVANE_PLOT_STYLE", "quality"}});
  const auto soft = r.render_image(req, settings).value();
  ASSERT_EQ(sharp.width, soft.width);
  std::size_t opaque = 0;
  for (std::uint32_t y = 0; y < sharp.height; ++y) {
    for (std::uint32_t x = 0; x < sharp.width; ++x) {
      if (soft.get(x, y).a != 255) continue;
      ++opaque;
      ASSERT_EQ(sharp.get(x, y).a, 255) << x << " " << y;
    }
  }
  EXPECT_GT(opaque, std::size_t(sharp.width) * sharp.height / 2);
}

// A 2.5-degree global grid from 0 to 357.5 east, as a GFS file holds it, filled by triangles on
// plate carree and Robinson: the cells between 357.5 and 0 close the globe, so the map shows no
// column of background along 0 degrees. The same grid with its first column repeated at 360 (no
// gap to close) fills as many pixels, within the seam's few pixels of antialiasing.
TEST(Pipeline, TriangleFillOfAGlobalGridHasNoSeamAtItsFirstColumn) {
  auto fill_count = [](std::size_t nx, ProjectionSpec spec) {
    const std::size_t ny = 73;
    auto field = grid_field(nx, ny, -90, 0, 2.5, [](std::size_t, std::size_t j) { return 5.0f + float(j % 3); });
    auto req = MapRenderRequest::for_palette_fill(field, WeatherPalette::Temperature, {0, 10}, ExtendMode::Both);
    req.width = 720;
    req.height = 400;
    req.show_colorbar = false;
    ProjectedMapOptions o;
    o.projection = spec;
    o.basemap_style = BasemapStyle::None;
    o.frame_aspect_ratio = 720.0 / 400.0;
    auto map = build_projected_map_with_options(field.grid.lat, field.grid.lon, o);
    EXPECT_TRUE(map.has_value());
    apply_projected_map(req, *map);
    req.projection.reset();  // the triangle fill over the projected points
    const auto image = NativeRenderer().render_image(req, corvane_test::render_settings(StaticPlotStyle::Baseline)).value();
    // The field takes one colour (every value lies in one bin): the pixels of that colour.
    const Rgba fill = image.get(image.width / 4, image.height / 2);
    std::size_t filled = 0;
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < image.width; ++x) filled += image.get(x, y) == fill;
    return filled;
  };
  for (const auto& spec : {ProjectionSpec{projection_spec::PlateCarree{}}, ProjectionSpec{projection_spec::Robinson{}}}) {
    const std::size_t open = fill_count(144, spec), closed = fill_count(145, spec);
    EXPECT_GT(closed, 100'000u);
    EXPECT_NEAR(double(open), double(closed), 200.0) << spec.value.index();
  }
}

TEST(Png, Adler32Combine) {
  std::vector<std::uint8_t> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t((i * 7919) ^ (i >> 5));
  const auto adler = [&](std::size_t from, std::size_t to) {
    return std::uint32_t(::adler32(1, data.data() + from, uInt(to - from)));
  };
  // Splits at the ends, inside, and with a second run longer than the modulus.
  for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(65520), std::size_t(65521),
                          std::size_t(100000), data.size() - 1, data.size()}) {
    EXPECT_EQ(png_detail::adler32_combine(adler(0, cut), adler(cut, data.size()), data.size() - cut),
              adler(0, data.size()))
        << cut;
  }
  std::vector<std::uint8_t> ff(70000, 0xFF);  // sums close to the modulus
  const auto a = std::uint32_t(::adler32(1, ff.data(), 30000)),
             b = std::uint32_t(::adler32(1, ff.data(), 40000));
  EXPECT_EQ(png_detail::adler32_combine(a, b, 40000), std::uint32_t(::adler32(1, ff.data(), 70000)));
}

namespace {

// A constant 3 x 3 field whose points sit at projected (i, j), drawn without title or colour bar
// onto the given projected extent.
MapRenderRequest projected_3x3_request(std::uint32_t width, std::uint32_t height, ProjectedExtent extent) {
  auto field = grid_field(3, 3, 0, 0, 1.0, [](std::size_t, std::size_t) { return 5.0f; });
  auto req = MapRenderRequest::for_palette_fill(field, WeatherPalette::Winds, {0, 10}, ExtendMode::Both);
  req.width = width;
  req.height = height;
  req.show_colorbar = false;
  req.title.reset();
  req.field.name.clear();
  std::vector<double> x, y;
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t i = 0; i < 3; ++i) x.push_back(double(i)), y.push_back(double(j));
  }
  req.projected_domain = ProjectedDomain{x, y, extent};
  return req;
}

}  // namespace

// A framed map is centred on the canvas by its content. The label of the no-data swatch beside an
// upright bar ("data") reaches further right than this bar's tick labels ("0", "10"); measured with
// the rest, it moved the whole map sideways (7 pixels on a 1200 x 900 HRRR map). The map showing the
// hatch differs from the same map without it only where the hatch is and in the bar's column.
TEST(Pipeline, TheNoDataSwatchMovesNoFrame) {
  {
    auto plain = projected_3x3_request(400, 300, ProjectedExtent{-2, 2, 0, 2});
    plain.title = "No data beside a field";
    plain.domain_frame = DomainFrame{5, Rgba{0, 0, 0, 255}, 3, true, true, true};
    plain.show_colorbar = true;
    auto hatched = plain;
    hatched.polygon_fills.push_back(
        ProjectedPolygonFill{{{{-2, 0}, {0, 0}, {0, 2}, {-2, 2}}}, {}, PolygonFillRole::NoData});
    const auto settings = corvane_test::render_settings(StaticPlotStyle::Operational);  // the bar upright
    auto a = draw_map_image(plain, settings);
    auto b = draw_map_image(hatched, settings);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->image_timing.centring_unmeasured == std::nullopt && b->image_timing.centring_unmeasured);
    finish_map_image(*a);
    finish_map_image(*b);
    const RgbaImage &without = a->image, &with = b->image;
    ASSERT_EQ(without.width, with.width);
    ASSERT_EQ(without.height, with.height);
    // The hatch's box on the map: the first run of columns holding hatch pixels; the swatch's column
    // (the bar's) starts at the next column holding one.
    const auto hatch = [&](std::uint32_t x, std::uint32_t y) {
      const Rgba c = with.get(x, y);
      return c == kNoDataGround || c == kNoDataLine;
    };
    const auto column = [&](std::uint32_t x) {
      for (std::uint32_t y = 0; y < with.height; ++y)
        if (hatch(x, y)) return true;
      return false;
    };
    std::uint32_t hx0 = 0;
    while (hx0 < with.width && !column(hx0)) ++hx0;
    std::uint32_t hx1 = hx0;
    while (hx1 + 1 < with.width && column(hx1 + 1)) ++hx1;
    std::uint32_t bar = hx1 + 1;
    while (bar < with.width && !column(bar)) ++bar;
    ASSERT_LT(bar, with.width) << "no swatch beside the bar";
    --bar;  // the swatch's outline
    std::uint32_t hy0 = with.height, hy1 = 0;
    for (std::uint32_t y = 0; y < with.height; ++y)
      for (std::uint32_t x = hx0; x <= hx1; ++x)
        if (hatch(x, y)) hy0 = std::min(hy0, y), hy1 = std::max(hy1, y);
    std::size_t moved = 0;
    for (std::uint32_t y = 0; y < with.height; ++y)
      for (std::uint32_t x = 0; x < bar; ++x)
        moved += with.get(x, y) != without.get(x, y) &&
                 !(x + 1 >= hx0 && x <= hx1 + 1 && y + 1 >= hy0 && y <= hy1 + 1);
    EXPECT_EQ(moved, 0u);
  }
}

// A plate carree fill clipped to a box (lon 5-15 of a grid over 0-20) is drawn as a panel with blank
// margins: the no-data hatch of a cell in the margin is not drawn there alone on the blank, and the
// colour bar's swatch names the hatch only when the map shows some; a cell without a value inside the
// panel is hatched as before.
TEST(Pipeline, TheNoDataHatchKeepsToTheFillsGeographicClip) {
  auto field = grid_field(21, 11, 0, 0, 1.0, [](std::size_t i, std::size_t j) {
    return i >= 9 && i <= 11 && j >= 4 && j <= 6 ? std::numeric_limits<float>::quiet_NaN() : 5.0f;
  });
  auto base = MapRenderRequest::for_palette_fill(field, WeatherPalette::Winds, {0, 10}, ExtendMode::Both);
  base.width = 400;
  base.height = 300;
  base.title = "Hatch in a panel";
  base.domain_frame = DomainFrame{5, Rgba{0, 0, 0, 255}, 3, true, true, true};
  std::vector<double> x, y;
  for (std::size_t j = 0; j < 11; ++j)
    for (std::size_t i = 0; i < 21; ++i) x.push_back(double(i) - 10.0), y.push_back(double(j));
  base.projected_domain = ProjectedDomain{x, y, ProjectedExtent{-10, 10, 0, 10}};
  base.projection = ProjectionFrame{std::nullopt, 10.0, GeographicClipBounds{5, 15, 0, 10},
                                    ProjectionSpec{projection_spec::PlateCarree{}}};
  const auto square = [](double x0, double y0) {
    return ProjectedPolygonFill{
        {{{x0, y0}, {x0 + 2, y0}, {x0 + 2, y0 + 2}, {x0, y0 + 2}}}, {}, PolygonFillRole::NoData};
  };
  const ProjectedPolygonFill inside = square(-1, 4), margin = square(-9, 4);
  const auto settings = corvane_test::render_settings(StaticPlotStyle::Operational);
  const auto draw = [&](std::vector<ProjectedPolygonFill> holes) {
    auto req = base;
    for (auto& h : holes) req.polygon_fills.push_back(std::move(h));
    auto drawn = draw_map_image(req, settings);
    EXPECT_TRUE(drawn);
    finish_map_image(*drawn);
    return std::move(*drawn);
  };
  const auto hatch_pixels = [](const RgbaImage& image) {
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < image.width; ++x) n += image.get(x, y) == kNoDataGround;
    return n;
  };
  const auto none = draw({}), in_margin = draw({margin}), in_panel = draw({inside}),
             both = draw({inside, margin});
  EXPECT_EQ(in_margin.image, none.image);
  EXPECT_FALSE(in_margin.image_timing.centring_unmeasured);
  EXPECT_EQ(both.image, in_panel.image);
  EXPECT_TRUE(in_panel.image_timing.centring_unmeasured);
  EXPECT_GT(hatch_pixels(in_panel.image), 100u);
}

TEST(Pipeline, DomainFrameCropAndProjectedRgbaTriangles) {
  // A 3 x 3 grid projected onto a square extent, filled by RGBA triangles.
  auto req = projected_3x3_request(120, 100, ProjectedExtent{0, 2, 0, 2});
  req.set_rgba_grid(
      RgbaGridField::make(req.field.grid, std::vector<Rgba>(9, Rgba{10, 200, 30, 255})).value());
  RenderStateTiming st;
  auto p = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
  auto [img, timing] = render_to_image_profile(p.values, p.nx, p.ny, p.opts);
  EXPECT_TRUE(timing.has_projected_grid);
  const std::uint32_t cx = 18 + timing.map_w / 2, cy = timing.map_h / 2;
  EXPECT_EQ(img.get(cx, cy), (Rgba{10, 200, 30, 255}));
  // Frame corners are the feathered border: alpha 216 composited over the map tone.
  const auto corner = img.get(18, 0);
  EXPECT_NE(corner, (Rgba{10, 200, 30, 255}));
  EXPECT_EQ(corner.a, 255);

  // A clipping domain frame with an inset of 10: frame pixels outside it get the map tone.
  req.domain_frame = DomainFrame{10, Rgba{0, 0, 0, 255}, 1, true};
  p = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
  auto [framed, ftiming] = render_to_image_profile(p.values, p.nx, p.ny, p.opts);
  ASSERT_TRUE(ftiming.domain_clip_rect);
  EXPECT_EQ(ftiming.domain_clip_rect->x0, 10u);
  EXPECT_EQ(ftiming.domain_clip_rect->x1, ftiming.map_w - 11);
  const Rgba map_tone = p.opts.presentation.map_tone;
  EXPECT_EQ(framed.get(18 + 5, 5), map_tone);
  EXPECT_EQ(framed.get(18 + 15, 15), (Rgba{10, 200, 30, 255}));
  // An inset that does not fit gives no rectangle.
  req.domain_frame->inset = 1000;
  p = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
  EXPECT_FALSE(render_to_image_profile(p.values, p.nx, p.ny, p.opts).second.domain_clip_rect);
}

// Renders that a thread prepares over one grid share the grid's points, and the projected-pixel
// cache knows them by identity. A grid that moves, one with the same bits under another identity
// and one prepared on another thread must each come out as a fresh render of it does.
TEST(Pipeline, ProjectedGridSharedBetweenRendersOfOneThread) {
  auto req = projected_3x3_request(60, 50, ProjectedExtent{0, 4, 0, 2});
  RenderStateTiming st;
  const auto first = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
  const auto again = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
  ASSERT_TRUE(first.opts.projected_grid && again.opts.projected_grid);
  // On a thread that prepared no grid yet, the request's own points, taken without a copy.
  std::thread([&] {
    RenderStateTiming fresh;
    const auto own = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), fresh).value();
    EXPECT_EQ(own.opts.projected_grid->x, req.projected_domain->x.shared());
    EXPECT_EQ(own.opts.projected_grid->y, req.projected_domain->y.shared());
  }).join();
  EXPECT_EQ(first.opts.projected_grid->x.get(), again.opts.projected_grid->x.get());
  EXPECT_EQ(first.opts.projected_grid->y.get(), again.opts.projected_grid->y.get());
  auto draw = [](const PreparedRender& p) {
    return render_to_image_profile(p.values, p.nx, p.ny, p.opts).first;
  };
  const RgbaImage left = draw(first);

  auto moved_req = req;
  for (double& x : moved_req.projected_domain->x) x += 2;
  EXPECT_EQ(req.projected_domain->x[0], 0.0);  // the copy wrote to points of its own
  const auto moved = prepare_render(moved_req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
  EXPECT_NE(moved.opts.projected_grid->x.get(), first.opts.projected_grid->x.get());
  const RgbaImage right = draw(moved);
  EXPECT_FALSE(right.pixels == left.pixels);
  EXPECT_TRUE(draw(first).pixels == left.pixels);
  EXPECT_TRUE(draw(moved).pixels == right.pixels);

  // The same bits under another identity, then the moved grid's bits under the first identity's
  // extent: the cache follows the bits, never the pointer alone.
  auto copy = first;
  copy.opts.projected_grid->x = std::make_shared<const std::vector<double>>(*first.opts.projected_grid->x);
  EXPECT_TRUE(draw(copy).pixels == left.pixels);
  EXPECT_TRUE(draw(moved).pixels == right.pixels);

  std::optional<PreparedRender> elsewhere;
  std::thread([&] {
    RenderStateTiming other;
    elsewhere = prepare_render(moved_req, corvane_test::render_settings(StaticPlotStyle::Baseline), other).value();
  }).join();
  EXPECT_TRUE(draw(first).pixels == left.pixels);
  EXPECT_TRUE(draw(*elsewhere).pixels == right.pixels);
}

// From the second fill over the thread's cached grid on, the fill is planned once (which triangle
// covers which pixel centre, with which weights) and then only weighs each map's values. The plan
// must give the pixels of the direct fill on every kind of grid: cells far below a pixel, cells of
// many pixels drawn by the general scan, a frame lower than one band and one not a whole number of
// bands, values that are not finite and values the colour map masks (both hand the centre to the
// cell's other triangle), on one thread and on all.
TEST(Pipeline, FillPlanDrawsWhatTheDirectFillDraws) {
  struct Case {
    const char* name;
    std::size_t nx, ny;
    std::uint32_t width, height;
    double warp;
    bool diagonal;  // grid points on pixel centres, two pixels apart: centres on the cells' diagonals
  };
  const Case cases[] = {{"fine", 160, 120, 110, 75, 0.6, false},
                        {"coarse", 9, 7, 150, 110, 0.2, false},
                        {"mixed", 70, 12, 120, 20, 0.4, false},
                        {"tall", 40, 90, 60, 130, 1.5, false},
                        {"diagonal", 30, 24, 70, 60, 0.0, true}};
  for (const auto& k : cases) {
    auto field = grid_field(k.nx, k.ny, 0, 0, 1.0, [&](std::size_t i, std::size_t j) {
      if ((i > k.nx / 2 && i < k.nx / 2 + 3 && j % 5 == 1) || (k.diagonal && (i * 3 + j) % 7 == 0))
        return std::numeric_limits<float>::quiet_NaN();
      return float(std::sin(double(i) * 0.21) * 6 + double(j) * 0.15 + 4);
    });
    auto req = MapRenderRequest::for_palette_fill(field, WeatherPalette::Winds, {0, 10}, ExtendMode::Both);
    req.width = k.width, req.height = k.height;
    req.show_colorbar = false;
    req.title.reset();
    req.field.name.clear();
    std::vector<double> x, y;
    for (std::size_t j = 0; j < k.ny; ++j) {
      for (std::size_t i = 0; i < k.nx; ++i) {
        // Columns grow wider to the right: a cell row holds small and large cells.
        const double u = k.diagonal ? 2.0 * double(i) : double(i) * (1 + double(i) / double(k.nx));
        x.push_back(u + k.warp * std::sin(double(j) * 0.3));
        y.push_back((k.diagonal ? 2.0 : 1.0) * double(j) + k.warp * std::cos(double(i) * 0.17));
      }
    }
    const double x_max = *std::max_element(x.begin(), x.end()), y_max = *std::max_element(y.begin(), y.end());
    req.projected_domain = ProjectedDomain{x, y, ProjectedExtent{-1, x_max + 1, -1, y_max + 1}};
    RenderStateTiming st;
    if (k.diagonal) {
      // One pixel per unit, grid points on pixel centres.
      auto first = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
      const auto t = render_to_image_profile(first.values, first.nx, first.ny, first.opts).second;
      req.projected_domain->extent =
          ProjectedExtent{-0.5, double(t.map_w) - 1.5, -0.5, double(t.map_h) - 1.5};
    }
    auto p = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
    p.opts.colormap.mask_below = 3.0;
    auto draw = [&] { return render_to_image_profile(p.values, p.nx, p.ny, p.opts).first.pixels; };
    render_detail::set_fill_plans(false);
    const auto direct = draw();
    render_detail::set_fill_plans(true);
    EXPECT_TRUE(draw() == direct) << k.name << " first";
    EXPECT_TRUE(draw() == direct) << k.name << " planned";
    EXPECT_TRUE(draw() == direct) << k.name << " planned again";
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      EXPECT_TRUE(draw() == direct) << k.name << " one thread";
      render_detail::set_fill_plans(false);
      EXPECT_TRUE(draw() == direct) << k.name << " direct, one thread";
      render_detail::set_fill_plans(true);
    }
    // The field drew something: map pixels that are neither the map tone nor the canvas tone.
    std::size_t drawn = 0;
    for (std::size_t i = 0; i + 3 < direct.size(); i += 4)
      drawn += direct[i + 2] != direct[i] || direct[i + 1] != direct[i];
    EXPECT_GT(drawn, 100u) << k.name;
  }
}

// A frame's projected pixels and their fill plan are one copy for every thread: maps over three
// grids of one extent and frame (two kept at a time, so an entry goes while maps may hold it),
// drawn on several threads at once, each with two fields, are the maps drawn one by one directly.
// The plan is built by whichever map comes second over its grid while the others wait; a grid of
// the same bits under another identity finds its entry, and a moved grid never takes another's
// pixels or plan.
TEST(Pipeline, FramePixelsSharedByMapsDrawnAtOnce) {
  const std::size_t nx = 90, ny = 70;
  auto field = grid_field(nx, ny, 0, 0, 1.0, [](std::size_t i, std::size_t j) {
    return float(std::sin(double(i) * 0.21) * 6 + double(j) * 0.15 + 4);
  });
  auto req = MapRenderRequest::for_palette_fill(field, WeatherPalette::Winds, {0, 10}, ExtendMode::Both);
  req.width = 150, req.height = 120;
  req.show_colorbar = false;
  req.title.reset();
  req.field.name.clear();
  std::vector<PreparedRender> maps;  // grid g, field f at 2 * g + f
  for (const double shift : {0.0, 0.7, 1.4, 0.0}) {
    std::vector<double> x, y;
    for (std::size_t j = 0; j < ny; ++j) {
      for (std::size_t i = 0; i < nx; ++i) {
        x.push_back(double(i) * (1 + double(i) / double(nx)) + 0.4 * std::sin(double(j) * 0.3) + shift);
        y.push_back(double(j) + 0.4 * std::cos(double(i) * 0.17));
      }
    }
    req.projected_domain = ProjectedDomain{x, y, ProjectedExtent{-1, 182, -1, 71}};
    for (const float scale : {1.0f, -0.5f}) {
      RenderStateTiming st;
      auto p = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
      for (auto& v : p.values) v *= scale;
      for (auto& v : p.opts.field_values) v *= scale;
      maps.push_back(std::move(p));
    }
  }
  // The fourth grid: the first's bits under another identity.
  for (std::size_t k : {6, 7}) {
    maps[k].opts.projected_grid->x =
        std::make_shared<const std::vector<double>>(*maps[0].opts.projected_grid->x);
    maps[k].opts.projected_grid->y =
        std::make_shared<const std::vector<double>>(*maps[0].opts.projected_grid->y);
  }
  auto draw = [](const PreparedRender& p) {
    return render_to_image_profile(p.values, p.nx, p.ny, p.opts).first.pixels;
  };
  std::vector<std::vector<std::uint8_t>> direct;
  render_detail::set_fill_plans(false);
  for (const auto& p : maps) direct.push_back(draw(p));
  render_detail::set_fill_plans(true);
  EXPECT_FALSE(direct[0] == direct[2]);  // the moved grid draws elsewhere
  EXPECT_TRUE(direct[0] == direct[6]);

  for (int round = 0; round < 2; ++round) {
    release_idle_render_memory();  // every entry made anew in each round
    constexpr int kThreads = 4, kMaps = 12;
    std::vector<std::vector<std::size_t>> wrong(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int m = 0; m < kMaps; ++m) {
            const std::size_t k = std::size_t(t * 3 + m * 5) % maps.size();
            if (draw(maps[k]) != direct[k]) wrong[t].push_back(k);
          }
        });
      }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(wrong[t].empty()) << "round " << round << ", thread " << t;
  }
}

// Linework drawn from its frame's plan is the linework drawn directly: on frames of other canvas
// sizes and extents, under the domain frame's crop, and under a presentation that styles the
// roles otherwise. All plans are made while the others are kept, and the maps alternate, so a map
// taking another frame's or style's plan shows; from the second round on every map replays.
TEST(Pipeline, LinePlansDrawWhatTheLinesDraw) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    ProjectedExtent extent;
    bool crop;
    ProductVisualMode mode;
  };
  const Case cases[] = {
      {"plain", 240, 180, {-1, 3, -1, 3}, false, ProductVisualMode::FilledMeteorology},
      {"wider canvas", 250, 180, {-1, 3, -1, 3}, false, ProductVisualMode::FilledMeteorology},
      {"shifted extent", 240, 180, {-0.8, 3.2, -1, 3}, false, ProductVisualMode::FilledMeteorology},
      {"cropped", 240, 180, {-1, 3, -1, 3}, true, ProductVisualMode::FilledMeteorology},
      {"restyled", 240, 180, {-1, 3, -1, 3}, false, ProductVisualMode::SevereDiagnostic},
  };
  auto draw = [](const Case& k) {
    auto req = projected_3x3_request(k.w, k.h, k.extent);
    req.visual_mode = k.mode;
    if (k.crop) req.domain_frame = DomainFrame{6, Rgba{0, 0, 0, 255}, 1, true};
    const LineOverlayRole roles[] = {LineOverlayRole::Coast, LineOverlayRole::State,
                                     LineOverlayRole::International, LineOverlayRole::Lake,
                                     LineOverlayRole::Generic};
    for (int r = 0; r < 5; ++r) {
      std::vector<XY> zigzag;
      for (int s = 0; s <= 30; ++s)
        zigzag.push_back(XY{-1.2 + 0.18 * s, 0.3 + 0.55 * r + 0.25 * std::sin(1.3 * s + r)});
      req.line_overlays.push_back(ProjectedLineOverlay{zigzag, Rgba{200, std::uint8_t(40 * r), 90, 200},
                                                       std::uint32_t(1 + r % 3), roles[r]});
    }
    RenderStateTiming st;
    auto p = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
    return render_to_image_profile(p.values, p.nx, p.ny, p.opts).first.pixels;
  };
  std::vector<std::vector<std::uint8_t>> direct;
  render_detail::set_line_plans(false);
  for (const Case& k : cases) direct.push_back(draw(k));
  render_detail::set_line_plans(true);
  for (std::size_t a = 1; a < direct.size(); ++a) EXPECT_NE(direct[a], direct[0]) << cases[a].name;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < std::size(cases); ++k)
      EXPECT_TRUE(draw(cases[k]) == direct[k]) << cases[k].name << " round " << round;
  }
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  for (std::size_t k = 0; k < std::size(cases); ++k)
    EXPECT_TRUE(draw(cases[k]) == direct[k]) << cases[k].name << " one thread";
}

// Feathering lowers to 216 the alpha of every pixel above 216 on the image's edge or beside a
// transparent pixel (of its 3 x 3 block), against the rule written out directly, on widths around
// the sixteen-pixel steps and on sparse and dense holes.
TEST(Pipeline, FeatheredEdgesFollowTheRule) {
  std::uint32_t seed = 99;
  auto rnd = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  for (std::uint32_t w : {1u, 2u, 3u, 16u, 17u, 18u, 19u, 33u, 34u, 50u, 65u}) {
    for (std::uint32_t h : {1u, 2u, 3u, 7u}) {
      for (std::uint32_t holes : {0u, 3u, 40u}) {
        RgbaImage image(w, h);
        for (std::uint32_t y = 0; y < h; ++y) {
          for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t r = rnd() % 100;
            const std::uint8_t a = r < holes ? 0 : r % 3 == 0 ? std::uint8_t(150 + r) : 255;
            image.set(x, y, Rgba{std::uint8_t(x), std::uint8_t(y), 7, a});
          }
        }
        RgbaImage want = image;
        for (std::uint32_t y = 0; y < h; ++y) {
          for (std::uint32_t x = 0; x < w; ++x) {
            if (w < 2 || h < 2 || image.get(x, y).a <= 216) continue;
            bool border = x == 0 || y == 0 || x + 1 == w || y + 1 == h;
            for (std::uint32_t yy = y - 1; !border && yy <= y + 1; ++yy)
              for (std::uint32_t xx = x - 1; xx <= x + 1; ++xx) border = border || image.get(xx, yy).a == 0;
            if (border) want.pixels[(std::size_t(y) * w + x) * 4 + 3] = 216;
          }
        }
        feather_projected_raster_edges(image);
        EXPECT_TRUE(image.pixels == want.pixels) << w << " x " << h << " holes " << holes;
      }
    }
  }
}

// The static base (tones and basemap polygons) is kept between renders, shared by every thread.
// Polygon colours come from the presentation's mode and style, so two renders that differ only there
// must not share a base: the second must be what the first render of its kind draws.
TEST(Pipeline, StaticBaseCacheKeepsApartPresentationsThatColourPolygonsDifferently) {
  // The grid covers only the left half of the extent: the right half shows the base.
  auto req = projected_3x3_request(90, 70, ProjectedExtent{0, 4, 0, 2});
  RenderStateTiming st;
  auto p = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
  p.opts.polygon_fills.push_back(ProjectedPolygonFill{
      {{XY{-1, -1}, XY{5, -1}, XY{5, 3}, XY{-1, 3}}}, Rgba{1, 2, 3, 255}, PolygonFillRole::Ocean});
  // The same tones for both, so that only the polygon colours tell the presentations apart.
  auto with_mode = [&](ProductVisualMode mode) {
    RenderOpts o = p.opts;
    o.presentation = RenderPresentation::for_mode_with_style(mode, StaticPlotStyle::Baseline);
    o.presentation.canvas_tone = p.opts.presentation.canvas_tone;
    o.presentation.map_tone = p.opts.presentation.map_tone;
    return o;
  };
  const RenderOpts ocean = with_mode(ProductVisualMode::UpperAirAnalysis);
  const RenderOpts plain = with_mode(ProductVisualMode::FilledMeteorology);
  ASSERT_NE(ocean.presentation.polygon_style(PolygonFillRole::Ocean, {}),
            plain.presentation.polygon_style(PolygonFillRole::Ocean, {}));
  auto draw = [&](const RenderOpts& o) { return render_to_image_profile(p.values, p.nx, p.ny, o).first; };
  RgbaImage fresh;
  std::thread([&] { fresh = draw(plain); }).join();
  ASSERT_FALSE(draw(ocean).pixels == fresh.pixels);
  EXPECT_TRUE(draw(plain).pixels == fresh.pixels);
}

// The static base and the line plan name the frame's shared basemap by its identity, not by its
// points: each render over a shared basemap equals the render of the same polygons and lines held as
// the request's own, and a kept base or plan keeps its basemap alive (so no later basemap can take
// its address while the key names it).
TEST(Pipeline, KeptBasesAndLinePlansFollowTheSharedBasemapTheyWereMadeFrom) {
  auto req = projected_3x3_request(90, 70, ProjectedExtent{0, 4, 0, 2});
  RenderStateTiming st;
  const auto p = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
  using Lines = std::vector<ProjectedLineOverlay>;
  using Polygons = std::vector<ProjectedPolygonFill>;
  // Flags the kept basemaps' deleters may set long after the test (when a later render evicts them).
  const auto let_go = std::make_shared<std::array<bool, 2>>();
  // A basemap: a polygon over the right half and a horizontal line, both placed by `at`.
  auto basemap = [let_go](double at) {
    Polygons polygons{ProjectedPolygonFill{{{XY{2.2, at}, XY{3.8, at}, XY{3.8, at + 0.6}, XY{2.2, at + 0.6}}},
                                           Rgba{200, 40, 40, 255},
                                           PolygonFillRole::Generic}};
    Lines lines{ProjectedLineOverlay{
        {XY{2.1, at + 0.3}, XY{3.9, at + 0.3}}, Rgba{0, 0, 200, 255}, 2, LineOverlayRole::Generic}};
    return std::pair{
        std::shared_ptr<const Polygons>(new Polygons(std::move(polygons)),
                                        [let_go](const Polygons* q) { (*let_go)[0] = true, delete q; }),
        std::shared_ptr<const Lines>(new Lines(std::move(lines)),
                                     [let_go](const Lines* q) { (*let_go)[1] = true, delete q; })};
  };
  // The options over a shared basemap, or over the same polygons and lines as their own.
  auto with = [&](const std::shared_ptr<const Polygons>& polygons, const std::shared_ptr<const Lines>& lines,
                  bool shared) {
    RenderOpts o = p.opts;
    if (shared) {
      o.polygon_fills = SharedList<ProjectedPolygonFill>(polygons);
      o.shared_lines = lines;
    } else {
      o.polygon_fills = *polygons;
      o.shared_lines.reset();
    }
    auto own = std::make_shared<std::vector<overlays::XYPoint>>();
    own->reserve(8);  // written once: the lines' spans stay where they are
    for (const auto& line : *lines) {
      if (shared) {
        o.line_overlays.push_back(ProjectedPolyline{line.points, line.color, line.width, line.role});
      } else {
        own->insert(own->end(), line.points.begin(), line.points.end());
        o.line_overlays.push_back(ProjectedPolyline{*own, line.color, line.width, line.role});
      }
    }
    o.line_points = own;
    return o;
  };
  auto draw = [&](const RenderOpts& o) {
    return render_to_image_profile(p.values, p.nx, p.ny, o).first.pixels;
  };
  std::vector<std::vector<std::uint8_t>> drawn;
  for (double at : {0.2, 1.1, 0.2}) {
    {
      auto [polygons, lines] = basemap(at);
      drawn.push_back(draw(with(polygons, lines, false)));
      EXPECT_TRUE(draw(with(polygons, lines, true)) == drawn.back()) << at;
      EXPECT_TRUE(draw(with(polygons, lines, true)) == drawn.back()) << at << " (kept)";
    }
    EXPECT_FALSE((*let_go)[0] || (*let_go)[1]) << at;
  }
  EXPECT_FALSE(drawn[0] == drawn[1]);  // the basemap shows
  EXPECT_TRUE(drawn[0] == drawn[2]);
}

// An inverse fill keeps to its grid's footprint and to the domain frame's crop, alone or together:
// the map outside either is cleared to the map tone (hiding the basemap polygon under it), the field
// shows inside both. A grid over the left half or the whole of the extent, with and without a crop.
TEST(Pipeline, InverseFillKeepsToItsFootprintAndTheCrop) {
  const Rgba polygon{200, 40, 40, 255};
  auto draw = [&](double x_max, bool crop) {
    auto req = projected_3x3_request(160, 90, ProjectedExtent{0, x_max, 0, 2});
    req.projection = ProjectionFrame{std::nullopt, 0.0, std::nullopt, ProjectionSpec{projection_spec::PlateCarree{}}};
    if (crop) req.domain_frame = DomainFrame{6, Rgba{0, 0, 0, 255}, 1, true};
    RenderStateTiming st;
    auto p = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
    p.opts.polygon_fills.push_back(ProjectedPolygonFill{
        {{XY{-1, -1}, XY{5, -1}, XY{5, 3}, XY{-1, 3}}}, polygon, PolygonFillRole::Generic});
    auto [image, timing] = render_to_image_profile(p.values, p.nx, p.ny, p.opts);
    EXPECT_TRUE(timing.has_inverse_raster);
    EXPECT_EQ(timing.projection_clip_mask_present, x_max > 2) << x_max << " " << crop;
    EXPECT_EQ(timing.domain_clip_rect.has_value(), crop);
    const auto& o = p.opts;
    const RenderLayout l = compute_layout(o.width, o.height, o.show_colorbar, false, ChromeMetrics::of(o.presentation),
                                          resolve_chrome_scale(o.chrome_scale, o.width, o.height));
    // The left half's middle, the right half's middle, and a point in the crop's margin.
    auto at = [&](std::uint32_t x, double fy) { return image.get(l.map_x + x, l.map_y + std::uint32_t(fy * l.map_h)); };
    return std::array{at(l.map_w / 4, 0.5), at(3 * l.map_w / 4, 0.5), at(2, 0.5)};
  };
  const auto plain = draw(2, false);
  const Rgba field = plain[0], tone = draw(4, true)[2];
  ASSERT_NE(field, polygon);
  ASSERT_NE(field, tone);
  ASSERT_NE(tone, polygon);
  struct Case {
    double x_max;
    bool crop;
    std::array<Rgba, 3> want;
  };
  const Case cases[] = {
      {2, false, {field, field, field}},  // neither
      {2, true, {field, field, tone}},    // the crop alone
      {4, false, {field, tone, field}},   // the footprint alone
      {4, true, {field, tone, tone}},     // both
  };
  for (const Case& c : cases) EXPECT_EQ(draw(c.x_max, c.crop), c.want) << c.x_max << " " << c.crop;
}

// Renders run as tasks of a parallel loop (a batch of maps on the worker pool) while each render
// draws in parallel itself. A thread waiting inside one render must not take up another render of
// the loop on the same thread: the renders keep per-thread caches (projected pixels, their spans)
// that the other render would replace under the first, and wait for a static base another render
// builds. Maps of two grids alternate; each must be the map drawn alone.
TEST(Pipeline, RendersInsideAParallelLoopDrawTheirOwnMaps) {
  auto prepared = [](std::size_t nx, std::size_t ny, double shift) {
    auto field = grid_field(nx, ny, 30, -110, 1.0,
                            [&](std::size_t i, std::size_t j) { return float(double(i + 2 * j) + shift); });
    auto req = MapRenderRequest::for_palette_fill(field, WeatherPalette::Temperature, {0, 10, 20, 30, 40, 50},
                                                  ExtendMode::Both);
    req.width = 360;
    req.height = 300;
    std::vector<double> x, y;
    for (std::size_t j = 0; j < ny; ++j) {
      for (std::size_t i = 0; i < nx; ++i) x.push_back(double(i) + 0.3 * double(j)), y.push_back(double(j));
    }
    req.projected_domain =
        ProjectedDomain{x, y, ProjectedExtent{0, double(nx) + 0.3 * double(ny), 0, double(ny - 1)}};
    RenderStateTiming st;
    return prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
  };
  const PreparedRender maps[] = {prepared(40, 30, 0.0), prepared(23, 17, 7.0)};
  std::vector<std::uint8_t> alone[2];
  for (int k = 0; k < 2; ++k) {
    std::thread([&] {
      alone[k] = render_to_image_profile(maps[k].values, maps[k].nx, maps[k].ny, maps[k].opts).first.pixels;
    }).join();
  }
  ASSERT_NE(alone[0], alone[1]);
  std::vector<std::uint8_t> same(256, 0);
  tbb::parallel_for(0, 256, 1, [&](int i) {
    const PreparedRender& m = maps[i % 2];
    same[std::size_t(i)] = render_to_image_profile(m.values, m.nx, m.ny, m.opts).first.pixels == alone[i % 2];
  });
  EXPECT_EQ(std::count(same.begin(), same.end(), 1), 256);
}

TEST(Layout, FrameAspectMatchesTheRenderedMapArea) {
  for (auto mode : {ProductVisualMode::FilledMeteorology, ProductVisualMode::PanelMember}) {
    const double aspect = map_frame_aspect_ratio_for_mode_with_chrome_scale(mode, 1400, 1100, true, true,
                                                                            ChromeScale{}, StaticPlotStyle::Operational);
    auto field = grid_field(3, 3, 0, 0, 1.0, [](std::size_t, std::size_t) { return 1.0f; });
    auto req = MapRenderRequest::for_palette_fill(field, WeatherPalette::Winds, {0, 2}, ExtendMode::Both);
    req.width = 1400, req.height = 1100, req.visual_mode = mode;
    RenderStateTiming st;
    auto p = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Operational), st).value();
    auto t = render_to_image_profile(p.values, p.nx, p.ny, p.opts).second;
    EXPECT_DOUBLE_EQ(aspect, double(t.map_w) / double(t.map_h));
  }
  // With a domain frame and a bottom bar the map area is shorter.
  const double plain = map_frame_aspect_ratio_for_mode_with_chrome_scale(
      ProductVisualMode::FilledMeteorology, 1100, 850, true, true, ChromeScale{}, StaticPlotStyle::Baseline);
  const double framed = map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
      ProductVisualMode::FilledMeteorology, 1100, 850, true, true, ChromeScale{}, true, StaticPlotStyle::Baseline);
  EXPECT_GT(framed, plain);
}

TEST(Fill, InverseFillPlacesLatitudeAndLongitudeForEveryProjection) {
  // One-degree global grid (rows south to north); fields equal to the latitude and to the longitude.
  const std::size_t nx = 360, ny = 181;
  InverseProjectedGrid g;
  std::vector<double> lat_field, lon_field;
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      g.lat.push_back(-90.0 + double(j));
      g.lon.push_back(-180.0 + double(i));
      lat_field.push_back(-90.0 + double(j));
      lon_field.push_back(-179.5 + double(i));  // a cell-centred value: bilinear stays inside one degree
    }
  }
  // A colour per degree, from -180 to 180.
  std::vector<Rgba> palette;
  std::vector<double> levels;
  for (int k = -180; k <= 180; ++k) {
    levels.push_back(k);
    palette.push_back(Rgba{std::uint8_t((k + 180) % 256), std::uint8_t((k + 180) / 256), 7, 255});
  }
  const auto map = LeveledColormap::from_palette_with_options(
      palette, levels, ExtendMode::Neither, std::nullopt, ColormapBuildOptions::no_densify());
  const ProjectionSpec specs[] = {
      ProjectionSpec{projection_spec::PolarStereographic{false, 60, -100}},
      ProjectionSpec{projection_spec::PolarStereographic{true, 60, 30}},
      ProjectionSpec{projection_spec::LambertConformal{-30, -10, 135}},
      ProjectionSpec{projection_spec::AlbersEqualArea{-18, -36, 132, 0}},
      ProjectionSpec{projection_spec::LambertConformal{33, 45, -97}},
      ProjectionSpec{projection_spec::Mercator{20, -50}},
      ProjectionSpec{projection_spec::Robinson{150}},
  };
  struct Place {
    double lat, lon;
  };
  for (const auto& spec : specs) {
    g.projector = spec.build_projector(std::nullopt, std::nullopt, {}, {}).value();
    const auto* polar = std::get_if<projection_spec::PolarStereographic>(&spec.value);
    const auto* lcc = std::get_if<projection_spec::LambertConformal>(&spec.value);
    const bool southern_cone = std::holds_alternative<projection_spec::AlbersEqualArea>(spec.value) ||
                               (lcc && lcc->standard_parallel_1 < 0);
    for (Place p : {Place{50.3, -100.2}, Place{35.6, 120.4}, Place{70.7, 10.1}, Place{-40.4, 140.6},
                    Place{-65.2, -60.3}}) {
      if (polar && (p.lat > 0) == polar->south) continue;  // the far hemisphere of a polar frame
      if (southern_cone && p.lat > 40) continue;
      if (lcc && !southern_cone && p.lat < -30) continue;
      const auto [x, y] = g.projector.project(p.lat, p.lon);
      RgbaImage a(1, 1), b(1, 1);
      fill_inverse_projected(a, ProjectedExtent{x, x, y, y}, lat_field, ny, nx, g, map, false);
      fill_inverse_projected(b, ProjectedExtent{x, x, y, y}, lon_field, ny, nx, g, map, false);
      const Rgba want_lat = color_for_value(map, p.lat);
      const Rgba want_lon = color_for_value(map, p.lon + 0.5);
      EXPECT_EQ(a.get(0, 0), want_lat) << spec.value.index() << " " << p.lat << " " << p.lon;
      EXPECT_EQ(b.get(0, 0), want_lon) << spec.value.index() << " " << p.lat << " " << p.lon;
    }
  }
}

TEST(Pipeline, ChromeAndOverlayPassesStayInTheirPlaces) {
  // A 30 x 20 grid projected onto its own index space; the field rises to the east.
  auto field = grid_field(30, 20, 30, -110, 1.0, [](std::size_t i, std::size_t) { return float(i); });
  auto req = MapRenderRequest::for_palette_fill(field, WeatherPalette::Temperature, {0, 10, 20, 30},
                                                ExtendMode::Neither);
  req.width = 400;
  req.height = 300;
  req.title = "Surface temperature";
  req.subtitle_right = "F006";
  std::vector<double> x, y;
  for (std::size_t j = 0; j < 20; ++j) {
    for (std::size_t i = 0; i < 30; ++i) x.push_back(double(i)), y.push_back(double(j));
  }
  req.projected_domain = ProjectedDomain{x, y, ProjectedExtent{0, 29, 0, 19}};
  RenderStateTiming st;
  auto render = [&](const MapRenderRequest& r) {
    auto p = prepare_render(r, corvane_test::render_settings(StaticPlotStyle::Baseline), st).value();
    return render_to_image_profile(p.values, p.nx, p.ny, p.opts);
  };
  const auto [plain, timing] = render(req);
  const auto pres = RenderPresentation::for_mode_with_style(req.visual_mode, StaticPlotStyle::Baseline);
  const auto layout = compute_layout(req.width, req.height, true, true, ChromeMetrics::of(pres),
                                     resolve_chrome_scale(req.chrome_scale, req.width, req.height));
  ASSERT_EQ(timing.map_w, layout.map_w);
  ASSERT_GT(layout.map_y, 0u);
  ASSERT_GT(layout.colorbar_h, 0u);

  // The title is drawn in the band above the map: dark ink on the canvas tone.
  std::size_t ink = 0;
  for (std::uint32_t yy = 0; yy < layout.map_y; ++yy) {
    for (std::uint32_t xx = 0; xx < req.width; ++xx) {
      const auto c = plain.get(xx, yy);
      ink += c.r + c.g + c.b < 3 * 100;
    }
  }
  EXPECT_GT(ink, 20u);
  // The colour bar runs from the first colour at its left to the last at its right.
  const auto map = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::Baseline), st)->opts.colormap;
  const auto& bar = map.colorbar_colors.empty() ? map.colors : map.colorbar_colors;
  const std::uint32_t bar_mid = layout.colorbar_y + layout.colorbar_h / 2;
  EXPECT_EQ(plain.get(layout.colorbar_x + 3, bar_mid), bar.front());
  EXPECT_EQ(plain.get(layout.colorbar_x + layout.colorbar_w - 4, bar_mid), bar.back());

  // A wide line reaching past the frame's edges (inside the slack window) stays in the frame.
  auto lined = req;
  lined.line_overlays.push_back(ProjectedLineOverlay{
      {XY{-2.5, 10}, XY{31.5, 10}}, Rgba{200, 0, 200, 255}, 8, LineOverlayRole::Generic});
  const auto [with_line, t1] = render(lined);
  bool drawn = false;
  for (std::uint32_t yy = 0; yy < req.height; ++yy) {
    for (std::uint32_t xx = 0; xx < req.width; ++xx) {
      const bool inside = xx >= layout.map_x && xx < layout.map_x + layout.map_w && yy >= layout.map_y &&
                          yy < layout.map_y + layout.map_h;
      if (!inside) {
        ASSERT_EQ(with_line.get(xx, yy), plain.get(xx, yy)) << xx << "," << yy;
      } else {
        drawn |= with_line.get(xx, yy) != plain.get(xx, yy);
      }
    }
  }
  EXPECT_TRUE(drawn);

  // Contours and barbs draw over the field, and only there.
  auto layered = req;
  layered.contours.push_back(ContourLayer{field.values, {14.5}, ContourStyle{Rgba{0, 0, 0, 255}, 2, true}});
  layered.wind_barbs.push_back(WindBarbLayer{std::vector<float>(600, 65.0f), std::vector<float>(600, 0.0f), 6,
                                             6, 20.0, Rgba{0, 0, 0, 255}, 1});
  const auto [with_layers, t2] = render(layered);
  std::size_t changed = 0;
  for (std::uint32_t yy = 0; yy < req.height; ++yy) {
    for (std::uint32_t xx = 0; xx < req.width; ++xx) {
      const bool inside = xx >= layout.map_x && xx < layout.map_x + layout.map_w && yy >= layout.map_y &&
                          yy < layout.map_y + layout.map_h;
      if (!inside) {
        ASSERT_EQ(with_layers.get(xx, yy), plain.get(xx, yy)) << xx << "," << yy;
      }
      changed += inside && with_layers.get(xx, yy) != plain.get(xx, yy);
    }
  }
  EXPECT_GT(changed, 200u);
  // The contour at 14.5 crosses the middle row between columns 14 and 15 of the grid.
  const std::uint32_t row = layout.map_y + layout.map_h / 2 + 3;
  const double col = layout.map_x + 14.5 / 29.0 * (layout.map_w - 1);
  bool dark = false;
  for (int dx = -2; dx <= 2; ++dx) {
    const auto c = with_layers.get(std::uint32_t(col + dx), row);
    dark |= c.r + c.g + c.b < 3 * 80;
  }
  EXPECT_TRUE(dark);

  // Streamlines of a uniform westerly on the stretched grid: horizontal traces inside the frame.
  auto streamed = req;
  streamed.projected_domain.reset();
  streamed.streamlines.push_back(WindStreamlineLayer{std::vector<float>(600, 10.0f),
                                                     std::vector<float>(600, 0.0f), 10, 10, 100, 0.5, 0.1,
                                                     Rgba{255, 0, 0, 255}, 1});
  auto bare = streamed;
  bare.streamlines.clear();
  const auto [traced, t3] = render(streamed);
  const auto [untraced, t4] = render(bare);
  // Traces start on rows 5 and 15 (the lattice is offset by half a stride); row 15 lies at 15 / 19
  // of the frame height from its bottom: grid rows run upward on a stretched map.
  const std::uint32_t trace_row =
      layout.map_y + std::uint32_t(std::lround((1.0 - 15.0 / 19.0) * (layout.map_h - 1)));
  std::size_t red = 0;
  for (std::uint32_t xx = layout.map_x; xx < layout.map_x + layout.map_w; ++xx) {
    const auto c = traced.get(xx, trace_row);
    red += c.r > 200 && c.g < 80 && c.b < 80;
  }
  EXPECT_GT(red, layout.map_w / 2);
  for (std::uint32_t yy = 0; yy < layout.map_y; ++yy) {
    for (std::uint32_t xx = 0; xx < req.width; ++xx) ASSERT_EQ(traced.get(xx, yy), untraced.get(xx, yy));
  }
}

TEST(Pipeline, CenteredTextLine) {
  RgbaImage canvas(300, 40, Rgba{255, 255, 255, 255});
  draw_centered_text_line(canvas, "Valid 12Z", 5, Rgba{0, 0, 0, 255}, 3);
  std::int64_t left = -1, right = -1;
  for (std::uint32_t x = 0; x < canvas.width; ++x) {
    for (std::uint32_t y = 0; y < canvas.height; ++y) {
      if (canvas.get(x, y) != Rgba{255, 255, 255, 255}) {
        if (left < 0) left = x;
        right = x;
        break;
      }
    }
  }
  ASSERT_GE(left, 0);
  // The ink sits in the middle: the margins differ by a pixel or two (glyph bearings).
  EXPECT_LE(std::abs((left) - (std::int64_t(canvas.width) - 1 - right)), 3);
  // Nothing above the given top row.
  for (std::uint32_t x = 0; x < canvas.width; ++x) {
    for (std::uint32_t y = 0; y < 5; ++y) ASSERT_EQ(canvas.get(x, y), (Rgba{255, 255, 255, 255}));
  }
  // Wider than the canvas: starts left of it and is clipped, without failing.
  RgbaImage narrow(20, 30, Rgba{255, 255, 255, 255});
  draw_centered_text_line(narrow, "A much longer line than fits", 0, Rgba{0, 0, 0, 255}, 2);
  EXPECT_NE(narrow, RgbaImage(20, 30, Rgba{255, 255, 255, 255}));
}

// One build per key however many callers race for it; a failed build reaches its waiters and is
// forgotten, so the next call builds again; past the capacity the oldest key is built anew.
TEST(SharedBuildCache, BuildsOnceFailsOnceAndEvictsTheOldest) {
  SharedBuildCache<int> cache(2);
  std::atomic<int> builds{0};
  auto key = [](std::uint8_t k) { return std::vector<std::uint8_t>{k, 7}; };
  std::vector<std::shared_ptr<const int>> got(16);
  tbb::parallel_for(0, 16, [&](int i) {
    got[i] = cache.get(key(1), [&] {
      ++builds;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return std::make_shared<const int>(41);
    });
  });
  EXPECT_EQ(builds.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);

  auto failing = [&]() -> std::shared_ptr<const int> { throw std::runtime_error("no base"); };
  EXPECT_THROW(cache.get(key(2), failing), std::runtime_error);
  EXPECT_EQ(*cache.get(key(2), [] { return std::make_shared<const int>(2); }), 2);

  EXPECT_EQ(*cache.get(key(3), [] { return std::make_shared<const int>(3); }), 3);  // key 1 goes
  EXPECT_EQ(*cache.get(key(1), [] { return std::make_shared<const int>(11); }), 11);
  EXPECT_EQ(*cache.get(key(3), [] { return std::make_shared<const int>(-3); }), 3);
}

// A build a Ctrl-C cut short is forgotten. A caller whose own call was not stopped (the stop was
// another call's) builds it again and gets the value; a stopped caller gets the stop.
TEST(SharedBuildCache, ABuildAStopCutShortIsBuiltAgainUnlessTheCallerWasStopped) {
  SharedBuildCache<int> cache(2);
  const std::vector<std::uint8_t> key{4, 2};
  int builds = 0;
  const auto cut_short_once = [&]() -> std::shared_ptr<const int> {
    if (++builds == 1) throw corvane_core::Interrupted();
    return std::make_shared<const int>(42);
  };
  EXPECT_EQ(*cache.get(key, cut_short_once), 42);
  EXPECT_EQ(builds, 2);
  {
    corvane_test::StopAfter stop(1);
    const auto asking = [&]() -> std::shared_ptr<const int> {
      corvane_core::stop_if_interrupted();
      return std::make_shared<const int>(7);
    };
    EXPECT_THROW(cache.get({9}, asking), corvane_core::Interrupted);
  }
  EXPECT_EQ(*cache.get({9}, [] { return std::make_shared<const int>(9); }), 9);
}

// A caller waiting for a step that another thread runs asks for Ctrl-C as it waits: a stop ends its
// wait with Interrupted while the step goes on, and the step is still run only once. (Should the wait
// not ask, the step ends by itself after five seconds and the call returns instead of throwing.)
TEST(SharedOnceFlag, AWaitingCallerLeavesOnAStopAndTheStepGoesOn) {
  SharedOnceFlag flag;
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> runs{0};
  std::thread runner([&] {
    flag.call([&] {
      ++runs;
      started = true;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!release && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!started) std::this_thread::yield();
  {
    corvane_test::StopAfter stop(2);
    EXPECT_THROW(flag.call([&] { ++runs; }), corvane_core::Interrupted);
    EXPECT_EQ(stop.asks(), 2u);
  }
  release = true;
  runner.join();
  flag.call([&] { ++runs; });
  EXPECT_EQ(runs.load(), 1);
}

// A caller working in another task arena waits for the step without taking a slot of the arena it
// runs in. Here both slots of that arena are held, one by the thread running the step, the other by a
// thread waiting for it (as a frame's thread waits for the worker reading the frame's basemap set),
// and the step ends only once the other caller has come for it: a caller needing one of those slots
// would wait for ever, the runner keeping its slot until every caller that joined has left. The step
// runs once, and its failure reaches both callers. A watchdog fails the test rather than let it hang.
TEST(SharedOnceFlag, CallerInAnotherArenaWaitsWithoutASlotOfTheRunners) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing step" : "step");
    SharedOnceFlag flag;
    std::atomic<int> steps{0};
    std::atomic<bool> other_came{false}, runner_done{false}, slot_held{false};
    auto call = [&]() -> std::string {
      try {
        flag.call([&] {
          ++steps;
          while (!other_came) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the other caller into its wait
          if (fails) throw std::runtime_error("no plan");
        });
        return "done";
      } catch (const std::runtime_error& e) {
        return e.what();
      }
    };
    std::string runner_got, other_got;
    std::mutex mutex;
    std::condition_variable finished;
    int running = 3;
    auto thread = [&](auto body) {
      return std::thread([&, body] {
        body();
        const std::lock_guard lock(mutex);
        --running;
        finished.notify_all();
      });
    };
    tbb::task_arena two_slots(2);
    std::thread runner = thread([&] {
      two_slots.execute([&] { runner_got = call(); });
      runner_done = true;
    });
    while (steps == 0) std::this_thread::yield();
    std::thread holder = thread([&] {
      two_slots.execute([&] {
        slot_held = true;
        while (!runner_done) std::this_thread::yield();
      });
    });
    while (!slot_held) std::this_thread::yield();
    std::thread other = thread([&] {
      tbb::task_arena(2).execute([&] {
        other_came = true;
        other_got = call();
      });
    });
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(60), [&] { return running == 0; })) {
      ADD_FAILURE() << "a caller from another arena still waiting after 60 s";
      std::fflush(stdout);
      std::_Exit(EXIT_FAILURE);  // the threads cannot be joined
    }
    lock.unlock();
    for (auto* t : {&runner, &holder, &other}) t->join();
    EXPECT_EQ(steps.load(), 1);
    EXPECT_EQ(runner_got, fails ? "no plan" : "done");
    EXPECT_EQ(other_got, runner_got);
  }
}

// Dropping the unheld values forgets only what no caller holds: a held value is handed out again
// without a build, a dropped one is built anew, and a build still running is not disturbed.
TEST(SharedBuildCache, DropsOnlyTheValuesNobodyHolds) {
  SharedBuildCache<int> cache(4);
  auto key = [](std::uint8_t k) { return std::vector<std::uint8_t>{k}; };
  auto value = [](int v) { return [v] { return std::make_shared<const int>(v); }; };
  const auto held = cache.get(key(1), value(1));
  cache.get(key(2), value(2));
  std::atomic<bool> building{false}, finish{false};
  std::thread slow([&] {
    cache.get(key(3), [&] {
      building = true;
      while (!finish) std::this_thread::yield();
      return std::make_shared<const int>(3);
    });
  });
  while (!building) std::this_thread::yield();
  cache.drop_unheld();
  finish = true;
  slow.join();
  EXPECT_EQ(cache.get(key(1), value(-1)), held);
  EXPECT_EQ(*cache.get(key(2), value(-2)), -2);
  EXPECT_EQ(*cache.get(key(3), value(-3)), 3);
}
