#!/usr/bin/env bash
# The render-maps benchmark and its anchor in one run: ten GFS direct products over three domains through
# corvane.render_maps_json (the module installed in .venv, from the demo's GFS file served on the
# loopback), then matplotlib + cartopy drawing the same thirty maps, and the whole Python pipeline for the
# request (requests, ecCodes, numpy, matplotlib + cartopy: anchor_pipeline.py), one core against one core
# and our defaults against a pool of one process per core; prints medians, spreads and both ratios
# (drawing only, and the whole request cold and warm). Never part of CI.
# The anchors' virtual environment is made under /tmp on first use (matplotlib, cartopy, ecCodes and
# requests from PyPI), never in the repository's requirements. CORVANE_BENCH_BASELINE_PYTHON (another checkout's .venv
# interpreter) adds that build as a third side of every repeat.
#
#   bench/render_maps/run.sh [repeats=3] [build_dir=build/release]
set -euo pipefail
cd "$(dirname "$0")/../.."
REPEATS=${1:-3}
BUILD=${2:-build/release}
VENV=${CORVANE_BENCH_VENV:-/tmp/corvane-bench-venv}
[ -x "$VENV/bin/python" ] || python3 -m venv "$VENV"
"$VENV/bin/python" -c "import matplotlib, cartopy, numpy, eccodes, requests" 2>/dev/null ||
  "$VENV/bin/pip" install -q matplotlib cartopy numpy eccodes requests
.venv/bin/python bench/render_maps/render_maps_bench.py --anchor-python "$VENV/bin/python" \
  --gribinfo "$BUILD/tools/gribinfo/gribinfo" --repeats "$REPEATS" \
  ${CORVANE_BENCH_BASELINE_PYTHON:+--baseline-python "$CORVANE_BENCH_BASELINE_PYTHON"}
