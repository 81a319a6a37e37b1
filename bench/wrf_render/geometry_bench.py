"""The projected geometry of a 1000 x 1000 Lambert grid beside its anchors, in the same run, one core
(process affinity), the module installed in .venv:

  geometry   corvane.describe_projected_geometry_json without the projected domain (copy, projection,
             extents, corners, frame, document) against pyproj's Transformer on the same arrays, timed
             inside a bench-only interpreter that has pyproj (PYPROJ_PYTHON; the project's .venv has no
             pyproj). Goal: ours / anchor <= 0.5.
  domain     the same call with include_projected_domain=True against json.dumps(indent=2) of the
             same x and y lists. Goal: ours / anchor <= 0.2.

Off the clock the projected points are compared with pyproj's (largest difference in metres).
Prints the median, minimum and maximum of each side over the rounds and the ratio of the medians.

    geometry_bench.py [--repeats N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import corvane

PROJECTION = {"map_proj": 1, "truelat1": 30.0, "truelat2": 60.0, "stand_lon": -98.0, "cen_lat": 39.0}
N = 1000

PYPROJ_SCRIPT = r"""
import json, os, statistics, sys, time
import numpy as np, pyproj
cpu, folder, repeats = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
os.sched_setaffinity(0, {cpu})
lat, lon = np.load(folder + "/lat.npy"), np.load(folder + "/lon.npy")
info = json.load(open(folder + "/info.json"))
times = []
for _ in range(repeats):
    start = time.perf_counter()
    crs = pyproj.CRS.from_dict(info)
    x, y = pyproj.Transformer.from_crs(crs.geodetic_crs, crs, always_xy=True).transform(lon, lat)
    times.append(time.perf_counter() - start)
np.save(folder + "/x.npy", x)
np.save(folder + "/y.npy", y)
json.dump(times, sys.stdout)
"""


def grid():
    i, j = np.meshgrid(np.arange(N), np.arange(N), indexing="ij")
    rng = np.random.default_rng(71)
    lat = 22.0 + i * 0.03 + rng.uniform(-1e-3, 1e-3, (N, N))
    lon = -125.0 + j * 0.06 + rng.uniform(-1e-3, 1e-3, (N, N))
    return lat, lon


def timed(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return times


def report(name, ours, anchor, anchor_name, goal):
    fmt = lambda t: f"median {statistics.median(t) * 1e3:8.1f} ms  min {min(t) * 1e3:8.1f}  max {max(t) * 1e3:8.1f}"  # noqa: E731
    ratio = statistics.median(ours) / statistics.median(anchor)
    print(f"{name:9s} ours    {fmt(ours)}")
    print(f"{'':9s} {anchor_name:7s} {fmt(anchor)}")
    print(f"{'':9s} ratio {ratio:.3f} (goal <= {goal})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    cpu = min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    lat, lon = grid()
    spec = json.dumps({"projection": PROJECTION})

    pyproj_python = os.environ.get("PYPROJ_PYTHON")
    if pyproj_python:
        # Rounds alternate the two sides (the machine's load drifts); each side keeps its best of three
        # per round.
        ours, anchor = [], []
        with tempfile.TemporaryDirectory() as folder:
            np.save(Path(folder) / "lat.npy", lat)
            np.save(Path(folder) / "lon.npy", lon)
            info = corvane.describe_projected_projection(PROJECTION)["projection_info"]
            (Path(folder) / "info.json").write_text(json.dumps(info))
            for _ in range(args.repeats):
                ours.append(min(timed(lambda: corvane.describe_projected_geometry_json(spec, lat, lon), 3)))
                done = subprocess.run([pyproj_python, "-c", PYPROJ_SCRIPT, str(cpu), folder, "3"],
                                      capture_output=True, text=True, check=True)
                anchor.append(min(json.loads(done.stdout)))
            want_x, want_y = np.load(Path(folder) / "x.npy"), np.load(Path(folder) / "y.npy")
        report("geometry", ours, anchor, "pyproj", 0.5)
        doc = json.loads(corvane.describe_projected_geometry_json(spec, lat, lon, include_projected_domain=True))
        dx = np.max(np.abs(np.reshape(doc["projected_domain"]["x"], (N, N)) - want_x))
        dy = np.max(np.abs(np.reshape(doc["projected_domain"]["y"], (N, N)) - want_y))
        print(f"{'':9s} largest difference from pyproj: x {dx:.3g} m, y {dy:.3g} m")
    else:
        ours = timed(lambda: corvane.describe_projected_geometry_json(spec, lat, lon), args.repeats)
        print("geometry  (PYPROJ_PYTHON not set: no pyproj anchor)", file=sys.stderr)
        print(f"geometry  ours median {statistics.median(ours) * 1e3:.1f} ms")

    ours = timed(lambda: corvane.describe_projected_geometry_json(spec, lat, lon, include_projected_domain=True),
                 args.repeats)
    domain = json.loads(corvane.describe_projected_geometry_json(spec, lat, lon, include_projected_domain=True))[
        "projected_domain"]
    lists = {"x": domain["x"], "y": domain["y"]}
    anchor = timed(lambda: json.dumps(lists, indent=2), args.repeats)
    report("domain", ours, anchor, "dumps", 0.2)


if __name__ == "__main__":
    main()
