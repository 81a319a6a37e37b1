#!/usr/bin/env bash
# Peak RSS and time of direct maps for three domains (conus, southern_plains, northeast; five maps
# each) on a 0.25-degree GFS, one core and all cores in one run, with the decoded pixels of the maps
# compared between the builds given.
#   bench/direct/run_quarter.sh QUARTER_GRIB2 ECCODES_PYTHON [LABEL=INTERPRETER ...]
# ECCODES_PYTHON: an interpreter with the ecCodes bindings and numpy (a benchmark-only virtual
# environment), used once to write QUARTER_GRIB2 from the real 2.5-degree analysis when it is missing.
# The labelled interpreters are builds of the module to set side by side (default: this worktree's
# .venv); another branch's build, e.g. main's: `git archive main | tar -x -C DIR`, then in DIR a
# virtual environment with scikit-build-core, cmake, ninja and Pillow and
# `pip install --no-build-isolation .`; delete DIR afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
quarter=$1
eccodes_py=$2
shift 2
if [ ! -s "$quarter" ]; then
  "$eccodes_py" "$root/bench/products/gfs_quarter_degree.py" "$root/demo/data/gfs.t00z.pgrb2.2p50.f000" "$quarter"
fi
builds=()
for b in "${@:-this=$root/.venv/bin/python}"; do builds+=(--python "$b"); done
maps=$(mktemp -d)
trap 'rm -rf "$maps"' EXIT
"$root/.venv/bin/python" "$root/bench/direct/direct_quarter_run.py" "$quarter" "${builds[@]}" \
  --rounds "${ROUNDS:-1}" --maps "$maps"
