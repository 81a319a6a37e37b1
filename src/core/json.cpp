/*
 * Turns JSON text into a tree that remembers byte offsets, lets typed readers pull values out of
 * that tree, and writes nlohmann trees back as indented text. JsonReader runs the Parser once and
 * keeps both the tree read so far and the syntax error, if there is one. The json_kind readers and
 * ObjectReader then walk the tree and report refusals to the same JsonReader, which keeps the
 * failure with the smallest offset. A caller therefore learns of the first problem in text order,
 * whatever order the fields were asked for, and must call JsonReader::finish() after its reads to
 * get it.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/calendar.hpp"
#include "core/text.hpp"

namespace corvane_core {
namespace {

// Bounds the recursion of parse_value, and with it the stack that a deeply nested text can use.
// The root container sits at depth 0, so 128 nested containers are read and the 129th is refused.
constexpr std::size_t kMaxDepth = 128;
// An offset behind every real one. Since fail_at keeps the smallest offset, a refusal placed here
// loses to the syntax error that cut the value short.
constexpr std::size_t kCutShort = std::numeric_limits<std::size_t>::max();

// ---------------------------------------------------------------------------------------------
// Parser: builds the tree front to back and stops at the first syntax error, keeping what it has
// read so far. Containers cut short are marked incomplete; a member whose value could not be read
// is kept as a null placeholder placed after every real position, so that a repeated key is still
// noticed but nothing is ever reported about the missing value itself.

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The offset counts the bytes read up to and including the one at fault, so it serves directly
  // as a 1-based column on the first line. In `[1,]` the bracket after the comma is byte 3, and
  // "trailing comma" is given offset 4.
  struct SyntaxError {
    std::size_t offset;
    std::string text;
  };

  // Returns the root value (when at least its first byte could be read) and the syntax error.
  std::optional<JsonValue> parse_document(std::optional<SyntaxError>& error) {
    // A failed parse still hands back the root when it is an array or object, so its readable part
    // can be checked for refusals that lie before the syntax error. A broken scalar at the root
    // leaves nothing but the error.
    std::optional<JsonValue> root;
    skip_ws();
    JsonValue v;
    if (parse_value(v, 0)) {
      root = std::move(v);
      if (!error_) {
        skip_ws();
        // One document per text: after the root value nothing but whitespace may follow, so `1 2`
        // is refused at the 2.
        if (pos_ < s_.size()) fail_peek("trailing characters");
      }
    } else if (v.type == JsonValue::Type::Array || v.type == JsonValue::Type::Object) {
      root = std::move(v);
    }
    error = std::move(error_);
    return root;
  }

 private:
  std::string_view s_;
  // Next byte to read. It never passes s_.size(), which the subtractions `s_.size() - pos_` rely
  // on to avoid wrapping around.
  std::size_t pos_ = 0;
  // Set once at most: each failing step returns at once, and its callers unwind without recording
  // a second error.
  std::optional<SyntaxError> error_;

  bool at_end() const { return pos_ >= s_.size(); }
  // Needs at_end() to be false; the callers check it first or have just had it checked for them by
  // after_element().
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }

  // Error at the byte about to be read (or at the end of the text).
  void fail_peek(std::string text) { error_ = SyntaxError{std::min(pos_ + 1, s_.size()), std::move(text)}; }
  // Error after the bytes read so far.
  void fail_here(std::string text) { error_ = SyntaxError{pos_, std::move(text)}; }

  // Reads one value whose first byte is at pos_; the caller has already skipped whitespace. On
  // false the error is set, and v.type tells the caller whether a partly read array or object is
  // worth keeping. `depth` is the number of containers around the value.
  bool parse_value(JsonValue& v, std::size_t depth) {
    if (at_end()) {
      fail_peek("EOF while parsing a value");
      return false;
    }
    v.start = pos_;
    const char c = peek();
    switch (c) {
      case 'n':
        return parse_ident(v, "null", JsonValue::Type::Null, false);
      case 't':
        return parse_ident(v, "true", JsonValue::Type::Bool, true);
      case 'f':
        return parse_ident(v, "false", JsonValue::Type::Bool, false);
      case '"':
        v.type = JsonValue::Type::String;
        ++pos_;
        if (!parse_string(v.text)) return false;
        v.end = pos_;
        return true;
      case '[':
        return parse_array(v, depth);
      case '{':
        return parse_object(v, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
        fail_peek("expected value");
        return false;
    }
  }

  // The first letter was matched by the switch in parse_value, so comparison begins at index 1. A
  // mismatch is reported after the differing byte: `nulx` fails at offset 4.
  bool parse_ident(JsonValue& v, std::string_view word, JsonValue::Type type, bool value) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (at_end()) {
        fail_here("EOF while parsing a value");
        return false;
      }
      const char c = s_[pos_++];
      if (c != word[i]) {
        fail_here("expected ident");
        return false;
      }
    }
    v.type = type;
    v.boolean = value;
    v.end = pos_;
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Scans the number by the JSON grammar first and converts afterwards, because the grammar is
  // stricter than from_chars: `01`, `1.` and `-` are refused here. The type then follows from the
  // text: Unsigned without a sign, Signed with one, and Float for a fraction, an exponent,
  // negative zero or an integer too large for 64 bits.
  bool parse_number(JsonValue& v) {
    const std::size_t begin = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) {
      fail_here("EOF while parsing a value");
      return false;
    }
    const char first = s_[pos_++];
    // A leading zero must stand alone before the fraction or exponent, so `0.5` passes and `01`
    // fails at its second digit.
    if (first == '0') {
      if (!at_end() && is_digit(peek())) {
        fail_peek("invalid number");
        return false;
      }
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      fail_here("invalid number");
      return false;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) {
        fail_peek("EOF while parsing a value");
        return false;
      }
      if (!is_digit(peek())) {
        fail_peek("invalid number");
        return false;
      }
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) {
        fail_here("EOF while parsing a value");
        return false;
      }
      if (!is_digit(s_[pos_++])) {
        fail_here("invalid number");
        return false;
      }
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const std::string_view text = s_.substr(begin, pos_ - begin);
    v.end = pos_;
    if (!is_float) {
      // The digits are converted without the sign so that one unsigned conversion serves both
      // signs. When they exceed 64 bits, as in 18446744073709551616, from_chars fails and the
      // number is read as a float instead.
      const std::string_view digits = negative ? text.substr(1) : text;
      std::uint64_t magnitude = 0;
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (res.ec == std::errc() && res.ptr == digits.data() + digits.size()) {
        if (!negative) {
          v.type = JsonValue::Type::Unsigned;
          v.unsigned_value = magnitude;
          return true;
        }
        // Negative integers reach down to -2^63. One below that, -9223372036854775809, fits the
        // unsigned magnitude but not the signed type, so it too goes on to the float path.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          v.type = JsonValue::Type::Signed;
          // 2^63 has no positive counterpart in int64_t, so the lowest value is named directly
          // rather than reached by negation.
          v.signed_value = magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                 : -static_cast<std::int64_t>(magnitude);
          return true;
        }
        if (magnitude == 0) {  // "-0" reads as the float negative zero
          v.type = JsonValue::Type::Float;
          v.float_value = -0.0;
          return true;
        }
      }
      // Beyond the 64-bit integer range: read as a float below.
    }
    return parse_float_text(v, text, negative);
  }

  bool parse_float_text(JsonValue& v, std::string_view text, bool negative) {
    double value = 0.0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars gives this same code for numbers too large and too small, and leaves `value`
    // unset in both cases. The decimal magnitude separates them: `1e400` is refused, while
    // `1e-400` becomes zero with the sign of the text.
    if (res.ec == std::errc::result_out_of_range) {
      if (magnitude_exponent(text) > 0) {
        fail_here("number out of range");
        return false;
      }
      value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || std::isinf(value)) {
      fail_here("number out of range");
      return false;
    }
    v.type = JsonValue::Type::Float;
    v.float_value = value;
    return true;
  }

  // Rough decimal magnitude of a number text (position of its first significant digit relative
  // to the decimal point, plus the exponent); only its sign matters: it tells an overflow from an
  // underflow.
  static long long magnitude_exponent(std::string_view text) {
    std::size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
    long long int_digits = 0;
    bool significant = false;
    long long lead_frac_zeros = 0;
    bool any_nonzero = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (text[i] != '0') significant = true;
      if (significant) ++int_digits;
    }
    // Once the integer part holds a nonzero digit, zeros in the fraction no longer affect the
    // magnitude; only those ahead of the first significant digit are counted below.
    any_nonzero = significant;
    if (i < text.size() && text[i] == '.') {
      ++i;
      for (; i < text.size() && is_digit(text[i]); ++i) {
        if (!any_nonzero && text[i] == '0' && int_digits == 0) ++lead_frac_zeros;
        if (text[i] != '0') any_nonzero = true;
      }
    }
    // All digits are zero, so no exponent can make the number overflow; the negative answer sends
    // it to the underflow side.
    if (!any_nonzero) return -1;
    // The exponent is capped at 1,000,000,000 as its digits are read, so an absurdly long one
    // cannot overflow the accumulator and flip the sign of the result.
    long long exp = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool neg = false;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
      for (; i < text.size() && is_digit(text[i]); ++i)
        exp = std::min<long long>(exp * 10 + (text[i] - '0'), 1'000'000'000);
      if (neg) exp = -exp;
    }
    // `1e400` gives 1 + 400 = 401, an overflow. `0.001e-400` has two zeros after the point and
    // gives -2 - 400 = -402, an underflow.
    return (int_digits > 0 ? int_digits : -lead_frac_zeros) + exp;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::uint32_t& out) {
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      fail_here("EOF while parsing a string");
      return false;
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(s_[pos_ + static_cast<std::size_t>(i)]);
      if (h < 0) ok = false;
      v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) {
      fail_here("invalid escape");
      return false;
    }
    out = v;
    return true;
  }

  // Expects a code point that is no surrogate and is at most 0x10FFFF, which the escape handling
  // in parse_string ensures. U+20AC takes the three-byte branch and becomes E2 82 AC.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of a valid UTF-8 sequence starting at pos_, or 0.
  std::size_t utf8_length() const {
    const auto b0 = static_cast<unsigned char>(s_[pos_]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this many bytes. It rejects overlong forms: C0 80 decodes
    // to 0, which is below 0x80.
    std::uint32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return 0;
    }
    if (s_.size() - pos_ < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
      const auto b = static_cast<unsigned char>(s_[pos_ + i]);
      if ((b & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Surrogates are refused in raw bytes as they are in lone escapes, so a string that has been
    // read is valid UTF-8 throughout.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
  }

  // Reads the rest of a string after its opening quote.
  bool parse_string(std::string& out) {
    while (true) {
      // Plain ASCII is copied a run at a time; the inner loop stops at the bytes that need a
      // decision: a quote, a backslash, a control character or the start of a multi-byte sequence.
      const std::size_t run = pos_;
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (at_end()) {
        fail_here("EOF while parsing a string");
        return false;
      }
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        ++pos_;
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
      if (c >= 0x80) {
        const std::size_t len = utf8_length();
        if (len == 0) {
          // Only the first byte of the bad sequence is counted, so the error points at where the
          // sequence starts and not at the byte inside it that broke it.
          ++pos_;
          fail_here("invalid unicode code point");
          return false;
        }
        out.append(s_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      // Escape.
      ++pos_;
      if (at_end()) {
        fail_here("EOF while parsing a string");
        return false;
      }
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          // A low surrogate means something only after a high one, and a surrogate by itself has
          // no UTF-8 form, so it is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail_here("lone leading surrogate in hex escape");
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            for (char expected : {'\\', 'u'}) {
              if (at_end()) {
                fail_here("EOF while parsing a string");
                return false;
              }
              if (s_[pos_++] != expected) {
                fail_here("unexpected end of hex escape");
                return false;
              }
            }
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              fail_here("lone leading surrogate in hex escape");
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail_here("invalid escape");
          return false;
      }
    }
  }

  // Checked before the container's type is set, so a container beyond the limit is not kept by its
  // parent, unlike one that was opened and then cut short.
  bool enter(std::size_t depth) {
    if (depth + 1 > kMaxDepth) {
      fail_peek("recursion limit exceeded");
      return false;
    }
    return true;
  }

  // What follows an element of a list or an object: its closing bracket, or a comma and another
  // element. Shared so that both containers give the same texts at the same positions.
  enum class Next { Closed, Element, Failed };
  // On Element, pos_ stands on the first byte of the next element: the comma and the whitespace
  // are consumed and the end of the text is ruled out. The loops in parse_array and parse_object
  // depend on this when they read on without checking again. `close` also selects the wording for
  // lists or objects.
  Next after_element(JsonValue& v, char close) {
    const bool list = close == ']';
    skip_ws();
    if (at_end()) {
      fail_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
      return Next::Failed;
    }
    const char c = peek();
    if (c == close) {
      ++pos_;
      v.end = pos_;
      return Next::Closed;
    }
    if (c != ',') {
      fail_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
      return Next::Failed;
    }
    ++pos_;
    skip_ws();
    if (at_end()) {
      fail_peek("EOF while parsing a value");
      return Next::Failed;
    }
    if (peek() == close) {
      fail_peek("trailing comma");
      return Next::Failed;
    }
    return Next::Element;
  }

  // Marks a container that a syntax error ended. With its end behind every real offset, a "missing
  // field" reported there never displaces the syntax error: the field may well have stood in the
  // unread part. Returns false so that callers can leave with it directly.
  bool cut_short(JsonValue& v) {
    v.complete = false;
    v.end = kCutShort;
    return false;
  }

  bool parse_array(JsonValue& v, std::size_t depth) {
    if (!enter(depth)) return false;
    v.type = JsonValue::Type::Array;
    ++pos_;
    skip_ws();
    if (at_end()) {
      fail_peek("EOF while parsing a list");
      return cut_short(v);
    }
    if (peek() == ']') {
      ++pos_;
      v.end = pos_;
      return true;
    }
    while (true) {
      // A broken scalar is dropped from the list, but a partly read container is kept, so refusals
      // inside it that precede the syntax error can still be found.
      JsonValue item;
      const bool ok = parse_value(item, depth + 1);
      if (ok || item.type == JsonValue::Type::Array || item.type == JsonValue::Type::Object)
        v.items.push_back(std::move(item));
      if (!ok) return cut_short(v);
      switch (after_element(v, ']')) {
        case Next::Closed: return true;
        case Next::Failed: return cut_short(v);
        case Next::Element: break;
      }
    }
  }

  bool parse_object(JsonValue& v, std::size_t depth) {
    if (!enter(depth)) return false;
    v.type = JsonValue::Type::Object;
    ++pos_;
    skip_ws();
    if (at_end()) {
      fail_peek("EOF while parsing an object");
      return cut_short(v);
    }
    if (peek() == '}') {
      ++pos_;
      v.end = pos_;
      return true;
    }
    while (true) {
      // Safe to peek: the first pass has just checked for the end of the text, and later passes
      // arrive from after_element() with Element.
      if (peek() != '"') {
        fail_peek("key must be a string");
        return cut_short(v);
      }
      ++pos_;
      JsonMember member;
      // A key that cannot be read to its closing quote adds no member, because there is no
      // complete name to compare with others.
      if (!parse_string(member.key)) return cut_short(v);
      member.key_end = pos_;
      // Placeholder until the value is read: positioned after everything real.
      member.value.start = kCutShort;
      member.value.end = kCutShort;
      member.value.complete = false;
      skip_ws();
      if (at_end()) {
        fail_peek("EOF while parsing an object");
        v.members.push_back(std::move(member));
        return cut_short(v);
      }
      if (peek() != ':') {
        fail_peek("expected `:`");
        v.members.push_back(std::move(member));
        return cut_short(v);
      }
      ++pos_;
      skip_ws();
      // Read into a separate value so that a scalar that fails halfway, with its type and start
      // already set, leaves the member's placeholder untouched.
      JsonValue value;
      const bool ok = parse_value(value, depth + 1);
      if (ok || value.type == JsonValue::Type::Array || value.type == JsonValue::Type::Object)
        member.value = std::move(value);
      v.members.push_back(std::move(member));
      if (!ok) return cut_short(v);
      switch (after_element(v, '}')) {
        case Next::Closed: return true;
        case Next::Failed: return cut_short(v);
        case Next::Element: break;
      }
    }
  }
};

// ---------------------------------------------------------------------------------------------

template <class Json>
Json to_nlohmann(const JsonValue& v) {
  // Drops the offsets and the `complete` marks. It recurses once per nesting level, which
  // kMaxDepth bounds for trees that the parser built.
  switch (v.type) {
    case JsonValue::Type::Null:
      return Json(nullptr);
    case JsonValue::Type::Bool:
      return Json(v.boolean);
    case JsonValue::Type::Unsigned:
      return Json(v.unsigned_value);
    case JsonValue::Type::Signed:
      return Json(v.signed_value);
    case JsonValue::Type::Float:
      return Json(v.float_value);
    case JsonValue::Type::String:
      return Json(v.text);
    case JsonValue::Type::Array: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(to_nlohmann<Json>(item));
      return out;
    }
    case JsonValue::Type::Object: {
      Json out = Json::object();
      // Assignment by key makes the last of several equal keys win: `{"a":1,"a":2}` yields 2.
      // ObjectReader::find, in contrast, reports such a repetition for the fields it is asked for.
      for (const auto& m : v.members) out[m.key] = to_nlohmann<Json>(m.value);
      return out;
    }
  }
  return Json(nullptr);
}

// Unit enumerations read by name: a string, or an object with one member whose key is the name
// and whose value is null. Returns the position of the name in `names`.
std::optional<std::size_t> read_unit_variant(JsonReader& r, const JsonValue& v,
                                             std::span<const std::string_view> names,
                                             std::string_view expecting) {
  // The index is the variant's place in `names`, which callers may cast to an enumeration. `at`
  // lies just after the name, so an unknown name is reported where reading it ended.
  auto lookup = [&](const std::string& name, std::size_t at) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    r.fail_at(at, unknown_variant_message(name, names));
    return std::nullopt;
  };
  if (v.type == JsonValue::Type::String) return lookup(v.text, v.end);
  // With the name `x` listed, both `"x"` and `{"x": null}` are accepted. The name is checked
  // before the value, so an unknown name is reported even when its value is wrong as well; an
  // object with no members or several is a type error.
  if (v.type == JsonValue::Type::Object && v.members.size() == 1) {
    const auto& m = v.members.front();
    auto index = lookup(m.key, m.key_end);
    if (!index) return std::nullopt;
    if (!m.value.is_null()) {
      r.fail_invalid_type(m.value, "unit");
      return std::nullopt;
    }
    return index;
  }
  r.fail_invalid_type(v, expecting);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Writer (serde_json pretty form)

void write_escaped(std::string& out, std::string_view s) {
  // Writes the quotes as well as the content. Unlike the parser it cannot refuse input: any byte
  // string gives valid JSON text.
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Keep valid UTF-8 as is; replace invalid bytes so the document stays valid text.
      std::size_t len = 0;
      std::uint32_t cp = 0, min = 0;
      if ((c & 0xE0) == 0xC0)
        len = 2, cp = c & 0x1F, min = 0x80;
      else if ((c & 0xF0) == 0xE0)
        len = 3, cp = c & 0x0F, min = 0x800;
      else if ((c & 0xF8) == 0xF0)
        len = 4, cp = c & 0x07, min = 0x10000;
      // The length is tested before the continuation bytes are read, so a sequence cut off at the
      // end of the string does not read past it.
      bool ok = len != 0 && s.size() - i >= len;
      for (std::size_t k = 1; ok && k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (b & 0x3F);
      }
      if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      if (ok) {
        out.append(s.substr(i, len));
        i += len;
      } else {
        // U+FFFD in UTF-8. Moving on by a single byte lets the next one be judged afresh, so valid
        // text after a bad byte survives; a cut-off pair E2 82 becomes two replacement characters.
        out += "\xEF\xBF\xBD";
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

// Writes `v` at the current position and adds no newline of its own at the end. `indent` is the
// level of the line that `v` begins on: its elements go one level deeper, at two spaces a level,
// and its closing bracket returns to `indent`. Empty containers stay on one line.
template <class Json>
void write_pretty(std::string& out, const Json& v, std::size_t indent) {
  using V = nlohmann::detail::value_t;
  auto newline = [&](std::size_t level) {
    out.push_back('\n');
    out.append(level * 2, ' ');
  };
  switch (v.type()) {
    case V::null:
    case V::discarded:
      out += "null";
      return;
    case V::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case V::number_integer:
      out += fmt::format("{}", v.template get<std::int64_t>());
      return;
    case V::number_unsigned:
      out += fmt::format("{}", v.template get<std::uint64_t>());
      return;
    case V::number_float: {
      const double d = v.template get<double>();
      // JSON has no notation for NaN or infinity, so they are written as null and do not read back
      // as numbers.
      out += std::isfinite(d) ? format_f64_json(d) : "null";
      return;
    }
    case V::string:
      write_escaped(out, v.template get_ref<const std::string&>());
      return;
    // Binary data is written as a list of byte values from 0 to 255, laid out like any other
    // array; the type is not recoverable when the text is read again.
    case V::binary: {
      const auto& bytes = v.get_binary();
      if (bytes.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k) out.push_back(',');
        newline(indent + 1);
        out += fmt::format("{}", bytes[k]);
      }
      newline(indent);
      out.push_back(']');
      return;
    }
    case V::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(indent + 1);
        write_pretty(out, item, indent + 1);
      }
      newline(indent);
      out.push_back(']');
      return;
    }
    case V::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // Members follow the container's own order: sorted by key for nlohmann::json, in order of
      // insertion for ordered_json.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(indent + 1);
        write_escaped(out, it.key());
        out += ": ";
        write_pretty(out, it.value(), indent + 1);
      }
      newline(indent);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JsonError

std::string JsonError::message() const {
  if (line_ == 0) return text_;
  return fmt::format("{} at line {} column {}", text_, line_, column_);
}

// ---------------------------------------------------------------------------------------------
// JsonValue

std::optional<double> JsonValue::as_f64() const {
  // Takes all three number types, so `1` serves where a float is wanted. Integers beyond 2^53 may
  // be rounded: 9007199254740993 becomes 9007199254740992.
  switch (type) {
    case Type::Unsigned:
      return static_cast<double>(unsigned_value);
    case Type::Signed:
      return static_cast<double>(signed_value);
    case Type::Float:
      return float_value;
    default:
      return std::nullopt;
  }
}

// Describes the value for the "invalid type" and "invalid value" messages. Scalars show their
// content, while containers are named by kind alone, which keeps the message short however large
// they are.
std::string JsonValue::unexpected() const {
  switch (type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return fmt::format("boolean `{}`", boolean ? "true" : "false");
    case Type::Unsigned:
      return fmt::format("integer `{}`", unsigned_value);
    case Type::Signed:
      return fmt::format("integer `{}`", signed_value);
    case Type::Float:
      return fmt::format("floating point `{}`", format_f64_json(float_value));
    case Type::String:
      return fmt::format("string {}", debug_quote(text));
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return {};
}

// A container is refused at its opening bracket, a scalar once it has been read. In `{"a": 12}`
// the 12 spans bytes 6 to 8 and is refused at offset 8; a list in its place would be refused at 6.
// A container of the wrong type thus takes precedence over a syntax error inside it.
std::size_t JsonValue::refusal_offset() const {
  return (type == Type::Array || type == Type::Object) ? start : end;
}

nlohmann::json JsonValue::to_json() const {
  return to_nlohmann<nlohmann::json>(*this);
}
nlohmann::ordered_json JsonValue::to_ordered_json() const {
  return to_nlohmann<nlohmann::ordered_json>(*this);
}

// ---------------------------------------------------------------------------------------------
// Value kinds

std::expected<UtcTime, std::string> parse_rfc3339_utc(std::string_view s) {
  const std::string invalid = "input contains invalid characters";
  const std::string too_short = "premature end of input";
  const std::string out_of_range = "input is out of range";
  // Shared by the two lambdas below: each moves it past what it accepts and leaves it at the byte
  // it refuses. Both return an error text, or nullopt on success.
  std::size_t i = 0;
  // Reads exactly n digits.
  auto digits = [&](std::size_t n, unsigned& out) -> std::optional<std::string> {
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (i >= s.size()) return too_short;
      const char c = s[i];
      if (c < '0' || c > '9') return invalid;
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++i;
    }
    return std::nullopt;
  };
  auto literal = [&](auto accept) -> std::optional<std::string> {
    if (i >= s.size()) return too_short;
    if (!accept(s[i])) return invalid;
    ++i;
    return std::nullopt;
  };
  auto is = [](char want) { return [want](char c) { return c == want; }; };

  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (auto e = digits(4, year)) return std::unexpected(*e);
  if (auto e = literal(is('-'))) return std::unexpected(*e);
  if (auto e = digits(2, month)) return std::unexpected(*e);
  if (auto e = literal(is('-'))) return std::unexpected(*e);
  if (auto e = digits(2, day)) return std::unexpected(*e);
  if (auto e = literal([](char c) { return c == 'T' || c == 't' || c == ' '; })) return std::unexpected(*e);
  if (auto e = digits(2, hour)) return std::unexpected(*e);
  if (auto e = literal(is(':'))) return std::unexpected(*e);
  if (auto e = digits(2, minute)) return std::unexpected(*e);
  if (auto e = literal(is(':'))) return std::unexpected(*e);
  if (auto e = digits(2, second)) return std::unexpected(*e);
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t count = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is truncated, not
      // rounded, and nine digits always fit in 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++count;
      ++i;
    }
    if (count == 0) return std::unexpected(i >= s.size() ? too_short : invalid);
    // Scales a short fraction to nanoseconds: `.5` reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }
  // The offset is mandatory: a time without `Z` or a signed offset does not fix an instant and is
  // refused as ending too early.
  if (i >= s.size()) return std::unexpected(too_short);
  std::int64_t offset_seconds = 0;
  const char z = s[i];
  if (z == 'Z' || z == 'z') {
    ++i;
  } else if (z == '+' || z == '-') {
    ++i;
    unsigned oh = 0, om = 0;
    if (auto e = digits(2, oh)) return std::unexpected(*e);
    if (auto e = literal(is(':'))) return std::unexpected(*e);
    if (auto e = digits(2, om)) return std::unexpected(*e);
    if (oh > 23 || om > 59) return std::unexpected(out_of_range);
    offset_seconds = (z == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return std::unexpected(invalid);
  }
  // The shape of the whole text is settled before the date and time are checked for range, so a
  // text with both an impossible month and trailing bytes is refused for the bytes.
  if (i != s.size()) return std::unexpected(std::string("trailing input"));

  if (month < 1 || month > 12) return std::unexpected(out_of_range);
  // The month was checked above, so days_in_month gets a value from 1 to 12. A leap second written
  // as `:60` is out of range here.
  if (day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::unexpected(out_of_range);
  const std::int64_t days = days_from_civil(year, month, day);
  UtcTime t;
  // The written time is local to its offset, so the offset is subtracted: 12:00:00+02:00 gives
  // 10:00:00 UTC, and a negative offset moves the time forward.
  t.unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  t.nanoseconds = nanos;
  return t;
}

bool JsonKeys::contains(std::string_view key) const {
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

namespace json_kind {

// Like the other readers here, it writes `out` on success alone and otherwise reports to the
// reader and returns false, so a caller's default survives a refusal.
bool Text::read(JsonReader& r, const JsonValue& v, value_type& out) {
  if (v.type != JsonValue::Type::String) {
    r.fail_invalid_type(v, expecting);
    return false;
  }
  out = v.text;
  return true;
}

bool Bool::read(JsonReader& r, const JsonValue& v, value_type& out) {
  if (v.type != JsonValue::Type::Bool) {
    r.fail_invalid_type(v, expecting);
    return false;
  }
  out = v.boolean;
  return true;
}

bool F64::read(JsonReader& r, const JsonValue& v, value_type& out) {
  const auto d = v.as_f64();
  if (!d) {
    r.fail_invalid_type(v, expecting);
    return false;
  }
  out = *d;
  return true;
}

bool F32::read(JsonReader& r, const JsonValue& v, value_type& out) {
  const auto d = v.as_f64();
  if (!d) {
    r.fail_invalid_type(v, expecting);
    return false;
  }
  out = static_cast<float>(*d);
  return true;
}

bool TextMap::read(JsonReader& r, const JsonValue& v, value_type& out) {
  if (v.type != JsonValue::Type::Object) {
    r.fail_invalid_type(v, expecting);
    return false;
  }
  // Filled apart from `out`, so a value that is not text leaves the caller's map untouched. For a
  // repeated key the later text replaces the earlier one.
  value_type result;
  for (const auto& m : v.members) {
    std::string text;
    if (!Text::read(r, m.value, text)) return false;
    result[m.key] = std::move(text);
  }
  out = std::move(result);
  return true;
}

// Accepts every value, but the conversion loses offsets and merges repeated keys. AnyTree below
// keeps both, for callers that go on reading the value with position-aware checks.
bool Any::read(JsonReader&, const JsonValue& v, value_type& out) {
  out = v.to_json();
  return true;
}

bool AnyTree::read(JsonReader&, const JsonValue& v, value_type& out) {
  out = v;
  return true;
}

bool Time::read(JsonReader& r, const JsonValue& v, value_type& out) {
  if (v.type != JsonValue::Type::String) {
    r.fail_invalid_type(v, expecting);
    return false;
  }
  auto t = parse_rfc3339_utc(v.text);
  if (!t) {
    // The text is well-formed JSON and only its content is wrong, so the time parser's own message
    // is passed on, placed at the end of the string.
    r.fail_custom(v, t.error());
    return false;
  }
  out = *t;
  return true;
}

std::optional<std::size_t> read_variant_index(JsonReader& r, const JsonValue& v,
                                              std::span<const std::string_view> names,
                                              std::string_view expecting) {
  return read_unit_variant(r, v, names, expecting);
}

// Stricter than read_variant_index: the name must be a plain string, and the form `{"name": null}`
// is a type error.
std::optional<std::size_t> read_exact_variant_index(JsonReader& r, const JsonValue& v,
                                                    std::span<const std::string_view> names,
                                                    std::string_view expecting) {
  if (v.type != JsonValue::Type::String) {
    r.fail_invalid_type(v, expecting);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v.text) return i;
  }
  r.fail_at(v.end, unknown_variant_message(v.text, names));
  return std::nullopt;
}

bool Model::read(JsonReader& r, const JsonValue& v, value_type& out) {
  auto index = read_unit_variant(r, v, model_variant_names(), expecting);
  if (!index) return false;
  // The position in the name list becomes the enumerator's value, so model_variant_names() must
  // list the names in enumerator order. The same holds for Source below.
  out = static_cast<ModelId>(*index);
  return true;
}

bool Source::read(JsonReader& r, const JsonValue& v, value_type& out) {
  auto index = read_unit_variant(r, v, source_variant_names(), expecting);
  if (!index) return false;
  out = static_cast<SourceId>(*index);
  return true;
}

bool Cycle::read(JsonReader& r, const JsonValue& v, value_type& out) {
  // Also accepts a two-element array, whose items are taken in the order of the calls below;
  // reordering those calls changes what the array form means.
  ObjectReader obj(r, &v, expecting, 2);
  CycleSpec result;
  bool ok = obj.required("date_yyyymmdd", result.date_yyyymmdd);
  // `&& ok` comes last so that the read runs even after a failure. A later field may hold an error
  // that stands earlier in the text, and in the array form a skipped read would shift every
  // following field to the wrong item.
  ok = obj.required("hour_utc", result.hour_utc) && ok;
  obj.finish();
  if (!ok || !obj.valid()) return false;
  out = std::move(result);
  return true;
}

bool RunRequest::read(JsonReader& r, const JsonValue& v, value_type& out) {
  // Four fields, in the order read below, which is the order of the items in the array form too. A
  // nested cycle may be in either of its own two forms.
  ObjectReader obj(r, &v, expecting, 4);
  ModelRunRequest result;
  bool ok = obj.required("model", result.model);
  ok = obj.required("cycle", result.cycle) && ok;
  ok = obj.required("forecast_hour", result.forecast_hour) && ok;
  ok = obj.required("product", result.product) && ok;
  obj.finish();
  if (!ok || !obj.valid()) return false;
  out = std::move(result);
  return true;
}

}  // namespace json_kind

// ---------------------------------------------------------------------------------------------
// ObjectReader

ObjectReader::ObjectReader(JsonReader& reader, const JsonValue* value, std::string_view expecting,
                           std::optional<std::size_t> sequence_fields)
    : reader_(&reader), value_(value), expecting_(expecting) {
  if (value == nullptr) return;  // nothing readable: the syntax error says why
  if (value->type == JsonValue::Type::Object) {
    valid_ = true;
  } else if (value->type == JsonValue::Type::Array && sequence_fields) {
    valid_ = true;
    sequence_ = true;
    sequence_fields_ = *sequence_fields;
  } else {
    // valid_ is not set on this path, so later find() calls return nothing and required_value()
    // stays silent: one wrong type does not bring a row of missing fields with it.
    reader.fail_invalid_type(*value, expecting);
  }
}

// For an array, each call takes the next item and ignores the keys. For an object, it searches all
// members and returns the first that matches any of the keys; a second match, even under another
// accepted name, is reported as a duplicate after its key. The pointer refers into the tree and is
// valid as long as the tree is.
const JsonValue* ObjectReader::find(const JsonKeys& keys) {
  if (!valid_) return nullptr;
  if (sequence_) {
    if (next_item_ >= value_->items.size()) {
      ++next_item_;
      return nullptr;
    }
    return &value_->items[next_item_++];
  }
  const JsonValue* first = nullptr;
  for (const auto& m : value_->members) {
    if (!keys.contains(m.key)) continue;
    if (first == nullptr) {
      first = &m.value;
    } else {
      reader_->fail_at(m.key_end, fmt::format("duplicate field `{}`", keys.primary()));
      break;
    }
  }
  return first;
}

const JsonValue* ObjectReader::required_value(const JsonKeys& keys) {
  const JsonValue* v = find(keys);
  // An invalid object has already been reported by the constructor. The absence is noted at the
  // container's end, since only there is it certain, so any error inside the container comes
  // first.
  if (v == nullptr && valid_) {
    if (sequence_)
      reader_->fail_at(value_->end, fmt::format("invalid length {}, expected {} with {} elements",
                                                value_->items.size(), expecting_, sequence_fields_));
    else
      reader_->fail_at(value_->end, fmt::format("missing field `{}`", keys.primary()));
  }
  return v;
}

// An explicit null counts as absent, so `{"a": null}` and `{}` read alike. In the array form the
// null still uses up its position.
const JsonValue* ObjectReader::optional_value(const JsonKeys& keys) {
  const JsonValue* v = find(keys);
  if (v != nullptr && v->is_null()) return nullptr;
  return v;
}

// Call after the last field has been read. It refuses the first item beyond the expected count;
// unknown members of an object are not reported. The refusal goes to the reader and leaves valid_
// as it was.
void ObjectReader::finish() {
  if (!valid_ || !sequence_) return;
  if (value_->items.size() > sequence_fields_) {
    const auto& extra = value_->items[sequence_fields_];
    reader_->fail_at(extra.start + 1, "trailing characters");
  }
}

// ---------------------------------------------------------------------------------------------
// JsonReader

JsonReader::JsonReader(std::string_view text) : text_(text) {
  Parser parser(text_);
  std::optional<Parser::SyntaxError> error;
  root_ = parser.parse_document(error);
  // The syntax error enters as an ordinary failure, which a refusal found earlier in the text can
  // still replace.
  if (error) failure_ = Failure{error->offset, std::move(error->text)};
}

// Keeps the failure with the smallest offset, and the first reported on a tie. In `{"a":true,}`
// the trailing comma is at offset 11; if `a` must be text, that refusal, at offset 9, replaces it.
void JsonReader::fail_at(std::size_t offset, std::string text) {
  if (failure_ && failure_->offset <= offset) return;
  failure_ = Failure{offset, std::move(text)};
}

void JsonReader::fail_invalid_type(const JsonValue& value, std::string_view expecting) {
  fail_at(value.refusal_offset(),
          fmt::format("invalid type: {}, expected {}", value.unexpected(), expecting));
}

void JsonReader::fail_invalid_value(const JsonValue& value, std::string_view expecting) {
  fail_at(value.refusal_offset(),
          fmt::format("invalid value: {}, expected {}", value.unexpected(), expecting));
}

// Placed at the end even for a container, since a complaint about its content can be made only
// once all of it has been read.
void JsonReader::fail_custom(const JsonValue& value, std::string text) {
  fail_at(value.end, std::move(text));
}

JsonError JsonReader::error_at(std::size_t offset, std::string text) const {
  const std::size_t at = std::min(offset, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return JsonError(std::move(text), line, at - line_start);
}

std::expected<void, JsonError> JsonReader::finish() const {
  if (!failure_) return {};
  return std::unexpected(error_at(failure_->offset, failure_->text));
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
  JsonReader reader(text);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  // With no failure recorded a root exists: parse_document leaves it empty only when it has set an
  // error.
  return *reader.root();
}

// ---------------------------------------------------------------------------------------------
// Writer

std::string to_pretty_json(const nlohmann::json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

// The overload for trees whose member order matters: keys are written in order of insertion, where
// the one above writes them sorted. Neither ends the text with a newline.
std::string to_pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

}  // namespace corvane_core
