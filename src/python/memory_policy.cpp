/*
 * Applies the arena bound from a static's initializer, so repeated or simultaneous calls run it
 * only once per process.
 */
#include "python/memory_policy.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane_python {

void apply_memory_policy() {
#if defined(__GLIBC__)
  static const bool applied = [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    // Being set is enough, even to an empty value.
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
        (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr))
      return false;
    return mallopt(M_ARENA_MAX, 2) == 1;
  }();
  (void)applied;
#endif
}

}  // namespace corvane_python
