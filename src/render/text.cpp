#include "render/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BITMAP_H

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace corvane_render::text {

namespace {

// FreeType objects are not safe to share between threads, so every thread keeps its own library and
// one face per shared font (the font bytes themselves are shared and never copied).
class ThreadFreeType {
 public:
  ThreadFreeType() {
    if (FT_Init_FreeType(&library_) != 0) {
      library_ = nullptr;
    }
  }
  ~ThreadFreeType() {
    for (auto& e : faces_) {
      FT_Done_Face(e.face);
    }
    if (library_ != nullptr) {
      FT_Done_FreeType(library_);
    }
  }
  ThreadFreeType(const ThreadFreeType&) = delete;
  ThreadFreeType& operator=(const ThreadFreeType&) = delete;

  FT_Library library() const { return library_; }

  FT_Face face(const FontFace& font) {
    for (const auto& e : faces_) {
      if (e.id == font.id) {
        return e.face;
      }
    }
    if (library_ == nullptr) {
      return nullptr;
    }
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library_, font.bytes.data(), static_cast<FT_Long>(font.bytes.size()), 0, &face) !=
        0) {
      return nullptr;
    }
    faces_.push_back(Entry{font.id, font.owned, face});
    return face;
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<const std::vector<std::uint8_t>> keep_alive;
    FT_Face face;
  };
  FT_Library library_ = nullptr;
  std::vector<Entry> faces_;
};

ThreadFreeType& thread_freetype() {
  thread_local ThreadFreeType state;
  return state;
}

// What layout needs of a glyph, in font units: it is loaded unscaled, so one record serves every
// size. Kept per thread, as the faces are (a face lives as long as its thread).
struct GlyphMetrics {
  bool loaded = false;
  FT_Pos advance = 0;
  bool outline = false;
  FT_BBox box{};
};

const GlyphMetrics& glyph_metrics(FT_Face face, FT_UInt glyph) {
  thread_local std::map<std::pair<FT_Face, FT_UInt>, GlyphMetrics> known;
  const auto [it, fresh] = known.try_emplace({face, glyph});
  if (fresh && FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0) {
    FT_GlyphSlot slot = face->glyph;
    it->second.loaded = true;
    it->second.advance = slot->metrics.horiAdvance;
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_points > 0) {
      it->second.outline = true;
      FT_Outline_Get_CBox(&slot->outline, &it->second.box);
    }
  }
  return it->second;
}

// Decodes UTF-8; a malformed sequence yields U+FFFD and resumes at the next byte.
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    auto cont = [&](std::size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto byte = [&](std::size_t k) {
      return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
    };
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
      cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
      len = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
      const char32_t v = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
      const char32_t v =
          (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    f(cp);
    i += len;
  }
}

float clamped_scale(float scale) {
  return std::clamp(scale, 0.65f, 2.0f);
}

// Base size in pixels; signed so that line_height's step 0 gives 8 / 11 px.
float base_size(std::int64_t step, bool bold) {
  const float extra = bold ? 3.0f : 0.0f;
  if (step == 1) {
    return 12.0f + extra;
  }
  if (step == 2) {
    return 16.0f + extra;
  }
  return static_cast<float>((step - 1) * 4 + 12) + extra;
}

// Bitmap-font pixel multiplier.
std::uint32_t fallback_k(std::int64_t step, float scale) {
  const double k = std::round(static_cast<double>(clamped_scale(scale)) * static_cast<double>(step));
  return static_cast<std::uint32_t>(std::max(1.0, std::min(k, 65535.0)));
}

const FontFace* choose_face(const Fonts& fonts, bool bold) {
  if (bold && fonts.bold) {
    return &*fonts.bold;
  }
  if (fonts.regular) {
    return &*fonts.regular;
  }
  return nullptr;
}

struct PlacedGlyph {
  FT_UInt glyph = 0;
  double x = 0.0;        // caret position of the glyph
  double advance = 0.0;  // scaled
  bool ink = false;
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;  // pixel box
};

// A character of a text as layout needs it whatever the position: its glyph, the pair kerning before
// it (when the face gave one) and the glyph's metrics.
struct ShapedGlyph {
  FT_UInt glyph = 0;
  bool kerned = false;
  FT_Pos kern = 0;
  const GlyphMetrics* metrics = nullptr;
};

std::vector<ShapedGlyph> shape(FT_Face face, const FontFace& font, std::string_view text) {
  std::vector<ShapedGlyph> shaped;
  FT_UInt prev = 0;
  bool have_prev = false;
  for_each_code_point(text, [&](char32_t cp) {
    ShapedGlyph s;
    s.glyph = FT_Get_Char_Index(face, cp);
    if (have_prev && font.has_kerning) {
      FT_Vector kern{0, 0};
      if (FT_Get_Kerning(face, prev, s.glyph, FT_KERNING_UNSCALED, &kern) == 0) {
        s.kerned = true;
        s.kern = kern.x;
      }
    }
    s.metrics = &glyph_metrics(face, s.glyph);  // the store never moves its records
    prev = s.glyph;
    have_prev = true;
    shaped.push_back(s);
  });
  return shaped;
}

// Places the shaped text on the baseline `baseline` from caret `x0`; scale f = px / (ascender -
// descender). Into `glyphs` (emptied first), so a caller placing one text many times reuses it.
void place(const std::vector<ShapedGlyph>& shaped, double x0, double baseline, double f,
           std::vector<PlacedGlyph>& glyphs) {
  glyphs.clear();
  double caret = x0;
  for (const ShapedGlyph& s : shaped) {
    PlacedGlyph g;
    g.glyph = s.glyph;
    if (s.kerned) {
      caret += static_cast<double>(s.kern) * f;
    }
    g.x = caret;
    if (const GlyphMetrics& m = *s.metrics; m.loaded) {
      g.advance = static_cast<double>(m.advance) * f;
      if (m.outline) {
        const FT_BBox& box = m.box;
        g.ink = true;
        g.left = static_cast<std::int64_t>(std::floor(caret + static_cast<double>(box.xMin) * f));
        g.right = static_cast<std::int64_t>(std::ceil(caret + static_cast<double>(box.xMax) * f));
        g.top = static_cast<std::int64_t>(std::floor(baseline - static_cast<double>(box.yMax) * f));
        g.bottom = static_cast<std::int64_t>(std::ceil(baseline - static_cast<double>(box.yMin) * f));
      }
    }
    caret += g.advance;
    glyphs.push_back(g);
  }
}

// Lays the text out on the baseline `baseline` from caret `x0`.
std::vector<PlacedGlyph> layout(FT_Face face, const FontFace& font, std::string_view text, double x0,
                                double baseline, double f) {
  std::vector<PlacedGlyph> glyphs;
  place(shape(face, font, text), x0, baseline, f, glyphs);
  return glyphs;
}

// The pixel size a drawing or measuring call works at: a non-positive or not-a-number size (from a
// NaN scale) becomes 12.
float effective_pixel_size(std::uint32_t step, bool bold, float scale) {
  const float px = pixel_size(step == 0 ? 1 : step, bold, scale);
  return px > 0.0f ? px : 12.0f;
}

double face_scale(const FontFace& font, float px) {
  return static_cast<double>(px) / static_cast<double>(font.ascender - font.descender);
}

// Rasterises one placed glyph into `coverage`, sized to its box.
bool rasterise_uncached(FT_Library library, FT_Face face, const PlacedGlyph& g, double ox, double oy,
                        double f, std::int64_t w, std::int64_t h, std::vector<unsigned char>& coverage) {
  if (FT_Load_Glyph(face, g.glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
    return false;
  }
  FT_Outline& outline = face->glyph->outline;
  // Font units to 26.6 bitmap coordinates (origin at the box's bottom-left, y up).
  for (int k = 0; k < outline.n_points; ++k) {
    FT_Vector& p = outline.points[k];
    p.x = static_cast<FT_Pos>(std::lround((ox + static_cast<double>(p.x) * f) * 64.0));
    p.y = static_cast<FT_Pos>(std::lround((oy + static_cast<double>(p.y) * f) * 64.0));
  }
  coverage.assign(static_cast<std::size_t>(w * h), 0);
  FT_Bitmap bitmap;
  FT_Bitmap_Init(&bitmap);
  bitmap.rows = static_cast<unsigned>(h);
  bitmap.width = static_cast<unsigned>(w);
  bitmap.pitch = static_cast<int>(w);
  bitmap.buffer = coverage.data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  return FT_Outline_Get_Bitmap(library, &outline, &bitmap) == 0;
}

// The coverage of a glyph is fixed by the glyph, the scale and its offsets within its pixel box:
// maps that repeat a text at the same place (subtitles, colour-bar ticks, place names) rasterise it
// once per thread. A bounded store, emptied when full.
struct CoverageKey {
  FT_Face face;
  FT_UInt glyph;
  std::uint64_t f, ox, oy;
  std::int64_t w, h;
  auto operator<=>(const CoverageKey&) const = default;
};

const std::vector<unsigned char>* rasterise(FT_Library library, FT_Face face, const PlacedGlyph& g,
                                            double baseline, double f) {
  const std::int64_t w = g.right - g.left;
  const std::int64_t h = g.bottom - g.top;
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) {
    return nullptr;
  }
  const double ox = g.x - static_cast<double>(g.left);
  const double oy = static_cast<double>(g.bottom) - baseline;
  thread_local std::map<CoverageKey, std::optional<std::vector<unsigned char>>> store;
  const CoverageKey key{face,
                        g.glyph,
                        std::bit_cast<std::uint64_t>(f),
                        std::bit_cast<std::uint64_t>(ox),
                        std::bit_cast<std::uint64_t>(oy),
                        w,
                        h};
  if (const auto it = store.find(key); it != store.end()) {
    return it->second ? &*it->second : nullptr;
  }
  if (store.size() >= 8192) {
    store.clear();
  }
  std::vector<unsigned char> coverage;
  const bool ok = rasterise_uncached(library, face, g, ox, oy, f, w, h, coverage);
  auto& slot = store[key];
  if (ok) {
    slot = std::move(coverage);
  }
  return slot ? &*slot : nullptr;
}

// Lays the coverage of each inked glyph on the canvas, glyph after glyph.
void draw_glyphs(FT_Library library, FT_Face face, CanvasRef canvas, const std::vector<PlacedGlyph>& glyphs,
                 double baseline, double f, Rgba color) {
  for (const PlacedGlyph& g : glyphs) {
    if (!g.ink) {
      continue;
    }
    // Skip glyphs wholly off the canvas before rasterising them.
    if (g.right <= 0 || g.bottom <= 0 || g.left >= canvas.width || g.top >= canvas.height) {
      continue;
    }
    const std::vector<unsigned char>* found = rasterise(library, face, g, baseline, f);
    if (found == nullptr) {
      continue;
    }
    blend_coverage(canvas, g.left, g.top, g.right - g.left, g.bottom - g.top, found->data(), color);
  }
}

}  // namespace

float pixel_size(std::uint32_t step, bool bold, float scale) {
  return clamped_scale(scale) * base_size(static_cast<std::int64_t>(step), bold);
}

std::uint32_t measure_text_with(const Fonts& fonts, std::string_view text, std::uint32_t step, bool bold,
                                float scale) {
  const std::uint32_t n = step == 0 ? 1 : step;
  const FontFace* font = choose_face(fonts, bold);
  FT_Face face = font != nullptr ? thread_freetype().face(*font) : nullptr;
  if (face == nullptr) {
    std::uint64_t chars = 0;
    for_each_code_point(text, [&](char32_t) { ++chars; });
    const std::uint64_t width = chars * 8 * fallback_k(n, scale);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(width, std::numeric_limits<std::uint32_t>::max()));
  }
  const float px = effective_pixel_size(n, bold, scale);
  const double f = face_scale(*font, px);
  const auto glyphs = layout(face, *font, text, 0.0, static_cast<double>(font->ascender) * f, f);
  if (glyphs.empty()) {
    return 0;
  }
  for (auto it = glyphs.rbegin(); it != glyphs.rend(); ++it) {
    if (it->ink) {
      return static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(it->right, 0, std::numeric_limits<std::uint32_t>::max()));
    }
  }
  const double end = std::ceil(std::max(0.0, glyphs.back().x + glyphs.back().advance));
  return static_cast<std::uint32_t>(std::min(end, 4294967295.0));
}

std::uint32_t line_height_with(const Fonts& fonts, std::uint32_t step, bool bold, float scale) {
  const FontFace* font = choose_face(fonts, bold);
  if (font == nullptr || thread_freetype().face(*font) == nullptr) {
    return std::max<std::uint32_t>(12, 8 * fallback_k(step, scale));
  }
  float px = pixel_size(step, bold, scale);
  if (!(px > 0.0f)) {
    px = 12.0f;
  }
  // Single precision throughout, in this order: the carried fonts land just above a whole number
  // for some sizes (bold step 1 gives 16, regular step 9 gives 45).
  const float f = px / static_cast<float>(font->ascender - font->descender);
  const float asc = f * static_cast<float>(font->ascender);
  const float desc = f * static_cast<float>(font->descender);
  const float gap = f * static_cast<float>(font->line_gap);
  const float h = std::max(std::ceil((asc - desc) + gap), std::ceil(px));
  return static_cast<std::uint32_t>(std::min(h, 4294967040.0f));
}

void draw_text_inner_with(const Fonts& fonts, CanvasRef canvas, std::string_view text, std::int32_t x,
                          std::int32_t y, Rgba color, float scale, std::uint32_t step, bool bold) {
  const std::uint32_t n = step == 0 ? 1 : step;
  const FontFace* font = choose_face(fonts, bold);
  ThreadFreeType& ft = thread_freetype();
  FT_Face face = font != nullptr ? ft.face(*font) : nullptr;
  if (face == nullptr) {
    // The bitmap font writes its colour as it is, alpha included.
    const std::int64_t k = fallback_k(n, scale);
    std::int64_t index = 0;
    for_each_code_point(text, [&](char32_t cp) {
      const auto* glyph = cp <= 127 ? fallback_glyph(cp) : nullptr;
      const std::int64_t cell_x = static_cast<std::int64_t>(x) + 8 * k * index++;
      if (glyph == nullptr) {
        return;
      }
      for (std::int64_t row = 0; row < 8; ++row) {
        for (std::int64_t col = 0; col < 8; ++col) {
          if (((*glyph)[row] >> col & 1) == 0) {
            continue;
          }
          for (std::int64_t dy = 0; dy < k; ++dy) {
            const std::int64_t py = static_cast<std::int64_t>(y) + row * k + dy;
            if (py < 0 || py >= canvas.height) {
              continue;
            }
            for (std::int64_t dx = 0; dx < k; ++dx) {
              const std::int64_t px = cell_x + col * k + dx;
              if (px < 0 || px >= canvas.width) {
                continue;
              }
              std::uint8_t* p = canvas.data + 4 * (static_cast<std::size_t>(py) * canvas.width +
                                                   static_cast<std::size_t>(px));
              p[0] = color.r;
              p[1] = color.g;
              p[2] = color.b;
              p[3] = color.a;
            }
          }
        }
      }
    });
    return;
  }
  const float px = effective_pixel_size(n, bold, scale);
  const double f = face_scale(*font, px);
  const double baseline = static_cast<double>(y) + static_cast<double>(font->ascender) * f;
  draw_glyphs(ft.library(), face, canvas, layout(face, *font, text, static_cast<double>(x), baseline, f), baseline,
              f, color);
}

void draw_text_halo_with(const Fonts& fonts, CanvasRef canvas, std::string_view text, std::int32_t x,
                         std::int32_t y, std::int32_t radius, Rgba color, float scale, std::uint32_t step,
                         bool bold) {
  // The offsets in the order a caller drawing the text once per offset takes them.
  auto offset = [](std::int32_t v, std::int32_t d) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + static_cast<std::uint32_t>(d));
  };
  if (radius < 1) {
    return;  // no offset but (0, 0)
  }
  const std::uint32_t n = step == 0 ? 1 : step;
  const FontFace* font = choose_face(fonts, bold);
  ThreadFreeType& ft = thread_freetype();
  FT_Face face = font != nullptr ? ft.face(*font) : nullptr;
  if (face == nullptr) {
    for (std::int32_t dy = -radius; dy <= radius; ++dy)
      for (std::int32_t dx = -radius; dx <= radius; ++dx)
        if (dx != 0 || dy != 0)
          draw_text_inner_with(fonts, canvas, text, offset(x, dx), offset(y, dy), color, scale, step, bold);
    return;
  }
  // The text is shaped once; each offset only places it (the same arithmetic as a draw there) and
  // lays the glyphs' coverage, in the same order, so every pixel takes the same blends in turn.
  const float px = effective_pixel_size(n, bold, scale);
  const double f = face_scale(*font, px);
  const std::vector<ShapedGlyph> shaped = shape(face, *font, text);
  std::vector<PlacedGlyph> glyphs;
  for (std::int32_t dy = -radius; dy <= radius; ++dy) {
    const double baseline =
        static_cast<double>(offset(y, dy)) + static_cast<double>(font->ascender) * f;
    for (std::int32_t dx = -radius; dx <= radius; ++dx) {
      if (dx == 0 && dy == 0) {
        continue;
      }
      place(shaped, static_cast<double>(offset(x, dx)), baseline, f, glyphs);
      draw_glyphs(ft.library(), face, canvas, glyphs, baseline, f, color);
    }
  }
}

std::uint32_t measure_text(std::string_view text, std::uint32_t step, bool bold, float scale) {
  return measure_text_with(fonts(), text, step, bold, scale);
}

std::uint32_t line_height(std::uint32_t step, bool bold, float scale) {
  return line_height_with(fonts(), step, bold, scale);
}

void draw_text_inner(CanvasRef canvas, std::string_view text, std::int32_t x, std::int32_t y, Rgba color,
                     float scale, std::uint32_t step, bool bold) {
  draw_text_inner_with(fonts(), canvas, text, x, y, color, scale, step, bold);
}

void draw_text_halo(CanvasRef canvas, std::string_view text, std::int32_t x, std::int32_t y, std::int32_t radius,
                    Rgba color, float scale, std::uint32_t step, bool bold) {
  draw_text_halo_with(fonts(), canvas, text, x, y, radius, color, scale, step, bold);
}

std::string format_tick(double value) {
  if (value == std::floor(value)) {
    std::int64_t n;
    if (value >= 9223372036854775807.0) {
      n = std::numeric_limits<std::int64_t>::max();
    } else if (value <= -9223372036854775808.0) {
      n = std::numeric_limits<std::int64_t>::min();
    } else {
      n = static_cast<std::int64_t>(value);
    }
    return fmt::format("{}", n);
  }
  if (std::isnan(value)) {
    return "NaN";
  }
  std::string s = fmt::format("{:.1f}", value);
  while (!s.empty() && s.back() == '0') {
    s.pop_back();
  }
  if (!s.empty() && s.back() == '.') {
    s.pop_back();
  }
  return s;
}

}  // namespace corvane_render::text
