"""Point series of 48 hours over loopback, through the installed module: GFS 2.5 degree surface messages served
as NOMADS hours 0-47 by the test server (tests/support/http_server.py) with every answer held back
50 ms, no cache, NOMADS pacing on with a 1 ms interval. The series of all hours in one call (its hour
fetches overlap) against the same hours asked one after another (one call per hour: each hour fetched
and extracted before the next starts). Goal: ratio one-after-another / series at least 5. Best of
REPEATS; the load and the peak resident memory are printed.

  python bench/products/point_series_bench.py [--hours 48] [--repeats 3] [--latency 0.05]"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlsplit

REPO = Path(__file__).resolve().parents[2]
SERVER = REPO / "tests" / "support" / "http_server.py"
sys.path.insert(0, str(REPO / "bench" / "support"))
from loopback import stop  # noqa: E402
from measure import load, peak_rss_mb  # noqa: E402

# The surface messages of a real GFS 2.5 degree hour (2 m temperature and dewpoint, 10 m wind, pressure):
# about what a point series downloads per hour, so the server's own throughput does not set the pace.
GFS = REPO / "tests" / "data" / "io" / "gfs_2p50_f000_subset.grib2"
DATE = "20240301"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hours", type=int, default=48)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--latency", type=float, default=0.05)
    args = parser.parse_args()
    root = Path(tempfile.mkdtemp(prefix="corvane_point_series_bench_"))
    server = None
    try:
        server = subprocess.Popen([sys.executable, "-u", str(SERVER), "--root", str(root / "www"), "--lifetime",
                                   "3600", "--watch-stdin", "--latency", str(args.latency)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        base = f"http://127.0.0.1:{int(server.stdout.readline())}"
        os.environ.update(CORVANE_URL_REWRITE=f"https://={base}/,http://={base}/",
                          CORVANE_NOMADS_RATE_STATE=str(root / "nomads.state"),
                          CORVANE_NOMADS_MIN_INTERVAL_MS="1")
        import corvane

        for hour in range(args.hours):
            urls = json.loads(corvane.resolve_urls_json("gfs", DATE, 0, hour, "pgrb2.0p25"))
            url = next(u["grib_url"] for u in urls if u["source"] == "Nomads")
            target = root / "www" / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(GFS, target)

        def request(hours):
            return json.dumps({"model": "gfs", "date": DATE, "cycle_utc": 0, "source": "nomads",
                               "point": [35.2, -97.4], "forecast_hours": hours,
                               "variables": ["t2m", "td2m", "wspd10m"], "cache_dir": str(root / "cache"),
                               "use_cache": False})

        hours = list(range(args.hours))
        before = load()
        series = sequential = float("inf")
        for _ in range(args.repeats):
            t = time.perf_counter()
            report = json.loads(corvane.sample_point_timeseries_json(request(hours)))
            series = min(series, time.perf_counter() - t)
            assert [h["forecast_hour"] for h in report["hours"]] == hours
            assert [f["forecast_hour"] for f in report["fetches"]] == hours, report["blockers"][:3]
            t = time.perf_counter()
            for h in hours:
                one = json.loads(corvane.sample_point_timeseries_json(request([h])))
                assert len(one["fetches"]) == 1
            sequential = min(sequential, time.perf_counter() - t)
        print(f"point series, {args.hours} hours over loopback ({args.latency * 1000:.0f} ms per answer): "
              f"one after another {sequential:.3f} s, series {series:.3f} s, ratio {sequential / series:.2f}x "
              f"(goal >= 5)")
        print(f"load {before} -> {load()}, peak RSS {peak_rss_mb():.0f} MiB")
    finally:
        stop(server)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
