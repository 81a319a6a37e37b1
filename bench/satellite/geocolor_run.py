"""GeoColor of a CONUS-sized scan (C02 10000 x 6000 at 0.5 km, C01 and C03 5000 x 3000 at 1 km, values
tiled from the real mesoscale C01 at bench time on CONUS fixed-grid axes): the composite request build
(read, float32 resample onto the C02 grid, colouring, mesh, projected map) against numpy doing the same
reads, resample and colouring in float32 (the anchor), one core against one core, side by side in one
run, the order alternating; medians and the ratio are printed (goal <= 0.7), then one full 1400 x 1100
render of the request beside it.

Build first: cmake -S . -B build/bench -G Ninja -DCORVANE_BUILD_BENCH=ON && cmake --build build/bench
--target satellite_geocolor_bench.
Usage: .venv/bin/python bench/satellite/geocolor_run.py [BUILD_DIR] [--rounds N] [--scale S]
(--scale shrinks the scene for a quick check; the stated goal is for scale 1).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import netCDF4
import numpy as np

ROOT = Path(__file__).resolve().parents[2]
C01 = "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc"
STAMP = "s20171931811268_e20171931811326_c20171931811382"

NUMPY = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np, netCDF4
from geocolor_reference import scaled, axis, gamma
from make_goes_c02_standin import axis_resample, bilinear
c01, c02, c03 = sys.argv[2:5]
t0 = time.perf_counter()
d2 = netCDF4.Dataset(c02)
bx, by = axis(d2, "x"), axis(d2, "y")
ch = {2: scaled(d2, "CMI")}
for c, p in ((1, c01), (3, c03)):
    d = netCDF4.Dataset(p)
    ch[c] = bilinear(scaled(d, "CMI"), axis_resample(axis(d, "y"), by), axis_resample(axis(d, "x"), bx))
with np.errstate(invalid="ignore"):
    r = ch[2].astype(np.float64) * 100.0
    b = ch[1].astype(np.float64) * 100.0
    g = 0.45 * b + (0.1 * (ch[3].astype(np.float64) * 100.0) + 0.45 * r)
    ok = np.isfinite(r) & np.isfinite(b) & np.isfinite(g)
    e = 0.45454545454545453
    rgba = np.stack([gamma(r / 100, e), gamma(g / 100, e), gamma(b / 100, e), np.full(r.shape, 255.0)], -1).astype(np.uint8)
rgba[~ok] = 0
print(time.perf_counter() - t0)
"""


def shared_c01():
    for base in (ROOT / "tests" / "data" / "collection",):
        if (base / "goes" / C01).exists():
            return base / "goes" / C01
    sys.exit("the real mesoscale C01 file is not present")


def write_scene(src, path, nx, ny, x_scale, x_offset, y_scale, y_offset, values, product="ABI-L2-CMIPC"):
    dst = netCDF4.Dataset(path, "w", format="NETCDF4")
    atts = {a: src.getncattr(a) for a in src.ncattrs()}
    dst.setncatts(atts)
    dst.createDimension("y", ny)
    dst.createDimension("x", nx)
    for name, n, scale, offset in (("x", nx, x_scale, x_offset), ("y", ny, y_scale, y_offset)):
        v = dst.createVariable(name, np.int16, (name,))
        v.scale_factor, v.add_offset = np.float32(scale), np.float32(offset)
        v.units = "rad"
        v.set_auto_maskandscale(False)
        v[:] = np.arange(n, dtype=np.int16)
    proj = src.variables["goes_imager_projection"]
    p = dst.createVariable("goes_imager_projection", proj.dtype)
    p.setncatts({a: proj.getncattr(a) for a in proj.ncattrs()})
    cmi = dst.createVariable("CMI", np.int16, ("y", "x"), fill_value=np.int16(-1), zlib=True, complevel=1,
                             chunksizes=(min(ny, 226), min(nx, 226)))
    cmi.scale_factor, cmi.add_offset = np.float32(0.0002442), np.float32(0.0)
    cmi.valid_range = np.array([0, 4095], dtype=np.int16)
    cmi.set_auto_maskandscale(False)
    cmi[:] = np.where(np.isfinite(values), np.clip(np.round(values / 0.0002442), 0, 4095), -1).astype(np.int16)
    dst.close()


def make_scene(folder, scale):
    src = netCDF4.Dataset(shared_c01())
    tile = src.variables["CMI"][:].astype(np.float32).filled(np.nan)
    n2x, n2y = int(10000 * scale) // 2 * 2, int(6000 * scale) // 2 * 2
    n1x, n1y = n2x // 2, n2y // 2
    # CONUS fixed-grid axes of GOES-East (radians): 0.5 km and 1 km spacing over the same extent.
    x0, y0 = -0.101360, 0.128226
    paths = {}
    for ch, nx, ny, step in ((1, n1x, n1y, 56e-6), (2, n2x, n2y, 28e-6), (3, n1x, n1y, 56e-6)):
        reps = (ny // tile.shape[0] + 1, nx // tile.shape[1] + 1)
        values = np.tile(tile, reps)[:ny, :nx] * (0.9 if ch == 3 else 1.0)
        # Pixel centres: half a cell in from the same outer edge on both grids.
        x_off, y_off = x0 + step / 2 * (1 / 2), y0 - step / 2 * (1 / 2)
        path = folder / f"OR_ABI-L2-CMIPC-M6C{ch:02d}_G16_{STAMP}.nc"
        write_scene(src, path, nx, ny, step / 2, x_off, -step / 2, y_off, values.astype(np.float32))
        paths[ch] = str(path)
    return paths


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    binary = Path(args.build) / "bench" / "satellite" / "satellite_geocolor_bench"
    support = ROOT / "tests" / "support" / "goes_fixtures"
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        paths = make_scene(folder, args.scale)
        files = [paths[1], paths[2], paths[3]]
        ours_t, theirs_t = [], []
        for r in range(args.rounds):
            def ours():
                out = subprocess.run([str(binary), *files, "1"], check=True, capture_output=True, text=True)
                return float(out.stdout.split()[0])

            def theirs():
                out = subprocess.run([sys.executable, "-c", NUMPY, str(support), *files], check=True,
                                     capture_output=True, text=True, env={**os.environ, "OMP_NUM_THREADS": "1",
                                                                          "OPENBLAS_NUM_THREADS": "1"})
                return float(out.stdout.split()[0])

            pair = (ours, theirs) if r % 2 == 0 else (theirs, ours)
            got = {f.__name__: f() for f in pair}
            ours_t.append(got["ours"])
            theirs_t.append(got["theirs"])
            print(f"  round {r + 1}: ours {got['ours']:.3f}s  numpy {got['theirs']:.3f}s", flush=True)
        mo, mt = statistics.median(ours_t), statistics.median(theirs_t)
        print(f"GeoColor request, C02 {int(10000 * args.scale)}x{int(6000 * args.scale)}, 1 core: ours median {mo:.3f}s"
              f" [{min(ours_t):.3f}..{max(ours_t):.3f}]  numpy median {mt:.3f}s [{min(theirs_t):.3f}..{max(theirs_t):.3f}]"
              f"  ratio {mo / mt:.3f} (goal <= 0.7)")
        out = subprocess.run([str(binary), *files, "1", str(folder / "geocolor.png")], check=True,
                             capture_output=True, text=True)
        build_s, render_s = (float(x) for x in out.stdout.split())
        print(f"  full 1400x1100 render after the build: {render_s:.3f}s (build {build_s:.3f}s)")


if __name__ == "__main__":
    main()
