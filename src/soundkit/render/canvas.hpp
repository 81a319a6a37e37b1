#pragma once
// The RGBA raster every sounding-chart panel draws on, with its drawing operations: alpha blending,
// rectangles, 1-pixel and anti-aliased lines, dashed thick lines, circles, discs, triangles, wind barbs
// and text. Text uses the carried Source Sans 3 Regular (`TEXT_FONT`), parsed once per process; when
// that font cannot be parsed, a 7 x 10 bitmap font stands in.
//
// Colours are packed A << 24 | B << 16 | G << 8 | R. Coordinates are pixels from the top-left corner, y
// downward. Nothing is ever written outside the raster and no operation fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace soundkit::render::canvas {

inline constexpr std::uint32_t rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(g) << 8 | r;
}

inline constexpr std::uint32_t kBackground = rgba(10, 10, 22, 255);

// Real coordinate to integer pixel: truncation toward zero, saturating at the i32 limits, NaN to 0.
std::int32_t to_px(double v);
// Rounding halves away from zero, saturating, NaN to 0.
std::int32_t round_px(double v);

// A parsed TrueType face with the metrics the text layout needs (font units).
class TrueTypeFont {
 public:
  struct Impl;
  explicit TrueTypeFont(const Impl* impl) : impl_(impl) {}
  int ascender() const;
  int descender() const;
  // Whether the face has a legacy pair-kerning table.
  bool has_kerning() const;
  const Impl& impl() const { return *impl_; }

 private:
  const Impl* impl_;
};

// The process-wide chart font: parsed on first call under a once-guard, null when parsing failed.
const TrueTypeFont* TEXT_FONT();

// A box of pixels, [x0, x1) x [y0, y1).
struct PixelBox {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool meets(const PixelBox& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// Keeps a panel's texts off each other: a text goes where its panel puts it when its glyphs' box
// there meets no text placed before, else to the nearest position that does (moved up or down only,
// left or right only, or either), kept inside the panel. Nothing is drawn here.
class TextPlacer {
 public:
  enum class Moves : std::uint8_t { Vertical, Horizontal, Any };
  explicit TextPlacer(PixelBox within) : within_(within) {}
  // The glyphs' box of `text` drawn at `scale` with its line box's top-left corner at (x, y).
  static PixelBox glyph_box(std::string_view text, std::int32_t scale, std::int64_t x, std::int64_t y);
  // Something texts keep clear of (a text drawn where it stands, a legend swatch).
  void reserve(const PixelBox& box) { taken_.push_back(box); }
  void reserve(std::string_view text, std::int32_t scale, std::int64_t x, std::int64_t y) {
    reserve(glyph_box(text, scale, x, y));
  }
  // The position to draw `text` at (its line box's top-left), kept 8 pixels beside and 3 above or
  // below the texts placed before; reserved in turn.
  // `margin` widens the room a text needs on every side (a text drawn on a box of its own).
  std::pair<std::int32_t, std::int32_t> place(std::string_view text, std::int32_t scale, std::int64_t x,
                                              std::int64_t y, Moves moves, std::int64_t margin = 0);

 private:
  PixelBox within_;
  std::vector<PixelBox> taken_;
};

// The box of the pixels one drawn text inked, [x0, x1) x [y0, y1) in chart pixels.
struct TextBox {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string text;
};

// A record of where a chart's texts landed, for checking that none overprints another. Installed on
// a thread by a Scope; while one is, each text drawn on that thread adds the box it inked (shifted by
// the current Origin, the place of the panel's own canvas on the chart), and an opaque fill drops or
// trims the boxes it paints over. Without one nothing is recorded.
class TextBoxLog {
 public:
  std::vector<TextBox> boxes;

  static TextBoxLog* active();
  // A box in the current panel's pixels; an empty box adds nothing.
  void add(std::string_view text, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);
  // An opaque rectangle, in the current panel's pixels.
  void cover(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);

  class Scope {
   public:
    explicit Scope(TextBoxLog& log);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TextBoxLog* saved_;
  };
  // The top-left corner on the chart of the canvas drawn on meanwhile.
  class Origin {
   public:
    Origin(std::int64_t x, std::int64_t y);
    ~Origin();
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

   private:
    std::int64_t x_, y_;
  };

 private:
  std::int64_t dx_ = 0, dy_ = 0;
};

class Canvas {
 public:
  // Every pixel is the chart background. The byte count is computed in size_t.
  static Canvas create(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }
  std::vector<std::uint8_t> take_pixels() && { return std::move(pixels_); }
  // The four bytes of pixel (x, y) as a packed colour; the caller keeps (x, y) inside.
  std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const;

  void put_pixel_blend(std::int32_t x, std::int32_t y, std::uint32_t colour);
  void fill_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t colour);
  void draw_line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::uint32_t colour);
  void draw_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t colour);
  void draw_line_aa(double x0, double y0, double x1, double y1, std::uint32_t colour);
  void draw_thick_dashed_line(double x0, double y0, double x1, double y1, std::uint32_t colour,
                              std::int32_t thickness, double dash, double gap);
  void draw_circle(std::int32_t cx, std::int32_t cy, std::int32_t r, std::uint32_t colour);
  void fill_circle(std::int32_t cx, std::int32_t cy, std::int32_t r, std::uint32_t colour);
  void fill_triangle(double x0, double y0, double x1, double y1, double x2, double y2, std::uint32_t colour);
  // (u, v) in canvas axes (v positive downward); the staff runs from (x, y) toward where the wind
  // comes from.
  void draw_wind_barb(double x, double y, double u, double v, double length, std::uint32_t colour,
                      std::int32_t thickness);
  void draw_char(char32_t c, std::int32_t x, std::int32_t y, std::uint32_t colour);
  // Text whose line box has its top at y and whose pen starts at x; the pixel height is 20 s + 2.
  void draw_text_scaled(std::string_view text, std::int32_t x, std::int32_t y, std::uint32_t colour,
                        std::int32_t scale);
  static std::uint32_t text_width_scaled(std::string_view text, std::int32_t scale);

 private:
  Canvas() = default;
  // True when the circle's bounding box lies wholly off the canvas.
  bool circle_misses(std::int32_t cx, std::int32_t cy, std::int32_t r) const;
  void blend_span(std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint32_t colour);
  void aa_line_at(double px, double py, double qx, double qy, std::int32_t thickness, std::uint32_t colour);

  std::vector<std::uint8_t> pixels_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The 10 rows of a bitmap glyph (bit 6 the leftmost of 7 columns); ten empty rows for characters
// without a glyph. Lower-case letters use the capitals.
std::array<std::uint16_t, 10> char_bitmap(char32_t c);

namespace detail {
// How often the chart font has been parsed in this process (at most once).
std::size_t text_font_parse_count();
}  // namespace detail

}  // namespace soundkit::render::canvas
