#!/usr/bin/env bash
# Builds and runs the extraction and fetch-cache benchmarks.
#   bench/io/run.sh [TESTDATA_DIR (default: tests/data/collection)]
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
cd "$(dirname "$0")/../.."
BUILD=${CORVANE_BENCH_BUILD_DIR:-build/bench}
bench_build "$BUILD" extract_bench cache_bench
"$BUILD/bench/io/extract_bench" "${1:-tests/data/collection}"
"$BUILD/bench/io/cache_bench" 100
