#!/usr/bin/env bash
# Builds and runs the product runtime benchmark: bench/products/run_runtime.sh [levels] [testdata].
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
bench_build "$build" runtime_bench
"$build/bench/products/runtime_bench" "${1:-40}" "${2:-$root/tests/data/collection}"
bench_build "$build" plan_load_bench >/dev/null
"$build/bench/products/plan_load_bench" "${2:-$root/tests/data/collection}"
