"""A cached rerun of the default mesoscale satellite batch (23 products, 1400 x 1100) against the
anchor: a loop calling render_product for the same scan and products. Both run side by side in one
run, one core against one core and all cores against all cores; every round runs each once, in a fresh
process, the order alternating. Medians, spread, the run's stages (from its report) and the ratio of
the medians are printed (goal <= 1.1: the run adds little beyond its renders).

The store is the loopback object store (tests/support/http_server.py --recent) serving the real
2017-07-12 mesoscale C01/C03 with the derived C02 and synthetic C04-C16 stand-ins, and one GLM file in
the current hour; the cache is filled by one untimed run first.

Build first: cmake -S . -B build/bench -G Ninja -DCORVANE_BUILD_BENCH=ON && cmake --build build/bench
--target satellite_batch_bench.
Usage: .venv/bin/python bench/satellite/batch_run.py [BUILD_DIR] [--rounds N]
"""

import argparse
import datetime as dt
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "support" / "goes_fixtures"
C01 = "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc"
C03 = "OR_ABI-L2-CMIPM1-M3C03_G16_s20171931811268_e20171931811326_c20171931811389.nc"
GLM = "OR_GLM-L2-LCFA_G16_s20210820633400_e20210820634005_c20210820634025.nc"


def shared_goes():
    for base in (ROOT / "tests" / "data" / "collection",):
        if (base / "goes" / C01).exists():
            return base / "goes"
    sys.exit("the real mesoscale scan is not present")


def make_store(top):
    goes = shared_goes()
    scan = top / "scan"
    scan.mkdir()
    for name in (C01, C03):
        shutil.copy(goes / name, scan / name)
    for script in ("make_goes_c02_standin.py", "make_goes_synthetic_channels.py"):
        subprocess.run([sys.executable, str(FIXTURES / script), str(goes / C01), str(scan)], check=True,
                       stdout=subprocess.DEVNULL)
    now = dt.datetime.now(dt.timezone.utc)
    for hour in (now, now - dt.timedelta(hours=1)):
        folder = (top / "root" / "noaa-goes16" / "GLM-L2-LCFA" / f"{hour:%Y}" / f"{hour.timetuple().tm_yday:03}"
                  / f"{hour:%H}")
        folder.mkdir(parents=True)
        shutil.copy(goes / GLM, folder / GLM)
    return scan, top / "root"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    binary = Path(args.build) / "bench" / "satellite" / "satellite_batch_bench"
    with tempfile.TemporaryDirectory() as tmp:
        top = Path(tmp)
        scan, root = make_store(top)
        server = subprocess.Popen(
            [sys.executable, "-u", str(ROOT / "tests" / "support" / "http_server.py"), "--root", str(root),
             "--lifetime", "3600", "--watch-stdin", "--recent", f"ABI-L2-CMIPM={scan}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            base = f"http://127.0.0.1:{int(server.stdout.readline())}"
            env = dict(os.environ, CORVANE_URL_REWRITE=f"https://noaa-goes16.s3.amazonaws.com/={base}/noaa-goes16/")
            out, cache = top / "out", top / "cache"

            def bench(*argv):
                done = subprocess.run([str(binary), *argv], check=True, capture_output=True, text=True, env=env)
                return [float(v) for v in done.stdout.split()]

            bench("run", "0", str(out), str(cache))  # fills the cache
            report = next(out.rglob("corvane_satellite_report.json"))
            for threads, label in (("1", "1 core"), ("0", "all cores")):
                runs, anchors, stages = [], [], []
                for r in range(args.rounds):
                    def run():
                        got = bench("run", threads, str(out), str(cache))
                        stages.append(got[1:])
                        return got[0]

                    def anchor():
                        return bench("anchor", threads, str(out), str(cache), str(report))[0]

                    pair = (run, anchor) if r % 2 == 0 else (anchor, run)
                    got = {f.__name__: f() for f in pair}
                    runs.append(got["run"])
                    anchors.append(got["anchor"])
                    print(f"  {label} round {r + 1}: run {got['run']:.3f}s  anchor {got['anchor']:.3f}s", flush=True)
                mr, ma = statistics.median(runs), statistics.median(anchors)
                names = ("discovery", "abi_download", "glm_download", "render", "total")
                middle = {n: statistics.median(s[i] for s in stages) for i, n in enumerate(names)}
                print(f"cached default meso1 batch, {label}: run median {mr:.3f}s [{min(runs):.3f}..{max(runs):.3f}]"
                      f"  anchor median {ma:.3f}s [{min(anchors):.3f}..{max(anchors):.3f}]  ratio {mr / ma:.3f}"
                      f" (goal <= 1.1)")
                print("  run stages (median ms): " + ", ".join(f"{n} {v:.0f}" for n, v in middle.items()))
        finally:
            server.stdin.close()
            server.wait(timeout=10)
            server.stdout.close()


if __name__ == "__main__":
    main()
