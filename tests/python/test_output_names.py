"""Caller-chosen outputs through real charts and maps: a name as long as the file system allows, a
link at the output path that leads to a descriptor the process holds (replaced, the held file
untouched), a descriptor path named by the caller (written), and a killed writer's temporary swept
once abandoned."""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import corvane

COLUMN = Path(__file__).resolve().parents[1] / "data" / "sounding" / "gfs_2p50_32.5N_97.5W.json"
PNG = b"\x89PNG\r\n\x1a\n"
ABANDONED = 1800  # seconds untouched before a writer's temporary counts as abandoned


def column():
    return json.loads(COLUMN.read_text())


def map_spec(path):
    return {"output_path": str(path), "product_key": "T2", "field_units": "K",
            "scale": {"kind": "palette", "palette": "temperature", "levels": [250, 260, 270, 280, 290]},
            "projection": {"map_proj": 1, "truelat1": 30, "truelat2": 60, "stand_lon": -98, "cen_lat": 39}}


def render_map(path):
    lat, lon = np.meshgrid(np.linspace(30, 45, 12), np.linspace(-110, -90, 16), indexing="ij")
    corvane.render_projected_map(map_spec(path), lat, lon, 250.0 + 3 * (lat - 30))


def test_names_as_long_as_the_folder_allows(tmp_path, monkeypatch):
    if os.pathconf(tmp_path, "PC_NAME_MAX") != 255:
        pytest.skip("missing system feature: a folder taking names of 255 bytes")
    # Whatever the process id, these temporaries would pass the limit with the whole name in them.
    chart, array_map = tmp_path / ("c" * 250 + ".png"), tmp_path / ("é" * 125 + "m.png")
    assert len(os.fsencode(array_map.name)) == 255
    corvane.render_sounding_column(column(), str(chart))
    render_map(array_map)
    assert chart.read_bytes()[:8] == PNG and array_map.read_bytes()[:8] == PNG
    assert sorted(tmp_path.iterdir()) == sorted([chart, array_map])
    # A name past the limit is still the file system's refusal, naming the path.
    too_long = "x" * 252 + ".png"
    with pytest.raises(RuntimeError) as error:
        corvane.render_sounding_column(column(), str(tmp_path / too_long))
    assert str(error.value) == (f"failed to write sounding chart to {tmp_path / too_long}: "
                                "File name too long (os error 36)")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match=f"^failed to write rendered PNG to {too_long}: File name too long"):
        render_map(too_long)


def test_a_link_to_a_held_descriptor_is_replaced_not_written_through(tmp_path):
    database = tmp_path / "held.db"
    database.write_bytes(b"d" * 2000)
    with open(database, "r+b") as held:
        fd = held.fileno()
        links = {"self.png": f"/proc/self/fd/{fd}", "pid.png": f"/proc/{os.getpid()}/fd/{fd}",
                 "dev-fd.png": f"/dev/fd/{fd}"}
        for name, to in links.items():
            (tmp_path / name).symlink_to(to)
            corvane.render_sounding_column(column(), str(tmp_path / name))
            assert not (tmp_path / name).is_symlink() and (tmp_path / name).read_bytes()[:8] == PNG, name
        (tmp_path / "map.png").symlink_to(f"/proc/self/fd/{fd}")
        render_map(tmp_path / "map.png")
        assert not (tmp_path / "map.png").is_symlink()
        assert database.read_bytes() == b"d" * 2000
        # Named by the caller, the descriptor's file receives the chart.
        corvane.render_sounding_column(column(), f"/proc/self/fd/{fd}")
        assert database.read_bytes() == (tmp_path / "self.png").read_bytes()


def test_standard_streams_named_or_linked(tmp_path):
    """Standard error appended to a log: a link to /dev/stderr is replaced and the log keeps its
    lines; standard output sent to a file: /dev/stdout named writes the chart there."""
    (tmp_path / "to-stderr.png").symlink_to("/dev/stderr")
    log, sent = tmp_path / "log.txt", tmp_path / "sent.png"
    log.write_bytes(b"earlier lines\n")
    script = "\n".join([
        "import json, sys, corvane",
        f"col = json.loads(open({str(COLUMN)!r}).read())",
        "corvane.render_sounding_column(col, sys.argv[1])",
    ])
    with open(log, "ab") as err, open(sent, "wb") as out:
        for path in ["to-stderr.png", "/dev/stdout"]:
            subprocess.run([sys.executable, "-c", script, path], stdout=out, stderr=err, cwd=tmp_path,
                           check=True, timeout=300)
    assert log.read_bytes() == b"earlier lines\n"
    assert not (tmp_path / "to-stderr.png").is_symlink()
    assert sent.read_bytes() == (tmp_path / "to-stderr.png").read_bytes()
    assert sent.read_bytes()[:8] == PNG


def test_a_killed_writers_temporary_is_swept_once_abandoned(tmp_path):
    chart = tmp_path / "chart.png"
    left = {".chart.png.tmp-48213-0": ABANDONED + 60, ".chart.png.tmp-48213-1": ABANDONED - 60,
            ".other.png.tmp-48213-0": ABANDONED + 60}
    now = time.time()
    for name, age in left.items():
        (tmp_path / name).write_bytes(b"a whole chart")
        os.utime(tmp_path / name, (now - age, now - age))
    corvane.render_sounding_column(column(), str(chart))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["chart.png", ".chart.png.tmp-48213-1", ".other.png.tmp-48213-0"])
