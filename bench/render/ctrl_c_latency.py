#!/usr/bin/env python3
"""How soon one map's drawing ends after Ctrl-C. Each case runs its call in a child process, which gets
SIGINT at chosen moments after the call began (or as soon as its first image is on disk); the times from
the signal to the call's KeyboardInterrupt and to the child's exit are measured. Never part of CI: the
figures depend on the machine.

  ctrl_c_latency.py [--cases a,b,...] [--at 0.1,0.3,...] [--rounds N]

Cases (the loopback server of tests/support stands in for the object store and NOMADS):
  array_map   render_wrf_map of a 1500 x 1500 latitude/longitude grid at 3000 x 2200 pixels
  array_ss2   the same under CORVANE_PLOT_STYLE=operational_quality (drawn at twice the size)
  lightning   render_glm_lightning_json of the GLM files of tests/data at 2400 x 1800
  sequence    render_goes_satellite_json: three scans of eight bands at 1400 x 1100 and their GIF
  native      render_goes_native_sequence_json: GeoColor frames of the three newest scans
  maps        render_maps_json of the demo's GFS analysis at 1200 x 900, stopped at its first map
  maps_ss2    the same with CORVANE_SUPERSAMPLE_FACTOR=2
  maps_ss3    CORVANE_SUPERSAMPLE_FACTOR=3 at 2400 x 1800
A case stopped at its first map ignores --at. Run it under `taskset -c 0,1` (beside busy loops) for a
loaded two-CPU machine: the children inherit the affinity. Prints, per case, the median and the
largest time from the signal to the call's KeyboardInterrupt and to the process's exit, then every
moment with both times ("0.3:45/60", in milliseconds); a call that finished before its signal is
shown as "done" and left out.
"""
import argparse
import datetime as dt
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))
SERVER = ROOT / "tests" / "support" / "http_server.py"
FIXTURES = ROOT / "tests" / "support" / "goes_fixtures"
GOES = ROOT / "tests" / "data" / "collection" / "goes"
GLM = ROOT / "tests" / "data" / "satellite" / "glm"
GFS = ROOT / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
C01 = "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc"
C03 = "OR_ABI-L2-CMIPM1-M3C03_G16_s20171931811268_e20171931811326_c20171931811389.nc"

PRELUDE = "import signal, sys, json, time, corvane\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
CALL = ("print('go', flush=True)\n"
        "try:\n"
        "    {call}\n"
        "    print('done', flush=True)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.monotonic(), flush=True)\n")

ARRAY_MAP = PRELUDE + """import numpy as np
lat, lon = np.meshgrid(np.linspace(20, 55, 1500), np.linspace(-130, -60, 1500), indexing="ij")
field = 250.0 + 60.0 * (lat - 20) / 35 + 5 * np.sin(np.radians(lon) * 8) * np.cos(np.radians(lat) * 6)
spec = {"output_path": sys.argv[1], "product_key": "T2", "field_units": "K", "width": 3000, "height": 2200,
        "projection": {"map_proj": 6, "truelat1": 0, "truelat2": 0, "stand_lon": -95, "cen_lat": 37.5,
                       "cen_lon": -95},
        "scale": {"kind": "palette", "palette": "temperature", "levels": list(range(250, 311, 2))},
        "basemap_style": "filled", "contour": {"levels": list(range(250, 311, 4))}, "title": "T2"}
""" + CALL.format(call="corvane.render_wrf_map(spec, lat, lon, field, contour_field=field)")

REQUEST_CALL = PRELUDE + CALL.format(call="corvane.{function}(sys.argv[1])")


def serve(args):
    proc = subprocess.Popen([sys.executable, "-u", str(SERVER), "--lifetime", "3600", "--watch-stdin", *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    return proc, f"http://127.0.0.1:{int(proc.stdout.readline())}"


class Case:
    def __init__(self, name, script, request, env=None, first_image=None):
        self.name, self.script, self.request, self.env, self.first_image = name, script, request, env, first_image


def satellite_store(work):
    scan = work / "scan"
    scan.mkdir(parents=True)
    for name in (C01, C03):
        shutil.copy(GOES / name, scan / name)
    for script in ("make_goes_c02_standin.py", "make_goes_synthetic_channels.py"):
        subprocess.run([sys.executable, str(FIXTURES / script), str(GOES / C01), str(scan)], check=True,
                       stdout=subprocess.DEVNULL)
    now = dt.datetime.now(dt.timezone.utc)
    (work / "root").mkdir()
    return serve(["--root", str(work / "root"), "--recent", f"ABI-L2-CMIPM={scan}",
                  "--recent-until", f"{now:%Y-%m-%dT%H}"])


def gfs_store(work):
    from loopback_server import publish_at_nomads_url
    work.mkdir(parents=True)
    publish_at_nomads_url(work / "www", "gfs", "20170322", 0, 0, "pgrb2.0p25", GFS.read_bytes())
    return serve(["--root", str(work / "www")])


def cases(work, servers):
    out = {}
    out["array_map"] = lambda run: Case("array_map", ARRAY_MAP, str(run / "map.png"))
    out["array_ss2"] = lambda run: Case("array_ss2", ARRAY_MAP, str(run / "map.png"),
                                        {"CORVANE_PLOT_STYLE": "operational_quality"})
    out["lightning"] = lambda run: Case("lightning", REQUEST_CALL.format(function="render_glm_lightning_json"),
                                        json.dumps({"domain": "conus", "data_dir": str(GLM), "out_dir": str(run),
                                                    "width": 2400, "height": 1800}))

    def sequence(run):
        if "satellite" not in servers:
            servers["satellite"] = satellite_store(work / "satellite")
        base = servers["satellite"][1]
        request = {"satellite": "goes16", "sector": "meso1", "out_dir": str(run / "out"),
                   "cache_dir": str(work / "satellite_cache"), "retry_sleep_ms": 0, "discovery_retries": 0,
                   "scan_lookback_hours": 2, "products": [f"band_{b}" for b in range(1, 9)], "sequence_count": 3,
                   "sequence_gif": True}
        return Case("sequence", REQUEST_CALL.format(function="render_goes_satellite_json"), json.dumps(request),
                    {"CORVANE_URL_REWRITE": f"https://noaa-goes16.s3.amazonaws.com/={base}/noaa-goes16/"})
    out["sequence"] = sequence

    def native(run):
        case = sequence(run)
        request = {"satellite": "goes16", "abi_product": "ABI-L2-CMIPM1", "bounds": [-104.0, -98.0, 38.0, 42.0],
                   "scan_lookback_hours": 2, "latest_count": 3, "product": "geocolor", "retry_sleep_ms": 0,
                   "out_dir": str(run / "out"), "cache_dir": str(work / "satellite_cache")}
        return Case("native", REQUEST_CALL.format(function="render_goes_native_sequence_json"), json.dumps(request),
                    case.env)
    out["native"] = native

    def maps(name, width, height, factor):
        def make(run):
            if "gfs" not in servers:
                servers["gfs"] = gfs_store(work / "gfs")
            base = servers["gfs"][1]
            request = {"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
                       "domains": ["conus", "southern_plains"], "products": ["500mb_height_winds", "mslp_10m_winds",
                                                                             "sbcape", "mlcape", "srh_0_1km"],
                       "width": width, "height": height, "out": str(run / "maps"),
                       "cache_dir": str(work / "gfs_cache")}
            env = {"CORVANE_URL_REWRITE": f"https://={base}/,http://={base}/",
                   "CORVANE_NOMADS_RATE_STATE": str(work / "nomads.state"), "CORVANE_NOMADS_MIN_INTERVAL_MS": "1"}
            if factor:
                env["CORVANE_SUPERSAMPLE_FACTOR"] = str(factor)
            return Case(name, REQUEST_CALL.format(function="render_maps_json"), json.dumps(request), env,
                        first_image=run / "maps")
        return make
    out["maps"] = maps("maps", 1200, 900, None)
    out["maps_ss2"] = maps("maps_ss2", 1200, 900, 2)
    out["maps_ss3"] = maps("maps_ss3", 2400, 1800, 3)
    return out


def one(case, at):
    """Seconds from SIGINT to the call's KeyboardInterrupt and to the process's exit, or None when the
    call ended before the signal."""
    env = dict(os.environ, **(case.env or {}))
    child = subprocess.Popen([sys.executable, "-c", case.script, case.request], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env, text=True)
    try:
        assert child.stdout.readline().strip() == "go"
        if case.first_image is None:
            time.sleep(at)
        else:
            while child.poll() is None and not any(case.first_image.rglob("*.png")):
                time.sleep(0.002)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        said = child.stdout.read().strip()
        child.wait()
        ended = time.monotonic()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if not said.startswith("interrupted"):
        return None
    return float(said.split()[1]) - sent, ended - sent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", default="array_map,array_ss2,lightning,sequence,native,maps,maps_ss2,maps_ss3")
    parser.add_argument("--at", default="0.1,0.2,0.3,0.5,0.8,1.2,1.6,2.0")
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    moments = [float(t) for t in args.at.split(",")]
    servers = {}
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        known = cases(work, servers)
        try:
            for name in args.cases.split(","):
                raised, seen, shown = [], [], []
                for round_ in range(args.rounds):
                    for at in moments if name not in ("maps", "maps_ss2", "maps_ss3") else [None]:
                        run = work / f"{name}_{round_}_{at}"
                        run.mkdir()
                        took = one(known[name](run), at)
                        shown.append(f"{at if at is not None else 'first'}:" +
                                     ("done" if took is None else f"{took[0] * 1000:.0f}/{took[1] * 1000:.0f}"))
                        if took is not None:
                            raised.append(took[0] * 1000)
                            seen.append(took[1] * 1000)
                        shutil.rmtree(run)
                summary = (f"raised median {statistics.median(raised):.0f} max {max(raised):.0f}, "
                           f"exit median {statistics.median(seen):.0f} max {max(seen):.0f}" if seen else "no stop")
                print(f"{name}: {summary} ms  [{' '.join(shown)}]", flush=True)
        finally:
            for proc, _ in servers.values():
                proc.stdin.close()
                proc.wait(timeout=10)


if __name__ == "__main__":
    main()
