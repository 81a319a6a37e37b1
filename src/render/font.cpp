/*
 * Finds, parses and caches the regular and bold faces that text is drawn with. A request enters
 * through `fonts`, which settles the settings once per process and passes them to `fonts_for`;
 * that runs `load_font` for each weight and keeps the pair. `load_font` tries its sources in order
 * and returns the first one `parse_face` accepts, so a failure shows up as an empty optional and
 * moves the search on. `use_fonts` has an effect only before the first call of `fonts`, and the
 * two share `g_choice` under a mutex.
 */
#include "render/font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <atomic>
#include <fstream>
#include <mutex>

#include "render/once_by_key.hpp"

// The carried faces are linked into the library so that rendering needs no file at run time and the
// bytes are used in place.
asm(R"(.pushsection .rodata
.balign 16
.global corvane_font_regular_begin
corvane_font_regular_begin:
.incbin ")" CORVANE_FONT_DIR R"(/SourceSans3-Regular.ttf"
.global corvane_font_regular_end
corvane_font_regular_end:
.balign 16
.global corvane_font_bold_begin
corvane_font_bold_begin:
.incbin ")" CORVANE_FONT_DIR R"(/SourceSans3-Semibold.ttf"
.global corvane_font_bold_end
corvane_font_bold_end:
.popsection
)");

extern "C" {
extern const std::uint8_t corvane_font_regular_begin[];
extern const std::uint8_t corvane_font_regular_end[];
extern const std::uint8_t corvane_font_bold_begin[];
extern const std::uint8_t corvane_font_bold_end[];
}

namespace corvane_render::text {

namespace {

// Font files larger than this are not fonts we want to keep in memory.
constexpr std::uintmax_t kMaxFontFileBytes = 64u << 20;

// Starts at 1, so the default id 0 of a `FontFace` is never given to a loaded one. The atomic
// increment keeps ids distinct when threads load at the same time.
std::atomic<std::uint64_t> next_face_id{1};

// One entry per code point from 0x20 to 0x7E, in order: 0x7E - 0x20 + 1 = 95. `fallback_glyph`
// relies on this order.
constexpr std::array<std::array<std::uint8_t, 8>, 95> kFallbackGlyphs{{
#include "render/font_bitmap8x8.inc"
}};

// Parses face 0 of `bytes` with a throw-away FreeType instance and reads its metrics.
std::optional<FontFace> parse_face(std::shared_ptr<const std::vector<std::uint8_t>> owned,
                                   std::span<const std::uint8_t> bytes, std::string source) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    return std::nullopt;
  }
  std::optional<FontFace> result;
  FT_Face face = nullptr;
  // FreeType reads a memory face in place without copying it, so the bytes must outlive `face`.
  // Here they do: `owned` stays in this call or moves into `result`.
  if (!bytes.empty() &&
      FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) == 0) {
    const int asc = face->ascender;
    // Normally negative, below the baseline, so the extent is a difference: 1000 and -300 give
    // 1300.
    const int desc = face->descender;
    // Only scalable outline faces with a usable vertical extent can be laid out.
    if (FT_IS_SCALABLE(face) && face->units_per_EM > 0 && asc - desc > 0) {
      FontFace f;
      // Moving the pointer leaves the vector where it is, so `bytes` still points at valid data
      // and lives as long as any copy of the face.
      f.owned = std::move(owned);
      f.bytes = bytes;
      f.id = next_face_id.fetch_add(1);
      f.units_per_em = face->units_per_EM;
      f.ascender = asc;
      f.descender = desc;
      // The table belongs to `face`, so the gap is copied out before the face is closed; without
      // the table the gap is 0.
      const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
      f.line_gap = hhea != nullptr ? hhea->Line_Gap : 0;
      FT_ULong kern_length = 0;
      // With a null buffer and a length of 0, FreeType loads nothing and only reports the table's
      // size.
      f.has_kerning = FT_Load_Sfnt_Table(face, TTAG_kern, 0, nullptr, &kern_length) == 0 && kern_length > 0;
      f.source = std::move(source);
      result = std::move(f);
    }
    // The result holds plain numbers and the font bytes, no FreeType handle, so it can outlive
    // both the face and the library.
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return result;
}

struct FontFiles {
  const char* dejavu;
  const char* liberation;
  const char* noto;
  const char* arial;
  const char* segoe;
};

// Builds the paths in order of preference without checking that they exist; `load_font` takes the
// first that loads. Per-user folders come before system ones, and a folder whose setting is unset
// is left out.
std::vector<std::filesystem::path> system_font_candidates(bool bold, const FontSettings& settings) {
  const FontFiles files = bold ? FontFiles{"DejaVuSans-Bold.ttf", "LiberationSans-Bold.ttf",
                                           "NotoSans-Bold.ttf", "arialbd.ttf", "segoeuib.ttf"}
                               : FontFiles{"DejaVuSans.ttf", "LiberationSans-Regular.ttf",
                                           "NotoSans-Regular.ttf", "arial.ttf", "segoeui.ttf"};
  using std::filesystem::path;
  std::vector<path> out;
  auto add = [&](const path& dir, std::initializer_list<const char*> names) {
    for (const char* n : names) {
      out.push_back(dir / n);
    }
  };
  if (const auto& xdg = settings.xdg_data_home) {
    add(path(*xdg) / "fonts", {files.dejavu, files.liberation, files.noto});
  }
  if (const auto& home = settings.home) {
    add(path(*home) / ".local" / "share" / "fonts", {files.dejavu, files.liberation, files.noto});
    add(path(*home) / ".fonts", {files.dejavu, files.liberation, files.noto});
  }
  if (const auto& profile = settings.user_profile) {
    add(path(*profile) / "AppData" / "Roaming" / "Python" / "Python313" / "site-packages" / "matplotlib" /
            "mpl-data" / "fonts" / "ttf",
        {files.dejavu});
    add(path(*profile) / "AppData" / "Local" / "Microsoft" / "Windows" / "Fonts", {files.dejavu});
  }
  add("/usr/share/fonts/truetype/dejavu", {files.dejavu});
  add("/usr/share/fonts/dejavu", {files.dejavu});
  add("/usr/share/fonts/truetype/liberation2", {files.liberation});
  add("/usr/share/fonts/truetype/liberation", {files.liberation});
  add("/usr/share/fonts/truetype/noto", {files.noto});
  add("/usr/share/fonts/opentype/noto", {files.noto});
  add("/usr/local/share/fonts", {files.dejavu, files.liberation});
  add("/mnt/c/Windows/Fonts", {files.arial, files.segoe});
  add(R"(C:\Python313\Lib\site-packages\matplotlib\mpl-data\fonts\ttf)", {files.dejavu});
  add(R"(C:\Windows\Fonts)", {files.segoe, files.arial});
  return out;
}

}  // namespace

// The second name is asked for only when the first yields no value at all; a value that later
// fails to load does not bring it back.
FontSettings FontSettings::from(const corvane_core::SettingLookup& lookup) {
  FontSettings s;
  s.regular_file = lookup("CORVANE_RENDER_FONT_REGULAR");
  if (!s.regular_file) s.regular_file = lookup("WRF_RENDER_FONT_REGULAR");
  s.bold_file = lookup("CORVANE_RENDER_FONT_BOLD");
  if (!s.bold_file) s.bold_file = lookup("WRF_RENDER_FONT_BOLD");
  s.xdg_data_home = lookup("XDG_DATA_HOME");
  s.home = lookup("HOME");
  s.user_profile = lookup("USERPROFILE");
  return s;
}

// The end label sits one past the last byte, so the difference of the two labels is the exact
// length.
std::span<const std::uint8_t> carried_font_bytes(bool bold) {
  if (bold) {
    return {corvane_font_bold_begin,
            static_cast<std::size_t>(corvane_font_bold_end - corvane_font_bold_begin)};
  }
  return {corvane_font_regular_begin,
          static_cast<std::size_t>(corvane_font_regular_end - corvane_font_regular_begin)};
}

// No owner is passed because the bytes are part of the loaded library and are not freed with the
// face.
std::optional<FontFace> load_carried_font(bool bold) {
  return parse_face(nullptr, carried_font_bytes(bold), bold ? "carried bold" : "carried regular");
}

std::optional<FontFace> load_font_from_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // Checked before allocating: the limit is 64 * 2^20 = 67,108,864 bytes, and a file of exactly
  // that size still passes.
  if (ec || size == 0 || size > kMaxFontFileBytes) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(size));
  // A file that shrank since its size was taken gives a short read, which fails here rather than
  // leaving a tail of zeros to parse.
  if (!in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size))) {
    return std::nullopt;
  }
  // The view is taken before `bytes` is moved from, since the pointer is null afterwards.
  std::span<const std::uint8_t> view(*bytes);
  return parse_face(std::move(bytes), view, path.string());
}

// The carried face comes before the system list, so that list is reached only when the carried
// bytes fail to parse.
std::optional<FontFace> load_font(bool bold, const FontSettings& settings) {
  if (const auto& path = bold ? settings.bold_file : settings.regular_file) {
    // A set variable that fails does not send the lookup to the other variable.
    if (auto face = load_font_from_path(*path)) {
      return face;
    }
  }
  if (auto face = load_carried_font(bold)) {
    return face;
  }
  for (const auto& candidate : system_font_candidates(bold, settings)) {
    if (auto face = load_font_from_path(candidate)) {
      return face;
    }
  }
  return std::nullopt;
}

namespace {

OnceByKey<FontSettings, Fonts> g_loaded;
// The process's settings once given (by use_fonts, or the defaults at the first text drawn), and
// its fonts, loaded at the first text drawn.
std::mutex g_choice_mutex;
std::optional<FontSettings> g_choice;
std::once_flag g_process_once;
// Written once inside `call_once`, which also makes the write visible to every thread that returns
// from it, so `fonts` reads it without a lock.
const Fonts* g_process_fonts = nullptr;

}  // namespace

// The weights load independently, so either one may be missing from the pair.
const Fonts& fonts_for(const FontSettings& settings) {
  return g_loaded.get(settings, [](const FontSettings& s) { return Fonts{load_font(false, s), load_font(true, s)}; });
}

// A later call is ignored without a sign to the caller, even when its settings differ.
void use_fonts(const FontSettings& settings) {
  const std::lock_guard lock(g_choice_mutex);
  if (!g_choice) g_choice = settings;
}

const Fonts& fonts() {
  std::call_once(g_process_once, [] {
    FontSettings chosen;
    {
      // Held only while choosing, so a `use_fonts` call does not wait for font files to be read.
      // Storing the defaults closes the choice to later calls.
      const std::lock_guard lock(g_choice_mutex);
      if (g_choice)
        chosen = *g_choice;
      else
        g_choice = chosen;
    }
    g_process_fonts = &fonts_for(chosen);
  });
  return *g_process_fonts;
}

const std::array<std::uint8_t, 8>* fallback_glyph(char32_t code_point) {
  // Keeps the index within the table: 0x41 gives entry 33 and 0x7E the last, 94. Below 0x20 the
  // unsigned subtraction would wrap to a huge index.
  if (code_point < 0x20 || code_point > 0x7E) {
    return nullptr;
  }
  return &kFallbackGlyphs[code_point - 0x20];
}

}  // namespace corvane_render::text
