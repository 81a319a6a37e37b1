#!/usr/bin/env bash
# varfile against netCDF4-python on the same large classic file, both on one core.
#   bench/varfile/run.sh [python-with-netCDF4]
set -euo pipefail
cd "$(dirname "$0")/../.."
PY=${1:-.venv/bin/python}
FILE=${VARFILE_BENCH_FILE:-/tmp/varfile_bench.nc}
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_MODULE=OFF >/dev/null
cmake --build build/bench --target varfile_bench >/dev/null
"$PY" -c "import os,sys; sys.argv=['x','$FILE']; exec(open('bench/varfile/make_and_time_netcdf4.py').read())" >/dev/null
VARFILE_BENCH_FILE="$FILE" taskset -c 0 build/bench/bench/varfile/varfile_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
taskset -c 0 "$PY" bench/varfile/make_and_time_netcdf4.py "$FILE"
