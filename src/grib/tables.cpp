/*
 * Turns numeric GRIB2 codes into English names by looking them up in two constant tables built at
 * compile time. A parameter's three octets are packed into one integer, and that same packing
 * orders the table, drives the binary search and confirms the hit, so the three cannot drift
 * apart. Compile-time checks stop the build if the parameter rows are out of order or if either
 * table changes size unnoticed. Surface types are found by a plain scan that does not depend on
 * order. Lookups allocate nothing and change no state, and a code without a row yields a fixed
 * fallback text instead of an error.
 */
#include "grib/tables.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace fieldcodec::grib2::tables {

namespace {

struct ParameterEntry {
  std::uint8_t discipline, category, number;
  // Views a string literal, so a name handed out by a lookup stays valid for the whole run of the
  // program and the caller has nothing to free.
  std::string_view name;
};

// Sorted by (discipline, category, number).
constexpr ParameterEntry kParameters[] = {
    {0, 0, 0, "Temperature"},
    {0, 0, 1, "Virtual Temperature"},
    {0, 0, 2, "Potential Temperature"},
    {0, 0, 3, "Pseudo-Adiabatic Potential Temperature"},
    {0, 0, 4, "Maximum Temperature"},
    {0, 0, 5, "Minimum Temperature"},
    {0, 0, 6, "Dewpoint Temperature"},
    {0, 0, 7, "Dewpoint Depression"},
    {0, 0, 8, "Lapse Rate"},
    {0, 0, 9, "Temperature Anomaly"},
    {0, 0, 10, "Latent Heat Net Flux"},
    {0, 0, 11, "Sensible Heat Net Flux"},
    {0, 0, 12, "Heat Index"},
    {0, 0, 13, "Wind Chill Factor"},
    {0, 0, 14, "Minimum Dewpoint Depression"},
    {0, 0, 15, "Virtual Potential Temperature"},
    {0, 0, 16, "Snow Phase Change Heat Flux"},
    {0, 0, 17, "Skin Temperature"},
    {0, 0, 18, "Snow Temperature (top of snow)"},
    {0, 0, 19, "Turbulent Transfer Coefficient for Heat"},
    {0, 0, 20, "Turbulent Diffusion Coefficient for Heat"},
    {0, 0, 21, "Apparent Temperature"},
    {0, 0, 22, "Temperature Tendency due to Short-Wave Radiation"},
    {0, 0, 23, "Temperature Tendency due to Long-Wave Radiation"},
    {0, 0, 24, "Temperature Tendency due to Short-Wave Radiation, Clear Sky"},
    {0, 0, 25, "Temperature Tendency due to Long-Wave Radiation, Clear Sky"},
    {0, 0, 26, "Temperature Tendency due to Parameterizations"},
    {0, 0, 27, "Wet Bulb Temperature"},
    {0, 0, 28, "Unbalanced Component of Temperature"},
    {0, 0, 29, "Temperature Advection"},
    {0, 0, 30, "Latent Heat Net Flux Due to Evaporation"},
    {0, 0, 31, "Latent Heat Net Flux Due to Sublimation"},
    {0, 0, 32, "Wet-Bulb Potential Temperature"},
    {0, 0, 192, "Snow Phase Change Heat Flux"},
    {0, 0, 193, "Temperature Tendency by All Radiation"},
    {0, 0, 194, "Relative Error Variance"},
    {0, 0, 195, "Large Scale Condensate Heating Rate"},
    {0, 0, 196, "Deep Convective Heating Rate"},
    {0, 0, 197, "Total Downward Heat Flux at Surface"},
    {0, 0, 198, "Temperature Tendency by All Physics"},
    {0, 0, 199, "Temperature Tendency by Non-radiation Physics"},
    {0, 0, 200, "Standard Dev. of IR Temp. over 1x1 deg. area"},
    {0, 0, 201, "Shallow Convective Heating Rate"},
    {0, 0, 202, "Vertical Diffusion Heating rate"},
    {0, 0, 203, "Potential Temperature at Top of Viscous Sublayer"},
    {0, 0, 204, "Tropical Cyclone Heat Potential"},
    {0, 1, 0, "Specific Humidity"},
    {0, 1, 1, "Relative Humidity"},
    {0, 1, 2, "Humidity Mixing Ratio"},
    {0, 1, 3, "Precipitable Water"},
    {0, 1, 4, "Vapor Pressure"},
    {0, 1, 5, "Saturation Deficit"},
    {0, 1, 6, "Evaporation"},
    {0, 1, 7, "Precipitation Rate"},
    {0, 1, 8, "Total Precipitation"},
    {0, 1, 9, "Large-Scale Precipitation (non-convective)"},
    {0, 1, 10, "Convective Precipitation"},
    {0, 1, 11, "Snow Depth"},
    {0, 1, 12, "Snowfall Rate Water Equivalent"},
    {0, 1, 13, "Water Equivalent of Accumulated Snow Depth"},
    {0, 1, 192, "Categorical Rain (yes=1; no=0)"},
    {0, 2, 0, "Wind Direction (from which blowing)"},
    {0, 2, 1, "Wind Speed"},
    {0, 2, 2, "U-Component of Wind"},
    {0, 2, 3, "V-Component of Wind"},
    {0, 2, 8, "Vertical Velocity (Pressure)"},
    {0, 2, 10, "Absolute Vorticity"},
    {0, 2, 12, "Relative Vorticity"},
    {0, 2, 22, "Wind Speed (Gust)"},
    {0, 3, 0, "Pressure"},
    {0, 3, 1, "Pressure Reduced to MSL"},
    {0, 3, 5, "Geopotential Height"},
    {0, 3, 18, "Planetary Boundary Layer Height"},
    {0, 6, 1, "Total Cloud Cover"},
    {0, 6, 3, "Low Cloud Cover"},
    {0, 6, 4, "Medium Cloud Cover"},
    {0, 6, 5, "High Cloud Cover"},
    {0, 7, 6, "Convective Available Potential Energy"},
    {0, 7, 7, "Convective Inhibition"},
    {0, 7, 8, "Storm Relative Helicity"},
    {0, 17, 0, "Lightning Strike Density"},
    {0, 17, 192, "Lightning"},
    {0, 19, 0, "Visibility"},
    {2, 0, 0, "Land Cover (0=sea, 1=land)"},
    {2, 0, 2, "Soil Temperature"},
    {3, 192, 7, "Simulated Brightness Temperature for GOES 11, Channel 3"},
    {10, 0, 3, "Significant Height of Combined Wind Waves and Swell"},
};
// The array takes its size from its rows, so this count must be changed together with them; a row
// lost or added by accident stops the build.
static_assert(std::size(kParameters) == 87);

struct LevelEntry {
  std::uint8_t code;
  std::string_view name;
};

// Rows are in ascending code order for the reader only: nothing checks it, and the lookup would
// work in any order. If a code appeared twice, the first row would win.
constexpr LevelEntry kLevels[] = {
    {1, "Ground or Water Surface"},
    {2, "Cloud Base Level"},
    {3, "Cloud Top Level"},
    {4, "Level of 0\u00b0C Isotherm"},
    {5, "Level of Adiabatic Condensation Lifted from Surface"},
    {6, "Maximum Wind Level"},
    {7, "Tropopause"},
    {8, "Nominal Top of Atmosphere"},
    {9, "Sea Bottom"},
    {10, "Entire Atmosphere"},
    {11, "Cumulonimbus Base"},
    {12, "Cumulonimbus Top"},
    {100, "Isobaric Surface"},
    {101, "Mean Sea Level"},
    {102, "Specific Altitude Above Mean Sea Level"},
    {103, "Specified Height Level Above Ground"},
    {104, "Sigma Level"},
    {105, "Hybrid Level"},
    {106, "Depth Below Land Surface"},
    {107, "Isentropic (Theta) Level"},
    {108, "Level at Specified Pressure Difference from Ground to Level"},
    {109, "Potential Vorticity Surface"},
    {111, "Eta Level"},
    {117, "Mixed Layer Depth (m)"},
    {160, "Depth Below Sea Level"},
    {200, "Entire Atmosphere (as single layer)"},
    {201, "Entire Ocean (as single layer)"},
    {204, "Highest Tropospheric Freezing Level"},
    {215, "Cloud Ceiling"},
    {220, "Planetary Boundary Layer"},
    {242, "Convective Cloud Bottom Level"},
    {243, "Convective Cloud Top Level"},
};
static_assert(std::size(kLevels) == 32);

// Packs the triple into 24 bits with the discipline highest, so comparing two keys as integers
// compares discipline, then category, then number. Each part is one octet and cannot spill into
// its neighbour: {0, 1, 8} gives 1 * 256 + 8 = 264, and {3, 192, 7} gives 196608 + 49152 + 7 =
// 245767.
constexpr auto key(const ParameterEntry& e) {
  return (static_cast<std::uint32_t>(e.discipline) << 16) | (static_cast<std::uint32_t>(e.category) << 8) |
         e.number;
}

// Compares each row with the one before it, which is enough to prove the whole table ordered.
// Equal keys fail as well, so a triple can have only one name.
constexpr bool parameters_sorted() {
  for (std::size_t k = 1; k < std::size(kParameters); ++k)
    if (key(kParameters[k - 1]) >= key(kParameters[k])) return false;
  return true;
}
// The binary search in parameter_name relies on this: with a row out of place it could miss
// entries that are present. A new row therefore has to go in at its sorted position.
static_assert(parameters_sorted());

}  // namespace

std::string_view parameter_name(std::uint8_t discipline, std::uint8_t category, std::uint8_t number) {
  // The name is left empty because key() reads only the three codes.
  const std::uint32_t k = key(ParameterEntry{discipline, category, number, {}});
  // Finds the first row whose key is not below k, which is either the wanted row or the place
  // where it would stand.
  const auto it = std::lower_bound(std::begin(kParameters), std::end(kParameters), k,
                                   [](const ParameterEntry& e, std::uint32_t v) { return key(e) < v; });
  // The end test must come first, since a key above the last row leaves nothing to dereference.
  // The equality test rejects a near miss: {0, 1, 14} has key 270 and lands on {0, 1, 192} with
  // key 448, so it falls through to the fallback.
  if (it != std::end(kParameters) && key(*it) == k) return it->name;
  return "Unknown";
}

std::string_view level_name(std::uint8_t surface_type) {
  // With so few rows a linear scan is enough. Gaps in the codes need no special care: 110 matches
  // no row and reaches the fallback below.
  for (const auto& e : kLevels)
    if (e.code == surface_type) return e.name;
  return "Unknown Level Type";
}

}  // namespace fieldcodec::grib2::tables
