// The data model: slash-path lookups, element counts and sizes, NcType equality and printed forms,
// and the reader error's texts and diagnostic forms.
#include <gtest/gtest.h>

#include "varfile/error.hpp"
#include "varfile/nc_file.hpp"
#include "varfile/types.hpp"

using varfile::NcDimension;
using varfile::NcGroup;
using varfile::NcType;
using varfile::NcVariable;
using varfile::error::Error;
using K = NcType::Kind;

namespace {

// Groups are filled from the inside out because each assignment copies its group: g2 goes into g1
// only once it holds v, and g1 into root only once it holds g2 and its attribute. A change made to
// g1 after it is copied into root would not reach the returned tree.
NcGroup tree() {
  NcVariable temp;
  temp.name = "temp";
  NcVariable v;
  v.name = "v";
  NcGroup g2;
  g2.name = "g2";
  g2.variables = {v};
  NcGroup g1;
  g1.name = "g1";
  g1.groups = {g2};
  g1.attributes = {{"units", varfile::attr::Chars{"K"}}};
  NcGroup root;
  root.name = "/";
  root.variables = {temp};
  root.groups = {g1};
  root.dimensions = {{"x", 3, false}};
  return root;
}

}  // namespace

TEST(VarfileModel, SlashPathLookups) {
  const NcGroup root = tree();
  // Empty path segments are skipped, so a leading, doubled or trailing slash leads to the same
  // variable as the bare name.
  for (const char* p : {"temp", "/temp", "/temp/", "//temp"}) EXPECT_NE(root.variable(p), nullptr) << p;
  // These give null for three reasons: the group "grp" does not exist, no segment is left once the
  // slashes are dropped, or the group exists but does not hold temp itself. A lookup in g1 does
  // not fall back to its parent.
  for (const char* p : {"grp/temp", "/", "///", "", "g1/temp", "g1/g2/temp"})
    EXPECT_EQ(root.variable(p), nullptr) << p;
  EXPECT_NE(root.variable("g1//g2/v"), nullptr);
  EXPECT_NE(root.variable("/g1/g2/v/"), nullptr);
  // A bare name is looked up in the starting group alone; v lives in /g1/g2 and is not searched
  // for further down.
  EXPECT_EQ(root.variable("v"), nullptr);
  // Attributes follow the same path rule: the segments before the last one name groups, and the
  // last names the attribute.
  ASSERT_NE(root.attribute("g1/units"), nullptr);
  EXPECT_EQ(root.attribute("units"), nullptr);
  EXPECT_NE(root.dimension("x"), nullptr);
  // Names are compared with their case.
  EXPECT_EQ(root.dimension("X"), nullptr);
}

TEST(VarfileModel, ElementCounts) {
  NcVariable v;
  // A variable without dimensions is a scalar, and the empty product counts one element.
  EXPECT_EQ(v.checked_num_elements().value(), 1u);
  // 2^40 * 2^40 would be 2^80, far beyond 64 bits, but the zero extent makes the count 0 rather
  // than an overflow error.
  v.dimensions = {{"a", 0, false}, {"b", 1ull << 40, false}, {"c", 1ull << 40, false}};
  EXPECT_EQ(v.checked_num_elements().value(), 0u);
  // 2^32 * 2^32 is 2^64, just one more than the largest u64, so this is the smallest overflowing
  // product.
  v.dimensions = {{"a", 1ull << 32, false}, {"b", 1ull << 32, false}};
  EXPECT_EQ(v.checked_num_elements().error().message(),
            "invalid data: variable element count exceeds u64 capacity");
}

TEST(VarfileModel, TypeSizesEqualityAndPrintedForms) {
  // An array with no dims counts as one element of its base, here 2 bytes; with dims {3, 4} it is
  // 3 * 4 * 4 = 48.
  EXPECT_EQ(NcType::array(NcType::basic(K::Short), {}).size(), 2u);
  EXPECT_EQ(NcType::array(NcType::basic(K::Int), {3, 4}).size(), 48u);
  // String and VLen report a fixed 8 bytes: the length of their data does not enter, nor does the
  // 4-byte size of the Int base.
  EXPECT_EQ(NcType::basic(K::String).size(), 8u);
  EXPECT_EQ(NcType::vlen(NcType::basic(K::Int)).size(), 8u);
  EXPECT_EQ(NcType::opaque(5, "x").size(), 5u);
  // A compound's size is the one it was given, not a sum over its fields; here it has none and
  // still reports 12.
  EXPECT_EQ(NcType::compound(12, {}).size(), 12u);

  // The printed forms nest, so a base type appears in full inside its array or vlen. Empty lists
  // print as [], and quotes inside a field name are escaped: a"b becomes "a\"b".
  const struct {
    NcType type;
    std::string text;
  } forms[] = {
      {NcType::basic(K::UInt64), "UInt64"},
      {NcType::array(NcType::basic(K::Float), {2, 3}), "Array { base: Float, dims: [2, 3] }"},
      {NcType::vlen(NcType::basic(K::Int)), "VLen { base: Int }"},
      {NcType::array(NcType::vlen(NcType::basic(K::Short)), {4}),
       "Array { base: VLen { base: Short }, dims: [4] }"},
      {NcType::compound(0, {}), "Compound { size: 0, fields: [] }"},
      {NcType::compound(8, {{"a\"b", 4, NcType::basic(K::Int)}}),
       "Compound { size: 8, fields: [NcCompoundField { name: \"a\\\"b\", offset: 4, dtype: Int }] }"},
      {NcType::opaque(3, "Tag"), "Opaque { size: 3, tag: \"Tag\" }"},
  };
  for (const auto& f : forms) EXPECT_EQ(f.type.debug(), f.text);

  // Both arrays hold 6 elements and 24 bytes; only the order of the dims tells them apart.
  EXPECT_NE(NcType::array(NcType::basic(K::Int), {2, 3}), NcType::array(NcType::basic(K::Int), {3, 2}));
  EXPECT_NE(NcType::opaque(3, "tag"), NcType::opaque(3, "Tag"));
  // Both are 3 bytes long with nothing else in them, so the kind alone must make them unequal.
  EXPECT_NE(NcType::compound(3, {}), NcType::opaque(3, ""));
  EXPECT_EQ(NcType::basic(K::Int), NcType::basic(K::Int));
  EXPECT_NE(NcType::basic(K::Int), NcType::basic(K::UInt));
  // The two sides are built separately, so equality has to follow the nested base types rather
  // than compare object identity.
  EXPECT_EQ(NcType::vlen(NcType::vlen(NcType::basic(K::Byte))),
            NcType::vlen(NcType::vlen(NcType::basic(K::Byte))));
  // The same two fields at the same offsets but listed in another order: the order of the list is
  // part of the type's identity.
  const NcType ab = NcType::compound(8, {{"a", 0, NcType::basic(K::Int)}, {"b", 4, NcType::basic(K::Int)}});
  const NcType ba = NcType::compound(8, {{"b", 4, NcType::basic(K::Int)}, {"a", 0, NcType::basic(K::Int)}});
  EXPECT_NE(ab, ba);
  EXPECT_EQ(ab, ab);
}

TEST(VarfileModel, ErrorTextsAndDiagnosticForms) {
  // message() inserts names and texts as they are, while debug() quotes and escapes them. In it's
  // "x" followed by a newline, debug() escapes the double quotes and the newline but leaves the
  // apostrophe alone.
  const struct {
    Error error;
    std::string message;
    std::string debug;
  } cases[] = {
      {Error(Error::InvalidMagic{}), "invalid NetCDF magic bytes", "InvalidMagic"},
      {Error(Error::UnsupportedVersion{3}), "unsupported NetCDF format version 3", "UnsupportedVersion(3)"},
      {Error(Error::VariableNotFound{"t2m"}), "variable not found: t2m", "VariableNotFound(\"t2m\")"},
      {Error(Error::DimensionNotFound{""}), "dimension not found: ", "DimensionNotFound(\"\")"},
      {Error(Error::AttributeNotFound{"a"}), "attribute not found: a", "AttributeNotFound(\"a\")"},
      {Error(Error::GroupNotFound{"g"}), "group not found: g", "GroupNotFound(\"g\")"},
      {Error(Error::TypeMismatch{"numeric type", "Char"}), "type mismatch: expected numeric type, got Char",
       "TypeMismatch { expected: \"numeric type\", actual: \"Char\" }"},
      {Error::invalid("it's \"x\"\n"), "invalid data: it's \"x\"\n", "InvalidData(\"it's \\\"x\\\"\\n\")"},
      {Error(Error::Nc4NotEnabled{}), "NetCDF-4 support not enabled (enable 'netcdf4' feature)",
       "Nc4NotEnabled"},
      {Error::os(std::error_code(2, std::system_category())),
       "I/O error: No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // debug(true) is the multi-line form: one field per line, indented by four spaces, each with a
  // trailing comma.
  EXPECT_EQ(Error(Error::TypeMismatch{"numeric type", "Char"}).debug(true),
            "TypeMismatch {\n    expected: \"numeric type\",\n    actual: \"Char\",\n}");
  EXPECT_EQ(Error(Error::VariableNotFound{"x"}).debug(true), "VariableNotFound(\n    \"x\",\n)");
  // An I/O error reports a source even when built from an empty error code; the data and type
  // errors below have none.
  EXPECT_TRUE(Error::os({}).has_source());
  EXPECT_FALSE(Error::invalid("x").has_source());
  EXPECT_FALSE(Error(Error::TypeMismatch{}).has_source());
}

TEST(VarfileModel, FacadeLookupsKeepThePathAsPassed) {
  // A classic file's root group has no child groups: group paths find nothing, and the read by
  // name does not trim slashes while the lookup does.
  const std::vector<std::uint8_t> bytes = {'C',  'D',  'F', 1,    0,   0, 0, 0,  // no records
                                           0,    0,    0,   0x0A, 0,   0, 0, 1, 0, 0,   0, 1, 'x', 0,   0,
                                           0,    0,    0,   0,    1,  // x = 1
                                           0,    0,    0,   0x0C, 0,   0, 0, 1, 0, 0,   0, 1, 'a', 0,   0,
                                           0,    0,    0,   0,    2,   0, 0, 0, 1, 'k', 0, 0, 0,  // :a = "k"
                                           0,    0,    0,   0x0B, 0,   0, 0, 1, 0, 0,   0, 4, 't', 'e', 'm',
                                           'p',  0,    0,   0,    1,   0, 0, 0, 0,  // temp(x)
                                           0,    0,    0,   0,    0,   0, 0, 0, 0, 0,   0, 5, 0,   0,   0,
                                           4,    0,    0,   0,    100,  // float, vsize 4, begin 100
                                           0x3F, 0xC0, 0,   0};
  auto file = varfile::NcFile::from_bytes_with_options(bytes, {});
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(file->variable("/temp"));
  // The error repeats the whole path as the caller wrote it, not just the segment that failed;
  // "//" below comes back unshortened too.
  EXPECT_EQ(file->variable("grp/temp").error().message(), "variable not found: grp/temp");
  EXPECT_EQ(file->variable("//").error().message(), "variable not found: //");
  // This read compares the name as it stands, so the path accepted by variable() above is refused
  // here.
  EXPECT_EQ(file->read_variable_as_f64("/temp").error().message(), "variable not found: /temp");
  // The header fills exactly 100 bytes, so begin 100 points at the final four: 0x3FC00000, which
  // is 1.5 as a big-endian float.
  EXPECT_EQ(file->read_variable_as_f64("temp")->values, std::vector<double>{1.5});
  EXPECT_EQ(file->dimension("y").error().message(), "dimension not found: y");
  EXPECT_EQ(file->global_attribute("/a").value()->value, varfile::NcAttrValue(varfile::attr::Chars{"k"}));
  EXPECT_EQ(file->global_attribute("b").error().message(), "attribute not found: b");
}
