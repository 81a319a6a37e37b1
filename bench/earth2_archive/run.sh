#!/usr/bin/env bash
# The archive reader against netCDF4-python + numpy on the same generated 0.25-degree files, in one
# run: one core against one core (taskset), then all cores for ours. Files live in /tmp (or $DIR).
#   bench/earth2_archive/run.sh [python-with-netCDF4]
set -euo pipefail
cd "$(dirname "$0")/../.."
PY=${1:-.venv/bin/python}
DIR=${EARTH2_BENCH_DIR:-/tmp}
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_MODULE=OFF >/dev/null
cmake --build build/bench --target earth2_archive_bench >/dev/null
"$PY" bench/earth2_archive/anchor.py make "$DIR"
BENCH=build/bench/bench/earth2_archive/earth2_archive_bench
for mode in decode p50; do
  file="$DIR/earth2_bench_det.nc"
  [ "$mode" = p50 ] && file="$DIR/earth2_bench_ens.nc"
  taskset -c 0 "$BENCH" "$mode" "$file" --threads 1
  taskset -c 0 "$PY" bench/earth2_archive/anchor.py "$mode" "$file"
  "$BENCH" "$mode" "$file"
done
