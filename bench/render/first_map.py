"""The first map of a process, whole process against whole process, in one run.

  first_map.py --anchor-python PY [--rendertool PATH] [--rounds N] [--case rendertool|module|both]

Two comparisons, each one core against one core (every process pinned to one CPU) and all cores
against all cores (one process per CPU at once; per map = wall time / processes), sides alternated
from round to round, the machine load printed before each run and the peak RSS of every process:

  rendertool   `rendertool grib` of a real HRRR 1799 x 1059 field to a 1400 x 1100 PNG (process start,
               read, decode, map, PNG) against a Python process doing what a competent user writes:
               imports, eccodes decode, points projected once, contourf, coastlines, borders, states,
               lakes, colour bar, titles, savefig (PY needs numpy, matplotlib, cartopy and eccodes);
  module       a fresh Python process importing corvane and asking render_maps_json for one map (the
               HRRR composite reflectivity of demo/data over CONUS, downloaded from the loopback test
               server) against a fresh Python process downloading the same file from the same server
               with urllib, decoding it with eccodes and drawing it with matplotlib + cartopy.

The module side runs the interpreter this script runs under (the project's .venv). Never part of CI.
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
DEMO_HRRR = REPO / "demo" / "data" / "hrrr.t11z.wrfsfcf12.refc-retop-vil.grib2"

ANCHOR = r'''
import json, sys, time, urllib.request
start = time.perf_counter()
import numpy as np
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import cartopy
import cartopy.crs as ccrs
import cartopy.feature as cfeature
import eccodes
source, out, basemap, kind = sys.argv[1:5]
cartopy.config["data_dir"] = basemap
cartopy.config["pre_existing_data_dir"] = basemap
data = urllib.request.urlopen(source).read() if source.startswith("http") else open(source, "rb").read()
h = eccodes.codes_new_from_message(data)
nx, ny = eccodes.codes_get(h, "Nx"), eccodes.codes_get(h, "Ny")
values = eccodes.codes_get_values(h).reshape(ny, nx)
lat = eccodes.codes_get_array(h, "latitudes").reshape(ny, nx)
lon = eccodes.codes_get_array(h, "longitudes").reshape(ny, nx)
lat1, lat2 = eccodes.codes_get(h, "Latin1InDegrees"), eccodes.codes_get(h, "Latin2InDegrees")
lov = eccodes.codes_get(h, "LoVInDegrees")
eccodes.codes_release(h)
lon = np.where(lon > 180, lon - 360, lon)
lov = lov - 360 if lov > 180 else lov
globe = ccrs.Globe(semimajor_axis=6370000, semiminor_axis=6370000)
proj = ccrs.LambertConformal(central_longitude=lov, central_latitude=lat1, standard_parallels=(lat1, lat2),
                             globe=globe)
pts = proj.transform_points(ccrs.PlateCarree(globe=globe), lon, lat)
x, y = pts[..., 0], pts[..., 1]
if kind == "temperature":
    values = (values - 273.15) * 1.8 + 32.0
    levels, cmap, title = np.arange(-60, 122, 2), "turbo", "Temperature (F)"
else:
    values = np.where(values < 5, np.nan, values)
    levels, cmap, title = np.arange(5, 80, 5), "turbo", "Composite Reflectivity (dBZ)"
fig = plt.figure(figsize=(14, 11), dpi=100)
ax = plt.axes(projection=proj)
ax.set_extent([np.nanmin(x), np.nanmax(x), np.nanmin(y), np.nanmax(y)], crs=proj)
cf = ax.contourf(x, y, values, levels=levels, cmap=cmap, extend="max", transform=proj)
ax.coastlines(resolution="10m", linewidth=0.8)
ax.add_feature(cfeature.NaturalEarthFeature("cultural", "admin_0_boundary_lines_land", "10m", facecolor="none"),
               edgecolor="black", linewidth=0.6)
ax.add_feature(cfeature.NaturalEarthFeature("cultural", "admin_1_states_provinces_lines", "50m", facecolor="none"),
               edgecolor="black", linewidth=0.4)
ax.add_feature(cfeature.NaturalEarthFeature("physical", "lakes", "10m"), facecolor="none", edgecolor="#4a8fd0",
               linewidth=0.6)
fig.colorbar(cf, ax=ax, orientation="vertical", shrink=0.8)
ax.set_title(title)
fig.savefig(out)
print(json.dumps({"inside_ms": (time.perf_counter() - start) * 1000}))
'''

MODULE = r'''
import json, sys, time
start = time.perf_counter()
import corvane
request = sys.argv[1]
report = json.loads(corvane.render_maps_json(request))
maps = sum(d["summary"]["output_count"] for d in report["domains"])
print(json.dumps({"inside_ms": (time.perf_counter() - start) * 1000, "maps": maps}))
'''


def run_side(commands, envs):
    """Starts every command at once, the k-th pinned to the k-th CPU (a single one to the last CPU);
    the wall ms of the whole crew, the peak RSS (MB) of each process and the CPU ms (user + system) of
    all of them (on a loaded machine the CPU time is the steadier figure)."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(commands) == 1:
        cpus = cpus[-1:]
    start = time.perf_counter()
    procs = [subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=lambda c=cpus[k % len(cpus)]: os.sched_setaffinity(0, {c}))
             for k, (cmd, env) in enumerate(zip(commands, envs))]
    rss = []
    cpu = 0.0
    for p in procs:
        _, status, usage = os.wait4(p.pid, 0)
        err = p.stderr.read()
        p.stdout.read()
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError(f"{commands[0][:3]} failed: {err.decode()[-600:]}")
        rss.append(usage.ru_maxrss / 1024.0)
        cpu += (usage.ru_utime + usage.ru_stime) * 1000.0
    return (time.perf_counter() - start) * 1000.0, rss, cpu


def basemap_trees(work, data):
    """Our shipped basemap is used as it is; cartopy gets the same Natural Earth layers in its layout."""
    cdir = work / "cartopy" / "shapefiles" / "natural_earth"
    (cdir / "physical").mkdir(parents=True)
    (cdir / "cultural").mkdir(parents=True)
    for z in ("coastline",):
        shutil.unpack_archive(str(data / "natural_earth_10m" / f"ne_10m_{z}.zip"), str(cdir / "physical"))
    for f in (data / "natural_earth_10m").glob("ne_10m_lakes.*"):
        (cdir / "physical" / f.name).symlink_to(f)
    for f in (data / "natural_earth_10m").glob("ne_10m_admin_0_boundary_lines_land.*"):
        (cdir / "cultural" / f.name).symlink_to(f)
    for f in (data / "natural_earth_50m").glob("ne_50m_admin_1_states_provinces_lines.*"):
        (cdir / "cultural" / f.name).symlink_to(f)
    return work / "cartopy"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--anchor-python", required=True)
    parser.add_argument("--rendertool", default=str(REPO / "build" / "release" / "tools" / "rendertool" / "rendertool"))
    # A folder of samples holding grib2-noaa/ and natural_earth_10m/ (the layers the anchor draws).
    parser.add_argument("--shared", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--case", choices=["rendertool", "module", "both"], default="both")
    args = parser.parse_args()
    data = Path(args.shared)
    hrrr = data / "grib2-noaa" / "hrrr.t06z.wrfsfcf01-TMP.grib2"
    work = Path(tempfile.mkdtemp(prefix="corvane_first_map_"))
    server = None
    try:
        cartopy_dir = basemap_trees(work, data)
        base = served = ""
        if args.case != "rendertool":
            # The module's file from the loopback server, at the address the module asks for.
            server, base, served = serve_model_file(work, "hrrr", "20230914", 11, 12, "sfc", DEMO_HRRR)
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
        ncpu = len(os.sched_getaffinity(0))

        def ours_tool(k):
            return [args.rendertool, "grib", str(hrrr), "0", str(work / f"ours{k}.png"), "--width", "1400",
                    "--height", "1100"]

        def anchor(k, source, kind):
            return [args.anchor_python, "-c", ANCHOR, source, str(work / f"anchor{k}.png"), str(cartopy_dir), kind]

        def ours_module(k):
            request = json.dumps({"model": "hrrr", "date": "20230914", "cycle": 11, "forecast_hour": 12,
                                  "source": "nomads", "domains": ["conus"],
                                  "direct_recipes": ["composite_reflectivity"], "width": 1400, "height": 1100,
                                  "out": str(work / f"maps{k}")})
            return [sys.executable, "-c", MODULE, request]

        def module_env(k):
            # Each process its own empty cache: the file is downloaded from the loopback every time.
            cache = work / f"cache{k}"
            shutil.rmtree(cache, ignore_errors=True)
            return dict(env, CORVANE_URL_REWRITE=f"https://={base}/,http://={base}/", CORVANE_CACHE_DIR=str(cache),
                        CORVANE_NOMADS_RATE_STATE=str(work / f"nomads{k}.state"),
                        CORVANE_NOMADS_MIN_INTERVAL_MS="1")

        cases = {
            "rendertool": (ours_tool, lambda k: anchor(k, str(hrrr), "temperature"), lambda k: env),
            "module": (ours_module, lambda k: anchor(k, served, "reflectivity"), module_env),
        }
        if args.case != "both":
            cases = {args.case: cases[args.case]}
        results = {}
        cpu_results = {}
        for r in range(args.rounds):
            for case, (ours_cmd, anchor_cmd, case_env) in cases.items():
                for setting, crew in (("one_core", 1), ("all_cores", ncpu)):
                    sides = ["ours", "anchor"] if r % 2 == 0 else ["anchor", "ours"]
                    for side in sides:
                        before = load()
                        make = ours_cmd if side == "ours" else anchor_cmd
                        wall, rss, cpu = run_side([make(k) for k in range(crew)],
                                                  [case_env(k) for k in range(crew)])
                        per_map = wall / crew
                        results.setdefault((case, setting, side), []).append(per_map)
                        cpu_results.setdefault((case, setting, side), []).append(cpu / crew)
                        print(f"round {r} {case:<10} {setting:<9} {side:<6} load {before}  per_map_ms={per_map:.0f} "
                              f"cpu_ms_per_map={cpu / crew:.0f} peak_rss_mb={max(rss):.0f}", flush=True)
        print(f"\n{ncpu} CPUs, load now {load()}")
        for (case, setting, side), values in sorted(results.items()):
            if side != "ours":
                continue
            theirs = results[(case, setting, "anchor")]
            ratios = sorted(a / o for o, a in zip(values, theirs))
            print(f"{case:<10} {setting:<9} ours {statistics.median(values):.0f} ms/map, anchor "
                  f"{statistics.median(theirs):.0f} ms/map: anchor / ours = {statistics.median(ratios):.1f} "
                  f"(range {ratios[0]:.1f}-{ratios[-1]:.1f})")
            ours_cpu, theirs_cpu = cpu_results[(case, setting, side)], cpu_results[(case, setting, "anchor")]
            cpu_ratios = sorted(a / o for o, a in zip(ours_cpu, theirs_cpu))
            print(f"{'':<10} {setting:<9} CPU: ours {statistics.median(ours_cpu):.0f} ms/map, anchor "
                  f"{statistics.median(theirs_cpu):.0f} ms/map: anchor / ours = {statistics.median(cpu_ratios):.1f} "
                  f"(range {cpu_ratios[0]:.1f}-{cpu_ratios[-1]:.1f})")
    finally:
        stop(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
