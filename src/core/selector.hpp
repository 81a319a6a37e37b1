// Field selectors (which two-dimensional field, independent of file format) and the identity of
// one decoded bundle of fields. Plain values: copyable, comparable, hashable, with fixed text
// forms. Display forms are available through {fmt} (`fmt::format("{}", selector)`) and
// `to_string`; width and alignment options of a format are ignored.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/ids.hpp"

namespace corvane_core {

// ---------------------------------------------------------------------------------------------
// CanonicalField: 32 physical quantities; the underlying value is the variant position (stored by
// binary cache records).

enum class CanonicalField : std::uint8_t {
  Pressure,
  GeopotentialHeight,
  Temperature,
  RelativeHumidity,
  Dewpoint,
  PressureReducedToMeanSeaLevel,
  AbsoluteVorticity,
  RelativeVorticity,
  UWind,
  VWind,
  WindSpeed,
  WindGust,
  TotalCloudCover,
  LowCloudCover,
  MiddleCloudCover,
  HighCloudCover,
  PrecipitableWater,
  TotalPrecipitation,
  ProbabilityOfPrecipitation,
  Visibility,
  SimulatedInfraredBrightnessTemperature,
  RadarReflectivity,
  LightningFlashDensity,
  CategoricalRain,
  CategoricalFreezingRain,
  CategoricalIcePellets,
  CategoricalSnow,
  LandSeaMask,
  CompositeReflectivity,
  UpdraftHelicity,
  SmokeMassDensity,
  ColumnIntegratedSmoke,
};
inline constexpr std::size_t kCanonicalFieldCount = 32;

const std::array<CanonicalField, kCanonicalFieldCount>& all_canonical_fields();
std::string_view slug(CanonicalField field);          // "geopotential_height"
std::string_view variant_name(CanonicalField field);  // "GeopotentialHeight"

// ---------------------------------------------------------------------------------------------
// VerticalSelector: vertical placement of a field. Build it with the named factories so unused
// payload members stay zero (equality and hashing compare all members).

struct VerticalSelector {
  enum class Kind : std::uint8_t {
    Surface,
    MeanSeaLevel,
    HeightAboveGroundMeters,       // value = metres
    HeightAboveGroundLayerMeters,  // value = bottom_m, top = top_m
    HybridLevel,                   // value = level number
    IsobaricHpa,                   // value = hPa
    EntireAtmosphere,
    NominalTop,
  };

  Kind kind = Kind::Surface;
  std::uint16_t value = 0;
  std::uint16_t top = 0;

  static constexpr VerticalSelector surface() { return {Kind::Surface, 0, 0}; }
  static constexpr VerticalSelector mean_sea_level() { return {Kind::MeanSeaLevel, 0, 0}; }
  static constexpr VerticalSelector height_above_ground_meters(std::uint16_t m) {
    return {Kind::HeightAboveGroundMeters, m, 0};
  }
  static constexpr VerticalSelector height_above_ground_layer_meters(std::uint16_t bottom_m,
                                                                     std::uint16_t top_m) {
    return {Kind::HeightAboveGroundLayerMeters, bottom_m, top_m};
  }
  static constexpr VerticalSelector hybrid_level(std::uint16_t level) {
    return {Kind::HybridLevel, level, 0};
  }
  static constexpr VerticalSelector isobaric_hpa(std::uint16_t hpa) { return {Kind::IsobaricHpa, hpa, 0}; }
  static constexpr VerticalSelector entire_atmosphere() { return {Kind::EntireAtmosphere, 0, 0}; }
  static constexpr VerticalSelector nominal_top() { return {Kind::NominalTop, 0, 0}; }

  std::uint16_t bottom_m() const { return value; }
  std::uint16_t top_m() const { return top; }

  std::string as_slug() const;  // "2m_agl", "0m_to_1000m_agl", "500hpa", "hybrid_level_0"
  std::string display() const;  // as the slug, except the layer: "0-1000m_agl"
  std::string debug()
      const;  // "HeightAboveGroundMeters(2)", "HeightAboveGroundLayerMeters { bottom_m: 0, top_m: 1000 }"
  std::string_view variant_name() const;

  friend bool operator==(const VerticalSelector&, const VerticalSelector&) = default;
  friend auto operator<=>(const VerticalSelector&, const VerticalSelector&) = default;
};

// ---------------------------------------------------------------------------------------------
// ProbabilitySelection and FieldProduct

struct ProbabilitySelection {
  std::optional<std::uint8_t> probability_type;   // probability type code pinned by the selection
  std::optional<std::int64_t> lower_limit_milli;  // thousandths of the quantity's unit
  std::optional<std::int64_t> upper_limit_milli;

  // "ProbabilitySelection { probability_type: Some(1), lower_limit_milli: None, upper_limit_milli: Some(1000)
  // }"
  std::string debug() const;

  friend bool operator==(const ProbabilitySelection&, const ProbabilitySelection&) = default;
  friend auto operator<=>(const ProbabilitySelection&, const ProbabilitySelection&) = default;
};

struct FieldProduct {
  enum class Kind : std::uint8_t {
    Default,
    EnsembleMean,
    EnsembleStandardDeviation,
    EnsembleSpread,
    EnsembleMinimum,
    EnsembleMaximum,
    Percentile,   // percentile
    Probability,  // probability
  };

  Kind kind = Kind::Default;
  std::uint8_t percentile = 0;       // Percentile only
  ProbabilitySelection probability;  // Probability only

  static constexpr FieldProduct default_product() { return {}; }
  static FieldProduct of(Kind kind) { return FieldProduct{kind, 0, {}}; }
  static FieldProduct percentile_of(std::uint8_t p) { return FieldProduct{Kind::Percentile, p, {}}; }
  static FieldProduct probability_of(ProbabilitySelection s) { return FieldProduct{Kind::Probability, 0, s}; }

  // "default", "ensemble_mean", "ensemble_stddev", "ensemble_spread", "ensemble_min",
  // "ensemble_max", "p90", and the probability forms "prob_gt_254m", "prob_type1_0m_to_1000m",
  // "prob_lt_-5m", "prob_any", "prob_type3_any".
  std::string as_slug() const;
  std::string debug() const;  // "Default", "Percentile(90)", "Probability(ProbabilitySelection { ... })"
  std::string_view variant_name() const;

  friend bool operator==(const FieldProduct&, const FieldProduct&) = default;
  friend auto operator<=>(const FieldProduct&, const FieldProduct&) = default;
};

// ---------------------------------------------------------------------------------------------
// FieldSelector

struct FieldSelector {
  CanonicalField field = CanonicalField::Pressure;
  VerticalSelector vertical;
  FieldProduct product;

  // Stable key for cache file names, report keys and lookups: "{field}_{vertical slug}" plus
  // "_{product slug}" unless the product is Default ("temperature_2m_agl",
  // "temperature_2m_agl_ensemble_mean").
  std::string key() const;
  // "{field}@{vertical display}" plus ":{product slug}" unless Default
  // ("updraft_helicity@0-1000m_agl", "temperature@2m_agl:ensemble_mean").
  std::string display() const;
  // "FieldSelector { field: Temperature, vertical: HeightAboveGroundMeters(2), product: Default }"
  std::string debug() const;

  friend bool operator==(const FieldSelector&, const FieldSelector&) = default;
  friend auto operator<=>(const FieldSelector&, const FieldSelector&) = default;
};

// Structural hash over field, vertical and product (all payloads and options included).
std::size_t hash_value(const FieldSelector& selector);

// ---------------------------------------------------------------------------------------------
// Bundle identities

enum class CanonicalBundleDescriptor : std::uint8_t {
  SurfaceAnalysis,
  PressureAnalysis,
  NativeAnalysis,
};
inline constexpr std::size_t kCanonicalBundleDescriptorCount = 3;

std::string_view slug(CanonicalBundleDescriptor descriptor);          // "surface_analysis"
std::string_view variant_name(CanonicalBundleDescriptor descriptor);  // "SurfaceAnalysis"

struct CanonicalBundleId {
  ModelId model = ModelId::Hrrr;
  CycleSpec cycle;
  std::uint16_t forecast_hour = 0;
  SourceId source = SourceId::Aws;
  CanonicalBundleDescriptor descriptor = CanonicalBundleDescriptor::SurfaceAnalysis;
  std::string product;  // file family

  // "surface_analysis@hrrr:2024010112z+f006:sfc" (the source is not part of the text).
  std::string display() const;

  friend bool operator==(const CanonicalBundleId&, const CanonicalBundleId&) = default;
  // Field by field in declaration order: model position, cycle (date bytes, hour), forecast
  // hour, source position, descriptor position, product bytes.
  friend std::strong_ordering operator<=>(const CanonicalBundleId& a, const CanonicalBundleId& b);
};

std::string to_string(CanonicalField field);
std::string to_string(const VerticalSelector& vertical);
std::string to_string(const FieldSelector& selector);
std::string to_string(CanonicalBundleDescriptor descriptor);
std::string to_string(const CanonicalBundleId& id);

}  // namespace corvane_core

template <>
struct std::hash<corvane_core::FieldSelector> {
  std::size_t operator()(const corvane_core::FieldSelector& s) const noexcept {
    return corvane_core::hash_value(s);
  }
};

namespace corvane_core::detail {
// Formatter base that accepts and ignores any format options (fixed-name display forms).
struct IgnoreSpecFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
};
}  // namespace corvane_core::detail

#define CORVANE_CORE_DISPLAY_FORMATTER(Type)                                \
  template <>                                                               \
  struct fmt::formatter<Type> : corvane_core::detail::IgnoreSpecFormatter { \
    template <class Ctx>                                                    \
    auto format(const Type& v, Ctx& ctx) const {                            \
      const std::string s = corvane_core::to_string(v);                     \
      return std::copy(s.begin(), s.end(), ctx.out());                      \
    }                                                                       \
  };

CORVANE_CORE_DISPLAY_FORMATTER(corvane_core::CanonicalField)
CORVANE_CORE_DISPLAY_FORMATTER(corvane_core::VerticalSelector)
CORVANE_CORE_DISPLAY_FORMATTER(corvane_core::FieldSelector)
CORVANE_CORE_DISPLAY_FORMATTER(corvane_core::CanonicalBundleDescriptor)
CORVANE_CORE_DISPLAY_FORMATTER(corvane_core::CanonicalBundleId)
