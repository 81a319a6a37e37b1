// The small hostile files of tests/data/grib/crashers (written by make_crashers.py) end with the
// error the manifest names when every field is decoded within the buffer's budget, and a message
// of a great many section 4s is refused at the field bound.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "grib_builder.hpp"

using fieldcodec::grib2::Limits;
using fieldcodec::grib2::parser::Grib2File;
using fieldcodec::grib2::unpack::DecodeBudget;
using fieldcodec::grib2::unpack::unpack_message;

namespace {

std::string crasher_path(const std::string& name) {
  return std::string(CORVANE_TEST_DATA_DIR) + "/grib/crashers/" + name;
}

std::vector<nlohmann::json> crashers() {
  std::ifstream in(crasher_path("crashers.json"));
  const auto manifest = nlohmann::json::parse(in, nullptr, false);
  if (manifest.is_discarded()) return {};
  return std::vector<nlohmann::json>(manifest["crashers"].begin(), manifest["crashers"].end());
}

// The first error of decoding every field in order, as gribinfo reports it.
std::string decode_all(const std::vector<std::uint8_t>& bytes, bool borrowed = false) {
  auto file = borrowed ? Grib2File::from_bytes_borrowed(bytes) : Grib2File::from_bytes(bytes);
  if (!file) return file.error().message();
  DecodeBudget budget(bytes.size());
  for (std::size_t i = 0; i < file->messages.size(); ++i) {
    auto values = unpack_message(file->messages[i], budget);
    if (!values) return fmt::format("field {}: {}", i, values.error().message());
  }
  return "";
}

class Crashers : public testing::TestWithParam<nlohmann::json> {};

TEST_P(Crashers, EndWithTheirError) {
  const auto& c = GetParam();
  std::ifstream in(crasher_path(c["file"]), std::ios::binary);
  ASSERT_TRUE(in) << c["file"];
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_LE(bytes.size(), 16u * 1024);
  EXPECT_EQ(decode_all(bytes), c["error"].get<std::string>());
  // Data sections read in place from the buffer end the same way.
  EXPECT_EQ(decode_all(bytes, true), c["error"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Files, Crashers, testing::ValuesIn(crashers()),
                         [](const testing::TestParamInfo<nlohmann::json>& info) {
                           return info.param["name"].get<std::string>();
                         });

TEST(CrasherBounds, FieldCountOfOneBufferIsBounded) {
  using namespace gribtest;
  Section s3(3, 72);
  s3.u32(7, 4).u16(13, 0).u32(31, 2).u32(35, 2);
  Section s4(4, 34);
  Octets body;
  const std::size_t fields = 1000;
  for (std::size_t k = 0; k < fields; ++k) body.insert(body.end(), s4.octets().begin(), s4.octets().end());
  const Octets msg = message({s3, body});
  auto all = Grib2File::from_bytes(msg);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->messages.size(), fields);
  Limits tight;
  tight.max_fields = fields - 1;
  auto refused = Grib2File::from_bytes(msg, tight);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Parse error: more than 999 fields in the buffer");
  tight.max_fields = fields;
  EXPECT_TRUE(Grib2File::from_bytes(msg, tight).has_value());
}

TEST(CrasherBounds, MessageOfManySection4sIsRefusedAtTheDefaultBound) {
  using namespace gribtest;
  // The smallest section 4 the parser reads (11 octets), one more time than the default bound.
  const std::size_t fields = Limits{}.max_fields + 1;
  Section s4(4, 11);
  Octets body;
  body.reserve(fields * 11);
  for (std::size_t k = 0; k < fields; ++k) body.insert(body.end(), s4.octets().begin(), s4.octets().end());
  auto r = Grib2File::from_bytes(message({body}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Parse error: more than 100000 fields in the buffer");
}

TEST(CrasherBounds, BudgetScalesWithTheBufferAndIsShared) {
  Limits limits;
  EXPECT_EQ(DecodeBudget(10, limits).total(), limits.min_total_values);
  EXPECT_EQ(DecodeBudget(1'000'000, limits).total(), 1'000'000u * limits.values_per_octet);
  DecodeBudget budget(0, limits);
  ASSERT_TRUE(budget.charge(limits.min_total_values - 1).has_value());
  ASSERT_TRUE(budget.charge(1).has_value());
  auto over = budget.charge(1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(budget.used(), limits.min_total_values);  // a refused charge takes nothing
}

}  // namespace
