#include "python/memory_policy.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane_python {

namespace {

// Whether the user set an allocator setting, through its own variable or the tunables string.
bool user_chose(const char* variable, const char* tunable) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return std::getenv(variable) != nullptr || (tunables != nullptr && std::strstr(tunables, tunable) != nullptr);
}

}  // namespace

void apply_memory_policy() {
#if defined(__GLIBC__)
  static const bool applied = [] {
    bool ok = true;
    if (!user_chose("MALLOC_ARENA_MAX", "arena_max")) ok = mallopt(M_ARENA_MAX, 2) == 1 && ok;
    // Setting either threshold fixes both (glibc then stops moving them), so a user's choice of one
    // leaves both to the user.
    if (!user_chose("MALLOC_MMAP_THRESHOLD_", "mmap_threshold") &&
        !user_chose("MALLOC_TRIM_THRESHOLD_", "trim_threshold")) {
      constexpr int kLargeBlock = 32 << 20;
      ok = mallopt(M_MMAP_THRESHOLD, kLargeBlock) == 1 && ok;
      ok = mallopt(M_TRIM_THRESHOLD, kLargeBlock) == 1 && ok;
    }
    return ok;
  }();
  (void)applied;
#endif
}

}  // namespace corvane_python
