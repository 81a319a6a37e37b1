/*
 * Draws lines, shapes, wind barbs and text into an RGBA byte buffer, with writes clipped so that
 * coordinates off the canvas are harmless. The shapes end in put_pixel_blend or blend_span, while
 * coordinates are widened to 64 bits or saturated on the way so that extreme input cannot wrap.
 * Text is decoded from UTF-8, laid out through FreeType in font units, turned into coverage cells
 * and blended glyph by glyph; with no font loaded, a built-in bitmap alphabet takes over. One font
 * is shared by the whole process and a mutex guards its face. A per-thread TextBoxLog can record
 * where text was inked and what later opaque fills hide, and TextPlacer uses the same layout to
 * find free positions before drawing.
 */
#include "soundkit/render/canvas.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TAGS_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>

#include "render/font.hpp"

namespace soundkit::render::canvas {

namespace {

// Indexed by code minus 32, so 'A' (65) is entry 33. Each entry holds ten rows from the top down,
// and in each row bit 0x40 is the leftmost of seven columns. An entry of zeros draws nothing.
// char_bitmap folds small letters to capitals before it looks here.
constexpr std::array<std::array<std::uint16_t, 10>, 95> kGlyphs{{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 32
    {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00, 0x08, 0x08, 0x00},  // 33
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 34
    {0x14, 0x14, 0x7f, 0x14, 0x14, 0x7f, 0x14, 0x14, 0x00, 0x00},  // 35
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 36
    {0x61, 0x62, 0x04, 0x08, 0x10, 0x20, 0x26, 0x46, 0x00, 0x00},  // 37
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 38
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 39
    {0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x08, 0x04, 0x00},  // 40
    {0x20, 0x10, 0x08, 0x08, 0x08, 0x08, 0x08, 0x10, 0x20, 0x00},  // 41
    {0x00, 0x08, 0x2a, 0x1c, 0x2a, 0x08, 0x00, 0x00, 0x00, 0x00},  // 42
    {0x00, 0x00, 0x08, 0x08, 0x3e, 0x08, 0x08, 0x00, 0x00, 0x00},  // 43
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c, 0x04, 0x08},  // 44
    {0x00, 0x00, 0x00, 0x00, 0x3e, 0x00, 0x00, 0x00, 0x00, 0x00},  // 45
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c, 0x00},  // 46
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x00, 0x00, 0x00},  // 47
    {0x1c, 0x22, 0x41, 0x45, 0x49, 0x51, 0x41, 0x22, 0x1c, 0x00},  // 48
    {0x08, 0x18, 0x28, 0x08, 0x08, 0x08, 0x08, 0x08, 0x3e, 0x00},  // 49
    {0x3c, 0x42, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x7e, 0x00},  // 50
    {0x3c, 0x42, 0x02, 0x1c, 0x02, 0x02, 0x02, 0x42, 0x3c, 0x00},  // 51
    {0x04, 0x0c, 0x14, 0x24, 0x44, 0x7e, 0x04, 0x04, 0x04, 0x00},  // 52
    {0x7e, 0x40, 0x40, 0x7c, 0x02, 0x02, 0x02, 0x42, 0x3c, 0x00},  // 53
    {0x1c, 0x20, 0x40, 0x7c, 0x42, 0x42, 0x42, 0x22, 0x1c, 0x00},  // 54
    {0x7e, 0x02, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00},  // 55
    {0x3c, 0x42, 0x42, 0x3c, 0x42, 0x42, 0x42, 0x42, 0x3c, 0x00},  // 56
    {0x3c, 0x42, 0x42, 0x3e, 0x02, 0x02, 0x04, 0x08, 0x30, 0x00},  // 57
    {0x00, 0x00, 0x08, 0x08, 0x00, 0x00, 0x08, 0x08, 0x00, 0x00},  // 58
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 59
    {0x02, 0x04, 0x08, 0x10, 0x20, 0x10, 0x08, 0x04, 0x02, 0x00},  // 60
    {0x00, 0x00, 0x3e, 0x00, 0x00, 0x3e, 0x00, 0x00, 0x00, 0x00},  // 61
    {0x20, 0x10, 0x08, 0x04, 0x02, 0x04, 0x08, 0x10, 0x20, 0x00},  // 62
    {0x1c, 0x22, 0x02, 0x04, 0x08, 0x08, 0x00, 0x08, 0x08, 0x00},  // 63
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 64
    {0x1c, 0x22, 0x41, 0x41, 0x7f, 0x41, 0x41, 0x41, 0x41, 0x00},  // 65
    {0x7c, 0x42, 0x42, 0x7c, 0x42, 0x42, 0x42, 0x42, 0x7c, 0x00},  // 66
    {0x1e, 0x21, 0x40, 0x40, 0x40, 0x40, 0x40, 0x21, 0x1e, 0x00},  // 67
    {0x7c, 0x42, 0x41, 0x41, 0x41, 0x41, 0x41, 0x42, 0x7c, 0x00},  // 68
    {0x7e, 0x40, 0x40, 0x7c, 0x40, 0x40, 0x40, 0x40, 0x7e, 0x00},  // 69
    {0x7e, 0x40, 0x40, 0x7c, 0x40, 0x40, 0x40, 0x40, 0x40, 0x00},  // 70
    {0x1e, 0x21, 0x40, 0x40, 0x4f, 0x41, 0x41, 0x21, 0x1e, 0x00},  // 71
    {0x41, 0x41, 0x41, 0x7f, 0x41, 0x41, 0x41, 0x41, 0x41, 0x00},  // 72
    {0x3e, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x3e, 0x00},  // 73
    {0x0f, 0x02, 0x02, 0x02, 0x02, 0x02, 0x42, 0x22, 0x1c, 0x00},  // 74
    {0x42, 0x44, 0x48, 0x50, 0x60, 0x50, 0x48, 0x44, 0x42, 0x00},  // 75
    {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x7e, 0x00},  // 76
    {0x41, 0x63, 0x55, 0x49, 0x41, 0x41, 0x41, 0x41, 0x41, 0x00},  // 77
    {0x41, 0x61, 0x51, 0x49, 0x45, 0x43, 0x41, 0x41, 0x41, 0x00},  // 78
    {0x1c, 0x22, 0x41, 0x41, 0x41, 0x41, 0x41, 0x22, 0x1c, 0x00},  // 79
    {0x7c, 0x42, 0x42, 0x7c, 0x40, 0x40, 0x40, 0x40, 0x40, 0x00},  // 80
    {0x1c, 0x22, 0x41, 0x41, 0x41, 0x45, 0x42, 0x22, 0x1d, 0x00},  // 81
    {0x7c, 0x42, 0x42, 0x7c, 0x50, 0x48, 0x44, 0x42, 0x41, 0x00},  // 82
    {0x3e, 0x41, 0x40, 0x3c, 0x02, 0x01, 0x01, 0x42, 0x3c, 0x00},  // 83
    {0x7f, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00},  // 84
    {0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x22, 0x1c, 0x00},  // 85
    {0x41, 0x41, 0x41, 0x22, 0x22, 0x14, 0x14, 0x08, 0x08, 0x00},  // 86
    {0x41, 0x41, 0x41, 0x41, 0x49, 0x55, 0x55, 0x22, 0x22, 0x00},  // 87
    {0x41, 0x22, 0x14, 0x08, 0x08, 0x14, 0x22, 0x41, 0x41, 0x00},  // 88
    {0x41, 0x22, 0x14, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00},  // 89
    {0x7f, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x40, 0x7f, 0x00},  // 90
    {0x1c, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1c, 0x00},  // 91
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 92
    {0x1c, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x1c, 0x00},  // 93
    {0x08, 0x14, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 94
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7f, 0x00},  // 95
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 96
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 97
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 98
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 99
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 100
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 101
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 102
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 103
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 104
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 105
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 106
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 107
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 108
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 109
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 110
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 111
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 112
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 113
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 114
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 115
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 116
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 117
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 118
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 119
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 120
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 121
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 122
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 123
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 124
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 125
    {0x00, 0x00, 0x30, 0x49, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00},  // 126
}};

// A line longer than this (in pixels along either axis) is skipped whole.
constexpr std::int64_t kMaxLineSpan = 10000;
// A wind barb never carries more elements than this, whatever the speed (2000 kt in pennants).
constexpr int kMaxBarbElements = 40;
// A dashed line never draws more pieces than this (pieces finer than half a pixel are not visible).
constexpr int kMaxDashPieces = 40000;
// Thick lines are drawn at most this many offset lines to each side (wider than any canvas needs).
constexpr std::int64_t kMaxHalfThickness = 512;
// Text larger than this scale is drawn at it: glyph buffers stay bounded.
constexpr std::int32_t kMaxTextScale = 256;

// Converts to int32 with truncation toward zero. The range tests must come before the cast,
// because casting NaN or an out-of-range double to an integer is undefined behaviour. NaN becomes
// 0, and 1e12 becomes 2147483647.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Narrows a 64-bit coordinate by pinning it to the nearest int32 limit. A far-off position thus
// stays far off, where a plain cast could wrap it back onto the canvas.
std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Colours carry red in the lowest byte and alpha in the highest, so replacing the top byte keeps
// the hue. The alpha given should be 0 to 255, since higher bits are shifted out.
std::uint32_t with_alpha(std::uint32_t colour, std::uint32_t alpha) {
  return (colour & 0x00ffffffu) | (alpha << 24);
}

bool finite4(double a, double b, double c, double d) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

// Decodes UTF-8 leniently: a malformed sequence yields U+FFFD and resynchronises at the next byte.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // U+FFFD and a length of one byte are the defaults, and they are replaced only after a whole
    // sequence has been decoded. A stray continuation byte matches none of the lead patterns
    // below, leaves need at 0 and so keeps these defaults.
    char32_t cp = 0xfffd;
    std::size_t len = 1;
    if (b0 < 0x80) {
      cp = b0;
    } else {
      std::size_t need = 0;
      char32_t acc = 0;
      if ((b0 & 0xe0) == 0xc0) {
        need = 1;
        acc = b0 & 0x1f;
      } else if ((b0 & 0xf0) == 0xe0) {
        need = 2;
        acc = b0 & 0x0f;
      } else if ((b0 & 0xf8) == 0xf0) {
        need = 3;
        acc = b0 & 0x07;
      }
      bool ok = need > 0 && i + need < text.size() + 1;
      for (std::size_t k = 1; ok && k <= need; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80) {
          ok = false;
        } else {
          // Each continuation byte adds six bits. For E2 82 AC the lead gives 2, then 2 * 64 + 2 =
          // 130, then 130 * 64 + 44 = 8364, which is U+20AC.
          acc = (acc << 6) | (b & 0x3f);
        }
      }
      if (ok) {
        cp = acc;
        len = need + 1;
      }
    }
    f(cp);
    // After a failure this moves on by one byte, so bytes already examined are read again as
    // possible leads. E2 82 41 yields U+FFFD, U+FFFD and 'A', which means a broken sequence does
    // not swallow the letter after it.
    i += len;
  }
}

// Signed-area coverage accumulation over a w x h box (the cell after the last one of each span takes
// the remainder, so the running sum over all cells is the coverage).
class Coverage {
 public:
  // The four spare cells catch what an edge at the right border of the last row writes past w * h.
  // Readers of the running sum need the first w * h cells.
  Coverage(std::size_t w, std::size_t h) : w_(w), h_(h), a_(w * h + 4, 0.0f) {}

  // Adds one outline edge, row by row. Each touched row receives, in total, the signed height of
  // the edge within it, positive for a downward edge and negative for an upward one. In a closed
  // outline these heights cancel in every row, which is why the running sum can continue from one
  // row to the next without a reset. Horizontal edges have no height and add nothing, and skipping
  // them also avoids a division by zero in the slope.
  void line(float x0, float y0, float x1, float y1) {
    if (std::fabs(y0 - y1) <= std::numeric_limits<float>::epsilon()) return;
    float dir = 1.0f;
    if (y0 > y1) {
      std::swap(x0, x1);
      std::swap(y0, y1);
      dir = -1.0f;
    }
    const float dxdy = (x1 - x0) / (y1 - y0);
    float x = x0;
    // An edge that starts above the box is moved along its slope to where it crosses y = 0, since
    // the rows above are not walked.
    if (y0 < 0.0f) x -= y0 * dxdy;
    const std::size_t ystart = y0 > 0.0f ? static_cast<std::size_t>(y0) : 0;
    const std::size_t yend = std::min(h_, static_cast<std::size_t>(std::max(0.0f, std::ceil(y1))));
    for (std::size_t y = ystart; y < yend; ++y) {
      const std::int64_t row = static_cast<std::int64_t>(y * w_);
      // The part of this row the edge covers, which is less than 1 in the row where it starts or
      // ends.
      const float dy = std::min(static_cast<float>(y + 1), y1) - std::max(static_cast<float>(y), y0);
      const float xnext = x + dxdy * dy;
      const float d = dy * dir;
      const float xa = std::min(x, xnext);
      const float xb = std::max(x, xnext);
      const float xa_floor = std::floor(xa);
      const auto xai = static_cast<std::int64_t>(xa_floor);
      const float xb_ceil = std::ceil(xb);
      const auto xbi = static_cast<std::int64_t>(xb_ceil);
      // The edge stays within one column here, so its height is split by its mean position in the
      // cell. A vertical edge at x = 2.25 over a full row gives cell 2 the value 0.75 and cell 3
      // the value 0.25. The running sum is then 0.75 in cell 2 and 1 from cell 3 on.
      if (xbi <= xai + 1) {
        const float xmf = 0.5f * (x + xnext) - xa_floor;
        add(row + xai, d - d * xmf);
        add(row + xai + 1, d * xmf);
      } else {
        // The edge crosses several columns: s is the height gained per column, a0 the triangle
        // covered in the first cell and am the triangle for the last. From x = 0.5 to 2.5 over one
        // full row, s is 0.5 and both triangles are 0.0625. Cells 0 to 3 receive 0.0625, 0.4375,
        // 0.4375 and 0.0625. These add up to 1, as they must, or the error would smear across the
        // cells that follow.
        const float s = 1.0f / (xb - xa);
        const float xaf = xa - xa_floor;
        const float a0 = 0.5f * s * (1.0f - xaf) * (1.0f - xaf);
        const float xbf = xb - xb_ceil + 1.0f;
        const float am = 0.5f * s * xbf * xbf;
        add(row + xai, d * a0);
        if (xbi == xai + 2) {
          add(row + xai + 1, d * (1.0f - a0 - am));
        } else {
          const float a1 = s * (1.5f - xaf);
          add(row + xai + 1, d * (a1 - a0));
          for (std::int64_t xi = xai + 2; xi < xbi - 1; ++xi) add(row + xi, d * s);
          const float a2 = a1 + static_cast<float>(xbi - xai - 3) * s;
          add(row + xbi - 1, d * (1.0f - a2 - am));
        }
        add(row + xbi, d * am);
      }
      // The next row starts where the edge left this one.
      x = xnext;
    }
  }

  // Flattens a quadratic curve into chords for line(). The squared second difference of the
  // control points measures the bend: below 0.333 a single chord will do, and above it the number
  // of chords grows with the fourth root. A value of 27 gives 1 + floor(fourth root of 81) = 4
  // chords. The cap keeps a huge curve at 65.
  void quad(float x0, float y0, float x1, float y1, float x2, float y2) {
    const float devx = x0 - 2.0f * x1 + x2;
    const float devy = y0 - 2.0f * y1 + y2;
    const float devsq = devx * devx + devy * devy;
    if (devsq < 0.333f) {
      line(x0, y0, x2, y2);
      return;
    }
    const int n = 1 + static_cast<int>(std::min(64.0f, std::floor(std::sqrt(std::sqrt(3.0f * devsq)))));
    float px = x0;
    float py = y0;
    // Each chord starts exactly where the previous one ended, and at i = n the weights are 0, 0
    // and 1, so the last one ends on (x2, y2). A gap between chords would leave the contour open
    // and upset the running sum.
    for (int i = 1; i <= n; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(n);
      const float mt = 1.0f - t;
      const float qx = mt * mt * x0 + 2.0f * mt * t * x1 + t * t * x2;
      const float qy = mt * mt * y0 + 2.0f * mt * t * y1 + t * t * y2;
      line(px, py, qx, qy);
      px = qx;
      py = qy;
    }
  }

  const std::vector<float>& cells() const { return a_; }

 private:
  // Cells form one flat array, so a column index equal to the width lands on the first cell of the
  // next row. The running sum picks it up there before that row's first pixel is read, which is
  // what an edge on the right border needs. Indices outside the array are dropped.
  void add(std::int64_t i, float v) {
    if (i >= 0 && static_cast<std::size_t>(i) < a_.size()) a_[static_cast<std::size_t>(i)] += v;
  }
  std::size_t w_, h_;
  std::vector<float> a_;
};

}  // namespace

// Truncates toward zero, unlike round_px: 2.7 gives 2 here and 3 there.
std::int32_t to_px(double v) { return saturate(v); }

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. Rounding comes before saturation
// so that the cast sees a whole number.
std::int32_t round_px(double v) { return saturate(std::round(v)); }

// ---------------------------------------------------------------------------------------------------
// The chart font.

struct TrueTypeFont::Impl {
 public:
  // One glyph as laid out by layout(). The box is in whole canvas pixels with its maximum edges
  // exclusive, so max minus min is its size. When has_box is false, as for a space, the box fields
  // mean nothing, though the advance still moves the pen.
  struct Placed {
    FT_UInt glyph = 0;
    float x = 0.0f;  // pen position
    float y = 0.0f;  // baseline
    float advance = 0.0f;
    bool has_box = false;
    std::int32_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  };

  // Opens the face and hands ownership of it and of the library to a new Impl, whose pointer the
  // caller receives. FreeType reads a memory face in place, so the bytes must stay alive and
  // unchanged as long as the face is used. Each failure path releases what has been opened so far,
  // the face before its library.
  static std::optional<Impl*> parse(std::span<const std::uint8_t> bytes) {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) return std::nullopt;
    FT_Face face = nullptr;
    if (bytes.empty() ||
        FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
      FT_Done_FreeType(lib);
      return std::nullopt;
    }
    // Outlines are required because rasterize decomposes them, and the line height must be
    // positive because scale_for divides by it.
    if (!FT_IS_SCALABLE(face) || face->ascender - face->descender <= 0) {
      FT_Done_Face(face);
      FT_Done_FreeType(lib);
      return std::nullopt;
    }
    auto* f = new Impl();
    f->lib_ = lib;
    f->face_ = face;
    f->ascender = face->ascender;
    f->descender = face->descender;
    f->kerning = FT_HAS_KERNING(face);
    return f;
  }

  // Scale factor (pixels per font unit) for a text scale.
  float scale_for(std::int32_t scale) const {
    // The line height, from ascender to descender, becomes 20 * s + 2 pixels: 22 at scale 1 and 42
    // at scale 2. The descender is normally negative, so a font with 800 and -200 has 1000 units,
    // and scale 1 gives 0.022 pixels per unit. Zero and negative scales count as 1.
    const std::int32_t s = std::clamp(scale, 1, kMaxTextScale);
    const float px = static_cast<float>(20 * s + 2);
    return px / static_cast<float>(ascender - descender);
  }

  // Places the glyphs of a text from left to right with the pen starting at x. The lock is held
  // throughout because each FT_Load_Glyph overwrites the face's single glyph slot. rasterize takes
  // the same non-recursive mutex, so it must not be called from inside this loop.
  std::vector<Placed> layout(std::string_view text, float k, float x, float baseline) const {
    std::lock_guard lock(mu_);
    std::vector<Placed> out;
    float caret = x;
    std::optional<FT_UInt> last;
    for_each_code_point(text, [&](char32_t cp) {
      Placed g;
      // A character the font lacks gets index 0, the font's missing-glyph entry, and is laid out
      // like any other.
      g.glyph = FT_Get_Char_Index(face_, cp);
      if (last && kerning) {
        // Kerning shifts the pen before this glyph's position is recorded. It applies from the
        // second glyph on and is asked for in font units, so k turns it into pixels like the other
        // measures.
        FT_Vector kv{};
        if (FT_Get_Kerning(face_, *last, g.glyph, FT_KERNING_UNSCALED, &kv) == 0) {
          caret += static_cast<float>(kv.x) * k;
        }
      }
      last = g.glyph;
      g.x = caret;
      g.y = baseline;
      // Loading without scaling or hinting keeps advances and outlines in font units, so the
      // layout is proportional at all sizes. If the load fails, the glyph stays in the list with
      // no box and no advance.
      if (FT_Load_Glyph(face_, g.glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0) {
        const FT_GlyphSlot slot = face_->glyph;
        g.advance = static_cast<float>(slot->advance.x) * k;
        if (slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_points > 0) {
          FT_BBox box;
          FT_Outline_Get_CBox(&slot->outline, &box);
          // The control box may be larger than the ink but not smaller, so the cells cover the
          // whole outline. Rounding is outward: with k = 0.022 and the pen at 10, units 50 to 480
          // span 11.1 to 20.56 and give columns 11 to 21. Font y points up and canvas y points
          // down, so the top edge comes from yMax.
          const std::int32_t x0 = saturate(std::floor(static_cast<float>(box.xMin) * k + caret));
          const std::int32_t x1 = saturate(std::ceil(static_cast<float>(box.xMax) * k + caret));
          const std::int32_t y0 = saturate(std::floor(-static_cast<float>(box.yMax) * k + baseline));
          const std::int32_t y1 = saturate(std::ceil(-static_cast<float>(box.yMin) * k + baseline));
          if (x1 > x0 && y1 > y0) {
            g.has_box = true;
            g.min_x = x0;
            g.max_x = x1;
            g.min_y = y0;
            g.max_y = y1;
          }
        }
      }
      caret += g.advance;
      out.push_back(g);
    });
    return out;
  }

  // Coverage cells of a placed glyph over its box, row-major, as signed increments.
  std::vector<float> rasterize(const Placed& g, float k) const {
    const auto w = static_cast<std::size_t>(static_cast<std::int64_t>(g.max_x) - g.min_x);
    const auto h = static_cast<std::size_t>(static_cast<std::int64_t>(g.max_y) - g.min_y);
    Coverage cov(w, h);
    std::lock_guard lock(mu_);
    if (FT_Load_Glyph(face_, g.glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
      return cov.cells();
    }
    // State passed through FreeType's user pointer, as the callbacks are plain functions and
    // cannot capture. The offsets move the box's top left corner to cell (0, 0): with the pen at
    // 10 and min_x at 11, ox is -1 and unit 50 lands at x = 0.1. cx and cy hold the current point,
    // which each callback must update for the next one.
    struct Ctx {
      Coverage* cov;
      float k, ox, oy;
      float cx = 0, cy = 0;
      float px(FT_Pos x) const { return static_cast<float>(x) * k + ox; }
      float py(FT_Pos y) const { return oy - static_cast<float>(y) * k; }
    } ctx{&cov, k, g.x - static_cast<float>(g.min_x), g.y - static_cast<float>(g.min_y)};
    // Zero initialisation leaves shift and delta at 0, so FreeType passes the points through in
    // unchanged font units.
    FT_Outline_Funcs funcs{};
    // Starting a contour adds no edge. FreeType closes each contour back to this point itself,
    // which gives the coverage sum the closed outlines it relies on.
    funcs.move_to = [](const FT_Vector* to, void* user) -> int {
      auto* c = static_cast<Ctx*>(user);
      c->cx = c->px(to->x);
      c->cy = c->py(to->y);
      return 0;
    };
    funcs.line_to = [](const FT_Vector* to, void* user) -> int {
      auto* c = static_cast<Ctx*>(user);
      const float x = c->px(to->x), y = c->py(to->y);
      c->cov->line(c->cx, c->cy, x, y);
      c->cx = x;
      c->cy = y;
      return 0;
    };
    funcs.conic_to = [](const FT_Vector* ctl, const FT_Vector* to, void* user) -> int {
      auto* c = static_cast<Ctx*>(user);
      const float x = c->px(to->x), y = c->py(to->y);
      c->cov->quad(c->cx, c->cy, c->px(ctl->x), c->py(ctl->y), x, y);
      c->cx = x;
      c->cy = y;
      return 0;
    };
    funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) -> int {
      // TrueType outlines have no cubic segments; approximate by two quadratics should one appear.
      auto* c = static_cast<Ctx*>(user);
      // The curve is split at its midpoint, (start + 3 * c1 + 3 * c2 + end) / 8. The control point
      // of each half lies three quarters of the way from its outer end to the nearer cubic
      // control: with a start of 0 and c1 at 4 it is 3. Both halves share the midpoint, so the
      // outline stays connected.
      const float x1 = c->px(c1->x), y1 = c->py(c1->y), x2 = c->px(c2->x), y2 = c->py(c2->y);
      const float x = c->px(to->x), y = c->py(to->y);
      const float mx = (c->cx + 3 * x1 + 3 * x2 + x) / 8, my = (c->cy + 3 * y1 + 3 * y2 + y) / 8;
      c->cov->quad(c->cx, c->cy, (c->cx + x1) / 2 + (x1 - c->cx) / 4, (c->cy + y1) / 2 + (y1 - c->cy) / 4, mx, my);
      c->cov->quad(mx, my, (x2 + x) / 2 + (x2 - x) / 4, (y2 + y) / 2 + (y2 - y) / 4, x, y);
      c->cx = x;
      c->cy = y;
      return 0;
    };
    FT_Outline_Decompose(&face_->glyph->outline, &funcs, &ctx);
    return cov.cells();
  }

  // Both measures are in font units, with the descender normally below zero. parse fills them in
  // before the object is handed out.
  int ascender = 0;
  int descender = 0;
  bool kerning = false;

 private:
  Impl() = default;
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
  // Mutable because the const methods still change the face's glyph slot, so even callers that
  // just measure text must take turns.
  mutable std::mutex mu_;
};

int TrueTypeFont::ascender() const { return impl_->ascender; }
int TrueTypeFont::descender() const { return impl_->descender; }
bool TrueTypeFont::has_kerning() const { return impl_->kerning; }

namespace {
// Counts attempts to set up the font, including those that end without one.
std::atomic<std::size_t> g_parse_count{0};
}  // namespace

// The font is set up on the first call, and the language guarantees that simultaneous first
// callers wait for one initialisation. A failure is remembered as null and not tried again, so
// callers must handle null on each use. The object is meant to live until the process ends, and
// callers do not own it.
const TrueTypeFont* TEXT_FONT() {
  static const TrueTypeFont* const font = []() -> const TrueTypeFont* {
    g_parse_count.fetch_add(1);
#ifdef SOUNDKIT_CANVAS_WITHOUT_TRUETYPE
    return nullptr;
#else
    auto parsed = TrueTypeFont::Impl::parse(corvane_render::text::carried_font_bytes(false));
    return parsed ? new TrueTypeFont(*parsed) : nullptr;
#endif
  }();
  return font;
}

namespace detail {
std::size_t text_font_parse_count() { return g_parse_count.load(); }
}  // namespace detail

// ---------------------------------------------------------------------------------------------------

std::array<std::uint16_t, 10> char_bitmap(char32_t c) {
  if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  if (c < 32 || c > 126) return {};
  return kGlyphs[c - 32];
}

// A width or height of zero gives a canvas with no pixels, on which drawing has no effect. The
// pixel count is formed in size_t so that two large 32-bit sides are not multiplied in 32 bits.
// Reserving the full size first means the row inserts do not reallocate.
Canvas Canvas::create(std::uint32_t width, std::uint32_t height) {
  Canvas c;
  c.width_ = width;
  c.height_ = height;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // One background row, copied row by row: the canvas is written once, not zeroed first.
  static constexpr std::uint8_t kBackground[4] = {10, 10, 22, 255};
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
  for (std::size_t i = 0; i < row.size(); i += 4) std::memcpy(row.data() + i, kBackground, 4);
  c.pixels_.reserve(n * 4);
  for (std::uint32_t y = 0; y < height; ++y) c.pixels_.insert(c.pixels_.end(), row.begin(), row.end());
  return c;
}

// There is no range check here: x must be below the width and y below the height.
std::uint32_t Canvas::pixel(std::uint32_t x, std::uint32_t y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 4;
  return rgba(pixels_[i], pixels_[i + 1], pixels_[i + 2], pixels_[i + 3]);
}

// Writes one pixel, ignoring positions off the canvas. This is the clipping that the line and text
// routines rely on. The sign is tested before the unsigned comparison, and the result is always
// stored opaque.
void Canvas::put_pixel_blend(std::int32_t x, std::int32_t y, std::uint32_t colour) {
  if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= width_ || static_cast<std::uint32_t>(y) >= height_) {
    return;
  }
  const std::uint32_t alpha = colour >> 24;
  if (alpha == 0) return;
  std::uint8_t* p = pixels_.data() + (static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x)) * 4;
  if (alpha == 255) {
    p[0] = static_cast<std::uint8_t>(colour);
    p[1] = static_cast<std::uint8_t>(colour >> 8);
    p[2] = static_cast<std::uint8_t>(colour >> 16);
  } else {
    // Ordinary source-over blending per channel, truncated to a byte. A channel of 255 with alpha
    // 128 over 10 gives 128 + 4.98 = 132.98, stored as 132.
    const float a = static_cast<float>(alpha) / 255.0f;
    for (int ch = 0; ch < 3; ++ch) {
      const float src = static_cast<float>((colour >> (8 * ch)) & 0xff);
      const float dst = static_cast<float>(p[ch]);
      const float v = std::clamp(src * a + dst * (1.0f - a), 0.0f, 255.0f);
      p[ch] = static_cast<std::uint8_t>(v);
    }
  }
  p[3] = 255;
}

// Fills one row from x0 to x1, both ends included, after clipping them to the canvas in 64 bits. A
// span wholly to one side ends up with a > b and draws nothing.
void Canvas::blend_span(std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint32_t colour) {
  if (row < 0 || static_cast<std::uint32_t>(row) >= height_ || width_ == 0) return;
  const std::int64_t a = std::max<std::int64_t>(x0, 0);
  const std::int64_t b = std::min<std::int64_t>(x1, static_cast<std::int64_t>(width_) - 1);
  // An opaque colour is laid directly (put_pixel_blend's rule for it); any other goes pixel by pixel.
  if (colour >> 24 != 255) {
    for (std::int64_t x = a; x <= b; ++x) put_pixel_blend(static_cast<std::int32_t>(x), row, colour);
    return;
  }
  // This test must come before the pointer is formed, because a may lie beyond the end of the row.
  if (a > b) return;
  const std::uint8_t px[4] = {static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
                              static_cast<std::uint8_t>(colour >> 16), 255};
  std::uint8_t* d = pixels_.data() + (static_cast<std::size_t>(row) * width_ + static_cast<std::size_t>(a)) * 4;
  for (std::int64_t x = a; x <= b; ++x, d += 4) std::memcpy(d, px, 4);
}

void Canvas::fill_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t colour) {
  if (w <= 0 || h <= 0) return;
  // An opaque fill hides text drawn earlier, so the log is told about it; a translucent one lets
  // the text show through and is not reported. The log takes exclusive far edges, hence x + w
  // without the -1 used for the span below.
  if (TextBoxLog* log = TextBoxLog::active(); log != nullptr && colour >> 24 == 255) {
    log->cover(x, y, std::int64_t{x} + w, std::int64_t{y} + h);
  }
  const std::int64_t r0 = std::max<std::int64_t>(y, 0);
  const std::int64_t r1 = std::min<std::int64_t>(static_cast<std::int64_t>(y) + h - 1,
                                                 static_cast<std::int64_t>(height_) - 1);
  // Spans include their last pixel, so x = 10 with w = 5 ends at 14. The sum is made in 64 bits
  // and pinned, because x + w can exceed an int32.
  const std::int32_t last = clamp_i32(static_cast<std::int64_t>(x) + w - 1);
  for (std::int64_t r = r0; r <= r1; ++r) blend_span(static_cast<std::int32_t>(r), x, last, colour);
}

// Bresenham's line with one error term for all directions and both end pixels drawn. From (0, 0)
// to (3, 1) the error starts at 2 and the pixels are (0, 0), (1, 0), (2, 1) and (3, 1).
void Canvas::draw_line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                       std::uint32_t colour) {
  const std::int64_t dx = std::llabs(static_cast<std::int64_t>(x1) - x0);
  const std::int64_t dy = std::llabs(static_cast<std::int64_t>(y1) - y0);
  if (dx > kMaxLineSpan || dy > kMaxLineSpan) return;
  const std::int64_t sx = x0 < x1 ? 1 : -1;
  const std::int64_t sy = y0 < y1 ? 1 : -1;
  std::int64_t err = dx - dy;
  std::int64_t x = x0, y = y0;
  // The walk ends at the end point, and the step count is a ceiling that bounds the loop
  // regardless. Both tests below use the same e2, taken before either changes the error, so one
  // pass may step diagonally.
  for (std::int64_t steps = 0; steps <= dx + dy + 1; ++steps) {
    put_pixel_blend(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), colour);
    if (x == x1 && y == y1) break;
    const std::int64_t e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

void Canvas::draw_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t colour) {
  const std::int64_t wm = static_cast<std::int64_t>(w) - 1;
  const std::int64_t hm = static_cast<std::int64_t>(h) - 1;
  const std::int32_t xr = clamp_i32(x + wm);
  const std::int32_t yb = clamp_i32(y + hm);
  // The true side length is tested here because clamping can hide it from draw_line's own limit.
  // With x = 2147483000 and w = 20000, the pinned far edge is just 647 pixels away, and a side
  // meant to be skipped would be drawn.
  if (std::llabs(wm) <= kMaxLineSpan) {
    draw_line(x, y, xr, y, colour);
    draw_line(x, yb, xr, yb, colour);
  }
  if (std::llabs(hm) <= kMaxLineSpan) {
    draw_line(x, y, x, yb, colour);
    draw_line(xr, y, xr, yb, colour);
  }
}

// Draws a line as a pair of neighbouring pixels at each step along its longer axis, sharing the
// colour's alpha between them. Coordinates that are not finite draw nothing, since they would
// spoil the slope.
void Canvas::draw_line_aa(double x0, double y0, double x1, double y1, std::uint32_t colour) {
  if (!finite4(x0, y0, x1, y1)) return;
  // Swapping the axes of a steep line keeps the slope within -1 to 1, so there is no gap between
  // steps. From here on a is the longer axis and b the shorter, and the pixel calls below swap
  // them back.
  const bool steep = std::fabs(y1 - y0) > std::fabs(x1 - x0);
  double a0 = steep ? y0 : x0, b0 = steep ? x0 : y0;
  double a1 = steep ? y1 : x1, b1 = steep ? x1 : y1;
  if (a0 > a1) {
    std::swap(a0, a1);
    std::swap(b0, b1);
  }
  double g = (b1 - b0) / (a1 - a0);
  // A very short line would divide by nearly zero, or by zero itself, so its slope is replaced by
  // 1.
  if (std::fabs(a1 - a0) < 0.001) g = 1.0;
  const std::int32_t p0 = round_px(a0);
  const std::int32_t p1 = round_px(a1);
  if (std::llabs(static_cast<std::int64_t>(p1) - p0) > kMaxLineSpan) return;
  double m = b0 + g * (std::round(a0) - a0) + g;
  const double alpha = static_cast<double>(colour >> 24);
  for (std::int64_t p = p0; p <= p1; ++p) {
    const std::int32_t i = saturate(m);
    // The fraction of the position sets the split. At 4.25 with alpha 255, pixel 4 gets 0.75 * 255
    // = 191 and pixel 5 gets 63, both truncated.
    const double f = m - std::floor(m);
    const auto c1 = static_cast<std::uint32_t>(std::clamp((1.0 - f) * alpha, 0.0, 255.0));
    const auto c2 = static_cast<std::uint32_t>(std::clamp(f * alpha, 0.0, 255.0));
    const auto pi = static_cast<std::int32_t>(p);
    // At the int32 limit the neighbour pins to the same value as i, and the inequality tests below
    // then skip the second write.
    const std::int32_t i2 = clamp_i32(static_cast<std::int64_t>(i) + 1);
    if (steep) {
      put_pixel_blend(i, pi, with_alpha(colour, c1));
      if (i2 != i) put_pixel_blend(i2, pi, with_alpha(colour, c2));
    } else {
      put_pixel_blend(pi, i, with_alpha(colour, c1));
      if (i2 != i) put_pixel_blend(pi, i2, with_alpha(colour, c2));
    }
    m += g;
  }
}

// Builds thickness from parallel one-pixel lines shifted along the normal. Each repeats the dash
// pattern from its own start, so the dashes line up across the width.
void Canvas::draw_thick_dashed_line(double x0, double y0, double x1, double y1, std::uint32_t colour,
                                    std::int32_t thickness, double dash, double gap) {
  const double len = std::hypot(x1 - x0, y1 - y0);
  // The floor of 1 keeps the normal finite when both ends coincide.
  const double nd = std::max(len, 1.0);
  const double nx = -(y1 - y0) / nd;
  const double ny = (x1 - x0) / nd;
  // Integer halving makes thickness 2 and 3 both three lines wide, and 0 or 1 a single line.
  const std::int64_t half = std::min<std::int64_t>(thickness / 2, kMaxHalfThickness);
  for (std::int64_t r = -half; r <= half; ++r) {
    const double rd = static_cast<double>(r);
    const double px = x0 + rd * nx, py = y0 + rd * ny, qx = x1 + rd * nx, qy = y1 + rd * ny;
    if (!finite4(px, py, qx, qy)) continue;
    const double l = std::hypot(qx - px, qy - py);
    if (l < 1.0 || l > static_cast<double>(kMaxLineSpan)) continue;
    const double ux = (qx - px) / l, uy = (qy - py) / l;
    double s = 0.0;
    bool on = true;
    // s is the distance already walked and e the end of the current piece. With length 20, dash 6
    // and gap 4, it draws 0 to 6 and 10 to 16. The piece limit also ends the loop when dash and
    // gap are both zero and s would not advance.
    for (int piece = 0; piece < kMaxDashPieces; ++piece) {
      const double e = std::min(l, s + (on ? dash : gap));
      if (on) draw_line_aa(px + s * ux, py + s * uy, px + e * ux, py + e * uy, colour);
      on = !on;
      if (e >= l) break;
      s = e;
    }
  }
}

// Tests the circle's bounding square against the canvas in 64 bits, so a large radius near an
// int32 limit cannot wrap. A false result does not promise visible pixels, as a circle can still
// pass a corner.
bool Canvas::circle_misses(std::int32_t cx, std::int32_t cy, std::int32_t r) const {
  const std::int64_t rr = r;
  return static_cast<std::int64_t>(cx) + rr < 0 || static_cast<std::int64_t>(cy) + rr < 0 ||
         static_cast<std::int64_t>(cx) - rr >= static_cast<std::int64_t>(width_) ||
         static_cast<std::int64_t>(cy) - rr >= static_cast<std::int64_t>(height_);
}

void Canvas::draw_circle(std::int32_t cx, std::int32_t cy, std::int32_t r, std::uint32_t colour) {
  if (r < 0 || circle_misses(cx, cy, r)) return;
  if (width_ > 0 && height_ > 0) {
    // An outline that passes wholly around or wholly beside the canvas leaves no pixel on it.
    const double near_x = std::clamp<double>(cx, 0.0, width_ - 1.0), near_y = std::clamp<double>(cy, 0.0, height_ - 1.0);
    // near is the distance from the centre to the closest canvas pixel and far to the most distant
    // corner. The outline can touch the canvas only if its radius lies between them, give or take
    // two pixels for rounding. Without this test a huge radius would walk an eighth of the circle
    // for nothing.
    const double far_x = std::max(std::fabs(cx - 0.0), std::fabs(cx - (width_ - 1.0)));
    const double far_y = std::max(std::fabs(cy - 0.0), std::fabs(cy - (height_ - 1.0)));
    const double near = std::hypot(near_x - cx, near_y - cy), far = std::hypot(far_x, far_y);
    if (near > r + 2.0 || far < r - 2.0) return;
  }
  // Midpoint circle: one eighth is walked and mirrored to the other seven. For r = 3 the decision
  // value starts at -2 and the offsets are (3, 0), (3, 1) and (2, 2). The update of d uses x and y
  // from before the step, so it must precede their change.
  std::int64_t x = r, y = 0, d = 1 - static_cast<std::int64_t>(r);
  auto put = [&](std::int64_t px, std::int64_t py) { put_pixel_blend(clamp_i32(px), clamp_i32(py), colour); };
  while (x >= y) {
    put(cx + x, cy + y);
    put(cx - x, cy + y);
    put(cx + x, cy - y);
    put(cx - x, cy - y);
    put(cx + y, cy + x);
    put(cx - y, cy + x);
    put(cx + y, cy - x);
    put(cx - y, cy - x);
    if (d < 0) {
      d += 2 * y + 3;
    } else {
      d += 2 * (y - x) + 5;
      x -= 1;
    }
    y += 1;
  }
}

// Follows the same walk as draw_circle but joins the mirrored points into horizontal spans. A
// radius of 0 gives a single pixel.
void Canvas::fill_circle(std::int32_t cx, std::int32_t cy, std::int32_t r, std::uint32_t colour) {
  if (r < 0 || circle_misses(cx, cy, r)) return;
  std::int64_t x = r, y = 0, d = 1 - static_cast<std::int64_t>(r);
  auto span = [&](std::int64_t row, std::int64_t a, std::int64_t b) {
    // The row is checked in 64 bits before it is narrowed, while blend_span clips the columns.
    if (row < 0 || row >= static_cast<std::int64_t>(height_)) return;
    blend_span(static_cast<std::int32_t>(row), clamp_i32(a), clamp_i32(b), colour);
  };
  while (x >= y) {
    span(cy + y, cx - x, cx + x);
    span(cy - y, cx - x, cx + x);
    span(cy + x, cx - y, cx + y);
    span(cy - x, cx - y, cx + y);
    if (d < 0) {
      d += 2 * y + 3;
    } else {
      d += 2 * (y - x) + 5;
      x -= 1;
    }
    y += 1;
  }
}

// Tests the centre of each pixel in the clipped bounding box against the three edges. Clipping
// comes first, so a triangle far larger than the canvas costs no more than the canvas itself.
void Canvas::fill_triangle(double x0, double y0, double x1, double y1, double x2, double y2,
                           std::uint32_t colour) {
  if (width_ == 0 || height_ == 0) return;
  const std::int64_t bx0 = std::max<std::int64_t>(saturate(std::floor(std::min({x0, x1, x2}))), 0);
  const std::int64_t bx1 = std::min<std::int64_t>(saturate(std::ceil(std::max({x0, x1, x2}))), width_ - 1);
  const std::int64_t by0 = std::max<std::int64_t>(saturate(std::floor(std::min({y0, y1, y2}))), 0);
  const std::int64_t by1 = std::min<std::int64_t>(saturate(std::ceil(std::max({y0, y1, y2}))), height_ - 1);
  const double d = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
  // d is twice the signed area. Writing the test in the negative rejects NaN as well as triangles
  // too thin to divide by.
  if (!(std::fabs(d) >= 1e-6)) return;
  for (std::int64_t py = by0; py <= by1; ++py) {
    for (std::int64_t px = bx0; px <= bx1; ++px) {
      const double cx = static_cast<double>(px) + 0.5, cy = static_cast<double>(py) + 0.5;
      // The weights are signed areas divided by d, so the result does not depend on the order of
      // the corners. For (0, 0), (4, 0), (0, 4), d is 16: the centre (1.5, 1.5) has weights 0.25,
      // 0.375 and 0.375 and is filled, while (3.5, 3.5) has w0 = -0.75 and is not. Centres exactly
      // on an edge count as inside.
      const double w0 = ((x1 - cx) * (y2 - cy) - (x2 - cx) * (y1 - cy)) / d;
      const double w1 = ((x2 - cx) * (y0 - cy) - (x0 - cx) * (y2 - cy)) / d;
      const double w2 = 1.0 - w0 - w1;
      if (w0 >= 0.0 && w1 >= 0.0 && w2 >= 0.0) {
        put_pixel_blend(static_cast<std::int32_t>(px), static_cast<std::int32_t>(py), colour);
      }
    }
  }
}

// One anti-aliased line, or one per offset along its unit normal when the thickness is 2 or more.
void Canvas::aa_line_at(double px, double py, double qx, double qy, std::int32_t thickness, std::uint32_t colour) {
  if (thickness < 2) {
    draw_line_aa(px, py, qx, qy, colour);
    return;
  }
  // The floor of 1 keeps the normal finite for a line without length.
  const double l = std::max(std::hypot(qx - px, qy - py), 1.0);
  const double nx = -(qy - py) / l, ny = (qx - px) / l;
  const std::int64_t half = std::min<std::int64_t>(thickness / 2, kMaxHalfThickness);
  for (std::int64_t r = -half; r <= half; ++r) {
    const double rd = static_cast<double>(r);
    draw_line_aa(px + rd * nx, py + rd * ny, qx + rd * nx, qy + rd * ny, colour);
  }
}
// Draws a staff from (x, y) against the direction of (u, v) in canvas axes, then hangs pennants
// for 50, full barbs for 10 and a half barb for 5 on it. The elements start at the far end and
// move toward the station. A wind that is not finite draws nothing, and one below 2.5 is a small
// filled disc, as it would round to zero.
void Canvas::draw_wind_barb(double x, double y, double u, double v, double length, std::uint32_t colour,
                            std::int32_t thickness) {
  if (!std::isfinite(u) || !std::isfinite(v)) return;
  const double speed = std::sqrt(u * u + v * v);
  if (!(speed >= 2.5)) {
    fill_circle(round_px(x), round_px(y), 2, colour);
    return;
  }
  const double dx = -u / speed, dy = -v / speed;
  const double qx = -dy, qy = dx;
  aa_line_at(x + length * dx, y + length * dy, x, y, thickness, colour);
  // Rounds to the nearest 5: a speed of 67 gives floor(69.5 / 5) * 5 = 65, which becomes one
  // pennant, one full barb and one half barb. The multiplication is in 64 bits because the
  // saturated quotient can be close to the int32 limit.
  std::int64_t s = 5 * static_cast<std::int64_t>(saturate(std::floor((speed + 2.5) / 5.0)));
  const double spacing = std::max(0.16 * length, 2.0);
  const double fl = 0.4 * length;
  const double fw = 0.25 * length;
  // Distance from the station to the next element. With length 100 the spacing is 16 and a pennant
  // is 25 wide, so a speed of 65 puts the pennant at 100, the full barb at 59 and the half barb at
  // 43.
  double pos = length;
  int elements = 0;
  while (s >= 50 && elements < kMaxBarbElements) {
    const double px = x + pos * dx, py = y + pos * dy;
    const double ax = px + fl * qx - 0.5 * fw * dx, ay = py + fl * qy - 0.5 * fw * dy;
    const double bx = px - fw * dx, by = py - fw * dy;
    fill_triangle(px, py, ax, ay, bx, by, colour);
    // The edges are traced over the fill to smooth its border. Even at thickness 1 this is 1,
    // giving three lines per edge.
    const std::int64_t half = std::min<std::int64_t>((static_cast<std::int64_t>(thickness) + 1) / 2, kMaxHalfThickness);
    const double edges[3][4] = {{px, py, ax, ay}, {ax, ay, bx, by}, {bx, by, px, py}};
    for (const auto& e : edges) {
      const double l = std::max(std::hypot(e[2] - e[0], e[3] - e[1]), 1.0);
      const double nx = -(e[3] - e[1]) / l, ny = (e[2] - e[0]) / l;
      for (std::int64_t r = -static_cast<std::int64_t>(half); r <= half; ++r) {
        const double rd = static_cast<double>(r);
        draw_line_aa(e[0] + rd * nx, e[1] + rd * ny, e[2] + rd * nx, e[3] + rd * ny, colour);
      }
    }
    s -= 50;
    pos -= fw + spacing;
    ++elements;
  }
  // Fewer than 50 remain unless the element limit stopped the pennants. That limit is shared by
  // all three kinds, so in that case nothing more is drawn here.
  while (s >= 10 && elements < kMaxBarbElements) {
    const double px = x + pos * dx, py = y + pos * dy;
    aa_line_at(px, py, px + fl * qx + 0.5 * fw * dx, py + fl * qy + 0.5 * fw * dy, thickness, colour);
    s -= 10;
    pos -= spacing;
    ++elements;
  }
  if (s >= 5 && elements < kMaxBarbElements) {
    // A half barb with nothing before it is moved in from the tip, so that it cannot be taken for
    // a full barb at the end. With length 100 it sits at 76.
    if (std::fabs(pos - length) < 1e-6) pos -= 1.5 * spacing;
    const double px = x + pos * dx, py = y + pos * dy;
    aa_line_at(px, py, px + 0.5 * fl * qx + 0.25 * fw * dx, py + 0.5 * fl * qy + 0.25 * fw * dy, thickness,
               colour);
  }
}

// Draws one 7 by 10 bitmap character with its top left corner at (x, y). Unset bits leave the
// background alone.
void Canvas::draw_char(char32_t c, std::int32_t x, std::int32_t y, std::uint32_t colour) {
  const auto rows = char_bitmap(c);
  for (std::int64_t row = 0; row < 10; ++row) {
    for (std::int64_t col = 0; col < 7; ++col) {
      if ((rows[static_cast<std::size_t>(row)] & (0x40 >> col)) != 0) {
        put_pixel_blend(clamp_i32(x + col), clamp_i32(y + row), colour);
      }
    }
  }
}

namespace {
// One log per thread, so charts drawn in parallel do not record into each other's logs.
thread_local TextBoxLog* t_text_box_log = nullptr;
}  // namespace

TextBoxLog* TextBoxLog::active() { return t_text_box_log; }

// The pixels a text would ink if drawn with its top left at (x, y). The font path lays it out at
// the origin and adds the position afterwards in 64 bits, so distant positions do not lose
// precision in float arithmetic.
PixelBox TextPlacer::glyph_box(std::string_view text, std::int32_t scale, std::int64_t x, std::int64_t y) {
  const std::int32_t s = std::clamp(scale, 1, kMaxTextScale);
  const TrueTypeFont* handle = TEXT_FONT();
  if (handle == nullptr) {
    const auto n = static_cast<std::int64_t>(text.size());
    return {x, y, x + 8 * s * n, y + 10};
  }
  const TrueTypeFont::Impl& font = handle->impl();
  const float k = font.scale_for(s);
  // The box starts inside out so that the first inked glyph sets all four sides. If none does, it
  // is still inside out at the end and an empty box at (x, y) is returned.
  PixelBox box{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
               std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
  for (const auto& g : font.layout(text, k, 0.0f, static_cast<float>(font.ascender) * k)) {
    if (!g.has_box) continue;
    box.x0 = std::min<std::int64_t>(box.x0, g.min_x), box.x1 = std::max<std::int64_t>(box.x1, g.max_x);
    box.y0 = std::min<std::int64_t>(box.y0, g.min_y), box.y1 = std::max<std::int64_t>(box.y1, g.max_y);
  }
  if (box.x1 < box.x0) return {x, y, x, y};
  return {box.x0 + x, box.y0 + y, box.x1 + x, box.y1 + y};
}

// Finds the smallest shift that keeps a text inside the allowed area and clear of the boxes
// already taken. It searches growing square rings around the wanted position, starting at 0, so a
// text that already fits does not move.
std::pair<std::int32_t, std::int32_t> TextPlacer::place(std::string_view text, std::int32_t scale, std::int64_t x,
                                                         std::int64_t y, Moves moves, std::int64_t margin) {
  // Side by side, texts keep a word's space apart (else "59F" and "20C" read as one); above and
  // below, a little less than a line's spacing.
  constexpr std::int64_t kGapX = 8, kGapY = 3, kReach = 240;
  const PixelBox at = glyph_box(text, scale, x, y);
  auto fits = [&](std::int64_t dx, std::int64_t dy) {
    const PixelBox b{at.x0 + dx - kGapX - margin, at.y0 + dy - kGapY - margin, at.x1 + dx + kGapX + margin,
                     at.y1 + dy + kGapY + margin};
    // The allowed area is tested with the bare box and the neighbours with the padded one, so a
    // text may touch the border but not another text.
    if (at.x0 + dx < within_.x0 || at.x1 + dx > within_.x1 || at.y0 + dy < within_.y0 || at.y1 + dy > within_.y1)
      return false;
    return std::none_of(taken_.begin(), taken_.end(), [&](const PixelBox& t) { return t.meets(b); });
  };
  std::int64_t best_dx = 0, best_dy = 0;
  bool found = false;
  for (std::int64_t r = 0; r <= kReach && !found; ++r) {
    // The ring of offsets r away (in the larger of the two moves); of those that fit, the nearest.
    double best = std::numeric_limits<double>::infinity();
    // Ties keep the first offset tried, so up is chosen before down and left before right. The
    // search stops at the first ring with a fit, which means (5, 5) from ring 5 wins over (0, 6)
    // although it is slightly farther. Comparing the distance first avoids running fits on offsets
    // that cannot win.
    for (std::int64_t a = -r; a <= r; ++a) {
      const std::pair<std::int64_t, std::int64_t> offsets[] = {{a, -r}, {a, r}, {-r, a}, {r, a}};
      for (const auto& [dx, dy] : offsets) {
        if ((moves == Moves::Vertical && dx != 0) || (moves == Moves::Horizontal && dy != 0)) continue;
        const double d = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
        if (d < best && fits(dx, dy)) best = d, best_dx = dx, best_dy = dy, found = true;
      }
    }
  }
  // With no room within reach the text keeps its own place.
  if (!found) best_dx = best_dy = 0;
  // The box is reserved even when no room was found, and the caller must draw at the returned
  // position for the reservation to match. What is returned is the shifted text origin, not the
  // corner of the inked box.
  reserve({at.x0 + best_dx, at.y0 + best_dy, at.x1 + best_dx, at.y1 + best_dy});
  return {clamp_i32(x + best_dx), clamp_i32(y + best_dy)};
}

// Records a box in the log's coordinates, shifted by the current origin. Empty boxes are dropped
// before the shift is added, because draw_text_scaled passes extreme, inside-out limits when
// nothing was inked and adding to them could overflow.
void TextBoxLog::add(std::string_view text, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  if (x1 <= x0 || y1 <= y0) return;
  boxes.push_back({x0 + dx_, y0 + dy_, x1 + dx_, y1 + dy_, std::string(text)});
}

// Updates the recorded boxes after an opaque fill: those wholly hidden are removed and those cut
// clean across are trimmed. The fill gets the same origin shift as the boxes did, so the two can
// be compared.
void TextBoxLog::cover(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  x0 += dx_, x1 += dx_, y0 += dy_, y1 += dy_;
  std::erase_if(boxes, [&](TextBox& b) {
    // Far edges are exclusive, so boxes that just touch the fill are left alone.
    if (b.x1 <= x0 || b.x0 >= x1 || b.y1 <= y0 || b.y0 >= y1) return false;
    const bool rows = b.y0 >= y0 && b.y1 <= y1, columns = b.x0 >= x0 && b.x1 <= x1;
    if (rows && columns) return true;
    // What shows beside the fill: cut where the fill spans the box's whole height (or width).
    if (rows) {
      if (b.x0 >= x0) b.x0 = x1;
      else if (b.x1 <= x1) b.x1 = x0;
    } else if (columns) {
      if (b.y0 >= y0) b.y0 = y1;
      else if (b.y1 <= y1) b.y1 = y0;
    }
    return false;
  });
}

// Makes the log active on this thread and remembers the previous one, so scopes can nest. They
// must end in reverse order on the same thread, and the log must outlive its scope.
TextBoxLog::Scope::Scope(TextBoxLog& log) : saved_(t_text_box_log) { t_text_box_log = &log; }
TextBoxLog::Scope::~Scope() { t_text_box_log = saved_; }

// Sets the offset added to recorded boxes, for drawing on a canvas that will sit at (x, y) in a
// larger one. The new offset replaces the old one instead of adding to it, so nested origins are
// given in the outermost coordinates. Without an active log it does nothing.
TextBoxLog::Origin::Origin(std::int64_t x, std::int64_t y) : x_(0), y_(0) {
  if (TextBoxLog* log = t_text_box_log) {
    x_ = log->dx_, y_ = log->dy_;
    log->dx_ = x, log->dy_ = y;
  }
}
TextBoxLog::Origin::~Origin() {
  // The offset is restored on whichever log is active now, so an Origin has to begin and end under
  // the same Scope.
  if (TextBoxLog* log = t_text_box_log) log->dx_ = x_, log->dy_ = y_;
}

// Draws a text with y at the top of the line, not at the baseline. An active log receives the
// pixels actually inked when the font is used, and the pen's extent when the bitmap alphabet is.
void Canvas::draw_text_scaled(std::string_view text, std::int32_t x, std::int32_t y, std::uint32_t colour,
                              std::int32_t scale) {
  const std::int32_t s = std::clamp(scale, 1, kMaxTextScale);
  const TrueTypeFont* handle = TEXT_FONT();
  const TrueTypeFont::Impl* font = handle != nullptr ? &handle->impl() : nullptr;
  TextBoxLog* const log = TextBoxLog::active();
  if (font == nullptr) {
    std::int64_t pen = x;
    for_each_code_point(text, [&](char32_t c) {
      draw_char(c, clamp_i32(pen), y, colour);
      pen += 8 * static_cast<std::int64_t>(s);
    });
    if (log != nullptr) log->add(text, x, y, pen, std::int64_t{y} + 10);
    return;
  }
  // The inked box, kept only while a log records it.
  std::int64_t ink_x0 = std::numeric_limits<std::int64_t>::max(), ink_y0 = ink_x0, ink_x1 = -ink_x0, ink_y1 = -ink_x0;
  const float k = font->scale_for(s);
  // The ascender moves the baseline down from the top of the line, matching the layout that
  // glyph_box measures.
  const float baseline = static_cast<float>(y) + static_cast<float>(font->ascender) * k;
  const float alpha = static_cast<float>(colour >> 24);
  for (const auto& g : font->layout(text, k, static_cast<float>(x), baseline)) {
    if (!g.has_box) continue;
    // Glyphs wholly off the canvas leave no pixel; skip their rasterisation.
    if (g.max_x <= 0 || g.max_y <= 0 || g.min_x >= static_cast<std::int64_t>(width_) ||
        g.min_y >= static_cast<std::int64_t>(height_)) {
      continue;
    }
    const std::int64_t w = static_cast<std::int64_t>(g.max_x) - g.min_x;
    const std::int64_t h = static_cast<std::int64_t>(g.max_y) - g.min_y;
    const auto cells = font->rasterize(g, k);
    // The sum starts afresh for each glyph but runs on across the rows, as Coverage requires. The
    // loop stops at w * h and leaves the spare cells unread.
    float acc = 0.0f;
    for (std::int64_t i = 0; i < w * h; ++i) {
      acc += cells[static_cast<std::size_t>(i)];
      // The sign of the sum depends on the direction in which the contour was drawn, so its size
      // is taken as the coverage. A coverage of 0.75 with a colour alpha of 200 gives 150. Sums
      // above 1, as where contours overlap, are limited by the clamp.
      const float a = std::clamp(std::round(std::fabs(acc) * alpha), 0.0f, 255.0f);
      const std::int64_t px = g.min_x + i % w;
      const std::int64_t py = g.min_y + i / w;
      put_pixel_blend(clamp_i32(px), clamp_i32(py), with_alpha(colour, static_cast<std::uint32_t>(a)));
      // Pixels that are off the canvas or fully transparent do not count as ink. The + 1 makes the
      // far edges exclusive, as the log expects.
      if (log != nullptr && a > 0.0f && px >= 0 && py >= 0 && px < static_cast<std::int64_t>(width_) &&
          py < static_cast<std::int64_t>(height_)) {
        ink_x0 = std::min(ink_x0, px), ink_x1 = std::max(ink_x1, px + 1);
        ink_y0 = std::min(ink_y0, py), ink_y1 = std::max(ink_y1, py + 1);
      }
    }
  }
  // If nothing was inked, the limits are still inside out and add ignores them.
  if (log != nullptr) log->add(text, ink_x0, ink_y0, ink_x1, ink_y1);
}

// Width from the starting pen position to the right edge of the last inked glyph, so trailing
// spaces do not count. An empty text has width 0.
std::uint32_t Canvas::text_width_scaled(std::string_view text, std::int32_t scale) {
  const std::int32_t s = std::clamp(scale, 1, kMaxTextScale);
  const TrueTypeFont* handle = TEXT_FONT();
  if (text.empty()) return 0;
  const TrueTypeFont::Impl* font = handle != nullptr ? &handle->impl() : nullptr;
  if (font == nullptr) {
    const std::uint64_t n = text.size();
    // Each character takes 8 columns, less one blank column at the end: three characters give 23
    // at scale 1 and 46 at scale 2. The early return for empty text keeps 8 * n - 1 from wrapping
    // around.
    const std::uint64_t w = static_cast<std::uint64_t>(s) * (8 * n - 1);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::uint32_t>::max()));
  }
  const float k = font->scale_for(s);
  const auto glyphs = font->layout(text, k, 0.0f, static_cast<float>(font->ascender) * k);
  if (glyphs.empty()) return 0;
  // Searching from the end finds the last glyph with ink. Its edge can be negative if the outline
  // reaches left of the pen, hence the floor of 0 before the unsigned cast.
  for (auto it = glyphs.rbegin(); it != glyphs.rend(); ++it) {
    if (it->has_box) return static_cast<std::uint32_t>(std::max(it->max_x, 0));
  }
  // A text made up entirely of blanks has no ink to measure, so its width is where the pen ends.
  const float end = std::ceil(std::max(0.0f, glyphs.back().x + glyphs.back().advance));
  // As a float the limit rounds up to 2 to the power 32, and values from there on would be
  // undefined to cast.
  return end >= 4294967295.0f ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(end);
}

}  // namespace soundkit::render::canvas
