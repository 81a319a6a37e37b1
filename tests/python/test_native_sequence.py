"""render_goes_native_sequence_json end to end against the loopback object store: the real mesoscale scan
of 2017-07-12 18:11Z (and its derived 0.5 km channel-2 stand-in), checked against pyproj's fixed-grid
projection and numpy samples of netCDF4's values; then the request document's rules."""

import json
import os
import shutil
import subprocess
import sys
import urllib.request
from pathlib import Path

import numpy as np
import pytest

import corvane
from loopback_server import serving

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "support" / "goes_fixtures"
sys.path.insert(0, str(FIXTURES))


GOES = ROOT / "tests" / "data" / "satellite" / "abi"
STAMP = "s20171931811268_e20171931811326_c20171931811382"
C01 = f"OR_ABI-L2-CMIPM1-M3C01_G16_{STAMP}.nc"
C03 = "OR_ABI-L2-CMIPM1-M3C03_G16_s20171931811268_e20171931811326_c20171931811389.nc"
HOUR = "noaa-goes16/ABI-L2-CMIPM/2017/193/18"
WINDOW = {"start_time_utc": "2017-07-12T18:00:00Z", "end_time_utc": "2017-07-12T18:59:59Z"}
BOX = [-104.0, -98.0, 38.0, 42.0]
REFERENCE = ROOT / "tests" / "data" / "satellite" / "abi" / "ref_native_geocolor_rockies.png"

def log(base):
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(base + "/__log", timeout=20) as r:
        return [json.loads(line) for line in r.read().decode().splitlines() if line.strip()]


def reset(base):
    req = urllib.request.Request(base + "/__reset", data=b"{}", method="POST")
    urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=20).read()


def rgba(path):
    from PIL import Image
    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA"))


@pytest.fixture(scope="module")
def scan_files(tmp_path_factory):
    """C01 and C03 of the real scan and the channel-2 stand-in written from C01."""
    folder = tmp_path_factory.mktemp("scan")
    out = subprocess.run([sys.executable, str(FIXTURES / "make_goes_c02_standin.py"), str(GOES / C01), str(folder)],
                         check=True, capture_output=True, text=True).stdout.strip()
    return {1: GOES / C01, 2: Path(out), 3: GOES / C03}


def lay_out(root, files, starts=("1811268",)):
    """The files of each start under their hour folder, names rewritten to the start (same bytes)."""
    hour = root / HOUR
    hour.mkdir(parents=True, exist_ok=True)
    for start in starts:
        for path in files:
            name = path.name.replace("s2017193" + "1811268", "s2017193" + start)
            shutil.copyfile(path, hour / name)
    return root


@pytest.fixture
def store(tmp_path, monkeypatch):
    def start(root, bucket="noaa-goes16"):
        ctx = serving(root)
        base = ctx.__enter__()
        started.append(ctx)
        monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://{bucket}.s3.amazonaws.com/={base}/{bucket}/")
        return base
    started = []
    yield start
    for ctx in started:
        ctx.__exit__(None, None, None)


def run(tmp_path, **request):
    document = {"satellite": "goes16", "abi_product": "ABI-L2-CMIPM1", "bounds": BOX, **WINDOW,
                "out_dir": str(tmp_path / "out"), "cache_dir": str(tmp_path / "cache"), "retry_sleep_ms": 0,
                **request}
    return json.loads(corvane.render_goes_native_sequence_json(json.dumps(document)))


# ---- numpy oracle of a single-band frame (grey of bilinear samples on the output axes) ----

def wrap(lon):
    v = np.fmod(lon + 180.0, 360.0)
    v = (v + 360.0 if v < 0 else v) - 180.0
    return 180.0 if v == -180.0 else v


def outline(west, east, south, north):
    span = east + 360.0 - west if east < west else east - west
    pts = []
    for lat in (south, north):
        pts += [(lat, wrap(west + span * k / 48)) for k in range(49)]
    for lon in (west, east):
        pts += [(south + (north - south) * k / 48, lon) for k in range(49)]
    return pts


def padded(axis, lo, hi):
    idx = np.nonzero((axis >= lo) & (axis <= hi))[0]
    return max(int(idx[0]) - 2, 0), min(int(idx[-1]) + 2, len(axis) - 1)


def out_axis(axis, start, end, count):
    span = end - start
    f = np.clip((np.arange(count) + 0.5) * (span + 1) / count - 0.5, 0, span) + start
    lo = np.minimum(np.floor(f).astype(int), len(axis) - 1)
    hi = np.minimum(np.ceil(f).astype(int), len(axis) - 1)
    t = f - np.floor(f)
    return t * axis[hi] + (1 - t) * axis[lo]


def brackets(axis, values):
    out = []
    asc = axis[-1] >= axis[0]
    a = axis if asc else axis[::-1]
    for v in values:
        if not (a[0] <= v <= a[-1]):
            out.append(None)
            continue
        # Ascending: axis[lo] <= v < axis[hi]; descending: axis[lo] >= v > axis[hi]; the end in the last pair.
        if asc:
            lo = min(max(int(np.searchsorted(a, v, side="right")) - 1, 0), len(a) - 2)
        else:
            lo = min(max(len(a) - 1 - int(np.searchsorted(a, v, side="left")), 0), len(a) - 2)
        hi = lo + 1
        step = axis[hi] - axis[lo]
        w = 0.0 if abs(step) <= 1e-15 else min(max((v - axis[lo]) / step, 0.0), 1.0)
        out.append((lo, hi, np.float32(w)))
    return out


def band_oracle(path, bounds, downsample=1.0, max_width=None):
    import netCDF4
    pyproj = pytest.importorskip("pyproj")
    from geocolor_reference import axis, scaled
    with netCDF4.Dataset(path) as ds:
        x, y, cmi = axis(ds, "x"), axis(ds, "y"), scaled(ds, "CMI")
        p = ds["goes_imager_projection"]
        h = float(p.perspective_point_height)
        proj = pyproj.Proj(f"+proj=geos +h={h:.0f} +a={p.semi_major_axis} +b={p.semi_minor_axis} "
                           f"+lon_0={p.longitude_of_projection_origin} +sweep={p.sweep_angle_axis}")
    lats, lons = zip(*outline(*bounds))
    px, py = proj(np.array(lons), np.array(lats))
    ax, ay = np.asarray(px) / h, np.asarray(py) / h
    ok = np.isfinite(ax) & np.isfinite(ay) & (np.abs(ax) < 1e29)
    x0, x1 = padded(x, ax[ok].min(), ax[ok].max())
    y0, y1 = padded(y, ay[ok].min(), ay[ok].max())
    cw, ch = x1 - x0 + 1, y1 - y0 + 1
    w0, h0 = max(int(np.ceil(cw / downsample)), 1), max(int(np.ceil(ch / downsample)), 1)
    f = max(w0 / max_width if max_width else 1.0, 1.0)
    width, height = max(int(np.floor(w0 / f + 0.5)), 1), max(int(np.floor(h0 / f + 0.5)), 1)
    # The whole-grid window is enough here: the frame's brackets land on the same cells.
    bx = brackets(x, out_axis(x, x0, x1, width))
    by = brackets(y, out_axis(y, y0, y1, height))
    grey = np.zeros((height, width, 4), np.uint8)
    for j, b in enumerate(by):
        for i, a in enumerate(bx):
            if a is None or b is None:
                continue
            c = [cmi[b[0], a[0]], cmi[b[0], a[1]], cmi[b[1], a[0]], cmi[b[1], a[1]]]
            if all(np.isfinite(c)):
                one = np.float32(1)
                v = (one - b[2]) * ((one - a[2]) * c[0] + a[2] * c[1]) + b[2] * ((one - a[2]) * c[2] + a[2] * c[3])
            else:
                finite = [q for q in c if np.isfinite(q)]
                if not finite:
                    continue
                v = finite[0]
            g = np.floor(min(max(float(v), 0.0), 1.0) * 255 + 0.5)
            grey[j, i] = (g, g, g, 255)
    return (cw, ch), grey


def test_band_frame_matches_pyproj_and_numpy(tmp_path, store, scan_files):
    store(lay_out(tmp_path / "store", [scan_files[1]]))
    report = run(tmp_path, product="band_1")
    run_folder = tmp_path / "out/satellite/g16/native_sequence/native_crop/20170712T181126Z"
    png = run_folder / "goes_abi_band_01_20170712T181126Z.png"
    assert report["scan_count"] == 1 and len(report["frames"]) == 1
    frame = report["frames"][0]
    assert (frame["kind"], frame["band"], frame["product"]) == ("abi_native_fixed_grid_band_crop", 1,
                                                                "goes_abi_band_01")
    assert frame["png_path"] == str(png)
    assert frame["scan_id"] == "G16_ABI-L2-CMIPM1_20170712T181126Z"
    assert frame["scan_time_utc"] == "2017-07-12T18:11:26.800Z"
    assert report["report_path"] == str(run_folder / "corvane_goes_native_sequence_report.json")
    assert json.loads((run_folder / "corvane_goes_native_sequence_report.json").read_text()) == report
    t = report["timing"]
    assert list(t) == ["discovery_ms", "download_ms", "render_ms", "total_ms"]
    assert t["total_ms"] >= t["discovery_ms"] + t["download_ms"] + t["render_ms"]
    assert (report["satellite"], report["source_bucket"], report["domain_label"]) == ("G16", "noaa-goes16", "Native Crop")
    assert (report["downsample"], report["max_width"], report["max_height"]) == (1.0, None, None)
    (cw, ch), want = band_oracle(scan_files[1], BOX)
    assert (frame["source_crop_width_px"], frame["source_crop_height_px"]) == (cw, ch)
    got = rgba(png)
    assert got.shape == want.shape == (frame["height"], frame["width"], 4)
    assert np.abs(got.astype(int) - want.astype(int)).max() <= 1
    assert got[..., 3].min() == 255

    # A reduced frame samples between source cells; the limits keep the aspect ratio.
    reduced = run(tmp_path / "reduced", product="band_1", downsample=2.5, max_width=90)["frames"][0]
    _, want = band_oracle(scan_files[1], BOX, 2.5, 90)
    got = rgba(reduced["png_path"])
    assert reduced["width"] == 90 and got.shape == want.shape
    assert np.abs(got.astype(int) - want.astype(int)).max() <= 1

    # The PNG speed switch: high_speed_png wins over "fastest" and writes what "fast" writes.
    forced = run(tmp_path / "forced", product="band_1", high_speed_png=True, png_compression="fastest")
    fast = run(tmp_path / "fast", product="band_1", png_compression="fast")
    fastest = run(tmp_path / "fastest", product="band_1", png_compression="fastest")
    forced_bytes = Path(forced["frames"][0]["png_path"]).read_bytes()
    assert forced_bytes == Path(fast["frames"][0]["png_path"]).read_bytes()
    assert forced_bytes != Path(fastest["frames"][0]["png_path"]).read_bytes()


def test_two_scans_and_a_cached_rerun(tmp_path, store, scan_files):
    base = store(lay_out(tmp_path / "store", [scan_files[1]], starts=("1811268", "1816268")))
    report = run(tmp_path, product="band_1", domain="Pacific SW / Coast")
    slug = "20170712T181126Z_to_20170712T181626Z"
    run_folder = tmp_path / "out/satellite/g16/native_sequence/Pacific_SW___Coast" / slug
    assert report["domain"] == "Pacific SW / Coast"
    assert [f["scan_time_utc"] for f in report["frames"]] == ["2017-07-12T18:11:26.800Z", "2017-07-12T18:16:26.800Z"]
    for frame, t in zip(report["frames"], ("20170712T181126Z", "20170712T181626Z")):
        assert Path(frame["png_path"]) == run_folder / t / f"goes_abi_band_01_{t}.png"
        assert frame["channel_files"]["1"]["cache_hit"] is False
    assert (run_folder / "corvane_goes_native_sequence_report.json").exists()
    files = report["frames"][1]["channel_files"]
    assert list(files) == ["1"]
    assert files["1"]["url"].startswith("https://noaa-goes16.s3.amazonaws.com/ABI-L2-CMIPM/2017/193/18/")
    assert files["1"]["size_bytes"] == (GOES / C01).stat().st_size

    reset(base)
    again = run(tmp_path, product="band_1", domain="Pacific SW / Coast")
    assert all(f["channel_files"]["1"]["cache_hit"] for f in again["frames"])
    assert [e["path"] for e in log(base) if "list-type=2" not in e["path"]] == []
    assert [Path(f["png_path"]).read_bytes() for f in again["frames"]] == \
           [Path(f["png_path"]).read_bytes() for f in report["frames"]]


def test_geocolor_frame_on_the_half_kilometre_grid(tmp_path, store, scan_files):
    store(lay_out(tmp_path / "store", [scan_files[1], scan_files[2], scan_files[3]]))
    pooled = run(tmp_path / "a", product="geocolor", downsample=2, render_workers=3)
    shared = run(tmp_path / "b", product="geocolor", downsample=2, render_workers=0)
    a, b = pooled["frames"][0], shared["frames"][0]
    assert Path(a["png_path"]).read_bytes() == Path(b["png_path"]).read_bytes()
    assert a["kind"] == "abi_native_fixed_grid_rgb_crop" and a["band"] is None
    assert a["source_keys"] == [f"ABI-L2-CMIPM/2017/193/18/{scan_files[c].name}" for c in (1, 2, 3)]
    assert list(a["channel_files"]) == ["1", "2", "3"]
    # Channel 2 sets the spacing: twice the 1 km crop (give or take the padding), halved by downsample 2.
    (cw1, _), _ = band_oracle(scan_files[1], BOX)
    assert abs(a["source_crop_width_px"] - 2 * cw1) <= 4
    assert a["width"] == -(-a["source_crop_width_px"] // 2)
    assert pooled["downsample"] == 2.0 and pooled["max_width"] is None and pooled["max_height"] is None

    bounded = run(tmp_path / "c", product="geocolor", downsample=2, max_width=400)["frames"][0]
    h0 = -(-a["source_crop_height_px"] // 2)
    assert (bounded["width"], bounded["height"]) == (400, int(h0 * 400 / a["width"] + 0.5))

    # The reviewed picture (a GLM FED GeoColor frame is the GeoColor frame: no lightning is drawn).
    frame = run(tmp_path / "d", product="goes_glm_fed_geocolor", max_width=240)["frames"][0]
    assert frame["product"] == "goes_glm_fed_geocolor" and frame["width"] == 240
    got = rgba(frame["png_path"])
    assert got.shape == (frame["height"], 240, 4)
    if os.environ.get("CORVANE_UPDATE_REFERENCES"):
        shutil.copyfile(frame["png_path"], REFERENCE)
    want = rgba(REFERENCE)
    assert got.shape == want.shape
    diff = np.abs(got.astype(int) - want.astype(int))
    assert diff.mean() < 0.5 and (diff > 8).mean() < 0.001


def test_bad_channel_files_fail_without_a_report(tmp_path, store, scan_files):
    hour = tmp_path / "store" / HOUR
    hour.mkdir(parents=True)
    (hour / C01).write_bytes((GOES / C01).read_bytes()[:4000])
    store(tmp_path / "store")
    with pytest.raises(RuntimeError) as failure:
        run(tmp_path, product="band_1")
    assert str(failure.value)
    assert not list((tmp_path / "out").rglob("*.json"))
    assert not list((tmp_path / "out").rglob("*.png"))


def misshaped_scan(folder):
    """A small band-13 file whose CMI holds one column fewer than its x axis."""
    import netCDF4
    name = "OR_ABI-L2-CMIPC-M6C13_G18_s20230010001000_e20230010003000_c20230010003050.nc"
    with netCDF4.Dataset(folder / name, "w", format="NETCDF4") as ds:
        ds.createDimension("y", 6)
        ds.createDimension("x", 5)
        ds.createDimension("x_cmi", 4)
        cmi = ds.createVariable("CMI", "i2", ("y", "x_cmi"), fill_value=np.int16(-1))
        cmi.set_auto_maskandscale(False)
        cmi.scale_factor, cmi.add_offset = np.float32(0.04), np.float32(197.31)
        cmi[:] = np.full((6, 4), 2000, dtype="i2")
        for axis_name, n, first in (("x", 5, -0.024052), ("y", 6, 0.095340)):
            v = ds.createVariable(axis_name, "i2", (axis_name,))
            v.set_auto_maskandscale(False)
            v.scale_factor = np.float32(56e-6 if axis_name == "x" else -56e-6)
            v.add_offset = np.float32(first)
            v[:] = np.arange(n, dtype="i2")
        proj = ds.createVariable("goes_imager_projection", "i4")
        proj.perspective_point_height, proj.semi_major_axis = 35786023.0, 6378137.0
        proj.semi_minor_axis, proj.longitude_of_projection_origin = 6356752.31414, -75.0
        proj.sweep_angle_axis = "x"


def test_a_misshaped_channel_fails_with_the_readers_error(tmp_path, store):
    hour = tmp_path / "store" / "noaa-goes18" / "ABI-L2-CMIPC" / "2023" / "001" / "00"
    hour.mkdir(parents=True)
    misshaped_scan(hour)
    store(tmp_path / "store", "noaa-goes18")
    with pytest.raises(RuntimeError) as failure:
        run(tmp_path, satellite="goes18", abi_product="ABI-L2-CMIPC", product="band_13",
            bounds=[-85.0, -84.4, 33.6, 34.1], start_time_utc="2023-01-01T00:00:00Z",
            end_time_utc="2023-01-01T00:59:59Z")
    assert str(failure.value) == "GOES ABI variable CMI window length 24 does not match grid 5x6"
    assert not list((tmp_path / "out").rglob("*.json"))
    assert not list((tmp_path / "out").rglob("*.png"))


def test_request_rules(tmp_path, store):
    def call(document):
        return corvane.render_goes_native_sequence_json(json.dumps(document))

    folders = {"out_dir": str(tmp_path / "out"), "cache_dir": str(tmp_path / "cache")}
    value_errors = [
        ({}, "west is required when bounds is omitted"),
        ({"west": 1, "east": 2}, "south is required when bounds is omitted"),
        ({"bounds": [1, 2, 3], "west": 1, "east": 2, "south": 3, "north": 4}, "bounds must be [west, east, south, north]"),
        ([None] * 6 + [[1, 2, 3]], "bounds must be [west, east, south, north]"),
        ([None] * 7 + [1, 2, None, 4], "south is required when bounds is omitted"),
    ]
    for document, text in value_errors:
        with pytest.raises(ValueError) as failure:
            call(document)
        assert str(failure.value) == text, document

    prefix = "Invalid render-goes-native-sequence request: "
    invalid = [
        ('{"sector": "conus", "abi_sector": "meso"}', "duplicate field `abi_sector` at line 1 column "),
        ('{"abi_sector": null, "sector": "meso"}', "duplicate field `abi_sector` at line 1 column "),
        ('{"latest_count": -1}', ""), ('{"latest_count": 1.5}', ""), ('{"bounds": [1,2,3,4]} x', ""),
        ('{"start_time_utc": "2017-07-12 garbled"}', ""), ('{"png_compression": "best"}', ""),
        ('{"west": "1"}', ""), (json.dumps([None] * 30), ""),
    ]
    for text, part in invalid:
        with pytest.raises(ValueError) as failure:
            corvane.render_goes_native_sequence_json(text)
        assert str(failure.value).startswith(prefix + part), text

    # The engine's own refusals come back as RuntimeError with their text unchanged; the unknown key and
    # the edge keys beside a valid bounds array are skipped.
    runtime = [
        ({"bounds": [0, 1, 40, 30], "west": None, "colour": {"any": 1}}, "GOES native sequence latitude bounds are invalid"),
        ({"bounds": [0, 1, 30, 40], "downsample": 0.5}, "--downsample must be finite and >= 1"),
        ({"bounds": [0, 1, 30, 40], "scan_lookback_hours": 4294967295},
         "scan_lookback_hours must be at most 168, got 4294967295"),
        ({"bounds": [0, 1, 30, 40], "sector": "west"},
         "unsupported GOES ABI sector 'west', expected conus, full_disk, meso1, or meso2"),
        ({"bounds": [0, 1, 30, 40], "satellite": "G20"}, "unsupported GOES satellite: G20"),
    ]
    for document, text in runtime:
        with pytest.raises(RuntimeError) as failure:
            call({**document, **folders})
        assert str(failure.value) == text
        assert not (tmp_path / "out").exists()
    with pytest.raises(RuntimeError) as failure:
        call({"bounds": [0, 1, 30, 40], "start_time_utc": "2017-07-12T18:00:00Z", **folders})
    assert str(failure.value).endswith("provide both start_time_utc and end_time_utc, or neither")

    # Defaults: goes18's bucket, ABI-L2-CMIPC, GeoColor's channels and one retry (two listings).
    (tmp_path / "store").mkdir()
    base = store(tmp_path / "store", "noaa-goes18")
    with pytest.raises(RuntimeError) as failure:
        call({"bounds": [0, 1, 30, 40], "retry_sleep_ms": 0, "start": "2017-07-12T18:05:00+00:00",
              "end": "2017-07-12T18:10:00Z", **folders})
    assert str(failure.value) == ("no complete GOES ABI scans found for ABI-L2-CMIPC channels [1, 2, 3]: "
                                  "listed ABI hours but found no complete scan/channel groups")
    paths = [e["path"] for e in log(base)]
    assert len(paths) == 2 and all(p.startswith("/noaa-goes18/?list-type=2&prefix=ABI-L2-CMIPC%2F2017%2F193%2F18%2F")
                                   for p in paths)


# The processors the process may run on, as a `taskset` or a container's CPU set leaves them.
AFFINITY = {"one processor": 1, "two processors": 2}


@pytest.mark.parametrize("case", AFFINITY)
def test_a_process_on_few_processors_works_without_a_pool_warning(tmp_path, store, scan_files, case):
    """The channel downloads (eight threads by default) and the frame drawing (the threads asked for)
    asked the thread pool for their threads whatever the process could run on: under one or two
    processors oneTBB wrote "TBB Warning: The number of workers is currently limited to ..." on
    standard error, a line no successful call writes."""
    cpus = sorted(os.sched_getaffinity(0))[:AFFINITY[case]]
    if len(cpus) < AFFINITY[case]:
        pytest.skip("fewer processors than the case needs")
    store(lay_out(tmp_path / "store", [scan_files[1], scan_files[2], scan_files[3]]))
    document = {"satellite": "goes16", "abi_product": "ABI-L2-CMIPM1", "bounds": BOX, **WINDOW,
                "out_dir": str(tmp_path / "out"), "cache_dir": str(tmp_path / "cache"), "retry_sleep_ms": 0,
                "product": "geocolor", "downsample": 2, "render_workers": 6}
    code = "import sys, corvane; print(corvane.render_goes_native_sequence_json(sys.argv[1]))"
    done = subprocess.run([sys.executable, "-c", code, json.dumps(document)], capture_output=True, text=True,
                          timeout=600, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    assert done.returncode == 0, done.stderr
    (frame,) = json.loads(done.stdout)["frames"]
    assert sorted(frame["channel_files"]) == ["1", "2", "3"]
    assert "TBB" not in done.stderr, done.stderr
