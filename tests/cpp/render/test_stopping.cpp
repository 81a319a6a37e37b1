// A Ctrl-C while a map is drawn, encoded or its contours traced: the save writes nothing (a file
// already at the target keeps its bytes, no temporary is left), the error says the user stopped it,
// and the same save without a stop writes the bytes it always wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "core/interrupt.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/render_settings.hpp"
#include "corvane_test/stop_after.hpp"
#include "render/contour_fill.hpp"
#include "render/png.hpp"
#include "render/render.hpp"

namespace corvane_render {
namespace {

namespace fs = std::filesystem;

// A map-like picture: smooth bands with a grid of thin lines, so every mode has real work to do.
RgbaImage picture(std::uint32_t w, std::uint32_t h) {
  RgbaImage image(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = image.at(x, y);
      const bool line = x % 37 == 0 || y % 29 == 0;
      p[0] = line ? 20 : std::uint8_t((x * 3 + y) / 7);
      p[1] = line ? 20 : std::uint8_t(128 + 100 * std::sin(x / 40.0));
      p[2] = line ? 20 : std::uint8_t(y / 3);
      p[3] = 255;
    }
  }
  return image;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StoppedSave, WritesNothingAndTheRerunWritesTheSameBytes) {
  const RgbaImage image = picture(500, 640);
  constexpr std::uint32_t kSliceRows = 64;  // ten slices
  const std::uint32_t slices = (image.height + kSliceRows - 1) / kSliceRows;
  corvane_test::TempDir dir;
  const fs::path target = dir / "map.png";
  const std::string previous = "an earlier whole map";
  struct Case {
    const char* what;
    PngCompression compression;
    std::size_t stop_on;
  };
  const Case cases[] = {
      {"default, before the encode", PngCompression::Default, 1},
      {"default, in a slice", PngCompression::Default, 4},
      {"fast, in the last slice", PngCompression::Fast, 1 + slices},
      {"fastest, in a slice", PngCompression::Fastest, 2},
  };
  for (const Case& c : cases) {
    PngWriteOptions options{c.compression, kSliceRows};
    const std::vector<std::uint8_t> expected = encode_rgba_png_profile_with_options(image, options).first;
    ASSERT_FALSE(expected.empty());
    corvane_test::write_file(target, previous);
    {
      // One worker: the slices are asked about in order on the calling thread.
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      corvane_test::StopAfter stop(c.stop_on);
      std::vector<std::uint8_t> bytes{1, 2, 3};
      auto saved = save_rgba_png_keeping_bytes(image, target, options, bytes);
      ASSERT_FALSE(saved) << c.what;
      EXPECT_EQ(saved.error().kind(), CorvaneRenderError::Kind::Interrupted) << c.what;
      EXPECT_EQ(saved.error().message(), corvane_core::kInterruptedReason) << c.what;
      EXPECT_EQ(stop.asks(), c.stop_on) << c.what;
      EXPECT_TRUE(bytes.empty()) << c.what;
    }
    EXPECT_EQ(corvane_test::read_file(target), previous) << c.what;
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"map.png"}) << c.what;

    // Asked all along but never told to stop: one ask before the encode and one per slice, and the
    // same bytes as without anyone asking.
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      corvane_test::StopAfter counting(0);
      std::vector<std::uint8_t> bytes;
      ASSERT_TRUE(save_rgba_png_keeping_bytes(image, target, options, bytes)) << c.what;
      EXPECT_EQ(counting.asks(), 1 + slices) << c.what;
      EXPECT_EQ(bytes, expected) << c.what;
    }
    const std::string written = corvane_test::read_file(target);
    EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.end()), expected) << c.what;
  }
  // With every worker the stop still ends the save with nothing written.
  fs::remove(target);
  corvane_test::StopAfter stop(2);
  auto saved = save_rgba_png_profile_with_options(image, target, PngWriteOptions{PngCompression::Default, kSliceRows});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CorvaneRenderError::Kind::Interrupted);
  EXPECT_TRUE(folder_entries(dir.path()).empty());
}

// A projected 120 x 80 field with a basemap polygon, a line, contours and a frame, drawn at 600 x 400
// (and supersampled 2x): every pass of the drawing has work to do.
MapRenderRequest projected_map(std::uint32_t supersample) {
  const std::size_t nx = 120, ny = 80;
  std::vector<float> lat, lon, values;
  std::vector<double> x, y;
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      lat.push_back(float(30 + 0.2 * j));
      lon.push_back(float(-110 + 0.2 * i));
      values.push_back(float(20 + 15 * std::sin(i / 11.0) * std::cos(j / 7.0)));
      x.push_back(double(i)), y.push_back(double(j));
    }
  }
  auto field = Field2D::make("field", "u", LatLonGrid::make(nx, ny, lat, lon).value(), values).value();
  auto req = MapRenderRequest::for_palette_fill(field, WeatherPalette::Temperature, {0, 10, 20, 30, 40},
                                                ExtendMode::Both);
  req.width = 600;
  req.height = 400;
  req.supersample_factor = supersample;
  req.title = "Stopped";
  req.domain_frame = DomainFrame{5, Rgba{0, 0, 0, 255}, 3, true, true, true};
  req.projected_domain = ProjectedDomain{x, y, ProjectedExtent{0, double(nx - 1), 0, double(ny - 1)}};
  req.polygon_fills.push_back(
      ProjectedPolygonFill{{{{10, 10}, {60, 5}, {70, 50}, {15, 60}}}, Rgba{230, 220, 200, 255}, PolygonFillRole::Land});
  req.line_overlays.push_back(ProjectedLineOverlay{{{0, 0}, {119, 79}, {119, 0}}, Rgba{0, 0, 0, 255}, 2});
  req.contours.push_back(ContourLayer{field.values, {10, 20, 30}, ContourStyle{Rgba{0, 0, 0, 255}}});
  return req;
}

// Stopped at any ask of its drawing, from the first to the last before the encode, on one worker or
// on all of them, a save (and a render to an image) ends with the interrupted error and writes
// nothing; asked all along, the drawing asks band by band and the map keeps its bytes.
TEST(StoppedDrawing, EveryAskEndsTheMapAndAskingChangesNoPixel) {
  const auto settings = corvane_test::render_settings();
  const PngWriteOptions options{};
  for (const std::uint32_t supersample : {1u, 2u}) {
    SCOPED_TRACE(supersample);
    const MapRenderRequest req = projected_map(supersample);
    corvane_test::TempDir dir;
    const fs::path target = dir / "map.png";
    std::vector<std::uint8_t> expected;
    ASSERT_TRUE(save_png_keeping_bytes(req, target, options, settings, expected));
    std::size_t drawing_asks = 0;
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      corvane_test::StopAfter counting(0);
      ASSERT_TRUE(draw_map_image(req, settings));
      drawing_asks = counting.asks();
      std::vector<std::uint8_t> bytes;
      ASSERT_TRUE(save_png_keeping_bytes(req, target, options, settings, bytes));
      EXPECT_EQ(bytes, expected);
    }
    // The passes ask between them and band by band, never once for the whole map.
    EXPECT_GE(drawing_asks, 20u);
    const std::string previous = "an earlier whole map";
    // On all workers the calling thread makes only some of the asks: there it is stopped at a pass.
    const std::pair<std::size_t, bool> stops[] = {{1, true},
                                                  {2, true},
                                                  {drawing_asks / 3, true},
                                                  {drawing_asks / 2, true},
                                                  {drawing_asks - 1, true},
                                                  {drawing_asks, true},
                                                  {2, false}};
    for (const auto& [stop_on, one_worker] : stops) {
      SCOPED_TRACE(::testing::Message() << "stop on " << stop_on << " of " << drawing_asks
                                        << (one_worker ? ", one worker" : ""));
      corvane_test::write_file(target, previous);
      std::optional<tbb::global_control> one;
      if (one_worker) one.emplace(tbb::global_control::max_allowed_parallelism, 1);
      corvane_test::StopAfter stop(stop_on);
      std::vector<std::uint8_t> bytes{1, 2, 3};
      auto saved = save_png_keeping_bytes(req, target, options, settings, bytes);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().kind(), CorvaneRenderError::Kind::Interrupted);
      if (one_worker) {
        EXPECT_EQ(stop.asks(), stop_on);
      }
      EXPECT_EQ(corvane_test::read_file(target), previous);
      EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"map.png"});
      auto image = NativeRenderer{}.render_image(req, settings);
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error().kind(), CorvaneRenderError::Kind::Interrupted);
    }
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(save_png_keeping_bytes(req, target, options, settings, again));
    EXPECT_EQ(again, expected);
  }
}

TEST(StoppedContourFill, TheTraceEndsWithTheInterruptedError) {
  Field2D field;
  field.name = "test";
  const std::size_t nx = 300, ny = 200;
  field.grid.nx = nx;
  field.grid.ny = ny;
  field.grid.lat.assign(nx * ny, 0.0f);
  field.grid.lon.assign(nx * ny, 0.0f);
  ProjectedDomain domain;
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      field.values.push_back(static_cast<float>(10.0 + 10.0 * std::sin(i / 13.0) * std::cos(j / 9.0)));
      domain.x.push_back(1000.0 * static_cast<double>(i));
      domain.y.push_back(1000.0 * static_cast<double>(j));
    }
  }
  domain.extent = {0, 1000.0 * (nx - 1), 0, 1000.0 * (ny - 1)};
  const ColorScale scale{DiscreteColorScale{std::nullopt, {0.0, 10.0, 20.0}, {Rgba{0, 0, 255, 255}, Rgba{255, 0, 0, 255}},
                                            ExtendMode::Both}};
  const std::vector<double> lines{5.0, 15.0};
  const auto build = [&] {
    return contour_fill::build_projected_contour_geometry_profile(field, domain, scale, lines, Rgba{0, 0, 0, 255}, 1);
  };
  const auto whole = build();
  ASSERT_TRUE(whole);
  ASSERT_FALSE(whole->geometry.polygons.empty());
  // The first ask (the bands) and a later one (the isolines, with one worker past the bands' 25 blocks).
  for (const std::size_t stop_on : {std::size_t{1}, std::size_t{27}}) {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    corvane_test::StopAfter stop(stop_on);
    const auto stopped = build();
    ASSERT_FALSE(stopped) << stop_on;
    EXPECT_EQ(stopped.error().kind(), CorvaneRenderError::Kind::Interrupted) << stop_on;
    EXPECT_EQ(stopped.error().message(), corvane_core::kInterruptedReason) << stop_on;
  }
  corvane_test::StopAfter counting(0);
  const auto again = build();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->geometry.polygons.size(), whole->geometry.polygons.size());
  EXPECT_EQ(again->geometry.lines.size(), whole->geometry.lines.size());
}

}  // namespace
}  // namespace corvane_render
