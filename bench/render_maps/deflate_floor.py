"""A general-purpose deflate's share of a map: deflating its filtered rows with libdeflate at the level
the PNG's mode stands for. Reads the maps a render-maps run wrote (CORVANE_KEEP_BENCH_MAPS=1 keeps those
of render_maps_bench.py), inflates each one's image data back to its filtered rows (exactly the bytes
our encoder compressed), and times libdeflate compressing them again at that level, pinned to one CPU,
best of --repeats. With --anchor-ms (the anchor's per-map time from the same machine) it prints the
highest ratio a renderer deflating with libdeflate could reach: anchor per map / deflate per map.

    deflate_floor.py MAPS_FOLDER [--level 1] [--repeats 5] [--anchor-ms MS]

The render-maps request writes its maps in the "fast" mode (Up filter), which our encoder deflates with
its own row-aware compressor (src/render/row_deflate.hpp; about libdeflate level 1's size on these maps
in less time: bench/render/png_bench's "corvane_fast" against "libdeflate1"); "default" is libdeflate
level 6. Never part of CI.
"""
import argparse
import ctypes
import ctypes.util
import os
import statistics
import struct
import sys
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from measure import load  # noqa: E402


def filtered_rows(png):
    """The zlib stream's content of a PNG: its rows, each with its filter byte."""
    data = png.read_bytes()
    at, idat = 8, []
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            idat.append(data[at + 8:at + 8 + size])
        at += 12 + size
    return zlib.decompress(b"".join(idat))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("maps")
    parser.add_argument("--level", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--anchor-ms", type=float)
    args = parser.parse_args()
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    lib = ctypes.CDLL(ctypes.util.find_library("deflate") or "libdeflate.so.0")
    lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
    lib.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
    lib.libdeflate_zlib_compress.restype = ctypes.c_size_t
    lib.libdeflate_zlib_compress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                             ctypes.c_size_t]
    compressor = lib.libdeflate_alloc_compressor(args.level)
    files = sorted(Path(args.maps).rglob("*.png"))
    if not files:
        raise SystemExit(f"no PNG under {args.maps}")
    per_map = []
    for f in files:
        raw = filtered_rows(f)
        out = ctypes.create_string_buffer(len(raw) + len(raw) // 8 + 1024)
        best = float("inf")
        for _ in range(args.repeats):
            start = time.perf_counter()
            lib.libdeflate_zlib_compress(compressor, raw, len(raw), out, len(out))
            best = min(best, time.perf_counter() - start)
        per_map.append(best * 1000.0)
    mean = statistics.fmean(per_map)
    print(f"{len(files)} maps, level {args.level} deflate on one core: {mean:.1f} ms per map "
          f"(min {min(per_map):.1f}, max {max(per_map):.1f}), load {load()}")
    if args.anchor_ms:
        print(f"highest reachable ratio: anchor {args.anchor_ms:.0f} ms per map / {mean:.1f} ms = "
              f"{args.anchor_ms / mean:.1f}x")


if __name__ == "__main__":
    main()
