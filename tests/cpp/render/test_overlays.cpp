// Wind barbs and streamlines: feather geometry by speed, calm and margins, real GFS winds in knots,
// and streamline traces of solid-body rotation in both row orders; line overlays and their plans.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <vector>

#include <tbb/global_control.h>

#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "render/overlays.hpp"

namespace corvane_render::overlays {
namespace {

struct Image {
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
  Image(std::uint32_t width, std::uint32_t height) : w(width), h(height), px(4u * w * h, 0) {}
  CanvasRef ref() { return CanvasRef(px.data(), w, h); }
  // Any inked pixel within `r` pixels of the pixel holding (x, y).
  bool ink(double x, double y, int r = 1) const {
    const int cx = static_cast<int>(std::floor(x));
    const int cy = static_cast<int>(std::floor(y));
    for (int dy = -r; dy <= r; ++dy) {
      for (int dx = -r; dx <= r; ++dx) {
        const int px_x = cx + dx, px_y = cy + dy;
        if (px_x >= 0 && px_y >= 0 && px_x < int(w) && px_y < int(h) && px[4 * (px_y * w + px_x) + 3] != 0) {
          return true;
        }
      }
    }
    return false;
  }
  std::size_t inked() const {
    std::size_t n = 0;
    for (std::size_t k = 3; k < px.size(); k += 4) {
      n += px[k] != 0 ? 1 : 0;
    }
    return n;
  }
};

// One barb of length 40 at frame pixel (100, 100) of a 200 x 200 frame.
Image one_barb(double u, double v, double x = 100, double y = 100) {
  Image img(200, 200);
  const std::vector<double> us{u}, vs{v};
  const std::vector<ProjectedPixel> at{{true, x, y}};
  BarbOverlay o{us, vs, 1, 1, 1, 1, 40.0, Rgba{0, 0, 0, 255}, 1};
  draw_barbs(img.ref(), LayerFrame{0, 0, 200, 200}, o, at, {});
  return img;
}

// Midpoint of a feather at distance t from the station: from S + t d to that plus a n + b d.
std::pair<double, double> feather_mid(double t, double a, double b, std::pair<double, double> d) {
  const std::pair<double, double> n{-d.second, d.first};
  const double bx = 100 + t * d.first, by = 100 + t * d.second;
  return {bx + 0.5 * (a * n.first + b * d.first), by + 0.5 * (a * n.second + b * d.second)};
}

TEST(Barbs, FeathersBySpeedForAWesterly) {
  const double L = 40, g = 6.4;
  const std::pair<double, double> west{-1.0, 0.0};  // shaft from the station toward the west (left)
  struct Case {
    double speed;
    std::vector<double> full;     // distances of full barbs
    std::vector<double> half;     // distance of the half barb
    std::vector<double> pennant;  // distances of pennant bases
    std::vector<double> empty;    // feather slots that must stay empty
  };
  const Case cases[] = {
      {2.5, {}, {L - 1.5 * g}, {}, {L}},
      {7.4, {}, {L - 1.5 * g}, {}, {L}},
      {7.5, {L}, {}, {}, {L - g}},
      {65, {L - 0.25 * L - g}, {L - 0.25 * L - 2 * g}, {L}, {L - 0.25 * L - 3 * g}},
      {100, {}, {}, {L, L - 0.25 * L - g}, {}},
  };
  for (const Case& c : cases) {
    const Image img = one_barb(c.speed, 0.0);
    EXPECT_TRUE(img.ink(100 - 0.5 * L, 100, 0)) << c.speed;  // the shaft
    EXPECT_FALSE(img.ink(100 + 0.5 * L, 100)) << c.speed;    // nothing downwind
    for (double t : c.full) {
      const auto [x, y] = feather_mid(t, 0.4 * L, 0.125 * L, west);
      EXPECT_TRUE(img.ink(x, y, 0)) << c.speed << " full barb at " << t;
      EXPECT_LT(y, 100.0);  // feathers on the upper side
      const auto [mx, my] = feather_mid(t, -0.4 * L, 0.125 * L, west);
      EXPECT_FALSE(img.ink(mx, my)) << c.speed << " mirrored feather at " << t;
    }
    for (double t : c.half) {
      const auto [x, y] = feather_mid(t, 0.2 * L, 0.0625 * L, west);
      EXPECT_TRUE(img.ink(x, y, 0)) << c.speed << " half barb at " << t;
    }
    for (double t : c.pennant) {
      const auto [x, y] = feather_mid(t, 0.4 * L, -0.125 * L, west);
      EXPECT_TRUE(img.ink(x, y, 0)) << c.speed << " pennant at " << t;
    }
    for (double t : c.empty) {
      const auto [x, y] = feather_mid(t, 0.4 * L, 0.125 * L, west);
      EXPECT_FALSE(img.ink(x, y, 0)) << c.speed << " empty slot at " << t;
    }
  }
}

TEST(Barbs, AnyFiniteSpeedDrawsTheLongestBarbAtMost) {
  // Forty elements at most: 2000 is the longest barb, and speeds whose loops would run for hours
  // (1e15) or never end (speed - 50 == speed from about 6e17) draw that same barb at once.
  const Image longest = one_barb(2000.0, 0.0);
  for (const double speed : {2004.0, 1e9, 1e15, 1e18, 3e38})
    EXPECT_EQ(one_barb(speed, 0.0).px, longest.px) << speed;
  // A speed beyond the range of a double (from components in it) draws nothing.
  EXPECT_EQ(one_barb(1e300, 1e300).inked(), 0u);
}

TEST(Barbs, CalmDirectionMarginStrideAndMask) {
  const Image calm = one_barb(2.4, 0.0);
  EXPECT_TRUE(calm.ink(100, 100, 0));
  EXPECT_LE(calm.inked(), 25u);  // a disc of radius 2 and nothing else
  // A southerly points its shaft south (down the canvas), feathers to its left (west on the map).
  const Image south = one_barb(0.0, 10.0);
  EXPECT_TRUE(south.ink(100, 130, 0));
  EXPECT_FALSE(south.ink(100, 70));
  EXPECT_TRUE(south.ink(100 - 8, 140 + 2.5, 1));
  // Margin: 4 * width + L + 2 = 46 px from every frame edge.
  EXPECT_EQ(one_barb(20, 0, 45.0, 100).inked(), 0u);
  EXPECT_GT(one_barb(20, 0, 46.0, 100).inked(), 0u);
  EXPECT_EQ(one_barb(20, 0, 100, 153.5).inked(), 0u);  // (h - 1) - 46 = 153

  // Stride 0 behaves as stride 1; a mask that excludes everything draws nothing.
  std::vector<double> u(25, 12.0), v(25, -3.0);
  auto draw = [&](std::size_t stride, const MaskTest& mask) {
    Image img(400, 400);
    BarbOverlay o{u, v, 5, 5, stride, stride, 20.0, Rgba{0, 0, 0, 255}, 1};
    draw_barbs(img.ref(), LayerFrame{0, 0, 400, 400}, o, {}, mask);
    return img.px;
  };
  EXPECT_EQ(draw(0, {}), draw(1, {}));
  EXPECT_NE(draw(1, {}), Image(400, 400).px);
  EXPECT_EQ(draw(1, [](double, double) { return false; }), Image(400, 400).px);
  // NaN winds and arrays shorter than the grid draw nothing there.
  std::vector<double> nan_u(25, std::numeric_limits<double>::quiet_NaN());
  Image img(400, 400);
  draw_barbs(img.ref(), LayerFrame{0, 0, 400, 400},
             BarbOverlay{nan_u, v, 5, 5, 1, 1, 20.0, {0, 0, 0, 255}, 1}, {}, {});
  draw_barbs(img.ref(), LayerFrame{0, 0, 400, 400},
             BarbOverlay{std::span<const double>(u).first(3), v, 5, 5, 1, 1, 20.0, {0, 0, 0, 255}, 1}, {},
             {});
  EXPECT_EQ(img.inked(), 0u);
}

// The canvas angle (degrees, clockwise from up) of the shaft of a lone barb drawn at the centre of
// a 500 x 500 frame: the direction of its farthest inked pixel, the tip (the feathers of a 5-unit
// wind stay nearer). Length 200 px: one pixel is under 0.3 degrees.
double shaft_angle(const ProjectionProjector& projector, double lat, double lon, double u, double v) {
  const std::vector<float> la{float(lat)}, lo{float(lon)};
  std::vector<double> north_x, north_y;
  station_north_steps(projector, la, lo, 1, 1, 1, 1, north_x, north_y);
  const std::vector<double> us{u}, vs{v};
  const std::vector<ProjectedPixel> at{{true, 250.0, 250.0}};
  BarbOverlay o{us, vs, 1, 1, 1, 1, 200.0, Rgba{0, 0, 0, 255}, 1};
  o.north_x = north_x;
  o.north_y = north_y;
  Image img(500, 500);
  draw_barbs(img.ref(), LayerFrame{0, 0, 500, 500}, o, at, {});
  double best = -1.0, angle = std::numeric_limits<double>::quiet_NaN();
  for (std::uint32_t y = 0; y < 500; ++y) {
    for (std::uint32_t x = 0; x < 500; ++x) {
      if (img.px[4 * (y * 500 + x) + 3] < 128) continue;
      const double dx = x + 0.5 - 250.0, dy = y + 0.5 - 250.0;
      if (dx * dx + dy * dy > best) best = dx * dx + dy * dy, angle = std::atan2(dx, -dy) * 180.0 / std::numbers::pi;
    }
  }
  return angle;
}

double angle_between(double a, double b) {
  return std::fabs(std::remainder(a - b, 360.0));
}

// East and north winds are turned to the map at each station. A southerly on the CONUS Lambert map
// lies along the meridian through the station, which leans by n (lon - lon0) (about 18.5 degrees at
// the coasts); a westerly on a north-polar stereographic map is tangent to the latitude circle,
// its shaft pointing west (lon - lon0 - 90 degrees clockwise from up).
TEST(Barbs, WindsAreTurnedToTheMapsNorth) {
  const auto lambert = ProjectionSpec{projection_spec::LambertConformal{}}.build_projector(
      std::nullopt, std::nullopt, {}, {});
  ASSERT_TRUE(lambert.has_value());
  const double n = lambert->lambert.n;
  for (double lon : {-124.0, -110.0, -97.0, -85.0, -70.0}) {
    // North leans toward the cone's apex above the central meridian: anticlockwise east of it.
    const double lean = n * (lon + 97.0);
    // The shaft points south (into a southerly wind): down the map, turned with the meridian.
    EXPECT_LT(angle_between(shaft_angle(*lambert, 40.0, lon, 0.0, 5.0), 180.0 - lean), 1.0) << lon;
    if (std::fabs(lon + 97.0) > 25.0) {
      EXPECT_GT(std::fabs(lean), 15.0);
    }
  }
  const auto polar = ProjectionSpec{projection_spec::PolarStereographic{}}.build_projector(
      std::nullopt, std::nullopt, {}, {});
  ASSERT_TRUE(polar.has_value());
  for (double lon : {0.0, 90.0, 180.0, -90.0}) {
    // North points at the pole: up the map on the central meridian, turned by -lon elsewhere; west
    // is a quarter turn anticlockwise from north.
    const double north = -lon;
    EXPECT_LT(angle_between(shaft_angle(*polar, 60.0, lon, 5.0, 0.0), north - 90.0), 1.0) << lon;
  }
  // Plate carree: north is up everywhere, so the turned barb is the one drawn along the axes, pixel
  // for pixel.
  const auto plate = ProjectionSpec{projection_spec::PlateCarree{}}.build_projector(std::nullopt, 0.0, {}, {});
  ASSERT_TRUE(plate.has_value());
  for (double lat : {-60.0, 0.0, 45.0}) {
    for (const auto& [u, v] : {std::pair{12.0, -7.0}, std::pair{-3.0, 55.0}, std::pair{0.0, 0.0}}) {
      const std::vector<float> la{float(lat)}, lo{10.0f};
      std::vector<double> nxs, nys;
      station_north_steps(*plate, la, lo, 1, 1, 1, 1, nxs, nys);
      const std::vector<double> us{u}, vs{v};
      const std::vector<ProjectedPixel> at{{true, 100.0, 100.0}};
      BarbOverlay turned{us, vs, 1, 1, 1, 1, 40.0, Rgba{0, 0, 0, 255}, 1};
      turned.north_x = nxs;
      turned.north_y = nys;
      turned.pixels_per_unit_x = 3.7;
      turned.pixels_per_unit_y = 2.1;
      Image img(200, 200);
      draw_barbs(img.ref(), LayerFrame{0, 0, 200, 200}, turned, at, {});
      EXPECT_EQ(img.px, one_barb(u, v).px) << lat << " " << u << " " << v;
    }
  }
}

// Streamlines follow the same rule on a grid whose axes are not east and north: a grid regular on
// the CONUS Lambert plane (20 km, row 0 north) around 40N 120W, where the meridian leans about 15
// degrees. A southerly's trace keeps to the meridian through its start (along the grid's columns it
// would drift 40 km east over 160 km).
TEST(Streamlines, TracesAreTurnedToTheMapsNorth) {
  const auto lambert = ProjectionSpec{projection_spec::LambertConformal{}}.build_projector(
      std::nullopt, std::nullopt, {}, {});
  ASSERT_TRUE(lambert.has_value());
  const std::size_t n = 21;
  const double step = 20000.0;
  const auto [x0, y0] = lambert->project(40.0, -120.0);
  std::vector<float> lat(n * n), lon(n * n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      double la = 0.0, lo = 0.0;
      ASSERT_TRUE(lambert->inverse(x0 + (double(c) - 10.0) * step, y0 - (double(r) - 10.0) * step, la, lo));
      lat[r * n + c] = float(la), lon[r * n + c] = float(lo);
    }
  }
  const std::vector<double> u(n * n, 0.0), v(n * n, 10.0);
  StreamlineOverlay o{u, v, n, n, 20, 20, 10, 0.8, 1.0, Rgba{0, 0, 0, 255}, 1};
  // Ten pixels per grid step both ways: the canvas is the projected plane scaled.
  const GridToCanvas to_canvas = [](double gx, double gy) {
    return std::optional<std::pair<double, double>>(std::pair{gx * 10.0, gy * 10.0});
  };
  std::vector<double> nxs, nys;
  station_north_steps(*lambert, lat, lon, n, n, 20, 20, nxs, nys, 10, 10);
  ASSERT_EQ(nxs.size(), 1u);
  const double len = std::hypot(nxs[0], nys[0]);
  const std::pair<double, double> north{nxs[0] / len, -nys[0] / len};
  EXPECT_GT(std::fabs(north.first), 0.2);  // the meridian leans well away from the grid's columns
  const auto path = trace_streamline(o, to_canvas, 10.0, 10.0, 1.0, north);
  ASSERT_EQ(path.size(), 10u);
  const auto [gx, gy] = path.back();
  double la = 0.0, lo = 0.0;
  ASSERT_TRUE(lambert->inverse(x0 + (gx - 10.0) * step, y0 - (gy - 10.0) * step, la, lo));
  EXPECT_GT(la, 40.0 + 1.3);  // eight grid steps (160 km) north
  EXPECT_NEAR(lo, -120.0, 0.03);
  // Without a north the trace runs up the grid's columns, off the meridian.
  const auto [ax, ay] = trace_streamline(o, to_canvas, 10.0, 10.0, 1.0).back();
  ASSERT_TRUE(lambert->inverse(x0 + (ax - 10.0) * step, y0 - (ay - 10.0) * step, la, lo));
  EXPECT_GT(std::fabs(lo + 120.0), 0.3);
}

// A station whose step north cannot be projected (the pole itself, a missing coordinate) gets no
// barb, and its neighbours keep theirs.
TEST(Barbs, StationWithoutANorthGetsNoBarb) {
  const auto polar = ProjectionSpec{projection_spec::PolarStereographic{}}.build_projector(
      std::nullopt, std::nullopt, {}, {});
  ASSERT_TRUE(polar.has_value());
  const std::vector<float> la{90.0f, std::numeric_limits<float>::quiet_NaN(), 70.0f};
  const std::vector<float> lo{0.0f, 0.0f, 45.0f};
  std::vector<double> nxs, nys;
  station_north_steps(*polar, la, lo, 3, 1, 1, 1, nxs, nys);
  ASSERT_EQ(nxs.size(), 3u);
  EXPECT_TRUE(std::isnan(nxs[0]) && std::isnan(nys[0]));
  EXPECT_TRUE(std::isnan(nxs[1]));
  EXPECT_TRUE(std::isfinite(nxs[2]) && std::isfinite(nys[2]));
  const std::vector<double> us(3, 20.0), vs(3, 0.0);
  const std::vector<ProjectedPixel> at{{true, 100.0, 100.0}, {true, 200.0, 100.0}, {true, 300.0, 100.0}};
  BarbOverlay o{us, vs, 3, 1, 1, 1, 40.0, Rgba{0, 0, 0, 255}, 1};
  o.north_x = nxs;
  o.north_y = nys;
  Image img(400, 200);
  draw_barbs(img.ref(), LayerFrame{0, 0, 400, 200}, o, at, {});
  EXPECT_FALSE(img.ink(100, 100, 3));
  EXPECT_FALSE(img.ink(200, 100, 3));
  EXPECT_TRUE(img.ink(300, 100, 3));
}

// A pole row: every column lands on one pixel, each with its own wind direction. One barb is drawn
// there (the first column's), not a starburst of all of them; a point elsewhere still gets its own.
TEST(Barbs, GridPointsOnOnePixelDrawOneBarb) {
  const std::size_t nx = 8;
  std::vector<double> u, v;
  std::vector<ProjectedPixel> at;
  for (std::size_t i = 0; i < nx; ++i) {
    const double a = 2.0 * 3.141592653589793 * double(i) / double(nx);
    u.push_back(20.0 * std::cos(a));
    v.push_back(20.0 * std::sin(a));
    at.push_back({true, 100.0 + 1e-9 * double(i), 100.0});
  }
  u.push_back(20.0), v.push_back(0.0), at.push_back({true, 150.0, 150.0});
  Image all(200, 200);
  draw_barbs(all.ref(), LayerFrame{0, 0, 200, 200},
             BarbOverlay{u, v, nx + 1, 1, 1, 1, 40.0, {0, 0, 0, 255}, 1}, at, {});
  Image first(200, 200);
  const std::vector<double> u2{u[0], u[nx]}, v2{v[0], v[nx]};
  const std::vector<ProjectedPixel> at2{at[0], at[nx]};
  draw_barbs(first.ref(), LayerFrame{0, 0, 200, 200},
             BarbOverlay{u2, v2, 2, 1, 1, 1, 40.0, {0, 0, 0, 255}, 1}, at2, {});
  EXPECT_EQ(all.px, first.px);
  EXPECT_GT(first.inked(), 0u);
}

struct GfsWinds {
  std::size_t nx = 0, ny = 0;
  std::vector<double> lat, lon, u10, v10, u500, v500, z500;
};

GfsWinds load_gfs() {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/contour/gfs_2p50_500hpa_10m_wind.grib2",
                   std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto file = fieldcodec::grib2::Grib2File::from_bytes(bytes);
  EXPECT_TRUE(file.has_value());
  EXPECT_EQ(file->messages.size(), 5u);
  GfsWinds g;
  g.nx = file->messages[0].grid.ni;
  g.ny = file->messages[0].grid.nj;
  const auto ll = fieldcodec::grib2::grid::grid_latlon(file->messages[0].grid);
  g.lat = ll.lat;
  g.lon = ll.lon;
  auto values = [&](std::size_t k) { return *fieldcodec::grib2::unpack::unpack_message(file->messages[k]); };
  g.z500 = values(0);
  g.u500 = values(1);
  g.v500 = values(2);
  g.u10 = values(3);
  g.v10 = values(4);
  return g;
}

constexpr double kKnotsPerMs = 1.9438446;

// The real GFS 500 hPa winds on the CONUS Lambert map are close to geostrophic: the barbs lie along
// the height contours as the projection draws them (the contour tangent from the heights of the
// neighbouring grid points, projected). Where the flow is strong the median angle between shaft and
// contour stays under 10 degrees; drawn along the canvas axes instead, the barbs near the coasts
// were turned away from the contours by the meridians' lean.
TEST(Barbs, RealGfs500WindsLieAlongTheHeightContoursOnALambertMap) {
  const GfsWinds g = load_gfs();
  const auto lambert = ProjectionSpec{projection_spec::LambertConformal{}}.build_projector(
      std::nullopt, std::nullopt, {}, {});
  ASSERT_TRUE(lambert.has_value());
  auto canvas = [&](std::size_t k) {
    const auto [x, y] = lambert->project(g.lat[k], g.lon[k]);
    return std::pair{x, -y};  // canvas y grows downward
  };
  std::vector<double> turned, plain;
  for (std::size_t j = 1; j + 1 < g.ny; ++j) {
    for (std::size_t i = 1; i + 1 < g.nx; ++i) {
      const std::size_t k = j * g.nx + i;
      const double lon = g.lon[k] > 180.0 ? g.lon[k] - 360.0 : g.lon[k];
      if (g.lat[k] < 30.0 || g.lat[k] > 55.0 || lon < -125.0 || lon > -68.0) continue;
      const double speed = std::hypot(g.u500[k], g.v500[k]);
      if (speed < 20.0) continue;
      // Height gradient on the canvas from the grid's own derivatives and the canvas Jacobian.
      const auto e = canvas(k + 1), w = canvas(k - 1), n = canvas(k - g.nx), s = canvas(k + g.nx);
      const double ax = (e.first - w.first) / 2, ay = (e.second - w.second) / 2;
      const double bx = (s.first - n.first) / 2, by = (s.second - n.second) / 2;
      const double zi = (g.z500[k + 1] - g.z500[k - 1]) / 2, zj = (g.z500[k + g.nx] - g.z500[k - g.nx]) / 2;
      const double det = ax * by - bx * ay;
      const double gx = (by * zi - ay * zj) / det, gy = (-bx * zi + ax * zj) / det;
      const double contour = std::atan2(-gy, -gx) * 180.0 / std::numbers::pi;  // tangent (-gy, gx)
      auto off = [&](double shaft) {
        const double d = std::fabs(std::remainder(shaft - contour, 180.0));
        return d;
      };
      // Drawn at 5 units (a lone half barb) so that the shaft's tip is the barb's farthest point.
      const double u5 = 5.0 * g.u500[k] / speed, v5 = 5.0 * g.v500[k] / speed;
      turned.push_back(off(shaft_angle(*lambert, g.lat[k], lon, u5, v5)));
      if (std::fabs(lon + 97.0) > 20.0) {
        const std::vector<double> us{u5}, vs{v5};
        const std::vector<ProjectedPixel> at{{true, 250.0, 250.0}};
        Image img(500, 500);
        draw_barbs(img.ref(), LayerFrame{0, 0, 500, 500}, BarbOverlay{us, vs, 1, 1, 1, 1, 200.0, {0, 0, 0, 255}, 1},
                   at, {});
        double best = -1.0, angle = 0.0;
        for (std::uint32_t y = 0; y < 500; ++y)
          for (std::uint32_t x = 0; x < 500; ++x)
            if (img.px[4 * (y * 500 + x) + 3] >= 128) {
              const double dx = x + 0.5 - 250.0, dy = y + 0.5 - 250.0;
              if (dx * dx + dy * dy > best) best = dx * dx + dy * dy, angle = std::atan2(dx, -dy) * 180.0 / std::numbers::pi;
            }
        plain.push_back(off(angle));
      }
    }
  }
  ASSERT_GT(turned.size(), 20u);
  ASSERT_GT(plain.size(), 5u);
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  EXPECT_LT(median(turned), 10.0);
  RecordProperty("median_turned", std::to_string(median(turned)));
  RecordProperty("median_plain_edges", std::to_string(median(plain)));
  EXPECT_GT(median(plain), median(turned) + 5.0);
}

TEST(Barbs, RealGfsWindsInKnotsPointIntoTheWindWithTheirFlags) {
  const GfsWinds g = load_gfs();
  ASSERT_EQ(g.nx, 144u);
  ASSERT_EQ(g.ny, 73u);
  ASSERT_GT(g.lat.front(), g.lat.back());  // the file runs north to south
  // Spot points: the strongest southern-ocean westerly, the strongest trade-wind easterly, the
  // strongest northerly component between 60S and 60N.
  std::size_t west = 0, east = 0, north = 0;
  for (std::size_t k = 0; k < g.u10.size(); ++k) {
    if (g.lat[k] < -35 && g.lat[k] > -65 && g.u10[k] > g.u10[west]) west = k;
    if (std::abs(g.lat[k]) < 25 && g.u10[k] < g.u10[east]) east = k;
    if (std::abs(g.lat[k]) < 60 && g.v10[k] < g.v10[north]) north = k;
  }
  for (std::size_t k : {west, east, north}) {
    const double u = g.u10[k] * kKnotsPerMs, v = g.v10[k] * kKnotsPerMs;
    const double speed = std::hypot(u, v);
    ASSERT_GE(speed, 15.0) << "lat " << g.lat[k] << " lon " << g.lon[k];
    const Image img = one_barb(u, v);
    const std::pair<double, double> d{-u / speed, v / speed};
    const double L = 40, g_ = 6.4;
    EXPECT_TRUE(img.ink(100 + 0.6 * L * d.first, 100 + 0.6 * L * d.second, 0)) << k;  // into the wind
    EXPECT_FALSE(img.ink(100 - 0.6 * L * d.first, 100 - 0.6 * L * d.second)) << k;
    int q = 5 * static_cast<int>(std::floor((speed + 2.5) / 5));
    double t = L;
    while (q >= 50) {
      q -= 50;
      t -= 0.25 * L + g_;
    }
    const int full = q / 10;
    const bool half = q % 10 == 5;
    for (int f = 0; f < full; ++f) {
      const auto [x, y] = feather_mid(t - f * g_, 0.4 * L, 0.125 * L, d);
      EXPECT_TRUE(img.ink(x, y, 0)) << "full barb " << f << " of " << full << " at point " << k;
    }
    const double after = t - full * g_;
    const auto [hx, hy] = feather_mid(after, 0.2 * L, 0.0625 * L, d);
    EXPECT_EQ(img.ink(hx, hy, 0), half) << "half barb at point " << k << " (" << speed << " kt)";
    if (g.u10[k] > 0 && std::abs(v) < u / 3) {
      // A westerly: shaft to the left, feathers above.
      EXPECT_TRUE(img.ink(100 - 0.6 * L, 100, 1));
      const auto [fx, fy] = feather_mid(L, 0.4 * L, 0.125 * L, d);
      EXPECT_LT(fy, 100.0);
      (void)fx;
    }
  }
}

// Streamlines of solid-body rotation about the grid centre turn with the flow and close after one
// turn to within about pi times the step length. `north_up` places row 0 at the top of the frame (the
// order of extracted fields); the wind components stay east and north either way.
TEST(Streamlines, SolidBodyRotationClosesInBothRowOrders) {
  const std::size_t n = 61;
  const double c = 30.0;
  for (bool north_up : {false, true}) {
    std::vector<double> u(n * n), v(n * n);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        const double east = static_cast<double>(i) - c;
        const double north = north_up ? c - static_cast<double>(j) : static_cast<double>(j) - c;
        u[j * n + i] = -north;  // counter-clockwise on the map
        v[j * n + i] = east;
      }
    }
    const LayerFrame frame{10, 20, 601, 601};
    const GridToCanvas to_canvas = [&](double gx, double gy) -> std::optional<std::pair<double, double>> {
      const double y = north_up ? gy * 10.0 : (60.0 - gy) * 10.0;
      return std::pair{frame.x + gx * 10.0, frame.y + y};
    };
    const double step = 0.05, radius = 20.0;
    const std::size_t steps = static_cast<std::size_t>(std::lround(2.2 * std::numbers::pi * radius / step));
    StreamlineOverlay o{u, v, n, n, 1, 1, steps, step, 0.1, Rgba{0, 0, 0, 255}, 1};
    const double start_gx = c + radius, start_gy = c;
    const auto path = trace_streamline(o, to_canvas, start_gx, start_gy, 1.0);
    ASSERT_EQ(path.size(), steps) << north_up;
    // Angle on the map (x east, y north, from canvas positions) increases: counter-clockwise.
    auto map_angle = [&](double gx, double gy) {
      const auto p = *to_canvas(gx, gy);
      return std::atan2(-(p.second - (frame.y + 300.0)), p.first - (frame.x + 300.0));
    };
    const double a0 = map_angle(start_gx, start_gy);
    const double a1 = map_angle(path[10].first, path[10].second);
    EXPECT_GT(a1, a0) << north_up;
    // Each step is a chord-free tangent step, so the radius grows by step^2 / (2 R) per step: pi *
    // step per turn. Back near the start after one turn, the trace misses it by about that much.
    double closest = INFINITY;
    for (std::size_t k = steps / 2; k < path.size(); ++k) {
      closest = std::min(closest, std::hypot(path[k].first - start_gx, path[k].second - start_gy));
    }
    EXPECT_LT(closest, 1.25 * std::numbers::pi * step) << north_up;
    EXPECT_GT(closest, 0.75 * std::numbers::pi * step) << north_up;
    // Backward traces turn the other way.
    const auto back = trace_streamline(o, to_canvas, start_gx, start_gy, -1.0);
    ASSERT_FALSE(back.empty());
    EXPECT_LT(map_angle(back[10].first, back[10].second), a0);
    // Below the minimum speed nothing is traced.
    o.min_speed = 1e6;
    EXPECT_TRUE(trace_streamline(o, to_canvas, start_gx, start_gy, 1.0).empty());
    // A step that cannot move traces nothing; a closed circulation stops at the step cap.
    o.min_speed = 0.1;
    o.step_length = 0.0;
    EXPECT_TRUE(trace_streamline(o, to_canvas, start_gx, start_gy, 1.0).empty());
    o.step_length = 0.01;  // the spiral's slow outward drift keeps it on the grid past the cap
    o.max_steps = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(trace_streamline(o, to_canvas, start_gx, start_gy, 1.0).size(), 1'000'000u);
  }
}

TEST(Streamlines, RealWindsOnANorthUpGridMoveWithUAndV) {
  const GfsWinds g = load_gfs();
  const LayerFrame frame{0, 0, 1431, 721};  // 10 px per grid step, row 0 (90N) at the top
  const GridToCanvas to_canvas = [&](double gx, double gy) -> std::optional<std::pair<double, double>> {
    return std::pair{gx * 10.0, gy * 10.0};
  };
  StreamlineOverlay o{g.u500, g.v500, g.nx, g.ny, 1, 1, 1, 0.2, 1.0, Rgba{0, 0, 0, 255}, 1};
  std::size_t checked = 0;
  for (std::size_t j = 5; j + 5 < g.ny; j += 3) {
    for (std::size_t i = 0; i + 1 < g.nx; i += 7) {
      const std::size_t k = j * g.nx + i;
      if (std::abs(g.u500[k]) < 5 || std::abs(g.v500[k]) < 5) {
        continue;
      }
      const auto path = trace_streamline(o, to_canvas, static_cast<double>(i), static_cast<double>(j), 1.0);
      ASSERT_EQ(path.size(), 1u);
      const auto p0 = *to_canvas(static_cast<double>(i), static_cast<double>(j));
      const auto p1 = *to_canvas(path[0].first, path[0].second);
      EXPECT_EQ(p1.first > p0.first, g.u500[k] > 0)
          << "eastward component at " << g.lat[k] << "," << g.lon[k];
      EXPECT_EQ(p1.second<p0.second, g.v500[k]> 0)
          << "northward component at " << g.lat[k] << "," << g.lon[k];
      ++checked;
    }
  }
  EXPECT_GT(checked, 20u);
  // The whole pass draws on the frame and stays inside it.
  Image img(1431, 721);
  o.max_steps = 40;
  o.stride_x = 6;
  o.stride_y = 6;
  draw_streamlines(img.ref(), frame, o, to_canvas, {});
  EXPECT_GT(img.inked(), 10000u);
}

}  // namespace
}  // namespace corvane_render::overlays

namespace corvane_render::overlays {
namespace {

ContourOverlay cell_overlay(const std::vector<double>& values, const std::vector<double>& levels) {
  ContourOverlay o;
  o.values = values;
  o.nx = 2;
  o.ny = 2;
  o.levels = levels;
  return o;
}

TEST(ContourLines, CellCrossingsPairInEdgeOrder) {
  const LayerFrame frame{0, 0, 101, 101};  // stretched: (0,0) bottom-left at (0,100), (1,1) at (100,0)
  const std::vector<double> levels{0.5};
  // Corners alternately above and below: four crossings, joined (0,1) and (2,3).
  const std::vector<double> saddle{1, 0, 0, 1};  // row-major: corners P0..P3 are 1, 0, 1, 0
  auto c = contour_cell_intersections(frame, cell_overlay(saddle, levels), {}, 0, 0.5);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->count, 4u);
  EXPECT_EQ(c->points[0], (std::pair{50.0, 100.0}));  // edge P0->P1 (bottom)
  EXPECT_EQ(c->points[1], (std::pair{100.0, 50.0}));  // edge P1->P2 (right)
  EXPECT_EQ(c->points[2], (std::pair{50.0, 0.0}));
  EXPECT_EQ(c->points[3], (std::pair{0.0, 50.0}));
  // A corner exactly at the level with the rest on one side: the same point twice.
  const std::vector<double> touch{5, 0, 0, 0};
  auto t = contour_cell_intersections(frame, cell_overlay(touch, levels), {}, 0, 5.0);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->count, 2u);
  EXPECT_EQ(t->points[0], t->points[1]);
  // No crossing, NaN corners, unusable and torn projected corners.
  EXPECT_FALSE(contour_cell_intersections(frame, cell_overlay(saddle, levels), {}, 0, 7.0).has_value());
  const std::vector<double> nan{std::nan(""), 0, 0, 1};  // edges P1->P2 and P2->P3 still cross
  auto n = contour_cell_intersections(frame, cell_overlay(nan, levels), {}, 0, 0.5);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->count, 2u);
  const std::vector<double> nan_one{std::nan(""), 0, 1, 1};
  EXPECT_FALSE(contour_cell_intersections(frame, cell_overlay(nan_one, levels), {}, 0, 0.5).has_value());
  const std::vector<ProjectedPixel> unusable{{true, 0, 0}, {true, 10, 0}, {false, 0, 0}, {true, 0, 10}};
  EXPECT_FALSE(contour_cell_intersections(frame, cell_overlay(saddle, levels), unusable, 0, 0.5).has_value());
  // A corner just outside the frame keeps its position, so lines run through the outermost cells.
  const std::vector<ProjectedPixel> outside{{true, 0, 0}, {true, 10, 0}, {false, -4, 10}, {true, 0, 10}};
  EXPECT_TRUE(contour_cell_intersections(frame, cell_overlay(saddle, levels), outside, 0, 0.5).has_value());
  // Pixels are in grid order (row-major): P0, P1, then the upper row P3, P2.
  const std::vector<ProjectedPixel> torn{{true, 0, 0}, {true, 500, 0}, {true, 0, 10}, {true, 500, 10}};
  EXPECT_FALSE(contour_cell_intersections(frame, cell_overlay(saddle, levels), torn, 0, 0.5).has_value());
  const std::vector<ProjectedPixel> fine{{true, 0, 0}, {true, 100, 0}, {true, 0, 5}, {true, 100, 5}};
  EXPECT_TRUE(contour_cell_intersections(frame, cell_overlay(saddle, levels), fine, 0, 0.5).has_value());
}

TEST(ContourLines, DashRhythm) {
  auto ink_at = [](const Image& img, int x) { return img.ink(x + 0.5, 10.5, 0); };
  Image one(60, 20);
  draw_contour_stroke(one.ref(), Rgba{0, 0, 0, 255}, 1, true, 0.0, 10.5, 40.0, 10.5);
  // dash 7, gap 4: dashes [0,7], [11,18], [22,29], [33,40].
  for (int x : {3, 14, 25, 36}) EXPECT_TRUE(ink_at(one, x)) << x;
  for (int x : {9, 20, 31}) EXPECT_FALSE(ink_at(one, x)) << x;
  Image wide(80, 20);
  draw_contour_stroke(wide.ref(), Rgba{0, 0, 0, 255}, 3, true, 0.0, 10.5, 70.0, 10.5);
  // dash 18 (clamped), gap 12: dashes [0,18], [30,48], [60,70].
  for (int x : {9, 39, 65}) EXPECT_TRUE(ink_at(wide, x)) << x;
  for (int x : {24, 54}) EXPECT_FALSE(ink_at(wide, x)) << x;
  // Two collinear pieces continue one pattern.
  Image split(60, 20);
  draw_contour_stroke(split.ref(), Rgba{0, 0, 0, 255}, 1, true, 0.0, 10.5, 5.0, 10.5);
  draw_contour_stroke(split.ref(), Rgba{0, 0, 0, 255}, 1, true, 5.0, 10.5, 40.0, 10.5);
  EXPECT_EQ(split.px, one.px);
  // A dashed segment from far outside the canvas is drawn solid where it crosses it.
  Image far(60, 20);
  draw_contour_stroke(far.ref(), Rgba{0, 0, 0, 255}, 1, true, -1e12, 10.5, 1e12, 10.5);
  EXPECT_TRUE(ink_at(far, 9));
  // A zero-length dashed segment draws nothing; a solid one a dot.
  Image dot(20, 20);
  draw_contour_stroke(dot.ref(), Rgba{0, 0, 0, 255}, 1, true, 5, 5, 5, 5);
  EXPECT_EQ(dot.inked(), 0u);
  draw_contour_stroke(dot.ref(), Rgba{0, 0, 0, 255}, 1, false, 5, 5, 5, 5);
  EXPECT_GT(dot.inked(), 0u);
}

TEST(ContourLines, LabelSizesSpacingAndCollisions) {
  const std::vector<double> values(4, 0.0), levels{5640.0, 5700.0};
  ContourOverlay o = cell_overlay(values, levels);
  o.labels = true;
  o.color = Rgba{10, 20, 30, 128};
  struct Size {
    std::uint32_t w, h, step;
    float scale;
  };
  for (const Size& s : {Size{1100, 600, 2, 0.78f}, Size{1099, 699, 1, 1.0f}, Size{600, 700, 2, 0.78f}}) {
    ContourLabelPlacer placer;
    LevelLabelState state{{}, 1, 150.0 * 150.0, true};
    maybe_place_contour_label(LayerFrame{0, 0, s.w, s.h}, o, 0, state, placer, 5640.0, {100, 100},
                              {120, 100});
    ASSERT_EQ(placer.pending.size(), 1u) << s.w;
    EXPECT_EQ(placer.pending[0].step, s.step);
    EXPECT_FLOAT_EQ(placer.pending[0].scale, s.scale);
    EXPECT_EQ(placer.pending[0].text, "5640");
    EXPECT_TRUE(placer.pending[0].bold);
    EXPECT_EQ(placer.pending[0].color, (Rgba{10, 20, 30, 255}));
    EXPECT_EQ(placer.pending[0].halo, (Rgba{255, 255, 255, 248}));
  }
  const LayerFrame frame{0, 0, 800, 600};
  ContourLabelPlacer placer;
  LevelLabelState state{{}, 3, 120.0 * 120.0, true};
  maybe_place_contour_label(frame, o, 0, state, placer, 5640.0, {100, 100}, {120, 100});
  maybe_place_contour_label(frame, o, 0, state, placer, 5640.0, {150, 100}, {170, 100});  // too close
  maybe_place_contour_label(frame, o, 0, state, placer, 5640.0, {300, 100}, {301, 100});  // too short
  maybe_place_contour_label(frame, o, 0, state, placer, 5640.0, {0, 300}, {10, 300});  // off the frame edge
  LevelLabelState other{{}, 3, 120.0 * 120.0, true};
  maybe_place_contour_label(frame, o, 1, other, placer, 5700.0, {112, 104}, {132, 104});  // collides
  maybe_place_contour_label(frame, o, 1, other, placer, 5700.0, {400, 300}, {420, 300});
  ASSERT_EQ(placer.pending.size(), 2u);
  EXPECT_EQ(placer.pending[1].text, "5700");
  // major_every: only every n-th level is labelled; 0 behaves as unset.
  o.major_every = 2;
  LevelLabelState minor{{}, 3, 1.0, true};
  maybe_place_contour_label(frame, o, 1, minor, placer, 5700.0, {600, 500}, {620, 500});
  EXPECT_EQ(placer.pending.size(), 2u);
  o.major_every = 0;
  maybe_place_contour_label(frame, o, 1, minor, placer, 5700.0, {600, 500}, {620, 500});
  EXPECT_EQ(placer.pending.size(), 3u);
}

TEST(ContourLines, ExtremaCountSeparationAndMarkers) {
  std::vector<ExtremumCandidate> many;
  for (int k = 0; k < 10; ++k) {
    many.push_back(ExtremumCandidate{0, 0, double(k), double(k), 300 * k, 0});
  }
  const auto two = select_extrema_labels(many, true, 1000, 700);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].smoothed, 9.0);
  EXPECT_EQ(select_extrema_labels(many, true, 1200, 1200).size(), 3u);
  const auto lows = select_extrema_labels(many, false, 1000, 700);
  EXPECT_EQ(lows[0].smoothed, 0.0);
  // Candidates closer than D (0.24 * 700 = 168 -> clamped to 170) give way to the stronger one.
  std::vector<ExtremumCandidate> close{
      {0, 0, 1, 5, 100, 100}, {0, 0, 1, 4, 200, 100}, {0, 0, 1, 3, 300, 100}};
  const auto kept = select_extrema_labels(close, true, 1000, 700);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].smoothed, 3.0);

  // A field with one high and one low: an "H" in blue near the high and an "L" in red near the low.
  const std::size_t nx = 100, ny = 80;
  std::vector<double> z(nx * ny);
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      const double x = double(i), y = double(j);
      z[j * nx + i] = 5700 + 120 * std::exp(-((x - 30) * (x - 30) + (y - 40) * (y - 40)) / 200.0) -
                      150 * std::exp(-((x - 72) * (x - 72) + (y - 35) * (y - 35)) / 150.0);
    }
  }
  const std::vector<double> levels{5580, 5640, 5700, 5760};
  ContourOverlay o;
  o.values = z;
  o.nx = nx;
  o.ny = ny;
  o.levels = levels;
  o.labels = true;
  o.show_extrema = true;
  Image img(1000, 800);
  const LayerFrame frame{0, 0, 1000, 800};
  draw_contour_overlays(img.ref(), frame, std::span(&o, 1), {}, {}, 3);
  auto colour_near = [&](double gx, double gy, Rgba c) {
    const double fx = gx / (nx - 1) * 999, fy = (1 - gy / (ny - 1)) * 799;
    for (int dy = -30; dy <= 30; ++dy) {
      for (int dx = -30; dx <= 30; ++dx) {
        const int x = int(fx) + dx, y = int(fy) + dy;
        const std::uint8_t* p = &img.px[4 * (y * 1000 + x)];
        if (p[0] == c.r && p[1] == c.g && p[2] == c.b) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(colour_near(30, 40, Rgba{24, 84, 168, 255}));
  EXPECT_TRUE(colour_near(72, 35, Rgba{176, 46, 42, 255}));
  EXPECT_FALSE(colour_near(72, 35, Rgba{24, 84, 168, 255}));
  // Fields under 20 x 20 get no extrema; NaN-only fields draw nothing at all.
  std::vector<double> nan(nx * ny, std::nan(""));
  o.values = nan;
  Image blank(1000, 800);
  draw_contour_overlays(blank.ref(), frame, std::span(&o, 1), {}, {}, 3);
  EXPECT_EQ(blank.inked(), 0u);
}

// Contour labels keep clear of the H and L markers: with rings of levels tight around a high and a
// low, no label's ink lands in a marker's box (its letter, its value and their halo).
TEST(Contours, LabelsKeepClearOfTheExtremaMarkers) {
  const std::size_t nx = 100, ny = 80;
  std::vector<double> z(nx * ny);
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      const double x = double(i), y = double(j);
      z[j * nx + i] = 5700 + 120 * std::exp(-((x - 30) * (x - 30) + (y - 40) * (y - 40)) / 200.0) -
                      150 * std::exp(-((x - 72) * (x - 72) + (y - 35) * (y - 35)) / 150.0);
    }
  }
  std::vector<double> levels;
  for (double l = 5555; l <= 5820; l += 5) levels.push_back(l);
  ContourOverlay o;
  o.values = z;
  o.nx = nx;
  o.ny = ny;
  o.levels = levels;
  o.show_extrema = true;
  const LayerFrame frame{0, 0, 1000, 800};
  Image plain(1000, 800), labelled(1000, 800);
  draw_contour_overlays(plain.ref(), frame, std::span(&o, 1), {}, {}, 3);
  o.labels = true;
  draw_contour_overlays(labelled.ref(), frame, std::span(&o, 1), {}, {}, 3);
  ASSERT_NE(plain.px, labelled.px);  // labels were placed
  for (const Rgba marker : {Rgba{24, 84, 168, 255}, Rgba{176, 46, 42, 255}}) {
    int x0 = 1000, y0 = 800, x1 = -1, y1 = -1;
    for (int y = 0; y < 800; ++y) {
      for (int x = 0; x < 1000; ++x) {
        const std::uint8_t* p = &plain.px[4 * (y * 1000 + x)];
        if (p[0] == marker.r && p[1] == marker.g && p[2] == marker.b && p[3] == 255)
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
    ASSERT_GE(x1, x0);
    std::size_t overprinted = 0;
    for (int y = std::max(y0 - 2, 0); y <= std::min(y1 + 2, 799); ++y)
      for (int x = std::max(x0 - 2, 0); x <= std::min(x1 + 2, 999); ++x)
        for (int c = 0; c < 4; ++c) overprinted += plain.px[4 * (y * 1000 + x) + c] != labelled.px[4 * (y * 1000 + x) + c];
    EXPECT_EQ(overprinted, 0u) << int(marker.r);
  }
}

}  // namespace
}  // namespace corvane_render::overlays

namespace corvane_render::overlays {
namespace {

// Projected extent 0..100 in x and y on a 101 x 101 frame at (50, 40): one unit per pixel.
const ProjectedExtentMap kExtent{0, 100, 0, 100};
const LayerFrame kFrame{50, 40, 101, 101};

TEST(LineOverlays, SlackWindowRunsAndMask) {
  EXPECT_TRUE(frame_pixel_in_slack(kExtent, kFrame, 105, 50).has_value());  // fx = 1.05
  EXPECT_FALSE(frame_pixel_in_slack(kExtent, kFrame, 120, 50).has_value());
  EXPECT_EQ(*frame_pixel_in_slack(kExtent, kFrame, 25, 75), (std::pair{25.0, 25.0}));  // y up -> rows down
  EXPECT_FALSE(frame_pixel_in_slack(ProjectedExtentMap{0, 0, 0, 100}, kFrame, 0, 50).has_value());

  const Rgba ink{0, 0, 0, 255};
  // One point inside between points a frame or two outside: the segments run to the window's edges
  // (a town-sized frame crossed by a line whose points lie kilometres apart).
  const std::vector<XYPoint> lonely{{-50, 50}, {50, 50}, {200, 50}};
  Image across_frame(260, 200);
  const StyledLine one{lonely, ink, 1};
  draw_line_overlays(across_frame.ref(), kFrame, kExtent, std::span(&one, 1), {});
  for (int x : {0, 30, 70, 100}) EXPECT_TRUE(across_frame.ink(50 + x, 40 + 50, 0)) << x;
  EXPECT_FALSE(across_frame.ink(50 - 15, 40 + 50, 1));  // cut at the slack window (10 pixels out)
  // Two points outside on either side: the segment between them crosses the frame.
  const std::vector<XYPoint> passing{{-100, 80}, {300, 80}};
  Image crossing(260, 200);
  const StyledLine pass{passing, ink, 1};
  draw_line_overlays(crossing.ref(), kFrame, kExtent, std::span(&pass, 1), {});
  EXPECT_TRUE(crossing.ink(50 + 50, 40 + 20, 0));
  // A line jumping more than ten frames away breaks there; both parts are drawn.
  const std::vector<XYPoint> broken{{0, 50}, {40, 50}, {5000, 50}, {60, 20}, {90, 20}};
  Image img(260, 200);
  const StyledLine two{broken, ink, 1};
  draw_line_overlays(img.ref(), kFrame, kExtent, std::span(&two, 1), {});
  EXPECT_TRUE(img.ink(50 + 20, 40 + 50, 0));
  EXPECT_FALSE(img.ink(50 + 50, 40 + 50));  // the jump out and back is not drawn
  EXPECT_TRUE(img.ink(50 + 75, 40 + 80, 0));
  // With a mask covering only x < 30 (frame pixels), a line crossing it is cut where it leaves.
  Image masked(260, 200);
  const std::vector<XYPoint> across{{0, 10}, {20, 10}, {40, 10}, {60, 10}, {80, 10}};
  const StyledLine three{across, ink, 1};
  draw_line_overlays(masked.ref(), kFrame, kExtent, std::span(&three, 1),
                     [](double x, double) { return x < 30; });
  EXPECT_TRUE(masked.ink(50 + 10, 40 + 90, 0));
  EXPECT_TRUE(masked.ink(50 + 35, 40 + 90, 0));   // 20 -> 40 has samples inside the mask
  EXPECT_FALSE(masked.ink(50 + 70, 40 + 90, 1));  // 60 -> 80 lies wholly outside
  // Entering a mask covering only x > 30, the line starts at the point before the entry, so it
  // reaches the mask's edge rather than starting at its first point inside (40).
  Image entering(260, 200);
  draw_line_overlays(entering.ref(), kFrame, kExtent, std::span(&three, 1),
                     [](double x, double) { return x > 30; });
  EXPECT_TRUE(entering.ink(50 + 33, 40 + 90, 0));
  EXPECT_TRUE(entering.ink(50 + 70, 40 + 90, 0));
  EXPECT_FALSE(entering.ink(50 + 10, 40 + 90, 1));  // 0 -> 20 lies wholly outside
}

// Replaying a plan lays the blends drawing the lines lays, in the same order: over a canvas of
// noise (every pixel different, alpha too), for crossing lines of several widths and opacities
// (where the order of blends on a pixel matters), lines leaving the slack window, a height that is
// not a whole number of bands, with and without a mask, on one thread and on many.
TEST(LineOverlays, PlannedReplayEqualsDrawing) {
  struct Frame {
    const char* name;
    std::uint32_t w, h;
    LayerFrame frame;
    ProjectedExtentMap extent;
  };
  const Frame frames[] = {
      {"small", 260, 200, kFrame, kExtent},
      {"tall", 300, 333, LayerFrame{20, 10, 250, 300}, ProjectedExtentMap{-10, 90, 5, 120}},
      {"offset", 181, 97, LayerFrame{-15, 7, 200, 80}, ProjectedExtentMap{0, 100, 0, 100}}};
  std::vector<std::vector<XYPoint>> shapes;
  for (int k = 0; k < 12; ++k) {
    std::vector<XYPoint> pts;
    for (int s = 0; s <= 40; ++s) {
      const double t = s / 40.0;
      pts.push_back({-20 + 140 * t + 7 * std::sin(k + 9 * t), 10 + 8 * k + 30 * std::sin(3 * t + k)});
    }
    shapes.push_back(std::move(pts));
  }
  shapes.push_back({{50, -30}, {50, 130}});  // through the whole frame and beyond the window
  std::vector<StyledLine> lines;
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    lines.push_back(StyledLine{shapes[k],
                               Rgba{std::uint8_t(40 * k), std::uint8_t(255 - 17 * k), 90,
                                    std::uint8_t(k % 3 == 0 ? 255 : 120 + 10 * k)},
                               std::uint32_t(k % 4)});
  }
  const MaskTest masks[] = {{}, [](double x, double y) { return x > 20 && y < 150; }};
  for (const Frame& f : frames) {
    for (std::size_t m = 0; m < std::size(masks); ++m) {
      Image noise(f.w, f.h);
      std::uint32_t state = 12345;
      for (auto& b : noise.px) b = std::uint8_t((state = state * 1664525u + 1013904223u) >> 24);
      Image drawn = noise;
      draw_line_overlays(drawn.ref(), f.frame, f.extent, lines, masks[m]);
      const auto plan = plan_line_overlays(f.w, f.h, f.frame, f.extent, lines, masks[m], 1u << 20);
      ASSERT_TRUE(plan.has_value()) << f.name;
      EXPECT_GT(plan->blends.size(), 1000u) << f.name;
      for (int threads : {1, 4}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        Image replayed = noise;
        replay_line_plan(replayed.ref(), *plan);
        EXPECT_TRUE(replayed.px == drawn.px) << f.name << " mask " << m << " threads " << threads;
      }
      // A canvas of another size is left alone, and a plan over the bound is not made.
      Image other(f.w + 1, f.h);
      replay_line_plan(other.ref(), *plan);
      EXPECT_EQ(other.inked(), 0u);
      EXPECT_FALSE(plan_line_overlays(f.w, f.h, f.frame, f.extent, lines, masks[m], plan->blends.size() - 1)
                       .has_value());
      EXPECT_TRUE(
          plan_line_overlays(f.w, f.h, f.frame, f.extent, lines, masks[m], plan->blends.size()).has_value());
    }
  }
}

TEST(PointMarkers, Shapes) {
  const Rgba ink{0, 0, 0, 255};
  const std::vector<PointMarker> markers{{20, 80, ink, 0, 0, 1},  // plus of arm length 1
                                         {50, 50, ink, 6, 1, 0},  // circle
                                         {80, 20, ink, 6, 1, 2},  // cross
                                         {std::numeric_limits<double>::infinity(), 50, ink, 6, 1, 0}};
  Image img(260, 200);
  draw_point_markers(img.ref(), kFrame, kExtent, markers, {});
  EXPECT_TRUE(img.ink(50 + 20.5, 40 + 20.5, 0));
  EXPECT_FALSE(img.ink(50 + 20.5 + 3, 40 + 20.5, 0));
  EXPECT_TRUE(img.ink(50 + 50 + 6, 40 + 50, 0));  // on the ring
  EXPECT_FALSE(img.ink(50 + 50, 40 + 50, 0));     // not filled
  EXPECT_TRUE(img.ink(50 + 80 + 4, 40 + 80 + 4, 0));
  EXPECT_FALSE(img.ink(50 + 80 + 4, 40 + 80, 0));
}

// A label set left of its point (anchors left, above left, below left) has its offset mirrored, so
// its text ends short of the point and the marker's disc never meets the text's box, as for a label
// right of its point. The vertical offset is the same on both sides.
TEST(PlaceLabels, OffsetIsMirroredForTextLeftOfThePoint) {
  const auto frame = LayerFrame{0, 0, 401, 201};
  const ProjectedExtentMap extent{0, 400, 0, 200};
  auto text_box = [&](std::uint8_t anchor) {
    PlaceLabel l;
    l.text = "Chicago, IL";
    l.x = 200;
    l.y = 100;  // frame pixel (200, 100)
    l.anchor = anchor;
    l.text_size = 2;
    l.offset_x = 6;
    l.offset_y = -2;
    l.text_color = Rgba{0, 0, 0, 255};
    Image img(401, 201);
    draw_place_labels(img.ref(), frame, extent, std::span(&l, 1), {}, std::nullopt);
    std::array<int, 4> b{int(img.w), int(img.h), -1, -1};
    for (std::uint32_t y = 0; y < img.h; ++y)
      for (std::uint32_t x = 0; x < img.w; ++x)
        if (img.px[4 * (y * img.w + x) + 3] != 0)
          b = {std::min(b[0], int(x)), std::min(b[1], int(y)), std::max(b[2], int(x) + 1), std::max(b[3], int(y) + 1)};
    return b;
  };
  const double disc = 4.0;  // the largest marker radius of the place tiers
  for (std::uint8_t anchor : {1, 5, 7}) {
    const auto b = text_box(anchor);
    EXPECT_LE(b[2], 200 - 6 + 1) << int(anchor);  // ends six pixels short of the point
    EXPECT_LT(double(b[2]), 200.0 - disc) << int(anchor);
    // The mirror image of the right-hand anchor's box about the point.
    const std::uint8_t right = anchor == 1 ? 2 : anchor == 5 ? 6 : 8;
    const auto r = text_box(right);
    EXPECT_NEAR(200 - b[2], r[0] - 200, 1) << int(anchor);
    EXPECT_EQ(b[1], r[1]);
    EXPECT_EQ(b[3], r[3]);
  }
}

TEST(PlaceLabels, AnchorsClampingEllipsisAndEmphasis) {
  const auto frame = LayerFrame{0, 0, 401, 201};
  const ProjectedExtentMap extent{0, 400, 0, 200};
  auto draw_one = [&](PlaceLabel l) {
    Image img(401, 201);
    for (std::size_t k = 0; k < img.px.size(); ++k) img.px[k] = 255;
    draw_place_labels(img.ref(), frame, extent, std::span(&l, 1), {}, std::nullopt);
    return img;
  };
  auto dark_box = [](const Image& img) {
    std::array<int, 4> b{int(img.w), int(img.h), -1, -1};
    std::uint8_t darkest = 255;
    for (std::uint32_t y = 0; y < img.h; ++y) {
      for (std::uint32_t x = 0; x < img.w; ++x) {
        const std::uint8_t v = img.px[4 * (y * img.w + x)];
        darkest = std::min(darkest, v);
        if (v < 200) {
          b = {std::min(b[0], int(x)), std::min(b[1], int(y)), std::max(b[2], int(x) + 1),
               std::max(b[3], int(y) + 1)};
        }
      }
    }
    return std::pair{b, darkest};
  };
  PlaceLabel l;
  l.text = "Denver";
  l.x = 100;
  l.y = 100;  // frame pixel (100, 100)
  l.anchor = 8;
  l.text_size = 6;  // large enough for fully covered pixels inside the strokes
  const auto [box, darkest] = dark_box(draw_one(l));
  EXPECT_GE(box[0], 100);
  EXPECT_LE(box[0], 102);
  EXPECT_GE(box[1], 100);
  EXPECT_LT(darkest, 40);
  // Near the right edge the label is pushed left to end at the area's right edge.
  l.x = 395;
  const auto [edge, _] = dark_box(draw_one(l));
  EXPECT_LE(edge[2], 401);
  EXPECT_GE(edge[2], 401 - 3);
  // Emphasis 2: ink at 72 % of its alpha (184 of 255), so the darkest pixel stays near 71.
  l.x = 100;
  l.emphasis = 2;
  const auto [light_box, light] = dark_box(draw_one(l));
  EXPECT_GE(light, 60);
  EXPECT_LE(light, 80);
  EXPECT_LT(light_box[2] - light_box[0], box[2] - box[0]);  // 0.82 of the size
  // Wider than the label area: a prefix and "...".
  l.emphasis = 0;
  l.text = "Llanfairpwllgwyngyllgogerychwyrndrobwllllantysiliogogogoch Llanfairpwllgwyngyll";
  const auto [cut, __] = dark_box(draw_one(l));
  EXPECT_GE(cut[0], 0);
  EXPECT_LE(cut[2], 401);
  // Blank texts draw nothing; a marker alone draws its disc.
  l.text = "   ";
  l.marker_radius = 4;
  l.marker_fill = Rgba{0, 0, 0, 255};
  const auto [dot, dot_dark] = dark_box(draw_one(l));
  EXPECT_LE(dot[2] - dot[0], 10);
  EXPECT_EQ(dot_dark, 0);
}

}  // namespace
}  // namespace corvane_render::overlays
