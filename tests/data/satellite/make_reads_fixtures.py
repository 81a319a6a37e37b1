"""Writes the small packed-variable fixtures of the satellite read tests (run from this folder).

abi_small: a 6-row x 5-column CMIP-like NetCDF-4 file (int16 CMI with scale, offset, fill, valid range
and _Unsigned "true", chunked 4x3 so windows cross chunk edges; int16 x/y scaled to radians; the
projection variable) under a parseable ABI name, plus a [1, 4, 4] variable and a dimension without a
variable (an HDF5 dataset the NetCDF view does not list).
h5_plain.h5: datasets written with h5py outside the NetCDF model.
"""

import h5py
import netCDF4
import numpy as np

ABI = "OR_ABI-L2-CMIPC-M6C13_G18_s20230010001000_e20230010003000_c20230010003050.nc"


def abi_small():
    with netCDF4.Dataset(ABI, "w", format="NETCDF4") as ds:
        ds.createDimension("y", 6)
        ds.createDimension("x", 5)
        ds.createDimension("band", 1)
        ds.createDimension("orphan", 3)  # a dimension scale with no variable
        cmi = ds.createVariable("CMI", "i2", ("y", "x"), chunksizes=(4, 3), fill_value=np.int16(-1))
        cmi.set_auto_maskandscale(False)
        cmi.scale_factor = np.float32(0.04)
        cmi.add_offset = np.float32(197.31)
        cmi.valid_range = np.array([0, 4095], dtype="i2")
        cmi.units = "K"
        cmi._Unsigned = "true"
        raw = np.arange(30, dtype="i2").reshape(6, 5) * 137
        raw[0, 0] = -1  # fill
        raw[5, 4] = 4096  # above the valid range
        raw[2, 2] = 4095  # the inclusive top
        cmi[:] = raw
        for name, n, start, step in (("x", 5, -0.024052, 56e-6), ("y", 6, 0.095340, -56e-6)):
            v = ds.createVariable(name, "i2", (name,))
            v.set_auto_maskandscale(False)
            v.scale_factor = np.float32(56e-6)
            v.add_offset = np.float32(start)
            v.units = "rad"
            v[:] = np.arange(n, dtype="i2")
        proj = ds.createVariable("goes_imager_projection", "i4")
        proj.perspective_point_height = 35786023.0
        proj.semi_major_axis = 6378137.0
        proj.semi_minor_axis = 6356752.31414
        proj.longitude_of_projection_origin = -75.0
        proj.sweep_angle_axis = " Y "
        # GLM-like area: signed storage flagged unsigned, valid range [0, -6] meaning [0, 65530].
        area = ds.createVariable("area", "i2", ("x",), fill_value=np.int16(-1))
        area.set_auto_maskandscale(False)
        area._Unsigned = "true"
        area.valid_range = np.array([0, -6], dtype="i2")
        area[:] = np.array([0, -7, -6, -5, -1], dtype="i2")
        cube = ds.createVariable("cube", "f4", ("band", "y", "x"))
        cube[:] = np.zeros((1, 6, 5), dtype="f4")


def h5_plain():
    with h5py.File("h5_plain.h5", "w") as f:
        d = f.create_dataset("CMI", data=np.array([[0, 1, 2], [65535, 4, 5]], dtype="u2"), chunks=(1, 2))
        d.attrs["scale_factor"] = np.float32(0.5)
        d.attrs["add_offset"] = np.float64(-1.0)
        d.attrs["_FillValue"] = np.uint16(65535)
        d.attrs["units"] = np.bytes_("1")
        # Signed storage flagged unsigned: raw -6 is 65530, inside [0, 65530] read the same way.
        s = f.create_dataset("area", data=np.array([[-6, -5, 7]], dtype="i2"))
        s.attrs["_Unsigned"] = np.bytes_("true")
        s.attrs["valid_range"] = np.array([0, -6], dtype="i2")
        s.attrs["_FillValue"] = np.int16(-1)
        f.create_dataset("cube", data=np.zeros((1, 2, 2), dtype="f4"))
        f.create_dataset("names", data=np.array([b"a", b"b"]))


if __name__ == "__main__":
    abi_small()
    h5_plain()
