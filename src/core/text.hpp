// Small text helpers shared by the core types and by every component that prints values the
// way the system's messages and documents show them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane_core {

// Removes leading and trailing Unicode White_Space characters (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from UTF-8 text.
// Inner characters are kept; bytes that are not valid UTF-8 are never treated as white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// ASCII-only lower-casing: A-Z become a-z, every other byte is kept.
std::string ascii_lowercase(std::string_view text);

// Shortest text that reads back to the same 32-bit float, in plain positional notation (never an
// exponent): 500 -> "500", 1e-7 -> "0.0000001", 0.5 -> "0.5", -0.0 -> "-0", NaN -> "NaN",
// infinities -> "inf" / "-inf".
std::string format_f32_plain(float value);
// The same for 64-bit floats.
std::string format_f64_plain(double value);

// Debug form of floats: shortest round-trip digits, always with a fractional part in positional
// notation ("500.0", "0.1") for magnitudes in [1e-4, 1e16) and zero, exponent form otherwise
// ("1e-7", "1.5e20"); NaN, inf, -inf.
std::string format_f32_debug(float value);
std::string format_f64_debug(double value);

// Number text of JSON documents: shortest round-trip digits, whole numbers keep ".0"; positional
// for 1e-5 <= |v| < 1e16, exponent form beyond ("1e16", "1e-7", "1.5e300"); "-0.0" for negative
// zero. Non-finite values have no JSON form: callers write null (see to_pretty_json).
std::string format_f64_json(double value);

// The shortest decimal text of a 32-bit float read back as a 64-bit float, so that writing the
// result as a JSON number shows the float's own shortest digits (0.1f -> 0.1, not
// 0.10000000149011612). Non-finite values are returned unchanged.
double f32_to_json_double(float value);

// Quoted, escaped debug form of a text: "a\"b\n" style, with \t \r \n \\ \" \0, and \u{..} for
// other control and non-printing characters. Input that is not valid UTF-8 is shown byte by byte
// as \x.. escapes.
std::string debug_quote(std::string_view text);

// "unknown variant `{}`, expected {}" with the expected part listing the names in backquotes:
// "one of `a`, `b`, `c`" for three or more, "`a` or `b`" for two, "`a`" for one, and
// "there are no variants" when the list is empty.
std::string unknown_variant_message(std::string_view value, std::span<const std::string_view> names);
// Just the expected part of the above ("one of `a`, `b`, `c`").
std::string expected_variants_text(std::span<const std::string_view> names);

}  // namespace corvane_core
