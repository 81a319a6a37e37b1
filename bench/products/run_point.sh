#!/usr/bin/env bash
# Point sampling benchmark and its numpy anchor (the HRRR 2 m dewpoint sample by default).
#   bench/products/run_point.sh [HRRR_DPT2M_GRIB2]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${CORVANE_BENCH_BUILD_DIR:-build/bench}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
    -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$BUILD" --target point_bench -j "${CORVANE_BUILD_JOBS:-3}"
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
"$BUILD/bench/products/point_bench" "${1:-tests/data/collection/grib2-noaa/dpt2m.grib2}" "$OUT"
PY=python3; [ -x .venv/bin/python ] && PY=.venv/bin/python
"$PY" bench/products/numpy_nearest.py "$OUT"
