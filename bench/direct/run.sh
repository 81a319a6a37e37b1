#!/usr/bin/env bash
# Builds direct_render_bench (build/bench) and compares the direct maps with matplotlib + cartopy:
#   bench/direct/run.sh [PYTHON-WITH-MATPLOTLIB-AND-CARTOPY] [--only N]
# The Python interpreter defaults to /tmp/direct_cartopy_venv/bin/python (a virtualenv outside the
# project with matplotlib, cartopy and numpy). CORVANE_SHARED_TESTDATA names another folder of
# samples than the checkout's tests/data/collection.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
python=/tmp/direct_cartopy_venv/bin/python
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  python=$1
  shift
fi
shared=${CORVANE_SHARED_TESTDATA:-$root/tests/data/collection}
build="$root/build/bench"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
    -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$build" --target direct_render_bench -j3 >/dev/null
"$python" "$root/bench/direct/compare.py" "$build/bench/direct/direct_render_bench" \
  "$shared/natural_earth_110m" "$@"
