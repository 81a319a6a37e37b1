#!/usr/bin/env python3
"""Contour engine against matplotlib on the same array, in one run.

    compare.py CONTOUR_BENCH GRIB2-FILE [--levels N] [--reps N]

Runs contour_bench (which decodes the field and dumps it), then matplotlib's contour() and
contourf() (Agg, no drawing: the QuadContourSet computes its paths when it is created) on
x = arange(nx), y = arange(ny) with the same N levels inside the data range. matplotlib runs on one
core (it has no parallel path); the ratio is matplotlib time / corvane time, on one worker and on
the whole pool.
matplotlib is a benchmark oracle only: install it in a separate virtualenv, never in the project's.
"""
import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time

import numpy as np
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def timed(reps, fn):
    fn()
    ms = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        ms.append((time.perf_counter() - t0) * 1000.0)
    return min(ms), statistics.median(ms)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("grib")
    ap.add_argument("--levels", type=int, default=30)
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "values.f64")
        out = subprocess.run([a.bench, "--reps", str(a.reps), "--levels", str(a.levels), "--dump", dump, a.grib],
                             check=True, capture_output=True, text=True).stdout
        ours = [json.loads(line) for line in out.splitlines() if line.strip()]
        nx, ny = ours[0]["nx"], ours[0]["ny"]
        z = np.fromfile(dump, dtype="<f8").reshape(ny, nx)
    lo, hi = np.nanmin(z), np.nanmax(z)
    levels = lo + (hi - lo) * (np.arange(a.levels) + 0.5) / a.levels
    x = np.arange(nx, dtype=float)
    y = np.arange(ny, dtype=float)
    fig, ax = plt.subplots()

    def lines():
        cs = ax.contour(x, y, z, levels=levels)
        cs.remove()

    def bands():
        # extend="both" fills below the first and above the last level, like the engine's bins.
        cs = ax.contourf(x, y, z, levels=levels, extend="both")
        cs.remove()

    mpl_iso = timed(a.reps, lines)
    mpl_bands = timed(a.reps, bands)
    print(json.dumps({"engine": "matplotlib " + matplotlib.__version__, "threads": 1,
                      "isolines_best_ms": round(mpl_iso[0], 2), "isolines_median_ms": round(mpl_iso[1], 2),
                      "bands_best_ms": round(mpl_bands[0], 2), "bands_median_ms": round(mpl_bands[1], 2)}))
    # matplotlib's contouring runs on one thread whatever the machine has, so its all-core time is its
    # one-core time: the one-worker line compares one core with one core, the pool line all with all.
    for o in ours:
        print(json.dumps(o))
        side = "one core vs one core" if o["threads"] == 1 else "all cores vs all cores"
        print(f"  threads={o['threads']} ({side}): isolines {mpl_iso[0] / o['isolines_best_ms']:.2f}x, "
              f"filled bands {mpl_bands[0] / o['bands_best_ms']:.2f}x matplotlib's speed (best of {a.reps})")


if __name__ == "__main__":
    main()
