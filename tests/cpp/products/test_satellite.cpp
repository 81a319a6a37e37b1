/*
 * Checks the GOES satellite helpers against fixed expected values: file names and timestamps,
 * satellite and product spellings, grid navigation, sector and shape rules, flash filtering by a
 * box, and scan copying. Many tests walk a table of cases and stream the input into the failure
 * text, so a broken row names itself. The geometry tests build their scenes through one helper,
 * turn them into a latitude and longitude mesh, and compare that with known numbers, with a second
 * formula, or with a second run on another instruction set.
 */
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "products/goes/abi.hpp"
#include "products/goes/goes.hpp"
#include "products/goes/product.hpp"
#include "products/goes/scan.hpp"
#include "corvane_test/instruction_set.hpp"

namespace {

namespace goes = corvane_products::satellite::goes;
namespace abi = corvane_products::satellite::abi;
namespace batch = corvane_products::satellite::batch;
using goes::GoesSatellite;

std::string utc(goes::UtcTime t) {
  // Flooring, unlike a cast, rounds towards the past, so the remainder below stays between 0 and
  // 999 ms even for a time before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", secs, ms);
}

TEST(Goes, Satellites) {
  using K = GoesSatellite::Kind;
  EXPECT_EQ(GoesSatellite::parse("  goes-18 ").kind(), K::G18);
  EXPECT_EQ(GoesSatellite::parse("g18").kind(), K::G18);
  EXPECT_EQ(GoesSatellite::parse("GOES16").as_str(), "G16");
  // An inner blank is not removed the way outer blanks are, so this text matches no known
  // satellite and is kept as it stands under Other.
  EXPECT_EQ(GoesSatellite::parse("GOES 18").kind(), K::Other);
  EXPECT_EQ(GoesSatellite::parse("GOES 18").as_str(), "GOES 18");
  EXPECT_EQ(GoesSatellite::parse("").as_str(), "");
}

TEST(Goes, RealFileNames) {
  // The names of the real ABI and GLM files of the test data.
  struct Case {
    const char* name;
    const char* product;
    // Both stay empty for GLM names, whose product part carries no mode or channel.
    std::optional<int> mode, channel;
    const char* satellite;
    const char* start;
    const char* end;
  };
  // A timestamp is a letter, four digits of year, three of day of year, two each of hour, minute
  // and second, and one of tenths. In s20171931811268 day 193 of 2017 is 12 July (181 days end
  // with June), the clock is 18:11:26 and the last 8 gives .800. The rows also cover a leap year's
  // day 366 with an end in the next year, a leading folder, and a trailing "_extra" with no file
  // extension.
  const Case cases[] = {
      {"OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc", "ABI-L2-CMIPM1", 3, 1,
       "G16", "2017-07-12 18:11:26.800", "2017-07-12 18:11:32.600"},
      {"OR_ABI-L2-CMIPM2-M3C01_G16_s20172661340312_e20172661340369_c20172661340426.nc", "ABI-L2-CMIPM2", 3, 1,
       "G16", "2017-09-23 13:40:31.200", "2017-09-23 13:40:36.900"},
      {"OR_GLM-L2-LCFA_G16_s20203662359400_e20210010000004_c20210010000030.nc",
       "GLM-L2-LCFA",
       {},
       {},
       "G16",
       "2020-12-31 23:59:40.000",
       "2021-01-01 00:00:00.400"},
      {"OR_GLM-L2-LCFA_G18_s20230261900000_e20230261900200_c20230261900213.nc",
       "GLM-L2-LCFA",
       {},
       {},
       "G18",
       "2023-01-26 19:00:00.000",
       "2023-01-26 19:00:20.000"},
      {"/data/abi/OR_ABI-L2-CMIPM1-M6C02_G16_s20250011200000_e20250011200100_c20250011200150.nc",
       "ABI-L2-CMIPM1", 6, 2, "G16", "2025-01-01 12:00:00.000", "2025-01-01 12:00:10.000"},
      {"OR_ABI-L2-CMIPC-M6C13_G18_s20241231200171_e20241231202544_c20241231203021_extra", "ABI-L2-CMIPC", 6,
       13, "G18", "2024-05-02 12:00:17.100", "2024-05-02 12:02:54.400"},
  };
  for (const auto& c : cases) {
    auto f = goes::parse_goes_abi_filename(c.name);
    // The assertion leaves the test on failure, because the lines below dereference f. The error
    // is read in the failure message alone, when there is one.
    ASSERT_TRUE(f) << c.name << " " << f.error().message();
    EXPECT_EQ(f->product, c.product) << c.name;
    // Rebuilt as an optional int so that both sides have the same type, with an absent mode
    // staying absent instead of turning into 0.
    EXPECT_EQ(f->mode ? std::optional<int>(*f->mode) : std::nullopt, c.mode) << c.name;
    EXPECT_EQ(f->channel ? std::optional<int>(*f->channel) : std::nullopt, c.channel) << c.name;
    EXPECT_EQ(f->satellite.as_str(), c.satellite);
    EXPECT_EQ(utc(f->start), c.start) << c.name;
    EXPECT_EQ(utc(f->end), c.end) << c.name;
  }
}

TEST(Goes, NameAndTimestampErrors) {
  // Parts are missed in the order prefix, product, satellite, start, end, created, and the message
  // quotes the name without its folder or ".nc". "OR_" has an empty product, which counts as
  // present, so the satellite is what is missing. 2023 has no day 366, and hour 24 is refused. The
  // two bytes of \xc3\xa9 get past the length check and fail as a component; that literal is split
  // because a hex escape would otherwise swallow the digits after it.
  const std::pair<std::string, std::string> cases[] = {
      {"OR_ABI-L2-CMIPC-M6C13_G18_s20241231200171",
       "GOES filename missing end time: OR_ABI-L2-CMIPC-M6C13_G18_s20241231200171"},
      {"OR2_ABI_G18_s1_e1_c1.nc", "GOES filename missing OR product prefix: OR2_ABI_G18_s1_e1_c1"},
      {"or_ABI_G18_s1_e1_c1", "GOES filename missing OR product prefix: or_ABI_G18_s1_e1_c1"},
      {"OR", "GOES filename missing product id: OR"},
      {"OR_", "GOES filename missing satellite id: OR_"},
      {"OR_X_G16", "GOES filename missing start time: OR_X_G16"},
      {"OR_X_G16_s20241231200171_e20241231200171",
       "GOES filename missing created time: OR_X_G16_s20241231200171_e20241231200171"},
      {"", "GOES filename is not valid UTF-8"},
      {"/data/..", "GOES filename is not valid UTF-8"},
      {"OR_\xff_G16_s1_e1_c1", "GOES filename is not valid UTF-8"},
      {"OR_X_G16_s20233661200000_e20241231200171_c20241231200171",
       "invalid GOES day-of-year timestamp: s20233661200000"},
      {"OR_X_G16_s20241232400000_e20241231200171_c20241231200171",
       "invalid GOES timestamp clock: s20241232400000"},
      {"OR_X_G16_s2024123120017_e20241231200171_c20241231200171", "GOES timestamp too short: s2024123120017"},
      {"OR_X_G16_x20241231200171_e20241231200171_c20241231200171",
       "GOES timestamp missing prefix: x20241231200171"},
      {"OR_X_G16_s2024123120017x_e20241231200171_c20241231200171",
       "invalid GOES timestamp component in s2024123120017x"},
      {"OR_X_G16_s20241231200171_e2024123\xc3\xa9"
       "200171_c20241231200171",
       "invalid GOES timestamp component in e2024123\xc3\xa9"
       "200171"},
  };
  for (const auto& [name, message] : cases) {
    auto f = goes::parse_goes_abi_filename(name);
    ASSERT_FALSE(f) << name;
    // The whole message is compared, so rewording an error or changing which check runs first
    // breaks these rows.
    EXPECT_EQ(f.error().message(), message) << name;
  }
  // The debug form quotes the message and escapes the quotation marks inside it.
  EXPECT_EQ(goes::GoesParseError("a \"b\"").debug(), "GoesParseError(\"a \\\"b\\\"\")");
  // Day 366 is valid here since 2024 is a leap year; the same day in 2023 is an error in the table
  // above.
  EXPECT_EQ(utc(*goes::parse_goes_timestamp("s20243661200000")), "2024-12-31 12:00:00.000");
  // Characters after the fourteen digits are ignored, and the prefix may be "e" as well as "s".
  EXPECT_EQ(utc(*goes::parse_goes_timestamp("e20241231200171extra")), "2024-05-02 12:00:17.100");
}

TEST(Goes, ProductModeChannel) {
  struct Case {
    const char* id;
    const char* product;
    std::optional<int> mode, channel;
  };
  // A last part that starts with M is cut from the product even if no number follows it, as in
  // "-M". One that starts with another letter stays in the product, so "X6C13" yields neither mode
  // nor channel. C999 loses the channel but keeps mode 6, and a plus sign before a number is
  // accepted.
  const Case cases[] = {{"ABI-L2-CMIPF-M6", "ABI-L2-CMIPF", 6, {}},
                        {"ABI-L2-CMIPC-M6C999", "ABI-L2-CMIPC", 6, {}},
                        {"ABI-L2-CMIPC-X6C13", "ABI-L2-CMIPC-X6C13", {}, {}},
                        {"ABI-L2-CMIPC-M", "ABI-L2-CMIPC", {}, {}},
                        {"ABI-L2-CMIPC-M+6C+13", "ABI-L2-CMIPC", 6, 13}};
  for (const auto& c : cases) {
    const auto r = goes::parse_product_mode_channel(c.id);
    EXPECT_EQ(r.product, c.product) << c.id;
    EXPECT_EQ(r.mode ? std::optional<int>(*r.mode) : std::nullopt, c.mode) << c.id;
    EXPECT_EQ(r.channel ? std::optional<int>(*r.channel) : std::nullopt, c.channel) << c.id;
  }
}

TEST(Goes, Buckets) {
  // Blanks, case and dashes do not matter, and the short, long and bucket spellings of one
  // satellite all lead to the same bucket.
  for (const auto& [text, bucket] :
       {std::pair{" g-18 ", "noaa-goes18"}, std::pair{"GOES-18", "noaa-goes18"},
        std::pair{"GOES-19", "noaa-goes19"}, std::pair{"g19", "noaa-goes19"},
        std::pair{"noaa-goes16", "noaa-goes16"}, std::pair{"NOAAGOES17", "noaa-goes17"}}) {
    auto b = goes::goes_bucket_for_satellite(text);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(*b, bucket);
  }
  // Unsupported texts, including family-prefixed ones that would not be a bucket name: they become a
  // host and a path, so only a-z, 0-9 and "." up to 63 characters pass.
  for (const char* text : {"G20", "noaagoes18/../x", "noaagoes18?x=1", "noaagoes18 x",
                           "noaagoes1800000000000000000000000000000000000000000000000000000000000"}) {
    auto b = goes::goes_bucket_for_satellite(text);
    ASSERT_FALSE(b) << text;
    // The message repeats the text as the caller gave it, not a normalized form.
    EXPECT_EQ(b.error().message(), std::string("unsupported GOES satellite: ") + text);
  }
}

TEST(SatelliteProducts, ParseSlugTitleChannels) {
  using P = batch::GoesSatelliteProduct;
  // The band number is read as a number, so a leading zero or plus sign changes nothing: "013" and
  // "+13" are both band 13.
  for (const char* text : {"c13", "C13", "band13", "band_13", "band-13", "ABI band 13", "abi_band_13",
                           "goes_abi_band_13", "goes_abi_band_013", "band_+13"}) {
    auto p = P::parse(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(*p, P::band(13)) << text;
  }
  EXPECT_EQ(P::band(13).slug(), "goes_abi_band_13");
  EXPECT_EQ(P::band(13).title(), "Band 13");
  // The slug pads the number to two digits, which the title does not do.
  EXPECT_EQ(P::band(7).slug(), "goes_abi_band_07");
  EXPECT_EQ(P::band(7).title(), "Band 7");
  for (const char* text : {" GeoColor ", "natural-color", "Natural Color"}) {
    EXPECT_EQ(P::parse(text)->slug(), "goes_geocolor") << text;
  }
  EXPECT_EQ(P::parse("goes_day_cloud_phase_rgb")->kind(), P::Kind::DayNightCloudMicroCombo);
  EXPECT_EQ(P::parse("Day Cloud Phase")->kind(), P::Kind::DayNightCloudMicroCombo);
  EXPECT_EQ(P::of(P::Kind::GlmFedGeoColor).title(), "GLM FED3+GeoColor");
  // Channels are compared as an ordered list, so they must come back in ascending order.
  EXPECT_EQ(P::of(P::Kind::Sandwich).required_channels(), (std::vector<std::uint8_t>{3, 13}));
  EXPECT_EQ(P::of(P::Kind::DayNightCloudMicroCombo).required_channels(),
            (std::vector<std::uint8_t>{2, 5, 7, 13, 15}));
  // Bands run from 1 to 16, so 0 and 17 are the nearest misses. The other rows have no digits, a
  // negative number, or one far out of range.
  for (const char* text :
       {"band", "band_", "c", "band_0", "band_17", "c300", "band_-1", "band_x", "", "band_+"}) {
    EXPECT_FALSE(P::parse(text)) << text;
  }
  // Parsing ignores outer blanks but the message keeps them, hence the two spaces after the colon
  // and the one at the end.
  EXPECT_EQ(P::parse(" Band_17 ").error().message, "unknown GOES satellite product:  Band_17 ");
}

// Builds a scene from scan angles in radians, with heights and axes in metres and the origin in
// degrees. Width and height are taken from the axis lengths after the moves, so they agree with
// the stored vectors. The sweep axis keeps its default, which callers override when they need y.
abi::GoesAbiScene pug_scene(std::vector<double> x, std::vector<double> y, double lambda0 = -75.0) {
  abi::GoesAbiScene s;
  s.x = std::move(x);
  s.y = std::move(y);
  s.width = s.x.size();
  s.height = s.y.size();
  s.perspective_point_height = 35786023.0;
  s.semi_major_axis = 6378137.0;
  s.semi_minor_axis = 6356752.31414;
  s.longitude_of_projection_origin = lambda0;
  return s;
}

TEST(AbiGeometry, PublishedNavigationExample) {
  // The GOES-R product user guide's worked example.
  const auto mesh = pug_scene({-0.024052, 0.0, 0.2}, {0.095340, 0.0}).lat_lon_mesh();
  EXPECT_NEAR(mesh.lat[0], 33.846162, 1e-5);
  EXPECT_NEAR(mesh.lon[0], -84.690932, 1e-5);
  EXPECT_EQ(mesh.lat[4], 0.0f);  // the sub-satellite point
  EXPECT_NEAR(mesh.lon[4], -75.0, 1e-9);
  EXPECT_TRUE(std::isnan(mesh.lat[2]) && std::isnan(mesh.lon[2]));  // beyond the limb
  // Sweep y exchanges the roles of the two angles: a y-sweep scene with its axes swapped is the
  // x-sweep scene.
  auto swept = pug_scene({0.095340}, {-0.024052});
  swept.sweep_angle_axis = abi::SweepAngleAxis::Y;
  const auto ys = swept.lat_lon_mesh();
  EXPECT_EQ(ys.lat[0], mesh.lat[0]);
  EXPECT_EQ(ys.lon[0], mesh.lon[0]);
  // The same angles without the y setting must land over a degree away; otherwise the two
  // equalities above could hold with the sweep axis ignored.
  const auto unswapped = pug_scene({0.095340}, {-0.024052}).lat_lon_mesh();
  EXPECT_GT(std::fabs(unswapped.lat[0] - mesh.lat[0]), 1.0f);
}

TEST(AbiGeometry, GuardsAndWrapping) {
  auto flat = pug_scene({0.0, 0.01}, {0.0});
  // An ellipsoid without a polar axis has no usable geometry, so the mesh is expected to be NaN in
  // each cell instead of holding plausible numbers.
  flat.semi_minor_axis = 0.0;
  for (float v : flat.lat_lon_mesh().lat) EXPECT_TRUE(std::isnan(v));
  auto nan = pug_scene({0.0}, {0.0});
  nan.perspective_point_height = std::nan("");
  EXPECT_TRUE(std::isnan(nan.lat_lon_mesh().lon[0]));
  // Far west of a -137.2 origin: longitudes past -180 come back from the east.
  const auto west = pug_scene({-0.14}, {0.0}, -137.2).lat_lon_mesh();
  EXPECT_GT(west.lon[0], 100.0f);
  EXPECT_LE(west.lon[0], 180.0f);
  // Results lie above -180 and up to 180 inclusive, so the antimeridian has one spelling: -180
  // turns into 180.
  EXPECT_EQ(abi::wrap_longitude(-181.0), 179.0);
  EXPECT_EQ(abi::wrap_longitude(-180.0), 180.0);
  EXPECT_EQ(abi::wrap_longitude(180.0), 180.0);
  // The reduction is the remainder rule itself, at the edges of its shortcuts and beyond them.
  const auto by_fmod = [](double lon) {
    double l = std::fmod(lon + 180.0, 360.0);
    // fmod keeps the sign of its first argument. For -541 the sum is -361 and the remainder -1;
    // adding 360 gives 359, and taking off 180 gives 179.
    if (l < 0.0) l += 360.0;
    l -= 180.0;
    return l == -180.0 ? 180.0 : l;
  };
  // Holds the doubles right beside 180 and -180, whole and half turns, and huge values. The tiny
  // 1e-300 vanishes when 180 is added, so the rule gives 0 and a shortcut that returned the input
  // unchanged would fail the exact comparison.
  const double lons[] = {-0.0,
                         0.0,
                         179.99999999999997,
                         -179.99999999999997,
                         180.00000000000003,
                         -180.00000000000003,
                         359.0,
                         -359.0,
                         360.0,
                         -360.0,
                         539.9999999,
                         -539.9999999,
                         540.0,
                         -540.0,
                         541.0,
                         -541.0,
                         899.5,
                         -899.5,
                         1e6 + 0.25,
                         -1e6 - 0.25,
                         1e300,
                         -1e300,
                         -84.690932,
                         1e-300,
                         -1e-300};
  for (const double lon : lons) {
    EXPECT_EQ(abi::wrap_longitude(lon), by_fmod(lon)) << lon;
  }
  EXPECT_TRUE(std::isnan(abi::wrap_longitude(std::nan(""))));
  EXPECT_TRUE(std::isnan(abi::wrap_longitude(std::numeric_limits<double>::infinity())));
}

// The arc tangents of a row run four at a time where the processor has AVX2 and FMA, two at a time
// otherwise: the doubles differ by a few units in the last place, the 32-bit latitudes and longitudes
// of the mesh do not. A full disk at 8 km (every angle the scan covers, limb and space included), a
// mesoscale sector and a y-sweep scene.
TEST(AbiGeometry, MeshIsThePortableMeshOnEveryInstructionSet) {
  const auto axis = [](double first, double step, std::size_t n) {
    std::vector<double> v(n);
    // Each angle is computed from its index rather than by repeated adding, so rounding does not
    // build up along the axis.
    for (std::size_t i = 0; i < n; ++i) v[i] = first + step * double(i);
    return v;
  };
  std::vector<abi::GoesAbiScene> scenes;
  scenes.push_back(pug_scene(axis(-0.151844, 0.000224, 1357), axis(0.151844, -0.000224, 1357)));
  scenes.push_back(pug_scene(axis(-0.101332, 0.000028, 1001), axis(0.128212, -0.000028, 1001), -137.2));
  scenes.push_back(pug_scene(axis(-0.05, 0.0001, 203), axis(0.09, -0.0001, 101)));
  scenes.back().sweep_angle_axis = abi::SweepAngleAxis::Y;
  std::vector<abi::LatLonMesh> portable;
  {
    // Lives for this block alone, so the portable setting covers these meshes and not the ones
    // computed further down.
    const corvane_test::ScopedInstructionSet narrow(corvane_core::InstructionSet::Portable);
    for (const auto& scene : scenes) portable.push_back(scene.lat_lon_mesh());
  }
  // Without those kernels the second run would repeat the first and prove nothing, so the test
  // reports a skip instead of a pass.
  if (!corvane_test::avx2_kernels_run()) GTEST_SKIP() << "missing system feature: AVX2";
  const auto bits = [](const std::vector<float>& v) {
    std::vector<std::uint32_t> out(v.size());
    // Compares bit patterns because cells off the Earth are NaN, and NaN never equals itself as a
    // float.
    std::transform(v.begin(), v.end(), out.begin(), [](float f) { return std::bit_cast<std::uint32_t>(f); });
    return out;
  };
  for (std::size_t k = 0; k < scenes.size(); ++k) {
    const auto wide = scenes[k].lat_lon_mesh();
    EXPECT_TRUE(bits(wide.lat) == bits(portable[k].lat)) << "scene " << k;
    EXPECT_TRUE(bits(wide.lon) == bits(portable[k].lon)) << "scene " << k;
  }
}

TEST(AbiGeometry, BoundsSampleEveryStepAndTheLastCell) {
  std::vector<double> x(1000), y(5);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = -0.05 + 1e-4 * static_cast<double>(i);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = 0.05 + 1e-3 * static_cast<double>(i);
  const auto scene = pug_scene(x, y);
  // With 1000 columns and a limit of 96 the step is 1000 / 96 = 10 in whole numbers; the 5 rows
  // are fewer than the limit, so all are sampled.
  const auto b = scene.approximate_lat_lon_bounds(96);
  ASSERT_TRUE(b);
  // Columns 0, 10, ..., 990 and 999: the west edge is column 0, the east edge column 999.
  const auto mesh = scene.lat_lon_mesh();
  float west = 999, east = -999;
  for (std::size_t r = 0; r < 5; ++r) {
    for (std::size_t c = 0; c < 1000; c += 10) {
      west = std::min(west, mesh.lon[r * 1000 + c]);
      east = std::max(east, mesh.lon[r * 1000 + c]);
    }
    // Column 999 is not a multiple of 10, so the loop above misses it and it is added by hand.
    west = std::min(west, mesh.lon[r * 1000 + 999]);
    east = std::max(east, mesh.lon[r * 1000 + 999]);
  }
  EXPECT_EQ(b->west, west);
  EXPECT_EQ(b->east, east);
  // The single cell looks past the limb, so there is no finite position to bound and no result.
  EXPECT_FALSE(pug_scene({0.3}, {0.3}).approximate_lat_lon_bounds(96));
}

TEST(AbiGeometry, SectorsSweepsAndShapes) {
  using K = abi::AbiSector::Kind;
  EXPECT_EQ(abi::sector_from_product("ABI-L2-CMIPF").kind, K::FullDisk);
  EXPECT_EQ(abi::sector_from_product("ABI-L2-CMIPC").kind, K::Conus);
  EXPECT_EQ(abi::sector_from_product("ABI-L2-CMIPM1").kind, K::Mesoscale1);
  EXPECT_EQ(abi::sector_from_product("abi-l2-cmipm2").kind, K::Mesoscale2);
  EXPECT_EQ(abi::sector_from_product("ABI-L2-CMIPM").kind, K::Mesoscale);
  // The product's ending decides the sector, in either case, and an M without a digit is the plain
  // mesoscale kind.
  EXPECT_EQ(abi::sector_from_product("M").kind, K::Mesoscale);
  EXPECT_EQ(abi::sector_from_product("GLM-L2-LCFA"), (abi::AbiSector{K::Other, "GLM-L2-LCFA"}));
  using corvane_products::satellite::geostationary::parse_sweep_angle_axis;
  EXPECT_EQ(parse_sweep_angle_axis(" Y "), abi::SweepAngleAxis::Y);
  EXPECT_EQ(parse_sweep_angle_axis("x"), abi::SweepAngleAxis::X);
  // An unknown axis name falls back to x instead of failing.
  EXPECT_EQ(parse_sweep_angle_axis("z"), abi::SweepAngleAxis::X);

  auto scene = pug_scene({0, 0, 0, 0}, {0, 0, 0});  // width 4, height 3
  // Shapes list rows first while the message prints width x height, so a 4x3 grid needs [3, 4]. A
  // flat list of 12 values is accepted too.
  const std::vector<std::size_t> wrong = {4, 3}, right = {3, 4}, flat = {12};
  EXPECT_EQ(abi::validate_field_shape(scene, "CMI", 12, wrong).error(),
            "GOES ABI variable CMI shape [4, 3] does not match grid 4x3");
  EXPECT_TRUE(abi::validate_field_shape(scene, "CMI", 12, right));
  EXPECT_TRUE(abi::validate_field_shape(scene, "CMI", 12, flat));
  EXPECT_EQ(abi::validate_field_shape(scene, "CMI", 11, right).error(),
            "GOES ABI variable CMI length 11 does not match grid 4x3");
  // A leading dimension of 1 is refused even though the count of 12 values is right.
  const std::vector<std::size_t> three = {1, 3, 4};
  EXPECT_EQ(abi::validate_window_shape("CMI", 12, three, 4, 3).error(),
            "GOES ABI variable CMI window shape [1, 3, 4] does not match grid 4x3");
}

TEST(FlashFilter, BoundsTable) {
  struct Case {
    abi::Bounds b;
    double lat, lon;
    bool kept;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Bounds are west, east, south, north. West 170 with east -170 crosses the antimeridian, so 179
  // and -179 are inside and 0 is outside. Edges are inclusive: 40 is kept, 40.001 is not. A box
  // 359.5 degrees wide also keeps 179.9, past its east edge, and a NaN or infinite coordinate is
  // never inside.
  const Case cases[] = {
      {{170, -170, -10, 10}, 0, 179, true},     {{170, -170, -10, 10}, 0, -179, true},
      {{170, -170, -10, 10}, 0, 0, false},      {{-180, 179.5, -90, 90}, 0, 0, true},
      {{-180, 179.5, -90, 90}, 0, 179.9, true}, {{-100, -90, 30, 40}, 30, -95, true},
      {{-100, -90, 30, 40}, 40, -95, true},     {{-100, -90, 30, 40}, 40.001, -95, false},
      {{-100, -90, 30, 40}, nan, -95, false},   {{-100, -90, 30, 40}, 35, INFINITY, false},
      {{-180, 180, -75, 75}, 10, 42, true},  // the whole circle, not a zero span
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch::flash_in_bounds(c.lat, c.lon, c.b), c.kept)
        << c.b.west << " " << c.b.east << " " << c.lon;
  }
  std::vector<corvane_products::lightning::GlmFlash> flashes(4);
  flashes[0].lon = 179;
  flashes[1].lon = 0;
  flashes[2].lon = -179;
  flashes[3].lat = nan;
  // Marks the third flash. After the second and fourth are dropped it must sit at index 1 with its
  // other data intact, which shows that order is kept.
  flashes[2].source_file = "keep";
  batch::retain_flashes_in_bounds(flashes, {170, -170, -10, 10});
  ASSERT_EQ(flashes.size(), 2u);
  EXPECT_EQ(flashes[1].source_file, "keep");
}

TEST(AbiScanRecord, CopiesAreDeep) {
  batch::AbiScan scan{"s1", {{13, {"key", "2024", 10}}}, {}, {}};
  auto copy = scan;
  // Writes through the copy, then reads the original, which would show "other" if the two shared
  // their channel table.
  copy.channels[13].key = "other";
  EXPECT_EQ(scan.channels[13].key, "key");
}

}  // namespace
