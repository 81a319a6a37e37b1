"""The Python loop that sequence_run.py times against the satellite batch: for each scan, read C01, C02
and C03 with netCDF4 (raw integers, fill and valid range masked, scaled), resample C01 and C03 onto the
0.5 km C02 grid, colour GeoColor with numpy (gamma 1/2.2), draw it on a Lambert conformal cartopy map of
the scene's bounds with the coastlines, borders, state lines and lakes of the repository's basemap,
title it and save a 1400 x 1100 PNG; then join the PNGs into a looping GIF with Pillow.

--workers 1 draws the frames one after another in this process and lets Pillow quantise them as it
saves; --workers N forks a pool of N that draws the frames and quantises each (Pillow's own quantiser),
and the parent saves the GIF of the paletted frames. The basemap lines are read once, kept to the
scenes' box, before the pool forks. Prints one JSON line: the seconds from the first read to the GIF
on disk, and the sum of the peak resident memory of the processes (kB).

Usage: sequence_anchor.py --out DIR --basemap NATURAL_EARTH_10M_DIR --workers N --scan C01,C02,C03 ...
"""

import argparse
import json
import multiprocessing
import os
import resource
import sys
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import cartopy.crs as ccrs  # noqa: E402
import cartopy.feature as cfeature  # noqa: E402
import netCDF4  # noqa: E402
import numpy as np  # noqa: E402
import shapefile  # noqa: E402
import shapely.geometry as sg  # noqa: E402
from PIL import Image  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support" / "goes_fixtures"))
from geocolor_reference import axis, gamma, scaled  # noqa: E402
from make_goes_c02_standin import axis_resample, bilinear  # noqa: E402

LAYERS = (("ne_10m_coastline", "black", 0.8), ("ne_10m_admin_0_boundary_lines_land", "black", 0.6),
          ("ne_10m_admin_1_states_provinces_lines", "#444444", 0.4), ("ne_10m_lakes", "#4a8fd0", 0.6))
FEATURES = []


def read_layers(folder, box):
    west, east, south, north = box
    area = sg.box(west, south, east, north)
    for name, colour, width in LAYERS:
        with open(folder / f"{name}.shp", "rb") as shp, open(folder / f"{name}.shx", "rb") as shx:
            reader = shapefile.Reader(shp=shp, shx=shx)
            kept = []
            for s in reader.iterShapes():
                b = s.bbox if s.shapeType != 0 else None
                if b and b[0] <= east and b[2] >= west and b[1] <= north and b[3] >= south:
                    kept.append(sg.shape(s).intersection(area))
        FEATURES.append((cfeature.ShapelyFeature(kept, ccrs.PlateCarree()), colour, width))


def scene_crs(ds):
    p = ds["goes_imager_projection"]
    globe = ccrs.Globe(semimajor_axis=float(p.semi_major_axis), semiminor_axis=float(p.semi_minor_axis))
    return ccrs.Geostationary(central_longitude=float(p.longitude_of_projection_origin),
                              satellite_height=float(p.perspective_point_height), sweep_axis=p.sweep_angle_axis,
                              globe=globe), float(p.perspective_point_height)


def bounds(crs, x, y):
    """Longitude/latitude box of the scene's edges, widened by 2 % (at least 0.1 degree)."""
    xs = np.concatenate([x, np.full(len(y), x[-1]), x[::-1], np.full(len(y), x[0])])
    ys = np.concatenate([np.full(len(x), y[0]), y, np.full(len(x), y[-1]), y[::-1]])
    ll = ccrs.PlateCarree().transform_points(crs, xs, ys)
    ok = np.isfinite(ll[:, 0]) & np.isfinite(ll[:, 1])
    w, e, s, n = ll[ok, 0].min(), ll[ok, 0].max(), ll[ok, 1].min(), ll[ok, 1].max()
    dlon, dlat = max(0.02 * (e - w), 0.1), max(0.02 * (n - s), 0.1)
    return [w - dlon, e + dlon, s - dlat, n + dlat]


def scene_box(c02):
    with netCDF4.Dataset(c02) as d2:
        crs, h = scene_crs(d2)
        return bounds(crs, axis(d2, "x")[::20] * h, axis(d2, "y")[::20] * h)


def draw(task):
    (c01, c02, c03), png, quantise = task
    d2 = netCDF4.Dataset(c02)
    crs, h = scene_crs(d2)
    bx, by = axis(d2, "x"), axis(d2, "y")
    chans = {2: scaled(d2, "CMI")}
    for ch, path in ((1, c01), (3, c03)):
        with netCDF4.Dataset(path) as d:
            chans[ch] = bilinear(scaled(d, "CMI"), axis_resample(axis(d, "y"), by), axis_resample(axis(d, "x"), bx))
    start = d2.time_coverage_start
    d2.close()
    with np.errstate(invalid="ignore"):
        r = chans[2].astype(np.float64) * 100.0
        b = chans[1].astype(np.float64) * 100.0
        g = 0.45 * b + (0.1 * (chans[3].astype(np.float64) * 100.0) + 0.45 * r)
        ok = np.isfinite(r) & np.isfinite(g) & np.isfinite(b)
        e = 0.45454545454545453
        rgba = np.stack([gamma(r / 100, e), gamma(g / 100, e), gamma(b / 100, e), np.full(r.shape, 255.0)],
                        -1).astype(np.uint8)
    rgba[~ok] = 0
    x, y = bx * h, by * h
    dx, dy = (x[-1] - x[0]) / (len(x) - 1), (y[0] - y[-1]) / (len(y) - 1)
    box = bounds(crs, x[::20], y[::20])
    fig = plt.figure(figsize=(14, 11), dpi=100)
    ax = fig.add_axes([0.02, 0.02, 0.96, 0.9], projection=ccrs.LambertConformal(
        central_longitude=(box[0] + box[1]) / 2, central_latitude=(box[2] + box[3]) / 2))
    ax.set_extent(box, crs=ccrs.PlateCarree())
    ax.imshow(rgba, origin="upper", transform=crs, interpolation="nearest",
              extent=(x[0] - dx / 2, x[-1] + dx / 2, y[-1] - dy / 2, y[0] + dy / 2))
    for feature, colour, width in FEATURES:
        ax.add_feature(feature, facecolor="none", edgecolor=colour, linewidth=width)
    fig.suptitle("GeoColor", x=0.02, ha="left", fontsize=14)
    ax.set_title(f"Goes Mesoscale 1 {start}", loc="left", fontsize=10)
    ax.set_title("ABI-L2-CMIPM1", loc="right", fontsize=10)
    fig.savefig(png)
    plt.close(fig)
    frame = Image.open(png).convert("RGB")
    if quantise:
        frame = frame.quantize()
    return frame, os.getpid(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--basemap", required=True)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--scan", action="append", required=True)
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    scans = [s.split(",") for s in args.scan]
    t0 = time.perf_counter()
    boxes = [scene_box(s[1]) for s in scans]
    read_layers(Path(args.basemap), (min(b[0] for b in boxes), max(b[1] for b in boxes),
                                     min(b[2] for b in boxes), max(b[3] for b in boxes)))
    tasks = [(s, str(out / f"frame_{i}.png"), args.workers > 1) for i, s in enumerate(scans)]
    if args.workers > 1:
        with multiprocessing.get_context("fork").Pool(args.workers) as pool:
            done = pool.map(draw, tasks, chunksize=1)
    else:
        done = [draw(t) for t in tasks]
    frames = [d[0] for d in done]
    frames[0].save(out / "sequence.gif", save_all=True, append_images=frames[1:], duration=180, loop=0)
    seconds = time.perf_counter() - t0
    peaks = {}
    for _, pid, rss in done:
        peaks[pid] = max(peaks.get(pid, 0), rss)
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    total = own + sum(v for pid, v in peaks.items() if pid != os.getpid())
    print(json.dumps({"seconds": seconds, "peak_rss_kb_sum": total}))


if __name__ == "__main__":
    main()
