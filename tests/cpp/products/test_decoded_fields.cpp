/*
 * Checks how GRIB2 bytes become surface and pressure fields, how decoded records are cached on
 * disk, and which variable patterns are requested per model and bundle. Most tests read a fixture
 * or shared sample, run a decode, then unpack the same messages through Grib2File, find_message
 * and RowAligner to compare values point by point, so both paths have to agree on row order. Cache
 * tests load the same path twice: the first call decodes and stores, the second is served from the
 * record. Others plant a record that does not belong and expect it to be set aside and replaced.
 * Fixtures must be present, while a missing shared sample skips its test or drops its case.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <sstream>
#include <span>

#include <fmt/format.h>

#include "grib/message.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/runtime/fetch_patterns.hpp"
#include "products/runtime/pressure_decode.hpp"
#include "products/runtime/surface_decode.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/notices.hpp"

namespace corvane_products {
namespace {

namespace fs = std::filesystem;
using corvane_core::CanonicalBundleDescriptor;
using corvane_core::ModelId;
using corvane_core::NativeProjection;

fs::path fixtures() {
  return fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products";
}
fs::path shared() {
  return corvane_test::shared_testdata_dir() / "grib2-noaa";
}
// A file that cannot be opened yields an empty vector rather than an error, because the stream
// iterators meet end of input at once. SHARED_OR_SKIP and the loops over shared samples use that
// emptiness as the sign of an absent sample.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Declares the variable in the caller's own scope, so it cannot be wrapped in a block, and it
// expands to several statements, so it must not be the lone body of an if. GTEST_SKIP returns from
// the enclosing function: whatever follows in the test does not run, while checks made before it
// still count.
#define SHARED_OR_SKIP(var, name)                 \
  const auto var = read_bytes(shared() / (name)); \
  if (var.empty()) GTEST_SKIP() << "shared sample missing: " << (name)

using corvane_test::TempDir;

struct OraclePoint {
  double lat, lon, value;
};
// Reads whitespace-separated triples until one fails to parse. A missing file therefore gives no
// points, which expect_oracle refuses, so a lost reference cannot pass as a match.
std::vector<OraclePoint> oracle(const fs::path& p) {
  std::ifstream in(p);
  std::vector<OraclePoint> out;
  OraclePoint pt{};
  while (in >> pt.lat >> pt.lon >> pt.value) out.push_back(pt);
  return out;
}

// Brings a 0 to 360 longitude into the range of the decoded grids: 182.5 becomes -177.5, while
// exactly 180 stays 180, the value the global rows end with.
double fold(double lon) {
  return lon > 180.0 ? lon - 360.0 : lon;
}

// Every oracle point is found at the decoded position of its coordinates with its value.
void expect_oracle(const SurfaceFields& s, const std::vector<double>& values,
                   const std::vector<OraclePoint>& points) {
  // ASSERT macros return from this helper alone, not from the test that called it; the failure is
  // still recorded against that test.
  ASSERT_FALSE(points.empty());
  for (const auto& pt : points) {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < s.lat_deg.size(); ++i) {
      // Coordinates are matched within a thousandth of a degree, far less than the grid spacings
      // used here, so at most one grid point can fit. Searching by coordinate instead of by index
      // is what exposes values that were rotated or flipped without their coordinates.
      if (std::abs(s.lat_deg[i] - pt.lat) < 1e-3 && std::abs(s.lon_deg[i] - fold(pt.lon)) < 1e-3) {
        at = i;
        break;
      }
    }
    ASSERT_TRUE(at) << pt.lat << " " << pt.lon;
    // The tolerance is relative with a tiny absolute part: a temperature of 300 K may differ by
    // 0.0003 K, and an expected value of zero still leaves 1e-9 of room.
    EXPECT_NEAR(values[*at], pt.value, 1e-6 * std::abs(pt.value) + 1e-9) << pt.lat << " " << pt.lon;
  }
}

// ------------------------------------------------------------------------------------ real files

TEST(SurfaceDecode, GlobalGfsRowsStartAtTheWrapPoint) {
  SHARED_OR_SKIP(bytes, "gfs.t00z.pgrb2.2p50.f000");
  auto s = decode_surface_fields(bytes);
  ASSERT_TRUE(s) << s.error().message();
  // A 2.5 degree global grid has 360 / 2.5 = 144 columns and 180 / 2.5 + 1 = 73 rows with both
  // poles included, 10512 points in all.
  ASSERT_EQ(s->nx, 144u);
  ASSERT_EQ(s->ny, 73u);
  EXPECT_EQ(s->lat_deg.front(), 90.0);
  EXPECT_EQ(s->lat_deg.back(), -90.0);
  // 0 .. 357.5 folds to 0 .. 180, -177.5 .. -2.5: the row starts after the first jump, so 180 is
  // the last value of a row.
  EXPECT_DOUBLE_EQ(s->lon_deg[0], -177.5);
  EXPECT_DOUBLE_EQ(s->lon_deg[143], 180.0);
  // Index 144 is the first point of the second row. Its equality with index 0 shows that the
  // rotation is applied per row and not once over the flat array.
  EXPECT_DOUBLE_EQ(s->lon_deg[144], -177.5);
  EXPECT_TRUE(s->projection && s->projection->variant_index() == 0);
  EXPECT_FALSE(s->orog_is_proxy);
  expect_oracle(*s, s->t2_k, oracle(fixtures() / "gfs_2t_oracle.txt"));

  ASSERT_TRUE(s->native_sbcape_jkg && s->native_mlcape_jkg && s->native_mucape_jkg && s->native_pblh_m);
  EXPECT_EQ(s->native_mlcape_jkg->size(), 10512u);
  // 90-0 hPa CAPE is missing: the any-value search takes the first layer CAPE (180-0 hPa).
  auto file = fieldcodec::grib2::parser::Grib2File::from_bytes(bytes);
  ASSERT_TRUE(file);
  RowAligner aligner;
  // Unpacks one message straight from the file as the expected value. A selector reads discipline,
  // category, number, level type and level value: {0, 7, 6, 108, 18000.0} is CAPE over the lowest
  // 180 hPa above ground. An empty level value accepts whichever level is found.
  auto find_values = [&](MessageSelector sel) {
    auto m = find_message(file->messages, sel);
    EXPECT_TRUE(m);
    return *aligner.unpack(**m);
  };
  EXPECT_EQ(*s->native_mlcape_jkg, find_values({0, 7, 6, 108, 18000.0}));
  EXPECT_EQ(*s->native_mucape_jkg, find_values({0, 7, 6, 108, 25500.0}));
  EXPECT_EQ(*s->native_pblh_m, find_values({0, 3, 196, 1, std::nullopt}));
  const auto q = find_values({0, 1, 0, 103, 2.0});
  // Specific humidity q becomes a mixing ratio by q / (1 - q). The stride of 101 shares no factor
  // with the 144 columns, so the samples wander across columns instead of staying in a few.
  for (std::size_t i = 0; i < q.size(); i += 101) EXPECT_DOUBLE_EQ(s->q2_kgkg[i], q[i] / (1 - q[i]));
  std::vector<std::uint8_t> record;
  encode_record(*s, record);
  // Twelve fields of 8-byte doubles make 96 bytes a point: two coordinates, six surface fields and
  // the four native ones asserted above. The remaining 122 bytes bring the record to 1009274, so a
  // change in the layout shows up here.
  EXPECT_EQ(record.size(), 96u * 10512 + 122);
}

TEST(SurfaceDecode, LambertFilesKeepFileOrderNorthUp) {
  struct Case {
    const char* name;
    double latin1, latin2, lov;
    std::uint64_t nx, ny;
  };
  for (const Case& c :
       {Case{"fh.0012_tl.press_gr.awp211.grb2", 25, 25, -95, 93, 65}, Case{"eta.grb", 25, 25, -95, 93, 65},
        Case{"hrrr.t06z.wrfsfcf01-TMP.grib2", 38.5, 38.5, -97.5, 1799, 1059}}) {
    const auto bytes = read_bytes(shared() / c.name);
    // The first missing sample ends the whole test as skipped, and the cases after it are not
    // tried.
    if (bytes.empty()) GTEST_SKIP() << c.name;
    auto grid = decode_surface_grid(bytes);
    ASSERT_TRUE(grid) << c.name << grid.error().message();
    EXPECT_EQ(grid->nx, c.nx);
    EXPECT_EQ(grid->ny, c.ny);
    ASSERT_TRUE(grid->projection);
    // Both standard parallels and the central meridian are compared exactly. The meridian is
    // expected in signed form, -95 and not 265.
    EXPECT_EQ(*grid->projection,
              (NativeProjection{NativeProjection::LambertConformal{c.latin1, c.latin2, c.lov}}))
        << c.name;
    // North-up: the first row lies north of the last in the middle column.
    const std::size_t mid = c.nx / 2;
    EXPECT_GT(grid->lat_deg[mid], grid->lat_deg[(c.ny - 1) * c.nx + mid]) << c.name;
    // No row is rotated: longitudes grow along the middle row.
    const std::size_t row = (c.ny / 2) * c.nx;
    EXPECT_LT(grid->lon_deg[row], grid->lon_deg[row + c.nx - 1]) << c.name;
  }
}

// This sample carries relative humidity at 2 m, so the decode must derive the mixing ratio from it
// together with temperature and surface pressure. It has neither native CAPE nor a boundary layer
// height, and those optionals must stay empty rather than be filled with zeros.
TEST(SurfaceDecode, NamSurfaceMatchesOracleAndMoistureFromRh) {
  const auto bytes = read_bytes(fixtures() / "nam_surface.grib2");
  auto s = decode_surface_fields(bytes);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->nx, 93u);
  expect_oracle(*s, s->t2_k, oracle(fixtures() / "nam_2t_oracle.txt"));
  EXPECT_FALSE(s->native_sbcape_jkg);
  EXPECT_FALSE(s->native_pblh_m);
  auto file = fieldcodec::grib2::parser::Grib2File::from_bytes(bytes);
  RowAligner aligner;
  const auto rh = *aligner.unpack(**find_message(file->messages, {0, 1, 1, 103, 2.0}));
  for (std::size_t i = 0; i < rh.size(); i += 97) {
    // The formula takes percent, kelvin and hPa, hence the division of the surface pressure by
    // 100.
    EXPECT_DOUBLE_EQ(s->q2_kgkg[i],
                     mixing_ratio_from_relative_humidity(rh[i], s->t2_k[i], s->psfc_pa[i] / 100));
    // The mixing ratio formulas return 1e-10 as a floor. Values above 1e-5 show that real moisture
    // came out, which the equality above could not tell if both sides had hit the floor.
    EXPECT_GT(s->q2_kgkg[i], 1e-5);
  }
}

TEST(SurfaceDecode, NamNativeCapeFromPressureLayers) {
  SHARED_OR_SKIP(bytes, "fh.0012_tl.press_gr.awp211.grb2");
  auto s = decode_surface_fields(bytes);
  ASSERT_TRUE(s) << s.error().message();
  auto file = fieldcodec::grib2::parser::Grib2File::from_bytes(bytes);
  RowAligner aligner;
  ASSERT_TRUE(s->native_mlcape_jkg && s->native_mucape_jkg);
  // The 90-0 hPa CAPE is there; the 255-0 hPa one is not, so the first type-108 CAPE (18000 Pa,
  // ahead of the 9000 Pa one in the file) stands in for it.
  const auto ml = *aligner.unpack(**find_message(file->messages, {0, 7, 6, 108, 9000.0}));
  const auto first_layer = *aligner.unpack(**find_message(file->messages, {0, 7, 6, 108, 18000.0}));
  // Guards the two equalities that follow: if both layers held the same numbers, taking the wrong
  // one would go unnoticed.
  EXPECT_NE(ml, first_layer);
  EXPECT_EQ(*s->native_mlcape_jkg, ml);
  EXPECT_EQ(*s->native_mucape_jkg, first_layer);
}

// Each failure must come back as an error with its exact text. Bytes without a GRIB message and no
// bytes at all are reported alike, while a readable file that lacks a needed field gets a message
// of its own.
TEST(SurfaceDecode, BadInputs) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  std::vector<Case> cases = {
      {read_bytes(fixtures() / "nam_surface_t15.grib2"), "missing GRIB message for requested candidates"},
      {{'n', 'o', 't', ' ', 'G', 'R', 'I', 'B'}, "surface family GRIB had no messages"},
      {{}, "surface family GRIB had no messages"},
  };
  const auto truncated = read_bytes(shared() / "hrrr.t11z.wrfsfcf12.grib2");
  if (!truncated.empty()) {
    auto parse = fieldcodec::grib2::parser::Grib2File::from_bytes(truncated);
    ASSERT_FALSE(parse);
    // The expected text is taken from the parser itself, so this case demands that the surface
    // decode passes a parse error on unchanged, whatever its wording. Without the shared sample
    // the case is simply not added.
    cases.push_back({truncated, parse.error().message()});
  }
  for (const auto& c : cases) {
    auto s = decode_surface_fields(c.bytes);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(SurfaceDecode, ProjectionsFromGridDefinitions) {
  auto latin = decode_surface_grid(read_bytes(fixtures() / "nam_surface_latin2_0.grib2"));
  ASSERT_TRUE(latin);
  // The decode must report 25 for both parallels here, the tangent cone that one parallel used
  // twice describes.
  EXPECT_EQ(*latin->projection, (NativeProjection{NativeProjection::LambertConformal{25, 25, -95}}));
  // The highest bit of the flag decides the hemisphere: 128 has it set and means south, while 0
  // and 64 leave it clear and mean north. The 64 case catches a test for any nonzero flag.
  for (const auto& [flag, south] : {std::pair{0, false}, std::pair{64, false}, std::pair{128, true}}) {
    auto grid =
        decode_surface_grid(read_bytes(fixtures() / ("polar_flag_" + std::to_string(flag) + ".grib2")));
    ASSERT_TRUE(grid) << flag;
    const auto* polar = std::get_if<NativeProjection::PolarStereographic>(&grid->projection->value);
    ASSERT_NE(polar, nullptr);
    EXPECT_EQ(polar->projection_centre_flag, south) << flag;
  }
}

TEST(SurfaceDecode, MixingRatioFormulas) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_DOUBLE_EQ(mixing_ratio_from_specific_humidity(0.01), 0.01 / 0.99);
  // Negative humidity is raised to the floor of 1e-10, so a mixing ratio stays positive.
  EXPECT_EQ(mixing_ratio_from_specific_humidity(-0.5), 1e-10);
  // A specific humidity of 1 would divide by zero. The result has to be NaN and not infinity, and
  // NaN inputs must come through as NaN instead of being caught by the floor.
  EXPECT_TRUE(std::isnan(mixing_ratio_from_specific_humidity(1.0)));
  EXPECT_TRUE(std::isnan(mixing_ratio_from_specific_humidity(nan)));
  EXPECT_TRUE(std::isnan(mixing_ratio_from_dewpoint(nan, 1000)));
  EXPECT_TRUE(std::isnan(mixing_ratio_from_relative_humidity(50, nan, 1000)));
  EXPECT_TRUE(std::isnan(mixing_ratio_from_relative_humidity(50, 290, nan)));
  // Above 150 % counts as 150 %; vapour pressure is capped at p - 1 hPa.
  EXPECT_EQ(mixing_ratio_from_relative_humidity(200, 300, 1000),
            mixing_ratio_from_relative_humidity(150, 300, 1000));
  // At 373 K the saturation pressure is near 1000 hPa, far above the total pressure of 10 hPa. The
  // cap puts the vapour pressure at 10 - 1 = 9, which leaves 0.622 * 9 / (10 - 9) = 5.598. Without
  // the cap the denominator would turn negative.
  EXPECT_DOUBLE_EQ(mixing_ratio_from_relative_humidity(150, 373, 10), 0.622 * 9 / 1);
  EXPECT_EQ(mixing_ratio_from_relative_humidity(-5, 290, 1000), 1e-10);
  // Saturation vapour pressure in hPa at 10 degrees Celsius, about 12.27. The call below passes
  // the same temperature as 283.15 K, and at 1000 hPa the mixing ratio comes to about 0.0077
  // kg/kg.
  const double es = 6.112 * std::exp(17.67 * 10.0 / (10.0 + 243.5));
  EXPECT_DOUBLE_EQ(mixing_ratio_from_dewpoint(283.15, 1000), 0.622 * es / (1000 - es));
}

TEST(SurfaceDecode, CachedDecodesHitAndCropsAgree) {
  const auto bytes = read_bytes(fixtures() / "nam_surface.grib2");
  TempDir dir;
  const fs::path path = dir / "decoded/surface.bin";
  auto first = load_or_decode_surface(path, bytes, true);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->cache_hit);
  EXPECT_EQ(first->cache_path, path);
  EXPECT_TRUE(fs::exists(path));
  auto second = load_or_decode_surface(path, bytes, true);
  ASSERT_TRUE(second);
  // The two results are compared by their encoded records, so every stored byte has to survive the
  // trip to disk and back.
  EXPECT_TRUE(second->cache_hit);
  std::vector<std::uint8_t> a, b;
  encode_record(first->value, a);
  encode_record(second->value, b);
  EXPECT_EQ(a, b);

  // A separate folder, so that the absence of the decoded folder proves that a call with caching
  // off writes nothing.
  TempDir off;
  auto uncached = load_or_decode_surface(off / "decoded/surface.bin", bytes, false);
  ASSERT_TRUE(uncached);
  EXPECT_FALSE(uncached->cache_hit);
  EXPECT_FALSE(fs::exists(off / "decoded"));

  // A window is first column, end column, first row, end row, with the ends excluded: 40 - 10 = 30
  // columns and 25 - 5 = 20 rows.
  const GridCropWindow window{10, 40, 5, 25};
  const auto grid = decode_surface_grid(bytes);
  ASSERT_TRUE(grid);
  // The cropped loader also takes the digest of the source bytes and the whole grid, since it
  // checks a stored record against both before serving it.
  auto cropped = load_or_decode_surface_cropped(dir / "decoded/surface-crop.bin", bytes, sha256_hex(bytes),
                                                true, window, *grid);
  ASSERT_TRUE(cropped);
  const auto& whole = first->value;
  const auto& c = cropped->value;
  EXPECT_EQ(c.nx, 30u);
  EXPECT_EQ(c.ny, 20u);
  EXPECT_EQ(c.projection, whole.projection);
  // Cropping during the decode must give exactly the numbers that cropping the finished whole
  // fields gives, coordinates included.
  EXPECT_EQ(c.lat_deg, crop_2d_values(whole.lat_deg, whole.nx, window));
  EXPECT_EQ(c.t2_k, crop_2d_values(whole.t2_k, whole.nx, window));
  EXPECT_EQ(c.q2_kgkg, crop_2d_values(whole.q2_kgkg, whole.nx, window));
  EXPECT_EQ(c.v10_ms, crop_2d_values(whole.v10_ms, whole.nx, window));
}

TEST(SurfaceDecode, CacheFailuresNeverCostTheDecode) {
  const auto bytes = read_bytes(fixtures() / "nam_surface.grib2");
  TempDir dir;
  // The cache path's folder is a file: nothing can be read or stored under it.
  const fs::path path = dir / "decoded/surface.bin";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file, so it already stands in the way when the loader runs.
  std::ofstream(dir / "decoded") << "not a folder";
  auto decoded = load_or_decode_surface(path, bytes, true);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_FALSE(decoded->cache_hit);
  // The failed cache access is reported through the note while the call itself succeeds, so a
  // caller can tell a disturbed cache from an ordinary miss.
  EXPECT_TRUE(decoded->cache_note.has_value());
  EXPECT_EQ(decoded->value.nx, 93u);
}

// The same four bytes are tried twice: with no reader in place they fall through to the GRIB
// decode and fail there, and with one in place they yield a surface.
TEST(SurfaceDecode, ArchiveSeam) {
  const std::vector<std::uint8_t> image = {'C', 'D', 'F', 1};
  auto plain = decode_surface_fields(image);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "surface family GRIB had no messages");
  ArchiveReader reader;
  // The test for the leading byte and the length routes these bytes to the reader's decode; it has
  // to answer true before decode_surface is asked.
  reader.looks_like_archive = [](std::span<const std::uint8_t> b) { return b.size() == 4 && b[0] == 'C'; };
  reader.decode_surface = [](std::span<const std::uint8_t>) -> std::expected<ArchiveSurface, RuntimeError> {
    ArchiveSurface a;
    a.nx = 2;
    a.ny = 1;
    a.lat_deg = {10, 10};
    a.lon_deg = {0, 1};
    a.psfc_pa = a.orog_m = a.t2_k = a.q2_kgkg = a.u10_ms = a.v10_ms = {1, 2};
    return a;
  };
  // The reader must be in place before the load below, which has no parameter for it.
  ScopedArchiveReader scoped(reader);
  TempDir dir;
  auto decoded = load_or_decode_surface(dir / "s.bin", image, false);
  ASSERT_TRUE(decoded);
  // The reader sets neither an orography flag nor a projection. The surface handed on marks its
  // orography as a proxy, names a latitude/longitude projection, and leaves native CAPE empty.
  EXPECT_TRUE(decoded->value.orog_is_proxy);
  EXPECT_EQ(decoded->value.projection, (NativeProjection{NativeProjection::LatLon{}}));
  EXPECT_FALSE(decoded->value.native_mucape_jkg);
}

// -------------------------------------------------------------------------------------- pressure

TEST(PressureDecode, GfsLevelsAndMissingOptionalVolumes) {
  SHARED_OR_SKIP(bytes, "gfs.t00z.pgrb2.2p50.f000");
  auto p = decode_pressure_with_shape(bytes);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->nx, 144u);
  EXPECT_EQ(p->ny, 73u);
  const auto& f = p->fields;
  // Levels run from the ground up, that is with falling pressure from 1000 to 1 hPa, and every
  // volume stores its planes in that order.
  ASSERT_EQ(f.pressure_levels_hpa.size(), 31u);
  EXPECT_EQ(f.pressure_levels_hpa.front(), 1000.0);
  EXPECT_EQ(f.pressure_levels_hpa.back(), 1.0);
  EXPECT_EQ(f.temperature_c_3d.size(), 31u * 10512);
  for (const auto* opt : {&f.omega_pa_s_3d, &f.absolute_vorticity_s_3d, &f.cloud_liquid_kgkg_3d,
                          &f.cloud_ice_kgkg_3d, &f.rain_kgkg_3d, &f.snow_kgkg_3d, &f.graupel_kgkg_3d})
    EXPECT_FALSE(opt->has_value());
  EXPECT_FALSE(f.pressure_3d_pa);
  // Planes are written north-up and rotated like the surface fields.
  auto file = fieldcodec::grib2::parser::Grib2File::from_bytes(bytes);
  RowAligner aligner;
  const auto t500 = *aligner.unpack(**find_message(file->messages, {0, 0, 0, 100, 50000.0}));
  // A volume is indexed as level * 10512 + point, so the plane for 500 hPa begins at k500 * 10512.
  // The index is looked up because it depends on which of the file's levels were kept.
  const std::size_t k500 = std::find(f.pressure_levels_hpa.begin(), f.pressure_levels_hpa.end(), 500.0) -
                           f.pressure_levels_hpa.begin();
  for (std::size_t i = 0; i < 10512; i += 13)
    EXPECT_DOUBLE_EQ(f.temperature_c_3d[k500 * 10512 + i], t500[i] - 273.15);
  // The shape is given as columns, then rows. The same decode is accepted against its own grid and
  // refused against the 93 by 65 one, with both shapes named in the message.
  EXPECT_TRUE(validate_pressure_decode_against_surface(f, std::make_pair(p->nx, p->ny), 144, 73));
  auto mismatch = validate_pressure_decode_against_surface(f, std::make_pair(p->nx, p->ny), 93, 65);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "pressure decode shape 144x73 did not match surface shape 93x65");
}

TEST(PressureDecode, NamLevelsOmegaAndTheOptionalSwitch) {
  SHARED_OR_SKIP(bytes, "fh.0012_tl.press_gr.awp211.grb2");
  for (const bool optional_fields : {true, false}) {
    auto p = decode_pressure_with_shape(bytes, optional_fields);
    ASSERT_TRUE(p) << p.error().message();
    const auto& f = p->fields;
    ASSERT_EQ(f.pressure_levels_hpa.size(), 19u);
    EXPECT_EQ(f.pressure_levels_hpa.front(), 1000.0);
    EXPECT_EQ(f.pressure_levels_hpa.back(), 100.0);
    // The file does contain omega, so its presence follows the switch exactly. Absolute vorticity
    // stays empty in both rounds because wanting an optional field does not make its absence an
    // error.
    EXPECT_EQ(f.omega_pa_s_3d.has_value(), optional_fields);
    EXPECT_FALSE(f.absolute_vorticity_s_3d);
    // With no shape given, the check has to rest on the lengths of the volumes.
    EXPECT_TRUE(validate_pressure_decode_against_surface(f, std::nullopt, 93, 65));
  }
}

TEST(PressureDecode, FixtureCases) {
  struct Case {
    const char* file;
    std::vector<double> levels;  // empty: fails with `message`
    std::string message;
  };
  // The two u85000 fixtures differ in outcome: one keeps the 850 hPa level, the other loses it and
  // still decodes with the two levels left. A relative humidity level without a temperature at the
  // same pressure is an error instead, as are mixed grid shapes.
  const std::vector<Case> cases = {
      {"nam_pressure.grib2", {850, 500, 300}, ""},
      {"nam_pressure_u85000_2.grib2", {850, 500, 300}, ""},
      {"nam_pressure_u85000_3.grib2", {500, 300}, ""},
      {"nam_pressure_rh_without_t.grib2", {}, "missing temperature level 85000 for RH fallback"},
      {"nam_surface.grib2", {}, "pressure family had no isobaric GRIB messages"},
      {"nam_pressure_mixed_shapes.grib2", {}, "pressure family contained inconsistent grid shapes"},
  };
  for (const auto& c : cases) {
    auto p = decode_pressure_with_shape(read_bytes(fixtures() / c.file));
    // An empty level list marks a row that must fail. The loop then moves on, because a failed
    // result has no fields to look at.
    if (c.levels.empty()) {
      ASSERT_FALSE(p) << c.file;
      EXPECT_EQ(p.error().message(), c.message) << c.file;
      continue;
    }
    ASSERT_TRUE(p) << c.file << ": " << p.error().message();
    EXPECT_EQ(p->fields.pressure_levels_hpa, c.levels) << c.file;
    EXPECT_TRUE(validate_pressure_decode_against_surface(p->fields, std::make_pair(p->nx, p->ny), 93, 65));
  }
}

TEST(PressureDecode, VolumesConvertedAndCropsAgree) {
  const auto bytes = read_bytes(fixtures() / "nam_pressure.grib2");
  auto whole = decode_pressure_with_shape(bytes);
  ASSERT_TRUE(whole);
  const auto& f = whole->fields;
  auto file = fieldcodec::grib2::parser::Grib2File::from_bytes(bytes);
  RowAligner aligner;
  const auto t500 = *aligner.unpack(**find_message(file->messages, {0, 0, 0, 100, 50000.0}));
  const std::size_t n = 93 * 65;
  // The levels are 850, 500 and 300 hPa, so 500 is plane 1 and starts at offset n = 93 * 65 =
  // 6045. The file holds kelvin and the volume Celsius.
  for (std::size_t i = 0; i < n; i += 71) EXPECT_DOUBLE_EQ(f.temperature_c_3d[n + i], t500[i] - 273.15);

  const GridCropWindow window{3, 50, 7, 60};
  auto cropped = decode_pressure_cropped_with_shape(bytes, window);
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->nx, 47u);
  EXPECT_EQ(cropped->ny, 53u);
  // The arguments after the values are columns, rows and number of levels: each of the three
  // planes is cut by the same window and the pieces stay in level order.
  EXPECT_EQ(cropped->fields.gh_m_3d, crop_3d_values(f.gh_m_3d, 93, 65, 3, window));
  EXPECT_EQ(cropped->fields.qvapor_kgkg_3d, crop_3d_values(f.qvapor_kgkg_3d, 93, 65, 3, window));

  TempDir dir;
  auto first = load_or_decode_pressure_cropped_with_shape(dir / "p.bin", bytes, sha256_hex(bytes), true, window);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->cache_hit);
  EXPECT_EQ(first->shape, std::make_pair(std::uint64_t{47}, std::uint64_t{53}));
  auto second = load_or_decode_pressure_cropped_with_shape(dir / "p.bin", bytes, sha256_hex(bytes), true, window);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cache_hit);
  // The shape is known after a decode but not after a cache hit. Callers must cope with an empty
  // shape, which is why the validation accepts one.
  EXPECT_FALSE(second->shape);
  EXPECT_EQ(second->value, first->value);
}

// The record's bytes (values compared bit for bit, NaN included).
template <class Fields>
std::vector<std::uint8_t> record_bytes(const Fields& fields) {
  std::vector<std::uint8_t> out;
  encode_record(fields, out);
  return out;
}

// The number of quarantined copies in a folder that carry `reason`.
std::size_t set_aside_as(const fs::path& dir, std::string_view reason) {
  // The dash on each side of the reason makes it match whole, so a longer reason that merely ends
  // or begins with the same words is not counted.
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(fmt::format(".corrupt-{}-", reason)) != std::string::npos) ++n;
  return n;
}

// A cropped record serves only the bytes it was decoded from (the fetch entry's digest) and its
// window's shape: a record of an hour fetched again with other values, one written before records
// named their source, and one of another grid are each set aside once and decoded again, and the
// decode stored in their place serves the next call.
template <class Fields, class Decode>
void check_cropped_records_belong(const char* kind, const std::vector<std::uint8_t>& bytes, Decode decode,
                                  Fields altered, Fields other_grid) {
  const GridCropWindow window{4, 40, 6, 30};
  const std::string digest = sha256_hex(bytes);
  // As long as a SHA-256 digest in hex, but not the digest of these bytes, so the planted record
  // is well formed and differs in its source alone.
  const std::string other_digest(64, 'e');
  TempDir fresh_dir;
  // Decoded with caching off, this is the reference for every case: whatever was planted, the
  // loader has to return these bytes.
  auto fresh = decode(fresh_dir / "fresh.bin", bytes, digest, false, window);
  ASSERT_TRUE(fresh) << kind;
  // If the altered record encoded to the same bytes, serving the stale record would look like a
  // correct decode.
  ASSERT_NE(record_bytes(fresh->value), record_bytes(altered)) << kind;
  struct Case {
    const char* name;
    // An ASSERT inside one of these functions leaves that function only. A failed plant is
    // recorded, yet the case goes on.
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"the hour fetched again with other values",
       [&](const fs::path& p) { ASSERT_TRUE(store_source_bound_record(p, other_digest, altered)); }},
      {"a record from before records named their source",
       [&](const fs::path& p) { ASSERT_TRUE(store_cache_record(p, altered)); }},
      {"a record of another grid", [&](const fs::path& p) { ASSERT_TRUE(store_source_bound_record(p, digest, other_grid)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", kind, c.name));
    TempDir dir;
    const fs::path path = dir / "decoded" / "x_crop_4_40_6_30.bin";
    fs::create_directories(path.parent_path());
    c.plant(path);
    auto first = decode(path, bytes, digest, true, window);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->cache_hit);
    EXPECT_EQ(record_bytes(first->value), record_bytes(fresh->value));
    EXPECT_EQ(set_aside_as(path.parent_path(), "identity_mismatch"), 1u);
    // The repeat call shows that the replacement was stored under the right digest and shape;
    // otherwise it would miss again on every run.
    auto second = decode(path, bytes, digest, true, window);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->cache_hit);
    EXPECT_EQ(record_bytes(second->value), record_bytes(fresh->value));
  }
  // Without the source's digest nothing can tell the record's bytes: the crop is decoded, not cached.
  TempDir dir;
  auto unbound = decode(dir / "x.bin", bytes, "", true, window);
  ASSERT_TRUE(unbound);
  EXPECT_FALSE(unbound->cache_hit);
  EXPECT_EQ(unbound->cache_note, std::string(kNoSourceDigestNote));
  EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

TEST(CroppedDecodeRecords, BelongToTheBytesAndWindowTheyWereDecodedFrom) {
  {
    const auto bytes = read_bytes(fixtures() / "nam_surface.grib2");
    const auto grid = decode_surface_grid(bytes);
    ASSERT_TRUE(grid);
    auto whole = decode_surface_fields(bytes, GridCropWindow{4, 40, 6, 30});
    ASSERT_TRUE(whole);
    SurfaceFields altered = *whole;
    // Ten kelvin added everywhere keeps the shape and coordinates intact, so nothing but the
    // recorded source can give the record away.
    for (double& t : altered.t2_k) t += 10.0;
    // One column wider than the window under test, 37 by 24 points against 36 by 24. It is stored
    // with the right digest, so the shape has to expose it.
    auto other = decode_surface_fields(bytes, GridCropWindow{4, 41, 6, 30});
    ASSERT_TRUE(other);
    // The surface loader needs the whole grid as an extra argument, so a lambda binds it and gives
    // both loaders the same signature.
    check_cropped_records_belong(
        "surface", bytes,
        [&grid](const fs::path& p, std::span<const std::uint8_t> b, std::string_view d, bool use,
                const GridCropWindow& w) { return load_or_decode_surface_cropped(p, b, d, use, w, *grid); },
        altered, *other);
  }
  const auto bytes = read_bytes(fixtures() / "nam_pressure.grib2");
  auto whole = decode_pressure_cropped_with_shape(bytes, GridCropWindow{4, 40, 6, 30});
  ASSERT_TRUE(whole);
  PressureFields altered = whole->fields;
  for (double& t : altered.temperature_c_3d) t += 10.0;
  // Here the other grid is one row taller, 36 by 25, so between them the surface and pressure runs
  // cover a mismatch in either direction.
  auto other = decode_pressure_cropped_with_shape(bytes, GridCropWindow{4, 40, 6, 31});
  ASSERT_TRUE(other);
  check_cropped_records_belong(
      "pressure", bytes,
      [](const fs::path& p, std::span<const std::uint8_t> b, std::string_view d, bool use, const GridCropWindow& w) {
        return load_or_decode_pressure_cropped_with_shape(p, b, d, use, w);
      },
      altered, other->fields);
}

// A cropped record of the right bytes and shape whose grid is not the window's cut of the whole grid
// (another window's coordinates, a coordinate that is no number, another projection) would draw its
// domain wrongly or fail it ("projected grid point at 856 was not finite") on every run: it is set
// aside once, naming what differs in its note and in one cache warning, and the decode stored in its
// place serves the next call without a word.
TEST(CroppedDecodeRecords, ARecordOnAnotherGridThanItsWindowIsSetAsideOnce) {
  const auto bytes = read_bytes(fixtures() / "nam_surface.grib2");
  const std::string digest = sha256_hex(bytes);
  const GridCropWindow window{4, 40, 6, 30};
  const auto grid = decode_surface_grid(bytes);
  ASSERT_TRUE(grid);
  auto fresh = decode_surface_fields(bytes, window);
  ASSERT_TRUE(fresh);
  // Moved one column east, this window still has 36 by 24 points. Digest and shape both fit, and a
  // comparison of the coordinates is needed to notice it.
  auto shifted = decode_surface_fields(bytes, GridCropWindow{5, 41, 6, 30});
  ASSERT_TRUE(shifted);
  const std::size_t east = 6 * 93 + 5;  // the shifted window's first point in the whole grid
  SurfaceFields not_finite = *fresh;
  // The window holds 36 * 24 = 864 points, so 856 is a valid index in its last row. A bad value
  // that late is missed by a check that looks at the first points alone.
  not_finite.lat_deg[856] = std::numeric_limits<double>::quiet_NaN();
  SurfaceFields other_projection = *fresh;
  other_projection.projection = GridProjection{GridProjection::LatLon{}};
  const struct {
    const char* name;
    SurfaceFields record;
    std::string differs;
  } cases[] = {
      {"another window's coordinates", *shifted,
       fmt::format("latitude at 0 {} against {}", grid->lat_deg[east], (*fresh).lat_deg[0])},
      {"a latitude that is no number", not_finite,
       fmt::format("latitude at 856 nan against {}", fresh->lat_deg[856])},
      {"another projection", other_projection, "projection differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "decoded" / "surface_crop_4_40_6_30.bin";
    ASSERT_TRUE(store_source_bound_record(path, digest, c.record));
    corvane_test::NoticeLog notices;
    auto first = load_or_decode_surface_cropped(path, bytes, digest, true, window, *grid, notices.sink());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->cache_hit);
    EXPECT_EQ(record_bytes(first->value), record_bytes(*fresh));
    const std::string note =
        fmt::format("\"{}\" set aside: its grid is not the window's ({})", path.string(), c.differs);
    EXPECT_EQ(first->cache_note, note);
    // The warning repeats the note with a prefix and ends in a newline. Comparing the whole text
    // also rules out a second warning in the same call.
    EXPECT_EQ(notices.take(), "atmocalc cache: " + note + "\n");
    EXPECT_EQ(set_aside_as(path.parent_path(), "identity_mismatch"), 1u);
    auto second = load_or_decode_surface_cropped(path, bytes, digest, true, window, *grid, notices.sink());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->cache_hit);
    EXPECT_FALSE(second->cache_note);
    // Expecting nothing here relies on the earlier take having emptied the log, so only what the
    // second load reports is seen.
    EXPECT_EQ(notices.take(), "");
    EXPECT_EQ(set_aside_as(path.parent_path(), "identity_mismatch"), 1u);
  }
}

// The whole-grid records are bound the same way when the fetch entry's digest is known; an archive
// run's file has none, and its record names no source as before.
TEST(WholeDecodeRecords, BoundToTheFetchedFileWhenItsDigestIsKnown) {
  const auto bytes = read_bytes(fixtures() / "nam_surface.grib2");
  const std::string digest = sha256_hex(bytes);
  auto fresh = decode_surface_fields(bytes);
  ASSERT_TRUE(fresh);
  SurfaceFields altered = *fresh;
  for (double& t : altered.t2_k) t += 10.0;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"the hour fetched again with other values",
       [&](const fs::path& p) { ASSERT_TRUE(store_source_bound_record(p, std::string(64, 'e'), altered)); }},
      {"a record from before records named their source",
       [&](const fs::path& p) { ASSERT_TRUE(store_cache_record(p, altered)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "surface.bin";
    c.plant(path);
    // The digest is the last argument. Calls that leave it out, as in the earlier cache test,
    // store and read records that name no source.
    auto first = load_or_decode_surface(path, bytes, true, digest);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->cache_hit);
    EXPECT_EQ(record_bytes(first->value), record_bytes(*fresh));
    EXPECT_EQ(set_aside_as(dir.path(), "identity_mismatch"), 1u);
    auto second = load_or_decode_surface(path, bytes, true, digest);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->cache_hit);
  }
  const auto pressure = read_bytes(fixtures() / "nam_pressure.grib2");
  TempDir dir;
  auto whole = decode_pressure_with_shape(pressure);
  ASSERT_TRUE(whole);
  PressureFields old = whole->fields;
  for (double& t : old.temperature_c_3d) t += 10.0;
  // One planted record serves both calls below, and their order matters: the first must leave it
  // in place, and the second, which knows the digest, sets it aside.
  ASSERT_TRUE(store_cache_record(dir / "pressure.bin", old));
  // No digest (an archive run): the record naming no source is served.
  auto archive = load_or_decode_pressure_with_shape(dir / "pressure.bin", pressure, true);
  ASSERT_TRUE(archive && archive->cache_hit);
  // The altered temperatures come back, which proves that the record was served and not decoded
  // again.
  EXPECT_EQ(archive->value, old);
  auto fetched = load_or_decode_pressure_with_shape(dir / "pressure.bin", pressure, true, true, sha256_hex(pressure));
  ASSERT_TRUE(fetched);
  EXPECT_FALSE(fetched->cache_hit);
  EXPECT_EQ(fetched->value, whole->fields);
  EXPECT_EQ(set_aside_as(dir.path(), "identity_mismatch"), 1u);
}

// NAM 211 u and v run along the axes of its Lambert grid: both decodes hand on east and north,
// against numpy's direction of the grid's rows measured on ecCodes' coordinates of the same grid
// (make_wind_turn_reference.py; the turn reaches 25 degrees at the corners). A crop turns each
// point as the whole grid does, and a latitude/longitude grid keeps the file's values.
TEST(WindDecode, GridRelativeWindsAreHandedOnAsEastAndNorth) {
  const auto raw = read_bytes(fixtures() / "nam_grid_turn.f32");
  constexpr std::size_t n = 93 * 65;
  // The reference holds one 32-bit angle in radians per grid point, 4 * 6045 = 24180 bytes. The
  // check must come before the copy, which would otherwise write past the vector.
  ASSERT_EQ(raw.size(), 4 * n);
  std::vector<float> turn(n);
  std::memcpy(turn.data(), raw.data(), raw.size());  // little-endian, as written
  struct Case {
    const char* file;
    MessageSelector u, v;
  };
  // Category 2 with numbers 2 and 3 selects u and v. Level type 103 is height above ground in
  // metres, type 100 pressure in Pa. The pressure pairs are the lowest and the highest level of
  // the fixture, so a turn applied to the first plane alone is caught.
  const Case cases[] = {{"nam_surface.grib2", {0, 2, 2, 103, 10.0}, {0, 2, 3, 103, 10.0}},
                        {"nam_pressure.grib2", {0, 2, 2, 100, 85000.0}, {0, 2, 3, 100, 85000.0}},
                        {"nam_pressure.grib2", {0, 2, 2, 100, 30000.0}, {0, 2, 3, 100, 30000.0}}};
  const GridCropWindow window{10, 40, 5, 25};
  for (const Case& c : cases) {
    const auto bytes = read_bytes(fixtures() / c.file);
    auto file = fieldcodec::grib2::parser::Grib2File::from_bytes(bytes);
    ASSERT_TRUE(file);
    RowAligner aligner;
    // The winds as the file stores them, along the grid's axes, before any turn.
    const auto ug = *aligner.unpack(**find_message(file->messages, c.u));
    const auto vg = *aligner.unpack(**find_message(file->messages, c.v));
    std::span<const double> u, v;
    std::vector<double> cropped_u, cropped_v;
    // The spans above point into one of these two, so they live outside the branches and are
    // filled before a span is taken. Held inside a branch, the storage would be gone by the time
    // of the comparison.
    std::optional<SurfaceFields> surface;
    std::optional<DecodedPressure> pressure;
    const bool at_surface = c.u.surface_type == 103;
    if (at_surface) {
      auto s = decode_surface_fields(bytes);
      auto crop = decode_surface_fields(bytes, window);
      ASSERT_TRUE(s && crop);
      surface = std::move(*s);
      u = surface->u10_ms;
      v = surface->v10_ms;
      cropped_u = crop->u10_ms;
      cropped_v = crop->v10_ms;
    } else {
      auto p = decode_pressure_with_shape(bytes);
      auto crop = decode_pressure_cropped_with_shape(bytes, window);
      ASSERT_TRUE(p && crop);
      pressure = std::move(*p);
      const auto& levels = pressure->fields.pressure_levels_hpa;
      // The selector is in Pa and the levels in hPa: 85000 / 100 = 850 is found at index 0 and
      // 30000 / 100 = 300 at index 2.
      const std::size_t k = std::find(levels.begin(), levels.end(), *c.u.value / 100) - levels.begin();
      ASSERT_LT(k, levels.size());
      u = std::span<const double>(pressure->fields.u_ms_3d).subspan(k * n, n);
      v = std::span<const double>(pressure->fields.v_ms_3d).subspan(k * n, n);
      // The cropped planes are 30 * 20 = 600 points each, so level k covers k * 600 up to (k + 1)
      // * 600, while the whole volume is cut by n.
      const std::size_t m = window.width() * window.height();
      cropped_u.assign(crop->fields.u_ms_3d.begin() + k * m, crop->fields.u_ms_3d.begin() + (k + 1) * m);
      cropped_v.assign(crop->fields.v_ms_3d.begin() + k * m, crop->fields.v_ms_3d.begin() + (k + 1) * m);
    }
    ASSERT_EQ(u.size(), n);
    double worst = 0.0, largest_change = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = turn[i];
      // Turns the vector counterclockwise by the angle between the grid's rows and east. With a
      // quarter turn, a wind of 1 along the row has an east part of 0 and a north part of 1.
      const double ue = ug[i] * std::cos(a) - vg[i] * std::sin(a);
      const double ve = ug[i] * std::sin(a) + vg[i] * std::cos(a);
      // Measured against the wind's own speed: the error of a turn by a slightly wrong angle.
      worst = std::max(worst, std::hypot(u[i] - ue, v[i] - ve) / std::max(std::hypot(ug[i], vg[i]), 1.0));
      // Records how far the turn moved the u component. A bound on the error alone would also pass
      // if neither the reference nor the decode turned anything.
      largest_change = std::max(largest_change, std::fabs(u[i] - ug[i]));
    }
    // The reference's bearings are differences over 81 km, one-sided at the ends of the rows, where
    // the grid's axes turn by about 0.4 degrees a step: within a quarter of a degree.
    EXPECT_LT(worst, 0.25 * std::numbers::pi / 180) << c.file << " " << *c.u.value;
    EXPECT_GT(largest_change, 2.0) << c.file << " " << *c.u.value;
    EXPECT_EQ(cropped_u, crop_2d_values(u, 93, window)) << c.file;
    EXPECT_EQ(cropped_v, crop_2d_values(v, 93, window)) << c.file;
  }

  // Placed after the Lambert cases on purpose of order: a missing sample skips just the
  // latitude/longitude part, since the loop above has already run.
  SHARED_OR_SKIP(gfs, "gfs.t00z.pgrb2.2p50.f000");
  auto file = fieldcodec::grib2::parser::Grib2File::from_bytes(gfs);
  ASSERT_TRUE(file);
  RowAligner aligner;
  auto s = decode_surface_fields(gfs);
  ASSERT_TRUE(s);
  // Exact equality, not a tolerance: even a turn by a tiny angle would alter the last bits.
  EXPECT_EQ(s->u10_ms, *aligner.unpack(**find_message(file->messages, {0, 2, 2, 103, 10.0})));
  EXPECT_EQ(s->v10_ms, *aligner.unpack(**find_message(file->messages, {0, 2, 3, 103, 10.0})));
  auto p = decode_pressure_with_shape(gfs);
  ASSERT_TRUE(p);
  const auto u1000 = *aligner.unpack(**find_message(file->messages, {0, 2, 2, 100, 100000.0}));
  // The comparison runs over the length of one plane, and 1000 hPa is the first level of this
  // file, so the start of the volume is the right place.
  EXPECT_TRUE(std::equal(u1000.begin(), u1000.end(), p->fields.u_ms_3d.begin()));
}

TEST(PressureDecode, LevelCollections) {
  const auto bytes = read_bytes(fixtures() / "nam_pressure.grib2");
  auto file = fieldcodec::grib2::parser::Grib2File::from_bytes(bytes);
  ASSERT_TRUE(file);
  RowAligner aligner;
  // Each entry pairs a level in Pa with its unpacked plane, ordered from high to low pressure. A
  // parameter with no record at all is an error and not an empty list.
  auto t = collect_levels(file->messages, 0, 0, 0, aligner);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].first, 85000.0);
  EXPECT_EQ((*t)[2].first, 30000.0);
  EXPECT_EQ((*t)[0].second.size(), 93u * 65);
  auto q = collect_levels(file->messages, 0, 1, 0, aligner);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "missing GRIB records for discipline=0 category=1 number=0 level_type=100");
  // The file has no specific humidity, as the failed collection above shows, so the mixing ratio
  // comes from relative humidity and needs the temperature levels passed in.
  auto moisture = decode_pressure_mixing_ratio_levels(file->messages, *t, aligner);
  ASSERT_TRUE(moisture);
  auto u = collect_levels(file->messages, 0, 2, 2, aligner);
  auto v = collect_levels(file->messages, 0, 2, 3, aligner);
  auto gh = decode_height_levels(file->messages, aligner);
  ASSERT_TRUE(u && v && gh);
  EXPECT_EQ(common_isobaric_levels(*t, *moisture, *u, *v, *gh), (std::vector<double>{85000, 50000, 30000}));
  LevelList no_500 = *gh;
  // Index 1 is the 500 hPa entry. Taking it out of a single list must remove that level from the
  // common set, since a level counts only if all five lists have it.
  no_500.erase(no_500.begin() + 1);
  EXPECT_EQ(common_isobaric_levels(*t, *moisture, *u, *v, no_500), (std::vector<double>{85000, 30000}));

  auto without_t = fieldcodec::grib2::parser::Grib2File::from_bytes(
      read_bytes(fixtures() / "nam_pressure_rh_without_t.grib2"));
  auto t_upper = collect_levels(without_t->messages, 0, 0, 0, aligner);
  ASSERT_TRUE(t_upper);
  // The temperature list lacks 850 hPa while a humidity record exists there. The level is reported
  // as an error and is not quietly dropped.
  EXPECT_EQ(decode_pressure_mixing_ratio_levels(without_t->messages, *t_upper, aligner).error().message(),
            "missing temperature level 85000 for RH fallback");
}

TEST(PressureDecode, ValidationOfLengths) {
  PressureFields p;
  p.pressure_levels_hpa = {1000};
  // One level on a 2 by 1 grid asks for two values in each required volume.
  p.temperature_c_3d = p.qvapor_kgkg_3d = p.u_ms_3d = p.v_ms_3d = p.gh_m_3d = {1, 2};
  EXPECT_TRUE(validate_pressure_decode_against_surface(p, std::nullopt, 2, 1));
  // An optional volume that is present must have the full length as well, and the message names
  // the field.
  p.cloud_ice_kgkg_3d = std::vector<double>{1};
  EXPECT_EQ(validate_pressure_decode_against_surface(p, std::nullopt, 2, 1).error().message(),
            "pressure decode optional field cloud_ice_kgkg_3d did not match the surface grid shape");
  // The short cloud ice volume is still in place, so this also fixes the order: a wrong required
  // volume is reported ahead of an optional one.
  p.gh_m_3d = {1};
  EXPECT_EQ(validate_pressure_decode_against_surface(p, std::nullopt, 2, 1).error().message(),
            "pressure decode fields did not match the surface grid shape");
}

// -------------------------------------------------------------------------------------- patterns

TEST(FetchPatterns, TableRowsAndTheOptionalSwitch) {
  using B = CanonicalBundleDescriptor;
  EXPECT_EQ(bundle_fetch_variable_patterns(ModelId::Hrrr, B::PressureAnalysis, "prs").size(), 13u);
  // Turning the optional variables off leaves 5 of the 13 patterns, the ones the required volumes
  // are built from: height, temperature, humidity and the two wind components.
  EXPECT_EQ(bundle_fetch_variable_patterns(ModelId::Hrrr, B::PressureAnalysis, "prs", false),
            (std::vector<std::string>{"HGT", "TMP", "SPFH", "UGRD", "VGRD"}));
  // An empty list means that the table has no variable filter for the combination; it is a valid
  // answer and not an error.
  EXPECT_TRUE(bundle_fetch_variable_patterns(ModelId::Rap, B::PressureAnalysis, "x").empty());
  EXPECT_EQ(bundle_fetch_variable_patterns(ModelId::Rap, B::SurfaceAnalysis, "x").size(), 9u);
  EXPECT_EQ(bundle_fetch_variable_patterns(ModelId::Hrrr, B::SurfaceAnalysis, "sfc").size(), 7u);
  EXPECT_EQ(bundle_fetch_variable_patterns(ModelId::Gfs, B::NativeAnalysis, "nat-na").size(), 9u);
  // For the native bundle the product string takes part in the choice: the same model gives 18
  // patterns for one product and none for another.
  EXPECT_EQ(bundle_fetch_variable_patterns(ModelId::Hrrr, B::NativeAnalysis, "sfc").size(), 18u);
  EXPECT_TRUE(bundle_fetch_variable_patterns(ModelId::Hrrr, B::NativeAnalysis, "prs").empty());
  EXPECT_TRUE(bundle_fetch_variable_patterns(ModelId::Aifs, B::SurfaceAnalysis, "x").empty());
}

}  // namespace
}  // namespace corvane_products
