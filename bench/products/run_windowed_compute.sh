#!/usr/bin/env bash
# Windowed compute against its numpy anchor in one run: bench/products/run_windowed_compute.sh [nx ny]
# (default the full HRRR grid, 1799 x 1059: about 6 GB for the C++ inputs and 4 GB for numpy's).
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
bench_build "$build" windowed_compute_bench
"$build/bench/products/windowed_compute_bench" "$@"
"${PYTHON:-python3}" "$root/bench/products/windowed_compute_anchor.py" "$@"
