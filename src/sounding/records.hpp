#pragma once
// The caller's atmospheric column and the checks every column passes before any analysis.
// Index 0 is the lowest level; hPa, m above mean sea level, deg C, m/s, Pa/s.

#include <expected>
#include <optional>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sounding/error.hpp"

namespace corvane_sounding::bridge {

using error::SoundingBridgeError;

struct SoundingMetadata {
  std::string station_id;
  std::string valid_time;
  std::optional<double> latitude_deg;
  std::optional<double> longitude_deg;
  std::optional<double> elevation_m;
  std::optional<std::string> sample_method;
  std::optional<double> box_radius_lat_deg;
  std::optional<double> box_radius_lon_deg;
};

// The most levels a column may have. The analysis lifts a parcel from every level of the effective
// inflow layer, each lift through the whole column, so its time grows with the square of the levels
// in a moist, unstable column: a few seconds at this cap, which still holds a radiosonde's one-second
// ascent (about 6000 levels) with room to spare, and minutes at a few tens of thousands.
inline constexpr std::size_t kMaxLevels = 10000;

struct SoundingColumn {
  std::vector<double> pressure_hpa;
  std::vector<double> height_m_msl;
  std::vector<double> temperature_c;
  std::vector<double> dewpoint_c;
  std::vector<double> u_ms;
  std::vector<double> v_ms;
  std::vector<double> omega_pa_s;  // empty: the column carries none
  SoundingMetadata metadata;

  // The checks in order; the first failure is returned.
  std::expected<void, SoundingBridgeError> validate() const;
};

// The check functions; each reports an InvalidData error.
std::expected<void, SoundingBridgeError> validate_finite(std::string_view field,
                                                         std::span<const double> values);
// Every value within low .. high (above low when `low_excluded`), or the profile's missing marker
// -9999 (within 1e-10).
std::expected<void, SoundingBridgeError> validate_range(std::string_view field,
                                                        std::span<const double> values, double low,
                                                        double high, std::string_view unit,
                                                        bool low_excluded);
std::expected<void, SoundingBridgeError> validate_monotonic_non_increasing(std::span<const double> values);
std::expected<void, SoundingBridgeError> validate_monotonic_non_decreasing(std::span<const double> values);
std::expected<void, SoundingBridgeError> validate_dewpoint_not_above_temperature(
    std::span<const double> temperature, std::span<const double> dewpoint);
// The station's latitude within -90 .. 90 and longitude within -360 .. 360 degrees, when given;
// reported under the metadata key.
std::expected<void, SoundingBridgeError> validate_location(const SoundingMetadata& metadata);

}  // namespace corvane_sounding::bridge
