// Catalogue facts that other parts rely on: order, sources, forecast hours per cycle, selector
// gates, bundle file families and the error texts.

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "models/catalogue.hpp"
#include "models/model_error.hpp"

namespace {

using corvane_core::CanonicalBundleDescriptor;
using corvane_core::CanonicalField;
using corvane_core::FieldProduct;
using corvane_core::FieldSelector;
using corvane_core::ModelId;
using corvane_core::SourceId;
using corvane_core::VerticalSelector;
using corvane_models::ModelError;
using M = ModelId;
using S = SourceId;

// The position in the catalogue doubles as the numeric value of ModelId, so a new model has to be
// placed at the same index in both, and the count here raised. Comparing addresses, not contents,
// proves that the lookup by id hands out the catalogue's own element and not a second copy that
// could drift from it.
TEST(Catalogue, TwentyThreeEntriesInModelOrderWithPriorityOrderedSources) {
  const auto catalog = corvane_models::model_catalog();
  ASSERT_EQ(catalog.size(), 23u);
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(catalog[i].id), i);
    EXPECT_EQ(&corvane_models::model_catalog_entry(catalog[i].id), &catalog[i]);
    ASSERT_FALSE(catalog[i].sources.empty());
    // Priorities start at 1 and rise by one with the position in the list, with no gap or tie: the
    // source at index 0 has priority 1, the one at index 3 has priority 4. Reordering a list
    // therefore means renumbering it too.
    for (std::size_t k = 0; k < catalog[i].sources.size(); ++k) {
      EXPECT_EQ(catalog[i].sources[k].priority, k + 1) << corvane_core::slug(catalog[i].id);
    }
    // Comparing the two conditions checks both directions: WrfGdex must have this runtime family,
    // and another model that took it would fail as well.
    EXPECT_EQ(catalog[i].runtime_family == corvane_models::RuntimeFamily::WrfNetcdfArchive,
              catalog[i].id == M::WrfGdex);
  }
  const auto& hrrr = corvane_models::model_catalog_entry(M::Hrrr);
  const auto& hrrr_ak = corvane_models::model_catalog_entry(M::HrrrAk);
  // Equal data pointers mean that HRRR and its Alaska run share one source table, so an edit made
  // for either model changes both.
  EXPECT_EQ(hrrr.sources.data(), hrrr_ak.sources.data());
  EXPECT_EQ(hrrr.sources[0].max_age_hours, 48u);
  EXPECT_EQ(hrrr.sources[3].notes, "Azure mirror without .idx coverage");
  EXPECT_FALSE(hrrr.sources[3].idx_available);
  // 43848 hours are 1827 days, which is five years with two leap days. The value needs at least 16
  // unsigned bits, as the forecast hours in HoursCase have.
  EXPECT_EQ(corvane_models::model_catalog_entry(M::Aifs).max_forecast_hour, 43848);
}

// One expected list of forecast hours, reduced to its size and its two ends. A count of 0 stands
// for a cycle the model has no hours for, such as 03z of EcmwfOpenData; first and last are then
// placeholders that the test does not read.
struct HoursCase {
  ModelId model;
  std::uint8_t cycle;
  std::size_t count;
  std::uint16_t first;
  std::uint16_t last;
};

// The case's name in the test list: its model and cycle, the same in every build (the default printer
// spells the struct's bytes, padding included).
void PrintTo(const HoursCase& c, std::ostream* os) {
  *os << corvane_core::slug(c.model) << "_" << unsigned(c.cycle) << "z";
}

// The fixture holds no state and serves to carry the parameter. Each HoursCase runs as its own
// test, so a wrong list for one model does not hide the results of the others.
class ForecastHours : public ::testing::TestWithParam<HoursCase> {};

// Size, ends and strict ascent together fix an hourly list completely: 49 rising whole hours from
// 0 to 48 leave no room for a gap. For lists with a changing step they do not show where the step
// changes. GFS has 209 hours, 121 from 0 to 120 and 88 more up to 384 in steps of three, and its
// switch has a test of its own below.
TEST_P(ForecastHours, CountAndEnds) {
  const auto& c = GetParam();
  const auto hours = corvane_models::supported_forecast_hours(c.model, c.cycle);
  // This has to stop the test on a mismatch, because front() and back() below are undefined on an
  // empty list.
  ASSERT_EQ(hours.size(), c.count);
  if (c.count == 0) return;
  EXPECT_EQ(hours.front(), c.first);
  EXPECT_EQ(hours.back(), c.last);
  // Strictly less also rules out duplicates, which a merge of an hourly and a coarser range could
  // leave at the point where they meet.
  for (std::size_t i = 1; i < hours.size(); ++i) ASSERT_LT(hours[i - 1], hours[i]);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(PerModelAndCycle, ForecastHours, ::testing::Values(
  HoursCase{M::Hrrr, 12, 49, 0, 48},
  HoursCase{M::Hrrr, 13, 19, 0, 18},
  HoursCase{M::HrrrAk, 0, 49, 0, 48},
  HoursCase{M::Gfs, 0, 209, 0, 384},
  HoursCase{M::Gdas, 6, 10, 0, 9},
  HoursCase{M::Gefs, 0, 105, 0, 384},
  HoursCase{M::Aigfs, 0, 65, 0, 384},
  HoursCase{M::Hgefs, 0, 41, 0, 240},
  HoursCase{M::EcmwfOpenData, 0, 85, 0, 360},
  HoursCase{M::EcmwfOpenData, 18, 49, 0, 144},
  HoursCase{M::EcmwfOpenData, 3, 0, 0, 0},
  HoursCase{M::Aifs, 0, 7309, 0, 43848},
  HoursCase{M::Aifs, 5, 0, 0, 0},
  HoursCase{M::Rap, 3, 52, 0, 51},
  HoursCase{M::Rap, 4, 22, 0, 21},
  HoursCase{M::Nam, 0, 53, 0, 84},
  HoursCase{M::Href, 0, 48, 1, 48},
  HoursCase{M::Sref, 3, 30, 0, 87},
  HoursCase{M::Rtma, 7, 1, 0, 0},
  HoursCase{M::Nbm, 0, 264, 1, 264},
  HoursCase{M::Refs, 0, 60, 1, 60},
  HoursCase{M::RrfsFireWx, 0, 37, 0, 36},
  HoursCase{M::WrfGdex, 0, 24, 0, 23}
));
// clang-format on

TEST(Catalogue, GfsSwitchesToThreeHourlyAfter120) {
  // Index and hour agree as long as the steps are hourly, so hour 120 sits at index 120. The next
  // entry is 123 and not 121, which places the switch exactly after 120.
  const auto hours = corvane_models::supported_forecast_hours(M::Gfs, 0);
  EXPECT_EQ(hours[120], 120);
  EXPECT_EQ(hours[121], 123);
}

// HRRR does not list Ecmwf or Gdex, so both get the same rank and compare as equal. They must keep
// the order they came in, which needs a stable sort: Ecmwf stood before Gdex in the input and
// still does after Nomads and Aws have moved ahead.
TEST(Catalogue, PrioritySortKeepsUnlistedSourcesLastInTheirOrder) {
  std::vector<SourceId> sources = {S::Ecmwf, S::Aws, S::Gdex, S::Nomads};
  corvane_models::sort_sources_by_priority(M::Hrrr, sources);
  EXPECT_EQ(sources, (std::vector<SourceId>{S::Nomads, S::Aws, S::Ecmwf, S::Gdex}));
  // 255 is the rank of a source the model does not list. It has to stay above each real priority,
  // or unlisted sources would mix with listed ones. A listed source's rank is its priority,
  // counted from 1.
  EXPECT_EQ(corvane_models::source_priority_rank(M::Hrrr, S::Ecmwf), 255);
  EXPECT_EQ(corvane_models::source_priority_rank(M::Aifs, S::Earth2Archive), 3);
}

FieldSelector sel(CanonicalField field, VerticalSelector vertical,
                  FieldProduct product = FieldProduct::default_product()) {
  return FieldSelector{field, vertical, product};
}

// The two lists are samples, not the full answer: a model named in neither is simply not checked
// for that selector. An empty list makes its loop do nothing, so the 400 hPa row tests a refusal
// alone.
struct GateCase {
  const char* what;
  FieldSelector selector;
  std::vector<ModelId> supported;
  std::vector<ModelId> refused;
};

// The answer depends on field, level, product and model together, so many rows change just one of
// them. Href refuses plain 500 hPa height but takes its mean, and Gfs takes temperature at 2 m but
// not at 10 m.
TEST(Catalogue, SelectorGates) {
  using F = CanonicalField;
  using V = VerticalSelector;
  // Mean and standard deviation are gated apart, and neither implies the other: for 500 hPa height
  // Aigefs takes the deviation but not the mean, while Href takes the mean but not the deviation.
  const auto mean = FieldProduct::of(FieldProduct::Kind::EnsembleMean);
  const auto stddev = FieldProduct::of(FieldProduct::Kind::EnsembleStandardDeviation);
  const auto prob = FieldProduct::probability_of({});
  // Several rows sit on both sides of a limit. Hybrid levels 1 and 50 are accepted and 0 and 51
  // refused, so the range includes both its ends; helicity passes for the 2000-5000 m layer and
  // fails for 0-3000 m.
  const std::vector<GateCase> cases = {
      {"500 hPa height",
       sel(F::GeopotentialHeight, V::isobaric_hpa(500)),
       {M::Gfs, M::Hrrr, M::Aifs},
       {M::Nbm, M::Rtma, M::Urma, M::Href}},
      {"400 hPa height", sel(F::GeopotentialHeight, V::isobaric_hpa(400)), {}, {M::Gfs}},
      {"500 hPa height mean",
       sel(F::GeopotentialHeight, V::isobaric_hpa(500), mean),
       {M::Gefs, M::Href, M::Refs},
       {M::Gfs, M::Aigefs, M::Sref}},
      {"500 hPa height stddev",
       sel(F::GeopotentialHeight, V::isobaric_hpa(500), stddev),
       {M::Gefs, M::Aigefs, M::Hgefs},
       {M::Href, M::Nbm}},
      {"2 m temperature probability",
       sel(F::Temperature, V::height_above_ground_meters(2), prob),
       {M::Nbm, M::Sref, M::Href},
       {M::Gefs}},
      {"2 m temperature",
       sel(F::Temperature, V::height_above_ground_meters(2)),
       {M::Nbm, M::Rtma, M::Gfs},
       {M::Href}},
      {"dewpoint 700/500", sel(F::Dewpoint, V::isobaric_hpa(700)), {M::Gfs}, {M::Rtma}},
      {"dewpoint 500", sel(F::Dewpoint, V::isobaric_hpa(500)), {}, {M::Gfs, M::Hrrr}},
      {"categorical snow",
       sel(F::CategoricalSnow, V::surface()),
       {M::Hrrr, M::Gdas, M::RrfsFireWx},
       {M::Nam, M::Aifs}},
      {"land-sea mask", sel(F::LandSeaMask, V::surface()), {M::EcmwfOpenData}, {M::Aifs, M::Gfs}},
      {"smoke 8 m",
       sel(F::SmokeMassDensity, V::height_above_ground_meters(8)),
       {M::Hrrr, M::HrrrAk},
       {M::RrfsA}},
      {"reflectivity 1000 m",
       sel(F::RadarReflectivity, V::height_above_ground_meters(1000)),
       {M::Hrrr, M::WrfGdex, M::Refs},
       {M::Gfs, M::Href}},
      {"UH 2000-5000 m",
       sel(F::UpdraftHelicity, V::height_above_ground_layer_meters(2000, 5000)),
       {M::Hrrr, M::WrfGdex},
       {M::Gfs, M::Nam, M::Href}},
      {"UH 2000-5000 m mean",
       sel(F::UpdraftHelicity, V::height_above_ground_layer_meters(2000, 5000), mean),
       {M::Href, M::Refs},
       {M::Gefs, M::Hrrr}},
      {"UH 0-3000 m",
       sel(F::UpdraftHelicity, V::height_above_ground_layer_meters(0, 3000)),
       {},
       {M::Hrrr, M::WrfGdex}},
      {"UH 0-3000 m mean",
       sel(F::UpdraftHelicity, V::height_above_ground_layer_meters(0, 3000), mean),
       {},
       {M::Href}},
      {"hybrid pressure 1", sel(F::Pressure, V::hybrid_level(1)), {M::Hrrr}, {M::Rap}},
      {"hybrid pressure 50", sel(F::Pressure, V::hybrid_level(50)), {M::HrrrAk}, {M::Rap}},
      {"hybrid pressure 0", sel(F::Pressure, V::hybrid_level(0)), {}, {M::Hrrr}},
      {"hybrid pressure 51", sel(F::Pressure, V::hybrid_level(51)), {}, {M::Hrrr}},
      {"composite reflectivity",
       sel(F::CompositeReflectivity, V::entire_atmosphere()),
       {M::RrfsPublic},
       {M::Nam}},
      {"column smoke", sel(F::ColumnIntegratedSmoke, V::entire_atmosphere()), {M::Hrrr}, {M::Refs}},
      {"precipitable water",
       sel(F::PrecipitableWater, V::entire_atmosphere()),
       {M::Aifs, M::Rtma},
       {M::Href}},
      {"MSLP", sel(F::PressureReducedToMeanSeaLevel, V::mean_sea_level()), {M::Gfs}, {}},
      {"temperature at MSL", sel(F::Temperature, V::mean_sea_level()), {}, {M::Gfs}},
      {"IR brightness",
       sel(F::SimulatedInfraredBrightnessTemperature, V::nominal_top()),
       {M::Hrrr},
       {M::Gfs}},
      {"10 m gust", sel(F::WindGust, V::height_above_ground_meters(10)), {M::Gfs}, {}},
      {"10 m temperature", sel(F::Temperature, V::height_above_ground_meters(10)), {}, {M::Gfs}},
  };
  // The checks do not stop the loop, so one run reports each wrong pair of selector and model,
  // named in the failure text.
  for (const auto& c : cases) {
    for (auto m : c.supported) {
      EXPECT_TRUE(corvane_models::selector_supported_for_model(c.selector, m))
          << c.what << " / " << corvane_core::slug(m);
    }
    for (auto m : c.refused) {
      EXPECT_FALSE(corvane_models::selector_supported_for_model(c.selector, m))
          << c.what << " / " << corvane_core::slug(m);
    }
  }
}

// The product depends on both model and bundle, and a bundle need not map to a file of its own
// kind: the surface bundle of RrfsA comes from "nat-na", and the native one of RrfsPublic from
// "prs-conus".
TEST(Catalogue, BundleProductsDifferFromTheDefaultWhereListed) {
  using D = CanonicalBundleDescriptor;
  using corvane_models::default_canonical_bundle_product;
  EXPECT_EQ(default_canonical_bundle_product(M::Nam, D::SurfaceAnalysis), "awip3d");
  EXPECT_EQ(default_canonical_bundle_product(M::Nam, D::NativeAnalysis), "awip12");
  EXPECT_EQ(default_canonical_bundle_product(M::Hrrr, D::NativeAnalysis), "nat");
  EXPECT_EQ(default_canonical_bundle_product(M::Aigfs, D::NativeAnalysis), "sfc");
  EXPECT_EQ(default_canonical_bundle_product(M::Hgefs, D::PressureAnalysis), "pres/avg");
  EXPECT_EQ(default_canonical_bundle_product(M::RrfsA, D::SurfaceAnalysis), "nat-na");
  EXPECT_EQ(default_canonical_bundle_product(M::RrfsPublic, D::NativeAnalysis), "prs-conus");
  EXPECT_EQ(default_canonical_bundle_product(M::RrfsFireWx, D::NativeAnalysis), "2dfld-firewx");
  EXPECT_EQ(default_canonical_bundle_product(M::WrfGdex, D::PressureAnalysis), "d612005-hist3d");
  EXPECT_EQ(default_canonical_bundle_product(M::Sref, D::PressureAnalysis), "ensprod/pgrb212/mean_3hrly");
}

TEST(ModelErrorText, DisplayAndDebugForms) {
  // The cycle is padded to two digits and the forecast hour is not: cycle 6 reads '06z' while hour
  // 7 stays '7'.
  const ModelError hour = ModelError::UnsupportedForecastHour{M::Gefs, 6, 7, "why"};
  EXPECT_EQ(hour.message(), "unsupported forecast hour '7' for model 'gefs' cycle '06z': why");
  // The message puts the slug in as it is, quotes included, whereas the debug form escapes quotes
  // and backslashes.
  const ModelError recipe = ModelError::UnknownPlotRecipe{"Nope \"x\""};
  EXPECT_EQ(recipe.message(), "unknown plot recipe 'Nope \"x\"'");
  EXPECT_EQ(recipe.debug(), "UnknownPlotRecipe { slug: \"Nope \\\"x\\\"\" }");
  // A wrapped core error keeps its own message unchanged; just the debug form shows the wrapping,
  // as Core(...).
  const ModelError core = ModelError::Core{corvane_core::CorvaneError::invalid_forecast_hour(1000)};
  EXPECT_EQ(core.message(), "invalid forecast hour 1000");
  EXPECT_EQ(core.debug(), "Core(" + corvane_core::CorvaneError::invalid_forecast_hour(1000).debug() + ")");
  // Messages name a model by its slug, which can differ from the enum name: WrfGdex reads 'wrf'.
  // The debug form uses the enum name, as Gdas does below.
  const ModelError blocked = ModelError::UnsupportedPlotRecipeModel{"1h_qpf", M::WrfGdex, "reason"};
  EXPECT_EQ(blocked.message(), "plot recipe '1h_qpf' is not supported for model 'wrf': reason");
  EXPECT_EQ(ModelError(ModelError::NoAvailableRun{M::RrfsFireWx}).message(),
            "no working source found for model 'rrfs-firewx' while probing latest availability");
  EXPECT_EQ(ModelError(ModelError::UnsupportedProduct{M::Gdas, "pgrb2_0p50"}).debug(),
            "UnsupportedProduct { model: Gdas, product: \"pgrb2_0p50\" }");
}

}  // namespace
