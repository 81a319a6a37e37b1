"""The sounding chart functions end to end: results, files, folders, errors and the PNG itself."""

import json
import math
import os
import struct
import zlib
from pathlib import Path

import pytest

import corvane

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


def test_one_level_is_a_runtime_error_after_the_folders_are_made(tmp_path):
    col = column()
    for key in ("pressure_hpa", "height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms"):
        col[key] = col[key][:1]
    col.pop("omega_pa_s", None)
    target = tmp_path / "charts" / "2024" / "x.png"
    with pytest.raises(RuntimeError) as error:
        corvane.render_sounding_column(col, str(target))
    assert str(error.value) == "field `pressure_hpa` needs at least 2 values, got 1"
    assert target.parent.is_dir() and not target.exists()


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
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(RuntimeError, match=r"^Is a directory \(os error 21\)$"):
        corvane.render_sounding_column(column(), str(folder))
    with pytest.raises(RuntimeError, match=r"\(os error \d+\)$"):
        corvane.render_sounding_column(column(), "")
    # An existing chart is replaced whole, and a failed write leaves the old one in place.
    target = tmp_path / "chart.png"
    target.write_bytes(b"old")
    corvane.render_sounding_column(column(), str(target))
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    if os.geteuid() != 0:
        locked = tmp_path / "locked"
        locked.mkdir()
        (locked / "c.png").write_bytes(b"old")
        locked.chmod(0o500)
        try:
            with pytest.raises(RuntimeError, match=r"^Permission denied \(os error 13\)$"):
                corvane.render_sounding_column(column(), str(locked / "c.png"))
            assert (locked / "c.png").read_bytes() == b"old"
        finally:
            locked.chmod(0o700)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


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
