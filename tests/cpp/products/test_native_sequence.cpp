// Native crop frames: fixed-grid geometry (navigation, crop window, frame size, axes, brackets,
// sampling), the per-pixel colouring, and the run's checks before anything is touched on disk.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <tuple>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include "core/interrupt.hpp"
#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/loopback_server.hpp"
#include "corvane_test/stop_after.hpp"
#include "products/goes/netcdf.hpp"
#include "products/satellite/native_sequence.hpp"

namespace {

namespace fs = std::filesystem;
namespace native = corvane_products::satellite::native_sequence;
namespace abi = corvane_products::satellite::abi;
namespace rgb = corvane_products::satellite::rgb;
using native::AxisBracket;
using native::FieldSampler;
using Product = native::GoesSatelliteProduct;
using rgb::RgbaPixel;
// Stands for a masked or missing cell in sampled values; the double below plays the same part for
// coordinates and angles.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaNd = std::numeric_limits<double>::quiet_NaN();

// A GOES-R fixed-grid scene without a file: axes from `first` in `count` steps of `step` radians.
abi::GoesAbiScene scene(double lon0, double x0, double dx, std::size_t nx, double y0, double dy, std::size_t ny) {
  // Lengths are in metres. The sweep axis is left at its default, which the navigation test later
  // overrides.
  abi::GoesAbiScene s;
  s.perspective_point_height = 35786023.0;
  s.semi_major_axis = 6378137.0;
  s.semi_minor_axis = 6356752.31414;
  s.longitude_of_projection_origin = lon0;
  // Each angle is computed from its index and not by repeated adding, so rounding errors don't
  // build up along the axis. A count of 0 leaves the axis empty, which is enough for tests that
  // only navigate.
  for (std::size_t i = 0; i < nx; ++i) s.x.push_back(x0 + dx * static_cast<double>(i));
  for (std::size_t j = 0; j < ny; ++j) s.y.push_back(y0 + dy * static_cast<double>(j));
  s.width = nx;
  s.height = ny;
  return s;
}

// Turns a success into "<ok>", so one comparison covers both outcomes and an unexpected success
// shows up as a readable mismatch. It fits results whose error has a message member; those with a
// message() function are read directly.
std::string error_of(const auto& result) {
  return result ? std::string("<ok>") : result.error().message;
}

TEST(NativeGeometry, NavigationMatchesThePublishedExample) {
  // The GOES-R product user guide's worked example (GOES-East at -75).
  const auto s = scene(-75.0, 0, 0, 0, 0, 0, 0);
  const auto a = native::scan_angles_for_lat_lon(s, 33.846162, -84.690932);
  ASSERT_TRUE(a.has_value());
  // One microradian is about 36 m on the ground straight below the satellite (35786023 m * 1e-6).
  EXPECT_NEAR(a->x, -0.024052, 1e-6);
  EXPECT_NEAR(a->y, 0.095340, 1e-6);
  // A sweep about y exchanges the two angles.
  auto swept = s;
  swept.sweep_angle_axis = abi::SweepAngleAxis::Y;
  const auto b = native::scan_angles_for_lat_lon(swept, 33.846162, -84.690932);
  ASSERT_TRUE(b.has_value());
  // The exchange holds only roughly away from the axes, hence a tolerance a thousand times wider
  // than above.
  EXPECT_NEAR(b->x, 0.095340, 1e-3);
  // The far side of the Earth, the poles' far limb and broken constants give nothing.
  EXPECT_FALSE(native::scan_angles_for_lat_lon(s, 0.0, 105.0));
  // Longitude -170 lies 95 degrees from the satellite's -75, just over the horizon, while 105 in
  // the line above is exactly opposite at 180 degrees.
  EXPECT_FALSE(native::scan_angles_for_lat_lon(s, 0.0, -170.0));
  EXPECT_FALSE(native::scan_angles_for_lat_lon(s, kNaNd, -75.0));
  auto broken = s;
  broken.semi_minor_axis = 0.0;
  EXPECT_FALSE(native::scan_angles_for_lat_lon(broken, 0.0, -75.0));
}

TEST(NativeGeometry, CropWindowEdges) {
  // Full-disk-like angles of GOES-West at a coarse step, y descending as in real files.
  const auto disk = scene(-137.2, -0.151872, 0.001, 304, 0.151872, -0.001, 304);
  // Across the 180th meridian: the south and north edges run 170 ... 180 ... -170.
  const abi::Bounds dateline{170.0, -170.0, 30.0, 50.0};
  const auto outline = native::box_outline(dateline);
  // Four edges of 49 points each, in the order south, north, west, east, so they start at 0, 49,
  // 98 and 147. Each point holds latitude and then longitude.
  ASSERT_EQ(outline.size(), 196u);
  EXPECT_DOUBLE_EQ(outline[0][1], 170.0);
  // The box runs from 170 to 190 once unwrapped. Point 24 of the 48 steps is at 170 + 24 * 20 / 48
  // = 180, and the last point, 190, is written as -170.
  EXPECT_DOUBLE_EQ(outline[24][1], 180.0);
  EXPECT_DOUBLE_EQ(outline[48][1], -170.0);
  EXPECT_DOUBLE_EQ(outline[49][0], 50.0);
  EXPECT_DOUBLE_EQ(outline[98][1], 170.0);  // west edge, unwrapped
  EXPECT_DOUBLE_EQ(outline[147][1], -170.0);
  const auto window = native::source_crop_window(disk, dateline);
  ASSERT_TRUE(window.has_value()) << error_of(window);
  // The box lies west of the sub-satellite point and north of the equator: low x, high y (low index).
  EXPECT_LT(window->x_end, 152u);
  // Index 152 is the middle of both axes, where the angle passes through zero (-0.151872 + 0.152 =
  // 0.000128). Rows count downwards from the north, so northern rows have the lower indices.
  EXPECT_LT(window->y_end, 152u);
  const auto centre = native::scan_angles_for_lat_lon(disk, 40.0, 180.0);
  ASSERT_TRUE(centre.has_value());
  // The centre of the box must fall inside the window. The comparisons for y are turned round
  // because y descends.
  EXPECT_GT(centre->x, disk.x[window->x_start]);
  EXPECT_LT(centre->x, disk.x[window->x_end]);
  EXPECT_LT(centre->y, disk.y[window->y_start]);
  EXPECT_GT(centre->y, disk.y[window->y_end]);

  struct Case {
    const char* what;
    abi::GoesAbiScene scene;
    abi::Bounds bounds;
    const char* error;
  };
  // In the second case the columns stand at -0.001, 0.001 and 0.003 radians. Longitudes 0.01 to
  // 0.02 seen from above the equator are only about 0.00003 to 0.00006 radians, so no column falls
  // within them, while a row at angle 0 does. The third case swaps the axes.
  const Case cases[] = {
      {"beyond the limb", scene(-75.0, -0.15, 0.001, 300, 0.15, -0.001, 300), {95.0, 115.0, -10.0, 10.0},
       "requested bounds are not visible in the GOES fixed grid scene"},
      {"between two columns", scene(0.0, -1e-3, 2e-3, 3, -1e-3, 1e-3, 3), {0.01, 0.02, -0.01, 0.01},
       "requested longitude bounds miss GOES x scan axis"},
      {"between two rows", scene(0.0, -1e-3, 1e-3, 3, -1e-3, 2e-3, 3), {-0.01, 0.01, 0.01, 0.02},
       "requested latitude bounds miss GOES y scan axis"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(native::source_crop_window(c.scene, c.bounds)), c.error) << c.what;

  // A box holding exactly one column's angle gets that column padded by two a side; at the grid's edge
  // the padding is cut.
  const auto narrow = native::source_crop_window(scene(0.0, -5e-3, 1e-3, 11, -5e-3, 1e-3, 11), {-0.01, 0.01, -0.01, 0.01});
  ASSERT_TRUE(narrow.has_value()) << error_of(narrow);
  // Column 5 sits at angle 0, and 0.01 degrees is about 0.00003 radians, far less than the step of
  // 0.001. Only that column is inside the box, and two more on each side give columns 3 to 7.
  EXPECT_EQ(narrow->x_start, 3u);
  EXPECT_EQ(narrow->width(), 5u);
  const auto edge = native::source_crop_window(scene(0.0, 0.0, 1e-3, 4, -5e-3, 1e-3, 11), {-0.01, 0.01, -0.01, 0.01});
  ASSERT_TRUE(edge.has_value()) << error_of(edge);
  // Here angle 0 is column 0, so there is nothing to pad on the left and columns 0 to 2 remain.
  EXPECT_EQ(edge->x_start, 0u);
  EXPECT_EQ(edge->width(), 3u);
}

TEST(NativeGeometry, OutputSizeTable) {
  struct Case {
    std::size_t w, h;
    double downsample;
    std::optional<std::uint32_t> max_w, max_h;
    std::uint32_t want_w, want_h;
  };
  // Size is divided by the downsample, then shrunk to fit the limits with its shape kept. In the
  // third case 1000 x 600 becomes 500 x 300, then 400 x 240 for the width and 167 x 100 for the
  // height. A limit of 0 means no limit, 500.5 becomes 501, and a side never drops below 1.
  const Case cases[] = {
      {1000, 600, 2.0, {}, {}, 500, 300},     {1000, 600, 2.0, 400, {}, 400, 240},
      {1000, 600, 2.0, 400, 100, 167, 100},   {1000, 600, 1.0, 0, 0, 1000, 600},
      {3, 1, 10.0, {}, {}, 1, 1},             {1001, 601, 2.0, {}, {}, 501, 301},
      {8192, 8192, 1.0, {}, {}, 8192, 8192},
  };
  for (const auto& c : cases) {
    const auto size = native::output_size(c.w, c.h, c.downsample, c.max_w, c.max_h);
    ASSERT_TRUE(size.has_value()) << c.w << "x" << c.h;
    EXPECT_EQ(size->width, c.want_w) << c.w << "x" << c.h << " / " << c.downsample;
    EXPECT_EQ(size->height, c.want_h) << c.w << "x" << c.h << " / " << c.downsample;
  }
  // A large box at full resolution with no limits is refused before any buffer exists; the limits or a
  // downsample bring the same box back within the budget.
  const std::size_t huge = std::size_t{1} << 40;
  // The table above accepts 8192 x 8192, or 2^26 pixels, and one more column is refused. For the
  // huge box the product 2^80 doesn't fit in 64 bits and would wrap to 0, so it can't be judged by
  // a plain multiplication. Halving 21696 gives 10848 x 10848, still over.
  for (const auto& [w, h, d] : {std::tuple{std::size_t{8193}, std::size_t{8192}, 1.0}, std::tuple{huge, huge, 1.0},
                                std::tuple{std::size_t{21696}, std::size_t{21696}, 2.0}}) {
    EXPECT_EQ(error_of(native::output_size(w, h, d, {}, {})), "GOES native crop output is too large") << w;
  }
  EXPECT_TRUE(native::output_size(21696, 21696, 1.0, 4000, {}).has_value());
  // A third of 21696 is 7232, and 7232 x 7232 is about 52 million pixels, under the limit of about
  // 67 million.
  EXPECT_TRUE(native::output_size(21696, 21696, 3.0, {}, {}).has_value());
}

TEST(NativeGeometry, OutputAxesAndBrackets) {
  std::vector<double> axis;
  for (int i = 0; i < 30; ++i) axis.push_back(0.5 * i * i);  // uneven spacing shows interpolation
  const auto ten = native::output_scan_axis(axis, 10, 19, 10);
  ASSERT_EQ(ten.size(), 10u);
  // Indices 10 to 19 are both included, so ten outputs fall exactly on ten source cells and the
  // values must come through unchanged.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(ten[i], axis[10 + i]);
  const auto five = native::output_scan_axis(axis, 10, 19, 5);
  ASSERT_EQ(five.size(), 5u);
  // Each output is the centre of the two source cells it covers. For the first, halfway between
  // index 10 (50) and index 11 (60.5) is 55.25.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(five[i], 0.5 * (axis[10 + 2 * i] + axis[11 + 2 * i]));
  const auto one = native::output_scan_axis(axis, 10, 19, 1);
  ASSERT_EQ(one.size(), 1u);
  // A single output sits at the middle of the range, index 14.5, halfway between 98 and 112.5.
  EXPECT_DOUBLE_EQ(one[0], 0.5 * (axis[14] + axis[15]));
  EXPECT_TRUE(native::output_scan_axis(axis, 10, 19, 0).empty());

  const std::vector<double> up = {0.0, 1.0, 2.0, 4.0};
  const std::vector<double> down = {4.0, 2.0, 1.0, 0.0};
  struct Case {
    const std::vector<double>* axis;
    double value;
    std::optional<AxisBracket> want;
  };
  const std::vector<double> single = {5.0};
  // A value on an inner grid point opens the bracket that starts there, while the last value
  // closes the final bracket with a fraction of 1, so the upper index stays in range. In the
  // uneven axis 3.0 lies halfway between 2 and 4. Values off either end and NaN get no bracket,
  // and nothing is extrapolated.
  const Case cases[] = {
      {&up, 0.0, AxisBracket{0, 1, 0.0f}},  {&up, 4.0, AxisBracket{2, 3, 1.0f}},
      {&up, 3.0, AxisBracket{2, 3, 0.5f}},  {&up, 1.0, AxisBracket{1, 2, 0.0f}},
      {&up, -0.1, std::nullopt},            {&up, 4.1, std::nullopt},
      {&up, kNaNd, std::nullopt},           {&down, 4.0, AxisBracket{0, 1, 0.0f}},
      {&down, 0.0, AxisBracket{2, 3, 1.0f}}, {&down, 1.5, AxisBracket{1, 2, 0.5f}},
      {&down, 4.5, std::nullopt},           {&down, -0.5, std::nullopt},
      {&single, 5.0 + 1e-11, AxisBracket{0, 0, 0.0f}}, {&single, 5.0 + 1e-9, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(native::bracket_axis(*c.axis, c.value), c.want) << c.value;
  // An axis without points must give no bracket; there is no first or last value to compare with.
  EXPECT_FALSE(native::bracket_axis(std::vector<double>{}, 0.0));
}

// A sampler over a window of `values` (`width` columns) with the given brackets.
FieldSampler sampler(std::vector<float> values, std::size_t width, std::vector<std::optional<AxisBracket>> xs,
                     std::vector<std::optional<AxisBracket>> ys) {
  // The members are filled by position, and the width comes last here although it is the second
  // parameter.
  return FieldSampler{std::move(values), std::move(xs), std::move(ys), width};
}

// Both brackets point at the single cell with a fraction of 0, so sampling pixel (0, 0) gives the
// value itself.
FieldSampler constant(float v) {
  return sampler({v}, 1, {AxisBracket{0, 0, 0.0f}}, {AxisBracket{0, 0, 0.0f}});
}

TEST(NativeGeometry, SamplerFallsBackToAFiniteNeighbour) {
  const AxisBracket half{0, 1, 0.5f};
  struct Case {
    const char* what;
    std::vector<float> values;  // c00, c10, c01, c11
    float want;
  };
  // With four finite cells and both fractions at a half, the result is the mean (1 + 2 + 3 + 5) /
  // 4 = 2.75. Once a cell is masked no mean is taken: the first finite cell in the order c00, c10,
  // c01, c11 is used, so a masked c00 gives 2.
  const Case cases[] = {
      {"bilinear", {1.0f, 2.0f, 3.0f, 5.0f}, 2.75f},  {"c00 masked", {kNaN, 2.0f, 3.0f, 5.0f}, 2.0f},
      {"c00 c10 masked", {kNaN, kNaN, 3.0f, 5.0f}, 3.0f}, {"only c11", {kNaN, kNaN, kNaN, 5.0f}, 5.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(sampler(c.values, 2, {half}, {half}).sample(0, 0), c.want) << c.what;
  EXPECT_TRUE(std::isnan(sampler({kNaN, kNaN, kNaN, kNaN}, 2, {half}, {half}).sample(0, 0)));
  // No bracket, a pixel beyond the brackets, or indices beyond the values read as missing.
  const auto s = sampler({1.0f, 2.0f, 3.0f, 5.0f}, 2, {half, std::nullopt}, {half});
  EXPECT_TRUE(std::isnan(s.sample(1, 0)));
  EXPECT_TRUE(std::isnan(s.sample(2, 0)));
  EXPECT_TRUE(std::isnan(s.sample(0, 1)));
  // Row 3 times the largest possible width overflows the index, and this must read as missing and
  // not as some cell of the one-value window.
  const auto beyond = sampler({1.0f}, std::numeric_limits<std::size_t>::max(), {AxisBracket{0, 0, 0.0f}},
                              {AxisBracket{3, 3, 0.0f}});
  EXPECT_TRUE(std::isnan(beyond.sample(0, 0)));
}

TEST(NativeGeometry, ChannelSamplerReadsOnlyItsWindow) {
  const std::string path =
      (fs::path(CORVANE_TEST_DATA_DIR) / "satellite" /
       "OR_ABI-L2-CMIPC-M6C13_G18_s20230010001000_e20230010003000_c20230010003050.nc").string();
  const auto field = abi::read_goes_abi_field(path, "CMI");
  ASSERT_TRUE(field.has_value()) << field.error().message();
  const auto& scene = field->scene;
  // Frame axes on columns 1..2 and rows 3..4: the window is padded by two cells, cut at the grid's edge.
  const std::vector<double> out_x = {scene.x[1], scene.x[2]};
  const std::vector<double> out_y = {scene.y[3], scene.y[4]};
  const auto s = native::build_channel_sampler(path, 13, "goes_abi_band_13", out_x, out_y);
  ASSERT_TRUE(s.has_value()) << error_of(s);
  // Columns 1 and 2 padded by two would be -1 to 4, and cutting at the edge leaves 0 to 4. Rows 3
  // and 4 would become 1 to 6, cut to 1 to 5 on a grid of six rows.
  EXPECT_EQ(s->width, 5u);
  EXPECT_EQ(s->values.size(), 5u * 5u);  // rows 1..5
  for (std::size_t j = 0; j < 2; ++j) {
    for (std::size_t i = 0; i < 2; ++i) {
      // The full field is indexed by its own width, while the sampler counts from the output's
      // corner. Exact equality is right because no neighbouring cell is blended in.
      const float want = field->values[(3 + j) * scene.width + 1 + i];
      EXPECT_EQ(s->sample(i, j), want) << i << "," << j;
    }
  }
  // Neither value lies on the source axis: one is NaN and the other, a whole radian, is far off
  // the grid. The second check shows that one unusable axis is enough for the error.
  const std::vector<double> outside = {kNaNd, 1.0};
  EXPECT_EQ(error_of(native::build_channel_sampler(path, 13, "goes_abi_band_13", outside, out_y)),
            "output crop for goes_abi_band_13 falls outside C13 source grid");
  EXPECT_EQ(error_of(native::build_channel_sampler(path, 13, "goes_abi_band_13", out_x, std::vector<double>{kNaNd})),
            "output crop for goes_abi_band_13 falls outside C13 source grid");
}

TEST(NativeFrame, RendersTheDownloadedChannels) {
  corvane_test::TempDir tmp;
  const fs::path file = fs::path(CORVANE_TEST_DATA_DIR) / "satellite" /
                        "OR_ABI-L2-CMIPC-M6C13_G18_s20230010001000_e20230010003000_c20230010003050.nc";
  // The box around the scene as the forward (mesh) navigation places it, widened a little: the inverse
  // navigation must then find the whole 5 x 6 grid inside it.
  const auto scene = abi::read_goes_abi_scene(file.string());
  ASSERT_TRUE(scene.has_value()) << scene.error().message();
  const auto mesh = scene->lat_lon_mesh();
  const auto [lat_lo, lat_hi] = std::minmax_element(mesh.lat.begin(), mesh.lat.end());
  const auto [lon_lo, lon_hi] = std::minmax_element(mesh.lon.begin(), mesh.lon.end());
  native::GoesNativeSequenceRequest request;
  // The order is west, east, south, north.
  request.bounds = {*lon_lo - 0.02, *lon_hi + 0.02, *lat_lo - 0.02, *lat_hi + 0.02};
  request.domain_slug = "box";
  request.render_workers = 2;
  native::AbiScan scan;
  scan.scan_id = "G18_ABI-L2-CMIPC_20230101T000100Z";
  // The final flag marks the object as taken from the cache, and the frame's channel file has to
  // report it as a cache hit further down. The store key and the local path are separate, since
  // the report names the key.
  const std::map<std::uint8_t, native::DownloadedObject> downloaded = {
      {13, native::DownloadedObject{"ABI-L2-CMIPC/2023/001/00/c13.nc", "2023-01-01T00:03:10.000Z", 16302, file, true}}};
  const auto satellite = corvane_products::satellite::goes::GoesSatellite::parse("goes18");
  const auto frame = native::render_native_crop_frame(request, Product::band(13), satellite, "noaa-goes18", scan,
                                                      downloaded, tmp.path());
  ASSERT_TRUE(frame.has_value()) << error_of(frame);
  EXPECT_EQ(frame->kind, "abi_native_fixed_grid_band_crop");
  EXPECT_EQ(frame->band, std::optional<std::uint8_t>(13));
  EXPECT_EQ((std::pair{frame->width, frame->height}), (std::pair{5u, 6u}));
  EXPECT_EQ((std::pair{frame->source_crop_width_px, frame->source_crop_height_px}), (std::pair{std::size_t{5}, std::size_t{6}}));
  // The time in the name is taken from the scan's time, which was never set here and so is the
  // start of 1970. The scan_id, with its 2023 date, plays no part in the name.
  EXPECT_EQ(frame->png_path, tmp.path() / "goes_abi_band_13_19700101T000000Z.png");
  EXPECT_TRUE(fs::exists(frame->png_path));
  EXPECT_EQ(frame->source_keys, std::vector<std::string>{"ABI-L2-CMIPC/2023/001/00/c13.nc"});
  EXPECT_EQ(frame->channel_files.at(13).url, "https://noaa-goes18.s3.amazonaws.com/ABI-L2-CMIPC/2023/001/00/c13.nc");
  EXPECT_TRUE(frame->channel_files.at(13).cache_hit);
  EXPECT_EQ((std::pair{frame->download_ms, frame->render_ms}), (std::pair{std::uint64_t{0}, std::uint64_t{0}}));

  // The reference channel is needed first; then every channel of the product.
  EXPECT_EQ(error_of(native::render_native_crop_frame(request, Product::band(13), satellite, "noaa-goes18", scan, {},
                                                      tmp.path())),
            "missing downloaded C13");
  EXPECT_EQ(error_of(native::render_native_crop_frame(request, Product::of(Product::Kind::Sandwich), satellite,
                                                      "noaa-goes18", scan, downloaded, tmp.path())),
            "missing downloaded C03");
  // This box is on the side of the Earth the satellite can see but away from the scene's few
  // columns, so the failure is a missed axis and not an invisible box.
  request.bounds = {-80.0, -79.0, 33.0, 34.0};
  EXPECT_EQ(error_of(native::render_native_crop_frame(request, Product::band(13), satellite, "noaa-goes18", scan,
                                                      downloaded, tmp.path())),
            "requested longitude bounds miss GOES x scan axis");
}

TEST(NativeFrame, SourceWindowsAreHeldToABudgetBeforeAnyRead) {
  struct Case {
    std::vector<native::ChannelWindow> windows;
    bool fits;
  };
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // The budget is 8192 * 16384 = 2^27 cells, summed over all the windows. In the last case the
  // wrapped sum 2^26 + (2^64 - 1) would come out as 2^26 - 1 and seem to fit, so both the products
  // and the running sum have to be checked for overflow.
  const Case cases[] = {
      {{}, true},
      {{{0, 0, 8192, 16384}}, true},  // exactly the budget
      {{{0, 0, 8192, 8192}, {0, 0, 8192, 8192}}, true},
      {{{0, 0, 8192, 8192}, {0, 0, 8192, 8193}}, false},  // together one row past it
      {{{0, 0, kMax, 2}}, false},                          // the product overflows
      {{{0, 0, 8192, 8192}, {0, 0, kMax, 1}}, false},      // the sum overflows
  };
  for (const Case& c : cases) {
    const auto got = native::source_cells_within_budget(c.windows);
    EXPECT_EQ(error_of(got), c.fits ? "<ok>" : "GOES native crop source window is too large") << c.windows.size();
  }

  // A full-disk 0.5 km grid whose CMI chunks were never written: downsampled 200 times the frame is
  // small, but its source window is most of the disk. Refused before the channel is read.
  corvane_test::TempDir tmp;
  const fs::path file = fs::path(CORVANE_TEST_DATA_DIR) / "satellite" / "full_disk_c02" /
                        "OR_ABI-L2-CMIPF-M6C02_G16_s20230010000205_e20230010009513_c20230010009575.nc";
  native::GoesNativeSequenceRequest request;
  request.bounds = {-140.0, -10.0, -60.0, 60.0};
  // An axis of 21696 cells shrinks to about 108 pixels, so the limit on the output size can't
  // catch this request; only the limit on source cells does.
  request.downsample = 200.0;
  request.domain_slug = "disk";
  native::AbiScan scan;
  const std::map<std::uint8_t, native::DownloadedObject> downloaded = {
      {2, native::DownloadedObject{"ABI-L2-CMIPF/2023/001/00/c02.nc", "2023-01-01T00:10:00.000Z", 13576, file, true}}};
  const auto satellite = corvane_products::satellite::goes::GoesSatellite::parse("goes16");
  EXPECT_EQ(error_of(native::render_native_crop_frame(request, Product::band(2), satellite, "noaa-goes16", scan,
                                                      downloaded, tmp.path())),
            "GOES native crop source window is too large");
  // A refusal must leave no image or temporary file in the output folder.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // A box of a few degrees on the same grid is well inside the budget.
  request.bounds = {-100.0, -97.0, 35.0, 37.0};
  // The downsample stays at 200, so only the smaller box makes the difference.
  const auto small = native::render_native_crop_frame(request, Product::band(2), satellite, "noaa-goes16", scan,
                                                      downloaded, tmp.path());
  ASSERT_TRUE(small.has_value()) << error_of(small);
  EXPECT_LT(small->source_crop_width_px * small->source_crop_height_px, std::size_t{1} << 20);
}

RgbaPixel pixel(const Product& product, const native::NativeSamplers& samplers) {
  return native::native_pixel(product, samplers, 0, 0);
}

// Gives each listed channel a sampler of one constant cell. Channels not listed have no sampler at
// all, which is a different input from a sampler that holds NaN.
native::NativeSamplers constants(std::map<std::uint8_t, float> values) {
  native::NativeSamplers out;
  for (const auto& [channel, v] : values) out.emplace(channel, constant(v));
  return out;
}

TEST(NativeColouring, PixelTable) {
  using K = Product::Kind;
  const Product geocolor = Product::of(K::GeoColor);
  struct Case {
    const char* what;
    Product product;
    std::map<std::uint8_t, float> channels;
    RgbaPixel want;
  };
  // Missing input must give four zero bytes, so the pixel is transparent, while a valid black
  // pixel keeps an alpha of 255. In the infrared bands colder is brighter. Reflectance is clamped
  // to the range 0 to 1 before scaling, and 0.5 * 255 = 127.5 rounds to 128. The combo stays
  // transparent without C13 even though its other channels are present.
  const Case cases[] = {
      {"no samplers, composite", geocolor, {}, {0, 0, 0, 0}},
      {"no samplers, band", Product::band(13), {}, {0, 0, 0, 0}},
      {"band 13 at 188 K", Product::band(13), {{13, 188.0f}}, {255, 255, 255, 255}},
      {"band 13 at 328.5 K", Product::band(13), {{13, 328.5f}}, {4, 4, 4, 255}},
      {"band 13 at 195 K", Product::band(13), {{13, 195.0f}}, {237, 247, 255, 255}},
      {"band 13 missing", Product::band(13), {{13, kNaN}}, {0, 0, 0, 0}},
      {"band 7 uses the same ramp", Product::band(7), {{7, 195.0f}}, {237, 247, 255, 255}},
      {"band 2 above one", Product::band(2), {{2, 1.2f}}, {255, 255, 255, 255}},
      {"band 2 below zero", Product::band(2), {{2, -0.1f}}, {0, 0, 0, 255}},
      {"band 2 grey", Product::band(2), {{2, 0.5f}}, {128, 128, 128, 255}},
      {"fire at 30 C", Product::of(K::FireTemperature), {{5, 0.3f}, {6, 0.5f}, {7, 303.15f}}, {45, 128, 102, 255}},
      {"combo without C13", Product::of(K::DayNightCloudMicroCombo),
       {{2, 0.5f}, {5, 0.3f}, {7, 280.0f}, {15, 268.0f}}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(pixel(c.product, constants(c.channels)), c.want) << c.what;

  // Composites are the shared per-cell rule exactly: true colour (0.1, 0.2, 0.3) gives the batch's bytes,
  // and day/night without C02 its night terms.
  const auto same_as_rule = [](rgb::GoesAbiRgbRecipe recipe, const Product& product,
                               const std::map<std::uint8_t, float>& values) {
    // The cell is indexed by channel number. Filling it with NaN first makes unlisted channels
    // read as missing, matching the samplers that constants() leaves out.
    rgb::CellChannels cell;
    cell.fill(kNaN);
    for (const auto& [channel, v] : values) cell[channel] = v;
    const RgbaPixel want = rgb::rgb_pixel(recipe, cell);
    // Without this check two transparent pixels would agree and the comparison would prove nothing
    // about the colours.
    EXPECT_EQ(want.a, 255);
    EXPECT_EQ(pixel(product, constants(values)), want);
  };
  same_as_rule(rgb::GoesAbiRgbRecipe::GeoColor, geocolor, {{1, 0.1f}, {2, 0.2f}, {3, 0.3f}});
  same_as_rule(rgb::GoesAbiRgbRecipe::DayNightCloudMicroCombo, Product::of(K::DayNightCloudMicroCombo),
               {{5, 0.3f}, {7, 280.0f}, {13, 270.0f}, {15, 268.0f}});
  // Fixed bytes catch a change in the shared rule itself, which the comparison above would follow
  // without failing.
  EXPECT_EQ(pixel(geocolor, constants({{1, 0.1f}, {2, 0.2f}, {3, 0.3f}})), (RgbaPixel{123, 112, 90, 255}));
}

TEST(NativeColouring, FramesAcrossAMaskedCell) {
  using K = Product::Kind;
  // Three pixels in a row; channel 14 is masked on both cells around the middle pixel only.
  const AxisBracket row{0, 0, 0.0f};
  // Pixel 0 lies between cells 0 and 1, pixel 1 between 1 and 2, and pixel 2 between 2 and 3.
  const std::vector<std::optional<AxisBracket>> xs = {AxisBracket{0, 1, 0.5f}, AxisBracket{1, 2, 0.5f},
                                                      AxisBracket{2, 3, 0.5f}};
  native::NativeSamplers dust;
  for (const auto& [channel, v] : std::map<std::uint8_t, float>{{11, 270.0f}, {13, 280.0f}, {15, 278.0f}}) {
    dust.emplace(channel, sampler({v, v, v, v}, 4, xs, {row}));
  }
  // Pixels 0 and 2 each still have one finite neighbour and read 275. Both neighbours of pixel 1
  // are masked, so it has no value, and one missing channel makes the whole pixel transparent.
  dust.emplace(14, sampler({275.0f, kNaN, kNaN, 275.0f}, 4, xs, {row}));
  std::vector<std::uint8_t> buffer(3 * 4, 0);
  native::fill_native_pixels(Product::of(K::Dust), dust, 3, buffer);
  // Pixels are four bytes each, so the alphas are at 3, 7 and 11.
  EXPECT_EQ(buffer[3], 255);
  EXPECT_EQ(buffer[7], 0);
  EXPECT_EQ(buffer[11], 255);
  EXPECT_EQ((std::vector<std::uint8_t>(buffer.begin() + 4, buffer.begin() + 8)), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // A GLM FED GeoColor frame is the GeoColor frame, pixel for pixel.
  native::NativeSamplers colour;
  colour.emplace(1, sampler({0.1f, 0.2f, 0.3f, 0.4f}, 4, xs, {row}));
  // The masked cell doesn't blank any pixel here: pixel 0 falls back to 0.4 and pixel 1 to 0.2.
  colour.emplace(2, sampler({0.4f, kNaN, 0.2f, 0.1f}, 4, xs, {row}));
  colour.emplace(3, sampler({0.3f, 0.3f, 0.6f, 0.9f}, 4, xs, {row}));
  std::vector<std::uint8_t> plain(12, 0), glm(12, 0);
  native::fill_native_pixels(Product::of(K::GeoColor), colour, 3, plain);
  native::fill_native_pixels(Product::of(K::GlmFedGeoColor), colour, 3, glm);
  EXPECT_EQ(plain, glm);
  // Shows that the two equal buffers were really drawn and are not both still zero.
  EXPECT_EQ(plain[3], 255);
}

TEST(NativeSequenceRun, ChecksInOrderBeforeTouchingTheDisk) {
  corvane_test::TempDir tmp;
  // A fresh request for each case, so that one case's change can't leak into the next.
  const auto base = [&] {
    native::GoesNativeSequenceRequest r;
    r.bounds = {-104.0, -98.0, 38.0, 42.0};
    r.cache_dir = tmp / "cache";
    r.out_dir = tmp / "out";
    return r;
  };
  struct Case {
    const char* what;
    std::function<void(native::GoesNativeSequenceRequest&)> change;
    const char* error;
  };
  // Several cases break a second setting that is checked later, so the message also proves the
  // order: bounds, then downsample, then sector, then product, then satellite. The look-back limit
  // likewise comes before the product. The sector is trimmed but keeps its case in the message,
  // and a blank sector passes its check, which is why the last case gets as far as the satellite.
  const Case cases[] = {
      {"NaN bound (and a bad downsample)", [](auto& r) { r.bounds[0] = kNaNd; r.downsample = 0.5; },
       "GOES native sequence bounds must be finite"},
      {"south above north", [](auto& r) { r.bounds[2] = 40.0; r.bounds[3] = 30.0; r.sector = "west"; },
       "GOES native sequence latitude bounds are invalid"},
      {"south equals north", [](auto& r) { r.bounds[2] = 30.0; r.bounds[3] = 30.0; },
       "GOES native sequence latitude bounds are invalid"},
      {"north beyond the pole", [](auto& r) { r.bounds[3] = 90.5; }, "GOES native sequence latitude bounds are invalid"},
      {"downsample below one", [](auto& r) { r.downsample = 0.5; r.sector = "west"; },
       "--downsample must be finite and >= 1"},
      {"downsample infinite", [](auto& r) { r.downsample = std::numeric_limits<double>::infinity(); },
       "--downsample must be finite and >= 1"},
      {"scan look-back", [](auto& r) { r.scan_lookback_hours = 4294967295u; r.product = "nope"; },
       "scan_lookback_hours must be at most 168, got 4294967295"},
      {"retries", [](auto& r) { r.discovery_retries = 4294967295u; }, "discovery_retries must be at most 20, got 4294967295"},
      {"retry sleep", [](auto& r) { r.retry_sleep_ms = 60'001; }, "retry_sleep_ms must be at most 60000, got 60001"},
      {"unknown sector", [](auto& r) { r.sector = " West "; r.product = "nope"; },
       "unsupported GOES ABI sector 'West', expected conus, full_disk, meso1, or meso2"},
      {"unknown product", [](auto& r) { r.product = "nope"; r.satellite = "G20"; },
       "unknown GOES satellite product: nope"},
      {"unknown satellite", [](auto& r) { r.satellite = "G20"; r.sector = "  "; }, "unsupported GOES satellite: G20"},
  };
  for (const auto& c : cases) {
    auto request = base();
    c.change(request);
    EXPECT_EQ(error_of(native::run_goes_native_sequence(request)), c.error) << c.what;
    // The folders are looked for after every refusal, so a check moved behind the creation of a
    // folder would fail here.
    EXPECT_FALSE(fs::exists(tmp / "out")) << c.what;
    EXPECT_FALSE(fs::exists(tmp / "cache")) << c.what;
  }
  struct Sector {
    const char* text;
    const char* want;
  };
  // Sector names are matched without regard to case or outer spaces, and a space, hyphen or
  // underscore may separate the words. Plain "meso" gives the product without a sector number.
  for (const auto& s : {Sector{" Full Disk ", "ABI-L2-CMIPF"}, Sector{"MESO-1", "ABI-L2-CMIPM1"},
                        Sector{"meso", "ABI-L2-CMIPM"}, Sector{"Conus", "ABI-L2-CMIPC"},
                        Sector{"mesoscale_2", "ABI-L2-CMIPM2"}, Sector{"continental united states", "ABI-L2-CMIPC"}}) {
    const auto got = native::abi_product_for_sector(s.text);
    // A refused name puts its error text into the comparison, so the failure shows the reason.
    EXPECT_EQ(got ? *got : got.error().message, s.want) << s.text;
  }
}

// The PNG frames under a folder by their path below it, with their bytes, and how many other files
// (reports, temporaries) lie there.
std::pair<std::map<std::string, std::string>, std::vector<std::string>> frames_below(const fs::path& folder) {
  std::map<std::string, std::string> pngs;
  std::vector<std::string> others;
  // A run stopped early may not have made its folder yet; that counts as no frames and no other
  // files.
  if (!fs::exists(folder)) return {pngs, others};
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const std::string name = fs::relative(e.path(), folder).string();
    // A name with a leading dot goes to the other files even if it ends in .png, so a half-written
    // hidden image can't pass for a frame.
    if (e.path().extension() == ".png" && e.path().filename().string().front() != '.')
      pngs[name] = corvane_test::read_file(e.path());
    else
      others.push_back(name);
  }
  return {pngs, others};
}

// Two scans of the real mesoscale file from the loopback store, stopped after ever more asks: the
// run ends with the interrupted error, the frames it wrote are whole and the same as an uninterrupted
// run's, no report claims the sequence and nothing else is left in the output or the cache; the
// same call again writes every frame the same.
TEST(NativeSequenceRun, AStoppedRunLeavesOnlyWholeFrames) {
  corvane_test::TempDir tmp;
  const fs::path real = corvane_test::test_data(
      "satellite/abi/OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc");
  const fs::path hour = tmp / "store" / "noaa-goes16/ABI-L2-CMIPM/2017/193/18";
  fs::create_directories(hour);
  // The stamp is hour, minute, second and tenths, so the two copies start at 18:11:26.8 and
  // 18:16:26.8. Their contents are the same, and only the start time in the name makes them
  // separate scans.
  for (const char* start : {"1811268", "1816268"}) {
    std::string name = real.filename().string();
    name.replace(name.find("1811268"), 7, start);
    fs::copy_file(real, hour / name);
  }
  // The run builds its usual bucket addresses, and the rewrite below sends that prefix to the
  // local server, so the normal download path is exercised without the network.
  corvane_test::LoopbackServer server(tmp / "store");
  corvane_test::ScopedEnv rewrite("CORVANE_URL_REWRITE",
                                  "https://noaa-goes16.s3.amazonaws.com/=" + server.base() + "/noaa-goes16/");
  using namespace std::chrono;
  // The cache is shared by all the runs while each has its own output folder. The window from
  // 18:00 to 18:59 holds both scans; 12 July 2017 is day 193, as in the store path. No sleep
  // between retries keeps the test quick.
  const auto request = [&](const fs::path& out) {
    native::GoesNativeSequenceRequest r;
    r.satellite = "goes16";
    r.abi_product = "ABI-L2-CMIPM1";
    r.product = "band_1";
    r.bounds = {-104.0, -98.0, 38.0, 42.0};
    r.start_time_utc = sys_days(year{2017} / 7 / 12) + hours(18);
    r.end_time_utc = sys_days(year{2017} / 7 / 12) + hours(18) + minutes(59);
    r.retry_sleep_ms = 0;
    r.cache_dir = tmp / "cache";
    r.out_dir = out;
    return r;
  };
  // One worker: the frames' asks are all made on the calling thread.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  std::size_t asks = 0;
  {
    // A limit of 0 never stops the run and only counts how often it asks, which sets the range of
    // stopping points below.
    corvane_test::StopAfter counting(0);
    auto whole = native::run_goes_native_sequence(request(tmp / "whole"));
    ASSERT_TRUE(whole) << whole.error().message;
    ASSERT_EQ(whole->frames.size(), 2u);
    asks = counting.asks();
  }
  // The uninterrupted output is the standard for every later comparison: two frames and one other
  // file.
  const auto [whole, whole_others] = frames_below(tmp / "whole");
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_EQ(whole_others.size(), 1u);  // the report
  ASSERT_GE(asks, 4u);
  // Tries every early stopping point and then takes growing steps (1, 2, 3, 4, 6, 8, 11, 14 and so
  // on), which keeps the number of runs small when there are many asks.
  for (std::size_t n = 1; n <= asks; n += 1 + n / 4) {
    const fs::path out = tmp / ("stopped" + std::to_string(n));
    bool stopped = false;
    {
      // The stop lives only inside this block. It has to be gone before the second run below,
      // which must finish.
      corvane_test::StopAfter stop(n);
      auto run = native::run_goes_native_sequence(request(out));
      // A download wave asks as it waits, so a run may ask a little less often than the first.
      stopped = !run;
      if (stopped) {
        EXPECT_EQ(run.error().message, corvane_core::kInterruptedReason) << n;
      }
    }
    const auto [frames, others] = frames_below(out);
    // A stopped run may have written none, some or all of the frames, so each one found is
    // compared and none is required.
    for (const auto& [name, bytes] : frames) {
      ASSERT_TRUE(whole.contains(name)) << n << " " << name;
      EXPECT_EQ(bytes, whole.at(name)) << n << " " << name;
    }
    // A run that finished before its stop has written its report, so other files are ruled out
    // only for stopped runs.
    if (stopped) {
      EXPECT_TRUE(others.empty()) << n << " " << (others.empty() ? "" : others.front());
    }
    // The second run goes to the same folder on purpose, over whatever the stopped run left there.
    ASSERT_TRUE(native::run_goes_native_sequence(request(out))) << n;
    // Only the images are compared; the other files, such as the report, are left out.
    EXPECT_EQ(frames_below(out).first, whole) << n;
  }
  for (const auto& e : fs::recursive_directory_iterator(tmp / "cache"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(NativeSequenceRun, FolderNamesAndRunSlug) {
  // Each character outside letters, digits, hyphen and underscore becomes one underscore, so " / "
  // gives three, and a letter of two UTF-8 bytes gives only one. Underscores at the ends are then
  // trimmed, and a name with nothing left becomes "domain".
  const std::pair<const char*, const char*> names[] = {
      {"Pacific SW / Coast", "Pacific_SW___Coast"}, {"--", "--"}, {"__", "domain"}, {"", "domain"},
      {"Z\xC3\xBCrich", "Z_rich"}, {"_a\xE2\x82\xAC_", "a"}, {"north-east_1", "north-east_1"}};
  for (const auto& [text, want] : names) EXPECT_EQ(native::sanitize_component(text), want) << text;

  using namespace std::chrono;
  const auto at = [](int h, int m, int s, int ms) {
    return corvane_products::satellite::goes::UtcTime(sys_days(year{2025} / 5 / 2) + hours(h) + minutes(m) +
                                                      seconds(s) + milliseconds(ms));
  };
  std::vector<native::AbiScan> scans(1);
  // Fractions of a second are cut off and not rounded: 17.1 and, further down, 17.9 both give 17.
  scans[0].scan_time = at(12, 1, 17, 100);
  EXPECT_EQ(native::sequence_run_slug(scans), "20250502T120117Z");
  // The slug joins the first and last scans. The middle one keeps its unset time, which must not
  // show.
  scans.resize(3);
  scans[2].scan_time = at(13, 1, 17, 900);
  EXPECT_EQ(native::sequence_run_slug(scans), "20250502T120117Z_to_20250502T130117Z");
}

TEST(NativeSequenceRun, ReportDocumentShape) {
  native::GoesNativeSequenceReport report;
  // NaN can't be written as a JSON number, so the third bound has to come out as null.
  report.bounds = {170.0, -170.0, kNaNd, 50.0};
  report.max_height = 300;
  report.report_path = "out/r.json";
  native::GoesNativeSequenceFrame frame;
  frame.band = 13;
  // Channel 13 is added before 2, yet 2 must come first in the document. That is order by number;
  // order by text would put "13" before "2".
  frame.channel_files[13].key = "k13";
  frame.channel_files[2].key = "k2";
  report.frames.push_back(frame);
  const auto doc = native::native_sequence_report_json(report);
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  for (const auto& item : doc->items()) keys.push_back(item.key());
  // The order of the keys is part of the check, so the document must keep the order in which they
  // were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "generated_at_utc", "satellite", "source_bucket", "abi_product",
                                            "product", "domain", "domain_label", "bounds", "downsample", "max_width",
                                            "max_height", "scan_count", "frames", "report_path", "timing"}));
  // A limit that was not set is written as null, so the key is present either way.
  EXPECT_TRUE((*doc)["max_width"].is_null());
  EXPECT_EQ((*doc)["max_height"].get<int>(), 300);
  EXPECT_TRUE((*doc)["bounds"][2].is_null());
  const auto& f = (*doc)["frames"][0];
  EXPECT_EQ(f.size(), 19u);
  EXPECT_EQ(f["band"].get<int>(), 13);
  EXPECT_EQ(f["channel_files"].begin().key(), "2");
  report.frames.clear();
  // The byte FF can't occur in UTF-8 text. Such a path must come back as an error and not as a
  // damaged document or an exception.
  report.report_path = fs::path("bad\xFF.json");
  EXPECT_EQ(native::native_sequence_report_json(report).error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
