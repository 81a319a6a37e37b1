/*
 * Builds discrete colour scales for weather products and looks up a product's title, preset and
 * tick step from its number. A raw number first passes a range check that turns it into an enum
 * value, which picks a row in one of two constant tables. The preset in that row then selects
 * levels, colours and extend mode in a switch. Levels come from repeated addition, from joined
 * ranges or from the caller, while colours come from the shared palettes. No mutable state is kept
 * here.
 */
#include "render/weather.hpp"

#include <array>
#include <algorithm>
#include <cmath>

namespace corvane_render {
namespace {

// a, a + s, a + 2s, ... by repeated addition, as many values as (b - a)/s + 1.
std::vector<double> stepped(double a, double b, double s) {
  // Rounding the quotient keeps a value just off a whole number from dropping the end level: 0 to
  // 1.1 by 0.05 gives 22 steps and so 23 values. The step must not be zero, and b must not lie
  // behind a in the step's direction, because a negative count would wrap when cast to an unsigned
  // size.
  const auto count = static_cast<std::size_t>(std::llround((b - a) / s)) + 1;
  std::vector<double> out;
  out.reserve(count);
  double v = a;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(v);
    // Rounding error builds up over the additions, so with a step such as 0.1 the last level may
    // differ from b in its final digits. Code that compares levels should not expect exact
    // decimals.
    v += s;
  }
  return out;
}

// Takes both vectors by value and moves them on, so temporaries from the callers are not copied.
// mask_below is not set here and keeps the type's default.
DiscreteColorScale scale_of(std::vector<double> levels, std::vector<Rgba> colors, ExtendMode extend) {
  DiscreteColorScale s;
  s.levels = std::move(levels);
  s.colors = std::move(colors);
  s.extend = extend;
  return s;
}

// Rows are found by position, so inserting or reordering them changes which product an existing
// number means. The array size is fixed by kWeatherProductCount: a row too many fails to compile,
// but a row too few leaves an empty one at the end.
constexpr std::array<WeatherProductInfo, kWeatherProductCount> kWeatherProducts = {{
    {"SBCAPE", WeatherPreset::Cape, 500},
    {"MLCAPE", WeatherPreset::Cape, 500},
    {"MUCAPE", WeatherPreset::Cape, 500},
    {"SBECAPE", WeatherPreset::Cape, 500},
    {"MLECAPE", WeatherPreset::Cape, 500},
    {"MUECAPE", WeatherPreset::Cape, 500},
    {"SB ECAPE/DERIVED CAPE RATIO", WeatherPreset::EcapeRatio, 0.25},
    {"ML ECAPE/DERIVED CAPE RATIO", WeatherPreset::EcapeRatio, 0.25},
    {"MU ECAPE/DERIVED CAPE RATIO", WeatherPreset::EcapeRatio, 0.25},
    {"SB ECAPE/NATIVE CAPE RATIO", WeatherPreset::EcapeRatio, 0.25},
    {"ML ECAPE/NATIVE CAPE RATIO", WeatherPreset::EcapeRatio, 0.25},
    {"MU ECAPE/NATIVE CAPE RATIO", WeatherPreset::EcapeRatio, 0.25},
    {"SBNCAPE", WeatherPreset::Cape, 500},
    {"MLNCAPE", WeatherPreset::Cape, 500},
    {"MUNCAPE", WeatherPreset::Cape, 500},
    {"SBCIN", WeatherPreset::Cin, 50},
    {"MLCIN", WeatherPreset::Cin, 50},
    {"MUCIN", WeatherPreset::Cin, 50},
    {"SBECIN", WeatherPreset::Cin, 50},
    {"MLECIN", WeatherPreset::Cin, 50},
    {"MUECIN", WeatherPreset::Cin, 50},
    {"ECAPE CAPE", WeatherPreset::Cape, 500},
    {"ECAPE CIN", WeatherPreset::Cin, 50},
    {"LCL", WeatherPreset::Lcl, 500},
    {"LFC", WeatherPreset::Lfc, 500},
    {"EL", WeatherPreset::El, 1000},
    {"ECAPE LFC", WeatherPreset::Lfc, 500},
    {"ECAPE EL", WeatherPreset::El, 1000},
    {"0-1 KM SRH", WeatherPreset::Srh, 50},
    {"0-3 KM SRH", WeatherPreset::Srh, 50},
    {"STP", WeatherPreset::Stp, 1},
    {"STP (FIXED)", WeatherPreset::Stp, 1},
    {"STP (EFFECTIVE)", WeatherPreset::Stp, 1},
    {"SCP", WeatherPreset::Scp, 1},
    {"EHI", WeatherPreset::Ehi, 1},
    {"TEHI", WeatherPreset::Stp, 1},
    {"TTS", WeatherPreset::Stp, 1},
    {"VTP MOD", WeatherPreset::Stp, 1},
    {"UH", WeatherPreset::Uh, 20},
    {"ECAPE SCP (EXP)", WeatherPreset::Scp, 1},
    {"ECAPE EHI 0-1 KM (EXP)", WeatherPreset::Ehi, 1},
    {"ECAPE EHI 0-3 KM (EXP)", WeatherPreset::Ehi, 1},
    {"ECAPE STP (EXP)", WeatherPreset::Stp, 1},
}};

// Row order must follow the enumerators of DerivedWeatherProduct, since the lookup casts the
// enumerator straight to a row number: BulkShear06 is 4 and so reads the fifth row.
constexpr std::array<DerivedProductInfo, kDerivedWeatherProductCount> kDerivedProducts = {{
    {"LIFTED INDEX", DerivedScalePreset::LiftedIndex, 2, ProductVisualMode::SevereDiagnostic},
    {"700 MB TEMPERATURE ADVECTION", DerivedScalePreset::TemperatureAdvection, 2,
     ProductVisualMode::UpperAirAnalysis},
    {"850 MB TEMPERATURE ADVECTION", DerivedScalePreset::TemperatureAdvection, 2,
     ProductVisualMode::UpperAirAnalysis},
    {"0-1 KM BULK SHEAR", DerivedScalePreset::BulkShear, 5, ProductVisualMode::SevereDiagnostic},
    {"0-6 KM BULK SHEAR", DerivedScalePreset::BulkShear, 5, ProductVisualMode::SevereDiagnostic},
    {"APPARENT TEMPERATURE", DerivedScalePreset::ApparentTemperature, 5,
     ProductVisualMode::FilledMeteorology},
    {"HEAT INDEX", DerivedScalePreset::ApparentTemperature, 5, ProductVisualMode::FilledMeteorology},
    {"WIND CHILL", DerivedScalePreset::ApparentTemperature, 5, ProductVisualMode::FilledMeteorology},
}};

}  // namespace

std::optional<WeatherPreset> weather_preset_from_index(unsigned value) {
  // The check has to come before the cast, which narrows to one byte: 256 would otherwise turn
  // into 0 and pass as Cape.
  if (value >= kWeatherPresetCount) return std::nullopt;
  return static_cast<WeatherPreset>(value);
}

std::optional<DerivedScalePreset> derived_scale_preset_from_index(unsigned value) {
  if (value >= kDerivedScalePresetCount) return std::nullopt;
  return static_cast<DerivedScalePreset>(value);
}

std::optional<WeatherProduct> weather_product_from_index(unsigned value) {
  if (value >= kWeatherProductCount) return std::nullopt;
  return static_cast<WeatherProduct>(value);
}

std::optional<DerivedWeatherProduct> derived_weather_product_from_index(unsigned value) {
  if (value >= kDerivedWeatherProductCount) return std::nullopt;
  return static_cast<DerivedWeatherProduct>(value);
}

const WeatherProductInfo& weather_product_info(WeatherProduct product) {
  const auto i = static_cast<std::size_t>(product);
  // The enum can hold any byte, so values from 43 up are sent to row 0, SBCAPE, instead of reading
  // past the table. The reference points into constant storage and stays valid for the whole
  // program.
  return kWeatherProducts[i < kWeatherProducts.size() ? i : 0];
}

const DerivedProductInfo& derived_product_info(DerivedWeatherProduct product) {
  const auto i = static_cast<std::size_t>(product);
  // Values from 8 up fall back to the LIFTED INDEX row.
  return kDerivedProducts[i < kDerivedProducts.size() ? i : 0];
}

DiscreteColorScale weather_preset_scale(WeatherPreset preset) {
  const auto cape = [] { return weather_palette(WeatherPalette::Cape); };
  switch (preset) {
    case WeatherPreset::Cape:
      return scale_of(stepped(0, 8000, 100), cape(), ExtendMode::Max);
    case WeatherPreset::ThreeCape:
      return scale_of(concat_ranges({0, 300, 5}, {300, 501, 20}), weather_palette(WeatherPalette::ThreeCape),
                      ExtendMode::Max);
    case WeatherPreset::Cin:
      // These levels are zero or negative but still ascend, from -300 to 0 in 13 values, and the
      // scale extends at its low end instead of its high one.
      return scale_of(stepped(-300, 0, 25), cape(), ExtendMode::Min);
    case WeatherPreset::Lcl:
      return scale_of(stepped(0, 4000, 200), cape(), ExtendMode::Max);
    case WeatherPreset::Lfc:
      return scale_of(stepped(0, 5000, 500), cape(), ExtendMode::Max);
    case WeatherPreset::El:
      return scale_of(stepped(0, 15000, 1000), cape(), ExtendMode::Max);
    case WeatherPreset::Srh: {
      std::vector<double> levels;
      // The bound sits just under 1001, so 1000 is the last of 101 levels. Tens add exactly in a
      // double, so no error builds up here.
      for (double v = 0.0; v < 1000.99999999; v += 10.0) levels.push_back(v);
      return scale_of(std::move(levels), weather_palette(WeatherPalette::Srh), ExtendMode::Max);
    }
    case WeatherPreset::Stp:
      return scale_of(concat_ranges({0, 10, 0.1}, {10, 20.1, 0.5}), weather_palette(WeatherPalette::Stp),
                      ExtendMode::Max);
    case WeatherPreset::Scp:
      return scale_of(stepped(0, 29.5, 0.5), cape(), ExtendMode::Max);
    case WeatherPreset::Ehi:
      return scale_of(concat_ranges({0, 2, 0.1}, {2, 20.2, 0.2}), weather_palette(WeatherPalette::Ehi),
                      ExtendMode::Max);
    case WeatherPreset::EcapeRatio:
      return scale_of(stepped(0, 1.1, 0.05), weather_palette(WeatherPalette::Ratio), ExtendMode::Max);
    case WeatherPreset::Uh:
      return scale_of(concat_ranges({0, 200, 5}, {200, 401, 10}), weather_palette(WeatherPalette::Uh),
                      ExtendMode::Max);
    case WeatherPreset::LapseRate:
      return scale_of(stepped(3.0, 10.0, 0.1), weather_palette(WeatherPalette::LapseRate), ExtendMode::Both);
  }
  // Reached only when the value matches no enumerator, such as a byte cast without the index
  // check; the caller then gets a default scale.
  return {};
}

DiscreteColorScale derived_scale_preset_scale(DerivedScalePreset preset) {
  switch (preset) {
    case DerivedScalePreset::LiftedIndex: {
      auto colors = weather_palette(WeatherPalette::Diverging);
      // Uses the same 13 levels and palette as temperature advection, but reversed, so the colours
      // that mark high advection mark a low lifted index, where the air is unstable.
      std::reverse(colors.begin(), colors.end());
      return scale_of(stepped(-12, 12, 2), std::move(colors), ExtendMode::Both);
    }
    case DerivedScalePreset::TemperatureAdvection:
      return scale_of(stepped(-12, 12, 2), weather_palette(WeatherPalette::Diverging), ExtendMode::Both);
    case DerivedScalePreset::BulkShear:
      return scale_of(stepped(0, 60, 5), winds_palette_segments(60), ExtendMode::Max);
    case DerivedScalePreset::ApparentTemperature:
      return scale_of(stepped(-30, 45, 5), temperature_palette_cropped_f(std::nullopt, 180),
                      ExtendMode::Both);
  }
  return {};
}

DiscreteColorScale palette_scale(WeatherPalette palette, std::span<const double> levels, ExtendMode extend,
                                 std::optional<double> mask_below) {
  DiscreteColorScale s;
  s.mask_below = mask_below;
  // Copies the levels, so the caller's span only has to live through this call. Their order is
  // kept as given.
  s.levels.assign(levels.begin(), levels.end());
  s.colors = weather_palette(palette);
  s.extend = extend;
  return s;
}

}  // namespace corvane_render
