// Hostile data sections: declared counts that the data cannot hold, sizes that overflow, streams
// that end early and garbled octets must give an unpacking error, never a crash or an allocation
// sized by an unchecked header field. Built with the sanitizers by the test script.
#include <gtest/gtest.h>
#include <libaec.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "grib/ccsds.hpp"
#include "grib/unpack.hpp"
#include "test_unpack_support.hpp"

namespace {

using fieldcodec::GribError;
using fieldcodec::grib2::DataRepresentation;
using fieldcodec::grib2::Grib2Message;
using fieldcodec::grib2::unpack::unpack_message;
using unpacktest::BitWriter;
using unpacktest::field;
using unpacktest::Octets;

// Only these three fields are set and the rest keep their defaults, so a template that needs more
// must set it on the returned record. The cast keeps the low eight bits of the width.
DataRepresentation base(std::uint16_t tmpl, unsigned bits, std::uint32_t packed) {
  DataRepresentation d;
  d.template_number = tmpl;
  d.bits_per_value = static_cast<std::uint8_t>(bits);
  d.num_packed_values = packed;
  return d;
}

// Builds a group-packed record whose descriptors take 20 bits a group: an 8-bit reference, a 4-bit
// width and an 8-bit length. The expected sizes below rest on these numbers, so a change here
// shifts them.
DataRepresentation complex(std::uint16_t tmpl, std::uint32_t packed, std::uint32_t groups) {
  DataRepresentation d = base(tmpl, 8, packed);
  d.num_groups = groups;
  d.group_width_bits = 4;
  d.group_length_bits = 8;
  d.group_length_increment = 1;
  d.last_group_length = 1;
  return d;
}

// Replaces the chunk data of the chunk at `offset` (length and type first) and fixes its CRC.
void patch_png_chunk(Octets& png, std::size_t offset, std::size_t at, const Octets& bytes) {
  // A chunk is a big-endian length of four octets, four octets of type, the data and four octets
  // of CRC. The length counts the data alone.
  const std::size_t len =
      (std::size_t{png[offset]} << 24) | (png[offset + 1] << 16) | (png[offset + 2] << 8) | png[offset + 3];
  // Data starts eight octets into the chunk. There is no check against `len`, so the caller must
  // keep `at` plus the patch within the chunk's data.
  for (std::size_t i = 0; i < bytes.size(); ++i) png[offset + 8 + at + i] = bytes[i];
  // The CRC covers type and data but not the length field, hence the start at `offset + 4` and the
  // `len + 4` octets.
  const std::uint32_t crc =
      static_cast<std::uint32_t>(crc32(0, png.data() + offset + 4, static_cast<uInt>(len + 4)));
  // The CRC goes right behind the data, most significant octet first.
  for (int k = 0; k < 4; ++k) png[offset + 8 + len + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
}

// Recomputes the CRC of every chunk, so that garbled chunk contents reach the decoder.
void fix_png_crcs(Octets& png) {
  // Chunks start after the eight-octet PNG signature.
  std::size_t at = 8;
  // Twelve octets (length, type, CRC) are the smallest possible chunk, one without data.
  while (at + 12 <= png.size()) {
    const std::size_t len =
        (std::size_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    // The loop condition keeps this subtraction from wrapping. A length that points past the end
    // stops the walk, and the chunks from there on keep the CRCs they have.
    if (len > png.size() - at - 12) return;
    // An empty patch changes no data, so only the CRC is rewritten.
    patch_png_chunk(png, at, 0, {});
    at += 12 + len;
  }
}

// Most significant octet first, the order in which JPEG 2000 stores the marker fields patched
// below.
Octets be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Each case must fail with its exact text, which also pins the order of the checks: where a field
// breaks several rules, the text shows which one is tested first.
TEST(HostileUnpack, DeclaredSizesAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    Grib2Message m;
    std::string text;
  };
  std::vector<Case> cases;
  // Far more groups than values are declared, and this is reported before the 64 octets are
  // measured against the group descriptors.
  cases.push_back({"groups beyond values", field(10, complex(2, 10, 0xFFFFFFFFu), Octets(64, 0)),
                   "Unpack error: complex packing: 4294967295 groups for 10 values"});
  // The group count equals the value count here, so the comparison of the two passes and the limit
  // on values has to refuse the field.
  cases.push_back({"values beyond the limit", field(10, complex(2, 0xFFFFFFFFu, 0xFFFFFFFFu), Octets(64, 0)),
                   "Unpack error: 4294967295 values exceed the limit of 100000000"});
  // 90 million stays under the limit, so the size of the descriptors decides: 90,000,000 groups of
  // 20 bits are 225,000,000 octets.
  cases.push_back({"group descriptors beyond the data",
                   field(10, complex(3, 90'000'000, 90'000'000), Octets(64, 0)),
                   "Unpack error: data section too short: 64 octets present, 225000000 needed"});
  {
    // 64-bit group lengths of all ones overflow any sum.
    DataRepresentation d = complex(2, 100, 2);
    // The descriptors themselves fit: two octets of references, one of widths and 16 of lengths
    // make 19 of the 64 octets. The decoder therefore gets as far as adding up the lengths.
    d.group_length_bits = 64;
    d.group_length_increment = 255;
    cases.push_back({"overflowing group lengths", field(100, d, Octets(64, 0xFF)),
                     "Unpack error: complex packing: group lengths exceed the 100 declared values"});
  }
  {
    // One group of 100 values of 4 billion bits each.
    DataRepresentation d = complex(2, 100, 1);
    // The expected size is 6 descriptor octets (1 + 4 + 1) plus 100 values of 4294967295 bits,
    // which is 53687091188 octets rounded up. The width thus stays at the 32-bit maximum although
    // the reference of 255 is added to it.
    d.group_width_bits = 32;
    d.group_width_reference = 255;
    d.last_group_length = 100;
    cases.push_back({"overflowing group widths", field(100, d, Octets(16, 0xFF)),
                     "Unpack error: data section too short: 16 octets present, 53687091194 needed"});
  }
  {
    // No descriptor bits: every group alike, 90 million values of 8 bits in 8 octets.
    DataRepresentation d = complex(2, 90'000'000, 90'000'000);
    // With all three widths at zero the descriptors need no octets, so a check of the descriptor
    // size alone would let this pass. The values need 90,000,000 x 8 bits, or 90,000,000 octets.
    d.bits_per_value = 0;
    d.group_width_bits = 0;
    d.group_length_bits = 0;
    d.group_length_reference = 1;
    d.group_width_reference = 8;
    cases.push_back({"uniform groups beyond the data", field(10, d, Octets(8, 0)),
                     "Unpack error: data section too short: 8 octets present, 90000000 needed"});
  }
  {
    // Order 255 stands for 255 first values plus the overall minimum, so 256 descriptors of 255
    // octets make the 65280 in the text.
    DataRepresentation d = complex(3, 10, 1);
    d.spatial_order = 255;
    d.extra_descriptor_octets = 255;
    cases.push_back({"spatial descriptors beyond the data", field(10, d, Octets(100, 0)),
                     "Unpack error: spatial differencing: data section of 100 octets is shorter than its "
                     "65280 descriptor octets"});
  }
  // 4294967295 values of two octets need 8589934590 octets, a number that no longer fits 32 bits.
  cases.push_back({"simple values beyond the data", field(10, base(0, 16, 0xFFFFFFFFu), Octets(8, 0)),
                   "Unpack error: data section too short: 8 octets present, 8589934590 needed"});
  cases.push_back({"IEEE values beyond the data", field(10, base(4, 64, 1000), Octets(8, 0)),
                   "Unpack error: data section too short: 8 octets present, 8000 needed"});
  {
    // Without a declared point count the grid size comes from the dimensions: 65535 x 65535 =
    // 4294836225 points.
    Grib2Message m = field(10, base(0, 8, 0), Octets(8, 0));
    m.grid.num_data_points = 0;
    m.grid.ni = 65535;
    m.grid.nj = 65535;
    cases.push_back(
        {"grid beyond the limit", m,
         "Unpack error: grid has 4294836225 points which exceeds the 100M sanity limit (nx=65535, ny=65535, "
         "is_reduced=false)"});
  }
  {
    // The cases in this block share `d` and change it step by step, so each one inherits the
    // settings left by those before it. Mind that when adding or moving a case.
    DataRepresentation d = base(42, 12, 0xFFFFFFFFu);
    d.ccsds_block_size = 32;
    d.ccsds_rsi = 128;
    cases.push_back({"CCSDS samples beyond the limit", field(10, d, Octets(8, 0)),
                     "Unpack error: AEC: 4294967295 samples declared, above the limit of 100000000"});
    // 50 million passes the limit of 100 million, so the bound derived from the eight octets of
    // data must refuse it.
    d.num_packed_values = 50'000'000;
    cases.push_back(
        {"CCSDS samples beyond the data", field(10, d, Octets(8, 0)),
         "Unpack error: AEC: 50000000 samples declared but 8 octets of data can hold at most 26624"});
    // 100 samples already exceed the field's 10 points, yet the next two cases expect the
    // parameter errors: block size and interval are tested before the point count.
    d.num_packed_values = 100;
    d.ccsds_block_size = 0;
    cases.push_back(
        {"CCSDS block size 0", field(10, d, Octets(8, 0)), "Unpack error: AEC: invalid block size 0"});
    d.ccsds_block_size = 32;
    d.ccsds_rsi = 0;
    cases.push_back({"CCSDS interval 0", field(10, d, Octets(8, 0)),
                     "Unpack error: AEC: invalid reference sample interval 0"});
    d.ccsds_rsi = 128;
    // 1000 lies below the 26624 samples that the data could hold, which leaves the field's 10
    // points as the bound that refuses it.
    d.num_packed_values = 1000;  // zero-block runs let 8 octets stand for these
    cases.push_back({"CCSDS samples beyond the field's points", field(10, d, Octets(8, 0)),
                     "Unpack error: AEC: 1000 samples declared for a field of 10 points"});
    // The 1000 samples are still too many for the field, so this text also shows that the width is
    // tested before the point count.
    d.bits_per_value = 40;
    cases.push_back({"CCSDS width", field(10, d, Octets(8, 0)),
                     "Unpack error: AEC: bits_per_sample 40 exceeds maximum of 32"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unpack_message(c.m);
    // A case that decodes ends the whole test, not just this round. The size is read only when the
    // assertion fails, that is, when there is a value.
    ASSERT_FALSE(r.has_value()) << "decoded " << r->size() << " values";
    EXPECT_TRUE(r.error().is<GribError::Unpack>());
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(HostileUnpack, CcsdsStreamEndingEarly) {
  std::vector<unsigned char> in(4096);
  std::mt19937 rng(3);
  // Random input hardly compresses, so the stream stays long and the cuts below fall inside coded
  // samples. The fixed seed gives the same stream on each run.
  for (auto& b : in) b = static_cast<unsigned char>(rng());
  std::vector<unsigned char> out(9000);
  aec_stream s{};
  s.bits_per_sample = 16;
  s.block_size = 32;
  s.rsi = 16;
  s.flags = AEC_DATA_PREPROCESS | AEC_DATA_MSB;
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  // One call encodes the whole buffer and leaves the length of the stream in `total_out`.
  ASSERT_EQ(aec_buffer_encode(&s), AEC_OK);
  const Octets stream(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(s.total_out));
  // The parameters repeat the encoder's settings. 4096 octets of 16-bit samples give the count of
  // 2048.
  fieldcodec::grib2::unpack::CcsdsParameters p{16, s.flags, 32, 16, 2048};
  // The whole stream has to decode first, so that the failures below can be put down to the cut.
  ASSERT_TRUE(fieldcodec::grib2::unpack::decode_ccsds(stream, p).has_value());
  for (std::size_t keep :
       {std::size_t{0}, std::size_t{1}, std::size_t{100}, stream.size() / 2, stream.size() - 2}) {
    auto r = fieldcodec::grib2::unpack::decode_ccsds(
        Octets(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(keep)), p);
    // Empty data is no error: it gives an empty result even though 2048 samples are declared.
    if (keep == 0) {
      EXPECT_TRUE(r.has_value() && r->empty());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << keep;
    // `rfind` with position 0 tests for a prefix. The rest of the text depends on the cut and is
    // left open.
    EXPECT_EQ(r.error().message().rfind("Unpack error: AEC decode error: AEC: stream ends after ", 0), 0u)
        << r.error().message();
  }
}

TEST(HostileUnpack, ImageHeadersDeclaringHugeImages) {
  // A PNG whose header claims 10000 x 5000 octets over a few octets of data.
  Octets png = unpacktest::encode_png({4, 4, 8, PNG_COLOR_TYPE_GRAY}, Octets(16, 1));
  Octets big = png;
  // Offset 8 is the header chunk right after the signature, and its data begins with width and
  // height of 32 bits each. The corrected CRC lets the header be accepted, so that the size check
  // is what fails.
  patch_png_chunk(big, 8, 0, unpacktest::BitWriter().put(10000, 32).put(5000, 32).bytes());
  auto r = unpack_message(field(16, base(41, 8, 16), big));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Unpack error: PNG decode error: image larger than its compressed data can hold");
  // 60000 x 60000 samples are also above the limit of 100 million, but the comparison with the
  // compressed data is still the one reported.
  patch_png_chunk(big, 8, 0, unpacktest::BitWriter().put(60000, 32).put(60000, 32).bytes());
  r = unpack_message(field(16, base(41, 8, 16), big));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Unpack error: PNG decode error: image larger than its compressed data can hold");
  // Well-compressed images hold no more values than the field declares points, at every sample
  // depth (one value per sample below 8 bits): 16 points, images of 64 x 64 samples.
  for (int depth : {1, 2, 4, 8, 16}) {
    // Between 512 octets at depth 1 and 8192 at depth 16, all zero so that they compress well.
    const Octets pixels(static_cast<std::size_t>(64 * 64 * depth / 8), 0);
    const Octets wide = unpacktest::encode_png({64, 64, depth, PNG_COLOR_TYPE_GRAY}, pixels);
    r = unpack_message(field(16, base(41, depth, 16), wide));
    ASSERT_FALSE(r.has_value()) << depth;
    EXPECT_EQ(r.error().message(),
              "Unpack error: PNG decode error: image of 4096 values exceeds the 16 the field declares")
        << depth;
  }

  // A J2K code stream whose SIZ marker claims 60000 x 60000 samples.
  Octets j2k = unpacktest::encode_j2k(8, 8, std::vector<std::int32_t>(64, 3), 8);
  // The code stream opens with the two-octet SOC marker, followed by SIZ (FF 51). The fixed
  // offsets below hold only for this layout.
  ASSERT_EQ(j2k[2], 0xFF);
  ASSERT_EQ(j2k[3], 0x51);
  const Octets size = be32(60000);
  // The tile size grows with the image, so a single tile still covers it and the header stays
  // consistent apart from its size.
  for (std::size_t at :
       {std::size_t{8}, std::size_t{12}, std::size_t{24}, std::size_t{28}})  // Xsiz, Ysiz, XTsiz, YTsiz
    std::copy(size.begin(), size.end(), j2k.begin() + static_cast<std::ptrdiff_t>(at));
  r = unpack_message(field(64, base(40, 8, 64), j2k));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Unpack error: JPEG2000 image of 60000x60000 samples exceeds the limit of 100000000");
  // Within the global limit but beyond the field's own points.
  r = unpack_message(
      field(16, base(40, 8, 64), unpacktest::encode_j2k(8, 8, std::vector<std::int32_t>(64, 3), 8)));
  // The 64 packed values declared agree with the 8x8 image, so the comparison has to be with the
  // 16 points of the field.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Unpack error: JPEG2000 image of 8x8 samples exceeds the 16 points of the field");
}

// Valid fields of every template, then truncated at every length, with garbled octets and with
// garbled representation fields: each decode either succeeds within the point count or fails with
// an unpacking error.
TEST(HostileUnpack, TruncatedAndGarbledFieldsNeverCrash) {
  std::vector<Grib2Message> seeds;
  {
    // 40 values of 11 bits are 440 bits, exactly the 55 octets supplied, so even the shortest cut
    // loses part of a value.
    DataRepresentation d = base(0, 11, 40);
    Octets data(55);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37);
    seeds.push_back(field(40, d, data));
  }
  for (std::uint16_t tmpl : {std::uint16_t{2}, std::uint16_t{3}}) {
    BitWriter w;
    // Template 3 puts its descriptors first: two starting values, 100 and 90, and the minimum,
    // where 0x8003 is sign and magnitude for -3. Three of two octets match order 2 and two
    // descriptor octets below.
    if (tmpl == 3) w.put(100, 16).put(90, 16).put(0x8003, 16);
    // Group references, widths and lengths follow as three separate lists, each padded to a whole
    // octet.
    for (int g = 0; g < 6; ++g) w.put(static_cast<unsigned>(g * 9), 8);
    w.align();
    for (int g = 0; g < 6; ++g) w.put(static_cast<unsigned>(g % 5), 4);
    w.align();
    // Five groups of 5 values and a last group of 1 make 26. The 5 coded for the last group does
    // not count, since `last_group_length` replaces it.
    for (int g = 0; g < 6; ++g) w.put(5, 8);
    w.align();
    // Widths run 0, 1, 2, 3, 4, 0, so groups 0 and 5 add no bits and the others add 5 x (1 + 2 + 3
    // + 4) = 50.
    for (int g = 0; g < 6; ++g)
      for (int k = 0; k < (g == 5 ? 1 : 5); ++k)
        w.put(static_cast<unsigned>(k * 3 + g), static_cast<unsigned>(g % 5));
    DataRepresentation d = complex(tmpl, 26, 6);
    d.last_group_length = 1;
    d.missing_value_management = tmpl == 3 ? 1 : 0;
    d.spatial_order = 2;
    d.extra_descriptor_octets = 2;
    seeds.push_back(field(26, d, w.bytes()));
  }
  seeds.push_back(field(5, base(4, 32, 5), Octets(20, 0x41)));
  {
    // The data reads as 4-bit codes 1, 2 6, 0 5 5, 3 and a filler 0. Codes up to 3 are levels;
    // larger ones are run digits in base 12, less 4. So 2 6 is a run of 1 + 2 = 3, 0 5 5 one of 1
    // + 1 + 12 = 14, and 1 + 3 + 14 + 1 gives 19 points.
    DataRepresentation d = base(200, 0, 19);
    d.run_length_bits = 4;
    d.run_length_max_value = 3;
    d.run_length_level_count = 3;
    d.run_length_levels = {10, 20, 35};
    seeds.push_back(field(19, d, {0x12, 0x60, 0x55, 0x30}));
  }
  {
    // 200 samples fill twelve blocks of 16 and half of a thirteenth, so this seed also covers a
    // last block that is not full.
    std::vector<unsigned char> in(200), out(1000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * i % 251);
    aec_stream s{};
    s.bits_per_sample = 8;
    s.block_size = 16;
    s.rsi = 4;
    s.flags = AEC_DATA_PREPROCESS;
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    ASSERT_EQ(aec_buffer_encode(&s), AEC_OK);
    DataRepresentation d = base(42, 8, 200);
    d.ccsds_flags = AEC_DATA_PREPROCESS;
    d.ccsds_block_size = 16;
    d.ccsds_rsi = 4;
    seeds.push_back(
        field(200, d, Octets(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(s.total_out))));
  }
  seeds.push_back(
      field(64, base(41, 16, 64), unpacktest::encode_png({8, 8, 16, PNG_COLOR_TYPE_GRAY}, Octets(128, 3))));
  {
    std::vector<std::int32_t> samples(64);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int32_t>(i * 5 % 200);
    seeds.push_back(field(64, base(40, 8, 64), unpacktest::encode_j2k(8, 8, samples, 8)));
  }

  // Values are not compared, since garbled data may well decode to something else. What must hold
  // is the bound on the count and the kind of error.
  auto check = [](const Grib2Message& m) {
    auto r = unpack_message(m);
    if (r) {
      EXPECT_LE(r->size(), m.grid.num_data_points);
    } else {
      EXPECT_TRUE(r.error().is<GribError::Unpack>()) << r.error().message();
    }
  };
  // A fixed seed makes a failing round repeatable. The generator is shared by all seeds, so adding
  // or reordering seeds changes the rounds that follow.
  std::mt19937_64 rng(20240101);
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.data_representation.template_number);
    // A seed that fails by itself would make the rounds below pass without testing the decoder.
    ASSERT_TRUE(unpack_message(seed).has_value()) << unpack_message(seed).error().message();
    for (std::size_t keep = 0; keep < seed.raw_data.size(); ++keep) {
      Grib2Message m = seed;
      m.raw_data.resize(keep);
      check(m);
    }
    for (int round = 0; round < 300; ++round) {
      Grib2Message m = seed;
      // One to four single-bit flips, which may hit the same bit twice and cancel out.
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips && !m.raw_data.empty(); ++f)
        m.raw_data[rng() % m.raw_data.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      // Odd rounds repair the checksums so that the damage reaches the image decoder, while even
      // rounds leave them broken.
      if (seed.data_representation.template_number == 41 && round % 2) fix_png_crcs(m.raw_data);
      check(m);
    }
    for (int round = 0; round < 300; ++round) {
      Grib2Message m = seed;
      DataRepresentation& d = m.data_representation;
      // Zero, small counts and the largest values of 8, 16, 31 and 32 bits, where sums and
      // products tend to overflow.
      const std::uint32_t wild[] = {0u, 1u, 2u, 7u, 255u, 65535u, 0x7FFFFFFFu, 0xFFFFFFFFu};
      // One set of related fields changes per round, whatever the seed's template. A draw of 10
      // goes to the default branch.
      switch (rng() % 11) {
        case 0:
          d.num_packed_values = wild[rng() % 8];
          break;
        case 1:
          d.num_groups = wild[rng() % 8];
          break;
        case 2:
          d.bits_per_value = static_cast<std::uint8_t>(rng());
          break;
        case 3:
          d.group_width_bits = static_cast<std::uint8_t>(rng());
          d.group_width_reference = static_cast<std::uint8_t>(rng());
          break;
        case 4:
          d.group_length_bits = static_cast<std::uint8_t>(rng());
          d.group_length_reference = wild[rng() % 8];
          break;
        case 5:
          d.last_group_length = wild[rng() % 8];
          d.group_length_increment = static_cast<std::uint8_t>(rng());
          break;
        case 6:
          d.spatial_order = static_cast<std::uint8_t>(rng() % 4);
          d.extra_descriptor_octets = static_cast<std::uint8_t>(rng() % 12);
          break;
        case 7:
          d.missing_value_management = static_cast<std::uint8_t>(rng() % 4);
          break;
        case 9:
          d.run_length_bits = static_cast<std::uint8_t>(rng() % 20);
          d.run_length_max_value = static_cast<std::uint16_t>(rng() % 6);
          // The list is resized to 0 to 4 entries while `run_length_level_count` keeps its value,
          // so the two can disagree.
          d.run_length_levels.resize(rng() % 5);
          break;
        case 8:
          d.ccsds_block_size = static_cast<std::uint16_t>(rng() % 300);
          d.ccsds_rsi = static_cast<std::uint16_t>(rng() % 70);
          break;
        default:
          d.ccsds_flags = static_cast<std::uint16_t>(rng() % 64);
          d.binary_scale = static_cast<std::int16_t>(rng());
          break;
      }
      check(m);
    }
  }
}

// Random octets as CCSDS streams under random parameters.
TEST(HostileUnpack, RandomCcsdsStreams) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 3000; ++round) {
    Octets stream(rng() % 300);
    // Roughly a quarter of the octets are forced to zero.
    for (auto& b : stream) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
    fieldcodec::grib2::unpack::CcsdsParameters p;
    // 0 to 33, which takes in both neighbours of the valid widths 1 to 32.
    p.bits_per_sample = static_cast<unsigned>(rng() % 34);
    p.flags = static_cast<unsigned>(rng() % 64);
    p.block_size = static_cast<unsigned>(rng() % 70);
    p.rsi = static_cast<unsigned>(rng() % 130);
    // At least a third of the rounds declare no count; for those the size of a result is not
    // tested.
    p.sample_count = rng() % 3 == 0 ? 0 : rng() % 5000;
    auto r = fieldcodec::grib2::unpack::decode_ccsds(stream, p);
    if (r) {
      if (p.sample_count) {
        // A declared count must be met exactly, except that an empty stream or a width of zero
        // gives no values.
        EXPECT_EQ(r->size(), stream.empty() || p.bits_per_sample == 0 ? 0u : p.sample_count);
      }
    } else {
      EXPECT_TRUE(r.error().is<GribError::Unpack>());
    }
  }
}

}  // namespace
