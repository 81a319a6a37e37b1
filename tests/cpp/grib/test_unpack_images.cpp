// Templates 5.40 (JPEG 2000) and 5.41 (PNG): fixtures are encoded in memory with OpenJPEG and
// libpng, decoded through unpack_message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grib/jpeg2000.hpp"
#include "grib/unpack.hpp"
#include "test_unpack_support.hpp"

namespace {

using fieldcodec::GribError;
using fieldcodec::grib2::DataRepresentation;
using fieldcodec::grib2::unpack::unpack_message;
using unpacktest::encode_j2k;
using unpacktest::encode_png;
using unpacktest::field;
using unpacktest::Octets;
using unpacktest::PngSpec;

// Only five fields are set; the rest keep their defaults. With r, e and d left at 0 the scaling
// changes nothing, so a test can compare the result with the raw samples.
DataRepresentation image_drs(std::uint16_t tmpl, unsigned bits, float r = 0, int e = 0, int d = 0) {
  DataRepresentation x;
  x.template_number = tmpl;
  x.bits_per_value = static_cast<std::uint8_t>(bits);
  x.reference_value = r;
  x.binary_scale = static_cast<std::int16_t>(e);
  x.decimal_scale = static_cast<std::int16_t>(d);
  return x;
}

// A failure is recorded without stopping the test, and an empty vector comes back. An empty result
// alone therefore does not mean failure; the expectation on has_value() tells the two apart.
std::vector<double> decode_ok(std::uint32_t points, const DataRepresentation& d, const Octets& data) {
  auto r = unpack_message(field(points, d, data));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<double>{};
}

// The point count is fixed at 100 whatever the image holds, so callers must pass data that fails
// for a reason of its own. An unexpected success returns "no error", which then also fails the
// caller's text comparison.
std::string decode_error(const DataRepresentation& d, const Octets& data) {
  auto r = unpack_message(field(100, d, data));
  EXPECT_FALSE(r.has_value());
  if (r) return "no error";
  EXPECT_TRUE(r.error().is<GribError::Unpack>());
  return r.error().message();
}

// ---- PNG

TEST(UnpackPng, ValuesAreCutByBitsPerValue) {
  // Samples of 16 bits are stored high octet first, so 0x01, 0x02 is the single pixel 0x0102.
  const Octets grey16 = {0x01, 0x02, 0xFF, 0xFE, 0x00, 0x10, 0x80, 0x00, 0x00, 0x01, 0x12, 0x34};  // 3 x 2
  const Octets png16 = encode_png({3, 2, 16, PNG_COLOR_TYPE_GRAY}, grey16);
  EXPECT_EQ(decode_ok(6, image_drs(41, 16), png16),
            (std::vector<double>{0x0102, 0xFFFE, 0x10, 0x8000, 1, 0x1234}));
  // 8 bits per value over a 16-bit image: the high and the low octet of each pixel.
  EXPECT_EQ(decode_ok(12, image_drs(41, 8), png16),
            (std::vector<double>{1, 2, 0xFF, 0xFE, 0, 0x10, 0x80, 0, 0, 1, 0x12, 0x34}));
  // 12 bits per value are held in two octets.
  EXPECT_EQ(decode_ok(6, image_drs(41, 12), png16),
            (std::vector<double>{0x0102, 0xFFFE, 0x10, 0x8000, 1, 0x1234}));

  const Octets rgb = {10, 20, 30, 0xFF, 0, 1};  // 2 x 1
  EXPECT_EQ(decode_ok(2, image_drs(41, 24), encode_png({2, 1, 8, PNG_COLOR_TYPE_RGB}, rgb)),
            (std::vector<double>{10 * 65536 + 20 * 256 + 30, 0xFF0001}));
  // The second pixel is 0xFFFFFFFE, above the signed 32-bit range; read as signed it would come
  // out as -2 rather than 4294967294.
  const Octets rgba = {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(decode_ok(2, image_drs(41, 32), encode_png({2, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA}, rgba)),
            (std::vector<double>{0x01020304, 4294967294.0}));
  // With r = 1, e = 1 and d = 1, sample 4 gives (1 + 4 * 2) * 0.1. Vector equality is exact, so
  // the expected values are written as products with 0.1 to get the same rounding.
  EXPECT_EQ(decode_ok(3, image_drs(41, 8, 1.0f, 1, 1), encode_png({3, 1, 8, PNG_COLOR_TYPE_GRAY}, {0, 4, 9})),
            (std::vector<double>{0.1, 9 * 0.1, 19 * 0.1}));
}

// Images of 1, 2 and 4 bits give one value per sample, each row starting on a fresh octet.
TEST(UnpackPng, SubOctetSamples) {
  for (int depth : {1, 2, 4}) {
    SCOPED_TRACE(depth);
    const std::uint32_t width = 5, height = 3;
    const unsigned per_octet = 8 / static_cast<unsigned>(depth);
    // Rounded up to whole octets: five samples take 1 octet at depth 1, 2 at depth 2 and 3 at
    // depth 4.
    const std::size_t rowbytes = (width + per_octet - 1) / per_octet;
    Octets packed(rowbytes * height, 0);
    std::vector<double> want;
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        // The modulus keeps each value within the depth, and the y term makes rows differ, so a
        // slip in row alignment shows.
        const unsigned v = (x * 3 + y * 7) % (1u << depth);
        const unsigned bit = x * static_cast<unsigned>(depth);
        // The leftmost sample takes the highest bits. At depth 2, x = 3 starts at bit 6 and shifts
        // by 0, while x = 4 starts the next octet and shifts by 6. These depths divide 8, so no
        // sample straddles two octets.
        packed[y * rowbytes + bit / 8] |= static_cast<std::uint8_t>(v << (8 - depth - bit % 8));
        want.push_back(v);
      }
    const Octets png = encode_png({width, height, depth, PNG_COLOR_TYPE_GRAY}, packed);
    EXPECT_EQ(decode_ok(width * height, image_drs(41, static_cast<unsigned>(depth)), png), want);
  }
}

TEST(UnpackPng, InterlacedImagesComeOutInRowOrder) {
  // Interlacing works on 8 x 8 tiles; a width of 9 runs into a second tile and a height of 7
  // leaves the tiles incomplete.
  const std::uint32_t w = 9, h = 7;
  Octets grey16;
  std::vector<double> want;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    // The largest product is 62 * 977 = 60574, so the modulus never wraps and all values are
    // distinct; any misplaced pixel breaks the comparison.
    const unsigned v = i * 977 % 65536;
    grey16.push_back(static_cast<std::uint8_t>(v >> 8));
    grey16.push_back(static_cast<std::uint8_t>(v));
    want.push_back(v);
  }
  PngSpec spec{w, h, 16, PNG_COLOR_TYPE_GRAY, true};
  EXPECT_EQ(decode_ok(w * h, image_drs(41, 16), encode_png(spec, grey16)), want);
}

TEST(UnpackPng, Failures) {
  const Octets png = encode_png({4, 4, 8, PNG_COLOR_TYPE_GRAY}, Octets(16, 7));
  // These eight octets fill the length of a PNG signature but do not match it.
  EXPECT_EQ(decode_error(image_drs(41, 8), {'G', 'R', 'I', 'B', 1, 2, 3, 4}),
            "Unpack error: PNG decode error: Not a PNG file");
  // 33 is the 8-octet signature plus IHDR: 4 for length, 4 for type, 13 of data and 4 of CRC.
  const Octets header_only(png.begin(), png.begin() + 33);  // signature and IHDR
  EXPECT_EQ(decode_error(image_drs(41, 8), header_only),
            "Unpack error: PNG decode error: unexpected end of PNG data");
  // The header is whole here, so the failure comes at a later stage and carries the "frame error"
  // prefix instead of "decode error".
  const Octets cut_rows(png.begin(), png.end() - 16);  // image data cut short
  EXPECT_EQ(decode_error(image_drs(41, 8), cut_rows),
            "Unpack error: PNG frame error: unexpected end of PNG data");
  // Empty data is a success with no values, even though four points are declared.
  EXPECT_TRUE(decode_ok(4, image_drs(41, 8), {}).empty());
}

// ---- JPEG 2000

TEST(UnpackJpeg2000, CodeStreamAndJp2File) {
  // 4095 is the largest value 12 bits can hold.
  const std::vector<std::int32_t> samples = {0, 1, 2, 3, 100, 200, 300, 400, 4095, 17, 5, 9};  // 4 x 3
  std::vector<double> want;
  for (auto s : samples) want.push_back(s * 0.1);
  const Octets j2k = encode_j2k(4, 3, samples, 12);
  // 0xFF4F is the marker that opens a bare code stream; checking it proves that this half of the
  // test does not use the JP2 wrapper.
  ASSERT_EQ(j2k[0], 0xFF);
  ASSERT_EQ(j2k[1], 0x4F);
  EXPECT_EQ(decode_ok(12, image_drs(40, 12, 0, 0, 1), j2k), want);
  const Octets jp2 = encode_j2k(4, 3, samples, 12, true);
  // Octet 4 follows the box length and is the first letter of the box type, 'j'.
  ASSERT_EQ(jp2[4], 0x6A);  // the 12-octet signature box
  EXPECT_EQ(decode_ok(12, image_drs(40, 12, 0, 0, 1), jp2), want);
}

TEST(UnpackJpeg2000, SignedSamplesAreSignExtended) {
  const std::vector<std::int32_t> samples = {-5, 0, 7, -128};
  // Calling the decoder directly skips the scaling and shows the integers themselves. In 8 bits -5
  // is 0xFB, which would read as 251 without sign extension.
  auto r = fieldcodec::grib2::unpack::decode_jpeg2000(encode_j2k(2, 2, samples, 8, false, true));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::int64_t>{-5, 0, 7, -128}));
}

TEST(UnpackJpeg2000, SignatureDetectionAndFailures) {
  const std::string detection =
      "Unpack error: JPEG2000 format detection failed: Can't detect image format from bytes";
  // One octet short of the four-octet code stream signature, so a partial match must not be
  // accepted.
  EXPECT_EQ(decode_error(image_drs(40, 8), {0xFF, 0x4F, 0xFF}), detection);
  EXPECT_EQ(decode_error(image_drs(40, 8), {'G', 'R', 'I', 'B', 0, 0}), detection);
  // Recognised as JP2 by the short signature, but not a JP2 file.
  EXPECT_EQ(decode_error(image_drs(40, 8), {0x0D, 0x0A, 0x87, 0x0A, 0, 0, 0, 0}),
            "Unpack error: Failed to read JPEG2000 header");
  const Octets j2k = encode_j2k(16, 16, std::vector<std::int32_t>(256, 9), 8);
  const Octets cut(j2k.begin(), j2k.begin() + static_cast<std::ptrdiff_t>(j2k.size() / 2));
  // Half the stream may end in the header or in the image data, depending on the encoder's output,
  // so either message is accepted.
  const std::string text = decode_error(image_drs(40, 8), cut);
  EXPECT_TRUE(text == "Unpack error: JPEG2000 decode failed" ||
              text == "Unpack error: Failed to read JPEG2000 header")
      << text;
  EXPECT_TRUE(decode_ok(4, image_drs(40, 8), {}).empty());
}

TEST(UnpackJpeg2000, MemoryStreamCallbacks) {
  using namespace fieldcodec::grib2::unpack::j2k;
  const Octets data = {1, 2, 3, 4, 5};
  // The stream holds a position, a length and the buffer's address as an integer; it does not own
  // the octets, so data must outlive it.
  MemoryStream s{0, data.size(), reinterpret_cast<std::uintptr_t>(data.data())};
  std::uint8_t buf[8] = {};
  EXPECT_EQ(j2k_read(buf, 3, &s), 3u);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(j2k_read(buf, 8, &s), 2u);  // only what is left
  EXPECT_EQ(j2k_read(buf, 1, &s), static_cast<std::size_t>(-1));
  EXPECT_EQ(j2k_seek(5, &s), 1);  // exactly the length
  // A refused seek returns 0. The next seek is absolute, so it does not depend on where this one
  // left the position.
  EXPECT_EQ(j2k_seek(6, &s), 0);
  EXPECT_EQ(j2k_seek(1, &s), 1);
  // A read of zero octets reports the end too, although four octets remain after position 1.
  EXPECT_EQ(j2k_read(buf, 0, &s), static_cast<std::size_t>(-1));
  EXPECT_EQ(j2k_skip(2, &s), 2);
  EXPECT_EQ(s.position, 3u);
  EXPECT_EQ(j2k_skip(10, &s), -1);  // cut short by the end: reported as the end
  EXPECT_EQ(s.position, 5u);
  EXPECT_EQ(j2k_read(buf, 1, &s), static_cast<std::size_t>(-1));
  // Moving back 9 from position 5 stops at 0 and returns -1, so the position changes even when the
  // skip reports failure.
  EXPECT_EQ(j2k_skip(-9, &s), -1);
  EXPECT_EQ(s.position, 0u);
}

}  // namespace
