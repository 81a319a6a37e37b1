// The theta-e map's 10 m barbs, end to end: a wind the file gives along the axes of HRRR's Lambert
// grid is read, computed and handed to the renderer as east and north, and each barb is drawn along
// the local meridian of the map.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "products/derived/derived_fields.hpp"
#include "products/derived/derived_render.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/runtime/grid_crop.hpp"
#include "products/runtime/surface_decode.hpp"
#include "render/overlays.hpp"

namespace corvane_products::derived {
namespace {

namespace fs = std::filesystem;
namespace ov = corvane_render::overlays;

std::vector<std::uint8_t> barb_fixture_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr double kDegPerRad = 180.0 / std::numbers::pi;

// Canvas angle (degrees clockwise from up) of the shaft of one barb drawn alone at the centre of a
// 500 x 500 frame, 200 px long: the direction of the alpha-weighted centroid of its ink between 30
// and 120 px from the station, where only the shaft lies (the feathers sit near its far end).
double drawn_shaft_angle(double u, double v, double north_x, double north_y) {
  constexpr std::uint32_t kSize = 500;
  const std::vector<double> us{u}, vs{v}, nxs{north_x}, nys{north_y};
  const std::vector<corvane_render::ProjectedPixel> at{{true, 250.0, 250.0}};
  ov::BarbOverlay o{us, vs, 1, 1, 1, 1, 200.0, corvane_render::Rgba{0, 0, 0, 255}, 1};
  o.north_x = nxs;
  o.north_y = nys;
  std::vector<std::uint8_t> px(4u * kSize * kSize, 0);
  ov::draw_barbs(corvane_render::CanvasRef(px.data(), kSize, kSize), ov::LayerFrame{0, 0, kSize, kSize}, o, at, {});
  double sx = 0.0, sy = 0.0;
  for (std::uint32_t y = 120; y < 380; ++y) {
    for (std::uint32_t x = 120; x < 380; ++x) {
      const double a = px[4 * (y * kSize + x) + 3];
      const double dx = x + 0.5 - 250.0, dy = y + 0.5 - 250.0, r = std::hypot(dx, dy);
      if (a == 0.0 || r < 30.0 || r > 120.0) continue;
      sx += a * dx, sy += a * dy;
    }
  }
  return std::atan2(sx, -sy) * kDegPerRad;
}

struct BarbCheck {
  std::size_t stations = 0;
  double worst_deg = 0.0;        // largest angle between a drawn shaft and the meridian south
  double widest_lean_deg = 0.0;  // largest angle between the meridian and the canvas's vertical
};

// Every barb station of the theta-e map of `bytes` (decoded whole, or cut to `window` as a domain
// off the grid's middle is) inside the map's frame over `bounds`.
BarbCheck check_theta_e_barbs(std::span<const std::uint8_t> bytes, std::optional<GridCropWindow> window,
                              const BoundsBox& bounds) {
  BarbCheck out;
  auto surface = decode_surface_fields(bytes, window);
  EXPECT_TRUE(surface) << surface.error().message();
  if (!surface || !surface->projection) return out;
  const DerivedRecipe recipes[] = {DerivedRecipe::ThetaE2m10mWinds};
  const auto fields = compute_surface_only_derived_fields(*surface, recipes);
  EXPECT_TRUE(fields) << fields.error().message();
  const auto core = surface->core_grid();
  if (!fields || !core) return out;
  const auto grid = corvane_render::LatLonGrid::make(core->nx(), core->ny(), core->lat_deg(), core->lon_deg());
  const auto map = build_projected_map_with_projection(core->lat_deg(), core->lon_deg(), surface->projection,
                                                       4.0 / 3.0, bounds, corvane_render::RenderSettings{}, FrameSettings{});
  EXPECT_TRUE(map) << map.error();
  if (!grid || !map) return out;
  const auto artifact = build_render_artifact_with_contour_mode(
      DerivedRecipe::ThetaE2m10mWinds, *grid, *map, "20260703", 0, 28, corvane_core::SourceId::Nomads,
      corvane_core::ModelId::Hrrr, 1200, 900, *fields, DerivedContourFillMode::Off, 0);
  EXPECT_TRUE(artifact) << artifact.error().text;
  if (!artifact) return out;
  const auto& request = artifact->request;
  EXPECT_EQ(request.wind_barbs.size(), 1u);
  EXPECT_TRUE(request.projected_domain && request.projected_domain->projector);
  if (request.wind_barbs.size() != 1 || !request.projected_domain || !request.projected_domain->projector) return out;
  const auto& projector = *request.projected_domain->projector;
  const auto& extent = request.projected_domain->extent;
  const auto& layer = request.wind_barbs.front();
  const std::size_t nx = grid->nx, ny = grid->ny, sx = layer.stride_x, sy = layer.stride_y;
  EXPECT_EQ(layer.u.size(), nx * ny);
  EXPECT_EQ(layer.v.size(), nx * ny);
  if (layer.u.size() != nx * ny || layer.v.size() != nx * ny) return out;

  // North at each station as the renderer takes it.
  std::vector<double> north_x, north_y;
  ov::station_north_steps(projector, grid->lat, grid->lon, nx, ny, sx, sy, north_x, north_y);
  const std::size_t station_cols = (nx + sx - 1) / sx;
  for (std::size_t r = 0; r < ny; r += sy) {
    for (std::size_t c = 0; c < nx; c += sx) {
      const std::size_t k = r * nx + c;
      const double x = map->x[k], y = map->y[k];
      if (!(x >= extent.x_min && x <= extent.x_max && y >= extent.y_min && y <= extent.y_max)) continue;
      const double lat = grid->lat[k], lon = grid->lon[k];
      // South on the map: the projected step down the meridian, y up on the plane and down on the canvas.
      const auto [ax, ay] = projector.project(lat + 0.05, lon);
      const auto [bx, by] = projector.project(lat - 0.05, lon);
      const double south = std::atan2(bx - ax, by - ay) * kDegPerRad;
      const std::size_t station = (r / sy) * station_cols + c / sx;
      const double drawn = drawn_shaft_angle(layer.u[k], layer.v[k], north_x[station], north_y[station]);
      const double error = std::fabs(std::remainder(drawn - south, 360.0));
      EXPECT_LT(error, 1.0) << "station at " << lat << ", " << lon << ": drawn " << drawn << ", south " << south;
      out.worst_deg = std::max(out.worst_deg, error);
      out.widest_lean_deg = std::max(out.widest_lean_deg, std::fabs(std::remainder(south - 180.0, 360.0)));
      ++out.stations;
    }
  }
  return out;
}

// HRRR's CONUS grid carrying a 10 m/s southerly given along the grid's axes (resolution and
// component flags 8): toward the grid's west and east edges its y axis leans up to 23 degrees off
// north, so a wind left on the grid's axes misses the meridian by that much. The whole grid over
// CONUS, and its north-west cut to a window as the Pacific Northwest is.
TEST(DerivedBarbs, GridRelativeSoutherlyOnHrrrLambertFollowsTheMeridians) {
  const auto bytes =
      barb_fixture_bytes(fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products/hrrr_grid_relative_southerly.grib2");
  ASSERT_FALSE(bytes.empty());
  const struct {
    const char* name;
    std::optional<GridCropWindow> window;
    BoundsBox bounds;
  } cases[] = {
      {"whole grid over CONUS", std::nullopt, BoundsBox{-125, -66, 22, 51}},
      {"north-west window", GridCropWindow{0, 500, 0, 400}, BoundsBox{-126, -112, 40, 50}},
  };
  double worst = 0.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_theta_e_barbs(bytes, c.window, c.bounds);
    EXPECT_GT(checked.stations, 300u);
    EXPECT_GT(checked.widest_lean_deg, 15.0);  // leaning enough for a wind left on the grid's axes to show
    worst = std::max(worst, checked.worst_deg);
  }
  RecordProperty("max_angle_error_deg", std::to_string(worst));
}

}  // namespace
}  // namespace corvane_products::derived
