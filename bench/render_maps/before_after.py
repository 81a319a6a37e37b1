"""Two builds of the module side by side on the main jobs of render_maps_json, in one run: the demo's
render-maps request (the GFS 2.5 degree analysis served on the loopback, 7 direct products x conus,
southern_plains and aus at 1200 x 900) and a request of every derived product of GFS over conus and
southern_plains. Each run is a fresh process making a cold call (download, decode, every first build)
and warm ones (the file cached on disk; --warm-calls of them, their median taken); sides alternate
from round to round, and each setting runs both sides under the same load:

  one_core   every side pinned to one CPU (process affinity, which also sizes the oneTBB pool to one
             thread), CORVANE_RENDER_THREADS=1, CORVANE_DOMAIN_JOBS=1;
  all_cores  the module's defaults.

Prints the median, minimum and maximum of each call per side and the ratio of the medians (this build
over the baseline; 1.0 is equal), then draws each request once more with each side into folders of its
own and compares the maps byte for byte (a change that must move no pixel). Meant for a change that must cost no speed: run it with the
baseline's interpreter (another checkout's .venv, its module installed).

    before_after.py --baseline-python PY [--rounds N] [--warm-calls N] [--jobs demo,all_derived] [--derived a,b,...]

Runs the interpreter it is started with as "this build" (the project's .venv). Never part of CI.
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
from measure import load  # noqa: E402
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
DEMO_PRODUCTS = ["2m_temperature_10m_winds", "mslp_10m_winds", "500mb_height_winds",
                 "850mb_temperature_height_winds", "500mb_absolute_vorticity_height_winds", "precipitable_water",
                 "total_qpf"]


def worker(request_text, warm_calls):
    import corvane

    out = {}
    warm = []
    for call in range(1 + warm_calls):
        start = time.perf_counter()
        report = json.loads(corvane.render_maps_json(request_text))
        ms = (time.perf_counter() - start) * 1000.0
        if call == 0:
            out["cold_ms"] = ms
        else:
            warm.append(ms)
        out["maps"] = sum(d["summary"]["output_count"] for d in report["domains"]) if "domains" in report else None
    out["warm_ms"] = statistics.median(warm)
    print(json.dumps(out))


def derived_products():
    import corvane

    caps = json.loads(corvane.agent_capabilities_json())
    return next(m["derived_recipes"] for m in caps["models"] if m["id"] == "gfs")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker")
    parser.add_argument("--baseline-python")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warm-calls", type=int, default=1,
                        help="warm calls per process after the cold one; their median is the warm time")
    parser.add_argument("--derived", help="comma-separated derived products (default: the lane's list)")
    parser.add_argument("--jobs", default="demo,all_derived", help="which requests to run (demo, all_derived)")
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker, args.warm_calls)
    if not args.baseline_python:
        raise SystemExit("--baseline-python is required")

    root = Path(tempfile.mkdtemp(prefix="corvane_before_after_"))
    server = None
    try:
        server, base, _ = serve_model_file(root, "gfs", "20170322", 0, 0, "pgrb2.0p25", GFS)
        common = {"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
                  "width": 1200, "height": 900, "out": str(root / "maps")}
        derived = args.derived.split(",") if args.derived else derived_products()
        jobs = {
            "demo": json.dumps(dict(common, domains=["conus", "southern_plains", "aus"], products=DEMO_PRODUCTS)),
            "all_derived": json.dumps(dict(common, domains=["conus", "southern_plains"], products=derived)),
        }
        jobs = {name: jobs[name] for name in args.jobs.split(",")}
        sides = {"this": sys.executable, "baseline": args.baseline_python}
        cpu = max(os.sched_getaffinity(0))
        rows = {}
        for r in range(args.rounds):
            order = list(sides) if r % 2 == 0 else list(reversed(sides))
            for job, request in jobs.items():
                for setting in ("one_core", "all_cores"):
                    for side in order:
                        cache = root / "cache"
                        shutil.rmtree(cache, ignore_errors=True)
                        shutil.rmtree(root / "maps", ignore_errors=True)
                        env = dict(os.environ, CORVANE_URL_REWRITE=f"https://={base}/,http://={base}/",
                                   CORVANE_CACHE_DIR=str(cache), CORVANE_NOMADS_RATE_STATE=str(root / "nomads.state"),
                                   CORVANE_NOMADS_MIN_INTERVAL_MS="1")
                        if setting == "one_core":
                            env.update(CORVANE_RENDER_THREADS="1", CORVANE_DOMAIN_JOBS="1")
                        pin = (lambda: os.sched_setaffinity(0, {cpu})) if setting == "one_core" else None
                        before = load()
                        out = subprocess.run([sides[side], __file__, "--worker", request, "--warm-calls",
                                              str(args.warm_calls)], env=env, check=True,
                                             capture_output=True, text=True, preexec_fn=pin)
                        row = json.loads(out.stdout.strip().splitlines()[-1])
                        print(f"round {r} {job} {setting} {side}: cold {row['cold_ms']:.0f} ms, warm "
                              f"{row['warm_ms']:.0f} ms, maps {row['maps']} (load {before})", flush=True)
                        rows.setdefault((job, setting, side), []).append(row)
        print()
        for job, request in jobs.items():
            drawn = {}
            for side, python in sides.items():
                out = root / f"same_{job}_{side}"
                cache = root / "cache"
                shutil.rmtree(cache, ignore_errors=True)
                env = dict(os.environ, CORVANE_URL_REWRITE=f"https://={base}/,http://={base}/",
                           CORVANE_CACHE_DIR=str(cache), CORVANE_NOMADS_RATE_STATE=str(root / "nomads.state"),
                           CORVANE_NOMADS_MIN_INTERVAL_MS="1")
                subprocess.run([python, __file__, "--worker", json.dumps(dict(json.loads(request), out=str(out)))],
                               env=env, check=True, capture_output=True, text=True)
                drawn[side] = {p.relative_to(out): p.read_bytes() for p in sorted(out.rglob("*.png"))}
            same = sum(1 for k, v in drawn["this"].items() if drawn["baseline"].get(k) == v)
            print(f"{job:12s} maps byte-identical: {same} of {len(drawn['baseline'])} "
                  f"(this build drew {len(drawn['this'])})")
        print()
        for job in jobs:
            for setting in ("one_core", "all_cores"):
                for call in ("cold_ms", "warm_ms"):
                    med = {}
                    for side in sides:
                        values = [row[call] for row in rows[(job, setting, side)]]
                        med[side] = statistics.median(values)
                        print(f"{job:12s} {setting:9s} {call[:4]} {side:8s} median {med[side]:8.0f} ms "
                              f"(min {min(values):.0f}, max {max(values):.0f})")
                    print(f"{job:12s} {setting:9s} {call[:4]} ratio this/baseline {med['this'] / med['baseline']:.3f}")
    finally:
        stop(server)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
