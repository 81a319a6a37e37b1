/*
 * Chooses colour levels for filled fields and line levels for contours. The fill function checks
 * special slugs, then the smoke fields, and then switches on the render style, where temperature,
 * dewpoint, wind and height also depend on the vertical level. The contour function copies the
 * field values, rescales pressure and height, and sets levels in the rescaled unit. range_step
 * supplies evenly spaced levels to both sides. Each scale is built anew per call, and no state is
 * kept.
 */
#include "products/direct/plot_design.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "render/colormaps.hpp"

namespace corvane_products {

namespace {

using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using corvane_core::VerticalSelector;
using corvane_models::RenderStyle;
using corvane_render::ColorScale;
using corvane_render::DiscreteColorScale;
using corvane_render::ExtendMode;
using corvane_render::Rgba;
using corvane_render::WeatherPalette;

std::vector<Rgba> hex_colors(std::initializer_list<std::string_view> hex) {
  std::vector<Rgba> out;
  out.reserve(hex.size());
  for (const auto h : hex) out.push_back(Rgba::from_hex(h));
  return out;
}

// Callers pass the levels first, while the struct starts with the mask; the reordering happens
// only here.
DiscreteColorScale scale(std::vector<double> levels, std::vector<Rgba> colors, std::optional<double> mask,
                         ExtendMode extend) {
  return DiscreteColorScale{mask, std::move(levels), std::move(colors), extend};
}

// The kind is compared as well as the number, since the same value could be metres on one selector
// and hPa on another.
bool at_height(const VerticalSelector& v, std::uint16_t metres) {
  return v.kind == VerticalSelector::Kind::HeightAboveGroundMeters && v.value == metres;
}
bool isobaric(const VerticalSelector& v, std::initializer_list<std::uint16_t> hpa) {
  if (v.kind != VerticalSelector::Kind::IsobaricHpa) return false;
  for (const auto p : hpa) {
    if (v.value == p) return true;
  }
  return false;
}

DiscreteColorScale temperature_scale(const VerticalSelector& v) {
  struct Row {
    double start, stop, step, lo, hi;
  };
  // The first three numbers lay out the levels and the last two choose the stretch of palette.
  // This row stays in force for a level that no branch below matches.
  Row row{-50, 50.5, 0.5, -40, 120};
  if (at_height(v, 2)) {
    row = {-60, 120, 1, -60, 120};
  } else if (isobaric(v, {200, 250, 300})) {
    row = {-70, -29, 1, -40, 70};
  } else if (isobaric(v, {500})) {
    row = {-50, 6, 1, -40, 70};
  } else if (isobaric(v, {700})) {
    row = {-40, 26, 1, -40, 90};
  } else if (isobaric(v, {850})) {
    row = {-40, 40, 5, -40, 110};
  }
  // Counts intervals, not levels, so each interval gets one colour. At 850 hPa, (40 - -40) / 5
  // gives 16 colours for the 17 levels -40, -35, ... 40. The floor of 2 keeps a very short range
  // from asking for fewer colours.
  const auto n = static_cast<std::size_t>(std::max(2.0, std::round((row.stop - row.start) / row.step)));
  return scale(plot_design::range_step(row.start, row.stop, row.step),
               corvane_render::temperature_palette_cropped_f(std::pair{row.lo, row.hi}, n), std::nullopt,
               ExtendMode::Both);
}

// `start` is both the first level and the mask value, so moving a range moves its mask too. At 500
// hPa the levels are 20, 25, ... 140 and the mask is 20. Levels without a branch keep 10 to 80.
DiscreteColorScale wind_scale(const VerticalSelector& v) {
  double start = 10, stop = 80;
  if (at_height(v, 10)) {
    stop = 60;
  } else if (isobaric(v, {200, 250})) {
    start = 50, stop = 170;
  } else if (isobaric(v, {500})) {
    start = 20, stop = 140;
  } else if (isobaric(v, {700, 850, 925})) {
    start = 20, stop = 80;
  }
  return scale(plot_design::range_step(start, stop, 5), corvane_render::winds_palette_segments(90), start,
               ExtendMode::Max);
}

// Serves the height style, whose fill is therefore laid out on wind-speed ranges, not on heights.
// It differs from wind_scale in extending the colours at both ends and in having a range for 300
// hPa.
DiscreteColorScale isotach_scale(const VerticalSelector& v) {
  if (isobaric(v, {200, 250})) {
    return scale(plot_design::range_step(50, 170, 5), corvane_render::winds_palette_segments(120), 50,
                 ExtendMode::Both);
  }
  if (isobaric(v, {300})) {
    return scale(plot_design::range_step(20, 160, 5), corvane_render::winds_palette_segments(100), 20,
                 ExtendMode::Both);
  }
  if (isobaric(v, {500})) {
    return scale(plot_design::range_step(20, 140, 5), corvane_render::winds_palette_segments(100), 20,
                 ExtendMode::Both);
  }
  if (isobaric(v, {700, 850, 925})) {
    return scale(plot_design::range_step(20, 80, 5), corvane_render::winds_palette_segments(70), 20,
                 ExtendMode::Both);
  }
  return scale(plot_design::range_step(10, 71, 1), corvane_render::winds_palette_segments(60), 10,
               ExtendMode::Both);
}

std::vector<double> uh_levels() {
  auto levels = plot_design::range_step(0, 200, 5);
  // Starts at 210 because range_step has already added 200, and a repeated level would make an
  // interval of zero width. The result is 41 levels in steps of 5 and 20 more in steps of 10.
  for (double v = 210; v <= 400 + 1e-9; v += 10) levels.push_back(v);
  return levels;
}

DiscreteColorScale style_scale(RenderStyle style, const VerticalSelector& v) {
  using S = RenderStyle;
  using corvane_render::weather_palette;
  using plot_design::range_step;
  switch (style) {
    case S::WeatherReflectivity:
    case S::WeatherRadarReflectivity:
      // Thirteen levels, 10 to 70, bound twelve intervals, one for each colour; a change to either
      // list needs the matching change in the other.
      return scale(range_step(10, 70, 5),
                   hex_colors({"f2f6fc", "96b7e8", "3769c3", "145e85", "2d7e4c", "84a950", "f6e252", "ed8f2a",
                               "d3201c", "930515", "84229d", "b2b2b2"}),
                   10, ExtendMode::Max);
    case S::WeatherUh:
      return scale(uh_levels(), weather_palette(WeatherPalette::Uh), 0, ExtendMode::Both);
    case S::WeatherTemperature:
      return temperature_scale(v);
    case S::WeatherDewpoint:
      return plot_design::dewpoint_scale_for_selector(v);
    case S::WeatherRh:
    case S::WeatherProbability:
      // Running on to 101 puts a value of exactly 100 at the start of an interval instead of on
      // the last edge.
      return scale(range_step(0, 101, 1), weather_palette(WeatherPalette::Rh), std::nullopt,
                   ExtendMode::Both);
    case S::WeatherWinds:
    case S::WeatherWindGust:
      return wind_scale(v);
    case S::WeatherHeight:
      return isotach_scale(v);
    case S::WeatherPressure:
      // The last level is 1044, as the next step would pass 1045. These 43 levels are the same
      // values the pressure contours use.
      return scale(range_step(960, 1045, 2), weather_palette(WeatherPalette::Winds), std::nullopt,
                   ExtendMode::Both);
    case S::WeatherCloudCover:
      return plot_design::cloud_cover_scale();
    case S::WeatherPrecipitableWater:
      return plot_design::precipitable_water_inches_scale();
    case S::WeatherQpf:
      return qpf::qpf_inches_scale();
    case S::WeatherCategorical:
      // Three levels make two intervals, one colour each, so a 0 flag and a 1 flag fall on
      // different sides of 0.5.
      return scale({0, 0.5, 1.0}, hex_colors({"f2f2f2", "d82222"}), 0.5, ExtendMode::Neither);
    case S::WeatherVisibility:
      return scale(range_step(0, 10.5, 0.5), weather_palette(WeatherPalette::MlMetric), std::nullopt,
                   ExtendMode::Both);
    case S::WeatherSatellite:
      return scale(range_step(170, 321, 2), weather_palette(WeatherPalette::SimIr), std::nullopt,
                   ExtendMode::Both);
    case S::WeatherLightning:
      return scale(range_step(0, 20.5, 0.5), weather_palette(WeatherPalette::Uh), 0.5, ExtendMode::Max);
    case S::WeatherVorticity:
      // The stop of 60.1 adds no extra level; the list ends at 60.
      return scale(range_step(-40, 60.1, 1), weather_palette(WeatherPalette::RelVort), std::nullopt,
                   ExtendMode::Both);
    // These styles leave the switch for the general scale after it. As there is no default label,
    // a compiler that warns about unhandled enum values can point out a style added later.
    case S::WeatherCape:
    case S::WeatherCin:
    case S::WeatherStp:
    case S::WeatherScp:
    case S::WeatherEhi:
      break;
  }
  return scale(range_step(-50, 5, 1), weather_palette(WeatherPalette::Temperature), std::nullopt,
               ExtendMode::Both);
}

}  // namespace

namespace plot_design {

std::vector<double> range_step(double start, double stop, double step) {
  std::vector<double> out;
  // Written as a negated comparison so that a NaN step is caught too. An infinite stop also has to
  // be caught, because the loop below would never reach it.
  if (!(step > 0.0) || !std::isfinite(start) || !std::isfinite(stop)) {
    // A step that never advances would loop forever: only the start, when it is in range.
    if (std::isfinite(start) && start <= stop + 1e-9) out.push_back(start);
    return out;
  }
  // The small tolerance keeps `stop` in the list when repeated addition lands slightly above it. A
  // stop that is off the step is not added: 170 to 321 by 2 ends at 320. A start above the stop
  // gives an empty list.
  for (double v = start; v <= stop + 1e-9; v += step) out.push_back(v);
  return out;
}

DiscreteColorScale cloud_cover_scale() {
  return scale(
      range_step(10, 100, 10),
      hex_colors({"ffffff", "dedede", "b2b2b2", "808080", "465064", "23447a", "266fa6", "67b1d1", "bde8f1"}),
      std::nullopt, ExtendMode::Both);
}

// Both smoke scales use this list and each has ten levels, so a change here recolours both.
std::vector<Rgba> smoke_scale_colors() {
  return hex_colors(
      {"e6f3ff", "87ceeb", "90ee90", "ffff00", "ffa500", "ff4500", "ff0000", "800080", "5c00a8", "400080"});
}

DiscreteColorScale dewpoint_scale_for_selector(const VerticalSelector& vertical) {
  if (at_height(vertical, 2)) {
    return scale(range_step(-40, 80, 1), corvane_render::dewpoint(90, 50), std::nullopt, ExtendMode::Both);
  }
  // Any pressure level takes this branch, as the value is not looked at. The 2 m test and this one
  // differ in kind, so a selector can match only one of them.
  if (vertical.kind == VerticalSelector::Kind::IsobaricHpa) {
    return scale(range_step(-40, 30, 5), corvane_render::dewpoint(45, 25), std::nullopt, ExtendMode::Both);
  }
  return scale(range_step(-40, 80, 5), corvane_render::dewpoint(90, 50), std::nullopt, ExtendMode::Both);
}

// Twelve levels from 0.25 to 3.0 bound eleven intervals, one per colour. Nothing is converted
// here, so the field must already be in the unit of the levels.
DiscreteColorScale precipitable_water_inches_scale() {
  return scale(range_step(0.25, 3.0, 0.25),
               hex_colors({"46372c", "766c5e", "d5d3bd", "b7e0af", "69bf69", "208943", "106f65", "277c9e",
                           "3f5fa8", "744aa5", "bf7fb1"}),
               std::nullopt, ExtendMode::Both);
}

// The first match wins: slug before field, field before style. The two pressure-and-wind slugs
// therefore get levels 10 to 60 by 5 whatever their style or selector, and a smoke field ignores
// its style.
ColorScale operational_fill_scale(std::string_view slug, RenderStyle style, const FieldSelector& selector) {
  if (slug == "mslp_10m_winds" || slug == "gefs_avg_mslp_10m_winds") {
    return ColorScale{
        scale(range_step(10, 60, 5), corvane_render::winds_palette_segments(60), 10, ExtendMode::Max)};
  }
  if (selector.field == CanonicalField::ColumnIntegratedSmoke) {
    return ColorScale{
        scale({0, 1, 2, 5, 10, 20, 40, 80, 160, 320}, smoke_scale_colors(), 0.5, ExtendMode::Max)};
  }
  if (selector.field == CanonicalField::SmokeMassDensity) {
    return ColorScale{
        scale({0, 5, 10, 20, 35, 55, 100, 150, 250, 500}, smoke_scale_colors(), 1.0, ExtendMode::Max)};
  }
  return ColorScale{style_scale(style, selector.vertical)};
}

ColorScale operational_fill_scale_for_recipe(const corvane_models::PlotRecipe& recipe,
                                             const FieldSelector& selector) {
  return operational_fill_scale(recipe.slug, recipe.style, selector);
}

corvane_render::ContourLayer operational_contour_layer_for_values(const FieldSelector& selector,
                                                                  std::span<const float> values) {
  corvane_render::ContourLayer layer;
  // A copy is needed because the values may be rescaled in place, and the caller's span is
  // read-only. The style set below is the common base, which the field branches then adjust.
  layer.values.assign(values.begin(), values.end());
  layer.style.color = Rgba{0, 0, 0, 255};
  layer.style.width = 1;
  layer.style.labels = true;
  layer.style.show_extrema = false;
  layer.style.pattern = corvane_render::ContourPattern::Solid;
  layer.style.major_every = 2;
  layer.style.major_width = 2;
  auto scale_values = [&](float factor) {
    for (float& v : layer.values) v *= factor;
  };
  const auto& v = selector.vertical;
  if (selector.field == CanonicalField::PressureReducedToMeanSeaLevel) {
    // Turns pascals into hPa before the levels are set: 101300 becomes 1013, which lies among the
    // levels 960, 962, ... 1044.
    scale_values(0.01f);
    for (int k = 0; k < 43; ++k) layer.levels.push_back(960.0 + 2.0 * k);
    layer.style.show_extrema = true;
    return layer;
  }
  if (selector.field == CanonicalField::GeopotentialHeight) {
    // Turns metres into tens of metres, the unit of the table below. A 500 hPa height of 5880
    // becomes 588, which is a level of its row: 450 + 23 * 6.
    scale_values(0.1f);
    struct Row {
      std::uint16_t hpa;
      double start, stop;
    };
    static constexpr Row kRows[] = {{200, 1020, 1321}, {250, 900, 1201}, {300, 700, 1101},
                                    {500, 450, 651},   {700, 100, 401},  {850, 0, 201}};
    if (v.kind == VerticalSelector::Kind::IsobaricHpa) {
      for (const Row& row : kRows) {
        if (row.hpa != v.value) continue;
        layer.levels = range_step(row.start, row.stop, 6);
        layer.style.color = Rgba{0, 0, 0, 220};
        return layer;
      }
    }
    // Reached for heights that are not on a listed pressure level. The values have been multiplied
    // by 0.1 by now, so these levels are in tens of metres as well.
    layer.levels = range_step(0, 200, 10);
    return layer;
  }
  // Only the 2000 to 5000 m layer gets the single line at 75; other layers go on to the general
  // levels. Clearing the major settings drops the thicker every-second line requested above.
  if (selector.field == CanonicalField::UpdraftHelicity &&
      v.kind == VerticalSelector::Kind::HeightAboveGroundLayerMeters && v.value == 2000 && v.top == 5000) {
    layer.levels = {75.0};
    layer.style.labels = false;
    layer.style.major_every.reset();
    layer.style.major_width.reset();
    return layer;
  }
  layer.levels = range_step(0, 200, 10);
  return layer;
}

}  // namespace plot_design

namespace qpf {

// The steps widen from 0.04 at the bottom to 5 at the top, so the 26 levels are written out. The
// mask equals the first level, and the two should change together.
DiscreteColorScale qpf_inches_scale() {
  return scale({0.01, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0,  1.2,
                1.4,  1.6,  1.8, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0, 6.0, 8.0, 10.0, 15.0},
               corvane_render::weather_palette(WeatherPalette::Precip), 0.01, ExtendMode::Max);
}

}  // namespace qpf
}  // namespace corvane_products
