#!/usr/bin/env python3
"""Writes the small classic NetCDF fixtures of this folder with netCDF4-python (test side only).

For each of NETCDF3_CLASSIC, NETCDF3_64BIT_OFFSET and NETCDF3_64BIT_DATA:
  types_<fmt>.nc    every type the format allows as fixed-size [3, 4] variables and as record
                    variables (time, 4) over 3 records, one of them leaving a record unwritten (fill
                    values), a variable never written, a scalar, a char variable, and global and
                    variable attributes of every type (odd counts, NaN and infinities, _FillValue)
  empty_<fmt>.nc    an unlimited dimension with zero records
  lone_<fmt>.nc     one byte record variable of 3 values per record (records packed, not padded)
The real files beside them (real/) come from netcdf/ of the test-data collection (see real/SOURCES.md).
The tests read every fixture with netCDF4-python as the oracle; nothing here is compared by hand.

usage: make_fixtures.py   (run from anywhere; writes next to this script)
"""
import os

import netCDF4
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
FORMATS = {"classic": "NETCDF3_CLASSIC", "offset64": "NETCDF3_64BIT_OFFSET", "cdf5": "NETCDF3_64BIT_DATA"}
CLASSIC_TYPES = ["i1", "i2", "i4", "f4", "f8"]
CDF5_TYPES = CLASSIC_TYPES + ["u1", "u2", "u4", "i8", "u8"]


def sample(dtype, n, seed):
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    if dt.kind == "f":
        v = rng.normal(0, 1e3, n).astype(dt)
        if n >= 4:
            v[:4] = [np.nan, np.inf, -np.inf, -0.0]
        return v
    info = np.iinfo(dt)
    v = rng.integers(info.min, info.max, n, dtype=dt, endpoint=True)
    v[:2] = [info.min, info.max][: min(2, n)]
    if dt == np.int64 and n > 2:
        v[2] = 2**53 + 1
    return v


def write(path, fmt):
    types = CDF5_TYPES if fmt == "NETCDF3_64BIT_DATA" else CLASSIC_TYPES
    with netCDF4.Dataset(path, "w", format=fmt) as ds:
        ds.set_fill_on()
        ds.createDimension("time", None)
        ds.createDimension("y", 3)
        ds.createDimension("x", 4)
        ds.createDimension("name", 5)
        ds.createDimension("strlen", 7)
        ds.title = "every classic type"
        ds.setncattr("trailing_nul", "abc\0\0")
        for k, t in enumerate(types):
            ds.setncattr(f"att_{t}", sample(t, 3, 100 + k))
        for k, t in enumerate(types):
            v = ds.createVariable(f"fixed_{t}", t, ("y", "x"), fill_value=sample(t, 1, 7)[0] if t != "f4" else None)
            v.valid_range = sample(t, 2, 200 + k)
            v.units = "1"
            v[:] = sample(t, 12, k).reshape(3, 4)
            r = ds.createVariable(f"rec_{t}", t, ("time", "x"))
            r.long_name = f"record {t}"
            rows = [0, 2] if k == 1 else [0, 1, 2]
            data = sample(t, 12, 50 + k).reshape(3, 4)
            for i in rows:
                r[i, :] = data[i]
        ds.createVariable("never_written", "f4", ("y", "x"))
        ds.createVariable("rec_only", "f8", ("time",))[:] = [1.5, -2.5, 3.5]
        s = ds.createVariable("scalar", "f8", ())
        s.assignValue(273.15)
        c = ds.createVariable("names", "S1", ("name", "strlen"))
        c[:] = netCDF4.stringtochar(np.array(["alpha", "beta", "gamma", "delta", "eps"], dtype="S7"))
        ds.createVariable("rec3d", "i2", ("time", "y", "x"))[:] = np.arange(36, dtype="i2").reshape(3, 3, 4)


def write_empty(path, fmt):
    with netCDF4.Dataset(path, "w", format=fmt) as ds:
        ds.createDimension("time", None)
        ds.createDimension("x", 2)
        ds.createVariable("t", "f8", ("time",))
        ds.createVariable("v", "f4", ("time", "x"))
        ds.createVariable("fixed", "i4", ("x",))[:] = [7, 8]


def write_lone(path, fmt):
    with netCDF4.Dataset(path, "w", format=fmt) as ds:
        ds.createDimension("time", None)
        ds.createDimension("three", 3)
        ds.createVariable("b", "i1", ("time", "three"))[:] = np.arange(12, dtype="i1").reshape(4, 3)


def main():
    for short, fmt in FORMATS.items():
        write(os.path.join(HERE, f"types_{short}.nc"), fmt)
        write_empty(os.path.join(HERE, f"empty_{short}.nc"), fmt)
        write_lone(os.path.join(HERE, f"lone_{short}.nc"), fmt)


if __name__ == "__main__":
    main()
