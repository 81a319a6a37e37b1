#pragma once
// Path texts taken in from callers. The operating system reads a file name up to its first NUL, so a
// path text holding one would silently name another file: it is refused wherever a path is taken in.

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/path_nul.hpp"

namespace corvane_core {

// Refuses a path text read from a document with the NUL wording; true when it may be used.
inline bool check_path_text(JsonReader& reader, const JsonValue& value, std::string_view path_text) {
  if (!contains_nul(path_text)) return true;
  reader.fail_custom(value, std::string(kNulInFileName));
  return false;
}

namespace json_kind {

// A path member read as a plain string (refused with the string wording), then checked for a NUL.
struct PathText {
  using value_type = std::string;
  static constexpr std::string_view expecting = "string";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    return r.read(v, out) && check_path_text(r, v, out);
  }
};

}  // namespace json_kind

}  // namespace corvane_core
