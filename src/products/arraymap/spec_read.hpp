#pragma once
// Helpers shared by the spec readers: enumeration names and whole documents.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json.hpp"
#include "products/arraymap/spec.hpp"

namespace corvane_products::arraymap::spec::names {

// A name where it stands in the document: a string that is one of `names`, or an object whose only
// member is such a name with the value null. Any other value is refused with "expected value".
std::optional<std::size_t> read_name(corvane_core::JsonReader& reader, const corvane_core::JsonValue& value,
                                     std::span<const std::string_view> names);

// A name inside a member that was set aside before it could be read: the same forms, refused as
// "string or map" or "map with a single key".
std::optional<std::size_t> read_set_aside_name(corvane_core::JsonReader& reader,
                                               const corvane_core::JsonValue& value,
                                               std::span<const std::string_view> names);

}  // namespace corvane_products::arraymap::spec::names

namespace corvane_products::arraymap::spec {

// Members read by a value kind of this folder (the core reader's own member templates only know
// the kinds of plain C++ types).
template <class Kind, class T>
bool required_member(corvane_core::ObjectReader& obj, JsonReader& r, const corvane_core::JsonKeys& key,
                     T& out) {
  const JsonValue* v = obj.required_value(key);
  return v != nullptr && Kind::read(r, *v, out);
}
// Absent or null leaves `out` unset.
template <class Kind, class T>
bool optional_member(corvane_core::ObjectReader& obj, JsonReader& r, const corvane_core::JsonKeys& key,
                     std::optional<T>& out) {
  const JsonValue* v = obj.optional_value(key);
  if (v == nullptr) return obj.valid();
  T value{};
  if (!Kind::read(r, *v, value)) return false;
  out = std::move(value);
  return true;
}

// One document read by Kind, then white space only; "Invalid {label}: {reader text}" on refusal.
template <class Kind>
std::expected<typename Kind::value_type, WrfRenderError> read_document(std::string_view text,
                                                                       std::string_view label) {
  JsonReader reader(text);
  typename Kind::value_type record{};
  bool ok = false;
  if (const JsonValue* root = reader.root()) ok = Kind::read(reader, *root, record);
  if (auto done = reader.finish(); !done) {
    return std::unexpected(WrfRenderError(fmt::format("Invalid {}: {}", label, done.error().message())));
  }
  if (!ok) return std::unexpected(WrfRenderError(fmt::format("Invalid {}: unreadable document", label)));
  return record;
}

}  // namespace corvane_products::arraymap::spec
