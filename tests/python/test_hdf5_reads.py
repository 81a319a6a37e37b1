"""Whole and hyperslab reads of h5probe against h5py on small files written here.

Contiguous storage whose recorded size is shorter than its dataspace (a damaged or truncated
layout): the bytes that are stored read as stored, every element past them reads as zero, whole or
by any hyperslab, also one lying wholly past the stored bytes. The fill value is only for storage
that was never allocated, so it must not appear there (the satellite readers rely on the zeros).
"""
import json
import os
import struct
import subprocess
from pathlib import Path

import h5py
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("CORVANE_BUILD_DIR", ROOT / "build" / "release"))
H5PROBE = Path(os.environ.get("CORVANE_H5PROBE", BUILD / "tools" / "h5probe" / "h5probe"))

pytestmark = pytest.mark.skipif(not H5PROBE.exists(), reason=f"missing tool: h5probe (not built at {H5PROBE})")


def read(path, name, tmp_path, hyperslab=None):
    out = tmp_path / "v.bin"
    args = [str(H5PROBE), "read", str(path), name, str(out)]
    if hyperslab:
        args += [",".join(map(str, part)) for part in hyperslab]
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return np.fromfile(out, dtype="<f8").reshape(json.loads(r.stdout)["shape"])


@pytest.fixture
def short_contiguous(tmp_path):
    path = tmp_path / "short.h5"
    with h5py.File(path, "w", libver="earliest") as f:
        d = f.create_dataset("x", shape=(4, 6), dtype="<i4", fillvalue=-999)
        d[...] = np.arange(24).reshape(4, 6) + 1
        address, size = d.id.get_offset(), d.id.get_storage_size()
    assert size == 96
    data = bytearray(path.read_bytes())
    at = data.find(struct.pack("<QQ", address, size))
    assert at > 0
    data[at + 8:at + 16] = struct.pack("<Q", 40)  # 10 elements stored
    path.write_bytes(bytes(data))
    return path


EXPECTED = np.where(np.arange(24) < 10, np.arange(24) + 1, 0).reshape(4, 6).astype("f8")


@pytest.mark.parametrize("start,count,stride", [
    ((0, 0), (4, 6), (1, 1)),   # partly stored
    ((2, 0), (2, 6), (1, 1)),   # wholly past the stored bytes, one run
    ((3, 1), (1, 4), (1, 1)),   # wholly past, a part of one row
    ((0, 1), (2, 3), (3, 2)),   # strided, one element stored
    ((1, 0), (3, 2), (1, 5)),   # strided across the end
])
def test_short_contiguous_storage_reads_zeros_past_its_end(short_contiguous, tmp_path, start, count, stride):
    whole = read(short_contiguous, "x", tmp_path)
    np.testing.assert_array_equal(whole, EXPECTED)
    got = read(short_contiguous, "x", tmp_path, (start, count, stride))
    sel = tuple(slice(s, s + (c - 1) * t + 1, t) for s, c, t in zip(start, count, stride))
    np.testing.assert_array_equal(got, EXPECTED[sel])


def test_unallocated_contiguous_storage_reads_the_fill_value(tmp_path):
    path = tmp_path / "unwritten.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", shape=(3, 5), dtype="<i2", fillvalue=-7)
    with h5py.File(path, "r") as f:
        expected = f["x"][...]
    np.testing.assert_array_equal(read(path, "x", tmp_path), expected)
    np.testing.assert_array_equal(read(path, "x", tmp_path, ((1, 2), (2, 2), (1, 2))), expected[1:3, 2:5:2])


# Integers whose value lies in part of the element (bit offset, precision), N-bit packed in chunks
# or stored plainly: h5py gives the value, not the element with its value shifted.
@pytest.mark.parametrize("base,precision,offset,nbit", [
    (h5py.h5t.STD_I32LE, 12, 4, True),
    (h5py.h5t.STD_I32BE, 12, 4, True),
    (h5py.h5t.STD_U16LE, 7, 9, True),
    (h5py.h5t.STD_I8LE, 3, 5, True),
    (h5py.h5t.STD_I64LE, 40, 20, True),
    (h5py.h5t.STD_I16LE, 10, 3, False),
    (h5py.h5t.STD_U32BE, 20, 8, False),
    (h5py.h5t.STD_I64BE, 33, 30, False),
])
def test_integers_in_part_of_their_element_read_as_their_value(tmp_path, base, precision, offset, nbit):
    path = tmp_path / "bits.h5"
    t = base.copy()
    t.set_precision(precision)
    t.set_offset(offset)
    signed = t.get_sign() == h5py.h5t.SGN_2
    lo, hi = (-(1 << (precision - 1)), (1 << (precision - 1)) - 1) if signed else (0, (1 << precision) - 1)
    values = np.linspace(lo, hi, 24).round().astype("i8").reshape(4, 6)
    with h5py.File(path, "w") as f:
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        if nbit:
            dcpl.set_chunk((2, 4))
            dcpl.set_filter(5, 0)
        dsid = h5py.h5d.create(f.id, b"x", t, h5py.h5s.create_simple((4, 6)), dcpl=dcpl)
        dsid.write(h5py.h5s.ALL, h5py.h5s.ALL, values)
    with h5py.File(path, "r") as f:
        expected = f["x"][...].astype("f8")
    np.testing.assert_array_equal(expected, values)
    np.testing.assert_array_equal(read(path, "x", tmp_path), expected)
    np.testing.assert_array_equal(read(path, "x", tmp_path, ((1, 1), (3, 2), (1, 3))), expected[1:4, 1:6:3])
