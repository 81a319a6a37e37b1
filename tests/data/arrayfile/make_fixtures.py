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

# Dimension scales of extent zero along which other datasets hold data, as some producers write them:
# the dimension length has to come from the data. "time": the variable with the fewest other elements
# ("short", 3 along time) is read before the wide one ("wide", 5); "chars" is text and never read.
# "empty_dim" has no data along it anywhere.
with h5py.File("zero_dims.nc", "w", track_order=True) as h:
    def scale(name, n):
        d = h.create_dataset(name, shape=(n,), maxshape=(None,), dtype="f4")
        d.make_scale(name)
        return d
    time = scale("time", 0)
    y = scale("y", 2)
    x = scale("x", 3)
    empty = scale("empty_dim", 0)
    wide = h.create_dataset("wide", data=np.arange(30, dtype="f8").reshape(5, 2, 3))
    short = h.create_dataset("short", data=np.array([1, 2, 3], dtype="i4"))
    later = h.create_dataset("later", data=np.array([1, 2, 3, 4], dtype="i4"))
    nothing = h.create_dataset("nothing", shape=(0,), maxshape=(None,), dtype="f4")
    for ds, dims in ((wide, (time, y, x)), (short, (time,)), (later, (time,)), (nothing, (empty,))):
        for i, dim in enumerate(dims):
            ds.dims[i].attach_scale(dim)
