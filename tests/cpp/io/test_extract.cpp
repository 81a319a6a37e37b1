// Field extraction: the signature table, the message ranking, and real files from NCEP (GFS, NAM,
// HRRR, RAP) checked against ecCodes' values and coordinates in the extracted, north-up order
// (tests/data/io/extract_oracle.json, written by tests/data/io/make_extract_fixtures.py). Cases
// the committed files do not hold are built from the real sections of parsed messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "io/extract.hpp"
#include "io/signature.hpp"
#include "corvane_test/files.hpp"

namespace {

using corvane_core::CanonicalField;
using corvane_core::FieldProduct;
using corvane_core::FieldSelector;
using corvane_core::ModelId;
using corvane_core::NativeProjection;
using corvane_core::ProbabilitySelection;
using corvane_core::SelectedField2D;
using corvane_core::VerticalSelector;
using corvane_io::IoError;
using corvane_io::PartialExtraction;
using corvane_io::StructuredMessageSelector;
using fieldcodec::grib2::Grib2File;
using fieldcodec::grib2::Grib2Message;
using Json = nlohmann::json;
namespace fs = std::filesystem;

using FP = FieldProduct::Kind;

// Checks GRIB2 field extraction from three sides: whether a selector's signature matches a
// message, how message_rank orders the candidates, and what the extracted fields hold in values,
// coordinates, projection and units. Files are read to bytes and either parsed into messages,
// whose product or grid members a test may then alter, or handed whole to the extract helper.
// Results are compared with stored references, with the decoder's own unpacked values, or with
// build_selected_field run on the message expected to win. Many tests address messages by
// position, so they depend on the order inside the data files.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
fs::path data_dir() {
  return fs::path(CORVANE_TEST_DATA_DIR);
}
fs::path shared_dir() {
  return corvane_test::shared_testdata_dir();
}

// A parse failure is recorded by a non-fatal EXPECT and yields an empty list, so the calling test
// carries on. Callers that index into the result should therefore know its size first, as the
// Ranking fixture does.
std::vector<Grib2Message> parse(const fs::path& path) {
  auto file = Grib2File::from_bytes(read_bytes(path));
  EXPECT_TRUE(file.has_value()) << path;
  return file ? std::move(file->messages) : std::vector<Grib2Message>{};
}

FieldSelector sel(CanonicalField f, VerticalSelector v, FieldProduct p = {}) {
  return {f, v, p};
}
VerticalSelector agl(std::uint16_t m) {
  return VerticalSelector::height_above_ground_meters(m);
}
VerticalSelector hpa(std::uint16_t p) {
  return VerticalSelector::isobaric_hpa(p);
}

// These shared selectors leave the product at its default, which the ranking tests treat as no
// particular statistic being asked for. Tests that want one copy the selector and set its product.
const FieldSelector kT2 = sel(CanonicalField::Temperature, agl(2));
const FieldSelector kRh2 = sel(CanonicalField::RelativeHumidity, agl(2));
const FieldSelector kU10 = sel(CanonicalField::UWind, agl(10));
const FieldSelector kV10 = sel(CanonicalField::VWind, agl(10));
const FieldSelector kApcp = sel(CanonicalField::TotalPrecipitation, VerticalSelector::surface());

// The canonical selector of an oracle case's key.
std::map<std::string, FieldSelector> selectors_by_key() {
  // The keys have to equal the "selector" strings of the oracle file, since they are looked up
  // with at().
  return {
      {"temperature_2m_agl", kT2},
      {"geopotential_height_500hpa", sel(CanonicalField::GeopotentialHeight, hpa(500))},
      {"u_wind_10m_agl", kU10},
      {"v_wind_10m_agl", kV10},
      {"dewpoint_2m_agl", sel(CanonicalField::Dewpoint, agl(2))},
      {"smoke_mass_density_8m_agl", sel(CanonicalField::SmokeMassDensity, agl(8))},
  };
}

// Passes no file name, so the route can depend only on the model and the bytes; tests about names
// call the long function themselves. Without an hour, no forecast time is asked for.
std::expected<PartialExtraction, IoError> extract(ModelId model, const std::vector<std::uint8_t>& bytes,
                                                  std::vector<FieldSelector> selectors,
                                                  std::optional<std::uint16_t> hour = std::nullopt) {
  return corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      model, bytes, std::nullopt, selectors, std::nullopt, hour);
}

// Sets only the parameter triple and the first surface, which is enough for matching but leaves no
// usable grid or data. The surface value is in the message's own unit, so a 500 hPa level is
// passed as 50000 Pa. The last three arguments are discipline, category and number.
Grib2Message message_at(double surface_value, std::uint8_t surface_type, std::uint8_t d, std::uint8_t c,
                        std::uint8_t n) {
  Grib2Message m;
  m.discipline = d;
  m.product.parameter_category = c;
  m.product.parameter_number = n;
  m.product.first_surface_type = surface_type;
  m.product.first_surface_value = surface_value;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Signatures

TEST(Signature, LevelTolerancesAreStrict) {
  const auto t2 = *StructuredMessageSelector::try_from(kT2);
  EXPECT_TRUE(t2.matches(message_at(2.0, 103, 0, 0, 0)));
  EXPECT_TRUE(t2.matches(message_at(2.2, 118, 0, 0, 0)));
  // 2.25 - 2.0 is exactly 0.25 in binary, so this refusal does not hang on rounding: the tolerance
  // is above 0.2 m and a difference of 0.25 m is already outside it.
  EXPECT_FALSE(t2.matches(message_at(2.25, 103, 0, 0, 0)));
  EXPECT_FALSE(t2.matches(message_at(2.0, 1, 0, 0, 0)));
  // The right level is not enough: number 6 in the temperature category is dew point.
  EXPECT_FALSE(t2.matches(message_at(2.0, 103, 0, 0, 6)));

  const auto z500 = *StructuredMessageSelector::try_from(sel(CanonicalField::GeopotentialHeight, hpa(500)));
  EXPECT_TRUE(z500.matches(message_at(50000, 100, 0, 3, 5)));
  // The selector counts in hPa and the message in Pa. 500 hPa becomes 50000; 20 Pa away still
  // matches and 30 Pa away does not.
  EXPECT_TRUE(z500.matches(message_at(50020, 100, 0, 3, 5)));
  EXPECT_FALSE(z500.matches(message_at(50030, 100, 0, 3, 5)));

  const auto gust = *StructuredMessageSelector::try_from(sel(CanonicalField::WindGust, agl(10)));
  // A gust coded on the ground surface, type 1, is taken whatever its surface value, as 1234
  // shows. Coded as a height above ground, type 103, it has to lie at the 10 m asked for.
  EXPECT_TRUE(gust.matches(message_at(0, 1, 0, 2, 22)));
  EXPECT_TRUE(gust.matches(message_at(1234, 1, 0, 2, 22)));
  EXPECT_TRUE(gust.matches(message_at(10, 103, 0, 2, 22)));
  EXPECT_FALSE(gust.matches(message_at(80, 103, 0, 2, 22)));

  // Cloud layers are told apart by their surface type, whatever the placement's name says.
  const auto low = *StructuredMessageSelector::try_from(
      sel(CanonicalField::LowCloudCover, VerticalSelector::entire_atmosphere()));
  // Type 10 is the entire atmosphere in the code table, the very placement the selector names, yet
  // it is refused and the low cloud layer, 214, is taken.
  EXPECT_TRUE(low.matches(message_at(0, 214, 0, 6, 3)));
  EXPECT_FALSE(low.matches(message_at(0, 10, 0, 6, 3)));

  // Updraft helicity is judged on the 5000 m top producers write first.
  const auto uh = *StructuredMessageSelector::try_from(
      sel(CanonicalField::UpdraftHelicity, VerticalSelector::height_above_ground_layer_meters(2000, 5000)));
  // Only the first surface is set here, so of the 2000 to 5000 m layer just the 5000 m end is
  // judged. Parameter numbers 199 and 15 both count as updraft helicity; a first surface of 2000 m
  // does not fit.
  EXPECT_TRUE(uh.matches(message_at(5000, 103, 0, 7, 199)));
  EXPECT_TRUE(uh.matches(message_at(5000, 103, 0, 7, 15)));
  EXPECT_FALSE(uh.matches(message_at(2000, 103, 0, 7, 199)));

  const auto mslp = *StructuredMessageSelector::try_from(
      sel(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level()));
  // Centres code sea-level pressure under different numbers, depending on the reduction used, so
  // one selector accepts four of them. Number 5 is geopotential height and must fail although the
  // surface type fits.
  for (std::uint8_t n : {0, 1, 192, 198}) EXPECT_TRUE(mslp.matches(message_at(0, 101, 0, 3, n))) << int(n);
  EXPECT_FALSE(mslp.matches(message_at(0, 101, 0, 3, 5)));
  EXPECT_EQ(mslp.units(), "Pa");
}

// A selector that cannot be translated is an error from try_from, not a matcher that finds
// nothing, and the message carries the selector's display name so that a caller with many
// selectors can tell which one was refused.
TEST(Signature, UnsupportedSelectorsNameThemselves) {
  // Several entries sit just outside the supported set. Hybrid levels 0 and 51 are refused while
  // 50 is accepted below; wind at 80 m is refused while 10 m works; temperature at 1000 hPa is
  // refused while 850 hPa is used on the NAM files.
  const std::vector<FieldSelector> refused = {
      sel(CanonicalField::Temperature, VerticalSelector::surface()),
      sel(CanonicalField::Dewpoint, hpa(500)),
      sel(CanonicalField::Temperature, hpa(1000)),
      sel(CanonicalField::Pressure, VerticalSelector::hybrid_level(0)),
      sel(CanonicalField::Pressure, VerticalSelector::hybrid_level(51)),
      sel(CanonicalField::UWind, agl(80)),
      sel(CanonicalField::RelativeVorticity, hpa(500)),
      sel(CanonicalField::LightningFlashDensity, VerticalSelector::surface()),
      sel(CanonicalField::UpdraftHelicity, VerticalSelector::height_above_ground_layer_meters(0, 3000)),
  };
  for (const auto& s : refused) {
    auto r = StructuredMessageSelector::try_from(s);
    ASSERT_FALSE(r.has_value()) << s.display();
    EXPECT_EQ(r.error().message(),
              "selector '" + s.display() + "' is not supported by structured GRIB extraction");
  }
  EXPECT_EQ(StructuredMessageSelector::try_from(sel(CanonicalField::Temperature, VerticalSelector::surface()))
                .error()
                .message(),
            "selector 'temperature@surface' is not supported by structured GRIB extraction");
  // The product does not enter the translation.
  EXPECT_TRUE(StructuredMessageSelector::try_from(
                  sel(CanonicalField::Temperature, agl(2), FieldProduct::percentile_of(90)))
                  .has_value());
  EXPECT_TRUE(
      StructuredMessageSelector::try_from(sel(CanonicalField::Pressure, VerticalSelector::hybrid_level(50)))
          .has_value());
}

// ---------------------------------------------------------------------------------------------
// Ranking, on a real 2 m temperature message whose product definition is varied.

class Ranking : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the file is parsed afresh and no
  // change leaks between tests. The size check protects the fixed positions 1, 2 and 5 used by the
  // accessors; if it fails, the test body is not run.
  void SetUp() override {
    messages_ = parse(data_dir() / "io" / "nam_awp211_f012_sfc.grib2");
    ASSERT_EQ(messages_.size(), 6u);
  }
  // The accessors return copies, so a test can rewrite a message's product definition and still
  // call again for the untouched one.
  Grib2Message t2() const { return messages_[1]; }
  Grib2Message rh2() const { return messages_[2]; }
  Grib2Message apcp() const { return messages_[5]; }
  std::vector<Grib2Message> messages_;
};

// One real message is given each combination of template, derived-forecast code and percentile in
// turn, so that nothing but the product definition can change the rank. A lower rank is preferred.
TEST_F(Ranking, TableOfProducts) {
  struct Case {
    std::uint16_t tmpl;
    std::optional<std::uint8_t> derived;
    std::optional<std::uint8_t> percentile;
    FieldProduct product;
    // An empty rank means the message must not be taken at all, while a large number only loses to
    // smaller ones.
    std::optional<std::uint8_t> rank;
  };
  const std::vector<Case> cases = {
      {0, {}, {}, {}, 0},
      {1, {}, {}, {}, 1},
      {8, {}, {}, {}, 10},
      {2, 1, {}, {}, 20},
      {2, 2, {}, {}, std::nullopt},
      {6, {}, 90, {}, std::nullopt},
      {15, {}, {}, {}, std::nullopt},
      {2, 0, {}, FieldProduct::of(FP::EnsembleMean), 0},
      {2, 1, {}, FieldProduct::of(FP::EnsembleMean), 0},
      {2, 2, {}, FieldProduct::of(FP::EnsembleMean), std::nullopt},
      {12, 3, {}, FieldProduct::of(FP::EnsembleStandardDeviation), 0},
      {2, 4, {}, FieldProduct::of(FP::EnsembleSpread), 0},
      {2, 8, {}, FieldProduct::of(FP::EnsembleMinimum), 0},
      {2, 9, {}, FieldProduct::of(FP::EnsembleMaximum), 0},
      {0, {}, {}, FieldProduct::of(FP::EnsembleMean), std::nullopt},
      {6, {}, 90, FieldProduct::percentile_of(90), 0},
      {10, {}, 90, FieldProduct::percentile_of(90), 0},
      {6, {}, 50, FieldProduct::percentile_of(90), std::nullopt},
      {2, 195, {}, FieldProduct::percentile_of(90), 5},
      {2, 204, {}, FieldProduct::percentile_of(95), 5},
      {2, 195, {}, FieldProduct::percentile_of(91), std::nullopt},
  };
  for (const auto& c : cases) {
    Grib2Message m = t2();
    m.product.template_number = c.tmpl;
    m.product.derived_forecast = c.derived;
    m.product.percentile = c.percentile;
    FieldSelector s = kT2;
    s.product = c.product;
    EXPECT_EQ(corvane_io::message_rank(m, s, std::nullopt), c.rank)
        << "template " << c.tmpl << " product " << c.product.as_slug();
  }
  // Categorical fields and gusts are taken from any non-ensemble template.
  Grib2Message m = t2();
  m.product.template_number = 15;
  // Template 15 was refused for temperature in the table above. The message still carries the
  // temperature parameter here, so the result also shows that message_rank judges the product
  // definition and leaves the parameter to the signature.
  EXPECT_EQ(corvane_io::message_rank(m, sel(CanonicalField::WindGust, agl(10)), std::nullopt), 0);
  EXPECT_EQ(corvane_io::message_rank(m, sel(CanonicalField::CategoricalSnow, VerticalSelector::surface()),
                                     std::nullopt),
            0);
}

TEST_F(Ranking, PrecipitationAndProbability) {
  Grib2Message acc = apcp();  // real 0-12 h accumulation, template 4.8
  ASSERT_EQ(acc.product.template_number, 8);
  // Precipitation turns the usual preference round: template 8, which ranks 10 for temperature,
  // ranks 0 here, and an instantaneous message ranks 10 further down.
  EXPECT_EQ(corvane_io::message_rank(acc, kApcp, std::nullopt), 0);
  // The message's forecast time is the start of its range, 0, so it meets hour 12 only through its
  // end, 0 + 12. That costs one rank.
  EXPECT_EQ(corvane_io::message_rank(acc, kApcp, 12), 1);  // range ends at the hour
  // Hour 6 lies inside the 0-12 h range but is not where it ends, and that is not enough.
  EXPECT_EQ(corvane_io::message_rank(acc, kApcp, 6), std::nullopt);
  // The derived code counts even though the template stays at 8: code 1 moves the accumulation
  // from 0 to 20, and code 2 rules it out.
  acc.product.derived_forecast = 1;
  EXPECT_EQ(corvane_io::message_rank(acc, kApcp, std::nullopt), 20);
  acc.product.derived_forecast = 2;
  EXPECT_EQ(corvane_io::message_rank(acc, kApcp, std::nullopt), std::nullopt);
  Grib2Message inst = apcp();
  inst.product.template_number = 0;
  // Template 0 describes a moment and has no statistical range, so the length is cleared along
  // with the template change.
  inst.product.statistical_time_length.reset();
  EXPECT_EQ(corvane_io::message_rank(inst, kApcp, std::nullopt), 10);

  // Probabilities: the selector's thresholds against the limits the probability type uses.
  Grib2Message prob = apcp();
  prob.product.template_number = 9;
  const auto pop = sel(CanonicalField::ProbabilityOfPrecipitation, VerticalSelector::surface());
  // For a field that is itself a probability, the plain selector takes template 9 at rank 0
  // without naming any threshold.
  EXPECT_EQ(corvane_io::message_rank(prob, pop, std::nullopt), 0);
  struct Case {
    std::optional<std::uint8_t> type;
    std::optional<double> lower, upper;
    // The selection holds the type, the threshold exceeded and the threshold stayed under, the
    // last two in thousandths: 254 stands for a limit of 0.254.
    ProbabilitySelection want;
    bool match;
  };
  // Which message limit is compared depends on the type. Type 1 means above the upper limit, so an
  // upper limit of 0.254 answers the exceeded threshold 254; type 0 means below the lower limit,
  // so -5.0 answers the other member, -5000. Types 3 and 4 are above the lower and below the upper
  // limit, and type 2 uses both. An empty member of the selection sets no condition, but a type
  // asked for and absent from the message is a refusal. For rounding, 0.2544 becomes 254 and
  // matches, 0.2545 becomes 255 and does not.
  const std::vector<Case> cases = {
      {1, {}, 0.254, {{}, 254, {}}, true},   {1, {}, 0.254, {{}, {}, 254}, false},
      {1, {}, 0.2544, {{}, 254, {}}, true},  // rounded to thousandths
      {1, {}, 0.2545, {{}, 254, {}}, false}, {0, -5.0, {}, {{}, {}, -5000}, true},
      {0, -5.0, {}, {{}, -5000, {}}, false}, {3, 12.7, {}, {3, 12700, {}}, true},
      {3, 12.7, {}, {1, 12700, {}}, false},  {4, {}, 1.0, {{}, {}, 1000}, true},
      {2, 0.0, 1.0, {{}, 0, 1000}, true},    {2, 0.0, 1.0, {{}, 1, 1000}, false},
      {{}, 0.0, {}, {{}, 0, {}}, true},      {{}, 0.0, {}, {{}, {}, 5}, false},
      {1, {}, 0.254, {{}, {}, {}}, true},    {{}, {}, {}, {1, {}, {}}, false},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    Grib2Message m = apcp();
    m.product.template_number = 9;
    m.product.probability_type = c.type;
    m.product.lower_limit = c.lower;
    m.product.upper_limit = c.upper;
    FieldSelector s = kApcp;
    s.product = FieldProduct::probability_of(c.want);
    // Only the presence of a rank is compared. Cases are counted from 0 along the rows of the
    // table, so "case 3" is the 0.2545 entry.
    EXPECT_EQ(corvane_io::message_rank(m, s, std::nullopt).has_value(), c.match) << "case " << k;
  }
}

TEST_F(Ranking, ForecastHourUnits) {
  struct Case {
    std::uint8_t unit;
    std::uint32_t time;
    std::uint16_t hour;
    bool match;
  };
  // The first number is the GRIB time unit: 0 minutes, 1 hours, 2 days, 10, 11 and 12 blocks of 3,
  // 6 and 12 hours, 13 seconds. So 720 minutes, 4 x 3 h and 2 x 6 h are all hour 12. 730 minutes
  // is not cut down to 12, and 12 seconds is not 12 hours. 200000000 days is 4.8 billion hours,
  // beyond 32 bits, and must not match as a wrapped hour.
  const std::vector<Case> cases = {
      {1, 12, 12, true}, {0, 720, 12, true}, {0, 730, 12, false}, {2, 1, 24, true},         {10, 4, 12, true},
      {11, 2, 12, true}, {12, 1, 12, true},  {13, 12, 12, false}, {2, 200000000, 0, false},
  };
  for (const auto& c : cases) {
    Grib2Message m = t2();
    m.product.time_unit = c.unit;
    m.product.forecast_time = c.time;
    EXPECT_EQ(corvane_io::message_rank(m, kT2, c.hour).has_value(), c.match)
        << int(c.unit) << " " << c.time << " -> " << c.hour;
  }
}

// Several candidates for one selector: the rank decides, an equal rank keeps the earlier message.
// The 2 m humidity message's data stands in for the losing candidates so the winner is visible.
TEST_F(Ranking, BestCandidateWins) {
  // Names the winner by its first value: a 2 m temperature in kelvin lies above 150, while
  // relative humidity in percent stays well below it. An extraction that returns no field gives
  // "missing".
  const auto pick = [&](std::vector<Grib2Message> msgs, FieldSelector s, std::optional<std::uint16_t> hour) {
    auto r = corvane_io::extract_fields_from_grib2_partial_inner(msgs, std::vector{s}, hour);
    EXPECT_TRUE(r.has_value());
    if (!r || r->fields.empty()) return std::string("missing");
    return std::string(r->fields[0].values[0] > 150.0f ? "t2" : "rh");
  };
  // Copies the temperature message's discipline and whole product definition, level and time
  // included, onto another message whose grid and data stay as they are. The template is set last
  // because copying the product would overwrite it.
  const auto as_t2 = [&](Grib2Message m, std::uint16_t tmpl) {
    const Grib2Message ref = t2();
    m.discipline = ref.discipline;
    m.product = ref.product;
    m.product.template_number = tmpl;
    return m;
  };
  // 4.1 is taken only when no 4.0 exists, in either order.
  EXPECT_EQ(pick({as_t2(rh2(), 1), t2()}, kT2, {}), "t2");
  EXPECT_EQ(pick({t2(), as_t2(rh2(), 1)}, kT2, {}), "t2");
  // Rank is a preference and not a filter: alone in the file, the 4.1 message is taken.
  EXPECT_EQ(pick({as_t2(rh2(), 1)}, kT2, {}), "rh");
  // Equal rank: the earlier message.
  EXPECT_EQ(pick({as_t2(rh2(), 0), t2()}, kT2, {}), "rh");
  // Instantaneous at the hour beats a statistic ending at it (5 h + 1 h).
  Grib2Message stat = as_t2(rh2(), 8);
  // The range starts at 11 and lasts one hour, unit 1 being hours, so it ends at 12, the forecast
  // hour of the temperature message.
  stat.product.forecast_time = 11;
  stat.product.statistical_time_unit = 1;
  stat.product.statistical_time_length = 1;
  EXPECT_EQ(pick({stat, t2()}, kT2, 12), "t2");
  EXPECT_EQ(pick({stat}, kT2, 12), "rh");
  // Asked for hour 11, the temperature message at 12 drops out and the statistic answers through
  // the start of its range, although its rank is the worse one.
  EXPECT_EQ(pick({stat, t2()}, kT2, 11), "rh");
  // Precipitation: the accumulation beats an instantaneous message at the same hour.
  Grib2Message acc = apcp();
  Grib2Message inst = apcp();
  inst.product.template_number = 0;
  // Moved to hour 12, where the accumulation's range ends, so that the hour excludes neither
  // message and only the rank can separate them.
  inst.product.forecast_time = 12;
  inst.product.statistical_time_length.reset();
  inst.product.statistical_time_unit.reset();
  auto r =
      corvane_io::extract_fields_from_grib2_partial_inner(std::vector{inst, acc}, std::vector{kApcp}, 12);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->fields.size(), 1u);
  auto only_acc = corvane_io::build_selected_field(acc, kApcp, "kg/m^2");
  EXPECT_EQ(r->fields[0], *only_acc);
}

// ---------------------------------------------------------------------------------------------
// Real files against the ecCodes oracle

struct OracleCase {
  Json json;
  fs::path path;
};

// The "shared" flag of a case decides which directory its file is looked for in. Each case keeps
// its own copy of its JSON object, because the parsed document ends with this function.
std::vector<OracleCase> oracle_cases() {
  std::ifstream in(data_dir() / "io" / "extract_oracle.json");
  const Json all = Json::parse(in);
  std::vector<OracleCase> out;
  for (const Json& c : all["cases"]) {
    const std::string file = c["file"];
    out.push_back({c, c["shared"].get<bool>() ? shared_dir() / file : data_dir() / "io" / file});
  }
  return out;
}

// The shape is asserted first, because the point index below is meaningful only when the widths
// agree. A failed ASSERT leaves this helper and not the test that called it.
void check_against_oracle(const OracleCase& c, const SelectedField2D& field) {
  const Json& j = c.json;
  ASSERT_EQ(field.grid.nx(), j["nx"].get<std::size_t>());
  ASSERT_EQ(field.grid.ny(), j["ny"].get<std::size_t>());
  const auto [lo, hi] = std::minmax_element(field.values.begin(), field.values.end());
  // The tolerance is relative, with a floor of 1 so that values near zero get an absolute one: an
  // extreme of 300 may be off by 0.03 and one of 0.2 by 0.0001. The single points below are held
  // ten times tighter.
  EXPECT_NEAR(*lo, j["min"].get<double>(), 1e-4 * std::max(1.0, std::fabs(j["min"].get<double>())));
  EXPECT_NEAR(*hi, j["max"].get<double>(), 1e-4 * std::max(1.0, std::fabs(j["max"].get<double>())));
  for (const Json& p : j["points"]) {
    // Rows are counted in extracted order, from the north edge, so the oracle's row and column
    // turn straight into an index of the field.
    const std::size_t k = p["row"].get<std::size_t>() * field.grid.nx() + p["col"].get<std::size_t>();
    const double v = p["value"];
    EXPECT_NEAR(field.values[k], v, 1e-5 * std::max(1.0, std::fabs(v))) << j["name"] << " at " << k;
    EXPECT_NEAR(field.grid.lat_deg()[k], p["lat"].get<double>(), 1e-3) << j["name"] << " at " << k;
    EXPECT_NEAR(field.grid.lon_deg()[k], p["lon"].get<double>(), 1e-3) << j["name"] << " at " << k;
  }
}

TEST(RealData, FieldsMatchEccodesInExtractedOrder) {
  const auto keys = selectors_by_key();
  std::size_t checked = 0;
  for (const auto& c : oracle_cases()) {
    if (!fs::exists(c.path)) continue;  // large shared files are not committed
    const auto bytes = read_bytes(c.path);
    // at() throws for an unknown key, so a selector new to the oracle file has to be added to
    // selectors_by_key as well.
    const FieldSelector s = keys.at(c.json["selector"]);
    // The prefix of the case name picks the model, and anything other than gfs or nam is extracted
    // as HRRR.
    const ModelId model = c.json["name"].get<std::string>().starts_with("gfs")   ? ModelId::Gfs
                          : c.json["name"].get<std::string>().starts_with("nam") ? ModelId::Nam
                                                                                 : ModelId::Hrrr;
    auto r = extract(model, bytes, {s});
    ASSERT_TRUE(r.has_value()) << c.json["name"] << ": " << r.error().message();
    ASSERT_EQ(r->fields.size(), 1u) << c.json["name"];
    EXPECT_TRUE(r->missing.empty());
    SCOPED_TRACE(c.json["name"].get<std::string>());
    // A wind along a Lambert grid's axes is turned to east and north when its other component is in
    // the file (checked in WindsAlongTheGridAreTurnedToEastAndNorth); ecCodes gives the decoded
    // values, which the message's own field still holds.
    const auto file = parse(c.path);
    const auto matcher = StructuredMessageSelector::try_from(s);
    ASSERT_TRUE(matcher.has_value());
    // Takes the first message that fits the signature, without ranking by product or hour.
    const auto m = std::find_if(file.begin(), file.end(), [&](const Grib2Message& x) { return matcher->matches(x); });
    ASSERT_NE(m, file.end());
    // A file with a single message has no partner component to turn a wind with, so its extracted
    // field can be compared directly. The cone depends on the grid alone, so fields other than
    // winds on such grids also take this branch; their "m/s" label does no harm because the oracle
    // check does not read units.
    if (corvane_io::grid_relative_wind_cone(m->grid) && file.size() > 1) {
      const auto decoded = corvane_io::build_selected_field(*m, s, "m/s");
      ASSERT_TRUE(decoded.has_value());
      check_against_oracle(c, *decoded);
    } else {
      check_against_oracle(c, r->fields[0]);
    }
    ++checked;
  }
  // Absent files are skipped above, so this floor keeps the test from passing with little or
  // nothing compared.
  EXPECT_GE(checked, 6u);
}

TEST(RealData, GfsGlobalRowsRunWestToEastFromMinus177_5) {
  const auto bytes = read_bytes(data_dir() / "io" / "gfs_2p50_f000_subset.grib2");
  const auto gh500 = sel(CanonicalField::GeopotentialHeight, hpa(500));
  auto r = extract(ModelId::Gfs, bytes, {kT2, gh500, kU10, kV10});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->fields.size(), 4u);
  const auto file = parse(data_dir() / "io" / "gfs_2p50_f000_subset.grib2");
  // Positions in the file of the messages behind the four selectors, listed in the order they are
  // asked for, which is also the order of the returned fields.
  const std::size_t file_index[] = {4, 1, 7, 8};
  for (std::size_t f = 0; f < 4; ++f) {
    const SelectedField2D& field = r->fields[f];
    ASSERT_EQ(field.grid.nx(), 144u);
    ASSERT_EQ(field.grid.ny(), 73u);
    EXPECT_EQ(field.native_projection, NativeProjection{NativeProjection::LatLon{}});
    // Point by point against the decoder's own values and coordinates, each row rotated by the
    // 73 points that lie east of 180 degrees.
    const auto values = *fieldcodec::grib2::unpack::unpack_message(file[file_index[f]]);
    const auto coords = fieldcodec::grib2::grid::grid_latlon(file[file_index[f]].grid);
    for (std::size_t row = 0; row < 73; ++row) {
      EXPECT_FLOAT_EQ(field.grid.lon_deg()[row * 144], -177.5f);
      EXPECT_FLOAT_EQ(field.grid.lon_deg()[row * 144 + 143], 180.0f);
      for (std::size_t col = 0; col < 144; ++col) {
        // The file's rows start at 0 E and step 2.5 degrees, so column 73 is 182.5 E, or -177.5,
        // and becomes column 0. Output column 70 takes source column 143, column 71 wraps round to
        // source column 0, and the last one, 143, takes source column 72 at 180 E.
        const std::size_t s = row * 144 + (col + 73) % 144, d = row * 144 + col;
        // Both sides are the same decoded number narrowed to float, so equality is exact and any
        // interpolation or scaling on the way would show.
        ASSERT_EQ(field.values[d], static_cast<float>(values[s]));
        ASSERT_EQ(field.grid.lat_deg()[d], static_cast<float>(coords.lat[s]));
        // The comparison is strict, so 180 stays 180 and does not become -180; the last column
        // relies on this.
        const double lon = coords.lon[s] > 180.0 ? coords.lon[s] - 360.0 : coords.lon[s];
        ASSERT_EQ(field.grid.lon_deg()[d], static_cast<float>(lon));
      }
    }
    EXPECT_FLOAT_EQ(field.grid.lat_deg()[0], 90.0f);
    EXPECT_FLOAT_EQ(field.grid.lat_deg()[72 * 144], -90.0f);
  }
  EXPECT_EQ(r->fields[0].units, "K");
  EXPECT_EQ(r->fields[1].units, "gpm");
  EXPECT_EQ(r->fields[2].units, "m/s");
}

TEST(RealData, MslpTakesTheEarlierOfEqualRanks) {
  // MSLET comes before PRMSL in GFS files; both carry the same signature family and rank.
  const auto bytes = read_bytes(data_dir() / "io" / "gfs_2p50_f000_subset.grib2");
  const auto file = parse(data_dir() / "io" / "gfs_2p50_f000_subset.grib2");
  const auto mslp = sel(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level());
  auto r = extract(ModelId::Gfs, bytes, {mslp});
  ASSERT_TRUE(r.has_value());
  // Messages 3 and 9 both fit the selector with equal rank, so the one earlier in the file is
  // expected.
  const auto mslet = corvane_io::build_selected_field(file[3], mslp, "Pa");
  ASSERT_TRUE(mslet.has_value());
  EXPECT_EQ(r->fields[0], *mslet);
  const auto prmsl = corvane_io::build_selected_field(file[9], mslp, "Pa");
  // Shows that the two candidates really differ; otherwise the equality above would hold whichever
  // one was taken.
  EXPECT_NE(r->fields[0].values, prmsl->values);
}

// A forecast file holds the last bucket and the run's total, both ending at the hour: the total is
// the field, whichever comes first; with the bucket alone, the bucket is, and its hours say so.
TEST(RealData, PrecipitationIsTheRunsTotalWhenTheFileHasIt) {
  const fs::path dir = data_dir() / "products" / "qpf";
  const auto both = read_bytes(dir / "nam_apcp_12_24_then_0_24.grib2");
  const auto total = read_bytes(dir / "nam_apcp_0_24.grib2");
  const auto bucket = read_bytes(dir / "nam_apcp_12_24.grib2");
  // A GRIB file is a plain run of messages, so joining the bytes of two files gives a valid file
  // with the total first and the bucket second.
  std::vector<std::uint8_t> reversed(total);
  reversed.insert(reversed.end(), bucket.begin(), bucket.end());
  auto only_total = extract(ModelId::Nam, total, {kApcp});
  auto only_bucket = extract(ModelId::Nam, bucket, {kApcp});
  ASSERT_TRUE(only_total && only_bucket);
  // If the total and the bucket held the same values, the table below could not tell which of them
  // was taken.
  ASSERT_NE(only_total->fields[0].values, only_bucket->fields[0].values);
  using H = corvane_io::AccumulationHours;
  // Each row gives a name, the bytes, the hour asked for, the field expected and the hours it
  // covers. The pointers refer to locals declared above, which have to outlive the loop.
  const std::tuple<const char*, const std::vector<std::uint8_t>*, std::optional<std::uint16_t>, const SelectedField2D*,
                   H>
      cases[] = {
          {"bucket then total at 24", &both, 24, &only_total->fields[0], H{0, 24}},
          {"total then bucket at 24", &reversed, 24, &only_total->fields[0], H{0, 24}},
          {"either hour unsaid", &both, std::nullopt, &only_total->fields[0], H{0, 24}},
          {"bucket alone", &bucket, 24, &only_bucket->fields[0], H{12, 24}},
      };
  for (const auto& [name, bytes, hour, expected, hours] : cases) {
    auto r = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
        ModelId::Nam, *bytes, std::nullopt, std::vector{kApcp}, std::nullopt, hour);
    ASSERT_TRUE(r.has_value()) << name;
    ASSERT_EQ(r->fields.size(), 1u) << name;
    EXPECT_EQ(r->fields[0].values, expected->values) << name;
    // The hours are found by a separate call over the same bytes, selector and hour, so checking
    // them beside the values ties both calls to the same message. The result has two levels: the
    // outer one reports an error, the inner one is empty when no message fits.
    auto covered = corvane_io::selected_accumulation_hours(*bytes, kApcp, hour);
    ASSERT_TRUE(covered && *covered) << name;
    EXPECT_EQ(**covered, hours) << name;
  }
  // Not at the hour asked for: nothing answers, and no hours are given.
  EXPECT_FALSE(*corvane_io::selected_accumulation_hours(both, kApcp, 30));
}

TEST(RealData, NamLambertFieldsAndProjection) {
  const auto bytes = read_bytes(data_dir() / "io" / "nam_awp211_f012_sfc.grib2");
  const auto orog = sel(CanonicalField::GeopotentialHeight, VerticalSelector::surface());
  auto r = extract(ModelId::Nam, bytes,
                   {kT2, kRh2, kU10, kV10, kApcp, orog, sel(CanonicalField::Dewpoint, agl(2))}, 12);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Seven selectors go in and six fields come out. The dew point, which the file lacks, is listed
  // in missing and does not fail the call.
  ASSERT_EQ(r->fields.size(), 6u);
  ASSERT_EQ(r->missing, std::vector{sel(CanonicalField::Dewpoint, agl(2))});
  for (const auto& f : r->fields) {
    EXPECT_EQ(f.grid.nx(), 93u);
    EXPECT_EQ(f.grid.ny(), 65u);
    const auto* lcc = std::get_if<NativeProjection::LambertConformal>(&f.native_projection->value);
    ASSERT_NE(lcc, nullptr);
    // Equal standard parallels describe a cone that touches the globe at 25 N.
    EXPECT_DOUBLE_EQ(lcc->standard_parallel_1_deg, 25.0);
    EXPECT_DOUBLE_EQ(lcc->standard_parallel_2_deg, 25.0);
    EXPECT_DOUBLE_EQ(lcc->central_meridian_deg, -95.0);
    // North-up: the first row lies north of the last one in every column.
    for (std::size_t col = 0; col < 93; col += 23)
      EXPECT_GT(f.grid.lat_deg()[col], f.grid.lat_deg()[64 * 93 + col]);
  }
  // Another forecast hour finds nothing.
  auto none = extract(ModelId::Nam, bytes, {kT2, kApcp}, 6);
  // No match at hour 6 is still a success, with both selectors listed as missing. The 0-12 h
  // precipitation runs across hour 6 but does not end there.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->fields.empty());
  EXPECT_EQ(none->missing.size(), 2u);
}

TEST(RealData, NamEtaIsobaricAndSurfaceFields) {
  const auto path = shared_dir() / "grib2-noaa" / "eta.grb";
  const auto path2 = shared_dir() / "grib2-noaa" / "fh.0012_tl.press_gr.awp211.grb2";
  if (!fs::exists(path) || !fs::exists(path2)) GTEST_SKIP() << "shared NAM files not present";
  for (const auto& p : {path, path2}) {
    auto r = extract(
        ModelId::Nam, read_bytes(p),
        {sel(CanonicalField::GeopotentialHeight, hpa(500)), sel(CanonicalField::Temperature, hpa(850)),
         sel(CanonicalField::UWind, hpa(250)), kT2, kU10, kV10});
    ASSERT_TRUE(r.has_value()) << p << ": " << r.error().message();
    // Each selector ends up either as a field or in missing, so the two counts add up to the six
    // asked for; at most two may be missing from either file.
    EXPECT_EQ(r->fields.size() + r->missing.size(), 6u);
    EXPECT_GE(r->fields.size(), 4u) << p;
  }
}

TEST(RealData, HrrrMessagesAndRefusals) {
  const auto noaa = shared_dir() / "grib2-noaa";
  // The committed constant freezing-rain message carries the HRRR grid.
  auto cfrzr = extract(ModelId::Hrrr, read_bytes(data_dir() / "grib" / "hrrr_cfrzr_constant.grib2"),
                       {sel(CanonicalField::CategoricalFreezingRain, VerticalSelector::surface())});
  ASSERT_TRUE(cfrzr.has_value()) << cfrzr.error().message();
  ASSERT_EQ(cfrzr->fields.size(), 1u);
  const SelectedField2D& f = cfrzr->fields[0];
  EXPECT_EQ(f.grid.nx(), 1799u);
  EXPECT_EQ(f.grid.ny(), 1059u);
  EXPECT_EQ(f.units, "0/1");
  const auto* lcc = std::get_if<NativeProjection::LambertConformal>(&f.native_projection->value);
  ASSERT_NE(lcc, nullptr);
  EXPECT_DOUBLE_EQ(lcc->standard_parallel_1_deg, 38.5);
  EXPECT_DOUBLE_EQ(lcc->standard_parallel_2_deg, 38.5);
  EXPECT_DOUBLE_EQ(lcc->central_meridian_deg, -97.5);
  // Row 0 is the north edge: the HRRR's north-west corner is near 47.8 N, 134.1 W.
  EXPECT_NEAR(f.grid.lat_deg()[0], 47.84, 0.05);
  EXPECT_NEAR(f.grid.lon_deg()[0], -134.10, 0.05);
  // Row 1058 is the last of 1059, so this index is the south-west corner.
  EXPECT_NEAR(f.grid.lat_deg()[1058 * 1799], 21.14, 0.05);

  // Echo top has no canonical field: no translatable selector takes it.
  const auto echotop = parse(data_dir() / "grib" / "hrrr_echotop.grib2");
  ASSERT_EQ(echotop.size(), 1u);
  for (auto field : corvane_core::all_canonical_fields()) {
    for (auto v :
         {VerticalSelector::surface(), VerticalSelector::entire_atmosphere(), agl(2), agl(10), agl(1000)}) {
      auto s = StructuredMessageSelector::try_from(sel(field, v));
      // Combinations that try_from refuses are passed over, since without a matcher they cannot
      // take the message.
      if (s) {
        EXPECT_FALSE(s->matches(echotop[0])) << sel(field, v).display();
      }
    }
  }

  // Temperature at the surface is refused before anything is read.
  auto t_sfc = extract(ModelId::Hrrr, read_bytes(data_dir() / "grib" / "hrrr_cfrzr_constant.grib2"),
                       {kT2, sel(CanonicalField::Temperature, VerticalSelector::surface())});
  // The 2 m temperature in the same list is translatable, yet the whole call fails: one
  // unsupported selector is an error, whereas a supported one that finds no message only goes to
  // missing.
  ASSERT_FALSE(t_sfc.has_value());
  EXPECT_EQ(t_sfc.error().message(),
            "selector 'temperature@surface' is not supported by structured GRIB extraction");

  // Composite reflectivity: the first whole message of the sample file (its tail is cut off).
  auto bytes = read_bytes(noaa / "hrrr.t11z.wrfsfcf12.grib2");
  // resize() would pad a shorter file with zeros instead of cutting it, so the length is checked
  // first. The cut leaves out the incomplete tail, because a message that stops short is a parse
  // error for the whole call.
  ASSERT_GE(bytes.size(), 600242u);
  bytes.resize(600242);
  auto refc = extract(ModelId::Hrrr, bytes,
                      {sel(CanonicalField::CompositeReflectivity, VerticalSelector::entire_atmosphere())});
  ASSERT_TRUE(refc.has_value()) << refc.error().message();
  ASSERT_EQ(refc->fields.size(), 1u);
  EXPECT_EQ(refc->fields[0].units, "dBZ");
  const auto [lo, hi] = std::minmax_element(refc->fields[0].values.begin(), refc->fields[0].values.end());
  // There is no stored reference for this field; the bounds only ask for plausible reflectivities
  // in dBZ.
  EXPECT_GE(*lo, -20.0f);
  EXPECT_LE(*hi, 80.0f);
}

// NAM 10 m winds along the axes of its Lambert grid (flag table 3.3 bit 5): extracted as east and
// north, against numpy's turn of ecCodes' values by the direction of the grid's rows measured on its
// own coordinates (tests/data/grib/make_wind_rotation_reference.py). The turn reaches about 25
// degrees at the grid's corners; alone, either component is turned with its partner from the file.
TEST(RealData, WindsAlongTheGridAreTurnedToEastAndNorth) {
  const auto bytes = read_bytes(data_dir() / "grib" / "eta_wind10m.grib2");
  const auto raw = read_bytes(data_dir() / "grib" / "eta_wind10m_earth.f32");
  // The reference file is a bare run of 4-byte floats: 93 x 65 = 6045 u values, then as many v
  // values.
  std::vector<float> reference(raw.size() / 4);
  std::memcpy(reference.data(), raw.data(), reference.size() * 4);  // little-endian, as written
  constexpr std::size_t n = 93 * 65;
  ASSERT_EQ(reference.size(), 2 * n);
  // Both components are asked for together and then each alone. Alone, the partner still has to be
  // read for the turn but must not be returned, which the size check below covers.
  for (const auto& asked : {std::vector{kU10, kV10}, std::vector{kV10}, std::vector{kU10}}) {
    auto r = extract(ModelId::Nam, bytes, asked);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->fields.size(), asked.size());
    for (const auto& f : r->fields) {
      // The half of the reference is chosen by the field's selector and not by its position,
      // because the position changes with what was asked for.
      const std::size_t base = f.selector == kU10 ? 0 : n;
      ASSERT_EQ(f.values.size(), n);
      double worst = 0.0;
      for (std::size_t k = 0; k < n; ++k) worst = std::max(worst, std::fabs(double(f.values[k]) - reference[base + k]));
      // The reference's bearings are central differences over 81 km: a tenth of a degree.
      EXPECT_LT(worst, 0.1) << (base == 0 ? "u" : "v");
    }
  }
  // The turn is the grid's: a latitude/longitude grid or one without the flag keeps its values.
  fieldcodec::grib2::grid::GridDefinition g;
  g.template_number = 30;
  // A Lambert grid, template 30, whose flags do not yet say that winds follow the grid, so no cone
  // is returned.
  g.latin1 = g.latin2 = 25.0;
  EXPECT_FALSE(corvane_io::grid_relative_wind_cone(g));
  g.resolution_flags = 0x08;
  // With both parallels equal, the cone constant is the sine of that parallel: sin 25 = 0.4226.
  // Ten degrees of longitude away from the central meridian thus turn the wind by about 4.2
  // degrees.
  EXPECT_NEAR(*corvane_io::grid_relative_wind_cone(g), std::sin(25.0 * std::numbers::pi / 180.0), 1e-12);
  g.template_number = 20;
  // On a polar stereographic grid the turn equals the longitude difference, hence 1; a projection
  // centred on the south pole, flag 0x80, reverses its sense, hence -1.
  EXPECT_EQ(corvane_io::grid_relative_wind_cone(g), 1.0);
  g.projection_centre = 0x80;
  EXPECT_EQ(corvane_io::grid_relative_wind_cone(g), -1.0);
  // The wind flag is still set here; a latitude/longitude grid gives no cone all the same, since
  // its rows already run east.
  g.template_number = 0;
  EXPECT_FALSE(corvane_io::grid_relative_wind_cone(g));
}

TEST(RealData, RapNativeFileHasNoCoordinates) {
  const auto path = shared_dir() / "grib2-noaa" / "rap.wrfnat.grib2";
  if (!fs::exists(path)) GTEST_SKIP() << "shared RAP file not present";
  auto r = extract(ModelId::Rap, read_bytes(path),
                   {sel(CanonicalField::Pressure, VerticalSelector::hybrid_level(1))});
  // Hybrid level 1 passes the translation and finds its message; the failure comes from the grid.
  // The call then returns an error naming the selector and does not list it as missing.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "grid coordinates could not be derived for selector 'pressure@hybrid_level_1'");
}

TEST(RealData, GridsWithoutCoordinatesAreReportedPerSelector) {
  // RAP's NCEP-local rotated grid (3.32769) and ICON's unstructured grid, relabelled as 2 m
  // temperature so that a selector reaches them.
  for (const char* name : {"rap_ncep32769.grib2", "icon_unstructured.grib2"}) {
    auto msgs = parse(data_dir() / "grib" / name);
    ASSERT_FALSE(msgs.empty()) << name;
    Grib2Message m = msgs[0];
    // Discipline, category and number 0, surface type 103 and height 2.0 are the signature of the
    // 2 m temperature, and template 0 makes the message a plain forecast. The grid is left alone,
    // as it is what the test is about.
    m.discipline = 0;
    m.product.template_number = 0;
    m.product.parameter_category = 0;
    m.product.parameter_number = 0;
    m.product.first_surface_type = 103;
    m.product.first_surface_value = 2.0;
    auto r =
        corvane_io::extract_fields_from_grib2_partial_inner(std::vector{m}, std::vector{kT2}, std::nullopt);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), "grid coordinates could not be derived for selector 'temperature@2m_agl'");
  }
}

// ---------------------------------------------------------------------------------------------
// Geometry: scanning modes and grids crossing 180 degrees, on the real NAM 2 m temperature.

TEST(Geometry, EveryScanningModeKeepsValuesOnTheirPoints) {
  const auto msgs = parse(data_dir() / "io" / "nam_awp211_f012_sfc.grib2");
  // In the scanning mode 0x80 runs the rows westward, 0x40 orders them from south to north, 0x20
  // makes neighbours along a column consecutive and 0x10 reverses every other row. 0x50 and 0x60
  // combine the south-to-north order with one of the last two.
  for (std::uint8_t mode : {0x00, 0x40, 0x80, 0xC0, 0x50, 0x10, 0x60, 0x20}) {
    Grib2Message m = msgs[1];
    // Only the mode changes while the first point stays, so the altered grid covers another area
    // than the real one. That does not matter, because both sides of the comparison use the same
    // altered grid.
    m.grid.scanning_mode = mode;
    // The same data read under another scanning mode: each value belongs to the point the
    // decoder places it on, whatever order extraction puts them in.
    const auto values = *fieldcodec::grib2::unpack::unpack_message(m);
    const auto coords = fieldcodec::grib2::grid::grid_latlon(m.grid);
    ASSERT_EQ(coords.lat.size(), values.size());
    std::vector<std::tuple<float, float, float>> expected, got;
    for (std::size_t k = 0; k < values.size(); ++k)
      expected.emplace_back(static_cast<float>(coords.lat[k]),
                            static_cast<float>(coords.lon[k] > 180 ? coords.lon[k] - 360 : coords.lon[k]),
                            static_cast<float>(values[k]));
    auto f = corvane_io::build_selected_field(m, kT2, "K");
    ASSERT_TRUE(f.has_value()) << int(mode);
    const std::size_t nx = f->grid.nx(), ny = f->grid.ny();
    for (std::size_t k = 0; k < f->values.size(); ++k)
      got.emplace_back(f->grid.lat_deg()[k], f->grid.lon_deg()[k], f->values[k]);
    // Extraction may reorder points, so each one is kept as a latitude, longitude and value triple
    // and both lists are sorted. A value that landed on the wrong point would then leave the lists
    // unequal.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << "mode " << int(mode);
    // North-up and west to east along the middle column and row.
    for (std::size_t r = 1; r < ny; ++r)
      EXPECT_LT(f->grid.lat_deg()[r * nx + nx / 2], f->grid.lat_deg()[(r - 1) * nx + nx / 2]) << int(mode);
    for (std::size_t c = 1; c < nx; ++c) {
      double step = f->grid.lon_deg()[ny / 2 * nx + c] - f->grid.lon_deg()[ny / 2 * nx + c - 1];
      if (step < -180) step += 360;  // -i rows start at the same corner and reach past 180
      EXPECT_GT(step, 0.0) << int(mode);
    }
  }
}

TEST(Geometry, ProjectedGridAcross180KeepsItsPointOrder) {
  const auto msgs = parse(data_dir() / "io" / "nam_awp211_f012_sfc.grib2");
  Grib2Message m = msgs[1];
  // The orientation and the first point move by the same 85 degrees, so the grid keeps its shape
  // and is only turned round the pole.
  m.grid.lov -= 85.0;  // the grid now spans about 140 E to 135 W
  m.grid.lo1 -= 85.0;
  const auto coords = fieldcodec::grib2::grid::grid_latlon(m.grid);
  auto f = corvane_io::build_selected_field(m, kT2, "K");
  ASSERT_TRUE(f.has_value());
  const std::size_t nx = 93, ny = 65;
  bool crosses = false;
  for (std::size_t r = 0; r < ny; ++r) {
    for (std::size_t c = 0; c < nx; ++c) {
      // Output row 0 comes from source row 64. The columns are not rotated as they are for the
      // global grid, since moving them would part neighbouring points of the projection.
      const std::size_t s = (ny - 1 - r) * nx + c;  // +j rows flipped, nothing else
      const double lon = coords.lon[s] > 180 ? coords.lon[s] - 360 : coords.lon[s];
      ASSERT_EQ(f->grid.lon_deg()[r * nx + c], static_cast<float>(lon));
      ASSERT_EQ(f->grid.lat_deg()[r * nx + c], static_cast<float>(coords.lat[s]));
      // A longitude smaller than its western neighbour's marks the step from near 180 to near
      // -180. Without such a step the grid would not reach the case under test, so it is required
      // below.
      if (c > 0 && f->grid.lon_deg()[r * nx + c] < f->grid.lon_deg()[r * nx + c - 1]) crosses = true;
    }
  }
  EXPECT_TRUE(crosses);
  const auto* lcc = std::get_if<NativeProjection::LambertConformal>(&f->native_projection->value);
  // Moving the central meridian from -95 by 85 degrees west puts it on the antimeridian, which is
  // reported as 180 and not as -180.
  EXPECT_DOUBLE_EQ(lcc->central_meridian_deg, 180.0);
}

TEST(Geometry, NativeProjectionTable) {
  fieldcodec::grib2::grid::GridDefinition g;
  g.template_number = 20;
  g.lad = 60;
  g.lov = 249;
  g.projection_centre = 0x80;
  // The orientation is brought into the range up to 180, 249 - 360 = -111, and the last member is
  // true because 0x80 puts the projection centre at the south pole.
  EXPECT_EQ(corvane_io::native_projection_of(g),
            (NativeProjection{NativeProjection::PolarStereographic{60, -111, true}}));
  // Clears what the polar case set, so that none of it can reach the Mercator result.
  g = {};
  g.template_number = 10;
  g.lad = 20;
  g.lo1 = 170;
  g.lo2 = 200;
  // The Mercator central meridian is the middle of the first and last longitudes: (170 + 200) / 2
  // = 185, reported as -175.
  EXPECT_EQ(corvane_io::native_projection_of(g), (NativeProjection{NativeProjection::Mercator{20, -175}}));
  g.template_number = 30;
  g.latin1 = 33;
  g.latin2 = 45;
  g.lov = 262.5;
  EXPECT_EQ(corvane_io::native_projection_of(g),
            (NativeProjection{NativeProjection::LambertConformal{33, 45, -97.5}}));
  // Template 40, a Gaussian grid, counts as latitude/longitude although its rows are not evenly
  // spaced. A template without a projection of its own, such as 32769, keeps its number in Other.
  g.template_number = 40;
  EXPECT_EQ(corvane_io::native_projection_of(g), NativeProjection{NativeProjection::LatLon{}});
  g.template_number = 32769;
  EXPECT_EQ(corvane_io::native_projection_of(g), NativeProjection{NativeProjection::Other{32769}});
}

// ---------------------------------------------------------------------------------------------
// Routing, NBM winds and failures

TEST(Routing, ModelsAndFailures) {
  const auto nam = read_bytes(data_dir() / "io" / "nam_awp211_f012_sfc.grib2");
  auto wrf = extract(ModelId::WrfGdex, nam, {kT2});
  // The bytes are readable GRIB2, so the refusal comes from the model alone.
  ASSERT_FALSE(wrf.has_value());
  EXPECT_EQ(wrf.error().message(),
            "wrf error: WRF/GDEX NetCDF support is not compiled; rebuild with --features wrf");

  auto aifs_path = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      ModelId::Aifs, nam, std::string_view("/archive/run/lead_006.NC"), std::vector{kT2}, std::nullopt,
      std::nullopt);
  ASSERT_FALSE(aifs_path.has_value());
  // The kind of error shows the route taken: for aifs, a name ending in .NC goes to the archive
  // decoder, upper case included, even though the bytes are GRIB2.
  EXPECT_TRUE(aifs_path.error().get_if<IoError::Earth2Archive>());
  // GRIB2 bytes under a name that is not an archive's go the GRIB2 way for aifs too.
  for (const char* name : {"/x/.nc", "/x/a.nc.grib2", "/x/..", "/x/nc"}) {
    // None of these names has the extension nc. The dot of "/x/.nc" opens the file name and so
    // starts no extension, "a.nc.grib2" ends in another one, ".." is a directory name and "nc" has
    // no dot.
    auto r = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
        ModelId::Aifs, nam, std::string_view(name), std::vector{kT2}, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(r->fields.size(), 1u);
  }

  // The check needs the CDF mark with its version byte and the variable names somewhere in the
  // bytes; this buffer is no complete NetCDF file. Changing the version from 2 to 3 below is
  // enough to fail it.
  std::vector<std::uint8_t> cdf = {'C', 'D', 'F', 2};
  for (char ch : std::string("..lat..lon..t2m")) cdf.push_back(static_cast<std::uint8_t>(ch));
  EXPECT_TRUE(corvane_io::looks_like_earth2_archive(cdf));
  cdf[3] = 3;
  EXPECT_FALSE(corvane_io::looks_like_earth2_archive(cdf));

  // An empty selector list answers without reading; bytes without GRIB are an empty file.
  auto empty = extract(ModelId::Nam, {}, {});
  ASSERT_TRUE(empty.has_value());
  auto garbage = extract(ModelId::Nam, std::vector<std::uint8_t>(100, 0x55), {kT2});
  ASSERT_TRUE(garbage.has_value());
  EXPECT_EQ(garbage->missing, std::vector{kT2});
  // A message cut short is the decoder's parse error.
  auto truncated = extract(ModelId::Hrrr, read_bytes(data_dir() / "grib" / "hrrr_truncated.grib2"), {kT2});
  // Bytes without a GRIB mark only leave the selector missing, but a message that begins and then
  // breaks off fails the call.
  ASSERT_FALSE(truncated.has_value());
  EXPECT_TRUE(truncated.error().message().starts_with("grib error: Parse error: "))
      << truncated.error().message();

  // A zero-width grid.
  auto msgs = parse(data_dir() / "io" / "nam_awp211_f012_sfc.grib2");
  // Only the width is cleared, so the error text still shows the real height of 65 and is raised
  // before any field is built.
  msgs[1].grid.ni = 0;
  auto zero = corvane_io::build_selected_field(msgs[1], kT2, "K");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "invalid grid shape: nx=0, ny=65");
}

TEST(Routing, NbmWindsFromSpeedAndDirection) {
  // Real NAM messages with the 10 m winds relabelled as speed and direction: 10 m/s from 270.
  const auto bytes = read_bytes(data_dir() / "io" / "nbm_like_wind_10m.grib2");
  auto r = extract(ModelId::Nbm, bytes, {kU10, kT2, kV10});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->missing.empty());
  ASSERT_EQ(r->fields.size(), 3u);
  // The winds are computed after the ordinary extraction and appended to it, so the temperature
  // comes first although it was asked for second.
  EXPECT_EQ(r->fields[0].selector, kT2);
  EXPECT_EQ(r->fields[1].selector, kU10);
  EXPECT_EQ(r->fields[2].selector, kV10);
  for (std::size_t k = 0; k < r->fields[1].values.size(); ++k) {
    // Direction is where the wind comes from: u = -10 sin 270 = 10 and v = -10 cos 270 = 0. The
    // tolerance takes up the rounding of a cosine that is not exactly zero.
    ASSERT_NEAR(r->fields[1].values[k], 10.0f, 1e-5);
    ASSERT_NEAR(r->fields[2].values[k], 0.0f, 1e-5);
  }
  EXPECT_EQ(r->fields[1].units, "m/s");
  EXPECT_EQ(r->fields[1].grid, r->fields[0].grid);
  EXPECT_EQ(r->fields[2].native_projection, r->fields[0].native_projection);
  // Only one of them asked for: only that one is added.
  auto only_v = extract(ModelId::Nbm, bytes, {kV10});
  ASSERT_TRUE(only_v.has_value());
  // Both speed and direction are needed to compute v, but u was not asked for and must not appear
  // as an extra field.
  ASSERT_EQ(only_v->fields.size(), 1u);
  EXPECT_EQ(only_v->fields[0].selector, kV10);
  // Other models do not derive.
  auto hrrr = extract(ModelId::Hrrr, bytes, {kU10, kV10});
  ASSERT_TRUE(hrrr.has_value());
  // The same bytes hold the same speed and direction, so the two missing winds show that the
  // derivation depends on the model and not on the file's content.
  EXPECT_EQ(hrrr->missing.size(), 2u);
}

}  // namespace
