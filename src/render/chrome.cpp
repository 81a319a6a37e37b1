#include "render/chrome.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/elapsed.hpp"
#include "core/text.hpp"
#include "render/no_data.hpp"
#include "render/text.hpp"

namespace corvane_render::chrome {

namespace {

using Clock = std::chrono::steady_clock;

// More ticks than this cannot be labelled on any canvas; it bounds a pathological tiny step.
constexpr std::size_t kMaxTicks = 10000;

using corvane_core::ms_since;

std::int32_t to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int64_t round_i64(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  return static_cast<std::int64_t>(std::clamp(std::round(v), -9.0e18, 9.0e18));
}

// Writes a colour as it is (alpha included) where the pixel lies on the canvas. Loops over rows and
// columns start at the canvas edge, so rectangles from far outside it cost nothing.
void put(CanvasRef canvas, std::int64_t x, std::int64_t y, Rgba c) {
  if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) {
    return;
  }
  std::uint8_t* p =
      canvas.data + 4 * (static_cast<std::size_t>(y) * canvas.width + static_cast<std::size_t>(x));
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

// Mixes with a = alpha / 255 and leaves the pixel opaque.
void mix(CanvasRef canvas, std::int64_t x, std::int64_t y, Rgba c) {
  if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) {
    return;
  }
  std::uint8_t* p =
      canvas.data + 4 * (static_cast<std::size_t>(y) * canvas.width + static_cast<std::size_t>(x));
  const double a = c.a / 255.0;
  const std::uint8_t src[3] = {c.r, c.g, c.b};
  for (int k = 0; k < 3; ++k) {
    p[k] = static_cast<std::uint8_t>(std::clamp(std::round(p[k] * (1.0 - a) + src[k] * a), 0.0, 255.0));
  }
  p[3] = 255;
}

std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(corvane_core::trim_unicode_whitespace(*s)) : std::string();
}

void draw(CanvasRef canvas, const std::string& s, std::int64_t x, std::int64_t y, Rgba c, std::uint32_t step,
          bool bold) {
  text::draw_text_inner(canvas, s, to_i32(x), to_i32(y), c, 1.0f, step, bold);
}

std::int64_t width_of(const std::string& s, std::uint32_t step, bool bold) {
  return text::measure_text(s, step, bold, 1.0f);
}

std::uint32_t max_width(std::int64_t w) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(w, 0, std::numeric_limits<std::uint32_t>::max()));
}

void draw_titles(CanvasRef canvas, const ChromeInputs& in, const ChromeLayout& layout) {
  const std::uint32_t step = layout.title_size;
  const std::int64_t step1 = step == 0 ? 1 : step;
  std::int64_t left = layout.map_x;
  std::int64_t right = layout.map_x + layout.map_w;
  std::int64_t title_top = layout.title_y;
  std::int64_t subtitle_top = layout.subtitle_y;
  if (in.domain_frame && in.domain_frame->title_on_frame && in.frame_rect) {
    left = layout.map_x + in.frame_rect->left;
    right = layout.map_x + in.frame_rect->right;
    const std::int64_t regular_h = text::line_height(static_cast<std::uint32_t>(step1), false, 1.0f);
    const std::int64_t bold_h = text::line_height(static_cast<std::uint32_t>(step1), true, 1.0f);
    subtitle_top = std::max<std::int64_t>(0, layout.map_y + in.frame_rect->top - (regular_h + 5 * step1));
    title_top = std::max<std::int64_t>(0, subtitle_top - (bold_h + 2 * step1));
  }
  const std::int64_t w = std::max<std::int64_t>(right - left, 1);
  const std::int64_t centre = left + (right - left) / 2;
  const ChromePresentation& p = in.presentation;
  if (p.plot_style <= 4) {
    if (in.title) {
      draw(canvas, ellipsize_text_to_width(*in.title, max_width(w), step, true), left, title_top,
           p.title_color, step, true);
    }
    std::string line;
    for (const auto* s : {&in.subtitle_left, &in.subtitle_center, &in.subtitle_right}) {
      const std::string t = trimmed(*s);
      if (!t.empty()) {
        line += line.empty() ? t : " | " + t;
      }
    }
    if (!line.empty()) {
      const std::string fitted = ellipsize_text_to_width(line, max_width(w), step, false);
      draw(canvas, fitted, right - width_of(fitted, step, false), subtitle_top, p.subtitle_color, step,
           false);
    }
    return;
  }
  if (const std::string t = trimmed(in.title); !t.empty()) {
    draw(canvas, ellipsize_text_to_width(t, max_width(w), step, true), left, title_top, p.title_color, step,
         true);
  }
  const std::int64_t room = std::max<std::int64_t>(w - 18 * static_cast<std::int64_t>(step), 0);
  if (const std::string t = trimmed(in.subtitle_left); !t.empty()) {
    const std::int64_t max_w = std::max<std::int64_t>(in.subtitle_right ? room / 2 : room, 1);
    draw(canvas, ellipsize_text_to_width(t, max_width(max_w), step, false), left, subtitle_top,
         p.subtitle_color, step, false);
  }
  if (const std::string t = trimmed(in.subtitle_center); !t.empty()) {
    const std::string fitted = ellipsize_text_to_width(t, max_width(room), step, false);
    draw(canvas, fitted, centre - width_of(fitted, step, false) / 2, subtitle_top, p.subtitle_color, step,
         false);
  }
  if (const std::string t = trimmed(in.subtitle_right); !t.empty()) {
    const std::int64_t max_w = std::max<std::int64_t>(in.subtitle_left ? room / 2 : room, 1);
    const std::string fitted = ellipsize_text_to_width(t, max_width(max_w), step, false);
    draw(canvas, fitted, right - width_of(fitted, step, false), subtitle_top, p.subtitle_color, step, false);
  }
}

void draw_border_and_frame(CanvasRef canvas, const ChromeInputs& in, const ChromeLayout& layout) {
  const ChromePresentation& p = in.presentation;
  if (p.data_outline && !(in.data_mask && !in.domain_frame)) {
    // Mixed, not written: a translucent outline colour written as it is would leave a see-through
    // ring round the map (and, scaled down from a supersampled canvas, a blurred one).
    const std::int64_t w = std::max<std::int64_t>(layout.map_w, 1);
    const std::int64_t h = std::max<std::int64_t>(layout.map_h, 1);
    for (std::int64_t x = std::max<std::int64_t>(layout.map_x, 0);
         x < std::min<std::int64_t>(layout.map_x + w, canvas.width); ++x) {
      mix(canvas, x, layout.map_y, p.data_outline_color);
      if (h > 1) mix(canvas, x, layout.map_y + h - 1, p.data_outline_color);
    }
    for (std::int64_t y = std::max<std::int64_t>(layout.map_y, 0) + 1;
         y < std::min<std::int64_t>(layout.map_y + h - 1, canvas.height); ++y) {
      mix(canvas, layout.map_x, y, p.data_outline_color);
      if (w > 1) mix(canvas, layout.map_x + w - 1, y, p.data_outline_color);
    }
  }
  if (in.domain_frame && in.frame_rect) {
    Rgba color;
    std::uint32_t width;
    const std::uint32_t ow = in.domain_frame->outline_width;
    if (p.plot_style == 0) {
      color = in.domain_frame->outline_color;
      width = std::max<std::uint32_t>(ow, 1);
    } else if (p.plot_style <= 4) {
      color = Rgba{18, 24, 32, 235};
      width = ow < 2 ? 1 : (ow <= 4 ? 2 : ow);
    } else {
      color = Rgba{0, 0, 0, 255};
      width = ow < 2 ? 1 : 2;
    }
    const double l = static_cast<double>(layout.map_x + in.frame_rect->left);
    const double r = static_cast<double>(layout.map_x + in.frame_rect->right);
    const double t = static_cast<double>(layout.map_y + in.frame_rect->top);
    const double b = static_cast<double>(layout.map_y + in.frame_rect->bottom);
    draw_line_aa_width(canvas, color, width, l, t, r, t);
    draw_line_aa_width(canvas, color, width, r, t, r, b);
    draw_line_aa_width(canvas, color, width, r, b, l, b);
    draw_line_aa_width(canvas, color, width, l, b, l, t);
  }
}

Rgba stepped_color(std::span<const double> levels, std::span<const Rgba> colors, double rel, bool vertical) {
  const double first = levels.front();
  const double last = levels.back();
  if (!std::isfinite(first) || !std::isfinite(last) || last <= first || colors.empty()) {
    return Rgba{0, 0, 0, 0};
  }
  rel = std::min(rel, 1.0);
  if (vertical) {
    rel = std::max(rel, 0.0);
  }
  const double v = first + (last - first) * rel;
  if (v < first) {
    return colors.front();
  }
  const std::int64_t at_or_below = std::upper_bound(levels.begin(), levels.end(), v) - levels.begin();
  std::int64_t k = std::max<std::int64_t>(at_or_below - 1, 0);
  k = std::min<std::int64_t>(k, static_cast<std::int64_t>(levels.size()) - 2);
  k = std::min<std::int64_t>(k, static_cast<std::int64_t>(colors.size()) - 1);
  return colors[static_cast<std::size_t>(k)];
}

// Whether ascending fill levels span the same range as a bar from `first` to `last` (densified
// levels compute their last value, so the ends may differ in the last bits).
bool refines(std::span<const double> fill, double first, double last) {
  if (fill.size() < 2 || !(last > first)) return false;
  const double tolerance = 1e-9 * (last - first);
  return std::fabs(fill.front() - first) <= tolerance && std::fabs(fill.back() - last) <= tolerance;
}

// Where the colour bar lies and what it is painted with: the bar proper (its bands, separators and
// ticks) and, around it, the whole bar with the end caps carved from it.
struct BarGeometry {
  std::span<const double> levels;
  std::span<const Rgba> colors;
  std::span<const double> paint_levels;
  std::span<const Rgba> paint_colors;
  double first = 0.0, last = 0.0;
  bool vertical = false;
  bool spans = false;
  std::int64_t bx = 0, by = 0, bw = 0, bh = 0;  // the bar proper
  std::int64_t ox = 0, oy = 0, ow = 0, oh = 0;  // the whole bar, caps included
  std::int64_t cap_low = 0, cap_high = 0;       // left or bottom end, right or top end
  // The right and bottom edges clipped to the canvas, of the bar proper and of the whole bar.
  std::int64_t right = 0, bottom = 0, outer_right = 0, outer_bottom = 0;
  // The no-data swatch beyond the bar's far end, and its label's top-left corner.
  struct Swatch {
    std::int64_t x = 0, y = 0, w = 0, h = 0;
    std::int64_t label_x = 0, label_y = 0;
    std::int64_t line_h = 0;  // the label in two lines this far apart (the narrow column of an upright bar)
  };
  std::optional<Swatch> no_data;
};

constexpr std::string_view kNoDataLabel = "No data";
constexpr std::string_view kNoDataLines[2] = {"No", "data"};

// The bar's place (on the domain frame when the frame carries it), its paint and its end caps; none
// when there is no bar to draw.
std::optional<BarGeometry> place_colorbar(CanvasRef canvas, const ChromeInputs& in, const ChromeLayout& layout) {
  if (!in.show_colorbar) {
    return std::nullopt;
  }
  BarGeometry g;
  g.levels = in.colorbar_levels.size() >= 2 ? in.colorbar_levels : in.levels;
  g.colors = !in.colorbar_colors.empty() ? in.colorbar_colors : in.colors;
  if (g.levels.size() < 2) {
    return std::nullopt;
  }
  g.first = g.levels.front();
  g.last = g.levels.back();
  g.vertical = in.presentation.colorbar_right;
  std::int64_t bx = layout.colorbar_x, by = layout.colorbar_y, bw = layout.colorbar_w, bh = layout.colorbar_h;
  if (!g.vertical && in.domain_frame && in.domain_frame->colorbar_on_frame && in.frame_rect) {
    const std::int64_t fl = layout.map_x + in.frame_rect->left;
    const std::int64_t fr = layout.map_x + in.frame_rect->right;
    const std::int64_t d = fr - fl;
    const std::int64_t inset = std::min(d / 4, layout.colorbar_x - layout.map_x);
    bx = fl + inset;
    bw = std::max<std::int64_t>(d - 2 * inset, 1);
    by = std::min(layout.colorbar_y, layout.map_y + in.frame_rect->bottom + layout.text_band + 8);
  }
  // The no-data swatch, carved from the bar's far end when the bar keeps two thirds of its length: an
  // upright bar's bottom (its label in the tick labels' column), a lying bar's right end (its label
  // in the tick labels' row).
  if (in.no_data_legend) {
    const std::uint32_t step = layout.title_size;
    const std::int64_t step1 = step == 0 ? 1 : step;
    const std::int64_t text_h = text::line_height(static_cast<std::uint32_t>(step1), false, 1.0f);
    const std::int64_t text_w = width_of(std::string(kNoDataLabel), step, false);
    if (g.vertical) {
      const std::int64_t h = std::max(bw, 2 * text_h), gap = text_h / 2 + 2 * step1;
      if (3 * (h + gap) <= bh) {
        bh -= h + gap;
        const std::int64_t y = by + bh + gap;
        g.no_data = BarGeometry::Swatch{bx, y, bw, h, bx + bw + 6 * step1, y + (h - 2 * text_h) / 2, text_h};
      }
    } else {
      const std::int64_t w = std::max(text_w, 2 * bh), gap = 6 * step1;
      if (3 * (w + gap) <= bw) {
        bw -= w + gap;
        const std::int64_t x = bx + bw + gap;
        g.no_data = BarGeometry::Swatch{x, by, w, bh, x + (w - text_w) / 2,
                                        std::max<std::int64_t>(by - layout.text_band, 0)};
      }
    }
  }
  // A stepped bar is painted with the colours the map is filled with. When the fill's levels refine
  // the bar's (a densified fill: the default style cuts every bar band into sixteen), one colour per
  // band would leave out most of the map's colours, the top band's included, so the bar is painted
  // with the fill's own bins; its bands, separators and ticks stay on the bar's levels.
  g.paint_levels = g.levels;
  g.paint_colors = g.colors;
  if (!in.smooth_colorbar && in.levels.size() > g.levels.size() && !in.colors.empty() &&
      refines(in.levels, g.first, g.last)) {
    g.paint_levels = in.levels;
    g.paint_colors = in.colors;
  }
  g.spans = std::isfinite(g.first) && std::isfinite(g.last) && g.last > g.first;
  // Values beyond the bar's ends that the map paints in a colour of their own (an extended scale
  // whose over or under colour is not the colour of the bin at that end) get a band in that colour
  // at that end, as long as the bar is thick; it is carved from the bar, so the bar keeps its size,
  // and the levels, separators and ticks run over the rest.
  g.ox = bx;
  g.oy = by;
  g.ow = bw;
  g.oh = bh;
  if (!in.smooth_colorbar && g.spans && !g.paint_colors.empty()) {
    const std::int64_t cap = std::min(g.vertical ? bw : bh, (g.vertical ? bh : bw) / 8);
    const Rgba low = g.paint_colors.front();
    const Rgba high = g.paint_colors[std::min(g.paint_levels.size() - 2, g.paint_colors.size() - 1)];
    if (cap >= 4 && in.under_color && *in.under_color != low) g.cap_low = cap;
    if (cap >= 4 && in.over_color && *in.over_color != high) g.cap_high = cap;
  }
  if (g.vertical) {
    by += g.cap_high;
    bh -= g.cap_high + g.cap_low;
  } else {
    bx += g.cap_low;
    bw -= g.cap_low + g.cap_high;
  }
  g.bx = bx;
  g.by = by;
  g.bw = bw;
  g.bh = bh;
  g.right = std::min<std::int64_t>(bx + bw, canvas.width);
  g.bottom = std::min<std::int64_t>(by + bh, canvas.height);
  g.outer_right = std::min<std::int64_t>(g.ox + g.ow, canvas.width);
  g.outer_bottom = std::min<std::int64_t>(g.oy + g.oh, canvas.height);
  return g;
}

// The end caps, the bands (one colour per column, or row when vertical) and the separators between
// the bar's levels.
void paint_colorbar(CanvasRef canvas, const ChromeInputs& in, const BarGeometry& g) {
  const std::int64_t bx = g.bx, by = g.by, bw = g.bw, bh = g.bh;
  const std::int64_t ox = g.ox, oy = g.oy, ow = g.ow, oh = g.oh;
  const auto fill_rect = [&](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Rgba c) {
    for (std::int64_t y = std::max<std::int64_t>(y0, 0); y < std::min<std::int64_t>(y1, canvas.height); ++y) {
      for (std::int64_t x = std::max<std::int64_t>(x0, 0); x < std::min<std::int64_t>(x1, canvas.width); ++x) {
        put(canvas, x, y, c);
      }
    }
  };
  if (g.cap_low != 0) {
    if (g.vertical) {
      fill_rect(ox, oy + oh - g.cap_low, g.outer_right, g.outer_bottom, *in.under_color);
    } else {
      fill_rect(ox, oy, ox + g.cap_low, g.outer_bottom, *in.under_color);
    }
  }
  if (g.cap_high != 0) {
    if (g.vertical) {
      fill_rect(ox, oy, g.outer_right, oy + g.cap_high, *in.over_color);
    } else {
      fill_rect(ox + ow - g.cap_high, oy, g.outer_right, g.outer_bottom, *in.over_color);
    }
  }
  // Fill, one colour per column (horizontal) or row (vertical).
  if (!g.vertical) {
    for (std::int64_t x = std::max<std::int64_t>(bx, 0); x < g.right; ++x) {
      const double rel =
          (static_cast<double>(x - bx) + 0.5) / static_cast<double>(std::max<std::int64_t>(bw, 1));
      const Rgba c = in.smooth_colorbar ? smooth_color_at_rel(g.levels, g.colors, rel)
                                        : stepped_color(g.paint_levels, g.paint_colors, rel, false);
      for (std::int64_t y = std::max<std::int64_t>(by, 0); y < g.bottom; ++y) {
        put(canvas, x, y, c);
      }
    }
  } else {
    for (std::int64_t y = std::max<std::int64_t>(by, 0); y < g.bottom; ++y) {
      const double rel =
          1.0 - (static_cast<double>(y - by) + 0.5) / static_cast<double>(std::max<std::int64_t>(bh, 1));
      const Rgba c = in.smooth_colorbar ? smooth_color_at_rel(g.levels, g.colors, rel)
                                        : stepped_color(g.paint_levels, g.paint_colors, rel, true);
      for (std::int64_t x = std::max<std::int64_t>(bx, 0); x < g.right; ++x) {
        put(canvas, x, y, c);
      }
    }
  }
  const ChromePresentation& p = in.presentation;
  if (!in.smooth_colorbar && g.levels.size() > 2 && g.spans) {
    for (std::size_t i = 1; i + 1 < g.levels.size(); ++i) {
      const double t = std::clamp((g.levels[i] - g.first) / (g.last - g.first), 0.0, 1.0);
      if (!g.vertical) {
        const std::int64_t col = bx + round_i64(t * static_cast<double>(bw));
        if (col >= 0 && col < canvas.width) {
          for (std::int64_t y = std::max<std::int64_t>(by + 1, 0); y <= g.bottom - 2; ++y) {
            mix(canvas, col, y, p.colorbar_separator_color);
          }
        }
      } else {
        const std::int64_t row = by + round_i64((1.0 - t) * static_cast<double>(bh));
        if (row >= 0 && row < canvas.height) {
          for (std::int64_t x = std::max<std::int64_t>(bx + 1, 0); x <= g.right - 2; ++x) {
            mix(canvas, x, row, p.colorbar_separator_color);
          }
        }
      }
    }
  }
}

// A one-pixel rectangle round [x0, x1) x [y0, y1) in the bar's outline colour.
void outline_rect(CanvasRef canvas, const ChromePresentation& p, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                  std::int64_t y1) {
  for (std::int64_t x = std::max<std::int64_t>(x0, 0); x < x1; ++x) {
    put(canvas, x, y0, p.colorbar_outline_color);
    put(canvas, x, y1 - 1, p.colorbar_outline_color);
  }
  for (std::int64_t y = std::max<std::int64_t>(y0, 0); y < y1; ++y) {
    put(canvas, x0, y, p.colorbar_outline_color);
    put(canvas, x1 - 1, y, p.colorbar_outline_color);
  }
}

// The outline of the bar proper, and of the whole bar when it has caps.
void outline_colorbar(CanvasRef canvas, const ChromePresentation& p, const BarGeometry& g) {
  outline_rect(canvas, p, g.bx, g.by, g.right, g.bottom);
  if (g.cap_low != 0 || g.cap_high != 0) outline_rect(canvas, p, g.ox, g.oy, g.outer_right, g.outer_bottom);
}

// Tick marks at `rels` (fractions along the bar): above a horizontal bar, right of a vertical one.
void draw_colorbar_tick_marks(CanvasRef canvas, const ChromePresentation& p, const BarGeometry& g,
                              std::span<const double> rels) {
  for (double rel : rels) {
    if (!(rel >= 0.0 && rel <= 1.0)) {
      continue;
    }
    if (!g.vertical) {
      if (g.by >= 4) {
        const std::int64_t col = g.bx + round_i64(rel * static_cast<double>(g.bw));
        if (col >= 0 && col < canvas.width) {
          for (std::int64_t d = 1; d <= 3; ++d) {
            put(canvas, col, g.by - d, p.colorbar_tick_color);
          }
        }
      }
    } else if (g.bx + g.bw < canvas.width) {
      const std::int64_t row = g.by + round_i64((1.0 - rel) * static_cast<double>(g.bh));
      if (row >= 0 && row < canvas.height) {
        for (std::int64_t d = 0; d <= 3; ++d) {
          put(canvas, g.bx + g.bw + d, row, p.colorbar_tick_color);
        }
      }
    }
  }
}

// Tick labels above a horizontal bar, centred on their ticks; a label that would overlap the one
// before it is left out.
void draw_colorbar_labels_above(CanvasRef canvas, const ChromePresentation& p, const ChromeLayout& layout,
                                const BarGeometry& g, std::span<const double> ticks, std::span<const double> rels) {
  const std::uint32_t step = layout.title_size;
  const std::int64_t step1 = step == 0 ? 1 : step;
  const std::int64_t top = std::max<std::int64_t>(g.by - layout.text_band, 0);
  const std::int64_t l = std::min<std::int64_t>(canvas.width - 1, g.bx);
  const std::int64_t r = g.right;
  if (r <= l) {
    return;
  }
  bool have_previous = false;
  std::int64_t prev_end = 0;
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    const std::string label = text::format_tick(ticks[k]);
    const std::int64_t w = width_of(label, step, false);
    if (w >= r - l) {
      continue;
    }
    const std::int64_t cx = static_cast<std::int64_t>(std::trunc(static_cast<double>(g.bx) + rels[k] * g.bw));
    const std::int64_t x = std::clamp(cx - w / 2, l, std::max(l, r - w));
    if (have_previous && !(x > prev_end)) {
      continue;
    }
    draw(canvas, label, x, top, p.colorbar_label_color, step, false);
    have_previous = true;
    prev_end = x + w + 6 * step1;
  }
}

// Tick labels right of a vertical bar, centred on their ticks and kept within the bar's height; a
// label that would overlap the one above it is left out.
void draw_colorbar_labels_beside(CanvasRef canvas, const ChromePresentation& p, const ChromeLayout& layout,
                                 const BarGeometry& g, std::span<const double> ticks, std::span<const double> rels) {
  const std::uint32_t step = layout.title_size;
  const std::int64_t step1 = step == 0 ? 1 : step;
  const std::int64_t h = text::line_height(static_cast<std::uint32_t>(step1), false, 1.0f);
  const std::int64_t x = g.bx + g.bw + 6 * step1;
  const std::int64_t lower = std::min<std::int64_t>(canvas.height - 1, g.by);
  const std::int64_t upper = std::max(lower, g.bottom - h);
  if (g.bottom <= lower) {
    return;
  }
  struct Placed {
    std::int64_t y;
    std::string text;
  };
  std::vector<Placed> placed;
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    if (!std::isfinite(rels[k])) {
      continue;
    }
    const std::int64_t y =
        std::clamp(round_i64(static_cast<double>(g.by) + (1.0 - rels[k]) * g.bh) - h / 2, lower, upper);
    placed.push_back({y, text::format_tick(ticks[k])});
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.y < b.y; });
  bool have_previous = false;
  std::int64_t prev_end = 0;
  for (const Placed& label : placed) {
    if (have_previous && !(label.y > prev_end)) {
      continue;
    }
    draw(canvas, label.text, x, label.y, p.colorbar_label_color, step, false);
    have_previous = true;
    prev_end = label.y + h + 2 * step1;
  }
}

// The no-data swatch in the map's hatch, outlined as the bar is, and its label.
void draw_no_data_swatch(CanvasRef canvas, const ChromeInputs& in, const ChromeLayout& layout,
                         const BarGeometry::Swatch& s) {
  const ChromePresentation& p = in.presentation;
  const std::int64_t x1 = std::min<std::int64_t>(s.x + s.w, canvas.width);
  const std::int64_t y1 = std::min<std::int64_t>(s.y + s.h, canvas.height);
  for (std::int64_t y = std::max<std::int64_t>(s.y, 0); y < y1; ++y) {
    for (std::int64_t x = std::max<std::int64_t>(s.x, 0); x < x1; ++x) {
      put(canvas, x, y, no_data_hatch_at(x, y, in.pattern_scale));
    }
  }
  outline_rect(canvas, p, s.x, s.y, x1, y1);
  if (s.line_h == 0) {
    draw(canvas, std::string(kNoDataLabel), s.label_x, s.label_y, p.colorbar_label_color, layout.title_size, false);
    return;
  }
  for (std::size_t k = 0; k < 2; ++k) {
    draw(canvas, std::string(kNoDataLines[k]), s.label_x, s.label_y + std::int64_t(k) * s.line_h,
         p.colorbar_label_color, layout.title_size, false);
  }
}

void draw_colorbar(CanvasRef canvas, const ChromeInputs& in, const ChromeLayout& layout, ChromeTiming& out) {
  const auto placed = place_colorbar(canvas, in, layout);
  if (!placed) {
    return;
  }
  const BarGeometry& g = *placed;
  const ChromePresentation& p = in.presentation;
  paint_colorbar(canvas, in, g);
  outline_colorbar(canvas, p, g);
  if (g.no_data) {
    draw_no_data_swatch(canvas, in, layout, *g.no_data);
    const auto& s = *g.no_data;
    if (s.line_h != 0)
      out.no_data_label = std::array<std::int64_t, 4>{s.label_x, s.y, canvas.width, s.y + s.h};
  }
  if (!(g.last - g.first > 0.0)) {
    return;
  }
  const std::vector<double> ticks = colorbar_ticks(g.first, g.last, in.colorbar_tick_step);
  std::vector<double> rels;
  for (double t : ticks) {
    rels.push_back((t - g.first) / (g.last - g.first));
  }
  draw_colorbar_tick_marks(canvas, p, g, rels);
  if (!g.vertical) {
    draw_colorbar_labels_above(canvas, p, layout, g, ticks, rels);
  } else {
    draw_colorbar_labels_beside(canvas, p, layout, g, ticks, rels);
  }
}

}  // namespace

std::string ellipsize_text_to_width(std::string_view text, std::uint32_t max_w, std::uint32_t step,
                                    bool bold) {
  const std::string s(text);
  if (text::measure_text(s, step, bold, 1.0f) <= max_w) {
    return s;
  }
  if (text::measure_text("...", step, bold, 1.0f) >= max_w) {
    return "...";
  }
  std::string prefix;
  std::size_t i = 0;
  while (i < s.size()) {
    // One UTF-8 character at a time.
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    len = std::min(len, s.size() - i);
    const std::string candidate = prefix + s.substr(i, len) + "...";
    if (text::measure_text(candidate, step, bold, 1.0f) > max_w) {
      break;
    }
    prefix += s.substr(i, len);
    i += len;
  }
  return prefix + "...";
}

Rgba smooth_color_at_rel(std::span<const double> levels, std::span<const Rgba> colors, double rel) {
  if (levels.empty() || colors.empty()) {
    return Rgba{0, 0, 0, 0};
  }
  const double first = levels.front();
  const double last = levels.back();
  if (!std::isfinite(first) || !std::isfinite(last) || !(first < last)) {
    return Rgba{0, 0, 0, 0};
  }
  if (colors.size() == 1) {
    return colors.front();
  }
  const double x = first + (last - first) * std::clamp(rel, 0.0, 1.0);
  if (x <= first) {
    return colors.front();
  }
  if (x >= last) {
    return colors.back();
  }
  const std::int64_t count = std::upper_bound(levels.begin(), levels.end(), x) - levels.begin();
  const std::size_t i = static_cast<std::size_t>(
      std::clamp<std::int64_t>(count - 1, 0, static_cast<std::int64_t>(levels.size()) - 2));
  const Rgba c0 = colors[std::min(i, colors.size() - 1)];
  const Rgba c1 = colors[std::min(i + 1, colors.size() - 1)];
  const double span = levels[i + 1] - levels[i];
  const double t = span > 0.0 ? std::clamp((x - levels[i]) / span, 0.0, 1.0) : 0.0;
  auto ch = [&](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::clamp(std::round(a + (b - a) * t), 0.0, 255.0));
  };
  return Rgba{ch(c0.r, c1.r), ch(c0.g, c1.g), ch(c0.b, c1.b), ch(c0.a, c1.a)};
}

std::vector<double> colorbar_ticks(double first, double last, std::optional<double> step) {
  std::vector<double> ticks;
  if (step && std::isfinite(*step) && *step > 0.0) {
    const double s = *step;
    for (double v = first; v <= last + 0.01 * s && ticks.size() < kMaxTicks; v += s) {
      ticks.push_back(v);
    }
    return ticks;
  }
  if (last - first <= 0.0) {
    ticks.push_back(first);
    return ticks;
  }
  const double rough = (last - first) / 10.0;
  const double m = std::pow(10.0, std::floor(std::log10(rough)));
  const double f = rough / m;
  const double s = f < 1.5 ? m : f < 3.5 ? 2 * m : f < 7.5 ? 5 * m : 10 * m;
  if (!std::isfinite(s) || !(s > 0.0)) {
    return ticks;
  }
  for (double v = std::ceil(first / s) * s; v <= last + 0.01 * s && ticks.size() < kMaxTicks; v += s) {
    ticks.push_back(v);
  }
  return ticks;
}

ChromeTiming draw_chrome_and_colorbar(CanvasRef canvas, const ChromeInputs& in, const ChromeLayout& layout) {
  ChromeTiming timing;
  auto start = Clock::now();
  draw_titles(canvas, in, layout);
  draw_border_and_frame(canvas, in, layout);
  timing.chrome_ms = ms_since(start);
  start = Clock::now();
  draw_colorbar(canvas, in, layout, timing);
  timing.colorbar_ms = ms_since(start);
  return timing;
}

}  // namespace corvane_render::chrome
