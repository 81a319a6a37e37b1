"""Makes the small array-file fixtures; run with the project venv (netCDF4, h5py, numpy)."""

import h5py
import netCDF4
import numpy as np

# NetCDF-4: an unlimited dimension without a coordinate variable whose 1-D vectors hold data, a
# coordinate variable, a [time, y, x] field, and plain HDF5 datasets the NetCDF view may not map.
with netCDF4.Dataset("mixed4.nc", "w", format="NETCDF4") as d:
    d.createDimension("obs", None)
    d.createDimension("time", 2)
    d.createDimension("y", 3)
    d.createDimension("x", 4)
    d.title = "mixed"
    t = d.createVariable("time", "f8", ("time",))
    t[:] = [0.5, 1.5]
    e = d.createVariable("energy", "f4", ("obs",))
    e[0:5] = np.array([1, 2, 3, 4, 5], dtype="f4") * 0.1
    f = d.createVariable("field", "i2", ("time", "y", "x"))
    f[:] = np.arange(24, dtype="i2").reshape(2, 3, 4) - 12
    f.scale_factor = np.float32(0.5)
    g = d.createGroup("sub")
    v = g.createVariable("inner", "f8", ("y",))
    v[:] = [7.0, 8.0, 9.0]

with h5py.File("mixed4.nc", "a") as h:
    h.create_dataset("raw_u16", data=np.array([65535, 1, 40000], dtype="<u2"))
    h.create_dataset("raw_i8", data=np.array([-1, 5, -128], dtype="i1"))
    h.create_dataset("raw_u32", data=np.array([4294967295, 2], dtype=">u4"))
    h.create_dataset("raw_i64", data=np.array([1, 2], dtype="<i8"))
    h.create_dataset("raw_cube", data=(np.arange(24, dtype="f4").reshape(4, 3, 2) * 0.25))
    h.create_dataset("raw_text", data=np.array([b"ab", b"cd"], dtype="S2"))
