/*
 * Pins down the text and JSON forms of the model and source identifiers, the checks on cycles and
 * run requests, and the wording of the errors they report. Nearly every test walks a table of
 * inputs with their expected results and streams the input into the failure text, so a broken row
 * can be found. Parsers and factories return a result that holds either a value or a CorvaneError,
 * and the tests look at which one it is before reading it. Tests share no state and may run in any
 * order. Counts, positions and messages are written out literally, so adding, renaming or
 * reordering a variant means updating them here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/ids.hpp"

namespace corvane_core {
namespace {

// Every slug and alias of the model table parses to its variant; the tables are exact.
struct NameCase {
  // Raw text handed to the parser, before any trimming or lower-casing.
  const char* input;
  ModelId expected;
};

// Each accepted spelling is listed by hand instead of being read from aliases(), so an alias
// attached to the wrong model shows up as a mismatch. The last rows repeat known names with
// capitals and surrounding white space.
TEST(CoreModelIdParser, AcceptsEverySlugAndAlias) {
  const NameCase cases[] = {
      {"hrrr", ModelId::Hrrr},
      {"hrrr-ak", ModelId::HrrrAk},
      {"hrrrak", ModelId::HrrrAk},
      {"hrrr_ak", ModelId::HrrrAk},
      {"hrrr-alaska", ModelId::HrrrAk},
      {"hrrr_alaska", ModelId::HrrrAk},
      {"gfs", ModelId::Gfs},
      {"gfs-0p25", ModelId::Gfs},
      {"gfs_0p25", ModelId::Gfs},
      {"gfs-0.25", ModelId::Gfs},
      {"gfs_0.25", ModelId::Gfs},
      {"gdas", ModelId::Gdas},
      {"gdas-0p25", ModelId::Gdas},
      {"gdas_0p25", ModelId::Gdas},
      {"gdas-0.25", ModelId::Gdas},
      {"gdas_0.25", ModelId::Gdas},
      {"gefs", ModelId::Gefs},
      {"gefs-ens", ModelId::Gefs},
      {"gefs_ens", ModelId::Gefs},
      {"gefs-ensemble", ModelId::Gefs},
      {"aigfs", ModelId::Aigfs},
      {"ai-gfs", ModelId::Aigfs},
      {"ai_gfs", ModelId::Aigfs},
      {"aigefs", ModelId::Aigefs},
      {"ai-gefs", ModelId::Aigefs},
      {"ai_gefs", ModelId::Aigefs},
      {"hgefs", ModelId::Hgefs},
      {"hybrid-gefs", ModelId::Hgefs},
      {"hybrid_gefs", ModelId::Hgefs},
      {"hybrid-ai-gefs", ModelId::Hgefs},
      {"hybrid_ai_gefs", ModelId::Hgefs},
      {"ecmwf-open-data", ModelId::EcmwfOpenData},
      {"ecmwf_open_data", ModelId::EcmwfOpenData},
      {"ecmwf", ModelId::EcmwfOpenData},
      {"ifs", ModelId::EcmwfOpenData},
      {"ecmwf-ifs", ModelId::EcmwfOpenData},
      {"ecmwf_ifs", ModelId::EcmwfOpenData},
      {"euro", ModelId::EcmwfOpenData},
      {"european", ModelId::EcmwfOpenData},
      {"aifs", ModelId::Aifs},
      {"aifsv2", ModelId::Aifs},
      {"aifs-v2", ModelId::Aifs},
      {"aifs-single", ModelId::Aifs},
      {"aifs_single", ModelId::Aifs},
      {"aifs_single_v2", ModelId::Aifs},
      {"aifs-single-1.1", ModelId::Aifs},
      {"rap", ModelId::Rap},
      {"nam", ModelId::Nam},
      {"hiresw", ModelId::Hiresw},
      {"hires", ModelId::Hiresw},
      {"hires-window", ModelId::Hiresw},
      {"hires_window", ModelId::Hiresw},
      {"href", ModelId::Href},
      {"hrefconus", ModelId::Href},
      {"href-conus", ModelId::Href},
      {"href_conus", ModelId::Href},
      {"sref", ModelId::Sref},
      {"rtma", ModelId::Rtma},
      {"rtma2p5", ModelId::Rtma},
      {"rtma-2p5", ModelId::Rtma},
      {"rtma_2p5", ModelId::Rtma},
      {"urma", ModelId::Urma},
      {"urma2p5", ModelId::Urma},
      {"urma-2p5", ModelId::Urma},
      {"urma_2p5", ModelId::Urma},
      {"nbm", ModelId::Nbm},
      {"blend", ModelId::Nbm},
      {"national-blend", ModelId::Nbm},
      {"national_blend", ModelId::Nbm},
      {"rrfs-a", ModelId::RrfsA},
      {"rrfsa", ModelId::RrfsA},
      {"rrfs_a", ModelId::RrfsA},
      {"rrfs-public", ModelId::RrfsPublic},
      {"rrfs_public", ModelId::RrfsPublic},
      {"rrfspublic", ModelId::RrfsPublic},
      {"rrfs-prototype", ModelId::RrfsPublic},
      {"rrfs_prototype", ModelId::RrfsPublic},
      {"refs", ModelId::Refs},
      {"rrfs-ensemble", ModelId::Refs},
      {"rrfs_ensemble", ModelId::Refs},
      {"rrfs-firewx", ModelId::RrfsFireWx},
      {"rrfs_firewx", ModelId::RrfsFireWx},
      {"rrfsfirewx", ModelId::RrfsFireWx},
      {"firewx", ModelId::RrfsFireWx},
      {"fire-weather", ModelId::RrfsFireWx},
      {"wrf", ModelId::WrfGdex},
      {"wrf-arw", ModelId::WrfGdex},
      {"wrf_arw", ModelId::WrfGdex},
      {"wrfgdex", ModelId::WrfGdex},
      {"wrf-gdex", ModelId::WrfGdex},
      {"wrf_gdex", ModelId::WrfGdex},
      // Trimming (Unicode White_Space) and ASCII lower-casing.
      {" HRRR\n", ModelId::Hrrr},
      {"Hrrr", ModelId::Hrrr},
      {"\t hrrr \r\n", ModelId::Hrrr},
      {"\u00a0HRRR\u3000", ModelId::Hrrr},
      {"\u2003Wrf\u2029", ModelId::WrfGdex},
      {"\u0085gfs\u202f", ModelId::Gfs},
      {"ECMWF", ModelId::EcmwfOpenData},
  };
  // Filled from the library's own tables, not from the rows above, so the two can be compared by
  // count.
  std::size_t slugs_and_aliases = 0;
  for (const auto& c : cases) {
    auto parsed = parse_model_id(c.input);
    // A refusal ends the whole test here, because the next line dereferences the result and needs
    // a value in it.
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(*parsed, c.expected) << c.input;
  }
  // Each model contributes one slug plus its aliases: Hrrr adds 1, while HrrrAk, with five aliases
  // in the rows above, adds 6.
  for (auto m : all_models()) slugs_and_aliases += 1 + aliases(m).size();
  // 23 slugs and 68 aliases make 91, which is also the number of rows above the trimming cases.
  // Nothing compares the two automatically: a new alias breaks this sum, and whoever raises it
  // must also add a row for the alias.
  EXPECT_EQ(slugs_and_aliases, 23u + 68u);
}

// Refused text comes back in the message as the parser compared it, not as it was typed: "  FOO "
// is quoted as 'foo', and input made only of white space is quoted as ''.
TEST(CoreModelIdParser, RefusesOtherNamesQuotingTrimmedLowerCasedText) {
  // Hyphen and underscore are not interchangeable, since only listed spellings match:
  // "gefs-ensemble" is an alias but "gefs_ensemble" is refused, and "aifs_single_v2" is one but
  // "aifs-single-v2" is not. Prefixes such as "hrr" and inner spaces are refused as well.
  const std::pair<const char*, const char*> cases[] = {
      {"h r r r", "unknown model 'h r r r'"},
      {"  FOO ", "unknown model 'foo'"},
      {"", "unknown model ''"},
      {" \t\u00a0 ", "unknown model ''"},
      {"gefs_ensemble", "unknown model 'gefs_ensemble'"},
      {"aifs-single-v2", "unknown model 'aifs-single-v2'"},
      {"fire_weather", "unknown model 'fire_weather'"},
      {"hrrr-", "unknown model 'hrrr-'"},
      {"hrr", "unknown model 'hrr'"},
      {"ecmwf open data", "unknown model 'ecmwf open data'"},
      // Non-ASCII letters are not lower-cased; a zero-width space is not white space.
      {"\u00c9CMWF", "unknown model '\u00c9cmwf'"},
      {"\u200bhrrr", "unknown model '\u200bhrrr'"},
  };
  for (const auto& [input, message] : cases) {
    auto parsed = parse_model_id(input);
    ASSERT_FALSE(parsed.has_value()) << input;
    // The kind is checked apart from the text because callers can branch on it, and it separates
    // an unknown model from an unknown source.
    EXPECT_EQ(parsed.error().kind(), CorvaneError::Kind::UnknownModel);
    EXPECT_EQ(parsed.error().message(), message);
  }
  // A variant name is not a parser input unless it happens to lower-case to a slug or alias.
  EXPECT_EQ(parse_model_id("HrrrAk").value(), ModelId::HrrrAk);
  // Lower-cases to "wrfgdex", which is a listed alias. The next name becomes "ecmwfopendata",
  // which lacks the separators of every listed spelling and is therefore refused.
  EXPECT_EQ(parse_model_id("WrfGdex").value(), ModelId::WrfGdex);
  EXPECT_EQ(parse_model_id("EcmwfOpenData").error().message(), "unknown model 'ecmwfopendata'");
}

// Sources follow the same trimming, lower-casing and exact matching as models, but against their
// own table: "hrrr" is a good model name and still an unknown source.
TEST(CoreSourceIdParser, AcceptsSlugsAndAliasesAndRefusesOthers) {
  const std::pair<const char*, SourceId> ok[] = {
      {"aws", SourceId::Aws},
      {"NOMADS", SourceId::Nomads},
      {" google ", SourceId::Google},
      {"azure", SourceId::Azure},
      {"ECMWF", SourceId::Ecmwf},
      {"ncei", SourceId::Ncei},
      {"gdex", SourceId::Gdex},
      {"aifs-inference", SourceId::AifsInference},
      {"aifs_inference", SourceId::AifsInference},
      {"aifsinference", SourceId::AifsInference},
      {"inferenced-aifs", SourceId::AifsInference},
      {"inferenced_aifs", SourceId::AifsInference},
      {"aifsv2-inference", SourceId::AifsInference},
      {"aifsv2_inference", SourceId::AifsInference},
      {"earth2-archive", SourceId::Earth2Archive},
      {"earth2_archive", SourceId::Earth2Archive},
      {"earth2archive", SourceId::Earth2Archive},
      {"earth2", SourceId::Earth2Archive},
  };
  for (const auto& [input, expected] : ok) EXPECT_EQ(parse_source_id(input).value(), expected) << input;
  // Near misses on both sides of a real name: "earth2-arc" is cut short and "aws3" has one
  // character too many, so neither prefix nor partial matching may creep in.
  const std::pair<const char*, const char*> bad[] = {
      {"earth2-arc", "unknown source 'earth2-arc'"},
      {"", "unknown source ''"},
      {"\u3000", "unknown source ''"},
      {" AWS3 ", "unknown source 'aws3'"},
      {"hrrr", "unknown source 'hrrr'"},
  };
  for (const auto& [input, message] : bad) {
    auto parsed = parse_source_id(input);
    ASSERT_FALSE(parsed.has_value()) << input;
    EXPECT_EQ(parsed.error().kind(), CorvaneError::Kind::UnknownSource);
    EXPECT_EQ(parsed.error().message(), message);
  }
}

// Enumerator positions, slugs and variant names are fixed together here, so inserting a variant
// anywhere but at the end shifts the numbers checked below.
TEST(CoreIdentifiers, TextFormsAndDeclarationOrder) {
  // Has to come before front() and back(), which need a list that is not empty; a wrong size ends
  // the test.
  ASSERT_EQ(all_models().size(), 23u);
  EXPECT_EQ(all_models().front(), ModelId::Hrrr);
  EXPECT_EQ(all_models().back(), ModelId::WrfGdex);
  // Counting from Hrrr at 0, Aifs is the tenth model. The list of variants in the JSON error
  // message further down keeps the same order.
  EXPECT_EQ(static_cast<int>(ModelId::Aifs), 9);
  EXPECT_EQ(slug(ModelId::WrfGdex), "wrf");
  EXPECT_EQ(variant_name(ModelId::WrfGdex), "WrfGdex");
  EXPECT_EQ(variant_name(ModelId::RrfsFireWx), "RrfsFireWx");
  // Formatting writes the slug, not the variant name. A width is accepted in the format string but
  // adds no padding: "{:>10}" still gives the three characters "wrf".
  EXPECT_EQ(fmt::format("{:>10}|{}", ModelId::WrfGdex, ModelId::EcmwfOpenData), "wrf|ecmwf-open-data");
  ASSERT_EQ(all_sources().size(), 9u);
  // Zero-based, so position 8 is the last of the nine sources.
  EXPECT_EQ(static_cast<int>(SourceId::Earth2Archive), 8);
  EXPECT_EQ(fmt::format("{:<20}", SourceId::AifsInference), "aifs-inference");
  EXPECT_EQ(variant_name(SourceId::Earth2Archive), "Earth2Archive");
  // Slugs parse back to their own variant for every model and source.
  for (auto m : all_models()) EXPECT_EQ(parse_model_id(slug(m)).value(), m);
  for (auto s : all_sources()) EXPECT_EQ(parse_source_id(slug(s)).value(), s);
}

// JSON and the text parsers take different spellings on purpose of this contract: JSON reads and
// writes the exact variant name, with no trimming, case folding or aliases.
TEST(CoreIdentifiers, JsonUsesVariantNamesOnly) {
  nlohmann::json j = ModelId::WrfGdex;
  EXPECT_EQ(j.dump(), "\"WrfGdex\"");
  EXPECT_EQ(nlohmann::json("RrfsFireWx").get<ModelId>(), ModelId::RrfsFireWx);
  EXPECT_EQ(nlohmann::ordered_json("Earth2Archive").get<SourceId>(), SourceId::Earth2Archive);
  // All three are accepted by parse_model_id, yet must fail as JSON. "HRRR" shows that case
  // matters here, since only "Hrrr" is the variant name.
  for (const char* bad : {"wrf", "hrrr", "HRRR"}) {
    try {
      (void)nlohmann::json(bad).get<ModelId>();
      // Reached only when the conversion returned without throwing, which would otherwise pass
      // unnoticed.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      // Compares the whole message, including every variant in declaration order, so a new model
      // has to be added to this text as well.
      EXPECT_EQ(std::string(e.what()),
                fmt::format("unknown variant `{}`, expected one of `Hrrr`, `HrrrAk`, `Gfs`, `Gdas`, "
                            "`Gefs`, `Aigfs`, `Aigefs`, `Hgefs`, `EcmwfOpenData`, `Aifs`, `Rap`, `Nam`, "
                            "`Hiresw`, `Href`, `Sref`, `Rtma`, `Urma`, `Nbm`, `RrfsA`, `RrfsPublic`, "
                            "`Refs`, `RrfsFireWx`, `WrfGdex`",
                            bad));
    }
  }
  EXPECT_THROW((void)nlohmann::json("aws").get<SourceId>(), std::invalid_argument);

  auto request = ModelRunRequest::create(ModelId::Hrrr, CycleSpec::create("20240101", 12).value(), 6, "sfc");
  // ordered_json keeps keys in insertion order, whereas plain json sorts them. That lets the dump
  // below fix the key order: model, cycle, forecast_hour, product.
  nlohmann::ordered_json doc = request.value();
  EXPECT_EQ(
      doc.dump(),
      R"({"model":"Hrrr","cycle":{"date_yyyymmdd":"20240101","hour_utc":12},"forecast_hour":6,"product":"sfc"})");
  // Reading the document back must give an equal request, so no field may be lost or altered on
  // the way through JSON.
  EXPECT_EQ(doc.get<ModelRunRequest>(), request.value());
}

// Cycle dates and hours: (date, hour, expected message or "" for success).
TEST(CoreCycleSpec, ValidatesDateThenHour) {
  // The century rows separate the leap-year rules: 1900 and 2100 divide by 100 but not by 400 and
  // have no 29 February, while 2000 has one. Dates are not trimmed, unlike identifiers, and a sign
  // is refused even when the length is 8. Rows with hour 99 and a bad date expect the date error,
  // which fixes the order of the checks.
  const std::tuple<const char*, int, const char*> cases[] = {
      {"20240229", 12, ""},
      {"20230229", 0, "invalid cycle date '20230229', expected YYYYMMDD"},
      {"19000229", 0, "invalid cycle date '19000229', expected YYYYMMDD"},
      {"21000229", 0, "invalid cycle date '21000229', expected YYYYMMDD"},
      {"20000229", 0, ""},
      {"00000101", 0, ""},
      {"00000229", 0, ""},  // year 0 is divisible by 400
      {"99991231", 23, ""},
      {"20241301", 0, "invalid cycle date '20241301', expected YYYYMMDD"},
      {"20240001", 0, "invalid cycle date '20240001', expected YYYYMMDD"},
      {"20240100", 0, "invalid cycle date '20240100', expected YYYYMMDD"},
      {"20240431", 0, "invalid cycle date '20240431', expected YYYYMMDD"},
      {"20240131", 0, ""},
      {"2024-01-01", 0, "invalid cycle date '2024-01-01', expected YYYYMMDD"},
      {"2024011", 0, "invalid cycle date '2024011', expected YYYYMMDD"},
      {"202401011", 0, "invalid cycle date '202401011', expected YYYYMMDD"},
      {"2024O101", 99, "invalid cycle date '2024O101', expected YYYYMMDD"},
      {"+2024010", 0, "invalid cycle date '+2024010', expected YYYYMMDD"},
      {" 2024010", 0, "invalid cycle date ' 2024010', expected YYYYMMDD"},
      {" 20240101", 0, "invalid cycle date ' 20240101', expected YYYYMMDD"},
      {"", 0, "invalid cycle date '', expected YYYYMMDD"},
      {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4", 0,
       "invalid cycle date '\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4', expected YYYYMMDD"},  // Arabic-Indic digits, 8
                                                                                     // bytes
      {"20240101", 24, "invalid cycle hour 24, expected 0..23"},
      {"20240101", 255, "invalid cycle hour 255, expected 0..23"},
      {"20240101", 23, ""},
      {"20230229", 99, "invalid cycle date '20230229', expected YYYYMMDD"},
  };
  for (const auto& [date, hour, message] : cases) {
    // Hours are held as int in the table and narrowed here; 255 is the largest that survives the
    // cast unchanged, so the message can still quote it.
    auto cycle = CycleSpec::create(date, static_cast<std::uint8_t>(hour));
    // An empty message marks a row that must succeed.
    if (std::string_view(message).empty()) {
      ASSERT_TRUE(cycle.has_value()) << date << " " << hour;
      EXPECT_EQ(cycle->date_yyyymmdd, date);
      EXPECT_EQ(cycle->hour_utc, hour);
    } else {
      ASSERT_FALSE(cycle.has_value()) << date << " " << hour;
      EXPECT_EQ(cycle.error().message(), message);
    }
  }
  // The date check can also be called without an hour and gives the same message as the factory;
  // "2024022" fails for having seven characters.
  EXPECT_TRUE(validate_cycle_date("20240229").has_value());
  EXPECT_EQ(validate_cycle_date("2024022").error().message(),
            "invalid cycle date '2024022', expected YYYYMMDD");
}

// The upper limit depends on the model and is inclusive: Hrrr takes 999 and refuses 1000, while
// Aifs goes on to 43848 and refuses 43849.
TEST(CoreModelRunRequest, ForecastHourLimits) {
  const auto cycle = CycleSpec::create("20240101", 0).value();
  const std::tuple<ModelId, int, bool> cases[] = {
      {ModelId::Hrrr, 0, true},
      {ModelId::Hrrr, 999, true},
      {ModelId::Hrrr, 1000, false},
      {ModelId::Gfs, 65535, false},
      {ModelId::Aifs, 43848, true},
      {ModelId::Aifs, 43849, false},
      {ModelId::EcmwfOpenData, 1000, false},
      {ModelId::WrfGdex, 999, true},
  };
  for (const auto& [model, fh, ok] : cases) {
    // 65535 is the largest hour the 16-bit cast can carry, so the refused Gfs row reaches the
    // check with its value intact.
    auto r = ModelRunRequest::create(model, cycle, static_cast<std::uint16_t>(fh), "prod");
    EXPECT_EQ(r.has_value(), ok) << slug(model) << " " << fh;
    if (ok) {
      EXPECT_EQ(r->forecast_hour, fh);
      EXPECT_EQ(r->product, "prod");
    } else {
      // Only the hour is quoted, not the model or its limit, so the same text serves for 1000 with
      // Hrrr and 43849 with Aifs.
      EXPECT_EQ(r.error().message(), fmt::format("invalid forecast hour {}", fh));
    }
  }
}

// Each error has two texts: a message for people and a debug form that shows the variant name with
// its fields.
TEST(CoreCorvaneError, DisplayAndDebugForms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Both texts print the shortest digits that identify the float, so 0.1f gives 0.1. They differ
  // in layout: the message writes 1e-7 out as 0.0000001 and 500 without a fraction, while the
  // debug form keeps the exponent and writes 500.0. Negative zero keeps its sign in both. Strings
  // also differ: the message holds a quote or newline as it is, and the debug form escapes it.
  const std::tuple<CorvaneError, const char*, const char*> cases[] = {
      {CorvaneError::invalid_grid_shape(3, 2), "invalid grid shape: nx=3, ny=2",
       "InvalidGridShape { nx: 3, ny: 2 }"},
      {CorvaneError::invalid_field_data_length(6, 5), "invalid field data length: expected 6, got 5",
       "InvalidFieldDataLength { expected: 6, actual: 5 }"},
      {CorvaneError::unknown_model("x"), "unknown model 'x'", "UnknownModel(\"x\")"},
      {CorvaneError::unknown_source("a\"b\n"), "unknown source 'a\"b\n'", "UnknownSource(\"a\\\"b\\n\")"},
      {CorvaneError::invalid_cycle_date("2024"), "invalid cycle date '2024', expected YYYYMMDD",
       "InvalidCycleDate(\"2024\")"},
      {CorvaneError::invalid_cycle_hour(24), "invalid cycle hour 24, expected 0..23", "InvalidCycleHour(24)"},
      {CorvaneError::invalid_time_stamp("t"), "invalid UTC timestamp 't', expected YYYY-MM-DDTHH:MM:SSZ",
       "InvalidTimeStamp(\"t\")"},
      {CorvaneError::invalid_forecast_hour(1000), "invalid forecast hour 1000", "InvalidForecastHour(1000)"},
      {CorvaneError::empty_pressure_levels(), "pressure-level volume requires at least one level",
       "EmptyPressureLevels"},
      {CorvaneError::invalid_pressure_level(3, 1e-7f), "invalid pressure level at index 3: 0.0000001",
       "InvalidPressureLevel { index: 3, value: 1e-7 }"},
      {CorvaneError::invalid_pressure_level(0, 500.0f), "invalid pressure level at index 0: 500",
       "InvalidPressureLevel { index: 0, value: 500.0 }"},
      {CorvaneError::invalid_pressure_level(1, 0.1f), "invalid pressure level at index 1: 0.1",
       "InvalidPressureLevel { index: 1, value: 0.1 }"},
      {CorvaneError::invalid_pressure_level(2, 1e30f),
       "invalid pressure level at index 2: 1000000000000000000000000000000",
       "InvalidPressureLevel { index: 2, value: 1e30 }"},
      {CorvaneError::invalid_pressure_level(4, -0.0f), "invalid pressure level at index 4: -0",
       "InvalidPressureLevel { index: 4, value: -0.0 }"},
      {CorvaneError::invalid_pressure_level(5, nan), "invalid pressure level at index 5: NaN",
       "InvalidPressureLevel { index: 5, value: NaN }"},
      {CorvaneError::invalid_pressure_level(6, inf), "invalid pressure level at index 6: inf",
       "InvalidPressureLevel { index: 6, value: inf }"},
      {CorvaneError::invalid_pressure_level(7, -inf), "invalid pressure level at index 7: -inf",
       "InvalidPressureLevel { index: 7, value: -inf }"},
      {CorvaneError::empty_hybrid_levels(), "hybrid-level volume requires at least one level",
       "EmptyHybridLevels"},
      {CorvaneError::invalid_hybrid_level(2, 65535), "invalid hybrid level at index 2: 65535",
       "InvalidHybridLevel { index: 2, value: 65535 }"},
  };
  for (const auto& [error, message, debug] : cases) {
    EXPECT_EQ(error.message(), message);
    // Formatting an error with "{}" must match message(), so log lines built either way read the
    // same.
    EXPECT_EQ(fmt::format("{}", error), message);
    EXPECT_EQ(error.debug(), debug);
  }
}

}  // namespace
}  // namespace corvane_core
