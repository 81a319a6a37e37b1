#!/usr/bin/env python3
"""Direct maps against matplotlib + cartopy on the same inputs, in one run.

    compare.py DIRECT_RENDER_BENCH NATURAL_EARTH_DIR [--only N] [--passes N]

Runs direct_render_bench with --dump (it times its own batches and writes what every map draws),
then draws the same maps with matplotlib and cartopy: the grid projected once per map into the
grid's own Lambert projection, the fill as filled contours with the same levels and colours (values
below a mask left out), labelled contour lines, wind barbs at the same strides, streamlines seeded as
densely as ours, coastlines, country borders, state lines and the lake outlines from the same
Natural Earth 1:110m files, a colour bar, the title and the two subtitles,
saved as a PNG of the same size (the precipitation-type panels as one 2 x 2 figure).

matplotlib draws on one core, so "one process" is compared with corvane on one render thread and
one pool worker, and a crew of as many processes as there are cores (each drawing whole maps) with
corvane on its default render threads. The ratio is matplotlib time per map / corvane time per map,
each the median of several passes over all maps (the spread, fastest to slowest pass, beside it).
matplotlib and cartopy are benchmark oracles only: install them in a separate virtualenv, never in
the project's.
"""
import argparse
import json
import multiprocessing
import os
import subprocess
import tempfile
import time

import numpy as np
import matplotlib

matplotlib.use("Agg")
import matplotlib.axes as maxes  # noqa: E402
import matplotlib.colors as mcolors  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import cartopy.crs as ccrs  # noqa: E402
from cartopy.io import shapereader  # noqa: E402

_state = {}


def _load(path, nx, ny):
    return np.fromfile(path, dtype=np.float32).reshape(ny, nx)


def _init(dump, natural_earth):
    matplotlib.use("Agg")
    lines = []
    for name in ("ne_110m_coastline", "ne_110m_admin_0_boundary_lines_land",
                 "ne_110m_admin_1_states_provinces_lines"):
        lines.append(list(shapereader.Reader(os.path.join(natural_earth, name + ".shp")).geometries()))
    lakes = os.path.join(natural_earth, "ne_110m_lakes.shp")
    _state["lakes"] = list(shapereader.Reader(lakes).geometries()) if os.path.exists(lakes) else []
    _state["dump"], _state["lines"] = dump, lines


def _cmap_norm(m):
    levels, colors, extend = m["levels"], m["colors"], m["extend"].lower()
    bins = len(levels) - 1 + (extend in ("min", "both")) + (extend in ("max", "both"))
    cmap = mcolors.ListedColormap(colors)
    if cmap.N < bins:
        cmap = mcolors.LinearSegmentedColormap.from_list("scale", colors, N=bins)
    return cmap, mcolors.BoundaryNorm(levels, cmap.N, extend=extend)


def _draw(ax, m, proj):
    d = _state["dump"]
    nx, ny = m["nx"], m["ny"]
    lat = _load(os.path.join(d, m["stem"] + "_lat.f32"), nx, ny)
    lon = _load(os.path.join(d, m["stem"] + "_lon.f32"), nx, ny)
    xyz = proj.transform_points(ccrs.PlateCarree(), lon, lat)  # the points, projected once
    x, y = xyz[..., 0], xyz[..., 1]
    fill = _load(os.path.join(d, m["stem"] + "_fill.f32"), nx, ny)
    if m["mask_below"] is not None:
        fill = np.ma.masked_less(fill, m["mask_below"])
    fill = np.ma.masked_invalid(fill)
    w, e, s, n = m["domain"]
    ax.set_extent([w, e, s, n], crs=ccrs.PlateCarree())
    filled = None
    if len(m["levels"]) >= 2:
        cmap, norm = _cmap_norm(m)
        filled = ax.contourf(x, y, fill, levels=m["levels"], cmap=cmap, norm=norm, extend=m["extend"].lower())
    for k, c in enumerate(m["contours"]):
        z = np.ma.masked_invalid(_load(os.path.join(d, f'{m["stem"]}_contour{k}.f32'), nx, ny))
        lines = ax.contour(x, y, z, levels=c["levels"], colors=[c["color"]], linewidths=c["width"])
        if c["labels"]:
            ax.clabel(lines, fmt="%g", fontsize=7)
    if "barbs" in m:
        sx, sy = m["barbs"]["stride_x"], m["barbs"]["stride_y"]
        u = _load(os.path.join(d, m["stem"] + "_u.f32"), nx, ny)
        v = _load(os.path.join(d, m["stem"] + "_v.f32"), nx, ny)
        ax.barbs(x[::sy, ::sx], y[::sy, ::sx], u[::sy, ::sx], v[::sy, ::sx], length=5, linewidth=0.6)
    if "streamlines" in m:
        # streamplot wants evenly spaced axes: the grid's own projection makes them so, up to the
        # figure of the earth, so the grid's edges are spaced evenly; seeds as dense as ours.
        s = m["streamlines"]
        u = _load(os.path.join(d, m["stem"] + "_su.f32"), nx, ny)
        v = _load(os.path.join(d, m["stem"] + "_sv.f32"), nx, ny)
        xs = np.linspace(np.nanmean(x[:, 0]), np.nanmean(x[:, -1]), nx)
        ys = np.linspace(np.nanmean(y[0, :]), np.nanmean(y[-1, :]), ny)
        if ys[0] > ys[-1]:  # rows from north to south: streamplot wants rising axes
            ys, u, v = ys[::-1], u[::-1], v[::-1]
        if xs[0] > xs[-1]:
            xs, u, v = xs[::-1], u[:, ::-1], v[:, ::-1]
        density = max(nx / max(s["stride_x"], 1), ny / max(s["stride_y"], 1)) / 30.0
        # matplotlib's own streamplot: the points are already in the axes' projection (cartopy's
        # override would regrid them again).
        maxes.Axes.streamplot(ax, xs, ys, u, v, density=max(density, 0.5), color="black", linewidth=0.5,
                              arrowsize=0.5)
    if _state["lakes"]:
        # Outlines only: our lake fill lies under the data.
        ax.add_geometries(_state["lakes"], crs=ccrs.PlateCarree(), facecolor="none", edgecolor="#4a8fd0",
                          linewidth=0.6)
    for geoms, width in zip(_state["lines"], (0.7, 0.7, 0.4)):
        ax.add_geometries(geoms, crs=ccrs.PlateCarree(), facecolor="none", edgecolor="black", linewidth=width)
    return filled


def _titles(ax, m):
    ax.set_title(m["title"])
    if m.get("subtitle_left"):
        ax.set_title(m["subtitle_left"], loc="left", fontsize=9)
    if m.get("subtitle_right"):
        ax.set_title(m["subtitle_right"], loc="right", fontsize=9)


def _projection(m):
    if "lambert" in m:
        p1, p2, lon0 = m["lambert"]
        return ccrs.LambertConformal(central_longitude=lon0, standard_parallels=(p1, p2))
    return ccrs.PlateCarree()


def draw_map(group):
    """One output picture: a single map, or the panels of a composite. Returns seconds."""
    t0 = time.perf_counter()
    first = group[0]
    if len(group) == 1:
        fig = plt.figure(figsize=(first["width"] / 100, first["height"] / 100), dpi=100)
        proj = _projection(first)
        ax = fig.add_subplot(1, 1, 1, projection=proj)
        filled = _draw(ax, first, proj)
        if filled is not None:
            fig.colorbar(filled, ax=ax, shrink=0.85, pad=0.02)
        _titles(ax, first)
    else:
        cols = 2
        rows = (len(group) + 1) // 2
        fig = plt.figure(figsize=(cols * first["width"] / 100, rows * first["height"] / 100), dpi=100)
        for i, m in enumerate(group):
            proj = _projection(m)
            ax = fig.add_subplot(rows, cols, i + 1, projection=proj)
            filled = _draw(ax, m, proj)
            if filled is not None:
                fig.colorbar(filled, ax=ax, orientation="horizontal", shrink=0.8, pad=0.03)
            _titles(ax, m)
    out = os.path.join(_state["dump"], "mpl_" + (first["panel_of"] or first["stem"]) + ".png")
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return time.perf_counter() - t0


def _median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else 0.5 * (v[n // 2 - 1] + v[n // 2])


def _load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("natural_earth")
    ap.add_argument("--only", type=int, default=0, help="draw only the first N pictures")
    ap.add_argument("--passes", type=int, default=3, help="passes over all pictures per setting")
    a = ap.parse_args()
    passes = max(a.passes, 1)
    with tempfile.TemporaryDirectory() as dump:
        print(subprocess.run([a.bench, "--dump", dump], check=True, capture_output=True, text=True).stdout,
              end="")
        with open(os.path.join(dump, "maps.json")) as f:
            doc = json.load(f)
        groups, by_panel = [], {}
        for m in doc["maps"]:
            if m["panel_of"]:
                if m["panel_of"] not in by_panel:
                    by_panel[m["panel_of"]] = []
                    groups.append(by_panel[m["panel_of"]])
                by_panel[m["panel_of"]].append(m)
            else:
                groups.append([m])
        if a.only:
            groups = groups[: a.only]
        corvane = doc["corvane"]

        _init(dump, a.natural_earth)
        draw_map(groups[0])  # warm-up: imports, fonts and first-call costs
        print(f"matplotlib load before: {_load_average()}")
        ones = [sum(draw_map(g) for g in groups) * 1000.0 / len(groups) for _ in range(passes)]

        cores = os.cpu_count() or 1
        ctx = multiprocessing.get_context("fork")
        with ctx.Pool(cores, _init, (dump, a.natural_earth)) as pool:
            pool.map(draw_map, [groups[0]] * cores)  # warm-up in every process
            crews = []
            for _ in range(passes):
                t0 = time.perf_counter()
                pool.map(draw_map, groups, chunksize=1)
                crews.append((time.perf_counter() - t0) * 1000.0 / len(groups))
        print(f"matplotlib load after: {_load_average()}")

    one, crew = _median(ones), _median(crews)
    print(f"matplotlib+cartopy, {len(groups)} pictures, median (fastest-slowest) of {passes} passes:")
    print(f"  one process:        {one:8.1f} ms/map ({min(ones):.1f}-{max(ones):.1f})")
    print(f"  {cores} processes:        {crew:8.1f} ms/map ({min(crews):.1f}-{max(crews):.1f})")
    print(f"corvane, {corvane['maps']} maps, median (fastest-slowest) of its runs:")
    lo, hi = corvane["one_thread_spread"]
    print(f"  one thread:         {corvane['one_thread_ms_per_map']:8.1f} ms/map ({lo:.1f}-{hi:.1f})")
    lo, hi = corvane["default_spread"]
    print(f"  default threads:    {corvane['default_ms_per_map']:8.1f} ms/map ({lo:.1f}-{hi:.1f})")
    print(f"ratio one process / one thread:         {one / corvane['one_thread_ms_per_map']:.1f}x")
    print(f"ratio {cores} processes / default threads:   {crew / corvane['default_ms_per_map']:.1f}x")


if __name__ == "__main__":
    main()
