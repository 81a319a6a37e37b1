/*
 * Pins the text forms, equality, hashing and ordering of field selectors and bundle identifiers,
 * so that a changed spelling or a changed order shows up as a failure. Small builder functions
 * make the values, and their default arguments let a case spell out just the parts it varies. The
 * selector tests go from key and display text through probability slugs to hash-set membership and
 * debug text. The bundle tests then check which members the display shows and which member decides
 * a comparison first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/selector.hpp"

namespace corvane_core {
namespace {

using V = VerticalSelector;
using P = FieldProduct;

// Leaving out the product gives a value-initialised one, which prints as "Default" in debug text
// and adds no suffix to the key or the display.
FieldSelector sel(CanonicalField f, VerticalSelector v, FieldProduct p = {}) {
  return FieldSelector{f, v, p};
}

// Either limit and the type may be absent. Limits are integers in thousandths, as the debug names
// lower_limit_milli and upper_limit_milli show, so 254 means 0.254, and the "m" after it in a slug
// is not metres.
ProbabilitySelection prob(std::optional<std::uint8_t> type, std::optional<std::int64_t> lo,
                          std::optional<std::int64_t> hi) {
  return ProbabilitySelection{type, lo, hi};
}

// The key joins field, level and product with underscores, while the display writes
// field@level:product. A layer also differs between the two: 0 to 1000 becomes "0m_to_1000m_agl"
// in the key but "0-1000m_agl" in the display.
TEST(CoreFieldSelector, KeysAndDisplays) {
  struct Case {
    FieldSelector selector;
    const char* key;
    const char* display;
  };
  // Besides one row for each product kind, the table holds boundary levels. A level of 0 must
  // still be printed and not be taken for an absent one, and 65535, the largest unsigned 16-bit
  // value, must come out in full.
  const Case cases[] = {
      {sel(CanonicalField::Temperature, V::height_above_ground_meters(2)), "temperature_2m_agl",
       "temperature@2m_agl"},
      {sel(CanonicalField::GeopotentialHeight, V::isobaric_hpa(500)), "geopotential_height_500hpa",
       "geopotential_height@500hpa"},
      {sel(CanonicalField::UpdraftHelicity, V::height_above_ground_layer_meters(0, 1000)),
       "updraft_helicity_0m_to_1000m_agl", "updraft_helicity@0-1000m_agl"},
      {sel(CanonicalField::Temperature, V::height_above_ground_meters(2), P::of(P::Kind::EnsembleMean)),
       "temperature_2m_agl_ensemble_mean", "temperature@2m_agl:ensemble_mean"},
      {sel(CanonicalField::Temperature, V::height_above_ground_meters(2),
           P::of(P::Kind::EnsembleStandardDeviation)),
       "temperature_2m_agl_ensemble_stddev", "temperature@2m_agl:ensemble_stddev"},
      {sel(CanonicalField::WindSpeed, V::height_above_ground_meters(10), P::of(P::Kind::EnsembleSpread)),
       "wind_speed_10m_agl_ensemble_spread", "wind_speed@10m_agl:ensemble_spread"},
      {sel(CanonicalField::WindGust, V::surface(), P::of(P::Kind::EnsembleMinimum)),
       "wind_gust_surface_ensemble_min", "wind_gust@surface:ensemble_min"},
      {sel(CanonicalField::WindGust, V::surface(), P::of(P::Kind::EnsembleMaximum)),
       "wind_gust_surface_ensemble_max", "wind_gust@surface:ensemble_max"},
      {sel(CanonicalField::Temperature, V::height_above_ground_meters(2), P::percentile_of(50)),
       "temperature_2m_agl_p50", "temperature@2m_agl:p50"},
      {sel(CanonicalField::TotalPrecipitation, V::surface(), P::probability_of(prob({}, 254, {}))),
       "total_precipitation_surface_prob_gt_254m", "total_precipitation@surface:prob_gt_254m"},
      {sel(CanonicalField::Temperature, V::height_above_ground_meters(0)), "temperature_0m_agl",
       "temperature@0m_agl"},
      {sel(CanonicalField::Temperature, V::hybrid_level(0)), "temperature_hybrid_level_0",
       "temperature@hybrid_level_0"},
      {sel(CanonicalField::PressureReducedToMeanSeaLevel, V::mean_sea_level()),
       "pressure_reduced_to_mean_sea_level_mean_sea_level",
       "pressure_reduced_to_mean_sea_level@mean_sea_level"},
      {sel(CanonicalField::PrecipitableWater, V::entire_atmosphere()), "precipitable_water_entire_atmosphere",
       "precipitable_water@entire_atmosphere"},
      {sel(CanonicalField::SimulatedInfraredBrightnessTemperature, V::nominal_top()),
       "simulated_infrared_brightness_temperature_nominal_top",
       "simulated_infrared_brightness_temperature@nominal_top"},
      {sel(CanonicalField::ColumnIntegratedSmoke, V::isobaric_hpa(65535)), "column_integrated_smoke_65535hpa",
       "column_integrated_smoke@65535hpa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.selector.key(), c.key);
    EXPECT_EQ(c.selector.display(), c.display);
    // A formatter that honoured the width would put 42 spaces before the 18 characters of
    // "temperature@2m_agl", and the comparison would fail.
    EXPECT_EQ(fmt::format("{:>60}", c.selector), c.display);  // width ignored
  }
}

// The limits present choose the form: none gives "any", a lower one "gt", an upper one "lt", and
// both a "_to_" range. A type, when given, goes in front of that.
TEST(CoreFieldProduct, ProbabilitySlugs) {
  // Presence counts, not value: type 0 still prints "type0" and a limit of 0 still prints "0m".
  // The last row uses the smallest 64-bit integer, whose magnitude does not fit the signed type,
  // so printing it by negating first would overflow.
  const std::pair<ProbabilitySelection, const char*> cases[] = {
      {prob({}, {}, {}), "prob_any"},
      {prob(3, {}, {}), "prob_type3_any"},
      {prob({}, 254, {}), "prob_gt_254m"},
      {prob({}, {}, 273150), "prob_lt_273150m"},
      {prob(1, 0, 1000), "prob_type1_0m_to_1000m"},
      {prob({}, -5000, 0), "prob_-5000m_to_0m"},
      {prob(0, -1, {}), "prob_type0_gt_-1m"},
      {prob({}, {}, std::numeric_limits<std::int64_t>::min()), "prob_lt_-9223372036854775808m"},
  };
  for (const auto& [selection, slug] : cases) EXPECT_EQ(P::probability_of(selection).as_slug(), slug);
}

TEST(CoreFieldSelector, EqualityAndHashCoverEveryPayload) {
  const FieldSelector base =
      sel(CanonicalField::TotalPrecipitation, V::surface(), P::probability_of(prob({}, 254, {})));
  const FieldSelector with_upper =
      sel(CanonicalField::TotalPrecipitation, V::surface(), P::probability_of(prob({}, 254, 1000)));
  // Adding the upper limit must change both the value and its key, here from "prob_gt_254m" to
  // "prob_254m_to_1000m". If the key dropped a limit, two different selectors would share one key.
  EXPECT_NE(base, with_upper);
  EXPECT_NE(base.key(), with_upper.key());
  // Selectors differing in one payload each are all distinct hash-map keys.
  const FieldSelector all[] = {
      base,
      with_upper,
      sel(CanonicalField::TotalPrecipitation, V::surface(), P::probability_of(prob(0, 254, {}))),
      sel(CanonicalField::TotalPrecipitation, V::surface()),
      sel(CanonicalField::Temperature, V::height_above_ground_meters(2)),
      sel(CanonicalField::Temperature, V::height_above_ground_meters(10)),
      sel(CanonicalField::Temperature, V::isobaric_hpa(2)),
      sel(CanonicalField::Temperature, V::height_above_ground_layer_meters(0, 1000)),
      sel(CanonicalField::Temperature, V::height_above_ground_layer_meters(0, 3000)),
      sel(CanonicalField::Temperature, V::height_above_ground_meters(2), P::percentile_of(10)),
      sel(CanonicalField::Temperature, V::height_above_ground_meters(2), P::percentile_of(90)),
  };
  // The set drops equal elements, so a full count proves that no two entries compare equal. Hash
  // collisions alone would not lower the count, because the set also checks equality within a
  // bucket.
  std::unordered_set<FieldSelector> set(std::begin(all), std::end(all));
  EXPECT_EQ(set.size(), std::size(all));
  // The lookup uses a newly built selector, so it succeeds only if hash and equality depend on the
  // contents and agree with each other.
  EXPECT_TRUE(set.contains(sel(CanonicalField::Temperature, V::height_above_ground_meters(2))));
  // Equal selectors must hash alike even when built separately. The reverse is not asserted, since
  // unequal values may share a hash.
  EXPECT_EQ(std::hash<FieldSelector>{}(base),
            std::hash<FieldSelector>{}(
                sel(CanonicalField::TotalPrecipitation, V::surface(), P::probability_of(prob({}, 254, {})))));
}

// Debug text names the variant and its payload: a single value goes in parentheses, named members
// go in braces, and a variant without payload is just its name. Optional members show as Some(...)
// or None.
TEST(CoreFieldSelector, DebugForms) {
  EXPECT_EQ(sel(CanonicalField::Temperature, V::height_above_ground_meters(2)).debug(),
            "FieldSelector { field: Temperature, vertical: HeightAboveGroundMeters(2), product: Default }");
  EXPECT_EQ(V::height_above_ground_layer_meters(0, 1000).debug(),
            "HeightAboveGroundLayerMeters { bottom_m: 0, top_m: 1000 }");
  EXPECT_EQ(V::mean_sea_level().debug(), "MeanSeaLevel");
  EXPECT_EQ(P::percentile_of(90).debug(), "Percentile(90)");
  EXPECT_EQ(P::probability_of(prob(1, {}, 1000)).debug(),
            "Probability(ProbabilitySelection { probability_type: Some(1), lower_limit_milli: None, "
            "upper_limit_milli: Some(1000) })");
}

TEST(CoreCanonicalField, SlugsInDeclarationOrder) {
  // A new field changes this count and the one at the end of the test, so both must be updated
  // together.
  ASSERT_EQ(all_canonical_fields().size(), 32u);
  EXPECT_EQ(slug(CanonicalField::Pressure), "pressure");
  EXPECT_EQ(slug(CanonicalField::UWind), "u_wind");
  EXPECT_EQ(variant_name(CanonicalField::UWind), "UWind");
  // With 32 fields numbered from zero, the last one has the value 31. Inserting a field before it
  // shifts the number and fails here.
  EXPECT_EQ(static_cast<int>(CanonicalField::ColumnIntegratedSmoke), 31);
  EXPECT_EQ(slug(CanonicalField::ColumnIntegratedSmoke), "column_integrated_smoke");
  std::set<std::string_view> slugs;
  // A set keeps one copy of each text, so 32 entries mean that no two fields share a slug. It
  // stores views, so the slug texts must outlive it.
  for (auto f : all_canonical_fields()) slugs.insert(slug(f));
  EXPECT_EQ(slugs.size(), 32u);
}

// The parameter order differs from the member order of the identifier, which is model, cycle,
// forecast hour, source, descriptor, product. Check positions when adding an argument.
CanonicalBundleId bundle(SourceId source, std::string product = "sfc", std::uint16_t fh = 6,
                         CanonicalBundleDescriptor d = CanonicalBundleDescriptor::SurfaceAnalysis,
                         ModelId model = ModelId::Hrrr, CycleSpec cycle = {"20240101", 12}) {
  return CanonicalBundleId{model, std::move(cycle), fh, source, d, std::move(product)};
}

// The cycle hour is padded to two digits and the forecast hour to at least three, so 0 gives "00z"
// and 6 gives "f006", while 1000 stays "f1000" uncut. An empty product leaves the final colon in
// place.
TEST(CoreCanonicalBundleId, DisplayLeavesOutTheSource) {
  EXPECT_EQ(bundle(SourceId::Aws).display(), "surface_analysis@hrrr:2024010112z+f006:sfc");
  EXPECT_EQ(
      fmt::format("{:>80}", bundle(SourceId::Nomads, "prs", 48, CanonicalBundleDescriptor::PressureAnalysis,
                                   ModelId::WrfGdex, {"20231231", 0})),
      "pressure_analysis@wrf:2023123100z+f048:prs");
  EXPECT_EQ(bundle(SourceId::Aws, "", 1000, CanonicalBundleDescriptor::NativeAnalysis).display(),
            "native_analysis@hrrr:2024010112z+f1000:");
  // The same display does not mean the same bundle: these two differ in source and compare
  // unequal. Code that must tell sources apart cannot use the display text as its key.
  EXPECT_EQ(bundle(SourceId::Aws).display(), bundle(SourceId::Google).display());
  EXPECT_NE(bundle(SourceId::Aws), bundle(SourceId::Google));
}

// Members decide in the order model, date, hour, forecast hour, source, descriptor, product. Early
// entries carry large later members on purpose: forecast hour 999 with product "zzz" still sorts
// before 1000 with "a". The last entry has an early date and an empty product, yet its model alone
// puts it at the end.
TEST(CoreCanonicalBundleId, TotalOrderFieldByField) {
  // Each entry sorts strictly after the previous one.
  const CanonicalBundleId ordered[] = {
      bundle(SourceId::Earth2Archive, "zzz", 999, CanonicalBundleDescriptor::NativeAnalysis, ModelId::Hrrr,
             {"20231231", 23}),
      bundle(SourceId::Earth2Archive, "zzz", 999, CanonicalBundleDescriptor::NativeAnalysis, ModelId::Hrrr,
             {"20240101", 0}),
      bundle(SourceId::Earth2Archive, "zzz", 999, CanonicalBundleDescriptor::NativeAnalysis, ModelId::Hrrr,
             {"20240101", 12}),
      bundle(SourceId::Aws, "a", 1000, CanonicalBundleDescriptor::SurfaceAnalysis, ModelId::Hrrr,
             {"20240101", 12}),
      bundle(SourceId::Nomads, "a", 1000, CanonicalBundleDescriptor::SurfaceAnalysis, ModelId::Hrrr,
             {"20240101", 12}),
      bundle(SourceId::Nomads, "a", 1000, CanonicalBundleDescriptor::PressureAnalysis, ModelId::Hrrr,
             {"20240101", 12}),
      bundle(SourceId::Nomads, "b", 1000, CanonicalBundleDescriptor::PressureAnalysis, ModelId::Hrrr,
             {"20240101", 12}),
      bundle(SourceId::Nomads, "ba", 1000, CanonicalBundleDescriptor::PressureAnalysis, ModelId::Hrrr,
             {"20240101", 12}),
      bundle(SourceId::Aws, "", 0, CanonicalBundleDescriptor::SurfaceAnalysis, ModelId::HrrrAk,
             {"00000101", 0}),
  };
  // Comparing neighbours is enough for a transitive order. Both directions are tested, and the
  // streamed index tells which pair failed.
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(ordered[i - 1], ordered[i]) << i;
    EXPECT_GT(ordered[i], ordered[i - 1]) << i;
  }
  // Product bytes compare unsigned: a non-ASCII byte sorts after ASCII.
  EXPECT_LT(bundle(SourceId::Aws, "z"), bundle(SourceId::Aws, "\xc3\xa9"));
  // Two identifiers built separately from the same members must be neither less nor greater, in
  // agreement with equality.
  EXPECT_EQ(bundle(SourceId::Aws) <=> bundle(SourceId::Aws), std::strong_ordering::equal);
}

}  // namespace
}  // namespace corvane_core
