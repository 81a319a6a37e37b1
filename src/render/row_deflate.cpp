#include "render/row_deflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "core/instruction_set.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane_render::png_detail {
namespace {

constexpr std::uint32_t kMinMatch = 4, kMaxMatch = 258, kWindow = 32768;
constexpr int kLitLenSymbols = 286, kDistSymbols = 30, kCodeLenSymbols = 19;
constexpr std::uint32_t kEndOfBlock = 256;
constexpr int kHashBits = 14;
constexpr int kNear = 7;  // distances tried at every position, besides the last place of the same bytes

// A symbol to write is kept as one 32-bit token: the literal byte, or 256 + the length of a match,
// above bit 18; the distance's symbol above bit 13 (kNoDistance for a literal) and its extra value
// below. A literal and a match are then written by the same steps, without a branch between them
// (which of the two comes next follows no pattern a predictor learns).
constexpr std::uint32_t kNoDistance = 30;
constexpr std::uint32_t literal_token(std::uint8_t byte) {
  return std::uint32_t(byte) << 18 | kNoDistance << 13;
}
constexpr std::uint32_t match_token(std::uint32_t length, std::uint32_t symbol, std::uint32_t extra) {
  return (256 + length) << 18 | symbol << 13 | extra;
}

struct LengthCode {
  std::uint16_t symbol = 0;
  std::uint8_t extra_bits = 0;
  std::uint16_t extra = 0;
};

// The length symbol, its extra bits and their value, for every match length.
const std::array<LengthCode, kMaxMatch + 1>& length_codes() {
  static const auto table = [] {
    constexpr std::uint16_t kBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                         31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    constexpr std::uint8_t kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    std::array<LengthCode, kMaxMatch + 1> t{};
    // 258 has a symbol of its own although 227 + 31 would reach it.
    for (int s = 28; s >= 0; --s) {
      const int end = s == 28 ? 259 : s == 27 ? 258 : kBase[s + 1];
      for (int len = kBase[s]; len < end; ++len)
        t[std::size_t(len)] = {std::uint16_t(257 + s), kExtra[s], std::uint16_t(len - kBase[s])};
    }
    return t;
  }();
  return table;
}

struct DistanceCode {
  std::uint32_t symbol, extra_bits, extra;
};
// Without a branch (which distances a map's matches take follows no pattern a predictor learns):
// the first four distances take the rule of the next two with two taken off the symbol.
inline DistanceCode distance_code(std::uint32_t distance) {
  const std::uint32_t x = distance - 1;
  const auto top = std::uint32_t(std::bit_width(x | 2u) - 1);  // 1..14
  return {2 * top + ((x >> (top - 1)) & 1u) - 2 * std::uint32_t(x < 2), top - 1, x & ((1u << (top - 1)) - 1)};
}

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// How many bytes at `a` equal those at `b`, at most `most`.
inline std::uint32_t common_length(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t most) {
  std::uint32_t n = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step first: the matches of a map's flat areas run to the longest length.
  for (; n + 16 <= most; n += 16) {
    const auto eq =
        unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n)),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n)))));
    if (eq != 0xFFFF) return n + std::uint32_t(std::countr_one(eq));
  }
#endif
  for (; n + 8 <= most; n += 8) {
    const std::uint64_t x = load64(a + n) ^ load64(b + n);
    if (x != 0) {
      const int zeros = std::endian::native == std::endian::little ? std::countr_zero(x) : std::countl_zero(x);
      return n + std::uint32_t(zeros / 8);
    }
  }
  while (n < most && a[n] == b[n]) ++n;
  return n;
}

// Bits written from the low end of a 64-bit buffer into memory sized beforehand (with 8 bytes of
// slack for the whole-word stores).
struct BitSink {
  std::uint8_t* p;
  std::uint64_t acc = 0;
  unsigned count = 0;
  void put(std::uint64_t bits, unsigned n) {
    acc |= bits << count;
    count += n;
  }
  // Keeps fewer than 8 bits in the buffer; puts of at most 56 bits in all may follow before the
  // next flush (so the buffer never holds 64 bits, and the shift below stays under 64).
  void flush() {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &acc, 8);
    } else {
      for (int k = 0; k < 8; ++k) p[k] = std::uint8_t(acc >> (8 * k));
    }
    p += count / 8;
    acc >>= count & ~7u;
    count &= 7;
  }
};

// Canonical codes for the lengths, bit-reversed since deflate sends a code's first bit first.
void canonical_codes(std::span<const std::uint8_t> lengths, std::span<std::uint16_t> codes) {
  std::uint16_t per_length[16] = {}, next[16] = {};
  for (const std::uint8_t l : lengths) ++per_length[l];
  per_length[0] = 0;
  std::uint16_t code = 0;
  for (int b = 1; b < 16; ++b) {
    code = std::uint16_t((code + per_length[b - 1]) << 1);
    next[b] = code;
  }
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const int l = lengths[s];
    if (l == 0) continue;
    const std::uint32_t c = next[l]++;
    std::uint32_t reversed = 0;
    for (int b = 0; b < l; ++b) reversed |= ((c >> b) & 1u) << (l - 1 - b);
    codes[s] = std::uint16_t(reversed);
  }
}

// The extra bits of each distance symbol (a table: a test of the symbol is a branch the emission
// loop mispredicts).
constexpr std::uint8_t kDistanceExtraBits[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6, 6,
                                                 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 0, 0};

}  // namespace

void limited_code_lengths(std::span<const std::uint32_t> freq, int limit, std::span<std::uint8_t> lengths) {
  std::fill(lengths.begin(), lengths.end(), std::uint8_t{0});
  struct Used {
    std::uint32_t freq;
    std::uint16_t symbol;
  };
  std::array<Used, kLitLenSymbols> used;
  int n = 0;
  for (std::size_t s = 0; s < freq.size(); ++s)
    if (freq[s] != 0) used[std::size_t(n++)] = {freq[s], std::uint16_t(s)};
  if (n == 0) return;
  if (n == 1) {
    lengths[used[0].symbol] = 1;
    return;
  }
  std::sort(used.begin(), used.begin() + n,
            [](const Used& a, const Used& b) { return a.freq != b.freq ? a.freq < b.freq : a.symbol < b.symbol; });
  // The depths of an optimal code, computed in place over the sorted weights (Moffat and Katajainen,
  // "In-place calculation of minimum-redundancy codes").
  std::array<std::uint32_t, kLitLenSymbols> a;
  for (int i = 0; i < n; ++i) a[std::size_t(i)] = used[std::size_t(i)].freq;
  {
    int root = 0, leaf = 2;
    a[0] += a[1];
    for (int next = 1; next < n - 1; ++next) {
      if (leaf >= n || a[std::size_t(root)] < a[std::size_t(leaf)]) {
        a[std::size_t(next)] = a[std::size_t(root)];
        a[std::size_t(root++)] = std::uint32_t(next);
      } else {
        a[std::size_t(next)] = a[std::size_t(leaf++)];
      }
      if (leaf >= n || (root < next && a[std::size_t(root)] < a[std::size_t(leaf)])) {
        a[std::size_t(next)] += a[std::size_t(root)];
        a[std::size_t(root++)] = std::uint32_t(next);
      } else {
        a[std::size_t(next)] += a[std::size_t(leaf++)];
      }
    }
    a[std::size_t(n - 2)] = 0;
    for (int next = n - 3; next >= 0; --next) a[std::size_t(next)] = a[a[std::size_t(next)]] + 1;
    int available = 1, taken = 0, depth = 0;
    root = n - 2;
    int next = n - 1;
    while (available > 0) {
      while (root >= 0 && int(a[std::size_t(root)]) == depth) {
        ++taken;
        --root;
      }
      while (available > taken) {
        a[std::size_t(next--)] = std::uint32_t(depth);
        --available;
      }
      available = 2 * taken;
      ++depth;
      taken = 0;
    }
  }
  // a[i] is now the depth of the i-th least frequent symbol. Codes deeper than the limit are lifted
  // to it and the Kraft sum brought back to one by deepening the deepest codes above the limit.
  int per_depth[64] = {};
  for (int i = 0; i < n; ++i) ++per_depth[std::min<std::uint32_t>(a[std::size_t(i)], 63)];
  for (int d = limit + 1; d < 64; ++d) per_depth[limit] += std::exchange(per_depth[d], 0);
  std::uint32_t kraft = 0;
  for (int d = limit; d > 0; --d) kraft += std::uint32_t(per_depth[d]) << (limit - d);
  while (kraft > (1u << limit)) {
    --per_depth[limit];
    for (int d = limit - 1; d > 0; --d) {
      if (per_depth[d] != 0) {
        --per_depth[d];
        per_depth[d + 1] += 2;
        break;
      }
    }
    --kraft;
  }
  int i = 0;
  for (int d = limit; d > 0; --d)
    for (int k = 0; k < per_depth[d]; ++k) lengths[used[std::size_t(i++)].symbol] = std::uint8_t(d);
}

namespace {

// The compressor itself, compiled twice: for the baseline processor and, below, for one with AVX2
// and BMI2, whose three-operand forms, flag-free variable shifts and bit scans shorten both the
// search and the bit writer (about 6 % of the deflate time of the render-maps maps).
[[gnu::always_inline]] inline void deflate_rows_body(std::span<const std::uint8_t> data,
                                                     std::size_t row_bytes, bool last,
                                                     std::vector<std::uint8_t>& out) {
  const std::uint8_t* const in = data.data();
  const std::size_t n = data.size();
  row_bytes = std::max<std::size_t>(row_bytes, 1);
  const auto& lengths_table = length_codes();

  // Where a repeat is likely: the byte and the pixel to the left, the pixel above and those one or
  // two to either side of it.
  std::uint32_t near[kNear];
  int near_count = 0;
  for (const long long d : {1LL, 4LL, (long long)row_bytes, (long long)row_bytes - 4, (long long)row_bytes + 4,
                            (long long)row_bytes - 8, (long long)row_bytes + 8}) {
    if (d < 1 || d > kWindow) continue;
    if (std::find(near, near + near_count, std::uint32_t(d)) == near + near_count) near[near_count++] = std::uint32_t(d);
  }
  const std::uint32_t near_reach = *std::max_element(near, near + near_count);

  thread_local std::vector<std::uint32_t> t_tokens;
  thread_local std::vector<std::uint32_t> t_seen;  // by hash of four bytes: the last position + 1
  if (t_tokens.size() < n + 1) t_tokens.resize(n + 1);
  t_seen.assign(std::size_t{1} << kHashBits, 0);
  std::uint32_t* const tokens = t_tokens.data();
  std::uint32_t* const seen = t_seen.data();
  std::size_t ntokens = 0;
  std::uint32_t lit_freq[kLitLenSymbols] = {}, dist_freq[kDistSymbols] = {};
  std::uint64_t extra_bits = 0;

  auto literal = [&](std::size_t q) {
    tokens[ntokens++] = literal_token(in[q]);
    ++lit_freq[in[q]];
  };
  auto match = [&](std::uint32_t len, std::uint32_t d) {
    const DistanceCode dc = distance_code(d);
    tokens[ntokens++] = match_token(len, dc.symbol, dc.extra);
    ++lit_freq[lengths_table[len].symbol];
    ++dist_freq[dc.symbol];
    extra_bits += lengths_table[len].extra_bits + dc.extra_bits;
  };
  // The last place the four bytes at q were seen (`last`, read from its `slot` before the near
  // distances are tried, so the table's answer is on its way meanwhile), taken when it gives a longer
  // match than `best` (whose end byte it must then repeat); q becomes the last place.
  auto probe_seen = [&](std::size_t q, std::uint32_t here, std::uint32_t most, std::uint32_t& best,
                        std::uint32_t& best_d, std::uint32_t& slot, std::uint32_t last) {
    if (best < most && last != 0) {
      const std::size_t at = last - 1;
      const std::size_t d = q - at;
      if (d <= kWindow && load32(in + at) == here && (best == 0 || in[q + best] == in[at + best])) {
        const std::uint32_t len = kMinMatch + common_length(in + q + kMinMatch, in + at + kMinMatch, most - kMinMatch);
        if (len > best) best = len, best_d = std::uint32_t(d);
      }
    }
    slot = std::uint32_t(q + 1);
  };

  // Matches are looked for where a row or a pixel starts; the bytes from the end of a match to the
  // next such place are literals. A repeat seldom starts inside a pixel, so this costs next to no
  // size and spares three lookups in four.
  std::size_t p = 0, row_start = 0;
  while (p + kMinMatch <= n) {
    while (p - row_start >= row_bytes) row_start += row_bytes;
    if (const std::size_t c = p - row_start; c != 0 && (c & 3) != 1) {
      const std::size_t next = row_start + std::min(((c + 3) & ~std::size_t{3}) + 1, row_bytes);
      for (const std::size_t end = std::min(next, n - kMinMatch + 1); p < end; ++p) literal(p);
      continue;
    }
    const std::uint32_t here = load32(in + p);
    std::uint32_t& slot = seen[(here * 0x9E3779B1u) >> (32 - kHashBits)];
    const std::uint32_t last = slot;
    const auto most = std::uint32_t(std::min<std::size_t>(kMaxMatch, n - p));
    std::uint32_t best = 0, best_d = 0;
    // Which of the near distances repeat the next four bytes, found without a branch per distance;
    // a later distance is measured only when it also repeats the byte that ends the best match so far.
    unsigned hits = 0;
    if (p >= near_reach && near_count == kNear) [[likely]] {
#if defined(__SSE2__)
      // The pixel above, the two left of it and the one right of it (distances row + 8, row + 4,
      // row and row - 4) compared in one go; their bits go where those distances stand in `near`
      // (6, 4, 2 and 3).
      const auto above = unsigned(_mm_movemask_ps(_mm_castsi128_ps(
          _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + p - row_bytes - 8)),
                          _mm_set1_epi32(static_cast<int>(here))))));
      hits = (above & 1u) << 6 | (above & 2u) << 3 | (above & 12u) | unsigned(load32(in + p - 1) == here) |
             unsigned(load32(in + p - 4) == here) << 1 |
             unsigned(load32(in + p - row_bytes + 8) == here) << 5;
#else
#pragma GCC unroll 8
      for (int k = 0; k < kNear; ++k) hits |= unsigned(load32(in + p - near[k]) == here) << k;
#endif
    } else {
      for (int k = 0; k < near_count; ++k)
        if (near[k] <= p) hits |= unsigned(load32(in + p - near[k]) == here) << k;
    }
    for (; hits != 0; hits &= hits - 1) {
      const std::uint32_t d = near[std::countr_zero(hits)];
      if (best != 0 && in[p + best] != in[p + best - d]) continue;
      const std::uint32_t len = kMinMatch + common_length(in + p + kMinMatch, in + p - d + kMinMatch, most - kMinMatch);
      if (len > best) best = len, best_d = d;
      if (best == most) break;  // no distance gives more
    }
    probe_seen(p, here, most, best, best_d, slot, last);
    if (best >= kMinMatch) {
      match(best, best_d);
      p += best;
    } else if (p != row_start && p - row_start + 4 <= row_bytes && p + 4 + kMinMatch <= n + 1) {
      // A pixel without a match: its four bytes are literals, the three after the first as the
      // stretch to the next pixel would give them.
      for (const std::size_t end = p + 4; p < end; ++p) literal(p);
    } else {
      literal(p);
      ++p;
    }
  }
  for (; p < n; ++p) literal(p);
  ++lit_freq[kEndOfBlock];
  // Two codes at least in each alphabet: a one-code alphabet is an incomplete code, which not every
  // inflater accepts.
  for (std::uint32_t* freq : {lit_freq, dist_freq}) {
    const int size = freq == lit_freq ? kLitLenSymbols : kDistSymbols;
    int used = 0;
    for (int s = 0; s < size; ++s) used += freq[s] != 0 ? 1 : 0;
    for (int s = 0; used < 2; ++s) {
      if (freq[s] == 0) freq[s] = 1, ++used;
    }
  }

  std::uint8_t lit_len[kLitLenSymbols], dist_len[kDistSymbols];
  std::uint16_t lit_code[kLitLenSymbols] = {}, dist_code[kDistSymbols] = {};
  limited_code_lengths(lit_freq, 15, lit_len);
  limited_code_lengths(dist_freq, 15, dist_len);
  canonical_codes(lit_len, lit_code);
  canonical_codes(dist_len, dist_code);
  int hlit = kLitLenSymbols, hdist = kDistSymbols;
  while (hlit > 257 && lit_len[hlit - 1] == 0) --hlit;
  while (hdist > 1 && dist_len[hdist - 1] == 0) --hdist;

  // The code lengths, run-length coded: 16 repeats the previous length 3-6 times, 17 and 18 give
  // runs of 3-10 and 11-138 zeros. Each entry: the symbol, its extra value above bit 8.
  std::uint8_t all[kLitLenSymbols + kDistSymbols];
  std::copy(lit_len, lit_len + hlit, all);
  std::copy(dist_len, dist_len + hdist, all + hlit);
  const int nall = hlit + hdist;
  std::uint16_t runs[kLitLenSymbols + kDistSymbols];
  int nruns = 0;
  std::uint32_t cl_freq[kCodeLenSymbols] = {};
  auto emit = [&](int symbol, int extra) {
    runs[nruns++] = std::uint16_t(symbol | extra << 8);
    ++cl_freq[symbol];
  };
  for (int i = 0; i < nall;) {
    int j = i;
    while (j < nall && all[j] == all[i]) ++j;
    int run = j - i;
    if (all[i] == 0) {
      for (; run >= 11; run -= std::min(run, 138)) emit(18, std::min(run, 138) - 11);
      if (run >= 3) emit(17, run - 3), run = 0;
      for (; run > 0; --run) emit(0, 0);
    } else {
      emit(all[i], 0), --run;
      for (; run >= 3; run -= std::min(run, 6)) emit(16, std::min(run, 6) - 3);
      for (; run > 0; --run) emit(all[i], 0);
    }
    i = j;
  }
  std::uint8_t cl_len[kCodeLenSymbols];
  std::uint16_t cl_code[kCodeLenSymbols] = {};
  limited_code_lengths(cl_freq, 7, cl_len);
  canonical_codes(cl_len, cl_code);
  static constexpr std::uint8_t kOrder[kCodeLenSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int hclen = kCodeLenSymbols;
  while (hclen > 4 && cl_len[kOrder[hclen - 1]] == 0) --hclen;

  // The block's exact size, so the output is sized once.
  std::uint64_t bits = 3 + 5 + 5 + 4 + 3 * std::uint64_t(hclen);
  for (int r = 0; r < nruns; ++r) {
    const int s = runs[r] & 0xFF;
    bits += cl_len[s] + (s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0);
  }
  for (int s = 0; s < kLitLenSymbols; ++s) bits += std::uint64_t(lit_freq[s]) * lit_len[s];
  for (int s = 0; s < kDistSymbols; ++s) bits += std::uint64_t(dist_freq[s]) * dist_len[s];
  bits += extra_bits;
  const std::size_t bytes = std::size_t((bits + 3 + 7) / 8) + 4;  // with the empty stored block
  const std::size_t start = out.size();
  out.resize(start + bytes + 8);

  BitSink sink{out.data() + start};
  sink.put(last ? 1 : 0, 1);
  sink.put(2, 2);  // dynamic Huffman codes
  sink.put(std::uint32_t(hlit - 257), 5);
  sink.put(std::uint32_t(hdist - 1), 5);
  sink.put(std::uint32_t(hclen - 4), 4);
  sink.flush();
  for (int i = 0; i < hclen; ++i) {
    sink.put(cl_len[kOrder[i]], 3);
    sink.flush();
  }
  for (int r = 0; r < nruns; ++r) {
    const int s = runs[r] & 0xFF, extra = runs[r] >> 8;
    sink.put(cl_code[s], cl_len[s]);
    if (s >= 16) sink.put(std::uint32_t(extra), s == 16 ? 2 : s == 17 ? 3 : 7);
    sink.flush();
  }
  // Every literal's code, and every match length's code with its extra bits above it; every
  // distance symbol's code with the count of its extra bits, none for the literals' kNoDistance. A
  // token is then written as one run of bits (at most 48: the length's code and extra bits, then
  // the distance's).
  std::uint32_t lead_bits[256 + kMaxMatch + 1] = {};
  std::uint8_t lead_count[256 + kMaxMatch + 1] = {};
  for (int b = 0; b < 256; ++b) lead_bits[b] = lit_code[b], lead_count[b] = lit_len[b];
  for (std::uint32_t len = kMinMatch; len <= kMaxMatch; ++len) {
    const LengthCode& lc = lengths_table[len];
    lead_bits[256 + len] = std::uint32_t(lit_code[lc.symbol]) | std::uint32_t(lc.extra) << lit_len[lc.symbol];
    lead_count[256 + len] = std::uint8_t(lit_len[lc.symbol] + lc.extra_bits);
  }
  std::uint16_t tail_code[32] = {};
  std::uint8_t tail_len[32] = {}, tail_count[32] = {};
  for (int s = 0; s < kDistSymbols; ++s)
    tail_code[s] = dist_code[s], tail_len[s] = dist_len[s],
    tail_count[s] = std::uint8_t(dist_len[s] + kDistanceExtraBits[s]);
  for (std::size_t t = 0; t < ntokens; ++t) {
    const std::uint32_t token = tokens[t];
    const std::uint32_t lead = token >> 18, symbol = (token >> 13) & 0x1F, extra = token & 0x1FFF;
    const unsigned count = lead_count[lead];
    const std::uint64_t tail = std::uint64_t(tail_code[symbol]) | std::uint64_t(extra) << tail_len[symbol];
    sink.put(std::uint64_t(lead_bits[lead]) | tail << count, count + tail_count[symbol]);
    sink.flush();
  }
  sink.put(lit_code[kEndOfBlock], lit_len[kEndOfBlock]);
  if (!last) sink.put(0, 3);  // an empty stored block: not final, type 0, then to the byte boundary
  sink.put(0, (8 - sink.count % 8) % 8);
  sink.flush();
  if (!last) {
    static constexpr std::uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(sink.p, kEmptyStored, 4);
    sink.p += 4;
  }
  out.resize(std::size_t(sink.p - out.data()));
  // The tokens of a slice far larger than a map's (a test's whole image) are not held by the thread.
  if (t_tokens.size() > (std::size_t{2} << 20)) t_tokens = {};
}

#if defined(__x86_64__)
[[gnu::target("avx2,bmi,bmi2,popcnt")]] void deflate_rows_wide(std::span<const std::uint8_t> data,
                                                               std::size_t row_bytes, bool last,
                                                               std::vector<std::uint8_t>& out) {
  deflate_rows_body(data, row_bytes, last, out);
}
#endif

}  // namespace

void deflate_rows_portable(std::span<const std::uint8_t> data, std::size_t row_bytes, bool last,
                           std::vector<std::uint8_t>& out) {
  deflate_rows_body(data, row_bytes, last, out);
}

void deflate_rows(std::span<const std::uint8_t> data, std::size_t row_bytes, bool last,
                  std::vector<std::uint8_t>& out) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  if (avx2 && corvane_core::instruction_set_allowed(corvane_core::InstructionSet::Avx2))
    return deflate_rows_wide(data, row_bytes, last, out);
#endif
  deflate_rows_body(data, row_bytes, last, out);
}

}  // namespace corvane_render::png_detail
