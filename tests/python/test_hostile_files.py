"""Hostile files through the inspection tools: group links that loop or fan out, groups nested far
deeper than any call stack would allow, and empty data (text attributes without a byte, datasets
without an element). Each ends with a listing, values or an error; nothing hangs or crashes."""
import json
import os
import subprocess
from pathlib import Path

import h5py
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"
BUILD = ROOT / "build" / "release" / "tools"
H5PROBE = Path(os.environ.get("CORVANE_H5PROBE", BUILD / "h5probe" / "h5probe"))
NCPROBE = Path(os.environ.get("CORVANE_NCPROBE", BUILD / "ncprobe" / "ncprobe"))
GROUP_LINKS = DATA / "varfile" / "group_links"
EMPTY = DATA / "hierkit" / "crashers" / "empty_text_and_data.h5"
GLM = DATA / "satellite" / "glm" / "OR_GLM-L2-LCFA_G17_s20200160612000_e20200160612110_c20200160612335.nc"

pytestmark = pytest.mark.skipif(not (H5PROBE.exists() and NCPROBE.exists()), reason="missing tool: h5probe or ncprobe (not built)")


def run(tool, *args):
    # Loops once took minutes and ended in bad_alloc; every case here takes well under a second.
    return subprocess.run([str(tool), *map(str, args)], capture_output=True, text=True, timeout=60)


def tree(path):
    r = run(H5PROBE, "tree", path)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


# (file, how many groups h5probe lists, the path of the deepest): each group once, under the first
# path that reaches it
LINK_CASES = [
    ("to_root_1.nc", 2, "/g"),
    ("to_root_2.nc", 2, "/g"),
    ("to_root_3.nc", 2, "/g"),
    ("chain_40.nc", 41, "/" + "/".join(f"c{k}" for k in range(1, 41))),
    ("fan_20.nc", 21, None),
]


@pytest.mark.parametrize("name,count,deepest", LINK_CASES, ids=[c[0] for c in LINK_CASES])
def test_looping_and_fanning_links_list_each_group_once(name, count, deepest):
    groups = tree(GROUP_LINKS / name)["groups"]
    assert len(groups) == count
    assert len({g["address"] for g in groups}) == count
    if deepest:
        assert max((g["path"] for g in groups), key=len) == deepest
    # The NetCDF view skips links back to a group being built and refuses a tree past its group limit.
    r = run(NCPROBE, "header", GROUP_LINKS / name)
    if name == "fan_20.nc":
        assert r.returncode == 1
        assert r.stderr.strip() == "invalid data: the group tree holds more than 10000 groups"
    else:
        assert r.returncode == 0, r.stderr


def test_groups_nested_twenty_thousand_deep_are_listed(tmp_path):
    path = tmp_path / "deep.h5"
    depth = 20000
    with h5py.File(path, "w", libver="latest") as f:
        g = f
        for _ in range(depth):
            g = g.create_group("g")
        g.create_dataset("v", data=np.arange(2, dtype="i4"))
    listed = tree(path)
    assert len(listed["groups"]) == depth + 1
    assert listed["groups"][-1]["path"] == "/g" * depth
    assert [d["path"] for d in listed["datasets"]] == ["/g" * depth + "/v"]


def read(path, name, out):
    r = run(H5PROBE, "read", path, name, out)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)["shape"], out.read_bytes()


@pytest.mark.parametrize("name", ["records", "nothing"])
def test_empty_datasets_read_as_no_values(name, tmp_path):
    assert read(EMPTY, name, tmp_path / "v.f64") == ([0], b"")


def test_empty_glm_event_groups_read_as_no_values(tmp_path):
    assert read(GLM, "event_parent_group_id", tmp_path / "v.f64") == ([0], b"")


def test_text_attributes_without_a_byte_read_as_empty():
    listed = tree(EMPTY)
    root = listed["groups"][0]["attributes"]
    assert root["empty_text"] == ""
    assert root["null_text"] == []
    assert root["no_texts"] == []
    records = next(d for d in listed["datasets"] if d["path"] == "/records")
    assert records["attributes"]["null_text"] == []
    assert records["attributes"]["no_texts"] == []
