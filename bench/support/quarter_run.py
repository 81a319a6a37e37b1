"""Peak RSS and wall time of one lane's maps (direct or derived) on a 0.25-degree GFS file (see
bench/products/gfs_quarter_degree.py), served by the loopback server, each run a fresh process with an
empty cache, one core (affinity to one processor, one render thread, one domain job) and all cores
(the defaults) in one run. Several builds of the module can be set side by side: give each one's
interpreter. With --maps each build's maps are kept and their decoded pixels compared between builds.

    python quarter_run.py GFS_0P25_GRIB2 --lane direct|derived [--python LABEL=INTERPRETER ...]
        [--rounds N] [--domains conus[,southern_plains...]] [--maps FOLDER]

Prints one line per run (load average before it), the medians and, with --maps, the pixel comparison.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from measure import load, peak_rss_mb  # noqa: E402

# Each lane's products, and the domains it is measured on by default.
LANES = {
    "direct": (["2m_temperature_10m_winds", "mslp_10m_winds", "500mb_height_winds",
                "850mb_temperature_height_winds", "precipitable_water"], "conus,southern_plains,northeast"),
    # The canonical light recipes that need the pressure volumes, and the 2 m one.
    "derived": (["mlcape", "mucape", "srh_0_1km", "srh_0_3km", "bulk_shear_0_6km", "stp_fixed",
                 "scp_mu_0_3km_0_6km_proxy", "lapse_rate_700_500", "temperature_advection_700mb", "vpd_2m"],
                "conus"),
}


def worker(lane, request):
    import corvane

    t0 = time.perf_counter()
    report = json.loads(corvane.render_maps_json(request))
    ms = (time.perf_counter() - t0) * 1000.0
    maps = sum(len(d[lane]["recipes"]) for d in report["domains"] if d.get(lane))
    print(json.dumps({"ms": ms, "maps": maps, "peak_rss_mb": peak_rss_mb()}))


def pixel_digests(folder):
    """md5 of the decoded RGBA pixels of every PNG under folder, by path relative to it."""
    from PIL import Image

    out = {}
    for png in sorted(Path(folder).rglob("*.png")):
        with Image.open(png) as image:
            out[str(png.relative_to(folder))] = hashlib.md5(image.convert("RGBA").tobytes()).hexdigest()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("grib", nargs="?")
    parser.add_argument("--python", action="append", default=[])
    parser.add_argument("--lane", choices=sorted(LANES), required=True)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--domains")
    parser.add_argument("--maps", help="keep each build's all-cores maps of the last round under this folder")
    parser.add_argument("--worker")
    args = parser.parse_args()
    if args.worker:
        worker(args.lane, args.worker)
        return
    from loopback import serve_model_file, stop

    products, default_domains = LANES[args.lane]
    domains = (args.domains or default_domains).split(",")

    builds = [p.split("=", 1) for p in args.python] or [["this", sys.executable]]
    root = Path(tempfile.mkdtemp(prefix=f"corvane_{args.lane}_quarter_"))
    server = None
    try:
        server, base, _ = serve_model_file(root, "gfs", "20170322", 0, 0, "pgrb2.0p25", args.grib)
        cpu = max(os.sched_getaffinity(0))
        rows = {}
        for r in range(args.rounds):
            for label, python in builds:
                for setting in ("one_core", "all_cores"):
                    cache = root / "cache"
                    shutil.rmtree(cache, ignore_errors=True)
                    shutil.rmtree(root / "maps", ignore_errors=True)
                    request = json.dumps({"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0,
                                          "source": "nomads", "domains": domains,
                                          "products": products, "width": 1200, "height": 900,
                                          "out": str(root / "maps"), "cache_dir": str(cache)})
                    env = dict(os.environ, CORVANE_URL_REWRITE=f"https://={base}/,http://={base}/",
                               CORVANE_NOMADS_RATE_STATE=str(root / "nomads.state"),
                               CORVANE_NOMADS_MIN_INTERVAL_MS="1")
                    if setting == "one_core":
                        env.update(CORVANE_RENDER_THREADS="1", CORVANE_DOMAIN_JOBS="1")
                    before = load()
                    out = subprocess.run([python, __file__, "--lane", args.lane, "--worker", request], env=env, check=True,
                                         capture_output=True, text=True,
                                         preexec_fn=(lambda: os.sched_setaffinity(0, {cpu}))
                                         if setting == "one_core" else None)
                    got = json.loads(out.stdout.strip().splitlines()[-1])
                    rows.setdefault((label, setting), []).append(got)
                    print(f"round {r} {label:<8} {setting:<9} load {before}  maps={got['maps']} "
                          f"ms={got['ms']:.0f} peak_rss_mb={got['peak_rss_mb']:.0f}", flush=True)
                    if args.maps and setting == "all_cores" and r == args.rounds - 1:
                        kept = Path(args.maps) / label
                        shutil.rmtree(kept, ignore_errors=True)
                        shutil.copytree(root / "maps", kept)
        for (label, setting), runs in rows.items():
            print(f"{label:<8} {setting:<9} median {statistics.median(x['ms'] for x in runs):.0f} ms, "
                  f"peak RSS {statistics.median(x['peak_rss_mb'] for x in runs):.0f} MB")
        if args.maps and len(builds) > 1:
            digests = {label: pixel_digests(Path(args.maps) / label) for label, _ in builds}
            first = builds[0][0]
            for label, _ in builds[1:]:
                same = digests[label] == digests[first]
                differing = sorted(k for k in set(digests[label]) | set(digests[first])
                                   if digests[label].get(k) != digests[first].get(k))
                print(f"pixels {label} vs {first}: {len(digests[first])} maps, "
                      f"{'identical' if same else 'differ: ' + ', '.join(differing)}")
    finally:
        stop(server)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
