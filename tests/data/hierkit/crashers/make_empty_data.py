#!/usr/bin/env python3
"""Writes empty_text_and_data.h5, a NetCDF-4 file (netCDF4-python, then h5py) holding empty data of
every kind the readers once handled through a null pointer: null-terminated text attributes with no
bytes at all (a null dataspace, and a simple dataspace of zero elements) on the root group and on a
variable, an empty text attribute as netCDF-C writes it, a variable along an unlimited dimension
with no records yet, and one along a dimension of length zero.

usage: make_empty_data.py   (writes next to this script)
"""
import os

import h5py
import netCDF4

HERE = os.path.dirname(os.path.abspath(__file__))
PATH = os.path.join(HERE, "empty_text_and_data.h5")

with netCDF4.Dataset(PATH, "w", format="NETCDF4") as ds:
    ds.setncattr("empty_text", "")
    ds.createDimension("time", None)
    ds.createDimension("none", 0)
    ds.createVariable("records", "i2", ("time",))
    ds.createVariable("nothing", "f4", ("none",))


def text_type():
    t = h5py.h5t.C_S1.copy()
    t.set_size(4)
    t.set_strpad(h5py.h5t.STR_NULLTERM)
    return t


with h5py.File(PATH, "a") as f:
    for owner in (f, f["records"]):
        h5py.h5a.create(owner.id, b"null_text", text_type(), h5py.h5s.create(h5py.h5s.NULL))
        h5py.h5a.create(owner.id, b"no_texts", text_type(), h5py.h5s.create_simple((0,)))
