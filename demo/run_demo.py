"""Every lane of corvane, offline, on files carried in the repository; writes OUT/index.html.

Usage: run_demo.py [OUT]   (default demo_output)

The files are real but for two, each labelled on the page: the windowed test's hourly files (synthetic
weather on a real grid) and a channel-2 stand-in resampled from the real ABI band 1.

The model files are laid out under the download URLs of their runs and the GOES files under their
object-store keys, all served by the loopback test server (tests/support/http_server.py) and reached
through CORVANE_URL_REWRITE: download, decoding, computing and drawing run as they would against the
real hosts; only the host is local. OUT belongs to the demo (it writes a marker file there): a folder
the demo did not make is refused. A lane that fails prints why and the others still run; the exit
code is 1 when a lane failed, 2 when OUT was refused.
"""

import datetime as dt
import glob
import hashlib
import html
import json
import os
import shlex
import shutil
import subprocess
import sys
import time
import traceback
import urllib.request
from pathlib import Path
from urllib.parse import urlsplit

REPO = Path(__file__).resolve().parents[1]
SERVER = REPO / "tests" / "support" / "http_server.py"
GRIBCOLUMN = REPO / "build" / "release" / "tools" / "gribcolumn" / "gribcolumn"
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
HRRR = REPO / "demo" / "data" / "hrrr.t11z.wrfsfcf12.refc-retop-vil.grib2"
ABI = REPO / "tests" / "data" / "satellite" / "abi"
C01 = ABI / "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc"
C03 = ABI / "OR_ABI-L2-CMIPM1-M3C03_G16_s20171931811268_e20171931811326_c20171931811389.nc"
C02_STANDIN = REPO / "tests" / "support" / "goes_fixtures" / "make_goes_c02_standin.py"
GLM = REPO / "tests" / "data" / "satellite" / "glm" / \
    "OR_GLM-L2-LCFA_G16_s20203662359400_e20210010000004_c20210010000030.nc"
WRF = REPO / "tests" / "data" / "wrf_render" / "wrf_tip_d1_t2.nc"
BUCKET = "noaa-goes16.s3.amazonaws.com"

MARKER = ".corvane-demo"
# What a run keeps for the next one: the fetch caches and the prepared inputs (so a second run
# downloads nothing); everything else in OUT is the previous run's pictures and is replaced.
KEPT = {MARKER, "cache", "work"}
# The files the demo wrote before it marked its folder: such a folder is the demo's own too.
EARLIER_DEMO = {"maps", "cache", "www", "report.json", "report_hrrr.json", "nomads.state",
                "gfs_32.5N_97.5W_sounding.json", "hrrr_surface_temperature.png"}

SIZE = {"width": 1000, "height": 750}


class LaneFailed(Exception):
    """A lane could not make what it should: the message is its blocker."""


def claim(out):
    """Makes OUT the demo's folder, or returns why it cannot be."""
    if out.exists() and not out.is_dir():
        return f"{out} exists and is not a folder"
    if out.is_dir():
        names = {p.name for p in out.iterdir()}
        if names and MARKER not in names and not names <= EARLIER_DEMO:
            return (f"{out} holds files the demo did not write (no {MARKER} marker); "
                    "move it away or give the demo another output folder")
        for entry in out.iterdir():
            if entry.name in KEPT:
                continue
            shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
    out.mkdir(parents=True, exist_ok=True)
    (out / MARKER).write_text("written by demo/run_demo.py: this folder is the demo's output\n")
    return None


class Demo:
    def __init__(self, out):
        self.out = out
        self.pictures = []  # dicts: title, lane, request, seconds, path
        self.notes = []     # dicts: lane, text, failed
        self.failed = []

    def picture(self, lane, title, request, seconds, path):
        path = Path(path)
        self.pictures.append(dict(lane=lane, title=title, request=request, seconds=seconds, path=path))
        print(f"  {seconds:6.2f} s  {self.rel(path)}  {title}", flush=True)

    def note(self, lane, text, failed=False):
        self.notes.append(dict(lane=lane, text=text, failed=failed))
        print(f"  {'FAILED' if failed else 'blocker'}: {text}", flush=True)

    def rel(self, path):
        return os.path.relpath(Path(path).resolve(), self.out)


# ---- the prepared inputs ------------------------------------------------------------------------


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def remove(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        path.unlink(missing_ok=True)


def remove_temporaries(target):
    """What a run stopped while writing `target` left of its temporaries."""
    for left in target.parent.glob(f".{glob.escape(target.name)}.tmp-*"):
        remove(left)


class Prepared:
    """The inputs the demo prepares in OUT/work and keeps for the next run: the files it serves, the
    channel-2 stand-in, the GLM folder. Each is written whole, as the system's caches write theirs:
    under a hidden temporary name in its own folder, renamed once complete, then recorded in
    work/prepared.json with its size, its SHA-256 and what it was made from. A later run reuses a file
    only when it still matches its record; anything else (a file cut short by a stop, one an older demo
    wrote in place, one made from other inputs) is made again."""

    def __init__(self, work):
        self.work = work
        self.path = work / "prepared.json"
        try:
            records = json.loads(self.path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            records = {}
        self.records = records if isinstance(records, dict) else {}

    def key(self, target):
        return target.relative_to(self.work).as_posix()

    def whole(self, target, made_from):
        record = self.records.get(self.key(target))
        if not isinstance(record, dict) or record.get("made_from") != made_from:
            return False
        try:
            if target.is_symlink() or not target.is_file() or target.stat().st_size != record.get("size"):
                return False
            return sha256_of(target) == record.get("sha256")
        except OSError:
            return False

    def make(self, target, made_from, write):
        """`target` as `write(temporary)` makes it, unless the file there is whole."""
        remove_temporaries(target)
        if self.whole(target, made_from):
            return
        target.parent.mkdir(parents=True, exist_ok=True)
        temporary = target.parent / f".{target.name}.tmp-{os.getpid()}"
        try:
            write(temporary)
            record = {"made_from": made_from, "size": temporary.stat().st_size, "sha256": sha256_of(temporary)}
            os.replace(temporary, target)
        finally:
            remove(temporary)
        self.records[self.key(target)] = record
        self.save()

    def copy(self, source, target):
        self.make(target, f"copy of {source.name}, sha256 {sha256_of(source)}",
                  lambda temporary: shutil.copyfile(source, temporary))

    def write_bytes(self, target, data, what):
        self.make(target, f"{what}, sha256 {hashlib.sha256(data).hexdigest()}",
                  lambda temporary: temporary.write_bytes(data))

    def save(self):
        # Records of files since removed (the scans served under an earlier day's keys) are dropped.
        kept = {key: record for key, record in self.records.items() if (self.work / key).is_file()}
        temporary = self.path.with_name(f".{self.path.name}.tmp-{os.getpid()}")
        try:
            temporary.write_text(json.dumps(kept, indent=1, sort_keys=True) + "\n", encoding="utf-8")
            os.replace(temporary, self.path)
        finally:
            remove(temporary)


# ---- the served files --------------------------------------------------------------------------


def nomads_path(corvane, model, date, cycle, hour, product):
    url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json(model, date, cycle, hour, product))
               if u["source"] == "Nomads")
    return url, Path(urlsplit(url).netloc) / urlsplit(url).path.lstrip("/")


def goes_scan_day():
    """The satellite batch takes the newest scan it lists by the clock, so the real 2017-07-12 18:11Z
    mesoscale scan is served under today's 00Z hour: the same keys all day, so the cache serves a
    second run of the day."""
    now = dt.datetime.now(dt.timezone.utc)
    return now, now.replace(hour=0, minute=0, second=0, microsecond=0)


def lay_out_models(corvane, ctx):
    """The two model files under the NOMADS URLs of their runs."""
    for model, date, cycle, hour, product, source in (("gfs", "20170322", 0, 0, "pgrb2.0p25", GFS),
                                                      ("hrrr", "20230914", 11, 12, "sfc", HRRR)):
        _, path = nomads_path(corvane, model, date, cycle, hour, product)
        ctx["prepared"].copy(source, ctx["www"] / path)


def make_standin(temporary):
    """The channel-2 stand-in written at `temporary` by the tests' fixture script (which names its
    output itself, in a folder of its own here)."""
    folder = temporary.with_name(temporary.name + ".d")
    try:
        subprocess.run([sys.executable, str(C02_STANDIN), str(C01), str(folder)], check=True,
                       stdout=subprocess.DEVNULL)
        os.replace(folder / C01.name.replace("M3C01", "M3C02"), temporary)
    finally:
        remove(folder)


def lay_out_goes(ctx):
    """The GOES scan: bands 1 and 3 as observed under their own hour, and for the batch (which takes
    the newest scan) bands 1 and 3 with a channel-2 stand-in resampled from band 1 (the tests' fixture
    script) under today's 00Z hour."""
    prepared, www = ctx["prepared"], ctx["www"]
    standin = prepared.work / "goes" / C01.name.replace("M3C01", "M3C02")
    prepared.make(standin, f"{C02_STANDIN.relative_to(REPO).as_posix()} (sha256 {sha256_of(C02_STANDIN)}) of "
                           f"{C01.relative_to(REPO).as_posix()} (sha256 {sha256_of(C01)})", make_standin)
    _, day = goes_scan_day()
    stamp = f"{day:%Y}{day.timetuple().tm_yday:03}00"
    today = www / BUCKET / "ABI-L2-CMIPM" / f"{day:%Y}" / f"{day.timetuple().tm_yday:03}" / "00"
    real = www / BUCKET / "ABI-L2-CMIPM" / "2017" / "193" / "18"
    for stale in (www / BUCKET / "ABI-L2-CMIPM").glob("*/*/*"):
        if stale not in (today, real):
            shutil.rmtree(stale)
    for source in (C01, standin, C03):
        prepared.copy(source, today / source.name.replace("2017193" + "18", stamp))
    for source in (C01, C03):
        prepared.copy(source, real / source.name)


# ---- the lanes ---------------------------------------------------------------------------------


def render_maps(demo, corvane, request, lanes, label=None):
    """Runs one render_maps_json request; adds the maps of the sections in `lanes` (report section name
    -> lane title) and returns the report."""
    text = json.dumps(request)
    started = time.monotonic()
    report = json.loads(corvane.render_maps_json(text))
    print(f"  render_maps_json: {time.monotonic() - started:.2f} s for the request", flush=True)
    blockers = []
    for domain in report["domains"]:
        for section, lane in lanes.items():
            part = domain.get(section) or {}
            for item in part.get("recipes", []) + part.get("products", []):
                path = item.get("output_path")
                if not path:
                    continue
                title = item.get("title") or item.get("recipe_slug") or item.get("product")
                if (item.get("metadata") or {}).get("strategy"):
                    title = f"{title}: {item['metadata']['strategy']}"
                timing = item.get("timing") or {}
                seconds = timing.get("total_ms", 0) / 1000.0
                title = f"{title} — {domain['domain']['slug']}" + (f" ({label})" if label else "")
                demo.picture(lane, title, text, seconds, path)
            for blocker in part.get("blockers") or []:
                name = blocker.get("recipe_slug") or blocker.get("product")
                blockers.append(f"{domain['domain']['slug']} {name}: {blocker.get('reason')}")
    return report, blockers


def gfs_request(out, products):
    return {"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
            "domains": ["conus", "southern_plains"], "products": products, **SIZE,
            "out": str(out / "maps")}


def lane_direct(demo, corvane, ctx):
    out = demo.out
    lay_out_models(corvane, ctx)
    _, blocked = render_maps(demo, corvane, gfs_request(out, [
        "500mb_height_winds", "mslp_10m_winds", "2m_temperature_10m_winds", "precipitable_water"]),
        {"direct": "direct"})
    hrrr = {"model": "hrrr", "date": "20230914", "cycle": 11, "forecast_hour": 12, "source": "nomads",
            "domains": ["conus"], "products": ["composite_reflectivity"], **SIZE, "out": str(out / "maps")}
    _, more = render_maps(demo, corvane, hrrr, {"direct": "direct"})
    if blocked + more:
        raise LaneFailed("; ".join(blocked + more))


def lane_derived(demo, corvane, ctx):
    lay_out_models(corvane, ctx)
    _, blocked = render_maps(demo, corvane, gfs_request(demo.out, [
        "sbcape", "mlcape", "srh_0_3km", "bulk_shear_0_6km", "stp_fixed"]), {"derived": "derived"})
    if blocked:
        raise LaneFailed("; ".join(blocked))


def lane_windowed(demo, corvane, ctx):
    lay_out_models(corvane, ctx)
    # No real run of hourly files is carried (see demo/README.md): the lane is asked for the total QPF
    # of the analysis it has, and shows the blocker it gives.
    report, blocked = render_maps(demo, corvane, gfs_request(demo.out, ["qpf_total"]), {"windowed": "windowed"})
    if not blocked:
        raise LaneFailed("the windowed lane answered neither a map nor a blocker")
    for line in blocked:
        demo.note("windowed", line)
    # The lane at work on the hourly files its offline test writes: a storm crossing the real 80 km
    # NAM grid of eta.grb hour by hour (synthetic weather, not observed), served as an HRRR run's F001-F024.
    sys.path.insert(0, str(REPO / "tests" / "python"))
    from test_windowed_offline import hour_file
    for hour in range(1, 25):
        _, path = nomads_path(corvane, "hrrr", "20240501", 6, hour, "sfc")
        ctx["prepared"].write_bytes(ctx["www"] / path, hour_file(hour), f"the windowed test's hour {hour}")
    request = {"model": "hrrr", "date": "20240501", "cycle": 6, "forecast_hour": 24, "source": "nomads",
               "domains": ["conus"], "windowed_products": ["qpf_6h", "uh_2to5km_run_max"], **SIZE,
               "out": str(demo.out / "maps")}
    _, blocked = render_maps(demo, corvane, request, {"windowed": "windowed"},
                             label="synthetic hourly weather on a real grid, not observed")
    if blocked:
        raise LaneFailed("; ".join(blocked))


def lane_lightning(demo, corvane, ctx):
    # One real 20-second GLM file in a folder of its own (the lane draws the newest files of a folder).
    glm = demo.out / "work" / "glm"
    ctx["prepared"].copy(GLM, glm / GLM.name)
    request = {"domain": "South America east", "bounds": [-80, -30, -42, 8], "data_dir": str(glm),
               "out_dir": str(demo.out), "width": 900, "height": 900}
    text = json.dumps(request)
    answer = json.loads(corvane.render_glm_lightning_json(text))
    demo.picture("lightning", f"GLM flashes, {answer['flash_count_in_domain']} in the domain "
                 f"({answer['time_window']['first']} to {answer['time_window']['last']})", text,
                 answer["timing"]["total_ms"] / 1000.0, answer["png_path"])


def lane_satellite(demo, corvane, ctx):
    out = demo.out
    lay_out_goes(ctx)
    # A band as observed, from the scan's own hour (the native-frame sequence takes a time window).
    native = {"satellite": "goes16", "abi_product": "ABI-L2-CMIPM1", "product": "band_1",
              "bounds": [-110, -94, 33, 46], "domain": "Central Plains",
              "start_time_utc": "2017-07-12T18:00:00Z", "end_time_utc": "2017-07-12T18:59:59Z",
              "out_dir": str(out), "cache_dir": str(out / "cache"), "retry_sleep_ms": 0}
    text = json.dumps(native)
    started = time.monotonic()
    report = json.loads(corvane.render_goes_native_sequence_json(text))
    seconds = time.monotonic() - started
    for frame in report["frames"]:
        demo.picture("satellite", f"GOES-16 ABI band 1 (0.47 µm), mesoscale scan {frame['scan_time_utc']}",
                     text, seconds, frame["png_path"])
    # The newest scan as the batch finds it: served under today's 00Z keys (its titles carry that time).
    now, _ = goes_scan_day()
    batch = {"satellite": "goes16", "sector": "meso1", "products": ["geocolor"], "out_dir": str(out),
             "cache_dir": str(out / "cache"), "retry_sleep_ms": 0, "discovery_retries": 0,
             "scan_lookback_hours": now.hour + 1, "no_glm": True, **SIZE}
    text = json.dumps(batch)
    started = time.monotonic()
    report = json.loads(corvane.render_goes_satellite_json(text))
    seconds = time.monotonic() - started
    for artifact in report["artifacts"]:
        demo.picture("satellite", "GeoColor of the 2017-07-12 18:11Z scan: bands 1 and 3 observed, channel 2 a "
                     "stand-in resampled from band 1 (not observed); served under today's 00Z key",
                     text, seconds, artifact["png_path"])


def lane_sounding(demo, corvane, ctx):
    if not GRIBCOLUMN.exists():
        raise LaneFailed(f"{GRIBCOLUMN.relative_to(REPO)} is not built (scripts/build.sh builds it)")
    column_path = demo.out / "sounding" / "gfs_35N_97.5W_column.json"
    column_path.parent.mkdir(parents=True, exist_ok=True)
    command = [str(GRIBCOLUMN.relative_to(REPO)), str(GFS.relative_to(REPO)), "35", "-97.5"]
    started = time.monotonic()
    column = subprocess.run(command, cwd=REPO, check=True, capture_output=True, text=True).stdout
    column_path.write_text(column)
    png = demo.out / "sounding" / "gfs_35N_97.5W_skewt.png"
    corvane.render_sounding_column(json.loads(column), str(png))
    seconds = time.monotonic() - started
    request = (f"{shlex.join(command)} > column.json\n"
               f"corvane.render_sounding_column(json.load(open('column.json')), '{png.name}')")
    demo.picture("sounding", "Skew-T chart of the GFS analysis column at 35N 97.5W (2017-03-22 00Z)",
                 request, seconds, png)


def lane_array(demo, corvane, ctx):
    import netCDF4
    import numpy as np

    def read(nc, name):
        var = nc.variables[name]
        return np.asarray(var[0] if var.ndim == 3 else var[:], dtype=np.float64)

    with netCDF4.Dataset(WRF) as nc:
        lat, lon, t2 = read(nc, "XLAT"), read(nc, "XLONG"), read(nc, "T2")
        projection = {"map_proj": int(nc.MAP_PROJ)}
        for key in ("TRUELAT1", "TRUELAT2", "STAND_LON", "CEN_LAT", "CEN_LON"):
            projection[key.lower()] = float(nc.getncattr(key))
    png = demo.out / "array" / "wrf_tip_d1_t2.png"
    spec = {"output_path": str(png), "product_key": "T2", "field_units": "K",
            "scale": {"kind": "palette", "palette": "temperature",
                      "levels": [float(v) for v in range(258, 312, 2)], "extend": "Both"},
            "tick_step": 4, "projection": projection, "title": "WRF 2 m temperature (K)",
            "subtitle_left": "d01 30 km", "subtitle_center": "Valid 2005-09-21 00 UTC",
            "basemap_style": "filled", **SIZE}
    started = time.monotonic()
    corvane.render_wrf_map(spec, lat, lon, t2)
    seconds = time.monotonic() - started
    request = f"corvane.render_wrf_map({json.dumps(spec)}, XLAT, XLONG, T2)  # arrays of {WRF.relative_to(REPO)}"
    demo.picture("array", "WRF 2 m temperature on its Lambert grid (render_wrf_map of numpy arrays)",
                 request, seconds, png)


LANES = [
    ("direct", "render-maps, direct products (GFS analysis, two domains; HRRR reflectivity)", lane_direct),
    ("derived", "render-maps, derived products (CAPE, SRH, bulk shear, STP on the GFS analysis)", lane_derived),
    ("windowed", "render-maps, windowed products (the blocker on the real analysis; maps of synthetic hours)",
     lane_windowed),
    ("lightning", "lightning map from a real GLM file", lane_lightning),
    ("satellite", "GOES ABI band image and GeoColor composite through the object store", lane_satellite),
    ("sounding", "Skew-T chart of a GFS column", lane_sounding),
    ("array", "array API: a WRF file's field on its projection", lane_array),
]


# ---- the page ----------------------------------------------------------------------------------


def write_index(demo, lanes, total_seconds, downloads):
    e = html.escape
    rows = []
    for lane, heading, _ in lanes:
        pictures = [p for p in demo.pictures if p["lane"] == lane]
        notes = [n for n in demo.notes if n["lane"] == lane]
        if not pictures and not notes:
            continue
        rows.append(f"<h2>{e(heading)}</h2>")
        for note in notes:
            kind = "failed" if note["failed"] else "blocker"
            rows.append(f'<p class="{kind}"><b>{kind}:</b> {e(note["text"])}</p>')
        for p in pictures:
            href = e(demo.rel(p["path"]))
            rows.append(
                f'<figure><a href="{href}"><img src="{href}" alt="{e(p["title"])}"></a>'
                f'<figcaption><b>{e(p["title"])}</b><br>lane: {e(p["lane"])} · {p["seconds"]:.2f} s · '
                f'<a href="{href}">{href}</a><pre>{e(p["request"])}</pre></figcaption></figure>')
    failed = ", ".join(demo.failed) or "none"
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>corvane demo</title>
<style>
body {{ font-family: sans-serif; margin: 1em 2em; }}
figure {{ display: inline-block; vertical-align: top; width: 520px; margin: 0 1em 1.5em 0; }}
img {{ width: 100%; border: 1px solid #ccc; }}
pre {{ white-space: pre-wrap; word-break: break-all; font-size: 11px; background: #f4f4f4; padding: 4px; }}
.failed {{ color: #b00; }} .blocker {{ color: #a60; }}
</style></head><body>
<h1>corvane demo</h1>
<p>Every picture below was made offline from files carried in the repository (demo/README.md lists
them), served on 127.0.0.1 under their download URLs: real files, except where a title says
synthetic or stand-in. {len(demo.pictures)} pictures in {total_seconds:.1f} s;
{downloads}. Lanes that failed: {e(failed)}.</p>
{chr(10).join(rows)}
</body></html>
"""
    (demo.out / "index.html").write_text(page, encoding="utf-8")


# ---- the run -----------------------------------------------------------------------------------


def server_log(base):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(base + "/__log", timeout=20) as answer:
        return [json.loads(line) for line in answer.read().decode().splitlines() if line.strip()]


def run(out, lanes=LANES):
    """Runs `lanes` into `out`; returns the exit code."""
    out = Path(out).absolute()
    refused = claim(out)
    if refused:
        print(f"corvane demo: {refused}", file=sys.stderr)
        return 2
    saved = {name: os.environ.get(name) for name in ENVIRONMENT}
    try:
        return run_lanes(out, lanes)
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


ENVIRONMENT = ("CORVANE_CACHE_DIR", "CORVANE_NOMADS_RATE_STATE", "CORVANE_NOMADS_MIN_INTERVAL_MS",
               "CORVANE_URL_REWRITE")


def run_lanes(out, lanes):
    started = time.monotonic()
    os.environ["CORVANE_CACHE_DIR"] = str(out / "cache")
    os.environ["CORVANE_NOMADS_RATE_STATE"] = str(out / "work" / "nomads.state")
    os.environ["CORVANE_NOMADS_MIN_INTERVAL_MS"] = "1"
    import corvane

    www = out / "work" / "www"
    www.mkdir(parents=True, exist_ok=True)
    demo = Demo(out)
    ctx = {"www": www, "prepared": Prepared(out / "work")}
    server = subprocess.Popen([sys.executable, "-u", str(SERVER), "--root", str(www), "--lifetime", "900",
                               "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        base = f"http://127.0.0.1:{int(server.stdout.readline())}"
        os.environ["CORVANE_URL_REWRITE"] = f"https://={base}/,http://={base}/"
        print(f"corvane demo: real files served on {base} under their download URLs; output in {out}")
        for name, heading, lane in lanes:
            print(f"\n{heading}", flush=True)
            lane_start = time.monotonic()
            try:
                lane(demo, corvane, ctx)
            except Exception as error:  # a lane's failure is its blocker; the other lanes still run
                if not isinstance(error, LaneFailed):
                    traceback.print_exc()
                demo.failed.append(name)
                demo.note(name, f"{type(error).__name__}: {error}", failed=True)
            print(f"  lane {name}: {time.monotonic() - lane_start:.2f} s", flush=True)
        log = server_log(base)
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    gets = [r for r in log if r["method"] == "GET" and "list-type=2" not in r["path"]]
    if gets:
        downloads = (f"{len(gets)} download request(s) answered by the loopback server; "
                     f"the caches now hold them, so a second run downloads nothing")
    else:
        downloads = "no download: the caches served every file"
    total = time.monotonic() - started
    write_index(demo, lanes, total, downloads)
    print(f"\n{len(demo.pictures)} pictures in {total:.1f} s; {downloads}")
    print(f"page: {out / 'index.html'}")
    if demo.failed:
        print(f"corvane demo: lanes failed: {', '.join(demo.failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(run(sys.argv[1] if len(sys.argv) > 1 else "demo_output"))
