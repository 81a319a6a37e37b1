// Large fields made at test time by re-packing small fixtures with the ecCodes tools
// (repack_fixtures.sh; skipped when the tools or the files are absent): an MRMS field of 7000 x 3500
// points packed as 24-bit PNG (a 73.5 MB image) decodes to ecCodes' own values, bounded only by
// what the message declares.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "grib/message.hpp"
#include "grib/unpack.hpp"

using fieldcodec::grib2::parser::Grib2File;
using fieldcodec::grib2::unpack::unpack_message;

namespace {

std::vector<std::uint8_t> read_repacked(const std::string& name) {
  std::ifstream in(std::string(CORVANE_GRIB_REPACK_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RepackedFixtures, Mrms24BitPngMatchesEcCodes) {
  if (!std::filesystem::exists(std::string(CORVANE_GRIB_REPACK_DIR) + "/mrms_png24_ieee.grib2"))
    GTEST_SKIP() << "missing tool: ecCodes grib_set (the re-packed fixtures were not made)";
  const auto png_bytes = read_repacked("mrms_png24.grib2");
  const auto ieee_bytes = read_repacked("mrms_png24_ieee.grib2");
  auto png = Grib2File::from_bytes(png_bytes);
  auto ieee = Grib2File::from_bytes(ieee_bytes);
  ASSERT_TRUE(png.has_value() && ieee.has_value());
  ASSERT_EQ(png->messages.size(), 1u);
  const auto& field = png->messages.front();
  ASSERT_EQ(field.data_representation.template_number, 41);
  ASSERT_EQ(field.data_representation.bits_per_value, 24);
  auto ours = unpack_message(field);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  auto theirs = unpack_message(ieee->messages.front());
  ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
  ASSERT_EQ(ours->size(), 7000u * 3500u);
  ASSERT_EQ(ours->size(), theirs->size());
  // ecCodes' values went through 32-bit floats: equal to ours rounded to float.
  std::size_t differ = 0, first = 0;
  for (std::size_t i = 0; i < ours->size(); ++i) {
    const double x = (*ours)[i], y = (*theirs)[i];
    if (std::fabs(x - y) > 1e-6 * std::max(1.0, std::fabs(y))) {
      if (differ++ == 0) first = i;
    }
  }
  EXPECT_EQ(differ, 0u) << "first at " << first << ": " << (*ours)[first] << " vs " << (*theirs)[first];
}

}  // namespace
