// Grid templates and per-point coordinates.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "grib_builder.hpp"

using namespace gribtest;
using fieldcodec::grib2::grid::grid_latlon;
using fieldcodec::grib2::grid::GridDefinition;
using fieldcodec::grib2::parser::Grib2File;

namespace {

// Section 3 is wrapped in a whole message with a section 4, because the grid can only be read from
// a parsed field. On a parse error the test is marked failed and a default grid comes back, so the
// caller's later checks still run without touching a missing message.
GridDefinition parse_grid(const Octets& section3) {
  auto r = Grib2File::from_bytes(message({section3, sec4(0, 34)}));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r && !r->messages.empty() ? r->messages[0].grid : GridDefinition{};
}

// Both outcomes become one string, so a table can compare an accepted section and a refused one
// with the same EXPECT_EQ.
std::string grid_error(const Octets& section3) {
  auto r = Grib2File::from_bytes(message({section3, sec4(0, 34)}));
  return r ? "<no error>" : r.error().message();
}

// Sphere radius in metres. Twice this value is the 12742458.0 used as the diameter in the polar
// stereographic check further down.
constexpr double kR = 6371229.0;
constexpr double kD2R = 0.017453292519943295;

}  // namespace

TEST(GribGrid, TemplatesTooShort) {
  // `min` is the smallest section length in octets that is accepted, and `text` is the error
  // expected one octet below it.
  struct Case {
    std::uint16_t tmpl;
    std::size_t min;
    const char* text;
  };
  // Template 1 is listed twice because two length checks apply to it. At 83 octets the rotated
  // message appears, but at 71 the template 0 message does, so the shared lat/lon length is tested
  // before the rotated one.
  const Case cases[] = {
      {0, 72, "Parse error: Section 3 template 0 too short"},
      {1, 84, "Parse error: Section 3 template 1 (Rotated Lat/Lon) too short"},
      {1, 72, "Parse error: Section 3 template 0 too short"},
      {10, 72, "Parse error: Section 3 template 10 (Mercator) too short"},
      {20, 65, "Parse error: Section 3 template 20 (Polar Stereographic) too short"},
      {30, 81, "Parse error: Section 3 template 30 too short"},
      {40, 72, "Parse error: Section 3 template 40 (Gaussian) too short"},
      {90, 72, "Parse error: Section 3 template 90 (Space View) too short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grid_error(Section(3, c.min - 1).u16(13, c.tmpl)), c.text) << c.tmpl;
    // A template 1 section of 72 octets passes the shared check but is still under its own 84, so
    // it cannot be expected to parse.
    if (!(c.tmpl == 1 && c.min == 72)) {
      EXPECT_EQ(grid_error(Section(3, c.min).u16(13, c.tmpl)), "<no error>") << c.tmpl;
    }
  }
  // Other templates need no minimum; Ni/Nj are taken from octets 31-38 when present.
  EXPECT_EQ(grid_error(Section(3, 14).u16(13, 101)), "<no error>");
  // 38 octets is the shortest section that holds both counts: Ni fills octets 31-34 and Nj octets
  // 35-38.
  const auto g = parse_grid(Section(3, 38).u16(13, 12).u32(31, 7).u32(35, 9));
  EXPECT_EQ(g.ni, 7u);
  EXPECT_EQ(g.nj, 9u);
  EXPECT_EQ(g.template_number, 12);
}

TEST(GribGrid, LatLonAngleUnits) {
  // `basic` and `sub` are the basic angle and its subdivisions, and an angle in degrees is the
  // stored integer times basic / sub. `divisor` is the inverse, sub / basic.
  struct Case {
    std::uint32_t basic, sub;
    double divisor;
  };
  // With 1 and 1000 the stored -45000 becomes -45 degrees, and with 2 and 1 the divisor is 0.5,
  // giving -90000. A basic angle of 0 selects millionths even if the subdivisions are missing (all
  // ones), while both missing means whole degrees. The parser passes on out-of-range degrees as
  // they are.
  const Case cases[] = {
      {0, 0, 1e6}, {0, 0xffffffffu, 1e6}, {1, 1000, 1e3}, {0xffffffffu, 0xffffffffu, 1.0}, {2, 1, 0.5}};
  for (const auto& c : cases) {
    auto s = sec3_latlon(3, 2, 0, 0, 0, 0, 0x40);
    s.u32(39, c.basic)
        .u32(43, c.sub)
        .sm32(47, -45000)
        .sm32(51, 12000)
        .u8(55, 48)
        .sm32(56, 45000)
        .sm32(60, 36000);
    // The increments are written as unsigned values, unlike the sign-and-magnitude corner angles,
    // but they share the same divisor.
    s.u32(64, 500).u32(68, 250);
    const auto g = parse_grid(s);
    EXPECT_DOUBLE_EQ(g.la1, -45000 / c.divisor) << c.basic;
    EXPECT_DOUBLE_EQ(g.lo1, 12000 / c.divisor);
    EXPECT_DOUBLE_EQ(g.la2, 45000 / c.divisor);
    EXPECT_DOUBLE_EQ(g.dx, 500 / c.divisor);
    EXPECT_DOUBLE_EQ(g.dy, 250 / c.divisor);
    EXPECT_EQ(g.resolution_flags, 48);
    EXPECT_EQ(g.scanning_mode, 0x40);
  }
}

TEST(GribGrid, ProjectedTemplateFields) {
  // Rotated: pole in millionths whatever the angle unit; rotation angle an IEEE single.
  auto rot = Section(3, 84);
  // The angle unit is set to 1/100 degree on purpose. If it were applied to the pole, -40000000
  // would become -400000 degrees instead of -40.
  rot.u16(13, 1)
      .u32(31, 4)
      .u32(35, 3)
      .u32(39, 1)
      .u32(43, 100)
      .sm32(73, -40000000)
      .sm32(77, 10000000)
      .f32(81, 2.5f);
  auto g = parse_grid(rot);
  EXPECT_DOUBLE_EQ(g.south_pole_lat, -40.0);
  EXPECT_DOUBLE_EQ(g.south_pole_lon, 10.0);
  EXPECT_DOUBLE_EQ(g.rotation_angle, 2.5);

  auto lam = Section(3, 81);
  lam.u16(13, 30)
      .u32(31, 1799)
      .u32(35, 1059)
      .sm32(39, 21138123)
      .sm32(43, 237280472)
      .u8(47, 8)
      .sm32(52, 262500000);
  // Lambert grid lengths are stored in millimetres and reach the definition in metres, so 3000000
  // becomes 3000.0. Angles here are in millionths of a degree, with no basic angle to choose
  // another unit.
  lam.u32(56, 3000000).u32(60, 3000000).u8(65, 64).sm32(66, 38500000).sm32(70, 38500000).sm32(74, -90000000);
  g = parse_grid(lam);
  EXPECT_EQ(g.ni, 1799u);
  EXPECT_DOUBLE_EQ(g.la1, 21.138123);
  EXPECT_DOUBLE_EQ(g.lo1, 237.280472);
  EXPECT_DOUBLE_EQ(g.lov, 262.5);
  EXPECT_DOUBLE_EQ(g.dx, 3000.0);
  EXPECT_DOUBLE_EQ(g.latin2, 38.5);
  EXPECT_DOUBLE_EQ(g.south_pole_lat, -90.0);
  EXPECT_EQ(g.resolution_flags, 8);
  EXPECT_EQ(g.scanning_mode, 64);

  auto ps = Section(3, 65);
  ps.u16(13, 20)
      .u32(31, 10)
      .u32(35, 5)
      .sm32(39, -60000000)
      .sm32(48, -70000000)
      .sm32(52, 10000000)
      .u32(56, 1500)
      .u8(64, 128)
      .u8(65, 64);
  g = parse_grid(ps);
  EXPECT_DOUBLE_EQ(g.la1, -60.0);
  EXPECT_DOUBLE_EQ(g.lad, -70.0);
  EXPECT_DOUBLE_EQ(g.lov, 10.0);
  // 1500 mm is 1.5 m. A value that is not a whole number of metres shows that the conversion keeps
  // the fraction.
  EXPECT_DOUBLE_EQ(g.dx, 1.5);
  EXPECT_EQ(g.projection_centre, 128);

  auto merc = Section(3, 72);
  merc.u16(13, 10)
      .u32(31, 2)
      .u32(35, 2)
      .sm32(48, 20000000)
      .sm32(52, 30000000)
      .sm32(56, 40000000)
      .u8(60, 64)
      .u32(65, 2500)
      .u32(69, 1250);
  g = parse_grid(merc);
  EXPECT_DOUBLE_EQ(g.lad, 20.0);
  EXPECT_DOUBLE_EQ(g.la2, 30.0);
  EXPECT_DOUBLE_EQ(g.lo2, 40.0);
  EXPECT_DOUBLE_EQ(g.dx, 2.5);
  EXPECT_DOUBLE_EQ(g.dy, 1.25);

  auto sv = Section(3, 72);
  sv.u16(13, 90)
      .u32(31, 3712)
      .u32(35, 3712)
      .sm32(43, -9500000)
      .u32(48, 3622)
      .u32(52, 3610)
      .u32(56, 1856000)
      .u32(60, 1856500);
  sv.u8(64, 0).u32(69, 6610700);
  g = parse_grid(sv);
  EXPECT_DOUBLE_EQ(g.sub_satellite_lon, -9.5);
  // Space view dx stays as stored, because it counts grid lengths across the Earth's apparent disc
  // and is not a distance. The sub-satellite point xp and yp is in thousandths of a grid length,
  // so 1856500 gives 1856.5.
  EXPECT_DOUBLE_EQ(g.dx, 3622.0);
  EXPECT_DOUBLE_EQ(g.xp, 1856.0);
  EXPECT_DOUBLE_EQ(g.yp, 1856.5);
  // The stored 6610700 is 6.6107 Earth radii from the centre. Taking off one radius leaves the
  // height above the surface, 5.6107 radii.
  EXPECT_NEAR(g.camera_altitude, 5.6107 * kR, 1e-6);
}

TEST(GribGrid, GaussianTemplate) {
  // Four row counts of two octets each follow the 72 fixed octets, so 80 is the exact length
  // needed. Ni is all ones, which marks the grid as reduced.
  auto s = Section(3, 80);
  s.u16(13, 40)
      .u32(31, 0xffffffffu)
      .u32(35, 4)
      .sm32(47, 60000000)
      .sm32(56, -60000000)
      .sm32(60, 350000000)
      .u32(68, 0);
  s.u16(73, 0).u16(75, 1).u16(77, 2).u16(79, 0);
  auto g = parse_grid(s);
  EXPECT_TRUE(g.is_reduced);
  ASSERT_NE(g.points_per_row, nullptr);
  EXPECT_EQ(*g.points_per_row, (std::vector<std::uint32_t>{0, 1, 2, 0}));
  // |-60 - 60| / 3 = 40, so the rows lie at 60, 20, -20 and -60.
  EXPECT_DOUBLE_EQ(g.dy, 40.0);  // N = 0: |la2 - la1| / (Nj - 1)
  const auto c = grid_latlon(g);
  // Empty rows add no points but still use up a latitude. The first point is therefore on row 1 at
  // 20 degrees and the next two are on row 2 at -20.
  ASSERT_EQ(c.lat.size(), 3u);
  EXPECT_DOUBLE_EQ(c.lat[0], 20.0);
  EXPECT_DOUBLE_EQ(c.lon[0], 0.0);
  EXPECT_DOUBLE_EQ(c.lat[1], -20.0);
  // The two points of this row sit on lo1 = 0 and lo2 = 350, so a row of several points ends on
  // lo2.
  EXPECT_DOUBLE_EQ(c.lon[2], 350.0);

  // One octet short of the row counts: reduced without a list, no coordinates, no error.
  g = parse_grid(Section(3, 79).u16(13, 40).u32(31, 0xfffffffeu).u32(35, 4));
  // Ni = 0xfffffffe counts as reduced just as all ones does. A null list with the flag set is a
  // valid state that users of the grid must handle.
  EXPECT_TRUE(g.is_reduced);
  EXPECT_EQ(g.points_per_row, nullptr);
  EXPECT_TRUE(grid_latlon(g).lat.empty());

  // Regular Gaussian grid: dy from N, rows on the quadrature latitudes.
  const auto lats = fieldcodec::grib2::grid::gaussian_latitudes(80);
  auto reg = Section(3, 72);
  // The corner latitudes are rounded to millionths of a degree, as the section stores them, so
  // they only approximate the quadrature values.
  reg.u16(13, 40).u32(31, 4).u32(35, 160).sm32(47, static_cast<std::int32_t>(std::lround(lats[0] * 1e6)));
  reg.sm32(56, static_cast<std::int32_t>(std::lround(lats[159] * 1e6)))
      .sm32(60, 270000000)
      .u32(64, 90000000)
      .u32(68, 80);
  g = parse_grid(reg);
  EXPECT_DOUBLE_EQ(g.dy, 90.0 / 80);
  EXPECT_DOUBLE_EQ(g.dx, 90.0);
  const auto rc = grid_latlon(g);
  ASSERT_EQ(rc.lat.size(), 640u);
  // The match is far tighter than the rounding of la1 allows, which shows that row latitudes come
  // from the quadrature table and la1 only locates the row.
  EXPECT_DOUBLE_EQ(rc.lat[0], lats[0]);
  // With four points per row, index 4 * 79 is the first point of row 79, the last row north of the
  // equator. Index 639 is the last point of the whole grid.
  EXPECT_DOUBLE_EQ(rc.lat[4 * 79], lats[79]);
  EXPECT_DOUBLE_EQ(rc.lat[639], lats[159]);
  EXPECT_DOUBLE_EQ(rc.lon[3], 270.0);
}

TEST(GribGrid, GaussianRowsForLargeN) {
  // A regional cut of an N = 5000 grid takes exactly its quadrature rows: no even spacing above any
  // size. An N whose rows would cost more than the work budget gets no coordinates at all.
  const auto lats = fieldcodec::grib2::grid::gaussian_latitudes(5000);
  // N counts the rows between a pole and the equator, so the full set holds 2N latitudes.
  ASSERT_EQ(lats.size(), 10000u);
  // Builds a grid of two columns whose N is independent of its row count, which is what makes it a
  // regional cut.
  const auto make = [](std::uint32_t n, double la1, double la2, std::uint32_t rows) {
    auto sec = Section(3, 72);
    sec.u16(13, 40).u32(31, 2).u32(35, rows).sm32(47, static_cast<std::int32_t>(std::lround(la1 * 1e6)));
    sec.sm32(56, static_cast<std::int32_t>(std::lround(la2 * 1e6)))
        .sm32(60, 1000000)
        .u32(64, 1000000)
        .u32(68, n);
    return parse_grid(sec);
  };
  const auto cut = grid_latlon(make(5000, lats[100], lats[149], 50));
  ASSERT_EQ(cut.lat.size(), 100u);
  // Neighbouring rows are about 180 / 10000 = 0.018 degrees apart. The tolerance absorbs the
  // rounding of la1 and la2 but would expose a cut placed one row off.
  for (std::size_t j = 0; j < 50; ++j) EXPECT_NEAR(cut.lat[2 * j], lats[100 + j], 2e-6) << j;
  // This grid has only 20 points, so it is the size of N, here 2^29, and not the point count that
  // leads to the empty result.
  EXPECT_TRUE(grid_latlon(make(1u << 29, 10.0, 9.99, 10)).lat.empty());
}

TEST(GribGrid, GaussianLatitudes) {
  using fieldcodec::grib2::grid::gaussian_latitudes;
  // The smallest case can be checked by hand: the two-point Gauss nodes are ±1/√3, and asin(1/√3)
  // is 35.264 degrees.
  const auto one = gaussian_latitudes(1);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_NEAR(one[0], 35.264389682754654, 1e-12);
  EXPECT_NEAR(one[1], -35.264389682754654, 1e-12);
  const auto n80 = gaussian_latitudes(80);
  ASSERT_EQ(n80.size(), 160u);
  EXPECT_NEAR(n80[0], 89.14151942646112, 1e-11);
  // Index N - 1 is the row closest to the equator on the northern side, since the latitudes run
  // from north to south.
  EXPECT_NEAR(n80[79], 0.5607449425442227, 1e-11);
  const auto n640 = gaussian_latitudes(640);
  EXPECT_NEAR(n640[0], 89.89239644559007, 1e-11);
  EXPECT_NEAR(n640[639], 0.07028503954619733, 1e-11);
  EXPECT_TRUE(gaussian_latitudes(0).empty());
}

TEST(GribGrid, RegularLatLonCoordinates) {
  GridDefinition g;
  g.ni = 3;
  g.nj = 1;
  g.la1 = 10;
  g.lo1 = 359;
  g.lo2 = 1;
  auto c = grid_latlon(g);
  // From 359 to 1 the row runs east across Greenwich, a span of 2 degrees and a step of 1. The
  // value 360 is kept, while 361 is folded to 1. With a single row there is no latitude step to
  // work out and la1 is used.
  EXPECT_EQ(c.lon, (std::vector<double>{359, 360, 1}));
  EXPECT_EQ(c.lat, (std::vector<double>{10, 10, 10}));

  g = GridDefinition{};
  g.ni = 2;
  g.nj = 3;
  g.la1 = 50;
  g.la2 = 40;
  g.lo1 = -190;
  g.lo2 = -170;
  c = grid_latlon(g);
  EXPECT_EQ(c.lat, (std::vector<double>{50, 50, 45, 45, 40, 40}));
  // -190 lies below -180 and becomes 170, while -170 is already in range and keeps its sign.
  EXPECT_EQ(c.lon, (std::vector<double>{170, -170, 170, -170, 170, -170}));
}

TEST(GribGrid, ScanningModeOrdersThePoints) {
  // `lat` and `lon` list the expected coordinates in file order. In the mode octet 0x80 runs rows
  // westwards, 0x40 runs them northwards, 0x20 stores points along j first and 0x10 reverses every
  // second row.
  struct Case {
    const char* name;
    std::uint8_t mode;
    double lo1, lo2;
    std::vector<double> lat, lon;
  };
  // 3 x 2 grid: rows at 10 and 20, columns at 0, 5, 10 (or 10, 5, 0 running west).
  const Case cases[] = {
      {"+i", 0x40, 0, 10, {10, 10, 10, 20, 20, 20}, {0, 5, 10, 0, 5, 10}},
      {"-i", 0xC0, 10, 0, {10, 10, 10, 20, 20, 20}, {10, 5, 0, 10, 5, 0}},
      {"alternating rows", 0x50, 0, 10, {10, 10, 10, 20, 20, 20}, {0, 5, 10, 10, 5, 0}},
      {"points consecutive along j", 0x60, 0, 10, {10, 20, 10, 20, 10, 20}, {0, 0, 5, 5, 10, 10}},
  };
  for (const auto& c : cases) {
    GridDefinition g;
    g.ni = 3;
    g.nj = 2;
    g.la1 = 10;
    g.la2 = 20;
    g.lo1 = c.lo1;
    g.lo2 = c.lo2;
    g.scanning_mode = c.mode;
    const auto r = grid_latlon(g);
    EXPECT_EQ(r.lat, c.lat) << c.name;
    EXPECT_EQ(r.lon, c.lon) << c.name;
  }
}

TEST(GribGrid, RotatedWithSouthPoleAtMinus90IsTheRegularGrid) {
  GridDefinition g;
  g.template_number = 1;
  g.ni = 4;
  g.nj = 3;
  g.la1 = -30;
  g.la2 = 30;
  g.lo1 = 0;
  g.lo2 = 270;
  g.south_pole_lat = -90;
  const auto c = grid_latlon(g);
  // The last longitude is -90 and not 270 because the rotated path returns longitudes from an
  // inverse rotation, even when that rotation changes nothing.
  const double lats[] = {-30, 0, 30}, lons[] = {0, 90, 180, -90};
  ASSERT_EQ(c.lat.size(), 12u);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(c.lat[j * 4 + i], lats[j], 1e-9);
      // Compares longitudes modulo 360. Equal ones give 540 mod 360 = 180, and centring on 180
      // keeps a tiny negative rounding error from wrapping round to almost 360.
      EXPECT_NEAR(std::fmod(c.lon[j * 4 + i] - lons[i] + 540.0, 360.0), 180.0, 1e-9) << i;
      EXPECT_GE(c.lon[j * 4 + i], -180.0);
      EXPECT_LT(c.lon[j * 4 + i], 360.0);
    }
  EXPECT_NEAR(c.lon[3], -90.0, 1e-9);  // a regular 270 comes out as -90
}

// The first point of a projected grid is the first grid point of the section.
TEST(GribGrid, ProjectedGridsStartAtTheFirstGridPoint) {
  struct Case {
    const char* name;
    GridDefinition g;
  };
  // Each grid has 5 x 4 points at 3000 m with +j scanning. The projection angles are left for the
  // caller to set.
  auto make = [](std::uint16_t t, double la1, double lo1) {
    GridDefinition g;
    g.template_number = t;
    g.ni = 5;
    g.nj = 4;
    g.la1 = la1;
    g.lo1 = lo1;
    g.dx = g.dy = 3000;
    g.scanning_mode = 0x40;
    return g;
  };
  std::vector<Case> cases;
  auto lam = make(30, 21.138123, 237.280472);
  lam.lov = 262.5;
  lam.latin1 = lam.latin2 = 38.5;
  cases.push_back({"Lambert tangent", lam});
  auto secant = make(30, 12.19, 226.541);
  secant.lov = 265;
  secant.latin1 = 25;
  secant.latin2 = 45;
  cases.push_back({"Lambert secant", secant});
  auto south_cone = make(30, -40, 130);
  south_cone.lov = 135;
  south_cone.latin1 = south_cone.latin2 = -30;
  cases.push_back({"Lambert southern cone", south_cone});
  auto ps = make(20, 40.53, 181.429);
  ps.lov = 210;
  ps.lad = 60;
  cases.push_back({"polar stereographic north", ps});
  auto pss = make(20, -50, 20);
  pss.lov = 0;
  pss.lad = -60;
  // Flag 128 puts the projection centre at the south pole.
  pss.projection_centre = 128;
  cases.push_back({"polar stereographic south", pss});
  auto merc = make(10, -10, 100);
  merc.lad = 20;
  cases.push_back({"Mercator", merc});
  for (const auto& c : cases) {
    const auto r = grid_latlon(c.g);
    ASSERT_EQ(r.lat.size(), 20u) << c.name;
    EXPECT_NEAR(r.lat[0], c.g.la1, 1e-9) << c.name;
    const double lo = c.g.lo1 > 360 ? c.g.lo1 - 360 : c.g.lo1;
    EXPECT_NEAR(std::fmod(r.lon[0] - lo + 720.0, 360.0), 0.0, 1e-9) << c.name;
    // Rows step northwards with +j scanning and southwards without it.
    auto flipped = c.g;
    // Clearing the +j bit keeps the first point in place and puts the second row on its other
    // side. Index 5 is the first point of that second row, as ni is 5.
    flipped.scanning_mode = 0;
    const auto f = grid_latlon(flipped);
    const bool north_first = c.g.template_number == 20 && c.g.projection_centre == 128;
    (void)north_first;
    EXPECT_GT(r.lat[5] - r.lat[0], 0.0) << c.name;
    EXPECT_LT(f.lat[5] - f.lat[0], 0.0) << c.name;
    EXPECT_NEAR(f.lat[0], r.lat[0], 1e-12) << c.name;
  }
}

// A few points of a Lambert grid, by file position, carry the very bits the whole grid gives them,
// whatever the scanning; other templates and positions past the grid give nothing.
TEST(GribGrid, ChosenPointsMatchTheWholeGrid) {
  GridDefinition g;
  g.template_number = 30;
  g.ni = 7;
  g.nj = 5;
  g.la1 = 21.138123;
  g.lo1 = 237.280472;
  g.lov = 262.5;
  g.latin1 = 38.5;
  g.latin2 = 42.0;
  g.dx = 3000;
  g.dy = 2500;
  // On this 7 x 5 grid these are the ends of the first row, the start of the second, a middle
  // point (17 = 2 * 7 + 3), the start of the last row and the last point. The trailing 3 is out of
  // order, so results must follow the request and not the file.
  const std::vector<std::uint64_t> positions = {0, 6, 7, 17, 28, 34, 3};
  for (const std::uint8_t scanning : {0x40, 0x00, 0x80, 0x60, 0x50, 0xC0}) {
    g.scanning_mode = scanning;
    const auto all = grid_latlon(g);
    const auto some = fieldcodec::grib2::grid::grid_latlon_at(g, positions);
    ASSERT_EQ(some.lat.size(), positions.size()) << int(scanning);
    for (std::size_t k = 0; k < positions.size(); ++k) {
      // Comparing bit patterns allows no rounding difference at all and even tells 0.0 from -0.0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(some.lat[k]), std::bit_cast<std::uint64_t>(all.lat[positions[k]]))
          << int(scanning) << " " << positions[k];
      EXPECT_EQ(std::bit_cast<std::uint64_t>(some.lon[k]), std::bit_cast<std::uint64_t>(all.lon[positions[k]]))
          << int(scanning) << " " << positions[k];
    }
  }
  // The grid has 35 points, so 35 is the first position past the end. It empties the whole result
  // even though position 0 is valid.
  const std::vector<std::uint64_t> past = {0, 35};
  EXPECT_TRUE(fieldcodec::grib2::grid::grid_latlon_at(g, past).lat.empty());
  auto polar = g;
  polar.template_number = 20;
  polar.lad = 60;
  EXPECT_TRUE(fieldcodec::grib2::grid::grid_latlon_at(polar, positions).lat.empty());
}

// Whole rows in 32 bits are, point for point and bit for bit, the 32-bit rounding of the scalar
// inverse with the longitude folded into (-180, 180], in both directions along a row: on a 3 km
// CONUS grid, a southern cone, a grid whose longitudes run through the fold edges (180 and 360),
// a grid starting at the pole and a nearly flat cone.
TEST(GribGrid, LambertRowsInThirtyTwoBitsAreTheScalarPoints) {
  struct Case {
    const char* name;
    std::uint32_t ni, nj;
    double la1, lo1, lov, latin1, latin2, dx, dy;
  };
  const Case cases[] = {
      {"conus 3 km", 1799, 1059, 21.138123, 237.280472, 262.5, 38.5, 38.5, 3000, 3000},
      {"southern cone", 203, 97, -52.0, 110.0, 135.0, -30.0, -60.0, 20000, 20000},
      {"across 180", 301, 41, 40.0, 150.0, 180.0, 45.0, 45.0, 25000, 25000},
      {"across 360", 157, 23, 45.0, 340.0, 0.0, 50.0, 50.0, 30000, 30000},
      {"from the pole", 61, 61, 90.0, 0.0, 0.0, 60.0, 60.0, 50000, 50000},
      {"nearly flat", 99, 13, 0.5, 10.0, 20.0, 1.0, 1.0, 40000, 40000},
      {"short rows", 7, 3, 30.0, 250.0, 262.5, 38.5, 38.5, 3000, 3000},
  };
  for (const Case& c : cases) {
    GridDefinition g;
    g.template_number = 30;
    g.ni = c.ni, g.nj = c.nj, g.la1 = c.la1, g.lo1 = c.lo1, g.lov = c.lov;
    g.latin1 = c.latin1, g.latin2 = c.latin2, g.dx = c.dx, g.dy = c.dy;
    g.scanning_mode = 0x40;
    const auto inverse = fieldcodec::grib2::grid::LambertInverse::of(g);
    ASSERT_TRUE(inverse) << c.name;
    std::vector<float> lat(c.ni), lon(c.ni);
    std::size_t mismatches = 0;
    for (std::uint32_t j = 0; j < c.nj; ++j) {
      for (const int step : {1, -1}) {
        // A row taken westwards starts at its last column, so both directions cover the same
        // points in opposite order.
        const std::uint32_t first = step > 0 ? 0 : c.ni - 1;
        inverse->row_f32(j, first, step, c.ni, lat.data(), lon.data());
        for (std::uint32_t k = 0; k < c.ni; ++k) {
          // `k * step` is unsigned, so a step of -1 wraps, and adding `first` wraps it back. With
          // first = 6 and k = 2 the column is 4.
          const auto [la, lo] = (*inverse)(first + k * step, j);
          const float want_lat = static_cast<float>(la);
          // Folding happens in double precision before the rounding to float. The comparison is
          // strict, so exactly 180 stays 180 while 270 becomes -90.
          const float want_lon = static_cast<float>(lo > 180.0 ? lo - 360.0 : lo);
          if (std::bit_cast<std::uint32_t>(lat[k]) != std::bit_cast<std::uint32_t>(want_lat) ||
              std::bit_cast<std::uint32_t>(lon[k]) != std::bit_cast<std::uint32_t>(want_lon)) {
            // Only the first five mismatches of a case are printed, since the largest grid
            // compares about 3.8 million points over both directions. The total is still checked
            // below.
            if (++mismatches <= 5)
              ADD_FAILURE() << c.name << " row " << j << " point " << first + k * step << ": " << lat[k] << ","
                            << lon[k] << " vs " << want_lat << "," << want_lon;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0u) << c.name;
  }
  GridDefinition latlon;
  latlon.ni = latlon.nj = 2;
  // A definition that is not Lambert gives an empty result, so callers must test it before use.
  EXPECT_FALSE(fieldcodec::grib2::grid::LambertInverse::of(latlon));
}

TEST(GribGrid, PolesAndConeApex) {
  // North polar stereographic: the point one row up from la1 = 60 on the central meridian.
  GridDefinition ps;
  ps.template_number = 20;
  ps.ni = 1;
  ps.nj = 2;
  ps.la1 = 60;
  ps.lo1 = ps.lov = 10;
  ps.lad = 60;
  // k is the sphere's diameter scaled so that lengths are true at 60 degrees. A latitude lies k *
  // tan(45° - lat / 2) from the pole, which for 60 is k * tan(15°), about 3,186 km. Using this as
  // dy puts the second row on the pole.
  const double k = (1 + std::sin(60 * kD2R)) / 2 * 12742458.0;
  ps.dy = k * std::tan(std::numbers::pi / 4 - 30 * kD2R);
  ps.scanning_mode = 0x40;
  // Exactly 90 is required, although the computed distance from the pole may be a rounding error
  // away from zero.
  EXPECT_EQ(grid_latlon(ps).lat[1], 90.0);
  // South pole centre (flag 128): from la1 = -60 the pole is one row further south.
  auto south = ps;
  south.la1 = -60;
  south.projection_centre = 128;
  south.scanning_mode = 0;
  // The distance is the same by symmetry. lad is still +60 from the copied grid, so its sign must
  // not alter the scale here.
  south.dy = k * std::tan(std::numbers::pi / 4 - 30 * kD2R);
  EXPECT_EQ(grid_latlon(south).lat[1], -90.0);

  // Lambert with latin1 = latin2: n = sin(latin1); the cone apex gets latitude 90.
  GridDefinition lam;
  lam.template_number = 30;
  lam.ni = 1;
  lam.nj = 2;
  lam.la1 = 40;
  lam.lo1 = lam.lov = 250;
  lam.latin1 = lam.latin2 = 45;
  const double n = std::sin(45 * kD2R);
  // rf is the Lambert radius constant for a tangent cone, where 22.5 is half of latin1. Dividing
  // by the tangent power at la1 (20 is half of 40) gives the first point's distance from the apex,
  // and with that as dy the second row lands on it.
  const double rf = kR * std::cos(45 * kD2R) * std::pow(std::tan(std::numbers::pi / 4 + 22.5 * kD2R), n) / n;
  lam.dy = rf / std::pow(std::tan(std::numbers::pi / 4 + 20 * kD2R), n);
  lam.scanning_mode = 0x40;
  EXPECT_EQ(grid_latlon(lam).lat[1], 90.0);
}

TEST(GribGrid, SpaceView) {
  GridDefinition g;
  g.template_number = 90;
  g.ni = g.nj = 11;
  g.dx = g.dy = 8;  // the Earth spans 8 grid lengths
  g.xp = g.yp = 5;
  g.sub_satellite_lon = 140.7;
  g.camera_altitude = 35785831;
  g.scanning_mode = 0x40;
  const auto c = grid_latlon(g);
  ASSERT_EQ(c.lat.size(), 121u);
  // Row 5, column 5 is the sub-satellite point given by xp and yp, so it must return latitude 0
  // and the satellite's own longitude.
  EXPECT_NEAR(c.lat[5 * 11 + 5], 0.0, 1e-9);
  EXPECT_NEAR(c.lon[5 * 11 + 5], 140.7, 1e-9);
  EXPECT_GT(c.lon[5 * 11 + 6], 140.7);                        // +i runs east
  EXPECT_GT(c.lat[6 * 11 + 5], 0.0);                          // +j runs north
  // The corner is 5 grid lengths off centre both ways, about 7.1 in all, against a disc radius of
  // 4. Such points are kept as NaN, so the arrays still have one entry per grid point.
  EXPECT_TRUE(std::isnan(c.lat[0]) && std::isnan(c.lon[0]));  // corner: off the disc
}

TEST(GribGrid, NoCoordinates) {
  GridDefinition g;
  g.template_number = 12;
  g.ni = g.nj = 4;
  EXPECT_TRUE(grid_latlon(g).lat.empty());
  g.template_number = 0;
  g.ni = 0;
  EXPECT_TRUE(grid_latlon(g).lat.empty());
  // Above the 100,000,000-point limit nothing is allocated.
  g.ni = 0xffffffffu;
  // The point count must be formed in 64 bits. In 32 bits this product would wrap to 1 and pass
  // the limit.
  g.nj = 0xffffffffu;
  for (std::uint16_t t : {0, 1, 10, 20, 30, 40, 90}) {
    g.template_number = t;
    EXPECT_TRUE(grid_latlon(g).lat.empty()) << t;
  }
  // 10001 * 10000 is 100,010,000, just over the limit, so this tests the bound itself and not an
  // extreme size.
  g.ni = 10001;
  g.nj = 10000;
  g.template_number = 0;
  EXPECT_TRUE(grid_latlon(g).lon.empty());
  g.is_reduced = true;
  EXPECT_TRUE(grid_latlon(g).lat.empty());  // reduced without row counts
}
