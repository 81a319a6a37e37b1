// Real contours drawn and compared with a reviewed reference image: the HRRR surface temperature as
// filled bands (each band polygon scan-filled at pixel centres, so any gap or overlap between bands
// shows as background or a wrong colour) with isolines drawn by the anti-aliased line primitive.
//
// Set CORVANE_UPDATE_REFERENCES=1 to rewrite the reference after reviewing the new image; a failing
// comparison leaves the rendered image beside the test binary.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "contour/engine.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "render/draw.hpp"
#include "reference_picture.hpp"

namespace corvane_render {
namespace {

using namespace corvane_contour;

struct Picture {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> px;
};

bool write_png(const std::string& path, const Picture& pic) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = pic.w;
  image.height = pic.h;
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, path.c_str(), 0, pic.px.data(), 0, nullptr) != 0;
}

Rgba ramp(double t) {
  // Cold blue through pale yellow to deep red.
  static const Rgba anchors[] = {{40, 30, 140, 255},   {40, 110, 210, 255}, {120, 200, 235, 255},
                                 {245, 245, 190, 255}, {250, 170, 70, 255}, {200, 40, 40, 255},
                                 {110, 10, 30, 255}};
  const double x = std::clamp(t, 0.0, 1.0) * 6.0;
  const int k = std::min(5, static_cast<int>(x));
  const double f = x - k;
  auto mix = [&](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * f));
  };
  return {mix(anchors[k].r, anchors[k + 1].r), mix(anchors[k].g, anchors[k + 1].g),
          mix(anchors[k].b, anchors[k + 1].b), 255};
}

// Sets every pixel whose centre lies inside the ring (even-odd) to `color`; y grows upward in grid
// space and downward on the picture.
void fill_ring(Picture& pic, const std::vector<Point2>& ring, double scale, Rgba color) {
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  for (const Point2& p : ring) {
    min_x = std::min(min_x, p.x * scale);
    max_x = std::max(max_x, p.x * scale);
    min_y = std::min(min_y, p.y * scale);
    max_y = std::max(max_y, p.y * scale);
  }
  const long x0 = std::max(0L, std::lround(std::ceil(min_x - 0.5)));
  const long x1 = std::min(static_cast<long>(pic.w) - 1, std::lround(std::floor(max_x - 0.5)));
  const long r0 = std::max(0L, std::lround(std::ceil(min_y - 0.5)));
  const long r1 = std::min(static_cast<long>(pic.h) - 1, std::lround(std::floor(max_y - 0.5)));
  for (long r = r0; r <= r1; ++r) {
    const double cy = r + 0.5;
    for (long c = x0; c <= x1; ++c) {
      const double cx = c + 0.5;
      bool in = false;
      for (std::size_t a = 0, b = ring.size() - 1; a < ring.size(); b = a++) {
        const double ay = ring[a].y * scale, by = ring[b].y * scale;
        if ((ay > cy) != (by > cy)) {
          const double ax = ring[a].x * scale, bx = ring[b].x * scale;
          if (cx < ax + (cy - ay) / (by - ay) * (bx - ax)) {
            in = !in;
          }
        }
      }
      if (in) {
        std::uint8_t* p = &pic.px[4 * ((pic.h - 1 - r) * pic.w + c)];
        p[0] = color.r;
        p[1] = color.g;
        p[2] = color.b;
        p[3] = 255;
      }
    }
  }
}

TEST(ContourRender, HrrrTemperatureMatchesReviewedReference) {
  const std::string data = CORVANE_TEST_DATA_DIR;
  std::ifstream in(data + "/contour/hrrr_tmp_surface.grib2", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto file = fieldcodec::grib2::Grib2File::from_bytes(bytes);
  ASSERT_TRUE(file.has_value());
  auto values = fieldcodec::grib2::unpack::unpack_message(file->messages[0]);
  ASSERT_TRUE(values.has_value());
  const std::size_t nx = file->messages[0].grid.ni, ny = file->messages[0].grid.nj;
  std::vector<Point2> points(nx * ny);
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      points[j * nx + i] = Point2{static_cast<double>(i), static_cast<double>(j)};
    }
  }
  auto field = ScalarField2D::create(*ProjectedGrid::create(nx, ny, std::move(points)), std::move(*values));
  ASSERT_TRUE(field.has_value());

  std::vector<double> thresholds;
  for (double t = 262.5; t <= 315.0; t += 2.5) {
    thresholds.push_back(t);
  }
  auto bins = LevelBins::with_extend(thresholds, corvane_contour::ExtendMode::Both);
  const FillTopology topo = ContourEngine::extract_filled_bands(*field, *bins);
  const double scale = 0.4;  // picture pixels per grid cell
  Picture pic{static_cast<std::uint32_t>((nx - 1) * scale), static_cast<std::uint32_t>((ny - 1) * scale), {}};
  pic.px.assign(4u * pic.w * pic.h, 0);  // transparent: any pixel left so is a hole in the tiling
  for (const BandPolygon& p : topo.polygons) {
    fill_ring(pic, p.polygon.exterior, scale,
              ramp(static_cast<double>(p.bin_index) / (topo.bins.size() - 1)));
  }
  std::size_t holes = 0;
  for (std::size_t k = 3; k < pic.px.size(); k += 4) {
    holes += pic.px[k] == 0 ? 1 : 0;
  }
  EXPECT_EQ(holes, 0u);

  auto levels = ContourLevels::create({275.0, 295.0});
  CanvasRef canvas(pic.px.data(), pic.w, pic.h);
  for (const ContourLayer& layer : ContourEngine::extract_isolines(*field, *levels)) {
    const Rgba ink = layer.level == 275.0 ? Rgba{20, 20, 120, 255} : Rgba{0, 0, 0, 255};
    for (const ContourSegment& s : layer.segments) {
      draw_line_aa_width(canvas, ink, 1, s.start.x * scale, pic.h - s.start.y * scale, s.end.x * scale,
                         pic.h - s.end.y * scale);
    }
  }

  const std::string reference = data + "/contour/hrrr_tmp_surface_bands.png";
  if (const char* update = std::getenv("CORVANE_UPDATE_REFERENCES"); update && std::string(update) == "1") {
    ASSERT_TRUE(write_png(reference, pic));
  }
  const auto counted = corvane_render_test::count_differing_pixels(pic.px, pic.w, pic.h, reference, 4, 8);
  ASSERT_TRUE(counted) << reference << " is unreadable or of another size";
  const std::size_t differing = *counted;
  // Floating-point differences between builds may move a few boundary pixels, nothing more.
  EXPECT_LE(differing, pic.w * pic.h / 1000) << differing << " pixels differ";
  if (differing > pic.w * pic.h / 1000) {
    write_png("hrrr_tmp_surface_bands.actual.png", pic);
  }
}

}  // namespace
}  // namespace corvane_render
