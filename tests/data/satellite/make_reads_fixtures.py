"""Writes the small packed-variable fixtures of the satellite read tests (run from this folder).

abi_small: a 6-row x 5-column CMIP-like NetCDF-4 file (int16 CMI with scale, offset, fill, valid range
and _Unsigned "true", chunked 4x3 so windows cross chunk edges; int16 x/y scaled to radians; the
projection variable) under a parseable ABI name, plus a [1, 4, 4] variable and a dimension without a
variable (an HDF5 dataset the NetCDF view does not list).
h5_plain.h5: datasets written with h5py outside the NetCDF model.
packed_layouts.nc: one small variable per storage form the whole reads meet (element types, byte orders,
deflate with and without shuffle, Fletcher-32, contiguous, chunks never written, edge chunks, 3-D).
grouped.nc: a variable "CMI" at the root and another "CMI" in group "sub", with different values.
full_disk_c02/: a full-disk 0.5 km grid (21696 x 21696) whose CMI chunks are never written: its axes and
projection are real-sized, the file a few tens of KB.
"""

import os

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


def packed_layouts():
    rng = np.random.default_rng(7)
    with netCDF4.Dataset("packed_layouts.nc", "w", format="NETCDF4") as ds:
        ds.createDimension("band", 2)
        ds.createDimension("y", 7)
        ds.createDimension("x", 9)

        def var(name, dtype, data, dims=("y", "x"), fill=None, unsigned=False, valid=None, scale=True, **kw):
            v = ds.createVariable(name, dtype, dims, fill_value=fill, **kw)
            v.set_auto_maskandscale(False)
            if scale:
                v.scale_factor = np.float32(0.25)
                v.add_offset = np.float64(-3.5)
            if unsigned:
                v._Unsigned = "true"
            if valid is not None:
                v.valid_range = np.array(valid, dtype=dtype)
            if data is not None:
                v[:] = data

        i2 = rng.integers(-32768, 32767, (7, 9), endpoint=True).astype("i2")
        i2[0, :4] = [-1, 0, 4095, -6]
        packed = dict(zlib=True, complevel=1, chunksizes=(4, 4))
        var("deflate_i2", "i2", i2, fill=np.int16(-1), unsigned=True, valid=[0, -6], shuffle=False, **packed)
        var("shuffle_i2", "i2", i2, fill=np.int16(-1), unsigned=True, valid=[0, -6], shuffle=True, **packed)
        var("signed_i2", "i2", i2, fill=np.int16(-1), valid=[-30000, 30000], shuffle=True, **packed)
        f4 = rng.normal(0, 1e3, (7, 9)).astype("f4")
        f4[1, :3] = [np.nan, np.inf, 9.0]
        var("shuffle_f4_be", "f4", f4, fill=np.float32(9.0), shuffle=True, endian="big", **packed)
        u1 = rng.integers(0, 255, (7, 9), endpoint=True).astype("u1")
        var("chunked_u1", "u1", u1, fill=np.uint8(255), chunksizes=(3, 5))
        var("unsigned_i1", "i1", u1.view("i1"), fill=np.int8(-1), unsigned=True, zlib=True, chunksizes=(7, 2))
        i4 = rng.integers(-2**31, 2**31 - 1, (7, 9)).astype("i4")
        var("fletcher_i4", "i4", i4, shuffle=True, fletcher32=True, **packed)
        var("big_u8", "u8", rng.integers(0, 2**64 - 1, (7, 9), dtype="u8"), zlib=True, chunksizes=(2, 9))
        var("contiguous_f8", "f8", rng.normal(0, 1, (7, 9)), contiguous=True)
        var("contiguous_u2_be", "u2", rng.integers(0, 65535, (7, 9)).astype("u2"), fill=np.uint16(65535),
            contiguous=True, endian="big")
        # Only the first chunk is written: the others read as the default fill -32767 (no _FillValue
        # attribute, so not masked: scaled to -8195.25).
        var("sparse_i2", "i2", None, **packed)
        ds["sparse_i2"][0:4, 0:4] = np.arange(16, dtype="i2").reshape(4, 4)
        var("cube_i2", "i2", rng.integers(-500, 500, (2, 7, 9)).astype("i2"), dims=("band", "y", "x"),
            fill=np.int16(-500), zlib=True, chunksizes=(1, 3, 4))


def grouped():
    with netCDF4.Dataset("grouped.nc", "w", format="NETCDF4") as ds:
        ds.createDimension("y", 2)
        ds.createDimension("x", 3)
        sub = ds.createGroup("sub")
        for where, base in ((ds, 0), (sub, 100)):
            v = where.createVariable("CMI", "i2", ("y", "x"), zlib=True, chunksizes=(1, 3))
            v.set_auto_maskandscale(False)
            v.scale_factor = np.float32(0.5)
            v[:] = np.arange(6, dtype="i2").reshape(2, 3) + base


def full_disk_c02():
    n = 21696
    name = "full_disk_c02/OR_ABI-L2-CMIPF-M6C02_G16_s20230010000205_e20230010009513_c20230010009575.nc"
    os.makedirs("full_disk_c02", exist_ok=True)
    with netCDF4.Dataset(name, "w", format="NETCDF4") as ds:
        ds.createDimension("y", n)
        ds.createDimension("x", n)
        cmi = ds.createVariable("CMI", "i2", ("y", "x"), chunksizes=(226, 226), fill_value=np.int16(-1))
        cmi.scale_factor = np.float32(0.0002)
        for axis, start, step in (("x", -0.151858, 14e-6), ("y", 0.151858, -14e-6)):
            v = ds.createVariable(axis, "i2", (axis,), zlib=True)
            v.set_auto_maskandscale(False)
            v.scale_factor = np.float32(step)
            v.add_offset = np.float32(start)
            v.units = "rad"
            v[:] = np.arange(n, dtype="i2")
        proj = ds.createVariable("goes_imager_projection", "i4")
        proj.perspective_point_height = 35786023.0
        proj.semi_major_axis = 6378137.0
        proj.semi_minor_axis = 6356752.31414
        proj.longitude_of_projection_origin = -75.0
        proj.sweep_angle_axis = "x"


if __name__ == "__main__":
    abi_small()
    h5_plain()
    packed_layouts()
    grouped()
    full_disk_c02()
