#!/usr/bin/env bash
# Builds and runs the download benchmark against the loopback test server: our client, curl and
# aria2c -x16 (when installed) in the same run, plain, with a per-connection rate cap and with a
# latency before every answer.
#   bench/fetch/run.sh [size_mib=64] [rounds=5] [cap_mib_per_s=16] [latency_ms=50] [conditions]
# conditions: comma-separated, of plain, capped and latency (default all three).
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
cd "$(dirname "$0")/../.."
BUILD=${CORVANE_BENCH_BUILD_DIR:-build/bench}
bench_build "$BUILD" fetch_bench
command -v aria2c >/dev/null || echo "aria2c not installed (apt-get install aria2): its rows are skipped" >&2
# Progress lines of the client go to standard error; the table to standard output.
"$BUILD/bench/fetch/fetch_bench" "${1:-64}" "${2:-5}" "${3:-16}" "${4:-50}" "${5:-plain,capped,latency}" 2>/dev/null
