#!/usr/bin/env python3
"""Generated 0.25-degree AIFS-like files and the netCDF4-python + numpy anchor of the benchmark.

  anchor.py make DIR            writes DIR/earth2_bench_det.nc (surface and 13 levels, f32, chunked
                                deflate) and DIR/earth2_bench_ens.nc (t2m of 50 members) when missing
  anchor.py decode FILE         reads what the surface and pressure decodes read, with the same
                                conversions in numpy (humidity, kelvin to Celsius, geopotential
                                metres, column order); best of 3
  anchor.py p50 FILE            the members' median: read all members, sort along them, take
                                position 25, reorder columns; best of 3
Prints: netcdf4 MODE best_ms=... peak_mib=...
The files are generated here, never committed.
"""
import os
import resource
import sys
import time

import netCDF4
import numpy as np

NY, NX = 721, 1440
LEVELS = [1000, 925, 850, 700, 600, 500, 400, 300, 250, 200, 150, 100, 50]


def smooth(rng, base, amp):
    y = np.linspace(0, np.pi, NY)[:, None]
    x = np.linspace(0, 2 * np.pi, NX)[None, :]
    field = base + amp * np.sin(3 * x + rng.uniform(0, 6)) * np.cos(2 * y) + rng.normal(0, amp * 0.02, (NY, NX))
    return np.round(field, 2).astype(np.float32)


def grid(ds, members=None):
    ds.createDimension("lat", NY)
    ds.createDimension("lon", NX)
    ds.createVariable("lat", "f8", ("lat",))[:] = np.linspace(90, -90, NY)
    ds.createVariable("lon", "f8", ("lon",))[:] = np.arange(NX) * 0.25
    if members:
        ds.createDimension("member", members)


def make(out):
    rng = np.random.default_rng(7)
    det = os.path.join(out, "earth2_bench_det.nc")
    if not os.path.exists(det):
        with netCDF4.Dataset(det + ".tmp", "w", format="NETCDF4") as ds:
            grid(ds)
            kw = dict(zlib=True, complevel=1, chunksizes=(181, 360))
            fields = {"sp": (98000, 2000), "d2m": (280, 10), "t2m": (285, 12), "u10m": (0, 8), "v10m": (0, 8)}
            for lev in LEVELS:
                fields.update({f"t{lev}": (250, 20), f"q{lev}": (0.005, 0.004), f"u{lev}": (5, 15),
                               f"v{lev}": (0, 10), f"z{lev}": (9.80665 * 5000, 3000), f"w{lev}": (0, 0.3)})
            for name, (base, amp) in fields.items():
                ds.createVariable(name, "f4", ("lat", "lon"), **kw)[:] = smooth(rng, base, amp)
        os.replace(det + ".tmp", det)
    ens = os.path.join(out, "earth2_bench_ens.nc")
    if not os.path.exists(ens):
        with netCDF4.Dataset(ens + ".tmp", "w", format="NETCDF4") as ds:
            grid(ds, 50)
            var = ds.createVariable("t2m", "f4", ("member", "lat", "lon"), zlib=True, complevel=1,
                                    chunksizes=(1, 181, 360))
            for m in range(50):
                var[m] = smooth(rng, 285 + 0.1 * m, 12)
        os.replace(ens + ".tmp", ens)


def order(lon):
    wrapped = np.where(lon > 180, lon - 360, lon)
    return np.argsort(wrapped, kind="stable"), wrapped


def decode(path):
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_mask(False)
        lat = ds["lat"][:]
        idx, wrapped = order(ds["lon"][:])
        lat2d = np.repeat(lat[:, None], NX, axis=1)
        lon2d = np.repeat(wrapped[idx][None, :], NY, axis=0)
        rd = lambda n: ds[n][:].astype(np.float64)[:, idx]
        sp, d2m = rd("sp"), rd("d2m")
        td = d2m - 273.15
        e = 611.2 * np.exp(17.67 * td / (td + 243.5))
        e = np.where((e > 0.99 * sp) | np.isnan(e), 0.99 * sp, e)
        q = np.clip(0.622 * e / (sp - 0.378 * e), 0, 0.1)
        surface = [lat2d, lon2d, sp, q, np.zeros_like(sp), rd("t2m"), rd("u10m"), rd("v10m")]
        t = np.concatenate([(rd(f"t{lev}") - 273.15).ravel() for lev in LEVELS])
        qq = np.concatenate([rd(f"q{lev}").ravel() for lev in LEVELS])
        u = np.concatenate([rd(f"u{lev}").ravel() for lev in LEVELS])
        v = np.concatenate([rd(f"v{lev}").ravel() for lev in LEVELS])
        z = np.concatenate([(rd(f"z{lev}") * 0.10197162129779283).ravel() for lev in LEVELS])
        w = np.concatenate([rd(f"w{lev}").ravel() for lev in LEVELS])
        return surface, t, qq, u, v, z, w


def p50(path):
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_mask(False)
        idx, _ = order(ds["lon"][:])
        members = ds["t2m"][:].astype(np.float64)
        return np.sort(members, axis=0)[25][:, idx]


def main():
    mode, target = sys.argv[1], sys.argv[2]
    if mode == "make":
        make(target)
        return
    work = decode if mode == "decode" else p50
    best = min(_timed(work, target) for _ in range(3))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"netcdf4 {mode} best_ms={best:.1f} peak_mib={peak:.0f}")


def _timed(work, target):
    start = time.perf_counter()
    work(target)
    return (time.perf_counter() - start) * 1000.0


if __name__ == "__main__":
    main()
