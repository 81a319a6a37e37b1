/*
 * Checks how place names and explicit bounds become bounded map domains, and how a catalogue of
 * places is listed as JSON. A name is matched after normalisation against a catalogue and a list
 * of countries, and bad input comes back as an error value whose exact text is pinned. Routes are
 * the recurring exception: they can be found in the built-in catalogue but neither resolve to a
 * domain nor appear in a listing. Small hand-made catalogues cover order and limits, while the
 * built-in lists are swept for consistency.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "products/places/domains.hpp"

namespace corvane_products {
namespace {

using ::testing::ElementsAre;

// The box is given as west, east, south, north. The point stays at its default, since the checks
// below look only at the slug, the label and the box.
NamedGeometryAsset country(std::string slug, std::string label, GeoBox box) {
  NamedGeometryAsset asset{slug, label, NamedGeometryKind::Country, {"country"}, {}, PointShape{{}, box}};
  asset.tags = {"country", "global", "admin0", "iso_a3:" + slug};
  return asset;
}

TEST(NormalizeSlug, TrimsLowersAsciiAndReplacesSpacesAndHyphens) {
  EXPECT_EQ(normalize_slug(" Pacific Southwest "), "pacific_southwest");
  EXPECT_EQ(normalize_slug("Watch-Area"), "watch_area");
  // Each character is replaced on its own and runs are not collapsed: space, hyphen, space gives
  // three underscores.
  EXPECT_EQ(normalize_slug("a - b"), "a___b");
  EXPECT_EQ(normalize_slug("\u00c4rea"), "\u00c4rea");      // only A-Z are lower-cased
  EXPECT_EQ(normalize_slug("\u2003CONUS\u00a0"), "conus");  // Unicode white space trimmed
}

TEST(ResolveNamedDomain, CatalogueThenCountriesThenRefusal) {
  auto conus = resolve_named_domain("  CONUS ");
  ASSERT_TRUE(conus);
  EXPECT_EQ(*conus, (DomainSpec{"conus", -127, -66, 23, 51.5}));
  EXPECT_EQ(resolve_named_domain("il-chicago")->slug, "il_chicago");

  auto route = resolve_named_domain("amarillo_chicago");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().message(),
            "unknown bounded domain 'amarillo_chicago'; use corvane list-domains or pass "
            "bounds=[west,east,south,north]");
  // The message quotes the name as it was typed, spaces included, not its slug.
  auto unknown = resolve_named_domain(" Atlantis ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error().message(),
      "unknown bounded domain ' Atlantis '; use corvane list-domains or pass bounds=[west,east,south,north]");

  const std::vector<NamedGeometryAsset> countries = {
      country("fji", "Fiji", {176.6, -178.2, -19.8, -15.4}),
      country("nzl", "New Zealand", {165.9, 179.1, -47.3, -33.8})};
  std::vector<NamedGeometryAsset> catalog = countries;
  auto fiji = resolve_named_domain_in(catalog, countries, "FJI");
  ASSERT_TRUE(fiji);
  EXPECT_EQ(*fiji, (DomainSpec{"fji", 176.6, -178.2, -19.8, -15.4}));  // west > east kept
  // The slug here is nzl, so this hit comes from the label, and the result still carries the slug.
  auto zealand = resolve_named_domain_in(catalog, countries, "New Zealand");
  ASSERT_TRUE(zealand);
  EXPECT_EQ(zealand->slug, "nzl");
}

TEST(ResolveNamedDomain, EveryRegionAndMetroResolvesAndNoRouteDoes) {
  for (const auto& list : {built_in_region_assets(), built_in_metro_assets()}) {
    for (const NamedGeometryAsset& asset : list) {
      auto spec = resolve_named_domain(asset.slug);
      ASSERT_TRUE(spec) << asset.slug;
      const GeoBox box = *asset.box();
      EXPECT_EQ(*spec, (DomainSpec{asset.slug, box.west, box.east, box.south, box.north}));
    }
  }
  for (const NamedGeometryAsset& route : built_in_route_assets()) {
    // Finding the route first shows that the refusal is not caused by a missing entry.
    EXPECT_TRUE(find_built_in_named_geometry(route.slug)) << route.slug;
    EXPECT_FALSE(resolve_named_domain(route.slug)) << route.slug;
  }
}

TEST(BoundsDomain, ChecksCountFinitenessAndLatitudes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> values;
    bool ok;
    const char* message;
  };
  const char* count = "bounds must be [west,east,south,north]";
  const char* range =
      "bounds must be finite [west,east,south,north] values with south < north and valid latitudes";
  // Limits at the poles are allowed, equal latitudes are not, and west may exceed east for a box
  // across the antimeridian. In the NaN row the latitudes 3 and 4 are fine, so only the finiteness
  // check can refuse it.
  const Case cases[] = {
      {{-125, -66, 24, 50}, true, nullptr},
      {{-125, -66, 50, 40}, false, range},
      {{-125, -66, 40, 40}, false, range},
      {{0, 10, -90, 90}, true, nullptr},
      {{0, 10, 0, 90.5}, false, range},
      {{0, 10, -90.5, 0}, false, range},
      {{170, -170, 10, 20}, true, nullptr},
      {{1, 2, 3, 4, 5}, false, count},
      {{1, 2, 3}, false, count},
      {{}, false, count},
      {{nan, 2, 3, 4}, false, range},
      {{1, INFINITY, 3, 4}, false, range},
  };
  for (const Case& c : cases) {
    auto result = bounds_domain(" My Box ", c.values);
    // Stops here on a mismatch, because the branches below read either the value or the error, and
    // only one of them exists.
    ASSERT_EQ(result.has_value(), c.ok) << ::testing::PrintToString(c.values);
    if (c.ok) {
      EXPECT_EQ(result->slug, "my_box");
      EXPECT_EQ(result->west, c.values[0]);
    } else {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

TEST(DomainLabel, CatalogueLabelOrTitleFromSlug) {
  // The capitals must come from the catalogue label; a title made from the slug would read Conus.
  EXPECT_EQ(domain_label_for_slug("conus"), "CONUS");
  EXPECT_EQ(domain_label_for_slug("custom"), "Custom");
  // Empty pieces from leading, doubled and trailing underscores are dropped, so two words remain.
  EXPECT_EQ(domain_label_for_slug("__new__york_"), "New York");
  EXPECT_EQ(domain_label_for_slug("pacific_southwest"), "Pacific Southwest");
  EXPECT_EQ(domain_label_for_slug(""), "");
  EXPECT_EQ(domain_label_for_slug("___"), "");
  EXPECT_EQ(title_from_slug("\u00e9cole_stra\u00dfe"), "\u00c9cole Stra\u00dfe");
  EXPECT_EQ(title_from_slug("\u00dfx"), "SSx");
  EXPECT_EQ(title_from_slug("1st_ave"), "1st Ave");
}

TEST(DomainKinds, AliasesAndRefusals) {
  EXPECT_EQ(parse_domain_kind("City"), NamedGeometryKind::Metro);
  EXPECT_EQ(parse_domain_kind("watch-area"), NamedGeometryKind::WatchArea);
  EXPECT_EQ(parse_domain_kind(" WATCH "), NamedGeometryKind::WatchArea);
  EXPECT_EQ(parse_domain_kind("route"), NamedGeometryKind::Route);
  EXPECT_EQ(parse_domain_kind("planet").error().message(), "unsupported domain kind 'planet'");
  // Unlike a domain name, the kind is trimmed before it is quoted.
  EXPECT_EQ(parse_domain_kind("  ").error().message(), "unsupported domain kind ''");
  EXPECT_EQ(parse_domain_kind("").error().message(), "unsupported domain kind ''");
}

TEST(ListDomains, RowsAreBoundedSortedAndCut) {
  // Out of slug order at the start. The two entries with slug a_metro have labels A2 then A1, so a
  // sort that also used the label would be noticed.
  const std::vector<NamedGeometryAsset> catalog = {
      country("zzz", "Zed", {1, 2, 3, 4}),
      NamedGeometryAsset{
          "b_region", "B", NamedGeometryKind::Region, {"g"}, {"t"}, BoundsShape{{-1, 1, -2, 2.5}}},
      NamedGeometryAsset{"a_route", "A", NamedGeometryKind::Route, {}, {}, PolylineShape{{{1, 2}, {3, 4}}}},
      NamedGeometryAsset{"a_metro", "A2", NamedGeometryKind::Metro, {}, {}, PointShape{{0, 0}, {0, 1, 0, 1}}},
      NamedGeometryAsset{"a_metro", "A1", NamedGeometryKind::Metro, {}, {}, PointShape{{0, 0}, {0, 1, 0, 1}}},
  };
  auto all = list_domains_json_of(catalog, std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  // ordered_json keeps the keys as they were written; plain json would sort them and hide a wrong
  // order.
  const auto doc = nlohmann::ordered_json::parse(*all);
  EXPECT_EQ(doc["count"].get<int>(), 4);
  std::vector<std::string> labels;
  for (const auto& row : doc["domains"]) {
    labels.push_back(row["label"]);
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) {
      keys.push_back(it.key());
    }
    EXPECT_THAT(keys, ElementsAre("bounds", "groups", "kind", "label", "slug", "tags"));
  }
  EXPECT_THAT(labels, ElementsAre("A2", "A1", "B", "Zed"));  // stable: equal slugs keep order
  EXPECT_NE(all->find("\"bounds\": [\n        -1.0,\n        1.0,\n        -2.0,\n        2.5\n      ]"),
            std::string::npos);

  // The count is taken after the cut, so a limit of 0 gives 0 and an empty array, not an error.
  EXPECT_EQ(*list_domains_json_of(catalog, std::nullopt, 0), "{\n  \"count\": 0,\n  \"domains\": []\n}");
  const auto listed = [&](const std::optional<std::string>& kind, std::optional<std::uint64_t> limit) {
    return nlohmann::json::parse(*list_domains_json_of(catalog, kind, limit));
  };
  EXPECT_EQ(listed("city", std::nullopt)["count"].get<int>(), 2);
  EXPECT_EQ(listed("route", std::nullopt)["count"].get<int>(), 0);
  EXPECT_EQ(*list_domains_json_of(catalog, std::nullopt, 100), *all);
  // The cut comes after the sort: zzz is first in the catalogue, yet one row means a_metro.
  EXPECT_EQ(listed(std::nullopt, 1)["domains"][0]["label"].get<std::string>(), "A2");
  EXPECT_EQ(list_domains_json_of(catalog, "planet", std::nullopt).error().message(),
            "unsupported domain kind 'planet'");
}

TEST(ListDomains, BuiltInCatalogueListsNoRoutes) {
  auto text = list_domains_json(std::nullopt, std::nullopt);
  ASSERT_TRUE(text);
  const auto doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc["count"].get<std::size_t>(), doc["domains"].size());
  for (const auto& row : doc["domains"]) {
    EXPECT_NE(row["kind"].get<std::string>(), "route");
  }
  const auto regions = nlohmann::json::parse(*list_domains_json("region", std::nullopt));
  // Pinned, so a region added to or removed from the built-in catalogue needs this number changed
  // too.
  EXPECT_EQ(regions["count"].get<int>(), 14);
  EXPECT_EQ(regions["domains"][0]["slug"].get<std::string>(), "california");
}

}  // namespace
}  // namespace corvane_products
