// Basemap layers and projected maps. The process-wide basemap caches are filled from a fixture
// tree that the folders below name before any test runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/interrupt.hpp"
#include "corvane_test/stop_after.hpp"
#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "render/features.hpp"
#include "render/projected_map.hpp"
#include "render/settings.hpp"
#include "shapefile_fixture.hpp"

using namespace corvane_render;
using render_test::Record;
using render_test::rect;
using render_test::write_shapefile;
namespace fs = std::filesystem;

namespace {

fs::path g_root;
// The fixture tree as the basemap folder, and a home folder without a cartopy download.
BasemapFolders g_folders;

// Map options over the fixture's folders.
ProjectedMapOptions fixture_options() {
  ProjectedMapOptions o;
  o.basemap_folders = g_folders;
  return o;
}

// The fixture's folders with another basemap folder.
BasemapFolders folders_at(const fs::path& basemap_dir) {
  BasemapFolders f = g_folders;
  f.basemap_dir = basemap_dir;
  return f;
}

class BasemapFixtureEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    g_root = fs::temp_directory_path() / ("corvane_basemap_" + std::to_string(::getpid()));
    fs::remove_all(g_root);
    // The same layers under both scale folders, so folders shipped with the checkout are never
    // reached by the search.
    for (const std::string scale : {"10m", "110m"}) {
      const auto ne = g_root / ("natural_earth_" + scale);
      const auto file = [&](const char* stem) { return ne / ("ne_" + scale + "_" + stem + ".shp"); };
      // Coastline: one line across the antimeridian, one over the CONUS, one with a single point.
      write_shapefile(file("coastline"), SHPT_ARC,
                      {Record{SHPT_ARC, {{{170, 10}, {-170, 10}}}},
                       Record{SHPT_ARC, {{{-80, 30}, {-75, 35}}, {{1, 1}}}}});
      write_shapefile(file("lakes"), SHPT_POLYGON, {Record{SHPT_POLYGON, {rect(-88, 42, -84, 46)}}});
      write_shapefile(file("admin_0_boundary_lines_land"), SHPT_ARC,
                      {Record{SHPT_ARC, {{{-117, 32.5}, {-97, 26}}}}});
      // State lines: a meridian and a parallel crossing at (-109, 40), long enough to cross frames
      // padded well beyond a small window around that point.
      write_shapefile(
          file("admin_1_states_provinces_lines"), SHPT_ARC,
          {Record{SHPT_ARC, {{{-109, 31}, {-109, 49}}}}, Record{SHPT_ARC, {{{-125, 40}, {-93, 40}}}}});
      write_shapefile(file("ocean"), SHPT_POLYGON, {Record{SHPT_POLYGON, {rect(-179, -80, 179, -60)}}});
      // Land: a CONUS block with a hole, and an island across the antimeridian stored continuously.
      write_shapefile(
          file("land"), SHPT_POLYGON,
          {Record{SHPT_POLYGON, {rect(-120, 30, -80, 45), rect(-110, 35, -100, 40)}},
           Record{SHPT_POLYGON, {{{170, -20}, {170, -10}, {-170, -10}, {-170, -20}, {170, -20}}}}});
    }
    write_shapefile(g_root / "us_counties_5m" / "cb_2023_us_county_5m.shp", SHPT_POLYGON,
                    {Record{SHPT_POLYGON, {rect(-100, 40, -99, 41)}}});
    g_folders.basemap_dir = g_root;
    g_folders.home = g_root / "home";
    corvane_render::workspace_root() = g_root / "no-checkout";  // the shipped layers stay out
  }
  void TearDown() override { fs::remove_all(g_root); }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new BasemapFixtureEnv);

std::vector<LineOverlayRole> roles(const std::vector<StyledLonLatLayer>& layers) {
  std::vector<LineOverlayRole> out;
  for (const auto& l : layers) out.push_back(l.role);
  return out;
}


// A regular lat/lon grid, rows south to north.
std::pair<std::vector<float>, std::vector<float>> latlon(double s, double n, double w, double e,
                                                         double step) {
  std::pair<std::vector<float>, std::vector<float>> g;
  for (double la = s; la <= n + 1e-9; la += step) {
    for (double lo = w; lo <= e + 1e-9; lo += step) {
      g.first.push_back(float(la));
      g.second.push_back(float(lo));
    }
  }
  return g;
}

}  // namespace

TEST(Shapefile, ReadsPartsAndRingsAndSkipsOtherTypes) {
  const auto dir = g_root / "read";
  write_shapefile(
      dir / "lines.shp", SHPT_ARC,
      {Record{SHPT_ARC, {{{0, 0}, {1, 1}}, {{5, 5}}, {{2, 2}, {3, 3}, {NAN, 4}}}}, Record{SHPT_NULL, {}}});
  auto lines = load_lines_from_shapefile(dir / "lines.shp");
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), 2u);  // the one-point part is dropped
  EXPECT_EQ((*lines)[1].size(), 3u);
  EXPECT_TRUE(std::isnan((*lines)[1][2].x));  // copied unchanged

  write_shapefile(dir / "polys.shp", SHPT_POLYGON,
                  {Record{SHPT_POLYGON, {rect(0, 0, 10, 10), rect(2, 2, 4, 4), {{0, 0}, {1, 1}}}},
                   Record{SHPT_POLYGON, {{{0, 0}, {1, 1}}}}});
  auto polys = load_polygons_from_shapefile(dir / "polys.shp");
  ASSERT_TRUE(polys);
  ASSERT_EQ(polys->size(), 1u);       // the second polygon had only a two-point ring
  EXPECT_EQ((*polys)[0].size(), 2u);  // outer ring and hole; the two-point ring dropped
  auto as_lines = load_lines_from_shapefile(dir / "polys.shp");
  EXPECT_EQ(as_lines->size(), 4u);  // in line sets the two-point rings stay

  write_shapefile(dir / "z.shp", SHPT_ARCZ, {Record{SHPT_ARCZ, {{{0, 0}, {1, 1}}}}});
  EXPECT_TRUE(load_lines_from_shapefile(dir / "z.shp")->empty());
  EXPECT_FALSE(load_lines_from_shapefile(dir / "missing.shp"));
}

TEST(Shapefile, DamagedFilesContributeNothingAndNeverCrash) {
  const auto dir = g_root / "damaged";
  std::vector<Record> many;
  for (int i = 0; i < 40; ++i)
    many.push_back(Record{SHPT_ARC, {{{double(i), 0}, {double(i), 1}, {i + 0.5, 2}}}});
  write_shapefile(dir / "base.shp", SHPT_ARC, many);
  std::vector<std::vector<char>> files;
  for (auto ext : {".shp", ".shx"}) {
    std::ifstream in(dir / (std::string("base") + ext), std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto write_pair = [&](const std::vector<char>& shp, const std::vector<char>& shx) {
    std::ofstream(dir / "case.shp", std::ios::binary).write(shp.data(), std::streamsize(shp.size()));
    std::ofstream(dir / "case.shx", std::ios::binary).write(shx.data(), std::streamsize(shx.size()));
  };
  // Truncated .shp: a failing record discards the whole file.
  auto shp = files[0];
  shp.resize(shp.size() / 2);
  write_pair(shp, files[1]);
  EXPECT_FALSE(load_lines_from_shapefile(dir / "case.shp"));
  // Huge part and point counts in the first record.
  shp = files[0];
  for (std::size_t off : {144u, 148u}) {
    shp[off] = char(0xff), shp[off + 1] = char(0xff), shp[off + 2] = char(0xff), shp[off + 3] = char(0x7f);
  }
  write_pair(shp, files[1]);
  EXPECT_FALSE(load_lines_from_shapefile(dir / "case.shp"));
  EXPECT_FALSE(load_polygons_from_shapefile(dir / "case.shp"));
  // Every truncation of both files and random byte damage: any outcome but a crash.
  for (std::size_t which = 0; which < 2; ++which) {
    for (std::size_t len = 0; len < files[which].size(); len += 7) {
      auto a = files[0], b = files[1];
      (which == 0 ? a : b).resize(len);
      write_pair(a, b);
      (void)load_lines_from_shapefile(dir / "case.shp");
    }
  }
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    auto a = files[0], b = files[1];
    auto& target = trial % 2 ? a : b;
    for (int k = 0; k < 4; ++k) target[rng() % target.size()] = char(rng());
    write_pair(a, b);
    (void)load_lines_from_shapefile(dir / "case.shp");
    (void)load_polygons_from_shapefile(dir / "case.shp");
  }
  // A file above the size limit is refused before parsing.
  write_pair(files[0], files[1]);
  ShapefileLimits tiny;
  tiny.max_file_bytes = 50;
  EXPECT_FALSE(load_lines_from_shapefile(dir / "case.shp", tiny));
}

// The size limit holds at the byte: files exactly at it are read, one byte over it are refused.
TEST(Shapefile, SizeLimitIsExact) {
  const auto dir = g_root / "limit";
  write_shapefile(dir / "lines.shp", SHPT_ARC, {Record{SHPT_ARC, {{{0, 0}, {1, 1}, {2, 0}}}}});
  const auto larger = std::max(fs::file_size(dir / "lines.shp"), fs::file_size(dir / "lines.shx"));
  ShapefileLimits limits;
  limits.max_file_bytes = larger;
  const auto read = load_lines_from_shapefile(dir / "lines.shp", limits);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].size(), 3u);
  EXPECT_EQ((*read)[0][2].x, 2.0);
  limits.max_file_bytes = larger - 1;
  EXPECT_FALSE(load_lines_from_shapefile(dir / "lines.shp", limits));
}

TEST(Basemap, LayerSetsFromTheFixtureTree) {
  const Rgba filled_county{20, 24, 30, 255};
  auto conus = build_conus_features(false, g_folders);
  using R = LineOverlayRole;
  EXPECT_EQ(roles(conus), (std::vector<R>{R::County, R::Lake, R::State, R::International, R::Coast}));
  EXPECT_EQ(conus[0].color, filled_county);
  EXPECT_EQ(conus[1].color, (Rgba{118, 136, 154, 220}));
  EXPECT_EQ(conus[2].width, 1u);
  EXPECT_EQ(conus[4].color, (Rgba{32, 40, 50, 255}));
  auto white = build_conus_features(true, g_folders);
  EXPECT_EQ(white[0].color, (Rgba{164, 172, 184, 220}));
  EXPECT_EQ(white[2].width, 2u);
  EXPECT_EQ(white[3].color, (Rgba{44, 50, 62, 255}));
  EXPECT_EQ(conus[4].lines.size(), 2u);  // the one-point part is gone

  auto broad = build_broad_features(false, g_folders);
  EXPECT_EQ(roles(broad), (std::vector<R>{R::Lake, R::State, R::International, R::Coast}));
  EXPECT_EQ(broad[0].color, (Rgba{118, 136, 154, 70}));
  EXPECT_EQ(broad[3].color, (Rgba{32, 40, 50, 180}));
  auto global = build_global_features(true, g_folders);
  EXPECT_EQ(roles(global), (std::vector<R>{R::Lake, R::International, R::Coast}));
  EXPECT_EQ(global[2].color, (Rgba{24, 30, 40, 115}));

  auto polys = build_conus_polygons(false, g_folders);
  ASSERT_EQ(polys.size(), 3u);
  EXPECT_EQ(polys[0].role, PolygonFillRole::Ocean);
  EXPECT_EQ(polys[0].color, (Rgba{224, 234, 242, 255}));
  EXPECT_EQ(polys[1].color, (Rgba{238, 237, 230, 255}));
  EXPECT_EQ(polys[2].role, PolygonFillRole::Lake);
  // The 10m folder has ocean and land: broad polygons are ocean, land, lakes; no 110m countries
  // file, so the global set is the broad one.
  auto broad_polys = build_broad_polygons(true, g_folders);
  ASSERT_EQ(broad_polys.size(), 3u);
  EXPECT_EQ(broad_polys[1].role, PolygonFillRole::Land);
  EXPECT_EQ(broad_polys[1].color, (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(build_global_polygons(true, g_folders).size(), 3u);

  // A set is handed out again while someone holds it, and dropped when nobody does (the frames keep
  // their projected geometry, not the longitude/latitude layers).
  const auto held = load_styled_conus_features_for(BasemapStyle::Filled, g_folders);
  EXPECT_EQ(held.get(), load_styled_conus_features_for(BasemapStyle::Filled, g_folders).get());
  const std::weak_ptr<const std::vector<StyledLonLatPolygonLayer>> dropped =
      load_styled_conus_polygons_for(BasemapStyle::Filled, g_folders);
  EXPECT_TRUE(dropped.expired());
  // While a hold lives, a set nobody else holds is kept for the next caller (a nested hold ending
  // changes nothing); it goes with the last hold.
  std::weak_ptr<const std::vector<StyledLonLatPolygonLayer>> kept;
  {
    const BasemapSetsHeld hold;
    kept = load_styled_conus_polygons_for(BasemapStyle::Filled, g_folders);
    { const BasemapSetsHeld nested; }
    ASSERT_FALSE(kept.expired());
    EXPECT_EQ(kept.lock().get(), load_styled_conus_polygons_for(BasemapStyle::Filled, g_folders).get());
  }
  EXPECT_TRUE(kept.expired());
  // Callers asking at once share one read.
  std::vector<StyledPolygonLayers> at_once(16);
  tbb::parallel_for(std::size_t{0}, at_once.size(), [&](std::size_t i) {
    at_once[i] = load_styled_broad_polygons_for(BasemapStyle::White, g_folders);
  });
  for (const auto& set : at_once) EXPECT_EQ(set.get(), at_once[0].get());
  const auto white_set = load_styled_conus_features_for(BasemapStyle::White, g_folders);
  EXPECT_EQ(white_set->size(), 5u);
  EXPECT_EQ(load_us_county_lines(g_folders).size(), 1u);
  // Other folders get layers of their own, held apart from the fixture's.
  const auto elsewhere = folders_at(g_root / "nothing");
  const auto white_elsewhere = load_styled_conus_features_for(BasemapStyle::White, elsewhere);
  EXPECT_NE(white_elsewhere.get(), white_set.get());
  EXPECT_EQ(white_set->size(), 5u);
  EXPECT_TRUE(load_us_county_lines(elsewhere).empty());
  EXPECT_EQ(load_us_county_lines(g_folders).size(), 1u);
}

// The county lines are a set of their own, read only for frames that carry them: with the rest they
// make the whole CONUS set, and the stand-in coastlines come only when the folders give no line at all.
TEST(Basemap, CountyLinesAreASetOfTheirOwn) {
  using R = LineOverlayRole;
  using Roles = std::vector<R>;
  const auto empty_ne = g_root / "county_cases" / "empty_ne";
  fs::create_directories(empty_ne / "natural_earth_10m");
  const auto empty_ne_counties = g_root / "county_cases" / "empty_ne_counties";
  fs::create_directories(empty_ne_counties / "natural_earth_10m");
  write_shapefile(empty_ne_counties / "us_counties_5m" / "cb_2023_us_county_5m.shp", SHPT_POLYGON,
                  {Record{SHPT_POLYGON, {rect(-90, 35, -89, 36)}}});
  const auto counties_only = g_root / "county_cases" / "counties_only";
  write_shapefile(counties_only / "us_counties_5m" / "cb_2023_us_county_5m.shp", SHPT_POLYGON,
                  {Record{SHPT_POLYGON, {rect(-90, 35, -89, 36)}}});
  struct Case {
    const char* name;
    BasemapFolders folders;
    Roles counties, rest;
  };
  const Case cases[] = {
      {"fixture tree", g_folders, {R::County}, {R::Lake, R::State, R::International, R::Coast}},
      // Natural Earth folders whose layers give nothing: the county lines stand alone...
      {"counties beside empty folders", folders_at(empty_ne_counties), {R::County}, {}},
      // ...and without them the stand-in coastlines are drawn.
      {"empty folders", folders_at(empty_ne), {}, {R::Coast}},
      // County lines are drawn with the Natural Earth layers, never without them.
      {"counties without Natural Earth", folders_at(counties_only), {}, {R::Coast}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folders.basemap_dir != g_folders.basemap_dir &&
        (workspace_basemap_subdir("natural_earth_110m", c.folders) ||
         (c.rest == Roles{R::Coast} && workspace_basemap_subdir("natural_earth_10m", c.folders))))
      continue;  // a shipped folder is reached beside the loaded module
    for (const bool white : {false, true}) {
      const auto counties = build_us_county_features(white, c.folders);
      const auto rest = build_conus_features_without_counties(white, c.folders);
      EXPECT_EQ(roles(counties), c.counties);
      EXPECT_EQ(roles(rest), c.rest);
      // The whole set is the two in that order, line for line.
      const auto whole = build_conus_features(white, c.folders);
      ASSERT_EQ(whole.size(), counties.size() + rest.size());
      for (std::size_t i = 0; i < whole.size(); ++i) {
        const auto& part = i < counties.size() ? counties[i] : rest[i - counties.size()];
        EXPECT_EQ(whole[i].role, part.role);
        EXPECT_EQ(whole[i].color, part.color);
        EXPECT_EQ(whole[i].width, part.width);
        EXPECT_EQ(whole[i].lines.size(), part.lines.size());
      }
    }
  }
  const auto held = load_styled_us_county_features_for(BasemapStyle::Filled, g_folders);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].color, (Rgba{20, 24, 30, 255}));
  EXPECT_EQ(roles(*load_styled_conus_features_without_counties_for(BasemapStyle::White, g_folders)),
            (Roles{R::Lake, R::State, R::International, R::Coast}));
}

TEST(Basemap, FallbacksWithoutFolders) {
  const auto empty = g_root / "nothing";
  fs::create_directories(empty);
  auto folders = folders_at(empty);
  if (workspace_basemap_subdir("natural_earth_10m", folders) || workspace_basemap_subdir("natural_earth_110m", folders)) {
    GTEST_SKIP() << "missing system feature: a tree without shipped basemap folders (this checkout ships them)";
  }
  auto conus = build_conus_features(false, folders);
  ASSERT_EQ(conus.size(), 1u);
  EXPECT_EQ(conus[0].role, LineOverlayRole::Coast);
  EXPECT_EQ(conus[0].width, 2u);
  EXPECT_TRUE(conus[0].lines.empty());
  auto broad = build_broad_features(false, folders);
  ASSERT_EQ(broad.size(), 1u);
  EXPECT_EQ(broad[0].width, 1u);
  EXPECT_EQ(build_global_features(true, folders).size(), 1u);
  EXPECT_TRUE(build_conus_polygons(false, folders).empty());
  auto bp = build_broad_polygons(false, folders);
  ASSERT_EQ(bp.size(), 1u);
  EXPECT_EQ(bp[0].role, PolygonFillRole::Ocean);
  EXPECT_TRUE(bp[0].polygons.empty());
  EXPECT_EQ(build_global_polygons(false, folders).size(), 1u);
  // The search goes on to the assets folder.
  folders.assets_dir = g_root / "assets";
  fs::create_directories(g_root / "assets" / "basemap");
  EXPECT_FALSE(workspace_basemap_subdir("natural_earth_110m_absent", folders));
}

// A map's projected frame stopped while it projects the grid ends with the interrupted reason; the
// projection of the grid alone, which steps that cannot tell a stop from a grid off the frame use,
// never asks. Neither is changed by the stop afterwards.
TEST(ProjectedMap, AFrameStoppedWhileItProjectsEndsWithTheStop) {
  auto [lat, lon] = latlon(20, 50, -125, -70, 0.25);
  const ProjectedMapOptions o = fixture_options();
  const auto whole = build_projected_map_with_options(lat, lon, o);
  ASSERT_TRUE(whole);
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  for (const std::size_t stop_on : {1u, 2u}) {
    corvane_test::StopAfter stop(stop_on);
    const auto map = build_projected_map_with_options(lat, lon, o);
    ASSERT_FALSE(map) << stop_on;
    EXPECT_EQ(map.error(), corvane_core::kInterruptedReason);
    EXPECT_EQ(stop.asks(), stop_on);
  }
  {
    corvane_test::StopAfter stop(1);
    const auto domain = build_projected_domain(lat, lon, o);
    ASSERT_TRUE(domain);
    EXPECT_EQ(stop.asks(), 0u);
    EXPECT_EQ(domain->x.values(), whole->x.values());
  }
  const auto again = build_projected_map_with_options(lat, lon, o);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->x.values(), whole->x.values());
  EXPECT_EQ(again->line_overlays.size(), whole->line_overlays.size());
}

TEST(ProjectedMap, StyleNoneGraticuleAndErrors) {
  auto [lat, lon] = latlon(20, 50, -125, -70, 1.0);
  ProjectedMapOptions o = fixture_options();
  o.basemap_style = BasemapStyle::None;
  auto none = build_projected_map_with_options(lat, lon, o);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->line_overlays.empty());
  EXPECT_TRUE(none->polygon_fills.empty());
  EXPECT_EQ(none->x.size(), lat.size());

  auto count_generic = [](const ProjectedMap& m) {
    return std::count_if(m.line_overlays.begin(), m.line_overlays.end(),
                         [](const auto& l) { return l.role == LineOverlayRole::Generic; });
  };
  o.basemap_style = BasemapStyle::Filled;
  o.graticule = true;
  EXPECT_EQ(count_generic(*build_projected_map_with_options(lat, lon, o)), 0);  // Conus: never
  o.basemap_scope = BasemapScope::Broad;
  EXPECT_GT(count_generic(*build_projected_map_with_options(lat, lon, o)), 0);
  // Without it the same scope (and the same cached basemap key otherwise) has none.
  o.graticule = false;
  EXPECT_EQ(count_generic(*build_projected_map_with_options(lat, lon, o)), 0);

  const std::vector<float> three(3, 1.0f), four(4, 1.0f);
  EXPECT_EQ(build_projected_map_with_options(three, four, o).error(),
            "lat/lon arrays must have the same length");
  EXPECT_EQ(build_projected_domain({}, {}, o).error(), "lat/lon arrays must not be empty");
  const std::vector<float> nan(4, NAN);
  EXPECT_EQ(build_projected_domain(nan, four, o).error(),
            "projected map builder requires at least one finite lat/lon point");
  ProjectedMapOptions far = fixture_options();
  far.bounds = GeographicBounds{10, 20, -40, -30};
  EXPECT_EQ(build_projected_domain(lat, lon, far).error(),
            "requested geographic bounds crop does not intersect the model grid");
  // Latitudes beyond the clamp project fine; Mercator of a huge latitude is finite. Non-finite
  // projected points everywhere: a Lambert grid whose longitudes are all NaN but with an explicit spec.
  ProjectedMapOptions lcc = fixture_options();
  lcc.projection = ProjectionSpec{projection_spec::LambertConformal{33, 45, -97}};
  EXPECT_EQ(build_projected_domain(four, nan, lcc).error(),
            "projected extent produced no finite coordinates");
}

// The basemap a frame gets is the same whether it is built or kept from an earlier build, and a
// kept one never stands in for another frame, margin or style.
TEST(ProjectedMap, KeptBasemapIsTheBuiltOneForItsFrameOnly) {
  auto [lat, lon] = latlon(15, 55, -130, -60, 1.0);
  auto same = [](const ProjectedMap& a, const ProjectedMap& b) {
    if (a.line_overlays.size() != b.line_overlays.size() || a.polygon_fills.size() != b.polygon_fills.size())
      return false;
    auto same_xy = [](const std::vector<XY>& p, const std::vector<XY>& q) {
      return std::equal(p.begin(), p.end(), q.begin(), q.end(),
                        [](XY u, XY v) { return u.x == v.x && u.y == v.y; });
    };
    for (std::size_t i = 0; i < a.line_overlays.size(); ++i) {
      const auto &l = a.line_overlays[i], &m = b.line_overlays[i];
      if (l.role != m.role || l.width != m.width || !(l.color == m.color) || !same_xy(l.points, m.points))
        return false;
    }
    for (std::size_t i = 0; i < a.polygon_fills.size(); ++i) {
      const auto &f = a.polygon_fills[i], &g = b.polygon_fills[i];
      if (f.role != g.role || !(f.color == g.color) || f.rings.size() != g.rings.size()) return false;
      for (std::size_t r = 0; r < f.rings.size(); ++r)
        if (!same_xy(f.rings[r], g.rings[r])) return false;
    }
    return true;
  };
  ProjectedMapOptions o = fixture_options();
  o.projection = ProjectionSpec{projection_spec::LambertConformal{33, 45, -97}};
  o.bounds = GeographicBounds{-125, -66, 22, 51};
  o.frame_aspect_ratio = 1.4;
  const auto first = build_projected_map_with_options(lat, lon, o).value();
  ASSERT_FALSE(first.line_overlays.empty());
  ASSERT_FALSE(first.polygon_fills.empty());

  // Another frame; the same frame with a wider line margin (the state lines cross its edges, so
  // they are cut elsewhere); the same frame in the white style.
  ProjectedMapOptions moved = o;
  moved.bounds = GeographicBounds{-115, -100, 36, 44};
  ProjectedMapOptions wider = moved;
  wider.line_margin_fraction = 0.6;
  ProjectedMapOptions white = o;
  white.basemap_style = BasemapStyle::White;
  const auto moved_map = build_projected_map_with_options(lat, lon, moved).value();
  EXPECT_FALSE(same(moved_map, first));
  for (const auto& [other, unlike] : {std::pair{wider, &moved_map}, std::pair{white, &first}}) {
    const auto built = build_projected_map_with_options(lat, lon, other).value();
    EXPECT_FALSE(same(built, *unlike));
    EXPECT_TRUE(same(build_projected_map_with_options(lat, lon, other).value(), built));
  }
  EXPECT_TRUE(same(build_projected_map_with_options(lat, lon, moved).value(), moved_map));
  EXPECT_TRUE(same(build_projected_map_with_options(lat, lon, o).value(), first));
}

// A frame asked for without county lines is the frame with them less its county lines: the same
// lines in the same order, so a map that hides them draws the same pixels. The two are kept apart, so
// a later map of the same frame that shows county lines gets them; scopes without county lines
// ignore the option.
TEST(ProjectedMap, FrameWithoutCountyLinesIsTheFrameLessThem) {
  auto [lat, lon] = latlon(25, 50, -125, -70, 1.0);
  ProjectedMapOptions o = fixture_options();
  o.projection = ProjectionSpec{projection_spec::LambertConformal{33, 45, -97}};
  o.bounds = GeographicBounds{-124, -68, 24, 49};
  o.frame_aspect_ratio = 1.3;
  auto lines_of = [](const ProjectedMap& m) {
    return std::vector<ProjectedLineOverlay>(m.line_overlays.begin(), m.line_overlays.end());
  };
  auto same_lines = [](const std::vector<ProjectedLineOverlay>& a, const std::vector<ProjectedLineOverlay>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].role != b[i].role || a[i].width != b[i].width || !(a[i].color == b[i].color) ||
          a[i].points.size() != b[i].points.size())
        return false;
      for (std::size_t k = 0; k < a[i].points.size(); ++k)
        if (a[i].points[k].x != b[i].points[k].x || a[i].points[k].y != b[i].points[k].y) return false;
    }
    return true;
  };
  auto count_counties = [](const std::vector<ProjectedLineOverlay>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const auto& l) { return l.role == LineOverlayRole::County; });
  };
  for (const auto scope : {BasemapScope::Conus, BasemapScope::Broad}) {
    SCOPED_TRACE(int(scope));
    o.basemap_scope = scope;
    ProjectedMapOptions without = o;
    without.county_lines = false;
    // Without first: the frame with them is built after it, not taken from it.
    const auto bare = lines_of(build_projected_map_with_options(lat, lon, without).value());
    const auto full = lines_of(build_projected_map_with_options(lat, lon, o).value());
    EXPECT_EQ(count_counties(bare), 0);
    ASSERT_FALSE(bare.empty());
    if (scope != BasemapScope::Conus) {
      EXPECT_TRUE(same_lines(bare, full));
      continue;
    }
    EXPECT_GT(count_counties(full), 0);
    std::vector<ProjectedLineOverlay> less;
    for (const auto& l : full)
      if (l.role != LineOverlayRole::County) less.push_back(l);
    EXPECT_TRUE(same_lines(less, bare));
    // The county lines lie under the rest, as in the whole set.
    EXPECT_EQ(full.front().role, LineOverlayRole::County);
    // Kept apart in the cache: each is handed out again as built.
    EXPECT_TRUE(same_lines(lines_of(build_projected_map_with_options(lat, lon, without).value()), bare));
    EXPECT_TRUE(same_lines(lines_of(build_projected_map_with_options(lat, lon, o).value()), full));
  }
}

// Whether a map shows county lines follows its style family, visual mode and the county switch,
// and a request of contours alone is drawn as an overlay analysis.
TEST(ProjectedMap, WhichMapsShowCountyLines) {
  using M = ProductVisualMode;
  using S = StaticPlotStyle;
  struct Case {
    S style;
    M mode;
    std::optional<bool> switch_;
    bool shown;
  };
  const Case cases[] = {
      {S::OperationalFast, M::FilledMeteorology, std::nullopt, false},
      {S::OperationalFast, M::SevereDiagnostic, std::nullopt, true},
      {S::Operational, M::UpperAirAnalysis, std::nullopt, false},
      {S::OperationalFast, M::FilledMeteorology, true, true},
      {S::OperationalQuality, M::SevereDiagnostic, false, false},
      {S::Baseline, M::FilledMeteorology, std::nullopt, false},
      {S::Baseline, M::SevereDiagnostic, std::nullopt, false},
      {S::Baseline, M::UpperAirAnalysis, std::nullopt, true},
      {S::Baseline, M::PanelMember, std::nullopt, true},
      {S::CleanAtlas, M::FilledMeteorology, std::nullopt, false},
      {S::CleanAtlasFast, M::OverlayAnalysis, std::nullopt, true},
  };
  for (const auto& c : cases) {
    RenderSettings settings;
    settings.plot_style = c.style;
    settings.linework.show_counties = c.switch_;
    EXPECT_EQ(map_shows_county_lines(c.mode, settings), c.shown)
        << int(c.style) << " " << visual_mode_name(c.mode) << " " << c.switch_.value_or(false);
  }
  RenderSettings settings;  // operational: overlay analyses hide them, unless switched on
  EXPECT_FALSE(map_shows_county_lines(M::FilledMeteorology, settings, true));
  settings.plot_style = S::Baseline;  // baseline: overlay analyses show them
  EXPECT_TRUE(map_shows_county_lines(M::FilledMeteorology, settings, true));
}

TEST(ProjectedMap, PadAspectAndBoundsExtent) {
  // A square extent: plate carree over a 10 x 10 degree window.
  auto [lat, lon] = latlon(0, 10, 0, 10, 1.0);
  ProjectedMapOptions o = fixture_options();
  o.projection = ProjectionSpec{projection_spec::PlateCarree{}};
  o.frame_aspect_ratio = 2.0;
  auto d = build_projected_domain(lat, lon, o).value();
  EXPECT_NEAR(d.extent.x_max - d.extent.x_min, 20.0, 1e-9);
  EXPECT_NEAR(d.extent.y_max - d.extent.y_min, 10.0, 1e-9);
  o.frame_aspect_ratio = 0.0;  // 1e-6: the height grows
  d = build_projected_domain(lat, lon, o).value();
  EXPECT_NEAR(d.extent.x_max - d.extent.x_min, 10.0, 1e-9);
  EXPECT_NEAR(d.extent.y_max - d.extent.y_min, 1e7, 1.0);
  o.frame_aspect_ratio = 1.0;
  o.pad_fraction = -1.0;
  d = build_projected_domain(lat, lon, o).value();
  EXPECT_NEAR(d.extent.x_max - d.extent.x_min, 10.0, 1e-9);
  o.pad_fraction = 0.2;
  d = build_projected_domain(lat, lon, o).value();
  EXPECT_NEAR(d.extent.x_min, -6.0, 1e-9);  // centred on the grid's mean longitude 5

  // Bounds on a global grid: the extent covers the projected window outline, not the grid.
  auto [glat, glon] = latlon(-90, 90, -180, 179, 1.0);
  ProjectedMapOptions b = fixture_options();
  b.projection = ProjectionSpec{projection_spec::PlateCarree{}};
  b.bounds = GeographicBounds{-130, -60, 20, 55};
  b.frame_aspect_ratio = 2.0;
  d = build_projected_domain(glat, glon, b).value();
  EXPECT_NEAR(d.extent.x_min, -35.0, 1e-9);  // centred on -95
  EXPECT_NEAR(d.extent.x_max, 35.0, 1e-9);
  EXPECT_NEAR(d.extent.y_min, 20.0, 1e-9);
  EXPECT_NEAR(d.extent.y_max, 55.0, 1e-9);
}

// Large grids' projected points are kept for the next projection of the same grid: a kept grid
// gives the points a fresh projection gives, and a grid or projector that differs in one bit is
// projected anew (a Lambert origin follows the grid's latitudes, so one point moved south moves
// every point).
TEST(ProjectedMap, KeptGridPointsAreTheProjectedOnesForTheSameGridOnly) {
  auto [lat, lon] = latlon(20, 52, -130, -60, 0.125);  // 257 x 561 points, above the keeping size
  ASSERT_GE(lat.size(), std::size_t{1} << 16);
  ProjectedMapOptions o = fixture_options();
  o.projection = ProjectionSpec{projection_spec::LambertConformal{33.0, 45.0, -96.0}};
  o.basemap_style = BasemapStyle::None;
  o.frame_aspect_ratio = 1.5;
  auto fresh = [&](const std::vector<float>& la, const std::vector<float>& lo, double origin) {
    const auto p = o.projection->build_projector(origin, std::nullopt, la, lo).value();
    std::vector<double> x(la.size()), y(la.size());
    for (std::size_t i = 0; i < la.size(); ++i) std::tie(x[i], y[i]) = p.project(la[i], lo[i]);
    return std::pair{x, y};
  };
  const auto want = fresh(lat, lon, 36.0);
  std::optional<ProjectedDomain> first;
  for (int pass = 0; pass < 2; ++pass) {  // built, then kept
    const auto d = build_projected_domain(lat, lon, o).value();
    EXPECT_EQ(d.x, want.first);
    EXPECT_EQ(d.y, want.second);
    if (first) {
      // Kept points are shared, not copied; a holder writing to them writes to its own copy.
      EXPECT_EQ(d.x.shared(), first->x.shared());
      EXPECT_EQ(d.y.shared(), first->y.shared());
      first->x[0] += 1.0;
      EXPECT_NE(first->x.shared(), d.x.shared());
      EXPECT_EQ(d.x, want.first);
      EXPECT_EQ(build_projected_domain(lat, lon, o)->x, want.first);
    }
    first = d;
  }
  auto moved = lat;
  moved.front() = 19.0f;  // the origin moves to 35.5
  const auto d = build_projected_domain(moved, lon, o).value();
  const auto want_moved = fresh(moved, lon, 35.5);
  EXPECT_EQ(d.x, want_moved.first);
  EXPECT_EQ(d.y, want_moved.second);
  EXPECT_NE(d.y[1], want.second[1]);
  o.origin_latitude = 36.0;  // the same projector as the first grid's, on the moved grid
  const auto e = build_projected_domain(moved, lon, o).value();
  EXPECT_EQ(e.y[1], want.second[1]);
  EXPECT_NE(e.y[0], want.second[0]);
}

TEST(ProjectedMap, SeamSplitsLinesAndPolygons) {
  auto [lat, lon] = latlon(-80, 80, -180, 179, 2.0);
  ProjectedMapOptions o = fixture_options();
  o.projection = ProjectionSpec{projection_spec::PlateCarree{}};
  o.basemap_scope = BasemapScope::Global;
  o.frame_aspect_ratio = 2.0;
  auto m = build_projected_map_with_options(lat, lon, o).value();
  // The coastline from 170 E to 170 W comes out as two pieces, none spanning the frame.
  std::size_t pieces_at_10n = 0;
  for (const auto& l : m.line_overlays) {
    if (l.role != LineOverlayRole::Coast || std::fabs(l.points[0].y - 10.0) > 1e-9) continue;
    ++pieces_at_10n;
    for (std::size_t i = 1; i < l.points.size(); ++i)
      EXPECT_LT(std::fabs(l.points[i].x - l.points[i - 1].x), 5.0);
  }
  EXPECT_EQ(pieces_at_10n, 2u);
  // The island across the antimeridian: its rings stay on either side of the seam.
  std::size_t island_rings = 0;
  for (const auto& p : m.polygon_fills) {
    for (const auto& ring : p.rings) {
      double lo = INFINITY, hi = -INFINITY, ylo = INFINITY;
      for (const auto& q : ring) {
        lo = std::min(lo, q.x), hi = std::max(hi, q.x), ylo = std::min(ylo, q.y);
      }
      EXPECT_LT(hi - lo, 300.0) << "ring spans the frame";
      if (ylo > -21 && ylo < -19) {
        ++island_rings;
        EXPECT_LT(hi - lo, 10.0 + 1e-6);
      }
    }
  }
  EXPECT_EQ(island_rings, 2u);

  MapRenderRequest req;
  req.line_overlays.push_back(ProjectedLineOverlay{});
  req.point_markers.push_back(ProjectedPointMarker{});
  apply_projected_map(req, m);
  EXPECT_EQ(req.line_overlays.size(), m.line_overlays.size());
  EXPECT_EQ(req.point_markers.size(), 1u);
  EXPECT_EQ(req.projected_domain->x.size(), m.x.size());
  EXPECT_FALSE(req.projection);
}

// A frame padded to the canvas shape reaches beyond the requested window; its basemap lines run on
// to the frame's clip rectangle (the frame plus half the line margin on each side), ending exactly on
// it, and land rings that lie in the frame but have no vertex in the window are filled. Tall frames
// are crossed top to bottom by the meridian at -109, wide ones left to right by the parallel at 40,
// on every projection the maps use (each centred on -109, where both lines are straight or nearly).
TEST(ProjectedMap, BasemapReachesTheFrameBeyondTheWindow) {
  auto [lat, lon] = latlon(20, 60, -130, -90, 1.0);
  namespace ps = projection_spec;
  struct Case {
    const char* name;
    ProjectionSpec spec;
    double aspect;
  };
  const Case cases[] = {
      {"plate carree tall", ProjectionSpec{ps::PlateCarree{}}, 0.5},
      {"plate carree wide", ProjectionSpec{ps::PlateCarree{}}, 3.0},
      {"lambert tall", ProjectionSpec{ps::LambertConformal{33, 45, -109}}, 0.5},
      {"lambert wide", ProjectionSpec{ps::LambertConformal{33, 45, -109}}, 3.0},
      {"polar stereographic tall", ProjectionSpec{ps::PolarStereographic{false, 71, -109}}, 0.5},
      {"polar stereographic wide", ProjectionSpec{ps::PolarStereographic{false, 71, -109}}, 3.0},
      {"mercator tall", ProjectionSpec{ps::Mercator{40, -109}}, 0.5},
      {"mercator wide", ProjectionSpec{ps::Mercator{40, -109}}, 3.0},
      {"robinson tall", ProjectionSpec{ps::Robinson{-109}}, 0.5},
      {"robinson wide", ProjectionSpec{ps::Robinson{-109}}, 3.0},
  };
  for (const Case& c : cases) {
    ProjectedMapOptions o = fixture_options();
    o.projection = c.spec;
    o.bounds = GeographicBounds{-110, -108, 39, 41};
    o.frame_aspect_ratio = c.aspect;
    o.pad_fraction = 0.02;
    const auto m = build_projected_map_with_options(lat, lon, o).value();
    const auto& e = m.extent;
    const double W = e.x_max - e.x_min, H = e.y_max - e.y_min;
    const double cx0 = e.x_min - 0.05 * W, cx1 = e.x_max + 0.05 * W;
    const double cy0 = e.y_min - 0.05 * H, cy1 = e.y_max + 0.05 * H;
    double lo_x = INFINITY, hi_x = -INFINITY, lo_y = INFINITY, hi_y = -INFINITY;
    for (const auto& l : m.line_overlays) {
      for (const auto& q : l.points) {
        EXPECT_TRUE(q.x >= cx0 - 1e-9 * W && q.x <= cx1 + 1e-9 * W && q.y >= cy0 - 1e-9 * H &&
                    q.y <= cy1 + 1e-9 * H)
            << c.name << ": a point outside the clip rectangle";
        if (l.role != LineOverlayRole::State) continue;
        lo_x = std::min(lo_x, q.x), hi_x = std::max(hi_x, q.x);
        lo_y = std::min(lo_y, q.y), hi_y = std::max(hi_y, q.y);
      }
    }
    if (c.aspect < 1.0) {
      EXPECT_NEAR(lo_y, cy0, 1e-9 * H) << c.name;
      EXPECT_NEAR(hi_y, cy1, 1e-9 * H) << c.name;
    } else {
      EXPECT_NEAR(lo_x, cx0, 1e-9 * W) << c.name;
      EXPECT_NEAR(hi_x, cx1, 1e-9 * W) << c.name;
    }
    // The land block (-120..-80, 30..45) has no vertex inside the window but covers the frame. Rings
    // are clipped to the polygon rectangle (the frame plus a quarter on each side), and the ocean
    // band south of 60 S, far from the frame, is left out.
    bool land = false;
    for (const auto& p : m.polygon_fills) {
      land = land || p.role == PolygonFillRole::Land;
      EXPECT_NE(p.role, PolygonFillRole::Ocean) << c.name;
      for (const auto& ring : p.rings) {
        for (const auto& q : ring) {
          EXPECT_TRUE(q.x >= e.x_min - 0.25 * W * (1 + 1e-9) && q.x <= e.x_max + 0.25 * W * (1 + 1e-9) &&
                      q.y >= e.y_min - 0.25 * H * (1 + 1e-9) && q.y <= e.y_max + 0.25 * H * (1 + 1e-9))
              << c.name << ": a ring point outside the polygon rectangle";
        }
      }
    }
    EXPECT_TRUE(land) << c.name;
  }
}

// Without a line margin the clip rectangle is the frame: lines crossing it end exactly on its edges,
// not at their last vertex inside (up to a densify step short).
TEST(ProjectedMap, LinesEndExactlyOnTheClipRectangle) {
  auto [lat, lon] = latlon(38, 42, -111, -107, 1.0);
  ProjectedMapOptions o = fixture_options();
  o.projection = ProjectionSpec{projection_spec::PlateCarree{}};
  o.frame_aspect_ratio = 1.0;
  o.line_margin_fraction = 0.0;
  const auto m = build_projected_map_with_options(lat, lon, o).value();
  // The frame is x in [-2, 2] (centred on -109), y in [38, 42]: the meridian at -109 crosses it
  // top to bottom as one piece, the parallel at 40 left to right.
  std::vector<std::vector<XY>> state;
  for (const auto& l : m.line_overlays)
    if (l.role == LineOverlayRole::State) state.push_back(l.points);
  ASSERT_EQ(state.size(), 2u);
  EXPECT_NEAR(state[0].front().y, 38.0, 1e-9);
  EXPECT_NEAR(state[0].back().y, 42.0, 1e-9);
  EXPECT_NEAR(state[0].front().x, 0.0, 1e-9);
  EXPECT_NEAR(state[1].front().x, -2.0, 1e-9);
  EXPECT_NEAR(state[1].back().x, 2.0, 1e-9);
  EXPECT_NEAR(state[1].back().y, 40.0, 1e-9);
}

// The inverse fill of a plate carree map is clipped to the whole frame, padding included, not to
// the requested window, so the field reaches the frame's edges as the basemap does.
TEST(ProjectedMap, InverseFillClipCoversTheFrame) {
  ProjectedMap m;
  m.extent = ProjectedExtent{-22.0, 22.0, 18.0, 52.0};  // degrees east of 170 E, and latitudes
  m.projection = ProjectionFrame{std::nullopt, 170.0, GeographicClipBounds{150.0, -170.0, 20.0, 50.0},
                                 ProjectionSpec{projection_spec::PlateCarree{}}};
  clip_inverse_fill_to_frame(m);
  const auto& c = *m.projection->clip_bounds;
  EXPECT_DOUBLE_EQ(c.west, 148.0);
  EXPECT_DOUBLE_EQ(c.east, -168.0);  // across the antimeridian
  EXPECT_DOUBLE_EQ(c.south, 18.0);
  EXPECT_DOUBLE_EQ(c.north, 52.0);
  EXPECT_TRUE(c.contains(51.0, -169.0));
  // A frame round the whole globe keeps the window's longitudes; latitudes stop at the poles.
  m.extent = ProjectedExtent{-190.0, 190.0, -95.0, 95.0};
  m.projection->clip_bounds = GeographicClipBounds{-175.0, 175.0, -80.0, 80.0};
  clip_inverse_fill_to_frame(m);
  EXPECT_DOUBLE_EQ(m.projection->clip_bounds->west, -175.0);
  EXPECT_DOUBLE_EQ(m.projection->clip_bounds->east, 175.0);
  EXPECT_DOUBLE_EQ(m.projection->clip_bounds->south, -90.0);
  EXPECT_DOUBLE_EQ(m.projection->clip_bounds->north, 90.0);
  // Other projections are not touched.
  m.projection->spec = ProjectionSpec{projection_spec::Mercator{0, 170}};
  m.projection->clip_bounds = GeographicClipBounds{150.0, -170.0, 20.0, 50.0};
  clip_inverse_fill_to_frame(m);
  EXPECT_DOUBLE_EQ(m.projection->clip_bounds->west, 150.0);
}

TEST(ProjectedMap, HrrrCoastPointsLandWhereTheGridPutsThem) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/grib/hrrr_lambert_grid.grib2", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto file = fieldcodec::grib2::parser::Grib2File::from_bytes(bytes);
  ASSERT_TRUE(file && !file->messages.empty());
  const auto& grid = file->messages[0].grid;
  auto ll = fieldcodec::grib2::grid::grid_latlon(grid);
  const std::size_t nx = grid.ni, ny = grid.nj;
  ASSERT_EQ(ll.lat.size(), nx * ny);
  std::vector<float> lat(ll.lat.begin(), ll.lat.end()), lon(ll.lon.begin(), ll.lon.end());
  for (auto& v : lon) {
    if (v > 180) v -= 360;
  }
  ProjectedMapOptions o = fixture_options();
  o.projection = ProjectionSpec{projection_spec::LambertConformal{
      grid.latin1, grid.latin2, grid.lov > 180 ? grid.lov - 360 : grid.lov}};
  o.frame_aspect_ratio = 1400.0 / 1100.0;
  o.basemap_style = BasemapStyle::None;
  auto d = build_projected_domain(lat, lon, o).value();
  const auto& e = d.extent;
  const double W = 1400, H = 1100;
  auto to_px = [&](double x, double y) {
    return std::pair{(x - e.x_min) / (e.x_max - e.x_min) * (W - 1),
                     (1 - (y - e.y_min) / (e.y_max - e.y_min)) * (H - 1)};
  };
  auto p = ProjectionSpec{*o.projection}.build_projector({}, {}, lat, lon).value();
  struct Place {
    const char* name;
    double lat, lon;
  };
  for (const Place& place :
       {Place{"Cape Hatteras", 35.2225, -75.5271}, Place{"Point Conception", 34.4486, -120.4713},
        Place{"Cape Flattery", 48.3837, -124.7245}, Place{"Key West", 24.5551, -81.78}}) {
    auto [bx, by] = p.project(place.lat, place.lon);
    auto [px, py] = to_px(bx, by);
    // Where the grid puts the place: the nearest grid point, then a Newton step in index space.
    std::size_t best = 0;
    double best_d = INFINITY;
    for (std::size_t k = 0; k < lat.size(); ++k) {
      const double dd =
          std::hypot(lat[k] - place.lat, (lon[k] - place.lon) * std::cos(place.lat * kDegToRad));
      if (dd < best_d) best_d = dd, best = k;
    }
    const std::size_t i = std::min(best % nx, nx - 2), j = std::min(best / nx, ny - 2);
    auto at = [&](std::size_t ii, std::size_t jj) { return jj * nx + ii; };
    // Solve lat/lon = bilinear(fi, fj) over the cell (i, j) by Jacobian iteration.
    double fi = 0.5, fj = 0.5;
    for (int it = 0; it < 20; ++it) {
      auto f = [&](const std::vector<float>& a, double u, double v) {
        return a[at(i, j)] * (1 - u) * (1 - v) + a[at(i + 1, j)] * u * (1 - v) +
               a[at(i, j + 1)] * (1 - u) * v + a[at(i + 1, j + 1)] * u * v;
      };
      const double rl = f(lat, fi, fj) - place.lat, ro = f(lon, fi, fj) - place.lon;
      const double h = 1e-4;
      const double a11 = (f(lat, fi + h, fj) - f(lat, fi, fj)) / h,
                   a12 = (f(lat, fi, fj + h) - f(lat, fi, fj)) / h;
      const double a21 = (f(lon, fi + h, fj) - f(lon, fi, fj)) / h,
                   a22 = (f(lon, fi, fj + h) - f(lon, fi, fj)) / h;
      const double det = a11 * a22 - a12 * a21;
      fi -= (a22 * rl - a12 * ro) / det;
      fj -= (-a21 * rl + a11 * ro) / det;
    }
    auto [x00, y00] = to_px(d.x[at(i, j)], d.y[at(i, j)]);
    auto [x10, y10] = to_px(d.x[at(i + 1, j)], d.y[at(i + 1, j)]);
    auto [x01, y01] = to_px(d.x[at(i, j + 1)], d.y[at(i, j + 1)]);
    auto [x11, y11] = to_px(d.x[at(i + 1, j + 1)], d.y[at(i + 1, j + 1)]);
    const double gx = x00 * (1 - fi) * (1 - fj) + x10 * fi * (1 - fj) + x01 * (1 - fi) * fj + x11 * fi * fj;
    const double gy = y00 * (1 - fi) * (1 - fj) + y10 * fi * (1 - fj) + y01 * (1 - fi) * fj + y11 * fi * fj;
    EXPECT_NEAR(px, gx, 1.0) << place.name;
    EXPECT_NEAR(py, gy, 1.0) << place.name;
    EXPECT_GT(px, 0);
    EXPECT_LT(px, W);
  }
}

// Two domains building their frames at once over the same basemap sets, as a machine of two
// processors runs them: a pool of two threads and an arena of two slots for each domain. A frame reads
// its sets inside its own shared build, and a worker of one domain's frame may read a set that the
// other domain's frame wants meanwhile; that wait must need no slot of the reading domain's arena
// (one held by the worker, the other by its domain's thread waiting for the worker). Every round
// moves both frames and lets the sets go, so each round builds both frames and reads the sets anew
// (large enough for the reads to overlap); a watchdog fails the test rather than let it hang.
TEST(ProjectedMap, TwoDomainsBuildTwoFramesAtOnceOverOneSetOnTwoProcessors) {
  // Each frame's thread takes the polygons first: many rings inside the frames, quick to read, slow
  // to project. A worker takes the lines meanwhile: long ones far from the frames (read, never
  // projected), whose read outlasts the polygons' projection, so the other domain's frame comes for
  // the lines while that read goes on.
  const fs::path dir = g_root / "two_domains";
  auto rings = [](double lon0, double lat0, int count, int points, int type) {
    std::vector<Record> records;
    for (int k = 0; k < count; ++k) {
      std::vector<XY> r;
      for (int i = 0; i <= points; ++i) {
        const double a = -2.0 * M_PI * (i % points) / points;
        r.push_back(XY{lon0 + k % 40 + 0.3 * std::cos(a), lat0 + 0.5 * (k / 40) + 0.3 * std::sin(a)});
      }
      records.push_back(Record{type, {std::move(r)}});
    }
    return records;
  };
  const auto ne = dir / "natural_earth_10m";
  for (const char* stem : {"ocean", "land", "lakes"})
    write_shapefile(ne / (std::string("ne_10m_") + stem + ".shp"), SHPT_POLYGON,
                    rings(-120, 30, 120, 300, SHPT_POLYGON));
  write_shapefile(ne / "ne_10m_coastline.shp", SHPT_ARC, rings(20, -40, 600, 1000, SHPT_ARC));
  for (const char* stem : {"admin_0_boundary_lines_land", "admin_1_states_provinces_lines"})
    write_shapefile(ne / (std::string("ne_10m_") + stem + ".shp"), SHPT_ARC,
                    {Record{SHPT_ARC, {{{-125, 40}, {-70, 35}}}}});

  auto [lat, lon] = latlon(15, 55, -130, -60, 1.0);
  struct Domain {
    GeographicBounds bounds;
    double aspect;
  };
  const Domain domains[] = {{{-125, -66, 22, 51}, 1.4}, {{-110, -85, 28, 45}, 1.0}};
  constexpr int kRounds = 24;
  auto options = [&](const Domain& d, int round) {
    ProjectedMapOptions o = fixture_options();
    o.basemap_folders = folders_at(dir);
    o.projection = ProjectionSpec{projection_spec::LambertConformal{33, 45, -97}};
    o.frame_aspect_ratio = d.aspect;
    o.bounds = d.bounds;
    o.bounds->west += 0.01 * round;  // a frame of its own each round
    return o;
  };

  const tbb::global_control pool(tbb::global_control::max_allowed_parallelism, 2);
  std::barrier round_start(2);
  std::mutex mutex;
  std::condition_variable finished;
  int running = 2, rounds_done = 0;
  std::vector<std::string> faults;
  std::vector<std::jthread> threads;
  for (const Domain& domain : domains) {
    threads.emplace_back([&, domain] {
      tbb::task_arena arena(2);
      for (int round = 0; round < kRounds; ++round) {
        round_start.arrive_and_wait();
        const auto o = options(domain, round);
        const auto map = arena.execute([&] { return build_projected_map_with_options(lat, lon, o); });
        const std::lock_guard lock(mutex);
        if (!map || map->line_overlays.empty() || map->polygon_fills.empty())
          faults.push_back("round " + std::to_string(round) + ": a frame without its basemap");
        ++rounds_done;
      }
      const std::lock_guard lock(mutex);
      --running;
      finished.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  if (!finished.wait_for(lock, std::chrono::seconds(90), [&] { return running == 0; })) {
    ADD_FAILURE() << "two frames built at once over one basemap set still unfinished after 90 s ("
                  << rounds_done << " of " << 2 * kRounds << " frames built)";
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);  // the threads cannot be joined
  }
  lock.unlock();
  threads.clear();
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(rounds_done, 2 * kRounds);
}

TEST(Basemap, BroadAndGlobalPolygonsFromThe110mCountries) {
  const auto tree = g_root / "countries";
  fs::create_directories(tree / "natural_earth_10m");  // present but without files
  write_shapefile(
      tree / "natural_earth_110m" / "ne_110m_admin_0_countries.shp", SHPT_POLYGON,
      {Record{SHPT_POLYGON, {rect(-10, 40, 10, 50)}}, Record{SHPT_POLYGON, {rect(20, 40, 30, 50)}}});
  const auto folders = folders_at(tree);
  auto broad = build_broad_polygons(false, folders);
  ASSERT_EQ(broad.size(), 1u);
  EXPECT_EQ(broad[0].role, PolygonFillRole::Land);
  EXPECT_EQ(broad[0].color, (Rgba{238, 237, 230, 255}));
  EXPECT_EQ(broad[0].polygons.size(), 2u);
  EXPECT_EQ(build_global_polygons(false, folders)[0].polygons.size(), 2u);
  // The 10m folder is found first and has no line files: the CONUS set is the county layer alone
  // when county lines exist, else the default-lines fallback (a coast layer).
  auto conus = build_conus_features(false, folders);
  ASSERT_EQ(conus.size(), 1u);
  EXPECT_EQ(conus[0].role, load_us_county_lines(folders).empty() ? LineOverlayRole::Coast : LineOverlayRole::County);
}

TEST(Basemap, FoldersWithoutFiles) {
  const auto tree = g_root / "empty_folders";
  fs::create_directories(tree / "natural_earth_10m");
  fs::create_directories(tree / "natural_earth_110m");
  const auto folders = folders_at(tree);
  // CONUS lines fall back to the default lines (or the county layer when county lines exist).
  auto conus = build_conus_features(true, folders);
  ASSERT_EQ(conus.size(), 1u);
  if (conus[0].role == LineOverlayRole::Coast) {
    EXPECT_EQ(conus[0].width, 2u);
    EXPECT_EQ(conus[0].color, (Rgba{24, 30, 40, 255}));
  }
  // Broad and global line sets have no fallback when a folder was found.
  EXPECT_TRUE(build_broad_features(true, folders).empty());
  EXPECT_TRUE(build_global_features(false, folders).empty());
  EXPECT_TRUE(build_conus_polygons(false, folders).empty());
  for (const auto& set : {build_broad_polygons(false, folders), build_global_polygons(false, folders)}) {
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].role, PolygonFillRole::Ocean);
    EXPECT_EQ(set[0].color, (Rgba{224, 234, 242, 255}));
    EXPECT_TRUE(set[0].polygons.empty());
  }
}

TEST(Basemap, SearchOrderEndsBesideTheLoadedModule) {
  BasemapFolders named;
  named.basemap_dir = "/env/basemap";
  named.assets_dir = "/env/assets";
  const auto c = basemap_search_candidates("natural_earth_110m", named);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0], fs::path("/env/basemap/natural_earth_110m"));
  EXPECT_EQ(c[1], fs::path("/env/assets/basemap/natural_earth_110m"));
  EXPECT_EQ(c[2], workspace_root() / "assets/basemap/natural_earth_110m");
  EXPECT_EQ(c[3], workspace_root() / "corvane/assets/basemap/natural_earth_110m");
  // Here the module is this test program: an installed wheel keeps its layers in corvane_assets
  // beside the extension module.
  const auto self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(fs::weakly_canonical(c[4]),
            fs::weakly_canonical(self.parent_path() / "corvane_assets/basemap/natural_earth_110m"));
  // Only an existing candidate is returned, and the last one counts too.
  const auto installed = self.parent_path() / "corvane_assets" / "basemap" / "natural_earth_110m_probe";
  fs::create_directories(installed);
  const auto found = workspace_basemap_subdir("natural_earth_110m_probe", BasemapFolders{});
  fs::remove_all(self.parent_path() / "corvane_assets");
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(installed));
}
