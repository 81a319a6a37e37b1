#pragma once

// `.idx` inventories: one line per GRIB2 message ("n[.sub]:offset:d=date:VAR:level:forecast[:extra]").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fetch/types.hpp"

namespace fetchcore {

struct IdxEntry {
  std::uint32_t message_number = 0;
  std::uint64_t byte_offset = 0;
  std::string date;
  std::string variable;
  std::string level;
  std::string forecast;
  std::optional<std::string> statistic;  // "acc", "avg", "max" or "min"
  std::optional<std::uint32_t> ensemble_member;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> hour_range;

  friend bool operator==(const IdxEntry&, const IdxEntry&) = default;
};

// Entries in line order; unusable lines are skipped, so this never fails.
std::vector<IdxEntry> parse_idx(std::string_view text);

// Entries whose variable equals the pattern's part before its first ":" and, when the pattern has
// a ":", whose level contains the part after it. Pointers into `entries`, in list order.
std::vector<const IdxEntry*> find_entries(const std::vector<IdxEntry>& entries, std::string_view pattern);

// One range per selected entry, in selection order: from its offset to just before the first entry
// of `entries` (list order) with a larger offset, or to the end of the file (kOpenEnd).
std::vector<ByteRange> byte_ranges(const std::vector<IdxEntry>& entries,
                                   const std::vector<const IdxEntry*>& selected);

}  // namespace fetchcore
