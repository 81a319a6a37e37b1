#!/usr/bin/env bash
# The satellite benchmarks (see run.py): bench/satellite/run.sh [BUILD_DIR] [--rounds N] [--only read|mesh].
# Build first: cmake -S . -B build/bench -G Ninja -DCORVANE_BUILD_BENCH=ON && cmake --build build/bench
# --target satellite_read_bench satellite_mesh_bench. Set PYPROJ_PYTHON to an interpreter with pyproj
# (a bench-only environment) for the mesh cross-check.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
exec "$ROOT/.venv/bin/python" "$ROOT/bench/satellite/run.py" "$@"
