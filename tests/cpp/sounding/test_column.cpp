/*
 * Pins down how a sounding column gets in from JSON text and what it must satisfy before use,
 * mostly by comparing exact error messages. Reading and validating are separate steps: the reader
 * tests pass text to parse_sounding_column_json, which settles shape and types, while validate()
 * judges levels, ranges and place afterwards. The validation tests mostly build a SoundingColumn
 * directly from a valid baseline and spoil one thing, so that NaN and infinity can reach
 * validate() too. Where several rules are broken, the order of the checks decides the message, and
 * that order is tested as well.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "python/sounding_request.hpp"
#include "sounding/records.hpp"

namespace {

using corvane_python::parse_sounding_column_json;
using corvane_python::sounding_column_error_text;
using corvane_sounding::bridge::SoundingColumn;

// Turns the result into one string so that refusals can sit in a table. A text that is wrongly
// accepted gives "ok", which matches none of the expected beginnings and so fails its case.
std::string read_error(std::string_view text) {
  auto column = parse_sounding_column_json(text);
  if (column) return "ok";
  return sounding_column_error_text(column.error());
}

// The six required lists with two levels each, the fewest that validate() accepts. The braces are
// left off so that a test can append further keys after a comma and close the object itself.
constexpr const char* kLists =
    R"("pressure_hpa": [1000, 925], "height_m_msl": [100, 800], "temperature_c": [20, 15],
       "dewpoint_c": [15, 10], "u_ms": [1, 2], "v_ms": [3, 4])";

TEST(SoundingColumnReader, Refusals) {
  // Only the beginning of each message is compared, so most cases need not state the line and
  // column that follow.
  struct Case {
    std::string text;
    std::string starts_with;
  };
  // A std::string is needed here because "{" + kLists would try to add two pointers.
  const std::string lists = kLists;
  // The expected lengths name the full 8 elements even though shorter arrays are accepted: 5 lists
  // are refused because v_ms is missing, while 6 are enough. The value of an unknown key is still
  // parsed, so 200 nested brackets under "skipped" reach the recursion limit. 1e999 is well-formed
  // JSON but does not fit a double.
  const Case cases[] = {
      {"{}", "Invalid sounding column: missing field `pressure_hpa` at line 1 column"},
      {"[[1000],[0],[20],[10],[0]]",
       "Invalid sounding column: invalid length 5, expected struct SoundingColumn with 8 elements at line 1"},
      {"{" + lists + R"(, "u_ms": [1, 2]})", "Invalid sounding column: duplicate field `u_ms`"},
      {"{" + lists + R"(, "omega_pa_s": null})",
       "Invalid sounding column: invalid type: null, expected a sequence"},
      {"{" + lists + R"(, "metadata": null})",
       "Invalid sounding column: invalid type: null, expected struct SoundingMetadata"},
      {"{" + lists + R"(, "metadata": {"station_id": "X"}})",
       "Invalid sounding column: missing field `valid_time`"},
      {"{" + lists + R"(, "metadata": ["X", "t", 1]})",
       "Invalid sounding column: invalid length 3, expected struct SoundingMetadata with 8 elements"},
      {R"({"pressure_hpa": [1000, "925"]})",
       "Invalid sounding column: invalid type: string \"925\", expected f64"},
      {R"({"pressure_hpa": [1000, null]})", "Invalid sounding column: invalid type: null, expected f64"},
      {R"({"pressure_hpa": [[1000]]})", "Invalid sounding column: invalid type: sequence, expected f64"},
      {"{" + lists + "} x", "Invalid sounding column: trailing characters at line"},
      {"", "Invalid sounding column: EOF while parsing a value at line 1 column 0"},
      {R"({"skipped": )" + std::string(200, '[') + std::string(200, ']') + "}",
       "Invalid sounding column: recursion limit exceeded"},
      {R"({"pressure_hpa": [1e999]})", "Invalid sounding column: number out of range"},
  };
  for (const auto& c : cases) {
    const std::string got = read_error(c.text);
    // rfind with start 0 can match only at the very beginning, so 0 means "starts with" and a
    // mismatch gives npos.
    EXPECT_EQ(got.rfind(c.starts_with, 0), 0u) << c.text << "\n  got: " << got;
  }
}

TEST(SoundingColumnReader, AcceptedForms) {
  // The unknown key "source" is skipped whatever it holds. Leaving out omega_pa_s and metadata
  // gives an empty list, an empty station id and no latitude, not an error.
  auto plain = parse_sounding_column_json("{" + std::string(kLists) + R"(, "source": {"any": [1, {}]}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->pressure_hpa, (std::vector<double>{1000.0, 925.0}));
  EXPECT_TRUE(plain->omega_pa_s.empty());
  EXPECT_EQ(plain->metadata.station_id, "");
  EXPECT_FALSE(plain->metadata.latitude_deg);

  // null is accepted for an optional number such as latitude_deg and reads as absent, whereas null
  // in place of the omega_pa_s list is refused above.
  auto full =
      parse_sounding_column_json("{" + std::string(kLists) +
                                 R"(, "omega_pa_s": [], "metadata": {"station_id": "OUN", "valid_time": "v",
                                          "latitude_deg": null, "longitude_deg": -97.5, "sample_method": "nearest",
                                          "extra": 1}})");
  ASSERT_TRUE(full) << sounding_column_error_text(full.error());
  EXPECT_EQ(full->metadata.station_id, "OUN");
  EXPECT_FALSE(full->metadata.latitude_deg);
  EXPECT_EQ(full->metadata.longitude_deg, -97.5);
  EXPECT_EQ(full->metadata.sample_method, "nearest");
  // An empty omega_pa_s counts as not given: its length 0 is not held against the 2 levels.
  EXPECT_TRUE(full->validate());

  // Arrays are read by position, with 6, 7 or 8 elements, the last two (omega_pa_s and metadata)
  // being optional. v_ms is the sixth list, so its values also show that nothing has shifted.
  for (const char* array :
       {R"([[1000, 925], [100, 800], [20, 15], [15, 10], [1, 2], [3, 4]])",
        R"([[1000, 925], [100, 800], [20, 15], [15, 10], [1, 2], [3, 4], [0.1, 0.2]])",
        R"([[1000, 925], [100, 800], [20, 15], [15, 10], [1, 2], [3, 4], [], ["S", "T", 35, null, 300]])"}) {
    auto column = parse_sounding_column_json(array);
    ASSERT_TRUE(column) << array << " " << sounding_column_error_text(column.error());
    EXPECT_EQ(column->v_ms, (std::vector<double>{3.0, 4.0}));
  }
  // Positional metadata may stop early, here after 5 of its 8 elements. The null keeps its place,
  // so 300 lands in elevation_m and not in longitude_deg.
  auto positional = parse_sounding_column_json(
      R"([[1000, 925], [100, 800], [20, 15], [15, 10], [1, 2], [3, 4], [], ["S", "T", 35, null, 300]])");
  EXPECT_EQ(positional->metadata.latitude_deg, 35.0);
  EXPECT_FALSE(positional->metadata.longitude_deg);
  EXPECT_EQ(positional->metadata.elevation_m, 300.0);
}

// Builds a column around the given pressures in which the other lists keep every rule: heights
// rise by 100 m a level, and the dewpoint stays 10 C below the temperature. A refusal then comes
// from the pressures or from what the test changes afterwards.
SoundingColumn column_of(std::vector<double> p) {
  SoundingColumn c;
  // The count must be taken before the move, which leaves p without its values.
  const std::size_t n = p.size();
  c.pressure_hpa = std::move(p);
  for (std::size_t i = 0; i < n; ++i) {
    c.height_m_msl.push_back(100.0 * static_cast<double>(i));
    c.temperature_c.push_back(20.0 - static_cast<double>(i));
    c.dewpoint_c.push_back(10.0 - static_cast<double>(i));
    c.u_ms.push_back(1.0);
    c.v_ms.push_back(2.0);
  }
  return c;
}

// Cases are collected first and run in one loop near the end, each against its whole message.
// Columns that must pass are checked on the spot, since that loop expects a refusal.
TEST(SoundingColumnValidate, ChecksInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> ten = {1000, 950, 900, 850, 800, 750, 700, 650, 600, 550};
  struct Case {
    const char* name;
    SoundingColumn column;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"one level", column_of({1000}), "field `pressure_hpa` needs at least 2 values, got 1"});
  cases.push_back({"no level", column_of({}), "field `pressure_hpa` needs at least 2 values, got 0"});
  {
    auto c = column_of(ten);
    c.temperature_c.push_back(0);
    c.u_ms.pop_back();  // a later list is wrong too: only the first in order is reported
    cases.push_back({"temperature", c, "field `temperature_c` length mismatch: expected 10, got 11"});
  }
  {
    auto c = column_of(ten);
    // Once the optional list has values it must match the level count, so 9 against 10 is an error
    // where 0 would pass.
    c.omega_pa_s.assign(9, 0.0);
    cases.push_back({"omega", c, "field `omega_pa_s` length mismatch: expected 10, got 9"});
  }
  {
    auto c = column_of({1000, 1001});
    cases.push_back(
        {"rising", c,
         "field `pressure_hpa` contains invalid data: values must be monotonic non-increasing, but index "
         "1 rose from 1000 to 1001"});
  }
  {
    auto c = column_of({1000, 900});
    c.height_m_msl = {100, 50};
    cases.push_back(
        {"falling", c,
         "field `height_m_msl` contains invalid data: values must be monotonic non-decreasing, but index "
         "1 fell from 100 to 50"});
  }
  {
    auto c = column_of({1000, 900, 800, 700});
    // The temperature rises here from 18 C at index 2 to 20 C, which is allowed. Only the dewpoint
    // standing 0.5 C above it is refused.
    c.temperature_c[3] = 20.0;
    c.dewpoint_c[3] = 20.5;
    cases.push_back({"dewpoint", c,
                     "field `dewpoint_c` contains invalid data: index 3 has dewpoint 20.5 C above "
                     "temperature 20 C"});
  }
  {
    auto c = column_of({1000, 900});
    // NaN compares false with every number, so it needs a finiteness check of its own and cannot
    // be left to the order or range comparisons.
    c.pressure_hpa[0] = nan;
    cases.push_back(
        {"nan", c, "field `pressure_hpa` contains invalid data: index 0 must be finite, got NaN"});
  }
  {
    auto c = column_of({1000, 900});
    c.omega_pa_s = {0.0, -std::numeric_limits<double>::infinity()};
    cases.push_back(
        {"omega inf", c, "field `omega_pa_s` contains invalid data: index 1 must be finite, got -inf"});
  }
  {
    auto c = column_of({925, 1000, 850});  // top-down: pressure fails before the heights
    c.height_m_msl = {300, 200, 100};
    cases.push_back(
        {"top-down", c,
         "field `pressure_hpa` contains invalid data: values must be monotonic non-increasing, but index "
         "1 rose from 925 to 1000"});
  }
  // Finite values no atmosphere holds, in field order after the finiteness checks.
  const struct {
    const char* name;
    std::vector<double> SoundingColumn::*field;
    std::size_t index;
    double value;
    const char* message;  // up to the value, which prints in full (309 digits for 1e308)
  } out_of_range[] = {
      {"pressure 1e308", &SoundingColumn::pressure_hpa, 0, 1e308,
       "field `pressure_hpa` contains invalid data: index 0 must lie between 0 and 1500 hPa, got "},
      {"pressure 0", &SoundingColumn::pressure_hpa, 1, 0.0,
       "field `pressure_hpa` contains invalid data: index 1 must lie between 0 and 1500 hPa, got "},
      {"height -1e300", &SoundingColumn::height_m_msl, 0, -1e300,
       "field `height_m_msl` contains invalid data: index 0 must lie between -1000 and 150000 m, got "},
      {"temperature 1e300", &SoundingColumn::temperature_c, 1, 1e300,
       "field `temperature_c` contains invalid data: index 1 must lie between -273.15 and 200 C, got "},
      {"dewpoint below absolute zero", &SoundingColumn::dewpoint_c, 0, -300.0,
       "field `dewpoint_c` contains invalid data: index 0 must lie between -273.15 and 200 C, got "},
      {"wind 1e300", &SoundingColumn::v_ms, 1, 1e300,
       "field `v_ms` contains invalid data: index 1 must lie between -500 and 500 m/s, got "},
  };
  for (const auto& r : out_of_range) {
    auto c = column_of({1000, 900});
    (c.*r.field)[r.index] = r.value;
    // The value is appended in plain notation, as the message prints it, to complete the expected
    // text.
    cases.push_back({r.name, c, r.message + corvane_core::format_f64_plain(r.value)});
  }
  {
    // The profile's missing marker passes (the profile reads it as missing).
    auto c = column_of({1000, 900});
    // -9999 lies far below the -273.15 C limit that refuses -300 above, so the marker has to be
    // exempt from the range check.
    c.dewpoint_c[1] = -9999.0;
    EXPECT_TRUE(c.validate());
  }
  // A station off the globe (the chart's inset would walk its graticule forever from 1e16), after
  // the level checks; the edges of the ranges pass.
  const struct {
    // A missing coordinate is not checked, and either one may be given alone.
    std::optional<double> latitude, longitude;
    const char* message;  // empty: valid
  } places[] = {
      {95.0, 0.0, "field `latitude_deg` contains invalid data: must lie between -90 and 90 degrees, got 95"},
      {-90.5, std::nullopt,
       "field `latitude_deg` contains invalid data: must lie between -90 and 90 degrees, got -90.5"},
      {0.0, 1e16,
       "field `longitude_deg` contains invalid data: must lie between -360 and 360 degrees, got "
       "10000000000000000"},
      {std::nullopt, -361.0,
       "field `longitude_deg` contains invalid data: must lie between -360 and 360 degrees, got -361"},
      {90.0, -360.0, ""},
      {-90.0, 359.9, ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& place : places) {
    auto c = column_of({1000, 900});
    c.metadata.latitude_deg = place.latitude;
    c.metadata.longitude_deg = place.longitude;
    if (*place.message == '\0') {
      // GoogleTest evaluates the streamed text only on failure, so error() is not called on a
      // valid column.
      EXPECT_TRUE(c.validate()) << c.validate().error().message();
    } else {
      cases.push_back({place.message, c, place.message});
    }
  }
  {
    auto c = column_of({1000, 1001});
    c.metadata.latitude_deg = 100.0;  // the levels are checked first
    cases.push_back(
        {"levels before place", c,
         "field `pressure_hpa` contains invalid data: values must be monotonic non-increasing, but "
         "index 1 rose from 1000 to 1001"});
  }
  for (const auto& c : cases) {
    auto ok = c.column.validate();
    // Stops at the first column wrongly accepted, because the next line needs an error to read.
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error().message(), c.message) << c.name;
  }

  // Equal neighbours pass, and so does a rise of 0.0000005 hPa, while the rise of 1 hPa above is
  // refused: the order check tolerates rounding noise.
  for (const auto& p : {std::vector<double>{1000, 1000, 900}, std::vector<double>{1000, 1000.0000005}}) {
    EXPECT_TRUE(column_of(p).validate()) << p[1];
  }
  // Saturated air is valid: the dewpoint may equal the temperature but not exceed it.
  auto equal = column_of({1000, 900});
  equal.dewpoint_c = equal.temperature_c;
  EXPECT_TRUE(equal.validate());
}

TEST(SoundingBridgeError, IoText) {
  // Error number 13 is EACCES on Linux; the message joins the system's text with the number.
  EXPECT_EQ(corvane_sounding::error::SoundingBridgeError::from_errno(13).message(),
            "Permission denied (os error 13)");
}

TEST(SoundingColumnReader, LargeColumnReads) {
  std::string p = "[", z = "[", t = "[", d = "[", u = "[";
  // The steps keep all 100000 levels in order and in range: pressure ends at 100.009 hPa, height
  // at 19999.8 m and temperature at about -40 C. The number of levels is then the only thing left
  // to refuse.
  for (int i = 0; i < 100000; ++i) {
    const char* sep = i ? "," : "";
    p += sep + std::to_string(1000.0 - i * 0.009);
    z += sep + std::to_string(i * 0.2);
    t += sep + std::to_string(20.0 - i * 0.0006);
    d += sep + std::to_string(10.0 - i * 0.0006);
    u += sep + std::string("1");
  }
  // Closes each list and joins them in positional order, using the same text for both wind
  // components.
  const std::string text = "[" + p + "]," + z + "]," + t + "]," + d + "]," + u + "]," + u + "]]";
  auto column = parse_sounding_column_json(text);
  ASSERT_TRUE(column);
  EXPECT_EQ(column->pressure_hpa.size(), 100000u);
  // Read whole, then refused before any analysis: its time would grow with the square of the levels.
  auto refused = column->validate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "field `pressure_hpa` contains invalid data: a column holds at most 10000 levels, got 100000");
  // Exactly kMaxLevels must pass, so the limit is inclusive. The first levels of an ordered column
  // stay ordered, but all six lists have to be cut alike or a length mismatch would be reported
  // instead.
  column->pressure_hpa.resize(corvane_sounding::bridge::kMaxLevels);
  for (auto* values :
       {&column->height_m_msl, &column->temperature_c, &column->dewpoint_c, &column->u_ms, &column->v_ms}) {
    values->resize(corvane_sounding::bridge::kMaxLevels);
  }
  EXPECT_TRUE(column->validate());
}

}  // namespace
