// The bounds every decode of untrusted GRIB2 bytes is held to. Headers declare counts of up to
// 2^32 (and more, multiplied); nothing is allocated or looped over past these, whatever they say.
#pragma once

#include <cstdint>

namespace fieldcodec::grib2 {

// No grid, coordinate list or decoded value list holds more points than this.
inline constexpr std::uint64_t kMaxPoints = 100'000'000;

struct Limits {
  // Points of one field (grid, coordinates, values).
  std::uint64_t max_points = kMaxPoints;
  // Values decoded over all fields of one call that decodes many (a file listing, an extraction):
  // a small file that repeats a large field, or one message with a great many section 4s, ends
  // with an error instead of gigabytes of work.
  std::uint64_t max_total_values = 4 * kMaxPoints;
  // Fields of one buffer.
  std::uint64_t max_fields = 1'000'000;
};

}  // namespace fieldcodec::grib2
