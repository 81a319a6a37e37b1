"""Whole-chart speed: corvane.render_sounding_column on the GFS column and on a 150-level column, next to
MetPy computing the comparable parameters (SB/ML/MU CAPE and CIN, LCL, LFC, EL, Bunkers motion, 0-1
and 0-3 km helicity, 0-6 km shear, precipitable water, K index, total totals) and matplotlib drawing a
MetPy SkewT with a Hodograph inset saved as a 2400 x 1800 PNG. Both run on one core; the MetPy half runs
in the interpreter given by --metpy-python (PyPI packages, benchmark only).

    taskset -c 0 .venv/bin/python bench/sounding/chart_bench.py --metpy-python /path/to/python
"""
import argparse
import json
import math
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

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


def timed(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


METPY = r'''
import json, sys, time, statistics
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

once()
times = []
for _ in range(5):
    s = time.perf_counter(); once(); times.append(time.perf_counter() - s)
print(statistics.median(times))
'''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--metpy-python", default=None, help="interpreter with MetPy and matplotlib")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    import corvane

    columns = [("GFS 31 levels", json.loads(GFS.read_text())), ("150 levels", column_150())]
    with tempfile.TemporaryDirectory() as tmp:
        for name, col in columns:
            path = os.path.join(tmp, "chart.png")
            corvane.render_sounding_column(col, path)  # fonts and basemap layers load once
            ours = timed(lambda: corvane.render_sounding_column(col, path), args.repeats)
            line = f"{name}: corvane {ours * 1000:.1f} ms"
            if args.metpy_python:
                run = subprocess.run(
                    ["taskset", "-c", "0", args.metpy_python, "-c", METPY, os.path.join(tmp, "metpy.png")],
                    input=json.dumps(col), capture_output=True, text=True, check=True,
                    env=dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1"))
                theirs = float(run.stdout.strip().splitlines()[-1])
                line += f", MetPy + matplotlib {theirs * 1000:.1f} ms, ratio {ours / theirs:.3f}"
            print(line)


if __name__ == "__main__":
    sys.exit(main())
