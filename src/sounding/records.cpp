/*
 * Checks a sounding column and its position before analysis and returns the first problem found as
 * an error value. Small checks each look at one property of a span: finite, in range, ordered, or
 * dewpoint against temperature. SoundingColumn::validate chains them, settling the lengths first
 * because the later steps pair the arrays level by level. Nothing is modified or repaired, so a
 * column that passes goes on exactly as the caller gave it.
 */
#include "sounding/records.hpp"

#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "core/text.hpp"

namespace corvane_sounding::bridge {

namespace {

// Shortest decimal form without exponent: 850, 0.25, -12.5, NaN, inf.
std::string number(double value) {
  return corvane_core::format_f64_plain(value);
}

// Copies the field name into the error, so the error doesn't depend on the caller's view. The
// returned unexpected converts to the expected result of whichever check returns it.
std::unexpected<SoundingBridgeError> invalid(std::string_view field, std::string message) {
  return std::unexpected<SoundingBridgeError>(
      SoundingBridgeError::InvalidData{std::string(field), std::move(message)});
}

// Slack for the order and dewpoint comparisons, in the unit of the values compared. A pressure
// going from 850 to 850.0000005 still counts as level, while 850.00001 is a rise.
constexpr double kTolerance = 1e-6;

// What an atmospheric column can hold. Finite values far outside these (1e308 hPa, 1e300 C) would
// overflow the analysis into infinities and not-a-numbers that nothing downstream expects.
struct Range {
  std::string_view field;
  double low, high;
  std::string_view unit;
  bool low_excluded;
};
// The order must match by_field in SoundingColumn::validate, which pairs the two by position; the
// names here only label the error. Only pressure excludes its lower bound, so 0 hPa is refused
// while -273.15 C is accepted.
constexpr Range kRanges[] = {
    {"pressure_hpa", 0.0, 1500.0, "hPa", true},    {"height_m_msl", -1000.0, 150000.0, "m", false},
    {"temperature_c", -273.15, 200.0, "C", false}, {"dewpoint_c", -273.15, 200.0, "C", false},
    {"u_ms", -500.0, 500.0, "m/s", false},         {"v_ms", -500.0, 500.0, "m/s", false},
};
// The missing-value marker of the sounding profile (-9999 within 1e-10) passes the range check: the
// profile reads it as a missing value.
bool is_missing_marker(double value) {
  return std::fabs(value + 9999.0) <= 1e-10;
}

}  // namespace

std::expected<void, SoundingBridgeError> validate_range(std::string_view field,
                                                        std::span<const double> values, double low,
                                                        double high, std::string_view unit,
                                                        bool low_excluded) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    const bool above_low = low_excluded ? v > low : v >= low;
    // Written as a negated "inside" test so that NaN, for which every comparison is false, is
    // refused too.
    if (!(above_low && v <= high) && !is_missing_marker(v)) {
      return invalid(field, fmt::format("index {} must lie between {} and {} {}, got {}", i, number(low),
                                        number(high), unit, number(v)));
    }
  }
  return {};
}

std::expected<void, SoundingBridgeError> validate_finite(std::string_view field,
                                                         std::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      return invalid(field, fmt::format("index {} must be finite, got {}", i, number(values[i])));
    }
  }
  return {};
}

std::expected<void, SoundingBridgeError> validate_monotonic_non_increasing(std::span<const double> values) {
  for (std::size_t i = 1; i < values.size(); ++i) {
    // Compares neighbours only, so equal values pass and an empty or one-value span has nothing to
    // fail. The missing marker gets no exemption: after -9999, a following 700 counts as a rise.
    if (values[i] > values[i - 1] + kTolerance) {
      return invalid("pressure_hpa",
                     fmt::format("values must be monotonic non-increasing, but index {} rose from {} to {}",
                                 i, number(values[i - 1]), number(values[i])));
    }
  }
  return {};
}

std::expected<void, SoundingBridgeError> validate_monotonic_non_decreasing(std::span<const double> values) {
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i - 1] > values[i] + kTolerance) {
      return invalid("height_m_msl",
                     fmt::format("values must be monotonic non-decreasing, but index {} fell from {} to {}",
                                 i, number(values[i - 1]), number(values[i])));
    }
  }
  return {};
}

std::expected<void, SoundingBridgeError> validate_dewpoint_not_above_temperature(
    std::span<const double> temperature, std::span<const double> dewpoint) {
  // Unequal spans are compared over their shared length only; validate has already made sure that
  // the lengths match.
  const std::size_t n = std::min(temperature.size(), dewpoint.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A dewpoint of -9999 passes as below the temperature, but a temperature of -9999 beside a
    // real dewpoint is refused.
    if (dewpoint[i] > temperature[i] + kTolerance) {
      return invalid("dewpoint_c", fmt::format("index {} has dewpoint {} C above temperature {} C", i,
                                               number(dewpoint[i]), number(temperature[i])));
    }
  }
  return {};
}

std::expected<void, SoundingBridgeError> SoundingColumn::validate() const {
  // Pressure sets the level count that every other array is measured against.
  const std::size_t n = pressure_hpa.size();
  if (n < 2) return std::unexpected(SoundingBridgeError::TooFewValues{"pressure_hpa", 2, n});
  if (n > kMaxLevels) {
    return invalid("pressure_hpa", fmt::format("a column holds at most {} levels, got {}", kMaxLevels, n));
  }
  const std::pair<std::string_view, const std::vector<double>*> levels[] = {
      {"height_m_msl", &height_m_msl},
      {"temperature_c", &temperature_c},
      {"dewpoint_c", &dewpoint_c},
      {"u_ms", &u_ms},
      {"v_ms", &v_ms},
  };
  for (const auto& [field, values] : levels) {
    if (values->size() != n) {
      return std::unexpected(SoundingBridgeError::LengthMismatch{std::string(field), n, values->size()});
    }
  }
  // Omega is optional: empty skips its checks, otherwise it needs one value per level. It is
  // tested for length and finiteness but has no range.
  if (!omega_pa_s.empty() && omega_pa_s.size() != n) {
    return std::unexpected(SoundingBridgeError::LengthMismatch{"omega_pa_s", n, omega_pa_s.size()});
  }
  // Finiteness comes before the ranges, so a NaN or infinity is reported as not finite rather than
  // as out of bounds.
  if (auto ok = validate_finite("pressure_hpa", pressure_hpa); !ok) return ok;
  for (const auto& [field, values] : levels) {
    if (auto ok = validate_finite(field, *values); !ok) return ok;
  }
  if (!omega_pa_s.empty()) {
    if (auto ok = validate_finite("omega_pa_s", omega_pa_s); !ok) return ok;
  }
  // Same order as kRanges; a field added to or moved in one must change in the other, or values
  // are tested against another field's limits.
  const std::vector<double>* by_field[] = {&pressure_hpa, &height_m_msl, &temperature_c,
                                           &dewpoint_c,   &u_ms,         &v_ms};
  for (std::size_t k = 0; k < std::size(kRanges); ++k) {
    const auto& r = kRanges[k];
    if (auto ok = validate_range(r.field, *by_field[k], r.low, r.high, r.unit, r.low_excluded); !ok)
      return ok;
  }
  if (auto ok = validate_monotonic_non_increasing(pressure_hpa); !ok) return ok;
  if (auto ok = validate_monotonic_non_decreasing(height_m_msl); !ok) return ok;
  if (auto ok = validate_dewpoint_not_above_temperature(temperature_c, dewpoint_c); !ok) return ok;
  return validate_location(metadata);
}

std::expected<void, SoundingBridgeError> validate_location(const SoundingMetadata& metadata) {
  // A point on the Earth; longitudes may run from -360 to 360 (0 to 360 and -180 to 180 are both
  // common). The chart's location inset walks its graticule from these, so a position far off the
  // globe is refused rather than drawn.
  const std::tuple<std::string_view, const std::optional<double>&, double> limits[] = {
      {"latitude_deg", metadata.latitude_deg, 90.0}, {"longitude_deg", metadata.longitude_deg, 360.0}};
  for (const auto& [field, value, limit] : limits) {
    // An absent coordinate passes. The negated comparison also refuses NaN, which matters because
    // the finite checks cover only the level arrays. Longitude 270 is accepted, 361 is not.
    if (value && !(std::fabs(*value) <= limit)) {
      return invalid(field, fmt::format("must lie between {} and {} degrees, got {}", number(-limit),
                                        number(limit), number(*value)));
    }
  }
  return {};
}

}  // namespace corvane_sounding::bridge
