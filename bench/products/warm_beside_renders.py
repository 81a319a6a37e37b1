"""Store warms on a worker thread beside renders on the main thread, two builds of the module side by
side in one run. The store warm gives the interpreter lock up while it builds, so its work goes on
while the main thread's render_maps_json holds the lock for its whole call: a warm beside renders
should take about a warm alone plus what it waits for the lock at its start and its end (up to one
render each), however often its work asks for Ctrl-C.

Served on the loopback: the GFS 2.5 degree analysis (the demo's render-maps request: 7 direct products
over conus, southern_plains and aus at 1200 x 900) and the GFS hours of tests/data/products as NOMADS
hours 0-3 (the warm: 2 m temperature and 10 m wind over the globe, downloaded by every warm as a store
is built once from the network). Each process fills the render's caches first (one render), times
--warms warms alone, then --warms warms on a thread while the main thread renders again and again; sides alternate from round to round, and each setting runs both sides under
the same load:

  one_core   every side pinned to one CPU (process affinity, which also sizes the oneTBB pool to one
             thread), CORVANE_RENDER_THREADS=1, CORVANE_DOMAIN_JOBS=1;
  all_cores  the module's defaults.

Prints per side the median warm alone, the median warm beside renders and the median render, and the
ratio of the medians of the warm beside renders (this build over the baseline). Run it with the
baseline's interpreter (another checkout's .venv, its module installed):

    warm_beside_renders.py --baseline-python PY [--rounds N] [--warms N]

Runs the interpreter it is started with as "this build". Never part of CI.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "support"))
sys.path.insert(0, str(REPO / "bench" / "render_maps"))
from before_after import DEMO_PRODUCTS  # noqa: E402
from loopback import serve_model_file, stop  # noqa: E402
from measure import load  # noqa: E402

GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
HOURS = [REPO / "tests" / "data" / "products" / f"gfs_hour_f{hour:03}.grib2" for hour in range(4)]
POINT_DATE = "20240305"


def timed(call, request):
    start = time.perf_counter()
    call(request)
    return (time.perf_counter() - start) * 1000.0


def worker(render_request, warm_request, warms):
    import corvane

    corvane.render_maps_json(render_request)
    alone = [timed(corvane.warm_point_timeseries_store_json, warm_request) for _ in range(warms)]
    beside, renders = [], []
    done = threading.Event()

    def warming():
        for _ in range(warms):
            beside.append(timed(corvane.warm_point_timeseries_store_json, warm_request))
        done.set()

    thread = threading.Thread(target=warming)
    thread.start()
    while not done.is_set():
        renders.append(timed(corvane.render_maps_json, render_request))
    thread.join()
    print(json.dumps({"alone_ms": statistics.median(alone), "beside_ms": statistics.median(beside),
                      "render_ms": statistics.median(renders)}))


def publish_hours(www):
    import corvane

    for hour, source in enumerate(HOURS):
        urls = json.loads(corvane.resolve_urls_json("gfs", POINT_DATE, 0, hour, "pgrb2.0p25"))
        parts = urlsplit(next(u["grib_url"] for u in urls if u["source"] == "Nomads"))
        target = Path(www) / parts.netloc / parts.path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, target)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", nargs=2)
    parser.add_argument("--baseline-python")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warms", type=int, default=5, help="warms alone, then beside renders, per process")
    args = parser.parse_args()
    if args.worker:
        return worker(*args.worker, args.warms)
    if not args.baseline_python:
        raise SystemExit("--baseline-python is required")

    root = Path(tempfile.mkdtemp(prefix="corvane_warm_beside_renders_"))
    server = None
    try:
        # The point hours go in before the server starts: it serves whatever its folder holds.
        publish_hours(root / "www")
        server, base, _ = serve_model_file(root, "gfs", "20170322", 0, 0, "pgrb2.0p25", GFS)
        render_request = json.dumps({"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0,
                                     "source": "nomads", "width": 1200, "height": 900, "out": str(root / "maps"),
                                     "domains": ["conus", "southern_plains", "aus"], "products": DEMO_PRODUCTS})
        warm_request = json.dumps({"model": "gfs", "date": POINT_DATE, "cycle_utc": 0, "source": "nomads",
                                   "bounds": [-180.0, 180.0, -90.0, 90.0], "forecast_hours": [0, 1, 2, 3],
                                   "variables": ["t2m", "wspd10m"], "no_cache": True})
        sides = {"this": sys.executable, "baseline": args.baseline_python}
        cpu = max(os.sched_getaffinity(0))
        rows = {}
        for r in range(args.rounds):
            order = list(sides) if r % 2 == 0 else list(reversed(sides))
            for setting in ("one_core", "all_cores"):
                for side in order:
                    for cache in ("cache", "maps"):
                        shutil.rmtree(root / cache, ignore_errors=True)
                    env = dict(os.environ, CORVANE_URL_REWRITE=f"https://={base}/,http://={base}/",
                               CORVANE_CACHE_DIR=str(root / "cache"), CORVANE_NOMADS_RATE_STATE=str(root / "nomads.state"),
                               CORVANE_NOMADS_MIN_INTERVAL_MS="1")
                    if setting == "one_core":
                        env.update(CORVANE_RENDER_THREADS="1", CORVANE_DOMAIN_JOBS="1")
                    pin = (lambda: os.sched_setaffinity(0, {cpu})) if setting == "one_core" else None
                    before = load()
                    out = subprocess.run([sides[side], __file__, "--worker", render_request, warm_request, "--warms",
                                          str(args.warms)], env=env, check=True, capture_output=True, text=True,
                                         preexec_fn=pin)
                    row = json.loads(out.stdout.strip().splitlines()[-1])
                    print(f"round {r} {setting} {side}: warm alone {row['alone_ms']:.0f} ms, beside renders "
                          f"{row['beside_ms']:.0f} ms, render {row['render_ms']:.0f} ms (load {before})", flush=True)
                    rows.setdefault((setting, side), []).append(row)
        print()
        for setting in ("one_core", "all_cores"):
            med = {}
            for side in sides:
                got = rows[(setting, side)]
                med[side] = statistics.median(row["beside_ms"] for row in got)
                print(f"{setting:9s} {side:8s} warm alone {statistics.median(row['alone_ms'] for row in got):7.0f} ms, "
                      f"beside renders {med[side]:7.0f} ms, render {statistics.median(row['render_ms'] for row in got):7.0f} ms")
            print(f"{setting:9s} warm beside renders, ratio this/baseline {med['this'] / med['baseline']:.3f}")
    finally:
        stop(server)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
