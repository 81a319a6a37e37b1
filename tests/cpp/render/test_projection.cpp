// Projections against PROJ (pyproj reference written by tests/data/render/make_projection_reference.py),
// Robinson against its table, the inverse against the forward, and grid inference.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <tuple>
#include <nlohmann/json.hpp>

#include "render/projection.hpp"

using namespace corvane_render;
namespace ps = corvane_render::projection_spec;

namespace {

// Hands the projector empty latitude and longitude lists, so nothing can be taken from a grid
// here. Plate carree looks for its centre in the longitudes, which is why its caller passes a
// central longitude.
ProjectionProjector build(const ProjectionSpec& spec, std::optional<double> origin = std::nullopt,
                          std::optional<double> central = std::nullopt) {
  auto p = spec.build_projector(origin, central, {}, {});
  EXPECT_TRUE(p);
  return *p;
}

}  // namespace

// Each reference set names a projection kind, its parameters and a list of points as latitude,
// longitude, x, y. The kind picks the spec to build, and every point of the set then goes through
// that one projector.
TEST(Projection, ForwardEqualsProjOnTheSphere) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/render/projection_reference.json");
  ASSERT_TRUE(in);
  const auto sets = nlohmann::json::parse(in);
  // Counts the points compared, so that an empty or cut-short reference file fails at the end
  // instead of passing with nothing tested.
  std::size_t checked = 0;
  for (const auto& set : sets) {
    const std::string kind = set["kind"];
    const auto& p = set["params"];
    ProjectionProjector proj;
    double scale = 1.0;
    if (kind == "lcc") {
      // The Lambert spec has no field for the latitude of origin, so lat0 goes in as the origin
      // override. Albers takes it as the fourth field of its spec.
      proj =
          build(ProjectionSpec{ps::LambertConformal{p["sp1"], p["sp2"], p["lon0"]}}, p["lat0"].get<double>());
    } else if (kind == "aea") {
      proj = build(ProjectionSpec{ps::AlbersEqualArea{p["sp1"], p["sp2"], p["lon0"], p["lat0"]}});
    } else if (kind == "merc") {
      proj = build(ProjectionSpec{ps::Mercator{p["lat_ts"], p["lon0"]}});
    } else if (kind == "stere") {
      proj = build(ProjectionSpec{ps::PolarStereographic{p["south"], p["lat_ts"], p["lon0"]}});
    } else {
      // Any kind not named above is read as plate carree, so a new kind in the reference needs its
      // own branch.
      proj = build(ProjectionSpec{ps::PlateCarree{}}, std::nullopt, p["lon0"].get<double>());
      // Plate carree projects to degrees while the reference holds lengths. Radius times radians
      // per degree is the length of one degree on the sphere; the other kinds keep a scale of 1.
      scale = kEarthRadius * kDegToRad;
    }
    for (const auto& pt : set["points"]) {
      const double lat = pt[0], lon = pt[1], x = pt[2], y = pt[3];
      auto [gx, gy] = proj.project(lat, lon);
      gx *= scale;
      gy *= scale;
      // The tolerance is relative to the larger coordinate, with a floor of 1e-6. At (5000000, 0)
      // both axes may be off by 5, so an axis near zero is not held to a far tighter limit than
      // its neighbour.
      const double tol = 1e-6 * std::max({std::fabs(x), std::fabs(y), 1.0});
      EXPECT_NEAR(gx, x, tol) << kind << " " << lat << " " << lon;
      EXPECT_NEAR(gy, y, tol) << kind << " " << lat << " " << lon;
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000u);
}

TEST(Projection, RobinsonTableNodesAndLinearInterpolation) {
  // Row i of both tables belongs to latitude 5 * i. This one scales the length of the parallel and
  // so x; the next scales the distance from the equator and so y.
  const double plen[19] = {1.0000, 0.9986, 0.9954, 0.9900, 0.9822, 0.9730, 0.9600, 0.9427, 0.9216, 0.8962,
                           0.8679, 0.8350, 0.7986, 0.7597, 0.7186, 0.6732, 0.6213, 0.5722, 0.5322};
  const double pdfe[19] = {0.0000, 0.0620, 0.1240, 0.1860, 0.2480, 0.3100, 0.3720, 0.4340, 0.4958, 0.5571,
                           0.6176, 0.6769, 0.7346, 0.7903, 0.8435, 0.8936, 0.9394, 0.9761, 1.0000};
  const auto robinson = build(ProjectionSpec{ps::Robinson{20.0}});
  // Stops at row 17 because the half-way check reads row i + 1, and because row 18 is the pole,
  // which the clamp keeps from being hit exactly.
  for (int i = 0; i < 18; ++i) {
    const double lat = 5.0 * i;
    // Points lie 90 degrees east of the central meridian at 20, so the longitude difference in
    // radians is the factor M_PI / 2 in the expected x.
    auto [x, y] = robinson.project(lat, 20.0 + 90.0);
    EXPECT_NEAR(x, M_PI / 2 * plen[i] * 5406219.0, 1e-6) << i;
    EXPECT_NEAR(y, pdfe[i] * 8614151.0, 1e-6) << i;
    auto [xm, ym] = robinson.project(lat + 2.5, 20.0 + 90.0);  // half-way: the mean of the two rows
    EXPECT_NEAR(xm, M_PI / 2 * (plen[i] + plen[i + 1]) / 2 * 5406219.0, 1e-6) << i;
    EXPECT_NEAR(ym, (pdfe[i] + pdfe[i + 1]) / 2 * 8614151.0, 1e-6) << i;
  }
  // 90 is clamped to 89.999 and interpolated between the 85 and 90 rows.
  auto [xp, yp] = robinson.project(90.0, 20.0 + 90.0);
  // f is 4.999 / 5 = 0.9998, so the y factor is 0.9761 + 0.0239 * 0.9998 = 0.99999522. That is
  // about 41 units short of the full height, far more than the tolerance, so a missing clamp would
  // show.
  const double f = (89.999 - 85.0) / 5.0;
  EXPECT_NEAR(yp, (pdfe[17] + (pdfe[18] - pdfe[17]) * f) * 8614151.0, 1e-6);
  EXPECT_NEAR(xp, M_PI / 2 * (plen[17] + (plen[18] - plen[17]) * f) * 5406219.0, 1e-6);
  // South and west mirror north and east: -45 uses row 9 (0.8962 and 0.5571) with the sign put
  // back on y, and the longitude difference of -90 makes x negative.
  auto [xs, ys] = robinson.project(-45.0, 20.0 - 90.0);
  EXPECT_NEAR(ys, -0.5571 * 8614151.0, 1e-6);
  EXPECT_NEAR(xs, -M_PI / 2 * 0.8962 * 5406219.0, 1e-6);
}

TEST(Projection, WrapGuardsAndPlateCarreeCentre) {
  // The range is open at -180 and closed at 180, so both names of the antimeridian give 180. For
  // example 540 - 360 = 180 and -190 + 360 = 170.
  EXPECT_EQ(wrap_longitude(180.0), 180.0);
  EXPECT_EQ(wrap_longitude(-180.0), 180.0);
  EXPECT_EQ(wrap_longitude(540.0), 180.0);
  EXPECT_EQ(wrap_longitude(-190.0), 170.0);
  // The guard keeps the size of a parallel between 10 and 85 degrees and leaves its sign alone.
  // Zero has no sign to keep and goes north, to 10.
  EXPECT_EQ(guard_parallel(0.0), 10.0);
  EXPECT_EQ(guard_parallel(-0.5), -10.0);
  EXPECT_EQ(guard_parallel(89.0), 85.0);
  EXPECT_EQ(guard_parallel(-30.0), -30.0);

  const ProjectionSpec pc{ps::PlateCarree{}};
  const float lat2[] = {0, 0};
  const float lon2[] = {350, 10};
  // The centre has to be found on the circle: 350 and 10 lie on either side of 0, while their
  // plain average of 180 is the far side of the globe.
  EXPECT_NEAR(pc.build_projector({}, {}, lat2, lon2)->lambda0, 0.0, 1e-9);
  const float lon3[] = {0, 120, 240};
  // Three longitudes spread evenly around the globe favour no centre, and the result is then 0,
  // not the plain average of 120.
  EXPECT_EQ(pc.build_projector({}, {}, lat2, lon3)->lambda0, 0.0);
  // An override is wrapped like any other longitude: 190 - 360 = -170.
  EXPECT_EQ(pc.build_projector({}, 190.0, {}, {})->lambda0, -170.0);
  const float nan2[] = {NAN, NAN};
  auto failed = pc.build_projector({}, {}, lat2, nan2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "projection requires at least one finite longitude");
  // The override is read only for plate carree; the origin override only for Lambert.
  EXPECT_EQ(ProjectionSpec{ps::Robinson{5.0}}.build_projector(1.0, 99.0, {}, {})->lambda0, 5.0);

  // Latitudes at the poles project as +-89.999.
  const auto merc = build(ProjectionSpec{ps::Mercator{0.0, 0.0}});
  EXPECT_DOUBLE_EQ(merc.project(90.0, 0.0).second, merc.project(89.999, 0.0).second);
  // The clamp at the poles must let NaN through. If it turned NaN into a limit, a hole in the grid
  // would get a place on the map.
  EXPECT_TRUE(std::isnan(merc.project(NAN, 0.0).second));
  EXPECT_TRUE(std::isnan(merc.project(0.0, NAN).first));
  // Mercator with a true latitude of 90 keeps k >= 1e-6 (guarded to 85 first).
  EXPECT_NEAR(build(ProjectionSpec{ps::Mercator{90.0, 0.0}}).k, std::cos(85.0 * kDegToRad), 1e-15);
}

TEST(Projection, LambertConstructor) {
  // Equal parallels make a tangent cone, whose constant n is the sine of that parallel. The
  // formula for two parallels would divide zero by zero here.
  const auto tangent = LambertConformal::make(25.0, 25.0, -95.0, 25.0);
  EXPECT_NEAR(tangent.n, std::sin(25.0 * kDegToRad), 1e-15);
  // Parallels at the equator would give n = sin(0) = 0, and the cone's other constants divide by
  // n. The guard moves both to 10 degrees first.
  const auto guarded = LambertConformal::make(0.0, 0.0, 0.0, 0.0);
  EXPECT_NEAR(guarded.n, std::sin(10.0 * kDegToRad), 1e-15);
  EXPECT_EQ(guarded.standard_parallel_1, 0.0);  // inputs kept unguarded
  // Unequal parallels that the guard makes one (a grid's own Lambert parallels, read from its file)
  // give that parallel's tangent cone, not 0/0.
  for (const auto& [sp1, sp2, tangent_at] :
       {std::tuple{86.0, 88.0, 85.0}, {-87.0, -89.5, -85.0}, {0.3, 0.6, 10.0}}) {
    const auto cone = LambertConformal::make(sp1, sp2, -95.0, 40.0);
    // 86 and 88 both come down to 85, so the test for equal parallels has to look at the guarded
    // values; the inputs still differ. The comparison is exact because the tangent case is a plain
    // sine.
    EXPECT_EQ(cone.n, std::sin(tangent_at * kDegToRad)) << sp1 << " " << sp2;
    EXPECT_TRUE(std::isfinite(cone.f) && std::isfinite(cone.rho0)) << sp1 << " " << sp2;
  }
  // Lambert origin: override, else the midpoint of the grid latitudes, else of the parallels.
  const float lat[] = {20, 50, NAN};
  const ProjectionSpec lcc{ps::LambertConformal{30, 40, -90}};
  // The NaN latitude is left out, so the midpoint is (20 + 50) / 2 = 35.
  EXPECT_EQ(lcc.build_projector({}, {}, lat, {})->lambert.origin_latitude, 35.0);
  EXPECT_EQ(lcc.build_projector(44.0, {}, lat, {})->lambert.origin_latitude, 44.0);
  EXPECT_EQ(lcc.build_projector({}, {}, {}, {})->lambert.origin_latitude, 35.0);
  // Origin at the projection's origin maps to (0, 0).
  auto p = lcc.build_projector(44.0, {}, {}, {}).value();
  // On the central meridian the cone angle is zero, and at the latitude of origin the radius
  // equals rho0, so both coordinates vanish.
  auto [x, y] = p.project(44.0, -90.0);
  EXPECT_NEAR(x, 0.0, 1e-6);
  EXPECT_NEAR(y, 0.0, 1e-6);
}

// The form for grids that state their own projection: the other half-open side, no clamp at the
// poles, and every length on the sphere it is given.
TEST(Projection, UnguardedForm) {
  // Pairs of input and expected result. The range is closed at -180 and open at 180, the reverse
  // of wrap_longitude, so 540 comes down to 180 and then to -180.
  const double wrapped[][2] = {{180.0, -180.0}, {-180.0, -180.0}, {540.0, -180.0}, {-190.0, 170.0},
                               {179.5, 179.5},  {-540.0, -180.0}, {359.0, -1.0}};
  for (const auto& [in, out] : wrapped) EXPECT_EQ(wrap_longitude_west(in), out) << in;
  EXPECT_TRUE(std::isnan(wrap_longitude_west(INFINITY)));
  EXPECT_TRUE(std::isnan(wrap_longitude_west(NAN)));

  // The kinds that have an unguarded form. Robinson and Albers are refused at the end of the test.
  const ProjectionSpec specs[] = {{ps::LambertConformal{30, 60, -98}},
                                  {ps::PolarStereographic{false, 60, -105}},
                                  {ps::PolarStereographic{true, -71, 0}},
                                  {ps::Mercator{20, -160}},
                                  {ps::PlateCarree{}}};
  for (const auto& spec : specs) {
    const auto small = spec.build_unguarded(39.0, kEarthRadius).value();
    // Twice the radius, everything else equal. A length that still used a fixed radius somewhere
    // would not double.
    const auto large = spec.build_unguarded(39.0, 2.0 * kEarthRadius).value();
    EXPECT_EQ(small.form, ProjectionForm::Unguarded);
    // Plate carree gives degrees, which do not depend on the radius, so both spheres must agree
    // there.
    const bool degrees = small.kind == ProjectionKind::PlateCarree;
    for (const auto& [lat, lon] : {std::pair{40.0, -90.0}, {-75.0, 10.0}, {62.0, 200.0}}) {
      const auto [x1, y1] = small.project(lat, lon);
      const auto [x2, y2] = large.project(lat, lon);
      // Exact comparison works because doubling a binary floating-point number changes its
      // exponent and leaves the digits alone.
      EXPECT_EQ(x2, degrees ? x1 : 2.0 * x1) << int(small.kind) << " " << lat << " " << lon;
      EXPECT_EQ(y2, degrees ? y1 : 2.0 * y1) << int(small.kind) << " " << lat << " " << lon;
    }
  }
  // Half a turn from the central meridian lands on the west edge; the guarded form puts it east.
  const ProjectionSpec merc{ps::Mercator{0, 0}};
  // Longitude 180 wraps to -180 here, so x is negative; the guarded form keeps 180 and x is
  // positive.
  EXPECT_LT(merc.build_unguarded(0, kEarthRadius)->project(0, 180).first, 0.0);
  EXPECT_GT(build(merc).project(0, 180).first, 0.0);
  // The pole is the pole, not 89.999; plate carree keeps a grid in 0..360 whole.
  const auto polar =
      ProjectionSpec{ps::PolarStereographic{false, 60, 0}}.build_unguarded(0, kEarthRadius).value();
  // At the true pole the radius is exactly zero, so x is zero for any longitude. The guarded form
  // stops 0.001 degrees short, which leaves a small x at longitude 30.
  EXPECT_EQ(polar.project(90, 30).first, 0.0);
  EXPECT_NE(build(ProjectionSpec{ps::PolarStereographic{false, 60, 0}}).project(90, 30).first, 0.0);
  // The longitude is not wrapped: 350 stays 350 and does not become -10, which would tear a 0 to
  // 360 grid apart at 180.
  EXPECT_EQ(ProjectionSpec{ps::PlateCarree{}}.build_unguarded(0, kEarthRadius)->project(10, 350).first,
            350.0);
  EXPECT_FALSE(ProjectionSpec{ps::Robinson{}}.build_unguarded(0, kEarthRadius));
  EXPECT_FALSE(ProjectionSpec{ps::AlbersEqualArea{}}.build_unguarded(0, kEarthRadius));
}

TEST(Projection, InverseUndoesForwardForEveryKind) {
  struct Case {
    const char* name;
    ProjectionSpec spec;
    // The latitude range stays clear of places where a projection runs off to infinity, such as
    // the poles in Mercator or the pole opposite a cone. lon0 repeats the spec's central
    // longitude.
    double lat_lo, lat_hi, lon0;
  };
  const Case cases[] = {
      {"plate", ProjectionSpec{ps::PlateCarree{}}, -85, 85, 0},
      {"robinson", ProjectionSpec{ps::Robinson{-100}}, -85, 85, -100},
      {"aea", ProjectionSpec{ps::AlbersEqualArea{29.5, 45.5, -96, 23}}, -30, 80, -96},
      {"aea south", ProjectionSpec{ps::AlbersEqualArea{-18, -36, 132, 0}}, -80, 30, 132},
      {"lcc", ProjectionSpec{ps::LambertConformal{33, 45, -97}}, -30, 85, -97},
      {"lcc south", ProjectionSpec{ps::LambertConformal{-30, -10, 135}}, -85, 30, 135},
      {"stere north", ProjectionSpec{ps::PolarStereographic{false, 60, -105}}, 0, 89, -105},
      {"stere south", ProjectionSpec{ps::PolarStereographic{true, 60, 0}}, -89, 0, 0},
      {"merc", ProjectionSpec{ps::Mercator{20, -50}}, -80, 80, -50},
  };
  for (const auto& c : cases) {
    // The central longitude of 0 is read for plate carree alone; the other kinds carry their own.
    auto p = c.spec.build_projector(std::nullopt, 0.0, {}, {}).value();
    for (double lat = c.lat_lo; lat <= c.lat_hi; lat += 7.5) {
      // From -170 to 170 in steps of 17 gives 21 longitudes, with the central meridian among them.
      // Ending 10 degrees short of the cut avoids the place where both map edges are the same
      // meridian.
      for (double dl = -170; dl <= 170; dl += 17) {
        const double lon = c.lon0 + dl;
        auto [x, y] = p.project(lat, lon);
        double ilat = NAN, ilon = NAN;
        ASSERT_TRUE(p.inverse(x, y, ilat, ilon)) << c.name << " " << lat << " " << lon;
        EXPECT_NEAR(ilat, lat, 1e-6) << c.name << " " << lat << " " << lon;
        // The inverse may answer a full turn away from the input. For the case centred on 132, 132
        // + 170 = 302 may come back as -58; the difference of -360 wraps to 0.
        EXPECT_NEAR(wrap_longitude(ilon - lon), 0.0, 1e-6) << c.name << " " << lat << " " << lon;
      }
    }
  }
  // Outside the Robinson outline there is no inverse.
  const auto robinson = build(ProjectionSpec{ps::Robinson{0}});
  double lat, lon;
  // One percent above the top of the map. The next check goes one percent past the half-width at
  // the equator, which is M_PI * 5406219.
  EXPECT_FALSE(robinson.inverse(0.0, 8614151.0 * 1.01, lat, lon));
  EXPECT_FALSE(robinson.inverse(5406219.0 * M_PI * 1.01, 0.0, lat, lon));
  EXPECT_FALSE(robinson.inverse(NAN, 0.0, lat, lon));
}

TEST(Projection, InferenceFromGrids) {
  auto grid = [](double lat_lo, double lat_hi, double dlat, double lon_lo, double lon_hi, double dlon) {
    std::pair<std::vector<float>, std::vector<float>> g;
    // Rows run on the outside and columns on the inside, so both lists are row by row. The slack
    // of 1e-9 keeps the last row or column when repeated adding overshoots the limit slightly.
    for (double la = lat_lo; la <= lat_hi + 1e-9; la += dlat) {
      for (double lo = lon_lo; lo <= lon_hi + 1e-9; lo += dlon) {
        g.first.push_back(float(la));
        g.second.push_back(float(lo));
      }
    }
    return g;
  };
  // 91 rows of 1440 columns. The last column, 359.75, is one step short of 360, so the grid closes
  // around the globe.
  auto global = grid(-90, 90, 0.25 * 8, 0, 359.75, 0.25);
  auto spec = ProjectionSpec::infer_from_latlon_grid(global.first, global.second);
  ASSERT_TRUE(spec);
  EXPECT_TRUE(std::holds_alternative<ps::PlateCarree>(spec->value));

  struct Case {
    double lo, hi, p1, p2;
  };
  // Latitude range, then the expected parallels. The 35 and 40 degree spans on one side of the
  // equator place them a sixth of the span in from each edge; the 4 degree span uses its middle
  // twice. The two ranges across the equator get a single parallel, -5 and 30, and are not mirror
  // images, so neither can be derived from the other.
  const Case cases[] = {{20, 55, 20 + 35.0 / 6, 55 - 35.0 / 6},
                        {-40, 10, -5, -5},
                        {10, 14, 12, 12},
                        {-10, 40, 30, 30},
                        {-60, -20, -60 + 40.0 / 6, -20 - 40.0 / 6}};
  for (const auto& c : cases) {
    auto g = grid(c.lo, c.hi, 1.0, -120, -60, 1.0);
    auto s = ProjectionSpec::infer_from_latlon_grid(g.first, g.second);
    ASSERT_TRUE(s);
    const auto* l = std::get_if<ps::LambertConformal>(&s->value);
    ASSERT_NE(l, nullptr);
    EXPECT_NEAR(l->standard_parallel_1, c.p1, 1e-9) << c.lo;
    EXPECT_NEAR(l->standard_parallel_2, c.p2, 1e-9) << c.lo;
    EXPECT_NEAR(l->central_longitude, -90.0, 1e-6);
  }
  std::vector<float> nan(10, NAN), lon(10, 5.0f);
  // Either axis without a single finite value is enough to refuse, even when the other axis is
  // fine.
  EXPECT_FALSE(ProjectionSpec::infer_from_latlon_grid(nan, lon));
  EXPECT_FALSE(ProjectionSpec::infer_from_latlon_grid(lon, nan));
  // One distinct longitude: no coverage, so a tall column is still a cone.
  std::vector<float> tall_lat, one_lon;
  for (int i = -80; i <= 80; ++i) {
    tall_lat.push_back(float(i));
    one_lon.push_back(20.0f);
  }
  auto s = ProjectionSpec::infer_from_latlon_grid(tall_lat, one_lon);
  EXPECT_TRUE(std::holds_alternative<ps::LambertConformal>(s->value));
}
