"""Satellite benchmarks in one run: the scaled read of a CONUS C02-sized CMI against netCDF4-python's
masked-and-scaled read, and the full-disk latitude/longitude mesh against the same fixed-grid
navigation written in numpy.

One core against one core (our pool limited to one worker; one Python process) and all cores against
all cores (our pool on every core; a crew of Python processes, one per core, each taking a band of rows,
timed from a common start to the last finish). Every round runs each measurement once, each in a fresh
process, the order of the sides alternating between rounds; the load average is printed before each
round, then medians, the spread over the rounds and the ratios of the medians. Off the clock the mesh is
compared with numpy's cell for cell, and with pyproj's geostationary projection when PYPROJ_PYTHON names
an interpreter that has pyproj (a bench-only environment, never the project's).

Usage: .venv/bin/python bench/satellite/run.py [BUILD_DIR] [--rounds N] [--only read|mesh]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
ABI = ROOT / "tests" / "data" / "collection" / "goes" / "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc"
MESH_N = 5424
PROJECTION = dict(h_pp=35786023.0, r_eq=6378137.0, r_pol=6356752.31414, lon0=-75.0)

# The CONUS C02 grid: the M1 C01 raw values tiled 6 x 10, with the real file's 250 x 250 chunks, deflate
# level 1 without shuffle, and its attributes.
MAKE_FILE = r"""
import sys
import netCDF4
import numpy as np
src, out = sys.argv[1], sys.argv[2]
with netCDF4.Dataset(src) as s:
    v = s["CMI"]
    v.set_auto_maskandscale(False)
    raw = np.asarray(v[:])
    attrs = {a: v.getncattr(a) for a in v.ncattrs() if a != "_FillValue"}
    fill = v.getncattr("_FillValue")
with netCDF4.Dataset(out, "w") as d:
    d.createDimension("y", 6000)
    d.createDimension("x", 10000)
    c = d.createVariable("CMI", "i2", ("y", "x"), zlib=True, complevel=1, shuffle=False,
                         chunksizes=(250, 250), fill_value=fill)
    c.set_auto_maskandscale(False)
    c.setncatts(attrs)
    c[:] = np.tile(raw, (6, 10))
"""

# The fixed-grid navigation of the GOES-R product user guide in numpy, f64 throughout, with the axis
# sines and cosines taken once and broadcast; the same guards and longitude wrap as ours.
NUMPY_MESH = r"""
import numpy as np

def axis(n, scale, offset):
    i = np.arange(n, dtype=np.float64)
    return (i * np.float64(np.float32(scale)) + np.float64(np.float32(offset))).astype(np.float32)

def mesh(x, y, h_pp, r_eq, r_pol, lon0):
    H = h_pp + r_eq
    k = r_eq**2 / r_pol**2
    a = x.astype(np.float64)[None, :]
    b = y.astype(np.float64)[:, None]
    sa, ca, sb, cb = np.sin(a), np.cos(a), np.sin(b), np.cos(b)
    qa = sa**2 + ca**2 * (cb**2 + k * sb**2)
    qb = -2 * H * ca * cb
    qc = H**2 - r_eq**2
    d = qb**2 - 4 * qa * qc
    with np.errstate(invalid="ignore", divide="ignore"):
        rs = (-qb - np.sqrt(d)) / (2 * qa)
        sx, sy, sz = rs * ca * cb, -rs * sa, rs * ca * sb
        lat = np.degrees(np.arctan(k * sz / np.hypot(H - sx, sy)))
        lon = np.degrees(np.radians(lon0) - np.arctan(sy / (H - sx)))
        lon = np.fmod(lon + 180, 360)
        lon[lon < 0] += 360
        lon -= 180
        lon[lon == -180] = 180
        bad = ~(np.isfinite(lat) & np.isfinite(lon) & (rs > 0))
    lat, lon = lat.astype(np.float32), lon.astype(np.float32)
    lat[bad] = np.nan
    lon[bad] = np.nan
    return lat, lon
"""

# One member of a crew: prepares, says "ready", waits for "go", does its band and prints its start and
# end on the system-wide monotonic clock.
WORKER = r"""
import sys, time
kind, arg, first, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if kind == "read":
    import netCDF4
    def work():
        with netCDF4.Dataset(arg) as d:
            d["CMI"][first:first + count]
else:
""" + "\n".join("    " + line for line in NUMPY_MESH.splitlines()) + r"""
    n = int(arg)
    x = axis(n, 5.6e-5, -0.151844)
    y = axis(n, -5.6e-5, 0.151844)[first:first + count]
    def work():
        mesh(x, y, 35786023.0, 6378137.0, 6356752.31414, -75.0)
print("ready", flush=True)
sys.stdin.readline()
t0 = time.perf_counter()
work()
print(t0, time.perf_counter(), flush=True)
"""


def crew(kind, arg, rows, members):
    """Wall time of `members` Python processes sharing `rows` rows, from the first start to the last end."""
    bands = [(rows * k // members, rows * (k + 1) // members) for k in range(members)]
    procs = [
        subprocess.Popen([sys.executable, "-c", WORKER, kind, str(arg), str(a), str(b - a)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for a, b in bands
    ]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    spans = []
    for p in procs:
        out, _ = p.communicate()
        assert p.returncode == 0
        spans.append(tuple(map(float, out.split())))
    return max(e for _, e in spans) - min(s for s, _ in spans)


def ours(binary, *args):
    r = subprocess.run([str(binary), *map(str, args)], capture_output=True, text=True, check=True)
    return float(r.stdout.split()[0])


def summary(name, goal_note, ours_t, theirs_t):
    mo, mt = statistics.median(ours_t), statistics.median(theirs_t)
    per_round = [o / t for o, t in zip(ours_t, theirs_t)]
    print(f"  {name}: ours median {mo:.4f}s [{min(ours_t):.4f}..{max(ours_t):.4f}]"
          f"  theirs median {mt:.4f}s [{min(theirs_t):.4f}..{max(theirs_t):.4f}]"
          f"  ratio {mo / mt:.3f} (per round {min(per_round):.3f}..{max(per_round):.3f}){goal_note}")
    return mo / mt


def rounds(n, label, measures):
    """Runs every measure once per round, reversing the order on odd rounds; returns the times by name."""
    times = {name: [] for name, _ in measures}
    for r in range(n):
        load = " ".join(f"{v:.2f}" for v in os.getloadavg())
        order = measures if r % 2 == 0 else measures[::-1]
        got = {}
        for name, fn in order:
            got[name] = fn()
            times[name].append(got[name])
        print(f"  {label} round {r + 1}: load {load}; " + "  ".join(f"{k} {v:.4f}" for k, v in sorted(got.items())),
              flush=True)
    return times


def bench_read(build, tmp, n_rounds, cores):
    data = tmp / "cmi.nc"
    subprocess.run([sys.executable, "-c", MAKE_FILE, str(ABI), str(data)], check=True)
    binary = build / "bench/satellite/satellite_read_bench"
    ours(binary, data, 0, 1)  # the file in the page cache for both sides
    print(f"read_scaled_f32 of a 6000 x 10000 CMI ({data.stat().st_size / 1e6:.1f} MB) against netCDF4-python's "
          "masked-and-scaled read")
    t = rounds(n_rounds, "read", [
        ("ours_1", lambda: ours(binary, data, 1, 1)),
        ("netcdf4_1", lambda: crew("read", data, 6000, 1)),
        (f"ours_{cores}", lambda: ours(binary, data, cores, 1)),
        (f"netcdf4_{cores}", lambda: crew("read", data, 6000, cores)),
    ])
    summary("1 core vs 1 core", " (goal <= 0.75)", t["ours_1"], t["netcdf4_1"])
    summary(f"{cores} cores vs {cores} processes", " (goal <= 0.75)", t[f"ours_{cores}"], t[f"netcdf4_{cores}"])


def bench_mesh(build, tmp, n_rounds, cores):
    binary = build / "bench/satellite/satellite_mesh_bench"
    print(f"lat_lon_mesh of a {MESH_N} x {MESH_N} full disk (+-0.151844 rad) against the same navigation in numpy")
    t = rounds(n_rounds, "mesh", [
        ("ours_1", lambda: ours(binary, MESH_N, 1, 1)),
        ("numpy_1", lambda: crew("mesh", MESH_N, MESH_N, 1)),
        (f"ours_{cores}", lambda: ours(binary, MESH_N, cores, 1)),
        (f"numpy_{cores}", lambda: crew("mesh", MESH_N, MESH_N, cores)),
    ])
    summary("1 pool thread vs numpy", " (goal <= 0.25)", t["ours_1"], t["numpy_1"])
    summary(f"{cores} pool threads vs one numpy process", " (goal <= 0.05)", t[f"ours_{cores}"], t["numpy_1"])
    summary(f"{cores} pool threads vs {cores} numpy processes", "", t[f"ours_{cores}"], t[f"numpy_{cores}"])

    # Off the clock: the values.
    ours(binary, MESH_N, cores, 1, tmp / "lat", tmp / "lon")
    lat = np.fromfile(tmp / "lat", dtype="<f4").reshape(MESH_N, MESH_N)
    lon = np.fromfile(tmp / "lon", dtype="<f4").reshape(MESH_N, MESH_N)
    scope = {}
    exec(NUMPY_MESH, scope)
    x = scope["axis"](MESH_N, 5.6e-5, -0.151844)
    y = scope["axis"](MESH_N, -5.6e-5, 0.151844)
    want_lat, want_lon = scope["mesh"](x, y, **PROJECTION)
    same_nan = np.array_equal(np.isnan(lat), np.isnan(want_lat)) and np.array_equal(np.isnan(lon), np.isnan(want_lon))
    print(f"  values vs numpy: same NaN cells {same_nan} ({np.isnan(lat).mean():.4f} of the disk off the Earth), "
          f"max |dlat| {np.nanmax(np.abs(lat - want_lat)):.2e}, max |dlon| {np.nanmax(np.abs(lon - want_lon)):.2e}")
    pyproj_python = os.environ.get("PYPROJ_PYTHON")
    if not pyproj_python:
        print("  values vs pyproj: skipped (PYPROJ_PYTHON not set)")
        return
    np.save(tmp / "x.npy", x)
    np.save(tmp / "y.npy", y)
    script = r"""
import sys, numpy as np, pyproj
d = sys.argv[1]
x, y = np.load(d + "/x.npy").astype(np.float64), np.load(d + "/y.npy").astype(np.float64)
h = 35786023.0
p = pyproj.Proj(proj="geos", h=h, a=6378137.0, b=6356752.31414, lon_0=-75.0, sweep="x")
X, Y = np.meshgrid(x * h, y * h)
lon, lat = p(X, Y, inverse=True)
lon[~np.isfinite(lon) | (np.abs(lon) > 1e29)] = np.nan
lat[~np.isfinite(lat) | (np.abs(lat) > 1e29)] = np.nan
np.save(d + "/plat.npy", lat); np.save(d + "/plon.npy", lon)
print(pyproj.__version__)
"""
    r = subprocess.run([pyproj_python, "-c", script, str(tmp)], capture_output=True, text=True)
    if r.returncode != 0:
        print(f"  values vs pyproj: pyproj failed: {r.stderr.strip().splitlines()[-1:]}")
        return
    plat, plon = np.load(tmp / "plat.npy"), np.load(tmp / "plon.npy")
    nan_diff = int((np.isnan(lat) != np.isnan(plat)).sum())
    both = ~np.isnan(lat) & ~np.isnan(plat)
    dlon = np.abs(((lon[both] - plon[both]) + 180) % 360 - 180)
    print(f"  values vs pyproj {r.stdout.strip()} geos: cells NaN on one side only {nan_diff}, "
          f"max |dlat| {np.abs(lat[both] - plat[both]).max():.2e}, max |dlon| {dlon.max():.2e} (tolerance 2e-5)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", choices=["read", "mesh"])
    args = ap.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores; load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    with tempfile.TemporaryDirectory() as tmp:
        if args.only in (None, "read"):
            bench_read(Path(args.build), Path(tmp), args.rounds, cores)
        if args.only in (None, "mesh"):
            bench_mesh(Path(args.build), Path(tmp), args.rounds, cores)


if __name__ == "__main__":
    main()
