"""Tiny array maps written into one folder of many names, by one writer and by two writers at once,
each writer a process of its own on a core of its own, this build beside a baseline build (another
checkout's .venv interpreter, its module imported there) when one is given:

  one writer   writes N maps into the folder; its own writes leave the folder's time as it expects;
  two writers  write N maps each into the same folder at the same time: every write of one changes
               the folder under the other.

Writing an output first sweeps the temporaries a killed writer left in its folder, which needs a
listing of the folder; a listing of 20,000 names costs more than drawing a tiny map. Prints, for
each build and case, the median over the repeats of the wall and processor milliseconds per map
(per writer), and the ratios two writers / one writer and this build / the baseline.

    output_folder_bench.py [--baseline-python PY] [--names 20000] [--maps 400] [--repeats 5] [--cores A,B]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

WRITER = r"""
import json, os, sys, time
import numpy as np
import corvane
core, folder, tag, maps = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
os.sched_setaffinity(0, {core})
lat, lon = np.meshgrid(np.linspace(30, 45, 12), np.linspace(-110, -90, 16), indexing="ij")
field = 250.0 + lat
def spec(path):
    return {"output_path": path, "product_key": "T2", "field_units": "K", "width": 320, "height": 240,
            "scale": {"kind": "palette", "palette": "temperature", "levels": [250, 260, 270, 280, 290]},
            "projection": {"map_proj": 1, "truelat1": 30, "truelat2": 60, "stand_lon": -98, "cen_lat": 39}}
warm = folder + "-warm-" + tag
os.makedirs(warm, exist_ok=True)
for i in range(3):
    corvane.render_projected_map(spec(f"{warm}/w{i}.png"), lat, lon, field)
print("ready", flush=True)
sys.stdin.readline()
wall, cpu = time.perf_counter(), time.process_time()
for i in range(maps):
    corvane.render_projected_map(spec(f"{folder}/{tag}_{i % 20:02d}.png"), lat, lon, field)
print(json.dumps({"wall_ms": (time.perf_counter() - wall) * 1e3 / maps,
                  "cpu_ms": (time.process_time() - cpu) * 1e3 / maps}), flush=True)
"""


def run(python, folder, cores, maps):
    """The writers started together, one per core; each one's wall and processor ms per map."""
    procs = [subprocess.Popen([python, "-c", WRITER, str(core), str(folder), f"writer{n}", str(maps)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for n, core in enumerate(cores)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    out = [json.loads(p.stdout.readline()) for p in procs]
    for p in procs:
        assert p.wait(timeout=600) == 0
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--baseline-python", help="interpreter importing the build to compare with")
    ap.add_argument("--names", type=int, default=20000)
    ap.add_argument("--maps", type=int, default=400)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--cores", help="the two cores the writers are pinned to (default: the last two allowed)")
    args = ap.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    cores = ([int(c) for c in args.cores.split(",")] if args.cores else allowed[-2:])[:2]
    builds = {"this": sys.executable}
    if args.baseline_python:
        builds["base"] = args.baseline_python
    results = {(b, case): [] for b in builds for case in ("one", "two")}
    with tempfile.TemporaryDirectory() as root:
        folder = Path(root) / "maps"
        folder.mkdir()
        for i in range(args.names):
            (folder / f"map_{i:05d}.png").touch()
        for _ in range(args.repeats):
            for build, python in builds.items():  # side by side in every repeat
                results[(build, "one")].extend(run(python, folder, cores[:1], args.maps))
                results[(build, "two")].extend(run(python, folder, cores, args.maps))
    median = {key: {k: statistics.median(r[k] for r in rows) for k in ("wall_ms", "cpu_ms")}
              for key, rows in results.items()}
    print(f"{args.names} names in the folder, {args.maps} maps per writer, {args.repeats} repeats, "
          f"writers pinned to cores {cores}")
    for (build, case), m in median.items():
        print(f"  {build:5s} {case} writer{'s' if case == 'two' else ' '}: {m['wall_ms']:7.2f} ms wall "
              f"{m['cpu_ms']:7.2f} ms cpu per map")
    for build in builds:
        one, two = median[(build, "one")], median[(build, "two")]
        print(f"  {build:5s} two / one writer: wall {two['wall_ms'] / one['wall_ms']:.2f}, "
              f"cpu {two['cpu_ms'] / one['cpu_ms']:.2f}")
    if "base" in builds:
        for case in ("one", "two"):
            this, base = median[("this", case)], median[("base", case)]
            print(f"  this / base, {case} writer{'s' if case == 'two' else ''}: "
                  f"wall {this['wall_ms'] / base['wall_ms']:.2f}, cpu {this['cpu_ms'] / base['cpu_ms']:.2f}")


if __name__ == "__main__":
    main()
