#!/usr/bin/env bash
# Builds and runs the side-by-side digest benchmark on one core:
# bench/products/run_sha256_lanes.sh [MiB per message (32)] [messages (16)].
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
bench_build "$build" sha256_lanes_bench
"$build/bench/products/sha256_lanes_bench" "${1:-32}" "${2:-16}"
