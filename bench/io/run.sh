#!/usr/bin/env bash
# Builds and runs the extraction and fetch-cache benchmarks.
#   bench/io/run.sh [TESTDATA_DIR (default: tests/data/collection)]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${CORVANE_BENCH_BUILD_DIR:-build/bench}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
    -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$BUILD" --target extract_bench cache_bench -j "${CORVANE_BUILD_JOBS:-3}"
"$BUILD/bench/io/extract_bench" "${1:-tests/data/collection}"
"$BUILD/bench/io/cache_bench" 100
