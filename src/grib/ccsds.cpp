#include "grib/ccsds.hpp"

#include <algorithm>
#include <cassert>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "grib/unpack_detail.hpp"

namespace fieldcodec::grib2::unpack {
namespace {

using parser::be64;

// Zero octets kept after the copied stream, so that reads need no bounds test of their own. A
// block reads at most an identifier, a reference sample and J fields of up to 32 bits past the
// data (plus the 8 octets of one load) before the overrun test at its end; the codeword readers
// test the position at every window of zeros, and a 1 bit is never found in the padding.
constexpr std::size_t kTailPad = 255 * 4 + 64;

// Second-extension codes: for beta 0..12 the beta + 1 codes from ms = beta(beta+1)/2 on.
struct SeEntry {
  std::uint8_t beta;
  std::uint8_t ms;
};
constexpr std::array<SeEntry, 91> make_se_table() {
  std::array<SeEntry, 91> t{};
  unsigned m = 0;
  for (unsigned beta = 0; beta <= 12; ++beta) {
    const unsigned ms = beta * (beta + 1) / 2;
    for (unsigned i = 0; i <= beta; ++i)
      t[m++] = {static_cast<std::uint8_t>(beta), static_cast<std::uint8_t>(ms)};
  }
  return t;
}
constexpr auto kSeTable = make_se_table();

GribError aec_error(const std::string& text) {
  return GribError::Unpack{fmt::format("AEC decode error: {}", text)};
}

// Octets with the bits of each octet reversed, so that the stream's first bit is bit 0.
inline std::uint64_t reverse_bits_in_octets(std::uint64_t x) noexcept {
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
  x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
  x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
  return x;
}

inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// MSB-first reader over a zero-padded copy of the stream, keeping only the absolute bit position:
// every read is one unaligned 8-octet load at that position, so consecutive reads do not wait on
// each other. Reads may run past the data into the padding; callers test `overrun` after each
// block, and the codeword readers test it whenever they meet a window of zeros.
class BitReader {
 public:
  BitReader(const std::uint8_t* base, std::size_t len)
      : base_(base), total_(static_cast<std::uint64_t>(len) * 8) {}

  // The next 57 or more bits at the top of a word (zeros below them).
  std::uint64_t window() const noexcept { return be64(base_ + (pos_ >> 3)) << (pos_ & 7); }

  // 1 <= k <= 32
  std::uint32_t get(unsigned k) noexcept {
    const auto v = static_cast<std::uint32_t>(window() >> (64 - k));
    pos_ += k;
    return v;
  }

  // `count` fields of k bits (1 <= k <= 32) into dst[i] += field.
  void add_fields(std::uint32_t* dst, unsigned count, unsigned k) noexcept {
    std::uint64_t p = pos_;
    const unsigned shift = 64 - k;
    for (unsigned i = 0; i < count; ++i, p += k)
      dst[i] += static_cast<std::uint32_t>((be64(base_ + (p >> 3)) << (p & 7)) >> shift);
    pos_ = p;
  }

  // `count` fields of n bits into dst.
  void fields(std::uint32_t* dst, unsigned count, unsigned n) noexcept {
    std::uint64_t p = pos_;
    const unsigned shift = 64 - n;
    for (unsigned i = 0; i < count; ++i, p += n)
      dst[i] = static_cast<std::uint32_t>((be64(base_ + (p >> 3)) << (p & 7)) >> shift);
    pos_ = p;
  }

  void skip(std::uint64_t bits) noexcept { pos_ += bits; }

  // One fundamental-sequence codeword: the zeros before the next 1 bit, which is consumed too.
  // False when the data ends before a 1 bit.
  bool fs(std::uint32_t& out) noexcept {
    std::uint64_t count = 0;
    for (;;) {
      const std::uint64_t w = window();
      if (w != 0) {
        const auto lz = static_cast<unsigned>(std::countl_zero(w));
        pos_ += lz + 1;
        out = static_cast<std::uint32_t>(count + lz);
        return true;
      }
      const unsigned valid = 64 - static_cast<unsigned>(pos_ & 7);
      count += valid;
      pos_ += valid;
      if (pos_ > total_) return false;
    }
  }

  // dst[s] = codeword << k for s in [first, end): the set bits of a bit-reversed window are
  // visited lowest first, so the codewords of a window cost one tzcnt and one blsr each.
  bool fs_block(std::uint32_t* dst, unsigned first, unsigned end, unsigned k) noexcept {
    unsigned s = first;
    std::uint64_t zeros = 0;
    std::uint64_t p = pos_;
    while (s < end) {
      const unsigned offset = static_cast<unsigned>(p & 7);
      std::uint64_t r = reverse_bits_in_octets(load_le64(base_ + (p >> 3))) >> offset;
      int prev = -1;
      while (r != 0 && s < end) {
        const int t = std::countr_zero(r);
        dst[s++] = static_cast<std::uint32_t>(zeros + static_cast<std::uint64_t>(t - prev - 1)) << k;
        zeros = 0;
        prev = t;
        r &= r - 1;
      }
      if (s < end) {
        const unsigned valid = 64 - offset;
        zeros += valid - 1 - static_cast<unsigned>(prev);
        p += valid;
        if (p > total_) {
          pos_ = p;
          return false;
        }
      } else {
        p += static_cast<unsigned>(prev + 1);
      }
    }
    pos_ = p;
    return true;
  }

  // Skips the rest of the current octet.
  void align() noexcept { pos_ = (pos_ + 7) & ~std::uint64_t{7}; }

  bool overrun() const noexcept { return pos_ > total_; }

 private:
  const std::uint8_t* base_;
  std::uint64_t total_;
  std::uint64_t pos_ = 0;
};

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> data, const CcsdsParameters& p, std::uint64_t count, bool counted)
      : n_(p.bits_per_sample),
        j_(p.block_size),
        rsi_(p.rsi),
        pp_((p.flags & kCcsdsPreprocess) != 0),
        signed_((p.flags & kCcsdsSigned) != 0),
        pad_((p.flags & kCcsdsPadRsi) != 0),
        count_(count),
        counted_(counted),
        interval_(static_cast<std::uint64_t>(p.rsi) * p.block_size),
        len_(data.size()),
        input_(data.size() + kTailPad, 0) {
    if (!data.empty()) std::memcpy(input_.data(), data.data(), data.size());
    id_len_ = id_length(n_, p.flags);
    xmax_ =
        signed_ ? (std::int64_t{1} << (n_ - 1)) - 1 : static_cast<std::int64_t>((std::uint64_t{1} << n_) - 1);
    // One interval at most, and never more than the samples wanted plus one block of slack.
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(interval_, count_ + j_ + 1)));
  }

  static unsigned id_length(unsigned n, unsigned flags) {
    if (n > 16) return 5;
    if (n > 8) return 4;
    if ((flags & kCcsdsRestricted) && n <= 4) return n <= 2 ? 1 : 2;
    return 3;
  }

  // Upper bound of the samples `bits` bits of stream can describe: every coded set of blocks
  // takes at least id_len + 1 bits and covers at most 64 blocks.
  static std::uint64_t capacity(std::uint64_t bits, unsigned n, unsigned flags, unsigned j) {
    return (bits / (id_length(n, flags) + 1) + 1) * 64 * j;
  }

  // Runs the decode; `sink(buffer, m, first)` receives each flushed run of raw interval samples,
  // `first` telling whether it opens an interval. Returns the number of samples delivered.
  template <class Sink>
  std::expected<std::uint64_t, GribError> run(Sink&& sink) {
    const std::uint32_t id_max = (1u << id_len_) - 1;
    // A local reader: its registers stay out of memory in the loops below.
    BitReader reader(input_.data(), len_);
    std::uint32_t* buf = buffer_.data();
    const std::size_t cap = buffer_.size();
    std::uint64_t done = 0;  // samples delivered
    std::uint64_t w = 0;     // samples decoded in the current interval
    bool ref = pp_;
    while (done + w < count_) {
      const std::uint64_t w0 = w;
      const unsigned need = static_cast<unsigned>(std::min<std::uint64_t>(j_, count_ - done - w));
      // The buffer holds a whole block past every position a block starts at.
      assert(w + j_ <= cap);
      std::uint32_t* blk = buf + w;
      const std::uint32_t id = reader.get(id_len_);
      if (id == 0) {
        const std::uint32_t sub = reader.get(1);
        if (sub) {
          // Second extension: pairs (a, b) coded as one codeword m.
          unsigned i = 0;
          if (ref) blk[i++] = reader.get(n_);
          while (i < need) {
            std::uint32_t m;
            if (!reader.fs(m)) return end_of_stream(done, w0, sink);
            if (m > 90)
              return std::unexpected(aec_error(fmt::format("AEC: SE table index out of bounds: {}", m)));
            const SeEntry e = kSeTable[m];
            const std::uint32_t d1 = m - e.ms;
            if ((i & 1u) == 0) blk[i++] = e.beta - d1;
            if (i < j_) blk[i++] = d1;
          }
          w += j_;
        } else {
          // A run of zero blocks.
          if (ref) blk[0] = reader.get(n_);
          const std::uint64_t used = w + (ref ? 1 : 0);
          std::uint32_t f;
          if (!reader.fs(f)) return end_of_stream(done, w0, sink);
          std::uint64_t z = std::uint64_t{f} + 1;
          if (z == 5) {
            const std::uint64_t b = used / j_;
            z = std::min<std::uint64_t>(rsi_ - b, 64 - b % 64);
          } else if (z > 5) {
            --z;
          }
          const std::uint64_t zeros = z * j_ - (ref ? 1 : 0);
          if (zeros > interval_ - used)
            return std::unexpected(aec_error(
                fmt::format("AEC: not enough RSI buffer space for {} zero samples (size={}, used={})", zeros,
                            interval_, used)));
          const std::uint64_t room = cap - std::min<std::uint64_t>(cap, used);
          std::fill_n(buf + used, static_cast<std::size_t>(std::min(zeros, room)), 0u);
          w = used + zeros;
        }
      } else if (id == id_max) {
        // Uncompressed; a due reference sample is simply the first of the block.
        reader.fields(blk, need, n_);
        w += j_;
      } else {
        // Split samples: fundamental-sequence codes of the high parts, then k low bits each.
        const unsigned k = id - 1;
        unsigned i = 0;
        if (ref) blk[i++] = reader.get(n_);
        if (!reader.fs_block(blk, i, j_, k)) return end_of_stream(done, w0, sink);
        if (k != 0 && need > i) reader.add_fields(blk + i, need - i, k);
        w += j_;
      }
      if (reader.overrun()) return end_of_stream(done, w0, sink);
      if (w == interval_) {
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(w, count_ - done));
        sink(static_cast<const std::uint32_t*>(buf), m, true);
        done += m;
        w = 0;
        ref = pp_;
        if (pad_) reader.align();
      } else {
        ref = false;
      }
    }
    return finish(done, w, sink);
  }

  // Inverse of the unit-delay predictor over one flushed run; dst[i] = conv(sample i).
  template <class T, class Conv>
  void reconstruct(const std::uint32_t* buf, std::size_t m, bool first, T* dst, const Conv conv) {
    std::size_t i = 0;
    const unsigned n = n_;
    if (!pp_) {
      if (signed_) {
        const std::int64_t sign = std::int64_t{1} << (n - 1);
        for (; i < m; ++i) dst[i] = conv((static_cast<std::int64_t>(buf[i]) ^ sign) - sign);
      } else {
        for (; i < m; ++i) dst[i] = conv(static_cast<std::int64_t>(buf[i]));
      }
      return;
    }
    std::int64_t last = last_;
    if (first && m > 0) {
      last = buf[0];
      if (signed_) {
        const std::int64_t sign = std::int64_t{1} << (n - 1);
        last = (last ^ sign) - sign;
      }
      dst[0] = conv(last);
      i = 1;
    }
    const std::int64_t xmax = xmax_;
    if (!signed_) {
      const std::int64_t med = xmax / 2 + 1;
      for (; i < m; ++i) {
        const std::int64_t d = buf[i];
        const std::int64_t half = (d >> 1) + (d & 1);
        const std::int64_t mask = (last & med) ? xmax : 0;
        // (d >> 1) for even d, -(d + 1) / 2 for odd d, without a branch on the parity.
        if (half <= (mask ^ last)) [[likely]]
          last += (d >> 1) ^ -(d & 1);
        else
          last = mask ^ d;
        dst[i] = conv(last);
      }
    } else {
      for (; i < m; ++i) {
        const std::int64_t d = buf[i];
        const std::int64_t half = (d >> 1) + (d & 1);
        const std::int64_t step = (d >> 1) ^ -(d & 1);
        if (last < 0)
          last = half <= xmax + last + 1 ? last + step : d - xmax - 1;
        else
          last = half <= xmax - last ? last + step : xmax - d;
        dst[i] = conv(last);
      }
    }
    last_ = last;
  }

 private:
  template <class Sink>
  std::expected<std::uint64_t, GribError> finish(std::uint64_t done, std::uint64_t w, Sink& sink) {
    const auto m =
        static_cast<std::size_t>(std::min({w, count_ - done, static_cast<std::uint64_t>(buffer_.size())}));
    if (m > 0) {
      sink(static_cast<const std::uint32_t*>(buffer_.data()), m, true);
      done += m;
    }
    return done;
  }

  // The data ended inside the block that started at interval position w0: an error when the
  // sample count was declared, otherwise the end of the decode at the last complete block.
  template <class Sink>
  std::expected<std::uint64_t, GribError> end_of_stream(std::uint64_t done, std::uint64_t w0, Sink& sink) {
    if (counted_)
      return std::unexpected<GribError>(
          aec_error(fmt::format("AEC: stream ends after {} of {} samples", done + w0, count_)));
    return finish(done, w0, sink);
  }

  unsigned n_, j_, rsi_;
  bool pp_, signed_, pad_;
  std::uint64_t count_;
  bool counted_;
  std::uint64_t interval_;
  unsigned id_len_ = 3;
  std::int64_t xmax_ = 0;
  std::int64_t last_ = 0;
  std::size_t len_;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint32_t> buffer_;
};

struct Plan {
  std::uint64_t count = 0;
  bool counted = false;
};

// Checks the parameters and fixes the number of samples to decode.
std::expected<Plan, GribError> plan(std::span<const std::uint8_t> data, const CcsdsParameters& p) {
  const unsigned n = p.bits_per_sample;
  if (n > 32)
    return std::unexpected<GribError>(
        GribError::Unpack{fmt::format("AEC: bits_per_sample {} exceeds maximum of 32", n)});
  if (p.block_size == 0) return std::unexpected<GribError>(GribError::Unpack{"AEC: invalid block size 0"});
  if (p.rsi == 0)
    return std::unexpected<GribError>(GribError::Unpack{"AEC: invalid reference sample interval 0"});
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  const std::uint64_t capacity = Decoder::capacity(bits, n, p.flags, p.block_size);
  Plan plan;
  if (p.sample_count != 0) {
    plan.count = p.sample_count;
    plan.counted = true;
    if (plan.count > kMaxPoints)
      return std::unexpected<GribError>(GribError::Unpack{
          fmt::format("AEC: {} samples declared, above the limit of {}", plan.count, kMaxPoints)});
    if (plan.count > capacity)
      return std::unexpected<GribError>(
          GribError::Unpack{fmt::format("AEC: {} samples declared but {} octets of data can hold at most {}",
                                        plan.count, data.size(), capacity)});
  } else {
    const std::uint64_t interval = static_cast<std::uint64_t>(p.rsi) * p.block_size;
    std::uint64_t count = std::max(bits / n, interval);
    count = (count + interval - 1) / interval * interval;
    plan.count = std::min({count, capacity, kMaxPoints});
  }
  return plan;
}

template <class T, class Conv>
std::expected<std::vector<T>, GribError> decode_into(std::span<const std::uint8_t> data,
                                                     const CcsdsParameters& p, Conv conv,
                                                     std::uint64_t max_values = kMaxPoints) {
  std::vector<T> out;
  if (data.empty() || p.bits_per_sample == 0) return out;
  auto pl = plan(data, p);
  if (!pl) return std::unexpected(pl.error());
  if (pl->counted && pl->count > max_values)
    return std::unexpected<GribError>(GribError::Unpack{
        fmt::format("AEC: {} samples declared for a field of {} points", pl->count, max_values)});
  Decoder dec(data, p, pl->count, pl->counted);
  if (pl->counted) out = detail::sized_vector<T>(static_cast<std::size_t>(pl->count));
  std::size_t written = 0;
  auto sink = [&](const std::uint32_t* buf, std::size_t m, bool first) {
    if (out.size() < written + m) out.resize(written + m);
    dec.reconstruct(buf, m, first, out.data() + written, conv);
    written += m;
  };
  auto r = dec.run(sink);
  if (!r) return std::unexpected(r.error());
  out.resize(written);
  return out;
}

}  // namespace

std::expected<std::vector<std::int64_t>, GribError> decode_ccsds(std::span<const std::uint8_t> data,
                                                                 const CcsdsParameters& params) {
  return detail::guarded(
      [&] { return decode_into<std::int64_t>(data, params, [](std::int64_t v) { return v; }); });
}

std::expected<std::vector<double>, GribError> unpack_ccsds(std::span<const std::uint8_t> data,
                                                           const parser::DataRepresentation& drs,
                                                           std::uint64_t max_values) {
  CcsdsParameters p;
  p.bits_per_sample = drs.bits_per_value;
  p.flags = drs.ccsds_flags;
  p.block_size = drs.ccsds_block_size;
  p.rsi = drs.ccsds_rsi;
  p.sample_count = drs.num_packed_values;
  const detail::Scaling scale(drs);
  return detail::guarded([&] { return decode_into<double>(data, p, scale, max_values); });
}

}  // namespace fieldcodec::grib2::unpack
