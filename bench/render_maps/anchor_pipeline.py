"""The whole-pipeline anchor of the render-maps benchmark: what a competent Python user would write for
the request ours answers. requests fetches the GRIB file over HTTP (the whole file: the source serves
no inventory for it, as it serves none to ours, and at 3.9 MB one GET is what a user would do), ecCodes
decodes the messages the maps need once (the keys of every message, the values of the wanted ones
only), the longitudes are rolled to -180..180 with numpy, every field is cropped to a domain and its
margin before any per-point work (unit conversions, wind speed) and matplotlib + cartopy draw the maps
of bench/hour_runner/anchor_maps.py (the same drawing as its --spec mode) and write the PNG files.

    anchor_pipeline.py REQUEST_JSON OUT_DIR [--jobs N]

REQUEST_JSON: {"url", "products", "domains": {slug: [west, east, south, north]}, "width", "height",
"places": {slug: [[name, lon, lat], ...]}}. With --jobs N above 1 the maps are drawn by a pool of N
processes (one per core) forked once the parent has fetched, decoded, cropped and cut the basemap to
each domain for the first request, as a user's script would order it, and kept for the second: the
workers share all of that, and each draws one run of consecutive maps (pool.map with the maps split
evenly over the workers; a worker's own maps arrive pickled, the cropped fields being small). One small map is drawn and thrown away first, untimed (fonts, first figure, projections), as
anchor_maps.py --spec does. The request then runs twice in the process: "cold" (the first request,
cutting the basemap to its domains) and "warm" (the same request again, fetch and decoding included,
the basemap kept as cut per domain). Imports (matplotlib,
cartopy, ecCodes, requests, numpy: about two seconds), reading the Natural Earth files (a user's
script reads them at its start, before forking) and the untimed map are timed apart ("import_ms",
"setup_ms") and left out of both, as the time of `import corvane` is left out of ours: this favours
the anchor, whose cold request would otherwise carry seconds of shapefile reading. Prints one JSON
line.
"""
import json
import os
import sys
import time

IMPORT_START = time.perf_counter()
import multiprocessing  # noqa: E402
import resource  # noqa: E402
from pathlib import Path  # noqa: E402

import eccodes  # noqa: E402
import numpy as np  # noqa: E402
import requests  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "hour_runner"))
sys.path.insert(0, str(HERE))
import anchor_maps  # noqa: E402  (matplotlib, cartopy)
from render_maps_bench import FIELDS, barb_stride, map_layers  # noqa: E402

IMPORT_MS = (time.perf_counter() - IMPORT_START) * 1000.0

_LINES = None


def basemap_lines():
    """The Natural Earth lines, read once per process."""
    global _LINES
    if _LINES is None:
        _LINES = anchor_maps.layers(str(HERE.parents[1] / "assets" / "basemap"))
    return _LINES


def fetch(session, url, path):
    response = session.get(url, timeout=60)
    response.raise_for_status()
    path.write_bytes(response.content)


def level_of(handle):
    """The first fixed surface's value as stored (scaled value over ten to its scale factor)."""
    if eccodes.codes_is_missing(handle, "scaledValueOfFirstFixedSurface"):
        return 0
    value = eccodes.codes_get_long(handle, "scaledValueOfFirstFixedSurface")
    scale = 0 if eccodes.codes_is_missing(handle, "scaleFactorOfFirstFixedSurface") else \
        eccodes.codes_get_long(handle, "scaleFactorOfFirstFixedSurface")
    return round(value / 10.0 ** scale)


def decode(path):
    """The wanted fields (the first message of each) as float32 on a grid rolled to -180..180, with
    its latitudes and longitudes."""
    wanted = {key: name for name, key in FIELDS.items()}
    fields, grid = {}, None
    with open(path, "rb") as f:
        while len(fields) < len(wanted):
            handle = eccodes.codes_grib_new_from_file(f)
            if handle is None:
                break
            try:
                key = tuple(eccodes.codes_get_long(handle, k) for k in (
                    "discipline", "parameterCategory", "parameterNumber", "typeOfFirstFixedSurface")) + \
                    (level_of(handle),)
                name = wanted.get(key)
                if name is None or name in fields:
                    continue
                nx, ny = eccodes.codes_get(handle, "Ni"), eccodes.codes_get(handle, "Nj")
                fields[name] = eccodes.codes_get_values(handle).astype(np.float32).reshape(ny, nx)
                if grid is None:
                    lat0 = eccodes.codes_get(handle, "latitudeOfFirstGridPointInDegrees")
                    lat1 = eccodes.codes_get(handle, "latitudeOfLastGridPointInDegrees")
                    lon0 = eccodes.codes_get(handle, "longitudeOfFirstGridPointInDegrees")
                    dlon = eccodes.codes_get(handle, "iDirectionIncrementInDegrees")
                    grid = (np.linspace(lat0, lat1, ny), lon0 + dlon * np.arange(nx))
            finally:
                eccodes.codes_release(handle)
    missing = sorted(set(wanted.values()) - set(fields))
    if missing:
        raise SystemExit(f"anchor: no message for {missing}")
    lat1d, lon1d = grid
    lon1d = np.where(lon1d > 180.0, lon1d - 360.0, lon1d)
    order = np.argsort(lon1d, kind="stable")
    fields = {k: v[:, order] for k, v in fields.items()}
    lon2d, lat2d = np.meshgrid(lon1d[order], lat1d)
    return fields, lat2d, lon2d


def map_jobs(request, fields, lat, lon):
    """Every map of the request, domain by domain: its entry for anchor_maps.draw_map and the cropped
    arrays it names."""
    jobs = []
    grid = {"lat": lat, "lon": lon}
    for slug, box in request["domains"].items():
        window = anchor_maps.domain_window(lat, lon, box)
        cropped = {k: v[window] for k, v in fields.items()}
        bounds = dict(slug=slug, **dict(zip(("west", "east", "south", "north"), box)))
        stride = barb_stride(grid, bounds)
        for product in request["products"]:
            fill, levels, cmap, contour, barbs = map_layers(product, cropped)
            arrays = {"fill": fill}
            entry = {"domain": slug, "title": f"GFS {product} {slug}",
                     "subtitle_left": "Init 03/22 00Z | F000 | Valid 03/22 00Z | GFS",
                     "subtitle_right": "source: nomads",
                     "fill": {"path": "fill", "levels": levels, "cmap": cmap}, "contour": None, "barbs": None}
            if contour is not None:
                arrays["contour"] = contour[0]
                entry["contour"] = {"path": "contour", "levels": contour[1], "extrema": contour[1][0] == 960}
            if barbs is not None:
                arrays["u"], arrays["v"] = barbs[0] * 1.943844, barbs[1] * 1.943844
                entry["barbs"] = {"u": "u", "v": "v", "stride": stride}
            jobs.append((len(jobs), entry, lat[window], lon[window], arrays))
    return jobs


_REQUEST = {}
_POOL = {}


def draw_job(job):
    i, entry, lat, lon, arrays = job
    out = _REQUEST["out"]
    anchor_maps.draw_map(i, _REQUEST, entry, lat, lon, basemap_lines(), out, arrays.__getitem__)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    return os.path.join(out, f"anchor_{i}_{entry['domain']}.png"), os.getpid(), peak_mb


def warm_up(out):
    """One small map drawn and thrown away, so fonts, the first figure and cartopy's projections are
    set up outside the timing (and in every worker forked later), as anchor_maps.py --spec does."""
    _REQUEST["domains"]["warm_up"] = [-100.0, -90.0, 30.0, 40.0]
    lon, lat = np.meshgrid(np.arange(-110.0, -79.0, 2.5), np.arange(20.0, 51.0, 2.5))
    entry = {"domain": "warm_up", "title": "warm up", "fill": {"path": "fill", "levels": [0, 10, 20, 30],
                                                               "cmap": "turbo"}, "contour": None, "barbs": None}
    anchor_maps.draw_map(-1, _REQUEST, entry, lat, lon, basemap_lines(), str(out), {"fill": lat}.__getitem__)
    (out / "anchor_-1_warm_up.png").unlink()
    del _REQUEST["domains"]["warm_up"]


def run(request, out, session, jobs):
    out.mkdir(parents=True, exist_ok=True)
    grib = out / "gfs.grib2"
    fetch(session, request["url"], grib)
    fields, lat, lon = decode(grib)
    maps = map_jobs(request, fields, lat, lon)
    # The basemap cut to each domain once, before any worker starts: the pool's workers are forked
    # from here and share the cut lines (and, on the second request, the parent's warm matplotlib).
    for slug, (west, east, south, north) in request["domains"].items():
        pad = anchor_maps.PAD
        anchor_maps.clipped_layers(basemap_lines(), slug, (west - pad, south - pad, east + pad, north + pad))
    if jobs == 1:
        written = [draw_job(job) for job in maps]
    else:
        # The pool is forked on the first request, once the parent holds what the workers share, and
        # kept for the next (warm) request, as a script serving requests would keep it. The maps go
        # out in domain order, in one run of consecutive maps per worker: a worker's maps then mostly
        # share a domain, and cartopy projects that domain's basemap lines once for them (its
        # projected paths are cached per process, as they are for the maps drawn in sequence).
        if "pool" not in _POOL:
            _POOL["pool"] = multiprocessing.get_context("fork").Pool(jobs)
        written = _POOL["pool"].map(draw_job, maps, chunksize=-(-len(maps) // jobs))
    worker_peaks = {}
    for path, pid, peak_mb in written:
        assert os.path.getsize(path) > 0, path
        worker_peaks[pid] = max(worker_peaks.get(pid, 0.0), peak_mb)
    return len(written), worker_peaks


def main():
    import warnings

    # cartopy warns on every barb call near a domain corner; the maps are what is measured.
    warnings.filterwarnings("ignore", message="Some vectors at source domain corners")
    request = json.loads(Path(sys.argv[1]).read_text())
    out = Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    jobs = int(sys.argv[sys.argv.index("--jobs") + 1]) if "--jobs" in sys.argv else 1
    _REQUEST.update(request, out=str(out))
    setup = time.perf_counter()
    basemap_lines()
    warm_up(out)
    setup_ms = (time.perf_counter() - setup) * 1000.0
    session = requests.Session()
    timings, workers = {}, []
    for call in ("cold", "warm"):
        start = time.perf_counter()
        maps, peaks = run(request, out, session, jobs)
        timings[f"{call}_ms"] = (time.perf_counter() - start) * 1000.0
        workers.append([mb for pid, mb in peaks.items() if pid != os.getpid()])
    if "pool" in _POOL:
        _POOL["pool"].close()
        _POOL["pool"].join()
    parent_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    # The workers' peaks added up (pages a worker shares with the parent counted in each): an upper
    # bound of what one request's pool held at once.
    print(json.dumps({"maps": maps, "jobs": jobs, "import_ms": IMPORT_MS, "setup_ms": setup_ms, **timings,
                      "peak_rss_mb": parent_mb, "worker_peak_rss_mb": max(max(w, default=0.0) for w in workers),
                      "pool_sum_peak_rss_mb": parent_mb + max(sum(w) for w in workers)}))


if __name__ == "__main__":
    main()
