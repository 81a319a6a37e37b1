#!/usr/bin/env bash
# Builds and runs the product runtime benchmark: bench/products/run_runtime.sh [levels] [testdata].
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
if [ ! -x "$build/bench/products/runtime_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
    -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$build" --target runtime_bench -j3
fi
"$build/bench/products/runtime_bench" "${1:-40}" "${2:-$root/tests/data/collection}"
cmake --build "$build" --target plan_load_bench -j3 >/dev/null
"$build/bench/products/plan_load_bench" "${2:-$root/tests/data/collection}"
