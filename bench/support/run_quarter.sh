#!/usr/bin/env bash
# Peak RSS and time of one lane's maps on a 0.25-degree GFS, one core and all cores in one run, with
# the decoded pixels of the maps compared between the builds given (see quarter_run.py).
#   bench/support/run_quarter.sh LANE QUARTER_GRIB2 ECCODES_PYTHON [LABEL=INTERPRETER ...]
# LANE: direct or derived. ECCODES_PYTHON: an interpreter with the ecCodes bindings and numpy (a
# benchmark-only virtual environment), used once to write QUARTER_GRIB2 from the real 2.5-degree
# analysis when it is missing. The labelled interpreters are builds of the module to set side by side
# (default: this checkout's .venv); another branch's build, e.g. main's: `git archive main | tar -x -C
# DIR`, then in DIR a virtual environment with scikit-build-core, cmake, ninja and Pillow and
# `pip install --no-build-isolation .`; delete DIR afterwards. ROUNDS=N repeats every run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
lane=$1
quarter=$2
eccodes_py=$3
shift 3
if [ ! -s "$quarter" ]; then
  "$eccodes_py" "$root/bench/products/gfs_quarter_degree.py" "$root/demo/data/gfs.t00z.pgrb2.2p50.f000" "$quarter"
fi
builds=()
for b in "${@:-this=$root/.venv/bin/python}"; do builds+=(--python "$b"); done
maps=$(mktemp -d)
trap 'rm -rf "$maps"' EXIT
"$root/.venv/bin/python" "$root/bench/support/quarter_run.py" "$quarter" --lane "$lane" "${builds[@]}" \
  --rounds "${ROUNDS:-1}" --maps "$maps"
