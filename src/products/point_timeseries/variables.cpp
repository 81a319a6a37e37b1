/*
 * Turns the names a caller gives for point variables into PointVariable values, and derives from
 * those the model fields and forecast hours to load. One constant table, indexed by the enum
 * value, drives both the name lookup and the texts. resolve_variables normalises each name, finds
 * its row and returns distinct variables in enum order; the selector, hour and descriptor
 * functions take such a list. Nothing here keeps changing state, and the views handed out point
 * into constant data.
 */
#include "products/point_timeseries/variables.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"

namespace corvane_products::point_timeseries {
namespace {

using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using corvane_core::VerticalSelector;
using V = PointVariable;

// The names must already be in the form normalize_variable_name produces, since the lookup
// compares them exactly: an entry "T2M" would never match. The list only refers to its array,
// which lives as long as the static table.
struct Row {
  std::string_view key, label, units;
  std::initializer_list<std::string_view> names;
};

// Row k must describe the variable whose enum value is k, because row() indexes by that value and
// resolve_variables casts the index back. A variable added in the middle of the enum needs its row
// at the same place, or every later text shifts by one. Each row also lists its own key, so a key
// resolves back to its variable.
const std::array<Row, kPointVariableCount> kRows = {{
    {"temperature_2m_c",
     "2 m Temperature",
     "degC",
     {"t2m", "t2m_c", "temp_2m", "temp_2m_c", "temperature_2m", "temperature_2m_c"}},
    {"dewpoint_2m_c",
     "2 m Dewpoint",
     "degC",
     {"td2m", "td2m_c", "dewpoint_2m", "2m_dewpoint", "dewpoint_2m_c"}},
    {"wetbulb_2m_c", "2 m Wet Bulb", "degC", {"tw2m", "tw2m_c", "wetbulb_2m", "wet_bulb_2m", "wetbulb_2m_c"}},
    {"relative_humidity_2m_pct",
     "2 m Relative Humidity",
     "%",
     {"rh2m", "rh_2m", "relative_humidity_2m", "relative_humidity_2m_pct"}},
    {"wind_u_10m_ms", "10 m U Wind", "m/s", {"u10", "u10m", "wind_u_10m", "wind_u_10m_ms"}},
    {"wind_v_10m_ms", "10 m V Wind", "m/s", {"v10", "v10m", "wind_v_10m", "wind_v_10m_ms"}},
    {"wind_speed_10m_ms",
     "10 m Wind Speed",
     "m/s",
     {"wspd10m", "wind_speed_10m", "10m_wind_speed", "wind_speed_10m_ms"}},
    {"wind_direction_10m_deg",
     "10 m Wind Direction",
     "degrees",
     {"wdir10m", "wind_direction_10m", "10m_wind_direction", "wind_direction_10m_deg"}},
    {"wind_gust_10m_ms",
     "10 m Wind Gust",
     "m/s",
     {"gust", "wind_gust_10m", "10m_wind_gust", "wind_gust_10m_ms"}},
    {"precip_accum_mm",
     "Accumulated Precipitation",
     "mm",
     {"qpf_accum", "total_qpf", "precip_accum", "precip_accum_mm"}},
    {"precip_hourly_mm",
     "Hourly Precipitation",
     "mm",
     {"qpf_1h", "qpf_hourly", "hourly_qpf", "precip_hourly", "precip_hourly_mm"}},
    {"cloud_low_pct", "Low Cloud Cover", "%", {"lcc", "cloud_low", "low_cloud", "cloud_low_pct"}},
    {"cloud_middle_pct",
     "Middle Cloud Cover",
     "%",
     {"mcc", "cloud_mid", "cloud_middle", "cloud_mid_pct", "cloud_middle_pct"}},
    {"cloud_high_pct", "High Cloud Cover", "%", {"hcc", "cloud_high", "high_cloud", "cloud_high_pct"}},
    {"mslp_hpa", "Mean Sea-Level Pressure", "hPa", {"mslp", "mslp_hpa", "mean_sea_level_pressure"}},
    {"vpd_2m_hpa",
     "2 m Vapor Pressure Deficit",
     "hPa",
     {"vpd", "vpd_2m", "vpd_2m_hpa", "vapor_pressure_deficit_2m"}},
    {"hdw", "Hot-Dry-Windy Index", "unitless", {"hdw", "hot_dry_windy"}},
    {"fire_weather_composite", "Fire Weather Composite", "unitless", {"fwc", "fire_weather_composite"}},
}};

// These pass through the same lookup as caller names, so each must be accepted by some row. Their
// order has no effect: hourly precipitation stands before accumulated here, yet the result follows
// the enum and puts it after.
constexpr std::array<std::string_view, 16> kDefaultNames = {"temperature_2m_c",
                                                            "dewpoint_2m_c",
                                                            "wetbulb_2m_c",
                                                            "relative_humidity_2m_pct",
                                                            "wind_speed_10m_ms",
                                                            "wind_direction_10m_deg",
                                                            "wind_gust_10m_ms",
                                                            "precip_hourly_mm",
                                                            "precip_accum_mm",
                                                            "cloud_low_pct",
                                                            "cloud_middle_pct",
                                                            "cloud_high_pct",
                                                            "mslp_hpa",
                                                            "vpd_2m_hpa",
                                                            "hdw",
                                                            "fire_weather_composite"};

// The array size must match the list. With fewer entries than the size, the rest would silently
// become empty patterns; with more, the code does not compile.
constexpr std::array<std::string_view, 15> kHrrrSurfacePatterns = {
    "PRES:surface",           "APCP:surface",
    "TMP:2 m above ground",   "DPT:2 m above ground",
    "RH:2 m above ground",    "UGRD:10 m above ground",
    "VGRD:10 m above ground", "GUST:surface",
    "GUST:10 m above ground", "MSLMA:mean sea level",
    "PRMSL:mean sea level",   "MSLET:mean sea level",
    "LCDC:low cloud layer",   "MCDC:middle cloud layer",
    "HCDC:high cloud layer"};

const Row& row(V v) {
  return kRows[static_cast<std::size_t>(v)];
}

// True when the two lists share at least one variable; an empty request therefore matches no group
// and selects no field.
bool any_of(std::span<const V> vars, std::initializer_list<V> wanted) {
  return std::any_of(vars.begin(), vars.end(),
                     [&](V v) { return std::find(wanted.begin(), wanted.end(), v) != wanted.end(); });
}

}  // namespace

std::string_view key(PointVariable v) {
  return row(v).key;
}
std::string_view label(PointVariable v) {
  return row(v).label;
}
std::string_view units(PointVariable v) {
  return row(v).units;
}

// Builds the lookup form in one pass. "T2M (°C)" becomes "t2m_c": the space, the bracket and both
// bytes of the degree sign form one run, and the closing bracket adds nothing.
std::string normalize_variable_name(std::string_view name) {
  const std::string_view trimmed = corvane_core::trim_unicode_whitespace(name);
  std::string out;
  bool pending = false;
  for (const char ch : trimmed) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      pending = true;  // one "_" per run, non-ASCII bytes included
      continue;
    }
    // The underscore is written only once another kept character follows, and not at the start, so
    // the result has none at either end.
    if (pending && !out.empty()) out.push_back('_');
    pending = false;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

std::expected<std::vector<PointVariable>, PointTimeseriesError> resolve_variables(
    std::span<const std::string> names) {
  // Declared outside the if because names becomes a span over it and is read until the loop ends.
  std::vector<std::string> defaults;
  if (names.empty()) {
    defaults.assign(kDefaultNames.begin(), kDefaultNames.end());
    names = defaults;
  }
  // The set gives both promises of the result: a variable named twice, as "t2m" and "temp_2m",
  // appears once, and iteration follows the enum.
  std::set<PointVariable> found;
  for (const std::string& name : names) {
    const std::string norm = normalize_variable_name(name);
    bool matched = false;
    for (std::size_t k = 0; k < kRows.size() && !matched; ++k) {
      for (std::string_view accepted : kRows[k].names) {
        if (accepted == norm) {
          found.insert(static_cast<PointVariable>(k));
          matched = true;
          break;
        }
      }
    }
    // A name without letters or digits normalises to an empty string, which no row accepts, so it
    // ends here too.
    if (!matched) return std::unexpected(PointTimeseriesError(UnsupportedVariable{name}));
  }
  return std::vector<PointVariable>(found.begin(), found.end());
}

// Shared fields come first, in the order of the blocks below, and then the fields of single
// variables in the order of vars. For Hdw alone the result is temperature, dewpoint, relative
// humidity, both wind components and surface pressure.
std::vector<FieldSelector> selectors_for_variables(std::span<const PointVariable> vars) {
  const auto agl = VerticalSelector::height_above_ground_meters;
  std::vector<FieldSelector> out;
  const auto add = [&](CanonicalField f, VerticalSelector v) {
    const FieldSelector s{f, v, {}};
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  if (any_of(vars, {V::Temperature2mC, V::Dewpoint2mC, V::Wetbulb2mC, V::RelativeHumidity2mPct, V::Vpd2mHpa,
                    V::Hdw, V::FireWeatherComposite}))
    add(CanonicalField::Temperature, agl(2));
  // Dewpoint and relative humidity are requested together, even when only one of them is wanted.
  if (any_of(vars, {V::Dewpoint2mC, V::Wetbulb2mC, V::RelativeHumidity2mPct, V::Vpd2mHpa, V::Hdw,
                    V::FireWeatherComposite})) {
    add(CanonicalField::Dewpoint, agl(2));
    add(CanonicalField::RelativeHumidity, agl(2));
  }
  if (any_of(vars, {V::WindU10mMs, V::WindV10mMs, V::WindSpeed10mMs, V::WindDirection10mDeg, V::Hdw,
                    V::FireWeatherComposite})) {
    add(CanonicalField::UWind, agl(10));
    add(CanonicalField::VWind, agl(10));
  }
  if (any_of(vars, {V::Wetbulb2mC, V::Vpd2mHpa, V::Hdw, V::FireWeatherComposite}))
    add(CanonicalField::Pressure, VerticalSelector::surface());
  // Both precipitation variables lead to the same total precipitation selector, which add keeps
  // only once.
  for (const V v : vars) {
    switch (v) {
      case V::WindGust10mMs:
        add(CanonicalField::WindGust, agl(10));
        break;
      case V::PrecipAccumMm:
      case V::PrecipHourlyMm:
        add(CanonicalField::TotalPrecipitation, VerticalSelector::surface());
        break;
      case V::CloudLowPct:
        add(CanonicalField::LowCloudCover, VerticalSelector::entire_atmosphere());
        break;
      case V::CloudMiddlePct:
        add(CanonicalField::MiddleCloudCover, VerticalSelector::entire_atmosphere());
        break;
      case V::CloudHighPct:
        add(CanonicalField::HighCloudCover, VerticalSelector::entire_atmosphere());
        break;
      case V::MslpHpa:
        add(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level());
        break;
      default:
        break;
    }
  }
  return out;
}

// With hourly precipitation, hours 0, 3 and 4 give 0, 2, 3 and 4; without it they stay as they
// are.
std::vector<std::uint16_t> fetch_hours_for_variables(std::span<const std::uint16_t> hours,
                                                     std::span<const PointVariable> vars) {
  const bool hourly = std::find(vars.begin(), vars.end(), V::PrecipHourlyMm) != vars.end();
  std::set<std::uint16_t> out;
  for (const std::uint16_t h : hours) {
    out.insert(h);
    // Hour 0 has no hour before it, and subtracting would wrap to 65535.
    if (hourly && h > 0) out.insert(static_cast<std::uint16_t>(h - 1));
  }
  return {out.begin(), out.end()};
}

// Keeps the order and any repeats of vars. The slug is an owned copy, while label and units are
// views of the static table's literals.
std::vector<PointTimeseriesVariableDescriptor> variable_descriptors(std::span<const PointVariable> vars) {
  std::vector<PointTimeseriesVariableDescriptor> out;
  out.reserve(vars.size());
  for (const V v : vars) out.push_back({std::string(key(v)), label(v), units(v)});
  return out;
}

std::span<const std::string_view> hrrr_surface_patterns() {
  return kHrrrSurfacePatterns;
}

}  // namespace corvane_products::point_timeseries
