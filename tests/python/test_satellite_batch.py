"""The satellite batch end to end: render_goes_satellite_json and `corvane render-satellite` against the
loopback object store, which serves the real 2017-07-12 mesoscale scan (C01, C03) with the derived C02
and synthetic C04-C16 stand-ins as scans of every recent hour, and one GLM file in the current hour."""

import contextlib
import datetime as dt
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

import corvane
from special_files import CTRL_C_AS_AT_A_TERMINAL, interrupt_once_said

Image = pytest.importorskip("PIL.Image")
pytest.importorskip("netCDF4")

ROOT = Path(__file__).resolve().parents[2]
SERVER = ROOT / "tests" / "support" / "http_server.py"
FIXTURES = ROOT / "tests" / "support" / "goes_fixtures"
GOES = ROOT / "tests" / "data" / "collection" / "goes"
C01 = "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc"
C03 = "OR_ABI-L2-CMIPM1-M3C03_G16_s20171931811268_e20171931811326_c20171931811389.nc"
GLM = "OR_GLM-L2-LCFA_G16_s20210820633400_e20210820634005_c20210820634025.nc"
REFERENCE = ROOT / "tests" / "data" / "satellite" / "abi" / "ref_batch_geocolor_m1.png"
BUCKET_URL = "https://noaa-goes16.s3.amazonaws.com/"
KEYS = ["ok", "skipped", "generated_at_utc", "satellite", "source_bucket", "abi_product", "abi_sector", "scan_id",
        "scan_time_utc", "scan_end_time_utc", "domain", "domain_label", "bounds", "width", "height", "products",
        "source_keys", "glm_source_keys", "channel_files", "artifacts", "sequence_gif_path", "report_path", "timing"]


class Store:
    def __init__(self, base):
        self.base = base

    def control(self, path, body=None):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method="GET" if body is None else "POST")
        with opener.open(request, timeout=20) as answer:
            return answer.read().decode()

    def reset(self):
        self.control("/__reset", {})

    def script(self, behaviours):
        self.control("/__script", behaviours)

    def log(self):
        return [json.loads(line) for line in self.control("/__log").splitlines() if line]

    def object_gets(self):
        return [r["path"] for r in self.log() if r["method"] == "GET" and "list-type=2" not in r["path"]]

    def listings(self):
        return [r["path"] for r in self.log() if "list-type=2" in r["path"]]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    top = tmp_path_factory.mktemp("satellite-store")
    scan = top / "scan"
    scan.mkdir()
    for name in (C01, C03):
        shutil.copy(GOES / name, scan / name)
    for script in ("make_goes_c02_standin.py", "make_goes_synthetic_channels.py"):
        subprocess.run([sys.executable, str(FIXTURES / script), str(GOES / C01), str(scan)], check=True,
                       stdout=subprocess.DEVNULL, timeout=300)
    root = top / "root"
    now = dt.datetime.now(dt.timezone.utc)
    # Scans up to this hour only, looked for two hours back: a test whose calls run past the top of the
    # hour still finds the same newest scan in each of them.
    for hour in (now, now - dt.timedelta(hours=1)):
        folder = root / "noaa-goes16" / "GLM-L2-LCFA" / f"{hour:%Y}" / f"{hour.timetuple().tm_yday:03}" / f"{hour:%H}"
        folder.mkdir(parents=True)
        shutil.copy(GOES / GLM, folder / GLM)
    proc = subprocess.Popen(
        [sys.executable, "-u", str(SERVER), "--root", str(root), "--lifetime", "900", "--watch-stdin",
         "--recent", f"ABI-L2-CMIPM={scan}", "--recent-until", f"{now:%Y-%m-%dT%H}"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        base = f"http://127.0.0.1:{int(proc.stdout.readline())}"
        yield Store(base)
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)
        proc.stdout.close()


@pytest.fixture
def rewrite(store, monkeypatch):
    monkeypatch.setenv("CORVANE_URL_REWRITE", f"{BUCKET_URL}={store.base}/noaa-goes16/")
    store.reset()
    return store


@pytest.fixture
def fixed_basemap(tmp_path, monkeypatch):
    """The reference map's basemap: the shipped 110 m layers, also under the 10 m names, no counties, and
    the settings that would change a map cleared."""
    shared = ROOT / "assets" / "basemap" / "natural_earth_110m"
    basemap = tmp_path / "basemap"
    for scale in ("10m", "110m"):
        folder = basemap / f"natural_earth_{scale}"
        folder.mkdir(parents=True)
        for entry in shared.iterdir():
            if entry.name.startswith("ne_110m_"):
                (folder / f"ne_{scale}_{entry.name[8:]}").symlink_to(entry)
    (basemap / "us_counties_5m").mkdir()
    monkeypatch.setenv("CORVANE_BASEMAP_DIR", str(basemap))
    monkeypatch.setenv("CORVANE_PLOT_STYLE", "operational_fast")
    for name in ("CORVANE_ASSETS_DIR", "CORVANE_PROJECTION_VARIANT", "CORVANE_PROJECTED_FRAME_SOURCE",
                 "CORVANE_PRESENTATION_PAD_FRACTION", "CORVANE_SUPERSAMPLE_FACTOR", "CORVANE_SUPERSAMPLE_SHARPEN",
                 "CORVANE_INVERSE_RASTER_GEO_CLIP", "CORVANE_TITLE_SUFFIX", "CORVANE_CHROME_SCALE"):
        monkeypatch.delenv(name, raising=False)


def request(tmp_path, **members):
    doc = {"satellite": "goes16", "sector": "meso1", "out_dir": str(tmp_path / "out"),
           "cache_dir": str(tmp_path / "cache"), "retry_sleep_ms": 0, "discovery_retries": 0,
           "scan_lookback_hours": 2}
    doc.update(members)
    return json.dumps({k: v for k, v in doc.items() if v is not None})


def files_under(folder):
    return sorted((str(p), p.stat().st_mtime_ns) for p in Path(folder).rglob("*") if p.is_file())


def test_one_scan_three_products_then_skip_then_cached_rerun(rewrite, fixed_basemap, tmp_path):
    text = corvane.render_goes_satellite_json(request(tmp_path, products=["geocolor", "band_1", "band_3"]))
    report = json.loads(text)
    assert Path(report["report_path"]).read_text() == text
    assert list(report) == [k for k in KEYS if k != "sequence_gif_path"]
    assert (report["ok"], report["skipped"]) == (True, False)
    assert (report["satellite"], report["source_bucket"], report["abi_product"], report["abi_sector"]) == (
        "G16", "noaa-goes16", "ABI-L2-CMIPM1", "mesoscale_1")
    assert (report["domain"], report["domain_label"], report["bounds"]) == (
        "goes_mesoscale_1", "Goes Mesoscale 1", [-180.0, 180.0, -75.0, 75.0])
    assert '"bounds": [\n    -180.0,\n    180.0,\n    -75.0,\n    75.0\n  ]' in text
    assert report["products"] == ["goes_geocolor", "goes_abi_band_01", "goes_abi_band_03"]
    start = dt.datetime.strptime(report["scan_time_utc"], "%Y-%m-%dT%H:%M:%S.%fZ")
    assert report["scan_id"] == f"G16_ABI-L2-CMIPM1_{start:%Y%m%dT%H%M%S}Z"
    assert report["scan_time_utc"].endswith(":26.800Z") and report["scan_end_time_utc"].endswith(":32.600Z")
    run_dir = tmp_path / "out" / "satellite" / "g16" / "goes_mesoscale_1" / f"{start:%Y%m%dT%H%M%S}Z"
    assert Path(report["report_path"]) == run_dir / "corvane_satellite_report.json"
    assert list(report["channel_files"]) == ["1", "2", "3"]
    for channel, source in report["channel_files"].items():
        assert list(source) == ["key", "url", "size_bytes", "last_modified", "local_path", "cache_hit"]
        assert f"M3C{int(channel):02}_G16_" in source["key"]
        assert source["url"] == BUCKET_URL + source["key"]
        assert source["local_path"] == str(tmp_path / "cache" / "satellite" / "noaa-goes16" / source["key"])
        assert Path(source["local_path"]).stat().st_size == source["size_bytes"] > 0
        assert source["cache_hit"] is False
    assert report["source_keys"] == [s["key"] for s in report["channel_files"].values()]
    assert report["glm_source_keys"] == []
    kinds = [(a["product"], a["kind"], a["band"]) for a in report["artifacts"]]
    assert kinds == [("goes_geocolor", "abi_rgb_composite", None), ("goes_abi_band_01", "abi_native_fixed_grid", 1),
                     ("goes_abi_band_03", "abi_native_fixed_grid", 3)]
    for artifact in report["artifacts"]:
        assert Path(artifact["png_path"]) == run_dir / f"{artifact['product']}.png"
        with Image.open(artifact["png_path"]) as image:
            assert image.size == (1400, 1100)
        # Automatic bounds: framed on the scene, not the whole-circle request box.
        west, east, south, north = artifact["bounds"]
        assert -130 < west < east < -80 and 20 < south < north < 50
    geocolor = report["artifacts"][0]
    assert geocolor["source_keys"] == report["source_keys"]
    assert geocolor["resolution"] == "mixed ABI native channels"
    with Image.open(geocolor["png_path"]) as image:
        small = image.convert("RGB").resize((350, 275), Image.BOX)
    if os.environ.get("CORVANE_KEEP_SATELLITE_PNG"):
        small.save(Path(os.environ["CORVANE_KEEP_SATELLITE_PNG"]) / REFERENCE.name)
    with Image.open(REFERENCE) as reference:
        want = reference.convert("RGB")
    assert want.size == small.size
    diff = [abs(a - b) for a, b in zip(small.tobytes(), want.tobytes())]
    # Only the title's scan time differs between runs.
    assert sum(diff) / len(diff) < 2.0
    assert sum(d > 48 for d in diff) < 0.01 * len(diff)
    assert not any("GLM" in p for p in rewrite.listings() + rewrite.object_gets())

    # Unchanged scan: nothing downloaded, rendered or written.
    before = files_under(tmp_path)
    rewrite.reset()
    skipped = json.loads(corvane.render_goes_satellite_json(
        request(tmp_path, products=["geocolor", "band_1", "band_3"], skip_scan_id=report["scan_id"])))
    assert list(skipped) == [k for k in KEYS if k != "sequence_gif_path"]
    assert (skipped["skipped"], skipped["report_path"], skipped["artifacts"], skipped["channel_files"]) == (
        True, None, [], {})
    assert skipped["scan_id"] == report["scan_id"] and skipped["source_keys"] == report["source_keys"]
    assert [skipped["timing"][k] for k in ("abi_download_ms", "glm_download_ms", "render_ms")] == [0, 0, 0]
    assert rewrite.object_gets() == [] and rewrite.listings()
    assert files_under(tmp_path) == before

    # Without the skip: every channel from the cache, the same run folder.
    rewrite.reset()
    again = json.loads(corvane.render_goes_satellite_json(request(tmp_path, products=["geocolor", "band_1", "band_3"])))
    assert all(source["cache_hit"] for source in again["channel_files"].values())
    assert again["report_path"] == report["report_path"]
    assert rewrite.object_gets() == []


def test_overlay_corners_are_the_images_own(rewrite, tmp_path):
    """A fixed-grid image is no latitude/longitude rectangle: its overlay pins each corner of the PNG
    (the black margins of a canvas that is not square included) to where pyproj's geos projection
    places that corner of the scene's scan angles. A map drawn on its bounds keeps their corners."""
    netCDF4 = pytest.importorskip("netCDF4")
    pyproj = pytest.importorskip("pyproj")
    np = pytest.importorskip("numpy")
    report = json.loads(corvane.render_goes_satellite_json(request(tmp_path, products=["geocolor", "band_1"])))
    geocolor, band1 = report["artifacts"]
    assert band1["kind"] == "abi_native_fixed_grid"
    west, east, south, north = geocolor["mapbox_overlay"]["bounds"]
    assert geocolor["mapbox_overlay"]["coordinates"] == [[west, north], [east, north], [east, south], [west, south]]

    with netCDF4.Dataset(GOES / C01) as nc:
        x, y = (np.asarray(nc.variables[name][:], dtype=float) for name in ("x", "y"))
        p = nc.variables["goes_imager_projection"]
        h = float(p.perspective_point_height)
        geos = pyproj.Proj(proj="geos", h=h, a=float(p.semi_major_axis), b=float(p.semi_minor_axis),
                           lon_0=float(p.longitude_of_projection_origin), sweep=str(p.sweep_angle_axis))
    with Image.open(band1["png_path"]) as image:
        width, height = image.size
    side = min(width, height)

    def edges(axis, margin, extent):
        step = (axis[-1] - axis[0]) / (len(axis) - 1)
        per_pixel, start = step * len(axis) / side, axis[0] - step / 2
        return start - margin * per_pixel, start + (extent - margin) * per_pixel

    (left, right), (top, bottom) = edges(x, (width - side) // 2, width), edges(y, (height - side) // 2, height)
    corners = band1["mapbox_overlay"]["coordinates"]
    for got, (cx, cy) in zip(corners, [(left, top), (right, top), (right, bottom), (left, bottom)]):
        want = geos(cx * h, cy * h, inverse=True)
        assert got == pytest.approx(list(want), abs=1e-4)
    # The overlay's corners are not its bounds' corners (the scene is tilted on the map).
    assert corners[0] != [band1["bounds"][0], band1["bounds"][3]]


def test_sequence_of_three_scans_with_gif(rewrite, tmp_path):
    report = json.loads(corvane.render_goes_satellite_json(request(
        tmp_path, products=["band_1", "band_3"], sequence_count=3, sequence_gif=True, width=320, height=240)))
    starts = sorted({a["scan_time_utc"] for a in report["artifacts"]})
    assert len(starts) == 3
    stamp = lambda t: dt.datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%fZ").strftime("%Y%m%dT%H%M%SZ")
    run_dir = tmp_path / "out" / "satellite" / "g16" / "goes_mesoscale_1" / f"sequence_{stamp(starts[-1])}"
    assert report["scan_time_utc"] == starts[-1]
    assert sorted(p.name for p in run_dir.iterdir() if p.is_dir()) == [stamp(s) for s in starts]
    assert [(a["scan_time_utc"], a["product"]) for a in report["artifacts"]] == [
        (s, p) for s in starts for p in ("goes_abi_band_01", "goes_abi_band_03")]
    for artifact in report["artifacts"]:
        assert Path(artifact["png_path"]).parent == run_dir / stamp(artifact["scan_time_utc"])
    assert len(report["source_keys"]) == 6 and list(report["channel_files"]) == ["1", "3"]
    assert report["sequence_gif_path"] == str(run_dir / "goes_satellite_sequence.gif")
    assert list(report)[-3:] == ["sequence_gif_path", "report_path", "timing"]
    with Image.open(report["sequence_gif_path"]) as gif:
        assert (gif.n_frames, gif.info.get("loop"), gif.info.get("duration")) == (3, 0, 180)

    # A count of 0 is one scan: images in the run folder itself, no GIF.
    single = json.loads(corvane.render_goes_satellite_json(request(
        tmp_path / "single", products=["band_1"], sequence_count=0, sequence_gif=True, width=320, height=240)))
    assert "sequence_gif_path" not in single and len(single["artifacts"]) == 1
    assert Path(single["artifacts"][0]["png_path"]).parent == Path(single["report_path"]).parent
    assert Path(single["report_path"]).parent.name == stamp(single["scan_time_utc"])


def test_sequence_reports_the_first_failing_scan_in_order(rewrite, tmp_path):
    # Scans are drawn side by side: with the middle and the newest scan unreadable, the error is the
    # middle one's, as drawing them in turn gives, and no report or GIF is written.
    first = json.loads(corvane.render_goes_satellite_json(request(
        tmp_path / "a", products=["band_1"], sequence_count=3, width=64, height=48)))
    keys = first["source_keys"]
    assert len(keys) == 3
    rewrite.reset()
    rewrite.script({f"/noaa-goes16/{key}": {"steps": [{"status": 200, "body": "not a scan"}]} for key in keys[1:]})
    with pytest.raises(RuntimeError) as error:
        corvane.render_goes_satellite_json(request(tmp_path / "b", products=["band_1"], sequence_count=3,
                                                   sequence_gif=True, width=64, height=48, no_cache=True))
    assert Path(keys[1]).name in str(error.value) and Path(keys[2]).name not in str(error.value)
    assert not list((tmp_path / "b").rglob("corvane_satellite_report.json"))
    assert not list((tmp_path / "b").rglob("*.gif"))


def test_default_products_and_glm(rewrite, tmp_path):
    report = json.loads(corvane.render_goes_satellite_json(request(tmp_path, products=None, width=400, height=300)))
    defaults = ["goes_geocolor", "goes_glm_fed_geocolor", "goes_airmass_rgb", "goes_sandwich_rgb",
                "goes_day_night_cloud_micro_combo_rgb", "goes_fire_temperature_rgb", "goes_dust_rgb",
                *[f"goes_abi_band_{b:02}" for b in range(1, 17)]]
    assert report["products"] == defaults
    assert [a["product"] for a in report["artifacts"]] == defaults
    assert list(report["channel_files"]) == [str(c) for c in range(1, 17)]
    assert report["artifacts"][1]["kind"] == "glm_overlay_rgb"
    assert [k.rsplit("/", 1)[1] for k in report["glm_source_keys"]] == [GLM] * len(report["glm_source_keys"])
    assert 1 <= len(report["glm_source_keys"]) <= 2
    for artifact in report["artifacts"]:
        with Image.open(artifact["png_path"]) as image:
            assert image.size == (400, 300)

    # Automatic bounds off: the whole-circle request box frames the lightning GeoColor, and its flashes
    # are kept (a box from -180 to 180 is the whole circle, not a zero span).
    maps = {}
    for no_glm in (False, True):
        rewrite.reset()
        whole = json.loads(corvane.render_goes_satellite_json(request(
            tmp_path / f"whole{no_glm}", products=["glm_fed_geocolor"], auto_bounds=False, no_glm=no_glm,
            width=800, height=600)))
        assert whole["artifacts"][0]["bounds"] == [-180.0, 180.0, -75.0, 75.0]
        assert bool(whole["glm_source_keys"]) is not no_glm
        if no_glm:  # no GLM request at all
            assert not any("GLM" in p for p in rewrite.listings() + rewrite.object_gets())
        with Image.open(whole["artifacts"][0]["png_path"]) as image:
            maps[no_glm] = image.convert("RGB").crop((0, 80, 800, 600)).tobytes()
    changed = sum(a != b for a, b in zip(maps[False], maps[True]))
    assert changed > 30  # the flash markers below the title band


def test_refusals_and_store_failures(rewrite, tmp_path):
    for members, message in [
        ({"width": 0}, "image size must be at least 1 x 1 and at most 67108864 pixels in all, got 0x1100"),
        ({"width": 100000, "height": 100000},
         "image size must be at least 1 x 1 and at most 67108864 pixels in all, got 100000x100000"),
        ({"bounds": [-100, -90, 30, 40], "sector": "meso_1"},
         "unsupported GOES ABI sector 'meso_1', expected conus, full_disk, meso1, or meso2"),
        ({"products": ["x"]}, "unknown GOES satellite product: x"),
        ({"glm_lookback_hours": 4294967295}, "glm_lookback_hours must be at most 168, got 4294967295"),
    ]:
        with pytest.raises(RuntimeError) as error:
            corvane.render_goes_satellite_json(request(tmp_path, **members))
        assert str(error.value) == message
        assert not (tmp_path / "out").exists() and not (tmp_path / "cache").exists()
    assert rewrite.log() == []
    for members, message in [({"sequence_count": -1}, "invalid value: integer `-1`, expected u64 at line 1 column "),
                             ({"sector": "m1", "abi_sector": "m2"}, "duplicate field `sector` at line 1 column ")]:
        text = json.dumps(members)
        with pytest.raises(ValueError) as error:
            corvane.render_goes_satellite_json(text)
        assert str(error.value).startswith("Invalid render-goes-satellite request: " + message)
    with pytest.raises(ValueError, match=r"^Invalid render-goes-satellite request: trailing characters at line 1 "):
        corvane.render_goes_satellite_json("{} x")
    with pytest.raises(ValueError, match=r"^Invalid render-goes-satellite request: .* at line 1 column \d+$"):
        corvane.render_goes_satellite_json(json.dumps([None] * 30))

    # Store faults reach the caller with the client's text; no report is written.
    first = json.loads(corvane.render_goes_satellite_json(request(tmp_path / "a", products=["band_1"], width=64,
                                                                  height=48)))
    key = first["channel_files"]["1"]["key"]
    for behaviour, text in (({"statuses": [500]}, "http status: 500"), ({"short_body": 1000}, "1000 bytes")):
        rewrite.reset()
        rewrite.script({f"/noaa-goes16/{key}": behaviour})
        with pytest.raises(RuntimeError) as error:
            corvane.render_goes_satellite_json(request(tmp_path / "b", products=["band_1"], no_cache=True))
        assert text in str(error.value)
        assert not list((tmp_path / "b").rglob("corvane_satellite_report.json"))
        # Nothing half-written is left where the cache keeps the object.
        assert not (tmp_path / "b" / "cache" / "satellite" / "noaa-goes16" / key).exists()
    rewrite.reset()
    broken = {"status": 200, "body": "<ListBucketResult><Contents><Key>"}
    rewrite.script({"/noaa-goes16/": {"steps": [broken, broken]}})
    with pytest.raises(RuntimeError) as error:
        corvane.render_goes_satellite_json(request(tmp_path / "c", products=["band_1"]))
    assert str(error.value) == ("no complete GOES ABI scan found for ABI-L2-CMIPM1 channels [1]: listed recent ABI "
                                "hours but did not find a complete channel set")


def cli_args(tmp_path, *extra):
    return ["render-satellite", "--satellite", "goes16", "--sector", "meso1", "--auto-bounds", "--cache-dir",
            str(tmp_path / "cache"), "--out-dir", str(tmp_path / "out"), "--retry-sleep-ms", "0",
            "--discovery-retries", "0", "--scan-lookback-hours", "2", *extra]


def test_command_prints_the_report_and_survives_a_kill(rewrite, tmp_path, monkeypatch, capfd):
    monkeypatch.setattr(sys, "argv", ["corvane", *cli_args(tmp_path, "--product", "goes_abi_band_01")])
    assert corvane.cli_main() == 0
    out, err = capfd.readouterr()
    report = json.loads(out)
    assert err == "" and out.rstrip("\n") == Path(report["report_path"]).read_text()
    # A --request file in the array form, values in the documented key order, reads the same.
    document = tmp_path / "request.json"
    document.write_text(json.dumps(["goes16", None, "m1", None, None, None, str(tmp_path / "out"),
                                    str(tmp_path / "cache"), ["c01"], None, None, 2, 0, 0, None, None, None, None,
                                    None, None, None, None, None, None, True]))
    monkeypatch.setattr(sys, "argv", ["corvane", "render-satellite", "--request", str(document)])
    assert corvane.cli_main() == 0
    out, err = capfd.readouterr()
    again = json.loads(out)
    assert err == "" and again["report_path"] == report["report_path"]
    assert [a["product"] for a in again["artifacts"]] == ["goes_abi_band_01"]
    assert all(source["cache_hit"] for source in again["channel_files"].values())
    monkeypatch.setattr(sys, "argv", ["corvane", *cli_args(tmp_path, "--product", "nope")])
    assert corvane.cli_main() == 2
    assert capfd.readouterr() == ("", "corvane: RuntimeError: unknown GOES satellite product: nope\n")

    # Killed while rendering the default list: the report is absent or whole, and a rerun completes.
    killed = tmp_path / "killed"
    code = "import sys, corvane; sys.argv = ['corvane'] + sys.argv[1:]; sys.exit(corvane.cli_main())"
    proc = subprocess.Popen([sys.executable, "-c", code, *cli_args(killed, "--width", "700", "--height", "550")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 300
        while not list((killed / "out").rglob("*.png")) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        proc.kill()
    finally:
        proc.wait(timeout=30)
    for path in (killed / "out").rglob("corvane_satellite_report.json"):
        assert json.loads(path.read_text())["ok"] is True
    rerun = subprocess.run([sys.executable, "-c", code, *cli_args(killed, "--width", "700", "--height", "550")],
                           capture_output=True, text=True, timeout=600)
    assert rerun.returncode == 0, rerun.stderr
    final = json.loads(rerun.stdout)
    assert len(final["artifacts"]) == 23
    assert json.loads(Path(final["report_path"]).read_text()) == final


def images_below(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in Path(folder).rglob("*") if p.is_file()}


def test_ctrl_c_ends_a_sequence_and_leaves_only_whole_images(rewrite, tmp_path):
    # Three scans of eight bands and their GIF. Interrupted once its first image is written, the call
    # ends with KeyboardInterrupt: no report and no GIF, every image it wrote the same as an
    # uninterrupted run's, no temporary in the output or the cache; the same call again completes with
    # the same images and GIF.
    members = dict(products=[f"band_{b}" for b in range(1, 9)], sequence_count=3, sequence_gif=True, width=700,
                   height=550)
    whole = tmp_path / "whole"
    json.loads(corvane.render_goes_satellite_json(request(whole, **members)))
    expected = images_below(whole / "out")
    assert sum(name.endswith(".png") for name in expected) == 24

    stopped = tmp_path / "stopped"
    script = "\n".join([CTRL_C_AS_AT_A_TERMINAL, "import corvane, sys", "try:",
                        "    corvane.render_goes_satellite_json(sys.argv[1])", "except KeyboardInterrupt:",
                        "    print('KeyboardInterrupt')"])
    child = subprocess.Popen([sys.executable, "-c", script, request(stopped, **members)], stdout=subprocess.PIPE,
                             text=True)
    try:
        give_up = time.monotonic() + 300
        while (not list((stopped / "out").rglob("*.png")) and child.poll() is None
               and time.monotonic() < give_up):
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        assert child.communicate(timeout=120)[0].strip() == "KeyboardInterrupt"
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    left = images_below(stopped / "out")
    assert left and all(name.endswith(".png") and not Path(name).name.startswith(".") for name in left)
    assert len(left) < len(expected)
    assert all(left[name] == expected[name] for name in left)
    assert not [p for p in (stopped / "cache").rglob("*") if p.name.startswith(".")]

    json.loads(corvane.render_goes_satellite_json(request(stopped, **members)))
    again = images_below(stopped / "out")
    assert {name: again[name] for name in expected if not name.endswith(".json")} == \
           {name: data for name, data in expected.items() if not name.endswith(".json")}


def test_a_store_that_cannot_be_reached_says_why_it_waits(tmp_path):
    # A port nothing listens on: every listing fails at once, and the run waits 20 s before each of its
    # two further attempts. The first wait says so, once; Ctrl-C ends it.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    env = dict(os.environ, CORVANE_URL_REWRITE=f"{BUCKET_URL}=http://127.0.0.1:{port}/noaa-goes16/")
    script = "\n".join([CTRL_C_AS_AT_A_TERMINAL, "import corvane, sys", "try:",
                        "    corvane.render_goes_satellite_json(sys.argv[1])", "except KeyboardInterrupt:",
                        "    print('KeyboardInterrupt')"])
    document = json.dumps({"satellite": "goes16", "sector": "meso1", "out_dir": str(tmp_path / "out"),
                           "cache_dir": str(tmp_path / "cache")})
    proc, line, out, err = interrupt_once_said([sys.executable, "-c", script, document], "GOES scan discovery", env)
    assert line is not None and re.fullmatch(
        r"  GOES scan discovery: no complete scan yet \(.+\); waiting until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC "
        r"to look again, attempt 2 of 3 \(retry_sleep_ms is 20000 ms\)", line), err
    assert err.count("GOES scan discovery") == 1, err
    assert out == "KeyboardInterrupt\n", err
    assert proc.returncode == 0
