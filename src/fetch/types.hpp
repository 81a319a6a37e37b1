#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <vector>

namespace fetchcore {

// A downloaded body or file image.
using Bytes = std::vector<std::uint8_t>;

// Stands for "to the end of the file" as the end of a byte range.
inline constexpr std::uint64_t kOpenEnd = std::numeric_limits<std::uint64_t>::max();

// An inclusive byte range of a file; `end == kOpenEnd` reaches the end of the file.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
  friend auto operator<=>(const ByteRange&, const ByteRange&) = default;
};

}  // namespace fetchcore
