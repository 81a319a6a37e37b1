#!/usr/bin/env bash
# Runs derived_maps_bench on the grid of a real HRRR message (1799 x 1059) and prints, as ratios:
#   - the heavy pass (ECAPE triplet, wind bundle, ML CAPE, composites) in columns per second against
#     MetPy's per-column surface-based CAPE/CIN (bench/calc/metpy_cape.py), one core against one core
#     and all cores against all cores;
#   - the 29-recipe derived render stage at 1400 x 1100 against the direct lane's render of the same
#     grid (direct_render_bench --batch hrrr), milliseconds per map on one thread and on the default
#     render threads.
#   bench/products/run_derived_maps.sh [build-dir] [metpy-python] [metpy-columns] [heavy-rows]
# heavy-rows 834 (the default) is a 1,500,366-cell crop, about 2.5 GB of synthetic volumes; on a
# loaded or small machine pass fewer rows. MetPy is a benchmark-only anchor in its own virtual
# environment (see bench/calc/run.sh).
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
py=${2:-/tmp/calcbench_venv/bin/python}
count=${3:-20}
rows=${4:-834}
bench_build "$build" derived_maps_bench direct_render_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/products/derived_maps_bench" "$root/tests/data/grib/hrrr_lambert_grid.grib2" --heavy-rows "$rows" \
  >"$work/derived.json"
cat "$work/derived.json"
"$build/bench/direct/direct_render_bench" --batch hrrr --runs 3 | tee "$work/direct.txt"
if [ -x "$py" ]; then
  "$py" "$root/bench/calc/metpy_cape.py" "$count" >"$work/metpy.json"
else
  echo "MetPy interpreter $py not found: heavy ratios not printed" >&2
fi
python3 - "$work/derived.json" "$work/direct.txt" "$work/metpy.json" <<'PY'
import json, os, re, sys
ours = json.load(open(sys.argv[1]))
text = open(sys.argv[2]).read()
m = re.search(r"hrrr\s+\d+ maps: default\s+([\d.]+) ms/map.*one thread\s+([\d.]+) ms/map", text)
if os.path.getsize(sys.argv[3]) if os.path.exists(sys.argv[3]) else 0:
    mp = json.load(open(sys.argv[3]))["sb"]
    print(f"heavy pass on {ours['heavy_cells']} cells x {ours['heavy_nz']} levels vs MetPy SB CAPE/CIN alone, columns/s:")
    print(f"  one core: {ours['heavy_one_worker_cols_per_s']:.0f} vs {mp['single_cols_per_s']:.1f}"
          f" = {ours['heavy_one_worker_cols_per_s'] / mp['single_cols_per_s']:.1f}x (goal >= 1x)")
    print(f"  all cores: {ours['heavy_all_workers_cols_per_s']:.0f} vs {mp['all_cols_per_s']:.1f}"
          f" = {ours['heavy_all_workers_cols_per_s'] / mp['all_cols_per_s']:.1f}x (goal >= 1x)")
if m:
    d_default, d_one = float(m.group(1)), float(m.group(2))
    o_one, o_default = ours["render_one_thread_ms_per_map"][0], ours["render_default_threads_ms_per_map"][0]
    print("derived render stage vs the direct lane on the same HRRR grid, ms per map (lower is better):")
    print(f"  one thread: {o_one:.1f} vs {d_one:.1f} = {o_one / d_one:.2f} (goal <= 1.5)")
    print(f"  default threads: {o_default:.1f} vs {d_default:.1f} = {o_default / d_default:.2f} (goal <= 1.5)")
PY
