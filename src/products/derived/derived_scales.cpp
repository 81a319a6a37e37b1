/*
 * Builds the colour scales of the derived maps and can swap a request's raster fill for contour
 * polygons and lines. The explicit scales join a level list from range_step to a fixed colour
 * list, while the masked ones start from a renderer preset. A per-recipe table pairs such scales
 * with tick steps and line levels, and the fill step looks its recipe up there, falling back on
 * the request's own scale in the All mode. The fill step needs a request that already has its
 * projected domain and intact field values, because it reads the field first and blanks it at the
 * end.
 */
#include "products/derived/derived_scales.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include "render/color.hpp"
#include "render/contour_fill.hpp"

namespace corvane_products::derived {

namespace {

using corvane_render::Rgba;

std::vector<Rgba> from_hex_list(std::span<const std::string_view> hex) {
  std::vector<Rgba> out;
  out.reserve(hex.size());
  for (const auto h : hex) out.push_back(Rgba::from_hex(h));
  return out;
}

constexpr std::array<std::string_view, 16> kDcape = {
    "#f5faff", "#daedfb", "#b9dbf1", "#8ec3de", "#66aac8", "#539db0", "#5fa98b", "#84bc67",
    "#b8cd52", "#e2d34d", "#f5ba46", "#ee913d", "#dc6439", "#be3f3e", "#962a48", "#691f50"};
constexpr std::array<std::string_view, 15> kVpd = {"#185a91", "#2781ac", "#43a4b8", "#6ebea8", "#9ad38e",
                                                   "#c4e27e", "#e5e87e", "#f7db76", "#f8c366", "#f0a355",
                                                   "#e28248", "#cf6441", "#b84a3d", "#9d353c", "#80253f"};
constexpr std::array<std::string_view, 10> kDewpointDepression = {
    "#006837", "#1a9850", "#66bd63", "#a6d96a", "#d9ef8b", "#fee08b", "#fdae61", "#f46d43", "#d73027", "#a50026"};
constexpr std::array<std::string_view, 10> kFireWeather = {
    "#fafaf7", "#e0ecd6", "#a9dc8b", "#5bb35d", "#eee85e", "#fcc443", "#f7912d", "#e74c29", "#b81c26", "#771223"};
// Anchors for interpolation, not class colours: surface_temperature_scale_c stretches them to one
// colour per level.
constexpr std::array<std::string_view, 17> kTemperatureAnchors = {
    "#aee3dc", "#a0b8d6", "#968bc5", "#8243b2", "#a343b3", "#f7f7ff", "#a0b8d6", "#0f5575", "#6d8c77",
    "#f8eea2", "#aa714d", "#5f0000", "#852c40", "#b28f85", "#e7e0da", "#959391", "#454844"};

// The empty first member leaves the scale unmasked; a caller that wants a mask sets it afterwards,
// as masked_preset_scale does.
corvane_render::DiscreteColorScale explicit_scale(std::vector<double> levels, std::vector<Rgba> colors,
                                                  corvane_render::ExtendMode extend) {
  return corvane_render::DiscreteColorScale{std::nullopt, std::move(levels), std::move(colors), extend};
}

Rgba with_alpha(std::string_view hex, std::uint8_t alpha) {
  Rgba c = Rgba::from_hex(hex);
  c.a = alpha;
  return c;
}

}  // namespace

std::vector<double> range_step(double start, double stop, double step) {
  std::vector<double> out;
  // The small margin keeps a sum that rounding leaves just under stop from adding an extra level.
  // With start 0, stop 41 and step 4 the list is 0, 4, ..., 40, since 44 is past the bound.
  const double bound = stop - 1e-9 * step;
  // The step count is bounded by the range; a step that cannot advance ends the list at once.
  if (!(step > 0.0) || !std::isfinite(start) || !std::isfinite(bound)) return out;
  // A range of more than ten million steps gives an empty list, not a shortened one, so a caller
  // can't mistake part of a range for the whole.
  if ((bound - start) / step > 1.0e7) return out;
  for (double v = start; v < bound; v += step) out.push_back(v);
  return out;
}

std::vector<Rgba> dcape_scale_colors() { return from_hex_list(kDcape); }
std::vector<Rgba> vpd_scale_colors() { return from_hex_list(kVpd); }
std::vector<Rgba> dewpoint_depression_scale_colors() { return from_hex_list(kDewpointDepression); }
std::vector<Rgba> fire_weather_composite_scale_colors() { return from_hex_list(kFireWeather); }

corvane_render::DiscreteColorScale dcape_scale() {
  // The stop of 2501 lets the level 2500 in; a stop of 2500 would end the list at 2400. The scales
  // below pass their last level plus one for the same reason.
  return explicit_scale(range_step(0, 2501, 100), dcape_scale_colors(), corvane_render::ExtendMode::Max);
}
corvane_render::DiscreteColorScale vpd_scale() {
  return explicit_scale(range_step(0, 41, 2), vpd_scale_colors(), corvane_render::ExtendMode::Max);
}
corvane_render::DiscreteColorScale dewpoint_depression_scale() {
  return explicit_scale(range_step(0, 41, 4), dewpoint_depression_scale_colors(), corvane_render::ExtendMode::Max);
}
corvane_render::DiscreteColorScale fire_weather_composite_scale() {
  return explicit_scale(range_step(0, 101, 10), fire_weather_composite_scale_colors(),
                        corvane_render::ExtendMode::Neither);
}

corvane_render::ColorScale surface_temperature_scale_c() {
  std::vector<double> levels;
  // The limit is 50.5 less 1e-9 of a step, the bound range_step would use. Steps of 0.5 add up
  // exactly in binary, so the loop gives 100 / 0.5 + 1 = 201 levels. The colour count below is
  // written out separately and has to follow a change of range or step.
  for (double v = -50.0; v < 50.4999999995; v += 0.5) levels.push_back(v);
  auto colors = corvane_render::lerp_hex(kTemperatureAnchors, 201);
  return corvane_render::ColorScale{
      explicit_scale(std::move(levels), std::move(colors), corvane_render::ExtendMode::Both)};
}

corvane_render::DiscreteColorScale masked_preset_scale(corvane_render::WeatherPreset preset, double mask) {
  auto scale = corvane_render::weather_preset_scale(preset);
  scale.mask_below = mask;
  return scale;
}

DerivedContourFillMode contour_fill_mode_from_byte(std::uint8_t value) {
  // Casting a byte above 3 would give a mode without a name, so 7, for instance, becomes
  // Configured. Byte 1 stays ConfiguredAlias, which acts like Configured because the code below
  // tests only for Off and All.
  return value <= 3 ? static_cast<DerivedContourFillMode>(value) : DerivedContourFillMode::Configured;
}

// Each row gives the colour-bar tick step, the fill scale, the levels that get a line, and the
// line's colour and width. Fill classes and lines are independent: CAPE is masked below 250, but
// its first line is at 500.
std::optional<NativeContourConfig> native_contour_product_config(DerivedRecipe recipe) {
  using corvane_render::ColorScale;
  using corvane_render::WeatherPreset;
  using R = DerivedRecipe;
  switch (recipe) {
    // The three parcels' CAPE are one quantity to a reader and are drawn alike: MUCAPE drawn as a raster
    // was cut to the box on a latitude/longitude frame, its margins white, the bottom of the scale.
    case R::Sbcape:
    case R::Mlcape:
    case R::Mucape:
      return NativeContourConfig{500.0, ColorScale{masked_preset_scale(WeatherPreset::Cape, 250.0)},
                                 {500, 1000, 2000, 3000, 4000}, with_alpha("#542c12", 215), 2};
    // The three parcels' CIN are drawn as their CAPE: as a raster on a latitude/longitude frame they were
    // cut to the box, the margins white, the colour of caps beyond -300 J/kg. The scale unmasked (0
    // J/kg is its top class) and no lines: the straight isolines of a coarse grid's cells stray far
    // from the bands across a steep cap (a -300 line through the white of -800).
    case R::Sbcin:
    case R::Mlcin:
    case R::Mucin:
      return NativeContourConfig{50.0, ColorScale{corvane_render::weather_preset_scale(WeatherPreset::Cin)},
                                 {}, Rgba{0, 0, 0, 255}, 1};
    case R::Dcape:
      // Unmasked: the scale colours DCAPE from 0, and a mask above its first colours punched white
      // holes (values of 250-450 J/kg drawn as no value) into fields of 500-900 J/kg.
      return NativeContourConfig{250.0, ColorScale{dcape_scale()}, {500, 1000, 1500, 2000},
                                 with_alpha("#462814", 215), 2};
    case R::Srh01km:
    case R::Srh03km:
      return NativeContourConfig{50.0, ColorScale{masked_preset_scale(WeatherPreset::Srh, 100.0)},
                                 {150, 250, 350, 450}, with_alpha("#0f2338", 220), 2};
    case R::Ehi01km:
    case R::Ehi03km:
      return NativeContourConfig{0.5, ColorScale{masked_preset_scale(WeatherPreset::Ehi, 0.5)}, {1, 2, 3, 5},
                                 with_alpha("#2c1242", 220), 2};
    case R::StpFixed:
      return NativeContourConfig{1.0, ColorScale{masked_preset_scale(WeatherPreset::Stp, 1.0)}, {1, 3, 5},
                                 with_alpha("#371010", 210), 2};
    default:
      // No row means the recipe keeps its raster fill in the configured modes and borrows the
      // request's own scale in the All mode.
      return std::nullopt;
  }
}

// Repeats the mode and table tests of maybe_apply_native_contour_fill_for_mode_profiled without
// touching a request. The two must change together, or a caller would be told of a fill that is
// not drawn.
bool native_contour_fill_draws(DerivedRecipe recipe, DerivedContourFillMode mode) {
  if (mode == DerivedContourFillMode::Off) return false;
  return mode == DerivedContourFillMode::All || native_contour_product_config(recipe).has_value();
}

// The geometry is built before the request is changed, so an error returns with the request as it
// was. Call it once per request: a second call would find only NaN in the field.
std::expected<void, corvane_render::CorvaneRenderError> maybe_apply_native_contour_fill_for_mode_profiled(
    DerivedRecipe recipe, corvane_render::MapRenderRequest& request, DerivedContourFillMode mode,
    std::uint32_t density) {
  if (mode == DerivedContourFillMode::Off || !request.projected_domain) return {};
  auto config = native_contour_product_config(recipe);
  if (!config) {
    if (mode != DerivedContourFillMode::All) return {};
    // A recipe without a row is filled with the request's own scale and gets no contour lines, as
    // the level list is empty.
    config = NativeContourConfig{request.colorbar_tick_step.value_or(0.0), request.color_scale, {},
                                 Rgba{0, 0, 0, 255}, 1};
    // NaN marks a missing tick step, since the config holds a plain double. The test further down
    // then leaves the request's tick step unset instead of writing 0.
    if (!request.colorbar_tick_step) config->tick_step = std::numeric_limits<double>::quiet_NaN();
  }
  corvane_render::ColorScale scale = std::move(config->scale);
  // Densities 0 and 1 both keep the scale's classes as they are.
  if (density > 1) {
    scale = corvane_render::ColorScale{corvane_render::densify_discrete_scale(scale.resolved_discrete(), density, 2)};
  }
  auto geometry = corvane_render::contour_fill::build_projected_contour_geometry_profile(
      request.field, *request.projected_domain, scale, config->line_levels, config->line_color, config->line_width);
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  // The request takes over the scale the polygons were built with, so map and colour bar agree,
  // also after densifying.
  request.color_scale = std::move(scale);
  if (!std::isnan(config->tick_step)) request.colorbar_tick_step = config->tick_step;
  auto& polygons = geometry->geometry.polygons;
  // Appended behind overlays the request already holds, which therefore stay in place.
  request.overlay_polygon_fills.insert(request.overlay_polygon_fills.end(), std::make_move_iterator(polygons.begin()),
                                       std::make_move_iterator(polygons.end()));
  auto& lines = geometry->geometry.lines;
  request.line_overlays.insert(request.line_overlays.end(), std::make_move_iterator(lines.begin()),
                               std::make_move_iterator(lines.end()));
  // With NaN everywhere the raster fill paints nothing under the polygons. This has to follow the
  // geometry step, which reads these same values.
  for (auto& v : request.field.values) v = std::numeric_limits<float>::quiet_NaN();
  return {};
}

}  // namespace corvane_products::derived
