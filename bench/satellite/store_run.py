"""Object-store benchmarks in one run: one scan's 16 channel downloads from the loopback store on our
pool against urllib in a ThreadPoolExecutor, and one 1000-key listing page parsed against xml.etree.

One core against one core (our pool with one worker; one Python thread) and all against all (our pool on
every core; 16 Python threads). Each round runs every measurement once, the order of the sides
alternating; medians, spreads and the ratios of the medians are printed.

Usage: .venv/bin/python bench/satellite/store_run.py [BUILD_DIR] [--rounds N] [--size-mib M]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SERVER = ROOT / "tests" / "support" / "http_server.py"
BUCKET = "noaa-goes16"


def python_download(base, keys, threads):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def one(key):
        with opener.open(f"{base}/{BUCKET}/{key}", timeout=60) as answer:
            return len(answer.read())

    start = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(one, keys))
    return time.perf_counter() - start


def python_parse(text):
    start = time.perf_counter()
    ns = "{http://s3.amazonaws.com/doc/2006-03-01/}"
    root = ET.fromstring(text)
    [(c.find(ns + "Key").text, int(c.find(ns + "Size").text), c.find(ns + "LastModified").text)
     for c in root.iter(ns + "Contents")]
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-mib", type=float, default=8.0)
    args = parser.parse_args()
    tool = Path(args.build) / "bench" / "satellite" / "satellite_store_bench"
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        hour = "ABI-L2-CMIPC/2025/122/12/"
        folder = tmp / "root" / BUCKET / hour
        folder.mkdir(parents=True)
        size = int(args.size_mib * 1024 * 1024)
        keys = []
        for c in range(1, 17):
            name = f"OR_ABI-L2-CMIPC-M6C{c:02}_G16_s20251221201173_e20251221203546_c20251221204005.nc"
            (folder / name).write_bytes(os.urandom(size))
            keys.append(hour + name)
        for i in range(1000 - 16):
            (folder / f"pad{i:04}.nc").write_bytes(b"")
        (tmp / "keys.txt").write_text("".join(f"{i + 1} {size} {k}\n" for i, k in enumerate(keys)))
        proc = subprocess.Popen([sys.executable, "-u", str(SERVER), "--root", str(tmp / "root"),
                                 "--lifetime", "1800", "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        base = f"http://127.0.0.1:{int(proc.stdout.readline())}"
        env = dict(os.environ, CORVANE_URL_REWRITE=f"https://{BUCKET}.s3.amazonaws.com/={base}/{BUCKET}/")
        listing = urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            f"{base}/{BUCKET}/?list-type=2&prefix={hour}&max-keys=1000").read()
        (tmp / "listing.xml").write_bytes(listing)
        results = {}
        try:
            for r in range(args.rounds):
                print(f"round {r + 1}: load {os.getloadavg()[0]:.2f}", flush=True)
                for label, workers, threads in (("download 1 core", 1, 1), ("download all", 0, 16)):
                    sides = [("ours", lambda w=workers: float(subprocess.check_output(
                        [str(tool), "download", BUCKET, str(tmp / "cache"), str(tmp / "keys.txt"), str(w), "1"],
                        env=env, text=True).split()[0])),
                             ("urllib", lambda t=threads: python_download(base, keys, t))]
                    for side, run in (sides if r % 2 == 0 else sides[::-1]):
                        results.setdefault((label, side), []).append(run())
                ours = [float(x) for x in subprocess.check_output(
                    [str(tool), "parse", str(tmp / "listing.xml"), "20"], text=True).split()]
                results.setdefault(("parse 1000 keys", "ours"), []).append(statistics.median(ours))
                results.setdefault(("parse 1000 keys", "xml.etree"), []).append(
                    statistics.median(python_parse(listing) for _ in range(20)))
        finally:
            proc.stdin.close()
            proc.wait(timeout=10)
        for label in ("download 1 core", "download all", "parse 1000 keys"):
            sides = [k for k in results if k[0] == label]
            meds = {s: statistics.median(results[(label, s)]) for _, s in sides}
            spread = {s: max(results[(label, s)]) - min(results[(label, s)]) for _, s in sides}
            other = [s for s in meds if s != "ours"][0]
            print(f"{label}: ours {meds['ours']:.4f} s (spread {spread['ours']:.4f}), {other} {meds[other]:.4f} s "
                  f"(spread {spread[other]:.4f}), ratio {meds['ours'] / meds[other]:.3f}")


if __name__ == "__main__":
    main()
