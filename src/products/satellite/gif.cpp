#include "products/satellite/gif.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <gif_lib.h>
#include <png.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "core/atomic_file.hpp"
#include "core/instruction_set.hpp"
#include "core/interrupt.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define CORVANE_NEUQUANT_WIDE 1
#endif

namespace corvane_products::satellite::batch {

namespace {

// Dekker's NeuQuant network, integer arithmetic as published.
class NeuQuant {
 public:
  static constexpr int kNetSize = 256;

  NeuQuant(std::span<const std::uint8_t> rgba, int sample_factor, NeuQuantKernels kernels)
      : rgba_(rgba), sample_factor_(sample_factor), kernels_(kernels) {
    for (int i = 0; i < kNetSize; ++i) {
      const int v = (i << (kNetBiasShift + 8)) / kNetSize;
      red_[i] = green_[i] = blue_[i] = v;
      freq_[i] = kIntBias / kNetSize;
      bias_[i] = 0;
      red16_[i] = green16_[i] = blue16_[i] = static_cast<std::uint16_t>(v);
      freq16_[i] = static_cast<std::uint16_t>(freq_[i]);
    }
  }

  // The pixels in the order the network visits them, a prime stride apart: sample i is pixel
  // i x step mod pixels. Visited so, every pixel is in a cache line of its own. Between two wraps
  // past the last pixel (a pass) the samples advance by the stride from the pass's offset, so the k-th
  // samples of all passes lie within one stride of the picture: they are copied window by window, the
  // picture read once in order and each pass's samples written in order.
  std::vector<std::uint32_t> in_visiting_order(std::size_t pixels, std::size_t count, std::size_t step) const {
    std::vector<std::uint32_t> out(count);
    struct Pass {
      std::size_t first, length, offset;
    };
    std::vector<Pass> passes;
    std::size_t longest = 0;
    for (std::size_t wrap = 0;; ++wrap) {
      const std::size_t first = (wrap * pixels + step - 1) / step;  // the first sample at or past this wrap
      if (first >= count) break;
      const std::size_t next = std::min(((wrap + 1) * pixels + step - 1) / step, count);
      passes.push_back({first, next - first, first * step - wrap * pixels});
      longest = std::max(longest, next - first);
    }
    for (std::size_t k = 0; k < longest; ++k)
      for (const Pass& pass : passes)
        if (k < pass.length) std::memcpy(&out[pass.first + k], rgba_.data() + (pass.offset + k * step) * 4, 4);
    return out;
  }

  void learn() {
    const std::size_t pixels = rgba_.size() / 4;
    if (pixels == 0) return;
    int sample = sample_factor_;
    if (pixels < kMinPicturePixels) sample = 1;
    const int alphadec = 30 + ((sample - 1) / 3);
    const std::size_t samplepixels = pixels / static_cast<std::size_t>(sample);
    std::size_t delta = samplepixels / kCycles;
    if (delta == 0) delta = 1;
    int alpha = kInitAlpha;
    int radius = kInitRadius;
    int rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    set_radpower(rad, alpha);
    std::size_t step;
    if (pixels % kPrime1 != 0) step = kPrime1;
    else if (pixels % kPrime2 != 0) step = kPrime2;
    else if (pixels % kPrime3 != 0) step = kPrime3;
    else step = kPrime4;
    if (pixels < kMinPicturePixels) step = 1;
    const std::vector<std::uint32_t> samples = in_visiting_order(pixels, samplepixels, step);
    std::size_t until_decay = delta;
    for (std::size_t i = 0; i < samplepixels;) {
      const std::uint32_t c = samples[i];
      const int r = static_cast<int>(c & 0xff) << kNetBiasShift, g = static_cast<int>((c >> 8) & 0xff) << kNetBiasShift,
                b = static_cast<int>((c >> 16) & 0xff) << kNetBiasShift;
#if defined(CORVANE_NEUQUANT_WIDE)
      int j;
      switch (kernels_) {
        case NeuQuantKernels::Avx512:
          if (i % kWidthPeriod == 0) choose_width();
          j = narrow_ ? contest_narrow(r, g, b) : contest_512(r, g, b);
          alter_512(rad, j, r, g, b);
          break;
        case NeuQuantKernels::Avx2:
          j = contest_wide(r, g, b);
          alter_single(alpha, j, r, g, b);
          if (rad) alter_neighbours_wide(rad, j, r, g, b);
          break;
        case NeuQuantKernels::Portable:
          j = contest(r, g, b);
          alter_single(alpha, j, r, g, b);
          if (rad) alter_neighbours(rad, j, r, g, b);
          break;
      }
#else
      const int j = contest(r, g, b);
      alter_single(alpha, j, r, g, b);
      if (rad) alter_neighbours(rad, j, r, g, b);
#endif
      ++i;
      if (--until_decay == 0) {  // i is a multiple of delta
        // A hundredth of the learning between two asks for Ctrl-C.
        corvane_core::stop_if_interrupted();
        until_decay = delta;
        alpha -= alpha / alphadec;
        radius -= radius / kRadiusDec;
        rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        set_radpower(rad, alpha);
      }
    }
  }

  std::vector<std::array<std::uint8_t, 3>> palette() const {
    std::vector<std::array<std::uint8_t, 3>> out(kNetSize);
    const auto byte = [](int v) {
      return static_cast<std::uint8_t>(std::clamp((v + (1 << (kNetBiasShift - 1))) >> kNetBiasShift, 0, 255));
    };
    for (int i = 0; i < kNetSize; ++i) out[i] = {byte(red_[i]), byte(green_[i]), byte(blue_[i])};
    return out;
  }

 private:
  static constexpr int kCycles = 100;
  static constexpr int kNetBiasShift = 4;
  static constexpr int kIntBiasShift = 16;
  static constexpr int kIntBias = 1 << kIntBiasShift;
  static constexpr int kGammaShift = 10;
  static constexpr int kBetaShift = 10;
  static constexpr int kBeta = kIntBias >> kBetaShift;
  static constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
  static constexpr int kInitRad = kNetSize >> 3;
  static constexpr int kRadiusBiasShift = 6;
  static constexpr int kRadiusBias = 1 << kRadiusBiasShift;
  static constexpr int kInitRadius = kInitRad * kRadiusBias;
  static constexpr int kRadiusDec = 30;
  static constexpr int kAlphaBiasShift = 10;
  static constexpr int kInitAlpha = 1 << kAlphaBiasShift;
  static constexpr int kRadBiasShift = 8;
  static constexpr int kRadBias = 1 << kRadBiasShift;
  static constexpr int kAlphaRadBias = 1 << (kAlphaBiasShift + kRadBiasShift);
  static constexpr std::size_t kPrime1 = 499, kPrime2 = 491, kPrime3 = 487, kPrime4 = 503;
  static constexpr std::size_t kMinPicturePixels = kPrime4;
  // The sixteen-bit search is chosen for the next kWidthPeriod steps only while every frequency stays
  // below 2^16 through them (a frequency rises by kBeta a step at most, and the search adds 3 to it).
  static constexpr std::size_t kWidthPeriod = 64;
  static constexpr int kNarrowLimit = 65535 - 3 - kBeta * static_cast<int>(kWidthPeriod);

  void set_radpower(int rad, int alpha) {
    for (int i = 0; i < rad; ++i)
      radpower_[i] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
    // The same weights by signed distance, zero at the centre and beyond the radius.
    weights_.fill(0);
    for (int m = 1; m < rad; ++m) weights_[kWeightCentre + m] = weights_[kWeightCentre - m] = radpower_[m];
    // And with the winner's own move: alpha x (v - c) / 2^10 is alpha x 2^8 x (v - c) / 2^18, the same
    // quotient rounded the same way.
    fused_weights_ = weights_;
    fused_weights_[kWeightCentre] = alpha << kRadBiasShift;
  }

#if defined(CORVANE_NEUQUANT_WIDE)
  // contest and alter_neighbours eight neurons at a time: the same integer operations on the same
  // values, so the network learns exactly what the loops below learn.

  // The first position of the least value from eight lanes that each hold their least value and the
  // first position where it occurred.
  static int first_least(const std::array<int, 8>& values, const std::array<int, 8>& positions) {
    int best = values[0], pos = positions[0];
    for (int l = 1; l < 8; ++l)
      if (values[l] < best || (values[l] == best && positions[l] < pos)) best = values[l], pos = positions[l];
    return pos;
  }

  __attribute__((target("avx2"))) int contest_wide(int r, int g, int b) {
    const __m256i vr = _mm256_set1_epi32(r), vg = _mm256_set1_epi32(g), vb = _mm256_set1_epi32(b);
    const auto at = [](auto& array, int i) { return reinterpret_cast<__m256i*>(array.data() + i); };
    __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i eight = _mm256_set1_epi32(8);
    __m256i best = _mm256_set1_epi32(std::numeric_limits<int>::max()), best_at = _mm256_setzero_si256();
    __m256i bestbias = best, bestbias_at = best_at;
    for (int i = 0; i < kNetSize; i += 8) {
      const __m256i d = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(_mm256_load_si256(at(red_, i)), vr)),
                           _mm256_abs_epi32(_mm256_sub_epi32(_mm256_load_si256(at(green_, i)), vg))),
          _mm256_abs_epi32(_mm256_sub_epi32(_mm256_load_si256(at(blue_, i)), vb)));
      const __m256i bias = _mm256_load_si256(at(bias_, i));
      const __m256i bd = _mm256_sub_epi32(d, _mm256_srai_epi32(bias, kIntBiasShift - kNetBiasShift));
      const __m256i freq = _mm256_load_si256(at(freq_, i));
      const __m256i betafreq = _mm256_srai_epi32(freq, kBetaShift);
      _mm256_store_si256(at(freq_, i), _mm256_sub_epi32(freq, betafreq));
      _mm256_store_si256(at(bias_, i), _mm256_add_epi32(bias, _mm256_slli_epi32(betafreq, kGammaShift)));
      // Strictly less: each lane keeps the first position of its least value.
      best_at = _mm256_blendv_epi8(best_at, index, _mm256_cmpgt_epi32(best, d));
      best = _mm256_min_epi32(best, d);
      bestbias_at = _mm256_blendv_epi8(bestbias_at, index, _mm256_cmpgt_epi32(bestbias, bd));
      bestbias = _mm256_min_epi32(bestbias, bd);
      index = _mm256_add_epi32(index, eight);
    }
    alignas(32) std::array<int, 8> values, positions;
    _mm256_store_si256(at(values, 0), best);
    _mm256_store_si256(at(positions, 0), best_at);
    const int bestpos = first_least(values, positions);
    _mm256_store_si256(at(values, 0), bestbias);
    _mm256_store_si256(at(positions, 0), bestbias_at);
    const int bestbiaspos = first_least(values, positions);
    freq_[bestpos] += kBeta;
    bias_[bestpos] -= kBetaGamma;
    return bestbiaspos;
  }

  // Eight neurons moved toward colour c by their weights: v -= (a x (v - c)) / 2^18, the division rounding
  // toward zero as the integer division does.
  __attribute__((target("avx2"))) static void move_wide(int* neurons, const int* weights, int c) {
    auto* at = reinterpret_cast<__m256i*>(neurons);
    const __m256i v = _mm256_loadu_si256(at);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights));
    const __m256i p = _mm256_mullo_epi32(a, _mm256_sub_epi32(v, _mm256_set1_epi32(c)));
    const __m256i toward_zero = _mm256_and_si256(_mm256_srai_epi32(p, 31), _mm256_set1_epi32(kAlphaRadBias - 1));
    _mm256_storeu_si256(at, _mm256_sub_epi32(v, _mm256_srai_epi32(_mm256_add_epi32(p, toward_zero),
                                                                   kAlphaBiasShift + kRadBiasShift)));
  }

  // Every neuron from i - rad + 1 to i + rad - 1 in blocks of eight; the weight is zero at i itself and
  // past the radius (and the padding past the last neuron), where a move is no move. Products fit 32
  // bits: a weight is at most alpha x 256 = 2^18 and a neuron lies between colours, 0..4080.
  __attribute__((target("avx2"))) void alter_neighbours_wide(int rad, int i, int r, int g, int b) {
    const int first = std::max(i - rad + 1, 0);
    const int last = std::min(i + rad - 1, kNetSize - 1);
    for (int n = first; n <= last; n += 8) {
      const int* a = weights_.data() + kWeightCentre + (n - i);
      move_wide(red_.data() + n, a, r);
      move_wide(green_.data() + n, a, g);
      move_wide(blue_.data() + n, a, b);
    }
  }

  // GCC 12's AVX-512 intrinsics fill their unused source operand from a deliberately uninitialised
  // value, which its own uninitialised-use warnings then report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  // The same search sixteen neurons at a time, with two changes that keep every integer. The bias moves
  // with the frequency, 2^10 times as much the other way (both the decay and the winner's raise), from
  // 0 against 2^16 / 256: bias = 2^18 - 2^10 x freq at every step, and bias >> 12 = 64 - ceil(freq / 4).
  // So the frequency alone is kept and the biased distance is taken plus 64, which orders the neurons
  // as it does. And the search keys each neuron by its value times 256 plus its position, so the least
  // key is the least value at its first position, found by one minimum without a branch: a distance is
  // at most 3 x 4080 and a frequency stays below 2^16 + 2^10, so a key fits 32 bits.
  __attribute__((target("avx512f"))) int contest_512(int r, int g, int b) {
    const __m512i vr = _mm512_set1_epi32(r), vg = _mm512_set1_epi32(g), vb = _mm512_set1_epi32(b);
    const __m512i three = _mm512_set1_epi32(3);
    __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i sixteen = _mm512_set1_epi32(16);
    __m512i best = _mm512_set1_epi32(std::numeric_limits<int>::max());
    __m512i bestbias = best;
#pragma GCC unroll 16
    for (int i = 0; i < kNetSize; i += 16) {
      const __m512i d = _mm512_add_epi32(
          _mm512_add_epi32(_mm512_abs_epi32(_mm512_sub_epi32(_mm512_load_si512(red_.data() + i), vr)),
                           _mm512_abs_epi32(_mm512_sub_epi32(_mm512_load_si512(green_.data() + i), vg))),
          _mm512_abs_epi32(_mm512_sub_epi32(_mm512_load_si512(blue_.data() + i), vb)));
      const __m512i freq = _mm512_load_si512(freq_.data() + i);
      const __m512i bd = _mm512_add_epi32(d, _mm512_srli_epi32(_mm512_add_epi32(freq, three), 2));
      _mm512_store_si512(freq_.data() + i, _mm512_sub_epi32(freq, _mm512_srli_epi32(freq, kBetaShift)));
      best = _mm512_min_epi32(best, _mm512_or_si512(_mm512_slli_epi32(d, 8), index));
      bestbias = _mm512_min_epi32(bestbias, _mm512_or_si512(_mm512_slli_epi32(bd, 8), index));
      index = _mm512_add_epi32(index, sixteen);
    }
    const int bestpos = _mm512_reduce_min_epi32(best) & 0xff;
    const int bestbiaspos = _mm512_reduce_min_epi32(bestbias) & 0xff;
    // The winner's raise is written as its whole block: the next search loads that block whole, which
    // the processor serves straight from a store of the same place and width only.
    int* block = freq_.data() + (bestpos & ~15);
    const __m512i v = _mm512_load_si512(block);
    _mm512_store_si512(block, _mm512_mask_add_epi32(v, static_cast<__mmask16>(1u << (bestpos & 15)), v,
                                                    _mm512_set1_epi32(kBeta)));
    return bestbiaspos;
  }

  // Also writes the sixteen-bit copy of the sixteen colours.
  __attribute__((target("avx512f"))) static void move_512(int* neurons, std::uint16_t* narrow, const int* weights,
                                                         int c) {
    const __m512i v = _mm512_load_si512(neurons);
    const __m512i a = _mm512_loadu_si512(weights);
    const __m512i p = _mm512_mullo_epi32(a, _mm512_sub_epi32(v, _mm512_set1_epi32(c)));
    const __m512i toward_zero = _mm512_and_si512(_mm512_srai_epi32(p, 31), _mm512_set1_epi32(kAlphaRadBias - 1));
    const __m512i moved =
        _mm512_sub_epi32(v, _mm512_srai_epi32(_mm512_add_epi32(p, toward_zero), kAlphaBiasShift + kRadBiasShift));
    _mm512_store_si512(neurons, moved);
    _mm256_store_si256(reinterpret_cast<__m256i*>(narrow), _mm512_cvtepi32_epi16(moved));
  }

  // The winner and its neighbours moved at once, in the aligned blocks of sixteen that the search loads
  // (so it reads them straight from these stores); the weight is zero past the radius, where a move is
  // no move.
  __attribute__((target("avx512f"))) void alter_512(int rad, int i, int r, int g, int b) {
    const int reach = std::max(rad - 1, 0);
    const int first = std::max(i - reach, 0) & ~15;
    const int last = std::min(i + reach, kNetSize - 1);
    for (int n = first; n <= last; n += 16) {
      const int* a = fused_weights_.data() + kWeightCentre + (n - i);
      move_512(red_.data() + n, red16_.data() + n, a, r);
      move_512(green_.data() + n, green16_.data() + n, a, g);
      move_512(blue_.data() + n, blue16_.data() + n, a, b);
    }
  }

  // The search again, on sixteen-bit copies of the colours and frequencies: half the instructions for
  // the same integers. A colour is at most 4080, a distance 3 x 4080 and a biased one (plus 64) below
  // 2^15 while a frequency stays below kNarrowLimit + kBeta x kWidthPeriod; where one may not (a frame
  // of nearly one colour) the thirty-two-bit search above runs instead, choose_width deciding every
  // kWidthPeriod steps. The least value is found first and then its first position, from the masks of
  // the lanes that hold it.
  void choose_width() {
    int most = 0;
    if (narrow_) {
      for (int i = 0; i < kNetSize; ++i) most = std::max<int>(most, freq16_[i]);
      if (most > kNarrowLimit) {
        for (int i = 0; i < kNetSize; ++i) freq_[i] = freq16_[i];
        narrow_ = false;
      }
    } else {
      for (int i = 0; i < kNetSize; ++i) most = std::max(most, freq_[i]);
      if (most <= kNarrowLimit) {
        for (int i = 0; i < kNetSize; ++i) freq16_[i] = static_cast<std::uint16_t>(freq_[i]);
        narrow_ = true;
      }
    }
  }

  // Thirty-two colours, read as the two halves alter_512 writes (a load is served from a store only
  // when it lies within it).
  __attribute__((target("avx512f,avx512bw"))) static __m512i load_narrow(const std::uint16_t* at) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_load_si256(reinterpret_cast<const __m256i*>(at))),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(at + 16)), 1);
  }

  __attribute__((target("avx512f,avx512bw"))) static int least_narrow(__m512i v) {
    const __m256i y = _mm256_min_epu16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    const __m128i x = _mm_min_epu16(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
    return _mm_cvtsi128_si32(_mm_minpos_epu16(x)) & 0xffff;
  }

  __attribute__((target("avx512f,avx512bw"))) static int first_narrow(const __m512i (&v)[8], int value) {
    const __m512i m = _mm512_set1_epi16(static_cast<short>(value));
    int pos = kNetSize;
    for (int h = 3; h >= 0; --h) {
      const std::uint64_t q = std::uint64_t{_mm512_cmpeq_epi16_mask(v[2 * h], m)} |
                              (std::uint64_t{_mm512_cmpeq_epi16_mask(v[2 * h + 1], m)} << 32);
      pos = q ? 64 * h + std::countr_zero(q) : pos;
    }
    return pos;
  }

  __attribute__((target("avx512f,avx512bw"))) int contest_narrow(int r, int g, int b) {
    const __m512i vr = _mm512_set1_epi16(static_cast<short>(r)), vg = _mm512_set1_epi16(static_cast<short>(g)),
                  vb = _mm512_set1_epi16(static_cast<short>(b));
    const __m512i three = _mm512_set1_epi16(3);
    __m512i d[8], bd[8];
    __m512i least = _mm512_set1_epi16(-1), leastbias = least;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const int i = 32 * k;
      d[k] = _mm512_add_epi16(
          _mm512_add_epi16(_mm512_abs_epi16(_mm512_sub_epi16(load_narrow(red16_.data() + i), vr)),
                           _mm512_abs_epi16(_mm512_sub_epi16(load_narrow(green16_.data() + i), vg))),
          _mm512_abs_epi16(_mm512_sub_epi16(load_narrow(blue16_.data() + i), vb)));
      const __m512i freq = _mm512_load_si512(freq16_.data() + i);
      bd[k] = _mm512_add_epi16(d[k], _mm512_srli_epi16(_mm512_add_epi16(freq, three), 2));
      _mm512_store_si512(freq16_.data() + i, _mm512_sub_epi16(freq, _mm512_srli_epi16(freq, kBetaShift)));
      least = _mm512_min_epu16(least, d[k]);
      leastbias = _mm512_min_epu16(leastbias, bd[k]);
    }
    const int bestpos = first_narrow(d, least_narrow(least));
    const int bestbiaspos = first_narrow(bd, least_narrow(leastbias));
    std::uint16_t* block = freq16_.data() + (bestpos & ~31);
    const __m512i v = _mm512_load_si512(block);
    _mm512_store_si512(block, _mm512_mask_add_epi16(v, static_cast<__mmask32>(1u << (bestpos & 31)), v,
                                                    _mm512_set1_epi16(kBeta)));
    return bestbiaspos;
  }
#pragma GCC diagnostic pop
#endif

  // Distances and the frequency and bias updates run over plain arrays so the compiler vectorises them;
  // the two first-minimum searches follow as separate passes.
  int contest(int r, int g, int b) {
    alignas(64) std::array<int, kNetSize> dist;
    alignas(64) std::array<int, kNetSize> biasdist;
    for (int i = 0; i < kNetSize; ++i) {
      const int d = std::abs(red_[i] - r) + std::abs(green_[i] - g) + std::abs(blue_[i] - b);
      dist[i] = d;
      biasdist[i] = d - (bias_[i] >> (kIntBiasShift - kNetBiasShift));
      const int betafreq = freq_[i] >> kBetaShift;
      freq_[i] -= betafreq;
      bias_[i] += betafreq << kGammaShift;
    }
    int bestd = dist[0], bestbiasd = biasdist[0];
    for (int i = 1; i < kNetSize; ++i) {
      bestd = std::min(bestd, dist[i]);
      bestbiasd = std::min(bestbiasd, biasdist[i]);
    }
    int bestpos = 0, bestbiaspos = 0;
    while (dist[bestpos] != bestd) ++bestpos;
    while (biasdist[bestbiaspos] != bestbiasd) ++bestbiaspos;
    freq_[bestpos] += kBeta;
    bias_[bestpos] -= kBetaGamma;
    return bestbiaspos;
  }

  void alter_single(int alpha, int i, int r, int g, int b) {
    red_[i] -= (alpha * (red_[i] - r)) / kInitAlpha;
    green_[i] -= (alpha * (green_[i] - g)) / kInitAlpha;
    blue_[i] -= (alpha * (blue_[i] - b)) / kInitAlpha;
  }

  void alter_neighbours(int rad, int i, int r, int g, int b) {
    const int lo = std::max(i - rad, -1);
    const int hi = std::min(i + rad, kNetSize);
    int j = i + 1, k = i - 1, m = 1;
    while (j < hi || k > lo) {
      const int a = radpower_[m++];
      const auto move = [&](int n) {
        // 64-bit products: a reaches 2^18 and a colour difference 2^12.
        red_[n] -= static_cast<int>((std::int64_t{a} * (red_[n] - r)) / kAlphaRadBias);
        green_[n] -= static_cast<int>((std::int64_t{a} * (green_[n] - g)) / kAlphaRadBias);
        blue_[n] -= static_cast<int>((std::int64_t{a} * (blue_[n] - b)) / kAlphaRadBias);
      };
      if (j < hi) move(j++);
      if (k > lo) move(k--);
    }
  }

  // Sixteen zero neurons past the last let a block of sixteen start at any neuron; the weights reach a
  // block's width past the radius on either side.
  static constexpr int kNetPadded = kNetSize + 16;
  static constexpr int kWeightCentre = kInitRad + 16;

  std::span<const std::uint8_t> rgba_;
  int sample_factor_;
  NeuQuantKernels kernels_;
  alignas(64) std::array<int, kNetPadded> red_{};
  alignas(64) std::array<int, kNetPadded> green_{};
  alignas(64) std::array<int, kNetPadded> blue_{};
  alignas(64) std::array<int, kNetSize> freq_{};
  alignas(64) std::array<int, kNetSize> bias_{};
  alignas(64) std::array<std::uint16_t, kNetSize> red16_{};
  alignas(64) std::array<std::uint16_t, kNetSize> green16_{};
  alignas(64) std::array<std::uint16_t, kNetSize> blue16_{};
  alignas(64) std::array<std::uint16_t, kNetSize> freq16_{};
  bool narrow_ = true;
  std::array<int, kInitRad> radpower_{};
  std::array<int, 2 * kWeightCentre + 16> weights_{};
  std::array<int, 2 * kWeightCentre + 16> fused_weights_{};
};

// Nearest palette entry (sum of absolute differences) by a search outward from the entry of closest
// green, with a cache per exact colour so repeated map colours cost one lookup.
class PaletteIndex {
 public:
  explicit PaletteIndex(const std::vector<std::array<std::uint8_t, 3>>& palette) : palette_(palette) {
    order_.resize(palette.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<int>(i);
    std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) { return palette_[a][1] < palette_[b][1]; });
    for (int g = 0; g < 256; ++g) {
      std::size_t pos = 0;
      while (pos + 1 < order_.size() && palette_[order_[pos]][1] < g) ++pos;
      start_[g] = static_cast<int>(pos);
    }
  }

  std::uint8_t nearest(std::uint8_t r, std::uint8_t g, std::uint8_t b) const {
    int best = std::numeric_limits<int>::max(), best_index = 0;
    const int n = static_cast<int>(order_.size());
    int up = start_[g], down = start_[g] - 1;
    while (up < n || down >= 0) {
      if (up < n) {
        const auto& c = palette_[order_[up]];
        const int dg = c[1] - g;
        if (dg >= best) {
          up = n;
        } else {
          const int d = dg + std::abs(c[0] - r) + std::abs(c[2] - b);
          if (d < best) {
            best = d;
            best_index = order_[up];
          }
          ++up;
        }
      }
      if (down >= 0) {
        const auto& c = palette_[order_[down]];
        const int dg = g - c[1];
        if (dg >= best) {
          down = -1;
        } else {
          const int d = dg + std::abs(c[0] - r) + std::abs(c[2] - b);
          if (d < best) {
            best = d;
            best_index = order_[down];
          }
          --down;
        }
      }
    }
    return static_cast<std::uint8_t>(best_index);
  }

 private:
  const std::vector<std::array<std::uint8_t, 3>>& palette_;
  std::vector<int> order_;
  std::array<int, 256> start_{};
};

struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

std::expected<DecodedPng, BoxedError> read_png_rgba(const std::filesystem::path& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return std::unexpected(boxed_error(fmt::format("cannot read PNG {}: {}", path.string(), image.message)));
  if (image.width > 65535 || image.height > 65535) {
    png_image_free(&image);
    return std::unexpected(boxed_error(
        fmt::format("PNG {} is {}x{}, larger than a GIF frame can be", path.string(), image.width, image.height)));
  }
  image.format = PNG_FORMAT_RGBA;
  DecodedPng out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(boxed_error(fmt::format("cannot read PNG {}: {}", path.string(), message)));
  }
  return out;
}

int append_bytes(GifFileType* gif, const GifByteType* bytes, int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), bytes, bytes + length);
  return length;
}

BoxedError gif_error(int code) {
  const char* text = GifErrorString(code);
  return boxed_error(fmt::format("GIF encoder error: {}", text ? text : "unknown"));
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    if (gif) EGifCloseFile(gif, &ignored);
  }
};

// One frame as the file stores it: its graphic control extension (the delay, disposal "restore to
// background"), its image descriptor with its own 256-colour table, and its LZW-coded indices. Each
// frame's bytes depend on its own pixels only, so frames are coded on the pool and the file is their
// bytes in order. The encoder writes a header and a screen descriptor before any frame and a trailer
// after the last; those are left out.
struct CodedFrame {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bytes;
};

constexpr std::size_t kGifHeaderBytes = 6 + 7;  // "GIF89a" and a screen descriptor without a table
// A graphic control extension, an image descriptor, its 256-colour table and the code size.
constexpr std::size_t kFramePrefixBytes = 8 + 10 + 3 * 256 + 1;

// The image data of a frame with a 256-colour table: the code size byte is written with the image
// descriptor; this is the rest, as giflib codes it: a clear code first, a code table of prefix and
// pixel keys up to code 4094 and then a clear code, the code width raised after the first code written
// once the next free code needs it, the end code, and sub-blocks of 255 bytes closed by an empty one.
void append_lzw(std::span<const std::uint8_t> indices, std::vector<std::uint8_t>& out) {
  constexpr int kClear = 256, kEnd = 257, kFirstFree = 258, kFull = 4095;
  // Open addressing on (prefix << 8 | pixel) << 12 | code; at most 4094 - 257 keys in 2^14 slots.
  constexpr int kSlotBits = 14;
  constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // code 4095 is never given
  std::vector<std::uint32_t> slots(std::size_t{1} << kSlotBits, kEmpty);
  std::vector<std::uint8_t> raw;
  raw.reserve(indices.size() / 2 + 16);
  std::uint64_t bits = 0;
  int held = 0, width = 9, next = kFirstFree;
  const auto put = [&](int code) {
    bits |= std::uint64_t(code) << held;
    held += width;
    while (held >= 8) {
      raw.push_back(static_cast<std::uint8_t>(bits));
      bits >>= 8;
      held -= 8;
    }
    if (next >= (1 << width)) ++width;
  };
  put(kClear);
  if (!indices.empty()) {
    int current = indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
      const int pixel = indices[i];
      const std::uint32_t key = (static_cast<std::uint32_t>(current) << 8) | static_cast<std::uint32_t>(pixel);
      std::uint32_t slot = (key * 2654435761u) >> (32 - kSlotBits);
      std::uint32_t found;
      while ((found = slots[slot]) != kEmpty && (found >> 12) != key) slot = (slot + 1) & ((1u << kSlotBits) - 1);
      if (found != kEmpty) {
        current = static_cast<int>(found & 0xfff);
        continue;
      }
      put(current);
      current = pixel;
      if (next >= kFull) {
        put(kClear);
        next = kFirstFree;
        width = 9;
        std::fill(slots.begin(), slots.end(), kEmpty);
      } else {
        slots[slot] = (key << 12) | static_cast<std::uint32_t>(next++);
      }
    }
    put(current);
  }
  put(kEnd);
  while (held > 0) {
    raw.push_back(static_cast<std::uint8_t>(bits));
    bits >>= 8;
    held -= 8;
  }
  out.reserve(out.size() + raw.size() + raw.size() / 255 + 2);
  for (std::size_t at = 0; at < raw.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, raw.size() - at);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  out.push_back(0);
}

std::expected<CodedFrame, BoxedError> code_frame(const GoesSatelliteArtifact& artifact, std::uint16_t delay) {
  corvane_core::stop_if_interrupted();
  auto png = read_png_rgba(artifact.png_path);
  if (!png) return std::unexpected(png.error());
  const int w = static_cast<int>(png->width), h = static_cast<int>(png->height);
  QuantisedImage q = quantise_rgba(png->rgba, 1);
  png->rgba = {};  // the decoded pixels go before the frame is coded

  CodedFrame out;
  out.width = w;
  out.height = h;
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(EGifOpen(&out.bytes, append_bytes, &error));
  if (!gif) return std::unexpected(gif_error(error));
  EGifSetGifVersion(gif.get(), true);
  if (EGifPutScreenDesc(gif.get(), w, h, 8, 0, nullptr) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
  if (out.bytes.size() != kGifHeaderBytes)
    return std::unexpected(boxed_error("GIF encoder error: unexpected header length"));
  GraphicsControlBlock gcb{};
  gcb.DisposalMode = DISPOSE_BACKGROUND;
  gcb.UserInputFlag = false;
  gcb.DelayTime = delay;
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  GifByteType ext[4];
  EGifGCBToExtension(&gcb, ext);
  if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, sizeof ext, ext) == GIF_ERROR)
    return std::unexpected(gif_error(gif->Error));
  std::array<GifColorType, 256> colours{};
  for (std::size_t i = 0; i < q.palette.size() && i < colours.size(); ++i)
    colours[i] = GifColorType{q.palette[i][0], q.palette[i][1], q.palette[i][2]};
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  if (!map) return std::unexpected(boxed_error("GIF encoder error: cannot make a colour map"));
  const int put = EGifPutImageDesc(gif.get(), 0, 0, w, h, false, map);
  GifFreeMapObject(map);
  if (put == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
  // The encoder has written the descriptor, the table and the code size; the coded pixels follow,
  // and the encoder is closed without them (its trailer is dropped).
  if (out.bytes.size() != kGifHeaderBytes + kFramePrefixBytes || out.bytes.back() != 8)
    return std::unexpected(boxed_error("GIF encoder error: unexpected image descriptor"));
  const std::size_t described = out.bytes.size();
  if (EGifCloseFile(gif.release(), &error) == GIF_ERROR) return std::unexpected(gif_error(error));
  out.bytes.resize(described);
  append_lzw(q.indices, out.bytes);
  out.bytes.erase(out.bytes.begin(), out.bytes.begin() + kGifHeaderBytes);
  return out;
}

}  // namespace

std::uint16_t gif_delay_centiseconds(std::uint32_t delay_ms) {
  if (delay_ms >= 655'360) return 65535;
  return static_cast<std::uint16_t>(std::max<std::uint32_t>(delay_ms, 20) / 10);
}

namespace {

QuantisedImage quantise(std::span<const std::uint8_t> rgba, int sample_factor, NeuQuantKernels kernels) {
  if (!neuquant_kernels_run_here(kernels)) kernels = NeuQuantKernels::Portable;
  NeuQuant net(rgba, std::max(sample_factor, 1), kernels);
  net.learn();
  QuantisedImage out;
  out.palette = net.palette();
  const PaletteIndex index(out.palette);
  const std::size_t pixels = rgba.size() / 4;
  out.indices.resize(pixels);
  // Map frames repeat few colours (a satellite scene in grey or a few hues over flat basemap colours):
  // the last colour, then a table of recent colours by hash, answer most pixels without a search.
  constexpr int kCacheBits = 14;
  constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // no colour has it: colours are 24 bits
  std::vector<std::uint32_t> cached_key(std::size_t{1} << kCacheBits, kEmpty);
  std::vector<std::uint8_t> cached_index(std::size_t{1} << kCacheBits);
  std::uint32_t last_key = kEmpty;
  std::uint8_t last = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = rgba.data() + i * 4;
    const std::uint32_t key = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
    if (key != last_key) {
      const std::uint32_t slot = (key * 2654435761u) >> (32 - kCacheBits);
      if (cached_key[slot] != key) {
        cached_key[slot] = key;
        cached_index[slot] = index.nearest(p[0], p[1], p[2]);
      }
      last = cached_index[slot];
      last_key = key;
    }
    out.indices[i] = last;
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> lzw_image_data(std::span<const std::uint8_t> indices) {
  std::vector<std::uint8_t> out;
  append_lzw(indices, out);
  return out;
}

bool neuquant_kernels_run_here(NeuQuantKernels kernels) {
  switch (kernels) {
    case NeuQuantKernels::Portable:
      return true;
#if defined(CORVANE_NEUQUANT_WIDE)
    case NeuQuantKernels::Avx2:
      return __builtin_cpu_supports("avx2") &&
             corvane_core::instruction_set_allowed(corvane_core::InstructionSet::Avx2);
    case NeuQuantKernels::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             corvane_core::instruction_set_allowed(corvane_core::InstructionSet::Avx512);
#else
    case NeuQuantKernels::Avx2:
    case NeuQuantKernels::Avx512:
      return false;
#endif
  }
  return false;
}

QuantisedImage quantise_rgba(std::span<const std::uint8_t> rgba, int sample_factor) {
  // Asked on each call (a few loads): a test may lower the instruction-set ceiling.
  const NeuQuantKernels widest = neuquant_kernels_run_here(NeuQuantKernels::Avx512) ? NeuQuantKernels::Avx512
                                 : neuquant_kernels_run_here(NeuQuantKernels::Avx2)
                                     ? NeuQuantKernels::Avx2
                                     : NeuQuantKernels::Portable;
  return quantise(rgba, sample_factor, widest);
}

QuantisedImage quantise_rgba_with(std::span<const std::uint8_t> rgba, NeuQuantKernels kernels, int sample_factor) {
  return quantise(rgba, sample_factor, kernels);
}

std::expected<std::filesystem::path, BoxedError> write_sequence_gif(
    std::span<const GoesSatelliteArtifact> artifacts, const std::filesystem::path& gif_path,
    std::uint32_t delay_ms) {
  if (artifacts.empty()) return std::unexpected(boxed_error("cannot build GOES sequence GIF without artifacts"));
  std::vector<const GoesSatelliteArtifact*> frames;
  for (const auto& a : artifacts)
    if (a.product == artifacts.front().product) frames.push_back(&a);
  if (frames.size() < 2)
    return std::unexpected(boxed_error("GOES sequence GIF requires at least two frames for one product"));
  std::stable_sort(frames.begin(), frames.end(),
                   [](const auto* a, const auto* b) { return a->scan_time_utc < b->scan_time_utc; });

  std::vector<std::uint8_t> bytes;
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(EGifOpen(&bytes, append_bytes, &error));
  if (!gif) return std::unexpected(gif_error(error));
  EGifSetGifVersion(gif.get(), true);
  const std::uint16_t delay = gif_delay_centiseconds(delay_ms);

  // Frames are decoded, quantised and coded on the pool, a bounded number at a time, and appended
  // strictly in order; the file is the same as one frame after another would give. A frame holds its
  // decoded pixels only while it is quantised, and its coded bytes until it is appended.
  const auto put_frame = [&](const CodedFrame& frame, bool first) -> std::expected<void, BoxedError> {
    if (first) {
      if (EGifPutScreenDesc(gif.get(), frame.width, frame.height, 8, 0, nullptr) == GIF_ERROR)
        return std::unexpected(gif_error(gif->Error));
      static const GifByteType kNetscape[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
      static const GifByteType kLoopForever[] = {1, 0, 0};
      if (EGifPutExtensionLeader(gif.get(), APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
          EGifPutExtensionBlock(gif.get(), sizeof kNetscape, kNetscape) == GIF_ERROR ||
          EGifPutExtensionBlock(gif.get(), sizeof kLoopForever, kLoopForever) == GIF_ERROR ||
          EGifPutExtensionTrailer(gif.get()) == GIF_ERROR)
        return std::unexpected(gif_error(gif->Error));
    }
    bytes.insert(bytes.end(), frame.bytes.begin(), frame.bytes.end());
    return {};
  };

  using Slot = std::shared_ptr<std::expected<CodedFrame, BoxedError>>;
  const std::size_t in_flight = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
  std::size_t next = 0;
  std::atomic<bool> stop{false};
  std::optional<BoxedError> failure;
  bool first = true;
  // A frame's decode, quantising and coding ask for Ctrl-C; a stop ends the pipeline with nothing
  // written, so the target keeps whatever whole file it held.
  try {
    tbb::parallel_pipeline(
        in_flight,
        tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                            [&](tbb::flow_control& control) -> std::size_t {
                                              if (next == frames.size() || stop.load(std::memory_order_relaxed)) {
                                                control.stop();
                                                return 0;
                                              }
                                              return next++;
                                            }) &
            tbb::make_filter<std::size_t, Slot>(
                tbb::filter_mode::parallel,
                [&](std::size_t i) {
                  // A frame after a failure is not worth decoding; it will not be written.
                  if (stop.load(std::memory_order_relaxed))
                    return std::make_shared<std::expected<CodedFrame, BoxedError>>(
                        std::unexpected(boxed_error("skipped")));
                  return std::make_shared<std::expected<CodedFrame, BoxedError>>(code_frame(*frames[i], delay));
                }) &
            tbb::make_filter<Slot, void>(tbb::filter_mode::serial_in_order, [&](const Slot& slot) {
              if (failure) return;
              std::expected<void, BoxedError> put =
                  *slot ? put_frame(**slot, first) : std::expected<void, BoxedError>(std::unexpected(slot->error()));
              first = false;
              if (!put) {
                failure = std::move(put.error());
                stop.store(true, std::memory_order_relaxed);
              }
            }));
  } catch (const corvane_core::Interrupted&) {
    return std::unexpected(interrupted_error());
  }
  if (failure) return std::unexpected(std::move(*failure));
  // Closing writes the trailer; its failure is reported and no file replaces the target.
  if (EGifCloseFile(gif.release(), &error) == GIF_ERROR) return std::unexpected(gif_error(error));
  const auto cannot_write = [&](const std::string& why) {
    return std::unexpected(boxed_error(fmt::format("cannot write {}: {}", gif_path.string(), why)));
  };
  if (gif_path.has_parent_path()) {
    if (const std::error_code made = corvane_core::create_folders(gif_path.parent_path()))
      return std::unexpected(boxed_error(
          corvane_core::cannot_create_folder_text("output folder", gif_path.parent_path(), made)));
  }
  if (auto written = corvane_core::write_output_file(gif_path, bytes, 0644); !written) {
    if (written.error().refused.empty())
      return std::unexpected(
          boxed_error(corvane_core::cannot_write_file_text(gif_path, written.error().code)));
    return cannot_write(fmt::format("it is {}", written.error().refused));
  }
  return gif_path;
}

}  // namespace corvane_products::satellite::batch
