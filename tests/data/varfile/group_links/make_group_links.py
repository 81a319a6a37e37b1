#!/usr/bin/env python3
"""Writes the small NetCDF-4 files of this folder whose group links loop or fan out (with h5py).

  to_root_1.nc   the root holds a group "g" (one variable) and one hard link "up1" back to itself
  to_root_2.nc   the same with two links back to the root ("up1", "up2")
  to_root_3.nc   the same with three, and "g" holds a link "top" back to the root as well
  chain_40.nc    groups c1/c2/.../c40 nested 40 deep, each with a link "back" to its parent
  fan_20.nc      groups f1 .. f20, each holding two hard links ("a", "b") to the next one: no loop,
                 but 2^20 paths from the root to f20

usage: make_group_links.py   (writes next to this script)
"""
import os

import h5py
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def new(name):
    return h5py.File(os.path.join(HERE, name), "w", libver="latest")


def with_variable(group):
    group.create_dataset("v", data=np.arange(3, dtype="i4"))


for n in (1, 2, 3):
    with new(f"to_root_{n}.nc") as f:
        f.attrs["title"] = f"{n} links back to the root"
        with_variable(f.create_group("g"))
        for k in range(1, n + 1):
            f[f"up{k}"] = f
        if n == 3:
            f["g"]["top"] = f

with new("chain_40.nc") as f:
    parent = f
    for depth in range(1, 41):
        child = parent.create_group(f"c{depth}")
        child["back"] = parent
        parent = child
    with_variable(parent)

with new("fan_20.nc") as f:
    groups = [f.create_group(f"f{k}") for k in range(1, 21)]
    for upper, lower in zip(groups, groups[1:]):
        upper["a"] = lower
        upper["b"] = lower
    f["first"] = groups[0]
