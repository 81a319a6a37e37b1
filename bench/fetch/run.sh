#!/usr/bin/env bash
# Builds and runs the whole-file download benchmark against the loopback test server.
#   bench/fetch/run.sh [size_mib=200] [rounds=5]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${CORVANE_BENCH_BUILD_DIR:-build/bench}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
    -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$BUILD" --target fetch_bench -j "${CORVANE_BUILD_JOBS:-4}"
# Progress lines of the client go to standard error; the summary to standard output.
"$BUILD/bench/fetch/fetch_bench" "${1:-200}" "${2:-5}" 2>/dev/null
