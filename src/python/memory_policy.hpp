#pragma once
// How the process's allocator keeps and returns memory.
//
// A map holds canvas-sized buffers (a 1400 x 1100 RGBA layer is 6 MB) and per-frame tables for the
// length of a render, on whichever worker thread it runs. glibc gives each thread that contends for
// the allocator an arena of its own (up to eight per core) and keeps what a thread frees in that
// thread's arena: a render-maps job on eight threads ended holding about twice what it was using,
// spread over a dozen arenas. Two arenas keep the freed space where the next render finds it.
//
// Blocks of a few megabytes to a few tens (a decoded field, grid coordinates, projected points,
// pixel spans, canvases) are made and dropped several times within one map. glibc maps each such
// block on its own until one has been freed, and hands every page of a fresh mapping back to the
// system when the block goes, so the next block of that size is faulted in afresh, page by page
// (about a fifth of a process's first HRRR map). Blocks up to 32 MiB are therefore taken from the
// arenas, and an arena keeps up to 32 MiB of free space at its top, where the next block reuses it
// without faults: a first map then faults in about a fifth fewer pages for the same peak, and a
// render-maps call on all cores about a fifth as many as before.
//
// Tried and rejected: returning large blocks to the system at once (a low fixed mmap threshold) cost
// a sixth more CPU time in page faults; trimming the free pages after each render-maps call cost
// about 8% of the next call's CPU time for 3 MB less peak; asking the kernel for huge pages for the
// blocks above (zeroing a 2 MiB page on first touch) cost more system time than the 4 KiB faults it
// saved on the benchmark machine, whose free huge pages are mostly not backed by the host.

namespace corvane_python {

// Bounds the arenas at two and sets the thresholds above, once, leaving alone whatever the user
// chose (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, or the matching
// glibc.malloc tunables in GLIBC_TUNABLES). Does nothing off glibc.
void apply_memory_policy();

}  // namespace corvane_python
