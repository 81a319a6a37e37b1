/*
 * Checks how attribute values convert to numbers and text, how names and slash paths resolve to
 * variables, attributes and dimensions, and where a dimension's length comes from. Several tests
 * open one file both by path and from bytes and expect identical answers. Lengths tie the later
 * tests together: a file keeps a map of overrides by dimension name, and a length found there
 * replaces the stored one. For the classic files used here that map is empty.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common.hpp"

namespace {

using namespace arrayfile_test;
using arrayfile::Attribute;
using arrayfile::AttributeValue;
namespace attr = varfile::attr;

// Each row runs one stored value through three conversions: the first number, all numbers, and
// text. A conversion that doesn't apply gives an empty optional, not an error.
TEST(ArrayFileAttributes, ConversionTable) {
  struct Case {
    std::string name;
    varfile::NcAttrValue value;
    std::optional<double> first;
    std::optional<std::vector<double>> all;
    std::optional<std::string> text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Integers beyond 2^53 round to the nearest double: 2^53 + 1 becomes 9007199254740992, and the
  // largest 64-bit unsigned value becomes 2^64. An empty numeric list has no first number but does
  // have an empty list, whereas text has neither. Text needs exactly one string, so two strings or
  // none give nothing, while an empty character value is still text.
  const std::vector<Case> cases = {
      {"ints", attr::Ints{3, -1}, 3.0, std::vector<double>{3.0, -1.0}, std::nullopt},
      {"bytes", attr::Bytes{-1}, -1.0, std::vector<double>{-1.0}, std::nullopt},
      {"ubytes", attr::UBytes{255}, 255.0, std::vector<double>{255.0}, std::nullopt},
      {"ushorts", attr::UShorts{65535}, 65535.0, std::vector<double>{65535.0}, std::nullopt},
      {"uints", attr::UInts{4294967295u}, 4294967295.0, std::vector<double>{4294967295.0}, std::nullopt},
      {"uint64max", attr::UInt64s{UINT64_MAX}, 18446744073709551616.0,
       std::vector<double>{18446744073709551616.0}, std::nullopt},
      {"int64_2p53p1", attr::Int64s{(std::int64_t{1} << 53) + 1}, 9007199254740992.0,
       std::vector<double>{9007199254740992.0}, std::nullopt},
      {"int64min", attr::Int64s{INT64_MIN}, -9223372036854775808.0,
       std::vector<double>{-9223372036854775808.0}, std::nullopt},
      {"floats_empty", attr::Floats{}, std::nullopt, std::vector<double>{}, std::nullopt},
      {"floats", attr::Floats{0.1f}, static_cast<double>(0.1f),
       std::vector<double>{static_cast<double>(0.1f)}, std::nullopt},
      {"chars", attr::Chars{"2024-01-01T00:00:00Z"}, std::nullopt, std::nullopt, "2024-01-01T00:00:00Z"},
      {"chars_empty", attr::Chars{""}, std::nullopt, std::nullopt, ""},
      {"strings_one", attr::Strings{{"a"}}, std::nullopt, std::nullopt, "a"},
      {"strings_two", attr::Strings{{"a", "b"}}, std::nullopt, std::nullopt, std::nullopt},
      {"strings_none", attr::Strings{{}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Attribute a{c.name, AttributeValue{c.value}};
    EXPECT_EQ(a.value.as_f64(), c.first);
    EXPECT_EQ(a.value.as_f64_vec(), c.all);
    EXPECT_EQ(a.as_string(), c.text);
  }
  // Kept out of the table because NaN never compares equal to itself, so an equality check on that
  // row could not pass.
  EXPECT_TRUE(std::isnan(*AttributeValue{attr::Doubles{nan, 1.0}}.as_f64()));
}

TEST(ArrayFileLookups, NamesPathsAndMisses) {
  for (const bool from_bytes : {false, true}) {
    SCOPED_TRACE(from_bytes);
    auto f = from_bytes ? open_bytes("arrayfile/mixed4.nc") : open("arrayfile/mixed4.nc");
    ASSERT_TRUE(f) << f.error().message();
    // An empty name and bare slashes find nothing, not the root. "Field" misses although "field"
    // exists, so lookups respect case.
    for (const char* miss : {"", "/", "///", "nothing", "Field"}) {
      EXPECT_FALSE(f->variable(miss)) << miss;
      EXPECT_FALSE(f->attribute(miss)) << miss;
      EXPECT_FALSE(f->dimension(miss)) << miss;
    }
    // Slashes at either end are ignored, and the variable reports its bare name.
    auto field = f->variable("/field/");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->name, "field");
    EXPECT_EQ(field->dtype, varfile::NcType::Kind::Short);
    ASSERT_EQ(field->dimensions.size(), 3u);
    EXPECT_EQ(field->dimensions[0].name, "time");
    EXPECT_EQ(field->dimensions[0].size, 2u);
    EXPECT_EQ(field->dimensions[2].size, 4u);
    ASSERT_TRUE(field->attribute("scale_factor"));
    EXPECT_EQ(field->attribute("scale_factor")->value.as_f64(), 0.5);
    EXPECT_FALSE(field->attribute("Scale_Factor"));

    // A slash inside the path steps into a group; the name reported is again just the last part.
    auto inner = f->variable("sub/inner");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->name, "inner");
    auto values = inner->values_f64();
    ASSERT_TRUE(values) << values.error().message();
    EXPECT_EQ(*values, (std::vector<double>{7.0, 8.0, 9.0}));

    auto title = f->attribute("title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->as_string(), "mixed");

    // The unlimited dimension has no coordinate variable; its length comes from the data along it.
    auto obs = f->dimension("obs");
    ASSERT_TRUE(obs);
    EXPECT_EQ(obs->size, 5u);
    EXPECT_TRUE(obs->unlimited);
    // The length worked out for the dimension must also reach the variable that lies along it, or
    // its shape would disagree with the dimension lookup.
    auto energy = f->variable("energy");
    ASSERT_TRUE(energy);
    EXPECT_EQ(energy->dimensions.at(0).size, 5u);
  }
}

TEST(ArrayFileLookups, ClassicRecordDimensionAndNoGroups) {
  auto f = open("varfile/real/ref_nctest_classic.nc");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->dimension_overrides()->empty());
  auto cc = f->variable("cc");
  ASSERT_TRUE(cc);
  ASSERT_EQ(cc->dimensions.size(), 1u);
  EXPECT_EQ(cc->dimensions[0].name, "rec");
  EXPECT_EQ(cc->dimensions[0].size, 5u);
  EXPECT_TRUE(cc->dimensions[0].unlimited);
  // With no groups in the file, a group path is a miss; it must not fall back to the `cc` found
  // above.
  EXPECT_FALSE(f->variable("sub/cc"));
  // A variable outlives the file it came from.
  std::optional<arrayfile::Variable> kept;
  {
    // The inner scope destroys the file before any value is read, so the variable itself has to
    // keep alive whatever it reads from.
    auto g = open("varfile/real/uv300.nc");
    ASSERT_TRUE(g);
    kept = g->variable("time");
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->values_f64().value(), (std::vector<double>{1.0, 7.0}));
}

// An entry replaces the stored length, here 12 by 5, but leaves the unlimited flag as stored. The
// name "x" has no entry, so its length of 0 stands.
TEST(ArrayFileDimensions, OverridesApplyByNameAlone) {
  const arrayfile::DimensionOverrides map = {{"time", 5}};
  const varfile::NcDimension stored{"time", 12, true};
  auto d = arrayfile::Dimension::try_from(stored, map);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, 5u);
  EXPECT_TRUE(d->unlimited);
  auto other = arrayfile::Dimension::try_from(varfile::NcDimension{"x", 0, false}, map);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size, 0u);
}

}  // namespace

namespace {

TEST(ArrayFileDimensions, ZeroExtentScalesTakeTheirLengthFromData) {
  using namespace arrayfile_test;
  for (const bool from_bytes : {false, true}) {
    SCOPED_TRACE(from_bytes);
    auto f = from_bytes ? open_bytes("arrayfile/zero_dims.nc") : open("arrayfile/zero_dims.nc");
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->dimension("time").value().size, 5u);
    // Nothing lies along this one: it keeps length 0 and gets no entry.
    EXPECT_EQ(f->dimension("empty_dim").value().size, 0u);
    EXPECT_FALSE(f->dimension_overrides()->contains("empty_dim"));
    // Reading a variable of length 0 succeeds with shape {0} and no values; emptiness is not an
    // error.
    auto nothing = f->read_array_f64("nothing");
    ASSERT_TRUE(nothing) << nothing.error().message();
    EXPECT_EQ(nothing->shape, std::vector<std::uint64_t>{0});
    EXPECT_TRUE(nothing->data.empty());
    auto wide = f->read_array_f64_first_record_or_all("wide");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->shape, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(wide->data, (std::vector<double>{0, 1, 2, 3, 4, 5}));
  }
  // A classic file without records: the record dimension stays 0, nothing along it holds data.
  auto empty = open("varfile/empty_classic.nc");
  // The variable's shape keeps its second extent of 2 beside the 0, so the rank survives even
  // though there are no values.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->dimension_overrides()->empty());
  EXPECT_EQ(empty->dimension("time").value().size, 0u);
  EXPECT_EQ(empty->read_array_f64("v").value().shape, (std::vector<std::uint64_t>{0, 2}));
}

}  // namespace
