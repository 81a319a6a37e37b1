#pragma once
// Bands of rows for the parallel passes. A pass that draws in bands visits its primitives in their
// usual order and writes only the rows of its band, so every pixel receives the same sequence of
// writes as in one pass over the whole image: the result does not depend on the thread count.
//
// A pass asks for Ctrl-C before each band (corvane_core::Interrupted ends it, on the thread that
// started it): a pass over a large canvas takes long enough that a stop must not wait for its end.

#include <algorithm>
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/interrupt.hpp"

namespace corvane_render::bands {

// Threads a pass may use here: the arena's, limited by any global_control in force.
inline std::size_t threads_available() {
  const std::size_t arena = std::size_t(std::max(tbb::this_task_arena::max_concurrency(), 1));
  return std::min(arena, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

// Whether a pass over h rows splits into bands of `rows` rows.
inline bool banded(std::uint32_t h, std::uint32_t rows) {
  return h > rows && threads_available() > 1;
}

// Rows a single thread draws between two asks: a map of the usual sizes in one go, as before (a pass
// on one thread pays for a band's set-up once), a canvas of thousands of rows (a supersampled one) in
// slices, so that a stop ends it within a slice.
inline constexpr std::uint32_t kSingleThreadRows = 1024;

// Whether `run` cuts a pass over h rows into more than one band (a pass that looks its cells up by
// band then pays for an index of them).
inline bool several(std::uint32_t h, std::uint32_t rows) {
  return banded(h, rows) || h > std::max(rows, kSingleThreadRows);
}

namespace detail {

template <bool kAsk, typename Band>
void run(std::uint32_t h, std::uint32_t rows, Band& band) {
  if (h == 0) return;
  if (!banded(h, rows)) {
    if constexpr (!kAsk) {
      band(std::int64_t(0), std::int64_t(h) - 1);
    } else {
      const std::uint32_t step = std::max(rows, kSingleThreadRows);
      for (std::int64_t r0 = 0; r0 < std::int64_t(h); r0 += step) {
        corvane_core::stop_if_interrupted();
        band(r0, std::min<std::int64_t>(r0 + step, h) - 1);
      }
    }
    return;
  }
  const std::uint32_t n = (h + rows - 1) / rows;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 1),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      for (std::uint32_t b = r.begin(); b < r.end(); ++b) {
                        if constexpr (kAsk) corvane_core::stop_if_interrupted();
                        const std::int64_t r0 = std::int64_t(b) * rows;
                        band(r0, std::min<std::int64_t>(r0 + rows, h) - 1);
                      }
                    });
}

}  // namespace detail

// Runs band(first row, last row) over rows 0..h-1: bands of `rows` rows in parallel, or on a single
// thread bands of at least `kSingleThreadRows` rows one after the other. Throws
// corvane_core::Interrupted once a stop is asked for.
template <typename Band>
void run(std::uint32_t h, std::uint32_t rows, Band band) {
  detail::run<true>(h, rows, band);
}

// The same for a pass that never ends early (a step with no error to give, quick besides): one band
// on a single thread, and no asking.
template <typename Band>
void run_to_the_end(std::uint32_t h, std::uint32_t rows, Band band) {
  detail::run<false>(h, rows, band);
}

}  // namespace corvane_render::bands
