#pragma once
// Plot styles and visual modes: what a map looks like (chrome spacings, tones, chrome colours,
// colour-bar orientation) and how basemap polygons and lines are styled per role.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "render/color.hpp"

namespace corvane_render {

enum class ProductVisualMode : std::uint8_t {
  FilledMeteorology = 0,
  UpperAirAnalysis = 1,
  OverlayAnalysis = 2,
  SevereDiagnostic = 3,
  PanelMember = 4,
  ComparisonPanel = 5,
};
std::string_view visual_mode_name(ProductVisualMode mode);
std::expected<ProductVisualMode, std::string> parse_visual_mode(std::string_view text);

enum class LineOverlayRole : std::uint8_t { Coast = 0, Lake, International, State, County, Generic };
// NoData: drawn in the no-data hatch (render/no_data.hpp) whatever its own colour.
enum class PolygonFillRole : std::uint8_t { Ocean = 0, Land, Lake, Generic, NoData };
std::string_view line_role_name(LineOverlayRole role);
std::string_view polygon_role_name(PolygonFillRole role);

enum class StaticPlotStyle : std::uint8_t {
  Baseline = 0,
  CleanAtlas,
  CleanAtlasFast,
  CleanAtlasQuality,
  CleanAtlasCombined,
  Operational,
  OperationalFast,
  OperationalQuality,
};
enum class StyleFamily : std::uint8_t { Baseline, Clean, Operational };

std::optional<StaticPlotStyle> parse_plot_style(std::string_view text);
StyleFamily style_family(StaticPlotStyle style);
bool style_raises_density(StaticPlotStyle style);
std::uint32_t style_min_supersample(StaticPlotStyle style);

struct LineworkStyle {
  Rgba color;
  std::uint32_t width = 1;
  bool visible = true;
};

// How strong basemap linework is drawn in the operational styles: alpha scale (0.25..2.0), extra
// width (0..4) and whether county lines are shown (unset: only on severe-diagnostic maps).
struct LineworkSettings {
  float alpha_scale = 1.0f;
  std::uint32_t width_boost = 0;
  std::optional<bool> show_counties;
};

struct RenderPresentation {
  std::uint32_t side_margin = 0;
  std::uint32_t top_band = 0;
  std::uint32_t bottom_band = 0;
  std::uint32_t colorbar_thickness = 0;
  std::uint32_t colorbar_gap = 0;
  std::uint32_t colorbar_inset = 0;
  Rgba canvas_tone;
  Rgba map_tone;
  StaticPlotStyle plot_style = StaticPlotStyle::Baseline;
  ProductVisualMode visual_mode = ProductVisualMode::FilledMeteorology;
  bool colorbar_right = false;
  Rgba colorbar_outline_color;
  Rgba colorbar_separator_color;
  Rgba colorbar_tick_color;
  Rgba colorbar_label_color;
  bool data_outline = false;
  Rgba data_outline_color;
  Rgba title_color;
  Rgba subtitle_color;
  LineworkSettings linework;
  // A frame a few degrees across or less: its county lines are shown in every mode (unless the
  // linework settings turn them off), since at that scale they are most of what places the map.
  bool local_frame = false;

  static RenderPresentation for_mode_with_style(ProductVisualMode mode, StaticPlotStyle style);
  // None means the polygon is not filled.
  std::optional<Rgba> polygon_style(PolygonFillRole role, Rgba own) const;
  LineworkStyle linework_style(LineOverlayRole role, Rgba own, std::uint32_t own_width) const;
};

}  // namespace corvane_render
