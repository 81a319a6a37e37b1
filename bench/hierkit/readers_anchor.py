"""The anchor of readers_bench: every variable of every file read whole with h5py (MODE hdf5, every
numeric dataset, d[()]) or netCDF4-python (MODE netcdf, every variable with masking and scaling off,
v[...]), each file opened afresh in every repetition; best of REPS.

  readers_anchor.py MODE CREW REPS FILE...

CREW 1 reads in this process; CREW n > 1 starts n worker processes first (not timed) and gives each a
share of the files per repetition, timing from the hand-out to the last answer. Prints one JSON line
like readers_bench."""

import json
import multiprocessing as mp
import os
import sys
import time


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from measure import load, peak_rss_mb  # noqa: E402


def read_hdf5(path):
    import h5py
    import numpy as np

    count = nbytes = 0
    with h5py.File(path, "r") as f:
        datasets = []
        f.visititems(lambda name, obj: datasets.append(obj) if isinstance(obj, h5py.Dataset) else None)
        for d in datasets:
            if d.dtype.kind not in "iuf" or d.dtype.names is not None:
                continue
            try:
                v = d[()]
            except Exception:  # an unsupported filter (szip) is skipped by both sides
                continue
            count += 1
            nbytes += np.asarray(v).nbytes
    return count, nbytes


def read_netcdf(path):
    import netCDF4

    count = nbytes = 0
    with netCDF4.Dataset(path, "r") as ds:
        groups = [ds]
        while groups:
            g = groups.pop(0)
            groups.extend(g.groups.values())
            for v in g.variables.values():
                if v.dtype is str or getattr(v.dtype, "kind", "O") not in "iuf":
                    continue
                v.set_auto_maskandscale(False)
                try:
                    a = v[...]
                except Exception:
                    continue
                count += 1
                nbytes += a.size * 8  # the C++ side returns doubles
    return count, nbytes


def read_files(args):
    mode, files = args
    read = read_netcdf if mode == "netcdf" else read_hdf5
    count = nbytes = 0
    for path in files:
        c, b = read(path)
        count += c
        nbytes += b
    return count, nbytes


def main():
    mode, crew, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    files = sys.argv[4:]
    before = load()
    best = float("inf")
    count = nbytes = 0
    if crew <= 1:
        for _ in range(reps):
            t = time.perf_counter()
            count, nbytes = read_files((mode, files))
            best = min(best, time.perf_counter() - t)
    else:
        # Largest files first, dealt round-robin: an even share for each worker.
        ordered = sorted(files, key=os.path.getsize, reverse=True)
        shares = [(mode, ordered[i::crew]) for i in range(crew)]
        with mp.get_context("fork").Pool(crew) as pool:
            pool.map(read_files, shares)  # imports and first opens, not timed
            for _ in range(reps):
                t = time.perf_counter()
                results = pool.map(read_files, shares, chunksize=1)
                best = min(best, time.perf_counter() - t)
            count = sum(r[0] for r in results)
            nbytes = sum(r[1] for r in results)
    print(json.dumps({"mode": mode, "crew": crew, "seconds": round(best, 4), "variables": count,
                      "bytes": nbytes, "load_before": before, "load_after": load(),
                      "peak_rss_mb": round(peak_rss_mb(), 1)}))


if __name__ == "__main__":
    main()
