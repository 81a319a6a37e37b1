#!/usr/bin/env bash
# The render-maps benchmark and its anchor in one run: ten GFS direct products over three domains through
# corvane.render_maps_json (the module installed in .venv, from the demo's GFS file served on the
# loopback), then matplotlib + cartopy drawing the same thirty maps, one core against one core and with
# our defaults; prints medians, spreads and total / (anchor per-map time x 10). Never part of CI.
# The anchor's virtual environment is made under /tmp on first use (matplotlib and cartopy from PyPI),
# never in the repository's requirements. CORVANE_BENCH_BASELINE_PYTHON (another checkout's .venv
# interpreter) adds that build as a third side of every repeat.
#
#   bench/render_maps/run.sh [repeats=3] [build_dir=build/release]
set -euo pipefail
cd "$(dirname "$0")/../.."
REPEATS=${1:-3}
BUILD=${2:-build/release}
VENV=${CORVANE_BENCH_VENV:-/tmp/corvane-bench-venv}
[ -x "$VENV/bin/python" ] || { python3 -m venv "$VENV" && "$VENV/bin/pip" install -q matplotlib cartopy numpy; }
.venv/bin/python bench/render_maps/render_maps_bench.py --anchor-python "$VENV/bin/python" \
  --gribinfo "$BUILD/tools/gribinfo/gribinfo" --repeats "$REPEATS" \
  ${CORVANE_BENCH_BASELINE_PYTHON:+--baseline-python "$CORVANE_BENCH_BASELINE_PYTHON"}
