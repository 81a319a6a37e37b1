// Global grids turned to face a domain, and the contour-filled maps of the derived native route drawn
// from them: every cell of the domain carries the class of the file's values, on any box.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "products/derived/derived_batch.hpp"
#include "products/derived/derived_render.hpp"
#include "products/derived/derived_scales.hpp"
#include "products/frame/facing_grid.hpp"
#include "products/places/render_environment.hpp"
#include "render/projection.hpp"

namespace corvane_products {
namespace {

// A regular grid of `nx` columns from `west` in steps of `step` degrees, rows 10 and 0 north.
corvane_core::LatLonGrid ring_grid(std::size_t nx, double west, double step) {
  std::vector<float> lat, lon;
  for (const float row : {10.0f, 5.0f, 0.0f}) {
    for (std::size_t i = 0; i < nx; ++i) {
      lat.push_back(row);
      lon.push_back(static_cast<float>(west + step * static_cast<double>(i)));
    }
  }
  return *corvane_core::LatLonGrid::create(nx, 3, std::move(lat), std::move(lon));
}

TEST(FacingTurn, ColumnsStartEastOfTheMeridianOppositeTheBox) {
  struct Case {
    const char* name;
    corvane_core::LatLonGrid grid;
    BoundsBox box;
    std::optional<FacingTurn> turn;
    std::vector<float> first_row;  // the turned longitudes of the first row
  };
  const std::vector<Case> cases = {
      // Across the date line on a grid starting there: the seam cell 150..-150 comes inside.
      {"date line, -180 grid", ring_grid(12, -180, 30), {150, -150, -40, 40}, FacingTurn{12, 7, 12, 180},
       {30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330, 360}},
      {"date line, 0-360 grid", ring_grid(12, 0, 30), {150, -150, -40, 40}, FacingTurn{12, 1, 12, 180},
       {30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330, 360}},
      // Given in 0-360 longitudes: the same box, the same turn.
      {"box in 0-360", ring_grid(12, -180, 30), {200, 300, 10, 60}, FacingTurn{12, 9, 12, -110},
       {-270, -240, -210, -180, -150, -120, -90, -60, -30, 0, 30, 60}},
      // The first meridian repeated at the end (0 and 360) is taken once.
      {"repeated meridian", ring_grid(13, 0, 30), {-60, -30, -10, 10}, FacingTurn{13, 5, 12, -45},
       {-210, -180, -150, -120, -90, -60, -30, 0, 30, 60, 90, 120}},
      // A column exactly opposite the centre comes last, where the projection places it.
      {"column on the cut", ring_grid(12, -180, 30), {-10, 10, -10, 10}, FacingTurn{12, 1, 12, 0},
       {-150, -120, -90, -60, -30, 0, 30, 60, 90, 120, 150, 180}},
      // Nothing to turn: the grid faces the box already, or the box is the whole globe, or the grid
      // does not go round.
      {"already facing", ring_grid(12, -150, 30), {-10, 10, -10, 10}, std::nullopt, {}},
      {"world", ring_grid(12, 0, 30), {-180, 180, -90, 90}, std::nullopt, {}},
      {"world from 0", ring_grid(12, -180, 30), {0, 360, -90, 90}, std::nullopt, {}},
      {"regional grid", ring_grid(6, 100, 10), {150, -150, -40, 40}, std::nullopt, {}},
      {"no finite centre", ring_grid(12, 0, 30), {INFINITY, 10, -10, 10}, std::nullopt, {}},
      // Longitudes two turns on name the same box.
      {"far longitudes", ring_grid(12, -180, 30), {150 + 720, 210 + 720, -40, 40}, FacingTurn{12, 7, 12, 180},
       {30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330, 360}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto turn = facing_turn(c.grid, c.box);
    ASSERT_EQ(turn, c.turn);
    if (!turn) continue;
    const auto turned = turn_grid(c.grid, *turn);
    ASSERT_TRUE(turned);
    ASSERT_EQ(turned->nx(), c.first_row.size());
    ASSERT_EQ(turned->ny(), 3U);
    EXPECT_EQ(std::vector<float>(turned->lon_deg().begin(), turned->lon_deg().begin() + c.first_row.size()),
              c.first_row);
    EXPECT_EQ(turned->lat_deg()[turned->nx()], 5.0f);
    // Values follow their points: a value equal to its point's column in the grid as given.
    std::vector<double> values;
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t i = 0; i < c.grid.nx(); ++i) values.push_back(static_cast<double>(100 * j + i));
    const auto moved = turn_values(values, *turn);
    ASSERT_EQ(moved.size(), 3 * turned->nx());
    for (std::size_t k = 0; k < moved.size(); ++k) {
      const auto i = static_cast<std::size_t>(moved[k]) % 100;
      EXPECT_EQ(corvane_render::wrap_longitude(c.grid.lon_deg()[i] - turned->lon_deg()[k]), 0.0) << k;
    }
  }
}

// ecCodes' (lat, lon, value) triples of the GFS 2.5 degree surface CAPE: rows from the north,
// longitudes -180 to 177.5.
std::vector<float> cape_oracle() {
  std::vector<float> out;
  gzFile f = gzopen((std::string(CORVANE_SOURCE_ROOT) + "/tests/data/products/derived_native_gfs_cape.f32.gz").c_str(),
                    "rb");
  if (f == nullptr) return out;
  std::vector<float> buf(4096);
  int got = 0;
  while ((got = gzread(f, buf.data(), static_cast<unsigned>(buf.size() * sizeof(float)))) > 0)
    out.insert(out.end(), buf.begin(), buf.begin() + got / static_cast<int>(sizeof(float)));
  gzclose(f);
  return out;
}

bool inside_box(const BoundsBox& b, double lat, double lon) {
  if (lat < b.south || lat > b.north) return false;
  const double w = normalized_longitude(b.west), e = normalized_longitude(b.east), l = normalized_longitude(lon);
  return w <= e ? (l >= w && l <= e) : (l >= w || l <= e);
}

// Even-odd over every ring of the fill (holes included).
bool fill_contains(const corvane_render::ProjectedPolygonFill& fill, double x, double y) {
  bool in = false;
  for (const auto& ring : fill.rings) {
    for (std::size_t a = 0, b = ring.size() - 1; a < ring.size(); b = a++) {
      if ((ring[a].y > y) != (ring[b].y > y) &&
          x < (ring[b].x - ring[a].x) * (y - ring[a].y) / (ring[b].y - ring[a].y) + ring[a].x)
        in = !in;
    }
  }
  return in;
}

// The surface CAPE map of the native route, cell by cell: every cell of the file inside the box
// whose four corners fall in one class of the scale is painted by exactly one contour polygon, in
// the one colour of that class (no polygon when the class is masked). The seam cell 177.5..180 is
// one of them on a box across the date line; the frame of every box is that of a 1200 x 900 map.
TEST(DerivedNativeRoute, ContourFillOfEveryBoxCarriesTheFileValues) {
  const auto oracle = cape_oracle();
  constexpr std::size_t nx = 144, ny = 73;
  ASSERT_EQ(oracle.size(), 3 * nx * ny);
  std::ifstream in(std::string(CORVANE_SOURCE_ROOT) + "/tests/data/products/derived_native_gfs.grib2",
                   std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  using derived::DerivedRecipe;
  const auto routes = derived::plan_native_thermo_routes_with_surface_product(
      corvane_core::ModelId::Gfs, std::vector<DerivedRecipe>{DerivedRecipe::Sbcape},
      derived::DerivedSourceMode::Canonical, std::nullopt);
  ASSERT_EQ(routes.native_routes.size(), 1U);

  struct Case {
    DomainSpec domain;
    std::size_t least_painted;  // painted cells checked at the least (the field is not flat there)
  };
  const std::vector<Case> cases = {
      {{"bra", -76.34, -32.37, -36.11, 7.59}, 20},
      {{"idn", 92.55, 143.78, -11.31, 6.43}, 20},
      {{"box", 200, 300, 10, 60}, 5},
      {{"dateline", 150, -150, -40, 40}, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain.slug);
    derived::DerivedBatchRequest request;
    request.model = corvane_core::ModelId::Gfs;
    request.date_yyyymmdd = "20170322";
    request.domain = c.domain;
    request.output_width = 1200;
    request.output_height = 900;
    request.render_settings = render_settings_from_environment();
    auto field = derived::extract_native_route_field(request, routes.native_routes[0], bytes);
    ASSERT_TRUE(field) << field.error();
    const BoundsBox box{c.domain.west, c.domain.east, c.domain.south, c.domain.north};
    // The grid handed to the renderer: every point with the file's value at its place.
    {
      std::map<std::pair<float, float>, float> file;
      for (std::size_t k = 0; k < nx * ny; ++k)
        file[{oracle[3 * k], static_cast<float>(normalized_longitude(oracle[3 * k + 1]))}] = oracle[3 * k + 2];
      for (std::size_t k = 0; k < field->values.size(); ++k) {
        const auto found = file.find(
            {field->grid.lat_deg()[k], static_cast<float>(normalized_longitude(field->grid.lon_deg()[k]))});
        ASSERT_NE(found, file.end()) << k;
        if (std::isfinite(found->second)) {
          ASSERT_EQ(static_cast<float>(field->values[k]), found->second) << k;
        }
      }
    }
    auto map = build_projected_map_with_projection(
        field->grid.lat_deg(), field->grid.lon_deg(), std::nullopt,
        filled_map_frame_aspect(request.output_width, request.output_height, request.render_settings), box,
        request.render_settings, request.lane_settings.presentation.frame);
    ASSERT_TRUE(map) << map.error();
    auto grid = corvane_render::LatLonGrid::make(field->grid.nx(), field->grid.ny(), field->grid.lat_deg(),
                                                 field->grid.lon_deg());
    ASSERT_TRUE(grid);
    derived::DerivedComputedFields values;
    values.sbcape_jkg = field->values;
    auto artifact = derived::build_render_artifact_with_contour_mode(
        DerivedRecipe::Sbcape, *grid, *map, "20170322", 0, 0, corvane_core::SourceId::Nomads,
        corvane_core::ModelId::Gfs, request.output_width, request.output_height, values,
        derived::contour_fill_mode_from_byte(request.native_contour_fill_mode), request.discrete_scale_densify,
        request.lane_settings.presentation);
    ASSERT_TRUE(artifact) << artifact.error().text;
    const auto& drawn = artifact->request;
    ASSERT_TRUE(drawn.projected_domain && drawn.projected_domain->projector);
    const auto& projector = *drawn.projected_domain->projector;
    const auto& extent = drawn.projected_domain->extent;
    const auto scale = drawn.color_scale.resolved_discrete();
    ASSERT_TRUE(scale.mask_below);
    const auto class_of = [&](double v) {
      return static_cast<int>(std::upper_bound(scale.levels.begin(), scale.levels.end(), v) - scale.levels.begin());
    };
    const auto& fills = drawn.overlay_polygon_fills;
    std::vector<corvane_render::ProjectedExtent> reach;
    for (const auto& fill : fills) {
      corvane_render::ProjectedExtent e{INFINITY, -INFINITY, INFINITY, -INFINITY};
      for (const auto& ring : fill.rings) {
        for (const auto& p : ring) {
          e.x_min = std::min(e.x_min, p.x), e.x_max = std::max(e.x_max, p.x);
          e.y_min = std::min(e.y_min, p.y), e.y_max = std::max(e.y_max, p.y);
        }
      }
      reach.push_back(e);
    }
    // The colour each class was painted in: one colour per class, a different one for each.
    std::map<int, corvane_render::Rgba> colour_of;
    std::size_t painted = 0;
    std::vector<std::string> wrong;
    const auto at = [&](std::size_t j, std::size_t i) { return 3 * (j * nx + i); };
    for (std::size_t j = 0; j < ny; ++j) {
      for (std::size_t i = 0; i < nx; ++i) {
        const std::size_t v = at(j, i);
        if (!inside_box(box, oracle[v], oracle[v + 1]) || !std::isfinite(oracle[v + 2])) continue;
        const int cls = class_of(oracle[v + 2]);
        // Each cell the point is a corner of, seen from just inside its corner (a twentieth of the
        // way along both edges), where the value is the point's own.
        for (const int dj : {-1, 1}) {
          for (const int di : {-1, 1}) {
            if ((dj < 0 && j == 0) || (dj > 0 && j + 1 == ny)) continue;
            const std::size_t jj = dj < 0 ? j - 1 : j + 1;
            const std::size_t ii = di < 0 ? (i + nx - 1) % nx : (i + 1) % nx;
            const std::size_t b = at(j, ii), c = at(jj, i), d = at(jj, ii);
            bool usable = true;
            for (const std::size_t k : {b, c, d})
              usable = usable && inside_box(box, oracle[k], oracle[k + 1]) && std::isfinite(oracle[k + 2]);
            // No class boundary within the first seventh of either edge or of the diagonal.
            for (const std::size_t k : {b, c, d})
              usable = usable && class_of(oracle[v + 2] + (oracle[k + 2] - oracle[v + 2]) / 7.0) == cls;
            if (!usable) continue;
            const auto pv = projector.project(oracle[v], oracle[v + 1]);
            const auto pb = projector.project(oracle[b], oracle[b + 1]);
            const auto pc = projector.project(oracle[c], oracle[c + 1]);
            const double x = pv.first + (pb.first - pv.first) / 20.0 + (pc.first - pv.first) / 20.0;
            const double y = pv.second + (pb.second - pv.second) / 20.0 + (pc.second - pv.second) / 20.0;
            if (x < extent.x_min || x > extent.x_max || y < extent.y_min || y > extent.y_max) continue;
            std::vector<corvane_render::Rgba> over;
            for (std::size_t f = 0; f < fills.size(); ++f) {
              const auto& e = reach[f];
              if (x >= e.x_min && x <= e.x_max && y >= e.y_min && y <= e.y_max && fill_contains(fills[f], x, y))
                over.push_back(fills[f].color);
            }
            const auto upper = static_cast<std::size_t>(cls);
            const bool masked = upper < scale.levels.size() && scale.levels[upper] <= *scale.mask_below;
            const auto where = fmt::format("point {},{} value {} towards {},{}", oracle[v], oracle[v + 1],
                                           oracle[v + 2], oracle[d], oracle[d + 1]);
            if (masked) {
              if (!over.empty()) wrong.push_back(fmt::format("{} painted {} times", where, over.size()));
              continue;
            }
            if (over.size() != 1) {
              wrong.push_back(fmt::format("{} painted {} times", where, over.size()));
              continue;
            }
            ++painted;
            const auto [it, fresh] = colour_of.emplace(cls, over[0]);
            const bool shared = std::ranges::any_of(
                colour_of, [&](const auto& other) { return other.first != cls && other.second == over[0]; });
            if (!(it->second == over[0]) || (fresh && shared))
              wrong.push_back(fmt::format("{} painted in another class's colour", where));
          }
        }
      }
    }
    EXPECT_EQ(wrong.size(), 0U) << fmt::format("{}", fmt::join(wrong.begin(), wrong.begin() + std::min<std::size_t>(wrong.size(), 5), "\n"));
    EXPECT_GE(painted, c.least_painted);
  }
}

}  // namespace
}  // namespace corvane_products
