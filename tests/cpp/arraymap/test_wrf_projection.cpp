// The WRF projector, the projected surface and its frame, the description documents and the
// basemap cut to the frame.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "products/arraymap/projection.hpp"
#include "products/arraymap/results.hpp"
#include "render/features.hpp"
#include "products/places/render_environment.hpp"

namespace corvane_products::arraymap::projection {
namespace {

using corvane_render::XY;

// One shared quiet NaN serves as bad input in the tests below and as the single spelling that the
// lattice digest folds for a coordinate that could not be placed.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills the spec in its field order: MAP_PROJ 1, TRUELAT1, TRUELAT2, STAND_LON, CEN_LAT, CEN_LON.
// CEN_LON stays unset because the Lambert case builds without it, and MemberOrder relies on that
// when it expects a null cen_lon.
ProjectionSpec lambert_spec(double t1, double t2, double stand_lon, double cen_lat) {
  return {1, t1, t2, stand_lon, cen_lat, std::nullopt};
}

// The renderer's projector with the attributes it was built from, as the documents read them.
struct Built {
  // Kept beside the projector because projection_info takes both: a polar TRUELAT1 of -60 projects
  // like 60, and only the spec still carries the sign.
  ProjectionSpec spec;
  ProjectionProjector projector;

  // Takes latitude first, while the XY that comes back has the eastward coordinate first. Callers
  // that hold a vertex as (lon, lat) must therefore pass y before x.
  XY project(double lat, double lon) const { return projection::project(projector, lat, lon); }
  // Meaningful only for a spec with MAP_PROJ 1, since it reads the Lambert member whatever kind
  // was built.
  const corvane_render::LambertConformal& cone() const { return projector.lambert; }
  std::string_view kind_name() const { return projection::kind_name(projector); }
  spec::ProjectionInfo projection_info() const { return projection::projection_info(spec, projector); }
};

// Uses EXPECT because a gtest ASSERT needs a function returning void. A refused spec therefore
// marks the test as failed and carries on with a default projector, so numbers that follow such a
// failure mean nothing.
Built build(const ProjectionSpec& spec) {
  auto p = projector_from_spec(spec);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return {spec, p ? *p : ProjectionProjector{}};
}

// Code 6 needs none of the five parameters, so they are all left unset. The clip tests use it
// because projected coordinates are then plain degrees and can be checked by eye.
const ProjectionSpec kLatLon{6, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};

TEST(WrfProjector, WorkedExamples) {
  const auto secant = build(lambert_spec(30, 60, -98, 39));
  // For parallels 30 and 60, n = ln(cos 30 / cos 60) / ln(tan 75 / tan 60) = 0.549306 / 0.76765 =
  // 0.71557. Both n and f are pure numbers, while rho0 is in metres on the 6370000 m sphere, which
  // is why its tolerance is so much wider.
  EXPECT_NEAR(secant.cone().n, 0.7155668, 5e-8);
  EXPECT_NEAR(secant.cone().f, 1.7930256, 5e-8);
  EXPECT_NEAR(secant.cone().rho0, 6724630.07, 5e-3);
  // Eight degrees east and one degree north of the origin. One degree of latitude is about 111 km,
  // and the rest of the 141 km in y comes from the parallel curving upwards away from the central
  // meridian.
  const XY a = secant.project(40, -90);
  EXPECT_NEAR(a.x, 659984.54, 5e-3);
  EXPECT_NEAR(a.y, 140965.11, 5e-3);
  // At CEN_LAT on STAND_LON the point's cone radius equals rho0 and its angle is zero, so both
  // coordinates cancel to zero up to rounding.
  const XY origin = secant.project(39, -98);
  EXPECT_NEAR(origin.x, 0.0, 1e-6);
  EXPECT_NEAR(origin.y, 0.0, 1e-6);

  const auto tangent = build(lambert_spec(38.5, 38.5, -97, 38.5));
  // With equal parallels the two-parallel formula is 0/0, so n has to come from sin(TRUELAT1)
  // instead. The radius then reduces to R / tan 38.5 = 6370000 / 0.795436, about 8008187 m.
  EXPECT_DOUBLE_EQ(tangent.cone().n, std::sin(38.5 * std::numbers::pi / 180.0));
  EXPECT_NEAR(tangent.cone().rho0, 8008187.54, 5e-3);
  // 1e-9 degrees apart already takes the secant formula (close, within its cancellation).
  const auto near_tangent = build(lambert_spec(38.5, 38.5 + 1e-9, -97, 38.5));
  // The inequality pins that the tangent case is not chosen by a tolerance: parallels that differ
  // at all go through the logarithms, where cancellation leaves a slightly different n.
  EXPECT_NE(near_tangent.cone().n, tangent.cone().n);
  EXPECT_NEAR(near_tangent.cone().n, tangent.cone().n, 1e-5);

  // A CEN_LAT of 90 selects the northern form, and STAND_LON -105 is the meridian that runs
  // straight down from the pole.
  const auto polar = build({2, 60, std::nullopt, -105, 90, std::nullopt});
  EXPECT_EQ(polar.kind_name(), "polar_stereographic_north");
  const XY p = polar.project(60, -105);
  EXPECT_NEAR(p.x, 0.0, 1e-6);
  // On the true latitude the radius (1 + sin 60) tan 15 R reduces to R cos 60 = 3185000 m, and on
  // the central meridian it lies wholly in negative y.
  EXPECT_NEAR(p.y, -3185000.0, 1e-6);
  // The pole is the origin of the plane whatever longitude is given, so 10 degrees here must not
  // move it.
  const XY pole = polar.project(90, 10);
  EXPECT_NEAR(pole.x, 0.0, 1e-6);
  EXPECT_NEAR(pole.y, 0.0, 1e-6);
  // The absolute true latitude scales; the sign only shows in the parameter object.
  const auto polar_neg = build({2, -60, std::nullopt, -105, 90, std::nullopt});
  EXPECT_EQ(polar_neg.project(50, -90).x, polar.project(50, -90).x);
  EXPECT_EQ(polar_neg.projection_info().at("lat_ts").get<double>(), -60.0);

  // The hemisphere follows the sign of CEN_LAT, not that of TRUELAT1: -0.5 is enough to choose the
  // south, while a CEN_LAT of exactly 0 further down still counts as north.
  const auto south = build({2, -71, std::nullopt, 0, -0.5, std::nullopt});
  EXPECT_EQ(south.kind_name(), "polar_stereographic_south");
  EXPECT_EQ(south.projection_info().at("lat_0").get<double>(), -90.0);
  const XY sp = south.project(-71, 0);
  // In the southern form the central meridian runs towards positive y. The expected value equals R
  // cos 71, about 2073869 m, written with the absolute latitude.
  EXPECT_NEAR(sp.y,
              6370000.0 * (1 + std::sin(71 * std::numbers::pi / 180)) *
                  std::tan(std::numbers::pi / 4 - 71 * std::numbers::pi / 360),
              1e-6);
  EXPECT_EQ(build({2, 60, std::nullopt, 0, 0.0, std::nullopt}).kind_name(), "polar_stereographic_north");

  // Mercator is centred on CEN_LON rather than STAND_LON, and its y starts at the equator, so (0,
  // -160) is the origin.
  const auto merc = build({3, 20, std::nullopt, std::nullopt, std::nullopt, -160});
  const XY m0 = merc.project(0, -160);
  EXPECT_NEAR(m0.x, 0.0, 1e-9);
  EXPECT_NEAR(m0.y, 0.0, 1e-9);

  const auto ll = build({6, 30, 60, -98, 39, -98});  // attributes that are set are ignored
  // Exact equality is intended: x is the longitude and y the latitude with no arithmetic between,
  // so neither STAND_LON nor CEN_LON is subtracted.
  EXPECT_EQ(ll.project(45.5, -100.25), (XY{-100.25, 45.5}));
  EXPECT_EQ(ll.kind_name(), "latitude_longitude");
}

// Longitudes are wrapped about the central meridian: a grid given in 0..360, or one across the
// date line, lands where it does in -180..180.
TEST(WrfProjector, LongitudeDifferencesWrap) {
  const auto merc = build({3, 20, std::nullopt, std::nullopt, std::nullopt, -160});
  // 170 - (-160) is 330 degrees, which wraps to -30. Then x = 6370000 cos 20 (-pi / 6) =
  // -3134179.5 m, whereas an unwrapped difference would land far to the east.
  EXPECT_NEAR(merc.project(-30, 170).x, -3134179.5, 0.05);
  const auto lam = build(lambert_spec(30, 60, -98, 39));
  // One turn up and two turns down are tried, so a wrap that corrects by a single turn only would
  // fail on the second.
  for (double lon : {-120.0, -90.0, -60.0}) {
    const XY a = lam.project(35, lon);
    const XY b = lam.project(35, lon + 360.0);
    const XY c = lam.project(35, lon - 720.0);
    EXPECT_NEAR(a.x, b.x, 1e-6);
    EXPECT_NEAR(a.y, b.y, 1e-6);
    EXPECT_NEAR(a.x, c.x, 1e-6);
  }
  const auto dateline = build(lambert_spec(30, 60, 180, 45));
  // Relative to 180, longitude -179 gives -359, which wraps to +1, and 179 gives -1. The two
  // points must mirror each other, and the sign check that follows rules out both being swapped or
  // both being zero.
  EXPECT_NEAR(dateline.project(45, -179).x, -dateline.project(45, 179).x, 1e-6);
  EXPECT_GT(dateline.project(45, -179).x, 0.0);
  const auto polar = build({2, 60, std::nullopt, -105, 90, std::nullopt});
  // 255 is -105 plus a full turn, so both calls name the central meridian itself.
  EXPECT_NEAR(polar.project(70, 255).x, polar.project(70, -105).x, 1e-6);
  // Nothing to wrap gives NaN, never a crash; a huge longitude still lands on the sphere.
  EXPECT_TRUE(std::isnan(lam.project(40, kNaN).x));
  // An infinite longitude has no remainder by 360, so NaN comes out, whereas 1e308 is finite and
  // still has one.
  EXPECT_TRUE(std::isnan(lam.project(40, std::numeric_limits<double>::infinity()).x));
  EXPECT_TRUE(std::isfinite(lam.project(40, 1e308).x));
}

// Every coordinate of a dense lattice (pole to pole and a little beyond, three turns of longitude,
// so each central meridian meets its exact half turn) folded into one digest per projection,
// recorded from the projector the reviewed WRF maps were drawn with: a changed radius, wrap side,
// clamp, guard or formula shows as a changed digest. The digests are this toolchain's libm; another
// libm may round a last place differently, and then the maps need looking at before the digests
// are renewed.
TEST(WrfProjector, DenseLatticeDigests) {
  struct Case {
    const char* name;
    ProjectionSpec spec;
    // The expected hash covers both coordinates of the whole lattice, so a mismatch says that
    // something moved but not where.
    std::uint64_t digest;
  };
  // An empty optional under a short name, so that the parameter columns of the table stay aligned.
  const std::optional<double> u;
  const std::vector<Case> cases = {
      {"lambert", lambert_spec(30, 60, -98, 39), 0x2652bb00a166d5aa},
      {"lambert south", lambert_spec(-30, -60, 140, -40), 0x52849cc85958a5d8},
      {"lambert tangent", lambert_spec(38.5, 38.5, -97, 38.5), 0x7dc8d8da55648f22},
      {"lambert on the date line", lambert_spec(30, 60, 180, 45), 0xbdc6071b5a8b023f},
      {"lambert near the pole", lambert_spec(88, 89.5, 10, 89), 0x330487de2eab9373},
      {"lambert near the equator", lambert_spec(0.3, 0.6, 10, 0.2), 0xdfc7a6835b51db3b},
      {"lambert origin at the apex", lambert_spec(30, 60, -98, 90), 0xccf8cf62ab92f7d2},
      {"polar north", {2, 60, u, -105, 90, u}, 0x3b40de8ad998dd26},
      {"polar south", {2, -71, u, 0, -0.5, u}, 0xe94eca91eaf9f575},
      {"polar true at the pole", {2, 90, u, 180, 60, u}, 0x7dc638235db86ffc},
      {"polar true near the equator", {2, 0.5, u, 0, -60, u}, 0xa3455ebb51a5bdf7},
      {"mercator", {3, 20, u, u, u, -160}, 0x312b1711b225bc8e},
      {"mercator on the date line", {3, 89.9, u, u, u, 180}, 0x01a34dfc4716fcb8},
      {"latitude-longitude", {6, u, u, u, u, u}, 0xe6f9eed41154536d},
  };
  for (const auto& c : cases) {
    const auto p = build(c.spec);
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the bytes of every coordinate
    // Works on the bit pattern, so a change in the last place, or a zero that changes sign, alters
    // the digest even though no tolerance test would notice it.
    auto fold = [&h](double v) {
      // NaN in one spelling: where the projection cannot place a point is what matters.
      const auto bits = std::bit_cast<std::uint64_t>(std::isnan(v) ? kNaN : v);
      // Bytes are taken low end first by shifting, so the digest does not depend on the byte order
      // of the machine.
      for (int shift = 0; shift < 64; shift += 8) {
        // The exclusive or has to come before the multiplication. The other order is a different
        // hash and would match none of the recorded digests.
        h ^= (bits >> shift) & 0xFF;
        h *= 1099511628211ull;
      }
    };
    // 77 rows from -95 to 95 degrees. The latitudes beyond the poles are deliberate: they exercise
    // what the projector does with input that is off the sphere.
    for (int i = -38; i <= 38; ++i) {
      for (int j = -108; j <= 108; ++j) {
        // Columns run from -540 to 540 degrees in steps of 5. Odd rows are shifted by a quarter
        // degree, to the west when i is negative because i % 2 is then -1, so even rows hit the
        // round meridians exactly and odd ones miss them.
        const XY q = p.project(i * 2.5, j * 5.0 + 0.25 * (i % 2));
        // The hash depends on order, so x before y and rows before columns are part of what the
        // digests record.
        fold(q.x);
        fold(q.y);
      }
    }
    // The failure text prints the digest just computed in hexadecimal, in the form the table uses.
    EXPECT_EQ(h, c.digest) << c.name << std::hex << " 0x" << h;
  }
}

TEST(WrfProjector, ProjectionInfoKeys) {
  // Joins the names in iteration order with a comma after each one, so the expected strings end in
  // a comma and pin the order as well as the set of names.
  auto keys = [](const spec::ProjectionInfo& info) {
    std::string out;
    for (const auto& [k, v] : info) out += k + ",";
    return out;
  };
  EXPECT_EQ(keys(build(lambert_spec(30, 60, -98, 39)).projection_info()),
            "a,b,lat_0,lat_1,lat_2,lon_0,proj,units,");
  // A single lat_ts stands where Lambert has lat_1 and lat_2. Mercator also drops lat_0, and
  // latitude-longitude keeps only the sphere and the name, without units.
  EXPECT_EQ(keys(build({2, 60, std::nullopt, -105, 90, std::nullopt}).projection_info()),
            "a,b,lat_0,lat_ts,lon_0,proj,units,");
  EXPECT_EQ(keys(build({3, 20, std::nullopt, std::nullopt, std::nullopt, -160}).projection_info()),
            "a,b,lat_ts,lon_0,proj,units,");
  EXPECT_EQ(
      keys(
          build({6, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}).projection_info()),
      "a,b,proj,");
  const auto info = build(lambert_spec(30, 60, -98, 39)).projection_info();
  EXPECT_EQ(info.at("proj").get<std::string>(), "lcc");
  EXPECT_EQ(info.at("a").get<double>(), 6370000.0);
  EXPECT_EQ(info.at("lon_0").get<double>(), -98.0);
}

TEST(WrfProjector, Refusals) {
  struct Case {
    ProjectionSpec spec;
    // Compared in full, so the wording, the order in which missing parameters are reported and the
    // way numbers are printed are all fixed here.
    std::string message;
  };
  const std::optional<double> u;
  // The cone cases follow from the formulas. Parallels 30 and -30 have equal cosines, so the
  // logarithm on top is 0 and n is 0; a tangent at 0 gives sin 0 = 0; and the pole opposite the
  // apex is infinitely far away, so it cannot serve as the origin.
  const std::vector<Case> cases = {
      {{4, u, u, u, u, u}, "Unsupported MAP_PROJ value 4; expected one of 1, 2, 3, 6"},
      {{5, u, u, u, u, u}, "Unsupported MAP_PROJ value 5; expected one of 1, 2, 3, 6"},
      {{0, u, u, u, u, u}, "Unsupported MAP_PROJ value 0; expected one of 1, 2, 3, 6"},
      {{-1, u, u, u, u, u}, "Unsupported MAP_PROJ value -1; expected one of 1, 2, 3, 6"},
      {{1, u, u, u, u, u}, "Missing projection parameter TRUELAT1"},
      {{1, 30, u, -98, 39, u}, "Missing projection parameter TRUELAT2"},
      {{1, 30, 60, u, 39, u}, "Missing projection parameter STAND_LON"},
      {{1, 30, 60, -98, u, u}, "Missing projection parameter CEN_LAT"},
      {{2, 60, u, u, 90, u}, "Missing projection parameter STAND_LON"},
      {{2, 60, u, -105, u, u}, "Missing projection parameter CEN_LAT"},
      {{3, 20, u, u, u, u}, "Missing projection parameter CEN_LON"},
      {{3, u, u, u, u, -100}, "Missing projection parameter TRUELAT1"},
      // Attributes that make no projection are named instead of giving NaN everywhere.
      {{1, 95, 60, -98, 39, u}, "Invalid projection parameter TRUELAT1: 95 is not a latitude in [-90, 90]"},
      {{1, 30, 90, -98, 39, u},
       "Invalid projection parameter TRUELAT2: a standard parallel at 90 (a pole) makes no projection"},
      {{1, 30, -30, -98, 39, u},
       "Invalid projection parameters TRUELAT1 30 and TRUELAT2 -30: they make no cone"},
      {{1, 0, 0, -98, 0, u}, "Invalid projection parameters TRUELAT1 0 and TRUELAT2 0: they make no cone"},
      {{1, 30, 60, -98, -90, u},
       "Invalid projection parameter CEN_LAT: -90 is the pole opposite the cone's apex"},
      {{1, -30, -60, -98, 90, u},
       "Invalid projection parameter CEN_LAT: 90 is the pole opposite the cone's apex"},
      {{1, 30, 60, kNaN, 39, u}, "Invalid projection parameter STAND_LON: nan is not a longitude"},
      {{1, 30, 60, -98, 91, u}, "Invalid projection parameter CEN_LAT: 91 is not a latitude in [-90, 90]"},
      {{2, -91, u, -105, 90, u}, "Invalid projection parameter TRUELAT1: -91 is not a latitude in [-90, 90]"},
      {{3, -90, u, u, u, 0},
       "Invalid projection parameter TRUELAT1: a standard parallel at -90 (a pole) makes no projection"},
      {{3, 20, u, u, u, std::numeric_limits<double>::infinity()},
       "Invalid projection parameter CEN_LON: inf is not a longitude"},
  };
  for (const auto& c : cases) {
    auto p = projector_from_spec(c.spec);
    // Stops the test on an unexpected success, because there is no error to read from a result
    // that holds a projector.
    ASSERT_FALSE(p.has_value()) << c.message;
    EXPECT_EQ(p.error().message(), c.message);
  }
  // Polar stereographic is defined with its true latitude at the pole.
  EXPECT_TRUE(projector_from_spec({2, 90, u, 0, 90, u}).has_value());
}

// ---------------------------------------------------------------------------------------------

TEST(WrfSurface, FrameRectangles) {
  struct Case {
    std::uint32_t w, h;
    bool colorbar, title;
    spec::ProductVisualMode mode;
    // Left, top, width and height in pixels, not left, top, right and bottom.
    FrameRect frame;
  };
  using M = spec::ProductVisualMode;
  // For 1100 x 850 the side margins are 18, the title takes 42 and 30 stay below for the colorbar:
  // 850 - 42 - 30 = 778. Without the colorbar the lower margin is 18, giving 790. At 2400 and 3600
  // wide these margins are doubled and tripled. Sizes 1 and 0 must still give a 1 x 1 frame, never
  // an empty one.
  const std::vector<Case> cases = {
      {1100, 850, true, true, M::FilledMeteorology, {18, 42, 1064, 778}},
      {1100, 850, true, false, M::FilledMeteorology, {18, 0, 1064, 820}},
      {1100, 850, false, true, M::FilledMeteorology, {18, 42, 1064, 790}},
      {1100, 850, true, true, M::PanelMember, {8, 34, 1084, 788}},
      {1100, 850, true, true, M::ComparisonPanel, {8, 34, 1084, 788}},
      {2400, 1800, true, true, M::FilledMeteorology, {36, 84, 2328, 1656}},
      {3600, 2700, true, true, M::FilledMeteorology, {54, 126, 3492, 2484}},
      {1, 1, true, true, M::FilledMeteorology, {0, 0, 1, 1}},
      {0, 0, true, true, M::FilledMeteorology, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    const FrameRect f = estimate_frame_rect({c.w, c.h, c.colorbar, c.title, c.mode});
    EXPECT_EQ(f.left, c.frame.left) << c.w << "x" << c.h;
    EXPECT_EQ(f.top, c.frame.top) << c.w << "x" << c.h;
    EXPECT_EQ(f.width, c.frame.width) << c.w << "x" << c.h;
    EXPECT_EQ(f.height, c.frame.height) << c.w << "x" << c.h;
  }
}

TEST(WrfSurface, PaddedExtent) {
  // An extent is x_min, x_max, y_min, y_max. This one is 2:1, wider than 1.25, so the height grows
  // to 2000 / 1.25 = 1600, that is 300 on each side, and x stays as it was.
  const auto p = pad_extent_to_aspect({0, 2000, 0, 1000}, 1.25);
  EXPECT_DOUBLE_EQ(p.y_min, -300.0);
  EXPECT_DOUBLE_EQ(p.y_max, 1300.0);
  EXPECT_DOUBLE_EQ(p.x_min, 0.0);
  // A square is too narrow for 1.25, so here the width grows to 1250, by 125 on each side.
  const auto q = pad_extent_to_aspect({0, 1000, 0, 1000}, 1.25);
  EXPECT_DOUBLE_EQ(q.x_min, -125.0);
  EXPECT_DOUBLE_EQ(q.x_max, 1125.0);
  // A single point has no span and hence no aspect ratio, so it must still come out with some
  // width. The tolerance below is just wider than the spacing of doubles near 5, about 9e-16.
  const auto point = pad_extent_to_aspect({5, 5, 7, 7}, 2.0);
  EXPECT_GT(point.x_max, point.x_min);
  EXPECT_NEAR(point.x_max - point.x_min, 1e-12, 1e-15);  // the 1e-12 floor, widened to 2:1 by half a span
}

// Sets the projection and leaves the rest at its defaults. MemberOrder depends on those defaults,
// since its expected pixel bounds are those of the 1100 pixel wide frame.
spec::ProjectedSurfaceSpec surface(const ProjectionSpec& p) {
  spec::ProjectedSurfaceSpec s;
  s.projection = p;
  return s;
}

TEST(WrfSurface, CornersAndDegenerateGrids) {
  const ProjectionSpec ll{6, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // 2 x 3 grid, row 0 south: "top" is row 0 whatever it holds.
  Array2Data lat{{30, 30, 30, 31, 31, 31}, 2, 3};
  Array2Data lon{{-100, -99, -98, -100, -99, -98}, 2, 3};
  // Longitudes go in as bare row-major values, so the grid shape comes from the latitude array
  // alone.
  auto g = prepare_projected_surface(surface(ll), lat, lon.values);
  ASSERT_TRUE(g.has_value());
  // The order is first point, last point, then the other diagonal. In a 2 x 3 grid these are the
  // flat positions 0, 5, 3 and 2.
  const std::vector<std::pair<std::string, XY>> expected = {{"top_left", {-100, 30}},
                                                            {"bottom_right", {-98, 31}},
                                                            {"bottom_left", {-100, 31}},
                                                            {"top_right", {-98, 30}}};
  ASSERT_EQ(g->corners.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(g->corners[i].index, i);
    EXPECT_EQ(g->corners[i].grid_corner, expected[i].first);
    EXPECT_EQ(g->corners[i].x, expected[i].second.x);
    EXPECT_EQ(g->corners[i].y, expected[i].second.y);
  }

  // In a one-point grid the valid extent collapses to that point, while the padded extent keeps a
  // tiny width.
  Array2Data one{{45.5}, 1, 1};
  auto single = prepare_projected_surface(surface(ll), one, std::vector<double>{-100.25});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->valid_extent.x_min, -100.25);
  EXPECT_EQ(single->valid_extent.y_max, 45.5);
  EXPECT_LT(single->padded_extent.x_max - single->padded_extent.x_min, 1e-9);

  // The second point has a good longitude but no latitude, so it is not valid either, and the
  // surface is left without a single point.
  Array2Data nan_lat{{kNaN, kNaN}, 1, 2};
  auto none = prepare_projected_surface(surface(lambert_spec(30, 60, -98, 39)), nan_lat,
                                        std::vector<double>{kNaN, -98});
  ASSERT_TRUE(none.has_value());
  // With nothing to take a minimum or maximum of, the extent stays inverted at +inf and -inf. This
  // is a success, not an error, so code that uses the extent has to cope with it.
  EXPECT_EQ(none->valid_extent.x_min, std::numeric_limits<double>::infinity());
  EXPECT_EQ(none->valid_extent.x_max, -std::numeric_limits<double>::infinity());
  // JSON has no spelling for NaN or infinity, so such coordinates must appear as null and the
  // document must still parse.
  const auto doc = nlohmann::json::parse(
      render::serialize_pretty(geometry_metadata("projected_geometry", surface(lambert_spec(30, 60, -98, 39)),
                                                 none->projector, *none, none->frame, 1, 2, true)));
  EXPECT_TRUE(doc["valid_data_extent"][0].is_null());
  EXPECT_TRUE(doc["data_extent"][1].is_null());
  EXPECT_TRUE(doc["projected_corners"][0]["x"].is_null());
  EXPECT_TRUE(doc["projected_domain"]["x"][0].is_null());
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  // Relies on ordered_json keeping the members in the order of the text. The plain json type sorts
  // them by name and would hide a change of order.
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(WrfDocuments, MemberOrder) {
  auto s = surface(lambert_spec(30, 60, -98, 39));
  // Set but empty, to tell a test for presence from a test for content: the layout must still
  // reserve the title strip.
  s.title = "";
  Array2Data lat{{38, 38, 40, 40}, 2, 2};
  Array2Data lon{{-100, -96, -100, -96}, 2, 2};
  const std::vector<std::string> geometry_keys = {"kind",
                                                  "schema_version",
                                                  "grid_shape",
                                                  "pixel_bounds",
                                                  "data_extent",
                                                  "valid_data_extent",
                                                  "projection_info",
                                                  "projection",
                                                  "extents",
                                                  "layout",
                                                  "projected_corners"};

  auto g = geometry_description(s, lat, lon, false);
  ASSERT_TRUE(g.has_value());
  const std::string text = render::serialize_pretty(*g);
  // The first and last characters are checked because parsing would accept surrounding white
  // space, such as a newline at the end.
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  const auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(keys(doc), geometry_keys);
  // The same parameter object is written in two places, and the two copies must agree.
  EXPECT_EQ(doc["projection_info"], doc["projection"]["projected_crs"]);
  EXPECT_EQ(keys(doc["projection"]),
            (std::vector<std::string>{"map_proj", "kind", "earth_radius_m", "parameters", "projected_crs"}));
  EXPECT_EQ(
      keys(doc["projection"]["parameters"]),
      (std::vector<std::string>{"map_proj", "truelat1", "truelat2", "stand_lon", "cen_lat", "cen_lon"}));
  EXPECT_TRUE(doc["projection"]["parameters"]["cen_lon"].is_null());
  EXPECT_EQ(keys(doc["layout"]), (std::vector<std::string>{"width", "height", "colorbar", "has_title",
                                                           "visual_mode", "crop_top", "pixel_bounds"}));
  EXPECT_EQ(doc["layout"]["has_title"].get<bool>(), true);  // an empty title counts as set
  EXPECT_EQ(doc["layout"]["visual_mode"].get<std::string>(), "filled_meteorology");
  EXPECT_EQ(doc["pixel_bounds"], doc["layout"]["pixel_bounds"]);
  // The frame's top is 42, and x_end is left plus width, 18 + 1064 = 1082, so the end is one past
  // the last pixel column.
  EXPECT_EQ(doc["pixel_bounds"]["y_start"].get<int>(), 42);
  EXPECT_EQ(doc["pixel_bounds"]["x_end"].get<int>(), 1082);
  // The flat lists hold x_min, x_max, y_min, y_max, so index 2 is y_min. data_extent is the padded
  // box and valid_data_extent the box of the points themselves.
  EXPECT_EQ(doc["data_extent"][2], doc["extents"]["padded"]["y_min"]);
  EXPECT_EQ(doc["valid_data_extent"][1], doc["extents"]["valid"]["x_max"]);
  EXPECT_EQ(keys(doc["projected_corners"][0]),
            (std::vector<std::string>{"index", "grid_corner", "lat", "lon", "x", "y"}));
  EXPECT_NE(text.find("\"earth_radius_m\": 6370000.0"), std::string::npos);

  // The flag only adds projected_domain at the end; the members before it keep their places. A 2 x
  // 2 grid gives four x values in one flat list.
  auto with_domain = geometry_description(s, lat, lon, true);
  ASSERT_TRUE(with_domain.has_value());
  const auto doc2 = nlohmann::ordered_json::parse(render::serialize_pretty(*with_domain));
  auto keys2 = geometry_keys;
  keys2.push_back("projected_domain");
  EXPECT_EQ(keys(doc2), keys2);
  EXPECT_EQ(keys(doc2["projected_domain"]), (std::vector<std::string>{"x", "y", "extent"}));
  EXPECT_EQ(doc2["projected_domain"]["x"].size(), 4u);
  // The domain is written by hand: the text is exactly what the JSON writer makes of its values,
  // non-finite numbers and the empty list included.
  const std::string domain_text = render::serialize_pretty(*with_domain);
  EXPECT_EQ(domain_text, corvane_core::to_pretty_json(nlohmann::ordered_json::parse(domain_text)));
  // The values cover negative zero, whole numbers that need a decimal part, very large and very
  // small magnitudes, the smallest subnormal and many-digit fractions. NaN and infinity are
  // written as null, which parses back to null, so the round trip still holds.
  with_domain->projected_domain->x = {kNaN,
                                      1e300,
                                      -0.5,
                                      3.0,
                                      -0.0,
                                      0.0,
                                      1e16,
                                      1e17,
                                      1.2345678901234567e17,
                                      9999999999999998.0,
                                      1e-4,
                                      1.5e-4,
                                      1e-5,
                                      1.2345e-5,
                                      5e-324,
                                      -2985000.0000123,
                                      0.1,
                                      123456.789,
                                      std::numeric_limits<double>::infinity()};
  with_domain->projected_domain->y = {};
  const std::string odd_text = render::serialize_pretty(*with_domain);
  EXPECT_EQ(odd_text, corvane_core::to_pretty_json(nlohmann::ordered_json::parse(odd_text)));
  EXPECT_NE(odd_text.find("\"y\": []"), std::string::npos);

  auto proj = projection_description(lambert_spec(30, 60, -98, 39));
  ASSERT_TRUE(proj.has_value());
  const auto pdoc = nlohmann::ordered_json::parse(render::serialize_pretty(*proj));
  EXPECT_EQ(keys(pdoc),
            (std::vector<std::string>{"kind", "schema_version", "projection_info", "projection"}));
  EXPECT_EQ(pdoc["kind"].get<std::string>(), "projected_projection");

  // The render document, on a record built by hand: output path third, layers last.
  spec::ProjectedMapRenderMetadata render_record;
  render_record.output_path = "out/a.png";
  // Copies the geometry made without the domain, so the expected list has no projected_domain and
  // ends with layers. Only the kind is replaced.
  render_record.geometry = *g;
  render_record.geometry.kind = "projected_map_render";
  render_record.layers.contours = true;
  const auto rdoc = nlohmann::ordered_json::parse(render::serialize_pretty(render_record));
  auto render_keys = geometry_keys;
  // Position 2 puts output_path directly after kind and schema_version.
  render_keys.insert(render_keys.begin() + 2, "output_path");
  render_keys.push_back("layers");
  EXPECT_EQ(keys(rdoc), render_keys);
  EXPECT_EQ(rdoc["layers"]["basemap_style"].get<std::string>(), "none");
  EXPECT_EQ(keys(rdoc["layers"]),
            (std::vector<std::string>{"basemap_style", "contours", "overlay_fill", "wind_barbs"}));

  // Mismatched shapes are refused before anything is projected.
  Array2Data lon3{{1, 2, 3}, 1, 3};
  auto bad = geometry_description(s, lat, lon3, false);
  ASSERT_FALSE(bad.has_value());
  // Shapes are reported as (rows, columns), with the latitude shape as the expected one.
  EXPECT_EQ(bad.error().message(), "lon shape mismatch: expected (2, 2), got (1, 3)");
}

// ---------------------------------------------------------------------------------------------

corvane_render::StyledLonLatLayer line_layer(std::vector<std::vector<XY>> lines) {
  corvane_render::StyledLonLatLayer layer;
  layer.lines = std::move(lines);
  // Colour, width and role are set so that the clip test can see each of them carried from the
  // layer to the overlays cut from it.
  layer.color = {1, 2, 3, 255};
  layer.width = 2;
  layer.role = corvane_render::LineOverlayRole::State;
  return layer;
}

// Lat-lon projector: (lon, lat) is the point itself, the box [0, 10] x [0, 10] widens to
// [-1, 11] x [-1, 11] for lines and [-5, 15] x [-5, 15] for rings.
TEST(WrfBasemapClip, Lines) {
  const auto ll = build(kLatLon).projector;
  const spec::Extent box{0, 10, 0, 10};
  struct Case {
    std::string name;
    std::vector<XY> line;
    // Number of points in each expected overlay, in order. An empty list means that the line
    // yields none.
    std::vector<std::size_t> run_sizes;
  };
  // Points outside the widened box are left out and split the line; no new point is made at the
  // border. In the first case (20, 2) is beyond 11, leaving runs of 2 and 2. In the
  // beyond-the-margin case 11.5 leaves two runs of one point, and a run needs two points to be
  // drawn, so both go.
  const std::vector<Case> cases = {
      {"out and back", {{1, 1}, {2, 2}, {20, 2}, {3, 3}, {4, 4}}, {2, 2}},
      {"one inside point", {{20, 1}, {5, 5}, {20, 2}}, {}},
      {"wholly outside", {{20, 1}, {30, 5}}, {}},
      {"inside the margin", {{5, 5}, {10.5, 5}, {-0.9, 10.9}}, {3}},
      {"beyond the margin", {{5, 5}, {11.5, 5}, {6, 6}}, {}},
      {"NaN splits", {{1, 1}, {2, 2}, {kNaN, 3}, {3, 3}, {4, 4}, {5, 5}}, {2, 3}},
  };
  for (const auto& c : cases) {
    const std::vector<corvane_render::StyledLonLatLayer> layers = {line_layer({c.line})};
    const auto out = project_lines(ll, box, layers);
    // Has to stop on a mismatch, since the loop uses the same index for run_sizes.
    ASSERT_EQ(out.size(), c.run_sizes.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].points.size(), c.run_sizes[i]) << c.name;
      EXPECT_EQ(out[i].width, 2u);
      EXPECT_EQ(out[i].role, corvane_render::LineOverlayRole::State);
      EXPECT_EQ(out[i].color, (corvane_render::Rgba{1, 2, 3, 255}));
    }
  }
  // A surface with no valid point gives no lines.
  const std::vector<corvane_render::StyledLonLatLayer> layers = {line_layer({{{1, 1}, {2, 2}}})};
  constexpr double inf = std::numeric_limits<double>::infinity();
  // This inverted extent is the one that a grid of NaN coordinates produces, so even points that
  // would otherwise be kept must give nothing.
  EXPECT_TRUE(project_lines(ll, {inf, -inf, inf, -inf}, layers).empty());
}

TEST(WrfBasemapClip, Rings) {
  const auto ll = build(kLatLon).projector;
  const spec::Extent box{0, 10, 0, 10};
  corvane_render::StyledLonLatPolygonLayer kept;
  kept.role = corvane_render::PolygonFillRole::Lake;
  // Reaches only into the half-width margin: kept whole, far points included.
  kept.polygons.push_back({{{-4, 2}, {-40, 2}, {-40, 3}, {-4, 2}}});
  // Wholly beyond the margin: dropped.
  kept.polygons.push_back({{{-6, 2}, {-40, 2}, {-40, 3}, {-6, 2}}});
  // A NaN vertex is left out of a kept ring.
  kept.polygons.push_back({{{1, 1}, {2, kNaN}, {3, 3}, {1, 1}}});
  corvane_render::StyledLonLatPolygonLayer dropped;
  // Its only ring lies outside the box, so the whole layer must disappear rather than come back
  // with an empty ring list.
  dropped.polygons.push_back({{{100, 100}, {101, 100}, {101, 101}}});
  const std::vector<corvane_render::StyledLonLatPolygonLayer> layers = {kept, dropped};
  const auto out = project_polygons(ll, box, layers);
  // Of the two layers only the first remains, with two of its three rings.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].role, corvane_render::PolygonFillRole::Lake);
  ASSERT_EQ(out[0].rings.size(), 2u);
  EXPECT_EQ(out[0].rings[0].size(), 4u);
  // The vertex at -40 is far outside but must survive: leaving out points of a ring would change
  // the outline that gets filled, so rings are kept or dropped as a whole.
  EXPECT_EQ(out[0].rings[0][1], (XY{-40, 2}));
  // Four vertices less the one with a NaN latitude.
  EXPECT_EQ(out[0].rings[1].size(), 3u);
}

// The shipped basemap on a Lambert frame over the plains: every point is the projection of a
// vertex of the renderer's layer, inside the widened box, and the counts add up.
TEST(WrfBasemapClip, ShippedLayersOnALambertFrame) {
  auto s = surface(lambert_spec(30, 60, -98, 39));
  // The filled style is chosen so that the counts of polygon fills, rings and ring points can be
  // checked as well as those of the lines.
  s.basemap_style = corvane_render::BasemapStyle::Filled;
  std::vector<double> lat_values, lon_values;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 6; ++j) {
      // Rows run from 33 to 41 degrees north and columns from -105 to -90, filled row by row to
      // match the shape 5 x 6 given below.
      lat_values.push_back(33.0 + 2.0 * i);
      lon_values.push_back(-105.0 + 3.0 * j);
    }
  }
  const Array2Data lat{lat_values, 5, 6};
  const Array2Data lon{lon_values, 5, 6};
  auto record = projected_overlay_description(s, lat, lon, true, corvane_products::render_settings_from_environment());
  ASSERT_TRUE(record.has_value());
  // The overlay lists are optional and are present here because the call asks for them with true;
  // the call with false near the end has none to dereference.
  const auto& lines = *record->line_overlays;
  ASSERT_FALSE(lines.empty());
  std::uint64_t points = 0;
  // Recounts from the lists themselves, so the stored counts are checked against the data they
  // describe.
  for (const auto& l : lines) points += l.points.size();
  EXPECT_EQ(record->counts.line_overlays, lines.size());
  EXPECT_EQ(record->counts.line_points, points);
  EXPECT_GT(record->counts.polygon_fills, 0u);
  std::uint64_t rings = 0, ring_points = 0;
  for (const auto& f : *record->polygon_fills) {
    rings += f.rings.size();
    for (const auto& r : f.rings) ring_points += r.size();
  }
  EXPECT_EQ(record->counts.polygon_rings, rings);
  EXPECT_EQ(record->counts.polygon_points, ring_points);

  // Every point is the projection of a vertex of the renderer's layers, and the first overlay is a
  // run of consecutive vertices of one of its lines.
  const auto projector = build(s.projection);
  const auto held = corvane_render::load_styled_conus_features_for(
      corvane_render::BasemapStyle::Filled, corvane_products::basemap_folders_from_environment());
  // A reference into what held owns, so held must stay in scope for as long as layers is used.
  const auto& layers = *held;
  // Compares exact bits, which works because the same projector is run on the same vertices.
  // Integers also give the set a strict order, which doubles would not if a NaN were among them.
  auto bits = [](const XY& p) {
    return std::pair{std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y)};
  };
  std::set<std::pair<std::uint64_t, std::uint64_t>> vertices;
  for (const auto& layer : layers) {
    for (const auto& line : layer.lines) {
      // A vertex holds its longitude in x and its latitude in y, so the arguments are swapped for
      // project.
      for (const auto& v : line) vertices.insert(bits(projector.project(v.y, v.x)));
    }
  }
  for (const auto& l : lines) {
    for (const auto& p : l.points) ASSERT_TRUE(vertices.contains(bits(p))) << p.x << " " << p.y;
  }
  const auto& first = lines.front();
  bool found = false;
  for (const auto& layer : layers) {
    for (const auto& line : layer.lines) {
      // Slides a window of the run's length along each line. Writing the bound as a sum avoids the
      // unsigned wrap that line.size() - first.points.size() would have on a shorter line. A run
      // of 3 in a line of 5 is tried at k = 0, 1 and 2.
      for (std::size_t k = 0; k + first.points.size() <= line.size() && !found; ++k) {
        bool all = true;
        for (std::size_t m = 0; m < first.points.size() && all; ++m) {
          all = projector.project(line[k + m].y, line[k + m].x) == first.points[m];
        }
        found = all;
      }
    }
  }
  EXPECT_TRUE(found);
  const auto& e = record->geometry.data_extent;
  // A tenth of the span on each side, the same widening that turns [0, 10] into [-1, 11] in the
  // line test. It is measured on the padded extent.
  const double dx = (e.x_max - e.x_min) * 0.1, dy = (e.y_max - e.y_min) * 0.1;
  for (const auto& l : lines) {
    for (const auto& p : l.points) {
      ASSERT_TRUE(p.x >= e.x_min - dx && p.x <= e.x_max + dx && p.y >= e.y_min - dy && p.y <= e.y_max + dy);
    }
  }

  // Without a style nothing is projected; without geometry the lists are absent.
  s.basemap_style.reset();
  auto none = projected_overlay_description(s, lat, lon, true, corvane_products::render_settings_from_environment());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->counts.line_points, 0u);
  // The list is present but empty, which is different from being absent: the document still writes
  // its member.
  EXPECT_TRUE(none->line_overlays->empty());
  const auto doc = nlohmann::ordered_json::parse(render::serialize_pretty(*none));
  EXPECT_EQ(doc.size(), 15u);
  EXPECT_EQ(doc["basemap_style"].get<std::string>(), "none");
  EXPECT_EQ(keys(doc)[2], "basemap_style");
  auto bare = projected_overlay_description(s, lat, lon, false, corvane_products::render_settings_from_environment());
  ASSERT_TRUE(bare.has_value());
  const auto bare_doc = nlohmann::ordered_json::parse(render::serialize_pretty(*bare));
  // Two members fewer than the 15 above, which are the two overlay lists. With them gone, counts
  // becomes the last member.
  EXPECT_EQ(bare_doc.size(), 13u);
  EXPECT_EQ(keys(bare_doc).back(), "counts");
}

}  // namespace
}  // namespace corvane_products::arraymap::projection
