// Unpacking of GRIB2 data sections: point counts, the scaling rule, each template, the
// constant-field rule, bitmaps, missing-value management and flip_rows.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "grib_builder.hpp"
#include "test_unpack_support.hpp"

namespace {

using fieldcodec::GribError;
using fieldcodec::grib2::DataRepresentation;
using fieldcodec::grib2::Grib2Message;
using fieldcodec::grib2::unpack::flip_rows;
using fieldcodec::grib2::unpack::unpack_message;
using unpacktest::BitWriter;
using unpacktest::field;
using unpacktest::is_quiet_nan;
using unpacktest::Octets;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

DataRepresentation drs(std::uint16_t tmpl, unsigned bits, float r = 0, int e = 0, int d = 0,
                       std::uint32_t packed = 0) {
  DataRepresentation x;
  x.template_number = tmpl;
  x.bits_per_value = static_cast<std::uint8_t>(bits);
  x.reference_value = r;
  x.binary_scale = static_cast<std::int16_t>(e);
  x.decimal_scale = static_cast<std::int16_t>(d);
  x.num_packed_values = packed;
  return x;
}

std::vector<double> decode_ok(const Grib2Message& m) {
  auto r = unpack_message(m);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<double>{};
}

std::string decode_error(const Grib2Message& m) {
  auto r = unpack_message(m);
  EXPECT_FALSE(r.has_value());
  return r ? std::string("no error") : r.error().message();
}

// NaN-aware comparison: NaN must be the quiet NaN at the same places.
void expect_values(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(is_quiet_nan(got[i])) << "index " << i << " got " << got[i];
    else
      EXPECT_EQ(got[i], want[i]) << "index " << i;
  }
}

// ---- point counts

TEST(UnpackPointCount, SectionCountOrRecomputed) {
  using fieldcodec::grib2::unpack::point_count;
  fieldcodec::grib2::parser::GridDefinition g;
  g.ni = 10;
  g.nj = 20;
  EXPECT_EQ(point_count(g).value(), 200u);  // section-3 count 0
  g.num_data_points = 200;
  EXPECT_EQ(point_count(g).value(), 200u);
  // A section-3 count that the grid's shape does not hold: values could not be paired with points.
  g.template_number = 0;
  g.num_data_points = 7;
  EXPECT_EQ(point_count(g).error().message(),
            "Unpack error: section 3 declares 7 points but the grid's shape (nx=10, ny=20, is_reduced=false) "
            "holds 200");
  EXPECT_TRUE(fieldcodec::grib2::grid::grid_latlon(g).lat.empty());
  g.template_number = 32769;  // points not placed here: the count stands
  EXPECT_EQ(point_count(g).value(), 7u);
  g.num_data_points = 100'000'000;  // not used directly: recomputed
  EXPECT_EQ(point_count(g).value(), 200u);

  g.ni = 20000;
  g.nj = 6000;
  EXPECT_EQ(point_count(g).error().message(),
            "Unpack error: grid has 120000000 points which exceeds the 100M sanity limit (nx=20000, ny=6000, "
            "is_reduced=false)");
  g.ni = 0;
  EXPECT_EQ(point_count(g).error().message(), "Unpack error: grid has 0 data points");
  g.is_reduced = true;
  EXPECT_EQ(point_count(g).error().message(), "Unpack error: grid has 0 data points");
  g.points_per_row =
      std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0, 1, 2, 0});
  EXPECT_EQ(point_count(g).value(), 3u);
}

TEST(UnpackDispatch, UnknownTemplateIsUnsupported) {
  auto r = unpack_message(field(4, drs(99, 8), {1, 2, 3, 4}));
  ASSERT_FALSE(r.has_value());
  const auto* unsupported = r.error().get_if<GribError::UnsupportedTemplate>();
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(unsupported->template_number, 99);
  EXPECT_EQ(r.error().message(), "Unsupported data representation template template: 99");
}

// ---- scaling and simple packing

TEST(UnpackSimple, ScalingMultipliesByTheDecimalPower) {
  // (3 * 2^-1 + 1.5) * 10^-1 is 3.0 * 0.1, which differs from 3.0 / 10 in the last bit.
  const auto v = decode_ok(field(1, drs(0, 8, 1.5f, -1, 1, 1), {3}));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], 3.0 * 0.1);
  EXPECT_NE(v[0], 0.3);
  const auto w =
      fieldcodec::grib2::unpack::apply_scaling(std::vector<std::int64_t>{-2, 0, 5}, drs(0, 0, 10.0f, 2, -1));
  EXPECT_EQ(w, (std::vector<double>{20.0, 100.0, 300.0}));
}

TEST(UnpackSimple, ValueCountComesFromTheDataLength) {
  using fieldcodec::grib2::unpack::unpack_simple;
  struct Case {
    unsigned bits;
    Octets data;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {12, {0xAB, 0xCD, 0xEF}, {0xABC, 0xDEF}}, {25, {0xAB, 0xCD, 0xEF}, {}},
      {4, {0x12, 0x3F}, {1, 2, 3, 15}},         {1, {0xA0}, {1, 0, 1, 0, 0, 0, 0, 0}},
      {40, {0, 0, 0, 1, 2, 0xFF}, {258}},       {64, {0, 0, 0, 0, 0, 0, 0, 9}, {9}},
  };
  for (const auto& c : cases) {
    auto v = unpack_simple(c.data, drs(0, c.bits));
    ASSERT_TRUE(v.has_value()) << c.bits;
    EXPECT_EQ(*v, c.want) << c.bits;
  }
}

TEST(UnpackSimple, ConstantFieldIsTheReferenceValue) {
  // Width 0: R itself for every point, not R * 10^-D, with or without data octets.
  for (const Octets& data : {Octets{}, Octets{0x55}}) {
    const auto v = decode_ok(field(5, drs(0, 0, 12.5f, 0, 2), data));
    EXPECT_EQ(v, std::vector<double>(5, 12.5));
  }
  // Zero, the common constant field, is written another way than other values: -0.0 keeps its sign.
  EXPECT_EQ(decode_ok(field(4, drs(0, 0, 0.0f), {})), std::vector<double>(4, 0.0));
  const auto negative_zero = decode_ok(field(4, drs(0, 0, -0.0f), {}));
  ASSERT_EQ(negative_zero.size(), 4u);
  for (const double x : negative_zero) EXPECT_TRUE(x == 0.0 && std::signbit(x));
  // Width 25 over 3 octets decodes nothing and is not a constant field.
  EXPECT_TRUE(decode_ok(field(5, drs(0, 25), {1, 2, 3})).empty());
  // Logarithmic pre-processing: the one value is 10^R - 1.
  EXPECT_EQ(decode_ok(field(3, drs(61, 0, 2.0f), {0})), std::vector<double>(3, 99.0));
}

TEST(UnpackSimple, LogarithmicPreprocessing) {
  const auto v = decode_ok(field(2, drs(61, 8), {0, 2}));
  EXPECT_EQ(v, (std::vector<double>{0.0, 99.0}));
}

// ---- bitmap and point count

TEST(UnpackBitmap, PresentPointsTakeTheValuesInOrder) {
  const std::vector<bool> bitmap = {true, false, true, false, false, true};
  const auto v = decode_ok(field(6, drs(0, 8), {1, 2}, bitmap));
  expect_values(v, {1, kNaN, 2, kNaN, kNaN, kNaN});
}

TEST(UnpackBitmap, CutToThePointCountButNeverPadded) {
  // A 16-entry bitmap on a 4-point grid: applied, then cut.
  std::vector<bool> bitmap(16, true);
  bitmap[1] = false;
  expect_values(decode_ok(field(4, drs(0, 8), {7, 8, 9, 10, 11}, bitmap)), {7, kNaN, 8, 9});
  // Without a bitmap a longer list is cut and a shorter one kept as it is.
  EXPECT_EQ(decode_ok(field(2, drs(0, 8), {7, 8, 9})), (std::vector<double>{7, 8}));
  EXPECT_EQ(decode_ok(field(5, drs(0, 8), {7, 8, 9})), (std::vector<double>{7, 8, 9}));
  // A constant field goes through the bitmap too.
  expect_values(decode_ok(field(3, drs(0, 0, 4.0f), {}, {false, true, true})), {kNaN, 4, 4});
}

// ---- complex packing

// Packs groups (reference, width, values) in the layout of template 5.2.
struct GroupSpec {
  std::uint64_t ref;
  unsigned width;
  std::vector<std::uint64_t> values;
};

Octets pack_groups(const std::vector<GroupSpec>& groups, unsigned ref_bits, unsigned width_bits,
                   unsigned len_bits, std::uint32_t len_ref, BitWriter w = {}) {
  for (const auto& g : groups) w.put(g.ref, ref_bits);
  w.align();
  for (const auto& g : groups) w.put(g.width, width_bits);
  w.align();
  // NG lengths; the last one is replaced by the true length of the last group.
  for (std::size_t i = 0; i < groups.size(); ++i)
    w.put(i + 1 < groups.size() ? groups[i].values.size() - len_ref : 0, len_bits);
  w.align();
  for (const auto& g : groups)
    for (auto v : g.values) w.put(v, g.width);
  return w.bytes();
}

DataRepresentation complex_drs(std::uint16_t tmpl, const std::vector<GroupSpec>& groups, unsigned ref_bits,
                               unsigned width_bits, unsigned len_bits, std::uint32_t len_ref) {
  DataRepresentation d = drs(tmpl, ref_bits);
  d.num_groups = static_cast<std::uint32_t>(groups.size());
  d.group_width_bits = static_cast<std::uint8_t>(width_bits);
  d.group_length_reference = len_ref;
  d.group_length_increment = 1;
  d.group_length_bits = static_cast<std::uint8_t>(len_bits);
  d.last_group_length = static_cast<std::uint32_t>(groups.back().values.size());
  std::uint32_t total = 0;
  for (const auto& g : groups) total += static_cast<std::uint32_t>(g.values.size());
  d.num_packed_values = total;
  return d;
}

TEST(UnpackComplex, GroupsOfReferencesWidthsAndLengths) {
  const std::vector<GroupSpec> groups = {{5, 3, {0, 7, 2}}, {100, 0, {0, 0}}, {1, 8, {255, 0, 128, 1}}};
  const auto d = complex_drs(2, groups, 7, 4, 3, 2);
  const auto v = decode_ok(field(9, d, pack_groups(groups, 7, 4, 3, 2)));
  EXPECT_EQ(v, (std::vector<double>{5, 12, 7, 100, 100, 256, 1, 129, 2}));
}

TEST(UnpackComplex, LengthBitsZeroUseTheReferenceAndTheLastLength) {
  // Every group has the reference length 3 except the last, whose true length is 1.
  const std::vector<GroupSpec> groups = {{1, 2, {0, 1, 2}}, {10, 2, {3, 2, 1}}, {20, 0, {0}}};
  const auto d = complex_drs(2, groups, 5, 2, 0, 3);
  const auto v = decode_ok(field(7, d, pack_groups(groups, 5, 2, 0, 3)));
  EXPECT_EQ(v, (std::vector<double>{1, 2, 3, 13, 12, 11, 20}));
}

TEST(UnpackComplex, SecondOrderSpatialDifferencing) {
  // First values 10 and 12, minimum -1, decoded group values x, x, 3, 0: integers 10, 12, 16, 19.
  BitWriter head;
  head.put(10, 16).put(12, 16).put(0x8001, 16);  // two 2-octet first values, minimum -1
  const std::vector<GroupSpec> groups = {{0, 3, {5, 6, 3, 0}}};
  auto d = complex_drs(3, groups, 4, 4, 4, 0);
  d.spatial_order = 2;
  d.extra_descriptor_octets = 2;
  d.decimal_scale = 1;
  const auto v = decode_ok(field(4, d, pack_groups(groups, 4, 4, 4, 0, head)));
  EXPECT_EQ(v, (std::vector<double>{10 * 0.1, 12 * 0.1, 16 * 0.1, 19 * 0.1}));
}

TEST(UnpackComplex, FirstOrderAndOtherOrders) {
  BitWriter head;
  head.put(7, 8).put(0x02, 8);  // first value 7, minimum +2
  const std::vector<GroupSpec> groups = {{0, 2, {1, 0, 3, 1}}};
  auto d = complex_drs(3, groups, 1, 2, 1, 0);
  d.spatial_order = 1;
  d.extra_descriptor_octets = 1;
  // 7, 7+0+2, 9+3+2, 14+1+2
  EXPECT_EQ(decode_ok(field(4, d, pack_groups(groups, 1, 2, 1, 0, head))),
            (std::vector<double>{7, 9, 14, 17}));
  // Order 3: the first three values replaced, no integration.
  BitWriter head3;
  head3.put(1, 8).put(2, 8).put(3, 8).put(0x81, 8);  // minimum -1
  d.spatial_order = 3;
  EXPECT_EQ(decode_ok(field(4, d, pack_groups(groups, 1, 2, 1, 0, head3))),
            (std::vector<double>{1, 2, 3, 0}));
  // No extra descriptor octets: plain complex packing.
  d.extra_descriptor_octets = 0;
  EXPECT_EQ(decode_ok(field(4, d, pack_groups(groups, 1, 2, 1, 0))), (std::vector<double>{1, 0, 3, 1}));
}

// Large fields restore their differences on the worker pool; both ways must agree with a plain
// sequential restoration, including across runs of groups.
TEST(UnpackComplex, LargeSpatialFieldsMatchSequentialRestoration) {
  const std::size_t n = 700'000;
  std::vector<GroupSpec> groups;
  std::uint64_t state = 12345;
  std::size_t total = 0;
  while (total < n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const std::size_t len = std::min<std::size_t>(n - total, 1 + (state >> 59));
    const unsigned width = static_cast<unsigned>((state >> 40) % 7);
    GroupSpec g{(state >> 20) % 50, width, {}};
    for (std::size_t i = 0; i < len; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      g.values.push_back(width ? (state >> 33) % (1u << width) : 0);
    }
    total += len;
    groups.push_back(std::move(g));
  }
  for (unsigned order : {1u, 2u}) {
    BitWriter head;
    head.put(300, 16);
    if (order == 2) head.put(301, 16);
    head.put(0x8000 | 40, 16);  // minimum -40
    auto d = complex_drs(3, groups, 6, 3, 5, 1);
    d.spatial_order = static_cast<std::uint8_t>(order);
    d.extra_descriptor_octets = 2;
    d.binary_scale = -3;
    const auto v = decode_ok(field(static_cast<std::uint32_t>(n), d, pack_groups(groups, 6, 3, 5, 1, head)));
    ASSERT_EQ(v.size(), n);
    std::vector<std::int64_t> x;
    for (const auto& g : groups)
      for (auto f : g.values) x.push_back(static_cast<std::int64_t>(g.ref + f) - 40);
    x[0] = 300;
    if (order == 2) x[1] = 301;
    for (std::size_t i = order; i < n; ++i)
      x[i] = order == 2 ? x[i] + 2 * x[i - 1] - x[i - 2] : x[i] + x[i - 1];
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(v[i], static_cast<double>(x[i]) * 0.125) << "order " << order << " index " << i;
  }
}

TEST(UnpackComplex, MissingValueManagementGivesNaN) {
  // Primary missing: all-ones of the group width; a width-0 group is missing when its reference is
  // all ones of the reference width. Secondary: all ones minus one.
  const std::vector<GroupSpec> groups = {
      {2, 2, {3, 1, 2, 0}}, {31, 0, {0, 0}}, {30, 0, {0}}, {4, 3, {6, 7, 0}}};
  auto d = complex_drs(2, groups, 5, 2, 3, 0);
  d.missing_value_management = 1;
  const Octets data = pack_groups(groups, 5, 2, 3, 0);
  expect_values(decode_ok(field(10, d, data)), {kNaN, 3, 4, 2, kNaN, kNaN, 30, 10, kNaN, 4});
  d.missing_value_management = 2;
  expect_values(decode_ok(field(10, d, data)), {kNaN, 3, kNaN, 2, kNaN, kNaN, kNaN, kNaN, kNaN, 4});
  d.missing_value_management = 0;  // without management the patterns are ordinary numbers
  expect_values(decode_ok(field(10, d, data)), {5, 3, 4, 2, 31, 31, 30, 10, 11, 4});
}

TEST(UnpackComplex, SpatialDifferencesRunOverPresentValuesOnly) {
  BitWriter head;
  head.put(50, 8).put(52, 8).put(0, 8);  // first values 50, 52; minimum 0
  const std::vector<GroupSpec> groups = {{0, 3, {0, 7, 0, 1, 7, 2}}};
  auto d = complex_drs(3, groups, 1, 3, 1, 0);
  d.spatial_order = 2;
  d.extra_descriptor_octets = 1;
  d.missing_value_management = 1;
  // Present: 50, 52, then 1 + 2*52 - 50 = 55, 2 + 2*55 - 52 = 60.
  expect_values(decode_ok(field(6, d, pack_groups(groups, 1, 3, 1, 0, head))), {50, kNaN, 52, 55, kNaN, 60});
}

// ---- IEEE, spectral, run-length

TEST(UnpackIeee, WidthSelectsTheFloatSize) {
  Octets d64 = {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18, 0xC0,
                0,    0,    0,    0,    0,    0,    0,    0xAA};  // pi, -2, junk
  EXPECT_EQ(decode_ok(field(2, drs(4, 64, 5.0f, 3, 3), d64)), (std::vector<double>{3.141592653589793, -2.0}));
  EXPECT_EQ(decode_ok(field(2, drs(4, 32), {0x3F, 0xC0, 0, 0, 0xC1, 0x20, 0, 0})),
            (std::vector<double>{1.5, -10.0}));
  EXPECT_TRUE(decode_ok(field(2, drs(4, 16), {})).empty());
  EXPECT_EQ(decode_error(field(2, drs(4, 16), {1, 2})),
            "Unpack error: IEEE float packing: unsupported bits_per_value=16 (expected 32 or 64)");
}

// The standard 12-octet form of template 5.4 (precision in octet 12) parses and decodes.
TEST(UnpackIeee, StandardTwelveOctetSection) {
  using namespace gribtest;
  for (std::uint8_t precision : {std::uint8_t{1}, std::uint8_t{2}}) {
    Section s5(5, 12);
    s5.u32(6, 2).u16(10, 4).u8(12, precision);
    Octets data;
    if (precision == 1)
      data = {0x3F, 0xC0, 0, 0, 0xC1, 0x20, 0, 0};
    else
      data = {0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0xC0, 0x24, 0, 0, 0, 0, 0, 0};
    const Octets msg =
        message({sec1(2024, 1, 1), sec3_latlon(2, 1, 0, 0, 0, 1), sec4(0, 34), s5, sec6(255), sec7(data)});
    auto file = fieldcodec::grib2::Grib2File::from_bytes(msg);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_EQ(file->messages.size(), 1u);
    EXPECT_EQ(decode_ok(file->messages[0]), (std::vector<double>{1.5, -10.0}));
  }
}

// IEEE values read several at a time (with and without a bitmap) against a value-by-value
// reading, at lengths around the vector step and the bitmap's octets: every bit pattern of the
// input (NaN payloads, infinities, subnormals, negative zero) gives the same double, absent points
// the quiet NaN, and present points past the data's values are missing.
TEST(UnpackIeee, ManyAtOnceMatchesOneByOneWithAndWithoutBitmap) {
  std::mt19937_64 rng(13);
  const std::uint32_t specials32[] = {0x7FC00001u, 0x7F800001u, 0xFF800000u, 0x7F800000u,
                                      0x00000001u, 0x80000000u, 0x807FFFFFu, 0x7F7FFFFFu};
  const std::uint64_t specials64[] = {0x7FF0000000000001ull, 0xFFF8000000000123ull, 0x0000000000000001ull,
                                      0x8000000000000000ull, 0xFFF0000000000000ull};
  auto bits_of = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  for (unsigned w : {32u, 64u})
    for (std::uint32_t values : {1u, 7u, 8u, 9u, 33u, 515u, 1031u})
      for (int pattern = 0; pattern < 4; ++pattern) {
        SCOPED_TRACE(testing::Message() << "width " << w << ", " << values << " values, pattern " << pattern);
        Octets data;
        std::vector<double> decoded;
        for (std::uint32_t i = 0; i < values; ++i) {
          std::uint64_t x = rng();
          if (i % 5 == 0) x = w == 32 ? specials32[i / 5 % 8] : specials64[i / 5 % 5];
          if (w == 32) {
            const auto y = static_cast<std::uint32_t>(x);
            decoded.push_back(static_cast<double>(std::bit_cast<float>(y)));
            for (int k = 3; k >= 0; --k) data.push_back(static_cast<std::uint8_t>(y >> (8 * k)));
          } else {
            decoded.push_back(std::bit_cast<double>(x));
            for (int k = 7; k >= 0; --k) data.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
          }
        }
        if (pattern == 0) {
          const auto got = decode_ok(field(values, drs(4, w, 0, 0, 0, values), data));
          ASSERT_EQ(got.size(), decoded.size());
          for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits_of(got[i]), bits_of(decoded[i])) << i;
          continue;
        }
        // 1: runs of whole present and absent octets with mixed ones between; 2: random bits;
        // 3: every point present, more points than values.
        std::vector<bool> bitmap;
        std::uint32_t present = 0;
        while (present < values || (pattern == 3 && bitmap.size() < values + 13u)) {
          bool bit = true;
          if (pattern == 1) {
            const std::size_t octet = bitmap.size() / 8;
            bit = octet % 3 == 0 || (octet % 3 == 2 && bitmap.size() % 3 == 0);
          } else if (pattern == 2) {
            bit = rng() & 1u;
          }
          bitmap.push_back(bit);
          present += bit;
        }
        const auto points = static_cast<std::uint32_t>(bitmap.size());
        std::vector<double> want;
        std::size_t cursor = 0;
        for (bool bit : bitmap) want.push_back(bit && cursor < decoded.size() ? decoded[cursor++] : kNaN);
        const auto got = decode_ok(field(points, drs(4, w, 0, 0, 0, values), data, bitmap));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits_of(got[i]), bits_of(want[i])) << i;
      }
}

TEST(UnpackSpectral, LeadingFloatThenPackedCoefficients) {
  const Octets data = {0x3F, 0xC0, 0, 0, 0x12, 0x34};  // 1.5, then 4-bit fields 1 2 3 4
  EXPECT_EQ(decode_ok(field(5, drs(50, 4, 0, 1), data)), (std::vector<double>{1.5, 2, 4, 6, 8}));
  EXPECT_EQ(decode_ok(field(1, drs(50, 0), data)), (std::vector<double>{1.5}));
  EXPECT_EQ(decode_ok(field(3, drs(50, 0), data)), (std::vector<double>(3, 1.5)));  // constant field
  EXPECT_EQ(decode_ok(field(1, drs(51, 4), {0x3F, 0xC0, 0, 0})), (std::vector<double>{1.5}));
  EXPECT_TRUE(decode_ok(field(1, drs(50, 4), {0x3F, 0xC0, 0})).empty());
}

DataRepresentation run_length_drs(std::uint32_t packed) {
  DataRepresentation d = drs(200, 0, 0, 0, 0, packed);
  d.run_length_bits = 4;
  d.run_length_max_value = 3;
  d.run_length_level_count = 3;
  d.run_length_decimal_scale = 1;
  d.run_length_levels = {10, 20, 35};
  return d;
}

// Codes of 4 bits: 0 missing, 1..3 the levels 1.0, 2.0 and 3.5, and 4..15 base-12 digits (least
// significant first) of the repeat count minus one.
TEST(UnpackRunLength, LevelCodesAndRunDigits) {
  // 1 | 2, digit 2 -> 3 copies | 0, digits 1, 1 -> 1 + 1 + 12 = 14 missing | 3
  const Octets data = {0x12, 0x60, 0x55, 0x30};
  std::vector<double> want = {1.0, 2.0, 2.0, 2.0};
  want.insert(want.end(), 14, kNaN);
  want.push_back(3.5);
  expect_values(decode_ok(field(19, run_length_drs(19), data)), want);
  // The point count cuts a run that goes past it.
  expect_values(decode_ok(field(3, run_length_drs(19), data)), {1.0, 2.0, 2.0});

  struct Case {
    Octets data;
    std::uint32_t packed;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0x12, 0x60}, 19, "Unpack error: data section too short: run-length codes cover 5 of 19 values"},
      {{0x12, 0x60, 0x55, 0x30}, 10, "Unpack error: run-length packing: runs exceed the 10 declared values"},
      {{0x51}, 2, "Unpack error: run-length packing: a run length without a level before it"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_error(field(c.packed, run_length_drs(c.packed), c.data)), c.text);
  auto d = run_length_drs(4);
  d.run_length_levels.pop_back();
  EXPECT_EQ(decode_error(field(4, d, {0x11})),
            "Unpack error: run-length packing: 3 levels used but 2 level values given");
}

// ---- short data sections are errors, not zeros

TEST(UnpackShortData, DeclaredValuesMustBePresent) {
  struct Case {
    const char* name;
    Grib2Message m;
    std::string text;
  };
  const std::vector<GroupSpec> groups = {{5, 3, {0, 7, 2}}, {1, 8, {255, 0, 128, 1}}};
  const auto cd = complex_drs(2, groups, 7, 4, 3, 2);
  Octets complex = pack_groups(groups, 7, 4, 3, 2);
  complex.pop_back();
  auto sd = cd;
  sd.template_number = 3;
  sd.spatial_order = 2;
  sd.extra_descriptor_octets = 3;
  auto lengths = cd;
  lengths.num_packed_values = 9;
  const std::vector<Case> cases = {
      {"simple", field(4, drs(0, 12, 0, 0, 0, 4), {1, 2, 3, 4, 5}),
       "Unpack error: data section too short: 5 octets present, 6 needed"},
      {"ieee", field(4, drs(4, 32, 0, 0, 0, 4), Octets(12, 0)),
       "Unpack error: data section too short: 12 octets present, 16 needed"},
      {"complex", field(7, cd, complex), "Unpack error: data section too short: 9 octets present, 10 needed"},
      {"spatial descriptors", field(7, sd, {1, 2, 3, 4, 5, 6, 7, 8}),
       "Unpack error: spatial differencing: data section of 8 octets is shorter than its 9 descriptor "
       "octets"},
      {"group lengths", field(9, lengths, pack_groups(groups, 7, 4, 3, 2)),
       "Unpack error: complex packing: group lengths add up to 7 values, 9 declared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.m), c.text);
  }
}

// ---- the count of values, told without decoding

// What a record of an unpacked field is checked against must be what the unpacking gives, also for
// damaged files the decoder takes: a data section holding fewer values than section 3 states, a
// bitmap of another length, a data section with spare bits for more values.
TEST(UnpackCount, ToldWithoutDecodingAsTheDecodeGivesIt) {
  using fieldcodec::grib2::unpack::unpacked_count;
  const std::vector<GroupSpec> groups = {{5, 3, {0, 7, 2}}, {100, 0, {0, 0}}, {1, 8, {255, 0, 128, 1}}};
  const Octets grouped = pack_groups(groups, 7, 4, 3, 2);
  const auto spatial = [&] {
    DataRepresentation d = complex_drs(3, groups, 7, 4, 3, 2);
    d.spatial_order = 1;
    d.extra_descriptor_octets = 1;
    return d;
  }();
  BitWriter spatial_data;
  spatial_data.put(9, 8).put(0, 8);  // the first value and the minimum, one octet each
  const Octets spatial_octets = pack_groups(groups, 7, 4, 3, 2, spatial_data);
  Grib2Message no_points = field(4, drs(0, 8), {1, 2, 3, 4});
  no_points.grid.num_data_points = 0;
  no_points.grid.ni = 0;
  struct Case {
    const char* name;
    Grib2Message m;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"simple", field(4, drs(0, 16), Octets(8, 1)), 4},
      {"simple, section 3 states more points than the data holds",
       field(10, drs(0, 16, 0, 0, 0, 3), Octets(6, 1)), 3},
      {"simple, spare bits of the last octet read as values",
       field(30, drs(0, 1, 0, 0, 0, 20), Octets(3, 0xF0)), 24},
      {"simple, more values than points", field(10, drs(0, 1), Octets(3, 0xF0)), 10},
      {"constant", field(5, drs(0, 0, 7.0f), {}), 5},
      {"constant of one point and no data", field(1, drs(0, 0, 7.0f), {}), 0},
      {"logarithmic", field(2, drs(61, 8), {0, 2}), 2},
      {"bitmap shorter than the grid", field(6, drs(0, 8), {1, 2}, {true, false, true, false}), 4},
      {"bitmap longer than the grid", field(4, drs(0, 8), {1, 2, 3, 4}, std::vector<bool>(16, true)), 4},
      {"complex", field(9, complex_drs(2, groups, 7, 4, 3, 2), grouped), 9},
      {"complex, section 3 states more points", field(20, complex_drs(2, groups, 7, 4, 3, 2), grouped), 9},
      {"complex without groups", field(5, drs(2, 8), {}), 0},
      {"spatial differencing, section 3 states more points", field(12, spatial, spatial_octets), 9},
      {"ieee, section 3 states more points", field(5, drs(4, 32), {0x3F, 0xC0, 0, 0, 0xC1, 0x20, 0, 0}), 2},
      {"ieee with a bitmap", field(5, drs(4, 32), {0x3F, 0xC0, 0, 0}, {false, true, false}), 3},
      {"ieee of another width", field(2, drs(4, 16), {1, 2}), std::nullopt},
      {"run-length", field(19, run_length_drs(19), {0x12, 0x60, 0x55, 0x30}), 19},
      {"run-length cut to the points", field(3, run_length_drs(19), {0x12, 0x60, 0x55, 0x30}), 3},
      {"spectral: the coefficients tell", field(5, drs(50, 4, 0, 1), {0x3F, 0xC0, 0, 0, 0x12, 0x34}),
       std::nullopt},
      {"an image without a bitmap", field(4, drs(40, 8), {1, 2, 3}), std::nullopt},
      {"an unknown packing", field(4, drs(99, 8), {1, 2, 3, 4}), std::nullopt},
      {"a grid without points", no_points, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unpacked_count(c.m), c.want);
    if (c.want) {
      EXPECT_EQ(decode_ok(c.m).size(), *c.want);
    }
  }
}

// ---- flip_rows

TEST(UnpackFlipRows, ReversesRowsOnlyForMatchingShapes) {
  std::vector<double> five = {1, 2, 3, 4, 5};
  flip_rows(five, 2, 3);
  EXPECT_EQ(five, (std::vector<double>{1, 2, 3, 4, 5}));
  std::vector<double> six = {1, 2, 3, 4, 5, 6};
  flip_rows(six, 2, 3);
  EXPECT_EQ(six, (std::vector<double>{5, 6, 3, 4, 1, 2}));
  flip_rows(six, 0, 3);
  EXPECT_EQ(six, (std::vector<double>{5, 6, 3, 4, 1, 2}));
  std::vector<double> four = {1, 2, 3, 4};
  flip_rows(four, 2, 2);
  EXPECT_EQ(four, (std::vector<double>{3, 4, 1, 2}));
}

}  // namespace
