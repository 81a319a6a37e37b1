"""Eight 1400 x 1100 frames to a looping sequence GIF against Pillow's save_all (the anchor), one core
against one core, side by side in one run: every round runs both once, each in a fresh process, the
order alternating; medians, spread and the ratio of the medians are printed (goal <= 2).

The frames are map-like: the real mesoscale C01 reflectance (tiled and shifted per frame) in grey over a
white canvas with flat basemap colours, written as PNG at bench time.

Build first: cmake -S . -B build/bench -G Ninja -DCORVANE_BUILD_BENCH=ON && cmake --build build/bench
--target satellite_gif_bench.
Usage: .venv/bin/python bench/satellite/gif_run.py [BUILD_DIR] [--rounds N]
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import netCDF4
import numpy as np
from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
C01 = "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc"

PILLOW = r"""
import sys, time
from PIL import Image
out, frames = sys.argv[1], sys.argv[2:]
t0 = time.perf_counter()
images = [Image.open(f).convert("RGB") for f in frames]
images[0].save(out, save_all=True, append_images=images[1:], duration=180, loop=0)
print(time.perf_counter() - t0)
"""


def shared_testdata():
    for base in (ROOT / "tests" / "data" / "collection",):
        if (base / "goes" / C01).exists():
            return base / "goes" / C01
    sys.exit("the real mesoscale C01 file is not present")


def make_frames(folder, w=1400, h=1100):
    data = netCDF4.Dataset(shared_testdata())["CMI"][:].filled(0).astype(np.float32)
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
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    binary = Path(args.build) / "bench" / "satellite" / "satellite_gif_bench"
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        frames = make_frames(folder)
        ours_t, theirs_t = [], []
        for r in range(args.rounds):
            def ours():
                out = subprocess.run([str(binary), str(folder / "ours.gif"), "1", *frames], check=True,
                                     capture_output=True, text=True)
                return float(out.stdout.split()[0])

            def theirs():
                out = subprocess.run([sys.executable, "-c", PILLOW, str(folder / "pillow.gif"), *frames],
                                     check=True, capture_output=True, text=True)
                return float(out.stdout.split()[0])

            pair = (ours, theirs) if r % 2 == 0 else (theirs, ours)
            got = {f.__name__: f() for f in pair}
            ours_t.append(got["ours"])
            theirs_t.append(got["theirs"])
            print(f"  round {r + 1}: ours {got['ours']:.4f}s  Pillow {got['theirs']:.4f}s", flush=True)
        mo, mt = statistics.median(ours_t), statistics.median(theirs_t)
        print(f"8 frames 1400x1100 to GIF, 1 core: ours median {mo:.4f}s [{min(ours_t):.4f}..{max(ours_t):.4f}]"
              f"  Pillow median {mt:.4f}s [{min(theirs_t):.4f}..{max(theirs_t):.4f}]  ratio {mo / mt:.3f} (goal <= 2)")


if __name__ == "__main__":
    main()
