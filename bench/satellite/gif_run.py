"""Eight 1400 x 1100 frames to a looping sequence GIF against Pillow (the anchor), one core against one
core and all cores against all cores, side by side in one run: every round runs both once in each mode,
each in a fresh process, the order alternating. One core: our pool of one worker and one Python
process, both pinned to the first core; Pillow converts the frames and quantises them as it saves. All
cores: our pool on every core; Pillow's frames decoded and quantised (its own quantiser) by a forked pool
of one worker per core, the parent saving the paletted frames. The load average is printed before every
measurement and the peak resident memory after it; then medians, spread and the ratios Pillow / ours
(goal: at least 1.5 on all cores).

The frames are map-like: the real mesoscale C01 reflectance the repository carries (tiled and shifted per
frame) in grey over a white canvas with flat basemap colours, written as PNG at bench time.

Build first: cmake -S . -B build/bench -G Ninja -DCORVANE_BUILD_BENCH=ON && cmake --build build/bench
--target satellite_gif_bench.
Usage: PYTHON bench/satellite/gif_run.py [BUILD_DIR] [--rounds N], PYTHON with numpy, netCDF4 and Pillow.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import netCDF4
import numpy as np
from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "support"))
from measure import load  # noqa: E402

C01 = "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc"

PILLOW = r"""
import json, multiprocessing, os, resource, sys, time
from PIL import Image
out, workers, frames = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def quantised(path):
    return Image.open(path).convert("RGB").quantize(), os.getpid(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

t0 = time.perf_counter()
if workers > 1:
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        done = pool.map(quantised, frames, chunksize=1)
    images = [d[0] for d in done]
else:
    done = []
    images = [Image.open(f).convert("RGB") for f in frames]
images[0].save(out, save_all=True, append_images=images[1:], duration=180, loop=0)
seconds = time.perf_counter() - t0
peaks = {}
for _, pid, rss in done:
    peaks[pid] = max(peaks.get(pid, 0), rss)
print(json.dumps({"seconds": seconds, "peak_rss_kb_sum": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss + sum(peaks.values())}))
"""


def run_child(argv):
    """(stdout, peak resident kB) of a command run to its end. The peak is GNU time's: the kernel's peak of
    a child forked from this (large) Python process would start at this process's own size."""
    with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile("r") as peak:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name, *argv], stdout=out, check=True)
        out.seek(0)
        return out.read().decode(), int(peak.read().split()[-1])


def make_frames(folder, w=1400, h=1100):
    data = netCDF4.Dataset(ROOT / "tests" / "data" / "satellite" / "abi" / C01)["CMI"][:].filled(0).astype(np.float32)
    frames = []
    yy, xx = np.mgrid[0:h, 0:w]
    land = ((xx // 40 + yy // 40) % 7 == 0)
    for i in range(8):
        tile = np.roll(np.tile(data, (2, 2)), 37 * i, axis=1)[:h, :w]
        grey = (np.clip(tile, 0, 1) ** 0.6 * 255).astype(np.uint8)
        rgb = np.stack([grey, grey, grey], -1)
        rgb[land & (tile < 0.05)] = (236, 232, 222)
        rgb[:60] = 255
        path = folder / f"frame_{i}.png"
        Image.fromarray(rgb).save(path)
        frames.append(str(path))
    return frames


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    binary = Path(args.build) / "bench" / "satellite" / "satellite_gif_bench"
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        frames = make_frames(folder)
        pin = ["taskset", "-c", "0"]
        modes = {"1 core": (pin, "1", "1"), "all cores": ([], "0", str(os.cpu_count()))}
        got = {m: {"ours": [], "pillow": [], "ours_rss": [], "pillow_rss": []} for m in modes}
        for r in range(args.rounds):
            for mode, (prefix, threads, workers) in modes.items():
                def ours():
                    text, rss = run_child(prefix + [str(binary), str(folder / "ours.gif"), "1", threads, *frames])
                    return float(text.split()[0]), rss

                def pillow():
                    text, _ = run_child(prefix + [sys.executable, "-c", PILLOW, str(folder / "pillow.gif"), workers,
                                                  *frames])
                    doc = json.loads(text)
                    return doc["seconds"], doc["peak_rss_kb_sum"]

                for f in ((ours, pillow) if r % 2 == 0 else (pillow, ours)):
                    before = load()
                    seconds, rss = f()
                    got[mode][f.__name__].append(seconds)
                    got[mode][f.__name__ + "_rss"].append(rss)
                    print(f"  round {r + 1} {mode} {f.__name__}: {seconds:.3f}s  peak RSS {rss / 1024:.0f} MB"
                          f"  load before {before}", flush=True)
        print("8 frames 1400x1100 to a looping GIF:")
        for mode, g in got.items():
            mo, mp = statistics.median(g["ours"]), statistics.median(g["pillow"])
            goal = "  (goal >= 1.5)" if mode == "all cores" else ""
            print(f"  {mode}: ours median {mo:.3f}s [{min(g['ours']):.3f}..{max(g['ours']):.3f}], peak RSS"
                  f" {max(g['ours_rss']) / 1024:.0f} MB; Pillow median {mp:.3f}s [{min(g['pillow']):.3f}.."
                  f"{max(g['pillow']):.3f}], peak RSS {max(g['pillow_rss']) / 1024:.0f} MB (sum over its processes);"
                  f" ratio Pillow / ours {mp / mo:.2f}{goal}")
        print(f"  load at the end {load()}")


if __name__ == "__main__":
    main()
