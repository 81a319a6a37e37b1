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
// render-maps call cost about 8% of the next call's CPU time for 3 MB less peak, so it is not done.
// The other way round, keeping blocks of up to 32 MiB in the arenas and 32 MiB free at an arena's
// top, cut a fresh process's HRRR map from 57,000 page faults to 43,000 (4% of its CPU time) and a
// warm render-maps call on all cores from about 21,000 to 6,000, but raised the peak of the demo's
// GFS request on one core from 123 to 131 MB and of render-maps on all cores by 2-5% (space kept
// free in one arena while the other grows). With those thresholds and one arena the peaks fell
// instead, but render-maps on all cores took 2-13% longer waiting for the arena's lock. A smaller
// trim threshold (8 MiB) kept the peaks and lost most of the saved faults.)

namespace corvane_python {

// Bounds the arenas at two, once, unless the user chose a bound (MALLOC_ARENA_MAX, or
// glibc.malloc.arena_max in GLIBC_TUNABLES). Does nothing off glibc.
void apply_memory_policy();

}  // namespace corvane_python
