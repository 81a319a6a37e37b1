// Points of interest and clusters drawn as projected lines: filtering and order, cross and arrow
// geometry at the map's scale, cluster boxes on the overview map only, labels and failures.
#include <gtest/gtest.h>

#include <cmath>

#include "products/places/custom_poi.hpp"
#include "render/projected_map.hpp"

using namespace corvane_products;
namespace cr = corvane_render;

namespace {

// A plate carree map whose projected extent spans 2,000,000 units in x over a 1000 px canvas
// (2000 units per pixel) and less per pixel in y. The projected domain is set by hand: only its
// extent is read for the scale.
struct Map {
  std::vector<float> lat, lon;
  cr::MapRenderRequest request;
  GeoBox bounds{-100.0, -90.0, 35.0, 45.0};
  Map() {
    for (int j = 0; j <= 10; ++j) {
      for (int i = 0; i <= 10; ++i) {
        lat.push_back(35.0f + j);
        lon.push_back(-100.0f + i);
      }
    }
    request.width = 1000;
    request.height = 1000;
    cr::ProjectedDomain d;
    d.x.assign(lat.size(), 0.0);
    d.y.assign(lat.size(), 0.0);
    d.extent = {0.0, 2'000'000.0, 0.0, 1'000'000.0};
    request.projected_domain = d;
  }
};

CustomPoi poi(std::string id, double lat, double lon, std::optional<double> heading = std::nullopt,
              std::uint8_t kind = 1) {
  CustomPoi p;
  p.id = id;
  p.name = id;
  p.latitude = lat;
  p.longitude = lon;
  p.heading_deg = heading;
  p.kind = kind;
  return p;
}

const std::optional<cr::ProjectionSpec> kPlate = cr::ProjectionSpec{cr::projection_spec::PlateCarree{}};

}  // namespace

TEST(CustomPoi, FilterKeepsBoundsEdgesAndSortsById) {
  CustomPoiCatalog c;
  c.name = "cams";
  c.source = "s";
  c.pois = {poi("gamma", 40, -95),    poi("beta", 45, -98), poi("alpha", 38, -100), poi("nan", NAN, -95),
            poi("inf", 40, INFINITY), poi("out", 46, -95),  poi("alpha", 39, -99)};
  const auto kept = c.filtered_to_bounds({-100, -90, 35, 45});
  EXPECT_EQ(kept.name, "cams");
  EXPECT_EQ(kept.source, "s");
  ASSERT_EQ(kept.pois.size(), 4u);
  EXPECT_EQ(kept.pois[0].id, "alpha");
  EXPECT_EQ(kept.pois[0].latitude, 38);  // stable among equal ids
  EXPECT_EQ(kept.pois[1].id, "alpha");
  EXPECT_EQ(kept.pois[2].id, "beta");  // on the north bound
  EXPECT_EQ(kept.pois[3].id, "gamma");
  EXPECT_TRUE(c.filtered_to_bounds({-90, -100, 35, 45}).pois.empty());  // west east of east
}

TEST(CustomPoi, ShortLabels) {
  auto label = [](std::string name, std::optional<std::string> short_name) {
    CustomPoi p;
    p.name = std::move(name);
    p.short_name = std::move(short_name);
    return p.short_label();
  };
  EXPECT_EQ(label("north_gate", std::nullopt), "north gate");
  EXPECT_EQ(label("long name", std::string()), "long name");
  EXPECT_EQ(label("x", std::string("gate_7")), "gate 7");
  EXPECT_EQ(label(std::string(30, 'a'), std::nullopt), std::string(18, 'a'));
  EXPECT_EQ(label(std::string(18, 'b'), std::nullopt).size(), 18u);
  // The 18th byte falls inside a two-byte character: cut before it, the text stays valid UTF-8.
  EXPECT_EQ(label(std::string(17, 'c') + "\xC3\xA9" + "zz", std::nullopt), std::string(17, 'c'));
  // A three-byte character ending exactly at byte 18 is kept.
  EXPECT_EQ(label(std::string(15, 'd') + "\xE2\x82\xAC" + "z", std::nullopt),
            std::string(15, 'd') + "\xE2\x82\xAC");
}

TEST(CustomPoi, CrossArrowAndStarGeometry) {
  ProjectedPointAnnotation a;
  a.position = {1000.0, 2000.0};
  a.cross_color = {0, 0, 0, 255};
  a.fill_color = {166, 166, 166, 255};
  a.heading_color = {90, 90, 90, 255};
  auto lines = annotation_line_overlays(a, 2000.0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].points[0], (cr::XY{1000.0 - 10'000.0, 2000.0}));
  EXPECT_EQ(lines[0].points[1], (cr::XY{1000.0 + 10'000.0, 2000.0}));
  EXPECT_EQ(lines[1].points[0], (cr::XY{1000.0, 2000.0 - 10'000.0}));
  for (const auto& l : lines) {
    EXPECT_EQ(l.color, (cr::Rgba{0, 0, 0, 255}));
    EXPECT_EQ(l.width, 2u);
    EXPECT_EQ(static_cast<int>(l.role), 5);
  }
  a.heading_deg = 90.0;
  lines = annotation_line_overlays(a, 2000.0);
  ASSERT_EQ(lines.size(), 5u);
  const auto& shaft = lines[2];
  EXPECT_EQ(shaft.color, (cr::Rgba{90, 90, 90, 255}));
  EXPECT_NEAR(shaft.points[1].x - 1000.0, 52'000.0, 1e-6);
  EXPECT_NEAR(shaft.points[1].y - 2000.0, 0.0, 1e-6);
  for (int k : {3, 4}) {
    EXPECT_EQ(lines[k].points[0], shaft.points[1]);
    const double dx = lines[k].points[1].x - lines[k].points[0].x;
    const double dy = lines[k].points[1].y - lines[k].points[0].y;
    EXPECT_NEAR(std::hypot(dx, dy), 14'560.0, 1e-6);
    EXPECT_LT(dx, 0.0);  // barbs point back along the shaft
  }
  a.heading_deg = 0.0;
  lines = annotation_line_overlays(a, 2000.0);
  EXPECT_NEAR(lines[2].points[1].y - 2000.0, 52'000.0, 1e-6);
  EXPECT_NEAR(lines[2].points[1].x - 1000.0, 0.0, 1e-6);
  a.heading_deg = NAN;
  EXPECT_EQ(annotation_line_overlays(a, 2000.0).size(), 2u);
  // A star draws four strokes in its fill colour; a NaN radius falls back to two pixels.
  a.heading_deg.reset();
  a.star = true;
  a.marker_radius_px = NAN;
  lines = annotation_line_overlays(a, 10.0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].color, a.fill_color);
  EXPECT_EQ(lines[2].points[0], (cr::XY{980.0, 1980.0}));
}

TEST(CustomPoi, OverlayOrderCountsAndClusters) {
  Map m;
  CustomPoiOverlay o;
  o.catalog.pois = {poi("beta", 40, -95), poi("gamma", 41, -94, 0.0), poi("alpha", 39, -96, 90.0, 0),
                    poi("outside", 50, -95, 0.0)};
  PoiCluster cl;
  cl.name = "north";
  cl.member_count = 3;
  cl.center_latitude = 40;
  cl.center_longitude = -95;
  cl.west = -96;
  cl.east = -94;
  cl.south = 39;
  cl.north = 41;
  PoiCluster away = cl;
  away.west = -80;
  away.east = -79;
  o.clusters = {cl, away};
  o.overview_bounds = GeoBox{m.bounds.west, m.bounds.east, m.bounds.south, m.bounds.north + 2e-6};
  auto r = m.request;
  ASSERT_TRUE(apply_custom_poi_overlay(r, o, m.bounds, m.lat, m.lon, kPlate));
  // alpha (heading, kind 0): 5 lines; beta: 2; gamma: 5; no cluster (bounds off by 2e-6).
  ASSERT_EQ(r.line_overlays.size(), 12u);
  EXPECT_EQ(r.line_overlays[0].color, (cr::Rgba{0, 0, 0, 255}));     // cross stays black for kind 0
  EXPECT_EQ(r.line_overlays[2].color, (cr::Rgba{90, 90, 90, 255}));  // grey arrow
  EXPECT_EQ(r.line_overlays[9].color, (cr::Rgba{102, 17, 0, 255}));  // gamma's arrow
  // Projected order: alpha west of beta west of gamma.
  EXPECT_LT(r.line_overlays[1].points[0].x, r.line_overlays[6].points[0].x);
  EXPECT_LT(r.line_overlays[6].points[0].x, r.line_overlays[8].points[0].x);

  o.overview_bounds = GeoBox{m.bounds.west, m.bounds.east, m.bounds.south, m.bounds.north + 1e-6};
  r = m.request;
  cr::ProjectedLineOverlay existing;
  r.line_overlays.push_back(existing);
  ASSERT_TRUE(apply_custom_poi_overlay(r, o, m.bounds, m.lat, m.lon, kPlate));
  ASSERT_EQ(r.line_overlays.size(), 1u + 12u + 1u + 4u);
  const auto& outline = r.line_overlays[13];
  EXPECT_EQ(outline.color, (cr::Rgba{255, 111, 0, 255}));
  EXPECT_EQ(outline.width, 3u);
  EXPECT_EQ(static_cast<int>(outline.role), 5);
  ASSERT_EQ(outline.points.size(), 5u);
  EXPECT_EQ(outline.points.front(), outline.points.back());
  for (std::size_t k = 14; k < 18; ++k) EXPECT_EQ(r.line_overlays[k].color, (cr::Rgba{255, 255, 0, 235}));

  // Every point outside: no point lines, the cluster still drawn; a NaN overview bound never matches.
  o.catalog.pois = {poi("outside", 50, -95)};
  r = m.request;
  ASSERT_TRUE(apply_custom_poi_overlay(r, o, m.bounds, m.lat, m.lon, kPlate));
  EXPECT_EQ(r.line_overlays.size(), 5u);
  o.overview_bounds->west = NAN;
  r = m.request;
  ASSERT_TRUE(apply_custom_poi_overlay(r, o, m.bounds, m.lat, m.lon, kPlate));
  EXPECT_TRUE(r.line_overlays.empty());
}

TEST(CustomPoi, NoDomainNoChangeAndProjectionErrors) {
  Map m;
  CustomPoiOverlay o;
  o.catalog.pois = {poi("a", 40, -95)};
  PoiCluster bad;
  bad.name = "bad";
  bad.center_latitude = NAN;
  bad.center_longitude = NAN;
  bad.west = -96;
  bad.east = -94;
  bad.south = 39;
  bad.north = 41;
  o.clusters = {bad};
  o.overview_bounds = m.bounds;
  cr::MapRenderRequest bare;
  ASSERT_TRUE(apply_custom_poi_overlay(bare, o, m.bounds, m.lat, m.lon, kPlate));
  EXPECT_TRUE(bare.line_overlays.empty());
  // The cluster centre cannot be projected: the renderer's text comes back, the point lines stay.
  auto r = m.request;
  auto result = apply_custom_poi_overlay(r, o, m.bounds, m.lat, m.lon, kPlate);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "projection requires at least one finite longitude");
  EXPECT_EQ(r.line_overlays.size(), 2u);
  // The grid arrays are only read for the projection settings; empty ones still project with the
  // renderer inferring the projection from the points.
  EXPECT_TRUE(
      project_geographic_points(std::vector<std::pair<double, double>>{{40, -95}}, {}, {}, std::nullopt));
}

// On a map cropped to its domain (a plate carree map centred on the box, not on the points), a
// point of interest on a grid point is drawn on that grid point, and so is a cluster's centre.
TEST(CustomPoi, PointsFollowTheMapOnACroppedFrame) {
  std::vector<float> lat, lon;
  for (int j = 0; j <= 30; ++j) {
    for (int i = 0; i <= 60; ++i) {
      lat.push_back(20.0f + j);
      lon.push_back(-130.0f + i);
    }
  }
  cr::ProjectedMapOptions o;
  o.projection = kPlate;
  o.bounds = cr::GeographicBounds{-120.0, -80.0, 25.0, 45.0};
  auto map = cr::build_projected_domain(lat, lon, o);
  ASSERT_TRUE(map);
  cr::MapRenderRequest r;
  r.projected_domain = *map;
  r.width = 1000;
  r.height = 800;
  CustomPoiOverlay overlay;
  overlay.catalog.pois = {poi("a", 30, -85)};
  PoiCluster c;
  c.center_latitude = 40;
  c.center_longitude = -110;
  c.west = -111, c.east = -109, c.south = 39, c.north = 41;
  overlay.clusters = {c};
  const GeoBox bounds{-120.0, -80.0, 25.0, 45.0};
  overlay.overview_bounds = bounds;
  ASSERT_TRUE(apply_custom_poi_overlay(r, overlay, bounds, lat, lon, kPlate));
  ASSERT_EQ(r.line_overlays.size(), 2u + 1u + 4u);
  const std::size_t a = 10 * 61 + 45, centre = 20 * 61 + 20;  // (30, -85) and (40, -110)
  ASSERT_EQ(lat[a], 30.0f);
  ASSERT_EQ(lon[centre], -110.0f);
  EXPECT_NEAR(r.line_overlays[1].points[0].x, map->x[a], 1e-9);  // the vertical bar's x
  EXPECT_NEAR(r.line_overlays[0].points[0].y, map->y[a], 1e-9);  // the horizontal bar's y
  EXPECT_NEAR(r.line_overlays[4].points[0].x, map->x[centre], 1e-9);
  EXPECT_NEAR(r.line_overlays[3].points[0].y, map->y[centre], 1e-9);
}

TEST(CustomPoi, AnnotationFieldsForPointsAndClusters) {
  Map m;
  CustomPoi idle = poi("idle", 40, -95, 10.0, 0);
  idle.short_name = "gate_2";
  const std::vector<CustomPoi> points = {idle, poi("live", 41, -94, std::nullopt, 2)};
  auto a = build_projected_camera_annotations(points, m.lat, m.lon, kPlate);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].label, "gate 2");
  EXPECT_EQ((*a)[0].heading_deg, 10.0);
  EXPECT_EQ((*a)[0].fill_color, (cr::Rgba{166, 166, 166, 255}));
  EXPECT_EQ((*a)[0].heading_color, (cr::Rgba{90, 90, 90, 255}));
  EXPECT_EQ((*a)[0].cross_color, (cr::Rgba{0, 0, 0, 255}));
  EXPECT_EQ((*a)[1].fill_color, (cr::Rgba{255, 196, 61, 255}));
  EXPECT_EQ((*a)[1].heading_color, (cr::Rgba{102, 17, 0, 255}));
  EXPECT_EQ((*a)[1].marker_radius_px, 5.0);
  EXPECT_EQ((*a)[1].heading_length_px, 26.0);
  EXPECT_FALSE((*a)[1].star);
  PoiCluster c;
  c.name = "ridge";
  c.member_count = 3;
  c.center_latitude = 40;
  c.center_longitude = -95;
  c.west = -96, c.east = -94, c.south = 39, c.north = 41;
  auto g = build_projected_cluster_overview_geometry(std::vector<PoiCluster>{c}, m.lat, m.lon, kPlate);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->outlines.size(), 1u);
  ASSERT_EQ(g->centres.size(), 1u);
  const auto& s = g->centres[0];
  EXPECT_EQ(s.label, "ridge (3)");
  EXPECT_TRUE(s.star);
  EXPECT_EQ(s.marker_radius_px, 4.0);
  EXPECT_EQ(s.heading_length_px, 0.0);
  EXPECT_FALSE(s.heading_deg);
  EXPECT_EQ(s.fill_color, (cr::Rgba{255, 255, 0, 235}));
  EXPECT_EQ(s.cross_color, (cr::Rgba{255, 255, 255, 255}));
  EXPECT_EQ(s.heading_color, (cr::Rgba{0, 0, 0, 0}));
  EXPECT_EQ(s.heading_width_px, 0u);
  // The outline runs north-west, north-east, south-east, south-west and closes.
  const auto& ring = g->outlines[0].points;
  EXPECT_LT(ring[0].x, ring[1].x);
  EXPECT_GT(ring[1].y, ring[2].y);
  EXPECT_EQ(ring[0], ring[4]);
}
