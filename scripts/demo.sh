#!/usr/bin/env bash
# Sets up a fresh machine, builds and installs corvane into .venv, then runs every lane offline on the
# real files the repository carries and writes demo_output/index.html (demo/README.md tells what runs).
# Exit code: 0 when every lane made its pictures, 1 when a lane failed (the others still ran), 2 when
# the output folder was not the demo's own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec .venv/bin/python demo/run_demo.py "${CORVANE_DEMO_OUT:-demo_output}"
