#pragma once
// The vocabulary of the point time series: the 18 surface variables a point report can carry,
// how caller names resolve to them, which canonical fields they need from a model file, and which
// forecast hours must be fetched for them.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/selector.hpp"
#include "products/point_timeseries/error.hpp"

namespace corvane_products::point_timeseries {

// Variant order is the order of every variable list and report.
enum class PointVariable : std::uint8_t {
  Temperature2mC,
  Dewpoint2mC,
  Wetbulb2mC,
  RelativeHumidity2mPct,
  WindU10mMs,
  WindV10mMs,
  WindSpeed10mMs,
  WindDirection10mDeg,
  WindGust10mMs,
  PrecipAccumMm,
  PrecipHourlyMm,
  CloudLowPct,
  CloudMiddlePct,
  CloudHighPct,
  MslpHpa,
  Vpd2mHpa,
  Hdw,
  FireWeatherComposite,
};
inline constexpr std::size_t kPointVariableCount = 18;

std::string_view key(PointVariable v);    // "temperature_2m_c"
std::string_view label(PointVariable v);  // "2 m Temperature"
std::string_view units(PointVariable v);  // "degC"

struct PointTimeseriesVariableDescriptor {
  std::string slug;
  std::string_view label;
  std::string_view units;
  friend bool operator==(const PointTimeseriesVariableDescriptor&,
                         const PointTimeseriesVariableDescriptor&) = default;
};

// Trim, lower-case ASCII, runs of other characters to one "_", "_" trimmed.
std::string normalize_variable_name(std::string_view name);

// Names to variables in variant order, each once; an empty list means the 16 defaults (all but
// the two wind components). The first unknown name fails the call, quoted as given.
std::expected<std::vector<PointVariable>, PointTimeseriesError> resolve_variables(
    std::span<const std::string> names);

// The default-product selectors to extract from each hour, in their fixed order, without repeats.
std::vector<corvane_core::FieldSelector> selectors_for_variables(std::span<const PointVariable> variables);

// Requested hours (with the hour before each for hourly precipitation), ascending and distinct.
std::vector<std::uint16_t> fetch_hours_for_variables(std::span<const std::uint16_t> hours,
                                                     std::span<const PointVariable> variables);

std::vector<PointTimeseriesVariableDescriptor> variable_descriptors(std::span<const PointVariable> variables);

// The 15 inventory patterns of the HRRR surface file, fetched whatever the variables.
std::span<const std::string_view> hrrr_surface_patterns();

}  // namespace corvane_products::point_timeseries
