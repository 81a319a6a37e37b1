"""GLM flash collection of 90 files (copies of the real 2020+ GLM-L2-LCFA files of the test data)
against netCDF4-python reading the same five variables of every file (masked and scaled), one core
against one core, side by side in one run: every round runs both once, each in a fresh process, the
order alternating; medians, spread and the ratio of the medians are printed (goal <= 1).

Build first: cmake -S . -B build/bench -G Ninja -DCORVANE_BUILD_BENCH=ON && cmake --build build/bench
--target satellite_glm_bench.
Usage: .venv/bin/python bench/satellite/glm_run.py [BUILD_DIR] [--rounds N]
"""

import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
GLM = ROOT / "tests" / "data" / "satellite" / "glm"
SOURCES = ["G16_s20203662359400", "G16_s20210820633400", "G17_s20200160612000", "G18_s20230261900000"]

NETCDF4 = r"""
import os, sys, time
import netCDF4
import numpy as np
folder = sys.argv[1]
names = ["flash_lat", "flash_lon", "flash_frame_time_offset_of_first_event", "flash_energy", "flash_area"]
t0 = time.perf_counter()
n = 0
for name in sorted(os.listdir(folder)):
    with netCDF4.Dataset(os.path.join(folder, name)) as d:
        values = [np.ma.filled(d[v][:].astype("f8"), np.nan) for v in names]
        n += int(np.count_nonzero(np.isfinite(values[0]) & np.isfinite(values[1])))
print(time.perf_counter() - t0, n)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    binary = Path(args.build) / "bench" / "satellite" / "satellite_glm_bench"
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        files = [next(GLM.glob(f"OR_GLM-L2-LCFA_{s}_*.nc")) for s in SOURCES]
        for i in range(90):
            src = files[i % len(files)]
            # Distinct names that keep a parsable start time: the copy number goes into the seconds.
            shutil.copy(src, folder / src.name.replace("_e", f"_x{i:03d}_e", 1))
        subprocess.run([str(binary), str(folder), "1"], check=True, capture_output=True)  # warm the page cache
        ours_t, theirs_t = [], []
        for r in range(args.rounds):
            def ours():
                out = subprocess.run([str(binary), str(folder), "1"], check=True, capture_output=True, text=True)
                return float(out.stdout.split()[0])

            def theirs():
                out = subprocess.run([sys.executable, "-c", NETCDF4, str(folder)], check=True,
                                     capture_output=True, text=True)
                return float(out.stdout.split()[0])

            pair = (ours, theirs) if r % 2 == 0 else (theirs, ours)
            got = {f.__name__: f() for f in pair}
            ours_t.append(got["ours"])
            theirs_t.append(got["theirs"])
            print(f"  round {r + 1}: ours {got['ours']:.4f}s  netCDF4 {got['theirs']:.4f}s", flush=True)
        mo, mt = statistics.median(ours_t), statistics.median(theirs_t)
        print(f"collect_glm_flashes of 90 files, 1 core: ours median {mo:.4f}s [{min(ours_t):.4f}..{max(ours_t):.4f}]"
              f"  netCDF4 median {mt:.4f}s [{min(theirs_t):.4f}..{max(theirs_t):.4f}]  ratio {mo / mt:.3f} (goal <= 1)")


if __name__ == "__main__":
    main()
