// The inverse-projected fill: every pixel of the frame is projected back to the grid, through a
// table of grid positions that the maps of one domain share.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/instruction_set.hpp"
#include "render/bands.hpp"
#include "render/render_internal.hpp"
#include "render/shared_build_cache.hpp"

namespace corvane_render {

using render_internal::sample_cell;
static_assert(sizeof(Rgba) == 4, "a pixel is its four bytes");

namespace {

// std::fmod(x, p) for p > 0, without the library call when |x| < 2p: x itself below p, and x - p
// (or x + p) between p and 2p, which is exact there (the operands are within a factor of two).
inline double fmod_near(double x, double p) {
  if (x > -p && x < p) return x;
  if (x >= p && x < 2.0 * p) return x - p;
  if (x < -p && x > -2.0 * p) return x + p;
  return std::fmod(x, p);
}

}  // namespace

namespace {

// The grid position of every pixel of an inverse fill depends on the frame, the projection and the
// grid's geometry, never on the values: maps of one domain share it. A few tables are kept, keyed by
// the bytes of everything that goes into them; NaN marks a pixel that draws nothing.
// A table is built once: renders that want it meanwhile wait for the one that builds it.
struct InversePositions {
  // w * h positions, row after row; written once each as the table is built (a frame's pixels are
  // millions of doubles: set to NaN first they would cost a pass of their own). A few zeros follow
  // the last row, which the fill's vector steps may read past a row's end.
  std::unique_ptr<double[]> fx, fy;
  // The pixels of each row cut into runs that fall in one grid cell of the bilinear fill: a coarse
  // grid covers hundreds of pixels with a cell, whose corners are then read once, and whose pixels
  // all take one colour when its corners lie well inside one colour bin. Left empty when the cells
  // are about as small as the pixels (a run per pixel or two would cost more than it saves).
  struct Run {
    std::uint32_t px_begin, px_end;  // [begin, end) of the row
    std::uint32_t x0, y0;            // the cell's first corner, as the per-pixel fill finds it
  };
  std::vector<Run> runs;
  std::vector<std::size_t> row_runs;  // h + 1 offsets into `runs`
  // Whether some pixels of the frame lie on the grid, and whether some lie off it.
  bool covers_some = false, misses_some = false;
};

// The cell of a table position, as the bilinear fill takes it.
inline std::size_t cell_x0(double fx, std::size_t nx) {
  return std::min(std::size_t(std::floor(fx)), nx - 1);
}
inline std::size_t cell_y0(double fy) {
  return std::size_t(std::floor(fy));
}

// Cuts the rows of a built table into runs of one cell each; leaves them empty when the average run
// would be shorter than `kMinMeanRun` pixels.
constexpr std::size_t kMinMeanRun = 8;

void build_runs(InversePositions& T, std::uint32_t w, std::uint32_t h, std::size_t nx, std::size_t ny) {
  if (nx >= (std::size_t(1) << 32) || ny >= (std::size_t(1) << 32)) return;
  // Counted per row first (in parallel), so the runs can be laid out in one array by row.
  std::vector<std::size_t> counts(std::size_t(h) + 1, 0);
  auto walk = [&](std::uint32_t py, auto&& emit) {
    const double* FX = T.fx.get() + std::size_t(py) * w;
    const double* FY = T.fy.get() + std::size_t(py) * w;
    std::uint32_t px = 0;
    while (px < w) {
      if (std::isnan(FX[px])) {
        ++px;
        continue;
      }
      const std::size_t x0 = cell_x0(FX[px], nx), y0 = cell_y0(FY[px]);
      std::uint32_t end = px + 1;
      while (end < w && !std::isnan(FX[end]) && cell_x0(FX[end], nx) == x0 && cell_y0(FY[end]) == y0) ++end;
      emit(InversePositions::Run{px, end, std::uint32_t(x0), std::uint32_t(y0)});
      px = end;
    }
  };
  bands::run(h, 16, [&](std::int64_t r0, std::int64_t r1) {
    for (std::uint32_t py = std::uint32_t(r0); py <= std::uint32_t(r1); ++py) {
      std::size_t n = 0;
      walk(py, [&](const InversePositions::Run&) { ++n; });
      counts[py + 1] = n;
    }
  });
  for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
  if (counts.back() == 0 || counts.back() * kMinMeanRun > std::size_t(w) * h) return;
  T.runs.resize(counts.back());
  bands::run(h, 16, [&](std::int64_t r0, std::int64_t r1) {
    for (std::uint32_t py = std::uint32_t(r0); py <= std::uint32_t(r1); ++py) {
      std::size_t at = counts[py];
      walk(py, [&](const InversePositions::Run& run) { T.runs[at++] = run; });
    }
  });
  T.row_runs = std::move(counts);
}

// 16 bytes a pixel: four tables of a 1400 x 1100 frame hold about 100 MB.
SharedBuildCache<InversePositions> g_inverse_tables(4);

template <class T>
void put_bytes(std::vector<std::uint8_t>& key, const T& v) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
  key.insert(key.end(), b, b + sizeof(T));
}

// The colour class of a finite value: every value of one class takes one colour (masked, or the
// count of levels at or below it: the bin). Classes rise with the value when the levels do.
inline std::int64_t colour_class(const LeveledColormap& map, double v) {
  if (map.mask_below && v < *map.mask_below) return -1;
  return std::int64_t(colormap_detail::levels_at_or_below(map.levels, v));
}

// The bilinear fill run by run. A run whose cell has four finite corners spanning [lo, hi] draws
// values within [lo, hi] up to the rounding of the interpolation (a few units in the last place of
// the largest corner): when lo and hi, widened far beyond that rounding, share a colour class, every
// pixel of the run takes the colour of lo, exactly what sampling each pixel would give. Other runs
// sample each pixel with the same arithmetic as the per-pixel fill.
constexpr double kWiden = 1e-12;    // relative; the interpolation's rounding is below 1e-15
constexpr double kLargest = 1e300;  // corners far from overflow in the interpolation

// Whether a colour held as its four bytes (in memory order r, g, b, a) has any alpha.
inline bool opaque_part(std::uint32_t color) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &color, 4);
  return bytes[3] != 0;
}

// What a cell's runs draw: sampled pixel by pixel, or all in one colour.
struct CellFill {
  bool uniform = false;
  Rgba color{};
};

// The cell with first corner (x0, y0), its corners read as the runs read them.
struct CellCorners {
  double z00, z10, z01, z11;
  bool full;
};

inline CellCorners cell_corners(const std::vector<double>& values, std::size_t nx, std::size_t ny,
                                std::size_t period, std::size_t x0, std::size_t y0) {
  // The remainder only at the seam: a division for every run costs more than the rest of its set-up.
  const std::size_t x1 = period ? (x0 + 1 < period ? x0 + 1 : (x0 + 1) % period) : std::min(x0 + 1, nx - 1);
  const std::size_t y1 = std::min(y0 + 1, ny - 1);
  CellCorners c{values[y0 * nx + x0], values[y0 * nx + x1], values[y1 * nx + x0], values[y1 * nx + x1], false};
  c.full = std::isfinite(c.z00) && std::isfinite(c.z10) && std::isfinite(c.z01) && std::isfinite(c.z11);
  return c;
}

inline CellFill cell_fill(const CellCorners& c, const LeveledColormap& map, ColorLookup& lookup) {
  if (!c.full) return {};
  const double lo = std::min(std::min(c.z00, c.z10), std::min(c.z01, c.z11));
  const double hi = std::max(std::max(c.z00, c.z10), std::max(c.z01, c.z11));
  const double big = std::max(std::fabs(lo), std::fabs(hi));
  const double m = big * kWiden;
  if (big < kLargest && colour_class(map, lo - m) == colour_class(map, hi + m)) return {true, lookup(lo)};
  return {};
}

// cell_fill's decision where the lookup's buckets make it at once: the widened corner range under
// the mask threshold, inside one bucket that no level cuts, or wholly on one side of the buckets and
// of the mask threshold.
// Every value of the cell's pixels then takes that colour from word() (the bucket of a value rises
// with it), so the runs draw what sampling each pixel draws. Undecided otherwise.
inline CellFill bucket_fill(const CellCorners& c, const ColorLookup::Buckets::Numbers& t) {
  if (t.bucket == nullptr) return {};
  const double lo = std::min(std::min(c.z00, c.z10), std::min(c.z01, c.z11));
  const double hi = std::max(std::max(c.z00, c.z10), std::max(c.z01, c.z11));
  const double big = std::max(std::fabs(lo), std::fabs(hi));
  const double m = big * kWiden;
  if (!(big < kLargest)) return {};
  const double a = lo - m, b = hi + m;
  std::uint32_t word;
  if (b < t.mask) {
    word = 0;  // all masked
  } else if (a >= t.first && b < t.last) {
    const double fa = (a - t.first) * t.scale, fb = (b - t.first) * t.scale;
    const std::size_t ia = fa < t.count ? std::size_t(std::int64_t(fa)) : t.top;
    const std::size_t ib = fb < t.count ? std::size_t(std::int64_t(fb)) : t.top;
    if (ia != ib || t.bucket[ia].level != -std::numeric_limits<double>::infinity()) return {};
    word = t.bucket[ia].above;
  } else if (b < t.first || a >= t.last) {
    if ((a < t.mask) != (b < t.mask)) return {};
    word = a < t.mask ? 0u : b < t.first ? t.under : t.over;
  } else {
    return {};
  }
  return {true, std::bit_cast<Rgba>(word)};
}

// The bilinear values of the n pixels of one full cell into `out`: the same operations, in the same
// order, as bilinear_corners, four lanes at a time. The last step may write (and read positions)
// up to three places past n: a row's values have room for that, and the table keeps that much
// beyond its last row.
constexpr std::uint32_t kSpill = 3;

[[gnu::always_inline]] inline void bilinear_lanes(const CellCorners& c, const double* fx, const double* fy,
                                                  double cx, double cy, std::uint32_t n, double* out) {
  using Lanes = double __attribute__((vector_size(32)));
  const Lanes z00{c.z00, c.z00, c.z00, c.z00}, z10{c.z10, c.z10, c.z10, c.z10};
  const Lanes z01{c.z01, c.z01, c.z01, c.z01}, z11{c.z11, c.z11, c.z11, c.z11};
  const Lanes ox{cx, cx, cx, cx}, oy{cy, cy, cy, cy}, one{1.0, 1.0, 1.0, 1.0};
  for (std::uint32_t k = 0; k < n; k += 4) {
    Lanes x, y;
    std::memcpy(&x, fx + k, sizeof x);
    std::memcpy(&y, fy + k, sizeof y);
    const Lanes tx = x - ox, ty = y - oy;
    const Lanes v = (z00 * (one - tx) + z10 * tx) * (one - ty) + (z01 * (one - tx) + z11 * tx) * ty;
    std::memcpy(out + k, &v, sizeof v);
  }
}

// The colours of n values written to the pixels at `dst`: those with some alpha, and with `whole`
// the others as zeros.
inline void put_colours(const ColorLookup::Buckets& pick, const double* values, std::uint32_t n,
                        std::uint8_t* dst, bool whole) {
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t color = pick.word(values[k]);
    if (opaque_part(color)) {
      std::memcpy(dst + std::size_t(k) * 4, &color, 4);
    } else if (whole) {
      std::memset(dst + std::size_t(k) * 4, 0, 4);
    }
  }
}

#if defined(__x86_64__)
// put_colours four values at a time where the processor has four-lane registers: each value's
// bucket found by the same arithmetic as ColorLookup::Buckets::word and the colour picked by the side of the
// level, without a branch per pixel (the values of a cell cross levels in no order a predictor learns). A
// value outside the buckets takes the colour of its side (or none: NaN, masked) by the same rule. Four values
// of which one falls in a bucket that several levels cut go through word() itself.
// The four 64-bit lane masks of a comparison as four 32-bit ones (`low_halves` picks them).
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i narrow_lanes(__m256d lanes, __m256i low_halves) {
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(lanes), low_halves));
}

[[gnu::target("avx2")]] void put_colours_wide(const ColorLookup::Buckets& pick, const double* values,
                                              std::uint32_t n, std::uint8_t* dst, bool whole) {
  static_assert(sizeof(ColorLookup::Bucket) == 16 && offsetof(ColorLookup::Bucket, below) == 8 &&
                    offsetof(ColorLookup::Bucket, above) == 12,
                "a bucket is read as a double and two words");
  const ColorLookup::Buckets::Numbers t = pick.numbers();
  std::uint32_t k = 0;
  if (t.bucket != nullptr) {
    const __m256d first = _mm256_set1_pd(t.first), last = _mm256_set1_pd(t.last);
    const __m256d scale = _mm256_set1_pd(t.scale), count = _mm256_set1_pd(t.count);
    const __m256d mask = _mm256_set1_pd(t.mask);
    const __m128i under = _mm_set1_epi32(static_cast<int>(t.under)),
                  over = _mm_set1_epi32(static_cast<int>(t.over));
    const __m128i top = _mm_set1_epi32(static_cast<int>(t.top));
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; k + 4 <= n; k += 4) {
      const __m256d v = _mm256_loadu_pd(values + k);
      const __m256d inside =
          _mm256_and_pd(_mm256_cmp_pd(v, first, _CMP_GE_OQ), _mm256_cmp_pd(v, last, _CMP_LT_OQ));
      const int inside_lanes = _mm256_movemask_pd(inside);
      __m128i color;
      if (inside_lanes == 0) {
        color = _mm_setzero_si128();
      } else {
        const __m256d f = _mm256_mul_pd(_mm256_sub_pd(v, first), scale);
        __m128i at = _mm_blendv_epi8(top, _mm256_cvttpd_epi32(f),
                                     narrow_lanes(_mm256_cmp_pd(f, count, _CMP_LT_OQ), low_halves));
        // A value outside reads the first bucket (its colour is taken from the side below).
        if (inside_lanes != 0xF) at = _mm_and_si128(at, narrow_lanes(inside, low_halves));
        // The four buckets read one by one (a gather costs more here than four loads), then turned
        // into a vector of levels and one of each colour.
        alignas(16) std::int32_t slot[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(slot), at);
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.bucket + slot[0]));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.bucket + slot[1]));
        const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.bucket + slot[2]));
        const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.bucket + slot[3]));
        // Levels: the low halves of the four; colours: the high halves, (below, above) pairs.
        const __m256d level = _mm256_setr_m128d(_mm_castsi128_pd(_mm_unpacklo_epi64(b0, b1)),
                                                _mm_castsi128_pd(_mm_unpacklo_epi64(b2, b3)));
        if (_mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(level, level, _CMP_UNORD_Q), inside)) != 0) {
          put_colours(pick, values + k, 4, dst + std::size_t(k) * 4, whole);
          continue;
        }
        const __m128i pairs01 = _mm_unpackhi_epi64(b0, b1), pairs23 = _mm_unpackhi_epi64(b2, b3);
        const __m128i below = _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(pairs01), _mm_castsi128_ps(pairs23), _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i above = _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(pairs01), _mm_castsi128_ps(pairs23), _MM_SHUFFLE(3, 1, 3, 1)));
        color = _mm_blendv_epi8(below, above, narrow_lanes(_mm256_cmp_pd(level, v, _CMP_LE_OQ), low_halves));
      }
      if (inside_lanes != 0xF) {
        // Outside: `over`, or `under` below the first level; none for NaN and under the mask.
        const __m128i side =
            _mm_blendv_epi8(over, under, narrow_lanes(_mm256_cmp_pd(v, first, _CMP_LT_OQ), low_halves));
        const __m128i none = narrow_lanes(
            _mm256_or_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q), _mm256_cmp_pd(v, mask, _CMP_LT_OQ)), low_halves);
        color = _mm_blendv_epi8(_mm_andnot_si128(none, side), color, narrow_lanes(inside, low_halves));
      }
      const __m128i clear = _mm_cmpeq_epi32(_mm_and_si128(color, alpha), _mm_setzero_si128());
      if (whole) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + std::size_t(k) * 4),
                         _mm_andnot_si128(clear, color));
      } else {
        _mm_maskstore_epi32(reinterpret_cast<int*>(dst + std::size_t(k) * 4),
                            _mm_xor_si128(clear, _mm_set1_epi32(-1)), color);
      }
    }
  }
  put_colours(pick, values + k, n - k, dst + std::size_t(k) * 4, whole);
}
#endif

// Runs at least this long have their cell's decision made (one colour for the whole run, or each
// pixel's own): a shorter run's pixels cost less to colour one by one than the decision does.
constexpr std::uint32_t kDecidedRun = 16;

// The rows [r0, r1] of fill_runs. A row's values are worked out run by run into `values` (whole
// vectors: a run's last step spills into the next run's place, which that run then writes), and
// the colours of each stretch of adjacent runs are then found in one pass, so the colour loop runs
// long. A run that takes one colour ends a stretch and is written on its own.
struct RunFill {
  RgbaImage& layer;
  const InversePositions& T;
  const std::vector<double>& grid;
  std::size_t ny, nx, period;
  const LeveledColormap& map;
  const ColorLookup& shared;
  const std::vector<CellFill>& cells;
  bool classes;
  ByteMask* footprint;
  bool whole;
};

template <bool kWide>
[[gnu::always_inline]] inline void fill_run_rows(const RunFill& F, std::uint32_t r0, std::uint32_t r1) {
  const std::uint32_t w = F.layer.width;
  const bool whole = F.whole;
  ColorLookup lookup = F.shared;
  // The lookup's numbers held here while the pixels are written.
  const ColorLookup::Buckets pick(lookup);
  const ColorLookup::Buckets::Numbers numbers = pick.numbers();
  auto colours = [&](const double* values, std::uint32_t n, std::uint8_t* dst) {
#if defined(__x86_64__)
    if constexpr (kWide) return put_colours_wide(pick, values, n, dst, whole);
#endif
    put_colours(pick, values, n, dst, whole);
  };
  const auto values = std::make_unique_for_overwrite<double[]>(std::size_t(w) + kSpill);
  for (std::uint32_t py = r0; py <= r1; ++py) {
    const double* FX = F.T.fx.get() + std::size_t(py) * w;
    const double* FY = F.T.fy.get() + std::size_t(py) * w;
    std::uint8_t* row = F.layer.pixels.data() + std::size_t(py) * w * 4;
    std::uint32_t written = 0;  // with `whole`: the pixels of the row before it are written
    // [from, to): the stretch of adjacent runs whose values wait for their colours.
    std::uint32_t from = 0, to = 0;
    auto flush = [&] {
      if (to > from) colours(values.get() + from, to - from, row + std::size_t(from) * 4);
      from = to;
    };
    std::uint32_t marked_from = 0, marked_to = 0;
    auto mark = [&] {
      if (F.footprint != nullptr && marked_to > marked_from)
        std::memset(F.footprint->row(py) + marked_from, 255, marked_to - marked_from);
    };
    for (std::size_t r = F.T.row_runs[py]; r < F.T.row_runs[py + 1]; ++r) {
      const InversePositions::Run& run = F.T.runs[r];
      if (run.px_begin != to) {
        flush();
        from = to = run.px_begin;
      }
      if (whole) {
        if (run.px_begin > written)
          std::memset(row + std::size_t(written) * 4, 0, std::size_t(run.px_begin - written) * 4);
        written = run.px_end;
      }
      // The footprint marked once for each stretch of adjacent runs.
      if (run.px_begin != marked_to) {
        mark();
        marked_from = run.px_begin;
      }
      marked_to = run.px_end;
      const std::size_t x0 = run.x0, y0 = run.y0;
      const std::uint32_t n = run.px_end - run.px_begin;
      const CellCorners c = cell_corners(F.grid, F.nx, F.ny, F.period, x0, y0);
      if (F.classes && c.full && n > 1) {
        CellFill f;
        if (!F.cells.empty()) {
          f = F.cells[y0 * F.nx + x0];
        } else {
          f = bucket_fill(c, numbers);
          if (!f.uniform && n >= kDecidedRun) f = cell_fill(c, F.map, lookup);
        }
        if (f.uniform) {
          flush();
          if (f.color.a != 0) {
            for (std::uint32_t px = run.px_begin; px < run.px_end; ++px)
              std::memcpy(row + std::size_t(px) * 4, &f.color, 4);
          } else if (whole) {
            std::memset(row + std::size_t(run.px_begin) * 4, 0, std::size_t(n) * 4);
          }
          from = to = run.px_end;
          continue;
        }
      }
      // The corner test taken out of the pixel loop: the same arithmetic as sample_cell.
      const double cx = double(x0), cy = double(y0);
      double* out = values.get() + run.px_begin;
      if (c.full) {
        bilinear_lanes(c, FX + run.px_begin, FY + run.px_begin, cx, cy, n, out);
      } else {
        for (std::uint32_t k = 0; k < n; ++k)
          out[k] = render_internal::sample_corners(c.z00, c.z10, c.z01, c.z11, FX[run.px_begin + k] - cx,
                                                   FY[run.px_begin + k] - cy);
      }
      to = run.px_end;
    }
    flush();
    mark();
    if (whole && w > written) std::memset(row + std::size_t(written) * 4, 0, std::size_t(w - written) * 4);
  }
}

#if defined(__x86_64__)
// Where the processor has four-lane registers (without fused multiply-adds, which would round the
// values differently).
[[gnu::target("avx2")]] void fill_run_rows_wide(const RunFill& F, std::uint32_t r0, std::uint32_t r1) {
  fill_run_rows<true>(F, r0, r1);
}
#endif

// With `whole` every pixel of the layer is written, those that take no colour (off the grid, or
// transparent) as zeros: the layer may come with any bytes in it. Otherwise only the pixels with
// some alpha are written, over what the layer holds.
void fill_runs(RgbaImage& layer, const InversePositions& T, const std::vector<double>& values, std::size_t ny,
               std::size_t nx, std::size_t period, const LeveledColormap& map, const ColorLookup& shared,
               ByteMask* footprint, bool whole) {
  const bool classes = !map.levels.empty() && !map.colors.empty() &&
                       std::ranges::all_of(map.levels, [](double l) { return std::isfinite(l); }) &&
                       std::ranges::is_sorted(map.levels);
  // A grid with fewer cells than the frame has runs (a coarse grid: every cell is crossed by the
  // runs of many rows) has each cell's decision made once, for all cells, before the rows.
  std::vector<CellFill> cells;
  if (classes && nx * ny <= T.runs.size()) {
    cells.resize(nx * ny);
    bands::run(std::uint32_t(ny), 8, [&](std::int64_t r0, std::int64_t r1) {
      ColorLookup lookup = shared;
      for (std::size_t y0 = std::size_t(r0); y0 <= std::size_t(r1); ++y0)
        for (std::size_t x0 = 0; x0 < nx; ++x0)
          cells[y0 * nx + x0] = cell_fill(cell_corners(values, nx, ny, period, x0, y0), map, lookup);
    });
  }
  const RunFill F{layer, T, values, ny, nx, period, map, shared, cells, classes, footprint, whole};
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const bool wide = avx2 && corvane_core::instruction_set_allowed(corvane_core::InstructionSet::Avx2);
#else
  constexpr bool wide = false;
#endif
  bands::run(layer.height, 16, [&](std::int64_t r0, std::int64_t r1) {
#if defined(__x86_64__)
    if (wide) return fill_run_rows_wide(F, std::uint32_t(r0), std::uint32_t(r1));
#endif
    fill_run_rows<false>(F, std::uint32_t(r0), std::uint32_t(r1));
  });
}

}  // namespace

void render_internal::drop_unheld_inverse_tables() {
  g_inverse_tables.drop_unheld();
}

namespace {

// Where a grid's rows and columns lie in latitude and longitude, as the table reads them.
struct GridGeometry {
  double lat0, dlat, lon0, dlon, centre;
  std::size_t period;  // the columns that go once round the globe; 0 when the grid does not
};

std::optional<GridGeometry> grid_geometry(std::size_t ny, std::size_t nx, const InverseProjectedGrid& grid) {
  const std::size_t n = nx * ny;
  // The points as doubles, or the request's floats (each widened exactly, so the same doubles).
  const bool own = !grid.lat.empty() || !grid.lon.empty();
  const std::size_t n_lat = own ? grid.lat.size() : grid.lat_points.size();
  const std::size_t n_lon = own ? grid.lon.size() : grid.lon_points.size();
  if (n_lat != n || n_lon != n) return std::nullopt;
  auto lat_at = [&](std::size_t i) { return own ? grid.lat[i] : double(grid.lat_points[i]); };
  auto lon_at = [&](std::size_t i) { return own ? grid.lon[i] : double(grid.lon_points[i]); };
  const double lat0 = lat_at(0);
  const double dlat = (lat_at((ny - 1) * nx) - lat0) / double(ny - 1);
  const double lon0 = lon_at(0);
  double dlon = lon_at(1) - lon0;
  if (dlon > 180.0) dlon -= 360.0;
  if (dlon < -180.0) dlon += 360.0;
  if (!std::isfinite(dlat) || std::fabs(dlat) < 1e-9 || !std::isfinite(dlon) || std::fabs(dlon) < 1e-9)
    return std::nullopt;
  const double tol = std::max(1.5 * std::fabs(dlon), 1e-6);
  // The period is the column count whose span is nearest 360 degrees: a grid whose last column
  // repeats the first wraps after nx - 1 columns (taking nx would shift the seam by a column).
  std::size_t period = 0;
  const double e_all = std::fabs(std::fabs(dlon) * double(nx) - 360.0);
  const double e_repeat = std::fabs(std::fabs(dlon) * double(nx - 1) - 360.0);
  if (std::min(e_all, e_repeat) <= tol) period = e_repeat < e_all ? nx - 1 : nx;
  const double centre = lon0 + dlon * double(nx - 1) * 0.5;
  return GridGeometry{lat0, dlat, lon0, dlon, centre, period};
}

// The latitude and longitude (reduced to (-180, 180]) of the projected point (x, y), when it has one.
bool place_of(const ProjectionProjector& proj, double x, double y, double& lat, double& lon) {
  if (!proj.inverse(x, y, lat, lon)) return false;
  lon = fmod_near(lon, 360.0);
  if (lon > 180.0) {
    lon -= 360.0;
  } else if (lon <= -180.0) {
    lon += 360.0;
  }
  return true;
}

// The table of a w x h frame over the grid, from the cache or built (and kept there).
std::shared_ptr<const InversePositions> inverse_table(std::uint32_t w, std::uint32_t h,
                                                      const ProjectedExtent& e, std::size_t ny,
                                                      std::size_t nx, const InverseProjectedGrid& grid,
                                                      const GridGeometry& g) {
  const double lat0 = g.lat0, dlat = g.dlat, lon0 = g.lon0, dlon = g.dlon, centre = g.centre;
  const std::size_t period = g.period;
  const double P = double(period);
  const double wd = double(std::max<std::uint32_t>(w - 1, 1)), hd = double(std::max<std::uint32_t>(h - 1, 1));
  const auto& proj = grid.projector;
  std::vector<std::uint8_t> key;
  for (double d :
       {double(w), double(h), e.x_min, e.x_max, e.y_min, e.y_max, double(nx), double(ny), lat0, dlat, lon0,
        dlon, proj.lambda0, proj.n, proj.a, proj.rho0, proj.k, double(proj.south), double(int(proj.kind))})
    put_bytes(key, d);
  put_bytes(key, proj.lambert);
  put_bytes(key, grid.clip_bounds.has_value());
  if (grid.clip_bounds) put_bytes(key, *grid.clip_bounds);
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  return g_inverse_tables.get(std::move(key), [&]() -> std::shared_ptr<const InversePositions> {
    auto made = std::make_shared<InversePositions>();
    auto& T = *made;
    T.fx = std::make_unique_for_overwrite<double[]>(std::size_t(w) * h + kSpill);
    T.fy = std::make_unique_for_overwrite<double[]>(std::size_t(w) * h + kSpill);
    std::fill_n(T.fx.get() + std::size_t(w) * h, kSpill, 0.0);
    std::fill_n(T.fy.get() + std::size_t(w) * h, kSpill, 0.0);
    // A column's projected x is the same on every row: worked out once per column.
    std::vector<double> xs(w);
    for (std::uint32_t px = 0; px < w; ++px) xs[px] = e.x_min + double(px) / wd * (e.x_max - e.x_min);
    // The grid position of the pixel at (x, y), or none (NaN: the pixel draws nothing).
    auto position = [&](double x, double y, double& fx, double& fy) {
      double lat, lon;
      if (!place_of(proj, x, y, lat, lon)) return false;
      if (grid.clip_bounds && !grid.clip_bounds->contains(lat, lon)) return false;
      if (!std::isfinite(lat) || !std::isfinite(lon)) return false;
      fy = (lat - lat0) / dlat;
      if (!(fy >= 0.0 && fy <= double(ny - 1))) return false;
      if (period) {
        fx = fmod_near((lon - lon0) / dlon, P);
        if (fx < 0.0) fx += P;
      } else {
        // Bring the longitude next to the grid's centre (bounded: at most a few turns).
        for (int k = 0; k < 8 && lon < -180.0; ++k) lon += 360.0;
        for (int k = 0; k < 8 && lon >= 180.0; ++k) lon -= 360.0;
        for (int k = 0; k < 8 && lon < centre - 180.0; ++k) lon += 360.0;
        for (int k = 0; k < 8 && lon > centre + 180.0; ++k) lon -= 360.0;
        fx = (lon - lon0) / dlon;
        if (!(fx >= 0.0 && fx <= double(nx - 1))) return false;
      }
      return true;
    };
    // Every position written once, by the band that holds its row; each band also notes whether it
    // met a pixel on the grid and one off it.
    std::atomic<bool> covers{false}, misses{false};
    bands::run(h, 16, [&](std::int64_t r0, std::int64_t r1) {
      bool band_covers = false, band_misses = false;
      for (std::uint32_t py = std::uint32_t(r0); py <= std::uint32_t(r1); ++py) {
        double* FX = T.fx.get() + std::size_t(py) * w;
        double* FY = T.fy.get() + std::size_t(py) * w;
        const double y = e.y_max - double(py) / hd * (e.y_max - e.y_min);
        if (!std::isfinite(y)) {
          std::fill(FX, FX + w, kNone);
          std::fill(FY, FY + w, kNone);
          band_misses = true;
          continue;
        }
        for (std::uint32_t px = 0; px < w; ++px) {
          double fx, fy;
          if (position(xs[px], y, fx, fy)) {
            FX[px] = fx;
            FY[px] = fy;
            band_covers = true;
          } else {
            FX[px] = kNone;
            FY[px] = kNone;
            band_misses = true;
          }
        }
      }
      if (band_covers) covers.store(true, std::memory_order_relaxed);
      if (band_misses) misses.store(true, std::memory_order_relaxed);
    });
    T.covers_some = covers.load();
    T.misses_some = misses.load();
    build_runs(T, w, h, nx, ny);
    return made;
  });
}

}  // namespace

std::shared_ptr<const void> render_internal::prepare_inverse_table(std::uint32_t w, std::uint32_t h,
                                                                   const ProjectedExtent& e, std::size_t ny,
                                                                   std::size_t nx,
                                                                   const InverseProjectedGrid& grid) {
  if (nx < 2 || ny < 2 || w == 0 || h == 0) return nullptr;
  const auto g = grid_geometry(ny, nx, grid);
  if (!g) return nullptr;
  return inverse_table(w, h, e, ny, nx, grid, *g);
}

bool render_internal::inside_inverse_clip(std::uint32_t w, std::uint32_t h, const ProjectedExtent& e,
                                          const InverseProjectedGrid& grid, std::uint32_t px,
                                          std::uint32_t py) {
  if (!grid.clip_bounds) return true;
  // The pixel's centre as the table places it.
  const double wd = double(std::max<std::uint32_t>(w - 1, 1)), hd = double(std::max<std::uint32_t>(h - 1, 1));
  const double x = e.x_min + double(px) / wd * (e.x_max - e.x_min);
  const double y = e.y_max - double(py) / hd * (e.y_max - e.y_min);
  double lat, lon;
  return std::isfinite(y) && place_of(grid.projector, x, y, lat, lon) && grid.clip_bounds->contains(lat, lon);
}

namespace {

// fill_inverse_projected; with `whole`, onto a layer of any bytes, every pixel written (zeros where
// nothing is drawn): the run fill writes them as it goes, the other paths draw onto a cleared layer.
void fill_inverse(RgbaImage& layer, const ProjectedExtent& e, const std::vector<double>& values,
                  std::size_t ny, std::size_t nx, const InverseProjectedGrid& grid,
                  const LeveledColormap& map, bool nearest, ByteMask* footprint, bool whole) {
  const std::uint32_t w = layer.width, h = layer.height;
  auto clear = [&] {
    if (whole) std::fill(layer.pixels.begin(), layer.pixels.end(), std::uint8_t{0});
  };
  if (nx < 2 || ny < 2 || w == 0 || h == 0 || values.size() != nx * ny) return clear();
  const auto g = grid_geometry(ny, nx, grid);
  if (!g) return clear();
  const std::size_t period = g->period;
  const std::shared_ptr<const InversePositions> table = inverse_table(w, h, e, ny, nx, grid, *g);
  const auto& T = *table;
  // An empty footprint asks for the grid's pixels only where the grid leaves some of the frame
  // uncovered: a frame it covers whole (or misses whole) has nothing to mark, and stays empty.
  if (footprint != nullptr && footprint->on.empty()) {
    if (T.covers_some && T.misses_some) {
      *footprint = ByteMask(w, h);
    } else {
      footprint = nullptr;
    }
  }
  // Rows are independent: bands of rows run in parallel.
  const ColorLookup shared(map);
  if (!nearest && !T.runs.empty()) {
    fill_runs(layer, T, values, ny, nx, period, map, shared, footprint, whole);
    return;
  }
  clear();
  bands::run(h, 16, [&](std::int64_t r0, std::int64_t r1) {
    ColorLookup lookup = shared;
    for (std::uint32_t py = std::uint32_t(r0); py <= std::uint32_t(r1); ++py) {
      const double* FX = T.fx.get() + std::size_t(py) * w;
      const double* FY = T.fy.get() + std::size_t(py) * w;
      for (std::uint32_t px = 0; px < w; ++px) {
        const double fx = FX[px], fy = FY[px];
        if (std::isnan(fx)) continue;
        if (footprint != nullptr) footprint->set(px, py);
        double v;
        if (nearest) {
          const std::size_t iy = std::min<std::size_t>(std::size_t(std::round(fy)), ny - 1);
          std::size_t ix = std::size_t(std::round(fx));
          if (period) {
            ix %= period;
          } else {
            ix = std::min(ix, nx - 1);
          }
          v = values[iy * nx + ix];
        } else {
          const std::size_t x0 = std::min(std::size_t(std::floor(fx)), nx - 1);
          // The remainder only at the seam: a division for every run costs more than the rest of its set-up.
          const std::size_t x1 =
              period ? (x0 + 1 < period ? x0 + 1 : (x0 + 1) % period) : std::min(x0 + 1, nx - 1);
          const std::size_t y0 = std::size_t(std::floor(fy));
          const std::size_t y1 = std::min(y0 + 1, ny - 1);
          v = sample_cell(values, nx, x0, x1, y0, y1, fx - double(x0), fy - double(y0));
        }
        const Rgba c = lookup(v);
        if (c.a != 0) layer.set(px, py, c);
      }
    }
  });
}

}  // namespace

void fill_inverse_projected(RgbaImage& layer, const ProjectedExtent& e, const std::vector<double>& values,
                            std::size_t ny, std::size_t nx, const InverseProjectedGrid& grid,
                            const LeveledColormap& map, bool nearest, ByteMask* footprint) {
  fill_inverse(layer, e, values, ny, nx, grid, map, nearest, footprint, false);
}

void render_internal::fill_inverse_projected_whole(RgbaImage& layer, const ProjectedExtent& e,
                                                   const std::vector<double>& values, std::size_t ny,
                                                   std::size_t nx, const InverseProjectedGrid& grid,
                                                   const LeveledColormap& map, bool nearest,
                                                   ByteMask* footprint) {
  fill_inverse(layer, e, values, ny, nx, grid, map, nearest, footprint, true);
}

}  // namespace corvane_render
