#!/usr/bin/env python3
"""render_wrf_map against matplotlib + cartopy as WRF users plot, side by side in one process.

  wrf_map.py WRF_FILE SHARED_TESTDATA [--reps N] [--sizes 200,1000] [--cpu K] [--out DIR]

Needs a Python with corvane (the build tree on PYTHONPATH, or installed), netCDF4, matplotlib and
cartopy (from PyPI: for this benchmark only). The process is pinned to one CPU before anything is
imported, so both sides draw on one core (the renderer's thread pool sizes itself to the affinity).

WRF_FILE's T2 at the first time, with XLAT and XLONG, is drawn at 1100 x 850 with the filled basemap,
4 K contours, colour bar and title; each size in --sizes is the grid refined bilinearly to that many
points a side (200 is the file's own grid for wrf_tip_d1.nc). Both sides take the arrays in memory:
- corvane: render_wrf_map (spec projection from the file's MAP_PROJ attributes), PNG written;
- cartopy: LambertConformal from the same attributes on the 6,370 km sphere, contourf and contour
  with transform=PlateCarree, coastlines, borders and states from Natural Earth (10 m coast and
  borders, 50 m states, assembled from SHARED_TESTDATA in cartopy's folder layout), colour bar,
  title, savefig at 1100 x 850.
The first map of each side is timed apart (basemap layers read, caches warmed); the following
--reps maps alternate between the sides. Prints one JSON line per size with both medians and the
ratio corvane / cartopy (the goal is 0.05 or less).
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time
import zipfile
from pathlib import Path


def pin_one_cpu(cpu):
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu if cpu is not None else cpus[-1]})
    for key in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[key] = "1"


def natural_earth_for_cartopy(shared, folder):
    root = folder / "shapefiles" / "natural_earth"
    physical, cultural = root / "physical", root / "cultural"
    physical.mkdir(parents=True)
    cultural.mkdir(parents=True)
    with zipfile.ZipFile(shared / "natural_earth_10m" / "ne_10m_coastline.zip") as z:
        z.extractall(physical)
    for path in (shared / "natural_earth_10m").glob("ne_10m_admin_0_boundary_lines_land.*"):
        (cultural / path.name).symlink_to(path)
    for path in (shared / "natural_earth_50m").glob("ne_50m_admin_1_states_provinces_lines.*"):
        (cultural / path.name).symlink_to(path)
    return folder


def refine(a, n):
    """Bilinear resampling of a 2-D array to n x n points over the same index range."""
    import numpy as np
    ny, nx = a.shape
    y, x = np.linspace(0, ny - 1, n), np.linspace(0, nx - 1, n)
    y0, x0 = np.minimum(y.astype(int), ny - 2), np.minimum(x.astype(int), nx - 2)
    fy, fx = (y - y0)[:, None], (x - x0)[None, :]
    a00, a01 = a[y0][:, x0], a[y0][:, x0 + 1]
    a10, a11 = a[y0 + 1][:, x0], a[y0 + 1][:, x0 + 1]
    return (a00 * (1 - fy) * (1 - fx) + a01 * (1 - fy) * fx + a10 * fy * (1 - fx) + a11 * fy * fx)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("wrf_file", type=Path)
    parser.add_argument("shared", type=Path)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--sizes", default="200,1000")
    parser.add_argument("--cpu", type=int)
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    pin_one_cpu(args.cpu)

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import cartopy
    import cartopy.crs as ccrs
    import cartopy.feature as cfeature
    import netCDF4
    import numpy as np
    import corvane

    out = args.out or Path(tempfile.mkdtemp(prefix="wrf-map-bench-"))
    out.mkdir(parents=True, exist_ok=True)
    data_dir = natural_earth_for_cartopy(args.shared, Path(tempfile.mkdtemp(prefix="wrf-map-bench-ne-")))
    cartopy.config["data_dir"] = str(data_dir)
    cartopy.config["pre_existing_data_dir"] = str(data_dir)

    with netCDF4.Dataset(args.wrf_file) as nc:
        t2 = np.asarray(nc["T2"][0], dtype=np.float64)
        lat = np.asarray(nc["XLAT"][0] if nc["XLAT"].ndim == 3 else nc["XLAT"][:], dtype=np.float64)
        lon = np.asarray(nc["XLONG"][0] if nc["XLONG"].ndim == 3 else nc["XLONG"][:], dtype=np.float64)
        attrs = {k: float(nc.getncattr(k)) for k in ("TRUELAT1", "TRUELAT2", "STAND_LON", "CEN_LAT", "CEN_LON")}
        map_proj = int(nc.MAP_PROJ)
    levels = np.arange(np.floor(t2.min() / 2) * 2, np.ceil(t2.max() / 2) * 2 + 1, 2.0)
    contours = levels[::2]
    projection = {"map_proj": map_proj, **{k.lower(): v for k, v in attrs.items()}}

    globe = ccrs.Globe(semimajor_axis=6370000, semiminor_axis=6370000)
    lambert = ccrs.LambertConformal(central_longitude=attrs["STAND_LON"], central_latitude=attrs["CEN_LAT"],
                                    standard_parallels=(attrs["TRUELAT1"], attrs["TRUELAT2"]), globe=globe)
    borders = cfeature.NaturalEarthFeature("cultural", "admin_0_boundary_lines_land", "10m", facecolor="none")
    states = cfeature.NaturalEarthFeature("cultural", "admin_1_states_provinces_lines", "50m", facecolor="none")

    for size in [int(s) for s in args.sizes.split(",")]:
        if size == t2.shape[0] and size == t2.shape[1]:
            la, lo, f = lat, lon, t2
        else:
            la, lo, f = refine(lat, size), refine(lon, size), refine(t2, size)
        spec = {"output_path": str(out / f"corvane_{size}.png"), "product_key": "T2", "field_units": "K",
                "scale": {"kind": "palette", "palette": "temperature", "levels": levels.tolist()},
                "projection": projection, "title": "WRF 2 m temperature (K)", "basemap_style": "filled",
                "contour": {"levels": contours.tolist()}}

        def ours():
            t = time.perf_counter()
            corvane.render_wrf_map(spec, la, lo, f, contour_field=f)
            return (time.perf_counter() - t) * 1000

        def theirs():
            t = time.perf_counter()
            fig = plt.figure(figsize=(11, 8.5), dpi=100)
            ax = plt.axes(projection=lambert)
            cf = ax.contourf(lo, la, f, levels=levels, cmap="turbo", extend="both", transform=ccrs.PlateCarree())
            ax.contour(lo, la, f, levels=contours, colors="black", linewidths=0.6, transform=ccrs.PlateCarree())
            ax.coastlines(resolution="10m", linewidth=0.8)
            ax.add_feature(borders, edgecolor="black", linewidth=0.6)
            ax.add_feature(states, edgecolor="black", linewidth=0.4)
            fig.colorbar(cf, ax=ax, orientation="horizontal", pad=0.04, shrink=0.9)
            ax.set_title("WRF 2 m temperature (K)")
            fig.savefig(out / f"cartopy_{size}.png")
            plt.close(fig)
            return (time.perf_counter() - t) * 1000

        first_ours, first_theirs = ours(), theirs()
        ours_ms, theirs_ms = [], []
        for _ in range(args.reps):
            ours_ms.append(ours())
            theirs_ms.append(theirs())
        median_ours, median_theirs = statistics.median(ours_ms), statistics.median(theirs_ms)
        print(json.dumps({"case": f"wrf_t2_{size}x{size}_1100x850_filled_contours",
                          "cpu_affinity": sorted(os.sched_getaffinity(0)),
                          "loadavg": open("/proc/loadavg").read().split()[:3],
                          "corvane_first_ms": round(first_ours, 1), "corvane_median_ms": round(median_ours, 1),
                          "cartopy_first_ms": round(first_theirs, 1), "cartopy_median_ms": round(median_theirs, 1),
                          "ratio": round(median_ours / median_theirs, 4), "goal": 0.05}), flush=True)
    print(json.dumps({"outputs": str(out)}), file=sys.stderr)


if __name__ == "__main__":
    main()
