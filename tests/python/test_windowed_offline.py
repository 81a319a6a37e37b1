"""Windowed maps from render_maps_json, offline: HRRR surface files F001-F024 written here on the
grid of the NAM subset of the windowed fixtures (eta.grb's 93 x 65 Lambert grid) are served by the
loopback server under the NOMADS URLs of their run. A storm moves north-east through the run, so
the run maxima and the summed QPF draw its track; the 2 m temperature swings with the hour.

The GRIB2 messages keep the grid and product sections of the fixture's real messages and get their
own product codes, time ranges and simple-packed values.

A GFS hour on the real 2.5-degree grid (the demo's analysis, its precipitable-water message) with two
blocks of rain written in shows where a global model's windowed fields are drawn, beside the direct
and derived lanes, for every way of naming the world and a box between grid points.
"""

import hashlib
import io
import json
import shutil
import struct
from pathlib import Path
from urllib.parse import urlsplit

import numpy as np
import pytest

import corvane
from grib_bytes import messages
from loopback_server import serving

REPO = Path(__file__).resolve().parents[2]
FIXTURES = REPO / "tests" / "data" / "products" / "windowed"
BASE = FIXTURES / "eta_apcp_t_rh.grib2"  # 2 m T, 2 m RH, 12-24 h APCP
REFERENCES = FIXTURES / "reference"
NX, NY = 93, 65
DATE, CYCLE, FH = "20240501", 6, 24
PRODUCTS = ["qpf_6h", "qpf_1h", "uh_2to5km_run_max", "10m_wind_run_max", "2m_temp_0_24h_range",
            "2m_temp_24_48h_max"]

Image = pytest.importorskip("PIL.Image")


def sections(message):
    """The sections of one GRIB2 message as (number, bytes), the indicator and end excluded."""
    out, at = [], 16
    while message[at:at + 4] != b"7777":
        length = struct.unpack(">I", message[at:at + 4])[0]
        out.append((message[at + 4], bytearray(message[at:at + length])))
        at += length
    return out


def simple_packed(values, decimal=2):
    """Sections 5, 6 and 7 of `values` (rows south first) in simple packing, 16 bits, no bitmap."""
    scaled = np.round(values.astype(np.float64).ravel() * 10.0 ** decimal)
    reference = float(np.float32(scaled.min()))
    packed = np.clip(np.round(scaled - reference), 0, 65535).astype(">u2")
    sec5 = struct.pack(">IBIHfHHBB", 21, 5, scaled.size, 0, reference, 0, decimal, 16, 0)
    sec6 = struct.pack(">IBB", 6, 6, 255)
    data = packed.tobytes()
    sec7 = struct.pack(">IB", 5 + len(data), 7) + data
    return sec5 + sec6 + sec7


def message(base, values, discipline=0, edit=None):
    """A message from `base` (its sections 1, 3 and 4, section 4 edited by `edit`) with new values."""
    parts = dict(sections(base))
    sec4 = parts[4]
    if edit:
        edit(sec4)
    body = bytes(parts[1]) + bytes(parts[3]) + bytes(sec4) + simple_packed(values) + b"7777"
    total = 16 + len(body)
    return b"GRIB" + bytes([0, 0, discipline, 2]) + struct.pack(">Q", total) + body


def statistical(category, number, level_type, level_value, start, length, process):
    """An edit of a template 4.8 section: parameter, first level, forecast time and one range."""
    def edit(sec4):
        assert struct.unpack(">H", sec4[7:9])[0] == 8
        sec4[9], sec4[10] = category, number
        struct.pack_into(">I", sec4, 18, start)
        sec4[22], sec4[23] = level_type, 0
        struct.pack_into(">I", sec4, 24, level_value)
        sec4[28] = 255
        sec4[46] = process
        sec4[48] = 1  # hours
        struct.pack_into(">I", sec4, 49, length)
    return edit


def forecast_time(hour):
    def edit(sec4):
        struct.pack_into(">I", sec4, 18, hour)
    return edit


def fields(hour):
    """The hour's synthetic weather on the grid (index space, rows south first)."""
    x = np.tile(np.linspace(0.0, 1.0, NX), (NY, 1))
    y = np.repeat(np.linspace(0.0, 1.0, NY)[:, None], NX, axis=1)
    diurnal = np.sin(2 * np.pi * (hour - 9) / 24.0)
    # The dry south-west swings most, the humid east least.
    dry = (1.0 - x) * (1.0 - y)
    temperature = 301.0 - 24.0 * y + 3.0 * np.sin(3.0 * x) + (3.0 + 9.0 * dry) * diurnal
    humidity = np.clip(80.0 - 55.0 * dry - 18.0 * diurnal, 5.0, 100.0)
    cx, cy = 0.30 + 0.022 * hour, 0.30 + 0.014 * hour
    core = np.exp(-((x - cx) ** 2 / (2 * 0.035 ** 2) + (y - cy) ** 2 / (2 * 0.05 ** 2)))
    band = np.exp(-((y - 0.75 + 0.25 * x) ** 2) / (2 * 0.035 ** 2)) * (0.4 + 0.6 * (hour > 12))
    precip = 14.0 * core + 1.2 * band
    helicity = 160.0 * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * 0.018 ** 2))
    gust = 7.0 + 4.0 * y + 16.0 * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * 0.06 ** 2))
    return temperature, humidity, precip, helicity, gust


def hour_file(hour):
    base_t, base_rh, base_apcp = messages(BASE.read_bytes())
    t, rh, precip, helicity, gust = fields(hour)
    return b"".join([
        message(base_t, t, edit=forecast_time(hour)),
        message(base_rh, rh, edit=forecast_time(hour)),
        message(base_apcp, precip, edit=statistical(1, 8, 1, 0, hour - 1, 1, 1)),
        message(base_apcp, helicity, edit=statistical(7, 199, 103, 5000, hour - 1, 1, 2)),
        message(base_apcp, gust, edit=statistical(2, 1, 103, 10, hour - 1, 1, 2)),
    ])


def write_run(root, change=lambda hour, data: data):
    """The run's hour files under `root` at the paths of their NOMADS URLs, each as `change` makes it."""
    for hour in range(1, FH + 1):
        url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json("hrrr", DATE, CYCLE, hour, "sfc"))
                   if u["source"] == "Nomads")
        target = root / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(change(hour, hour_file(hour)))


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    write_run(root)
    with serving(root) as base:
        yield base


@pytest.fixture
def env(served, tmp_path, monkeypatch):
    monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={served}/,http://={served}/")
    monkeypatch.setenv("CORVANE_NOMADS_RATE_STATE", str(tmp_path / "nomads.state"))
    monkeypatch.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def request(tmp_path, **extra):
    doc = {"model": "hrrr", "date": DATE, "cycle": CYCLE, "forecast_hour": FH, "source": "nomads",
           "domains": ["conus"], "windowed_products": PRODUCTS, "width": 800, "height": 600,
           "out": str(tmp_path / "maps"), "cache_dir": str(tmp_path / "cache")}
    doc.update(extra)
    return json.dumps(doc)


def close_to_reference(path, name, tolerance=3.0):
    """The map scaled down to the reviewed reference (200 x 150) differs from it by at most
    `tolerance` per channel on average, in 0..255 units; CORVANE_UPDATE_LANE_REFERENCES=1 rewrites it."""
    import os
    if os.environ.get("CORVANE_UPDATE_LANE_REFERENCES") == "1":
        with Image.open(path) as image:
            image.convert("RGB").resize((200, 150), Image.BILINEAR).save(REFERENCES / name, optimize=True)
    with Image.open(REFERENCES / name) as image:
        want = np.asarray(image.convert("RGB"), dtype=np.float64)
    with Image.open(path) as image:
        small = image.convert("RGB").resize((want.shape[1], want.shape[0]), Image.BILINEAR)
        got = np.asarray(small, dtype=np.float64)
    return float(np.abs(got - want).mean()) <= tolerance


def test_windowed_offline_maps_and_report(env):
    report = json.loads(corvane.render_maps_json(request(env)))
    assert report["requested"]["windowed_products"] == [
        "Qpf6h", "Qpf1h", "Uh25kmRunMax", "Wind10mRunMax", "Temp2m0to24hRange", "Temp2m24to48hMax"]
    (domain,) = report["domains"]
    windowed = domain["windowed"]
    products = windowed["products"]
    assert [p["product"] for p in products] == ["Qpf6h", "Qpf1h", "Uh25kmRunMax", "Wind10mRunMax",
                                                "Temp2m0to24hRange"]
    strategies = [p["metadata"]["strategy"] for p in products]
    assert strategies == [
        "sum of 6 hourly APCP increments",
        "direct APCP 1h accumulation",
        "run max of native hourly UH maxima",
        "run max of native hourly 10 m wind maxima",
        "pointwise max-min range of hourly 2 m temperature snapshots across F001-F024",
    ]
    assert products[0]["metadata"]["contributing_forecast_hours"] == [19, 20, 21, 22, 23, 24]
    assert products[2]["metadata"]["window_hours"] is None
    assert [b["product"] for b in windowed["blockers"]] == ["Temp2m24to48hMax"]
    assert windowed["blockers"][0]["reason"] == (
        "24-48 h 2 m surface snapshot window requires forecast hour >= 48; use a HRRR extended cycle for "
        "24-48 h products")
    timing = windowed["shared_timing"]
    assert timing["surface_hours_loaded"] == [19, 20, 21, 22, 23, 24]
    assert timing["nat_hours_loaded"] == list(range(1, 25))
    assert timing["temp_hours_loaded"] == list(range(1, 25))
    names = [Path(p["output_path"]).name for p in products]
    assert names[0] == "corvane_hrrr_20240501_6z_f024_conus_qpf_6h.png"
    for p in products:
        data = Path(p["output_path"]).read_bytes()
        with Image.open(io.BytesIO(data)) as image:
            assert image.size == (800, 600)
        assert p["timing"]["compute_ms"] == 0
        assert p["timing"]["render_ms"] == p["timing"]["total_ms"]
    assert close_to_reference(products[0]["output_path"], "conus_qpf_6h.png")
    assert close_to_reference(products[4]["output_path"], "conus_2m_temp_0_24h_range.png")


@pytest.mark.parametrize("where, hatched", [
    # Inside the grid (it reaches 12-57 N, 133-49 W): cut from it and framed on the domain, every pixel
    # of the frame is a value of the grid. Framed on the cut grid, the frame reached past the cut's
    # edge and bands of the grid's own values were hatched as lying beyond it.
    ("conus", False), ("southern_plains", False), ("northeast", False),
    # Reaching past the grid's western edge: the frame beyond it is hatched, not the white of no rain.
    (("east_pacific", [-165.0, -95.0, 15.0, 55.0]), True),
])
def test_only_the_frame_beyond_the_grid_is_hatched(env, where, hatched):
    extra = {"domains": [where]} if isinstance(where, str) else {"domain": where[0], "bounds": where[1]}
    report = json.loads(corvane.render_maps_json(request(env, windowed_products=["qpf_1h"], **extra)))
    (product,) = report["domains"][0]["windowed"]["products"]
    with Image.open(product["output_path"]) as image:
        pixels = np.asarray(image.convert("RGB"))
    hatch = (pixels == (252, 116, 252)).all(axis=2)
    if not hatched:
        assert not hatch.any(), where
        return
    # West of the grid only: the hatch in the frame's western part, the grid's values east of it.
    columns = np.flatnonzero(hatch[100:500, :600].any(axis=0))
    assert hatch.sum() > 5000 and columns.max() < 300, (where, hatch.sum(), columns.max())


def test_windowed_offline_repeat_uses_the_caches(env):
    first = json.loads(corvane.render_maps_json(request(env, windowed_products=["qpf_1h"])))
    again = json.loads(corvane.render_maps_json(request(env, windowed_products=["qpf_1h"])))
    assert first["domains"][0]["windowed"]["products"][0]["metadata"] == \
        again["domains"][0]["windowed"]["products"][0]["metadata"]
    assert again["domains"][0]["windowed"]["shared_timing"]["geometry_fetch_cache_hit"] is True


def regrid_record(path, dx):
    """Rewrites the windowed hour record at `path` with its grid's dx set to `dx`, in a well-attested
    envelope (the payload's digest recomputed): what a decoder that described grids otherwise wrote.
    Returns the dx it held."""
    data = bytearray(path.read_bytes())
    head = 4 + 8 + 8 + 64 + 8  # schema, payload length, digest length, digest, payload length
    payload = data[head:]
    assert payload[:6] == b"CVWH\x03\x00"
    at = 6
    for text in range(3):  # model, run date; then the cycle and forecast hours before the field
        (length,) = struct.unpack_from("<Q", payload, at)
        at += 8 + length
        if text == 1:
            at += 1 + 2
    (length,) = struct.unpack_from("<Q", payload, at)  # the source digest
    at += 8 + length
    at += 2 + 4 + 4 + 1 + 8 + 4 * 8  # template, ni, nj, scanning mode, points, la1 lo1 la2 lo2
    (held,) = struct.unpack_from("<d", payload, at)
    struct.pack_into("<d", payload, at, dx)
    digest = hashlib.sha256(bytes(payload)).hexdigest().encode()
    path.write_bytes(bytes(data[:20]) + digest + bytes(data[84:head]) + bytes(payload))
    return held


def set_aside_lines(capfd):
    """The lines standard error received since the last call that tell of a record set aside."""
    return sorted(line for line in capfd.readouterr().err.splitlines() if " set aside: " in line)


def test_a_record_on_another_grid_than_its_hour_is_set_aside_once(env, capfd):
    """An hour's cached record whose grid states another dx than its file (same size, same first point)
    would block its window's maps on every rerun; it is set aside once, saying so on standard error
    with the member that differs, the hour decoded again, and the rerun draws the maps of the first run
    byte for byte."""
    products = ["qpf_6h", "2m_temp_0_24h_range"]
    first = json.loads(corvane.render_maps_json(request(env, windowed_products=products)))
    drawn = {p["product"]: Path(p["output_path"]).read_bytes()
             for p in first["domains"][0]["windowed"]["products"]}
    assert sorted(drawn) == ["Qpf6h", "Temp2m0to24hRange"]
    assert set_aside_lines(capfd) == []
    records = sorted((env / "cache").rglob("f020/**/decoded/windowed_*.bin"))
    assert [r.name for r in records] == ["windowed_apcp.bin", "windowed_surface_snapshot.bin"]
    held = [regrid_record(record, 81270.5 + 1.0) for record in records]
    assert held == [81271.0, 81271.0]
    told = [f'atmocalc cache: "{r}" set aside: its grid is not the one the hour\'s file states '
            "(dx 81271.5 against 81271)" for r in records]
    for run in range(2):
        again = json.loads(corvane.render_maps_json(request(env, windowed_products=products)))
        windowed = again["domains"][0]["windowed"]
        assert windowed["blockers"] == []
        assert {p["product"]: Path(p["output_path"]).read_bytes() for p in windowed["products"]} == drawn
        set_aside = sorted(p.name.split("-")[0] for p in (env / "cache").rglob("*.corrupt-*"))
        assert set_aside == ["windowed_apcp.bin.corrupt", "windowed_surface_snapshot.bin.corrupt"], run
        # Said once, when the records are set aside; the rerun after reads their replacements quietly.
        assert set_aside_lines(capfd) == (told if run == 0 else []), run


def test_a_domain_the_grid_does_not_reach_blocks_only_its_own_maps(env):
    """Australia beside two US domains: its windowed maps are blockers naming it, the others are drawn."""
    products = ["qpf_1h", "uh_2to5km_run_max"]
    report = json.loads(corvane.render_maps_json(request(
        env, domains=["conus", "southern_plains", "aus"], windowed_products=products)))
    by_slug = {d["domain"]["slug"]: d for d in report["domains"]}
    assert list(by_slug) == ["conus", "southern_plains", "aus"]
    for slug in ("conus", "southern_plains"):
        windowed = by_slug[slug]["windowed"]
        assert [p["product"] for p in windowed["products"]] == ["Qpf1h", "Uh25kmRunMax"], slug
        assert "blockers" not in windowed or not windowed["blockers"], slug
        for p in windowed["products"]:
            assert Path(p["output_path"]).is_file()
    away = by_slug["aus"]
    assert away["windowed"]["products"] == []
    reason = "requested geographic bounds crop does not intersect the model grid (domain aus, model hrrr)"
    assert [(b["product"], b["reason"]) for b in away["windowed"]["blockers"]] == [
        ("Qpf1h", reason), ("Uh25kmRunMax", reason)]
    assert away["summary"]["output_count"] == 0
    manifest = json.loads(Path(away["publication_manifest_path"]).read_text())
    assert sorted(a["state"] for a in manifest["artifacts"]) == ["blocked", "blocked"]
    assert not list((env / "maps" / "aus").glob("*.png"))
    # Alone, where the windowed inputs are prepared for that domain itself.
    alone = json.loads(corvane.render_maps_json(request(env, domains=["aus"], windowed_products=products,
                                                        out=str(env / "alone"))))
    assert [(b["product"], b["reason"]) for b in alone["domains"][0]["windowed"]["blockers"]] == [
        ("Qpf1h", reason), ("Uh25kmRunMax", reason)]


def moved_grid(data, degrees):
    """Every message of `data` with the first grid point (template 3.30 La1) moved north."""
    out = []
    for whole in messages(data):
        whole = bytearray(whole)
        at = 16
        while whole[at:at + 4] != b"7777":
            length = struct.unpack(">I", whole[at:at + 4])[0]
            if whole[at + 4] == 3:
                assert struct.unpack(">H", whole[at + 12:at + 14])[0] == 30
                la1 = struct.unpack(">i", whole[at + 38:at + 42])[0]
                struct.pack_into(">i", whole, at + 38, la1 + int(degrees * 1e6))
            at += length
        out.append(bytes(whole))
    return b"".join(out)


def test_hours_of_one_window_on_two_grids_are_refused(tmp_path, monkeypatch):
    """F020 served on the same-sized grid moved 5 degrees north: the windows holding F020 are
    blockers naming both grids, the hour alone is drawn."""
    root = tmp_path / "www"
    write_run(root, lambda hour, data: moved_grid(data, 5.0) if hour == 20 else data)
    with serving(root) as base:
        monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={base}/,http://={base}/")
        monkeypatch.setenv("CORVANE_NOMADS_RATE_STATE", str(tmp_path / "nomads.state"))
        monkeypatch.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
        report = json.loads(corvane.render_maps_json(request(
            tmp_path, windowed_products=["qpf_6h", "qpf_1h", "10m_wind_run_max"])))
    windowed = report["domains"][0]["windowed"]
    assert [p["product"] for p in windowed["products"]] == ["Qpf1h"]
    blockers = {b["product"]: b["reason"] for b in windowed["blockers"]}
    assert sorted(blockers) == ["Qpf6h", "Wind10mRunMax"]
    for reason in blockers.values():
        assert reason.startswith("hours of the window lie on different grids: F0"), reason
        assert "F020 on 93x65 from " in reason, reason


def with_points_stated(data, index, points):
    """`data` with the section 3 of its `index`th message stating `points` points, its shape points x 1
    (template 3.30 Nx and Ny), the data section left holding the values it held: a damaged file the
    decoder still takes."""
    parts = messages(data)
    whole = bytearray(parts[index])
    at = 16
    while whole[at:at + 4] != b"7777":
        length = struct.unpack(">I", whole[at:at + 4])[0]
        if whole[at + 4] == 3:
            assert struct.unpack(">H", whole[at + 12:at + 14])[0] == 30
            struct.pack_into(">I", whole, at + 6, points)
            struct.pack_into(">II", whole, at + 30, points, 1)
        at += length
    parts[index] = bytes(whole)
    return b"".join(parts)


def test_a_damaged_hours_record_answers_every_later_run(tmp_path, monkeypatch, capfd):
    """F020's UH message states 22,429 points in section 3 while its data section holds the 6,045 of
    the grid: the decode takes those values and the UH window is a blocker naming the hour's grid.
    The hour's record is written once and answers every later run, quietly: judged against section
    3's count it was set aside and the hour decoded again on every run, one more copy left each time."""
    root = tmp_path / "www"
    write_run(root, lambda hour, data: with_points_stated(data, 3, 22429) if hour == 20 else data)
    products = ["uh_2to5km_run_max", "qpf_1h"]
    with serving(root) as base:
        monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={base}/,http://={base}/")
        monkeypatch.setenv("CORVANE_NOMADS_RATE_STATE", str(tmp_path / "nomads.state"))
        monkeypatch.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
        first = json.loads(corvane.render_maps_json(request(tmp_path, windowed_products=products)))
        windowed = first["domains"][0]["windowed"]
        assert [(b["product"], b["reason"]) for b in windowed["blockers"]] == [
            ("Uh25kmRunMax", "hours of the window lie on different grids: F001 on 93x65 from 12.1900,226.5410, "
                             "F020 on 22429x1 from 12.1900,226.5410")]
        drawn = {p["product"]: Path(p["output_path"]).read_bytes() for p in windowed["products"]}
        assert list(drawn) == ["Qpf1h"]
        (record,) = (tmp_path / "cache").rglob("f020/**/decoded/windowed_uh25.bin")
        written = record.stat()
        capfd.readouterr()
        for run in range(3):
            again = json.loads(corvane.render_maps_json(request(tmp_path, windowed_products=products)))
            assert again["domains"][0]["windowed"]["blockers"] == windowed["blockers"], run
            assert {p["product"]: Path(p["output_path"]).read_bytes()
                    for p in again["domains"][0]["windowed"]["products"]} == drawn, run
            assert set_aside_lines(capfd) == [], run
            assert list((tmp_path / "cache").rglob("*.corrupt-*")) == [], run
            # Read, not decoded and written again.
            now = record.stat()
            assert (now.st_ino, now.st_mtime_ns) == (written.st_ino, written.st_mtime_ns), run


GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
GFS_NX, GFS_NY = 144, 73


def gfs_marker_hour(blocks):
    """A GFS F001 on the real 2.5-degree grid (the precipitable-water message's sections 1 and 3): a
    0-1 h total precipitation and a precipitable water, both zero except `blocks` of
    (value, west, east, south, north) in degrees east of Greenwich, as the file stores its rows (north
    first, from 0 degrees east)."""
    pwat = next(m for m in messages(GFS.read_bytes())
                if (lambda s4: (s4[9], s4[10], s4[22]) == (1, 3, 200))(dict(sections(m))[4]))
    lon, lat = np.meshgrid(np.arange(GFS_NX) * 2.5, 90.0 - np.arange(GFS_NY) * 2.5)
    values = np.zeros((GFS_NY, GFS_NX))
    for value, west, east, south, north in blocks:
        values[(lon >= west) & (lon <= east) & (lat >= south) & (lat <= north)] = value
    parts = dict(sections(pwat))
    accumulation = dict(sections(messages(BASE.read_bytes())[2]))[4]
    statistical(1, 8, 1, 0, 0, 1, 1)(accumulation)
    forecast_time(1)(parts[4])

    def whole(sec4):
        body = bytes(parts[1]) + bytes(parts[3]) + bytes(sec4) + simple_packed(values, decimal=1) + b"7777"
        return b"GRIB" + bytes([0, 0, 0, 2]) + struct.pack(">Q", 16 + len(body)) + body
    return whole(accumulation) + whole(parts[4])


# 2 inches over 0-30E, 0-30N (West Africa to the Sahara), 1 inch over 90-60W, 30-50S (Chile and
# Argentina) and half an inch over 170E-170W, 10S-10N (across the date line).
MARKERS = [(50.8, 0.0, 30.0, 0.0, 30.0), (25.4, 270.0, 300.0, -50.0, -30.0), (12.7, 170.0, 190.0, -10.0, 10.0)]


def gfs_regional_hour(north, south, west, east):
    """A precipitable water from 10 to 40 mm on a regional cut of the analysis's grid (on the
    2.5-degree lattice, west and east in degrees east), as a NOMADS subset of a global model is served."""
    pwat = next(m for m in messages(GFS.read_bytes())
                if (lambda s4: (s4[9], s4[10], s4[22]) == (1, 3, 200))(dict(sections(m))[4]))
    parts = dict(sections(pwat))
    lon, lat = np.meshgrid(np.arange(west, east + 1.0, 2.5), np.arange(north, south - 1.0, -2.5))
    cut = 25.0 + 15.0 * np.sin(np.radians(lon * 4.0)) * np.cos(np.radians(lat * 3.0))
    sec3 = parts[3]
    struct.pack_into(">I", sec3, 6, cut.size)
    struct.pack_into(">II", sec3, 30, cut.shape[1], cut.shape[0])
    struct.pack_into(">ii", sec3, 46, int(north * 1e6), int(west * 1e6))
    struct.pack_into(">ii", sec3, 55, int(south * 1e6), int(east * 1e6))
    body = bytes(parts[1]) + bytes(sec3) + bytes(parts[4]) + simple_packed(cut, decimal=1) + b"7777"
    return b"GRIB" + bytes([0, 0, 0, 2]) + struct.pack(">Q", 16 + len(body)) + body


@pytest.fixture(scope="module")
def gfs_served(tmp_path_factory):
    """The real GFS analysis as the 00z F000 of 20170322, the marker hour as its 18z F001 and the same
    hour all zero as its 12z F001, and a precipitable water over North America alone (20-60 N,
    130-60 W) as its 06z F000, under their NOMADS URLs."""
    root = tmp_path_factory.mktemp("gfs_www")
    for cycle, hour, data in ((0, 0, GFS.read_bytes()), (18, 1, gfs_marker_hour(MARKERS)), (12, 1, gfs_marker_hour([])),
                              (6, 0, gfs_regional_hour(60.0, 20.0, 230.0, 300.0))):
        url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json("gfs", "20170322", cycle, hour,
                                                                                 "pgrb2.0p25"))
                   if u["source"] == "Nomads")
        target = root / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    with serving(root) as base:
        yield base


@pytest.fixture
def gfs_env(gfs_served, tmp_path, monkeypatch):
    monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={gfs_served}/,http://={gfs_served}/")
    monkeypatch.setenv("CORVANE_NOMADS_RATE_STATE", str(tmp_path / "nomads.state"))
    monkeypatch.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
    return tmp_path


def gfs_maps(tmp_path, cycle, hour, where, **lanes):
    """{lane: output path} of one domain drawn at 500 x 375 (where: a named domain or (slug, bounds)),
    and the domain's report."""
    doc = {"model": "gfs", "date": "20170322", "cycle": cycle, "forecast_hour": hour, "source": "nomads",
           "width": 500, "height": 375, "out": str(tmp_path / f"maps{cycle}"), "cache_dir": str(tmp_path / "cache")}
    doc.update({"domains": [where]} if isinstance(where, str) else {"domain": where[0], "bounds": where[1]})
    doc.update(lanes)
    (domain,) = json.loads(corvane.render_maps_json(json.dumps(doc)))["domains"]
    paths = {}
    for lane, entries in (("windowed", "products"), ("direct", "recipes"), ("derived", "recipes"),
                          ("heavy_derived", "recipes")):
        for entry in (domain.get(lane) or {}).get(entries, []):
            paths[lane] = entry["output_path"]
    return paths, domain


def test_a_global_models_windowed_rain_falls_where_the_direct_lane_draws_it(gfs_env):
    """The marker blocks of a GFS total precipitation drawn by the windowed lane cover the pixels the
    direct lane's drawing of the same values covers, on a box around each block, the one across the
    date line too (each map against the same lane's map of an all-zero hour); on `global` the windowed
    map is the reviewed one, every block in place."""
    lanes = {"products": ["precipitable_water"], "windowed_products": ["qpf_total"]}

    def changed(where, lane):
        marked, _ = gfs_maps(gfs_env, 18, 1, where, **lanes)
        zero, _ = gfs_maps(gfs_env, 12, 1, where, **lanes)
        with Image.open(marked[lane]) as a, Image.open(zero[lane]) as b:
            diff = np.abs(np.asarray(a.convert("RGB"), dtype=np.int32) - np.asarray(b.convert("RGB"), dtype=np.int32))
        mask = diff.max(axis=2) > 12  # the palest fill on white is some 20 units away
        mask[:, int(mask.shape[1] * 0.85):] = False  # the colour bars
        mask[:60] = False  # the titles
        return mask

    for where in (("africa", [-15.0, 45.0, -15.0, 45.0]), ("andes", [-100.0, -50.0, -60.0, -20.0]),
                  ("dateline", [150.0, -150.0, -40.0, 40.0])):
        windowed, direct = changed(where, "windowed"), changed(where, "direct")
        assert direct.sum() > 3000, where
        # The same place: the same centre to a few pixels, and mostly the same pixels (the lanes'
        # palettes soften the block's edge differently).
        centres = [np.argwhere(mask).mean(axis=0) for mask in (windowed, direct)]
        assert np.abs(centres[0] - centres[1]).max() < 3.0, (where, centres)
        assert (windowed & direct).sum() / (windowed | direct).sum() > 0.7, where
    marked, _ = gfs_maps(gfs_env, 18, 1, "global", **lanes)
    assert close_to_reference(marked["windowed"], "global_qpf_total_markers.png")


WORLD_BOXES = [[-180, 180, -90, 90], [180, -180, -90, 90], [0, 360, -90, 90], [360, 0, -90, 90], [-170, 190, -90, 90]]


def test_the_world_in_either_order_and_either_convention_is_one_map_in_every_lane(gfs_env):
    """Every way of naming the whole world draws the same whole-world map in each lane: the windowed
    lane every marker block in place (the reviewed map), the direct and derived lanes the analysis."""
    drawn = {}
    for index, bounds in enumerate(WORLD_BOXES):
        windowed, _ = gfs_maps(gfs_env, 18, 1, (f"world{index}", bounds), windowed_products=["qpf_total"])
        others, _ = gfs_maps(gfs_env, 0, 0, (f"world{index}", bounds), products=["precipitable_water", "sbcape"])
        drawn[tuple(bounds)] = {lane: Path(path).read_bytes() for lane, path in {**windowed, **others}.items()}
        assert sorted(drawn[tuple(bounds)]) == ["derived", "direct", "windowed"], bounds
        assert close_to_reference(windowed["windowed"], "global_qpf_total_markers.png"), bounds
    first = drawn[tuple(WORLD_BOXES[0])]
    for bounds, maps in drawn.items():
        for lane in ("direct", "derived", "windowed"):
            assert maps[lane] == first[lane], (bounds, lane)


@pytest.mark.parametrize("lanes", [{"windowed_products": ["qpf_total"]}, {"products": ["precipitable_water"]},
                                   {"products": ["sbcape"]}, {"products": ["mlcape"]}, {"products": ["vpd_2m"]},
                                   {"products": ["sbecape"]}],
                         ids=["windowed", "direct", "derived native", "derived computed", "derived surface",
                              "derived heavy"])
def test_a_box_between_grid_points_gets_one_blocker_from_every_lane(gfs_env, lanes):
    cycle, hour = (18, 1) if "windowed_products" in lanes else (0, 0)
    paths, domain = gfs_maps(gfs_env, cycle, hour, ("gap", [1.0, 2.0, 1.0, 2.0]), **lanes)
    assert paths == {}
    # A request of ECAPE maps alone holds its one batch under "derived" and again under "heavy_derived".
    found = []
    for name in ("windowed", "direct", "derived", "heavy_derived"):
        if domain.get(name) and domain[name] not in found:
            found.append(domain[name])
    (lane,) = found
    assert [b["reason"] for b in lane["blockers"]] == [
        "requested geographic bounds crop does not intersect the model grid (domain gap, model gfs)"]


def test_the_frame_beyond_a_regional_latlon_grid_is_hatched(gfs_env):
    """A direct map of a box larger than a regional latitude/longitude grid (a NOMADS subset of GFS):
    the frame beyond the grid is hatched as no data, the grid's own cells are not; the same box on
    the global analysis shows no hatch at all."""
    where = ("north_america", [-150.0, -40.0, 5.0, 70.0])
    hatches = {}
    for cycle in (6, 0):
        paths, _ = gfs_maps(gfs_env, cycle, 0, where, products=["precipitable_water"])
        with Image.open(paths["direct"]) as image:
            pixels = np.asarray(image.convert("RGB"))
        hatches[cycle] = (pixels == (252, 116, 252)).all(axis=2)
    regional, whole = hatches[6], hatches[0]
    assert not whole.any()
    height, width = regional.shape
    # The middle of the map (about 95 W, 40 N) lies on the grid; the frame's corners beyond it.
    assert not regional[height // 2 - 40:height // 2 + 40, width // 2 - 60:width // 2 + 20].any()
    assert regional.sum() > 5000
