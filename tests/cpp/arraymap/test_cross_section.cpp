// Cross-section requests: the order of the tests, the filled defaults, the path metrics against
// reference values, and the written document.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "products/arraymap/cross_section.hpp"

namespace corvane_products::arraymap::cross_section {
namespace {

using spec::parse_json_str;

// The document text, or the refusal's message.
std::string normalize(const std::string& text) {
  // Three outcomes share one string: the reader's refusal with its label and position, a failed
  // check's message, or the written document. Only a document begins with a brace, which is how
  // later tests tell success from refusal.
  auto request = parse_json_str<CrossSectionRequestSpec>(text);
  if (!request) return request.error().message();
  auto validated = normalize_cross_section_request_impl(std::move(*request));
  if (!validated) return validated.error().message();
  return serialize_pretty(*validated);
}

std::string path(double lat1, double lon1, double lat2, double lon2, const std::string& extra = "") {
  return fmt::format(R"("path":{{"start":{{"lat":{},"lon":{}}},"end":{{"lat":{},"lon":{}}}{}}})", lat1, lon1,
                     lat2, lon2, extra);
}
// A request that is valid as it stands, with further members added at the top level. The comma is
// written only when there are members, since a trailing one would be invalid JSON.
std::string request(const std::string& members) {
  return "{" + path(10, 20, 11, 21) + R"(,"field":{"product_key":"T"})" +
         (members.empty() ? "" : "," + members) + "}";
}

TEST(CrossSection, MinimalRequestGetsEveryDefault) {
  const std::string doc = normalize("{" + path(40, -100, 35, -90) + R"(,"field":{"product_key":"T"}})");
  // Pins key order, indentation and the nulls written for absent members. It stops just before the
  // computed distance, which is checked on its own with a tolerance.
  const std::string expected_head =
      "{\n  \"kind\": \"cross_section_request\",\n  \"schema_version\": 1,\n  \"status\": "
      "\"validated_only\",\n"
      "  \"request\": {\n    \"path\": {\n      \"start\": {\n        \"lat\": 40.0,\n        \"lon\": "
      "-100.0,\n"
      "        \"label\": null\n      },\n      \"end\": {\n        \"lat\": 35.0,\n        \"lon\": -90.0,\n"
      "        \"label\": null\n      },\n      \"sample_count\": 200\n    },\n    \"field\": {\n"
      "      \"product_key\": \"T\",\n      \"field_units\": null,\n      \"scale\": null\n    },\n"
      "    \"contours\": [],\n    \"overlay\": null,\n    \"wind\": null,\n    \"axis\": {\n"
      "      \"coordinate\": \"pressure\",\n      \"top\": 100.0,\n      \"bottom\": 1000.0,\n"
      "      \"units\": \"hPa\",\n      \"vertical_scale\": 1.0\n    },\n    \"render\": {\n"
      "      \"output_path\": null,\n      \"width\": 1400,\n      \"height\": 900,\n      \"title\": null,\n"
      "      \"subtitle_left\": null,\n      \"subtitle_center\": null,\n      \"subtitle_right\": null\n    "
      "}\n"
      "  },\n  \"path_metrics\": {\n    \"sample_count\": 200,\n    \"great_circle_km\": ";
  ASSERT_TRUE(doc.starts_with(expected_head)) << doc;
  EXPECT_EQ(doc.back(), '}');  // no final line feed
  // The references have three decimals, so the tolerance is half a unit in the last one.
  EXPECT_NEAR(haversine_distance_km(40, -100, 35, -90), 1041.580, 5e-4);
  EXPECT_NEAR(initial_bearing_deg(40, -100, 35, -90), 119.095, 5e-4);
}

// Several rows break more than one rule, and only the earliest check may answer. The first has a
// bad latitude, a bad longitude and a blank key, yet reports the latitude.
TEST(CrossSection, ChecksRunInTheirFixedOrder) {
  struct C {
    std::string text;
    std::string message;
  };
  // Points 0.0000000005 degrees apart count as one. A sample count of 1 yields to a blank product
  // key but comes ahead of a zero vertical scale, which in turn comes ahead of the order of top
  // and bottom. Equal ends are refused for pressure as well as altitude: a top of 1000 alone meets
  // the default bottom of 1000. Contour indexes in messages count from 0.
  const std::vector<C> cases = {
      {"{" + path(91, 0, 0, 181) + R"(,"field":{"product_key":" "}})",
       "path.start.lat must be between -90 and 90 degrees"},
      {"{" + path(0, -181, 91, 0) + R"(,"field":{"product_key":"T"}})",
       "path.start.lon must be between -180 and 180 degrees"},
      {"{" + path(0, 0, -90.5, 0) + R"(,"field":{"product_key":"T"}})",
       "path.end.lat must be between -90 and 90 degrees"},
      {"{" + path(0, 0, 0, 180.25) + R"(,"field":{"product_key":"T"}})",
       "path.end.lon must be between -180 and 180 degrees"},
      {"{" + path(10, 20, 10, 20.0000000005) + R"(,"field":{"product_key":" "}})",
       "path.start and path.end must describe two distinct points"},
      {"{" + path(10, 20, 11, 21, R"(,"sample_count":1)") + R"(,"field":{"product_key":"\t"}})",
       "field.product_key must not be empty"},
      {request(R"("contours":[{"product_key":"a","levels":[1]},{"product_key":"b","levels":[]}])"),
       "contours[1].levels must not be empty"},
      {request(R"("contours":[{"product_key":" ","levels":[]}])"),
       "contours[0].product_key must not be empty"},
      {request(R"("overlay":{"product_key":"","scale":["palette","cape",[],"Both",null]})"),
       "overlay.product_key must not be empty"},
      {request(R"("wind":{"u_product_key":" ","v_product_key":" "})"),
       "wind.u_product_key must not be empty"},
      {request(R"("wind":{"u_product_key":"U","v_product_key":"\n"})"),
       "wind.v_product_key must not be empty"},
      {"{" + path(10, 20, 11, 21, R"(,"sample_count":1)") +
           R"(,"field":{"product_key":"T"},"axis":{"vertical_scale":0}})",
       "path.sample_count must be at least 2"},
      {request(R"("axis":{"vertical_scale":0,"top":1000,"bottom":100})"),
       "axis.vertical_scale must be greater than zero"},
      {request(R"("axis":{"vertical_scale":-1})"), "axis.vertical_scale must be greater than zero"},
      {request(R"("axis":{"top":1000})"), "pressure cross-sections require axis.top < axis.bottom"},
      {request(R"("axis":{"coordinate":"height","bottom":15000})"),
       "height/altitude cross-sections require axis.top > axis.bottom"},
      {request(R"("axis":{"coordinate":"altitude","bottom":5,"top":5})"),
       "height/altitude cross-sections require axis.top > axis.bottom"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.text), c.message) << c.text;
}

TEST(CrossSection, ReaderRefusalsCarryTheLabelAndPosition) {
  struct C {
    std::string text;
    std::string message;  // up to " at line"
  };
  const std::string label = "Invalid cross-section request spec: ";
  // A member that may be left out is not always allowed to be null: `axis`, `render` and
  // `contours` refuse it. A repeated `path` is refused at its key, before its incomplete value is
  // looked at. Unknown members are skipped but still count towards the nesting limit. In the
  // positional form, a list that ends before a required place gives its own length and the full
  // number of places, although the trailing ones are optional.
  const std::vector<C> cases = {
      {"{}", "missing field `path`"},
      {"{" + path(1, 2, 3, 4) + "}", "missing field `field`"},
      {"{" + path(1, 2, 3, 4, R"(,"sample_count":200.0)") + R"(,"field":{"product_key":"T"}})",
       "invalid type: floating point `200.0`, expected u64"},
      {"{" + path(1, 2, 3, 4, R"(,"sample_count":-1)") + R"(,"field":{"product_key":"T"}})",
       "invalid value: integer `-1`, expected u64"},
      {request(R"("axis":{"coordinate":"Pressure"})"),
       "unknown variant `Pressure`, expected one of `pressure`, `height`, `altitude`"},
      {request(R"("axis":{"coordinate":null})"), "expected value"},
      {request(R"("axis":null)"), "invalid type: null, expected struct CrossSectionAxisSpec"},
      {request(R"("render":null)"), "invalid type: null, expected struct CrossSectionRenderSpec"},
      {request(R"("contours":null)"), "invalid type: null, expected a sequence"},
      {request(R"("render":{"width":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {request(R"("overlay":{"product_key":"O"})"), "missing field `scale`"},
      {request(R"("path":{})"), "duplicate field `path`"},
      {request(R"("skipped":)" + std::string(200, '[') + std::string(200, ']')), "recursion limit exceeded"},
      {request(R"("axis":{"top":1e400})"), "number out of range"},
      {"[[[1,2]]]", "invalid length 1, expected struct CrossSectionPathSpec with 3 elements"},
      {"[[[1,2],[3,4]]]", "invalid length 1, expected struct CrossSectionRequestSpec with 7 elements"},
      {"[[[1,2],[3]],[\"T\"]]", "invalid length 1, expected struct CrossSectionPointSpec with 3 elements"},
      {R"([[[1,2],[3,4]],[],[[]]])",
       "invalid length 0, expected struct CrossSectionFieldSpec with 3 elements"},
      {R"([[[1,2],[3,4]],["T"],[["C"]]])",
       "invalid length 1, expected struct CrossSectionContourFieldSpec with 4 elements"},
      {R"([[[1,2],[3,4]],["T"],[],["O"]])",
       "invalid length 1, expected struct CrossSectionOverlayFieldSpec with 3 elements"},
      {R"([[[1,2],[3,4]],["T"],[],null,["U"]])",
       "invalid length 1, expected struct CrossSectionWindSpec with 4 elements"},
  };
  for (const auto& c : cases) {
    // Cuts the position off at the last " at line ", so the rows don't depend on columns.
    const std::string message = normalize(c.text);
    EXPECT_EQ(message.substr(0, message.rfind(" at line ")), label + c.message) << c.text;
  }
  // One full message pins the position too: the missing member is noticed at the closing brace,
  // column 2.
  EXPECT_EQ(normalize("{}"), label + "missing field `path` at line 1 column 2");
  // The positional form reads like the object form.
  EXPECT_EQ(normalize(R"([[[1,2],[3,4,null],null],["T",null,null],[],null,null,["pressure"],[]])"),
            normalize("{" + path(1, 2, 3, 4) + R"(,"field":{"product_key":"T"}})"));
}

TEST(CrossSection, BlankMeansUnicodeWhiteSpace) {
  // The second value says whether the key passes. The refused ones consist wholly of characters
  // with the Unicode White_Space property, such as the no-break space U+00A0. U+200B, U+FEFF and
  // U+180E look blank but lack that property, so they count as content. One other character is
  // enough for a key to pass.
  const std::vector<std::pair<std::string, bool>> keys = {
      {"   ", false},    {"\t\n\r\v\f", false},   {"\u0085", false},       {"\u00a0", false},
      {"\u1680", false}, {"\u2000\u200a", false}, {"\u2028\u2029", false}, {"\u202f\u205f\u3000", false},
      {"", false},       {"\u200b", true},        {"\ufeff", true},        {"\u180e", true},
      {" T2 ", true},    {"\u00a0x", true},
  };
  for (const auto& [key, passes] : keys) {
    EXPECT_EQ(ensure_non_empty(key, "k").has_value(), passes) << key;
  }
  EXPECT_EQ(ensure_non_empty(" ", "field.product_key").error().message(),
            "field.product_key must not be empty");
  // The key is written back untouched.
  EXPECT_NE(normalize(request("").replace(request("").find("\"T\""), 3, "\" T2 \""))
                .find("\"product_key\": \" T2 \""),
            std::string::npos);
}

TEST(CrossSection, PathMetricsMatchTheirReferences) {
  struct M {
    double lat1, lon1, lat2, lon2, km, bearing;
  };
  // One degree of arc is 111.177 km and half a turn is 20011.945 km, which divided by pi gives a
  // sphere of radius 6370 km; a radius of 6371 would miss the tolerance. From 170 to -170 the path
  // crosses the date line and spans 20 degrees, not 340. Bearings are counted clockwise from
  // north, so due west is 270 and not -90.
  const std::vector<M> cases = {
      {0, 0, 0, 1, 111.177, 90.0},
      {0, 0, 1, 0, 111.177, 0.0},
      {0, 0, 0, -1, 111.177, 270.0},
      {0, 0, -1, 0, 111.177, 180.0},
      {0, 0, 0, 180, 20011.945, 90.0},
      {0, 170, 0, -170, 2223.549, 90.0},
      {40, -100, 35, -90, 1041.580, 119.095},
  };
  for (const auto& m : cases) {
    EXPECT_NEAR(haversine_distance_km(m.lat1, m.lon1, m.lat2, m.lon2), m.km, 5e-4) << m.lat2 << " " << m.lon2;
    EXPECT_NEAR(initial_bearing_deg(m.lat1, m.lon1, m.lat2, m.lon2), m.bearing, 5e-4)
        << m.lat2 << " " << m.lon2;
  }
  // Due east and due south must come out exact, without the tolerance used above.
  EXPECT_EQ(initial_bearing_deg(0, 0, 0, 1), 90.0);
  EXPECT_EQ(initial_bearing_deg(0, 0, -1, 0), 180.0);
  // Degenerate but distinct paths pass with practically no length.
  EXPECT_LT(haversine_distance_km(90, 0, 90, 90), 1e-11);
  // Longitudes -180 and 180 are the same meridian, but their sines differ by rounding, so the
  // length is tiny and need not be exactly 0.
  EXPECT_LT(haversine_distance_km(10, -180, 10, 180), 1e-11);
  // 0.000000002 degrees times 111.177 km, times the cosine of 10 degrees for the narrower
  // parallel, is about 2.2e-7 km.
  EXPECT_NEAR(haversine_distance_km(10, 20, 10, 20.000000002), 2.2e-7, 1e-8);
  const std::string far = request("");
  // Swaps the standard path for the very short one by finding its text, which works because `path`
  // writes the same text for the same numbers. The gap is four times the one refused as a single
  // point in the order test, and it passes.
  const std::string near = far.substr(0, far.find(path(10, 20, 11, 21))) + path(10, 20, 10, 20.000000002) +
                           far.substr(far.find(path(10, 20, 11, 21)) + path(10, 20, 11, 21).size());
  EXPECT_EQ(normalize(near).front(), '{') << normalize(near);
}

TEST(CrossSection, ABearingThatRoundsUpToAFullTurnIsNorth) {
  // A hair west of due north: the remainder plus 360 rounds to exactly 360.
  EXPECT_EQ(initial_bearing_deg(0, 0, 1, -1e-16), 0.0);
  // Negative zero equals zero in a comparison, so the sign bit is tested to keep a "-0.0" from
  // being returned.
  EXPECT_FALSE(std::signbit(initial_bearing_deg(0, 0, 1, -0.0)));
  // The fold to north must not swallow real bearings. This one lies about 5.7e-8 degrees west of
  // north, far more than the spacing of doubles near 360 (about 5.7e-14), so it stays just under
  // 360. With -1e-16 above, the offset is less than half that spacing and is lost.
  EXPECT_LT(initial_bearing_deg(0, 0, 1, -1e-9), 360.0);
  EXPECT_GT(initial_bearing_deg(0, 0, 1, -1e-9), 359.0);
}

// Both values are given or could be given with an exponent, but the document writes them in full:
// 1e15 becomes a 1 with fifteen zeros and ".0", and 0.00001 keeps its decimals.
TEST(CrossSection, NumbersAreWrittenWithoutExponentInTheMiddleRange) {
  const std::string doc = normalize(request(R"("axis":{"vertical_scale":1e15})"));
  EXPECT_NE(doc.find("\"vertical_scale\": 1000000000000000.0"), std::string::npos) << doc;
  EXPECT_NE(normalize(request(R"("axis":{"vertical_scale":0.00001})")).find("\"vertical_scale\": 0.00001"),
            std::string::npos);
}

TEST(CrossSection, GivenValuesPassThroughAndForeignKeysAreDropped) {
  // Pressure in "Pa" keeps the default top of 100.0, so units are a label and nothing is
  // converted. A width of 0 passes the checks. The levels 5, 1, 5 keep both their order and their
  // repeat, and both styles are given in the positional form.
  const std::string doc = normalize(request(
      R"("axis":{"units":"Pa","coordinate":"pressure"},"render":{"width":0},"unknown":[1,{"x":2}],)"
      R"("contours":[{"product_key":"Z","levels":[5,1,5],"style":[[1,2,3,4],2,true,false,"Dashed",3,null]}],)"
      R"("wind":{"u_product_key":"U","v_product_key":"V","style":[4,4,[0,0,0,255],1,18.5]})"));
  // The last entry includes line feeds and indentation, so it also pins one level to a line at its
  // nesting depth.
  for (const char* expected :
       {"\"units\": \"Pa\"", "\"top\": 100.0", "\"width\": 0", "\"pattern\": \"Dashed\"",
        "\"major_every\": 3", "\"major_width\": null", "\"length_px\": 18.5", "\"stride_x\": 4",
        "        \"levels\": [\n          5.0,\n          1.0,\n          5.0\n        ]"}) {
    EXPECT_NE(doc.find(expected), std::string::npos) << expected << "\n" << doc;
  }
  EXPECT_EQ(doc.find("unknown"), std::string::npos);
}

TEST(CrossSection, EveryPrefixOfAValidRequestIsRefused) {
  const std::string text = request(
      R"("contours":[{"product_key":"Z","levels":[1e3,-2.5],"style":{"color":{"r":1,"g":2,"b":3,"a":4},"width":1,)"
      R"("labels":true,"show_extrema":false,"pattern":{"Solid":null}}}],"overlay":{"product_key":"O","scale":)"
      R"({"levels":[1],"colors":[[1,2,3,4]],"kind":"discrete"}},"axis":{"coordinate":"height"},)"
      R"("render":{"title":"caf\u00e9 \ud83c\udf00"})");
  // The full text must be valid first; otherwise the prefixes could be refused for an unrelated
  // reason.
  ASSERT_EQ(normalize(text).front(), '{') << normalize(text);
  // Runs from the empty text to the text without its last brace. Every prefix is incomplete JSON,
  // so the label shows that the reader refused it and that no half-read request got as far as the
  // checks.
  for (std::size_t n = 0; n < text.size(); ++n) {
    const std::string message = normalize(text.substr(0, n));
    EXPECT_TRUE(message.starts_with("Invalid cross-section request spec: "))
        << text.substr(0, n) << " -> " << message;
  }
}

}  // namespace
}  // namespace corvane_products::arraymap::cross_section
