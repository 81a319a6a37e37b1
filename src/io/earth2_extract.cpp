/*
 * Turns each field selector into a rule naming source variables, a computation and a unit, then
 * reads those variables, computes in double precision and returns float fields on the archive's
 * lat/lon grid. The entry point for bytes or a path only decides how the archive is opened;
 * extract_fields_partial_from_data_file does the work for both routes. A selector without a rule,
 * or whose source variable is absent, goes to the missing list and the loop goes on. A failed
 * read, or a grid or field that is refused, ends the whole call with an error.
 */
#include "io/earth2_extract.hpp"

#include <cmath>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "io/earth2_decode.hpp"
#include "io/earth2_reads.hpp"

namespace corvane_io::earth2_archive {

namespace {

using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using VKind = corvane_core::VerticalSelector::Kind;

enum class Compute : std::uint8_t {
  Stored,
  Percent,
  Gpm,
  Precipitation,  // tp06 as stored, else tp in metres
  RelativeHumidity2m,
  RelativeHumidityIsobaric,
  DewpointIsobaric,
};

struct Rule {
  // Order matters: element 0 is the main input and element 1 the moisture input, so temperature
  // comes before d2m or the q variable.
  std::vector<std::string> variables;  // all must exist (for precipitation: tp06, else tp)
  Compute compute = Compute::Stored;
  // Views a string literal from rule_for, so it stays valid after the rule is gone.
  std::string_view units;
};

// Field and vertical selector must both match; a listed field at an unlisted level breaks out of
// the switch to nullopt. Isobaric rules take any level and build the variable name from it, so
// Temperature at 850 asks for t850, and the caller then checks that the file has it.
std::optional<Rule> rule_for(const FieldSelector& selector) {
  const auto& v = selector.vertical;
  // With the default of 0, Surface, MeanSeaLevel and EntireAtmosphere match only if the selector's
  // value is 0 too.
  const auto at = [&](VKind kind, std::uint16_t value = 0) { return v.kind == kind && v.value == value; };
  switch (selector.field) {
    case CanonicalField::Pressure:
      if (at(VKind::Surface)) return Rule{{"sp"}, Compute::Stored, "Pa"};
      break;
    case CanonicalField::PressureReducedToMeanSeaLevel:
      if (at(VKind::MeanSeaLevel)) return Rule{{"msl"}, Compute::Stored, "Pa"};
      break;
    case CanonicalField::Temperature:
      if (at(VKind::HeightAboveGroundMeters, 2)) return Rule{{"t2m"}, Compute::Stored, "K"};
      if (v.kind == VKind::IsobaricHpa) return Rule{{fmt::format("t{}", v.value)}, Compute::Stored, "K"};
      break;
    case CanonicalField::Dewpoint:
      if (at(VKind::HeightAboveGroundMeters, 2)) return Rule{{"d2m"}, Compute::Stored, "K"};
      if (v.kind == VKind::IsobaricHpa)
        return Rule{{fmt::format("q{}", v.value)}, Compute::DewpointIsobaric, "K"};
      break;
    case CanonicalField::RelativeHumidity:
      if (at(VKind::HeightAboveGroundMeters, 2))
        return Rule{{"t2m", "d2m"}, Compute::RelativeHumidity2m, "%"};
      if (v.kind == VKind::IsobaricHpa) {
        return Rule{{fmt::format("t{}", v.value), fmt::format("q{}", v.value)},
                    Compute::RelativeHumidityIsobaric,
                    "%"};
      }
      break;
    case CanonicalField::UWind:
      if (at(VKind::HeightAboveGroundMeters, 10)) return Rule{{"u10m"}, Compute::Stored, "m/s"};
      if (v.kind == VKind::IsobaricHpa) return Rule{{fmt::format("u{}", v.value)}, Compute::Stored, "m/s"};
      break;
    case CanonicalField::VWind:
      if (at(VKind::HeightAboveGroundMeters, 10)) return Rule{{"v10m"}, Compute::Stored, "m/s"};
      if (v.kind == VKind::IsobaricHpa) return Rule{{fmt::format("v{}", v.value)}, Compute::Stored, "m/s"};
      break;
    case CanonicalField::TotalCloudCover:
      if (at(VKind::EntireAtmosphere)) return Rule{{"tcc"}, Compute::Percent, "%"};
      break;
    case CanonicalField::LowCloudCover:
      if (at(VKind::EntireAtmosphere)) return Rule{{"lcc"}, Compute::Percent, "%"};
      break;
    case CanonicalField::MiddleCloudCover:
      if (at(VKind::EntireAtmosphere)) return Rule{{"mcc"}, Compute::Percent, "%"};
      break;
    case CanonicalField::HighCloudCover:
      if (at(VKind::EntireAtmosphere)) return Rule{{"hcc"}, Compute::Percent, "%"};
      break;
    case CanonicalField::PrecipitableWater:
      if (at(VKind::EntireAtmosphere)) return Rule{{"tcw"}, Compute::Stored, "kg/m^2"};
      break;
    case CanonicalField::TotalPrecipitation:
      // Only the first choice: the file is not known here, so the caller swaps in tp when tp06 is
      // absent.
      if (at(VKind::Surface)) return Rule{{"tp06"}, Compute::Precipitation, "kg/m^2"};
      break;
    case CanonicalField::GeopotentialHeight:
      if (v.kind == VKind::IsobaricHpa) return Rule{{fmt::format("z{}", v.value)}, Compute::Gpm, "gpm"};
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Takes degrees Celsius and returns pascals, so callers holding kelvin subtract 273.15 first. 0
// gives 611.2 and 20 gives about 2337.
double saturation_vapour_pressure_pa(double t_c) {
  return 611.2 * std::exp(17.67 * t_c / (t_c + 243.5));
}

IoError core_error(corvane_core::CorvaneError error) {
  return IoError(IoError::Core{std::move(error)});
}

}  // namespace

// Divides the vapour pressure at the dewpoint by the one at the temperature: 293.15 K with a
// dewpoint of 283.15 K gives about 1227 / 2337, or 52.5 %.
std::vector<double> relative_humidity_from_dewpoint(const std::vector<double>& t_k,
                                                    const std::vector<double>& td_k) {
  const std::size_t n = std::min(t_k.size(), td_k.size());
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double d = saturation_vapour_pressure_pa(t_k[i] - 273.15);
    // In extreme cold the saturation pressure nears zero; the floor of 1 Pa keeps the quotient
    // from blowing up.
    if (!(d > 1)) d = 1;
    const double rh = 100.0 * saturation_vapour_pressure_pa(td_k[i] - 273.15) / d;
    out[i] = rh > 100 ? 100.0 : rh;
  }
  return out;
}

// Derives the vapour pressure from humidity and level, then solves the saturation formula for
// temperature. For q = 0.01 at 850 hPa, e is about 13.58 hPa, x about 0.799 and the result about
// 284.7 K.
double dewpoint_from_specific_humidity(double q, double level_hpa) {
  if (q < 0) q = 0;
  if (q > 0.1) q = 0.1;
  // The level goes to pascals and the result back to hPa, the unit of the 6.112 in the next line.
  const double e = (level_hpa * 100.0) * q / (0.378 * q + 0.622) / 100.0;
  // The floor of 0.001 hPa keeps the logarithm finite for dry air: q = 0 gives about 192.7 K
  // rather than minus infinity.
  const double x = std::log((e > 0.001 ? e : 0.001) / 6.112);
  return 243.5 * x / (17.67 - x) + 273.15;
}

// Two layers of result: an empty optional is a normal outcome for an absent variable, while the
// error side is kept for a variable that exists but could not be read.
std::expected<std::optional<std::vector<double>>, IoError> read_optional_transformed(
    const Earth2DataFile& file, const Earth2Grid& grid, std::string_view name, ValueTransform transform,
    const Earth2EnsembleSelector& ensemble) {
  if (!file.has_variable(name)) return std::nullopt;
  auto values = read_2d_selected(file, grid, name, ensemble);
  if (!values) return std::unexpected(std::move(values.error()));
  const double factor = transform == ValueTransform::Percent             ? 100.0
                        : transform == ValueTransform::GeopotentialToGpm ? kInverseGravity
                        : transform == ValueTransform::MetresToKgM2      ? 1000.0
                                                                         : 1.0;
  if (transform != ValueTransform::None) {
    for (double& v : *values) v *= factor;
  }
  return std::move(*values);
}

std::expected<PartialExtraction, IoError> extract_fields_partial_from_data_file(
    const Earth2DataFile& file, std::span<const FieldSelector> selectors,
    const Earth2EnsembleSelector& ensemble) {
  auto grid = Earth2Grid::from_data_file(file);
  if (!grid) return std::unexpected(std::move(grid.error()));
  // Coordinates are narrowed to float for the core grid; the double-precision grid is still needed
  // below for reading.
  std::vector<float> lat(grid->lat.begin(), grid->lat.end());
  std::vector<float> lon(grid->lon.begin(), grid->lon.end());
  auto latlon = corvane_core::LatLonGrid::create(grid->nx, grid->ny, std::move(lat), std::move(lon));
  if (!latlon) return std::unexpected(core_error(std::move(latlon.error())));

  PartialExtraction result;
  for (const auto& selector : selectors) {
    auto rule = rule_for(selector);
    // Must run before the presence check, which then tests tp instead of tp06.
    if (rule && rule->compute == Compute::Precipitation && !file.has_variable("tp06")) {
      rule->variables = {"tp"};
    }
    bool present = rule.has_value();
    for (std::size_t k = 0; present && k < rule->variables.size(); ++k)
      present = file.has_variable(rule->variables[k]);
    if (!present) {
      result.missing.push_back(selector);
      continue;
    }
    std::vector<std::vector<double>> inputs;
    for (const auto& name : rule->variables) {
      auto values = read_2d_selected(file, *grid, name, ensemble);
      // The variable is known to exist here, so a failure is a real read error and discards the
      // fields already gathered.
      if (!values) return std::unexpected(std::move(values.error()));
      inputs.push_back(std::move(*values));
    }
    // Only element 0 is moved out; the humidity cases still read inputs[1].
    std::vector<double> values = std::move(inputs[0]);
    const double level = static_cast<double>(selector.vertical.value);
    switch (rule->compute) {
      case Compute::Stored:
        break;
      case Compute::Percent:
        for (double& v : values) v *= 100.0;
        break;
      case Compute::Gpm:
        for (double& v : values) v *= kInverseGravity;
        break;
      case Compute::Precipitation:
        // The name tells which unit was read: tp is in metres, so 0.0025 becomes 2.5 kg/m^2, while
        // tp06 passes unchanged.
        if (rule->variables[0] == "tp") {
          for (double& v : values) v *= 1000.0;
        }
        break;
      case Compute::RelativeHumidity2m:
        values = relative_humidity_from_dewpoint(values, inputs[1]);
        break;
      case Compute::RelativeHumidityIsobaric: {
        // Specific humidity is first turned into a dewpoint at this level, so both humidity cases
        // share one formula and its cap of 100.
        std::vector<double> td(inputs[1].size());
        for (std::size_t i = 0; i < td.size(); ++i)
          td[i] = dewpoint_from_specific_humidity(inputs[1][i], level);
        values = relative_humidity_from_dewpoint(values, td);
        break;
      }
      case Compute::DewpointIsobaric:
        for (double& v : values) v = dewpoint_from_specific_humidity(v, level);
        break;
    }
    std::vector<float> narrowed(values.begin(), values.end());
    auto field = corvane_core::SelectedField2D::create(selector, rule->units, *latlon, std::move(narrowed));
    if (!field) return std::unexpected(core_error(std::move(field.error())));
    result.fields.push_back(std::move(*field));
  }
  return result;
}

std::expected<PartialExtraction, IoError> extract_fields_partial_from_bytes_with_selector(
    std::span<const std::uint8_t> bytes, const std::optional<std::filesystem::path>& path,
    std::span<const FieldSelector> selectors, const Earth2EnsembleSelector& ensemble) {
  std::error_code ec;
  // The error_code overload keeps a failing file check from throwing. If the HDF5 open fails, its
  // error is dropped and open_file tries the same path, which lets files in other formats through.
  if (path && std::filesystem::is_regular_file(*path, ec)) {
    if (auto hdf5 = open_hdf5_mmap(*path))
      return extract_fields_partial_from_data_file(*hdf5, selectors, ensemble);
  }
  auto array = open_file(bytes, path);
  if (!array) return std::unexpected(std::move(array.error()));
  return extract_fields_partial_from_data_file(*array, selectors, ensemble);
}

}  // namespace corvane_io::earth2_archive
