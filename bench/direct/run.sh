#!/usr/bin/env bash
# Builds direct_render_bench (build/bench) and compares the direct maps with matplotlib + cartopy:
#   bench/direct/run.sh [PYTHON-WITH-MATPLOTLIB-AND-CARTOPY] [--only N]
# The Python interpreter defaults to /tmp/direct_cartopy_venv/bin/python (a virtualenv outside the
# project with matplotlib, cartopy and numpy). CORVANE_SHARED_TESTDATA names another folder of
# samples than the checkout's tests/data/collection.
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
python=/tmp/direct_cartopy_venv/bin/python
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  python=$1
  shift
fi
shared=${CORVANE_SHARED_TESTDATA:-$root/tests/data/collection}
build="$root/build/bench"
bench_build "$build" direct_render_bench >/dev/null
"$python" "$root/bench/direct/compare.py" "$build/bench/direct/direct_render_bench" \
  "$shared/natural_earth_110m" "$@"
