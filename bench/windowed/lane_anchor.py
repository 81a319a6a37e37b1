"""The anchor of lane_bench.py: the 12 windowed fields of the benchmark from the same 24 hour files,
as a competent user writes them with xarray + cfgrib + numpy: each hour's messages opened with
cfgrib filters (no index files), the window reductions vectorised in numpy (NaN-aware maxima and
minima, sums in hour order), and for all cores a forked pool decoding the hours."""
import multiprocessing
import os
import time
from pathlib import Path

import numpy as np
import xarray as xr

KNOTS = 1.9438445


def field(path, **keys):
    ds = xr.open_dataset(path, engine="cfgrib", backend_kwargs={"filter_by_keys": keys, "indexpath": ""})
    values = next(iter(ds.data_vars.values())).values.astype(np.float64)
    ds.close()
    return values


def decode_hour(args):
    path, hour, fh = args
    out = {
        "uh": field(path, parameterCategory=7, parameterNumber=199, lengthOfTimeRange=1),
        "wind": field(path, discipline=0, parameterCategory=2, parameterNumber=1, lengthOfTimeRange=1),
        "t": field(path, parameterCategory=0, parameterNumber=0, typeOfLevel="heightAboveGround", level=2),
        "rh": field(path, parameterCategory=1, parameterNumber=1, typeOfLevel="heightAboveGround", level=2),
    }
    if hour > fh - 6:
        out["apcp1"] = field(path, parameterCategory=1, parameterNumber=8, lengthOfTimeRange=1)
    if hour == fh:
        out["apcp_run"] = field(path, parameterCategory=1, parameterNumber=8, lengthOfTimeRange=fh)
    return hour, out


def es(celsius):
    return 6.112 * np.exp(17.67 * celsius / (celsius + 243.5))


def products(hours, fh):
    stack = lambda name, first=1: np.stack([hours[h][name] for h in range(first, fh + 1)])
    uh, wind = stack("uh"), stack("wind")
    t = stack("t") - 273.15
    rh = np.clip(stack("rh"), 0.0, 100.0)
    vpd = es(t) * (1.0 - np.clip(rh / 100.0, 0.0, 1.0))
    return {
        "qpf_1h": hours[fh]["apcp1"] / 25.4,
        "qpf_6h": np.sum(stack("apcp1", fh - 5), axis=0) / 25.4,
        "qpf_24h": hours[fh]["apcp_run"] / 25.4,
        "qpf_total": hours[fh]["apcp_run"] / 25.4,
        "uh_1h": hours[fh]["uh"],
        "uh_3h": np.nanmax(uh[-3:], axis=0),
        "uh_run": np.nanmax(uh, axis=0),
        "wind_run": np.nanmax(wind, axis=0) * KNOTS,
        "wind_0_24": np.nanmax(wind, axis=0) * KNOTS,
        "t_max": np.nanmax(t, axis=0),
        "rh_min": np.nanmin(rh, axis=0),
        "vpd_range": np.nanmax(vpd, axis=0) - np.nanmin(vpd, axis=0),
    }


def run_anchor(hours_dir, fh, workers, rounds):
    jobs = [(str(Path(hours_dir) / f"hrrr_f{h:03d}.grib2"), h, fh) for h in range(1, fh + 1)]
    best, best_cpu = None, None
    for _ in range(rounds):
        start, cpu = time.perf_counter(), os.times()
        if workers == 1:
            hours = dict(map(decode_hour, jobs))
        else:
            with multiprocessing.get_context("fork").Pool(workers) as pool:
                hours = dict(pool.map(decode_hour, jobs))
        out = products(hours, fh)
        assert all(v.shape == (1059, 1799) for v in out.values())
        seconds = time.perf_counter() - start
        end = os.times()
        used = (end.user + end.system + end.children_user + end.children_system
                - cpu.user - cpu.system - cpu.children_user - cpu.children_system)
        best = seconds if best is None else min(best, seconds)
        best_cpu = used if best_cpu is None else min(best_cpu, used)
        del hours, out
    return {"seconds": best, "cpu_s": best_cpu}
