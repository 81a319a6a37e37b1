"""NetCDF-4 user-defined types and metadata modes, through ncprobe, against netCDF4-python.

The files are written here with netCDF4-python (and h5py for what netCDF4-python cannot write: an
opaque dataset, an object reference, a compound attribute, a plain dataset without dimension lists).
Compound, enum, variable-length and opaque variables are listed with their NetCDF types in both
modes; their values cannot be read as numbers and say so. In Strict mode every metadata problem is
an error naming the dataset or attribute; in Lossy mode the item is left out or worked around.
"""
import json
import os
import subprocess
from pathlib import Path

import h5py
import netCDF4
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
NCPROBE = Path(os.environ.get("CORVANE_NCPROBE", ROOT / "build" / "release" / "tools" / "ncprobe" / "ncprobe"))

pytestmark = pytest.mark.skipif(not NCPROBE.exists(), reason=f"missing tool: ncprobe (not built at {NCPROBE})")

PAIR = np.dtype([("a", "<i4"), ("b", "<f8"), ("c", "<i2", (2,))])


def probe(*args):
    return subprocess.run([str(NCPROBE), *map(str, args)], capture_output=True, text=True, timeout=60)


def header(path, strict=False):
    r = probe("header", path, *(["--strict"] if strict else []))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.fixture(scope="module")
def user_types(tmp_path_factory):
    path = tmp_path_factory.mktemp("nc") / "user_types.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
        ds.createDimension("x", 3)
        ds.createDimension("t", None)
        pair_t = ds.createCompoundType(PAIR, "pair_t")
        cloud_t = ds.createEnumType(np.uint8, "cloud_t", {"clear": 0, "cloudy": 1, "missing": 255})
        ragged_t = ds.createVLType(np.int32, "ragged_t")
        ds.createVariable("pairs", pair_t, ("x",))[:] = np.array(
            [(1, 1.5, (2, 3)), (4, 4.5, (5, 6)), (7, 7.5, (8, 9))], dtype=PAIR)
        ds.createVariable("cloud", cloud_t, ("t",))[0:2] = np.array([0, 1], dtype=np.uint8)
        ragged = ds.createVariable("ragged", ragged_t, ("x",))
        for i in range(3):
            ragged[i] = np.arange(i + 1, dtype=np.int32)
        ds.createVariable("names", str, ("x",))[:] = np.array(["a", "bb", "ccc"], dtype=object)
        temp = ds.createVariable("temp", "f4", ("t", "x"))
        temp[0:2, :] = np.arange(6, dtype="f4").reshape(2, 3)
        temp.units = "K"
        temp.setncattr_string("labels", ["a", "bb", "ccc"])
        temp.setncattr_string("one_label", "only")
        ds.setncattr_string("history", ["made", "by", "a test"])
        ds.createVariable("scalar", "i4")[...] = 42
    return path


def variables(doc):
    return {v["name"]: v for v in doc["variables"]}


def test_user_types_are_listed_with_their_netcdf_types(user_types):
    doc = variables(header(user_types))
    with netCDF4.Dataset(user_types) as ds:
        assert set(doc) == set(ds.variables)
        for name, var in ds.variables.items():
            assert doc[name]["dimensions"] == list(var.dimensions), name
    with h5py.File(user_types, "r") as f:
        stored = f["pairs"].dtype  # the library aligns the members
    fields = ", ".join(
        f'NcCompoundField {{ name: "{n}", offset: {stored.fields[n][1]}, dtype: {t} }}'
        for n, t in (("a", "Int"), ("b", "Double"), ("c", "Array { base: Short, dims: [2] }")))
    assert doc["pairs"]["type"] == f"Compound {{ size: {stored.itemsize}, fields: [{fields}] }}"
    assert doc["ragged"]["type"] == "VLen { base: Int }"
    assert doc["cloud"]["type"] == "UByte"  # an enumeration is its base type
    assert doc["names"]["type"] == "String"


def test_string_attributes_of_several_values_are_kept(user_types):
    doc = header(user_types)
    with netCDF4.Dataset(user_types) as ds:
        temp = {a["name"]: a for a in variables(doc)["temp"]["attributes"]}
        assert temp["labels"] == {"name": "labels", "type": "String", "value": ds["temp"].labels}
        assert temp["one_label"]["value"] == ds["temp"].one_label
        history = {a["name"]: a for a in doc["attributes"]}["history"]
        assert history["value"] == ds.history


@pytest.mark.parametrize("name,text", [
    ("pairs", "type mismatch: expected numeric type, got Compound { size: 24, "),
    ("ragged", "type mismatch: expected numeric type, got VLen { base: Int }"),
    ("names", "type mismatch: expected numeric type, got String"),
    ("cloud", "HDF5 error: type mismatch: expected u8, got Enum { base: FixedPoint { size: 1, signed: false"),
])
def test_values_of_user_types_are_refused_as_numbers(user_types, tmp_path, name, text):
    r = probe("read", user_types, name, tmp_path / "v.bin")
    assert r.returncode == 1
    assert r.stderr.strip().startswith(text), r.stderr


def test_numeric_neighbours_still_read(user_types, tmp_path):
    with netCDF4.Dataset(user_types) as ds:
        ds.set_auto_maskandscale(False)
        for name in ("temp", "scalar"):
            r = probe("read", user_types, name, tmp_path / "v.bin")
            assert r.returncode == 0, r.stderr
            np.testing.assert_array_equal(np.fromfile(tmp_path / "v.bin", "<f8"), np.ravel(ds[name][...]))


def test_strict_mode_builds_a_well_formed_file_and_a_scalar_variable(user_types):
    # NetCDF-4 writes no dimension list for a scalar variable; Strict mode must still open it.
    assert variables(header(user_types, strict=True)) == variables(header(user_types))


@pytest.fixture(scope="module")
def odd_hdf5(tmp_path_factory):
    """A NetCDF-4 file with one problem per dataset or attribute, and the problem-free base."""
    base = tmp_path_factory.mktemp("nc") / "base.nc"
    with netCDF4.Dataset(base, "w", format="NETCDF4") as ds:
        ds.createDimension("x", 4)
        ds.createVariable("v", "i2", ("x",))[:] = np.arange(4)
    cases = {}

    def variant(name, edit):
        path = base.with_name(f"{name}.nc")
        path.write_bytes(base.read_bytes())
        with h5py.File(path, "r+") as f:
            edit(f)
        cases[name] = path

    variant("no_dimension_list", lambda f: f.create_dataset("plain", data=np.arange(4, dtype="<i4")))
    variant("opaque", lambda f: f.create_dataset("blob", data=np.array([b"\x01\x02"] * 4, dtype="V2")))
    variant("reference", lambda f: f.create_dataset("ref", data=np.array([f["v"].ref] * 4), dtype=h5py.ref_dtype))
    variant("compound_attribute", lambda f: f["v"].attrs.create("c", np.zeros(1, dtype=[("p", "<i4")])[0]))
    variant("bad_class", lambda f: f["v"].attrs.create("CLASS", np.int32(1)))
    def replace(obj, name, value):  # a new attribute of the value's own type
        del obj.attrs[name]
        obj.attrs.create(name, value)

    variant("bad_name", lambda f: replace(f["x"], "NAME", np.int32(1)))
    variant("bad_dimid", lambda f: replace(f["x"], "_Netcdf4Dimid", np.int16(0)))
    variant("opaque_attribute", lambda f: f["v"].attrs.create("i16", np.zeros(2, dtype="<i2").view("V4")))
    return cases


@pytest.mark.parametrize("case,strict_error,lossy_check", [
    ("no_dimension_list", "invalid data: dataset 'plain' is missing required DIMENSION_LIST metadata",
     lambda doc: variables(doc)["plain"]["dimensions"] == ["x"]),
    ("opaque", "invalid data: dataset 'blob' is missing required DIMENSION_LIST metadata",
     lambda doc: variables(doc)["blob"]["type"] == 'Opaque { size: 2, tag: "" }'),
    ("reference", "invalid data: dataset 'ref' uses unsupported NetCDF-4 type: invalid data: HDF5 datatype "
                  "Reference { ref_type: Object, size: 8 } has no NetCDF-4 equivalent",
     lambda doc: "ref" not in variables(doc)),
    ("compound_attribute", "invalid data: attribute 'c' uses unsupported NetCDF-4 datatype Compound {",
     lambda doc: variables(doc)["v"]["attributes"] == []),
    ("bad_class", "invalid data: dataset 'v' has unreadable CLASS attribute: type mismatch: expected String, got ",
     lambda doc: variables(doc)["v"]["dimensions"] == ["x"]),
    ("bad_name", "invalid data: dimension scale 'x' has unreadable NAME attribute: type mismatch: ",
     lambda doc: [d["name"] for d in doc["dimensions"]] == ["x"]),
    ("bad_dimid", "invalid data: dimension scale 'x' has unreadable _Netcdf4Dimid attribute: type mismatch: "
                  "expected i32, got FixedPoint(size=2)",
     lambda doc: [d["name"] for d in doc["dimensions"]] == ["x"]),
    ("opaque_attribute", "invalid data: attribute 'i16' uses unsupported NetCDF-4 datatype Opaque {",
     lambda doc: variables(doc)["v"]["attributes"] == []),
])
def test_metadata_problems_by_mode(odd_hdf5, case, strict_error, lossy_check):
    path = odd_hdf5[case]
    strict = probe("header", path, "--strict")
    assert strict.returncode == 1
    assert strict.stderr.strip().startswith(strict_error), strict.stderr
    assert lossy_check(header(path))


ARRAYFILE_PROBE = Path(os.environ.get(
    "CORVANE_ARRAYFILE_PROBE", ROOT / "build" / "release" / "tools" / "arrayfile_probe" / "arrayfile_probe"))


@pytest.mark.skipif(not ARRAYFILE_PROBE.exists(), reason=f"missing tool: arrayfile_probe (not built at {ARRAYFILE_PROBE})")
@pytest.mark.parametrize("name,text", [
    ("pairs", "NetCDF read error: type mismatch: expected numeric type, got Compound { size: 24, "),
    ("ragged", "NetCDF read error: type mismatch: expected numeric type, got VLen { base: Int }"),
    ("names", "NetCDF read error: type mismatch: expected numeric type, got String"),
    ("cloud", "NetCDF read error: HDF5 error: type mismatch: expected u8, got Enum { "),
])
@pytest.mark.parametrize("mode", [[], ["--first"], ["--bytes"]])
def test_array_layer_reports_the_netcdf_read_error(user_types, tmp_path, name, text, mode):
    # The direct HDF5 read cannot decode these either, so the layer reports the NetCDF reader's error.
    listed = subprocess.run([str(ARRAYFILE_PROBE), "open", str(user_types)], capture_output=True, text=True)
    assert listed.returncode == 0, listed.stderr
    assert name in {v["name"] for v in json.loads(listed.stdout)["variables"]}
    r = subprocess.run([str(ARRAYFILE_PROBE), "read", str(user_types), name, str(tmp_path / "v.bin"), *mode],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr.strip().startswith(text), r.stderr
