#!/usr/bin/env bash
# Builds and runs the digest benchmark: bench/products/run.sh [MiB] (default 256).
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
bench_build "$build" sha256_bench
"$build/bench/products/sha256_bench" "${1:-256}"
