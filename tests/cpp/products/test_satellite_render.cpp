/*
 * Checks satellite rendering from the small numeric helpers up to finished PNG files. The helper
 * tests feed tiny hand-made inputs and compare exact results, while the scene tests read shared
 * GOES files, build a render request or a whole product, and check titles, bounds, pixels, error
 * texts and recorded metadata. Some inputs are made at run time by Python scripts started through
 * the shell, and the tests that need them skip when that step fails. The reference-map tests share
 * a fixture that pins the plot style in the process environment before the render settings are
 * read, and puts the old value back afterwards.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane_test/files.hpp"
#include "corvane_test/reference_maps.hpp"
#include "products/goes/netcdf.hpp"
#include "products/places/render_environment.hpp"
#include "products/satellite/band_request.hpp"
#include "products/satellite/composite.hpp"
#include "products/satellite/render_product.hpp"
#include "render/png.hpp"
#include "render/presentation.hpp"
#include "render/render.hpp"
#include "render/settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace rgb = corvane_products::satellite::rgb;
using rgb::AxisSample;

// The file names carry facts the tests rely on: channel (M3C01), satellite (G16) and start time as
// year, day of year and clock. s20171931811268 is day 193 of 2017 at 18:11:26.8, which is the
// 2017-07-12 18:11Z expected in the subtitles. Renaming a file can therefore change expected
// texts.
constexpr const char* kM1C01 = "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc";
constexpr const char* kM1C03 = "OR_ABI-L2-CMIPM1-M3C03_G16_s20171931811268_e20171931811326_c20171931811389.nc";
constexpr const char* kM2C01 = "OR_ABI-L2-CMIPM2-M3C01_G16_s20172661340312_e20172661340369_c20172661340426.nc";
// The flash file starts on day 82 of 2021 while the scenes are from 2017, so the flash count
// expected further down does not depend on the two times being close.
constexpr const char* kGlm = "OR_GLM-L2-LCFA_G16_s20210820633400_e20210820634005_c20210820634025.nc";

// A sample holds a validity flag, the two source indices around the target and the weight of the
// second one. The ends of the axis are inside: 2.0 is index 2 at full weight, reached from the
// pair 1 and 2, so the upper index never runs past the array.
TEST(SatelliteComposite, AxisResample) {
  const std::vector<double> up = {0.0, 1.0, 2.0};
  const std::vector<double> down = {2.0, 1.0, 0.0};
  // Covers a midpoint, the upper end, a value beyond each end, NaN, and the lower end, in that
  // order; the assertions below refer to these positions.
  const std::vector<double> t = {1.5, 2.0, 2.5, -0.1, std::numeric_limits<double>::quiet_NaN(), 0.0};
  const auto a = rgb::build_axis_resample(up, t);
  EXPECT_EQ(a[0], (AxisSample{true, 1, 2, 0.5f}));
  EXPECT_EQ(a[1], (AxisSample{true, 1, 2, 1.0f}));
  EXPECT_FALSE(a[2].valid);
  EXPECT_FALSE(a[3].valid);
  EXPECT_FALSE(a[4].valid);
  EXPECT_EQ(a[5], (AxisSample{true, 0, 1, 0.0f}));
  // A descending axis keeps its index order instead of being flipped. 1.5 lies between index 0
  // (2.0) and index 1 (1.0), so the weight is (2.0 - 1.5) / (2.0 - 1.0) = 0.5.
  const auto d = rgb::build_axis_resample(down, t);
  EXPECT_EQ(d[0], (AxisSample{true, 0, 1, 0.5f}));
  EXPECT_FALSE(d[2].valid);
  // One source value admits only (nearly) itself; an empty axis admits nothing.
  const std::vector<double> one = {5.0};
  // The two offsets bracket the tolerance of a single-value axis: 1e-11 away still matches, 1e-9
  // away does not.
  const std::vector<double> near = {5.0 + 1e-11, 5.0 + 1e-9};
  const auto o = rgb::build_axis_resample(one, near);
  EXPECT_EQ(o[0], (AxisSample{true, 0, 0, 0.0f}));
  EXPECT_FALSE(o[1].valid);
  EXPECT_FALSE(rgb::build_axis_resample({}, near)[0].valid);
}

// Bilinear blending needs four finite corners. When one is NaN the result is a single corner's own
// value, with no average of the remaining ones, so a hole in the source neither spreads nor
// produces a mixed value.
TEST(SatelliteComposite, ResampleFallsBackToFirstFiniteCorner) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 2 x 2 source; the target cell sits in the middle.
  const std::vector<AxisSample> mid = {{true, 0, 1, 0.5f}, {false, 0, 0, 0.0f}};
  const std::vector<float> full = {0.0f, 1.0f, 2.0f, 3.0f};
  // The same samples serve as rows and columns, giving a 2 x 2 target. Cell 0 is the mean (0 + 1 +
  // 2 + 3) / 4 = 1.5; the other three cells use the invalid sample in at least one direction and
  // must be NaN.
  auto v = rgb::resample_onto_grid(full, 2, mid, mid);
  EXPECT_FLOAT_EQ(v[0], 1.5f);
  EXPECT_TRUE(std::isnan(v[1]) && std::isnan(v[2]) && std::isnan(v[3]));
  const std::vector<float> holes = {nan, nan, 2.0f, 3.0f};
  // The mean of the finite corners would be 2.5; getting 2.0 shows that the first finite corner is
  // taken.
  EXPECT_EQ(rgb::resample_onto_grid(holes, 2, mid, mid)[0], 2.0f);
  const std::vector<float> p01 = {nan, 1.0f, 2.0f, 3.0f};
  // With only the first corner missing, 1.0 wins over 2.0, which fixes the search order: along the
  // first row before going to the second.
  EXPECT_EQ(rgb::resample_onto_grid(p01, 2, mid, mid)[0], 1.0f);
}

TEST(SatelliteComposite, BoundsCenterLon) {
  struct Case {
    double west, east, want;
  };
  // A west edge greater than the east one means the box crosses the antimeridian: 170 to -170 is
  // treated as 170 to 190, centre 180. A nearly global box is centred on 0 instead of its
  // arithmetic middle, so -180 to 179.5 gives 0 and not -0.25.
  const Case cases[] = {
      {-130, -60, -95}, {170, -170, 180}, {-180, 179.5, 0}, {-180, 180, 0}, {0, 360, 0}, {10, 20, 15},
      {350, 10, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rgb::bounds_center_lon(c.west, c.east), c.want) << c.west << " " << c.east;
}

// Scene maps are overlay analyses: their frame has the county lines exactly when such a map shows
// them, so the county file is neither read nor projected for a style that hides them.
TEST(SatelliteComposite, SceneFrameCarriesCountyLinesWhenTheMapShowsThem) {
  using S = corvane_render::StaticPlotStyle;
  struct Case {
    const char* name;
    S style;
    // An empty value leaves the choice to the style; a set value overrides it, as the second case
    // shows for a style that hides the lines by default.
    std::optional<bool> show_counties;
    bool expected;
  };
  const Case cases[] = {
      {"operational default", S::OperationalFast, std::nullopt, false},
      {"operational, counties asked for", S::OperationalFast, true, true},
      {"baseline", S::Baseline, std::nullopt, true},
      {"clean atlas", S::CleanAtlas, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane_render::RenderSettings settings;
    settings.plot_style = c.style;
    settings.linework.show_counties = c.show_counties;
    const auto options = rgb::scene_map_options(35.0, -97.0, {-105.0, -90.0, 30.0, 40.0}, 1.3, settings);
    EXPECT_EQ(options.county_lines, c.expected);
  }
}

// The Dust recipe needs channels 11, 13, 14 and 15. Only 11 has a path, and the error names the
// first one lacking; as a.nc is a made-up name, the paths have to be checked before a file is
// opened.
TEST(SatelliteComposite, MissingChannelPath) {
  rgb::GoesAbiRgbCompositeRequest request;
  request.render_settings = corvane_products::render_settings_from_environment();
  request.recipe = rgb::GoesAbiRgbRecipe::Dust;
  request.channel_paths = {{11, "a.nc"}};
  auto r = rgb::build_goes_abi_rgb_composite_render_request(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing GOES ABI channel C13 path for goes_dust_rgb");
}

// The derived 0.5 km channel-2 stand-in of the real mesoscale scene, written by the fixture script.
fs::path make_c02_standin(const fs::path& out_dir) {
  const fs::path root = CORVANE_SOURCE_ROOT;
  const fs::path python = root / ".venv" / "bin" / "python";
  const fs::path source = corvane_test::shared_testdata_dir() / "goes" / kM1C01;
  // An empty path tells the caller to skip. It covers a missing interpreter, a missing source
  // scene and, below, a script that ends with a non-zero status.
  if (!fs::exists(python) || !fs::exists(source)) return {};
  const std::string cmd = python.string() + " " +
                          (root / "tests/support/goes_fixtures/make_goes_c02_standin.py").string() + " " +
                          source.string() + " " + out_dir.string() + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  // The name is assembled here and not reported by the script, so both must agree on it. It
  // repeats the C01 name apart from the channel, which keeps the scan times of the channels equal.
  // The file lives in the caller's folder and goes away with it.
  return out_dir / "OR_ABI-L2-CMIPM1-M3C02_G16_s20171931811268_e20171931811326_c20171931811382.nc";
}

TEST(SatelliteComposite, RealMesoscaleGeoColor) {
  // Must outlive each use of the generated channel, the reference bytes and the flash folder,
  // which are all stored inside it.
  corvane_test::TempDir tmp;
  const fs::path c02 = make_c02_standin(tmp.path());
  if (c02.empty() || !fs::exists(c02)) GTEST_SKIP() << "missing tool: the fixture interpreter .venv/bin/python with netCDF4";
  const fs::path goes = corvane_test::shared_testdata_dir() / "goes";
  rgb::GoesAbiRgbCompositeRequest request;
  request.render_settings = corvane_products::render_settings_from_environment();
  request.recipe = rgb::GoesAbiRgbRecipe::GeoColor;
  request.domain_label = "Rockies / High Plains";
  request.channel_paths = {{1, (goes / kM1C01).string()}, {2, c02.string()}, {3, (goes / kM1C03).string()}};
  request.bounds = {-112, -96, 37, 49.5};
  request.width = 1000;
  request.height = 750;
  auto map = rgb::build_goes_abi_rgb_composite_render_request(request);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->title, "GeoColor");
  EXPECT_EQ(map->subtitle_left, "Rockies / High Plains | 2017-07-12 18:11Z");
  EXPECT_EQ(map->subtitle_right, "G16 ABI-L2-CMIPM1");
  ASSERT_TRUE(map->rgba_grid.has_value());
  const auto& layer = *map->rgba_grid;
  // The layer takes the grid of the finest channel, the 0.5 km C02, and not the requested 1000 x
  // 750 canvas; the other two channels are resampled onto it.
  EXPECT_EQ(layer.grid.nx, 2000u);
  EXPECT_EQ(layer.grid.ny, 2000u);
  // The first 0.5 km column lies a quarter cell west of the first 1 km centre: C01 and C03 have no value
  // there, so the column is transparent; the interior is coloured.
  EXPECT_EQ(layer.values[1000 * 2000].a, 0);
  // Cells are stored row by row, so index 1000 * 2000 + 1000 is row 1000, column 1000, the middle
  // of the scene.
  EXPECT_EQ(layer.values[1000 * 2000 + 1000].a, 255);
  std::size_t opaque = 0;
  for (const auto& p : layer.values) opaque += p.a == 255;
  // Allows up to a tenth of the 4,000,000 cells to be transparent, so more than 3,600,000 must be
  // opaque.
  EXPECT_GT(opaque, 2000u * 2000u * 9 / 10);

  // The coloured layer equals numpy's GeoColor of netCDF4's values after the same float32 resample.
  const fs::path root = CORVANE_SOURCE_ROOT;
  const std::string reference_cmd = (root / ".venv/bin/python").string() + " " +
                                    (root / "tests/support/goes_fixtures/geocolor_reference.py").string() + " " +
                                    (goes / kM1C01).string() + " " + c02.string() + " " + (goes / kM1C03).string() +
                                    " " + tmp.path().string();
  // The script runs to its end before the next line, which reads the file it leaves in the
  // temporary folder.
  ASSERT_EQ(std::system(reference_cmd.c_str()), 0);
  const std::string reference = corvane_test::read_file(tmp / "geocolor_rgba.bin");
  // Four bytes per cell. The size has to match before the loop, because the loop indexes the
  // reference bytes by the layer's cell number.
  ASSERT_EQ(reference.size(), layer.values.size() * 4);
  // Differences are counted and reported once with the first cell, since an assertion per cell
  // could print millions of failures. The comparison is exact, with no tolerance for rounding in a
  // colour channel.
  std::size_t differing = 0, first_differing = layer.values.size();
  for (std::size_t i = 0; i < layer.values.size(); ++i) {
    const auto& p = layer.values[i];
    const auto* q = reinterpret_cast<const std::uint8_t*>(reference.data()) + i * 4;
    if (p.r != q[0] || p.g != q[1] || p.b != q[2] || p.a != q[3]) {
      if (differing++ == 0) first_differing = i;
    }
  }
  EXPECT_EQ(differing, 0u) << "first at cell " << first_differing;

  const fs::path png = tmp / "goes_geocolor.png";
  auto saved = corvane_render::NativeRenderer{}.save_png_profile_with_options_and_style(
      *map, png, corvane_render::PngWriteOptions{}, corvane_products::render_settings_from_environment());
  ASSERT_TRUE(saved) << saved.error().message();
  // Optional copy for looking at the picture by hand. The folder must already exist, as copy_file
  // throws when it cannot write the target.
  if (const char* keep = std::getenv("CORVANE_KEEP_SATELLITE_PNG")) fs::copy_file(png, fs::path(keep) / "goes_geocolor.png", fs::copy_options::overwrite_existing);

  // With a GLM folder the right subtitle counts the flashes inside the bounds (34 by netCDF4).
  const fs::path glm = tmp / "glm";
  fs::create_directories(glm);
  ASSERT_TRUE(fs::copy_file(goes / kGlm, glm / kGlm));
  // The earlier request is reused with two changes, so the recipe and channel paths stay the same.
  // The wider bounds matter: the expected 34 counts flashes inside this box, and other bounds
  // would need another number.
  request.glm_dir = glm;
  request.bounds = {-105, -85, 25, 45};
  auto with_glm = rgb::build_goes_abi_rgb_composite_render_request(request);
  ASSERT_TRUE(with_glm) << with_glm.error().message;
  EXPECT_EQ(with_glm->subtitle_right, "G16 ABI-L2-CMIPM1 | GLM 34 flashes <= 30 min");
  EXPECT_FALSE(with_glm->point_markers.empty());
}

TEST(SatelliteBand, SmoothScales) {
  namespace render = corvane_products::satellite::render;
  // The levels are multiples of 0.0125 rounded to three decimals: 0.0125 becomes 0.013 and 0.0375
  // becomes 0.038. Step 80 already reaches 1.0 and the maximum is still appended, hence 82 levels
  // with 1.0 twice, and 81 colours, one for each interval.
  const auto reflect = render::band_color_scale(1)->resolved_discrete();
  ASSERT_EQ(reflect.levels.size(), 82u);
  const std::vector<double> head = {0.0, 0.013, 0.025, 0.038, 0.05, 0.063};
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_DOUBLE_EQ(reflect.levels[i], head[i]) << i;
  EXPECT_EQ(reflect.levels[80], 1.0);
  EXPECT_EQ(reflect.levels[81], 1.0);
  EXPECT_EQ(reflect.colors.size(), 81u);
  EXPECT_EQ(reflect.extend, corvane_render::ExtendMode::Both);
  // The last band, 1.0 to 1.0, takes the end colour.
  EXPECT_EQ(reflect.colors.back(), (corvane_render::Rgba{252, 253, 254, 255}));
  // Here the end is not doubled: 96 levels from 240 to 430 leave 95 intervals, 2 apart if evenly
  // spaced.
  const auto b7 = render::band_color_scale(7)->resolved_discrete();
  EXPECT_EQ(b7.levels.size(), 96u);
  EXPECT_EQ(b7.levels.front(), 240.0);
  EXPECT_EQ(b7.levels.back(), 430.0);
  const auto b13 = render::band_color_scale(13)->resolved_discrete();
  ASSERT_EQ(b13.levels.size(), 95u);
  // The list has to finish exactly on the maximum, so the last interval may be shorter than a full
  // step, here 327.5 to 328.
  EXPECT_EQ(b13.levels[93], 327.5);
  EXPECT_EQ(b13.levels[94], 328.0);
  // Channels run from 1 to 16; the numbers just outside give an empty result that must not be
  // dereferenced.
  EXPECT_FALSE(render::band_color_scale(0));
  EXPECT_FALSE(render::band_color_scale(17));
  // A maximum at or below the minimum is one level and no colours.
  const render::ColorStop stops[] = {{0.0, {1, 2, 3, 255}}};
  const auto flat = render::smooth_scale(5.0, 5.0, 1.0, stops).resolved_discrete();
  EXPECT_EQ(flat.levels, std::vector<double>{5.0});
  EXPECT_TRUE(flat.colors.empty());
}

TEST(SatelliteBand, RequestOnRealMesoscaleScene) {
  namespace render = corvane_products::satellite::render;
  // Both the path and the band are wrong, and the error has to be about the band: the range check
  // comes before the file is opened. This part needs no data, so it stands ahead of the skip.
  render::GoesAbiBandMapRequest bad;
  bad.render_settings = corvane_products::render_settings_from_environment();
  bad.path = "does/not/exist.nc";
  bad.band = 17;
  auto r = render::build_goes_abi_band_render_request(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "GOES ABI channel out of range: 17");

  const fs::path goes = corvane_test::shared_testdata_dir() / "goes";
  if (!fs::exists(goes / kM1C01)) GTEST_SKIP() << "shared GOES data not present";
  render::GoesAbiBandMapRequest request;
  request.render_settings = corvane_products::render_settings_from_environment();
  request.path = goes / kM1C01;
  request.domain_label = "Rockies / High Plains";
  request.bounds = {-112, -96, 37, 49.5};
  request.width = 1000;
  request.height = 750;
  request.band = 1;
  auto map = render::build_goes_abi_band_render_request(request);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->title, "Band 1");
  // The field name pads the band to two digits, the title does not.
  EXPECT_EQ(map->field.name, "goes_abi_band_01");
  EXPECT_EQ(map->subtitle_left, "Rockies / High Plains | 2017-07-12 18:11Z");
  EXPECT_EQ(map->subtitle_right, "G16 ABI-L2-CMIPM1");
  if (const char* keep = std::getenv("CORVANE_KEEP_SATELLITE_PNG")) {
    auto saved = corvane_render::NativeRenderer{}.save_png_profile_with_options_and_style(
        *map, fs::path(keep) / "goes_abi_band_01.png", corvane_render::PngWriteOptions{},
        corvane_products::render_settings_from_environment());
    ASSERT_TRUE(saved) << saved.error().message();
  }
}

namespace batch = corvane_products::satellite::batch;
using batch::GoesSatelliteProduct;

// Resolution follows the channel: 2 is the 0.5 km one, 1 and 5 are 1 km, and 4, 6 and 13 are 2 km.
// A composite gets the mixed label by its kind alone; Dust has it although its channels share one
// 2 km grid.
TEST(SatelliteRenderProduct, RecordTables) {
  struct Res {
    GoesSatelliteProduct product;
    const char* want;
  };
  const Res res[] = {
      {GoesSatelliteProduct::band(2), "0.5 km ABI native"},  {GoesSatelliteProduct::band(1), "1 km ABI native"},
      {GoesSatelliteProduct::band(4), "2 km ABI native"},    {GoesSatelliteProduct::band(5), "1 km ABI native"},
      {GoesSatelliteProduct::band(6), "2 km ABI native"},    {GoesSatelliteProduct::band(13), "2 km ABI native"},
      {GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::Dust), "mixed ABI native channels"},
  };
  for (const auto& r : res) EXPECT_EQ(batch::product_resolution(r.product), r.want) << r.product.slug();

  struct Widen {
    batch::BoundsArray scene, want;
  };
  // Each side grows by 2 % of the span, at least 0.1 degree, and longitude stops at -180. Case
  // one: 70 degrees wide gives 1.4 and 45 high gives 0.9. Case two: -179.95 - 0.199 passes -180
  // and is clamped. Case three: 2 % of 0.5 is 0.01, so the 0.1 minimum applies.
  const Widen widen[] = {
      {{-130, -60, 10, 55}, {-131.4, -58.6, 9.1, 55.9}},
      {{-179.95, -170, 21.3, 81.3}, {-180, -169.801, 20.1, 82.5}},
      {{10, 10.5, 20, 20.5}, {9.9, 10.6, 19.9, 20.6}},
  };
  for (const auto& w : widen) {
    const auto got = batch::widen_scene_bounds(w.scene);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], w.want[i], 1e-9) << i;
  }
  // Bounds are west, east, south, north, while corners are longitude and latitude pairs going
  // clockwise from the top left. Mixing up the two orders would turn or mirror the overlay.
  const auto corners = batch::overlay_corners({-125, -110, 30, 45});
  EXPECT_EQ(corners, (std::array<std::array<double, 2>, 4>{{{-125, 45}, {-110, 45}, {-110, 30}, {-125, 30}}}));
}

TEST(SatelliteRenderProduct, FixedGridImageCornersOnTheEarth) {
  // The real meso-2 scene of 2017-09-23 13:40Z (band 1): the image's outer corners, top-left,
  // top-right, bottom-right, bottom-left, as pyproj's geos projection navigates the scene's x and y
  // (continued over the black margins of a canvas that is not square).
  const auto path = corvane_test::shared_testdata_dir() / "goes" /
                    "OR_ABI-L2-CMIPM2-M3C01_G16_s20172661340312_e20172661340369_c20172661340426.nc";
  auto field = corvane_products::satellite::abi::read_goes_abi_field(path.string(), "CMI");
  ASSERT_TRUE(field) << field.error().message();
  struct Case {
    std::uint32_t width, height;
    double want[4][2];
  };
  // Both canvases show the same scene. On 1600 x 900 the image is a centred 900 square, so each
  // outer corner lies 350 / 900, about 0.39 of the scene's width, beyond the scene's side; that is
  // why its longitudes reach further out.
  const Case cases[] = {
      {1000, 1000, {{-76.48311, 30.33488}, {-64.71647, 30.68455}, {-67.36139, 19.88228}, {-77.77097, 19.69924}}},
      {1600, 900, {{-80.77284, 30.26041}, {-59.64937, 30.89769}, {-62.99164, 19.99098}, {-81.62285, 19.65958}}},
  };
  for (const auto& c : cases) {
    const auto corners = batch::fixed_grid_overlay_corners(field->scene, c.width, c.height);
    for (int k = 0; k < 4; ++k) {
      // A corner is empty when its line of sight misses the Earth, so it has to be tested before
      // it is dereferenced.
      ASSERT_TRUE(corners[k]) << c.width << " " << k;
      EXPECT_NEAR((*corners[k])[0], c.want[k][0], 1e-4) << c.width << " " << k;
      EXPECT_NEAR((*corners[k])[1], c.want[k][1], 1e-4) << c.width << " " << k;
    }
  }
  // A scene reaching past the limb (a full disk's scan angles): its corners see no Earth, the middle
  // of each edge does; a scene of one column and row has its one cell's point at every corner.
  auto disk = field->scene;
  disk.x = {-0.151844, 0.151844};
  disk.y = {0.151844, -0.151844};
  for (const auto& corner : batch::fixed_grid_overlay_corners(disk, 500, 500)) EXPECT_FALSE(corner);
  auto one = field->scene;
  // A single column and row have no neighbour to take a cell size from, so this guards the case in
  // which no spacing can be computed.
  one.x = {0.0};
  one.y = {0.0};
  for (const auto& corner : batch::fixed_grid_overlay_corners(one, 10, 10)) {
    ASSERT_TRUE(corner);
    EXPECT_NEAR((*corner)[0], -89.5, 1e-6);  // the sub-satellite point (GOES-16 at its 2017 test place)
    EXPECT_NEAR((*corner)[1], 0.0, 1e-6);
  }
}

TEST(SatelliteRenderProduct, FixedGridColours) {
  using corvane_render::Rgba;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint8_t channel;
    float value;
    Rgba want;
  };
  // Channel 13 runs from bright when cold to dark when warm and is clamped at 188 and 328.
  // Channels 1, 2 and 6 go the other way from 0 to 1: 0.5 * 255 = 127.5 rounds to 128, while 1.5
  // and -0.2 are clamped. NaN is opaque black, not transparent.
  const Case cases[] = {
      {13, 187.9f, {255, 255, 255, 255}}, {13, 188.0f, {255, 255, 255, 255}}, {13, 195.0f, {237, 247, 255, 255}},
      {13, 328.0f, {4, 4, 4, 255}},       {13, 329.0f, {4, 4, 4, 255}},       {13, nan, {0, 0, 0, 255}},
      {2, nan, {0, 0, 0, 255}},           {2, 0.5f, {128, 128, 128, 255}},    {1, 1.5f, {255, 255, 255, 255}},
      {6, -0.2f, {0, 0, 0, 255}},         {7, 288.0f, {72, 72, 72, 255}},
  };
  // The channel is cast to int because a stream would print a uint8_t as a character.
  for (const auto& c : cases) EXPECT_EQ(batch::fixed_grid_color(c.channel, c.value), c.want) << int(c.channel) << " " << c.value;
}

TEST(SatelliteRenderProduct, FixedGridImageIsCentredSquare) {
  // 2 x 2 grid: bright top-left, NaN elsewhere; a 1600 x 900 canvas puts the 900 square at column 350.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Margins and NaN cells are both black, so the one bright cell is what shows where the square
  // sits and how far a cell reaches.
  const std::vector<float> values = {1.0f, nan, nan, nan};
  auto image = batch::fixed_grid_image(values, 2, 2, 1, 1600, 900);
  ASSERT_TRUE(image) << image.error().message;
  ASSERT_EQ(image->width, 1600u);
  ASSERT_EQ(image->height, 900u);
  const auto px = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image->pixels.data() + (std::size_t{y} * 1600 + x) * 4;
    return corvane_render::Rgba{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(349, 0), (corvane_render::Rgba{0, 0, 0, 255}));
  EXPECT_EQ(px(350, 0), (corvane_render::Rgba{255, 255, 255, 255}));
  // The square is 900 wide for two cells, so a cell covers 450 pixels. The bright one ends at
  // column 350 + 449 = 799 and row 449; column 800 belongs to the NaN neighbour, and column 1250
  // is the first of the right margin.
  EXPECT_EQ(px(350 + 449, 449), (corvane_render::Rgba{255, 255, 255, 255}));
  EXPECT_EQ(px(350 + 450, 449), (corvane_render::Rgba{0, 0, 0, 255}));
  EXPECT_EQ(px(1250, 0), (corvane_render::Rgba{0, 0, 0, 255}));
  // Zero sizes draw one pixel; a canvas past the pixel budget is an error, not an abort.
  auto tiny = batch::fixed_grid_image(values, 2, 2, 1, 0, 0);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->width * tiny->height, 1u);
  // Each side fits in 32 bits, but 4e9 * 4e9 * 4 bytes is 6.4e19 and wraps even in 64 bits. The
  // size must therefore be refused before a byte count is trusted or memory is requested.
  auto huge = batch::fixed_grid_image(values, 2, 2, 1, 4'000'000'000u, 4'000'000'000u);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "GOES ABI native fixed grid image is too large: 4000000000x4000000000");
}

TEST(SatelliteRenderProduct, RealMesoscaleProducts) {
  const fs::path goes = corvane_test::shared_testdata_dir() / "goes";
  if (!fs::exists(goes / kM1C01)) GTEST_SKIP() << "shared GOES data not present";
  corvane_test::TempDir tmp;
  const char* keep = std::getenv("CORVANE_KEEP_SATELLITE_PNG");
  const fs::path out = keep ? fs::path(keep) : tmp.path();
  // Each channel has a storage key and a local path. The key is more than a label: it is copied
  // into the product record, and its file name helps decide whether a scene is drawn on the fixed
  // grid.
  std::map<std::uint8_t, batch::ChannelFile> downloads = {
      {1, {std::string("ABI-L2-CMIPM/2017/193/18/") + kM1C01, goes / kM1C01}},
      {3, {std::string("ABI-L2-CMIPM/2017/193/18/") + kM1C03, goes / kM1C03}},
  };
  batch::ProductRenderSettings settings;
  settings.render_settings = corvane_products::render_settings_from_environment();
  settings.domain = "rockies_high_plains";
  settings.domain_label = "Rockies / High Plains";
  settings.bounds = {-112, -96, 37, 49.5};
  settings.width = 1000;
  settings.height = 750;
  // 1499883086 seconds after the epoch is 2017-07-12 18:11:26 UTC, the start time in the channel
  // file names.
  const auto scan = corvane_products::satellite::goes::UtcTime{} + std::chrono::seconds(1499883086);
  const auto satellite = corvane_products::satellite::goes::GoesSatellite::parse("G16");

  // On the map: the request's bounds.
  auto band3 = batch::render_product(GoesSatelliteProduct::band(3), settings, out, downloads, std::nullopt,
                                     satellite, scan);
  ASSERT_TRUE(band3) << band3.error().message;
  EXPECT_EQ(band3->kind, "abi_single_band");
  EXPECT_EQ(band3->png_path, out / "goes_abi_band_03.png");
  EXPECT_TRUE(fs::exists(band3->png_path));
  EXPECT_EQ(band3->bounds, settings.bounds);
  EXPECT_EQ(band3->band, 3);
  EXPECT_EQ(band3->resolution, "1 km ABI native");
  EXPECT_EQ(band3->source_keys, std::vector<std::string>{downloads[3].key});
  EXPECT_EQ(band3->mapbox_overlay.opacity, 0.78);

  // Automatic bounds on a mesoscale scene: the fixed grid, 900 square from column 350.
  settings.auto_bounds = true;
  settings.width = 1600;
  settings.height = 900;
  auto band1 = batch::render_product(GoesSatelliteProduct::band(1), settings, out, downloads, std::nullopt,
                                     satellite, scan);
  ASSERT_TRUE(band1) << band1.error().message;
  EXPECT_EQ(band1->kind, "abi_native_fixed_grid");
  // The requested bounds ended at -96 in the west-east direction and began at -112; a west edge
  // anywhere below -96 and a north edge above 40 are loose checks that sensible bounds are
  // recorded for the scene.
  EXPECT_LT(band1->bounds[0], -96.0);
  EXPECT_GT(band1->bounds[3], 40.0);

  // A composite whose base channel has no download.
  auto geocolor = batch::render_product(GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::GeoColor), settings,
                                        out, downloads, std::nullopt, satellite, scan);
  ASSERT_FALSE(geocolor);
  EXPECT_EQ(geocolor.error().message, "missing downloaded ABI C02");
  auto missing = batch::render_product(GoesSatelliteProduct::band(13), settings, out, downloads, std::nullopt,
                                       satellite, scan);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing downloaded ABI C13");
}

// Reviewed references at a quarter of the size under a fixed plot style
// (CORVANE_UPDATE_SATELLITE_REFERENCES=1 rewrites them).
class SatelliteReferenceMaps : public ::testing::Test {
 protected:
  // The order matters: the style has to be in the environment before the render settings are read
  // from it, or the references would depend on the caller's style. The old value is copied into a
  // string because setenv may invalidate the pointer getenv returned.
  void SetUp() override {
    const char* style = std::getenv("CORVANE_PLOT_STYLE");
    saved_style_ = style ? std::optional<std::string>(style) : std::nullopt;
    ::setenv("CORVANE_PLOT_STYLE", "operational_fast", 1);
    goes_ = corvane_test::shared_testdata_dir() / "goes";
    settings_.domain = "rockies_high_plains";
    settings_.domain_label = "Rockies / High Plains";
    settings_.bounds = {-112, -96, 37, 49.5};
    settings_.width = 1000;
    settings_.height = 750;
    settings_.render_settings = corvane_products::render_settings_from_environment();
  }
  // GoogleTest also calls this after a failed assertion or a skip in the test body, so the changed
  // style does not leak into later tests of the same process. A variable that was unset is removed
  // again, not left empty.
  void TearDown() override {
    if (saved_style_) {
      ::setenv("CORVANE_PLOT_STYLE", saved_style_->c_str(), 1);
    } else {
      ::unsetenv("CORVANE_PLOT_STYLE");
    }
  }
  // Keeps the GOES file name at the end of the key, so the key can be parsed as a GOES name; with
  // automatic bounds that selects the fixed grid.
  static batch::ChannelFile file(const fs::path& path) {
    return {"ABI-L2-CMIPM/" + path.filename().string(), path};
  }
  // Reads the PNG back from disk, so an artifact has to be checked before a later render writes to
  // the same path.
  void check(const batch::GoesSatelliteArtifact& artifact, const char* reference) {
    corvane_test::check_map_reference(corvane_test::read_png_rgba(artifact.png_path),
                                      corvane_test::test_data("satellite/abi") / reference,
                                      "CORVANE_UPDATE_SATELLITE_REFERENCES");
  }
  std::expected<batch::GoesSatelliteArtifact, batch::BoxedError> render(
      const GoesSatelliteProduct& product, const std::map<std::uint8_t, batch::ChannelFile>& downloads) {
    // No GLM folder is passed and the scan time is a constant default, so neither lightning data
    // nor the clock can alter the result.
    return batch::render_product(product, settings_, out_.path(), downloads, std::nullopt,
                                 corvane_products::satellite::goes::GoesSatellite::parse("G16"),
                                 corvane_products::satellite::goes::UtcTime{});
  }

  fs::path goes_;
  batch::ProductRenderSettings settings_;
  // GoogleTest builds a new fixture object for each test, so this folder starts empty and changes
  // to the settings end with the test.
  corvane_test::TempDir out_;

 private:
  std::optional<std::string> saved_style_;
};

TEST_F(SatelliteReferenceMaps, MesoscaleBandsAndGeoColor) {
  if (!fs::exists(goes_ / kM1C01) || !fs::exists(goes_ / kM2C01)) GTEST_SKIP() << "shared GOES data not present";
  auto band1 = render(GoesSatelliteProduct::band(1), {{1, file(goes_ / kM1C01)}});
  ASSERT_TRUE(band1) << band1.error().message;
  EXPECT_EQ(band1->kind, "abi_single_band");
  check(*band1, "ref_abi_band01_rockies.png");

  // The western Atlantic scene of 2017-09-23 on its own automatic bounds, on the map: a key that
  // does not parse as a GOES name is drawn on the projection even with automatic bounds.
  settings_.auto_bounds = true;
  settings_.domain = "western_atlantic";
  settings_.domain_label = "Western Atlantic";
  // The path still has its real GOES name and only the key is changed, which shows that the key
  // decides the drawing mode. With the file helper's key, automatic bounds would choose the fixed
  // grid.
  auto m2 = render(GoesSatelliteProduct::band(1), {{1, {"renamed/band1.nc", goes_ / kM2C01}}});
  ASSERT_TRUE(m2) << m2.error().message;
  EXPECT_EQ(m2->kind, "abi_single_band");
  EXPECT_LT(m2->bounds[0], -60.0);
  check(*m2, "ref_abi_band01_m2_atlantic.png");

  // Undoes the Atlantic settings, since the GeoColor reference below is drawn on the Rockies
  // bounds with their label.
  settings_.auto_bounds = false;
  settings_.domain = "rockies_high_plains";
  settings_.domain_label = "Rockies / High Plains";
  corvane_test::TempDir tmp;
  const fs::path c02 = make_c02_standin(tmp.path());
  // The two band references have been compared by now, so a missing interpreter costs just the
  // composite part.
  if (c02.empty()) GTEST_SKIP() << "missing tool: the fixture interpreter .venv/bin/python with netCDF4";
  const std::map<std::uint8_t, batch::ChannelFile> channels = {
      {1, file(goes_ / kM1C01)}, {2, file(c02)}, {3, file(goes_ / kM1C03)}};
  auto geocolor = render(GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::GeoColor), channels);
  ASSERT_TRUE(geocolor) << geocolor.error().message;
  EXPECT_EQ(geocolor->kind, "abi_rgb_composite");
  EXPECT_FALSE(geocolor->band.has_value());
  EXPECT_EQ(geocolor->source_keys.size(), 3u);
  check(*geocolor, "ref_abi_geocolor_rockies.png");
  // Without a GLM folder the lightning GeoColor is the same picture, recorded as the overlay kind.
  auto glm = render(GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::GlmFedGeoColor), channels);
  ASSERT_TRUE(glm) << glm.error().message;
  EXPECT_EQ(glm->kind, "glm_overlay_rgb");
  EXPECT_EQ(glm->png_path.filename(), "goes_glm_fed_geocolor.png");
}

TEST_F(SatelliteReferenceMaps, DamagedChannelFileWritesNoPng) {
  if (!fs::exists(goes_ / kM1C01)) GTEST_SKIP() << "shared GOES data not present";
  corvane_test::TempDir tmp;
  const std::string bytes = corvane_test::read_file(goes_ / kM1C01);
  const fs::path cut = tmp / kM1C01;
  // Keeps the first third of the bytes under the original name: the file exists and its key
  // parses, but reading it has to fail.
  corvane_test::write_file(cut, std::string_view(bytes).substr(0, bytes.size() / 3));
  // The two values lead through different drawing paths, the map and the fixed grid, and both must
  // return an error with a message and leave no picture behind. The output folder is new for this
  // test, so a PNG found there could not be an old one.
  for (const bool auto_bounds : {false, true}) {
    settings_.auto_bounds = auto_bounds;
    auto r = render(GoesSatelliteProduct::band(1), {{1, file(cut)}});
    ASSERT_FALSE(r) << auto_bounds;
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_FALSE(fs::exists(out_ / "goes_abi_band_01.png")) << auto_bounds;
  }
}

// Synthetic channels 4-16 derived from the real C01 (see the fixture script's README).
std::map<std::uint8_t, fs::path> make_synthetic_channels(const fs::path& out_dir) {
  const fs::path root = CORVANE_SOURCE_ROOT;
  const fs::path python = root / ".venv" / "bin" / "python";
  const fs::path source = corvane_test::shared_testdata_dir() / "goes" / kM1C01;
  if (!fs::exists(python) || !fs::exists(source)) return {};
  const std::string cmd = python.string() + " " +
                          (root / "tests/support/goes_fixtures/make_goes_synthetic_channels.py").string() + " " +
                          source.string() + " " + out_dir.string() + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::map<std::uint8_t, fs::path> out;
  for (int c = 4; c <= 16; ++c)
    out[static_cast<std::uint8_t>(c)] =
        out_dir / fmt::format("OR_ABI-L2-CMIPM1-M3C{:02}_G16_s20171931811268_e20171931811326_c20171931811382.nc", c);
  return out;
}

TEST_F(SatelliteReferenceMaps, EveryCompositeOnSyntheticChannels) {
  corvane_test::TempDir tmp;
  auto synthetic = make_synthetic_channels(tmp.path());
  const fs::path c02 = make_c02_standin(tmp.path());
  // Both helpers return empty when the real C01 scene is absent, so this skip also covers missing
  // shared data.
  if (synthetic.empty() || c02.empty()) GTEST_SKIP() << "missing tool: the fixture interpreter .venv/bin/python with netCDF4";
  std::map<std::uint8_t, batch::ChannelFile> downloads = {
      {1, file(goes_ / kM1C01)}, {2, file(c02)}, {3, file(goes_ / kM1C03)}};
  for (const auto& [c, path] : synthetic) downloads[c] = file(path);

  // Dust reads four channels on one 2 km grid: nothing is resampled, so every cell is the rule applied
  // to the values as read.
  rgb::GoesAbiRgbCompositeRequest dust;
  dust.render_settings = corvane_products::render_settings_from_environment();
  dust.recipe = rgb::GoesAbiRgbRecipe::Dust;
  for (const int c : {11, 13, 14, 15}) dust.channel_paths[static_cast<std::uint8_t>(c)] = synthetic[c].string();
  dust.bounds = {-112, -96, 37, 49.5};
  dust.width = 800;
  dust.height = 600;
  auto request = rgb::build_goes_abi_rgb_composite_render_request(dust);
  ASSERT_TRUE(request) << request.error().message;
  std::map<int, std::vector<float>> values;
  for (const int c : {11, 13, 14, 15}) {
    auto field = corvane_products::satellite::abi::read_goes_abi_field(synthetic[c].string(), "CMI");
    ASSERT_TRUE(field) << field.error().message();
    values[c] = std::move(field->values);
  }
  // The layer must have as many cells as channel 13 before the same index can be used for both.
  ASSERT_EQ(request->rgba_grid->values.size(), values[13].size());
  // Checks a sample of the cells. 997 is no multiple of the row length, so the samples drift
  // across the columns: with 500 columns each step goes down two rows and back three columns.
  for (std::size_t i = 0; i < values[13].size(); i += 997) {
    rgb::CellChannels cell;
    // The cell is indexed by channel number itself. Channels the recipe does not use stay NaN, so
    // a rule that read one of them would not go unnoticed behind a plausible zero.
    cell.fill(std::numeric_limits<float>::quiet_NaN());
    for (const int c : {11, 13, 14, 15}) cell[c] = values[c][i];
    const auto want = rgb::rgb_pixel(rgb::GoesAbiRgbRecipe::Dust, cell);
    const auto& got = request->rgba_grid->values[i];
    ASSERT_EQ((rgb::RgbaPixel{got.r, got.g, got.b, got.a}), want) << i;
  }

  using K = GoesSatelliteProduct::Kind;
  // GeoColor is left out because it has its own reference above. These composites are checked for
  // a successful render and a correct record; their pictures are not compared with a reference.
  const K kinds[] = {K::AirMass, K::Sandwich, K::DayNightCloudMicroCombo, K::FireTemperature, K::Dust};
  const char* keep = std::getenv("CORVANE_KEEP_SATELLITE_PNG");
  for (const K kind : kinds) {
    auto artifact = render(GoesSatelliteProduct::of(kind), downloads);
    ASSERT_TRUE(artifact) << artifact.error().message;
    EXPECT_EQ(artifact->kind, "abi_rgb_composite");
    EXPECT_EQ(artifact->resolution, "mixed ABI native channels");
    EXPECT_TRUE(fs::exists(artifact->png_path));
    if (keep) fs::copy_file(artifact->png_path, fs::path(keep) / artifact->png_path.filename(),
                            fs::copy_options::overwrite_existing);
  }
}

}  // namespace
