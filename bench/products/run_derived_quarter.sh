#!/usr/bin/env bash
# Peak RSS and time of a derived CONUS request on a 0.25-degree GFS, one core and all cores in one run.
# The file is written once from the real 2.5-degree analysis (bilinear, numpy, ecCodes) where asked.
#   bench/products/run_derived_quarter.sh QUARTER_GRIB2 ECCODES_PYTHON [LABEL=INTERPRETER ...]
# ECCODES_PYTHON: an interpreter with the ecCodes bindings and numpy (a benchmark-only virtual
# environment); the labelled interpreters are builds of the module to set side by side (default: this
# worktree's .venv).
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
"$root/.venv/bin/python" "$root/bench/products/derived_quarter_run.py" "$quarter" "${builds[@]}" --rounds "${ROUNDS:-1}"
