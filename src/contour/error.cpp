/*
 * Turns a ContourError into text in two forms: message() builds a sentence for a reader, and
 * debug() prints the alternative's name with its fields. Both pass visit one lambda per
 * alternative, so a new alternative needs a lambda in each of the two lists. Floating-point fields
 * go through format_f64_plain in the first form and format_f64_debug in the second.
 */
#include "contour/error.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace corvane_contour {

namespace {
using corvane_core::format_f64_plain;
}  // namespace

std::string ContourError::message() const {
  return visit(corvane_core::Overloaded{
      [](const GridShape& e) {
        return fmt::format("grid shape must be at least 2x2, got {}x{}", e.nx, e.ny);
      },
      [](const AxisTooShort& e) {
        return fmt::format("{} axis must contain at least 2 values, got {}", e.axis, e.count);
      },
      [](const AxisNotMonotonic& e) {
        // The error stores only the index of the first value of the pair and the second position
        // is derived from it: index 3 prints "values at 3 and 4".
        return fmt::format("{} axis must be strictly monotonic; values at {} and {} were {} and {}", e.axis,
                           e.index, e.index + 1, format_f64_plain(e.value), format_f64_plain(e.next_value));
      },
      [](const AxisValueNotFinite& e) {
        return fmt::format("{} axis value at {} was not finite: {}", e.axis, e.index,
                           format_f64_plain(e.value));
      },
      [](const PointCount& e) {
        // A grid whose nx * ny does not fit in size_t arrives here with expected set to SIZE_MAX,
        // so that number can mean "too large to count" rather than a real product.
        return fmt::format("projected grid point count mismatch: expected {}, got {}", e.expected, e.actual);
      },
      [](const PointNotFinite& e) {
        // Both coordinates are printed because the error does not record which of them was not
        // finite.
        return fmt::format("projected grid point at {} was not finite: ({}, {})", e.index,
                           format_f64_plain(e.x), format_f64_plain(e.y));
      },
      [](const ValueCount& e) {
        return fmt::format("field value count mismatch: expected {}, got {}", e.expected, e.actual);
      },
      [](const NoLevels&) { return std::string("at least one contour level is required"); },
      [](const TooFewThresholds&) {
        // The explicit std::string keeps this lambda's return type equal to that of the
        // fmt::format branches; a bare literal would make it return const char*.
        return std::string("at least two thresholds are required to form bins");
      },
      [](const LevelNotFinite& e) {
        return fmt::format("level at index {} was not finite: {}", e.index, format_f64_plain(e.value));
      },
      [](const LevelsNotAscending& e) {
        return fmt::format("levels must be strictly ascending; values at {} and {} were {} and {}", e.index,
                           e.index + 1, format_f64_plain(e.value), format_f64_plain(e.next_value));
      },
  });
}

std::string ContourError::debug() const {
  using corvane_core::debug_quote;
  using corvane_core::format_f64_debug;
  // Doubled braces are how fmt writes a literal brace, so a GridShape of 1 by 5 gives "GridShape {
  // nx: 1, ny: 5 }".
  return visit(corvane_core::Overloaded{
      [](const GridShape& e) { return fmt::format("GridShape {{ nx: {}, ny: {} }}", e.nx, e.ny); },
      [](const AxisTooShort& e) {
        // The axis is text, so it goes through debug_quote here, while message() prints it bare.
        return fmt::format("AxisTooShort {{ axis: {}, count: {} }}", debug_quote(e.axis), e.count);
      },
      [](const AxisNotMonotonic& e) {
        return fmt::format("AxisNotMonotonic {{ axis: {}, index: {}, value: {}, next_value: {} }}",
                           debug_quote(e.axis), e.index, format_f64_debug(e.value),
                           format_f64_debug(e.next_value));
      },
      [](const AxisValueNotFinite& e) {
        return fmt::format("AxisValueNotFinite {{ axis: {}, index: {}, value: {} }}", debug_quote(e.axis),
                           e.index, format_f64_debug(e.value));
      },
      [](const PointCount& e) {
        return fmt::format("PointCount {{ expected: {}, actual: {} }}", e.expected, e.actual);
      },
      [](const PointNotFinite& e) {
        return fmt::format("PointNotFinite {{ index: {}, x: {}, y: {} }}", e.index, format_f64_debug(e.x),
                           format_f64_debug(e.y));
      },
      [](const ValueCount& e) {
        return fmt::format("ValueCount {{ expected: {}, actual: {} }}", e.expected, e.actual);
      },
      [](const NoLevels&) { return std::string("NoLevels"); },
      [](const TooFewThresholds&) { return std::string("TooFewThresholds"); },
      [](const LevelNotFinite& e) {
        return fmt::format("LevelNotFinite {{ index: {}, value: {} }}", e.index, format_f64_debug(e.value));
      },
      [](const LevelsNotAscending& e) {
        // Unlike message(), this prints only the stored index; next_value belongs to index + 1.
        return fmt::format("LevelsNotAscending {{ index: {}, value: {}, next_value: {} }}", e.index,
                           format_f64_debug(e.value), format_f64_debug(e.next_value));
      },
  });
}

}  // namespace corvane_contour
