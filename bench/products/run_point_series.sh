#!/usr/bin/env bash
# Point series of 48 hours over the loopback test server (50 ms per answer), through the installed
# module: overlapping hour fetches against the hours asked one after another. Goal: ratio >= 5.
#   bench/products/run_point_series.sh [--hours 48] [--repeats 3]
set -euo pipefail
cd "$(dirname "$0")/../.."
PY=python3; [ -x .venv/bin/python ] && PY=.venv/bin/python
"$PY" bench/products/point_series_bench.py "$@"
