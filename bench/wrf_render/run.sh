#!/usr/bin/env bash
# The array rendering API's benchmarks beside their anchors, one core, through the module installed in
# .venv (scripts/build.sh). Never part of CI.
#   bench/wrf_render/run.sh [repeats=7]
# spec_bench.py: spec reading and cross-section normalisation beside pure-Python anchors.
# geometry_bench.py: the projected geometry of a 1000 x 1000 Lambert grid beside pyproj (set PYPROJ_PYTHON
# to an interpreter that has pyproj, a bench-only environment) and beside json.dumps of its domain.
# output_folder_bench.py: tiny maps written into a folder of 20,000 names by one and by two writers,
# beside the build CORVANE_BENCH_BASELINE_PYTHON imports when it is set (another checkout's .venv).
set -euo pipefail
cd "$(dirname "$0")/../.."
.venv/bin/python bench/wrf_render/spec_bench.py --repeats "${1:-7}"
.venv/bin/python bench/wrf_render/geometry_bench.py --repeats "${1:-7}"
.venv/bin/python bench/wrf_render/output_folder_bench.py --repeats "${1:-7}" \
  ${CORVANE_BENCH_BASELINE_PYTHON:+--baseline-python "$CORVANE_BENCH_BASELINE_PYTHON"}
