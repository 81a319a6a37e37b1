// A real 500 hPa chart from the GFS 2.5 degree analysis, compared with a reviewed reference image:
// wind speed in knots as filled bands, geopotential height contours every 60 m with labels and H/L
// extrema, wind barbs in knots, and a title. the North Pacific and North America, plate carree,
// north up (the file's rows run north to south, so every layer is placed through projected pixels).
//
// Set CORVANE_UPDATE_REFERENCES=1 to rewrite the reference after reviewing the new image; a failing
// comparison leaves the rendered image beside the test binary.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "contour/engine.hpp"
#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "render/overlays.hpp"
#include "render/text.hpp"
#include "reference_picture.hpp"

namespace corvane_render {
namespace {

using namespace overlays;

constexpr double kKnotsPerMs = 1.9438446;

struct Pic {
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
};

// The chart is opaque: the reference keeps RGB only, which keeps the file small.
bool write_png(const std::string& path, const Pic& pic) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = pic.w;
  image.height = pic.h;
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb;
  rgb.reserve(pic.px.size() / 4 * 3);
  for (std::size_t k = 0; k < pic.px.size(); k += 4) {
    rgb.insert(rgb.end(), {pic.px[k], pic.px[k + 1], pic.px[k + 2]});
  }
  return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

// Even-odd fill of one ring at pixel centres; coordinates are canvas pixels.
void fill_ring(Pic& pic, const std::vector<corvane_contour::Point2>& ring, Rgba c) {
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (const auto& p : ring) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  for (long r = std::max(0L, std::lround(std::ceil(y0 - 0.5)));
       r <= std::min(long(pic.h) - 1, std::lround(std::floor(y1 - 0.5))); ++r) {
    for (long col = std::max(0L, std::lround(std::ceil(x0 - 0.5)));
         col <= std::min(long(pic.w) - 1, std::lround(std::floor(x1 - 0.5))); ++col) {
      const double cx = col + 0.5, cy = r + 0.5;
      bool in = false;
      for (std::size_t a = 0, b = ring.size() - 1; a < ring.size(); b = a++) {
        if ((ring[a].y > cy) != (ring[b].y > cy) &&
            cx < ring[a].x + (cy - ring[a].y) / (ring[b].y - ring[a].y) * (ring[b].x - ring[a].x)) {
          in = !in;
        }
      }
      if (in) {
        std::uint8_t* p = &pic.px[4 * (r * pic.w + col)];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = 255;
      }
    }
  }
}

TEST(UpperAirChart, Gfs500hPaMatchesReviewedReference) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/contour/gfs_2p50_500hpa_10m_wind.grib2",
                   std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto file = fieldcodec::grib2::Grib2File::from_bytes(bytes);
  ASSERT_TRUE(file.has_value());
  const std::size_t full_nx = file->messages[0].grid.ni;
  auto z = *fieldcodec::grib2::unpack::unpack_message(file->messages[0]);
  auto u = *fieldcodec::grib2::unpack::unpack_message(file->messages[1]);
  auto v = *fieldcodec::grib2::unpack::unpack_message(file->messages[2]);
  const auto ll = fieldcodec::grib2::grid::grid_latlon(file->messages[0].grid);
  // Crop: 140E..320E (columns 56..128), 85N..5N (rows 2..34).
  const std::size_t c0 = 56, c1 = 128, r0 = 2, r1 = 34;
  ASSERT_NEAR(ll.lon[c0], 140.0, 1e-6);
  ASSERT_NEAR(ll.lat[r0 * full_nx], 85.0, 1e-6);
  // Bilinear refinement to a third of the grid step: smoother lines, and a grid large enough for the
  // extrema search window. Barbs stay on every other original point.
  const std::size_t f = 3;
  const std::size_t nx = (c1 - c0) * f + 1, ny = (r1 - r0) * f + 1;
  auto sample = [&](const std::vector<double>& a, std::size_t i, std::size_t j) {
    const std::size_t ci = c0 + i / f, rj = r0 + j / f;
    const double tx = double(i % f) / f, ty = double(j % f) / f;
    const std::size_t ci1 = std::min(ci + 1, c1), rj1 = std::min(rj + 1, r1);
    const double top = a[rj * full_nx + ci] * (1 - tx) + a[rj * full_nx + ci1] * tx;
    const double bottom = a[rj1 * full_nx + ci] * (1 - tx) + a[rj1 * full_nx + ci1] * tx;
    return top * (1 - ty) + bottom * ty;
  };
  std::vector<double> zc, uk, vk, speed;
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      zc.push_back(sample(z, i, j));
      uk.push_back(sample(u, i, j) * kKnotsPerMs);
      vk.push_back(sample(v, i, j) * kKnotsPerMs);
      speed.push_back(std::hypot(uk.back(), vk.back()));
    }
  }
  Pic pic{860, 500, std::vector<std::uint8_t>(860u * 500u * 4u, 255)};
  CanvasRef canvas(pic.px.data(), pic.w, pic.h);
  const LayerFrame frame{20, 54, 820, 390};
  std::vector<ProjectedPixel> pixels(nx * ny);
  std::vector<corvane_contour::Point2> canvas_points(nx * ny);
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      const double x = double(i) / (nx - 1) * (frame.w - 1), y = double(j) / (ny - 1) * (frame.h - 1);
      pixels[j * nx + i] = {true, x, y};
      canvas_points[j * nx + i] = {x + frame.x, y + frame.y};
    }
  }

  // Wind speed bands from 50 kt up.
  const std::vector<double> thresholds{50, 70, 90, 110, 130};
  const Rgba band_colors[] = {{198, 225, 245, 255},
                              {141, 190, 232, 255},
                              {92, 150, 214, 255},
                              {232, 196, 90, 255},
                              {222, 120, 60, 255}};
  auto grid = corvane_contour::ProjectedGrid::create(nx, ny, canvas_points);
  auto field = corvane_contour::ScalarField2D::create(*grid, speed);
  auto bins = corvane_contour::LevelBins::with_extend(thresholds, corvane_contour::ExtendMode::Max);
  for (const auto& band : corvane_contour::ContourEngine::extract_filled_bands(*field, *bins).polygons) {
    fill_ring(pic, band.polygon.exterior, band_colors[band.bin_index]);
  }

  // Heights every 60 m, labelled, with highs and lows.
  std::vector<double> levels;
  for (double h = 4800; h <= 6000; h += 60) {
    levels.push_back(h);
  }
  ContourOverlay heights;
  heights.values = zc;
  heights.nx = nx;
  heights.ny = ny;
  heights.levels = levels;
  heights.color = Rgba{20, 20, 20, 255};
  heights.width = 2;
  heights.labels = true;
  heights.show_extrema = true;
  BarbOverlay barbs{uk, vk, nx, ny, 2 * f, 2 * f, 20.0, Rgba{60, 60, 60, 255}, 1};
  draw_barbs(canvas, frame, barbs, pixels, {});
  draw_contour_overlays(canvas, frame, std::span(&heights, 1), pixels, {}, 3);

  // Frame border and title block.
  for (std::uint32_t x = frame.x; x < frame.x + frame.w; ++x) {
    for (std::uint32_t y : {std::uint32_t(frame.y), std::uint32_t(frame.y + frame.h - 1)}) {
      std::uint8_t* p = &pic.px[4 * (y * pic.w + x)];
      p[0] = p[1] = p[2] = 0;
    }
  }
  for (std::uint32_t y = frame.y; y < frame.y + frame.h; ++y) {
    for (std::uint32_t x : {std::uint32_t(frame.x), std::uint32_t(frame.x + frame.w - 1)}) {
      std::uint8_t* p = &pic.px[4 * (y * pic.w + x)];
      p[0] = p[1] = p[2] = 0;
    }
  }
  text::draw_text_inner(canvas, "GFS 500 hPa Height (m), Wind (kt)", frame.x, 8, Rgba{0, 0, 0, 255}, 1.0f, 4,
                        true);
  const std::string sub = "Analysis 2.5\xC2\xB0  |  shading: wind speed \xE2\x89\xA5 50 kt";
  text::draw_text_inner(canvas, sub, frame.x + frame.w - text::measure_text(sub, 2, false, 1.0f), 34,
                        Rgba{60, 60, 60, 255}, 1.0f, 2, false);
  std::int32_t key_x = frame.x;
  for (std::size_t b = 0; b < thresholds.size(); ++b) {
    for (std::uint32_t y = 454; y < 468; ++y) {
      for (std::int32_t x = key_x; x < key_x + 60; ++x) {
        std::uint8_t* p = &pic.px[4 * (y * pic.w + x)];
        p[0] = band_colors[b].r;
        p[1] = band_colors[b].g;
        p[2] = band_colors[b].b;
      }
    }
    text::draw_text_inner(canvas, text::format_tick(thresholds[b]), key_x, 471, Rgba{0, 0, 0, 255}, 1.0f, 1,
                          false);
    key_x += 60;
  }

  const std::string reference = std::string(CORVANE_TEST_DATA_DIR) + "/contour/gfs_500hpa_chart.png";
  if (const char* update = std::getenv("CORVANE_UPDATE_REFERENCES"); update && std::string(update) == "1") {
    ASSERT_TRUE(write_png(reference, pic));
  }
  const auto counted = corvane_render_test::count_differing_pixels(pic.px, pic.w, pic.h, reference, 3, 24);
  ASSERT_TRUE(counted) << reference << " is unreadable or of another size";
  const std::size_t differing = *counted;
  // Glyph rasterisation may differ slightly between FreeType versions; the chart itself may not.
  EXPECT_LE(differing, pic.w * pic.h / 200) << differing << " pixels differ";
  if (differing > pic.w * pic.h / 200) {
    write_png("gfs_500hpa_chart.actual.png", pic);
  }
}

}  // namespace
}  // namespace corvane_render
