/*
 * Turns the text of a GRIB2 inventory into entries and works out which bytes of the data file hold
 * the chosen ones. Parsing splits each line at its colons, derives statistic, hour range and
 * ensemble member from the free text, then makes a second pass over the offsets if some were
 * negative. Selection returns pointers into the parsed vector, and the range step looks through
 * that same vector for where the next message starts. The vector must therefore stay alive and
 * unchanged while the pointers are in use.
 */
#include "core/text.hpp"
#include "fetch/idx.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "fetch/util.hpp"

namespace fetchcore {

namespace {

constexpr std::uint64_t kTwoGiB = 1ull << 31;
constexpr std::uint64_t kFourGiB = 1ull << 32;

// A word counts only with a space before it and a space or the end after it, so "0-6 hour acc
// fcst" gives "acc" but a text starting with "acc" does not match. With several present, the order
// of the list decides, not their order in the text.
std::optional<std::string> detect_statistic(std::string_view forecast) {
  std::string lower(forecast);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"acc", "avg", "max", "min"}) {
    const std::string inner = std::string(" ") + word + " ";
    const std::string tail = std::string(" ") + word;
    if (lower.find(inner) != std::string::npos || lower.ends_with(tail)) return std::string(word);
  }
  return std::nullopt;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && detail::is_ascii_ws(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !detail::is_ascii_ws(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Takes the first word with exactly one dash whose next word starts with "hr": "0-6 hrs acc" gives
// {0, 6}. If either half is no number the search goes on. The two hours are not checked for order.
std::optional<std::pair<std::uint32_t, std::uint32_t>> detect_hour_range(std::string_view forecast) {
  const auto words = split_words(forecast);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string_view word = words[i];
    const std::string_view next = words[i + 1];
    if (word.find('-') == std::string_view::npos || next.size() < 2 || !next.starts_with("hr")) continue;
    const std::size_t dash = word.find('-');
    if (word.find('-', dash + 1) != std::string_view::npos) continue;  // more than two pieces
    const auto from = detail::parse_u32(word.substr(0, dash));
    const auto to = detail::parse_u32(word.substr(dash + 1));
    if (from && to) return std::pair{*from, *to};
  }
  return std::nullopt;
}

// The sign is dropped, so "ENS=+5" and "ENS=-5" both give 5.
std::optional<std::uint32_t> detect_member(std::string_view field) {
  field = corvane_core::trim_unicode_whitespace(field);
  while (!field.empty() && field.back() == ':') field.remove_suffix(1);
  if (field.size() < 4 || !field.starts_with("ENS=")) return std::nullopt;
  field.remove_prefix(4);
  while (!field.empty() && field.front() == '+') field.remove_prefix(1);
  while (!field.empty() && field.front() == '-') field.remove_prefix(1);
  return detail::parse_u32(field);
}

// An offset as some inventories print it: wgrib2 builds with a 32-bit signed offset write
// "-2144868154" for a message 2,150,099,142 bytes into the file.
struct RawOffset {
  // The magnitude when `negative` is set, not yet the true offset.
  std::uint64_t value = 0;
  bool negative = false;
};

std::optional<RawOffset> parse_offset(std::string_view field) {
  if (const auto v = detail::parse_u64(field)) return RawOffset{*v, false};
  if (field.starts_with('-')) {
    const auto magnitude = detail::parse_u64(field.substr(1));
    // A signed 32-bit number reaches down to -2^31 and no further, so a larger magnitude cannot be
    // a wrapped offset and the line is skipped.
    if (magnitude && *magnitude > 0 && *magnitude <= kTwoGiB) return RawOffset{*magnitude, true};
  }
  return std::nullopt;
}

}  // namespace

std::vector<IdxEntry> parse_idx(std::string_view text) {
  std::vector<IdxEntry> entries;
  std::vector<RawOffset> offsets;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view raw_line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const std::string_view line = corvane_core::trim_unicode_whitespace(raw_line);
    if (line.empty()) continue;

    std::array<std::string_view, 7> fields{};
    std::size_t count = 0;
    std::string_view rest = line;
    // At most six colons split the line; the seventh field keeps whatever follows, further colons
    // included.
    while (count < 6) {
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) break;
      fields[count++] = rest.substr(0, colon);
      rest = rest.substr(colon + 1);
    }
    fields[count++] = rest;
    if (count < 6) continue;

    // A submessage number such as "5.2" is cut to 5, so several entries can share a message
    // number.
    const std::string_view number_field = fields[0].substr(0, fields[0].find('.'));
    const auto message_number = detail::parse_u32(number_field);
    if (!message_number) continue;
    const auto offset = parse_offset(fields[1]);
    if (!offset) continue;

    IdxEntry entry;
    entry.message_number = *message_number;
    // For a negative offset this is only the magnitude; the pass below replaces it or drops the
    // entry.
    entry.byte_offset = offset->value;
    std::string_view date = fields[2];
    if (date.starts_with("d=")) date.remove_prefix(2);
    entry.date = std::string(date);
    entry.variable = std::string(fields[3]);
    entry.level = std::string(fields[4]);
    std::string_view forecast = fields[5];
    while (!forecast.empty() && forecast.back() == ':') forecast.remove_suffix(1);
    entry.forecast = std::string(forecast);
    if (count == 7) entry.ensemble_member = detect_member(fields[6]);
    entry.statistic = detect_statistic(entry.forecast);
    entry.hour_range = detect_hour_range(entry.forecast);
    entries.push_back(std::move(entry));
    // Pushed together with the entry, so index i means the same line in both vectors.
    offsets.push_back(*offset);
  }

  const bool any_negative =
      std::any_of(offsets.begin(), offsets.end(), [](const RawOffset& o) { return o.negative; });
  if (!any_negative) return entries;

  // Negative offsets: the inventory was written with 32-bit signed offsets that wrapped past
  // 2 GiB (and again past every further 4 GiB). Taking them as they come would cut messages
  // short and point later entries at the wrong bytes. When every offset fits that reading,
  // restore the true offsets (they never decrease); otherwise drop the unparsable lines.
  const bool all_32bit = std::all_of(offsets.begin(), offsets.end(),
                                     [](const RawOffset& o) { return o.negative || o.value < kTwoGiB; });
  std::vector<IdxEntry> kept;
  kept.reserve(entries.size());
  std::uint64_t base = 0;
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!all_32bit) {
      if (!offsets[i].negative) kept.push_back(std::move(entries[i]));
      continue;
    }
    // Undoes the wrap: 4294967296 - 2144868154 = 2150099142.
    const std::uint64_t low = offsets[i].negative ? kFourGiB - offsets[i].value : offsets[i].value;
    std::uint64_t offset = base + low;
    // A drop means the 32-bit counter started over: after 4294967000, a printed 500 becomes
    // 4294967796. One step is enough because `previous` is below base + 4 GiB. Equal offsets are
    // no drop, so submessages at one offset stay together.
    if (offset < previous) {
      base += kFourGiB;
      offset += kFourGiB;
    }
    previous = offset;
    entries[i].byte_offset = offset;
    kept.push_back(std::move(entries[i]));
  }
  return kept;
}

// A pattern ending in its first ":" has an empty level part, which every level contains. The
// pointers dangle once `entries` is destroyed or reallocates.
std::vector<const IdxEntry*> find_entries(const std::vector<IdxEntry>& entries, std::string_view pattern) {
  const std::size_t colon = pattern.find(':');
  const std::string_view variable = pattern.substr(0, colon);
  const bool has_level = colon != std::string_view::npos;
  const std::string_view level = has_level ? pattern.substr(colon + 1) : std::string_view{};
  std::vector<const IdxEntry*> found;
  for (const IdxEntry& e : entries) {
    if (e.variable != variable) continue;
    if (has_level && e.level.find(level) == std::string::npos) continue;
    found.push_back(&e);
  }
  return found;
}

std::vector<ByteRange> byte_ranges(const std::vector<IdxEntry>& entries,
                                   const std::vector<const IdxEntry*>& selected) {
  std::vector<ByteRange> ranges;
  ranges.reserve(selected.size());
  for (const IdxEntry* entry : selected) {
    const std::uint64_t start = entry->byte_offset;
    std::uint64_t end = kOpenEnd;
    for (const IdxEntry& e : entries) {
      // Strictly larger, so entries sharing the offset are passed over and get the same range. The
      // end is inclusive: with offsets 0, 500, 500, 900, either entry at 500 gives 500 to 899.
      if (e.byte_offset > start) {
        end = e.byte_offset - 1;
        break;
      }
    }
    ranges.push_back({start, end});
  }
  return ranges;
}

}  // namespace fetchcore
