"""Whole-chart speed: corvane.render_sounding_column on the GFS column and on a 150-level column, next to
MetPy computing the comparable parameters (SB/ML/MU CAPE and CIN, LCL, LFC, EL, Bunkers motion, 0-1
and 0-3 km helicity, 0-6 km shear, precipitable water, K index, total totals) and matplotlib drawing a
MetPy SkewT with a Hodograph inset saved as a 2400 x 1800 PNG (PyPI packages in the interpreter given by
--metpy-python, benchmark only).

In one run, for each column: one core against one core (each side in its own process pinned to the
first allowed processor: the median time of a chart), then all cores against all cores (--charts charts
each: ours on a thread per processor, the function releases the interpreter lock; MetPy on a forked
pool of one process per processor). Ratios are MetPy's time over ours. Each line gives the load average
when the pair started and the peak resident memory of each side (for the pool, of its largest process).

    .venv/bin/python bench/sounding/chart_bench.py --metpy-python /path/to/python [--repeats 9 --charts 32]
"""
import argparse
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
GFS = ROOT / "tests/data/sounding/gfs_2p50_32.5N_97.5W.json"


def column_150():
    """The GFS column interpolated in log-pressure to 150 levels between its surface and 100 hPa."""
    doc = json.loads(GFS.read_text())
    p = doc["pressure_hpa"]
    top = 100.0
    out = {k: [] for k in ("pressure_hpa", "height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms")}
    for i in range(150):
        lp = math.log(p[0]) + (math.log(top) - math.log(p[0])) * i / 149
        for j in range(len(p) - 1):
            a, b = math.log(p[j]), math.log(p[j + 1])
            if a >= lp >= b:
                w = (lp - a) / (b - a) if a != b else 0.0
                for key in out:
                    out[key].append(doc[key][j] + w * (doc[key][j + 1] - doc[key][j]))
                break
    out["pressure_hpa"][-1] = top
    out["metadata"] = doc.get("metadata", {})
    return out


METPY = r'''
import json, os, resource, sys, time, statistics
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import metpy.calc as mpcalc
from metpy.plots import Hodograph, SkewT
from metpy.units import units

doc = json.loads(sys.stdin.read())
p = np.array(doc["pressure_hpa"]) * units.hPa
t = np.array(doc["temperature_c"]) * units.degC
td = np.array(doc["dewpoint_c"]) * units.degC
u = (np.array(doc["u_ms"]) * units("m/s")).to("knots")
v = (np.array(doc["v_ms"]) * units("m/s")).to("knots")
z = np.array(doc["height_m_msl"]) * units.m
out = sys.argv[1]

def once():
    prof = mpcalc.parcel_profile(p, t[0], td[0]).to("degC")
    mpcalc.surface_based_cape_cin(p, t, td)
    mpcalc.mixed_layer_cape_cin(p, t, td)
    mpcalc.most_unstable_cape_cin(p, t, td)
    mpcalc.lcl(p[0], t[0], td[0])
    mpcalc.lfc(p, t, td, prof)
    mpcalc.el(p, t, td, prof)
    rm, lm, mean = mpcalc.bunkers_storm_motion(p, u, v, z)
    mpcalc.storm_relative_helicity(z, u, v, 1 * units.km, storm_u=rm[0], storm_v=rm[1])
    mpcalc.storm_relative_helicity(z, u, v, 3 * units.km, storm_u=rm[0], storm_v=rm[1])
    mpcalc.bulk_shear(p, u, v, height=z, depth=6 * units.km)
    mpcalc.precipitable_water(p, td)
    mpcalc.k_index(p, t, td)
    mpcalc.total_totals_index(p, t, td)
    fig = plt.figure(figsize=(24, 18), dpi=100)
    skew = SkewT(fig, rotation=45, rect=(0.05, 0.3, 0.65, 0.65))
    skew.plot(p, t, "r", linewidth=2)
    skew.plot(p, td, "g", linewidth=2)
    skew.plot(p, prof, "k--")
    skew.shade_cape(p, t, prof)
    skew.shade_cin(p, t, prof)
    skew.plot_barbs(p, u, v)
    skew.plot_dry_adiabats()
    skew.plot_moist_adiabats()
    skew.plot_mixing_lines()
    skew.ax.set_ylim(1050, 100)
    ax = fig.add_axes((0.72, 0.6, 0.26, 0.35))
    h = Hodograph(ax, component_range=80)
    h.add_grid(increment=20)
    h.plot_colormapped(u, v, z - z[0])
    fig.savefig(out, dpi=100)
    plt.close(fig)

MODE, REPEATS = sys.argv[2], int(sys.argv[3])
once()
if MODE == "one":
    times = []
    for _ in range(REPEATS):
        s = time.perf_counter(); once(); times.append(time.perf_counter() - s)
    seconds, best = statistics.median(times), min(times)
else:
    import multiprocessing, resource
    def chart(i):
        global out
        out = f"{sys.argv[1]}.{i}.png"
        once()
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(len(os.sched_getaffinity(0))) as pool:
        pool.map(chart, range(len(os.sched_getaffinity(0))))  # each process imports and draws once first
        s = time.perf_counter()
        rss = pool.map(chart, range(REPEATS), chunksize=1)
        seconds = best = time.perf_counter() - s
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": seconds, "best": best, "rss_kb": max([peak] + (rss if MODE != "one" else []))}))
'''

OURS = r'''
import concurrent.futures, json, os, resource, statistics, sys, time
import corvane

col = json.loads(sys.stdin.read())
out, mode, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
corvane.render_sounding_column(col, out)  # fonts and basemap layers load once
if mode == "one":
    times = []
    for _ in range(repeats):
        s = time.perf_counter(); corvane.render_sounding_column(col, out); times.append(time.perf_counter() - s)
    seconds, best = statistics.median(times), min(times)
else:
    workers = len(os.sched_getaffinity(0))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        list(pool.map(lambda i: corvane.render_sounding_column(col, f"{out}.{i}.png"), range(workers)))
        s = time.perf_counter()
        list(pool.map(lambda i: corvane.render_sounding_column(col, f"{out}.{i % workers}.png"), range(repeats)))
        seconds = best = time.perf_counter() - s
print(json.dumps({"seconds": seconds, "best": best, "rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
'''


def run(python, code, col, out, mode, repeats, env=None):
    """One side in its own process: pinned to the first allowed processor for "one"."""
    pin = ["taskset", "-c", str(min(os.sched_getaffinity(0)))] if mode == "one" else []
    done = subprocess.run(pin + [python, "-c", code, out, mode, str(repeats)], input=json.dumps(col),
                          capture_output=True, text=True, check=True, env=env)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--metpy-python", default=None, help="interpreter with MetPy and matplotlib")
    parser.add_argument("--repeats", type=int, default=5, help="charts timed on one core")
    parser.add_argument("--charts", type=int, default=32, help="charts drawn on all cores")
    args = parser.parse_args()
    one_thread = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    cores = len(os.sched_getaffinity(0))
    columns = [("GFS 31 levels", json.loads(GFS.read_text())), ("150 levels", column_150())]
    with tempfile.TemporaryDirectory() as tmp:
        for name, col in columns:
            for mode, count in (("one", args.repeats), ("all", args.charts)):
                load = os.getloadavg()[0]
                ours = run(sys.executable, OURS, col, os.path.join(tmp, "ours.png"), mode, count, env=one_thread)
                label = "one core" if mode == "one" else f"all {cores} cores, {count} charts"
                # One core: the median chart, and the fastest (the least disturbed by a busy machine).
                # All cores: the wall time of the batch over its charts.
                mine = {k: ours[k] / (1 if mode == "one" else count) for k in ("seconds", "best")}
                line = (f"{name}, {label}: load {load:.2f}; corvane {mine['seconds'] * 1000:.1f} ms a chart"
                        + (f" (fastest {mine['best'] * 1000:.1f})" if mode == "one" else "")
                        + f", peak RSS {ours['rss_kb'] / 1024:.0f} MB")
                if args.metpy_python:
                    theirs = run(args.metpy_python, METPY, col, os.path.join(tmp, "metpy.png"), mode, count,
                                 env=one_thread)
                    their = {k: theirs[k] / (1 if mode == "one" else count) for k in ("seconds", "best")}
                    line += (f"; MetPy + matplotlib {their['seconds'] * 1000:.1f} ms a chart"
                             + (f" (fastest {their['best'] * 1000:.1f})" if mode == "one" else "")
                             + f", peak RSS {theirs['rss_kb'] / 1024:.0f} MB; ratio "
                             f"{their['seconds'] / mine['seconds']:.2f}x"
                             + (f" (fastest {their['best'] / mine['best']:.2f}x)" if mode == "one" else "")
                             + f" (load after {os.getloadavg()[0]:.2f})")
                print(line, flush=True)


if __name__ == "__main__":
    sys.exit(main())
