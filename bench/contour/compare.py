#!/usr/bin/env python3
"""Contour engine against matplotlib on the same array, in one run.

    compare.py CONTOUR_BENCH GRIB2-FILE [--levels N] [--reps N] [--rounds N]

Runs contour_bench (which decodes the field and dumps it), then matplotlib's contour() and
contourf() (Agg, no drawing: the QuadContourSet computes its paths when it is created) on
x = arange(nx), y = arange(ny) with the same N levels inside the data range. The two do not return
the same thing: contourf joins each band across cells into polygons with holes (fewer, longer
rings), the engine returns one or more polygons per cell. So the script prints what each returns,
and also times contourf's geometry step alone (contourpy's generator with the arguments contourf
gives it, one filled() call per band, no artists) as the closest like-for-like figure. matplotlib runs on one
core (it has no parallel path), so for all cores against all cores it runs as many processes as the
engine's pool has workers, each contouring the field at once, and its time per field is the wall
time over the process count.

The machine may be shared, so the sides alternate: every round times the engine (one worker, then
the pool) and matplotlib (one process, then the crew), the side that goes first swapping from round
to round, and prints the load average. Each side's figure is the median over rounds of its median
over --reps repetitions; the ratio is matplotlib time / corvane time, with the spread of the
per-round ratios.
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

import contourpy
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
    return statistics.median(ms)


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


def crew_ms(pool, processes, reps, kind):
    """Median wall time per field with `processes` matplotlib processes contouring at once."""
    pool.map(_crew_task, [kind] * processes, chunksize=1)  # warm-up: first-call costs
    walls = []
    for _ in range(reps):
        t0 = time.perf_counter()
        pool.map(_crew_task, [kind] * processes, chunksize=1)
        walls.append(time.perf_counter() - t0)
    return statistics.median(walls) * 1000.0 / processes


def run_engine(bench, grib, levels, reps, threads, dump=None):
    args = [bench, "--reps", str(reps), "--levels", str(levels), "--threads", str(threads)]
    if dump:
        args += ["--dump", dump]
    out = subprocess.run(args + [grib], check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()][0]


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("grib")
    ap.add_argument("--levels", type=int, default=30)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    workers = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "values.f64")
        first = run_engine(a.bench, a.grib, a.levels, 1, 1, dump)
        nx, ny = first["nx"], first["ny"]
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

    probe = ax.contourf(x, y, z, levels=levels, extend="both")
    lowers, uppers = probe._get_lowers_and_uppers()
    paths = probe.get_paths()
    mpl_rings = sum(int((p.codes == 1).sum()) for p in paths if p.codes is not None)
    mpl_vertices = sum(len(p.vertices) for p in paths)
    generator_args = dict(name=probe._algorithm, corner_mask=probe._corner_mask,
                          fill_type=contourpy.FillType.OuterCode)
    probe.remove()

    def band_geometry():
        generator = contourpy.contour_generator(x, y, z, **generator_args)
        for lower, upper in zip(lowers, uppers):
            generator.filled(lower, upper)

    print(f"field {nx}x{ny}, {a.levels} levels, {workers} workers; matplotlib {matplotlib.__version__}; "
          f"{a.rounds} rounds of {a.reps} repetitions; {load()}")
    kinds = ("isolines", "bands")
    rows = {side: {k: [] for k in kinds} for side in ("one", "all", "mpl_one", "mpl_crew")}
    geometry_ms = []
    digests = set()
    with multiprocessing.get_context("fork").Pool(workers, _crew_init, (z, levels)) as pool:
        pool.map(_crew_task, ["lines"] * workers, chunksize=1)  # imports and first-call costs

        def engine_side():
            for side, threads in (("one", 1), ("all", workers)):
                r = run_engine(a.bench, a.grib, a.levels, a.reps, threads)
                digests.add((r["isolines_digest"], r["bands_digest"], r["segments"], r["polygons"],
                             r["band_vertices"]))
                for k in kinds:
                    rows[side][k].append(r[k + "_median_ms"])

        def mpl_side():
            rows["mpl_one"]["isolines"].append(timed(a.reps, lines))
            rows["mpl_one"]["bands"].append(timed(a.reps, bands))
            geometry_ms.append(timed(a.reps, band_geometry))
            rows["mpl_crew"]["isolines"].append(crew_ms(pool, workers, a.reps, "lines"))
            rows["mpl_crew"]["bands"].append(crew_ms(pool, workers, a.reps, "bands"))

        for rnd in range(a.rounds):
            for fn in ((engine_side, mpl_side) if rnd % 2 == 0 else (mpl_side, engine_side)):
                fn()
            print(f"round {rnd + 1}: " + ", ".join(
                f"{side} {k} {rows[side][k][-1]:.1f} ms" for side in rows for k in kinds) + f"; {load()}")
    if len(digests) != 1:
        raise SystemExit(f"engine output differs between worker counts or runs: {digests}")
    iso_digest, bands_digest, segments, polygons, vertices = digests.pop()
    print(json.dumps({"segments": segments, "polygons": polygons, "isolines_digest": iso_digest,
                      "bands_digest": bands_digest}))
    print(f"  bands returned: corvane {polygons} polygons (one or more per cell) with {vertices} vertices; "
          f"matplotlib {len(paths)} paths (one per band) with {mpl_rings} rings (outer and holes) and "
          f"{mpl_vertices} vertices")
    for ours, theirs, label in (("one", "mpl_one", "one core vs one core"),
                                ("all", "mpl_crew", f"all cores vs all cores: {workers} matplotlib processes at once")):
        parts = []
        for k in kinds:
            med_ours = statistics.median(rows[ours][k])
            med_theirs = statistics.median(rows[theirs][k])
            per_round = [t / o for t, o in zip(rows[theirs][k], rows[ours][k])]
            parts.append(f"{k} {med_theirs / med_ours:.2f}x (corvane {med_ours:.1f} ms, matplotlib {med_theirs:.1f} ms; "
                         f"rounds {min(per_round):.2f}x-{max(per_round):.2f}x)")
        print(f"  {label}: " + "; ".join(parts))
    med_one = statistics.median(rows["one"]["bands"])
    med_geom = statistics.median(geometry_ms)
    per_round = [g / o for g, o in zip(geometry_ms, rows["one"]["bands"])]
    print(f"  one core, bands against contourf's geometry step alone (contourpy {contourpy.__version__}, "
          f"{generator_args['name']}): {med_geom / med_one:.2f}x (corvane {med_one:.1f} ms, contourpy "
          f"{med_geom:.1f} ms; rounds {min(per_round):.2f}x-{max(per_round):.2f}x)")


if __name__ == "__main__":
    main()
