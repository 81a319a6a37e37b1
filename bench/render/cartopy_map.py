#!/usr/bin/env python3
"""The same HRRR map with matplotlib + cartopy, as the speed reference for render_bench.

  cartopy_map.py VALUES.f32 LATLON.f64 NX NY BASEMAP_DIR OUT.png [--maps N]

VALUES/LATLON come from `gribinfo values|latlon`. BASEMAP_DIR holds natural_earth_10m (coastline,
lakes, admin-0 lines) and natural_earth_50m-named state lines under cartopy's folder layout, made by
run.sh. Grid points are projected once; each map then draws what the renderer's map shows:
contourf, coastlines/borders/states, the lake outlines (the renderer's lake fill lies under the
data), a colour bar, the title and the two subtitles (level, forecast hour), and savefig at
1400x1100. Prints one JSON line with the per-map times; median_ms is the median of the maps after
the first (which reads the shapefiles).
"""
import json
import sys
import time

import numpy as np
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import cartopy  # noqa: E402
import cartopy.crs as ccrs  # noqa: E402
import cartopy.feature as cfeature  # noqa: E402


def main():
    values_path, latlon_path, nx, ny, basemap, out = sys.argv[1:7]
    maps = int(sys.argv[sys.argv.index("--maps") + 1]) if "--maps" in sys.argv else 3
    nx, ny = int(nx), int(ny)
    cartopy.config["data_dir"] = basemap
    cartopy.config["pre_existing_data_dir"] = basemap
    values = np.fromfile(values_path, dtype="<f4").reshape(ny, nx)
    values = (values - 273.15) * 1.8 + 32.0
    ll = np.fromfile(latlon_path, dtype="<f8")
    lat = ll[0::2].reshape(ny, nx)  # (latitude, longitude) pairs per point
    lon = ll[1::2].reshape(ny, nx)
    lon = np.where(lon > 180, lon - 360, lon)
    globe = ccrs.Globe(semimajor_axis=6370000, semiminor_axis=6370000)
    proj = ccrs.LambertConformal(central_longitude=-97.5, central_latitude=38.5,
                                 standard_parallels=(38.5, 38.5), globe=globe)
    t0 = time.perf_counter()
    pts = proj.transform_points(ccrs.PlateCarree(globe=globe), lon, lat)
    x, y = pts[..., 0], pts[..., 1]
    project_ms = (time.perf_counter() - t0) * 1000
    states = cfeature.NaturalEarthFeature("cultural", "admin_1_states_provinces_lines", "50m",
                                          facecolor="none")
    borders = cfeature.NaturalEarthFeature("cultural", "admin_0_boundary_lines_land", "10m",
                                           facecolor="none")
    lakes = cfeature.NaturalEarthFeature("physical", "lakes", "10m")
    levels = np.arange(-60, 122, 2)
    times = []
    for i in range(maps):
        t = time.perf_counter()
        fig = plt.figure(figsize=(14, 11), dpi=100)
        ax = plt.axes(projection=proj)
        ax.set_extent([np.nanmin(x), np.nanmax(x), np.nanmin(y), np.nanmax(y)], crs=proj)
        cf = ax.contourf(x, y, values, levels=levels, cmap="turbo", extend="both", transform=proj)
        ax.coastlines(resolution="10m", linewidth=0.8)
        ax.add_feature(borders, edgecolor="black", linewidth=0.6)
        ax.add_feature(states, edgecolor="black", linewidth=0.4)
        ax.add_feature(lakes, facecolor="none", edgecolor="#4a8fd0", linewidth=0.6)
        fig.colorbar(cf, ax=ax, orientation="vertical", shrink=0.8)
        ax.set_title("Temperature (F)")
        ax.set_title("Ground or Water Surface", loc="left", fontsize=10)
        ax.set_title("F001", loc="right", fontsize=10)
        fig.savefig(out)
        plt.close(fig)
        times.append((time.perf_counter() - t) * 1000)
    # The first map reads the shapefiles and builds the feature geometries; the maps after it are
    # the warm ones (the renderer's numbers are warm too: its first render is reported apart).
    warm = sorted(times[1:]) if len(times) > 1 else times
    print(json.dumps({"case": "cartopy_hrrr_1400x1100", "project_once_ms": round(project_ms, 1),
                      "map_ms": [round(v, 1) for v in times], "median_ms": round(warm[len(warm) // 2], 1)}))


if __name__ == "__main__":
    main()
