// The crop of prepared direct fields to a render domain: pads as the entry reads them, windows, the
// wrapped global window across the date line and the re-centred longitudes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <limits>
#include <set>
#include <span>

#include "products/direct/direct_crop.hpp"
#include "products/frame/projected_crop.hpp"
#include "render/projected_map.hpp"
#include "render/projection.hpp"
#include "products/places/render_environment.hpp"

namespace corvane_products::direct {
namespace {

using corvane_core::LatLonGrid;
using corvane_core::SelectedField2D;

// A regular grid with rows north to south; values are the point index. A skew shifts each row's
// longitudes, making the mesh curvilinear (no inverse raster).
SelectedField2D field_on(std::size_t nx, std::size_t ny, double west, double north, double step, bool latlon,
                         double skew = 0.0) {
  std::vector<float> lat, lon, values;
  for (std::size_t r = 0; r < ny; ++r) {
    for (std::size_t c = 0; c < nx; ++c) {
      lat.push_back(static_cast<float>(north - step * static_cast<double>(r)));
      lon.push_back(static_cast<float>(west + step * static_cast<double>(c) + skew * static_cast<double>(r)));
      values.push_back(static_cast<float>(r * nx + c));
    }
  }
  SelectedField2D f;
  f.units = "K";
  f.grid = *LatLonGrid::create(nx, ny, lat, lon);
  f.values = values;
  if (latlon) f.native_projection = corvane_core::NativeProjection{corvane_core::NativeProjection::LatLon{}};
  return f;
}

// The pads as the entry reads them (LaneSettings::from), bad values keeping the defaults.
// Lane settings with the inverse-raster pad and the plain pad given.
LaneSettings pads(std::size_t inverse_raster_cells, std::size_t plain_cells = kDefaultDomainCropPadCells) {
  LaneSettings lane;
  lane.inverse_raster_crop_pad_cells = inverse_raster_cells;
  lane.domain_crop_pad_cells = plain_cells;
  return lane;
}

TEST(DirectCrop, PadSettingsReadAtTheEntry) {
  const auto lane = [](const char* name, const char* value) {
    return LaneSettings::from(value ? corvane_core::settings_from({{name, value}}) : corvane_core::settings_from({}));
  };
  const struct {
    const char* value;
    std::size_t want;
  } cells[] = {{nullptr, 6}, {"+8", 8}, {" 8", 6}, {"-1", 6}, {"abc", 6}, {"0", 0}, {"12", 12},
               {"00000000000000000012", 6}};
  for (const auto& c : cells) {
    EXPECT_EQ(lane("CORVANE_DOMAIN_CROP_PAD_CELLS", c.value).domain_crop_pad_cells, c.want)
        << (c.value ? c.value : "<unset>");
  }
  for (const auto& [value, want] : std::vector<std::pair<const char*, std::size_t>>{
           {nullptr, 1000}, {"0", 1000}, {"4", 4}, {"+4", 4}, {"x", 1000}}) {
    EXPECT_EQ(lane("CORVANE_INVERSE_RASTER_CROP_PAD_CELLS", value).inverse_raster_crop_pad_cells, want)
        << (value ? value : "<unset>");
  }
  for (const char* bad : std::initializer_list<const char*>{"0", "-3", "inf", "nan", "x", nullptr}) {
    const auto configured = lane("CORVANE_GEOGRAPHIC_DOMAIN_CROP_PAD_DEG", bad).geographic_crop_pad_degrees;
    EXPECT_FALSE(configured.has_value()) << (bad ? bad : "<unset>");
    EXPECT_EQ(direct_geographic_crop_pad_degrees(ProjectionPresentationVariant::Auto, configured), 12.0);
    EXPECT_EQ(direct_geographic_crop_pad_degrees(ProjectionPresentationVariant::VellumLambert, configured), 18.0);
  }
  for (const auto& [value, want] : std::vector<std::pair<const char*, double>>{{"3.5", 3.5}, {"+2", 2.0}, {"0x10", 16.0}}) {
    const auto configured = lane("CORVANE_GEOGRAPHIC_DOMAIN_CROP_PAD_DEG", value).geographic_crop_pad_degrees;
    EXPECT_EQ(direct_geographic_crop_pad_degrees(ProjectionPresentationVariant::Auto, configured), want) << value;
  }
}

TEST(DirectCrop, GeographicPadFollowsGridStep) {
  const BoundsBox box{-100.0, -90.0, 30.0, 40.0};
  const struct {
    double step;
    ProjectionPresentationVariant variant;
    std::size_t want;
  } cases[] = {{0.25, ProjectionPresentationVariant::Auto, 48},
               {0.01, ProjectionPresentationVariant::Auto, 96},
               {0.01, ProjectionPresentationVariant::VellumLambert, 128},
               {5.0, ProjectionPresentationVariant::Auto, 12}};
  // The inverse-raster pad (1 here) must not hide the geographic one.
  for (const auto& c : cases) {
    auto lane = pads(1);
    lane.presentation.frame.projection_variant = c.variant;
    const auto f = field_on(5, 4, -100.0, 40.0, c.step, true);
    EXPECT_EQ(direct_crop_pad_for_field(f, box, lane).cells, c.want) << c.step << " " << int(c.variant);
  }
  const auto single = field_on(1, 1, -95.0, 35.0, 1.0, true);
  EXPECT_EQ(direct_crop_pad_for_field(single, box, pads(1)).cells, 24U);
  // Not latitude/longitude: only the plain pad.
  EXPECT_EQ(direct_crop_pad_for_field(field_on(5, 4, -100.0, 40.0, 1.0, false, 0.01), box, pads(1, 0)).cells, 0U);
}

TEST(DirectCrop, PlainWindowCutsToBoundsPlusPad) {
  // 20 x 10 one-degree grid, west -110, north 50, not geographic: plain pad only.
  const auto f = field_on(20, 10, -110.0, 50.0, 1.0, false);
  const BoundsBox box{-100.0, -97.0, 44.0, 46.0};
  const auto cropped = crop_direct_field(f, box, std::nullopt, pads(1, 1));
  ASSERT_TRUE(cropped.has_value());
  // Columns 10..13 and rows 4..6 in bounds, one cell more on every side.
  EXPECT_EQ(cropped->grid.nx(), 6U);
  EXPECT_EQ(cropped->grid.ny(), 5U);
  EXPECT_EQ(cropped->values.front(), static_cast<float>(3 * 20 + 9));
  EXPECT_EQ(cropped->units, "K");

  // No point in bounds and a window covering the whole grid: unchanged copies.
  const auto outside = crop_direct_field(f, BoundsBox{10.0, 20.0, 0.0, 5.0}, std::nullopt, pads(1, 1));
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(outside->values, f.values);
  const auto whole = crop_direct_field(f, BoundsBox{-180.0, 180.0, -90.0, 90.0}, std::nullopt, pads(1, 1));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->values, f.values);
}

TEST(DirectCrop, WrappedWindowValues) {
  // 6 columns, 2 rows; wrapped columns 4..6 then 0..2 over row 1.
  const std::vector<float> v{0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15};
  const DirectCropWindow w{true, 4, 2, 1, 2};
  EXPECT_EQ(w.width(6), 4U);
  EXPECT_EQ(crop_values_f32_for_direct(v, 6, w), (std::vector<float>{14, 15, 10, 11}));
  const DirectCropWindow plain{false, 1, 3, 0, 2};
  EXPECT_EQ(crop_values_f32_for_direct(v, 6, plain), (std::vector<float>{1, 2, 11, 12}));
}

TEST(DirectCrop, GlobalGridsAcrossTheDateLine) {
  const LaneSettings inverse = pads(4);
  const BoundsBox box{150.0, -130.0, 10.0, 65.0};
  const double centre = centre_longitude(box);
  auto check_longitudes = [&](const SelectedField2D& cropped, std::size_t full_nx) {
    EXPECT_LT(cropped.grid.nx(), full_nx);
    float prev = -1e9f;
    for (std::size_t i = 0; i < cropped.grid.nx(); ++i) {
      const float lon = cropped.grid.lon_deg()[i];
      EXPECT_LE(std::abs(lon - centre), 180.0) << lon;
      EXPECT_GT(lon, prev) << "longitudes rise across the date line";
      prev = lon;
    }
  };
  // A -180..180 grid (ECMWF-like) cut across its own seam: a wrapped window.
  const auto ec = field_on(144, 73, -180.0, 90.0, 2.5, true);
  const auto pad = direct_crop_pad_for_field(ec, box, inverse);
  EXPECT_TRUE(pad.periodic);
  EXPECT_EQ(pad.cells, 12U);  // 12 degrees / 2.5 rounds up to 5, raised to 12
  const auto window = direct_crop_window(ec, box, pad);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->wrapped);
  // In-bounds columns 132..143 and 0..20 (150..180 and -180..-130); 12 more each side.
  EXPECT_EQ(window->x_start, 120U);
  EXPECT_EQ(window->x_end, 33U);
  const auto ec_cut = crop_direct_field(ec, box, std::nullopt, inverse);
  ASSERT_TRUE(ec_cut.has_value()) << ec_cut.error().message();
  check_longitudes(*ec_cut, 144);
  // Values are point indices: each cut row runs from column 120 to the seam, then on from column 0.
  const float first = static_cast<float>(window->y_start * 144);
  EXPECT_EQ(ec_cut->values[0], first + 120.0f);
  EXPECT_EQ(ec_cut->values[23], first + 143.0f);
  EXPECT_EQ(ec_cut->values[24], first);

  // A 0..360 grid (GFS-like): a plain cut, longitudes shifted next to the domain centre.
  const auto gfs = field_on(144, 73, 0.0, 90.0, 2.5, true);
  const auto gfs_cut = crop_direct_field(gfs, box, std::nullopt, inverse);
  ASSERT_TRUE(gfs_cut.has_value()) << gfs_cut.error().message();
  check_longitudes(*gfs_cut, 144);

  // Twice the pad not below the empty gap: full width, rows only, and once round the globe the
  // first column again, so the cell across the grid's seam is there.
  const LaneSettings wide = pads(4, 60);
  const auto wide_window = direct_crop_window(gfs, box, direct_crop_pad_for_field(gfs, box, wide));
  ASSERT_TRUE(wide_window.has_value());
  EXPECT_EQ(*wide_window, (DirectCropWindow{true, 0, 1, wide_window->y_start, wide_window->y_end}));
  const auto wide_cut = crop_direct_field(gfs, box, std::nullopt, wide);
  ASSERT_TRUE(wide_cut.has_value());
  ASSERT_EQ(wide_cut->grid.nx(), 145U);
  EXPECT_TRUE(direct_field_has_periodic_geographic_axis(*wide_cut));
  for (std::size_t row = 0; row < wide_cut->grid.ny(); ++row) {
    const std::size_t at = row * 145;
    EXPECT_EQ(wide_cut->values[at + 144], wide_cut->values[at]);
    EXPECT_EQ(wide_cut->grid.lat_deg()[at + 144], wide_cut->grid.lat_deg()[at]);
    // Re-centred on the domain, the repeated column lies on the same meridian as the first.
    EXPECT_NEAR(std::remainder(wide_cut->grid.lon_deg()[at + 144] - wide_cut->grid.lon_deg()[at], 360.0), 0.0,
                1e-3);
  }
}

// A grid that already repeats its first column at the end (0..360 inclusive) holds the seam cell:
// its full-width cut stays as wide as the grid.
TEST(DirectCrop, SeamColumnAddedOnlyWhereMissing) {
  const BoundsBox box{-40.0, 40.0, 10.0, 65.0};
  const auto repeated = field_on(145, 73, 0.0, 90.0, 2.5, true);
  const auto cut = crop_direct_field(repeated, box);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->grid.nx(), 145U);
  const auto regional = field_on(40, 20, -50.0, 70.0, 2.5, true);
  const auto regional_cut = crop_direct_field(regional, box);
  ASSERT_TRUE(regional_cut.has_value());
  EXPECT_EQ(regional_cut->grid.nx(), 40U);
}

TEST(DirectCrop, WholeGlobeDomainCutsRowsOnly) {
  const auto f = field_on(144, 73, 0.0, 90.0, 2.5, true);
  const auto rows_only = crop_direct_field(f, BoundsBox{-180.0, 180.0, 10.0, 65.0}, std::nullopt, pads(4));
  ASSERT_TRUE(rows_only.has_value());
  // Every column, and the first once more a turn east (the seam cell).
  ASSERT_EQ(rows_only->grid.nx(), 145U);
  EXPECT_LT(rows_only->grid.ny(), 73U);
  EXPECT_EQ(rows_only->grid.lon_deg()[144], 360.0f);
  EXPECT_EQ(rows_only->grid.lon_deg()[143], 357.5f);
}

}  // namespace
}  // namespace corvane_products::direct

namespace corvane_products::direct {
namespace {

TEST(DirectNativeFrame, PadThenFitToAspect) {
  const struct {
    corvane_render::ProjectedExtent core;
    double pad, aspect;
    corvane_render::ProjectedExtent want;
  } cases[] = {
      // Already at the aspect: only the pad, half on each side.
      {{0, 200, 0, 100}, 0.1, 2.0, {-10, 210, -5, 105}},
      // Wider than the canvas: heightened about the centre.
      {{0, 400, 0, 100}, 0.0, 2.0, {0, 400, -50, 150}},
      // Taller than the canvas: widened about the centre.
      {{0, 100, 0, 100}, 0.0, 3.0, {-100, 200, 0, 100}},
      // A negative pad pads nothing.
      {{-50, 50, -25, 25}, -1.0, 2.0, {-50, 50, -25, 25}},
  };
  for (const auto& c : cases) {
    const auto got = DirectNativeFrame{c.core, c.pad}.for_aspect(c.aspect);
    EXPECT_DOUBLE_EQ(got.x_min, c.want.x_min);
    EXPECT_DOUBLE_EQ(got.x_max, c.want.x_max);
    EXPECT_DOUBLE_EQ(got.y_min, c.want.y_min);
    EXPECT_DOUBLE_EQ(got.y_max, c.want.y_max);
  }
}

// A 1-degree mesh labelled as a Lambert grid is drawn on its native frame: its window covers the
// domain and, along the side the canvas widens, the grid beyond it.
TEST(DirectNativeFrame, WindowCoversTheFrameAtEveryAspect) {
  auto lambert = field_on(80, 50, -140.0, 65.0, 1.0, false);
  lambert.native_projection =
      corvane_core::NativeProjection{corvane_core::NativeProjection::LambertConformal{33.0, 45.0, -100.0}};
  const BoundsBox domain{-110.0, -90.0, 35.0, 45.0};  // columns 30..50, rows 20..30
  const std::size_t pad = 2;

  const double wide[] = {4.0};
  const auto w = direct_native_frame_window(lambert, domain, wide, pad, {}).value_or(std::nullopt);
  ASSERT_TRUE(w.has_value());
  EXPECT_LT(w->x_start + 5, 30U - pad);
  EXPECT_GT(w->x_end, 51U + pad + 5);
  EXPECT_GE(w->y_start + pad + 3, 20U);
  EXPECT_LE(w->y_end, 31U + pad + 3);

  const double tall[] = {0.5};
  const auto t = direct_native_frame_window(lambert, domain, tall, pad, {}).value_or(std::nullopt);
  ASSERT_TRUE(t.has_value());
  EXPECT_LT(t->y_start + 5, 20U - pad);
  EXPECT_GT(t->y_end, 31U + pad + 5);

  // Both aspects at once: a window that holds each of them.
  const double both[] = {4.0, 0.5};
  const auto b = direct_native_frame_window(lambert, domain, both, pad, {}).value_or(std::nullopt);
  ASSERT_TRUE(b.has_value());
  EXPECT_LE(b->x_start, w->x_start);
  EXPECT_GE(b->x_end, w->x_end);
  EXPECT_LE(b->y_start, t->y_start);
  EXPECT_GE(b->y_end, t->y_end);

  // Not drawn on its native frame: a latitude/longitude grid, or the domain frame chosen.
  const std::expected<std::optional<GridCropWindow>, DirectBoundsOutsideGrid> uncut{std::nullopt};
  EXPECT_EQ(direct_native_frame_window(field_on(80, 50, -140.0, 65.0, 1.0, true), domain, wide, pad, {}), uncut);
  EXPECT_EQ(direct_native_frame_window(lambert, domain, wide, pad, FrameSettings{.native_frame = false}), uncut);
  // No point inside the bounds (the grid spans -140..-61 and 16..65): told apart from a frame that
  // needs no cut, so the caller draws no map rather than the whole grid. Bounds that only touch the
  // grid's corner still hold a point.
  const std::expected<std::optional<GridCropWindow>, DirectBoundsOutsideGrid> outside{
      std::unexpect, DirectBoundsOutsideGrid{}};
  EXPECT_EQ(direct_native_frame_window(lambert, BoundsBox{10.0, 20.0, -10.0, 0.0}, wide, pad, {}), outside);
  EXPECT_EQ(direct_native_frame_window(lambert, BoundsBox{112.0, 155.0, -44.0, -10.0}, wide, pad, {}), outside);
  EXPECT_EQ(direct_native_frame_window(lambert, BoundsBox{-61.0, -50.0, 65.0, 70.0}, wide, pad, {}).has_value(),
            true);
  EXPECT_FALSE(direct_field_meets_bounds(lambert, BoundsBox{112.0, 155.0, -44.0, -10.0}));
  EXPECT_TRUE(direct_field_meets_bounds(lambert, BoundsBox{-61.0, -50.0, 65.0, 70.0}));
  EXPECT_TRUE(direct_field_meets_bounds(lambert, BoundsBox{0.0, 360.0, 60.0, 61.0}));  // all longitudes
}

// A grid made as a model makes one: a lattice of 40 km cells on its Lambert cone, rows south to
// north or north to south, each point's latitude and longitude found from its place (floats, as
// decoded).
SelectedField2D lambert_lattice_field(std::size_t nx, std::size_t ny, bool north_first) {
  const corvane_render::ProjectionSpec spec{corvane_render::projection_spec::LambertConformal{38.5, 38.5, -97.5}};
  const std::vector<float> none;
  const auto p = spec.build_projector(38.5, std::nullopt, none, none);
  std::vector<float> lat, lon, values;
  const double cell = 40000.0;
  for (std::size_t r = 0; r < ny; ++r) {
    const double j = north_first ? double(ny - 1 - r) : double(r);
    for (std::size_t c = 0; c < nx; ++c) {
      double la = 0.0, lo = 0.0;
      p->inverse(-0.5 * cell * double(nx - 1) + cell * double(c), -0.5 * cell * double(ny - 1) + cell * j, la, lo);
      lat.push_back(static_cast<float>(la));
      lon.push_back(static_cast<float>(lo));
      values.push_back(static_cast<float>(r * nx + c));
    }
  }
  SelectedField2D f;
  f.units = "K";
  f.grid = *LatLonGrid::create(nx, ny, lat, lon);
  f.values = values;
  f.native_projection =
      corvane_core::NativeProjection{corvane_core::NativeProjection::LambertConformal{38.5, 38.5, -97.5}};
  return f;
}

// The window and frame of a native frame as found by projecting every point of the grid and testing
// each: what the lane's row-and-column reckoning must reproduce to the bit.
struct PointwiseNativeFrame {
  std::expected<std::optional<GridCropWindow>, DirectBoundsOutsideGrid> window = std::optional<GridCropWindow>{};
  std::optional<corvane_render::ProjectedExtent> core;
};
PointwiseNativeFrame pointwise_native_frame(const SelectedField2D& field, const BoundsBox& bounds,
                                            std::span<const double> aspects, std::size_t pad) {
  PointwiseNativeFrame out;
  const auto& lat = field.grid.lat_deg();
  const auto& lon = field.grid.lon_deg();
  auto options = plan_projected_map(lat, lon, field.native_projection, aspects.front(), bounds, {}, {}).options;
  options.basemap_style = corvane_render::BasemapStyle::None;
  options.native_grid_columns = field.grid.nx();
  const auto projected = corvane_render::build_projected_domain(lat, lon, options);
  if (!projected) return out;
  out.core = direct_native_frame_core(projected->x, projected->y, lat, lon, bounds);
  if (!out.core) {
    if (!direct_field_meets_bounds(field, bounds)) out.window = std::unexpected(DirectBoundsOutsideGrid{});
    return out;
  }
  const DirectNativeFrame frame{*out.core, options.pad_fraction};
  auto cover = frame.for_aspect(aspects.front());
  for (const double a : aspects) {
    const auto e = frame.for_aspect(a);
    cover = {std::min(cover.x_min, e.x_min), std::max(cover.x_max, e.x_max), std::min(cover.y_min, e.y_min),
             std::max(cover.y_max, e.y_max)};
  }
  const auto w = classify_projected_grid_intersection(field.grid.nx(), field.grid.ny(), projected->x, projected->y,
                                                      cover, pad);
  if (w && std::holds_alternative<GridCropWindow>(*w)) out.window = std::get<GridCropWindow>(*w);
  return out;
}

// On a lattice grid the lane finds the native frame's window from the grid's rows and columns, and
// the frame of the cut grid's map from the box of the points inside: both as projecting every point
// finds them, for domains inside the grid, across its edge, beyond it and off it, for grids
// running either way, for a grid that is not quite a lattice (one point moved) and one with a
// coordinate that is NaN.
TEST(DirectNativeFrame, LatticeReckoningMatchesProjectingEveryPoint) {
  const auto south_first = lambert_lattice_field(90, 60, false);
  const auto north_first = lambert_lattice_field(90, 60, true);
  auto bent = north_first;
  {
    auto lon = bent.grid.lon_deg();
    lon[29 * 90 + 44] += 0.05f;  // a point the lattice is checked at
    bent.grid = *LatLonGrid::create(90, 60, bent.grid.lat_deg(), std::move(lon));
  }
  auto with_nan = north_first;
  {
    auto lat = with_nan.grid.lat_deg();
    lat[5] = std::numeric_limits<float>::quiet_NaN();
    with_nan.grid = *LatLonGrid::create(90, 60, std::move(lat), with_nan.grid.lon_deg());
  }
  const double one[] = {1.3}, two[] = {2.5, 0.6};
  const struct {
    const char* name;
    const SelectedField2D* field;
    BoundsBox bounds;
    std::span<const double> aspects;
    std::size_t pad;
  } cases[] = {
      {"inside, south first", &south_first, {-105.0, -90.0, 33.0, 42.0}, one, 2},
      {"inside, north first", &north_first, {-105.0, -90.0, 33.0, 42.0}, one, 2},
      {"two aspects", &north_first, {-100.0, -95.0, 36.0, 40.0}, two, 0},
      {"across the west edge", &north_first, {-140.0, -100.0, 30.0, 45.0}, one, 6},
      {"beyond every edge", &north_first, {-170.0, -20.0, 0.0, 80.0}, one, 6},
      {"off the grid", &north_first, {100.0, 120.0, -40.0, -20.0}, one, 6},
      {"not quite a lattice", &bent, {-105.0, -90.0, 33.0, 42.0}, one, 2},
      {"a NaN latitude", &with_nan, {-105.0, -90.0, 33.0, 42.0}, one, 2},
  };
  for (const auto& c : cases) {
    const auto want = pointwise_native_frame(*c.field, c.bounds, c.aspects, c.pad);
    const auto got = plan_direct_native_frame(*c.field, c.bounds, c.aspects, c.pad, {});
    EXPECT_EQ(got.window, want.window) << c.name;
    EXPECT_EQ(got.no_nan, c.field != &with_nan) << c.name;
    ASSERT_EQ(got.inside.has_value(), want.core.has_value()) << c.name;
    if (!got.inside) continue;
    // The frame of the cut grid's map, measured from the box and by projecting the cut grid.
    const auto& w = got.window->value_or(GridCropWindow{0, c.field->grid.nx(), 0, c.field->grid.ny()});
    const auto cut = crop_direct_field_to_window(*c.field, w);
    ASSERT_TRUE(cut) << c.name;
    const auto& lat = cut->grid.lat_deg();
    const auto& lon = cut->grid.lon_deg();
    auto options = plan_projected_map(lat, lon, cut->native_projection, c.aspects.front(), c.bounds, {}, {}).options;
    options.native_grid_columns = cut->grid.nx();
    options.basemap_style = corvane_render::BasemapStyle::None;
    const auto projected = corvane_render::build_projected_domain(lat, lon, options);
    ASSERT_TRUE(projected) << c.name;
    const auto measured = direct_native_frame_core(projected->x, projected->y, lat, lon, c.bounds);
    ASSERT_TRUE(got.inside->col_lo >= w.x_start && got.inside->row_lo >= w.y_start) << c.name;
    const DirectGridBox shifted{got.inside->col_lo - w.x_start, got.inside->col_hi - w.x_start,
                                got.inside->row_lo - w.y_start, got.inside->row_hi - w.y_start};
    const auto reckoned = direct_native_frame_core_on_lattice(lat, lon, options, shifted);
    // The cut of the bent grid may hold no point the lattice is checked at: reckoned or not, never
    // a different frame.
    ASSERT_TRUE(measured) << c.name;
    if (c.field == &bent && !reckoned) continue;
    ASSERT_TRUE(reckoned) << c.name;
    EXPECT_EQ(reckoned->x_min, measured->x_min) << c.name;
    EXPECT_EQ(reckoned->x_max, measured->x_max) << c.name;
    EXPECT_EQ(reckoned->y_min, measured->y_min) << c.name;
    EXPECT_EQ(reckoned->y_max, measured->y_max) << c.name;
  }
}

}  // namespace
}  // namespace corvane_products::direct

namespace corvane_products::direct {
namespace {

// A global latitude/longitude grid drawn in a polar (or any other) presentation frame: the cut grid
// holds every grid point that projects into the map's frame, for canvases wide and tall, so the fill
// reaches the frame's edges and corners. The frame is padded to the canvas shape around the
// domain's projected box, reaching well past the domain's latitude/longitude box (on the Greenland
// map to 40 degrees of longitude beyond it); a cut to the box plus the geographic pad used to leave
// the corners white. With the default pad of inverse-filled fields the cut holds the frames; with
// a small pad the frames of the batch's maps, handed to the cut, keep it whole.
TEST(DirectCrop, CutsHoldTheWholeFrame) {
  const auto gfs = field_on(1440, 721, -180.0, 90.0, 0.25, true);
  const BoundsBox domains[] = {
      {-76.96, -8.54, 58.62, 85.06},     // Greenland (polar)
      {-24.97, -12.97, 62.9, 67.13},     // Iceland (polar)
      {-180.0, 180.0, -89.5, -61.67},    // Antarctica (polar)
      {165.79, -170.0, -60.0, -56.0},    // south of New Zealand, across the date line (polar)
      {165.79, 179.24, -47.37, -33.72},  // New Zealand (Lambert)
  };
  const double aspects[] = {0.6, 1.33, 2.5};
  for (const std::optional<std::size_t> pad : {std::optional<std::size_t>{}, std::optional<std::size_t>{4}}) {
    for (const auto& domain : domains) {
      const auto cut = pad ? crop_direct_field(gfs, domain, DirectFrameCover{domain, aspects}, pads(*pad))
                           : crop_direct_field(gfs, domain);
      ASSERT_TRUE(cut.has_value()) << cut.error().message();
      if (pad) {
        EXPECT_LT(cut->grid.len(), gfs.grid.len() / 2) << "a small pad cuts the grid down";
      }
      for (const double aspect : aspects) {
        // The frame as the map builder draws it, on the cut grid and on the whole one (a Lambert
        // origin taken from the grid's latitudes shifts points and frame alike).
        auto count_inside = [&](const corvane_core::LatLonGrid& grid) -> std::size_t {
          auto options =
              plan_projected_map(grid.lat_deg(), grid.lon_deg(), gfs.native_projection, aspect, domain, corvane_products::render_settings_from_environment(),
                                 FrameSettings{})
                  .options;
          options.basemap_style = corvane_render::BasemapStyle::None;
          const auto framed = corvane_render::build_projected_domain(grid.lat_deg(), grid.lon_deg(), options);
          if (!framed) return 0;
          const auto& e = framed->extent;
          // Distinct grid points: a cut once round the globe repeats its first column.
          std::set<std::pair<float, float>> inside;
          for (std::size_t i = 0; i < framed->x.size(); ++i) {
            const double x = framed->x[i], y = framed->y[i];
            if (x >= e.x_min && x <= e.x_max && y >= e.y_min && y <= e.y_max)
              inside.emplace(grid.lat_deg()[i],
                             static_cast<float>(std::fmod(grid.lon_deg()[i] + 720.0, 360.0)));
          }
          return inside.size();
        };
        const std::size_t in_whole = count_inside(gfs.grid);
        EXPECT_GT(in_whole, 100U);
        EXPECT_EQ(count_inside(cut->grid), in_whole)
            << domain.west << ".." << domain.east << " aspect " << aspect << " pad "
            << (pad ? std::to_string(*pad) : "default");
      }
    }
  }
}

// The fields of one file cut through one DirectCutGrids: each cut is the one made alone, and the
// fields on a grid share the cut coordinates (a global grid cut once round the globe is millions of
// points per field otherwise). A field on other coordinates gets a cut of its own.
TEST(DirectCrop, FieldsOnOneGridShareTheirCut) {
  const auto temperature = field_on(360, 181, -180.0, 90.0, 1.0, true);
  auto pressure = temperature;
  for (float& v : pressure.values) v = 101325.0f - v;
  const auto regional = field_on(40, 30, -110.0, 50.0, 1.0, true);
  const double aspects[] = {1.33};
  const struct {
    const char* name;
    BoundsBox domain;
  } cases[] = {
      {"conus (Lambert, cut once round the globe)", {-127.0, -66.0, 23.0, 51.5}},
      {"across the date line", {165.0, -170.0, -50.0, -30.0}},
      {"plate carree box", {-20.0, 40.0, -10.0, 30.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectCutGrids cuts;
    const DirectFrameCover cover{c.domain, aspects};
    const auto t = crop_direct_field(temperature, c.domain, cover, LaneSettings{}, &cuts);
    const auto p = crop_direct_field(pressure, c.domain, cover, LaneSettings{}, &cuts);
    const auto r = crop_direct_field(regional, c.domain, cover, LaneSettings{}, &cuts);
    ASSERT_TRUE(t && p && r);
    using Pair = std::pair<const SelectedField2D*, const SelectedField2D*>;
    for (const auto& [shared, field] : {Pair{&*t, &temperature}, Pair{&*p, &pressure}, Pair{&*r, &regional}}) {
      const auto alone = crop_direct_field(*field, c.domain, cover);
      ASSERT_TRUE(alone);
      EXPECT_TRUE(shared->grid == alone->grid);
      EXPECT_EQ(shared->values, alone->values);
    }
    EXPECT_TRUE(t->grid.shares_coordinates_with(p->grid));
    EXPECT_FALSE(t->grid.shares_coordinates_with(r->grid));
  }
}

}  // namespace
}  // namespace corvane_products::direct
