#pragma once
// How many threads a pool may ask for. A count taken from the whole machine overstates what a
// process under `taskset` or a container's CPU set may run on; oneTBB counts the affinity mask, gives
// an arena no more workers than it allows, and writes a warning on standard error to one that asks
// for more. Header-only: the readers library sizes its download pools with it too.

#include <algorithm>
#include <cstddef>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

namespace corvane_products {

// Processors the process may run on, as oneTBB counts them (its CPU affinity mask), at least 1.
inline std::size_t usable_processors() { return std::size_t(std::max(1, tbb::info::default_concurrency())); }

// Threads of a oneTBB arena made for one step that wants `wanted` (at least 1): no more than the
// process may run on, nor than a parallelism limit in force.
inline int arena_threads(std::size_t wanted) {
  const std::size_t limit = std::min(
      usable_processors(), tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  return int(std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(limit, 1)));
}

}  // namespace corvane_products
