"""The render-maps benchmark: ten GFS direct products over three domains through
`corvane.render_maps_json` (the module installed in .venv), against two Python anchors in the same run:
matplotlib + cartopy drawing the same thirty maps (bench/hour_runner/anchor_maps.py --spec: the drawing
alone, its fields extracted beforehand) and the whole pipeline a Python user would write for the
request (anchor_pipeline.py: requests fetches the file from the same server, ecCodes decodes it, numpy
crops and converts, matplotlib + cartopy draw and write the PNG files).

The real GFS 2.5 degree analysis of demo/data is laid out under the NOMADS URL of its run and served by
the loopback test server (tests/support/http_server.py) through CORVANE_URL_REWRITE, as demo/run_demo.py
does. Every run is a fresh process. Ours makes two calls from an empty download cache: the cold one
(fetch, decode, every first build) and the warm one (the file cached on disk, in-process caches built);
`import corvane` is timed apart. The pipeline anchor likewise answers the request twice after its
imports and its setup (basemap files read, one untimed map), fetching and decoding both times (see its
docstring). The drawing anchor draws one untimed map first. Two settings, sides alternated from
repeat to repeat, machine load printed before each run:

  one_core   every side pinned to one CPU (process affinity, which also sizes the oneTBB pool to one
             thread), CORVANE_RENDER_THREADS=1, CORVANE_DOMAIN_JOBS=1; the pipeline draws in sequence;
  all_cores  ours with its defaults; the pipeline with a forked pool of one process per CPU drawing the
             request's maps; the drawing anchor as a crew of one Python process per CPU, each drawing
             the thirty maps at the same time: its per-map time is the slowest member's timed drawing
             divided by all the maps the crew drew (throughput against throughput).

Prints the median, minimum and maximum of each; the drawing-only ratio total / (anchor per-map time x
10); the whole-pipeline ratios, pipeline time / ours for the cold and for the warm request; the peak
RSS of each process (ours after the cold call and after both; the pipeline's parent, its largest
worker and the parent plus one request's workers) and the cores ours kept busy in each call (CPU
time over wall time; on a loaded machine this says as much about the load as about us), with the
mean time of each stage of a map (drawing, its fill and overlays, PNG encoding, the file) as the warm
call's report gives it.

With --baseline-python, a second build of ours (another checkout's .venv interpreter, its module
installed, numpy beside it) runs as a further side of every repeat, so a change is measured against
the build before it in the same run, under the same load.

    render_maps_bench.py --anchor-python PY --gribinfo GRIBINFO [--repeats N] [--baseline-python PY]
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
sys.path.insert(0, str(REPO / "bench" / "support"))
from loopback import serve_model_file, stop  # noqa: E402
from measure import load, peak_rss_mb  # noqa: E402
ANCHOR = REPO / "bench" / "hour_runner" / "anchor_maps.py"
PIPELINE = Path(__file__).resolve().parent / "anchor_pipeline.py"
DOMAINS = ["conus", "southern_plains", "aus"]
PRODUCTS = ["2m_temperature", "2m_temperature_10m_winds", "mslp_10m_winds", "500mb_height_winds",
            "850mb_temperature_height_winds", "2m_relative_humidity", "2m_dewpoint", "10m_wind_gusts",
            "700mb_height_winds", "250mb_height_winds"]
WIDTH, HEIGHT = 1400, 1100
# The places our maps label in each domain (read off the maps this request draws: 30 over CONUS with
# their state, 16 over the southern plains by name alone, none over Australia); their coordinates
# come from the place tables in src/products/places, so the anchor labels the same points.
PLACES = {
    "conus": ["Salt Lake City, UT", "Las Vegas, NV", "Phoenix, AZ", "Albuquerque, NM", "Fort Collins, CO",
              "Grand Junction, CO", "Pueblo, CO", "Amarillo, TX", "Lawton, OK", "Abilene, TX", "Sioux Falls, SD",
              "Omaha, NE", "Wichita, KS", "Cedar Rapids, IA", "Chicago, IL", "Springfield, IL", "Detroit, MI",
              "Pittsburgh, PA", "Lexington, KY", "Paducah, KY", "Richmond, VA", "Charlotte, NC",
              "Charleston, SC", "Macon, GA", "Huntsville, AL", "Montgomery, AL", "Little Rock, AR",
              "Jackson, MS", "Shreveport, LA", "Austin, TX"],
    "southern_plains": ["Pueblo, CO", "Dodge City, KS", "Albuquerque, NM", "Amarillo, TX", "Enid, OK",
                        "Tulsa, OK", "Fayetteville, AR", "Lawton, OK", "Lubbock, TX", "Roswell, NM",
                        "Abilene, TX", "Shreveport, LA", "Midland, TX", "Waco, TX", "San Antonio, TX",
                        "Houston, TX"],
}

# GRIB2 (discipline, category, number, first surface type, first surface value) of each field.
FIELDS = {
    "t2m": (0, 0, 0, 103, 2), "rh2m": (0, 1, 1, 103, 2), "td2m": (0, 0, 6, 103, 2),
    "u10": (0, 2, 2, 103, 10), "v10": (0, 2, 3, 103, 10), "gust": (0, 2, 22, 1, 0),
    "prmsl": (0, 3, 1, 101, 0), "t850": (0, 0, 0, 100, 85000),
}
for hpa in (250, 500, 700, 850):
    FIELDS[f"z{hpa}"] = (0, 3, 5, 100, hpa * 100)
    FIELDS[f"u{hpa}"] = (0, 2, 2, 100, hpa * 100)
    FIELDS[f"v{hpa}"] = (0, 2, 3, 100, hpa * 100)


def steps(start, stop, step):
    return [round(start + k * step, 6) for k in range(int(round((stop - start) / step)) + 1)]


def to_f(k):
    return (k - 273.15) * 1.8 + 32.0


def knots(u, v):
    return np.hypot(u, v) * 1.943844


# What each product fills, contours and barbs, with the levels the direct lane uses for it.
def map_layers(slug, f):
    heights = {"500mb_height_winds": (500, 20, 140, 450, 651), "700mb_height_winds": (700, 20, 80, 100, 401),
               "250mb_height_winds": (250, 50, 170, 900, 1201)}
    if slug in heights:
        hpa, lo, hi, c_lo, c_hi = heights[slug]
        return (knots(f[f"u{hpa}"], f[f"v{hpa}"]), steps(lo, hi, 5), "turbo",
                (f[f"z{hpa}"] / 10.0, steps(c_lo, c_hi - 1, 6)), (f[f"u{hpa}"], f[f"v{hpa}"]))
    mslp = (f["prmsl"] / 100.0, steps(960, 1044, 2))
    return {
        "2m_temperature": (to_f(f["t2m"]), steps(-60, 120, 1), "turbo", None, None),
        "2m_temperature_10m_winds": (to_f(f["t2m"]), steps(-60, 120, 1), "turbo", mslp, (f["u10"], f["v10"])),
        "mslp_10m_winds": (knots(f["u10"], f["v10"]), steps(10, 60, 5), "YlGnBu", mslp, (f["u10"], f["v10"])),
        "850mb_temperature_height_winds": (f["t850"] - 273.15, steps(-40, 40, 5), "turbo",
                                           (f["z850"] / 10.0, steps(0, 200, 6)), (f["u850"], f["v850"])),
        "2m_relative_humidity": (f["rh2m"], steps(0, 100, 1), "BrBG", None, None),
        "2m_dewpoint": (to_f(f["td2m"]), steps(-40, 80, 1), "BrBG", None, None),
        "10m_wind_gusts": (f["gust"] * 1.943844, steps(10, 60, 5), "plasma", None, None),
    }[slug]


def place_points():
    """{label: (lon, lat)} from the place rows of src/products ({"slug", "Label, ST", lon, lat, ...})."""
    rows = {}
    for name in ("places.cpp", "named_geometry.cpp"):
        text = (REPO / "src" / "products" / "places" / name).read_text()
        for label, lon, lat in re.findall(r'\{"[a-z0-9_]+", "([^"]+)", (-?[0-9.]+), (-?[0-9.]+)', text):
            rows.setdefault(label, (float(lon), float(lat)))
    return rows


def barb_stride(grid, d):
    """The barb stride the direct lane takes for a domain: the grid points inside its bounds over the
    number of barbs it wants across and down (the larger of the two strides, at least 2)."""
    inside = ((grid["lat"] >= d["south"]) & (grid["lat"] <= d["north"]) & (grid["lon"] >= d["west"])
              & (grid["lon"] <= d["east"]))
    rows, cols = np.flatnonzero(inside.any(axis=1)), np.flatnonzero(inside.any(axis=0))
    lon_span, lat_span = d["east"] - d["west"], d["north"] - d["south"]
    across, down = 23, 14
    if lon_span >= 300 and lat_span >= 100:
        across, down = 34, 16
    elif d["slug"] != "conus" and (lat_span >= 50 or lon_span >= 90):
        across, down = 26, 13
    elif lon_span <= 20 and lat_span <= 12:
        across, down = 28, 18
    sx = max(int(round(len(cols) / across)), 0)
    sy = max(int(round(len(rows) / down)), 0)
    return max(2 if sx < 3 else sx, 2 if sy < 3 else sy)


def field_table(gribinfo, path):
    rows = [json.loads(line) for line in subprocess.run([gribinfo, "list", str(path)], check=True,
                                                        capture_output=True, text=True).stdout.splitlines()]
    index = {}
    for row in rows:
        key = (row["discipline"], row["category"], row["number"], row["level_type"], round(row["level_value"]))
        index.setdefault(key, row)
    return index


def extract_fields(gribinfo, path, work):
    """The anchor's inputs, outside any timing: every field as float32 on a -180..180 grid."""
    index = field_table(gribinfo, path)
    raw = {}
    for name, key in FIELDS.items():
        row = index[key]
        out = work / f"{name}.f32"
        subprocess.run([gribinfo, "values", str(path), str(row["index"]), str(out)], check=True)
        raw[name] = np.fromfile(out, dtype="<f4").reshape(row["ny"], row["nx"])
    row = index[FIELDS["t2m"]]
    subprocess.run([gribinfo, "latlon", str(path), str(row["index"]), str(work / "latlon.f64")], check=True)
    ll = np.fromfile(work / "latlon.f64", dtype="<f8").reshape(row["ny"], row["nx"], 2)
    lon = np.where(ll[..., 1] > 180.0, ll[..., 1] - 360.0, ll[..., 1])
    order = np.argsort(lon[0], kind="stable")
    grid = {"lat": ll[..., 0][:, order], "lon": lon[:, order]}
    return {k: v[:, order] for k, v in raw.items()}, grid


def write_spec(gribinfo, domains, work):
    fields, grid = extract_fields(gribinfo, GFS, work)
    files = {}

    def save(name, values):
        path = work / f"{name}.bin"
        np.asarray(values, dtype="<f4").tofile(path)
        return str(path)

    points = place_points()
    maps = []
    for slug in PRODUCTS:
        fill, levels, cmap, contour, barbs = map_layers(slug, fields)
        for d in domains:
            maps.append({
                "domain": d["slug"], "title": f"GFS {slug} {d['slug']}",
                "subtitle_left": "Init 03/22 00Z | F000 | Valid 03/22 00Z | GFS", "subtitle_right": "source: nomads",
                "fill": {"path": files.setdefault(f"{slug}_fill", save(f"{slug}_fill", fill)),
                         "levels": levels, "cmap": cmap},
                "contour": None if contour is None else {
                    "path": files.setdefault(f"{slug}_contour", save(f"{slug}_contour", contour[0])),
                    "levels": contour[1], "extrema": contour[1][0] == 960},
                "barbs": None if barbs is None else {
                    "u": files.setdefault(f"{slug}_u", save(f"{slug}_u", barbs[0] * 1.943844)),
                    "v": files.setdefault(f"{slug}_v", save(f"{slug}_v", barbs[1] * 1.943844)),
                    "stride": barb_stride(grid, d)},
            })
    ny, nx = grid["lat"].shape
    spec = {"nx": nx, "ny": ny, "lat": save("lat", grid["lat"]), "lon": save("lon", grid["lon"]),
            "width": WIDTH, "height": HEIGHT,
            "domains": {d["slug"]: [d["west"], d["east"], d["south"], d["north"]] for d in domains},
            "places": {d["slug"]: [(name.split(",")[0] if d["slug"] != "conus" else name, *points[name])
                                   for name in PLACES.get(d["slug"], [])] for d in domains},
            "maps": maps}
    (work / "spec.json").write_text(json.dumps(spec))
    return work / "spec.json"


def worker(request_text):
    """One process of ours: the cold call (an empty download cache: fetch, decode, every first build)
    and the warm one. Prints wall and CPU milliseconds of both; `import corvane` timed apart."""
    start = time.perf_counter()
    import corvane

    import_ms = (time.perf_counter() - start) * 1000.0
    start, cpu = time.perf_counter(), time.process_time()
    corvane.render_maps_json(request_text)
    cold, cold_cpu = (time.perf_counter() - start) * 1000.0, (time.process_time() - cpu) * 1000.0
    cold_peak_mb = peak_rss_mb()
    start, cpu = time.perf_counter(), time.process_time()
    report = json.loads(corvane.render_maps_json(request_text))
    wall, cpu = (time.perf_counter() - start) * 1000.0, (time.process_time() - cpu) * 1000.0
    maps = sum(d["summary"]["output_count"] for d in report["domains"])
    peak_mb = peak_rss_mb()
    print(json.dumps({"maps": maps, "import_ms": import_ms, "cold_ms": cold, "cold_cpu_ms": cold_cpu, "cold_peak_rss_mb": cold_peak_mb,
                      "wall_ms": wall, "cpu_ms": cpu, "report_ms": report["total_ms"],
                      "peak_rss_mb": peak_mb, "stages": stage_means(report)}))


# The stages of a map as its report times them (whole milliseconds each, so means of a few tenths
# are rounding), averaged over the maps of the timed call: where a map's time goes.
STAGES = {"draw": "render_to_image_ms", "fill": "data_layer_draw_ms", "overlays": "overlay_draw_ms",
          "png": "png_encode_ms", "file": "file_write_ms", "map": "total_ms"}


def stage_means(report):
    recipes = [r.get("timing", {}) for d in report["domains"] for r in (d.get("direct") or {}).get("recipes", [])]
    if not recipes:
        return {}
    return {name: sum(t.get(key, 0) for t in recipes) / len(recipes) for name, key in STAGES.items()}


def pinned(cpu):
    return (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None


def run_ours(request_text, env, cpu, python=sys.executable):
    out = subprocess.run([python, __file__, "--worker", request_text], env=env, check=True,
                         capture_output=True, text=True, preexec_fn=pinned(cpu))
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_pipeline(python, request_path, out_dir, cpu, jobs):
    """The whole-pipeline anchor (anchor_pipeline.py) in a fresh process: its cold and warm request."""
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([python, str(PIPELINE), str(request_path), str(out_dir), "--jobs", str(jobs)], env=env,
                         capture_output=True, text=True, preexec_fn=pinned(cpu))
    if out.returncode != 0:
        raise RuntimeError(f"pipeline anchor failed: {out.stderr.strip()[-400:]}")
    shutil.rmtree(out_dir, ignore_errors=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_anchor(python, spec, out_dir, cpu, crew=1):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    procs = [subprocess.Popen([python, str(ANCHOR), "--spec", str(spec), str(Path(out_dir) / str(k))],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              preexec_fn=pinned(cpu), env=env) for k in range(crew)]
    members = []
    for proc in procs:
        out, err = proc.communicate()
        if proc.returncode != 0:
            raise RuntimeError(f"anchor failed: {err.strip()[-400:]}")
        values = dict(part.split("=") for part in out.strip().splitlines()[-1].split()[1:])
        members.append((int(values["maps"]), float(values["total_ms"])))
    maps, slowest = members[0][0], max(total for _, total in members)
    return {"maps": maps, "wall_ms": slowest, "per_map_ms": slowest / (maps * crew)}


def summary(values):
    return f"median {statistics.median(values):.0f} ms (min {min(values):.0f}, max {max(values):.0f}, n={len(values)})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker")
    parser.add_argument("--anchor-python")
    parser.add_argument("--gribinfo")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--baseline-python")
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker)

    root = Path(tempfile.mkdtemp(prefix="corvane_render_maps_bench_"))
    server = None
    try:
        server, base, url = serve_model_file(root, "gfs", "20170322", 0, 0, "pgrb2.0p25", GFS)
        env = dict(os.environ, CORVANE_URL_REWRITE=f"https://={base}/,http://={base}/",
                   CORVANE_CACHE_DIR=str(root / "cache"), CORVANE_NOMADS_RATE_STATE=str(root / "nomads.state"),
                   CORVANE_NOMADS_MIN_INTERVAL_MS="1")
        request = json.dumps({"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0,
                              "source": "nomads", "domains": DOMAINS, "products": PRODUCTS,
                              "width": WIDTH, "height": HEIGHT, "out": str(root / "maps")})
        # The first run says what the file serves and where the domains lie.
        cold = json.loads(subprocess.run([sys.executable, "-c",
                                          "import corvane, sys; print(corvane.render_maps_json(sys.argv[1]))",
                                          request], env=env, check=True, capture_output=True, text=True).stdout)
        maps = sum(d["summary"]["output_count"] for d in cold["domains"])
        for d in cold["domains"]:
            for b in (d.get("direct") or {}).get("blockers", []):
                print(f"blocked in {d['domain']['slug']}: {b['recipe_slug']}", file=sys.stderr)
        print(f"first run: {maps} maps, total_ms={cold['total_ms']}")
        # The anchor draws the bounds the report gives for each domain.
        bounds = [dict(slug=d["domain"]["slug"], **dict(zip(("west", "east", "south", "north"), d["domain"]["bounds"])))
                  for d in cold["domains"]]
        spec = write_spec(args.gribinfo, bounds, root)
        pipeline_request = root / "pipeline.json"
        spec_doc = json.loads(spec.read_text())
        pipeline_request.write_text(json.dumps({
            "url": url, "products": PRODUCTS, "width": WIDTH, "height": HEIGHT, "places": spec_doc["places"],
            "domains": {d["slug"]: [d["west"], d["east"], d["south"], d["north"]] for d in bounds}}))

        cpu = max(os.sched_getaffinity(0))
        cores = len(os.sched_getaffinity(0))
        one_env = dict(env, CORVANE_RENDER_THREADS="1", CORVANE_DOMAIN_JOBS="1")
        ours_sides = ["ours"] + (["baseline"] if args.baseline_python else [])
        results = {}
        for r in range(args.repeats):
            for setting, ours_env, pin in (("one_core", one_env, cpu), ("all_cores", env, None)):
                sides = ours_sides + ["anchor", "pipeline"]
                sides = sides[r % len(sides):] + sides[:r % len(sides)]
                for side in sides:
                    before = load()
                    row = results.setdefault((setting, side), [])
                    if side in ours_sides:
                        # Every process of ours starts from an empty download cache: its first call
                        # fetches the file, as the pipeline's does.
                        cache = root / "cache_run"
                        shutil.rmtree(cache, ignore_errors=True)
                        got = run_ours(request, dict(ours_env, CORVANE_CACHE_DIR=str(cache)), pin,
                                       args.baseline_python if side == "baseline" else sys.executable)
                        assert got["maps"] == maps, got
                        stages = " ".join(f"{k}={v:.1f}" for k, v in got["stages"].items())
                        extra = (f"cold_ms={got['cold_ms']:.0f} (import {got['import_ms']:.0f}, "
                                 f"cores_busy={got['cold_cpu_ms'] / got['cold_ms']:.1f}) "
                                 f"cpu_ms={got['cpu_ms']:.0f} cores_busy={got['cpu_ms'] / got['wall_ms']:.1f} "
                                 f"report_ms={got['report_ms']} peak_rss_mb={got['peak_rss_mb']:.0f} "
                                 f"(after cold {got['cold_peak_rss_mb']:.0f})  per map ms: {stages}")
                        row.append({"warm": got["wall_ms"], "cold": got["cold_ms"]})
                        wall = got["wall_ms"]
                    elif side == "anchor":
                        crew = 1 if setting == "one_core" else cores
                        got = run_anchor(args.anchor_python, spec, root / "anchor", pin, crew)
                        assert got["maps"] == maps, got
                        extra = f"per_map_ms={got['per_map_ms']:.1f}"
                        row.append({"per_map": got["per_map_ms"]})
                        wall = got["wall_ms"]
                    else:
                        jobs = 1 if setting == "one_core" else cores
                        got = run_pipeline(args.anchor_python, pipeline_request, root / "pipeline", pin, jobs)
                        assert got["maps"] == maps, got
                        extra = (f"cold_ms={got['cold_ms']:.0f} jobs={jobs} (import {got['import_ms']:.0f}, "
                                 f"setup {got['setup_ms']:.0f}) peak_rss_mb={got['peak_rss_mb']:.0f} "
                                 f"worker_peak_rss_mb={got['worker_peak_rss_mb']:.0f} "
                                 f"pool_sum_peak_rss_mb={got['pool_sum_peak_rss_mb']:.0f}")
                        row.append({"warm": got["warm_ms"], "cold": got["cold_ms"]})
                        wall = got["warm_ms"]
                    print(f"repeat {r} {setting:<9} {side:<8} load {before}  wall_ms={wall:.0f} {extra}", flush=True)
        print(f"\n{maps} maps ({len(PRODUCTS)} products x {len(DOMAINS)} domains), {WIDTH}x{HEIGHT}, "
              f"{os.cpu_count()} CPUs, load now {load()}")
        med = statistics.median
        for setting in ("one_core", "all_cores"):
            anchor = [x["per_map"] for x in results[(setting, "anchor")]]
            print(f"{setting:<9} drawing anchor per map {summary(anchor)}  (30 maps would take "
                  f"{med(anchor) * maps / 1000.0:.1f} s)")
            for kind in ("cold", "warm"):
                pipe = [x[kind] for x in results[(setting, "pipeline")]]
                print(f"{setting:<9} pipeline anchor {kind:<4} {summary(pipe)}")
            for side in ours_sides:
                ours = [x["warm"] for x in results[(setting, side)]]
                ratios = [o / (a * 10.0) for o, a in zip(ours, anchor)]
                print(f"{setting:<9} {side} warm total {summary(ours)}; cold "
                      f"{summary([x['cold'] for x in results[(setting, side)]])}")
                print(f"{setting:<9} {side} drawing only: total / (anchor per map x 10) = "
                      f"{med(ours) / (med(anchor) * 10.0):.3f} "
                      f"(per-repeat min {min(ratios):.3f}, max {max(ratios):.3f}); anchor time for the same maps / "
                      f"ours: {med(anchor) * maps / med(ours):.1f}x")
                for kind in ("cold", "warm"):
                    pipe = [x[kind] for x in results[(setting, "pipeline")]]
                    mine = [x[kind] for x in results[(setting, side)]]
                    each = [a / o for a, o in zip(pipe, mine)]
                    print(f"{setting:<9} {side} whole pipeline {kind}: pipeline / ours = {med(pipe) / med(mine):.1f}x "
                          f"(per-repeat min {min(each):.1f}, max {max(each):.1f})")
    finally:
        stop(server)
        if not os.environ.get("CORVANE_KEEP_BENCH_MAPS"):
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"kept {root}")


if __name__ == "__main__":
    main()
