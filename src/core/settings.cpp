/*
 * Reads settings in two steps: a lookup maps a name to optional raw text, from the process
 * environment or a fixed table, and parsers turn that text into a number, word or flag. The number
 * and flag parsers trim first, then need the whole remainder to fit, and report a mismatch as no
 * value so the caller picks the default. No state is shared between calls.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <system_error>

#include "core/text.hpp"

namespace corvane_core {

std::optional<std::string> environment_setting(const char* name) {
  // A variable set to nothing gives an empty string, distinct from an unset one. The copy is
  // needed because getenv's storage may change when the environment does.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing here sets variables
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

SettingLookup process_settings() {
  return [](const char* name) { return environment_setting(name); };
}

SettingLookup settings_from(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::map<std::string, std::string, std::less<>> table;
  // A name listed twice keeps its last value.
  for (const auto& [name, value] : pairs) table.insert_or_assign(name, value);
  return [table = std::move(table)](const char* name) -> std::optional<std::string> {
    const auto found = table.find(std::string_view(name));
    if (found == table.end()) return std::nullopt;
    return found->second;
  };
}

std::string_view trim_setting(std::string_view text, SettingSpace space) {
  switch (space) {
    case SettingSpace::None:
      return text;
    case SettingSpace::Ascii: {
      const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
      while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
      while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
      return text;
    }
    case SettingSpace::Unicode:
      return trim_unicode_whitespace(text);
  }
  return text;
}

std::optional<std::uint64_t> parse_setting_unsigned(std::string_view text, UnsignedSyntax syntax) {
  text = trim_setting(text, syntax.space);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Leading zeros count towards the limit but the removed plus sign does not: with max_digits 2,
  // "+42" passes and "007" is no value.
  if (syntax.max_digits != 0 && text.size() > syntax.max_digits) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so nothing wraps: with max 255 and value 25, digit 5 passes (250 /
    // 10 = 25) and digit 6 fails (249 / 10 = 24). The first test keeps max - digit from wrapping
    // when max is below 9.
    if (digit > syntax.max || value > (syntax.max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

template <typename T>
std::optional<double> from_chars_whole(std::string_view text) {
  // T sets the precision: a float is rounded to 32 bits before it is widened. Trailing characters
  // or an out-of-range number give no value.
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(value);
}

}  // namespace

std::optional<double> parse_setting_decimal(std::string_view text, DecimalSyntax syntax) {
  text = trim_setting(text, syntax.space);
  if (syntax.c_library) {
    // Without this test an empty text would pass the end check below and read as 0, since strtod
    // consumes nothing.
    if (text.empty()) return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    const double value = syntax.single ? static_cast<double>(std::strtof(copy.c_str(), &end))
                                       : std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  return syntax.single ? from_chars_whole<float>(text) : from_chars_whole<double>(text);
}

std::string setting_word(std::string_view text, SettingSpace space, WordJoiners joiners) {
  std::string word = ascii_lowercase(trim_setting(text, space));
  switch (joiners) {
    case WordJoiners::Keep:
      break;
    case WordJoiners::Underscore:
      std::ranges::replace(word, '-', '_');
      break;
    case WordJoiners::Drop:
      std::erase_if(word, [](char c) { return c == '-' || c == '_'; });
      break;
  }
  return word;
}

std::optional<bool> parse_setting_flag(std::string_view text, SettingSpace space) {
  const std::string word = setting_word(text, space);
  if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return std::nullopt;
}

}  // namespace corvane_core
