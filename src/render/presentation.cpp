/*
 * Decides how a map looks: spacing, tones, polygon fills and line styles, from a plot style and a
 * visual mode. A style word is parsed into a plot style, style_family reduces that to one of three
 * families, and for_mode_with_style fills a presentation from the pair. The presentation keeps
 * both values, and the polygon and line lookups read them again for each role they are asked
 * about. Several tables here are indexed by enumerator value, so the order of the enumerators and
 * of the table rows must change together.
 */
#include "render/presentation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/settings.hpp"
#include "render/no_data.hpp"

namespace corvane_render {
namespace {

constexpr Rgba rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return Rgba{r, g, b, 255};
}

// The cap applies before the scale, so a scale above 1 can exceed it: alpha 200 with cap 148 and
// scale 1.25 gives 185. Results of 255 and up stop at 255, and the negated test turns a NaN or
// negative product into 0 before the cast.
std::uint8_t scaled_alpha(float scale, std::uint8_t alpha, std::uint8_t cap) {
  const float v = scale * static_cast<float>(std::min(alpha, cap));
  const float r = std::round(v);
  if (!(r > 0.0f)) return 0;
  return r >= 255.0f ? 255 : static_cast<std::uint8_t>(r);
}

}  // namespace

// The mode's value is the index into the names; a value past the end gets the first name.
std::string_view visual_mode_name(ProductVisualMode mode) {
  static constexpr std::array<std::string_view, 6> kNames = {"filled_meteorology", "upper_air_analysis",
                                                             "overlay_analysis",   "severe_diagnostic",
                                                             "panel_member",       "comparison_panel"};
  const auto i = static_cast<std::size_t>(mode);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

// Inverts visual_mode_name by trying each value, so the match is exact, case included. The count
// of 6 and the names in the error text are written out by hand and must follow when a mode is
// added.
std::expected<ProductVisualMode, std::string> parse_visual_mode(std::string_view text) {
  for (std::uint8_t i = 0; i < 6; ++i) {
    const auto mode = static_cast<ProductVisualMode>(i);
    if (visual_mode_name(mode) == text) return mode;
  }
  return std::unexpected("unknown variant `" + std::string(text) +
                         "`, expected one of `filled_meteorology`, `upper_air_analysis`, `overlay_analysis`, "
                         "`severe_diagnostic`, `panel_member`, `comparison_panel`");
}

std::string_view line_role_name(LineOverlayRole role) {
  static constexpr std::array<std::string_view, 6> kNames = {"coast", "lake",   "international",
                                                             "state", "county", "generic"};
  const auto i = static_cast<std::size_t>(role);
  return i < kNames.size() ? kNames[i] : "generic";
}

// As with the line roles, the index is the role's value and anything past the table reads as
// generic.
std::string_view polygon_role_name(PolygonFillRole role) {
  static constexpr std::array<std::string_view, 5> kNames = {"ocean", "land", "lake", "generic", "no_data"};
  const auto i = static_cast<std::size_t>(role);
  return i < kNames.size() ? kNames[i] : "generic";
}

std::optional<StaticPlotStyle> parse_plot_style(std::string_view text) {
  using corvane_core::SettingSpace;
  // Blank text is settled here as Baseline, ahead of the table, so it is not treated as an unknown
  // word. The same SettingSpace is used for both steps so that they agree on what counts as space.
  if (corvane_core::setting_word(text, SettingSpace::Ascii).empty()) return StaticPlotStyle::Baseline;
  using S = StaticPlotStyle;
  // Several words lead to the same style, so a style cannot be turned back into the word that
  // chose it.
  static constexpr std::pair<std::string_view, S> kWords[] = {
      {"baseline", S::Baseline},
      {"standard", S::Baseline},
      {"default", S::Baseline},
      {"classic", S::Baseline},
      {"clean", S::CleanAtlas},
      {"atlas", S::CleanAtlas},
      {"clean_atlas", S::CleanAtlas},
      {"fast", S::CleanAtlasFast},
      {"clean_fast", S::CleanAtlasFast},
      {"atlas_fast", S::CleanAtlasFast},
      {"clean_atlas_fast", S::CleanAtlasFast},
      {"production", S::CleanAtlasFast},
      {"quality", S::CleanAtlasQuality},
      {"quality_2x", S::CleanAtlasQuality},
      {"clean_quality", S::CleanAtlasQuality},
      {"clean_quality_2x", S::CleanAtlasQuality},
      {"clean_atlas_quality", S::CleanAtlasQuality},
      {"clean_atlas_quality_2x", S::CleanAtlasQuality},
      {"beauty", S::CleanAtlasQuality},
      {"export", S::CleanAtlasQuality},
      {"best", S::CleanAtlasCombined},
      {"combined", S::CleanAtlasCombined},
      {"presentation", S::CleanAtlasCombined},
      {"clean_combined", S::CleanAtlasCombined},
      {"atlas_combined", S::CleanAtlasCombined},
      {"clean_atlas_combined", S::CleanAtlasCombined},
      {"ops", S::Operational},
      {"operational", S::Operational},
      {"reference", S::Operational},
      {"vellum", S::Operational},
      {"stratoline", S::Operational},
      {"ops_fast", S::OperationalFast},
      {"operational_fast", S::OperationalFast},
      {"vellum_fast", S::OperationalFast},
      {"stratoline_fast", S::OperationalFast},
      {"ops_quality", S::OperationalQuality},
      {"operational_quality", S::OperationalQuality},
      {"operational_quality_2x", S::OperationalQuality},
      {"vellum_quality", S::OperationalQuality},
      {"stratoline_quality", S::OperationalQuality},
  };
  return corvane_core::parse_setting_choice(text, kWords, SettingSpace::Ascii,
                                           corvane_core::WordJoiners::Underscore);
}

// Operational is the default branch: a new style lands there unless it is given a case of its own.
StyleFamily style_family(StaticPlotStyle style) {
  switch (style) {
    case StaticPlotStyle::Baseline:
      return StyleFamily::Baseline;
    case StaticPlotStyle::CleanAtlas:
    case StaticPlotStyle::CleanAtlasFast:
    case StaticPlotStyle::CleanAtlasQuality:
    case StaticPlotStyle::CleanAtlasCombined:
      return StyleFamily::Clean;
    default:
      return StyleFamily::Operational;
  }
}

// The plain member of each family answers false, as does a style not listed.
bool style_raises_density(StaticPlotStyle style) {
  switch (style) {
    case StaticPlotStyle::CleanAtlasFast:
    case StaticPlotStyle::CleanAtlasQuality:
    case StaticPlotStyle::CleanAtlasCombined:
    case StaticPlotStyle::OperationalFast:
    case StaticPlotStyle::OperationalQuality:
      return true;
    default:
      return false;
  }
}

// The styles that return 2 also raise density; the two fast styles raise density yet stay at 1.
std::uint32_t style_min_supersample(StaticPlotStyle style) {
  switch (style) {
    case StaticPlotStyle::CleanAtlasQuality:
    case StaticPlotStyle::CleanAtlasCombined:
    case StaticPlotStyle::OperationalQuality:
      return 2;
    default:
      return 1;
  }
}

// Starts from a default presentation and sets only what depends on style and mode. Fields not
// assigned here, such as linework and local_frame, keep their defaults and can be changed
// afterwards, because the lookups read them at call time.
RenderPresentation RenderPresentation::for_mode_with_style(ProductVisualMode mode, StaticPlotStyle style) {
  RenderPresentation p;
  p.plot_style = style;
  p.visual_mode = mode;
  const auto m = static_cast<unsigned>(mode);
  // Modes 4 and 5, the panel member and the comparison panel, get the tighter spacing in every
  // family.
  const bool panel = m >= 4;
  // The arguments are positional: side margin, top band, bottom band, then colour bar thickness,
  // gap and inset. Swapping two would still compile.
  auto spacing = [&p](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t e,
                      std::uint32_t f) {
    p.side_margin = a;
    p.top_band = b;
    p.bottom_band = c;
    p.colorbar_thickness = d;
    p.colorbar_gap = e;
    p.colorbar_inset = f;
  };
  switch (style_family(style)) {
    case StyleFamily::Baseline: {
      if (panel) {
        spacing(8, 34, 24, 10, 8, 42);
      } else {
        spacing(18, 42, 30, 12, 8, 86);
      }
      // One row per mode, holding the canvas tone and then the map tone. Modes 4 and 5 share the
      // last row, which is why the index is held to 4.
      static constexpr std::array<std::array<Rgba, 2>, 5> kTones = {{
          {rgb(247, 248, 250), rgb(250, 250, 247)},
          {rgb(246, 247, 249), rgb(238, 235, 227)},
          {rgb(255, 255, 255), rgb(255, 255, 255)},
          {rgb(247, 248, 249), rgb(252, 253, 251)},
          {rgb(246, 247, 249), rgb(250, 250, 247)},
      }};
      const auto& t = kTones[std::min(m, 4u)];
      p.canvas_tone = t[0];
      p.map_tone = t[1];
      p.colorbar_outline_color = rgb(92, 100, 112);
      p.colorbar_separator_color = Rgba{255, 255, 255, 70};
      p.colorbar_tick_color = rgb(92, 100, 112);
      p.colorbar_label_color = rgb(0, 0, 0);
      p.data_outline = false;
      p.data_outline_color = Rgba{0, 0, 0, 0};
      p.title_color = rgb(0, 0, 0);
      p.subtitle_color = rgb(0, 0, 0);
      break;
    }
    case StyleFamily::Clean: {
      if (panel) {
        spacing(10, 36, 28, 11, 9, 50);
      } else {
        spacing(18, 44, 36, 12, 10, 104);
      }
      // In this family only the map tone varies with the mode; the canvas and the other colours
      // are the same for all modes.
      static constexpr std::array<Rgba, 5> kMap = {rgb(249, 250, 248), rgb(242, 244, 243), rgb(250, 251, 252),
                                                   rgb(251, 252, 251), rgb(249, 250, 248)};
      p.canvas_tone = rgb(246, 248, 250);
      p.map_tone = kMap[std::min(m, 4u)];
      p.colorbar_outline_color = rgb(76, 86, 100);
      p.colorbar_separator_color = Rgba{255, 255, 255, 82};
      p.colorbar_tick_color = rgb(76, 86, 100);
      p.colorbar_label_color = rgb(44, 52, 64);
      p.data_outline = true;
      p.data_outline_color = Rgba{46, 56, 68, 118};
      p.title_color = rgb(16, 22, 30);
      p.subtitle_color = rgb(82, 92, 106);
      break;
    }
    case StyleFamily::Operational: {
      if (panel) {
        spacing(8, 38, 24, 10, 7, 42);
      } else {
        // The full-size layout moves the colour bar to the right, and its bottom band is just 8,
        // against 30 and 36 in the other families. Panels keep the default colorbar_right and a
        // bottom band of 24.
        spacing(20, 52, 8, 16, 8, 54);
        p.colorbar_right = true;
      }
      p.canvas_tone = rgb(255, 255, 255);
      p.map_tone = rgb(255, 255, 255);
      p.colorbar_outline_color = rgb(0, 0, 0);
      p.colorbar_separator_color = Rgba{255, 255, 255, 115};
      p.colorbar_tick_color = rgb(0, 0, 0);
      p.colorbar_label_color = rgb(0, 0, 0);
      p.data_outline = true;
      p.data_outline_color = rgb(0, 0, 0);
      p.title_color = rgb(0, 0, 0);
      p.subtitle_color = rgb(0, 0, 0);
      break;
    }
  }
  return p;
}

// No value means the polygon is not drawn: scan_polygon then returns an empty scan. For no-data
// polygons the colour returned here only decides whether they are drawn, since the fill itself
// uses the hatch.
std::optional<Rgba> RenderPresentation::polygon_style(PolygonFillRole role, Rgba own) const {
  if (role == PolygonFillRole::Generic) return own;
  if (role == PolygonFillRole::NoData) return kNoDataGround;
  const auto r = static_cast<std::size_t>(role);
  const auto m = static_cast<unsigned>(visual_mode);
  using Row = std::array<std::optional<Rgba>, 3>;  // ocean, land, lake
  // Indexed by the role's value, so the three entries must stay in the order ocean, land, lake.
  Row row;
  switch (style_family(plot_style)) {
    case StyleFamily::Baseline:
      if (m == 1) {
        row = {rgb(242, 246, 250), rgb(232, 228, 217), rgb(232, 241, 247)};
      } else if (m == 2) {
        row = {rgb(247, 250, 253), rgb(255, 255, 255), rgb(240, 247, 252)};
      } else if (m == 3) {
        row = {rgb(246, 250, 253), rgb(252, 252, 249), rgb(239, 246, 251)};
      } else {
        // In modes 0, 4 and 5 ocean and land have no fill, so whatever is already on the canvas
        // stays visible there; lakes are still filled.
        row = {std::nullopt, std::nullopt, rgb(242, 247, 250)};
      }
      break;
    case StyleFamily::Clean:
      if (m == 1) {
        row = {rgb(238, 243, 247), rgb(245, 245, 240), rgb(228, 238, 246)};
      } else if (m == 2) {
        row = {rgb(239, 245, 249), rgb(250, 250, 246), rgb(231, 240, 247)};
      } else {
        row = {rgb(238, 244, 249), rgb(250, 250, 246), rgb(229, 239, 247)};
      }
      break;
    case StyleFamily::Operational:
      row = {rgb(255, 255, 255), rgb(255, 255, 255), rgb(232, 244, 253)};
      break;
  }
  return r < 3 ? row[r] : own;
}

// Gives a line's colour, width and visibility from its role. The line's own colour and width are
// used in full, in part or not at all, depending on the family and role.
LineworkStyle RenderPresentation::linework_style(LineOverlayRole role, Rgba own,
                                                 std::uint32_t own_width) const {
  // In a local frame counties are shown even where the mode would hide them, as in Baseline mode
  // 0. Comparing the optional with false means an unset value passes too; only an explicit false
  // skips this branch. The copy has local_frame cleared, which ends the recursion after one step
  // and yields the colour and width of the ordinary case.
  if (local_frame && role == LineOverlayRole::County && linework.show_counties != false) {
    RenderPresentation wide = *this;
    wide.local_frame = false;
    LineworkStyle style = wide.linework_style(role, own, own_width);
    style.visible = true;
    return style;
  }
  // A width of 0 is treated as 1. w2 also caps it at 2, so an own width of 5 gives w1 = 5 and w2 =
  // 2.
  const std::uint32_t w1 = own_width == 0 ? 1 : own_width;
  const std::uint32_t w2 = std::min(w1, 2u);
  const auto m = static_cast<unsigned>(visual_mode);
  switch (style_family(plot_style)) {
    case StyleFamily::Baseline: {
      // Generic lines must leave before the lookup, as the table has rows only for the other five
      // roles.
      if (role == LineOverlayRole::Generic) return {own, w1, true};
      struct Cell {
        Rgba c;
        std::uint32_t w;
        bool hidden;
      };
      // Rows: coast, lake, international, state, county; columns: modes 0, 1, 2, 3, 4/5.
      static constexpr Cell kTable[5][5] = {
          {{{22, 26, 32, 220}, 2, false},
           {{22, 26, 32, 220}, 2, false},
           {{24, 28, 34, 210}, 2, false},
           {{38, 46, 56, 185}, 1, false},
           {{26, 30, 36, 215}, 2, false}},
          {{{54, 60, 68, 150}, 2, false},
           {{58, 64, 72, 165}, 2, false},
           {{60, 66, 74, 160}, 2, false},
           {{82, 96, 110, 125}, 1, false},
           {{68, 76, 86, 145}, 2, false}},
          {{{72, 80, 92, 210}, 1, false},
           {{68, 76, 86, 255}, 1, false},
           {{74, 82, 94, 255}, 1, false},
           {{72, 82, 94, 170}, 1, false},
           {{92, 100, 110, 255}, 1, false}},
          {{{22, 26, 32, 220}, 2, false},
           {{22, 26, 32, 220}, 2, false},
           {{24, 28, 34, 210}, 2, false},
           {{46, 54, 64, 170}, 1, false},
           {{26, 30, 36, 215}, 2, false}},
          {{{140, 148, 160, 70}, 1, true},
           {{150, 158, 168, 90}, 1, false},
           {{142, 151, 162, 150}, 1, false},
           {{126, 134, 143, 90}, 1, true},
           {{150, 158, 168, 70}, 1, false}},
      };
      // The table's colour, alpha and width replace the line's own entirely, and neither
      // alpha_scale nor width_boost has an effect in this family.
      const auto& cell = kTable[static_cast<std::size_t>(role)][std::min(m, 4u)];
      return {cell.c, cell.w, !cell.hidden};
    }
    case StyleFamily::Clean: {
      // The named roles take a fixed hue and keep only the line's own alpha, capped per role and
      // then scaled. A coast with alpha 255, width 3, scale 1 and boost 1 comes out at alpha 148
      // and width 2 + 1 = 3.
      const float s = linework.alpha_scale;
      const std::uint32_t b = linework.width_boost;
      switch (role) {
        case LineOverlayRole::Coast:
          return {Rgba{34, 42, 52, scaled_alpha(s, own.a, 148)}, w2 + b, true};
        case LineOverlayRole::Lake:
          return {Rgba{70, 86, 102, scaled_alpha(s, own.a, 92)}, w2 + b, true};
        case LineOverlayRole::International:
          return {Rgba{44, 52, 64, scaled_alpha(s, own.a, 124)}, w2 + b, true};
        case LineOverlayRole::State:
          return {Rgba{38, 44, 54, scaled_alpha(s, own.a, 118)}, w2 + b, true};
        // Counties ignore their own width and are hidden in mode 0 alone.
        case LineOverlayRole::County:
          return {Rgba{74, 82, 94, scaled_alpha(s, own.a, 46)}, 1 + b, m != 0};
        // Generic lines keep their own colour with its alpha unscaled; only the width is boosted,
        // up to 8.
        case LineOverlayRole::Generic:
          return {own, std::min(w1 + b, 8u), true};
      }
      break;
    }
    case StyleFamily::Operational: {
      const float s = linework.alpha_scale;
      const std::uint32_t b = linework.width_boost;
      // Coast, international and state lines are one pixel wide before the boost, except in mode
      // 1, where their own width counts up to 2. Each width in this family ends at 4 at most.
      const std::uint32_t wa = m == 1 ? w2 : 1;
      switch (role) {
        case LineOverlayRole::Coast:
          return {Rgba{0, 0, 0, scaled_alpha(s, own.a, 230)}, std::min(wa + b, 4u), true};
        case LineOverlayRole::Lake:
          return {Rgba{72, 142, 196, scaled_alpha(s, own.a, 125)}, std::min(w2 + b, 4u), true};
        case LineOverlayRole::International:
          return {Rgba{0, 0, 0, scaled_alpha(s, own.a, 225)}, std::min(wa + b, 4u), true};
        case LineOverlayRole::State:
          return {Rgba{0, 0, 0, scaled_alpha(s, own.a, m == 1 ? 210 : 185)}, std::min(wa + b, 4u), true};
        case LineOverlayRole::County: {
          // This is the one family whose table step reads show_counties: a set value decides, and
          // when it is unset counties appear in mode 3 only.
          const bool shown = linework.show_counties.value_or(m == 3);
          // The boost is cut to 3 before adding 1, which gives the same limit of 4 without the sum
          // wrapping for a huge boost.
          return {Rgba{0, 0, 0, scaled_alpha(s, own.a, 64)}, std::min(b, 3u) + 1, shown};
        }
        // Unlike in the Clean family, a generic line's alpha is capped and scaled here; its hue
        // stays its own.
        case LineOverlayRole::Generic: {
          Rgba c = own;
          c.a = scaled_alpha(s, own.a, 150);
          return {c, std::min(w1 + b, 4u), true};
        }
      }
      break;
    }
  }
  // Reached only when the style family or role matches no case above; the line is then drawn as it
  // was given.
  return {own, w1, true};
}

}  // namespace corvane_render
