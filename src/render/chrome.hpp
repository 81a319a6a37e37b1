#pragma once
// Everything drawn around the data after the map layers: the title block, the map border, the
// domain-frame outline and the colour bar with its separators, tick marks and thinned tick labels.
//
// The pass takes the layout rectangles, the presentation colours and the colour map's levels and
// colours as plain values; it never fails and writes no pixel outside the canvas.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/draw.hpp"

namespace corvane_render::chrome {

struct ChromeLayout {
  std::int64_t map_x = 0, map_y = 0, map_w = 0, map_h = 0;
  std::int64_t colorbar_x = 0, colorbar_y = 0, colorbar_w = 0, colorbar_h = 0;
  std::int64_t title_y = 0, subtitle_y = 0;
  std::uint32_t title_size = 1;  // text size step of the chrome
  std::int64_t text_band = 0;
};

struct ChromePresentation {
  std::uint8_t plot_style = 0;  // 0-4 baseline and clean families, 5-7 operational
  bool colorbar_right = false;
  Rgba title_color{0, 0, 0, 255};
  Rgba subtitle_color{0, 0, 0, 255};
  bool data_outline = false;
  Rgba data_outline_color{0, 0, 0, 255};
  Rgba colorbar_outline_color{0, 0, 0, 255};
  Rgba colorbar_separator_color{0, 0, 0, 0};
  Rgba colorbar_tick_color{0, 0, 0, 255};
  Rgba colorbar_label_color{0, 0, 0, 255};
};

struct ChromeDomainFrame {
  Rgba outline_color{0, 0, 0, 255};
  std::uint32_t outline_width = 1;
  bool colorbar_on_frame = false;
  bool title_on_frame = false;
};

// Inclusive offsets of the domain frame from the map rectangle's top-left corner.
struct FrameRectOffsets {
  std::int64_t left = 0, right = 0, top = 0, bottom = 0;
};

struct ChromeInputs {
  std::optional<std::string> title, subtitle_left, subtitle_center, subtitle_right;
  ChromePresentation presentation;
  std::optional<ChromeDomainFrame> domain_frame;
  std::optional<FrameRectOffsets> frame_rect;
  bool data_mask = false;  // the fill produced a data mask (which the layer pass outlines itself)
  std::span<const double> levels;
  std::span<const Rgba> colors;
  std::span<const double> colorbar_levels;
  std::span<const Rgba> colorbar_colors;
  // The colours the map paints below the first and at or above the last fill level, when it does.
  std::optional<Rgba> under_color, over_color;
  std::optional<double> colorbar_tick_step;
  bool show_colorbar = true;
  bool smooth_colorbar = false;
  // The map shows the no-data hatch: the bar gives up its far end (the bottom of an upright bar, the
  // right of a lying one) to a swatch of the hatch labelled "No data". `pattern_scale` as the map's
  // (no_data_hatch_at).
  bool no_data_legend = false;
  std::uint32_t pattern_scale = 1;
};

struct ChromeTiming {
  std::uint64_t chrome_ms = 0;
  std::uint64_t colorbar_ms = 0;
  // The label of the no-data swatch beside an upright bar, when drawn: the rows of the swatch from the
  // label's left end to the canvas's right (x0, y0, x1, y1, ends exclusive). It may reach further
  // right than the tick labels; the map's centring leaves it out, so that a map showing the hatch
  // keeps its frame where the same map without it has it.
  std::optional<std::array<std::int64_t, 4>> no_data_label;
};

ChromeTiming draw_chrome_and_colorbar(CanvasRef canvas, const ChromeInputs& in, const ChromeLayout& layout);

// The text, or its longest prefix followed by "..." that fits `max_width` (scale 1.0).
std::string ellipsize_text_to_width(std::string_view text, std::uint32_t max_width, std::uint32_t step,
                                    bool bold);

// The colour at relative position `rel` of a smooth bar: linear between the colours of the two
// levels around the value.
Rgba smooth_color_at_rel(std::span<const double> levels, std::span<const Rgba> colors, double rel);

// Tick values of a bar from `first` to `last`: every `step` when it is a positive finite number,
// otherwise a 1-2-5 step giving about ten ticks. A zero, negative or not-a-number step is treated as
// absent (the plain loop would never end for zero or negative steps).
std::vector<double> colorbar_ticks(double first, double last, std::optional<double> step);

}  // namespace corvane_render::chrome
