"""The offline demo's GFS render-maps request (scripts/demo.sh: 6 products x 3 domains of the 2.5 degree
analysis, 1200 x 900, total_qpf blocked), each run a fresh process, one core and all cores in one run:
peak RSS of the process (after the cold call and after both), wall time of the cold call (download from the loopback, decode, every first
build) and of a second call in the same process, and per domain the render time of its first map
against the median of its others (where a domain's shared builds land).

    demo_run.py [--rounds N]

Runs the interpreter it is started with (the project's .venv, module installed). Never part of CI.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "support"))
from loopback import serve_model_file, stop  # noqa: E402
from measure import load, peak_rss_mb  # noqa: E402
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
PRODUCTS = ["2m_temperature_10m_winds", "mslp_10m_winds", "500mb_height_winds", "850mb_temperature_height_winds",
            "500mb_absolute_vorticity_height_winds", "precipitable_water", "total_qpf"]


def worker(request_text):
    import corvane

    out = {}
    for call in ("cold", "warm"):
        start = time.perf_counter()
        report = json.loads(corvane.render_maps_json(request_text))
        out[f"{call}_ms"] = (time.perf_counter() - start) * 1000.0
        firsts = []
        for d in report["domains"]:
            renders = [r["timing"]["render_ms"] for r in d["direct"]["recipes"]]
            if len(renders) > 1:
                firsts.append(renders[0] / max(statistics.median(renders[1:]), 1))
        out[f"{call}_first_over_others"] = firsts
        # The peak so far: after the cold call it is what one request costs; a higher peak after the
        # warm call is what the process keeps between calls.
        out[f"{call}_peak_rss_mb"] = peak_rss_mb()
        out["maps"] = sum(d["summary"]["output_count"] for d in report["domains"])
    out["peak_rss_mb"] = peak_rss_mb()
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker)

    root = Path(tempfile.mkdtemp(prefix="corvane_demo_run_"))
    server = None
    try:
        server, base, _ = serve_model_file(root, "gfs", "20170322", 0, 0, "pgrb2.0p25", GFS)
        request = json.dumps({"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0,
                              "source": "nomads", "domains": ["conus", "southern_plains", "aus"],
                              "products": PRODUCTS, "width": 1200, "height": 900, "out": str(root / "maps")})
        cpu = max(os.sched_getaffinity(0))
        rows = {}
        for r in range(args.rounds):
            for setting in ("one_core", "all_cores"):
                cache = root / "cache"
                shutil.rmtree(cache, ignore_errors=True)  # every run downloads the file again
                env = dict(os.environ, CORVANE_URL_REWRITE=f"https://={base}/,http://={base}/",
                           CORVANE_CACHE_DIR=str(cache), CORVANE_NOMADS_RATE_STATE=str(root / "nomads.state"),
                           CORVANE_NOMADS_MIN_INTERVAL_MS="1")
                if setting == "one_core":
                    env.update(CORVANE_RENDER_THREADS="1", CORVANE_DOMAIN_JOBS="1")
                before = load()
                out = subprocess.run([sys.executable, __file__, "--worker", request], env=env, check=True,
                                     capture_output=True, text=True,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, {cpu})) if setting == "one_core"
                                     else None)
                got = json.loads(out.stdout.strip().splitlines()[-1])
                rows.setdefault(setting, []).append(got)
                ratios = " ".join(f"{v:.1f}" for v in got["cold_first_over_others"])
                print(f"round {r} {setting:<9} load {before}  maps={got['maps']} cold_ms={got['cold_ms']:.0f} "
                      f"warm_ms={got['warm_ms']:.0f} peak_rss_mb={got['peak_rss_mb']:.0f} "
                      f"(after cold {got['cold_peak_rss_mb']:.0f}) "
                      f"first_map/others per domain (cold)={ratios}", flush=True)
        for setting, runs in rows.items():
            med = lambda key: statistics.median(run[key] for run in runs)  # noqa: E731
            print(f"{setting:<9} median cold {med('cold_ms'):.0f} ms, warm {med('warm_ms'):.0f} ms, "
                  f"peak RSS {med('peak_rss_mb'):.0f} MB (max {max(run['peak_rss_mb'] for run in runs):.0f})")
    finally:
        stop(server)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
