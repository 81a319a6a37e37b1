// CCSDS adaptive entropy decoder: hand-built streams for each coding option and the interval rules,
// and round trips against libaec's encoder over widths, block sizes, intervals and options.
#include <gtest/gtest.h>
#include <libaec.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "grib/ccsds.hpp"
#include "grib/unpack.hpp"
#include "test_unpack_support.hpp"

namespace {

using fieldcodec::GribError;
using fieldcodec::grib2::unpack::CcsdsParameters;
using fieldcodec::grib2::unpack::decode_ccsds;
using unpacktest::BitWriter;
using unpacktest::Octets;

// Encodes signed or unsigned samples with libaec; the sample octets are laid out as `flags` say,
// each holding the sample's n-bit pattern.
Octets aec_encode(const std::vector<std::int64_t>& samples, unsigned n, unsigned j, unsigned rsi,
                  unsigned flags) {
  unsigned size = n <= 8 ? 1 : n <= 16 ? 2 : (n <= 24 && (flags & AEC_DATA_3BYTE)) ? 3 : 4;
  std::vector<unsigned char> in(samples.size() * size);
  const std::uint64_t mask = (std::uint64_t{1} << n) - 1;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint64_t>(samples[i]) & mask;
    for (unsigned b = 0; b < size; ++b) {
      const unsigned shift = (flags & AEC_DATA_MSB) ? 8 * (size - 1 - b) : 8 * b;
      in[i * size + b] = static_cast<unsigned char>(v >> shift);
    }
  }
  std::vector<unsigned char> out(in.size() * 2 + 1024);
  aec_stream strm{};
  strm.bits_per_sample = n;
  strm.block_size = j;
  strm.rsi = rsi;
  strm.flags = flags;
  strm.next_in = in.data();
  strm.avail_in = in.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  if (aec_buffer_encode(&strm) != AEC_OK) throw std::runtime_error("aec encode failed");
  out.resize(strm.total_out);
  return Octets(out.begin(), out.end());
}

std::vector<std::int64_t> pattern(int kind, std::size_t count, unsigned n, bool is_signed,
                                  std::mt19937_64& rng) {
  const std::int64_t lo = is_signed ? -(std::int64_t{1} << (n - 1)) : 0;
  const std::int64_t hi = is_signed ? (std::int64_t{1} << (n - 1)) - 1 : (std::int64_t{1} << n) - 1;
  std::vector<std::int64_t> v(count);
  std::uniform_int_distribution<std::int64_t> any(lo, hi);
  switch (kind) {
    case 0:  // noise over the whole range: uncompressed and wide splits
      for (auto& x : v) x = any(rng);
      break;
    case 1: {  // a smooth walk: small residuals, split and fundamental sequence
      std::int64_t x = lo + (hi - lo) / 2;
      std::uniform_int_distribution<int> step(-3, 3);
      for (auto& y : v) y = x = std::clamp<std::int64_t>(x + step(rng), lo, hi);
      break;
    }
    case 2: {  // long constant stretches, many of them zero: zero blocks
      std::size_t i = 0;
      std::uniform_int_distribution<std::size_t> len(1, 3000);
      while (i < count) {
        const std::int64_t value = (rng() % 2) ? 0 : any(rng);
        for (std::size_t e = std::min(count, i + len(rng)); i < e; ++i) v[i] = value;
      }
      break;
    }
    default: {  // values near the bottom of the range: second extension
      std::uniform_int_distribution<int> tiny(0, 2);
      for (auto& x : v) x = std::min(hi, std::max<std::int64_t>(0, lo) + tiny(rng));
      break;
    }
  }
  return v;
}

class CcsdsRoundTrip : public ::testing::TestWithParam<unsigned> {};

TEST_P(CcsdsRoundTrip, MatchesLibaecEncoder) {
  const unsigned n = GetParam();
  std::mt19937_64 rng(n * 7919u);
  int cases = 0;
  for (unsigned j : {8u, 16u, 32u, 64u}) {
    for (unsigned rsi : {1u, 7u, 128u}) {
      // Interval padding is covered by a hand-built stream below: libaec 1.0's encoder pads
      // intervals in a way its own decoder does not read back.
      for (unsigned options = 0; options < 4; ++options) {
        unsigned flags = 0;
        if (options & 1) flags |= AEC_DATA_PREPROCESS;
        if (options & 2) flags |= AEC_DATA_SIGNED;
        // The octet layout options of GRIB files must not matter to the decoder.
        if ((j + rsi + options) % 2) flags |= AEC_DATA_MSB | AEC_DATA_3BYTE;
        if (n <= 4 && (j + options) % 3 == 0) flags |= AEC_RESTRICTED;
        for (int kind = 0; kind < 4; ++kind) {
          const std::size_t count = 3 * j * std::min(rsi, 20u) + 37;
          const auto samples = pattern(kind, count, n, (flags & AEC_DATA_SIGNED) != 0, rng);
          const Octets stream = aec_encode(samples, n, j, rsi, flags);
          CcsdsParameters p{n, flags, j, rsi, count};
          auto decoded = decode_ccsds(stream, p);
          SCOPED_TRACE(::testing::Message() << "n=" << n << " J=" << j << " rsi=" << rsi << " flags=" << flags
                                            << " pattern=" << kind);
          ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
          ASSERT_EQ(*decoded, samples);
          ++cases;
        }
      }
    }
  }
  EXPECT_EQ(cases, 4 * 3 * 4 * 4);
}

INSTANTIATE_TEST_SUITE_P(Widths, CcsdsRoundTrip,
                         ::testing::Values(1u, 2u, 3u, 4u, 5u, 8u, 12u, 16u, 17u, 24u, 32u));

// ---- hand-built streams (n = 8: 3-bit option identifiers; J = 8)

constexpr unsigned kLowEntropy = 0, kUncompressed = 7;
constexpr unsigned kCcsdsPadRsiFlag = fieldcodec::grib2::unpack::kCcsdsPadRsi;

std::vector<std::int64_t> decode_ok(const Octets& stream, CcsdsParameters p) {
  auto r = decode_ccsds(stream, p);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<std::int64_t>{};
}

TEST(CcsdsOptions, EachCodingOptionDecodes) {
  const std::vector<std::int64_t> small = {0, 3, 1, 0, 2, 5, 0, 1};
  const std::vector<std::int64_t> large = {40, 43, 41, 40, 42, 45, 40, 171};
  struct Case {
    const char* name;
    Octets stream;
    std::vector<std::int64_t> want;
  };
  std::vector<Case> cases;
  {  // fundamental sequence (split with k = 0)
    BitWriter w;
    w.put(1, 3);
    for (auto v : small) w.fs(static_cast<unsigned>(v));
    cases.push_back({"fundamental sequence", w.bytes(), small});
  }
  {  // split with k = 2: high parts as codewords, then the two low bits of each sample
    BitWriter w;
    w.put(3, 3);
    for (auto v : large) w.fs(static_cast<unsigned>(v >> 2));
    for (auto v : large) w.put(static_cast<unsigned>(v) & 3u, 2);
    cases.push_back({"split k=2", w.bytes(), large});
  }
  {  // second extension: pairs (a, b) as one codeword (a + b)(a + b + 1) / 2 + b
    BitWriter w;
    w.put(kLowEntropy, 3).put(1, 1);
    for (std::size_t i = 0; i < small.size(); i += 2) {
      const auto a = small[i], b = small[i + 1];
      w.fs(static_cast<unsigned>((a + b) * (a + b + 1) / 2 + b));
    }
    cases.push_back({"second extension", w.bytes(), small});
  }
  {  // uncompressed
    BitWriter w;
    w.put(kUncompressed, 3);
    for (auto v : large) w.put(static_cast<std::uint64_t>(v), 8);
    cases.push_back({"uncompressed", w.bytes(), large});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_ok(c.stream, {8, 0, 8, 4, 8}), c.want);
  }
}

// Zero-block codes: f + 1 blocks up to 4, the remainder-of-segment code at 5, f blocks above.
TEST(CcsdsOptions, ZeroBlockRunLengths) {
  const std::vector<std::pair<unsigned, unsigned>> table = {{0, 1}, {1, 2}, {2, 3},  {3, 4},
                                                            {5, 5}, {6, 6}, {12, 12}};
  for (auto [f, blocks] : table) {
    SCOPED_TRACE(::testing::Message() << "f=" << f);
    BitWriter w;
    w.put(kLowEntropy, 3).put(0, 1).fs(f);
    w.put(kUncompressed, 3);
    for (unsigned i = 1; i <= 8; ++i) w.put(i, 8);
    const auto got = decode_ok(w.bytes(), {8, 0, 8, 64, (blocks + 1) * 8});
    ASSERT_EQ(got.size(), (blocks + 1) * 8);
    for (unsigned i = 0; i < blocks * 8; ++i) ASSERT_EQ(got[i], 0) << i;
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(got[blocks * 8 + i], i + 1);
  }
}

// The remainder-of-segment code fills up to the next multiple of 64 blocks or the interval end.
TEST(CcsdsOptions, RemainderOfSegment) {
  BitWriter w;
  w.put(kLowEntropy, 3).put(0, 1).fs(4);  // 64 blocks of an interval of 70
  w.put(kLowEntropy, 3).put(0, 1).fs(4);  // the remaining 6
  w.put(kUncompressed, 3);                // first block of the next interval
  for (unsigned i = 1; i <= 8; ++i) w.put(i, 8);
  const auto got = decode_ok(w.bytes(), {8, 0, 8, 70, 71 * 8});
  ASSERT_EQ(got.size(), 71u * 8);
  EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 560, [](auto v) { return v == 0; }));
  EXPECT_EQ(got[560], 1);
  EXPECT_EQ(got[567], 8);
}

TEST(CcsdsOptions, PreprocessorAndReferenceSamples) {
  {  // unsigned 8-bit: reference 100, then mapped errors 2, 1, 0
    BitWriter w;
    w.put(kUncompressed, 3);
    for (unsigned v : {100u, 2u, 1u, 0u, 0u, 0u, 0u, 0u}) w.put(v, 8);
    EXPECT_EQ(decode_ok(w.bytes(), {8, 8, 8, 4, 8}),
              (std::vector<std::int64_t>{100, 101, 100, 100, 100, 100, 100, 100}));
  }
  {  // J = 16: a first-block zero run is z * 16 - 1 samples after the reference sample
    BitWriter w;
    w.put(kLowEntropy, 3).put(0, 1).put(50, 8).fs(1);  // reference 50, then 2 * 16 - 1 zeros
    w.put(kLowEntropy, 3).put(0, 1).fs(1);             // 2 more blocks without a reference
    const auto got = decode_ok(w.bytes(), {8, 8, 16, 4, 64});
    EXPECT_EQ(got, std::vector<std::int64_t>(64, 50));
  }
  {  // signed samples come out signed: -1 stays -1
    BitWriter w;
    w.put(15, 4);  // n = 16: 4-bit identifiers, all ones = uncompressed
    for (int i = 0; i < 8; ++i) w.put(0xFFFF, 16);
    EXPECT_EQ(decode_ok(w.bytes(), {16, 1, 8, 1, 8}), std::vector<std::int64_t>(8, -1));
  }
}

// With interval padding the rest of the octet after each interval is skipped.
TEST(CcsdsOptions, IntervalPadding) {
  BitWriter w;
  for (unsigned interval = 0; interval < 3; ++interval) {
    w.put(kUncompressed, 3);  // 3 + 8 * 5 = 43 bits, then 5 bits of padding
    for (unsigned i = 0; i < 8; ++i) w.put(interval * 8 + i, 5);
    w.put(0x1F, 5);  // padding that would decode differently if it were read
  }
  std::vector<std::int64_t> expected(24);
  for (unsigned i = 0; i < 24; ++i) expected[i] = i;
  EXPECT_EQ(decode_ok(w.bytes(), {5, kCcsdsPadRsiFlag, 8, 1, 24}), expected);
}

TEST(CcsdsOptions, SampleCountDerivedFromTheData) {
  // 1,000 octets of 12-bit data, J = 32, 128 blocks per interval: 666 samples raised to 4,096.
  BitWriter w;
  while (w.bit_count() + 10 <= 8000) w.put(0, 4).put(0, 1).fs(4);  // remainder-of-segment runs
  Octets stream = w.bytes();
  stream.resize(1000, 0);
  const auto got = decode_ok(stream, {12, 0, 32, 128, 0});
  EXPECT_EQ(got.size(), 4096u);
}

TEST(CcsdsOptions, FailuresCarryTheDecoderText) {
  struct Case {
    Octets stream;
    CcsdsParameters p;
    std::string text;
  };
  BitWriter se;
  se.put(kLowEntropy, 3).put(1, 1).fs(91);
  BitWriter zero;
  zero.put(kLowEntropy, 3).put(0, 1).fs(20);  // 20 blocks into an interval of 4
  BitWriter cut;
  cut.put(kUncompressed, 3).put(1, 8).put(2, 8);  // 2 of 8 samples
  const std::vector<Case> cases = {
      {se.bytes(), {8, 0, 8, 4, 32}, "Unpack error: AEC decode error: AEC: SE table index out of bounds: 91"},
      {zero.bytes(),
       {8, 0, 8, 4, 32},
       "Unpack error: AEC decode error: AEC: not enough RSI buffer space for 160 zero samples (size=32, "
       "used=0)"},
      {cut.bytes(), {8, 0, 8, 4, 8}, "Unpack error: AEC decode error: AEC: stream ends after 0 of 8 samples"},
      {Octets{1, 2, 3}, {33, 0, 8, 4, 8}, "Unpack error: AEC: bits_per_sample 33 exceeds maximum of 32"},
      {Octets{1, 2, 3}, {8, 0, 0, 4, 8}, "Unpack error: AEC: invalid block size 0"},
      {Octets{1, 2, 3}, {8, 0, 8, 0, 8}, "Unpack error: AEC: invalid reference sample interval 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_ccsds(c.stream, c.p);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().is<GribError::Unpack>());
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(CcsdsOptions, EmptyDataOrZeroWidthDecodesNothing) {
  EXPECT_TRUE(decode_ok({}, {8, 0, 8, 4, 8}).empty());
  EXPECT_TRUE(decode_ok({1, 2}, {0, 0, 8, 4, 8}).empty());
}

// Template 5.42 through the message path: the samples are scaled.
TEST(CcsdsOptions, UnpackScalesSamples) {
  const std::vector<std::int64_t> samples = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Octets stream = aec_encode(samples, 12, 16, 4, AEC_DATA_PREPROCESS | AEC_DATA_MSB);
  fieldcodec::grib2::DataRepresentation d;
  d.template_number = 42;
  d.num_packed_values = 17;
  d.reference_value = 100.0f;
  d.binary_scale = 1;
  d.decimal_scale = 1;
  d.bits_per_value = 12;
  d.ccsds_flags = AEC_DATA_PREPROCESS | AEC_DATA_MSB;
  d.ccsds_block_size = 16;
  d.ccsds_rsi = 4;
  auto v = fieldcodec::grib2::unpack::unpack_message(unpacktest::field(17, d, stream));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->size(), 17u);
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ((*v)[i], (samples[i] * 2.0 + 100.0) * 0.1);
}

}  // namespace
