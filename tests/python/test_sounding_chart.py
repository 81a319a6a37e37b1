"""The sounding chart functions end to end: results, files, folders, errors and the PNG itself."""

import json
import math
import os
import re
import signal
import socket
import stat
import struct
import zlib
from pathlib import Path

import pytest

import corvane
from special_files import fifo_reader, interrupt_a_stalled_write, links_to_a_user_file, write_under_a_size_limit

DATA = Path(__file__).resolve().parents[1] / "data" / "sounding"


def column(name="gfs_2p50_32.5N_97.5W.json"):
    return json.loads((DATA / name).read_text())


def chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    out, pos = [], 8
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8].decode("ascii")
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(data[pos + 4:pos + 8 + length]) == crc
        out.append((kind, body))
        pos += 12 + length
    return out


def test_dict_and_text_forms_agree(tmp_path):
    col = column()
    path = str(tmp_path / "a.png")
    result = corvane.render_sounding_column(col, path)
    text = corvane.render_sounding_column_json(json.dumps(col), path)
    assert result == json.loads(text)
    assert list(result) == ["renderer", "output_path", "levels", "station_id", "valid_time"]
    assert result["renderer"] == "corvane-sounding native renderer"
    assert result["output_path"] == path
    assert result["levels"] == len(col["pressure_hpa"])
    assert result["station_id"] == col["metadata"]["station_id"]
    assert result["valid_time"] == col["metadata"]["valid_time"]
    assert text.startswith('{\n  "renderer": "corvane-sounding native renderer",\n')
    assert text.endswith("\n}")
    # A str column is the document itself, not serialised again.
    assert corvane.render_sounding_column(json.dumps(col), path) == result


def test_png_structure_and_determinism(tmp_path):
    col = column()
    a, b = tmp_path / "a.png", tmp_path / "b.png"
    corvane.render_sounding_column(col, str(a))
    corvane.render_sounding_column(col, str(b))
    data = a.read_bytes()
    assert data == b.read_bytes()
    parsed = chunks(data)
    kinds = [k for k, _ in parsed]
    assert kinds[0] == "IHDR" and kinds[-1] == "IEND"
    assert set(kinds[1:-1]) == {"IDAT"}
    width, height, depth, colour, compression, filt, interlace = struct.unpack(">IIBBBBB", parsed[0][1])
    assert (width, height, depth, colour, compression, filt, interlace) == (2400, 1800, 8, 6, 0, 0, 0)


def test_without_metadata_the_texts_are_empty(tmp_path):
    col = column()
    del col["metadata"]
    result = corvane.render_sounding_column(col, str(tmp_path / "x.png"))
    assert result["station_id"] == "" and result["valid_time"] == ""


def test_nan_in_a_dict_is_a_value_error(tmp_path):
    col = column()
    col["temperature_c"][3] = math.nan
    with pytest.raises(ValueError, match=r"^Invalid sounding column: "):
        corvane.render_sounding_column(col, str(tmp_path / "x.png"))


def test_one_level_is_a_runtime_error_that_makes_no_folder(tmp_path):
    col = column()
    for key in ("pressure_hpa", "height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms"):
        col[key] = col[key][:1]
    col.pop("omega_pa_s", None)
    target = tmp_path / "charts" / "2024" / "x.png"
    with pytest.raises(RuntimeError) as error:
        corvane.render_sounding_column(col, str(target))
    assert str(error.value) == "field `pressure_hpa` needs at least 2 values, got 1"
    assert list(tmp_path.iterdir()) == []


def test_folders_are_made_and_unreadable_text_makes_none(tmp_path):
    target = tmp_path / "charts" / "2024" / "x.png"
    corvane.render_sounding_column(column(), str(target))
    assert target.is_file()
    other = tmp_path / "other" / "y.png"
    with pytest.raises(ValueError, match=r"^Invalid sounding column: "):
        corvane.render_sounding_column_json("{not json", str(other))
    assert not other.parent.exists()


def test_plain_name_writes_into_the_working_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    corvane.render_sounding_column(column(), "x.png")
    assert (tmp_path / "x.png").is_file()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.png"]


def test_write_failures_keep_what_was_there(tmp_path):
    with pytest.raises(RuntimeError, match=r'^failed to write sounding chart to "": the path is empty$'):
        corvane.render_sounding_column(column(), "")
    # An existing chart is replaced whole at its name, keeping its permission bits, and a file that
    # cannot be opened for writing keeps its bytes.
    target = tmp_path / "chart.png"
    target.write_bytes(b"old")
    target.chmod(0o640)
    corvane.render_sounding_column(column(), str(target))
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    if os.geteuid() != 0:
        locked = tmp_path / "c.png"
        locked.write_bytes(b"old")
        locked.chmod(0o400)
        with pytest.raises(RuntimeError, match=r": Permission denied \(os error 13\)$"):
            corvane.render_sounding_column(column(), str(locked))
        assert locked.read_bytes() == b"old"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


def test_special_files_at_the_output_path(tmp_path):
    col = column()
    reference = tmp_path / "chart.png"
    corvane.render_sounding_column(col, str(reference))
    # The null device takes the chart and stays a device; a FIFO that is read receives the whole chart.
    corvane.render_sounding_column(col, os.devnull)
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    with fifo_reader(fifo) as received:
        corvane.render_sounding_column(col, str(fifo))
        assert received() == reference.read_bytes()
    # A link to the FIFO is written through: the pipe is where the link leads, not a file to replace.
    (tmp_path / "to-pipe").symlink_to(fifo)
    with fifo_reader(fifo) as received:
        corvane.render_sounding_column(col, str(tmp_path / "to-pipe"))
        assert received() == reference.read_bytes()
    assert (tmp_path / "to-pipe").is_symlink()
    # Refused at once with the path named, and left as they were: a FIFO nobody reads and a socket
    # (ValueError); a folder, or a link to one, is the operating system's refusal (RuntimeError).
    (tmp_path / "folder").mkdir()
    (tmp_path / "to-folder").symlink_to(tmp_path / "folder")
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(str(tmp_path / "sock"))
        for name, error, what in [("pipe", ValueError, "a FIFO with no reader"), ("sock", ValueError, "a socket"),
                                  ("folder", RuntimeError, r"a folder: Is a directory \(os error 21\)"),
                                  ("to-folder", RuntimeError, r"a folder: Is a directory \(os error 21\)")]:
            path = str(tmp_path / name)
            with pytest.raises(error, match=f"^output path {re.escape(path)} is {what}$"):
                corvane.render_sounding_column(col, path)
        # A folder is seen before the column is even analysed.
        with pytest.raises(RuntimeError, match=r"is a folder: Is a directory \(os error 21\)$"):
            corvane.render_sounding_column({**col, "pressure_hpa": [1000]}, str(tmp_path / "folder"))
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and (tmp_path / "folder").is_dir()
    assert (tmp_path / "to-folder").is_symlink()
    assert stat.S_ISSOCK(os.stat(tmp_path / "sock").st_mode)


def test_a_link_at_the_output_path_is_replaced_not_followed(tmp_path):
    paths, untouched = links_to_a_user_file(tmp_path)
    for path in paths:
        corvane.render_sounding_column(column(), str(path))
        assert not path.is_symlink() and path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", path
    untouched()


# The limit cuts the chart's write short; a kept handler makes it an error, the default one ends the
# process there, as a kill mid-write does.
@pytest.mark.parametrize("killed", [False, True])
def test_a_chart_cut_short_leaves_the_previous_chart(tmp_path, killed):
    target = tmp_path / "chart.png"
    corvane.render_sounding_column(column("gfs_2p50_40N_105W.json"), str(target))
    previous = target.read_bytes()
    prelude = f"import json, corvane\ncol = json.loads(open({str(DATA / 'gfs_2p50_32.5N_97.5W.json')!r}).read())"
    done = write_under_a_size_limit(prelude, f"corvane.render_sounding_column(col, {str(target)!r})",
                                    limit=4096, killed=killed, cwd=tmp_path)
    assert target.read_bytes() == previous
    others = [p.name for p in tmp_path.iterdir() if p.name != "chart.png"]
    if killed:
        # A killed writer leaves at most its hidden temporary beside the chart.
        assert done.returncode == -signal.SIGXFSZ
        assert all(name.startswith(".chart.png.tmp-") for name in others)
    else:
        assert (done.returncode, done.stdout.strip()) == (
            0, f"failed to write sounding chart to {target}: File too large (os error 27)")
        assert others == []


def test_ctrl_c_ends_a_chart_stalled_on_a_pipe(tmp_path):
    # The chart holds the interpreter lock while it waits on the pipe; the interrupt is still seen.
    prelude = f"import json, corvane\ncol = json.loads(open({str(DATA / 'gfs_2p50_32.5N_97.5W.json')!r}).read())"
    call = f"corvane.render_sounding_column(col, {str(tmp_path / 'pipe')!r})"
    assert interrupt_a_stalled_write(tmp_path / "pipe", prelude, call, cwd=tmp_path) == "KeyboardInterrupt"


def test_argument_errors(tmp_path):
    with pytest.raises(TypeError, match="output_path"):
        corvane.render_sounding_column(column(), 5)
    with pytest.raises(TypeError, match="column_json"):
        corvane.render_sounding_column_json(column(), str(tmp_path / "x.png"))
    with pytest.raises(TypeError):
        corvane.render_sounding_column(column())
    with pytest.raises(TypeError):
        corvane.render_sounding_column(column(), "a", "b")
    # A value json.dumps cannot write raises its own error.
    with pytest.raises(TypeError):
        corvane.render_sounding_column({"pressure_hpa": {1, 2}}, str(tmp_path / "x.png"))
    result = corvane.render_sounding_column(column=column(), output_path=str(tmp_path / "k.png"))
    assert result["levels"] == 31


# ---- Real columns, looked at and kept as reviewed quarter-size references ---------------------------

REFERENCES = Path(__file__).resolve().parents[1] / "data" / "soundkit"
ASPECT = 480 / 466


def inset_extent(lat, lon, box_lat=0.0, box_lon=0.0):
    """The inset's bounds by the chart's extent rule, in numpy."""
    import numpy as np

    lat_half = max(3.2 * box_lat, 0.55) if box_lat > 0 else 1.25
    q = abs(np.cos(np.radians(lat)))
    lon_half = max(3.2 * box_lon, 0.55) if box_lon > 0 else 1.25 / max(q, 0.35)
    qq = max(q, 0.25)
    if lon_half * qq / max(lat_half, 0.001) < ASPECT:
        lon_half = lat_half * ASPECT / qq
    else:
        lat_half = lon_half * qq / ASPECT
    lon_half = min(max(lon_half, 0.35), 12)
    lat_half = min(max(lat_half, 0.35), 8)
    return lon - lon_half, lon + lon_half, max(lat - lat_half, -89), min(lat + lat_half, 89)


def to_pixel(bounds, lon, lat):
    import numpy as np

    west, east, south, north = bounds
    x = (lon - west) / max(east - west, 1e-9) * 480 + 1188
    y = (north - lat) / max(north - south, 1e-9) * 466 + 110
    # Half away from zero, as the chart rounds.
    return int(np.sign(x) * np.floor(abs(x) + 0.5)), int(np.sign(y) * np.floor(abs(y) + 0.5))


REAL_CHARTS = [
    ("gfs_2p50_32.5N_97.5W.json", {}, "gfs_32.5N_97.5W_chart"),
    ("nam_eta_27.01N_94.18W.json",
     {"sample_method": "box_mean", "box_radius_lat_deg": 0.25, "box_radius_lon_deg": 0.25},
     "nam_27.01N_94.18W_box_chart"),
]


@pytest.mark.parametrize("name,extra,reference", REAL_CHARTS)
def test_real_chart_against_its_reviewed_reference(tmp_path, name, extra, reference):
    np = pytest.importorskip("numpy")
    Image = pytest.importorskip("PIL.Image")
    col = column(name)
    col["metadata"].update(extra)
    path = tmp_path / "chart.png"
    corvane.render_sounding_column(col, str(path))
    image = Image.open(path).convert("RGBA")
    assert image.size == (2400, 1800)
    px = np.asarray(image)[:, :, :3].astype(int)

    meta = col["metadata"]
    bounds = inset_extent(meta["latitude_deg"], meta["longitude_deg"],
                          meta.get("box_radius_lat_deg", 0.0), meta.get("box_radius_lon_deg", 0.0))
    cx, cy = to_pixel(bounds, meta["longitude_deg"], meta["latitude_deg"])
    assert tuple(px[cy, cx]) == (255, 86, 95)
    assert tuple(px[cy, cx + 12]) == (231, 235, 241)
    if extra:
        # The sample box's corners, drawn in orange.
        for dlon, dlat in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
            x, y = to_pixel(bounds, meta["longitude_deg"] + dlon * 0.25, meta["latitude_deg"] + dlat * 0.25)
            assert tuple(px[y, x]) == (255, 151, 79), (x, y)

    small = image.resize((600, 450), Image.LANCZOS)
    target = REFERENCES / f"{reference}.png"
    if os.environ.get("CORVANE_UPDATE_CHART_REFERENCES"):
        small.convert("RGB").save(target, optimize=True)
        image.save(Path(os.environ.get("TMPDIR", "/tmp")) / f"{reference}_full.png")
    expected = np.asarray(Image.open(target).convert("RGB")).astype(int)
    diff = np.abs(np.asarray(small.convert("RGB")).astype(int) - expected)
    # Anti-aliasing may differ slightly between builds; the layout, text and traces may not.
    assert diff.mean() < 1.0
    assert (diff.max(axis=2) > 48).mean() < 0.002
