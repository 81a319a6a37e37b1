#pragma once
// The renderer's settings as one value: read once where a map is asked for (the Python function,
// the tool, the hour runner) and handed down with the drawing, so nothing below reads the process.
// The renderer reads no environment itself: `from` takes the entry's lookup (the entry passes the
// process's, from corvane_products::render_settings_from_environment, or a tool's own).

#include <cstdint>

#include "core/settings.hpp"
#include "render/features.hpp"
#include "render/font.hpp"
#include "render/presentation.hpp"

namespace corvane_render {

struct RenderSettings {
  // CORVANE_PLOT_STYLE; unset or unknown gives OperationalFast.
  StaticPlotStyle plot_style = StaticPlotStyle::OperationalFast;
  // CORVANE_LINEWORK_ALPHA_SCALE, CORVANE_LINEWORK_WIDTH_BOOST, CORVANE_SHOW_COUNTIES.
  LineworkSettings linework;
  // CORVANE_TRIM_VERTICAL_WHITESPACE: blank canvas rows above and below the map are cut.
  bool trim_vertical_whitespace = false;
  // CORVANE_BASEMAP_GRATICULE: latitude/longitude lines on the scopes that have them.
  bool basemap_graticule = false;
  // CORVANE_BASEMAP_DIR, CORVANE_ASSETS_DIR (and the home folder): where the basemap layers are
  // searched for; copied into ProjectedMapOptions by whoever builds the map's frame.
  BasemapFolders basemap_folders;
  // CORVANE_RENDER_FONT_* (and the user's font folders): the process's text faces, which the entry
  // hands to text::use_fonts once (fonts are chosen once per process).
  text::FontSettings fonts;

  // The settings as `lookup` gives them (a name it leaves unset keeps its default).
  static RenderSettings from(const corvane_core::SettingLookup& lookup);
};

}  // namespace corvane_render
