/*
 * Turns the stored bytes of a chunk back into its element bytes. apply_pipeline walks the filter
 * list backwards, hands each decoder the output of the one before, and stops at the first error.
 * Decoders are found by numeric id in a FilterRegistry, though the built-in deflate is called
 * directly when its decoded size is known. N-bit parses its client data into a TypeDesc tree and
 * walks that tree once per element; scale-offset shares its BitReader. The one state kept between
 * calls is a decompressor per thread.
 */
#include "hierkit/filters.hpp"

#include <fmt/format.h>
#include <libdeflate.h>
#include <lz4.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

namespace hierkit {

namespace {
Error filter_error(std::string text) {
  return error_payload::FilterError{std::move(text)};
}
Error decompression_error(std::string text) {
  return error_payload::DecompressionError{std::move(text)};
}

// Bounded outputs: a crafted chunk must not make the reader allocate without limit.
constexpr std::uint64_t kMaxOutput = 4ull << 30;

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
// Each thread allocates one decompressor on first use and keeps it until the thread ends, since a
// libdeflate decompressor must not serve two threads at once. The thread_local keeps ownership, so
// callers must not free the pointer. It is null if the allocation failed.
libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
      libdeflate_alloc_decompressor());
  return d.get();
}
}  // namespace

namespace filters {

// One zlib stream. The decoded size is known for chunks (the nominal chunk bytes), so the output
// is sized once; a stream that ends early or is damaged is an error, never partial data.
Result<Bytes> deflate_decompress(std::span<const std::uint8_t> input, std::uint64_t expected_size) {
  auto* d = thread_decompressor();
  if (d == nullptr) return fail(decompression_error("DEFLATE decompression failed: out of memory"));
  // Without an expected size the first guess is four times the input, but at least 4096 bytes. A
  // 100-byte stream starts at 4096 and, while that is too small, retries with 12288 and then
  // 28672.
  std::uint64_t capacity =
      expected_size != 0 ? expected_size : std::max<std::uint64_t>(input.size() * 4, 4096);
  while (true) {
    // Tested before each allocation, so it caps the memory and also ends the retry loop.
    if (capacity > kMaxOutput)
      return fail(decompression_error("DEFLATE decompression failed: out of memory"));
    Bytes out(static_cast<std::size_t>(capacity));
    std::size_t in_used = 0, produced = 0;
    // Passing &produced makes libdeflate accept output shorter than the buffer; without it a
    // stream that does not fill the guessed capacity would count as an error.
    const auto r = libdeflate_zlib_decompress_ex(d, input.data(), input.size(), out.data(), out.size(),
                                                 &in_used, &produced);
    if (r == LIBDEFLATE_SUCCESS) {
      out.resize(produced);
      return out;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) {
      return fail(decompression_error("DEFLATE decompression failed: corrupt deflate stream"));
    }
    capacity = capacity * 2 + 4096;
  }
}

// Shuffled input holds the first byte of each element, then the second byte of each, and so on.
// Plane j starts at j * e and its byte k belongs at out[k * s + j]: with s = 2, the planes a0 b0 |
// a1 b1 become a0 a1 b0 b1.
Bytes unshuffle(std::span<const std::uint8_t> input, std::size_t s) {
  const std::size_t n = input.size();
  if (n == 0) return {};
  // With one-byte elements or less than one whole element there is nothing to regroup. The test
  // also keeps s = 0 out of the division below.
  if (s <= 1 || n < s) return Bytes(input.begin(), input.end());
  Bytes out(n);
  const std::size_t e = n / s;
  for (std::size_t j = 0; j < s; ++j) {
    const std::uint8_t* src = input.data() + j * e;
    std::uint8_t* dst = out.data() + j;
    for (std::size_t k = 0; k < e; ++k) dst[k * s] = src[k];
  }
  // Bytes after the last whole element keep their place: n = 10 and s = 4 give e = 2, so 8 bytes
  // are regrouped and the last 2 copied.
  std::memcpy(out.data() + e * s, input.data() + e * s, n - e * s);
  return out;
}

// sum1 adds up big-endian 16-bit words and sum2 adds up the successive values of sum1, which makes
// the result depend on word order. The bytes 01 02 give 0x01020102, 01 02 03 give 0x05040402, and
// empty data gives 0.
std::uint32_t fletcher32(std::span<const std::uint8_t> data) {
  std::uint32_t sum1 = 0, sum2 = 0;
  std::size_t words = data.size() / 2, i = 0;
  while (words > 0) {
    // The sums are folded to about 16 bits only between blocks, so a block must be short enough
    // for sum2 to fit in 32 bits. Starting from zero, 360 words of 0xFFFF bring sum2 to 65535 *
    // 64980 = 4258464300, just under 2^32, with room for what earlier blocks carry in. A longer
    // block could wrap and change the checksum.
    const std::size_t block = std::min<std::size_t>(words, 360);
    words -= block;
    for (std::size_t k = 0; k < block; ++k, i += 2) {
      sum1 += (static_cast<std::uint32_t>(data[i]) << 8) | data[i + 1];
      sum2 += sum1;
    }
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  }
  // The HDF5 library adds a final odd byte as the high byte of one more word.
  if (data.size() % 2 == 1) {
    sum1 += static_cast<std::uint32_t>(data.back()) << 8;
    sum2 += sum1;
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  }
  // One fold can leave a carry: 0x1FFFF becomes 0x10000 and only then 1. Without this second fold
  // sum1 could spill into the half that holds sum2.
  sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
  sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  return (sum2 << 16) | sum1;
}

Result<Bytes> fletcher32_verify_and_strip(std::span<const std::uint8_t> input) {
  if (input.size() < 4) return fail(filter_error("data too short for Fletcher-32 checksum"));
  const auto data = input.first(input.size() - 4);
  const auto* s = input.data() + data.size();
  const std::uint32_t stored = s[0] | (s[1] << 8) | (s[2] << 16) | (static_cast<std::uint32_t>(s[3]) << 24);
  const std::uint32_t actual = fletcher32(data);
  if (stored != actual) return fail(error_payload::ChecksumMismatch{stored, actual});
  return Bytes(data.begin(), data.end());
}

// ---- N-bit ----

namespace {

// pos is the byte being read and left the number of its low bits still unread, kept between 1 and
// 8. Bits are taken from high to low and nothing realigns between calls, so a decoder must ask for
// the same widths in the same order as they were packed.
struct BitReader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  int left = 8;
  // k must not exceed 8, as the result is one byte. With input 0xB5 0xC0, reading 3 bits gives 5;
  // reading 8 more joins the remaining 10101 with the top bits 110 of the next byte and gives
  // 0xAE.
  Result<std::uint8_t> read_bits(int k) {
    std::uint32_t v = 0;
    while (k > 0) {
      if (pos >= in.size()) return fail(filter_error("nbit packed stream ended early"));
      const int take = std::min(k, left);
      const std::uint32_t bits = (in[pos] >> (left - take)) & ((1u << take) - 1);
      v = (v << take) | bits;
      k -= take;
      left -= take;
      if (left == 0) {
        ++pos;
        left = 8;
      }
    }
    return static_cast<std::uint8_t>(v);
  }
};

// size is in bytes, precision and offset are in bits, and the last two matter only for Atomic. An
// Array's size covers the whole array, so its element count is size divided by the base's size.
struct TypeDesc {
  enum Kind { Atomic, Array, Compound, NoOp } kind;
  std::uint64_t size = 0, order = 0, precision = 0, offset = 0;
  std::vector<std::pair<std::uint64_t, TypeDesc>> members;  // array: one member (the base)
};

// Reads a descriptor as a class code, its fields, then any nested descriptors. All recursion
// levels share pos, so each parse must leave it just past what it consumed.
struct DescParser {
  std::span<const std::uint32_t> cd;
  std::size_t pos;
  Result<std::uint64_t> next(const char* label) {
    if (pos >= cd.size()) return fail(filter_error(fmt::format("{} is missing", label)));
    return cd[pos++];
  }
  Result<TypeDesc> parse(int depth) {
    if (depth > 16) return fail(filter_error("nbit type descriptor nests too deep"));
    if (pos >= cd.size()) return fail(filter_error("nbit client data ended while parsing a type descriptor"));
    const std::uint32_t cls = cd[pos++];
    TypeDesc t{};
    switch (cls) {
      case 1: {
        t.kind = TypeDesc::Atomic;
        HK_SET(t.size, next("nbit atomic size"));
        HK_SET(t.order, next("nbit atomic byte order"));
        HK_SET(t.precision, next("nbit atomic precision"));
        HK_SET(t.offset, next("nbit atomic offset"));
        // decode_into derives byte indexes from these fields without checking them again, so they
        // must describe bits inside the element. The fields come from 32-bit parameters, so the
        // 64-bit sums cannot wrap.
        if (t.size == 0) return fail(filter_error("nbit atomic size must be non-zero"));
        if (t.precision == 0 || t.precision > 8 * t.size)
          return fail(filter_error("nbit atomic precision is invalid"));
        if (t.precision + t.offset > 8 * t.size) {
          return fail(filter_error("nbit atomic precision and offset exceed the type width"));
        }
        return t;
      }
      case 2: {
        t.kind = TypeDesc::Array;
        HK_SET(t.size, next("nbit array size"));
        HK_TRY(auto base, parse(depth + 1));
        if (base.size == 0 || t.size % base.size != 0) {
          return fail(filter_error("nbit array size is inconsistent with its base type"));
        }
        t.members.emplace_back(0, std::move(base));
        return t;
      }
      case 3: {
        t.kind = TypeDesc::Compound;
        HK_SET(t.size, next("nbit compound size"));
        HK_TRY(const std::uint64_t count, next("nbit compound member count"));
        // count needs no limit of its own: each round consumes parameters, so an excessive count
        // fails once cd runs out.
        for (std::uint64_t i = 0; i < count; ++i) {
          HK_TRY(const std::uint64_t offset, next("nbit compound member offset"));
          HK_TRY(auto member, parse(depth + 1));
          if (offset + member.size > t.size)
            return fail(filter_error("nbit compound member extends past the record size"));
          t.members.emplace_back(offset, std::move(member));
        }
        return t;
      }
      case 4:
        t.kind = TypeDesc::NoOp;
        HK_SET(t.size, next("nbit no-op size"));
        return t;
      default:
        return fail(filter_error("nbit encountered an unknown descriptor class"));
    }
  }
};

// Unpacks one value into out, which must hold t.size zeroed bytes: padding bits and gaps between
// compound members are not written here and keep that zero.
Result<void> decode_into(const TypeDesc& t, std::uint8_t* out, BitReader& br) {
  switch (t.kind) {
    case TypeDesc::Atomic: {
      const std::uint64_t S = t.size, P = t.precision, O = t.offset;
      if (t.order > 1) return fail(filter_error("nbit encountered an unknown byte order"));
      std::int64_t first, last, step;
      // Packed bits start with the most significant, so the walk runs from the byte with the top
      // bits to the one with the lowest: down for little-endian, up for big-endian. With S = 4, P
      // = 12, O = 4, order 0 gives first 1 and last 0, order 1 gives first 2 and last 3; the
      // packed bits 0xABC become 0xAB in first and 0xC0 in last.
      if (t.order == 0) {
        first = static_cast<std::int64_t>((P + O + 7) / 8 - 1);
        last = static_cast<std::int64_t>(O / 8);
        step = -1;
      } else {
        first = static_cast<std::int64_t>((8 * S - P - O) / 8);
        last = static_cast<std::int64_t>((8 * S - O) / 8) - (O % 8 == 0 ? 1 : 0);
        step = 1;
      }
      if (first == last) {
        HK_TRY(const auto v, br.read_bits(static_cast<int>(P)));
        out[first] = static_cast<std::uint8_t>(v << (O % 8));
        return {};
      }
      for (std::int64_t b = first;; b += step) {
        if (b == first) {
          // The top byte holds only the bits left over from whole bytes: P = 10, O = 0 reads 2
          // bits, then 8. A remainder of 0 means a full byte, not an empty one.
          const int k = (P + O) % 8 == 0 ? 8 : static_cast<int>((P + O) % 8);
          HK_SET(out[b], br.read_bits(k));
        } else if (b == last) {
          HK_TRY(const auto v, br.read_bits(static_cast<int>(8 - O % 8)));
          out[b] = static_cast<std::uint8_t>(v << (O % 8));
          break;
        } else {
          HK_SET(out[b], br.read_bits(8));
        }
      }
      return {};
    }
    case TypeDesc::NoOp:
      // These bytes are stored at full width but may begin in the middle of a packed byte, after
      // an atomic member, so they cannot be copied directly.
      for (std::uint64_t i = 0; i < t.size; ++i) HK_SET(out[i], br.read_bits(8));
      return {};
    case TypeDesc::Array: {
      const auto& base = t.members[0].second;
      for (std::uint64_t i = 0; i < t.size / base.size; ++i)
        HK_CHECK(decode_into(base, out + i * base.size, br));
      return {};
    }
    case TypeDesc::Compound:
      for (const auto& [offset, member] : t.members) HK_CHECK(decode_into(member, out + offset, br));
      return {};
  }
  return {};
}

}  // namespace

// cd[0] repeats the parameter count, a non-zero cd[1] marks data stored unpacked, cd[2] is the
// element count, and the descriptor starts at cd[3]. For example {8, 0, 100, 1, 4, 0, 12, 4}
// describes 100 four-byte values of 12 bits each at bit offset 4, so 150 packed bytes become 400.
Result<Bytes> nbit_decompress(std::span<const std::uint8_t> input, std::span<const std::uint32_t> cd) {
  if (cd.size() < 3) return fail(filter_error("nbit filter is missing required client data"));
  if (cd[0] != cd.size())
    return fail(filter_error("nbit client data length does not match the encoded parameter count"));
  if (cd[1] != 0) return Bytes(input.begin(), input.end());
  DescParser parser{cd, 3};
  HK_TRY(const TypeDesc desc, parser.parse(0));
  if (parser.pos != cd.size()) return fail(filter_error("nbit client data contained trailing parameters"));
  const std::uint64_t count = cd[2];
  if (desc.size != 0 && count > kMaxOutput / desc.size)
    return fail(filter_error("nbit output size is too large"));
  Bytes out(static_cast<std::size_t>(count * desc.size), 0);
  BitReader br{input};
  for (std::uint64_t i = 0; i < count; ++i) HK_CHECK(decode_into(desc, out.data() + i * desc.size, br));
  return out;
}

// ---- scale-offset ----

Result<Bytes> scaleoffset_decompress(std::span<const std::uint8_t> input, std::span<const std::uint32_t> cd) {
  // Values are stored as minbits-wide differences from a minimum, after a 21-byte header. Decoding
  // unpacks them low byte first, swaps the marker for the fill value, adds the minimum, and sets
  // the byte order last. Of the 20 parameters, the final 12 hold up to 48 fill bytes.
  if (cd.size() != 20)
    return fail(filter_error("scaleoffset client data length does not match the required parameter count"));
  const std::uint32_t scale_type = cd[0];
  const auto scale_factor = static_cast<std::int32_t>(cd[1]);
  const std::uint64_t count = cd[2];
  const std::uint32_t cls = cd[3];
  const std::uint64_t size = cd[4];
  const std::uint32_t sign = cd[5], order = cd[6], fill_defined = cd[7];
  if (cls != 1) {
    // A scale factor equal to the element's bit width, such as 16 for two-byte values, means the
    // data was stored unchanged and has no header, so this must be decided before the header is
    // read.
    if (scale_type != 0 && static_cast<std::int64_t>(scale_factor) == static_cast<std::int64_t>(8 * size)) {
      return Bytes(input.begin(), input.end());
    }
    if (cls != 0) return fail(filter_error("scaleoffset datatype class is not supported"));
    if (scale_type != 2) return fail(filter_error("scaleoffset integer filter has an invalid scale type"));
  } else {
    if (scale_type == 1) return fail(error_payload::UnsupportedFilter{"scaleoffset float E-scale"});
    if (scale_type != 0) {
      if (static_cast<std::int64_t>(scale_factor) == static_cast<std::int64_t>(8 * size)) {
        return Bytes(input.begin(), input.end());
      }
      return fail(filter_error("scaleoffset float filter has an invalid scale type"));
    }
  }
  if (input.size() < 21) return fail(filter_error("scaleoffset payload is shorter than the filter header"));
  const std::uint32_t minbits =
      input[0] | (input[1] << 8) | (input[2] << 16) | (static_cast<std::uint32_t>(input[3]) << 24);
  if (minbits > 8 * size)
    return fail(filter_error("scaleoffset header encodes more bits than the datatype can hold"));
  // Byte 4 gives the length of the minimum, which follows from byte 5, lowest byte first. Only 8
  // bytes of it are used, and the packed data starts at 21 whatever the length.
  const std::size_t min_len = std::min<std::size_t>(input[4], 8);
  std::uint64_t minval = 0;
  for (std::size_t i = 0; i < min_len; ++i) minval |= std::uint64_t{input[5 + i]} << (8 * i);
  if (size != 0 && count > kMaxOutput / size)
    return fail(filter_error("scaleoffset output size is too large"));
  const std::uint64_t out_len = count * size;
  Bytes out(static_cast<std::size_t>(out_len), 0);
  const bool full = minbits == 8 * size;
  if (full) {
    if (input.size() < 21 + out_len)
      return fail(filter_error("scaleoffset payload is shorter than the expected output"));
    std::memcpy(out.data(), input.data() + 21, out.size());
  } else if (minbits > 0) {
    BitReader br{input, 21, 8};
    const std::uint64_t d = 8 * size - minbits;
    for (std::uint64_t k = 0; k < count; ++k) {
      std::uint8_t* el = out.data() + k * size;
      // Leading bytes that hold no packed bits are skipped and stay zero. For size 4 and minbits
      // 10, d is 22, so top is byte 1, which takes 2 bits, and byte 0 takes 8.
      const std::int64_t top = static_cast<std::int64_t>(size - 1 - d / 8);
      for (std::int64_t b = top; b >= 0; --b) {
        const int bits = b == top ? static_cast<int>(8 - d % 8) : 8;
        auto v = br.read_bits(bits);
        if (!v) return fail(filter_error("scaleoffset packed stream ended early"));
        el[b] = *v;
      }
    }
  }
  if (!full) {
    std::vector<std::uint8_t> fill;
    if (fill_defined) {
      if (size > 12 * 4) return fail(filter_error("scaleoffset fill value is truncated"));
      for (std::uint64_t i = 0; i < size; ++i)
        fill.push_back(static_cast<std::uint8_t>(cd[8 + i / 4] >> (8 * (i % 4))));
    }
    // A packed value with all bits set stands for the fill value, 1023 for 10 bits. Shifting by 64
    // would be undefined, hence the separate case. With minbits 0 the marker and each packed value
    // are 0, so the whole output becomes the fill value if one is defined, and the minimum
    // otherwise.
    const std::uint64_t marker = minbits == 0 ? 0 : (minbits >= 64 ? UINT64_MAX : (1ull << minbits) - 1);
    auto packed_at = [&](std::uint64_t k) {
      std::uint64_t v = 0;
      for (std::uint64_t i = 0; i < size && i < 8; ++i) v |= std::uint64_t{out[k * size + i]} << (8 * i);
      return v;
    };
    if (cls == 0) {
      if (sign > 1) return fail(filter_error("scaleoffset integer sign code is not supported"));
      if (size != 1 && size != 2 && size != 4 && size != 8) {
        return fail(filter_error("scaleoffset integer decode only supports 1-, 2-, 4-, and 8-byte values"));
      }
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t p = packed_at(k);
        if (fill_defined && p == marker) {
          std::memcpy(out.data() + k * size, fill.data(), size);
          continue;
        }
        // Unsigned wrap-around serves signed values too: a minimum of -5 stored in 8 bytes plus a
        // packed 7 wraps to 2, and only the low size bytes are kept.
        const std::uint64_t v = p + minval;
        for (std::uint64_t i = 0; i < size; ++i) out[k * size + i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
    } else {
      if (size != 4 && size != 8) {
        return fail(filter_error("scaleoffset floating-point decode only supports 4-byte and 8-byte values"));
      }
      // minval holds the bit pattern of a floating-point minimum, not an integer. With a scale
      // factor of 2, a packed 314 and a minimum of 1.5 give 3.14 + 1.5 = 4.64.
      const double divisor = std::pow(10.0, scale_factor);
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t p = packed_at(k);
        std::uint8_t* el = out.data() + k * size;
        if (fill_defined && p == marker) {
          std::memcpy(el, fill.data(), size);
          continue;
        }
        if (size == 4) {
          const float minimum = std::bit_cast<float>(static_cast<std::uint32_t>(minval));
          const float v = static_cast<float>(static_cast<double>(p) / divisor) + minimum;
          std::memcpy(el, &v, 4);
        } else {
          const double v = static_cast<double>(p) / divisor + std::bit_cast<double>(minval);
          std::memcpy(el, &v, 8);
        }
      }
    }
  }
  if (order != 0 && size >= 2) {
    for (std::uint64_t k = 0; k < count; ++k)
      std::reverse(out.begin() + k * size, out.begin() + (k + 1) * size);
  }
  return out;
}

// ---- LZ4 (the HDF5 plugin's framing around LZ4 blocks) ----

Result<Bytes> lz4_decompress(std::span<const std::uint8_t> in) {
  auto be32 = [&](std::size_t p) {
    return (static_cast<std::uint32_t>(in[p]) << 24) | (in[p + 1] << 16) | (in[p + 2] << 8) | in[p + 3];
  };
  // The framing is big-endian: 8 bytes of total decoded size, 4 bytes of block size, then each
  // block behind its own 4-byte stored length. be32 does no range check, so each call needs a
  // length test first.
  if (in.size() < 8) return fail(decompression_error("LZ4: input too short for header"));
  const std::uint64_t total = (std::uint64_t{be32(0)} << 32) | be32(4);
  if (total > kMaxOutput) return fail(decompression_error("LZ4: declared size is too large"));
  Bytes out;
  if (in.size() == 8) return out;
  // LZ4 expands data at most about 255 times, so a 100-byte input that declares a gigabyte
  // reserves only 25500 bytes.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, in.size() * 255ull)));
  if (in.size() < 12) return fail(decompression_error("LZ4: truncated block header"));
  const std::uint64_t block = be32(8);
  std::size_t pos = 12;
  while (out.size() < total && pos < in.size()) {
    if (in.size() - pos < 4) return fail(decompression_error("LZ4: truncated block header"));
    const std::uint32_t stored = be32(pos);
    pos += 4;
    if (in.size() - pos < stored) return fail(decompression_error("LZ4: truncated block data"));
    // The last block may be shorter: a total of 10 with blocks of 4 gives 4, 4 and 2. A stored
    // length equal to the decoded length marks a block kept uncompressed.
    const std::uint64_t want = std::min<std::uint64_t>(block == 0 ? total : block, total - out.size());
    if (stored == want) {
      out.insert(out.end(), in.begin() + pos, in.begin() + pos + stored);
    } else {
      const std::size_t at = out.size();
      out.resize(at + want);
      const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data() + pos),
                                          reinterpret_cast<char*>(out.data() + at), static_cast<int>(stored),
                                          static_cast<int>(want));
      if (got < 0 || static_cast<std::uint64_t>(got) != want) {
        return fail(decompression_error("LZ4: corrupt or truncated block"));
      }
    }
    pos += stored;
  }
  if (out.size() != total) return fail(decompression_error("LZ4: data ends before the declared size"));
  return out;
}

}  // namespace filters

FilterRegistry FilterRegistry::builtin() {
  FilterRegistry r;
  r.register_filter(1, [](const FilterDescription&, std::span<const std::uint8_t> in, std::size_t) {
    return filters::deflate_decompress(in);
  });
  r.register_filter(
      2, [](const FilterDescription&, std::span<const std::uint8_t> in, std::size_t size) -> Result<Bytes> {
        return filters::unshuffle(in, size);
      });
  r.register_filter(3, [](const FilterDescription&, std::span<const std::uint8_t> in, std::size_t) {
    return filters::fletcher32_verify_and_strip(in);
  });
  r.register_filter(5, [](const FilterDescription& f, std::span<const std::uint8_t> in, std::size_t) {
    return filters::nbit_decompress(in, f.client_data);
  });
  r.register_filter(6, [](const FilterDescription& f, std::span<const std::uint8_t> in, std::size_t) {
    return filters::scaleoffset_decompress(in, f.client_data);
  });
  r.register_filter(32004, [](const FilterDescription&, std::span<const std::uint8_t> in, std::size_t) {
    return filters::lz4_decompress(in);
  });
  // Must come after the registrations, because register_filter clears this flag for id 1.
  r.builtin_deflate_ = true;
  return r;
}

Result<Bytes> FilterRegistry::apply(const FilterDescription& filter, std::span<const std::uint8_t> input,
                                    std::size_t element_size) const {
  const auto it = filters_.find(filter.id);
  if (it == filters_.end())
    return fail(error_payload::UnsupportedFilter{fmt::format("filter id {}", filter.id)});
  return it->second(filter, input, element_size);
}

Result<Bytes> apply_pipeline(std::span<const std::uint8_t> input,
                             const std::vector<FilterDescription>& filters, std::uint32_t filter_mask,
                             std::size_t element_size, const FilterRegistry& registry,
                             std::uint64_t expected_size) {
  Bytes current(input.begin(), input.end());
  // Counting down with the test before the decrement lets the unsigned index reach 0 without
  // wrapping. Mask bits refer to positions in this list, not to filter ids.
  for (std::size_t i = filters.size(); i-- > 0;) {
    if (filter_mask & (1u << (i % 32))) continue;
    // The deflate filter is given the decoded size when nothing after it changes the size, so its
    // output is allocated once.
    if (filters[i].id == 1 && expected_size != 0) {
      // Filters earlier in the list run later here. With shuffle before deflate the expected size
      // is exactly what deflate yields; with Fletcher-32 before it, 4 more bytes are to be
      // stripped, so the registry's unsized call is used instead.
      bool size_kept = true;
      for (std::size_t j = 0; j < i; ++j) {
        if (!(filter_mask & (1u << (j % 32))) && filters[j].id != 2) size_kept = false;
      }
      if (size_kept && registry.builtin_deflate()) {
        HK_SET(current, filters::deflate_decompress(current, expected_size));
        continue;
      }
    }
    HK_SET(current, registry.apply(filters[i], current, element_size));
  }
  return current;
}

}  // namespace hierkit
