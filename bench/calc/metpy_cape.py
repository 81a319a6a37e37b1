#!/usr/bin/env python3
"""Per-column CAPE/CIN time of MetPy (surface-based, mixed-layer, most-unstable) on 40-level
Weisman-Klemp columns like those of calc_bench, one process and one process per core.

    python metpy_cape.py [columns-per-process]

Prints one JSON object: columns per second for each parcel, single process and all processes.
Benchmark only: MetPy lives in a separate virtual environment and is never a project dependency.
"""
import json
import math
import multiprocessing as mp
import os
import sys
import time

import numpy as np


def wk_column(a):
    g, cp, rd = 9.80665, 1004.67, 287.05
    prof = []
    pi = 1.0
    for z in np.arange(0.0, 20000.0 + 1, 50.0):
        theta = 300 + 43 * (z / 12000) ** 1.25 if z <= 12000 else 343 * math.exp(g / (cp * 213) * (z - 12000))
        rh = 1 - 0.75 * (z / 12000) ** 1.25 if z <= 12000 else 0.25
        p, tk = 1000 * pi ** (cp / rd), theta * pi
        es = 6.112 * math.exp(17.67 * (tk - 273.15) / (tk - 29.65))
        w = min(0.014, 0.622 * rh * es / (p - rh * es))
        prof.append((p, tk - 273.15, w, z))
        pi -= g / (cp * theta * (1 + 0.61 * w)) * 50
    prof = np.array(prof)
    levels = 1000.0 - 25.0 * np.arange(40)
    t = np.interp(levels[::-1], prof[::-1, 0], prof[::-1, 1])[::-1]
    w = np.interp(levels[::-1], prof[::-1, 0], prof[::-1, 2])[::-1]
    z = np.interp(levels[::-1], prof[::-1, 0], prof[::-1, 3])[::-1]
    t = t + 3.0 * a * np.exp(-z / 1500.0)
    w = w * (0.8 + 0.2 * a)
    e = levels * w / (0.622 + w)
    td = 243.5 * np.log(e / 6.112) / (17.67 - np.log(e / 6.112))
    p = np.concatenate([[1010.0], levels])
    return p, np.concatenate([[t[0] + 0.8], t]), np.concatenate([[td[0]], td])


def work(args):
    kind, count, seed = args
    import metpy.calc as mpcalc
    from metpy.units import units
    cols = [wk_column(math.sin(0.37 * (seed + i))) for i in range(count)]
    fn = {"sb": mpcalc.surface_based_cape_cin, "ml": mpcalc.mixed_layer_cape_cin,
          "mu": mpcalc.most_unstable_cape_cin}[kind]
    t0 = time.perf_counter()
    for p, t, td in cols:
        fn(p * units.hPa, t * units.degC, td * units.degC)
    return time.perf_counter() - t0


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    cores = os.cpu_count()
    work(("sb", 1, 0))  # import and first-call costs out of the measurement
    out = {"cores": cores}
    for kind in ("sb", "ml", "mu"):
        single = work((kind, count, 0))
        # Each process times its own loop (imports and start-up excluded); the slowest sets the pace.
        with mp.Pool(cores) as pool:
            pool.map(work, [("sb", 1, 0)] * cores)
            times = pool.map(work, [(kind, count, 100 * i) for i in range(cores)])
        out[kind] = {"single_cols_per_s": count / single, "all_cols_per_s": count * cores / max(times)}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
