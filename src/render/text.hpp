#pragma once
// Measuring and drawing text, and the short number labels of colour bars, contours and extrema.
//
// Glyphs are placed one per character (no shaping, no ligatures) at exact sub-pixel positions: the
// pixel size spans the face's ascender to descender, the caret starts at (x, y + ascender * scale)
// and advances by each glyph's advance plus legacy pair kerning. Coverage is blended with the
// renderer's pixel rule. Without any TrueType face the 8x8 bitmap font stands in with fixed metrics.

#include <cstdint>
#include <string>
#include <string_view>

#include "render/draw.hpp"
#include "render/font.hpp"

namespace corvane_render::text {

// Pixel size of a size step: 12 px regular / 15 px bold at step 1, 16 / 19 at step 2, then 4 px more
// per step; times the scale clamped to 0.65..2.0.
float pixel_size(std::uint32_t step, bool bold, float scale);

// Width in pixels of the ink of `text` (trailing spaces do not count unless the text is all spaces).
std::uint32_t measure_text(std::string_view text, std::uint32_t step, bool bold, float scale);
// Line height in pixels (the step is used unchanged: step 0 is smaller than step 1).
std::uint32_t line_height(std::uint32_t step, bool bold, float scale);
// Draws `text` with the top-left corner of its line at (x, y).
void draw_text_inner(CanvasRef canvas, std::string_view text, std::int32_t x, std::int32_t y, Rgba color,
                     float scale, std::uint32_t step, bool bold);
// The halo behind a label: `text` drawn at every offset (dx, dy) with |dx|, |dy| <= radius other than
// (0, 0), rows of offsets from dy = -radius down and each from dx = -radius right. The same bytes as
// draw_text_inner at each offset in that order, without laying the text out again for each; a radius
// below 1 draws nothing.
void draw_text_halo(CanvasRef canvas, std::string_view text, std::int32_t x, std::int32_t y, std::int32_t radius,
                    Rgba color, float scale, std::uint32_t step, bool bold);

// The same against an explicit font set, for callers that bring their own faces (and for tests of
// the fallback font).
std::uint32_t measure_text_with(const Fonts& fonts, std::string_view text, std::uint32_t step, bool bold,
                                float scale);
std::uint32_t line_height_with(const Fonts& fonts, std::uint32_t step, bool bold, float scale);
void draw_text_inner_with(const Fonts& fonts, CanvasRef canvas, std::string_view text, std::int32_t x,
                          std::int32_t y, Rgba color, float scale, std::uint32_t step, bool bold);
void draw_text_halo_with(const Fonts& fonts, CanvasRef canvas, std::string_view text, std::int32_t x,
                         std::int32_t y, std::int32_t radius, Rgba color, float scale, std::uint32_t step,
                         bool bold);

// Integral values in plain decimal ("3", "-12"); others with one decimal (ties to even on the exact
// value) with trailing zeros and point removed ("2.5", "0.2" for 0.25, "10" for 9.96); "NaN".
std::string format_tick(double value);

}  // namespace corvane_render::text
