// Operational colour scales and contour levels of the plot recipes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/recipe.hpp"
#include "products/derived/derived_scales.hpp"
#include "products/direct/plot_design.hpp"
#include "products/windowed/windowed_compute.hpp"
#include "render/colormaps.hpp"
#include "render/no_data.hpp"

namespace corvane_products {
namespace {

using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using corvane_core::VerticalSelector;
using corvane_models::RenderStyle;
using corvane_render::DiscreteColorScale;
using corvane_render::ExtendMode;
namespace pd = plot_design;

// The third member of the selector stays value-initialised, so the case tables vary just the field
// and the vertical.
FieldSelector sel(CanonicalField f, VerticalSelector v) {
  return FieldSelector{f, v, {}};
}
// Asks for the scale by slug, style and selector and hands back a copy of its discrete form.
// ASSERT macros need a void function, so a scale that is not discrete is recorded with EXPECT and
// answered with an empty scale; the caller's ASSERT on the level count then stops before `front()`
// and `back()` touch an empty vector.
DiscreteColorScale fill(std::string_view slug, RenderStyle style, FieldSelector s) {
  const auto scale = pd::operational_fill_scale(slug, style, s);
  EXPECT_NE(scale.discrete(), nullptr);
  return scale.discrete() ? *scale.discrete() : DiscreteColorScale{};
}
// Strict order: two equal neighbours fail as well as a descent, and `i` in the message is the
// index of the upper one. An empty or one-level list passes. The ASSERT leaves this helper alone,
// so the calling test goes on to its next case.
void expect_ascending(const std::vector<double>& levels) {
  for (std::size_t i = 1; i < levels.size(); ++i) ASSERT_LT(levels[i - 1], levels[i]) << i;
}

// Pins where a range ends: a stop that the steps hit exactly is part of the result, and one that
// they miss is not.
TEST(PlotDesign, RangeStep) {
  struct Case {
    double start, stop, step;
    std::size_t count;
    double last;
  };
  // 0 to 10.5 by 0.5 is 21 steps and so 22 values with 10.5 among them. 960 to 1045 by 2 stops at
  // 1044, since 42 steps give 84 and one more would pass the stop. The stop of 60.1 shows a bound
  // set a little above the last wanted value, which gives 60 and 101 values.
  for (const Case& c :
       {Case{0, 10.5, 0.5, 22, 10.5}, Case{960, 1045, 2, 43, 1044}, Case{10, 71, 1, 62, 71},
        Case{-40, 60.1, 1, 101, 60}, Case{170, 321, 2, 76, 320}, Case{-50, 50.5, 0.5, 202, 50.5}}) {
    const auto r = pd::range_step(c.start, c.stop, c.step);
    // Fatal, because `back()` and `front()` below need at least one value.
    ASSERT_EQ(r.size(), c.count) << c.start;
    // The last value gets a tolerance for rounding in fractional steps, whereas the first must be
    // the start itself, bit for bit.
    EXPECT_NEAR(r.back(), c.last, 1e-9);
    EXPECT_EQ(r.front(), c.start);
  }
  // A start beyond the stop gives nothing at all, unlike the steps below that cannot advance,
  // which still give the start.
  EXPECT_TRUE(pd::range_step(5, 1, 1).empty());
  // A step that cannot advance gives the start alone instead of looping.
  EXPECT_EQ(pd::range_step(1, 5, 0).size(), 1u);
  // NaN compares false with any number, so a check written just for a zero step would not cover
  // it.
  EXPECT_EQ(pd::range_step(1, 5, std::numeric_limits<double>::quiet_NaN()).size(), 1u);
}

// Each row gives the three inputs that choose a fill scale and the outline of the scale expected:
// edge count, end values, mask, extension and, for most rows, the number of colours. The exact
// checks after the loop cover the helicity joint and two recipes taken from the catalogue.
TEST(PlotDesign, FillScalesByRecipeFieldAndLevel) {
  const auto iso = VerticalSelector::isobaric_hpa;
  const auto agl = VerticalSelector::height_above_ground_meters;
  struct Case {
    const char* what;
    // Rows with "x" leave the choice to style and selector; the named slugs are there for rules
    // that look at the slug.
    std::string_view slug;
    RenderStyle style;
    FieldSelector selector;
    // Counts the edges, not the intervals. The number of colours need not be one less: the 2 m
    // temperature has 181 edges and 180 colours, but the 10 m wind has 11 edges and 90 colours.
    std::size_t levels;
    double first, last;
    // No value means that nothing is masked, which differs from a mask at 0 as in the "uh" row.
    std::optional<double> mask;
    ExtendMode extend;
    std::size_t colors;  // 0: not checked
  };
  // Several rows differ from a neighbour in one respect, and that is what they test. The two mslp
  // slugs share the levels 10 to 60 with "wind 10 m" and are told apart by 60 colours against 90.
  // The smoke rows carry a temperature and a CAPE style, yet the smoke field wins. "wind 250" and
  // "isotach 250" have the same levels but differ in extension and colours, and "isotach 400"
  // shows what a level without its own entry gets: 10 to 71 in 62 levels.
  const Case cases[] = {
      {"mslp slug rule", "mslp_10m_winds", RenderStyle::WeatherWinds,
       sel(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level()), 11, 10, 60, 10,
       ExtendMode::Max, 60},
      {"gefs mslp", "gefs_avg_mslp_10m_winds", RenderStyle::WeatherPressure,
       sel(CanonicalField::WindSpeed, agl(10)), 11, 10, 60, 10, ExtendMode::Max, 60},
      {"smoke near surface", "smoke_pm25_native", RenderStyle::WeatherTemperature,
       sel(CanonicalField::SmokeMassDensity, agl(8)), 10, 0, 500, 1.0, ExtendMode::Max, 10},
      {"column smoke", "x", RenderStyle::WeatherCape,
       sel(CanonicalField::ColumnIntegratedSmoke, VerticalSelector::entire_atmosphere()), 10, 0, 320, 0.5,
       ExtendMode::Max, 10},
      {"reflectivity", "x", RenderStyle::WeatherReflectivity,
       sel(CanonicalField::CompositeReflectivity, VerticalSelector::entire_atmosphere()), 13, 10, 70, 10,
       ExtendMode::Max, 12},
      {"uh", "x", RenderStyle::WeatherUh,
       sel(CanonicalField::UpdraftHelicity, VerticalSelector::height_above_ground_layer_meters(2000, 5000)),
       61, 0, 400, 0, ExtendMode::Both, 0},
      {"t2m", "x", RenderStyle::WeatherTemperature, sel(CanonicalField::Temperature, agl(2)), 181, -60, 120,
       std::nullopt, ExtendMode::Both, 180},
      {"t250", "x", RenderStyle::WeatherTemperature, sel(CanonicalField::Temperature, iso(250)), 42, -70, -29,
       std::nullopt, ExtendMode::Both, 41},
      {"t500", "x", RenderStyle::WeatherTemperature, sel(CanonicalField::Temperature, iso(500)), 57, -50, 6,
       std::nullopt, ExtendMode::Both, 56},
      {"t700", "x", RenderStyle::WeatherTemperature, sel(CanonicalField::Temperature, iso(700)), 67, -40, 26,
       std::nullopt, ExtendMode::Both, 66},
      {"t850", "x", RenderStyle::WeatherTemperature, sel(CanonicalField::Temperature, iso(850)), 17, -40, 40,
       std::nullopt, ExtendMode::Both, 16},
      {"t925", "x", RenderStyle::WeatherTemperature, sel(CanonicalField::Temperature, iso(925)), 202, -50,
       50.5, std::nullopt, ExtendMode::Both, 201},
      {"td2m", "x", RenderStyle::WeatherDewpoint, sel(CanonicalField::Dewpoint, agl(2)), 121, -40, 80,
       std::nullopt, ExtendMode::Both, 140},
      {"td850", "x", RenderStyle::WeatherDewpoint, sel(CanonicalField::Dewpoint, iso(850)), 15, -40, 30,
       std::nullopt, ExtendMode::Both, 70},
      {"td other", "x", RenderStyle::WeatherDewpoint, sel(CanonicalField::Dewpoint, agl(10)), 25, -40, 80,
       std::nullopt, ExtendMode::Both, 140},
      {"rh", "x", RenderStyle::WeatherRh, sel(CanonicalField::RelativeHumidity, agl(2)), 102, 0, 101,
       std::nullopt, ExtendMode::Both, 0},
      {"wind 10 m", "x", RenderStyle::WeatherWinds, sel(CanonicalField::WindSpeed, agl(10)), 11, 10, 60, 10,
       ExtendMode::Max, 90},
      {"wind 80 m", "x", RenderStyle::WeatherWinds, sel(CanonicalField::WindSpeed, agl(80)), 15, 10, 80, 10,
       ExtendMode::Max, 90},
      {"wind 250", "x", RenderStyle::WeatherWinds, sel(CanonicalField::WindSpeed, iso(250)), 25, 50, 170, 50,
       ExtendMode::Max, 90},
      {"wind 500", "x", RenderStyle::WeatherWindGust, sel(CanonicalField::WindGust, iso(500)), 25, 20, 140,
       20, ExtendMode::Max, 90},
      {"wind 925", "x", RenderStyle::WeatherWinds, sel(CanonicalField::WindSpeed, iso(925)), 13, 20, 80, 20,
       ExtendMode::Max, 90},
      {"isotach 250", "x", RenderStyle::WeatherHeight, sel(CanonicalField::WindSpeed, iso(250)), 25, 50, 170,
       50, ExtendMode::Both, 120},
      {"isotach 300", "x", RenderStyle::WeatherHeight, sel(CanonicalField::WindSpeed, iso(300)), 29, 20, 160,
       20, ExtendMode::Both, 100},
      {"isotach 500", "x", RenderStyle::WeatherHeight, sel(CanonicalField::WindSpeed, iso(500)), 25, 20, 140,
       20, ExtendMode::Both, 100},
      {"isotach 850", "x", RenderStyle::WeatherHeight, sel(CanonicalField::WindSpeed, iso(850)), 13, 20, 80,
       20, ExtendMode::Both, 70},
      {"isotach 400", "x", RenderStyle::WeatherHeight, sel(CanonicalField::WindSpeed, iso(400)), 62, 10, 71,
       10, ExtendMode::Both, 60},
      {"pressure", "x", RenderStyle::WeatherPressure,
       sel(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level()), 43, 960, 1044,
       std::nullopt, ExtendMode::Both, 0},
      {"cloud", "x", RenderStyle::WeatherCloudCover,
       sel(CanonicalField::TotalCloudCover, VerticalSelector::entire_atmosphere()), 10, 10, 100, std::nullopt,
       ExtendMode::Both, 9},
      {"pwat", "x", RenderStyle::WeatherPrecipitableWater,
       sel(CanonicalField::PrecipitableWater, VerticalSelector::entire_atmosphere()), 12, 0.25, 3.0,
       std::nullopt, ExtendMode::Both, 11},
      {"qpf", "x", RenderStyle::WeatherQpf,
       sel(CanonicalField::TotalPrecipitation, VerticalSelector::surface()), 26, 0.01, 15, 0.01,
       ExtendMode::Max, 0},
      {"categorical", "x", RenderStyle::WeatherCategorical,
       sel(CanonicalField::CategoricalRain, VerticalSelector::surface()), 3, 0, 1, 0.5, ExtendMode::Neither,
       2},
      {"visibility", "x", RenderStyle::WeatherVisibility,
       sel(CanonicalField::Visibility, VerticalSelector::surface()), 22, 0, 10.5, std::nullopt,
       ExtendMode::Both, 0},
      {"satellite", "x", RenderStyle::WeatherSatellite,
       sel(CanonicalField::SimulatedInfraredBrightnessTemperature, VerticalSelector::nominal_top()), 76, 170,
       320, std::nullopt, ExtendMode::Both, 0},
      {"lightning", "x", RenderStyle::WeatherLightning,
       sel(CanonicalField::LightningFlashDensity, VerticalSelector::entire_atmosphere()), 42, 0, 20.5, 0.5,
       ExtendMode::Max, 0},
      {"vorticity", "x", RenderStyle::WeatherVorticity, sel(CanonicalField::AbsoluteVorticity, iso(500)), 101,
       -40, 60, std::nullopt, ExtendMode::Both, 0},
      {"cape-type", "x", RenderStyle::WeatherStp, sel(CanonicalField::Temperature, agl(2)), 56, -50, 5,
       std::nullopt, ExtendMode::Both, 0},
  };
  for (const Case& c : cases) {
    const auto s = fill(c.slug, c.style, c.selector);
    // Fatal, since a wrong count would make the end values below meaningless or, for an empty
    // scale, undefined to read.
    ASSERT_EQ(s.levels.size(), c.levels) << c.what;
    EXPECT_NEAR(s.levels.front(), c.first, 1e-9) << c.what;
    EXPECT_NEAR(s.levels.back(), c.last, 1e-9) << c.what;
    // Compared exactly and as optionals, so a missing mask does not equal 0, and the 0.01 of "qpf"
    // must be that very double.
    EXPECT_EQ(s.mask_below, c.mask) << c.what;
    EXPECT_EQ(s.extend, c.extend) << c.what;
    // Rows with 0 leave the count open; the check for a non-empty list below still holds for them.
    if (c.colors != 0) {
      EXPECT_EQ(s.colors.size(), c.colors) << c.what;
    }
    EXPECT_FALSE(s.colors.empty()) << c.what;
    // Count and end values alone would miss an inner level that is repeated or out of place.
    expect_ascending(s.levels);
  }
  // uh: 195, 200, 210 with no repeated 200.
  const auto uh =
      fill("x", RenderStyle::WeatherUh, sel(CanonicalField::UpdraftHelicity, VerticalSelector::surface()));
  // In steps of 5 from 0, index 39 is 195 and index 40 is 200. Steps of 10 then reach 400 twenty
  // places later at index 60, which makes the 61 levels of the table. The selector here has a
  // surface vertical instead of the 2 to 5 km layer and must give the same levels.
  EXPECT_EQ(uh.levels[39], 195);
  EXPECT_EQ(uh.levels[40], 200);
  EXPECT_EQ(uh.levels[41], 210);
  // The whole palette is handed over as it stands, not cut down to the number of intervals.
  EXPECT_EQ(uh.colors, corvane_render::weather_palette(corvane_render::WeatherPalette::Uh));
  // The catalogue recipe decides by its own slug and style.
  const auto* smoke = corvane_models::plot_recipe("smoke_pm25_native");
  // Fatal, because the recipe is dereferenced from here on.
  ASSERT_NE(smoke, nullptr);
  // Ties the table to the catalogue: the smoke row above uses this same slug and style, so it
  // would stop standing for the real recipe if the style changed.
  EXPECT_EQ(smoke->style, RenderStyle::WeatherTemperature);
  // Both `fill` and its selector are optional for a recipe in general, and this one must have
  // them, as they are dereferenced here.
  const auto smoke_scale = pd::operational_fill_scale_for_recipe(*smoke, *smoke->fill->selector);
  EXPECT_EQ(smoke_scale.discrete()->mask_below, 1.0);
  EXPECT_EQ(smoke_scale.discrete()->colors, pd::smoke_scale_colors());
  EXPECT_EQ(pd::smoke_scale_colors().front(), (corvane_render::Rgba{0xe6, 0xf3, 0xff, 255}));
  const auto* mslp = corvane_models::plot_recipe("mslp_10m_winds");
  ASSERT_NE(mslp, nullptr);
  EXPECT_EQ(mslp->style, RenderStyle::WeatherWinds);
  // The colour count is the telling check: the same winds style without the slug rule gives 90
  // colours at 10 m.
  EXPECT_EQ(pd::operational_fill_scale_for_recipe(*mslp, *mslp->fill->selector).discrete()->colors.size(),
            60u);
}

// Checks the three things a contour layer derives from its selector: the factor applied to the
// values, the levels, and the line style.
TEST(PlotDesign, ContourLayers) {
  const auto iso = VerticalSelector::isobaric_hpa;
  // The first value tells which factor was used: 1013.25 for pressure (0.01), 10132.5 for heights
  // (0.1), unchanged otherwise. It need not be a likely height. The NaN stands for a gap in the
  // field and must come out as NaN.
  const std::vector<float> raw{101325.0f, 55800.0f, std::numeric_limits<float>::quiet_NaN()};
  struct Case {
    const char* what;
    FieldSelector selector;
    // Written as a product of floats because it is compared exactly; a product worked out in
    // double could round to another float.
    float first_value;
    std::size_t levels;
    double first, last;
    std::uint8_t alpha;
    bool labels, extrema;
    // Without a value there are no thicker lines, and the width of such lines must then be absent
    // too.
    std::optional<std::size_t> major;
  };
  // Pressure is chosen by field alone, so a 500 hPa vertical changes nothing. Heights have levels
  // for each surface, for example 450 to 648 by 6 at 500 hPa, which is 34 lines. At 925 hPa the
  // values are still scaled by 0.1, but levels and opacity are those of "other". The 2 to 5 km
  // helicity gets a single line at 75 without labels, while 0 to 3 km falls back to the general
  // levels.
  const Case cases[] = {
      {"mslp", sel(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level()),
       101325.0f * 0.01f, 43, 960, 1044, 255, true, true, 2},
      {"mslp any vertical", sel(CanonicalField::PressureReducedToMeanSeaLevel, iso(500)), 101325.0f * 0.01f,
       43, 960, 1044, 255, true, true, 2},
      {"z200", sel(CanonicalField::GeopotentialHeight, iso(200)), 101325.0f * 0.1f, 51, 1020, 1320, 220, true,
       false, 2},
      {"z250", sel(CanonicalField::GeopotentialHeight, iso(250)), 101325.0f * 0.1f, 51, 900, 1200, 220, true,
       false, 2},
      {"z300", sel(CanonicalField::GeopotentialHeight, iso(300)), 101325.0f * 0.1f, 67, 700, 1096, 220, true,
       false, 2},
      {"z500", sel(CanonicalField::GeopotentialHeight, iso(500)), 101325.0f * 0.1f, 34, 450, 648, 220, true,
       false, 2},
      {"z700", sel(CanonicalField::GeopotentialHeight, iso(700)), 101325.0f * 0.1f, 51, 100, 400, 220, true,
       false, 2},
      {"z850", sel(CanonicalField::GeopotentialHeight, iso(850)), 101325.0f * 0.1f, 34, 0, 198, 220, true,
       false, 2},
      {"z925", sel(CanonicalField::GeopotentialHeight, iso(925)), 101325.0f * 0.1f, 21, 0, 200, 255, true,
       false, 2},
      {"uh 2-5 km",
       sel(CanonicalField::UpdraftHelicity, VerticalSelector::height_above_ground_layer_meters(2000, 5000)),
       101325.0f, 1, 75, 75, 255, false, false, std::nullopt},
      {"uh 0-3 km",
       sel(CanonicalField::UpdraftHelicity, VerticalSelector::height_above_ground_layer_meters(0, 3000)),
       101325.0f, 21, 0, 200, 255, true, false, 2},
      {"other", sel(CanonicalField::Temperature, iso(500)), 101325.0f, 21, 0, 200, 255, true, false, 2},
  };
  for (const Case& c : cases) {
    const auto layer = pd::operational_contour_layer_for_values(c.selector, raw);
    // Fatal, because indices 0 and 2 are read next.
    ASSERT_EQ(layer.values.size(), 3u) << c.what;
    EXPECT_EQ(layer.values[0], c.first_value) << c.what;
    EXPECT_TRUE(std::isnan(layer.values[2])) << c.what;
    ASSERT_EQ(layer.levels.size(), c.levels) << c.what;
    EXPECT_DOUBLE_EQ(layer.levels.front(), c.first) << c.what;
    EXPECT_DOUBLE_EQ(layer.levels.back(), c.last) << c.what;
    // The lines are black in each case and differ just in opacity.
    EXPECT_EQ(layer.style.color, (corvane_render::Rgba{0, 0, 0, c.alpha})) << c.what;
    EXPECT_EQ(layer.style.labels, c.labels) << c.what;
    EXPECT_EQ(layer.style.show_extrema, c.extrema) << c.what;
    EXPECT_EQ(layer.style.major_every, c.major) << c.what;
    // The width for major lines appears together with `major_every`; one set without the other
    // fails here.
    EXPECT_EQ(layer.style.major_width, c.major ? std::optional<std::uint32_t>(2) : std::nullopt) << c.what;
    EXPECT_EQ(layer.style.width, 1u);
    EXPECT_EQ(layer.style.pattern, corvane_render::ContourPattern::Solid);
  }
  EXPECT_EQ(raw[0], 101325.0f);  // input untouched
  const auto empty = pd::operational_contour_layer_for_values(
      sel(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level()), {});
  EXPECT_TRUE(empty.values.empty());
  // The levels come from the selector and not from the data, so an empty field still gets its 43
  // lines.
  EXPECT_EQ(empty.levels.size(), 43u);
}

// The no-data hatch is unlike every scale a map of the lanes is filled with: each of its two colours
// lies more than 40 (red + green + blue) from every colour of the scale and every blend a smooth bar
// draws between neighbouring ones. (The palettes and presets themselves: test_palettes.cpp.)
TEST(PlotDesign, NoDataHatchIsFarFromEveryLaneScale) {
  using corvane_render::Rgba;
  // The name travels with the colours so that a failure says which scale came too close to the
  // hatch.
  std::vector<std::pair<std::string, std::vector<Rgba>>> scales;
  for (const auto& recipe : corvane_models::plot_recipe_table()) {
    // Recipes without a fill or without a selector have no scale to compare, and the next
    // statement dereferences both.
    if (recipe.fill == nullptr || !recipe.fill->selector) continue;
    scales.push_back({std::string(recipe.slug),
                      pd::operational_fill_scale_for_recipe(recipe, *recipe.fill->selector).resolved_discrete().colors});
  }
  for (const auto product : windowed::all_windowed_products())
    scales.push_back({"windowed " + std::string(windowed::slug(product)),
                      windowed::windowed_color_scale(product).resolved_discrete().colors});
  scales.push_back({"dcape", derived::dcape_scale().colors});
  scales.push_back({"vpd", derived::vpd_scale().colors});
  scales.push_back({"dewpoint depression", derived::dewpoint_depression_scale().colors});
  scales.push_back({"fire weather", derived::fire_weather_composite_scale().colors});
  scales.push_back({"surface temperature", derived::surface_temperature_scale_c().resolved_discrete().colors});
  scales.push_back({"cloud cover", pd::cloud_cover_scale().colors});
  scales.push_back({"smoke", pd::smoke_scale_colors()});
  scales.push_back({"qpf", qpf::qpf_inches_scale().colors});
  // Sum of the channel differences, with the blended colour kept in double so that it is not
  // rounded before the comparison. Opacity is left out.
  const auto distance = [](Rgba h, double r, double g, double b) {
    return std::fabs(h.r - r) + std::fabs(h.g - g) + std::fabs(h.b - b);
  };
  // Guards against a vacuous pass: with empty tables the loop below would have little or nothing
  // to check.
  ASSERT_GT(scales.size(), 100u);
  for (const auto& [name, colors] : scales) {
    // A scale whose colours are all transparent keeps infinity and passes.
    double nearest = INFINITY;
    for (std::size_t k = 0; k < colors.size(); ++k) {
      // The last colour is paired with itself, which keeps the index in range and still checks
      // that colour.
      const Rgba a = colors[k], b = colors[std::min(k + 1, colors.size() - 1)];
      if (a.a == 0) continue;  // a transparent class shows the map beneath, not a colour of its own
      // Both ends are included, giving 17 samples for a pair. For a channel going from 0 to 160
      // they lie 10 apart.
      for (int step = 0; step <= 16; ++step) {
        const double t = step / 16.0;
        for (const Rgba h : {corvane_render::kNoDataGround, corvane_render::kNoDataLine})
          nearest = std::min(nearest, distance(h, a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t));
      }
    }
    EXPECT_GT(nearest, 40.0) << name;
  }
}

}  // namespace
}  // namespace corvane_products
