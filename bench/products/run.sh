#!/usr/bin/env bash
# Builds and runs the digest benchmark: bench/products/run.sh [MiB] (default 256).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
if [ ! -x "$build/bench/products/sha256_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
    -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$build" --target sha256_bench -j3
fi
"$build/bench/products/sha256_bench" "${1:-256}"
