"""The array file layer, through arrayfile_probe, against netCDF4-python (raw stored values) and h5py:
every file opens alike by path and from bytes, and every numeric variable reads as float64 equal to
the oracle, over the real samples of tests/data/collection as well."""
import json
import os
import subprocess
import tempfile
from pathlib import Path

import h5py
import netCDF4
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"
COLLECTION = DATA / "collection"
PROBE = Path(os.environ.get("CORVANE_ARRAYFILE_PROBE",
                            ROOT / "build" / "release" / "tools" / "arrayfile_probe" / "arrayfile_probe"))

# Files whose reads fail on purpose, with the text every numeric read gives.
EXPECTED_READ_FAILURE = {
    "bad_cdf5_begin.nc": "data extends beyond file",
    "ref_szip.h5": "unsupported filter: filter id 4",
}
# Files that are not array files at all.
EXPECTED_OPEN_FAILURE = {}
# Datasets shorter than their dimension: netCDF-C pads them with fill values to the dimension's length,
# the readers here give them as stored, so h5py is the oracle.
H5PY_ORACLE = {"zero_dims.nc"}


def files():
    out = sorted((DATA / "varfile" / "real").glob("*.nc")) + sorted((DATA / "varfile" / "real").glob("*.cdf"))
    out += sorted((DATA / "varfile" / "netcdf4").glob("*.nc")) + sorted((DATA / "arrayfile").glob("*.nc"))
    for sub in ("netcdf", "wrf", "goes", "hdf5"):
        out += sorted(p for p in (COLLECTION / sub).glob("*") if p.is_file() and p.suffix != ".md")
    return out


pytestmark = pytest.mark.skipif(not PROBE.exists(), reason=f"missing tool: arrayfile_probe (not built at {PROBE})")


def probe(*args):
    return subprocess.run([str(PROBE), *map(str, args)], capture_output=True, text=True)


def oracle_variables(path):
    """Name -> raw values of every numeric root variable, by netCDF4-python or, for plain HDF5, h5py."""
    try:
        ds = None if path.name in H5PY_ORACLE else netCDF4.Dataset(path)
    except OSError:
        ds = None
    if ds is not None:
        ds.set_auto_maskandscale(False)
        out = {}

        def walk(group, prefix):
            for name, var in group.variables.items():
                if isinstance(var.dtype, np.dtype) and var.dtype.kind in "iuf":
                    out[prefix + name] = lambda var=var: np.asarray(var[...])
            for name, sub in group.groups.items():
                walk(sub, prefix + name + "/")

        walk(ds, "")
        return out
    h = h5py.File(path, "r")
    out = {}

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset) and obj.dtype.kind in "iuf" and obj.shape is not None:
            out[name] = lambda obj=obj: np.asarray(obj[()])

    h.visititems(visit)
    return out


def read(path, name, *flags):
    with tempfile.NamedTemporaryFile() as out:
        result = probe("read", path, name, out.name, *flags)
        if result.returncode != 0:
            return None, result.stderr.strip()
        return (json.loads(result.stdout)["shape"], np.fromfile(out.name, dtype="<f8")), None


def read_each(path, names, *flags):
    """read() of every name, from one run of the probe (a file of thousands of variables would
    otherwise start thousands of processes): name -> ((shape, values), None) or (None, message)."""
    names = list(names)
    with tempfile.TemporaryDirectory() as folder:
        result = subprocess.run([str(PROBE), "read-each", str(path), folder, *flags], input="".join(
            f"{n}\n" for n in names), capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        lines = result.stdout.splitlines()
        assert len(lines) == len(names), result.stdout
        out = {}
        for k, (name, line) in enumerate(zip(names, lines)):
            doc = json.loads(line)
            out[name] = (None, doc["error"]) if "error" in doc else (
                (doc["shape"], np.fromfile(Path(folder) / f"{k}.f64", dtype="<f8")), None)
        return out


# ref_hdf5_compat1.nc holds 2,001 variables, each read twice and compared with the oracle's: about a
# minute on a busy 8-core machine.
@pytest.mark.timeout(240)
@pytest.mark.parametrize("path", files(), ids=lambda p: p.name)
def test_opens_alike_and_reads_equal_the_oracle(path):
    by_path = probe("open", path)
    by_bytes = probe("open", path, "--bytes")
    if path.name in EXPECTED_OPEN_FAILURE:
        assert by_path.returncode == 1 and by_bytes.returncode == 1
        assert by_path.stderr == by_bytes.stderr
        assert by_path.stderr.startswith(EXPECTED_OPEN_FAILURE[path.name])
        return
    assert by_path.returncode == 0, by_path.stderr
    assert by_path.stdout == by_bytes.stdout
    doc = json.loads(by_path.stdout)
    assert doc["fallback"] == doc["format"].startswith("Nc4")
    if path.name in EXPECTED_READ_FAILURE:
        numeric = [v["name"] for v in doc["variables"] if v["dtype"] not in (1, 11) and v["dtype"] < 12]
        assert numeric
        reads = read_each(path, numeric)
        for name in numeric:
            got, err = reads[name]
            assert got is None, name
            assert EXPECTED_READ_FAILURE[path.name] in err, (name, err)
        return
    compared = 0
    oracle = oracle_variables(path)
    reads = read_each(path, oracle)
    firsts = read_each(path, oracle, "--first")
    for name in list(oracle)[:1]:  # one opening per read gives what one opening for all gives
        (alone, err_alone), (together, err_together) = read(path, name), reads[name]
        assert err_alone == err_together and (alone is None) == (together is None), name
        if alone is not None:
            assert alone[0] == together[0], name
            np.testing.assert_array_equal(alone[1], together[1], err_msg=name)
    for name, values in oracle.items():
        got, err = reads[name]
        if got is None and "64" in err and ("FixedPoint(size=8)" in err or "Int64" in err):
            continue  # 64-bit integers have no float64 read
        assert got is not None, (name, err)
        expected = values()
        shape, data = got
        assert shape == list(expected.shape), name
        np.testing.assert_array_equal(data, expected.astype(np.float64).ravel(), err_msg=name)
        if len(shape) >= 3:
            first, err = firsts[name]
            assert first is not None, (name, err)
            assert first[0] == list(expected.shape[1:]), name
            np.testing.assert_array_equal(first[1], expected[0].astype(np.float64).ravel(), err_msg=name)
        compared += 1
    assert compared > 0 or not oracle
