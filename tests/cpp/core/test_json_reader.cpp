/*
 * Pins down how the JSON reader turns text into typed values and which refusal it reports, down to
 * wording, line and column. Several tests send text through read_request, which asks an
 * ObjectReader for the members of Request and lets reader.finish() decide between the filled
 * struct and a JsonError. error_of flattens that result to a string, so tables of text and message
 * can drive the checks. The member reads hand back nothing that is tested here, so finish() has to
 * be consulted before a value is used. The remaining tests cover enum tags, records, UTC times and
 * the error type directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace corvane_core {
namespace {

// Named enumerations as a component outside core declares them (the renderer's PNG compression and
// colour-scale tag, whose names they borrow).
enum class Compression : std::uint8_t { Default, Fast, Fastest };
// The names stand in enumerator order, so "fast" at index 1 reads as Compression::Fast. The
// expecting text ends up in refusals of a wrong type, as in "invalid type: integer `3`, expected
// enum PngCompression".
struct CompressionNames {
  static constexpr std::string_view names[] = {"default", "fast", "fastest"};
  static constexpr std::string_view expecting = "enum PngCompression";
};

enum class ScaleKind : std::uint8_t { Palette, Discrete };
// Order matters here too: read_color_scale uses the enumerator's value as an index into names, so
// a new ScaleKind needs its name at the same position.
struct ScaleKindNames {
  static constexpr std::string_view names[] = {"palette", "discrete"};
  static constexpr std::string_view expecting = "variant identifier";
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the primary template, which is
// why the unnamed namespace is closed before this and reopened after. It must also come before
// read_request, which reads a Compression without naming a kind.
template <>
struct json_kind::DefaultOf<Compression> {
  using type = json_kind::UnitVariant<Compression, CompressionNames>;
};
// Chosen for a tag written as a plain string. With two names the refusal reads "expected `palette`
// or `discrete`", where a longer list reads "expected one of".
template <>
struct json_kind::DefaultOf<ScaleKind> {
  using type = json_kind::ExactVariant<ScaleKind, ScaleKindNames>;
};

namespace {

// A request shape exercising every value kind; members are declared in this order.
struct Request {
  std::string model;
  // The width of the integer sets the accepted range: 65535 is read, while 70000 is refused as an
  // invalid value for u16.
  std::optional<std::uint16_t> forecast_hour;
  std::optional<std::uint8_t> hour;
  // Read with an explicit Usize kind, so its refusals say usize where those of big say u64.
  std::optional<std::size_t> limit;
  std::optional<std::uint64_t> big;
  std::optional<double> lat;
  std::optional<float> scale;
  // The default has to be true for the null test to mean anything: a null member must leave this
  // value alone, and false would look the same as a reset.
  bool flag = true;
  std::vector<std::string> products;
  std::optional<std::vector<double>> bounds;
  // A key repeated inside the map is not a duplicate field; the later value replaces the earlier
  // one.
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<nlohmann::json> extra;
  std::optional<UtcTime> start;
  std::optional<Compression> png_compression;
  std::optional<ModelId> model_id;
};

// Reads one document into a Request. Wrong types, bad syntax and missing members do not stop the
// sequence of calls; they surface together at finish(), which yields the one refusal to report.
std::expected<Request, JsonError> read_request(std::string_view text) {
  JsonReader reader(text);
  Request req;
  // The root is handed over whatever it is, so a document such as [1] is refused through the same
  // path, with "struct Request" as the expected type in the message.
  ObjectReader obj = reader.object(reader.root(), "struct Request");
  obj.required("model", req.model);
  obj.optional("forecast_hour", req.forecast_hour);
  obj.optional("hour", req.hour);
  // On common 64-bit platforms std::size_t and std::uint64_t are the same type, so the member's
  // type alone could not select between the usize and u64 wordings.
  obj.optional<json_kind::Usize>("limit", req.limit);
  obj.optional("big", req.big);
  obj.optional("lat", req.lat);
  obj.optional("scale", req.scale);
  obj.optional("flag", req.flag);
  // Three spellings fill one member, and the first is the one used in messages. Giving both
  // "product" and "recipes" is therefore refused as a duplicate of `products`, at the closing
  // quote of the second spelling.
  obj.optional({"products", "product", "recipes"}, req.products);
  obj.optional("bounds", req.bounds);
  obj.optional("labels", req.labels);
  obj.optional("extra", req.extra);
  obj.optional("start", req.start);
  obj.optional("png_compression", req.png_compression);
  obj.optional("model_id", req.model_id);
  // Until this check passes, req may be partly filled, so it must not be returned earlier.
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return req;
}

// Gives "OK" for an accepted document and the full message otherwise, which lets accepted and
// refused texts share one table.
std::string error_of(std::string_view text) {
  auto r = read_request(text);
  return r ? std::string("OK") : r.error().message();
}

// Numbers are classed by how they are written, not by their value. 1e3, 10.0 and -0 count as
// floating point and are an invalid type for an integer member, and so does 18446744073709551616,
// which is one past the largest 64-bit unsigned value. An integer that merely misses the member's
// range, such as 256 for u8, is an invalid value instead.
TEST(CoreJsonReader, RefusalsWithPositions) {
  const std::pair<const char*, const char*> cases[] = {
      // Whole-document rules.
      {R"({"model":"hrrr"} {})", "trailing characters at line 1 column 18"},
      {"{\"model\":\"hrrr\"}\nx", "trailing characters at line 2 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1]", "invalid type: sequence, expected struct Request at line 1 column 0"},
      {"\"hrrr\"", "invalid type: string \"hrrr\", expected struct Request at line 1 column 6"},
      {"null", "invalid type: null, expected struct Request at line 1 column 4"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      // Members.
      {"{}", "missing field `model` at line 1 column 2"},
      {"{\n  \"hour\": 3\n}", "missing field `model` at line 3 column 1"},
      {R"({"model":"hrrr","model":"gfs"})", "duplicate field `model` at line 1 column 23"},
      {R"({"model":"hrrr","product":["a"],"recipes":["b"]})",
       "duplicate field `products` at line 1 column 41"},
      {R"({"model":"hrrr","products":["a"],"products":5})", "duplicate field `products` at line 1 column 43"},
      {R"({"Model":"hrrr"})", "missing field `model` at line 1 column 16"},
      // Integer kinds.
      {R"({"model":"m","forecast_hour":1.5})",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 32"},
      {R"({"model":"m","forecast_hour":1e3})",
       "invalid type: floating point `1000.0`, expected u16 at line 1 column 32"},
      {R"({"model":"m","forecast_hour":10.0})",
       "invalid type: floating point `10.0`, expected u16 at line 1 column 33"},
      {R"({"model":"m","forecast_hour":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 34"},
      {R"({"model":"m","forecast_hour":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 31"},
      {R"({"model":"m","forecast_hour":"6"})",
       "invalid type: string \"6\", expected u16 at line 1 column 32"},
      {R"({"model":"m","forecast_hour":true})",
       "invalid type: boolean `true`, expected u16 at line 1 column 33"},
      {R"({"model":"m","hour":256})", "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {R"({"model":"m","hour":-0})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 22"},
      {R"({"model":"m","hour":[]})", "invalid type: sequence, expected u8 at line 1 column 20"},
      {R"({"model":"m","limit":-5})", "invalid value: integer `-5`, expected usize at line 1 column 23"},
      {R"({"model":"m","big":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 39"},
      {R"({"model":"m","big":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 39"},
      // Other kinds.
      {R"({"model":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"model":{"a":1}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"model":"m","lat":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 22"},
      {R"({"model":"m","scale":null,"flag":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 34"},
      {R"({"model":"m","products":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 27"},
      {R"({"model":"m","products":["a",5]})",
       "invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"({"model":"m","bounds":[1,"2"]})", "invalid type: string \"2\", expected f64 at line 1 column 28"},
      {R"({"model":"m","labels":{"a":"b","c":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 36"},
      {R"({"model":"m","labels":[]})", "invalid type: sequence, expected a map at line 1 column 22"},
      {R"({"model":"a\"\tb\u00e9\u00a0"})", "OK"},
      {R"({"model":1,"x":"a\"\tb\u00a0\u0000"})",
       "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"model":"m","lat":"a\"\tb\u00a0\u0000"})",
       "invalid type: string \"a\\\"\\tb\\u{a0}\\0\", expected f64 at line 1 column 39"},
      // Enumerated kinds.
      {R"({"model":"m","png_compression":"Fast"})",
       "unknown variant `Fast`, expected one of `default`, `fast`, `fastest` at line 1 column 37"},
      {R"({"model":"m","png_compression":" fast"})",
       "unknown variant ` fast`, expected one of `default`, `fast`, `fastest` at line 1 column 38"},
      {R"({"model":"m","png_compression":{"quick":null}})",
       "unknown variant `quick`, expected one of `default`, `fast`, `fastest` at line 1 column 39"},
      {R"({"model":"m","png_compression":{"fast":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 40"},
      {R"({"model":"m","png_compression":{}})",
       "invalid type: map, expected enum PngCompression at line 1 column 31"},
      {R"({"model":"m","png_compression":3})",
       "invalid type: integer `3`, expected enum PngCompression at line 1 column 32"},
      {R"({"model":"m","model_id":"hrrr"})",
       "unknown variant `hrrr`, expected one of `Hrrr`, `HrrrAk`, `Gfs`, `Gdas`, `Gefs`, `Aigfs`, `Aigefs`, "
       "`Hgefs`, `EcmwfOpenData`, `Aifs`, `Rap`, `Nam`, `Hiresw`, `Href`, `Sref`, `Rtma`, `Urma`, `Nbm`, "
       "`RrfsA`, `RrfsPublic`, `Refs`, `RrfsFireWx`, `WrfGdex` at line 1 column 30"},
      // Times.
      {R"({"model":"m","start":"2024-01-01"})", "premature end of input at line 1 column 33"},
      {R"({"model":"m","start":"2024-01-01T00:00:00"})", "premature end of input at line 1 column 42"},
      {R"({"model":"m","start":"2024-01-01T00:00:00Zx"})", "trailing input at line 1 column 44"},
      {R"({"model":"m","start":"2024-02-30T00:00:00Z"})", "input is out of range at line 1 column 43"},
      {R"({"model":"m","start":"2024-01-01T24:00:00Z"})", "input is out of range at line 1 column 43"},
      {R"({"model":"m","start":"2024/01/01T00:00:00Z"})",
       "input contains invalid characters at line 1 column 43"},
      {R"({"model":"m","start":"2024-01-01T00:00:00+0200"})",
       "input contains invalid characters at line 1 column 47"},
      {R"({"model":"m","start":1704067200})",
       "invalid type: integer `1704067200`, expected a formatted date and time string or a unix timestamp at "
       "line 1 "
       "column 31"},
      // Syntax.
      {R"({"model":"m",})", "trailing comma at line 1 column 14"},
      {R"({"model":"m","products":["a",]})", "trailing comma at line 1 column 30"},
      {R"({"model" "m"})", "expected `:` at line 1 column 10"},
      {R"({"model":"m" "x":1})", "expected `,` or `}` at line 1 column 14"},
      {R"({"model":"m","products":["a" "b"]})", "expected `,` or `]` at line 1 column 30"},
      {R"({model:"m"})", "key must be a string at line 1 column 2"},
      {R"({"model":"m",5:1})", "key must be a string at line 1 column 14"},
      {R"({"model":tru})", "expected ident at line 1 column 13"},
      {R"({"model":nul)", "EOF while parsing a value at line 1 column 12"},
      {R"({"model":-})", "invalid number at line 1 column 11"},
      {R"({"model":01})", "invalid number at line 1 column 11"},
      {R"({"model":1.})", "invalid number at line 1 column 12"},
      {R"({"model":1.e5})", "invalid number at line 1 column 12"},
      {R"({"model":1e+})", "invalid number at line 1 column 13"},
      {R"({"model":+1})", "expected value at line 1 column 10"},
      {R"({"model":.5})", "expected value at line 1 column 10"},
      {R"({"model":NaN})", "expected value at line 1 column 10"},
      {R"({"model":1e400})", "number out of range at line 1 column 14"},
      {R"({"model":"m","lat":1e-400})", "OK"},
      {R"({"model":"\x"})", "invalid escape at line 1 column 12"},
      {R"({"model":"\u12G4"})", "invalid escape at line 1 column 16"},
      {R"({"model":"\u12)", "EOF while parsing a string at line 1 column 14"},
      {R"({"model":"\ud800"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"model":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"model":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"model":"\ud83d\ude00"})", "OK"},
      {"{\"model\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"model\":\"a\xff\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"model\":\"a\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 12"},
      {R"({"model":"m)", "EOF while parsing a string at line 1 column 11"},
      {R"({"model":"m")", "EOF while parsing an object at line 1 column 12"},
      {R"({"model":"m",)", "EOF while parsing a value at line 1 column 13"},
      {R"({"model":"m","products":["a")", "EOF while parsing a list at line 1 column 28"},
      {R"({"model":"m","products":[)", "EOF while parsing a list at line 1 column 25"},
      {R"({"model")", "EOF while parsing an object at line 1 column 8"},
      {R"({)", "EOF while parsing an object at line 1 column 1"},
  };
  // The text is streamed into the failure output because the position in the table is otherwise
  // not shown.
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

// The first refusal in reading order wins, whatever the order of declaration or of the checks.
TEST(CoreJsonReader, FirstRefusalInReadingOrderWins) {
  // Each text offers the reader a choice between refusals, or a fault that should be passed over.
  // In {"model":"m","model":tru} the repeated name ends at column 20, before the broken literal
  // starts, so the duplicate wins. In {"hour":1, the text ends before a closing brace, so the
  // missing model is never reached and the end of input is reported at column 10.
  const std::pair<const char*, const char*> cases[] = {
      // A type error before a later syntax error.
      {R"({"forecast_hour": 1.5, )", "invalid type: floating point `1.5`, expected u16 at line 1 column 21"},
      {R"({"model":"m","hour":300} trailing)",
       "invalid value: integer `300`, expected u8 at line 1 column 23"},
      {R"({"products":["a",5,)", "invalid type: integer `5`, expected a string at line 1 column 18"},
      // A syntax error before a later type error, and missing members of a document cut short.
      {R"({"model":"m" "hour":300})", "expected `,` or `}` at line 1 column 14"},
      {R"({"hour":1,)", "EOF while parsing a value at line 1 column 10"},
      {R"({"model":"m","model":)", "duplicate field `model` at line 1 column 20"},
      {R"({"model":"m","model":tru})", "duplicate field `model` at line 1 column 20"},
      // Later-declared member refused earlier in the text.
      {R"({"png_compression":"x","forecast_hour":1.5,"model":"m"})",
       "unknown variant `x`, expected one of `default`, `fast`, `fastest` at line 1 column 22"},
      // Within an unknown member only syntax counts.
      {R"({"zzz":[1,{"a":2}, {"b" 3}],"model":"m"})", "expected `:` at line 1 column 25"},
      // Several missing members: the first declared.
      {R"({"hour":null})", "missing field `model` at line 1 column 13"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

TEST(CoreJsonReader, AcceptedDocuments) {
  // One document combines the lenient cases: an unknown member that is skipped, the "product"
  // spelling, integers given for floating-point members, a repeated map key, an enum in its object
  // form and a newline after the closing brace.
  auto r = read_request(
      "{\"model\":\"hrrr\",\"zzz\":[1,{\"a\":2}],\"forecast_hour\":65535,\"hour\":0,\"limit\":"
      "18446744073709551615,"
      "\"lat\":-7,\"scale\":0.1,\"flag\":false,\"product\":[\"a\",\"b\"],\"bounds\":[1,2.5,-3],"
      "\"labels\":{\"k\":\"v\",\"k\":\"w\"},\"extra\":{\"z\":[1,-2,3.5,null,true]},"
      "\"start\":\"2024-01-01T02:00:00+02:00\",\"png_compression\":{\"fast\":null},\"model_id\":\"WrfGdex\"}"
      "\n");
  // Stops here on failure, since the checks below dereference the result.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->model, "hrrr");
  EXPECT_EQ(r->forecast_hour, 65535);
  EXPECT_EQ(r->hour, 0);
  // The literal in the text is 2^64 - 1, so this expectation relies on a 64-bit std::size_t.
  EXPECT_EQ(r->limit, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(r->lat, -7.0);
  // The comparison needs the f suffix: 0.1f widened to double differs from 0.1.
  EXPECT_EQ(r->scale, 0.1f);
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->products, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->bounds, (std::vector<double>{1, 2.5, -3}));
  // The text holds "k" twice, first as "v" and then as "w"; the last one stays.
  EXPECT_EQ(r->labels, (std::map<std::string, std::string>{{"k", "w"}}));
  // The free-form member keeps its numbers as written, so 1 and -2 come back as integers and not
  // as 1.0 and -2.0.
  EXPECT_EQ(r->extra->dump(), R"({"z":[1,-2,3.5,null,true]})");
  // 02:00 at +02:00 is midnight UTC.
  EXPECT_EQ(r->start->unix_seconds, 1704067200);
  EXPECT_EQ(r->png_compression, Compression::Fast);
  EXPECT_EQ(r->model_id, ModelId::WrfGdex);

  // null is the same as leaving the member out; the string and object forms read the same value.
  auto nulls = read_request(
      R"({"model":"m","forecast_hour":null,"flag":null,"products":null,"png_compression":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->forecast_hour.has_value());
  // Shows that null leaves the member's initial value in place instead of clearing it to false.
  EXPECT_TRUE(nulls->flag);
  EXPECT_TRUE(nulls->products.empty());
  EXPECT_FALSE(nulls->png_compression.has_value());
  // The loop wraps both spellings of the same variant in an otherwise identical document: the bare
  // name, and an object whose single key is the name and whose value is null.
  for (const char* form : {R"("fastest")", R"({"fastest":null})"}) {
    auto png = read_request(std::string(R"({"model":"m","png_compression":)") + form + "}");
    ASSERT_TRUE(png.has_value()) << form;
    EXPECT_EQ(png->png_compression, Compression::Fastest);
  }
  // Escapes are decoded, nothing is trimmed; surrounding white space of all four kinds is fine.
  auto text = read_request("\t\r\n {\"model\" : \" a\\u00e9\\n\\/\\ud83d\\ude00 \" } \r\n\t");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->model, " a\xc3\xa9\n/\xf0\x9f\x98\x80 ");
}

TEST(CoreJsonReader, UtcTimes) {
  // The offset is subtracted to reach UTC: noon at +02:00 lies 7200 seconds earlier, and noon at
  // -00:30 lies 1800 seconds later. A fraction is scaled to nanoseconds and cut after nine digits,
  // so .5 gives 500000000 and .1234567891 gives 123456789. Lower-case t and z and a blank
  // separator are accepted. The last row crosses into the year 10000 once its offset of 86340
  // seconds is applied, and is still accepted.
  const std::tuple<const char*, std::int64_t, std::uint32_t> cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-01-01T12:00:00+02:00", 1704110400 - 7200, 0},
      {"2024-01-01t12:00:00z", 1704110400, 0},
      {"2024-01-01 12:00:00-00:30", 1704110400 + 1800, 0},
      {"2024-02-29T23:59:59.5Z", 1709251199, 500000000},
      {"2024-02-29T23:59:59.1234567891Z", 1709251199, 123456789},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59-23:59", 253402300799 + 86340, 0},
  };
  for (const auto& [text, seconds, nanos] : cases) {
    auto t = parse_rfc3339_utc(text);
    ASSERT_TRUE(t.has_value()) << text << " " << t.error();
    EXPECT_EQ(t->unix_seconds, seconds) << text;
    EXPECT_EQ(t->nanoseconds, nanos) << text;
  }
  // These have the right shape but name a moment or offset that does not exist, and second 60 is
  // counted among them. They get a different message from texts whose shape is wrong.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z",
                          "2024-01-01T00:00:00+24:00", "2024-13-01T00:00:00Z"})
    EXPECT_EQ(parse_rfc3339_utc(bad).error(), "input is out of range") << bad;
  // Here the shape itself is broken: a fraction point without digits, a two-digit year and a wrong
  // separator.
  for (const char* bad : {"2024-01-01T00:00:00.Z", "24-01-01T00:00:00Z", "2024-01-01X00:00:00Z"})
    EXPECT_EQ(parse_rfc3339_utc(bad).error(), "input contains invalid characters") << bad;
}

TEST(CoreJsonReader, NestingLimit) {
  // The outer object counts as one level, so depth - 1 brackets are added. For 129 that makes 128
  // brackets after a 21-character prefix, and the last opening one sits at column 149, where the
  // refusal points.
  auto nested = [](std::size_t depth) {
    return "{\"model\":\"m\",\"extra\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(error_of(nested(128)), "OK");
  EXPECT_EQ(error_of(nested(129)), "recursion limit exceeded at line 1 column 149");
  // Deep nesting in an unknown member is refused too; nothing deep is ever built.
  std::string deep = "{\"zzz\":" + std::string(100000, '[');
  // The prefix is 7 characters long, so the 128th bracket is at column 135. The refusal comes
  // there, although the text goes on for many thousand brackets and never closes them.
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 135");
}

// The colour-scale tag: an internally tagged object read by its "kind" first.
std::string read_color_scale(std::string_view text) {
  // Only the tag is asked for. Other members, such as "levels", are passed over as unknown, and
  // the tag may stand after them in the text.
  JsonReader reader(text);
  ObjectReader obj = reader.object(reader.root(), "struct ColorScaleSpec");
  // Starts as Palette, which is also a legitimate answer, so the value means nothing until
  // finish() has succeeded.
  ScaleKind kind{};
  obj.required("kind", kind);
  if (auto done = reader.finish(); !done) return done.error().message();
  return std::string(ScaleKindNames::names[static_cast<std::size_t>(kind)]);
}

// The names are matched with their case: "Palette" is refused although "palette" is known. A value
// that is not a string is described with the expecting text of ScaleKindNames.
TEST(CoreJsonReader, ExactVariantByItsName) {
  EXPECT_EQ(read_color_scale(R"({"kind":"palette","levels":[1]})"), "palette");
  EXPECT_EQ(read_color_scale(R"({"levels":[1],"kind":"discrete"})"), "discrete");
  EXPECT_EQ(read_color_scale(R"({"kind":"Palette"})"),
            "unknown variant `Palette`, expected `palette` or `discrete` at line 1 column 17");
  EXPECT_EQ(read_color_scale(R"({"levels":[1]})"), "missing field `kind` at line 1 column 14");
  EXPECT_EQ(read_color_scale(R"({"kind":1})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
}

TEST(CoreJsonReader, RecordKindsAcceptObjectAndArrayForms) {
  // Reads a record straight from the root with reader.read instead of going through an
  // ObjectReader, because the root may be an array here. Errors are reduced to their message so
  // the checks below can compare strings.
  auto read = [](std::string_view text) -> std::expected<ModelRunRequest, std::string> {
    JsonReader reader(text);
    ModelRunRequest out;
    reader.read(*reader.root(), out);
    if (auto done = reader.finish(); !done) return std::unexpected(done.error().message());
    return out;
  };
  // February 30 and hour 99 name no real cycle, so adding validation to the reader would fail the
  // comparisons below.
  const ModelRunRequest expected{ModelId::Gfs, CycleSpec{"20240230", 99}, 5000, "pgrb2.0p25"};
  // Records are taken as stored: no calendar or limit checks.
  auto obj = read(
      R"({"model":"Gfs","cycle":{"date_yyyymmdd":"20240230","hour_utc":99},"forecast_hour":5000,"product":"pgrb2.0p25"})");
  ASSERT_TRUE(obj.has_value()) << obj.error();
  EXPECT_EQ(*obj, expected);
  // In the array form the position stands for the name: model, cycle, forecast hour, product. The
  // nested cycle uses its own array form at the same time.
  auto arr = read(R"(["Gfs",["20240230",99],5000,"pgrb2.0p25"])");
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ(*arr, expected);
  auto unit = read(
      R"({"model":{"Gfs":null},"cycle":{"date_yyyymmdd":"20240230","hour_utc":99},"forecast_hour":5000,"product":"pgrb2.0p25"})");
  ASSERT_TRUE(unit.has_value()) << unit.error();
  // Too few elements are noticed at the closing bracket of the inner array, column 19.
  EXPECT_EQ(read(R"(["Gfs",["20240230"],5000,"p"])").error(),
            "invalid length 1, expected struct CycleSpec with 2 elements at line 1 column 19");
  // Too many are refused at the first surplus element, here the 2 at column 22.
  EXPECT_EQ(read(R"(["Gfs",["20240230",1,2],5000,"p"])").error(), "trailing characters at line 1 column 22");
  // Compares just the first 42 characters, which spares the test a copy of the long list of model
  // names.
  EXPECT_EQ(read(R"({"model":"gfs"})").error().substr(0, 42), "unknown variant `gfs`, expected one of `Hr");
  EXPECT_EQ(read(R"({"model":"Gfs"})").error(), "missing field `cycle` at line 1 column 15");
}

TEST(CoreJsonError, MessageWithAndWithoutPosition) {
  EXPECT_EQ(JsonError("oops", 3, 7).message(), "oops at line 3 column 7");
  // An error built without a position must not gain an "at line" suffix with made-up numbers.
  EXPECT_EQ(JsonError::without_position("oops").message(), "oops");
  auto parsed = parse_json(R"({"a":[1,2]})");
  ASSERT_TRUE(parsed.has_value());
  // The parsed tree gives access to object members by position, each with a value whose items hold
  // the list elements.
  EXPECT_EQ(parsed->members.at(0).value.items.size(), 2u);
  EXPECT_EQ(parse_json("[1,]").error().message(), "trailing comma at line 1 column 4");
}

// Truncations and single-byte damage of a valid document: always a clean answer, never a crash
// (this binary also runs under AddressSanitizer and UndefinedBehaviorSanitizer).
TEST(CoreJsonReader, DamagedDocumentsAreRefusedCleanly) {
  const std::string doc =
      "{\"model\":\"hrrr\",\"forecast_hour\":6,\"products\":[\"a\",\"b\\u00e9\"],\"bounds\":[-1.5e2,2,3,4],"
      "\"labels\":{\"k\":\"v\"},\"extra\":{\"n\":[null,true,false,{\"d\":[[]]}]},"
      "\"start\":\"2024-01-01T00:00:00Z\",\"png_compression\":{\"fast\":null}}";
  // The intact text has to be accepted first; otherwise the refusals below could come from a
  // mistake in the document itself.
  ASSERT_EQ(error_of(doc), "OK");
  // Stops one short of the full length. Each of these prefixes lacks the final brace, so none can
  // be a complete object; the empty prefix at cut 0 is included.
  for (std::size_t cut = 0; cut < doc.size(); ++cut) {
    const std::string message = error_of(doc.substr(0, cut));
    EXPECT_NE(message, "OK") << cut;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
  // Covers structural characters, a quote, a backslash, control characters, and two bytes that
  // cannot begin a UTF-8 sequence.
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']', ',', ':', '-', 'e', '\x80', '\xff', '\n'};
  for (std::size_t at = 0; at < doc.size(); ++at) {
    for (char c : replacements) {
      std::string damaged = doc;
      // The outcome is discarded on purpose: some replacements leave a valid document, such as an
      // e in place of a letter of "hrrr". The point is that the call returns.
      damaged[at] = c;
      (void)error_of(damaged);
    }
  }
}

}  // namespace
}  // namespace corvane_core
