/*
 * Pins down the built-in tables of regions, metros and routes and the lookup that finds an entry
 * by its slug. The tests check table sizes and unique slugs, then sample one or two entries of
 * each kind for shape, groups and tags. The rest covers the helper that builds lists without
 * repeats and the text for each kind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "products/places/named_geometry.hpp"

namespace corvane_products {
namespace {

using ::testing::ElementsAre;

TEST(NamedGeometry, TablesHaveTheirSizesAndUniqueSlugs) {
  const auto regions = built_in_region_assets();
  const auto metros = built_in_metro_assets();
  const auto routes = built_in_route_assets();
  ASSERT_EQ(regions.size(), 14u);
  ASSERT_EQ(metros.size(), 58u);
  ASSERT_EQ(routes.size(), 6u);
  std::set<std::string> slugs;
  // One set spans all three tables, because the lookup takes a slug without a kind and a slug
  // shared by two tables would be ambiguous. The loop goes over pointers to avoid copying the
  // lists.
  for (const auto* list : {&regions, &metros, &routes}) {
    for (const auto& asset : *list) {
      EXPECT_TRUE(slugs.insert(asset.slug).second) << asset.slug;
    }
  }
  EXPECT_EQ(regions.front().slug, "global");
  EXPECT_EQ(regions.front().box()->east, 179.999);
  EXPECT_EQ(metros.front().slug, "al_birmingham");
  EXPECT_EQ(metros.back().slug, "wy_cheyenne");
  EXPECT_EQ(routes.back().slug, "san_diego_imperial");
}

// Lookup neither folds case nor trims spaces, and an empty slug finds nothing.
TEST(NamedGeometry, ConusIsFoundOnlyByItsExactSlug) {
  auto conus = find_built_in_named_geometry("conus");
  ASSERT_TRUE(conus);
  EXPECT_EQ(conus->kind, NamedGeometryKind::Region);
  EXPECT_EQ(conus->label, "CONUS");
  EXPECT_EQ(*conus->box(), (GeoBox{-127, -66, 23, 51.5}));
  EXPECT_THAT(conus->groups, ElementsAre("us_region"));
  EXPECT_THAT(conus->tags, ElementsAre("us", "region"));
  EXPECT_FALSE(find_built_in_named_geometry("CONUS"));
  EXPECT_FALSE(find_built_in_named_geometry(" conus"));
  EXPECT_FALSE(find_built_in_named_geometry(""));
}

TEST(NamedGeometry, MetroBoxesAreAboutFourByThreeOnTheGround) {
  auto chicago = find_built_in_named_geometry("il_chicago");
  ASSERT_TRUE(chicago);
  EXPECT_EQ(chicago->kind, NamedGeometryKind::Metro);
  const auto& point = std::get<PointShape>(chicago->geometry);
  EXPECT_EQ(point.centre, (LatLon{41.88, -87.63}));
  // The box is 1.9 degrees high on each side of the centre, and 1.9 * 4 / 3 = 2.5333 is the
  // matching width at the equator. A degree of longitude shrinks with the cosine of the latitude,
  // so at 41.88 north the half width grows to 2.5333 / 0.7446, about 3.40 degrees.
  const double half_width = 2.533333333333333 / std::cos(41.88 * M_PI / 180.0);
  EXPECT_NEAR(half_width, 3.40, 0.01);
  EXPECT_DOUBLE_EQ(point.box.west, -87.63 - half_width);
  EXPECT_DOUBLE_EQ(point.box.east, -87.63 + half_width);
  EXPECT_DOUBLE_EQ(point.box.south, 41.88 - 1.9);
  EXPECT_DOUBLE_EQ(point.box.north, 41.88 + 1.9);
  EXPECT_THAT(chicago->groups, ElementsAre("us_major_metro"));
  EXPECT_THAT(chicago->tags, ElementsAre("us", "metro", "major"));

  auto seattle = find_built_in_named_geometry("wa_seattle");
  ASSERT_TRUE(seattle);
  // Further north the same rule gives a wider box in degrees: 2.5333 / cos(47.6) is about 3.76.
  EXPECT_NEAR((seattle->box()->east - seattle->box()->west) / 2, 3.76, 0.01);
  EXPECT_EQ(find_built_in_named_geometry("tx_dallas_fort_worth")->label, "Dallas-Fort Worth, TX");
}

TEST(NamedGeometry, RoutesHaveTwoPointsAndNoBox) {
  auto route = find_built_in_named_geometry("amarillo_chicago");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->kind, NamedGeometryKind::Route);
  // A route has no box to give, so callers must test the result of box() before they dereference
  // it.
  EXPECT_FALSE(route->box());
  // The points keep the direction of travel, with the Amarillo end first.
  EXPECT_THAT(std::get<PolylineShape>(route->geometry).points,
              ElementsAre(LatLon{35.222, -101.8313}, LatLon{41.8781, -87.6298}));
  EXPECT_THAT(route->tags, ElementsAre("route", "cross_section", "fixed"));
  EXPECT_THAT(route->groups, ElementsAre("cross_section_proof_route"));
}

TEST(NamedGeometry, PushUniqueStringDropsEmptyAndRepeatedTexts) {
  std::vector<std::string> list;
  // Texts are compared exactly, so "B" stays beside "b", and the list keeps the order in which
  // texts first appeared.
  for (std::string_view text : {"a", "", "b", "a", "B"}) {
    push_unique_string(list, text);
  }
  EXPECT_THAT(list, ElementsAre("a", "b", "B"));
  const std::array<std::string_view, 4> tags = {"x", "y", "x", ""};
  NamedGeometryAsset asset{"s", "S", NamedGeometryKind::Other, {}, {"old"}, BoundsShape{}};
  // Tags pass through the same filter: the second "x" and the empty text are dropped. The asset is
  // moved because with_tags hands back the changed asset as its result.
  EXPECT_THAT(std::move(asset).with_tags(tags).tags, ElementsAre("x", "y"));
}

TEST(NamedGeometry, KindTextsFollowTheEnumeration) {
  EXPECT_EQ(kind_text(NamedGeometryKind::Country), "country");
  EXPECT_EQ(kind_text(NamedGeometryKind::Metro), "metro");
  EXPECT_EQ(kind_text(NamedGeometryKind::Region), "region");
  EXPECT_EQ(kind_text(NamedGeometryKind::WatchArea), "watch_area");
  EXPECT_EQ(kind_text(NamedGeometryKind::Route), "route");
  EXPECT_EQ(kind_text(NamedGeometryKind::Other), "other");
}

}  // namespace
}  // namespace corvane_products
