// The spec readers of the array rendering API: tables of document text -> refusal text (up to its
// position), the values read, and the written-back scale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "products/arraymap/spec.hpp"

namespace corvane_products::arraymap::spec {
namespace {

// Five of the six projection members are given, so the sixth stays unset, which
// ReadsValuesAndLeavesTheRestUnset checks as `nullopt`. Other cases search for this exact text in
// a finished document to swap in another projection.
const std::string kProjection = R"({"map_proj":1,"truelat1":30,"truelat2":60,"stand_lon":-98,"cen_lat":39})";
const std::string kScale = R"({"kind":"palette","palette":"temperature","levels":[250,260]})";
// A bare member list without its braces, so that render() can add members before closing the
// object. It is built from the two strings above, and namespace-scope strings of one source file
// are initialised in order of definition, so it has to stay below them.
const std::string kRequired = R"("output_path":"o.png","product_key":"T2","field_units":"K","scale":)" +
                              kScale + R"(,"projection":)" + kProjection;

// A render spec: the five required members plus `extra`.
std::string render(const std::string& extra = "") {
  // `extra` is raw member text without a leading comma; an empty one adds no comma, which would
  // otherwise be a trailing one. The required members come first, so an `extra` that names one of
  // them again makes a duplicate: `"output_path":"again"` is refused for that reason.
  return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}
// A render spec whose scale is `scale`.
std::string with_scale(const std::string& scale) {
  // The projection stands directly after the scale. The position checks in the Scale tests rely on
  // that order: `,"projection"` marks where the scale ends.
  return R"({"output_path":"o.png","product_key":"T2","field_units":"K","scale":)" + scale +
         R"(,"projection":)" + kProjection + "}";
}

// The refusal without its position; "" when the text reads.
template <class Result>
std::string refusal(const Result& result) {
  // A result that reads gives "", so one EXPECT_EQ covers both outcomes and a failure shows the
  // unexpected refusal text. The template lets the render, surface and projection results share
  // it.
  if (result) return "";
  const std::string& m = result.error().message();
  // Searching from the end finds the position suffix even if the refusal quotes document text that
  // holds the same words.
  const auto at = m.rfind(" at line ");
  // A message without a position is returned whole, so this function does not reveal that the
  // position is absent; RenderSpecTable checks for it separately.
  return at == std::string::npos ? m : m.substr(0, at);
}

// One row shared by three tables. `text` is a whole document in RenderSpecTable, only the scale in
// ScaleTable and only the contour style in ContourStyleTable. `message` leaves out both the
// "Invalid ... spec: " prefix, which the test bodies add, and the position.
struct Case {
  std::string text;
  std::string message;  // "" reads
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.text;
}

// A case's name in the test list: what it expects ("reads", or the first words of its refusal) and
// its index, not the whole document it reads (ctest pads every line of its log to the longest name).
std::string case_name(const testing::TestParamInfo<Case>& info) {
  // GoogleTest accepts only letters, digits and underscores here, and the names within a suite
  // must differ. Example: the refusal "missing field `kind`" at index 1 becomes
  // `missing_field_kind_1`.
  std::string name;
  // Both branches give a temporary string, a copy in the case of the message, and the range-for
  // keeps it alive for the whole loop.
  for (const char ch : info.param.message.empty() ? std::string("reads") : info.param.message) {
    // The limit applies before the index is added, so long refusals with the same beginning get
    // the same stem.
    if (name.size() >= 32) break;
    // Spelled-out ASCII ranges do not depend on the locale, as `isalnum` would.
    const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (word) {
      name += ch;
    } else if (!name.empty() && name.back() != '_') {
      // A run of other characters gives one underscore, and none at the start. In "field `kind`"
      // the space writes it and the backquote after it adds nothing; the closing backquote leaves
      // one at the end, which is dropped below.
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  // The index makes the name unique, since many rows share the stem `reads`. Inserting a row
  // therefore renames the ones after it.
  return name + "_" + std::to_string(info.index);
}

class RenderSpecTable : public testing::TestWithParam<Case> {};

// Compares the complete refusal except for its position, so a changed wording fails as much as a
// changed outcome.
TEST_P(RenderSpecTable, ReadsOrRefusesWithItsText) {
  const auto& c = GetParam();
  const auto result = parse_json_str<RenderSpec>(c.text);
  const std::string prefix = "Invalid projected map render spec: ";
  EXPECT_EQ(refusal(result), c.message.empty() ? "" : prefix + c.message);
  // refusal() has cut the position off, so its presence is checked here on the full message. The
  // exact line and column are left open.
  if (!result) {
    EXPECT_NE(result.error().message().find(" at line "), std::string::npos);
  }
}

// Four different values, so that a mix-up of channels shows in the tests that read them back.
const std::string kColor = R"({"r":1,"g":2,"b":3,"a":4})";
// Left without its closing brace: each user appends "}" and may put more members before it.
const std::string kBarbs = R"({"stride_x":8,"stride_y":8,"color":)" + kColor + R"(,"width":1,"length_px":20)";

// The reader stops at the first refusal, so a row may omit later members: `{"stride_x":-8}` is
// refused for its value, not for the missing ones. Null leaves an optional member unset but is
// refused for a required one. Unknown members are skipped, yet their text must still be valid,
// hence the rows with `1e400` and deep nesting. An enumeration value is a name or a map with that
// one name and null. Number rows sit just past the type's range: 4294967296 is 2^32 for u32,
// 2147483648 is 2^31 for i32.
INSTANTIATE_TEST_SUITE_P(
    Documents, RenderSpecTable,
    testing::Values(
        // Whole documents.
        Case{render(), ""}, Case{"   ", "EOF while parsing a value"}, Case{"", "EOF while parsing a value"},
        Case{render() + "x", "trailing characters"}, Case{" \t\r\n" + render() + "\n ", ""},
        Case{"5", "invalid type: integer `5`, expected struct RenderSpec"},
        Case{"null", "invalid type: null, expected struct RenderSpec"},
        // Members.
        Case{render(R"("width":1100.0)"), "invalid type: floating point `1100.0`, expected u32"},
        Case{render(R"("width":-1)"), "invalid value: integer `-1`, expected u32"},
        Case{render(R"("width":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        Case{render(R"("width":0,"height":null)"), ""}, Case{render(R"("Width":"anything")"), ""},
        Case{R"({"product_key":"T2","field_units":"K","scale":)" + kScale + "}",
             "missing field `output_path`"},
        Case{R"({"scale":)" + kScale + R"(,"output_path":"o","product_key":"T2","field_units":"K"})",
             "missing field `projection`"},
        Case{render(R"("title":null,"title":"x")"), "duplicate field `title`"},
        Case{render(R"("output_path":"again")"), "duplicate field `output_path`"},
        Case{R"({"output_path":null})", "invalid type: null, expected a string"},
        Case{render(R"("colorbar":1)"), "invalid type: integer `1`, expected a boolean"},
        Case{render(R"("tick_step":"5")"), "invalid type: string \"5\", expected f64"},
        // Enumeration names.
        Case{render(R"("basemap_style":{"white":null},"visual_mode":"panel_member")"), ""},
        Case{render(R"("basemap_style":null,"visual_mode":null)"), ""},
        Case{render(R"("basemap_style":1)"), "expected value"},
        Case{render(R"("basemap_style":["white"])"), "expected value"},
        Case{render(R"("basemap_style":{})"), "expected value"},
        Case{render(R"("basemap_style":{"white":null,"none":null})"), "expected value"},
        Case{render(R"("basemap_style":{"white":0})"), "invalid type: integer `0`, expected unit"},
        Case{render(R"("basemap_style":"White")"),
             "unknown variant `White`, expected one of `filled`, `white`, `none`"},
        Case{render(R"("visual_mode":"Filled_meteorology")"),
             "unknown variant `Filled_meteorology`, expected one of `filled_meteorology`, "
             "`upper_air_analysis`, "
             "`overlay_analysis`, `severe_diagnostic`, `panel_member`, `comparison_panel`"},
        // Nested records.
        Case{render(R"("wind_barbs":5)"), "invalid type: integer `5`, expected struct WindBarbStyle"},
        Case{render(R"("wind_barbs":)" + kBarbs + "}"), ""},
        Case{render(R"("wind_barbs":{"stride_x":8,"stride_y":8,"color":)" + kColor + R"(,"width":1})"),
             "missing field `length_px`"},
        Case{render(R"("wind_barbs":{"stride_x":-8})"), "invalid value: integer `-8`, expected usize"},
        Case{render(R"("wind_barbs":[8,8,[0,0,0,255,9],1,20])"), "trailing characters"},
        Case{render(R"("wind_barbs":[8,8,[0,0,0],1,20])"),
             "invalid length 3, expected struct Color with 4 elements"},
        Case{render(R"("contour":{"style":null})"), "missing field `levels`"},
        Case{render(R"("contour":{"levels":[]})"), ""},
        Case{render(R"("overlay":{"visual_mode":"overlay_analysis"})"), "missing field `scale`"},
        Case{render(R"("overlay":{"scale":)" + kScale + "}"), ""},
        // The projection member.
        Case{with_scale(kScale).replace(with_scale(kScale).find(kProjection), kProjection.size(),
                                        "[1,30,60,-98,39,-98]"),
             ""},
        Case{with_scale(kScale).replace(with_scale(kScale).find(kProjection), kProjection.size(), "[1,30]"),
             "invalid length 2, expected struct ProjectionSpec with 6 elements"},
        Case{with_scale(kScale).replace(with_scale(kScale).find(kProjection), kProjection.size(),
                                        R"({"map_proj":2147483648})"),
             "invalid value: integer `2147483648`, expected i32"},
        Case{with_scale(kScale).replace(with_scale(kScale).find(kProjection), kProjection.size(),
                                        R"({"map_proj":true})"),
             "invalid type: boolean `true`, expected i32"},
        Case{with_scale(kScale).replace(with_scale(kScale).find(kProjection), kProjection.size(),
                                        R"({"map_proj":99})"),
             ""},
        // The array form.
        Case{R"(["o.png","T2","K",)" + kScale + "," + kProjection + "]", ""},
        Case{R"(["o.png","T2","K",)" + kScale + "]",
             "invalid length 4, expected struct RenderSpec with 19 elements"},
        Case{R"(["o.png","T2","K",)" + kScale + "," + kProjection +
                 ",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
             "trailing characters"},
        Case{R"(["o.png","T2","K",)" + kScale + "," + kProjection + ",]", "trailing comma"},
        // Malformed or hostile text anywhere, skipped members included.
        Case{render(R"("skipped":)" + std::string(200, '[') + std::string(200, ']')),
             "recursion limit exceeded"},
        Case{render(R"("skipped":1e400)"), "number out of range"},
        Case{render(R"("tick_step":1e400)"), "number out of range"},
        Case{render(R"("skipped":[1,2,)"), "expected value"}),
    case_name);

TEST(RenderSpec, ReadsValuesAndLeavesTheRestUnset) {
  // `{"white":null}` is used on purpose: the map form must give the same value as the plain name.
  const auto spec = parse_json_str<RenderSpec>(
      render(R"("width":640,"basemap_style":{"white":null},"contour":{"levels":[1,2.5]},"wind_barbs":)" +
             kBarbs + "}"));
  // The lines below dereference the result, so the test has to stop here if the text was refused.
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->output_path, "o.png");
  EXPECT_EQ(spec->projection, (ProjectionSpec{1, 30.0, 60.0, -98.0, 39.0, std::nullopt}));
  EXPECT_EQ(spec->width, 640u);
  // Optionals are tested for presence, not value: a `colorbar` read as false would fail here too.
  // The joined condition does not tell which member was set.
  EXPECT_FALSE(spec->height || spec->colorbar || spec->tick_step || spec->title || spec->visual_mode ||
               spec->domain_frame || spec->overlay);
  EXPECT_EQ(spec->basemap_style, BasemapStyle::White);
  EXPECT_EQ(spec->contour->levels, (std::vector<double>{1.0, 2.5}));
  // A contour without a style is valid, and the style stays unset rather than being filled with
  // defaults at this stage.
  EXPECT_FALSE(spec->contour->style);
  EXPECT_EQ(spec->wind_barbs->color, (Color{1, 2, 3, 4}));
  EXPECT_EQ(spec->wind_barbs->length_px, 20.0);
  // The surface part taken from a render spec must carry the basemap style along.
  EXPECT_EQ(spec->surface().basemap_style, BasemapStyle::White);
}

// ---------------------------------------------------------------------------------------------
// Projection document and surface spec

TEST(ProjectionDocument, BareThenHolderAndOnlyTheSecondRefusalIsReported) {
  struct P {
    std::string text;
    std::string message;
    // Compared only for rows that read; refused rows keep the 0.
    std::int32_t map_proj = 0;
  };
  // The text is first read as a projection itself, then as an object or one-element array that
  // holds one. If both fail, the second refusal is the one reported, which makes some messages
  // look unrelated: `{"map_proj": 1.5}` fails on its number, but the holder reading reports a
  // missing `projection`. Likewise `[1, 30]` is too short for a projection, and the holder reading
  // then takes the 1 as its projection.
  const std::vector<P> cases = {
      {kProjection, "", 1},
      {render(), "", 1},  // a whole render spec, through its member `projection`
      {R"({"map_proj":6,"projection":{"map_proj":1}})", "", 6},  // the top level wins
      {R"([{"map_proj":3}])", "", 3},
      {"[1, 30]", "invalid type: integer `1`, expected struct ProjectionSpec"},
      {R"({"map_proj": 1.5})", "missing field `projection`"},
      {R"({"truelat1": 30})", "missing field `projection`"},
      {"[]", "invalid length 0, expected struct ProjectionSpecHolder with 1 element"},
      {"5", "invalid type: integer `5`, expected struct ProjectionSpecHolder"},
      {R"({"projection":{"map_proj":1},"projection":{}})", "duplicate field `projection`"},
      {"  ", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    const auto result = parse_projection_str(c.text);
    // The text is added to the failure because all rows run in one test and have no names of their
    // own.
    EXPECT_EQ(refusal(result), c.message.empty() ? "" : "Invalid projection spec: " + c.message) << c.text;
    if (result) {
      EXPECT_EQ(result->map_proj, c.map_proj) << c.text;
    }
  }
}

// `map_proj` alone is enough for a projection, and the projection alone for a surface spec.
// Optional members may be absent, but one that is present must have the right type, as the
// `domain_frame` row shows.
TEST(SurfaceSpec, NeedsOnlyTheProjection) {
  EXPECT_EQ(refusal(parse_json_str<ProjectedSurfaceSpec>(R"({"projection":{"map_proj":6}})")), "");
  EXPECT_EQ(refusal(parse_json_str<ProjectedSurfaceSpec>("{}")),
            "Invalid projected surface spec: missing field `projection`");
  EXPECT_EQ(refusal(parse_json_str<ProjectedSurfaceSpec>("[]")),
            "Invalid projected surface spec: invalid length 0, expected struct ProjectedSurfaceSpec with 12 "
            "elements");
  EXPECT_EQ(
      refusal(parse_json_str<ProjectedSurfaceSpec>(R"({"projection":{"map_proj":6},"domain_frame":"no"})")),
      "Invalid projected surface spec: invalid type: string \"no\", expected a boolean");
}

// ---------------------------------------------------------------------------------------------
// Scales, colours and contour styles

class ScaleTable : public testing::TestWithParam<Case> {};

// The scale is read inside a render spec, not alone, so the refusals carry the render spec's
// prefix.
TEST_P(ScaleTable, ReadsOrRefusesWithItsText) {
  const auto& c = GetParam();
  const auto result = parse_json_str<RenderSpec>(with_scale(c.text));
  EXPECT_EQ(refusal(result), c.message.empty() ? "" : "Invalid projected map render spec: " + c.message);
}

// `kind` may stand anywhere in the object, and members that belong only to the other kind are
// ignored whatever their type. `extend` may be left out but not be null. In the array form the
// kind comes first and is not counted: `["palette"]` has length 0. The reported length is not
// always the element count: `["palette","cape",[]]` has two elements after the kind and reports 3.
// Elements are checked before surplus ones are counted, so "nope" is refused as a variant although
// that array is also too long.
INSTANTIATE_TEST_SUITE_P(
    Scales, ScaleTable,
    testing::Values(
        Case{R"({"palette":"temperature","levels":[1],"kind":"palette"})", ""},
        Case{R"({"palette":"temperature","levels":[1]})", "missing field `kind`"},
        Case{R"({"kind":"palette","kind":"palette","palette":"cape","levels":[]})", "duplicate field `kind`"},
        Case{R"({"kind":"Palette"})", "unknown variant `Palette`, expected `palette` or `discrete`"},
        Case{R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
        Case{R"({"kind":"discrete","levels":[1]})", "missing field `colors`"},
        Case{R"({"kind":"palette"})", "missing field `palette`"},
        Case{R"({"kind":"palette","palette":"cape","levels":[],"colors":"ignored"})", ""},
        Case{R"({"kind":"discrete","palette":"ignored","levels":[],"colors":[]})", ""},
        Case{R"({"kind":"palette","palette":"cape","levels":[],"levels":[]})", "duplicate field `levels`"},
        Case{R"({"kind":"palette","palette":"cape","levels":[],"extend":null})",
             "invalid type: null, expected string or map"},
        Case{R"({"kind":"palette","palette":"cape","levels":[],"extend":"both"})",
             "unknown variant `both`, expected one of `Neither`, `Min`, `Max`, `Both`"},
        Case{R"({"kind":"palette","palette":"cape","levels":[],"extend":{"Max":null,"Min":null}})",
             "invalid value: map, expected map with a single key"},
        Case{R"({"kind":"palette","palette":"cape","levels":[],"extend":{"Max":1}})",
             "invalid type: integer `1`, expected unit"},
        Case{R"({"kind":"palette","palette":"Temperature","levels":[]})",
             "unknown variant `Temperature`, expected one of `cape`, `three_cape`, `ehi`, `srh`, `stp`, "
             "`lapse_rate`, "
             "`uh`, `ml_metric`, `reflectivity`, `winds`, `temperature`, `dewpoint`, `rh`, `rel_vort`, "
             "`sim_ir`, "
             "`geopot_anomaly`, `precip`, `shaded_overlay`"},
        Case{R"({"kind":"palette","palette":7,"levels":[]})",
             "invalid type: integer `7`, expected string or map"},
        Case{R"({"kind":"palette","palette":"cape","levels":"1,2"})",
             "invalid type: string \"1,2\", expected a sequence"},
        Case{R"({"kind":"palette","palette":"cape","levels":[1,"2"]})",
             "invalid type: string \"2\", expected f64"},
        Case{R"({"kind":"palette","palette":"cape","levels":[],"mask_below":"0"})",
             "invalid type: string \"0\", expected f64"},
        Case{R"({"kind":"discrete","levels":[],"colors":[[0,0,0]]})",
             "invalid length 3, expected struct Color with 4 elements"},
        Case{R"({"kind":"discrete","levels":[],"colors":[[0,0,0,0,0]]})",
             "invalid length 5, expected 4 elements in sequence"},
        Case{R"({"kind":"discrete","levels":[],"colors":[[0,0,300,0,0]]})",
             "invalid value: integer `300`, expected u8"},
        Case{R"({"kind":"discrete","levels":[],"colors":[{"r":0,"g":0,"b":0}]})", "missing field `a`"},
        Case{R"({"kind":"discrete","levels":[],"colors":[[256,0,0,0]]})",
             "invalid value: integer `256`, expected u8"},
        Case{R"({"kind":"discrete","levels":[],"colors":[[255.0,0,0,0]]})",
             "invalid type: floating point `255.0`, expected u8"},
        Case{R"({"kind":"discrete","levels":[],"colors":[[-1,0,0,0]]})",
             "invalid value: integer `-1`, expected u8"},
        Case{R"({"kind":"discrete","levels":[],"colors":["#ff0000"]})",
             "invalid type: string \"#ff0000\", expected struct Color"},
        Case{R"({"kind":"discrete","levels":[],"colors":{}})", "invalid type: map, expected a sequence"},
        // Array forms.
        Case{R"(["palette","temperature",[1],"Both",null])", ""},
        Case{R"(["discrete",[1],[[0,0,0,255]],{"Min":null},0])", ""}, Case{R"([])", "missing field `kind`"},
        Case{R"(["palette"])",
             "invalid length 0, expected struct variant ScaleSpec::Palette with 4 elements"},
        Case{R"(["palette","cape"])",
             "invalid length 1, expected struct variant ScaleSpec::Palette with 4 elements"},
        Case{R"(["palette","cape",[]])",
             "invalid length 3, expected struct variant ScaleSpec::Palette with 4 elements"},
        Case{R"(["discrete",[],[],"Both"])",
             "invalid length 3, expected struct variant ScaleSpec::Discrete with 4 elements"},
        Case{R"(["palette","cape",[],"Both",null,1,2])", "invalid length 6, expected 4 elements in sequence"},
        Case{R"(["palette","cape",[],"nope",null,1,2])",
             "unknown variant `nope`, expected one of `Neither`, `Min`, `Max`, `Both`"},
        Case{R"("palette")", "invalid type: string \"palette\", expected internally tagged enum ScaleSpec"}),
    case_name);

// Members that come before `kind` cannot be interpreted until it is known. A refusal of one of
// them therefore gives a position at or after the end of the scale, not that of the bad value.
TEST(Scale, RefusalsOfTheSetAsideMembersStandAfterTheScale) {
  const std::string scale = R"({"levels":[1,"x"],"kind":"palette","palette":"cape"})";
  const std::string text = with_scale(scale);
  const auto result = parse_json_str<RenderSpec>(text);
  ASSERT_FALSE(result);
  const std::string& m = result.error().message();
  // The message ends with the column, so the last word is the number. The text has no line break,
  // which makes the column alone enough to locate the refusal.
  const auto column = std::stoul(m.substr(m.rfind(' ') + 1));
  // The offset plus the size equals the 1-based column of the scale's closing brace, so the
  // refusal of "x" may point at that brace or later.
  EXPECT_GE(column, text.find(scale) + scale.size()) << m;
  // The kind itself is refused where it stands.
  const std::string bad_kind = with_scale(R"({"levels":[],"kind":3})");
  const auto kind_result = parse_json_str<RenderSpec>(bad_kind);
  ASSERT_FALSE(kind_result);
  const std::string& km = kind_result.error().message();
  // The 0-based offset of the comma after the scale equals the 1-based column of the closing
  // brace. Strictly less means that the refusal lies inside the scale.
  EXPECT_LT(std::stoul(km.substr(km.rfind(' ') + 1)), bad_kind.find(R"(,"projection")"));
}

TEST(Scale, ReadsDefaultsAndWritesEveryMemberBack) {
  auto spec = parse_json_str<RenderSpec>(
      with_scale(R"({"kind":"palette","palette":"temperature","levels":[0,10,20]})"));
  ASSERT_TRUE(spec);
  const auto& palette = std::get<ScaleSpec::Palette>(spec->scale.value);
  // The document names no `extend`, so this is the default; `mask_below` has none and stays unset.
  EXPECT_EQ(palette.extend, ExtendMode::Both);
  EXPECT_FALSE(palette.mask_below);
  // Integer levels come back as floating point, and unset members are written as null instead of
  // being left out.
  EXPECT_EQ(
      corvane_core::to_pretty_json(spec->scale.serialize()),
      "{\n  \"kind\": \"palette\",\n  \"palette\": \"temperature\",\n  \"levels\": [\n    0.0,\n    10.0,\n"
      "    20.0\n  ],\n  \"extend\": \"Both\",\n  \"mask_below\": null\n}");

  // The members come in a scrambled order, the colour has an unknown `x`, and `extend` uses the
  // map form. The output must still have the fixed member order, drop `x` and write the plain
  // name. `mask_below` 0 must come back as 0.0, because zero is a set value and not the same as
  // null.
  spec = parse_json_str<RenderSpec>(
      with_scale(R"({"mask_below":0,"colors":[{"a":4,"b":3,"g":2,"r":1,"x":0}],"extend":{"Max":null},)"
                 R"("levels":[],"kind":"discrete"})"));
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(
      spec->scale.serialize().dump(),
      R"({"kind":"discrete","levels":[],"colors":[{"r":1,"g":2,"b":3,"a":4}],"extend":"Max","mask_below":0.0})");
}

TEST(Scale, PaletteNamesSelectTheRendererPalettes) {
  // Indexed by the PaletteSpec value. The renderer's numbers 7 and 15 have no spec palette, so
  // from there on the two numberings drift apart: 7 maps to 8 and 14 to 16. The list needs one
  // entry for each value below `kPaletteSpecCount`, since the loop indexes it without a bounds
  // check.
  const std::vector<int> expected = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19};
  for (std::size_t i = 0; i < kPaletteSpecCount; ++i) {
    const auto palette = static_cast<PaletteSpec>(i);
    const auto name = std::string(palette_spec_name(palette));
    EXPECT_EQ(static_cast<int>(renderer_palette(palette)), expected[i]) << name;
    // The renderer knows the palette by the same name.
    EXPECT_EQ(corvane_render::weather_palette_json_name(renderer_palette(palette)), name);
    // Closes the circle: the name written for a palette must read back as the same palette.
    const auto spec =
        parse_json_str<RenderSpec>(with_scale(R"({"kind":"palette","levels":[],"palette":")" + name + "\"}"));
    ASSERT_TRUE(spec) << name;
    EXPECT_EQ(std::get<ScaleSpec::Palette>(spec->scale.value).palette, palette);
  }
}

class ContourStyleTable : public testing::TestWithParam<Case> {};

TEST_P(ContourStyleTable, ReadsOrRefusesWithItsText) {
  const auto& c = GetParam();
  const auto result =
      parse_json_str<RenderSpec>(render(R"("contour":{"levels":[1],"style":)" + c.text + "}"));
  EXPECT_EQ(refusal(result), c.message.empty() ? "" : "Invalid projected map render spec: " + c.message);
}

// Colour, width, labels and `show_extrema` are required; the other three may be left out. Null is
// accepted for the whole style and for `major_width`, but not for `pattern`. An array may stop
// after the fourth element, while an eighth is trailing text.
INSTANTIATE_TEST_SUITE_P(
    Styles, ContourStyleTable,
    testing::Values(
        Case{"null", ""}, Case{"{}", "missing field `color`"},
        Case{R"({"color":[0,0,0,255],"width":1,"labels":true})", "missing field `show_extrema`"},
        Case{R"({"color":[0,0,0,255],"width":1,"labels":true,"show_extrema":false,"pattern":null})",
             "expected value"},
        Case{R"({"color":[0,0,0,255],"width":1,"labels":true,"show_extrema":false,"pattern":"dashed"})",
             "unknown variant `dashed`, expected `Solid` or `Dashed`"},
        Case{R"({"color":[0,0,0,255],"width":1,"labels":true,"show_extrema":false,"pattern":{"Dashed":null},)"
             R"("major_every":0,"major_width":null})",
             ""},
        Case{R"({"color":[0,0,0,255],"width":1.0,"labels":true,"show_extrema":false})",
             "invalid type: floating point `1.0`, expected u32"},
        Case{R"({"color":[0,0,0,255],"width":1,"labels":true,"show_extrema":false,"major_every":-1})",
             "invalid value: integer `-1`, expected usize"},
        Case{R"({"color":[0,0,0,255],"width":1,"labels":1,"show_extrema":false})",
             "invalid type: integer `1`, expected a boolean"},
        Case{R"([[0,0,0,255],1,true,false])", ""},
        Case{R"([[0,0,0,255],1,true])", "invalid length 3, expected struct ContourStyle with 7 elements"},
        Case{R"([[0,0,0,255],1,true,false,"Solid",null,null,0])", "trailing characters"},
        Case{R"("solid")", "invalid type: string \"solid\", expected struct ContourStyle"}),
    case_name);

// Also pins the order of the array form: colour, width, labels, `show_extrema`. The two flags
// differ so that swapping them would fail.
TEST(ContourStyle, ArrayOfFourReadsAsSolidWithoutOptions) {
  const auto spec =
      parse_json_str<RenderSpec>(render(R"("contour":{"levels":[1],"style":[[9,8,7,6],2,true,false]})"));
  ASSERT_TRUE(spec);
  const auto& style = *spec->contour->style;
  EXPECT_EQ(style.color, (Color{9, 8, 7, 6}));
  EXPECT_EQ(style.width, 2u);
  EXPECT_TRUE(style.labels);
  EXPECT_FALSE(style.show_extrema);
  EXPECT_EQ(style.pattern, LinePattern::Solid);
  EXPECT_FALSE(style.major_every);
  EXPECT_FALSE(style.major_width);
}

// ---------------------------------------------------------------------------------------------
// Hostile text: every cut of a valid document is refused with a reader text, never a crash.

TEST(HostileText, EveryPrefixOfAValidSpecIsRefused) {
  const std::string text =
      render(R"("title":"\u00e9t\u00e9","contour":{"levels":[1,2],"style":[[0,0,0,255],1,true,false,)"
             R"("Dashed",5,2]},"wind_barbs":)" +
             kBarbs + R"(},"basemap_style":{"white":null})");
  // The uncut text has to read in both readers first; otherwise the refusals below would prove
  // nothing about the cuts.
  ASSERT_TRUE(parse_json_str<RenderSpec>(text));
  ASSERT_TRUE(parse_projection_str(text));
  // Runs from the empty text to the one that lacks only the final brace.
  for (std::size_t n = 0; n < text.size(); ++n) {
    const auto cut = text.substr(0, n);
    const auto result = parse_json_str<RenderSpec>(cut);
    ASSERT_FALSE(result) << cut;
    EXPECT_TRUE(result.error().message().starts_with("Invalid projected map render spec: ")) << cut;
    // The projection stands complete early in the text, so this holds only if the projection
    // reader goes on to the end of the document instead of stopping once it has its member.
    EXPECT_FALSE(parse_projection_str(cut)) << cut;
  }
}

}  // namespace
}  // namespace corvane_products::arraymap::spec
