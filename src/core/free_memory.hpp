#pragma once
// Free memory of the allocator's arenas given back to the system. A lane that frees a large working
// set (the records of a forecast hour stream, a domain's map buffers) calls it before the next lane
// takes its own: the allocator keeps freed blocks of a few megabytes in its arenas, and the next
// lane's allocations, of other sizes, do not all reuse them, so resident memory would grow call by
// call.

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane_core {

inline void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace corvane_core
