#!/usr/bin/env bash
# Our profile + three lifts against MetPy's SB/ML/MU CAPE/CIN of the same 200-level column, and our
# chart panels against MetPy's SkewT and Hodograph drawn by matplotlib at the same pixel sizes, one core.
#   bench/sounding/run.sh [python-with-metpy]
set -euo pipefail
cd "$(dirname "$0")/../.."
PY=${1:-python3}
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_MODULE=OFF >/dev/null
cmake --build build/bench --target sounding_bench sounding_panels_bench >/dev/null
taskset -c 0 build/bench/bench/sounding/sounding_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 taskset -c 0 "$PY" bench/sounding/metpy_wk82.py
taskset -c 0 build/bench/bench/sounding/sounding_panels_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 taskset -c 0 "$PY" bench/sounding/metpy_panels.py
# The whole chart through the Python function (module from build/release) against MetPy + matplotlib,
# one core against one core and all cores against all cores (the script pins its one-core runs).
PYTHONPATH=build/release/src/python .venv/bin/python bench/sounding/chart_bench.py --metpy-python "$PY"
