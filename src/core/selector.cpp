/*
 * Turns canonical fields, vertical levels, products and bundle ids into text, and gives selectors
 * a hash and bundle ids an order. Names come from constant tables indexed by enum value, so each
 * table has to follow the order of its enum. Larger texts are built from smaller ones: a selector
 * joins the slug of its field with the texts of its level and product. Three styles run side by
 * side: slugs and keys, a display form with "@" and ":" separators, and a debug form made of
 * variant names. The to_string overloads at the end forward to the slug or display form.
 */
#include "core/selector.hpp"

namespace corvane_core {
namespace {

struct FieldNames {
  std::string_view variant;
  std::string_view slug;
};

// The position in this table is the numeric value of the field, so a new or moved enumerator needs
// the same change here. Too many rows fail to compile, but a missing row would leave an empty name
// at the end, and a swapped pair would mislabel two fields without any error.
constexpr std::array<FieldNames, kCanonicalFieldCount> kFieldNames{{
    {"Pressure", "pressure"},
    {"GeopotentialHeight", "geopotential_height"},
    {"Temperature", "temperature"},
    {"RelativeHumidity", "relative_humidity"},
    {"Dewpoint", "dewpoint"},
    {"PressureReducedToMeanSeaLevel", "pressure_reduced_to_mean_sea_level"},
    {"AbsoluteVorticity", "absolute_vorticity"},
    {"RelativeVorticity", "relative_vorticity"},
    {"UWind", "u_wind"},
    {"VWind", "v_wind"},
    {"WindSpeed", "wind_speed"},
    {"WindGust", "wind_gust"},
    {"TotalCloudCover", "total_cloud_cover"},
    {"LowCloudCover", "low_cloud_cover"},
    {"MiddleCloudCover", "middle_cloud_cover"},
    {"HighCloudCover", "high_cloud_cover"},
    {"PrecipitableWater", "precipitable_water"},
    {"TotalPrecipitation", "total_precipitation"},
    {"ProbabilityOfPrecipitation", "probability_of_precipitation"},
    {"Visibility", "visibility"},
    {"SimulatedInfraredBrightnessTemperature", "simulated_infrared_brightness_temperature"},
    {"RadarReflectivity", "radar_reflectivity"},
    {"LightningFlashDensity", "lightning_flash_density"},
    {"CategoricalRain", "categorical_rain"},
    {"CategoricalFreezingRain", "categorical_freezing_rain"},
    {"CategoricalIcePellets", "categorical_ice_pellets"},
    {"CategoricalSnow", "categorical_snow"},
    {"LandSeaMask", "land_sea_mask"},
    {"CompositeReflectivity", "composite_reflectivity"},
    {"UpdraftHelicity", "updraft_helicity"},
    {"SmokeMassDensity", "smoke_mass_density"},
    {"ColumnIntegratedSmoke", "column_integrated_smoke"},
}};

template <class T>
std::string debug_option(const std::optional<T>& v) {
  if (!v) return "None";
  // The cast makes the value print as a plain number whatever integer type the option holds.
  return fmt::format("Some({})", static_cast<std::int64_t>(*v));
}

inline void hash_combine(std::size_t& seed, std::size_t v) {
  // The shifts feed the old seed back in, so the result depends on the order of the calls:
  // swapping two values generally gives another hash.
  seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void hash_option(std::size_t& seed, const std::optional<T>& v) {
  // Presence is mixed in before the value, so an empty option and one holding 0 take different
  // paths: the first mixes only 0, the second mixes 1 and then the hash of 0.
  hash_combine(seed, v.has_value() ? 1 : 0);
  if (v) hash_combine(seed, std::hash<T>{}(*v));
}

}  // namespace

const std::array<CanonicalField, kCanonicalFieldCount>& all_canonical_fields() {
  // Built at compile time and kept in static storage, so the returned reference stays valid for
  // the whole run. The cast from the index relies on the enumerators running from 0 to
  // kCanonicalFieldCount - 1 without gaps.
  static constexpr auto kAll = [] {
    std::array<CanonicalField, kCanonicalFieldCount> a{};
    for (std::size_t i = 0; i < kCanonicalFieldCount; ++i) a[i] = static_cast<CanonicalField>(i);
    return a;
  }();
  return kAll;
}

std::string_view slug(CanonicalField field) {
  // at() throws std::out_of_range for a value beyond the table instead of reading past it.
  return kFieldNames.at(static_cast<std::size_t>(field)).slug;
}
std::string_view variant_name(CanonicalField field) {
  return kFieldNames.at(static_cast<std::size_t>(field)).variant;
}

// ---------------------------------------------------------------------------------------------

std::string_view VerticalSelector::variant_name() const {
  static constexpr std::string_view kNames[] = {
      "Surface",     "MeanSeaLevel", "HeightAboveGroundMeters", "HeightAboveGroundLayerMeters",
      "HybridLevel", "IsobaricHpa",  "EntireAtmosphere",        "NominalTop",
  };
  // The index is not range-checked here, so kind must be one of the eight enumerators, in the
  // order of the names above.
  return kNames[static_cast<std::size_t>(kind)];
}

std::string VerticalSelector::as_slug() const {
  switch (kind) {
    case Kind::Surface:
      return "surface";
    case Kind::MeanSeaLevel:
      return "mean_sea_level";
    case Kind::HeightAboveGroundMeters:
      return fmt::format("{}m_agl", value);
    case Kind::HeightAboveGroundLayerMeters:
      // For a layer, value is the bottom and top the upper edge: 0 and 6000 give
      // "0m_to_6000m_agl".
      return fmt::format("{}m_to_{}m_agl", value, top);
    case Kind::HybridLevel:
      return fmt::format("hybrid_level_{}", value);
    case Kind::IsobaricHpa:
      return fmt::format("{}hpa", value);
    case Kind::EntireAtmosphere:
      return "entire_atmosphere";
    case Kind::NominalTop:
      return "nominal_top";
  }
  // Reached only when kind holds none of the listed enumerators; the result is then an empty
  // string.
  return {};
}

std::string VerticalSelector::display() const {
  // Only layers differ from the slug: 0 and 6000 read "0-6000m_agl" here. Text from display()
  // therefore cannot stand in for as_slug() when matching keys.
  if (kind == Kind::HeightAboveGroundLayerMeters) return fmt::format("{}-{}m_agl", value, top);
  return as_slug();
}

std::string VerticalSelector::debug() const {
  switch (kind) {
    case Kind::HeightAboveGroundMeters:
    case Kind::HybridLevel:
    case Kind::IsobaricHpa:
      return fmt::format("{}({})", variant_name(), value);
    case Kind::HeightAboveGroundLayerMeters:
      // Doubled braces are how fmt writes a literal brace. Levels without a number fall through to
      // the bare variant name below.
      return fmt::format("{} {{ bottom_m: {}, top_m: {} }}", variant_name(), value, top);
    default:
      return std::string(variant_name());
  }
}

// ---------------------------------------------------------------------------------------------

std::string ProbabilitySelection::debug() const {
  return fmt::format(
      "ProbabilitySelection {{ probability_type: {}, lower_limit_milli: {}, upper_limit_milli: {} }}",
      debug_option(probability_type), debug_option(lower_limit_milli), debug_option(upper_limit_milli));
}

std::string_view FieldProduct::variant_name() const {
  static constexpr std::string_view kNames[] = {
      "Default",        "EnsembleMean",    "EnsembleStandardDeviation",
      "EnsembleSpread", "EnsembleMinimum", "EnsembleMaximum",
      "Percentile",     "Probability",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

std::string FieldProduct::as_slug() const {
  switch (kind) {
    case Kind::Default:
      return "default";
    case Kind::EnsembleMean:
      return "ensemble_mean";
    case Kind::EnsembleStandardDeviation:
      return "ensemble_stddev";
    case Kind::EnsembleSpread:
      return "ensemble_spread";
    case Kind::EnsembleMinimum:
      return "ensemble_min";
    case Kind::EnsembleMaximum:
      return "ensemble_max";
    case Kind::Percentile:
      return fmt::format("p{}", percentile);
    case Kind::Probability: {
      const auto& p = probability;
      const std::string prefix =
          p.probability_type ? fmt::format("type{}_", *p.probability_type) : std::string();
      // Both limits are tested first, because the lower-only test below would also accept a range
      // and drop its upper limit. The "m" after a number marks thousandths here, not metres: type
      // 1 with only a lower limit of 25400 gives "prob_type1_gt_25400m".
      if (p.lower_limit_milli && p.upper_limit_milli)
        return fmt::format("prob_{}{}m_to_{}m", prefix, *p.lower_limit_milli, *p.upper_limit_milli);
      if (p.lower_limit_milli) return fmt::format("prob_{}gt_{}m", prefix, *p.lower_limit_milli);
      if (p.upper_limit_milli) return fmt::format("prob_{}lt_{}m", prefix, *p.upper_limit_milli);
      return fmt::format("prob_{}any", prefix);
    }
  }
  return {};
}

std::string FieldProduct::debug() const {
  switch (kind) {
    case Kind::Percentile:
      return fmt::format("Percentile({})", percentile);
    case Kind::Probability:
      return fmt::format("Probability({})", probability.debug());
    default:
      return std::string(variant_name());
  }
}

// ---------------------------------------------------------------------------------------------

std::string FieldSelector::key() const {
  std::string out = fmt::format("{}_{}", slug(field), vertical.as_slug());
  // The default product adds no suffix: temperature at 2 m gives "temperature_2m_agl", while its
  // 10th percentile gives "temperature_2m_agl_p10".
  if (product.kind != FieldProduct::Kind::Default) {
    out.push_back('_');
    out += product.as_slug();
  }
  return out;
}

std::string FieldSelector::display() const {
  if (product.kind == FieldProduct::Kind::Default)
    return fmt::format("{}@{}", slug(field), vertical.display());
  return fmt::format("{}@{}:{}", slug(field), vertical.display(), product.as_slug());
}

std::string FieldSelector::debug() const {
  return fmt::format("FieldSelector {{ field: {}, vertical: {}, product: {} }}", variant_name(field),
                     vertical.debug(), product.debug());
}

// Mixes in every number whatever the kinds are, so a percentile left set on a non-percentile
// product still changes the hash. Selectors that compare equal must agree in all of these members,
// or unordered containers would miss them.
std::size_t hash_value(const FieldSelector& s) {
  std::size_t seed = 0;
  hash_combine(seed, static_cast<std::size_t>(s.field));
  hash_combine(seed, static_cast<std::size_t>(s.vertical.kind));
  hash_combine(seed, s.vertical.value);
  hash_combine(seed, s.vertical.top);
  hash_combine(seed, static_cast<std::size_t>(s.product.kind));
  hash_combine(seed, s.product.percentile);
  hash_option(seed, s.product.probability.probability_type);
  hash_option(seed, s.product.probability.lower_limit_milli);
  hash_option(seed, s.product.probability.upper_limit_milli);
  return seed;
}

// ---------------------------------------------------------------------------------------------

std::string_view slug(CanonicalBundleDescriptor d) {
  static constexpr std::string_view kSlugs[] = {"surface_analysis", "pressure_analysis", "native_analysis"};
  return kSlugs[static_cast<std::size_t>(d)];
}
std::string_view variant_name(CanonicalBundleDescriptor d) {
  static constexpr std::string_view kNames[] = {"SurfaceAnalysis", "PressureAnalysis", "NativeAnalysis"};
  return kNames[static_cast<std::size_t>(d)];
}

std::string CanonicalBundleId::display() const {
  // The widths are minimums padded with zeros: hour 6 and forecast hour 3 give "06z+f003", and a
  // longer number is printed in full. The source is not part of the text, so two ids that differ
  // only there look the same though the ordering below tells them apart.
  return fmt::format("{}@{}:{}{:02}z+f{:03}:{}", slug(descriptor), slug(model), cycle.date_yyyymmdd,
                     cycle.hour_utc, forecast_hour, product);
}

// Compares member by member, and the first difference decides: model, then cycle, forecast hour,
// source, descriptor and product. Changing this sequence changes how sorted ids are grouped.
std::strong_ordering operator<=>(const CanonicalBundleId& a, const CanonicalBundleId& b) {
  if (auto c = a.model <=> b.model; c != 0) return c;
  if (auto c = a.cycle <=> b.cycle; c != 0) return c;
  if (auto c = a.forecast_hour <=> b.forecast_hour; c != 0) return c;
  if (auto c = a.source <=> b.source; c != 0) return c;
  if (auto c = a.descriptor <=> b.descriptor; c != 0) return c;
  // compare() returns an int of which only the sign matters, so it is mapped to the matching
  // ordering value.
  const int c = a.product.compare(b.product);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

std::string to_string(CanonicalField field) {
  return std::string(slug(field));
}
std::string to_string(const VerticalSelector& vertical) {
  // Uses the display form, so a layer comes out with a dash and not as its slug.
  return vertical.display();
}
std::string to_string(const FieldSelector& selector) {
  return selector.display();
}
std::string to_string(CanonicalBundleDescriptor descriptor) {
  return std::string(slug(descriptor));
}
std::string to_string(const CanonicalBundleId& id) {
  return id.display();
}

}  // namespace corvane_core
