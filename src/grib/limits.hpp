// The bounds every decode of untrusted GRIB2 bytes is held to. Headers declare counts of up to
// 2^32 (and more, multiplied); nothing is allocated or looped over past these, whatever they say.
#pragma once

#include <cstdint>

namespace fieldcodec::grib2 {

// No grid, coordinate list or decoded value list holds more points than this.
inline constexpr std::uint64_t kMaxPoints = 100'000'000;

struct Limits {
  // Fields of one buffer. Each section 4 opens a field, so a message of a great many small
  // section 4s would otherwise become as many field records.
  std::uint64_t max_fields = 100'000;
  // Values decoded over all the fields of one buffer (a listing of every field, an extraction of
  // many): `values_per_octet` for each octet of the buffer, and never less than
  // `min_total_values`. Real files decode to a few tens of values per octet at most; a few
  // kilobytes that repeat a large constant field a hundred times end with an error instead of
  // gigabytes of work.
  std::uint64_t values_per_octet = 1000;
  std::uint64_t min_total_values = kMaxPoints;
};

}  // namespace fieldcodec::grib2
