#!/usr/bin/env bash
# The windowed lane against xarray + cfgrib + numpy in one run (lane_bench.py):
#
#   bench/windowed/run.sh <folder of the NOAA GRIB2 test files> [rounds (3)]
#
# Ours is the module installed in the checkout's .venv (scripts/build.sh). The anchor runs in its own
# venv, made on first use under the temporary folder (or ANCHOR_PYTHON). The 24 hour files are
# written to a temporary folder and removed afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
testdata=$1
rounds=${2:-3}
tmp=${TMPDIR:-/tmp}
anchor=${ANCHOR_PYTHON:-}
if [ -z "$anchor" ]; then
  venv="$tmp/corvane_windowed_anchor"
  if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
    "$venv/bin/pip" install -q xarray cfgrib numpy eccodes
  fi
  anchor="$venv/bin/python"
fi
hours=$(mktemp -d "$tmp/corvane_windowed_hours.XXXXXX")
trap 'rm -rf "$hours"' EXIT
"$root/bench/windowed/make_hours.sh" "$testdata" "$hours"
ANCHOR_PYTHON="$anchor" "$root/.venv/bin/python" "$root/bench/windowed/lane_bench.py" "$hours" "$rounds"
