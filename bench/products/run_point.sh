#!/usr/bin/env bash
# Point sampling benchmark and its numpy anchor (the HRRR 2 m dewpoint sample by default).
#   bench/products/run_point.sh [HRRR_DPT2M_GRIB2]
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
cd "$(dirname "$0")/../.."
BUILD=${CORVANE_BENCH_BUILD_DIR:-build/bench}
bench_build "$BUILD" point_bench
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
"$BUILD/bench/products/point_bench" "${1:-tests/data/collection/grib2-noaa/dpt2m.grib2}" "$OUT"
PY=python3; [ -x .venv/bin/python ] && PY=.venv/bin/python
"$PY" bench/products/numpy_nearest.py "$OUT"
