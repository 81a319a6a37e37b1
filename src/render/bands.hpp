#pragma once
// Bands of rows for the parallel passes. A pass that draws in bands visits its primitives in their
// usual order and writes only the rows of its band, so every pixel receives the same sequence of
// writes as in one pass over the whole image: the result does not depend on the thread count.

#include <algorithm>
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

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

// Runs band(first row, last row) over rows 0..h-1: bands of `rows` rows in parallel, or the whole
// height as one band on a single thread.
template <typename Band>
void run(std::uint32_t h, std::uint32_t rows, Band band) {
  if (h == 0) return;
  if (!banded(h, rows)) {
    band(std::int64_t(0), std::int64_t(h) - 1);
    return;
  }
  const std::uint32_t n = (h + rows - 1) / rows;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 1),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      for (std::uint32_t b = r.begin(); b < r.end(); ++b) {
                        const std::int64_t r0 = std::int64_t(b) * rows;
                        band(r0, std::min<std::int64_t>(r0 + rows, h) - 1);
                      }
                    });
}

}  // namespace corvane_render::bands
