/*
 * Pins down the exact text the JSON writer produces: number forms, indentation, key order and
 * string escapes. Values go through to_pretty_json and are compared with literal text, and the
 * last test feeds the output back into parse_json to show that writer and reader agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.hpp"
#include "core/text.hpp"

namespace corvane_core {
namespace {

TEST(CoreJsonWriter, NumberForms) {
  // Whole values keep a ".0", so they read back as floating point. Plain notation reaches up to
  // 1e15 and down to 1e-5; 1e16 and 1e-6 switch to an exponent.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e300, "1e300"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {100.0, "100.0"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_f64_json(value), text);
    // The value inside a document must look the same as from the direct formatter.
    EXPECT_EQ(to_pretty_json(nlohmann::json(value)), text);
  }
  // JSON has no notation for NaN or infinity, so both become null.
  EXPECT_EQ(to_pretty_json(nlohmann::json(std::nan(""))), "null");
  EXPECT_EQ(to_pretty_json(nlohmann::json(-std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(to_pretty_json(nlohmann::json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  EXPECT_EQ(to_pretty_json(nlohmann::json(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  // 32-bit floats keep their own shortest digits.
  EXPECT_EQ(to_pretty_json(nlohmann::json(f32_to_json_double(0.1f))), "0.1");
  // Widened directly, 273.15f would be 273.149993896484375.
  EXPECT_EQ(to_pretty_json(nlohmann::json(f32_to_json_double(273.15f))), "273.15");
  EXPECT_EQ(to_pretty_json(nlohmann::json(f32_to_json_double(16777216.0f))), "16777216.0");
}

TEST(CoreJsonWriter, PrettyLayoutAndKeyOrder) {
  // The ordered type keeps insertion order, so "zeta" stays ahead of "alpha".
  nlohmann::ordered_json doc;
  doc["zeta"] = 1;
  doc["alpha"] = nlohmann::ordered_json::array({true, nullptr, "x"});
  doc["empty_list"] = nlohmann::ordered_json::array();
  doc["empty_map"] = nlohmann::ordered_json::object();
  doc["nested"]["b"] = 2.0;
  EXPECT_EQ(to_pretty_json(doc),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"nested\": {\n"
            "    \"b\": 2.0\n"
            "  }\n"
            "}");
  // The plain json type sorts its keys, so "a" is printed first although the text starts with "b".
  nlohmann::json sorted = nlohmann::json::parse(R"({"b":1,"a":{"d":[],"c":"q"}})");
  EXPECT_EQ(to_pretty_json(sorted), "{\n  \"a\": {\n    \"c\": \"q\",\n    \"d\": []\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(to_pretty_json(nlohmann::json::array()), "[]");
}

TEST(CoreJsonWriter, StringEscapes) {
  // The explicit length 3 keeps the embedded zero byte. Slash and 0x7f pass through unescaped.
  // Splitting "a\xff" from "b" stops the hex escape from swallowing the b.
  const std::pair<std::string, const char*> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 are replaced so the document stays valid text.
      {"a\xff"
       "b\xc3",
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\""},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(to_pretty_json(nlohmann::json(value)), text);
  // Keys need the same escaping as values.
  nlohmann::ordered_json keyed;
  keyed["k\"\n"] = 1;
  EXPECT_EQ(to_pretty_json(keyed), "{\n  \"k\\\"\\n\": 1\n}");
}

TEST(CoreJsonWriter, ReadBackRoundTrip) {
  // 12345678901234567890 exceeds the signed 64-bit range but fits the unsigned one, so the round
  // trip must preserve it as an integer.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(
      R"({"model":"Hrrr","values":[0.1,1e-7,-0.0,12345678901234567890,-5],"t":"a\u0001b"})");
  auto tree = parse_json(to_pretty_json(doc));
  ASSERT_TRUE(tree.has_value());
  // Comparing ordered documents also checks that the member order survived.
  EXPECT_EQ(tree->to_ordered_json(), doc);
}

}  // namespace
}  // namespace corvane_core
