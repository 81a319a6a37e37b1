// Strict JSON request reader and the pretty JSON writer.
//
// Reading
// -------
// `JsonReader reader(text)` parses the whole document into a tree of `JsonValue`s that remember
// their byte offsets. Typed reading then declares the members of each request object through an
// `ObjectReader`:
//
//     JsonReader reader(text);
//     ObjectReader obj = reader.object(reader.root(), "struct RenderMapsRequestJson");
//     obj.required("model", req.model);                 // std::string
//     obj.optional("forecast_hour", req.forecast_hour); // std::optional<std::uint16_t>
//     obj.optional({"domain", "region"}, req.domain);   // several keys, one member
//     obj.optional<json_kind::Usize>("limit", req.limit);
//     if (const JsonValue* v = obj.optional_value("scale")) { ObjectReader s = reader.object(*v, "struct
//     Scale"); ... } if (auto done = reader.finish(); !done) return fail(done.error().message());
//
// Declare members in the order of the request's own member list: when several required members
// are missing, the first declared one is reported. Read every member before calling finish(),
// even after a read returned false: a member declared later may hold an earlier refusal.
//
// Errors follow the wording of serde_json-style readers and come with " at line L column C"
// (line from 1, column = bytes since the last line feed, so the column of the byte the reader
// stopped at):
//   - syntax: "EOF while parsing a value|list|object|string", "expected value", "expected ident",
//     "expected `:`", "expected `,` or `]`", "expected `,` or `}`", "key must be a string",
//     "trailing comma", "trailing characters", "invalid number", "number out of range",
//     "invalid escape", "control character (\u0000-\u001F) found while parsing a string",
//     "lone leading surrogate in hex escape", "unexpected end of hex escape",
//     "invalid unicode code point", "recursion limit exceeded" (more than 128 nested arrays or
//     objects);
//   - typed: "missing field `k`", "duplicate field `k`" (named by the member's first key),
//     "invalid type: {found}, expected {kind}", "invalid value: {found}, expected {kind}",
//     "unknown variant `v`, expected one of `a`, `b`, `c`" / "expected `a` or `b`";
//   - found texts: "null", "boolean `true`", "integer `5`", "integer `-1`",
//     "floating point `1.5`" (JSON number form, so 1e3 shows as `1000.0`), "string \"x\""
//     (escaped debug form), "sequence", "map";
//   - kind texts: "a string", "a boolean", "u8", "u16", "u32", "u64", "usize", "i32", "i64",
//     "f32", "f64", "a sequence", "a map", "unit", "enum ModelId" (a named enumeration's own
//     `expecting`), the struct names handed to `object(...)`, "a formatted date and time string or
//     a unix timestamp";
//   - date-time texts: "input contains invalid characters", "premature end of input",
//     "trailing input", "input is out of range".
// Integers: a fraction or an exponent form is a float (invalid type for integer kinds), a
// negative number is an invalid value for unsigned kinds ("-0" is the float -0.0), integers
// beyond the 64-bit range become floats.
//
// The first refusal in reading order ends reading. The tree is parsed before typed reading, so
// each refusal is kept with the byte offset where a reader going through the text front to back
// would have stopped, and the earliest one is reported (a type error before a later syntax error
// wins, as does a duplicate key before the broken value after it).
//
// Writing
// -------
// `to_pretty_json(value)` writes nlohmann values (`nlohmann::json` for sorted keys,
// `nlohmann::ordered_json` for insertion order) with two-space indentation, ": " after keys,
// "[]" / "{}" for empty containers, no trailing line feed; floats in shortest round-trip form
// keeping ".0" on whole numbers ("1.0", "0.1", "1e300", "-0.0"), non-finite floats as null.
// Store 32-bit floats through `f32_to_json_double` (text.hpp) so they print with their own
// shortest digits.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"

namespace corvane_core {

// ---------------------------------------------------------------------------------------------
// Reader error

class JsonError {
 public:
  JsonError(std::string text, std::size_t line, std::size_t column)
      : text_(std::move(text)), line_(line), column_(column) {}
  static JsonError without_position(std::string text) { return JsonError(std::move(text), 0, 0); }

  const std::string& text() const { return text_; }  // bare message
  std::size_t line() const { return line_; }         // 0 when the position is unknown
  std::size_t column() const { return column_; }
  // "{text} at line {line} column {column}", or the bare text without a position.
  std::string message() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string text_;
  std::size_t line_;
  std::size_t column_;
};

// ---------------------------------------------------------------------------------------------
// Parsed tree

struct JsonMember;

struct JsonValue {
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Unsigned: non-negative integers
  std::int64_t signed_value = 0;     // Signed: negative integers
  double float_value = 0.0;          // Float
  std::string text;                  // String (escapes decoded)
  std::vector<JsonValue> items;      // Array
  std::vector<JsonMember> members;   // Object, in document order, duplicates kept
  std::size_t start = 0;             // offset of the first byte
  std::size_t end = 0;               // offset one past the last byte
  bool complete = true;              // false when a syntax error cut the value short

  bool is_null() const { return type == Type::Null; }
  bool is_number() const { return type == Type::Unsigned || type == Type::Signed || type == Type::Float; }
  // The number as a 64-bit float (integers converted); nullopt for non-numbers.
  std::optional<double> as_f64() const;
  // "what was found" text of type and value errors, e.g. "string \"x\"", "integer `5`", "map".
  std::string unexpected() const;
  // Offset at which a reader refuses this value as a whole: after a scalar, at the opening
  // bracket of a container.
  std::size_t refusal_offset() const;

  // nlohmann forms: objects keep the last of duplicate keys; integers stay integers.
  nlohmann::json to_json() const;
  nlohmann::ordered_json to_ordered_json() const;  // first-seen key order
};

struct JsonMember {
  std::string key;
  std::size_t key_end = 0;  // offset one past the key's closing quote
  JsonValue value;
};

// ---------------------------------------------------------------------------------------------
// Value kinds beyond plain C++ types

// An instant in UTC (from an RFC 3339 date-time with any offset).
struct UtcTime {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0..999'999'999
  std::chrono::sys_seconds to_sys_seconds() const {
    return std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
  }
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ('T', 't' or a blank between date and
// time, 'z' accepted for 'Z'; seconds 00..59) and converts to UTC. The error is one of the
// date-time texts listed at the top of this file.
std::expected<UtcTime, std::string> parse_rfc3339_utc(std::string_view text);

class JsonReader;

// Names several accepted keys of one member; the first names the member in messages.
class JsonKeys {
 public:
  JsonKeys(const char* key) : keys_{std::string_view(key)} {}
  JsonKeys(std::string_view key) : keys_{key} {}
  JsonKeys(std::initializer_list<std::string_view> keys) : keys_(keys) {}
  std::string_view primary() const { return keys_.front(); }
  bool contains(std::string_view key) const;

 private:
  std::vector<std::string_view> keys_;
};

// Kinds: each has `value_type`, `expecting` and `read(reader, value, out) -> bool` (false after
// recording a refusal).
namespace json_kind {

struct Text {
  using value_type = std::string;
  static constexpr std::string_view expecting = "a string";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
struct Bool {
  using value_type = bool;
  static constexpr std::string_view expecting = "a boolean";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};

template <class T, const char* Name>
struct Unsigned {
  using value_type = T;
  static constexpr std::string_view expecting = Name;
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
template <class T, const char* Name>
struct Signed {
  using value_type = T;
  static constexpr std::string_view expecting = Name;
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};

inline constexpr char kU8Name[] = "u8";
inline constexpr char kU16Name[] = "u16";
inline constexpr char kU32Name[] = "u32";
inline constexpr char kU64Name[] = "u64";
inline constexpr char kUsizeName[] = "usize";
inline constexpr char kI32Name[] = "i32";
inline constexpr char kI64Name[] = "i64";
using U8 = Unsigned<std::uint8_t, kU8Name>;
using U16 = Unsigned<std::uint16_t, kU16Name>;
using U32 = Unsigned<std::uint32_t, kU32Name>;
using U64 = Unsigned<std::uint64_t, kU64Name>;
using Usize = Unsigned<std::size_t, kUsizeName>;  // machine size: same C++ type as U64, own text
using I32 = Signed<std::int32_t, kI32Name>;
using I64 = Signed<std::int64_t, kI64Name>;

struct F64 {
  using value_type = double;
  static constexpr std::string_view expecting = "f64";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
struct F32 {
  using value_type = float;
  static constexpr std::string_view expecting = "f32";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};

// An array whose items are read as Item.
template <class Item>
struct List {
  using value_type = std::vector<typename Item::value_type>;
  static constexpr std::string_view expecting = "a sequence";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};

// An object whose member values are strings; a repeated key keeps its last value.
struct TextMap {
  using value_type = std::map<std::string, std::string>;
  static constexpr std::string_view expecting = "a map";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};

// Any JSON value, kept for the caller to interpret.
struct Any {
  using value_type = nlohmann::json;
  static constexpr std::string_view expecting = "any valid JSON value";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
struct AnyTree {
  using value_type = JsonValue;
  static constexpr std::string_view expecting = "any valid JSON value";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};

struct Time {
  using value_type = UtcTime;
  static constexpr std::string_view expecting = "a formatted date and time string or a unix timestamp";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};

// Enumerations named by a list of texts: `Names` has `names` (the texts in the enumeration's order)
// and `expecting`. The readers give the position of the name read, or none after the refusal.
// By name: the name as a string, or the one-member object form {"name": null}.
std::optional<std::size_t> read_variant_index(JsonReader& r, const JsonValue& v,
                                              std::span<const std::string_view> names,
                                              std::string_view expecting);
// By name as an exact string only.
std::optional<std::size_t> read_exact_variant_index(JsonReader& r, const JsonValue& v,
                                                    std::span<const std::string_view> names,
                                                    std::string_view expecting);

template <class Enum, class Names>
struct UnitVariant {
  using value_type = Enum;
  static constexpr std::string_view expecting = Names::expecting;
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    const auto index = read_variant_index(r, v, Names::names, expecting);
    if (index) out = static_cast<Enum>(*index);
    return index.has_value();
  }
};
template <class Enum, class Names>
struct ExactVariant {
  using value_type = Enum;
  static constexpr std::string_view expecting = Names::expecting;
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    const auto index = read_exact_variant_index(r, v, Names::names, expecting);
    if (index) out = static_cast<Enum>(*index);
    return index.has_value();
  }
};
// A UnitVariant kept as its name (the name itself for the object form too), for a reader that
// passes the value on without the enumeration.
template <class Names>
struct VariantName {
  using value_type = std::string;
  static constexpr std::string_view expecting = Names::expecting;
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    const auto index = read_variant_index(r, v, Names::names, expecting);
    if (index) out = std::string(Names::names[*index]);
    return index.has_value();
  }
};

// ModelId / SourceId by variant name ("Hrrr"), as a string or {"Hrrr": null}.
struct Model {
  using value_type = ModelId;
  static constexpr std::string_view expecting = "enum ModelId";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
struct Source {
  using value_type = SourceId;
  static constexpr std::string_view expecting = "enum SourceId";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
// CycleSpec {"date_yyyymmdd", "hour_utc"} and ModelRunRequest {"model", "cycle",
// "forecast_hour", "product"}, taken as stored (no calendar or limit checks); the array form
// with the members in order is accepted too.
struct Cycle {
  using value_type = CycleSpec;
  static constexpr std::string_view expecting = "struct CycleSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
struct RunRequest {
  using value_type = ModelRunRequest;
  static constexpr std::string_view expecting = "struct ModelRunRequest";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};

// Default kind of a C++ type.
template <class T, class = void>
struct DefaultOf;
template <>
struct DefaultOf<std::string> {
  using type = Text;
};
template <>
struct DefaultOf<bool> {
  using type = Bool;
};
template <>
struct DefaultOf<std::uint8_t> {
  using type = U8;
};
template <>
struct DefaultOf<std::uint16_t> {
  using type = U16;
};
template <>
struct DefaultOf<std::uint32_t> {
  using type = U32;
};
template <>
struct DefaultOf<std::uint64_t> {
  using type = U64;
};
template <>
struct DefaultOf<std::int32_t> {
  using type = I32;
};
template <>
struct DefaultOf<std::int64_t> {
  using type = I64;
};
template <>
struct DefaultOf<double> {
  using type = F64;
};
template <>
struct DefaultOf<float> {
  using type = F32;
};
template <>
struct DefaultOf<std::map<std::string, std::string>> {
  using type = TextMap;
};
template <>
struct DefaultOf<nlohmann::json> {
  using type = Any;
};
template <>
struct DefaultOf<JsonValue> {
  using type = AnyTree;
};
template <>
struct DefaultOf<UtcTime> {
  using type = Time;
};
template <>
struct DefaultOf<ModelId> {
  using type = Model;
};
template <>
struct DefaultOf<SourceId> {
  using type = Source;
};
template <>
struct DefaultOf<CycleSpec> {
  using type = Cycle;
};
template <>
struct DefaultOf<ModelRunRequest> {
  using type = RunRequest;
};
template <class T>
struct DefaultOf<std::vector<T>> {
  using type = List<typename DefaultOf<T>::type>;
};

template <class Kind, class T>
using Resolve = std::conditional_t<std::is_void_v<Kind>, typename DefaultOf<T>::type, Kind>;

}  // namespace json_kind

// ---------------------------------------------------------------------------------------------
// Typed reading of one object's members.

class ObjectReader {
 public:
  // Reads `value` as an object named `expecting` ("struct RenderMapsRequestJson"); anything else
  // is refused with an invalid-type text. With `sequence_fields` set, an array is accepted too and
  // its items are taken as the members in declaration order (the form some records use).
  ObjectReader(JsonReader& reader, const JsonValue* value, std::string_view expecting,
               std::optional<std::size_t> sequence_fields = std::nullopt);

  // False when the value is not an object (the refusal is already recorded).
  bool valid() const { return valid_; }

  // The member's value (first occurrence); refuses a repeat. Null when absent.
  const JsonValue* find(const JsonKeys& keys);
  // As find, and refuses an absent member with "missing field `{}`".
  const JsonValue* required_value(const JsonKeys& keys);
  // As find, but a JSON null counts as absent.
  const JsonValue* optional_value(const JsonKeys& keys);

  // Required member read as Kind (default: the kind of T). False after a refusal.
  template <class Kind = void, class T>
  bool required(const JsonKeys& keys, T& out) {
    using K = json_kind::Resolve<Kind, T>;
    const JsonValue* v = required_value(keys);
    return v != nullptr && K::read(*reader_, *v, out);
  }

  // Optional member: absent or null leaves `out` unchanged (std::nullopt, or the default the
  // caller put there). `out` may be a std::optional<T> or a plain T.
  template <class Kind = void, class T>
  bool optional(const JsonKeys& keys, T& out) {
    const JsonValue* v = optional_value(keys);
    if (v == nullptr) return valid_;
    if constexpr (is_optional<T>::value) {
      using U = typename T::value_type;
      using K = json_kind::Resolve<Kind, U>;
      U tmp{};
      if (!K::read(*reader_, *v, tmp)) return false;
      out = std::move(tmp);
      return true;
    } else {
      using K = json_kind::Resolve<Kind, T>;
      return K::read(*reader_, *v, out);
    }
  }

  // In sequence form, refuses items beyond the declared members ("trailing characters").
  void finish();

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  JsonReader* reader_;
  const JsonValue* value_;
  std::string expecting_;
  bool valid_ = false;
  bool sequence_ = false;
  std::size_t sequence_fields_ = 0;
  std::size_t next_item_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Document reader

class JsonReader {
 public:
  // Parses `text` (one JSON value with optional blanks, tabs, CR and LF around it). Never fails
  // here: a syntax error is recorded and competes with later typed refusals by position.
  explicit JsonReader(std::string_view text);

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The document's value; null when not even its first byte could be read as a value.
  const JsonValue* root() const { return root_ ? &*root_ : nullptr; }

  ObjectReader object(const JsonValue* value, std::string_view expecting) {
    return ObjectReader(*this, value, expecting);
  }
  ObjectReader object(const JsonValue& value, std::string_view expecting) {
    return ObjectReader(*this, &value, expecting);
  }

  // Reads `value` as Kind (default: the kind of T). False after a refusal.
  template <class Kind = void, class T>
  bool read(const JsonValue& value, T& out) {
    return json_kind::Resolve<Kind, T>::read(*this, value, out);
  }

  // Refusals. `offset` is a byte offset; the reported position is that of the byte before it.
  void fail_at(std::size_t offset, std::string text);
  void fail_invalid_type(const JsonValue& value, std::string_view expecting);
  void fail_invalid_value(const JsonValue& value, std::string_view expecting);
  // A refusal of the value's content by the caller's own rule, placed after the value.
  void fail_custom(const JsonValue& value, std::string text);

  bool failed() const { return failure_.has_value(); }
  // The earliest refusal, if any.
  std::expected<void, JsonError> finish() const;
  JsonError error_at(std::size_t offset, std::string text) const;

 private:
  struct Failure {
    std::size_t offset;
    std::string text;
  };
  std::string text_;
  std::optional<JsonValue> root_;
  std::optional<Failure> failure_;
};

// Parses a whole document into a tree; the first syntax error fails it.
std::expected<JsonValue, JsonError> parse_json(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Writer

std::string to_pretty_json(const nlohmann::json& value);
std::string to_pretty_json(const nlohmann::ordered_json& value);

// ---------------------------------------------------------------------------------------------
// Template definitions

namespace json_kind {

template <class T, const char* Name>
bool Unsigned<T, Name>::read(JsonReader& r, const JsonValue& v, value_type& out) {
  switch (v.type) {
    case JsonValue::Type::Unsigned:
      if (v.unsigned_value > std::numeric_limits<T>::max()) {
        r.fail_invalid_value(v, expecting);
        return false;
      }
      out = static_cast<T>(v.unsigned_value);
      return true;
    case JsonValue::Type::Signed:
      r.fail_invalid_value(v, expecting);
      return false;
    default:
      r.fail_invalid_type(v, expecting);
      return false;
  }
}

template <class T, const char* Name>
bool Signed<T, Name>::read(JsonReader& r, const JsonValue& v, value_type& out) {
  switch (v.type) {
    case JsonValue::Type::Unsigned:
      if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        r.fail_invalid_value(v, expecting);
        return false;
      }
      out = static_cast<T>(v.unsigned_value);
      return true;
    case JsonValue::Type::Signed:
      if (v.signed_value < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        r.fail_invalid_value(v, expecting);
        return false;
      }
      out = static_cast<T>(v.signed_value);
      return true;
    default:
      r.fail_invalid_type(v, expecting);
      return false;
  }
}

template <class Item>
bool List<Item>::read(JsonReader& r, const JsonValue& v, value_type& out) {
  if (v.type != JsonValue::Type::Array) {
    r.fail_invalid_type(v, expecting);
    return false;
  }
  value_type result;
  result.reserve(v.items.size());
  for (const auto& item : v.items) {
    typename Item::value_type element{};
    if (!Item::read(r, item, element)) return false;
    result.push_back(std::move(element));
  }
  out = std::move(result);
  return true;
}

}  // namespace json_kind

}  // namespace corvane_core
