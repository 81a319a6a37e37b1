"""Writes the benchmark's classic file (CDF-2: a record variable t2m(time=8, y=721, x=1440) float32
and a fixed variable z(y, x) float64, ~41 MB) if it is missing, then times netCDF4-python's whole
reads of both and of one record, raw values (no masking or scaling), best of 7.
(First run, one core each: varfile 40 ms / 0.98 ms / 1.03 ms; netCDF4-python 16.9 ms as float32,
40.2 ms as float64 / 1.8 ms / 0.85 ms as float32, 1.40 ms as float64. The whole record variable is
66 MB of float64 values: most of its time is the first touch of fresh pages.)

usage: make_and_time_netcdf4.py PATH
"""
import os
import sys
import time

import netCDF4
import numpy as np

path = sys.argv[1]
if not os.path.exists(path):
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
        ds.createDimension("time", None)
        ds.createDimension("y", 721)
        ds.createDimension("x", 1440)
        t = ds.createVariable("t2m", "f4", ("time", "y", "x"))
        rng = np.random.default_rng(1)
        for r in range(8):
            t[r] = (rng.normal(280, 10, (721, 1440))).astype("f4")
        ds.createVariable("z", "f8", ("y", "x"))[:] = rng.normal(0, 1e4, (721, 1440))

with netCDF4.Dataset(path) as ds:
    ds.set_auto_maskandscale(False)
    # varfile returns float64 values; the "as float64" rows give netCDF4-python the same result.
    for label, get in [("t2m whole", lambda: ds["t2m"][:]),
                       ("t2m whole as float64", lambda: ds["t2m"][:].astype("f8")),
                       ("z whole", lambda: ds["z"][:]), ("t2m record 3", lambda: ds["t2m"][3]),
                       ("t2m record 3 as float64", lambda: ds["t2m"][3].astype("f8"))]:
        best = min(timed for timed in (
            (lambda s: (get(), time.perf_counter() - s)[1])(time.perf_counter()) for _ in range(7)))
        print(f"netCDF4-python {label}: {best * 1e3:.2f} ms")
