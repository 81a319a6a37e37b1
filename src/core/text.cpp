/*
 * Handles UTF-8 text and the printing of floating-point numbers. Trimming, validation and quoting
 * walk the text through one strict decoder, while lossy conversion uses a second scanner that also
 * measures how many bad bytes to replace. The plain, debug and JSON number forms share one path:
 * the value is reduced to its shortest digits and a decimal point position, then laid out
 * positionally or with an exponent, and the forms differ mainly in where they switch. The
 * functions keep no state between calls.
 */
#include "core/text.hpp"
#include "core/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace corvane_core {
namespace {

// Decodes one UTF-8 scalar at `pos`; returns the number of bytes used, or 0 for invalid input.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    // `min` is the smallest code point that needs this many bytes; the check after the loop uses
    // it to refuse overlong forms, such as C0 80 for U+0000.
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six low bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Characters the debug form shows as \u{..}: controls, format characters, separators other than
// the plain space, private use and the two non-characters of the basic plane.
bool is_non_printing(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
      (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF)
    return true;
  if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) return true;
  // Everything from U+F0000 up is escaped, which takes in the two supplementary private use
  // planes.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;
  return false;
}

// Shortest round-trip decimal digits of a finite value: value = 0.d1d2... x 10^point, i.e. the
// digits with the decimal point `point` places from their left end.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading zeros except the single "0" of zero
  // 500 is digits "5" with point 3; 0.05 is digits "5" with point -1.
  int point = 0;
};

// Needs a finite value, because the parsing below relies on the exponent that to_chars writes;
// callers handle NaN and infinities first. F matters: the digits are the shortest for that type,
// so a float must not be widened before this call.
template <class F>
ShortestDigits shortest_digits(F value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  ShortestDigits out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const auto epos = text.find('e');
  const std::string_view mant = text.substr(0, epos);
  for (char c : mant)
    if (c != '.') out.digits.push_back(c);
  int exp = 0;
  std::string_view exp_text = text.substr(epos + 1);
  // from_chars does not accept a leading plus, which to_chars writes for exponents of zero and
  // above.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Scientific form has one digit before the point and this form has none, hence the extra 1: 12.5
  // is "1.25e+01", giving digits "125" and point 2.
  out.point = exp + 1;
  return out;
}

std::string positional(const ShortestDigits& d, bool keep_fraction) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int len = static_cast<int>(d.digits.size());
  if (d.digits == "0") {
    out += keep_fraction ? "0.0" : "0";
    return out;
  }
  // The three layouts: "12" with point -2 gives 0.0012, "125" with point 2 gives 12.5, and "5"
  // with point 3 is padded to 500. Only the last, having no fraction of its own, depends on
  // `keep_fraction`.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point < len) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  } else {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - len), '0');
    if (keep_fraction) out += ".0";
  }
  return out;
}

std::string exponential(const ShortestDigits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  // One digit now stands before the point, so the exponent is one less: "15" with point 21 prints
  // as 1.5e20.
  out += fmt::format("e{}", d.point - 1);
  return out;
}

template <class F>
std::string plain_impl(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return positional(shortest_digits(value), false);
}

template <class F>
std::string debug_impl(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const F abs = std::fabs(value);
  const auto d = shortest_digits(value);
  // Zero is excluded because it lies below 1e-4 and would otherwise print as "0e0".
  if ((abs >= F(1e16) || abs < F(1e-4)) && abs != F(0)) return exponential(d);
  return positional(d, true);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(text, pos, c);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

namespace {

// 0 when a well-formed sequence starts at `pos` (its length in `valid_len`), otherwise the length of
// the ill-formed subpart to replace.
std::size_t utf8_subpart(std::string_view s, std::size_t pos, std::size_t& valid_len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  valid_len = 0;
  if (b0 < 0x80) {
    valid_len = 1;
    return 0;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The narrowed second-byte ranges exclude overlong forms (after E0 and F0), surrogates (after
    // ED) and code points above U+10FFFF (after F4). Later bytes may be any continuation byte.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + len >= s.size()) return len;
    const auto b = static_cast<unsigned char>(s[pos + len]);
    const bool ok = i == 0 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    // The offending byte is not counted, so it is examined afresh as a possible start: E2 82 41
    // gives one replacement for the first two bytes and then "A".
    if (!ok) return len;
    ++len;
  }
  valid_len = len;
  return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t valid_len = 0;
    const std::size_t bad = utf8_subpart(bytes, pos, valid_len);
    if (bad > 0) {
      // U+FFFD in UTF-8. One bad byte can become three, so the output may outgrow the reserved
      // size.
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, valid_len));
      pos += valid_len;
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading side: decode forwards.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(text, start, c);
    if (n == 0 || !is_white_space(c)) break;
    start += n;
  }
  // Trailing side: step back over continuation bytes to the start of the last character.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    // Stops at `start` so the leading trim is never undone, and after four bytes, the longest
    // UTF-8 sequence.
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
      --begin;
    char32_t c = 0;
    const std::size_t n = decode_utf8(text, begin, c);
    // The decoded character must end exactly at `end`. For a space followed by a stray 0x80, the
    // step back reaches the space but it covers only one of the two bytes, so both are kept.
    if (n == 0 || begin + n != end || !is_white_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string format_f32_plain(float value) {
  return plain_impl(value);
}
std::string format_f64_plain(double value) {
  return plain_impl(value);
}
std::string format_f32_debug(float value) {
  return debug_impl(value);
}
std::string format_f64_debug(double value) {
  return debug_impl(value);
}

std::string format_f64_json(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const auto d = shortest_digits(value);
  if (d.digits == "0") return d.negative ? "-0.0" : "0.0";
  const int len = static_cast<int>(d.digits.size());
  const int kk = d.point;
  const int k = kk - len;
  // The choice rests on the point position, positional from -4 through 16: 1e-5 has point -4 and
  // prints as 0.00001, 1e-6 has point -5 and takes an exponent, as does 1e16 with point 17. The
  // debug form already switches below 1e-4.
  if ((k >= 0 && kk <= 16) || (kk > 0 && kk <= 16) || (kk > -5 && kk <= 0)) return positional(d, true);
  return exponential(d);
}

double f32_to_json_double(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0.0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(text, pos, c);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      // Advances one byte only, so decoding resumes at the very next byte; a truncated E2 82 shows
      // as \xe2\x82.
      ++pos;
      continue;
    }
    switch (c) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      default:
        if (is_non_printing(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(text.substr(pos, n));
    }
    pos += n;
  }
  out.push_back('"');
  return out;
}

std::string expected_variants_text(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant_message(std::string_view value, std::span<const std::string_view> names) {
  // Handled apart so that the word "expected" is left out when there is nothing to list.
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", value);
  return fmt::format("unknown variant `{}`, expected {}", value, expected_variants_text(names));
}

}  // namespace corvane_core
