/*
 * Gives each kind of failure its own struct holding the values that describe it, and ContourError
 * carries one of them at a time. Callers can branch on kind() or print the error with message() or
 * debug().
 */
#pragma once
// The one error of the contour library. Only constructors and validators fail; the extractions
// themselves cannot.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error_variant.hpp"

namespace corvane_contour {

struct GridShape {
  std::size_t nx;
  std::size_t ny;
};
struct AxisTooShort {
  std::string axis;
  std::size_t count;
};
struct AxisNotMonotonic {
  std::string axis;
  // Position of value; next_value sits at index + 1.
  std::size_t index;
  double value;
  double next_value;
};
struct AxisValueNotFinite {
  std::string axis;
  std::size_t index;
  double value;
};
struct PointCount {
  // SIZE_MAX when the grid's nx * ny would overflow.
  std::size_t expected;
  std::size_t actual;
};
struct PointNotFinite {
  std::size_t index;
  double x;
  double y;
};
struct ValueCount {
  std::size_t expected;
  std::size_t actual;
};
struct NoLevels {};
struct TooFewThresholds {};
struct LevelNotFinite {
  std::size_t index;
  double value;
};
struct LevelsNotAscending {
  std::size_t index;
  double value;
  double next_value;
};

class ContourError
    : public corvane_core::ErrorVariant<ContourError, GridShape, AxisTooShort, AxisNotMonotonic,
                                        AxisValueNotFinite, PointCount, PointNotFinite, ValueCount, NoLevels,
                                        TooFewThresholds, LevelNotFinite, LevelsNotAscending> {
 public:
  using ErrorVariant::ErrorVariant;
  // Listed in the same order as the template arguments above, from GridShape at 0 to
  // LevelsNotAscending at 10. kind_as is given only the enum type, so a new alternative has to go
  // in the same place in both lists.
  enum class Kind : std::uint8_t {
    GridShape,
    AxisTooShort,
    AxisNotMonotonic,
    AxisValueNotFinite,
    PointCount,
    PointNotFinite,
    ValueCount,
    NoLevels,
    TooFewThresholds,
    LevelNotFinite,
    LevelsNotAscending,
  };
  Kind kind() const { return kind_as<Kind>(); }
  // Exact display text.
  std::string message() const;
  // Variant name with its named fields.
  std::string debug() const;
};

}  // namespace corvane_contour
