/*
 * Turns a windowed product and a forecast hour into either the span of hours to reduce or the text
 * saying why the hour is too early. Products below index 13 take their window, minimum and text
 * from a table row, while later ones share three fixed windows picked by remainder. The minimum is
 * tested before a span is worked out, and the span arithmetic relies on that. The cache names of
 * the per-hour inputs are chosen here too.
 */
#include "products/windowed/windowed_hours.hpp"

#include <array>

#include <fmt/format.h>

namespace corvane_products::windowed {
namespace {

// How a product's window sits against the forecast hour.
enum class Anchor : std::uint8_t {
  Trailing,  // the `length` hours ending at fh
  FromOne,   // hours 1..fh
  Fixed,     // hours first..last whatever fh is (at least last)
};

// `length_or_first` is a length for Trailing and a first hour for Fixed; FromOne reads neither it
// nor `last`.
struct HourRow {
  Anchor anchor;
  std::uint16_t length_or_first;
  std::uint16_t last;
  std::uint16_t minimum;
  std::string_view blocker;  // empty: the 2 m template
};

// Indexed by the product's enum value, so the rows must stay in enumerator order.
constexpr std::array<HourRow, 13> kOwnRows = {{
    {Anchor::Trailing, 1, 0, 1,
     "1-h QPF requires forecast hour >= 1 because HRRR APCP windows start at 0-1 h"},
    {Anchor::Trailing, 6, 0, 6, "6-h QPF requires forecast hour >= 6"},
    {Anchor::Trailing, 12, 0, 12, "12-h QPF requires forecast hour >= 12"},
    {Anchor::Trailing, 24, 0, 24, "24-h QPF requires forecast hour >= 24"},
    {Anchor::FromOne, 1, 0, 1, "total QPF requires forecast hour >= 1"},
    {Anchor::Trailing, 1, 0, 1,
     "1-h UH max requires forecast hour >= 1 because native UH windows start at 0-1 h"},
    {Anchor::Trailing, 3, 0, 3, "3-h UH max requires forecast hour >= 3"},
    {Anchor::FromOne, 1, 0, 1, "run-max UH requires forecast hour >= 1"},
    {Anchor::Trailing, 1, 0, 1,
     "1-h 10 m wind max requires forecast hour >= 1 because native wind max windows start at 0-1 h"},
    {Anchor::FromOne, 1, 0, 1, "run-max 10 m wind requires forecast hour >= 1"},
    {Anchor::Fixed, 1, 24, 24, "0-24 h 10 m wind max requires forecast hour >= 24"},
    {Anchor::Fixed, 25, 48, 48, "24-48 h 10 m wind max requires forecast hour >= 48"},
    {Anchor::Fixed, 1, 48, 48, "0-48 h 10 m wind max requires forecast hour >= 48"},
}};

// The 2 m products come in threes (0-24 h, 24-48 h, 0-48 h) from product 13 on.
struct SnapshotWindow {
  std::uint16_t first;
  std::uint16_t last;
  std::string_view label;
};
constexpr std::array<SnapshotWindow, 3> kSnapshotWindows = {{
    {1, 24, "0-24 h 2 m surface snapshot window"},
    {25, 48, "24-48 h 2 m surface snapshot window"},
    {1, 48, "0-48 h 2 m surface snapshot window"},
}};
constexpr std::size_t kFirstSnapshot = 13;

// Null means the product has a row in kOwnRows. Callers test this first, since a 2 m product's
// index would run past that table.
const SnapshotWindow* snapshot_window(HrrrWindowedProduct product) {
  const auto index = static_cast<std::size_t>(product);
  if (index < kFirstSnapshot) return nullptr;
  // Product 17 gives (17 - 13) % 3 = 1, the 25..48 window.
  return &kSnapshotWindows[(index - kFirstSnapshot) % kSnapshotWindows.size()];
}

}  // namespace

// A reversed span gives no hours, but a default one (0..0) gives hour 0, so check accepted()
// before using a rule's span.
std::vector<std::uint16_t> WindowedHourSpan::hours() const {
  std::vector<std::uint16_t> out;
  if (last < first) return out;
  out.reserve(static_cast<std::size_t>(last - first) + 1);
  // The counter is wider than the hours: a 16-bit one would wrap at last = 65535 and never end the
  // loop.
  for (std::uint32_t h = first; h <= last; ++h) out.push_back(static_cast<std::uint16_t>(h));
  return out;
}

std::uint16_t minimum_forecast_hour(HrrrWindowedProduct product) {
  if (const auto* window = snapshot_window(product)) return window->last;
  return kOwnRows[static_cast<std::size_t>(product)].minimum;
}

std::string windowed_blocker_text(HrrrWindowedProduct product) {
  if (const auto* window = snapshot_window(product)) {
    return fmt::format("{} requires forecast hour >= {}; use a HRRR extended cycle for 24-48 h products",
                       window->label, window->last);
  }
  return std::string(kOwnRows[static_cast<std::size_t>(product)].blocker);
}

WindowedHourRule windowed_hour_rule(HrrrWindowedProduct product, std::uint16_t forecast_hour) {
  WindowedHourRule rule;
  // On this early return the span keeps its default and carries no meaning.
  if (forecast_hour < minimum_forecast_hour(product)) {
    rule.blocker = HrrrWindowedBlocker{product, windowed_blocker_text(product)};
    return rule;
  }
  if (const auto* window = snapshot_window(product)) {
    rule.span = {window->first, window->last};
    return rule;
  }
  const HourRow& row = kOwnRows[static_cast<std::size_t>(product)];
  switch (row.anchor) {
    // 6-h QPF at forecast hour 18 starts at 18 - 6 + 1 = 13, giving hours 13..18.
    case Anchor::Trailing:
      // fh >= minimum = length, so the first hour is at least 1.
      rule.span = {static_cast<std::uint16_t>(forecast_hour - row.length_or_first + 1), forecast_hour};
      break;
    case Anchor::FromOne:
      rule.span = {1, forecast_hour};
      break;
    case Anchor::Fixed:
      // At forecast hour 36 the 0-24 h wind product still covers 1..24.
      rule.span = {row.length_or_first, row.last};
      break;
  }
  return rule;
}

// The name goes into both the cache path and the record's identity, so renaming one leaves records
// already stored under it unused.
std::string_view windowed_input_cache_name(WindowedFamily family) {
  switch (family) {
    case WindowedFamily::Precipitation:
      return "windowed_apcp";
    case WindowedFamily::UpdraftHelicity:
      return "windowed_uh25";
    case WindowedFamily::Wind10m:
      return "windowed_wind10m_max";
    case WindowedFamily::Surface2m:
      break;
  }
  return "windowed_surface_snapshot";
}

}  // namespace corvane_products::windowed
