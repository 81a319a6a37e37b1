"""Anchor of derived_domain_bench: numpy slicing copies of the same windows of a prepared record
(31 float64 grids and the float32 latitude and longitude, 1799 x 1059), the best of five passes
over all windows, in milliseconds, on one core.

    python derived_domain_anchor.py BENCH_JSON
"""
import json
import sys
import time

import numpy

ours = json.load(open(sys.argv[1]))
nx, ny = ours["nx"], ours["ny"]
fields = [numpy.arange(nx * ny, dtype=numpy.float64).reshape(ny, nx) + k for k in range(ours["fields"])]
lat = numpy.zeros((ny, nx), dtype=numpy.float32)
lon = numpy.zeros((ny, nx), dtype=numpy.float32)
best = float("inf")
for _ in range(5):
    start = time.perf_counter()
    for x0, x1, y0, y1 in ours["windows"]:
        kept = [f[y0:y1, x0:x1].copy() for f in fields]
        kept.append(lat[y0:y1, x0:x1].copy())
        kept.append(lon[y0:y1, x0:x1].copy())
    best = min(best, (time.perf_counter() - start) * 1000.0)
print(json.dumps({"numpy_copy_ms": best}))
