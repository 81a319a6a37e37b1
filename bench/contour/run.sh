#!/usr/bin/env bash
# Builds contour_bench (build/bench) and compares it with matplotlib on the HRRR surface temperature:
#   bench/contour/run.sh [PYTHON-WITH-MATPLOTLIB] [--levels N] [--reps N] [--rounds N]
# The Python interpreter defaults to /tmp/mplvenv/bin/python (a virtualenv outside the project with
# matplotlib and numpy).
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
python=/tmp/mplvenv/bin/python
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  python=$1
  shift
fi
build="$root/build/bench"
bench_build "$build" contour_bench >/dev/null
"$python" "$root/bench/contour/compare.py" "$build/bench/contour/contour_bench" \
  "$root/tests/data/contour/hrrr_tmp_surface.grib2" "$@"
