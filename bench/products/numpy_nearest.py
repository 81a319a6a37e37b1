"""Anchor for point_bench: numpy's vectorised argmin of the same scaled squared distance over the
grid coordinates point_bench wrote, 200 points, one process.

usage: numpy_nearest.py OUT_DIR"""
import sys
import time

import numpy as np

lat = np.fromfile(f"{sys.argv[1]}/lat.f64")
lon = np.fromfile(f"{sys.argv[1]}/lon.f64")
rng = np.random.default_rng(3)
points = list(zip(rng.uniform(25, 49, 200), rng.uniform(-124, -67, 200)))
start = time.perf_counter()
for la, lo in points:
    dlon = (lon - lo + 180.0) % 360.0 - 180.0
    d = (dlon * max(abs(np.cos(np.radians(la))), 0.2)) ** 2 + (lat - la) ** 2
    int(np.argmin(d))
print(f"numpy argmin over {lat.size} cells: {(time.perf_counter() - start) * 1e3 / len(points):.2f} ms per point")
