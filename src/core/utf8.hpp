// The lossy UTF-8 decoder: how bytes that should be text (archive paths, file names, compiler output,
// character attributes of array files) are shown when they are not well-formed.
#pragma once

#include <string>
#include <string_view>

namespace corvane_core {

// The text with every ill-formed UTF-8 subpart (the longest prefix of a sequence that could still
// have become valid) replaced by one U+FFFD; a truncated sequence at the end is one subpart.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvane_core
