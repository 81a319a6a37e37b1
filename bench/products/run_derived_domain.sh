#!/usr/bin/env bash
# Runs derived_domain_bench (classification, crop and copy of a prepared 31-grid record for ten
# CONUS sub-domains of the HRRR grid, one core) and its numpy anchor on the same windows, and
# prints the ratio of times:
#   bench/products/run_derived_domain.sh [build-dir] [python-with-numpy]
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
py=${2:-python3}
bench_build "$build" derived_domain_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/products/derived_domain_bench" "$root/tests/data/grib/hrrr_lambert_grid.grib2" >"$work/ours.json"
cat "$work/ours.json"
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 "$py" "$root/bench/products/derived_domain_anchor.py" "$work/ours.json" >"$work/numpy.json"
cat "$work/numpy.json"
python3 - "$work/ours.json" "$work/numpy.json" <<'PY'
import json, sys
ours, anchor = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
print(f"ten domains, classification + crop + copy: {ours['classify_crop_copy_ms']:.1f} ms"
      f" vs numpy slicing copies {anchor['numpy_copy_ms']:.1f} ms"
      f" = {ours['classify_crop_copy_ms'] / anchor['numpy_copy_ms']:.2f}x numpy's time"
      f" (projection per domain apart: {ours['project_ms']:.0f} ms)")
PY
