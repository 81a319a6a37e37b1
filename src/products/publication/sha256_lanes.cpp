#include "products/publication/sha256_lanes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "core/instruction_set.hpp"
#include "products/publication/publication.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane_products {

namespace {

// The widest kernel's lanes; a narrower kernel uses the first of them.
constexpr std::size_t kMaxLanes = 16;
constexpr std::size_t kBlock = 64;
// How far ahead of the block being read each lane asks for a line (four blocks).
[[maybe_unused]] constexpr std::size_t kPrefetchAhead = 4 * kBlock;

[[maybe_unused]] constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using CompressFn = void (*)(std::uint32_t (*state)[kMaxLanes], const std::uint8_t* const* blocks,
                            const std::size_t* strides, std::size_t count);

#if defined(__x86_64__)
// The 8x8 transpose of 32-bit words: row l (lane l's eight words) in, row w (word w of every lane)
// out, in three rounds of unpacks and 128-bit swaps. Plain AVX2, so both eight-lane kernels inline it.
[[gnu::target("avx2"), gnu::always_inline]] inline void transpose8(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The sixteen words of each of eight lanes' i-th blocks, word by word across the lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline void read_words8(const std::uint8_t* const* blocks,
                                                                    const std::size_t* strides, std::size_t i,
                                                                    __m256i w[16]) {
  // Big-endian words: a byte reversal inside each 32-bit word, the same pattern in both halves.
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                        6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m256i low[8];
  __m256i high[8];
  for (int l = 0; l < 8; ++l) {
    const std::uint8_t* p = blocks[l] + i * strides[l];
    // A line a few blocks ahead: the hardware prefetcher stops at page ends, and eight streams at
    // once are more than it follows well.
    _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead), _MM_HINT_T0);
    low[l] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), swap);
    high[l] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), swap);
  }
  transpose8(low);
  transpose8(high);
  for (int k = 0; k < 8; ++k) {
    w[k] = low[k];
    w[k + 8] = high[k];
  }
}

namespace avx2 {
#define CORVANE_LANES_TARGET "avx2"
using Vec = __m256i;
[[gnu::target("avx2"), gnu::always_inline]] inline Vec add(Vec a, Vec b) {
  return _mm256_add_epi32(a, b);
}
[[gnu::target("avx2"), gnu::always_inline]] inline Vec splat(std::uint32_t x) {
  return _mm256_set1_epi32(static_cast<int>(x));
}
[[gnu::target("avx2"), gnu::always_inline]] inline Vec load_row(const std::uint32_t* row) {
  return _mm256_load_si256(reinterpret_cast<const Vec*>(row));
}
[[gnu::target("avx2"), gnu::always_inline]] inline void store_row(std::uint32_t* row, Vec x) {
  _mm256_store_si256(reinterpret_cast<Vec*>(row), x);
}
[[gnu::target("avx2"), gnu::always_inline]] inline void read_words(const std::uint8_t* const* blocks,
                                                                   const std::size_t* strides, std::size_t i,
                                                                   Vec w[16]) {
  read_words8(blocks, strides, i, w);
}
// Rotates are two shifts and an or; AVX2 has no rotate or three-input logic.
template <int n>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rotr(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}
template <int n>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i shr(__m256i x) {
  return _mm256_srli_epi32(x, n);
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i xor3(__m256i a, __m256i b, __m256i c) {
  return _mm256_xor_si256(_mm256_xor_si256(a, b), c);
}
// (e & f) ^ (~e & g) as ((f ^ g) & e) ^ g.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i choose(__m256i e, __m256i f, __m256i g) {
  return _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(f, g), e), g);
}
// The majority of a, b, c as ((a | b) & c) | (a & b).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i majority(__m256i a, __m256i b, __m256i c) {
  return _mm256_or_si256(_mm256_and_si256(_mm256_or_si256(a, b), c), _mm256_and_si256(a, b));
}
#include "products/publication/sha256_lanes_kernel.inc"
#undef CORVANE_LANES_TARGET
}  // namespace avx2

namespace avx512 {
#define CORVANE_LANES_TARGET "avx512f,avx512vl"
// The same registers as the AVX2 kernel, so its adds, loads, stores and word reads (AVX2 is a part of
// AVX-512F, so they inline here).
using Vec = __m256i;
using avx2::add;
using avx2::load_row;
using avx2::read_words;
using avx2::splat;
using avx2::store_row;
// AVX-512VL on 256-bit registers: one rotate instruction, and the three-input logic function for
// Ch, Maj and the three-way xors (the immediates are the functions' truth tables over a, b, c).
template <int n>
[[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline __m256i rotr(__m256i x) {
  return _mm256_ror_epi32(x, n);
}
template <int n>
[[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline __m256i shr(__m256i x) {
  return _mm256_srli_epi32(x, n);
}
[[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline __m256i xor3(__m256i a, __m256i b, __m256i c) {
  return _mm256_ternarylogic_epi32(a, b, c, 0x96);
}
[[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline __m256i choose(__m256i e, __m256i f,
                                                                              __m256i g) {
  return _mm256_ternarylogic_epi32(e, f, g, 0xCA);
}
[[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline __m256i majority(__m256i a, __m256i b,
                                                                                __m256i c) {
  return _mm256_ternarylogic_epi32(a, b, c, 0xE8);
}
#include "products/publication/sha256_lanes_kernel.inc"
#undef CORVANE_LANES_TARGET
}  // namespace avx512

// g++ 12's 512-bit intrinsics start their results from a deliberately undefined register (its
// self-initialisation idiom), which its own maybe-uninitialized check then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace avx512x16 {
#define CORVANE_LANES_TARGET "avx512f,avx512bw"
// Sixteen lanes in 512-bit registers, with the same rotate and three-input logic as above. The byte
// reversal of all 64 bytes at once (vpshufb on 512 bits) is AVX-512BW's.
using Vec = __m512i;
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline Vec add(Vec a, Vec b) {
  return _mm512_add_epi32(a, b);
}
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline Vec splat(std::uint32_t x) {
  return _mm512_set1_epi32(static_cast<int>(x));
}
template <int n>
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline Vec rotr(Vec x) {
  return _mm512_ror_epi32(x, n);
}
template <int n>
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline Vec shr(Vec x) {
  return _mm512_srli_epi32(x, n);
}
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline Vec xor3(Vec a, Vec b, Vec c) {
  return _mm512_ternarylogic_epi32(a, b, c, 0x96);
}
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline Vec choose(Vec e, Vec f, Vec g) {
  return _mm512_ternarylogic_epi32(e, f, g, 0xCA);
}
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline Vec majority(Vec a, Vec b, Vec c) {
  return _mm512_ternarylogic_epi32(a, b, c, 0xE8);
}
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline Vec load_row(const std::uint32_t* row) {
  return _mm512_load_si512(row);
}
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline void store_row(std::uint32_t* row, Vec x) {
  _mm512_store_si512(row, x);
}
// The 16x16 transpose of 32-bit words: row l (lane l's block, one register) in, row w (word w of
// every lane) out. Unpacks of 32- and 64-bit elements leave in each 128-bit quarter q of u[4k + m]
// word 4q + m of rows 4k..4k+3; two rounds of 128-bit shuffles then gather, for each m, quarter q of
// the four registers u[m], u[4 + m], u[8 + m], u[12 + m] into word 4q + m.
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline void transpose16(const Vec r[16], Vec w[16]) {
  Vec t[16];
#pragma GCC unroll 16
  for (int k = 0; k < 16; k += 2) {
    t[k] = _mm512_unpacklo_epi32(r[k], r[k + 1]);
    t[k + 1] = _mm512_unpackhi_epi32(r[k], r[k + 1]);
  }
  Vec u[16];
#pragma GCC unroll 16
  for (int k = 0; k < 16; k += 4) {
    u[k] = _mm512_unpacklo_epi64(t[k], t[k + 2]);
    u[k + 1] = _mm512_unpackhi_epi64(t[k], t[k + 2]);
    u[k + 2] = _mm512_unpacklo_epi64(t[k + 1], t[k + 3]);
    u[k + 3] = _mm512_unpackhi_epi64(t[k + 1], t[k + 3]);
  }
#pragma GCC unroll 16
  for (int m = 0; m < 4; ++m) {
    const Vec v0 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);
    const Vec v1 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xEE);
    const Vec v2 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
    const Vec v3 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xEE);
    w[m] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    w[4 + m] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
    w[8 + m] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    w[12 + m] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
  }
}
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline void read_words(
    const std::uint8_t* const* blocks, const std::size_t* strides, std::size_t i, Vec w[16]) {
  // The byte reversal inside each 32-bit word, the same pattern in each 128-bit quarter.
  const Vec swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  Vec rows[16];
#pragma GCC unroll 16
  for (int l = 0; l < 16; ++l) {
    const std::uint8_t* p = blocks[l] + i * strides[l];
    _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead), _MM_HINT_T0);
    rows[l] = _mm512_shuffle_epi8(_mm512_loadu_si512(p), swap);
  }
  transpose16(rows, w);
}
#include "products/publication/sha256_lanes_kernel.inc"
#undef CORVANE_LANES_TARGET
}  // namespace avx512x16
#pragma GCC diagnostic pop
#endif

bool processor_runs(Sha256LaneKernel kernel) {
#if defined(__x86_64__)
  switch (kernel) {
    case Sha256LaneKernel::Libcrypto:
      return true;
    case Sha256LaneKernel::Avx2:
      return __builtin_cpu_supports("avx2") &&
             corvane_core::instruction_set_allowed(corvane_core::InstructionSet::Avx2);
    case Sha256LaneKernel::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             corvane_core::instruction_set_allowed(corvane_core::InstructionSet::Avx512);
    case Sha256LaneKernel::Avx512x16:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             corvane_core::instruction_set_allowed(corvane_core::InstructionSet::Avx512);
  }
  return false;
#else
  return kernel == Sha256LaneKernel::Libcrypto;
#endif
}

Sha256LaneKernel processor_choice() {
#if defined(__x86_64__)
  // libcrypto's SHA-instruction path hashes one message faster than the lanes do.
  if (__builtin_cpu_supports("sha")) return Sha256LaneKernel::Libcrypto;
#endif
  if (processor_runs(Sha256LaneKernel::Avx512x16)) return Sha256LaneKernel::Avx512x16;
  if (processor_runs(Sha256LaneKernel::Avx512)) return Sha256LaneKernel::Avx512;
  if (processor_runs(Sha256LaneKernel::Avx2)) return Sha256LaneKernel::Avx2;
  return Sha256LaneKernel::Libcrypto;
}

// -1: the processor's choice; else the forced kernel's value.
std::atomic<int> forced_kernel{-1};

CompressFn compress_for(Sha256LaneKernel kernel) {
#if defined(__x86_64__)
  if (kernel == Sha256LaneKernel::Avx512x16) return &avx512x16::compress;
  if (kernel == Sha256LaneKernel::Avx512) return &avx512::compress;
  if (kernel == Sha256LaneKernel::Avx2) return &avx2::compress;
#endif
  (void)kernel;
  return nullptr;
}

// The messages a kernel hashes side by side (libcrypto one at a time, outside the lanes).
std::size_t lanes_of(Sha256LaneKernel kernel) {
  switch (kernel) {
    case Sha256LaneKernel::Libcrypto:
      return 0;
    case Sha256LaneKernel::Avx2:
    case Sha256LaneKernel::Avx512:
      return 8;
    case Sha256LaneKernel::Avx512x16:
      return 16;
  }
  return 0;
}

std::string hex_of(const std::uint8_t* digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

// What an idle lane hashes: its result is never read.
alignas(64) constexpr std::uint8_t kIdleBlock[kBlock] = {};

}  // namespace

Sha256LaneKernel sha256_lane_kernel() {
  const int forced = forced_kernel.load(std::memory_order_relaxed);
  if (forced >= 0) return static_cast<Sha256LaneKernel>(forced);
  // Asked on each call (a few loads): a test may lower the instruction-set ceiling.
  return processor_choice();
}

bool sha256_lane_kernel_available(Sha256LaneKernel kernel) {
  return processor_runs(kernel);
}

void force_sha256_lane_kernel_for_testing(std::optional<Sha256LaneKernel> kernel) {
  forced_kernel.store(kernel ? static_cast<int>(*kernel) : -1, std::memory_order_relaxed);
}

namespace {

enum class Stage : std::uint8_t { Queued, InLane, Done, Forgotten };

struct Message {
  std::vector<std::span<const std::uint8_t>> pieces;
  std::string digest;  // 64 hex digits once done
  std::uint64_t total = 0;  // the message's bytes
  Stage stage = Stage::Queued;
};

// Where a lane stands in its message. Blocks are read in place while a piece holds a whole one from
// the lane's position; a block that straddles pieces, and the padded tail, go through the carry.
struct Lane {
  enum class Tail : std::uint8_t { Data, LengthBlock, Finished };
  bool busy = false;
  std::size_t ticket = 0;
  std::size_t piece = 0;
  std::size_t offset = 0;
  std::uint64_t bytes = 0;  // message bytes hashed or in the carry so far
  Tail tail = Tail::Data;
  // This step's block: in place (`direct`, whole blocks at `offset`) or the carry, and the tail stage
  // the lane reaches once it is hashed.
  bool direct = false;
  Tail after = Tail::Data;
  alignas(64) std::array<std::uint8_t, kBlock> carry{};
};

void put_length(std::uint8_t* block, std::uint64_t bytes) {
  const std::uint64_t bits = bytes * 8;
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
}

}  // namespace

struct Sha256Lanes::Impl {
  Sha256LaneKernel kernel = sha256_lane_kernel();
  CompressFn compress = compress_for(kernel);
  std::size_t width = lanes_of(kernel);
  std::deque<Message> messages;
  std::size_t first_ticket = 0;  // the ticket of messages.front()
  std::size_t next_queued = 0;   // the first ticket no lane has taken yet
  alignas(64) std::uint32_t state[8][kMaxLanes] = {};
  std::array<Lane, kMaxLanes> lanes;

  Message* find(std::size_t ticket) {
    if (ticket < first_ticket || ticket - first_ticket >= messages.size()) return nullptr;
    return &messages[ticket - first_ticket];
  }
  const Message* find(std::size_t ticket) const {
    if (ticket < first_ticket || ticket - first_ticket >= messages.size()) return nullptr;
    return &messages[ticket - first_ticket];
  }

  void release_front() {
    while (!messages.empty() && messages.front().stage == Stage::Forgotten) {
      messages.pop_front();
      ++first_ticket;
    }
    next_queued = std::max(next_queued, first_ticket);
  }

  // One message whole through libcrypto (the kernel without lanes).
  static void hash_alone(Message& message) {
    message.digest = sha256_hex_of_pieces(message.pieces);
    message.pieces = {};
    message.stage = Stage::Done;
  }

  void fill_lanes() {
    for (std::size_t l = 0; l < width; ++l) {
      Lane& lane = lanes[l];
      if (lane.busy) continue;
      Message* message = nullptr;
      while (next_queued < first_ticket + messages.size()) {
        Message& candidate = messages[next_queued++ - first_ticket];
        if (candidate.stage == Stage::Queued) {
          message = &candidate;
          break;
        }
      }
      if (message == nullptr) return;
      message->stage = Stage::InLane;
      lane = Lane{};
      lane.busy = true;
      lane.ticket = next_queued - 1;
      for (std::size_t k = 0; k < 8; ++k) state[k][l] = kInitial[k];
    }
  }

  // Picks the lane's next block; returns its address and how many whole blocks follow it in place
  // (1 for the carry).
  std::pair<const std::uint8_t*, std::size_t> next_block(Lane& lane, const Message& message) {
    const auto& pieces = message.pieces;
    if (lane.tail == Lane::Tail::LengthBlock) {
      lane.carry.fill(0);
      put_length(lane.carry.data(), lane.bytes);
      lane.direct = false;
      lane.after = Lane::Tail::Finished;
      return {lane.carry.data(), 1};
    }
    while (lane.piece < pieces.size() && lane.offset == pieces[lane.piece].size()) {
      ++lane.piece;
      lane.offset = 0;
    }
    if (lane.piece < pieces.size() && pieces[lane.piece].size() - lane.offset >= kBlock) {
      lane.direct = true;
      lane.after = Lane::Tail::Data;
      return {pieces[lane.piece].data() + lane.offset, (pieces[lane.piece].size() - lane.offset) / kBlock};
    }
    // Fewer than 64 bytes left in this piece: gather the block across pieces.
    std::size_t filled = 0;
    while (filled < kBlock && lane.piece < pieces.size()) {
      const auto piece = pieces[lane.piece];
      const std::size_t take = std::min(kBlock - filled, piece.size() - lane.offset);
      if (take > 0) std::memcpy(lane.carry.data() + filled, piece.data() + lane.offset, take);
      filled += take;
      lane.offset += take;
      if (lane.offset == piece.size()) {
        ++lane.piece;
        lane.offset = 0;
      }
    }
    lane.bytes += filled;
    lane.direct = false;
    if (filled == kBlock) {
      lane.after = Lane::Tail::Data;
      return {lane.carry.data(), 1};
    }
    // The message's end: a one bit, zeros, and the length in bits where it fits, else in a block of
    // its own.
    lane.carry[filled] = 0x80;
    std::fill(lane.carry.begin() + static_cast<std::ptrdiff_t>(filled) + 1, lane.carry.end(), 0);
    if (filled < kBlock - 8) {
      put_length(lane.carry.data(), lane.bytes);
      lane.after = Lane::Tail::Finished;
    } else {
      lane.after = Lane::Tail::LengthBlock;
    }
    return {lane.carry.data(), 1};
  }

  // One call of the kernel over every busy lane, of at most `cap` blocks; returns the blocks each busy
  // lane hashed (0: no lane had work).
  std::size_t step(std::size_t cap = std::numeric_limits<std::size_t>::max()) {
    fill_lanes();
    const std::uint8_t* blocks[kMaxLanes];
    std::size_t strides[kMaxLanes];
    std::size_t run = std::numeric_limits<std::size_t>::max();
    bool any = false;
    for (std::size_t l = 0; l < width; ++l) {
      Lane& lane = lanes[l];
      if (!lane.busy) {
        blocks[l] = kIdleBlock;
        strides[l] = 0;
        continue;
      }
      any = true;
      const auto [block, count] = next_block(lane, *find(lane.ticket));
      blocks[l] = block;
      strides[l] = kBlock;
      run = std::min(run, count);
    }
    if (!any) return 0;
    run = std::min(run, cap);
    compress(state, blocks, strides, run);
    for (std::size_t l = 0; l < width; ++l) {
      Lane& lane = lanes[l];
      if (!lane.busy) continue;
      if (lane.direct) {
        lane.offset += run * kBlock;
        lane.bytes += run * kBlock;
        continue;
      }
      lane.tail = lane.after;
      if (lane.tail != Lane::Tail::Finished) continue;
      std::uint8_t digest[32];
      for (std::size_t k = 0; k < 8; ++k) {
        for (std::size_t b = 0; b < 4; ++b)
          digest[4 * k + b] = static_cast<std::uint8_t>(state[k][l] >> (24 - 8 * b));
      }
      Message& message = *find(lane.ticket);
      message.digest = hex_of(digest);
      message.pieces = {};
      message.stage = Stage::Done;
      lane.busy = false;
    }
    return run;
  }
};

Sha256Lanes::Sha256Lanes() : impl_(std::make_unique<Impl>()) {}
Sha256Lanes::~Sha256Lanes() = default;
Sha256Lanes::Sha256Lanes(Sha256Lanes&&) noexcept = default;
Sha256Lanes& Sha256Lanes::operator=(Sha256Lanes&&) noexcept = default;

std::size_t Sha256Lanes::add(std::vector<std::span<const std::uint8_t>> pieces) {
  Impl& self = *impl_;
  std::uint64_t total = 0;
  for (const auto piece : pieces) total += piece.size();
  self.messages.push_back(Message{std::move(pieces), {}, total, Stage::Queued});
  return self.first_ticket + self.messages.size() - 1;
}

void Sha256Lanes::finish(std::size_t ticket) {
  Impl& self = *impl_;
  Message* message = self.find(ticket);
  if (message == nullptr) return;
  if (self.compress == nullptr) {
    if (message->stage == Stage::Queued) Impl::hash_alone(*message);
    return;
  }
  // The deque only grows at the back while hashing, so the message stays where it is.
  while (message->stage == Stage::Queued || message->stage == Stage::InLane) {
    if (self.step() == 0) break;
  }
}

void Sha256Lanes::finish_all() {
  Impl& self = *impl_;
  if (self.compress == nullptr) {
    for (Message& message : self.messages) {
      if (message.stage == Stage::Queued) Impl::hash_alone(message);
    }
    return;
  }
  while (self.step() != 0) {
  }
}

bool Sha256Lanes::advance(std::size_t blocks) {
  Impl& self = *impl_;
  if (self.compress == nullptr) {
    // Without lanes each message is hashed whole: the front one still queued.
    for (Message& message : self.messages) {
      if (message.stage == Stage::Queued) {
        Impl::hash_alone(message);
        return true;
      }
    }
    return false;
  }
  bool any = false;
  for (std::size_t done = 0; done < blocks;) {
    const std::size_t ran = self.step(blocks - done);
    if (ran == 0) break;
    any = true;
    done += ran;
  }
  return any;
}

std::uint64_t Sha256Lanes::progress(std::size_t ticket) const {
  const Impl& self = *impl_;
  const Message* message = self.find(ticket);
  if (message == nullptr) return 0;
  if (message->stage == Stage::InLane) {
    for (const Lane& lane : self.lanes) {
      if (lane.busy && lane.ticket == ticket) return lane.bytes;
    }
  }
  if (message->stage == Stage::Done) return message->total;
  return 0;
}

std::string Sha256Lanes::hex(std::size_t ticket) const {
  const Message* message = impl_->find(ticket);
  return message != nullptr && message->stage == Stage::Done ? message->digest : std::string();
}

void Sha256Lanes::forget(std::size_t ticket) {
  Impl& self = *impl_;
  Message* message = self.find(ticket);
  if (message == nullptr) return;
  if (message->stage == Stage::InLane) {
    for (Lane& lane : self.lanes) {
      if (lane.busy && lane.ticket == ticket) lane.busy = false;
    }
  }
  message->stage = Stage::Forgotten;
  message->pieces = {};
  std::string().swap(message->digest);
  self.release_front();
}

}  // namespace corvane_products
