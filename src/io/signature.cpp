/*
 * Maps a requested field and vertical placement to a test that picks matching GRIB2 messages.
 * try_from() switches on the field, checks the placement, and pairs a table of accepted
 * discipline/category/number triples with units and a level test; a combination without a row
 * becomes an error. matches() then needs a message to carry one of those triples and to pass the
 * level test on its first fixed surface. Two factories build NBM wind selectors directly, without
 * a FieldSelector. The tables are constant and shared between fields.
 */
#include "io/signature.hpp"

#include <array>
#include <cmath>

namespace corvane_io {
namespace {

using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using Placement = corvane_core::VerticalSelector::Kind;
using LK = LevelTest::Kind;

// Applied in the unit of the level being tested: hPa, metres or hybrid level number.
constexpr double kLevelTolerance = 0.25;

// The bound is strict, so a difference of exactly 0.25 fails. A NaN on either side also fails,
// since the comparison is then false.
bool near(double a, double b) {
  return std::fabs(a - b) < kLevelTolerance;
}

// Signature tables; several fields share one.
constexpr std::array<GribSignature, 1> kPressure{{{0, 3, 0}}};
constexpr std::array<GribSignature, 1> kHeight{{{0, 3, 5}}};
constexpr std::array<GribSignature, 1> kTemperature{{{0, 0, 0}}};
constexpr std::array<GribSignature, 1> kRelativeHumidity{{{0, 1, 1}}};
constexpr std::array<GribSignature, 1> kDewpoint{{{0, 0, 6}}};
// The first triple is the same as in kPressure; only the mean-sea-level test keeps surface
// pressure messages from matching here.
constexpr std::array<GribSignature, 4> kMslp{{{0, 3, 0}, {0, 3, 1}, {0, 3, 192}, {0, 3, 198}}};
constexpr std::array<GribSignature, 1> kAbsoluteVorticity{{{0, 2, 10}}};
constexpr std::array<GribSignature, 1> kUWind{{{0, 2, 2}}};
constexpr std::array<GribSignature, 1> kVWind{{{0, 2, 3}}};
constexpr std::array<GribSignature, 1> kWindSpeed{{{0, 2, 1}}};
constexpr std::array<GribSignature, 1> kWindDirection{{{0, 2, 0}}};
constexpr std::array<GribSignature, 1> kWindGust{{{0, 2, 22}}};
constexpr std::array<GribSignature, 1> kTotalCloud{{{0, 6, 1}}};
constexpr std::array<GribSignature, 1> kLowCloud{{{0, 6, 3}}};
constexpr std::array<GribSignature, 1> kMiddleCloud{{{0, 6, 4}}};
constexpr std::array<GribSignature, 1> kHighCloud{{{0, 6, 5}}};
constexpr std::array<GribSignature, 1> kPrecipitableWater{{{0, 1, 3}}};
constexpr std::array<GribSignature, 1> kPrecipitation{{{0, 1, 8}}};
constexpr std::array<GribSignature, 1> kVisibility{{{0, 19, 0}}};
constexpr std::array<GribSignature, 1> kBrightnessTemperature{{{3, 192, 7}}};
constexpr std::array<GribSignature, 2> kReflectivity{{{0, 16, 4}, {0, 16, 195}}};
// Either triple is enough, so messages using the first or the second number are both accepted.
constexpr std::array<GribSignature, 2> kCategoricalRain{{{0, 1, 192}, {0, 1, 33}}};
constexpr std::array<GribSignature, 2> kCategoricalFreezingRain{{{0, 1, 193}, {0, 1, 34}}};
constexpr std::array<GribSignature, 2> kCategoricalIcePellets{{{0, 1, 194}, {0, 1, 35}}};
constexpr std::array<GribSignature, 2> kCategoricalSnow{{{0, 1, 195}, {0, 1, 36}}};
constexpr std::array<GribSignature, 1> kLandSeaMask{{{2, 0, 0}}};
constexpr std::array<GribSignature, 3> kCompositeReflectivity{{{0, 16, 196}, {0, 16, 5}, {0, 1, 209}}};
constexpr std::array<GribSignature, 2> kUpdraftHelicity{{{0, 7, 199}, {0, 7, 15}}};
constexpr std::array<GribSignature, 1> kSmoke{{{0, 20, 0}}};
constexpr std::array<GribSignature, 1> kColumnSmoke{{{0, 20, 1}}};

// For kinds that compare no surface value, the default 0 is never read; code stays 0 because only
// SurfaceType uses it.
constexpr LevelTest test(LK kind, std::uint16_t value = 0) {
  return LevelTest{kind, 0, value};
}
constexpr LevelTest surface_type(std::uint8_t code) {
  return LevelTest{LK::SurfaceType, code, 0};
}

// These are the isobaric levels try_from() accepts; another one, such as 925, ends in
// UnsupportedStructuredSelector even for a field that has isobaric rows.
bool standard_isobaric(std::uint16_t hpa) {
  return hpa == 200 || hpa == 250 || hpa == 300 || hpa == 500 || hpa == 700 || hpa == 850;
}
// Both ends are included: levels 1 and 50 are accepted, 0 and 51 are not.
bool hybrid_in_range(std::uint16_t n) {
  return n >= 1 && n <= 50;
}

}  // namespace

// Checks the surface type code first and, only for kinds that carry a level, the surface value.
// For the other kinds the value is ignored, whatever the message holds.
bool LevelTest::passes(std::uint8_t surface_type, double surface_value) const {
  const double v = static_cast<double>(value);
  switch (kind) {
    case LK::Ground:
      return surface_type == 1;
    case LK::MeanSeaLevel:
      return surface_type == 101;
    case LK::IsobaricHpa:
      // The message gives pressure in Pa while the selector holds hPa: 85000 / 100 = 850 matches
      // level 850, and 84980 still does (849.8, off by 0.2), but 84970 does not (off by 0.3).
      return surface_type == 100 && near(surface_value / 100.0, v);
    case LK::HybridLevel:
      return surface_type == 105 && near(surface_value, v);
    case LK::EntireAtmosphere:
      return surface_type == 10 || surface_type == 200;
    case LK::NominalTop:
      return surface_type == 8;
    case LK::SurfaceType:
      return surface_type == code;
    case LK::HeightAboveGround:
      return (surface_type == 103 || surface_type == 118) && near(surface_value, v);
    case LK::GroundOrHeightAboveGround:
      // Type 1 passes whatever its value; the height is compared only for types 103 and 118.
      return surface_type == 1 || ((surface_type == 103 || surface_type == 118) && near(surface_value, v));
  }
  // Reached only when kind equals none of the cases above; such a test matches nothing.
  return false;
}

// Each case returns a row when the placement fits and otherwise breaks out to the shared error at
// the end, so an unsupported level and an unsupported field are reported alike.
std::expected<StructuredMessageSelector, IoError> StructuredMessageSelector::try_from(
    const FieldSelector& selector) {
  const auto& vertical = selector.vertical;
  const Placement placement = vertical.kind;
  // The meaning of this number depends on the placement (hPa, metres or level number), so it must
  // not be tested without checking the placement too.
  const std::uint16_t value = vertical.value;
  const bool surface = placement == Placement::Surface;
  const bool msl = placement == Placement::MeanSeaLevel;
  const bool atmosphere = placement == Placement::EntireAtmosphere;
  // Unlike isobaric and hybrid below, this flag says nothing about the value, so each case using
  // it checks its own height.
  const bool agl = placement == Placement::HeightAboveGroundMeters;
  const bool isobaric = placement == Placement::IsobaricHpa && standard_isobaric(value);
  const bool hybrid = placement == Placement::HybridLevel && hybrid_in_range(value);
  // The spans refer to the namespace-scope tables, whose static storage keeps them valid for the
  // whole run; a span over a local array would dangle once this function returned.
  const auto row = [](std::span<const GribSignature> sigs, std::string_view units, LevelTest level) {
    return std::expected<StructuredMessageSelector, IoError>(StructuredMessageSelector(sigs, units, level));
  };

  switch (selector.field) {
    case CanonicalField::Pressure:
      if (surface) return row(kPressure, "Pa", test(LK::Ground));
      if (hybrid) return row(kPressure, "Pa", test(LK::HybridLevel, value));
      break;
    case CanonicalField::GeopotentialHeight:
      if (surface) return row(kHeight, "gpm", test(LK::Ground));
      if (isobaric) return row(kHeight, "gpm", test(LK::IsobaricHpa, value));
      break;
    case CanonicalField::Temperature:
      if (agl && value == 2) return row(kTemperature, "K", test(LK::HeightAboveGround, 2));
      if (isobaric) return row(kTemperature, "K", test(LK::IsobaricHpa, value));
      break;
    case CanonicalField::RelativeHumidity:
      if (agl && value == 2) return row(kRelativeHumidity, "%", test(LK::HeightAboveGround, 2));
      if (isobaric) return row(kRelativeHumidity, "%", test(LK::IsobaricHpa, value));
      break;
    case CanonicalField::Dewpoint:
      if (agl && value == 2) return row(kDewpoint, "K", test(LK::HeightAboveGround, 2));
      // Tests the placement directly instead of using isobaric, because dewpoint is limited to 700
      // and 850 hPa; 500 hPa passes for temperature but not here.
      if (placement == Placement::IsobaricHpa && (value == 700 || value == 850))
        return row(kDewpoint, "K", test(LK::IsobaricHpa, value));
      break;
    case CanonicalField::PressureReducedToMeanSeaLevel:
      if (msl) return row(kMslp, "Pa", test(LK::MeanSeaLevel));
      break;
    case CanonicalField::AbsoluteVorticity:
      if (isobaric) return row(kAbsoluteVorticity, "s^-1", test(LK::IsobaricHpa, value));
      break;
    case CanonicalField::UWind:
      if (agl && value == 10) return row(kUWind, "m/s", test(LK::HeightAboveGround, 10));
      if (isobaric) return row(kUWind, "m/s", test(LK::IsobaricHpa, value));
      break;
    case CanonicalField::VWind:
      if (agl && value == 10) return row(kVWind, "m/s", test(LK::HeightAboveGround, 10));
      if (isobaric) return row(kVWind, "m/s", test(LK::IsobaricHpa, value));
      break;
    case CanonicalField::WindSpeed:
      if (agl && value == 10) return row(kWindSpeed, "m/s", test(LK::HeightAboveGround, 10));
      break;
    case CanonicalField::WindGust:
      // The selector must ask for 10 m, yet a message on the ground surface is accepted as well as
      // one at 10 m.
      if (agl && value == 10) return row(kWindGust, "m/s", test(LK::GroundOrHeightAboveGround, 10));
      break;
    case CanonicalField::TotalCloudCover:
      if (atmosphere) return row(kTotalCloud, "%", test(LK::EntireAtmosphere));
      break;
    case CanonicalField::LowCloudCover:
      // The three cloud layers are told apart by parameter number and by an exact surface type
      // code, with no surface value compared.
      if (atmosphere) return row(kLowCloud, "%", surface_type(214));
      break;
    case CanonicalField::MiddleCloudCover:
      if (atmosphere) return row(kMiddleCloud, "%", surface_type(224));
      break;
    case CanonicalField::HighCloudCover:
      if (atmosphere) return row(kHighCloud, "%", surface_type(234));
      break;
    case CanonicalField::PrecipitableWater:
      if (atmosphere) return row(kPrecipitableWater, "kg/m^2", test(LK::EntireAtmosphere));
      break;
    case CanonicalField::TotalPrecipitation:
      if (surface) return row(kPrecipitation, "kg/m^2", test(LK::Ground));
      break;
    case CanonicalField::ProbabilityOfPrecipitation:
      // Shares table and level with TotalPrecipitation and differs only in units, so matches()
      // accepts the same messages for both.
      if (surface) return row(kPrecipitation, "%", test(LK::Ground));
      break;
    case CanonicalField::Visibility:
      if (surface) return row(kVisibility, "m", test(LK::Ground));
      break;
    case CanonicalField::SimulatedInfraredBrightnessTemperature:
      if (placement == Placement::NominalTop) return row(kBrightnessTemperature, "K", test(LK::NominalTop));
      break;
    case CanonicalField::RadarReflectivity:
      if (agl && value == 1000) return row(kReflectivity, "dBZ", test(LK::HeightAboveGround, 1000));
      break;
    case CanonicalField::CategoricalRain:
      if (surface) return row(kCategoricalRain, "0/1", test(LK::Ground));
      break;
    case CanonicalField::CategoricalFreezingRain:
      if (surface) return row(kCategoricalFreezingRain, "0/1", test(LK::Ground));
      break;
    case CanonicalField::CategoricalIcePellets:
      if (surface) return row(kCategoricalIcePellets, "0/1", test(LK::Ground));
      break;
    case CanonicalField::CategoricalSnow:
      if (surface) return row(kCategoricalSnow, "0/1", test(LK::Ground));
      break;
    case CanonicalField::LandSeaMask:
      if (surface) return row(kLandSeaMask, "fraction", test(LK::Ground));
      break;
    case CanonicalField::CompositeReflectivity:
      if (atmosphere) return row(kCompositeReflectivity, "dBZ", test(LK::EntireAtmosphere));
      break;
    // The 2000 m base is checked on the selector only; the level test sees just the 5000 m value.
    case CanonicalField::UpdraftHelicity:
      // Producers write the layer's 5000 m top as the first fixed surface.
      if (placement == Placement::HeightAboveGroundLayerMeters && vertical.value == 2000 &&
          vertical.top == 5000)
        return row(kUpdraftHelicity, "m^2/s^2", test(LK::HeightAboveGround, 5000));
      break;
    case CanonicalField::SmokeMassDensity:
      if (agl && value == 8) return row(kSmoke, "kg/m^3", test(LK::HeightAboveGround, 8));
      if (hybrid) return row(kSmoke, "kg/m^3", test(LK::HybridLevel, value));
      break;
    case CanonicalField::ColumnIntegratedSmoke:
      if (atmosphere) return row(kColumnSmoke, "kg/m^2", test(LK::EntireAtmosphere));
      break;
    // These fields have no row at any level, so they always give the error below.
    case CanonicalField::RelativeVorticity:
    case CanonicalField::LightningFlashDensity:
      break;
  }
  // The error carries the whole selector, which lets its text name both the field and the level
  // that had no row.
  return std::unexpected(IoError(IoError::UnsupportedStructuredSelector{selector}));
}

// Same signature, units and level as the WindSpeed row at 10 m, but without a FieldSelector and so
// with no failure path.
StructuredMessageSelector StructuredMessageSelector::nbm_wind_speed_10m() {
  return StructuredMessageSelector(kWindSpeed, "m/s", test(LK::HeightAboveGround, 10));
}

// The switch in try_from() has no wind direction case, so this factory is the only place here that
// uses kWindDirection.
StructuredMessageSelector StructuredMessageSelector::nbm_wind_direction_10m() {
  return StructuredMessageSelector(kWindDirection, "deg", test(LK::HeightAboveGround, 10));
}

// Both the triple and the level must fit. A temperature selector at 850 hPa takes {0, 0, 0} on
// surface type 100 with value 85000, but rejects the same triple at 50000. Only the first fixed
// surface is consulted.
bool StructuredMessageSelector::matches(const fieldcodec::grib2::Grib2Message& message) const {
  const GribSignature own{message.discipline, message.product.parameter_category,
                          message.product.parameter_number};
  // One equal triple is enough, so the order within a table does not affect the result, and an
  // empty table would match nothing.
  bool found = false;
  for (const GribSignature& s : signatures_) {
    if (s == own) {
      found = true;
      break;
    }
  }
  return found && level_.passes(message.product.first_surface_type, message.product.first_surface_value);
}

}  // namespace corvane_io
