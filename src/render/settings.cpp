/*
 * Turns the text a lookup returns into one RenderSettings value. Text that does not parse becomes
 * a fixed fallback rather than an error, and numbers out of range are pulled to the nearest limit.
 * A name left unset keeps the member's default or gets the helper's neutral value.
 */
#include "render/settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace corvane_render {
namespace {

using corvane_core::SettingSpace;

// Unset and unreadable both give false, so a setting that must tell them apart, as show_counties
// does, cannot use this.
bool flag_on(const corvane_core::SettingLookup& lookup, const char* name) {
  const auto v = lookup(name);
  return v && corvane_core::parse_setting_flag(*v, SettingSpace::Ascii).value_or(false);
}

float alpha_scale(const std::optional<std::string>& v) {
  if (!v) return 1.0f;
  const auto parsed =
      corvane_core::parse_setting_decimal(*v, {.space = SettingSpace::Ascii, .single = true, .c_library = true});
  if (!parsed) return 1.0f;
  const auto f = static_cast<float>(*parsed);
  // Tested before the clamp, so -1 gives 1.0 and not the lower limit, while 0.1 becomes 0.25 and 5
  // becomes 2.
  if (!std::isfinite(f) || f <= 0.0f) return 1.0f;
  return std::clamp(f, 0.25f, 2.0f);
}

std::uint32_t width_boost(const std::optional<std::string>& v) {
  if (!v) return 0;
  const auto value =
      corvane_core::parse_setting_unsigned(*v, {.space = SettingSpace::Ascii, .max_digits = 10, .max = UINT32_MAX});
  if (!value) return 0;
  // Capped before narrowing: 9 gives 4.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, 4));
}

}  // namespace

RenderSettings RenderSettings::from(const corvane_core::SettingLookup& lookup) {
  RenderSettings s;
  if (const auto v = lookup("CORVANE_PLOT_STYLE"))
    s.plot_style = parse_plot_style(*v).value_or(StaticPlotStyle::OperationalFast);
  s.linework.alpha_scale = alpha_scale(lookup("CORVANE_LINEWORK_ALPHA_SCALE"));
  s.linework.width_boost = width_boost(lookup("CORVANE_LINEWORK_WIDTH_BOOST"));
  // Set but not a flag hides them, as "off" does.
  if (const auto v = lookup("CORVANE_SHOW_COUNTIES"))
    s.linework.show_counties = corvane_core::parse_setting_flag(*v, SettingSpace::Ascii).value_or(false);
  s.trim_vertical_whitespace = flag_on(lookup, "CORVANE_TRIM_VERTICAL_WHITESPACE");
  s.basemap_graticule = flag_on(lookup, "CORVANE_BASEMAP_GRATICULE");
  // Folders and fonts take the lookup itself and pick their own names from it.
  s.basemap_folders = BasemapFolders::from(lookup);
  s.fonts = text::FontSettings::from(lookup);
  return s;
}

}  // namespace corvane_render
