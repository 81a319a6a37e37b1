// Reading the satellite batch request document: the positional form in the documented key order,
// the `abi_sector` and `out` aliases, repeats, and the reader's refusals.
#include <gtest/gtest.h>

#include <string>

#include "agent/requests.hpp"

namespace corvane_agent {
namespace {

// Folds both outcomes into one string: the refusal's message, or "<read>" when the text was
// accepted. A document accepted by mistake then shows up as a plain mismatch against the expected
// message, and no error is taken from a result that holds none.
std::string satellite_error_of(std::string_view text) {
  auto read = read_render_goes_satellite_request(text);
  return read ? std::string("<read>") : read.error().message();
}

TEST(SatelliteRequestReading, ArrayFormFollowsTheDocumentedOrder) {
  // An empty array and an empty object both give a request equal to the default one, so no member
  // is required. The blank and the line feed around the object are not trailing characters.
  EXPECT_EQ(read_render_goes_satellite_request("[]"), RenderGoesSatelliteRequestJson{});
  EXPECT_EQ(read_render_goes_satellite_request(" {} \n"), RenderGoesSatelliteRequestJson{});
  // Every one of the 29 places, with a value that tells it apart.
  const auto read = read_render_goes_satellite_request(
      R"(["goes16", "ABI-L2-CMIPF", "m1", "conus", [-100, -90, 30, 40], "L", "o", "c", ["geocolor"],
          640, 480, 3, 1, 0, false, true, false, true, 12, 2, 15.5, true, "fastest", "G16_X", false, true,
          4, true, 250])");
  ASSERT_TRUE(read) << read.error().message();
  // Filled in the order of the array above. Neighbouring flags alternate between false and true,
  // and neighbouring numbers differ, so two swapped places break the comparison.
  RenderGoesSatelliteRequestJson want;
  want.satellite = "goes16";
  want.abi_product = "ABI-L2-CMIPF";
  want.sector = "m1";
  want.domain = "conus";
  want.bounds = std::vector<double>{-100, -90, 30, 40};
  want.label = "L";
  want.out_dir = "o";
  want.cache_dir = "c";
  want.products = std::vector<std::string>{"geocolor"};
  want.width = 640;
  want.height = 480;
  want.scan_lookback_hours = 3;
  want.discovery_retries = 1;
  want.retry_sleep_ms = 0;
  want.use_cache = false;
  want.no_cache = true;
  want.download_glm = false;
  want.no_glm = true;
  want.glm_fetch_count = 12;
  want.glm_lookback_hours = 2;
  want.glm_max_age_min = 15.5;
  want.high_speed_png = true;
  want.png_compression = "fastest";
  want.skip_scan_id = "G16_X";
  want.auto_bounds = false;
  want.allow_high_resolution_full_disk = true;
  want.sequence_count = 4;
  want.sequence_gif = true;
  want.sequence_gif_delay_ms = 250;
  EXPECT_EQ(*read, want);
  // Missing trailing values and nulls are absent.
  const auto short_form = read_render_goes_satellite_request(R"([null, null, "meso1"])");
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->sector, "meso1");
  EXPECT_FALSE(short_form->satellite);
}

TEST(SatelliteRequestReading, AliasesCountAsTheirKey) {
  const auto read = read_render_goes_satellite_request(R"({"abi_sector": "m1", "out": "x/y", "unknown": [1]})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->sector, "m1");
  EXPECT_EQ(read->out_dir, "x/y");
  // The command line's record is written back under the keys, in declaration order.
  EXPECT_EQ(to_json(*read).dump(), R"({"sector":"m1","out_dir":"x/y"})");
}

TEST(SatelliteRequestReading, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A duplicate is reported at the closing quote of the second key, before its value is read: in
  // the first row `"abi_sector"` covers columns 16 to 27. The second row shows that a null still
  // counts as a first appearance. For a bad number the column is that of its last digit.
  const Case cases[] = {
      {R"({"sector":"m1","abi_sector":"m2"})", "duplicate field `sector` at line 1 column 27"},
      {R"({"abi_sector":null,"sector":"m2"})", "duplicate field `sector` at line 1 column 27"},
      {R"({"out_dir":"a","out":"b"})", "duplicate field `out_dir` at line 1 column 20"},
      {R"({"sequence_count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"width":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"png_compression":"Fast"})",
       "unknown variant `Fast`, expected one of `default`, `fast`, `fastest` at line 1 column 25"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct RenderGoesSatelliteRequestJson at line 1 column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(satellite_error_of(c.text), c.message) << c.text;
  }
  // More than 29 values.
  const std::string thirty =
      R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
      R"(null,null,null,null,null,null,null,null,null,null])";
  // One bracket, 29 nulls of four letters and 28 commas end at column 145. The next comma is
  // column 146, so 147 is the first letter of the value too many.
  EXPECT_EQ(satellite_error_of(thirty), "trailing characters at line 1 column 147");
  // Cuts the six characters `,null]` and closes the array again, which leaves exactly 29 nulls,
  // the longest form accepted.
  const std::string twenty_nine = thirty.substr(0, thirty.size() - 6) + "]";
  EXPECT_EQ(satellite_error_of(twenty_nine), "<read>");
}

}  // namespace
}  // namespace corvane_agent
