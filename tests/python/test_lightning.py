"""The lightning map through corvane.render_glm_lightning_json and `corvane render-lightning`, on
copies of real GLM-L2-LCFA files, with netCDF4-python reading the same files as the oracle."""

import datetime as dt
import json
import math
import pathlib
import shutil
import struct
import sys

import pytest

import corvane

netCDF4 = pytest.importorskip("netCDF4")
np = pytest.importorskip("numpy")

GLM = pathlib.Path(__file__).resolve().parents[1] / "data" / "satellite" / "glm"
FOUR = ["G16_s20203662359400", "G16_s20210820633400", "G17_s20200160612000", "G18_s20230261900000"]


def real(ident):
    (path,) = [p for p in GLM.glob("OR_GLM-L2-LCFA_*.nc") if ident in p.name]
    return path


@pytest.fixture
def glm_dir(tmp_path):
    folder = tmp_path / "glm"
    folder.mkdir()
    for ident in FOUR:
        shutil.copy(real(ident), folder / real(ident).name)
    return folder


def wrap(x):
    r = math.fmod(x + 180.0, 360.0)
    if r < 0:
        r += 360.0
    r -= 180.0
    return 180.0 if r == -180.0 else r


def start_of(name):
    part = next(p for p in name.split("_") if p.startswith("s") and len(p) >= 14)
    day = dt.datetime(int(part[1:5]), 1, 1, tzinfo=dt.timezone.utc) + dt.timedelta(days=int(part[5:8]) - 1)
    return day.replace(hour=int(part[8:10]), minute=int(part[10:12]), second=int(part[12:14]))


def oracle_flashes(folder):
    """Every finite flash as netCDF4 reads it (masked and scaled, `_Unsigned` honoured)."""
    out = []
    for path in sorted(folder.iterdir()):
        with netCDF4.Dataset(path) as ds:
            values = {}
            for name in ["flash_lat", "flash_lon", "flash_frame_time_offset_of_first_event",
                         "flash_energy", "flash_area"]:
                values[name] = np.ma.filled(ds[name][:].astype("f8"), np.nan)
        start = start_of(path.name)
        for lat, lon, off, energy, area in zip(*values.values()):
            if not (math.isfinite(lat) and math.isfinite(lon)):
                continue
            out.append(dict(lat=lat, lon=wrap(lon), energy=energy, area=area, source=path.name,
                            time=start.timestamp() + off))
    return out


def parse_time(text):
    assert text.endswith("Z")
    whole, _, frac = text[:-1].partition(".")
    base = dt.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=dt.timezone.utc).timestamp()
    assert len(frac) in (0, 3, 6, 9) and (not frac or frac[-3:] != "000")
    return base + (int(frac) / 10 ** len(frac) if frac else 0.0)


def arc_inside(lat, lon, bounds):
    west, east, south, north = bounds
    if lat < south or lat > north:
        return False
    if east - west >= 359:
        return True
    w, e, l = west % 360, east % 360, lon % 360
    span = e - w + (360 if w > e else 0)
    if span >= 359:
        return True
    return (w <= l <= e) if w <= e else (l >= w or l <= e)


def render(**request):
    return json.loads(corvane.render_glm_lightning_json(json.dumps(request)))


def test_every_flash_matches_netcdf4_and_the_counts_hold(glm_dir, tmp_path):
    answer = render(domain="globe", bounds=[-180, 180, -90, 90], data_dir=str(glm_dir), out_dir=str(tmp_path / "o"),
                    width=400, height=300)
    oracle = oracle_flashes(glm_dir)
    assert len(oracle) == 338
    assert (answer["flash_count_total"], answer["flash_count_in_domain"], answer["n_files"]) == (338, 338, 3)
    assert pathlib.Path(answer["png_path"]).parent.parent.name == "20230126T1900Z"
    data = json.loads(pathlib.Path(answer["data_json_path"]).read_text())
    assert len(data["flashes"]) == 338
    late = 0
    for got, want in zip(data["flashes"], oracle):
        assert got["source_file"] == want["source"]
        assert got["lat"] == pytest.approx(want["lat"], rel=1e-6)
        assert got["lon"] == pytest.approx(want["lon"], rel=1e-6, abs=1e-9)
        for key, oracle_key in (("energy_j", "energy"), ("area_m2", "area")):
            if math.isfinite(want[oracle_key]):
                assert got[key] == pytest.approx(want[oracle_key], rel=1e-6)
            else:
                assert got[key] is None
        assert parse_time(got["time_utc"]) == pytest.approx(want["time"], abs=2e-6)
        late += want["time"] - start_of(want["source"]).timestamp() > 7.5
    # Offsets above 32767 raw (read unsigned) exist in these files: signed, they would be ~25 s early.
    assert late > 0
    times = [parse_time(f["time_utc"]) for f in data["flashes"]]
    assert parse_time(answer["time_window"]["first"]) == min(times)
    assert parse_time(answer["time_window"]["last"]) == max(times)


@pytest.mark.parametrize("domain, bounds, expected", [
    ("southern_plains", None, 34),
    ("pacific", [150, -120, -30, 45], 34),
    ("california", None, 0),
])
def test_domain_counts_follow_the_arc_rule(glm_dir, tmp_path, domain, bounds, expected):
    request = dict(domain=domain, data_dir=str(glm_dir), out_dir=str(tmp_path), width=400, height=300)
    if bounds:
        request["bounds"] = bounds
    answer = render(**request)
    oracle = [f for f in oracle_flashes(glm_dir) if arc_inside(f["lat"], f["lon"], answer["bounds"])]
    assert answer["flash_count_in_domain"] == len(oracle) == expected
    data = json.loads(pathlib.Path(answer["data_json_path"]).read_text())
    assert len(data["flashes"]) == expected
    if bounds:
        assert {f["source_file"] for f in data["flashes"]} == {real("G18_s20230261900000").name}
        assert any(f["lon"] > 0 for f in data["flashes"]) and any(f["lon"] < 0 for f in data["flashes"])
    if expected == 0:
        assert data["flashes"] == []


def test_answer_and_data_file_shapes(glm_dir, tmp_path):
    text = corvane.render_glm_lightning_json(json.dumps(
        dict(domain="Nor-Cal 2", bounds=[-100, -90, 25, 40], data_dir=str(glm_dir), out=str(tmp_path),
             width=300, height=300, max_age_min=12.6, high_speed_png=True)))
    answer = json.loads(text)
    # The request's name becomes a slug (hyphens too), which names the folder.
    assert text.startswith('{\n  "ok": true,\n  "domain": "nor_cal_2",\n  "domain_label": "Nor Cal 2",')
    assert list(answer) == ["ok", "domain", "domain_label", "bounds", "png_path", "data_json_path",
                            "flash_count_total", "flash_count_in_domain", "flash_count_drawn", "n_files",
                            "time_window", "data_dir", "timing"]
    assert list(answer["timing"]) == ["ingest_ms", "render_request_ms", "render_ms", "write_json_ms", "total_ms"]
    assert answer["bounds"] == [-100.0, -90.0, 25.0, 40.0]
    run = tmp_path / "lightning" / "nor_cal_2" / "20230126T1900Z" / "raw"
    assert answer["png_path"] == str(run / "glm_flashes.png")
    assert answer["data_json_path"] == str(run / "glm_flashes.json")
    assert answer["data_dir"] == str(glm_dir)
    raw = (run / "glm_flashes.json").read_text()
    assert not raw.endswith("\n")
    data = json.loads(raw)
    assert list(data) == ["domain", "domain_label", "bounds", "time_window", "flash_count_total",
                          "flash_count_in_domain", "flashes"]
    for flash in data["flashes"]:
        assert list(flash) == ["lat", "lon", "energy_j", "area_m2", "time_utc", "source_file"]
    png = (run / "glm_flashes.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", png[16:24]) == (300, 300)


def png_size(path):
    return struct.unpack(">II", pathlib.Path(path).read_bytes()[16:24])


@pytest.mark.parametrize("document", ["{}", "[]", "[null, null]"])
def test_empty_documents_take_the_defaults(glm_dir, tmp_path, monkeypatch, document):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CORVANE_GLM_DIR", str(glm_dir))
    answer = json.loads(corvane.render_glm_lightning_json(document))
    assert answer["domain"] == "california"
    assert answer["data_dir"] == str(glm_dir)
    assert answer["png_path"].startswith("corvane_outputs/lightning/california/")
    assert png_size(tmp_path / answer["png_path"]) == (1500, 1300)


def test_array_form_takes_the_documented_order(glm_dir, tmp_path):
    document = ["Bay Area", [-100, -90, 25, 40], None, str(glm_dir), str(tmp_path), 320, 240, 5, True]
    answer = json.loads(corvane.render_glm_lightning_json(json.dumps(document)))
    assert (answer["domain"], answer["domain_label"]) == ("bay_area", "Bay Area")
    assert answer["png_path"].startswith(str(tmp_path / "lightning" / "bay_area"))
    assert png_size(answer["png_path"]) == (320, 240)


def test_bounds_alone_and_labels(glm_dir, tmp_path):
    answer = render(bounds=[-100, -90, 25, 40], data_dir=str(glm_dir), out_dir=str(tmp_path), width=200, height=200)
    assert answer["domain"] == "custom" and answer["domain_label"] == corvane_label("custom")
    answer = render(domain="california", bounds=None, label="", data_dir=str(glm_dir), out_dir=str(tmp_path),
                    width=200, height=200)
    assert (answer["domain"], answer["domain_label"]) == ("california", "")


def corvane_label(slug):
    # The label a slug without a catalogue entry gets: its parts as a title.
    return " ".join(part.capitalize() for part in slug.split("_"))


@pytest.mark.parametrize("document, error, message", [
    ('{"bounds":[1,2,3]}', ValueError, "^bounds must be \\[west,east,south,north\\]$"),
    ('{"bounds":[]}', ValueError, "^bounds must be \\[west,east,south,north\\]$"),
    ('{"bounds":[0,1,5,5]}', ValueError, "^bounds must be finite"),
    ('{"width":1.5}', ValueError, "^Invalid render-glm-lightning request: invalid type: floating point `1.5`, "
                                  "expected u32 at line 1 column \\d+$"),
    ('{"width":4294967296}', ValueError, "^Invalid render-glm-lightning request: .* at line 1 column \\d+$"),
    ('{"width":-1}', ValueError, "^Invalid render-glm-lightning request: invalid value: integer `-1`"),
    ('{} x', ValueError, "^Invalid render-glm-lightning request: trailing characters at line 1 column 4$"),
    ('{"out":"a","out_dir":"b"}', ValueError, "^Invalid render-glm-lightning request: duplicate field `out_dir`"),
    ('{"label":null,"label":"x"}', ValueError, "duplicate field `label`"),
    ('[null,null,null,null,null,null,null,null,null,null]', ValueError,
     "^Invalid render-glm-lightning request: trailing characters at line 1 column 47$"),
    ('[1]', ValueError, "^Invalid render-glm-lightning request: invalid type: integer `1`, expected a string"),
    ('{"domain":"nowhere_at_all","data_dir":"/nonexistent"}', ValueError, "nowhere_at_all"),
    ('{"width":0,"data_dir":"/nonexistent"}', ValueError, "^width must be between 1 and 16384 pixels, got 0$"),
    ('{"height":100000,"data_dir":"/nonexistent"}', ValueError, "^height must be between 1 and 16384 pixels"),
    ('{"data_dir":"/nonexistent/glm"}', RuntimeError, "^GLM data dir not found: /nonexistent/glm$"),
])
def test_request_errors(document, error, message):
    with pytest.raises(error, match=message):
        corvane.render_glm_lightning_json(document)


def test_old_files_are_dated_by_their_own_offsets_and_untimed_files_skipped(tmp_path):
    old = real("G16_s20181591447400")
    folder = tmp_path / "glm"
    folder.mkdir()
    shutil.copy(old, folder / old.name)
    shutil.copy(GLM / "cases" / "no_offset.nc", folder / "z.nc")
    answer = render(domain="globe", bounds=[-180, 180, -90, 90], data_dir=str(folder), out_dir=str(tmp_path / "o"),
                    width=200, height=150)
    assert (answer["flash_count_total"], answer["n_files"]) == (71, 1)
    assert answer["skipped_files"] == [{"file": "z.nc", "reason": "no flash time variable"}]
    with netCDF4.Dataset(old) as ds:
        offsets = ds["flash_time_offset_of_first_event"]
        assert offsets.units.startswith("milliseconds since")
        seconds = offsets[:].astype("f8") / 1000.0
    start = start_of(old.name).timestamp()
    assert parse_time(answer["time_window"]["first"]) == pytest.approx(start + seconds.min(), abs=2e-6)
    assert parse_time(answer["time_window"]["last"]) == pytest.approx(start + seconds.max(), abs=2e-6)


def test_unknown_keys_are_skipped_and_arguments_checked(glm_dir, tmp_path):
    answer = render(zzz=[1, {"a": 2}], data_dir=str(glm_dir), out_dir=str(tmp_path), width=200, height=200,
                    high_speed_png=None)
    assert answer["ok"] is True
    with pytest.raises(TypeError, match="request_json"):
        corvane.render_glm_lightning_json(b"{}")


def test_cli_prints_the_answer_and_fails_with_exit_2(glm_dir, tmp_path, monkeypatch, capfd):
    out_dir = tmp_path / "o"
    monkeypatch.setattr(sys, "argv", ["corvane", "render-lightning", "--domain", "southern_plains",
                                      "--data-dir", str(glm_dir), "--out-dir", str(out_dir)])
    assert corvane.cli_main() == 0
    out, err = capfd.readouterr()
    answer = json.loads(out)
    assert err == "" and answer["flash_count_in_domain"] == 34
    assert answer["png_path"].startswith(str(out_dir / "lightning" / "southern_plains" / "20230126T1900Z"))
    monkeypatch.setattr(sys, "argv", ["corvane", "render-lightning", "--data-dir", str(tmp_path / "none")])
    assert corvane.cli_main() == 2
    out, err = capfd.readouterr()
    assert (out, err) == ("", f"corvane: RuntimeError: GLM data dir not found: {tmp_path / 'none'}\n")
