// Real GRIB2 files from several producers decode to the values of independent decoders (wgrib2,
// ecCodes) and their points lie where ecCodes places them. The references are described in
// tests/data/grib/realdata.json (written by tests/data/grib/make_fixtures.py).
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"

using fieldcodec::grib2::grid::grid_latlon;
using fieldcodec::grib2::parser::Grib2File;
using Json = nlohmann::json;

namespace {

std::string data_path(const std::string& name) {
  return std::string(CORVANE_TEST_DATA_DIR) + "/grib/" + name;
}

std::vector<std::uint8_t> read_file(const std::string& name) {
  std::ifstream in(data_path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> read_f32_gz(const std::string& name) {
  std::vector<float> out;
  gzFile f = gzopen(data_path(name).c_str(), "rb");
  if (!f) return out;
  std::vector<unsigned char> buf(1 << 16);
  std::vector<unsigned char> all;
  int n;
  while ((n = gzread(f, buf.data(), static_cast<unsigned>(buf.size()))) > 0)
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  gzclose(f);
  out.resize(all.size() / 4);
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::uint32_t bits = std::uint32_t{all[4 * k]} | std::uint32_t{all[4 * k + 1]} << 8 |
                         std::uint32_t{all[4 * k + 2]} << 16 | std::uint32_t{all[4 * k + 3]} << 24;
    std::memcpy(&out[k], &bits, 4);
  }
  return out;
}

const Json& manifest() {
  static const Json m = [] {
    std::ifstream in(data_path("realdata.json"));
    return Json::parse(in, nullptr, false);
  }();
  return m;
}

std::vector<Json> entries(const char* key) {
  const auto& m = manifest();
  if (m.is_discarded() || !m.contains(key)) return {};
  return std::vector<Json>(m[key].begin(), m[key].end());
}

std::string case_name(const testing::TestParamInfo<Json>& info) {
  return info.param["name"].get<std::string>();
}

// Points are compared at the references' stride: lat/lon within 2e-4 degrees (longitudes modulo
// 360; the references are float32, and grids of 1/6-degree steps differ by about 1e-4 between
// stepping la1 to la2 and stepping by the rounded increment).
void expect_coordinates(const fieldcodec::grib2::grid::LatLon& c, const Json& ref) {
  ASSERT_EQ(c.lat.size(), ref["latlon_count"].get<std::size_t>());
  const auto pts = read_f32_gz(ref["latlon"]);
  const std::size_t stride = ref["latlon_stride"];
  ASSERT_EQ(pts.size() / 2, (c.lat.size() + stride - 1) / stride);
  std::size_t bad = 0;
  for (std::size_t s = 0; s < pts.size() / 2; ++s) {
    const std::size_t k = s * stride;
    const double dlat = std::abs(c.lat[k] - pts[2 * s]);
    const double dlon = std::abs(std::remainder(c.lon[k] - pts[2 * s + 1], 360.0));
    if (!(dlat <= 2e-4 && dlon <= 2e-4) && bad++ < 5)
      ADD_FAILURE() << "point " << k << ": " << c.lat[k] << "," << c.lon[k] << " vs " << pts[2 * s] << ","
                    << pts[2 * s + 1];
  }
  EXPECT_EQ(bad, 0u);
}

}  // namespace

class GribRealField : public testing::TestWithParam<Json> {};

TEST_P(GribRealField, DecodesToTheReference) {
  const Json& ref = GetParam();
  const auto bytes = read_file(ref["grib"]);
  ASSERT_FALSE(bytes.empty());
  auto file = Grib2File::from_bytes(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  const std::size_t field = ref["field"];
  ASSERT_LT(field, file->messages.size());
  const auto& msg = file->messages[field];

  auto values = fieldcodec::grib2::unpack::unpack_message(msg);
  ASSERT_TRUE(values.has_value()) << values.error().message();
  const std::size_t count = ref["count"];
  ASSERT_EQ(values->size(), count);
  // The count told from the headers, where they tell it, is the one the decode gives.
  if (const auto told = fieldcodec::grib2::unpack::unpacked_count(msg)) {
    EXPECT_EQ(*told, count);
  }

  // Differences within 1e-6 of the field's range, or within the float32 precision of the
  // reference; missing points agree.
  const double range = ref["max"].get<double>() - ref["min"].get<double>();
  const double tol = 1e-6 * range;
  const auto expected = read_f32_gz(ref["values"]);
  const std::size_t stride = ref["values_stride"];
  ASSERT_EQ(expected.size(), (count + stride - 1) / stride);
  std::size_t bad = 0;
  for (std::size_t s = 0; s < expected.size(); ++s) {
    const float ours = static_cast<float>((*values)[s * stride]);
    const float want = expected[s];
    const bool ok = std::isnan(want)
                        ? std::isnan(ours)
                        : std::abs(double{ours} - want) <= std::max(tol, std::abs(double{want}) * 1.2e-7);
    if (!ok && bad++ < 5) ADD_FAILURE() << "point " << s * stride << ": " << ours << " vs " << want;
  }
  EXPECT_EQ(bad, 0u);

  // Whole-field checks: missing count and the sum and sum of squares of the present values.
  std::size_t missing = 0;
  double sum = 0, sumsq = 0;
  for (double v : *values) {
    if (std::isnan(v)) {
      ++missing;
      continue;
    }
    const double f = static_cast<float>(v);
    sum += f;
    sumsq += f * f;
  }
  EXPECT_EQ(missing, ref["missing"].get<std::size_t>());
  const double scale = std::max(std::abs(ref["max"].get<double>()), std::abs(ref["min"].get<double>()));
  const double per_point = std::max(tol, scale * 1.2e-7);
  EXPECT_NEAR(sum, ref["sum"].get<double>(), count * per_point + 1e-9 * std::abs(sum));
  EXPECT_NEAR(sumsq, ref["sumsq"].get<double>(), count * per_point * 2 * scale + 1e-9 * sumsq);

  if (ref.contains("latlon")) expect_coordinates(grid_latlon(msg.grid), ref);

  // Parsed without copying the data sections: the same octets, left in the buffer, decode to the
  // same values bit for bit.
  auto borrowed = Grib2File::from_bytes_borrowed(bytes);
  ASSERT_TRUE(borrowed.has_value()) << borrowed.error().message();
  ASSERT_EQ(borrowed->messages.size(), file->messages.size());
  const auto& in_place = borrowed->messages[field];
  EXPECT_TRUE(in_place.raw_data.empty());
  const auto octets = in_place.data_octets();
  EXPECT_TRUE(std::ranges::equal(octets, msg.raw_data));
  EXPECT_TRUE(octets.empty() || (octets.data() >= bytes.data() &&
                                 octets.data() + octets.size() <= bytes.data() + bytes.size()));
  auto again = fieldcodec::grib2::unpack::unpack_message(in_place);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_EQ(again->size(), values->size());
  EXPECT_EQ(std::memcmp(again->data(), values->data(), values->size() * sizeof(double)), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, GribRealField, testing::ValuesIn(entries("fields")), case_name);

class GribRealGrid : public testing::TestWithParam<Json> {};

TEST_P(GribRealGrid, PointsLieWhereTheReferencePlacesThem) {
  const Json& ref = GetParam();
  auto file = Grib2File::from_bytes(read_file(ref["grib"]));
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_FALSE(file->messages.empty());
  expect_coordinates(grid_latlon(file->messages[ref["field"].get<std::size_t>()].grid), ref);
}

INSTANTIATE_TEST_SUITE_P(Files, GribRealGrid, testing::ValuesIn(entries("grids")), case_name);

TEST(GribRealData, ManifestIsPresent) {
  EXPECT_GE(entries("fields").size(), 30u);
  EXPECT_GE(entries("grids").size(), 3u);
}

// DWD's ICON files use the unstructured grid (template 3.101): the file parses, but no
// coordinates can be derived, so callers refuse the field instead of placing it anywhere.
TEST(GribRealData, UnstructuredGridHasNoCoordinates) {
  auto file = Grib2File::from_bytes(read_file("icon_unstructured.grib2"));
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_EQ(file->messages.size(), 1u);
  const auto& msg = file->messages[0];
  EXPECT_EQ(msg.grid.template_number, 101);
  EXPECT_EQ(msg.grid.num_data_points, 2949120u);
  const auto c = grid_latlon(msg.grid);
  EXPECT_TRUE(c.lat.empty());
  EXPECT_TRUE(c.lon.empty());
  (void)fieldcodec::grib2::unpack::unpack_message(msg);  // a value or an error, never a crash
}

// A download cut short inside its second message: the whole buffer is refused with the
// truncation text; the complete first message alone decodes (see the hrrr_retop case).
TEST(GribRealData, TruncatedFileIsRefused) {
  const auto bytes = read_file("hrrr_truncated.grib2");
  ASSERT_EQ(bytes.size(), 311533u);
  auto file = Grib2File::from_bytes(bytes);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(),
            "Parse error: Message extends beyond file: msg_end=1844416, file_len=311533");
  auto first = Grib2File::from_bytes(std::span(bytes).first(307437));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->messages.size(), 1u);
}
