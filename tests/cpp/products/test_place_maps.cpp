// Real maps with city labels and points of interest: the HRRR 2 m dewpoint on its Lambert grid at
// 1400 x 1100, over CONUS with the major and auxiliary cities, and over the Chicago metro (the grid
// cut to the metro box) with the dense city tiers, three cameras and a cluster on the overview map.
// Each is compared with a reviewed reference image kept at a quarter of the size, within a
// tolerance; the same request rendered twice gives the same PNG bytes. The field comes from the
// real samples in tests/data/collection.
// CORVANE_UPDATE_RENDER_REFERENCES=1 rewrites the references (and leaves full-size copies in the
// temporary folder for review).
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "products/places/custom_poi.hpp"
#include "products/places/places.hpp"
#include "render/colormaps.hpp"
#include "render/layout.hpp"
#include "render/overlays.hpp"
#include "render/png.hpp"
#include "render/projected_map.hpp"
#include "render/render.hpp"
#include "render/text.hpp"
#include "corvane_test/reference_maps.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/render_settings.hpp"
#include "products/places/render_environment.hpp"

using namespace corvane_products;
namespace cr = corvane_render;
namespace fs = std::filesystem;

namespace {

fs::path shared_testdata(const fs::path& relative) {
  return corvane_test::shared_testdata_dir() / relative;
}

struct Grid {
  std::size_t nx = 0, ny = 0;
  std::vector<float> lat, lon, values;
  cr::ProjectionSpec spec;
};

std::optional<Grid> hrrr_dewpoint() {
  const fs::path path = shared_testdata(fs::path("grib2-noaa") / "dpt2m.grib2");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  using namespace fieldcodec::grib2;
  auto file = parser::Grib2File::from_bytes(bytes);
  if (!file || file->messages.empty()) return std::nullopt;
  const auto& m = file->messages[0];
  auto decoded = unpack::unpack_message(m);
  if (!decoded) return std::nullopt;
  const auto ll = grid::grid_latlon(m.grid);
  auto fold = [](double v) { return v > 180.0 ? v - 360.0 : v; };
  Grid g;
  g.nx = m.grid.ni;
  g.ny = m.grid.nj;
  for (std::size_t i = 0; i < g.nx * g.ny; ++i) {
    g.lat.push_back(static_cast<float>(ll.lat[i]));
    g.lon.push_back(static_cast<float>(fold(ll.lon[i])));
    g.values.push_back(static_cast<float>(((*decoded)[i] - 273.15) * 1.8 + 32.0));
  }
  g.spec = cr::ProjectionSpec{
      cr::projection_spec::LambertConformal{m.grid.latin1, m.grid.latin2, fold(m.grid.lov)}};
  return g;
}

// The grid cut to the index window of the points inside the box, six cells wider on every side.
Grid crop(const Grid& g, const DomainSpec& d) {
  std::size_t i0 = g.nx, i1 = 0, j0 = g.ny, j1 = 0;
  for (std::size_t j = 0; j < g.ny; ++j) {
    for (std::size_t i = 0; i < g.nx; ++i) {
      const float la = g.lat[j * g.nx + i], lo = g.lon[j * g.nx + i];
      if (la >= d.south && la <= d.north && lo >= d.west && lo <= d.east) {
        i0 = std::min(i0, i), i1 = std::max(i1, i), j0 = std::min(j0, j), j1 = std::max(j1, j);
      }
    }
  }
  i0 = i0 >= 6 ? i0 - 6 : 0, j0 = j0 >= 6 ? j0 - 6 : 0;
  i1 = std::min(i1 + 6, g.nx - 1), j1 = std::min(j1 + 6, g.ny - 1);
  Grid c;
  c.nx = i1 - i0 + 1;
  c.ny = j1 - j0 + 1;
  c.spec = g.spec;
  for (std::size_t j = j0; j <= j1; ++j) {
    for (std::size_t i = i0; i <= i1; ++i) {
      c.lat.push_back(g.lat[j * g.nx + i]);
      c.lon.push_back(g.lon[j * g.nx + i]);
      c.values.push_back(g.values[j * g.nx + i]);
    }
  }
  return c;
}

// The request a map lane would hand to the overlays: the dewpoint fill on the grid's own frame.
cr::MapRenderRequest dewpoint_request(const Grid& g, const std::string& title) {
  std::vector<double> levels;
  for (int v = -40; v <= 80; ++v) levels.push_back(v);
  cr::DiscreteColorScale scale{std::nullopt, levels, cr::dewpoint(90, 50), cr::ExtendMode::Both};
  auto grid = cr::LatLonGrid::make(g.nx, g.ny, g.lat, g.lon);
  auto field = cr::Field2D::make("2 m dewpoint", "F", *grid, g.values);
  auto req = cr::MapRenderRequest::base(std::move(*field), cr::ColorScale{scale});
  req.title = title;
  req.subtitle_left = "HRRR";
  req.colorbar_tick_step = 10.0;
  req.width = 1400;
  req.height = 1100;
  cr::ProjectedMapOptions o;
  o.projection = g.spec;
  o.pad_fraction = 0.02;
  o.basemap_scope = cr::BasemapScope::Conus;
  o.frame_aspect_ratio = cr::map_frame_aspect_ratio_for_mode_with_chrome_scale(
      req.visual_mode, req.width, req.height, true, true, req.chrome_scale, corvane_products::render_settings_from_environment().plot_style);
  auto map = cr::build_projected_map_with_options(g.lat, g.lon, o);
  EXPECT_TRUE(map);
  if (map) cr::apply_projected_map(req, *map);
  return req;
}

// The render pipeline does not run its place-label pass yet, so the labels are drawn here with the
// renderer's own pass (overlays::draw_place_labels) on the map frame the pipeline laid out.
cr::RgbaImage render(const cr::MapRenderRequest& req) {
  cr::RenderStateTiming st;
  auto prepared = cr::prepare_render(req, corvane_test::render_settings(cr::StaticPlotStyle::Operational), st);
  EXPECT_TRUE(prepared);
  if (!prepared) return {};
  const auto& opts = prepared->opts;
  auto image = cr::render_to_image_profile(prepared->values, prepared->nx, prepared->ny, opts).first;
  const bool has_text = opts.title || opts.subtitle_left || opts.subtitle_center || opts.subtitle_right;
  const auto layout = cr::compute_layout(
      opts.width, opts.height, opts.show_colorbar, has_text, cr::ChromeMetrics::of(opts.presentation),
      cr::resolve_chrome_scale(opts.chrome_scale, opts.width, opts.height));
  const cr::overlays::LayerFrame frame{std::int32_t(layout.map_x), std::int32_t(layout.map_y), layout.map_w,
                                       layout.map_h};
  const auto& e = req.projected_domain->extent;
  std::vector<cr::overlays::PlaceLabel> labels;
  for (const auto& l : req.place_labels) {
    labels.push_back({l.text, l.x, l.y, l.marker_radius, l.marker_fill, l.marker_outline,
                      l.marker_outline_width, l.text_color, l.halo_color, l.halo_radius, l.text_size,
                      l.offset_x, l.offset_y, l.anchor, l.bold, l.emphasis});
  }
  cr::overlays::draw_place_labels(cr::CanvasRef(image.pixels.data(), image.width, image.height), frame,
                                  {e.x_min, e.x_max, e.y_min, e.y_max}, labels, {}, std::nullopt);
  return image;
}

void check_against_reference(const cr::RgbaImage& full, const std::string& name) {
  corvane_test::check_map_reference(full, fs::path(CORVANE_TEST_DATA_DIR) / "products" / (name + ".png"),
                                    "CORVANE_UPDATE_RENDER_REFERENCES");
}

// No label's text box meets another label's text box: measured with the renderer's text metrics on
// the map frame, the text extending from the anchor toward the centre.
void expect_no_text_collisions(const cr::MapRenderRequest& req) {
  const auto pres =
      cr::RenderPresentation::for_mode_with_style(req.visual_mode, cr::StaticPlotStyle::Operational);
  const auto layout =
      cr::compute_layout(req.width, req.height, req.show_colorbar, true, cr::ChromeMetrics::of(pres),
                         cr::resolve_chrome_scale(req.chrome_scale, req.width, req.height));
  const auto& e = req.projected_domain->extent;
  struct Box {
    double x0, x1, y0, y1;
  };
  std::vector<Box> boxes;
  for (const auto& l : req.place_labels) {
    const double px = layout.map_x + (l.x - e.x_min) / (e.x_max - e.x_min) * (layout.map_w - 1.0);
    const double py = layout.map_y + (e.y_max - l.y) / (e.y_max - e.y_min) * (layout.map_h - 1.0);
    const double w = cr::text::measure_text(*l.text, l.text_size, l.bold, 1.0f);
    const double h = cr::text::line_height(l.text_size, l.bold, 1.0f);
    const bool right_side = l.anchor == kAnchorBottomLeft || l.anchor == kAnchorTopLeft;
    const bool below = l.anchor == kAnchorTopLeft || l.anchor == kAnchorTopRight;
    const double x0 = std::round(px) + (right_side ? l.offset_x : -l.offset_x - w);
    const double y0 = std::round(py) + l.offset_y - (below ? 0 : h);
    boxes.push_back({x0, x0 + w, y0, y0 + h});
    // The marker's disc stays clear of its own text, whichever side the text is on.
    const double r = l.marker_radius;
    EXPECT_FALSE(x0 < px + r && px - r < x0 + w && y0 < py + r && py - r < y0 + h) << *l.text;
  }
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const auto &a = boxes[i], &b = boxes[j];
      EXPECT_FALSE(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1)
          << *req.place_labels[i].text << " / " << *req.place_labels[j].text;
    }
  }
}

}  // namespace

TEST(PlaceMaps, HrrrDewpointWithCitiesCamerasAndCluster) {
  const auto hrrr = hrrr_dewpoint();
  if (!hrrr) GTEST_SKIP() << "HRRR dewpoint not found in the shared test data";

  // CONUS with the major and auxiliary cities.
  const DomainSpec conus = *resolve_named_domain("conus");
  auto national = dewpoint_request(*hrrr, "2 m dewpoint, CONUS");
  ASSERT_TRUE(apply_place_label_overlay_with_density_styling(national, {{}, PlaceLabelDensity::MajorAndAux},
                                                             conus, hrrr->lat, hrrr->lon, hrrr->spec));
  EXPECT_GE(national.place_labels.size(), 16u);
  EXPECT_LE(national.place_labels.size(), 32u);
  expect_no_text_collisions(national);
  check_against_reference(render(national), "ref_places_conus_dewpoint");

  // The Chicago metro, dense tiers, three cameras and a cluster drawn on this (the overview) map.
  const DomainSpec chicago = *resolve_named_domain("il_chicago");
  const Grid cut = crop(*hrrr, chicago);
  auto metro = dewpoint_request(cut, "2 m dewpoint, Chicago");
  const GeoBox bounds{chicago.west, chicago.east, chicago.south, chicago.north};
  CustomPoiOverlay poi;
  poi.overview_bounds = bounds;
  auto camera = [](std::string id, double lat, double lon, std::optional<double> heading, std::uint8_t kind) {
    CustomPoi p;
    p.id = std::move(id);
    p.name = p.id;
    p.latitude = lat;
    p.longitude = lon;
    p.heading_deg = heading;
    p.kind = kind;
    return p;
  };
  poi.catalog.pois = {camera("cam_north_shore", 42.25, -87.80, 0.0, 1),
                      camera("cam_joliet", 41.52, -88.08, 90.0, 2),
                      camera("cam_gary_idle", 41.60, -87.35, 225.0, 0)};
  PoiCluster cluster;
  cluster.name = "lakefront";
  cluster.member_count = 3;
  cluster.center_latitude = 41.90;
  cluster.center_longitude = -87.70;
  cluster.west = -88.20;
  cluster.east = -87.20;
  cluster.south = 41.45;
  cluster.north = 42.35;
  poi.clusters = {cluster};
  const std::size_t basemap_lines = metro.line_overlays.size();
  ASSERT_TRUE(apply_custom_poi_overlay(metro, poi, bounds, cut.lat, cut.lon, cut.spec));
  EXPECT_EQ(metro.line_overlays.size() - basemap_lines, 3u * 5u + 1u + 4u);
  ASSERT_TRUE(apply_place_label_overlay_with_density_styling(metro, {{}, PlaceLabelDensity::Dense}, chicago,
                                                             cut.lat, cut.lon, cut.spec));
  ASSERT_FALSE(metro.place_labels.empty());
  EXPECT_EQ(metro.place_labels[0].text, "Chicago");
  expect_no_text_collisions(metro);
  const auto image = render(metro);
  check_against_reference(image, "ref_places_chicago_dewpoint");
  // The same request twice: the same bytes.
  const auto once = cr::encode_rgba_png_profile_with_options(image, {}).first;
  const auto again = cr::encode_rgba_png_profile_with_options(render(metro), {}).first;
  EXPECT_FALSE(once.empty());
  EXPECT_TRUE(once == again);
}
