#pragma once
// When a windowed product can be drawn: each product's hour window at a forecast hour, its minimum
// forecast hour and the blocker text reported below it. Windows of 2 m and fixed 10 m wind products
// start at hour 1 (the 0-1 h window is the first one HRRR publishes), so "0-24 h" means hours 1..24.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "products/windowed/windowed_catalogue.hpp"
#include "products/windowed/windowed_lane.hpp"

namespace corvane_products::windowed {

// The smallest forecast hour at which the product can be made.
std::uint16_t minimum_forecast_hour(HrrrWindowedProduct product);

// The text reported when the forecast hour is below the minimum.
std::string windowed_blocker_text(HrrrWindowedProduct product);

// The forecast hours (first..last, both included) whose inputs a product reduces at `fh`.
struct WindowedHourSpan {
  std::uint16_t first = 0;
  std::uint16_t last = 0;

  std::vector<std::uint16_t> hours() const;
  friend bool operator==(const WindowedHourSpan&, const WindowedHourSpan&) = default;
};

// The hour rule at `fh`: the blocker when `fh` is too early, else the hour span.
struct WindowedHourRule {
  std::optional<HrrrWindowedBlocker> blocker;
  WindowedHourSpan span;

  bool accepted() const { return !blocker.has_value(); }
};
WindowedHourRule windowed_hour_rule(HrrrWindowedProduct product, std::uint16_t forecast_hour);

// The decode-cache name of a product family's per-hour input ("windowed_apcp", "windowed_uh25",
// "windowed_wind10m_max", "windowed_surface_snapshot").
std::string_view windowed_input_cache_name(WindowedFamily family);

}  // namespace corvane_products::windowed
