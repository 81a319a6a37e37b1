#!/usr/bin/env bash
# Spec reading and cross-section normalisation of the array rendering API beside their pure-Python
# anchors, one core, through the module installed in .venv (scripts/build.sh). Never part of CI.
#   bench/wrf_render/run.sh [repeats=7]
set -euo pipefail
cd "$(dirname "$0")/../.."
.venv/bin/python bench/wrf_render/spec_bench.py --repeats "${1:-7}"
