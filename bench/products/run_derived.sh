#!/usr/bin/env bash
# Runs derived_bench (every pressure and two-metre derived recipe over the grid of a real HRRR
# message, 1799 x 1059, with synthetic 40-level volumes) and MetPy's per-column surface-based
# CAPE/CIN on sampled Weisman-Klemp columns (bench/calc/metpy_cape.py), and prints the ratios of
# columns per second, one core against one core and all cores against all cores:
#   bench/products/run_derived.sh [build-dir] [metpy-python] [metpy-columns] [rows]
# The whole-grid run holds about 4.5 GB (five 40-level bundle volumes plus the pass's pressure and
# height volumes); `rows` limits the grid rows of that run on smaller machines. MetPy is a
# benchmark-only anchor in its own virtual environment (see bench/calc/run.sh).
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
py=${2:-/tmp/calcbench_venv/bin/python}
count=${3:-20}
rows=${4:-}
bench_build "$build" derived_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/products/derived_bench" "$root/tests/data/grib/hrrr_lambert_grid.grib2" $rows >"$work/derived.json"
cat "$work/derived.json"
if [ -x "$py" ]; then
  "$py" "$root/bench/calc/metpy_cape.py" "$count" >"$work/metpy.json"
  python3 - "$work/derived.json" "$work/metpy.json" <<'PY'
import json, sys
ours, mp = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))["sb"]
print(f"whole pass ({ours['recipes']} recipes, three parcels among them) vs MetPy SB CAPE/CIN alone, columns/s:")
print(f"  one core: {ours['one_worker_cols_per_s']:.0f} vs {mp['single_cols_per_s']:.1f}"
      f" = {ours['one_worker_cols_per_s'] / mp['single_cols_per_s']:.0f}x")
print(f"  all cores: {ours['all_workers_cols_per_s']:.0f} vs {mp['all_cols_per_s']:.1f}"
      f" = {ours['all_workers_cols_per_s'] / mp['all_cols_per_s']:.0f}x")
PY
else
  echo "MetPy interpreter $py not found: ratios not printed" >&2
fi
