#!/usr/bin/env bash
# Windowed compute against its numpy anchor in one run: bench/products/run_windowed_compute.sh [nx ny]
# (default the full HRRR grid, 1799 x 1059: about 6 GB for the C++ inputs and 4 GB for numpy's).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
if [ ! -x "$build/bench/products/windowed_compute_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
    -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$build" --target windowed_compute_bench -j2
"$build/bench/products/windowed_compute_bench" "$@"
"${PYTHON:-python3}" "$root/bench/products/windowed_compute_anchor.py" "$@"
