"""The NetCDF reader on classic files (CDF-1, CDF-2, CDF-5), through the developer tool ncprobe,
against netCDF4-python as the oracle (raw stored values: no masking, scaling or char conversion).

Every fixture of tests/data/varfile (written by make_fixtures.py) and every real classic file of
tests/data/varfile/real lists the same dimensions, variables and attributes, and reads the same
values, whole and by seeded random hyperslabs. The reader's deliberate differences are pinned:
character attributes lose their trailing NULs, and character variables are not read as numbers.
"""
import json
import os
import subprocess
import tempfile
from pathlib import Path

import netCDF4
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data" / "varfile"
COLLECTION = ROOT / "tests" / "data" / "collection"  # real samples, named as in the wider collection
NCPROBE = Path(os.environ.get("CORVANE_NCPROBE", ROOT / "build" / "release" / "tools" / "ncprobe" / "ncprobe"))

FORMATS = {"NETCDF3_CLASSIC": "Classic", "NETCDF3_64BIT_OFFSET": "Offset64", "NETCDF3_64BIT_DATA": "Cdf5"}
TYPES = {"i1": "Byte", "S1": "Char", "i2": "Short", "i4": "Int", "f4": "Float", "f8": "Double", "u1": "UByte",
         "u2": "UShort", "u4": "UInt", "i8": "Int64", "u8": "UInt64"}

FIXTURES = sorted(p for p in DATA.glob("*.nc")) + sorted(
    p for p in (DATA / "real").iterdir() if p.suffix in (".nc", ".cdf") and p.name != "bad_cdf5_begin.nc")

pytestmark = pytest.mark.skipif(not NCPROBE.exists(), reason=f"missing tool: ncprobe (not built at {NCPROBE})")


def probe(*args):
    return subprocess.run([str(NCPROBE), *map(str, args)], capture_output=True, text=True)


def open_oracle(path):
    ds = netCDF4.Dataset(path)
    ds.set_auto_maskandscale(False)
    ds.set_auto_chartostring(False)
    return ds


def number(v):
    v = float(v)
    if np.isnan(v):
        return "NaN"
    if np.isinf(v):
        return "inf" if v > 0 else "-inf"
    return v


def oracle_attributes(obj):
    out = []
    for name in obj.ncattrs():
        value = obj.getncattr(name)
        if isinstance(value, str):
            out.append({"name": name, "type": "Char", "value": value.rstrip("\0")})
            continue
        arr = np.atleast_1d(np.asarray(value))
        typ = TYPES[arr.dtype.str[1:]]
        vals = [number(x) for x in arr] if arr.dtype.kind == "f" else [int(x) for x in arr]
        out.append({"name": name, "type": typ, "value": vals})
    return out


def oracle_header(path):
    with open_oracle(path) as ds:
        return {
            "format": FORMATS[ds.data_model],
            "dimensions": [{"name": d.name, "size": len(d), "unlimited": d.isunlimited()}
                           for d in ds.dimensions.values()],
            "attributes": oracle_attributes(ds),
            "variables": [{"name": v.name, "type": TYPES[v.dtype.str[1:]], "dimensions": list(v.dimensions),
                           "attributes": oracle_attributes(v)} for v in ds.variables.values()],
        }


def read(path, name, selection=None):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "values.f64"
        args = ["read", path, name, out]
        if selection is not None:
            args += [",".join(str(x) for x in part) for part in selection]
        r = probe(*args)
        if r.returncode != 0:
            return None, r.stderr.strip()
        shape = json.loads(r.stdout)["shape"]
        return np.fromfile(out, dtype="<f8").reshape(shape), None


def same(ours, expected):
    expected = np.asarray(expected).astype(np.float64)
    assert ours.shape == expected.shape
    # Bit for bit: NaN payloads, signed zeros and 64-bit integer rounding included.
    assert np.array_equal(ours.view(np.uint64), expected.view(np.uint64))


@pytest.mark.parametrize("path", FIXTURES, ids=lambda p: p.name)
def test_header_matches_oracle(path):
    r = probe("header", path)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == oracle_header(path)


@pytest.mark.parametrize("path", FIXTURES, ids=lambda p: p.name)
def test_values_match_oracle_whole_and_by_hyperslab(path):
    rng = np.random.default_rng(sum(path.name.encode()))
    with open_oracle(path) as ds:
        for var in ds.variables.values():
            if var.dtype.str[1:] == "S1":
                values, error = read(path, var.name)
                assert error == "type mismatch: expected numeric type, got Char"
                continue
            expected = var[...]
            values, error = read(path, var.name)
            assert error is None, f"{var.name}: {error}"
            same(values, expected)
            for _ in range(4):
                start = [int(rng.integers(0, n + 1)) for n in var.shape]
                count = [int(rng.integers(0, n + 1)) for n in var.shape]
                stride = [int(rng.integers(1, 4)) for _ in var.shape]
                sl = tuple(slice(a, a + c * s, s) for a, c, s in zip(start, count, stride))
                values, error = read(path, var.name, (start, count, stride))
                assert error is None, f"{var.name} {start} {count} {stride}: {error}"
                same(values, np.asarray(expected)[sl])


def test_bad_cdf5_begin_opens_and_refuses_its_reads():
    path = DATA / "real" / "bad_cdf5_begin.nc"
    header = json.loads(probe("header", path).stdout)
    assert [(d["name"], d["size"]) for d in header["dimensions"]] == [("dim0", 4294967295), ("dim1", 10)]
    assert [v["name"] for v in header["variables"]] == ["var_big", "var_small"]
    assert read(path, "var_big")[1] == (
        "invalid data: variable 'var_big' data extends beyond file: offset=220, size=8589934590, file_len=220")
    assert read(path, "var_small")[1] == (
        "invalid data: variable 'var_small' data extends beyond file: offset=4294967515, size=20, file_len=220")


MET_EM = COLLECTION / "wrf" / "met_em.d01.2005-08-28_12:00:00.nc"


def test_met_em_fields_match_oracle():
    # The classic WPS output (3 MB): every 2-D and 3-D field.
    with open_oracle(MET_EM) as ds:
        fields = [v for v in ds.variables.values() if v.ndim >= 3 and v.dtype.str[1:] != "S1"]
        assert fields
        for var in fields:
            values, error = read(MET_EM, var.name)
            assert error is None, f"{var.name}: {error}"
            same(values, var[...])
