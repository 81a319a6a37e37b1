"""The NetCDF reader on NetCDF-4 files (HDF5 underneath), through ncprobe, against netCDF4-python as
the oracle (raw stored values): every numeric variable of the real NetCDF-4 files in
tests/data/varfile/netcdf4 and tests/data/collection/netcdf reads the same values, with the
same dimension names and sizes."""
import json
import os
import subprocess
import tempfile
from pathlib import Path

import netCDF4
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data" / "varfile" / "netcdf4"
COLLECTION = ROOT / "tests" / "data" / "collection"  # real samples, named as in the wider collection
NCPROBE = Path(os.environ.get("CORVANE_NCPROBE", ROOT / "build" / "release" / "tools" / "ncprobe" / "ncprobe"))

FILES = sorted(DATA.glob("*.nc")) + sorted(
    p for p in (COLLECTION / "netcdf").glob("*.nc")
    if p.name in ("ref_hdf5_compat1.nc", "ref_nc_test_netcdf4_4_0.nc", "air.nc", "era5_1995-07-14T12.nc"))

pytestmark = pytest.mark.skipif(not NCPROBE.exists(), reason=f"missing tool: ncprobe (not built at {NCPROBE})")


def probe(*args):
    return subprocess.run([str(NCPROBE), *map(str, args)], capture_output=True, text=True)


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_netcdf4_values_equal_the_oracle(path):
    ds = netCDF4.Dataset(path)
    ds.set_auto_maskandscale(False)
    header = probe("header", path)
    assert header.returncode == 0, header.stderr
    doc = json.loads(header.stdout)
    assert doc["format"] in ("Nc4", "Nc4Classic")
    ours = {v["name"]: v for v in doc["variables"]}
    sizes = {d["name"]: d["size"] for d in doc["dimensions"]}
    compared = 0
    numeric = [name for name, var in ds.variables.items() if var.dtype.kind in "iuf"]
    with tempfile.TemporaryDirectory() as folder:
        # Every variable from one opening (a file of thousands of variables would otherwise start
        # thousands of processes); the first one through a read of its own as well.
        each = subprocess.run([str(NCPROBE), "read-each", str(path), folder], input="".join(f"{n}\n" for n in numeric),
                              capture_output=True, text=True)
        assert each.returncode == 0, each.stderr
        lines = [json.loads(line) for line in each.stdout.splitlines()]
        assert len(lines) == len(numeric)
        got = {name: np.fromfile(Path(folder) / f"{k}.f64", dtype="<f8") if "shape" in doc else doc["error"]
               for k, (name, doc) in enumerate(zip(numeric, lines))}
    for name in numeric:
        var = ds.variables[name]
        assert name in ours, name
        assert ours[name]["dimensions"] == list(var.dimensions), name
        assert [sizes[d] for d in ours[name]["dimensions"]] == list(var.shape), name
        expected = np.asarray(var[...], dtype=np.float64).ravel()
        assert not isinstance(got[name], str), (name, got[name])
        np.testing.assert_array_equal(got[name], expected, err_msg=name)
        if compared == 0:
            with tempfile.NamedTemporaryFile() as out:
                result = probe("read", path, name, out.name)
                assert result.returncode == 0, (name, result.stderr)
                np.testing.assert_array_equal(np.fromfile(out.name, dtype="<f8"), expected, err_msg=name)
        compared += 1
    assert compared > 0
