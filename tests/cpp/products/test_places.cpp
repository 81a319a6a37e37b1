// Place tables, label plans, ranked and thinned places, and the styled labels they become.
#include <gtest/gtest.h>
#include <shapefil.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "products/places/places.hpp"
#include "render/projected_map.hpp"
#include "corvane_test/files.hpp"

using namespace corvane_products;
namespace cr = corvane_render;
namespace fs = std::filesystem;

namespace {

fs::path shared_testdata(const fs::path& relative) {
  return corvane_test::shared_testdata_dir() / relative;
}

// Pairs a view of one place table with the tier its rows must report; the rows themselves stay
// where the product code keeps them.
struct Table {
  std::span<const PlaceRow> rows;
  PlaceTier tier;
};

// The loops over all places go through this list, so the tier each table stands for is stated once
// here and checked against place_tier_of below.
std::vector<Table> tables() {
  return {{major_place_rows(), PlaceTier::Major},
          {auxiliary_place_rows(), PlaceTier::Auxiliary},
          {local_place_rows(), PlaceTier::Local}};
}

// A 1-degree grid over CONUS projected as the HRRR map is (Lambert 38.5/38.5/-97.5), the request
// holding its projected domain.
struct ConusGrid {
  // Both arrays hold 31 rows of 65 points, 2015 in all, row by row from the south-west: index j *
  // 65 + i is latitude 21 + j, longitude -128 + i. Index 700 is therefore row 10, column 50, or 31
  // N 78 W.
  std::vector<float> lat, lon;
  cr::ProjectionSpec spec{cr::projection_spec::LambertConformal{38.5, 38.5, -97.5}};
  cr::MapRenderRequest request;
  ConusGrid() {
    for (int j = 0; j <= 30; ++j) {
      for (int i = 0; i <= 64; ++i) {
        lat.push_back(21.0f + j);
        lon.push_back(-128.0f + i);
      }
    }
    cr::ProjectedMapOptions o;
    // 36 is the middle of the 21 to 51 degree rows. The label calls receive the spec and the grid
    // but not this latitude, and ProjectionMatchesTheGridAndMissingDomainIsANoOp compares their
    // positions with this domain to 1e-6, so another value here can break that comparison.
    o.origin_latitude = 36.0;
    o.projection = spec;
    auto d = cr::build_projected_domain(lat, lon, o);
    // A constructor cannot use the ASSERT macros, which need a function returning void.
    EXPECT_TRUE(d);
    request.projected_domain = *d;
    // The canvas size decides which label texts collide: LabelsThatWouldCollideGiveWay counts on
    // two cities being too close at 1400 pixels and far enough apart at 5600.
    request.width = 1400;
    request.height = 1100;
  }
};

// An unknown slug records a failure and yields a default domain, so the calling test carries on
// and names the slug in its output.
DomainSpec domain_of(std::string_view slug) {
  if (auto d = resolve_named_domain(slug)) return *d;
  ADD_FAILURE() << slug;
  return {};
}

// Gives the footprint half-height in degrees by tier. It cannot be read from the row, because
// radius_deg is 1.9 in all three tables. The slug must belong to one of them, since place_tier_of
// has no tier for any other.
double tier_radius_of(std::string_view slug) {
  switch (*place_tier_of(slug)) {
    case PlaceTier::Major:
      return 1.9;
    case PlaceTier::Auxiliary:
      return 1.05;
    case PlaceTier::Local:
      return 0.58;
  }
  return 0;
}

// Searches the tables in order and returns a reference into the rows the spans view, not into the
// temporary vector. The static empty row gives the failure path something that outlives the call.
const PlaceRow& row_of(std::string_view slug) {
  for (const auto& t : tables()) {
    for (const auto& r : t.rows) {
      if (r.slug == slug) return r;
    }
  }
  static PlaceRow none{};
  ADD_FAILURE() << slug;
  return none;
}

// Overlap of two places' tier footprints as the selection measures it, computed independently.
double overlap(std::string_view a, std::string_view b) {
  // The footprint as west, east, south, north. Dividing by the cosine makes it 4:3 on the ground
  // at any ordinary latitude: a Major place at 40 N reaches 1.9 degrees north and south and 2.533
  // / 0.766, about 3.31 degrees, east and west. The 0.25 floor keeps the width finite towards the
  // poles.
  auto box = [](std::string_view slug) {
    const PlaceRow& r = row_of(slug);
    const double rad = tier_radius_of(slug);
    const double k = std::max(std::fabs(std::cos(r.lat * M_PI / 180)), 0.25);
    return std::array<double, 4>{r.lon - 4.0 / 3 * rad / k, r.lon + 4.0 / 3 * rad / k, r.lat - rad,
                                 r.lat + rad};
  };
  // Area in square kilometres, with the width scaled by the cosine at the box's middle latitude.
  // The Major footprint at 40 N comes to about 564 km by 423 km.
  auto area = [](const std::array<double, 4>& f) {
    const double k = std::max(std::fabs(std::cos((f[2] + f[3]) / 2 * M_PI / 180)), 0.25);
    return (f[1] - f[0]) * k * 111.32 * (f[3] - f[2]) * 111.32;
  };
  const auto fa = box(a), fb = box(b);
  const std::array<double, 4> i{std::max(fa[0], fb[0]), std::min(fa[1], fb[1]), std::max(fa[2], fb[2]),
                                std::min(fa[3], fb[3])};
  // Boxes that are apart or only touch share nothing. Without this exit, two boxes apart in both
  // directions would give two negative sides and so a positive area.
  if (i[0] >= i[1] || i[2] >= i[3]) return 0;
  // The shared area is measured against the smaller footprint, so a Local place wholly inside a
  // Major one counts as 1, not as a sliver. Two Major places at 40 N that lie 3.31 degrees of
  // longitude apart, half a footprint width, give 0.5. The inner max keeps the divisor from
  // reaching zero.
  return std::min(area(i) / std::max(std::min(area(fa), area(fb)), 1.0), 1.0);
}

// Each entry must resolve as a named domain and select at least one place at all three densities,
// or EveryPlanKeepsSpacingOverlapAndCount fails on it.
const std::vector<std::string> kPlannedSlugs = {
    "conus",           "midwest",           "oklahoma",
    "southeast",       "northeast",         "great_lakes",
    "southern_plains", "pacific_northwest", "rockies_high_plains",
    "california",      "california_square", "california_southwest",
    "reno_square",     "il_chicago",        "wa_seattle",
    "fl_miami"};

}  // namespace

TEST(PlaceTables, CountsOrderSlugsAndTellingRows) {
  // These sizes recur below: 58, 58 + 138 = 196 and 196 + 50 = 246 are the candidate counts by
  // density, and 246 is the number of rows checked against state outlines. Adding a row means
  // changing them together.
  EXPECT_EQ(major_place_rows().size(), 58u);
  EXPECT_EQ(auxiliary_place_rows().size(), 138u);
  EXPECT_EQ(local_place_rows().size(), 50u);
  std::set<std::string_view> seen;
  for (const auto& t : tables()) {
    for (const auto& r : t.rows) {
      EXPECT_EQ(place_slug_for_label(r.label), r.slug) << r.label;
      // The set spans all three tables, so a slug used in two tiers fails as well; a lookup by
      // slug alone, as in place_tier_of, needs them unique.
      EXPECT_TRUE(seen.insert(r.slug).second) << "duplicate " << r.slug;
      EXPECT_EQ(r.radius_deg, 1.9);
      EXPECT_EQ(place_tier_of(r.slug), t.tier);
    }
  }
  // The slug puts the state first and lowercases the name. These three labels settle the
  // punctuation: apostrophes and full stops vanish, while spaces and hyphens become underscores.
  EXPECT_EQ(place_slug_for_label("Coeur d'Alene, ID"), "id_coeur_dalene");
  EXPECT_EQ(place_slug_for_label("St. Cloud, MN"), "mn_st_cloud");
  EXPECT_EQ(place_slug_for_label("Dallas-Fort Worth, TX"), "tx_dallas_fort_worth");
  struct Telling {
    std::span<const PlaceRow> rows;
    std::size_t index;
    std::string_view slug;
    double lon, lat;
  };
  const auto aux = auxiliary_place_rows();
  const auto loc = local_place_rows();
  // The first and last rows of the two tables plus some from the middle pin the order: a row
  // inserted, dropped or moved before any of them shifts its index. The coordinates are compared
  // exactly, with no tolerance.
  for (const Telling& t :
       {Telling{aux, 0, "al_huntsville", -86.59, 34.73}, Telling{aux, 31, "id_coeur_dalene", -116.78, 47.68},
        Telling{aux, 137, "wy_jackson", -110.76, 43.48}, Telling{loc, 0, "al_dothan", -85.39, 31.22},
        Telling{loc, 15, "fl_key_west", -81.78, 24.56}, Telling{loc, 49, "wy_laramie", -105.59, 41.31}}) {
    EXPECT_EQ(t.rows[t.index].slug, t.slug);
    EXPECT_EQ(t.rows[t.index].lon, t.lon) << t.slug;
    EXPECT_EQ(t.rows[t.index].lat, t.lat) << t.slug;
  }
  EXPECT_EQ(aux[59].slug, "mn_st_cloud");
  EXPECT_EQ(place_tier_of("nowhere"), std::nullopt);
}

// Every row lies in (or within 0.1 degree of) its own state's outline in the Census 1:5M state
// layer: a swapped or mistyped coordinate lands elsewhere.
TEST(PlaceTables, EveryRowLiesInItsState) {
  const fs::path zip = shared_testdata(fs::path("us_counties") / "cb_2018_us_state_5m.zip");
  ASSERT_TRUE(fs::exists(zip)) << zip;
  // The process id keeps test processes running at the same time from unpacking into, or deleting,
  // each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("corvane_states_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The single quotes keep the shell from expanding the pattern, so unzip matches it against the
  // archive's members, and they let the paths contain spaces. The -o option overwrites without
  // asking, which would otherwise stall the test.
  const std::string cmd =
      "unzip -q -o '" + zip.string() + "' 'cb_2018_us_state_5m.*' -d '" + dir.string() + "'";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "missing tool: unzip";
  const std::string base = (dir / "cb_2018_us_state_5m").string();
  SHPHandle shp = SHPOpen((base + ".shp").c_str(), "rb");
  DBFHandle dbf = DBFOpen((base + ".dbf").c_str(), "rb");
  ASSERT_TRUE(shp && dbf);
  const int field = DBFGetFieldIndex(dbf, "STUSPS");
  // DBFGetFieldIndex returns -1 for an unknown field, and 0 is a valid index.
  ASSERT_GE(field, 0);
  using Ring = std::vector<std::pair<double, double>>;
  // Keyed by the two-letter code that also ends the place labels. All parts of a state go into one
  // flat list, with islands and holes not told apart; the crossing count in inside copes with
  // both.
  std::map<std::string, std::vector<Ring>> states;
  int count = 0;
  SHPGetInfo(shp, &count, nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    SHPObject* o = SHPReadObject(shp, i);
    if (!o) continue;
    auto& rings = states[DBFReadStringAttribute(dbf, i, field)];
    for (int p = 0; p < o->nParts; ++p) {
      // panPartStart gives only where each part begins, so a part ends where the next one starts
      // and the last ends at nVertices. With starts 0 and 5 and 9 vertices, the parts are 0 to 4
      // and 5 to 8.
      const int end = p + 1 < o->nParts ? o->panPartStart[p + 1] : o->nVertices;
      Ring ring;
      for (int v = o->panPartStart[p]; v < end; ++v) ring.emplace_back(o->padfX[v], o->padfY[v]);
      rings.push_back(std::move(ring));
    }
    SHPDestroyObject(o);
  }
  SHPClose(shp);
  DBFClose(dbf);
  // The outlines have been copied into states and both handles are closed by now, so the unpacked
  // files are no longer needed.
  fs::remove_all(dir);
  // Even-odd test: it counts the edges crossed by a ray running east from the point, over all
  // rings together. A point in a hole crosses twice and ends up outside, while a point on an
  // island crosses that island's ring once.
  auto inside = [](const std::vector<Ring>& rings, double x, double y) {
    bool c = false;
    for (const Ring& r : rings) {
      // Writing i + 1 < size avoids unsigned wrap-around on an empty ring. No closing edge is
      // added, because shapefile polygon rings repeat their first vertex at the end.
      for (std::size_t i = 0; i + 1 < r.size(); ++i) {
        const auto [x1, y1] = r[i];
        const auto [x2, y2] = r[i + 1];
        // The strict comparison on both ends counts a vertex shared by two edges once and passes
        // over horizontal edges, so y2 - y1 is not zero when the division runs. For the edge (0,0)
        // to (4,2) and y = 1 the crossing is at x = 2, so only points with x below 2 toggle.
        if ((y1 > y) != (y2 > y) && x < x1 + (y - y1) * (x2 - x1) / (y2 - y1)) c = !c;
      }
    }
    return c;
  };
  // Distance to the nearest edge in plain degrees, with a degree of longitude counted the same as
  // one of latitude. It stays infinite if there are no edges, which then fails the 0.1 limit.
  auto distance = [](const std::vector<Ring>& rings, double x, double y) {
    double best = INFINITY;
    for (const Ring& r : rings) {
      for (std::size_t i = 0; i + 1 < r.size(); ++i) {
        const auto [x1, y1] = r[i];
        const double dx = r[i + 1].first - x1, dy = r[i + 1].second - y1;
        const double len = dx * dx + dy * dy;
        // t is the foot of the perpendicular as a fraction of the edge, clamped so that beyond
        // either end the nearest point is the end vertex. len is the squared length; a repeated
        // vertex makes it zero, and then the vertex itself is used.
        const double t = len == 0 ? 0 : std::clamp(((x - x1) * dx + (y - y1) * dy) / len, 0.0, 1.0);
        best = std::min(best, std::hypot(x1 + t * dx - x, y1 + t * dy - y));
      }
    }
    return best;
  };
  std::size_t checked = 0;
  for (const auto& t : tables()) {
    for (const auto& r : t.rows) {
      const std::string state(r.label.substr(r.label.size() - 2));
      // This has to come before the lookups below, because operator[] would quietly add an empty
      // outline for an unknown state.
      ASSERT_TRUE(states.count(state)) << state;
      // The distance matters only for places outside the outline, such as coastal towns that a
      // generalised shoreline cuts off. The 0.1 degree allowance is about 11 km north to south.
      if (!inside(states[state], r.lon, r.lat)) {
        EXPECT_LE(distance(states[state], r.lon, r.lat), 0.1) << r.slug << " lies outside " << state;
      }
      ++checked;
    }
  }
  // Guards against a pass in which the loops ran over fewer rows than the tables should hold.
  EXPECT_EQ(checked, 246u);
}

TEST(PlaceLabelPlans, PlansAndWideningByDensity) {
  using K = PlaceLabelPlanKind;
  using D = PlaceLabelDensity;
  struct Case {
    std::string slug;
    D density;
    K kind;
    std::size_t max;
    double spacing, overlap;
    std::size_t candidates;
  };
  // The expected rows follow one rule. MajorAndAux doubles the count, multiplies the spacing by
  // 0.7 and adds 0.18 to the overlap; Dense uses 4, 0.45 and 0.40. For conus, 16, 360 km and 0.2
  // become 32, 252 and 0.38, then 64, 162 and 0.6. The overlap is capped at 0.9 and 0.97, which is
  // why the metro plan's 0.8 gives 0.9 and 0.97.
  const std::vector<Case> cases = {
      {"conus", D::Major, K::NationalPlan, 16, 360, 0.2, 58},
      {"conus", D::MajorAndAux, K::NationalPlan, 32, 252, 0.38, 196},
      {"conus", D::Dense, K::NationalPlan, 64, 162, 0.6, 246},
      {"midwest", D::Major, K::RegionalPlan, 8, 220, 0.35, 58},
      {"rockies_high_plains", D::Dense, K::RegionalPlan, 32, 99, 0.75, 246},
      {"oklahoma", D::MajorAndAux, K::RegionalPlan, 16, 154, 0.53, 196},
      {"california_southwest", D::Major, K::RegionalPlan, 7, 150, 0.35, 58},
      {"reno_square", D::Major, K::RegionalPlan, 4, 110, 0.35, 58},
      {"reno_square", D::Dense, K::RegionalPlan, 16, 49.5, 0.75, 246},
      {"il_chicago", D::Major, K::MetroPlan, 4, 55, 0.8, 58},
      {"il_chicago", D::MajorAndAux, K::MetroPlan, 8, 38.5, 0.9, 196},
      {"il_chicago", D::Dense, K::MetroPlan, 16, 24.75, 0.97, 246},
  };
  for (const Case& c : cases) {
    const PlaceLabelPlan plan = place_label_plan_for_domain(c.slug);
    EXPECT_EQ(plan.kind, c.kind) << c.slug;
    const PlaceLabelPlan wide = widened_place_label_plan(plan, c.density);
    EXPECT_EQ(wide.max_labels, c.max) << c.slug;
    EXPECT_NEAR(wide.min_spacing_km, c.spacing, 1e-9) << c.slug;
    EXPECT_NEAR(wide.max_overlap_fraction, c.overlap, 1e-9) << c.slug;
    // Each density adds a table to the one before, and the empty slug list leaves the candidates
    // unfiltered.
    EXPECT_EQ(place_candidates(c.density, {}).size(), c.candidates);
  }
  EXPECT_EQ(place_label_plan_for_domain("il_chicago").metro_slug, "il_chicago");
  // Plan lookup is exact, so capitals or a leading space find no plan. Without a plan nothing is
  // selected, even with a valid box and the fullest density.
  for (const char* slug : {"global", "usa", "custom", "", "CONUS", " conus"}) {
    EXPECT_EQ(place_label_plan_for_domain(slug).kind, K::NoPlan) << slug;
    EXPECT_TRUE(select_places_for_label_plan({slug, -127, -66, 23, 51.5}, place_label_plan_for_domain(slug),
                                             {{}, D::Dense})
                    .empty());
  }
  // Floors and saturation.
  const PlaceLabelPlan tiny{std::numeric_limits<std::size_t>::max() / 3, 10, 0.9, K::RegionalPlan, {}};
  // Spacing has a floor for each density: 10 km would shrink to 7 and 4.5 km, but is held at 35
  // and 20.
  EXPECT_EQ(widened_place_label_plan(tiny, D::MajorAndAux).min_spacing_km, 35);
  EXPECT_EQ(widened_place_label_plan(tiny, D::Dense).min_spacing_km, 20);
  // Four times a third of the largest size_t would wrap around to a small count, so the product
  // must stop at the maximum.
  EXPECT_EQ(widened_place_label_plan(tiny, D::Dense).max_labels, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(widened_place_label_plan(tiny, D::Dense).max_overlap_fraction, 0.97);
  EXPECT_TRUE(select_places_for_label_plan(domain_of("conus"), place_label_plan_for_domain("conus"),
                                           {{}, D::NoLabels})
                  .empty());
}

// For every planned domain and density the selection keeps to the widened limits.
TEST(PlaceSelection, EveryPlanKeepsSpacingOverlapAndCount) {
  for (const std::string& slug : kPlannedSlugs) {
    const DomainSpec domain = domain_of(slug);
    const PlaceLabelPlan plan = place_label_plan_for_domain(slug);
    for (auto density :
         {PlaceLabelDensity::Major, PlaceLabelDensity::MajorAndAux, PlaceLabelDensity::Dense}) {
      // The selection takes the plan as it stands and widens it by the density itself. This
      // widened copy is only for comparison; passing it in would widen twice.
      const PlaceLabelPlan wide = widened_place_label_plan(plan, density);
      const auto places = select_places_for_label_plan(domain, plan, {{}, density});
      ASSERT_FALSE(places.empty()) << slug;
      EXPECT_LE(places.size(), wide.max_labels) << slug;
      std::set<std::string> slugs;
      for (std::size_t i = 0; i < places.size(); ++i) {
        EXPECT_TRUE(slugs.insert(places[i].slug).second) << slug << " repeats " << places[i].slug;
        const bool own = plan.metro_slug == places[i].slug;
        // Comparing each place with those before it covers each pair once.
        for (std::size_t j = 0; j < i; ++j) {
          if (own || plan.metro_slug == places[j].slug) continue;  // the metro's own city is forced in
          EXPECT_GE(great_circle_km(places[i].lat, places[i].lon, places[j].lat, places[j].lon),
                    wide.min_spacing_km)
              << slug << ": " << places[i].slug << " / " << places[j].slug;
          // The overlap here is recomputed by separate code, so the small allowance absorbs
          // rounding differences at the limit.
          EXPECT_LE(overlap(places[i].slug, places[j].slug), wide.max_overlap_fraction + 1e-12)
              << slug << ": " << places[i].slug << " / " << places[j].slug;
        }
      }
      // A metro plan admits only places whose centre is in the box, edges included. Regional and
      // national plans get no such check, because there a place may lie outside and reach in with
      // its footprint.
      if (plan.kind == PlaceLabelPlanKind::MetroPlan) {
        EXPECT_EQ(places.front().slug, slug);
        for (const auto& p : places) {
          EXPECT_TRUE(domain.west <= p.lon && p.lon <= domain.east && domain.south <= p.lat &&
                      p.lat <= domain.north)
              << p.slug;
        }
      }
    }
  }
  // The national map labels sixteen well-spread major cities.
  const auto conus = select_places_for_label_plan(domain_of("conus"), place_label_plan_for_domain("conus"),
                                                  {{}, PlaceLabelDensity::Major});
  EXPECT_EQ(conus.size(), 16u);
  for (std::size_t i = 1; i < conus.size(); ++i) EXPECT_GE(conus[i - 1].score, conus[i].score);
}

TEST(PlaceSelection, MetroCityFirstMovedOrMakingRoom) {
  const PlaceLabelPlan chicago = place_label_plan_for_domain("il_chicago");
  // On its own box Chicago is selected by the ranking already; it comes once, first.
  auto own = select_places_for_label_plan(domain_of("il_chicago"), chicago, {{}, PlaceLabelDensity::Dense});
  EXPECT_EQ(own.front().slug, "il_chicago");
  EXPECT_EQ(std::count_if(own.begin(), own.end(), [](const auto& p) { return p.slug == "il_chicago"; }), 1);

  // Chicago in the south-west corner of a box: outscored by the other places, and with room for
  // only two labels (one, doubled by MajorAndAux) the lower of the two best gives way to it.
  const DomainSpec corner{"il_chicago", -87.7, -80.0, 41.8, 45.5};
  PlaceLabelPlan one = chicago;
  one.max_labels = 1;
  const PlaceLabelOverlay aux{{}, PlaceLabelDensity::MajorAndAux};
  // These are the limits the selection works out for `one` at MajorAndAux: 1 * 2 labels, 55 * 0.7
  // = 38.5 km, and the overlap capped at 0.9. Calling select_places_for_bounds with them gives the
  // plain ranking, before the metro's city is put in.
  const PlaceSelectionSettings settings{2, 38.5, 0.9, PlacePlacement::CentreInside};
  const auto ranked =
      select_places_for_bounds(place_candidates(PlaceLabelDensity::MajorAndAux, {}),
                               {corner.west, corner.east, corner.south, corner.north}, settings);
  ASSERT_EQ(ranked.size(), 2u);
  // The rest of the test means something only if the ranking alone leaves Chicago out; otherwise
  // nothing would have to make room for it.
  ASSERT_TRUE(
      std::none_of(ranked.begin(), ranked.end(), [](const auto& p) { return p.slug == "il_chicago"; }));
  const auto forced = select_places_for_label_plan(corner, one, aux);
  ASSERT_EQ(forced.size(), 2u);
  EXPECT_EQ(forced[0].slug, "il_chicago");
  EXPECT_EQ(forced[0].table_index, 0u);
  EXPECT_EQ(forced[0].centre_distance_km, 0.0);
  // An infinite score keeps the forced city ahead of every place with a finite one.
  EXPECT_TRUE(std::isinf(forced[0].score));
  // The better of the two ranked places stays and ranked[1] is the one dropped, so the count
  // remains 2.
  EXPECT_EQ(forced[1].slug, ranked[0].slug);

  // A metro whose city lies outside the box is not forced in.
  const auto elsewhere = select_places_for_label_plan({"il_chicago", -80, -75, 40, 43}, chicago, aux);
  EXPECT_TRUE(
      std::none_of(elsewhere.begin(), elsewhere.end(), [](const auto& p) { return p.slug == "il_chicago"; }));
}

TEST(PlaceSelection, FootprintReachOnRegionsOnlyAndSlugFilter) {
  // Chicago lies half a degree west of this box; its 1.9-degree tier footprint reaches in.
  const DomainSpec box{"midwest", -87.13, -80.0, 38.0, 45.0};
  const PlaceLabelOverlay only{{"il_chicago"}, PlaceLabelDensity::Major};
  // At Chicago's latitude the Major footprint extends about 3.4 degrees to each side, well past
  // the half degree between the city and the box edge.
  const auto regional = select_places_for_label_plan(box, place_label_plan_for_domain("midwest"), only);
  ASSERT_EQ(regional.size(), 1u);
  EXPECT_EQ(regional[0].slug, "il_chicago");
  const auto metro = select_places_for_label_plan(box, place_label_plan_for_domain("mi_detroit"), only);
  EXPECT_TRUE(metro.empty());
  // Auxiliary places are not searched at the Major density.
  EXPECT_TRUE(select_places_for_label_plan(domain_of("midwest"), place_label_plan_for_domain("midwest"),
                                           {{"il_peoria", "wi_madison"}, PlaceLabelDensity::Major})
                  .empty());
  EXPECT_EQ(select_places_for_label_plan(domain_of("midwest"), place_label_plan_for_domain("midwest"),
                                         {{"il_peoria", "wi_madison"}, PlaceLabelDensity::MajorAndAux})
                .size(),
            2u);
}

TEST(PlaceSelection, RankingTiesDegenerateBoxesAndZeroCount) {
  // Two identical rows: equal ground but the earlier row scores higher (table order term).
  const PlaceRow a{"xx_a", "A, XX", -95.0, 40.0, 1.9};
  const PlaceRow b{"xx_b", "B, XX", -95.0, 40.0, 1.9};
  // Row b stands first although its slug sorts after a, so the result shows that position in the
  // list breaks the tie, not the slug.
  const std::vector<PlaceCandidate> same = {{b, PlaceTier::Major}, {a, PlaceTier::Major}};
  const auto got =
      select_places_for_bounds(same, {-100, -90, 35, 45}, {5, 0, 1, PlacePlacement::FootprintMeets});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].slug, "xx_b");
  // A zero-width and zero-height box selects without dividing by zero.
  const auto point =
      select_places_for_bounds(same, {-95, -95, 40, 40}, {5, 0, 1, PlacePlacement::CentreInside});
  ASSERT_EQ(point.size(), 2u);
  for (const auto& p : point) EXPECT_TRUE(std::isfinite(p.score));
  EXPECT_TRUE(
      select_places_for_bounds(same, {-100, -90, 35, 45}, {0, 0, 1, PlacePlacement::FootprintMeets}).empty());
  // Bounds that are not finite select nothing, whether the box goes straight to
  // select_places_for_bounds or comes through a label plan as in the next check.
  EXPECT_TRUE(
      select_places_for_bounds(same, {NAN, -90, 35, 45}, {5, 0, 1, PlacePlacement::FootprintMeets}).empty());
  EXPECT_TRUE(select_places_for_label_plan({"conus", -127, -66, 23, INFINITY},
                                           place_label_plan_for_domain("conus"),
                                           {{}, PlaceLabelDensity::Dense})
                  .empty());
  // Spacing thins: the second identical place is refused at 1 km.
  EXPECT_EQ(
      select_places_for_bounds(same, {-100, -90, 35, 45}, {5, 1, 1, PlacePlacement::FootprintMeets}).size(),
      1u);
}

// Every tier of every plan stays readable: the ink laid over its halo laid over the map keeps a
// contrast of at least 3:1 with the halo (WCAG 2 relative luminance) over black, white, saturated
// and grey maps alike. The local tiers' thin halos once gave 2.1:1 over dark fills.
TEST(PlaceLabels, InkKeepsItsContrastAgainstTheHaloOnAnyMap) {
  // Each channel is turned from its encoded value into linear light, with a straight segment near
  // black, then weighted. The weights sum to 1, so white gives 1 and black 0, and the contrast
  // ratio below runs from 1 to 1.05 / 0.05 = 21.
  auto luminance = [](double r, double g, double b) {
    auto channel = [](double v) {
      v /= 255.0;
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  ConusGrid g;
  std::size_t checked = 0;
  // One domain for each kind of plan, and Dense so that all three tiers are candidates.
  for (std::string_view domain : {"conus", "midwest", "il_chicago"}) {
    // A fresh copy for each domain keeps labels from piling up in the shared request.
    auto r = g.request;
    ASSERT_TRUE(apply_place_label_overlay(r, {{}, PlaceLabelDensity::Dense}, domain_of(domain), g.lat, g.lon,
                                          g.spec));
    for (const auto& l : r.place_labels) {
      const double ha = l.halo_color.a / 255.0, ia = l.text_color.a / 255.0;
      // Steps of 15 give 18 levels, and with grey, red, green and blue that makes 72 backgrounds
      // for each label.
      for (int level = 0; level <= 255; level += 15) {
        for (const auto& bg : {std::array<double, 3>{double(level), double(level), double(level)},
                               std::array<double, 3>{double(level), 0, 0}, std::array<double, 3>{0, double(level), 0},
                               std::array<double, 3>{0, 0, double(level)}}) {
          // The order of blending matters: the halo goes over the map first, then the ink over
          // that result. Ink of 82 with alpha 215 over a halo result of 255 gives 82 * 0.843 + 255
          // * 0.157, about 109. Blending uses the encoded values; luminance makes them linear
          // afterwards.
          const double hr = l.halo_color.r * ha + bg[0] * (1 - ha), hg = l.halo_color.g * ha + bg[1] * (1 - ha),
                       hb = l.halo_color.b * ha + bg[2] * (1 - ha);
          const double ir = l.text_color.r * ia + hr * (1 - ia), ig = l.text_color.g * ia + hg * (1 - ia),
                       ib = l.text_color.b * ia + hb * (1 - ia);
          const double a = luminance(hr, hg, hb), b = luminance(ir, ig, ib);
          // Taking the larger luminance on top makes the ratio independent of whether the ink is
          // darker or lighter than its halo.
          EXPECT_GE((std::max(a, b) + 0.05) / (std::min(a, b) + 0.05), 3.0) << *l.text << " on " << domain;
        }
      }
      ++checked;
    }
  }
  // Without a minimum count the test would pass if hardly any labels were produced.
  EXPECT_GT(checked, 30u);
}

TEST(PlaceLabels, TextStyleAndAnchorsByPlan) {
  ConusGrid g;
  auto conus = g.request;
  ASSERT_TRUE(apply_place_label_overlay(conus, {{}, PlaceLabelDensity::Major}, domain_of("conus"), g.lat,
                                        g.lon, g.spec));
  ASSERT_EQ(conus.place_labels.size(), 16u);
  for (const auto& l : conus.place_labels) {
    EXPECT_EQ(l.marker_radius, 2u);
    EXPECT_EQ(l.halo_radius, 2u);
    EXPECT_EQ(l.text_size, 1u);
    EXPECT_FALSE(l.bold);
    EXPECT_EQ(l.emphasis, 0u);
    EXPECT_EQ(l.offset_x, 6);
    EXPECT_EQ(l.offset_y, -2);
    EXPECT_NE(l.text->find(", "), std::string::npos) << *l.text;
  }
  // Filters the overlay down to a single place so that its style can be read without regard to
  // ranking. Dense makes places of any tier available, and a default label is returned when none
  // was drawn, so the checks that follow fail instead of indexing an empty vector.
  auto one = [&](std::string_view slug, std::string_view domain) {
    auto r = g.request;
    EXPECT_TRUE(apply_place_label_overlay(r, {{std::string(slug)}, PlaceLabelDensity::Dense},
                                          domain_of(domain), g.lat, g.lon, g.spec));
    EXPECT_EQ(r.place_labels.size(), 1u) << slug << " on " << domain;
    return r.place_labels.empty() ? cr::ProjectedPlaceLabel{} : r.place_labels[0];
  };
  // The same city keeps its state suffix on the national map and loses it on a regional one.
  EXPECT_EQ(one("al_birmingham", "conus").text, "Birmingham, AL");
  EXPECT_EQ(one("al_birmingham", "midwest").text, "Birmingham");
  EXPECT_EQ(one("mn_st_cloud", "midwest").text, "St. Cloud");
  // A local place on the national map: text with a thin halo, no marker.
  const auto key_west = one("fl_key_west", "conus");
  EXPECT_EQ(key_west.marker_radius, 0u);
  EXPECT_EQ(key_west.marker_fill, (cr::Rgba{0, 0, 0, 0}));
  EXPECT_EQ(key_west.marker_outline_width, 0u);
  EXPECT_EQ(key_west.halo_radius, 1u);
  EXPECT_EQ(key_west.text_color, (cr::Rgba{82, 92, 103, 215}));
  EXPECT_EQ(key_west.anchor, kAnchorBottomRight);  // south-east of the centre
  const auto aux_regional = one("il_peoria", "midwest");
  EXPECT_EQ(aux_regional.marker_radius, 2u);
  EXPECT_EQ(aux_regional.marker_outline, (cr::Rgba{35, 42, 51, 200}));
  EXPECT_EQ(aux_regional.offset_x, 5);

  // The metro's own label: first, bold, text scale 2, marker radius 4.
  auto metro = g.request;
  ASSERT_TRUE(apply_place_label_overlay(metro, {{}, PlaceLabelDensity::Dense}, domain_of("il_chicago"), g.lat,
                                        g.lon, g.spec));
  ASSERT_GE(metro.place_labels.size(), 2u);
  const auto& first = metro.place_labels[0];
  EXPECT_EQ(first.text, "Chicago");
  EXPECT_TRUE(first.bold);
  EXPECT_EQ(first.text_size, 2u);
  EXPECT_EQ(first.marker_radius, 4u);
  EXPECT_EQ(first.marker_outline_width, 2u);
  EXPECT_EQ(first.offset_x, 8);
  EXPECT_EQ(first.offset_y, -4);
  for (std::size_t i = 1; i < metro.place_labels.size(); ++i) {
    EXPECT_FALSE(metro.place_labels[i].bold);
    EXPECT_EQ(metro.place_labels[i].text_size, 1u);
  }

  // Anchors point the text toward the centre; on the centre longitude counts as west.
  struct A {
    double lon, lat;
    std::uint8_t anchor;
  };
  // A place south-west of the centre is held by the text's bottom left corner, so the text runs up
  // and to the right. The rows at latitude 40 also show that a place level with the centre counts
  // as south of it.
  for (const A& a :
       {A{-90, 40, kAnchorBottomLeft}, A{-90, 39, kAnchorBottomLeft}, A{-89, 39, kAnchorBottomRight},
        A{-89, 40, kAnchorBottomRight}, A{-89, 41, kAnchorTopRight}, A{-90, 41, kAnchorTopLeft},
        A{-91, 41, kAnchorTopLeft}, A{-91, 39, kAnchorBottomLeft}}) {
    EXPECT_EQ(place_label_anchor(a.lon, a.lat, -90, 40), a.anchor) << a.lon << " " << a.lat;
  }
}

TEST(PlaceLabels, DensityTiersOnlyForNewLabels) {
  // The argument is the number of new labels left after the first, which takes tier 0. The result
  // is how many of them go to tier 1, and the rest fall to tier 2. Ten new labels leave 9, so the
  // split is 1, 4 and 5, as in the last case below.
  EXPECT_EQ(dense_secondary_quota(5), 3u);
  EXPECT_EQ(dense_secondary_quota(2), 2u);
  EXPECT_EQ(dense_secondary_quota(9), 4u);
  EXPECT_EQ(dense_secondary_quota(0), 0u);
  ConusGrid g;
  struct Case {
    std::vector<std::string> slugs;
    std::size_t tier1, tier2;
  };
  const std::vector<Case> cases = {
      {{"al_birmingham", "il_peoria", "mi_marquette", "tx_del_rio", "wa_spokane", "nv_winnemucca"}, 3, 2},
      {{"al_birmingham", "il_peoria", "wa_spokane"}, 2, 0},
      {{"al_birmingham", "il_peoria", "mi_marquette", "tx_del_rio", "wa_spokane", "nv_winnemucca",
        "me_bangor", "fl_key_west", "ca_fresno", "mt_missoula"},
       4,
       5},
  };
  for (const Case& c : cases) {
    auto r = g.request;
    // A label already in the request must keep its emphasis and its place at index 0, and must not
    // use up the quota of the new ones.
    cr::ProjectedPlaceLabel earlier;
    earlier.text = "camera";
    earlier.emphasis = 2;
    r.place_labels.push_back(earlier);
    ASSERT_TRUE(apply_place_label_overlay_with_density_styling(r, {c.slugs, PlaceLabelDensity::Dense},
                                                               domain_of("conus"), g.lat, g.lon, g.spec));
    ASSERT_EQ(r.place_labels.size(), c.slugs.size() + 1);
    EXPECT_EQ(r.place_labels[0].emphasis, 2u);
    std::size_t t[3] = {0, 0, 0};
    // Emphasis serves as the array index here, so it has to stay within 0 to 2.
    for (std::size_t i = 1; i < r.place_labels.size(); ++i) ++t[r.place_labels[i].emphasis];
    EXPECT_EQ(t[0], 1u);
    EXPECT_EQ(t[1], c.tier1);
    EXPECT_EQ(t[2], c.tier2);
  }
  auto r = g.request;
  ASSERT_TRUE(apply_place_label_overlay_with_density_styling(r, {{}, PlaceLabelDensity::MajorAndAux},
                                                             domain_of("conus"), g.lat, g.lon, g.spec));
  for (const auto& l : r.place_labels) {
    // At MajorAndAux emphasis follows the table a place comes from, not the quota. Matching by
    // text works because national labels carry the full row label with its state; shortened
    // regional texts would not match.
    const bool major = std::any_of(major_place_rows().begin(), major_place_rows().end(),
                                   [&](const PlaceRow& row) { return row.label == *l.text; });
    EXPECT_EQ(l.emphasis, major ? 0 : 1) << *l.text;
  }
}

// Wichita and Springfield, MO are far enough apart for the national spacing, but their texts would
// run into each other on a 1400 px CONUS map: the lower-ranked one gives way. On a wide canvas both
// fit.
TEST(PlaceLabels, LabelsThatWouldCollideGiveWay) {
  ConusGrid g;
  const PlaceLabelOverlay pair{{"ks_wichita", "mo_springfield"}, PlaceLabelDensity::MajorAndAux};
  // The selection itself keeps both cities, so the drop to one label below must come from the
  // overlay step, where the canvas size is known.
  ASSERT_EQ(
      select_places_for_label_plan(domain_of("conus"), place_label_plan_for_domain("conus"), pair).size(),
      2u);
  auto r = g.request;
  ASSERT_TRUE(
      apply_place_label_overlay_with_density_styling(r, pair, domain_of("conus"), g.lat, g.lon, g.spec));
  ASSERT_EQ(r.place_labels.size(), 1u);
  EXPECT_EQ(r.place_labels[0].text, "Wichita, KS");
  EXPECT_EQ(r.place_labels[0].emphasis, 0u);
  auto wide = g.request;
  // Four times the canvas in each direction puts the two cities four times as many pixels apart,
  // which leaves room for both texts.
  wide.width = 5600;
  wide.height = 4400;
  ASSERT_TRUE(apply_place_label_overlay(wide, pair, domain_of("conus"), g.lat, g.lon, g.spec));
  EXPECT_EQ(wide.place_labels.size(), 2u);
}

TEST(PlaceLabels, ProjectionMatchesTheGridAndMissingDomainIsANoOp) {
  ConusGrid g;
  // A grid point's own coordinates land on that point's projected position.
  std::vector<std::pair<double, double>> pts;
  const std::vector<std::size_t> idx = {0, 700, 2014, g.lat.size() - 1};
  // Points go in as latitude then longitude, while the results come back as x then y, in the same
  // order as the input.
  for (std::size_t i : idx) pts.emplace_back(g.lat[i], g.lon[i]);
  auto xy = project_geographic_points(pts, g.lat, g.lon, g.spec);
  ASSERT_TRUE(xy);
  for (std::size_t k = 0; k < idx.size(); ++k) {
    EXPECT_NEAR((*xy)[k].first, g.request.projected_domain->x[idx[k]], 1e-6);
    EXPECT_NEAR((*xy)[k].second, g.request.projected_domain->y[idx[k]], 1e-6);
  }
  // Without a spec the grid's projection is inferred the same way for the points.
  EXPECT_TRUE(project_geographic_points(pts, g.lat, g.lon, std::nullopt));
  // An empty list of points is a success with an empty result, not an error.
  EXPECT_TRUE(project_geographic_points({}, g.lat, g.lon, g.spec)->empty());

  cr::MapRenderRequest bare;
  // A request without a projected domain has nowhere to place labels, yet the call must succeed
  // and leave the list empty. The same holds below for a domain that has no plan.
  ASSERT_TRUE(apply_place_label_overlay_with_density_styling(bare, {{}, PlaceLabelDensity::Dense},
                                                             domain_of("conus"), g.lat, g.lon, g.spec));
  EXPECT_TRUE(bare.place_labels.empty());
  auto none = g.request;
  ASSERT_TRUE(apply_place_label_overlay(none, {{}, PlaceLabelDensity::Dense}, {"usa", -127, -66, 23, 51.5},
                                        g.lat, g.lon, g.spec));
  EXPECT_TRUE(none.place_labels.empty());
}

// A latitude/longitude grid drawn on a domain frame: the map crops to the domain box (a plate
// carree map is then centred on the box) or fixes the Lambert origin latitude, settings the points
// cannot see. Labels still land where the map's own projection puts their cities.
TEST(PlaceLabels, LabelsFollowTheMapOnDomainFrames) {
  std::vector<float> lat, lon;
  for (int j = 0; j <= 45; ++j) {
    for (int i = 0; i <= 80; ++i) {
      lat.push_back(15.0f + j);
      lon.push_back(-135.0f + i);
    }
  }
  const DomainSpec conus = domain_of("conus");
  struct Frame {
    cr::ProjectionSpec spec;
    std::optional<double> origin;
  };
  for (const Frame& f :
       {Frame{cr::ProjectionSpec{cr::projection_spec::PlateCarree{}}, std::nullopt},
        Frame{cr::ProjectionSpec{cr::projection_spec::LambertConformal{27.75, 46.75, -96.5}}, 39.0}}) {
    // These options carry the crop, the frame shape and the origin latitude. The overlay call gets
    // only the spec and the grid, so whatever it needs of the rest has to come from the finished
    // map in the request.
    cr::ProjectedMapOptions o;
    o.projection = f.spec;
    o.origin_latitude = f.origin;
    o.bounds = cr::GeographicBounds{conus.west, conus.east, conus.south, conus.north};
    o.frame_aspect_ratio = 1.3;
    auto map = cr::build_projected_domain(lat, lon, o);
    ASSERT_TRUE(map);
    cr::MapRenderRequest r;
    r.projected_domain = *map;
    r.width = 1400;
    r.height = 1100;
    ASSERT_TRUE(apply_place_label_overlay(r, {{"il_chicago", "wa_seattle"}, PlaceLabelDensity::Major}, conus,
                                          lat, lon, f.spec));
    ASSERT_EQ(r.place_labels.size(), 2u);
    for (const auto& l : r.place_labels) {
      // The row is found from the label's text because the order of the two labels is not part of
      // this test.
      const PlaceRow& row = row_of(l.text == std::string("Chicago, IL") ? "il_chicago" : "wa_seattle");
      const std::vector<float> plat{float(row.lat)}, plon{float(row.lon)};
      // Running a single point through the map's own options gives the reference position.
      // Rounding the coordinate to float moves it by less than 0.00001 degree, well inside the
      // tolerance.
      auto expected = cr::build_projected_domain(plat, plon, o);
      ASSERT_TRUE(expected);
      // The tolerance scales with the map's extent because projected units differ between the two
      // frames. A millionth of the width is about 0.0014 of a pixel on a 1400 pixel map.
      EXPECT_NEAR(l.x, expected->x[0], 1e-6 * (map->extent.x_max - map->extent.x_min)) << *l.text;
      EXPECT_NEAR(l.y, expected->y[0], 1e-6 * (map->extent.y_max - map->extent.y_min)) << *l.text;
    }
  }
}
