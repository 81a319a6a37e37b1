#pragma once
// CORVANE_* settings: the one place the process environment is read, and the one parser of each
// kind of setting value (unsigned count, decimal, on/off flag, word). Components take a
// `SettingLookup` (the entry passes `process_settings()`, tests pass a table) and read their values
// through these parsers, so a setting means the same wherever it is read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane_core {

// A setting's text by name; nothing when unset.
using SettingLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment's value of `name` as set (any bytes), or nothing when unset.
std::optional<std::string> environment_setting(const char* name);

// A lookup that reads the process environment when asked.
SettingLookup process_settings();

// A lookup over fixed name/value pairs (names not listed are unset).
SettingLookup settings_from(std::initializer_list<std::pair<const char*, const char*>> pairs);

// White space removed around a value before it is read: none, the six ASCII spaces (" \t\n\v\f\r"),
// or Unicode White_Space.
enum class SettingSpace : std::uint8_t { None, Ascii, Unicode };

std::string_view trim_setting(std::string_view text, SettingSpace space);

// An unsigned decimal: an optional "+" and then only ASCII digits (after trimming `space`). More
// than `max_digits` digits (when not 0) or a value above `max` is no value.
struct UnsignedSyntax {
  SettingSpace space = SettingSpace::None;
  std::size_t max_digits = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
};
std::optional<std::uint64_t> parse_setting_unsigned(std::string_view text, UnsignedSyntax syntax = {});

// A decimal number: an optional "+" and then the whole rest read as a number ("inf" and "nan"
// included; checking them is the caller's). `single` reads it in float precision. `c_library`
// reads it as strtod/strtof do (hexadecimal forms, leading space), for settings that always have.
struct DecimalSyntax {
  SettingSpace space = SettingSpace::Unicode;
  bool single = false;
  bool c_library = false;
};
std::optional<double> parse_setting_decimal(std::string_view text, DecimalSyntax syntax = {});

// How "-" and "_" inside a word are read: as written, both as "_", or left out.
enum class WordJoiners : std::uint8_t { Keep, Underscore, Drop };

// The trimmed text in ASCII lower case, for comparing against a setting's words.
std::string setting_word(std::string_view text, SettingSpace space = SettingSpace::Unicode,
                         WordJoiners joiners = WordJoiners::Keep);

// "1", "on", "yes", "true" are on; "0", "no", "off", "false" are off (trimmed, any ASCII case);
// anything else is no value, and each setting keeps its own default for it.
std::optional<bool> parse_setting_flag(std::string_view text, SettingSpace space = SettingSpace::Unicode);

// A word looked up in a table of spellings (read as setting_word reads it); no value when absent.
template <typename Enum, std::size_t N>
std::optional<Enum> parse_setting_choice(std::string_view text,
                                         const std::pair<std::string_view, Enum> (&words)[N],
                                         SettingSpace space = SettingSpace::Unicode,
                                         WordJoiners joiners = WordJoiners::Keep) {
  const std::string word = setting_word(text, space, joiners);
  for (const auto& [spelling, value] : words) {
    if (spelling == word) return value;
  }
  return std::nullopt;
}

}  // namespace corvane_core
