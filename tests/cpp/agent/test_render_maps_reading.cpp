// Reading the render-maps request document: keys, aliases, the positional form and the reader's
// exact refusals, including hostile input.
#include <gtest/gtest.h>

#include <string>

#include "agent/requests.hpp"

namespace corvane_agent {
namespace {

// Returns a marker for accepted text, so a document that should have been refused shows up as a
// plain mismatch.
std::string error_of(std::string_view text) {
  auto read = read_render_maps_request(text);
  return read ? std::string("<read>") : read.error().message();
}

TEST(RenderMapsReading, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and mostly name the last character read: in `{"out":5}` the 5 is
  // character 8. For the `[]` case the column is 13, the colon, because the bracket is not yet
  // consumed. An alias and its main key are one field, so using both is a duplicate under the main
  // name, and a null value still counts as a first use. A fraction or string is a wrong type,
  // while an integer outside the range is a wrong value.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"null", "invalid type: null, expected struct RenderMapsRequestJson at line 1 column 4"},
      {R"({"date":"20240101","date_yyyymmdd":"20240101"})",
       "duplicate field `date_yyyymmdd` at line 1 column 34"},
      {R"({"date":null,"date":"x"})", "duplicate field `date_yyyymmdd` at line 1 column 19"},
      {R"({"width":1,"output_width":2})", "duplicate field `output_width` at line 1 column 25"},
      {R"({"forecast_hour":6.0})", "invalid type: floating point `6.0`, expected u16 at line 1 column 20"},
      {R"({"forecastHour":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 18"},
      {R"({"cycle_utc":300})", "invalid value: integer `300`, expected u8 at line 1 column 16"},
      {R"({"output_height":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"domain_jobs":"2"})", "invalid type: string \"2\", expected usize at line 1 column 18"},
      {R"({"out":5})", "invalid type: integer `5`, expected path string at line 1 column 8"},
      {R"({"cache_dir":[]})", "invalid type: sequence, expected path string at line 1 column 13"},
      {R"({"use_cache":1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {R"({"products":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"bounds":[1,"2"]})", "invalid type: string \"2\", expected f64 at line 1 column 16"},
      {R"({"direct_product_overrides":null})", "invalid type: null, expected a map at line 1 column 32"},
      {R"({"direct_product_overrides":{"a":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 34"},
      {R"({"ensemble":"member"})",
       "invalid type: string \"member\", expected struct RenderMapsEnsembleRequestJson at line 1 column 20"},
      {R"({"ensemble":{"stat":"mean","stat":"p90"}})", "duplicate field `stat` at line 1 column 33"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"model":"gfs",})", "trailing comma at line 1 column 16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.text), c.message) << c.text;
  }
}

TEST(RenderMapsReading, NestingLimitCountsEveryLevel) {
  const auto nested = [](std::size_t arrays) {
    // The arrays hang under an unknown key, so the limit is shown to apply to skipped values too.
    return R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_EQ(error_of(nested(127)), "<read>");  // 128 levels with the document object
  // One array more makes 129 levels. Only the start of the message is compared, so the column
  // stays open.
  EXPECT_TRUE(error_of(nested(128)).starts_with("recursion limit exceeded at line 1 column "))
      << error_of(nested(128));
}

TEST(RenderMapsReading, KeysAliasesAndUnknownKeys) {
  // Keys are case-sensitive, so "Date" is unknown and does not clash with "date". Unknown keys may
  // repeat, as "zz" does, and inside the overrides map the later "a" wins.
  auto read = read_render_maps_request(
      R"({"date":"20240101","cycle":6,"width":800,"height":600,"forecastHour":3,"out":"o",)"
      R"("Date":"x","zz":{"a":[1,{"b":null}]},"zz":2,"bounds":[1,2.5,-3e1],"composites":[{"k":1},null],)"
      R"("direct_product_overrides":{"a":"x","a":"y"},"domain_jobs":18446744073709551615,)"
      R"("ensemble":{}})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->date_yyyymmdd, "20240101");
  EXPECT_EQ(read->cycle_utc, 6);
  EXPECT_EQ(read->output_width, 800u);
  EXPECT_EQ(read->output_height, 600u);
  EXPECT_EQ(read->forecast_hour, 3);
  EXPECT_EQ(read->out_dir, "o");
  EXPECT_EQ(read->bounds, (std::vector<double>{1.0, 2.5, -30.0}));
  ASSERT_TRUE(read->composites.has_value());
  // The null entry is kept as an element, giving two.
  EXPECT_EQ(read->composites->size(), 2u);
  EXPECT_EQ(read->direct_product_overrides, (std::map<std::string, std::string>{{"a", "y"}}));
  EXPECT_EQ(read->domain_jobs, 18446744073709551615ull);
  ASSERT_TRUE(read->ensemble.has_value());
  // An empty object makes the ensemble present with its defaults, which differs from an absent
  // one.
  EXPECT_EQ(*read->ensemble, RenderMapsEnsembleRequestJson{});
  EXPECT_FALSE(read->model.has_value());

  auto empty = read_render_maps_request("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RenderMapsRequestJson{});
  auto wrong_case = read_render_maps_request(R"({"Date":"x","MODEL":"gfs"})");
  ASSERT_TRUE(wrong_case);
  EXPECT_FALSE(wrong_case->date_yyyymmdd.has_value());
  EXPECT_FALSE(wrong_case->model.has_value());
}

TEST(RenderMapsReading, PositionalForm) {
  // Values fill the fields by position, and a short array leaves the remaining fields unset.
  auto read = read_render_maps_request(R"(["gfs","20240101",12])");
  ASSERT_TRUE(read) << read.error().message();
  RenderMapsRequestJson expected;
  expected.model = "gfs";
  expected.date_yyyymmdd = "20240101";
  expected.cycle_utc = 12;
  EXPECT_EQ(*read, expected);

  // Element 10 is the output folder, 29 the ensemble (itself positional).
  std::string all = "[";
  // Writes 28 elements, each followed by a comma, so the caller's text supplies element 29 and the
  // closing bracket.
  for (int i = 1; i <= 28; ++i) all += (i == 10 ? "\"out\"," : "null,");
  auto full = read_render_maps_request(all + R"([null,7]])");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->out_dir, "out");
  ASSERT_TRUE(full->ensemble.has_value());
  EXPECT_EQ(full->ensemble->member_index, 7);

  // Element 30 is one too many. The prefix takes 142 characters, "null" and a comma bring it to
  // 147, and the extra element starts at 148.
  EXPECT_EQ(error_of(all + "null,null]"), "trailing characters at line 1 column 148");
  EXPECT_EQ(error_of(R"([null,null,"x"])"), "invalid type: string \"x\", expected u8 at line 1 column 14");
}

TEST(RenderMapsReading, HostileInputEndsInAnError) {
  const std::string huge(10 * 1024 * 1024, 'a');
  // Two strings of 10 MiB each are read in full, so sheer length is not refused at this size.
  auto big = read_render_maps_request(R"({"model":")" + huge + R"(","products":[")" + huge + "\"]}");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->model->size(), huge.size());

  // A bare array is the positional form: its first member must be the model text.
  EXPECT_EQ(error_of(std::string(100000, '[')),
            "invalid type: sequence, expected a string at line 1 column 1");
  // Under an unknown key no type check stops the descent, so the nesting limit has to end it
  // before the call stack runs out.
  EXPECT_TRUE(error_of(R"({"x":)" + std::string(100000, '[')).starts_with("recursion limit exceeded"));
  // The second brace stands where a key is due, so reading ends at column 7, long before the
  // nesting limit matters.
  EXPECT_EQ(error_of(R"({"x":)" + std::string(100000, '{')), "key must be a string at line 1 column 7");
  // A number beyond the range of a double is an error here, whereas the `--bounds` option turns it
  // into infinity.
  EXPECT_EQ(error_of(R"({"bounds":[1e400,0,0,1]})"), "number out of range at line 1 column 16");
  // A leading surrogate needs a second escape after it, and the closing quote at column 17 stands
  // in its place. In the next case a trailing surrogate comes first and fails at the end of its
  // own escape.
  EXPECT_EQ(error_of(R"({"model":"\ud800"})"), "unexpected end of hex escape at line 1 column 17");
  EXPECT_EQ(error_of(R"({"model":"\udc00x"})"), "lone leading surrogate in hex escape at line 1 column 16");
  // The explicit length of 15 is needed because the literal contains a NUL, at which a plain C
  // string would end.
  EXPECT_EQ(error_of(std::string("{\"model\":\"a\0b\"}", 15)),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12");
  // The byte 0xFF never occurs in UTF-8, and the column points at it.
  EXPECT_EQ(error_of("{\"model\":\"\xff\"}"), "invalid unicode code point at line 1 column 11");
}

}  // namespace
}  // namespace corvane_agent
