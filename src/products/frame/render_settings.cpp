/*
 * Turns the text a SettingLookup gives for each CORVANE_* name into plain settings records. Each
 * record starts from its header defaults, and text that is absent or refused leaves or restores a
 * default, or gives the value its rule names. LaneSettings::from is the outermost call: it passes
 * the same lookup to WindLayerSettings::from and PresentationSettings::from, and the latter passes
 * it to FrameSettings::from. No state is kept between calls. The domain slug tests at the end
 * stand apart and only inspect the bytes they are given.
 */
#include "products/frame/render_settings.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace corvane_products {

namespace {

// Unset, unparsable and zero all come back as none, so a caller that must accept 0 cannot use
// this.
std::optional<std::uint64_t> positive_count(const corvane_core::SettingLookup& lookup, const char* name) {
  const auto text = lookup(name);
  if (!text) return std::nullopt;
  const auto value = corvane_core::parse_setting_unsigned(*text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

// The result owns its characters because `raw` ends with the call. A blank value comes back as an
// empty string, not as none.
std::optional<std::string> trimmed_text(const corvane_core::SettingLookup& lookup, const char* name) {
  const auto raw = lookup(name);
  if (!raw || !corvane_core::is_valid_utf8(*raw)) return std::nullopt;
  return std::string(corvane_core::trim_unicode_whitespace(*raw));
}

double decimal_within(const corvane_core::SettingLookup& lookup, const char* name, double fallback, double lo,
                      double hi) {
  const auto text = trimmed_text(lookup, name);
  double v = text ? corvane_core::parse_setting_decimal(*text).value_or(fallback) : fallback;
  // This has to come before the clamp, which would turn -3 into `lo` and let NaN through. With
  // fallback 1 and limits 0.25..4, -3 gives 1, 0.1 gives 0.25 and 9 gives 4.
  if (!std::isfinite(v) || v <= 0.0) v = fallback;
  return std::clamp(v, lo, hi);
}

// The lookup's value, none when it is not UTF-8.
std::optional<std::string> utf8_text(const corvane_core::SettingLookup& lookup, const char* name) {
  auto text = lookup(name);
  if (text && !corvane_core::is_valid_utf8(*text)) text.reset();
  return text;
}

}  // namespace

ProjectionPresentationVariant parse_projection_presentation_variant(std::string_view text) {
  using V = ProjectionPresentationVariant;
  // Joiners are dropped from the text before the comparison, so "vellum-lambert" matches
  // "vellumlambert". A new word must be entered in lower case without "-" or "_".
  static constexpr std::pair<std::string_view, V> kWords[] = {
      {"aea", V::Albers},         {"albers", V::Albers},         {"albersequalarea", V::Albers},
      {"crop", V::PlateCarree},   {"geographic", V::PlateCarree}, {"platecarree", V::PlateCarree},
      {"rectangular", V::PlateCarree},
      {"mercator", V::Mercator},  {"webmap", V::Mercator},       {"webmercator", V::Mercator},
      {"vellum", V::VellumLambert}, {"vellumlambert", V::VellumLambert},
      {"robinson", V::Robinson},  {"atlas", V::Robinson},
  };
  return corvane_core::parse_setting_choice(text, kWords, corvane_core::SettingSpace::Unicode,
                                            corvane_core::WordJoiners::Drop)
      .value_or(V::Auto);
}

FrameSettings FrameSettings::from(const corvane_core::SettingLookup& lookup) {
  FrameSettings s;
  if (const auto text = utf8_text(lookup, "CORVANE_PROJECTION_VARIANT"))
    s.projection_variant = parse_projection_presentation_variant(*text);
  if (const auto text = utf8_text(lookup, "CORVANE_PRESENTATION_PAD_FRACTION")) {
    // NaN is handled apart because std::clamp would return it unchanged. Out-of-range numbers are
    // moved to the nearer limit: -1 gives 0 and 0.5 gives 0.25.
    if (const auto value = corvane_core::parse_setting_decimal(*text))
      s.presentation_pad_fraction = std::isnan(*value) ? 0.0 : std::clamp(*value, 0.0, 0.25);
  }
  if (const auto text = utf8_text(lookup, "CORVANE_PROJECTED_FRAME_PAD_FRACTION")) {
    // Unlike the presentation margin, a negative number is refused here and leaves 0.02, while 0
    // is kept and 0.5 becomes 0.25.
    if (const auto value = corvane_core::parse_setting_decimal(*text); value && std::isfinite(*value) && *value >= 0.0)
      s.native_pad_fraction = std::min(*value, 0.25);
  }
  if (const auto text = utf8_text(lookup, "CORVANE_PROJECTED_FRAME_SOURCE")) {
    const std::string word = corvane_core::setting_word(*text);
    // The comparison is exact, so the hyphen and underscore spellings each need their own entry.
    static constexpr std::string_view kNative[] = {
        "1", "on", "yes", "true", "native", "full-domain", "full_domain", "native-domain", "native_domain"};
    // Three outcomes: a listed word gives true, blank or "auto" leaves the optional empty, and any
    // other word, a misspelt one included, gives false.
    if (!word.empty() && word != "auto") s.native_frame = std::ranges::find(kNative, word) != std::end(kNative);
  }
  // An unrecognised word parses to none, which does not equal true, so it turns the clip off just
  // as an off word does.
  if (const auto text = utf8_text(lookup, "CORVANE_INVERSE_RASTER_GEO_CLIP"))
    s.inverse_raster_geo_clip = corvane_core::parse_setting_flag(*text) == true;
  return s;
}

WindLayerSettings WindLayerSettings::from(const corvane_core::SettingLookup& lookup) {
  WindLayerSettings s;
  // These calls assign even when the setting is unset, so the fallbacks must stay equal to the
  // member defaults in the header.
  s.barb_density = decimal_within(lookup, "CORVANE_BARB_DENSITY", 1.0, 0.25, 4.0);
  s.streamline_density = decimal_within(lookup, "CORVANE_STREAMLINE_DENSITY", 1.0, 0.25, 4.0);
  s.barb_length_px = decimal_within(lookup, "CORVANE_BARB_LENGTH_PX", 17.0, 6.0, 48.0);
  if (const auto text = trimmed_text(lookup, "CORVANE_BARB_WIDTH")) {
    const auto value = corvane_core::parse_setting_unsigned(*text, {.max = UINT32_MAX});
    // The cap is applied in 64 bits before the narrowing cast: 200 is stored as 8.
    if (value && *value != 0) s.barb_width = static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, 8));
  }
  if (const auto text = trimmed_text(lookup, "CORVANE_WIND_STREAMLINES")) {
    s.streamlines =
        corvane_core::setting_word(*text) == "force" ? std::optional<bool>(true) : corvane_core::parse_setting_flag(*text);
  }
  return s;
}

PresentationSettings PresentationSettings::from(const corvane_core::SettingLookup& lookup) {
  PresentationSettings s;
  const auto utf8 = [&](const char* name) { return utf8_text(lookup, name); };
  if (const auto text = utf8("CORVANE_TITLE_SUFFIX")) s.title_suffix = corvane_core::trim_unicode_whitespace(*text);
  if (const auto text = utf8("CORVANE_CHROME_SCALE")) {
    const auto parsed =
        corvane_core::parse_setting_decimal(*text, {.space = corvane_core::SettingSpace::None, .single = true});
    // A NaN would reach the layout's float-to-integer conversions: treated as unparsable.
    if (parsed && !std::isnan(*parsed)) s.chrome_scale = static_cast<float>(*parsed);
  }
  // Runs for the default too, which 0.9 passes unchanged. NaN has to be kept out beforehand, since
  // the clamp would not stop it.
  s.chrome_scale = std::clamp(s.chrome_scale, 0.75f, 2.0f);
  if (const auto text = utf8("CORVANE_SUPERSAMPLE_FACTOR")) {
    const auto value = corvane_core::parse_setting_unsigned(*text, {.max = UINT32_MAX});
    if (value && *value != 0) s.supersample_factor = static_cast<std::uint32_t>(*value);
  }
  if (const auto text = utf8("CORVANE_SUPERSAMPLE_SHARPEN"))
    s.supersample_sharpen = corvane_core::parse_setting_flag(*text).value_or(false);
  s.frame = FrameSettings::from(lookup);
  return s;
}

LaneSettings LaneSettings::from(const corvane_core::SettingLookup& lookup) {
  LaneSettings s;
  // Assigned without a test because none is itself the default here; the counts below keep their
  // own default when none comes back.
  s.render_threads = positive_count(lookup, "CORVANE_RENDER_THREADS");
  if (const auto pad = positive_count(lookup, "CORVANE_INVERSE_RASTER_CROP_PAD_CELLS"))
    s.inverse_raster_crop_pad_cells = static_cast<std::size_t>(*pad);
  if (const auto cells = positive_count(lookup, "CORVANE_MAX_HEAVY_CELLS")) s.max_heavy_cells = *cells;
  // Does not go through positive_count, because 0 is a valid answer here and means no extra cells.
  if (const auto text = lookup("CORVANE_DOMAIN_CROP_PAD_CELLS")) {
    // Nineteen digits always fit in 64 bits.
    if (const auto cells = corvane_core::parse_setting_unsigned(*text, {.max_digits = 19}))
      s.domain_crop_pad_cells = static_cast<std::size_t>(*cells);
  }
  // Comparing with false keeps the fields on for an unrecognised word, the reverse of the geo
  // clip's rule.
  if (const auto text = lookup("CORVANE_PRESSURE_OPTIONAL_FIELDS"))
    s.pressure_optional_fields = corvane_core::parse_setting_flag(*text) != false;
  if (const auto text = lookup("CORVANE_GEOGRAPHIC_DOMAIN_CROP_PAD_DEG")) {
    const auto degrees =
        corvane_core::parse_setting_decimal(*text, {.space = corvane_core::SettingSpace::None, .c_library = true});
    if (degrees && std::isfinite(*degrees) && *degrees > 0.0) s.geographic_crop_pad_degrees = degrees;
  }
  s.wind = WindLayerSettings::from(lookup);
  s.presentation = PresentationSettings::from(lookup);
  return s;
}

bool is_safe_domain_slug_form(std::string_view slug) {
  if (slug.empty() || slug.starts_with('.')) return false;
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it.
  if (slug.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Two adjacent dots are refused even inside a name: "a..b" fails and "a.b" passes.
  return slug.find("..") == std::string_view::npos;
}

bool is_safe_domain_slug(std::string_view slug) {
  return slug.size() <= kLongestDomainSlug && is_safe_domain_slug_form(slug);
}

}  // namespace corvane_products
