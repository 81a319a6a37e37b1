#pragma once
// How many malloc arenas the process's allocator may make.
//
// A map holds canvas-sized buffers (a 1400 x 1100 RGBA layer is 6 MB) and per-frame tables for the
// length of a render, on whichever worker thread it runs. glibc gives each thread that contends for
// the allocator an arena of its own (up to eight per core) and keeps what a thread frees in that
// thread's arena: a render-maps job on eight threads ended holding about twice what it was using,
// spread over a dozen arenas. Two arenas keep the freed space where the next render finds it.
// (Returning large blocks to the system at once, with a fixed mmap threshold, cost a sixth more
// CPU time in page faults, so the threshold stays glibc's; trimming the free pages after each
// render-maps call cost about 8% of the next call's CPU time for 3 MB less peak, so it is not done.)

namespace corvane_python {

// Bounds the arenas at two, once, unless the user chose a bound (MALLOC_ARENA_MAX, or
// glibc.malloc.arena_max in GLIBC_TUNABLES). Does nothing off glibc.
void apply_memory_policy();

}  // namespace corvane_python
