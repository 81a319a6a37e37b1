#!/usr/bin/env python3
"""Contour engine against matplotlib on the same array, in one run.

    compare.py CONTOUR_BENCH GRIB2-FILE [--levels N] [--reps N]

Runs contour_bench (which decodes the field and dumps it), then matplotlib's contour() and
contourf() (Agg, no drawing: the QuadContourSet computes its paths when it is created) on
x = arange(nx), y = arange(ny) with the same N levels inside the data range. matplotlib runs on one
core (it has no parallel path), so for all cores against all cores it runs as many processes as the
engine's pool has workers, each contouring the field at once, and its time per field is the wall
time over the process count. The ratio is matplotlib time / corvane time: one worker against one
process, the whole pool against the process crew.
matplotlib is a benchmark oracle only: install it in a separate virtualenv, never in the project's.
"""
import argparse
import json
import multiprocessing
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


_field = {}


def _crew_init(z, levels):
    matplotlib.use("Agg")
    _field["fig"], _field["ax"] = plt.subplots()
    _field["z"], _field["levels"] = z, levels


def _crew_task(kind):
    z, levels, ax = _field["z"], _field["levels"], _field["ax"]
    x = np.arange(z.shape[1], dtype=float)
    y = np.arange(z.shape[0], dtype=float)
    t0 = time.perf_counter()
    cs = ax.contour(x, y, z, levels=levels) if kind == "lines" else ax.contourf(x, y, z, levels=levels, extend="both")
    cs.remove()
    return time.perf_counter() - t0


def crew_best_ms(processes, reps, z, levels, kind):
    """Best wall time per field with `processes` matplotlib processes contouring at once."""
    with multiprocessing.get_context("fork").Pool(processes, _crew_init, (z, levels)) as pool:
        pool.map(_crew_task, [kind] * processes)  # warm-up: imports and first-call costs
        best = 1e30
        for _ in range(reps):
            t0 = time.perf_counter()
            pool.map(_crew_task, [kind] * processes, chunksize=1)
            best = min(best, time.perf_counter() - t0)
    return best * 1000.0 / processes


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
    for o in ours:
        print(json.dumps(o))
        if o["threads"] == 1:
            side, iso_ms, bands_ms = "one core vs one core", mpl_iso[0], mpl_bands[0]
        else:
            side = f"all cores vs all cores: {o['threads']} matplotlib processes at once"
            iso_ms = crew_best_ms(o["threads"], a.reps, z, levels, "lines")
            bands_ms = crew_best_ms(o["threads"], a.reps, z, levels, "bands")
            print(json.dumps({"engine": "matplotlib crew", "processes": o["threads"],
                              "isolines_per_field_ms": round(iso_ms, 2), "bands_per_field_ms": round(bands_ms, 2)}))
        print(f"  threads={o['threads']} ({side}): isolines {iso_ms / o['isolines_best_ms']:.2f}x, "
              f"filled bands {bands_ms / o['bands_best_ms']:.2f}x matplotlib's speed (best of {a.reps})")

if __name__ == "__main__":
    main()
