/*
 * Tests how derived fields become map images, from colour scales through render requests to PNG
 * files on disk. Most tests share a 40 x 30 point grid with smooth made-up fields and look at the
 * request built for a recipe: its scale, titles, wind barbs, and whether polygons or the raster
 * paint the field. World maps get tests of their own, since a grid round the globe has to be
 * closed across the projection's cut. Then come the thread count rules and the failure texts of
 * the render stage. The last tests run whole jobs in a temporary directory and read the files
 * back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <optional>
#include <vector>

#include <openssl/evp.h>
#include <png.h>

#include "products/derived/derived_render.hpp"
#include "products/derived/derived_scales.hpp"
#include "render/contour_fill.hpp"
#include "render/no_data.hpp"
#include "render/projection.hpp"
#include "render/weather.hpp"

namespace corvane_products::derived {
namespace {

using corvane_render::ExtendMode;
using corvane_render::ProductVisualMode;
using corvane_render::Rgba;
using R = DerivedRecipe;

// ---------------------------------------------------------------------------------------------
// Scales

TEST(DerivedScale, LevelRulesAndColourCounts) {
  // The stop value is left out: 280 + 25 * 4 = 380 lies below 381 and gives 26 levels, while 0 to
  // 85 by 5 ends at 80 with 17. An empty range and a zero step give no levels.
  EXPECT_EQ(range_step(280, 381, 4).size(), 26U);
  EXPECT_DOUBLE_EQ(range_step(280, 381, 4).back(), 380.0);
  EXPECT_EQ(range_step(0, 85, 5).size(), 17U);
  EXPECT_DOUBLE_EQ(range_step(0, 85, 5).back(), 80.0);
  EXPECT_TRUE(range_step(5, 5, 1).empty());
  EXPECT_TRUE(range_step(0, 10, 0).empty());
  EXPECT_TRUE(range_step(0, 1e300, 1e-300).empty());  // bounded, never a runaway loop

  const auto temp = surface_temperature_scale_c().resolved_discrete();
  EXPECT_EQ(temp.levels.size(), 201U);
  EXPECT_EQ(temp.colors.size(), 201U);
  EXPECT_DOUBLE_EQ(temp.levels.front(), -50.0);
  EXPECT_DOUBLE_EQ(temp.levels.back(), 50.0);
  EXPECT_EQ(temp.extend, ExtendMode::Both);
  EXPECT_FALSE(temp.mask_below.has_value());
  EXPECT_EQ(temp.colors.front(), Rgba::from_hex("#aee3dc"));
  EXPECT_EQ(temp.colors.back(), Rgba::from_hex("#454844"));

  // The scale must carry exactly the listed colours, which are fewer than its levels in these
  // cases, for example 16 colours for the 26 DCAPE levels. Only the last level and their number
  // are compared, not the levels between.
  struct Case {
    corvane_render::DiscreteColorScale scale;
    std::vector<corvane_render::Rgba> colours;
    std::size_t levels;
    double last;
    ExtendMode extend;
    std::vector<std::string_view> hex;
  };
  const std::vector<Case> cases = {
      {dcape_scale(), dcape_scale_colors(), 26, 2500, ExtendMode::Max,
       {"#f5faff", "#daedfb", "#b9dbf1", "#8ec3de", "#66aac8", "#539db0", "#5fa98b", "#84bc67", "#b8cd52", "#e2d34d",
        "#f5ba46", "#ee913d", "#dc6439", "#be3f3e", "#962a48", "#691f50"}},
      {vpd_scale(), vpd_scale_colors(), 21, 40, ExtendMode::Max,
       {"#185a91", "#2781ac", "#43a4b8", "#6ebea8", "#9ad38e", "#c4e27e", "#e5e87e", "#f7db76", "#f8c366", "#f0a355",
        "#e28248", "#cf6441", "#b84a3d", "#9d353c", "#80253f"}},
      {dewpoint_depression_scale(), dewpoint_depression_scale_colors(), 11, 40, ExtendMode::Max,
       {"#006837", "#1a9850", "#66bd63", "#a6d96a", "#d9ef8b", "#fee08b", "#fdae61", "#f46d43", "#d73027",
        "#a50026"}},
      {fire_weather_composite_scale(), fire_weather_composite_scale_colors(), 11, 100, ExtendMode::Neither,
       {"#fafaf7", "#e0ecd6", "#a9dc8b", "#5bb35d", "#eee85e", "#fcc443", "#f7912d", "#e74c29", "#b81c26",
        "#771223"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.colours.size(), c.hex.size());
    for (std::size_t i = 0; i < c.hex.size(); ++i) {
      EXPECT_EQ(c.colours[i], Rgba::from_hex(c.hex[i])) << c.hex[i];
      EXPECT_EQ(c.colours[i].a, 255);
    }
    EXPECT_EQ(c.scale.colors, c.colours);
    EXPECT_EQ(c.scale.levels.size(), c.levels);
    EXPECT_DOUBLE_EQ(c.scale.levels.back(), c.last);
    EXPECT_EQ(c.scale.extend, c.extend);
    EXPECT_FALSE(c.scale.mask_below.has_value());
  }
}

TEST(DerivedScale, NativeContourConfigurations) {
  // An unset mask means that low values are drawn too. The mask is compared on the resolved scale,
  // as that form holds it whether the configuration names a preset or an explicit scale. The line
  // width is 2 unless a row says otherwise, as the CIN rows do.
  struct Case {
    R recipe;
    std::optional<double> mask;
    double tick;
    std::vector<double> lines;
    Rgba colour;
    std::uint32_t width = 2;
  };
  const std::vector<Case> cases = {
      {R::Sbcape, 250, 500, {500, 1000, 2000, 3000, 4000}, {0x54, 0x2c, 0x12, 215}},
      {R::Mlcape, 250, 500, {500, 1000, 2000, 3000, 4000}, {0x54, 0x2c, 0x12, 215}},
      {R::Mucape, 250, 500, {500, 1000, 2000, 3000, 4000}, {0x54, 0x2c, 0x12, 215}},
      // CIN over its whole scale, 0 J/kg included, and without lines.
      {R::Sbcin, std::nullopt, 50, {}, {0, 0, 0, 255}, 1},
      {R::Mlcin, std::nullopt, 50, {}, {0, 0, 0, 255}, 1},
      {R::Mucin, std::nullopt, 50, {}, {0, 0, 0, 255}, 1},
      // DCAPE is drawn from 0, as its scale colours it: no value of a real field is punched out.
      {R::Dcape, std::nullopt, 250, {500, 1000, 1500, 2000}, {0x46, 0x28, 0x14, 215}},
      {R::Srh01km, 100, 50, {150, 250, 350, 450}, {0x0f, 0x23, 0x38, 220}},
      {R::Srh03km, 100, 50, {150, 250, 350, 450}, {0x0f, 0x23, 0x38, 220}},
      {R::Ehi01km, 0.5, 0.5, {1, 2, 3, 5}, {0x2c, 0x12, 0x42, 220}},
      {R::Ehi03km, 0.5, 0.5, {1, 2, 3, 5}, {0x2c, 0x12, 0x42, 220}},
      {R::StpFixed, 1.0, 1.0, {1, 3, 5}, {0x37, 0x10, 0x10, 210}},
  };
  for (const auto& c : cases) {
    const auto config = native_contour_product_config(c.recipe);
    ASSERT_TRUE(config) << slug(c.recipe);
    EXPECT_EQ(config->scale.resolved_discrete().mask_below, c.mask) << slug(c.recipe);
    EXPECT_DOUBLE_EQ(config->tick_step, c.tick);
    EXPECT_EQ(config->line_levels, c.lines);
    EXPECT_EQ(config->line_color, c.colour);
    EXPECT_EQ(config->line_width, c.width);
  }
  const auto cin = native_contour_product_config(R::Mlcin)->scale.resolved_discrete();
  EXPECT_EQ(cin.levels, corvane_render::weather_preset_scale(corvane_render::WeatherPreset::Cin).levels);
  // These recipes have no configuration of their own. That does not keep them from being drawn as
  // polygons: mode All still does it, as the lifted index shows in the loop below.
  for (const R r : {R::ScpMu03km06kmProxy, R::Sblcl, R::LiftedIndex, R::Sbecin})
    EXPECT_FALSE(native_contour_product_config(r)) << slug(r);
  // Whether the polygons draw the recipe, its raster painting nothing.
  using M = DerivedContourFillMode;
  for (const M m : {M::Configured, M::ConfiguredAlias, M::Off, M::All}) {
    EXPECT_EQ(native_contour_fill_draws(R::Mlcin, m), m != M::Off);
    EXPECT_EQ(native_contour_fill_draws(R::LiftedIndex, m), m == M::All);
  }
  // The request carries the mode as a byte, so the numbers 0 to 3 must keep their meaning. An
  // unknown byte such as 9 falls back to Configured rather than failing.
  for (const std::uint8_t b : {0, 1, 2, 3})
    EXPECT_EQ(static_cast<std::uint8_t>(contour_fill_mode_from_byte(b)), b);
  EXPECT_EQ(contour_fill_mode_from_byte(9), DerivedContourFillMode::Configured);
}

// ---------------------------------------------------------------------------------------------
// A small CONUS-like grid with every light field present

constexpr std::size_t kNx = 40;
constexpr std::size_t kNy = 30;

// Rows run from 45 N down to 45 - 29 * 0.5 = 30.5 N and columns from -110 to -110 + 39 * 0.5 =
// -90.5. The extent in small_map and the domain in the file tests repeat these bounds, so they
// have to change together.
corvane_render::LatLonGrid small_grid() {
  std::vector<float> lat, lon;
  for (std::size_t j = 0; j < kNy; ++j) {
    for (std::size_t i = 0; i < kNx; ++i) {
      lat.push_back(static_cast<float>(45.0 - 0.5 * static_cast<double>(j)));
      lon.push_back(static_cast<float>(-110.0 + 0.5 * static_cast<double>(i)));
    }
  }
  return *corvane_render::LatLonGrid::make(kNx, kNy, lat, lon);
}

// Plate carree by hand: x = lon, y = lat, the extent the grid's box.
corvane_render::ProjectedMap small_map(const corvane_render::LatLonGrid& grid) {
  corvane_render::ProjectedMap map;
  std::vector<double> x, y;
  for (std::size_t i = 0; i < grid.lat.size(); ++i) {
    x.push_back(grid.lon[i]);
    y.push_back(grid.lat[i]);
  }
  map.x = std::move(x);
  map.y = std::move(y);
  map.extent = {-110.0, -90.5, 30.5, 45.0};
  return map;
}

// A smooth bump: `low` at the edges, `high` in the middle.
Grid bump(double low, double high) {
  // The peak is exact at column 20, row 15, where both distances are 0. At the corner both are -1
  // and exp(-4) leaves about 2 % of the rise, so bump(0, 4000) starts near 73, below the CAPE mask
  // of 250, and crosses the mask and the contour levels on the way to the middle. With `low` above
  // `high` the bump becomes a dip.
  Grid g(kNx * kNy);
  for (std::size_t j = 0; j < kNy; ++j) {
    for (std::size_t i = 0; i < kNx; ++i) {
      const double dx = (static_cast<double>(i) - kNx / 2.0) / (kNx / 2.0);
      const double dy = (static_cast<double>(j) - kNy / 2.0) / (kNy / 2.0);
      g[j * kNx + i] = low + (high - low) * std::exp(-2.0 * (dx * dx + dy * dy));
    }
  }
  return g;
}

// Gives values to the inputs of the light recipes, in ranges that reach well into their scales.
// Tests of a missing or broken field take a copy and reset or damage one member. The wind is
// uniform because only the presence of the barbs is checked.
DerivedComputedFields all_fields() {
  DerivedComputedFields f;
  f.sbcape_jkg = bump(0, 4000);
  f.sbcin_jkg = bump(-200, 0);
  f.sblcl_m = bump(2500, 500);
  f.mlcape_jkg = bump(0, 3000);
  f.mlcin_jkg = bump(-150, 0);
  f.mucape_jkg = bump(0, 4500);
  f.mucin_jkg = bump(-100, 0);
  f.dcape_jkg = bump(200, 1800);
  f.theta_e_2m_k = bump(300, 350);
  f.vpd_2m_hpa = bump(2, 30);
  f.dewpoint_depression_2m_c = bump(2, 30);
  f.wetbulb_2m_c = bump(5, 25);
  f.fire_weather_composite = bump(0, 80);
  f.apparent_temperature_2m_c = bump(10, 40);
  f.heat_index_2m_c = bump(20, 45);
  f.wind_chill_2m_c = bump(-30, 5);
  f.surface_u10_ms = Grid(kNx * kNy, 5.0);
  f.surface_v10_ms = Grid(kNx * kNy, 10.0);
  f.lifted_index_c = bump(4, -10);
  f.lapse_rate_700_500_cpkm = bump(5, 9);
  f.lapse_rate_0_3km_cpkm = bump(5, 9);
  f.shear_01km_kt = bump(5, 40);
  f.shear_06km_kt = bump(10, 70);
  f.srh_01km_m2s2 = bump(0, 400);
  f.srh_03km_m2s2 = bump(0, 500);
  f.ehi_01km = bump(0, 4);
  f.ehi_03km = bump(0, 5);
  f.stp_fixed = bump(0, 6);
  f.scp_mu_03km_06km_proxy = bump(0, 12);
  f.temperature_advection_700mb_cph = bump(-4, 4);
  f.temperature_advection_850mb_cph = bump(-4, 4);
  return f;
}

std::vector<R> light_recipes() {
  std::vector<R> out;
  for (const R r : all_derived_recipes())
    if (!is_heavy(r)) out.push_back(r);
  return out;
}

// Builds one artifact with fixed run data: cycle 0, forecast hour 6, 800 x 600 pixels and a
// density of 1. The mode defaults to Off, so the raster keeps its values unless a test asks for
// polygons. The grid and the default map are made once and shared by later calls, which must not
// change them.
std::expected<DerivedRenderArtifact, DerivedRenderError> build(R recipe, const DerivedComputedFields& fields,
                                                               DerivedContourFillMode mode =
                                                                   DerivedContourFillMode::Off,
                                                               corvane_core::ModelId model =
                                                                   corvane_core::ModelId::Hrrr,
                                                               const corvane_render::ProjectedMap* map = nullptr,
                                                               const PresentationSettings& presentation = {}) {
  static const auto grid = small_grid();
  static const auto default_map = small_map(grid);
  return build_render_artifact_with_contour_mode(recipe, grid, map ? *map : default_map, "20240501", 0, 6,
                                                 corvane_core::SourceId::Nomads, model, 800, 600, fields, mode, 1,
                                                 presentation);
}

// ---------------------------------------------------------------------------------------------
// The render table

TEST(DerivedRender, TwentyNineRecipeTable) {
  // One row per light recipe. An unset mask is compared as well, so a scale that gains a mask by
  // mistake fails. A level count of 0 skips only the count; the tick, units, mode and mask of such
  // a row are still checked.
  struct Row {
    R recipe;
    std::string_view key, units;
    double tick;
    ProductVisualMode mode;
    std::optional<double> mask;
    std::size_t levels;  // 0: not checked (preset scales)
  };
  constexpr auto S = ProductVisualMode::SevereDiagnostic;
  constexpr auto F = ProductVisualMode::FilledMeteorology;
  constexpr auto U = ProductVisualMode::UpperAirAnalysis;
  const std::vector<Row> rows = {
      {R::Sbcape, "sbcape_jkg", "J/kg", 500, S, 250.0, 0},
      {R::Sbcin, "sbcin_jkg", "J/kg", 50, S, std::nullopt, 0},
      {R::Sblcl, "sblcl_m", "m", 500, S, std::nullopt, 0},
      {R::Mlcape, "mlcape_jkg", "J/kg", 500, S, 250.0, 0},
      {R::Mlcin, "mlcin_jkg", "J/kg", 50, S, std::nullopt, 0},
      {R::Mucape, "mucape_jkg", "J/kg", 500, S, 250.0, 0},
      {R::Mucin, "mucin_jkg", "J/kg", 50, S, std::nullopt, 0},
      {R::Dcape, "dcape_jkg", "J/kg", 250, S, std::nullopt, 26},
      {R::ThetaE2m10mWinds, "theta_e_2m_k", "K", 8, U, std::nullopt, 26},
      {R::Vpd2m, "vpd_2m_hpa", "hPa", 4, F, std::nullopt, 21},
      {R::DewpointDepression2m, "dewpoint_depression_2m_c", "degC", 8, F, std::nullopt, 11},
      {R::Wetbulb2m, "wetbulb_2m_c", "degC", 5, F, std::nullopt, 201},
      {R::FireWeatherComposite, "fire_weather_composite", "index", 20, S, std::nullopt, 11},
      {R::ApparentTemperature2m, "apparent_temperature_2m_c", "degC", 5, F, std::nullopt, 0},
      {R::HeatIndex2m, "heat_index_2m_c", "degC", 5, F, std::nullopt, 17},
      {R::WindChill2m, "wind_chill_2m_c", "degC", 5, F, std::nullopt, 15},
      {R::LiftedIndex, "lifted_index_c", "degC", 1, S, std::nullopt, 25},
      {R::LapseRate700500, "lapse_rate_700_500_cpkm", "degC/km", 1, S, std::nullopt, 71},
      {R::LapseRate03km, "lapse_rate_0_3km_cpkm", "degC/km", 1, S, std::nullopt, 71},
      {R::BulkShear01km, "shear_01km_kt", "kt", 5, S, std::nullopt, 17},
      {R::BulkShear06km, "shear_06km_kt", "kt", 5, S, std::nullopt, 17},
      {R::Srh01km, "srh_01km_m2s2", "m^2/s^2", 50, S, 100.0, 0},
      {R::Srh03km, "srh_03km_m2s2", "m^2/s^2", 50, S, 100.0, 0},
      {R::Ehi01km, "ehi_01km", "dimensionless", 1, S, 0.5, 0},
      {R::Ehi03km, "ehi_03km", "dimensionless", 1, S, 0.5, 0},
      {R::StpFixed, "stp_fixed", "dimensionless", 1, S, 1.0, 0},
      {R::ScpMu03km06kmProxy, "scp_mu_03km_06km_proxy", "dimensionless", 1, S, 1.0, 0},
      {R::TemperatureAdvection700mb, "temperature_advection_700mb_cph", "degC/hr", 1, U, std::nullopt, 25},
      {R::TemperatureAdvection850mb, "temperature_advection_850mb_cph", "degC/hr", 1, U, std::nullopt, 25},
  };
  ASSERT_EQ(rows.size(), 29U);
  ASSERT_EQ(light_recipes().size(), 29U);
  const auto fields = all_fields();
  for (const auto& row : rows) {
    SCOPED_TRACE(slug(row.recipe));
    const auto table = derived_render_row(row.recipe);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->field_key, row.key);
    EXPECT_EQ(table->units, row.units);
    const auto artifact = build(row.recipe, fields);
    ASSERT_TRUE(artifact) << artifact.error().text;
    const auto& req = artifact->request;
    EXPECT_EQ(artifact->slug, slug(row.recipe));
    EXPECT_EQ(req.field.name, slug(row.recipe));
    EXPECT_EQ(req.field.units, row.units);
    EXPECT_EQ(req.colorbar_tick_step, row.tick);
    EXPECT_EQ(req.visual_mode, row.mode);
    // Masked weather scales are explicit copies; the other weather products keep the preset.
    if (row.mask) {
      ASSERT_NE(req.color_scale.discrete(), nullptr);
    }
    const auto resolved = req.color_scale.resolved_discrete();
    const auto* scale = &resolved;
    EXPECT_EQ(scale->mask_below, row.mask);
    if (row.levels != 0) {
      EXPECT_EQ(scale->levels.size(), row.levels);
    }
    EXPECT_EQ(req.title, std::string(derived_render_title(row.recipe)));
    EXPECT_EQ(req.subtitle_right, "source: nomads");
    EXPECT_THAT(*req.subtitle_left, ::testing::HasSubstr("F006"));
    EXPECT_FALSE(req.subtitle_center.has_value());
    EXPECT_EQ(req.width, 800U);
    EXPECT_TRUE(req.projected_domain.has_value());
    // Theta-e is the one recipe drawn with wind, so a barb layer on another map is a failure too.
    EXPECT_EQ(req.wind_barbs.size(), row.recipe == R::ThetaE2m10mWinds ? 1U : 0U);
  }
  // The lapse-rate levels are repeated additions of 0.1 from 3.0.
  const auto lapse = build(R::LapseRate700500, fields)->request.color_scale.discrete()->levels;
  // From 3.0 to 10.0 by 0.1 makes 71 levels. The last one is the result of 70 additions and
  // carries their rounding, hence the tolerance, while the first is the plain start value.
  EXPECT_DOUBLE_EQ(lapse.front(), 3.0);
  EXPECT_NEAR(lapse.back(), 10.0, 1e-9);
  EXPECT_EQ(derived_render_title(R::ThetaE2m10mWinds), "2 m Theta-e, 10 m Wind");
}

TEST(DerivedRender, RefusalsAndMissingFields) {
  const auto fields = all_fields();
  const auto heavy = build(R::Sbecape, fields);
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error().text, "heavy derived recipe 'sbecape' must render through the cropped ECAPE path");

  auto no_srh = fields;
  // Only the field behind the requested recipe is taken away. The message names both the field key
  // and the recipe slug, which differ here: srh_01km_m2s2 against srh_0_1km.
  no_srh.srh_01km_m2s2.reset();
  const auto missing = build(R::Srh01km, no_srh);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "derived field 'srh_01km_m2s2' was not computed for requested recipe 'srh_0_1km'");

  auto no_u = fields;
  // Theta-e itself is still present. The recipe must fail all the same, because its barbs need
  // both wind components.
  no_u.surface_u10_ms.reset();
  EXPECT_EQ(build(R::ThetaE2m10mWinds, no_u).error().text,
            "derived field 'surface_u10_ms' was not computed for requested recipe 'theta_e_2m_10m_winds'");

  auto short_grid = fields;
  // 1199 values for 1200 grid points: a wrong length has to end in an error, not in a map with
  // shifted rows.
  short_grid.sbcape_jkg->pop_back();
  EXPECT_FALSE(build(R::Sbcape, short_grid));
}

TEST(DerivedRender, WrfTitleAndSuffix) {
  const auto fields = all_fields();
  // Without a product override the title of this model names the dataset d612005. A suffix from
  // the presentation settings comes after it, in parentheses of its own.
  EXPECT_EQ(build(R::Sbcape, fields, DerivedContourFillMode::Off, corvane_core::ModelId::WrfGdex)->request.title,
            "SBCAPE (d612005)");
  PresentationSettings suffixed;
  suffixed.title_suffix = "test";
  EXPECT_EQ(build(R::Sbcape, fields, DerivedContourFillMode::Off, corvane_core::ModelId::WrfGdex, nullptr, suffixed)
                ->request.title,
            "SBCAPE (d612005) (test)");

  DerivedBatchRequest request;
  request.lane_settings.presentation = suffixed;
  request.model = corvane_core::ModelId::WrfGdex;
  EXPECT_EQ(derived_title_for_request(request, "SBCAPE"), "SBCAPE (d612005) (test)");
  // An override replaces the dataset in the title by its own token, d633000 without the "-wrf". An
  // override without such a token, as the next one, leaves the dataset out altogether instead of
  // going back to d612005.
  request.surface_product_override = "d633000-wrf";
  EXPECT_EQ(derived_title_for_request(request, "SBCAPE"), "SBCAPE (d633000) (test)");
  request.surface_product_override = "LOCAL_WRF_NetCDF";
  EXPECT_EQ(derived_title_for_request(request, "SBCAPE"), "SBCAPE (test)");
  request.model = corvane_core::ModelId::Aifs;
  request.surface_product_override.reset();
  request.earth2_ensemble = corvane_io::earth2_archive::Earth2EnsembleSelector::member(4);
  EXPECT_EQ(derived_title_for_request(request, "SBCAPE"), "SBCAPE (member 4) (test)");
}

TEST(DerivedRender, NamingRules) {
  // A token is a "d" with digits directly behind it and ends where the digits end, so
  // "d612005-hist2d" gives d612005. A lone "d", a letter after it or a missing "d" gives none.
  struct TokenCase {
    std::string_view product;
    std::optional<std::string> token;
  };
  for (const auto& c : std::vector<TokenCase>{{"d612005", "d612005"},
                                              {"d612005_x", "d612005"},
                                              {"d612005-hist2d", "d612005"},
                                              {"d1", "d1"},
                                              {"d", std::nullopt},
                                              {"dx12", std::nullopt},
                                              {"612005", std::nullopt},
                                              {"", std::nullopt}})
    EXPECT_EQ(dataset_token_from_product(c.product), c.token) << c.product;

  using corvane_io::earth2_archive::Earth2EnsembleSelector;
  // The member part comes before the tag. The tag is lowercased, white space becomes an
  // underscore, other odd characters are dropped and the ends are trimmed: "  Run #2.b-" becomes
  // "_run_2.b", keeping the inner dot. If nothing is left, as of "---", there is no lone
  // underscore either.
  struct SuffixCase {
    std::optional<Earth2EnsembleSelector> selector;
    std::optional<std::string_view> tag;
    std::string want;
  };
  const std::vector<SuffixCase> suffixes = {
      {std::nullopt, "  Run #2.b-", "_run_2.b"},
      {std::nullopt, "---", ""},
      {Earth2EnsembleSelector::member(3), std::nullopt, "_m3"},
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "a\xC2\xA0" "b\xC3\xA9/..", "_a_b"},  // NBSP is white space, e-acute and "/" dropped
      {std::nullopt, std::string_view("x\0y", 3), "_xy"},
      {Earth2EnsembleSelector::member(3), "Tag", "_m3_tag"},
  };
  for (const auto& c : suffixes) EXPECT_EQ(derived_output_suffix(c.selector, c.tag), c.want);

  // The cycle hour is written without padding (6z), the forecast hour with three digits (f012),
  // and the suffix follows the recipe directly because it brings its own underscore.
  EXPECT_EQ(derived_output_file_name(corvane_core::ModelId::HrrrAk, "20240501", 6, 12, "alaska", R::Mlcape, ""),
            "corvane_hrrr_ak_20240501_6z_f012_alaska_mlcape.png");
  EXPECT_EQ(derived_output_file_name(corvane_core::ModelId::EcmwfOpenData, "20240501", 0, 6, "conus", R::Sbcape,
                                     "_m3"),
            "corvane_ecmwf_open_data_20240501_0z_f006_conus_sbcape_m3.png");

  // The first domain spans all 360 degrees. The last one crosses the dateline and is 20 degrees
  // wide and 120 high; a plain east minus west would make its width -340.
  struct Frame {
    DomainSpec domain;
    std::uint8_t scope;
  };
  for (const auto& f : std::vector<Frame>{{{"g", -180, 180, -90, 90}, 2},
                                          {{"w", -100, 100, -50, 50}, 1},
                                          {{"p", 170, -170, -60, 60}, 1}})
    EXPECT_EQ(derived_frame_scope(f.domain), f.scope) << f.domain.slug;
}

TEST(DerivedRender, BarbStrides) {
  // The stride grows with the number of points in view and is bounded on both sides. 300 columns
  // at stride 10 give 30 barbs; the same share of 6000 columns would be 200, but the stride stops
  // at 128. Small counts such as 60, 30 or 20, and even an empty grid, get 3.
  struct Case {
    std::size_t nx, ny;
    std::size_t sx, sy;
  };
  for (const auto& c : std::vector<Case>{{300, 180, 10, 10}, {60, 30, 3, 3}, {6000, 20, 128, 3}, {0, 0, 3, 3}}) {
    std::vector<double> x(c.nx * c.ny), y(c.nx * c.ny);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<double>(i % c.nx);
      y[i] = static_cast<double>(i / c.nx);
    }
    const corvane_render::ProjectedExtent extent{0, static_cast<double>(c.nx), 0, static_cast<double>(c.ny)};
    const auto layer = surface_wind_barb_layer(c.nx, c.ny, extent, x, y, {}, {});
    EXPECT_EQ(layer.stride_x, c.sx) << c.nx;
    EXPECT_EQ(layer.stride_y, c.sy) << c.ny;
    EXPECT_EQ(layer.length_px, 20.0);
    EXPECT_EQ(layer.color, (Rgba{0, 0, 0, 255}));
  }
  // Only the visible window counts: 300 x 180 points of which a 60 x 30 block lies inside, and a
  // NaN coordinate is never inside.
  std::vector<double> x(300 * 180), y(300 * 180);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<double>(i % 300);
    y[i] = static_cast<double>(i / 300);
  }
  x[0] = std::numeric_limits<double>::quiet_NaN();
  // Columns 100 to 159 and rows 50 to 79 are 60 x 30 points, so the strides are those of the 60 x
  // 30 grid above and not the 10 of the whole 300 x 180.
  const auto layer = surface_wind_barb_layer(300, 180, {100, 159, 50, 79}, x, y, {}, {});
  EXPECT_EQ(layer.stride_x, 3U);
  EXPECT_EQ(layer.stride_y, 3U);
}

TEST(DerivedRender, ContourFillModes) {
  const auto fields = all_fields();
  // Mode 0 (and 2) with the SCP proxy: no configuration, nothing changes.
  for (const auto mode : {DerivedContourFillMode::Configured, DerivedContourFillMode::Off}) {
    const auto plain = build(R::ScpMu03km06kmProxy, fields, mode);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->request.overlay_polygon_fills.empty());
    // A finite value shows that the raster still has its data, since a polygon fill would have
    // blanked it.
    EXPECT_TRUE(std::isfinite(plain->request.field.values[0]));
  }
  // Mode 3 with the SCP proxy: the request's own SCP scale (mask 1), no lines.
  const auto base_lines =
      build(R::ScpMu03km06kmProxy, fields, DerivedContourFillMode::Off)->request.line_overlays.size();
  const auto all = build(R::ScpMu03km06kmProxy, fields, DerivedContourFillMode::All);
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(all->request.color_scale.discrete()->mask_below, 1.0);
  // The count is compared with the lines the request has in mode Off, so other lines on the map do
  // not pass for contours.
  EXPECT_EQ(all->request.line_overlays.size(), base_lines);
  EXPECT_FALSE(all->request.overlay_polygon_fills.empty());
  EXPECT_EQ(all->request.colorbar_tick_step, 1.0);
  // Once the polygons paint the field, the raster values are all set to NaN. Otherwise both would
  // paint the same area.
  for (const float v : all->request.field.values) EXPECT_TRUE(std::isnan(v));
  // Mode 0 with mucape: drawn as the other parcels' CAPE, contour lines included.
  const auto mu = build(R::Mucape, fields, DerivedContourFillMode::Configured);
  ASSERT_TRUE(mu) << mu.error().text;
  EXPECT_GT(mu->request.line_overlays.size(), base_lines);
  EXPECT_FALSE(mu->request.overlay_polygon_fills.empty());
  // Modes 0 and 1 with ehi_0_1km: tick 0.5 (the request's was 1) and contour lines.
  for (const auto mode : {DerivedContourFillMode::Configured, DerivedContourFillMode::ConfiguredAlias}) {
    const auto ehi = build(R::Ehi01km, fields, mode);
    ASSERT_TRUE(ehi) << ehi.error().text;
    EXPECT_EQ(ehi->request.colorbar_tick_step, 0.5);
    EXPECT_GT(ehi->request.line_overlays.size(), base_lines);
    // Contour lines are appended behind the lines already there, so the last overlay is one of
    // them and has the configured colour.
    EXPECT_EQ(ehi->request.line_overlays.back().color, (Rgba{0x2c, 0x12, 0x42, 220}));
    EXPECT_FALSE(ehi->request.overlay_polygon_fills.empty());
    for (const float v : ehi->request.field.values) EXPECT_TRUE(std::isnan(v));
  }
  // No projected map applied yet: nothing changes.
  auto request = corvane_render::MapRenderRequest::for_weather_product(
      *corvane_render::Field2D::make("x", "m", small_grid(), std::vector<float>(kNx * kNy, 1.0f)),
      *corvane_render::weather_product_from_index(0));
  // Without a projected domain there is nowhere to place polygons. The call still succeeds, and
  // the raster keeps its value of 1 so that the field can be drawn that way.
  ASSERT_TRUE(maybe_apply_native_contour_fill_for_mode_profiled(R::Ehi01km, request, DerivedContourFillMode::ConfiguredAlias, 1));
  EXPECT_TRUE(request.overlay_polygon_fills.empty());
  EXPECT_EQ(request.field.values[0], 1.0f);
  // A density above 1 refines the scale's bins.
  auto dense = build(R::Dcape, fields);
  ASSERT_TRUE(dense);
  // The artifact was built in mode Off, so its scale still has the 26 DCAPE levels and its raster
  // has data. The fill is then applied by hand with a density of 3, which must add levels between
  // them.
  auto& req = dense->request;
  ASSERT_TRUE(maybe_apply_native_contour_fill_for_mode_profiled(R::Dcape, req, DerivedContourFillMode::Configured, 3));
  EXPECT_GT(req.color_scale.discrete()->levels.size(), 26U);
}

// Whether a point lies inside any of the fills (each even-odd over its rings).
bool covered(const std::vector<corvane_render::ProjectedPolygonFill>& fills, double x, double y) {
  // Each edge that crosses the height y to the right of x flips `inside`. For the point (1, 1) in
  // a square from 0 to 2 only the right edge counts, one flip, so it is inside; a hole ring adds a
  // second flip. An edge with both ends at one height is skipped by the first test, which also
  // keeps the division from having a zero divisor. The fills are joined, so one hit is enough.
  for (const auto& fill : fills) {
    bool inside = false;
    for (const auto& ring : fill.rings)
      for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
        if ((ring[i].y > y) != (ring[j].y > y) &&
            x < ring[j].x + (y - ring[j].y) * (ring[i].x - ring[j].x) / (ring[i].y - ring[j].y))
          inside = !inside;
    if (inside) return true;
  }
  return false;
}

// On a world map the contour fill of a grid round the globe reaches the limb on both sides of the
// projection's cut: no cell of the grid lies across the cut, and the polygons traced on it stopped a
// column short of the west limb, a blank crescent that a CIN map reads as its strongest cap.
TEST(DerivedRender, WorldMapFillReachesTheCut) {
  corvane_render::ProjectionProjector robinson;
  robinson.kind = corvane_render::ProjectionKind::Robinson;
  // Columns lie 30 degrees apart. Twelve from -150 end at 180, on the cut; twelve from -165 end at
  // 165, which leaves 15 degrees open on each side of it. Six from -150 end at 0, so that grid
  // does not close round the globe and must stay bare at the cut.
  struct Case {
    std::string name;
    double first_lon;
    std::size_t nx;
    std::vector<double> covered, bare;  // longitudes on the equator
  };
  const std::vector<Case> cases = {
      {"a column on the cut", -150, 12, {-179.5, -165, 179.5}, {}},
      {"the cut between two columns", -165, 12, {-179.5, -170, 170, 179.5}, {}},
      {"a grid short of the globe", -150, 6, {-100}, {-179.5, 179.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t ny = 5;
    std::vector<float> lat, lon;
    std::vector<double> x, y;
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t i = 0; i < c.nx; ++i) {
        lat.push_back(float(60.0 - 30.0 * double(j)));
        lon.push_back(float(corvane_render::wrap_longitude(c.first_lon + 30.0 * double(i))));
        const auto [px, py] = robinson.project(lat.back(), lon.back());
        x.push_back(px);
        y.push_back(py);
      }
    // The x of 180 degrees on the equator is the right end of the map, so the extent from -edge to
    // edge takes in its full width.
    const double edge = robinson.project(0, 180).first;
    const auto grid = *corvane_render::LatLonGrid::make(c.nx, ny, lat, lon);
    // One value everywhere, and CIN has no mask, so a bare spot can only come from missing
    // polygons and not from the data.
    const std::vector<float> values(c.nx * ny, -10.0f);
    const auto field = *corvane_render::Field2D::make("mlcin", "J/kg", grid, values);
    auto request =
        corvane_render::MapRenderRequest::for_weather_product(field, corvane_render::WeatherProduct{});
    const corvane_render::ProjectedExtent extent{-edge, edge, robinson.project(-60, 0).second,
                                                 robinson.project(60, 0).second};
    // The coordinates are moved into the domain and are gone afterwards; the probes below project
    // their own points.
    request.projected_domain = corvane_render::ProjectedDomain{std::move(x), std::move(y), extent, robinson};
    ASSERT_TRUE(maybe_apply_native_contour_fill_for_mode_profiled(R::Mlcin, request,
                                                                  DerivedContourFillMode::Configured, 1));
    // The probes lie on the equator, the middle row. In the first case -179.5 and -165 lie west of
    // the first column at -150, so only a strip closed across the cut can cover them.
    for (const double l : c.covered)
      EXPECT_TRUE(covered(request.overlay_polygon_fills, robinson.project(0, l).first, 0.0)) << l;
    for (const double l : c.bare)
      EXPECT_FALSE(covered(request.overlay_polygon_fills, robinson.project(0, l).first, 0.0)) << l;
  }
}

// The strips between a world map's cut and the grid carry the no-data hatch where a value beside the
// cut is missing, as the grid's own cells do: a missing column at 180 degrees left a blank sliver at
// the west limb. Only the strips' cells with a missing corner are hatched, and no other map gets any.
TEST(DerivedRender, WorldMapSeamStripsCarryTheNoDataHatch) {
  corvane_render::ProjectionProjector robinson;
  robinson.kind = corvane_render::ProjectionKind::Robinson;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With the column at 180 missing, the strip from the cut to -150 has a blank corner and is
  // hatched, while 179.5 lies in an ordinary cell between 150 and 180 and is not this function's
  // concern. With the cut between two columns, both halves of the gap are hatched whichever
  // neighbour is missing. A blank column away from the cut, or a grid that does not close, gives
  // no hatch.
  struct Case {
    std::string name;
    double first_lon;
    std::size_t nx;
    double blank_lon;                   // the column without values (rows 1 and 2, 30 N to the equator)
    std::vector<double> hatched, bare;  // longitudes on the equator
  };
  const std::vector<Case> cases = {
      {"the column on the cut", -150, 12, 180, {-179.5, -170}, {179.5, -145, 0}},
      {"the column west of a cut between two", -165, 12, 165, {-179.5, -170, 170, 179.5}, {0}},
      {"the column east of a cut between two", -165, 12, -165, {-179.5, -170, 170, 179.5}, {0}},
      {"a column away from the cut", -150, 12, 0, {}, {-179.5, 179.5}},
      {"nothing missing", -150, 12, nan, {}, {-179.5, 179.5}},
      {"a grid short of the globe", -150, 6, -150, {}, {-179.5, 179.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t ny = 5;
    std::vector<float> lat, lon, values;
    std::vector<double> x, y;
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t i = 0; i < c.nx; ++i) {
        lat.push_back(float(60.0 - 30.0 * double(j)));
        lon.push_back(float(corvane_render::wrap_longitude(c.first_lon + 30.0 * double(i))));
        // The difference is wrapped so that 180 and -180 count as the same column. A blank_lon of
        // NaN makes the comparison false for every point, which is how the case with nothing
        // missing is made.
        const bool blank = (j == 1 || j == 2) && std::fabs(corvane_render::wrap_longitude(lon.back() - c.blank_lon)) < 1;
        values.push_back(blank ? std::numeric_limits<float>::quiet_NaN() : -10.0f);
        const auto [px, py] = robinson.project(lat.back(), lon.back());
        x.push_back(px);
        y.push_back(py);
      }
    const double edge = robinson.project(0, 180).first;
    const auto field = *corvane_render::Field2D::make("mlcin", "J/kg", *corvane_render::LatLonGrid::make(c.nx, ny, lat, lon),
                                                      values);
    const corvane_render::ProjectedExtent extent{-edge, edge, robinson.project(-60, 0).second,
                                                 robinson.project(60, 0).second};
    const corvane_render::ProjectedDomain domain{std::move(x), std::move(y), extent, robinson};
    const auto holes = corvane_render::contour_fill::seam_no_data_fills(field, domain);
    for (const auto& h : holes) {
      EXPECT_EQ(h.role, corvane_render::PolygonFillRole::NoData);
      EXPECT_EQ(h.color, corvane_render::kNoDataGround);
    }
    // The rows at 30 S and 60 S have all their values, so a probe between them tells whether
    // hatching is decided cell by cell or for the whole strip.
    const double y45 = robinson.project(-45, 0).second;
    for (const double l : c.hatched) {
      EXPECT_TRUE(covered(holes, robinson.project(0, l).first, 0.0)) << l;
      // Cells with every value present stay bare: 45 S lies between two whole rows.
      EXPECT_FALSE(covered(holes, robinson.project(-45, l).first, y45)) << l;
    }
    for (const double l : c.bare) EXPECT_FALSE(covered(holes, robinson.project(0, l).first, 0.0)) << l;
  }
}

TEST(DerivedRender, NonFiniteValuesBuildAndFill) {
  auto fields = all_fields();
  (*fields.sbcape_jkg)[5] = std::numeric_limits<double>::quiet_NaN();
  (*fields.sbcape_jkg)[6] = std::numeric_limits<double>::infinity();
  (*fields.sbcape_jkg)[7] = -std::numeric_limits<double>::infinity();
  // The contour fill leaves the cells around non-finite nodes out; the raster fill leaves them unpainted.
  const auto filled = build(R::Sbcape, fields, DerivedContourFillMode::Configured);
  // The bad values sit next to each other in the top row, so the rest of the field must still give
  // polygons, and the request in mode Off must build as well.
  ASSERT_TRUE(filled) << filled.error().text;
  EXPECT_FALSE(filled->request.overlay_polygon_fills.empty());
  EXPECT_TRUE(build(R::Sbcape, fields, DerivedContourFillMode::Off));
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST(DerivedRenderParallelism, ThreadCounts) {
  using Env = std::map<std::string, std::string>;
  // Builds the settings from a map instead of the process environment, so the cases do not affect
  // each other. The lookup keeps its own copy of the map, and a name that is not in it counts as
  // unset.
  const auto settings = [](const Env& env, std::size_t processors) {
    const corvane_core::SettingLookup lookup = [env](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return derived_render_settings(LaneSettings::from(lookup), corvane_render::RenderSettings::from(lookup),
                                   processors);
  };
  // Unset on 8 processors gives 4 threads, cut to 3 for 3 jobs and to 0 for none. "+6" and "6" are
  // read as numbers, the latter cut to its 4 jobs. Zero, a negative number, a leading blank,
  // trailing letters, a lone sign and a number past 64 bits fall back to the default. With 0
  // processors the answer is 1, whether 6 is asked for or there are no jobs.
  struct Case {
    std::optional<std::string> value;
    std::size_t processors, jobs, want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 8, 10, 4}, {std::nullopt, 8, 3, 3}, {std::nullopt, 8, 1, 1}, {std::nullopt, 8, 0, 0},
      {"+6", 8, 10, 6},         {"6", 8, 4, 4},          {"0", 8, 10, 4},         {"-2", 8, 10, 4},
      {" 4", 8, 10, 4},         {"4x", 8, 10, 4},        {"18446744073709551616", 8, 10, 4},
      {"", 8, 10, 4},           {"+", 8, 10, 4},         {std::nullopt, 1, 10, 1}, {"6", 0, 10, 1},
      {std::nullopt, 0, 0, 1},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.value) env["CORVANE_RENDER_THREADS"] = *c.value;
    EXPECT_EQ(png_render_parallelism(c.jobs, settings(env, c.processors)), c.want)
        << c.value.value_or("unset") << " P=" << c.processors << " jobs=" << c.jobs;
  }
  // The largest 64-bit number is still taken as it stands; one more does not fit and falls back to
  // 1.5 million, as do 0, a minus sign, a leading blank and "5e5".
  struct Limit {
    std::optional<std::string> value;
    std::uint64_t want;
  };
  for (const auto& c : std::vector<Limit>{{std::nullopt, 1'500'000},
                                          {"2000000", 2'000'000},
                                          {"+500", 500},
                                          {"0", 1'500'000},
                                          {" 500", 1'500'000},
                                          {"-1", 1'500'000},
                                          {"5e5", 1'500'000},
                                          {"18446744073709551616", 1'500'000},
                                          {"18446744073709551615", 18446744073709551615ULL}}) {
    Env env;
    if (c.value) env["CORVANE_MAX_HEAVY_CELLS"] = *c.value;
    EXPECT_EQ(settings(env, 8).max_heavy_cells, c.want) << c.value.value_or("unset");
  }
}

DerivedRenderedRecipe fake_record(std::size_t i) {
  DerivedRenderedRecipe r;
  r.recipe_slug = "r" + std::to_string(i);
  return r;
}

// The stage's words for a failed batch, in sequence and on render threads; the pool itself is
// tested in test_render_pool.cpp.
TEST(DerivedRenderParallelism, FailureTextsOfTheStage) {
  using Render = std::expected<DerivedRenderedRecipe, DerivedRenderError>;
  // Throws at its second call, as std::thread does when the system has no thread to give, so one
  // thread has started before the refusal. The counter sits behind a shared_ptr so that copies of
  // the lambda count together.
  const auto refuse_second = [starts = std::make_shared<std::size_t>(0)] {
    if (++*starts == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const RenderOne fine = [](std::size_t i) -> Render { return fake_record(i); };
  const RenderOne failing = [](std::size_t i) -> Render {
    if (i == 2) return std::unexpected(DerivedRenderError{"recipe 3 failed"});
    return fake_record(i);
  };
  const RenderOne throwing = [](std::size_t i) -> Render {
    if (i == 1) throw std::runtime_error("boom");
    return fake_record(i);
  };
  // One thread works in sequence, two use the pool, and the outcome must be the same: records in
  // index order whichever finishes first, the recipe's own error text unchanged, and an exception
  // turned into an error with its message.
  for (const std::size_t threads : {1U, 2U}) {
    const auto drawn = run_render_stage(5, threads, fine);
    ASSERT_TRUE(drawn) << drawn.error().text;
    ASSERT_EQ(drawn->size(), 5U);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*drawn)[i].recipe_slug, "r" + std::to_string(i));
    EXPECT_EQ(run_render_stage(5, threads, failing).error().text, "recipe 3 failed");
    EXPECT_EQ(run_render_stage(3, threads, throwing).error().text, "render worker panicked: boom");
  }
  const auto refused = run_render_stage(6, 3, fine, refuse_second);
  ASSERT_FALSE(refused);
  // Only the start of the text is compared, because the system's own words for the failure follow
  // it and differ between platforms.
  EXPECT_THAT(refused.error().text, ::testing::StartsWith("failed to spawn render thread: "));
}

// ---------------------------------------------------------------------------------------------
// Whole recipes written to disk

std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest is taken from the bytes read back from disk, so it tests the recorded identity
  // against the file itself. SHA-256 gives 32 bytes, thus 64 hex digits.
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::pair<std::uint32_t, std::uint32_t> png_size(const std::filesystem::path& path) {
  // libpng wants the structure zeroed and the version set before the first call. Beginning the
  // read is enough for the size, no pixels are decoded, and png_image_free gives up the reader
  // state. An unreadable file gives 0 x 0, which no expected size matches.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {0, 0};
  const std::pair<std::uint32_t, std::uint32_t> size{image.width, image.height};
  png_image_free(&image);
  return size;
}

// Holds a ready job whose request, grid, map and fields are members of the fixture. The job only
// points to them, so a test can change request_ or fields_ after SetUp and the next render sees
// it. Only the recipes are left for the test to fill in.
class DerivedRenderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's directory.
    // What an earlier run with the same name left behind is removed first, since one test expects
    // the directory to be empty.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("corvane_derived_render_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    request_.date_yyyymmdd = "20240501";
    request_.forecast_hour = 12;
    request_.domain = DomainSpec{"alaska", -110, -90.5, 30.5, 45};
    request_.out_dir = dir_;
    request_.output_width = 640;
    request_.output_height = 480;
    // Mode 2 is Off, so the files are drawn from the raster unless a test sets another mode.
    request_.native_contour_fill_mode = 2;
    job_.request = &request_;
    job_.grid = &grid_;
    job_.map = &map_;
    job_.fields = &fields_;
    job_.run = DerivedRunIdentity{"20240501", 6, 12, corvane_core::SourceId::Nomads, corvane_core::ModelId::HrrrAk};
    job_.input_fetch_keys = {"k1", "k2"};
    job_.settings.available_processors = 8;
    job_.settings.render_threads = 3;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  DerivedBatchRequest request_;
  corvane_render::LatLonGrid grid_ = small_grid();
  // Built from grid_, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  corvane_render::ProjectedMap map_ = small_map(grid_);
  DerivedComputedFields fields_ = all_fields();
  DerivedRenderJob job_;
};

TEST_F(DerivedRenderFiles, RecipesWrittenWithIdentityInRequestOrder) {
  // Four recipes on three render threads: one has to wait, and they may finish in another order,
  // yet the records must come back in the order asked for.
  job_.recipes = {R::Mlcape, R::Srh01km, R::ThetaE2m10mWinds, R::Dcape};
  const auto result = render_derived_recipes(job_);
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_EQ(result->size(), 4U);
  for (std::size_t i = 0; i < job_.recipes.size(); ++i) {
    const auto& r = (*result)[i];
    EXPECT_EQ(r.recipe_slug, slug(job_.recipes[i]));
    EXPECT_EQ(r.output_path.filename().string(),
              fmt::format("corvane_hrrr_ak_20240501_6z_f012_alaska_{}.png", slug(job_.recipes[i])));
    ASSERT_TRUE(r.content_identity);
    EXPECT_EQ(r.content_identity->sha256, sha256_of_file(r.output_path));
    EXPECT_EQ(r.content_identity->bytes_len, std::filesystem::file_size(r.output_path));
    EXPECT_EQ(png_size(r.output_path), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
    EXPECT_EQ(r.input_fetch_keys, job_.input_fetch_keys);
    EXPECT_EQ(r.source_route, DerivedSourceRoute::CanonicalDerived);
    EXPECT_EQ(r.timing.render_ms, r.timing.total_ms);
  }
  // The record carries the map title, made from the catalogue title.
  EXPECT_EQ((*result)[2].title, derived_recipe_info(R::ThetaE2m10mWinds).title);
}

TEST_F(DerivedRenderFiles, NonFiniteFieldsDrawWithEveryFill) {
  // Every seventh value becomes NaN, and the two infinities go to indices 3 and 4, which the steps
  // of 7 do not touch, so each kind of bad value is there. Three recipes are then drawn in modes
  // 0, 2 and 3.
  for (auto* grid : {&fields_.sbcape_jkg, &fields_.srh_01km_m2s2, &fields_.lapse_rate_700_500_cpkm}) {
    for (std::size_t i = 0; i < (*grid)->size(); i += 7) (**grid)[i] = std::numeric_limits<double>::quiet_NaN();
    (**grid)[3] = std::numeric_limits<double>::infinity();
    (**grid)[4] = -std::numeric_limits<double>::infinity();
  }
  job_.recipes = {R::Sbcape, R::Srh01km, R::LapseRate700500};
  for (const std::uint8_t mode : {0, 2, 3}) {
    request_.native_contour_fill_mode = mode;
    const auto result = render_derived_recipes(job_);
    ASSERT_TRUE(result) << static_cast<int>(mode) << ": " << result.error().text;
    EXPECT_EQ(result->size(), 3U);
  }
}

TEST_F(DerivedRenderFiles, UnsafeDomainSlugRefusedBeforeAnyFile) {
  job_.recipes = {R::Mlcape};
  // The slug becomes part of the file name, so separators of either kind, the dot names, an empty
  // name and an embedded NUL are refused. The last string is given its length because a plain
  // literal would end at the NUL and read as "a".
  for (const std::string& bad : std::vector<std::string>{"../up", "a/b", "a\\b", ".", "..", "", std::string("a\0b", 3)}) {
    request_.domain.slug = bad;
    const auto result = render_derived_recipes(job_);
    ASSERT_FALSE(result) << bad;
    EXPECT_THAT(result.error().text, ::testing::HasSubstr("unsafe domain slug"));
  }
  // Looked at after all the slugs, so a file written by any one of the refused jobs would show
  // here.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(DerivedRenderFiles, FailingRecipeFailsTheStageAndWrittenFilesStay) {
  fields_.srh_01km_m2s2.reset();
  job_.recipes = {R::Mlcape, R::Srh01km};
  // One thread draws the recipes in order, so the first file is certain to be written before the
  // second recipe fails. With more threads the check for that file would depend on timing.
  job_.settings.render_threads = 1;
  const auto result = render_derived_recipes(job_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "derived field 'srh_01km_m2s2' was not computed for requested recipe 'srh_0_1km'");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "corvane_hrrr_ak_20240501_6z_f012_alaska_mlcape.png"));
}

}  // namespace
}  // namespace corvane_products::derived
