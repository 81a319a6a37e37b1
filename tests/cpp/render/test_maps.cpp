// Real maps: HRRR surface temperature on its Lambert grid and GFS 2.5 degree 2 m temperature on
// plate carree and Robinson, with the shipped basemap layers. Each is compared with a reviewed
// reference image (kept at a quarter of the size) within a tolerance. The fields come
// from the real samples in tests/data/collection. CORVANE_UPDATE_RENDER_REFERENCES=1 rewrites the references.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <tbb/global_control.h>

#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "map_source.hpp"
#include "render/layout.hpp"
#include "render/png.hpp"
#include "render/projected_map.hpp"
#include "render/render.hpp"
#include "corvane_test/reference_maps.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/instruction_set.hpp"
#include "corvane_test/render_settings.hpp"

using namespace corvane_render;
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> g_shared;
fs::path g_home;

class MapsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    const fs::path shared = corvane_test::shared_testdata_dir();
    if (!fs::exists(shared / "natural_earth_110m" / "ne_110m_coastline.shp")) return;
    g_shared = shared;
    // The maps here name no basemap folder (the renderer reads none from the environment), so the
    // search starts at this checkout's shipped layers and other folders cannot change the maps.
    g_home = fs::temp_directory_path() / ("corvane_maps_" + std::to_string(::getpid()));
    fs::create_directories(g_home);
    ::setenv("HOME", g_home.c_str(), 1);  // no cartopy folder
    ::setenv("CORVANE_PLOT_STYLE", "operational_fast", 1);
  }
  void TearDown() override {
    if (!g_home.empty()) fs::remove_all(g_home);
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MapsEnv);

RgbaImage render(const std::vector<std::uint8_t>& grib, std::size_t index, rendertool::GribMapOptions o) {
  auto req = rendertool::grib_map_request(grib, index, o);
  EXPECT_TRUE(req) << (req ? "" : req.error());
  if (!req) return {};
  RenderStateTiming st;
  auto prepared = prepare_render(*req, corvane_test::render_settings(StaticPlotStyle::OperationalFast), st);
  EXPECT_TRUE(prepared);
  return render_to_image_profile(prepared->values, prepared->nx, prepared->ny, prepared->opts).first;
}

RgbaImage read_png(const fs::path& path) {
  return corvane_test::read_png_rgba(path);
}

void check_against_reference(const RgbaImage& full, const std::string& name) {
  corvane_test::check_map_reference(full, fs::path(CORVANE_TEST_DATA_DIR) / "render" / (name + ".png"),
                                    "CORVANE_UPDATE_RENDER_REFERENCES");
}

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  auto b = rendertool::read_bytes(p);
  EXPECT_TRUE(b) << p;
  return b ? *b : std::vector<std::uint8_t>{};
}

}  // namespace

TEST(RealMaps, HrrrSurfaceTemperatureOnLambert) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const auto grib = bytes_of(*g_shared / "grib2-noaa" / "hrrr.t06z.wrfsfcf01-TMP.grib2");
  const auto img = render(grib, 0, rendertool::GribMapOptions{});
  ASSERT_EQ(img.width, 1400u);
  ASSERT_EQ(img.height, 1100u);
  // No transparent pixel anywhere (no transparent border or holes).
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) ASSERT_EQ(img.pixels[i], 255) << i / 4;
  check_against_reference(img, "ref_hrrr_t2m_lambert");
}

// On its own Lambert projection the HRRR grid is placed as a lattice from its first point and
// spacing, from the grid's edge alone (the request carries no coordinates): every point must lie
// where projecting its latitude and longitude puts it (float coordinates are good to about a
// metre), and a lattice whose size does not match the grid, or a grid that is not one, is not used.
TEST(RealMaps, NativeLatticeMatchesProjectedPoints) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const auto grib = bytes_of(*g_shared / "grib2-noaa" / "hrrr.t06z.wrfsfcf01-TMP.grib2");
  auto req = rendertool::grib_map_request(grib, 0, rendertool::GribMapOptions{});
  ASSERT_TRUE(req) << req.error();
  ASSERT_TRUE(req->projected_domain && req->projected_domain->projector);
  const auto& d = *req->projected_domain;
  EXPECT_TRUE(req->field.grid.lat.empty() && req->field.grid.lon.empty());
  // The grid's coordinates as the point-by-point path has them.
  LatLonGrid g;
  {
    auto file = fieldcodec::grib2::parser::Grib2File::from_bytes(grib);
    ASSERT_TRUE(file);
    const auto ll = fieldcodec::grib2::grid::grid_latlon(file->messages[0].grid);
    g.nx = file->messages[0].grid.ni;
    g.ny = file->messages[0].grid.nj;
    ASSERT_EQ(ll.lat.size(), g.nx * g.ny);
    for (std::size_t k = 0; k < ll.lat.size(); ++k) {
      g.lat.push_back(float(ll.lat[k]));
      g.lon.push_back(float(ll.lon[k] > 180.0 ? ll.lon[k] - 360.0 : ll.lon[k]));
    }
  }
  // The same map as the coordinates give: the lattice, the cone's origin, the frame and its basemap.
  rendertool::GribMapOptions inverse_path;
  inverse_path.path = rendertool::FillPath::Inverse;
  auto full = rendertool::grib_map_request(grib, 0, inverse_path);
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->field.grid.lat == g.lat && full->field.grid.lon == g.lon);
  ASSERT_TRUE(full->projected_domain);
  EXPECT_TRUE(full->projected_domain->x.values() == d.x.values());
  EXPECT_TRUE(full->projected_domain->y.values() == d.y.values());
  EXPECT_EQ(full->projected_domain->extent.x_min, d.extent.x_min);
  EXPECT_EQ(full->projected_domain->extent.y_max, d.extent.y_max);
  EXPECT_EQ(full->projected_domain->projector->rho0, d.projector->rho0);
  EXPECT_EQ(full->line_overlays.size(), req->line_overlays.size());
  // Asked for, the coordinates come with the same triangle map (for barbs and streamlines).
  rendertool::GribMapOptions with_coordinates;
  with_coordinates.coordinates = true;
  auto both = rendertool::grib_map_request(grib, 0, with_coordinates);
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(both->field.grid.lat == g.lat && both->field.grid.lon == g.lon);
  EXPECT_FALSE(both->projection);
  ASSERT_TRUE(both->projected_domain);
  EXPECT_TRUE(both->projected_domain->x.values() == d.x.values());
  EXPECT_EQ(both->projected_domain->extent.x_min, d.extent.x_min);
  // Only the coordinates' users can take such a request: an inverse projection is refused.
  auto needs_coordinates = *req;
  needs_coordinates.projection = full->projection;
  RenderStateTiming refused_timing;
  EXPECT_FALSE(prepare_render(needs_coordinates, corvane_test::render_settings(StaticPlotStyle::OperationalFast),
                              refused_timing));
  ProjectedMapOptions o;
  o.projection = ProjectionSpec{projection_spec::LambertConformal{38.5, 38.5, -97.5}};
  o.basemap_style = BasemapStyle::None;
  auto projected = build_projected_domain(g.lat, g.lon, o);
  ASSERT_TRUE(projected);
  ASSERT_EQ(projected->x.size(), d.x.size());
  double worst = 0.0;
  for (std::size_t k = 0; k < d.x.size(); k += 97)
    worst = std::max({worst, std::fabs(projected->x[k] - d.x[k]), std::fabs(projected->y[k] - d.y[k])});
  EXPECT_LT(worst, 3.0);
  EXPECT_GT(d.x[1] - d.x[0], 2990.0);  // 3 km cells, west to east
  o.lattice = GridLattice{g.nx + 1, g.ny, 0.0, 0.0, 1.0, 1.0};
  auto ignored = build_projected_domain(g.lat, g.lon, o);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->x[5], projected->x[5]);

  // The lattice found from the float coordinates themselves (the module's native frames), and a
  // grid that is no lattice (one point moved by a cell) projected point by point.
  o.lattice.reset();
  o.native_grid_columns = g.nx;
  auto inferred = build_projected_domain(g.lat, g.lon, o);
  ASSERT_TRUE(inferred);
  worst = 0.0;
  for (std::size_t k = 0; k < d.x.size(); k += 97)
    worst = std::max({worst, std::fabs(inferred->x[k] - d.x[k]), std::fabs(inferred->y[k] - d.y[k])});
  EXPECT_LT(worst, 3.0);
  auto lon = g.lon;
  const std::size_t moved = (g.ny - 1) / 2 * g.nx + (g.nx - 1) / 2;
  lon[moved] += 0.03f;
  auto bent = build_projected_domain(g.lat, lon, o);
  ASSERT_TRUE(bent);
  o.native_grid_columns = 0;
  auto point_by_point = build_projected_domain(g.lat, lon, o);
  ASSERT_TRUE(point_by_point);
  EXPECT_TRUE(bent->x.values() == point_by_point->x.values());
}

// The fills and the basemap lines draw in bands of rows on several threads: the image must be the
// one a single thread draws, byte for byte (triangle path with basemap lines, RGBA-free inverse
// path on a global grid).
TEST(RealMaps, ParallelBandsDrawTheSingleThreadImage) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const auto hrrr = bytes_of(*g_shared / "grib2-noaa" / "hrrr.t06z.wrfsfcf01-TMP.grib2");
  const auto gfs = bytes_of(fs::path(CORVANE_TEST_DATA_DIR) / "render" / "gfs_2p50_tmp2m.grib2");
  rendertool::GribMapOptions inverse;
  inverse.path = rendertool::FillPath::Inverse;
  inverse.projection = ProjectionSpec{projection_spec::Robinson{0.0}};
  const std::pair<const std::vector<std::uint8_t>*, rendertool::GribMapOptions> cases[] = {
      {&hrrr, rendertool::GribMapOptions{}}, {&gfs, inverse}};
  for (const auto& [grib, options] : cases) {
    const auto parallel = render(*grib, 0, options);
    RgbaImage single;
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      single = render(*grib, 0, options);
    }
    ASSERT_EQ(parallel.width, single.width);
    EXPECT_TRUE(parallel.pixels == single.pixels);
  }
}

// The inverse fill computes a row's runs in vectors of four where the processor has AVX2: every
// map is the one the portable path draws, byte for byte (a regional Lambert grid finer than the
// canvas, and a coarse global grid on Robinson whose cells are decided once and whose runs wrap
// round the globe).
TEST(RealMaps, InverseFillDrawsThePortableImageOnEveryInstructionSet) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const auto hrrr = bytes_of(*g_shared / "grib2-noaa" / "hrrr.t06z.wrfsfcf01-TMP.grib2");
  const auto gfs = bytes_of(fs::path(CORVANE_TEST_DATA_DIR) / "render" / "gfs_2p50_tmp2m.grib2");
  rendertool::GribMapOptions lambert;
  lambert.path = rendertool::FillPath::Inverse;
  lambert.width = 900;
  lambert.height = 600;
  rendertool::GribMapOptions robinson = lambert;
  robinson.projection = ProjectionSpec{projection_spec::Robinson{0.0}};
  const std::pair<const std::vector<std::uint8_t>*, rendertool::GribMapOptions> cases[] = {{&hrrr, lambert},
                                                                                           {&gfs, robinson}};
  std::vector<RgbaImage> portable;
  {
    const corvane_test::ScopedInstructionSet narrow(corvane_core::InstructionSet::Portable);
    for (const auto& [grib, options] : cases) portable.push_back(render(*grib, 0, options));
  }
  if (!corvane_test::avx2_kernels_run()) GTEST_SKIP() << "missing system feature: AVX2";
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto wide = render(*cases[k].first, 0, cases[k].second);
    ASSERT_EQ(wide.width, portable[k].width);
    ASSERT_GT(wide.width, 0u);
    EXPECT_TRUE(wide.pixels == portable[k].pixels) << "case " << k;
  }
}

// The projected pixels of an inverse fill are shared by the maps drawn over one grid and frame: a map
// over the same grid on another canvas (another frame) draws its contours where it draws them alone.
TEST(RealMaps, InverseMapsShareProjectedPixelsOnlyWithinOneFrame) {
  const auto gfs = bytes_of(fs::path(CORVANE_TEST_DATA_DIR) / "render" / "gfs_2p50_tmp2m.grib2");
  rendertool::GribMapOptions o;
  o.path = rendertool::FillPath::Inverse;
  o.projection = ProjectionSpec{projection_spec::Robinson{0.0}};
  o.width = 900;
  o.height = 600;
  auto wide = rendertool::grib_map_request(gfs, 0, o);
  ASSERT_TRUE(wide) << wide.error();
  wide->contours.push_back(ContourLayer{wide->field.values, {-10.0, 0.0, 10.0}, {}});
  MapRenderRequest tall = *wide;  // the same projected points
  tall.width = 640;
  tall.height = 700;
  auto draw = [](const MapRenderRequest& r) {
    RenderStateTiming st;
    auto prepared = prepare_render(r, corvane_test::render_settings(StaticPlotStyle::OperationalFast), st);
    EXPECT_TRUE(prepared);
    return prepared ? render_to_image_profile(prepared->values, prepared->nx, prepared->ny, prepared->opts).first
                    : RgbaImage{};
  };
  release_idle_render_memory();
  const RgbaImage alone = draw(tall);
  release_idle_render_memory();
  draw(*wide);
  EXPECT_TRUE(draw(tall).pixels == alone.pixels);
}

// A frame's builds let go of between maps are made again: the same map drawn before the release (the
// fill plan is made on a grid's second map) and after it, filled directly and then from the new plan,
// is the same image.
TEST(RealMaps, FrameBuildsLetGoOfAreMadeAgain) {
  const auto gfs = bytes_of(fs::path(CORVANE_TEST_DATA_DIR) / "render" / "gfs_2p50_tmp2m.grib2");
  rendertool::GribMapOptions o;
  o.projection = ProjectionSpec{projection_spec::Robinson{0.0}};
  o.width = 900;
  o.height = 600;
  const auto request = rendertool::grib_map_request(gfs, 0, o);
  ASSERT_TRUE(request) << request.error();
  auto draw = [&] {
    RenderStateTiming st;
    auto prepared =
        prepare_render(*request, corvane_test::render_settings(StaticPlotStyle::OperationalFast), st);
    EXPECT_TRUE(prepared);
    return prepared
               ? render_to_image_profile(prepared->values, prepared->nx, prepared->ny, prepared->opts).first
               : RgbaImage{};
  };
  release_idle_render_memory();
  const RgbaImage first = draw();
  ASSERT_GT(first.width, 0u);
  EXPECT_TRUE(draw().pixels == first.pixels);
  for (int k = 0; k < 2; ++k) {
    release_idle_render_memory();
    EXPECT_TRUE(draw().pixels == first.pixels);
    EXPECT_TRUE(draw().pixels == first.pixels);
  }
}

TEST(RealMaps, GfsTemperatureOnPlateCarreeAndRobinson) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const auto grib = bytes_of(fs::path(CORVANE_TEST_DATA_DIR) / "render" / "gfs_2p50_tmp2m.grib2");
  rendertool::GribMapOptions o;
  o.width = 1400;
  o.height = 800;
  check_against_reference(render(grib, 0, o), "ref_gfs_t2m_plate_carree");
  o.projection = ProjectionSpec{projection_spec::Robinson{0.0}};
  check_against_reference(render(grib, 0, o), "ref_gfs_t2m_robinson");
}

TEST(RealMaps, TrianglesAndInverseProjectionAgreeAwayFromEdges) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const auto grib = bytes_of(fs::path(CORVANE_TEST_DATA_DIR) / "render" / "gfs_2p50_tmp2m.grib2");
  rendertool::GribMapOptions o;
  o.width = 1400;
  o.height = 800;
  o.path = rendertool::FillPath::Inverse;
  const auto inverse = render(grib, 0, o);
  o.path = rendertool::FillPath::Triangle;
  const auto triangles = render(grib, 0, o);
  ASSERT_EQ(inverse.pixels.size(), triangles.pixels.size());
  // The frame spans the globe; leave out its edges, the polar rows and the prime-meridian column
  // (the triangle path has no cell between the last and the first grid column).
  std::size_t compared = 0, far = 0;
  double sum = 0;
  for (std::uint32_t y = 160; y < 700; ++y) {
    for (std::uint32_t x = 60; x < 1240; ++x) {
      if (x > 620 && x < 680) continue;
      const auto a = inverse.get(x, y), b = triangles.get(x, y);
      const int d = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
      sum += d;
      far += d > 40;
      ++compared;
    }
  }
  EXPECT_LT(sum / double(compared), 4.0);
  EXPECT_LT(double(far) / double(compared), 0.01);
}

// A 500 hPa chart through the whole pipeline over North America and the eastern Pacific (a
// plate carree cut of the global grid whose shape matches the map area): wind speed in knots
// filled from 50 kt, height contours every 60 m with labels and H/L extrema, barbs in knots,
// title, subtitles and colour bar.
TEST(RealMaps, Gfs500hPaChartThroughThePipeline) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const auto grib = bytes_of(fs::path(CORVANE_TEST_DATA_DIR) / "contour" / "gfs_2p50_500hpa_10m_wind.grib2");
  rendertool::GribMapOptions o;
  auto z = rendertool::grib_map_request(grib, 0, o);
  auto u = rendertool::grib_map_request(grib, 1, o);
  auto v = rendertool::grib_map_request(grib, 2, o);
  ASSERT_TRUE(z && u && v);
  // Columns 195..300 E, rows 87.5..2.5 N (the file's rows run north to south).
  const auto& g = z->field.grid;
  std::vector<std::size_t> keep;
  std::size_t nx = 0, ny = 0;
  for (std::size_t j = 0; j < g.ny; ++j) {
    const float lat = g.lat[j * g.nx];
    if (lat < 2.4f || lat > 87.6f) continue;
    ++ny;
    nx = 0;
    for (std::size_t i = 0; i < g.nx; ++i) {
      const float lon = g.lon[j * g.nx + i];
      if (lon < 194.9f || lon > 300.1f) continue;
      keep.push_back(j * g.nx + i);
      ++nx;
    }
  }
  ASSERT_EQ(keep.size(), nx * ny);
  constexpr float kKnotsPerMs = 1.9438446f;
  std::vector<float> lat, lon, height, uk, vk;
  for (std::size_t k : keep) {
    lat.push_back(g.lat[k]);
    lon.push_back(g.lon[k] - 360.0f);
    height.push_back(z->field.values[k]);
    uk.push_back(u->field.values[k] * kKnotsPerMs);
    vk.push_back(v->field.values[k] * kKnotsPerMs);
  }
  // Bilinear refinement to a third of the grid step: smoother lines, and a grid large enough for
  // the extrema search window.
  const std::size_t rx = 3 * (nx - 1) + 1, ry = 3 * (ny - 1) + 1;
  auto refine = [&](const std::vector<float>& a) {
    std::vector<float> out(rx * ry);
    for (std::size_t j = 0; j < ry; ++j) {
      const std::size_t j0 = std::min(j / 3, ny - 2);
      const float ty = float(j - 3 * j0) / 3.0f;
      for (std::size_t i = 0; i < rx; ++i) {
        const std::size_t i0 = std::min(i / 3, nx - 2);
        const float tx = float(i - 3 * i0) / 3.0f;
        const float top = a[j0 * nx + i0] * (1 - tx) + a[j0 * nx + i0 + 1] * tx;
        const float bottom = a[(j0 + 1) * nx + i0] * (1 - tx) + a[(j0 + 1) * nx + i0 + 1] * tx;
        out[j * rx + i] = top * (1 - ty) + bottom * ty;
      }
    }
    return out;
  };
  lat = refine(lat), lon = refine(lon), height = refine(height), uk = refine(uk), vk = refine(vk);
  std::vector<float> speed(uk.size());
  for (std::size_t k = 0; k < speed.size(); ++k) speed[k] = std::hypot(uk[k], vk[k]);
  nx = rx, ny = ry;
  auto grid = LatLonGrid::make(nx, ny, lat, lon);
  ASSERT_TRUE(grid);
  // Below 50 kt the fill is declared masked: a sparse fill is not the footprint of the data.
  const ColorScale scale{DiscreteColorScale{50.0,
                                            {50, 70, 90, 110, 130, 150},
                                            {{198, 225, 245, 255},
                                             {150, 200, 240, 255},
                                             {110, 160, 230, 255},
                                             {150, 120, 220, 255},
                                             {200, 100, 200, 255}},
                                            ExtendMode::Max}};
  auto req = MapRenderRequest::base(Field2D::make("wind speed", "kt", *grid, speed).value(), scale);
  req.width = 1400;
  req.height = 1100;
  req.colorbar_tick_step = 20.0;
  std::vector<double> height_levels;
  for (double h = 4800; h <= 6000; h += 60) height_levels.push_back(h);
  req.contours.push_back(
      ContourLayer{height, height_levels, ContourStyle{Rgba{20, 20, 20, 255}, 2, true, true}});
  req.wind_barbs.push_back(WindBarbLayer{uk, vk, 6, 6, 24.0, Rgba{30, 30, 30, 255}, 1});
  req.title = "500 hPa geopotential height (m) and wind (kt)";
  req.subtitle_left = "GFS analysis, 2.5\xC2\xB0 grid";
  req.subtitle_right = "shading: wind speed \xE2\x89\xA5 50 kt";
  ProjectedMapOptions mo;
  mo.projection = ProjectionSpec{projection_spec::PlateCarree{}};
  mo.basemap_scope = BasemapScope::Broad;
  mo.basemap_style = BasemapStyle::Filled;
  mo.frame_aspect_ratio = map_frame_aspect_ratio_for_mode_with_chrome_scale(
      req.visual_mode, req.width, req.height, true, true, req.chrome_scale, StaticPlotStyle::OperationalFast);
  auto map = build_projected_map_with_options(lat, lon, mo);
  ASSERT_TRUE(map);
  apply_projected_map(req, *map);
  RenderStateTiming st;
  auto prepared = prepare_render(req, corvane_test::render_settings(StaticPlotStyle::OperationalFast), st);
  ASSERT_TRUE(prepared);
  auto [image, timing] =
      render_to_image_profile(prepared->values, prepared->nx, prepared->ny, prepared->opts);
  check_against_reference(image, "ref_gfs_500hpa_chart");
}

// Real 10 m winds in knots as barbs over the global map: one barb at a time, at the strongest
// westerly, easterly, southerly and northerly points between 60 S and 60 N. The barb's ink lies
// along the direction the wind comes from, and its feathers lift it to the side of the shaft's
// normal (north of a westerly shaft).
TEST(RealMaps, GfsTenMetreBarbsPointIntoTheWind) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const auto grib = bytes_of(fs::path(CORVANE_TEST_DATA_DIR) / "contour" / "gfs_2p50_500hpa_10m_wind.grib2");
  rendertool::GribMapOptions o;
  auto u = rendertool::grib_map_request(grib, 3, o);
  auto v = rendertool::grib_map_request(grib, 4, o);
  ASSERT_TRUE(u && v);
  constexpr double kKnotsPerMs = 1.9438446;
  const auto& g = u->field.grid;
  const std::size_t n = g.nx * g.ny;
  std::size_t picks[4] = {0, 0, 0, 0};  // westerly, easterly, southerly, northerly
  double best[4] = {0, 0, 0, 0};
  for (std::size_t k = 0; k < n; ++k) {
    if (std::fabs(g.lat[k]) > 60.0f) continue;
    const double uk = u->field.values[k] * kKnotsPerMs, vk = v->field.values[k] * kKnotsPerMs;
    const double score[4] = {uk, -uk, vk, -vk};
    for (int c = 0; c < 4; ++c) {
      if (score[c] > best[c]) best[c] = score[c], picks[c] = k;
    }
  }
  RenderStateTiming st;
  auto render_req = [&](const MapRenderRequest& r) {
    auto p = prepare_render(r, corvane_test::render_settings(StaticPlotStyle::OperationalFast), st).value();
    return render_to_image_profile(p.values, p.nx, p.ny, p.opts);
  };
  const auto [plain, timing] = render_req(*u);
  const auto pres = RenderPresentation::for_mode_with_style(u->visual_mode, StaticPlotStyle::OperationalFast);
  const auto layout = compute_layout(u->width, u->height, true, true, ChromeMetrics::of(pres),
                                     resolve_chrome_scale(u->chrome_scale, u->width, u->height));
  ASSERT_EQ(layout.map_w, timing.map_w);
  const auto& dom = *u->projected_domain;
  const double length = 30.0;
  for (std::size_t k : picks) {
    const double uk = u->field.values[k] * kKnotsPerMs, vk = v->field.values[k] * kKnotsPerMs;
    const double speed = std::hypot(uk, vk);
    ASSERT_GT(speed, 10.0);
    auto req = *u;
    std::vector<float> bu(n, NAN), bv(n, NAN);
    bu[k] = float(uk), bv[k] = float(vk);
    req.wind_barbs.push_back(WindBarbLayer{bu, bv, 1, 1, length, Rgba{0, 0, 0, 255}, 2});
    const auto image = render_req(req).first;
    const auto& e = dom.extent;
    const double sx = layout.map_x + (dom.x[k] - e.x_min) / (e.x_max - e.x_min) * (layout.map_w - 1);
    const double sy = layout.map_y + (1 - (dom.y[k] - e.y_min) / (e.y_max - e.y_min)) * (layout.map_h - 1);
    double cx = 0, cy = 0, weight = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        if (image.get(x, y) == plain.get(x, y)) continue;
        ASSERT_LT(std::hypot(x - sx, y - sy), 2 * length) << "ink far from the station at " << x << "," << y;
        cx += x + 0.5, cy += y + 0.5, weight += 1;
      }
    }
    ASSERT_GT(weight, length) << "no barb at lat " << g.lat[k] << " lon " << g.lon[k];
    const double dx = -uk / speed, dy = vk / speed;  // canvas axes: toward where the wind comes from
    const double rx = cx / weight - sx, ry = cy / weight - sy;
    EXPECT_GT(rx * dx + ry * dy, 0.25 * length) << "u " << uk << " v " << vk;
    EXPECT_GT(rx * -dy + ry * dx, 0.5) << "feathers off the normal side; u " << uk << " v " << vk;
  }
}

TEST(RenderTool, JsonRequestWithRawArraysWritesACleanPng) {
  const auto dir = fs::temp_directory_path() / ("corvane_rendertool_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::size_t nx = 8, ny = 6;
  std::vector<float> values(nx * ny, 12.0f), lat(nx * ny), lon(nx * ny);
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) lat[j * nx + i] = 30.0f + j, lon[j * nx + i] = -100.0f + i;
  }
  auto dump = [&](const char* name, const std::vector<float>& v) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
  };
  dump("v.f32", values);
  dump("lat.f32", lat);
  dump("lon.f32", lon);
  std::ofstream(dir / "req.json")
      << R"({"nx": 8, "ny": 6, "values": "v.f32", "lat": "lat.f32", "lon": "lon.f32",
    "levels": [0, 10, 20], "colors": ["#ff0000", "#0000ff"], "extend": "Both", "width": 200, "height": 150,
    "show_colorbar": false})";
  auto req = rendertool::json_map_request(dir / "req.json", corvane_test::render_settings(StaticPlotStyle::Baseline));
  ASSERT_TRUE(req) << req.error();
  ASSERT_TRUE(save_png_profile_with_options_and_style(*req, dir / "out.png", {}, corvane_test::render_settings(StaticPlotStyle::Baseline)));
  const auto img = read_png(dir / "out.png");
  ASSERT_EQ(img.width, 200u);
  EXPECT_EQ(img.get(100, 75), (Rgba{0, 0, 255, 255}));  // a constant 12 in the second bin, stretched
  // Two renders of the same request write identical bytes.
  ASSERT_TRUE(
      save_png_profile_with_options_and_style(*req, dir / "again.png", {}, corvane_test::render_settings(StaticPlotStyle::Baseline)));
  EXPECT_EQ(*rendertool::read_bytes(dir / "out.png"), *rendertool::read_bytes(dir / "again.png"));
  if (fs::exists("/usr/bin/pngcheck")) {
    const std::string cmd =
        "/usr/bin/pngcheck -v '" + (dir / "out.png").string() + "' > '" + (dir / "check.txt").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "check.txt");
    const std::string report((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(report.find("32-bit RGB+alpha, non-interlaced"), std::string::npos) << report;
    EXPECT_NE(report.find("(3 chunks"), std::string::npos) << report;
    EXPECT_NE(report.find("No errors detected"), std::string::npos) << report;
  }
  // A wrong array length and a missing file are refused with their reasons.
  dump("lat.f32", std::vector<float>(5));
  EXPECT_NE(rendertool::json_map_request(dir / "req.json", corvane_test::render_settings(StaticPlotStyle::Baseline))
                .error()
                .find("lat holds 20 bytes"),
            std::string::npos);
  fs::remove(dir / "v.f32");
  EXPECT_FALSE(rendertool::json_map_request(dir / "req.json", corvane_test::render_settings(StaticPlotStyle::Baseline)));
  // A zero-sized canvas cannot be written and leaves no file.
  auto zero = *req;
  zero.width = 0;
  auto failed =
      save_png_profile_with_options_and_style(zero, dir / "zero.png", {}, corvane_test::render_settings(StaticPlotStyle::Baseline));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to write rendered PNG to " + (dir / "zero.png").string() +
                                          ": Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(dir / "zero.png"));
  fs::remove_all(dir);
}
