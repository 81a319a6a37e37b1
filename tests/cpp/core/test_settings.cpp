/*
 * Pins how setting texts turn into integers, decimals, flags, choices and normalised words. The
 * parsers return an empty optional for text they refuse, which leaves the fallback to the caller.
 * Syntax values passed along with the text carry the rules on trimming, digit count, range and
 * number format, so the same text can pass under one syntax and fail under another. The final test
 * covers the lookups that supply such texts, and it changes the process environment while it runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "core/settings.hpp"

namespace corvane_core {
namespace {

constexpr std::uint64_t kU64Max = UINT64_MAX;
// U+00A0 as its two UTF-8 bytes. It tells the trimming modes apart, because Unicode trimming
// strips it and ASCII trimming does not.
const std::string kNbsp = "\xC2\xA0";

// Each syntax below is one a setting reads with; the rows pin what invalid text does for it.
TEST(CoreSettings, UnsignedSyntaxes) {
  // The defaults trim nothing, accept one leading plus sign and allow the full unsigned 64-bit
  // range.
  const UnsignedSyntax plain{};
  // Nineteen digits reach at most 9999999999999999999, which is below the 64-bit maximum, so under
  // this syntax the digit limit refuses a text before its value could overflow.
  const UnsignedSyntax nineteen{.max_digits = 19};
  // The maximum bounds the value and not the length, so 4294967295 passes even with ten zeros in
  // front.
  const UnsignedSyntax u32{.max = UINT32_MAX};
  const UnsignedSyntax trimmed_u32{.space = SettingSpace::Unicode, .max = UINT32_MAX};
  // Both limits matter here: leading zeros count as digits, so "00000000001" fails on length,
  // while "4294967296" has just ten digits and fails on value.
  const UnsignedSyntax boost{.space = SettingSpace::Ascii, .max_digits = 10, .max = UINT32_MAX};
  const struct {
    std::string text;
    UnsignedSyntax syntax;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0", plain, 0},
      {"42", plain, 42},
      {"+42", plain, 42},
      {"007", plain, 7},
      {"", plain, std::nullopt},
      {"+", plain, std::nullopt},
      {"++1", plain, std::nullopt},
      {"-1", plain, std::nullopt},
      {" 1", plain, std::nullopt},
      {"1 ", plain, std::nullopt},
      {"1.0", plain, std::nullopt},
      {"0x10", plain, std::nullopt},
      {"18446744073709551615", plain, kU64Max},
      {"18446744073709551616", plain, std::nullopt},
      {"9999999999999999999", nineteen, 9999999999999999999ull},
      {"10000000000000000000", nineteen, std::nullopt},  // fits 64 bits, but a twentieth digit
      {"4294967295", u32, 4294967295ull},
      {"4294967296", u32, std::nullopt},
      {"00000000004294967295", u32, 4294967295ull},
      {" \t8\n", trimmed_u32, 8},
      {kNbsp + "8" + kNbsp, trimmed_u32, 8},
      {"\v+3\f", boost, 3},
      {kNbsp + "3", boost, std::nullopt},  // ASCII trimming leaves a no-break space
      {"4294967295", boost, 4294967295ull},
      {"00000000001", boost, std::nullopt},  // eleven digits
      {"4294967296", boost, std::nullopt},
  };
  // The failure message puts the text in quotes so that blanks at its ends can be seen.
  for (const auto& c : cases) EXPECT_EQ(parse_setting_unsigned(c.text, c.syntax), c.expected) << '"' << c.text << '"';
}

TEST(CoreSettings, DecimalSyntaxes) {
  // The defaults trim Unicode space and read a double, without the hexadecimal form.
  const DecimalSyntax trimmed{};
  // Single precision reads a float and widens it, so "0.1" gives the float nearest to 0.1 and not
  // the closer double.
  const DecimalSyntax raw_single{.space = SettingSpace::None, .single = true};
  // The C library rules take hexadecimal, so "0x1p-1" is 1 times 2 to the power -1, or 0.5.
  // Leading space passes even without trimming, but trailing space is refused.
  const DecimalSyntax c_double{.space = SettingSpace::None, .c_library = true};
  // Overflow differs from the other single-precision syntax: "1e39" exceeds the float maximum of
  // about 3.4e38 and becomes infinity here instead of being refused.
  const DecimalSyntax c_single_ascii{.space = SettingSpace::Ascii, .single = true, .c_library = true};
  const struct {
    std::string text;
    DecimalSyntax syntax;
    std::optional<double> expected;
  } cases[] = {
      {"1.5", trimmed, 1.5},
      {"+1.5", trimmed, 1.5},
      {" -2e1 ", trimmed, -20.0},
      {kNbsp + "0.25", trimmed, 0.25},
      {"+-1", trimmed, -1.0},  // one "+" is dropped, the rest is read as a number
      {"++1", trimmed, std::nullopt},
      {"", trimmed, std::nullopt},
      {"1.5x", trimmed, std::nullopt},
      {"0x1p-1", trimmed, std::nullopt},
      {"inf", trimmed, INFINITY},
      {" 1.5", raw_single, std::nullopt},
      {"0.1", raw_single, static_cast<double>(0.1f)},
      {"1e39", raw_single, std::nullopt},  // beyond float
      {"1e39", trimmed, 1e39},
      {"0x1p-1", c_double, 0.5},
      {" 12", c_double, 12.0},  // the C library skips leading space
      {"12 ", c_double, std::nullopt},
      {"", c_double, std::nullopt},
      {"+7", c_double, 7.0},
      {"\t0.1\n", c_single_ascii, static_cast<double>(0.1f)},
      {"1e39", c_single_ascii, INFINITY},
      {"abc", c_single_ascii, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_setting_decimal(c.text, c.syntax), c.expected) << '"' << c.text << '"';
  // NaN is unequal to itself, so a row in the table above could not check it.
  const auto nan = parse_setting_decimal("nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// Flags match whole words regardless of letter case. Other text, including "2", an empty text or a
// byte that is not valid UTF-8, gives no value, which is different from false.
TEST(CoreSettings, FlagsAndChoices) {
  const struct {
    std::string text;
    SettingSpace space;
    std::optional<bool> expected;
  } flags[] = {
      {"1", SettingSpace::Unicode, true},       {"ON", SettingSpace::Unicode, true},
      {" Yes ", SettingSpace::Unicode, true},   {"tRuE", SettingSpace::Ascii, true},
      {"0", SettingSpace::Unicode, false},      {"Off", SettingSpace::Unicode, false},
      {"no", SettingSpace::Ascii, false},       {"FALSE\n", SettingSpace::Ascii, false},
      {"", SettingSpace::Unicode, std::nullopt}, {"2", SettingSpace::Unicode, std::nullopt},
      {"enabled", SettingSpace::Unicode, std::nullopt},
      {kNbsp + "on", SettingSpace::Unicode, true},
      {kNbsp + "on", SettingSpace::Ascii, std::nullopt},
      {"\xFF", SettingSpace::Unicode, std::nullopt},
  };
  for (const auto& c : flags) EXPECT_EQ(parse_setting_flag(c.text, c.space), c.expected) << '"' << c.text << '"';

  enum class Pick { A, B };
  static constexpr std::pair<std::string_view, Pick> kWords[] = {{"alpha", Pick::A}, {"b", Pick::B}};
  EXPECT_EQ(parse_setting_choice(" ALPHA ", kWords), Pick::A);
  EXPECT_EQ(parse_setting_choice("B", kWords), Pick::B);
  // A prefix of a listed word is not a match.
  EXPECT_EQ(parse_setting_choice("alp", kWords), std::nullopt);
  EXPECT_EQ(parse_setting_choice("b", kWords, SettingSpace::None), Pick::B);
  EXPECT_EQ(parse_setting_choice(" b", kWords, SettingSpace::None), std::nullopt);

  // The word is trimmed and lower-cased, and then the joiner mode decides about "-" and "_": Keep
  // leaves both, Underscore turns "-" into "_", and Drop removes both.
  EXPECT_EQ(setting_word(" Clean-Atlas_Fast ", SettingSpace::Ascii, WordJoiners::Keep), "clean-atlas_fast");
  EXPECT_EQ(setting_word(" Clean-Atlas_Fast ", SettingSpace::Ascii, WordJoiners::Underscore), "clean_atlas_fast");
  EXPECT_EQ(setting_word("Web-Mer_cator", SettingSpace::Unicode, WordJoiners::Drop), "webmercator");
  // Lower-casing must leave the bytes of the no-break space unchanged while it still turns X into
  // x.
  EXPECT_EQ(setting_word(kNbsp + "X" + kNbsp, SettingSpace::Ascii), kNbsp + "x" + kNbsp);
}

TEST(CoreSettings, LookupsReadTheirSource) {
  const auto table = settings_from({{"CORVANE_A", "1"}, {"CORVANE_B", ""}});
  EXPECT_EQ(table("CORVANE_A"), "1");
  EXPECT_EQ(table("CORVANE_B"), "");  // set but empty is not unset
  EXPECT_EQ(table("CORVANE_C"), std::nullopt);

  // The last argument makes setenv replace a value that is already set, so the result does not
  // depend on the environment the test starts in.
  ASSERT_EQ(::setenv("CORVANE_SETTINGS_TEST_VALUE", "x y", 1), 0);
  EXPECT_EQ(process_settings()("CORVANE_SETTINGS_TEST_VALUE"), "x y");
  // Removing the variable prepares the unset case below and keeps it from reaching later tests in
  // the same process.
  ASSERT_EQ(::unsetenv("CORVANE_SETTINGS_TEST_VALUE"), 0);
  EXPECT_EQ(environment_setting("CORVANE_SETTINGS_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace corvane_core
