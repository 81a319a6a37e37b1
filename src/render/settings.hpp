#pragma once
// The renderer's settings as one value: read once where a map is asked for (the Python function,
// the tool, the hour runner) and handed down with the drawing, so nothing below reads the process.

#include <cstdint>

#include "core/settings.hpp"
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

  // The settings as `lookup` gives them (a name it leaves unset keeps its default).
  static RenderSettings from(const corvane_core::SettingLookup& lookup);
  // The settings as the process environment gives them now.
  static RenderSettings from_environment();
};

}  // namespace corvane_render
