"""The anchor of the hour-runner benchmark: matplotlib + cartopy draw the kind of map the direct
lane draws (filled contours with a colour bar, contour lines, wind barbs, coastlines, borders,
state lines and lakes from the carried Natural Earth 10 m layers, title, 1400 x 1100 PNG) of the
field hour_runner_bench wrote, for ten products spread over the bench's three domains. Prints
"anchor maps={} total_ms={} per_map_ms={}". Runs in a bench-only virtual environment (run.sh);
it is an independent yardstick, never part of the product.

    anchor_maps.py FIELD_BIN OUT_DIR [ASSETS_BASEMAP]

With --spec (bench/render_maps), it draws the maps a JSON document lists instead, each with its own
fill levels and colour map, contour field and levels and barb components (float32 files on one
latitude/longitude grid), after one untimed map:

    anchor_maps.py --spec SPEC_JSON OUT_DIR [ASSETS_BASEMAP]
"""
import os
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import patheffects  # noqa: E402
import numpy as np  # noqa: E402
import cartopy.crs as ccrs  # noqa: E402
import shapefile  # noqa: E402  (pyshp, installed with cartopy)
from shapely.geometry import shape  # noqa: E402

DOMAINS = {
    "conus": ((-127.0, -66.0, 23.0, 51.5), ccrs.LambertConformal(central_longitude=-96.5, standard_parallels=(33, 45))),
    "europe": ((-12.0, 35.0, 34.0, 62.0), ccrs.LambertConformal(central_longitude=11.5, standard_parallels=(40, 56))),
    "australia": ((110.0, 156.0, -45.0, -10.0), ccrs.LambertConformal(central_longitude=133.0, central_latitude=-27.5, standard_parallels=(-20, -40))),
}
CMAPS = ["turbo", "viridis", "magma", "RdBu_r", "coolwarm", "YlGnBu", "BrBG", "plasma", "cividis", "Spectral_r"]


def read_field(path):
    with open(path, "rb") as f:
        nx, ny = np.frombuffer(f.read(8), dtype=np.uint32)
        n = int(nx) * int(ny)
        lat = np.frombuffer(f.read(4 * n), dtype=np.float32).reshape(ny, nx)
        lon = np.frombuffer(f.read(4 * n), dtype=np.float32).reshape(ny, nx)
        val = np.frombuffer(f.read(4 * n), dtype=np.float32).reshape(ny, nx)
    return lat, lon, val


def layers(basemap):
    folder = os.path.join(basemap, "natural_earth_10m")
    out = []
    for name, width in (("ne_10m_coastline", 0.8), ("ne_10m_admin_0_boundary_lines_land", 0.7),
                        ("ne_10m_admin_1_states_provinces_lines", 0.4), ("ne_10m_lakes", 0.4)):
        base = os.path.join(folder, name)
        # The carried layers have no attribute tables: read the geometry files alone.
        with open(base + ".shp", "rb") as shp, open(base + ".shx", "rb") as shx:
            reader = shapefile.Reader(shp=shp, shx=shx)
            out.append(([shape(s.__geo_interface__) for s in reader.shapes()], width))
    return out


def draw(i, lat, lon, val, slug, lines, out_dir):
    (west, east, south, north), proj = DOMAINS[slug]
    # The domain and a margin only, with the basemap lines clipped once per domain and the barbs
    # thinned, as the spec mode below and the direct lane do: projecting the whole globe's field,
    # barbs and lines for every map would make the anchor slower than a competent script.
    pad = 5.0
    rows = np.flatnonzero((lat[:, 0] >= south - pad) & (lat[:, 0] <= north + pad))
    cols = np.flatnonzero((lon[0, :] >= west - pad) & (lon[0, :] <= east + pad))
    window = (slice(rows[0], rows[-1] + 1), slice(cols[0], cols[-1] + 1))
    lat, lon, val = lat[window], lon[window], val[window]
    fig = plt.figure(figsize=(14, 11), dpi=100)
    ax = fig.add_axes([0.02, 0.03, 0.86, 0.88], projection=proj)
    ax.set_extent([west, east, south, north], crs=ccrs.PlateCarree())
    data = ccrs.PlateCarree()
    filled = ax.contourf(lon, lat, val, levels=24, cmap=CMAPS[i % len(CMAPS)], transform=data)
    major = ax.contour(lon, lat, val, levels=12, colors="black", linewidths=0.8, transform=data)
    ax.clabel(major, major.levels[::2], fontsize=8, fmt="%g")
    gy, gx = np.gradient(val)
    step = 2
    ax.barbs(lon[::step, ::step], lat[::step, ::step], -gy[::step, ::step] * 5, gx[::step, ::step] * 5,
             length=5, linewidth=0.5, transform=data)
    for geoms, width in clipped_layers(lines, slug, (west - pad, south - pad, east + pad, north + pad)):
        ax.add_geometries(geoms, data, facecolor="none", edgecolor="black", linewidth=width)
    cax = fig.add_axes([0.9, 0.03, 0.02, 0.88])
    fig.colorbar(filled, cax=cax)
    fig.suptitle(f"anchor map {i}: {slug}", x=0.02, ha="left", fontsize=14)
    fig.savefig(os.path.join(out_dir, f"anchor_{i}_{slug}.png"))
    plt.close(fig)


_CLIPPED = {}


def clipped_layers(lines, slug, box):
    """The basemap lines cut to a domain's box once per domain (timed with the first map there), as
    the direct lane keeps its projected basemap per domain."""
    if slug not in _CLIPPED:
        from shapely.geometry import box as make_box

        frame = make_box(*box)
        _CLIPPED[slug] = [([g.intersection(frame) for g in geoms if g.intersects(frame)], width)
                          for geoms, width in lines]
    return _CLIPPED[slug]


def extremum_marks(lat, lon, values, box):
    """The highest and the lowest value inside the domain box, each when it is a local extremum of
    its 3 x 3 neighbourhood away from the box's edge: the H and L our pressure charts mark."""
    west, east, south, north = box
    inside = (lat >= south) & (lat <= north) & (lon >= west) & (lon <= east)
    marks = []
    for sign, letter in ((1.0, "H"), (-1.0, "L")):
        v = np.where(inside, sign * values, -np.inf)
        r, c = np.unravel_index(np.argmax(v), v.shape)
        if 0 < r < v.shape[0] - 1 and 0 < c < v.shape[1] - 1 and v[r, c] >= v[r - 1:r + 2, c - 1:c + 2].max():
            marks.append((letter, float(lon[r, c]), float(lat[r, c]), float(values[r, c])))
    return marks


PAD = 5.0


def domain_window(lat, lon, box, pad=PAD):
    """The rows and columns of a grid (latitude rows, longitudes increasing along a row) inside a
    domain's box and a margin: only they are drawn, as the direct lane crops its fields; cartopy
    would otherwise project the whole globe's contours and barbs to clip them away."""
    west, east, south, north = box
    rows = np.flatnonzero((lat[:, 0] >= south - pad) & (lat[:, 0] <= north + pad))
    cols = np.flatnonzero((lon[0, :] >= west - pad) & (lon[0, :] <= east + pad))
    return slice(rows[0], rows[-1] + 1), slice(cols[0], cols[-1] + 1)


def draw_spec(i, spec, entry, lat, lon, lines, out_dir):
    shape_ = lat.shape
    window = domain_window(lat, lon, spec["domains"][entry["domain"]])

    def values(path):
        return np.fromfile(path, dtype="<f4").reshape(shape_)[window]

    draw_map(i, spec, entry, lat[window], lon[window], lines, out_dir, values)


def draw_map(i, spec, entry, lat, lon, lines, out_dir, values):
    """One map of a spec entry on a cropped grid; `values(name)` gives the cropped field an entry
    names (a file in --spec mode, a decoded field in the pipeline)."""
    west, east, south, north = spec["domains"][entry["domain"]]
    proj = ccrs.LambertConformal(central_longitude=(west + east) / 2.0, central_latitude=(south + north) / 2.0,
                                 standard_parallels=(south + (north - south) / 3.0, north - (north - south) / 3.0))
    pad = PAD
    fig = plt.figure(figsize=(spec["width"] / 100.0, spec["height"] / 100.0), dpi=100)
    ax = fig.add_axes([0.02, 0.03, 0.86, 0.88], projection=proj)
    ax.set_extent([west, east, south, north], crs=ccrs.PlateCarree())
    data = ccrs.PlateCarree()
    fill = entry["fill"]
    levels = fill["levels"]
    cmap = plt.get_cmap(fill["cmap"], len(levels) - 1)
    filled = ax.contourf(lon, lat, values(fill["path"]), levels=levels, cmap=cmap, extend="both", transform=data)
    if entry["contour"]:
        # Every other level is a major one, drawn heavier and labelled, as on our charts.
        contour = values(entry["contour"]["path"])
        levels = entry["contour"]["levels"]
        minor = ax.contour(lon, lat, contour, levels=levels[1::2], colors="black", linewidths=0.6,
                           transform=data)
        major = ax.contour(lon, lat, contour, levels=levels[::2], colors="black", linewidths=1.4,
                           transform=data)
        ax.clabel(major, fontsize=8, fmt="%g")
        del minor
        if entry["contour"].get("extrema"):
            for letter, x, y, v in extremum_marks(lat, lon, contour, (west, east, south, north)):
                ax.text(x, y, f"{letter}\n{v:.1f}", transform=data, ha="center", va="center", fontsize=12,
                        color="tab:blue", fontweight="bold")
    if entry["barbs"]:
        # The barbs every `stride` grid points, as the direct lane thins them for the domain.
        k = entry["barbs"].get("stride", 1)
        ax.barbs(lon[::k, ::k], lat[::k, ::k], values(entry["barbs"]["u"])[::k, ::k],
                 values(entry["barbs"]["v"])[::k, ::k], length=5, linewidth=0.5, transform=data)
    for geoms, width in clipped_layers(lines, entry["domain"], (west - pad, south - pad, east + pad, north + pad)):
        ax.add_geometries(geoms, data, facecolor="none", edgecolor="black", linewidth=width)
    # Place labels: a marker and a haloed name at each place our map labels for the domain.
    halo = [patheffects.withStroke(linewidth=2.5, foreground="white")]
    for name, x, y in spec.get("places", {}).get(entry["domain"], []):
        ax.plot(x, y, "o", markersize=3, color="black", transform=data)
        ax.text(x, y, " " + name, transform=data, fontsize=7, va="bottom", path_effects=halo)
    cax = fig.add_axes([0.9, 0.03, 0.02, 0.88])
    fig.colorbar(filled, cax=cax)
    fig.text(0.02, 0.975, entry["title"], ha="left", va="top", fontsize=14, fontweight="bold")
    fig.text(0.02, 0.945, entry.get("subtitle_left", ""), ha="left", va="top", fontsize=10)
    fig.text(0.88, 0.945, entry.get("subtitle_right", ""), ha="right", va="top", fontsize=10)
    fig.savefig(os.path.join(out_dir, f"anchor_{i}_{entry['domain']}.png"))
    plt.close(fig)


def main_spec():
    import json
    import warnings

    # cartopy warns on every barb call near a domain corner; the maps are what is measured.
    warnings.filterwarnings("ignore", message="Some vectors at source domain corners")
    spec_path, out_dir = sys.argv[2], sys.argv[3]
    basemap = sys.argv[4] if len(sys.argv) > 4 else os.path.join(os.path.dirname(__file__), "../../assets/basemap")
    with open(spec_path) as f:
        spec = json.load(f)
    shape_ = (spec["ny"], spec["nx"])
    lat = np.fromfile(spec["lat"], dtype="<f4").reshape(shape_)
    lon = np.fromfile(spec["lon"], dtype="<f4").reshape(shape_)
    os.makedirs(out_dir, exist_ok=True)
    lines = layers(basemap)
    # One untimed map: fonts, projections and the first figure are set up outside the timing.
    draw_spec(-1, spec, spec["maps"][0], lat, lon, lines, out_dir)
    _CLIPPED.clear()
    start = time.perf_counter()
    for i, entry in enumerate(spec["maps"]):
        draw_spec(i, spec, entry, lat, lon, lines, out_dir)
    total = (time.perf_counter() - start) * 1000.0
    maps = len(spec["maps"])
    print(f"anchor maps={maps} total_ms={total:.0f} per_map_ms={total / maps:.1f}")


def main():
    if sys.argv[1] == "--spec":
        return main_spec()
    field, out_dir = sys.argv[1], sys.argv[2]
    basemap = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(__file__), "../../assets/basemap")
    lat, lon, val = read_field(field)
    # The grid runs west to east from about -180; cartopy wants increasing longitudes, as here.
    os.makedirs(out_dir, exist_ok=True)
    lines = layers(basemap)
    slugs = list(DOMAINS)
    # One untimed map: fonts, projections and the first figure are set up outside the timing, as
    # ours makes one untimed run first.
    draw(-1, lat, lon, val, slugs[0], lines, out_dir)
    _CLIPPED.clear()
    start = time.perf_counter()
    maps = 10
    for i in range(maps):
        draw(i, lat, lon, val, slugs[i % len(slugs)], lines, out_dir)
    total = (time.perf_counter() - start) * 1000.0
    print(f"anchor maps={maps} total_ms={total:.0f} per_map_ms={total / maps:.1f}")


if __name__ == "__main__":
    main()
