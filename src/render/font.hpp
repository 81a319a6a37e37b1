#pragma once
// The renderer's two process-wide fonts (regular and bold) and the 8x8 bitmap fallback.
//
// Each face is looked up once per set of font settings, on first use: the file the settings name
// (CORVANE_RENDER_FONT_REGULAR / CORVANE_RENDER_FONT_BOLD, or when that is unset
// WRF_RENDER_FONT_REGULAR / WRF_RENDER_FONT_BOLD, as the entry read them), then the carried Source
// Sans 3 Regular / Semibold compiled into the library, then a fixed list of system font files (some
// under the user's folders the settings carry). A face that cannot be read or parsed is passed over silently; with no regular
// face every text operation falls back to the bitmap font, so text never fails for want of a font.
// Faces are immutable once loaded and shared by every thread; each thread rasterises through its own
// FreeType instance built over the shared bytes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/settings.hpp"

namespace corvane_render::text {

// What the font lookup takes from the process: read by the entry (the Python module, a tool) and
// handed to the renderer, which reads no environment itself.
struct FontSettings {
  // The face files asked for: CORVANE_RENDER_FONT_REGULAR / _BOLD, else WRF_RENDER_FONT_REGULAR / _BOLD.
  std::optional<std::string> regular_file;
  std::optional<std::string> bold_file;
  // XDG_DATA_HOME, HOME and USERPROFILE: the per-user folders of the system font list.
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> user_profile;

  bool operator==(const FontSettings&) const = default;
  // The settings as `lookup` gives them.
  static FontSettings from(const corvane_core::SettingLookup& lookup);
};

// One parsed TrueType face: the font bytes (borrowed from the carried data or owned after reading a
// file) and the vertical metrics the layout uses, in font units.
struct FontFace {
  std::shared_ptr<const std::vector<std::uint8_t>> owned;  // null for the carried fonts
  std::span<const std::uint8_t> bytes;
  std::uint64_t id = 0;  // unique per loaded face, keys the per-thread FreeType objects
  int units_per_em = 0;
  int ascender = 0;   // hhea ascender
  int descender = 0;  // hhea descender (negative)
  int line_gap = 0;
  bool has_kerning = false;  // a legacy 'kern' table
  std::string source;        // the path, or "carried regular" / "carried bold"
};

struct Fonts {
  std::optional<FontFace> regular;
  std::optional<FontFace> bold;
};

// The fonts of one set of settings, loaded on the first call for it and kept for the process.
const Fonts& fonts_for(const FontSettings& settings);
// The fonts every text operation of the process draws with: those of the settings the entry gave
// `use_fonts` (its first call wins; the fonts are chosen once per process), or of the default
// settings (the carried faces) when no entry gave any before the first text was drawn.
const Fonts& fonts();
void use_fonts(const FontSettings& settings);

// One face by the lookup order above.
std::optional<FontFace> load_font(bool bold, const FontSettings& settings);
// Reads the whole file and parses face 0; none when the file is missing, unreadable or not a
// scalable font.
std::optional<FontFace> load_font_from_path(const std::filesystem::path& path);
// Parses face 0 of the carried Source Sans 3 face.
std::optional<FontFace> load_carried_font(bool bold);
// The carried font bytes.
std::span<const std::uint8_t> carried_font_bytes(bool bold);

// The 8x8 fallback glyph of a code point (row 0 at the top, bit 0 the leftmost column); none above 127
// and for code points without a glyph.
const std::array<std::uint8_t, 8>* fallback_glyph(char32_t code_point);

}  // namespace corvane_render::text
