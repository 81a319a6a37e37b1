#!/usr/bin/env bash
# Runs calc_bench and MetPy's per-column CAPE/CIN in the same session and prints the ratios, one core
# against one core and all cores against all cores:
#   bench/calc/run.sh [build-dir] [metpy-python] [metpy-columns]
# MetPy is a benchmark-only oracle in its own virtual environment (default /tmp/calcbench_venv,
# made with `python3 -m venv /tmp/calcbench_venv && /tmp/calcbench_venv/bin/pip install metpy`).
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
py=${2:-/tmp/calcbench_venv/bin/python}
count=${3:-20}
bench_build "$build" calc_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/calc/calc_bench" --benchmark_format=json --benchmark_out="$work/calc.json" --benchmark_out_format=json \
  >/dev/null
"$py" "$root/bench/calc/metpy_cape.py" "$count" >"$work/metpy.json"
python3 - "$work/calc.json" "$work/metpy.json" <<'PY'
import json, sys
ours = {b["name"].split("/iterations")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
mp = json.load(open(sys.argv[2]))
print(f"{'parcel':6} {'ours 1 core':>14} {'MetPy 1 core':>14} {'ratio':>8} {'ours all':>14} {'MetPy all':>12} {'ratio':>8}")
for kind in ("sb", "ml", "mu"):
    one = ours[f"BM_Cape{kind.upper()}/1"]["cols/s"]
    allc = ours[f"BM_Cape{kind.upper()}/0"]["cols/s"]
    m1, ma = mp[kind]["single_cols_per_s"], mp[kind]["all_cols_per_s"]
    print(f"{kind:6} {one:14.0f} {m1:14.1f} {one / m1:8.0f} {allc:14.0f} {ma:12.1f} {allc / ma:8.0f}")
one, allc = ours["BM_EcapeCrop/1"], ours["BM_EcapeCrop/0"]
print(f"ECAPE strip 120x10, one core: {one['cols/s']:.0f} columns/s")
print(f"ECAPE crop 120x100, {int(allc['workers'])} workers: {allc['cols/s']:.0f} columns/s, "
      f"{allc['cols/s/core']:.0f} per core")
PY
