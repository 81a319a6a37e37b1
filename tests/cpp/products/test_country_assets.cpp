/*
 * Tests how country boxes, names and codes are read from a Natural Earth layer and how a basemap
 * folder is found. write_layer builds a small shapefile with its attribute table in a temporary
 * folder, and load_country_assets_from reads it back, so each fallback and each reason to drop a
 * record can be set up by hand. Box arithmetic and key folding are tested directly on points and
 * strings. Further tests run on the layer in the source tree and on the folder search, which
 * depends on an environment variable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <shapefil.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "corvane_test/files.hpp"
#include "products/places/basemap_paths.hpp"
#include "products/places/country_assets.hpp"

namespace corvane_products {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// One record of a synthetic countries layer: attribute values by field name (absent: NULL) and
// the rings of its polygon as (lon, lat) pairs.
struct FixtureCountry {
  std::map<std::string, std::string> fields;
  std::vector<std::vector<std::pair<double, double>>> rings;
  int shape_type = SHPT_POLYGON;
};

using corvane_test::TempDir;

// Returns void because the ASSERT macros need it. Shapes and attribute rows are matched by
// position, so each country must add exactly one of each.
void write_layer(const fs::path& folder, const std::vector<FixtureCountry>& countries) {
  const std::string base = (folder / "ne_110m_admin_0_countries").string();
  SHPHandle shp = SHPCreate(base.c_str(), SHPT_POLYGON);
  DBFHandle dbf = DBFCreate(base.c_str());
  ASSERT_NE(shp, nullptr);
  ASSERT_NE(dbf, nullptr);
  const std::vector<std::string> names = {"ISO_A3",    "ADM0_A3", "SOV_A3", "ISO_A2",   "ISO_A2_EH",
                                          "NAME_LONG", "ADMIN",   "NAME",   "CONTINENT"};
  for (const auto& name : names) {
    // Text fields 40 characters wide; the longest value used here, "United States of America",
    // takes 24.
    DBFAddField(dbf, name.c_str(), FTString, 40, 0);
  }
  int record = 0;
  for (const FixtureCountry& country : countries) {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<int> starts;
    for (const auto& ring : country.rings) {
      // Shapelib wants all rings in one vertex array plus the index where each begins. Two squares
      // of five points give starts 0 and 5 and ten vertices.
      starts.push_back(static_cast<int>(x.size()));
      for (auto [lon, lat] : ring) {
        x.push_back(lon);
        y.push_back(lat);
      }
    }
    // A null shape is still written as a record, which keeps the later shapes in step with their
    // attribute rows.
    SHPObject* object =
        country.shape_type == SHPT_POLYGON
            ? SHPCreateObject(SHPT_POLYGON, -1, static_cast<int>(starts.size()), starts.data(), nullptr,
                              static_cast<int>(x.size()), x.data(), y.data(), nullptr, nullptr)
            : SHPCreateSimpleObject(SHPT_NULL, 0, nullptr, nullptr, nullptr);
    // An index of -1 appends the shape at the end.
    SHPWriteObject(shp, -1, object);
    SHPDestroyObject(object);
    for (std::size_t f = 0; f < names.size(); ++f) {
      auto it = country.fields.find(names[f]);
      if (it == country.fields.end()) {
        // NULL stands for an absent field, which is a different case from a field filled with
        // blanks; the fallback test uses both.
        DBFWriteNULLAttribute(dbf, record, static_cast<int>(f));
      } else {
        DBFWriteStringAttribute(dbf, record, static_cast<int>(f), it->second.c_str());
      }
    }
    ++record;
  }
  // Closing completes the headers, so both files must be closed before the loader opens them.
  SHPClose(shp);
  DBFClose(dbf);
}

// Five points, the last equal to the first to close the ring. They run clockwise, as a shapefile
// expects of an outer ring.
std::vector<std::pair<double, double>> square(double lon, double lat, double size) {
  return {{lon, lat}, {lon, lat + size}, {lon + size, lat + size}, {lon + size, lat}, {lon, lat}};
}

TEST(CountryShape, BoxAcrossTheAntimeridianTakesTheNarrowerSide) {
  const std::vector<LatLon> points = {{-20, 170}, {-15, 175}, {-10, 180}, {-12, -180}, {-16, -175}};
  auto shape = country_shape_from_points(points);
  ASSERT_TRUE(shape);
  // Taken eastwards, the longitudes run from 170 to 185, a span of 15. The pad is 6 percent of it,
  // 0.9, which gives 169.1 and 185.9, and the latter folds to -174.1.
  EXPECT_NEAR(shape->box.west, 169.1, 1e-9);
  EXPECT_NEAR(shape->box.east, -174.1, 1e-9);
  EXPECT_NEAR(shape->centre.lon, 177.5, 1e-9);
  EXPECT_NEAR(shape->box.south, -20.6, 1e-9);  // span 10: pad at its 0.6 floor
  EXPECT_NEAR(shape->box.north, -9.4, 1e-9);
}

TEST(CountryShape, WholeLongitudeRangeAndPointSizedIslands) {
  std::vector<LatLon> ring;
  // A point every 4 degrees leaves no wide gap to cut the circle at, so the box becomes the whole
  // range with its centre at 0.
  for (int lon = -180; lon < 180; lon += 4) {
    ring.push_back({60.0 + (lon % 8 == 0 ? 5 : 0), static_cast<double>(lon)});
  }
  auto all = country_shape_from_points(ring);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->box.west, -180.0);
  EXPECT_EQ(all->box.east, 180.0);
  EXPECT_EQ(all->centre.lon, 0.0);

  // Two equal points have no extent, so the box gets its least size of 3 degrees: 179.5 plus and
  // minus 1.5 is 178 to 181.
  const std::vector<LatLon> island = {{10.0, 179.5}, {10.0, 179.5}};
  auto small = country_shape_from_points(island);
  ASSERT_TRUE(small);
  EXPECT_NEAR(small->box.west, 178.0, 1e-9);
  EXPECT_NEAR(small->box.east, -179.0, 1e-9);  // 181 folded
  EXPECT_NEAR(small->box.north - small->box.south, 3.0, 1e-9);
  EXPECT_NEAR(small->centre.lat, 10.0, 1e-9);

  // The middle latitude is 89.925. Without the clamp to 89 the south edge would be 88.425 and the
  // box thinner still.
  const std::vector<LatLon> pole = {{89.9, 10.0}, {89.95, 11.0}};
  auto polar = country_shape_from_points(pole);
  ASSERT_TRUE(polar);
  EXPECT_EQ(polar->box.north, 89.5);
  EXPECT_NEAR(polar->box.south, 87.5, 1e-9);  // middle clamped to 89: 87.5 to 89.5

  // One bad coordinate is enough to discard a point, and with no point left there is no shape.
  const std::vector<LatLon> none = {{NAN, 1.0}, {1.0, INFINITY}};
  EXPECT_FALSE(country_shape_from_points(none));
}

TEST(CountryLookupKey, FoldsEverythingButAsciiLettersAndDigits) {
  // The accented letter is two bytes in UTF-8, yet gives one underscore: a run of other bytes
  // folds to a single one, and those at either end are dropped.
  EXPECT_EQ(country_lookup_key("Côte d'Ivoire"), "c_te_d_ivoire");
  EXPECT_EQ(country_lookup_key("  United   States "), "united_states");
  EXPECT_EQ(country_lookup_key("__A2__"), "a2");
  EXPECT_EQ(country_lookup_key("!?"), "");
  EXPECT_EQ(country_lookup_key(""), "");
}

TEST(CountryAssets, SyntheticLayerFollowsTheFieldFallbacks) {
  TempDir folder;
  // Seven records, of which three survive. France takes its codes from ADM0_A3 and ISO_A2_EH
  // because the first choices hold -99. The blank code, the missing name, the null shape and the
  // second "usa" are dropped.
  write_layer(folder.path(), {
                                 {{{"ISO_A3", "-99"},
                                   {"ADM0_A3", "FRA"},
                                   {"ISO_A2", "-99"},
                                   {"ISO_A2_EH", "FR"},
                                   {"NAME_LONG", "France"},
                                   {"CONTINENT", "Europe"}},
                                  {square(0, 44, 6)}},
                                 {{{"ISO_A3", "USA"},
                                   {"ISO_A2", "US"},
                                   {"ADMIN", "United States of America"},
                                   {"CONTINENT", "North America"}},
                                  {square(-120, 30, 40), square(-160, 19, 2)}},
                                 {{{"ISO_A3", "   "}, {"NAME", "No code"}}, {square(10, 10, 1)}},
                                 {{{"ISO_A3", "XNN"}}, {square(10, 10, 1)}},  // no name
                                 {{{"ISO_A3", "NUL"}, {"NAME", "Null shape"}}, {}, SHPT_NULL},
                                 {{{"ISO_A3", "usa"}, {"NAME", "Duplicate"}}, {square(0, 0, 1)}},
                                 {{{"ISO_A3", "ATA"}, {"NAME", "Antarctica"}}, {square(-179, -80, 358)}},
                             });
  const auto countries = load_country_assets_from(folder.path());
  ASSERT_EQ(countries.size(), 3u);
  // Sorted by slug, not in file order, where France comes first.
  EXPECT_EQ(countries[0].slug, "ata");
  EXPECT_EQ(countries[1].slug, "fra");
  EXPECT_EQ(countries[2].slug, "usa");
  // The label comes from ADMIN, as this record has no NAME_LONG. It also shows that the first of
  // the two "usa" records wins.
  EXPECT_EQ(countries[2].label, "United States of America");
  EXPECT_EQ(countries[2].kind, NamedGeometryKind::Country);
  EXPECT_THAT(countries[2].groups, ElementsAre("country"));
  EXPECT_THAT(countries[2].tags, ElementsAre("country", "global", "admin0", "iso_a3:usa", "iso_a2:us",
                                             "continent:north_america"));
  EXPECT_THAT(countries[1].tags,
              ElementsAre("country", "global", "admin0", "iso_a3:fra", "iso_a2:fr", "continent:europe"));

  // Code, slug, padded text, full name in mixed case and two-letter code all lead to the same
  // country.
  for (std::string_view text : {"USA", "usa", " usa ", "united states OF america", "US"}) {
    auto found = find_country_asset_in(countries, text);
    ASSERT_TRUE(found) << text;
    EXPECT_EQ(found->slug, "usa") << text;
  }
  // All three countries carry this tag, so the first in slug order answers.
  EXPECT_EQ(find_country_asset_in(countries, "admin0")->slug, "ata");
  // France mentions Europe only in its tag "continent:europe", so the part after the colon is
  // enough for a match.
  EXPECT_EQ(find_country_asset_in(countries, "europe")->slug, "fra");
  EXPECT_FALSE(find_country_asset_in(countries, ""));
  // Folds to an empty key, which must not match anything.
  EXPECT_FALSE(find_country_asset_in(countries, "--"));
  EXPECT_FALSE(find_country_asset_in(countries, "Atlantis"));
}

TEST(CountryAssets, MissingOrDamagedFilesGiveNoCountries) {
  TempDir folder;
  EXPECT_TRUE(load_country_assets_from(folder.path()).empty());
  EXPECT_TRUE(load_country_assets_from(folder.path() / "absent").empty());
  write_layer(folder.path(), {{{{"ISO_A3", "USA"}, {"NAME", "US"}}, {square(0, 0, 1)}}});
  // Shows that the intact layer loads, so the empty results after the rename and the overwrite
  // come from the damage.
  ASSERT_EQ(load_country_assets_from(folder.path()).size(), 1u);

  // Without its attribute table the layer is not read.
  fs::rename(folder.path() / "ne_110m_admin_0_countries.dbf", folder.path() / "moved.dbf");
  EXPECT_TRUE(load_country_assets_from(folder.path()).empty());
  fs::rename(folder.path() / "moved.dbf", folder.path() / "ne_110m_admin_0_countries.dbf");

  // A shape file cut short: the header promises more than there is; nothing crashes.
  const fs::path shp = folder.path() / "ne_110m_admin_0_countries.shp";
  const auto size = fs::file_size(shp);
  for (auto cut : {std::uintmax_t{0}, std::uintmax_t{50}, std::uintmax_t{100}, size - 8}) {
    fs::resize_file(shp, cut);
    EXPECT_LE(load_country_assets_from(folder.path()).size(), 1u) << cut;
  }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next load.
  std::ofstream(shp, std::ios::binary | std::ios::trunc) << std::string(200, '\xff');
  EXPECT_TRUE(load_country_assets_from(folder.path()).empty());
}

TEST(CountryAssets, ShippedLayerHoldsTheWorldsCountries) {
  const fs::path folder = fs::path(CORVANE_SOURCE_ROOT) / "assets/basemap/natural_earth_110m";
  const auto countries = load_country_assets_from(folder);
  // A loose lower bound; the exact number depends on the data.
  ASSERT_GT(countries.size(), 150u);
  EXPECT_TRUE(std::is_sorted(countries.begin(), countries.end(),
                             [](const auto& a, const auto& b) { return a.slug < b.slug; }));
  auto usa = find_country_asset_in(countries, "United States");
  ASSERT_TRUE(usa);
  EXPECT_EQ(usa->slug, "usa");
  EXPECT_LT(usa->box()->west, -170.0);  // Alaska
  // Chukotka lies east of the antimeridian: Russia's box wraps.
  auto russia = find_country_asset_in(countries, "Russian Federation");
  ASSERT_TRUE(russia);
  // West greater than east is how a box across the antimeridian is told, as with 169.1 and -174.1
  // in the first test.
  EXPECT_GT(russia->box()->west, russia->box()->east);
  auto france = find_country_asset_in(countries, "france");
  ASSERT_TRUE(france);
  EXPECT_EQ(france->slug, "fra");  // ISO_A3 is -99 in this vintage; ADM0_A3 answers
  auto fiji = find_country_asset_in(countries, "FJ");
  ASSERT_TRUE(fiji);
  EXPECT_GT(fiji->box()->west, fiji->box()->east);
  auto ivory = find_country_asset_in(countries, "C\u00f4te d'Ivoire");
  ASSERT_TRUE(ivory);
  EXPECT_EQ(ivory->slug, "civ");
}

TEST(BasemapPaths, EnvironmentFoldersComeFirstAndMustExist) {
  TempDir folder;
  // The folder has to exist to be chosen, so it is created before the lookup.
  fs::create_directories(folder.path() / "natural_earth_110m");
  ASSERT_EQ(::setenv("CORVANE_BASEMAP_DIR", folder.path().c_str(), 1), 0);
  EXPECT_EQ(workspace_basemap_subdir("natural_earth_110m"), folder.path() / "natural_earth_110m");
  // Not under the first folder: the search goes on (here to the source tree).
  auto ten = workspace_basemap_subdir("natural_earth_10m");
  ASSERT_TRUE(ten);
  EXPECT_EQ(*ten, fs::path(CORVANE_SOURCE_ROOT) / "assets/basemap/natural_earth_10m");
  EXPECT_FALSE(workspace_basemap_subdir("no_such_layer_set"));
  ::unsetenv("CORVANE_BASEMAP_DIR");
  // The variable must be unset by now, or its folder would take the first place in the list.
  // Candidates are listed without a check that they exist.
  auto candidates = basemap_search_candidates("x");
  ASSERT_GE(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], fs::path(CORVANE_SOURCE_ROOT) / "assets/basemap/x");
}

}  // namespace
}  // namespace corvane_products
