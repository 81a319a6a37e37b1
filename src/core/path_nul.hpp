#pragma once
// The operating system reads a file name up to its first NUL, so a path text holding one would
// silently name another file. The one test and wording, for the readers that stay free of the JSON
// layer (the request readers use core/path_text.hpp).

#include <string_view>

namespace corvane_core {

inline constexpr std::string_view kNulInFileName = "file name contained an unexpected NUL byte";

inline bool contains_nul(std::string_view path_text) {
  return path_text.find('\0') != std::string_view::npos;
}

}  // namespace corvane_core
